/*
 * Evaluates digamma and the inverse error functions from the coefficient tables below. An argument
 * is mapped to the series variable t of one table, clenshaw runs the recurrence, and DCSEVL or
 * chebyshevFull weights the first coefficient as that table expects. How many terms a table
 * contributes is worked out once, by DINITS for digamma and cutAfterSmall for the others, and kept
 * in function-local statics. Trouble goes through report, which prints and, depending on a shared
 * level offset, throws. The accuracy settings at the end are a separate store under their own
 * mutex.
 */
#include "base/SpecialFunctions.h"

#include "base/Error.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>

namespace {

// Chebyshev coefficients, computed at 45-60 significant digits (mpmath) by
// Gauss-Chebyshev quadrature on 160 nodes and rounded to double:
// kPsiCs: psi(1 + r) for r in [0, 1] at t = 2r - 1 (first term halved);
// kAsymPsiCs: psi(x) - ln x + 1/(2x) for x >= 10 at t = 2 (10/x)^2 - 1
// (first term halved);
// kErfInvCentral: erfinv(a)/a for a in [0, 0.8] at t = 3.125 a^2 - 1;
// kErfInvSecond, kErfInvThird: erfinv(a)/s with s = sqrt(-ln(1 - a^2)) for
// a in (0.8, 0.9975] and (0.9975, 1 - 5e-16] on the affine maps of s below;
// kErfcInvTail: erfcinv(c)/s for c below 5e-16 at t = -9.19999.../sqrt(s) +
// 2.79499...; the four erf sets take their first term with full weight.
constexpr double kPsiCs[42] = {
    -3.8057080835217922e-2, 4.9141539302938713e-1, -5.6815747821244730e-2,
    8.3578212259143131e-3, -1.3332328579943426e-3, 2.2031328706930825e-4,
    -3.7040238178456884e-5, 6.2837936548549899e-6, -1.0712639085061850e-6,
    1.8312839465484166e-7, -3.1353509361808510e-8, 5.3728087762007766e-9,
    -9.2116814159784276e-10, 1.5798126521481823e-10, -2.7098646132380443e-11,
    4.6487228599096835e-12, -7.9752725638303690e-13, 1.3682723857476992e-13,
    -2.3475156060658973e-14, 4.0276307155603541e-15, -6.9102518531179038e-16,
    1.1856047138863350e-16, -2.0341689616261559e-17, 3.4900749686463044e-18,
    -5.9880146934976711e-19, 1.0273801628080588e-19, -1.7627049424561071e-20,
    3.0243228018156920e-21, -5.1889168302092314e-22, 8.9027730345845714e-23,
    -1.5274742899426728e-23, 2.6207314798962083e-24, -4.4964642738220698e-25,
    7.7147129596345091e-26, -1.3236354761887703e-26, 2.2709994362408219e-27,
    -3.8964190215374774e-28, 6.6851981388856447e-29, -1.1469986654912999e-29,
    1.9679385886589645e-30, -3.3764488189354977e-31, 5.7930703192562635e-32,
};

constexpr double kAsymPsiCs[16] = {
    -8.3271079106929076e-4, -4.1625184219273935e-4, 1.0343156097874129e-7,
    -1.2146818413590415e-10, 3.1136943199835616e-13, -1.3646133719317704e-15,
    9.0205175131541657e-18, -8.3154299742159146e-20, 1.0122425707390725e-21,
    -1.5627024943562251e-23, 2.9654271680890390e-25, -6.7468688676570152e-27,
    1.8034531169718486e-28, -5.5690161824485175e-30, 1.9586792261075126e-31,
    -7.7519589214980071e-33,
};

constexpr double kErfInvCentral[39] = {
    9.9288537661894082e-1, 1.2046751614310449e-1, 1.6078199342099945e-2,
    2.6867044371623158e-3, 4.9963473023572629e-4, 9.8898218599120441e-5,
    2.0391812763994434e-5, 4.3272716177354219e-6, 9.3808141285934068e-7,
    2.0673472086834274e-7, 4.6159699105430008e-8, 1.0416679702714622e-8,
    2.3715009995921222e-9, 5.4392840684713897e-10, 1.2554898640979872e-10,
    2.9138180366320149e-11, 6.7949421808797185e-12, 1.5912343331469282e-12,
    3.7402505852454032e-13, 8.8208776242087008e-14, 2.0865089772451069e-14,
    4.9488041038658226e-15, 1.1766394739746984e-15, 2.8038557245651505e-16,
    6.6950663841815171e-17, 1.6016549539167282e-17, 3.8382582730506208e-18,
    9.2128514924602496e-19, 2.2146148490767168e-19, 5.3309118790756997e-20,
    1.2848825299098699e-20, 3.1006118769508785e-21, 7.4906646817455903e-22,
    1.8115579267342975e-22, 4.3854649850684030e-23, 1.0626387023165315e-23,
    2.5771475441033722e-24, 6.2554073844505420e-25, 1.5195508643948853e-25,
};

constexpr double kErfInvSecond[27] = {
    9.1215880341755377e-1, -1.6266281867663696e-2, 4.3355647294944547e-4,
    2.1443857007445923e-4, 2.6257510757648118e-6, -3.0210910501037975e-6,
    -1.2406061836757172e-8, 6.2406609299991753e-8, -5.4012479009578627e-10,
    -1.4232078975315910e-9, 3.4384028195530239e-11, 3.3584870390015057e-11,
    -1.4584288516514105e-12, -8.1021742588294907e-13, 5.2532408588006017e-14,
    1.9711540860766887e-14, -1.7494333820859991e-15, -4.8005966196093843e-16,
    5.5730300050378978e-17, 1.1632606468006643e-17, -1.7262497125779907e-18,
    -2.7849697066635845e-19, 5.2449277403257949e-20, 6.5273365340749926e-21,
    -1.5706553984461130e-21, -1.4772163422369696e-22, 4.6481048533806844e-23,
};

constexpr double kErfInvThird[38] = {
    9.5667970902049252e-1, -2.3107004309064907e-2, -4.3742360975084085e-3,
    -5.7650342265118553e-4, -1.0961022307092347e-5, 2.5108547024644305e-5,
    1.0562336067947760e-5, 2.7544123300306408e-6, 4.3248449832833806e-7,
    -2.0530336655208856e-8, -4.3891536665431756e-8, -1.7684009508088200e-8,
    -3.9912890280463432e-9, -1.8693241245591961e-10, 2.7292273967460917e-10,
    1.3281721315655040e-10, 3.1834248448229140e-11, 1.6700607751930079e-12,
    -2.0364649611530725e-12, -9.6484681279596828e-13, -2.1956727781227542e-13,
    -9.5689813009938791e-15, 1.3703257223564549e-14, 6.2538505420972706e-15,
    1.4584615270645891e-15, 1.0781239974315074e-16, -7.0922997942681775e-17,
    -3.9141177057482598e-17, -1.1165920421092430e-17, -1.5770361435025830e-18,
    2.8531532995684877e-19, 2.7166667980110139e-19, 9.5777483020982302e-20,
    1.7683942192748847e-20, -9.8213281182448880e-22, -2.0459941738506343e-21,
    -8.0162039811598839e-22, -1.6312104445498035e-22,
};

constexpr double kErfcInvTail[26] = {
    9.8857506406618931e-1, 1.0857705184599479e-2, -1.7511651027627953e-3,
    2.1196993206563317e-5, 1.5664871404243510e-5, -5.1904168691031234e-7,
    -3.7135789742671781e-8, 1.2174308662357452e-9, -1.7681155266134248e-10,
    -1.1937218255614455e-11, 3.8025053583150810e-13, -6.6018832234768200e-14,
    -8.7917055154277696e-15, -3.5068693154460236e-16, -6.9722148309139779e-17,
    -1.0956792785959172e-17, -1.1536377704878642e-18, -1.3262233450588094e-19,
    -2.6392726012013854e-20, 5.3506111936509105e-22, -2.2599778169959018e-21,
    9.5610705389248264e-22, -5.2410740417010374e-22, 2.4970930444907847e-22,
    -1.1501507329743424e-22, 4.9053182647979858e-23,
};

constexpr double kPi = 3.141592653589793;

// ---- Error reports -------------------------------------------------------

std::mutex g_reportMutex;
// Guarded by g_reportMutex and added to the level of each report; 0 leaves the levels as
// requested.
long g_levelOffset = 0;

const char kDollars[] =
    "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";

struct Var {
    const char* name;
    bool isInt;
    long i;
    double d;
};

Var intVar(const char* name, long v) { return {name, true, v, 0.0}; }
Var realVar(const char* name, double v) { return {name, false, 0, v}; }

// Prints one report; its last item closes it. At level 2 and above the
// report is fatal: we throw instead of ending the process, so that the
// driver reports the failure with a non-zero status.
void report(const char* subprogram, long number, long requestedLevel, const char* message,
            const char* continuation, std::initializer_list<Var> vars)
{
    long level;
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        // A level below -1000 is not a report but a request to set the offset: offset 1 arrives as
        // -9999 and 1 is stored. Real offsets must therefore stay below 9000.
        if (requestedLevel < -1000) {
            g_levelOffset = requestedLevel + 10000;
            return;
        }
        level = requestedLevel + g_levelOffset;
    }
    // Levels -1 to 1 only print and lower ones are silent. The offset shifts this: with -1, a
    // report asked for at level 2 prints as level 1 and returns, so callers must cope with control
    // coming back.
    if (level < -1)
        return;
    const bool fatal = level >= 2;
    std::fprintf(stderr, " \n%s\n SUBPROGRAM %s REPORTS ERROR NO. %4ld\n", kDollars, subprogram,
                 number);
    if (fatal)
        std::fprintf(stderr, errorFormat("%s \n"), message);
    else
        std::fprintf(stderr, "%s \n", message);
    if (continuation) {
        if (fatal)
            std::fprintf(stderr, errorFormat("%s \n"), continuation);
        else
            std::fprintf(stderr, "%s \n", continuation);
    }
    for (const Var& v : vars) {
        if (v.isInt) {
            if (fatal)
                std::fprintf(stderr, errorFormat("%s = %5ld\n"), v.name, v.i);
            else
                std::fprintf(stderr, "\t%s = %5ld\n", v.name, v.i);
        } else {
            if (fatal)
                std::fprintf(stderr, errorFormat("%s\t = %g \n"), v.name, v.d);
            else
                std::fprintf(stderr, "%s\t = %g \n", v.name, v.d);
        }
    }
    std::fprintf(stderr, "%s\n \n", kDollars);
    // Thrown last, so the whole report is already printed; the "%s" keeps a percent sign in
    // message from being read as a format.
    if (fatal)
        throw RuntimeError(format_message("%s", message));
}

