#include "algo/gbdt/GbdtPredictor.h"

#include <algorithm>
#include <cmath>

namespace gbdt {
namespace {

// Inputs this close to 0 count as 0, as the format's own predictor drops
// them from its sparse rows (the constant is a float there).
const double kZeroThreshold = static_cast<double>(1e-35f);

inline bool isZero(double x) { return x >= -kZeroThreshold && x <= kZeroThreshold; }

inline int32_t numericalNext(const Node& nd, double x)
{
    const MissingType miss = missingType(nd.decisionType);
    if (std::isnan(x) && miss != MissingType::NaN) x = 0.0;
    if ((miss == MissingType::Zero && isZero(x)) || (miss == MissingType::NaN && std::isnan(x)))
        return (nd.decisionType & kDefaultLeftMask) ? nd.left : nd.right;
    return x <= nd.threshold ? nd.left : nd.right;
}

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
        const Node* nodes = m_.nodes.data() + tr.firstNode;
        if (tr.numCat == 0) {
            for (size_t r = 0; r < n; ++r) {
                const double* x = x_.data() + r * nf;
                int32_t node = 0;
                while (node >= 0) node = numericalNext(nodes[node], x[nodes[node].feature]);
                raw[r * k + cls] += leaves[~node];
            }
        } else {
            const uint32_t* bounds = m_.catBoundaries.data() + tr.firstCat;
            const uint32_t* bits = m_.catThreshold.data() + m_.catThresholdStart[t];
            for (size_t r = 0; r < n; ++r) {
                const double* x = x_.data() + r * nf;
                int32_t node = 0;
                while (node >= 0) {
                    const Node& nd = nodes[node];
                    node = (nd.decisionType & kCategoricalMask) ? categoricalNext(nd, x[nd.feature], bounds, bits)
                                                                : numericalNext(nd, x[nd.feature]);
                }
                raw[r * k + cls] += leaves[~node];
            }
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
