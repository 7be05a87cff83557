#pragma once

// Small feature lists and feature threads written as text, for the graph,
// split and programme tests.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/graph/FeatureThreadGraph.h"

namespace graphtest {

// Alleles 0 … k-1 of each (locus, k), in order.
inline std::vector<PhaseFeature> features(const std::vector<std::pair<int, int>>& lociAndCounts)
{
    std::vector<PhaseFeature> out;
    for (const auto& [locus, k] : lociAndCounts)
        for (int a = 0; a < k; ++a) out.push_back({locus, a});
    return out;
}

// "10/0 20/-1 30/1"
inline FeatureThread thread(const std::string& text, std::string name = "r")
{
    FeatureThread t;
    t.name = std::move(name);
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        const size_t slash = w.find('/');
        t.features.push_back({std::stoi(w.substr(0, slash)), std::stoi(w.substr(slash + 1))});
    }
    return t;
}

// copies × text, in order.
inline std::vector<FeatureThread> threads(const std::vector<std::pair<int, std::string>>& spec)
{
    std::vector<FeatureThread> out;
    for (const auto& [copies, text] : spec)
        for (int i = 0; i < copies; ++i) out.push_back(thread(text, 'r' + std::to_string(out.size())));
    return out;
}

// "u->v:w" per live edge, in edge-list order.
inline std::string edges(const FeatureThreadGraph& g)
{
    std::string s;
    for (int32_t id : g.edgeIds()) {
        const auto& e = g.edge(id);
        if (!s.empty()) s += ' ';
        s += std::to_string(e.source) + "->" + std::to_string(e.target) + ":" + std::to_string(e.weight);
    }
    return s;
}

} // namespace graphtest
