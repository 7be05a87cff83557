// The slippage, n_ratio, panel_of_normals and normal_artifact filters on
// hand-written records: the edge cases of each rule and the values of the
// model the filters ask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "FilterRecords.h"
#include "algo/onco/tnfilter/SomaticFilterMath.h"
#include "base/Error.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

using tnfiltertest::Line;
using tnfiltertest::makeFilter;
using tnfiltertest::messageOf;

// This is log10(e). Dividing a log10 value by it gives the natural log, so an NALOD of -1 becomes
// -1 / 0.4343 = -2.3026 before it is handed to the model, whose odds and priors are natural logs.
constexpr double kLog10E = 0.4342944819032518;

// The site filters answer with one equal value per ALT, so an expected list is a single value
// repeated.
std::vector<double> same(size_t n, double v)
{
    return std::vector<double>(n, v);
}

// ---- slippage ----

struct SlippageCase {
    const char* name;
    std::string line;
    // No case sets slippage_rate, so the expected value below can use a fixed 0.1.
    TNFilterOptions options;
    // -1: nothing to say; 0: zeros; 1: evaluated (against the model).
    int outcome;
    // These three are read only when outcome is 1; they restate what the record's AD and alleles
    // say, so the expected value does not depend on the filter's own parsing.
    int refCount = 0, firstAltCount = 0, lengthChange = 0;
    int altCount = -1; // all ALTs' reads; -1: the first ALT's
};

class SlippageFilter : public ::testing::TestWithParam<SlippageCase> {};

// An empty list and a list of zeros are different answers: the first means the record carries too
// little to be judged, the second that it was judged and slippage was ruled out. For outcome 1 the
// expected probability is rebuilt from the same model the filter was given.
TEST_P(SlippageFilter, Outcome)
{
    const SlippageCase& c = GetParam();
    SomaticClustering model(1e6);
    auto f = makeFilter("slippage", model, c.options);
    Line l(c.line);
    const std::vector<double> got = f->predict(l.record, {}, 0);
    const size_t n = l.record.alts.size();
    if (c.outcome < 0) {
        EXPECT_TRUE(got.empty());
        return;
    }
    if (c.outcome == 0) {
        EXPECT_EQ(got, same(n, 0));
        return;
    }
    // The const view selects the log_prior overload that does not store a length it has not seen,
    // so computing the expectation leaves the model as it was.
    const SomaticClustering& m = model;
    // The likelihood takes the reads of all ALTs while the slippage term takes the first ALT's
    // alone. For AD 30,5,7 that is 12 of 42 reads in one and 30 against 5 in the other.
    const int alt = c.altCount < 0 ? c.firstAltCount : c.altCount;
    const int depth = c.refCount + alt;
    const double j = slippageLogProbability(c.refCount, c.firstAltCount, 0.1);
    // Subtracting two natural logs gives the log odds of a real variant against slippage; the
    // prior for the length change then turns the odds into the probability of an error.
    const double v = SomaticClustering::error_posterior(m.log_likelihood(alt, depth) - j,
                                                        m.log_prior(c.lengthChange));
    // The comparison is exact, so the filter must do the same floating-point steps in the same
    // order as above.
    EXPECT_EQ(got, same(n, v));
    // A value of zero would make this outcome look the same as outcome 0.
    EXPECT_GT(v, 0);
}

