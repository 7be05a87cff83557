#include "readdata/io/BGZFHandle.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/Crc32.h"
#include "base/coop/thread_coop.h"

const unsigned char BGZF_EOF_BLOCK[BGZF_EOF_SIZE] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Blocks in flight per pool worker, compressing or inflating ahead, unless
// the caller says otherwise.
constexpr int kBlocksPerWorker = 4;

// Room for the deflate output: 0xfff8 minus the header.
constexpr int kDeflateRoom = 0xfff8 - BGZF_HEADER_SIZE;

const char* const g_disable_bam_max_bin = std::getenv("disable_bam_max_bin");

uint16_t get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Total block size from a header, or -1 when the header is not BGZF or its
// BSIZE leaves no room for the trailer.
int checkHeader(const unsigned char* h)
{
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & 4)) return -1;
    if (get16(h + 10) != 6 || h[12] != 'B' || h[13] != 'C' || get16(h + 14) != 2) return -1;
    int total = get16(h + 16) + 1;
    if (total < BGZF_HEADER_SIZE + BGZF_TRAILER_SIZE) return -1;
    return total;
}

// Block checksums take the carry-less-multiply path whenever the CPU has it
// (same values as zlib's crc32, about twice as fast); otherwise the
// process-wide dispatcher.
uint32_t blockCrc(const void* data, size_t n)
{
    static const auto fn = crc32_clmul_supported() ? &crc32_clmul : &crc32_update;
    return fn(0, data, n);
}

// One compressed block per thread for synchronous compression and reading.
unsigned char* scratch()
{
    thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) buf.reset(new unsigned char[BGZF_MAX_BLOCK_SIZE]);
    return buf.get();
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

// One compressor per thread and level, made on first use. Compression keeps
// no state between blocks, so any thread may compress any handle's blocks
// with its own; and a level-6 compressor is some 650 kB that a fresh
// allocation per handle or per block in flight would map and fault in anew.
// Null when it cannot be allocated.
libdeflate_compressor* threadCompressor(int level)
{
    thread_local Compressor byLevel[10];
    // zlib's default level is 6.
    const int l = level < 0 || level > 9 ? 6 : level;
    if (!byLevel[l]) byLevel[l].reset(libdeflate_alloc_compressor(l));
    return byLevel[l].get();
}

// Inflating keeps no state between blocks either: one per thread.
libdeflate_decompressor* threadDecompressor()
{
    thread_local Decompressor d(libdeflate_alloc_decompressor());
    return d.get();
}

// Compresses n <= BGZF_BLOCK_SIZE bytes into one whole block at out
// (BGZF_MAX_BLOCK_SIZE bytes) with this thread's compressor for the level.
// Returns the block size or -1.
int deflateBlock(int level, const char* data, size_t n, unsigned char* out)
{
    libdeflate_compressor* c = threadCompressor(level);
    if (!c) return -1;
    static const unsigned char header[BGZF_HEADER_SIZE] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0,
                                                          0xff, 6, 0, 'B', 'C', 2, 0, 0, 0};
    std::memcpy(out, header, BGZF_HEADER_SIZE);
    uint32_t crc = blockCrc(data, n);
    size_t len = libdeflate_deflate_compress(c, data, n, out + BGZF_HEADER_SIZE, kDeflateRoom);
    if (len == 0) return -1;
    unsigned char* t = out + BGZF_HEADER_SIZE + len;
    put32(t, crc);
    put32(t + 4, static_cast<uint32_t>(n));
    int total = static_cast<int>(BGZF_HEADER_SIZE + len + BGZF_TRAILER_SIZE);
    put16(out + 16, static_cast<uint32_t>(total - 1));
    return total;
}

std::mutex g_stats_mutex;

bool dumpStats()
{
    static const bool on = std::getenv("BGZF_DUMPSTAT") != nullptr;
    return on;
}

