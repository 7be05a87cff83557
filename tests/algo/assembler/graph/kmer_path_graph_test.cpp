/*
 * Builds small path graphs by hand and runs the graph's passes and the path enumeration on them.
 * The tests add k-mers, then paths between them, set fields such as the reference ends or refidx,
 * and check flags, link lists or printed text after the call. K-mers and paths are referred to by
 * their position in the graph's vectors, so the order of creation decides the ids in the
 * expectations. Consecutive paths share the k bases of the k-mer between them, which is why
 * joining two of them drops k bases.
 */
#include "algo/assembler/graph/BestPaths.h"
#include "algo/assembler/graph/KmerPathGraph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using GRAPH::KmerPathGraph;

// Hand-made path graphs: k-mers by flag, paths by their end k-mers.
struct PathGraphFixture {
    // k has to be set before the first path is added, since addPath stops the program on a
    // sequence that is not longer than k.
    explicit PathGraphFixture(int k) { g.k = k; }
    int kmer(bool ref = false)
    {
        g.kmers.emplace_back();
        g.kmers.back().is_ref = ref;
        return int(g.kmers.size()) - 1;
    }
    int path(int from, int to, std::string seq, bool ref = false)
    {
        // addPath also enters the new path in the link lists of its end k-mers, so a test that
        // redirects a path afterwards has to edit those lists itself.
        g.addPath(from, to, seq, ref ? 1 : 0);
        return int(g.paths.size()) - 1;
    }
    std::string dump() const
    {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        g.printGraph(f);
        // Closing flushes the stream and settles buf and len; read earlier, they might not cover
        // the whole text. The buffer belongs to the caller, hence the free after the copy.
        std::fclose(f);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
    KmerPathGraph g;
};

TEST(KmerPathGraph, LoopsAreThePathsBackToAKmerInProgress)
{
    // 0 -> 1 -> 2 -> 1 (loop) and 2 -> 3; a second cycle 3 -> 3.
    PathGraphFixture f(2);
    for (int i = 0; i < 4; ++i) f.kmer();
    f.path(0, 1, "AAC");
    f.path(1, 2, "ACG");
    const int back = f.path(2, 1, "CGA");
    f.path(2, 3, "CGT");
    const int self = f.path(3, 3, "GTTG");
    EXPECT_TRUE(f.g.detectLoops());
    for (size_t i = 0; i < f.g.paths.size(); ++i)
        EXPECT_EQ(f.g.paths[i].loop, int(i) == back || int(i) == self) << i;
    EXPECT_NE(f.dump().find("P2[2(0) CGA 1(0)] L\n"), std::string::npos) << f.dump();

    // Without the cycles a second call clears the old marks.
    f.g.paths[size_t(back)].end_kmer_id = 3;
    // Path 2 now runs 2 -> 3 beside path 3, so it moves from the in list of k-mer 1 to that of
    // k-mer 3.
    f.g.kmers[1].inPaths = {0};
    f.g.kmers[3].inPaths = {back, 3};
    // The self-loop, path 4, stays in the paths vector but is no longer in a link list. Its mark
    // from the first call must be cleared all the same.
    f.g.kmers[3].outPaths.clear();
    EXPECT_FALSE(f.g.detectLoops());
    for (const auto& p : f.g.paths) EXPECT_FALSE(p.loop);
}

TEST(KmerPathGraph, LongIndelsAreMeasuredAgainstTheReferenceDistance)
{
    // Reference 0 -> 1 -> 2; a non-reference path 0 -> 2 of length L spans
    // L - k bases against the reference distance refidx(2) - refidx(0) = 40.
    struct Case {
        int pathLength;
        bool longIndel;
    } const cases[] = {
        {4 + 40, false},      // same span: no indel
        {4 + 40 - 10, false}, // a deletion of exactly the limit
        {4 + 40 - 11, true},  // one more
        {4 + 40 + 10, false}, // an insertion of exactly the limit
        {4 + 40 + 11, true},
    };
    for (const Case& c : cases) {
        PathGraphFixture f(4);
        const int a = f.kmer(true), m = f.kmer(true), b = f.kmer(true);
        f.g.kmers[size_t(m)].refidx = 20;
        f.g.kmers[size_t(b)].refidx = 40;
        f.g.ref_source = a;
        f.g.ref_sink = b;
        // 24 - 4 = 20 bases matches the refidx step of 20, so the reference paths add no indel of
        // their own in these cases.
        f.path(a, m, std::string(24, 'A'), true);
        f.path(m, b, std::string(24, 'C'), true);
        f.path(a, b, std::string(size_t(c.pathLength), 'G'));
        // The limit itself is allowed: L = 34 spans 30 bases, 10 short of 40, and passes, while L
        // = 33 is 11 short and counts as long.
        EXPECT_EQ(f.g.hasLongIndel(10), c.longIndel) << c.pathLength;
    }

    // Only what the reference source reaches is walked.
    PathGraphFixture f(4);
    const int a = f.kmer(true), b = f.kmer(true), x = f.kmer(), y = f.kmer(true);
    f.g.kmers[size_t(b)].refidx = 40;
    f.g.kmers[size_t(y)].refidx = 1000;
    f.g.ref_source = a;
    f.g.ref_sink = b;
    f.path(a, b, std::string(44, 'A'), true);
    // Spans 10 - 4 = 6 bases yet ends at refidx 1000, but no path leads from a to x, so it must
    // not count.
    f.path(x, y, std::string(10, 'C'));
    EXPECT_FALSE(f.g.hasLongIndel(10));
}

TEST(KmerPathGraph, PassThroughKmersJoinIntoTheLowestPath)
{
    // source 0 -P0-> 1 -P3-> 2 -P1-> 3 -P2-> sink 4: k-mers 1, 2, 3 pass
    // through; the chain becomes one path with index 0.
    PathGraphFixture f(2);
    for (int i = 0; i < 5; ++i) f.kmer(true);
    f.g.ref_source = 0;
    f.g.ref_sink = 4;
    f.path(0, 1, "AAC", true);
    f.path(2, 3, "GGT", true);
    f.path(3, 4, "GTTA", true);
    // Created last although it is second in the chain, so the merge has to follow the links rather
    // than the indexes. It is also the one non-reference path.
    f.path(1, 2, "ACGG", false);
    f.g.mergePassThroughKmers();
    // Each join drops the k = 2 shared bases: AAC + ACGG gives AACGG, adding GGT gives AACGGT, and
    // adding GTTA gives AACGGTTA.
    EXPECT_EQ(f.g.paths[0].seq, "AACGGTTA");
    EXPECT_EQ(f.g.paths[0].start_kmer_id, 0);
    EXPECT_EQ(f.g.paths[0].end_kmer_id, 4);
    EXPECT_FALSE(f.g.paths[0].isRef); // AND of the joined flags
    for (int i : {1, 2, 3}) {
        EXPECT_TRUE(f.g.paths[size_t(i)].removed) << i;
        EXPECT_TRUE(f.g.kmers[size_t(i)].not_valid) << i;
    }
    // The sink was entered by path 2 before; its entry has to be renumbered, or it would name a
    // removed path.
    EXPECT_EQ(f.g.kmers[4].inPaths, std::vector<int>{0});
    EXPECT_EQ(f.g.validKmerCount(), 2);
    // The header counts leave out what was merged away: 5 k-mers and 4 paths print as KC2 and EC1.
    EXPECT_EQ(f.dump(), "PathGraph_K2_KC2_EC1_RS0_RE4{\nP0[0(0) AACGGTTA 4(0)]  \n> V0(0)[-1,-1]R > 0\n0 > "
                        "V4(0)[-1,-1]R >\n}\n");

    // The reference ends stay even with one path in and one out.
    PathGraphFixture ends(2);
    for (int i = 0; i < 3; ++i) ends.kmer(true);
    // The three paths form a ring, so each k-mer has one path in and one out; only being a
    // reference end keeps k-mers 1 and 2.
    ends.g.ref_source = 1;
    ends.g.ref_sink = 2;
    ends.path(0, 1, "AAC", true);
    ends.path(1, 2, "ACG", true);
    ends.path(2, 0, "CGA", true);
    ends.g.mergePassThroughKmers();
    EXPECT_FALSE(ends.g.kmers[1].not_valid);
    EXPECT_FALSE(ends.g.kmers[2].not_valid);
    EXPECT_TRUE(ends.g.kmers[0].not_valid); // k-mer 0 did pass through
}

TEST(KmerPathGraph, ALoopOfOnePathMergesIntoItself)
{
    PathGraphFixture f(2);
    f.kmer(true);
    const int x = f.kmer();
    f.kmer(true);
    f.g.ref_source = 0;
    f.g.ref_sink = 2;
    const int p = f.path(x, x, "ACGA");
    f.g.mergePassThroughKmers();
    // The path is both the one into x and the one out of it, so it is joined to itself: ACGA +
    // ACGA minus the shared GA gives ACGAGA. It is then removed together with x, the k-mer at both
    // its ends.
    EXPECT_EQ(f.g.paths[size_t(p)].seq, "ACGAGA");
    EXPECT_TRUE(f.g.paths[size_t(p)].removed);
    EXPECT_TRUE(f.g.kmers[size_t(x)].not_valid);
}

TEST(KmerPathGraph, ReferencePositionsAndOnceMarks)
{
    // The occurrences below hold pointers to this sequence, so it is declared before the fixture
    // and outlives the graph.
    AssemblySequence ref;
    PathGraphFixture f(3);
    const int s = f.kmer(true), m = f.kmer(true), e = f.kmer(true);
    f.g.ref_source = s;
    f.g.ref_sink = e;
    auto list = [&](std::vector<int> positions) {
        const int id = f.g.takeEvidence();
        for (int p : positions) f.g.evidence[size_t(id)].entries.push_back(KmerOccurrence{&ref, p});
        return id;
    };
    f.g.kmers[size_t(s)].refEvidence = list({0});
    f.g.kmers[size_t(m)].refEvidence = list({}); // empty: refidx stays
    f.g.kmers[size_t(m)].refidx = 7;
    f.g.kmers[size_t(e)].refEvidence = list({30, 50}); // twice: no end-once mark
    f.g.set_refidx_start_end();
    EXPECT_EQ(f.g.kmers[size_t(s)].refidx, 0);
    EXPECT_EQ(f.g.kmers[size_t(m)].refidx, 7);
    // Two occurrences still give a position, 30, the first and lowest of the list; only the once
    // mark is withheld.
    EXPECT_EQ(f.g.kmers[size_t(e)].refidx, 30);
    EXPECT_TRUE(f.g.kmers[size_t(s)].startOnce);
    EXPECT_FALSE(f.g.kmers[size_t(e)].endOnce);
}

TEST(KmerPathGraph, PrintReportsInconsistentLinks)
{
    PathGraphFixture f(2);
    f.kmer(true);
    f.kmer(true);
    f.g.ref_source = 0;
    f.g.ref_sink = 1;
    f.path(0, 1, "ACG", true);
    // Only the flag is set, so both k-mers still list path 0, and the next line makes k-mer 1 list
    // it twice.
    f.g.paths[0].removed = true;
    f.g.kmers[1].inPaths.push_back(0);
    testing::internal::CaptureStderr();
    const std::string text = f.dump();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "PathGraph_K2_KC2_EC0_RS0_RE1{\n> V0(0)[-1,-1]R > 0\n0 0 > V1(0)[-1,-1]R >\n}\n");
    // One message comes per listed link: the single entry of k-mer 0, then the two of k-mer 1.
    EXPECT_EQ(err, "error : in edge 0 of kmer 0 is not valid\n"
                   "error : in edge 0 of kmer 1 is not valid\n"
                   "error : in edge 0 of kmer 1 is not valid\n");
}

