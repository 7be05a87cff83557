#pragma once

// Tranches: VQSLOD thresholds of target truth sensitivities. VarCal computes
// them from its scored data and writes the tranches file; ApplyVarCal reads
// the file back and names each record's FILTER by the tranche it falls in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Datum;
class TextOutput;

struct Tranche {
    // Asserts 0 <= ts <= 100; callers refuse other values first.
    Tranche(std::string name, double ts, double minVQSLod, double knownTiTv, double novelTiTv, int32_t numKnown,
            int32_t numNovel, int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites);

    std::string name;              // filterName of the file; "anonymous" when computed
    double targetTruthSensitivity; // percent
    double minVQSLod;              // sites with VQSLOD >= this are in the tranche
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model; // 1 SNP, 2 INDEL, 3 BOTH
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

// 0 NON_VARIANT, 1 SNP, 2 INDEL, 3 BOTH, 4 MNP; "" for any other number.
std::string trancheModelName(int32_t model);

// Ranks the data (sorted by increasing lod, not owned) by a running value.
class SelectionMetric {
public:
    SelectionMetric(std::string name, const std::vector<const Datum*>& sorted)
        : name(std::move(name)), data(sorted), runningValues(sorted.size(), 0.0)
    {
    }
    virtual ~SelectionMetric() = default;

    virtual double thresholdForTarget(double target) const = 0;
    virtual void computeRunningValues() = 0;
    virtual double runningValue(size_t i) const { return runningValues[i]; }

    std::string name;
    const std::vector<const Datum*>& data;
    std::vector<double> runningValues;
};

// Running value i: the share of truth sites ranked below position i.
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<const Datum*>& sorted, int32_t numTruth)
        : SelectionMetric("TruthSensitivity", sorted), numTruth(numTruth)
    {
    }
    double thresholdForTarget(double target) const override { return 1.0 - target / 100.0; }
    void computeRunningValues() override;

    int32_t numTruth;
};

// The data are VariantDatum. Tranches in increasing target order, at most
// one per target (none for a target no position reaches).
std::vector<Tranche> computeTranches(const std::vector<Datum*>& data, const std::vector<double>& targets,
                                     int32_t model);
std::optional<Tranche> findTranche(const std::vector<const Datum*>& sorted, const SelectionMetric& metric,
                                   int32_t model, double target);

// The tranches file, rows in increasing target order.
void writeTranches(const std::vector<Tranche>& tranches, TextOutput& out);
// Writes and commits path at once.
void writeTranches(const std::vector<Tranche>& tranches, const std::string& path);
// The file's tranches in decreasing target order. Throws InvalidArgument
// naming the file for anything it cannot take.
std::vector<Tranche> readTranches(const std::string& path);
