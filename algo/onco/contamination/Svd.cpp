/*
 * Computes a singular value decomposition by calling LAPACK's dgesvd twice, first to learn the
 * workspace size and then to do the work. The factors land in the object's own vectors, sized
 * beforehand from the job letters. A false result means rejected arguments or a LAPACK error, and
 * the factors must then not be used.
 */
#include "algo/onco/contamination/Svd.h"

#include <algorithm>
#include <cstddef>

extern "C" {
// LAPACK (Fortran calling convention; the trailing lengths are those of the
// two job strings).
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobuLen, size_t jobvtLen);
}

bool svd::compute(std::vector<double>& matrix, int32_t rows, int32_t cols, char jobU, char jobVT, bool copy)
{
    auto valid = [](char job) { return job == 'N' || job == 'S'; };
    // A rejected call returns before any member changes, so earlier factors stay in place.
    if (!valid(jobU) || !valid(jobVT) || rows < 0 || cols < 0 ||
        matrix.size() < static_cast<size_t>(rows) * static_cast<size_t>(cols))
        return false;
    m = rows;
    n = cols;
    k = std::min(rows, cols);
    S.assign(static_cast<size_t>(k), 0.0);
    U.assign(jobU == 'S' ? static_cast<size_t>(m) * static_cast<size_t>(k) : 0, 0.0);
    VT.assign(jobVT == 'S' ? static_cast<size_t>(k) * static_cast<size_t>(n) : 0, 0.0);
    if (k == 0) return true;

    std::vector<double> scratch;
    double* a = matrix.data();
    if (copy) {
        scratch.assign(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(m) * n);
        a = scratch.data();
    }
    const int lda = std::max(1, m);
    const int ldu = std::max(1, m);
    const int ldvt = std::max(1, jobVT == 'S' ? k : 1);
    double dummy = 0;
    // A skipped factor has an empty vector, so LAPACK gets a valid placeholder address that it
    // does not write through.
    double* u = U.empty() ? &dummy : U.data();
    double* vt = VT.empty() ? &dummy : VT.data();
    int info = 0;
    // With lwork at -1 dgesvd only reports the best workspace size in query and leaves the matrix
    // undecomposed.
    int lwork = -1;
    double query = 0;
    dgesvd_(&jobU, &jobVT, &m, &n, a, &lda, S.data(), u, &ldu, vt, &ldvt, &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dgesvd_(&jobU, &jobVT, &m, &n, a, &lda, S.data(), u, &ldu, vt, &ldvt, work.data(), &lwork, &info, 1, 1);
    return info == 0;
}
