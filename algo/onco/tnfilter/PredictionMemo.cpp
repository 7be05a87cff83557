/*
 * Packs the lists into flat arrays: one code per record and filter, and stored values just for
 * lists that a code alone cannot describe. addRecord opens a record, and set then fills its lists
 * before the next record is opened. Lists with values must be set in increasing filter order,
 * because get locates one by counting those of lower filters. find turns a position into the
 * record index that get takes.
 */
#include "algo/onco/tnfilter/PredictionMemo.h"

#include <algorithm>
#include <cstring>

#include "base/FatalCheck.h"

namespace {

// All values with exactly these bits: -0.0 and NaNs are kept as values.
bool allBits(const std::vector<double>& v, double x)
{
    for (double d : v)
        if (std::memcmp(&d, &x, sizeof d) != 0) return false;
    return true;
}

} // namespace

void PredictionMemo::addRecord(uint32_t pos, size_t altCount)
{
    // Equal positions keep the order valid; one step back turns find off for good.
    if (!pos_.empty() && pos < pos_.back()) sorted_ = false;
    pos_.push_back(pos);
    alts_.push_back(static_cast<uint32_t>(altCount));
    first_.push_back(values_.size());
    codes_.resize(codes_.size() + filters_, kUnknown);
}

void PredictionMemo::set(size_t k, const std::vector<double>& probs)
{
    PEL_CHECK(!pos_.empty() && k < filters_, "a memo list belongs to a record and a filter");
    uint8_t& code = codes_[(pos_.size() - 1) * filters_ + k];
    PEL_CHECK(code == kUnknown, "a memo list is kept once");
    if (probs.empty()) {
        code = kEmpty;
    } else if (probs.size() != alts_.back()) {
        // The code stays kUnknown, so has reports no list.
        return;
    } else if (allBits(probs, 0.0)) {
        code = kZeros;
    } else if (allBits(probs, 1.0)) {
        code = kOnes;
    } else {
        code = kValues;
        values_.insert(values_.end(), probs.begin(), probs.end());
    }
}

void PredictionMemo::reserve(size_t records)
{
    pos_.reserve(records);
    alts_.reserve(records);
    first_.reserve(records);
    codes_.reserve(records * filters_);
}

void PredictionMemo::shrinkToFit()
{
    pos_.shrink_to_fit();
    alts_.shrink_to_fit();
    first_.shrink_to_fit();
    codes_.shrink_to_fit();
    values_.shrink_to_fit();
}

void PredictionMemo::append(const PredictionMemo& other)
{
    PEL_CHECK(other.filters_ == filters_, "memos of the same filters");
    // The joined run is sorted if both parts are and other starts no earlier than this one ends.
    if (!other.pos_.empty() && (!other.sorted_ || (!pos_.empty() && other.pos_.front() < pos_.back()))) sorted_ = false;
    const size_t base = values_.size();
    pos_.insert(pos_.end(), other.pos_.begin(), other.pos_.end());
    alts_.insert(alts_.end(), other.alts_.begin(), other.alts_.end());
    // Offsets move past the values already here: with 6 held, an offset of 2 becomes 8.
    for (size_t f : other.first_) first_.push_back(base + f);
    codes_.insert(codes_.end(), other.codes_.begin(), other.codes_.end());
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

void PredictionMemo::get(size_t r, size_t k, std::vector<double>& out) const
{
    const uint8_t code = codes_[r * filters_ + k];
    const size_t n = alts_[r];
    switch (code) {
    case kEmpty:
        out.clear();
        return;
    case kZeros:
        out.assign(n, 0.0);
        return;
    case kOnes:
        out.assign(n, 1.0);
        return;
    case kValues: {
        // The values of the record's earlier filters come first.
        size_t at = first_[r];
        // With 2 ALTs, a start of 10 and earlier codes kValues and kZeros, filter 2's values start
        // at 12.
        for (size_t j = 0; j < k; ++j)
            if (codes_[r * filters_ + j] == kValues) at += n;
        out.assign(values_.begin() + static_cast<std::ptrdiff_t>(at),
                   values_.begin() + static_cast<std::ptrdiff_t>(at + n));
        return;
    }
    default:
        PEL_CHECK(false, "a memo list was kept");
    }
}

size_t PredictionMemo::find(uint32_t pos, size_t ordinal) const
{
    if (!sorted_) return kNone;
    const auto it = std::lower_bound(pos_.begin(), pos_.end(), pos);
    // The ordinal counts from 0. In positions 5, 7, 7, 9, position 7 with ordinal 1 gives record
    // 2; ordinal 2 lands on 9 and gives kNone.
    const size_t r = static_cast<size_t>(it - pos_.begin()) + ordinal;
    return r < pos_.size() && pos_[r] == pos ? r : kNone;
}
