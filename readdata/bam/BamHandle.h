#pragma once

// The one interface through which alignment files are read and written,
// whatever their format, with a cursor that yields the records of a region.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/bam/bam.h"

class BamIndexBase;
class FAHandle;
class thread_coop;

// A range of BGZF virtual offsets [beg, end) to read.
struct BamChunk {
    uint64_t beg;
    uint64_t end;
};

// Handle of one alignment file. Ordinary read/write failures do not throw:
// they return -1 and leave errorCode()/errorText() set; constructors and
// open() throw. One thread at a time; clone() gives another thread its own
// position on the same file.
class BAMHandle {
public:
    // Read statistics. A clone adds its counters to its origin's when it
    // is destroyed (only when BAMCACHE_DUMPSTAT is set).
    struct Stats {
        int64_t fills = 0;   // cursor fetches
        int64_t seeks = 0;   // cursor seeks to another virtual offset
        int64_t fseeks = 0;  // ... that landed in another BGZF block
        int64_t records = 0; // records read by cursors
        int64_t skipped = 0; // records before a region
        int64_t dropped = 0; // regions ended by a record past them
        int64_t fetched = 0; // added to by the read cache
    };

    // Cursor over the records of one region (or the unplaced records at the
    // end of the file). Use: fetch(); while (cur) { use cur; next(); }.
    // cur belongs to the cursor and is overwritten by the next call.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* h) : handle(h) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual ~FetchState();

        // Positions on the records overlapping [beg, end) of contig tid that
        // start at or after minpos; tid < 0 selects the unplaced records.
        // Throws RuntimeError on read failures and without an index.
        virtual void fetch(int tid, int beg, int end, int minpos);
        // Moves to virtual offset `offset`, counting seeks; throws on failure.
        virtual void seekTo(uint64_t offset);
        // Advances to the next record; cur is null at the end.
        void next();
        // Parks the current record (its buffer is reused later).
        void clear();

        BAMHandle* handle;        // not owned
        bam1_t* cur = nullptr;    // current record, owned; null when done
        bam1_t* last = nullptr;   // parked record, owned (only while cur is null)
        int tid = 0, beg = -1, end = -1, minpos = -1;
        int chunkIndex = -1;
        int continuation = 0;     // 1 once the chunk list became one open chunk
        std::vector<BamChunk> chunks;

