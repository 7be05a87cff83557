#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/io/IOHandle.h"

// Most uncompressed bytes in one block (not 65536: leaves room so that a
// block of incompressible data still fits in BGZF_MAX_BLOCK_SIZE).
constexpr int BGZF_BLOCK_SIZE = 0xff00;
// Largest compressed block, header and trailer included.
constexpr int BGZF_MAX_BLOCK_SIZE = 0x10000;
constexpr int BGZF_HEADER_SIZE = 18;
constexpr int BGZF_TRAILER_SIZE = 8;
constexpr int BGZF_EOF_SIZE = 28;

// The empty block that ends every BGZF file.
extern const unsigned char BGZF_EOF_BLOCK[BGZF_EOF_SIZE];

// Level from an open mode: the number at the first digit, 0 when the mode
// holds 'u', -1 (default) otherwise.
int parseBgzfLevel(const char* mode);

// True when the environment variable disable_bam_max_bin existed at start-up.
bool bgzfDisableBamMaxBin();

// BGZF block-compressed stream over an owned inner handle, with virtual
// offsets (block address << 16 | offset in the block's uncompressed data).
// Positions: seek() takes virtual offsets only (SEEK_SET); seek(0, SEEK_CUR)
// is tell. error() returns the flag set below, not an errno value.
//
// Write mode can compress on a thread_coop pool (setAsync): blocks still
// reach the file in fill order; until then virtualOffset() gives logical
// offsets (block number << 16 | offset), which the offset callback turns
// into real ones on the writing thread.
class BGZFHandle : public IOHandle {
public:
    enum Flags : unsigned {
        kZlibError = 1,
        kHeaderError = 2, // corrupted or invalid header
        kIOError = 4,     // with error code from the inner handle; 0 = truncated
        kUsageError = 8,
    };

    // Read mode: seeks, reads, caches, hits. Write mode: writes, cwaits,
    // dwaits (asynchronous writer only).
    struct Stats {
        uint64_t v[4] = {0, 0, 0, 0};
    };

    // Takes ownership of inner; the mode follows inner's. Write-mode levels
    // outside 0..9 become -1.
    BGZFHandle(IOHandle* inner, int level);
    ~BGZFHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int setBufferSize(size_t bytes) override;
    [[nodiscard]] int64_t read(void* buf, size_t n) override;
    // read() for callers that hold a BGZFHandle and read small pieces (a
    // record's fixed part, then its data): bytes that lie inside the current
    // block are copied here, without the general path's call.
    [[nodiscard]] int64_t readSmall(void* buf, size_t n)
    {
        if (flags_ == 0 && int64_t(block_length_) - block_offset_ > int64_t(n)) {
            std::memcpy(buf, block_.get() + block_offset_, n);
            block_offset_ += int(n);
            return int64_t(n);
        }
        return read(buf, n);
    }
    [[nodiscard]] int64_t write(const void* buf, size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override;
    [[nodiscard]] int flush() override;
    // Block-aware copy of the uncompressed range [from, to) (virtual offsets)
    // of another BGZFHandle; whole blocks are copied verbatim. Records where
    // the copied data starts in map (existing keys are kept). 0, -1 when src
    // is not BGZF, -2 on a source failure (also a source that ends before
    // `to`), -3 on a destination failure.
    [[nodiscard]] int copy(IOHandle* src, int64_t from, int64_t to, OffsetMap* map) override;
    int64_t size() override;
    int64_t mtime() override;
    // Null pool: back to synchronous compression (after a sync). A pool with
    // no workers also compresses on the calling thread, still reporting
    // offsets through the callback. Keeps four blocks a worker in flight,
    // or as many as memory_cb's budget holds when that is between one and
    // 1024 a worker; the calling thread compresses the first block after
    // the call, and the blocks no worker has started rather than wait. 1 on
    // success, -1 when the sync of the previous state failed; read mode: 0.
    // The pool must outlive the handle or a later setAsync(nullptr, ...).
    int setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user,
                 AsyncMemoryCallback memory_cb) override;
    int64_t virtualOffset() override;
    int error() const override { return static_cast<int>(flags_); }
    const char* errorText() const override;
    // True after a seek or read at a virtual offset beyond the data of its
    // block, which only an index of another file (or version) gives.
    bool offsetBeyondBlock() const { return (flags_ & kIOError) && error_ == EINVAL; }

