// The training backend on the system's boosting library (through its C
// API; the only file that includes the library's headers), and the
// conversion of its trees into the stored tree text.
//
// Where the library and the stored format's own trainer differ, the
// parameters are mapped so that one boosting step is the same step:
// the library's softmax hessian is 2p(1-p), the format's K/(K-1)·p(1-p), so
// for K classes the learning rate, L2 and minimum child weight are scaled by
// r = 2(K-1)/K (1.5 at four classes) and the split-gain floor divided by it.
//
// The library is opened on first use, not linked: the OpenMP runtime it
// brings reads its environment once, as it loads, and main chooses the
// threads' wait policy before that (preferPassiveLibraryThreads). Runs that
// train nothing do not load it at all.
#include <dlfcn.h>
#include <xgboost/c_api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtTrainer.h"
#include "algo/gbdt/LibraryTrainer_internal.h"
#include "base/Logger.h"

namespace gbdt {
namespace {

Logger logger("GbdtLibrary");
using json = nlohmann::json;

// The library's functions this file calls, looked up by their own names.
#define PEL_LIBRARY_FUNCTIONS(X)                                                                                       \
    X(XGBGetLastError)                                                                                                 \
    X(XGBRegisterLogCallback)                                                                                          \
    X(XGBSetGlobalConfig)                                                                                              \
    X(XGDMatrixCreateFromMat)                                                                                          \
    X(XGDMatrixCreateFromMat_omp)                                                                                      \
    X(XGDMatrixSetFloatInfo)                                                                                           \
    X(XGDMatrixSetStrFeatureInfo)                                                                                      \
    X(XGDMatrixFree)                                                                                                   \
    X(XGBoosterCreate)                                                                                                 \
    X(XGBoosterSetParam)                                                                                               \
    X(XGBoosterUpdateOneIter)                                                                                          \
    X(XGBoosterSlice)                                                                                                  \
    X(XGBoosterSaveModelToBuffer)                                                                                      \
    X(XGBoosterPredictFromDMatrix)                                                                                     \
    X(XGBoosterFree)

struct Library {
#define PEL_MEMBER(f) decltype(&::f) f = nullptr;
    PEL_LIBRARY_FUNCTIONS(PEL_MEMBER)
#undef PEL_MEMBER
    std::string error; // why it could not be loaded; empty once loaded
};

// The library's own log lines go to our logger, not to standard error.
void forwardLog(const char* msg) { logger.debug("%s", msg); }

Library loadLibrary()
{
    Library l;
    // Never closed: its OpenMP threads live as long as the process.
    void* h = dlopen(PEL_BOOSTING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        l.error = std::string("cannot load the boosting library: ") + (e ? e : PEL_BOOSTING_LIBRARY);
        return l;
    }
#define PEL_LOOKUP(f)                                                                                                  \
    if (l.error.empty() && !(l.f = reinterpret_cast<decltype(l.f)>(dlsym(h, #f))))                                     \
        l.error = "the boosting library " PEL_BOOSTING_LIBRARY " has no function " #f;
    PEL_LIBRARY_FUNCTIONS(PEL_LOOKUP)
#undef PEL_LOOKUP
    if (l.error.empty()) {
        l.XGBRegisterLogCallback(forwardLog);
        l.XGBSetGlobalConfig("{\"verbosity\":1}");
    }
    return l;
}

// Loaded by the first caller (a backend); other threads wait for it.
const Library& lib()
{
    static const Library l = loadLibrary();
    return l;
}

std::string libraryError()
{
    const char* e = lib().XGBGetLastError();
    return e && *e ? e : "unknown error in the boosting library";
}

std::string num(double v)
{
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The share of positive training rows (weighted when the rows have
// weights), as the library reads it back from its text; 1/2 only when the
// rows weigh nothing, where there is nothing to start from. A table of one
// class starts next to that class, as any other table starts at its share.
float binaryBaseProbability(const std::vector<float>& labels, const std::vector<float>& weights)
{
    double positive = 0, total = 0;
    for (size_t r = 0; r < labels.size(); ++r) {
        const double w = weights.empty() ? 1.0 : weights[r];
        positive += labels[r] > 0 ? w : 0.0;
        total += w;
    }
    if (!(total > 0)) return 0.5f;
    // Kept inside (0, 1) at float precision, where the library's margin is finite.
    return std::clamp(float(positive / total), 1e-6f, 1.0f - 1e-6f);
}

// The library's margin of a base probability, computed as it does (float).
double logisticMargin(float p) { return double(-std::log(1.0f / p - 1.0f)); }

class LibDataset final : public Dataset {
public:
    DMatrixHandle h = nullptr;
    size_t nrows = 0, ncols = 0;
    std::vector<float> labels, weights;
    std::vector<int32_t> categorical;
    std::vector<std::string> infos; // feature_infos of the stored format

    ~LibDataset() override
    {
        if (h) lib().XGDMatrixFree(h);
    }
    size_t rows() const override { return nrows; }
    size_t cols() const override { return ncols; }
    std::string err;
    bool setWeights(const std::vector<float>& w) override
    {
        if (w.size() != nrows) {
            err = std::to_string(w.size()) + " weights for " + std::to_string(nrows) + " rows";
            return false;
        }
        for (float x : w)
            if (!(x >= 0) || !std::isfinite(x)) {
                err = "weight " + num(x) + " is not a finite number from 0";
                return false;
            }
        if (lib().XGDMatrixSetFloatInfo(h, "weight", w.data(), w.size()) != 0) {
            err = libraryError();
            return false;
        }
        weights = w;
        return true;
    }
};

class LibBooster final : public Booster {
public:
    LibBooster(LibDataset& train, const TrainParams& p) : train_(train), p_(p) {}
    ~LibBooster() override
    {
        if (h_) lib().XGBoosterFree(h_);
    }

    bool init();
    bool addValidData(Dataset& data) override;
    int32_t numClasses() const override { return k_; }
    std::vector<std::string> evalNames() const override { return metricNames(p_.objective); }
    bool updateOneIter(bool& finished) override;
    bool getEval(int index, std::vector<double>& out) override;
    bool rollbackOneIter() override;
    int32_t numIterations() const override { return static_cast<int32_t>(iters_.size()); }
    bool modelText(std::string& out) override;
    bool featureImportance(std::vector<int64_t>& out) override;
    bool predict(const Matrix& m, std::vector<double>& out, bool margins) override;
    const std::string& lastError() const override { return err_; }

private:
    bool fail(const std::string& what)
    {
        err_ = what;
        return false;
    }
    bool setParam(const char* name, const std::string& value)
    {
        if (lib().XGBoosterSetParam(h_, name, value.c_str()) == 0) return true;
        return fail(std::string("parameter ") + name + ": " + libraryError());
    }
    bool lastIterationTrees(std::vector<ConvertedTree>& out);
    bool slice(int end);

    LibDataset& train_;
    TrainParams p_;
    BoosterHandle h_ = nullptr;
    int32_t k_ = 1; // trees per iteration
    double baseMargin_ = 0; // binary: the margin of base_score, which every row starts from
    bool updated_ = false;  // an iteration ran (kept or not)
    std::vector<LibDataset*> evals_; // index 1, 2
    std::vector<std::vector<ConvertedTree>> iters_;
    std::string err_;
};

bool LibBooster::init()
{
    const bool multi = p_.objective == Objective::Multiclass;
    k_ = multi ? p_.numClass : 1;
    if (multi && k_ < 2) return fail("a multiclass model needs at least 2 classes");
    for (size_t r = 0; r < train_.nrows; ++r) {
        const float y = train_.labels[r];
        if (!(y >= 0 && y < (multi ? k_ : 2) && y == std::floor(y)))
            return fail("training row " + std::to_string(r + 1) + " has the label " + num(y) + ", not a class from 0 to " +
                        std::to_string(multi ? k_ - 1 : 1));
    }
    if (lib().XGBoosterCreate(&train_.h, 1, &h_) != 0) return fail(libraryError());
    const double r = multi ? 2.0 * (k_ - 1) / k_ : 1.0;
    // Softmax starts from a margin of 0 (uniform; any constant cancels). The
    // logistic starts from the training rows' share of positives, as the
    // stored format's trainer does: a model that grows no tree then scores
    // that share, not 1/2.
    std::string baseScore = "0.5";
    if (!multi) {
        const float p = binaryBaseProbability(train_.labels, train_.weights);
        baseScore = num(double(p));
        baseMargin_ = logisticMargin(p);
    }
    const bool ok =
        setParam("objective", multi ? "multi:softprob" : "binary:logistic") &&
        (!multi || setParam("num_class", std::to_string(k_))) &&
        setParam("base_score", baseScore) && setParam("tree_method", "hist") && setParam("grow_policy", "lossguide") &&
        setParam("max_leaves", std::to_string(p_.numLeaves)) &&
        setParam("max_depth", std::to_string(p_.maxDepth <= 0 ? 0 : p_.maxDepth)) &&
        setParam("eta", num(p_.learningRate * r)) && setParam("alpha", num(p_.lambdaL1)) &&
        setParam("lambda", num(p_.lambdaL2 * r)) && setParam("min_child_weight", num(p_.minChildWeight * r)) &&
        setParam("gamma", num(p_.minSplitGain / r)) && setParam("colsample_bytree", num(p_.featureFraction)) &&
        setParam("subsample", num(p_.baggingFraction)) && setParam("seed", std::to_string(p_.seed)) &&
        setParam("nthread", std::to_string(p_.numThreads)) && setParam("max_cat_to_onehot", "4") &&
        (multi || setParam("scale_pos_weight", num(p_.scalePosWeight))) && setParam("validate_parameters", "1");
    return ok;
}

bool LibBooster::addValidData(Dataset& data)
{
    auto* d = dynamic_cast<LibDataset*>(&data);
    if (!d) return fail("the data set comes from another backend");
    if (evals_.size() == 2) return fail("a validation and a test set are already added");
    if (d->ncols != train_.ncols)
        return fail("the data set has " + std::to_string(d->ncols) + " features, the training set " +
                    std::to_string(train_.ncols));
    if (d->categorical != train_.categorical) return fail("the data set's categorical features differ from the training set's");
    evals_.push_back(d);
    return true;
}

bool LibBooster::slice(int end)
{
    BoosterHandle out = nullptr;
    if (lib().XGBoosterSlice(h_, 0, end, 1, &out) != 0) return fail(libraryError());
    lib().XGBoosterFree(h_);
    h_ = out;
    return true;
}

bool LibBooster::lastIterationTrees(std::vector<ConvertedTree>& out)
{
    const int n = static_cast<int>(iters_.size());
    BoosterHandle last = nullptr;
    if (lib().XGBoosterSlice(h_, n, n + 1, 1, &last) != 0) return fail(libraryError());
    bst_ulong len = 0;
    const char* buf = nullptr;
    const int rc = lib().XGBoosterSaveModelToBuffer(last, "{\"format\":\"ubj\"}", &len, &buf);
    std::string bytes = rc == 0 ? std::string(buf, len) : std::string();
    lib().XGBoosterFree(last);
    if (rc != 0) return fail(libraryError());
    std::string why;
    if (!convertLibraryModel(bytes, train_.categorical, out, why)) return fail(why);
    if (static_cast<int32_t>(out.size()) != k_)
        return fail("the iteration holds " + std::to_string(out.size()) + " trees, not " + std::to_string(k_));
    return true;
}

bool LibBooster::updateOneIter(bool& finished)
{
    finished = false;
    const int n = static_cast<int>(iters_.size());
    if (lib().XGBoosterUpdateOneIter(h_, n, train_.h) != 0) return fail(libraryError());
    updated_ = true;
    std::vector<ConvertedTree> trees;
    if (!lastIterationTrees(trees)) return false;
    const bool allStumps = std::all_of(trees.begin(), trees.end(), [](const ConvertedTree& t) { return t.leaves.size() == 1; });
    if (allStumps) { // nothing left to split on: the iteration adds only constants
        finished = true;
        return slice(n);
    }
    iters_.push_back(std::move(trees));
    return true;
}

bool LibBooster::rollbackOneIter()
{
    if (iters_.empty()) return fail("no iteration to roll back");
    if (!slice(static_cast<int>(iters_.size()) - 1)) return false;
    iters_.pop_back();
    return true;
}

bool LibBooster::getEval(int index, std::vector<double>& out)
{
    LibDataset* d = index == 0 ? &train_ : index >= 1 && size_t(index) <= evals_.size() ? evals_[size_t(index) - 1] : nullptr;
    if (!d) return fail("no evaluation set with index " + std::to_string(index));
    // Margins of all kept iterations; the library caches them per data set
    // and adds only the new trees on each call.
    const char* cfg = "{\"type\":1,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,\"strict_shape\":false}";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* margins = nullptr;
    if (iters_.empty()) { // no trees yet: every margin is the base
        std::vector<float> base(d->nrows * size_t(k_), float(baseMargin_));
        out = evalMetrics(p_.objective, k_, base.data(), d->labels.data(), d->weights.empty() ? nullptr : d->weights.data(),
                          d->nrows);
        return true;
    }
    if (lib().XGBoosterPredictFromDMatrix(h_, d->h, cfg, &shape, &dim, &margins) != 0) return fail(libraryError());
    size_t total = 1;
    for (bst_ulong i = 0; i < dim; ++i) total *= shape[i];
    if (total != d->nrows * size_t(k_)) return fail("the library returned " + std::to_string(total) + " margins");
    // The library's margins include its base margin.
    out = evalMetrics(p_.objective, k_, margins, d->labels.data(), d->weights.empty() ? nullptr : d->weights.data(),
                      d->nrows);
    return true;
}

bool LibBooster::modelText(std::string& out)
{
    Model m;
    m.numClass = k_;
    m.numTreePerIteration = k_;
    m.maxFeatureIdx = static_cast<int32_t>(train_.ncols) - 1;
    m.objective = p_.objective;
    m.sigmoid = 1;
    for (size_t f = 0; f < train_.ncols; ++f)
        m.featureNames.push_back(f < p_.featureNames.size() ? p_.featureNames[f] : "Column_" + std::to_string(f));
    m.featureInfos = train_.infos;
    for (const auto& it : iters_)
        for (const ConvertedTree& t : it) appendTree(m, t, p_.learningRate);
    // The stored format has no base score: the first iteration's tree
    // carries it in its leaves, and when training grew no tree a tree of
    // one leaf holds it alone (no training, no trees).
    if (baseMargin_ != 0 && updated_) {
        if (m.trees.empty()) {
            appendTree(m, ConvertedTree{{}, {baseMargin_}, {}, {}}, 1.0);
        } else {
            const Tree& first = m.trees.front();
            for (int32_t l = 0; l < first.numLeaves; ++l) m.leafValues[first.firstLeaf + size_t(l)] += baseMargin_;
        }
    }
    out = writeModelText(m);
    return true;
}

bool LibBooster::featureImportance(std::vector<int64_t>& out)
{
    out.assign(train_.ncols, 0);
    for (const auto& it : iters_)
        for (const ConvertedTree& t : it)
            for (const Node& n : t.nodes) ++out[size_t(n.feature)];
    return true;
}

bool LibBooster::predict(const Matrix& m, std::vector<double>& out, bool margins)
{
    if (m.cols != train_.ncols || m.values.size() != m.rows * m.cols) return fail("the rows do not have the training set's features");
    // Infinities as the data sets hold them (the library refuses them).
    std::vector<float> v(m.values);
    for (float& x : v)
        if (std::isinf(x)) x = x > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    DMatrixHandle d = nullptr;
    if (lib().XGDMatrixCreateFromMat(v.data(), m.rows, m.cols, std::numeric_limits<float>::quiet_NaN(), &d) != 0)
        return fail(libraryError());
    const char* cfg = margins ? "{\"type\":1,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,\"strict_shape\":false}"
                              : "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,\"strict_shape\":false}";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* probs = nullptr;
    bool ok = true;
    if (!train_.categorical.empty()) {
        std::vector<const char*> types(m.cols, "q");
        for (int32_t c : train_.categorical) types[size_t(c)] = "c";
        ok = lib().XGDMatrixSetStrFeatureInfo(d, "feature_type", types.data(), m.cols) == 0;
    }
    ok = ok && lib().XGBoosterPredictFromDMatrix(h_, d, cfg, &shape, &dim, &probs) == 0;
    if (ok) out.assign(probs, probs + m.rows * size_t(k_));
    else fail(libraryError());
    lib().XGDMatrixFree(d);
    return ok;
}

class LibBackend final : public Backend {
public:
    explicit LibBackend(int32_t numThreads) : threads_(std::max(numThreads, 1)) {}
    std::unique_ptr<Dataset> datasetFromMatrix(Matrix m, const std::vector<int32_t>& categorical) override;
    std::unique_ptr<Dataset> datasetFromCsv(const std::string& path, const std::vector<int32_t>& categorical) override
    {
        Matrix m;
        if (!readCsvMatrix(path, m, err_)) return nullptr;
        return datasetFromMatrix(std::move(m), categorical);
    }
    std::unique_ptr<Booster> createBooster(Dataset& train, const TrainParams& params) override
    {
        auto* d = dynamic_cast<LibDataset*>(&train);
        if (!d) {
            err_ = "the data set comes from another backend";
            return nullptr;
        }
        if (params.categorical != d->categorical) {
            err_ = "the parameters' categorical features differ from the training set's";
            return nullptr;
        }
        auto b = std::make_unique<LibBooster>(*d, params);
        if (!b->init()) {
            err_ = b->lastError();
            return nullptr;
        }
        return b;
    }
    const std::string& lastError() const override { return err_; }

private:
    int32_t threads_;
    std::string err_;
};

std::unique_ptr<Dataset> LibBackend::datasetFromMatrix(Matrix m, const std::vector<int32_t>& categoricalIn)
{
    // Every other object of this backend comes from a data set: this is
    // the one place that needs to find the library missing.
    if (!lib().error.empty()) {
        err_ = lib().error;
        return nullptr;
    }
    if (m.rows == 0 || m.cols == 0 || m.values.size() != m.rows * m.cols || m.labels.size() != m.rows) {
        err_ = "the matrix is empty or its sizes disagree";
        return nullptr;
    }
    std::vector<int32_t> categorical = categoricalIn;
    std::sort(categorical.begin(), categorical.end());
    categorical.erase(std::unique(categorical.begin(), categorical.end()), categorical.end());
    std::vector<uint8_t> isCat(m.cols, 0);
    for (int32_t c : categorical) {
        if (c < 0 || size_t(c) >= m.cols) {
            err_ = "categorical feature " + std::to_string(c) + " is not a column of the matrix";
            return nullptr;
        }
        isCat[size_t(c)] = 1;
    }
    // Taken from the values as given, infinities included.
    std::vector<std::string> infos = featureInfos(m, isCat);
    // The library refuses infinities; the largest float sorts the same way
    // against every split value it can choose. The matrix is ours: its
    // values change in place, as a copy of them costs more than the scan.
    const float big = std::numeric_limits<float>::max();
    for (size_t r = 0; r < m.rows; ++r) {
        float* row = m.values.data() + r * m.cols;
        for (size_t col = 0; col < m.cols; ++col) {
            if (isCat[col]) {
                // Categories are codes from 0. A missing or negative one would
                // take a side the stored format cannot express.
                if (!(row[col] >= 0 && row[col] < 16777216.0f)) {
                    err_ = "row " + std::to_string(r + 1) + " feature " + std::to_string(col) + ": the category " +
                           num(row[col]) + " is not a code from 0 to 16777215";
                    return nullptr;
                }
            } else if (std::isinf(row[col])) {
                row[col] = row[col] > 0 ? big : -big;
            }
        }
    }
    auto d = std::make_unique<LibDataset>();
    d->nrows = m.rows;
    d->ncols = m.cols;
    d->labels = std::move(m.labels);
    d->categorical = categorical;
    // The data set keeps this thread count for the work the library defers
    // to the first iteration (the quantile sketch and the binned copy),
    // so a single-threaded data set would make that part serial.
    if (lib().XGDMatrixCreateFromMat_omp(m.values.data(), m.rows, m.cols, std::numeric_limits<float>::quiet_NaN(), &d->h,
                                   threads_) != 0 ||
        lib().XGDMatrixSetFloatInfo(d->h, "label", d->labels.data(), m.rows) != 0) {
        err_ = libraryError();
        return nullptr;
    }
    if (!categorical.empty()) {
        std::vector<const char*> types(m.cols);
        for (size_t c = 0; c < m.cols; ++c) types[c] = isCat[c] ? "c" : "q";
        if (lib().XGDMatrixSetStrFeatureInfo(d->h, "feature_type", types.data(), m.cols) != 0) {
            err_ = libraryError();
            return nullptr;
        }
    }
    d->infos = std::move(infos);
    return d;
}

} // namespace

std::unique_ptr<Backend> makeLibraryBackend(int32_t numThreads) { return std::make_unique<LibBackend>(numThreads); }

void preferPassiveLibraryThreads()
{
    // A spin count of the user's own is a choice about waiting too.
    if (!std::getenv("GOMP_SPINCOUNT")) setenv("OMP_WAIT_POLICY", "passive", 0);
}

} // namespace gbdt
