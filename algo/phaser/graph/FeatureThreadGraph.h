#pragma once

// The feature thread graph of one phasing region: one vertex per allele of a
// locus (or a copy of one made by splitting), one weighted edge between the
// alleles reads show at consecutive loci. Vector-based bidirectional
// adjacency; edges keep their creation order, and removing some keeps the
// order of the others.

#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One allele of one locus; allele -1 in a feature thread where the read shows
// no single best allele.
struct PhaseFeature {
    int32_t locus = 0;
    int32_t allele = 0;

    auto operator<=>(const PhaseFeature&) const = default;
};

// One read of the region: its feature at each locus from the first to the
// last it reaches, no locus skipped.
struct FeatureThread {
    std::vector<PhaseFeature> features;
    std::string name;
};

class FeatureThreadGraph {
public:
    struct Edge {
        int32_t source = 0;
        int32_t target = 0;
        int32_t weight = 0;
        bool removed = false; // removed edges keep their slot so ids stay valid
    };

    int32_t addNode(PhaseFeature f);
    // Adds w to the edge u -> v, creating it (weight 0) when absent, and to
    // u's out-weight and v's in-weight.
    void addEdge(int32_t u, int32_t v, int32_t w);
    // Takes every edge u -> v out of the graph; the weight sums stay.
    void removeEdges(int32_t u, int32_t v);

    int32_t vertexCount() const { return int32_t(v2features.size()); }
    size_t edgeCount() const { return liveEdges_; }
    // Edge ids in list order.
    const std::vector<int32_t>& outEdges(int32_t v) const { return out_[size_t(v)]; }
    const std::vector<int32_t>& inEdges(int32_t v) const { return in_[size_t(v)]; }
    size_t outDegree(int32_t v) const { return out_[size_t(v)].size(); }
    size_t inDegree(int32_t v) const { return in_[size_t(v)].size(); }
    const Edge& edge(int32_t id) const { return edges_[size_t(id)]; }
    // Ids of the edges still present, in creation order.
    std::vector<int32_t> edgeIds() const;
    bool hasEdge(int32_t u, int32_t v) const;
    int32_t outWeight(int32_t v) const { return outWeight_[size_t(v)]; }
    int32_t inWeight(int32_t v) const { return inWeight_[size_t(v)]; }

    // The Graphviz form: allele-0 vertices are boxes, edges between two
    // allele-0 vertices red. Ends with "}" and no newline.
    std::string dot() const;
    // False when writing failed.
    [[nodiscard]] bool writeDot(std::FILE* f) const;

    std::vector<PhaseFeature> v2features;

private:
    std::vector<std::vector<int32_t>> out_, in_;
    std::vector<Edge> edges_;
    std::vector<int32_t> outWeight_, inWeight_;
    size_t liveEdges_ = 0;
};
