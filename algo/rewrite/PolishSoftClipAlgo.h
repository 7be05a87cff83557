#pragma once

// PolishSoftClip: every read of the input with its soft-clip boundaries
// moved to where its bases agree with the reference, re-sorted and written
// to one BAM or CRAM output. With --check_only nothing is polished: reads
// with a suspicious boundary (and duplicates) are left out.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "algo/rewrite/ReadWriterAlgo.h"

class PolishSoftClipAlgo : public ReadWriterAlgo {
public:
    class Engine : public ReadWriterAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, PolishSoftClipAlgo* algo, std::unique_ptr<ReadWriter> writer);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        void exec_no_coor() override;
        // Polishes (or checks) the reads and writes those whose new start
        // lies in [lower bound of from, to), sorted.
        virtual void processReads(uint32_t from, uint32_t to, const std::vector<Read*>& reads);

        bool checkRecord(const bam1_t* record) const;
        bool polishRecord(bam1_t* record) const;

    private:
        // Reads [lo - 10, hi + 10) of the shard's contig; throws when the
        // reference cannot be read.
        void loadReference(int64_t lo, int64_t hi);

        PolishSoftClipAlgo* polish;
        int32_t refStart = 0;
        int32_t refEnd = 0;
        std::vector<char> letters;
        std::vector<bam1_t*> batch; // the window's records; their buffers are reused
        size_t used = 0;
    };

    PolishSoftClipAlgo(const AlgoContext& ctx, int argc, char** argv);

    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    int32_t checkOnly = 0;  // --check_only
    int32_t minScLen = 1;   // --min_sc_len: shorter clips are absorbed (<= 1: never)
    int32_t padding = 0;    // --padding: how far polishing may move a start; 300 when 0 and polishing
    int32_t margin = 0;     // 2 * padding: reads fetched before each window
};
