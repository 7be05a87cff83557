#pragma once

// Pairs the local minima and maxima of a sequence by topological
// persistence: the values are swept from the lowest up, a component grows
// around every local minimum, and where two components meet the one with the
// higher minimum ends, its minimum paired with the meeting vertex. The
// segmenter takes the deepest minima of its split scores as change points.

#include <cstdint>
#include <vector>

class persistence1d {
public:
    struct Component {
        int32_t left = 0;
        int32_t right = 0;
        int32_t minIndex = 0;
        float minValue = 0;
        bool Alive = true;
    };
    struct Pair {
        int32_t minIndex = 0;
        int32_t maxIndex = 0;
        float persistence = 0; // value at the maximum minus value at the minimum
    };

    // False for an empty sequence; otherwise fills pairedExtrema.
    bool run(const std::vector<float>& sequence);
    // The minimum of the first component (the lowest value, the smallest
    // index among equal ones); -1 before a successful run.
    int32_t GetGlobalMinimumIndex() const;

    std::vector<Component> Components; // in creation order
    std::vector<Pair> pairedExtrema;   // ascending by persistence, then minimum index

private:
    void sweep();
    void createComponent(int32_t at);
    void extendComponent(int32_t component, int32_t at);
    void mergeComponents(int32_t at);

    std::vector<float> data_;
    std::vector<std::pair<int32_t, float>> sorted_;
    // Component of each vertex, -1 for none; only the entries at a
    // component's two edges are kept current, which is all the sweep reads.
    std::vector<int32_t> owner_;
    uint32_t count_ = 0;
};
