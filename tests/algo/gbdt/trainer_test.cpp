// The trainer interface on the boosting library: one-tree models whose
// thresholds, missing-value sides, category sets and leaf values are worked
// out by hand, the converted model against the library's own probabilities,
// metrics, typed parameters and the matrix reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "algo/gbdt/GbdtTrainer.h"
#include "algo/gbdt/LibraryTrainer_internal.h"
#include "TestUtil.h"

namespace {

using namespace gbdt;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The first number of each row is its label and the rest are features, stored row after row. {0,
// 2.5f} with cols 1 gives label 0 and the value 2.5. Rows must hold cols + 1 numbers, as the
// length is not compared with cols.
Matrix matrix(size_t cols, const std::vector<std::vector<float>>& rows)
{
    Matrix m;
    m.cols = cols;
    for (const auto& r : rows) {
        m.labels.push_back(r[0]);
        m.values.insert(m.values.end(), r.begin() + 1, r.end());
        ++m.rows;
    }
    return m;
}

// Trains through the library and keeps its objects next to the converted model, so a test can go
// on using the booster. Members are destroyed in reverse order: the booster goes before its data
// set, and both before the backend that made them.
struct Trained {
    std::unique_ptr<Backend> backend;
    std::unique_ptr<Dataset> data;
    std::unique_ptr<Booster> booster;
    Model model;

    // The data sets are built with the booster's thread count.
    Trained(const Matrix& m, TrainParams p, int iterations) : backend(makeLibraryBackend(p.numThreads))
    {
        // The checks are EXPECT because the ASSERT macros return from the function, which a
        // constructor does not allow.
        data = backend->datasetFromMatrix(m, p.categorical);
        EXPECT_TRUE(data) << backend->lastError();
        booster = backend->createBooster(*data, p);
        EXPECT_TRUE(booster) << backend->lastError();
        // Zero iterations is a valid request: some tests drive the booster themselves, and the
        // reader must then accept a text without trees.
        for (int i = 0; i < iterations; ++i) {
            bool finished = false;
            EXPECT_TRUE(booster->updateOneIter(finished)) << booster->lastError();
            // The library found nothing to split, so the model may have fewer iterations than
            // asked for.
            if (finished) break;
        }
        std::string text;
        EXPECT_TRUE(booster->modelText(text));
        model = readModelText(text);
    }
    // Ours and the library's probabilities for rows of floats.
    void agree(const Matrix& rows, double tol = 1e-6)
    {
        std::vector<double> lib, ours(rows.rows * size_t(model.numOutputs()));
        ASSERT_TRUE(booster->predict(rows, lib)) << booster->lastError();
        // Widening a float to double is exact, so both sides predict on the same values.
        std::vector<double> x(rows.values.begin(), rows.values.end());
        Predictor(model).predict(x.data(), rows.rows, rows.cols, ours.data());
        ASSERT_EQ(lib.size(), ours.size());
        // Values are stored row by row, so with four outputs index 9 belongs to row 2.
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(lib[i], ours[i], tol) << "row " << i / size_t(model.numOutputs());
    }
};

// The settings behind the leaf values worked out below: rate 0.3 and an L2 term of 1. With a
// minimum child weight of 0, the few rows of these tests can be split. One iteration grows a tree
// for each of the four classes.
TrainParams oneTree(int leaves = 2)
{
    TrainParams p;
    p.numClass = 4;
    p.numLeaves = leaves;
    p.learningRate = 0.3;
    p.lambdaL2 = 1;
    p.minChildWeight = 0;
    return p;
}

TEST(GbdtThresholdBelow, IsTheLastDoubleThatRoundsBelowTheSplit)
{
    std::mt19937 rng(7);
    // 16777216 and 16777218 are neighbouring floats and show both outcomes of a tie. The midpoint
    // 16777217 rounds to the even 16777216, below the upper one, so it is itself the threshold for
    // 16777218. For 16777216 the midpoint 16777215.5 rounds up to it, so the threshold is the
    // double just before.
    std::vector<float> cs = {1.0f, 3.0f, 0.3f, -2.5f, 1e-30f, -1e-30f, 0.0f, std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::denorm_min(), 16777216.0f, 16777218.0f};
    for (int i = 0; i < 2000; ++i) {
        // Random bit patterns reach all magnitudes and both signs, subnormals included, where
        // random values from a range would cluster. Patterns that are infinite or NaN are dropped.
        uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, 4);
        if (std::isfinite(f)) cs.push_back(f);
    }
    for (float c : cs) {
        const double t = thresholdBelow(c);
        // The library sends x left when float(x) < c, the converted node when x <= t. The two
        // checks together make these the same: t still rounds below c, and the next double no
        // longer does.
        EXPECT_LT(static_cast<float>(t), c) << c;
        EXPECT_GE(static_cast<float>(std::nextafter(t, INFINITY)), c) << c;
    }
    // No finite float lies below the lowest one, so the answer is the lowest finite double.
    EXPECT_EQ(thresholdBelow(-std::numeric_limits<float>::max()), -std::numeric_limits<double>::max());
}

// Values 1..4, labels 0 below 3 and 1 from 3: the library cuts at 3.
TEST(GbdtOneTree, NumericalThresholdAndHessianScale)
{
    // Forty rows, 20 of class 0 and 20 of class 1. Classes 2 and 3 have no rows but still get
    // their trees.
    std::vector<std::vector<float>> rows;
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f})
        for (int i = 0; i < 10; ++i) rows.push_back({v >= 3 ? 1.0f : 0.0f, v});
    Trained t(matrix(1, rows), oneTree(), 1);
    ASSERT_EQ(t.model.trees.size(), 4u);
    // The first node is the root of class 0's tree.
    const Node& n = t.model.nodes[0];
    EXPECT_EQ(n.threshold, thresholdBelow(3.0f));
    EXPECT_EQ(missingType(n.decisionType), MissingType::NaN);
    // Leaves are those of the stored format's trainer, whose hessian is
    // 4/3·p(1-p): at p = 1/4, -0.3·G/(H + 1) with H = 20/4 per side.
    const double h = 20 * (4.0 / 3) * 0.25 * 0.75;
    // The hessian is 20 · 4/3 · 3/16 = 5 per side. On the left all rows are class 0, the gradient
    // is -15 and the leaf 0.3 · 15 / 6 = 0.75; on the right the gradient is 5 and the leaf -0.25.
    const double classZeroLeft = -0.3 * (20 * (0.25 - 1)) / (h + 1), classZeroRight = -0.3 * (20 * 0.25) / (h + 1);
    EXPECT_NEAR(t.model.leafValues[0], classZeroLeft, 1e-6);
    EXPECT_NEAR(t.model.leafValues[1], classZeroRight, 1e-6);
    EXPECT_EQ(t.model.leafValues[0], static_cast<double>(static_cast<float>(t.model.leafValues[0]))); // float leaves, exactly

    // Doubles around the cut decide as the library's float comparison does.
    Predictor pred(t.model);
    const double below = static_cast<double>(std::nextafter(3.0f, 0.0f));
    // The midpoint between the two floats is a tie that rounds to 3.0f and goes right, while the
    // double just before it goes left. The last double below 3.0 also rounds to 3.0f and goes
    // right, although it is less than 3.
    for (double x : {below, (below + 3.0) / 2, std::nextafter((below + 3.0) / 2, 0.0), std::nextafter(3.0, 0.0), 3.0}) {
        double raw[4];
        pred.predictRaw(&x, 1, 1, raw);
        const bool libLeft = static_cast<float>(x) < 3.0f;
        // The left leaf of class 0 is positive and the right one negative, so the sign of the raw
        // score tells which way x went.
        EXPECT_EQ(raw[0] > 0, libLeft) << x;
    }
    // The leading 0 in each row is the label place that matrix() expects.
    t.agree(matrix(1, {{0, 2.9999998f}, {0, 3.0f}, {0, kNaN}, {0, -5}, {0, 100}, {0, INFINITY}, {0, -INFINITY}}));
}

