// Signature clustering: distances, merging, normalising indels, joining a
// read's gaps, the tree merge and its blocked roots, depth annotation and
// filter bits, groups, the pool, and the pruned pair enumeration against
// the full one. Cases are small hand-made signatures and candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/longread/SvCluster.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"

namespace {

// Tests the clustering from its smallest rules up to whole runs. Distance and merge are checked on
// bare candidates, then signatures are sent through cluster() to see how they are grouped,
// normalised, joined and annotated, and random input finally compares two ways of computing the
// same result. Fixture holds the settings and depth tables, which a test changes before make()
// builds an SvCluster from them. Signatures carry views of read names, so every test has to keep
// the strings alive while it clusters.
const std::vector<Contig> kContigs = {{"c1", 0, 1000000}, {"c2", 0, 1000000}};

struct Fixture {
    DiveZadaRE::Param param;
    // Depth 30 throughout, one value per 100 bases plus two at the end, raises neither depth
    // filter, so a test that wants one has to change the table.
    std::vector<std::vector<uint64_t>> coverage{std::vector<uint64_t>(10002, 30), std::vector<uint64_t>(10002, 30)};
    uint64_t avgReadLen = 10000;
    SvCluster make(thread_coop* pool = nullptr) const
    {
        return SvCluster(kContigs, param, coverage, avgReadLen, pool, 0);
    }
};

// Both ranges start as the single points pos0 and pos1. A test that needs wider ones sets min and
// max afterwards.
SVCandidate cand(uint32_t pos0, bool neg0, uint32_t pos1, bool neg1, int32_t len, bool split, int32_t contig1 = 0)
{
    SVCandidate c;
    c.pos0 = pos0;
    c.neg0 = neg0;
    c.contig1 = contig1;
    c.pos1 = pos1;
    c.neg1 = neg1;
    c.len = len;
    c.split = split;
    c.min0 = c.max0 = pos0;
    c.min1 = c.max1 = pos1;
    return c;
}

// Both ends lie on contig 0. The name is kept as a view, so the caller's string must outlive the
// signature.
SvEdgeSignature sig(int32_t pos0, bool neg0, int32_t pos1, bool neg1, int32_t len, bool split, std::string_view name)
{
    return SvEdgeSignature{0, pos0, neg0, 0, pos1, neg1, len, split, name};
}

// The value 1000 stands for pairs that cannot belong together, far above the merge distances of up
// to 6 used in these tests.
TEST(SvClusterDistance, ExamplesAndKinds)
{
    Fixture f;
    const SvCluster sc = f.make();
    const struct {
        SVCandidate a, b;
        double want;
    } cases[] = {
        {cand(1000, true, 2000, false, 0, true), cand(1010, true, 2010, false, 0, true), 0.01},
        {cand(5000, true, 5000, false, 300, true), cand(5050, true, 5050, false, 320, true), 0.46875},
        {cand(1000, false, 3000, true, 1500, false), cand(1100, false, 3300, true, 1600, false), 2.4},
        // neg0 differs; split differs; contigs differ
        {cand(1000, true, 2000, false, 0, true), cand(1000, false, 2000, false, 0, true), 1000},
        {cand(1000, false, 3000, true, 1500, false), cand(1000, false, 3000, true, 1500, true), 1000},
        {cand(1000, true, 2000, false, 0, true, 1), cand(1000, true, 2000, false, 0, true), 1000},
        // an insertion against a deletion
        {cand(5000, true, 5000, false, 300, true), cand(5000, true, 6000, false, 0, true), 1000},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sc.candidateDistance(c.a, c.b), c.want, 1e-9);
        // The distance must not depend on which candidate comes first, or the order of the list
        // would decide what is linked.
        EXPECT_NEAR(sc.candidateDistance(c.b, c.a), c.want, 1e-9);
    }
    // Both extents and lengths zero: not a number, so never linked.
    EXPECT_TRUE(std::isnan(sc.candidateDistance(cand(7, true, 7, false, 0, true), cand(7, true, 7, false, 0, true))));
}

