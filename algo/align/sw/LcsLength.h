#pragma once

// Length of the longest common subsequence of two byte strings, by the
// bit-parallel column recurrence (64 cells per word operation). Letters
// compare as bytes, exactly as an alignment counts equal columns, so the
// length bounds the equal columns of any alignment of the two strings: a
// cheap test that an alignment cannot reach a match threshold.

#include <cstdint>
#include <vector>

class LcsPattern {
public:
    // Keeps match masks of p[0, n); the bytes need not stay alive.
    void assign(const char* p, int32_t n);
    int32_t size() const { return n_; }

    // LCS length of the pattern and t[0, m).
    int32_t length(const char* t, int32_t m);

private:
    int32_t n_ = 0;
    int32_t words_ = 0;
    int16_t slot_[256] = {};       // byte -> 1 + index of its mask row, 0: absent
    std::vector<uint64_t> masks_;  // one row of words_ per distinct byte
    std::vector<uint64_t> v_;      // column state: a 0 bit per matched pattern row
};

// The LCS length of a and b.
int32_t lcsLength(const char* a, int32_t n, const char* b, int32_t m);
