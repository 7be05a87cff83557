#pragma once

// Annotation normalisation before training: training mean and sigma,
// rescaling, draws for missing values, the two refusals, outliers and the
// reorder of the annotations by how far the other sites lie from the
// training sites.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/vqsr/VariantDatum.h"

namespace JavaUtil {
class Random;
}

struct NormalizeSettings {
    std::string variantTypeText; // as written on the command line
    double stdThresh = 10.0;
    int32_t debug = 0;
};

// Works on the data in place and fills mean and sigma (one per annotation,
// in the new order). Throws RuntimeError for an annotation without training
// values or with constant ones.
void normalizeAnnotations(std::vector<VariantDatum>& data, std::vector<std::string>& names,
                          std::vector<double>& mean, std::vector<double>& sigma, const NormalizeSettings& settings,
                          JavaUtil::Random& rng);

// The reorder: annotation indices sorted by key ascending, then by index;
// NaN keys (no non-training value) come after every number.
std::vector<uint32_t> annotationOrder(const std::vector<double>& keys);

// v = old[order[i]] for every i.
void permuteValues(std::vector<double>& v, const std::vector<uint32_t>& order);
void permuteNames(std::vector<std::string>& v, const std::vector<uint32_t>& order);
void permuteBits(BitVector& v, const std::vector<uint32_t>& order);
