#pragma once

// Training of one model of VAZOvazaDiroz on its three matrix files through
// the trainer interface: data sets, the boosting loop with early stopping
// on the validation metrics, and the model text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/gbdt/GbdtTrainer.h"

class DNAModelData;

namespace vazo {

using ParamMap = std::unordered_map<std::string, std::string>;

// Higher is better once a metric's value is multiplied by its direction.
// Null for a metric the loop does not know.
const int* metricDirection(const std::string& name);

// Comma-separated 0-based positions of the categorical features of the SNP
// (or INDEL) list; empty when there are none.
std::string categoricalFeatureList(const DNAModelData& data, bool indel);

// The training parameters of the SNP (or INDEL) model: the fixed defaults,
// the data set entries (also returned in datasetParams), the INDEL model's
// own tree limits, and the user's values of the accepted keys.
ParamMap trainingParams(const ParamMap& hyper, bool indel, size_t threads, const std::string& categorical,
                        ParamMap& datasetParams);

// Appends one weight per line, read as C atof reads it, up to the end or
// the first empty line. False when the file cannot be opened.
bool readWeights(const std::string& path, std::vector<float>& out);

// The typed trainer parameters of a training map. Keys that only concern
// the data sets or the loop are left out. False with the reason in err.
bool trainParamsFromMap(const ParamMap& params, gbdt::TrainParams& out, std::string& err);

class ModelTrainer {
public:
    // files: training matrix and weights, validation matrix and weights,
    // testing matrix and weights. RuntimeError "Model Training: ..." when a
    // step fails.
    ModelTrainer(gbdt::Backend& backend, const ParamMap& params, const ParamMap& datasetParams,
                 const std::vector<std::string>& files, const std::vector<std::string>& featureNames);

    void run();
    // Evaluates the validation set after iteration; on a stop, rolls back
    // the iterations since the best one of the deciding metric.
    bool checkEarlyStopping(int32_t iteration);
    std::string modelText();

    int32_t iterations() const { return booster_->numIterations(); }
    bool hasTestData() const { return hasTestData_; }

private:
    [[noreturn]] void fail(const char* what, const std::string& detail) const;

    gbdt::Backend& backend_;
    std::unique_ptr<gbdt::Dataset> trainData_, validData_, testData_;
    std::unique_ptr<gbdt::Booster> booster_;
    int32_t numIterations_ = 0;
    int32_t earlyStoppingRounds_ = 0;
    int32_t numClasses_ = 0;
    bool hasTestData_ = false;
    std::vector<std::string> evalNames_;
    std::vector<double> evalValues_;
    std::vector<double> bestScore_;
    std::vector<int32_t> bestIteration_;
};

} // namespace vazo