void countStat(uint64_t& counter)
{
    std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool bgzfDisableBamMaxBin()
{
    return g_disable_bam_max_bin != nullptr;
}

Compression compressionOf(const void* head, size_t n)
{
    const auto* h = static_cast<const unsigned char*>(head);
    if (n < 2 || h[0] != 0x1f || h[1] != 0x8b) return Compression::kNone;
    return n >= BGZF_HEADER_SIZE && checkHeader(h) >= 0 ? Compression::kBgzf : Compression::kGzip;
}

int parseBgzfLevel(const char* mode)
{
    if (std::strchr(mode, 'u')) return 0;
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') return std::atoi(p);
    return -1;
}

struct BGZFHandle::Codec {
    Decompressor decompressor;
};

// ---------------------------------------------------------------- async state

namespace {

struct Block {
    std::unique_ptr<char[]> data;
    std::unique_ptr<unsigned char[]> out;
    uint32_t length = 0;
    // 0 pending, >0 compressed size, -1 compress, -2 write failed.
    std::atomic<int32_t> status{0};
    int64_t bidx = 0;
    uint64_t gen = 0; // owner's count of the block's uses
    // 2 * gen while nobody compresses this use, +1 once claimed: the pool
    // task and the owner race for it, and a task left over from an earlier
    // use finds the number changed.
    std::atomic<uint64_t> ticket{1};

    bool claim(uint64_t g)
    {
        uint64_t want = 2 * g;
        return ticket.compare_exchange_strong(want, 2 * g + 1);
    }
};

} // namespace

// Blocks handed over are compressed by pool tasks or, when it would wait
// for one that no worker has started, by the owner itself; each block is
// written by whoever finds it next in line. The state lives until every
// task has returned.
struct BGZFHandle::AsyncState {
    thread_coop* pool;
    IOHandle* out; // the handle's inner, not owned
    int size;
    int level;
    // Made as they are first needed, so that a part of a block or two
    // costs no more than those blocks; a deque keeps their addresses.
    std::deque<Block> blocks;
    std::deque<Block*> active; // handed over, not yet retired; oldest first
    std::deque<Block*> free;
    std::vector<std::atomic<Block*>> slots; // block bidx waits in slot bidx % size
    std::atomic<int64_t> next;              // number of the next block to write
    std::atomic<int> pending{0};            // tasks not yet returned
    Stats* stats;

    AsyncState(thread_coop* p, IOHandle* o, int n, int lvl, int64_t first, Stats* s)
        : pool(p), out(o), size(n), level(lvl), slots(static_cast<size_t>(n)), next(first), stats(s)
    {
        for (auto& s : slots) s.store(nullptr);
    }

    // An idle block: a free one, else a new one while fewer than `size`
    // exist; null when the oldest active block must be retired first.
    Block* idle()
    {
        if (free.empty() && static_cast<int>(blocks.size()) < size) {
            Block& b = blocks.emplace_back();
            b.data.reset(new char[BGZF_MAX_BLOCK_SIZE]);
            b.out.reset(new unsigned char[BGZF_MAX_BLOCK_SIZE]);
            free.push_back(&b);
        }
        if (free.empty()) return nullptr;
        Block* b = free.front();
        free.pop_front();
        return b;
    }

    ~AsyncState()
    {
        assert(active.empty() && "active.empty()");
        // Never free a block a pool thread may still look at.
        while (pending.load() != 0) pool->run(0);
    }

    void submit(Block* b)
    {
        const uint64_t g = ++b->gen;
        b->ticket.store(2 * g);
        active.push_back(b);
        pending.fetch_add(1);
        try {
            pool->async([this, b, g] {
                if (b->claim(g)) compress(b);
                pending.fetch_sub(1);
            });
        } catch (...) {
            // Not queued: the owner compresses it when it gets there.
            pending.fetch_sub(1);
        }
    }

    void compress(Block* b)
    {
        int r = deflateBlock(level, b->data.get(), b->length, b->out.get());
        if (r < 0) {
            b->status.store(-1);
            b->status.notify_all();
            return;
        }
        b->status.store(r);
        b->status.notify_all();
        slots[static_cast<size_t>(b->bidx % size)].store(b);
        while (write()) {
        }
    }

    // Writes block `next` when it waits in its slot; whoever takes it out
    // writes it, so the output gets blocks in number order, one at a time.
    bool write()
    {
        int64_t n = next.load();
        size_t slot = static_cast<size_t>(n % size);
        Block* b = slots[slot].exchange(nullptr);
        if (!b) return false;
        if (b->bidx != n) {
            // Read a stale `next`: the block belongs to a later round.
            assert(b->bidx > n && "b->bidx > bidx");
            assert(static_cast<size_t>(b->bidx % size) == slot && "b->bidx % size == slot");
            slots[slot].store(b);
            return false;
        }
        int32_t len = b->status.load();
        bool ok;
        try {
            ok = out->write(b->out.get(), static_cast<size_t>(len)) == len;
        } catch (...) {
            ok = false; // reported like any failed write, on the owner's thread
        }
        if (!ok) {
            b->status.store(-2);
            return false;
        }
        countStat(stats->v[0]);
        [[maybe_unused]] int64_t oidx = next.fetch_add(1);
        assert(oidx == b->bidx && "oidx == bidx");
        return true;
    }

    // Takes the oldest active block once it is compressed and written (or
    // has failed). Owner thread only. Rather than sleep, the owner
    // compresses blocks no worker has started, the oldest first.
    Block* waitOldest()
    {
        if (active.empty()) return nullptr;
        Block* b = active.front();
        active.pop_front();
        if (b->status.load() == 0) {
            countStat(stats->v[1]);
            if (b->claim(b->gen)) {
                compress(b);
            } else {
                for (Block* c : active) {
                    if (b->status.load() != 0) break;
                    if (c->claim(c->gen)) compress(c);
                }
                while (b->status.load() == 0) b->status.wait(0);
            }
        }
        if (b->status.load() > 0 && b->bidx == next.load()) {
            // Written by no one yet: another thread may hold it for a moment,
            // so keep trying ourselves.
            while (next.load() <= b->bidx && b->status.load() > 0)
                if (!write()) pool->run(0);
            countStat(stats->v[2]);
        }
        return b;
    }
};

// ---------------------------------------------------------------- read-ahead

// A ring of raw blocks read in file order by the owner and inflated on pool
// threads. Failures found while reading ahead wait in their slot until the
// reader reaches it, so data before a damaged block is still delivered.
//
// Each filled slot gets a new sequence number g (ticket 2g). Whoever claims
// the slot first (ticket 2g -> 2g+1) inflates it: a helper task, or the
// owner when it reaches a slot no helper has started, so the reader never
// sits waiting for a busy pool. While a helper still inflates the slot the
// owner needs, the owner inflates later slots nobody has started; when none
// is left and the helper is still not done (on a loaded machine it may have
// lost its processor for milliseconds), the owner inflates the block once
// more into its own buffer rather than wait, and the slot is only refilled
// once that helper is done with it. The owner refills the ring in batches,
// once half of it is used up, and then starts helpers up to a target that
// follows how often it found a block not ready (see wake); a helper takes
// the oldest unclaimed slot until none is left, so a steady stream of
// blocks costs few pool tasks and wake-ups. The state lives until every
// helper has returned.
struct BGZFHandle::ReadAhead {
    struct Slot {
        std::unique_ptr<unsigned char[]> raw{new unsigned char[BGZF_MAX_BLOCK_SIZE]};
        std::unique_ptr<char[]> out{new char[BGZF_MAX_BLOCK_SIZE]};
        int raw_length = 0;
        int64_t address = 0;
        int64_t next = 0;
        int status = 0; // uncompressed length, or minus the error flag
        int error = 0;  // error code going with kIOError
        uint64_t gen = 0;
        bool queued = false; // owner's view: offered to helpers, not finished
        bool busy = false;   // owner's view: a helper may still use it (see finish)
        std::atomic<uint64_t> ticket{1}; // 2 * sequence number, +1 once claimed
        // Low 32 bits of the last sequence number inflated by its claimer:
        // an int-sized atomic waits on a plain futex.
        std::atomic<uint32_t> done{0};
    };

    thread_coop* pool;
    std::vector<Slot> slots; // fixed size: helpers scan it
    size_t head = 0;
    size_t count = 0;
    int64_t read_address = 0; // file offset of the next raw block to read
    bool ended = false;       // end of file or a failure reached: read no further
    uint64_t seq = 0;
    const int max_helpers;
    std::atomic<int> helpers{0}; // helpers at work
    std::atomic<int> target{1};  // helpers wanted; set by the owner
    bool late = false;           // a block since the last wake() was not ready
    std::atomic<int> pending{0}; // helper tasks not yet returned
    // Block-address ranges [first, last] to read ahead in, sorted; empty: the
    // whole file. `range` is the first one not yet passed.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    size_t range = 0;

    ReadAhead(thread_coop* p, size_t n) : pool(p), slots(n), max_helpers(static_cast<int>(p->num_threads())) {}

    ~ReadAhead()
    {
        discard();
        // Helpers only look at the atomics once nothing is left to claim,
        // but those must still exist.
        while (pending.load() != 0) pool->run(0);
    }

    Slot& at(size_t i) { return slots[(head + i) % slots.size()]; }

    // Offers a filled slot to helpers; wake() then gets them going.
    void submit(Slot& s)
    {
        s.queued = true;
        s.gen = ++seq;
        s.ticket.store(2 * s.gen);
    }

    // After a batch of slots was offered: starts helpers up to the target
    // number. The target adapts to what the reader found: a block not
    // ready in time doubles it; a batch whose every block was ready lowers
    // it by one. A wake-up costs about as much as inflating a
    // well-compressed block, so a helper for every block would cost more
    // than it saves, while slowly inflating blocks need every worker.
    void wake()
    {
        const int t = target.load();
        const int want = late ? std::min(max_helpers, 2 * t) : std::max(1, t - 1);
        target.store(want);
        late = false;
        // Helpers that find nothing left return at once: count them only once.
        for (int n = want - helpers.load(); n > 0; --n) {
            if (helpers.fetch_add(1) >= want) {
                helpers.fetch_sub(1);
                break;
            }
            spawn();
        }
    }

    void spawn()
    {
        pending.fetch_add(1);
        pool->async([this] {
            help();
            pending.fetch_sub(1);
        });
    }

    // The oldest slot nobody has claimed, claimed for the caller, with its
    // sequence number in g; null when there is none.
    Slot* claimOldest(uint64_t& g)
    {
        for (;;) {
            Slot* best = nullptr;
            uint64_t t = 0;
            for (Slot& s : slots) {
                uint64_t v = s.ticket.load();
                if (!(v & 1) && (!best || v < t)) {
                    best = &s;
                    t = v;
                }
            }
            if (!best) return nullptr;
            if (best->ticket.compare_exchange_strong(t, t + 1)) {
                g = t / 2;
                return best;
            }
        }
    }

    bool anyUnclaimed() const
    {
        for (const Slot& s : slots)
            if (!(s.ticket.load() & 1)) return true;
        return false;
    }

    void help()
    {
        for (;;) {
            uint64_t g;
            // A thread that took this task while waiting for its own work
            // gets back to it after a ring's worth; a new task goes on.
            for (size_t k = 0; k < slots.size(); ++k) {
                Slot* s = claimOldest(g);
                if (!s) break;
                publish(*s, g);
                if (k + 1 == slots.size() && anyUnclaimed()) {
                    spawn(); // still counted in helpers
                    return;
                }
            }
            helpers.fetch_sub(1);
            // A slot offered after the last look but while this helper still
            // counted as busy would otherwise wait for the owner.
            if (!anyUnclaimed()) return;
            if (helpers.fetch_add(1) >= target.load()) {
                helpers.fetch_sub(1);
                return;
            }
        }
    }

    static bool claim(Slot& s, uint64_t g)
    {
        uint64_t want = 2 * g;
        return s.ticket.compare_exchange_strong(want, 2 * g + 1);
    }

    static void publish(Slot& s, uint64_t g)
    {
        inflate(&s);
        s.done.store(static_cast<uint32_t>(g));
        s.done.notify_all();
    }

    static bool isDone(const Slot& s) { return s.done.load() == static_cast<uint32_t>(s.gen); }

    static void waitDone(Slot& s)
    {
        uint32_t d;
        while ((d = s.done.load()) != static_cast<uint32_t>(s.gen)) s.done.wait(d);
    }

    // Makes the ring's first slot ready: inflates it here unless a thread
    // has it; meanwhile inflates later slots no thread has started. True
    // when the slot holds the result; false when the helper that has it was
    // still not done, and the block went into `own` instead, with its
    // length or minus the error flag in `status`.
    bool finish(char* own, int& status)
    {
        Slot& s = at(0);
        s.queued = false;
        if (claim(s, s.gen)) {
            inflate(&s);
            return true;
        }
        for (size_t i = 1; i < count && !isDone(s); ++i) {
            Slot& t = at(i);
            // t stays queued: finishing it later finds it done.
            if (t.queued && claim(t, t.gen)) publish(t, t.gen);
        }
        if (isDone(s)) return true;
        // The helper only reads the raw block, which stays as it is until
        // the slot is refilled (after the helper is done, see reuse).
        s.busy = true;
        status = inflateInto(s, own);
        return false;
    }

    // Waits, before a slot is refilled, for a helper the owner did not wait
    // for in finish.
    static void reuse(Slot& s)
    {
        if (!s.busy) return;
        waitDone(s);
        s.busy = false;
    }

    // Drops the first n slots of the ring, waiting for any a thread still
    // inflates.
    void dropFront(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            Slot& s = at(i);
            if (s.queued && !claim(s, s.gen)) waitDone(s);
            s.queued = false;
        }
        head = (head + n) % slots.size();
        count -= n;
    }

    void discard() { dropFront(count); }

    // Ring position of the block at `address`, or -1.
    int find(int64_t address)
    {
        for (size_t i = 0; i < count; ++i)
            if (at(i).address == address) return static_cast<int>(i);
        return -1;
    }

    // Where reading ahead goes on from `address`: the address itself inside
    // a range (or without ranges), the start of the next range, or -1 past
    // the last one.
    int64_t nextWanted(int64_t address)
    {
        if (ranges.empty()) return address;
        while (range < ranges.size() && ranges[range].second < address) ++range;
        if (range == ranges.size()) return -1;
        return std::max(address, ranges[range].first);
    }

    void rewindRanges() { range = 0; }

    static void inflate(Slot* s) { s->status = inflateInto(*s, s->out.get()); }

    // Inflates the slot's raw block into out (BGZF_MAX_BLOCK_SIZE bytes);
    // the uncompressed length, or minus the error flag.
    static int inflateInto(const Slot& s, char* out)
    {

        const unsigned char* trailer = s.raw.get() + s.raw_length - BGZF_TRAILER_SIZE;
        uint32_t isize = get32(trailer + 4);
        size_t in_len = static_cast<size_t>(s.raw_length - BGZF_HEADER_SIZE - BGZF_TRAILER_SIZE);
        libdeflate_decompressor* d = threadDecompressor();
        if (!d || isize > static_cast<uint32_t>(BGZF_MAX_BLOCK_SIZE) ||
            libdeflate_deflate_decompress(d, s.raw.get() + BGZF_HEADER_SIZE, in_len, out, isize, nullptr) !=
                LIBDEFLATE_SUCCESS ||
            blockCrc(out, isize) != get32(trailer))
            return -static_cast<int>(kZlibError);
        return static_cast<int>(isize);
    }
};

