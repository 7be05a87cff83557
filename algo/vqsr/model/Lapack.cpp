#include "algo/vqsr/model/Lapack.h"

#include <cstddef>
#include <mutex>

extern "C" {
// Fortran calling convention with the hidden lengths of character arguments.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
// Present only when the LAPACK alternative is a threaded OpenBLAS.
void openblas_set_num_threads(int) __attribute__((weak));
}

namespace lapack {

namespace {

void singleThreaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (openblas_set_num_threads) openblas_set_num_threads(1);
    });
}

} // namespace

int potrf(double* a, int32_t n)
{
    if (n < 1) return 0; // LAPACK would stop the program on a zero leading dimension
    singleThreaded();
    int info = 0;
    const int order = n;
    dpotrf_("L", &order, a, &order, &info, 1);
    return info;
}

int potri(double* a, int32_t n)
{
    if (n < 1) return 0; // LAPACK would stop the program on a zero leading dimension
    singleThreaded();
    int info = 0;
    const int order = n;
    dpotri_("L", &order, a, &order, &info, 1);
    return info;
}

int getrf(double* a, int32_t n, int32_t* pivots)
{
    if (n < 1) return 0;
    singleThreaded();
    int info = 0;
    const int order = n;
    dgetrf_(&order, &order, a, &order, pivots, &info);
    return info;
}

} // namespace lapack
