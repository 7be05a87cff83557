/*
 * Turns labelled VCF records into training matrices and from them trains one SNP and one indel
 * model, stored together in a single model file. The constructor does the option parsing, file
 * loading and input checks; init then opens the outputs, merge collects the rows of each shard,
 * and finish joins them, closes the matrices and trains. That order matters, because the trainer
 * reads the matrices by path and the later steps use streams and paths that init sets up. In
 * non-traversal mode the constructor packs a parameter document into the output, and init and
 * finish return early. The model document is built in steps: the stencil fills in its description,
 * training adds the two model texts, and only then is it written.
 */
#include "algo/vmodel/VAZOvazaDiroz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "algo/core/OptionSet.h"
#include "algo/gbdt/GbdtTrainer.h"
#include "algo/vmodel/ModelTrainer.h"
#include "algo/vmodel/VAZOvazaDirozEngine.h"
#include "base/coop/thread_coop.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/vcf/VCFRecord.h"

PEL_REGISTER_ALGO(VAZOvazaDiroz, "VAZOvazaDiroz", "_VAZOvazaDiroz_");

namespace {

Logger logger("VAZOvazaDiroz");
using json = nlohmann::json;

// The two rows without a letter are reported by the parser as 0, and parseOptions then tells them
// apart by the name in the matched row. The row index refers to this very table, so parser and
// lookup must keep using the same array. The row with a null name ends it.
const OptionSpec kOptions[] = {
    {"truth", 1, 't', "Truth File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model Stencil"},
    {"weight", 1, 'w', "Sample weights"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"out_mat", 1, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};

// The whole content of a regular file. Directories, devices and pipes are
// refused: a parameter document must not make the packer read one.
bool readRegularFile(const std::string& path, std::string& out)
{
    // stat follows symbolic links, so a link to a regular file is accepted. The type is tested
    // before the open because opening a pipe could block.
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Read whole and closed, it is still an input no output may replace.
    noteInputFile(path.c_str());
    return !in.bad();
}

// Throws the library's type error when the value is not an array of strings. The callers catch it
// and name the file in their own message.
std::vector<std::string> textList(const json& v) { return v.get<std::vector<std::string>>(); }

// Hyper-parameters with a checked reading: integers and fractions, each
// read whole, so that "10.5" is not taken as 10 here while the value goes
// on as typed.
struct HyperCheck {
    // For a fraction the lower bound is not used: its range is fixed in hyperValueOk as above 0
    // and at most 1.
    const char* name;
    bool integral;
    long long low; // integers
};
// Only these names are checked. Any other hyper-parameter passes checkHyperParams untouched.
const HyperCheck kHyperChecks[] = {
    {"num_trees", true, 1},        {"num_leaves", true, 1},         {"early_stopping_round", true, 1},
    {"bagging_freq", true, 0},     {"seed", true, 0},               {"learning_rate", false, 0},
    {"feature_fraction", false, 0}, {"bagging_fraction", false, 0},
};

// The text is the JSON form of the value, so a fraction given as a quoted string still carries its
// quotes and is refused. For learning_rate, 0.1 and 1 pass, while 0 and 1.5 do not.
bool hyperValueOk(const HyperCheck& c, const std::string& text)
{
    if (c.integral) {
        long long v = 0;
        return parseIntStrict(text.c_str(), c.low, 2147483647, v);
    }
    // strtod skips leading white space by itself, so it has to be refused beforehand for the text
    // to count as read whole.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    // strtod sets errno only on a range error and never clears it, so an older value would make a
    // good number look out of range.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end test refuses trailing characters, as in "0.5x". A nan fails the comparison with 0
    // and an infinity the one with 1, so neither needs a test of its own.
    return end == text.c_str() + text.size() && errno != ERANGE && v > 0 && v <= 1;
}

} // namespace

VAZOvazaDiroz::VAZOvazaDiroz(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output_model\n\n",
                  OptionSet(kOptions)))
        return;
    std::string paramPath, stencilPath, hyperPath;
    parseOptions(argc, argv, paramPath, stencilPath, hyperPath);

    // Packing is complete here: the output is written by the constructor itself, and neither the
    // stencil nor the hyper-parameter file is read.
    if (ctx.mode == kModeNonTraversal) {
        std::string text;
        if (!readRegularFile(paramPath, text)) throw RuntimeError(name + ": Missing parameter file " + paramPath);
        json doc;
        try {
            doc = json::parse(text);
        } catch (const json::exception& e) {
            throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + e.what());
        }
        saveModelFromParam(doc, paramPath);
        return;
    }

    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));

    // Feature lists: from the parameter file when one is given, else the
    // catalogue's defaults. A named file that cannot be read is an input
    // error, reported with the others below, not a silent switch to the
    // defaults.
    std::string missingParam;
    std::string text;
    if (!paramPath.empty() && readRegularFile(paramPath, text)) {
        json doc;
        try {
            doc = json::parse(text);
        } catch (const json::exception& e) {
            throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + e.what());
        }
        // Both lists must be present: taking one from the file and the other from the defaults is
        // not supported.
        if (!jsonHasKey("SNP_features", doc) || !jsonHasKey("INDEL_features", doc))
            throw RuntimeError(name + ": The parameter file does not contain features information.");
        try {
            snpNames_ = textList(doc["SNP_features"]);
            indelNames_ = textList(doc["INDEL_features"]);
        } catch (const json::exception& e) {
            throw RuntimeError(name + ": The parameter file " + paramPath + " is invalid: " + e.what());
        }
    } else {
        if (!paramPath.empty()) missingParam = ": Missing parameter file " + paramPath;
        snpNames_ = DNAModelData::defaultSnpFeatures();
        indelNames_ = DNAModelData::defaultIndelFeatures();
    }

    // The hyper-parameter file is mandatory for training, since an empty path counts as
    // unreadable. The checks run on the merged maps, so a shared setting is tested in the form
    // each model will receive.
    loadHyperParams(hyperPath);
    checkHyperParams(p_.snpHyperParams);
    checkHyperParams(p_.indelHyperParams);

    // The stencil is loaded after the parameter file on purpose: a feature list it carries
    // replaces the one chosen above.
    const std::string modelId = loadModelStencil(stencilPath);
    // loadModelStencil has already refused newer versions, so only a version equal to
    // kModelVersion gets past this point. A stencil without model_version counts as version 0 and
    // stops here.
    if (version_ < kModelVersion)
        throw RuntimeError(name + ": Model with version older than " + std::to_string(kModelVersion) +
                           " is no longer supported");
    // Has to follow the stencil, which may change the version, the model parameters and the
    // feature names, and has to precede checkInputs, which extracts features from the first record
    // of each training VCF.
    featureSet_.configure(version_, modelParams_, snpNames_, indelNames_);

    // The default applies only when no weight was given at all. With three training files and two
    // weights the run stops instead of filling in the third.
    if (p_.weights.empty()) p_.weights.assign(p_.trainingFiles.size(), 1.0f);
    if (p_.weights.size() != p_.trainingFiles.size())
        throw InvalidArgument(name + ": Number of weights does not match number of training VCF files.");
    if (!p_.truthFiles.empty() && p_.truthFiles.size() != p_.trainingFiles.size())
        throw InvalidArgument(name + ": Number of truth VCF files does not match number of training VCF files.");

    // Input problems are gathered and printed one by one, so that a user sees them together; the
    // single exception comes after the last check.
    std::vector<std::string> problems;
    if (!missingParam.empty()) {
        std::fprintf(stderr, "%s%s\n", name.c_str(), missingParam.c_str());
        problems.push_back(missingParam);
    }
    checkInputs(modelId, problems);
    if (!problems.empty()) throw InvalidArgument(name + ": Invalid input files");

    // One flag per training file, in the order of the files: 1 when its header declares the INFO
    // field DB, else 0.
    for (size_t i = 0; i < trainingReaders_.size(); ++i) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        dbFlags_.push_back(trainingReaders_[i] && trainingHeaders_[i].getInfoDef("DB", number, type, description) ? 1 : 0);
    }
}

