#pragma once

// The three factorisations of the mixture components, through the system's
// LAPACK. Matrices are n x n, row-major; LAPACK reads them column-major, so
// a "lower" factor of the transposed view fills the upper triangle here.
// Every routine runs on the calling thread: a threaded BLAS is held to one
// thread, so results never depend on the pool size.

#include <cstdint>

namespace lapack {

// Cholesky factor (uplo "L") in place. LAPACK's info: 0 success, > 0 the
// order of the leading minor that is not positive definite.
int potrf(double* a, int32_t n);
// Inverse from the factor of potrf (uplo "L") in place.
int potri(double* a, int32_t n);
// LU factorisation in place with n pivot indices (1-based).
int getrf(double* a, int32_t n, int32_t* pivots);

} // namespace lapack