// Missing values all in class 3: the library learns a default side, which
// the converted node keeps.
TEST(GbdtOneTree, MissingValuesTakeTheDefaultSide)
{
    for (bool nanHigh : {false, true}) {
        std::vector<std::vector<float>> rows;
        // Values 0 to 39 with class 0 below 20 and class 3 from there on, so the cut separates the
        // two and the missing rows side with the class they share.
        for (int i = 0; i < 40; ++i) rows.push_back({i < 20 ? 0.0f : 3.0f, float(i)});
        for (int i = 0; i < 15; ++i) rows.push_back({nanHigh ? 3.0f : 0.0f, kNaN});
        Trained t(matrix(1, rows), oneTree(), 1);
        const Node& n = t.model.nodes[0];
        // Missing rows of class 3 belong with the high values on the right, so the default-left
        // bit is clear; those of class 0 set it.
        EXPECT_EQ(bool(n.decisionType & kDefaultLeftMask), !nanHigh);
        t.agree(matrix(1, {{0, kNaN}, {0, 0}, {0, 19}, {0, 20}, {0, 39}}));
        double x = std::numeric_limits<double>::quiet_NaN(), p[4];
        Predictor(t.model).predict(&x, 1, 1, p);
        EXPECT_EQ(p[3] > p[0], nanHigh);
    }
}