// ---------------------------------------------------------------- shared blocks

// The last blocks that the handles of one file inflated first after a seek,
// which is where a region's reading starts. A reader that seeks into one of
// them copies it instead of inflating it again. Only the first blocks after
// a seek are offered and asked for, so a long sequential read costs nothing
// here.
struct BGZFHandle::SharedBlocks {
    // Enough for a couple of blocks per walker of a large run.
    static constexpr size_t kEntries = 64;
    // Blocks after a seek that are offered and looked for.
    static constexpr int kFirstBlocks = 2;

    struct Entry {
        int64_t address = -1;
        int64_t next = 0;
        int length = 0;
        uint64_t used = 0;
        std::unique_ptr<char[]> data;
    };

    std::mutex mutex;
    std::vector<Entry> entries{kEntries};
    uint64_t clock = 0;

    // Copies the block at address into out; false when it is not here.
    bool take(int64_t address, char* out, int& length, int64_t& next)
    {
        std::lock_guard lock(mutex);
        for (Entry& e : entries) {
            if (e.address != address) continue;
            std::memcpy(out, e.data.get(), static_cast<size_t>(e.length));
            length = e.length;
            next = e.next;
            e.used = ++clock;
            return true;
        }
        return false;
    }

    void put(int64_t address, int64_t next, const char* data, int length)
    {
        std::lock_guard lock(mutex);
        Entry* slot = &entries[0];
        for (Entry& e : entries) {
            if (e.address == address) {
                e.used = ++clock;
                return;
            }
            if (e.used < slot->used) slot = &e;
        }
        if (!slot->data) slot->data.reset(new (std::nothrow) char[BGZF_MAX_BLOCK_SIZE]);
        if (!slot->data) return;
        std::memcpy(slot->data.get(), data, static_cast<size_t>(length));
        slot->address = address;
        slot->next = next;
        slot->length = length;
        slot->used = ++clock;
    }
};

