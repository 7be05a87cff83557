#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/VCFCache.h"

// A look at one cached VCF line without copying it: for readers that need
// a few INFO and FORMAT values of every record, not a whole record. The
// INFO items, and each sample's FORMAT fields when first asked for, are cut
// once per line into views of the line (storage reused from line to line);
// lookups then scan a handful of items. One thread at a time.
//
// What a lookup finds is what a full parse into key -> values maps keeps
// (parseVcfVariant): the last INFO item of a key wins, a key without "=" is
// a flag, the INFO key "." is no item; a sample value "." is not a value
// (except for GT), nor is a field past the end of its column, so an earlier
// field of the same key stays; a sample name the header repeats reads its
// columns in order, later ones winning.
class VcfLineView {
public:
    enum class Info { kAbsent, kFlag, kValue };

    // samples: the header's sample names in column order; they and every
    // event given to reset must outlive the lookups.
    explicit VcfLineView(const std::vector<std::string>* samples = nullptr) : samples_(samples) {}

    void reset(const VCFCache::Event& event);

    // The value text of the INFO key (empty for a flag).
    Info info(std::string_view key, std::string_view& value) const;
    // The sample's value text for key; false when the sample has no such
    // field or its value is ".".
    bool format(std::string_view sample, std::string_view key, std::string_view& value) const;

    const VCFCache::Event* event() const { return event_; }

private:
    struct Item {
        std::string_view key;
        std::string_view value;
        bool flag = false;
    };
    struct Range {
        size_t begin = 0;
        size_t end = 0;
        bool cut = false; // fields_ holds the sample's fields
    };

    const Range& sampleRange(size_t s) const;

    const std::vector<std::string>* samples_;
    const VCFCache::Event* event_ = nullptr;
    std::vector<Item> info_;
    mutable std::vector<Item> fields_; // the cut samples' fields, a range each
    mutable std::vector<Range> sampleRanges_;
};
