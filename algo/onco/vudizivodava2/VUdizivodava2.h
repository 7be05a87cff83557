#pragma once

// The assembly-based tumour-normal caller of somatic SNVs and indels: its
// parameter block, the option table and checks, the choice of the tumour and
// normal samples among the read groups, the pair-HMM set-up, the diagnostic
// loci and the VCF header with its sample columns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/region/CallerSetup.h"
#include "algo/onco/region/RegionDriver.h"
#include "algo/onco/region/SomaticRegionEngine.h"
#include "algo/vcall/base/VariantCallAlgo.h"

class OptionSet;
class PairHMM;
class Read;
class ReadFilterChain;
class HapBamWriter;
class VCFCache;
namespace onco {
class SomaticGenotyper;
}

struct OptionSpec;

class VUdizivodava2 : public VariantCallAlgo {
public:
    using FeatureGraphBlock = onco::FeatureGraphBlock;

    // Every engine copies this block when it is made.
    struct Param {
        int32_t pruneFactor = 0;
        int32_t minBaseQualAssembly = 10;
        std::vector<int32_t> kmerSizes{10, 25};
        int32_t assembleMode = 1; // value 8: multi-k; the rest picks the assemblers
        int32_t resampleDepth = 100000;
        int32_t resampleReadLen = 100; // width of the coverage window
        bool adaptivePruning = true;   // exactly when pruneFactor is 0
        double pruneInitErr = 0.001;
        double pruneMinLod = 1.0;
        double pruneMinSeedLod = 4.0;
        int32_t pruneMaxVariants = 100;
        FeatureGraphBlock fg;
        bool detectPon = false; // panel-of-normals generation: the one sample is the tumour
        int32_t contaminationDownsampleMode = 1;
        float minInitTumorLod = 2.0f;
        float minNormalLod = 2.2f;
        double minTumorLod = 3.0;
        double tumorContaminationFrac = 0;
        double normalContaminationFrac = 0;
        double defaultAfTumorNormal = 1e-6;
        double defaultAfTumorOnly = 5e-8;
        uint32_t readFlagMask = 0x360704;   // reads with any of these bits are not fetched
        uint32_t fixedReadFlags = 0x360204; // bits read_flag_mask cannot change
        bool callGermlineSites = false;
        int32_t minBaseQualClip = 10;
        int32_t minMapQual = 20;
        int32_t minReadLen = 30;
        int32_t minClipLen = 10; // shorter clips stay out of the likelihoods
        int32_t phmmChunkSize = 1000;
        int32_t pcrIndelModel = 3; // none, hostile, aggressive, conservative
        std::string pcrIndelTable;  // a table file instead of a named model
        std::string phmmParam;      // phmm_param items joined by ","
        double maxErrorPerRead = 2.0;
        int32_t maxMnpDistance = 1;
        bool independentMates = false;
        bool phasing = true;
        std::string readFlagMaskText;
        bool callPonSites = false;
        double maxGermlineAf = 0.01;
        int32_t clipFlags = 2; // bit 0: trim soft clips
        int32_t callableDepth = 10;
        bool givenIncludeAll = false;
    };

    // What the option table sets besides the Param.
    struct Options {
        Param param;
        std::string tumorSample, normalSample;
        std::string germlineVcf;
        std::vector<std::string> pon; // every --pon, in order
        std::string given;
        std::string bamOutput;
        int32_t trimItrErrors = 1; // palindrome clipping
        bool merge = false;
        std::vector<std::string> positional; // the output, then (with --merge) the pieces
    };

    using SampleChoice = onco::SampleChoice;
    using ReadGroupSample = onco::ReadGroupSample;

    // One shard's outcome: its VCF part, its haplotype BAM part (empty
    // without one) and its callable positions.
    struct Result : public Algo::Result {
        ~Result() override;
        VariantCallAlgo::Result* inner = nullptr; // handed on in merge
        std::string hapBamPart;
        uint64_t callable = 0;
    };

    // Per-position evidence of one sample; the entropy, log Beta and
    // weighted log-odds terms are the tumour's only.
    struct Evidence {
        int32_t depth = 0;
        int32_t alt = 0;
        int32_t altQualSum = 0;
        int32_t altAllele = -1; // 0-3 A C G T, 4 other letters, 5 indel
        double entropySum = 0;
        double logBeta = 0;
        double weightedLogOdds = 0;
        // The tumour log10 odds (0 where no alternative was seen).
        double lod() const;
    };

    // Why a position is not an active locus (a zero low byte is active).
    enum LocusFlag : int32_t {
        kLowTumorLod = 0x04,
        kNoTumorRead = 0x08,
        kNormalEvidence = 0x10,
        kGermline = 0x20,
        kPanelOfNormals = 0x40,
        kDumped = 0x200, // a diagnostic position; no effect on activity
    };

    class Engine : public SomaticRegionEngine {
    public:
        Engine(const AlgoContext& ctx, VUdizivodava2* algo);
        ~Engine() override;

        void begin() override;
        Algo::Result* done() override;

        // Evidence of [lo, hi) from the reads into tumorEvidence and normalEvidence.
        void lociCalcSingleRead1(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);
        // locusFlags from the evidence and the germline and panel-of-normals resources.
        void judgeLoci(uint32_t lo);
        // One line per observation of the read at pos (diagnostics); ref
        // holds the reference from lo.
        void dumpPileupForRead(uint32_t lo, uint32_t hi, Read* read, uint32_t pos, const char* ref) const;

