#pragma once

// The read-pair stage's inner loop: the discordant reads of one 1000-base
// step are counted as support of the junction pairs whose windows hold
// them, mate-unmapped reads are counted at the clipped breakpoints they
// point at, and pairs of breakpoints that a read and its mate point at are
// offered to the overlap matcher.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/JunctionPair.h"
#include "algo/sv/detect/ReadPairWindows.h"
#include "algo/sv/detect/SecondStage.h"
#include "readdata/vcf/VCFCache.h"

class Read;
class ReadCache;

namespace sv {

// Reach of a seed: the last read position whose pair may still point at it.
inline uint32_t seedReach(const PointMtStruct& p)
{
    return p.pos - 1 + (p.side == 'L' ? 500u : 20u);
}
// 0 for left-side breakpoints, 1 for the others.
inline int seedDirection(const PointMtStruct& p)
{
    return p.side == 'L' ? 0 : 1;
}

// Seeds of one reach: where the first sits in the seed vector, and how many
// seeds of the table's direction share the reach. 32-bit count: a file with
// many records at one position must not wrap it.
struct SeedEntry {
    uint32_t first = 0;
    uint32_t count = 0;
};
using SeedTable = std::map<uint32_t, SeedEntry>;
// [direction][contig ordinal]
using SeedTables = std::array<std::vector<SeedTable>, 2>;
using SeedVector = std::vector<PointMtStruct*>;

// How far past a read, per direction, its breakpoints may reach.
using FlankPair = std::array<uint32_t, 2>;

// Contig name -> ordinal, searchable by a name view.
using OrdinalMap = std::map<std::string, int32_t, std::less<>>;

// Read names to skip (the detector passes none).
using ReadFlagMap = std::unordered_map<std::string, uint8_t>;

// The reverse buffer and k-mers of a read seed, made on its first use, and
// the mate seeds the matcher refused for it.
struct SeedState {
    std::unique_ptr<uint64_t[]> words;
    uint32_t length = 0;
    KmerSet kmers;
    std::unordered_set<uint32_t> tried;
};
using SeedStates = std::unordered_map<uint32_t, SeedState>;

// Fills state with the reverse complement of p's sequence and its k-mers
// (masked); returns the sequence length.
uint32_t kmerSetOfReverse(const PointMtStruct& p, uint32_t k, SeedState& state, uint64_t mask);

// Seed k -> mate seed l -> the breakend pair the matcher built.
using PairResults = std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>>;
// [direction] seed index -> reads with an unmapped mate pointing at it:
// count1 tumour, count3 normal; first is the seed's breakpoint.
using PairEntries = std::array<std::map<uint32_t, BNDIndex>, 2>;

// What a window keeps from step to step.
struct WindowState {
    SeedStates seeds;
    PairResults results;
    PairEntries entries;
};

// Everything the core reads and nobody writes while the stage runs.
struct CoreInputs {
    const RangeTables* ranges = nullptr;
    uint32_t maxWindowWidth = 0;
    const SeedTables* seedTables = nullptr;
    const SeedVector* seeds = nullptr;
    FlankPair flanks{520, 620};
    const OrdinalMap* ordinals = nullptr;
    const std::vector<PMUGroup>* groups = nullptr;
    const ReadFlagMap* readFlags = nullptr;
    int32_t minSVSize = 0;
    int64_t maxSVSize = 2147483647;
    uint32_t minMatchLen = 40;
    uint32_t seedBase = 10;
    int32_t maxShift = 60;
    bool fusion = true;
    bool nonSynthetic = true;
    uint32_t tail = 490;
    int32_t tumorIndex = -1;
    uint32_t excludeMask = 0;
    uint8_t minMapq = 0;
    uint32_t k = 20;
};

// One step [S, U) of contig ordinal `ordinal`, named contig.
struct StepSpan {
    uint32_t start = 0; // S
    uint32_t end = 0;   // U
    uint32_t windowStart = 0;
    uint32_t subEnd = 0;
    int32_t ordinal = 0;
    const char* contig = "";
};

// Mate records of a step by read name: one sorted list, so a step costs
// no allocation per record.
class MateRecords {
public:
    void add(std::string_view name, const VCFCache::Event* e) { items_.emplace_back(name, e); }
    // After the last add.
    void sort();
    // The records of one name, in file order.
    template <class Visit>
    void forName(std::string_view name, Visit visit) const
    {
        auto it = std::lower_bound(items_.begin(), items_.end(), name,
                                   [](const Item& x, std::string_view n) { return x.first < n; });
        for (; it != items_.end() && it->first == name; ++it) visit(it->second);
    }
    bool empty() const { return items_.empty(); }

private:
    using Item = std::pair<std::string_view, const VCFCache::Event*>;
    std::vector<Item> items_;
};


struct MateMatch {
    std::string_view mateContig;
    int cls = 0;        // 0 opposite orientation, 1 same, 2 unmapped mate
    bool tumour = false;
    int direction = 1;  // 1 forward strand
    uint32_t pos = 0;
    uint32_t matePos = 0;
};

// The read's name when its pair is used by this step (out filled), none
// otherwise.
std::optional<std::string_view> matchMateRecord(const Read& read, uint32_t start, uint32_t end, const char* contig,
                                                const ReadFlagMap& readFlags, const MateRecords& mates,
                                                int32_t tumorIndex, uint8_t minMapq, MateMatch& out);

// The window starts of each range cell that a step looks at.
struct RangeCells {
    using Iter = std::map<uint32_t, std::vector<RPRangeStruct>>::const_iterator;
    struct Cell {
        Iter from, to;
        bool active = false;
    };
    std::array<std::array<Cell, 2>, 3> cells;
    bool any = false;
};
RangeCells rangeCellsOf(const RangeTables& ranges, int32_t ordinal, uint32_t low, uint32_t high);

// Adds one accepted read to the counters of the pairs whose windows hold it.
void countWindowPairs(const RangeCells& cells, int32_t mateOrdinal, const MateMatch& read);

// What a step has to look at: its mate records by name, its range cells
// and one seed bit per class and direction.
struct StepPlan {
    MateRecords mates;
    RangeCells cells;
    std::array<std::array<bool, 2>, 3> bits{};
    bool work = false; // anything to count at all
};
StepPlan planStep(const CoreInputs& in, const StepSpan& step, const std::vector<const VCFCache::Event*>& mateEvents);

// Counts the step's reads (cache order) by its plan.
void countStepReads(const CoreInputs& in, const StepSpan& step, const StepPlan& plan, const std::vector<Read*>& reads,
                    WindowState& state);

// The core: loads the step's mate records and, when something may be
// counted, its reads, and counts them.
void collectStepReadPairs(const CoreInputs& in, const StepSpan& step, VCFCache& mates, ReadCache* reads,
                          WindowState& state);

} // namespace sv
