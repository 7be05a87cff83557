#pragma once

// The data point and the option block shared by recalibration and its
// mixture model.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class MultivariateGaussian;

// One bit per annotation. Up to 64 bits live inline (the common case: a data
// point stays small when millions are held), more go to the heap.
class BitVector {
public:
    BitVector() = default;
    BitVector(const BitVector& o) { *this = o; }
    BitVector(BitVector&& o) noexcept : size_(o.size_), word_(o.word_), more_(std::move(o.more_)) { o.size_ = 0; }
    BitVector& operator=(const BitVector& o)
    {
        if (this == &o) return *this;
        size_ = o.size_;
        word_ = o.word_;
        more_.reset();
        if (o.more_) {
            more_ = std::make_unique<uint64_t[]>(words());
            std::memcpy(more_.get(), o.more_.get(), words() * sizeof(uint64_t));
        }
        return *this;
    }
    BitVector& operator=(BitVector&& o) noexcept
    {
        size_ = o.size_;
        word_ = o.word_;
        more_ = std::move(o.more_);
        o.size_ = 0;
        return *this;
    }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool test(uint32_t i) const { return (data()[i >> 6] >> (i & 63)) & 1; }
    void set(uint32_t i, bool on)
    {
        uint64_t& w = data()[i >> 6];
        const uint64_t bit = uint64_t{1} << (i & 63);
        w = on ? w | bit : w & ~bit;
    }
    bool any() const
    {
        for (uint32_t i = 0; i < size_; ++i)
            if (test(i)) return true;
        return false;
    }
    uint32_t count() const
    {
        uint32_t c = 0;
        for (uint32_t i = 0; i < size_; ++i) c += test(i);
        return c;
    }
    // New bits take the value `fill`.
    void resize(uint32_t n, bool fill)
    {
        BitVector grown;
        grown.size_ = n;
        if (n > 64) grown.more_ = std::make_unique<uint64_t[]>(grown.words());
        for (uint32_t i = 0; i < n; ++i) grown.set(i, i < size_ ? test(i) : fill);
        *this = std::move(grown);
    }

private:
    uint32_t words() const { return (size_ + 63) / 64; }
    uint64_t* data() { return more_ ? more_.get() : &word_; }
    const uint64_t* data() const { return more_ ? more_.get() : &word_; }

    uint32_t size_ = 0;
    uint64_t word_ = 0;
    std::unique_ptr<uint64_t[]> more_; // only beyond 64 bits
};

// A training data point: annotation values (NaN when missing) and what the
// model writes back.
class Datum {
public:
    virtual ~Datum() = default;
    Datum() = default;
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;

    // n values (new ones 0.0) and n missing bits (new ones set).
    virtual void resize(uint32_t n)
    {
        values.resize(n, 0.0);
        missing.resize(n, true);
    }

    // Annotation a is missing: by its bit, or by a NaN value when there are
    // no bits.
    bool isMissing(uint32_t a) const;

    double prior = 2.0;                      // Phred prior while gathering, then log10 odds
    double lod = 0.0;                        // positive log10 density, later the VQSLOD
    const MultivariateGaussian* cluster = nullptr; // k-means assignment during initialisation
    int32_t culprit = -1;                    // annotation that explains a low score
    std::vector<double> values;              // by annotation; NaN marks a missing value
    BitVector missing;                       // by annotation
};

inline bool Datum::isMissing(uint32_t a) const
{
    if (!missing.empty()) return missing.test(a);
    return values[a] != values[a];
}

// The model options of recalibration, copied whole into every mixture model.
struct ModelParams {
    double shrinkage = 1.0;             // mean-shrinkage prior
    double dirichlet = 0.001;           // Dirichlet prior of the mixture weights
    double prior_counts = 20.0;         // degrees-of-freedom prior of the components
    double max_mq = 0.0;                // cap of the MQ transform; 0: off
    int32_t max_gaussians = -1;         // positive model size; defaulted by variant type
    int32_t max_neg_gaussians = 2;      // negative model size cap
    int32_t kmeans_iter = 100;          // k-means passes of the initialisation
    int32_t max_iter = 150;             // EM iterations at most
    int32_t min_iter = 2;               // EM iterations before the convergence test
    int32_t min_training_variants = 1000; // warning threshold of positive sites
    int32_t iter_for_marginal = 20;     // draws per missing annotation when scoring
    int32_t iter_for_marginal_mode = 0; // 0: one missing annotation at a time; else all at once
    double std_thresh = 10.0;           // outlier threshold in standard deviations
    double prob_tol = 0.002;            // convergence tolerance on the weight change
    double min_accept_lod = -2000.0;    // base score of data with an infinite positive score
    double bad_lod_thresh = -5.0;       // negative training selection
    int32_t consistent = 0;             // non-zero: serial scoring with the model's generator
    int32_t partsize = 131072;          // data per task
    int32_t debug = 0;                  // diagnostic lines on standard error
};