// Categories 2, 5 and 7 are class 1, the other seen ones (0..7 less 6)
// class 0. The listed set becomes the bitset; unseen, negative, large and
// missing categories go where the library sends them.
TEST(GbdtOneTree, CategoricalSplits)
{
    std::vector<std::vector<float>> rows;
    // Six rows for each of seven categories. The second column takes the same values for every
    // category, so it tells nothing about the label and the split has to use column 0.
    for (int rep = 0; rep < 6; ++rep)
        for (float c : {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 7.f}) rows.push_back({c == 2 || c == 5 || c == 7 ? 1.0f : 0.0f, c, float(rep)});
    TrainParams p = oneTree();
    p.categorical = {0};
    Trained t(matrix(2, rows), p, 1);
    const Node& n = t.model.nodes[0];
    ASSERT_TRUE(n.decisionType & kCategoricalMask);
    // Bits 2, 5 and 7 give 4 + 32 + 128 = 164 in the first word of the set.
    EXPECT_EQ(t.model.catThreshold[0], (1u << 2) | (1u << 5) | (1u << 7));
    // Category 6 is unseen but has a bit within the word, 8 is just past the trained ones, and 40
    // would need a second word.
    t.agree(matrix(2, {{0, 0, 1}, {0, 2, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 40, 1}, {0, 1e6f, 1},
                       {0, -1, 1}, {0, -7, 1}, {0, kNaN, 1}}));
    // The categories met in training, in ascending order; 6 is absent because no row had it.
    EXPECT_EQ(t.model.featureInfos[0], "0:1:2:3:4:5:7");

    // A missing or negative category cannot be expressed on the format's
    // side of a split, so data sets refuse it.
    auto backend = makeLibraryBackend();
    // A single bad code in the categorical column is enough to refuse the whole data set, and the
    // reason is left in lastError().
    for (float bad : {kNaN, -1.0f, std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(backend->datasetFromMatrix(matrix(2, {{0, bad, 1}, {1, 1, 2}}), {0}));
        EXPECT_NE(backend->lastError().find("is not a code"), std::string::npos) << backend->lastError();
    }
}

TEST(GbdtFeatureInfos, RangesOfNumbersAndSetsOfCategories)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Columns: numbers with NaN and infinities, categories past one 64-bit
    // word and repeated, a column with no value, a plain range.
    const Matrix m = matrix(4, {{0, 1.5f, 3, kNaN, -2},
                                {0, kNaN, 64, kNaN, 7},
                                {0, -inf, 3, kNaN, 0.25f},
                                {0, inf, 0, kNaN, 1},
                                {0, -0.5f, 200, kNaN, 1}});
    // NaN is left out of the range, while infinities count, so column 0 spans both. Column 1 lists
    // its repeated 3 once, with 64 and 200 in the second and fourth 64-bit words.
    const std::vector<std::string> want = {"[-inf:inf]", "0:3:64:200", "none", "[-2:7]"};
    // The second argument is a flag for each column, whereas TrainParams::categorical below lists
    // column indexes: {0, 1, 0, 0} and {1} mean the same.
    EXPECT_EQ(featureInfos(m, {0, 1, 0, 0}), want);

    // The data set's text keeps the infinities it was given.
    TrainParams p = oneTree();
    p.categorical = {1};
    Trained t(m, p, 1);
    EXPECT_EQ(t.model.featureInfos, want);
}

