// read_flag_mask values, the drop/pass filter and the mask:values flag
// filters with their presets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/Error.h"
#include "tests/readdata/filters/filters_test_util.h"
#include "readdata/filters/ReadFlagMask.h"

using namespace filtertest;

namespace {

// The default drop mask and fixed bits the recalibration algo holds.
constexpr uint32_t kMask = 0x3e0704;
// Differs from kMask by 0x500, the DUP and SECONDARY bits. Those are therefore the only bits of
// the default mask that a pass list can clear; UNMAP (0x4) and QCFAIL (0x200) are in both
// constants and stay.
constexpr uint32_t kFixed = 0x3e0204;

} // namespace

// Each row starts again from kMask, with kFixed as the bits the value may not change. The rows
// cover names in mixed case, hex, decimal and octal numbers, the word all, and drop and pass
// together.
TEST(ReadFlagMask, Values)
{
    struct Case {
        const char* value;
        uint32_t want;
    };
    // Worked rows: pass=DUP turns 0x3e0704 into 0x3e0304. drop=all with pass=PAIRED+PROPER_PAIR
    // first fills the low twelve bits to 0x3e0fff, then clears 0x3, giving 0x3e0ffc.
    // pass=0x100,drop=2 clears 0x100 and sets 0x2, giving 0x3e0606, so the order in the text
    // doesn't matter here.
    const Case cases[] = {
        {"drop=DUP", kMask},                      // already dropped
        {"pass=DUP", kMask & ~0x400u},            // only DUP changes
        {"pass=QCFAIL", kMask},                   // fixed
        {"drop=all", kFixed | 0xfff},             // every flag drops
        {"pass=all", kFixed},                     // only the fixed bits stay
        {"drop=all,pass=PAIRED+PROPER_PAIR", kFixed | 0xffc},
        {"drop=dup+Secondary", kMask},
        {"pass=0x100,drop=2", (kMask & ~0x100u) | 0x2},
        {"drop=04000", kMask | 0x800},           // octal SUPPLEMENTARY
        {"drop=0x1000", kMask},                  // beyond the twelve flags: masked away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseReadFlagMask(kMask, c.value, kFixed), c.want);
    }
}

