#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/ref/Contig.h"
#include "readdata/ref/GenomeIndex.h"

class BGZFHandle;
class FAHandle;
class VCFHeader;
class thread_coop;

// Reads a coordinate-sorted, indexed VCF (or VCF-like text) window by window
// as a walker moves along a contig. Lines are read straight into large
// blocks and parsed in place into events that point at them; events and
// blocks stay as long as they can overlap the window.
//
// One primary instance per file owns the index; each walker thread reads
// through its own clone(), which shares the index and has its own handle.
// An instance is used by one thread at a time. Every failure throws
// RuntimeError; after a reading failure the instance is not used again.
//
// Lifetime of events: after load(start, end), the events overlapping
// [start, end) are readable, and an event obtained earlier stays valid as
// long as later loads start at or before its end on the same contig (a
// caller may hold events across loads from its keep-from position on).
// setContig, a load that starts before the previous one, and destruction
// invalidate them.
class VCFCache {
public:
    // One parsed data line (56 bytes, no ownership): the line is cut in
    // place into NUL-terminated columns CHROM, POS, then ID..FORMAT; the
    // sample columns stay one text separated by tabs.
    struct Event {
        // Column numbers for offsets[] and column().
        enum Column { kId = 0, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSamples };

        char* line;           // the CHROM text; storage owned by whoever holds the line
        uint32_t pos;         // POS - 1 (POS 0 gives 0); UINT32_MAX when POS is empty
        uint32_t end;         // exclusive, by vcfRecordEnd: INFO END, else pos + len(REF); above pos
        uint32_t offsets[9];  // starts of ID..FORMAT, the samples, and an end sentinel
        int32_t count;        // columns found after POS: 1 (ID only) .. 8 (samples)

        // Cuts a writable NUL-terminated line (without its newline). 0, or
        // -1 for a malformed line (no tab after CHROM, a POS that is not
        // digits, a POS or END beyond kVcfMaxPos).
        int parse(char* text);

        const char* chrom() const { return line; }
        // POS was 0: a telomere row, which pos (0 for POS 0 and POS 1) cannot tell.
        bool atPosZero() const;
        // POS as the line gives it, for writing the record again.
        int64_t vcfPos() const { return atPosZero() ? 0 : int64_t(pos) + 1; }
        bool has(Column c) const { return c < count; }
        // Column c's NUL-terminated text; only when has(c).
        const char* column(Column c) const { return line + offsets[c]; }
        // Length of column c; only when has(c).
        uint32_t length(Column c) const { return offsets[c + 1] - offsets[c] - 1; }
    };

    // Process-wide settings, read from the environment by the first
    // instance: MAX_VCF_RECORD_SIZE, VCFCACHE_BLOCKSIZE, VCFCACHE_MINSKIP,
    // VCFCACHE_DUMPSTAT.
    struct Settings {
        uint32_t maxRecordSize = 16777216; // longest line handled
        uint32_t defaultBlockSize = 16384; // bytes per block
        uint32_t minSkip = 2000;           // forward gap read through instead of seeking
        bool dumpStat = false;             // print statistics at destruction
    };

    struct Stats {
        uint64_t fills = 0;
        uint64_t seeks = 0;
        uint64_t records = 0;      // data lines parsed
        uint64_t skipped = 0;      // ended before the window
        uint64_t dropped = 0;      // read beyond a window and discarded
        uint64_t fetched = 0;      // events returned by getEvents
        uint64_t maxBlocks = 0;    // most blocks held at once
        uint64_t maxBlockSize = 0; // largest non-default block allocated
    };

    // Opens the file (BGZF when its data is, whatever its name; else plain)
    // and its ".idx" or ".tbi" index.
    explicit VCFCache(const std::string& path, const GenomeIndex::Param& param = GenomeIndex::Param());
    VCFCache(const VCFCache&) = delete;
    VCFCache& operator=(const VCFCache&) = delete;
    // Clones must be destroyed before their primary instance.
    ~VCFCache();

    // A reader of the same file for another thread: shares the index, has
    // its own handle, no contig selected.
    std::unique_ptr<VCFCache> clone();

