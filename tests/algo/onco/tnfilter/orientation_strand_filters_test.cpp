// The read-orientation and strand-bias filters on hand-written records:
// the edge cases of each rule, the strand-bias worked example (scipy gives
// the same digits) and its learning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FilterRecords.h"
#include "TestUtil.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "algo/onco/tnfilter/StrandBiasFilter.h"
#include "base/LogSpace.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

using tnfiltertest::Line;
using tnfiltertest::makeFilter;
using tnfiltertest::messageOf;

// ---- orientation ----

// A table whose G and C contexts favour the damage states, written with
// the model's writer, and the same model read back for the expected values.
struct PriorTable {
    testutil::TempDir dir{"pel_orientation_filter"};
    // Initialised from dir, so it must stay declared after it.
    std::string path = dir.file("priors.tsv");
    OrientationBiasModel model;

    PriorTable()
    {
        // The priors take the way through the file: m is only written, and the model that gives
        // the expected values is read back from it. Any rounding in the text then affects the
        // filter and the expectation alike, which exact comparison needs.
        OrientationBiasModel m;
        for (const std::string& c : canonicalContexts()) {
            OrientationBiasModel::StateVector p;
            // A small floor for each state, so none is impossible; index 8 then gets nearly all
            // the weight. The two lines on c[1], the middle base, lift one further state from
            // 0.001 to 0.02 for G and another for C. The cases on "AGA" rest on the G line.
            p.fill(0.001);
            p[8] = 0.96;
            p[9] = p[10] = 0.008;
            p[11] = 0.002;
            if (c[1] == 'G') p[3] = 0.02;
            if (c[1] == 'C') p[4] = 0.02;
            m.setPriors(c, p);
        }
        m.writePriorTable(path, "TUMOR", "test");
        // The sample name must be the one the table was written with. initDistributions() follows
        // once the priors are loaded, and expected() asks for posteriors only after both.
        model.readPriorTable(path, "TUMOR");
        model.initDistributions();
    }

    // What the filter must give for one base.
    double expected(const std::string& context, char alt, int refF1, int refF2, int altF1, int altF2) const
    {
        // The model wants the alt depth, the F1R2 part of it and the total depth. Counts of 20,
        // 20, 16 and 0 become 16, 16 and 56. The result is the larger posterior of the two
        // artifact states for this alt base.
        const auto p = model.statePosteriors(context, alt, altF1 + altF2, altF1, refF1 + refF2 + altF1 + altF2, true);
        return std::max(p[static_cast<size_t>(OrientationBiasModel::f1r2State(alt))],
                        p[static_cast<size_t>(OrientationBiasModel::f2r1State(alt))]);
    }
};

// The window: c1 from 0-based 0 on; POS 11 (1-based) is the G of "AGA" at
// 0-based 10, POS 12 the A after it.
const std::string kWindow = "CCTAGCATCAGAGCTTANATCGTAGCCC";
// Common tail for most records. The reference reads split evenly, 20 and 20, while all 16 alt
// reads are F1R2, the one-sided pattern an orientation artifact leaves. AD agrees with the sums:
// 40 and 16.
const char* kDamage = "TLOD=20.0 GT:AD:F1R2:F2R1 0/1:40,16:20,16:20,0";

TEST(OrientationFilter, WithoutATableNothingToSay)
{
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering);
    Line l(std::string("c1 11 . G T . . ") + kDamage);
    EXPECT_TRUE(f->predict(l.record, kWindow, 0).empty());
    f->annotate(l.record, {}, 0.5);
    // ROQ is written only when a table is loaded; without one its absence tells a reader that the
    // model was not applied. The header still declares both the filter and ROQ.
    EXPECT_TRUE(l.record.info.find("ROQ") == l.record.info.end());
    VCFHeader h;
    f->addHeader(h);
    ASSERT_EQ(h.entries["FILTER"].size(), 1u);
    EXPECT_EQ(h.entries["FILTER"][0].id, "orientation");
    EXPECT_EQ(h.entries["FILTER"][0].attrs,
              std::vector<std::string>{"Description=\"Orientation bias detected by the orientation bias mixture model\""});
    const char *number = nullptr, *type = nullptr, *desc = nullptr;
    ASSERT_TRUE(h.getInfoDef("ROQ", number, type, desc));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Float");
    EXPECT_STREQ(desc, "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
    EXPECT_EQ(f->kind(), TNFilter::kArtifact);
    // The filter does not act on single alleles, so even 0.9 yields no allele filter.
    EXPECT_TRUE(f->alleleFilters({0.9}, 0.5).empty());
}