TEST(SvClusterMerge, WeightsRangesAndReads)
{
    SVCandidate a = cand(1000, true, 2000, false, 0, true);
    a.support = 3;
    a.reads["r1"] = {1, 2, 3, 4};
    SVCandidate b = cand(1100, true, 2100, false, 10, true);
    b.min0 = 900;
    b.max1 = 2200;
    b.reads["r1"] = {9, 9, 9, 9};
    b.reads["r2"] = {5, 6, 7, 8};
    // Candidate b keeps the default support of 1, so the weights are 3/4 and 1/4. Support is a sum
    // and not a count of distinct reads: it ends at 4 with two read entries.
    mergeCandidate(a, b);
    EXPECT_EQ(a.support, 4);
    EXPECT_EQ(a.pos0, 1025u); // 0.75 * 1000 + 0.25 * 1100
    EXPECT_EQ(a.pos1, 2025u);
    EXPECT_EQ(a.len, 2); // 2.5 truncated
    EXPECT_EQ(a.min0, 900u);
    EXPECT_EQ(a.max1, 2200u);
    ASSERT_EQ(a.reads.size(), 2u);
    // A read present on both sides keeps the entry of the candidate merged into; b's nines are
    // dropped.
    EXPECT_EQ(a.reads["r1"], (ReadEvidence{1, 2, 3, 4}));
}

// Three reads carrying the same signatures, clustered as one group.
std::vector<SVCandidate> clusterReads(const Fixture& f, const std::vector<SvEdgeSignature>& perRead)
{
    // A deque does not move its strings when it grows, so earlier views stay valid; a vector could
    // relocate them. Being static, it also keeps the names alive after the return.
    static std::deque<std::string> names;
    std::deque<SvEdgeSignature> sigs;
    for (const char* r : {"ra", "rb", "rc"}) {
        names.push_back(r);
        for (SvEdgeSignature s : perRead) {
            s.name = names.back();
            sigs.push_back(s);
        }
    }
    // Groups are cut where neighbouring signatures jump, so the queue has to be in signatureLess
    // order before cluster() sees it.
    std::stable_sort(sigs.begin(), sigs.end(), signatureLess);
    std::deque<SVCandidate> out;
    f.make().cluster(sigs, out);
    return {out.begin(), out.end()};
}

TEST(SvClusterFine, NormalisesInsertionsAndDeletions)
{
    Fixture f;
    // 300 bases inserted over a span of 10 leave a net length of 290, placed at the middle of 100
    // and 110. The span itself becomes the range of both ends.
    const auto ins = clusterReads(f, {sig(100, true, 110, false, 300, true, "")});
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_EQ(ins[0].pos0, 105u);
    EXPECT_EQ(ins[0].pos1, 105u);
    EXPECT_EQ(ins[0].len, 290);
    EXPECT_EQ(ins[0].min0, 100u);
    EXPECT_EQ(ins[0].max0, 110u);
    EXPECT_EQ(ins[0].min1, 100u);
    EXPECT_EQ(ins[0].max1, 110u);
    EXPECT_EQ(ins[0].support, 3);
    // The evidence holds the read's own numbers and not the normalised ones: both positions, the
    // raw length and then the net length.
    EXPECT_EQ(ins[0].reads.at("ra"), (ReadEvidence{100, 110, 300, 290}));

    // The 10 inserted bases are taken off the deletion, half at each end: 1000 + 5 and 5000 - 5,
    // which leaves 3990 deleted bases. Each range reaches 10 bases inward from the raw end.
    const auto del = clusterReads(f, {sig(1000, true, 5000, false, 10, true, "")});
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].pos0, 1005u);
    EXPECT_EQ(del[0].pos1, 4995u);
    EXPECT_EQ(del[0].len, 0);
    EXPECT_EQ(del[0].min0, 1000u);
    EXPECT_EQ(del[0].max0, 1010u);
    EXPECT_EQ(del[0].min1, 4990u);
    EXPECT_EQ(del[0].max1, 5000u);
    EXPECT_EQ(del[0].reads.at("rb"), (ReadEvidence{1000, 5000, 10, 3990}));
}

