#pragma once

// The older assembly-based tumour-normal caller: it scores events with
// likelihood-ratio LODs and decides its FILTERs at calling time. Here: its
// parameter block with the filter settings, the option table and checks,
// the error tables its evidence reads, the VCF header, the area-statistics
// output with its per-shard parts, and the engine whose staged evidence
// finds the active loci that the shared region road takes on.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/model/PowerTables.h"
#include "algo/onco/zidizodivova/LodGenotyper.h"
#include "algo/onco/region/CallerSetup.h"
#include "algo/onco/region/LocusEvidence.h"
#include "algo/onco/region/RegionDriver.h"
#include "algo/onco/region/SomaticSetup.h"
#include "algo/onco/region/SomaticRegionEngine.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/io/OutputFile.h"

class PairHMM;
class Read;
class HapBamWriter;
class VCFCache;

struct OptionSpec;

class ZIdizodivova : public VariantCallAlgo {
public:
    // Bits of Param::switches.
    enum Switch : uint8_t {
        kNoMapqCap = 1,               // the pair-HMM's tumour reads keep their mapping quality up to 60
        kIgnoreNormalLodLoc = 2,      // the active-locus step reads no normal read
        kFilterStrContraction = 4,
        kFilterClusteredReadPosition = 8,
        kFilterStrandBias = 16,
    };

    // Every engine copies this block when it is made.
    struct Param {
        onco::FeatureGraphBlock fg;
        bool detectPon = false; // panel-of-normals generation: the one sample is the tumour
        float minTumorAlleleFrac = 1e-5f; // active loci: tumour non-reference fraction
        float minInitTumorLod = 4.0f;     // active loci: tumour LOD must exceed it
        float minTumorLod = 6.3f;
        float minDbsnpNormalLod = 5.5f;
        double minNormalLod = static_cast<double>(2.2f);
        double minPirMedian = 10.0; // clustered read positions
        double minPirMad = 3.0;
        float minStrandBiasLod = 2.0f;
        float minStrandBiasPower = 0.9f;
        double powerError = static_cast<double>(0.001f); // base error of the strand-bias power table
        int32_t maxNormalAltCnt = 1;
        double maxNormalAltFrac = 0.03;
        int32_t maxNormalAltQsum = 20;
        int32_t powerTableSize = 1024; // depths
        uint32_t readFlagMask = 0x360704;   // reads with any of these bits are not fetched
        uint32_t fixedReadFlags = 0x360204; // bits read_flag_mask cannot change
        double minInitNormalLod = 0.5;
        double tumorContaminationFrac = 0;
        double normalContaminationFrac = 0;
        int32_t contaminationDownsampleMode = 1;
        int32_t minMapQual = 20;
        double minNormalLodActive = 1.0; // active loci: the normal's LOD at most this flags the locus
        int32_t maxNormalAltActive = 4;  // active loci: this many normal non-reference reads flag it
        uint8_t switches = kFilterStrContraction;
        int32_t pruneFactor = 2; // no adaptive pruning
        int32_t minBaseQual = 10;
        int32_t minBaseQualClip = 10;
        int32_t minMapQualLikelihood = 20;
        int32_t minClipLen = 30; // shorter clips stay out of the likelihoods
        int32_t phmmChunkSize = 1000;
        int32_t pcrIndelModel = 3; // none, hostile, aggressive, conservative
        std::string pcrIndelTable;  // a table file instead of a named model
        std::string phmmParam;      // key=value items joined by ","
        std::vector<int32_t> kmerSizes{10, 25};
        int32_t assembleMode = 1; // value 8: multi-k; the rest picks the assemblers
        int32_t resampleDepth = 10000;
        int32_t resampleReadLen = 100; // width of the coverage window
        double maxErrorPerRead = 2.0;
        double filterTAltFrac = 0; // low_t_alt_frac
        bool clipByMinbq = false;  // likelihood clips quality-trimmed, else whole overlaps
        bool phasing = true;
        std::string readFlagMaskText;
        int32_t clipFlags = 2; // bit 0: trim soft clips

        bool on(Switch s) const { return (switches & s) != 0; }
    };

    // What the option table sets besides the Param.
    struct Options {
        Param param;
        std::string tumorSample, normalSample;
        std::string dbsnp;
        std::vector<std::string> cosmic, pon; // every path, in order
        std::string areaInfo;
        std::string bamOutput;
        bool merge = false;
        std::vector<std::string> positional; // the output, then (with --merge) the pieces
    };

    // The shared error tables of the evidence.
    using QualTerms = onco::QualTerms;
    static constexpr int kQualRows = onco::kQualRows;
    static const QualTerms* qualTable() { return onco::qualTable(); }
    static const uint8_t* baseIndex() { return onco::baseIndex(); }

    // One shard's outcome: its area-statistics part, its VCF part and its
    // haplotype BAM part (the part paths are empty for outputs not asked for).
    struct Result : public Algo::Result {
        ~Result() override;
        std::string areaPart;
        VariantCallAlgo::Result* inner = nullptr; // handed on in merge
        std::string hapBamPart;
    };

