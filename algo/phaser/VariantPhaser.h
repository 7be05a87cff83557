#pragma once

// VariantPhaser writes a single-sample VCF again with the heterozygous SNVs
// that reads link into phase blocks phased. Each walker's engine lags its
// locus pass bufferLen bases behind the reads, so that every read starting
// within bufferLen after a locus is there when the locus is counted; the
// selected VCF variants are cut into regions of variants linked by shared
// reads, and each region is phased on the walker thread.

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/RegionPhaser.h"
#include "algo/phaser/VariantTracker.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class Read;
class ReadCache;
class VCFCache;

// The option values every engine reads through a pointer; written before
// any engine exists.
struct PhaserParams {
    // Reads left out: tested against flag | validity << 16. The default drops
    // unmapped, secondary, QC-failed and duplicate reads and malformed,
    // MAPQ-255, bad-CIGAR and N-CIGAR records.
    uint32_t read_flag_mask = 0x360704;
    // Bits of read_flag_mask no option value changes.
    static constexpr uint32_t kFixedMaskBits = 0x360204;
    int var_type = 1;                     // 1 SNP, 2 INDEL, 3 both; checked and kept, only SNVs are phased
    int ploidy = 2;                       // region phasing is diploid
    double call_conf = 30.0;              // phase block calls
    uint32_t bufferLen = 10000;           // locus pass lag and window widening
    int max_region_size = 100000000;      // span of a region's variants
    int max_region_vars = 50000000;       // variants per region (no option)
    int min_region_link = 1;              // shared reads below this cut a region
    bool trust_input_gt = false;          // checked and kept, no effect
    int prune_factor = 3;                 // feature graph pruning
    double prune_ratio = 0.15;            // feature graph pruning
    bool write_unphased = true;           // records outside blocks are written too
    int min_phase_depth = 0;              // block generation
    double min_phase_depth_ratio = 0.2;   // block generation
    double min_phase_relative_ratio = 0.2; // block generation
    double max_poor_depth_ratio = 1.0;    // block generation
    int ignore_del_len = 300;             // block generation
};

// Base quality -> mismatch weight: 10^(min(q, 40) / 10); 0 for 255 (no
// quality). Filled before main.
extern const std::array<double, 256> qualWeight;
// From the environment variable dbgloc when an algo is constructed: bit 2
// prints the variant selection, level 1 and above the regions.
extern int phaserDebugLevel;

// The debug level of a dbgloc value: 1, or the leading digits after the
// first "#" (0 without digits).
int parseDebugLevel(const char* dbgloc);

class VariantPhaser : public Algo {
public:
    class Engine;

    // One shard's phase blocks and BED runs. The head block may join the
    // previous shard's last block, the tail block the next shard's first;
    // the middle blocks are final.
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::unique_ptr<PhaseBlock> headBlock;
        std::unique_ptr<PhaseBlock> tailBlock;
        std::vector<PhaseBlock> blocks;
        BedList beds;
        // Heterozygous SNV records left out for sharing a taken position.
        uint64_t samePosition = 0;
    };

    // A merged range whose input records are not written yet.
    struct UnphasedRegion {
        const char* contig = nullptr;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    // Where a locus pass has counted [start, end): arrays of end - start
    // entries, and the pileup candidates it noted, in position order.
    struct LociView {
        const char* contig;
        uint32_t start, end;
        const uint32_t* coverage;
        const LocusCounts* counts;
        const std::vector<VcfEvt>* candidates;
        const ReadVariantTracker* tracker;
        const std::deque<PendingEvt>* pending;
    };
    // Test seams, set before a run: loci after each locus pass and region
    // in place of region phasing (both on the walker threads); merge in
    // place of the output (collector thread), which then publishes nothing.
    struct TestHooks {
        std::function<void(const LociView&)> loci;
        std::function<void(Engine&, const std::vector<VcfEvt>&, uint32_t spanStart, uint32_t spanEnd)> region;
        std::function<void(const Shard&)> merge;
    };
    static TestHooks& testHooks();

    VariantPhaser(const AlgoContext& ctx, int argc, char** argv);
    ~VariantPhaser() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& s) override;

    const PhaserParams& params() const { return params_; }
    const VCFHeader& outputHeader() const { return header_; }
    const std::string& commandLine() const { return commandLine_; }
    const std::string& inputPath() const { return vcfPath_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::string& extPath() const { return outExt_; }
    const std::string& bedPath() const { return outBed_; }
    bool outputBedTag() const { return outputBedTag_; }
    // The open writers after init (the second only with out_ext).
    VCFWriter* writer() const { return writer_.get(); }
    VCFWriter* extWriter() const { return extWriter_.get(); }
    // The header of the out_ext VCF (after init).
    const VCFHeader& extHeader() const { return extHeader_; }
    // Input records left out of the output (after finish).
    uint64_t unwrittenRecords() const { return unwritten_; }
    // Heterozygous SNV records left unphased for sharing a position with a
    // taken one (after the last merge).
    uint64_t samePositionRecords() const { return samePosition_; }

    // One input record onto a writer: phased with ps and the haplotypes'
    // alleles when ps is not empty; else as given when asGiven, or with its
    // GT unphased and any PS removed.
    static void writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event& record, const std::string& ps,
                                       const std::vector<int32_t>& alleles, bool asGiven = false);
    // One line of the out_ext VCF.
    void writeExtRecord(const VcfEvt& variant, const std::string& ps, const std::vector<int32_t>& alleles);
    // One line of the BED text of a run; empty when the run is not printed.
    static std::string bedLine(const BedInterval& r, bool withTag);

