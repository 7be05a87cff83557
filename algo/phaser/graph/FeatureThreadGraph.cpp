/*
 * Stores a directed, weighted graph by plain integer ids: a vertex id indexes the feature,
 * adjacency and weight-sum vectors, and an edge id indexes one edge table. Vertices come first
 * through addNode; addEdge then merges repeated pairs into one edge and keeps both adjacency lists
 * and the weight sums in step. Removal marks the edge's slot and unlinks it from the lists, so ids
 * held elsewhere still index the right entry. The dot output walks the same tables and skips the
 * marked slots.
 */
#include "algo/phaser/graph/FeatureThreadGraph.h"

#include <algorithm>

#include "base/FatalCheck.h"

int32_t FeatureThreadGraph::addNode(PhaseFeature f)
{
    const int32_t v = int32_t(out_.size());
    out_.emplace_back();
    in_.emplace_back();
    outWeight_.push_back(0);
    inWeight_.push_back(0);
    // v2features is public, so code outside the class could grow it alone; a mismatch would shift
    // later vertex ids off their features.
    PEL_CHECK(size_t(v) == v2features.size(), "v == v2features.size()");
    v2features.push_back(f);
    return v;
}

void FeatureThreadGraph::addEdge(int32_t u, int32_t v, int32_t w)
{
    PEL_CHECK(u >= 0 && v >= 0 && u < vertexCount() && v < vertexCount(), "edge_ret.second");
    int32_t id = -1;
    // Out-edge lists stay short: the alleles of the next locus and their copies.
    for (int32_t e : out_[size_t(u)])
        if (edges_[size_t(e)].target == v) {
            id = e;
            break;
        }
    // An edge taken out by removeEdges is no longer in u's list, so adding the same pair again
    // gets a new slot and a new id.
    if (id < 0) {
        id = int32_t(edges_.size());
        edges_.push_back({u, v, 0, false});
        out_[size_t(u)].push_back(id);
        in_[size_t(v)].push_back(id);
        ++liveEdges_;
    }
    edges_[size_t(id)].weight += w;
    outWeight_[size_t(u)] += w;
    inWeight_[size_t(v)] += w;
}

void FeatureThreadGraph::removeEdges(int32_t u, int32_t v)
{
    auto& outs = out_[size_t(u)];
    for (int32_t e : outs)
        if (edges_[size_t(e)].target == v) {
            edges_[size_t(e)].removed = true;
            --liveEdges_;
            auto& ins = in_[size_t(v)];
            ins.erase(std::remove(ins.begin(), ins.end(), e), ins.end());
        }
    // Done after the loop, which iterates over this very list; the in-list is a separate vector
    // and can shrink inside it.
    outs.erase(std::remove_if(outs.begin(), outs.end(), [&](int32_t e) { return edges_[size_t(e)].removed; }),
               outs.end());
}

std::vector<int32_t> FeatureThreadGraph::edgeIds() const
{
    std::vector<int32_t> ids;
    ids.reserve(liveEdges_);
    for (size_t e = 0; e < edges_.size(); ++e)
        if (!edges_[e].removed) ids.push_back(int32_t(e));
    return ids;
}

bool FeatureThreadGraph::hasEdge(int32_t u, int32_t v) const
{
    for (int32_t e : out_[size_t(u)])
        if (edges_[size_t(e)].target == v) return true;
    return false;
}

std::string FeatureThreadGraph::dot() const
{
    std::string s = "digraph FeatureThread{";
    char buf[160];
    for (int32_t i = 0; i < vertexCount(); ++i) {
        const PhaseFeature& f = v2features[size_t(i)];
        std::snprintf(buf, sizeof buf, "\tV%d [%s label=\"V%d_%d_%d\"];\n", i, f.allele == 0 ? "shape=box" : "", i,
                      f.locus, f.allele);
        s += buf;
    }
    for (const Edge& e : edges_) {
        if (e.removed) continue;
        const bool red = v2features[size_t(e.source)].allele == 0 && v2features[size_t(e.target)].allele == 0;
        std::snprintf(buf, sizeof buf, "\tV%d -> V%d [color=%s label=\"%d\"];\n", e.source, e.target,
                      red ? "red" : "blue", e.weight);
        s += buf;
    }
    s += '}';
    return s;
}

bool FeatureThreadGraph::writeDot(std::FILE* f) const
{
    const std::string s = dot();
    return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}