TEST(SvClusterFine, JoinsGapsOfOneReadWithinLinkLen)
{
    Fixture f;
    // 500 bases apart: one insertion whose length counts the aligned bases between.
    auto got = clusterReads(f, {sig(1000, true, 1000, false, 300, true, ""), sig(1500, true, 1500, false, 200, true, "")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pos0, 1250u);
    EXPECT_EQ(got[0].len, 500); // 300 + 500 + 200 inserted over a 500-base span
    // The joined signature runs from 1000 to 1500 with a raw length of 1000; less the span of 500,
    // the net length is 500.
    EXPECT_EQ(got[0].reads.at("ra"), (ReadEvidence{1000, 1500, 1000, 500}));
    // 1000 bases apart: two events.
    got = clusterReads(f, {sig(1000, true, 1000, false, 300, true, ""), sig(2000, true, 2000, false, 200, true, "")});
    // The limit is strict: a distance equal to link_len already keeps the two insertions apart.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].len, 300);
    EXPECT_EQ(got[1].len, 200);
    // A gap on the next contig is no neighbour, however small its position:
    // joined, both would take an unusable shape and be lost.
    SvEdgeSignature other = sig(100, true, 100, false, 250, true, "");
    other.contig0 = other.contig1 = 1;
    got = clusterReads(f, {sig(50000, true, 50000, false, 300, true, ""), other});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].contig0, 0);
    EXPECT_EQ(got[0].len, 300);
    EXPECT_EQ(got[1].contig0, 1);
    EXPECT_EQ(got[1].len, 250);
}

TEST(SvClusterFine, SegmentsLongerThanLinkLenOnly)
{
    Fixture f;
    // The two lengths sit on both sides of the bound: 1000 equals link_len and is dropped, 1001 is
    // kept.
    for (const int32_t len : {1000, 1001}) {
        const auto got = clusterReads(f, {sig(1000, false, 1000 + len, true, len, false, "")});
        EXPECT_EQ(got.size(), len > f.param.link_len ? 1u : 0u) << len;
        if (!got.empty()) {
            EXPECT_FALSE(got[0].split);
            // Three supporting reads would set kFilterLowSupport on an annotated deletion or
            // insertion, so a 0 shows that the step was passed over.
            EXPECT_EQ(got[0].filter, 0); // segments are not annotated
        }
    }
}

TEST(SvClusterFine, TooFewSignaturesGiveNothing)
{
    Fixture f;
    std::deque<std::string> names{"a", "b"};
    // Two signatures fall short of the default least count, while the three from clusterReads are
    // enough.
    std::deque<SvEdgeSignature> sigs{sig(100, true, 110, false, 300, true, names[0]),
                                     sig(100, true, 110, false, 300, true, names[1])};
    std::deque<SVCandidate> out;
    f.make().cluster(sigs, out);
    EXPECT_TRUE(out.empty());
    // An empty queue with no least count: nothing, no crash. A debug group
    // past the last is refused, naming the groups there are.
    f.param.min_sv_cluster = 0;
    sigs.clear();
    f.make().cluster(sigs, out);
    EXPECT_TRUE(out.empty());
    f.param.debug_group = 5;
    // With no groups the message offers -1 to -1, with one group -1 to 0. The expected text
    // computes this in int, since size_t(0) - 1 would wrap.
    for (const size_t count : {size_t(0), size_t(1)}) {
        sigs.assign(count, sig(100, true, 110, false, 300, true, names[0]));
        try {
            f.make().cluster(sigs, out);
            ADD_FAILURE() << "debug_group 5 accepted with " << count << " groups";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), "DiveZadaRE: invalid debug_group 5 (expected -1 to " +
                                                 std::to_string(int(count) - 1) + ": the signatures form " +
                                                 std::to_string(count) + " groups)");
        }
        EXPECT_TRUE(out.empty());
    }
}