        // Genotypes the positions of the call's span that lie in the shard
        // and after the previous region's span, and writes their records.
        void genotype(onco::RegionCall& call);

        // The region road's settings; genotype() is its last step (tests
        // put their own hook in).
        onco::RegionRoad road;

        VUdizivodava2* algo;
        const Param param;
        PairHMM* pairHMM;
        std::unique_ptr<ReadFilterChain> filterChain;
        std::unique_ptr<VCFCache> germlineCache;
        std::vector<std::unique_ptr<VCFCache>> ponCaches;
        int32_t tumorSample, normalSample;
        std::string hapBamPath, hapBamPartPath;
        std::unique_ptr<HapBamWriter> hapBamWriter;
        uint64_t callableCount = 0; // of the current shard
        std::vector<Evidence> tumorEvidence, normalEvidence;
        std::vector<int32_t> locusFlags;

    protected:
        void beforeRanges() override;
        void fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
        void prepareRange(uint32_t lo, uint32_t hi) override;
        void judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
        bool locusActive(size_t index) const override { return (locusFlags[index] & 0xff) == 0; }
        int32_t locusDepth(size_t index) const override
        {
            return tumorEvidence[index].depth + normalEvidence[index].depth;
        }
        void rangeDone(uint32_t lo, uint32_t hi, const double* prob, const int32_t* depth, bool hadReads) override;
        void processRegion(const Locus& piece) override;

    private:
        void summarize(size_t n);
        void dumpPileup(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);

        // Tumour observation codes (class << 16 | quality) per position and
        // the normal's count and quality sum per position and class.
        std::vector<std::vector<uint32_t>> tumorCodes;
        std::vector<int32_t> normalCounts, normalQuals;
        std::vector<const VCFCache::Event*> events;
        int32_t dumpAt = -1; // index of the range's first diagnostic position
        // Region scratch, reused from region to region.
        std::vector<char> regionRef;
        std::list<Read*> regionReadList;
        std::vector<Read*> regionReads;
        Locus regionWindow{};          // what regionRef holds
        std::unique_ptr<onco::SomaticGenotyper> genotyper;
        uint32_t genotypedEnd = 0;     // end of the previous region's span
        std::vector<VCFRecord> regionRecords;
    };

    // argv[0] is the algo name.
    VUdizivodava2(const AlgoContext& ctx, int argc, char** argv);
    ~VUdizivodava2() override;

    void init() override;
    void finish() override;
    void summary(RunSummary& s) override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // The option table: defaults, then each option once with its last value
    // (every --pon kept). InvalidArgument "<algo>: ..." for what it refuses.
    static Options parseOptions(const std::string& algo, int argc, char** argv);
    // The option table, closed by a row with a null name.
    static const OptionSpec* optionTable();
    // Every numeric option's value, by option name; parseOptions checks
    // them, defaults included, against the shared range table.
    static std::vector<onco::NumericSetting> numericSettings(const Options& o);
    static SampleChoice chooseSamples(const std::string& algo, const std::vector<ReadGroupSample>& groups,
                                      bool detectPon, const std::string& tumorName, const std::string& normalName);
    // The caller's FORMAT and INFO lines, the tumor_sample/normal_sample
    // lines and the sample columns (normal first when its name sorts first).
    void addHeaderLines();

    // The diagnostic-locus list of the environment's dbgloc (read once by
    // the checks), process-wide: "locus,locus,...#level". An empty list
    // means every locus.
    static void parseDebugLoci(const char* text);
    // The level for [start, end) of contig, or 0.
    static int debugLevel(const char* contig, uint32_t start, uint32_t end);
    // The level of the dbgloc text, whatever its loci.
    static int debugLevelSetting();

    Options options;
    Param& param = options.param;
    SampleChoice chosen;
    std::unique_ptr<PairHMM> phmm;
    std::unique_ptr<ReadFilterChain> filters; // the engines clone it
    std::unique_ptr<VCFCache> germlineReader;
    std::vector<std::unique_ptr<VCFCache>> ponReaders;
    std::unique_ptr<HapBamWriter> hapBam;
    // Region trimming: margins around indels and SNVs, indel extent, largest
    // extension, and three flags (the second: value 8 of assemble_mode).
    int32_t trimIndelMargin = 75, trimSnvMargin = 20, trimIndelExtent = 75, trimMaxExtension = 100;
    bool trimFlag1 = false, trimFlag2 = false, trimFlag3 = false;
    uint64_t callableTotal = 0; // summed over the shards' results
    // Clips whose composed alignment did not cover their bases: they keep
    // the alignment they came with; finish warns about them.
    std::atomic<uint64_t> realignLengthFaults{0};
    // Pair-HMM cells (read x haplotype bases) of the run, for the summary.
    std::atomic<uint64_t> pairHmmCells{0};
    // Allele-fraction fits that stopped at their iteration cap.
    std::atomic<uint64_t> unsettledFits{0};

    // The statistics file's text for a callable total.
    static std::string statsText(uint64_t callable);
    // The callable total of a statistics file; false when it is missing,
    // InvalidArgument naming it when it is not one.
    static bool readStats(const std::string& path, uint64_t& callable);
};
