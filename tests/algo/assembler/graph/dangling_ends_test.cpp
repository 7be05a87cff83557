/*
 * Checks how branches that hang loose from the reference path are merged back into a k-mer graph,
 * and when they must be left alone. Two tests thread the reference and one read through the real
 * builder, run the recovery and compare the edges before and after. The others hand a ready
 * alignment to the merge step, so that vertex indexes and limits can be pinned exactly. In both
 * forms the recovery context points into its fixture, which must outlive the call.
 */
#include "algo/assembler/graph/SeqKmerGraphUtil.h"

#include "tests/algo/assembler/graph_test_util.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using GRAPH::SeqKmerGraph;

// 40 bases without a repeated 10-mer.
const std::string kRef = "GATCCTAGCATTGACCGTTAGCAAGTCCTGAGTACGGATC";

// Positions in snps are reference coordinates, not read offsets, and must lie in [from, to), since
// p - from is an unsigned index. withSnp(15, 40, {17}) changes base 2 of the read from T to A.
std::string withSnp(size_t from, size_t to, std::initializer_list<size_t> snps)
{
    std::string s = kRef.substr(from, to - from);
    for (size_t p : snps) s[p - from] = s[p - from] == 'A' ? 'C' : 'A';
    return s;
}

// A graph of the reference and one read (weight 3) at k 10.
struct Threaded {
    explicit Threaded(const std::string& read, int weight = 3)
    {
        // push_back on a deque leaves earlier strings where they are, so the data pointer given
        // for the reference stays valid when the read is added.
        texts.push_back(kRef);
        set.addSequence("s", "ref", texts.back().data(), 0, int32_t(kRef.size()), 1, 1);
        texts.push_back(read);
        set.addSequence("s", "read", texts.back().data(), 0, int32_t(read.size()), weight, 0);
        ReadSequenceKmerGraphBuilder builder(&dict, &set, 10, false, 1, false);
        graph = builder.buildGraph(&ids, 0);
        ctx.dictionary = &dict;
        ctx.graph = graph.get();
    }
    SeqKmerGraph::vertex_descriptor vertex(const std::string& kmer) const
    {
        for (auto v : graph->vertices())
            if (asmtest::KmerGraphFixture::name(v) == kmer) return v;
        return nullptr;
    }
    bool hasEdge(const std::string& from, const std::string& to) const
    {
        SeqKmerGraph::edge_descriptor e;
        auto a = vertex(from), b = vertex(to);
        return a && b && GRAPH::findEdge(*graph, a, b, &e);
    }
    // Declared first and so destroyed last: the graph goes before the dictionary its vertices
    // point into and before these texts.
    std::deque<std::string> texts;
    AssemblySequenceSet set{1, 0};
    KmerDictionary dict;
    int ids = 0;
    std::unique_ptr<SeqKmerGraph> graph;
    DanglingEndRecovery ctx;
};

