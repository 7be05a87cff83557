#pragma once

// Exact prediction with a tree model: the decision rules of the model text's
// own format, evaluated in double precision, so that a model trained
// elsewhere gives the same probabilities here to the last bit.
//
// A predictor holds scratch space for one batch of rows: use one per
// thread. The model must outlive it and is only read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/gbdt/GbdtModel.h"

namespace gbdt {

class Predictor {
public:
    explicit Predictor(const Model& model);

    // rows: n rows of model.numFeatures() doubles each, stride doubles
    // apart. out: n × model.numOutputs() probabilities (softmax over the
    // classes, or the sigmoid of the binary score).
    void predict(const double* rows, size_t n, size_t stride, double* out);
    // The summed tree outputs per class, before softmax or sigmoid.
    void predictRaw(const double* rows, size_t n, size_t stride, double* out);

    static constexpr size_t kBatch = 256; // rows walked tree by tree together

private:
    // A numerical node with its missing-value rules folded into flags, so
    // that one step is a compare and a select.
    struct FastNode {
        double threshold;
        int32_t feature;
        int32_t child[2]; // [0] right, [1] left
        uint8_t flags;    // kNanLeft, kZeroDefault, kDefaultLeft, kCategorical
    };
    static constexpr uint8_t kNanLeft = 1, kZeroDefault = 2, kDefaultLeft = 4, kCategorical = 8;

    void rawBatch(const double* rows, size_t n, size_t stride, double* raw);

    const Model& m_;
    std::vector<FastNode> fast_; // m_.nodes with their rules folded
    std::vector<double> x_;   // a batch of rows with near-zero values made 0
    std::vector<double> raw_; // a batch of class sums
};

} // namespace gbdt
