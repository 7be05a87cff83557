#pragma once

// Allele-specific copy number of one tumour/normal pair. Set-up reads the
// tumour's tangent-normalised coverage table and CNV calls; the read pass
// counts tumour and normal bases at every target position and keeps the
// positions where the normal is heterozygous; finish writes both het files,
// merges the neutral CNV segments, segments the tumour's allele fractions,
// joins the two segmentations into joint segments, fits the joint model,
// merges similar neighbours and writes the segment and parameter files. A
// run without reads starts from a tumour het file instead.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/HetSite.h"
#include "algo/core/Algo.h"
#include "readdata/ref/IntervalList.h"

class OptionSet;
class Read;
class Segments;

// The five per-position counters: A, C, G, T and N (any other letter).
using BaseCounts = std::array<int32_t, 5>;

// (reference count, alternate count) of a normal site that passes the
// heterozygosity test, else (0, 0): at least minRawReads bases (N
// included), two or more alleles, and twice the binomial(x, 0.5)
// probability of the minor count above pThresh. refBase is an upper-case
// letter. A site whose N counter exceeds its A, C, G and T together does
// not pass.
std::pair<int32_t, int32_t> normalHetCounts(const BaseCounts& counts, char refBase, int32_t minRawReads,
                                            double pThresh);

class REvuv : public Algo {
public:
    // Option values; defaults in one place.
    struct Param {
        int32_t min_map_qual = 30;               // reads below are not counted
        int32_t min_base_qual = 20;              // bases below are not counted
        int32_t min_raw_reads = 15;              // bases at a site, N included, to test it
        double pThresh = 0.05;                   // binomial test level for a normal het site
        bool no_merge_neutral = false;           // keep neighbouring neutral CNV segments apart
        int32_t max_snp_iter = 25;               // SNP segmentation iterations
        int32_t min_snp_width = 3;               // smallest SNP segment, 2 to 5
        int32_t num_copyratio_samples = 100;     // MCMC, in the order the modeller takes them
        int32_t num_copyratio_burnin = 50;
        int32_t num_allelefraction_samples = 200;
        int32_t num_allelefraction_burnin = 100;
        double copyratio_thresh = 2.0;           // credible-interval widths for segment merging
        double allelefraction_thresh = 2.0;
        int32_t segment_merging_iter = 2;        // similar-segment merging rounds
        int32_t resample_after_iterations = 1;   // refit every this many rounds (0: only at the end)
        // Excluded reads: unmapped, secondary, QC failure, duplicate,
        // supplementary, Malformed-Ncigar, Ncigar.
        uint32_t read_flag_mask = 0x220F04;
        static constexpr uint32_t kFixedMask = 0x220204;  // unmapped, QC failure and the two validity bits
    };

    class Result : public Algo::Result {
    public:
        std::vector<HetSite> tumorSites;
        std::vector<HetSite> normalSites;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, REvuv* algo);
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        // Each target position is counted by the window that holds it, with
        // every read over it: the window cuts do not change the counts.
        bool splitsFreely() const override { return true; }
        Algo::Result* done() override;

    private:
        // A stretch [from, to) of window offsets inside targets, whose
        // counters start at slot (in BaseCounts) of the flat arrays.
        struct Piece {
            uint32_t from;
            uint32_t to;
            uint32_t slot;
        };
        void markTargets(const std::vector<IntervalList::Entry>& targets, uint32_t winStart, uint32_t winEnd);
        void countRead(Read& read, uint32_t winStart, uint32_t winEnd, std::vector<BaseCounts>& counts);
        void collectSites(const char* contig, uint32_t winStart);

        const REvuv* revuv;
        std::vector<char> refBases;
        size_t cursor = 0;
        std::string currentContig;
        std::vector<Piece> pieces;
        std::vector<BaseCounts> tumorCounts;   // one per target position of the window
        std::vector<BaseCounts> normalCounts;
        std::vector<Read*> reads;
        std::vector<HetSite> tumorSites;
        std::vector<HetSite> normalSites;
    };

    REvuv(const AlgoContext& ctx, int argc, char** argv);
    ~REvuv() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // The contig's targets (sorted, disjoint), or null when it has none.
    const std::vector<IntervalList::Entry>* targetsOf(const std::string& contig) const;

    Param param;
    std::string outputPath;
    std::string tumorHetPath;
    std::string tumorSample;
    std::string normalSample;
    std::string cnvPath;
    std::string tanNormalPath;
    bool noReadInput = false;
    int32_t tumorSampleIndex = -1;   // in the merged read header's sample list
    int32_t normalSampleIndex = -1;
    std::map<std::string, std::vector<IntervalList::Entry>> targetMap;
    std::vector<TargetPtr> orderedRows;
    std::unique_ptr<TargetWeightMatrix> tangentNormal;
    std::vector<double> tumorColumn;  // the calls' input values; outlives cnvSegments
    std::unique_ptr<Segments> cnvSegments;
    std::vector<HetSite> normalSites;  // traversal order
    std::vector<HetSite> tumorSites;
    // Het sites, SNP segmentation and allele-fraction likelihoods.
    AllelicFraction allelicFraction;

private:
    void parseOptions(OptionSet& options, int argc, char** argv);
    void runChecks(int argc, char** argv);
    void orderRows();
    void checkSamples();

    std::unique_ptr<HetPileupWriter> normalOut;
    std::unique_ptr<HetPileupWriter> tumorOut;
};