    // Flushes the current block when n more bytes would not fit, so that a
    // record that fits in a block never straddles two.
    [[nodiscard]] int ensureRoom(size_t n);
    // Waits until every block handed to compression is written. 0 or -1.
    [[nodiscard]] int sync();
    // Read mode: keeps one previously read block to step back into cheaply.
    void setReadCache(bool on);
    // Read mode: decompresses up to `blocks` blocks (0: four per worker)
    // ahead on the pool's workers. Data, virtual offsets and errors are those
    // of the synchronous reader; a null pool, or one without workers, goes
    // back to reading on the calling thread. Turns the read cache off. The
    // pool must outlive the handle or a later setReadAhead(nullptr).
    void setReadAhead(thread_coop* pool, int blocks = 0);
    // With reading ahead on: inflate ahead only the blocks that hold the
    // ranges [beg, end) of virtual offsets (a region's chunks), and the block
    // at each end, where a reader learns that its range is over. Reads
    // outside the ranges still work, on the calling thread. Empty: the whole
    // file.
    void setReadAheadRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    bool readsAhead() const { return ahead_ != nullptr; }
    // Blocks inflated ahead at most; 0 when not reading ahead.
    int readAheadBlocks() const;
    // True when the inner data ends with the end-of-file block.
    bool checkEOF();
    // Write mode: closes without the end-of-file block, so an output that
    // was not finished never passes for a complete one. 0 or -1.
    int abandon();
    // Appends everything this reader has not returned yet to the writer dst,
    // copying whole compressed blocks verbatim. 0 or -1.
    [[nodiscard]] int copyRest(BGZFHandle* dst);
    // Re-initialises the stream and positions of a live handle. 0 or -1.
    int init();

    IOHandle* inner() const { return inner_; }
    int level() const { return level_; }
    // Number of blocks written or handed to compression so far.
    int64_t blockIndex() const { return block_index_; }
    // Blocks the asynchronous writer keeps in flight; 0 when synchronous.
    int asyncBlocks() const;

    struct AsyncState; // defined in the implementation
    struct ReadAhead;
    struct ReadAheadPause;
    struct SharedBlocks;

private:
    friend struct AsyncState;

    int readBlock();
    bool takeShared();
    int64_t readImpl(void* buf, size_t n, int delim);
    int readRawBlock(unsigned char* buf, BGZFHandle* dst);
    int flushSync();
    int flushAsync();
    bool writeRaw(const void* data, size_t n);
    void swapWithCache();
    void moveToCache();
    void dropAsync();
    bool startAsync();
    void dropAsyncAfterFailure();
    int readBlockHere();
    int readAheadBlock();
    int readBlockBeside();
    bool moveReadAhead(int64_t address);
    bool fillReadAhead();
    int dropReadAhead();
    void reportStats();
    void retireWritten(int status, int64_t length);

    IOHandle* inner_ = nullptr; // owned
    unsigned flags_ = 0;
    int level_ = -1;
    struct Codec;
    std::unique_ptr<Codec> codec_; // deflate (write) or inflate (read) state
    std::unique_ptr<char[]> block_;
    int block_length_ = 0;
    int block_offset_ = 0;
    int64_t block_address_ = 0;
    int64_t next_address_ = 0;
    std::unique_ptr<char[]> cache_;
    int cache_length_ = 0;
    int64_t cache_address_ = 0;
    int64_t cache_next_address_ = 0;
    int64_t block_index_ = 0;
    int64_t block_async_ = 0;
    std::unique_ptr<AsyncState> async_;
    // Set by setAsync; the state is made when a second block is handed over.
    thread_coop* async_pool_ = nullptr;
    int async_size_ = 0;
    int64_t async_first_ = 0; // block_index_ at setAsync
    std::unique_ptr<ReadAhead> ahead_;
    // Blocks inflated by any handle of this file made by dup(), and the
    // blocks read since the last seek: readers of many small regions each
    // start inside a block that a reader of a neighbouring region inflated.
    std::shared_ptr<SharedBlocks> shared_;
    int reads_since_seek_ = 0;
    AsyncOffsetCallback offset_cb_ = nullptr;
    AsyncMemoryCallback memory_cb_ = nullptr;
    void* cb_user_ = nullptr;
    Stats stats_;
    Stats* parent_stats_ = nullptr;
    bool closed_ = false;
    bool abandoned_ = false; // close writes no end-of-file block
};
