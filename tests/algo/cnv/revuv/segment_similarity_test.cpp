// Similarity scores of a joint segment's neighbours. Fixtures: hand-made
// segments (JointFixtures.h) and the vectors of
// bench/cnv/similarity_check.py (scipy's two-sample KS statistic, numpy
// medians of all pairwise differences), whose inputs are drawn here by the
// same generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "algo/cnv/revuv/SegmentSimilarity.h"
#include "base/Error.h"
#include "algo/cnv/revuv/JointFixtures.h"

using namespace jointtest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double bruteMedian(const std::vector<double>& x, const std::vector<double>& y)
{
    std::vector<double> d;
    for (double a : x)
        for (double b : y) d.push_back(a - b);
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    return n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
}

// Rows of the vector file of one kind, as whitespace-split numbers after
// the index.
std::vector<std::vector<double>> vectorRows(const std::string& kind)
{
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/cnv/revuv/data/similarity_vectors.tsv");
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string k;
        size_t index = 0;
        if (!(fields >> k >> index) || k != kind) continue;
        std::vector<double> row;
        for (double v; fields >> v;) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST(SegmentSimilarity, ShiftScores)
{
    struct Case {
        std::vector<double> s1, s2, s3;
        double left, right;
    };
    const Case cases[] = {
        {{1}, {1}, {1}, 0.5, 0.5},                // g = 0, h = 0
        {{2}, {2}, {0}, 1, 0},                    // g = 0, h = 2
        {{1}, {2}, {-1}, 1, 0},                   // g = -1, h = 3
        {{5}, {2}, {3}, 0, 1},                    // g = 3, h = -1
        {{3}, {2}, {-1}, 0.75, 0.25},             // g = 1, h = 3
        {{1, 2}, {0, 0}, {-1.5}, 0.5, 0.5},       // even counts: g = 1.5, h = 1.5
        {{0.5, 4, 1}, {1, 2}, {3, 2.5}, 1.25 / 1.5, 0.25 / 1.5},  // g = -0.25, h = -1.25
    };
    for (const Case& c : cases) {
        const ScorePair s = shiftScores(c.s1, c.s2, c.s3);
        EXPECT_EQ(s, (ScorePair{c.left, c.right})) << c.s1.size() << " " << c.s2.size() << " " << c.s3.size();
    }
}

TEST(SegmentSimilarity, MedianOfDifferencesEqualsSortingThemAll)
{
    // Small and large (past the point where candidates are gathered), with
    // and without repeated values, either sample the longer.
    Rand48 g(3);
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 5}, {17, 4}, {300, 300}, {40, 900}, {900, 40},
                                         {1000, 333}};
    for (const auto& [n, m] : sizes)
        for (const bool grid : {false, true}) {
            std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(m));
            for (double& v : x) v = grid ? double(int(g.nextDouble() * 10)) / 10 : g.nextDouble() * 3;
            for (double& v : y) v = grid ? double(int(g.nextDouble() * 10)) / 10 + 0.3 : g.nextDouble() * 1e3;
            EXPECT_EQ(medianOfDifferences(x, y), bruteMedian(x, y)) << n << "x" << m << (grid ? " grid" : "");
        }
    EXPECT_TRUE(std::isnan(medianOfDifferences({}, {1.0})));
}

TEST(SegmentSimilarity, ShiftScoresEqualNumpyMedians)
{
    // similarity_check.py's triples: a grid coin, three sizes, three offsets,
    // then the values sample by sample.
    const std::vector<std::vector<double>> rows = vectorRows("shift");
    ASSERT_EQ(rows.size(), 1000u);
    Rand48 g(11);
    int bad = 0;
    for (size_t i = 0; i < rows.size() && bad < 5; ++i) {
        const bool grid = g.nextDouble() < 0.5;
        size_t sizes[3];
        double offsets[3];
        for (size_t& s : sizes) s = 1 + size_t(g.nextDouble() * 2000);
        for (double& o : offsets) o = g.nextDouble() * 2;
        std::vector<double> samples[3];
        for (int k = 0; k < 3; ++k)
            for (size_t j = 0; j < sizes[k]; ++j) {
                const double u = g.nextDouble();
                samples[k].push_back((grid ? double(int(u * 100)) / 100.0 : u) + offsets[k]);
            }
        const std::vector<double>& want = rows[i];
        const double gotG = medianOfDifferences(samples[0], samples[1]);
        const double gotH = medianOfDifferences(samples[1], samples[2]);
        const ScorePair s = shiftScores(samples[0], samples[1], samples[2]);
        if (gotG != want[0] || gotH != want[1] || s != ScorePair{want[2], want[3]}) {
            ++bad;
            ADD_FAILURE() << "triple " << i << ": g " << gotG << " vs " << want[0] << ", h " << gotH << " vs "
                          << want[1];
        }
    }
}

