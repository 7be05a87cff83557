#pragma once

// Helpers of the evaluators' own files.

#include <cstdint>
#include <memory>

#include "algo/vqsr/eval/VariantEvaluator.h"

namespace evalimpl {

// The slot's counters, made (all zero) when the slot is empty.
template <class C>
C& countersIn(VariantEvaluator::Slot& slot)
{
    if (!slot) slot = std::make_unique<C>();
    return static_cast<C&>(*slot);
}

// x, or 1 when x is 0: the denominators of the report's ratios.
inline double orOne(double x) { return x == 0 ? 1.0 : x; }

inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

} // namespace evalimpl
