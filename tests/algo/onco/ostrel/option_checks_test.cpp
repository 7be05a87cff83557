// The Ostrel caller's two numeric checks and the syn-mode tables: every
// default against the documented table, the 56 names, the defaults syn mode
// moves and the per-class options read only in syn mode.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "algo/onco/region/OptionRanges.h"
#include "algo/onco/ostrel/SynThresholds.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "base/Error.h"

namespace {

// A bound equal to the type's limit counts as open and changes the wording of the error: 0 to
// kIntMax reports "not an integer >= 0", while 0 to 255 reports the range.
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
// The open lower bound for doubles is -kDblMax, because numeric_limits<double>::min() is the
// smallest positive normal value and not the most negative one.
constexpr double kDblMax = std::numeric_limits<double>::max();

// Turns a call into its error text so that whole messages can be compared. Only RuntimeError is
// caught; an exception of another type escapes and fails the test.
template <class F>
std::string failure(F&& f)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    // Cannot be mistaken for a failure, since the messages expected here start with "Error: ".
    return "<accepted>";
}

TEST(OstrelChecks, Integer)
{
    struct Case {
        const char* text;
        int32_t lo, hi;
        const char* error; // null: accepted with value
        int32_t value;
    };
    // The whole text must be a number, and its prefix picks the base: 0x10 is 16 and 010 is octal
    // 8. 2147483648 is one above the 32-bit maximum and must be refused, not wrapped to a negative
    // value. With both bounds open there is no one-sided wording left, so the full range is
    // printed.
    const Case cases[] = {
        {"abc", 0, 255, "Error: Ostrel: Invalid min_base_qual value abc\n", 0},
        {"20abc", 0, 255, "Error: Ostrel: Invalid min_base_qual value 20abc\n", 0},
        {"", 0, 255, "Error: Ostrel: Invalid min_base_qual value \n", 0},
        {"256", 0, 255, "Error: Ostrel: min_base_qual val 256 is out of range [0, 255]\n", 0},
        {"-1", 0, kIntMax, "Error: Ostrel: min_base_qual val -1 is not an integer >= 0\n", 0},
        {"7", kIntMin, 5, "Error: Ostrel: min_base_qual val 7 is not an integer <= 5\n", 0},
        {"2147483648", 0, kIntMax, "Error: Ostrel: min_base_qual val 2147483648 is not an integer >= 0\n", 0},
        {"99999999999999999999", kIntMin, kIntMax,
         "Error: Ostrel: min_base_qual val 99999999999999999999 is out of range [-2147483648, 2147483647]\n", 0},
        {"0x10", 0, 255, nullptr, 16},
        {"010", 0, 255, nullptr, 8},
        {"-5", -10, 10, nullptr, -5},
        {"+12", 0, 255, nullptr, 12},
        {"255", 0, 255, nullptr, 255},
    };
    for (const Case& c : cases) {
        if (c.error) {
            // The left side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(failure([&] { onco::checkInteger("Ostrel", "min_base_qual", c.text, c.lo, c.hi); }), c.error)
                << c.text;
        } else {
            EXPECT_EQ(onco::checkInteger("Ostrel", "min_base_qual", c.text, c.lo, c.hi), c.value) << c.text;
        }
    }
}

TEST(OstrelChecks, Decimal)
{
    struct Case {
        const char* text;
        double lo, hi;
        const char* error;
        double value;
    };
    // nan would parse as a double, but it fails every comparison and could slip through a range
    // test, so it is refused as invalid. 1e999 overflows to infinity and is reported against the
    // bound. Bounds are printed with six decimals, so 2.5 reads 2.500000.
    const Case cases[] = {
        {"abc", 0, 1, "Error: Ostrel: Invalid f value abc\n", 0},
        {"0.5x", 0, 1, "Error: Ostrel: Invalid f value 0.5x\n", 0},
        {"nan", 0, 1, "Error: Ostrel: Invalid f value nan\n", 0},
        {"2", 0, 1, "Error: Ostrel: f val 2 is out of range [0.000000, 1.000000]\n", 0},
        {"-1", 0, kDblMax, "Error: Ostrel: f val -1 is not a double >= 0.000000\n", 0},
        {"3", -kDblMax, 2.5, "Error: Ostrel: f val 3 is not a double <= 2.500000\n", 0},
        {"1e999", 0, kDblMax, "Error: Ostrel: f val 1e999 is not a double >= 0.000000\n", 0},
        {"1e-3", 0, 1, nullptr, 0.001},
        {"1", 0, 1, nullptr, 1},
    };
    for (const Case& c : cases) {
        if (c.error) {
            EXPECT_EQ(failure([&] { onco::checkDecimal("Ostrel", "f", c.text, c.lo, c.hi); }), c.error) << c.text;
        } else {
            EXPECT_EQ(onco::checkDecimal("Ostrel", "f", c.text, c.lo, c.hi), c.value) << c.text;
        }
    }
}