    // Selects the contig to read (null deselects); a new contig drops the
    // cache. A length above 0 is the contig's length in the reference: a
    // record placed past it is refused as corruption.
    void setContig(const char* name, uint32_t length = 0);
    // Every record must carry FORMAT and sample columns (the header names
    // samples); without this only the eight fixed columns are required.
    // Clones made afterwards require the same.
    void requireSamples(bool on) { requireSamples_ = on; }
    // Telomere rows (POS 0, and POS length + 1 of a contig whose length
    // setContig was given) name no base: loads leave them out, so that no
    // look-up by position finds them at the contig's first or last base,
    // unless they are kept for an algo that writes every record again.
    // Clones made afterwards do the same.
    void keepTelomeres(bool on) { keepTelomeres_ = on; }
    bool isTelomere(const Event& e) const;
    // Makes the cache hold every record of the current contig whose
    // [pos, end) overlaps [start, end) (0-based, end exclusive); records of
    // earlier windows that end at or before start are dropped.
    void load(uint32_t start, uint32_t end);
    // Appends, in file order, the cached events overlapping [start, end).
    void getEvents(uint32_t start, uint32_t end, std::vector<const Event*>& out);
    // Block size for this instance: the power of two above n's highest
    // bit, or the default when that is not larger. Only while no block is
    // held.
    void setCacheBlockSize(int n);
    // BGZF inputs: inflate the blocks of each index query ahead on the
    // pool's workers (null: off); clones made afterwards do the same on
    // their own handles, a few blocks each. The pool must outlive this
    // instance and its clones.
    void setReadAhead(thread_coop* pool);
    // True when blocks are inflated ahead (a BGZF input on a pool with workers).
    bool readsAhead() const;
    // Blocks inflated ahead at most; 0 when not reading ahead.
    int readAheadBlocks() const;

    // Whole-file operations; the read position is kept.
    // Reads the header; false when it is not a complete VCF header (a
    // sites-only one is complete, without samples).
    bool readHeader(VCFHeader& header);
    // Reads the header and parses the first data line into buffer (the
    // event sits at its start, its line after it); null when the file has
    // no data line.
    const Event* readHeaderAndFirstEvent(VCFHeader& header, std::vector<char>& buffer);
    // The index's contigs in file order; on a primary instance, lengths the
    // index lacks come from the header's contig lines.
    const std::vector<Contig>& getContigs();
    // Compares the header's contigs with the reference's (byName: name ->
    // index in refContigs). Prints the reasons of a mismatch on standard
    // error; strict also fails on records on a contig the reference lacks.
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                            const std::map<std::string, int>& byName, bool strict);
    bool checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& byName,
                      bool strict);

    const std::string& path() const { return path_; }
    const Stats& stats() const { return stats_; }
    // Events currently cached (tests and diagnostics).
    size_t cachedEvents() const { return events_.size(); }
    int blockCount() const { return blockCount_; }
    uint32_t blockSize() const { return blockSize_; }

    static const Settings& settings();

    struct Block; // defined in the implementation

private:
    VCFCache(VCFCache& primary, int); // clone

    void dropAll();
    // Throws for a record too short for this file or past its contig.
    void checkRecord(const Event& e) const;
    // Bytes of a block that holds one line of length bytes (capped at 32 bits).
    static uint64_t blockForLine(uint32_t length);
    // Throws for a line longer than maxRecordSize, naming its place and
    // length and the setting; text holds its first `have` bytes, and unless
    // whole, the handle stands right after them.
    [[noreturn]] void refuseLongLine(const char* text, uint64_t have, bool whole);
    // Throws: the index is not this file's (why says how it shows).
    [[noreturn]] void foreignIndex(const char* why) const;
    std::string indexPath() const;
    // Throws for a failed read; atIndexOffset: the handle was last moved
    // to an offset from the index, so a bad offset blames the index.
    [[noreturn]] void readFailed(bool atIndexOffset) const;
    // checkTabixListsFile of this file.
    void checkIndexAgainstFile();
    void fill(uint32_t start, uint32_t end, uint32_t previousEnd);
    Block* newBlock();
    void releaseBlock(Block* b);
    void appendBlock(Block* b);
    int64_t tell();
    void seekTo(int64_t offset);

    std::string path_;
    std::shared_ptr<GenomeIndex> genomeIndex_; // shared with clones
    IOHandlePtr handle_;
    bool isClone_ = false;
    GenomeIndex::ContigIndex* contigIndex_ = nullptr;
    uint32_t contigLength_ = 0; // 0: not known
    bool requireSamples_ = false;
    bool keepTelomeres_ = false;
    uint32_t loadedStart_ = 0;
    uint32_t loadedEnd_ = 0; // 0: nothing read for this window
    std::deque<Event> events_;
    bool sequential_ = false;
    // File offset just after the last line read into the current cache, -1
    // after a drop; a re-query while events are held reads on from here.
    int64_t resume_ = -1;
    uint32_t lastPos_ = 0; // pos of the last record read sequentially
    Stats stats_;
    Stats* parentStats_ = nullptr;
    Block* pending_ = nullptr; // a block being filled, not yet in the cache
    Block* head_ = nullptr;
    Block** tail_ = &head_;
    int blockCount_ = 0;
    uint32_t blockSize_ = 0; // 0: the default size
    thread_coop* readAhead_ = nullptr;
    std::vector<GenomeIndex::Chunk> ranges_; // scratch of fill
};