TEST(DanglingEnds, Tails)
{
    // With k 10, a SNP at base 25 changes the k-mers starting at 16 to 20 of a 30-base read, so
    // five vertices hang below the branch point at 15. A read of 27 bases leaves two such
    // vertices, and one of 26 leaves a single one, which is refused even at length 0.
    struct Case {
        const char* what;
        std::string read;
        int weight, pruneFactor, minLength;
        bool merged;
    } const cases[] = {
        // Branch point plus five bases: the shortest accepted at length 5.
        {"SNP five bases from the end", withSnp(0, 30, {25}), 3, 2, 5, true},
        {"one vertex too short", withSnp(0, 30, {25}), 3, 2, 6, false},
        {"length 0, two vertices below", withSnp(0, 27, {25}), 3, 2, 0, true},
        {"one inserted base rejoins (1M2I9M)", kRef.substr(0, 22) + "A" + kRef.substr(22, 3) + "C" + kRef.substr(25, 8), 3, 2, 1, true},
        {"SNP on the last base", withSnp(0, 26, {25}), 3, 2, 0, false},
        {"branch point is the reference source", withSnp(0, 16, {10}), 3, 2, 0, false},
        {"weak edges cut the branch", withSnp(0, 30, {25}), 1, 2, 1, false},
        {"last aligned base differs", withSnp(0, 30, {25, 29}), 3, 2, 4, false},
        // Insertion then deletion: 1M2I3M1D8M has too many elements.
        {"five CIGAR elements", kRef.substr(0, 21) + "TT" + kRef.substr(21, 3) + kRef.substr(25, 8), 3, 2, 1, false},
    };
    for (const Case& c : cases) {
        Threaded t(c.read, c.weight);
        ASSERT_TRUE(t.graph) << c.what;
        const size_t edges = t.graph->numEdges();
        recoverDanglingTails(t.ctx, c.pruneFactor, c.minLength);
        EXPECT_EQ(t.graph->numEdges(), edges + (c.merged ? 1 : 0)) << c.what;
        // The insertion read differs from the reference at base 24 already (A for G), so the fixed
        // k-mer positions below hold only for the SNP reads.
        if (c.merged && c.read.compare(0, 25, kRef, 0, 25) == 0) {
            // The SNP k-mer rejoins the reference one base after the SNP.
            EXPECT_TRUE(t.hasEdge(c.read.substr(16, 10), kRef.substr(17, 10))) << c.what;
        }
    }
}

TEST(DanglingEnds, Heads)
{
    // The SNP at 17 changes the k-mers at 15, 16 and 17, and the read rejoins the reference at 18:
    // accepted with a minimum of 3, refused with 4. In the last case the rejoin vertex is the
    // k-mer at 30, the last one in 40 bases.
    struct Case {
        const char* what;
        std::string read;
        int minLength;
        bool merged;
    } const cases[] = {
        // The alignment reaches into the head k-mer: the head is rebuilt
        // from reference bases down to the k-mer that ends in the SNP.
        {"SNP in the head k-mer", withSnp(15, 40, {17}), 3, true},
        {"path not longer than the minimum", withSnp(15, 40, {17}), 4, false},
        {"rejoin vertex is the reference sink", withSnp(28, 40, {29}), 0, false},
    };
    for (const Case& c : cases) {
        Threaded t(c.read);
        ASSERT_TRUE(t.graph) << c.what;
        const size_t edges = t.graph->numEdges();
        recoverDanglingHeads(t.ctx, 2, c.minLength);
        if (!c.merged) {
            EXPECT_EQ(t.graph->numEdges(), edges) << c.what;
            continue;
        }
        // The k-mer at 8 spans bases 8 to 17 and so ends in the SNP, yet the read begins at 15.
        // Finding it shows that bases 8 to 14 came from the reference.
        const std::string alt = withSnp(0, 40, {17});
        EXPECT_TRUE(t.hasEdge(kRef.substr(7, 10), alt.substr(8, 10))) << c.what;
        EXPECT_TRUE(t.hasEdge(alt.substr(8, 10), alt.substr(9, 10))) << c.what;
        // The extension texts live as long as the dictionary.
        EXPECT_EQ(t.dict.ownedSequences.size(), 1u) << c.what;
    }
}

// Merges on hand-made alignments, through named stand-in vertices.
struct HandMade {
    HandMade() : f(10)
    {
        for (int i = 0; i < 30; ++i) {
            ref.push_back(f.v('r' + std::to_string(i)));
            alt.push_back(f.v('a' + std::to_string(i)));
        }
        ctx.graph = &f.graph;
        ctx.dictionary = &dict;
    }
    DanglingMergeResult result(size_t refVertices, size_t altVertices, const std::string& refBases,
                               const std::string& altBases, const char* cigar) const
    {
        DanglingMergeResult r;
        r.referencePath.assign(ref.begin(), ref.begin() + long(refVertices));
        r.danglingPath.assign(alt.begin(), alt.begin() + long(altVertices));
        r.referenceBases = refBases;
        r.danglingBases = altBases;
        r.cigar = Cigar(cigar);
        return r;
    }
    asmtest::KmerGraphFixture f;
    KmerDictionary dict;
    DanglingEndRecovery ctx;
    std::vector<SeqKmerGraph::vertex_descriptor> ref, alt;
};

