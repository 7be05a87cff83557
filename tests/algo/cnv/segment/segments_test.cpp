// Copy-ratio segmentation: preparation, the arc statistics, the split search
// with its permutation tests and the undoing of splits, on hand-made
// profiles. Reference figures come from the R segmentation package
// (trimmed variance, smoothing) run on the same numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segment/MTRandom.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundary.h"
#include "base/Error.h"

namespace {

// Probes for the values, contig by contig as given; owns the targets.
struct Profile {
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<const Target*> probes;
    std::vector<double> values;

    void add(const std::string& contig, const std::vector<double>& v)
    {
        for (double x : v) {
            auto t = std::make_unique<Target>();
            t->contig = contig;
            t->start = static_cast<int32_t>(targets.size()) * 1000;
            t->stop = t->start + 100;
            t->name = 't' + std::to_string(targets.size());
            probes.push_back(t.get());
            targets.push_back(std::move(t));
            values.push_back(x);
        }
    }
};

// A deterministic wobble in [-amp, amp], so that profiles need no generator.
std::vector<double> noisy(int n, double level, double amp, int phase = 0)
{
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = level + amp * std::sin(1.7 * (i + phase) + 0.3 * (i + phase) * (i + phase));
    return v;
}

std::vector<std::pair<int32_t, int32_t>> ranges(const Segments& s)
{
    std::vector<std::pair<int32_t, int32_t>> r;
    for (const auto& seg : s.segmentList) r.emplace_back(seg->start, seg->end);
    return r;
}

}  // namespace

TEST(CnvSegments, TrimmedSDEqualsTheReference)
{
    Profile p;
    p.add("c", {0.1, 0.5, -0.3, 2.0, 0.25, 0.3, -1.0, 0.7, 0.05, 0.0, 0.4});
    Segments s(p.probes, p.values.data());
    EXPECT_NEAR(s.trimmedSD(0.025), 0.9713616202083285, 1e-12);
    // A trim above one half keeps nothing.
    EXPECT_EQ(s.trimmedSD(0.6), 0.0);
    EXPECT_THROW(s.trimmedSD(1.5), RuntimeError);
}

TEST(CnvSegments, PrepareDropsAndRefuses)
{
    Profile p;
    p.add("c", {1, 0, 2, -1, 4});
    Segments s(p.probes, p.values.data());
    s.prepare(false, true);
    ASSERT_EQ(s.n, 3);
    EXPECT_EQ(s.probes[1]->name, "t2");
    EXPECT_EQ(s.values, (std::vector<double>{0, 1, 2}));

    Segments none(std::vector<const Target*>{}, nullptr);
    EXPECT_THROW(none.prepare(true, false), RuntimeError);

    Profile split;
    split.add("a", {1, 2});
    split.add("b", {1, 2});
    split.add("a", {1, 2});
    Segments twice(split.probes, split.values.data());
    try {
        twice.prepare(false, false);
        FAIL() << "a contig in two stretches was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("contig a"), std::string::npos) << e.what();
    }
}

TEST(CnvSegments, SmoothingPullsOutliersToTheirWindow)
{
    Profile p;
    std::vector<double> v = noisy(30, 0, 0.1);
    v[15] = 5;  // far above its neighbours
    p.add("c", v);
    p.add("d", {3});  // a run of one: no neighbours, so value - margin
    Segments s(p.probes, p.values.data());
    const double sd = s.trimmedSD(0.025);
    s.prepare(true, false);
    // Pulled to its window's median plus the margin.
    std::vector<double> window(v.begin() + 5, v.begin() + 26);
    EXPECT_NEAR(s.values[15], median(window.data(), window.size(), true) + 2 * sd, 1e-12);
    EXPECT_NEAR(s.values[30], 3 - 2 * sd, 1e-12);
    for (int i : {0, 5, 29}) EXPECT_EQ(s.values[i], v[i]);
}

TEST(CnvSegment, ValueAndRange)
{
    Profile p;
    p.add("c", {1, 2, 3, 4, 5});
    Segments s(p.probes, p.values.data());
    Segment seg("c", 1, 4, &s);
    EXPECT_EQ(seg.value(1), 2);
    EXPECT_EQ(seg.value(3), 4);
    for (int32_t bad : {0, 4}) EXPECT_THROW(seg.value(bad), InvalidArgument);
    Segment empty(&s);
    empty.end = empty.count = 1;
    EXPECT_THROW(empty.value(0), InvalidArgument);

    // Shrinking the end keeps the working values; growing re-copies them.
    seg.values[0] = 100;
    seg.setRange(1, 3);
    EXPECT_EQ(seg.values, (std::vector<double>{100, 3}));
    seg.setRange(1, 5);
    EXPECT_EQ(seg.values, (std::vector<double>{2, 3, 4, 5}));
}

