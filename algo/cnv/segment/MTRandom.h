#pragma once

#include <cstdint>

// The segmentation's uniform generator: the 32-bit Mersenne Twister with an
// LCG-69069 seeding and a double conversion that never returns 0 or 1, so
// that a seeded run draws the same numbers as the R tools the copy-number
// results are compared with.
class MTRandom {
public:
    static constexpr int32_t kStateSize = 624;

    explicit MTRandom(int32_t seed);
    virtual ~MTRandom() = default;

    // -1 re-uses the stored seed. Only the state is refilled: the position
    // stays, so the next draw is the new state's word at that position.
    void seed(int32_t value);
    // Refills the state from the stored seed.
    void reseed() { seed(-1); }
    // The next draw, strictly between 0 and 1.
    double next();

    int32_t storedSeed() const { return seed_; }

private:
    void fill();
    void regenerate();

    uint32_t state_[kStateSize];
    int32_t position_ = kStateSize;
    int32_t seed_;
};

// The process-wide generator, seeded with 25 on first use; segmentation
// runs one at a time, so it is not locked.
MTRandom& processRandom();