TEST(DanglingEnds, TailMergeIndexes)
{
    // Three matching bases after a deleted one join a0 to r2. A reference path cut to two vertices
    // has only r0 and r1, so index 2 does not exist and the merge must return 0 and add no edge.
    struct Case {
        const char* what;
        size_t refVertices;
        const char* refBases;
        const char* altBases;
        const char* cigar;
        int merged;
        const char* edge;
    } const cases[] = {
        {"leading deletion", 4, "ACGT", "CGT", "1D3M", 1, "a0>r2"},
        // The computed reference index is past the path: nothing merged.
        {"index past the reference path", 2, "ACGT", "CGT", "1D3M", 0, ""},
        {"whole tail matches: back to the branch point", 4, "ACGT", "ACGT", "4M", 0, ""},
        {"all but the last base inserted", 4, "ACGT", "TTTA", "3I1M", 0, ""},
    };
    for (const Case& c : cases) {
        HandMade h;
        const DanglingMergeResult r = h.result(c.refVertices, 4, c.refBases, c.altBases, c.cigar);
        EXPECT_EQ(mergeDanglingTail(h.ctx, r), c.merged) << c.what;
        EXPECT_EQ(h.f.edges(), c.merged ? std::vector<std::string>{c.edge} : std::vector<std::string>{}) << c.what;
    }
}

TEST(DanglingEnds, MergePreconditions)
{
    HandMade h;
    DanglingMergeResult r = h.result(4, 4, "ACGT", "ACG", "3M1I");
    EXPECT_DEATH(mergeDanglingTail(h.ctx, r), "Cigar::getOp\\(lastElement\\) == CigarOperator::M");
    // EXPECT_DEATH runs its call in a child process, so h and r are unchanged here and only the
    // CIGAR needs replacing.
    r.cigar = Cigar("1I3M");
    EXPECT_DEATH(mergeDanglingHead(h.ctx, r), "Cigar::getOp\\(firstElement\\) == CigarOperator::M");
}

TEST(DanglingEnds, HeadMismatchLimits)
{
    const std::string refBases(25, 'A');
    auto mutate = [&](std::initializer_list<int> at) {
        std::string s = refBases;
        for (int p : at) s[size_t(p)] = 'C';
        return s;
    };
    // An accepted merge is expected just past the last mismatch: mismatches at 3 and 7 join r8 to
    // a7, and a further one at 9 moves this to r10 and a9. Limit -1 accepts two mismatches in 25
    // bases and refuses three, in line with 25 / 10 = 2.
    struct Case {
        const char* what;
        int limit;
        std::string alt;
        int merged;
        const char* edge;
    } const cases[] = {
        {"no mismatch", -1, refBases, 0, ""},
        {"only at position 0", -1, mutate({0}), 0, ""},
        {"two of 25 at k 10", -1, mutate({3, 7}), 1, "r8>a7"},
        {"three of 25 at k 10", -1, mutate({3, 7, 9}), 0, ""},
        {"explicit limit 3", 3, mutate({3, 7, 9}), 1, "r10>a9"},
    };
    for (const Case& c : cases) {
        HandMade h;
        h.ctx.headMismatchLimit = c.limit;
        DanglingMergeResult r = h.result(26, 26, refBases, c.alt, "25M");
        EXPECT_EQ(mergeDanglingHead(h.ctx, r), c.merged) << c.what;
        EXPECT_EQ(h.f.edges(), c.merged ? std::vector<std::string>{c.edge} : std::vector<std::string>{}) << c.what;
    }

    // An existing edge between the chosen vertices: merged, graph unchanged.
    HandMade h;
    h.f.path("r8>a7", 5);
    DanglingMergeResult r = h.result(26, 26, refBases, mutate({3, 7}), "25M");
    EXPECT_EQ(mergeDanglingHead(h.ctx, r), 1);
    EXPECT_EQ(h.f.graph.numEdges(), 1u);
    EXPECT_EQ(h.f.graph.edges().first->data.multiplicity, 5);
}

} // namespace
