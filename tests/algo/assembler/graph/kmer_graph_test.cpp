/*
 * Exercises the assembler's two graph forms, one with sequences and one with k-mers at its
 * vertices, together with the dictionary and the builder behind the second. Text is added to a
 * sequence set, its k-mers are interned to ids, the builder threads a graph from them, and the
 * result is written as dot text and compared with stored dumps, or probed for vertices and edge
 * labels. Samples are told apart by the address of their name and the dictionary keeps pointers
 * into the texts, so both must stay in place while a graph is in use.
 */
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqBaseGraph.h"

#include "TestUtil.h"
#include "tests/algo/assembler/assembler_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SeqStringVertex;

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/assembler/data/";

SeqGraph::vertex_descriptor addSeq(SeqGraph& g, const char* seq)
{
    SeqStringVertex v;
    v.sequence = seq;
    return g.addVertex(v);
}

// Repeated links between the same two vertices collapse into one edge: the counts add up, and the
// reference flag stays once it is set.
void link(SeqGraph& g, SeqGraph::vertex_descriptor a, SeqGraph::vertex_descriptor b, int mult, bool ref)
{
    GRAPH::addOrUpdateEdge(g, a, b, GRAPH::SimpleEdge(mult, ref));
}

std::string dot(const SeqKmerGraph& g, int pruneFactor)
{
    std::string s;
    GRAPH::appendDot(g, s, pruneFactor, true);
    return s;
}

