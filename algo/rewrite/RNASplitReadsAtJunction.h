#pragma once

// RNASplitReadsAtJunction: every spliced read split into one record per
// exon segment, read ends reaching a few bases into a known intron with
// letters that do not fit it trimmed back, a chosen mapping quality
// replaced, and the records re-sorted into one BAM or CRAM output. Counts
// of pieces and junctions per window are gathered into two histograms.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/rewrite/JunctionSplit.h"
#include "algo/rewrite/ReadWriterAlgo.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    using Histogram = std::map<int, int64_t>;

    class Result : public ReadWriterAlgo::Result {
    public:
        using ReadWriterAlgo::Result::Result;
        Histogram readsPerStep;
        Histogram splicesPerStep;
    };

    class Engine : public ReadWriterAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, RNASplitReadsAtJunction* algo, std::unique_ptr<ReadWriter> writer);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        Algo::Result* done() override;
        // The pieces of the reads that overlap [from, to), sorted; each with
        // whether it was made here (and must be deleted by the caller).
        virtual void splitReads(uint32_t from, uint32_t to, const std::vector<Read*>& reads,
                                std::vector<std::pair<Read*, bool>>& out);

    private:
        void writeWindow(uint32_t from, uint32_t to, const std::vector<Read*>& reads);
        // NM and MD of the records at `spilled`, pieces that reach past the
        // window's letters, from the reference over [lo, hi).
        void tagSpilledPieces(int64_t lo, int64_t hi);
        // The contig's letters [lo, hi) into buf; how many there are (fewer
        // past the contig's end). Throws when the reference cannot be read.
        int readReference(int64_t lo, int64_t hi, std::vector<char>& buf);

        RNASplitReadsAtJunction* rna;
        int32_t refStart = 0;
        int32_t refEnd = 0;
        std::vector<char> letters;
        JunctionTracker tracker;
        Histogram readsPerStep;
        Histogram splicesPerStep;
        std::deque<ReadSpan> spans;
        std::vector<std::pair<Read*, bool>> pieces;
        std::vector<bam1_t*> records; // reused buffers
        std::vector<size_t> spilled;   // of records, written without NM/MD yet
        std::vector<char> spanLetters; // the reference under the spilled pieces
    };

    RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv);

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    int32_t readBehind = 600;        // --readbehind: reads kept behind the window's end
    int32_t readAhead = 300;         // --readahead: write delay and fetch margin
    int32_t ignoreOverhang = 0;      // --ignore_overhang
    int32_t overhangMaxBases = 40;   // --overhang_max_bases: longer overhangs stay
    int32_t overhangMaxMismatches = 1; // --overhang_max_mismatches: more mismatches trim
    int32_t mapqFrom = -1;           // --reassign_mapq from:to; -1 none
    int32_t mapqTo = -1;
    std::string readsHistPath;       // --reads_hist
    std::string splicesHistPath;     // --splices_hist
    Histogram readsPerStep;          // windows per count of read pieces
    Histogram splicesPerStep;        // windows per count of distinct junctions
};

// The histogram file of the counts: one line "lower-bound sum" per bin of a
// width that keeps the bins near 20; nothing for an empty histogram.
std::string formatHistogram(const std::map<int, int64_t>& counts);