// The name becomes the test's suffix, so it has to be unique and made of letters, digits or
// underscores. Outcomes -1 and 0 are kept apart because an empty list and a list of zeros are
// different answers from predict, though both end in ROQ 93.
struct OrientationCase {
    const char* name;
    std::string line;    // at c1
    int64_t windowStart; // of kWindow (or a shorter window, below)
    size_t windowLength; // 0: all of kWindow
    // -1 nothing to say; 0 zeros; 1 the damage value of "AGA" alt T.
    int outcome;
};

class OrientationFilterCases : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationFilterCases, Outcome)
{
    const OrientationCase& c = GetParam();
    PriorTable table;
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering, {{"orientation_priors", table.path}});
    Line l(c.line);
    // A length of 0 keeps the whole window. A shorter one cuts bases from the right end, which is
    // how the missing right neighbour is set up.
    const std::string_view window =
        std::string_view(kWindow).substr(0, c.windowLength ? c.windowLength : kWindow.size());
    const std::vector<double> got = f->predict(l.record, window, c.windowStart);
    const size_t n = l.record.alts.size();
    if (c.outcome < 0) {
        EXPECT_TRUE(got.empty());
    } else if (c.outcome == 0) {
        EXPECT_EQ(got, std::vector<double>(n, 0.0));
    } else {
        // The counts are those of kDamage. The check above 0.5 makes sure the table really flags
        // this pattern, so that the equality after it does not compare two negligible numbers.
        const double v = table.expected("AGA", 'T', 20, 20, 16, 0);
        EXPECT_GT(v, 0.5);
        EXPECT_EQ(got, std::vector<double>(n, v));
    }
    // ROQ whenever a table is loaded: 93 for nothing found.
    f->annotate(l.record, got, 0.5);
    auto roq = l.record.info.find("ROQ");
    ASSERT_TRUE(roq != l.record.info.end());
    // For a damage value only the presence of ROQ is checked, not its number.
    if (c.outcome <= 0) {
        EXPECT_EQ(roq->second, std::vector<std::string>{"93"});
    }
}

