#include "readdata/reads/ReadArena.h"

#include <cstdlib>

struct ReadArena::Chunk {
    ReadArena* owner; // null once the arena is gone
    size_t used;      // bytes handed out, header included
    size_t live;      // blocks not yet released
};

namespace {

constexpr size_t roundUp(size_t n) { return (n + ReadArena::kAlign - 1) & ~(ReadArena::kAlign - 1); }
constexpr size_t kHeader = roundUp(sizeof(void*) + 2 * sizeof(size_t));

} // namespace

ReadArena::~ReadArena()
{
    // A chunk still holding blocks is freed by the release of its last one.
    for (Chunk* c : all_) {
        if (c->live == 0)
            std::free(c);
        else
            c->owner = nullptr;
    }
}

void* ReadArena::allocate(size_t bytes)
{
    if (bytes > kMaxBlock) return nullptr;
    const size_t size = roundUp(bytes == 0 ? 1 : bytes);
    if (!current_ || current_->used + size > kChunkBytes) {
        Chunk* next = nullptr;
        if (!idle_.empty()) {
            next = idle_.back();
            idle_.pop_back();
        } else {
            next = static_cast<Chunk*>(std::aligned_alloc(kChunkBytes, kChunkBytes));
            if (!next) return nullptr;
            next->owner = this;
            next->live = 0;
            all_.push_back(next);
        }
        next->used = kHeader;
        // A chunk whose blocks are all gone goes back at once; otherwise the
        // release of its last block does it.
        if (current_ && current_->live == 0) idle_.push_back(current_);
        current_ = next;
    }
    void* p = reinterpret_cast<char*>(current_) + current_->used;
    current_->used += size;
    ++current_->live;
    return p;
}

void ReadArena::release(void* block)
{
    auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t(kChunkBytes - 1));
    if (--c->live != 0) return;
    ReadArena* owner = c->owner;
    if (!owner)
        std::free(c);
    else if (c == owner->current_)
        c->used = kHeader; // empty: start it over
    else
        owner->idle_.push_back(c);
}
