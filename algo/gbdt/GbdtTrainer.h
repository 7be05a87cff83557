#pragma once

// Training gradient-boosted tree models. A narrow interface shaped like the
// steps of a training run (data sets, one iteration at a time, evaluation,
// rollback, model text), with the boosting library behind it as a backend:
// callers never see the library's types, and models come out as the tree
// text that GbdtModel.h reads.
//
// Every call that can fail returns false (or null) and leaves the backend's
// own message in lastError(); callers prefix their own context.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/gbdt/GbdtModel.h"

namespace gbdt {

// A matrix of 32-bit float features with one label per row and optional
// per-row weights, as the trainer consumes it.
struct Matrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> values; // row-major, rows × cols; NaN marks a missing value
    std::vector<float> labels; // rows
};

// Reads a feature matrix in the text form the matrix writer prints: no
// header, the label in column 0, then the features; "nan" and "inf" (any
// sign) as such. Every row must have the first row's column count; a field
// that is not wholly a number fails. False with the file, line and column
// in err.
bool readCsvMatrix(const std::string& path, Matrix& out, std::string& err);

// Hyper-parameters, already typed. Names follow the stored model format's
// vocabulary; the backend maps them to its own.
struct TrainParams {
    Objective objective = Objective::Multiclass;
    int32_t numClass = 4;          // multiclass only; binary has one output
    double learningRate = 0.1;
    int32_t numLeaves = 31;
    int32_t maxDepth = -1;         // <= 0: no limit
    double minChildWeight = 1e-3;  // minimum hessian sum in a leaf
    double minSplitGain = 0;
    double lambdaL1 = 0;
    double lambdaL2 = 0;
    double featureFraction = 1;    // per tree
    double baggingFraction = 1;    // rows sampled per iteration
    double scalePosWeight = 1;     // binary only
    uint32_t seed = 0;
    int32_t numThreads = 1;
    std::vector<int32_t> categorical; // 0-based feature positions
    std::vector<std::string> featureNames; // empty: Column_<i>
};

// Sets one parameter from its text, parsed strictly into its type: the
// whole text a number in range, or false with a message in err. Keys the
// trainer accepts but cannot reproduce (min_data_in_leaf, bagging_freq,
// cat_smooth, cat_l2, max_cat_threshold, subsample_for_bin) are checked,
// return true and add their name to ignored. Unknown keys fail.
bool setTrainParam(TrainParams& p, std::string_view key, std::string_view value, std::string& err,
                   std::vector<std::string>* ignored = nullptr);

// Metrics over margins (rows × outputs, the raw per-class sums), weighted
// (empty weights: 1 each), computed in double. Multiclass: multi_logloss,
// multi_error (a class tied with the true one counts as an error); binary:
// binary_logloss, binary_error (probability above 0.5 predicts 1).
std::vector<double> evalMetrics(Objective obj, int32_t numClass, const float* margins, const float* labels,
                                const float* weights, size_t rows);
std::vector<std::string> metricNames(Objective obj);

class Dataset {
public:
    virtual ~Dataset() = default;
    virtual size_t rows() const = 0;
    virtual size_t cols() const = 0;
    // One weight per row.
    virtual bool setWeights(const std::vector<float>& weights) = 0;
};

class Booster {
public:
    virtual ~Booster() = default;
    // Adds a validation (first call, evaluation index 1) or test (second,
    // index 2) set with the training set's columns.
    virtual bool addValidData(Dataset& data) = 0;
    virtual int32_t numClasses() const = 0;
    // "multi_logloss", "multi_error" (binary: "binary_logloss", "binary_error").
    virtual std::vector<std::string> evalNames() const = 0;
    // One boosting iteration; finished is set when it could not grow any
    // tree (that iteration is then not kept).
    virtual bool updateOneIter(bool& finished) = 0;
    // The metrics of evaluation set index (0 training, 1 validation, 2 test)
    // at the current iteration, in evalNames order.
    virtual bool getEval(int index, std::vector<double>& out) = 0;
    // Drops the last iteration.
    virtual bool rollbackOneIter() = 0;
    virtual int32_t numIterations() const = 0;
    // The model of all kept iterations in the stored tree text.
    virtual bool modelText(std::string& out) = 0;
    // Per feature, how many splits of the kept trees use it.
    virtual bool featureImportance(std::vector<int64_t>& out) = 0;
    // The library's own probabilities (or, with margins, the raw sums) for
    // rows of m.cols features (labels unused): rows × outputs, to check the
    // converted model and the metrics against.
    virtual bool predict(const Matrix& m, std::vector<double>& out, bool margins = false) = 0;
    virtual const std::string& lastError() const = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The data sets take what they need from m (move a matrix in that is not
    // needed afterwards: its values are not copied then). Validation and
    // test sets must have the training set's column count (checked when
    // added).
    virtual std::unique_ptr<Dataset> datasetFromMatrix(Matrix m, const std::vector<int32_t>& categorical) = 0;
    virtual std::unique_ptr<Dataset> datasetFromCsv(const std::string& path, const std::vector<int32_t>& categorical) = 0;
    virtual std::unique_ptr<Booster> createBooster(Dataset& train, const TrainParams& params) = 0;
    virtual const std::string& lastError() const = 0;
};

// The backend on the system's boosting library. Its data sets are built,
// binned and sketched with numThreads threads (the boosters use their own
// TrainParams::numThreads); the model does not depend on either count.
std::unique_ptr<Backend> makeLibraryBackend(int32_t numThreads = 1);

// The library's OpenMP threads spin for milliseconds whenever they wait; on
// a machine busy with other work the spinning threads take the cores the
// working ones need (a small training at 8 threads on a loaded 8-core
// machine: 14.5 s spinning, 0.7 s sleeping). This sets OMP_WAIT_POLICY to
// passive unless the user set it or GOMP_SPINCOUNT. The runtime reads it
// when the first backend loads the library. It changes the environment:
// call it first thing in main, while no other thread exists.
void preferPassiveLibraryThreads();

} // namespace gbdt
