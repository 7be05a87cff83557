// The tree layer: hand-written model texts with probabilities worked out by
// hand, the checks of the reader on broken texts, the writer's round trip
// and a seeded mutation run over a valid text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "base/Error.h"

namespace {

using gbdt::Model;
using gbdt::Predictor;
using gbdt::readModelText;
using gbdt::writeModelText;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds the part of the text before the trees. With maxFeature 1 it gives feature_names=f0 f1 and
// feature_infos=none none, as both lists need maxFeature + 1 entries. The closing blank line parts
// the header from the first tree.
std::string header(const std::string& objective, int classes, int maxFeature)
{
    std::string names, infos;
    for (int f = 0; f <= maxFeature; ++f) {
        names += (f ? " f" : "f") + std::to_string(f);
        infos += f ? " none" : "none";
    }
    return "tree\nversion=v3\nnum_class=" + std::to_string(classes) + "\nnum_tree_per_iteration=" +
           std::to_string(classes) + "\nlabel_index=0\nmax_feature_idx=" + std::to_string(maxFeature) +
           "\nobjective=" + objective + "\nfeature_names=" + names + "\nfeature_infos=" + infos + "\n\n";
}

// One split on feature 0: leaf 0 (value -1.5) left, leaf 1 (value 2.25) right.
std::string oneSplit(int decisionType, const std::string& threshold, const std::string& cats = "")
{
    // A non-empty cats turns the one split into a categorical one: num_cat becomes 1 and the two
    // cat_ lines are added below. The caller must set bit 0 of decisionType to match.
    std::string t = header("binary sigmoid:1", 1, 1) + "Tree=0\nnum_leaves=2\nnum_cat=" + (cats.empty() ? "0" : "1") +
                    "\nsplit_feature=0\nsplit_gain=1\nthreshold=" + threshold +
                    "\ndecision_type=" + std::to_string(decisionType) +
                    "\nleft_child=-1\nright_child=-2\nleaf_value=-1.5 2.25\nleaf_weight=1 1\nleaf_count=1 1\n";
    // The boundaries count words of the bit set, which is one more than the spaces between them:
    // "11 2" has one space and gives cat_boundaries=0 2.
    if (!cats.empty()) t += "cat_boundaries=0 " + std::to_string(std::count(cats.begin(), cats.end(), ' ') + 1) +
                            "\ncat_threshold=" + cats + "\n";
    return t + "is_linear=0\nshrinkage=1\n\n\nend of trees\n";
}

// Computed with the plain formula because the tests compare with EXPECT_EQ, so the predictor has
// to arrive at the same double and not just a near one.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// For models with one output, since out has room for a single double. The row has two columns
// because oneSplit declares features 0 and 1. The split reads column 0, so the 7.0 has no say in
// the result.
double predictOne(const Model& m, double x0)
{
    Predictor p(m);
    double row[2] = {x0, 7.0};
    double out = 0;
    p.predict(row, 1, 2, &out);
    return out;
}

TEST(GbdtPredict, NumericalSplitsFollowTheMissingRules)
{
    const double L = sigmoid(-1.5), R = sigmoid(2.25);
    // decision_type: bit 1 default left, bits 2-3 missing type (0 none, 1 zero, 2 NaN).
    struct Case { int dtype; double x; double want; const char* why; };
    // The types decode as sums: 6 = 4 + 2 is missing zero with default left, and 10 = 8 + 2 is
    // missing NaN with default left. Each pair 4 and 6, or 8 and 10, gets the same missing value
    // and must end in opposite leaves, which shows that the default bit decides and not the
    // comparison with the threshold of 1.
    const Case cases[] = {
        {0, 0.5, L, "below the threshold"},
        {0, 1.0, L, "a tie goes left"},
        {0, 1.0000000000000002, R, "one ulp above goes right"},
        {0, 2.0, R, "above"},
        {0, kNaN, L, "missing none: NaN reads as 0"},
        {0, -kInf, L, "minus infinity"},
        {0, kInf, R, "plus infinity"},
        {4, 0.0, R, "missing zero, default right: 0"},
        {6, 0.0, L, "missing zero, default left: 0"},
        {4, 1e-36, R, "missing zero: below 1e-35 is 0"},
        {4, -1e-36, R, "missing zero: above -1e-35 is 0"},
        {4, 0.5, L, "missing zero: a plain value"},
        {4, kNaN, R, "missing zero: NaN becomes 0, the default side"},
        {6, kNaN, L, "missing zero: NaN becomes 0, default left"},
        {8, kNaN, R, "missing NaN, default right"},
        {10, kNaN, L, "missing NaN, default left"},
        {8, 0.0, L, "missing NaN: 0 compares"},
        {10, 2.0, R, "missing NaN: a plain value compares"},
    };
    for (const Case& c : cases) {
        Model m = readModelText(oneSplit(c.dtype, "1"));
        EXPECT_EQ(predictOne(m, c.x), c.want) << c.why;
    }
    // Near-zero inputs are 0 even when the threshold lies between them and 0.
    Model tiny = readModelText(oneSplit(0, "1e-36"));
    // As a plain number 5e-36 lies above the threshold 1e-36 and would go right. It is inside the
    // 1e-35 band, so it reads as 0, and 0 <= 1e-36 goes left.
    EXPECT_EQ(predictOne(tiny, 5e-36), L);
    // 5e-35 is outside the band, keeps its value and compares above 1e-36.
    EXPECT_EQ(predictOne(tiny, 5e-35), R);
    Model neg = readModelText(oneSplit(0, "-1e-36"));
    EXPECT_EQ(predictOne(neg, -5e-36), R) << "-5e-36 reads as 0, above the threshold";
}

TEST(GbdtPredict, CategoricalSplitsTestTheBitSet)
{
    const double L = sigmoid(-1.5), R = sigmoid(2.25);
    // Categories 0, 1 and 3 in the first word, 33 in the second.
    const std::string cats = "11 2";
    struct Case { double x; double want; const char* why; };
    // Category c is bit c % 32 of word c / 32. 11 = 1 + 2 + 8 sets bits 0, 1 and 3 of word 0, and
    // 2 sets bit 1 of word 1, which is 32 + 1 = 33. Category 64 would need word 2, which the set
    // lacks, so it goes right. A member of the set goes left and whatever cannot be a member goes
    // right.
    const Case cases[] = {
        {0, L, "category 0"},   {1, L, "category 1"},      {1.9, L, "1.9 truncates to 1"},
        {2, R, "category 2 is not in the set"},            {3, L, "category 3"},
        {33, L, "category 33 in the second word"},         {32, R, "category 32"},
        {64, R, "beyond the set's words"},                 {1e6, R, "an unseen large category"},
        {-0.5, L, "-0.5 truncates to category 0"},         {-1, R, "negative"},
        {kNaN, R, "NaN"},                                  {kInf, R, "infinity"},
        {-kInf, R, "minus infinity"},                      {3e9, R, "beyond int: negative when truncated"},
        {1e-36, L, "near zero is category 0"},
    };
    // With decision type 1 the threshold "0" is no cut value but the index of the category set the
    // node uses.
    Model m = readModelText(oneSplit(1, "0", cats));
    for (const Case& c : cases) EXPECT_EQ(predictOne(m, c.x), c.want) << c.why;
}

// Two iterations of four classes; class 2's second tree splits on feature 1.
std::string fourClasses()
{
    // Trees are listed iteration by iteration, so tree i adds to class i % 4. Tree 6 is the second
    // tree of class 2.
    std::string t = header("multiclass num_class:4", 4, 1);
    // The entry for tree 6 stays empty because that tree is the split written out below with
    // leaves 0.3 and -0.7. The other trees are single leaves whose split keys are present but hold
    // empty lists, a form the reader has to take.
    const char* leaves[8] = {"0.5", "-0.25", "0.125", "1", "0.75", "0", "", "-2"};
    for (int i = 0; i < 8; ++i) {
        t += "Tree=" + std::to_string(i) + "\n";
        if (i == 6)
            t += "num_leaves=2\nnum_cat=0\nsplit_feature=1\nthreshold=3.5\ndecision_type=2\nleft_child=-1\n"
                 "right_child=-2\nleaf_value=0.3 -0.7\n";
        else
            t += "num_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\ndecision_type=\nleft_child=\nright_child=\n"
                 "leaf_value=" + std::string(leaves[i]) + "\n";
        t += "shrinkage=0.1\n\n\n";
    }
    // The parameters section behind the end mark checks that the reader copes with text following
    // the trees.
    return t + "end of trees\n\nparameters:\nend of parameters\n";
}

TEST(GbdtPredict, MulticlassSumsTreesPerClassThenSoftmax)
{
    // The second argument is the class count the caller expects. A different number is refused, as
    // RefusesBrokenTextsNamingTreeAndKey shows with 3.
    Model m = readModelText(fourClasses(), 4);
    ASSERT_EQ(m.trees.size(), 8u);
    // The two inputs fall on either side of the 3.5 cut in tree 6, so the sum of class 2 is 0.125
    // + 0.3 = 0.425 for 1.0 and 0.125 - 0.7 = -0.575 for 5.0.
    for (double x1 : {1.0, 5.0}) {
        // Class sums by hand: class c gets trees c and c + 4, in that order.
        const double s[4] = {0.5 + 0.75, -0.25 + 0.0, 0.125 + (x1 <= 3.5 ? 0.3 : -0.7), 1.0 + -2.0};
        // Taking off the greatest sum, 1.25 for class 0 here, makes the largest exponent 0, so no
        // exponential can overflow. The predictor must do the same steps in the same order, or the
        // exact comparisons below would differ in the last bits.
        double wmax = s[0];
        for (double v : s) wmax = std::max(v, wmax);
        double e[4], sum = 0;
        for (int c = 0; c < 4; ++c) sum += (e[c] = std::exp(s[c] - wmax));
        Predictor p(m);
        double row[2] = {0, x1}, raw[4], out[4];
        p.predictRaw(row, 1, 2, raw);
        p.predict(row, 1, 2, out);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(raw[c], s[c]) << c;
            EXPECT_EQ(out[c], e[c] / sum) << c;
        }
    }
}

