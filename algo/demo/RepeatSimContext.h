#pragma once

// The working set of one repeat-length simulation: reads made of a repeat
// unit copied n - span ... n + span times between flanks that match no base,
// scored against the haplotype of n copies with the pair-HMM, so that the
// predicted spread of unit changes for given insertion and deletion
// qualities can be compared with the spread reads show.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"

class RepeatSimContext {
public:
    // Predicted or observed fractions of reads by unit change: deletions of
    // 7 or more units down to 1, no change, insertions of 1 to 7 or more.
    using Fractions = std::array<double, 15>;
    static constexpr int kSpan = 7;

    RepeatSimContext();
    virtual ~RepeatSimContext();
    RepeatSimContext(const RepeatSimContext&) = delete;
    RepeatSimContext& operator=(const RepeatSimContext&) = delete;

    // The haplotype of n copies of the unit and one read per copy number
    // n - span ... n + span (those of 0 copies or more).
    void build(const std::string& unit, int n, int span = kSpan);

    // The fractions the pair-HMM predicts with these qualities; false when a
    // quality lies outside 10..254.
    virtual bool predictChanges(int pIns, int pDel, Fractions& out);

    // Moves (pIns, pDel) one step at a time (-1/+1 on either) while the
    // squared error against the observed fractions, the no-change entry
    // left out, strictly falls.
    void refineRates(const Fractions& observed, int& pIns, int& pDel);

    // Squared error of a prediction, the no-change entry left out.
    static double error(const Fractions& predicted, const Fractions& observed);

    const std::string& unit() const { return unit_; }
    int count() const { return n_; }
    // The simulated reads' bases, for k = n - span ... n + span (k >= 0).
    const std::vector<std::string>& haplotypes() const { return haplotypes_; }

private:
    std::unique_ptr<PairHMM> hmm_; // indel model 0
    std::string unit_;
    std::vector<uint8_t> quals_; // all 40, as long as the longest read
    int n_ = 0;
    int span_ = kSpan;
    int firstK_ = 0; // copy number of haplotypes_[0]
    std::vector<std::string> haplotypes_;
    std::vector<HmmRead> reads_;
    std::vector<::Allele> candidates_; // the haplotype of n copies, not marked reference
    std::vector<double> likelihoods_;
};