// ---------------------------------------------------------------- handle

BGZFHandle::BGZFHandle(IOHandle* inner, int level)
    : IOHandle(inner && inner->isWrite()), inner_(inner), level_(level)
{
    assert(compressBound(BGZF_BLOCK_SIZE) < BGZF_MAX_BLOCK_SIZE &&
           "compressBound(BGZF_BLOCK_SIZE) < BGZF_MAX_BLOCK_SIZE");
    if (isWrite() && (level_ < 0 || level_ > 9)) level_ = -1;
    (void)init();
}

int BGZFHandle::init()
{
    dropAsyncAfterFailure();
    ahead_.reset();
    codec_ = std::make_unique<Codec>();
    if (!isWrite()) {
        codec_->decompressor.reset(libdeflate_alloc_decompressor());
        if (!codec_->decompressor) {
            flags_ |= kZlibError;
            return -1;
        }
    }
    if (!block_) block_.reset(new char[BGZF_MAX_BLOCK_SIZE]);
    block_length_ = block_offset_ = 0;
    block_address_ = next_address_ = 0;
    cache_.reset();
    cache_length_ = 0;
    cache_address_ = cache_next_address_ = 0;
    block_index_ = block_async_ = 0;
    async_.reset();
    async_pool_ = nullptr;
    async_size_ = 0;
    offset_cb_ = nullptr;
    memory_cb_ = nullptr;
    cb_user_ = nullptr;
    closed_ = false;
    return setBufferSize(BGZF_MAX_BLOCK_SIZE);
}

BGZFHandle::~BGZFHandle()
{
    (void)close();
    reportStats();
    delete inner_;
}

void BGZFHandle::reportStats()
{
    if (!dumpStats()) return;
    if (parent_stats_) {
        std::lock_guard<std::mutex> lock(g_stats_mutex);
        for (int i = 0; i < 4; ++i) parent_stats_->v[i] += stats_.v[i];
        return;
    }
    if (isWrite()) {
        if (stats_.v[0])
            std::fprintf(stderr, "bgzf: %lu/%lu/%lu writes/cwaits/dwaits\n",
                         static_cast<unsigned long>(stats_.v[0]),
                         static_cast<unsigned long>(stats_.v[1]),
                         static_cast<unsigned long>(stats_.v[2]));
    } else if (stats_.v[0]) {
        std::fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n",
                     static_cast<unsigned long>(stats_.v[0]), static_cast<unsigned long>(stats_.v[1]),
                     static_cast<unsigned long>(stats_.v[2]), static_cast<unsigned long>(stats_.v[3]),
                     static_cast<long>(inner_ ? inner_->size() : -1));
    }
}

IOHandle* BGZFHandle::dup()
{
    if (isWrite() || !inner_) {
        flags_ |= kUsageError;
        return nullptr;
    }
    IOHandle* d = inner_->dup();
    if (!d) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return nullptr;
    }
    auto* h = new BGZFHandle(d, level_);
    h->mode_ |= kSharedMode;
    {
        // Walkers clone one source at once: the first of them makes the
        // shared blocks, the others take them.
        static std::mutex making;
        std::lock_guard lock(making);
        if (!shared_) shared_ = std::make_shared<SharedBlocks>();
        h->shared_ = shared_;
    }
    if (cache_) h->setReadCache(true);
    h->parent_stats_ = &stats_;
    return h;
}

IOHandle* BGZFHandle::open(const char* path, const char* mode)
{
    if (!inner_) return nullptr;
    IOHandle* h = inner_->open(path, mode);
    if (!h) return nullptr;
    bool given = std::strchr(mode, 'u') != nullptr;
    for (const char* p = mode; *p && !given; ++p) given = *p >= '0' && *p <= '9';
    return new BGZFHandle(h, given ? parseBgzfLevel(mode) : level_);
}

int BGZFHandle::setBufferSize(size_t bytes)
{
    if (!inner_) return 0;
    if (isWrite() && block_offset_ > 0 && flush() != 0) return -1;
    return inner_->setBufferSize(bytes);
}

int64_t BGZFHandle::size()
{
    return inner_ ? inner_->size() : -1;
}

int64_t BGZFHandle::mtime()
{
    return inner_ ? inner_->mtime() : -1;
}

int BGZFHandle::asyncBlocks() const
{
    return async_pool_ ? async_size_ : 0;
}

int BGZFHandle::readAheadBlocks() const
{
    return ahead_ ? static_cast<int>(ahead_->slots.size()) : 0;
}

int64_t BGZFHandle::virtualOffset()
{
    return (block_index_ << 16) | block_offset_;
}

const char* BGZFHandle::errorText() const
{
    if (flags_ & kIOError) {
        if (error_ == 0) return "truncated file";
        // The inner handle may describe its own failure better than strerror.
        return inner_ && inner_->error() == error_ ? inner_->errorText() : std::strerror(error_);
    }
    if (flags_ & kHeaderError) return "corrupted or invalid header";
    if (flags_ & kZlibError) return "zlib error";
    if (flags_ & kUsageError) return "usage error";
    return inner_ ? inner_->errorText() : std::strerror(error_);
}

// ---------------------------------------------------------------- reading

void BGZFHandle::setReadCache(bool on)
{
    if (isWrite() || (on && ahead_)) return;
    if (on && !cache_) {
        cache_.reset(new char[BGZF_MAX_BLOCK_SIZE]);
        cache_length_ = 0;
        cache_address_ = cache_next_address_ = 0;
    } else if (!on) {
        cache_.reset();
        cache_length_ = 0;
    }
}

void BGZFHandle::swapWithCache()
{
    std::swap(block_, cache_);
    std::swap(block_length_, cache_length_);
    std::swap(block_address_, cache_address_);
    std::swap(next_address_, cache_next_address_);
    countStat(stats_.v[3]);
}

void BGZFHandle::moveToCache()
{
    std::swap(block_, cache_);
    cache_length_ = block_length_;
    cache_address_ = block_address_;
    cache_next_address_ = next_address_;
    block_length_ = 0;
    countStat(stats_.v[2]);
}

int BGZFHandle::readBlock()
{
    if (block_length_ != 0) block_offset_ = 0;
    if (!ahead_) return readBlockHere();
    // Reading ahead keeps the inner handle where the ring goes on, so a
    // block copied from the shared ones needs no seek.
    const bool first = shared_ && reads_since_seek_ < SharedBlocks::kFirstBlocks;
    ++reads_since_seek_;
    if (first && takeShared()) return 1;
    const int r = readAheadBlock();
    if (r > 0 && first && block_length_ > 0) shared_->put(block_address_, next_address_, block_.get(), block_length_);
    return r;
}