TEST(GbdtPredict, BinarySigmoidScalesTheScore)
{
    std::string text = oneSplit(0, "1");
    // The 9 characters of sigmoid:1 are replaced. Input 3 lies above the threshold 1 and reaches
    // the right leaf, so the score 2.25 is scaled to 1.125 before the logistic function.
    text.replace(text.find("sigmoid:1"), 9, "sigmoid:0.5");
    Model m = readModelText(text);
    EXPECT_EQ(predictOne(m, 3), 1.0 / (1.0 + std::exp(-0.5 * 2.25)));
}

TEST(GbdtPredict, BatchesGiveTheRowByRowValues)
{
    Model m = readModelText(fourClasses());
    std::vector<double> rows;
    // Column 1 runs through 0 to 6, so rows of both sides of the 3.5 cut are mixed within the
    // batch.
    for (int r = 0; r < 600; ++r) rows.insert(rows.end(), {double(r), double(r % 7)});
    // The second predictor serves 600 calls in a row. Anything one call left behind in it would
    // show up as a difference from the batch.
    Predictor batch(m), single(m);
    std::vector<double> all(600 * 4);
    batch.predict(rows.data(), 600, 2, all.data());
    for (int r = 0; r < 600; ++r) {
        double one[4];
        single.predict(rows.data() + 2 * r, 1, 2, one);
        for (int c = 0; c < 4; ++c) ASSERT_EQ(all[size_t(r) * 4 + size_t(c)], one[c]);
    }
}

