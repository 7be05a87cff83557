#pragma once

// The model-assisted germline caller: the road of the assembly caller
// (activity, active regions, assembly on the pool) with its own activity
// model and base-quality table, read-clip trimming and options. Each
// assembled region is scored read by read against its haplotypes with the
// pair-HMM, reads are realigned, every candidate site is genotyped and
// written; GVCF mode fills the reference-confidence bands between calls.
// A hidden trace mode runs the road up to the assembled haplotypes and lists
// every region task instead of calls.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/base/ActivityTrack.h"
#include "algo/vcall/base/OrderedTaskQueue.h"
#include "algo/vcall/base/PositionWindows.h"
#include "algo/vcall/base/RegionReads.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/ref/Locus.h"

class BuggyPhaser;
class HapBamWriter;
class ModelStream;
class PairHMM;
class Read;

// log10 likelihoods of one observed base that matches the reference given
// j ALT copies of P, by base quality: rows 0..255 (P + 1 entries), row 256
// for indels against an error of 10^-4.5, and the activity rows 257 + q
// with max(P, 2) + 1 entries (diploid for P = 1). A non-reference base
// reads its row backwards. One allocation; for P >= 2 the activity rows
// are the quality rows themselves.
class HalvaneQualTable {
public:
    void build(int ploidy);
    int ploidy() const { return ploidy_; }
    const double* row(int r) const { return data.data() + size_t(r) * size_t(ploidy_ + 1); }
    const double* activityRow(int q) const { return activity + size_t(q) * size_t(activityWidth); }
    int activityWidth = 0; // max(P, 2) + 1
    size_t size() const { return data.size(); }

private:
    int ploidy_ = 0;
    std::vector<double> data;
    const double* activity = nullptr;
};

// The activity model of one engine: per sample and position the rounded
// genotype likelihoods of the reads' bases, depth, evidence flags and
// soft-clip means of a window; then per position an activity value and a
// spread extent. Arrays grow to the widest window once and are only
// cleared afterwards.
class HalvaneActivity {
public:
    struct Settings {
        int minBaseQual = 10;
        int minMapQual = 20;
    };
    HalvaneActivity(const HalvaneQualTable* table, size_t samples, Settings settings)
        : table(table), samples(samples), settings(settings)
    {
    }
    // Clears the arrays for a window of width n (growing them when needed).
    void prepare(size_t n);
    // Adds the evidence of reads overlapping [s, t); ref holds the bases of
    // [s, t); columnOf gives a read's output sample (< 0: not called).
    template <class ColumnOf>
    void accumulate(uint32_t s, uint32_t t, const char* ref, const std::vector<Read*>& reads, ColumnOf&& columnOf)
    {
        for (Read* r : reads) {
            const int c = columnOf(r);
            if (c >= 0) accumulateRead(s, t, ref, *r, size_t(c));
        }
    }
    void accumulateRead(uint32_t s, uint32_t t, const char* ref, Read& read, size_t sample);
    // Turns the evidence of [s, t) into values and extents. score runs the
    // allele-frequency model on one position's per-sample likelihoods and
    // returns the passing ALT count with the QUAL.
    template <class Score>
    void compute(uint32_t s, uint32_t t, Score&& score);

    double* values() { return value.data(); }
    int32_t* extents() { return extent.data(); }
    int32_t* depths() { return depth.data(); }
    // Sample likelihoods of the position being scored (rounded, normalised).
    std::vector<SampleLikelihoods> site;
    // Largest width prepared; arrays are never shrunk.
    size_t capacity() const { return cap; }
    // Times the arrays grew (a test sees that windows reuse them).
    size_t growths = 0;

    static constexpr uint32_t kEvidence = 0x80000000u;

private:
    const HalvaneQualTable* table;
    size_t samples;
    Settings settings;
    size_t cap = 0;
    std::vector<double> likelihoods; // per sample: cap x G
    std::vector<int32_t> depth;      // bit 31: evidence
    std::vector<int32_t> extent;     // soft-clip counts, then extents
    std::vector<double> value;       // soft-clip means, then activity
};

