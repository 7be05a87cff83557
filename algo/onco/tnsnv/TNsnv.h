#pragma once

// The pileup tumour-normal caller of single-nucleotide variants: its
// parameters and options, the choice of the tumour and normal samples, the
// base tables, genotype caches and power tables it scores with, and its seven
// outputs (VCF, call_stats table, five wiggle tracks), written per shard into
// parts and joined in shard order. The outputs appear together, and only
// when the run succeeds.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/onco/model/PowerTables.h"
#include "algo/onco/tnsnv/DiploidModel.h"
#include "algo/onco/tnsnv/TNsnvLocus.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class OptionSet;
struct OptionSpec;
class Read;
class ShardPart;

// Where the joined tracks have reached: a value at nextPosition of lastContig
// continues the current "fixedStep" section, anything else starts one.
struct WiggleTracker {
    std::string firstContig;
    int32_t firstPosition = 0;
    std::string lastContig;
    int32_t nextPosition = 0;
    bool firstPending = true;

    // Whether a value at (contig, pos) must begin a new section.
    bool update(const std::string& contig, int32_t pos);
};

class TNsnv : public Algo {
public:
    enum OutputIndex : int {
        kCallStats = 0,
        kVcf = 1,
        kStdCov = 2,
        kQ20Cov = 3,
        kPower = 4,
        kTumorDepth = 5,
        kNormalDepth = 6,
        kOutputs = 7,
    };
    enum MergeKind : int32_t { kMergeVcf = 0, kMergeTxt = 1 };

    // Every setting the engines read, with its default.
    struct Param {
        bool detect_pon = false;            // panel-of-normals generation: the one sample is the tumour
        bool out_only_pass = false;         // write only passing sites
        bool countAllAlleleBases = true;    // fixed
        bool out_all_locus = false;         // a call_stats row for every locus
        bool out_all_allele = false;        // a row for every alternate allele
        bool verbose_wiggle_file = false;   // a "fixedStep" line before every shard's track part
        bool more_info_in_vcf = false;      // the extra FILTER, FORMAT and INFO lines
        uint8_t max_alt_mapq = 20;          // least max mapping quality of alternate reads
        int32_t min_base_qual = 5;          // bases below it are not counted
        int32_t alleleCountBaseQual = 13;   // fixed
        float min_tumor_allele_frac = 0.005f; // least tumour allele fraction of a call
        float min_init_tumor_lod = 4.0f;    // tumour LOD of a candidate
        float contamination_frac = 0.02f;   // estimated contamination of the tumour
        float min_cell_mutation_frac = 0;   // least fraction of mutated cells
        int32_t maxMismatchQualSum = 100;   // fixed
        int32_t max_indel = 3;              // reads with a nearby indel
        float min_tumor_lod = 6.3f;         // tumour LOD of a call
        float min_normal_allele_frac = 0;   // normal allele fraction assumed for its LOD
        float min_dbsnp_normal_lod = 5.5f;  // normal LOD at a dbSNP site
        double min_normal_lod = 2.2f;       // default single precision, typed values double
        double min_pir_median = 10;         // least median in-read position of alternate bases
        double min_pir_mad = 3;             // least MAD of those positions
        float max_read_clip_frac = 0.3f;    // most soft-clipped reads
        float max_mapq0_frac = 0.5f;        // most mapping-quality-0 reads
        float min_strand_bias_lod = 2.0f;   // LOD of a strand artifact
        float min_strand_bias_power = 0.9f; // power to see a strand artifact
        double errorRate = 0.001f;          // fixed, single precision widened
        double power_allele_frac = 0.3f;    // default single precision, typed values double
        int32_t max_normal_alt_cnt = 2;     // most normal alternate reads
        double max_normal_alt_frac = 0.03;  // most normal alternate fraction
        int32_t max_normal_alt_qsum = 20;   // most normal alternate quality sum
        int32_t powerTableSize = 1024;      // fixed
        int32_t read_flag_mask = 0x360704;  // reads with any of these bits are not fetched
        int32_t readFlagMaskBase = 0x360204; // bits read_flag_mask cannot change
        double contaminationFloor = 0;      // f0 = max(min_cell_mutation_frac, contamination_frac)
    };

