// The contamination and weak-evidence filters on records parsed from
// hand-written VCF lines, against the model's own formulas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TestUtil.h"
#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/LogSpace.h"

namespace {

using ::testing::EndsWith;

// Checks what the contamination and weak-evidence filters predict for one record at a time, and
// which errors they raise. A Fixture owns the clustering model and a temporary directory, and
// builds filters through the registry with a pointer to that model. A Line turns a readable string
// into a parsed record, which is then handed to predict. Expected posteriors are worked out again
// here from the same model, so filter and test must read the same priors. The last test follows a
// clone whose new indel prior reaches the shared model through merge.
struct Line {
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;
    explicit Line(const std::string& t) : text(t)
    {
        for (char& c : text)
            if (c == ' ') c = '\t';
        VCFHeader h;
        // The only sample column is TUMOR, so a line may carry just one genotype field, although
        // the filter context also names a NORMAL.
        h.addSample("TUMOR");
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
};

struct Fixture {
    testutil::TempDir dir{"pel_tnf_evidence"};
    SomaticClustering model{1000000};

    std::unique_ptr<TNFilter> make(const std::string& key, const TNFilterOptions& options = {})
    {
        // The filter gets a pointer to the fixture's model, so the Fixture has to outlive every
        // filter made from it.
        TNFilterContext ctx{"TUMOR", "NORMAL", &model};
        return tnFilterBuilders().at(key)->create(options, ctx, key);
    }
    std::unique_ptr<TNFilter> contamination(double c, const std::string& sample = "TUMOR")
    {
        const std::string path = dir.file("c.tsv");
        // std::to_string keeps six decimals: 0.05 is written as 0.050000 and reads back unchanged,
        // but a finer rate would be rounded and no longer match the formula in the tests. Each
        // call overwrites the same file.
        testutil::writeFile(path, "sample\tcontamination\terror\n" + sample + "\t" + std::to_string(c) + "\t0.001\n");
        return make("contamination", {{"contamination", path}});
    }
};

TEST(ContaminationFilter, SilentWithoutTableOrSample)
{
    Fixture f;
    Line l("chr1 100 . A C . . POPAF=2 GT:AD 0/1:20,5");
    // An empty result means the filter has no opinion, which differs from a list of zeros.
    EXPECT_TRUE(f.make("contamination")->predict(l.record, {}, 0).empty());
    EXPECT_TRUE(f.contamination(0.05, "OTHER")->predict(l.record, {}, 0).empty());
    EXPECT_EQ(f.make("contamination")->kind(), TNFilter::kNonSomatic);
}

TEST(ContaminationFilter, TableWithoutTheTumourIsWarned)
{
    // The filter then stays off, as without a table, but says why.
    struct Case {
        const char* name;
        std::string table;
        bool warned;
    } cases[] = {
        {"OtherSample", "sample\tcontamination\terror\nOTHER\t0.05\t0.001\n", true},
        {"ColumnLineOnly", "sample\tcontamination\terror\n", true},
        {"TumourPresent", "sample\tcontamination\terror\nOTHER\t0.05\t0\nTUMOR\t0.05\t0\n", false},
    };
    Fixture f;
    const std::string path = f.dir.file("t.tsv");
    const std::string warning = "ContaminationTNFilter: contamination file " + path +
                                " has no line for the tumor sample TUMOR: its contamination is taken as 0\n";
    Line l("chr1 100 . A C . . POPAF=2 GT:AD 0/1:20,5");
    for (const Case& c : cases) {
        testutil::writeFile(path, c.table);
        ::testing::internal::CaptureStderr();
        const auto filter = f.make("contamination", {{"contamination", path}});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << c.name << ": " << err;
        EXPECT_EQ(filter->predict(l.record, {}, 0).empty(), c.warned) << c.name;
    }
    ::testing::internal::CaptureStderr();
    // Without the option there is no table to complain about, so nothing may reach stderr.
    f.make("contamination");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ContaminationFilter, ZeroPerAltWithoutCounts)
{
    Fixture f;
    Line l("chr1 100 . A C,G . . POPAF=2,3 GT 0/1");
    // The table applies here but the record has no AD, so the answer is one 0 for each of the two
    // ALTs, not an empty list.
    EXPECT_EQ(f.contamination(0.05)->predict(l.record, {}, 0), (std::vector<double>{0, 0}));
}

TEST(ContaminationFilter, PosteriorOfTheFormula)
{
    Fixture f;
    Line l("chr1 100 . A C,AT . . POPAF=1.5,6 GT:AD 0/1:40,3,2");
    const double c = 0.05;
    const std::vector<double> got = f.contamination(c)->predict(l.record, {}, 0);
    ASSERT_EQ(got.size(), 2u);
    // Depth counts all alleles, 40 + 3 + 2 = 45, so each ALT is weighed against the reads of the
    // other one too.
    const int n = 45;
    const double popaf[2] = {1.5, 6};
    const int k[2] = {3, 2};
    // Length change against REF: A to C is 0, A to AT is 1. It selects the prior.
    const int len[2] = {0, 1};
    for (int i = 0; i < 2; ++i) {
        const double fr = std::pow(10, -popaf[i]);
        const double hom = std::exp(std::log(10) * log10BinomialProbability(n, k[i], std::log10(c)));
        // A heterozygous contaminant gives the allele to half of its reads, so the expected
        // fraction is c / 2 = 0.025 against 0.05 for a homozygous one.
        const double het = std::exp(std::log(10) * log10BinomialProbability(n, k[i], std::log10(c / 2)));
        const double contam = std::log(hom * fr * fr + het * 2 * fr * (1 - fr));
        // Dividing by log10(e) turns the log10 value into a natural logarithm, the scale of
        // contam. The fraction is c times the population frequency, 0.05 * 10^-1.5 = 0.0016 for
        // the first ALT.
        const double pop = log10BinomialProbability(n, k[i], std::log10(c) - popaf[i]) / 0.4342944819032518;
        const double odds = f.model.log_likelihood(k[i], n) - std::max(contam, pop);
        // as_const selects the const overload of log_prior, so the expected value is computed
        // without changing the model through a non-const one.
        const double prior = std::as_const(f.model).log_prior(len[i]);
        const double pi = std::exp(prior);
        const double expected = (1 - pi) / ((1 - pi) + pi * std::exp(odds));
        EXPECT_NEAR(got[i], expected, 1e-12 * std::max(1.0, expected)) << i;
    }
}

TEST(ContaminationFilter, CountsThatDoNotFitTheAlleles)
{
    Fixture f;
    // Two ALTs need three AD values, REF included, and the line has two.
    Line l("chr1 100 . A C,G . . POPAF=2,3 GT:AD 0/1:20,5");
    try {
        f.contamination(0.05)->predict(l.record, {}, 0);
        FAIL();
    } catch (const InvalidArgument& e) {
        // The message gives the zero-based position, so POS 100 appears as 99.
        EXPECT_STREQ(e.what(), "Invalid VCF format with inconsistent number of fields at chr1:99 (AD)");
    }
}

TEST(WeakEvidenceFilter, Cases)
{
    Fixture f;
    auto w = f.make("weak_evidence");
    EXPECT_EQ(w->kind(), TNFilter::kEvidence);
    EXPECT_EQ(w->predict(Line("chr1 100 . A C . . TLOD=12.5 GT 0/1").record, {}, 0), std::vector<double>{0});
    EXPECT_TRUE(w->predict(Line("chr1 100 . A C . . DP=3 GT:AD 0/1:5,5").record, {}, 0).empty());
    Line l("chr1 100 . A C . . TLOD=3.5 GT:AD 0/1:30,4");
    // TLOD is in log10 units and the datum in natural ones, hence 3.5 / 0.4343 = 8.06; the counts
    // are 4 ALT reads out of 30 + 4 = 34.
    SomaticDatum d{3.5 / 0.4342944819032518, 4, 34, 0, 0, 0};
    EXPECT_EQ(w->predict(l.record, {}, 0), std::vector<double>{std::as_const(f.model).error_probability(d)});
}

TEST(WeakEvidenceFilter, ListsThatDoNotFit)
{
    Fixture f;
    auto w = f.make("weak_evidence");
    // The first line has one TLOD for two ALTs while its AD fits; the second has a fitting TLOD
    // but three AD values for one ALT.
    for (const char* text : {"chr1 100 . A C,G . . TLOD=3 GT:AD 0/1:30,4,1", "chr1 100 . A C . . TLOD=3 GT:AD 0/1:30,4,1"}) {
        try {
            w->predict(Line(text).record, {}, 0);
            FAIL() << text;
        } catch (const InvalidArgument& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Invalid VCF format with inconsistent number of fields at chr1:99"));
        }
    }
}

TEST(EvidenceFilters, ClonesStoreNewIndelPriorsAndMergeCopiesThemBack)
{
    Fixture f;
    auto w = f.make("weak_evidence");
    auto clone = w->clone();
    // A 14-base insertion: a length the model has no prior for.
    Line l("chr1 100 . A AAAAAAAAAAAAAAA . . TLOD=8 GT:AD 0/1:30,6");
    const std::vector<double> before = w->predict(l.record, {}, 0);
    EXPECT_FALSE(f.model.logPriors().count(14)); // the shared model is only read
    EXPECT_EQ(clone->predict(l.record, {}, 0), before);
    EXPECT_FALSE(f.model.logPriors().count(14));
    w->merge(*clone);
    ASSERT_TRUE(f.model.logPriors().count(14));
    // A length without a prior of its own gets the value the model gives for length -10.
    EXPECT_EQ(f.model.logPriors().at(14), std::as_const(f.model).log_prior(-10));
    // Storing the prior must not change the prediction, or results would depend on when clones are
    // merged.
    EXPECT_EQ(w->predict(l.record, {}, 0), before);
}

} // namespace