// dot accepts the text (skipped without graphviz).
void expectRenders(const std::string& text, const std::string& what)
{
    if (!testutil::haveTool("dot")) return;
    testutil::TempDir dir("pel_asm");
    testutil::writeFile(dir.file("g.dot"), text);
    int status = -1;
    const std::string svg =
        testutil::run("dot -Tsvg " + testutil::shq(dir.file("g.dot")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << what << ": " << svg;
    EXPECT_NE(svg.find("<svg"), std::string::npos) << what;
}

TEST(AssemblyGraph, ReferenceSourceAndSinkBySearch)
{
    int ids = 0;
    SeqGraph g(25, &ids);
    EXPECT_EQ(g.graphName(), "SeqBaseGraph_kmerSize=25_");
    EXPECT_EQ(g.get_ref_source(), SeqGraph::null_vertex());
    auto a = addSeq(g, "A");
    EXPECT_EQ(g.get_ref_source(), a); // a lone vertex is both
    EXPECT_EQ(g.get_ref_sink(), a);
    auto b = addSeq(g, "C"), c = addSeq(g, "G"), d = addSeq(g, "T");
    link(g, a, b, 1, true);
    link(g, b, c, 1, true);
    link(g, d, b, 1, false);
    EXPECT_EQ(g.get_ref_source(), a);
    EXPECT_EQ(g.get_ref_sink(), c);
    EXPECT_FALSE(g.isRefSource(b)); // reference edges on both sides
    EXPECT_FALSE(g.isRefSink(b));
    EXPECT_FALSE(g.isRefSource(d));
    EXPECT_TRUE(g.vdata(a).isRef && g.vdata(b).isRef && !g.vdata(d).isRef);
    EXPECT_EQ(ids, 4);
    // Recorded ends win over the search.
    g.refSource = b;
    EXPECT_EQ(g.get_ref_source(), b);
    EXPECT_FALSE(g.isRefSource(a));
}

TEST(AssemblyGraph, RemovalTraversalsAndReferencePath)
{
    int ids = 0;
    SeqGraph g(3, &ids);
    auto a = addSeq(g, "AAA"), b = addSeq(g, "CC"), c = addSeq(g, "G"), d = addSeq(g, "TT");
    link(g, a, b, 2, true);
    link(g, b, c, 2, false);
    link(g, d, b, 1, false);
    link(g, b, b, 1, false);
    link(g, a, b, 3, false); // joins the existing edge
    EXPECT_EQ(g.numEdges(), 4u);
    GRAPH::SeqGraph::edge_descriptor e;
    ASSERT_TRUE(GRAPH::findEdge(g, a, b, &e));
    EXPECT_EQ(g.edata(e).multiplicity, 5);
    EXPECT_TRUE(g.edata(e).isRef);

    // Lists the vertices left black by the last markReachable call, in the graph's order. The
    // second result must not show G, which the first call coloured, so each call has to clear the
    // old colours.
    auto reached = [&] {
        std::string s;
        for (auto v : g.vertices())
            if (g.color(v) == GRAPH::black_color) s += g.vdata(v).sequence + ",";
        return s;
    };
    // The first flag follows in-edges and the second out-edges: G lies forward of CC, AAA and TT
    // lie behind it. The self-loop on CC must not trap the walk.
    GRAPH::markReachable(g, b, false, true);
    EXPECT_EQ(reached(), "CC,G,");
    GRAPH::markReachable(g, b, true, false);
    EXPECT_EQ(reached(), "AAA,CC,TT,");

    // The reference path breaks off after CC.
    EXPECT_EQ(GRAPH::referencePathBases(g, a, c, true, true), "AAACC");
    EXPECT_EQ(GRAPH::referencePathBases(g, a, b, false, true), "CC");
    EXPECT_EQ(GRAPH::referencePathBases(g, a, b, true, false), "AAA");
    EXPECT_EQ(GRAPH::referencePathBases(g, SeqGraph::null_vertex(), b, false, true), "");

    EXPECT_FALSE(g.removeVertex(SeqGraph::null_vertex()));
    // The self-loop is both an in-edge and an out-edge of b, so it would be met twice by a removal
    // that walks both sides. All four edges touch b, which leaves none.
    EXPECT_TRUE(g.removeVertex(b)); // with its self-loop, once
    EXPECT_EQ(g.numVertices(), 3u);
    EXPECT_EQ(g.numEdges(), 0u);
    std::string left;
    for (auto v : g.vertices()) left += g.vdata(v).sequence + ",";
    EXPECT_EQ(left, "AAA,G,TT,");
}

TEST(AssemblyGraph, SanityCheckOfTheReferencePath)
{
    asmtest::HaplotypeMaker mk;
    int ids = 0;
    SeqGraph g(3, &ids);
    auto a = addSeq(g, "ACG"), b = addSeq(g, "TT"), c = addSeq(g, "GA");
    link(g, a, b, 1, true);
    link(g, b, c, 1, true);
    std::string msg;
    EXPECT_TRUE(GRAPH::sanityCheckReferenceGraph(g, *mk.make("ACGTTGA", 0, "7M", true), &msg));
    EXPECT_FALSE(GRAPH::sanityCheckReferenceGraph(g, *mk.make("ACGTAGA", 0, "7M", true), &msg));
    EXPECT_EQ(msg, "Mismatch between the reference haplotype and the reference path. for graph "
                   "SeqBaseGraph_kmerSize=3_ graph = ACGTTGA haplotype = ACGTAGA");
    SeqGraph empty(3, &ids);
    EXPECT_DEATH(GRAPH::sanityCheckReferenceGraph(empty, *mk.make("A", 0, "1M", true)),
                 "sanityCheckReferenceGraph: Assertion `graph.get_ref_source\\(\\) != graph.null_vertex\\(\\)' failed");
    EXPECT_DEATH(SeqGraph(0, &ids), "algo/assembler/graph/SeqBaseGraph: SeqBaseGraph: Assertion `kmerSize >= 1' failed");
}

TEST(MultiSampleEdge, PerSampleHeap)
{
    // A label is the total support over the smallest count still kept. The creating count enters
    // the heap at once and also starts the first sample's count: at capacity 2, created 3 and
    // support 5 give {3, 8} and the label 8/3. Support 2 then makes {2, 3, 8}, of which the
    // smallest is dropped, hence 10/3; at capacity 3 the 2 stays and the label is 10/2.
    struct Case {
        uint64_t capacity;
        int created;
        std::vector<int> perSample; // support added in each flushed sample
        const char* afterFirst;     // label after the first flush
        const char* afterAll;
    };
    const Case cases[] = {
        {1, 3, {5, 2}, "8/8", "10/8"},
        {2, 3, {5, 2}, "8/3", "10/3"},
        {2, 7, {5}, "12/7", "12/7"},
        {3, 3, {5, 2}, "8/3", "10/2"},
        {3, 1000, {0, 0}, "1000/1000", "1000/0"},
        {5, 3, {5, 2, 1, 4, 6}, "8/3", "21/2"}, // more samples than kept inline
    };
    for (const Case& c : cases) {
        MultiSampleEdge e;
        e.init(false, c.created, c.capacity);
        std::string first;
        for (size_t s = 0; s < c.perSample.size(); ++s) {
            // The flush must follow each sample, even one that added nothing, because missing
            // support counts as a 0: the second of two empty samples turns 1000/1000 into 1000/0.
            e.addSupport(c.perSample[s]);
            e.flushSingleSampleMultiplicity();
            EXPECT_EQ(e.currentSingleSampleMultiplicity, 0u);
            EXPECT_LE(e.singleSampleMultiplicities().size(), c.capacity);
            if (s == 0) first = e.toString();
        }
        EXPECT_EQ(first, c.afterFirst) << c.capacity << " " << c.created;
        EXPECT_EQ(e.toString(), c.afterAll) << c.capacity << " " << c.created;
        // A copy starts its history afresh: m/m.
        MultiSampleEdge copy(e);
        EXPECT_EQ(copy.toString(), std::to_string(e.multiplicity) + "/" + std::to_string(e.multiplicity));
    }
    int ids = 0;
    SeqKmerGraph g(3, 2, &ids);
    std::unique_ptr<MultiSampleEdge> made(g.createEdge(true, 4));
    EXPECT_EQ(made->singleSampleCapacity, 2u);
    EXPECT_TRUE(made->isRef);
    EXPECT_EQ(made->toString(), "4/4");
    MultiSampleEdge e;
    EXPECT_DEATH(e.init(false, 1, 0), "Assertion `singleSampleCapacity > 0' failed");
}

TEST(AssemblyGraph, SequenceGraphDot)
{
    int ids = 3;
    SeqGraph g(3, &ids);
    auto a = addSeq(g, "ACGT"), b = addSeq(g, "GGA"), c = addSeq(g, "TTT");
    g.vdata(b).mark = '+';
    link(g, a, b, 12, true);
    link(g, b, c, 1, false);
    link(g, b, b, 0, false);
    std::string text;
    GRAPH::appendDot(g, text, 2, true);
    EXPECT_EQ(text, testutil::readFile(kData + "seq_graph.dot"));
    expectRenders(text, "sequence graph");
    std::string inner;
    GRAPH::appendDot(g, inner, 2, false);
    EXPECT_EQ("digraph assemblyGraphs {\n" + inner + "}\n", text);
}

// ---- dictionary and builder ----

struct Input {
    AssemblySequenceSet set{1, 0};
    std::deque<std::string> texts;
    void add(const char* sample, const char* bases, int weight = 1, int isRef = 0, const char* name = "r")
    {
        // The set is given a bare pointer to the text, and a deque keeps earlier texts in place as
        // more are added. The sample pointer is passed on unchanged, since its address decides
        // which sample the sequence joins.
        texts.emplace_back(bases);
        set.addSequence(sample, name, texts.back().data(), 0, int32_t(texts.back().size()), weight, isRef);
    }
};

// Samples are told apart by address: one array per sample name.
const char kUnnamed[] = "XXX_UNNAMED_XXX";
const char kS1[] = "s1";
const char kS2[] = "s2";

TEST(KmerDictionary, HashesAndIds)
{
    // Each step is h * 33 + c: 65 * 33 + 67 = 2212. Bytes count as signed chars, so 0x80 enters as
    // -128 and the sum wraps into uint64_t. The literal below is split because the hex escape
    // would otherwise swallow the A as a digit.
    EXPECT_EQ(KmerDictionary::hashKmer("AC", 2), 2212u);
    EXPECT_EQ(KmerDictionary::hashKmer("\x80" "A", 2), uint64_t(-128 * 33 + 65));
    KmerDictionary d;
    const char text[] = "ACGTACGT";
    EXPECT_EQ(d.internKmer(text, 4, KmerDictionary::hashKmer(text, 4)), 0);
    EXPECT_EQ(d.internKmer(text + 1, 4, KmerDictionary::hashKmer(text + 1, 4)), 1);
    EXPECT_EQ(d.internKmer(text + 4, 4, KmerDictionary::hashKmer(text + 4, 4)), 0); // same text elsewhere
    // This compares pointers: the record refers to the first place where the k-mer was seen, here
    // text itself, and not to the repeat at text + 4. The text must therefore outlive the
    // dictionary.
    EXPECT_EQ(d.kmer(0)->bytes, text);
    EXPECT_EQ(d.nextId, 2u);
    // Past a block of records and a few table growths.
    std::string many;
    for (int i = 0; i < 5000; ++i) many += std::to_string(100000 + i);
    KmerDictionary big;
    // The string is complete before the first pointer into it is taken, as growing it could move
    // the bytes.
    for (size_t i = 0; i + 6 <= many.size(); i += 6)
        EXPECT_EQ(big.internKmer(many.data() + i, 6, KmerDictionary::hashKmer(many.data() + i, 6)), int64_t(i / 6));
    EXPECT_EQ(big.nextId, 5000u);
    EXPECT_EQ(std::string(big.kmer(4321)->bytes, 6), "104321");
}

TEST(KmerDictionary, SuccessorCacheOnlyForUpperCaseBases)
{
    // All five sequences begin with CCG and differ only in the base after it, so a successor
    // remembered for A must not be returned for a, N or R. The distinct k-mers are CCG, CGA, CGa,
    // CGN and CGR, hence nextId 5.
    Input in;
    in.add(kUnnamed, "CCGA", 1, 1, "ref");
    in.add(kS1, "CCGa");
    in.add(kS1, "CCGN");
    in.add(kS1, "CCGR");
    in.add(kS1, "CCGA");
    KmerDictionary d;
    std::vector<KmerIdSequence> ids(in.set.sequences.size());
    for (size_t i = 0; i < ids.size(); ++i) d.computeKmerIds(in.set.sequences[i], 3, ids[i]);
    auto text = [&](size_t seq, size_t pos) {
        const Kmer* k = d.kmer(int64_t(ids[seq].ids[pos]));
        return std::string(k->bytes, k->length);
    };
    EXPECT_EQ(text(1, 1), "CGa");
    EXPECT_EQ(text(2, 1), "CGN");
    EXPECT_EQ(text(3, 1), "CGR");
    EXPECT_EQ(ids[4].ids, ids[0].ids);
    EXPECT_EQ(d.nextId, 5u);
}

// A graph with the dictionary its vertices point into.
struct Built {
    // Declared before the graph so that it is destroyed after it, and held by pointer so that its
    // address survives a move of Built.
    std::unique_ptr<KmerDictionary> dict;
    std::unique_ptr<SeqKmerGraph> graph;
    SeqKmerGraph* operator->() const { return graph.get(); }
    SeqKmerGraph& operator*() const { return *graph; }
    explicit operator bool() const { return graph != nullptr; }
};

// The builder dies on return, while the graph lives on with its dictionary in Built. The two flags
// come in the opposite order to the builder's constructor. A refused reference gives a null graph,
// so test the result before using it.
Built build(Input& in, int k, int capacity, int* ids, bool allowRefRepeats = false, bool startAtKnown = false)
{
    Built b;
    b.dict = std::make_unique<KmerDictionary>();
    ReadSequenceKmerGraphBuilder builder(b.dict.get(), &in.set, k, startAtKnown, capacity, allowRefRepeats);
    b.graph = builder.buildGraph(ids, 0);
    return b;
}

TEST(KmerGraphBuilder, GoldenDumps)
{
    {
        Input in;
        in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
        in.add(kS1, "ACGTCA");
        in.add(kS1, "ACGACA");
        int ids = 0;
        auto g = build(in, 3, 1, &ids);
        ASSERT_TRUE(g);
        const std::string text = dot(*g, 2);
        EXPECT_EQ(text, testutil::readFile(kData + "kmer_graph_bubble.dot"));
        expectRenders(text, "bubble");
        EXPECT_FALSE(GRAPH::hasCycles(*g));
        // Ids follow the order of first sight: AAC, ACG, CGT, GTC and TCA of the reference take 0
        // to 4, which makes the source 0 and the sink 4.
        EXPECT_EQ(g->vdata(g->refSource).id, 0);
        EXPECT_EQ(g->vdata(g->refSink).id, 4);
        EXPECT_EQ(g->refSourceKmerId, 0);
        EXPECT_EQ(g->refSinkKmerId, 4);
    }
    {
        const std::string s1 = "s1", s2 = "s2";
        Input in;
        in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
        in.add(s1.c_str(), "ACGTCA");
        in.add(s2.c_str(), "CGTCGTC");
        in.add(s1.c_str(), "ACGTCA");
        in.add(s2.c_str(), "AACGTC");
        int ids = 0;
        auto g = build(in, 3, 2, &ids);
        ASSERT_TRUE(g);
        const std::string text = dot(*g, 3);
        EXPECT_EQ(text, testutil::readFile(kData + "kmer_graph_two_samples.dot"));
        expectRenders(text, "two samples");
        // A sample that did not support an edge adds a 0 to its heap.
        // GTC>TCA, the fourth edge, had no support from s2.
        auto it = g->edges().begin();
        for (int i = 0; i < 3; ++i) ++it;
        // The reference put in 1 and the two reads of s1 put in 2; with room for two values the 0
        // of s2 is the smallest and falls out. The copy is sorted because the order inside a heap
        // is not part of the result.
        std::vector<uint64_t> heap = g->edata(*it).singleSampleMultiplicities();
        std::sort(heap.begin(), heap.end());
        EXPECT_EQ(heap, (std::vector<uint64_t>{1, 2}));
    }
}

TEST(KmerGraphBuilder, GoldenPruningLabels)
{
    // Capacity 1 keeps the largest per-sample count: 7 of s1 over 4 of s2.
    Input in;
    // ACG>CGT totals 1 + 7 + 4 = 12. The last s2 read turns off at ACG and so supports only
    // ACG>CGA, with a count of 1, below the prune factor of 2.
    in.add(kUnnamed, "ACGT", 1, 1, "ref");
    for (int i = 0; i < 7; ++i) in.add(kS1, "ACGT");
    for (int i = 0; i < 4; ++i) in.add(kS2, "ACGT");
    in.add(kS2, "ACGA");
    int ids = 0;
    auto g = build(in, 3, 1, &ids);
    ASSERT_TRUE(g);
    const std::string text = dot(*g, 2);
    EXPECT_EQ(text, testutil::readFile(kData + "kmer_graph_pruning.dot"));
    expectRenders(text, "pruning labels");
}

TEST(KmerGraphBuilder, ThreadingDumpsRender)
{
    Input in;
    in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
    in.add(kS1, "ACGACA", 1, 0, "read7");
    KmerDictionary d;
    ReadSequenceKmerGraphBuilder b(&d, &in.set, 3, false, 1, false);
    int ids = 0;
    testing::internal::CaptureStderr();
    // The flag 0x20 turns on the dumps, which go to stderr. The capture must be closed before the
    // first assertion, since a failing ASSERT leaves the test at once.
    auto g = b.buildGraph(&ids, 0x20);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g);
    // One name line and one whole graph per threaded sequence.
    std::vector<std::string> names, graphs;
    for (size_t pos = 0; pos < err.size();) {
        const size_t nl = err.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        names.push_back(err.substr(pos, nl - pos));
        // A dump ends at a closing brace on a line of its own. The assertion keeps npos out of the
        // arithmetic that follows.
        const size_t end = err.find("\n}\n", nl);
        ASSERT_NE(end, std::string::npos);
        graphs.push_back(err.substr(nl + 1, end + 3 - (nl + 1)));
        pos = end + 3;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"threading_3.0.XXX_UNNAMED_XXX.ref_0_7.dot",
                                               "threading_3.1.s1.read7_0_6.dot"}));
    for (size_t i = 0; i < graphs.size(); ++i) {
        EXPECT_EQ(graphs[i].rfind("digraph assemblyGraphs {\n", 0), 0u);
        expectRenders(graphs[i], names[i]);
    }
    // Dumped before the flush and the marks.
    EXPECT_NE(graphs[1].find("MV_1_ACG -> MV_5_CGA [label=\"1/1\"]"), std::string::npos);
    EXPECT_EQ(graphs[1].find('+'), std::string::npos);
}