// ---- Digamma -------------------------------------------------------------

struct PsiSettings {
    int termsPsi = 0;
    int termsAsym = 0;
    double xbig = 0;   // beyond it the asymptotic series contributes nothing
    double dxrel = 0;  // relative precision
    double tol = 0;

    PsiSettings()
    {
        // A tenth of 2^-53: the dropped terms stay well below the rounding of a double near 1.
        const double eta = 0.1 * std::ldexp(1.0, -53);
        DINITS(kPsiCs, 42, &termsPsi, eta);
        DINITS(kAsymPsiCs, 16, &termsAsym, eta);
        // 2^26.5, about 9.5e7. There the dropped correction is near -1/(12 x^2), about -9e-18,
        // lost beside ln x of about 18.
        xbig = 1.0 / std::sqrt(std::ldexp(1.0, -53));
        dxrel = std::ldexp(1.0, -52);
        tol = std::sqrt(dxrel);
    }
};

const PsiSettings& psiSettings()
{
    static const PsiSettings s;
    return s;
}

void reportNegativeInteger(double x)
{
    report("DPSI", 2, 2, "X is a negative integer", nullptr, {realVar("X", x)});
}

// Estimates how a relative change of 2^-52 in x spreads to the result: c is pi * cot(pi x), whose
// slope grows like c^2 near a pole. At x = -1 - 1e-9, c is about 1e9 in size and err about 2e-7,
// above tol, so a warning is printed; psi itself is not altered by the check.
double precisionChecked(double x, double c, double psi, const PsiSettings& s)
{
    double err = std::fabs(s.dxrel * x * c * c / psi);
    if (std::isnan(err) || err < s.dxrel)
        err = s.dxrel;
    if (err > s.tol)
        report("DPSI", -3, 1,
               "Desired precision not achieved because X is too near a negative integer",
               "or a zero of PSI(x)", {realVar("TOL", s.tol), realVar("ERR", err), realVar("X", x)});
    return psi;
}