VAZOvazaDiroz::~VAZOvazaDiroz()
{
    // A finished run has left null in these slots. Streams still open belong to a run that stopped
    // early, including one with kept matrices, which removeMatrixFiles does not touch.
    for (FILE*& f : matFiles_)
        if (f) std::fclose(f);
    removeLaterRows();
}

std::string VAZOvazaDiroz::matrixSuffix(int k)
{
    // For k = 9: 9 / 6 = 1 gives ".INDEL", (9 % 6) / 2 = 1 gives ".valid", and 9 is odd, so the
    // suffix is ".INDEL.valid.weight". trainModel relies on the six files of one type being
    // adjacent.
    static const char* const kTypes[] = {".SNP", ".INDEL"};
    static const char* const kSets[] = {".train", ".valid", ".test"};
    return std::string(kTypes[k / 6]) + kSets[(k % 6) / 2] + (k % 2 ? ".weight" : "");
}

void VAZOvazaDiroz::parseOptions(int argc, char** argv, std::string& paramPath, std::string& stencilPath,
                                 std::string& hyperPath)
{
    OptionSet options(kOptions);
    int row = 0;
    for (int c; (c = options.parse(argc, argv, &row)) != -1;) {
        // Options that collect values (-t, -v, -w) append in command line order, which is what
        // pairs the n-th truth file and weight with the n-th training file. For the other options
        // the last one given wins.
        const std::string arg = optarg ? optarg : "";
        const std::string longName = c == 0 ? kOptions[row].name : "";
        if (c == 't') {
            p_.truthFiles.push_back(arg);
        } else if (c == 'v') {
            p_.trainingFiles.push_back(arg);
        } else if (c == 'p') {
            paramPath = arg;
        } else if (c == 'm') {
            stencilPath = arg;
        } else if (c == 'h') {
            hyperPath = arg;
        } else if (c == 'w') {
            char* end = nullptr;
            const double v = std::strtod(arg.c_str(), &end);
            // The finite test below is made on the float, not the double: 1e39 is a finite double
            // but lies beyond float range.
            const float w = static_cast<float>(v);
            // A weight beyond float range (or nan, inf) would poison every
            // gradient it touches.
            if (arg.empty() || end != arg.c_str() + arg.size() || !std::isfinite(w))
                throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
            // This also catches a positive number too small for a float, such as 1e-60, which has
            // become 0 in the conversion.
            if (!(w > 0)) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
            p_.weights.push_back(w);
        } else if (longName == "out_mat") {
            // An empty value means 0. Boolean words are tried first and give 0 or 1; the integer
            // reading comes second and is what admits 2, which no boolean can express.
            bool b = false;
            long long v = 0;
            if (arg.empty())
                p_.outMat = 0;
            else if (parseBool(arg.c_str(), &b) == 0)
                p_.outMat = b ? 1 : 0;
            else if (parseIntStrict(arg.c_str(), 0, 2, v))
                p_.outMat = static_cast<int32_t>(v);
            else
                throw InvalidArgument(name + ": Invalid out_mat value");
        } else if (longName == "holdout") {
            p_.holdout = arg;
        } else {
            throw InvalidArgument(name + ": Unkown option");
        }
    }
    // After the options, exactly one argument must remain: the output path.
    if (optind >= argc) throw InvalidArgument(name + ": Missing output file");
    if (optind + 1 != argc) throw InvalidArgument(name + ": Extra argument after output");
    p_.output = argv[optind];
    // At out_mat 1 only the matrices are written; at 2 the model too.
    if (p_.outMat != 1) planOutput(name + " output", p_.output);
    // These are the names init later builds for kept matrices, from the same output path and
    // suffixes. Temporary matrices are not announced, as their names are not known yet.
    if (p_.outMat != 0)
        for (int k = 0; k < kMatrixFiles; ++k) planOutput(name + " --out_mat", p_.output + matrixSuffix(k));
    for (const std::string& t : p_.truthFiles) planInput(name + " -t", t);
    for (const std::string& v : p_.trainingFiles) planInput(name + " -v", v);
    if (!paramPath.empty()) planInput(name + " -p", paramPath);
    if (!stencilPath.empty()) planInput(name + " -m", stencilPath);
    if (!hyperPath.empty()) planInput(name + " -h", hyperPath);
}

