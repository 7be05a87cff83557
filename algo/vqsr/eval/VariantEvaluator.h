#pragma once

// VariantEvaluator: compares eval tracks (call sets) with comp tracks
// (truth or population sets) record by record and writes one stratified
// report of evaluation tables.
//
//   --algo VariantEvaluator --eval calls.vcf.gz [--comp truth.vcf.gz]
//          [--dbsnp db.vcf.gz] [--known db.vcf.gz] [--name N] report.txt

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vqsr/eval/EvalRecord.h"
#include "readdata/io/OutputFile.h"

class VCFCache;

class VariantEvaluator : public Algo {
public:
    // The counters of one evaluator in one stratum.
    class Evaluation {
    public:
        virtual ~Evaluation() = default;
    };
    using Slot = std::unique_ptr<Evaluation>;

    // A value column of a report table.
    struct Column {
        const char* name;
        const char* format; // the declared format of the report's format line
    };

    // One stratification axis. Holds no counting state: engines share it.
    class Stratifier {
    public:
        virtual ~Stratifier() = default;
        virtual const char* getName() const = 0;
        virtual std::vector<std::string> getStates() const = 0;
        // bits becomes one flag per state, set for the states of the context.
        virtual void stratify(const RecordContext& context, std::vector<uint8_t>& bits) const = 0;
    };

    // One report table. Holds no counting state: all counts live in the
    // evaluations of the slots it is given.
    class Evaluator {
    public:
        virtual ~Evaluator() = default;
        virtual const char* getName() const = 0;
        virtual const char* getDescription() const = 0;
        // Counts the context into slot, creating the evaluation when there
        // is something to count.
        virtual void update(Slot& slot, const RecordContext& context) const = 0;
        // Adds from into into; may exchange the two evaluations.
        virtual void merge(Slot& into, Slot& from) const = 0;
        virtual std::span<const Column> getColumns() const = 0;
        virtual int getNumRows() const { return 1; }
        // The values of one row, each preceded by a tab.
        virtual void printRow(FILE* out, const Evaluation& evaluation, int row) const = 0;
    };

    class Result : public Algo::Result {
    public:
        uint64_t processedLoci = 0; // reference positions covered by the shard's windows
        std::vector<Slot> slots;    // stratum x evaluator count + evaluator
    };

    class Engine;

    VariantEvaluator(const AlgoContext& ctx, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // Set up from the options, in track order (names in byte order).
    const std::vector<std::string>& evalNames() const { return evalNames_; }
    const std::vector<std::string>& evalPaths() const { return evalPaths_; }
    const std::vector<std::string>& compNames() const { return compNames_; }
    const std::vector<std::string>& compPaths() const { return compPaths_; }
    const std::set<int32_t>& knownComps() const { return knownComps_; }
    size_t slotCount() const { return slotCount_; }

    // The report of an accumulated result (every table, in evaluator order).
    void writeReport(FILE* out) const;

private:
    std::vector<std::string> evalPaths_, evalNames_;
    std::vector<std::string> compPaths_, compNames_;
    std::set<int32_t> knownComps_;
    std::string output_;
    std::vector<std::unique_ptr<Evaluator>> evaluators_;
    std::vector<std::unique_ptr<Stratifier>> stratifiers_;
    std::vector<std::vector<std::string>> states_;
    size_t slotCount_ = 0;
    Result accumulated_;
    // Clones in the engines are made from these, so they go last.
    std::vector<std::unique_ptr<VCFCache>> evalCaches_, compCaches_;
    // The report is made under a hidden name when the algo is built, so a
    // bad path stops the run before any record is read.
    AtomicOutput report_;
    FILE* reportFile_ = nullptr;
};