TEST(CnvSegment, ArcStatistics)
{
    Profile p;
    std::vector<double> v(60, 0.0);
    for (int i = 20; i < 35; ++i) v[i] = 1;
    p.add("c", v);
    Segments s(p.probes, p.values.data());
    // All equal: no arc.
    Segment flat("c", 0, 20, &s);
    flat.centre();
    EXPECT_EQ(flat.maxArcValue(), 0.0);

    Segment whole("c", 0, 60, &s);
    whole.centre();
    auto arc = whole.maxArcStatistic();
    EXPECT_EQ(arc->start, 20);
    EXPECT_EQ(arc->end, 35);
    EXPECT_GT(arc->statistic, 49);
    // A step at the first probe comes back as its complement, ending at the end.
    std::vector<double> left(30, 0.0);
    for (int i = 0; i < 10; ++i) left[i] = 2;
    Profile q;
    q.add("c", left);
    Segments sq(q.probes, q.values.data());
    Segment first("c", 0, 30, &sq);
    first.centre();
    auto back = first.maxArcStatistic();
    EXPECT_EQ(back->start, 10);
    EXPECT_EQ(back->end, 30);
    // Short arcs: the 15-probe bump is longer than K = 10 but its complement is not.
    EXPECT_LT(whole.maxShortArcStatistic(10), arc->statistic);
    EXPECT_GT(whole.maxShortArcStatistic(15), 0.0);
    // K below w: only block extremes.
    EXPECT_GE(whole.maxShortArcStatistic(1), 0.0);
}

TEST(CnvSegment, SplitSearchEdges)
{
    Profile p;
    p.add("c", {0, 1, 5});
    Segments s(p.probes, p.values.data());
    // Fewer than 2w probes: unchanged and uncentred.
    auto list = Segment::findSplits(std::make_unique<Segment>("c", 0, 3, &s));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->values, (std::vector<double>{0, 1, 5}));

    // A clear step of 20 probes a side splits without any draw (and its
    // flat pieces need no test).
    Profile step;
    std::vector<double> v(20, 0.0);
    v.resize(40, 3.0);
    step.add("c", v);
    MTRandom used(25), fresh(25);
    Segments t(step.probes, step.values.data(), &used);
    auto pieces = Segment::findSplits(std::make_unique<Segment>("c", 0, 40, &t));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0]->end, 20);
    EXPECT_EQ(used.next(), fresh.next());
}

TEST(CnvSegment, TwoSamplePValue)
{
    Profile p;
    std::vector<double> v(10, 0.0);
    for (double x : noisy(10, 5, 0.1)) v.push_back(x);
    for (int i = 0; i < 10; ++i) v[i] = 0.1 * std::sin(i);
    p.add("c", v);
    Segments s(p.probes, p.values.data());
    Segment seg("c", 0, 20, &s);
    MTRandom used(25), fresh(25);
    EXPECT_EQ(twoSamplePValue(seg, 1, 19, v.data(), used), 1.0);
    EXPECT_EQ(twoSamplePValue(seg, 10, 10, v.data(), used), 0.0);
    EXPECT_EQ(used.next(), fresh.next());  // neither drew
    seg.params.nperm = 0;
    EXPECT_EQ(twoSamplePValue(seg, 5, 15, v.data(), used), 0.0);
}

TEST(CnvSegments, SegmentsInNameOrderListsInProbeOrder)
{
    Profile p;
    std::vector<double> a = noisy(40, 0, 0.05);
    for (int i = 20; i < 40; ++i) a[i] += 2;
    p.add("chr2", a);
    p.add("chr10", noisy(30, 1, 0.05, 3));
    MTRandom random(25);
    Segments s(p.probes, p.values.data(), &random);
    s.prepare(true, false);
    s.segment();
    ASSERT_EQ(s.segmentList.size(), 3u);
    EXPECT_EQ(s.segmentList[0]->contig, "chr2");
    EXPECT_EQ(s.segmentList[2]->contig, "chr10");
    EXPECT_EQ(ranges(s), (std::vector<std::pair<int32_t, int32_t>>{{0, 20}, {20, 40}, {40, 70}}));
    EXPECT_NEAR(std::log2(s.segmentList[2]->mean), 1.0, 0.02);
}