// The tract is the first RPA value times the unit length. With the default minimum, 7 x 1 is too
// short while 9 x 1 and 5 x 2 = 10 pass, and 2 x 1 passes only once the minimum is 0. A change of
// two units, 10 to 12, gives zeros. RuOfTwoValues reaches its minimum of 9 with 3 repeats only if
// "A,C" counts as three characters, comma included.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlippageFilter,
    ::testing::Values(
        SlippageCase{"NoRpa", "chr1 100 . CA C . . RU=A GT:AD 0/1:30,5", {}, -1},
        SlippageCase{"NoRu", "chr1 100 . CA C . . RPA=9,8 GT:AD 0/1:30,5", {}, -1},
        SlippageCase{"EmptyRu", "chr1 100 . CA C . . RPA=9,8;RU= GT:AD 0/1:30,5", {}, -1},
        SlippageCase{"OneRpaValue", "chr1 100 . CA C . . RPA=9;RU=A GT:AD 0/1:30,5", {}, 0},
        SlippageCase{"ShortTract", "chr1 100 . CA C . . RPA=7,6;RU=A GT:AD 0/1:30,5", {}, 0},
        SlippageCase{"TwoBaseUnit", "chr1 100 . CAC C . . RPA=5,4;RU=AC GT:AD 0/1:30,5", {}, 1, 30, 5, -2},
        SlippageCase{"ChangeOfTwo", "chr1 100 . C CAA . . RPA=10,12;RU=A GT:AD 0/1:30,5", {}, 0},
        SlippageCase{"OneAdValue", "chr1 100 . CA C . . RPA=9,8;RU=A GT:AD 0/1:30", {}, 0},
        SlippageCase{"NoAd", "chr1 100 . CA C . . RPA=9,8;RU=A GT 0/1", {}, 0},
        SlippageCase{"TwoAltsFromTheFirst", "chr1 100 . CA C,CAA . . RPA=9,8,10;RU=A GT:AD 0/1:30,5,7", {}, 1,
                     30, 5, -1, 12},
        SlippageCase{"MinLengthZero", "chr1 100 . CA C . . RPA=2,1;RU=A GT:AD 0/1:30,5",
                     {{"min_slippage_length", "0"}}, 1, 30, 5, -1},
        SlippageCase{"DefaultMinLength", "chr1 100 . CA C . . RPA=2,1;RU=A GT:AD 0/1:30,5", {}, 0},
        SlippageCase{"RuOfTwoValues", "chr1 100 . CA C . . RPA=3,2;RU=A,C GT:AD 0/1:30,5",
                     {{"min_slippage_length", "9"}}, 1, 30, 5, -1}),
    [](const auto& info) { return info.param.name; });

// STRQ follows -10 log10(p), rounded and held between 1 and 93: 0.5 gives 3, 1e-10 would give 100
// and becomes 93, 1 would give 0 and becomes 1, and a probability of 0 also ends at 93. Without
// RPA nothing is written, but a single RPA value is enough.
TEST(SlippageAnnotation, StrqOnlyWithRpa)
{
    SomaticClustering model(1e6);
    auto f = makeFilter("slippage", model);
    struct Case {
        std::string line;
        std::vector<double> probs;
        const char* strq; // nullptr: none
    } cases[] = {
        {"chr1 100 . CA C . . RU=A GT:AD 0/1:30,5", {}, nullptr},
        {"chr1 100 . CA C . . RPA=9;RU=A GT:AD 0/1:30,5", {0}, "93"},
        {"chr1 100 . CA C . . RPA=9,8;RU=A GT:AD 0/1:30,5", {0.5}, "3"},
        {"chr1 100 . CA C . . RPA=9,8;RU=A GT:AD 0/1:30,5", {1e-10}, "93"},
        {"chr1 100 . CA C . . RPA=9,8;RU=A GT:AD 0/1:30,5", {1}, "1"},
    };
    for (auto& c : cases) {
        Line l(c.line);
        f->annotate(l.record, c.probs, 0.5);
        auto it = l.record.info.find("STRQ");
        if (!c.strq) {
            EXPECT_TRUE(it == l.record.info.end()) << c.line;
            continue;
        }
        // The iterator is dereferenced next, so a missing entry has to end the test here.
        ASSERT_TRUE(it != l.record.info.end()) << c.line;
        EXPECT_EQ(it->second, std::vector<std::string>{c.strq});
    }
}

