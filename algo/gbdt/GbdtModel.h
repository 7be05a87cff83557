#pragma once

// Gradient-boosted decision trees in the text format that trained variant
// models are stored in. The model is kept flat: every tree's nodes and
// leaves sit in shared arrays, so prediction walks plain indexes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gbdt {

// Bits of a node's decision type.
constexpr uint8_t kCategoricalMask = 1;  // bit 0: categorical split
constexpr uint8_t kDefaultLeftMask = 2;  // bit 1: missing values go left
constexpr int kMissingShift = 2;         // bits 2-3: the missing type
enum class MissingType : uint8_t { None = 0, Zero = 1, NaN = 2 };

inline MissingType missingType(uint8_t decisionType)
{
    return static_cast<MissingType>((decisionType >> kMissingShift) & 3);
}

enum class Objective : uint8_t { Multiclass, Binary };

// One internal node. Children: >= 0 an internal node of the same tree
// (always a later one), < 0 the leaf ~child.
struct Node {
    double threshold = 0;  // numerical: go left when x <= threshold; categorical: the category set's index
    int32_t feature = 0;   // 0 .. maxFeatureIdx
    int32_t left = 0;
    int32_t right = 0;
    uint8_t decisionType = 0;
};

// Where one tree's parts lie in the model's arrays.
struct Tree {
    uint32_t firstNode = 0;  // numLeaves - 1 nodes from here
    uint32_t firstLeaf = 0;  // numLeaves leaf values from here
    uint32_t firstCat = 0;   // numCat + 1 boundaries from here in catBoundaries
    int32_t numLeaves = 1;
    int32_t numCat = 0;
    double shrinkage = 1;
};

struct Model {
    int32_t numClass = 1;
    int32_t numTreePerIteration = 1;
    int32_t maxFeatureIdx = -1;
    Objective objective = Objective::Multiclass;
    double sigmoid = 1;  // binary only
    std::vector<std::string> featureNames;
    std::vector<std::string> featureInfos;

    std::vector<Tree> trees;
    std::vector<Node> nodes;
    std::vector<double> leafValues;
    // Per tree, numCat + 1 offsets into catThreshold (the tree's own
    // offsets, starting at 0 within its slice).
    std::vector<uint32_t> catBoundaries;
    std::vector<uint32_t> catThreshold;
    // Start of each tree's slice of catThreshold.
    std::vector<uint32_t> catThresholdStart;

    int32_t numFeatures() const { return maxFeatureIdx + 1; }
    // Probabilities per row: numClass for multiclass, 1 for binary.
    int32_t numOutputs() const { return objective == Objective::Binary ? 1 : numClass; }
};

// Reads the model text up to its first NUL (or its end). expectedClasses
// > 0 also requires that many classes. RuntimeError, naming the tree and
// the key where there is one, for anything malformed or unsupported
// (linear trees, objectives other than multiclass softmax and binary
// sigmoid, averaged forests).
Model readModelText(std::string_view text, int32_t expectedClasses = 0);

// Version-3 text that readModelText reads back to the same model.
std::string writeModelText(const Model& model);

} // namespace gbdt
