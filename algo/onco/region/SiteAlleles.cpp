/*
 * Ranks the alleles of one read in a single pass over its likelihood row and judges from the gap
 * between the top two whether the read tells them apart.
 */
#include "algo/onco/region/SiteAlleles.h"

#include <limits>

namespace onco {

namespace {

constexpr double kTieTolerance = 1e-6;
constexpr double kInformative = 0.2;

} // namespace

BestAllele bestAlleleOf(const double* row, size_t columns)
{
    int best = -1, second = -1;
    for (size_t c = 0; c < columns; ++c) {
        const double v = row[c];
        // A displaced leader becomes the runner-up: {-1.0, -1.5, -0.2} ends with best 2, second 0.
        if (best < 0 || v > row[best] + kTieTolerance) {
            second = best;
            best = int(c);
        } else if (second < 0 || v > row[second] + kTieTolerance) {
            second = int(c);
        }
    }
    BestAllele b;
    b.best = best;
    b.second = second;
    b.margin = best >= 0 && second >= 0 ? row[best] - row[second] : std::numeric_limits<double>::quiet_NaN();
    // A single column is informative only against nothing: never.
    b.informative = b.margin > kInformative;
    return b;
}

} // namespace onco
