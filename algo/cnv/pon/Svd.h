#pragma once

// The decompositions behind a panel of normals: the thin singular value
// decomposition of the normals' log coverage (LAPACK dgesvd), its
// pseudo-inverse, the reduced panel of the leading components and that
// panel's own pseudo-inverse.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/pon/PanelOfNormals.h"

// One decomposition of an m x n column-major matrix, k = min(m, n). The
// arrays are column-major; whoever takes one moves it out.
class svdMatrix {
public:
    // The smallest acceptable largest singular value.
    static constexpr double EPS = 1e-9;

    svdMatrix(int32_t rows, int32_t cols);
    virtual ~svdMatrix() = default;

    // The thin decomposition of data (m x n, column-major). jobU and jobVT:
    // 'S' computes the k vectors, 'N' none. Without copyInput LAPACK
    // overwrites data. False for another letter, an empty matrix or when
    // LAPACK reports a failure.
    bool decompose(double* data, char jobU, char jobVT, bool copyInput);
    // inverse = V S^-1 U^T, n x m. Reuses inverse's storage when it already
    // holds n x m values (the caller may hand it the spent input).
    void calcInverse();
    // rank = min(numEigenSamples, k) when numEigenSamples > 0, else the
    // leading singular values above 0.7 times their mean; lowRank = the
    // leading rank columns of U scaled by their singular values (m x rank).
    void calcLowRank(int32_t numEigenSamples);

    int32_t m, n, k;
    int32_t rank = 0;
    std::vector<double> s;       // k, descending
    std::vector<double> u;       // m x k
    std::vector<double> vt;      // k x n
    std::vector<double> inverse; // n x m
    std::vector<double> lowRank; // m x rank
};

// The panel of a targets x samples matrix of log2-normalised coverage:
// numEigenSamples > 0 keeps that many components, 0 or less chooses them.
// The panel's raw targets are the matrix's; the caller adds the variances,
// factors and labelled matrices. Throws RuntimeError when a decomposition
// fails or its largest singular value is not above EPS.
std::unique_ptr<PanelOfNormals> svd(const TargetWeightMatrix& matrix, int32_t numEigenSamples);
