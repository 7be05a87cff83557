#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/ref/Contig.h"

class FAHandle;

// What the driver and its walkers need of the run's reads: the windowed
// source over all inputs. The read cache of the BAM layer plugs in here
// through an adapter; tests use an in-memory source. Engines that fetch
// reads reach the concrete source through AlgoContext::reads.
//
// A source is used by one thread at a time; every walker works on its own
// clone.
class ReadSource {
public:
    virtual ~ReadSource() = default;

    // An independent copy for one walker; ref is that walker's reference copy
    // (may be null), against which the clone's read filters are made.
    virtual std::unique_ptr<ReadSource> clone(FAHandle* ref) const = 0;

    // The contig table of the merged input headers, in header order.
    virtual const std::vector<Contig>& contigs() const = 0;

    // Switches to a contig (the pseudo-contig for reads without coordinates
    // included) before its first fill or batch.
    virtual void setContig(const char* name) = 0;
    // Drops reads ending before start; loads every read starting before end.
    virtual void fill(uint32_t start, uint32_t end) = 0;
    // Replaces the current batch of reads without coordinates by the next one
    // of at most n reads; 0 when none is left.
    virtual size_t fetchNoCoor(size_t n) = 0;

    // The shard a walker's source serves next: reads starting in
    // [start, end) are its own for the counts below.
    virtual void setOwnRange(uint32_t /*start*/, uint32_t /*end*/) {}
    // Per input (command-line order), the reads some algo's read mask left
    // out for a bad CIGAR alone, over this source and all its clones.
    virtual std::vector<int64_t> badCigarDrops() const { return {}; }

    // Reads taken in so far by this source (a running count).
    virtual int64_t readsTaken() const = 0;
    // Records in all inputs according to their indexes.
    virtual int64_t readCount() const = 0;
    // False when some input cannot report its read count from its index.
    virtual bool countsReads() const = 0;

    // Below 0, after printing the reason, when the merged headers disagree
    // with the reference contig table.
    virtual int checkContigs(const std::vector<Contig>& reference) const = 0;
};

struct DriverSettings;

// How the driver opens its inputs as one read source: the input paths in
// command-line order, the opened reference (or null), the CRAM options and
// the read-group replacements of the settings. Throws an Exception on
// failure. Without an opener set here the driver opens the BAM/CRAM inputs
// through the read cache (ReadCacheSource); tests set their own.
using ReadSourceOpener = std::unique_ptr<ReadSource> (*)(const DriverSettings& settings);
void setReadSourceOpener(ReadSourceOpener opener);
ReadSourceOpener readSourceOpener();
