/*
 * Trains the gradient-boosted tree model that decides which SV candidates are kept, and checks the
 * parameter file that steers it. The JSON file names the feature tables, options and
 * hyperparameters; these become text maps, then trainer parameters and matrices. The boosting loop
 * evaluates after each round that adds a tree and rolls back when a validation metric stalls.
 * Before anything is saved, the finished model is scored on its own training rows and refused if
 * it keeps none; the saved model is then loaded again and evaluated. The trainer object holds the
 * rows, the evaluation names and the best scores between these steps.
 */
#include "algo/sv/longread/SvTrainer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/StringUtil.h"

namespace {

using json = nlohmann::json;
using TextMap = std::map<std::string, std::string>;

const std::string kAlgo = "DiveZadaRE";

// Both metrics are losses: a smaller value is better.
int metricSign(const std::string& name, bool& known)
{
    // The names must cover the metrics set in svBoosterParams, because evaluateIteration fails on
    // an unknown one as soon as early stopping is active.
    static const std::map<std::string, int> table = {{"binary_logloss", -1}, {"binary_error", -1}};
    auto it = table.find(name);
    known = it != table.end();
    return known ? it->second : 0;
}

// Keys that only configure the data sets, the objective or the loop; the
// trainer is told these through its own fields.
bool loopKey(const std::string& key)
{
    // The two counts in this list are read by train through loopCount and the objective is set in
    // svTrainParams, so passing them on would hand setTrainParam keys it is not meant to handle.
    static const char* const kKeys[] = {"objective", "boosting", "metric", "num_trees", "early_stopping_round",
                                        "verbosity"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

[[noreturn]] void fail(const std::string& text, const std::string& detail)
{
    throw RuntimeError(kAlgo + text + (detail.empty() ? "" : ": " + detail));
}

// The stream's default formatting: six significant digits.
std::string num(double v)
{
    // For example, 0.123456789 is printed as 0.123457; this is for messages only, and comparisons
    // use the full value.
    std::ostringstream s;
    s << v;
    return s.str();
}

int32_t loopCount(const TextMap& booster, const char* key)
{
    const std::string& text = booster.at(key);
    int32_t v = 0;
    // Zero is valid and has a meaning for both counts: no boosting round at all, or no early
    // stopping. Signs, fractions and trailing text are refused. The key must be present, or at()
    // throws.
    if (!parseIntStrict(text.c_str(), 0, INT32_MAX, v))
        throw InvalidArgument(kAlgo + ": hyper_param " + key + " \"" + text + "\" is not a whole number from 0");
    return v;
}

std::vector<int32_t> columnList(const std::string& text)
{
    std::vector<int32_t> out;
    // The list holds column numbers, so "3,7" gives {3, 7}. No check is made here: atoi turns text
    // that is not a number into column 0, so the caller must pass digits.
    for (const std::string& s : splitText(text, ',')) out.push_back(std::atoi(s.c_str()));
    return out;
}

} // namespace

TextMap svDatasetParams(const std::string& categorical)
{
    // All values are text. train shows this map in its verbose output, while the matrices go to
    // the backend directly with the categorical columns from svTrainParams.
    return {{"header", "false"},
            {"label_column", "0"},
            {"verbosity", "-1"},
            {"two_round", "true"},
            {"subsample_for_bin", "300000"},
            {"bin_construct_sample_cnt", "300000"},
            {"categorical_feature", categorical}};
}

TextMap svBoosterParams(int32_t threads, const TextMap& hyper)
{
    // Defaults first; the caller's hyperparameters are then laid over them.
    TextMap p = {{"objective", "binary"},
                 {"boosting", "gbdt"},
                 {"metric", "binary_logloss,binary_error"},
                 {"num_trees", "10000"},
                 {"early_stopping_round", "1000"},
                 {"learning_rate", "0.05"},
                 {"num_leaves", "21"},
                 {"feature_fraction", "0.6"},
                 {"bagging_freq", "5"},
                 {"bagging_fraction", "0.8"},
                 {"min_data_in_leaf", "20"},
                 {"max_depth", "-1"},
                 {"min_child_weight", "10"},
                 {"min_split_gain", "0"},
                 {"reg_alpha", "0.5"},
                 {"reg_lambda", "0.07"},
                 {"seed", "2019"},
                 {"verbosity", "-1"},
                 {"num_threads", std::to_string(threads)},
                 {"scale_pos_weight", "10"}};
    // Only these keys can be changed from the parameter file; others in hyper are ignored without
    // a message. With num_leaves 63 and max_depth 8 given, num_leaves becomes 63 and max_depth
    // stays -1. A new tunable has to be added here as well as to the defaults.
    static const char* const kTunable[] = {"num_trees",        "early_stopping_round", "learning_rate",
                                           "num_leaves",       "feature_fraction",     "bagging_freq",
                                           "bagging_fraction", "seed",                 "scale_pos_weight"};
    for (const char* k : kTunable)
        if (auto it = hyper.find(k); it != hyper.end()) p[k] = it->second;
    return p;
}

std::string paramText(const TextMap& params)
{
    std::string s;
    for (const auto& [k, v] : params) s += k + "=" + v + " ";
    return s;
}

int32_t svBoostingThreads(int32_t threads, size_t trainingRows)
{
    constexpr size_t kRowsPerThread = 100000;
    // One thread per full 100000 rows, at least one and at most the number allowed. With 8
    // threads, 50000 rows give 1, 250000 give 2 and 2000000 give 8. The inner max keeps the upper
    // bound from falling below the lower one, which std::clamp requires.
    return int32_t(std::clamp<size_t>(trainingRows / kRowsPerThread, 1, size_t(std::max(threads, 1))));
}

bool svTrainParams(const TextMap& booster, const std::string& categorical, const std::vector<std::string>& featureNames,
                   gbdt::TrainParams& out, std::string& err)
{
    // Starts from fresh defaults, so nothing of an earlier call remains in out. On a refused key
    // the function returns false with out partly filled, and err tells why.
    out = gbdt::TrainParams{};
    out.objective = gbdt::Objective::Binary;
    out.numClass = 1;
    out.categorical = columnList(categorical);
    out.featureNames = featureNames;
    for (const auto& [k, v] : booster) {
        if (loopKey(k)) continue;
        if (!gbdt::setTrainParam(out, k, v, err)) return false;
    }
    return true;
}

void readStringMap(const json& value, TextMap& out, const char* section, const std::string& path)
{
    // An absent section arrives as a null value and is passed over like an empty one, leaving out
    // as it was. Keys that are present replace those already in out.
    if (!value.is_object() || value.empty()) return;
    for (const auto& [k, v] : value.items()) {
        // Numbers must be quoted in the file: "0.1" is accepted, a bare 0.1 is refused with its
        // type and value in the message.
        if (!v.is_string())
            throw InvalidArgument(kAlgo + ": The model parameter file " + path + " is invalid, " + section + " " + k +
                                  " must be a string, not " +
                                  (v.is_null() ? std::string("null") : std::string("the ") + v.type_name() + " " + v.dump()));
        out[k] = v.get<std::string>();
    }
}

json readTrainParam(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeError(kAlgo + ": Model parameter file " + path + " is not readable");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked after reading, since a stream can open well and still fail midway; parsing a
    // truncated text would give a misleading error.
    if (in.bad()) throw RuntimeError(kAlgo + ": Model parameter file " + path + " is not readable");
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw RuntimeError(kAlgo + ": Failed to parse hyper parameter file " + path + ": " + e.what());
    }
    // Only the presence of the keys is tested here. Their types are checked where they are read,
    // by get, whose exceptions the callers turn into InvalidArgument.
    if (!doc.is_object() || !doc.contains("model_id"))
        throw InvalidArgument(kAlgo + ": Missing model_id in Model Parameters File.");
    if (!doc.contains("train_data") || !doc.contains("valid_data"))
        throw InvalidArgument(kAlgo + ": Missing required train_data and valid_data in Model Parameters File.");
    return doc;
}

std::vector<std::string> checkTrainParam(const std::string& path)
{
    // Goes through the same reader as train, so a file that passes here will not fail there on its
    // structure. The tables are returned in the order training, validation, test, and are not
    // opened.
    const json doc = readTrainParam(path);
    std::vector<std::string> tables;
    try {
        for (const char* key : {"train_data", "valid_data", "test_data"})
            if (doc.contains(key))
                for (const std::string& t : splitText(doc[key].get<std::string>(), ',')) tables.push_back(t);
    } catch (const json::exception& e) {
        throw InvalidArgument(kAlgo + ": " + e.what());
    }
    // The hyperparameters are read only to have their types checked; their values are not examined
    // at this point.
    TextMap hyper, options;
    readStringMap(doc.value("hyper_param", json()), hyper, "hyper_param", path);
    readStringMap(doc.value("other_options", json()), options, "other_options", path);
    // The model carries these to every call: one the call stage would
    // refuse is refused now, before anything is trained or written.
    readCallOptions(options, "The model parameter file " + path);
    return tables;
}

SvModelTrainer::SvModelTrainer(int32_t threadCount) : threads(threadCount) {}

void SvModelTrainer::startEvaluation(const std::vector<std::string>& names)
{
    // Has to run before the first evaluateIteration, which compares the size of each result with
    // evalNames and indexes the best-score arrays by metric.
    evalNames = names;
    evalCount = int32_t(names.size());
    evalResults.assign(names.size(), 0.0);
    // Scores are compared as larger is better, so starting at minus infinity lets the first finite
    // score become the best.
    bestScore.assign(names.size(), -std::numeric_limits<double>::infinity());
    bestIteration.assign(names.size(), 0);
    bestMessage.assign(names.size(), std::string());
}

std::string SvModelTrainer::evaluateIteration(gbdt::Booster& booster, int32_t iteration, int32_t earlyStoppingRound,
                                              bool hasTest)
{
    // record collects the lines of this iteration and stop stays empty while training should go
    // on. The caller takes a non-empty return as the signal to stop.
    std::string record, stop;
    bool stopped = false;
    const std::string it = std::to_string(iteration);
    // Index 0 is the training data, 1 the validation data and 2 the test data, following the order
    // in which train adds them to the booster. A result of another size than evalNames counts as a
    // failure, because the loops below index both.
    auto get = [&](int index, const char* what) {
        if (!booster.getEval(index, evalResults) || evalResults.size() != evalNames.size())
            fail(what, booster.lastError());
    };
    // Training metrics are only for display, so they are not computed in a quiet run; the
    // validation metrics below are also needed for early stopping.
    if (verbose) {
        get(0, ": Model Training: Get evaluation result.");
        evalCount = int32_t(evalResults.size());
        for (size_t i = 0; i < evalNames.size(); ++i) {
            const std::string line = "Iteration:" + it + ", training " + evalNames[i] + " : " + num(evalResults[i]);
            std::fprintf(logStream, "Training: %s\n", line.c_str());
            if (earlyStoppingRound > 0) record += line + "\n";
        }
    }
    if (earlyStoppingRound > 0 || verbose) {
        get(1, ": Model Training: Get evaluation result for validation.");
        for (size_t i = 0; i < evalNames.size(); ++i) {
            const std::string line = "Iteration:" + it + ", valid " + evalNames[i] + " : " + num(evalResults[i]);
            if (verbose) std::fprintf(logStream, "Validation: %s\n", line.c_str());
            if (earlyStoppingRound > 0) record += line + "\n";
            // Once one metric has asked to stop, the remaining ones are still printed but no
            // longer scored.
            if (earlyStoppingRound <= 0 || stopped) continue;
            bool known = false;
            const int sign = metricSign(evalNames[i], known);
            if (!known) fail(": Model Training: Evaluation metrics do not exist.", "");
            // The sign turns a loss into a score: a logloss falling from 0.31 to 0.30 rises from
            // -0.31 to -0.30 and counts as better.
            const double s = sign * evalResults[i];
            // Strictly better only; a NaN never is.
            if (s > bestScore[i]) {
                // Saved together, so the message returned later describes the best iteration and
                // not the one at which training stopped.
                bestScore[i] = s;
                bestIteration[i] = iteration;
                bestMessage[i] = record;
            } else if (iteration - bestIteration[i] >= earlyStoppingRound) {
                // One stalled metric is enough, even while the other still improves. With a
                // patience of 3 and the best value at iteration 10, equal or worse values at 11,
                // 12 and 13 stop the training at 13.
                stop = bestMessage[i];
                stopped = true;
            }
        }
    }
    // The test data is evaluated after the decision, so it is reported but never influences when
    // training stops.
    if (hasTest && verbose) {
        get(2, ": Model Training: Get evaluation result.");
        for (size_t i = 0; i < evalNames.size(); ++i) {
            const std::string line = "Iteration:" + it + ", testing " + evalNames[i] + " : " + num(evalResults[i]);
            std::fprintf(logStream, "Testing: %s\n", line.c_str());
            if (earlyStoppingRound > 0) record += line + "\n";
        }
    }
    return stop;
}

bool SvModelTrainer::checkEarlyStopping(gbdt::Booster& booster, int32_t iteration, int32_t earlyStoppingRound,
                                        bool hasTest)
{
    // Call once per iteration with rising numbers, since the patience is counted as a difference
    // of iteration numbers.
    const std::string message = evaluateIteration(booster, iteration, earlyStoppingRound, hasTest);
    if (message.empty()) return false;
    if (verbose)
        std::fprintf(logStream, "Early stopping at iteration %d, and the best round is %d\n%s\n", int(iteration),
                     int(iteration - earlyStoppingRound), message.c_str());
    // Removes the trees added since the best iteration. Stopping at 13 with a patience of 3 undoes
    // iterations 13, 12 and 11, so the model ends with the tree of iteration 10. Returning true
    // then ends the loop in train.
    for (int32_t i = 0; i < earlyStoppingRound; ++i)
        if (!booster.rollbackOneIter()) fail(": Model Training: Error rolling back.", booster.lastError());
    return true;
}

std::string learnedNothing(const SvEvaluation& train)
{
    // The counts are negatives dropped, negatives kept, positives dropped and positives kept.
    // Nothing dropped although negatives or positives were kept means the model does not separate
    // the rows.
    const int64_t* n = train.counts;
    if (n[0] + n[2] == 0 && n[1] + n[3] > 0)
        return kAlgo + ": the model keeps every candidate: " + std::to_string(n[1]) + " negative rows in the tables";
    return {};
}

std::string keepsNothing(const SvEvaluation& train, const TextMap& booster, const std::string& outputPath)
{
    const int64_t* n = train.counts;
    // Any kept row, or an empty evaluation, means there is nothing to complain about. Past this
    // point n[1] and n[3] are both zero, so n[0] and n[2] are the full numbers of negative and
    // positive rows.
    if (n[1] + n[3] != 0 || n[0] + n[2] == 0) return {};
    // No setting can help a table without a positive row.
    if (n[2] == 0)
        return kAlgo + ": the trained model keeps no candidate: the training tables hold no positive row (flag 7), only " +
               std::to_string(n[0]) + " negative ones; add positive rows; no model written to " + outputPath;
    // With no boosting round there is nothing to learn; otherwise the
    // positives weigh too little for a leaf of at least min_child_weight to
    // lean their way.
    const bool noRounds = loopCount(booster, "num_trees") == 0;
    // The message names the one setting most likely to help, with its current value taken from the
    // booster map after the overrides.
    const char* setting = noRounds ? "num_trees" : "scale_pos_weight";
    return kAlgo + ": the trained model keeps no candidate: it drops all " + std::to_string(n[2]) + " positive and " +
           std::to_string(n[0]) + " negative training rows; raise hyper_param " + setting + " (now " +
           booster.at(setting) + ")" + (noRounds ? "" : " or add labelled rows") + "; no model written to " + outputPath;
}

void SvModelTrainer::train(const std::string& paramPath, SvCandidateModel& model, const std::string& outputPath)
{
    // From here to the save, a failure throws without writing to outputPath, so an existing model
    // there survives a failed run.
    const json doc = readTrainParam(paramPath);
    model.model_version = kSvModelVersion;
    try {
        // Read before the check for training tables, so the dummy model also carries its options
        // and its id.
        readStringMap(doc.value("other_options", json()), model.other_options, "other_options", paramPath);
        model.model_id = doc["model_id"].get<std::string>();
        const std::vector<std::string> trainPaths = splitText(doc["train_data"].get<std::string>(), ',');
        const std::vector<std::string> validPaths = splitText(doc["valid_data"].get<std::string>(), ',');
        if (trainPaths.empty()) {
            std::printf("No training data, dump dummy model to %s\n", outputPath.c_str());
            std::fflush(stdout);
            saveModel(model, outputPath);
            return;
        }
        std::vector<std::string> testPaths;
        if (doc.contains("test_data")) testPaths = splitText(doc["test_data"].get<std::string>(), ',');
        // Without a features entry the model keeps the selection it came with; either way it must
        // not end up empty, as the check below makes sure.
        if (doc.contains("features")) {
            for (const std::string& s : splitText(doc["features"].get<std::string>(), ',')) featureNames.insert(s);
            selectFeatures(model, featureNames);
        }
        readStringMap(doc.value("hyper_param", json()), hyperParams, "hyper_param", paramPath);
        if (model.features.empty()) throw InvalidArgument(kAlgo + ": The model parameter file " + paramPath +
                                                          " is invalid, features selects no feature");
        // Appends each table to rows and reports how many rows that file added, hence the size
        // taken beforehand.
        auto read = [](const std::vector<std::string>& paths, SvFeatureTable& rows) {
            for (const std::string& p : paths) {
                const size_t before = rows.size();
                // A table cut short or with another header would train a
                // model on part of the rows, as if nothing were wrong.
                if (!readFeatureTable(p, rows))
                    throw InvalidArgument(kAlgo + ": training table " + p + " was not read to its end (see above)");
                std::fprintf(stderr, "Read %d rows from %s\n", int(rows.size() - before), p.c_str());
            }
        };
        read(trainPaths, trainRows);
        read(validPaths, validRows);
        read(testPaths, testRows);
    } catch (const nlohmann::json::exception& e) {
        // A key of the wrong type, such as a number for train_data, surfaces here as an input
        // error in the same style as the other checks.
        throw InvalidArgument(kAlgo + ": " + e.what());
    }

    const std::string categorical = categoricalFeatureList(model);
    const TextMap datasetParams = svDatasetParams(categorical);
    const TextMap boosterParams = svBoosterParams(threads, hyperParams);
    const int32_t numTrees = loopCount(boosterParams, "num_trees");
    const int32_t earlyStoppingRound = loopCount(boosterParams, "early_stopping_round");
    std::vector<std::string> names;
    // The names follow the order of model.features, the same list that sets the column count of
    // the matrices, so name and column belong together.
    for (const SvModelFeature& f : model.features) names.push_back(allFeatureNames()[size_t(f.index)]);
    gbdt::TrainParams tp;
    std::string err;
    // Done before the matrices are built, so a refused hyperparameter is reported without that
    // work.
    if (!svTrainParams(boosterParams, categorical, names, tp, err)) fail(": Failed to initiate booster", err);

    auto matrix = [&](const SvFeatureTable& rows) {
        gbdt::Matrix m;
        std::vector<double> X;
        m.rows = buildFeatureMatrix(model, rows, true, X);
        m.cols = model.features.size();
        m.values.assign(X.begin(), X.end());
        buildLabels(rows, m.labels);
        return m;
    };
    // All three sets go through the same model features, so their columns agree; the sets added
    // for evaluation have to match the training layout.
    gbdt::Matrix trainM = matrix(trainRows), validM = matrix(validRows), testM = matrix(testRows);
    if (verbose) std::printf("Params used:\n%s\n%s\n", paramText(boosterParams).c_str(), paramText(datasetParams).c_str());

    // The trees do not depend on the thread count; small tables train
    // faster on fewer threads.
    tp.numThreads = svBoostingThreads(threads, trainM.rows);
    std::unique_ptr<gbdt::Backend> backend = gbdt::makeLibraryBackend(tp.numThreads);
    if (trainM.rows == 0) fail(": Failed to create training set data", "no labelled rows");
    std::unique_ptr<gbdt::Dataset> trainD = backend->datasetFromMatrix(std::move(trainM), tp.categorical);
    if (!trainD) fail(": Failed to create training set data", backend->lastError());
    if (validM.rows == 0) fail(": Failed to create validation set data", "no labelled rows");
    std::unique_ptr<gbdt::Dataset> validD = backend->datasetFromMatrix(std::move(validM), tp.categorical);
    if (!validD) fail(": Failed to create validation set data", backend->lastError());
    std::unique_ptr<gbdt::Dataset> testD;
    // Taken before testM is moved, and kept because later steps still need to know whether a test
    // set exists.
    const bool hasTest = testM.rows > 0;
    if (hasTest) {
        testD = backend->datasetFromMatrix(std::move(testM), tp.categorical);
        if (!testD) fail(": Failed to create test set data", backend->lastError());
    }
    std::unique_ptr<gbdt::Booster> booster = backend->createBooster(*trainD, tp);
    if (!booster) fail(": Failed to initiate booster", backend->lastError());
    // Validation data has to be added before the test data: evaluateIteration asks for them as
    // index 1 and 2.
    if (!booster->addValidData(*validD)) fail(": failed to load validation data to booster", booster->lastError());
    if (hasTest && !booster->addValidData(*testD)) fail(": failed to load test data to booster", booster->lastError());
    startEvaluation(booster->evalNames());
    if (evalCount == 0) fail(": Model Training: Get evaluation metrics.", booster->lastError());

    // With num_trees 0 the loop is skipped and the booster is used without any round; if that
    // model keeps nothing, keepsNothing names num_trees as the setting to raise.
    if (numTrees > 0) {
        // There are three ways out: the booster reports it is finished, early stopping has rolled
        // back, or the tree limit is reached. With num_trees 100 the last iteration is 99, and it
        // is still evaluated before the limit ends the loop.
        for (int32_t iteration = 0;; ++iteration) {
            bool finished = false;
            if (!booster->updateOneIter(finished)) fail(": Model Training: Error updating.", booster->lastError());
            // When the booster itself reports the end, the round is neither evaluated nor rolled
            // back.
            if (!finished) {
                finished = checkEarlyStopping(*booster, iteration, earlyStoppingRound, hasTest);
                if (!finished && iteration + 1 >= numTrees) break;
            }
            if (finished) {
                // Importance is printed only when training ended before the tree limit, because
                // reaching the limit leaves the loop above.
                if (verbose) {
                    std::vector<int64_t> importance;
                    if (booster->featureImportance(importance)) {
                        std::printf("Feature importance: ");
                        for (int64_t v : importance) std::printf("%lld,", static_cast<long long>(v));
                        std::printf("\n");
                    }
                }
                break;
            }
        }
    }
    std::string text;
    if (!booster->modelText(text)) fail(": Failed to save the model to file.", booster->lastError());
    // From here on the model holds its trees as text taken from the booster, so the booster and
    // the data can be released before the scoring below.
    if (!model.setBooster(text, err)) fail(": Failed to save the model to file.", err);
    // The booster goes first, as it was given the data sets by reference.
    booster.reset();
    trainD.reset();
    validD.reset();
    testD.reset();

    // A model that calls nothing is a failure, not a model: an earlier file
    // at the output name stays as it was.
    predict(model, trainRows, true);
    // predict leaves its results in the rows and evaluateRows reads them from there, so the two
    // must stay in this order. Training rows are used because a model that keeps none of the rows
    // it learned from is of no use.
    const std::string none = keepsNothing(evaluateRows(trainRows), boosterParams, outputPath);
    if (!none.empty()) throw RuntimeError(none);

    if (!outputPath.empty()) {
        std::printf("Write out model to %s\n", outputPath.c_str());
        std::fflush(stdout);
        saveModel(model, outputPath);
    }
    std::printf("Test load model %s\n", outputPath.c_str());
    std::fflush(stdout);
    // A fresh object is filled from the file, so the figures below come from the model as saved
    // and loaded, not from the one in memory.
    SvCandidateModel loaded;
    loadModel(loaded, outputPath);
    SvEvaluation trainEval;
    const struct {
        SvFeatureTable* rows;
        const char* name;
    } sets[] = {{&trainRows, "train_data"}, {&validRows, "valid_data"}, {&testRows, "test_data"}};
    for (const auto& s : sets) {
        if (s.rows == &testRows && testRows.empty()) continue;
        // Overwrites the predictions left in the rows by the check before saving. Only the test
        // set may be empty here, since empty training or validation data has already ended the
        // run.
        predict(loaded, *s.rows, true);
        const SvEvaluation e = evaluateRows(*s.rows);
        std::printf("Evaluate on %s score %s matrix %lld %lld %lld %lld\n", s.name, num(e.score).c_str(),
                    static_cast<long long>(e.counts[0]), static_cast<long long>(e.counts[1]),
                    static_cast<long long>(e.counts[2]), static_cast<long long>(e.counts[3]));
        if (s.rows == &trainRows) trainEval = e;
    }
    std::fflush(stdout);
    // Only a warning, because the model has been written by now: one that keeps every candidate
    // filters nothing but can still be used, unlike one that keeps none.
    const std::string nothing = learnedNothing(trainEval);
    if (!nothing.empty()) std::fprintf(stderr, "%s\n", nothing.c_str());
}
