#pragma once

// The savable UMI error models: a table of component models (Part of the
// error-model core) chosen by family size and by which read of a pair is
// called, optional repeat-category tables, the per-family selection
// ModelContext, and the model file. Training fills these tables; after
// training or loading a model is only read, from any thread.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/model/UmiErrorModel.h"

class Read;
class thread_coop;

namespace UMI_MODEL {

using ModelTable = std::vector<std::vector<ErrorModel*>>;

// One trained table: empty, one row of one model (pooled), or three rows by
// read flag whose entry k serves family size k + 2.
struct ModelSet {
    std::string name;
    std::vector<std::unique_ptr<ErrorModel>> models; // every component of the table
    ModelTable modelTable;                           // rows of pointers into `models`, null allowed
    void clear()
    {
        models.clear();
        modelTable.clear();
    }
};

// The component for a family of groupSize reads (or pairs) and a read flag;
// larger families use the largest trained size, untrained sizes fall back
// to smaller ones. Null when there is none.
ErrorModel* getErrorModel(const ModelTable& table, int groupSize, int readflag);

// One family's model selection; deleted by its user, the models belong to
// the UMIErrorModel.
struct ModelContext {
    explicit ModelContext(const ErrorModel* mainModel = nullptr, int32_t reserved = 0)
        : model(mainModel), reserved(reserved)
    {
    }
    const ErrorModel* model = nullptr;                          // columns outside repeats
    std::map<std::pair<int32_t, int32_t>, const ErrorModel*> rep_em; // by repeat category
    int64_t columnBegin = 0, columnEnd = 0;
    int32_t reserved = 0;
    int32_t states = 4;                         // states of the column vectors without a main model
    const std::vector<uint8_t>* rep_mask = nullptr; // non-null exactly when rep_em is not empty
    int32_t categoryLo = 1, categoryHi = 85;
};

class UMIErrorModel {
public:
    UMIErrorModel(const UMIParam& settings, const char* name) : settings_(settings), name_(name) {}
    virtual ~UMIErrorModel();
    UMIErrorModel(const UMIErrorModel&) = delete;
    UMIErrorModel& operator=(const UMIErrorModel&) = delete;

    bool empty() const { return main_.models.empty(); }
    virtual int32_t numStates() const = 0;
    // Writes the main table under a hidden name, renamed into place when
    // complete. Throws InvalidArgument.
    virtual void save(const std::string& path) const;
    // Reads a model file written by save for this class. Every malformed or
    // short file throws InvalidArgument "Failed to load model file ...".
    virtual void load(const std::string& path);
    std::unique_ptr<ModelContext> makeContext(int groupSize, int readflag) const;
    const ErrorModel* errorModel(int groupSize, int readflag) const
    {
        return getErrorModel(main_.modelTable, groupSize, readflag);
    }
    const UMIParam& getParam() const { return settings_; }
    const std::string& name() const { return name_; }
    virtual std::unique_ptr<ErrorModel> newErrorModel(const double* params, int n) const = 0;
    // One pooled component from explicit parameters (defaults when n does
    // not fit the class).
    virtual void setModelParams(const double* params, int n) = 0;
    virtual int32_t trainMode() const = 0;
    virtual int64_t minTrainDataSize() const = 0;

    const ModelSet& mainSet() const { return main_; }
    int32_t groupSizeLo() const { return groupLo_; }
    int32_t groupSizeHi() const { return groupHi_; }
    // Trained tables are installed through these (training, tests).
    ModelSet& mutableMainSet() { return main_; }
    void setGroupSizeRange(int32_t lo, int32_t hi)
    {
        groupLo_ = lo;
        groupHi_ = hi;
    }
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ModelSet>>& repeatSets() { return repeatSets_; }

    // ---- training (UmiTraining.cpp) ----
    struct Datum;
    struct DatumWithReads;
    struct DatumDummy;
    struct AccumItem;
    class ErrorOptimizeFunc;

