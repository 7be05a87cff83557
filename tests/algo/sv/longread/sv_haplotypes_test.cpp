// Alignments the clustering leaves out because their outcome is certain:
// the LCS bound on the matches of an alignment, the skip rule at the edges
// of the match shares, and clusters equal with and without traces (which
// align every pair) and with and without a pool.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "SvTestReads.h"
#include "algo/align/sw/LcsLength.h"
#include "algo/sv/longread/SvHaplotypes.h"
#include "base/coop/thread_coop.h"
#include "tests/algo/align/sw/sw_test_util.h"

namespace {

using svtest::memRead;
using svtest::randomSeq;
using swtest::noisyCopy;

SvReadClip clipOf(const std::string& seq)
{
    SvReadClip c;
    c.rc.read = memRead(seq);
    c.rc.qend = int32_t(seq.size());
    return c;
}

// Two clusterings of the same clips: the same consensuses, and each clip
// in the same place with the same alignment.
void expectSameClusters(const std::vector<HapConsensus>& xs, const std::vector<HapConsensus>& ys)
{
    ASSERT_EQ(xs.size(), ys.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        const HapConsensus &x = xs[i], &y = ys[i];
        EXPECT_EQ(x.seq, y.seq) << i;
        ASSERT_EQ(x.clips.size(), y.clips.size()) << i;
        for (size_t j = 0; j < x.clips.size(); ++j) {
            const SvReadClip &p = x.clips[j], &q = y.clips[j];
            EXPECT_EQ(p.rc.read, q.rc.read);
            EXPECT_EQ(p.cigar.toString(), q.cigar.toString());
            EXPECT_EQ(p.consStart, q.consStart);
            EXPECT_EQ(p.consEnd, q.consEnd);
            EXPECT_EQ(p.nMatch, q.nMatch);
            EXPECT_EQ(p.maxGap, q.maxGap);
        }
    }
}

TEST(SvHaplotypesSkip, LcsBoundsTheMatchesOfTheAlignment)
{
    std::mt19937 rng(21);
    const std::string plain[][2] = {{"", "ACGT"}, {"ACGT", ""}, {"A", "A"}, {"A", "C"}, {"C", "ACGTC"}, {"", ""}};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : plain) pairs.emplace_back(p[0], p[1]);
    for (int k = 0; k < 120; ++k) {
        const std::string cons = randomSeq(1 + rng() % 600, unsigned(100 + k));
        if (k % 3 == 0)
            pairs.emplace_back(cons, randomSeq(1 + rng() % 600, unsigned(900 + k)));
        else
            pairs.emplace_back(cons, noisyCopy(rng, cons.substr(rng() % cons.size()), k % 3 == 1 ? 0.12 : 0.02));
    }
    for (const auto& [cons, text] : pairs) {
        const int32_t bound = lcsLength(cons.data(), int32_t(cons.size()), text.data(), int32_t(text.size()));
        for (int32_t strategy : {SMITHWATERMAN::ClipOverhangs, SMITHWATERMAN::IndelOverhangs}) {
            SvReadClip c = clipOf(text);
            alignToConsensus(cons, c, false, strategy);
            EXPECT_LE(c.nMatch, bound) << cons.size() << " " << text.size() << " " << strategy;
        }
    }
}

TEST(SvHaplotypesSkip, RuleAtTheShareEdges)
{
    // The clip is the consensus's first k bases followed by Ns (in no
    // consensus), so its LCS with the consensus is exactly k; 0.95 of 100
    // is 95, of 101 is 95.95.
    const struct {
        int32_t consLen, clipLen, lcs;
        bool whole, may;
    } cases[] = {
        {100, 100, 95, true, true},   {100, 100, 94, true, false},  {100, 101, 96, true, true},
        {100, 101, 95, true, false},  {101, 100, 96, true, true},   {101, 100, 95, true, false},
        {100, 95, 95, true, true},    {100, 94, 94, true, false},   {100, 94, 94, false, true},
        {200, 100, 95, false, true},  {200, 100, 94, false, false}, {20, 20, 19, true, true},
        {20, 20, 18, true, false},    {1, 1, 1, true, true},        {1, 1, 0, true, false},
        {2, 1, 1, true, false},       {2, 1, 1, false, true},       {2, 2, 1, true, false},
    };
    DiveZadaRE::Param param;
    LcsPattern lcs;
    for (const auto& t : cases) {
        const std::string cons = randomSeq(size_t(t.consLen), unsigned(t.consLen));
        const std::string text = cons.substr(0, size_t(t.lcs)) + std::string(size_t(t.clipLen - t.lcs), 'N');
        lcs.assign(cons.data(), int32_t(cons.size()));
        ASSERT_EQ(lcs.length(text.data(), int32_t(text.size())), t.lcs);
        const bool may = mayMatch(param, lcs, text.data(), int32_t(text.size()), t.whole);
        EXPECT_EQ(may, t.may) << t.consLen << " " << t.clipLen << " " << t.lcs << " " << t.whole;
        if (may) continue;
        // What the aligner decides where the rule says it cannot match.
        SvReadClip c = clipOf(text);
        if (t.whole) {
            alignToConsensus(cons, c, false, SMITHWATERMAN::IndelOverhangs);
            EXPECT_FALSE(clipMatches(param, c, t.consLen));
        } else {
            alignToConsensus(cons, c, false, SMITHWATERMAN::ClipOverhangs);
            EXPECT_FALSE(clipMatches(param, c, c.consEnd - c.consStart));
        }
    }
}

