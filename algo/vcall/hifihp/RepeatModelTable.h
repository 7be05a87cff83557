#pragma once

// The repeat model as the caller uses it: for a unit and a reference copy
// count c, the log10 probability that a read shows i copies (i < 3c). Read
// from the repeat model text (lines "unit<TAB>c<TAB>insQ<TAB>delQ<TAB>i:q,...")
// or from the older four-column layout ("unit c offset value" records),
// extended to 50 copies and with the missing elements filled around the
// given ones.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatScan.h"

namespace hifihp {

using RepeatModelTable = std::map<RepeatKey, std::vector<double>>;

struct ModelReadStats {
    // Lines or records left out because the key cannot hold them: a count
    // above 255 or below 0, or a unit of more than ten bases.
    uint64_t unkeyable = 0;
};

// Fills table from the model text. Malformed lines are skipped (or end a
// line's pairs) without a message, as the text's writer never makes them.
ModelReadStats readRepeatModel(const std::string& text, RepeatModelTable& table);

} // namespace hifihp
