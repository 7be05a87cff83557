#pragma once

// Lists every non-reference allele the reads show at each reference
// position (substitutions, insertions, deletions, and as <NON_REF> longer
// deletions and soft clips nothing explains) and writes one VCF record per
// position with per-sample distinct-read counts (AD, DP) and the short IDs
// of the reads behind each ALT (ReadHash), so records can be linked by the
// reads they share.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/base/VariantCallAlgo.h"

class FAHandle;
class Read;

// The five-character ID of a read name: bits 0-29 of a base-131 hash of its
// bytes (taken as signed), six bits per character. Mates share it.
void readHashId(const char* name, char out[5]);

class EditCounterByAllele : public VariantCallAlgo {
public:
    struct Param {
        int minBaseQual = 6;                            // weaker mismatches are no allele
        int minMapQual = 10;                            // weaker reads are left out
        uint32_t readMask = 0x360704;                   // reads with any of these flag-word bits are not fetched
        static constexpr uint32_t kFixedMask = 0x360204; // bits read_flag_mask cannot change
        static constexpr int kMaxDeletion = 100;        // longer deletions become <NON_REF>
        static constexpr int kMarginBefore = 1;         // the shortest soft clip counted
    };

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, EditCounterByAllele* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t start, uint32_t end) override;

    private:
        struct Allele;
        struct Site;
        struct Support;

        // How far before its anchor a leading clip may support a deletion.
        static constexpr int kReach = Param::kMaxDeletion + 1;
        // Alleles and clips gathered before a window, so that the clips that
        // decide its sites see the same alleles as in any other cut.
        static constexpr int kContext = 2 * kReach;

        const Param* param;
        std::unique_ptr<FAHandle> ref; // own byte stream, shared index
        std::vector<char> window;      // reference [windowStart, windowEnd)
        uint32_t windowStart = 0, windowEnd = 0;
        std::vector<Read*> reads;      // of the current call, filtered
        std::vector<VcfAllele> alts;
        std::vector<SampleLikelihoods> genotypes; // one empty slot per output sample
        std::vector<double> matrix;     // support of the current record: rows of reads, column 0 = REF
        std::string altText;            // padded and anchored ALT strings
        std::vector<Read*> siteReads;   // reads overlapping the current record
    };

    EditCounterByAllele(const AlgoContext& ctx, int argc, char** argv);
    ~EditCounterByAllele() override;

    void init() override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    Param param;
};
