/*
 * Tabulates log10 genotype likelihoods over the four bases, so that scoring a base call becomes a
 * row lookup. The constructor lists the genotypes, then fills one row per quality and base and,
 * for diploids only, one per pair of mate observations. Each row goes through fillRow, which mixes
 * the four per-base probabilities by the allele counts of each genotype.
 */
#include "algo/vcall/SNPLikelihoodModel.h"

#include <array>
#include <cmath>

#include "algo/vcall/AlleleCount.h"
#include "base/LogSpace.h"

int baseIndex(char b)
{
    switch (b) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
    }
}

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
    // Rows are padded to an even number of doubles: the 35 genotypes of ploidy 4 take 36 slots,
    // the 10 of a diploid stay 10.
    rowLength_ = genotypes_ + (genotypes_ & 1);
    GenotypeCounts g(3, ploidy);
    do counts_.push_back(g.counts);
    while (g.next());

    // The diploid pair table has 1048576 rows of 10 doubles, about 80 MB.
    const size_t rows = kSingleRows + (ploidy == 2 ? size_t(256) * 256 * 16 : 0);
    values_.reset(new double[rows * static_cast<size_t>(rowLength_)]());

    // Library amplification error: the fragment carries another base with
    // probability eps (diploid samples only).
    const double eps = ploidy == 2 ? 1e-4 : 0.0;
    const double keep = pow10(std::log10(1 - eps));
    const double swap = eps > 0 ? pow10(std::log10(eps / 3)) : 0.0;
    auto weight = [&](int c, int f) { return c == f ? keep : swap; };

    std::array<double, 256> err;
    // Quality 20 gives an error of 0.01: 0.99 for the base seen and 0.0033 for each other base.
    for (int q = 0; q < 256; ++q) err[q] = pow10(-q / 10.0);

    double t[4];
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            const std::array<double, 4> p = observation(b, err[q]);
            for (int c = 0; c < 4; ++c) {
                t[c] = 0;
                // Sums over the base f that the fragment may really carry when the chromosome has
                // c.
                for (int f = 0; f < 4; ++f) t[c] += weight(c, f) * p[f];
            }
            fillRow(values_.get() + (static_cast<size_t>(q) * 4 + b) * rowLength_, t);
        }
    // Other ploidies have no storage for pair rows, so the loops below must not run.
    if (ploidy != 2) return;
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2)
            for (int b1 = 0; b1 < 4; ++b1) {
                // A mate of quality 0 carries no observation.
                std::array<double, 4> p1 = observation(b1, err[q1]);
                if (q1 == 0) p1.fill(1.0);
                for (int b2 = 0; b2 < 4; ++b2) {
                    std::array<double, 4> p2 = observation(b2, err[q2]);
                    if (q2 == 0) p2.fill(1.0);
                    for (int c = 0; c < 4; ++c) {
                        t[c] = 0;
                        // Both mates read the same fragment, so their probabilities multiply
                        // inside the sum over f; an amplification error is thereby shared, not
                        // counted twice.
                        for (int f = 0; f < 4; ++f) t[c] += weight(c, f) * p1[f] * p2[f];
                    }
                    fillRow(const_cast<double*>(pair(q1, b1, q2, b2)), t);
                }
            }
}

void SNPLikelihoodModel::fillRow(double* row, const double t[4]) const
{
    const double lp = log10Cached<double>(ploidy_);
    for (int g = 0; g < genotypes_; ++g) {
        const std::vector<int>& c = counts_[g];
        // Dividing by the ploidy averages over the chromosomes: A/C with 0.99 and 0.0033 gives
        // log10(0.4967), about -0.304.
        row[g] = std::log10(c[0] * t[0] + c[1] * t[1] + c[2] * t[2] + c[3] * t[3]) - lp;
    }
}
