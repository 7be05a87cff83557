#pragma once

// Dense matrices of doubles for the copy-number tables (read counts per
// target and sample, normalised coverage, decompositions), with the few
// statistics the copy-number steps share.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One capture target: 0-based start, exclusive stop. Shared by pointer
// between a table and its copies; whoever loaded it owns it.
struct Target {
    std::string contig;
    int32_t start = 0;
    uint32_t stop = 0;
    std::string name;
};
using TargetPtr = std::shared_ptr<const Target>;

class Matrix {
public:
    Matrix(int32_t rows, int32_t cols) : nRows(rows), nCols(cols) {}
    virtual ~Matrix() = default;
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    virtual double get(int32_t i, int32_t j) const = 0;
    virtual void set(int32_t i, int32_t j, double value) = 0;
    // Copies: one vector per row; flat with (i, j) at i * nCols + j; flat
    // with (i, j) at i + j * nRows.
    virtual std::vector<std::vector<double>> toArray2D() const;
    virtual std::vector<double> toRowMajorArray() const;
    virtual std::vector<double> toColumnMajorArray() const;

    int32_t nRows;
    int32_t nCols;
};

// The flat kinds check their indices: a bad one is a programming error.
class RowMajorMatrix : public Matrix {
public:
    // Adopts data when given (rows * cols values), else zero-fills.
    RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
    // The transpose of any matrix.
    static std::unique_ptr<RowMajorMatrix> transposeOf(const Matrix& m);

    double get(int32_t i, int32_t j) const override;
    void set(int32_t i, int32_t j, double value) override;
    std::vector<std::vector<double>> toArray2D() const override;
    std::vector<double> toRowMajorArray() const override { return data; }

    std::vector<double> data;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
    // An element-by-element copy of any matrix.
    explicit ColumnMajorMatrix(const Matrix& m);

    double get(int32_t i, int32_t j) const override;
    void set(int32_t i, int32_t j, double value) override;
    std::vector<double> toColumnMajorArray() const override { return data; }

    std::vector<double> data;
};

// Targets x samples with the target of each row, the sample of each column
// and cached row and column medians. Indices are not checked: callers keep
// them in range.
class TargetWeightMatrix : public Matrix {
public:
    enum class Medians { kAll, kRow, kColumn };

    // Zero-filled; the zero medians are valid.
    TargetWeightMatrix(int32_t rows, int32_t cols);
    // Adopts the rows (each of cols values); medians not yet known.
    TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays);
    // A copy of a flat matrix with all medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& m);

    double get(int32_t i, int32_t j) const override { return rows[size_t(i)][size_t(j)]; }
    void set(int32_t i, int32_t j, double value) override
    {
        rows[size_t(i)][size_t(j)] = value;
        rowMediansValid = colMediansValid = false;
    }
    std::vector<std::vector<double>> toArray2D() const override { return rows; }
    std::vector<double> toRowMajorArray() const override;

    void computeMedians(Medians which);
    std::vector<double> getRowMedians();
    std::vector<double> getColumnMedians();
    // Column j, one value per row.
    std::vector<double> getColumn(int32_t j) const;

    // New rows and median vectors; the targets are shared. fromCoverageFile is
    // not carried over.
    std::unique_ptr<TargetWeightMatrix> clone() const;
    // indices: ascending row numbers.
    void removeRows(const std::vector<int32_t>& indices);
    void removeRow(int32_t i);
    void removeColumn(int32_t j);
    // The first column of that name; nothing when there is none.
    void removeSample(const std::string& sample);
    // Appends other's columns (other has at least nRows rows).
    void appendColumns(const TargetWeightMatrix& other);
    // Rows follow the list, matched by target name: a name the matrix lacks,
    // or one listed twice, gets a zero row.
    void alignToTargets(const std::vector<TargetPtr>& list);

    std::vector<std::string> sampleNames;
    std::vector<TargetPtr> targets;
    std::vector<std::vector<double>> rows;
    std::vector<double> rowMedians;
    std::vector<double> colMedians;
    bool rowMediansValid = false;
    bool colMediansValid = false;
    bool fromCoverageFile = false;
};

// r = x * y, r = x - y, r = x + y through get and set; r is sized by the
// caller and may be y for subtract and add.
void multiply(const Matrix& x, const Matrix& y, Matrix& r);
void subtract(const Matrix& x, const Matrix& y, Matrix& r);
void add(const Matrix& x, const Matrix& y, Matrix& r);

// n >= 1. inPlace leaves values sorted; otherwise they are untouched.
double median(double* values, size_t n, bool inPlace);
double vectorMedian(const std::vector<double>& values, size_t n);
// p in percent, interpolated between ranks (n + 1) * p / 100.
double percentile(double* values, size_t n, bool inPlace, double p);
double vectorPercentile(const std::vector<double>& values, size_t n, double p);
// Sample standard deviation (divisor n - 1).
double standardDeviation(const double* values, size_t n);
// Per row of m: its sample standard deviation, or the variance when
// asDeviation is false.
std::vector<double> rowDeviations(const RowMajorMatrix& m, bool asDeviation);
