/*
 * Pins down the text helpers: splitting, key=value options, and the parsing of booleans, numbers
 * and sizes. Most tests walk a table of inputs and compare both the return code and the output
 * variable. That variable usually starts at a marker value, so a missing write or an unwanted one
 * shows up. The lenient double parsers accept trailing text and clamp to the range with ERANGE,
 * whereas the strict parsers refuse anything but a whole valid number and leave the output alone.
 */
#include "base/StringUtil.h"

#include <gtest/gtest.h>

#include <climits>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

using Pieces = std::vector<std::string>;

TEST(Split, PiecesAtWholeSeparator)
{
    // want holds for both the copying and the in-place splitter, which must agree on every row.
    struct Case {
        const char* text;
        const char* sep;
        Pieces want;
    };
    // A separator at the very end adds no empty piece, but one at the start or in the middle does,
    // so "," gives a single empty piece and "" gives none. Matches are taken from the left:
    // "a:::b" splits at the first two colons and leaves ":b". An empty separator returns the text
    // whole.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",x", ",", {"", "x"}},
        {",", ",", {""}},
        {"a::b:c::", "::", {"a", "b:c"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        Pieces got;
        split(c.text, c.sep, got);
        EXPECT_EQ(got, c.want) << "split(\"" << c.text << "\", \"" << c.sep << "\")";

        // The in-place version works on the text it is given, so it gets a writable copy that
        // outlives the pointers.
        std::string buf(c.text);
        std::vector<char*> ptrs;
        splitInPlace(buf.data(), c.sep, ptrs);
        Pieces inPlace(ptrs.begin(), ptrs.end());
        EXPECT_EQ(inPlace, c.want) << "splitInPlace(\"" << c.text << "\")";
        // The pieces must point into the buffer itself. Its end is allowed because the terminator
        // there is a valid empty string.
        for (char* p : ptrs)
            EXPECT_TRUE(p >= buf.data() && p <= buf.data() + buf.size());
    }
}

TEST(Split, AppendsToExistingPieces)
{
    // The output is not cleared first, so a caller who reuses a vector has to empty it.
    Pieces got{"old"};
    split("x,y", ",", got);
    EXPECT_EQ(got, (Pieces{"old", "x", "y"}));
}

TEST(Split, Once)
{
    std::string before, after;
    splitOnce("k=v=w", "=", before, after);
    EXPECT_EQ(before, "k");
    EXPECT_EQ(after, "v=w");
    // after still holds "v=w" from the call before, so this also shows that a missing separator
    // clears it.
    splitOnce("novalue", "=", before, after);
    EXPECT_EQ(before, "novalue");
    EXPECT_EQ(after, "");

    char text[] = "host::port::x";
    char* b = nullptr;
    char* r = nullptr;
    // Only the first separator counts. The return value is the same pointer as the rest, which
    // lets a caller test for a match and go on from there in one step.
    char* ret = splitOnceInPlace(text, "::", &b, &r);
    EXPECT_STREQ(b, "host");
    EXPECT_STREQ(r, "port::x");
    EXPECT_EQ(ret, r);
    char none[] = "abc";
    // With no separator the result is null, and the text must stay as it was.
    EXPECT_EQ(splitOnceInPlace(none, "::", &b, &r), nullptr);
    EXPECT_STREQ(none, "abc");
}

TEST(OptionMap, LaterKeyWinsAndBareKeyIsEmpty)
{
    std::map<std::string, std::string> m;
    // Each item is cut at its first "=", so "c=x=y" keeps "x=y" as its value. A key without "=" is
    // stored with an empty value.
    parseOptionMap("a=1,b=2,a=3,flag,c=x=y", ",", "=", m);
    const std::map<std::string, std::string> want{
        {"a", "3"}, {"b", "2"}, {"flag", ""}, {"c", "x=y"}};
    EXPECT_EQ(m, want);

    std::vector<std::pair<std::string, std::string>> list;
    // Unlike the map, the list keeps repeated keys and their order, so both values of "a" survive.
    parseOptionList("a=1,b=2,a=3", ",", "=", list);
    const std::vector<std::pair<std::string, std::string>> wantList{
        {"a", "1"}, {"b", "2"}, {"a", "3"}};
    EXPECT_EQ(list, wantList);

    std::map<std::string, std::string> empty;
    parseOptionMap("", ",", "=", empty);
    EXPECT_TRUE(empty.empty());
}

TEST(ParseBool, Words)
{
    struct Case {
        const char* text;
        int code;
        bool value;
    };
    // Upper and lower case are both accepted, but the word must match in full and "1" is not a
    // boolean.
    const Case cases[] = {{"true", 0, true},   {"TRUE", 0, true}, {"False", 0, false},
                          {"1", EINVAL, true}, {"", EINVAL, true}, {"truex", EINVAL, true}};
    for (const Case& c : cases) {
        // Starting from true means the "False" row proves a write, and the refused rows prove that
        // a failure doesn't clear the value.
        bool v = true;
        EXPECT_EQ(parseBool(c.text, &v), c.code) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ParseDouble, InRange)
{
    const double lo = 0, hi = 1;
    struct Case {
        const char* text;
        int code;
        double value;
    };
    // Values outside the range return ERANGE and are still written, moved to the nearer bound: "2"
    // becomes 1 and "-0.25" becomes 0. Text after the number is ignored. "1e-999" is too small for
    // a double, so it reports ERANGE even though its result, 0, lies within the bounds.
    const Case cases[] = {
        {"0.5", 0, 0.5},     {"2", ERANGE, 1},      {"-0.25", ERANGE, 0},
        {"0.75xyz", 0, 0.75}, {"1e999", ERANGE, 1}, {"-1e999", ERANGE, 0},
        {"1e-999", ERANGE, 0}, {"  1", 0, 1},
    };
    for (const Case& c : cases) {
        // -7 lies outside the range, so a row that leaves v unwritten fails the value check.
        double v = -7;
        EXPECT_EQ(parseDoubleInRange(c.text, &lo, &hi, &v), c.code) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double v = -7;
    EXPECT_EQ(parseDoubleInRange("abc", &lo, &hi, &v), EINVAL);
    EXPECT_EQ(parseDoubleInRange("", &lo, &hi, &v), EINVAL);
    // Not-a-number passes both bound checks.
    EXPECT_EQ(parseDoubleInRange("nan", &lo, &hi, &v), 0);
    // Comparisons with NaN are false, so neither bound catches it. Callers that can't handle NaN
    // have to test for it themselves.
    EXPECT_TRUE(std::isnan(v));

    // A lower bound above zero moves an underflow up to it.
    const double lo2 = 0.5;
    EXPECT_EQ(parseDoubleInRange("1e-999", &lo2, &hi, &v), ERANGE);
    EXPECT_EQ(v, 0.5);
}

TEST(ParseDouble, WholeDoubleRange)
{
    struct Case {
        const char* text;
        int code;
        double value;
    };
    // Infinity counts as out of range even when spelled out, and comes back as the largest finite
    // double of that sign.
    const Case cases[] = {
        {"1e999", ERANGE, DBL_MAX}, {"-1e999", ERANGE, -DBL_MAX}, {"inf", ERANGE, DBL_MAX},
        {"-inf", ERANGE, -DBL_MAX}, {"1e-999", ERANGE, 0},        {"3.25", 0, 3.25},
        {"-2e10 tail", 0, -2e10},
    };
    for (const Case& c : cases) {
        double v = -7;
        EXPECT_EQ(parseDouble(c.text, &v), c.code) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double v = 0;
    EXPECT_EQ(parseDouble("x1", &v), EINVAL);
}

}  // namespace

TEST(ParseIntStrict, WholeTextInRange)
{
    // value matters only where ok is true, since a refused text must leave the output unchanged.
    struct Case {
        const char* text;
        long long low, high;
        bool ok;
        long long value;
    } cases[] = {
        {"4", 1, 100, true, 4},
        {"+7", 0, 10, true, 7},
        {"-5", -10, 10, true, -5},
        {"4x", 1, 100, false, 0},
        {"abc", 0, 100, false, 0},
        {"", 0, 100, false, 0},
        {" 4", 0, 100, false, 0},
        {"4 ", 0, 100, false, 0},
        {"-", -10, 10, false, 0},
        {"-1", 0, 9, false, 0},
        {"10", 0, 9, false, 0},
        {"2147483648", 0, 2147483647, false, 0},
        {"99999999999999999999", 0, LLONG_MAX, false, 0},
        {"0x10", 0, 100, false, 0},
    };
    // "2147483648" fits a long long and is refused by the upper limit alone, while the
    // twenty-digit number is refused although the limit is LLONG_MAX. Spaces on either side, a
    // lone sign and a hexadecimal prefix are refused too.
    for (const Case& c : cases) {
        long long v = -42;
        EXPECT_EQ(parseIntStrict(c.text, c.low, c.high, v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : -42) << '"' << c.text << '"';
    }
    // The output may be a narrower type than the limits.
    int small = 0;
    EXPECT_TRUE(parseIntStrict("123", 0, 1000, small));
    EXPECT_EQ(small, 123);
}

// Size settings: a number with an optional K/M/G (the VCF reader's and the
// shard parts' settings); whole=false ignores what follows the suffix, as
// the VCF reader's settings do.
TEST(ParseSizeText, NumbersWithSuffixes)
{
    // A bad text leaves v at -42, but an overflow writes the nearest limit, so callers must look
    // at the result code before using the value.
    struct Case {
        const char* text;
        bool whole;
        SizeText result;
        long long value;
    } cases[] = {
        {"0", true, SizeText::ok, 0},
        {"4096", true, SizeText::ok, 4096},
        {" +12", true, SizeText::ok, 12},
        {"-5", true, SizeText::ok, -5},
        {"-5k", true, SizeText::ok, -5120},
        {"64k", true, SizeText::ok, 65536},
        {"3M", true, SizeText::ok, 3145728},
        {"2g", true, SizeText::ok, 2147483648LL},
        {"64kb", false, SizeText::ok, 65536},
        {"64kb", true, SizeText::bad, -42},
        {"64x", true, SizeText::bad, -42},
        {"64x", false, SizeText::bad, -42},
        {"", true, SizeText::bad, -42},
        {"k", true, SizeText::bad, -42},
        {"-", true, SizeText::bad, -42},
        {"1.5M", true, SizeText::bad, -42},
        {"99999999999999999999", true, SizeText::overflow, LLONG_MAX},
        {"-99999999999999999999", true, SizeText::overflow, LLONG_MIN},
        {"9999999999G", true, SizeText::overflow, LLONG_MAX},
    };
    // Suffixes are powers of 1024 and keep the sign: "-5k" is -5 * 1024 = -5120. In "9999999999G"
    // the digits fit, but the product, about 1.07e19, passes LLONG_MAX, so the multiplication
    // needs its own overflow check. "64x" is bad even with whole=false, because only text after a
    // valid suffix may be ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.whole ? " whole" : ""));
        long long v = -42;
        EXPECT_EQ(parseSizeText(c.text, v, c.whole), c.result);
        EXPECT_EQ(v, c.value);
    }
    long long v = 0;
    EXPECT_EQ(parseSizeText(nullptr, v), SizeText::bad);
}

TEST(ParseDoubleStrict, WholeFiniteNumber)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5}, {"-2e3", true, -2000}, {"0", true, 0},  {"1.5x", false, 0}, {"", false, 0},
        {" 1", false, 0},   {"inf", false, 0},     {"nan", false, 0}, {"1e400", false, 0}, {nullptr, false, 0},
    };
    // "inf" and "nan" are refused although they are valid for strtod, and "1e400" is refused
    // because it is beyond the range of a double. A null text is an ordinary failure.
    for (const Case& c : cases) {
        double v = -42;
        EXPECT_EQ(parseDoubleStrict(c.text, v), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v, c.ok ? c.value : -42) << (c.text ? c.text : "(null)");
    }
}