TEST(KmerGraphBuilder, ReferenceRepeatsAndWhereReadsStart)
{
    {
        // The reference repeats ACG: refused, unless the caller allows it.
        Input in;
        in.add(kUnnamed, "ACGACGT", 1, 1, "ref");
        in.add(kS1, "CGACG");
        KmerDictionary d;
        ReadSequenceKmerGraphBuilder b(&d, &in.set, 3, false, 1, false);
        int ids = 0;
        EXPECT_EQ(b.buildGraph(&ids, 0), nullptr);
        EXPECT_TRUE(b.samples().empty());
        EXPECT_FALSE(b.built());
        auto allowed = build(in, 3, 1, &ids, true);
        ASSERT_TRUE(allowed);
        EXPECT_EQ(allowed->numVertices(), 5u); // ACG twice on the reference, the read along it
        KmerDictionary d2;
        ReadSequenceKmerGraphBuilder all(&d2, &in.set, 3, false, 1, false);
        // ACG occurs at positions 0 and 3. Kept apart, the two occurrences gave five vertices
        // above; folded into one they close the loop ACG>CGA>GAC>ACG.
        auto merged = all.buildGraphAllUnique(&ids, 0);
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->numVertices(), 4u); // ACG, CGA, GAC, CGT
        EXPECT_TRUE(GRAPH::hasCycles(*merged));
        EXPECT_TRUE(all.built());
    }
    auto countKmer = [](const SeqKmerGraph& g, const char* text) {
        int n = 0;
        for (auto v : g.vertices()) n += std::string(g.vdata(v).kmer->bytes, g.vdata(v).kmer->length) == text;
        return n;
    };
    {
        // A read running into the reference's first k-mer gets a vertex of its own.
        Input in;
        in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
        in.add(kS1, "GTCAAC");
        int ids = 0;
        // Joining the existing AAC would give the reference source an in-edge and close a cycle
        // through the whole reference.
        auto g = build(in, 3, 1, &ids);
        EXPECT_EQ(countKmer(*g, "AAC"), 2);
        EXPECT_EQ(countKmer(*g, "CAA"), 1);
    }
    {
        // Known-vertex starts: the last k-mer is never a start.
        Input in;
        in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
        in.add(kS1, "CCTTCA");
        in.add(kS1, "CCGTCA");
        int ids = 0;
        // CCTTCA meets the reference only in TCA, its last k-mer, so nothing of it is threaded.
        // Neither read adds a vertex, and the count stays at the reference's five.
        auto g = build(in, 3, 1, &ids, false, true);
        EXPECT_EQ(countKmer(*g, "CCT"), 0);
        EXPECT_EQ(countKmer(*g, "CCG"), 0); // started at GTC
        EXPECT_EQ(g->numVertices(), 5u);
    }
    {
        // A repeat inside a read makes the k-mer non-unique for everyone.
        Input in;
        in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
        in.add(kS1, "TTTTT");
        in.add(kS1, "GGTTTAC");
        in.add(kS1, "CGTTTAC"); // joins GTT, then follows the edge to TTT
        in.add(kS1, "ATTTG");   // no edge from ATT to TTT: a TTT of its own
        KmerDictionary d;
        ReadSequenceKmerGraphBuilder b(&d, &in.set, 3, false, 1, false);
        int ids = 0;
        auto g = b.buildGraph(&ids, 0);
        EXPECT_EQ(countKmer(*g, "GTT"), 1);
        EXPECT_EQ(countKmer(*g, "TTT"), 2); // TTTTT has no start
        int plain = 0;
        for (auto v : g->vertices())
            if (std::string(g->vdata(v).kmer->bytes, 3) == "TTT") plain += g->vdata(v).mark == 0;
        EXPECT_EQ(plain, 2);
    }
}

