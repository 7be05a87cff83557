// The fitter's cases, the depth filter and the three tables' bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/contamination/ContaminationModel.h"

namespace {

using Record = ContaminationModel::PileupRecord;
using Contamination = ContaminationModel::Contamination;

Record rec(const char* contig, uint32_t pos, int ref, int alt, double af = 0.1, int other = 0)
{
    Record r;
    r.contig = contig;
    r.position = pos;
    r.ref_count = ref;
    r.alt_count = alt;
    r.other_alt_count = other;
    r.depth = ref + alt + other;
    r.allele_frequency = af;
    return r;
}

std::string written(bool (*write)(FILE*, const std::string&, const std::vector<Record>&), const std::vector<Record>& r)
{
    FILE* f = std::tmpfile();
    EXPECT_TRUE(write(f, "S1", r));
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    std::fclose(f);
    return out;
}

template <class F>
std::string capture(F&& f)
{
    FILE* file = std::tmpfile();
    EXPECT_TRUE(f(file));
    std::rewind(file);
    std::string out;
    for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
    std::fclose(file);
    return out;
}

} // namespace

TEST(ContaminationFit, NoRecordsGiveZeroAndOne)
{
    // Tumour-only with an empty tumour list.
    Contamination t({});
    t.fit();
    t.estimate(t);
    EXPECT_EQ(t.contamination, 0);
    EXPECT_EQ(t.error, 1);
    EXPECT_TRUE(t.segmentation.segments.empty());

    // A normal with records against an empty tumour: the normal's own fit.
    std::vector<Record> normal;
    for (uint32_t i = 0; i < 40; ++i) normal.push_back(rec("c1", 100 * i, 20, 20));
    Contamination n(normal);
    n.fit();
    const double own = n.contamination;
    n.estimate(t);
    EXPECT_EQ(n.contamination, own);
    EXPECT_EQ(n.error, 1);
}

TEST(ContaminationFit, NoSegmentFallsBackToLowFractionSites)
{
    // Only hom-ref sites with a few contaminating alt reads: no het site,
    // no segment; the estimate comes from the low-fraction sites.
    std::vector<Record> t;
    for (uint32_t i = 0; i < 200; ++i) t.push_back(rec("c1", 100 * i, 98, i % 2 ? 2 : 0, 0.1));
    Contamination c(t);
    c.fit();
    EXPECT_TRUE(c.minorAlleleFractions.empty());
    EXPECT_TRUE(c.segmentation.segments.empty());
    c.estimate(c);
    // 200 alt reads over sum(depth * f) = (100 * 98 + 100 * 100) * 0.1 (no
    // other bases, so no error correction).
    EXPECT_NEAR(c.contamination, 200.0 / 1980, 1e-12);
    EXPECT_LT(c.error, 1);
}

TEST(ContaminationFit, HomAltSiteTheTumourLacksIsSkipped)
{
    Contamination g({});
    g.segmentation.segments = {{rec("c1", 100, 0, 30), rec("c1", 200, 0, 30), rec("c1", 300, 0, 30)}};
    g.minorAlleleFractions = {0.45};
    Contamination t({rec("c1", 100, 1, 29), rec("c1", 250, 0, 30), rec("c1", 300, 2, 28)});
    // Site 200 is missing in T: the cursor stays on 250, then 300 matches.
    EXPECT_EQ(g.matchSites({{0, 1, 2}}, t), (std::vector<size_t>{0, 2}));
    // Another contig first: the cursor moves to it.
    Contamination t2({rec("c0", 100, 1, 1), rec("c1", 100, 1, 29)});
    EXPECT_EQ(g.matchSites({{0}}, t2), (std::vector<size_t>{1}));
    // An empty selection matches nothing.
    EXPECT_TRUE(g.matchSites({{}}, t).empty());
}

TEST(ContaminationFit, StopsAtTheFirstXThatHolds)
{
    // One segment of hom-alt sites, a tenth with one ref read and a tenth
    // with one other base: mode ALT at x = 0.4 already meets the stopping
    // rule, so its value is the answer.
    std::vector<Record> hom;
    for (uint32_t i = 0; i < 400; ++i)
        hom.push_back(rec("c1", 100 * i, i % 10 == 0 ? 1 : 0, 50, 0.15, i % 10 == 1 ? 1 : 0));
    Contamination g(hom);
    g.segmentation.segments = {hom};
    g.minorAlleleFractions = {0.45};
    g.estimate(g);
    int64_t depth = 0, other = 0;
    double w = 0, v = 0;
    for (const Record& r : hom) {
        depth += r.depth;
        other += r.other_alt_count;
        w += r.depth * (1 - 0.15);
    }
    const double e = 1.5 * static_cast<double>(other) / static_cast<double>(depth);
    const double c = static_cast<double>(40 - std::llround(static_cast<double>(depth) * e / 3)) / w;
    for (const Record& r : hom) v += (c * 0.15 * r.depth + 1 - c) * (c * 0.85 * r.depth);
    EXPECT_NEAR(g.contamination, c, 1e-12);
    EXPECT_NEAR(g.error, std::sqrt(v) / w, 1e-12);
    EXPECT_LT(g.error, 0.2 * g.contamination + 0.001);
    EXPECT_GT(g.contamination, 0);
}

