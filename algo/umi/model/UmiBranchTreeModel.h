#pragma once

// Error models that see PCR as a branching tree: an error made in an early
// cycle is inherited by every molecule below the faulty copy, so several
// reads of a family can share one error. mu[k-1] is the probability that
// one specific PCR error is carried by exactly k molecules. Built by setMu
// (or read from a model file), then shared read-only; the per-column
// scratch lists are per thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/umi/model/UmiErrorModel.h"

namespace UMI_MODEL {

// n! / (k0! k1! k2! k3!): exact up to n = 20, through log10 factorials above.
double multinomialCoefficient(int n, int k0, int k1, int k2, int k3);
// x^k by products for k = 0..16, pow otherwise.
double intPow(double x, int k);
// k! for k = 0..20.
int64_t factorial(int k);

class PCRAsBranchTreeBaseErrorModel : public BaseErrorModel {
public:
    // The most factors a model takes (the trainer writes at most 63).
    static constexpr int32_t kMaxFactors = 63;

    PCRAsBranchTreeBaseErrorModel() { dim = 4; }
    const double* obsProbs(int obs, int qual) const override { return pcrRateModel->obsProbs(obs, qual); }
    const double* lookup(int obs1, int qual1, int obs2, int qual2) const override
    {
        return pcrRateModel->lookup(obs1, qual1, obs2, qual2);
    }
    void applyObs(ObsRange singles, double* vec) const override;
    void applyObsPairs(ObsRange pairs, double* vec) const override;
    void applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const override;
    bool write(FILE* f) const override;
    // Refuses a count outside 1..63, more doubles than the file holds, and
    // factors that are not probabilities.
    bool readParams(FILE* f) override;
    void build() override { setMu(0, readMu_.data(), int(readMu_.size())); }

    void init(int reserved, bool useTable, double rate);
    void setMu(int reserved, const double* factors, int count);

    const std::vector<double>& mu() const { return mu_; }
    uint8_t sameBaseQual(int q1, int q2) const { return sameBaseQual_[size_t(q1) * 256 + size_t(q2)]; }
    uint8_t diffBaseQual(int q1, int q2) const { return diffBaseQual_[size_t(q1) * 256 + size_t(q2)]; }
    // The single observation an overlapping pair stands for.
    void mergePair(const uint8_t* pair, uint8_t* single) const;

private:
    double muOf(int k) const;

    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> pcrRateModel;
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> sequencingOnlyModel;
    std::vector<uint8_t> sameBaseQual_ = std::vector<uint8_t>(256 * 256, 0);
    std::vector<uint8_t> diffBaseQual_ = std::vector<uint8_t>(256 * 256, 0);
    std::vector<double> mu_;
    std::vector<double> errorByQuality;
    std::vector<double> readMu_;
};

class PCRAsBranchTreeIndelErrorModel : public IndelErrorModel {
public:
    // Factors per half: at most 64 (the indel cutoff's bound).
    static constexpr int32_t kMaxFactors = 2 * kMaxLength;

    PCRAsBranchTreeIndelErrorModel() = default;
    void applyObs(ObsRange singles, double* vec) const override;
    void applyObsPairs(ObsRange pairs, double* vec) const override;
    void applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const override;
    bool write(FILE* f) const override;
    // Refuses L outside 0..64, an odd count or one outside 4..128, more
    // doubles than the file holds, and factors that are not probabilities.
    bool readParams(FILE* f) override;
    void build() override { setMu(readL_, readMu_.data(), int(readMu_.size())); }
    void powStateProbs(int k, double* out) const override;

    // count = 2d: deletion factors then insertion factors, each half ending
    // in its extension ratio. count must be even and at least 4.
    void setMu(int L, const double* factors, int count);

    const std::vector<double>& mu() const { return mu_; }
    int32_t groupCount() const { return groupCount_; }
    double indelRate() const { return indelRate_; }
    // P_k(o) for a group of k molecules and offset o.
    double groupProb(int k, int o) const
    {
        return groupProbs_[size_t(std::min(k, groupCount_) - 1)][size_t(dim - 1 + o)];
    }

private:
    std::vector<double> mu_;
    int32_t groupCount_ = 10;
    double indelRate_ = 0;
    std::vector<std::vector<double>> groupProbs_;
    int32_t readL_ = 0;
    std::vector<double> readMu_;
};

} // namespace UMI_MODEL