TEST(KmerGraphBuilder, WeightsBackwardSupportAndSamples)
{
    Input in;
    const std::string a = "s", b = "s"; // equal names at two addresses
    in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
    in.add(kUnnamed, "AACTTCA", 1000, 0, "activeAllele");
    in.add(a.c_str(), "CGTCA");
    in.add(b.c_str(), "AC"); // shorter than k: left out
    in.add(b.c_str(), "CGTCA");
    KmerDictionary d;
    ReadSequenceKmerGraphBuilder builder(&d, &in.set, 3, false, 2, false);
    ASSERT_EQ(builder.samples().size(), 3u);
    EXPECT_EQ(builder.samples()[1].sample, a.c_str());
    EXPECT_EQ(builder.samples()[2].sequences.size(), 1u);
    int ids = 0;
    auto g = builder.buildGraph(&ids, 0);
    std::map<std::string, std::string> labels;
    for (auto e : g->edges()) {
        const auto& kf = *g->vdata(SeqKmerGraph::source(e)).kmer;
        const auto& kt = *g->vdata(SeqKmerGraph::target(e)).kmer;
        labels[std::string(kf.bytes, 3) + ">" + std::string(kt.bytes, 3)] = g->edata(e).toString();
    }
    // The allele's edges start at 1000; reads starting at CGT add their
    // weight to the two edges before it (ACG>CGT, AAC>ACG).
    EXPECT_EQ(labels["AAC>ACT"], "1000/1000");
    EXPECT_EQ(labels["TTC>TCA"], "1000/1000");
    // The reference and one read from each of two samples make 3, while each count on its own is
    // 1. The allele's edges keep 1000 twice, so the zeros from both read samples are dropped at
    // capacity 2.
    EXPECT_EQ(labels["AAC>ACG"], "3/1");
    EXPECT_EQ(labels["ACG>CGT"], "3/1");
    EXPECT_EQ(labels["CGT>GTC"], "3/1");
    EXPECT_EQ(labels["GTC>TCA"], "3/1");
}

} // namespace

