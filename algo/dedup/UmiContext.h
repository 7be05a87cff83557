#pragma once

// The UMI state of duplicate marking: the settings of the strand and the
// duplex consensus, the error models and the callers built on them, the
// barcode correction model, the consensus statistics and a reference window
// for polishing consensus records. The owning algo builds one context; each
// engine works on a copy that shares the models, callers and barcode model.
// Families of a batch become consensus records (or representatives), named
// and tagged, with the other members written back as duplicates.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/consensus/UMIConsensusCaller.h"
#include "algo/umi/group/ReadCluster.h"
#include "algo/umi/model/UmiDepthCount.h"
#include "algo/umi/model/UmiModel.h"

struct bam1_t;
class FAHandle;
class Read;
class ReadGroup;
class ReadFileHeader;
class thread_coop;
class BarcodeECCModelBase;
class VCFHeader;
namespace UMI_MODEL {
class UMIBaseErrorModel;
class UMIIndelErrorModel;
} // namespace UMI_MODEL

struct UmiConsensusStats {
    ConsensusCounts strand;             // nobs, nsub, ndel, nins of the strand consensus
    ConsensusCounts duplex;             // the same of the duplex consensus
    std::map<int32_t, int64_t> groupSize;  // family size -> families
    std::map<int32_t, int64_t> duplexStat; // 1 one strand, 2 both, 3 strand digit 2 or unreadable; +30 with such reads
    int64_t necc[5] = {0, 0, 0, 0, 0};     // barcode corrections by edits, [1..4]
    int64_t badStrandDigit = 0;            // duplex reads without a strand digit of 0, 1 or 2

    void merge(const UmiConsensusStats& other);
    // Histograms to `file`, the rates and corrections to `err`.
    void print(FILE* file, FILE* err = stderr) const;
};

using ConsensusOutput = std::deque<std::pair<bam1_t*, const ReadGroup*>>;

class UmiContext {
public:
    explicit UmiContext(const ReadFileHeader* header);
    ~UmiContext();
    UmiContext(const UmiContext&) = delete;
    UmiContext& operator=(const UmiContext&) = delete;

    // Builds the callers, the duplex settings and the barcode model from the
    // models the owner set. Once, after the fields are set.
    void init();
    // The engine's copy: same settings and shared parts, its own statistics,
    // window and training counts.
    std::unique_ptr<UmiContext> copyForEngine() const;

    // Reference bases of [start - 10, end + 10) on the contig, cut at the
    // contig's end. Throws RuntimeError naming contig and range when the
    // contig is unknown to the reference or cannot be read.
    void loadReferenceWindow(FAHandle& ref, const char* contig, int64_t start, int64_t end);
    void polishRecord(bam1_t* record) const;

    // Consensus records (or representatives) of the batch's families with
    // their duplicates, appended to out in family order whatever the pool.
    void consensusClusters(std::vector<PairedReadCluster>& pairs, std::vector<SingleReadCluster>& singles,
                           int64_t emitStart, int64_t countStart, int64_t end, std::set<Read*>& readSet,
                           ConsensusOutput& out, thread_coop* pool);

    // ---- models from files (UmiModelLoad.cpp) ----
    // Sets the models of the header's "consensus_mod_1" (base) to
    // "consensus_mod_4" (duplex indel) lines, each a Base64 model file
    // passed through a temporary file in tempDir, then calls init(). A line
    // that is not clean Base64, is too large or does not load as a model of
    // its kind throws RuntimeError "Failed to load model file" naming the
    // line's key; the temporary file is removed on every path.
    void loadModelsFromHeader(const VCFHeader& scoreHeader);
    // The same from prefix + ".base", ".indel", ".duplex.base" and
    // ".duplex.indel"; absent files leave their model unset, but the base
    // model must exist.
    void loadModels(const std::string& prefix);

    bool isCopy = false;
    const ReadFileHeader* header = nullptr;
    UMIParam param;
    UMIParam duplexParam;
    int32_t eccDist = 1;
    int32_t debug = 0;
    int32_t polishMode = 1;
    int32_t rmdup = 0;
    std::string name;
    std::string tempDir;
    std::shared_ptr<UMI_MODEL::UMIBaseErrorModel> baseModel;
    std::shared_ptr<UMI_MODEL::UMIIndelErrorModel> indelModel;
    std::shared_ptr<UMIConsensusCaller> caller;
    std::shared_ptr<UMI_MODEL::UMIBaseErrorModel> duplexBaseModel;
    std::shared_ptr<UMI_MODEL::UMIIndelErrorModel> duplexIndelModel;
    std::shared_ptr<UMIConsensusCaller> duplexCaller;
    std::shared_ptr<BarcodeECCModelBase> barcodeModel;
    UmiConsensusStats stats;
    int32_t refStart = 0, refEnd = 0;
    std::vector<char> refBases;