TEST(GbdtPredict, OnePredictorPerThreadSharesTheModel)
{
    const Model m = readModelText(fourClasses());
    std::vector<double> rows;
    for (int r = 0; r < 2000; ++r) rows.insert(rows.end(), {double(r % 5), double(r % 9) - 1.5});
    std::vector<double> want(2000 * 4), got(2000 * 4);
    // The expected values come from one predictor over all rows, before a thread is started.
    Predictor(m).predict(rows.data(), 2000, 2, want.data());
    std::vector<std::thread> threads;
    // Every thread gets its own copy of t, because the loop variable changes while the threads
    // run; the rest is captured by reference.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Predictor p(m);
            // Thread t reads 500 rows of 2 inputs and writes 500 rows of 4 outputs. The output
            // slices do not overlap: thread 1 fills doubles 2000 to 3999. That is why got needs no
            // lock.
            p.predict(rows.data() + t * 500 * 2, 500, 2, got.data() + t * 500 * 4);
        });
    // The threads use local variables by reference and fill got, so they must all have ended
    // before the comparison.
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, want);
}

TEST(GbdtText, ReadsVersionsAndOptionalKeys)
{
    for (const char* v : {"v2", "v3", "v4"}) {
        std::string t = fourClasses();
        t.replace(t.find("v3"), 2, v);
        EXPECT_EQ(readModelText(t).trees.size(), 8u) << v;
    }
    // Text after the first NUL is not read.
    std::string withNul = oneSplit(0, "1") + std::string(1, '\0') + "garbage";
    // The NUL is added through the string constructor, as a literal with an embedded NUL would end
    // there and the garbage would never get into the text.
    EXPECT_EQ(readModelText(withNul).trees.size(), 1u);
    // No decision_type: plain numerical splits.
    std::string t = oneSplit(0, "1");
    // The 16 characters are the whole line with its newline, so the key is gone and not merely
    // empty.
    t.erase(t.find("decision_type=0\n"), 16);
    // An absent key acts like type 0: NaN reads as 0, and 0 <= 1 goes left to -1.5.
    EXPECT_EQ(predictOne(readModelText(t), kNaN), sigmoid(-1.5));
}

