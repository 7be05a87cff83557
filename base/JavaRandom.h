#pragma once

// The 48-bit linear congruential generator of the JDK's java.util.Random,
// reproduced bit for bit so that a seed gives the very draws users see from
// the tools we are compared with (sampling in the coverage metrics, model
// initialisation in recalibration). Not safe for concurrent use: every
// thread that draws owns its generator.

#include <cstdint>

namespace JavaUtil {

class Random {
public:
    explicit Random(int64_t seed);

    // The top `bits` (1 to 32) of the next state, as a signed 32-bit value.
    int32_t next(int bits);
    // Uniform in [0, 1) with 53 random bits, from two steps: next(26) then
    // next(27). Both states come from the current one, so the two
    // multiplications do not wait for each other (sampling loops draw
    // hundreds of millions of these).
    double nextDouble()
    {
        constexpr uint64_t kMultiplier2 = kMultiplier * kMultiplier;
        constexpr uint64_t kAddend2 = kAddend * kMultiplier + kAddend;
        const uint64_t first = (seed_ * kMultiplier + kAddend) & kMask;
        const uint64_t second = (seed_ * kMultiplier2 + kAddend2) & kMask;
        seed_ = second;
        const auto high = static_cast<int64_t>(first >> (48 - 26));
        const auto low = static_cast<int64_t>(second >> (48 - 27));
        return static_cast<double>((high << 27) + low) * 0x1.0p-53;
    }
    bool nextBoolean();
    // Uniform in [0, n): the top 31 bits scaled when n is a power of two,
    // otherwise a remainder, redrawn while the draw falls in the incomplete
    // last block of n values (the 32-bit sum wraps negative there). n >= 0.
    int32_t nextInt(int32_t n);
    // Marsaglia's polar method; every second call returns the cached deviate.
    double nextGaussian();
    // A 32-bit value to seed another generator: one step discarded, then
    // next(32).
    int32_t deriveSeed();

    // The raw 48-bit state (for tests).
    uint64_t state() const { return seed_; }

    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

private:
    void step() { seed_ = (seed_ * kMultiplier + kAddend) & kMask; }

    uint64_t seed_;
    bool haveNextNextGaussian_ = false;
    double nextNextGaussian_ = 0;
};

} // namespace JavaUtil
