#pragma once

// The candidate model of DiveZadaRE: a binary tree classifier over ten
// features of a candidate, the feature rows it reads (also the lines of the
// training tables), and the model document sealed in a model file.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/sv/longread/SvCandidate.h"
#include "readdata/ref/Contig.h"

// One candidate's features. flag: bit 0 (1) in a truth region, bit 1 (2)
// near a truth SV, bit 2 (4) that SV's size agrees; 1 is a negative
// example, 7 a positive one, other values take no part in training.
struct SvFeatureRow {
    std::string label; // "contig:pos0-pos1"
    int32_t type = 0;  // 1 insertion-like
    int32_t len = 0;
    int32_t cnt = 0;
    int32_t dp = 0;
    double var_pos0 = 0, var_pos1 = 0, var_svlen = 0;
    double var_pos0_r = 0, var_pos1_r = 0, var_svlen_r = 0;
    int32_t flag = 0;
    int32_t predict = 0; // 1: the model keeps the candidate
};

// Rows never move once stored.
using SvFeatureTable = std::deque<SvFeatureRow>;

constexpr int kSvFeatureCount = 10;
const std::vector<std::string>& allFeatureNames();

struct SvModelFeature {
    int32_t index = 0; // into allFeatureNames()
    bool categorical = false;
};

// Current version of the model document; newer ones are refused.
constexpr uint64_t kSvModelVersion = 20220801;

class SvCandidateModel {
public:
    // All ten features, no trees, version 0.
    SvCandidateModel();

    std::string model_id;
    uint64_t model_version = 0;
    std::vector<SvModelFeature> features; // ascending catalogue index
    std::map<std::string, std::string> other_options;

    bool hasBooster() const { return booster_ != nullptr; }
    const gbdt::Model* booster() const { return booster_.get(); }
    // The tree text as stored (without the NUL the document adds).
    const std::string& boosterText() const { return boosterText_; }
    // Takes a tree text: it must read as binary trees with a sigmoid that
    // use only the model's features. False with the reason in why.
    bool setBooster(const std::string& text, std::string& why);
    void clearBooster();

private:
    std::unique_ptr<gbdt::Model> booster_;
    std::string boosterText_;
};

// Fills label, type, len, cnt, dp and the variance fields; flag and
// predict are left alone.
void makeFeatureRow(const std::vector<Contig>& contigs, int32_t maxSvSize, const SVCandidate& c, SvFeatureRow& row);

// The ten raw features in catalogue order.
void rawFeatures(const SvFeatureRow& row, double out[kSvFeatureCount]);

// Rebuilds the feature list from names (empty: all ten), in catalogue order;
// names outside the catalogue are ignored.
void selectFeatures(SvCandidateModel& model, const std::set<std::string>& names);
// "0" with all ten features: the positions of the categorical ones.
std::string categoricalFeatureList(const SvCandidateModel& model);

// Plain mode: every row; training mode: the flag-1 rows, then the flag-7
// rows. X gets n × k values; returns n.
size_t buildFeatureMatrix(const SvCandidateModel& model, const SvFeatureTable& table, bool training,
                          std::vector<double>& X);
// Training-mode labels: 0 per flag-1 row, then 1 per flag-7 row.
void buildLabels(const SvFeatureTable& table, std::vector<float>& Y);
// Scores the rows (every score 1 without trees) and sets their predict.
void predict(const SvCandidateModel& model, SvFeatureTable& table, bool training);
void storePredictions(SvFeatureTable& table, const std::vector<double>& scores, bool training);

// Pieces between the separators: "a,,b" gives a, "", b; ",a" gives "", a;
// "a," gives a.
std::vector<std::string> splitText(const std::string& text, char c);

// The compact JSON document of a model (keys in byte order).
std::string modelDocument(const SvCandidateModel& model);
// Writes the sealed model file under a hidden name and renames it into
// place; a failure leaves an earlier file as it was.
void saveModel(const SvCandidateModel& model, const std::string& path);
// Fills a fresh model from a document; the messages name path.
void readModelDocument(SvCandidateModel& model, const std::string& json, const std::string& path);
// Reads a sealed model file into a fresh model.
void loadModel(SvCandidateModel& model, const std::string& path);

// The call stage's settings a model's other_options may carry: call_mode
// a decimal integer, group_mode one of 0 to 2. Training checks them by the
// same rule, so that it never writes a model every call refuses. A bad
// value throws "DiveZadaRE: <source> is invalid, ..." (source: "The model
// file m.model", say).
struct SvCallOptions {
    std::optional<int32_t> callMode, groupMode;
};
SvCallOptions readCallOptions(const std::map<std::string, std::string>& options, const std::string& source);

extern const char* const kFeatureTableHeader;
void writeFeatureRow(const SvFeatureRow& row, FILE* out);
std::string featureRowLine(const SvFeatureRow& row);
// One line without its line feed; false (after a message) with fewer than
// 13 fields.
bool parseFeatureRow(const std::string& line, SvFeatureRow& row);
// Appends the rows of one table; false when the reading stopped early.
bool readFeatureTable(const std::string& path, SvFeatureTable& table);

struct SvEvaluation {
    int64_t counts[4] = {0, 0, 0, 0}; // (flag 1, predict 0), (1, 1), (7, 0), (7, 1)
    int64_t n = 0;
    double score = 0; // the fraction of counted rows predicted wrongly
};
SvEvaluation evaluateRows(const SvFeatureTable& table);
