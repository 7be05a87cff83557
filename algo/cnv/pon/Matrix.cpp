/*
 * Implements dense matrices of doubles in three layouts, the product, sum and difference over
 * them, and the medians, percentiles and deviations of their values. Two kinds keep one flat array
 * and check the indices on get and set; the third keeps one vector per row, along with targets,
 * sample names and cached medians. Edits to its rows and columns keep these side arrays in step
 * and mark the medians they affect as stale, and computeMedians refills a stale set when it is
 * next asked for. The operations take any kind through the Matrix interface and write into a
 * result matrix that the caller has shaped.
 */
#include "algo/cnv/pon/Matrix.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/FatalCheck.h"

// ---- the interface's copies, through get ----

std::vector<std::vector<double>> Matrix::toArray2D() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(nRows), std::vector<double>(static_cast<size_t>(nCols)));
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j) out[size_t(i)][size_t(j)] = get(i, j);
    return out;
}

std::vector<double> Matrix::toRowMajorArray() const
{
    // Multiplied as size_t, since two int32_t counts can have a product beyond int32_t.
    std::vector<double> out(size_t(nRows) * size_t(nCols));
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j) out[size_t(i) * size_t(nCols) + size_t(j)] = get(i, j);
    return out;
}

std::vector<double> Matrix::toColumnMajorArray() const
{
    std::vector<double> out(size_t(nRows) * size_t(nCols));
    for (int32_t j = 0; j < nCols; ++j)
        for (int32_t i = 0; i < nRows; ++i) out[size_t(i) + size_t(j) * size_t(nRows)] = get(i, j);
    return out;
}

// ---- flat kinds ----

namespace {

std::vector<double> sized(int32_t rows, int32_t cols, std::vector<double> data)
{
    // The signs are checked first because a negative count cast to size_t would become a huge
    // size. An empty vector then asks for zeros; otherwise the length must match exactly.
    PEL_CHECK(rows >= 0 && cols >= 0, "nRows >= 0 && nCols >= 0");
    const size_t n = size_t(rows) * size_t(cols);
    if (data.empty()) data.assign(n, 0.0);
    PEL_CHECK(data.size() == n, "data holds nRows * nCols values");
    return data;
}

} // namespace

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values)
    : Matrix(rows, cols), data(sized(rows, cols, std::move(values)))
{
}

std::unique_ptr<RowMajorMatrix> RowMajorMatrix::transposeOf(const Matrix& m)
{
    // The column-major array of m is already the row-major array of its transpose. For a 2 x 3
    // matrix, element (1, 2) sits at 1 + 2 * 2 = 5, and the 3 x 2 result reads (2, 1) at 2 * 2 + 1
    // = 5.
    return std::make_unique<RowMajorMatrix>(m.nCols, m.nRows, m.toColumnMajorArray());
}

double RowMajorMatrix::get(int32_t i, int32_t j) const
{
    PEL_CHECK(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    return data[size_t(i) * size_t(nCols) + size_t(j)];
}

void RowMajorMatrix::set(int32_t i, int32_t j, double value)
{
    PEL_CHECK(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    data[size_t(i) * size_t(nCols) + size_t(j)] = value;
}

std::vector<std::vector<double>> RowMajorMatrix::toArray2D() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(nRows));
    for (size_t i = 0; i < out.size(); ++i) {
        const auto first = data.begin() + std::ptrdiff_t(i * size_t(nCols));
        out[i].assign(first, first + nCols);
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values)
    : Matrix(rows, cols), data(sized(rows, cols, std::move(values)))
{
}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& m) : ColumnMajorMatrix(m.nRows, m.nCols)
{
    // Copies by index through get, so m may have any layout.
    for (int32_t i = 0; i < nRows; ++i)
        for (int32_t j = 0; j < nCols; ++j) set(i, j, m.get(i, j));
}

double ColumnMajorMatrix::get(int32_t i, int32_t j) const
{
    PEL_CHECK(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    return data[size_t(i) + size_t(j) * size_t(nRows)];
}

void ColumnMajorMatrix::set(int32_t i, int32_t j, double value)
{
    PEL_CHECK(i >= 0 && j >= 0 && i < nRows && j < nCols, "i< nRows && j < nCols");
    data[size_t(i) + size_t(j) * size_t(nRows)] = value;
}

// ---- TargetWeightMatrix ----

TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols), rows(size_t(rows), std::vector<double>(size_t(cols), 0.0)), rowMedians(size_t(rows), 0.0),
      colMedians(size_t(cols), 0.0), rowMediansValid(true), colMediansValid(true)
{
}