void VAZOvazaDiroz::loadHyperParams(const std::string& path)
{
    std::string text;
    if (!readRegularFile(path, text)) throw RuntimeError(name + ": Hyper parameter file " + path + " is not readable");
    // Filled apart from p_, so that a file that fails halfway leaves the earlier maps as they
    // were.
    HyperParams snp, indel;
    try {
        const json doc = json::parse(text);
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (!doc.is_object()) (void)it.key(); // the library's own error for a non-object
            if (it.key() == "SNP" || it.key() == "INDEL") continue;
            // Shared settings go to both maps, as JSON text: the number 0.1 becomes "0.1", while a
            // string keeps its quotes.
            snp[it.key()] = indel[it.key()] = it.value().dump();
        }
        // A second pass, so that a section overrides a shared setting wherever it stands in the
        // file. With num_leaves 31 at the top and 15 under "INDEL", the SNP map holds "31" and the
        // INDEL map "15".
        for (const char* section : {"SNP", "INDEL"}) {
            if (!jsonHasKey(section, doc)) continue;
            HyperParams& into = section[0] == 'S' ? snp : indel;
            const json& s = doc[section];
            for (auto it = s.begin(); it != s.end(); ++it) into[it.key()] = it.value().dump();
        }
    } catch (const json::exception& e) {
        throw RuntimeError(name + ": Failed to parse hyper parameter file " + path + ": " + e.what());
    }
    p_.snpHyperParams = std::move(snp);
    p_.indelHyperParams = std::move(indel);
}

