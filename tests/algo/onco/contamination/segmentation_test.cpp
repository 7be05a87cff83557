// The decomposition against numpy.linalg.svd, the kernel segmenter on
// planted fraction changes, and the per-contig record segmentation.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/onco/contamination/ContaminationModel.h"
#include "algo/onco/contamination/Svd.h"

namespace {

using Record = ContaminationModel::PileupRecord;

// Fills a column-major n by n matrix; 2 * 0.025 is the 0.05 of the numpy formula. The diagonal is
// 1, so the singular values of a case add up to n.
std::vector<double> gaussianKernel(const std::vector<double>& xs)
{
    const size_t n = xs.size();
    std::vector<double> k(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) k[j * n + i] = std::exp(-(xs[i] - xs[j]) * (xs[i] - xs[j]) / (2 * 0.025));
    return k;
}

// Records of one contig at positions 100, 200, ... with the alt fractions
// given (depth 100).
std::vector<Record> records(const char* contig, const std::vector<double>& fractions, uint32_t first = 100)
{
    std::vector<Record> out;
    for (size_t i = 0; i < fractions.size(); ++i) {
        Record r;
        r.contig = contig;
        r.position = first + static_cast<uint32_t>(i) * 100;
        r.allele_frequency = 0.1;
        // Rounds instead of truncating, since a product such as 0.29 * 100 can fall just under the
        // whole number.
        r.alt_count = static_cast<int32_t>(std::lround(fractions[i] * 100));
        r.ref_count = 100 - r.alt_count;
        r.depth = 100;
        out.push_back(r);
    }
    return out;
}

// n fractions alternating around a level, so the data look like sampled
// heterozygous sites.
std::vector<double> level(size_t n, double f)
{
    std::vector<double> out;
    // The cast matters: i % 5 is unsigned, and 0 - 2 would wrap. Five points in a row step from f
    // - 0.02 to f + 0.02 and average f.
    for (size_t i = 0; i < n; ++i) out.push_back(f + (static_cast<int>(i % 5) - 2) * 0.01);
    return out;
}

} // namespace

TEST(ContaminationSvd, MatchesNumpyOnKernelMatrices)
{
    // xs and numpy.linalg.svd(K)[1] for K[i][j] = exp(-(x_i - x_j)^2 / 0.05).
    struct Case {
        std::vector<double> xs, s;
    };
    const Case cases[] = {
        {{0.13414634146341464, 0.08536585365853659, 0.036585365853658534, 0.4878048780487805},
         {2.827208733598263, 0.999181811330249, 0.1707941258062042, 0.0028153292652839937}},
        {{0.2682926829268293, 0.21951219512195122, 0.17073170731707318, 0.12195121951219512, 0.07317073170731707,
          0.024390243902439025},
         {4.793344875377869, 1.0837033922353732, 0.1158473088348189, 0.006872200625221605, 0.00022879779701330077,
          3.425129703095065e-06}},
        {{0.4024390243902439, 0.35365853658536583, 0.3048780487804878, 0.25609756097560976, 0.2073170731707317,
          0.15853658536585366, 0.10975609756097561, 0.06097560975609756},
         {5.628933482289448, 1.9486956880969029, 0.37406025569270684, 0.044591148800665774, 0.0035279205754563375,
          0.00018542512198963955, 5.987946317116454e-06, 9.147651209182258e-08}},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<int32_t>(c.xs.size());
        std::vector<double> k = gaussianKernel(c.xs);
        const std::vector<double> original = k;
        svd d;
        ASSERT_TRUE(d.compute(k, n, n, 'S', 'S', true));
        EXPECT_EQ(k, original); // copied, not overwritten
        ASSERT_EQ(d.S.size(), c.s.size());
        for (size_t i = 0; i < c.s.size(); ++i) EXPECT_NEAR(d.S[i], c.s[i], 1e-10);
        // U S VT gives the matrix back.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                double v = 0;
                // Column-major storage: entry (i, l) of U is at l * n + i and entry (l, j) of VT
                // at j * n + l.
                for (int32_t l = 0; l < n; ++l) v += d.U[size_t(l * n + i)] * d.S[size_t(l)] * d.VT[size_t(j * n + l)];
                EXPECT_NEAR(v, original[size_t(j * n + i)], 1e-10);
            }
        // The singular values alone must match those of the full run. k is not read again, so this
        // call may overwrite it.
        ASSERT_TRUE(d.compute(k, n, n, 'N', 'N', false));
        for (size_t i = 0; i < c.s.size(); ++i) EXPECT_NEAR(d.S[i], c.s[i], 1e-10);
    }
    svd d;
    std::vector<double> m(4, 1.0);
    // An unsupported job letter on either side makes compute return false; 'A' is refused here
    // though LAPACK itself knows it.
    EXPECT_FALSE(d.compute(m, 2, 2, 'A', 'S', true));
    EXPECT_FALSE(d.compute(m, 2, 2, 'S', 'X', true));
}

