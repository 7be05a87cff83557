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
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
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

    // One shard's phase blocks; they come with region phasing.
    class Result : public Algo::Result, public VCFWriter::Result {};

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
        std::function<void(const Engine&, const std::vector<VcfEvt>&, uint32_t spanStart, uint32_t spanEnd)> region;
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

private:
    void parseOptions(int argc, char** argv);
    void addCommandLineHeader();

    PhaserParams params_;
    std::string commandLine_;
    std::string vcfPath_, outputPath_, outExt_, outBed_;
    bool outputBedTag_ = false;
    std::unique_ptr<VCFCache> vcfcache_;
    VCFHeader header_, extHeader_;
    std::unique_ptr<VCFWriter> writer_, extWriter_;
    AtomicOutput bedOutput_;
    FILE* bed_ = nullptr;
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

private:
    void selectVariants(uint32_t a, uint32_t b);
    void phaseRegion(const std::vector<VcfEvt>& region, uint32_t spanStart, uint32_t spanEnd);

    const PhaserParams* params;
    std::unique_ptr<VCFCache> vcfcache;
    uint32_t vcfcache_start = 0;
    std::deque<PendingEvt> pendingEvts;
    ReadVariantTracker readVariantTracker;

    // Scratch of the locus pass, reused from call to call.
    std::vector<Read*> reads_;
    std::vector<char> refBases_;
    std::vector<uint32_t> coverage_;
    std::vector<LocusCounts> counts_;
    std::vector<VcfEvt> pileup_, selected_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<VcfEvt> region_;
};