void VAZOvazaDiroz::checkHyperParams(const HyperParams& map) const
{
    bool bad = false;
    for (const auto& [key, value] : map) {
        // The scan goes on after a bad value, so one run lists the bad entries of this map
        // together.
        for (const HyperCheck& c : kHyperChecks) {
            if (key != c.name || hyperValueOk(c, value)) continue;
            std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
            bad = true;
        }
    }
    if (bad) throw InvalidArgument(name + ": Please double check the hyperparameters defined in json file");
}

std::string VAZOvazaDiroz::loadModelStencil(const std::string& path)
{
    std::string header, body;
    if (path.empty() || !loadModelFile(path, &header, &body))
        throw RuntimeError(name + ": Failed to load model file " + path);
    json st;
    try {
        st = json::parse(body);
    } catch (const json::exception& e) {
        throw RuntimeError(name + ": The model file " + path + " is corrupted: " + e.what());
    }
    // The same three members that saveModelFromParam demands, so a document packed there has what
    // is required here.
    if (!jsonHasKey("model_ID", st) || !jsonHasKey("algo_name", st) || !jsonHasKey("algo_param", st))
        throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    std::string modelId;
    uint64_t version = 0;
    try {
        modelId = st["model_ID"].get<std::string>();
        doc_["model_ID"] = st["model_ID"];
        doc_["algo_name"] = st["algo_name"];
        doc_["algo_param"] = st["algo_param"];
        // The values must be strings; a number among them raises the library's type error,
        // reported below as an invalid file.
        if (jsonHasKey("model_params", st))
            for (const auto& [k, v] : st["model_params"].items()) modelParams_[k] = v.get<std::string>();
        json params = json::object();
        for (const auto& [k, v] : modelParams_) params[k] = v;
        doc_["model_params"] = params;
        if (jsonHasKey("model_version", st)) {
            // The library would convert a negative or fractional number to uint64_t without
            // complaint, so the type is tested before the value is taken. The RuntimeError passes
            // through the handler below, which catches only the library's exceptions.
            if (!st["model_version"].is_number_unsigned())
                throw RuntimeError(name + ": The model file " + path + " has a model_version that is not a version number");
            version = st["model_version"].get<uint64_t>();
        }
        if (version > kModelVersion)
            throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(version) +
                               " is not supported");
        // Each list is replaced on its own: a stencil with only SNP_features leaves the indel
        // names from the parameter file or the defaults.
        if (jsonHasKey("SNP_features", st)) snpNames_ = textList(st["SNP_features"]);
        if (jsonHasKey("INDEL_features", st)) indelNames_ = textList(st["INDEL_features"]);
    } catch (const json::exception& e) {
        throw RuntimeError(name + ": The model file " + path + " is invalid: " + e.what());
    }
    version_ = version;
    doc_["model_version"] = version;
    // The lists in effect are recorded even when the stencil had none, so the finished model names
    // the features it was trained on.
    doc_["SNP_features"] = snpNames_;
    doc_["INDEL_features"] = indelNames_;
    return modelId;
}