// The block at the next address from the shared ones, unless the ring
// holds it already.
bool BGZFHandle::takeShared()
{
    if (ahead_->find(next_address_) >= 0) return false;
    int length = 0;
    int64_t next = 0;
    if (!shared_->take(next_address_, block_.get(), length, next)) return false;
    block_address_ = next_address_;
    next_address_ = next;
    block_length_ = length;
    countStat(stats_.v[1]);
    return true;
}

// The synchronous path of readBlock: reads and inflates the block at the
// next address on the calling thread.
int BGZFHandle::readBlockHere()
{
    if (cache_) {
        if (cache_length_ > 0 && cache_address_ == next_address_) {
            int keep = block_offset_;
            swapWithCache();
            block_offset_ = keep;
            if (inner_->seek(next_address_, SEEK_SET) < 0) {
                flags_ |= kIOError;
                error_ = inner_->error();
                return -1;
            }
            return 1;
        }
        if (block_length_ > 0 && cache_address_ < block_address_) moveToCache();
    }
    block_address_ = next_address_;
    unsigned char* buf = scratch();
    int64_t n = inner_->read(buf, BGZF_HEADER_SIZE);
    if (n == 0) {
        block_length_ = 0;
        return 0;
    }
    if (n < 0) {
        // A failed read (a remote object's server gave up) is no corrupt header.
        flags_ |= kIOError;
        error_ = inner_->error();
        return -1;
    }
    int total = n == BGZF_HEADER_SIZE ? checkHeader(buf) : -1;
    if (total < 0) {
        flags_ |= kHeaderError;
        return -1;
    }
    next_address_ += BGZF_HEADER_SIZE;
    int rest = total - BGZF_HEADER_SIZE;
    n = inner_->read(buf + BGZF_HEADER_SIZE, static_cast<size_t>(rest));
    if (n != rest) {
        flags_ |= kIOError;
        error_ = n < 0 ? inner_->error() : 0;
        return -1;
    }
    next_address_ += rest;
    countStat(stats_.v[1]);

    const unsigned char* trailer = buf + total - BGZF_TRAILER_SIZE;
    uint32_t isize = get32(trailer + 4);
    if (isize > static_cast<uint32_t>(BGZF_MAX_BLOCK_SIZE)) {
        flags_ |= kZlibError;
        return -1;
    }
    size_t in_len = static_cast<size_t>(total - BGZF_HEADER_SIZE - BGZF_TRAILER_SIZE);
    // Without an actual-size pointer libdeflate insists on exactly isize bytes.
    if (libdeflate_deflate_decompress(codec_->decompressor.get(), buf + BGZF_HEADER_SIZE, in_len,
                                      block_.get(), isize, nullptr) != LIBDEFLATE_SUCCESS ||
        blockCrc(block_.get(), isize) != get32(trailer)) {
        flags_ |= kZlibError;
        return -1;
    }
    block_length_ = static_cast<int>(isize);
    return 1;
}

void BGZFHandle::setReadAhead(thread_coop* pool, int blocks)
{
    if (isWrite() || !inner_) return;
    if (ahead_) {
        (void)dropReadAhead();
        ahead_.reset();
    }
    if (!pool || pool->num_threads() == 0) return;
    setReadCache(false);
    // Four blocks a worker: the reader finds a block ready even when a
    // helper on a loaded machine stalls for a few blocks' time.
    size_t n = blocks > 0 ? static_cast<size_t>(blocks) : kBlocksPerWorker * pool->num_threads();
    try {
        ahead_ = std::make_unique<ReadAhead>(pool, n);
    } catch (const std::bad_alloc&) {
        ahead_.reset(); // stays synchronous
        return;
    }
    ahead_->read_address = next_address_;
}

void BGZFHandle::setReadAheadRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    if (!ahead_) return;
    std::vector<std::pair<int64_t, int64_t>>& r = ahead_->ranges;
    r.clear();
    for (const auto& [beg, end] : ranges)
        if (end > beg) r.emplace_back(static_cast<int64_t>(beg >> 16), static_cast<int64_t>(end >> 16));
    std::sort(r.begin(), r.end());
    size_t k = 0;
    for (size_t i = 1; i < r.size(); ++i) {
        if (r[i].first <= r[k].second) r[k].second = std::max(r[k].second, r[i].second);
        else r[++k] = r[i];
    }
    if (!r.empty()) r.resize(k + 1);
    ahead_->rewindRanges();
}

// Puts the inner handle at `address` for reading ahead from there.
bool BGZFHandle::moveReadAhead(int64_t address)
{
    ReadAhead& ra = *ahead_;
    ra.ended = false;
    if (ra.read_address == address) return true;
    ra.read_address = address;
    if (inner_->seek(address, SEEK_SET) < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return false;
    }
    return true;
}

// Reads one raw block into the next free slot and hands its inflation to
// the pool. False when nothing more can be read ahead.
bool BGZFHandle::fillReadAhead()
{
    ReadAhead& ra = *ahead_;
    if (ra.ended || ra.count == ra.slots.size()) return false;
    int64_t want = ra.nextWanted(ra.read_address);
    if (want < 0) return false;
    ReadAhead::Slot& s = ra.at(ra.count);
    ReadAhead::reuse(s);
    s.address = want;
    s.error = 0;
    if (want != ra.read_address) {
        // A jump to the next range; a failure waits for a reader that wants it.
        ra.read_address = want;
        if (inner_->seek(want, SEEK_SET) < 0) {
            s.status = -static_cast<int>(kIOError);
            s.error = inner_->error();
            ra.count++;
            ra.ended = true;
            return false;
        }
    }
    unsigned char* buf = s.raw.get();
    int64_t n = inner_->read(buf, BGZF_HEADER_SIZE);
    if (n == 0) {
        ra.ended = true;
        return false;
    }
    ra.count++;
    if (n < 0) {
        s.status = -static_cast<int>(kIOError);
        s.error = inner_->error();
        ra.ended = true;
        return false;
    }
    int total = n == BGZF_HEADER_SIZE ? checkHeader(buf) : -1;
    if (total < 0) {
        s.status = -static_cast<int>(kHeaderError);
        ra.ended = true;
        return false;
    }
    int rest = total - BGZF_HEADER_SIZE;
    n = inner_->read(buf + BGZF_HEADER_SIZE, static_cast<size_t>(rest));
    if (n != rest) {
        s.status = -static_cast<int>(kIOError);
        s.error = n < 0 ? inner_->error() : 0;
        ra.ended = true;
        return false;
    }
    s.raw_length = total;
    s.next = ra.read_address = s.address + total;
    s.status = 0;
    int length = 0;
    int64_t next = 0;
    // Inflated already by another handle of the file: nothing to hand out.
    if (shared_ && shared_->take(s.address, s.out.get(), length, next) && next == s.next) {
        s.status = length;
        return true;
    }
    ra.submit(s);
    return true;
}