// The caller must supply nr rows of at least nc values, since other methods index them by nRows
// and nCols. The median arrays get their size here, not their values.
TargetWeightMatrix::TargetWeightMatrix(int32_t nr, int32_t nc, std::vector<std::vector<double>> rowArrays)
    : Matrix(nr, nc), rows(std::move(rowArrays)), rowMedians(size_t(nr), 0.0), colMedians(size_t(nc), 0.0)
{
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : TargetWeightMatrix(m.nRows, m.nCols, m.toArray2D())
{
    computeMedians(Medians::kAll);
}

std::vector<double> TargetWeightMatrix::toRowMajorArray() const
{
    std::vector<double> out;
    out.reserve(size_t(nRows) * size_t(nCols));
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.begin() + nCols);
    return out;
}

void TargetWeightMatrix::computeMedians(Medians which)
{
    // Rows and columns are copied into scratch because median sorts what it is given, and the
    // matrix must keep its order. Without any columns or rows the medians stay 0.0, as median
    // needs at least one value.
    std::vector<double> scratch;
    if (!rowMediansValid && which != Medians::kColumn) {
        rowMedians.assign(size_t(nRows), 0.0);
        for (size_t i = 0; i < rows.size() && nCols > 0; ++i) {
            scratch.assign(rows[i].begin(), rows[i].begin() + nCols);
            rowMedians[i] = median(scratch.data(), scratch.size(), true);
        }
        rowMediansValid = true;
    }
    if (!colMediansValid && which != Medians::kRow) {
        colMedians.assign(size_t(nCols), 0.0);
        for (int32_t j = 0; j < nCols && nRows > 0; ++j) {
            scratch = getColumn(j);
            colMedians[size_t(j)] = median(scratch.data(), scratch.size(), true);
        }
        colMediansValid = true;
    }
}

std::vector<double> TargetWeightMatrix::getRowMedians()
{
    computeMedians(Medians::kRow);
    return rowMedians;
}

std::vector<double> TargetWeightMatrix::getColumnMedians()
{
    computeMedians(Medians::kColumn);
    return colMedians;
}

std::vector<double> TargetWeightMatrix::getColumn(int32_t j) const
{
    std::vector<double> out(static_cast<size_t>(nRows));
    for (int32_t i = 0; i < nRows; ++i) out[size_t(i)] = get(i, j);
    return out;
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const
{
    // The copy has its own row values, but copying targets copies pointers, so both matrices refer
    // to the same target objects. A stale median set is not copied and stays marked stale.
    auto copy = std::make_unique<TargetWeightMatrix>(nRows, nCols, rows);
    if (rowMediansValid) copy->rowMedians = rowMedians;
    if (colMediansValid) copy->colMedians = colMedians;
    copy->rowMediansValid = rowMediansValid;
    copy->colMediansValid = colMediansValid;
    copy->sampleNames = sampleNames;
    copy->targets = targets;
    return copy;
}

void TargetWeightMatrix::removeRows(const std::vector<int32_t>& indices)
{
    // indices must be ascending and free of duplicates. With five rows and {1, 3}, row 2 moves to
    // 1 and row 4 to 2, leaving three. A repeated index would never match again, and those after
    // it would be ignored.
    size_t kept = 0, next = 0;
    const bool haveTargets = targets.size() == rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (next < indices.size() && size_t(indices[next]) == i) {
            ++next;
            continue;
        }
        // Moving a vector onto itself may lose its contents, so rows ahead of the first removed
        // one stay where they are.
        if (kept != i) {
            rows[kept] = std::move(rows[i]);
            rowMedians[kept] = rowMedians[i];
            if (haveTargets) targets[kept] = std::move(targets[i]);
        }
        ++kept;
    }
    rows.resize(kept);
    rowMedians.resize(kept);
    if (haveTargets) targets.resize(kept);
    nRows = int32_t(kept);
    // A row's median depends on that row alone and has moved with it, so only the column medians
    // are stale.
    colMediansValid = false;
}

void TargetWeightMatrix::removeRow(int32_t i)
{
    rows.erase(rows.begin() + i);
    rowMedians.erase(rowMedians.begin() + i);
    if (size_t(i) < targets.size()) targets.erase(targets.begin() + i);
    --nRows;
    colMediansValid = false;
}

void TargetWeightMatrix::removeColumn(int32_t j)
{
    for (auto& row : rows) row.erase(row.begin() + j);
    colMedians.erase(colMedians.begin() + j);
    if (size_t(j) < sampleNames.size()) sampleNames.erase(sampleNames.begin() + j);
    --nCols;
    // The remaining columns are unchanged and keep their medians, but each row has lost a value.
    rowMediansValid = false;
}

