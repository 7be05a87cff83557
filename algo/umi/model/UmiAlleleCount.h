#pragma once

// Per-site counts of UMI training over chosen intervals: one record per
// reference position, filled by one task at a time and merged under the
// caller's lock. LocusAlleleCount also carries the duplex counters and the
// first strand's observations of a duplex family. The per-family updates
// (how a family's column splits between the major and the other allele)
// live here too, beside the records they fill.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/FatalCheck.h"

namespace UMI_MODEL {

struct TidInterval {
    int32_t tid = 0;
    uint32_t start = 0;
    uint32_t end = 0; // exclusive
    bool operator<(const TidInterval& o) const
    {
        if (tid != o.tid) return tid < o.tid;
        if (start != o.start) return start < o.start;
        return end < o.end;
    }
    bool operator==(const TidInterval& o) const = default;
};

struct DepthCount {
    int32_t baseSize = 4;
    int32_t base[4] = {0, 0, 0, 0}; // A, C, G, T
    int32_t indelSize = 5;
    int32_t indel[5] = {0, 0, 0, 0, 0};
    void reset();
    DepthCount& operator+=(const DepthCount& o);
};

// Family classes of sizes 2..8: size n owns cells 1 + (n + 3)(n - 2)/2 + k,
// k = 0..n observations away from the major state; cell 0 collects families
// that fit no class.
inline constexpr int32_t kAlleleCells = 43;
inline constexpr int32_t kMaxFamilyClass = 8;
inline int32_t familyCell(int32_t n, int32_t k) { return (n - 2) * (n + 3) / 2 + 1 + k; }

struct AlleleBaseCell {
    int32_t count = 0;
    int32_t qualSum = 0;
};

struct AlleleCount {
    struct BasePart {
        int32_t counts[16] = {}; // [n - 1] families of n; [n + 7] their quality sums
        int32_t major = -1;      // -1 until the site is selected
        int32_t depth = 0;
        int32_t sum = 0;
        int32_t minQual = 0; // training: single observations below it are left out
        std::vector<AlleleBaseCell> cells;
    } base;
    struct IndelPart {
        int32_t counts[16] = {};
        int32_t major = -1;
        int32_t depth = 0;
        int32_t sum = 0;   // deletion observations
        int32_t extra = 0; // insertion observations
        std::vector<int32_t> cells;
    } indel;
    void reset();
    AlleleCount& operator+=(const AlleleCount& o);
};

// Selects a site for the per-family classes: its major states and zeroed cells.
void prepareAlleleSite(AlleleCount& site, int32_t majorBase, int32_t majorIndel);

template <typename T>
class LocusStatWithIterval {
public:
    using Records = std::vector<T>;

    explicit LocusStatWithIterval(const std::vector<TidInterval>& intervals)
    {
        for (const TidInterval& iv : intervals) {
            Records& recs = intervals_[iv];
            recs.assign(iv.end > iv.start ? size_t(iv.end - iv.start) : 0, T());
        }
        rebuildIndex();
    }
    LocusStatWithIterval(const LocusStatWithIterval& o) : intervals_(o.intervals_) { rebuildIndex(); }
    LocusStatWithIterval& operator=(const LocusStatWithIterval&) = delete;
    virtual ~LocusStatWithIterval() = default;

    // Every counter becomes 0; shapes and major states stay.
    virtual void reset()
    {
        for (auto& [iv, recs] : intervals_)
            for (T& r : recs) r.reset();
    }

    // Adds other's records interval by interval; both tables must be built
    // over the same intervals.
    LocusStatWithIterval& operator+=(const LocusStatWithIterval& o)
    {
        if (&o == this) return *this;
        for (const auto& [iv, src] : o.intervals_) {
            Records& dst = intervals_[iv];
            if (dst.empty()) {
                dst = src;
                continue;
            }
            PEL_CHECK(src.size() == dst.size(), "src.size() == dst.size()");
            for (size_t i = 0; i < dst.size(); ++i) dst[i] += src[i];
        }
        return *this;
    }