TEST(CnvSegments, NoPermutationsSplitsEveryTestedArc)
{
    Profile p;
    p.add("c", noisy(40, 0, 0.3));
    auto run = [&](int32_t nperm) {
        MTRandom random(25);
        Segments s(p.probes, p.values.data(), &random);
        s.params.method = SegmentParams::Method::kPermutation;
        s.params.nperm = nperm;
        s.prepare(false, false);
        s.segment();
        return s.segmentList.size();
    };
    EXPECT_EQ(run(1000), 1u);
    EXPECT_GT(run(0), 5u);
}

TEST(CnvSegments, UndoRules)
{
    // Two segments with means 0 and d over 10 probes each: pruning merges
    // them only when the merged residual lies between (1 + u) and (1 + 2u)
    // times the split one.
    Profile p;
    std::vector<double> v;
    for (int i = 0; i < 20; ++i) v.push_back(i % 2 ? 1.0 : -1.0);  // residual 20
    p.add("c", v);
    struct Case {
        double step;
        size_t after;
    } cases[] = {{0.2, 2}, {0.55, 1}, {0.9, 2}};
    // Merged residual: 20 + 5 step^2; ratios 1.01, 1.076, 1.2 against u = 0.05.
    for (const Case& c : cases) {
        Segments s(p.probes, p.values.data());
        for (int i = 10; i < 20; ++i) s.values[i] += c.step;
        SegmentList list;
        list.push_back(std::make_unique<Segment>("c", 0, 10, &s));
        list.push_back(std::make_unique<Segment>("c", 10, 20, &s));
        s.pruneUndo(list);
        EXPECT_EQ(list.size(), c.after) << "step " << c.step;
        if (list.size() == 1) {
            EXPECT_EQ(list[0]->end, 20);
        }
    }

    // SD rule: equal median gaps merge the left pair first; a trimmed SD
    // of 0 never merges.
    Profile q;
    q.add("c", {0, 0, 0, 1, 1, 1, 2, 2, 2});
    for (double sd : {0.0, 0.5}) {
        Segments s(q.probes, q.values.data());
        s.trimmedStdDev = sd;
        s.params.undoSD = 3;
        SegmentList list;
        for (int i = 0; i < 3; ++i) list.push_back(std::make_unique<Segment>("c", 3 * i, 3 * i + 3, &s));
        s.sdUndo(list);
        if (sd == 0.0) {
            EXPECT_EQ(list.size(), 3u);
        } else {
            // The left pair first; then medians 0.5 and 2 are 1.5 apart, not below 3 SD.
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0]->end, 6);
        }
    }
    Profile r;
    r.add("c", {0, 0, 1, 1, 2, 2});
    Segments s(r.probes, r.values.data());
    s.trimmedStdDev = 0.3;  // 0.9: 1 apart is not small
    SegmentList one;
    one.push_back(std::make_unique<Segment>("c", 0, 6, &s));
    s.sdUndo(one);
    s.pruneUndo(one);
    EXPECT_EQ(one.size(), 1u);
}

TEST(CnvSegments, SettingsOfOneRunDoNotChangeAnother)
{
    Profile p;
    std::vector<double> v = noisy(300, 0, 0.4);
    for (int i = 100; i < 130; ++i) v[i] += 0.5;
    for (int i = 200; i < 204; ++i) v[i] -= 1.2;
    p.add("c", v);
    auto run = [&](int32_t nperm, double alpha) {
        MTRandom random(25);
        Segments s(p.probes, p.values.data(), &random);
        s.params.nperm = nperm;
        s.params.alpha = alpha;
        s.params.method = SegmentParams::Method::kPermutation;
        s.prepare(true, false);
        s.segment();
        return ranges(s);
    };
    // The second needs a longer table than the first.
    const auto small = run(1000, 0.01);
    const auto large = run(1000, 0.05);
    EXPECT_EQ(run(1000, 0.01), small);
    EXPECT_EQ(run(1000, 0.05), large);
    EXPECT_EQ(stoppingBoundary(1000, 0.05, 0.05).size(), 51u * 52u / 2u);
}
