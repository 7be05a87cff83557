/*
 * Checks the digamma function, the inverse error functions and the Chebyshev series helpers
 * against high-precision references, and checks the exact wording of their error reports. Numeric
 * tests run tables through a shared relative comparison, then test zeros, infinities and NaN
 * separately. Report tests capture standard error around the call, since a fatal case both prints
 * and throws while a warning prints and still returns a value. The report level and the series
 * accuracy are settings kept between calls, so a test that silences reports has to restore the
 * level.
 */
#include "base/SpecialFunctions.h"

#include "base/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// x is the input and want the reference result at the double that x rounds to.
struct Ref {
    double x, want;
};

// References: mpmath 1.3 at 40 digits (psi(0, x); erfinv; erfcinv through
// erfinv(1 - c) or a root of log erfc(x) = log c for tiny c), each at the
// double nearest to the decimal input.
const Ref kDigamma[] = {
    {1, -0.57721566490153286061},     {0.5, -1.9635100260214234794},
    {11, 2.3517525890667211076},      {2.5, 0.70315664064524318723},
    {7.3, 1.9178203356379860984},     {0.25, -4.2274535333762654081},
    {1e-5, -100000.57719921568107},   {-0.5, 0.036489973978576520559},
    {-2.7, -1.1153471291406869883},   {-10.5, 2.3982391295357816134},
    {-15.3, 5.0426773987905316524},   {15, 2.6743466616607937017},
    {100, 4.6001618527380874002},     {123456.789, 11.723642437180376626},
    {1e9, 20.723265836446411156},     {-1e-3, 999.42113819789135457},
};

// The results for 0.05 and 1.95 are not exact mirror images. The two decimals round to doubles
// that don't add up to exactly 2, and the references follow the rounded inputs, so the last digits
// differ.
const Ref kErfcInverse[] = {
    {0.05, 1.3859038243496779285},    {1.95, -1.3859038243496776766},
    {1e-20, 6.6015806223551425656},   {1e-300, 26.209469960516123886},
    {0.5, 0.47693627620446987338},    {0.3, 0.73286907795921686905},
    {1.5, -0.47693627620446987338},   {0.001, 2.3267537655135246664},
    {1e-10, 4.5728249673894852748},   {1.999, -2.3267537655135465806},
    {0.2, 0.9061938024368231977},     {0.0025, 2.137825233881850829},
    {5e-16, 5.7356943549271363729},   {4e-16, 5.75483242187478096},
    {1.9999999999, -4.5728249585449249378},
};

// Values near 1 are the demanding ones here, since erf flattens out and a tiny change in the input
// moves the result a lot.
const Ref kErfInverse[] = {
    {0.5, 0.47693627620446987338},  {-0.9, -1.1630871536766741628},
    {0.999, 2.3267537655135244939}, {0.9999999, 3.7665625816384708887},
    {0.8, 0.90619380243682330954},  {-0.1, -0.088855990494257691974},
};

// The tolerance scales with the reference: at 2e-14, a value of 26.2 may be off by about 5e-13. A
// reference of zero would allow no error at all, so zeros are checked outside the tables. what and
// x serve only the failure message.
void expectRelative(double got, double want, double rel, const char* what, double x)
{
    EXPECT_NEAR(got, want, rel * std::fabs(want)) << what << "(" << x << ")";
}

TEST(SpecialFunctions, DigammaAgainstReference)
{
    for (const Ref& r : kDigamma)
        expectRelative(DPSI(r.x), r.want, 2e-14, "DPSI", r.x);
    // -gamma - 2 ln 2
    EXPECT_NEAR(DPSI(0.5), -0.5772156649015329 - 2 * std::log(2.0), 1e-15);
}

TEST(SpecialFunctions, InverseErrorFunctionsAgainstReference)
{
    for (const Ref& r : kErfcInverse)
        expectRelative(erfcInverse(r.x), r.want, 2e-14, "erfcInverse", r.x);
    for (const Ref& r : kErfInverse)
        expectRelative(erfInverse(r.x), r.want, 2e-14, "erfInverse", r.x);

    // The middle of the range must give exactly zero, the ends of the domain give signed
    // infinities, and arguments outside it give NaN.
    EXPECT_EQ(erfcInverse(1), 0.0);
    // Scaled by sqrt(2), the inverse at 0.05 is the two-sided 5% point of the normal distribution,
    // 1.96.
    EXPECT_NEAR(erfcInverse(0.05) * std::sqrt(2.0), 1.959963984540054, 1e-14);
    EXPECT_NEAR(erfcInverse(1.95), -erfcInverse(0.05), 1e-15);
    EXPECT_EQ(erfInverse(0), 0.0);
    EXPECT_EQ(erfcInverse(0), INFINITY);
    EXPECT_EQ(erfcInverse(2), -INFINITY);
    EXPECT_TRUE(std::isnan(erfcInverse(-0.5)));
    EXPECT_TRUE(std::isnan(erfcInverse(2.5)));
    EXPECT_EQ(erfInverse(1), INFINITY);
    EXPECT_EQ(erfInverse(-1), -INFINITY);
    EXPECT_TRUE(std::isnan(erfInverse(1.5)));

    // Round trips through the library's erfc across every series' range. An
    // error dx in x moves erfc(x) by about 2 x dx relative to it.
    for (double y = 1e-300; y < 2; y = y < 0.5 ? y * 7.3 : y + 0.0137) {
        // y grows by a factor of 7.3 up to 0.5, which crosses some 300 decades in few steps, then
        // moves by 0.0137 towards 2. At y = 1e-300, x is about 26.2 and the tolerance about
        // 1.4e-12 relative.
        const double x = erfcInverse(y);
        EXPECT_NEAR(std::erfc(x), y, (1e-14 + 2e-15 * x * x) * y) << "y " << y;
    }
}