// A row at POS 0 or, when the contig's length is known (above 0), at POS
// length + 1: where VCF puts telomeres.
inline bool isTelomereRow(const VCFCache::Event& e, uint32_t contigLength)
{
    return e.atPosZero() || (contigLength > 0 && e.pos == contigLength);
}

// The end of a window of records to write again: one more at the contig's
// end, so that the telomere row at POS length + 1 is written with the
// contig's last window.
inline uint32_t throughTelomere(uint32_t end, uint32_t contigLength)
{
    return contigLength > 0 && end == contigLength ? end + 1 : end;
}

// Appends the record's line (columns joined by tabs, then a newline) as
// Event::parse left it: the bases of REF and ALT upper-cased (symbolic
// alleles and a breakend's mate keep their text), a CR at the line's end
// dropped, POS written from its number (leading zeros lost, 0 kept for a
// telomere row); every other column keeps its bytes.
void appendEventLine(std::string& out, const VCFCache::Event& e);

// Throws, naming the VCF and its ".tbi", unless the index lists the file's
// last record: an index of a shorter or other file would leave records out
// of every read through it. Warns once when the index is older than the file.
// in: the file, read through a copy of its own.
void checkTabixListsFile(const std::string& path, const GenomeIndex& index, IOHandle& in);

// Walks the INFO items of an event (sample -1) or the FORMAT keys with one
// sample's values. Keys and values are views into the line, read with
// their lengths. index is -1 once the iteration is over.
class EventFieldIterator {
public:
    EventFieldIterator(const VCFCache::Event* event, int sample);
    void next();

    const VCFCache::Event* event;
    int32_t sample;
    int32_t index = 0;              // items delivered so far; -1: ended
    const char* sampleEnd = nullptr; // end of the chosen sample's text
    const char* key = nullptr;
    const char* value = nullptr; // null for an INFO flag
    int32_t keyLen = 0;
    int32_t valueLen = 0;
    // Sample mode: the sample's column ended before this key, so its value
    // is missing, as "." would say (VCF lets a column drop trailing fields).
    bool pastEnd = false;
};

// For a VCF at path that failed its first reads: when its data is plain
// gzip or BCF, the cause and the commands that make it a bgzipped, indexed
// VCF; otherwise empty.
std::string unreadableVcfAdvice(const std::string& path);

// True when the BGZF file in ends with its end-of-file block; otherwise
// warns, once per path, that it may have been cut short.
bool checkBgzfEnd(const std::string& path, BGZFHandle& in);

// Why a local VCF at path without an index beside it cannot be read by
// region, and the fix: the commands that make the index (compressed: the
// file is bgzipped, whatever its name).
std::string missingIndexAdvice(const std::string& path, bool compressed);

// Why a VCF at path beside a .csi index only cannot be read, and the fix.
std::string csiOnlyAdvice(const std::string& path);

// True at once without a reference; otherwise compares the contigs of the
// VCF at path with the reference's (VCFCache::checkContigs).
bool checkVcfContigs(FAHandle* ref, const std::string& path, bool strict);
