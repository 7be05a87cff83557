/*
 * Sets up and closes a recalibration run that filters a VCF by VQSLOD. The constructor turns the
 * options into one or more models, each for a variant type; init loads their tranches and recal
 * readers, opens the output and writes a header merged from the recal files, the models and the
 * input. Engines get this object, and merge hands their results to the shared writer, which finish
 * closes. The choice of a FILTER value from a score and the FILTER lines of the header rest on the
 * same tranche list, so the two must change together.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "algo/core/OptionSet.h"
#include "algo/vqsr/TextOutput.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/Version.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"

PEL_REGISTER_ALGO(ApplyVarCal, "ApplyVarCal", "VarCal");

namespace {

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The options that describe a single model one by one; they cannot be combined with --vqsr_model.
// ignore_input_filters is left out because it belongs to the whole run and goes with either form.
const char* const kModelKeys[] = {"var_type", "recal", "tranches_file", "sensitivity", "vqslod_cutoff"};

bool isModelKey(const std::string& key)
{
    return std::find(std::begin(kModelKeys), std::end(kModelKeys), key) != std::end(kModelKeys);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A header read line by line (any length), each with its newline.
class HeaderReader {
public:
    HeaderReader(const std::string& algo, const std::string& path) : algo_(algo), path_(path)
    {
        // Cleared so that a failed open which sets no errno is not reported with a stale one;
        // ENOENT stands in for that case.
        errno = 0;
        in_.reset(openIOHandleByContent(path.c_str()));
        if (!in_)
            throw RuntimeError(algo + ": Failed to open file " + path + ", " + std::strerror(errno ? errno : ENOENT));
    }
    ~HeaderReader() { std::free(buf_); }
    // The object owns buf_ and frees it, so a copy would free it twice.
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    // False at the end of the file.
    bool next(std::string_view& line)
    {
        const int n = IOHandle::getline(in_.get(), &buf_, &capacity_, '\n');
        if (n < 0 || in_->error())
            throw RuntimeError(algo_ + ": Failed to read from file " + path_ + ", " + in_->errorText());
        if (n == 0) return false;
        // The line is copied into text_, and the view given out points there: it holds only until
        // the next call.
        text_.assign(buf_, static_cast<size_t>(n));
        if (text_.back() == '\n') text_.pop_back();
        if (!text_.empty() && text_.back() == '\r') text_.pop_back(); // a CRLF line reads as its LF twin
        // Added back even where the last line of the file had none, so that lines can be joined
        // without running together.
        text_ += '\n';
        line = text_;
        return true;
    }
    void close()
    {
        // The state and its text are taken before closing, so that an earlier read error is
        // reported rather than whatever close leaves behind.
        const int err = in_->error();
        const std::string why = err ? in_->errorText() : "";
        const int rc = in_->close();
        if (err || rc != 0) throw RuntimeError(algo_ + ": " + (err ? why : std::string(in_->errorText())));
    }
    [[noreturn]] void noColumnLine() const
    {
        throw RuntimeError(algo_ + ": the header of " + path_ + " has no #CHROM line");
    }

private:
    std::string algo_, path_;
    IOHandlePtr in_;
    char* buf_ = nullptr;
    size_t capacity_ = 0;
    std::string text_;
};

} // namespace

// ---- models ----

bool parseModelParams(VqsrModel& model, const std::map<std::string, std::string>& params)
{
    // A bad value is printed and the loop goes on, so one run shows the user each faulty
    // parameter; the caller throws on the false result.
    bool ok = true;
    const char* name = model.name.c_str();
    // The raw texts are kept too: the message about conflicting models quotes var_type as the user
    // typed it.
    model.params = params;
    for (const auto& [key, value] : params) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        // The types are bits: SNP is 1, INDEL is 2 and BOTH is 3, their union. The constructor
        // finds overlapping models with a plain "&", so these values must stay bits.
        if (key == "var_type") {
            if (strcasecmp(v, "SNP") == 0)
                model.var_type = 1;
            else if (strcasecmp(v, "INDEL") == 0)
                model.var_type = 2;
            else if (strcasecmp(v, "BOTH") == 0)
                model.var_type = 3;
            else {
                std::fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), name, k, v);
                ok = false;
            }
        } else if (key == "recal") {
            model.recal = value;
        } else if (key == "tranches_file") {
            model.tranches_file = value;
        } else if (key == "sensitivity") {
            static const double kLow = 0.0, kHigh = 100.0;
            double x = 0;
            // EINVAL means the text is no number; another non-zero result is reported as out of
            // range.
            const int rc = parseDoubleInRange(v, &kLow, &kHigh, &x);
            if (rc == EINVAL) {
                std::fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), name, k, v);
                ok = false;
            } else if (rc != 0) {
                std::fprintf(stderr, errorFormat("%s: %s val %s is out of range [%s, %s]\n"), name, k, v, "0.000000",
                             "100.000000");
                ok = false;
            } else {
                model.sensitivity = x;
            }
        } else if (key == "vqslod_cutoff") {
            double x = 0;
            if (parseDouble(v, &x) == EINVAL) {
                std::fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), name, k, v);
                ok = false;
            } else {
                model.vqslod_cutoff = x;
            }
        } else {
            std::fprintf(stderr, errorFormat("%s: Unknown param %s\n"), name, k);
            ok = false;
        }
    }
    // sensitivity and vqslod_cutoff are not required here, since loadVqsrModel settles which of
    // them applies.
    for (const char* required : {"recal", "var_type", "tranches_file"})
        if (!params.count(required)) {
            std::fprintf(stderr, errorFormat("%s: Missing param %s\n"), name, required);
            ok = false;
        }
    return ok;
}

// Completes a model whose parameters are parsed: picks the filtering mode, reads the tranches and
// opens the recal file. It must run before the model is cloned or used for filtering. An empty
// tranche list is only a warning.
bool loadVqsrModel(VqsrModel& model)
{
    bool ok = true;
    // A negative sensitivity stands for one that was not given, as the parser accepts nothing
    // outside 0 to 100. This sign selects the mode here, in filterForLod and in writeHeader.
    const bool bySensitivity = model.sensitivity >= 0;
    if (bySensitivity && model.vqslod_cutoff != VqsrModel::kUnset) {
        std::fprintf(stderr, errorFormat("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), model.name.c_str());
        ok = false;
    } else if (!bySensitivity && model.vqslod_cutoff == VqsrModel::kUnset) {
        // With neither option given, the model filters by score with a cutoff of 0.
        model.vqslod_cutoff = 0.0;
    }
    model.tranches.clear();
    // By sensitivity, only tranches at or above the wanted level are kept. For 99, a file with
    // 99.9, 99 and 90 leaves 99.9 and 99; by cutoff, the whole list stays.
    for (Tranche& t : readTranches(model.tranches_file))
        if (!bySensitivity || t.targetTruthSensitivity >= model.sensitivity) model.tranches.push_back(std::move(t));
    if (model.tranches.empty())
        std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", model.tranches_file.c_str());
    else
        model.looseName = model.tranches.front().name + "+";
    if (!model.recal.empty()) model.reader = std::make_unique<VCFCache>(model.recal);
    return ok;
}

// Copies a loaded model and gives the copy a reader of its own. window and byPosition are not
// copied, so a clone starts with both as newly constructed. A field added to the model has to be
// added here as well, or clones will run with its default.
std::unique_ptr<VqsrModel> cloneVqsrModel(VqsrModel& model)
{
    auto c = std::make_unique<VqsrModel>();
    c->name = model.name;
    c->params = model.params;
    c->var_type = model.var_type;
    c->recal = model.recal;
    c->tranches_file = model.tranches_file;
    c->tranches = model.tranches;
    c->looseName = model.looseName;
    if (model.reader) c->reader = model.reader->clone();
    c->sensitivity = model.sensitivity;
    c->vqslod_cutoff = model.vqslod_cutoff;
    return c;
}

// Doing this twice changes nothing, which matters because both finish and the destructor call it.
void releaseVqsrModel(VqsrModel& model)
{
    model.window.clear();
    model.byPosition.clear();
    model.reader.reset();
    model.tranches.clear();
}

// Gives the FILTER value for a score. The result may point into the model's tranche names or
// looseName, so it must not outlive them or be kept across a change to the model.
std::string_view filterForLod(const VqsrModel& model, double x)
{
    const size_t k = model.tranches.size();
    // The walk starts at the last tranche, the strictest, and takes the first whose minimum the
    // score reaches, so the list has to run from the lowest minVQSLod to the highest. With
    // minimums -2 and 1.5, a score of 2 gives PASS, 0 gives the name of the first tranche, and -3
    // gives looseName. If no tranche was kept, the cutoff test below decides.
    if (model.sensitivity >= 0 && k >= 1) {
        for (size_t i = k; i-- > 0;)
            if (model.tranches[i].minVQSLod <= x) return i == k - 1 ? std::string_view("PASS") : model.tranches[i].name;
        return model.looseName;
    }
    // A score equal to the cutoff passes.
    return x < model.vqslod_cutoff ? "LOW_VQSLOD" : "PASS";
}

// Finds the ID attribute of a structured header line wherever it stands, or gives an empty string
// when there is none. A comma inside quotes does not split: <Description="a,ID=b",ID=DP> gives DP,
// not b.
std::string headerLineId(std::string_view line)
{
    const size_t open = line.find("=<");
    if (open == std::string_view::npos) return {};
    std::string_view rest = line.substr(open + 2);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '>') rest.remove_suffix(1);
    bool quoted = false;
    size_t from = 0;
    // i runs one past the end so that the last attribute, which no comma follows, is handled by
    // the same code.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size()) {
            // A quote after a backslash is part of the text and does not end it.
            if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
            if (quoted || rest[i] != ',') continue;
        }
        const std::string_view piece = rest.substr(from, i - from);
        if (startsWith(piece, "ID=")) return std::string(piece.substr(3));
        from = i + 1;
    }
    return {};
}

// ---- the algo ----

ApplyVarCal::ApplyVarCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = (1u << kModeTraversal) | (1u << kModeSharded);
    OptionSet options(kOptions);
    // When usage was shown the constructor ends here, with no models and with writer still null.
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                  "         --recal recal.vcf --sensitivity 99 \\\n"
                  "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n",
                  options))
        return;
    commandLine = algoCommandLine(ctx.commandLine, argc, argv);

    // Single-model options are only collected in the loop and judged after it, so their order
    // relative to --vqsr_model does not matter. An option given twice keeps its last value.
    std::map<std::string, std::string> individual;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0 && c != 'v') throw InvalidArgument(name + ": unknown option");
        // Only the vcf row has a short code; the others return 0 and are told apart by their row
        // index.
        const std::string opt = c == 'v' ? "vcf" : options.rows()[static_cast<size_t>(index)].name;
        const std::string arg = optarg ? optarg : "";
        if (opt == "vcf") {
            vcfPath = arg;
            if (!checkVcfContigs(context.reference, vcfPath, true))
                throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
        } else if (isModelKey(opt)) {
            individual[opt] = arg;
        } else if (opt == "vqsr_model") {
            std::map<std::string, std::string> pairs;
            parseOptionMap(arg.c_str(), ",", "=", pairs);
            auto model = std::make_unique<VqsrModel>();
            // A provisional name for the messages of the parser; the final one needs var_type,
            // which is known to be present only once parsing has succeeded.
            model->name = "recal_mode";
            if (!parseModelParams(*model, pairs))
                throw InvalidArgument(
                    format_message("%s: Failed to parse recal model \"%s\"\n", name.c_str(), arg.c_str()));
            const std::string& type = pairs["var_type"];
            model->name = "vqsl_model_" + type;
            // Equal types are duplicates, and types that share a bit conflict: SNP with BOTH is 1
            // & 3 = 1. SNP with INDEL is 1 & 2 = 0, so that pair is the only way to have two
            // models.
            for (const auto& earlier : models) {
                if (earlier->var_type == model->var_type)
                    throw InvalidArgument(format_message("%s: Duplicated vqsr model for var_type %s\n", name.c_str(),
                                                         type.c_str()));
                if (earlier->var_type & model->var_type)
                    throw InvalidArgument(format_message(
                        "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                        name.c_str(), type.c_str(), earlier->params["var_type"].c_str()));
            }
            models.push_back(std::move(model));
        } else if (opt == "ignore_input_filters") {
            std::vector<std::string> pieces;
            split(arg.c_str(), ",", pieces);
            // In VCF "." marks a missing FILTER and is not a filter name.
            for (std::string& p : pieces)
                if (p != ".") ignoreSet.insert(std::move(p));
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    // optind now stands at the first argument that is no option; exactly one has to be left, the
    // output.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (vcfPath.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (models.empty()) {
        auto model = std::make_unique<VqsrModel>();
        model->name = name;
        // SNP is the default only in this form; a --vqsr_model must name its var_type.
        if (!individual.count("var_type")) individual["var_type"] = "SNP";
        if (!parseModelParams(*model, individual))
            throw InvalidArgument(format_message("%s: Failed to parse recal model\n", name.c_str()));
        // From here on there is at least one model, whichever form the options took.
        models.push_back(std::move(model));
    } else if (!individual.empty()) {
        throw InvalidArgument(format_message("%s: --vqsr_model and other options in [var_type, recal, tranches_file, "
                                             "sensitivity, vqslod_cutoff] are exclusive\n",
                                             name.c_str()));
    }
    planOutput(name + " output", outputPath);
    planInput(name + " -v", vcfPath);
    for (const auto& m : models) {
        if (!m->recal.empty()) planInput(name + " --recal", m->recal);
        if (!m->tranches_file.empty()) planInput(name + " --tranches_file", m->tranches_file);
    }
    ctx.reference->getContigs(contigs, contigIndex);
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.noOptimize = ctx.mode == kModeSharded;
    writer = std::make_unique<VCFWriter>(name, param);
}

ApplyVarCal::~ApplyVarCal()
{
    // Engines (and their clones) are gone; the primaries go last.
    for (auto& m : models) releaseVqsrModel(*m);
    input.reset();
}

void ApplyVarCal::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;
    input = std::make_unique<VCFCache>(vcfPath);
    // Telomere rows are written again untouched; the recal files' readers leave theirs out.
    input->keepTelomeres(true);
    for (auto& m : models)
        if (!loadVqsrModel(*m))
            throw InvalidArgument(format_message("%s: Failed to load vqsr model\n", m->name.c_str()));
    // Opened only after the models have loaded, so a bad model stops the run before the output is
    // touched. The header needs both steps: it uses the loaded tranches and the open output.
    writer->open(outputPath);
    if (!contigs.empty()) writer->getIndex()->setContigs(contigs);
    writeHeader();
}

std::string ApplyVarCal::commandLineHeader() const
{
    return formatText("##PelorathCommandLine.%s=<ID=%s,%s=\"%s\",%s=\"%s\",%s=%s>\n",
                                        name.c_str(), name.c_str(), "Version", kProgramVersion, "Date",
                                        utcNow().c_str(), "CommandLine", VCFHeader::quote(commandLine).c_str());
}

void ApplyVarCal::writeCommandLineHeader(IOHandle* out)
{
    const std::string text = commandLineHeader();
    if (out->write(text.data(), text.size()) < 0)
        throw RuntimeError(format_message("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                          outputPath.c_str(), out->errorText()));
}

// Builds the header in memory and writes it with one call at the end. Recal files are read before
// the input, because the first definition of an ID wins. Other input lines keep their order, while
// FILTER and INFO lines are held back and come out sorted by ID, directly or nearly before #CHROM.
void ApplyVarCal::writeHeader()
{
    // ID -> line; the first line of an ID stays, so the recal and model
    // definitions win over the input's.
    std::map<std::string, std::string> filters, infos;
    std::vector<std::string> commandLines;
    std::string_view line;
    for (auto& m : models) {
        HeaderReader recal(name, m->recal);
        bool columns = false;
        while (recal.next(line)) {
            // Reading stops at the column line, so the records of the recal file are not touched
            // here.
            if (startsWith(line, "#CHROM")) {
                columns = true;
                break;
            }
            if (startsWith(line, "##INFO"))
                infos.emplace(headerLineId(line), line);
            else if (startsWith(line, "##PelorathCommandLine"))
                commandLines.emplace_back(line);
        }
        if (!columns) recal.noColumnLine();
        recal.close();

        const std::string model = m->tranches.empty() ? "" : trancheModelName(m->tranches.front().model);
        if (m->sensitivity >= 0) {
            // Each tranche but the last covers the scores from its own minimum up to the next
            // one's. Minimums of -2 and 1.5 give one line, for -2 <= x < 1.5. The last tranche has
            // no line because filterForLod reports it as PASS.
            for (size_t i = 0; i + 1 < m->tranches.size(); ++i) {
                const Tranche& t = m->tranches[i];
                filters.emplace(t.name, formatText("##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level "
                                                   "for %s model at VQS Lod: %f <= x < %f\">\n",
                                                   t.name.c_str(), trancheModelName(t.model).c_str(), t.minVQSLod,
                                                   m->tranches[i + 1].minVQSLod));
            }
            // The "+" name matches looseName and covers scores below the minimum of the first
            // tranche.
            if (!m->tranches.empty()) {
                const Tranche& t = m->tranches.front();
                filters.emplace(t.name + "+",
                                formatText("##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s "
                                           "model at VQS Lod < %f\">\n",
                                           t.name.c_str(), trancheModelName(t.model).c_str(), t.minVQSLod));
            }
        } else {
            filters.emplace("LOW_VQSLOD",
                            formatText("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslod_cutoff));
        }
        filters.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    std::string text;
    HeaderReader in(name, vcfPath);
    bool seen = false, inserted = false, columns = false;
    // Puts the command lines of the recal files first and that of this run after them, in the
    // order the steps ran.
    auto insert = [&] {
        for (const std::string& l : commandLines) text += l;
        text += commandLineHeader();
        inserted = true;
    };
    while (in.next(line)) {
        // The new command lines go in just before the first line that follows a command line of
        // the input, which places them after its first block of such lines.
        if (line.find("CommandLine.") != std::string_view::npos)
            seen = true;
        else if (seen && !inserted)
            insert();
        if (startsWith(line, "##INFO")) {
            infos.emplace(headerLineId(line), line);
        } else if (startsWith(line, "##FILTER")) {
            filters.emplace(headerLineId(line), line);
        } else if (startsWith(line, "#CHROM")) {
            for (const auto& [id, l] : filters) text += l;
            for (const auto& [id, l] : infos) text += l;
            // Reached without an insertion when the input has no command line of its own.
            if (!inserted) insert();
            text += line;
            columns = true;
            break;
        } else {
            text += line;
        }
    }
    // Without its column line the output would lack the FILTER, INFO and
    // command-line lines: no valid VCF can be made from such a header.
    if (!columns) in.noColumnLine();
    in.close();
    IOHandle* out = writer->output();
    if (out->write(text.data(), text.size()) < 0 || out->error())
        throw RuntimeError(format_message("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                          outputPath.c_str(), out->errorText()));
}

// Takes ownership of the engine's result and frees it on return, also when mergePart throws. A
// null result adds nothing. The cast relies on the result coming from this algo's own engine.
void ApplyVarCal::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    writer->mergePart(result.get());
    unmatched += result->unmatched;
}

// Lets go of the input and the recal readers before the writer is closed; no engine may still be
// using the models by then.
void ApplyVarCal::finish()
{
    input.reset();
    for (auto& m : models) releaseVqsrModel(*m);
    writer->close();
}

// The size is looked up by path, so it is complete only once finish has closed the writer.
void ApplyVarCal::summary(RunSummary& s)
{
    s["output file size"].push_back(std::to_string(fileSize(outputPath.c_str())));
    s["records without a recal entry"].push_back(std::to_string(unmatched));
}

Algo::Engine* ApplyVarCal::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }
