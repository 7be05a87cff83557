#include "algo/cnv/pon/Svd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Error.h"
#include "base/FatalCheck.h"

extern "C" {
// Fortran calling convention with the hidden lengths of character arguments.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobuLength, size_t jobvtLength);
}

namespace {

// Rows of U gathered per block, so that the pseudo-inverse reads U column by
// column instead of striding through all of it for every row.
constexpr size_t kRowBlock = 64;

[[noreturn]] void decompositionFailed(const char* condition, const char* what)
{
    throw RuntimeError(std::string("CNV: the decomposition of the ") + what + " failed (" + condition +
                       "): it needs a matrix with some variation (not a matrix of zeros) and finite values.");
}

// Singular values this small make the pseudo-inverse huge, and what is
// normalised with it meaningless.
void warnSmallSingularValues(const svdMatrix& d, const char* what)
{
    if (d.k <= 0) return;
    const double largest = d.s.front(), smallest = d.s[size_t(d.k) - 1];
    if (smallest < 1e-10 * largest)
        std::fprintf(stderr,
                     "Warning: the %s has a singular value of %g, below 1e-10 times the largest (%g); its "
                     "pseudo-inverse inverts it all the same. With duplicated or nearly identical normals, keep "
                     "fewer eigen-samples (num_eigen_samples).\n",
                     what, smallest, largest);
}

} // namespace

svdMatrix::svdMatrix(int32_t rows, int32_t cols) : m(rows), n(cols), k(std::min(rows, cols)) {}

bool svdMatrix::decompose(double* data, char jobU, char jobVT, bool copyInput)
{
    const size_t mm = size_t(std::max(m, 0)), nn = size_t(std::max(n, 0)), kk = size_t(std::max(k, 0));
    s.assign(kk, 0.0);
    if (jobU == 'S')
        u.assign(mm * kk, 0.0);
    else if (jobU == 'N')
        u.clear();
    else
        return false;
    if (jobVT == 'S')
        vt.assign(kk * nn, 0.0);
    else if (jobVT == 'N')
        vt.clear();
    else
        return false;
    // LAPACK stops the whole program on an illegal (zero) dimension.
    if (m < 1 || n < 1) return false;
    std::vector<double> copy;
    if (copyInput) {
        copy.assign(data, data + mm * nn);
        data = copy.data();
    }
    // Unused factors still need a valid leading dimension and a pointer.
    double unused = 0;
    double* uData = u.empty() ? &unused : u.data();
    double* vtData = vt.empty() ? &unused : vt.data();
    const int lda = m, ldu = m, ldvt = k;
    int info = 0, lwork = -1;
    double query = 0;
    dgesvd_(&jobU, &jobVT, &m, &n, data, &lda, s.data(), uData, &ldu, vtData, &ldvt, &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = int(query);
    std::vector<double> work(size_t(std::max(lwork, 1)));
    dgesvd_(&jobU, &jobVT, &m, &n, data, &lda, s.data(), uData, &ldu, vtData, &ldvt, work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

void svdMatrix::calcInverse()
{
    PEL_CHECK(!u.empty() && !vt.empty(), "u && vt");
    const size_t mm = size_t(m), nn = size_t(n), kk = size_t(std::max(k, 0));
    if (inverse.size() != mm * nn) inverse.assign(mm * nn, 0.0);
    if (kk == 0) {
        std::fill(inverse.begin(), inverse.end(), 0.0);
        return;
    }
    // w(l, j) = vt(l, j) / s(l), laid out by l so that one row i of the
    // result is a sum over l of w's row l times u(i, l): every element still
    // adds its k products in increasing l from 0, as a dot product would, but
    // the columns j are independent and vectorise.
    std::vector<double> w(kk * nn);
    for (size_t j = 0; j < nn; ++j)
        for (size_t l = 0; l < kk; ++l) w[l * nn + j] = vt[j * kk + l] / s[l];
    std::vector<double> urows(kRowBlock * kk);
    for (size_t i0 = 0; i0 < mm; i0 += kRowBlock) {
        const size_t rows = std::min(kRowBlock, mm - i0);
        for (size_t l = 0; l < kk; ++l) {
            const double* col = u.data() + l * mm + i0;
            for (size_t r = 0; r < rows; ++r) urows[r * kk + l] = col[r];
        }
        for (size_t r = 0; r < rows; ++r) {
            double* out = inverse.data() + (i0 + r) * nn;
            std::fill(out, out + nn, 0.0);
            const double* ur = urows.data() + r * kk;
            for (size_t l = 0; l < kk; ++l) {
                const double c = ur[l];
                const double* wl = w.data() + l * nn;
                for (size_t j = 0; j < nn; ++j) out[j] += wl[j] * c;
            }
        }
    }
}

void svdMatrix::calcLowRank(int32_t numEigenSamples)
{
    PEL_CHECK(!u.empty() && !s.empty(), "u && s");
    if (numEigenSamples > 0) {
        rank = std::min(numEigenSamples, k);
    } else if (k <= 0) {
        rank = 0;
    } else {
        double sum = 0;
        for (int32_t l = 0; l < k; ++l) sum += s[size_t(l)];
        const double threshold = 0.7 * sum / k;
        rank = 0;
        while (rank < k && s[size_t(rank)] > threshold) ++rank;
    }
    const size_t mm = size_t(m);
    lowRank.assign(size_t(rank) * mm, 0.0);
    for (size_t l = 0; l < size_t(rank); ++l)
        for (size_t i = 0; i < mm; ++i) lowRank[l * mm + i] = u[l * mm + i] * s[l];
}

std::unique_ptr<PanelOfNormals> svd(const TargetWeightMatrix& matrix, int32_t numEigenSamples)
{
    const int32_t m = matrix.nRows, n = matrix.nCols;
    svdMatrix first(m, n);
    {
        std::vector<double> a = matrix.toColumnMajorArray();
        const bool success = first.decompose(a.data(), 'S', 'S', false);
        if (!(success && std::fabs(first.s[0]) > svdMatrix::EPS))
            decompositionFailed("success && fabs(svd.s[0]) > EPS", "normals' log coverage");
        // The decomposition has spent the input: its storage, of the same
        // size, takes the pseudo-inverse, so that memory stays at the input
        // copy, u and the pseudo-inverse.
        first.inverse = std::move(a);
    }
    first.calcInverse();
    warnSmallSingularValues(first, "normals' log coverage");
    first.vt = {};
    first.calcLowRank(numEigenSamples);
    first.u = {};

    svdMatrix second(m, first.rank);
    {
        std::vector<double> b = first.lowRank;
        const bool success = second.decompose(b.data(), 'S', 'S', false);
        if (!(success && std::fabs(second.s[0]) > svdMatrix::EPS))
            decompositionFailed("success && fabs(svd_lowRank.s[0]) > EPS", "reduced panel");
        second.inverse = std::move(b);
    }
    second.calcInverse();
    warnSmallSingularValues(second, "reduced panel");

    return std::make_unique<PanelOfNormals>(m, n, first.k, first.rank, std::move(first.inverse), std::move(first.s),
                                            std::move(first.lowRank), std::move(second.inverse), matrix.targets);
}
