/*
 * Answers lookups of INFO and FORMAT values by cutting a cached line into key and value views.
 * reset cuts the INFO items at once and marks each sample as uncut; format then has sampleRange
 * cut a sample the first time its name is asked for. The views point into the event's text, so
 * each new line needs a reset before its lookups.
 */
#include "readdata/vcf/VcfLineView.h"

namespace {

// Keys are short and mostly differ in length or first letter: tested
// before the library compare is called.
bool sameKey(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.empty() || a[0] == b[0]) && a == b;
}

} // namespace

void VcfLineView::reset(const VCFCache::Event& event)
{
    event_ = &event;
    info_.clear();
    fields_.clear();
    // Without sample names there are no ranges, and format finds nothing.
    sampleRanges_.assign(samples_ ? samples_->size() : 0, Range{});
    for (EventFieldIterator it(&event, -1); it.index >= 0; it.next()) {
        Item item;
        item.key = std::string_view(it.key, static_cast<size_t>(it.keyLen));
        if (item.key == ".") continue;
        item.flag = it.value == nullptr;
        if (!item.flag) item.value = std::string_view(it.value, static_cast<size_t>(it.valueLen));
        info_.push_back(item);
    }
}

VcfLineView::Info VcfLineView::info(std::string_view key, std::string_view& value) const
{
    // Backwards, so the last item of a repeated key is met first.
    for (size_t i = info_.size(); i-- > 0;) {
        const Item& item = info_[i];
        if (!sameKey(item.key, key)) continue;
        value = item.value;
        return item.flag ? Info::kFlag : Info::kValue;
    }
    value = {};
    return Info::kAbsent;
}

const VcfLineView::Range& VcfLineView::sampleRange(size_t s) const
{
    Range& r = sampleRanges_[s];
    if (r.cut) return r;
    r.cut = true;
    // Ranges are indexes, not pointers, because cutting a later sample may reallocate fields_.
    r.begin = fields_.size();
    EventFieldIterator it(event_, static_cast<int>(s));
    for (; it.index >= 0; it.next()) {
        Item item;
        item.key = std::string_view(it.key, static_cast<size_t>(it.keyLen));
        item.value = std::string_view(it.value, static_cast<size_t>(it.valueLen));
        if (it.pastEnd || (item.value == "." && item.key != "GT")) continue;
        fields_.push_back(item);
    }
    r.end = fields_.size();
    return r;
}

bool VcfLineView::format(std::string_view sample, std::string_view key, std::string_view& value) const
{
    bool found = false;
    for (size_t s = 0; s < sampleRanges_.size(); ++s) {
        if ((*samples_)[s] != sample) continue;
        const Range& r = sampleRange(s);
        for (size_t i = r.end; i-- > r.begin;)
            if (sameKey(fields_[i].key, key)) {
                // Only the inner loop ends here: a later column of the same sample name may still
                // replace the value.
                value = fields_[i].value;
                found = true;
                break;
            }
    }
    if (!found) value = {};
    return found;
}