// Lines that are not equal-length substitutions, or that lack TLOD, F1R2 or F2R1, give an empty
// list. Zeros come when no usable context or alt base exists. POS 11 is index 10, the last of an
// 11-base window, so its right neighbour is missing; with windowStart 10 the left one is. POS 19
// is index 18, right after the N. With two ALTs the T of TLOD 20 decides and the two reads of C
// stay out of its counts, so the value equals the single-ALT one.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrientationFilterCases,
    ::testing::Values(
        OrientationCase{"DamageSubstitution", std::string("c1 11 . G T . . ") + kDamage, 0, 0, 1},
        OrientationCase{"Insertion", std::string("c1 11 . G GT . . ") + kDamage, 0, 0, -1},
        OrientationCase{"Deletion", std::string("c1 11 . GA G . . ") + kDamage, 0, 0, -1},
        OrientationCase{"Symbolic", std::string("c1 11 . G <NON_REF> . . ") + kDamage, 0, 0, -1},
        OrientationCase{"AltEqualsRef", std::string("c1 11 . G G . . ") + kDamage, 0, 0, -1},
        OrientationCase{"NoTlod", "c1 11 . G T . . DP=5 GT:AD:F1R2:F2R1 0/1:40,16:20,16:20,0", 0, 0, -1},
        OrientationCase{"NoF1R2", "c1 11 . G T . . TLOD=20.0 GT:AD:F2R1 0/1:40,16:20,0", 0, 0, -1},
        OrientationCase{"NoF2R1", "c1 11 . G T . . TLOD=20.0 GT:AD:F1R2 0/1:40,16:20,16", 0, 0, -1},
        OrientationCase{"FirstBaseOfContig", std::string("c1 1 . C A . . ") + kDamage, 0, 0, 0},
        OrientationCase{"LastBaseOfContig", std::string("c1 28 . C A . . ") + kDamage, 0, 0, 0},
        OrientationCase{"LastBaseOfAShortWindow", std::string("c1 11 . G T . . ") + kDamage, 0, 11, 0},
        OrientationCase{"WindowStartsAtTheBase", std::string("c1 11 . G T . . ") + kDamage, 10, 0, 0},
        OrientationCase{"ContextWithN", std::string("c1 19 . A T . . ") + kDamage, 0, 0, 0},
        OrientationCase{"AltBaseN", std::string("c1 11 . G N . . ") + kDamage, 0, 0, 0},
        OrientationCase{"TwoBasesTheLargerWins", std::string("c1 11 . GA TC . . ") + kDamage, 0, 0, 1},
        OrientationCase{"TwoAltsTheLargestTlodDecides",
                        "c1 11 . G C,T . . TLOD=3.0,20.0 GT:AD:F1R2:F2R1 0/1/2:40,2,16:20,1,16:20,1,0", 0, 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST(OrientationFilter, TwoBasesEvaluatedAtBoth)
{
    PriorTable table;
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering, {{"orientation_priors", table.path}});
    // "AG" at 0-based 9..10 (contexts CAG and AGA) to "CT": the second base is
    // the damage-like one, so its value wins over the first's.
    Line l(std::string("c1 10 . AG CT . . ") + kDamage);
    // REF and ALT have equal length, so each base is judged as a substitution of its own: A to C
    // in "CAG", then G to T in "AGA". Both use the record's one set of counts.
    const double first = table.expected("CAG", 'C', 20, 20, 16, 0);
    const double second = table.expected("AGA", 'T', 20, 20, 16, 0);
    // Without this order the test could not tell taking the larger value from taking the last.
    ASSERT_LT(first, second);
    EXPECT_EQ(f->predict(l.record, kWindow, 0), std::vector<double>{second});
}

TEST(OrientationFilter, UnknownContextEndsTheRecord)
{
    PriorTable table;
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering, {{"orientation_priors", table.path}});
    // Soft-masked bases make a context the table does not hold.
    std::string window = kWindow;
    // Index 9 is the left neighbour of the G at index 10, so the context becomes "aGA". Unlike a
    // context with N, which gives 0, this one leaves the list empty.
    window[9] = 'a';
    Line l(std::string("c1 11 . G T . . ") + kDamage);
    EXPECT_TRUE(f->predict(l.record, window, 0).empty());
}

TEST(OrientationFilter, CountsThatDoNotFitTheAlleles)
{
    PriorTable table;
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering, {{"orientation_priors", table.path}});
    // F1R2 and F2R1 need one count per allele, the reference included, and none may be negative;
    // TLOD needs one value per ALT. The text in brackets is the key the message has to name.
    tnfiltertest::expectInconsistent(
        *f, {{"chr1 100 . G T . . TLOD=20.0 GT:F1R2:F2R1 0/1:20:20,0", "(F1R2)"},
             {"chr1 100 . G T . . TLOD=20.0 GT:F1R2:F2R1 0/1:20,5:20", "(F2R1)"},
             {"chr1 100 . G T . . TLOD=20.0 GT:F1R2:F2R1 0/1:20,-5:20,0", "(F1R2)"},
             {"chr1 100 . G T . . TLOD=1.0,20.0 GT:F1R2:F2R1 0/1:20,5:20,0", "(TLOD)"}});
}

