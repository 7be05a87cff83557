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
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/core/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace gbdt {
class Backend;
}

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
    // The twelve matrix files: for SNP then INDEL, for training, validation
    // and testing, the matrix then its weights. File k is type k / 6, data
    // set (k % 6) / 2, weights when k is odd.
    static constexpr int kMatrixFiles = 12;
    static std::string matrixSuffix(int k);

    class Engine;
    // One shard's part files, in the order of the twelve matrix files.
    struct Result : Algo::Result {
        std::string baseName;
        std::vector<std::string> paths;
    };

    VAZOvazaDiroz(const AlgoContext& ctx, int argc, char** argv);
    ~VAZOvazaDiroz() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // Reads the hyper-parameter file into p's two maps.
    void loadHyperParams(const std::string& path);
    // One line per bad entry on standard error, then InvalidArgument.
    void checkHyperParams(const HyperParams& map) const;
    // Reads the stencil; returns its model ID.
    std::string loadModelStencil(const std::string& path);
    // Writes the algo's model document to the output path.
    void saveModel();
    // Trains both models on the closed matrix files into the document and
    // saves it. RuntimeError "Model Training: ..." on failure.
    void trainModel(gbdt::Backend& backend);
    // The matrix files' paths, in the order above.
    const std::vector<std::string>& matrixPaths() const { return matPaths_; }
    const DNAModelData& featureSet() const { return featureSet_; }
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
    void writeDocument(const nlohmann::json& doc, AtomicOutput* out = nullptr) const;
    // Appends the file at path to `to` (named toPath), then removes it.
    void appendFile(const std::string& path, FILE* to, const std::string& toPath) const;
    // Appends the held rows of the later training VCFs to the matrices.
    void joinLaterRows();
    void removeLaterRows() noexcept;
    void closeMatrixFiles();
    void removeMatrixFiles() noexcept;

    Param p_;
    std::vector<std::unique_ptr<VCFCache>> truthReaders_, trainingReaders_; // null where a check failed
    std::vector<VCFHeader> truthHeaders_, trainingHeaders_;
    std::vector<int32_t> dbFlags_;
    DNAModelData featureSet_;
    std::vector<std::string> snpNames_, indelNames_;
    std::map<std::string, std::string> modelParams_;
    uint64_t version_ = kModelVersion;
    nlohmann::json doc_ = nlohmann::json::object();

    // Set up in init for a traversal run.
    AtomicOutput modelOut_;               // the model file, when one is trained
    std::string matBase_;                 // common beginning of the matrix paths
    std::vector<std::string> matPaths_;   // what finish leaves or removes
    std::vector<AtomicOutput> matOut_;    // out_mat 1 and 2: the kept files, renamed into place at the end
    std::vector<FILE*> matFiles_;
    std::string laterBase_;               // the temporary name the held rows' files start with
    std::vector<std::string> laterPaths_; // twelve per training VCF after the first
    std::vector<FILE*> laterFiles_;
    bool tempMatrices_ = false;           // out_mat 0: matPaths_ and matBase_ are ours to remove
};
