/*
 * Turns observations into likelihood rows and multiplies them into state vectors. The init
 * functions first build the one-step transition matrix and then derive the single and pair rows
 * from the same error rates, after which applying evidence is a table lookup and an elementwise
 * product. Parameters travel through files without their tables: readParams checks and stores
 * them, and build recomputes the rest through init. Rows and matrix must therefore exist before an
 * apply function is called.
 */
#include "algo/umi/model/UmiErrorModel.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <vector>

#include "base/FatalCheck.h"

namespace UMI_MODEL {

namespace {

// Integer power, as the model's formulas use.
double ipow(double x, int n)
{
    // An exponent of 0 gives 1, which g relies on for length changes of exactly one base.
    double r = 1;
    for (int i = 0; i < n; ++i) r *= x;
    return r;
}

template <typename T>
bool writeValue(FILE* f, const T& v)
{
    return std::fwrite(&v, sizeof v, 1, f) == 1;
}
template <typename T>
bool readValue(FILE* f, T& v)
{
    return std::fread(&v, sizeof v, 1, f) == 1;
}

// An indel rate and its extension as a geometric series: the extension must
// stay below 1 for the "no indel" weight to exist.
bool saneIndelPair(double rate, double ext)
{
    return std::isfinite(rate) && std::isfinite(ext) && rate >= 0 && rate <= 1 && ext >= 0 && ext < 1;
}

} // namespace

void FreeDeleter::operator()(double* p) const { std::free(p); }

AlignedDoubles allocDoubles(size_t count)
{
    // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
    // up to 64: 5 doubles (40 bytes) take 64 and 9 doubles (72 bytes) take 128. A count of 0 still
    // yields a real block.
    const size_t bytes = ((std::max<size_t>(count, 1) * sizeof(double) + 63) / 64) * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return AlignedDoubles(static_cast<double*>(p));
}

// ---- ErrorModel ----------------------------------------------------------------------------

void ErrorModel::applyObs(ObsRange singles, double* vec) const
{
    // vec is multiplied in place, so the caller must start it from ones or a prior. A trailing
    // incomplete entry is ignored, and an observation without a row leaves vec unchanged.
    for (const uint8_t* p = singles.begin; p + 2 <= singles.end; p += 2) {
        const double* row = obsProbs(p[0], p[1]);
        if (!row) continue;
        for (int s = 0; s < dim; ++s) vec[s] *= row[s];
    }
}

void ErrorModel::applyObsPairs(ObsRange pairs, double* vec) const
{
    for (const uint8_t* p = pairs.begin; p + 4 <= pairs.end; p += 4) {
        const double* row = lookup(p[0], p[1], p[2], p[3]);
        if (!row) continue;
        for (int s = 0; s < dim; ++s) vec[s] *= row[s];
    }
}

void ErrorModel::applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const
{
    if (singles) applyObs(*singles, vec);
    if (pairs) applyObsPairs(*pairs, vec);
}

// in and out must not overlap: out[i] is written while later rows still need the whole of in.
// applyModel goes through a scratch vector for this reason.
void ErrorModel::applyModelOne(const double* in, double* out) const
{
    PEL_CHECK(trans_matrix && dim, "trans_matrix && dim");
    for (int i = 0; i < dim; ++i) {
        const double* row = trans_matrix.get() + size_t(i) * size_t(dim);
        double sum = 0;
        for (int j = 0; j < dim; ++j) sum += row[j] * in[j];
        out[i] = sum;
    }
}

void ErrorModel::applyModel(double* vectors, int count) const
{
    if (dim <= 0) return;
    std::vector<double> scratch(static_cast<size_t>(dim));
    for (int k = 0; k + dim <= count; k += dim) {
        applyModelOne(vectors + k, scratch.data());
        std::memcpy(vectors + k, scratch.data(), sizeof(double) * size_t(dim));
    }
}

// ---- base substitutions ------------------------------------------------------------

void SimpleBaseErrorModelWithLookupTable::init(int /*reserved*/, bool useTable, double rate)
{
    rate_ = rate;
    useTable_ = useTable;
    stride_ = 4;
    dim = 4;
    trans_matrix = allocDoubles(16);
    // Each row sums to 1: a base stays with 1 - rate, and the other three share the rate equally.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) trans_matrix[size_t(i * 4 + j)] = i == j ? 1 - rate : rate / 3;
    rows_ = allocDoubles((kSingleRows + (useTable ? kPairRows : 0)) * 4);

    // E_q(b | x): match and mismatch likelihood per quality.
    double match[256], mismatch[256];
    for (int q = 0; q < 256; ++q) {
        // Quality 10 gives e = 0.1, so match 0.9 and mismatch 0.0333. Quality 0 gives match 0 and
        // mismatch 1/3.
        const double e = std::pow(10.0, -q / 10.0);
        match[q] = 1 - e;
        mismatch[q] = e / 3;
    }
    const double* T = trans_matrix.get();
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            double* row = rows_.get() + (size_t(q) * 4 + size_t(b)) * 4;
            for (int s = 0; s < 4; ++s) {
                double sum = 0;
                // Sums over the base x that the molecule carries after one error step from s, so a
                // row already includes both the step and the sequencing error.
                for (int x = 0; x < 4; ++x) sum += T[s * 4 + x] * (b == x ? match[q] : mismatch[q]);
                row[s] = sum;
            }
        }
    if (!useTable) return;
    // A quality-0 mate carries no information: E'_0 = 1.
    double matchP[256], mismatchP[256];
    for (int q = 0; q < 256; ++q) {
        matchP[q] = q ? match[q] : 1;
        mismatchP[q] = q ? mismatch[q] : 1;
    }
    // The loops must nest in the order of lookup's index (q1, q2, b1, b2), since row simply moves
    // on by four doubles.
    double* row = rows_.get() + kSingleRows * 4;
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2, row += 4) {
                    double v[4];
                    // Both mates read the same molecule, so their likelihoods are multiplied for
                    // one shared x before the error step; the product of two single rows would
                    // count that step twice. If one mate has quality 0, its factor is 1 and the
                    // row equals the other mate's single row.
                    for (int x = 0; x < 4; ++x)
                        v[x] = (b1 == x ? matchP[q1] : mismatchP[q1]) * (b2 == x ? matchP[q2] : mismatchP[q2]);
                    for (int s = 0; s < 4; ++s)
                        row[s] = T[s * 4] * v[0] + T[s * 4 + 1] * v[1] + T[s * 4 + 2] * v[2] + T[s * 4 + 3] * v[3];
                }
}