TEST(KmerPathGraphDeathTest, PathsNoLongerThanKStopTheProgram)
{
    // In this style the child process runs the test binary afresh instead of just continuing after
    // a fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PathGraphFixture f(3);
    f.kmer();
    // Three bases with k = 3 is the boundary case: a path needs at least one base beyond k. The
    // pattern is a regular expression, so the parentheses are escaped.
    EXPECT_DEATH(f.path(0, 0, "ACG"), "curr.seq.size\\(\\)>k");
}

// ---- path enumeration ------------------------------------------------------

TEST(KmerPaths, EnumerationFollowsEveryPathToItsDeadEnd)
{
    // Reference 0 -> 1 -> 2 with a bubble 0 -> 1 and a dead end 1 -> 3.
    PathGraphFixture f(2);
    const int s = f.kmer(true), m = f.kmer(true), e = f.kmer(true), d = f.kmer();
    f.g.kmers[size_t(s)].startOnce = true;
    f.g.kmers[size_t(e)].endOnce = true;
    f.path(s, m, "ACGT", true);
    f.path(s, m, "ACCT", false);
    // Joining drops the shared GT: ACGT + GTAA gives ACGTAA. Two ways into m times two ways out
    // give four records, in the order the paths were added.
    f.path(m, e, "GTAA", true);
    f.path(m, d, "GTCC", false);
    const int island = f.kmer(); // no paths: its own record
    (void)island;
    std::vector<PathRecord> out;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(enumerateKmerPaths(f.g, out, true));
    const std::string trace = testing::internal::GetCapturedStderr();
    struct Want {
        const char* bases;
        bool ref, start, end;
    } const want[] = {
        {"ACGTAA", true, true, true},   {"ACGTCC", false, true, false}, {"ACCTAA", false, true, true},
        {"ACCTCC", false, true, false}, {"", false, false, false},
    };
    // Has to be fatal, because the loop below indexes want by the size of out.
    ASSERT_EQ(out.size(), std::size(want));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].bases, want[i].bases) << i;
        EXPECT_EQ(out[i].isReference, want[i].ref) << i;
        EXPECT_EQ(out[i].startFlag, want[i].start) << i;
        EXPECT_EQ(out[i].endFlag, want[i].end) << i;
        EXPECT_EQ(out[i].score, 0);
    }
    EXPECT_NE(trace.find("kmer 0*\n0 bases=ACGTAA,RSE,score=0*.00000001\n1 bases=ACGTCC,S,score=0*.00000001\n"),
              std::string::npos)
        << trace;
}

