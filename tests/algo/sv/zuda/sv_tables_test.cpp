// The shared SV tables: base codes, packed reverse complements and the
// realignment class codes.
#include <gtest/gtest.h>

#include "algo/sv/zuda/SvTables.h"

namespace {

TEST(SvTables, BaseCodes)
{
    // The rows take each base in both cases; N, U, the star and the NUL character stand for
    // letters outside ACGT, which the table marks with 255.
    const struct {
        char c;
        int code;
    } cases[] = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3},
                 {'N', 255}, {'n', 255}, {'U', 255}, {'*', 255}, {'\0', 255}};
    // Plain char may be signed, so the cast keeps the index from going negative.
    for (const auto& c : cases) EXPECT_EQ(sv::kSvBaseCode[static_cast<uint8_t>(c.c)], c.code) << c.c;
}

TEST(SvTables, ReverseComplementEntries)
{
    // A word packs eight bases at two bits each, the first base in the top bits: 0x1B is 00 01 10
    // 11, or ACGT.
    const struct {
        uint16_t word, rc;
    } cases[] = {
        {0x0000, 0xFFFF}, // AAAAAAAA -> TTTTTTTT
        {0xFFFF, 0x0000},
        {0x1B1B, 0x1B1B}, // ACGTACGT is its own reverse complement
        {0x0001, 0xBFFF}, // AAAAAAAC -> GTTTTTTT
        {0x4000, 0xFFFE}, // CAAAAAAA -> TTTTTTTG
    };
    for (const auto& c : cases) EXPECT_EQ(sv::kReverseComplement16[c.word], c.rc) << std::hex << c.word;
    // An involution over every word.
    for (uint32_t w = 0; w < 65536; ++w) ASSERT_EQ(sv::kReverseComplement16[sv::kReverseComplement16[w]], w);
}

TEST(SvTables, RealignClassCodes)
{
    const auto& codes = sv::realignClassCodes();
    ASSERT_EQ(codes.size(), 7u);
    int expected = 0;
    // The codes run from 0 to 6 in this order; with the size check above, no further prefix can
    // exist.
    for (const char* prefix : {"RS", "DS", "IS", "DD", "ID", "FS", "FD"}) EXPECT_EQ(codes.at(prefix), expected++);
}

TEST(SvTables, EvidenceKeys)
{
    // STREQ compares the text, not the pointers.
    EXPECT_STREQ(sv::kKeyReadCount, "rct");
    EXPECT_STREQ(sv::kKeyClipType, "type");
    EXPECT_STREQ(sv::kKeyAnchor, "ref");
    EXPECT_STREQ(sv::kKeyClipped, "alt");
    EXPECT_STREQ(sv::kKeyEnd, "end");
    EXPECT_STREQ(sv::kKeyMapqSum, "tmapq");
    EXPECT_STREQ(sv::kKeyDepth, "rd");
    EXPECT_STREQ(sv::kKeyMateContig, "aprrname");
    EXPECT_STREQ(sv::kKeyMatePos, "aprpos");
    EXPECT_STREQ(sv::kKeyMateEnd, "aprend");
    EXPECT_STREQ(sv::kKeyMateMapq, "aprmapq");
}

} // namespace