template <class Score>
void HalvaneActivity::compute(uint32_t s, uint32_t t, Score&& score)
{
    const size_t g = size_t(table->activityWidth);
    for (uint32_t p = s; p < t; ++p) {
        const size_t i = p - s;
        const double clipMean = value[i];
        value[i] = 0;
        extent[i] = 0;
        if (!(uint32_t(depth[i]) & kEvidence)) continue;
        depth[i] &= ~int32_t(kEvidence);
        bool any = false;
        for (size_t k = 0; k < samples; ++k) {
            const double* cell = likelihoods.data() + (k * cap + i) * g;
            std::vector<double>& gl = site[k].log10GLs;
            gl.clear();
            if (cell[0] == 0) continue;
            double top = cell[0];
            for (size_t j = 1; j < g; ++j) top = std::max(top, cell[j]);
            for (size_t j = 0; j < g; ++j) gl.push_back(std::round(-10.0 * (cell[j] - top)) * -0.1);
            site[k].ploidy = int(g) - 1;
            any = true;
        }
        if (!any) continue;
        double qual = 0;
        const int n = score(p, qual);
        if (n > 0) {
            value[i] = 1 - std::pow(10.0, -qual / 10);
            extent[i] = clipMean > 6.0 ? int32_t(clipMean) : 0;
        } else {
            value[i] = -qual;
        }
    }
}

// Cuts off what lies beyond a homopolymer of ten or more reference bases
// in a read's direction when it carries at least minMismatches mismatches
// above minQual. ref holds the reference from refStart. With events, a
// position of the map near the cut keeps the clip whole.
void clipStrErrors(std::vector<ReadClip>& clips, int minMismatches, int minQual, const std::vector<char>& ref,
                   uint32_t refStart, const std::map<uint32_t, int>* events);
// Splits clips at insertions longer than 2h (each piece keeps h inserted
// bases) and cuts soft clips longer than h to h bases.
void trimLongInsertions(std::vector<ReadClip>& clips, int h);
// Sorts clips in clip order; mate pointers follow their clips.
void sortClips(std::vector<ReadClip>& clips);

// The haplotype whose sequence describes breakend allele l (1-based among
// the site's alleles, REF 0): the haplotype of l's list with the largest
// summed likelihood over the clips that favour l by at least 0.2 over every
// other allele; the list's first on ties; -1 for an empty list.
// hapLk: clips x haplotypes; siteLk: clips x alleles.
int pickBreakendHaplotype(size_t l, size_t alleles, size_t clips, size_t haplotypes,
                          const std::vector<std::vector<int>>& alleleHaps, const double* hapLk, const double* siteLk);

// Throws RuntimeError naming what when rows x cols cells (of 8 bytes) would
// not fit the matrices' indexes.
void checkMatrixSize(const std::string& algo, const char* what, size_t rows, size_t cols);

class Halvane : public VariantCallAlgo {
public:
    // The settings every engine copies. The assembly settings
    // (RegionAssemblySettings) take this caller's own defaults here.
    struct Param : RegionAssemblySettings {
        Param()
        {
            assembleMode = 8;         // multi-k read threading
            assemblerMinBaseQual = 6; // min_base_qual_asm
        }
        int32_t minBaseQual = 10;
        int32_t minMapQual = 20;
        int32_t maxAltAlleles = 0;     // 0: computed from the ploidy
        int32_t phasing = -1;          // -1: decided after parsing
        int32_t phmmChunkSize = 1000;
        int32_t pcrIndelModel = 3;     // none, hostile, aggressive, conservative
        std::string pcrIndelModelFile; // a table file in place of the index
        std::string phmmParam;         // phmm_param items joined by ","
        uint32_t genotypeReadMask = 0; // 0x10000: chimeric reads left out of genotyping
        uint32_t trimFlags = 0;        // clipReads options: 1 soft clips, 2 adaptors
        int32_t trimStrErrors = 0;     // > 0: mismatches that cut a read behind a homopolymer
        int32_t trimLargeInsert = 0;   // > 0: insertions and soft clips kept around half of it
        uint32_t readMask = 0x360704;  // reads with any of these flag-word bits are not fetched
        static constexpr uint32_t kLockedMask = 0x360204; // bits read_flag_mask cannot change
        int32_t assembleQlen = -1;     // pending tasks; < 0: twice the pool's workers
        int32_t refconfMargin = 20;
        int32_t resampleReadLen = 100; // width of the depth averaging
        int32_t maxRegionSize = 300;
        int32_t regionExtension = 100;
        double activeThresh = 0.0;     // > 0 replaces the activity track's threshold
        int32_t pruneMinDepth = 0;
    };
    static constexpr uint32_t kChimericRead = 0x10000;

