// The somatic clustering model: gathering alleles from records, the prior
// table, the mixture's values, the statistics lines and the learning steps.
// Expected values are worked out by hand from the model's rules.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/coop/thread_coop.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// One parsed line kept alive with its record; blanks stand for tabs.
struct Line {
    // Declared before event because parse receives a writable pointer into this buffer.
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;

    // The record is complete once the constructor returns. A failed parse is reported with EXPECT,
    // since the ASSERT macros return from the function and cannot be used in a constructor.
    explicit Line(const std::string& t) : text(t)
    {
        // Every blank becomes a field separator, so no field of a test line may contain one.
        for (char& c : text)
            if (c == ' ') c = '\t';
        // With a single named sample, the first genotype column belongs to TUMOR, the name the
        // accumulate calls ask for.
        VCFHeader h;
        h.addSample("TUMOR");
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
};

// Returns what write_priors prints, caught in a memory stream so that no temporary file is needed.
std::string priorsText(SomaticClustering& m)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_TRUE(m.write_priors(f));
    // The buffer and its length are only final after the stream is flushed or closed, so this must
    // come before they are read. The buffer then belongs to the caller, which frees it after
    // copying.
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Splits at newlines and drops a last piece that has none: "a\nb" gives only "a". The line counts
// checked below therefore also prove that the last line is terminated.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(s.substr(start, nl - start));
    return out;
}

// The 21 lengths from -10 to 10 come first, so length L stands at index 10 + L and the SNV prior
// at index 10; the two starting clusters follow. The values are ln(1e-6) = -13.8155 for SNVs and
// ln(1e-7) = -16.1181 for the other lengths.
TEST(SomaticClustering, NewModelWritesDefaultPriorsAndTwoClusters)
{
    SomaticClustering m(0);
    const std::vector<std::string> l = lines(priorsText(m));
    ASSERT_EQ(l.size(), 23u);
    EXPECT_EQ(l[0], "#<METADATA>Ln prior of deletion of length -10=-16.11809565");
    EXPECT_EQ(l[9], "#<METADATA>Ln prior of deletion of length -1=-16.11809565");
    EXPECT_EQ(l[10], "#<METADATA>Ln prior of SNV=-13.81551056");
    EXPECT_EQ(l[11], "#<METADATA>Ln prior of insertion of length 1=-16.11809565");
    EXPECT_EQ(l[20], "#<METADATA>Ln prior of insertion of length 10=-16.11809565");
    EXPECT_EQ(l[21], "#<METADATA>Background beta-binomial cluster=weight = 1.0100, alpha = 1.00, beta = 1.00");
    EXPECT_EQ(l[22], "#<METADATA>High-AF beta-binomial cluster=weight = 0.0100, alpha = 10.00, beta = 1.00");
}

TEST(SomaticClustering, BinomialClusterLineAndAbsentPriorWrittenAsZero)
{
    SomaticClustering m(0);
    // Clusters hold the natural log of their weight, while the printed line shows the weight
    // itself, 0.2000.
    m.clusters().push_back(AlleleFractionCluster::binomial(0.25, std::log(0.2)));
    // An erased length keeps its line, so the total is 21 + 3 = 24 and length 3 is still found at
    // index 13.
    m.logPriors().erase(3);
    const std::vector<std::string> l = lines(priorsText(m));
    ASSERT_EQ(l.size(), 24u);
    EXPECT_EQ(l[13], "#<METADATA>Ln prior of insertion of length 3=0");
    EXPECT_EQ(l[23], "#<METADATA>Binomial cluster=weight = 0.2000, mean = 0.250");
}

TEST(SomaticClustering, PriorLookups)
{
    SomaticClustering m(0);
    // The SNV prior is shared among the three possible other bases: the table holds -13.8155, the
    // lookup answers -13.8155 - 1.0986 = -14.9141. Indel lengths are returned as stored.
    EXPECT_DOUBLE_EQ(m.log_prior(0), std::log(1e-6) - std::log(3.0));
    EXPECT_DOUBLE_EQ(m.log_prior(-4), std::log(1e-7));
    // The const form answers an unseen length without storing it.
    const SomaticClustering& cm = m;
    // This has to run before the non-const lookup, which adds the length to the table and would
    // hide a const form that stores it too.
    EXPECT_DOUBLE_EQ(cm.log_prior(25), std::log(1e-7));
    EXPECT_EQ(m.logPriors().count(25), 0u);
    EXPECT_DOUBLE_EQ(m.log_prior(25), std::log(1e-7));
    ASSERT_EQ(m.logPriors().count(25), 1u);
    EXPECT_DOUBLE_EQ(m.logPriors().at(25), std::log(1e-7));
}

