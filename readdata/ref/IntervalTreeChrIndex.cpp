/*
 * Keeps, for one contig, a tree of intervals that each cover a run of records and the span of file
 * offsets holding them, so that a position range can be turned into chunks to read. When building,
 * setOffset gives the first group its starting offset, add grows the group, and finish puts it in
 * the tree. Queries walk the tree and skip subtrees by maxEnd, which read fills in after loading.
 * Merge and trim adjust the offsets when indexes are joined or leading data is dropped.
 */
#include "readdata/ref/IntervalTreeChrIndex.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "readdata/ref/IndexFile_internal.h"

namespace {

using NodeTraits = IntervalTree::Set::node_traits;
using ValueTraits = IntervalTree::Set::value_traits;
using NodePtr = NodeTraits::node_ptr;
using ConstNodePtr = NodeTraits::const_node_ptr;

// Works bottom-up: a node's maxEnd is the largest of its own end and its children's results, with
// 0 for an absent child.
uint32_t fillMaxEnd(NodePtr n)
{
    if (!n) return 0;
    Interval* v = ValueTraits::to_value_ptr(n);
    uint32_t m = std::max({v->end, fillMaxEnd(NodeTraits::get_left(n)), fillMaxEnd(NodeTraits::get_right(n))});
    v->maxEnd = m;
    return m;
}

void visit(ConstNodePtr n, uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& out)
{
    while (n) {
        const Interval* v = ValueTraits::to_value_ptr(n);
        // Ranges are half-open, so a start equal to the subtree's largest end overlaps nothing
        // below here.
        if (!(start < v->maxEnd)) return;
        visit(NodeTraits::get_left(n), start, end, out);
        if (v->start >= end) return; // in-order: everything further starts later
        if (start < v->end) out.push_back(GenomeIndex::Chunk{v->begin, v->finishOffset});
        n = NodeTraits::get_right(n);
    }
}

} // namespace

void IntervalTree::computeMaxEnd()
{
    if (set_.empty()) return;
    fillMaxEnd(set_.root().pointed_node());
}

void IntervalTree::collect(uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const
{
    if (set_.empty()) return;
    visit(set_.root().pointed_node(), start, end, out);
}

IntervalTreeChrIndex::~IntervalTreeChrIndex() { assert(!group.is_linked() && "!hook.is_linked()"); }

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& chunks) const
{
    // Merging runs on a local list, so chunks the caller already holds are neither joined nor
    // reordered.
    std::vector<GenomeIndex::Chunk> found;
    tree.collect(start, end, found);
    if (found.empty()) return false;
    mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

void IntervalTreeChrIndex::setOffset(int64_t offset)
{
    first = last = offset;
    group.begin = group.finishOffset = offset;
    group.groupCount = 0;
}

void IntervalTreeChrIndex::add(uint32_t start, uint32_t end, int64_t offset)
{
    assert(start >= pos && "s >= pos");
    // The group's end is the largest end of its records, not the last one's:
    // a long record early in the group must still be found by queries.
    if (group.groupCount == 0) {
        group.start = start;
        group.end = end;
    } else {
        // Records [100,900) then [150,200) give a group end of 900.
        group.end = std::max(group.end, end);
    }
    group.finishOffset = offset;
    last = offset;
    pos = start;
    ++count;
    if (++group.groupCount == kGroupSize) finish();
}

void IntervalTreeChrIndex::finish()
{
    tree.insert(group);
    // The next group starts where this one finished, leaving no gap between their offsets.
    group.begin = group.finishOffset;
    group.groupCount = 0;
}

void IntervalTreeChrIndex::merge(const ContigIndex& partBase, const OffsetMap& map)
{
    const auto* part = dynamic_cast<const IntervalTreeChrIndex*>(&partBase);
    assert(part && "merging contig indexes of different kinds");
    if (!part || part->count <= 0) return;
    // The shift must be taken before last is overwritten: with last 5000 and a part starting at
    // 200 it is 4800.
    OffsetTranslator tr(map, last - part->first);
    count += part->count;
    last = tr(part->last);
    for (const Interval& iv : part->tree.set()) {
        // The member group serves as scratch here and loses its contents, so pending records must
        // go through finish first.
        group = iv;
        group.begin = tr(iv.begin);
        group.finishOffset = tr(iv.finishOffset);
        tree.insert(group);
    }
}

void IntervalTreeChrIndex::trim(int32_t n, int64_t offset)
{
    count -= n;
    auto& set = tree.set();
    // Stopping at the first later begin relies on offsets rising along the set's order. With
    // offset 250, a group spanning 100 to 200 goes and one spanning 200 to 300 now begins at 250.
    for (auto it = set.begin(); it != set.end() && it->begin < offset;) {
        if (it->finishOffset <= offset) {
            it = tree.erase(it);
        } else {
            it->begin = offset;
            ++it;
        }
    }
    first = offset;
}

bool IntervalTreeChrIndex::read(indexfile::MemReader& in)
{
    int32_t n = 0;
    constexpr size_t kRecord = 4 + 4 + 8 + 4;
    if (!in.cstring(name) || !in.get(n) || !in.fits(n, kRecord)) return false;
    first = INT64_MAX;
    last = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t start1 = 0, end = 0, len = 0;
        int64_t begin = 0;
        if (!in.get(start1) || !in.get(end) || !in.get(begin) || !in.get(len)) return false;
        Interval iv;
        // A stored 101 becomes 100; end needs no change, as a 1-based inclusive end equals a
        // 0-based exclusive one.
        iv.start = static_cast<uint32_t>(start1) - 1; // stored 1-based
        iv.end = static_cast<uint32_t>(end);
        iv.begin = begin;
        iv.finishOffset = begin + len;
        tree.insert(iv);
        first = std::min(first, iv.begin);
        last = std::max(last, iv.finishOffset);
    }
    tree.computeMaxEnd();
    count = n;
    return true;
}

// Field order and widths must match read; maxEnd is left out because read recomputes it.
void IntervalTreeChrIndex::write(indexfile::Writer& out) const
{
    out.cstring(name);
    out.put(static_cast<int32_t>(tree.size()));
    for (const Interval& iv : tree.set()) {
        out.put(static_cast<int32_t>(iv.start + 1));
        out.put(static_cast<int32_t>(iv.end));
        out.put(iv.begin);
        out.put(static_cast<int32_t>(iv.finishOffset - iv.begin));
    }
}
