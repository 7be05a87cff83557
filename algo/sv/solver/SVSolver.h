#pragma once

// SVSolver: reads a VCF of single breakends that carry their assembled
// haplotypes (INFO BNDHAP), pairs the breakends whose haplotypes overlap
// and writes the VCF again with each pair in mate notation and the INFO
// fields CIPOS and BNDOVL. All the work happens in finish; the traversal
// holds no reads.

#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/sv/solver/BreakendMatch.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class VCFWriter;

class SVSolver : public Algo {
public:
    static constexpr uint32_t kWindow = 1000;

    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void exec(uint32_t, uint32_t to) override { start = to; }
        Algo::Result* done() override { return new Algo::Result; }
    };

    // Why breakend alleles were left out while reading.
    struct ReadCounts {
        uint64_t candidates = 0;
        uint64_t repeat = 0;
        uint64_t shortHap = 0; // shorter than min_match (no BNDHAP entry included)
        uint64_t support = 0;
        uint64_t badCigar = 0;
    };

    SVSolver(const AlgoContext& ctx, int argc, char** argv);
    ~SVSolver() override;

    void init() override;
    void finish() override;
    void merge(const Shard&, Algo::Result* result) override { delete result; }
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // For the bench: solve with the all-pairs scan instead of the index.
    void useAllPairsScan(bool on) { allPairs_ = on; }

    const std::vector<svsolver::Breakend>& breakends() const { return breakends_; }
    const ReadCounts& readCounts() const { return readCounts_; }

private:
    void parseOptions(int argc, char** argv);
    void readBreakends();
    void writeOutput();
    // The windows of one contig, calling f for each record starting in them.
    template <class F>
    void forEachRecord(const Contig& contig, F&& f);

    std::string vcfPath_;
    std::string outputPath_;
    svsolver::Params params_;
    bool dump_ = false;
    bool allPairs_ = false;
    std::unique_ptr<VCFCache> input_;
    VCFHeader header_;
    size_t sampleCount_ = 0;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<svsolver::Breakend> breakends_;
    std::vector<svsolver::Adjacency> matches_;
    ReadCounts readCounts_;
    uint64_t walkDrops_ = 0;
};