TEST(SvClusterGroups, CutOnlyAfterMinGroupSizeAtAJump)
{
    Fixture f;
    std::deque<std::string> names{"r"};
    std::deque<SvEdgeSignature> sigs;
    // Steps of 5 bases contain no jump, so the number of signatures alone must not split the
    // group.
    for (int i = 0; i < 5000; ++i) sigs.push_back(sig(1000 + 5 * i, true, 2000 + 5 * i, false, 0, true, names[0]));
    EXPECT_EQ(f.make().cutGroups(sigs).size(), 1u);
    // A jump of more than max_group_gap after 5000 signatures cuts; one of
    // exactly max_group_gap does not.
    sigs.push_back(sig(sigs.back().pos0 + 10000, true, sigs.back().pos1 + 10000, false, 0, true, names[0]));
    EXPECT_EQ(f.make().cutGroups(sigs).size(), 1u);
    // Here pos0 moves by 10001 while pos1 stays, so a jump at one end is enough to cut.
    sigs.push_back(sig(sigs.back().pos0 + 10001, true, sigs.back().pos1, false, 0, true, names[0]));
    const auto groups = f.make().cutGroups(sigs);
    ASSERT_EQ(groups.size(), 2u);
    // Groups are half-open index ranges: 0 to 5001 covers the first 5001 signatures, and the last
    // one starts the second group.
    EXPECT_EQ(groups[0], std::make_pair(size_t(0), size_t(5001)));
    // neg plays no part; a contig change before min_group_size does not cut.
    sigs.assign(10, sig(10, true, 20, false, 0, true, names[0]));
    sigs[5].contig1 = 1;
    EXPECT_EQ(f.make().cutGroups(sigs).size(), 1u);
}

TEST(SvClusterTree, BlockedRootsNeverMerge)
{
    Fixture f;
    const SvCluster sc = f.make();
    SVCandidate a = cand(1000, false, 5000, true, 1500, false);
    SVCandidate b = cand(1300, false, 5000, true, 1500, false);
    SVCandidate c = cand(1100, false, 5000, true, 1500, false);
    a.reads["r1"] = {1, 2, 3, 0};
    b.reads["r1"] = {1, 2, 3, 0}; // the same read entry as a
    c.reads["r2"] = {4, 5, 6, 0};
    // a-c 0.1 merges first; then b against that root holds a's read: blocked,
    // and a-b later finds the same two roots.
    std::vector<SVCandidate> list{a, b, c}, out;
    sc.cluster_tree(list, out);
    // The first result is b on its own, still at 1300; the second is a joined with c.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pos0, 1300u);
    EXPECT_EQ(out[1].support, 2);
    EXPECT_EQ(out[1].reads.size(), 2u);
    // A read name with other numbers does not block.
    b.reads["r1"] = {1, 2, 4, 0};
    list = {a, b, c};
    out.clear();
    sc.cluster_tree(list, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].support, 3);
    // The pair (b, c) merges b's root with the root holding a: b's values win.
    EXPECT_EQ(out[0].reads.at("r1"), (ReadEvidence{1, 2, 4, 0}));
}

TEST(SvClusterAnnotate, DepthIndexes)
{
    Fixture f;
    // Each window of contig 0 holds a value made from its own index, so a depth read back tells
    // which window was used: 61 means window 6.
    for (size_t i = 0; i < f.coverage[0].size(); ++i) f.coverage[0][i] = 10 * i + 1;
    const SvCluster sc = f.make();
    const struct {
        uint32_t pos;
        bool neg;
        // With neg set, the near window is (pos - 1) / 100 and the far one lies five lower, not
        // below 0: 700 gives 6 and 1, 600 gives 5 and 0. Otherwise near is pos / 100 + 1 and far
        // lies five higher, capped at the last index 10001: 250 gives 3 and 8.
        uint64_t nearIdx, farIdx;
    } cases[] = {
        {250, true, 2, 0}, {0, true, 0, 0}, {700, true, 6, 1}, {601, true, 6, 1}, {600, true, 5, 0},
        {250, false, 3, 8}, {0, false, 1, 6}, {999950, false, 10000, 10001}, {1000150, false, 10001, 10001},
    };
    for (const auto& c : cases) {
        SVCandidate x = cand(c.pos, c.neg, c.pos, !c.neg, 0, true, 1);
        sc.annotateCandidate(x);
        EXPECT_EQ(x.cov_near0, 10 * c.nearIdx + 1) << c.pos << c.neg;
        EXPECT_EQ(x.cov_far0, 10 * c.farIdx + 1) << c.pos << c.neg;
        EXPECT_EQ(x.cov_near1, 30u);
        EXPECT_EQ(x.cov_mid, 0u); // ends on two contigs: no middle
    }
    SVCandidate d = cand(1000, true, 3050, false, 0, true);
    sc.annotateCandidate(d);
    // The middle of 1000 and 3050 is 2025, which falls in window 20, so the depth is 201.
    EXPECT_EQ(d.cov_mid, 10 * 20 + 1u);
}

