// Reading and writing the tree text. Models come from files users pass in,
// so every count, index and range is checked before anything is sized or
// indexed with it; the arrays are sized from the lists actually present,
// never from a count the text declares.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace gbdt {
namespace {

// The tree part is left out for a negative tree (header errors) and the key part for an empty key,
// so a message reads GBDT model: Tree=3: key "threshold": missing. Since it does not return,
// callers need no fallback value after it.
[[noreturn]] void fail(int tree, std::string_view key, const std::string& what)
{
    std::string msg = "GBDT model: ";
    if (tree >= 0) msg += "Tree=" + std::to_string(tree) + ": ";
    if (!key.empty()) {
        msg += "key \"";
        msg += key;
        msg += "\": ";
    }
    msg += what;
    throw RuntimeError(msg);
}

// Splits on spaces alone; runs of spaces give no empty tokens, and an empty or blank value gives
// an empty list. The tokens are views into s and stay valid only as long as the model text does.
std::vector<std::string_view> tokens(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i == s.size()) break;
        size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The length is checked before the copy, so a huge token is not duplicated; a 64-bit integer needs
// at most 20 characters. The message quotes at most 40 characters of the token.
long long toInt(std::string_view tok, long long low, long long high, int tree, std::string_view key)
{
    long long v = 0;
    if (tok.size() > 24 || !parseIntStrict(std::string(tok).c_str(), low, high, v))
        fail(tree, key, "\"" + std::string(tok.substr(0, 40)) + "\" is not an integer from " + std::to_string(low) +
                            " to " + std::to_string(high));
    return v;
}

// strtod needs a NUL-terminated string, hence the bounded copy, and the end pointer must reach the
// copy's last byte, so "1.5x" fails. The inf and nan spellings pass, so a caller that needs a
// finite value has to test for it.
double toDouble(std::string_view tok, int tree, std::string_view key)
{
    std::string s(tok.substr(0, 64));
    char* end = nullptr;
    double v = s.empty() || tok.size() > 64 ? 0 : std::strtod(s.c_str(), &end);
    if (s.empty() || tok.size() > 64 || end != s.c_str() + s.size())
        fail(tree, key, "\"" + s + "\" is not a number");
    return v;
}

// The token count must equal want before anything is reserved, so a count declared in the text
// cannot cause a large allocation. low to high must fit in T, because the cast to T is not checked
// again.
template <class T>
std::vector<T> intList(std::string_view value, size_t want, long long low, long long high, int tree,
                       std::string_view key)
{
    std::vector<std::string_view> t = tokens(value);
    if (t.size() != want)
        fail(tree, key, "holds " + std::to_string(t.size()) + " values where " + std::to_string(want) +
                            " are expected");
    std::vector<T> out;
    out.reserve(t.size());
    for (std::string_view tok : t) out.push_back(static_cast<T>(toInt(tok, low, high, tree, key)));
    return out;
}

std::vector<double> doubleList(std::string_view value, size_t want, int tree, std::string_view key)
{
    std::vector<std::string_view> t = tokens(value);
    if (t.size() != want)
        fail(tree, key, "holds " + std::to_string(t.size()) + " values where " + std::to_string(want) +
                            " are expected");
    std::vector<double> out;
    out.reserve(t.size());
    for (std::string_view tok : t) out.push_back(toDouble(tok, tree, key));
    return out;
}

// The offset is kept because the text is stored without its line end, so a block's byte size
// cannot be worked out from the line lengths.
struct Line {
    std::string_view text;
    size_t offset; // of the line's first byte in the text
};

// A last line without a newline still counts, while a final newline adds no empty line. "a\r\nb"
// gives "a" at offset 0 and "b" at offset 3.
std::vector<Line> cutLines(std::string_view text)
{
    std::vector<Line> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        size_t next = j == std::string_view::npos ? text.size() : j + 1;
        if (j == std::string_view::npos) j = text.size();
        std::string_view l = text.substr(i, j - i);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back({l, i});
        i = next;
    }
    return lines;
}