// Makes rows whose label follows from a noisy sum of columns 0, 1 and 2, so there is something to
// learn. Columns 2 and 4 are categories; 3 and 5 do not enter the sum.
Matrix synthetic(size_t rows, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::uniform_int_distribution<int> cat(0, 9);
    Matrix m;
    m.cols = 6;
    for (size_t r = 0; r < rows; ++r) {
        float x[6] = {g(rng), g(rng), float(cat(rng)), g(rng), float(cat(rng) % 3), g(rng)};
        // About one row in ten lacks column 1. The sum then counts 1.5 for it, so a missing value
        // carries information and the learned default side matters.
        if (rng() % 10 == 0) x[1] = kNaN;
        if (rng() % 20 == 0) x[3] = -999;
        const float s = x[0] + (std::isnan(x[1]) ? 1.5f : x[1]) + (x[2] > 6 ? 1.0f : 0.0f) + 0.5f * g(rng);
        // With x[0] = 0.2, column 1 missing, category 8 and no noise, the sum is 0.2 + 1.5 + 1 =
        // 2.7, which is class 3.
        const int label = s < -1 ? 0 : s < 0.5 ? 1 : s < 1.5 ? 2 : 3;
        // Column 4 matters just here: category 2 turns class 0 into class 3, an effect that a tree
        // finds by combining columns.
        m.labels.push_back(float(x[4] == 2 && label == 0 ? 3 : label));
        m.values.insert(m.values.end(), x, x + 6);
        ++m.rows;
    }
    return m;
}

// The two fractions make training draw columns and rows at random, so equal texts depend on the
// fixed seed. The categorical columns must be those of synthetic(). The class count stays at its
// default, which the tests below rely on being 4.
TrainParams synthParams(int threads)
{
    TrainParams p;
    p.numLeaves = 15;
    p.learningRate = 0.1;
    p.featureFraction = 0.8;
    p.baggingFraction = 0.8;
    p.lambdaL1 = 0.5;
    p.lambdaL2 = 0.07;
    p.minChildWeight = 1;
    p.categorical = {2, 4};
    p.seed = 2019;
    p.numThreads = threads;
    return p;
}

TEST(GbdtTrainer, ConvertedModelAgreesWithTheLibraryAndMetricsWithTheMargins)
{
    const Matrix train = synthetic(3000, 1), valid = synthetic(1000, 2);
    Trained t(train, synthParams(2), 0);
    // The validation set names the same categorical columns as the training parameters.
    auto v = t.backend->datasetFromMatrix(valid, {2, 4});
    ASSERT_TRUE(v);
    std::vector<float> w(valid.rows);
    // Weights repeat as 0.5, 1.5 and 2.5, so a metric that ignored them would come out different.
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + float(i % 3);
    ASSERT_TRUE(v->setWeights(w));
    ASSERT_TRUE(t.booster->addValidData(*v));
    EXPECT_EQ(t.booster->evalNames(), (std::vector<std::string>{"multi_logloss", "multi_error"}));
    std::vector<double> first, last;
    for (int i = 0; i < 40; ++i) {
        bool finished = false;
        ASSERT_TRUE(t.booster->updateOneIter(finished));
        ASSERT_FALSE(finished);
        // Index 1 is the validation set added above. The first result is kept, and later ones
        // overwrite last until it holds the metrics of the final model.
        ASSERT_TRUE(t.booster->getEval(1, i == 0 ? first : last));
    }
    EXPECT_LT(last[0], first[0]);
    std::string text;
    ASSERT_TRUE(t.booster->modelText(text));
    const Model m = readModelText(text, 4);
    // 40 iterations with one tree for each of 4 classes.
    EXPECT_EQ(m.trees.size(), 160u);
    // The constructor ran no iterations and read a model without trees, so it has to be replaced
    // before agree() uses it.
    t.model = m;
    t.agree(valid);

    // The metrics equal those of our own predictor's margins.
    std::vector<double> x(valid.values.begin(), valid.values.end()), raw(valid.rows * 4);
    Predictor(m).predictRaw(x.data(), valid.rows, valid.cols, raw.data());
    // evalMetrics takes float margins, so the raw scores are narrowed first.
    std::vector<float> rawf(raw.begin(), raw.end());
    const std::vector<double> ours = evalMetrics(Objective::Multiclass, 4, rawf.data(), valid.labels.data(), w.data(), valid.rows);
    EXPECT_NEAR(ours[0], last[0], 1e-6);
    // The weights sum to 1499. One row of weight 0.5 judged differently near a tie shifts the
    // error by 0.00033 and passes; a row of weight 2.5 shifts it by 0.0017 and does not.
    EXPECT_NEAR(ours[1], last[1], 1e-3);

    std::vector<int64_t> imp;
    ASSERT_TRUE(t.booster->featureImportance(imp));
    ASSERT_EQ(imp.size(), 6u);
    // Columns 0 and 1 carry the largest part of the label's sum, so the trees must have split on
    // both.
    EXPECT_GT(imp[0], 0);
    EXPECT_GT(imp[1], 0);
}

