#pragma once

// Digamma and the inverse (complementary) error function by Chebyshev
// series, with the classic Fortran-library error reports on standard error.
// Fatal reports (level 2 and above) throw RuntimeError after printing.

// psi(x), the logarithmic derivative of the gamma function. Throws for x = 0
// and negative integers; warns when x is too near a negative integer for
// full precision.
double DPSI(double x);

// The x with erfc(x) = y, for 0 < y < 2 (+inf at 0, -inf at 2, NaN outside).
double erfcInverse(double y);

// The x with erf(x) = y, for -1 < y < 1 (+-inf at +-1, NaN outside).
double erfInverse(double y);

// Sum of cs[k] T_k(t) for k < n with the first coefficient halved.
double DCSEVL(const double* cs, int n, double t);

// Number of terms of a Chebyshev series needed for accuracy eta.
void DINITS(const double* cs, int n, int* count, double eta);

// Accuracy settings of the series module: a tolerance that defaults to
// sqrt(eps) when not positive and is at least eps, a bound that defaults to
// eps when negative, and a count. The getter returns tolerance and bound.
void setSeriesAccuracy(double tolerance, double bound, int count);
void getSeriesAccuracy(double* tolerance, double* bound);

// Offset added to the level of every later error report.
void setErrorReportLevelOffset(long offset);
