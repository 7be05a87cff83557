/*
 * Finds a minimum or maximum of a one-variable function without derivatives, by Brent's method.
 * Each round shrinks the bracket [a, b] around x, stepping to the vertex of a parabola through x,
 * w and v, or by golden section when that step is not acceptable. The search works on negated
 * values when maximising, while the returned point keeps the function's own value.
 */
#include "base/BrentOptimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

constexpr double kGolden = 0.3819659948348999;  // (3 - sqrt(5)) / 2

using Point = std::pair<double, double>;

// Within one unit in the last place; +0 and -0 are equal.
bool equalUlp(double a, double b)
{
    if (a == b)
        return true;
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    if ((ia < 0) != (ib < 0))
        return false;
    // Neighbouring doubles of equal sign have bit patterns that differ by 1 as integers.
    return (ia > ib ? ia - ib : ib - ia) <= 1;
}

}  // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f,
                                                   bool minimise, double bound1, double bound2,
                                                   double start) const
{
    // The first-named point wins ties. A point whose value is not a number
    // never stays best against a number (a likelihood undefined at a bound
    // must not end up as the optimum), and of two such the first stays.
    auto better = [minimise](const Point& p, const Point& q) -> const Point& {
        if (std::isnan(p.second))
            return std::isnan(q.second) ? p : q;
        if (minimise)
            return q.second < p.second ? q : p;
        return q.second > p.second ? q : p;
    };
    auto bestOfAll = [&](const Point& best, const std::optional<Point>& previous,
                         const Point& current) -> Point {
        return better(best, previous ? better(*previous, current) : current);
    };

    double a = std::min(bound1, bound2);
    double b = std::max(bound1, bound2);
    double x = start, v = start, w = start;
    double d = 0, e = 0;
    const double fStart = f(start);
    const double gStart = minimise ? fStart : -fStart;
    double gx = gStart, gv = gStart, gw = gStart;

    Point current{start, fStart};
    std::optional<Point> previous;
    Point best = current;
    int iterations = 0;

    for (;;) {
        const double mid = 0.5 * (a + b);
        const double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
        const double tol2 = 2 * tol1;

        // With x in the middle, this stops once b - a is at most 4 * tol1.
        if (std::fabs(x - mid) <= tol2 - 0.5 * (b - a))
            return bestOfAll(best, previous, current);

        bool golden = true;
        // e starts at 0, so the first step is a golden section, before three distinct points
        // exist.
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (gx - gv);
            double q = (x - v) * (gx - gw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
            // r holds the step before last. The parabola is accepted only if it lands inside the
            // bracket and moves less than half that step, which forces the steps to shrink.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = x <= mid ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            // Steps into the larger side: a = 0, b = 10, x = 3 gives e = 7 and u about 5.67.
            e = x < mid ? b - x : a - x;
            d = kGolden * e;
        }

        double u;
        // Never evaluates closer to x than tol1, where differences in f would be mostly rounding.
        if (std::fabs(d) < tol1)
            u = d >= 0 ? x + tol1 : x - tol1;
        else
            u = x + d;

        const double fu = f(u);
        const double gu = minimise ? fu : -fu;
        previous = current;
        current = Point{u, fu};
        best = bestOfAll(best, previous, current);

        // A NaN fails this test, so u becomes a bound and x stays.
        if (gu <= gx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            gv = gw;
            w = x;
            gw = gx;
            x = u;
            gx = gu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            // The equality tests let a worse point replace w or v while these still coincide with
            // x or each other.
            if (gu <= gw || equalUlp(w, x)) {
                v = w;
                gv = gw;
                w = u;
                gw = gu;
            } else if (gu <= gv || equalUlp(v, x) || equalUlp(v, w)) {
                v = u;
                gv = gu;
            }
        }

        if (++iterations >= maxIterations)
            return bestOfAll(best, previous, current);
    }
}