TEST(OrientationFilter, ClonesShareTheLoadedModel)
{
    PriorTable table;
    SomaticClustering clustering(1e6);
    auto f = makeFilter("orientation", clustering, {{"orientation_priors", table.path}});
    auto c = f->clone();
    Line l(std::string("c1 11 . G T . . ") + kDamage);
    EXPECT_EQ(c->predict(l.record, kWindow, 0), f->predict(l.record, kWindow, 0));
    // Destroying the original first shows that the clone keeps the model alive by itself. A plain
    // pointer into f would dangle here.
    f.reset();
    EXPECT_EQ(c->predict(l.record, kWindow, 0).size(), 1u);
}

// ---- strand bias ----

std::unique_ptr<StrandBiasTNFilter> strandFilter()
{
    // Built directly, not through makeFilter, because the tests need the concrete type for
    // makeRecords(), records() and the learned parameters.
    return std::make_unique<StrandBiasTNFilter>(TNFilterOptions{}, TNFilterContext{"TUMOR", "NORMAL", nullptr},
                                                "strand_bias");
}

TEST(StrandBiasFilter, WorkedExample)
{
    auto f = strandFilter();
    Line l("chr1 100 . A C . . AS_SB_TABLE=10,12|0,8 GT 0/1");
    const auto records = f->makeRecords(l.record);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    // Depth per strand is reference plus alt reads: 10 + 0 forward and 12 + 8 reverse. The table
    // lists forward before reverse within each group, and the reference group comes first.
    EXPECT_EQ(r.forwardDepth, 10);
    EXPECT_EQ(r.reverseDepth, 20);
    EXPECT_EQ(r.forwardAlt, 0);
    EXPECT_EQ(r.reverseAlt, 8);
    // scipy's betabinom and comb give the same digits.
    EXPECT_NEAR(r.forwardPosterior, 2.1146e-15, 0.00005e-15);
    // The tolerance is half a unit of the last digit given. All 8 alt reads are reverse, so the
    // artifact sits on the reverse strand and that posterior is far larger than the forward one.
    EXPECT_NEAR(r.reversePosterior, 7.3018e-4, 0.00005e-4);
    EXPECT_GT(r.reversePosterior, r.forwardPosterior);
    // The filter's value is the chance of an artifact on either strand, so the two posteriors are
    // added.
    EXPECT_EQ(f->predict(l.record, {}, 0), std::vector<double>{r.forwardPosterior + r.reversePosterior});
}

// The three posteriors with the non-artifact strand's component given.
StrandBiasTNFilter::Posteriors posteriorsWith(double beta, int nF, int nR, int kF, int kR)
{
    constexpr double kLog10E = 0.4342944819032518;
    // Three alt-fraction distributions: c for the strand without the artifact, where few alt reads
    // are expected, a for the artifact strand with mean 1/21, and u, flat, for a real variant.
    const BetaBinomial c(1, beta), a(1, 20), u(1, 1);
    StrandBiasTNFilter::Posteriors x;
    // The artifact prior of 0.001 is split evenly over the two strands, which leaves 0.999 for no
    // artifact. logProbability() gives natural logs, so kLog10E brings them to log10 before they
    // are added.
    x[0] = std::log10(0.0005) + kLog10E * (a.logProbability(nF, kF) + c.logProbability(nR, kR));
    x[1] = std::log10(0.0005) + kLog10E * (c.logProbability(nF, kF) + a.logProbability(nR, kR));
    // Without an artifact both strands share one alt fraction: the total alt count is drawn first,
    // then spread over the strands by chance, which the three binomial coefficients express. They
    // are in log10 already and need no factor.
    x[2] = std::log10(0.999) + kLog10E * u.logProbability(nF + nR, kF + kR) + log10BinomialCoefficient(nF, kF) +
           log10BinomialCoefficient(nR, kR) - log10BinomialCoefficient(nF + nR, kF + kR);
    // Rescales the three log10 weights to probabilities that sum to 1; only then can they be
    // compared with the filter's posteriors.
    normalizeFromLog10(x.data(), x.data() + x.size());
    return x;
}