namespace {

TEST(KmerGraphBuilder, OccurrenceLists)
{
    Input in;
    in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
    in.add(kS1, "ACGTC");
    in.texts.emplace_back("GGACGT");
    // Start and end are given by hand because add begins at 0 for its texts. The expected late@2
    // shows that positions count from the start of the text, not from the start of the range.
    in.set.addSequence(kS1, "late", in.texts.back().data(), 2, 6, 1, 0); // starts at ACG
    KmerDictionary d;
    ReadSequenceKmerGraphBuilder b(&d, &in.set, 3, false, 1, false);
    // Lists for ACG (id 1) and GTC (id 3) only.
    std::vector<int> table(d.nextId, -1);
    table[1] = 0;
    table[3] = 1;
    // The table maps a k-mer id to a list slot, with -1 for k-mers that are not wanted. Four lists
    // are two samples times two slots, sample by sample, so index 2 is slot 0 (ACG) of s1.
    std::deque<std::vector<KmerOccurrence>> lists(4);
    b.collectKmerOccurrences(table, lists, 2);
    auto show = [](const std::vector<KmerOccurrence>& l) {
        std::string s;
        for (const KmerOccurrence& o : l) s += std::string(o.sequence->name) + "@" + std::to_string(o.position) + ",";
        return s;
    };
    EXPECT_EQ(show(lists[0]), "ref@1,");
    EXPECT_EQ(show(lists[1]), "ref@3,");
    EXPECT_EQ(show(lists[2]), "r@0,late@2,");
    EXPECT_EQ(show(lists[3]), "r@2,");
}

// Builds on several threads at once give the same graphs (each thread
// reuses its own dictionary and graph memory).
TEST(KmerGraphBuilder, SameGraphsOnSeveralThreads)
{
    Input in;
    in.add(kUnnamed, "AACGTCA", 1, 1, "ref");
    in.add(kS1, "ACGTCA");
    in.add(kS1, "ACGACA");
    int ids = 0;
    const std::string want = dot(*build(in, 3, 1, &ids), 2);
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The slots are read after the joins.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                KmerDictionary d;
                ReadSequenceKmerGraphBuilder b(&d, &in.set, 3, false, 1, false);
                int n = 0;
                auto g = b.buildGraph(&n, 0);
                std::string text = dot(*g, 2);
                // Keeps the first round's text and lets a later one replace it only if it differs
                // from want. A good round never overwrites a bad one, so a single failure in 50
                // rounds still reaches the check below.
                if (round == 0 || text != want) got[t] = text;
            }
        });
    for (auto& th : threads) th.join();
    for (const std::string& text : got) EXPECT_EQ(text, want);
}

} // namespace