    // ---- training of the score pass (UmiLocusCounts.cpp, UmiModelTrain.cpp) ----
    // Owned by each context; an engine's copy starts with none.
    std::unique_ptr<UMI_MODEL::LocusDepthCount> depthCount;
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> alleleCount;

    // An empty allele table over the deep runs of the window [start, end),
    // from reads (at least model_locus_min_depth of them) near it; null when
    // the window has no training site. Sets err_model_train_min_base_qual.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> collectLocusCounts(int64_t start, int64_t end,
                                                                    const std::vector<Read*>& reads,
                                                                    thread_coop* pool);
    // Adds the evidence of the families of two or more reads to alleleCount
    // (barcode-corrected first when there is a barcode model).
    void accumLocus(const std::vector<PairedReadCluster>& pairs, const std::vector<SingleReadCluster>& singles,
                    thread_coop* pool);
    // depthCount and alleleCount from a file of raw int32 site counts over
    // the intervals. Throws RuntimeError.
    void loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& intervals, const std::string& path);
    // Trains from alleleCount and saves the models as prefix.base, .indel,
    // .duplex.base and .duplex.indel.
    void trainModels(const std::string& prefix);
    // Trains from alleleCount and adds each model file, Base64-encoded, as
    // the header line consensus_mod_1 .. consensus_mod_4.
    void writeModelHeader(VCFHeader& header);

private:
    struct Batch {
        ConsensusOutput out;
        UmiConsensusStats stats;
        std::vector<Read*> representatives;
    };
    void consensusOnePair(std::vector<PairedReadCluster>& families, size_t first, size_t last, int64_t emitStart,
                          int64_t countStart, int64_t end, Batch& batch) const;
    void consensusOneSingle(std::vector<SingleReadCluster>& families, size_t first, size_t last, int64_t emitStart,
                            int64_t countStart, int64_t end, Batch& batch) const;
    void callPairFamily(const PairedReadCluster& family, const std::string& label, std::deque<bam1_t*>& fam,
                        std::vector<Read*>* representatives, UmiConsensusStats& st, bool skipOverlap) const;
    int callDuplexPairFamily(const PairedReadCluster& family, const std::string& label, std::deque<bam1_t*>& fam,
                             UmiConsensusStats& st, bool skipOverlap) const;
    void callSingleFamily(const SingleReadCluster& family, const std::string& label, std::deque<bam1_t*>& fam,
                          std::vector<Read*>* representatives, UmiConsensusStats& st) const;
    int callDuplexSingleFamily(const SingleReadCluster& family, const std::string& label, std::deque<bam1_t*>& fam,
                               UmiConsensusStats& st) const;
    int strandGroup(const Read* read, UmiConsensusStats& st) const;
    void duplexFromStrands(const std::string& label, ConsensusWindow span, std::deque<bam1_t*>& fam, size_t mark,
                           int c0, int c1, std::vector<ConsensusTrace>& ev0, std::vector<ConsensusTrace>& ev1,
                           UmiConsensusStats& st) const;
    void emitFamily(std::deque<bam1_t*>& fam, const std::string& barcode, int64_t emitStart, int64_t end,
                    const ReadGroup* rg, Batch& batch) const;
    void writeDuplicates(const std::vector<Read*>& members, const std::vector<Read*>& representatives,
                         const std::string& barcode, int64_t emitStart, int64_t end, const ReadGroup* rg,
                         Batch& batch) const;
    std::string prefix() const;
};

// Whether a score file header carries the base model line
// ("consensus_mod_1"), which puts Dedup in consensus mode.
bool hasConsensusModel(const VCFHeader& scoreHeader);

// Whether the environment asks for names without the read name
// (skip_group_index non-zero); read once.
bool umiSkipGroupIndex();

// Reads model_locus_min_depth and model_combine_overlap again (read once,
// at first use); for tests.
void reloadLocusCountEnvironment();

// The duplex models from the 21 duplex training counters, with the strand
// models' per-group rates (mu) when known; each may come back null.
struct DuplexModels {
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModel> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModel> indel;
};
// Adds the whole model file at path, Base64-encoded on one line, as the
// header line consensus_mod_n; false when it is empty or cannot be read.
bool embedModelFile(VCFHeader& header, int n, const std::string& path);

DuplexModels deriveDuplexModels(const UMIParam& param, const int64_t* counters, const std::vector<double>* baseRates,
                                const std::vector<double>* indelRates);