TEST(ContaminationFit, LikelihoodsAtTheBounds)
{
    // errorRate 0 and contamination 0 reach p = 0 and p = 1: the limit.
    Contamination c({rec("c1", 1, 10, 0, 0.2)});
    EXPECT_EQ(c.errorRate, 0);
    double l[4];
    c.genotypeLikelihoods(rec("c1", 1, 10, 0, 0.2), 0, 0.5, l);
    EXPECT_NEAR(l[Contamination::kHomRef], 0.64, 1e-12);
    EXPECT_EQ(l[Contamination::kHomAlt], 0);
    c.genotypeLikelihoods(rec("c1", 1, 0, 10, 0.2), 0, 0.5, l);
    EXPECT_EQ(l[Contamination::kHomRef], 0);
    EXPECT_NEAR(l[Contamination::kHomAlt], 0.04, 1e-12);
    for (double v : l) EXPECT_FALSE(std::isnan(v));
}

TEST(ContaminationFit, ErrorRateSumsDoNotOverflow)
{
    // Depths whose sum passes 2^31.
    std::vector<Record> deep(300, rec("c1", 1, 5000000, 2000000, 0.1, 100000));
    Contamination c(deep);
    EXPECT_NEAR(c.errorRate, 1.5 * 100000.0 / 7100000.0, 1e-12);
}

TEST(ContaminationDepthFilter, BoundsFromMeanAndMedian)
{
    ContaminationModel::Param p;
    // Two depths above min_depth: the median is their average (30), lower
    // bound max(15, 10); upper 3 * 30.
    std::vector<Record> r = {rec("c1", 1, 20, 0), rec("c1", 2, 40, 0), rec("c1", 3, 5, 0), rec("c1", 4, 15, 0, 0.1, 0)};
    r[3].ref_count = 10; // depth 10: not above min_depth
    r[3].alt_count = 0;
    ContaminationModel::depthFilter(r, p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].position, 1u);
    EXPECT_EQ(r[1].position, 2u);

    std::vector<Record> none = {rec("c1", 1, 5, 0)};
    ContaminationModel::depthFilter(none, p);
    EXPECT_TRUE(none.empty());

    // A depth of exactly the upper bound is dropped.
    std::vector<Record> edge = {rec("c1", 1, 12, 0), rec("c1", 2, 12, 0), rec("c1", 3, 12, 0), rec("c1", 4, 100, 0)};
    ContaminationModel::depthFilter(edge, p); // mean 34, upper 102; median 12, lower 10
    EXPECT_EQ(edge.size(), 4u);
}

TEST(ContaminationTables, Bytes)
{
    EXPECT_EQ(capture([](FILE* f) { return ContaminationModel::writeContaminationTable(f, "T", 0.0123456789012, 1); }),
              "sample\tcontamination\terror\nT\t0.0123456789\t1\n");
    EXPECT_EQ(capture([](FILE* f) { return ContaminationModel::writeContaminationTable(f, "T", 0, 1); }),
              "sample\tcontamination\terror\nT\t0\t1\n");

    const std::vector<Record> pile = {rec("c1", 99, 3, 2, 0.05), rec("c1", 150, 0, 0, 0.123456),
                                      rec("c2", 7, 0, 0, 0.123456)};
    std::vector<Record> withExcluded = pile;
    withExcluded[2].excluded_count = 2;
    EXPECT_EQ(written(&ContaminationModel::writePileupTable, withExcluded),
              "#<METADATA>SAMPLE=S1\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
              "c1\t100\t3\t2\t0\t0.05\nc2\t8\t0\t0\t0\t0.123\n");

    EXPECT_EQ(capture([&](FILE* f) {
                  return ContaminationModel::writeSegmentationTable(f, "T", {{pile[0], pile[1]}, {pile[2]}},
                                                                    {0.45, 0.1234567890123});
              }),
              "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\nc1\t100\t151\t0.45\n"
              "c2\t8\t8\t0.123456789\n");
    EXPECT_EQ(capture([](FILE* f) { return ContaminationModel::writeSegmentationTable(f, "T", {}, {}); }),
              "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n");
}
