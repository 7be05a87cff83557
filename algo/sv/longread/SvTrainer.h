#pragma once

// Training of the candidate model from labelled tables: the parameter file,
// the data sets, the boosting loop with early stopping on the validation
// metrics, and the saved, reloaded and evaluated model.

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/gbdt/GbdtTrainer.h"
#include "algo/sv/longread/SvModel.h"

// The text maps of the data sets and the booster: defaults first, then the
// tunable keys of hyper.
std::map<std::string, std::string> svDatasetParams(const std::string& categorical);
std::map<std::string, std::string> svBoosterParams(int32_t threads, const std::map<std::string, std::string>& hyper);
// Threads for the boosting library: one per 100,000 training rows, from 1 up
// to threads. Its workers sleep between its many short parallel steps, so
// on smaller tables waking them costs more than they share (750 rows: 0.3 s
// on one thread, 2.0 s on eight; 150,000 rows: 5.2 s and 6.9 s; 750,000
// rows: 33 s and 23 s).
int32_t svBoostingThreads(int32_t threads, size_t trainingRows);
// "key=value " per entry, in the map's order.
std::string paramText(const std::map<std::string, std::string>& params);
// The typed trainer settings of a booster map (keys the trainer cannot
// reproduce are accepted without effect). False with the reason in err.
bool svTrainParams(const std::map<std::string, std::string>& booster, const std::string& categorical,
                   const std::vector<std::string>& featureNames, gbdt::TrainParams& out, std::string& err);

// Checks that a parameter file opens, parses and names model_id,
// train_data and valid_data; returns the document.
nlohmann::json readTrainParam(const std::string& path);
// The same checks at start-up, before any work is done, with the values of
// hyper_param and other_options (strings; call_mode and group_mode by the
// call stage's rule); returns the tables the file names (train_data,
// valid_data, test_data), the run's inputs.
std::vector<std::string> checkTrainParam(const std::string& path);

// Member values of a non-empty JSON object; each must be a string: another
// value is refused naming the section, its key and the parameter file.
void readStringMap(const nlohmann::json& value, std::map<std::string, std::string>& out, const char* section,
                   const std::string& path);

// The warning for a model that keeps every training row (it has learned
// nothing), from its evaluation on the training rows; empty otherwise.
std::string learnedNothing(const SvEvaluation& train);
// The refusal of a model that keeps none of the training rows, naming the
// row counts and the booster setting to change; empty when it keeps some.
std::string keepsNothing(const SvEvaluation& train, const std::map<std::string, std::string>& booster,
                         const std::string& outputPath);

class SvModelTrainer {
public:
    explicit SvModelTrainer(int32_t threads);

    void train(const std::string& paramPath, SvCandidateModel& model, const std::string& outputPath);

    // After the iteration's update: true when training must stop (the
    // booster then rolled back to the best iteration).
    bool checkEarlyStopping(gbdt::Booster& booster, int32_t iteration, int32_t earlyStoppingRound, bool hasTest);
    // The stop message, empty while training goes on.
    std::string evaluateIteration(gbdt::Booster& booster, int32_t iteration, int32_t earlyStoppingRound, bool hasTest);
    // Sizes the evaluation state for the booster's metrics.
    void startEvaluation(const std::vector<std::string>& names);

    int32_t threads;
    std::map<std::string, std::string> hyperParams;
    std::set<std::string> featureNames;
    bool verbose = false;
    FILE* logStream = stderr;
    SvFeatureTable trainRows, validRows, testRows;

    int32_t evalCount = 0;
    std::vector<std::string> evalNames;
    std::vector<double> evalResults;
    std::vector<double> bestScore;
    std::vector<int32_t> bestIteration;
    std::vector<std::string> bestMessage;
};