TEST(GbdtTrainer, SameTextAtAnyThreadCountAndAfterRollback)
{
    const Matrix train = synthetic(2000, 3);
    std::string texts[3];
    // Comparing the first two runs tests the thread count, and comparing the first with the third
    // tests that a repeated run gives the same text.
    int threads[3] = {1, 3, 1}; // for the data sets' sketches too
    for (int k = 0; k < 3; ++k) {
        Trained t(train, synthParams(threads[k]), 12);
        ASSERT_TRUE(t.booster->modelText(texts[k]));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);

    Trained eleven(train, synthParams(1), 11);
    Trained twelve(train, synthParams(1), 12);
    // Undoing the twelfth iteration must leave the text of a model that never had it.
    ASSERT_TRUE(twelve.booster->rollbackOneIter());
    EXPECT_EQ(twelve.booster->numIterations(), 11);
    std::string a, b;
    ASSERT_TRUE(eleven.booster->modelText(a));
    ASSERT_TRUE(twelve.booster->modelText(b));
    EXPECT_EQ(a, b);
    // Training goes on after a rollback.
    bool finished = false;
    ASSERT_TRUE(twelve.booster->updateOneIter(finished)) << twelve.booster->lastError();
    EXPECT_EQ(twelve.booster->numIterations(), 12);
}

TEST(GbdtTrainer, NothingToSplitFinishesWithoutKeepingTheIteration)
{
    // The one feature is the same in all rows, so no cut can separate them although the labels
    // differ.
    Matrix m = matrix(1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 1}});
    Trained t(m, oneTree(), 0);
    bool finished = false;
    // Having nothing to split is no error: the call succeeds and reports through finished.
    ASSERT_TRUE(t.booster->updateOneIter(finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(t.booster->numIterations(), 0);
    // With no iteration kept there is nothing to undo, so the rollback fails.
    EXPECT_FALSE(t.booster->rollbackOneIter());
}

TEST(GbdtTrainer, BadInputsFailWithTheReason)
{
    auto backend = makeLibraryBackend();
    // Label 4 is out of range for four classes, 0 to 3. The data set still accepts it, as the
    // class count comes with the parameters when the booster is made.
    auto d = backend->datasetFromMatrix(matrix(1, {{0, 1}, {4, 2}}), {});
    ASSERT_TRUE(d);
    EXPECT_FALSE(backend->createBooster(*d, oneTree()));
    EXPECT_NE(backend->lastError().find("label 4"), std::string::npos) << backend->lastError();
    // One weight for two rows is refused, and so is a negative weight.
    EXPECT_FALSE(d->setWeights({1.0f}));
    EXPECT_FALSE(d->setWeights({1.0f, -1.0f}));
    auto ok = backend->datasetFromMatrix(matrix(1, {{0, 1}, {3, 2}}), {});
    auto b = backend->createBooster(*ok, oneTree());
    ASSERT_TRUE(b);
    // Two columns cannot validate a model trained on one.
    auto wide = backend->datasetFromMatrix(matrix(2, {{0, 1, 1}}), {});
    EXPECT_FALSE(b->addValidData(*wide));
    std::vector<double> e;
    // No validation set was added, since the wide one was refused, so index 1 names nothing.
    EXPECT_FALSE(b->getEval(1, e));
}

TEST(GbdtMetrics, WeightedLoglossAndErrorWithTies)
{
    // Row 0: class 0 clearly first; row 1: classes 1 and 2 tied (an error
    // for label 1); row 2: binary-like margins.
    const float margins[] = {2, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 3};
    const float labels[] = {0, 1, 3};
    const float w[] = {1, 2, 0.5};
    // The loss of row r for label y, straight from the definition. The margins go no higher than
    // 3, so the exponentials need no shift by the maximum.
    auto lsm = [&](int r, int y) {
        double s = 0;
        for (int c = 0; c < 4; ++c) s += std::exp(double(margins[r * 4 + c]));
        return -std::log(std::exp(double(margins[r * 4 + y])) / s);
    };
    const std::vector<double> got = evalMetrics(Objective::Multiclass, 4, margins, labels, w, 3);
    EXPECT_NEAR(got[0], (lsm(0, 0) + 2 * lsm(1, 1) + 0.5 * lsm(2, 3)) / 3.5, 1e-15);
    // Rows 0 and 2 are right and the tied row 1 counts as wrong with its weight of 2, out of a
    // total of 3.5.
    EXPECT_DOUBLE_EQ(got[1], 2 / 3.5);
    const float bm[] = {0.0f, 2.0f, -1.0f};
    const float bl[] = {1, 1, 1};
    // Without weights each row counts as 1, so the sums are divided by 3.
    const std::vector<double> b = evalMetrics(Objective::Binary, 1, bm, bl, nullptr, 3);
    // For label 1 the loss is log(1 + exp(-margin)), which for margin 0 is log 2.
    EXPECT_NEAR(b[0], (std::log(2.0) + std::log1p(std::exp(-2.0)) + std::log1p(std::exp(1.0))) / 3, 1e-15);
    EXPECT_DOUBLE_EQ(b[1], 2.0 / 3); // 0.5 is not above one half
}

TEST(GbdtTrainParams, ValuesParseStrictlyIntoTheirTypes)
{
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"num_leaves", "21", true},      {"num_leaves", "10.5", false}, {"num_leaves", "1", false},
        {"seed", "2019", true},          {"seed", "1 num_threads=64", false}, {"seed", "-1", false},
        {"learning_rate", "0.05", true}, {"learning_rate", "0", false}, {"learning_rate", "1.5", false},
        {"learning_rate", "\"0.1\"", false}, {"learning_rate", "0.1x", false}, {"reg_alpha", "nan", false},
        {"feature_fraction", "1", true}, {"max_depth", "-1", true},     {"objective", "binary", true},
        {"objective", "regression", false}, {"min_data_in_leaf", "20", true}, {"bagging_freq", "x", false},
        {"cat_smooth", "10", true},      {"metric", "auc", false},
    };
    for (const Case& c : cases) {
        TrainParams p;
        std::string err;
        std::vector<std::string> ignored;
        EXPECT_EQ(setTrainParam(p, c.key, c.value, err, &ignored), c.ok) << c.key << "=" << c.value << " " << err;
        if (!c.ok) {
            EXPECT_NE(err.find(c.key), std::string::npos) << err;
        }
    }
    TrainParams p;
    std::string err;
    std::vector<std::string> ignored;
    ASSERT_TRUE(setTrainParam(p, "seed", "42", err, &ignored));
    ASSERT_TRUE(setTrainParam(p, "bagging_freq", "5", err, &ignored));
    EXPECT_EQ(p.seed, 42u);
    // An accepted key without effect is reported by name, while seed takes effect and is not
    // listed.
    EXPECT_EQ(ignored, std::vector<std::string>{"bagging_freq"});
}

