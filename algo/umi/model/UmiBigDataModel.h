#pragma once

// The big-data UMI error models: one vector of PCR error factors mu for the
// branching-tree models, estimated from allele counts at many deeply
// covered sites instead of a fit per family size. At sites where nearly all
// reads agree, the share of families of n reads in which g reads disagree
// with the major allele grows linearly in n + 1 - g; the slopes become the
// factors, and a fitted exponential decay extends them to larger groups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/model/UmiAlleleCount.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiTraining.h"

namespace UMI_MODEL {

// Families of n = 2..8 at one site: F[n] families, C[n][k] of them with k
// observations away from the major state, S[n][k] their quality sums.
struct SiteSummary {
    int64_t F[9] = {};
    int64_t C[9][9] = {};
    int64_t S[9][9] = {};
    int64_t observations = 0;
    int64_t deletions = 0;
    int64_t insertions = 0;
};

// out[0] = 0; out[g] estimates the factor of an error shared by g reads.
void calc_mu_base(const std::vector<SiteSummary>& summaries, double out[8], int64_t Nx, bool bypass, bool debug,
                  double px);
void calc_mu_indel(const std::vector<SiteSummary>& summaries, double out[8], int64_t Nx, bool debug, double px);
// Turns the estimates (or borrowed factors scaled by out[1]) into mu; false
// when there is too little to fit, or out[1] cannot scale borrowed factors.
bool create_mu_model(const double out[8], const std::vector<double>* borrowed, std::vector<double>& mu, bool debug);
// Reads pcr_cycle_lb and pcr_cycle_ub again (read once, at first use); for tests.
void reloadBigDataEnvironment();

class UMIBaseErrorModelByBigData : public UMIBaseErrorModel {
public:
    explicit UMIBaseErrorModelByBigData(const UMIParam& settings)
        : UMIBaseErrorModel(settings, "UMIBaseErrorModelByBigData")
    {
    }
    // Fits mu from the sites and installs a new tree model; false (the old
    // one kept) when no usable estimate exists.
    bool train(const LocusAlleleCount& table);
    void trainRepeatModels(thread_coop*) override {}
    // Nothing is written for an untrained model.
    void save(const std::string& path) const override;
    void load(const std::string& path) override;
    std::unique_ptr<ErrorModel> newErrorModel(const double* params, int n) const override;
    std::unique_ptr<ErrorModel> fit(const std::vector<const Datum*>&, thread_coop*, double*) override { return nullptr; }
    // The datum's base observations onto the sites.
    void accumLocus(const ModelContext* ctx, const Datum& datum, LocusAlleleCount& table) const;
    const PCRAsBranchTreeBaseErrorModel* treeModel() const { return tree_; }

    std::vector<double> mu;
    std::vector<double> borrowedFactors;

private:
    void install(std::unique_ptr<PCRAsBranchTreeBaseErrorModel> m);
    const PCRAsBranchTreeBaseErrorModel* tree_ = nullptr; // owned by the main table
};

class UMIIndelErrorModelByBigData : public UMIIndelErrorModel {
public:
    explicit UMIIndelErrorModelByBigData(const UMIParam& settings)
        : UMIIndelErrorModel(settings, "UMIIndelErrorModelByBigData")
    {
    }
    bool train(const LocusAlleleCount& table);
    void trainRepeatModels(thread_coop*) override {}
    void save(const std::string& path) const override;
    void load(const std::string& path) override;
    std::unique_ptr<ErrorModel> newErrorModel(const double* params, int n) const override;
    std::unique_ptr<ErrorModel> fit(const std::vector<const Datum*>&, thread_coop*, double*) override { return nullptr; }
    void accumLocus(const ModelContext* ctx, const Datum& datum, LocusAlleleCount& table) const;
    const PCRAsBranchTreeIndelErrorModel* treeModel() const { return tree_; }

    std::vector<double> mu;
    std::vector<double> borrowedFactors;

private:
    void install(std::unique_ptr<PCRAsBranchTreeIndelErrorModel> m);
    const PCRAsBranchTreeIndelErrorModel* tree_ = nullptr;
};

} // namespace UMI_MODEL