TEST(OstrelSyn, DefaultsOfEveryTable)
{
    // Rows by field, columns "snv:", "indel:", "snv:chrx:", "indel:chrx:".
    const double want[14][4] = {
        {16.8, 20.55, 12.3, 20.3}, {0.055, 0.045, 0.06, 0},   {0.45, 2.95, 4.2, 4.2}, {6.95, 11.95, 9.7, 9.7},
        {0.0075, 0.01, 0.05, 0.05}, {0.0075, 0.0075, 0.05, 0.05}, {0, 0, 40, 40},     {0.01, 0.02, 0.03, 0.03},
        {1.5, 1.5, 1.5, 1.5},       {0.5, 0.5, 0.5, 0.5},       {12.5, 17, 7.5, 0},     {2.5, 7.5, 2.5, 4.5},
        {1.5, 2.5, 1.5, 1.5},       {0.5, 3.5, 0.5, 0.5},
    };
    // Maps the columns of want to table indices, so the test does not depend on the numeric order
    // of the class constants.
    const int column[4] = {ostrel::kSynSnv, ostrel::kSynIndel, ostrel::kSynSnvChrX, ostrel::kSynIndelChrX};
    const ostrel::SynTables t;
    // Fields are numbered from 0 in the code and from 1 in the failure text. The comparison is
    // exact, so a default must be the same double as the literal in want.
    for (int f = 0; f < 14; ++f)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(t.table[size_t(column[c])].field(f), want[f][c]) << "field " << f + 1 << " column " << c;
    // Ties member names to field numbers: this is field 0 of the first column, and the next line
    // is field 13 of the last one. A reordered member would otherwise go unseen.
    EXPECT_EQ(t.table[ostrel::kSynSnv].syn_min_tlod_lowmq, 16.8);
    EXPECT_EQ(t.table[ostrel::kSynIndelChrX].syn_multievents_alt_in_normal_nhc_lowmq, 0.5);
}

TEST(OstrelSyn, OptionNames)
{
    const auto& names = ostrel::SynTables::optionNames();
    // Four classes of 14 fields each. The set on the next line catches a name that occurs twice.
    EXPECT_EQ(names.size(), 56u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 56u);
    EXPECT_EQ(names[0], "snv:syn_min_tlod_lowmq");
    EXPECT_EQ(names[13], "snv:syn_multievents_alt_in_normal_nhc_lowmq");
    EXPECT_EQ(names[14], "snv:chrx:syn_min_tlod_lowmq");
    // A name's index is its block times 14 plus its field. The blocks run snv, snv:chrx, indel,
    // indel:chrx, so 28 opens the indel block.
    EXPECT_EQ(names[28 + 11], "indel:syn_homologuous_ecnt");
    EXPECT_EQ(names[55], "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq");
}

TEST(OstrelSyn, PerClassOptionsOnlyInSynMode)
{
    const std::map<std::string, std::string> options{{"snv:syn_max_pv", "0.01"},
                                                     {"indel:chrx:syn_cluster_min_ed", "3"}};
    for (int mode = 0; mode <= 4; ++mode) {
        // A fresh table for each mode, so a value read in one pass cannot carry over into the
        // next.
        ostrel::SynTables t;
        ostrel::readSynOptions("Ostrel", mode, options, t);
        EXPECT_EQ(t.table[ostrel::kSynSnv].syn_max_pv, mode ? 0.01 : 0.0075) << mode;
        EXPECT_EQ(t.table[ostrel::kSynIndelChrX].syn_cluster_min_ed, mode ? 3 : 0) << mode;
        // An option for one class must leave the others alone: snv:syn_max_pv does not reach the
        // snv:chrx table.
        EXPECT_EQ(t.table[ostrel::kSynSnvChrX].syn_max_pv, 0.05) << mode;
    }
    ostrel::SynTables t;
    // The error names the option with its class prefix, as the user typed it.
    EXPECT_EQ(failure([&] { ostrel::readSynOptions("Ostrel", 4, {{"indel:chrx:syn_cluster_min_ed", "-1"}}, t); }),
              "Error: Ostrel: indel:chrx:syn_cluster_min_ed val -1 is not a double >= 0.000000\n");
    // Mode 0 does not even parse these options, so a value that is no number passes unnoticed.
    EXPECT_EQ(failure([&] { ostrel::readSynOptions("Ostrel", 0, {{"snv:syn_max_pv", "junk"}}, t); }), "<accepted>");
}

TEST(OstrelSyn, ModeDefaultsComeBeforeTheOptions)
{
    ZIdizodivovaNovo::Param p;
    // The preset goes first because the syn mode defaults are laid over it; in the other order the
    // preset could overwrite them.
    p.applyDetectorPreset();
    ostrel::applySynModeDefaults(p);
    EXPECT_EQ(p.pcr_indel_model, 0);
    EXPECT_EQ(p.param_flags, 1 | 2 | 4);
    // The three mapping quality limits move together, so a change to one of them has to be weighed
    // against the other two.
    EXPECT_EQ(p.min_map_qual, 6);
    EXPECT_EQ(p.min_map_qual_active, 6);
    EXPECT_EQ(p.min_map_qual_clip, 6);
    EXPECT_EQ(p.assemble_mode, 4);
    EXPECT_EQ(p.max_error_per_read, 3.0);
}

} // namespace