TEST(GbdtCsvMatrix, ReadsTheWritersNumbersAndRefusesTheRest)
{
    testutil::TempDir dir("pel_gbdt");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("matrix.csv");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens it. Binary mode keeps the line ends as written.
    auto write = [&](const std::string& s) { std::ofstream(path, std::ios::binary) << s; };
    Matrix m;
    std::string err;
    write("0,1.5,nan,-inf\n3,1e-07,inf,-999\n");
    ASSERT_TRUE(readCsvMatrix(path, m, err)) << err;
    EXPECT_EQ(m.rows, 2u);
    // The label in front is not counted as a column, so values[3] is the first feature of the
    // second row.
    EXPECT_EQ(m.cols, 3u);
    EXPECT_EQ(m.labels[1], 3.0f);
    EXPECT_TRUE(std::isnan(m.values[1]));
    EXPECT_EQ(m.values[2], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(m.values[3], 1e-07f);
    // Lines and columns count from 1 and the label is column 1, so the fault in "0,1x" is in
    // column 2. A line with a label alone has no feature and is refused as well.
    struct Bad {
        const char* text;
        const char* where;
    } bad[] = {{"0,1\n1,2,3\n", "line 2"}, {"0,1x\n", "column 2"}, {"0,\n", "column 2"}, {"0, 1\n", "column 2"}, {"0\n", "line 1"}};
    for (const Bad& b : bad) {
        write(b.text);
        EXPECT_FALSE(readCsvMatrix(path, m, err)) << b.text;
        EXPECT_NE(err.find(b.where), std::string::npos) << err;
    }
    EXPECT_FALSE(readCsvMatrix(path + ".missing", m, err));
}

} // namespace
