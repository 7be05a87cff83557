#include "base/JavaRandom.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

// The JDK's StrictMath.log: the classic freely distributable log of the
// 1990s math library, reduced to [sqrt(2)/2, sqrt(2)) and a minimax series in
// s = f / (2 + f). The C library's log may differ in the last bit, which would
// change the Gaussian draws, so the same steps are taken here. Callers pass
// 0 < x < 1 only, but every input gets the usual answer.
double strictLog(double x)
{
    auto d = [](uint64_t bits) { return std::bit_cast<double>(bits); };
    const double ln2Hi = d(0x3FE62E42FEE00000), ln2Lo = d(0x3DEA39EF35793C76);
    const double lg1 = d(0x3FE5555555555593), lg2 = d(0x3FD999999997FA04), lg3 = d(0x3FD2492494229359),
                 lg4 = d(0x3FCC71C51D8E78AF), lg5 = d(0x3FC7466496CB03DE), lg6 = d(0x3FC39A09D078C69F),
                 lg7 = d(0x3FC2F112DF3E5244);
    const double two54 = 0x1.0p54;

    uint64_t bits = std::bit_cast<uint64_t>(x);
    auto hx = static_cast<int32_t>(bits >> 32);
    const auto lx = static_cast<uint32_t>(bits);
    int32_t k = 0;
    if (hx < 0x00100000) {
        if (((hx & 0x7fffffff) | static_cast<int32_t>(lx)) == 0) return -HUGE_VAL;
        if (hx < 0) return std::nan("");
        k -= 54;
        x *= two54;
        bits = std::bit_cast<uint64_t>(x);
        hx = static_cast<int32_t>(bits >> 32);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    const int32_t half = (hx + 0x95f64) & 0x100000;
    // x or x/2, whichever lies in [sqrt(2)/2, sqrt(2)).
    bits = (static_cast<uint64_t>(static_cast<uint32_t>(hx | (half ^ 0x3ff00000))) << 32) | (bits & 0xffffffffu);
    x = std::bit_cast<double>(bits);
    k += half >> 20;
    const double f = x - 1.0;
    const double dk = k;
    if ((0x000fffff & (2 + hx)) < 3) { // |f| < 2^-20
        if (f == 0) return k == 0 ? 0.0 : dk * ln2Hi + dk * ln2Lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * ln2Hi - ((r - dk * ln2Lo) - f);
    }
    const double s = f / (2.0 + f);
    const double z = s * s;
    int32_t i = hx - 0x6147a;
    const double w = z * z;
    const int32_t j = 0x6b851 - hx;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    i |= j;
    const double r = t2 + t1;
    if (i > 0) {
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * ln2Hi - ((hfsq - (s * (hfsq + r) + dk * ln2Lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * ln2Hi - ((s * (f - r) - dk * ln2Lo) - f);
}

} // namespace

namespace JavaUtil {

Random::Random(int64_t seed) : seed_((static_cast<uint64_t>(seed) ^ kMultiplier) & kMask) {}

int32_t Random::next(int bits)
{
    step();
    // The JDK casts the shifted state to int: the low 32 bits, two's complement.
    return static_cast<int32_t>(static_cast<uint32_t>(seed_ >> (48 - bits)));
}

int32_t Random::nextInt(int32_t n)
{
    assert(n >= 0);
    if ((n & -n) == n) return static_cast<int32_t>((static_cast<int64_t>(n) * next(31)) >> 31);
    int32_t v, r;
    do {
        v = next(31);
        r = v % n;
        // v - r + (n - 1) in 32-bit two's complement: negative once it wraps.
    } while (static_cast<int32_t>(static_cast<uint32_t>(v - r) + static_cast<uint32_t>(n - 1)) < 0);
    return r;
}

bool Random::nextBoolean()
{
    return next(1) != 0;
}

double Random::nextGaussian()
{
    if (haveNextNextGaussian_) {
        haveNextNextGaussian_ = false;
        return nextNextGaussian_;
    }
    double x1, x2, s;
    do {
        x1 = 2 * nextDouble() - 1;
        x2 = 2 * nextDouble() - 1;
        s = x1 * x1 + x2 * x2;
    } while (s >= 1 || s == 0);
    const double multiplier = std::sqrt(-2 * strictLog(s) / s);
    nextNextGaussian_ = x2 * multiplier;
    haveNextNextGaussian_ = true;
    return x1 * multiplier;
}

int32_t Random::deriveSeed()
{
    step();
    return next(32);
}

} // namespace JavaUtil
