#pragma once

// The assembly-based germline caller: finds active regions in the reads of
// each shard, assembles candidate haplotypes for every region as a task on
// the shared pool, scores every read against every haplotype with the
// pair-HMM and genotypes the events into VCF records through the caller base.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <map>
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
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/ref/Locus.h"

class BuggyPhaser;
class HapBamWriter;
class PairHMM;
class thread_coop;

// log10 likelihoods of one observed reference base given a genotype with j
// ALT copies, j = 0..P: rows 0..255 by base quality, row 256 for indels,
// rows 257..512 by quality for max(P, 2) copies. A non-reference base reads
// its row backwards.
class RefModelTables {
public:
    void build(int ploidy);
    int ploidy() const { return ploidy_; }
    // Row r of 0..256 (256: indels): P + 1 entries.
    const double* row(int r) const { return rows.data() + static_cast<size_t>(r) * (ploidy_ + 1); }
    // Row 257 + q: max(P, 2) + 1 entries.
    const double* highRow(int q) const { return high.data() + static_cast<size_t>(q) * (std::max(ploidy_, 2) + 1); }

private:
    int ploidy_ = 0;
    std::vector<double> rows, high;
};

class Devivazuzo : public VariantCallAlgo {
public:
    // The assembly settings (RegionAssemblySettings) keep their germline
    // defaults; the rest are the caller's own.
    struct Param : RegionAssemblySettings {
        int32_t minBaseQual = 10;
        int32_t minMapQual = 20;
        int32_t maxAltAlleles = 0;      // 0: derived from the ploidy
        int32_t phasing = -1;           // -1 automatic
        int32_t phmmChunkSize = 1000;   // pair-HMM cells per pool job; < 1 never splits
        int32_t pcrIndelModel = 3;      // none, hostile, aggressive, conservative
        std::string phmmParam;          // phmm_param items joined by ","
        uint32_t refconfReadMask = 0x10000;
        uint8_t clipFlags = 2;          // bit 0: trim soft clips
        uint32_t readMask = 0x360704;   // reads with any of these flag-word bits are not fetched
        static constexpr uint32_t kLockedMask = 0x360204; // bits read_flag_mask cannot change
        int32_t assembleQlen = -1;      // pending tasks; < 0: twice the pool's workers
        int32_t refconfMargin = 20;
        int32_t resampleReadLen = 100;  // also the width of the depth averaging
        int32_t maxRegionSize = 300;
        int32_t regionExtension = 100;
    };

    // An allele of the given VCF (source -1) or of haplotype `source`'s event.
    struct CandidateAllele {
        int32_t source = -1;
        VcfAllele ref;
        VcfAllele alt;
        uint32_t aux = 0; // top bit: indel event; later the reference bases appended to alt
    };
    using CandidateMap = std::map<uint32_t, std::vector<CandidateAllele>>;

    // One active region: everything its assembly needs, packed on the
    // engine's thread; the call operator runs on a pool thread (or inline)
    // and touches only the task. Reads stay owned by the read cache.
    struct AssemblyTask {
        void operator()();
        // Genotyping clips of the padded region scored against every
        // haplotype, then realigned to their best one.
        void scoreReads(const PairHMM* phmm, thread_coop* pool);
        void realignReads(const Haplotype& ref, int flags, thread_coop* pool);

        int32_t state = 0; // 0 created, 1 assembled, 2 finished
        uint64_t seq = 0;  // creation number within the engine
        const char* contig = nullptr;
        uint32_t prevEnd = 0, start = 0;
        Locus region, window, activeRegion, paddedRegion;
        std::vector<char> refBases;
        std::vector<Read*> reads;
        std::vector<ReadClip> clips;
        std::vector<std::unique_ptr<Haplotype>> haplotypes;
        std::vector<double> windowValues;
        CandidateMap candidateAlleles;
        int32_t depth = 0;
        bool gvcf = false;
        uint32_t varTypeMask = 0;
        const Param* param = nullptr;
        AssemblyMetrics* metrics = nullptr;
        const PairHMM* phmm = nullptr;
        thread_coop* pool = nullptr; // for chunk jobs; null: all inline
        std::atomic<uint64_t>* pairHmmCells = nullptr; // read x haplotype bases scored, if set
        bool realign = true;         // some annotator reads the realigned reads

        // Filled after assembly, read by the region's genotyping.
        std::vector<ReadClip> genotypeClips;
        size_t usableReads = 0;
        std::vector<Allele> hapAlleles;
        std::vector<double> hapLikelihoods; // clips x haplotypes; NaN first cell: excluded
        std::vector<HmmRead> hmmReads;
        std::vector<std::vector<char>> capBuffers;
        std::vector<std::unique_ptr<Read>> realigned; // owners of the realigned clips' reads
    };

    struct Result : public Algo::Result {
        ~Result() override;
        VariantCallAlgo::Result* inner = nullptr; // handed on in merge
        std::string bamPart;
        AssemblyMetrics metrics;
    };

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, Devivazuzo* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

        // Scheduling figures of the engine's life, for tests and logs.
        struct Stats {
            uint64_t created = 0, finished = 0;
            size_t maxPendingAfterWindow = 0;
        };
        const Stats& stats() const { return stats_; }

