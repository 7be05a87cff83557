#pragma once

// Per-region phasing over the feature thread graph: build, index and prune
// the graph, split the crossings that reads through them resolve, then pick
// the two haplotype paths by dynamic programming. One solver belongs to the
// one thread that phases its region.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/phaser/graph/FeatureThreadGraph.h"

// A crossing: a chain of shared vertices entered from two or more vertices
// and left towards two or more.
struct XShape {
    std::vector<int32_t> chain;              // head first, tail last
    std::vector<PhaseFeature> chainFeatures; // v2features of the chain
    uint64_t len = 0;                        // tail locus minus head locus
    int stage = 0;                           // 1 after a failed split attempt
    double priority = 0;                     // len
    uint64_t inCount = 0, outCount = 0;      // head in-degree, tail out-degree when prepared
    std::vector<int32_t> in_vs;              // sources of the head's in-edges
    std::vector<int32_t> out_vs;             // targets of the tail's out-edges
    // Per (in i, out j), row-major. 32-bit: deep amplicon data passes 65,535
    // threads through one crossing.
    std::vector<uint32_t> counts;
    std::vector<uint8_t> links;
};

// One surviving neighbour of a read-thread match.
struct MatchCandidate {
    int32_t index = 0;             // position in the vertex's edge list
    std::vector<int32_t> frontier; // vertices reached so far
};

class FeatureThreadSolver {
public:
    // features and threads are the caller's and must outlive the solver.
    FeatureThreadSolver(const std::vector<PhaseFeature>& features, const std::vector<FeatureThread>& threads,
                        int pruneFactor, double pruneRatio, bool debug, std::string name);
    ~FeatureThreadSolver();

    void initFtGraph();
    void indexFeatures();
    // Fills the empty out with the vertices of old and its edges that pass
    // the prune test.
    static void pruneGraph(const FeatureThreadGraph& old, int factor, FeatureThreadGraph& out, double ratio);
    // pruneGraph into a fresh graph that replaces the current one.
    void prune();
    // The current graph in Graphviz form into path; a file that cannot be
    // written gives one warning per solver and phasing goes on.
    void dumpGraph(const std::string& path);

    void splitByReadThread();
    bool findXShape(int32_t v, XShape& x) const;
    bool prepareXShape(XShape& x) const;
    std::vector<MatchCandidate> match(int32_t v, const FeatureThread& f, int p, bool forward) const;
    void countXShapeLinks(XShape& x) const;
    static bool linksCoverAll(const XShape& x);
    std::string describe(const XShape& x) const;

    // Two haplotype paths, one feature per locus each; homozygous flags per
    // locus; the threads supporting each path. False (haplotypes empty, the
    // rest untouched) without loci, without a positive score, or when the
    // reads telling the paths apart lean too far to one side.
    bool callDipoldyByDP(std::vector<std::vector<PhaseFeature>>& haplotypes, std::vector<uint8_t>& homozygous,
                         std::vector<std::set<int>>& support);
    // The balance test of the chosen paths on the threads exclusive to each:
    // z = 2 (x/2 - min) / sqrt(x) below 3, x = e0 + e1 (integer halving);
    // fails when x is 0.
    static bool balanced(int e0, int e1);
    // Whether thread t, from its feature at depth on, can be followed through
    // the graph from v.
    bool fullMatch(int32_t v, int t, int depth);

    const FeatureThreadGraph* graph() const { return graph_.get(); }
    FeatureThreadGraph* graph() { return graph_.get(); }
    void setGraph(std::unique_ptr<FeatureThreadGraph> g);
    const std::map<PhaseFeature, int>& featureIndex() const { return featureIndex_; }
    const std::vector<std::vector<std::pair<int, int>>>& occurrences() const { return occurrences_; }

private:
    struct Dp;
    void debugLine(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    std::string vertexList(const std::vector<int32_t>& vs) const;

    const std::vector<PhaseFeature>& features_;
    const std::vector<FeatureThread>& threads_;
    int pruneFactor_;
    double pruneRatio_;
    bool debug_;
    std::string name_;
    std::map<PhaseFeature, int> featureIndex_;
    std::vector<std::vector<std::pair<int, int>>> occurrences_;
    std::unique_ptr<FeatureThreadGraph> graph_;
    // fullMatch results by (vertex, thread, depth): the search is pure, so
    // caching it changes no answer.
    struct MatchKey {
        int32_t v, t, depth;
        bool operator==(const MatchKey&) const = default;
    };
    struct MatchKeyHash {
        size_t operator()(const MatchKey& k) const
        {
            uint64_t h = uint64_t(uint32_t(k.v)) * 0x9E3779B97F4A7C15ull ^ uint64_t(uint32_t(k.t)) << 21 ^
                         uint64_t(uint32_t(k.depth));
            return size_t(h ^ (h >> 29));
        }
    };
    std::unordered_map<MatchKey, bool, MatchKeyHash> fullMatchMemo_;
    bool dumpWarned_ = false;
    int splitDumpCounter_ = 0;
};
