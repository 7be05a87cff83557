#pragma once

// Cases over the shared range table for the option tests of the assembly
// callers: for every numeric option a caller has, each bound (accepted) and
// a value just past each bound that the table closes (refused, with the
// reason the message must carry).

#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "algo/core/OptionSet.h"
#include "algo/onco/region/OptionRanges.h"

namespace oncotest {

struct RangeCase {
    std::string option, text;
    bool accepted = false;
    std::string reason; // of a refusal
};

inline std::string numberText(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The distinct option names of a caller's settings.
inline std::set<std::string> settingNames(const std::vector<onco::NumericSetting>& settings)
{
    std::set<std::string> names;
    for (const onco::NumericSetting& s : settings) names.insert(s.option);
    return names;
}

inline std::vector<RangeCase> rangeCases(const std::set<std::string>& options)
{
    constexpr double kIntMin = std::numeric_limits<int32_t>::min(), kIntMax = std::numeric_limits<int32_t>::max();
    constexpr double kRealMax = std::numeric_limits<double>::max();
    std::vector<RangeCase> out;
    for (const std::string& name : options) {
        const onco::OptionRange* r = onco::findOptionRange(name.c_str());
        if (!r) continue; // the caller's own test reports it
        const std::string reason = onco::rangeReason(*r);
        const double step = r->integer ? 1 : 0.5;
        const double lowEnd = r->integer ? kIntMin : -kRealMax, highEnd = r->integer ? kIntMax : kRealMax;
        if (r->open) {
            out.push_back({name, numberText(r->lowest), false, reason});
            out.push_back({name, numberText(r->highest), false, reason});
            out.push_back({name, numberText((r->lowest + r->highest) / 2), true, ""});
            continue;
        }
        out.push_back({name, numberText(r->lowest), true, ""});
        if (r->highest != highEnd) out.push_back({name, numberText(r->highest), true, ""});
        if (r->lowest != lowEnd) out.push_back({name, numberText(r->lowest - step), false, reason});
        if (r->highest != highEnd) out.push_back({name, numberText(r->highest + step), false, reason});
    }
    return out;
}

// Options of table that take an argument and are neither numeric nor listed
// as text options: every such option must be one or the other.
inline std::vector<std::string> unclassifiedOptions(const OptionSpec* table, const std::set<std::string>& numeric,
                                                    const std::set<std::string>& text)
{
    std::vector<std::string> out;
    for (const OptionSpec* row = table; row->name; ++row)
        if (row->hasArg && !numeric.count(row->name) && !text.count(row->name)) out.push_back(row->name);
    return out;
}

} // namespace oncotest