bool SimpleBaseErrorModelWithLookupTable::write(FILE* f) const { return writeValue(f, rate_); }

bool SimpleBaseErrorModelWithLookupTable::readParams(FILE* f)
{
    // The member changes only after the value passes, so a failed read leaves the old rate in
    // place.
    double rate = 0;
    if (!readValue(f, rate)) return false;
    if (!std::isfinite(rate) || rate < 0 || rate > 1) return false;
    rate_ = rate;
    return true;
}

// ---- indels -----------------------------------------------------------------------------

double IndelErrorModel::g(int d) const
{
    // Lengths decay geometrically on each side: p = 0.01 and q = 0.1 give 0.01 for +1 and 0.001
    // for +2. The whole insertion side sums to p / (1 - q) = 0.0111, and d = 0 receives what both
    // sides leave over.
    const double p = params_[0], q = params_[1], r = params_[2], s = params_[3];
    if (d > 0) return p * ipow(q, d - 1);
    if (d < 0) return r * ipow(s, -d - 1);
    return 1 - p / (1 - q) - r / (1 - s);
}

void IndelErrorModel::init(const double first[2], const double second[2], int L, const double* weights)
{
    params_[0] = first[0];
    params_[1] = first[1];
    params_[2] = second[0];
    params_[3] = second[1];
    for (int i = 0; i < 4; ++i) logParams_[i] = std::log10(params_[i]);
    L_ = L;
    // States run from -L to L + 1, so L = 3 gives 8 states for lengths -3 to 4.
    dim = 2 * L + 2;
    const size_t n = size_t(dim);
    // One block holds the n single rows followed by the n * n pair rows, and single_ and pair_
    // only point into it. The pointers have to be rebuilt whenever rows_ is replaced.
    rows_ = allocDoubles(n * n + n * n * n);
    single_ = std::make_unique<const double*[]>(n);
    pair_ = std::make_unique<const double*[]>(n * n);
    for (size_t i = 0; i < n; ++i) single_[i] = rows_.get() + i * n;
    for (size_t i = 0; i < n * n; ++i) pair_[i] = rows_.get() + n * n + i * n;
    priors_ = allocDoubles(n);
    logPriors_ = allocDoubles(n);
    for (int i = 0; i < dim; ++i) {
        priors_[size_t(i)] = g(i - L);
        logPriors_[size_t(i)] = std::log10(priors_[size_t(i)]);
    }
    weights_.reset();
    if (weights) {
        weights_ = allocDoubles(n);
        std::memcpy(weights_.get(), weights, sizeof(double) * n);
    }
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j)
            rows_[size_t(i) * n + size_t(j)] = g(j - i) * (weights ? weights[j] : 1);
    // This matrix stays free of the weights, and it must be filled before the pair rows below,
    // which pass through applyModelOne.
    trans_matrix = allocDoubles(n * n);
    for (int i = 0; i < dim; ++i)
        for (int k = 0; k < dim; ++k) trans_matrix[size_t(i) * n + size_t(k)] = g(k - i);

    // Pair rows use fixed sequencing constants and one error step.
    const double c = 3.1622776601683795e-05, e = 0.1;
    auto h = [&](int d) {
        if (d > 0) return c * ipow(e, d - 1);
        if (d < 0) return c * ipow(e, -d - 1);
        return 1 - 2 * c / (1 - e);
    };
    std::vector<double> v(n);
    for (int i = 0; i < dim; ++i)
        for (int l = 0; l < dim; ++l) {
            // v[x] is the chance that mates showing i and l both read a molecule of state x; the
            // error step then carries it back to the state above.
            for (int x = 0; x < dim; ++x) v[size_t(x)] = h(x - i) * h(x - l);
            applyModelOne(v.data(), rows_.get() + n * n + (size_t(i) * n + size_t(l)) * n);
        }
}