// ---- Inverse error functions --------------------------------------------

struct ErfCuts {
    int central, second, third, tail;
};

// Terms up to and including the first one below 2^-54 in magnitude.
int cutAfterSmall(const double* cs, int n)
{
    // In kErfInvSecond entry 18, counted from 0, is 5.573e-17 and still exceeds 2^-54, about
    // 5.551e-17; entry 19 does not, so 20 of the 27 terms are used. A table without such a small
    // entry is used whole.
    const double small = std::ldexp(1.0, -54);
    for (int i = 0; i < n; ++i)
        if (std::fabs(cs[i]) < small)
            return i + 1;
    return n;
}

const ErfCuts& erfCuts()
{
    static const ErfCuts cuts{cutAfterSmall(kErfInvCentral, 39), cutAfterSmall(kErfInvSecond, 27),
                              cutAfterSmall(kErfInvThird, 38), cutAfterSmall(kErfcInvTail, 26)};
    return cuts;
}

// Clenshaw's recurrence over n Chebyshev coefficients at t: its last three
// terms, from which both weightings of the first coefficient follow.
struct Clenshaw {
    double b0 = 0, b1 = 0, b2 = 0;
};

Clenshaw clenshaw(const double* cs, int n, double t)
{
    Clenshaw c;
    const double twoT = 2 * t;
    // From the highest order down, b(k) = 2t b(k+1) - b(k+2) + cs[k]. The older terms must shift
    // along before b0 is overwritten.
    for (int k = n - 1; k >= 0; --k) {
        c.b2 = c.b1;
        c.b1 = c.b0;
        c.b0 = twoT * c.b1 - c.b2 + cs[k];
    }
    return c;
}