// A refused value reports twice: the exact reason goes to stderr, and the exception carries the
// whole value in quotes. Both are compared in full.
TEST(ReadFlagMask, RejectedValuesThrowAfterTheirMessages)
{
    // err holds the stderr part only; the exception text is built from value in the handler.
    struct Case {
        const char* value;
        const char* err;
    };
    // A number must be used up entirely, so 3abc is unknown as a whole instead of being read as 3.
    // 0x80000000 is refused too, although it is well-formed hex.
    const Case cases[] = {
        {"drop=all+DUP", "read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"},
        {"drop=", "read_flag_mask: Empty drop\n"},
        {"keep=DUP", "read_flag_mask: Unknown option keep\n"},
        {"drop=DUPE", "read_flag_mask: Unknown bam flag value DUPE\n"},
        {"drop=0x80000000", "read_flag_mask: Unknown bam flag value 0x80000000\n"},
        {"drop=3abc", "read_flag_mask: Unknown bam flag value 3abc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Started before the try and ended after it, so the capture is closed whether or not the
        // call throws.
        testing::internal::CaptureStderr();
        try {
            parseReadFlagMask(kMask, c.value, kFixed);
            // ADD_FAILURE rather than FAIL, because FAIL would return from the test with the
            // stderr capture still open.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error: read_flag_mask: Invalid value \"") + c.value + "\"\n");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

// Two calls run with the variable set, and their output must be one line each, in call order, with
// the letters that bam_flag_letters gives for the resulting masks.
TEST(ReadFlagMask, PrintsTheMaskWhenAsked)
{
    // The environment belongs to the whole process. Left set, the variable would add lines to
    // stderr that other tests compare exactly, so it is removed right after the calls.
    setenv("PRINT_READ_FLAG_MASK", "", 1);
    testing::internal::CaptureStderr();
    // DUP and UNMAP on an empty mask give 0x400 | 0x4 = 0x404, the value rendered into small
    // below.
    parseReadFlagMask(0, "drop=DUP+UNMAP", 0);
    // The fixed bit 0x20000 stays and DUP is added, giving 0x20400. This covers the longer form
    // used when a bit above the twelve flags is set.
    parseReadFlagMask(0x20000, "drop=DUP", 0x20000);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PRINT_READ_FLAG_MASK");
    // The larger rendering is 23 characters, so with its terminator it fills 24 bytes exactly. A
    // longer form would need bigger buffers here.
    char small[24], large[24];
    bam_flag_letters(0x404, small);
    bam_flag_letters(0x20400, large);
    EXPECT_EQ(std::strlen(small), 12u);
    EXPECT_EQ(std::strlen(large), 23u);
    EXPECT_EQ(err, std::string("read_flag_mask: ") + small + "\nread_flag_mask: " + large + "\n");
}

// A token gives its bits, or a negative number when it isn't a flag. A list gives a status and
// stores the combined bits through the pointer.
TEST(ReadFlagMask, TokensAndLists)
{
    EXPECT_EQ(parseFlagToken("dup"), 0x400);
    EXPECT_EQ(parseFlagToken("Proper_Pair"), 0x2);
    EXPECT_EQ(parseFlagToken("0x400"), 0x400);
    EXPECT_EQ(parseFlagToken("04000"), 0x800);
    EXPECT_EQ(parseFlagToken("3abc"), -1); // numbers are whole
    EXPECT_EQ(parseFlagToken("NOPE"), -1);
    // Only the sign is checked: 2147483648 is one past the largest int.
    EXPECT_LT(parseFlagToken("2147483648"), 0); // too large to be a flag
    // A start value that no case expects, so the zero below proves that the empty list really
    // stores a result.
    uint32_t v = 99;
    EXPECT_EQ(parseFlagList("", &v), 0);
    EXPECT_EQ(v, 0u);
    // 0x1 | 0x10 | 0x40 = 0x51; names and numbers mix in one list.
    EXPECT_EQ(parseFlagList("PAIRED+0x10+read1", &v), 0);
    EXPECT_EQ(v, 0x51u);
    // Reading stops at the bad token with PAIRED already stored and READ1 never reached. The
    // output is therefore partial on failure, and a caller must look at the status first.
    EXPECT_EQ(parseFlagList("PAIRED+bad+READ1", &v), -1);
    EXPECT_EQ(v, 0x1u);
}

// The filter form of drop and pass judges a whole read rather than producing a mask, so the
// answers can differ from ReadFlagMask for the same text.
TEST(AlgoFlagFilterModifier, KeepsByDropAndPass)
{
    struct Case {
        const char* params;
        int flag;
        bool kept;
    };
    // Flag 0x41 is kept by drop=all,pass=PAIRED+PROPER_PAIR since it carries PAIRED, even though
    // 0x40 isn't listed; 0x40 alone is dropped. drop=all drops a read with no flags at all, and a
    // flag named in both lists is kept.
    const Case cases[] = {
        {"drop=DUP", 0x400, false},
        {"drop=DUP", 0x1, true},
        // As a filter, drop=all with a pass list keeps reads carrying a listed flag.
        {"drop=all,pass=PAIRED+PROPER_PAIR", 0x1 | 0x40, true},
        {"drop=all,pass=PAIRED+PROPER_PAIR", 0x40, false},
        {"drop=all", 0x0, false},
        {"pass=all", 0xfff, true},
        {"drop=UNMAP,pass=UNMAP", 0x4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Created f = create("AlgoFlagFilterModifier", c.params);
        ASSERT_NE(f.filter, nullptr) << f.err;
        auto read = makeRead(ReadSpec().flag(c.flag));
        EXPECT_EQ(keeps(*f.filter, read.get()), c.kept);
        std::unique_ptr<ReadFilter> copy(f.filter->clone(nullptr));
        EXPECT_EQ(keeps(*copy, read.get()), c.kept);
    }
    // With null parameters nothing is dropped, not even a read with all twelve flags set.
    Created none = create("AlgoFlagFilterModifier", nullptr);
    auto read = makeRead(ReadSpec().flag(0xfff));
    EXPECT_TRUE(keeps(*none.filter, read.get()));
    // Two faults in one text: both are reported before creation gives up, so a user sees them
    // together.
    Created bad = create("AlgoFlagFilterModifier", "keep=DUP,drop=");
    EXPECT_EQ(bad.filter, nullptr);
    EXPECT_EQ(bad.err, "AlgoFlagFilterModifier: Unknown option keep\nAlgoFlagFilterModifier: Empty drop\n");
}

// A read is kept when its bits under the mask equal one of the listed values. With 12:0, flag 0x8
// leaves 8 under the mask, which isn't 0, so one of the two bits is enough to drop the read.
TEST(ReadFlagFilter, MaskAndValues)
{
    struct Case {
        const char* kind;
        const char* params;
        int flag;
        // Seen by the filters sixteen bits higher than the flags: validity 0x2 is tested by mask
        // 0x20000.
        uint8_t validity;
        bool kept;
    };
    // The presets come in opposite pairs: where Malformed and BadCigar keep a read for its
    // validity bits, Wellformed and GoodCigar drop it, and the reverse for a read with none.
    const Case cases[] = {
        {"ReadFlagFilter", "0x2:0x2", 0x3, 0, true},
        {"ReadFlagFilter", "0x2:0x2", 0x1, 0, false},
        {"ReadFlagFilter", "12:0", 0x1, 0, true},
        {"ReadFlagFilter", "12:0", 0x8, 0, false},
        {"ReadFlagFilter", "12:0", 0x4, 0, false},
        {"ReadFlagFilter", "0x20000:0", 0x0, 0x2, false}, // validity bits by number
        {"ReadFlagFilter", "0x20000:0", 0x0, 0x0, true},
        {"ReadFlagFilter", nullptr, 0x0, 0, false},        // no values: nothing passes
        {"MalformedReadFilter", nullptr, 0x0, 0x2, true},
        {"MalformedReadFilter", nullptr, 0x0, 0x20, true},
        {"MalformedReadFilter", nullptr, 0x0, 0x0, false},
        {"MalformedReadFilter", "0x4:0x4", 0x4, 0x0, true}, // preset values stay, only 0x4 can match
        {"MalformedReadFilter", "0x4:0x4", 0x0, 0x2, false},
        {"WellformedReadFilter", nullptr, 0x0, 0x0, true},
        {"WellformedReadFilter", nullptr, 0x0, 0x22, false},
        {"BadCigarReadFilter", nullptr, 0x0, 0x10, true},
        {"BadCigarReadFilter", nullptr, 0x0, 0x0, false},
        {"GoodCigarReadFilter", nullptr, 0x0, 0x0, true},
        {"GoodCigarReadFilter", nullptr, 0x0, 0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + (c.params ? c.params : "(null)") + " flag " + std::to_string(c.flag));
        Created f = create(c.kind, c.params);
        ASSERT_NE(f.filter, nullptr) << f.err;
        auto read = makeRead(ReadSpec().flag(c.flag).validity(c.validity));
        EXPECT_EQ(keeps(*f.filter, read.get()), c.kept);
        std::unique_ptr<ReadFilter> copy(f.filter->clone(nullptr));
        EXPECT_EQ(keeps(*copy, read.get()), c.kept);
    }
}

// Broken syntax echoes the whole parameter text with the expected form. A value that parses but
// can't match gets its own message.
TEST(ReadFlagFilter, RejectsMalformedParameters)
{
    const std::string should = ". Should be \"mask:v1[,v2,v3]\"\n";
    struct Case {
        const char* params;
        std::string err;
    };
    // In the last row 3 contains bit 0x1, which mask 0x2 removes from each read, so the value
    // could never be equal to the masked bits.
    const Case cases[] = {
        {"0x2:", "ReadFlagFilter: Invalid value 0x2:" + should},
        {"0x2", "ReadFlagFilter: Invalid value 0x2" + should},
        {"bad:0", "ReadFlagFilter: Invalid value bad:0" + should},
        {"0x2:0x2,bad", "ReadFlagFilter: Invalid value 0x2:0x2,bad" + should},
        {"0x2:0x3", "ReadFlagFilter: Invalid value 3, having bits not included mask\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Created f = create("ReadFlagFilter", c.params);
        EXPECT_EQ(f.filter, nullptr);
        EXPECT_EQ(f.err, c.err);
    }
}

TEST(ReadFlagFilter, FlagBitsTopic)
{
    // A writable array, because argv takes char* and a string literal can't be passed that way.
    char topic[] = "read_flag_bits";
    char* argv[] = {topic};
    testing::internal::CaptureStderr();
    printReadFlagBits(1, argv);
    const std::string text = testing::internal::GetCapturedStderr();
    // rfind with position 0 finds the text only at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind("          abbr\tflag\tdescr\n", 0), 0u);
    EXPECT_NE(text.find("  SUPPLEMENTARY\t0x800\tsupplementary alignment\n\n"), std::string::npos);
}
