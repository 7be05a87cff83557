#include "base/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

TEST(BrentOptimizer, MaximisesParabola)
{
    const BrentOptimizer opt(100, 0.01, 0.01);
    const auto f = [](double x) { return -(x - 0.3) * (x - 0.3); };
    const auto [x, fx] = opt.optimize(f, false, 0, 1, 0.5);
    EXPECT_NEAR(x, 0.3, 0.02);
    EXPECT_NEAR(fx, 0, 4e-4);
    EXPECT_EQ(fx, f(x));

    // Reversed bounds are the same interval.
    const auto reversed = opt.optimize(f, false, 1, 0, 0.5);
    EXPECT_EQ(reversed.first, x);
    EXPECT_EQ(reversed.second, fx);
}

TEST(BrentOptimizer, AgainstReference)
{
    // Maximum of sin(x) - x^2/10 on [0, 3]: cos(x) = x/5, solved with mpmath
    // findroot at 30 digits: x = 1.30644000836951095978, f = 0.79458233756152833555.
    BrentOptimizer opt(100, 1e-10, 1e-10);
    const auto [x, fx] = opt.optimize([](double t) { return std::sin(t) - t * t / 10; }, false,
                                      0, 3, 2.5);
    EXPECT_NEAR(x, 1.30644000836951095978, 1e-8);
    EXPECT_NEAR(fx, 0.79458233756152833555, 1e-15);

    // Binomial log-likelihood of 7 in 20: maximum at p = 0.35.
    opt = BrentOptimizer(100, 1e-9, 1e-9);
    const auto ml = opt.optimize(
        [](double p) { return 7 * std::log(p) + 13 * std::log(1 - p); }, false, 1e-6,
        1 - 1e-6, 0.9);
    EXPECT_NEAR(ml.first, 0.35, 1e-7);

    // Minimising.
    opt = BrentOptimizer(100, 1e-8, 1e-8);
    const auto mn = opt.optimize([](double t) { return (t - 2) * (t - 2) + 1; }, true, 0, 5, 1);
    EXPECT_NEAR(mn.first, 2, 1e-6);
    EXPECT_NEAR(mn.second, 1, 1e-12);
}

TEST(BrentOptimizer, OneIterationReturnsBetterOfStartAndFirstStep)
{
    const BrentOptimizer opt(1, 0.01, 0.01);
    int calls = 0;
    const auto f = [&calls](double x) {
        ++calls;
        return -(x - 0.3) * (x - 0.3);
    };
    const auto [x, fx] = opt.optimize(f, false, 0, 1, 0.5);
    // From the middle the first step is golden-section towards the lower end.
    EXPECT_EQ(x, 0.5 + 0.3819659948348999 * (0 - 0.5));
    EXPECT_EQ(fx, -(x - 0.3) * (x - 0.3));
    EXPECT_EQ(calls, 2);

    // When the first step is worse, the start is kept.
    const auto [x2, fx2] = opt.optimize([](double t) { return -std::fabs(t - 0.5); }, false, 0, 1, 0.5);
    EXPECT_EQ(x2, 0.5);
    EXPECT_EQ(fx2, 0.0);
}

TEST(BrentOptimizer, ConstantFunctionKeepsStart)
{
    const BrentOptimizer opt(30, 0.01, 0.01);
    for (bool minimise : {false, true}) {
        const auto [x, fx] = opt.optimize([](double) { return 2.5; }, minimise, -3, 4, 1.25);
        EXPECT_EQ(x, 1.25);
        EXPECT_EQ(fx, 2.5);
    }
}

}  // namespace

// Points whose value is not a number: they lose to any number, and when
// every value is NaN the start stays.
TEST(BrentOptimizer, NotANumberNeverStaysBest)
{
    const double nan = std::nan("");
    struct Case {
        const char* what;
        int maxIterations;
        double start;
        std::function<double(double)> f;
        double expectX;  // NaN: anything but the start, with a numeric value
    };
    const auto parabola = [](double x) { return -(x - 0.3) * (x - 0.3); };
    const Case cases[] = {
        // The start alone is NaN (a likelihood undefined at its bound): the
        // search moves off it.
        {"NaN first", 1000, 0.0, [&](double x) { return x == 0 ? nan : parabola(x); }, nan},
        // The first step lands where the function is undefined: the start
        // stays best after one iteration, and the optimum is a number.
        {"NaN later, one step", 1, 0.5, [&](double x) { return x < 0.35 ? nan : parabola(x); }, 0.5},
        {"NaN later", 100, 0.5, [&](double x) { return x < 0.35 ? nan : parabola(x); }, nan},
        {"all NaN", 100, 0.25, [&](double) { return nan; }, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BrentOptimizer opt(c.maxIterations, 0.001, 0.001);
        const auto [x, fx] = opt.optimize(c.f, false, 0, 1, c.start);
        if (std::isnan(c.expectX)) {
            EXPECT_NE(x, c.start);
            EXPECT_FALSE(std::isnan(fx));
            EXPECT_EQ(fx, c.f(x));
        } else {
            EXPECT_EQ(x, c.expectX);
        }
        // Minimising follows the same rule.
        const auto [xm, fm] = opt.optimize([&](double t) { return -c.f(t); }, true, 0, 1, c.start);
        EXPECT_EQ(xm, x);
        EXPECT_TRUE(std::isnan(fm) == std::isnan(fx));
    }
    // NaN later: the best value is the parabola's top within the defined part.
    const BrentOptimizer opt(100, 0.001, 0.001);
    const auto [x, fx] = opt.optimize([&](double t) { return t < 0.35 ? nan : parabola(t); }, false, 0, 1, 0.5);
    EXPECT_GE(x, 0.35);
    EXPECT_LT(x, 0.36);
}
