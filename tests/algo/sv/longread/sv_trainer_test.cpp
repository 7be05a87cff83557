// The candidate-model trainer: early stopping over a scripted booster, the
// parameter texts and their mapping onto the tree layer's settings, and
// the parameter-file checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "algo/sv/longread/SvTrainer.h"
#include "base/Error.h"

namespace {

// Validation values per iteration, one list per metric; the training and
// test sets read 0.5 and 0.6.
class ScriptedBooster : public gbdt::Booster {
public:
    // The outer index is the metric, in the order of evalNames, and the inner one the iteration.
    // The lists must be equally long, because runUntilStop takes its iteration count from the
    // first.
    std::vector<std::vector<double>> valid;
    int iteration = 0;
    int rollbacks = 0;
    std::string err;

    bool addValidData(gbdt::Dataset&) override { return true; }
    int32_t numClasses() const override { return 1; }
    std::vector<std::string> evalNames() const override { return {"binary_logloss", "binary_error"}; }
    bool updateOneIter(bool& finished) override
    {
        finished = false;
        return true;
    }
    // Index 0 is the training set, 1 the validation set and any other the test set. Only the
    // validation values change with the iteration, so they alone can drive a stop.
    bool getEval(int index, std::vector<double>& out) override
    {
        out.clear();
        for (const auto& m : valid) out.push_back(index == 1 ? m[size_t(iteration)] : index == 0 ? 0.5 : 0.6);
        return true;
    }
    bool rollbackOneIter() override
    {
        ++rollbacks;
        return true;
    }
    // iteration counts from 0, hence the + 1. After three rollbacks at iteration 4 the result is 5
    // - 3 = 2.
    int32_t numIterations() const override { return iteration + 1 - rollbacks; }
    bool modelText(std::string&) override { return false; }
    bool featureImportance(std::vector<int64_t>&) override { return false; }
    bool predict(const gbdt::Matrix&, std::vector<double>&, bool) override { return false; }
    const std::string& lastError() const override { return err; }
};

// Runs iterations until a stop; returns the stopping iteration (-1: none).
int runUntilStop(SvModelTrainer& t, ScriptedBooster& b, int rounds, bool hasTest = false)
{
    // The metric names are handed over before the first check. On a stop b.iteration keeps the
    // stopping iteration, which numIterations then uses.
    t.startEvaluation(b.evalNames());
    for (b.iteration = 0; b.iteration < int(b.valid[0].size()); ++b.iteration)
        if (t.checkEarlyStopping(b, b.iteration, rounds, hasTest)) return b.iteration;
    return -1;
}

// With 3 rounds and the best logloss at iteration 1, the stop comes at 1 + 3 = 4. If the equal
// 0.25 of iteration 2 counted as better, the best would be 2 and iteration 4 would not stop.
TEST(SvEarlyStopping, BestIterationAndRollback)
{
    SvModelTrainer t(1);
    ScriptedBooster b;
    b.valid = {{0.30, 0.25, 0.25, 0.26, 0.27}, {0.1, 0.09, 0.08, 0.07, 0.06}};
    EXPECT_EQ(runUntilStop(t, b, 3), 4);
    EXPECT_EQ(t.bestIteration[0], 1) << "an equal value is no improvement";
    EXPECT_EQ(b.rollbacks, 3);
    EXPECT_EQ(b.numIterations(), 2) << "iterations 0 and 1 are left";
    EXPECT_EQ(t.bestMessage[0], "Iteration:1, valid binary_logloss : 0.25\n");
    // The logloss is checked first and ends the call, so the 0.06 of iteration 4 is not compared
    // and iteration 3 with 0.07 stays the best.
    EXPECT_EQ(t.bestIteration[1], 3) << "the second metric is not updated in the stopping call";
}

TEST(SvEarlyStopping, VerboseLogAndMessages)
{
    testutil::TempDir dir("pel_sv_es");
    const std::string path = dir.file("log.txt");
    FILE* log = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(log);
    SvModelTrainer t(1);
    t.verbose = true;
    t.logStream = log;
    ScriptedBooster b;
    b.valid = {{0.30, 0.25, 0.25, 0.26, 0.27}, {0.1, 0.1, 0.1, 0.1, 0.1}};
    // The error never improves on iteration 0, so 3 - 0 reaches the limit while the logloss is
    // only at 3 - 1 = 2. One metric is enough to stop.
    EXPECT_EQ(runUntilStop(t, b, 3, true), 3) << "the error metric stops first, at its iteration 0 + 3";
    // Closing the file flushes the buffered log before it is read back.
    std::fclose(log);
    const std::string text = testutil::readFile(path);
    EXPECT_NE(text.find("Training: Iteration:0, training binary_logloss : 0.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Validation: Iteration:1, valid binary_logloss : 0.25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Testing: Iteration:0, testing binary_error : 0.6\n"), std::string::npos) << text;
    // The summary gives the best round of the metric that stopped, so it shows logloss 0.3 from
    // iteration 0 although 0.25 came later. It has training and validation lines but none for the
    // test set.
    EXPECT_NE(text.find("Early stopping at iteration 3, and the best round is 0\n"
                        "Iteration:0, training binary_logloss : 0.5\nIteration:0, training binary_error : 0.5\n"
                        "Iteration:0, valid binary_logloss : 0.3\nIteration:0, valid binary_error : 0.1\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(b.rollbacks, 3);
}

TEST(SvEarlyStopping, OffWithZeroRounds)
{
    SvModelTrainer t(1);
    ScriptedBooster b;
    // Both metrics get worse from the start, so any limit from 1 to 4 would have stopped within
    // these five iterations; 0 has to mean no early stopping.
    b.valid = {{0.3, 0.4, 0.5, 0.6, 0.7}, {0.3, 0.4, 0.5, 0.6, 0.7}};
    EXPECT_EQ(runUntilStop(t, b, 0), -1);
    EXPECT_EQ(b.rollbacks, 0);
}

TEST(SvTrainParams, TextsAndMapping)
{
    const std::map<std::string, std::string> hyper = {{"num_trees", "50"}, {"max_depth", "4"}, {"seed", "7"}};
    // An override replaces the default only for a key that may be tuned: num_trees and seed pass,
    // max_depth stays at -1. The values remain text until svTrainParams turns them into numbers.
    const auto booster = svBoosterParams(8, hyper);
    const std::string text = paramText(booster);
    EXPECT_NE(text.find("num_trees=50 "), std::string::npos) << text;
    EXPECT_NE(text.find("max_depth=-1 "), std::string::npos) << "max_depth is not tunable";
    EXPECT_NE(text.find("num_threads=8 "), std::string::npos);
    EXPECT_NE(text.find("seed=7 "), std::string::npos);
    // A space follows each key=value pair, the last one included, and the pairs come in key order.
    EXPECT_EQ(text.back(), ' ');
    EXPECT_EQ(paramText(svDatasetParams("0")),
              "bin_construct_sample_cnt=300000 categorical_feature=0 header=false label_column=0 "
              "subsample_for_bin=300000 two_round=true verbosity=-1 ");

    gbdt::TrainParams tp;
    std::string err;
    ASSERT_TRUE(svTrainParams(booster, "0", {"type", "len"}, tp, err)) << err;
    EXPECT_EQ(tp.objective, gbdt::Objective::Binary);
    EXPECT_EQ(tp.learningRate, 0.05);
    EXPECT_EQ(tp.numLeaves, 21);
    EXPECT_EQ(tp.maxDepth, -1);
    EXPECT_EQ(tp.minChildWeight, 10);
    EXPECT_EQ(tp.lambdaL1, 0.5);
    EXPECT_EQ(tp.lambdaL2, 0.07);
    EXPECT_EQ(tp.featureFraction, 0.6);
    EXPECT_EQ(tp.baggingFraction, 0.8);
    EXPECT_EQ(tp.scalePosWeight, 10);
    EXPECT_EQ(tp.seed, 7u);
    EXPECT_EQ(tp.numThreads, 8);
    EXPECT_EQ(tp.categorical, std::vector<int32_t>{0});
    // svBoosterParams keeps the text as it is, so a value that is not a number is found only by
    // svTrainParams, which returns false and names the key in err.
    auto bad = svBoosterParams(1, {{"learning_rate", "fast"}});
    EXPECT_FALSE(svTrainParams(bad, "", {}, tp, err));
    EXPECT_NE(err.find("learning_rate"), std::string::npos) << err;
}

TEST(SvTrainParams, BoostingThreadsFollowTheTrainingRows)
{
    struct Case {
        int32_t threads;
        size_t rows;
        int32_t expected;
    };
    // The expected values fit one thread per full 100000 rows, at least 1 and at most the threads
    // asked for: 199999 rows give 1, 200000 give 2, and 5000000 are held to 8 or 3. Zero threads
    // or zero rows still give 1.
    for (const Case& c : {Case{8, 0, 1}, Case{8, 2300, 1}, Case{8, 199999, 1}, Case{8, 200000, 2},
                          Case{8, 889000, 8}, Case{8, 5000000, 8}, Case{3, 5000000, 3}, Case{1, 5000000, 1},
                          Case{0, 5000000, 1}})
        EXPECT_EQ(svBoostingThreads(c.threads, c.rows), c.expected) << c.threads << " threads, " << c.rows << " rows";
}

TEST(SvTrainParams, ParameterFileChecks)
{
    testutil::TempDir dir("pel_sv_param");
    struct Case {
        const char* text; // null: no file
        const char* error;
    };
    // The @ is replaced by the file path, known only at run time. A null error means the file must
    // be accepted: the last row shows that train_data and valid_data must be present but may be
    // empty strings.
    const Case cases[] = {
        {nullptr, "DiveZadaRE: Model parameter file @ is not readable"},
        {"{not json", "DiveZadaRE: Failed to parse hyper parameter file @: "},
        {"{\"train_data\":\"\",\"valid_data\":\"\"}", "DiveZadaRE: Missing model_id in Model Parameters File."},
        {"{\"model_id\":\"m\",\"valid_data\":\"\"}",
         "DiveZadaRE: Missing required train_data and valid_data in Model Parameters File."},
        {"{\"model_id\":\"m\",\"train_data\":\"\",\"valid_data\":\"\"}", nullptr},
    };
    for (const Case& k : cases) {
        const std::string path = dir.file(k.text ? "p.json" : "absent.json");
        if (k.text) testutil::writeFile(path, k.text);
        if (!k.error) {
            EXPECT_NO_THROW(checkTrainParam(path));
            continue;
        }
        std::string want = k.error;
        if (size_t p = want.find('@'); p != std::string::npos) want.replace(p, 1, path);
        try {
            checkTrainParam(path);
            ADD_FAILURE() << k.error;
        } catch (const Exception& e) {
            // Only the start is compared, because the parser's own message follows the parse
            // error.
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
        }
    }
    std::map<std::string, std::string> m;
    readStringMap(nlohmann::json::parse("{\"a\":\"1\"}"), m, "hyper_param", "p.json");
    // An array is passed over without an error and leaves the map as it was, so the size stays 1.
    readStringMap(nlohmann::json::parse("[1]"), m, "hyper_param", "p.json");
    EXPECT_EQ(m.size(), 1u);
    // Other JSON types are refused, not converted, so a number has to be written in quotes. The
    // error names the file, the group and the key.
    for (const char* value : {"50", "null", "[\"1\"]", "true"}) {
        try {
            readStringMap(nlohmann::json::parse(std::string("{\"num_trees\":") + value + "}"), m, "hyper_param", "p.json");
            ADD_FAILURE() << value;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("DiveZadaRE: The model parameter file p.json is invalid, hyper_param "
                                                  "num_trees must be a string, not ",
                                                  0),
                      0u)
                << e.what();
        }
    }
}

} // namespace

// A model that drops some rows and keeps others gives neither text, and so does an empty table.
// The warning needs no negative rows: 285 kept positives alone are enough for it.
TEST(SvTrainer, LearnedNothingWhenEveryTrainingRowIsTreatedAlike)
{
    // counts: (negative, dropped), (negative, kept), (positive, dropped), (positive, kept).
    // Keeping every row is a warning; keeping none refuses the model.
    const std::map<std::string, std::string> booster = svBoosterParams(1, {});
    const std::map<std::string, std::string> noRounds = svBoosterParams(1, {{"num_trees", "0"}});
    const std::string keepsNone = "DiveZadaRE: the trained model keeps no candidate: it drops all ";
    // No setting helps a table without positives.
    const std::string noPositive = "DiveZadaRE: the trained model keeps no candidate: the training tables hold no "
                                   "positive row (flag 7), only 285 negative ones; add positive rows; no model written "
                                   "to m.model";
    // The settings are given by pointer, so both maps above must outlive the table.
    const struct {
        SvEvaluation e;
        const std::map<std::string, std::string>* booster;
        std::string warning, refusal;
    } cases[] = {
        {{{0, 15, 0, 285}}, &booster, "DiveZadaRE: the model keeps every candidate: 15 negative rows in the tables", ""},
        {{{0, 0, 0, 285}}, &booster, "DiveZadaRE: the model keeps every candidate: 0 negative rows in the tables", ""},
        {{{15, 0, 285, 0}}, &booster, "",
         keepsNone + "285 positive and 15 negative training rows; raise hyper_param scale_pos_weight (now 10) or add "
                     "labelled rows; no model written to m.model"},
        {{{285, 0, 0, 0}}, &booster, "", noPositive},
        {{{285, 0, 0, 0}}, &noRounds, "", noPositive},
        {{{285, 0, 15, 0}}, &noRounds, "",
         keepsNone + "15 positive and 285 negative training rows; raise hyper_param num_trees (now 0); no model "
                     "written to m.model"},
        {{{3, 12, 5, 280}}, &booster, "", ""},
        {{{15, 0, 0, 285}}, &booster, "", ""},
        {{{0, 0, 0, 0}}, &booster, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(learnedNothing(c.e), c.warning);
        // The advice depends on the settings: with num_trees 0 it is to raise that, otherwise to
        // raise scale_pos_weight, shown with its current 10. Without positive rows neither is
        // named, even when num_trees is 0.
        EXPECT_EQ(keepsNothing(c.e, *c.booster, "m.model"), c.refusal);
    }
}