    // One given allele of a region (haplotype -1) or, later, of a haplotype.
    struct SiteEvent {
        int32_t haplotype = -1;
        const char* ref = nullptr;
        int32_t refLen = 0;
        int32_t reserved = 0;
        const char* alt = nullptr;
        int32_t altLen = 0;
        int32_t kind = 0;
    };

    // One piece of an active region, packed on the engine's thread; the call
    // operator (the assembly) runs on a pool thread or inline and touches
    // only the task. Reads stay owned by the read cache.
    struct AssemblyTask {
        void operator()();
        void clear();

        int32_t state = 0; // 0 created, 1 assembled, 2 finishing
        uint64_t seq = 0;  // creation number within the engine
        Locus gap;         // GVCF reference stretch before the region
        Locus region;
        Locus window;      // region widened by region_extension
        Locus trimmed, readWindow; // set by the assembly
        std::vector<char> refBases;
        std::vector<Read*> reads;
        std::vector<ReadClip> clips;
        std::vector<std::unique_ptr<Haplotype>> haplotypes;
        std::vector<double> windowValues;
        std::map<uint32_t, std::vector<SiteEvent>> events;
        std::deque<std::string> eventBases; // storage of given alleles' bases
        int32_t depth = 0;
        bool gvcf = false;
        uint32_t varTypeMask = 0;
        const Param* param = nullptr;
        AssemblyMetrics* metrics = nullptr;
    };

