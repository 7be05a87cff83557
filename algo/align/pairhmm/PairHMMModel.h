#pragma once

#include "algo/align/pairhmm/IndelQualModel.h"
#include "algo/align/pairhmm/PairHMM.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// How a read is presented to an engine and how its row is finished. Models
// are read-only while scoring, so one model serves every thread.
class PairHMM::Model {
public:
    virtual bool setParams(const std::map<std::string, double>& params) = 0;
    // True when setParams reads this key (it passes over the others).
    virtual bool knowsParam(std::string_view key) const = 0;
    virtual ~Model();
    // Bytes of engine workspace that loadRead needs.
    virtual int workspaceSize(int maxReadLen) const = 0;
    // Sets every position of the read on the engine.
    virtual void loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const = 0;
    virtual void capLikelihoods(const HmmRead& read, double* row, int nAlleles,
                                int refIndex) const = 0;
};

// The germline callers' model: BI/BD (or 45), the tandem-repeat indel model,
// caps and floors; rows capped by the mismapping rate.
class HaploModel final : public PairHMM::Model {
public:
    explicit HaploModel(int pcrIndelModel);
    explicit HaploModel(std::unique_ptr<IndelQualModel> indelModel);

    bool setParams(const std::map<std::string, double>& params) override;
    bool knowsParam(std::string_view key) const override;
    int workspaceSize(int maxReadLen) const override { return 3 * maxReadLen; }
    void loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const override;
    void capLikelihoods(const HmmRead& read, double* row, int nAlleles,
                        int refIndex) const override;

    const IndelQualModel* indelModel() const { return indelModel_.get(); }

    // Parameters; setParams keys are these names.
    uint8_t insQualCap = 255;        // upper bound of insertion gap-open qualities
    uint8_t delQualCap = 255;        // upper bound of deletion gap-open qualities
    uint8_t constantGCP = 10;        // gap-continuation quality of every position
    uint8_t mapQualCap = 0;          // base-quality cap; 0: the read's mapping quality
    uint8_t baseQualThresh = 18;     // capped base qualities below this become 6
    double log10MismapRate = -4.5;   // no entry stays further below the row's best
    double maxErrorRatePerBase = 0.02;  // poorly-modelled test: errors per base
    double maxErrorsForRead = 2.0;      // poorly-modelled test: most errors per read
    double log10QualPerBase = -4.0;     // poorly-modelled test: log10 cost of one error
    int filterPoorlyModeledRead = 1;    // nonzero enables the poorly-modelled test
    int useSymmetricalCap = 0;          // nonzero: the row's best includes the reference

private:
    std::unique_ptr<IndelQualModel> indelModel_;
};

// Somatic callers: the normal sample's reads use their own model.
class TumorNormalModel final : public PairHMM::Model {
public:
    TumorNormalModel(int pcrIndelModel, int normalSample);
    TumorNormalModel(const std::string& indelTablePath, int normalSample);

    bool setParams(const std::map<std::string, double>& params) override;
    // A key, or a key behind "normal:" or "tumor:".
    bool knowsParam(std::string_view key) const override;
    int workspaceSize(int maxReadLen) const override { return 3 * maxReadLen; }
    void loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const override;
    void capLikelihoods(const HmmRead& read, double* row, int nAlleles,
                        int refIndex) const override;

    int normalSample;
    HaploModel tumor;
    HaploModel normal;

private:
    TumorNormalModel(std::unique_ptr<IndelQualCalTable> table, int normalSample);

    const HaploModel& pick(const HmmRead& read) const
    {
        return read.sampleIndex == normalSample ? normal : tumor;
    }
};

// The pileup genotyper's model: homopolymer-derived gap qualities, no caps.
class IndelModel final : public PairHMM::Model {
public:
    IndelModel(uint8_t gapOpen, uint8_t gapCont);

    bool setParams(const std::map<std::string, double>& params) override;
    bool knowsParam(std::string_view key) const override { return key == "indelGOP" || key == "indelGCP"; }
    int workspaceSize(int maxReadLen) const override { return maxReadLen; }
    void loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const override;
    void capLikelihoods(const HmmRead&, double*, int, int) const override {}

    uint8_t gapOpen() const { return gapOpen_; }
    uint8_t gapCont() const { return gapCont_; }
    // Gap-open quality per homopolymer run length 1 .. 19 (entry 0 unused).
    const uint8_t* indelGapOpenTable() const { return indelGapOpenTable_; }

private:
    void buildTable();

    uint8_t indelGapOpenTable_[20];
    uint8_t gapOpen_;
    uint8_t gapCont_;
};