TEST(SomaticClustering, BinomialClusterShape)
{
    const AlleleFractionCluster c = AlleleFractionCluster::binomial(0.5, 0);
    // v = (1 - 0.5) / (0.5 * 1e-4) - 1 = 9999
    EXPECT_NEAR(c.alpha, 4999.5, 1e-9);
    EXPECT_NEAR(c.beta, 4999.5, 1e-9);
    // The mean is capped at 0.99. At exactly 1 the formula above would give v = 0 - 1 = -1 and
    // with it a negative shape.
    EXPECT_DOUBLE_EQ(AlleleFractionCluster::binomial(1.0, 0).mean, 0.99);
}

// The first flag asks for shares that sum to one, the second for log10 in place of the natural
// log. Unnormalised values include the cluster weight, so the background cluster answers ln(1.01 /
// 11) for 3 of 10.
TEST(SomaticClustering, ClusterProbabilitiesAndLikelihood)
{
    SomaticClustering m(0);
    // Beta(1, 1) gives every k of n the probability 1 / (n + 1).
    const std::vector<double> raw = m.cluster_probabilities(3, 10, false, false);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_NEAR(raw[0], std::log(1.01 / 11), 1e-12);
    const std::vector<double> r = m.cluster_probabilities(3, 10, true, false);
    EXPECT_NEAR(r[0] + r[1], 1.0, 1e-12);
    const double ll = m.log_likelihood(3, 10);
    // The likelihood is the log of the sum over clusters and is not divided by the total weight,
    // which is 1.02 in a new model.
    EXPECT_NEAR(ll, std::log(std::exp(raw[0]) + std::exp(raw[1])), 1e-12);
    const std::vector<double> l10 = m.cluster_probabilities(3, 10, false, true);
    EXPECT_NEAR(l10[0], raw[0] * SomaticClustering::kLog10E, 1e-12);
}

// The model's values from the clusters' own terms, as the tables replace them.
void expectComputedValues(const SomaticClustering& m, int k, int n)
{
    // The coefficient comes in log10, while weights and evidence are natural logs.
    const double lnChoose = log10BinomialCoefficient(n, k) / SomaticClustering::kLog10E;
    const std::vector<double> raw = m.cluster_probabilities(k, n, false, false);
    ASSERT_EQ(raw.size(), m.clusters().size());
    std::vector<double> x(raw.size());
    // Length 0 makes this an SNV, which is why log_prior(0) is the prior used below.
    const SomaticDatum d{12.5, k, n, 0.01, 0, 0.02};
    for (size_t c = 0; c < raw.size(); ++c) {
        const AlleleFractionCluster& cl = m.clusters()[c];
        // Tabled and computed terms must agree to the last bit. Floating-point addition depends on
        // order, so this sum has to be formed in the order the model uses.
        EXPECT_EQ(raw[c], cl.logWeight + lnChoose + cl.logEvidence(k, n)) << k << " of " << n << ", cluster " << c;
        x[c] = (cl.logLikelihoodRatio(k, n, d.tlod) + cl.logWeight) * SomaticClustering::kLog10E;
    }
    // Sums the weighted likelihood ratios in log10 space, so that very small terms do not vanish
    // on the way.
    const double r = log10SumLog10(x.data(), x.data() + x.size());
    const double p = m.log_prior(0);
    // The first entry stands for a real variant, the second for an error with probability 1 - e^p.
    // Normalising leaves the error's share in ab[1].
    double ab[2] = {(r / SomaticClustering::kLog10E + p) * SomaticClustering::kLog10E, std::log10(1 - std::exp(p))};
    normalizeFromLog10(ab, ab + 2, false, false);
    EXPECT_EQ(m.error_probability(d), ab[1]) << k << " of " << n;
}

