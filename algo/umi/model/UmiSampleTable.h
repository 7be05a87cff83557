#pragma once

// Reproducible sampling of a family column's observations: at most eight
// observations of a column are classified during big-data training. Lists
// of up to 256 entries are sampled through a table of shuffled positions
// built once; longer lists are shuffled on a per-thread copy. Every shuffle
// uses a fresh MT19937 engine with the same seed, so the draws are the same
// on every run and in every thread.

#include <cstdint>
#include <vector>

#include "algo/umi/model/UmiErrorModel.h"

namespace UMI_MODEL {

inline constexpr int32_t kSampleRows = 256;
inline constexpr int32_t kSampleWidth = 8;
inline constexpr uint32_t kSampleSeed = 41777;

// Shuffles items[0..count) in place with a fresh engine seeded kSampleSeed:
// for i = 0..count-2 swap item i with item i + U(count - 1 - i), U(k) drawn by
// masking each 32-bit output to k's bit width until it is at most k.
void shuffleWithFreshEngine(int32_t* items, int32_t count);
void shuffleWithFreshEngine(uint8_t* entries, int32_t count, int32_t width);

// Row r (1..255): the first min(r + 1, 8) positions of a shuffle of 0..r;
// row 0 and unused slots are 0. Built before first use, read-only after.
const int32_t (&sampleTable())[kSampleRows][kSampleWidth];

// The observations of a list of entries of `width` bytes (2 singles, 4
// pairs) to classify: the list itself when it has at most 8 entries,
// otherwise 8 of its entries in a per-thread buffer that the next call on
// the thread reuses.
ObsRange sampleObservations(ObsRange list, int32_t width);

} // namespace UMI_MODEL
