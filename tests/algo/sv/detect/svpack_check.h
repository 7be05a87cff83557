#pragma once

// Per-base reference versions of the packed-sequence matchers, written on
// plain strings, and the randomized comparison of the word-wise versions
// against them (used by the tests and by `bench_svpack check`).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace svcheck {

int64_t refForward(const std::string& x, int64_t xBase, const std::string& y, int64_t yBase, int64_t n);
int64_t refBackward(const std::string& x, int64_t xBase, const std::string& y, int64_t yBase, int64_t n);

// Packs letters at base offset `phase` of a fresh word array.
std::vector<uint64_t> packAt(const std::string& s, uint32_t phase);

struct CheckTotals {
    uint64_t cases = 0;
    uint64_t differences = 0;
    // How often the matchers accepted: the planted cases must reach the
    // acceptance paths, not only the early rejections.
    uint64_t partialAccepted = 0;
    uint64_t seedTried = 0;
    uint64_t seedAccepted = 0;
    uint64_t longestRun = 0;
};

// count random cases from seed: lengths 1-600 at every bit phase, shifts
// -20..+20 around facing junctions, planted exact runs, single mismatches
// and repeats. Each difference is described on `log` (the first few).
CheckTotals runPackCheck(uint64_t seed, uint64_t count, FILE* log);

// One data record of an evidence file: its side and texts.
struct DataRecord {
    char side = 'L';
    std::string ref, alt;
};

// The data records of an evidence file (block-compressed or plain);
// false, with the reason on log, when it cannot be read.
bool readDataRecords(const char* path, std::vector<DataRecord>& out, FILE* log);

struct RoundTrip {
    uint64_t records = 0;
    uint64_t mismatches = 0; // decoded texts differ from the record's
    uint64_t refused = 0;    // letters other than A, C, G, T
};

// Packs every record (ALT as the clip, REF as the anchor) and decodes it
// back: clipText, anchorText, readText and its junction offset.
RoundTrip roundTrip(const std::vector<DataRecord>& records);

// Entries of the 16-bit reverse-complement table that differ from the
// per-base complement of their eight bases.
uint64_t reverseTableDifferences();

} // namespace svcheck
