#pragma once

// Memory for the reads of one read cache. A cache makes and deletes its
// reads in about the order of their positions, one thread at a time, so
// they are cut from large chunks in order, and a chunk is reused once every
// block cut from it is gone. Loading and releasing a deep window then costs
// a pointer bump and a count per read instead of the general allocator's
// bookkeeping.

#include <cstddef>
#include <cstdint>
#include <vector>

class ReadArena {
public:
    // Blocks are aligned to this and a chunk is this large.
    static constexpr size_t kAlign = 16;
    static constexpr size_t kChunkBytes = size_t(1) << 20;
    // Larger blocks are left to the general allocator.
    static constexpr size_t kMaxBlock = kChunkBytes / 8;

    ReadArena() = default;
    ReadArena(const ReadArena&) = delete;
    ReadArena& operator=(const ReadArena&) = delete;
    // Chunks that still hold blocks outlive the arena and are freed with
    // their last block. Emptied chunks are kept for reuse until then: the
    // memory held is that of the fullest window.
    ~ReadArena();

    // A block of at least `bytes`, or null when it is larger than kMaxBlock
    // or no memory is left.
    void* allocate(size_t bytes);
    // Gives back a block of any arena, on the thread that uses that arena.
    static void release(void* block);

    // Chunks in use or kept for reuse.
    size_t chunkCount() const { return all_.size(); }
    size_t idleCount() const { return idle_.size(); }

private:
    struct Chunk;

    Chunk* current_ = nullptr;
    std::vector<Chunk*> idle_; // emptied, not current
    std::vector<Chunk*> all_;
};
