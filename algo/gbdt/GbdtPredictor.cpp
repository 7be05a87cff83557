#include "algo/gbdt/GbdtPredictor.h"

#include <algorithm>
#include <cmath>

namespace gbdt {
namespace {

// Inputs this close to 0 count as 0, as the format's own predictor drops
// them from its sparse rows (the constant is a float there).
const double kZeroThreshold = static_cast<double>(1e-35f);

inline bool isZero(double x) { return x >= -kZeroThreshold && x <= kZeroThreshold; }

// NaN and negative categories go right. Values at or beyond 2^31 go right
// too: the format's predictor truncates them to the most negative int.
inline int32_t categoricalNext(const Node& nd, double x, const uint32_t* bounds, const uint32_t* bits)
{
    if (std::isnan(x) || x <= -1.0 || x >= 2147483648.0) return nd.right;
    const uint32_t cat = static_cast<uint32_t>(static_cast<int32_t>(x));
    const uint32_t set = static_cast<uint32_t>(nd.threshold);
    const uint32_t word = cat / 32;
    if (word >= bounds[set + 1] - bounds[set]) return nd.right;
    return (bits[bounds[set] + word] >> (cat % 32)) & 1 ? nd.left : nd.right;
}

} // namespace

Predictor::Predictor(const Model& model)
    : m_(model),
      x_(kBatch * static_cast<size_t>(std::max(model.numFeatures(), 1))),
      raw_(kBatch * static_cast<size_t>(model.numClass))
{
    // Inputs reach the nodes with near-zero values already 0, so "is zero"
    // is x == 0; NaN's side is fixed per node.
    fast_.resize(model.nodes.size());
    for (size_t i = 0; i < model.nodes.size(); ++i) {
        const Node& nd = model.nodes[i];
        const MissingType miss = missingType(nd.decisionType);
        const bool defaultLeft = nd.decisionType & kDefaultLeftMask;
        const bool nanLeft = miss == MissingType::None ? 0.0 <= nd.threshold : defaultLeft;
        fast_[i] = {nd.threshold, nd.feature, {nd.right, nd.left},
                    static_cast<uint8_t>((nanLeft ? kNanLeft : 0) | (miss == MissingType::Zero ? kZeroDefault : 0) |
                                         (defaultLeft ? kDefaultLeft : 0) |
                                         ((nd.decisionType & kCategoricalMask) ? kCategorical : 0))};
    }
}

void Predictor::rawBatch(const double* rows, size_t n, size_t stride, double* raw)
{
    const size_t nf = static_cast<size_t>(m_.numFeatures());
    const size_t k = static_cast<size_t>(m_.numTreePerIteration);
    for (size_t r = 0; r < n; ++r) {
        const double* in = rows + r * stride;
        double* x = x_.data() + r * nf;
        for (size_t f = 0; f < nf; ++f) x[f] = isZero(in[f]) ? 0.0 : in[f];
    }
    std::fill(raw, raw + n * k, 0.0);
    // Tree by tree over the batch keeps one tree hot in cache; each class
    // still sums its trees in model order.
    for (size_t t = 0; t < m_.trees.size(); ++t) {
        const Tree& tr = m_.trees[t];
        const double* leaves = m_.leafValues.data() + tr.firstLeaf;
        const size_t cls = t % k;
        if (tr.numLeaves == 1) {
            for (size_t r = 0; r < n; ++r) raw[r * k + cls] += leaves[0];
            continue;
        }
        // Four rows walk together: independent chains of loads and selects
        // instead of one chain of mispredicted branches.
        const FastNode* fn = fast_.data() + tr.firstNode;
        const Node* nodes = m_.nodes.data() + tr.firstNode;
        const uint32_t* bounds = tr.numCat ? m_.catBoundaries.data() + tr.firstCat : nullptr;
        const uint32_t* bits = tr.numCat ? m_.catThreshold.data() + m_.catThresholdStart[t] : nullptr;
        auto step = [fn, nodes, bounds, bits](const double* x, int32_t node) {
            const FastNode& nd = fn[node];
            const double v = x[nd.feature];
            if (nd.flags & kCategorical) return categoricalNext(nodes[node], v, bounds, bits);
            bool left = v <= nd.threshold;
            left = (nd.flags & kZeroDefault) && v == 0.0 ? (nd.flags & kDefaultLeft) != 0 : left;
            left = v != v ? (nd.flags & kNanLeft) != 0 : left;
            return nd.child[left];
        };
        size_t r = 0;
        for (; r + 4 <= n; r += 4) {
            const double* x0 = x_.data() + r * nf;
            const double *x1 = x0 + nf, *x2 = x1 + nf, *x3 = x2 + nf;
            int32_t a = 0, b = 0, c = 0, d = 0;
            while ((a & b & c & d) >= 0) { // until all four reach a leaf
                if (a >= 0) a = step(x0, a);
                if (b >= 0) b = step(x1, b);
                if (c >= 0) c = step(x2, c);
                if (d >= 0) d = step(x3, d);
            }
            raw[r * k + cls] += leaves[~a];
            raw[(r + 1) * k + cls] += leaves[~b];
            raw[(r + 2) * k + cls] += leaves[~c];
            raw[(r + 3) * k + cls] += leaves[~d];
        }
        for (; r < n; ++r) {
            const double* x = x_.data() + r * nf;
            int32_t node = 0;
            while (node >= 0) node = step(x, node);
            raw[r * k + cls] += leaves[~node];
        }
    }
}

void Predictor::predictRaw(const double* rows, size_t n, size_t stride, double* out)
{
    const size_t k = static_cast<size_t>(m_.numTreePerIteration);
    for (size_t done = 0; done < n; done += kBatch) {
        const size_t b = std::min(kBatch, n - done);
        rawBatch(rows + done * stride, b, stride, out + done * k);
    }
}

void Predictor::predict(const double* rows, size_t n, size_t stride, double* out)
{
    const size_t k = static_cast<size_t>(m_.numTreePerIteration);
    const size_t outs = static_cast<size_t>(m_.numOutputs());
    for (size_t done = 0; done < n; done += kBatch) {
        const size_t b = std::min(kBatch, n - done);
        rawBatch(rows + done * stride, b, stride, raw_.data());
        for (size_t r = 0; r < b; ++r) {
            const double* s = raw_.data() + r * k;
            double* o = out + (done + r) * outs;
            if (m_.objective == Objective::Binary) {
                o[0] = 1.0 / (1.0 + std::exp(-m_.sigmoid * s[0]));
                continue;
            }
            double wmax = s[0];
            for (size_t c = 1; c < k; ++c) wmax = std::max(s[c], wmax);
            double sum = 0.0;
            for (size_t c = 0; c < k; ++c) {
                o[c] = std::exp(s[c] - wmax);
                sum += o[c];
            }
            for (size_t c = 0; c < k; ++c) o[c] /= sum;
        }
    }
}

} // namespace gbdt