// Cuts at the first '=', so a value may hold further ones: "a=b=c" gives "a" and "b=c". Without
// any '=' it returns false and leaves key and value as they were.
bool splitKey(std::string_view line, std::string_view& key, std::string_view& value)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

// The keys of one tree block; absent ones stay unset.
struct TreeKeys {
    // The order must match the enum below: the position of a name here is the index under which
    // readModelText stores its value and buildTree looks it up.
    static constexpr const char* kNames[] = {"num_leaves", "num_cat",       "split_feature", "threshold",
                                             "decision_type", "left_child", "right_child",   "leaf_value",
                                             "cat_boundaries", "cat_threshold", "shrinkage", "is_linear"};
    // Count must stay last, as it sizes the arrays and ends the name search.
    enum { NumLeaves, NumCat, SplitFeature, Threshold, DecisionType, LeftChild, RightChild, LeafValue,
           CatBoundaries, CatThreshold, Shrinkage, IsLinear, Count };
    std::string_view value[Count];
    bool has[Count] = {};
};

// Checks one block completely and only then appends it to the model's shared arrays, so the
// offsets stored in the Tree are simply the array sizes before the append. The header must have
// been read first, because split features are checked against maxFeatureIdx.
void buildTree(Model& m, int index, const TreeKeys& k)
{
    using K = TreeKeys;
    // These are needed even for a tree of a single leaf; the lists that describe nodes are asked
    // for by listOf only when there are nodes.
    for (int req : {K::NumLeaves, K::NumCat, K::LeafValue})
        if (!k.has[req]) fail(index, K::kNames[req], "missing");
    Tree t;
    // At least one leaf, so that numLeaves - 1 below cannot wrap around.
    t.numLeaves = static_cast<int32_t>(toInt(k.value[K::NumLeaves], 1, INT32_MAX, index, "num_leaves"));
    t.numCat = static_cast<int32_t>(toInt(k.value[K::NumCat], 0, INT32_MAX, index, "num_cat"));
    if (k.has[K::IsLinear] && toInt(k.value[K::IsLinear], 0, 1, index, "is_linear") != 0)
        fail(index, "is_linear", "linear trees are not supported");
    // Kept so that writeModelText can write it back; the predictor sums the leaf values as they
    // stand and does not multiply by it.
    t.shrinkage = k.has[K::Shrinkage] ? toDouble(k.value[K::Shrinkage], index, "shrinkage") : 1.0;

    // Read before the node lists: once the number of leaf values present matches numLeaves, arrays
    // sized from numLeaves are bounded by the text's real length.
    std::vector<double> leaves = doubleList(k.value[K::LeafValue], static_cast<size_t>(t.numLeaves), index, "leaf_value");
    const size_t nNodes = static_cast<size_t>(t.numLeaves) - 1;
    // A tree with one leaf may omit its node lists: the empty view yields zero tokens, which is
    // the count wanted for zero nodes.
    auto listOf = [&](int key) -> std::string_view {
        if (k.has[key]) return k.value[key];
        if (nNodes == 0 || key == K::DecisionType) return {};
        fail(index, K::kNames[key], "missing");
    };
    // The range check keeps the predictor's lookup of a feature inside its row.
    std::vector<int32_t> feature = intList<int32_t>(listOf(K::SplitFeature), nNodes, 0, m.maxFeatureIdx, index, "split_feature");
    std::vector<double> threshold = doubleList(listOf(K::Threshold), nNodes, index, "threshold");
    std::vector<uint8_t> dtype;
    // Without decision types the nodes get 0: numerical splits with missing type None and no
    // default-left bit.
    if (k.has[K::DecisionType] || nNodes == 0)
        dtype = intList<uint8_t>(listOf(K::DecisionType), nNodes, 0, 15, index, "decision_type");
    else
        dtype.assign(nNodes, 0);
    // Any 32-bit value is let through here; the parent check below decides which children are
    // valid.
    std::vector<int32_t> left = intList<int32_t>(listOf(K::LeftChild), nNodes, INT32_MIN, INT32_MAX, index, "left_child");
    std::vector<int32_t> right = intList<int32_t>(listOf(K::RightChild), nNodes, INT32_MIN, INT32_MAX, index, "right_child");

    std::vector<uint32_t> catBounds, catBits;
    if (t.numCat > 0) {
        if (!k.has[K::CatBoundaries]) fail(index, "cat_boundaries", "missing");
        if (!k.has[K::CatThreshold]) fail(index, "cat_threshold", "missing");
        // The wanted count is the list's own count, so only the values are checked here; the
        // length is tied to the boundaries further down. It is read first because its size is the
        // upper limit for them.
        catBits = intList<uint32_t>(k.value[K::CatThreshold], tokens(k.value[K::CatThreshold]).size(), 0, UINT32_MAX,
                                    index, "cat_threshold");
        catBounds = intList<uint32_t>(k.value[K::CatBoundaries], static_cast<size_t>(t.numCat) + 1, 0,
                                      static_cast<long long>(catBits.size()), index, "cat_boundaries");
        if (catBounds.front() != 0) fail(index, "cat_boundaries", "does not start at 0");
        // A decrease would make the word count of a set, bounds[set + 1] - bounds[set], wrap
        // around in the predictor. Equal neighbours are allowed and form an empty set, which sends
        // each category right. With "0 1 3", set 0 has one word (categories 0-31) and set 1 has
        // two (0-63).
        for (size_t i = 1; i < catBounds.size(); ++i)
            if (catBounds[i] < catBounds[i - 1]) fail(index, "cat_boundaries", "decreases");
        if (catBounds.back() != catBits.size())
            fail(index, "cat_boundaries", "ends at " + std::to_string(catBounds.back()) + " but cat_threshold holds " +
                                             std::to_string(catBits.size()) + " values");
    }

    // Every node but the root and every leaf has exactly one parent, and a
    // child node always comes after its parent: no cycles, no orphans.
    std::vector<uint8_t> nodeSeen(nNodes, 0), leafSeen(static_cast<size_t>(t.numLeaves), 0);
    // Refusing duplicates is enough to prove that nothing is left out. With 3 leaves there are 2
    // nodes and so 4 child slots, and exactly 4 things to place: node 1 and leaves 0 to 2. Four
    // valid, distinct children must therefore cover them.
    for (size_t n = 0; n < nNodes; ++n) {
        for (int side = 0; side < 2; ++side) {
            const int32_t c = side ? right[n] : left[n];
            const char* key = side ? "right_child" : "left_child";
            if (c >= 0) {
                // The range tests come first, so the seen counter is touched only at a valid
                // index. A child beyond its parent is also what makes the predictor's walk end at
                // a leaf.
                if (static_cast<size_t>(c) <= n || static_cast<size_t>(c) >= nNodes || nodeSeen[size_t(c)]++)
                    fail(index, key, "node " + std::to_string(n) + " has the bad child " + std::to_string(c));
            } else {
                // -1 is leaf 0 and -3 is leaf 2. Even INT32_MIN is harmless here: it becomes
                // INT32_MAX, which is not below any possible numLeaves.
                const int32_t leaf = ~c;
                if (leaf >= t.numLeaves || leafSeen[size_t(leaf)]++)
                    fail(index, key, "node " + std::to_string(n) + " has the bad leaf " + std::to_string(c));
            }
        }
        const uint8_t d = dtype[n];
        // Values were limited to 0-15, so the shift leaves 0 to 3, and 3 has no MissingType. For
        // example 10 is binary 1010: missing type NaN (2), default left, numerical.
        if ((d >> kMissingShift) == 3) fail(index, "decision_type", "unknown missing type at node " + std::to_string(n));
        if (d & kCategoricalMask) {
            const double th = threshold[n];
            // The negated comparison also catches NaN. With numCat 0 no index can pass, so a
            // categorical node cannot reach the predictor with null set pointers. Fractions are
            // refused because the predictor casts the threshold to an integer index.
            if (!(th >= 0 && th < t.numCat) || th != std::floor(th))
                fail(index, "threshold", "node " + std::to_string(n) + " names no category set of the tree");
        }
    }

    // These must be taken before the appends below. Child indexes are stored unchanged, relative
    // to the tree, so the predictor adds firstNode and firstLeaf itself.
    t.firstNode = static_cast<uint32_t>(m.nodes.size());
    t.firstLeaf = static_cast<uint32_t>(m.leafValues.size());
    t.firstCat = static_cast<uint32_t>(m.catBoundaries.size());
    for (size_t n = 0; n < nNodes; ++n) m.nodes.push_back({threshold[n], feature[n], left[n], right[n], dtype[n]});
    m.leafValues.insert(m.leafValues.end(), leaves.begin(), leaves.end());
    // Pushed for trees without categories too, so that the entry at index t belongs to tree t, and
    // before catThreshold grows, so that it marks the slice's start.
    m.catThresholdStart.push_back(static_cast<uint32_t>(m.catThreshold.size()));
    m.catBoundaries.insert(m.catBoundaries.end(), catBounds.begin(), catBounds.end());
    m.catThreshold.insert(m.catThreshold.end(), catBits.begin(), catBits.end());
    m.trees.push_back(t);
}