// An insertion needs 4 supporting reads and a deletion 5. The depth cases use a support of 9 or 99
// to keep the low-support bit out of the result.
TEST(SvClusterAnnotate, FilterBits)
{
    const struct {
        uint64_t depth;
        int32_t support;
        int32_t insLen; // 0: a deletion
        int32_t want;
    } cases[] = {
        {30, 4, 0, kFilterLowSupport}, {30, 5, 0, 0},     {30, 3, 500, kFilterLowSupport},
        {30, 4, 500, 0},                {0, 9, 0, kFilterLowDepth}, {1, 9, 0, kFilterLowDepth},
        {500, 99, 0, kFilterHighDepth}, {499, 99, 0, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.coverage[0].assign(f.coverage[0].size(), c.depth);
        // The shape tells the kinds apart: an insertion has equal positions and a positive length,
        // a deletion has a span and length 0.
        SVCandidate x = c.insLen ? cand(5000, true, 5000, false, c.insLen, true) : cand(5000, true, 8000, false, 0, true);
        x.support = c.support;
        f.make().annotateCandidate(x);
        EXPECT_EQ(x.filter, c.want) << c.depth << " " << c.support << " " << c.insLen;
    }
}

TEST(SvClusterAnnotate, Deviations)
{
    Fixture f;
    SVCandidate x = cand(5000, true, 8000, false, 0, true);
    x.reads["a"] = {100, 200, 0, 10};
    // The comma makes the annotation run before sd_pos0 is read. A single read has to give 0,
    // where dividing by n - 1 would give no number.
    EXPECT_EQ((f.make().annotateCandidate(x), x.sd_pos0), 0.0);
    x.reads["b"] = {104, 210, 0, 20};
    x.reads["c"] = {102, 220, 0, 30};
    f.make().annotateCandidate(x);
    // The sample deviation, divided by n - 1: 100, 104 and 102 have mean 102 and squares 4 + 4 +
    // 0, and the root of 8 / 2 is 2. The length deviation comes from the fourth number of the
    // evidence, 10, 20 and 30.
    EXPECT_NEAR(x.sd_pos0, 2.0, 1e-12);
    EXPECT_NEAR(x.sd_pos1, 10.0, 1e-12);
    EXPECT_NEAR(x.sd_len, 10.0, 1e-12);
}

// Repeat-rich: many candidates at a few loci with lengths that keep
// cluster_scan from collapsing them.
std::vector<SVCandidate> repeatList(std::mt19937& rng, size_t n, bool split)
{
    std::vector<SVCandidate> list;
    std::uniform_int_distribution<int> locus(0, 5), jitter(0, 3000), size(50, 4000), contig(0, 1);
    for (size_t i = 0; i < n; ++i) {
        // Six loci 20000 bases apart with at most 3000 of jitter: starts crowd within a locus and
        // stay at least 17000 apart between two loci.
        const uint32_t p = uint32_t(100000 + 20000 * locus(rng) + jitter(rng));
        const int len = size(rng);
        SVCandidate c = split ? (i % 2 ? cand(p, true, p, false, len, true) : cand(p, true, p + uint32_t(len), false, 0, true))
                              : cand(p, false, p + uint32_t(len), true, len, false);
        c.contig0 = c.contig1 = contig(rng);
        // Every candidate gets a read name of its own, so shared evidence blocks no merge and the
        // result depends on the pairs alone.
        c.reads['r' + std::to_string(i)] = {int32_t(p), int32_t(p), len, len};
        list.push_back(c);
    }
    return list;
}

TEST(SvClusterTree, PrunedPairsEqualTheFullEnumeration)
{
    std::mt19937 rng(11);
    for (const double dist : {3.0, 0.5, 4.9, 6.0}) {
        for (const bool split : {true, false}) {
            Fixture f;
            f.param.max_merge_dist = dist;
            SvCluster pruned = f.make();
            SvCluster full = f.make();
            full.setPairPruning(false);
            const std::vector<SVCandidate> list = repeatList(rng, 1500, split);
            std::vector<SvCluster::Pair> a, b;
            pruned.closePairs(list, a);
            full.closePairs(list, b);
            ASSERT_EQ(a.size(), b.size()) << dist << split;
            // The order of the pairs is compared as well as their content, because merging works
            // through them in order and blocked roots make the result depend on it.
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].a, b[i].a);
                EXPECT_EQ(a[i].b, b[i].b);
            }
            // Guards against a hollow success in which both enumerations find nothing.
            EXPECT_GT(a.size(), 100u);
            // Both runs start from their own copy of the list, so nothing the first does to its
            // input can reach the second.
            std::vector<SVCandidate> l1 = list, l2 = list, o1, o2;
            pruned.cluster_tree(l1, o1);
            full.cluster_tree(l2, o2);
            ASSERT_EQ(o1.size(), o2.size());
            for (size_t i = 0; i < o1.size(); ++i)
                EXPECT_EQ(candidateLine(o1[i], kContigs), candidateLine(o2[i], kContigs));
        }
    }
}