TEST(SomaticClustering, TabledTermsEqualTheComputedOnes)
{
    // A learned model (binomial clusters of large shapes among them), its
    // copy sharing the tables, and depths inside and beyond them.
    SomaticClustering m(1e7);
    // A generator with a fixed seed gives the same data on every run; unsigned overflow wraps by
    // definition. The shift drops the low bits, and the remainder lies between 0 and 999.
    unsigned x = 777;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) % 1000; };
    for (uint32_t p = 0; p < 3000; ++p) {
        // Depths run from 40 to 99. Odd positions draw an ALT read with probability 0.3, even ones
        // with 0.06, which gives the search two groups to find.
        const int n = 40 + static_cast<int>(next() % 60);
        int k = 0;
        for (int r = 0; r < n; ++r) k += next() < (p % 2 ? 300u : 60u) ? 1 : 0;
        m.accumulateAllele("chr1", p, 5 + k * 0.5, k, n, 0, 0, 0);
    }
    m.learn({"chr1"});
    // A new model has two clusters; without a further one the binomial terms would go unchecked.
    ASSERT_GT(m.clusters().size(), 2u);
    const SomaticClustering copy = m;
    // The test on k leaves out pairs such as 1 of 0, which the model refuses with an error.
    for (int n : {0, 1, 7, 60, 99, 511, 512, 20000})
        for (int k : {0, 1, n / 3, n})
            if (k <= n) {
                expectComputedValues(m, k, n);
                expectComputedValues(copy, k, n);
            }
    // Clusters changed from outside: the terms are computed until a refresh.
    m.clusters()[0].alpha = 2.5;
    // The normaliser is derived from the shapes, so it has to be recomputed after alpha is changed
    // directly.
    m.clusters()[0].updateNormaliser();
    expectComputedValues(m, 5, 30);
    // The values must be the same before and after the refresh: stale tables may cost time but
    // must not show in a result.
    m.refreshTables();
    expectComputedValues(m, 5, 30);
}

TEST(SomaticClustering, ErrorPosterior)
{
    // 1 - e^p against e^(odds + p).
    const double p = std::log(0.01), odds = std::log(50.0);
    // The odds multiply the prior, 50 * 0.01 = 0.5, and the error's share is 0.99 / 1.49 = 0.664.
    EXPECT_NEAR(SomaticClustering::error_posterior(odds, p), 0.99 / (0.99 + 0.5), 1e-12);
}

// A count must satisfy 0 <= k <= n. Each of these entry points checks it, so a bad pair is refused
// both when it is added and when a value is asked for.
TEST(SomaticClustering, CountsOutsideTheDepthAreErrors)
{
    SomaticClustering m(0);
    EXPECT_THROW(m.log_likelihood(5, 4), InvalidArgument);
    EXPECT_THROW(m.cluster_probabilities(-1, 4, true, false), InvalidArgument);
    SomaticDatum d{10, 7, 5, 0, 0, 0};
    EXPECT_THROW(m.error_probability(d), InvalidArgument);
    EXPECT_THROW(m.accumulateAllele("chr1", 1, 5, 6, 5, 0, 0, 0), InvalidArgument);
}

// ---- accumulate ----

struct AccumulateCase {
    const char* name;
    std::string line;
    // One artifact probability per ALT, symbolic alleles included; nonSomatic follows the same
    // rule.
    std::vector<double> artifact;
    std::vector<double> nonSomatic;
    size_t data;      // data gathered
    int artifacts;    // artifact count
    // Compared only when data is not 0, as there is no first datum otherwise.
    int depth;        // depth of the first datum
    const char* error; // ending of the message, or null
};

class ClusteringAccumulate : public ::testing::TestWithParam<AccumulateCase> {};

// A record is either gathered by the rules or refused with an error; after a refusal the model
// must hold no data from it.
TEST_P(ClusteringAccumulate, GathersAsTheRulesSay)
{
    const AccumulateCase& c = GetParam();
    Line l(c.line);
    SomaticClustering m(0);
    if (c.error) {
        try {
            m.accumulate(l.record, "TUMOR", c.artifact, c.nonSomatic);
            FAIL() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_THAT(e.what(), EndsWith(c.error));
        }
        EXPECT_EQ(m.dataCount(), 0u);
        return;
    }
    m.accumulate(l.record, "TUMOR", c.artifact, c.nonSomatic);
    EXPECT_EQ(m.dataCount(), c.data);
    EXPECT_EQ(m.artifactCount(), c.artifacts);
    if (c.data) {
        // Data are kept by contig and then by zero-based position, so POS 100 is found under 99.
        EXPECT_EQ(m.data().at("chr1").at(99).front().depth, c.depth);
    }
}