void TargetWeightMatrix::removeSample(const std::string& sample)
{
    // Removes the first column of that name; an unknown name changes nothing.
    const auto it = std::find(sampleNames.begin(), sampleNames.end(), sample);
    if (it != sampleNames.end()) removeColumn(int32_t(it - sampleNames.begin()));
}

void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other)
{
    // other needs at least as many rows, in the same order, because rows are joined by position
    // and not by target. Names line up with the new columns only if this matrix already had one
    // name per column.
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Cuts a row vector longer than nCols, so that the new values start exactly at column
        // nCols.
        rows[i].resize(size_t(nCols));
        rows[i].insert(rows[i].end(), other.rows[i].begin(), other.rows[i].begin() + other.nCols);
    }
    nCols += other.nCols;
    colMedians.resize(size_t(nCols), 0.0);
    rowMediansValid = colMediansValid = false;
}

void TargetWeightMatrix::alignToTargets(const std::vector<TargetPtr>& list)
{
    std::unordered_map<std::string, size_t> byName;
    byName.reserve(targets.size());
    // When two targets share a name, emplace keeps the first row.
    for (size_t i = 0; i < targets.size() && i < rows.size(); ++i) byName.emplace(targets[i]->name, i);
    std::vector<std::vector<double>> aligned;
    aligned.reserve(list.size());
    for (const TargetPtr& t : list) {
        const auto it = byName.find(t->name);
        if (it != byName.end()) {
            aligned.push_back(std::move(rows[it->second]));
            // The row has been moved away, so the name is used up; a repeat in list gets zeros
            // instead of an emptied vector.
            byName.erase(it);
        } else {
            aligned.emplace_back(size_t(nCols), 0.0);
        }
    }
    // Rows whose names were not in list go away with the old storage.
    rows = std::move(aligned);
    targets = list;
    nRows = int32_t(list.size());
    rowMedians.resize(list.size(), 0.0);
    rowMediansValid = colMediansValid = false;
}

// ---- operations ----

namespace {

// Element readers over the storage of each kind, so that the products below
// need no virtual call per element.
struct StridedReader {
    const double* data;
    size_t rowStride, colStride;
    double operator()(size_t i, size_t j) const { return data[i * rowStride + j * colStride]; }
};
struct RowsReader {
    const std::vector<std::vector<double>>* rows;
    double operator()(size_t i, size_t j) const { return (*rows)[i][j]; }
};
struct VirtualReader {
    const Matrix* m;
    double operator()(size_t i, size_t j) const { return m->get(int32_t(i), int32_t(j)); }
};

template <class F>
void withReader(const Matrix& m, F&& f)
{
    // The kind is settled once per matrix, and f is instantiated for each reader. Element (i, j)
    // lies nCols per row and 1 per column along a row-major array, and 1 per row and nRows per
    // column along a column-major one. Kinds not listed here still work through get.
    if (const auto* r = dynamic_cast<const RowMajorMatrix*>(&m))
        f(StridedReader{r->data.data(), size_t(m.nCols), 1});
    else if (const auto* c = dynamic_cast<const ColumnMajorMatrix*>(&m))
        f(StridedReader{c->data.data(), 1, size_t(m.nRows)});
    else if (const auto* t = dynamic_cast<const TargetWeightMatrix*>(&m))
        f(RowsReader{&t->rows});
    else
        f(VirtualReader{&m});
}

} // namespace

void multiply(const Matrix& x, const Matrix& y, Matrix& r)
{
    // The strided and row readers do not check indices, so this check is what keeps the loops in
    // range.
    PEL_CHECK(x.nRows == r.nRows && x.nCols == y.nRows && y.nCols == r.nCols,
              "nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols");
    const size_t rows = size_t(x.nRows), inner = size_t(x.nCols), cols = size_t(y.nCols);
    // Every element is still the sum over k in increasing order from 0.0;
    // taking k outermost only lets the rows of both factors be read in order.
    std::vector<double> acc(rows * cols, 0.0);
    withReader(x, [&](auto xr) {
        withReader(y, [&](auto yr) {
            for (size_t k = 0; k < inner; ++k)
                for (size_t i = 0; i < rows; ++i) {
                    const double xv = xr(i, k);
                    double* out = acc.data() + i * cols;
                    // For rows (1, 2) and (3, 4) times rows (5, 6) and (7, 8), element (0, 0) is 5
                    // after k = 0 and 5 + 14 = 19 after k = 1. Zero factors are not skipped, so a
                    // NaN or infinity in y still reaches the result.
                    for (size_t j = 0; j < cols; ++j) out[j] += xv * yr(k, j);
                }
        });
    });
    // r is written only after both factors have been read in full, so it may be the same object as
    // x or y.
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) r.set(int32_t(i), int32_t(j), acc[i * cols + j]);
}