        // GVCF: per-position likelihoods (ploidy + 1 each), depth and
        // indel-informative read count of [from, to) from clips, added into
        // the workspace at index position - base; the reference is the
        // engine's window up to end.
        void computeRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t end,
                                  const std::vector<ReadClip>& clips, int minBaseQual, int maxIndel);
        // Reference confidence of a stretch between regions, from the reads
        // of its own padded window.
        void computeGapRefConfidence(uint32_t from, uint32_t to);
        // Hands the workspace's [from, to) (based at base) to the blocks.
        void addWorkspaceRefSites(uint32_t from, uint32_t to, uint32_t base);
        // The workspace's likelihood row of a position (ploidy + 1 values).
        const double* refConfidenceRow(size_t index) const
        {
            return likelihoods.data() + index * static_cast<size_t>(param.ploidy + 1);
        }
        int32_t workspaceDepth(size_t index) const { return depthWords[index]; }
        int32_t workspaceIndelCount(size_t index) const { return extents[index]; }
        void resizeWorkspace(size_t n);
        // The engine's reference window (for tests of the reference confidence).
        void setWindow(uint32_t start, std::vector<char> bases)
        {
            refBases = std::move(bases);
            refStart = static_cast<int>(start);
            refEnd = refStart + static_cast<int>(refBases.size());
        }

    private:
        void processWindow(uint32_t a, uint32_t b);
        void accumulatePileup(uint32_t a, uint32_t d, const std::vector<Read*>& reads);
        void computeActivity(uint32_t a, uint32_t d);
        void scheduleRegions(bool flush);
        void createTask(const Locus& region);
        // The GVCF gap [prevEnd, start) before a task, in pieces inside the intervals.
        void coverGap(uint32_t from, uint32_t to);
        // Reference confidence of a region with records, before its first.
        void fillRegionRefConfidence(AssemblyTask& task);
        void finishTask(AssemblyTask& task, bool ran);
        // Reference of [s, t) into refBases, reads of it (usable ones) into out.
        void loadRegion(uint32_t s, uint32_t t, std::vector<Read*>& out);
        void calcRegion(AssemblyTask& task);
        bool inGivenMode() const { return givenCursor != nullptr; }
        int columnOf(const Read* read) const;

        const Param param;
        const Devivazuzo* hc;
        const PairHMM* phmm;
        const RefModelTables* tables;
        ActivityTrack track{50, 17, 1e-5};
        CountWindow depthWindow;
        ValueWindow valueWindow;

        // Workspace of one window, by position.
        size_t capacity = 0;
        size_t stride = 0;                 // per sample: capacity * (Q + 1)
        std::vector<double> likelihoods;   // per sample blocks
        std::vector<int32_t> depthWords;   // bit 31: non-reference evidence
        std::vector<int32_t> extents;      // soft-clip sample counts, then extents
        std::vector<double> probabilities; // soft-clip means, then activity
        std::vector<VcfAllele> activityAlts;
        std::vector<SampleLikelihoods> activitySamples;

        // Intervals of the shard's contig and the current one.
        std::vector<Locus> intervals;
        size_t currentInterval = 0;
        uint32_t contigLength = 0;

        OrderedTaskQueue<AssemblyTask> pending;
        AssemblyMetrics metrics;
        uint32_t lastStart = 0, lastEnd = 0;
        uint64_t nextSeq = 0;
        Stats stats_;

        // Region genotyping buffers, reused across regions.
        std::vector<double> readAlleleLikelihoods;
        std::vector<VcfAllele> alts;
        std::vector<uint32_t> altAux;
        std::vector<std::vector<int>> alleleSupport;
        std::vector<SampleLikelihoods> sampleLikelihoods;
        std::vector<char> altBuffer;
        std::vector<Read*> regionReads;
        std::vector<const VCFCache::Event*> events;

        // GVCF reference confidence.
        std::vector<int32_t> indelResults;
        std::vector<char> capScratch;
        std::vector<ReadClip> refClips;
        std::vector<Read*> refReads;

        // ---- phasing and diagnostic outputs of a region ----
    public:
        // While a region is phased its records are held back, so that the
        // phaser can add PGT and PID before they are written.
        void writeRecord(VCFRecord& record) override;

    private:
        // Metrics and debug-BAM records of a genotyped region.
        void recordRegionDiagnostics(AssemblyTask& task, const Haplotype& ref);
        void startPhasing(const AssemblyTask& task);
        void finishPhasing();

        std::unique_ptr<HapBamWriter> hapBam; // this engine's part; null without bam_output
        std::string hapBamPart;
        std::vector<VCFRecord> recordBuffer;
        std::deque<char> heldBases; // first bases of held blocks; stable addresses
        bool holdRecords = false;
        std::unique_ptr<BuggyPhaser> phaser;
    };

    // Realigns clips [first, last) in place; made[i] owns clip i's new read.
    static void realignReadChunk(const std::vector<std::unique_ptr<Haplotype>>& haps, const double* likelihoods,
                                 const Haplotype& ref, std::vector<ReadClip>& clips,
                                 std::vector<std::unique_ptr<Read>>& made, size_t first, size_t last, int flags);

    Devivazuzo(const AlgoContext& ctx, int argc, char** argv);
    ~Devivazuzo() override;

    void init() override;
    void finish() override;
    void summary(RunSummary& s) override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // Phasing is written only for diploid samples in GVCF mode; throws when
    // it is asked for another ploidy there.
    void resolvePhasing();

    Param param;
    std::unique_ptr<PairHMM> phmm;
    RefModelTables tables;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapBam; // null without bam_output
    AssemblyMetrics metrics;
    // Pair-HMM cells of the run, for the summary; engines see the caller as const.
    mutable std::atomic<uint64_t> pairHmmCells{0};
};