// Chebyshev sum with the first coefficient at full weight.
double chebyshevFull(const double* cs, int n, double t)
{
    const Clenshaw c = clenshaw(cs, n, t);
    return c.b0 - t * c.b1;
}

// Takes a from 0 to 0.8, where 3.125 a^2 - 1 runs from -1 to 1. The table holds erfinv(a)/a, hence
// the factor a.
double centralSeries(double a)
{
    return a * chebyshevFull(kErfInvCentral, erfCuts().central, 3.125 * a * a - 1);
}

// s runs from about 1.011 (a = 0.8) to 2.302 (a = 0.9975), which maps to t from 1 down to -1.
double secondSeries(double s)
{
    return s * chebyshevFull(kErfInvSecond, erfCuts().second,
                             -1.5488130423732616 * s + 2.565490123147816);
}

// Continues at s of about 2.302, where t is 1, and reaches t = -1 at s of about 5.877, which
// belongs to a distance of 5e-16 from the end of the range.
double thirdSeries(double s)
{
    return s * chebyshevFull(kErfInvThird, erfCuts().third,
                             -0.5594576313298323 * s + 2.2879157162633574);
}

// Starts at t = -1 for s of about 5.877; the inverse square root compresses the long stretch of s
// above it into a short range of t.
double tailSeries(double s)
{
    return s * chebyshevFull(kErfcInvTail, erfCuts().tail,
                             -9.199992358830151 / std::sqrt(s) + 2.7949908201245997);
}