    // The active-locus evidence, shared with the other detector.
    using LocusRecord = onco::LocusRecord;
    static constexpr int32_t kNotACGT = onco::kNotACGT;
    static constexpr int32_t kLowFraction = onco::kLowFraction;
    static constexpr int32_t kLowTumorLod = onco::kLowTumorLod;
    static constexpr int32_t kNoTumorBase = onco::kNoTumorBase;
    static constexpr int32_t kNormalEvidence = onco::kNormalEvidence;

    class Engine : public SomaticRegionEngine, public onco::LocusEvidence {
    public:
        Engine(const AlgoContext& ctx, ZIdizodivova* algo);
        ~Engine() override;

        void begin() override;
        Algo::Result* done() override;

        // The reference of [start, end) into the engine's buffer and the
        // window's reads appended; the number of reads, or the reference's
        // result when no base was read.
        int fetchRegionReads(const Locus& window, std::list<Read*>& reads);
        // The region road's last step: the region's records (positions of
        // its span inside the shard and past the previous span) and its area
        // line (only from the shard that holds the span's start).
        void genotype(onco::RegionCall& call);

        // The region road's settings; its genotyping step refuses to run
        // until genotyping exists (tests put their own in).
        onco::RegionRoad road;

        ZIdizodivova* algo;
        const Param param;
        std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches; // dbSNP: the base's cursor
        int32_t tumorSample, normalSample;
        std::string areaInfoPartPath;
        FILE* areaInfoFile = nullptr; // open from begin to done
        std::string hapBamPath, hapBamPartPath;
        std::unique_ptr<HapBamWriter> hapBamWriter;
        std::unique_ptr<onco::LodGenotyper> genotyper;

    protected:
        void fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
        void prepareRange(uint32_t lo, uint32_t hi) override;
        void judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
        bool locusActive(size_t index) const override { return locusFlags[index] == 0; }
        int32_t locusDepth(size_t index) const override { return lociRecords[index].depth; }
        bool maskEarlierIntervals() const override { return true; }
        void rangeDone(uint32_t lo, uint32_t hi, const double* prob, const int32_t* depth, bool hadReads) override;
        void processRegion(const Locus& piece) override;

    private:
        void closeAreaPart();

        void writeAreaLine(const std::string& line);

        std::list<Read*> regionReadList;
        std::vector<Read*> regionReads;
        uint32_t genotypedEnd = 0;        // the end of the last genotyped span
        Locus lastAreaRegion;             // the last span given a line (one contig per shard)
        std::vector<VCFRecord> regionRecords;
    };

    // argv[0] is the algo name.
    ZIdizodivova(const AlgoContext& ctx, int argc, char** argv);
    ~ZIdizodivova() override;

    void init() override;
    void finish() override;
    void summary(RunSummary& s) override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // The option table: defaults, then each option once with its last value
    // (every --cosmic and --pon kept). InvalidArgument "<algo>: ..." for what
    // it refuses.
    static Options parseOptions(const std::string& algo, int argc, char** argv);
    // The option table, closed by a row with a null name.
    static const OptionSpec* optionTable();
    // Every numeric option's value, by option name; parseOptions checks
    // them, defaults included, against the shared range table.
    static std::vector<onco::NumericSetting> numericSettings(const Options& o);
    // The FILTER, FORMAT and INFO lines, the annotation requests and the
    // sample columns (tumour, then normal).
    void addHeaderLines();

    // This caller's diagnostic loci from dbgloc (read once by the checks);
    // a list without loci matches no locus.
    static void parseDebugLoci(const char* text);
    static int debugLevel(const char* contig, uint32_t start, uint32_t end);
    static int debugLevelSetting();
    static bool debugLociEmpty();

    Options options;
    Param& param = options.param;
    onco::SampleChoice chosen;
    std::unique_ptr<PairHMM> phmm;
    onco::LodPowerTable strandBiasPower;
    std::vector<std::unique_ptr<VCFCache>> cosmicReaders, ponReaders;
    std::unique_ptr<HapBamWriter> hapBam;
    // Region trimming: margins around indels and SNVs, indel extent, largest
    // extension, and three flags (the second: value 8 of assemble_mode).
    int32_t trimIndelMargin = 150, trimSnvMargin = 50, trimIndelExtent = 75, trimMaxExtension = 25;
    bool trimFlag1 = false, trimFlag2 = false, trimFlag3 = false;
    // Clips whose composed alignment did not cover their bases; finish warns.
    std::atomic<uint64_t> realignLengthFaults{0};
    // Pair-HMM cells (read x haplotype bases) of the run, for the summary.
    std::atomic<uint64_t> pairHmmCells{0};

private:
    // The area-statistics file: written under a hidden name from init,
    // appended to by merge, put in place with the VCF by finish.
    AtomicOutput area;
    int areaFd = -1;
    void closeArea();
};
