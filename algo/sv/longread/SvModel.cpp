/*
 * Scores structural-variant candidates with a boosted-tree model and keeps the model and its
 * training tables on disk. A candidate becomes a feature row; the model's feature list picks the
 * columns of a matrix from the rows, the trees score it, and the scores go back into the rows as 0
 * or 1. Matrix, labels and stored predictions share one row traversal, which is what keeps them
 * aligned. A model is a JSON document whose features must be selected before its trees are
 * accepted. Tables are comma-separated text with a fixed header.
 */
#include "algo/sv/longread/SvModel.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "algo/gbdt/GbdtPredictor.h"
#include "algo/vmodel/ModelFile.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"

namespace {

using json = nlohmann::json;

const char* const kAlgo = "DiveZadaRE";

// Lets a unique_ptr close the stream on every way out, exceptions included; unique_ptr does not
// call it for a null stream.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

// Has to list the columns in the order featureRowLine writes and parseFeatureRow reads them;
// readFeatureTable compares the whole line, so changing it rejects existing tables.
const char* const kFeatureTableHeader =
    "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict";

// A name's position here is the index stored in SvModelFeature and the slot rawFeatures fills, so
// the two orders must change together.
const std::vector<std::string>& allFeatureNames()
{
    static const std::vector<std::string> names = {"type",      "len",       "cnt",        "dp",         "var_pos0",
                                                   "var_pos1",  "var_svlen", "var_pos0_r", "var_pos1_r", "var_svlen_r"};
    return names;
}

// ---- the model record ---------------------------------------------------------

SvCandidateModel::SvCandidateModel()
{
    // An empty name set selects the whole catalogue, so a new model starts with all ten features.
    selectFeatures(*this, {});
}

// Select the features first: the trees are checked against their number, so with four features a
// highest index of 3 passes and 4 is refused. The new trees are installed after the last check, so
// a refusal leaves the current booster as it was.
bool SvCandidateModel::setBooster(const std::string& text, std::string& why)
{
    auto m = std::make_unique<gbdt::Model>();
    try {
        *m = gbdt::readModelText(text);
    } catch (const Exception& e) {
        why = e.what();
        return false;
    }
    // Predictions are cut at 0.5 with one score per row, which takes a single probability output.
    if (m->objective != gbdt::Objective::Binary || m->numOutputs() != 1) {
        why = "the trees are not binary trees with a sigmoid";
        return false;
    }
    // The rows hold only the model's features; a wider tree would read past them.
    if (m->maxFeatureIdx >= int32_t(features.size())) {
        why = "the trees read feature " + std::to_string(m->maxFeatureIdx) + " of a model with " +
              std::to_string(features.size()) + " features";
        return false;
    }
    booster_ = std::move(m);
    // Drops everything from the first NUL on. modelDocument appends one when saving, so loading
    // and saving again does not pile them up.
    boosterText_ = text.substr(0, text.find('\0'));
    return true;
}

// Trees and text are dropped together, so a cleared booster leaves no stale text behind.
void SvCandidateModel::clearBooster()
{
    booster_.reset();
    boosterText_.clear();
}

// ---- feature rows -------------------------------------------------------------

void makeFeatureRow(const std::vector<Contig>& contigs, int32_t maxSvSize, const SVCandidate& c, SvFeatureRow& row)
{
    // Only the first contig is named, even when the ends lie on two. contig0 must be a valid
    // index, and snprintf cuts a label at 127 characters.
    char label[128];
    std::snprintf(label, sizeof label, "%s:%d-%d", contigs[size_t(c.contig0)].name, int(c.pos0), int(c.pos1));
    row.label = label;
    if (c.split) {
        // Starting values for split candidates whose length cannot be worked out from the two
        // positions, such as ends on different contigs.
        row.len = maxSvSize;
        row.type = 0;
        if (c.contig0 == c.contig1 && c.neg0 != c.neg1) {
            const int32_t span = int32_t(c.pos1 - c.pos0);
            // Unsigned subtraction wraps where the signed one would be undefined on overflow. With
            // pos0 1000, pos1 1200 and len 500, the span is 200 and d is 300, giving type 1 and
            // length 300. With len 50, d is -150, so the type stays 0 and the length is 150,
            // provided the span is below maxSvSize.
            const int32_t d = int32_t(uint32_t(c.len) - uint32_t(span));
            if (d > 0) {
                row.len = d;
                row.type = 1;
            } else if (span < maxSvSize) {
                row.len = int32_t(uint32_t(span) - uint32_t(c.len));
            }
        }
    } else {
        row.type = 0;
    }
    row.cnt = c.support;
    // Mean of the depths that are not zero, in integer division: 30, 0, 20, 10, 0 gives 60 / 3 =
    // 20. All zeros give 0 rather than a division by zero.
    const uint64_t depths[5] = {c.cov_near0, c.cov_near1, c.cov_far0, c.cov_far1, c.cov_mid};
    uint64_t sum = 0, nonZero = 0;
    for (uint64_t v : depths) {
        sum += v;
        nonZero += v != 0;
    }
    row.dp = nonZero ? int32_t(sum / nonZero) : 0;
    row.var_pos0 = c.sd_pos0;
    row.var_pos1 = c.sd_pos1;
    row.var_svlen = c.sd_len;
    // Guards the divisions; for a length of 0 the three ratios keep the values the row came in
    // with.
    if (row.len > 0) {
        row.var_pos0_r = row.var_pos0 / double(row.len);
        row.var_pos1_r = row.var_pos1 / double(row.len);
        row.var_svlen_r = row.var_svlen / double(row.len);
    }
}

// The values must stand in the order of allFeatureNames, since columns are picked from this array
// by catalogue index.
void rawFeatures(const SvFeatureRow& r, double out[kSvFeatureCount])
{
    const double v[kSvFeatureCount] = {double(r.type), double(r.len), double(r.cnt), double(r.dp), r.var_pos0,
                                       r.var_pos1,     r.var_svlen,   r.var_pos0_r,  r.var_pos1_r, r.var_svlen_r};
    std::memcpy(out, v, sizeof v);
}

// Columns follow the catalogue, not the order of the names: "dp" and "len" give len, then dp.
// Unknown names are ignored, so a set holding nothing else leaves the model without features.
void selectFeatures(SvCandidateModel& model, const std::set<std::string>& names)
{
    model.features.clear();
    const std::vector<std::string>& all = allFeatureNames();
    for (int32_t i = 0; i < kSvFeatureCount; ++i) {
        if (!names.empty() && !names.count(all[size_t(i)])) continue;
        model.features.push_back({i, all[size_t(i)] == "type"});
    }
}

// Lists column positions within this model, not catalogue indexes. "type" leads the catalogue, so
// the result is "0" when it is selected and empty when it is not.
std::string categoricalFeatureList(const SvCandidateModel& model)
{
    std::string out;
    for (size_t p = 0; p < model.features.size(); ++p)
        if (model.features[p].categorical) out += std::to_string(p) + ",";
    if (!out.empty()) out.pop_back();
    return out;
}

namespace {

// The rows a matrix holds, in its order.
template <class Table, class F>
void forMatrixRows(Table& table, bool training, F&& f)
{
    // Outside training each row counts, in table order.
    if (!training) {
        for (auto& r : table) f(r);
        return;
    }
    // Training takes the flag 1 rows first, then the flag 7 rows, and leaves out other flags:
    // flags 7, 1, 0, 7 are visited as rows 1, 0, 3.
    for (int32_t flag : {1, 7})
        for (auto& r : table)
            if (r.flag == flag) f(r);
}

} // namespace

// X is filled row by row, with model.features.size() values in each; the return value is the
// number of rows.
size_t buildFeatureMatrix(const SvCandidateModel& model, const SvFeatureTable& table, bool training,
                          std::vector<double>& X)
{
    X.clear();
    size_t n = 0;
    double raw[kSvFeatureCount];
    forMatrixRows(table, training, [&](const SvFeatureRow& r) {
        rawFeatures(r, raw);
        for (const SvModelFeature& f : model.features) X.push_back(raw[f.index]);
        ++n;
    });
    return n;
}

// Walks the rows as the training matrix does, so Y[i] belongs to matrix row i. Flag 7 is the
// positive class, flag 1 the negative.
void buildLabels(const SvFeatureTable& table, std::vector<float>& Y)
{
    Y.clear();
    forMatrixRows(table, true, [&](const SvFeatureRow& r) { Y.push_back(r.flag == 7 ? 1.0f : 0.0f); });
}

void predict(const SvCandidateModel& model, SvFeatureTable& table, bool training)
{
    std::vector<double> X;
    const size_t n = buildFeatureMatrix(model, table, training, X);
    if (n == 0) return;
    // Without a booster these scores stand, so each visited row is predicted 1.
    std::vector<double> scores(n, 1.0);
    if (model.hasBooster()) {
        const size_t k = model.features.size();
        gbdt::Predictor p(*model.booster());
        p.predict(X.data(), n, k, scores.data());
    }
    storePredictions(table, scores, training);
}

// Needs one score per visited row, and the training value the matrix was built with, or scores
// land on the wrong rows. A score of exactly 0.5 gives 0; rows not visited keep their prediction.
void storePredictions(SvFeatureTable& table, const std::vector<double>& scores, bool training)
{
    size_t i = 0;
    forMatrixRows(table, training, [&](SvFeatureRow& r) { r.predict = scores[i++] > 0.5 ? 1 : 0; });
}

// ---- the model document -------------------------------------------------------

std::vector<std::string> splitText(const std::string& text, char c)
{
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find(c, b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::string modelDocument(const SvCandidateModel& model)
{
    json doc = json::object();
    doc["model_id"] = model.model_id;
    doc["model_version"] = model.model_version;
    std::string names;
    for (const SvModelFeature& f : model.features) {
        if (!names.empty()) names += ',';
        names += allFeatureNames()[size_t(f.index)];
    }
    doc["features"] = names;
    // The key is absent when there are no options; the reader treats it as optional.
    for (const auto& [k, v] : model.other_options) doc["other_options"][k] = v;
    if (model.hasBooster()) {
        doc["ModelType"] = "LGBM";
        // The trailing NUL becomes part of the stored string; setBooster cuts it off again.
        doc["LGBM"] = model.boosterText() + std::string(1, '\0');
    }
    return doc.dump();
}

// The body is built before any output is opened, and commit is reached only after a successful
// write, so a failure throws before the result is put in place.
void saveModel(const SvCandidateModel& model, const std::string& path)
{
    const std::string body = modelDocument(model);
    AtomicOutput out(path);
    if (!saveModelFile(out.path(), modelFileHeader(), body))
        throw RuntimeError(std::string(kAlgo) + ": Failed to save the model to file.");
    out.commit();
}

void readModelDocument(SvCandidateModel& model, const std::string& text, const std::string& path)
{
    // A nonzero version marks a model that already took in a document.
    if (model.model_version != 0) throw RuntimeError(std::string(kAlgo) + ": a model is loaded only once");
    const std::string start = std::string(kAlgo) + ": The model file " + path;
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw RuntimeError(start + " is corrupted, " + e.what());
    }
    if (!doc.is_object()) throw RuntimeError(start + " is corrupted, the document is not a JSON object");
    // Wrong value types surface as json exceptions and are rethrown with the file's name; the
    // RuntimeErrors thrown inside pass through unchanged.
    try {
        if (!doc.contains("model_id")) throw RuntimeError(start + " is invalid, model_id is missing");
        const std::string id = doc["model_id"].get<std::string>();
        if (!doc.contains("model_version")) throw RuntimeError(start + " is invalid, model_version is missing");
        const json& v = doc["model_version"];
        // Checked before the conversion, because get<uint64_t> would quietly turn -1 into a huge
        // number.
        if (!v.is_number_unsigned())
            throw RuntimeError(start + " is invalid, model_version " + v.dump() + " is not an unsigned integer");
        const uint64_t version = v.get<uint64_t>();
        if (version > kSvModelVersion)
            throw RuntimeError(start + " version " + std::to_string(version) + " is not supported");
        if (!doc.contains("features")) throw RuntimeError(start + " is invalid, features is missing");
        // An empty string gives an empty set, which selects all features rather than none.
        const std::vector<std::string> list = splitText(doc["features"].get<std::string>(), ',');
        const std::set<std::string> names(list.begin(), list.end());
        // Filled on the side and moved into model at the end, so a rejected document leaves the
        // caller's model untouched.
        SvCandidateModel loaded;
        loaded.model_id = id;
        loaded.model_version = version;
        // Must come before setBooster, which checks the trees against the selected features.
        selectFeatures(loaded, names);
        // A list of names outside the catalogue selects nothing: no matrix
        // could be formed.
        if (loaded.features.empty()) throw RuntimeError(start + " is invalid, features selects no feature");
        if (doc.contains("LGBM")) {
            std::string why;
            if (!loaded.setBooster(doc["LGBM"].get<std::string>(), why))
                throw RuntimeError(start + " is invalid, " + why);
        }
        if (doc.contains("other_options"))
            for (const auto& [k, val] : doc["other_options"].items()) loaded.other_options[k] = val.get<std::string>();
        model = std::move(loaded);
    } catch (const json::exception& e) {
        throw RuntimeError(start + " is invalid, " + e.what());
    }
}

void loadModel(SvCandidateModel& model, const std::string& path)
{
    std::string header, body;
    if (!loadModelFile(path, &header, &body)) throw RuntimeError(std::string(kAlgo) + ": Failed to load the model file.");
    readModelDocument(model, body, path);
}

// An absent key keeps the default from SvCallOptions. group_mode is limited to 0 to 2, while
// call_mode may be any 32-bit integer.
SvCallOptions readCallOptions(const std::map<std::string, std::string>& options, const std::string& source)
{
    SvCallOptions out;
    for (const char* key : {"call_mode", "group_mode"}) {
        auto it = options.find(key);
        if (it == options.end()) continue;
        const std::string start = std::string(kAlgo) + ": " + source + " is invalid, " + key + " ";
        int32_t v = 0;
        if (!parseIntStrict(it->second.c_str(), INT32_MIN, INT32_MAX, v))
            throw RuntimeError(start + "\"" + it->second + "\" is not a decimal integer");
        if (std::string(key) == "group_mode") {
            if (v < 0 || v > 2) throw RuntimeError(start + it->second + " is outside 0 to 2");
            out.groupMode = v;
        } else {
            out.callMode = v;
        }
    }
    return out;
}

// ---- training tables ----------------------------------------------------------

std::string featureRowLine(const SvFeatureRow& r)
{
    // %f keeps six decimals, so values read back are rounded: 0.12345678 returns as 0.123457.
    std::string s;
    appendf(s, "%d,%s,%d,%d,", r.flag, r.label.c_str(), r.type, r.len);
    appendf(s, "%d,%d,", r.cnt, r.dp);
    appendf(s, "%f,%f,%f,", r.var_pos0, r.var_pos1, r.var_svlen);
    appendf(s, "%f,%f,%f,", r.var_pos0_r, r.var_pos1_r, r.var_svlen_r);
    appendf(s, "%d\n", r.predict);
    return s;
}

void writeFeatureRow(const SvFeatureRow& row, FILE* out)
{
    const std::string line = featureRowLine(row);
    std::fwrite(line.data(), 1, line.size(), out);
}

bool parseFeatureRow(const std::string& line, SvFeatureRow& row)
{
    std::vector<std::string> f;
    size_t b = 0;
    // Unlike splitText this keeps a trailing empty field, so a row whose last column is blank
    // still counts 13.
    for (;;) {
        const size_t e = line.find(',', b);
        f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // Short lines are refused before row is touched; fields past the thirteenth are ignored.
    if (f.size() < 13) {
        std::fprintf(stderr, "parse candidate data failed due to column size %d\n", int(f.size()));
        return false;
    }
    // The tables' own lenient reading: a field without a number reads as 0.
    auto i = [&](size_t k) { return int32_t(std::atoi(f[k].c_str())); };
    auto d = [&](size_t k) { return std::atof(f[k].c_str()); };
    row.flag = i(0);
    row.label = f[1];
    row.type = i(2);
    row.len = i(3);
    row.cnt = i(4);
    row.dp = i(5);
    row.var_pos0 = d(6);
    row.var_pos1 = d(7);
    row.var_svlen = d(8);
    row.var_pos0_r = d(9);
    row.var_pos1_r = d(10);
    row.var_svlen_r = d(11);
    row.predict = i(12);
    return true;
}

// Appends to the table without clearing it. False means a wrong header or a last line without a
// newline; rows read before that point stay in the table.
bool readFeatureTable(const std::string& path, SvFeatureTable& table)
{
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path.c_str(), "r"));
    if (!in) {
        // The message names no file; say which one first.
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kAlgo, path.c_str(), std::strerror(errno));
        throw InvalidArgument(std::string(kAlgo) + ": can't open signature align file ");
    }
    // getline allocates and regrows this buffer; the destructor frees it on the throwing paths
    // too.
    struct Buffer {
        char* p = nullptr;
        size_t cap = 0;
        ~Buffer() { std::free(p); }
    } buf;
    bool ok = true;
    for (int lineNo = 0;; ++lineNo) {
        // Cleared so that a value found after a failed read comes from that read; if none was set,
        // EIO is reported.
        errno = 0;
        const ssize_t n = getline(&buf.p, &buf.cap, in.get());
        if (n < 0) {
            if (std::ferror(in.get()))
                throw RuntimeError(std::string(kAlgo) + ": cannot read " + path + ": " +
                                   std::strerror(errno ? errno : EIO));
            break;
        }
        std::string line(buf.p, size_t(n));
        // getline returned at least one character here, so back() has something to read.
        if (line.back() != '\n') {
            std::fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNo, line.c_str());
            ok = false;
            break;
        }
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (lineNo == 0) {
            if (line != kFeatureTableHeader) {
                std::fputs("Mismatched header\n", stderr);
                ok = false;
                break;
            }
            continue;
        }
        SvFeatureRow row;
        // A line that does not parse is skipped with its message and does not change the return
        // value.
        if (parseFeatureRow(line, row)) table.push_back(std::move(row));
    }
    return ok;
}

// Counts by flag and prediction: 0 and 1 hold flag 1 rows predicted other than 1 and 1, while 2
// and 3 hold flag 7 rows in the same order.
SvEvaluation evaluateRows(const SvFeatureTable& table)
{
    SvEvaluation e;
    for (const SvFeatureRow& r : table) {
        if (r.flag == 1)
            ++e.counts[r.predict == 1 ? 1 : 0];
        else if (r.flag == 7)
            ++e.counts[r.predict == 1 ? 3 : 2];
    }
    e.n = e.counts[0] + e.counts[1] + e.counts[2] + e.counts[3];
    // The share of wrong predictions, so lower is better: counts 40, 10, 5, 45 give 15 / 100 =
    // 0.15. A table without flag 1 or 7 rows scores 0.
    e.score = e.n ? double(e.counts[2] + e.counts[1]) / double(e.n) : 0.0;
    return e;
}