    // Adds one family (its reads must outlive training); true when the
    // reads were kept as training data.
    virtual bool addData(const std::vector<Read*>& family);
    // The repeat-category tables (when max_rep_unit_len is set), then the
    // main table.
    virtual void trainRepeatModels(thread_coop* pool);
    void train(thread_coop* pool, ModelSet& target);
    virtual std::unique_ptr<ErrorModel> fit(const std::vector<const Datum*>& datums, thread_coop* pool,
                                            double* rate) = 0;
    virtual std::unique_ptr<AccumItem> newAccumItem(int32_t k) const = 0;
    virtual void accumDatum(const ErrorModel& model, const Datum& datum, AccumItem& item) const = 0;
    size_t trainingDataSize() const { return data_.size(); }
    void clearTrainingData() { data_.clear(); }
    // Objective evaluations of all fits so far.
    int64_t evaluations() const { return evaluations_; }

protected:
    void installOne(std::unique_ptr<ErrorModel> m);
    // Points ctx at the model being fitted: in a repeat fit as the current
    // category's model over the datum's repeat columns, else as the main
    // model. Returns the datum's repeat columns (repeat fits) or 0; a repeat
    // fit with none has nothing to add.
    int32_t fitContext(ModelContext& ctx, const ErrorModel& model, const DatumWithReads& d) const;
    // Writes the name field and then payload(f) under a hidden name, renamed
    // into place when complete. Throws InvalidArgument.
    void writeModelFile(const std::string& path, const std::function<bool(FILE*)>& payload) const;
    // Opens the file, checks that its name field is this class's and reads
    // the rest with payload(f). Throws InvalidArgument "Cannot open file ..."
    // or, when payload fails, "Failed to load model file ...".
    void readModelFile(const std::string& path, const std::function<bool(FILE*)>& payload);
    friend class ErrorOptimizeFunc;

    // Datums are complete only in the training unit: deleted out of line.
    struct DatumDeleter {
        void operator()(Datum* d) const;
    };
    std::vector<std::unique_ptr<Datum, DatumDeleter>> data_;
    int64_t evaluations_ = 0;

    UMIParam settings_;
    std::string name_;
    int32_t groupLo_ = 0, groupHi_ = 0;
    ModelSet main_;
    int32_t repeatTraining_ = 0;
    int32_t categoryLo_ = 1, categoryHi_ = 85;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ModelSet>> repeatSets_;
};

class UMIBaseErrorModel : public UMIErrorModel {
public:
    using UMIErrorModel::UMIErrorModel;
    int32_t numStates() const override { return 4; }
    std::unique_ptr<ErrorModel> newErrorModel(const double* params, int n) const override;
    void setModelParams(const double* params, int n) override;
    int32_t trainMode() const override { return settings_.err_model_train_mode; }
    int64_t minTrainDataSize() const override { return int64_t(settings_.err_model_min_train_data_size); }
    std::unique_ptr<ErrorModel> fit(const std::vector<const Datum*>& datums, thread_coop* pool, double* rate) override;
    std::unique_ptr<AccumItem> newAccumItem(int32_t k) const override;
    void accumDatum(const ErrorModel& model, const Datum& datum, AccumItem& item) const override;
};

class UMIIndelErrorModel : public UMIErrorModel {
public:
    using UMIErrorModel::UMIErrorModel;
    int32_t numStates() const override { return 2 * settings_.indel_err_cutoff + 2; }
    std::unique_ptr<ErrorModel> newErrorModel(const double* params, int n) const override;
    void setModelParams(const double* params, int n) override;
    int32_t trainMode() const override { return settings_.indel_err_model_train_mode; }
    int64_t minTrainDataSize() const override { return int64_t(settings_.indel_err_model_min_train_data_size); }
    bool addData(const std::vector<Read*>& family) override;
    std::unique_ptr<ErrorModel> fit(const std::vector<const Datum*>& datums, thread_coop* pool, double* rate) override;
    std::unique_ptr<AccumItem> newAccumItem(int32_t k) const override;
    void accumDatum(const ErrorModel& model, const Datum& datum, AccumItem& item) const override;
    const double* weights = nullptr; // per-state factors handed to every component; not owned
};

// An empty component of a table of the named class, to be read from a file.
std::unique_ptr<ErrorModel> componentFor(const std::string& setName);

// Creates the class named in the file and loads it. Throws InvalidArgument
// ("Cannot open file ..." or "Failed to load model file ...").
std::unique_ptr<UMIErrorModel> loadErrorModel(const UMIParam& settings, const std::string& path);

} // namespace UMI_MODEL
