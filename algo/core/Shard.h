#pragma once

#include <cstdint>

// One piece of the traversal: a region of one contig handed to one walker.
// The name is borrowed from the run's contig table, so two shards are on the
// same contig exactly when their pointers are equal.
struct Shard {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;           // exclusive
    int32_t unit = 0;           // index of the traversal entry it was cut from
    int32_t seq = 0;            // generation order, from 0 without gaps
    const void* source = nullptr; // the entry it came from; carried, never read
};

// Collection order: by traversal unit, then by sequence number.
struct ShardOrder {
    bool operator()(const Shard& a, const Shard& b) const
    {
        return a.unit != b.unit ? a.unit < b.unit : a.seq < b.seq;
    }
};

// Name of the pseudo-contig of reads without coordinates.
inline constexpr const char* kNoCoor = "NO_COOR";