TEST(ContaminationSegmentation, FewerThanTwoWindowsIsOneSegment)
{
    ContaminationModel::ContaminationSegmentation s;
    // 60 + 39 = 99 points, one short of the next test's 100, so even a drop from 0.5 to 0.2 is not
    // split. Segment ends are exclusive, hence 0 to 99.
    std::vector<double> f = level(60, 0.5);
    const std::vector<double> low = level(39, 0.2);
    f.insert(f.end(), low.begin(), low.end());
    s.segment(records("c1", f));
    ASSERT_EQ(s.segmentList.size(), 1u);
    EXPECT_EQ(s.segmentList[0].start, 0);
    EXPECT_EQ(s.segmentList[0].end, 99);

    // Hom sites around the het ones belong to no segment; the segment runs
    // from the first to the last het site.
    std::vector<double> withHom = {0.0, 1.0};
    withHom.insert(withHom.end(), f.begin(), f.end());
    // Two alt reads in 100 still count as hom. The het sites take indexes 2 to 100, so their
    // positions run from 300 to 10100, and this last record at 10200 stays out.
    withHom.push_back(0.02);
    s.segmentRecords(records("c1", withHom));
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].size(), 99u);
    EXPECT_EQ(s.segments[0].front().position, 300u);
    EXPECT_EQ(s.segments[0].back().position, 10100u);
}

TEST(ContaminationSegmentation, HundredPointsUseEveryPoint)
{
    // N = 100 = M: no draw, the features come from all points.
    ContaminationModel::ContaminationSegmentation s;
    std::vector<double> f = level(50, 0.48);
    const std::vector<double> low = level(50, 0.2);
    f.insert(f.end(), low.begin(), low.end());
    s.segment(records("c1", f));
    EXPECT_EQ(s.numFeatures, 100);
    EXPECT_EQ(s.features.size(), 100u);
    // The first and last points sit at the wrap of the circular windows, so neither may be a
    // changepoint.
    for (int32_t c : s.changepoints) {
        EXPECT_NE(c, 0);
        EXPECT_NE(c, 99);
    }
    ASSERT_FALSE(s.segmentList.empty());
    EXPECT_EQ(s.segmentList.front().start, 0);
    EXPECT_EQ(s.segmentList.back().end, 100);
}

TEST(ContaminationSegmentation, FindsAPlantedChange)
{
    // Two levels: the circular windows see changes at 149 and at the wrap
    // (N - 1), which is never a candidate.
    ContaminationModel::ContaminationSegmentation s;
    std::vector<double> f = level(150, 0.48);
    const std::vector<double> low = level(150, 0.25);
    f.insert(f.end(), low.begin(), low.end());
    s.segment(records("c1", f));
    ASSERT_EQ(s.segmentList.size(), 2u);
    // The end is exclusive, so a last high point at 149 gives 150; the tolerance allows a boundary
    // up to two points off.
    EXPECT_NEAR(s.segmentList[0].end, 150, 2);
    EXPECT_EQ(s.segmentList[1].end, 300);
    for (int32_t c : s.changepoints) {
        EXPECT_NE(c, 0);
        EXPECT_NE(c, 299);
    }
    // The same input gives the same answer (the generator is reseeded).
    const auto first = s.segmentList;
    // first is a copy, because this call fills segmentList anew.
    s.segment(records("c1", f));
    ASSERT_EQ(s.segmentList.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(s.segmentList[i].end, first[i].end);
}

TEST(ContaminationSegmentation, CircularCostWrapsAround)
{
    ContaminationModel::ContaminationSegmentation s;
    std::vector<double> f = level(120, 0.45);
    // The low values land on 0, 7, ... 119, so the wrapped range below mixes the fractions 0.46,
    // 0.15, 0.15 and 0.44 instead of near-equal points.
    for (size_t i = 0; i < f.size(); i += 7) f[i] = 0.15;
    s.segment(records("c1", f));
    const int32_t n = s.numPoints;
    // [n - 2, 2) is {n-2, n-1, 0, 1}.
    double norms = 0;
    std::vector<double> sum(s.features[0].size(), 0.0);
    for (int32_t i : {n - 2, n - 1, 0, 1}) {
        norms += s.featureNorms[size_t(i)];
        for (size_t l = 0; l < sum.size(); ++l) sum[l] += s.features[size_t(i)][l];
    }
    double sq = 0;
    for (double v : sum) sq += v * v;
    // The cost of a range is the sum of its norms minus the squared length of its summed features
    // over the point count, here 4. The expected value comes from the segmenter's own features, so
    // it does not depend on which points were drawn.
    EXPECT_NEAR(s.cost(n - 2, 2), norms - sq / 4, 1e-9);
    // An end past n names the same range: n + 2 wraps to 2.
    EXPECT_NEAR(s.cost(n - 2, n + 2), norms - sq / 4, 1e-9);
}

TEST(ContaminationSegmentation, ContigOfHomSitesHasNoSegment)
{
    ContaminationModel::ContaminationSegmentation s;
    std::vector<Record> all = records("c1", std::vector<double>(30, 0.0));
    // The first block ends at position 3000, so starting at 5000 keeps c1 in order. Fractions 0
    // and 1 cover both kinds of hom site.
    const std::vector<Record> alt = records("c1", std::vector<double>(30, 1.0), 5000);
    all.insert(all.end(), alt.begin(), alt.end());
    const std::vector<Record> het = records("c2", level(20, 0.4));
    all.insert(all.end(), het.begin(), het.end());
    s.segmentRecords(all);
    // c1 must not add an empty segment, and the 20 het sites of c2 still form one.
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_STREQ(s.segments[0].front().contig, "c2");
    EXPECT_EQ(s.segments[0].size(), 20u);
}