// Needs m.numClass to be set already, since the class count repeated in the objective must agree
// with it. Both forms take exactly two tokens, so additional parameters are refused rather than
// ignored.
void readObjective(Model& m, std::string_view value)
{
    std::vector<std::string_view> t = tokens(value);
    if (t.empty()) fail(-1, "objective", "empty");
    if (t[0] == "multiclass") {
        if (t.size() != 2 || t[1].substr(0, 10) != "num_class:") fail(-1, "objective", "expected \"multiclass num_class:K\"");
        const long long k = toInt(t[1].substr(10), 1, INT32_MAX, -1, "objective");
        if (k != m.numClass) fail(-1, "objective", "num_class:" + std::to_string(k) + " disagrees with num_class");
        m.objective = Objective::Multiclass;
    } else if (t[0] == "binary") {
        if (t.size() != 2 || t[1].substr(0, 8) != "sigmoid:") fail(-1, "objective", "expected \"binary sigmoid:S\"");
        m.sigmoid = toDouble(t[1].substr(8), -1, "objective");
        // Written as a negation so that NaN fails as well; infinity needs the second test.
        if (!(m.sigmoid > 0) || !std::isfinite(m.sigmoid)) fail(-1, "objective", "the sigmoid must be positive");
        m.objective = Objective::Binary;
    } else {
        fail(-1, "objective", '"' + std::string(t[0].substr(0, 40)) + "\" is not supported (multiclass or binary)");
    }
}

} // namespace

