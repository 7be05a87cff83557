#pragma once

// The stratification axes of the variant evaluation and the enumeration of
// the strata a context falls in.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/eval/VariantEvaluator.h"

// The four axes in report order: CompRod, EvalRod, JexlExpression, Novelty.
// The axes keep references to the track names and the known comp tracks,
// which must outlive them.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int32_t>& knownComps);

// Every combination of set states, one per axis, the last axis fastest;
// nothing when an axis has no state set. stratum() is the mixed-radix
// index over all states, the first axis most significant.
class StrataIterator {
public:
    // bits[i]: the state flags of axis i (their sizes are the state counts).
    explicit StrataIterator(const std::vector<std::vector<uint8_t>>& bits);
    // Moves to the next stratum; false when there is none.
    bool next();
    // Starts over on the current contents of the bit sets (no allocation,
    // so an engine keeps one iterator for all its contexts).
    void restart() { started_ = done_ = false; }
    size_t stratum() const;
    size_t state(size_t axis) const { return at_[axis]; }

private:
    size_t firstSet(size_t axis, size_t from) const;

    const std::vector<std::vector<uint8_t>>& bits_;
    std::vector<size_t> at_;
    bool started_ = false;
    bool done_ = false;
};