TEST(SegmentSimilarity, KsStatistic)
{
    EXPECT_EQ(ksStatistic({0.3, 0.1, 0.2}, {0.2, 0.3, 0.1}), 0);
    EXPECT_EQ(ksStatistic({0.1, 0.2}, {0.3, 0.4}), 1);
    EXPECT_EQ(ksStatistic({0.3, 0.4}, {0.1, 0.2}), 1);
    EXPECT_DOUBLE_EQ(ksStatistic({0.1, 0.2, 0.3, 0.4}, {0.25}), 0.5);
    // With repeated values the halving meets the middle copy first, so equal
    // samples need not give 0: the search rule is kept as it is.
    EXPECT_DOUBLE_EQ(ksStatistic({1, 1, 1}, {1, 1, 1}), 1.0 / 3);
}

TEST(SegmentSimilarity, KsStatisticEqualsScipy)
{
    // similarity_check.py's pairs (no ties): n, m, a shift, then the values.
    const std::vector<std::vector<double>> rows = vectorRows("ks");
    ASSERT_EQ(rows.size(), 1000u);
    Rand48 g(7);
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t n = 1 + size_t(g.nextDouble() * 300), m = 1 + size_t(g.nextDouble() * 300);
        const double shift = g.nextDouble() * 0.5;
        std::vector<double> a(n), b(m);
        for (double& v : a) v = g.nextDouble();
        for (double& v : b) v = g.nextDouble() + shift;
        ASSERT_NEAR(ksStatistic(a, b), rows[i][0], 1e-12) << "pair " << i;
    }
}

TEST(SegmentSimilarity, GapScores)
{
    struct Case {
        const char* what;
        uint32_t leftEnd, centreStart, centreEnd, rightStart;
        double left, right;
    };
    const Case cases[] = {
        {"touching both", 100, 100, 200, 200, 0.5, 0.5},
        {"left nearer", 90, 100, 200, 300, 101.0 / 112, 11.0 / 112},
        {"right nearer", 0, 100, 200, 201, 2.0 / 103, 101.0 / 103},
        // Bounds fitted to outermost sites can overlap a neighbour: that
        // counts as touching, not as a gap of four billion bases.
        {"left overlaps", 260, 250, 300, 400, 101.0 / 102, 1.0 / 102},
        {"right overlaps", 240, 250, 300, 290, 1.0 / 12, 11.0 / 12},
    };
    for (const Case& c : cases) {
        const JointSegment left("c", 0, c.leftEnd, nullptr, nullptr);
        const JointSegment centre("c", c.centreStart, c.centreEnd, nullptr, nullptr);
        const JointSegment right("c", c.rightStart, c.rightStart + 100, nullptr, nullptr);
        const ScorePair s = gapScores(left, centre, right);
        EXPECT_DOUBLE_EQ(s.first, c.left) << c.what;
        EXPECT_DOUBLE_EQ(s.second, c.right) << c.what;
    }
}

TEST(SegmentSimilarity, DecisionRuleDrawsTheCoinOnlyOnTies)
{
    struct Case {
        ScorePair scores;
        bool draws;
        bool left;  // when not drawn
    };
    const Case cases[] = {
        {{0.6, 0.2}, false, true}, {{0.2, 0.6}, false, false}, {{0.5, 0.5}, true, false},
        {{kNaN, 1}, true, false},  {{1, kNaN}, true, false},   {{-1, -1}, true, false},
    };
    Rand48 coin(42), mirror(42);
    for (const Case& c : cases) {
        const bool left = mergeIntoLeft(c.scores, coin);
        if (c.draws)
            EXPECT_EQ(left, mirror.nextBoolean());
        else
            EXPECT_EQ(left, c.left);
        EXPECT_EQ(coin.state(), mirror.state()) << c.scores.first << " " << c.scores.second;
    }
}

