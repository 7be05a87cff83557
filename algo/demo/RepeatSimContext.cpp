/*
 * Simulates reads whose repeat has gained or lost whole units, scores them with a pair-HMM and
 * searches step by step for insertion and deletion qualities that bring the predicted spread
 * closer to an observed one. build() has to run first, since it makes the reads, base qualities
 * and candidate that predictChanges() scores. refineRates() then calls predictChanges() for each
 * trial pair and ranks the outcomes with error().
 */
#include "algo/demo/RepeatSimContext.h"

#include <cmath>
#include <limits>
#include <map>

RepeatSimContext::RepeatSimContext() : hmm_(std::make_unique<PairHMM>(0)) {}

// The pair-HMM goes last: the reads and candidates only point at strings.
RepeatSimContext::~RepeatSimContext()
{
    reads_.clear();
    candidates_.clear();
    haplotypes_.clear();
    hmm_.reset();
}

void RepeatSimContext::build(const std::string& unit, int n, int span)
{
    unit_ = unit;
    n_ = n;
    span_ = span;
    // Digit flanks match no base, so every read aligns by its repeat alone.
    static const char kLeft[] = "012345", kRight[] = "543210";
    quals_.assign(unit.size() * static_cast<size_t>(n + span) + 12, 40);
    firstK_ = std::max(0, n - span);
    haplotypes_.clear();
    for (int k = firstK_; k <= n + span; ++k) {
        std::string h = kLeft;
        for (int i = 0; i < k; ++i) h += unit;
        h += kRight;
        haplotypes_.push_back(std::move(h));
    }
    // The reads take raw pointers into the strings, so this waits until haplotypes_ is full:
    // growing the vector would move the strings. Changing haplotypes_ or quals_ later without
    // rebuilding the reads would leave them dangling.
    reads_.assign(haplotypes_.size(), HmmRead{});
    for (size_t i = 0; i < haplotypes_.size(); ++i) {
        HmmRead& r = reads_[i];
        r.name = "sim";
        r.bases = reinterpret_cast<const uint8_t*>(haplotypes_[i].data());
        r.quals = quals_.data();
        r.length = static_cast<int>(haplotypes_[i].size());
        r.mapQual = 254;
        r.refStart = 0;
        r.refEnd = static_cast<uint32_t>(r.length);
    }
    const std::string& own = haplotypes_[static_cast<size_t>(n - firstK_)];
    candidates_.assign(1, ::Allele{reinterpret_cast<const uint8_t*>(own.data()), static_cast<int>(own.size()), 0});
}

bool RepeatSimContext::predictChanges(int pIns, int pDel, Fractions& out)
{
    if (pIns < 10 || pIns > 254 || pDel < 10 || pDel > 254) return false;
    if (!hmm_->setParams({{"insQualCap", pIns}, {"delQualCap", pDel}, {"filterPoorlyModeledRead", 0}})) return false;
    PairHMM::initEngines();
    likelihoods_.assign(reads_.size(), 0.0);
    computeLikelihoods(hmm_.get(), reads_, candidates_, likelihoods_.data(), 0, static_cast<unsigned>(reads_.size()),
                       0);
    // Copy numbers below zero have no read, and their entries stay at minus infinity, which the
    // power of ten below turns into a fraction of 0. With n = 3 and a span of 7 there are 11
    // reads, so entries 0 to 3 stay empty and the read of 3 copies lands in entry 7.
    out.fill(-std::numeric_limits<double>::infinity());
    // Entry j holds the read of n - span + j copies.
    const size_t offset = out.size() - reads_.size();
    for (size_t i = 0; i < reads_.size(); ++i) out[offset + i] = likelihoods_[i];
    double sum = 0;
    for (double& v : out) {
        v = std::pow(10.0, v);
        sum += v;
    }
    if (!(sum > 0)) return false;
    for (double& v : out) v /= sum;
    return true;
}

double RepeatSimContext::error(const Fractions& predicted, const Fractions& observed)
{
    double e = 0;
    for (size_t j = 0; j < predicted.size(); ++j) {
        if (j == 7) continue;
        const double d = predicted[j] - observed[j];
        e += d * d;
    }
    return e;
}

void RepeatSimContext::refineRates(const Fractions& observed, int& pIns, int& pDel)
{
    Fractions p;
    if (!predictChanges(pIns, pDel, p)) return;
    double current = error(p, observed);
    static const int kMoves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    // Each round tries the four neighbours and takes the one with the lowest error. As the error
    // must fall strictly, no pair can come back and the search ends. A step outside 10..254 is
    // refused by predictChanges() and skipped.
    for (;;) {
        int best = -1;
        double bestError = current;
        for (int m = 0; m < 4; ++m) {
            if (!predictChanges(pIns + kMoves[m][0], pDel + kMoves[m][1], p)) continue;
            const double e = error(p, observed);
            if (e < bestError) {
                bestError = e;
                best = m;
            }
        }
        if (best < 0) return;
        pIns += kMoves[best][0];
        pDel += kMoves[best][1];
        current = bestError;
    }
}
