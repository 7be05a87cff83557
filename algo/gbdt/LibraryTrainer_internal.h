#pragma once

// Conversion of the boosting library's trees into the stored tree format,
// apart from the library's API so that it can be tested on its own.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtTrainer.h"

namespace gbdt {

// One converted tree: nodes in the stored format's order (children after
// their parent), leaves, and its category sets.
struct ConvertedTree {
    std::vector<Node> nodes;
    std::vector<double> leaves;
    std::vector<uint32_t> catBoundaries; // numCat + 1 when there are category sets
    std::vector<uint32_t> catBits;
};

// The largest double that the library sends left at a numerical split on c:
// it tests (float)x < c, so every double that rounds to a float below c.
double thresholdBelow(float c);

// Converts every tree of a model saved by the library in its binary JSON
// form. False with the reason in why for anything the stored format
// cannot express exactly.
bool convertLibraryModel(const std::string& ubj, const std::vector<int32_t>& categorical, std::vector<ConvertedTree>& out,
                         std::string& why);

void appendTree(Model& m, const ConvertedTree& t, double shrinkage);

// feature_infos of the stored format: "[min:max]" of a numerical column,
// its categories joined by ":" for a categorical one (codes from 0 to
// 16777215; the data sets refuse others), "none" when a column holds no value.
std::vector<std::string> featureInfos(const Matrix& m, const std::vector<uint8_t>& isCat);

} // namespace gbdt
