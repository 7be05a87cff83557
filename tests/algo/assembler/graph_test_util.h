/*
 * Builds k-mer and sequence graphs from path strings and turns them back into sorted text lists
 * that tests can compare. A path string is split at '>', v() finds or creates the vertex for each
 * name, and consecutive names are linked by an edge; reusing a name is how paths branch and join.
 * Each graph is given the address of the id counter in its own fixture, so a fixture has to stay
 * where it was built while its graph is in use.
 */
#pragma once

// Hand-built k-mer and sequence graphs for the clean-up tests.

#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqBaseGraph.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace asmtest {

// A k-mer graph whose vertices are named by their k-mer text.
struct KmerGraphFixture {
    explicit KmerGraphFixture(int k, int samples = 1) : graph(k, samples, &ids) {}

    GRAPH::SeqKmerGraph::vertex_descriptor v(const std::string& text)
    {
        auto it = byText.find(text);
        if (it != byText.end()) return it->second;
        texts.push_back(text);
        // Points into the stored copy, not into the argument, which may be a temporary that is
        // gone after the call.
        kmers.push_back(Kmer{text.size(), texts.back().data(), 0});
        GRAPH::MultiSampleKmerVertex d;
        d.kmer = &kmers.back();
        return byText[text] = graph.addVertex(d);
    }
    // "AAC>ACG>CGT" adds the edges of the path, each of multiplicity mult.
    void path(const std::string& spec, int mult, bool ref = false)
    {
        std::vector<std::string> names;
        // At the last name q is npos, and the huge count q - p makes substr take the rest:
        // "AAC>ACG" gives AAC from p = 0 and ACG from p = 4.
        for (size_t p = 0;;) {
            const size_t q = spec.find('>', p);
            names.push_back(spec.substr(p, q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        // A spec with a single name adds nothing here, not even a vertex, since v() is only called
        // for the two ends of an edge.
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            GRAPH::MultiSampleEdge e;
            e.init(ref, mult, uint64_t(graph.numPruningSamples));
            GRAPH::addOrUpdateEdge(graph, v(names[i]), v(names[i + 1]), e);
        }
    }
    // Sorted "FROM>TO" of every edge.
    std::vector<std::string> edges() const
    {
        std::vector<std::string> out;
        for (auto e : graph.edges()) out.push_back(name(e->source) + ">" + name(e->target));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> vertices() const
    {
        std::vector<std::string> out;
        for (auto x : graph.vertices()) out.push_back(name(x));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string name(GRAPH::SeqKmerGraph::vertex_descriptor x)
    {
        // Takes the length from the k-mer rather than relying on a terminating zero.
        return std::string(x->data.kmer->bytes, x->data.kmer->length);
    }

    int ids = 0;
    // Deques, because push_back leaves existing elements in place: the k-mers point into the texts
    // and the vertices point at the k-mers. A vector could move them when it grows.
    std::deque<std::string> texts;
    std::deque<Kmer> kmers;
    std::map<std::string, GRAPH::SeqKmerGraph::vertex_descriptor> byText;
    GRAPH::SeqKmerGraph graph;
};

// A sequence graph from "A>B>C" paths; vertices named by their sequence (a
// "#n" tag tells equal sequences apart).
struct SeqGraphFixture {
    explicit SeqGraphFixture(int k = 10) : graph(k, &ids) {}

    GRAPH::SeqGraph::vertex_descriptor v(const std::string& name)
    {
        auto it = byName.find(name);
        if (it != byName.end()) return it->second;
        GRAPH::SeqStringVertex d;
        // The lookup key keeps the tag, the vertex does not: "AC#1" and "AC#2" are two vertices
        // with the sequence AC. Without a '#', find gives npos and the whole name is used.
        d.sequence = name.substr(0, name.find('#'));
        return byName[name] = graph.addVertex(d);
    }
    void path(const std::string& spec, int mult = 1, bool ref = false)
    {
        std::vector<std::string> names;
        for (size_t p = 0;;) {
            const size_t q = spec.find('>', p);
            names.push_back(spec.substr(p, q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        // A lone name makes an isolated vertex, which the edge loop would skip.
        if (names.size() == 1) v(names[0]);
        for (size_t i = 0; i + 1 < names.size(); ++i)
            GRAPH::addOrUpdateEdge(graph, v(names[i]), v(names[i + 1]), GRAPH::SimpleEdge(mult, ref));
    }
    // Sorted "FROM>TO" of every edge plus the isolated vertices.
    std::vector<std::string> shape() const
    {
        std::vector<std::string> out;
        for (auto e : graph.edges()) out.push_back(e->source->data.sequence + ">" + e->target->data.sequence);
        for (auto x : graph.vertices())
            if (GRAPH::SeqGraph::inDegree(x) == 0 && GRAPH::SeqGraph::outDegree(x) == 0)
                out.push_back(x->data.sequence);
        std::sort(out.begin(), out.end());
        return out;
    }

    int ids = 0;
    std::map<std::string, GRAPH::SeqGraph::vertex_descriptor> byName;
    GRAPH::SeqGraph graph;
};

} // namespace asmtest