    // What the option table sets besides the Param.
    struct Options {
        Param param;
        std::string tumor_sample, normal_sample, dbsnp;
        std::vector<std::string> cosmic, pon; // every use kept, in order
        std::array<std::string, kOutputs> outputs; // 1 is the first positional argument
        bool merge = false;
        int32_t mergeKind = kMergeVcf;
        std::vector<std::string> positional; // the output, then (with --merge) the pieces
    };

    // The tumour and normal among the read groups.
    struct SampleChoice {
        int32_t tumor = -1, normal = -1; // sample indexes, -1 none
        std::string tumorName;           // with detect_pon and no name, the sample found
    };
    // One read group, in header order: its SM (null without one) and sample index.
    using ReadGroupSample = std::pair<const char*, int>;

    // The diagnostic loci of dbgloc; an empty list with a level means none.
    struct DebugLocus {
        std::string contig;
        uint32_t start, end;
    };
    struct DebugSetting {
        int level = 0;
        std::vector<DebugLocus> loci;
    };

    // One shard's parts: paths (empty for outputs not asked for; the VCF
    // part's name), the VCF part with its index and where its tracks start
    // and end.
    struct Result : public Algo::Result {
        int64_t size() const override;
        std::array<std::string, kOutputs> parts;
        std::array<std::shared_ptr<ShardPart>, kOutputs> sideParts; // the text outputs'
        VCFWriter::Result vcf;
        std::string firstContig, lastContig;
        int32_t firstPosition = 0, nextPosition = 0;
        bool empty = true; // no track line written
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, TNsnv* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

        // The open part of a text output, null when not asked for.
        FILE* part(int index) const { return partFiles[static_cast<size_t>(index)]; }

        TNsnv* caller;
        std::unique_ptr<VCFCache> dbsnpCache;
        std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
        std::unique_ptr<VCFWriter> vcfPart;
        std::string vcfPartBase;
        std::array<std::string, kOutputs> partPaths;
        std::array<FILE*, kOutputs> partFiles{};
        std::array<std::shared_ptr<ShardPart>, kOutputs> sideParts; // behind partFiles
        WiggleTracker tracker; // of the current shard

        // The window passes can run on any cut of a shard: every locus is
        // judged with all the reads that cover it.
        bool splitsFreely() const override { return true; }

        // Pieces of the window passes, public for tests.
        // The read's range inside [ws, we), trimmed for short inserts; false when empty.
        static bool readWindow(const Read* r, uint32_t ws, uint32_t we, uint32_t& lo, uint32_t& hi);
        bool isNoisyRead(Read* r);
        // One call_stats row of allele a.
        std::string callStatsRow(const tnsnv::LocusEvaluation& e, const tnsnv::AlleleResult& a);
        // The seven letters around pos (the middle one 'x').
        std::string context7(int32_t pos) const;

        tnsnv::NameIndex names; // reused for the mates of one pileup
        tnsnv::NameIndex readNames; // reused for pairing a window's reads

    private:
        void closeParts() noexcept;