TEST(StrandBiasFilter, ComponentByLengthDifference)
{
    auto f = strandFilter();
    // The component depends on how far REF and ALT differ in length, in either direction: 0 gives
    // 1000, 1 and 2 give 5000, 3 and 4 give 50000. At a difference of 5 the posteriors stay 0. The
    // read counts are the same in each row, so only the length can change the result.
    const struct {
        const char* line;
        double beta; // 0: no posteriors
    } cases[] = {
        {"chr1 100 . A C . . AS_SB_TABLE=30,30|12,1 GT 0/1", 1000},
        {"chr1 100 . AC A . . AS_SB_TABLE=30,30|12,1 GT 0/1", 5000},
        {"chr1 100 . A ACG . . AS_SB_TABLE=30,30|12,1 GT 0/1", 5000},
        {"chr1 100 . ACGT A . . AS_SB_TABLE=30,30|12,1 GT 0/1", 50000},
        {"chr1 100 . A ACGTA . . AS_SB_TABLE=30,30|12,1 GT 0/1", 50000},
        {"chr1 100 . ACGTAC A . . AS_SB_TABLE=30,30|12,1 GT 0/1", 0},
    };
    for (const auto& c : cases) {
        Line l(c.line);
        const auto r = f->makeRecords(l.record);
        ASSERT_EQ(r.size(), 1u) << c.line;
        // 30 + 12 forward and 30 + 1 reverse. The depths are filled in even for the long indel
        // that gets no posteriors.
        EXPECT_EQ(r[0].forwardDepth, 42);
        EXPECT_EQ(r[0].reverseDepth, 31);
        if (c.beta == 0) {
            EXPECT_EQ(r[0].forwardPosterior, 0.0) << c.line;
            EXPECT_EQ(r[0].reversePosterior, 0.0) << c.line;
            continue;
        }
        const auto want = posteriorsWith(c.beta, 42, 31, 12, 1);
        EXPECT_DOUBLE_EQ(r[0].forwardPosterior, want[0]) << c.line;
        EXPECT_DOUBLE_EQ(r[0].reversePosterior, want[1]) << c.line;
    }
}

TEST(StrandBiasFilter, RecordsOfEachAllele)
{
    auto f = strandFilter();
    // No table: nothing to say; an allele without alt reads: 0.
    EXPECT_TRUE(f->predict(Line("chr1 100 . A C . . DP=4 GT 0/1").record, {}, 0).empty());
    // A table with the reference group alone has no alt allele to judge and counts as nothing to
    // say. With an alt group of 0,0 the allele exists and gets a plain 0.
    EXPECT_TRUE(f->predict(Line("chr1 100 . A C . . AS_SB_TABLE=10,12 GT 0/1").record, {}, 0).empty());
    EXPECT_EQ(f->predict(Line("chr1 100 . A C . . AS_SB_TABLE=10,12|0,0 GT 0/1").record, {}, 0),
              std::vector<double>{0.0});
    // A symbolic ALT gets 0 and its reads stay out of the shared depths.
    Line two("chr1 100 . A C,<NON_REF> . . AS_SB_TABLE=10,12|3,4|5,5 GT 0/1/2");
    const auto r = f->makeRecords(two.record);
    // The symbolic ALT keeps a record of its own, so records stay aligned with the ALTs by index.
    ASSERT_EQ(r.size(), 2u);
    // 10 + 3 and 12 + 4; the 5,5 of the symbolic allele is left out.
    EXPECT_EQ(r[0].forwardDepth, 13);
    EXPECT_EQ(r[0].reverseDepth, 16);
    EXPECT_EQ(r[1].forwardDepth, 0);
    EXPECT_EQ(r[1].forwardPosterior + r[1].reversePosterior, 0.0);
    EXPECT_GT(r[0].forwardPosterior + r[0].reversePosterior, 0.0);
    // When the sole ALT is symbolic the list is empty, not a list with a 0.
    EXPECT_TRUE(f->predict(Line("chr1 100 . A <NON_REF> . . AS_SB_TABLE=10,12|3,4 GT 0/1").record, {}, 0).empty());
    // Groups that do not match the alleles stop the run.
    tnfiltertest::expectInconsistent(*f, {{"chr1 100 . A C,G . . AS_SB_TABLE=10,12|3,4 GT 0/1", "(AS_SB_TABLE)"},
                                          {"chr1 100 . A C . . AS_SB_TABLE=10,12|3 GT 0/1", "(AS_SB_TABLE)"},
                                          {"chr1 100 . A C . . AS_SB_TABLE=10,12|3,-4 GT 0/1", "(AS_SB_TABLE)"}});
    // Text that is no number fails while the value is read, with another message than groups of
    // the wrong shape.
    EXPECT_THAT(messageOf([&] { f->predict(Line("chr1 100 . A C . . AS_SB_TABLE=10,12|x,4 GT 0/1").record, {}, 0); }),
                ::testing::HasSubstr("Invalid value \"x\" of AS_SB_TABLE"));
}

