#pragma once

// What the assembly-based tumour-normal callers share in their engines: per
// shard a widened read window, per exec window the active-locus step on
// ranges that lag behind it, and the loop that cuts settled active regions
// from the activity track into pieces inside the traversal intervals and
// hands them to the caller's region driver. The callers fill in their
// evidence, their rules and their read source through the hooks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "algo/vcall/base/ActivityTrack.h"
#include "algo/vcall/base/PositionWindows.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/ref/Locus.h"

class Read;
struct AnnotationContext;
struct Timer;
namespace onco {
struct RegionCall;
}

class SomaticRegionEngine : public VariantCallAlgo::Engine {
public:
    static constexpr uint32_t kRangeLag = 100;   // ranges trail the read window by this much
    static constexpr uint32_t kTailReach = 600;  // activity runs this far past the shard (plus the lag)
    static constexpr uint32_t kLeadIn = 2000;    // and starts this far before it (plus the lag)
    static constexpr uint32_t kMinRegion = 50;
    static constexpr uint32_t kMaxPiece = 300;   // largest piece handed to the region driver

    SomaticRegionEngine(const AlgoContext& ctx, VariantCallAlgo* algo, int32_t coverageWidth);
    ~SomaticRegionEngine() override;

    void begin() override;
    void exec(uint32_t windowStart, uint32_t windowEnd) override;

    // One range [lo, hi): evidence, activity, coverage and what the caller
    // counts. No effect when the reference has no bases there.
    void findActiveLoci(uint32_t lo, uint32_t hi);
    // Hands every settled region on, piece by piece, and moves the read
    // window's start up to what a later region may still need.
    void processActiveRegions();

    ActivityTrack activityTrack{50, 17.0, 1e-5};
    CountWindow coverageWindow;
    uint32_t lastRegion[2] = {0, 0}; // the last piece handed on
    std::vector<Locus> intervals;    // of the shard's contig
    size_t currentInterval = 0;
    uint32_t contigLength = 0;
    bool givenIncludeAll = false; // given events count whatever their FILTER
    bool givenAtStartOnly = false; // a given event marks only its first base
    // Where a region goes once found; the caller's region driver when unset.
    std::function<void(const Locus&)> regionHook;

protected:
    // Ends the shard's region work: activity past the current interval is
    // dropped and every remaining region is handed on.
    void finishRegions();
    // Whether the region driver takes the piece: not when the hook has it
    // or another shard does; a taken piece becomes the last processed one.
    bool claimRegion(const Locus& piece);
    uint32_t lastProcessed[2] = {0, 0}; // the last region the driver took

    // Whether a record of a region lies in the shard, the one that writes it.
    bool inShard(const VCFRecord& record) const;

    // The facts of an annotation context that the callers fill alike: the
    // site (ref and alts must outlive the context), the region's reads and
    // clips with their per-allele likelihoods (clips x (alts + 1)), the
    // reference window, the samples and the header.
    void fillSiteContext(AnnotationContext& ctx, uint32_t pos, VcfAllele ref, const std::vector<VcfAllele>& alts,
                         const onco::RegionCall& call, const double* readAlleles) const;

    // ---- what the callers supply ----
    // Before the ranges of a window.
    virtual void beforeRanges() {}
    // The reads of [lo, hi), in coordinate order.
    virtual void fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) = 0;
    // After the reads, before the evidence (resources up to hi).
    virtual void prepareRange(uint32_t lo, uint32_t hi) = 0;
    // Evidence and per-position decisions of a range with reads.
    virtual void judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) = 0;
    virtual bool locusActive(size_t index) const = 0;
    virtual int32_t locusDepth(size_t index) const = 0;
    // Activity also in the intervals before the current one.
    virtual bool maskEarlierIntervals() const { return false; }
    // The range's final probabilities and depths.
    virtual void rangeDone(uint32_t /*lo*/, uint32_t /*hi*/, const double* /*prob*/, const int32_t* /*depth*/,
                           bool /*hadReads*/)
    {
    }
    // The region driver.
    virtual void processRegion(const Locus& piece) = 0;

private:
    void addGivenActivity(uint32_t lo, uint32_t hi);

    std::vector<Read*> rangeReads; // kept: its storage serves every range
    std::vector<double> probabilities;
    std::vector<int32_t> spreads, depths;
    std::vector<const VCFCache::Event*> givenEvents;
    std::vector<Locus> pieces;
    Timer* activityTimer; // "<caller> activity"
};