// The filter speaks for the whole site: alleleFilters stays empty, and the two ALT probabilities
// collapse to one entry under the filter's name.
TEST(SlippageFilter, HeaderOptionsAndKind)
{
    SomaticClustering model(1e6);
    auto f = makeFilter("slippage", model);
    EXPECT_EQ(f->kind(), TNFilter::kArtifact);
    EXPECT_TRUE(f->alleleFilters({0.9}, 0.5).empty());
    EXPECT_EQ(f->siteFilters({0.9, 0.1}, 0.5), (std::map<std::string, double>{{"slippage", 0.9}}));
    VCFHeader h;
    f->addHeader(h);
    ASSERT_EQ(h.entries["FILTER"].size(), 1u);
    EXPECT_EQ(h.entries["FILTER"][0].id, "slippage");
    EXPECT_EQ(h.entries["FILTER"][0].attrs,
              std::vector<std::string>{"Description=\"Variant near filtered variant on same haplotype.\""});
    // getInfoDef fills these pointers; the description comes back with its enclosing quotes, as
    // the expected text shows.
    const char *number = nullptr, *type = nullptr, *desc = nullptr;
    ASSERT_TRUE(h.getInfoDef("STRQ", number, type, desc));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(desc, "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
    // Options are checked when the filter is made, so no record is needed to provoke the error,
    // and the message repeats the value as it was given.
    EXPECT_EQ(messageOf([&] { makeFilter("slippage", model, {{"slippage_rate", "1.5"}}); }),
              "TNfilter: slippage_rate 1.5 is out of range [0, 1].");
    EXPECT_EQ(messageOf([&] { makeFilter("slippage", model, {{"min_slippage_length", "-1"}}); }),
              "TNfilter: min_slippage_length -1 is not an int >= 0.");
}

// ---- n_ratio and panel_of_normals ----

struct SmallCase {
    const char* name;
    const char* key;
    std::string line;
    TNFilterOptions options;
    // Name of the normal sample; empty means the run has none.
    std::string normal;
    // An empty list means the filter has nothing to say about the record.
    std::vector<double> expected;
};

class NRatioAndPon : public ::testing::TestWithParam<SmallCase> {};

TEST_P(NRatioAndPon, Outcome)
{
    const SmallCase& c = GetParam();
    SomaticClustering model(1e6);
    auto f = makeFilter(c.key, model, c.options, c.normal);
    // The temporary Line lives until the end of the full expression, so its record is still valid
    // while predict reads it.
    EXPECT_EQ(f->predict(Line(c.line).record, {}, 0), c.expected);
    EXPECT_EQ(f->kind(), TNFilter::kArtifact);
}

// The filter is off unless max_n_ratio is set below 1, so the cases that need a ratio share this
// threshold.
const TNFilterOptions kHalf{{"max_n_ratio", "0.5"}};

// NCount is set against the reads of all ALTs: 6 / (6 + 4) = 0.6 reaches 0.5 and marks both ALTs,
// 4 / 10 = 0.4 does not. A normal with 30 reference reads turns the answer for 6 of 10 into 0,
// while a normal whose AD is "." leaves it at 1. A zero NCount, no ALT reads or no AD gives an
// empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, NRatioAndPon,
    ::testing::Values(
        SmallCase{"OffByDefault", "n_ratio", "chr1 100 . A C . . NCount=6 GT:AD 0/1:20,10", {}, "", {}},
        SmallCase{"OffAtOne", "n_ratio", "chr1 100 . A C . . NCount=6 GT:AD 0/1:20,10", {{"max_n_ratio", "1"}}, "", {}},
        SmallCase{"RatioReached", "n_ratio", "chr1 100 . A C,G . . NCount=6 GT:AD 0/1:20,6,4", kHalf, "", {1, 1}},
        SmallCase{"RatioBelow", "n_ratio", "chr1 100 . A C . . NCount=4 GT:AD 0/1:20,10", kHalf, "", {0}},
        SmallCase{"NormalRefSubtracted", "n_ratio", "chr1 100 . A C . . NCount=6 GT:AD 0/1:20,10 0/0:30,0", kHalf,
                  "NORMAL", {0}},
        SmallCase{"NoNCount", "n_ratio", "chr1 100 . A C . . DP=3 GT:AD 0/1:20,10", kHalf, "", {}},
        SmallCase{"NCountZero", "n_ratio", "chr1 100 . A C . . NCount=0 GT:AD 0/1:20,10", kHalf, "", {}},
        SmallCase{"NoAltReads", "n_ratio", "chr1 100 . A C . . NCount=6 GT:AD 0/1:20,0", kHalf, "", {}},
        SmallCase{"EmptyTumorAd", "n_ratio", "chr1 100 . A C . . NCount=6 GT 0/1", kHalf, "", {}},
        SmallCase{"EmptyNormalAdChangesNothing", "n_ratio", "chr1 100 . A C . . NCount=6 GT:AD 0/1:20,10 0/0:.",
                  kHalf, "NORMAL", {1}},
        SmallCase{"PonFlag", "panel_of_normals", "chr1 100 . A C,G . . PON;TLOD=3 GT 0/1", {}, "", {1, 1}},
        SmallCase{"PonWithValue", "panel_of_normals", "chr1 100 . A C . . PON=1 GT 0/1", {}, "", {1}},
        SmallCase{"NoPon", "panel_of_normals", "chr1 100 . A C . . TLOD=3 GT 0/1", {}, "", {}}),
    [](const auto& info) { return info.param.name; });