        // ---- one window ----
        char refAt(int64_t pos) const
        {
            return pos < bufStart || pos >= bufEnd ? 'N' : refBuf[static_cast<size_t>(pos - bufStart)];
        }
        bool isTumor(const Read* r) const;
        void loadEvents();
        void splitPairs();
        void countSingleReads();
        void countOverlappingPairs();
        void screenLoci();
        void addSingleReadLods();
        void addPairLods();
        void filterByInitialLod();
        void buildPileups();
        void evaluateLocus(size_t index);
        // Per position of [lo, hi) of the pair: bases, qualities and marks of both reads.
        void gatherPair(const Read* a, const Read* b, uint32_t& lo, uint32_t& hi);
        // Which read of the gathered pair counts at window index i: 0 none, 1 first, 2 second.
        int pairChoice(size_t i, bool discordance) const;
        void countBase(tnsnv::LocusRecord& l, bool tumor, int base, int q);
        void addBaseLod(tnsnv::LocusRecord& l, int ref, int base, int q);
        void markIndelNeighbourhood(const Read* r);
        void writeWiggleLines(const tnsnv::LocusRecord& l);
        struct PowerText {
            uint64_t key = 0;
            size_t length = 0; // 0: empty slot
            char text[40];
        };
        const PowerText& powerText(const tnsnv::LocusRecord& l);
        std::vector<PowerText> powerCache;
        void writeVcfRecord(const tnsnv::LocusEvaluation& e, const tnsnv::AlleleResult& a);
        void writeRow(const tnsnv::LocusEvaluation& e, const tnsnv::AlleleResult& a);
        void computePowers(tnsnv::LocusEvaluation& e) const;
        // Diagnostics on standard error.
        void dumpRead(const Read* r) const;
        void dumpPileup(const char* heading, int32_t pos, const std::vector<tnsnv::PileupElement>& pile,
                        uint32_t mask) const;
        double trackPower(const tnsnv::LocusRecord& l) const;

        uint32_t winStart = 0, winEnd = 0;
        int64_t bufStart = 0, bufEnd = 0;
        std::vector<char> refBuf;
        std::vector<Read*> fetched, singles, pairs;
        std::vector<char> paired;
        std::vector<const VCFCache::Event*> dbsnpEvents, cosmicEvents, ponEvents;
        std::vector<tnsnv::LocusRecord> loci;
        std::vector<int32_t> state;
        std::vector<uint32_t> cand1, cand2; // window indexes, then n
        std::vector<uint32_t> p1, p2;
        std::vector<uint8_t> pairBase1, pairBase2, pairQual1, pairQual2, pairMark;
        std::vector<uint8_t> indelMarks;
        std::vector<std::vector<tnsnv::PileupElement>> tumorPileups, normalPileups;
        std::vector<uint64_t> forwardOffsets, reverseOffsets;
        std::string line; // a row being formatted
        VCFRecord record;
    };

    // argv[0] is the algo name.
    TNsnv(const AlgoContext& ctx, int argc, char** argv);
    ~TNsnv() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& summary) override;

    // The option table: defaults, then each option in order (a repeated one
    // keeps its last value, every --cosmic and --pon kept). InvalidArgument
    // "<algo>: ..." for what it refuses.
    static Options parseOptions(const std::string& algo, int argc, char** argv);
    static SampleChoice chooseSamples(const std::string& algo, const std::vector<ReadGroupSample>& groups,
                                      bool detectPon, const std::string& tumorName, const std::string& normalName);
    // dbgloc: "locus,locus,...#level"; pieces that are no region are skipped.
    static DebugSetting parseDebugLoci(const char* text);
    static const OptionSpec* optionTable();

    // Joins whole outputs of earlier runs into path.
    void mergeVcfFiles(const std::string& path, const std::vector<std::string>& pieces);
    void mergeTextFiles(const std::string& path, const std::vector<std::string>& pieces);

    Options options;
    Param& param = options.param;
    SampleChoice chosen;
    DebugSetting debug;
    VCFHeader header;

    // Scoring tables, written by the constructor and read by every engine.
    tnsnv::BaseTables tables;
    tnsnv::VarAlleleDiploidModelWithCache diploidCache, contaminationCache;
    onco::TumorPowerTable tumorPower;
    onco::LodPowerTable strandPower;
    onco::NormalPowerTable normalPower, dbsnpNormalPower;

    // Opened by init.
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
    std::unique_ptr<VCFWriter> vcfWriter;
    std::array<AtomicOutput, kOutputs> textOutputs; // hidden until finish publishes them
    std::array<FILE*, kOutputs> outputFiles{};
    WiggleTracker wiggleTracker;

private:
    void addCommandLine(int argc, char** argv);
    void buildTables();
    void openAnnotations();
    void openOutputs();
    void writeHeaders();
    void closeOutputs() noexcept;
    // Appends a text part to output index i; the part is removed after.
    void appendPart(int index, ShardPart& part, bool newSection, const Result& r);
};