void VAZOvazaDiroz::checkInputs(const std::string& modelId, std::vector<std::string>& problems)
{
    // Prints and records a problem without throwing, so the remaining files are still checked.
    auto report = [&](const std::string& msg) {
        std::fprintf(stderr, "%s%s\n", name.c_str(), msg.c_str());
        problems.push_back(msg);
    };
    // The shared message names the algo itself; report adds the name.
    auto noSample = [&](const std::string& path, const char* need) {
        report(noSampleMessage(name, path, need).substr(name.size()));
    };
    const size_t nTrain = p_.trainingFiles.size();
    trainingReaders_.resize(nTrain);
    trainingHeaders_.resize(nTrain);
    // 0 until a file with an acceptable ploidy is seen; that file then sets the ploidy the others
    // must match.
    int commonPloidy = 0;
    VCFRecord record;
    FeatureRecord features;
    std::vector<char> buffer;
    for (size_t i = 0; i < nTrain; ++i) {
        const std::string& path = p_.trainingFiles[i];
        // The reader is created only after this check, so its slot stays null for a file with
        // incompatible contigs. The model ID check below skips such files.
        if (!checkVcfContigs(context.reference, path, true)) {
            report(": Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        trainingReaders_[i] = std::make_unique<VCFCache>(path);
        const VCFCache::Event* first = trainingReaders_[i]->readHeaderAndFirstEvent(trainingHeaders_[i], buffer);
        if (trainingHeaders_[i].sitesOnly()) {
            noSample(path, "the calls' genotypes (GT)");
            continue;
        }
        // A VCF with a header but no records is accepted here: there is no genotype to take a
        // ploidy from. Its model ID is still checked below.
        if (!first) continue;
        // Reset for each file, so that nothing from the previous file's record, its ploidy above
        // all, is taken for this one's.
        features = FeatureRecord();
        featureSet_.extractFeatures(parseVcfVariant(*first, trainingHeaders_[i], record), trainingHeaders_[i], features);
        // Judged by the first record alone. With files of ploidy 2, 1 and 2, the second is
        // reported as inconsistent and the third still agrees with the first.
        const int ploidy = features.ploidy;
        if (ploidy == 0) {
            report(": missing GT annotation in vcf " + path);
        } else if (ploidy >= 3) {
            report(": unsupported ploidy " + std::to_string(ploidy) + " in vcf " + path);
        } else if (commonPloidy != 0 && commonPloidy != ploidy) {
            report(": inconsistent ploidy " + std::to_string(ploidy) + " in vcf " + path);
        } else {
            commonPloidy = ploidy;
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            // Haploid calls cannot be labelled from truth files, which are refused below, so their
            // labels have to come from the VCF itself.
            if (ploidy == 1 && !trainingHeaders_[i].getInfoDef("LABEL", number, type, description))
                report(": annotation INFO/LABEL is required for vcf " + path + " with ploidy " + std::to_string(ploidy));
        }
    }
    // The list is emptied after the report so that the loop below does not open files that are
    // already known to be of no use.
    if (commonPloidy == 1 && !p_.truthFiles.empty()) {
        report(": truth files not supported for ploidy " + std::to_string(commonPloidy));
        p_.truthFiles.clear();
    }
    truthReaders_.resize(p_.truthFiles.size());
    truthHeaders_.resize(p_.truthFiles.size());
    for (size_t i = 0; i < p_.truthFiles.size(); ++i) {
        const std::string& path = p_.truthFiles[i];
        if (!checkVcfContigs(context.reference, path, false)) {
            report(": Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        truthReaders_[i] = std::make_unique<VCFCache>(path);
        (void)truthReaders_[i]->readHeader(truthHeaders_[i]);
        if (truthHeaders_[i].sitesOnly())
            noSample(path, "the truth genotypes of its 2 samples");
        else if (truthHeaders_[i].getSamples().size() != 2)
            report(": Truth vcf " + path + " has other than 2 samples");
    }
    // An empty ID in the stencil turns the comparison off. Otherwise each training VCF must carry
    // the same ID in its header, which ties its calls to the model that made them.
    if (modelId.empty()) return;
    for (size_t i = 0; i < nTrain; ++i) {
        if (!trainingReaders_[i]) continue;
        const std::string& path = p_.trainingFiles[i];
        size_t cursor = 0;
        const char* id = trainingHeaders_[i].getLine("PelorathModelID", cursor);
        if (!id)
            report(": The Halvane output VCF " + path +
                   " does not contain a model ID. Please include the model file when running Halvane.");
        else if (modelId != id)
            report(": The Model ID does not match. Please check your VCF input. " + path);
    }
}

void VAZOvazaDiroz::writeDocument(const json& doc, AtomicOutput* prepared) const
{
    // Under a hidden name, renamed into place only when complete: a failed
    // run leaves an earlier model file as it was.
    AtomicOutput own;
    // Uses the output claimed by init when there is one, else claims the path now. The assignment
    // yields own itself, which lives to the end of the function, so the reference stays valid in
    // both cases.
    AtomicOutput& out = prepared && prepared->active() ? *prepared : (own = AtomicOutput(p_.output));
    if (!saveModelFile(out.path(), modelFileHeader(), doc.dump()))
        throw RuntimeError(name + ": Failed to save the model to file.");
    out.commit();
}

void VAZOvazaDiroz::saveModel() { writeDocument(doc_, &modelOut_); }

void VAZOvazaDiroz::saveModelFromParam(const json& param, const std::string& paramPath) const
{
    if (!jsonHasKey("model_ID", param) || !jsonHasKey("algo_name", param) || !jsonHasKey("algo_param", param))
        throw RuntimeError(name + ": The parameter file " + paramPath +
                           " is invalid, some required parameters are missing");
    json doc = json::object();
    try {
        doc["model_ID"] = param["model_ID"];
        doc["algo_name"] = param["algo_name"];
        doc["algo_param"] = param["algo_param"];
        if (jsonHasKey("model_params", param)) doc["model_params"] = param["model_params"];
        // A document without a version gets the current one, which is the version a training run
        // accepts.
        doc["model_version"] = jsonHasKey("model_version", param) ? param["model_version"].get<uint64_t>() : kModelVersion;
        for (const char* key : {"SNP_features", "INDEL_features"})
            if (jsonHasKey(key, param)) doc[key] = param[key];
        // Model texts are packed only when both are named. Without them the result still has the
        // members loadModelStencil asks for and can serve as a stencil.
        if (jsonHasKey("SNP_model", param) && jsonHasKey("INDEL_model", param)) {
            for (const char* key : {"SNP_model", "INDEL_model"}) {
                // In the parameter document this member is a path; in the packed one it is
                // replaced by the content of that file.
                const std::string path = param[key].get<std::string>();
                std::string text;
                // Only regular files: a model member naming a device, a
                // pipe or a folder is refused, not packed as an empty model.
                if (!readRegularFile(path, text)) throw RuntimeError(name + ": Failed to open " + path);
                logger.info("%s: packing %s from %s", name.c_str(), key, path.c_str());
                doc[key] = text;
            }
        }
    } catch (const json::exception& e) {
        throw RuntimeError(name + ": The parameter file " + paramPath + " is invalid: " + e.what());
    }
    // No output was claimed beforehand on this way, so writeDocument makes its own.
    writeDocument(doc);
}

namespace {

// A new file for writing, registered so that a failed run removes it. Never
// an existing file.
FILE* createMatrixFile(const std::string& path)
{
    // O_EXCL makes the open fail when the name exists, even as a dangling link, so no content is
    // ever truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // Registered before fdopen, so that the file is known to the cleanup even if no stream can be
    // made for it.
    registerCreatedFile(path);
    FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return f;
}

} // namespace

void VAZOvazaDiroz::init()
{
    modes |= 1u << kModeNonTraversal;
    Algo::init();
    if (context.mode == kModeHelp || context.mode == kModeNonTraversal) return;

    // Builds the exception and leaves the throw to the caller. Where a helper threw without
    // setting errno, the callers pass EACCES, since an error number of 0 would read as success.
    auto cannotCreate = [&](const std::string& path, int e) {
        return InvalidArgument(name + ": failed to create output file " + path + ": " + std::strerror(e));
    };
    // The model's place is claimed now, so that an output that cannot be
    // written stops the run before the long labelling pass.
    if (p_.outMat != 1) {
        try {
            modelOut_ = AtomicOutput(p_.output);
        } catch (const Exception&) {
            throw cannotCreate(p_.output, errno ? errno : EACCES);
        }
    }
    matPaths_.clear();
    matFiles_.assign(kMatrixFiles, nullptr);
    // Rows of the second and later training VCFs, held until finish.
    if (p_.trainingFiles.size() > 1) {
        try {
            laterBase_ = Algo::tempfile(context.tempDir, p_.output, 0);
        } catch (const Exception&) {
            throw cannotCreate(p_.output, errno ? errno : EACCES);
        }
        for (size_t i = 1; i < p_.trainingFiles.size(); ++i)
            for (int k = 0; k < kMatrixFiles; ++k) {
                laterPaths_.push_back(laterBase_ + "." + std::to_string(i) + matrixSuffix(k));
                laterFiles_.push_back(createMatrixFile(laterPaths_.back()));
                if (!laterFiles_.back()) throw cannotCreate(laterPaths_.back(), errno);
            }
    }
    if (p_.outMat == 0) {
        // Ours alone, in the job directory or beside the output under a new
        // name: never a user's file.
        try {
            matBase_ = Algo::tempfile(context.tempDir, p_.output, 0);
        } catch (const Exception&) {
            throw cannotCreate(p_.output, errno ? errno : EACCES);
        }
        // Marks the matrices as ours. removeMatrixFiles does nothing without this flag, which is
        // what protects matrices the user asked to keep.
        tempMatrices_ = true;
        for (int k = 0; k < kMatrixFiles; ++k) {
            matPaths_.push_back(matBase_ + matrixSuffix(k));
            matFiles_[size_t(k)] = createMatrixFile(matPaths_.back());
            if (!matFiles_[size_t(k)]) throw cannotCreate(matPaths_.back(), errno);
        }
        return;
    }
    // The user asked for the matrices: written under hidden names and
    // renamed into place once complete.
    matBase_ = p_.output;
    for (int k = 0; k < kMatrixFiles; ++k) {
        matPaths_.push_back(matBase_ + matrixSuffix(k));
        try {
            matOut_.emplace_back(matPaths_.back());
        } catch (const Exception&) {
            throw cannotCreate(matPaths_.back(), errno ? errno : EACCES);
        }
        const int fd = matOut_.back().openForWrite();
        FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (!f) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            if (fd >= 0) ::close(fd);
            throw cannotCreate(matPaths_.back(), e);
        }
        matFiles_[size_t(k)] = f;
    }
}

void VAZOvazaDiroz::closeMatrixFiles()
{
    for (size_t k = 0; k < matFiles_.size(); ++k) {
        // The slot is emptied before the close, so that an exception below cannot lead the
        // destructor to close the same stream twice.
        FILE* f = std::exchange(matFiles_[k], nullptr);
        if (!f) continue;
        // Read before fclose, after which the stream may no longer be touched. fclose itself can
        // also fail, as when the last buffered rows do not fit on the disk. For an earlier write
        // error errno is stale by now, so EIO is reported.
        const bool bad = std::ferror(f) != 0;
        const int rc = std::fclose(f);
        if (bad || rc != 0)
            throw RuntimeError(name + ": Failed to close file " + matPaths_[k] + ": " + std::strerror(bad ? EIO : errno));
    }
}

void VAZOvazaDiroz::removeMatrixFiles() noexcept
{
    // Clearing the flag at the end makes a second call harmless.
    if (!tempMatrices_) return;
    for (FILE*& f : matFiles_)
        if (f) std::fclose(std::exchange(f, nullptr));
    for (const std::string& path : matPaths_) {
        std::remove(path.c_str());
        forgetCreated(path);
    }
    // The base name is a file of its own beside the twelve. The comparison keeps the user's output
    // path from ever being removed here.
    if (!matBase_.empty() && matBase_ != p_.output) {
        std::remove(matBase_.c_str());
        forgetCreated(matBase_);
    }
    tempMatrices_ = false;
}

void VAZOvazaDiroz::finish()
{
    if (context.mode == kModeHelp || context.mode == kModeNonTraversal) return;
    try {
        // The later rows are appended through the matrix streams, so this comes before the close;
        // the close comes before the renaming and the training, so that both see complete files.
        joinLaterRows();
        closeMatrixFiles();
        // Kept matrices are complete now; a training failure keeps them.
        for (AtomicOutput& out : matOut_) out.commit();
        matOut_.clear();
        if (p_.outMat != 1) {
            // Without a pool, or with an empty one, one thread is used.
            const size_t threads = context.pool ? std::max<size_t>(context.pool->num_threads(), 1) : 1;
            std::unique_ptr<gbdt::Backend> backend = gbdt::makeLibraryBackend(static_cast<int32_t>(threads));
            trainModel(*backend);
        }
    } catch (...) {
        // Temporary files are dropped before the error goes on to the caller. Matrices already
        // renamed into place stay.
        removeLaterRows();
        removeMatrixFiles();
        throw;
    }
    removeMatrixFiles();
}

void VAZOvazaDiroz::trainModel(gbdt::Backend& backend)
{
    using vazo::ParamMap;
    const size_t threads = context.pool ? std::max<size_t>(context.pool->num_threads(), 1) : 1;
    for (int indel = 0; indel < 2; ++indel) {
        ParamMap datasetParams;
        const ParamMap params =
            vazo::trainingParams(indel ? p_.indelHyperParams : p_.snpHyperParams, indel != 0, threads,
                                 vazo::categoricalFeatureList(featureSet_, indel != 0), datasetParams);
        // SNP takes files 0 to 5 and indel 6 to 11, each as training, validation and testing, with
        // the weights after their matrix.
        const std::vector<std::string> files(matPaths_.begin() + 6 * indel, matPaths_.begin() + 6 * indel + 6);
        std::vector<std::string> names;
        for (const FeatureSpec& f : indel ? featureSet_.indelFeatures() : featureSet_.snpFeatures()) names.push_back(f.name);
        vazo::ModelTrainer trainer(backend, params, datasetParams, files, names);
        trainer.run();
        logger.info("%s: %s model trained with %d iterations", name.c_str(), indel ? "INDEL" : "SNP", trainer.iterations());
        // Both texts are held in the document and saved after the loop, so a failure in the indel
        // training never leaves a file with the SNP model alone.
        doc_[indel ? "INDEL_model" : "SNP_model"] = trainer.modelText();
    }
    // A model that could not be written must not pass for a trained one.
    try {
        saveModel();
    } catch (const Exception& e) {
        // Taken before the message is built, since the string work may change errno. When it is 0,
        // the text of the exception is used instead.
        const int err = errno;
        throw RuntimeError("Model Training: Failed to save the model to " + p_.output + ": " +
                           (err ? std::strerror(err) : e.what()));
    }
}

void VAZOvazaDiroz::appendFile(const std::string& path, FILE* to, const std::string& toPath) const
{
    // Copies in blocks of 65536 bytes, so the memory used does not grow with the number of rows.
    std::vector<char> block(1 << 16);
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) throw RuntimeError(name + ": Failed to open tmp file " + path + ": " + std::strerror(errno));
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
        if (std::fwrite(block.data(), 1, n, to) != n) {
            // Saved first, because closing the input may overwrite errno.
            const int e = errno;
            std::fclose(in);
            throw RuntimeError(name + ": Failed to write to file " + toPath + ": " + std::strerror(e));
        }
    }
    // fread returns 0 both at the end and on an error; only the stream's error flag tells a
    // complete copy from a cut one. The source is removed after this test, so it is still there
    // when the copy failed.
    const bool bad = std::ferror(in) != 0;
    if (std::fclose(in) != 0 || bad)
        throw RuntimeError(name + ": Failed to close file " + path + ": " + std::strerror(bad ? EIO : errno));
    std::remove(path.c_str());
    forgetCreated(path);
}

void VAZOvazaDiroz::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    // Takes ownership at once, so the result is freed even if an append throws.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    // The first training VCF's rows go straight to the matrices; the others'
    // wait in their own files, so that rows come by training VCF, then
    // position, whatever the shards.
    for (size_t j = 0; j < result->paths.size(); ++j) {
        // For j = 29: set 29 / 12 = 2, k = 29 % 12 = 5, later = 1 * 12 + 5 = 17, which is the
        // indel-free fifth slot of the third training VCF: its SNP test weights. For set 0 the
        // subtraction wraps around, but then later is not used.
        const size_t set = j / kMatrixFiles, k = j % kMatrixFiles;
        const size_t later = (set - 1) * kMatrixFiles + k;
        if (set == 0 ? k < matFiles_.size() : later < laterFiles_.size())
            appendFile(result->paths[j], set == 0 ? matFiles_[k] : laterFiles_[later],
                       set == 0 ? matPaths_[k] : laterPaths_[later]);
    }
    std::remove(result->baseName.c_str());
    forgetCreated(result->baseName);
}