private:
    void parseOptions(int argc, char** argv);
    void addCommandLineHeader();

    void switchContig(const char* contig);
    void writeHeldBlock();
    // Writes the held block and the queued unphased ranges: nothing after
    // them can join them any more (a new contig, or the end of the run).
    void flushHeld();
    void writeOutPhaseBlock(const PhaseBlock& pb);
    void writeUnphasedRegion(const char* contig, uint32_t start, uint32_t end);
    // Selects the contig on the output's reader; its length in the reference.
    uint32_t selectContig(const char* contig);
    // A record no block phases: as given unless selection takes it.
    void writeUnphased(const VCFCache::Event& record);
    void writeBedLine(const BedInterval& r);
    // Notes that the input records starting in [start, end) of contig were written.
    void noteWritten(const char* contig, uint32_t start, uint32_t end);
    // Input records outside every written range.
    uint64_t countUnwritten();
    void closeOutputs();

    PhaserParams params_;
    std::string commandLine_;
    std::string vcfPath_, outputPath_, outExt_, outBed_;
    bool outputBedTag_ = false;
    std::unique_ptr<VCFCache> vcfcache_;
    // The reference's contig lengths: where each contig's telomere row lies.
    std::map<std::string, uint32_t, std::less<>> contigLengths_;
    VCFHeader header_, extHeader_;
    std::unique_ptr<VCFWriter> writer_, extWriter_;
    AtomicOutput bedOutput_;
    FILE* bed_ = nullptr;

    // Merge state: the block held for the next shard, the ranges whose
    // records wait for the blocks around them, the BED runs that may still
    // be trimmed, the contig open in the writers.
    std::unique_ptr<PhaseBlock> tailBlock_;
    std::deque<UnphasedRegion> unphasedRegions_;
    BedList pendingBeds_;
    std::string currentContig_;
    std::vector<const VCFCache::Event*> events_;
    std::string line_;
    // Per contig, the ranges written so far in order (joined when adjacent).
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> written_;
    uint64_t unwritten_ = 0;
    uint64_t samePosition_ = 0;
};

class VariantPhaser::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantPhaser* algo, VCFCache* vcf);
    ~Engine() override;

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    Algo::Result* done() override;

    // Counts the loci of [a, b), notes candidates and selects VCF variants.
    void execLoci(uint32_t a, uint32_t b);
    // Cuts pending variants into regions and phases them.
    void execRegions(bool final);

    const ReadVariantTracker& tracker() const { return readVariantTracker; }
    const std::deque<PendingEvt>& pending() const { return pendingEvts; }
    const char* contigName() const { return context->shard.contig; }
    // Region phasing hands each block it makes over with its BED runs, in
    // position order.
    void queueBlock(PhaseBlock block, BedList beds);

private:
    void selectVariants(uint32_t a, uint32_t b);
    void phaseRegion(const std::vector<VcfEvt>& region, uint32_t spanStart, uint32_t spanEnd);

    const PhaserParams* params;
    std::unique_ptr<VCFCache> vcfcache;
    uint32_t vcfcache_start = 0;
    std::deque<PendingEvt> pendingEvts;
    uint64_t samePosition_ = 0;
    std::deque<PhaseBlock> blocks_;
    std::deque<BedList> blockBeds;
    ReadVariantTracker readVariantTracker;
    RegionPhaser regionPhaser_;

    // Scratch of the locus pass, reused from call to call.
    std::vector<Read*> reads_;
    std::vector<char> refBases_;
    std::vector<uint32_t> coverage_;
    std::vector<LocusCounts> counts_;
    std::vector<VcfEvt> pileup_, selected_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<VcfEvt> region_;
};