// Fix the series cuts before any thread runs.
[[maybe_unused]] const double g_erfcInit = erfcInverse(0.5);

struct SeriesAccuracy {
    double eps = std::ldexp(1.0, -52);
    double tolerance = std::sqrt(std::ldexp(1.0, -52));
    double bound = std::ldexp(1.0, -52);
    int count = 0;
};
std::mutex g_accuracyMutex;
SeriesAccuracy g_accuracy;

}  // namespace

double DCSEVL(const double* cs, int n, double t)
{
    if (n < 1) {
        report("DCSEVL", 1, 0, "NUMBER OF TERMS .LE. 0", nullptr, {intVar("ARG", n)});
        return 0.0;  // the empty sum
    }
    // Level 0 only prints unless the offset raises it, so the sum is still formed.
    if (n > 1000)
        report("DCSEVL", 2, 0, "NUMBER OF TERMS .GT. 1000", nullptr, {});
    const Clenshaw c = clenshaw(cs, n, t);
    // Equals the full-weight sum less cs[0] / 2: for two terms, cs[0] / 2 + t cs[1].
    return 0.5 * (c.b0 - c.b2);
}

// Adds magnitudes from the last coefficient backwards and stops at the first one that takes the
// sum over eta; this one is kept. Since |T_k(t)| <= 1 on [-1, 1], the dropped terms together
// contribute at most eta. Coefficients 1, 0.1, 0.01 with eta 0.05 give a count of 2.
void DINITS(const double* cs, int n, int* count, double eta)
{
    if (n <= 0) {
        report("DINITS", 1, 0, "Number of coefficients < 1", nullptr, {intVar("NOS", n)});
        *count = 0;
        return;
    }
    double err = 0;
    int i = n;
    for (; i >= 1; --i) {
        err += std::fabs(cs[i - 1]);
        if (err > eta)
            break;
    }
    if (i < 1)
        i = 1;  // the whole series stays below eta: one term is enough
    // With more than one term, this means that the last coefficient alone exceeds eta; the full
    // length is still returned.
    if (i == n)
        report("DINITS", 2, 0, "Requested accuracy ETA is too small.", nullptr,
               {realVar("ETA", eta)});
    *count = i;
}