// Reads in three steps: header keys are collected as views and then checked, each tree block is
// gathered and handed to buildTree, and finally the tree count and the block sizes are compared
// with the header. The model owns copies of what it keeps, so the text may go away afterwards.
Model readModelText(std::string_view text, int32_t expectedClasses)
{
    // Without a NUL, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    const std::vector<Line> lines = cutLines(text);
    Model m;

    // Header: up to the first tree block.
    std::string_view version, numClass, ntpi, maxFeat, objective, names, infos, sizes;
    bool hasSizes = false, hasNames = false, hasInfos = false;
    size_t li = 0;
    // Unknown header keys are skipped, and a repeated key takes its last value, unlike in tree
    // blocks, where a repeat of a known key is an error. The loop leaves li on the first tree or
    // end line for the block loop to start from.
    for (; li < lines.size(); ++li) {
        std::string_view l = lines[li].text, key, value;
        if (l.substr(0, 5) == "Tree=" || l == "end of trees") break;
        if (l.empty() || l == "tree") continue;
        if (!splitKey(l, key, value)) {
            if (l == "average_output") fail(-1, l, "averaged (random forest) models are not supported");
            continue;
        }
        if (key == "version") version = value;
        else if (key == "num_class") numClass = value;
        else if (key == "num_tree_per_iteration") ntpi = value;
        else if (key == "max_feature_idx") maxFeat = value;
        else if (key == "objective") objective = value;
        else if (key == "feature_names") names = value, hasNames = true;
        else if (key == "feature_infos") infos = value, hasInfos = true;
        else if (key == "tree_sizes") sizes = value, hasSizes = true;
    }
    if (li == lines.size()) fail(-1, "", "no trees and no \"end of trees\" line: the text is truncated or not a tree model");
    if (version != "v2" && version != "v3" && version != "v4")
        fail(-1, "version", version.empty() ? std::string("missing") : "\"" + std::string(version.substr(0, 20)) + "\" is not supported (v2, v3 or v4)");
    // An empty value counts as missing, because a key that never appeared leaves its view empty
    // too.
    for (auto [key, v] : {std::pair<const char*, std::string_view>{"num_class", numClass},
                          {"num_tree_per_iteration", ntpi}, {"max_feature_idx", maxFeat}, {"objective", objective}})
        if (v.empty()) fail(-1, key, "missing");
    m.numClass = static_cast<int32_t>(toInt(numClass, 1, 1 << 20, -1, "num_class"));
    m.numTreePerIteration = static_cast<int32_t>(toInt(ntpi, 1, 1 << 20, -1, "num_tree_per_iteration"));
    // The upper limit is one below INT32_MAX so that numFeatures(), which adds 1, cannot overflow.
    m.maxFeatureIdx = static_cast<int32_t>(toInt(maxFeat, 0, INT32_MAX - 1, -1, "max_feature_idx"));
    // Has to follow the parsing of num_class, which it compares against.
    readObjective(m, objective);
    // The predictor sizes its scratch by numClass but fills and sums it by numTreePerIteration, so
    // the two must be equal.
    if (m.numTreePerIteration != m.numClass)
        fail(-1, "num_tree_per_iteration", "differs from num_class");
    if (m.objective == Objective::Binary && m.numClass != 1) fail(-1, "num_class", "a binary model has one class");
    // An expectedClasses of 0 or less accepts any class count.
    if (expectedClasses > 0 && m.numClass != expectedClasses)
        fail(-1, "num_class", std::to_string(m.numClass) + " classes where " + std::to_string(expectedClasses) +
                                  " are required");
    if (!hasNames) fail(-1, "feature_names", "missing");
    for (std::string_view s : tokens(names)) m.featureNames.emplace_back(s);
    // Names are split at spaces, so a name containing one counts as two and fails here.
    if (m.featureNames.size() != static_cast<size_t>(m.numFeatures()))
        fail(-1, "feature_names", "holds " + std::to_string(m.featureNames.size()) + " names for " +
                                      std::to_string(m.numFeatures()) + " features");
    if (hasInfos) {
        for (std::string_view s : tokens(infos)) m.featureInfos.emplace_back(s);
        if (m.featureInfos.size() != m.featureNames.size())
            fail(-1, "feature_infos", "holds " + std::to_string(m.featureInfos.size()) + " entries for " +
                                          std::to_string(m.featureNames.size()) + " features");
    }

    // Tree blocks.
    std::vector<size_t> blockStart;
    bool ended = false;
    while (li < lines.size()) {
        std::string_view l = lines[li].text;
        if (l == "end of trees") {
            // The end line's offset closes the last block, so the size of block i is blockStart[i
            // + 1] - blockStart[i] for the last tree as well.
            blockStart.push_back(lines[li].offset);
            ended = true;
            break;
        }
        // Blank lines between blocks are skipped for parsing but still count towards the size of
        // the block before them.
        if (l.empty()) {
            ++li;
            continue;
        }
        const int index = static_cast<int>(m.trees.size());
        std::string_view key, value;
        if (!splitKey(l, key, value) || key != "Tree")
            fail(index, "", "expected \"Tree=" + std::to_string(index) + "\", found \"" + std::string(l.substr(0, 40)) + "\"");
        // buildTree appends one tree per block, so the number of trees so far is the index this
        // block must carry.
        if (toInt(value, 0, INT32_MAX, index, "Tree") != index)
            fail(index, "Tree", "trees are out of order");
        blockStart.push_back(lines[li].offset);
        TreeKeys keys;
        // Stops at a blank line, the next tree or the end line without consuming it; the outer
        // loop looks at that line again.
        for (++li; li < lines.size(); ++li) {
            std::string_view b = lines[li].text;
            if (b.empty() || b.substr(0, 5) == "Tree=" || b == "end of trees") break;
            if (!splitKey(b, key, value)) fail(index, "", "line \"" + std::string(b.substr(0, 40)) + "\" is not key=value");
            // A key not in the list, such as split_gain or leaf_count, matches nothing and is
            // dropped.
            for (int i = 0; i < TreeKeys::Count; ++i)
                if (key == TreeKeys::kNames[i]) {
                    if (keys.has[i]) fail(index, key, "given twice");
                    keys.has[i] = true;
                    keys.value[i] = value;
                }
        }
        // Tested before buildTree: if the text stops inside a block, its last value may be cut off
        // yet still parse as a number.
        if (li == lines.size()) fail(index, "", "the block is cut short (no \"end of trees\" follows)");
        buildTree(m, index, keys);
    }
    // Reached when only blank lines follow the last block, which the test inside the loop does not
    // see.
    if (!ended) fail(-1, "", "no \"end of trees\" line: the text is truncated");
    // Tree t adds to class t modulo numTreePerIteration, so with 3 classes 7 trees would give
    // class 0 one tree more than the others. A model without trees passes.
    if (m.trees.size() % static_cast<size_t>(m.numTreePerIteration) != 0)
        fail(-1, "", std::to_string(m.trees.size()) + " trees do not make whole iterations of " +
                         std::to_string(m.numTreePerIteration));
    // An optional cross-check that catches lost or added bytes inside a block. Line ends are
    // counted as they stand in the text, so changing LF to CRLF after the sizes were written makes
    // it fail.
    if (hasSizes) {
        std::vector<std::string_view> t = tokens(sizes);
        if (t.size() != m.trees.size())
            fail(-1, "tree_sizes", "holds " + std::to_string(t.size()) + " sizes for " + std::to_string(m.trees.size()) + " trees");
        for (size_t i = 0; i < t.size(); ++i) {
            const long long sz = toInt(t[i], 0, INT64_MAX, -1, "tree_sizes");
            if (static_cast<size_t>(sz) != blockStart[i + 1] - blockStart[i])
                fail(static_cast<int>(i), "tree_sizes", "the block holds " + std::to_string(blockStart[i + 1] - blockStart[i]) +
                                                            " bytes, not " + std::to_string(sz));
        }
    }
    return m;
}

