/*
 * Sets up a repeat-length calling run, or seals a repeat model into a model file when
 * --model_param is given. The constructor parses the command line and stores the chosen work:
 * sealing goes into mergeHandler, while calling leaves the parameters, paths and model text in
 * members. For a traversal, init then opens the known-site readers and the stat file and turns the
 * model text into the lookup table. These must be in place before engines are built, because each
 * engine clones the readers and looks up the shared table. merge gathers the stat rows of each
 * shard, and finish commits them.
 */
#include "algo/vcall/hifihp/HiFiHPCaller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "algo/core/OptionSet.h"
#include "algo/vcall/hifihp/HiFiHPModeler.h"
#include "algo/vcall/hifihp/hifihp_internal.h"
#include "algo/vmodel/ModelFile.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/io/ShardPart.h"

#include <nlohmann/json.hpp>

using namespace hifihp;

namespace {

Logger logger("HalvaneHP");

// The option loop in the constructor finds the short letters by position: 'd' stands for row 1 and
// 'k' for row 17. Inserting or removing a row above known_sites therefore means changing those
// numbers too. The row with a null name ends the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, nullptr},
    {"genotype_model", 1, 0, nullptr},
    {"beta", 1, 0, nullptr},
    {"lambda", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {"model_param", 1, 0, nullptr},
    {"repeat_model", 1, 0, nullptr},
    {"repeat_stat", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

} // namespace

// RepeatModel writes the text that HalvaneHP reads; both are registered here.
PEL_REGISTER_ALGO(HiFiHPCaller, "HalvaneHP", "");
PEL_REGISTER_ALGO(HiFiHPModeler, "RepeatModel", "");

// loadModelOption comes before the option loop, so a model text named by --repeat_model replaces
// one loaded earlier. When showUsage returns true the constructor leaves before any option is
// read.
HiFiHPCaller::HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    loadModelOption(argc, argv);
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s [algo_options]\n\n",
                  options))
        return;

    std::vector<std::string> annotationItems;
    std::string modelParam;
    int index = 0;
    // A long option comes back as 0 with its row in index, while a short one comes back as its
    // letter and needs index set by hand. From there both take the same path by name.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == 'd')
            index = 1;
        else if (c == 'k')
            index = 17;
        else if (c != 0)
            throw InvalidArgument(name + ": invalid option");
        const std::string opt = kOptions[index].name;
        const char* arg = optarg;
        auto invalid = [&] { return InvalidArgument(name + ": invalid " + opt + " " + arg); };
        // The lambdas read arg and opt of the current turn, so their error names the option being
        // parsed. The bounds go to parseIntStrict, and a refused value ends the run instead of
        // being clamped.
        auto integer = [&](int32_t& out, long long low, long long high) {
            if (!parseIntStrict(arg, low, high, out)) throw invalid();
        };
        auto number = [&](double& out) {
            if (!parseNumber(arg, out)) throw invalid();
        };
        if (opt == "annotation") {
            appendItems(annotationItems, arg);
        } else if (opt == "dbsnp") {
            dbsnp = arg;
        } else if (opt == "call_conf") {
            number(call_conf);
        } else if (opt == "emit_conf") {
            number(emit_conf);
        } else if (opt == "emit_mode") {
            if (!parseEmitMode(arg, true)) throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (opt == "genotype_model") {
            if (!parseGenotypeModel(arg)) throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else if (opt == "beta") {
            number(param.beta);
        } else if (opt == "lambda") {
            number(param.lambda);
        } else if (opt == "max_repeat_unit_size") {
            // The repeat key holds ten unit bases.
            integer(param.maxRepeatUnitSize, 1, kMaxKeyedUnit);
        } else if (opt == "min_repeat_count") {
            integer(param.minRepeatCount, 3, INT32_MAX);
        } else if (opt == "max_repeat_count") {
            integer(param.maxRepeatCount, 3, INT32_MAX);
        } else if (opt == "min_map_qual") {
            integer(param.minMapQual, 0, 255);
        } else if (opt == "pcr_indel_model" || opt == "repeat_model") {
            // Both names fill the same modelData, and each read starts by clearing it, so the last
            // one on the command line wins.
            readModelData(arg);
        } else if (opt == "ploidy") {
            if (!parseIntStrict(arg, 1, kMaxPloidy, param.ploidy)) throw InvalidArgument(name + ": invalid ploidy " + arg);
        } else if (opt == "read_flag_mask") {
            // The current mask goes in and the result replaces it, so a second read_flag_mask
            // builds on the first.
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kFixedBits);
        } else if (opt == "indel_heterozygosity" || opt == "snp_heterozygosity") {
            double& h = opt == "snp_heterozygosity" ? priors.snp_heterozygosity : priors.indel_heterozygosity;
            number(h);
        } else if (opt == "known_sites") {
            knownSitePaths.emplace_back(arg);
        } else if (opt == "model_param") {
            modelParam = arg;
        } else if (opt == "repeat_stat") {
            statPath = arg;
        }
    }
    // Exactly one argument must follow the options. It is the call output, or the model file to
    // write when --model_param is given.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    for (const std::string& k : knownSitePaths) planInput(name + " --known_sites", k);
    planOutput(name + " output", output);
    if (!statPath.empty()) planOutput(name + " --repeat_stat", statPath);

    if (!modelParam.empty()) {
        // Sealing needs no reads or reference, so this branch returns before those checks. The
        // work waits in mergeHandler, which takes modelParam by value because the local is gone by
        // then.
        if (ctx.mode != kModeNonTraversal) throw InvalidArgument(name + ": invalid --model_param usage");
        if (modelData.empty()) throw InvalidArgument(name + ": missing model data");
        mergeHandler = [this, modelParam] { saveRepeatModel(modelParam, output); };
        return;
    }
    // Compared only after the loop because the two options may come in either order. With the
    // default minimum of 4, for example, --max_repeat_count 3 passes its own range check and is
    // refused here.
    if (param.maxRepeatCount < param.minRepeatCount)
        throw InvalidArgument(name + ": max_repeat_count smaller than min_repeat_count (" +
                              std::to_string(param.maxRepeatCount) + " < " + std::to_string(param.minRepeatCount) +
                              ")");
    if (!ctx.reference) {
        throw InvalidArgument(ctx.reads ? format_message("%s: Missing reference", name.c_str())
                                        : format_message("%s: Missing reference and bam input", name.c_str()));
    }
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    // A run forced out of the traversal has nothing to call and no model to seal.
    mergeHandler = [this] {
        throw InvalidArgument(name + ": calling needs reads and a reference in a traversal; only --model_param "
                                     "runs without them");
    };
    // Taken out before the user's items are applied, so those start from the set without it.
    removeInfoAnnotation("MQ0");
    if (!annotationItems.empty()) setAnnotations(annotationItems);
}