    struct Result : public Algo::Result {
        ~Result() override;
        VariantCallAlgo::Result* inner = nullptr; // handed on in merge
        std::string bamPart;
        AssemblyMetrics metrics;
        std::string trace; // trace mode: the shard's region listing
    };

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, Halvane* algo);
        ~Engine() override;

        // ---- GVCF reference confidence ----
        // Room for n positions from an origin; every array zeroed.
        void resetRefConfidence(size_t n);
        // Adds the evidence of clips over [from, to) at index position - o;
        // reference bases are the engine's window up to limit.
        void computeRefConfidence(uint32_t from, uint32_t to, uint32_t o, uint32_t limit,
                                  const std::vector<ReadClip>& clips, int minQual, int maxIndel);
        // Bands of one piece [a, b) between regions, from its own reads.
        void calcRefRegion(uint32_t a, uint32_t b);
        const double* refConfidenceRow(size_t i) const { return rcLikelihoods.data() + i * rcWidth; }
        int32_t baseCount(size_t i) const { return rcBaseCount[i]; }
        int32_t informativeCount(size_t i) const { return rcInformative[i]; }
        // The engine's reference window (tests of the reference confidence).
        void setWindow(uint32_t start, std::vector<char> bases)
        {
            refBases = std::move(bases);
            refStart = int(start);
            refEnd = refStart + int(refBases.size());
        }

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;
        void writeRecord(VCFRecord& record) override;

        struct Stats {
            uint64_t created = 0, finished = 0, outOfOrder = 0;
            size_t maxPendingAfterWindow = 0;
            size_t limit = 0; // the bound in force
        };
        const Stats& stats() const { return stats_; }

    private:
        void processWindow(uint32_t a, uint32_t b);
        void scheduleRegions(bool flush);
        void createTask(const Locus& piece);
        void fetchRegionReads(const Locus& window, std::vector<Read*>& out);
        void finishTask(AssemblyTask& task, bool ran);
        // The task form: the GVCF gap before the region, the assembly when
        // it has not run, then the region's sites.
        void calcRegion(AssemblyTask& task);
        // The region form: likelihoods, realignment, diagnostics, sites.
        void calcRegion(AssemblyTask& task, const Haplotype& ref);
        void genotypeSite(uint32_t pos, std::vector<SiteEvent>& list);
        // Reference confidence of the whole active region at its first record.
        void fillRegionRefConfidence();
        void addRefConfidenceSites(uint32_t from, uint32_t to);
        void coverGap(const Locus& gap);
        void recordRegionDiagnostics(const Haplotype& ref);
        void printLikelihoodTables();
        // The usable PASS records of the given VCF inside the task's region,
        // as site events; false when none is left.
        bool collectGivenEvents(AssemblyTask& task);
        int columnOf(const Read* read) const;

        const Param param;
        const Halvane* hv;
        ActivityTrack track{50, 17.0, 1e-5};
        CountWindow depthWindow;
        ValueWindow valueWindow;
        HalvaneActivity activity;
        std::vector<VcfAllele> activityAlts;

        std::vector<Locus> intervals;
        size_t currentInterval = 0;
        uint32_t contigLength = 0;

        OrderedTaskQueue<AssemblyTask> pending;
        AssemblyMetrics metrics;
        uint32_t lastStart = 0, lastEnd = 0;
        uint64_t nextSeq = 0;
        Stats stats_;
        std::vector<const VCFCache::Event*> events;
        std::vector<Read*> fetched;

        std::unique_ptr<HapBamWriter> hapBam;
        std::string hapBamPart;
        std::vector<VCFRecord> recordBuffer; // held while a region is phased
        std::deque<char> heldBases;          // first bases of held blocks; stable addresses
        bool holdRecords = false;
        std::unique_ptr<BuggyPhaser> phaser;
        std::string trace;

        // The region being called, with its matrices; reused across regions.
        AssemblyTask* current = nullptr;
        uint32_t nextUncovered = 0;
        int regionDebug = 0;
        std::vector<Allele> hapAlleles;
        std::vector<double> hapLikelihoods; // clips x haplotypes; NaN marks (see calcRegion)
        std::vector<HmmRead> hmmReads;
        std::vector<std::vector<char>> capBuffers;
        std::vector<ReadClip> scoreClips;    // genotyping clips before realignment
        std::vector<ReadClip> genotypeClips; // the same, realigned
        std::vector<std::unique_ptr<Read>> realigned;
        std::vector<char> alleleText;        // sized per region: pointers stay valid
        std::vector<VcfAllele> siteAlts;
        std::vector<int32_t> sitePad;
        std::vector<std::vector<int>> alleleHaps;
        std::vector<char> carries;
        std::vector<double> siteLikelihoods; // clips x site alleles
        std::vector<double> siteScores;
        std::vector<SampleLikelihoods> sampleLikelihoods;
        std::vector<std::string> bndhap; // INFO BNDHAP of the record being emitted

        // Reference-confidence arrays: one allocation that only grows.
        size_t rcCapacity = 0, rcWidth = 0, rcStride = 0;
        std::vector<double> rcLikelihoods;
        std::vector<int32_t> rcBaseCount, rcInformative;
        std::vector<int32_t> indelResults;
        std::vector<char> capScratch;
        std::vector<ReadClip> refClips;
        std::vector<Read*> refReads;
    };

    Halvane(const AlgoContext& ctx, int argc, char** argv);
    ~Halvane() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // The ALT limit from the ploidy: the last n + 1 alleles whose genotype
    // count stays below 1000001.
    static int32_t computeMaxAltAlleles(int ploidy);

    Param param;
    std::unique_ptr<PairHMM> phmm;
    HalvaneQualTable table;
    std::string bamOutput;
    std::string applyPath;  // the model-applied VCF
    bool traceRegions = false;
    std::unique_ptr<ModelStream> modelStream; // with apply: the final VCF's stream
    std::unique_ptr<HapBamWriter> hapBam;
    AssemblyMetrics metrics;

private:
    void resolvePhasing();
    AtomicOutput traceFile;
    FILE* traceOut = nullptr;
};