int BGZFHandle::readAheadBlock()
{
    ReadAhead& ra = *ahead_;
    int at = ra.find(next_address_);
    if (at < 0) {
        // Not read ahead: drop what the reader has left behind. With nothing
        // ahead and the block wanted, reading ahead starts from it; a block
        // outside the wanted ranges is read here.
        size_t behind = 0;
        while (behind < ra.count && ra.at(behind).address < next_address_) ++behind;
        ra.dropFront(behind);
        if (ra.count > 0 || ra.nextWanted(next_address_) != next_address_) return readBlockBeside();
        if (!moveReadAhead(next_address_)) return -1;
    } else {
        ra.dropFront(static_cast<size_t>(at));
    }
    // Refills in batches once half the ring is used up, so that helpers
    // wake up for several blocks at a time.
    if (ra.count <= ra.slots.size() / 2) {
        const uint64_t before = ra.seq;
        while (fillReadAhead()) {
        }
        // A lone block (a small region's) is inflated here when it is
        // reached; waking a helper for it costs about as much.
        if (ra.seq > before + 1) ra.wake();
    }
    if (ra.count == 0) {
        block_address_ = next_address_;
        block_length_ = 0;
        return 0;
    }
    ReadAhead::Slot& s = ra.at(0);
    int status = 0;
    if (s.queued && !ReadAhead::isDone(s)) ra.late = true;
    const bool inSlot = !s.queued || ra.finish(block_.get(), status);
    if (inSlot) status = s.status;
    ra.dropFront(1);
    block_address_ = s.address;
    if (status < 0) {
        flags_ |= static_cast<unsigned>(-status);
        if (status == -static_cast<int>(kIOError)) error_ = s.error;
        return -1;
    }
    if (inSlot) std::swap(block_, s.out);
    block_length_ = status;
    next_address_ = s.next;
    countStat(stats_.v[1]);
    return 1;
}

// Reads the block at the next address on this thread while blocks further
// on wait in the ring, then puts the inner handle back where reading ahead
// goes on.
int BGZFHandle::readBlockBeside()
{
    ReadAhead& ra = *ahead_;
    if (ra.read_address != next_address_ && inner_->seek(next_address_, SEEK_SET) < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return -1;
    }
    int r = readBlockHere();
    if (ra.count == 0) {
        ra.read_address = next_address_;
        ra.ended = false;
    } else if (inner_->seek(ra.read_address, SEEK_SET) < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return -1;
    }
    return r;
}

// Forgets what was read ahead and puts the inner handle back at the next
// block the reader has not consumed. 0, or -1 when that seek fails.
int BGZFHandle::dropReadAhead()
{
    if (!ahead_) return 0;
    ahead_->discard();
    return moveReadAhead(next_address_) ? 0 : -1;
}

int64_t BGZFHandle::readImpl(void* dst, size_t n, int delim)
{
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (n == 0) return 0;
    assert(!isWrite() && "rw_mode == 0");
    if (isWrite() || !inner_) {
        flags_ |= kUsageError;
        return -1;
    }
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        if (block_offset_ >= block_length_) {
            int r = readBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            if (block_offset_ > block_length_) {
                // A virtual offset past the end of its block: a bad index.
                flags_ |= kIOError;
                error_ = EINVAL;
                return -1;
            }
            continue;
        }
        size_t k = std::min(n - done, static_cast<size_t>(block_length_ - block_offset_));
        const char* src = block_.get() + block_offset_;
        if (delim >= 0) {
            const void* hit = std::memchr(src, delim, k);
            if (hit) {
                k = static_cast<size_t>(static_cast<const char*>(hit) - src) + 1;
                std::memcpy(out + done, src, k);
                block_offset_ += static_cast<int>(k);
                done += k;
                break;
            }
        }
        std::memcpy(out + done, src, k);
        block_offset_ += static_cast<int>(k);
        done += k;
    }
    if (block_length_ > 0 && block_offset_ == block_length_) {
        // Report the position as the start of the next block.
        if (cache_ && block_address_ > cache_address_) moveToCache();
        block_address_ = next_address_;
        block_length_ = 0;
        block_offset_ = 0;
    }
    return static_cast<int64_t>(done);
}

int64_t BGZFHandle::read(void* buf, size_t n)
{
    return readImpl(buf, n, -1);
}

int64_t BGZFHandle::read_until(void* buf, size_t n, int delim)
{
    return readImpl(buf, n, delim & 0xff);
}

int64_t BGZFHandle::seek(int64_t offset, int whence)
{
    if (offset == 0 && whence == SEEK_CUR) {
        if (isWrite() && sync() != 0) return -1;
        return (block_address_ << 16) | block_offset_;
    }
    flags_ &= ~kUsageError;
    if (whence != SEEK_SET || isWrite() || !inner_ || offset < 0) {
        flags_ |= kUsageError;
        return -1;
    }
    int64_t address = offset >> 16;
    int in_block = static_cast<int>(offset & 0xffff);
    if (address == block_address_) {
        if (block_length_ > 0 && in_block > block_length_) {
            flags_ |= kIOError;
            error_ = EINVAL;
            return -1;
        }
        block_offset_ = in_block;
        return offset;
    }
    bool hit = false;
    if (cache_ && cache_length_ > 0 && cache_address_ == address) {
        swapWithCache();
        hit = true;
        if (in_block > block_length_) {
            flags_ |= kIOError;
            error_ = EINVAL;
            return -1;
        }
    } else {
        if (cache_ && block_length_ > 0 && cache_address_ < block_address_) moveToCache();
        block_address_ = next_address_ = address;
        block_length_ = 0;
    }
    block_offset_ = in_block;
    reads_since_seek_ = 0;
    countStat(stats_.v[0]);
    if (ahead_) {
        // A block already read ahead stays; the reader takes it next.
        int at = ahead_->find(address);
        if (at >= 0) {
            ahead_->dropFront(static_cast<size_t>(at));
            return offset;
        }
        ahead_->discard();
        ahead_->rewindRanges();
        return moveReadAhead(address) ? offset : -1;
    }
    if (inner_->seek(hit ? next_address_ : address, SEEK_SET) < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return -1;
    }
    return offset;
}

bool BGZFHandle::checkEOF()
{
    if (!inner_) return false;
    int64_t pos = inner_->seek(0, SEEK_CUR);
    if (pos < 0) return false;
    unsigned char buf[BGZF_EOF_SIZE];
    bool ok = inner_->seek(-BGZF_EOF_SIZE, SEEK_END) >= 0 &&
              inner_->read(buf, BGZF_EOF_SIZE) == BGZF_EOF_SIZE;
    if (inner_->seek(pos, SEEK_SET) < 0) return false;
    return ok && std::memcmp(buf, BGZF_EOF_BLOCK, BGZF_EOF_SIZE) == 0;
}

// ---------------------------------------------------------------- writing

int64_t BGZFHandle::write(const void* buf, size_t n)
{
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (!isWrite() || !inner_ || closed_) {
        flags_ |= kUsageError;
        return -1;
    }
    const char* in = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        size_t k = std::min(n - done, static_cast<size_t>(BGZF_BLOCK_SIZE - block_offset_));
        std::memcpy(block_.get() + block_offset_, in + done, k);
        block_offset_ += static_cast<int>(k);
        done += k;
        if (block_offset_ == BGZF_BLOCK_SIZE && flush() != 0) return -1;
    }
    return static_cast<int64_t>(n);
}