const std::string kHead = "chr1 100 . A ";

// An artifact probability of 0.95 is counted but not stored, and a non-somatic one of 0.95 is
// dropped without being counted. Exactly 0.9 is still gathered, so the limits are strict. A
// symbolic ALT takes its reads out of the depth: 20 + 5 = 25, without its 7. The count errors name
// position 99, the unreadable value 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusteringAccumulate,
    ::testing::Values(
        AccumulateCase{"plain", kHead + "G . . TLOD=10 GT:AD 0/1:20,5", {0}, {0}, 1, 0, 25, nullptr},
        AccumulateCase{"noAD", kHead + "G . . TLOD=10 GT 0/1", {0}, {0}, 0, 0, 0, nullptr},
        AccumulateCase{"noTLOD", kHead + "G . . DP=3 GT:AD 0/1:20,5", {0}, {0}, 0, 0, 0, nullptr},
        AccumulateCase{"artifact", kHead + "G . . TLOD=10 GT:AD 0/1:20,5", {0.95}, {0}, 0, 1, 0, nullptr},
        AccumulateCase{"nonSomatic", kHead + "G . . TLOD=10 GT:AD 0/1:20,5", {0.5}, {0.95}, 0, 0, 0, nullptr},
        AccumulateCase{"atThresholds", kHead + "G . . TLOD=10 GT:AD 0/1:20,5", {0.9}, {0.9}, 1, 0, 25, nullptr},
        AccumulateCase{"symbolic", kHead + "<NON_REF>,G . . TLOD=1,10 GT:AD 0/1:20,7,5", {0, 0}, {0, 0}, 1, 0, 25,
                       nullptr},
        AccumulateCase{"inconsistent", kHead + "G,T . . TLOD=10 GT:AD 0/1:20,5,3", {0}, {0}, 0, 0, 0,
                       "Invalid VCF format with inconsistent number of fields at chr1:99"},
        AccumulateCase{"negativeAD", kHead + "G . . TLOD=10 GT:AD 0/1:-3,5", {0}, {0}, 0, 0, 0,
                       "inconsistent number of fields at chr1:99 (AD)"},
        AccumulateCase{"badAD", kHead + "G . . TLOD=10 GT:AD 0/1:20,x", {0}, {0}, 0, 0, 0,
                       "Invalid value \"x\" of AD at chr1:100: not a 32-bit integer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SomaticClustering, AccumulatedDatumHoldsTheAlleleValues)
{
    Line l("chr1 100 . A <NON_REF>,AGT . . TLOD=1,4.342944819032518 GT:AD 0/1:20,7,5");
    SomaticClustering m(0);
    m.accumulate(l.record, "TUMOR", {0, 0.2}, {0, 0.5});
    ASSERT_EQ(m.dataCount(), 1u);
    const SomaticDatum& d = m.data().at("chr1").at(99).at(0);
    // TLOD is log10 in the record and a natural log in the datum: 4.3429 / 0.43429 = 10.
    EXPECT_NEAR(d.tlod, 10.0, 1e-12);
    EXPECT_EQ(d.altCount, 5);
    EXPECT_EQ(d.depth, 25); // the symbolic allele's 7 reads are left out
    EXPECT_DOUBLE_EQ(d.artifact_prob, 0.2);
    // The ALT AGT is two bases longer than the reference A; insertions count as positive.
    EXPECT_EQ(d.indelLength, 2);
    // The stored value joins both probabilities: the allele is somatic only if it is neither
    // artifact nor non-somatic, 0.8 * 0.5 = 0.4, which leaves 0.6.
    EXPECT_DOUBLE_EQ(d.non_somatic_prob, 1 - 0.8 * 0.5);
    SomaticClustering other(0);
    // The 0.95 belongs to the symbolic ALT, which is skipped, so the second ALT is still gathered.
    // The merge then keeps both data of the same position.
    other.accumulate(l.record, "TUMOR", {0.95, 0.2}, {0, 0.5});
    m.merge(other);
    EXPECT_EQ(m.dataCount(), 2u);
}

// One ALT with two artifact probabilities is refused with RuntimeError, whereas bad field values
// in a record give InvalidArgument.
TEST(SomaticClustering, MismatchedProbabilityListsAreAnError)
{
    Line l(kHead + "G . . TLOD=10 GT:AD 0/1:20,5");
    SomaticClustering m(0);
    EXPECT_THROW(m.accumulate(l.record, "TUMOR", {0, 0}, {0}), RuntimeError);
}

// A merge takes over data, the artifact count and the other model's priors, including a length the
// receiver did not have; copy_priors takes the priors alone.
TEST(SomaticClustering, MergeAndCopyPriors)
{
    SomaticClustering a(0), b(0);
    b.logPriors()[3] = -5;
    b.logPriors()[40] = -6;
    b.accumulateAllele("chr2", 5, 10, 3, 20, 0, 0, 0);
    // At 0.99 this allele only raises the artifact count, so b holds one datum and one artifact.
    b.accumulateAllele("chr2", 5, 10, 3, 20, 0.99, 0, 0);
    a.merge(b);
    EXPECT_EQ(a.dataCount(), 1u);
    EXPECT_EQ(a.artifactCount(), 1);
    EXPECT_DOUBLE_EQ(a.logPriors().at(3), -5);
    EXPECT_DOUBLE_EQ(a.logPriors().at(40), -6);
    SomaticClustering c(0);
    c.copy_priors(b);
    EXPECT_DOUBLE_EQ(c.logPriors().at(40), -6);
    EXPECT_EQ(c.dataCount(), 0u);
}

// ---- learning ----

TEST(SomaticClusteringLearn, IdentifyPeaks)
{
    // The curve is cut at its valley, 0.4, and each peak carries the trapezoid area of its side,
    // starting from zero at fraction 0. The first is 0.05 + 0.2 + 0.2 + 0.075 = 0.525, the second
    // 0.125 + 0.15 = 0.275. The areas are not scaled to sum to one.
    const auto peaks =
        SomaticClustering::identify_peaks({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {1, 3, 1, 0.5, 2, 1});
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_DOUBLE_EQ(peaks[0].first, 0.2);
    EXPECT_NEAR(peaks[0].second, 0.525, 1e-12);
    EXPECT_DOUBLE_EQ(peaks[1].first, 0.5);
    EXPECT_NEAR(peaks[1].second, 0.275, 1e-12);
    EXPECT_THROW(SomaticClustering::identify_peaks({0.1}, {1, 2}), RuntimeError);
    EXPECT_TRUE(SomaticClustering::identify_peaks({}, {}).empty());
}

// Data of a few hand-picked alleles on chr1, one per position.
void addData(SomaticClustering& m, const std::vector<std::pair<int, int>>& counts, double tlod = 20)
{
    uint32_t p = 0;
    // Positions restart at 0 on every call; data already at a position are joined, not replaced.
    for (auto [k, n] : counts) m.accumulateAllele("chr1", p++, tlod, k, n, 0, 0, 0);
}

TEST(SomaticClusteringLearn, LearnVisitsOnlyListedContigs)
{
    SomaticClustering m(0);
    addData(m, {{30, 30}, {30, 30}, {30, 30}});
    // Data on no listed contig: the search finds nothing, yet learning
    // runs and empties the data.
    m.learn({"chrX"});
    EXPECT_EQ(m.contigs(), std::vector<std::string>{"chrX"});
    EXPECT_TRUE(m.learned());
    EXPECT_EQ(m.clusters().size(), 2u);
    EXPECT_EQ(m.dataCount(), 0u);
    // A second round on the listed contig shows that a model that has already learned can take new
    // data and empties them again.
    addData(m, {{10, 30}});
    m.learn({"chr1"});
    EXPECT_EQ(m.dataCount(), 0u);
}

TEST(SomaticClusteringLearn, CopiesShareTheContigList)
{
    // TNfilter makes a learning copy per chunk, one chunk per small contig:
    // a list copied into each would cost contigs squared.
    SomaticClustering m(0);
    // Without data, learn still stores the list, which is all this test needs.
    m.learn({"chr1", "chr2"});
    const SomaticClustering copy(m);
    EXPECT_EQ(copy.contigs(), m.contigs());
    // Equal addresses show that the list is shared and not merely equal.
    EXPECT_EQ(&copy.contigs(), &m.contigs());
    // A later list is the learner's own; the copy keeps the one it was made with.
    m.learn({"chr3"});
    EXPECT_EQ(copy.contigs(), (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_EQ(m.contigs(), std::vector<std::string>{"chr3"});
}

class ClusteringQuantiles : public ::testing::Test {
protected:
    // Sets the contig list without touching the data: learn returns early
    // when no data are present, so give the list to an empty model first.
    static SomaticClustering withList(const std::vector<std::pair<int, int>>& counts)
    {
        SomaticClustering m(0);
        m.learn({"chr1"});
        // Data must be added after learn, which would otherwise consume them.
        addData(m, counts);
        return m;
    }
};

// Every fraction is exactly 1, and the result is held just below it. Fifty quantiles were asked
// for, but equal values collapse into one.
TEST_F(ClusteringQuantiles, AllOneGivesTheValueBelowOne)
{
    SomaticClustering m = withList({{30, 30}, {12, 12}, {5, 5}});
    const std::vector<double> q = m.weighted_af_quantiles(50);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_DOUBLE_EQ(q[0], 0.9999999999);
}

// The fractions 0.25, 0.05, 0.5 and 0.125 are added unsorted. The strict comparison also rules out
// repeated values, and the last one must be 20 / 40 = 0.5.
TEST_F(ClusteringQuantiles, AscendingAndEndingAtTheLargestFraction)
{
    SomaticClustering m = withList({{10, 40}, {2, 40}, {20, 40}, {5, 40}});
    const std::vector<double> q = m.weighted_af_quantiles(4);
    ASSERT_FALSE(q.empty());
    for (size_t i = 1; i < q.size(); ++i) EXPECT_LT(q[i - 1], q[i]);
    EXPECT_DOUBLE_EQ(q.back(), 0.5);
}

// The list keeps the order it was given in, here chr2 before chr1. With nothing to learn from,
// priors, clusters and the learned flag stay as they were.
TEST(SomaticClusteringLearn, NoDataChangesOnlyTheContigList)
{
    SomaticClustering m(1e6);
    const std::string before = priorsText(m);
    m.learn({"chr2", "chr1"});
    EXPECT_EQ(m.contigs(), (std::vector<std::string>{"chr2", "chr1"}));
    EXPECT_EQ(priorsText(m), before);
    EXPECT_FALSE(m.learned());
    EXPECT_DOUBLE_EQ(m.log_variant_vs_artifact_prior, SomaticClustering::kDefaultVariantVsArtifact);
}

TEST(SomaticClusteringLearn, CallableSitesZeroKeepsLengthPriors)
{
    SomaticClustering m(0);
    // The contig list is set while the model is empty; the data added afterwards are still there
    // when em_step is called directly.
    m.learn({"chr1"});
    addData(m, {{10, 40}, {12, 40}, {3, 30}});
    m.accumulateAllele("chr1", 50, 5, 3, 30, 0.95, 0, 0); // one artifact
    const std::map<int, double> before = m.logPriors();
    m.em_step(true);
    // With zero callable sites there is no rate to form for a length, so that table must not move,
    // while the variant-vs-artifact prior is still learned from the counts.
    EXPECT_EQ(m.logPriors(), before);
    EXPECT_NE(m.log_variant_vs_artifact_prior, SomaticClustering::kDefaultVariantVsArtifact);
    EXPECT_LT(m.log_variant_vs_artifact_prior, 0);
}

TEST(SomaticClusteringLearn, PriorBelowItsBoundBecomesTheBound)
{
    SomaticClustering m(1e9);
    m.learn({"chr1"});
    // Only insertions of length 2: no SNV weight at all.
    uint32_t p = 0;
    // Each allele is an insertion of two bases, so the other lengths receive no weight.
    for (int i = 0; i < 5; ++i) m.accumulateAllele("chr1", p++, 20, 10, 40, 0, 0, 2);
    m.em_step(true);
    // The SNV prior stops at 1e-8 and the others at 1e-9; without a bound, a length that was never
    // seen would end at the log of zero.
    EXPECT_DOUBLE_EQ(m.logPriors().at(0), std::log(1e-8));
    EXPECT_DOUBLE_EQ(m.logPriors().at(-3), std::log(1e-9));
    EXPECT_GT(m.logPriors().at(2), std::log(1e-9));
}

TEST(SomaticClusteringLearn, EmStepWeightsFormADistribution)
{
    SomaticClustering m(1e6);
    m.learn({"chr1"});
    addData(m, {{10, 40}, {12, 40}, {30, 32}, {2, 50}});
    m.em_step(false);
    double s = 0;
    // A new model's weights add up to 1.01 + 0.01 = 1.02, so the sum of one comes from the step
    // itself.
    for (const AlleleFractionCluster& c : m.clusters()) s += std::exp(c.logWeight);
    EXPECT_NEAR(s, 1.0, 1e-12);
    // The refit holds the background shapes at or above these bounds.
    EXPECT_GE(m.clusters()[0].alpha, 1.0);
    EXPECT_GE(m.clusters()[0].beta, 0.5);
}

TEST(SomaticClusteringLearn, BinomialRefit)
{
    AlleleFractionCluster c = AlleleFractionCluster::binomial(0.3, 0);
    SomaticDatum a{0, 10, 40, 0, 0, 0}, b{0, 30, 40, 0, 0, 0};
    // The second list says how much each datum belongs to the cluster. Only a counts here, so the
    // mean is 10.0001 / 40.0001, just above 0.25.
    c.learn({a, b}, {1.0, 0.0});
    EXPECT_NEAR(c.mean, (1e-4 + 10) / (1e-4 + 40), 1e-15);
    // With no datum belonging to the cluster, the 1e-4 in numerator and denominator keeps the
    // division from being 0 / 0.
    c.learn({a, b}, {0.0, 0.0});
    EXPECT_NEAR(c.mean, 0.99, 1e-15); // 1e-4 / 1e-4 capped
}

TEST(SomaticClusteringLearn, DigammaPoleIsAnError)
{
    // Shapes at a pole of digamma (never reached from the clamped updates).
    AlleleFractionCluster c = AlleleFractionCluster::betaBinomial(-1, 2, 0);
    SomaticDatum a{0, 3, 10, 0, 0, 0};
    try {
        c.learn({a}, {1.0});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // Digamma has poles at zero and at the negative integers, and alpha is -1 here.
        EXPECT_THAT(e.what(), HasSubstr("Evaluation of function at pole"));
    }
}

// Many data around 0.2 and 0.45 on two contigs; the search must end with
// the same model whatever the pool size.
std::string learnedModel(int threads)
{
    // Declared before the model, which keeps a pointer to it, so the pool is destroyed after the
    // model.
    thread_coop pool;
    // The threads get empty work of their own; they are added only to give the pool its size, and
    // 0 leaves it empty.
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
    SomaticClustering m(1e7);
    m.setPool(&pool);
    unsigned x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) % 1000; };
    for (uint32_t p = 0; p < 6000; ++p) {
        const int n = 60 + static_cast<int>(next() % 40);
        // A third of the data lies around 0.2 and the rest around 0.45. The contig alternates with
        // p, so both fractions occur on both contigs.
        const double f = p % 3 == 0 ? 0.2 : 0.45;
        int k = 0;
        for (int r = 0; r < n; ++r) k += next() < f * 1000 ? 1 : 0;
        m.accumulateAllele(p % 2 ? "chr1" : "chr2", p, 10 + k * 0.5, k, n, 0, 0, 0);
    }
    m.learn({"chr1", "chr2"});
    std::string s = priorsText(m);
    char buf[64];
    // Seventeen significant digits identify a double exactly, so a difference in the last bit
    // shows here even where the rounded statistics lines agree.
    std::snprintf(buf, sizeof buf, "%.17g\n", m.log_variant_vs_artifact_prior);
    for (const AlleleFractionCluster& c : m.clusters()) {
        char b2[128];
        std::snprintf(b2, sizeof b2, "%.17g %.17g %.17g\n", c.alpha, c.beta, c.logWeight);
        s += b2;
    }
    pool.join();
    return s + buf;
}

TEST(SomaticClusteringLearn, SameModelAtAnyThreadCount)
{
    const std::string one = learnedModel(0);
    // Makes sure the search really added a cluster; otherwise the comparison would only show that
    // two unchanged models are equal.
    EXPECT_THAT(one, HasSubstr("Binomial cluster"));
    EXPECT_EQ(learnedModel(3), one);
}

} // namespace