TEST(GbdtText, RefusesBrokenTextsNamingTreeAndKey)
{
    // A categorical split is the base because it carries all the keys the cases damage, the two
    // cat_ lines among them.
    const std::string good = oneSplit(1, "0", "11 2");
    struct Case { std::string from, to, message; };
    // Each case changes the first match of its first string. Children below zero name leaves: -1
    // is leaf 0, -2 is leaf 1, so -3 names a leaf that a tree of two does not have. Child 0 would
    // lead node 0 back to itself. With left_child=-2 both sides claim leaf 1, which is noticed at
    // right_child. Type 13 = 1 + 12 sets both missing-type bits, a value of 3 with no meaning.
    const Case cases[] = {
        {"version=v3", "version=v5", "key \"version\""},
        {"version=v3\n", "", "key \"version\": missing"},
        {"num_class=1", "num_class=2", "key \"num_tree_per_iteration\""},
        {"objective=binary sigmoid:1", "objective=regression", "\"regression\" is not supported"},
        {"objective=binary sigmoid:1", "objective=binary sigmoid:0", "sigmoid must be positive"},
        {"objective=binary sigmoid:1", "objective=multiclassova num_class:1", "not supported"},
        {"max_feature_idx=1", "max_feature_idx=2", "key \"feature_names\": holds 2 names for 3"},
        {"feature_infos=none none", "feature_infos=none", "key \"feature_infos\""},
        {"split_feature=0", "split_feature=2", "Tree=0: key \"split_feature\""},
        {"split_feature=0", "split_feature=-1", "Tree=0: key \"split_feature\""},
        {"left_child=-1", "left_child=-3", "Tree=0: key \"left_child\": node 0 has the bad leaf -3"},
        {"left_child=-1", "left_child=0", "Tree=0: key \"left_child\": node 0 has the bad child 0"},
        {"left_child=-1", "left_child=-2", "Tree=0: key \"right_child\""},
        {"right_child=-2", "right_child=5", "Tree=0: key \"right_child\""},
        {"leaf_value=-1.5 2.25", "leaf_value=-1.5", "Tree=0: key \"leaf_value\": holds 1 values where 2"},
        {"leaf_value=-1.5 2.25", "leaf_value=-1.5 x", "Tree=0: key \"leaf_value\": \"x\" is not a number"},
        {"num_leaves=2", "num_leaves=3", "Tree=0: key \"leaf_value\""},
        {"num_leaves=2", "num_leaves=0", "Tree=0: key \"num_leaves\""},
        {"threshold=0", "threshold=1", "Tree=0: key \"threshold\": node 0 names no category set"},
        {"threshold=0", "threshold=0.5", "Tree=0: key \"threshold\""},
        {"cat_boundaries=0 2", "cat_boundaries=0 3", "Tree=0: key \"cat_boundaries\""},
        {"cat_boundaries=0 2", "cat_boundaries=1 2", "does not start at 0"},
        {"cat_threshold=11 2", "cat_threshold=11", "Tree=0: key \"cat_boundaries\""},
        {"cat_threshold=11 2", "cat_threshold=11 -2", "Tree=0: key \"cat_threshold\""},
        {"decision_type=1", "decision_type=13", "unknown missing type"},
        {"num_cat=1", "num_cat=0", "names no category set"},
        {"is_linear=0", "is_linear=1", "linear trees are not supported"},
        {"Tree=0", "Tree=1", "trees are out of order"},
        {"end of trees\n", "", "truncated"},
        {"shrinkage=1\n\n\nend of trees\n", "shrinkage=1\n", "cut short"},
        {"left_child=-1\n", "", "Tree=0: key \"left_child\": missing"},
        {"leaf_value=-1.5 2.25\n", "", "Tree=0: key \"leaf_value\": missing"},
        {"split_gain=1\n", "split_gain\n", "Tree=0: line \"split_gain\" is not key=value"},
        {"shrinkage=1\n", "shrinkage=1\nshrinkage=1\n", "given twice"},
        {"\n\nend of trees", "\nTree=1\nnum_leaves=1\nnum_cat=0\nleaf_value=1\n\nend of trees", "num_leaves=1"},
    };
    for (const Case& c : cases) {
        std::string t = good;
        size_t at = t.find(c.from);
        // Stops on a case whose first string no longer occurs in the base; without it the text
        // would not be damaged as the case says.
        ASSERT_NE(at, std::string::npos) << c.from;
        t.replace(at, c.from.size(), c.to);
        // This message marks the one case that must be accepted, and is not looked for in an
        // error.
        if (c.message == "num_leaves=1") {
            // A second tree of a one-class model is fine.
            EXPECT_NO_THROW(readModelText(t));
            continue;
        }
        // The error has to be a RuntimeError and contain the given piece. An exception of another
        // type is not caught here and fails the test.
        try {
            readModelText(t);
            ADD_FAILURE() << "accepted: " << c.from << " -> " << c.to;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwant: " << c.message;
        }
    }
    EXPECT_THROW(readModelText(""), RuntimeError);
    EXPECT_THROW(readModelText(fourClasses(), 3), RuntimeError);
    std::string partial = fourClasses();
    // The end mark is kept, so the text is not truncated and the count of 7 trees is left as the
    // thing to refuse.
    partial.erase(partial.find("Tree=7"), partial.find("end of trees") - partial.find("Tree=7"));
    EXPECT_THROW(readModelText(partial), RuntimeError) << "7 trees are not whole iterations of 4";
}