TEST(StrandBiasFilter, AlleleAndSiteFilters)
{
    auto f = strandFilter();
    // The list has one entry per allele: the filter's name above the threshold, SITE below it.
    EXPECT_EQ(f->alleleFilters({0.9, 0.1}, 0.5), (std::vector<std::string>{"strand_bias", "SITE"}));
    // The site is filtered only when both alleles are above the threshold. The value given is then
    // a fixed 1.0, not the largest probability, unlike the haplotype filter's.
    EXPECT_TRUE(f->siteFilters({0.9, 0.1}, 0.5).empty());
    EXPECT_EQ(f->siteFilters({0.9, 0.6}, 0.5), (std::map<std::string, double>{{"strand_bias", 1.0}}));
    EXPECT_EQ(f->kind(), TNFilter::kArtifact);
    VCFHeader h;
    f->addHeader(h);
    ASSERT_EQ(h.entries["FILTER"].size(), 1u);
    EXPECT_EQ(h.entries["FILTER"][0].attrs,
              std::vector<std::string>{"Description=\"Evidence for alt allele comes from one read direction only\""});
}

TEST(StrandBiasFilter, LearnWithoutRecords)
{
    auto f = strandFilter();
    // Learning from nothing must still leave usable parameters: a prior of 1/1001, close to the
    // starting 0.001, and an artifact distribution whose mean is that of Beta(1, 20), 1/21. Alpha
    // must stay within 0.01 and 100.
    f->learn();
    EXPECT_DOUBLE_EQ(f->artifactPrior(), 1.0 / 1001);
    const double mean = f->artifactAlpha() / (f->artifactAlpha() + f->artifactBeta());
    EXPECT_NEAR(mean, 1.0 / 21, 1e-12);
    EXPECT_GE(f->artifactAlpha(), 0.01);
    EXPECT_LE(f->artifactAlpha(), 100);
}

// A strand-bias filter and two of its learning copies.
struct StrandCopies {
    // Declared before the copies, which are cloned from it as the struct is built.
    std::unique_ptr<StrandBiasTNFilter> f = strandFilter();
    std::unique_ptr<TNFilter> a = f->clone(), b = f->clone();
    const std::vector<double> none;
    const PredictionList noPredictions;

    // Strand bias learns from the record alone, so the other inputs can be empty.
    void add(TNFilter& copy, const Line& l) const { copy.accumulate(l.record, none, none, none, none, noPredictions); }
    static const std::vector<StrandBiasTNFilter::VarRecord>& records(const TNFilter& copy)
    {
        // A cast to a reference throws std::bad_cast if the copy is of another type, so a wrong
        // clone() fails here instead of returning garbage.
        return dynamic_cast<const StrandBiasTNFilter&>(copy).records();
    }
};

