#pragma once

// The probability kernel of the UMI consensus: a small state space (four
// bases, or signed indel lengths), an error step between states, and
// precomputed likelihood rows of one observation and of a pair of
// observations of overlapping mates. Models are built by init() (or read())
// and then shared read-only by every thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace UMI_MODEL {

// A single observation is 2 bytes (observation, quality); a pair
// observation 4 bytes (observation 1, quality 1, observation 2, quality 2).
struct ObsRange {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
};

// Buffers of doubles aligned for two-lane arithmetic, released with free.
struct FreeDeleter {
    void operator()(double* p) const;
};
using AlignedDoubles = std::unique_ptr<double[], FreeDeleter>;
AlignedDoubles allocDoubles(size_t count); // zeroed

class ErrorModel {
public:
    virtual ~ErrorModel() = default;
    // Row of dim likelihoods of one observation, or null.
    virtual const double* obsProbs(int obs, int qual) const = 0;
    // Row of a pair of observations of one position by two mates, or null.
    virtual const double* lookup(int obs1, int qual1, int obs2, int qual2) const = 0;
    virtual void applyObs(ObsRange singles, double* vec) const;
    virtual void applyObsPairs(ObsRange pairs, double* vec) const;
    virtual void applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const;
    // The parameters only; false on a short transfer.
    virtual bool write(FILE* f) const = 0;
    // Reads the parameters and rebuilds the model; false on a short or
    // malformed record (the model is then not usable).
    bool read(FILE* f)
    {
        if (!readParams(f)) return false;
        build();
        return true;
    }
    // The two halves of read: a file loader checks every record before it
    // builds any table.
    virtual bool readParams(FILE* f) = 0;
    virtual void build() = 0;
    // out = trans_matrix x in.
    void applyModelOne(const double* in, double* out) const;
    // One error step on each of count / dim consecutive vectors, in place.
    virtual void applyModel(double* vectors, int count) const;

    int32_t dim = 0;
    AlignedDoubles trans_matrix; // dim x dim, row-major: [i][j] weight of state j below state i
};

class BaseErrorModel : public ErrorModel {};

// Base substitutions with error rate K per step. The pair table (1M rows of
// four doubles, about 32 MB) is built once per model and only when asked for.
class SimpleBaseErrorModelWithLookupTable : public BaseErrorModel {
public:
    SimpleBaseErrorModelWithLookupTable() = default;
    void init(int reserved, bool useTable, double rate);
    const double* obsProbs(int obs, int qual) const override
    {
        return rows_.get() + (size_t(qual) * 4 + size_t(obs)) * 4;
    }
    const double* lookup(int obs1, int qual1, int obs2, int qual2) const override
    {
        if (!useTable_) return nullptr;
        return rows_.get() + kSingleRows * 4 +
               (((size_t(qual1) * 256 + size_t(qual2)) * 4 + size_t(obs1)) * 4 + size_t(obs2)) * 4;
    }
    bool write(FILE* f) const override;
    bool readParams(FILE* f) override;
    void build() override { init(0, true, rate_); }
    double rate() const { return rate_; }
    bool usesTable() const { return useTable_; }

private:
    static constexpr size_t kSingleRows = 256 * 4;
    static constexpr size_t kPairRows = 256 * 256 * 4 * 4;
    double rate_ = 1e-10;
    int32_t stride_ = 4;
    bool useTable_ = true;
    AlignedDoubles rows_; // single rows [q][b], then pair rows [q1][q2][b1][b2]
};

// Indel lengths: state i is length i - L, dim = 2L + 2. An observation
// byte is a signed length.
class IndelErrorModel : public ErrorModel {
public:
    // The largest L a model file may carry: the pair rows take dim^3 doubles.
    static constexpr int32_t kMaxLength = 64;

    IndelErrorModel() = default;
    // first = (p, q) for insertions, second = (r, s) for deletions; weights
    // (dim of them) or null.
    void init(const double first[2], const double second[2], int L, const double* weights);
    const double* obsProbs(int sign, int len) const override { return single_[size_t(clampState(sign, len))]; }
    const double* lookup(int sign1, int len1, int sign2, int len2) const override
    {
        return pair_[size_t(clampState(sign1, len1)) * size_t(dim) + size_t(clampState(sign2, len2))];
    }
    void applyObs(ObsRange singles, double* vec) const override;
    void applyObsPairs(ObsRange pairs, double* vec) const override;
    void applyModel(double* vectors, int count) const override;
    bool write(FILE* f) const override;
    bool readParams(FILE* f) override;
    void build() override;

    double stateProb(int sign, int len) const { return priors_[size_t(clampState(sign, len))]; }
    const double* stateProbs() const { return priors_.get(); }
    double logStateProb(int sign, int len) const { return logPriors_[size_t(clampState(sign, len))]; }
    const double* logStateProbs() const { return logPriors_.get(); }
    virtual void powStateProbs(int n, double* out) const;

    int32_t maxLength() const { return L_; }
    const double* params() const { return params_; } // p, q, r, s
    bool hasWeights() const { return weights_ != nullptr; }

private:
    int clampState(int sign, int len) const
    {
        const int i = L_ + sign * len;
        return i < 0 ? 0 : (i >= dim ? dim - 1 : i);
    }
    double g(int d) const;

    int32_t L_ = 0;
    double params_[4] = {0, 0, 0, 0};
    double logParams_[4] = {0, 0, 0, 0};
    AlignedDoubles rows_; // dim^2 single, then dim^3 pair doubles
    std::unique_ptr<const double*[]> single_;
    std::unique_ptr<const double*[]> pair_;
    AlignedDoubles priors_;
    AlignedDoubles logPriors_;
    AlignedDoubles weights_;
    std::vector<double> readWeights_; // parameters read, waiting for build()
};

} // namespace UMI_MODEL