// The upper bound itself is accepted, as the case OffAtOne shows; only values beyond it are
// refused.
TEST(NRatioFilter, OptionRange)
{
    SomaticClustering model(1e6);
    EXPECT_EQ(messageOf([&] { makeFilter("n_ratio", model, {{"max_n_ratio", "2"}}); }),
              "TNfilter: max_n_ratio 2 is out of range [0, 1].");
}

// ---- normal_artifact ----

struct NormalCase {
    const char* name;
    std::string line;
    std::string normal;
    // -1: nothing to say; 0: zeros; 1: 1.0; 2: the artifact posterior of
    // NALOD[artIndex].
    int outcome;
    // A log10 value, read only when outcome is 2. It restates the NALOD entry of the ALT that
    // decides.
    double nalod = 0;
};

class NormalArtifactFilter : public ::testing::TestWithParam<NormalCase> {};

// One ALT decides for the record and its answer is repeated for each ALT, so every non-empty
// outcome is a list of equal values.
TEST_P(NormalArtifactFilter, Outcome)
{
    const NormalCase& c = GetParam();
    SomaticClustering model(1e6);
    auto f = makeFilter("normal_artifact", model, {}, c.normal);
    Line l(c.line);
    const std::vector<double> got = f->predict(l.record, {}, 0);
    const size_t n = l.record.alts.size();
    switch (c.outcome) {
    case -1: EXPECT_TRUE(got.empty()); break;
    case 0: EXPECT_EQ(got, same(n, 0)); break;
    case 1: EXPECT_EQ(got, same(n, 1)); break;
    default: {
        // NALOD serves as the odds against the artifact prior. For -1 the odds are 0.1, and the
        // result is 0.9 / (0.1 * 0.1 + 0.9) = 0.989.
        const double art =
            SomaticClustering::error_posterior(c.nalod / kLog10E, model.log_variant_vs_artifact_prior);
        const double pi = 0.1; // the default variant-vs-artifact prior
        // The closed form checks error_posterior and the default prior independently; the exact
        // comparison after it checks the filter.
        EXPECT_NEAR(art, (1 - pi) / (pi * std::pow(10, c.nalod) + 1 - pi), 1e-12);
        EXPECT_EQ(got, same(n, art));
    }
    }
}

