#pragma once

// Phasing of one region by read clustering: the region's candidate sites are
// cut into windows of at most 2,000 bases, each window's reads clustered by
// the alleles they carry, two haplotypes chosen through the windows by the
// feature thread graph, trusted runs of windows grown into blocks, the
// blocks linked, and at most one PhaseBlock made per region. An engine owns
// one RegionPhaser and its scratch, reused from region to region.

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/phaser/HighConfBlock.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadEvtThread.h"
#include "algo/phaser/graph/FeatureThreadGraph.h"

class Read;
class ReadCache;
struct PhaserParams;

// One row per read, one column per window variant: the read's allele index,
// -1 unknown.
struct FeatureMatrix {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<int8_t> cells;

    void reset(int32_t r, int32_t c)
    {
        rows = r;
        cols = c;
        cells.assign(size_t(r) * size_t(c), -1);
    }
    int8_t* row(int32_t i) { return cells.data() + size_t(i) * size_t(cols); }
    const int8_t* row(int32_t i) const { return cells.data() + size_t(i) * size_t(cols); }
};

// Centers of a window (allele vectors of the window's length, -1 unknown)
// with each read's nearest center (-1 on a tie) and its distance to it.
struct Clusters {
    int32_t cols = 0;
    std::vector<int8_t> centers; // count() * cols
    std::vector<int32_t> assignment;
    std::vector<int32_t> distance;
    std::vector<int32_t> tally; // updateCenters' votes, kept for reuse

    int32_t count() const { return cols ? int32_t(centers.size() / size_t(cols)) : 0; }
    int8_t* center(int32_t c) { return centers.data() + size_t(c) * size_t(cols); }
    const int8_t* center(int32_t c) const { return centers.data() + size_t(c) * size_t(cols); }
};

// Mismatches where both the read's and the center's alleles are known.
int32_t clusterDistance(const int8_t* read, const int8_t* center, int32_t cols);
void assignReads(const FeatureMatrix& m, Clusters& c);
void updateCenters(const FeatureMatrix& m, Clusters& c);
// At most maxCenters centers, at most maxPasses refinement passes per added
// center; centers holding under a tenth of the assigned reads are dropped.
void clusterReads(int maxCenters, int maxPasses, const FeatureMatrix& m, Clusters& c);

// Links the blocks, in order, into combined: a block whose reads mostly
// disagree with the combined block's phases flips the combined block; a link
// whose minority weight reaches 5% of the majority's is poor and cuts both
// sides back to their high-confidence ranges. One call per link.
struct LinkCall {
    bool flip = false;
    bool poor = false;
};
std::vector<LinkCall> linkHighConfBlocks(std::vector<HighConfBlock>& blocks, HighConfBlock& combined);

class RegionPhaser {
public:
    // Window flags.
    static constexpr uint8_t kWindowPoor = 1, kWindowOneCenter = 2, kWindowHomozygous = 4;

    // Fetches the reads over the region from the cache and phases it.
    void execRegionByClustering(const PhaserParams& params, const char* contig, ReadCache* cache,
                                const ReadVariantTracker& tracker, const std::vector<VcfEvt>& phaseEvts, uint32_t a,
                                uint32_t b, std::deque<PhaseBlock>& blocks, std::deque<BedList>& beds);
    // The region on the given reads (in start order): zero or one block
    // appended to blocks, with its BED list to beds.
    void phaseReads(const PhaserParams& params, const char* contig, const std::vector<Read*>& reads,
                    const ReadVariantTracker& tracker, const std::vector<VcfEvt>& phaseEvts, uint32_t a, uint32_t b,
                    std::deque<PhaseBlock>& blocks, std::deque<BedList>& beds);
    // Scores into pb's reads every read that covers pb's sites outside the
    // region's first to last variant only.
    void addOuterReads(const PhaserParams& params, ReadCache* cache, const std::vector<VcfEvt>& phaseEvts,
                       PhaseBlock& pb);

    // What the last region left, for tests: its windows as [u, v) with
    // flags and centers, the feature threads, the high-confidence ranges.
    struct Window {
        int32_t u = 0, v = 0;
        int32_t firstCenter = 0, nCenters = 0; // into centers_
        uint8_t flags = 0;
    };
    const std::vector<Window>& windows() const { return windows_; }
    std::vector<int8_t> windowCenter(size_t w, int32_t c) const;
    const std::vector<FeatureThread>& featureThreads() const { return threads_; }
    const std::vector<std::pair<int32_t, int32_t>>& highConfRanges() const { return ranges_; }
    const std::vector<VcfEvt>& totEvts() const { return totEvts_; }

private:
    void clusterWindows();
    bool solve(const PhaserParams& params, uint32_t regionStart, uint32_t regionEnd);

    std::vector<Read*> fetched_;
    std::vector<uint32_t> outerLoci_;
    std::vector<VcfEvt> totEvts_;
    std::vector<uint32_t> totLocus_;
    std::vector<ReadEvtThread> evtThreads_;
    // Reads of one name share a group: a later read of the name speaks for
    // both in a window.
    std::vector<int32_t> groupOf_;
    std::unordered_map<std::string_view, int32_t> groupIds_;
    std::vector<int32_t> groupBest_;

    std::vector<Window> windows_;
    std::vector<int8_t> centers_;
    std::vector<int32_t> valid_, active_;
    FeatureMatrix matrix_;
    Clusters clusters_;

    std::vector<PhaseFeature> features_;
    std::vector<FeatureThread> threads_;
    std::vector<int32_t> hap0_, hap1_;
    std::vector<std::pair<int32_t, int32_t>> ranges_;
    std::vector<HighConfBlock> blocks_;
    HighConfBlock combined_;
    PhaseBlockScratch scratch_;
};
