/*
 * Turns observed bases and their qualities into log10 likelihoods for the ten diploid genotypes.
 * The direct model works out a base's terms from the allele weights of each genotype; the cached
 * model runs it once over the reference, observed base and quality combinations and afterwards
 * only looks the terms up. Both add into the caller's array, so a pileup is scored by repeated
 * addBase calls on one array that starts at zero. BaseTables is independent of the two models and
 * must be filled by init before it is read.
 */
#include "algo/onco/tnsnv/DiploidModel.h"

#include <cmath>

namespace tnsnv {

namespace {

constexpr double kLog10Half = -0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;

int letterIndex(char c)
{
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
    }
}

} // namespace

void BaseTables::init(int minBaseQual)
{
    baseIndex.fill(4);
    for (int b = 0; b < 4; ++b) baseIndex[static_cast<uint8_t>(kBaseLetters[b])] = static_cast<uint8_t>(b);
    for (int q = 0; q < kQualities; ++q) {
        errorProb[q] = std::pow(10.0, q / -10.0);
        log10OtherProb[q] = std::log10(2 * errorProb[q] / 3);
        passesMinBaseQual[q] = q >= minBaseQual;
        isQ20[q] = q > 19;
    }
    refObsLog10.assign(4 * 4 * 4 * kQualities, 0.0);
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int o = 0; o < 4; ++o)
                for (int q = 0; q < kQualities; ++q) {
                    double v = log10OtherProb[q];
                    // The reference test comes first, so a matching base scores as a match even
                    // when a == r. At q 0 the error is 1, and this entry is log10(0), minus
                    // infinity.
                    if (o == r)
                        v = std::log10(1 - errorProb[q]);
                    else if (o == a)
                        v = std::log10(errorProb[q] / 3);
                    refObsLog10[((static_cast<size_t>(r) * 4 + a) * 4 + o) * kQualities + q] = v;
                }
}

void VarAlleleDiploidModel::fillAlleleWeights(double x, double first[4][kGenotypes], double second[4][kGenotypes])
{
    const double lx = std::log10(x), l1x = std::log10(1 - x);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < kGenotypes; ++g) {
            const int a1 = letterIndex(kGenotypeLetters[2 * g]), a2 = letterIndex(kGenotypeLetters[2 * g + 1]);
            first[r][g] = second[r][g] = kLog10Half;
            // For r = A and x = 0.02, genotype AC gets log10(0.98) for A and log10(0.02) for C.
            // With x = 0 the weight is minus infinity, which pow in addBase turns back into 0.
            if (a1 == a2 || (a1 != r && a2 != r)) continue;
            first[r][g] = a1 == r ? l1x : lx;
            second[r][g] = a2 == r ? l1x : lx;
        }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double x, double f) : extraError(f)
{
    fillAlleleWeights(x, firstAlleleWeight, secondAlleleWeight);
}

void VarAlleleDiploidModel::addBase(int r, int o, uint8_t q, double* acc) const
{
    double L[4] = {0, 0, 0, 0};
    // At q 0 L stays zero, so a genotype gets the log10 of its two weights' sum, 1, and the base
    // adds nothing beyond rounding.
    if (q > 0) {
        const double p = std::pow(10.0, q / -10.0);
        const double logMatch = std::log10(1 - p), logMiss = q / -10.0 - kLog10Three;
        for (int a = 0; a < 4; ++a) {
            if (extraError == 0) {
                L[a] = o == a ? logMatch : logMiss;
                continue;
            }
            double sum = 0;
            for (int m = 0; m < 4; ++m) {
                const double s = m == a ? 1 - extraError : extraError / 3;
                sum += std::pow(10.0, o == m ? logMatch : logMiss) * s;
            }
            L[a] = std::log10(sum);
        }
    }
    for (int g = 0; g < kGenotypes; ++g) {
        const int a1 = letterIndex(kGenotypeLetters[2 * g]), a2 = letterIndex(kGenotypeLetters[2 * g + 1]);
        acc[g] += std::log10(std::pow(10.0, L[a1] + firstAlleleWeight[r][g]) +
                             std::pow(10.0, L[a2] + secondAlleleWeight[r][g]));
    }
}

void VarAlleleDiploidModelWithCache::init(double x, double f)
{
    // addBase accumulates, so the rows must start at zero. Quality 256 wraps to 0, so its rows
    // repeat those of quality 0.
    rows.assign(static_cast<size_t>(4) * 4 * kQualities * kGenotypes, 0.0);
    const VarAlleleDiploidModel direct(x, f);
    for (int r = 0; r < 4; ++r)
        for (int o = 0; o < 4; ++o)
            for (int q = 0; q < kQualities; ++q)
                direct.addBase(r, o, static_cast<uint8_t>(q % 256),
                               &rows[((static_cast<size_t>(r) * 4 + o) * kQualities + q) * kGenotypes]);
}

void VarAlleleDiploidModelWithCache::addBase(int r, int o, uint8_t q, double* acc) const
{
    const double* add = row(r, o, q);
    for (int g = 0; g < kGenotypes; ++g) acc[g] += add[g];
}

} // namespace tnsnv
