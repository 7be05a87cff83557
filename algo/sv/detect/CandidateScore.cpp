/*
 * Turns measured features into ranking scores: each is clamped to its range, measured from the
 * lower end and weighted, and the sum is floored at zero so penalties cannot push it below.
 */
#include "algo/sv/detect/CandidateScore.h"

#include <algorithm>

namespace sv {

double scoreTerm(double x, const ScoreTriplet& t)
{
    if (x <= t.low) return 0.0;
    // With t1, x = 23 gives (23 - 6) * 11 / 34 = 5.5.
    return (std::min(x, t.high) - t.low) * t.weight;
}

double pairScore(const ScoreParams& p, bool weighted, double f1, double f2, double f3, double f4, double f5,
                 double f6, double f7, double f8, double f9)
{
    const double s = scoreTerm(f1, p.t1) + scoreTerm(f2, p.t2) + scoreTerm(f3, p.t3) + scoreTerm(f4, p.t4) +
                     scoreTerm(f5, p.t5) + scoreTerm(-f6, p.t6) + scoreTerm(-f7, p.t7) + scoreTerm(f8, p.t8) +
                     scoreTerm(f9, p.t9) / (weighted ? 1.0 : 10.0);
    return std::max(0.0, s);
}

double insertionScore(const ScoreParams& p, uint64_t normal1, uint64_t normal2, uint64_t tumour1, uint64_t tumour2,
                      uint64_t dist1, uint64_t dist2, double a, double b, double c, double e, double h)
{
    double s = scoreTerm(a, p.t1) + scoreTerm(b, p.t2) + scoreTerm(c, p.t10) + scoreTerm(double(normal1), p.t4) +
               scoreTerm(double(normal2), p.t4);
    // The distance is negated as a signed value.
    const auto side = [&](uint64_t tumour, uint64_t dist) {
        // Integer division drops partial tens: 19 tumour reads count as 1 and give 3.2. A distance
        // of 120 gives (600 - 120) / 60 = 8, so that side scores 8.
        return std::max(scoreTerm(double(tumour / 10), p.t5), scoreTerm(-double(int64_t(dist)), p.t6));
    };
    s += std::min(side(tumour1, dist1), side(tumour2, dist2));
    s += scoreTerm(e, p.t8) + scoreTerm(h, p.t9) / 10.0;
    return std::max(0.0, s);
}

} // namespace sv
