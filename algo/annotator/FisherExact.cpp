/*
 * Computes strand-bias statistics for 2x2 tables: an exact test p-value and a log ratio. The test
 * walks from the observed table towards both extremes with row and column sums fixed, asks
 * hypergeometricProb for the probability of each table on the way, and sums those no likelier than
 * the observed one.
 */
#include "algo/annotator/FisherExact.h"

#include <algorithm>
#include <cmath>

#include "base/LogSpace.h"

double hypergeometricProb(const int t[4])
{
    const int a = t[0], b = t[1], c = t[2], d = t[3];
    const double l = log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) + log10Factorial(b + d) -
                     log10Factorial(a) - log10Factorial(b) - log10Factorial(c) - log10Factorial(d) -
                     log10Factorial(a + b + c + d);
    return pow10(l);
}

double fisherExactTest(const int* targetTotal, int t[4], bool oneSided)
{
    const double n = static_cast<double>(t[0]) + t[1] + t[2] + t[3];
    const double target = targetTotal ? *targetTotal : 200;
    // With no target given, totals above 400 shrink to about 200: {300, 100, 50, 50} becomes {120,
    // 40, 20, 20}.
    if (n > 2 * target)
        for (int i = 0; i < 4; ++i) t[i] = static_cast<int>(t[i] * (target / n));
    const double p0 = hypergeometricProb(t);
    // The slack keeps equally likely tables in the sum despite rounding in the logarithms.
    const double tolerance = p0 * (1 + 1e-10);
    const int start[4] = {t[0], t[1], t[2], t[3]};

    double s1 = 0;
    bool m1 = true;
    while (t[0] > 0 && t[3] > 0) {
        --t[0], ++t[1], ++t[2], --t[3];
        const double p = hypergeometricProb(t);
        if (p <= tolerance)
            s1 += p;
        else
            m1 = false;
    }
    std::copy(start, start + 4, t);
    double s2 = 0;
    bool m2 = true;
    while (t[1] > 0 && t[2] > 0) {
        ++t[0], --t[1], --t[2], ++t[3];
        const double p = hypergeometricProb(t);
        if (p <= tolerance)
            s2 += p;
        else
            m2 = false;
    }
    double p;
    // One-sided keeps the side without any likelier table; if both qualify, the smaller sum.
    if (!oneSided)
        p = p0 + s1 + s2;
    else
        p = m1 && (!m2 || s1 < s2) ? p0 + s1 : p0 + s2;
    return std::min(1.0, p);
}

double strandOddsRatio(const int table[4])
{
    const double rf = table[0] + 1.0, rr = table[1] + 1.0, af = table[2] + 1.0, ar = table[3] + 1.0;
    const double refRatio = std::min(rf, rr) / std::max(rf, rr);
    const double altRatio = std::min(af, ar) / std::max(af, ar);
    return std::log(refRatio * (rr * af / (rf * ar) + rf * ar / (rr * af)) / altRatio);
}