int BGZFHandle::ensureRoom(size_t n)
{
    if (static_cast<size_t>(block_offset_) + n > static_cast<size_t>(BGZF_BLOCK_SIZE)) return flush();
    return 0;
}

bool BGZFHandle::writeRaw(const void* data, size_t n)
{
    if (inner_->write(data, n) != static_cast<int64_t>(n)) {
        flags_ |= kIOError;
        error_ = inner_->error() ? inner_->error() : EIO;
        return false;
    }
    return true;
}

int BGZFHandle::flush()
{
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (!isWrite() || !inner_) {
        flags_ |= kUsageError;
        return -1;
    }
    if (block_offset_ == 0) return 0;
    // The first block after setAsync is compressed here: a part that fits
    // in one block (a small contig's) then costs no task, no wake-up and no
    // block buffers; a larger one hands over the rest as before.
    if (!async_ && async_pool_ && block_index_ > async_first_ && !startAsync()) return -1;
    return async_ ? flushAsync() : flushSync();
}

bool BGZFHandle::startAsync()
{
    try {
        async_ = std::make_unique<AsyncState>(async_pool_, inner_, async_size_, level_, block_index_, &stats_);
    } catch (const std::bad_alloc&) {
        async_.reset();
        flags_ |= kZlibError;
        return false;
    }
    return true;
}

int BGZFHandle::flushSync()
{
    unsigned char* out = scratch();
    int total = deflateBlock(level_, block_.get(),
                             static_cast<size_t>(block_offset_), out);
    if (total < 0) {
        flags_ |= kZlibError;
        return -1;
    }
    if (!writeRaw(out, static_cast<size_t>(total))) return -1;
    // A pool without workers compresses here but still reports offsets the
    // way the asynchronous writer does.
    if (offset_cb_)
        offset_cb_(cb_user_, (block_async_ << 16) | block_offset_, (block_address_ << 16) | block_offset_);
    block_address_ += total;
    ++block_index_;
    ++block_async_;
    block_offset_ = 0;
    return 0;
}

void BGZFHandle::retireWritten(int status, int64_t length)
{
    if (offset_cb_) offset_cb_(cb_user_, (block_async_ << 16) | length, (block_address_ << 16) | length);
    block_address_ += status;
}

int BGZFHandle::flushAsync()
{
    AsyncState& st = *async_;
    Block* b = nullptr;
    try {
        b = st.idle();
    } catch (const std::bad_alloc&) {
        // Fewer blocks in flight; with none at all nothing can be compressed.
        if (st.active.empty()) {
            flags_ |= kZlibError;
            return -1;
        }
    }
    if (!b) {
        b = st.waitOldest();
        assert(b && "b");
        int status = b->status.load();
        if (status < 0) {
            if (status == -1) {
                flags_ |= kZlibError;
            } else {
                flags_ |= kIOError;
                error_ = inner_->error() ? inner_->error() : EIO;
            }
            ++block_async_;
            st.free.push_back(b);
            return -1;
        }
        retireWritten(status, b->length);
        ++block_async_;
    }
    std::swap(b->data, block_);
    b->length = static_cast<uint32_t>(block_offset_);
    b->bidx = block_index_;
    b->status.store(0);
    st.submit(b);
    ++block_index_;
    block_offset_ = 0;
    return 0;
}

int BGZFHandle::sync()
{
    flags_ &= ~kUsageError;
    int r = flags_ ? -1 : 0;
    if (!async_) {
        if (r == 0 && offset_cb_)
            offset_cb_(cb_user_, (block_index_ << 16) | block_offset_, (block_address_ << 16) | block_offset_);
        return r;
    }
    while (Block* b = async_->waitOldest()) {
        int status = b->status.load();
        if (r == 0) {
            if (status >= 0) {
                retireWritten(status, b->length);
            } else {
                if (status == -1) {
                    flags_ |= kZlibError;
                } else {
                    flags_ |= kIOError;
                    error_ = inner_->error() ? inner_->error() : EIO;
                }
                r = -1;
            }
        }
        ++block_async_;
        async_->free.push_back(b);
    }
    assert(block_async_ == block_index_ && "block_async == block_index");
    if (r == 0 && offset_cb_)
        offset_cb_(cb_user_, (block_index_ << 16) | block_offset_, (block_address_ << 16) | block_offset_);
    return r;
}

void BGZFHandle::dropAsync()
{
    // sync() has retired every block; the state's destructor still waits for
    // any task future so no pool thread touches freed blocks.
    async_.reset();
    async_pool_ = nullptr;
    async_size_ = 0;
    offset_cb_ = nullptr;
    memory_cb_ = nullptr;
    cb_user_ = nullptr;
}

int BGZFHandle::setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user,
                         AsyncMemoryCallback memory_cb)
{
    if (!isWrite()) return 0;
    if (async_ || async_pool_ || offset_cb_) {
        int r = sync();
        dropAsync();
        if (r != 0) return -1;
    }
    if (!pool) return 1;
    offset_cb_ = offset_cb;
    memory_cb_ = memory_cb;
    cb_user_ = user;
    const int64_t workers = static_cast<int64_t>(pool->num_threads());
    // Without workers nobody would run the tasks: compress on this thread.
    if (workers == 0) return 1;
    // Four blocks a worker: one in flight per worker would leave workers
    // idle while the writer waits for the oldest and refills one at a time.
    int64_t n = kBlocksPerWorker * workers;
    if (memory_cb) {
        int64_t b = memory_cb(user, 0) / BGZF_MAX_BLOCK_SIZE;
        if (b >= workers && b <= 1024 * workers) n = b;
    }
    // The state itself waits for the second block handed over (see flush).
    async_pool_ = pool;
    async_size_ = static_cast<int>(n);
    async_first_ = block_index_;
    return 1;
}

int BGZFHandle::close()
{
    if (closed_ || !inner_) return 0;
    closed_ = true;
    int r = 0;
    if (isWrite() && abandoned_) {
        dropAsyncAfterFailure();
        r = -1;
    } else if (isWrite()) {
        bool ok = flush() == 0;
        if (ok) ok = setAsync(nullptr, nullptr, nullptr, nullptr) >= 0;
        else dropAsyncAfterFailure();
        if (ok) {
            if (inner_->write(BGZF_EOF_BLOCK, BGZF_EOF_SIZE) == BGZF_EOF_SIZE && inner_->flush() == 0) {
                block_address_ += BGZF_EOF_SIZE;
                ++block_index_;
                ++block_async_;
            } else {
                flags_ |= kIOError;
                error_ = inner_->error() ? inner_->error() : EIO;
                ok = false;
            }
        }
        r = ok ? 0 : -1;
    } else {
        ahead_.reset(); // waits for its tasks
        flags_ &= ~kUsageError;
        r = flags_ ? -1 : 0;
    }
    codec_.reset();
    if (inner_->close() != 0 && r == 0) {
        flags_ |= kIOError;
        error_ = inner_->error() ? inner_->error() : EIO;
        r = -1;
    }
    return r;
}

