// The call stage's own steps: the candidate filter, the ".call" flag
// letters, cutting oversized call groups, and the breakend index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/longread/CallStage.h"
#include "algo/sv/longread/SvCluster.h"

namespace {

const std::vector<Contig> kContigs = {{"chr1", 0, 1000000}, {"chrUn_xyz", 0, 1000000}};

SVCandidate event(int32_t contig, uint32_t pos0, uint32_t pos1, int32_t len)
{
    SVCandidate c;
    c.contig0 = c.contig1 = contig;
    c.pos0 = c.min0 = c.max0 = pos0;
    c.pos1 = c.min1 = c.max1 = pos1;
    c.neg0 = true;
    c.neg1 = false;
    c.len = len;
    c.split = true;
    return c;
}

TEST(CallStageFilter, Rules)
{
    SVCandidate notSplit = event(0, 1000, 2000, 0);
    notSplit.split = false;
    SVCandidate filtered = event(0, 1000, 2000, 0);
    filtered.filter = 4;
    SVCandidate sameNeg = event(0, 1000, 2000, 0);
    sameNeg.neg1 = true;
    SVCandidate twoContigs = event(0, 1000, 2000, 0);
    twoContigs.contig1 = 1;
    const struct {
        const char* what;
        SVCandidate c;
        int32_t callMode;
        bool kept;
    } cases[] = {
        {"chr1", event(0, 1000, 2000, 0), 0, true},
        {"chrUn_xyz", event(1, 1000, 2000, 0), 0, false},
        {"span 100000", event(0, 1000, 101000, 0), 0, true},
        {"span 120000", event(0, 1000, 121000, 0), 0, false},
        {"span 100000, call_mode 1", event(0, 1000, 101000, 0), 1, true},
        {"insertion by exactly min_sv_size", event(0, 1000, 1100, 140), 0, true},
        {"insertion by one less", event(0, 1000, 1100, 139), 0, false},
        {"deletion of exactly min_sv_size", event(0, 1000, 1050, 10), 0, true},
        {"deletion one less", event(0, 1000, 1049, 10), 0, false},
        {"split false", notSplit, 0, false},
        {"filtered", filtered, 0, false},
        {"one orientation", sameNeg, 0, false},
        {"two contigs", twoContigs, 0, false},
    };
    for (const auto& c : cases) {
        DiveZadaRE::Param p;
        if (c.callMode == 1) p.max_del_span = 2000;
        std::deque<SVCandidate> q{c.c};
        CallFilterCounts counts;
        filterCallCandidates(q, kContigs, p, counts);
        EXPECT_EQ(q.size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(counts.notSplit + counts.filtered + counts.notIntra + counts.contigName + counts.size,
                  c.kept ? 0u : 1u)
            << c.what;
    }
    EXPECT_TRUE(hasShortContigName(kContigs));
    EXPECT_FALSE(hasShortContigName({{"chrUn_xyz", 0, 10}}));
}

TEST(CallStageReport, FlagLettersAndLine)
{
    const struct {
        int32_t flags;
        const char* letters;
    } cases[] = {{0, "0"}, {1, "M0"}, {2, "L0"}, {4, "R0"}, {7, "MLR0"}, {8, "1"}, {16, "2"}, {24, "1"}, {5 | 16, "MR2"}};
    for (const auto& c : cases) EXPECT_EQ(callFlagLetters(c.flags), c.letters) << c.flags;
    std::vector<SVCalledCandidate> called{SVCalledCandidate(event(0, 1000, 2000, 0))};
    EXPECT_EQ(called[0].cid, -1);
    char buf[512] = {};
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    writeCallLines(f, called, kContigs);
    std::fclose(f);
    EXPECT_EQ(std::string(buf), candidateLine(called[0], kContigs) + "\t0\n");
}

std::vector<size_t> pieceSizes(const std::deque<CallGroup>& pieces)
{
    std::vector<size_t> sizes;
    for (const CallGroup& g : pieces) sizes.push_back(g.size());
    return sizes;
}

TEST(CallStageSplit, OversizedGroupsAreCutWhereOverlapIsLeast)
{
    // 1500 small members over 5000 bases: cut until every piece has fewer than 1000.
    std::vector<SVCalledCandidate> many;
    for (uint32_t i = 0; i < 1500; ++i) many.emplace_back(event(0, 100000 + i * 5000 / 1500, 100000 + i * 5000 / 1500 + 100, 0));
    CallGroup group;
    for (SVCalledCandidate& c : many) group.push_back(&c);
    std::deque<CallGroup> pieces;
    splitCallGroup(CallGroupLimits{}, group, pieces);
    size_t total = 0;
    for (const CallGroup& g : pieces) {
        EXPECT_LT(g.size(), 1000u);
        total += g.size();
    }
    EXPECT_EQ(total, 1500u);
    EXPECT_EQ(pieces.front().front(), group.front());
    EXPECT_EQ(pieces.back().back(), group.back());
    // All overlaps equal (every member's extent reaches the end): the first place wins.
    std::vector<SVCalledCandidate> wide;
    for (int i = 0; i < 1000; ++i) wide.emplace_back(event(0, 100000, 104000, 0));
    group.clear();
    for (SVCalledCandidate& c : wide) group.push_back(&c);
    pieces.clear();
    splitCallGroup(CallGroupLimits{}, group, pieces);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 1u);

    // Two members whose padded extents do not touch are cut first, even in a
    // group whose other members overlap less than nothing... a gap is negative.
    std::vector<SVCalledCandidate> gap{event(0, 10000, 10100, 0), event(0, 10200, 10300, 0), event(0, 20000, 20100, 0),
                                       event(0, 20200, 20300, 0)};
    group.clear();
    for (SVCalledCandidate& c : gap) group.push_back(&c);
    pieces.clear();
    splitCallGroup(CallGroupLimits{}, group, pieces);
    EXPECT_EQ(pieceSizes(pieces), (std::vector<size_t>{2, 2}));
}

TEST(CallStageSplit, ExtentsOfOneMember)
{
    // Padded start of a member at 300 is 0; a 150000-base deletion-like
    // member is not widened by its second end; an insertion-like one is.
    std::vector<SVCalledCandidate> m{event(0, 300, 400, 0), event(0, 1000, 151000, 0)};
    CallGroup group{&m[0], &m[1]};
    std::deque<CallGroup> pieces;
    // Span limit 2000: without widening the two extents end at 1500 and start at 0.
    splitCallGroup(CallGroupLimits{500, 2000, 1000}, group, pieces);
    EXPECT_EQ(pieceSizes(pieces), (std::vector<size_t>{2}));
    m[1].len = 200000; // now an insertion shape: widened to 151000
    pieces.clear();
    splitCallGroup(CallGroupLimits{500, 2000, 1000}, group, pieces);
    EXPECT_EQ(pieceSizes(pieces), (std::vector<size_t>{1, 1}));
}

TEST(BreakendIndexTest, BothEndsAtOnePositionAreListedTwice)
{
    std::deque<SVCandidate> q{event(0, 500, 500, 10), event(1, 7, 9, 0)};
    BreakendIndex index{{}, {}, {}};
    index[2][1].push_back(99); // maps beyond the count go away
    buildBreakendIndex(index, q, 2);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].at(500), (std::vector<uint64_t>{0, (uint64_t(1) << 32) | 0}));
    EXPECT_EQ(index[1].at(7), (std::vector<uint64_t>{1}));
    EXPECT_EQ(index[1].at(9), (std::vector<uint64_t>{(uint64_t(1) << 32) | 1}));
    std::vector<uint32_t> found;
    queryBreakends(index, q, 0, 400, 600, false, true, found);
    EXPECT_EQ(found, (std::vector<uint32_t>{0}));
    queryBreakends(index, q, 1, 0, 8, false, true, found);
    EXPECT_TRUE(found.empty()); // end 0 of candidate 1 is neg
    queryCandidates(index, q, 1, 0, 100, true, found);
    EXPECT_EQ(found, (std::vector<uint32_t>{1}));
}

} // namespace
