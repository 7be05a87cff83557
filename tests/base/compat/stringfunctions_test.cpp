/*
 * Pins down the edge cases of small string helpers: splitting, joining, key-value parsing, case,
 * trimming and percent-decoding. Each test compares results with literals and shares no state with
 * the others.
 */
#include "base/compat/StringFunctions.h"

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, KeepsEmptyPieces)
{
    const std::pair<const char*, Pieces> cases[] = {
        {"a,,b", {"a", "", "b"}}, {"x", {"x"}},        {",", {"", ""}},
        {"", {""}},               {"a,", {"a", ""}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(splitString(text, ','), want) << text;
}

TEST(JoinStrings, LeadingEmptyItemsVanish)
{
    // Joining does not undo splitting: the leading empty item leaves no separator, while inner and
    // trailing ones do.
    EXPECT_EQ(joinStrings({"", "a"}, ','), "a");
    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(joinStrings({}, ','), "");
    EXPECT_EQ(joinStrings({"a", ""}, ','), "a,");
}

TEST(KeyValueString, FirstOccurrenceWins)
{
    std::map<std::string, std::string> m;
    parseKeyValueString("a=1&b&a=2", m, '&', '=');
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));

    m.clear();
    // The empty piece between the two ampersands becomes an empty key with an empty value.
    parseKeyValueString("x=1&&y=2&", m, '&', '=');
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"", ""}, {"x", "1"}, {"y", "2"}}));

    m.clear();
    // Empty text gives no entry at all, whereas splitString gives one empty piece.
    parseKeyValueString("", m, '&', '=');
    EXPECT_TRUE(m.empty());
}

TEST(SmallStrings, CaseTrimSuffixPercent)
{
    EXPECT_EQ(toLowerCopy("AbC-1"), "abc-1");
    EXPECT_EQ(toUpperCopy("AbC-1"), "ABC-1");
    EXPECT_TRUE(endsWith("file.bam", ".bam"));
    EXPECT_TRUE(endsWith("x", ""));
    EXPECT_FALSE(endsWith("am", ".bam"));
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    EXPECT_EQ(trimBlanks(" \t "), "");
    EXPECT_EQ(percentDecode("a%20b%2Fc%2f"), "a b/c/");
    EXPECT_EQ(percentDecode("100%"), "100%");
    // A percent sign without two hex digits after it is copied unchanged.
    EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
    // Built with an explicit count, since a literal would stop at the NUL and compare as empty.
    EXPECT_EQ(percentDecode("%00"), std::string(1, '\0'));
}

}  // namespace
