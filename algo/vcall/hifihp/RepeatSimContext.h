#pragma once

// The working set of one repeat-model refinement: one simulated read for
// each copy count from low to high (the unit repeated between flanks of
// digits, which match no base), scored with the pair-HMM against the
// haplotype of t copies, so that the length distribution predicted for an
// insertion and a deletion quality can be compared with the one observed.

#include <memory>
#include <string>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"

namespace hifihp {

class RepeatSimContext {
public:
    RepeatSimContext(const std::string& unit, int t, int low, int high);
    ~RepeatSimContext();
    RepeatSimContext(const RepeatSimContext&) = delete;
    RepeatSimContext& operator=(const RepeatSimContext&) = delete;

    // Fractions of reads by copy count low..high for these qualities; false,
    // out untouched, when a quality lies outside 10..254.
    bool simulate(int insQ, int delQ, std::vector<double>& out);

    int t() const { return t_; }
    int low() const { return low_; }
    int high() const { return high_; }
    const std::vector<std::string>& haplotypes() const { return haplotypes_; }

private:
    std::unique_ptr<PairHMM> hmm_; // indel model 0; destroyed last
    std::string unit_;
    std::string quals_;            // all 40
    int t_, low_, high_;
    std::vector<std::string> haplotypes_;
    std::vector<Allele> alleles_;  // the haplotype of t copies
    std::vector<HmmRead> reads_;
    std::vector<double> likelihoods_;
};

// Moves the qualities one step at a time (insertion -1, +1, deletion -1,
// +1, the first strict improvement wins) while the squared distance of the
// simulated from the observed distribution, the reference count left out,
// falls. observed[k] is the fraction of reads with low + k copies.
void refineIndelQuals(RepeatSimContext& ctx, int& insQ, int& delQ, const std::vector<double>& observed);

} // namespace hifihp
