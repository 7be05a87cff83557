#pragma once

// Records of a tumour/normal call set, parsed from VCF lines written with
// spaces for tabs, and filters made through the registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vmodel/VcfVariant.h"

namespace tnfiltertest {

struct Line {
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;
    explicit Line(const std::string& t) : text(t)
    {
        for (char& c : text)
            if (c == ' ') c = '\t';
        VCFHeader h;
        h.addSample("TUMOR");
        h.addSample("NORMAL");
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
};

inline std::unique_ptr<TNFilter> makeFilter(const std::string& key, SomaticClustering& model,
                                            const TNFilterOptions& options = {}, const std::string& normal = "NORMAL")
{
    TNFilterContext ctx{"TUMOR", normal, &model};
    return tnFilterBuilders().at(key)->create(options, ctx, key);
}

// The message of what throws, without the "Error: " that errors of
// options carry, or "" when nothing does.
template <class F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        const std::string m = e.what();
        return m.rfind("Error: ", 0) == 0 ? m.substr(7) : m;
    }
    return "";
}

// Each line, predicted, stops the run naming the list (" (KEY)") that does
// not fit its alleles; lines are at chr1:100.
inline void expectInconsistent(const TNFilter& filter, const std::vector<std::pair<std::string, std::string>>& cases)
{
    for (const auto& [line, key] : cases)
        EXPECT_EQ(messageOf([&] { filter.predict(Line(line).record, {}, 0); }),
                  "Invalid VCF format with inconsistent number of fields at chr1:99 " + key)
            << line;
}

} // namespace tnfiltertest
