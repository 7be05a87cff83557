// From the boosting library's saved trees to the stored tree format.
//
// Numerical splits: the library goes left when (float)x < c; the format goes
// left when x <= threshold, so the threshold is the largest double that
// rounds to a float below c. Missing values (NaN) take the library's
// default side. Categorical splits: the library sends the listed categories
// right and everything else (unlisted, negative, out of range, and NaN on a
// default-left node) left; the format sends the categories of its bitset
// left and everything else, NaN included, right. So the listed categories
// become the bitset and the children swap. Leaves are floats in the library
// and are copied exactly.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "algo/gbdt/LibraryTrainer_internal.h"

namespace gbdt {

double thresholdBelow(float c)
{
    const double inf = std::numeric_limits<double>::infinity();
    if (std::isnan(c)) return std::numeric_limits<double>::quiet_NaN();
    if (c == -std::numeric_limits<float>::infinity()) return -inf; // nothing is below: only -inf goes left
    const float below = std::nextafter(c, -std::numeric_limits<float>::infinity());
    if (std::isinf(below)) return -std::numeric_limits<double>::max(); // c is the lowest float
    // The float after "below" as a double; above the largest float it is
    // the power of two that rounding to float treats as the next step.
    const double next = std::isinf(c) ? 0x1p128 : static_cast<double>(c);
    const double mid = (static_cast<double>(below) + next) / 2; // exact in double
    // Ties round to the float with the even significand.
    return static_cast<float>(mid) == below ? mid : std::nextafter(mid, -inf);
}

namespace {

using json = nlohmann::json;

template <class T>
std::vector<T> field(const json& tree, const char* key, size_t want, std::string& why)
{
    std::vector<T> out;
    auto it = tree.find(key);
    if (it == tree.end() || !it->is_array()) {
        why = std::string("the library's tree lacks ") + key;
        return out;
    }
    for (const json& v : *it) {
        if (!v.is_number()) {
            why = std::string("the library's tree holds a non-number in ") + key;
            out.clear();
            return out;
        }
        out.push_back(v.get<T>());
    }
    if (want != size_t(-1) && out.size() != want) {
        why = std::string("the library's tree holds ") + std::to_string(out.size()) + " values in " + key;
        out.clear();
    }
    return out;
}

bool convertTree(const json& tree, const std::vector<int32_t>& categorical, ConvertedTree& out, std::string& why)
{
    why.clear();
    std::vector<int32_t> left = field<int32_t>(tree, "left_children", size_t(-1), why);
    if (!why.empty()) return false;
    const size_t n = left.size();
    if (n == 0) {
        why = "the library's tree has no nodes";
        return false;
    }
    std::vector<int32_t> right = field<int32_t>(tree, "right_children", n, why);
    std::vector<int32_t> feat = field<int32_t>(tree, "split_indices", n, why);
    std::vector<float> cond = field<float>(tree, "split_conditions", n, why);
    std::vector<int32_t> defLeft = field<int32_t>(tree, "default_left", n, why);
    std::vector<int32_t> type = tree.contains("split_type") ? field<int32_t>(tree, "split_type", n, why) : std::vector<int32_t>(n, 0);
    std::vector<int32_t> cats, catNodes, catSeg, catSize;
    if (tree.contains("categories_nodes")) {
        cats = field<int32_t>(tree, "categories", size_t(-1), why);
        catNodes = field<int32_t>(tree, "categories_nodes", size_t(-1), why);
        catSeg = field<int32_t>(tree, "categories_segments", catNodes.size(), why);
        catSize = field<int32_t>(tree, "categories_sizes", catNodes.size(), why);
    }
    if (!why.empty()) return false;

    // Pre-order numbering puts every child after its parent, as the format
    // requires; leaves are numbered in the order they are reached.
    std::vector<int32_t> index(n, 0);
    std::vector<int32_t> order, stack{0};
    std::vector<uint8_t> seen(n, 0);
    int32_t nodes = 0, leaves = 0;
    while (!stack.empty()) {
        const int32_t id = stack.back();
        stack.pop_back();
        if (id < 0 || size_t(id) >= n || seen[size_t(id)]++) {
            why = "the library's tree is not a tree";
            return false;
        }
        if (left[size_t(id)] == -1) {
            index[size_t(id)] = ~leaves++;
            out.leaves.push_back(static_cast<double>(cond[size_t(id)]));
            continue;
        }
        index[size_t(id)] = nodes++;
        order.push_back(id);
        stack.push_back(right[size_t(id)]);
        stack.push_back(left[size_t(id)]);
    }
    std::set<int32_t> catFeature(categorical.begin(), categorical.end());
    out.catBoundaries.clear();
    for (int32_t id : order) {
        const size_t i = size_t(id);
        Node nd;
        nd.feature = feat[i];
        if (nd.feature < 0) {
            why = "the library's tree splits on a negative feature";
            return false;
        }
        const int32_t l = index[size_t(left[i])], r = index[size_t(right[i])];
        if (type[i] == 1) {
            if (!catFeature.count(nd.feature)) {
                why = "the library split feature " + std::to_string(nd.feature) + " as categorical";
                return false;
            }
            // The library may pick either side for missing values here, but
            // no missing value ever reaches a categorical split: the data
            // sets refuse NaN and negative categories, and the encoders only
            // make codes from 0. The stored format's side for them (the
            // library's left child) is then as good as any.
            auto pos = std::find(catNodes.begin(), catNodes.end(), id);
            if (pos == catNodes.end()) {
                why = "a categorical split has no categories";
                return false;
            }
            const size_t j = size_t(pos - catNodes.begin());
            if (catSeg[j] < 0 || catSize[j] < 0 || size_t(catSeg[j]) + size_t(catSize[j]) > cats.size()) {
                why = "a categorical split's categories lie outside the list";
                return false;
            }
            std::vector<uint32_t> bits;
            for (int32_t k = 0; k < catSize[j]; ++k) {
                const int32_t c = cats[size_t(catSeg[j] + k)];
                if (c < 0) {
                    why = "a categorical split lists a negative category";
                    return false;
                }
                if (bits.size() <= size_t(c) / 32) bits.resize(size_t(c) / 32 + 1, 0);
                bits[size_t(c) / 32] |= 1u << (c % 32);
            }
            if (out.catBoundaries.empty()) out.catBoundaries.push_back(0);
            nd.threshold = static_cast<double>(out.catBoundaries.size() - 1);
            out.catBits.insert(out.catBits.end(), bits.begin(), bits.end());
            out.catBoundaries.push_back(static_cast<uint32_t>(out.catBits.size()));
            nd.decisionType = kCategoricalMask | static_cast<uint8_t>(uint8_t(MissingType::NaN) << kMissingShift);
            nd.left = r;
            nd.right = l;
        } else {
            if (catFeature.count(nd.feature)) {
                why = "the library split categorical feature " + std::to_string(nd.feature) + " numerically";
                return false;
            }
            nd.threshold = thresholdBelow(cond[i]);
            nd.decisionType = static_cast<uint8_t>((uint8_t(MissingType::NaN) << kMissingShift) | (defLeft[i] ? kDefaultLeftMask : 0));
            nd.left = l;
            nd.right = r;
        }
        out.nodes.push_back(nd);
    }
    return true;
}

} // namespace

bool convertLibraryModel(const std::string& ubj, const std::vector<int32_t>& categorical, std::vector<ConvertedTree>& out,
                         std::string& why)
{
    out.clear();
    json doc = json::from_ubjson(ubj, true, false);
    if (doc.is_discarded()) {
        why = "the library's saved model cannot be read";
        return false;
    }
    const json* trees = nullptr;
    try {
        trees = &doc.at("learner").at("gradient_booster").at("model").at("trees");
    } catch (const json::exception&) {
        why = "the library's saved model holds no trees";
        return false;
    }
    for (const json& t : *trees) {
        ConvertedTree c;
        if (!convertTree(t, categorical, c, why)) return false;
        out.push_back(std::move(c));
    }
    return true;
}

void appendTree(Model& m, const ConvertedTree& t, double shrinkage)
{
    Tree tr;
    tr.numLeaves = static_cast<int32_t>(t.leaves.size());
    tr.numCat = t.catBoundaries.empty() ? 0 : static_cast<int32_t>(t.catBoundaries.size() - 1);
    tr.shrinkage = shrinkage;
    tr.firstNode = static_cast<uint32_t>(m.nodes.size());
    tr.firstLeaf = static_cast<uint32_t>(m.leafValues.size());
    tr.firstCat = static_cast<uint32_t>(m.catBoundaries.size());
    m.nodes.insert(m.nodes.end(), t.nodes.begin(), t.nodes.end());
    m.leafValues.insert(m.leafValues.end(), t.leaves.begin(), t.leaves.end());
    m.catThresholdStart.push_back(static_cast<uint32_t>(m.catThreshold.size()));
    m.catBoundaries.insert(m.catBoundaries.end(), t.catBoundaries.begin(), t.catBoundaries.end());
    m.catThreshold.insert(m.catThreshold.end(), t.catBits.begin(), t.catBits.end());
    m.trees.push_back(tr);
}

std::vector<std::string> featureInfos(const Matrix& m, const std::vector<uint8_t>& isCat)
{
    // One pass in row order over the whole matrix: walking it column by
    // column strides across every row and is several times slower.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lo(m.cols, inf), hi(m.cols, -inf);
    std::vector<std::vector<uint64_t>> seen(m.cols); // category codes, as bits
    for (size_t r = 0; r < m.rows; ++r) {
        const float* row = m.values.data() + r * m.cols;
        for (size_t c = 0; c < m.cols; ++c) {
            const double v = row[c];
            if (isCat[c]) {
                if (!(v >= 0 && v < 16777216.0)) continue; // not a code; the caller refuses those
                const size_t code = static_cast<size_t>(v);
                std::vector<uint64_t>& bits = seen[c];
                if (code / 64 >= bits.size()) bits.resize(code / 64 + 1, 0);
                bits[code / 64] |= uint64_t{1} << (code % 64);
                continue;
            }
            if (std::isnan(v)) continue;
            lo[c] = std::min(lo[c], v);
            hi[c] = std::max(hi[c], v);
        }
    }
    std::vector<std::string> out(m.cols);
    for (size_t c = 0; c < m.cols; ++c) {
        if (isCat[c]) {
            std::string s;
            for (size_t w = 0; w < seen[c].size(); ++w)
                for (uint64_t b = seen[c][w]; b; b &= b - 1) {
                    if (!s.empty()) s += ':';
                    s += std::to_string(w * 64 + size_t(__builtin_ctzll(b)));
                }
            out[c] = s.empty() ? "none" : s;
            continue;
        }
        if (lo[c] > hi[c]) {
            out[c] = "none";
            continue;
        }
        char buf[96];
        char* p = buf;
        *p++ = '[';
        p = std::to_chars(p, buf + sizeof buf, lo[c]).ptr;
        *p++ = ':';
        p = std::to_chars(p, buf + sizeof buf, hi[c]).ptr;
        *p++ = ']';
        out[c] = std::string(buf, p);
    }
    return out;
}

} // namespace gbdt
