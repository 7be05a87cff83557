#pragma once

#include <vector>

// Arithmetic on base-10 log likelihoods, cached log10(n) and log10(n!), and
// the pair-HMM's quality tables. The tables are built once before they are
// first read (at start-up) and are read-only afterwards; only
// initLog10Cache grows the caches, and it must run while a single thread
// uses them (algorithm construction).

// 10^x through the C library's pow/powf, resolved once at run time.
double pow10(double x);
float pow10(float x);

// Grows the log10 and log10-factorial caches to n entries (never shrinks).
template <typename T = double>
void initLog10Cache(int n);

// log10(n); -infinity for 0, NaN for n < 0.
template <typename T = double>
T log10Cached(int n);

// log10(n!); NaN for n < 0; beyond the cache lgamma(n + 1) / ln 10.
template <typename T = double>
T log10Factorial(int n);

// log10 of n choose k; NaN when k > n or either is negative.
template <typename T = double>
T log10BinomialCoefficient(int n, int k);

// log10 of C(n, k) p^k (1 - p)^(n - k) given log10 p; NaN when
// log10p > 1e-18.
double log10BinomialProbability(int n, int k, double log10p);
float log10BinomialProbability(int n, int k, float log10p);

// Exact log10(sum of 10^x) relative to the largest value; -infinity when
// that is -infinity (or the range is empty).
double log10SumLog10(const double* first, const double* last);
double log10SumLog10(const double* values, int start, int end);
double log10SumLog10(const std::vector<double>& values);
float log10SumLog10(const float* first, const float* last);
float log10SumLog10(const float* values, int start, int end);
float log10SumLog10(const std::vector<float>& values);

// log10(10^a + 10^b) by a correction table sampled every 0.0001 of the
// difference; differences of 8 or more return the larger value.
double approximateLog10SumLog10(double a, double b);
float approximateLog10SumLog10(float a, float b);
double approximateLog10SumLog10(double a, double b, double c);
float approximateLog10SumLog10(float a, float b, float c);

// Normalises log10 values in place. keepInLogSpace: subtract the maximum
// only. Otherwise takeLog10OfOutput gives normalised log10 values, else
// probabilities summing to 1.
void normalizeFromLog10(double* first, double* last, bool takeLog10OfOutput = false,
                        bool keepInLogSpace = false);
void normalizeFromLog10(float* first, float* last, bool takeLog10OfOutput = false,
                        bool keepInLogSpace = false);
void normalizeFromLog10(std::vector<double>& values, bool takeLog10OfOutput = false,
                        bool keepInLogSpace = false);
void normalizeFromLog10(std::vector<float>& values, bool takeLog10OfOutput = false,
                        bool keepInLogSpace = false);

// Pair-HMM tables (double or float form), valid for the whole process:
// qualToErrorProb<T>()[q] = 10^(-q/10) for q = 0..127;
// matchToMatchProb<T>()[hi * (hi + 1) / 2 + lo] = max(0, 1 - (10^(-lo/10) +
// 10^(-hi/10))) for 0 <= lo <= hi <= 254.
constexpr int kQualToErrorProbSize = 128;
constexpr int kMatchToMatchProbSize = 255 * 256 / 2;
template <typename T>
const T* qualToErrorProb();
template <typename T>
const T* matchToMatchProb();
