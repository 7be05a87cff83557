// DPSI against scipy's digamma (tests/base/data/digamma_scipy.txt, written by
// bench/vqsr/vqsr_fixtures.py) over six decades, including the half-integer
// arguments of the recalibration model's Wishart expectation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "base/SpecialFunctions.h"

TEST(Digamma, MatchesScipy)
{
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/base/data/digamma_scipy.txt");
    std::string comment;
    std::getline(in, comment);
    int count = 0;
    for (double x, want; in >> x >> want; ++count) {
        const double got = DPSI(x);
        // Relative, except near the root at 1.4616... where the value itself vanishes.
        EXPECT_LE(std::fabs(got - want), 1e-13 * std::max(std::fabs(want), 1.0)) << "x=" << x;
    }
    EXPECT_GE(count, 200);
}
