#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Per-base genotype likelihood rows of the pileup SNP caller: for each base
// quality and observed base (and, for diploid samples, each pair of
// overlapping mate bases) the log10 likelihoods of every genotype over A, C,
// G, T in canonical order. Built once per algo, then read by every engine
// without locks.
class SNPLikelihoodModel {
public:
    SNPLikelihoodModel(int ploidy, int minBaseQual, int capBaseQual);
    SNPLikelihoodModel(const SNPLikelihoodModel&) = delete;
    SNPLikelihoodModel& operator=(const SNPLikelihoodModel&) = delete;

    // Genotypes over four bases, made even (the spare last entry is 0).
    int rowLength() const { return rowLength_; }
    int genotypes() const { return genotypes_; }
    int ploidy() const { return ploidy_; }

    const double* single(int q, int b) const { return values_.get() + (static_cast<size_t>(q) * 4 + b) * rowLength_; }
    // Only for ploidy 2. Safe from any number of threads.
    const double* pair(int q1, int b1, int q2, int b2) const
    {
        if (blockState_[static_cast<size_t>(q1) * 256 + q2].load(std::memory_order_acquire) != 2)
            fillPairBlock(q1, q2);
        return rowAt(q1, b1, q2, b2);
    }

    int minBaseQual;
    int capBaseQual;

private:
    static constexpr size_t kSingleRows = 256 * 4;
    // Row of a genotype set from T(c) for the four chromosome bases.
    void fillRow(double* row, const double t[4]) const;
    double* rowAt(int q1, int b1, int q2, int b2) const
    {
        const size_t row = kSingleRows + ((static_cast<size_t>(q1) * 256 + q2) * 4 + b1) * 4 + b2;
        return values_.get() + row * rowLength_;
    }
    // The 16 rows of one quality pair; the first caller fills them, others
    // wait for it.
    void fillPairBlock(int q1, int q2) const;

    int ploidy_;
    int genotypes_;
    int rowLength_;
    std::vector<std::vector<int>> counts_; // per genotype: copies of A, C, G, T
    std::unique_ptr<double[]> values_;
    // Pair rows: 0 not made, 1 being made, 2 ready (per quality pair).
    std::unique_ptr<std::atomic<uint8_t>[]> blockState_;
    std::vector<std::array<double, 4>> obs_;
    double keep_ = 1, swap_ = 0;
};

// A 0, C 1, G 2, T 3, anything else 4.
extern const uint8_t kBaseIndex[256];
inline int baseIndex(char b) { return kBaseIndex[static_cast<uint8_t>(b)]; }