void VAZOvazaDiroz::joinLaterRows()
{
    // The files lie by training VCF, then matrix, so going through them in order appends the whole
    // second VCF before the third. File 17 goes to matrix 17 % 12 = 5.
    for (size_t j = 0; j < laterFiles_.size(); ++j) {
        FILE* f = std::exchange(laterFiles_[j], nullptr);
        const bool bad = std::ferror(f) != 0;
        const int rc = std::fclose(f);
        if (bad || rc != 0)
            throw RuntimeError(name + ": Failed to write file " + laterPaths_[j] + ": " + std::strerror(bad ? EIO : errno));
        const size_t k = j % kMatrixFiles;
        appendFile(laterPaths_[j], matFiles_[k], matPaths_[k]);
    }
    // The row files are gone already; this removes the base file and clears the lists.
    removeLaterRows();
}

void VAZOvazaDiroz::removeLaterRows() noexcept
{
    // Reached from joinLaterRows, from a failed finish and from the destructor. The lists and the
    // base name are cleared at the end, so a repeated call finds nothing to do, and removing a
    // file that appendFile has already removed has no effect.
    for (FILE*& f : laterFiles_)
        if (f) std::fclose(std::exchange(f, nullptr));
    for (const std::string& path : laterPaths_) {
        std::remove(path.c_str());
        forgetCreated(path);
    }
    laterFiles_.clear();
    laterPaths_.clear();
    if (!laterBase_.empty()) {
        std::remove(laterBase_.c_str());
        forgetCreated(laterBase_);
        laterBase_.clear();
    }
}

Algo::Engine* VAZOvazaDiroz::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }
