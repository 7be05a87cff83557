#pragma once

// Joint genotyping of GVCFs at one position: the allele merge of the
// inputs' records (breakend haplotypes, REF normalisation, the allele
// union, max_alt_alleles), the per-sample re-indexing of their FORMAT
// values into the merged allele order, genotyping with the exact model (or
// the inputs' own genotypes when every input was written with a model), the
// merge of their raw INFO annotations and the output record.
//
// GVCFtyperBase is the caller base of the GVCFtyper algo: the algo derives
// from it, so these pieces read as GVCFtyper::Engine, GVCFtyper::InputState
// and so on, and the engine reads the algo's joint-calling settings from
// here without knowing the algo's own options.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/align/sw/Cigar.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/vcf/VCFCache.h"

class GVCFtyperBase : public VariantCallAlgo {
public:
    // The ALT text of "any other allele": <NON_REF>, or <*> as other
    // writers and VCF 4.3 spell it; both read as the non-reference allele.
    static bool isNonRefText(std::string_view alt) { return alt == "<NON_REF>" || alt == "<*>"; }

    // One allele as the merge sees it.
    struct AlleleRef {
        const char* bases = nullptr; // in the input line, the engine's allele buffer, or an interned allele
        int32_t len = 0;             // 0: removed from the merged list
        // After the union: 0 the input's <NON_REF>, p + 1 merged ALT p, -1
        // the spanning deletion, -2 no counterpart here.
        int32_t index = 0;
    };

    // One input's record at (or over) the current position. The shard
    // engine keeps one per input and sets it before each merge.
    struct InputState {
        const VCFCache::Event* record = nullptr; // none: the input takes no part
        const char* ref = nullptr;
        int32_t reflen = 0;
        std::vector<AlleleRef> alts; // ALT column order; empty for "."

        // Holds event (null: empty). The same event again keeps the parsed
        // alleles and only resets their merged indexes.
        void set(const VCFCache::Event* event);
    };

    // A FORMAT item passed through unchanged: key and value inside line.
    struct FormatField {
        const char* line = nullptr;
        int32_t keyOffset = 0, keyLen = 0;
        int32_t valueOffset = 0, valueLen = 0;
    };

    // One merged sample's values at the current position, in merged allele
    // order (REF first). The engine's output record points at the vector of
    // them, for the GT fixer annotator.
    struct SampleData {
        int32_t dp = -1; // MIN_DP, else DP; -1 absent
        // From ML probabilities; -1 not derived; -2 likelihoods synthesised
        // from GQ.
        int32_t gq = -1;
        std::vector<int32_t> gtCounts; // input genotype; empty without one
        std::vector<int32_t> ad;
        std::vector<int32_t> sac; // forward, reverse per allele
        std::vector<FormatField> fields;

        void reset();
    };

    // A deletion this engine emitted: [start, end) on contig.
    struct Deletion {
        const char* contig = nullptr;
        uint32_t start = 0, end = 0;
    };

