// The nine threshold filters and the mechanics they share, over records
// parsed from hand-written VCF lines (tumour sample "TUMOR").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The text is held as a member because parsing goes through its mutable data(). As it is declared
// first it is destroyed last, so the buffer outlives the event and the record that were read from
// it.
struct Line {
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;

    // Lets a test write a record with spaces between its columns: "chr1 100 . A G . . DP=3 GT 0/1"
    // becomes ten tab-separated columns. The price is that no value in a test line may itself
    // contain a space, since it would be split into two columns.
    explicit Line(const std::string& t) : text(t)
    {
        for (char& c : text)
            if (c == ' ') c = '\t';
        // The header declares nothing but the one sample, so the tenth column is TUMOR's and no
        // INFO or FORMAT key has a declared type here.
        VCFHeader h;
        h.addSample("TUMOR");
        // EXPECT is used because the ASSERT macros return from the function they stand in, which a
        // constructor does not allow. After a failed parse the next line therefore still runs, and
        // the failure shows the original text with its spaces.
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
};

// Goes through the builder table as a key and an option map, so name, option checks and defaults
// are exercised along with the rule. Bad options throw from here, before there is a filter to ask.
std::unique_ptr<TNFilter> makeFilter(const std::string& key, const TNFilterOptions& options = {})
{
    // Static because the context hands out a pointer to it: the model must outlive the filters
    // returned from here, and they share this one instance.
    static SomaticClustering model(0);
    TNFilterContext ctx{"TUMOR", "NORMAL", &model};
    return tnFilterBuilders().at(key)->create(options, ctx, key);
}

// One row: a record, a filter with its options, and the answer. The expected list has one value
// per ALT allele, or is empty when the filter has nothing to judge the record by. When error is
// set the expected list is not looked at.
struct PredictCase {
    const char* name;
    const char* key;
    TNFilterOptions options;
    std::string alts;   // ALT column (REF is A unless ref is set)
    std::string info;   // INFO column
    std::vector<double> expected;
    const char* error = nullptr; // ending of the message when it must fail
    // The two defaulted members stand last so that most rows can leave them out. The initialisers
    // are positional, so a row that sets ref must first give error, as the deletion row does with
    // nullptr.
    std::string ref = "A";
    std::string sample = "GT:AF 0/1:0.3";
};

class ThresholdFilterPredict : public ::testing::TestWithParam<PredictCase> {};

// The row's parts are joined into one VCF line with "." for ID, QUAL and FILTER. The default
// sample "GT:AF 0/1:0.3" carries its own space and so fills both the FORMAT and the TUMOR column.
TEST_P(ThresholdFilterPredict, AsTheRuleSays)
{
    const PredictCase& c = GetParam();
    Line l("chr1 100 . " + c.ref + " " + c.alts + " . . " + c.info + " " + c.sample);
    std::unique_ptr<TNFilter> f = makeFilter(c.key, c.options);
    if (c.error) {
        // FAIL() returns from the test, so it is reached only if predict came back without
        // throwing. An exception of another type is not caught here, and GoogleTest reports it as
        // a failure.
        try {
            f->predict(l.record, {}, 0);
            FAIL() << "no error";
        } catch (const InvalidArgument& e) {
            // Just the ending is compared, which leaves any text in front of it open.
            EXPECT_THAT(e.what(), EndsWith(c.error));
        }
        return;
    }
    // Exact comparison of doubles is fine here because the threshold filters' expected values are
    // whole 0s and 1s.
    EXPECT_EQ(f->predict(l.record, {}, 0), c.expected);
    // A clone answers the same.
    EXPECT_EQ(f->clone()->predict(l.record, {}, 0), c.expected);
}

// The position is 99 for records at POS 100: this message gives the 0-based position, while the
// messages about a bad value in the rows below say chr1:100.
const char* kMismatch = "Invalid VCF format with inconsistent number of fields at chr1:99";
std::string mismatch(const char* key)
{
    return std::string(kMismatch) + " (" + key + ")";
}
// Rows keep their error as a bare pointer from c_str(), so the strings behind it are namespace
// constants that live as long as the program.
const std::string kMbq = mismatch("MBQ"), kMfrl = mismatch("MFRL"), kMmq = mismatch("MMQ"),
                  kMpos = mismatch("MPOS"), kTlod = mismatch("TLOD"), kAf = mismatch("AF"),
                  kUniq = mismatch("AS_UNIQ_ALT_READ_COUNT"), kSb = mismatch("AS_SB_TABLE");
// Without this option strict_strand gives no values at all, as the sbOff row shows, so rows that
// want an answer from it have to switch it on.
const TNFilterOptions kStrandOn{{"min_alt_reads_per_strand", "1"}};

// Rows come in pairs around a limit. For fragment, |300 - 10400| = 10100 filters and |300 - 10300|
// = 10000 does not, so the limit itself passes; in mfrlOver the second ALT differs by just 100 yet
// gets 1 too, as the answer is for the site. For map_qual, six inserted bases give 1 and four give
// 0 with the same MMQ. In sbFiveIsOne the option is 5, yet strand counts 4 and 3 give 0, as they
// would with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdFilterPredict,
    ::testing::Values(
        PredictCase{"mbqLow", "base_qual", {}, "G", "MBQ=30,15", {1}},
        PredictCase{"mbqHigh", "base_qual", {}, "G", "MBQ=30,25", {0}},
        PredictCase{"mbqOne", "base_qual", {}, "G", "MBQ=30", {}},
        PredictCase{"mbqNone", "base_qual", {}, "G", "DP=4", {}},
        PredictCase{"mbqOption", "base_qual", {{"min_median_base_qual", "10"}}, "G,T", "MBQ=30,15,5", {0, 1}},
        PredictCase{"mbqMismatch", "base_qual", {}, "G", "MBQ=30,15,20", {}, kMbq.c_str()},
        PredictCase{"mbqNotNumber", "base_qual", {}, "G", "MBQ=30,.", {},
                    "Invalid value \".\" of MBQ at chr1:100: not a number"},
        PredictCase{"mfrlOver", "fragment", {}, "G,T", "MFRL=300,10400,200", {1, 1}},
        PredictCase{"mfrlEqual", "fragment", {}, "G", "MFRL=300,10300", {0}},
        PredictCase{"mfrlOne", "fragment", {}, "G", "MFRL=300", {}},
        PredictCase{"mfrlMismatch", "fragment", {}, "G", "MFRL=300,10300,5", {}, kMfrl.c_str()},
        PredictCase{"mmqLongInsertion", "map_qual", {}, "AGGGGGG", "MMQ=20,60", {1}},
        PredictCase{"mmqShortInsertion", "map_qual", {}, "AGGGG", "MMQ=20,60", {0}},
        PredictCase{"mmqDeletion", "map_qual", {}, "A", "MMQ=20,60", {0}, nullptr, "AGGGGGGGG"},
        PredictCase{"mmqSymbolic", "map_qual", {}, "<NON_REF>,G", "MMQ=20,10,60", {0, 0}},
        PredictCase{"mmqUnnamedSymbolic", "map_qual", {}, "<DEL>", "MMQ=20,10", {0}},
        PredictCase{"mmqMismatch", "map_qual", {}, "G", "MMQ=20,60,60", {}, kMmq.c_str()},
        PredictCase{"afDefault", "low_allele_frac", {}, "G", "DP=3", {0}},
        PredictCase{"afBelow", "low_allele_frac", {{"min_tumor_af", "0.5"}}, "G", "DP=3", {1}},
        PredictCase{"afMissing", "low_allele_frac", {{"min_tumor_af", "0.5"}}, "G", "DP=3", {}, nullptr, "A",
                    "GT 0/1"},
        PredictCase{"afMismatch", "low_allele_frac", {}, "G,T", "DP=3", {}, kAf.c_str()},
        PredictCase{"mposUnknown", "position", {}, "G", "MPOS=-1", {0}},
        PredictCase{"mposZero", "position", {}, "G", "MPOS=0", {1}},
        PredictCase{"mposOne", "position", {}, "G", "MPOS=1", {0}},
        PredictCase{"mposMismatch", "position", {}, "G", "MPOS=1,2", {}, kMpos.c_str()},
        PredictCase{"tlodTwoPass", "multiallelic", {}, "G,T", "TLOD=10,8", {1, 1}},
        PredictCase{"tlodOnePasses", "multiallelic", {}, "G,T", "TLOD=10,2", {0, 0}},
        PredictCase{"tlodAtLimit", "multiallelic", {}, "G,T", "TLOD=10,2.171472409516259", {0, 0}},
        PredictCase{"tlodMismatch", "multiallelic", {}, "G", "TLOD=10,8", {}, kTlod.c_str()},
        PredictCase{"ecntOver", "clustered_events", {}, "G,T", "ECNT=3", {1, 1}},
        PredictCase{"ecntAt", "clustered_events", {}, "G", "ECNT=2", {0}},
        PredictCase{"ecntNone", "clustered_events", {}, "G", "DP=2", {}},
        PredictCase{"ecntNotInt", "clustered_events", {}, "G", "ECNT=2.5", {},
                    "Invalid value \"2.5\" of ECNT at chr1:100: not a 32-bit integer"},
        PredictCase{"dupDefault", "duplicate", {}, "G", "AS_UNIQ_ALT_READ_COUNT=0", {0}},
        PredictCase{"dupBelow", "duplicate", {{"unique_alt_reads", "3"}}, "G,T", "AS_UNIQ_ALT_READ_COUNT=2,3",
                    {1, 0}},
        PredictCase{"dupMismatch", "duplicate", {}, "G", "AS_UNIQ_ALT_READ_COUNT=2,3", {}, kUniq.c_str()},
        PredictCase{"sbOff", "strict_strand", {}, "G", "AS_SB_TABLE=10,12|4,0", {}},
        PredictCase{"sbZero", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|4,0", {1}},
        PredictCase{"sbBoth", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|4,3", {0}},
        PredictCase{"sbBrackets", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=[10,12]|[4,0]", {1}},
        PredictCase{"sbFiveIsOne", "strict_strand", {{"min_alt_reads_per_strand", "5"}}, "G",
                    "AS_SB_TABLE=10,12|4,3", {0}},
        PredictCase{"sbTrailingComma", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|4,0,", {},
                    kSb.c_str()},
        PredictCase{"sbTrailingBar", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|4,0|", {1}},
        PredictCase{"sbSymbolicOnly", "strict_strand", kStrandOn, "<NON_REF>", "AS_SB_TABLE=10,12|0,0", {}},
        PredictCase{"sbSymbolicAndReal", "strict_strand", kStrandOn, "G,<NON_REF>", "AS_SB_TABLE=10,12|3,3|0,0",
                    {0, 0}},
        PredictCase{"sbMissing", "strict_strand", kStrandOn, "G", "DP=3", {}},
        PredictCase{"sbGroups", "strict_strand", kStrandOn, "G,T", "AS_SB_TABLE=10,12|4,3", {}, kSb.c_str()},
        PredictCase{"sbThreeNumbers", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|4,3,1", {},
                    kSb.c_str()},
        PredictCase{"sbNegative", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,12|-1,3", {}, kSb.c_str()},
        PredictCase{"sbNotNumber", "strict_strand", kStrandOn, "G", "AS_SB_TABLE=10,x|4,3", {},
                    "Invalid value \"x\" of AS_SB_TABLE at chr1:100: not a 32-bit integer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterStrandTable, Parse)
{
    using G = std::vector<std::vector<int>>;
    // The parentheses around G{...} are needed: the preprocessor does not see braces as grouping,
    // and the commas inside would split the macro's arguments.
    EXPECT_EQ(parseStrandTable("10,12|4,0"), (G{{10, 12}, {4, 0}}));
    EXPECT_EQ(parseStrandTable("10,12|4,0|"), (G{{10, 12}, {4, 0}}));
    // A comma at the end costs the whole last group, unlike a bar at the end. For a record with
    // one ALT this leaves one group where two are due, which is why the sbTrailingComma row
    // expects the mismatch message.
    EXPECT_EQ(parseStrandTable("10,12|4,0,"), (G{{10, 12}}));
    EXPECT_EQ(parseStrandTable("[10,12]|[4,0]"), (G{{10, 12}, {4, 0}}));
    // Empty groups are skipped, so bars at the front add nothing, and an empty text gives no
    // groups. An empty number inside a group is an error instead.
    EXPECT_EQ(parseStrandTable("||10,12"), (G{{10, 12}}));
    EXPECT_EQ(parseStrandTable(""), G{});
    EXPECT_THROW(parseStrandTable("1,,2"), InvalidArgument);
}

TEST(FilterStrandTable, PlainFormReadsAsTheParser)
{
    // Accepted texts give the parser's groups; the rest are left to it.
    struct Case {
        const char* text;
        bool plain;
    };
    // The accepted form is pairs of plain digits joined by bars, with no sign, bracket or empty
    // group. Nine digits are taken and ten are not, even for 1234567890, which would fit in an
    // int: the length decides, so such a text goes to the full parser.
    for (const Case& c : {Case{"10,12|4,0", true}, Case{"0,0|0,0|7,123456789", true}, Case{"007,1|2,3", true},
                          Case{"10,12", true}, Case{"10,12|4,0|", false}, Case{"[10,12]|[4,0]", false},
                          Case{"1,2,3|4,5", false}, Case{"-1,3|4,5", false}, Case{"+1,3|4,5", false},
                          Case{"1234567890,1|2,3", false}, Case{"1,,2", false}, Case{"", false}, Case{"1,2||3,4", false},
                          Case{"1,x|2,3", false}}) {
        // Starts with a leftover pair, so that a function that appended to the list instead of
        // replacing it would fail the comparison below.
        std::vector<std::array<int, 2>> pairs{{9, 9}};
        ASSERT_EQ(plainStrandTable(c.text, pairs), c.plain) << c.text;
        // What a refused text leaves in pairs is not checked; callers may use the list only after
        // a true result.
        if (!c.plain) continue;
        std::vector<std::vector<int>> asGroups;
        for (const auto& p : pairs) asGroups.push_back({p[0], p[1]});
        EXPECT_EQ(asGroups, parseStrandTable(c.text)) << c.text;
    }
}

// Splitting the value at its commas cuts it into 10, 12|4 and 0, pieces that mix two alleles. The
// text has to be put together again with its commas before the bars can be read. An absent key
// gives an empty text, which parses to no groups.
TEST(FilterStrandTable, JoinsTheSplitValues)
{
    Line l("chr1 100 . A G . . AS_SB_TABLE=10,12|4,0;DP=3 GT 0/1");
    EXPECT_EQ(strandTableText(l.record), "10,12|4,0");
    Line none("chr1 100 . A G . . DP=3 GT 0/1");
    EXPECT_EQ(strandTableText(none.record), "");
}

TEST(FilterValueCache, OneConversionPerListOfTheOpenRecord)
{
    // Readers inside a scope answer as outside it: the same lists, the
    // default for an absent key, INFO and FORMAT lists of one key apart, a
    // bad value raised by every reader, and records other than the open one
    // read directly.
    Line l("chr1 100 . A G,T . . TLOD=5.5,7;AD=9;BAD=x GT:AD:AF 0/1:10,4,2:0.3,0.1");
    Line other("chr1 200 . A G . . TLOD=1 GT:AD 0/1:3,3");
    const std::string tumor = "TUMOR";
    RecordValueCache cache;
    // Reads each list twice in one call, so that inside a scope the second round meets whatever
    // the first one stored. AD is read from FORMAT and from INFO, and from FORMAT as both int and
    // double, to show that neither the place nor the type gets mixed up. Ints are copied to
    // doubles so that one list type holds everything.
    auto readAll = [&](const VCFRecord& r) {
        std::vector<std::vector<double>> out;
        for (int i = 0; i < 2; ++i) {
            out.push_back(infoDoubles(r, "TLOD"));
            out.push_back(infoDoubles(r, "POPAF", {-1.0}));
            out.push_back(formatDoubles(r, tumor, "AF"));
            std::vector<int> ad = formatInts(r, tumor, "AD");
            out.emplace_back(ad.begin(), ad.end());
            ad = infoInts(r, "AD");
            out.emplace_back(ad.begin(), ad.end());
            out.push_back(formatDoubles(r, tumor, "AD"));
        }
        return out;
    };
    // Taken before the scope opens: these are the uncached answers that the readings inside the
    // scope are held against.
    const auto direct = readAll(l.record);
    const auto directOther = readAll(other.record);
    // Ties the cache to l.record alone until the end of the test. Reading the other record
    // meanwhile must neither use nor disturb it.
    const RecordValueScope scope(cache, l.record);
    EXPECT_EQ(openValueCache(l.record), &cache);
    EXPECT_EQ(openValueCache(other.record), nullptr);
    EXPECT_EQ(readAll(l.record), direct);
    EXPECT_EQ(readAll(other.record), directOther);
    EXPECT_EQ(direct[0], (std::vector<double>{5.5, 7}));
    EXPECT_EQ(direct[1], (std::vector<double>{-1.0}));
    EXPECT_EQ(direct[3], (std::vector<double>{10, 4, 2}));
    EXPECT_EQ(direct[4], (std::vector<double>{9}));
    // Twice, because a failed conversion must not leave an empty or half-filled list behind for
    // the next reader to take as the answer.
    for (int i = 0; i < 2; ++i) EXPECT_THROW(infoDoubles(l.record, "BAD"), InvalidArgument);
}

TEST(FilterValueCache, NumbersReadAsTheStrictParsersReadThem)
{
    // The readers' short paths for plain decimals and short integers give
    // what the general parsers give, bit for bit, and refuse what they refuse.
    const char* texts[] = {"0", "-0", "5.5", "-2.25", "0.1", "30", "1234567.8901234567", "12345678901234567",
                           "123456789012345678", "0.30000000000000004", "5.", ".5", "-.5", "1e-3", "1E5", "+3",
                           "007", "-", ".", "1.2.3", "inf", "nan", "0x10", "2147483647", "-2147483648", "2147483648",
                           "999999999", "-999999999", "4e-320", "1e400"};
    // The strict parsers are the yardstick, not a list of expected numbers: where they accept a
    // text the readers must return the same value, and where they refuse it the readers must
    // throw.
    for (const char* t : texts) {
        Line l(std::string("chr1 100 . A G . . X=") + t + " GT 0/1");
        double d = 0;
        if (parseDoubleStrict(t, d)) {
            const std::vector<double> got = infoDoubles(l.record, "X");
            ASSERT_EQ(got.size(), 1u) << t;
            // "-0" and "0" compare equal as doubles, so the sign has to be checked on its own.
            EXPECT_EQ(std::signbit(got[0]), std::signbit(d)) << t;
            EXPECT_EQ(got[0], d) << t;
        } else {
            EXPECT_THROW(infoDoubles(l.record, "X"), InvalidArgument) << t;
        }
        int i = 0;
        // The full int range is allowed, so 2147483647 and 2147483648 stand on either side of its
        // upper end.
        if (parseIntStrict(t, INT_MIN, INT_MAX, i))
            EXPECT_EQ(infoInts(l.record, "X"), std::vector<int>{i}) << t;
        else
            EXPECT_THROW(infoInts(l.record, "X"), InvalidArgument) << t;
    }
}

// ---- options ----

struct OptionCase {
    const char* key;
    TNFilterOptions options;
    const char* message; // the whole message; null when it must be accepted
};

class FilterOptionChecks : public ::testing::TestWithParam<OptionCase> {};

// Making the filter is enough: options are checked when it is created, before any record is seen.
// The whole message is compared, since it is what a user reads after a mistyped option.
TEST_P(FilterOptionChecks, CheckedAsTheTableSays)
{
    const OptionCase& c = GetParam();
    if (!c.message) {
        EXPECT_NO_THROW(makeFilter(c.key, c.options));
        return;
    }
    try {
        makeFilter(c.key, c.options);
        FAIL() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Two kinds of refusal are covered. A text that does not parse, such as "20x", is reported as an
// invalid value with its text; a number that parses but lies outside the limits is reported with
// the range it missed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterOptionChecks,
    ::testing::Values(
        OptionCase{"duplicate", {{"unique_alt_reads", "-1"}},
                   "Error: TNfilter: unique_alt_reads -1 is not an int >= 0."},
        OptionCase{"base_qual", {{"min_median_base_qual", "300"}},
                   "Error: TNfilter: min_median_base_qual 300 is out of range [0, 255]."},
        OptionCase{"map_qual", {{"min_median_map_qual", "-0.5"}},
                   "Error: TNfilter: min_median_map_qual -0.5 is out of range [0, 255]."},
        OptionCase{"low_allele_frac", {{"min_tumor_af", "1.5"}},
                   "Error: TNfilter: min_tumor_af 1.5 is out of range [0, 1]."},
        OptionCase{"multiallelic", {{"max_alt_count", "0"}}, "Error: TNfilter: max_alt_count 0 is not an int >= 1."},
        OptionCase{"clustered_events", {{"max_event_count", "0"}},
                   "Error: TNfilter: max_event_count 0 is not an int >= 1."},
        OptionCase{"fragment", {{"max_mfrl_diff", "2147483647"}}, nullptr},
        OptionCase{"position", {{"min_median_pos", "abc"}},
                   "Invalid value \"abc\" for TNfilter option min_median_pos: not a 32-bit integer"},
        OptionCase{"base_qual", {{"min_median_base_qual", "20x"}},
                   "Invalid value \"20x\" for TNfilter option min_median_base_qual: not a number"},
        OptionCase{"strict_strand", {{"min_alt_reads_per_strand", "3"}}, nullptr},
        OptionCase{"map_qual", {{"long_indel_length", "0"}}, nullptr}));

TEST(FilterCheckRange, MessagesOfEveryForm)
{
    struct Case {
        double low, high, value;
        const char* message;
    };
    // A limit of DBL_MAX or -DBL_MAX counts as no limit on that side, so the message names just
    // the other one: [0, DBL_MAX] reads as "a double >= 0". With two real limits the message gives
    // the range.
    for (const Case& c : std::vector<Case>{
             {0, DBL_MAX, -1, "Error: TNfilter: x -1 is not a double >= 0."},
             {-DBL_MAX, 5, 6, "Error: TNfilter: x 6 is not a double <= 5."},
             {0, 255, 300, "Error: TNfilter: x 300 is out of range [0, 255]."},
             {0, 255, -2, "Error: TNfilter: x -2 is out of range [0, 255]."},
         }) {
        try {
            checkRange(c.low, c.high, c.value, "x");
            ADD_FAILURE() << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    try {
        // Int arguments take the int form of the message. The open lower end is written as
        // -2147483647 here, one above INT_MIN.
        checkRange(-2147483647, 10, 11, "y");
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: TNfilter: y 11 is not an int <= 10.");
    }
    try {
        checkRange(1, 3, 4, "y");
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: TNfilter: y 4 is out of range [1, 3].");
    }
    // With both sides open no value can be refused, however large.
    EXPECT_NO_THROW(checkRange(-DBL_MAX, DBL_MAX, -1e300, "z"));
    EXPECT_NO_THROW(checkRange(-2147483647, 2147483647, -5, "z"));
}

TEST(FilterOptionChecks, DefaultsAreNeverChecked)
{
    // -7 and 99 lie outside [0, 1] but come back unchanged, because limits apply to what the user
    // gave and the empty option map gives nothing. A default may thus stand for "off" outside the
    // allowed range.
    EXPECT_EQ(doubleOption({}, "a", -7, 0, 1), -7);
    EXPECT_EQ(intOption({}, "a", 99, 0, 1), 99);
}

// ---- standard forms, header, kind ----

TEST(FilterStandardForms, AlleleAndSiteLevels)
{
    // One filter of each level: base_qual judges alleles and fragment judges the whole site, so
    // for the same probabilities they answer through different functions.
    auto allele = makeFilter("base_qual");
    auto site = makeFilter("fragment");
    const std::vector<double> v{0.7, 0.2};
    // With threshold 0.5, 0.7 puts the filter's name on the first allele and 0.2 leaves the second
    // at "SITE". An allele filter speaks for the site only when no allele is left, and then with
    // the value 1.0; the site filter reports the probability itself, 0.7.
    EXPECT_EQ(allele->alleleFilters(v, 0.5), (std::vector<std::string>{"base_qual", "SITE"}));
    EXPECT_TRUE(allele->siteFilters(v, 0.5).empty());
    EXPECT_EQ(allele->siteFilters({0.7, 0.6}, 0.5), (std::map<std::string, double>{{"base_qual", 1.0}}));
    EXPECT_TRUE(site->alleleFilters(v, 0.5).empty());
    EXPECT_EQ(site->siteFilters(v, 0.5), (std::map<std::string, double>{{"fragment", 0.7}}));
    // Equal to the threshold does not filter.
    EXPECT_EQ(allele->alleleFilters({0.5}, 0.5), std::vector<std::string>{"SITE"});
    EXPECT_TRUE(site->siteFilters({0.5}, 0.5).empty());
    // No probabilities means no opinion, so not even a "SITE" entry appears.
    for (auto* f : {allele.get(), site.get()}) {
        EXPECT_TRUE(f->alleleFilters({}, 0.5).empty());
        EXPECT_TRUE(f->siteFilters({}, 0.5).empty());
    }
}

TEST(FilterStandardForms, HeaderNameAndKindOfEveryThresholdFilter)
{
    const std::vector<std::pair<std::string, std::string>> rows{
        {"base_qual", "alt median base quality"},
        {"clustered_events", "Clustered events observed in the tumor"},
        {"duplicate", "evidence for alt allele is overrepresented by apparent duplicates"},
        {"fragment", "abs(ref - alt) median fragment length"},
        {"low_allele_frac", "Allele fraction is below specified threshold"},
        {"map_qual", "ref - alt median mapping quality"},
        {"multiallelic", "Site filtered because too many alt alleles pass tumor LOD"},
        {"position", "median distance of alt variants from end of reads"},
        {"strict_strand", "Evidence for alt allele is not represented in both directions"},
    };
    for (const auto& [key, desc] : rows) {
        auto f = makeFilter(key);
        VCFHeader h;
        f->addHeader(h);
        size_t cursor = 0;
        // The entry is looked up by the filter's own key, since the ID in the header has to be the
        // name that is written into the FILTER column.
        const VCFHeader::Entry* e = h.getEntry("FILTER", key.c_str(), cursor);
        ASSERT_NE(e, nullptr) << key;
        EXPECT_EQ(e->attrs, std::vector<std::string>{"Description=\"" + desc + "\""}) << key;
        EXPECT_EQ(f->name(), key);
        EXPECT_EQ(f->kind(), TNFilter::kArtifact);
        EXPECT_EQ(f->clone()->name(), key);
    }
}

} // namespace
