#pragma once

// The single source of reads for the algorithms: a window over the merged,
// coordinate-sorted records of all inputs, one contig at a time. Reads are
// made once when loaded, filtered once, handed out as Read* any number of
// times and deleted when the window has moved past them; callers must not
// keep them longer. One cache serves one thread: every walker works on its
// own clone, which shares only the (read-only) merged header.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/ref/Contig.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadArena.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"

class FAHandle;
class thread_coop;

class ReadCache {
public:
    // No header, no inputs; marked as a clone and never used for reading.
    ReadCache();
    // Builds the merged header of the inputs (which the caller keeps open
    // and owns) with the given header modifiers, whose record transforms
    // become the cache's raw filters. Throws as the header does.
    explicit ReadCache(const std::vector<BAMHandle*>& inputs,
                       std::vector<std::unique_ptr<ReadHeaderModifier>> modifiers = {});
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A cache for another thread: same header, its own input handles,
    // cursors and reads, and clones of the filters (read filters made
    // against `reference`).
    virtual std::unique_ptr<ReadCache> clone(FAHandle* reference) const;

    // Inflates the inputs ahead on the pool's workers (null: stops); clones
    // made afterwards do the same on their own handles. The pool must
    // outlive the cache and its clones, or a later setReadAhead(nullptr).
    void setReadAhead(thread_coop* pool);

    // Replaces the installed read filters; the vector is left empty.
    void setFilters(std::vector<std::unique_ptr<ReadFilter>>& filters);

    // Selects a contig of the merged header; null (and no contig) for an
    // unknown name. Another contig drops every cached read.
    const Contig* setContig(const char* name);
    // Moves the window to start and loads every record starting before end.
    // A start before the current window start reloads from scratch.
    void fill(uint32_t start, uint32_t end);
    // Appends the cached reads overlapping [start, end) that mask does not
    // exclude, in cache order; returns the list's size. Reads that ended
    // before the window start are deleted on the way.
    uint32_t fetch(uint32_t start, uint32_t end, uint32_t mask, std::list<Read*>& out);
    uint32_t fetch(uint32_t start, uint32_t end, uint32_t mask, std::vector<Read*>& out);
    // Appends every cached read the mask does not exclude.
    uint32_t getAll(uint32_t mask, std::list<Read*>& out);
    uint32_t getAll(uint32_t mask, std::vector<Read*>& out);
    // Replaces the cache contents by the next batch of at most n reads
    // without coordinates; returns the records taken (0 when none is left).
    // Leaves no contig selected.
    uint32_t fetchNoCoor(uint32_t n);
    // Records of all inputs according to their indexes.
    uint64_t readCount() const;
    // Reads starting in [start, end) are this cache's own (a walker's
    // shard): only they are counted by badCigarDrops, so that a read loaded
    // by two shards is counted once. Empty until set.
    void setOwnRange(uint32_t start, uint32_t end)
    {
        ownStart_ = start;
        ownEnd_ = end;
    }
    // Per input, the own reads a fetch left out for their bad-CIGAR
    // validity bit alone, summed over this cache and every clone of it.
    std::vector<int64_t> badCigarDrops() const;
    // Deletes every cached read; the window returns to 0.
    void clear();

    // One record through the raw filters (null: dropped).
    bam1_t* applyRawFilters(bam1_t* record, int32_t inputIndex);
    // One read through the read filters: the surviving read or null; a
    // replaced or dropped read has been deleted.
    Read* applyReadFilters(Read* read);

    ReadFileHeader* header() const { return header_.get(); }
    int32_t tid() const { return tid_; }
    uint32_t windowStart() const { return windowStart_; }
    uint32_t loadedEnd() const { return loadedEnd_; }
    bool isClone() const { return isClone_; }
    // Records that passed the raw filters since construction.
    uint64_t recordCount() const { return recordCount_; }
    const std::pmr::list<Read*>& reads() const { return reads_; }
    // The handles this cache reads through (its own, for a clone).
    const std::vector<BAMHandle*>& inputs() const { return handles_; }

private:
    void createFetchStates();
    void load(uint32_t from, uint32_t target, uint32_t prev);
    // Deletes the reads that end by start: a window moving there has no use
    // for them, and they would otherwise live on beside the next load.
    void release(uint32_t start);
    // Adds one record of input k; placed records are translated to the
    // merged contig numbering of the current contig.
    void addRecord(bam1_t* record, int32_t k, bool placed);
    void deleteRead(Read* r, bool countDropped);
    template <class List>
    uint32_t fetchInto(uint32_t start, uint32_t end, uint32_t mask, List& out);
    template <class List>
    uint32_t getAllInto(uint32_t mask, List& out);
    // A read the mask excludes: counted when its bad CIGAR alone excludes it.
    void noteExcluded(Read* r, uint32_t mask);
    // The record's read group as the header finds it, with one walk of the
    // aux fields that also tells whether a PG field is there.
    const ReadGroup* readGroupOf(const bam1_t* record, int32_t k, bool& hasPG);

    int32_t tid_ = -1;
    uint32_t windowStart_ = 0;
    uint32_t loadedEnd_ = 0;
    // Reads made here come from the arena, and the list's nodes from a pool
    // of their own; both must outlive the list that owns the reads.
    ReadArena arena_;
    std::pmr::unsynchronized_pool_resource nodes_;
    std::pmr::list<Read*> reads_{&nodes_}; // owned
    std::vector<std::shared_ptr<BAMHandle::FetchState>> states_;
    std::vector<std::unique_ptr<BAMHandle>> ownInputs_; // a clone's own handles
    std::vector<BAMHandle*> handles_;                   // what is read: own inputs or the header's
    std::shared_ptr<ReadFileHeader> header_;
    bool isClone_ = true;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    std::vector<std::unique_ptr<RawReadFilter>> rawFilters_;
    std::vector<std::unique_ptr<ReadHeaderModifier>> modifiers_;
    uint64_t recordCount_ = 0;
    uint32_t ownStart_ = 0, ownEnd_ = 0;
    // Shared by a cache and its clones (walkers count concurrently).
    std::shared_ptr<std::vector<std::atomic<int64_t>>> badCigarDrops_;
    // The cached reads counted there, so that no read counts twice.
    std::unordered_set<const Read*> badCigarNoted_;
    std::vector<int> heap_; // input indexes while records merge
    // Each input's last read-group name and group: records of one input
    // mostly share it, so most records need no lookup by name.
    struct GroupMemo {
        std::string name;
        const ReadGroup* group = nullptr;
    };
    std::vector<GroupMemo> groupMemo_;
};