    // Merges and genotypes one position at a time; exec is left to the
    // engines that read the inputs (shard by shard, or streaming).
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, GVCFtyperBase* algo);
        ~Engine() override;

        // Merges the records of states (one per input, set to the record at
        // or over pos, or empty) at pos (0-based) and writes at most one
        // record through writeRecord. refbuf holds the reference bases of
        // [refWindowStart, refWindowEnd) and must cover pos. Positions come
        // in ascending order within a shard. Throws RuntimeError on
        // malformed input values.
        void mergeRecords(const char* contig, uint32_t pos, std::vector<InputState>& states, int refWindowStart,
                          int refWindowEnd, const char* refbuf, const std::vector<DbsnpEvent>& dbsnpEvents);

        // computeQual and the spanning-deletion rule; n > 0 called ALTs, -1
        // written without a called ALT, 0 nothing to write. Emitted
        // deletions join the active deletion list.
        int genotype(const char* contig, uint32_t pos, const VcfAllele& ref, std::vector<VcfAllele>& alts,
                     const std::vector<SampleLikelihoods>& samples, double* qual, bool snp);

        // The accumulator of an INFO key, made on first use (may be null).
        Annotator::RawData* getRawData(std::string_view key);
        void resetRawData();

        // The largest end of the active deletions, at least atLeast.
        uint32_t activeDeletionEnd(uint32_t atLeast) const;
        void clearActiveDeletions() { activeDeletions.clear(); }
        const std::deque<Deletion>& deletions() const { return activeDeletions; }

        // The engine's own input states, for the engines that read inputs.
        std::vector<InputState> inputStates;
        // Genotype without writing anything: the active deletion list
        // still learns the deletions, so that a shard can replay the sites
        // before its start whose deletions reach into it.
        bool silent = false;

    protected:
        void mergeBndHap(const std::vector<InputState>& states);
        // False when nothing is emitted here (a reference-only site in
        // variant mode).
        bool mergeAlleles(const char* contig, uint32_t pos, std::vector<InputState>& states, const char* refBase);
        void trimAlleles(const char* contig, uint32_t pos, std::vector<InputState>& states);
        // Reference blocks starting at pos that no site reads: their PL must
        // still hold one value per genotype.
        void checkBlockLikelihoods(const char* contig, uint32_t pos, const std::vector<InputState>& states) const;
        void buildAlleleMaps(const std::vector<InputState>& states);
        void reindexSamples(const char* contig, uint32_t pos, std::vector<InputState>& states);
        [[noreturn]] void lengthError(const char* what, const char* contig, uint32_t pos, int sample) const;

        GVCFtyperBase* gvcfAlgo;
        const int& maxAltAlleles;
        const int bndMinOverlap;
        const bool& modelInputs;
        const std::vector<std::vector<int>>& sampleMaps;
        const std::vector<int>& ploidies;

        // Per position; cleared, not reallocated, between positions.
        VcfAllele mergedRef;
        std::vector<AlleleRef> mergedAlts;
        std::vector<std::vector<int>> alleleMaps; // per input: input allele of each merged allele, REF first
        std::vector<SampleLikelihoods> sampleLikelihoods;
        std::vector<char> alleleBuffer; // extended ALT texts
        std::vector<SampleData> sampleData;
        std::vector<int32_t> scratch;
        std::vector<std::string_view> formatKeys, sampleValues; // of the input and sample being read
        std::vector<int> keyKinds;
        std::vector<double> probs;
        std::vector<char> folded;
        std::vector<std::string> bndHaps; // parallel to the breakend ALTs at the front of mergedAlts
        std::vector<VcfAllele> outAlts;
        std::vector<double> scores;
        std::vector<int> renumber;
        uint32_t currentPos = 0;
        bool snpSite = false;  // an ALT as long as REF exists: the SNP prior
        bool refOnly = false;  // the only ALT is the added <NON_REF>
        double homRefPhred = 0;

        std::deque<Deletion> activeDeletions;
        std::map<std::string, std::unique_ptr<Annotator::RawData>, std::less<>> rawData;
    };

    using VariantCallAlgo::VariantCallAlgo;

    // Settings of joint calling that the algo fills before any engine is
    // made (engines size their per-input and per-sample state from them)
    // and that engines then read without locks.
    int max_alt_alleles = 100; // 0: no limit
    static constexpr int kBndMinOverlap = 20;
    bool modelInputs = false; // every input carries model probabilities (ML)
    // Per input: the merged sample index of each sample column (-1 unused).
    std::vector<std::vector<int>> sampleMaps;
    std::vector<int> ploidies; // per merged sample
    const std::vector<std::string>* inputPaths = nullptr; // per input, for messages; may be null
};

// The part of cigar whose query bases lie in [start, end).
Cigar clipCigar(const Cigar& cigar, int start, int end);

// The ploidy a GT value implies: "." is 1, else the count of its allele
// fields separated by '/' or '|'.
int gtPloidy(const char* gt, size_t len);

// Throws when a sample's PL in record e (a reference block no site reads)
// does not hold one value per genotype of its GT's ploidy; sampleMap maps the
// record's sample columns to sampleNames.
void checkBlockLikelihoods(const VCFCache::Event& e, const char* contig, const char* path,
                           const std::vector<int>& sampleMap, const std::vector<std::string>& sampleNames);

// One sample's log10 likelihoods over the merged alleles from an input's PL
// values: map[m] is the input allele of merged allele m (REF first).
void remapLikelihoods(const std::vector<int>& map, int ploidy, const int32_t* pl, std::vector<double>& out);
