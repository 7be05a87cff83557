#pragma once

// Where the containers of a CRAM file lie and what they reach, learnt while
// reading ranges, so that later ranges step over a container by arithmetic
// instead of reading its header again. One map per reader (clones keep their
// own); bounded by dropping the lower half of the offsets when full.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct CramContainerSpan {
    int64_t offset = 0;    // byte offset of the container header (the key)
    int refId = -2;        // -2 several references, -1 unplaced records
    int64_t first = 0;     // first position covered (1-based)
    int64_t last = 0;      // last position covered
    int64_t totalSize = 0; // header plus body: offset + totalSize is the next container
    int32_t length = 0;    // body bytes
};

// Where a container (or its span) lies against a read range.
enum class CramRangeSide { Before, Overlaps, After };

// Range: reference rangeRef (-2 none, -1 unplaced), positions start..end
// (1-based, inclusive). Containers of several references (-2) always
// overlap; unplaced containers come after every reference.
CramRangeSide cramCompareToRange(int refId, int64_t first, int64_t last, int rangeRef, int64_t start, int64_t end);

class CramSpanMap {
public:
    // Past this many entries an insertion first drops every entry below the
    // middle of the offsets present.
    static constexpr size_t kMaxEntries = 262143;

    const CramContainerSpan* find(int64_t offset) const
    {
        auto it = map_.find(offset);
        return it == map_.end() ? nullptr : &it->second;
    }
    void put(const CramContainerSpan& span);
    size_t size() const { return map_.size(); }

private:
    std::unordered_map<int64_t, CramContainerSpan> map_;
};