int BGZFHandle::abandon()
{
    abandoned_ = true;
    return close();
}

void BGZFHandle::dropAsyncAfterFailure()
{
    if (!async_) {
        async_pool_ = nullptr;
        async_size_ = 0;
        return;
    }
    // Retire what is in flight so the blocks can be freed safely; the
    // failure is already recorded in the flags.
    while (Block* b = async_->waitOldest()) {
        ++block_async_;
        async_->free.push_back(b);
    }
    dropAsync();
}

// ---------------------------------------------------------------- copying

// Raw block copying moves the inner handle itself: while it runs the source
// reads on the calling thread, and reading ahead resumes where it stopped.
struct BGZFHandle::ReadAheadPause {
    BGZFHandle* h;
    std::unique_ptr<ReadAhead> saved;
    explicit ReadAheadPause(BGZFHandle* handle) : h(handle), saved(std::move(handle->ahead_)) {}
    ~ReadAheadPause()
    {
        if (!saved) return;
        saved->read_address = h->next_address_;
        h->ahead_ = std::move(saved);
    }
};

int BGZFHandle::readRawBlock(unsigned char* buf, BGZFHandle* dst)
{
    int64_t n = inner_->read(buf, BGZF_HEADER_SIZE);
    if (n == 0) return 0;
    if (n < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return -2;
    }
    int total = n == BGZF_HEADER_SIZE ? checkHeader(buf) : -1;
    if (total < 0) {
        flags_ |= kHeaderError;
        return -2;
    }
    int rest = total - BGZF_HEADER_SIZE;
    n = inner_->read(buf + BGZF_HEADER_SIZE, static_cast<size_t>(rest));
    if (n != rest) {
        flags_ |= kIOError;
        error_ = n < 0 ? inner_->error() : 0;
        return -2;
    }
    if (!dst->writeRaw(buf, static_cast<size_t>(total))) return -3;
    block_address_ += total;
    next_address_ = block_address_;
    dst->block_address_ += total;
    ++dst->block_index_;
    ++dst->block_async_;
    return total;
}

int BGZFHandle::copy(IOHandle* src_handle, int64_t from, int64_t to, OffsetMap* map)
{
    auto* src = dynamic_cast<BGZFHandle*>(src_handle);
    if (!src || src == this) {
        error_ = EINVAL;
        return -1;
    }
    flags_ &= ~kUsageError;
    if (!isWrite() || src->isWrite() || !inner_ || !src->inner_ || flags_) {
        if (!flags_) flags_ |= kUsageError;
        return -1;
    }
    if (from >= to) return 0;
    if (src->dropReadAhead() != 0) return -2;
    ReadAheadPause pause(src);
    const int64_t from_address = from >> 16, to_address = to >> 16;
    const int from_offset = static_cast<int>(from & 0xffff), to_offset = static_cast<int>(to & 0xffff);
    if (src->seek(from, SEEK_SET) < 0) return -2;

    int64_t start = from_address; // where whole blocks begin in src
    if (from_offset > 0) {
        if (src->block_length_ == 0) {
            if (src->readBlock() <= 0 || src->block_offset_ > src->block_length_) {
                if (!src->flags_) {
                    src->flags_ |= kIOError;
                    src->error_ = 0;
                }
                return -2;
            }
        }
        int end = to_address == from_address ? to_offset : src->block_length_;
        if (end > src->block_length_ || end < from_offset) {
            src->flags_ |= kIOError;
            src->error_ = EINVAL;
            return -2;
        }
        int piece = end - from_offset;
        if (block_offset_ + piece > BGZF_BLOCK_SIZE && flush() != 0) return -3;
        if (sync() != 0) return -3;
        if (map) map->emplace(from, (block_address_ << 16) | block_offset_);
        if (write(src->block_.get() + from_offset, static_cast<size_t>(piece)) != piece) return -3;
        if (to_address == from_address) {
            src->block_offset_ = end;
            return 0;
        }
        start = src->next_address_;
    }

    if (flush() != 0 || sync() != 0) return -3;
    if (map) map->emplace(start << 16, block_address_ << 16);

    if (src->inner_->seek(start, SEEK_SET) < 0) {
        src->flags_ |= kIOError;
        src->error_ = src->inner_->error() ? src->inner_->error() : errno;
        return -2;
    }
    src->block_address_ = start;
    src->next_address_ = start;
    src->block_length_ = 0;
    src->block_offset_ = to_offset;
    unsigned char* buf = scratch();
    while (src->block_address_ < to_address) {
        int r = src->readRawBlock(buf, this);
        if (r == 0) {
            src->flags_ |= kIOError;
            src->error_ = 0; // the source ended before `to`
            return -2;
        }
        if (r < 0) return r;
    }
    if (src->block_address_ != to_address) {
        // `to` does not point at a block start of src.
        src->flags_ |= kHeaderError;
        return -2;
    }
    if (async_) async_->next.store(block_index_);

    src->block_offset_ = to_offset;
    if (to_offset > 0) {
        if (src->readBlock() <= 0 || to_offset > src->block_length_) {
            if (!src->flags_) {
                src->flags_ |= kIOError;
                src->error_ = src->block_length_ ? EINVAL : 0;
            }
            return -2;
        }
        src->block_offset_ = to_offset;
        if (write(src->block_.get(), static_cast<size_t>(to_offset)) != to_offset) return -3;
    }
    return 0;
}

int BGZFHandle::copyRest(BGZFHandle* dst)
{
    flags_ &= ~kUsageError;
    if (flags_ || isWrite() || !inner_ || !dst || !dst->isWrite() || !dst->inner_) {
        if (!flags_) flags_ |= kUsageError;
        return -1;
    }
    if (dropReadAhead() != 0) return -1;
    ReadAheadPause pause(this);
    if (block_length_ == 0 && block_offset_ > 0) {
        if (readBlock() <= 0 || block_offset_ > block_length_) {
            if (!flags_) {
                flags_ |= kIOError;
                error_ = block_length_ ? EINVAL : 0;
            }
            return -1;
        }
    }
    if (block_length_ > block_offset_) {
        size_t k = static_cast<size_t>(block_length_ - block_offset_);
        if (dst->write(block_.get() + block_offset_, k) != static_cast<int64_t>(k)) return -1;
        block_offset_ = block_length_;
    }
    if (dst->flush() != 0 || dst->sync() != 0) return -1;
    if (block_length_ > 0) {
        block_address_ = next_address_;
        block_length_ = 0;
        block_offset_ = 0;
    }
    if (inner_->seek(0, SEEK_CUR) != next_address_ && inner_->seek(next_address_, SEEK_SET) < 0) {
        flags_ |= kIOError;
        error_ = inner_->error();
        return -1;
    }
    block_address_ = next_address_;
    unsigned char* buf = scratch();
    for (;;) {
        int r = readRawBlock(buf, dst);
        if (r == 0) break;
        if (r < 0) return -1;
    }
    if (dst->async_) dst->async_->next.store(dst->block_index_);
    return 0;
}