// With a tumor fraction of 0.5, 4 of 104 normal reads give zeros while 6 of 106 go on. At quality
// 30 about 0.1 errors are expected in 106 reads, so six cannot be errors and the answer is 1; at
// quality 10 about 10.6 are expected and the posterior is used. The quality is the first MBQ
// entry: 10,30,30 still ends in the posterior. The ALT with the largest TLOD decides, the earlier
// one on ties.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalArtifactFilter,
    ::testing::Values(
        NormalCase{"NoNormal", "chr1 100 . A C . . TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,6", "", -1},
        NormalCase{"NoTlod", "chr1 100 . A C . . NALOD=-1 GT:AD 0/1:50,50 0/0:100,6", "NORMAL", -1},
        NormalCase{"NoNalod", "chr1 100 . A C . . TLOD=20 GT:AD 0/1:50,50 0/0:100,6", "NORMAL", -1},
        NormalCase{"NormalBelowTheFraction", "chr1 100 . A C . . MBQ=30,30;TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,4",
                   "NORMAL", 0},
        NormalCase{"NormalErrorsCannotExplain", "chr1 100 . A C,G . . MBQ=30,30,30;TLOD=20,1;NALOD=-1,1 "
                                                "GT:AD 0/1:50,50,0 0/0:100,6,0",
                   "NORMAL", 1},
        NormalCase{"NoMbqTakesThirty", "chr1 100 . A C . . TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,6", "NORMAL", 1},
        NormalCase{"LowMbqErrorsExplain", "chr1 100 . A C . . MBQ=10,10;TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,6",
                   "NORMAL", 2, -1},
        NormalCase{"MbqBeyondTheTable", "chr1 100 . A C . . MBQ=200,30;TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,6",
                   "NORMAL", 1},
        NormalCase{"AltZero", "chr1 100 . A C . . TLOD=0;NALOD=1.5 GT:AD 0/1:50,0 0/0:100,0", "NORMAL", 2, 1.5},
        NormalCase{"LargerTlodDecides", "chr1 100 . A C,G . . MBQ=10,30,30;TLOD=1,20;NALOD=3,-0.5 "
                                        "GT:AD 0/1:50,2,50 0/0:100,0,6",
                   "NORMAL", 2, -0.5},
        NormalCase{"FirstOnTies", "chr1 100 . A C,G . . MBQ=10,30,30;TLOD=20,20;NALOD=0.7,-0.5 "
                                  "GT:AD 0/1:50,50,50 0/0:100,6,0",
                   "NORMAL", 2, 0.7}),
    [](const auto& info) { return info.param.name; });

TEST(NormalArtifactFilter, RecordsThatDoNotFitStopTheRun)
{
    SomaticClustering model(1e6);
    auto f = makeFilter("normal_artifact", model);
    // In the two-ALT records the second TLOD is the larger, so a list with no entry for the second
    // ALT lacks exactly the value needed. A negative MBQ and a normal AD of "." are refused as
    // well, and the message ends in the field at fault.
    tnfiltertest::expectInconsistent(*f, {
        {"chr1 100 . A C . . MBQ=-1,30;TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:100,6", "(MBQ)"},
        {"chr1 100 . A C,G . . TLOD=1,20;NALOD=-1 GT:AD 0/1:50,50,5 0/0:100,6,0", "(NALOD)"},
        {"chr1 100 . A C,G . . TLOD=1,20;NALOD=-1,2 GT:AD 0/1:50,50 0/0:100,6,0", "(AD)"},
        {"chr1 100 . A C . . TLOD=20;NALOD=-1 GT:AD 0/1:50,50 0/0:.", "(AD)"},
    });
    EXPECT_EQ(messageOf([&] { makeFilter("normal_artifact", model, {{"normal_p_value", "-0.1"}}); }),
              "TNfilter: normal_p_value -0.1 is out of range [0, 1].");
}

} // namespace