TEST(SpecialFunctions, DigammaFatalErrorsThrow)
{
    // message is the full what() text, while report is a fragment of the printed text. They are
    // kept apart because for negative integers only the printed text carries the value of X.
    struct Case {
        double x;
        const char* message;
        const char* report;
    };
    const Case cases[] = {
        {0.0, "Error: X is 0.0", "Error: X is 0.0 \n"},
        {-3.0, "Error: X is a negative integer", "Error: X\t = -3 \n"},
        {-20.0, "Error: X is a negative integer", "Error: X\t = -20 \n"},
    };
    const std::string dollars(72, '$');
    for (const Case& c : cases) {
        // Capture starts before the call and is collected after the handler, so the report is read
        // whether or not DPSI throws.
        CaptureStderr();
        try {
            DPSI(c.x);
            ADD_FAILURE() << "DPSI(" << c.x << ") did not throw";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        const std::string err = GetCapturedStderr();
        // A report is framed by two rows of 72 dollar signs: this one precedes the heading, and
        // the last check looks for the one that closes it.
        EXPECT_NE(err.find(" \n" + dollars + "\n SUBPROGRAM DPSI REPORTS ERROR NO. "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_NE(err.find(dollars + "\n \n"), std::string::npos) << err;
    }
}

TEST(SpecialFunctions, DigammaWarnsNearNegativeIntegers)
{
    CaptureStderr();
    const double x = -3 + 1e-9;
    const double psi = DPSI(x);
    const std::string err = GetCapturedStderr();
    // Near the pole at -3 the function behaves like -1/(x + 3), here -1e9. Rounding -3 + 1e-9 to a
    // double can shift that small distance by about 2e-7 of itself, which moves the result by a
    // few hundred, hence the wide tolerance.
    EXPECT_NEAR(psi, -1e9, 1e3);
    EXPECT_NE(err.find("SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Desired precision not achieved because X is too near a negative "
                       "integer \nor a zero of PSI(x) \nTOL\t = "),
              std::string::npos)
        << err;
    // A warning must not look like a fatal report, whose text contains "Error: ".
    EXPECT_EQ(err.find("Error: "), std::string::npos) << err;

    // A negative argument well away from an integer must print nothing.
    CaptureStderr();
    DPSI(-2.7);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(SpecialFunctions, SeriesHelpers)
{
    // The first coefficient counts at half weight, the usual Chebyshev convention. At 0.3 the sum
    // is 1 + 0.15 - 0.205 = 0.945.
    const double cs[] = {2.0, 0.5, 0.25};
    // 2/2 + 0.5 t + 0.25 (2t^2 - 1) at t = 0.3
    EXPECT_NEAR(DCSEVL(cs, 3, 0.3), 1 + 0.15 + 0.25 * (2 * 0.09 - 1), 1e-15);

    CaptureStderr();
    EXPECT_EQ(DCSEVL(cs, 0, 0.3), 0.0);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("SUBPROGRAM DCSEVL REPORTS ERROR NO.    1\nNUMBER OF TERMS .LE. 0 \n\tARG =     0\n"),
              std::string::npos)
        << err;

    const double series[] = {1, 1e-3, 1e-6, 1e-9, 1e-12};
    int count = -1;
    DINITS(series, 5, &count, 1e-8);
    EXPECT_EQ(count, 3);  // 1e-12 + 1e-9 stay below 1e-8, 1e-6 does not

    CaptureStderr();
    // Even the last coefficient, 1e-12, exceeds 1e-13, so no term can be dropped: all five are
    // kept and a warning is printed.
    DINITS(series, 5, &count, 1e-13);
    err = GetCapturedStderr();
    EXPECT_EQ(count, 5);
    EXPECT_NE(err.find("Requested accuracy ETA is too small. \nETA\t = 1e-13 \n"), std::string::npos)
        << err;
}

TEST(SpecialFunctions, ReportLevelOffsetSilencesWarnings)
{
    setErrorReportLevelOffset(-5);
    CaptureStderr();
    // This is the same argument that prints a warning at the default level.
    DPSI(-3 + 1e-9);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The offset stays in force after the call, so without this later tests that expect a warning
    // would capture nothing.
    setErrorReportLevelOffset(0);

    double tol = 0, bound = 0;
    // Out-of-range settings fall back to defaults: a tolerance of 0 becomes the square root of
    // 2^-52, and a bound of -1 becomes 2^-52.
    setSeriesAccuracy(0, -1, 3);
    getSeriesAccuracy(&tol, &bound);
    EXPECT_EQ(tol, std::sqrt(std::ldexp(1.0, -52)));
    EXPECT_EQ(bound, std::ldexp(1.0, -52));
    // 1e-20 is finer than a double can resolve and is raised to 2^-52, while the bound of 0.5 is
    // kept as given.
    setSeriesAccuracy(1e-20, 0.5, 3);
    getSeriesAccuracy(&tol, &bound);
    EXPECT_EQ(tol, std::ldexp(1.0, -52));
    EXPECT_EQ(bound, 0.5);
}

}  // namespace