    // The record of (tid, pos), or null outside the intervals. Changes the
    // lookup hint, so one table is looked up by one thread at a time.
    T* find(int32_t tid, uint32_t pos)
    {
        if (tid < 0) return nullptr;
        if (hintValid_) {
            if (T* r = recordAt(hint_, tid, pos)) return r;
        }
        auto it = index_.upper_bound(Key(tid, pos));
        T* r = recordAt(it, tid, pos);
        hintValid_ = r != nullptr;
        if (r) hint_ = it;
        return r;
    }

    const std::map<TidInterval, Records>& intervals() const { return intervals_; }
    std::map<TidInterval, Records>& intervals() { return intervals_; }

private:
    using Key = std::pair<int32_t, uint32_t>;
    using Index = std::map<Key, Records*>;

    void rebuildIndex()
    {
        index_.clear();
        hintValid_ = false;
        for (auto& [iv, recs] : intervals_) {
            index_[Key(iv.tid, iv.end)] = &recs;
            index_[Key(iv.tid, iv.start)] = &recs;
        }
    }
    T* recordAt(typename Index::iterator upper, int32_t tid, uint32_t pos)
    {
        if (upper == index_.end() || upper == index_.begin() || upper->first.first != tid) return nullptr;
        auto lower = std::prev(upper);
        if (lower->first.first != tid || lower->second != upper->second) return nullptr;
        if (!(lower->first.second <= pos && pos < upper->first.second)) return nullptr;
        const size_t at = size_t(pos - lower->first.second);
        if (at >= lower->second->size()) return nullptr;
        return &(*lower->second)[at];
    }

    std::map<TidInterval, Records> intervals_;
    Index index_;
    typename Index::iterator hint_{};
    bool hintValid_ = false;
};

inline constexpr int32_t kDuplexCounters = 21;

// Per-column observation lists of one family: 2-byte singles or 4-byte pairs.
using ColumnLists = std::vector<std::vector<uint8_t>>;

class LocusAlleleCount : public LocusStatWithIterval<AlleleCount> {
public:
    explicit LocusAlleleCount(const std::vector<TidInterval>& intervals) : LocusStatWithIterval(intervals) {}
    LocusAlleleCount(const LocusAlleleCount& o) = default;
    void reset() override;
    // One line per site; contig names by index when given, else the index.
    void dump(FILE* out, const std::vector<std::string>* contigNames) const;

    int64_t duplexCounters[kDuplexCounters] = {};
    int32_t duplex = 0; // set while the two strands of a duplex family are added
    ColumnLists vbqBase;
    ColumnLists vbqIndel;
    ColumnLists spareLists; // emptied lists kept for their capacity
};

int64_t* accumulateCounts(int64_t* target, const int64_t* source);

// A family's column observations onto the sites; colToRef[j] < 0 for
// columns without a reference position. bases: the lists hold base codes,
// otherwise signed indel lengths.
void accumulateSingleObservations(LocusAlleleCount& table, int32_t tid, int32_t n, const int64_t* colToRef,
                                  const ColumnLists& lists, bool bases, int32_t states);
void accumulatePairObservations(LocusAlleleCount& table, int32_t tid, int32_t n, const int64_t* colToRef,
                                const ColumnLists& lists, bool bases, int32_t states);
// The duplex comparison: the first strand's lists are stored, the second's
// compared with them. Returns 0. n: the lists used, the first n of lists.
int32_t accumBQ(LocusAlleleCount& state, const ColumnLists& lists, size_t n, bool bases);
inline int32_t accumBQ(LocusAlleleCount& state, const ColumnLists& lists, bool bases)
{
    return accumBQ(state, lists, lists.size(), bases);
}

void addBaseFamily(AlleleCount& site, int32_t n, int32_t qualSum, const int32_t counts[4]);
void addIndelFamily(AlleleCount& site, int32_t n, const int32_t bins[5]);
// Indel bin of a signed observation: <= -2, -1, 0, 1, >= 2.
inline int32_t indelBin(int8_t b) { return b <= -2 ? 0 : (b >= 2 ? 4 : b + 2); }

} // namespace UMI_MODEL
