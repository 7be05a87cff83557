// The pieces of model training that need no driver: genotype counting,
// allele equivalence, the matrix row text, weights, and the boosting loop
// with early stopping over a scripted backend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vmodel/ModelTrainer.h"
#include "algo/vmodel/VAZOvazaDirozEngine.h"
#include "base/Error.h"

using namespace vazo;

namespace {

// The size of the counts vector sets how many alleles the record has, here indexes 0 to 2. Missing
// calls and indexes past the end are skipped without error, while a stray letter is an error.
TEST(VazoLabels, GenotypeAllelesAreCountedWithinTheRecord)
{
    // The twenty-digit allele doesn't fit any built-in integer, yet it is accepted like other
    // indexes beyond the record, and the 1 after it still counts. Ploidy is free: "1" and "0/1/2"
    // are both valid.
    struct Case {
        const char* gt;
        std::vector<int32_t> counts; // three alleles
        bool ok;
    } cases[] = {
        {"0/1", {1, 1, 0}, true},   {"1|2", {0, 1, 1}, true},    {"2/2", {0, 0, 2}, true},
        {"./1", {0, 1, 0}, true},   {".", {0, 0, 0}, true},      {"", {0, 0, 0}, true},
        {"0/5", {1, 0, 0}, true},   // beyond the record: not counted
        {"1", {0, 1, 0}, true},     {"0/1/2", {1, 1, 1}, true}, {"0/x", {1, 0, 0}, false},
        {"1x/0", {0, 0, 0}, false}, {"99999999999999999999/1", {0, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gt);
        std::vector<int32_t> counts(3, 0);
        EXPECT_EQ(countGenotypeAlleles(c.gt, counts), c.ok);
        // After a failure the counts are not compared, so the expected vectors in the false rows
        // have no effect and callers can't rely on partial counts.
        if (c.ok) {
            EXPECT_EQ(counts, c.counts);
        }
    }
}

// Two spellings match once the bases shared at their ends are removed. CAT>CT loses the common T
// and becomes CA>C; AG>TG loses G and becomes A>T. CAT>C has no common ending to remove, so it
// still deletes two bases and differs from CA>C.
TEST(VazoLabels, AllelesAreEquivalentWhenTheyDescribeOneChange)
{
    // ra and a are REF and ALT of the call, rt and t those of the truth.
    struct Case {
        const char *ra, *a, *rt, *t;
        bool same;
    } cases[] = {
        {"A", "C", "A", "C", true},
        {"A", "C", "A", "G", false},
        {"CAT", "CT", "CA", "C", true},  // one-base deletion, longer REF on the call
        {"CA", "C", "CAT", "CT", true},  // and on the truth
        {"CAT", "C", "CA", "C", false},  // a two-base deletion is another change
        {"A", "AT", "AG", "ATG", true},  // insertion with a longer truth REF
        {"AG", "TG", "A", "T", true},    // SNP written with context
        {"AG", "T", "A", "T", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ra) + ">" + c.a + " vs " + c.rt + ">" + c.t);
        EXPECT_EQ(allelesEquivalent(c.ra, c.a, c.rt, c.t), c.same);
    }
}

TEST(VazoLabels, RowsUseSixSignificantDigits)
{
    DNAModelData data;
    // The third argument lists the columns for variantType 0 and the fourth those for variantType
    // 1, as the two rows below show.
    data.configure(20220301, {}, {"QUAL", "DP", "QD"}, {"QUAL"});
    FeatureRecord f;
    f.variantType = 0;
    f.label = 2;
    f.QUAL = 1234567.891;
    f.DP = 20;
    f.QD = std::numeric_limits<double>::quiet_NaN();
    // Working space for formatRow, sized for all features and not just the configured ones.
    std::vector<double> values(kNumFeatures);
    std::string row;
    formatRow(data, f, values.data(), row);
    // The label comes first, then the values in configured order. A NaN is written as nan, so the
    // number of columns stays the same.
    EXPECT_EQ(row, "2,1.23457e+06,20,nan");
    f.variantType = 1;
    f.QUAL = 0.000012345678;
    row.clear();
    formatRow(data, f, values.data(), row);
    // DP and QD are still set in the record, but the list for variantType 1 holds only QUAL.
    EXPECT_EQ(row, "2,1.23457e-05");
    // Every value as "%g" writes it.
    DNAModelData one;
    one.configure(20220301, {}, {"QUAL"}, {"QUAL"});
    // Values where a hand-written formatter may differ from printf: negative zero, denormals,
    // infinities, the switch to exponents below 0.0001 and from 1e6 up, and rounding. 999999.4
    // gives 999999, while 999999.5 rounds up to 1e+06.
    const double kValues[] = {0,       -0.0,     0.5,      1e-5,     1.5e-5,   123456.5,  999999.4, 999999.5,
                              1e6,     -999,     1e300,    4.9e-324, 2.5e-310, 0.1 + 0.2, 1.0 / 3, -2.0 / 3,
                              1e15,    12345678, 0.000999999, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double v : kValues) {
        f.variantType = 0;
        f.label = 1;
        f.QUAL = v;
        row.clear();
        formatRow(one, f, values.data(), row);
        char want[64];
        std::snprintf(want, sizeof want, "1,%g", v);
        EXPECT_EQ(row, want) << v;
    }
    EXPECT_EQ(weightText(1.0f), "1");
    // As a double, 0.1f is about 0.100000001, so more than six digits would show the float's
    // rounding error.
    EXPECT_EQ(weightText(0.1f), "0.1");
}

TEST(VazoLabels, WeightsAndCategoricalColumns)
{
    testutil::TempDir dir("pel_vazo_w");
    testutil::writeFile(dir.file("w"), "1\n0.5\nabc\n2\n\n7\n");
    std::vector<float> w;
    ASSERT_TRUE(readWeights(dir.file("w"), w));
    // "abc" is read as 0 and keeps its place, so later weights stay aligned with their rows. The
    // blank line ends the reading, which is why 7 is absent.
    EXPECT_EQ(w, (std::vector<float>{1.0f, 0.5f, 0.0f, 2.0f}));
    EXPECT_FALSE(readWeights(dir.file("none"), w));

    DNAModelData data;
    data.configure(20220301, {}, {"QUAL", "AC", "DP", "REF"}, {"QUAL"});
    // Positions are zero-based among the features and don't count the label column: AC is 1 and
    // REF is 3. With true the second list is used, which holds only QUAL, so the result is empty.
    EXPECT_EQ(categoricalFeatureList(data, false), "1,3");
    EXPECT_EQ(categoricalFeatureList(data, true), "");
}

TEST(VazoParams, OnlyAcceptedKeysComeFromTheFile)
{
    // num_trees, learning_rate and seed pass through. max_depth, metric and reg_alpha are given
    // too, but with values that differ from the expected ones, so the test fails if the file could
    // override the fixed settings.
    const ParamMap hyper = {{"num_trees", "300"}, {"learning_rate", "0.1"}, {"seed", "7"},
                            {"max_depth", "3"},   {"metric", "auc"},        {"reg_alpha", "9"}};
    // expect lists only some of the keys; the size checks below cover the total. Depth and
    // regularization differ between the two variant kinds.
    struct Case {
        bool indel;
        std::vector<std::pair<std::string, std::string>> expect;
    } cases[] = {
        {false, {{"num_trees", "300"}, {"learning_rate", "0.1"}, {"seed", "7"}, {"max_depth", "-1"},
                 {"metric", "multi_logloss,multi_error"}, {"min_child_weight", "10"}, {"reg_alpha", "0.5"},
                 {"reg_lambda", "0.07"}, {"num_threads", "6"}, {"categorical_feature", "1,4"}, {"early_stopping_round", "1000"}}},
        {true, {{"num_trees", "300"}, {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"},
                {"reg_lambda", "3"}, {"metric", "multi_logloss,multi_error"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indel);
        ParamMap ds;
        const ParamMap p = trainingParams(hyper, c.indel, 6, "1,4", ds);
        // These totals must be updated whenever a training or dataset parameter is added or
        // removed.
        EXPECT_EQ(p.size(), 25u);
        EXPECT_EQ(ds.size(), 6u);
        for (const auto& [k, v] : c.expect) EXPECT_EQ(p.at(k), v) << k;
        gbdt::TrainParams tp;
        std::string err;
        // The text parameters must also parse into the typed struct, so a misspelt or out-of-range
        // value would show up here and not at training time.
        EXPECT_TRUE(trainParamsFromMap(p, tp, err)) << err;
        EXPECT_EQ(tp.maxDepth, c.indel ? 7 : -1);
        EXPECT_EQ(tp.numThreads, 6);
        EXPECT_EQ(tp.seed, 7u);
    }
}

// ---- the boosting loop over a scripted backend ----

struct Script {
    // Each inner vector follows evalNames: multi_logloss, then multi_error. There must be a row
    // for each iteration the trainer evaluates.
    std::vector<std::vector<double>> evals; // validation metrics after iteration i
    int finishAt = -1;                      // updateOneIter reports finished at this iteration
    // The fakes write these counters and the tests read them. Script outlives the booster, which
    // is destroyed along with its owner.
    int updates = 0;
    int rollbacks = 0;
    std::vector<int> categorical;
};

class FakeDataset : public gbdt::Dataset {
public:
    size_t rows() const override { return 1; }
    size_t cols() const override { return 1; }
    bool setWeights(const std::vector<float>&) override { return true; }
};

class FakeBooster : public gbdt::Booster {
public:
    explicit FakeBooster(Script& s) : s_(s) {}
    // Accepts two validation sets and refuses a third.
    bool addValidData(gbdt::Dataset&) override { return ++valid_ <= 2; }
    int32_t numClasses() const override { return 4; }
    std::vector<std::string> evalNames() const override { return {"multi_logloss", "multi_error"}; }
    bool updateOneIter(bool& finished) override
    {
        // Compared before the count goes up, so finishAt is zero-based. With finishAt 4 the fifth
        // call finishes: it counts as an update but adds no iteration, giving 5 updates and 4
        // iterations.
        finished = s_.updates == s_.finishAt;
        ++s_.updates;
        if (!finished) ++iters_;
        return true;
    }
    bool getEval(int index, std::vector<double>& out) override
    {
        // Metrics exist only for the second validation set added, so the trainer has to attach two
        // sets and judge by index 1.
        if (index != 1) return false;
        // Reads the row of the newest iteration. at() throws when the trainer runs past the script
        // or evaluates before the first update.
        out = s_.evals.at(size_t(iters_ - 1));
        return true;
    }
    bool rollbackOneIter() override
    {
        ++s_.rollbacks;
        // Nothing else lowers the count, so keeping 6 iterations after 9 updates takes three
        // rollbacks.
        --iters_;
        return true;
    }
    int32_t numIterations() const override { return iters_; }
    bool modelText(std::string& out) override
    {
        // Puts the iteration count in the model text, so tests can see how many trees survived
        // through the trainer's public result.
        out = "iterations=" + std::to_string(iters_);
        return true;
    }
    bool featureImportance(std::vector<int64_t>&) override { return false; }
    bool predict(const gbdt::Matrix&, std::vector<double>&, bool) override { return false; }
    const std::string& lastError() const override { return err_; }

private:
    Script& s_;
    int iters_ = 0;
    int valid_ = 0;
    std::string err_ = "scripted";
};

class FakeBackend : public gbdt::Backend {
public:
    explicit FakeBackend(Script& s) : s_(s) {}
    std::unique_ptr<gbdt::Dataset> datasetFromMatrix(gbdt::Matrix, const std::vector<int32_t>&) override
    {
        return std::make_unique<FakeDataset>();
    }
    std::unique_ptr<gbdt::Dataset> datasetFromCsv(const std::string& path, const std::vector<int32_t>& cat) override
    {
        // Recorded before the path check and overwritten by each load, so the test sees the
        // columns of the latest dataset.
        s_.categorical.assign(cat.begin(), cat.end());
        // Any path containing "missing" fails to load, whether or not the file exists.
        if (path.find("missing") != std::string::npos) return nullptr;
        return std::make_unique<FakeDataset>();
    }
    std::unique_ptr<gbdt::Booster> createBooster(gbdt::Dataset&, const gbdt::TrainParams&) override
    {
        return std::make_unique<FakeBooster>(s_);
    }
    const std::string& lastError() const override { return err_; }

private:
    Script& s_;
    // The trainer appends this text to its own step name, which the failure test matches exactly.
    std::string err_ = "no such matrix";
};

class VazoLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vazo_loop");
        for (const char* n : {"tr", "va", "te"}) {
            // The fake backend never opens the matrix files, so their content doesn't matter. The
            // weight files are read for real.
            testutil::writeFile(dir_->file(n), "0,1\n");
            testutil::writeFile(dir_->file(std::string(n) + ".weight"), "1\n");
        }
        // Replaces the weight written in the loop: an empty weight file for the third set must not
        // stop training.
        testutil::writeFile(dir_->file("te.weight"), "");
    }
    std::vector<std::string> files() const
    {
        // The trainer takes paths by position: matrix and weights for training, validation and
        // test. The failure test relies on this when it replaces index 0, 2 or 3.
        return {dir_->file("tr"), dir_->file("tr.weight"), dir_->file("va"),
                dir_->file("va.weight"), dir_->file("te"), dir_->file("te.weight")};
    }
    // Runs the loop; the model text.
    std::string train(Script& s, int trees, int rounds)
    {
        FakeBackend backend(s);
        ParamMap params = {{"objective", "multiclass"},
                           {"num_class", "4"},
                           {"metric", "multi_logloss,multi_error"},
                           {"num_trees", std::to_string(trees)},
                           {"early_stopping_round", std::to_string(rounds)},
                           {"learning_rate", "0.05"}};
        // The fourth argument names the classes. The "1,3" in the dataset parameters must reach
        // the backend as the integers 1 and 3. The trainer is declared after the backend it uses,
        // so it is destroyed first.
        ModelTrainer t(backend, params, {{"categorical_feature", "1,3"}}, files(), {"a", "b", "c", "d"});
        t.run();
        return t.modelText();
    }
    std::unique_ptr<testutil::TempDir> dir_;
};

// Both metrics improve up to iteration `best` (0-based) and stay after it.
std::vector<std::vector<double>> improvingUntil(int best, int total)
{
    std::vector<std::vector<double>> e;
    for (int i = 0; i < total; ++i) {
        // With best 5, iteration 0 gives 1.0 and 0.5, iteration 5 gives 0.95 and 0.45, and later
        // ones repeat those values exactly, so they count as ties.
        const int k = std::min(i, best);
        e.push_back({1.0 - 0.01 * k, 0.5 - 0.01 * k});
    }
    return e;
}

TEST_F(VazoLoop, EarlyStoppingKeepsTheBestIterations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each metric is tracked separately, and the first to go the given number of rounds without
    // gain stops training. In the last case multi_error is best at index 2 and then fails to
    // improve at 3, 4 and 5: six updates, three kept, and the 0.2 at index 6 is never reached. In
    // the NaN case multi_logloss stalls in the same way while multi_error keeps falling.
    struct Case {
        const char* what;
        std::vector<std::vector<double>> evals;
        // rounds 0 turns early stopping off, and finishAt -1 never matches an update.
        int trees, rounds, finishAt;
        // updates counts calls to the booster; kept is what remains after rollback to the best
        // iteration.
        int updates, kept;
    } cases[] = {
        // Best at 5, no gain for 3 more: stop after iteration 8 with 6 kept.
        {"stall after 5", improvingUntil(5, 20), 20, 3, -1, 9, 6},
        // Eight iterations, the last two without gain: six kept.
        {"eight iterations with 2 rounds", improvingUntil(5, 20), 20, 2, -1, 8, 6},
        {"always improving keeps every tree", improvingUntil(100, 12), 12, 3, -1, 12, 12},
        {"a tie is no improvement", {{1, 1}, {1, 1}, {1, 1}, {0.5, 0.5}}, 4, 2, -1, 3, 1},
        {"nan is no improvement",
         {{1, 1}, {nan, 0.9}, {nan, 0.8}, {0.5, 0.5}, {0.4, 0.4}}, 5, 2, -1, 3, 1},
        {"finished keeps everything", improvingUntil(100, 20), 20, 3, 4, 5, 4},
        {"no early stopping below one round", improvingUntil(0, 8), 8, 0, -1, 8, 8},
        // multi_logloss improves, multi_error stalls after 2: error decides.
        {"one stalled metric decides",
         {{1, 0.5}, {0.9, 0.4}, {0.8, 0.3}, {0.7, 0.3}, {0.6, 0.3}, {0.5, 0.3}, {0.4, 0.2}}, 7, 3, -1, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.evals = c.evals;
        s.finishAt = c.finishAt;
        EXPECT_EQ(train(s, c.trees, c.rounds), "iterations=" + std::to_string(c.kept));
        EXPECT_EQ(s.updates, c.updates);
        EXPECT_EQ(s.categorical, (std::vector<int>{1, 3}));
    }
}

TEST_F(VazoLoop, FailuresNameTheStep)
{
    Script s;
    s.evals = improvingUntil(3, 5);
    FakeBackend backend(s);
    // Returns the exception text, or an empty string if training succeeds. Construction is inside
    // the try as well, so errors thrown there are caught too.
    auto message = [&](ParamMap params, std::vector<std::string> f) {
        try {
            ModelTrainer t(backend, params, {}, f, {"a"});
            t.run();
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const ParamMap good = {{"num_trees", "3"}, {"early_stopping_round", "2"}};
    // early_stopping_round is absent, and the trainer must refuse to run without it.
    EXPECT_EQ(message({{"num_trees", "3"}}, files()), "Model Training: Hyperparameters are missing");
    std::vector<std::string> f = files();
    // This file was never written, so reading the weights fails.
    f[3] = dir_->file("nothere.weight");
    EXPECT_EQ(message(good, f), "Model Training: Error loading weights");
    f = files();
    f[0] = dir_->file("missing");
    EXPECT_EQ(message(good, f), "Model Training: Import training data. no such matrix");
    f = files();
    f[2] = dir_->file("missing");
    // The file exists this time, so the error comes from the backend refusing the matrix.
    testutil::writeFile(dir_->file("missing"), "");
    EXPECT_EQ(message(good, f), "Model Training: Import validation data. no such matrix");
    ParamMap bad = good;
    // Too large a rate is rejected while the parameters are turned into typed values, and the
    // message must carry the offending value.
    bad["learning_rate"] = "2";
    EXPECT_NE(message(bad, files()).find("Model Training: Model Initialization. Invalid learning_rate value 2"),
              std::string::npos);
    // The unchanged inputs succeed with the same backend, which shows that the errors above come
    // from the single thing each case altered.
    EXPECT_EQ(message(good, files()), "");
}

} // namespace