TEST(KmerPaths, ACycleContributesWhatItsListHoldsSoFar)
{
    // 0 -> 1 -> 2 -> 1: k-mer 1 is met again while its list is built.
    PathGraphFixture f(2);
    for (int i = 0; i < 4; ++i) f.kmer();
    f.path(0, 1, "AAC");
    f.path(1, 2, "ACG");
    f.path(2, 1, "CGAC");
    // Added after 1 -> 2, so the list of k-mer 1 is still empty when the cycle comes back to it
    // and nothing continues round the loop. What remains is AAC + ACT minus the shared AC, AACT.
    f.path(1, 3, "ACT");
    std::vector<PathRecord> out;
    ASSERT_TRUE(enumerateKmerPaths(f.g, out, false));
    std::vector<std::string> bases;
    for (const auto& r : out) bases.push_back(r.bases);
    EXPECT_EQ(bases, (std::vector<std::string>{"AACT"}));
}

TEST(KmerPaths, TooManyPathsAreNotReadOut)
{
    // 14 bubbles in a row: 2^14 paths, beyond the bound.
    PathGraphFixture f(2);
    int prev = f.kmer();
    for (int i = 0; i < 14; ++i) {
        const int next = f.kmer();
        f.path(prev, next, "ACGT");
        f.path(prev, next, "ACCT");
        prev = next;
    }
    // Starts with one record so that a failed call which cleared or filled the vector would show.
    std::vector<PathRecord> out(1);
    EXPECT_FALSE(enumerateKmerPaths(f.g, out, false));
    EXPECT_EQ(out.size(), 1u); // what the caller had
}

} // namespace