    private:
        bool fromIndex = false; // no record read since a seek to an index chunk
        // Records of the contig delivered since its read began at position
        // 0, through windows that follow one another; -1 when not counting.
        // A read of the whole contig must deliver what the index counts.
        int64_t contigRecords_ = -1;
        int64_t droppedAtStart_ = 0; // the handle's malformed records then
        enum class Where { Before, Inside, After };
        Where classify(const bam1_t* b) const;
        bool readUnplaced();
        bool regionRead(bool fromNextChunk);
        void countFrom(int tid_, int beg_, int minpos_);
        // The region's read has ended: when it reached the contig's end,
        // compares the count with the index's.
        void regionDone();
        std::string indexName() const;
        [[noreturn]] void throwReadError(const char* text) const;
        [[noreturn]] void throwForeignIndex() const;
    };

    BAMHandle(std::string path, std::string format);
    // Over a stream that is already open (ownership passes to the handle).
    BAMHandle(IOHandle* io, std::string path, std::string format);
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;
    virtual ~BAMHandle();

    // "r", "w" or "w<level>". Throws on failure.
    virtual void open(const char* mode) = 0;
    // 0, or -1 with the error set. A handle that is not open gives 0.
    [[nodiscard]] virtual int close() = 0;
    virtual void setReference(FAHandle* reference) { reference_ = reference; }
    virtual bool setOptions(const std::map<std::string, std::string>& options);
    // A second handle on the same open file with its own position; shares
    // the index (not owned). Null when this handle is not open.
    virtual std::unique_ptr<BAMHandle> clone() = 0;
    virtual int errorCode() const { return errorCode_; }
    virtual const char* errorText() const { return errorText_.c_str(); }
    // Error code of a record read whole that breaks a rule of the format:
    // the file is at fault, not an index that pointed at the record.
    static constexpr int kRefusedRecord = 2048;
    virtual int setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user,
                         AsyncMemoryCallback memory_cb) = 0;
    virtual std::unique_ptr<FetchState> newFetchState() = 0;
    // Reading: inflates the stream ahead on the pool's workers (null: on
    // the reading thread only); clones made afterwards do the same. The
    // pool must outlive the handle or a later setReadAhead(nullptr).
    virtual void setReadAhead(thread_coop* pool) { (void)pool; }
    virtual bool readsAhead() const { return false; }
    // The chunks the reader is about to visit, so that only their blocks
    // are inflated ahead; empty: everything from the current position.
    virtual void prefetch(const std::vector<BamChunk>& chunks) { (void)chunks; }
    [[nodiscard]] virtual int readHeader() = 0;
    [[nodiscard]] virtual int writeHeader() = 0;
    [[nodiscard]] virtual int skipHeader() = 0;
    [[nodiscard]] virtual int seekNoCoor() = 0;
    // Reads the next record into *b (allocated when null): bytes consumed,
    // 0 at end of file, -1 on error.
    [[nodiscard]] virtual int read(bam1_t** b) = 0;
    [[nodiscard]] virtual int writeRecord(const bam1_t* b) = 0;
    virtual int64_t tell() = 0;
    [[nodiscard]] virtual int seek(int64_t offset) = 0;
    [[nodiscard]] virtual int flush() = 0;
    // Attaches the index and takes ownership of it.
    virtual void setIndex(BamIndexBase* index);
    // Attaches a header (null detaches); not owned.
    virtual void setHeader(bam_header_t* header) { header_ = header; }
    virtual int eofMarkerSize() const = 0;
    virtual std::string indexSuffix() const = 0;
    virtual int64_t readCount() { return 0; }
    virtual bool canWriteRaw() const { return false; }
    // Writes a record from its core fields (of `core`) and separate data.
    [[nodiscard]] virtual int writeRaw(const bam1_t& core, int dataLen, const uint8_t* data);

    // True when tid and mate tid are in range (with a header), the name
    // fits in the data and its first NUL is its last byte.
    bool validRecord(const bam1_t* b) const;

    const std::string& path() const { return path_; }
    const std::string& format() const { return format_; }
    bam_header_t* header() const { return header_; }
    BamIndexBase* index() const { return index_; }
    FAHandle* reference() const { return reference_; }
    Stats& stats() { return stats_; }

protected:
    void setError(int code, std::string text)
    {
        errorCode_ = code;
        errorText_ = std::move(text);
    }

    std::string path_;
    std::string format_;
    bam_header_t* header_ = nullptr;
    BamIndexBase* index_ = nullptr;
    int ownsIndex_ = 0;
    FAHandle* reference_ = nullptr; // not owned
    IOHandle* io_ = nullptr;        // stream given at construction, or null
    int errorCode_ = 0;
    std::string errorText_;
    Stats stats_;
    Stats* parentCounters_ = nullptr; // set on a clone
};

// The handle's header; reads it first when none is attached. Null when that
// fails.
bam_header_t* bam_handle_header(BAMHandle& h);

// Opens an input by its content (CRAM magic or BAM), in mode "r", with its
// index attached when loadIndex is set. The header is not read yet.
std::unique_ptr<BAMHandle> openBamHandle(const std::string& path, FAHandle* reference, bool loadIndex);
// Over an open stream; format "CRAM" (any case) or anything else for BAM.
std::unique_ptr<BAMHandle> openBamHandle(IOHandle* io, const std::string& path, const std::string& format,
                                         FAHandle* reference, bool loadIndex);
