#pragma once

// Parsed VCF lines for the evaluation tests: each line is kept with the
// event that points into it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "algo/vqsr/eval/EvalRecord.h"
#include "readdata/vcf/VCFCache.h"

namespace evaltest {

class Lines {
public:
    // A data line with its columns separated by single spaces for
    // readability (turned into tabs); "-" leaves a column out at the end.
    const VCFCache::Event* add(const std::string& spaced)
    {
        std::string text;
        for (char c : spaced) text += c == ' ' ? '\t' : c;
        texts_.push_back(std::vector<char>(text.begin(), text.end()));
        texts_.back().push_back(0);
        events_.emplace_back();
        EXPECT_EQ(events_.back().parse(texts_.back().data()), 0) << spaced;
        return &events_.back();
    }

    TrackRecord record(const std::string& spaced, int32_t track = 0) { return buildTrackRecord(add(spaced), track); }

private:
    std::deque<std::vector<char>> texts_;
    std::deque<VCFCache::Event> events_;
};

// What a print call wrote, through a memory stream.
template <class F>
std::string printed(F&& print)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = ::open_memstream(&buf, &len);
    print(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The tab-separated fields of a text (a leading tab gives an empty first field).
inline std::vector<std::string> tabFields(const std::string& s)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        const size_t t = s.find('\t', b);
        out.push_back(s.substr(b, t == std::string::npos ? std::string::npos : t - b));
        if (t == std::string::npos) break;
        b = t + 1;
    }
    return out;
}

} // namespace evaltest
