#include "readdata/ref/Locus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t start;
    uint32_t end;
};

constexpr uint32_t kAll = Locus::kWholeContig;

TEST(Locus, ParsesRegionStrings)
{
    const ParseCase cases[] = {
        {"chr1", true, "chr1", 0, kAll},
        {"chr1:", true, "chr1", 0, kAll},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+1", true, "chr1", 99, 100},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1:100-", true, "chr1", 99, kAll},
        {"chr1:100+", true, "chr1", 99, kAll},
        {"chr1:1-2-3", false, nullptr, 0, 0},
        {"chr1:2147483647", true, "chr1", 2147483646, 2147483647},
        {"chr1:2147483648", false, nullptr, 0, 0},
        {"chr1:1-4294967297", false, nullptr, 0, 0},
        {"chr1:2147483647+1", true, "chr1", 2147483646, 2147483647},
        {"chr1:2147483647+2", false, nullptr, 0, 0},
        {"chr1:-5", false, nullptr, 0, 0},
        {"chr1:10-20x", false, nullptr, 0, 0},
        {"a:b:5-10", true, "a:b", 4, 10},
        {"NO_COOR", true, "NO_COOR", 0, kAll},
        {"NO_COOR:1-5", true, "NO_COOR", 0, kAll},
        // Only the exact name is the pseudo-contig: a prefix of it is a contig.
        {"N:1-100", true, "N", 0, 100},
        {"NO:5", true, "NO", 4, 5},
        {":5-10", true, "", 4, 10},
        {"chr1:100-99", false, nullptr, 0, 0},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:100+0", false, nullptr, 0, 0},
        {"chr1:abc", false, nullptr, 0, 0},
        {"chr1:5x7", false, nullptr, 0, 0},
        {"chr1:1,000-2,000", false, nullptr, 0, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        Locus l;
        ASSERT_EQ(Locus::parse(l, buf.data()), c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(l.contig, c.contig);
        EXPECT_EQ(l.start, c.start);
        EXPECT_EQ(l.end, c.end);
    }
}

TEST(Locus, FormatsRegionStrings)
{
    Locus l{"chr1", 99, 200};
    EXPECT_EQ(Locus::toString(l), "chr1:100-200");
    l.start = 0;
    l.end = kAll;
    EXPECT_EQ(Locus::toString(l), "chr1:1-4294967295");
    l.contig = "NO_COOR";
    EXPECT_EQ(Locus::toString(l), "NO_COOR");
    std::string longName(300, 'c');
    l.contig = longName.c_str();
    EXPECT_EQ(Locus::toString(l).size(), 255u);
}

TEST(Locus, ShardListsMerge)
{
    char text[] = "chr1:1-100,chr1:50-200,,chr2";
    LocusMap map;
    ASSERT_TRUE(parseShardList(text, map));
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map["chr1"].size(), 2u);
    EXPECT_EQ(map["chr1"][1].start, 49u);
    EXPECT_EQ(map["chr1"][0].contig, map.find("chr1")->first.c_str());
    EXPECT_EQ(mergeLocusMap(map), 2u);
    ASSERT_EQ(map["chr1"].size(), 1u);
    EXPECT_EQ(map["chr1"][0].start, 0u);
    EXPECT_EQ(map["chr1"][0].end, 200u);
    EXPECT_EQ(map["chr2"][0].end, kAll);

    LocusMap touching;
    touching["c"] = {Locus{"c", 10, 20}, Locus{"c", 0, 10}, Locus{"c", 5, 5}};
    touching["empty"];
    EXPECT_EQ(mergeLocusMap(touching), 1u);
    EXPECT_EQ(touching.count("empty"), 0u);
    EXPECT_EQ(touching["c"][0].end, 20u);

    EXPECT_TRUE(parseShardList(nullptr, map));
    char bad[] = "chr3:1-5,chr3:0-1,chr4";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseShardList(bad, map));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr3:0-1\n");
    EXPECT_EQ(map.count("chr3"), 1u);
    EXPECT_EQ(map.count("chr4"), 0u);
}

} // namespace
