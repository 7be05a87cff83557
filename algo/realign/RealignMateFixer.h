#pragma once

// Between the Realigner's engine and its writer: keeps the reads of a shard
// in coordinate order while realigned reads move by up to 200 bases, gives
// each read of a pair the final position, insert size, CIGAR (MC) and MAPQ
// (MQ) of its mate, and writes the reads whose position lies in the shard.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "readdata/bam/bam.h"

class Read;

// The fixer's handle of one read on its way to the output.
struct MateFixRead {
    Read* read = nullptr;  // the read cache's, or owned (owned set)
    bool owned = false;    // read is a private copy, deleted with the handle
    int32_t pos = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    uint16_t bin = 0;
    uint8_t mateMapq = 0;
    uint8_t mateFlags = 0; // kMateUnmapped, kMateSet
    std::string mateCigar; // text for MC; empty until set
    uint64_t arrival = 0;  // last tie-break: the order reads were added

    static constexpr uint8_t kMateUnmapped = 1; // write no MQ
    static constexpr uint8_t kMateSet = 2;      // copy the fields above into the record
};

// The order of handles: contig, position, strand, name, flag, MAPQ, mate
// contig, mate position, insert size, bin.
int compareEmitEntries(const MateFixRead& a, const MateFixRead& b);
// compareEmitEntries, then CIGAR, bases and qualities, shorter first.
int compareEmitEntriesFull(const MateFixRead& a, const MateFixRead& b);
// Debug row of a handle: its read at the handle's position, mate position
// and insert size.
void printEntryRow(FILE* out, const MateFixRead& h);

// Insert size of a pair from its records' 5' ends; 0 when either is
// unmapped or they lie on different contigs.
int32_t computeInsertSize(const MateFixRead& a, const MateFixRead& b);
// Gives a (the earlier read of a pair) and b each other's mate fields.
void setMateInfo(MateFixRead& a, MateFixRead& b);

class RealignMateFixer {
public:
    // Receives every record to write; it may change the record.
    using Sink = std::function<void(bam1_t*)>;

    // maxInsertSize 0 switches mate fixing off; maxMove is how far a read
    // may move (reads are held until no later read can sort before them);
    // bufferLimit: beyond it, reads waiting for a mate that cannot come
    // soon are written without it.
    RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t maxMove, size_t bufferLimit);
    ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // A new shard: drops everything held; reads in [shardStart, shardEnd)
    // will be written.
    void reset(uint32_t shardStart, uint32_t shardEnd);
    // Takes the handle. floor: no read added later has a start (before
    // realignment) below it. canFlush is false for the reads of a realigned
    // target; only the trace shows it.
    void addRead(MateFixRead* h, int64_t floor, bool canFlush = true);
    // Reads that lie before position `keep` and still view a read of the
    // cache get a private copy, so that the cache may release those reads.
    void detachBefore(uint32_t keep);
    // Writes everything held, in order.
    void flushAtShardEnd();
    // Position of the first held read, or UINT32_MAX when none is held.
    uint32_t firstHeld() const;
    size_t held() const { return buffer_.size(); }

    FILE* trace = nullptr;

private:
    struct Order {
        bool operator()(const MateFixRead* a, const MateFixRead* b) const
        {
            const int c = compareEmitEntriesFull(*a, *b);
            return c != 0 ? c < 0 : a->arrival < b->arrival;
        }
    };

    // Writes the first held reads that no later read can precede.
    void release(int64_t floor);
    void writeOut(MateFixRead* h);
    void traceRow(const char* label, const MateFixRead& h);
    void destroy(MateFixRead* h);
    // Makes h own a private copy of its read.
    static void detach(MateFixRead* h);

    Sink sink_;
    int32_t maxInsertSize_;
    int32_t maxMove_;
    size_t bufferLimit_;
    uint32_t shardStart_ = 0, shardEnd_ = 0;
    uint64_t arrivals_ = 0;
    std::set<MateFixRead*, Order> buffer_;
    std::unordered_map<std::string, MateFixRead*> forMateMatching_;
    bam1_t scratch_{};
};
