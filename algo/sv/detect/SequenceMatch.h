#pragma once

// Comparisons of packed sequences (PackedBases.h): run lengths found 32
// bases at a time, the overlap test around two facing junctions, and the
// extension of a junction seed found through a SeedIndex.

#include <cstdint>
#include <vector>

#include "algo/sv/detect/PackedBases.h"

namespace sv {

// Leading positions t < n where X[xBase + t] == Y[yBase + t]: the first
// mismatch, or n; 0 when n < 1. Bases are buffer offsets.
int64_t forwardMatchLength(const uint64_t* X, uint64_t xBase, const uint64_t* Y, uint64_t yBase, int64_t n);
// The same going down from X[xBase] and Y[yBase] (t = 0, 1, ...).
int64_t backwardMatchLength(const uint64_t* X, uint64_t xBase, const uint64_t* Y, uint64_t yBase, int64_t n);

// Y placed with Y[0] facing X index `shift`. X is a reverse buffer (X index
// j is buffer base xOffset + j), Y a packed record (clip first). Any
// overlap length is compared, below 32 bases too.
struct PartialMatchQuery {
    const uint64_t* X = nullptr;
    uint32_t xLen = 0;
    uint32_t xOffset = 0;
    const uint64_t* Y = nullptr;
    uint32_t yLen = 0;
    int32_t shift = 0;
    uint32_t minOverlap = 0;
    uint32_t xJunction = 0;
    uint32_t yJunction = 0;
    uint32_t minFlank = 0;
};

struct PartialMatch {
    int32_t xStart = 0;
    int32_t yStart = 0;
    int32_t overlapLen = 0;
    // Accepted: the matched lengths right and left of X's junction.
    uint32_t rightRun = 0;
    uint32_t leftRun = 0;
};

// True when rejected.
bool checkPartialMatch2(const PartialMatchQuery& q, PartialMatch& out);

// Finds Y's junction seed in X and extends it both ways. X is the reverse
// buffer of record A (junction at xJunction, A's anchor_len), Y the packed
// sequence of record B, key and ySeedPos B's junction_seed and
// seed_offset.
struct SeedQuery {
    const uint64_t* X = nullptr;
    uint32_t xLen = 0;
    const uint64_t* Y = nullptr;
    uint32_t yLen = 0;
    uint64_t key = 0;
    const SeedIndex* index = nullptr;
    int32_t ySeedPos = 0;
    uint32_t k = 0;
    uint32_t minLen = 0;
    uint32_t xJunction = 0;
    uint32_t minFlank = 0;
    char side = 'L'; // A's side
};

struct SeedMatch {
    int32_t xMatchStart = 0;
    int32_t yMatchStart = 0;
    int32_t total = 0;
    int32_t leftLen = 0;
    int32_t rightLen = 0;
    int32_t offset = 0; // how far Y's junction lies right of X's
    // In: A's pos (less one for side 'R'); out: moved by the accepted match.
    int64_t posAdj = 0;
};

// True when rejected; the first accepted seed position (highest X index)
// wins.
bool extendSeedMatch(const SeedQuery& q, SeedMatch& out);

} // namespace sv