TEST(SvClusterPool, SameCandidatesOnThePool)
{
    std::mt19937 rng(5);
    std::deque<std::string> names;
    std::deque<SvEdgeSignature> sigs;
    std::uniform_int_distribution<int> pos(0, 400000), len(-100, 3000), read(0, 200);
    for (int i = 0; i < 20000; ++i) {
        names.push_back("read" + std::to_string(read(rng)));
        const int p = pos(rng);
        const int l = len(rng);
        // The second end does not fall before the first: the lowest l, -100, gives p + 100 - 100 =
        // p. Every fifth signature is a segment.
        sigs.push_back(sig(p, true, p + 100 + l % 500, false, l, i % 5 != 0, names.back()));
    }
    std::stable_sort(sigs.begin(), sigs.end(), signatureLess);
    Fixture f;
    // By default 20000 signatures over 400000 bases would hardly leave a jump of 10000 and would
    // stay one group. These small limits make many groups, so that the pool has work to divide.
    f.param.min_group_size = 100;
    f.param.max_group_gap = 50;
    std::deque<SVCandidate> serial, pooled;
    f.make().cluster(sigs, serial);
    ASSERT_GT(f.make().cutGroups(sigs).size(), 10u);
    thread_coop pool;
    // Written by this thread and read by the four workers, hence atomic.
    std::atomic<bool> running{true};
    for (int i = 0; i < 4; ++i)
        pool.add_thread([&] {
            while (running) pool.run(10);
        });
    f.make(&pool).cluster(sigs, pooled);
    // Must come before join(): the workers loop while this is true, so joining first would wait
    // without end. The join also has to finish before the locals they refer to go away.
    running = false;
    pool.join();
    ASSERT_EQ(serial.size(), pooled.size());
    ASSERT_GT(serial.size(), 100u);
    // Compared index by index, so the pooled run must deliver its candidates in the serial order,
    // whichever group finishes first.
    for (size_t i = 0; i < serial.size(); ++i)
        EXPECT_EQ(candidateLine(serial[i], kContigs), candidateLine(pooled[i], kContigs));
}

} // namespace