namespace {

// to_chars without a precision gives the shortest text that reads back to the same double, which
// keeps predictions identical after a round trip. A finite double takes at most 24 characters, so
// the buffer is ample.
void putDouble(std::string& out, double v)
{
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// put must append to the same string as out, or the values would end up apart from their key. An
// empty range still writes "key=", which the reader takes as an empty list.
template <class It, class Put>
void putList(std::string& out, const char* key, It first, It last, Put put)
{
    out += key;
    out += '=';
    for (It it = first; it != last; ++it) {
        if (it != first) out += ' ';
        put(*it);
    }
    out += '\n';
}

} // namespace

// The tree blocks are built first because the header, which precedes them, lists their byte sizes.
// The model is taken as consistent, as readModelText leaves it; nothing is checked again here.
std::string writeModelText(const Model& m)
{
    std::vector<std::string> blocks;
    blocks.reserve(m.trees.size());
    // Each call returns a writer bound by reference to the given string, so that string must
    // outlive the putList call using it.
    auto putInt = [](std::string& s) { return [&s](long long v) { s += std::to_string(v); }; };
    auto putDbl = [](std::string& s) { return [&s](double v) { putDouble(s, v); }; };
    for (size_t i = 0; i < m.trees.size(); ++i) {
        const Tree& t = m.trees[i];
        std::string b = "Tree=" + std::to_string(i) + "\n";
        const size_t nn = static_cast<size_t>(t.numLeaves) - 1;
        const Node* nodes = m.nodes.data() + t.firstNode;
        const double* leaves = m.leafValues.data() + t.firstLeaf;
        // The model does not hold gains, weights, counts or internal values, so zeros of the right
        // length stand in for them; the reader ignores those keys.
        std::vector<long long> feat(nn), dt(nn), l(nn), r(nn), zeros(nn, 0);
        std::vector<double> th(nn), dzeros(nn, 0.0);
        for (size_t n = 0; n < nn; ++n) {
            feat[n] = nodes[n].feature;
            dt[n] = nodes[n].decisionType;
            l[n] = nodes[n].left;
            r[n] = nodes[n].right;
            th[n] = nodes[n].threshold;
        }
        std::vector<long long> lzeros(static_cast<size_t>(t.numLeaves), 0);
        std::vector<double> ldzeros(static_cast<size_t>(t.numLeaves), 0.0);
        b += "num_leaves=" + std::to_string(t.numLeaves) + "\n";
        b += "num_cat=" + std::to_string(t.numCat) + "\n";
        putList(b, "split_feature", feat.begin(), feat.end(), putInt(b));
        putList(b, "split_gain", dzeros.begin(), dzeros.end(), putDbl(b));
        putList(b, "threshold", th.begin(), th.end(), putDbl(b));
        putList(b, "decision_type", dt.begin(), dt.end(), putInt(b));
        putList(b, "left_child", l.begin(), l.end(), putInt(b));
        putList(b, "right_child", r.begin(), r.end(), putInt(b));
        putList(b, "leaf_value", leaves, leaves + t.numLeaves, putDbl(b));
        putList(b, "leaf_weight", ldzeros.begin(), ldzeros.end(), putDbl(b));
        putList(b, "leaf_count", lzeros.begin(), lzeros.end(), putInt(b));
        putList(b, "internal_value", dzeros.begin(), dzeros.end(), putDbl(b));
        putList(b, "internal_weight", dzeros.begin(), dzeros.end(), putDbl(b));
        putList(b, "internal_count", zeros.begin(), zeros.end(), putInt(b));
        if (t.numCat > 0) {
            // Boundaries start at 0 within each tree, so cb[numCat] is the length of this tree's
            // slice of catThreshold.
            const uint32_t* cb = m.catBoundaries.data() + t.firstCat;
            const uint32_t* ct = m.catThreshold.data() + m.catThresholdStart[i];
            putList(b, "cat_boundaries", cb, cb + t.numCat + 1, putInt(b));
            putList(b, "cat_threshold", ct, ct + cb[t.numCat], putInt(b));
        }
        b += "is_linear=0\n";
        b += "shrinkage=";
        putDouble(b, t.shrinkage);
        // Ends the shrinkage line and adds two blank lines. They belong to the block, so they are
        // included in its tree_sizes entry, just as the reader measures it.
        b += "\n\n\n";
        blocks.push_back(std::move(b));
    }

    std::string out = "tree\nversion=v3\n";
    out += "num_class=" + std::to_string(m.numClass) + "\n";
    out += "num_tree_per_iteration=" + std::to_string(m.numTreePerIteration) + "\n";
    out += "label_index=0\n";
    out += "max_feature_idx=" + std::to_string(m.maxFeatureIdx) + "\n";
    if (m.objective == Objective::Binary) {
        out += "objective=binary sigmoid:";
        putDouble(out, m.sigmoid);
        out += "\n";
    } else {
        out += "objective=multiclass num_class:" + std::to_string(m.numClass) + "\n";
    }
    out += "feature_names=";
    for (int32_t f = 0; f < m.numFeatures(); ++f) {
        if (f) out += ' ';
        // The reader demands one name per feature, so missing ones are filled in, for example
        // Column_4 for feature 4.
        out += size_t(f) < m.featureNames.size() ? m.featureNames[size_t(f)] : "Column_" + std::to_string(f);
    }
    out += "\nfeature_infos=";
    for (int32_t f = 0; f < m.numFeatures(); ++f) {
        if (f) out += ' ';
        out += size_t(f) < m.featureInfos.size() ? m.featureInfos[size_t(f)] : "none";
    }
    out += "\ntree_sizes=";
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(blocks[i].size());
    }
    // The blank line stays outside the sizes, since the first block is measured from its "Tree="
    // line.
    out += "\n\n";
    for (const std::string& b : blocks) out += b;
    // The reader stops at "end of trees"; the sections after it are fixed text that it does not
    // look at.
    out += "end of trees\n\nfeature_importances:\n\nparameters:\nend of parameters\n\npandas_categorical:null\n";
    return out;
}

} // namespace gbdt
