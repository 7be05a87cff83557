/*
 * Produces uniform draws from a 624-word state: fill derives the words from the stored seed, next
 * tempers one word per call, and regenerate renews them all once they are used up.
 */
#include "algo/cnv/segment/MTRandom.h"

namespace {
constexpr uint32_t kTwist[2] = {0u, 0x9908B0DFu};
constexpr int kShift = 397;
}  // namespace

MTRandom::MTRandom(int32_t seed) : seed_(seed)
{
    fill();
}

void MTRandom::seed(int32_t value)
{
    // -1 means reuse, so it can be stored as a seed only through the constructor.
    if (value != -1) seed_ = value;
    fill();
}

void MTRandom::fill()
{
    uint32_t x = static_cast<uint32_t>(seed_);
    for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
    for (uint32_t& word : state_) {
        x = 69069u * x + 1u;
        word = x;
    }
}

void MTRandom::regenerate()
{
    // In index order and in place: words from 227 on read words already
    // regenerated in this pass, and word 623 reads the new word 0.
    for (int k = 0; k < kStateSize; ++k) {
        uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % kStateSize] & 0x7FFFFFFFu);
        state_[k] = state_[(k + kShift) % kStateSize] ^ (y >> 1) ^ kTwist[y & 1u];
    }
    position_ = 0;
}

double MTRandom::next()
{
    // The position starts at the end, so a new generator regenerates before its first draw.
    if (position_ == kStateSize) regenerate();
    uint32_t y = state_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    double u = static_cast<double>(y) * 2.3283064365386963e-10;
    // A zero word would give exactly 0.
    if (u <= 0.0) return 1.1641532185403984e-10;
    if (u >= 1.0) return 0.9999999998835847;
    return u;
}

MTRandom& processRandom()
{
    static MTRandom generator(25);
    return generator;
}