// Up to |x| = 10 the series gives psi(1 + r) for the fraction r, and the recurrence psi(x + 1) =
// psi(x) + 1/x moves the result to x. Beyond that the asymptotic form is used, with the reflection
// formula for negative x.
double DPSI(double x)
{
    const PsiSettings& s = psiSettings();
    const double y = std::fabs(x);

    if (y <= 10) {
        if (x == 0)
            report("DPSI", 1, 2, "X is 0.0", nullptr, {});
        const double n = std::floor(x);
        if (x < 0 && x == n)
            reportNegativeInteger(x);
        const double r = x - n;
        double psi = DCSEVL(kPsiCs, s.termsPsi, 2 * r - 1);
        const long ni = static_cast<long>(n);
        if (ni == 1)
            return psi;
        if (ni > 1) {
            // x = 3.5 has r = 0.5: psi(1.5) + 1/1.5 + 1/2.5.
            for (long i = 1; i < ni; ++i)
                psi += 1.0 / (r + static_cast<double>(i));
            return psi;
        }
        // Steps down from 1 + r to x: for x = -1.5, psi(1.5) less 1/-1.5, 1/-0.5 and 1/0.5. Zero
        // and the negative integers would divide by 0 here, hence the reports above.
        for (long i = 0; i <= -ni; ++i)
            psi -= 1.0 / (x + static_cast<double>(i));
        if (x < -0.5 && x != std::floor(x))
            return precisionChecked(x, kPi / std::tan(kPi * x), psi, s);
        return psi;
    }

    if (x < 0 && x == std::floor(x))
        reportNegativeInteger(x);
    const double aux = y < s.xbig ? DCSEVL(kAsymPsiCs, s.termsAsym, 2 * (10 / y) * (10 / y) - 1) : 0.0;
    if (x > 0)
        return std::log(x) - 0.5 / x + aux;
    const double twoX = 2 * x;
    // At half-integers the cotangent is exactly 0, which the rounded pi would miss.
    const double c = twoX != std::floor(twoX) ? kPi / std::tan(kPi * x) : 0.0;
    // Reflection: psi(x) = psi(1 - x) - pi cot(pi x); with y = -x, psi(1 - x) is ln y + 1/(2y) +
    // aux, and 1/(2y) is -0.5/x.
    const double psi = std::log(y) - 0.5 / x + aux - c;
    return precisionChecked(x, c, psi, s);
}

double erfcInverse(double y)
{
    if (y == 1)
        return 0.0;
    // Written as a negation so that NaN enters the branch too and comes out as NaN.
    if (!(y > 0 && y < 2)) {
        if (y == 0)
            return std::numeric_limits<double>::infinity();
        if (y == 2)
            return -std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double a = std::fabs(1 - y);
    double r;
    if (a <= 0.8) {
        r = centralSeries(a);
    } else {
        const double c = std::fmin(y, 2 - y);
        // (2 - y) * y equals 1 - a^2 without the cancellation: for y = 1e-20 a rounds to 1 and 1 -
        // a^2 to 0, while the product keeps 2e-20.
        const double s = std::sqrt(-std::log((2 - y) * y));
        if (c >= 0.0025)
            r = secondSeries(s);
        else if (c >= 5e-16)
            r = thirdSeries(s);
        else
            r = tailSeries(s);
    }
    // erfc(-x) = 2 - erfc(x), so y above 1 mirrors the result with a minus sign.
    return 1 - y < 0 ? -r : r;
}

double erfInverse(double x)
{
    if (x == 0)
        return 0.0;
    const double a = std::fabs(x);
    if (!(a < 1)) {
        if (a == 1)
            return std::copysign(std::numeric_limits<double>::infinity(), x);
        return std::numeric_limits<double>::quiet_NaN();
    }
    double r;
    if (a <= 0.8) {
        r = centralSeries(a);
    } else {
        // (1 + a) * (1 - a) keeps digits that 1 - a * a would lose near 1.
        const double s = std::sqrt(-std::log((1 + a) * (1 - a)));
        r = a <= 0.9975 ? secondSeries(s) : thirdSeries(s);
    }
    return std::copysign(r, x);
}

void setSeriesAccuracy(double tolerance, double bound, int count)
{
    std::lock_guard<std::mutex> lock(g_accuracyMutex);
    SeriesAccuracy& a = g_accuracy;
    // A tolerance of 1e-20 becomes 2^-52, and 0 or less becomes 2^-26.
    a.tolerance = tolerance > 0 ? std::fmax(tolerance, a.eps) : std::sqrt(a.eps);
    a.bound = bound < 0 ? a.eps : bound;
    a.count = count;
}

void getSeriesAccuracy(double* tolerance, double* bound)
{
    std::lock_guard<std::mutex> lock(g_accuracyMutex);
    if (tolerance)
        *tolerance = g_accuracy.tolerance;
    if (bound)
        *bound = g_accuracy.bound;
}

void setErrorReportLevelOffset(long offset)
{
    report("", 0, offset - 10000, "", nullptr, {});
}
