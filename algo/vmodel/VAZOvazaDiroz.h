#pragma once

// VAZOvazaDiroz trains the SNP and indel variant models of a sealed model
// file from labelled VCF records. Run without reads or a reference it packs
// a plain parameter document (and the model texts it names) into a sealed
// model file instead.
//
// This file holds the construction: options, the hyper-parameter file, the
// model stencil, the checks of the training inputs and the two writers of
// the model document.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/core/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class VAZOvazaDiroz : public Algo {
public:
    using HyperParams = std::unordered_map<std::string, std::string>;

    struct Param {
        std::vector<std::string> truthFiles;    // one per --truth, in order
        std::vector<std::string> trainingFiles; // one per --vcf, in order
        std::vector<float> weights;             // one per training file (1.0 each when none is given)
        HyperParams snpHyperParams;             // shared settings and the "SNP" section
        HyperParams indelHyperParams;           // shared settings and the "INDEL" section
        std::string holdout;                    // contig held out for testing; empty: none
        std::string output;                     // the model file to write
        int32_t outMat = 0;                     // 0 train, 1 keep the matrices only, 2 both
    };

    static constexpr uint64_t kModelVersion = 20220301;

    VAZOvazaDiroz(const AlgoContext& ctx, int argc, char** argv);
    ~VAZOvazaDiroz() override;

    void init() override;
    void merge(const Shard& shard, Result* result) override;
    Engine* newEngine(const AlgoContext& ctx) override;

    // Reads the hyper-parameter file into p's two maps.
    void loadHyperParams(const std::string& path);
    // One line per bad entry on standard error, then InvalidArgument.
    void checkHyperParams(const HyperParams& map) const;
    // Reads the stencil; returns its model ID.
    std::string loadModelStencil(const std::string& path);
    // Writes the algo's model document to the output path.
    void saveModel() const;
    // Packs a parameter document (read from paramPath) into the output path.
    void saveModelFromParam(const nlohmann::json& doc, const std::string& paramPath) const;

    const Param& param() const { return p_; }
    const nlohmann::json& document() const { return doc_; }
    const std::vector<std::string>& snpFeatureNames() const { return snpNames_; }
    const std::vector<std::string>& indelFeatureNames() const { return indelNames_; }
    uint64_t modelVersion() const { return version_; }
    const std::vector<int32_t>& dbFlags() const { return dbFlags_; }

private:
    void parseOptions(int argc, char** argv, std::string& paramPath, std::string& stencilPath,
                      std::string& hyperPath);
    // Problems found in the inputs, one message each.
    void checkInputs(const std::string& modelId, std::vector<std::string>& problems);
    void writeDocument(const nlohmann::json& doc) const;

    Param p_;
    std::vector<std::unique_ptr<VCFCache>> truthReaders_, trainingReaders_; // null where a check failed
    std::vector<VCFHeader> truthHeaders_, trainingHeaders_;
    std::vector<int32_t> dbFlags_;
    DNAModelData featureSet_;
    std::vector<std::string> snpNames_, indelNames_;
    std::map<std::string, std::string> modelParams_;
    uint64_t version_ = kModelVersion;
    nlohmann::json doc_ = nlohmann::json::object();
};