TEST(StrandBiasFilter, LearningCopyReusesPredictRecordsOfTheOpenRecordOnly)
{
    // Inside a value scope a learning copy's accumulate takes the records
    // predict made; for any other record it makes them again.
    StrandCopies s;
    RecordValueCache cache;
    // The two records differ clearly: a has two ALTs with forward alt counts 0 and 3, b has one
    // with 26. A record reused for the wrong line would show in the comparison below.
    Line a("chr1 100 . A C,AT . . AS_SB_TABLE=10,12|0,8|3,3 GT 0/1");
    Line b("chr1 200 . A C . . AS_SB_TABLE=30,30|26,0 GT 0/1");
    {
        const RecordValueScope scope(cache, a.record);
        s.a->predict(a.record, {}, 0);
        s.add(*s.a, a);
        // Predicted for a, accumulated for b: b's own records.
        s.add(*s.a, b);
    }
    {
        // The same cache is opened again for b, this time without a predict call first. Nothing
        // left over from a may be taken, so accumulate has to make b's records itself.
        const RecordValueScope scope(cache, b.record);
        s.add(*s.a, b);
    }
    // The reference copy receives the same sequence outside a scope, where no predicted records
    // can be reused: two from a and one from each b, four in all.
    for (const Line* l : {&a, &b, &b}) s.add(*s.b, *l);
    const auto& got = StrandCopies::records(*s.a);
    const auto& want = StrandCopies::records(*s.b);
    // Both sizes are asserted because the loop indexes the two lists together.
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].forwardAlt, want[i].forwardAlt) << i;
        EXPECT_EQ(got[i].reverseAlt, want[i].reverseAlt) << i;
        EXPECT_EQ(got[i].forwardPosterior, want[i].forwardPosterior) << i;
        EXPECT_EQ(got[i].reversePosterior, want[i].reversePosterior) << i;
    }
}

TEST(StrandBiasFilter, LearnsFromMergedRecordsInOrder)
{
    StrandCopies s;
    auto& f = s.f;
    // One-strand alleles with many alt reads and balanced ones.
    for (int i = 0; i < 40; ++i) {
        // The forward alt count runs from 22 to 29 and repeats, so the learned distribution sees
        // some spread; the reverse strand has no alt reads.
        Line art("chr1 100 . A C . . AS_SB_TABLE=30,30|" + std::to_string(22 + i % 8) + ",0 GT 0/1");
        Line ok("chr1 100 . A C . . AS_SB_TABLE=30,30|8,9 GT 0/1");
        s.add(*s.a, art);
        s.add(*s.b, ok);
    }
    // The merge order fixes the record order: the 40 one-strand records of a come first, then the
    // 40 balanced ones of b. Indices 0 and 40 below depend on it.
    f->merge(*s.a);
    f->merge(*s.b);
    ASSERT_EQ(f->records().size(), 80u);
    EXPECT_EQ(f->records()[0].forwardAlt, 22);
    EXPECT_EQ(f->records()[40].forwardAlt, 8);
    Line art("chr1 100 . A C . . AS_SB_TABLE=30,30|26,0 GT 0/1");
    // Taken with the starting parameters; after learn() the same line must score higher, since its
    // 26 one-strand alt reads resemble the artifacts learned from.
    const double before = f->predict(art.record, {}, 0)[0];
    f->learn();
    // learn() uses up the records, so the next pass starts from an empty list.
    EXPECT_TRUE(f->records().empty());
    EXPECT_GT(f->artifactPrior(), 1.0 / 1001);
    // The artifact strand's fraction is about 26 / 56.
    EXPECT_NEAR(f->artifactAlpha() / (f->artifactAlpha() + f->artifactBeta()), 0.45, 0.05);
    EXPECT_GT(f->predict(art.record, {}, 0)[0], before);
    // A clone carries what was learned.
    auto c = f->clone();
    // Equal values show that the clone took over the learned prior and distribution and did not go
    // back to the defaults.
    EXPECT_EQ(c->predict(art.record, {}, 0), f->predict(art.record, {}, 0));
}

} // namespace
