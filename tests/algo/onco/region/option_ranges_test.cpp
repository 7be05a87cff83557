// The shared range check of the assembly callers' numeric options, over the
// whole option tables of the two tumour-normal assembly callers: every
// option with an argument is numeric or text, every numeric option has a
// range that holds its default, its bounds are accepted and a value past a
// bound is refused naming the option and the range. Ostrel's table goes
// through the same cases in ostrel_options_test.cpp.
#include <gtest/gtest.h>

#include <functional>

#include "../OptionRangeCases.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "algo/onco/zidizodivova/ZIdizodivova.h"
#include "base/Error.h"

namespace {

using oncotest::RangeCase;

// Turns a word list into the argc and argv that parseOptions expects. The words are taken by
// value, so the char pointers refer to strings owned by this call and end with it.
template <class Caller>
typename Caller::Options parse(const std::string& algo, std::vector<std::string> words)
{
    // The algo name takes the argv[0] place. It has to go in before the pointers are collected,
    // because inserting into the vector moves the strings and would leave earlier pointers
    // dangling.
    words.insert(words.begin(), algo);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null follows the argv convention and is not counted: {"o"} gives an argc of 2
    // and an argv of 3 entries.
    argv.push_back(nullptr);
    return Caller::parseOptions(algo, static_cast<int>(words.size()), argv.data());
}

// One caller's data with its type erased, so that one loop can run the same checks over both
// callers although their Options types differ.
struct CallerRows {
    std::string algo;
    // Walked until a row whose name is null; the table carries no length.
    const OptionSpec* table;
    // Read back from the options of a parse that was given no option at all, so these are the
    // defaults, and their names double as the list of numeric options.
    std::vector<onco::NumericSetting> defaults;
    std::set<std::string> text; // options whose argument is not a number
    // Drops the parsed options; the tests look at nothing but whether InvalidArgument is thrown
    // and with which message.
    std::function<void(const std::vector<std::string>&)> parse;
};

// The table, the defaults and the parse function of a row must come from the same caller. A new
// option that takes text has to be added to that caller's text set, or the first test reports it
// as unclassified.
std::vector<CallerRows> callers()
{
    return {
        {"VUdizivodava2", VUdizivodava2::optionTable(),
         VUdizivodava2::numericSettings(parse<VUdizivodava2>("VUdizivodava2", {"o"})),
         {"pcr_indel_model", "phmm_param", "normal_sample", "tumor_sample", "germline_vcf", "pon",
          "filter_t_alt_frac", "read_flag_mask", "bam_output", "given"},
         [](const std::vector<std::string>& w) { parse<VUdizivodava2>("VUdizivodava2", w); }},
        {"ZIdizodivova", ZIdizodivova::optionTable(),
         ZIdizodivova::numericSettings(parse<ZIdizodivova>("ZIdizodivova", {"o"})),
         {"pcr_indel_model", "phmm_param", "normal_sample", "tumor_sample", "dbsnp", "cosmic", "pon", "area_info",
          "read_flag_mask", "bam_output"},
         [](const std::vector<std::string>& w) { parse<ZIdizodivova>("ZIdizodivova", w); }},
    };
}

// Checks both directions: each row of the table must be numeric or text, and each numeric setting
// must have a range, lie inside it and be present in the table.
TEST(AssemblyCallerOptions, EveryOptionHasAKindAndEveryDefaultItsRange)
{
    for (const CallerRows& c : callers()) {
        const std::set<std::string> numeric = oncotest::settingNames(c.defaults);
        // Comparing with an empty list instead of testing for emptiness makes a failure print the
        // names that were left out.
        EXPECT_EQ(oncotest::unclassifiedOptions(c.table, numeric, c.text), std::vector<std::string>{}) << c.algo;
        for (const onco::NumericSetting& s : c.defaults) {
            const onco::OptionRange* r = onco::findOptionRange(s.option);
            // Fatal because the next check dereferences the range; a null here ends the test.
            ASSERT_NE(r, nullptr) << c.algo << " " << s.option;
            EXPECT_TRUE(onco::inRange(*r, s.value)) << c.algo << " " << s.option << " " << s.value;
            bool inTable = false;
            // The conversion to std::string makes this a comparison of the characters, not of two
            // pointers.
            for (const OptionSpec* row = c.table; row->name; ++row) inTable = inTable || s.option == std::string(row->name);
            EXPECT_TRUE(inTable) << c.algo << " " << s.option;
        }
    }
}

// The cases are derived from the names of the numeric settings, so a numeric option added to
// numericSettings is covered without a change here.
TEST(AssemblyCallerOptions, BoundsAcceptedAndValuesPastThemRefused)
{
    for (const CallerRows& c : callers()) {
        for (const RangeCase& rc : oncotest::rangeCases(oncotest::settingNames(c.defaults))) {
            // Stays empty when the parse succeeds, which is how acceptance is recognised below.
            // Another exception type is not caught and fails the test.
            std::string message;
            try {
                c.parse({"--" + rc.option, rc.text, "o"});
            } catch (const InvalidArgument& e) {
                message = e.what();
            }
            const std::string where = c.algo + " --" + rc.option + " " + rc.text;
            if (rc.accepted) {
                EXPECT_EQ(message, "") << where;
            } else if (rc.option == "kmer_sizes") {
                // The list option has its own wording, which names the whole list and then the
                // offending element. With a list of one element both are the same text, hence
                // rc.text twice.
                EXPECT_EQ(message, c.algo + ": kmer size list " + rc.text + ": " + rc.text + " is " + rc.reason)
                    << where;
            } else {
                EXPECT_EQ(message, c.algo + ": invalid " + rc.option + " " + rc.text + ": " + rc.reason) << where;
            }
        }
    }
}

// Spells the messages out in full instead of building them from the range, so a change of wording
// or of a bound shows up here.
TEST(AssemblyCallerOptions, ValuesThatCannotWork)
{
    // Sizes past the reads, modes that name no assembler, modes of the
    // downsampler that do not exist: refused like any value out of range.
    struct Case {
        std::vector<std::string> words;
        // A kmer message quotes the list as text without its leading plus, but the offending
        // element as a parsed number: "+10,0x0" is reported as list "10,0x0" with element 0.
        std::string message; // after the algo name
    } cases[] = {
        {{"--kmer_sizes", "200", "o"}, ": kmer size list 200: 200 is out of range [1, 100]"},
        {{"--kmer_sizes", "+5000", "o"}, ": kmer size list 5000: 5000 is out of range [1, 100]"},
        {{"--kmer_sizes", "10,25,101", "o"}, ": kmer size list 10,25,101: 101 is out of range [1, 100]"},
        {{"--kmer_sizes", "0", "o"}, ": kmer size list 0: 0 is out of range [1, 100]"},
        {{"--kmer_sizes", "-5", "o"}, ": kmer size list -5: -5 is out of range [1, 100]"},
        {{"--kmer_sizes", "+10,0x0", "o"}, ": kmer size list 10,0x0: 0 is out of range [1, 100]"},
        {{"--assemble_mode", "5", "o"}, ": invalid assemble_mode 5: not an assembler mode (0-4, plus 8)"},
        {{"--contamination_downsample_mode", "9", "o"},
         ": invalid contamination_downsample_mode 9: out of range [0, 1]"},
        {{"--tumor_contamination_frac", "5", "o"},
         ": invalid tumor_contamination_frac 5: out of range [0.000000, 1.000000]"},
        {{"--normal_contamination_frac", "-1", "o"},
         ": invalid normal_contamination_frac -1: out of range [0.000000, 1.000000]"},
        {{"--fg_min_depth", "-4", "o"}, ": invalid fg_min_depth -4: not an integer >= 0"},
        {{"--min_base_qual", "99999999999", "o"}, ": invalid min_base_qual 99999999999: out of range [0, 255]"},
    };
    // The cases run against both callers, so an option may be listed above only if both tables
    // have it and word the refusal alike.
    for (const CallerRows& c : callers())
        for (const Case& k : cases) {
            std::string message;
            try {
                c.parse(k.words);
            } catch (const InvalidArgument& e) {
                message = e.what();
            }
            EXPECT_EQ(message, c.algo + k.message) << c.algo << " " << k.words[0] << " " << k.words[1];
        }
    // This option is tried on one caller alone and therefore stays out of the shared cases.
    std::string message;
    try {
        parse<VUdizivodava2>("VUdizivodava2", {"--max_germline_af", "7", "o"});
    } catch (const InvalidArgument& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "VUdizivodava2: invalid max_germline_af 7: out of range [0.000000, 1.000000]");
}

// The two accepted settings are negative, which shows that a range may reach below zero. In the
// refused cases, default_af 0 fails because its bounds are exclusive, and a name without a range
// is an error rather than being skipped.
TEST(AssemblyCallerOptions, SettingsOutsideTheirRangeStopTheStart)
{
    // A default moved outside its own range is caught before any run.
    EXPECT_NO_THROW(onco::checkSettings("X", {{"fg_extend_softclip_thresh", -10}, {"min_isize", -500}}));
    struct Case {
        onco::NumericSetting setting;
        const char* message;
    } cases[] = {
        {{"min_base_qual", 300}, "X: min_base_qual holds 300, out of range [0, 255]"},
        {{"default_af", 0}, "X: default_af holds 0, out of range (0.000000, 1.000000)"},
        {{"no_such_option", 1}, "X: no_such_option has no range"},
    };
    for (const Case& c : cases) {
        try {
            onco::checkSettings("X", {c.setting});
            // Reached only when checkSettings returns normally; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << c.setting.option;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