void IndelErrorModel::applyObs(ObsRange singles, double* vec) const
{
    for (const uint8_t* p = singles.begin; p + 2 <= singles.end; p += 2) {
        // The byte is a signed length: 0xFE is -2, which becomes sign -1 and length 2 and selects
        // state L - 2. The quality byte is not used, and lengths beyond the table fall on an end
        // state.
        const int b = int8_t(p[0]);
        const double* row = obsProbs((b > 0) - (b < 0), std::abs(b));
        for (int s = 0; s < dim; ++s) vec[s] *= row[s];
    }
}

void IndelErrorModel::applyObsPairs(ObsRange pairs, double* vec) const
{
    for (const uint8_t* p = pairs.begin; p + 4 <= pairs.end; p += 4) {
        const int a = int8_t(p[0]), b = int8_t(p[2]);
        const double* row = lookup((a > 0) - (a < 0), std::abs(a), (b > 0) - (b < 0), std::abs(b));
        for (int s = 0; s < dim; ++s) vec[s] *= row[s];
    }
}

void IndelErrorModel::applyModel(double* vectors, int count) const
{
    if (dim <= 0) return;
    const size_t n = size_t(dim);
    std::vector<double> scratch(n);
    bool sameAsPrevious = false;
    for (int k = 0; k + dim <= count; k += dim) {
        double* cur = vectors + k;
        // Runs of identical vectors are computed once and copied. The comparison has to come
        // before cur is overwritten, because afterwards it would set a result against an input.
        const bool nextSame = k + 2 * dim <= count && std::memcmp(cur, cur + dim, sizeof(double) * n) == 0;
        if (sameAsPrevious) {
            std::memcpy(cur, cur - dim, sizeof(double) * n);
        } else {
            applyModelOne(cur, scratch.data());
            std::memcpy(cur, scratch.data(), sizeof(double) * n);
        }
        sameAsPrevious = nextSame;
    }
}

void IndelErrorModel::powStateProbs(int n, double* out) const
{
    for (int i = 0; i < dim; ++i) out[i] = ipow(priors_[size_t(i)], n);
}

bool IndelErrorModel::write(FILE* f) const
{
    // A count of 0 in the record means no weights; otherwise one weight per state follows.
    const int32_t n = weights_ ? dim : 0;
    bool ok = writeValue(f, L_);
    for (double v : params_) ok = ok && writeValue(f, v);
    ok = ok && writeValue(f, n);
    for (int32_t i = 0; ok && i < n; ++i) ok = writeValue(f, weights_[size_t(i)]);
    return ok;
}

bool IndelErrorModel::readParams(FILE* f)
{
    int32_t L = 0, n = 0;
    double p[4];
    if (!readValue(f, L)) return false;
    // The tables take dim^3 doubles: a length from the file must stay small.
    if (L < 0 || L > kMaxLength) return false;
    for (double& v : p)
        if (!readValue(f, v)) return false;
    if (!saneIndelPair(p[0], p[1]) || !saneIndelPair(p[2], p[3])) return false;
    if (!readValue(f, n)) return false;
    const int32_t d = 2 * L + 2;
    if (n != 0 && n != d) return false; // weights are one per state
    std::vector<double> weights(static_cast<size_t>(n));
    for (double& w : weights)
        if (!readValue(f, w) || !std::isfinite(w)) return false;
    // Members are assigned only after the whole record has passed, so a malformed record leaves
    // the model's parameters as they were.
    L_ = L;
    std::copy(p, p + 4, params_);
    readWeights_ = std::move(weights);
    return true;
}

void IndelErrorModel::build()
{
    const double first[2] = {params_[0], params_[1]}, second[2] = {params_[2], params_[3]};
    // The weights are moved out and used once. A second build() without a new readParams() would
    // build the model without weights.
    const std::vector<double> w = std::move(readWeights_);
    readWeights_.clear();
    init(first, second, L_, w.empty() ? nullptr : w.data());
}

} // namespace UMI_MODEL
