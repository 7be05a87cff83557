/*
 * Computes with probabilities held as base-10 logarithms, using one set of templates for double
 * and float behind the public overloads. Fixed tables and growable caches live in function-local
 * statics, which a start-up initialiser fills before main. Sums and normalisation shift values by
 * their maximum before leaving log space, so very small likelihoods do not all underflow to zero.
 * Binomial values are built from the factorial cache, while the approximate sums read the
 * correction table instead of calling pow.
 */
#include "base/LogSpace.h"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <limits>
#include <mutex>

namespace {

// The C library's pow and powf, looked up once in the default symbol scope.
struct PowFns {
    double (*pow)(double, double) = nullptr;
    float (*powf)(float, float) = nullptr;
};

const PowFns& powFns()
{
    static PowFns fns;
    static std::once_flag once;
    std::call_once(once, [] {
        fns.pow = reinterpret_cast<double (*)(double, double)>(dlsym(RTLD_DEFAULT, "pow"));
        fns.powf = reinterpret_cast<float (*)(float, float)>(dlsym(RTLD_DEFAULT, "powf"));
        // A static build may not export them; the linked ones give the same values.
        if (!fns.pow)
            fns.pow = [](double b, double e) { return std::pow(b, e); };
        if (!fns.powf)
            fns.powf = [](float b, float e) { return std::pow(b, e); };
    });
    return fns;
}

constexpr int kInitialCacheSize = 201;  // n = 0 .. 200
constexpr int kCorrectionSize = 80001;  // differences 0 .. 8 in steps of 1e-4
constexpr double kInvLn10 = 0.4342944819032518;

// Both vectors have the same length, and entry n belongs to the integer n. factorialTail keeps the
// unrounded log10 of the last cached factorial, so a later grow continues from the double value
// and not from a narrowed float.
template <typename T>
struct Caches {
    std::vector<T> log10;
    std::vector<T> log10Factorial;

    Caches() { grow(kInitialCacheSize); }

    // Appending can reallocate the vectors, so a reference or pointer into them does not survive a
    // call that grows them.
    void grow(int n)
    {
        if (n <= static_cast<int>(log10.size()))
            return;
        // Accumulate in double whatever T is, so both forms agree.
        double fact = log10Factorial.empty() ? 0.0 : factorialTail;
        for (int i = static_cast<int>(log10.size()); i < n; ++i) {
            const double l = i == 0 ? -std::numeric_limits<double>::infinity()
                                    : std::log10(static_cast<double>(i));
            // log10(0) is -infinity and would spoil every later sum, so it is left out and 0! gets
            // 0. Entries for n = 0 to 3 are then 0, 0, 0.30103 and 0.77815.
            if (i > 0)
                fact += l;
            log10.push_back(static_cast<T>(l));
            log10Factorial.push_back(static_cast<T>(fact));
        }
        factorialTail = fact;
    }

private:
    double factorialTail = 0.0;
};

template <typename T>
Caches<T>& caches()
{
    static Caches<T> c;
    return c;
}

struct Tables {
    std::vector<double> correction;
    std::vector<float> correctionF;
    double qual[kQualToErrorProbSize];
    float qualF[kQualToErrorProbSize];
    std::vector<double> m2m;
    std::vector<float> m2mF;