TEST(GbdtText, WriterRoundTripKeepsPredictions)
{
    // The three texts cover several classes, a category set and a threshold that needs 17
    // significant digits to come back unchanged.
    for (const std::string& text : {fourClasses(), oneSplit(1, "0", "11 2"), oneSplit(10, "0.30000000000000004")}) {
        Model a = readModelText(text);
        const std::string written = writeModelText(a);
        Model b = readModelText(written);
        // The input lacks tree_sizes, so the writer's text is not compared with it but with a
        // second writing, which must match to the byte.
        EXPECT_EQ(writeModelText(b), written);
        ASSERT_NE(written.find("tree_sizes="), std::string::npos);
        // Changing a tree's size is noticed through tree_sizes.
        std::string resized = written;
        // The added line goes into the first tree and makes it 19 characters longer than its
        // recorded size.
        resized.insert(resized.find("is_linear=0"), "split_gain_extra=1\n");
        EXPECT_THROW(readModelText(resized), RuntimeError);
        // Holds the exact threshold 0.30000000000000004. Were it written as 0.3, this input would
        // compare above it and change from the left leaf to the right.
        const double xs[] = {0, 1, 3, 33, -0.5, 3.5, 4, kNaN, kInf, -kInf, 1e-36, 0.30000000000000004};
        Predictor pa(a), pb(b);
        for (double x0 : xs)
            for (double x1 : xs) {
                double row[2] = {x0, x1}, oa[4], ob[4];
                pa.predict(row, 1, 2, oa);
                pb.predict(row, 1, 2, ob);
                // The arrays have room for four outputs, but the binary models fill one, so the
                // loop goes by the model's own count.
                for (int c = 0; c < a.numOutputs(); ++c) EXPECT_EQ(oa[c], ob[c]);
            }
    }
}

