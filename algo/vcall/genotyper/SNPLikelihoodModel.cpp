#include "algo/vcall/genotyper/SNPLikelihoodModel.h"

#include <algorithm>
#include <array>
#include <thread>
#include <cmath>

#include "algo/annotator/AlleleCount.h"
#include "base/LogSpace.h"

const uint8_t kBaseIndex[256] = {
#define X4 4, 4, 4, 4
#define X16 X4, X4, X4, X4
    X16, X16, X16, X16,                                  // 0-63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,     // 64-79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,     // 80-95: T
    X16, X16, X16, X16, X16, X16, X16, X16, X16, X16,   // 96-255
#undef X16
#undef X4
};

namespace {

// P(observed o | true a) at error probability e, for the four true bases.
std::array<double, 4> observation(int o, double e)
{
    std::array<double, 4> p;
    for (int a = 0; a < 4; ++a) p[a] = a == o ? 1 - e : e / 3;
    return p;
}

} // namespace

SNPLikelihoodModel::SNPLikelihoodModel(int ploidy, int minQual, int cap)
    : minBaseQual(minQual), capBaseQual(cap), ploidy_(ploidy)
{
    genotypes_ = genotypeCount(ploidy, 4);
    rowLength_ = genotypes_ + (genotypes_ & 1);
    GenotypeCounts g(3, ploidy);
    do counts_.push_back(g.counts);
    while (g.next());

    const size_t rows = kSingleRows + (ploidy == 2 ? size_t(256) * 256 * 16 : 0);
    // Every row is written below, so the block is not cleared first.
    values_.reset(new double[rows * static_cast<size_t>(rowLength_)]);

    // Library amplification error: the fragment carries another base with
    // probability eps (diploid samples only).
    const double eps = ploidy == 2 ? 1e-4 : 0.0;
    const double keep = pow10(std::log10(1 - eps));
    const double swap = eps > 0 ? pow10(std::log10(eps / 3)) : 0.0;
    auto weight = [&](int c, int f) { return c == f ? keep : swap; };

    std::array<double, 256> err;
    for (int q = 0; q < 256; ++q) err[q] = pow10(-q / 10.0);

    double t[4];
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            const std::array<double, 4> p = observation(b, err[q]);
            for (int c = 0; c < 4; ++c) {
                t[c] = 0;
                for (int f = 0; f < 4; ++f) t[c] += weight(c, f) * p[f];
            }
            fillRow(values_.get() + (static_cast<size_t>(q) * 4 + b) * rowLength_, t);
        }
    if (ploidy != 2) return;
    // Observation probabilities per (quality, base) and fragment base; a
    // mate of quality 0 carries no observation.
    obs_.resize(256 * 4);
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            obs_[q * 4 + b] = observation(b, err[q]);
            if (q == 0) obs_[q * 4 + b].fill(1.0);
        }
    keep_ = keep;
    swap_ = swap;
    // Pair rows are made per quality pair on first use: most runs see a
    // few dozen qualities, and the whole table would take longer to fill
    // than a small run.
    blockState_.reset(new std::atomic<uint8_t>[256 * 256]);
    for (size_t i = 0; i < 256 * 256; ++i) blockState_[i].store(0, std::memory_order_relaxed);
}

void SNPLikelihoodModel::fillPairBlock(int q1, int q2) const
{
    std::atomic<uint8_t>& state = blockState_[static_cast<size_t>(q1) * 256 + q2];
    uint8_t expected = 0;
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        while (state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
        return;
    }
    const double lp = log10Cached<double>(2);
    for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2) {
            double* row = rowAt(q1, b1, q2, b2);
            const std::array<double, 4>& p1 = obs_[q1 * 4 + b1];
            const std::array<double, 4>& p2 = obs_[q2 * 4 + b2];
            double f[4], t[4], sum = 0;
            for (int x = 0; x < 4; ++x) {
                f[x] = p1[x] * p2[x];
                sum += f[x];
            }
            for (int c = 0; c < 4; ++c) t[c] = keep_ * f[c] + swap_ * (sum - f[c]);
            // AA AC CC AG CG GG AT CT GT TT
            int g = 0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x <= y; ++x, ++g)
                    row[g] = (x == y ? std::log10(2 * t[x]) : std::log10(t[x] + t[y])) - lp;
        }
    state.store(2, std::memory_order_release);
}

void SNPLikelihoodModel::fillRow(double* row, const double t[4]) const
{
    const double lp = log10Cached<double>(ploidy_);
    for (int g = 0; g < genotypes_; ++g) {
        const std::vector<int>& c = counts_[g];
        row[g] = std::log10(c[0] * t[0] + c[1] * t[1] + c[2] * t[2] + c[3] * t[3]) - lp;
    }
    for (int g = genotypes_; g < rowLength_; ++g) row[g] = 0;
}