    Tables() : correction(kCorrectionSize), correctionF(kCorrectionSize),
               m2m(kMatchToMatchProbSize), m2mF(kMatchToMatchProbSize)
    {
        for (int i = 0; i < kCorrectionSize; ++i) {
            // Entry i is what to add to the larger of two log10 values lying i / 10000 apart.
            // Equal values (i = 0) add log10(2) = 0.30103; values 1 apart (i = 10000) add
            // log10(1.1) = 0.04139.
            correction[i] = std::log10(1.0 + std::pow(10.0, -i / 10000.0));
            correctionF[i] = static_cast<float>(correction[i]);
        }
        for (int q = 0; q < kQualToErrorProbSize; ++q) {
            qual[q] = std::pow(10.0, -q / 10.0);
            qualF[q] = static_cast<float>(qual[q]);
        }
        // The sum of the two error probabilities goes through the log
        // correction table; the smaller one is negligible beyond 80 apart.
        for (int hi = 0; hi <= 254; ++hi) {
            for (int lo = 0; lo <= hi; ++lo) {
                const double log10Lo = -0.1 * lo;
                // One quality step is 0.1 in log10, or 1000 table steps, so a gap of 80 reaches
                // index 80000, the last entry. For hi = lo = 20 the sum is -2 + 0.30103 =
                // -1.69897, which is 0.02, and v becomes 0.98.
                const double log10Sum =
                    hi - lo > 80 ? log10Lo : log10Lo + correction[(hi - lo) * 1000];
                // Low qualities can push the sum above 1: hi = lo = 0 gives 1 - 2 = -1, stored as
                // 0.
                const double v = std::max(0.0, 1.0 - std::pow(10.0, log10Sum));
                // Row hi of the triangle starts after the hi * (hi + 1) / 2 entries of the rows
                // before it: hi = 2, lo = 1 gives 3 + 1 = 4. Readers must put the larger quality
                // in hi.
                const int idx = hi * (hi + 1) / 2 + lo;
                m2m[idx] = v;
                m2mF[idx] = static_cast<float>(v);
            }
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Build everything before main, while only one thread runs.
[[maybe_unused]] const bool g_tablesBuilt = [] {
    // Because these are function-local statics, another static initialiser that runs earlier and
    // needs a table still gets it built on first use.
    tables();
    caches<double>();
    caches<float>();
    powFns();
    return true;
}();

// 10^x for x this far below zero lies under half the smallest subnormal,
// so pow gives exactly +0: the call is skipped (same sums, same values).
template <typename T>
constexpr T kPow10Zero = T(-400);
template <>
constexpr float kPow10Zero<float> = -60.0f;

// A NaN fails the comparison and goes on to pow10, so it is not turned into 0.
template <typename T>
T pow10OrZero(T x)
{
    return x < kPow10Zero<T> ? T(0) : pow10(x);
}

// Dividing out the maximum makes the largest term exactly 1, so the sum cannot underflow. Two
// values of -400 give s = 2 and a result of -400 + 0.30103, although 10^-400 itself is not
// representable as a double.
template <typename T>
T sumLog10(const T* first, const T* last)
{
    if (first == last)
        return -std::numeric_limits<T>::infinity();
    const T m = *std::max_element(first, last);
    // Going on would subtract -infinity from itself and give NaN.
    if (m == -std::numeric_limits<T>::infinity())
        return m;
    T s = 0;
    for (const T* p = first; p != last; ++p)
        s += pow10OrZero(static_cast<T>(*p - m));
    return m + std::log10(s);
}

template <typename T>
void normalize(T* first, T* last, bool takeLog10OfOutput, bool keepInLogSpace)
{
    if (first == last)
        return;
    const T m = *std::max_element(first, last);
    // This mode takes precedence over takeLog10OfOutput: the largest value becomes 0 and no sum is
    // taken.
    if (keepInLogSpace) {
        for (T* p = first; p != last; ++p)
            *p -= m;
        return;
    }
    T s = 0;
    for (T* p = first; p != last; ++p)
        s += pow10OrZero(static_cast<T>(*p - m));
    // The log10 of the whole sum, with the shift put back. For {-1, -1}, m = -1 and s = 2 give
    // -0.69897, so each output is -0.30103 in log form or 0.5 as a probability.
    const T total = m + std::log10(s);
    for (T* p = first; p != last; ++p)
        *p = takeLog10OfOutput ? *p - total : pow10OrZero(static_cast<T>(*p - total));
}

// Adds the logs of the three factors. For n = 2, k = 1 and log10p = -0.30103 they are -0.30103,
// -0.30103 and +0.30103, leaving -0.30103, a probability of 0.5. An invalid n or k turns the
// result into NaN through the coefficient.
template <typename T>
T binomialProbability(int n, int k, T log10p)
{
    if (log10p > static_cast<T>(1e-18))
        return std::numeric_limits<T>::quiet_NaN();
    T log10OneMinusP = 0;
    if (!(log10p > 0))
        log10OneMinusP = std::log10(1 - pow10(log10p));
    // With k = n the (1 - p) factor is absent; p = 1 must not turn 0 * -inf
    // into NaN.
    const T tail = n - k == 0 ? T(0) : static_cast<T>(n - k) * log10OneMinusP;
    return tail + static_cast<T>(k) * log10p + log10BinomialCoefficient<T>(n, k);
}

}  // namespace

double pow10(double x)
{
    return powFns().pow(10.0, x);
}

float pow10(float x)
{
    return powFns().powf(10.0f, x);
}

template <typename T>
void initLog10Cache(int n)
{
    caches<T>().grow(n);
}

template <typename T>
T log10Cached(int n)
{
    if (n < 0)
        return std::numeric_limits<T>::quiet_NaN();
    const auto& c = caches<T>().log10;
    if (n < static_cast<int>(c.size()))
        return c[n];
    // A miss is computed without growing the cache, so lookups do not write shared state.
    return static_cast<T>(std::log10(static_cast<double>(n)));
}

template <typename T>
T log10Factorial(int n)
{
    if (n < 0)
        return std::numeric_limits<T>::quiet_NaN();
    const auto& c = caches<T>().log10Factorial;
    if (n < static_cast<int>(c.size()))
        return c[n];
    int sign = 0;  // lgamma_r: no write to the global signgam
    // lgamma(n + 1) is the natural log of n!, and kInvLn10 converts it to base 10. Adding 1.0 in
    // double also avoids integer overflow at the largest n.
    return static_cast<T>(lgamma_r(n + 1.0, &sign) * kInvLn10);
}

template <typename T>
T log10BinomialCoefficient(int n, int k)
{
    if (n < 0 || k < 0 || n < k)
        return std::numeric_limits<T>::quiet_NaN();
    // For n = 5, k = 2 this is 2.07918 - 0.30103 - 0.77815 = 1, the log10 of 10.
    return log10Factorial<T>(n) - log10Factorial<T>(k) - log10Factorial<T>(n - k);
}

// The template bodies are visible only here, so other sources can link just these double and float
// forms.
template void initLog10Cache<double>(int);
template void initLog10Cache<float>(int);
template double log10Cached<double>(int);
template float log10Cached<float>(int);
template double log10Factorial<double>(int);
template float log10Factorial<float>(int);
template double log10BinomialCoefficient<double>(int, int);
template float log10BinomialCoefficient<float>(int, int);

double log10BinomialProbability(int n, int k, double log10p)
{
    return binomialProbability<double>(n, k, log10p);
}

float log10BinomialProbability(int n, int k, float log10p)
{
    return binomialProbability<float>(n, k, log10p);
}

double log10SumLog10(const double* first, const double* last) { return sumLog10(first, last); }
double log10SumLog10(const double* values, int start, int end)
{
    return sumLog10(values + start, values + end);
}
double log10SumLog10(const std::vector<double>& v) { return sumLog10(v.data(), v.data() + v.size()); }
float log10SumLog10(const float* first, const float* last) { return sumLog10(first, last); }
float log10SumLog10(const float* values, int start, int end)
{
    return sumLog10(values + start, values + end);
}
float log10SumLog10(const std::vector<float>& v) { return sumLog10(v.data(), v.data() + v.size()); }

double approximateLog10SumLog10(double a, double b)
{
    const double hi = std::max(a, b);
    const double lo = std::min(a, b);
    constexpr double ninf = -std::numeric_limits<double>::infinity();
    // The infinity tests come first because two -infinities differ by NaN, which must not reach
    // the integer cast below. At a gap of 8 the dropped correction is only about 4e-9.
    if (lo == ninf || hi == ninf || hi - lo >= 8.0)
        return hi;
    const double d = (hi - lo) * 10000.0;
    // Adding 0.5 rounds to the nearest entry. A gap just under 8 rounds to at most 80000, still
    // inside the table. For -1 and -2 the index is 10000 and the result -1 + 0.04139 = -0.95861.
    return hi + tables().correction[static_cast<int>(d + 0.5)];
}

float approximateLog10SumLog10(float a, float b)
{
    const float hi = std::max(a, b);
    const float lo = std::min(a, b);
    constexpr float ninf = -std::numeric_limits<float>::infinity();
    if (lo == ninf || hi == ninf || hi - lo >= 8.0f)
        return hi;
    const double d = static_cast<double>(hi - lo) * 10000.0;
    return hi + tables().correctionF[static_cast<int>(d + 0.5)];
}

double approximateLog10SumLog10(double a, double b, double c)
{
    // b and c are combined first. Each step rounds to a table entry, so another grouping can give
    // a slightly different result.
    return approximateLog10SumLog10(a, approximateLog10SumLog10(b, c));
}

float approximateLog10SumLog10(float a, float b, float c)
{
    return approximateLog10SumLog10(a, approximateLog10SumLog10(b, c));
}

void normalizeFromLog10(double* first, double* last, bool takeLog10OfOutput, bool keepInLogSpace)
{
    normalize(first, last, takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(float* first, float* last, bool takeLog10OfOutput, bool keepInLogSpace)
{
    normalize(first, last, takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(std::vector<double>& v, bool takeLog10OfOutput, bool keepInLogSpace)
{
    normalize(v.data(), v.data() + v.size(), takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(std::vector<float>& v, bool takeLog10OfOutput, bool keepInLogSpace)
{
    normalize(v.data(), v.data() + v.size(), takeLog10OfOutput, keepInLogSpace);
}

template <>
const double* qualToErrorProb<double>() { return tables().qual; }
template <>
const float* qualToErrorProb<float>() { return tables().qualF; }
template <>
const double* matchToMatchProb<double>() { return tables().m2m.data(); }
template <>
const float* matchToMatchProb<float>() { return tables().m2mF.data(); }