TEST(SegmentSimilarity, CoinAfterPrepare)
{
    AllelicFraction af;
    loadSites(af, sitesAt("c", {1, 2, 3}), {3});
    af.coin.nextBoolean();
    af.prepare();  // reseeds
    EXPECT_EQ(af.coin.state(), 0x5DEECE647ULL);
    // Each draw is bit 47 of the next state.
    uint64_t state = 0x5DEECE647ULL;
    std::string want, got;
    for (int i = 0; i < 32; ++i) {
        state = (state * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
        want += char('0' + (state >> 47));
        got += char('0' + af.coin.nextBoolean());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(want, "10100101101000010111100011010010");
}

TEST(SegmentSimilarity, AltFraction)
{
    EXPECT_DOUBLE_EQ(altFraction(30, 10), 0.25);
    EXPECT_EQ(altFraction(5, 0), 0);
    try {
        altFraction(0, 0);
        FAIL() << "no reads accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
}

namespace {

// Three neighbouring stretches of contig c, each with 4 targets ([s, s+10)
// every 20 bases from s = 1000, 2000, 3000) and 4 sites (s + 5 + 20 k).
struct SimilarityNeighbours : ::testing::Test {
    SimilarityNeighbours()
        : cn(concat(concat(targetsEvery("c", 1000, 1080, 20, 10), targetsEvery("c", 2000, 2080, 20, 10)),
                    targetsEvery("c", 3000, 3080, 20, 10)),
             {0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 1, 1.1, 1, 1.1})
    {
        cn.add(0, 12);
    }
    void sites(const std::vector<std::pair<int32_t, int32_t>>& counts)
    {
        std::vector<HetSite> list;
        for (size_t i = 0; i < counts.size(); ++i)
            list.push_back({"c", uint32_t(1000 * (1 + i / 4) + 5 + 20 * (i % 4)), counts[i].first, counts[i].second});
        loadSites(af, list, {int32_t(list.size())});
    }
    JointSegment at(uint32_t from, bool targets = true, bool withSites = true) const
    {
        return JointSegment("c", from, from + 80, targets ? &cn[0] : nullptr,
                            withSites ? &snpSegment(af, 0) : nullptr);
    }
    CopyNumberSet cn;
    AllelicFraction af;
};

} // namespace

TEST_F(SimilarityNeighbours, CentreWithoutSitesIsScoredByCopyRatioThenByDistance)
{
    sites({{20, 20}, {21, 19}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18},
           {23, 17}});
    const JointSegment left = at(1000), centre = at(2000, true, false), right = at(3000);
    // Left and centre hold the same values, the right ones lie 1 higher.
    EXPECT_EQ(snpSimilarityScores(af, left, centre, right), (ScorePair{-1, -1}));
    EXPECT_EQ(targetSimilarityScores(left, centre, right), (ScorePair{1, 0}));
    EXPECT_EQ(similarityScores(af, left, centre, right), (ScorePair{1, 0}));
    // A neighbour without targets: by distance (the right lies nearer).
    const JointSegment far("c", 100, 180, nullptr, nullptr);
    const JointSegment right2("c", 2090, 2100, nullptr, nullptr);
    EXPECT_EQ(targetSimilarityScores(left, centre, right2), (ScorePair{-1, -1}));
    EXPECT_EQ(similarityScores(af, far, centre, right2), gapScores(far, centre, right2));
    EXPECT_LT(similarityScores(af, far, centre, right2).first, 0.5);
}

TEST_F(SimilarityNeighbours, DecisiveSnpScoresAreReturnedWithoutCopyRatios)
{
    // Left and centre alike (alternate fractions near 0.5), the right far
    // off: KS distances 0.25 and 1.
    sites({{20, 20}, {21, 19}, {22, 18}, {23, 17}, {19, 21}, {20, 20}, {21, 19}, {22, 18}, {36, 4}, {35, 5}, {34, 6},
           {33, 7}});
    JointSegment left = at(1000), centre = at(2000), right = at(3000);
    const ScorePair snp = snpSimilarityScores(af, left, centre, right);
    const double sL = std::sqrt(2.0), sR = std::sqrt(2.0);
    EXPECT_DOUBLE_EQ(snp.first, sR * 1 / (sL * 0.25 + sR * 1));
    EXPECT_DOUBLE_EQ(snp.second, sL * 0.25 / (sL * 0.25 + sR * 1));
    // A target range no copy ratio exists for: reading it would throw.
    left.firstTarget = 100;
    left.lastTarget = 101;
    EXPECT_THROW(targetSimilarityScores(left, centre, right), RuntimeError);
    EXPECT_EQ(similarityScores(af, left, centre, right), snp);
}

TEST_F(SimilarityNeighbours, SnpStepsFallThrough)
{
    // The same alternate fractions in all three: KS 0 and 0 give (0.5, 0.5),
    // so the copy ratios decide.
    sites({{20, 20}, {21, 19}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18},
           {23, 17}});
    const JointSegment left = at(1000), centre = at(2000), right = at(3000);
    EXPECT_EQ(snpSimilarityScores(af, left, centre, right), (ScorePair{0.5, 0.5}));
    EXPECT_EQ(similarityScores(af, left, centre, right), (ScorePair{1, 0}));
    // A segment of one site: shift scores of the inverse minor fractions.
    const JointSegment one("c", 2000, 2010, &cn[0], &snpSegment(af, 0));
    ASSERT_EQ(one.siteCount, 1);
    auto inverse = [&](const JointSegment& j) {
        std::vector<double> v;
        for (int32_t i = j.firstSite; i < j.lastSite; ++i) v.push_back(1 / af.siteMinorFractionCache[size_t(i)]);
        return v;
    };
    EXPECT_EQ(snpSimilarityScores(af, left, one, right), shiftScores(inverse(left), inverse(one), inverse(right)));
}

TEST_F(SimilarityNeighbours, SiteWithoutReadsFails)
{
    sites({{20, 20}, {0, 0}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18}, {23, 17}, {20, 20}, {21, 19}, {22, 18},
           {23, 17}});
    EXPECT_THROW(snpSimilarityScores(af, at(1000), at(2000), at(3000)), RuntimeError);
}
