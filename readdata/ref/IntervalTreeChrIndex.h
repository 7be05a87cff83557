#pragma once

#include <cstdint>
#include <vector>

#include <boost/intrusive/avl_set.hpp>

#include "readdata/ref/LinearIndex.h"

// One group of consecutive records: its genome span and its byte range.
struct Interval : public boost::intrusive::avl_set_base_hook<> {
    uint32_t start = 0;  // of the group's first record
    uint32_t end = 0;    // largest end of the group's records
    uint32_t maxEnd = 0; // largest end in this node's subtree, filled after loading
    int32_t groupCount = 0;
    int64_t begin = 0;        // file offset of the first record
    int64_t finishOffset = 0; // just after the last record

    Interval() = default;
    Interval(const Interval& o)
        : boost::intrusive::avl_set_base_hook<>(), start(o.start), end(o.end), maxEnd(o.maxEnd),
          groupCount(o.groupCount), begin(o.begin), finishOffset(o.finishOffset)
    {
    }
    Interval& operator=(const Interval& o)
    {
        start = o.start;
        end = o.end;
        maxEnd = o.maxEnd;
        groupCount = o.groupCount;
        begin = o.begin;
        finishOffset = o.finishOffset;
        return *this;
    }
    friend bool operator<(const Interval& a, const Interval& b)
    {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        if (a.begin != b.begin) return a.begin < b.begin;
        return a.finishOffset < b.finishOffset;
    }
};

// AVL multiset of heap-allocated nodes that it owns.
class IntervalTree {
public:
    using Set = boost::intrusive::avl_multiset<Interval>;

    IntervalTree() = default;
    IntervalTree(const IntervalTree&) = delete;
    IntervalTree& operator=(const IntervalTree&) = delete;
    ~IntervalTree() { clear(); }

    // Inserts a copy, after the nodes equal to it.
    void insert(const Interval& iv) { set_.insert(*new Interval(iv)); }
    Set::iterator erase(Set::iterator it) { return set_.erase_and_dispose(it, [](Interval* p) { delete p; }); }
    void clear() { set_.clear_and_dispose([](Interval* p) { delete p; }); }
    size_t size() const { return set_.size(); }
    Set& set() { return set_; }
    const Set& set() const { return set_; }

    // Fills every node's maxEnd bottom-up.
    void computeMaxEnd();
    // Chunks (begin, finish offset) of the intervals overlapping [start, end).
    void collect(uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const;

private:
    Set set_;
};

// Type 2 contig index: groups of 600 records kept in an interval tree.
class IntervalTreeChrIndex : public ChrIndex {
public:
    static constexpr int32_t kGroupSize = 600;

    IntervalTree tree;
    Interval group; // the group being filled, outside the tree

    ~IntervalTreeChrIndex() override;

    bool query(uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& chunks) const override;
    void setOffset(int64_t offset) override;
    void finish() override;
    void add(uint32_t start, uint32_t end, int64_t offset) override;
    void merge(const ContigIndex& part, const OffsetMap& map) override;
    void trim(int32_t n, int64_t offset) override;
    void optimize(double) override {}
    bool read(indexfile::MemReader& in) override;
    void write(indexfile::Writer& out) const override;
};