// Returns a copy with one to three random edits. All choices come from the raw engine, whose
// sequence the standard fixes, so a seed gives the same edits on every platform.
std::string mutate(const std::string& in, std::mt19937& rng)
{
    std::string s = in;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // A cut at position 0 can empty the text, and the remainder by its size would then divide by
    // zero.
    for (int i = 0; i < edits && !s.empty(); ++i) {
        const size_t at = rng() % s.size();
        switch (rng() % 5) {
        // Overwrites with characters the format itself uses, so the result often still looks like
        // numbers and keys and gets further into the reader.
        case 0: s[at] = "0123456789-= \n.x"[rng() % 16]; break;
        case 1: s.resize(at); break;
        case 2: s.insert(at, 1, "\n -9e"[rng() % 5]); break;
        case 3: s.erase(at, 1 + rng() % 8); break;
        // Any byte value can come up here, including NUL, at which the reader stops.
        default: s[at] = static_cast<char>(rng()); break;
        }
    }
    return s;
}

TEST(GbdtTextFuzz, DamagedTextsFailCleanlyOrPredict)
{
    const char* seed = std::getenv("PEL_FUZZ_SEED");
    // A seed from the environment replaces the fixed one, so a run can be repeated or varied
    // without a rebuild.
    std::mt19937 rng(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 4321u);
    // The first two bases come from the writer and carry tree_sizes; the last one does not, so
    // edits that change a tree's length are not stopped by the size check there.
    const std::string bases[] = {writeModelText(readModelText(fourClasses())),
                                 writeModelText(readModelText(oneSplit(1, "0", "11 2"))), fourClasses()};
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string t = mutate(bases[i % 3], rng);
        // A round may end in a RuntimeError or in predictions. Other exceptions leave the loop and
        // fail the test.
        try {
            Model m = readModelText(t);
            ++accepted;
            Predictor p(m);
            // The sizes come from the damaged model, since an edit may have changed its feature or
            // class count.
            std::vector<double> row(size_t(m.numFeatures()));
            std::vector<double> out(size_t(m.numOutputs()));
            for (double x : {0.0, 1.0, 40.0, -3.0, kNaN, kInf}) {
                std::fill(row.begin(), row.end(), x);
                p.predict(row.data(), 1, row.size(), out.data());
            }
        } catch (const RuntimeError&) {
        }
    }
    // If all texts were refused, the prediction half of the loop would never have run.
    EXPECT_GT(accepted, 0);
}

} // namespace
