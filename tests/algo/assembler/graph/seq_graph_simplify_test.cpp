#include "algo/assembler/graph/SeqStringGraphUtil.h"

#include "tests/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using GRAPH::SeqGraph;
using Names = std::vector<std::string>;

// A sequence graph from "A>B>C" paths; vertices named by their sequence
// (a name may carry a "#n" tag to tell equal sequences apart).
struct Fixture {
    Fixture() : graph(10, &ids) {}
    SeqGraph::vertex_descriptor v(const std::string& name)
    {
        for (auto& [n, x] : byName)
            if (n == name) return x;
        GRAPH::SeqStringVertex d;
        d.sequence = name.substr(0, name.find('#'));
        auto x = graph.addVertex(d);
        byName.emplace_back(name, x);
        return x;
    }
    void path(const std::string& spec, int mult = 1, bool ref = false)
    {
        Names names;
        for (size_t p = 0;;) {
            const size_t q = spec.find('>', p);
            names.push_back(spec.substr(p, q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        if (names.size() == 1) v(names[0]);
        for (size_t i = 0; i + 1 < names.size(); ++i)
            GRAPH::addOrUpdateEdge(graph, v(names[i]), v(names[i + 1]), GRAPH::SimpleEdge(mult, ref));
    }
    // Sorted "FROM>TO:multiplicity" plus isolated vertices.
    Names shape() const
    {
        Names out;
        for (auto e : graph.edges())
            out.push_back(e->source->data.sequence + ">" + e->target->data.sequence + ":" +
                          std::to_string(e->data.multiplicity) + (e->data.isRef ? "r" : ""));
        for (auto x : graph.vertices())
            if (SeqGraph::inDegree(x) == 0 && SeqGraph::outDegree(x) == 0) out.push_back(x->data.sequence);
        std::sort(out.begin(), out.end());
        return out;
    }
    int ids = 0;
    std::vector<std::pair<std::string, SeqGraph::vertex_descriptor>> byName;
    SeqGraph graph;
};

TEST(SeqGraphSimplify, ZipChains)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, bool>> paths; // path, reference
        bool zipped;
        Names shape;
    } const cases[] = {
        {"simple run", {{"A>C>G>T", false}}, true, {"ACGT"}},
        {"stops at a reference change", {{"A>C", true}, {"C>G>T", false}}, true, {"AC>G:1", "G>T:1"}},
        {"stops before two in-edges", {{"A>C>G", false}, {"T>G", false}}, true, {"AC>G:1", "T>G:1"}},
        {"self-loop", {{"A>A", false}}, false, {"A>A:1"}},
        {"branching only", {{"A>C", false}, {"A>G", false}}, false, {"A>C:1", "A>G:1"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (auto& [p, ref] : c.paths) f.path(p, 1, ref);
        EXPECT_EQ(zipChains(f.graph), c.zipped) << c.what;
        EXPECT_EQ(f.shape(), c.shape) << c.what;
    }
}

TEST(SeqGraphSimplify, Diamonds)
{
    // Middles sharing a suffix: the suffix moves into its own vertex.
    Fixture f;
    f.path("T>GAC>B", 2, true);
    f.path("T>TAC>B", 3);
    ASSERT_TRUE(collapseDiamond(f.graph, f.v("T")));
    EXPECT_EQ(f.shape(), (Names{"AC>B:1r", "G>AC:2r", "T>AC:3", "T>G:2r", "T>T:3"}));

    // Nothing shared: unchanged, but two ids are used up.
    Fixture none;
    none.path("T>GAC>B");
    none.path("T>TAT>B");
    const Names before = none.shape();
    const int ids = none.ids;
    EXPECT_FALSE(collapseDiamond(none.graph, none.v("T")));
    EXPECT_EQ(none.shape(), before);
    EXPECT_EQ(none.ids, ids + 2);
}

TEST(SeqGraphSimplify, TailsNeedTenSharedBases)
{
    struct Case {
        const char* a;
        const char* b;
        bool collapsed;
        size_t vertices;
    } const cases[] = {
        {"AGGGGGGGGG", "CGGGGGGGGG", false, 3},  // 9-base suffix
        {"AGGGGGGGGGG", "CGGGGGGGGGG", true, 4}, // T, A, C, shared suffix
        // Without a bottom the tails still get a common (empty) end vertex.
        {"GGGGGGGGGGA", "GGGGGGGGGGC", true, 5},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.path(std::string("T>") + c.a);
        f.path(std::string("T>") + c.b);
        EXPECT_EQ(collapseTails(f.graph, f.v("T")), c.collapsed) << c.a;
        EXPECT_EQ(f.graph.numVertices(), c.vertices) << c.a;
    }
}

TEST(SeqGraphSimplify, SplitAndMergeSuffix)
{
    // Common suffix of the incoming neighbours moves next to v.
    Fixture f;
    f.path("X>AGT>V");
    f.path("Y>CGT>V");
    ASSERT_TRUE(split(f.graph, f.v("V")));
    EXPECT_EQ(f.shape(), (Names{"A>GT:1", "C>GT:1", "GT>V:1", "GT>V:1", "X>A:1", "Y>C:1"}));

    // Neighbours that are nothing but the suffix: no change, one id used.
    Fixture only;
    only.path("X>GT#1>V");
    only.path("Y>GT#2>V");
    const int ids = only.ids;
    EXPECT_FALSE(split(only.graph, only.v("V")));
    EXPECT_EQ(only.ids, ids + 1);

    // Identical predecessors fold into v.
    Fixture m;
    m.path("X>AC#1>V>Z");
    m.path("Y>AC#2>V");
    ASSERT_TRUE(mergeSuffix(m.graph, m.v("V")));
    EXPECT_EQ(m.shape(), (Names{"ACV>Z:1", "X>ACV:1", "Y>ACV:1"}));

    // ... but not when one of them starts the graph.
    Fixture head;
    head.path("X>AC#1>V");
    head.path("AC#2>V");
    EXPECT_FALSE(mergeSuffix(head.graph, head.v("V")));

    // A self-loop makes v its own predecessor: refused.
    Fixture loop;
    loop.path("V>V");
    EXPECT_FALSE(mergeSuffix(loop.graph, loop.v("V")));
}

TEST(SeqGraphSimplify, CyclesAndCopies)
{
    // maxCycles 0: only the chains are joined.
    Fixture f;
    f.path("A>C>GAC>B");
    f.path("C>TAC>B");
    EXPECT_TRUE(simplifyGraph(false, f.graph, "", 0));
    EXPECT_EQ(f.shape(), (Names{"AC>GAC:1", "AC>TAC:1", "GAC>B:1", "TAC>B:1"}));

    // Without debug a diamond change ends the cycle before the tails pass.
    Fixture d;
    d.path("S>T>GAC>B");
    d.path("T>TAC>B");
    d.path("U>AGGGGGGGGGG");
    d.path("U>CGGGGGGGGGG");
    EXPECT_TRUE(simplifyCycle(d.graph, 0, "", false));
    Names shape = d.shape();
    EXPECT_NE(std::find(shape.begin(), shape.end(), "G>AC:1"), shape.end());
    EXPECT_NE(std::find(shape.begin(), shape.end(), "U>AGGGGGGGGGG:1"), shape.end());

    // Unlimited cycles reach a fixed point; a copy is the same graph.
    EXPECT_TRUE(simplifyGraph(false, d.graph, "", 2147483647));
    auto copy = copyGraph(d.graph);
    EXPECT_TRUE(sameGraph(*copy, d.graph));
    GRAPH::addOrUpdateEdge(*copy, copy->vertices().first, copy->vertices().first->next, GRAPH::SimpleEdge(1, false));
    EXPECT_FALSE(sameGraph(*copy, d.graph));
}

TEST(SeqGraphSimplify, DebugRunsEveryPassAndDumpsStages)
{
    Fixture d;
    d.path("S>T>GAC>B");
    d.path("T>TAC>B");
    d.path("U>AGGGGGGGGGG");
    d.path("U>CGGGGGGGGGG");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(simplifyCycle(d.graph, 3, "pre.", true));
    const std::string err = testing::internal::GetCapturedStderr();
    // With debug the tails pass runs after the diamond change too.
    const Names shape = d.shape();
    // Tails without out-edges give the new suffix edges multiplicity 0.
    EXPECT_NE(std::find(shape.begin(), shape.end(), "A>GGGGGGGGGG:0"), shape.end());
    size_t at = 0;
    for (const char* stage : {"pre.simplifyGraph.3.1.dot\n", "pre.simplifyGraph.3.2.diamonds.dot\n",
                              "pre.simplifyGraph.3.2.tails.dot\n", "pre.simplifyGraph.3.3.split_suffix.dot\n",
                              "pre.simplifyGraph.3.4.merge_suffix.dot\n"}) {
        const size_t found = err.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage;
        EXPECT_EQ(err.compare(found + std::strlen(stage), 18, "digraph assemblyGr"), 0) << stage;
        at = found + 1;
    }
}

TEST(SeqGraphSimplify, CycleLimitAndSameGraphStop)
{
    // Cycle bodies that always report a change: one that really changes the
    // graph (a fresh vertex each time) runs into the limit of 101 cycles;
    // one that leaves it as it was is stopped by the comparison after cycle
    // 7 with the copy kept after cycle 6.
    struct Case {
        const char* what;
        bool grows;
        int maxCycles;
        bool result;
        std::vector<int> cycles; // first and last cycle run, count
    } const cases[] = {
        {"still changing after cycle 100", true, 2147483647, false, {0, 100, 101}},
        {"a limit below 101 ends quietly", true, 50, true, {0, 49, 50}},
        {"limit 102 still fails", true, 102, false, {0, 100, 101}},
        {"unchanged graph stops after cycle 7", false, 2147483647, true, {0, 7, 8}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.path("A>C", 1, true);
        std::vector<int> seen;
        const bool ok = simplifyGraphWith(false, f.graph, "", c.maxCycles,
                                          [&](SeqGraph& g, int cycle, const std::string&, bool) {
                                              seen.push_back(cycle);
                                              if (c.grows) g.addVertex(GRAPH::SeqStringVertex{});
                                              return true;
                                          });
        EXPECT_EQ(ok, c.result) << c.what;
        ASSERT_FALSE(seen.empty()) << c.what;
        EXPECT_EQ((std::vector<int>{seen.front(), seen.back(), int(seen.size())}), c.cycles) << c.what;
    }
}

TEST(SeqGraphSimplify, CycleLimitDumpsTheGraphWithDebug)
{
    testutil::TempDir tmp("pel_simplify");
    const std::string prefix = tmp.file("x.");
    Fixture f;
    f.path("A>C", 1, true);
    f.path("A>G"); // a branch, so the first zip leaves the edges
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simplifyGraphWith(true, f.graph, prefix, 2147483647, [](SeqGraph& g, int, const std::string&, bool) {
        g.addVertex(GRAPH::SeqStringVertex{});
        return true;
    }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Infinite loop detected in simpliciation routines."), std::string::npos);
    const std::string dump = testutil::readFile(prefix + "debugMeMark.dot");
    EXPECT_EQ(dump.rfind("digraph assemblyGraphs {\n", 0), 0u);
    EXPECT_NE(dump.find("[color=red];"), std::string::npos);
}

} // namespace
