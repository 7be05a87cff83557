// The reproducible observation sampling of big-data training: the shuffled
// position table, its fixed rows, and the reduction of long lists to eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "algo/umi/model/UmiSampleTable.h"

using namespace UMI_MODEL;

namespace {

TEST(UmiSampleTable, RowsArePrefixesOfPermutations)
{
    const auto& t = sampleTable();
    for (int32_t c = 0; c < kSampleWidth; ++c) EXPECT_EQ(t[0][c], 0);
    for (int32_t r = 1; r < kSampleRows; ++r) {
        const int32_t kept = std::min(r + 1, kSampleWidth);
        std::set<int32_t> seen;
        for (int32_t c = 0; c < kept; ++c) {
            EXPECT_GE(t[r][c], 0) << r;
            EXPECT_LE(t[r][c], r) << r;
            seen.insert(t[r][c]);
        }
        EXPECT_EQ(int32_t(seen.size()), kept) << r;
        for (int32_t c = kept; c < kSampleWidth; ++c) EXPECT_EQ(t[r][c], 0) << r;
    }
}

// Rows worked out by an independent implementation of the generator and the
// masked draws; a change of engine, seed or draw order shows here.
TEST(UmiSampleTable, FixedRows)
{
    const struct {
        int32_t row;
        std::vector<int32_t> values;
    } cases[] = {
        {1, {1, 0}},
        {2, {1, 0, 2}},
        {3, {3, 2, 1, 0}},
        {8, {7, 6, 2, 5, 4, 1, 0, 3}},
        {255, {47, 216, 183, 3, 182, 181, 95, 174}},
    };
    const auto& t = sampleTable();
    for (const auto& c : cases)
        EXPECT_EQ(std::vector<int32_t>(t[c.row], t[c.row] + c.values.size()), c.values) << c.row;
}

std::vector<uint8_t> singles(int32_t count)
{
    std::vector<uint8_t> list;
    for (int32_t i = 0; i < count; ++i) {
        list.push_back(uint8_t(i % 4));
        list.push_back(uint8_t(i)); // quality doubles as the entry's index
    }
    return list;
}

std::vector<int32_t> sampledIndices(const std::vector<uint8_t>& list)
{
    const ObsRange got = sampleObservations({list.data(), list.data() + list.size()}, 2);
    std::vector<int32_t> out;
    for (const uint8_t* p = got.begin; p < got.end; p += 2) out.push_back(p[1]);
    return out;
}

TEST(UmiSampleTable, ShortListsAreKept)
{
    for (int32_t n : {0, 1, 8}) {
        const auto list = singles(n);
        const ObsRange got = sampleObservations({list.data(), list.data() + list.size()}, 2);
        EXPECT_EQ(got.begin, list.data()) << n;
        EXPECT_EQ(got.end, list.data() + list.size()) << n;
    }
}

TEST(UmiSampleTable, NineEntriesGiveRowEight)
{
    const auto list = singles(9);
    const auto first = sampledIndices(list);
    const auto& row = sampleTable()[8];
    EXPECT_EQ(first, std::vector<int32_t>(row, row + 8));
    EXPECT_EQ(sampledIndices(list), first);
}

TEST(UmiSampleTable, LongListsSampleEightDistinctTheSameEverywhere)
{
    // Entries are 4-byte pairs; the quality bytes name the entry.
    std::vector<uint8_t> pairs;
    for (int32_t i = 0; i < 300; ++i) {
        const uint8_t tag[4] = {uint8_t(i % 4), uint8_t(i & 0xff), uint8_t(i % 4), uint8_t(i >> 8)};
        pairs.insert(pairs.end(), tag, tag + 4);
    }
    auto sample = [&pairs] {
        const ObsRange got = sampleObservations({pairs.data(), pairs.data() + pairs.size()}, 4);
        std::vector<int32_t> out;
        for (const uint8_t* p = got.begin; p < got.end; p += 4) out.push_back(p[1] | p[3] << 8);
        return out;
    };
    const auto here = sample();
    ASSERT_EQ(here.size(), 8u);
    EXPECT_EQ(std::set<int32_t>(here.begin(), here.end()).size(), 8u);
    EXPECT_EQ(sample(), here);
    std::vector<int32_t> there;
    std::thread([&] { there = sample(); }).join();
    EXPECT_EQ(there, here);
    // The list itself is left as it was.
    EXPECT_EQ(pairs[4 * 299 + 1], uint8_t(299 & 0xff));
}

} // namespace