// Defined here because the header only declares TextOutput, and destroying its unique_ptr needs
// the complete type.
HiFiHPCaller::~HiFiHPCaller()
{
    knownSiteReaders.clear();
}

// False means the text holds no repeat model: it is not JSON, not an object, or lacks the key.
// Parsing runs with exceptions off, so bad JSON arrives as a discarded value. A key that is
// present but not a string throws instead.
bool HiFiHPCaller::loadModel(const std::string& json)
{
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("repeat_model")) return false;
    if (!doc["repeat_model"].is_string())
        throw InvalidArgument(name + ": \"repeat_model\" of the model file is not a text");
    modelData = doc["repeat_model"].get<std::string>();
    return true;
}

void HiFiHPCaller::readModelData(const std::string& path)
{
    modelData.clear();
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in) throw InvalidArgument(name + ": failed to open model file " + path + ": " + std::strerror(errno));
    // A size is only a hint (a folder or a device may report anything).
    const int64_t size = in->size();
    // Only sizes from 1 byte to just under 1 GiB are reserved ahead. For anything else the string
    // grows as the loop appends, so a wrong size costs time but not content.
    if (size > 0 && size < (int64_t(1) << 30)) modelData.reserve(size_t(size));
    char buf[4096];
    for (;;) {
        const int64_t n = in->read(buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) throw InvalidArgument(name + ": failed to load model file " + path + ": " + in->errorText());
        modelData.append(buf, size_t(n));
    }
    // Reached only after the whole file was read, since each failure above throws.
    noteInputFile(path.c_str());
}

// Adds the model text to the parameter file's object under "repeat_model", replacing a value
// already there, and writes the result through AtomicOutput. The commit is reached only when
// saveModelFile succeeded.
void HiFiHPCaller::saveRepeatModel(const std::string& paramPath, const std::string& modelPath) const
{
    std::ifstream in(paramPath);
    if (!in) throw RuntimeError(name + ": failed to open param file " + paramPath + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.str());
        // A document that is valid JSON but, say, an array throws here, and the handler below
        // reports it like a syntax error.
        doc["repeat_model"] = modelData;
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": failed to parse param file " + paramPath + ": " + e.what());
    }
    AtomicOutput out(modelPath);
    if (!saveModelFile(out.path(), modelFileHeader(), doc.dump()))
        throw RuntimeError(name + ": failed to save to model file " + modelPath);
    out.commit();
}

void HiFiHPCaller::init()
{
    VariantCallAlgo::init();
    // These modes traverse nothing, so no reader, stat file or table is prepared.
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    knownSiteReaders = openKnownSites(context, name, knownSitePaths);
    if (!statPath.empty()) statFile = std::make_unique<TextOutput>(name, "failed to create output file", statPath);
    if (!modelData.empty()) {
        const ModelReadStats stats = readRepeatModel(modelData, table);
        if (stats.unkeyable)
            logger.info("%s: %llu line(s) of the repeat model left out: a count outside 0..255 or a unit of more "
                        "than ten bases",
                        name.c_str(), static_cast<unsigned long long>(stats.unkeyable));
    }
}

// Appends the shard's stat rows to the common file, so the rows follow the order in which shards
// are merged. The part is taken from r before the base's merge receives it. A null r adds no rows
// but still reaches the base.
void HiFiHPCaller::merge(const Shard& shard, Algo::Result* r)
{
    if (r && statFile) {
        ShardPart* part = static_cast<VariantCallAlgo::Result*>(r)->sidePart.get();
        if (!part) throw RuntimeError(name + ": a shard has no stat part");
        FILE* out = statFile->file();
        // A short write shows in the stat file's commit.
        const auto write = [out](const char* data, size_t n) { (void)std::fwrite(data, 1, n, out); };
        if (!part->appendTo(write, name))
            throw InvalidArgument(name + ": failed to open tmp file " + part->name() + ": " + std::strerror(errno));
    }
    VariantCallAlgo::merge(shard, r);
}

// The stat file is committed before the base finishes, so an exception from the commit keeps the
// base's finish from running.
void HiFiHPCaller::finish()
{
    if (statFile) {
        statFile->commit();
        statFile.reset();
    }
    VariantCallAlgo::finish();
}