// Noisy copies of two alleles, a few exact ones among them.
std::vector<SvReadClip> twoAlleleClips()
{
    std::mt19937 rng(31);
    const std::string a = randomSeq(400, 41), b = a.substr(0, 200) + randomSeq(150, 42) + a.substr(200);
    std::vector<SvReadClip> clips;
    for (int i = 0; i < 12; ++i) {
        const std::string& allele = i % 2 ? b : a;
        clips.push_back(clipOf(i % 4 == 3 ? allele : noisyCopy(rng, allele, i < 6 ? 0.004 : 0.1)));
    }
    return clips;
}

// clusterConsensus over a copy of the clips; cells gets the thread's tally.
std::vector<HapConsensus> clusterCopy(SvCallContext& ctx, const std::vector<SvReadClip>& clips, uint64_t& cells)
{
    std::vector<SvReadClip> copy = clips;
    const uint64_t before = swTally().cells;
    std::vector<HapConsensus> out = clusterConsensus(ctx, copy);
    cells = swTally().cells - before;
    return out;
}

TEST(SvHaplotypesSkip, ClustersEqualWithAndWithoutTraces)
{
    // Traces align every pair, the quiet run leaves out the certain outcomes.
    const std::vector<SvReadClip> clips = twoAlleleClips();
    DiveZadaRE::Param param;
    std::vector<std::vector<HapConsensus>> runs;
    uint64_t cells[2] = {0, 0};
    for (int debug : {2, 0}) {
        param.debug = debug;
        SvCallContext ctx(nullptr, param);
        if (debug) testing::internal::CaptureStderr();
        runs.push_back(clusterCopy(ctx, clips, cells[debug ? 0 : 1]));
        if (debug) {
            EXPECT_NE(testing::internal::GetCapturedStderr().find("Matched"), std::string::npos);
        }
    }
    EXPECT_GT(runs[0].size(), 2u);
    expectSameClusters(runs[0], runs[1]);
    EXPECT_LT(cells[1], cells[0]);
}

TEST(SvHaplotypesPool, ClustersAndTallyEqualOnAPool)
{
    // The clips' alignments spread over a pool give the clusters of the
    // in-line run, and their cells land in the calling thread's tally.
    const std::vector<SvReadClip> clips = twoAlleleClips();
    DiveZadaRE::Param param;
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.add_thread([] {});
    SvCallContext inLine(nullptr, param), onPool(nullptr, param);
    onPool.pool = &pool;
    uint64_t cells[2] = {0, 0};
    const std::vector<HapConsensus> x = clusterCopy(inLine, clips, cells[0]);
    const std::vector<HapConsensus> y = clusterCopy(onPool, clips, cells[1]);
    pool.join();
    EXPECT_EQ(cells[0], cells[1]);
    EXPECT_GT(cells[0], 0u);
    EXPECT_GT(x.size(), 2u);
    expectSameClusters(x, y);
}

TEST(SvHaplotypesSkip, OtherBytesGoThroughTheEngine)
{
    // A text equal to its consensus is taken as one match run only when it
    // holds A, C, G, T and N; lower case goes through the fill like any
    // other pair.
    const std::string lower = "acgtacgtac";
    SvReadClip c = clipOf(lower);
    alignToConsensus(lower, c, false, SMITHWATERMAN::IndelOverhangs);
    Cigar direct;
    SMITHWATERMAN::SWAlignmentResult res(&direct);
    const SMITHWATERMAN::Parameters params(1, -4, -6, -1);
    SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::IndelOverhangs)
        .align(res, lower.data(), int32_t(lower.size()), lower.data(), int32_t(lower.size()), params);
    EXPECT_EQ(c.cigar.toString(), direct.toString());
    EXPECT_EQ(c.consStart, res.alignmentOffset);

    const std::string plain = "ACGTNNACGT";
    SvReadClip d = clipOf(plain);
    alignToConsensus(plain, d, false, SMITHWATERMAN::ClipOverhangs);
    EXPECT_EQ(d.cigar.toString(), "10M");
    EXPECT_EQ(d.nMatch, 10);
    EXPECT_EQ(d.consEnd, 10);
}

} // namespace
