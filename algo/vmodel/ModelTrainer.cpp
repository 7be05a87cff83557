/*
 * Turns hyperparameters and six files into a boosted-tree model. trainingParams merges the
 * defaults, data set entries, INDEL overrides and user values into one map; the ModelTrainer
 * constructor reads the weights, converts that map to typed parameters and builds the data sets
 * and the booster. run then adds one iteration at a time and lets checkEarlyStopping decide on the
 * validation metrics whether to stop and roll back, after which modelText returns the result.
 * Failing steps throw a RuntimeError through fail.
 */
#include "algo/vmodel/ModelTrainer.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "algo/vmodel/DNAModelData.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace vazo {

namespace {

// Both metrics are losses: lower is better.
const std::map<std::string, int>& directions()
{
    // A score is the loss times -1, so a drop from 0.42 to 0.40 becomes a rise from -0.42 to -0.40
    // and the loop can test every metric with the same greater-than.
    static const std::map<std::string, int> table = {{"multi_error", -1}, {"multi_logloss", -1}};
    return table;
}

// Keys of a training map that configure the data sets or the loop, not the
// trees.
bool loopOrDatasetKey(const std::string& key)
{
    // trainingParams copies the data set entries into the training map, so they must be filtered
    // out again here. subsample_for_bin and num_threads are not listed and do reach setTrainParam.
    static const char* const kKeys[] = {"header",  "label_column", "verbosity", "two_round",           "categorical_feature",
                                        "metric",  "boosting",     "num_trees", "early_stopping_round"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

int32_t intParam(const ParamMap& params, const char* key)
{
    // at() throws std::out_of_range on a missing key; the constructor checks both keys it asks for
    // beforehand, so its callers get the RuntimeError text instead.
    const std::string& text = params.at(key);
    int32_t v = 0;
    if (!parseIntStrict(text.c_str(), INT32_MIN, INT32_MAX, v))
        throw RuntimeError(std::string("Model Training: Invalid ") + key + " value " + text);
    return v;
}

} // namespace

const int* metricDirection(const std::string& name)
{
    auto it = directions().find(name);
    // Points into the static table, so the pointer stays valid after the call.
    return it == directions().end() ? nullptr : &it->second;
}

std::string categoricalFeatureList(const DNAModelData& data, bool indel)
{
    const std::vector<FeatureSpec>& list = indel ? data.indelFeatures() : data.snpFeatures();
    std::string out;
    // With categorical features at positions 0 and 3 this builds "0,3," and the last comma is
    // dropped below. The positions count within the chosen list only.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].categorical) out += std::to_string(i) + ",";
    // pop_back on an empty string is undefined, hence the test.
    if (!out.empty()) out.pop_back();
    return out;
}

ParamMap trainingParams(const ParamMap& hyper, bool indel, size_t threads, const std::string& categorical,
                        ParamMap& datasetParams)
{
    datasetParams = {{"header", "false"},  {"label_column", "0"},         {"verbosity", "-1"},
                     {"two_round", "true"}, {"subsample_for_bin", "300000"}, {"categorical_feature", categorical}};
    static const ParamMap kDefaults = {
        {"objective", "multiclass"}, {"num_class", "4"},          {"boosting", "gbdt"},
        {"metric", "multi_logloss,multi_error"},                  {"num_trees", "10000"},
        {"early_stopping_round", "1000"},                         {"learning_rate", "0.05"},
        {"num_leaves", "21"},        {"feature_fraction", "0.6"}, {"bagging_freq", "5"},
        {"bagging_fraction", "0.8"}, {"min_data_in_leaf", "20"},  {"max_depth", "-1"},
        {"min_child_weight", "10"},  {"min_split_gain", "0"},     {"reg_alpha", "0.5"},
        {"reg_lambda", "0.07"},      {"seed", "2019"},            {"verbosity", "-1"}};
    static const ParamMap kIndel = {{"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};
    // Only these come from the user's file; the rest are fixed per model.
    static const char* const kAccepted[] = {"early_stopping_round", "num_trees",    "learning_rate",    "num_leaves",
                                            "feature_fraction",     "bagging_freq", "bagging_fraction", "seed"};
    // Later layers overwrite earlier ones, so the order matters: defaults, thread count, data set
    // entries, INDEL limits, then the user. For an INDEL model max_depth goes from -1 to 7, and a
    // max_depth in hyper is ignored because the key is not accepted.
    ParamMap params = kDefaults;
    params["num_threads"] = std::to_string(threads);
    for (const auto& [k, v] : datasetParams) params[k] = v;
    if (indel)
        for (const auto& [k, v] : kIndel) params[k] = v;
    for (const char* key : kAccepted)
        if (auto it = hyper.find(key); it != hyper.end()) params[key] = it->second;
    return params;
}

bool readWeights(const std::string& path, std::vector<float>& out)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) {
        // getline keeps the newline, so an empty line is one that starts with it. A line that is
        // not a number counts as weight 0, as atof gives.
        if (line[0] == '\n') break;
        out.push_back(static_cast<float>(std::atof(line)));
    }
    std::free(line);
    // getline returns -1 both at the end and on a read error; ferror tells them apart and has to
    // be asked before fclose. An empty file succeeds and adds no weights.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool trainParamsFromMap(const ParamMap& params, gbdt::TrainParams& out, std::string& err)
{
    // A fixed order, so that a bad value is always reported the same way.
    std::map<std::string, std::string> sorted(params.begin(), params.end());
    for (const auto& [key, value] : sorted) {
        if (loopOrDatasetKey(key)) continue;
        // On failure, out keeps the values of the keys that sorted before the bad one.
        if (!gbdt::setTrainParam(out, key, value, err)) return false;
    }
    return true;
}

ModelTrainer::ModelTrainer(gbdt::Backend& backend, const ParamMap& params, const ParamMap& datasetParams,
                           const std::vector<std::string>& files, const std::vector<std::string>& featureNames)
    : backend_(backend)
{
    if (!params.count("num_trees") || !params.count("early_stopping_round"))
        throw RuntimeError("Model Training: Hyperparameters are missing");
    if (files.size() != 6) throw RuntimeError("Model Training: Import training data.");
    std::vector<float> trainW, validW, testW;
    // The files come in pairs, matrix then weights, for training, validation and testing. The
    // testing weights file must open even when there is no test data: an empty one is what turns
    // testing off, and files[4] is then never read.
    if (!readWeights(files[1], trainW) || !readWeights(files[3], validW) || !readWeights(files[5], testW))
        throw RuntimeError("Model Training: Error loading weights");
    numIterations_ = intParam(params, "num_trees");
    earlyStoppingRounds_ = intParam(params, "early_stopping_round");
    hasTestData_ = !testW.empty();

    gbdt::TrainParams tp;
    tp.featureNames = featureNames;
    std::string err;
    if (auto it = datasetParams.find("categorical_feature"); it != datasetParams.end() && !it->second.empty()) {
        // For "0,3", i goes 0, 2, 4: the pieces "0" and "3" are parsed and the loop ends as 4
        // exceeds the length 3. When no comma is left, min turns npos into the length.
        for (size_t i = 0; i <= it->second.size();) {
            const size_t c = std::min(it->second.find(',', i), it->second.size());
            int32_t v = 0;
            if (!parseIntStrict(it->second.substr(i, c - i).c_str(), 0, INT32_MAX, v))
                fail("Model Initialization.", "categorical_feature " + it->second + " is not a list of columns");
            tp.categorical.push_back(v);
            i = c + 1;
        }
    }
    if (!trainParamsFromMap(params, tp, err)) fail("Model Initialization.", err);

    trainData_ = backend_.datasetFromCsv(files[0], tp.categorical);
    if (!trainData_) fail("Import training data.", backend_.lastError());
    if (!trainData_->setWeights(trainW)) fail("Setting weights for training", backend_.lastError());
    validData_ = backend_.datasetFromCsv(files[2], tp.categorical);
    if (!validData_) fail("Import validation data.", backend_.lastError());
    if (!validData_->setWeights(validW)) fail("Setting weights for validation data", backend_.lastError());
    booster_ = backend_.createBooster(*trainData_, tp);
    if (!booster_) fail("Model Initialization.", backend_.lastError());
    // Validation data is added before testing data because checkEarlyStopping reads evaluation set
    // 1 as the validation set.
    if (!booster_->addValidData(*validData_)) fail("Add validation data.", booster_->lastError());
    if (hasTestData_) {
        testData_ = backend_.datasetFromCsv(files[4], tp.categorical);
        if (!testData_) fail("Import testing data.", backend_.lastError());
        if (!testData_->setWeights(testW)) fail("Setting weights for testing", backend_.lastError());
        if (!booster_->addValidData(*testData_)) fail("Add testing data.", booster_->lastError());
    }
    numClasses_ = booster_->numClasses();
    if (numClasses_ <= 0) fail("Get number of classes.", booster_->lastError());
    evalNames_ = booster_->evalNames();
    if (evalNames_.empty()) fail("Get evaluation metrics.", booster_->lastError());
    evalValues_.assign(evalNames_.size(), 0.0);
    // Starting at minus infinity makes any finite first score an improvement.
    bestScore_.assign(evalNames_.size(), -std::numeric_limits<double>::infinity());
    bestIteration_.assign(evalNames_.size(), 0);
}

void ModelTrainer::fail(const char* what, const std::string& detail) const
{
    std::string msg = std::string("Model Training: ") + what;
    if (!detail.empty()) msg += " " + detail;
    throw RuntimeError(msg);
}

void ModelTrainer::run()
{
    if (numIterations_ <= 0) return;
    // Iterations count from 0, so num_trees 10000 ends after iteration 9999. Reaching that limit
    // rolls nothing back, even if the best score came earlier. When the booster itself reports
    // that it is finished, the early stopping check is skipped.
    for (int32_t iteration = 0;; ++iteration) {
        bool finished = false;
        if (!booster_->updateOneIter(finished)) fail("Error updating.", booster_->lastError());
        if (!finished) finished = checkEarlyStopping(iteration);
        if (iteration + 1 >= numIterations_ || finished) break;
    }
}

bool ModelTrainer::checkEarlyStopping(int32_t iteration)
{
    // A value below 1 turns early stopping off, and the validation set is then not evaluated.
    if (earlyStoppingRounds_ < 1) return false;
    if (!booster_->getEval(1, evalValues_) || evalValues_.size() != evalNames_.size())
        fail("Get evaluation result for validation.", booster_->lastError());
    bool stop = false;
    // One stalled metric is enough to stop, even while another still improves; the first such
    // metric in evalNames_ order decides.
    for (size_t m = 0; m < evalNames_.size() && !stop; ++m) {
        const int* direction = metricDirection(evalNames_[m]);
        if (!direction) fail("Evaluation metrics do not exist.", evalNames_[m]);
        const double score = *direction * evalValues_[m];
        // Strictly better only: a tie or a NaN is no improvement.
        if (score > bestScore_[m]) {
            bestScore_[m] = score;
            bestIteration_[m] = iteration;
        } else if (iteration - bestIteration_[m] >= earlyStoppingRounds_) {
            stop = true;
        }
    }
    if (!stop) return false;
    // run checks after each iteration, so the gap first reaches the limit exactly. With 1000
    // rounds and the best score at iteration 200, the stop comes at iteration 1200; removing 1000
    // of the 1201 iterations leaves 0 to 200, ending on the best one.
    for (int32_t i = 0; i < earlyStoppingRounds_; ++i)
        if (!booster_->rollbackOneIter()) fail("Error rolling back.", booster_->lastError());
    return true;
}

std::string ModelTrainer::modelText()
{
    std::string text;
    if (!booster_->modelText(text)) fail("Error saving the model.", booster_->lastError());
    return text;
}

} // namespace vazo
