#pragma once

// A singular value decomposition through LAPACK's dgesvd, holding its
// factors until the next computation.

#include <cstdint>
#include <vector>

class svd {
public:
    virtual ~svd() = default;

    // Decomposes the m x n column-major matrix; jobU and jobVT are 'N'
    // (skip) or 'S' (thin factor), any other letter fails at once. Without
    // copy the matrix is overwritten. True when LAPACK reports success.
    bool compute(std::vector<double>& matrix, int32_t rows, int32_t cols, char jobU, char jobVT, bool copy);

    int32_t m = 0;
    int32_t n = 0;
    int32_t k = 0;
    std::vector<double> S;  // k singular values, descending
    std::vector<double> U;  // m x k, column-major
    std::vector<double> VT; // k x n, column-major
};