namespace {

template <class Op>
void elementWise(const Matrix& x, const Matrix& y, Matrix& r, Op op, const char* func)
{
    PEL_CHECK_IN(x.nRows == y.nRows && y.nRows == r.nRows && x.nCols == y.nCols && y.nCols == r.nCols,
                 "nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols", func);
    // Each position is read before it is written and not read again, so r may also be x or y.
    for (int32_t i = 0; i < x.nRows; ++i)
        for (int32_t j = 0; j < x.nCols; ++j) r.set(i, j, op(x.get(i, j), y.get(i, j)));
}

} // namespace

void subtract(const Matrix& x, const Matrix& y, Matrix& r)
{
    elementWise(x, y, r, [](double a, double b) { return a - b; }, "subtract");
}

void add(const Matrix& x, const Matrix& y, Matrix& r)
{
    elementWise(x, y, r, [](double a, double b) { return a + b; }, "add");
}

// ---- statistics ----

namespace {

double sortedMedian(const double* v, size_t n)
{
    // Needs n of at least 1. An even count averages the two middle values: 1, 2, 3, 10 gives (2 +
    // 3) / 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double sortedPercentile(const double* v, size_t n, double p)
{
    // Ranks count from 1 on a scale of n + 1. For 10, 20, 30, 40 and p = 25, pos is 5 * 25 / 100 =
    // 1.25, so the result is 10 + 0.25 * (20 - 10) = 12.5. Ranks below 1 give the smallest value,
    // those from n on the largest. v must be sorted and not empty.
    const double pos = p <= 0 ? 0.0 : p >= 100 ? double(n) : double(n + 1) * p / 100.0;
    const double k = std::floor(pos);
    if (k < 1) return v[0];
    if (k >= double(n)) return v[n - 1];
    const size_t i = size_t(k);
    return v[i - 1] + (pos - k) * (v[i] - v[i - 1]);
}

} // namespace

double median(double* values, size_t n, bool inPlace)
{
    if (inPlace) {
        // Reorders the caller's array. The values must hold no NaN, which breaks the ordering
        // std::sort relies on.
        std::sort(values, values + n);
        return sortedMedian(values, n);
    }
    std::vector<double> copy(values, values + n);
    std::sort(copy.begin(), copy.end());
    return sortedMedian(copy.data(), n);
}

double vectorMedian(const std::vector<double>& values, size_t n)
{
    // n must not exceed the vector's size. Sorting this copy in place spares a second one and
    // leaves values as they were.
    std::vector<double> copy(values.begin(), values.begin() + std::ptrdiff_t(n));
    return median(copy.data(), n, true);
}

double percentile(double* values, size_t n, bool inPlace, double p)
{
    if (inPlace) {
        std::sort(values, values + n);
        return sortedPercentile(values, n, p);
    }
    std::vector<double> copy(values, values + n);
    std::sort(copy.begin(), copy.end());
    return sortedPercentile(copy.data(), n, p);
}

double vectorPercentile(const std::vector<double>& values, size_t n, double p)
{
    std::vector<double> copy(values.begin(), values.begin() + std::ptrdiff_t(n));
    return percentile(copy.data(), n, true, p);
}

double standardDeviation(const double* values, size_t n)
{
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += values[i];
    mean /= double(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += (values[i] - mean) * (values[i] - mean);
    // The divisor is n - 1: values 1 and 3 have mean 2 and a sum of 2, giving sqrt(2 / 1), about
    // 1.414. A single finite value gives 0 / 0, which is NaN, so a usable result needs two or
    // more.
    return std::sqrt(sum / double(n - 1));
}

std::vector<double> rowDeviations(const RowMajorMatrix& m, bool asDeviation)
{
    std::vector<double> out(static_cast<size_t>(m.nRows));
    for (size_t i = 0; i < out.size(); ++i) {
        // Row i is contiguous from i * nCols, so it is read where it lies. Squaring the deviation
        // gives the variance when asDeviation is false.
        const double sd = standardDeviation(m.data.data() + i * size_t(m.nCols), size_t(m.nCols));
        out[i] = asDeviation ? sd : sd * sd;
    }
    return out;
}
