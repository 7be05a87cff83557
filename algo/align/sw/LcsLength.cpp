#include "algo/align/sw/LcsLength.h"

#include <algorithm>
#include <bit>
#include <cstring>

void LcsPattern::assign(const char* p, int32_t n)
{
    n_ = std::max(n, 0);
    words_ = (n_ + 63) / 64;
    std::memset(slot_, 0, sizeof(slot_));
    masks_.clear();
    int16_t rows = 0;
    for (int32_t i = 0; i < n_; ++i) {
        const uint8_t c = uint8_t(p[i]);
        if (slot_[c] == 0) {
            slot_[c] = ++rows;
            masks_.resize(masks_.size() + size_t(words_), 0);
        }
        masks_[size_t(slot_[c] - 1) * size_t(words_) + size_t(i / 64)] |= uint64_t(1) << (i % 64);
    }
}

int32_t LcsPattern::length(const char* t, int32_t m)
{
    if (n_ == 0 || m <= 0) return 0;
    const size_t W = size_t(words_);
    v_.assign(W, ~uint64_t(0));
    uint64_t* v = v_.data();
    // Per text byte, v' = (v + (v & mask)) | (v & ~mask), the add carried
    // across the words; the 0 bits of v count the LCS so far. Bits above n_
    // match nothing: a carry into them is undone by the v & ~mask term, so
    // they stay set and count as unmatched.
    for (int32_t j = 0; j < m; ++j) {
        const int16_t s = slot_[uint8_t(t[j])];
        if (s == 0) continue;
        const uint64_t* mk = masks_.data() + size_t(s - 1) * W;
        uint64_t carry = 0;
        for (size_t w = 0; w < W; ++w) {
            const uint64_t x = v[w], u = x & mk[w];
            const uint64_t sum = x + u;
            const uint64_t out = sum + carry;
            carry = uint64_t(sum < x) | uint64_t(out < sum);
            v[w] = out | (x & ~mk[w]);
        }
    }
    int32_t ones = 0;
    for (uint64_t w : v_) ones += std::popcount(w);
    return words_ * 64 - ones;
}

int32_t lcsLength(const char* a, int32_t n, const char* b, int32_t m)
{
    thread_local LcsPattern p;
    p.assign(a, n);
    return p.length(b, m);
}
