/*
 * Runs joint genotyping from option parsing to the end of the output. The constructor fixes the
 * options, the output and the input list; init merges the input headers and only then knows
 * whether the inputs carry model probabilities, which decides the thresholds and the GTFixer.
 * Shard engines clone the readers that merge opened, choose one covering record per input for each
 * position of a window, and hand them to mergeRecords. With io_threads above 0 a Streamer receives
 * the shard results instead, and finish drains it before the base class completes the output.
 */
#include "algo/vcall/gvcftyper/GVCFtyper.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include "algo/core/OptionSet.h"
#include "algo/vcall/base/CallerPaths.h"
#include "algo/vcall/gvcftyper/GTFixer.h"
#include "algo/vcall/gvcftyper/GVCFtyperStream.h"
#include "base/http/UrlCredentials.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"

namespace {

// The order of the first rows matters: the constructor maps the short options -d and -v to rows 1
// and 2 by number, so a row inserted above them would redirect both.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {"io_threads", 1, 0, nullptr},
    {"io_qdepth", 1, 0, nullptr},
    {"io_winsize", 1, 0, nullptr},
    {"io_minskip", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// A string shorter than the prefix compares unequal, so it needs no length check of its own.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Why an input is no GVCF this algo joins: the header lines a GVCF caller
// writes that it lacks (another caller's GVCF lacks the GQ bands at least),
// and how to make one.
std::string notGvcf(const std::string& path, bool nonRef, bool end, bool bands)
{
    std::vector<const char*> missing;
    if (!nonRef) missing.push_back("an ALT line for <NON_REF> (or <*>)");
    if (!end) missing.push_back("an INFO line for END");
    if (!bands) missing.push_back("the GVCFBlock lines of its GQ bands");
    std::string list;
    // Joins the items as prose: two give "A and B", three give "A, B and C". The caller only comes
    // here with at least one item missing.
    for (size_t k = 0; k < missing.size(); ++k)
        list.append(k == 0 ? "" : k + 1 == missing.size() ? " and " : ", ").append(missing[k]);
    return "Input file " + path + " is not a gvcf file: its header lacks " + list +
           "; call the sample into a GVCF with Devivazuzo or Halvane --emit_mode gvcf and give that file";
}

} // namespace

std::vector<std::string> readNameList(FILE* in, std::vector<int>* lines)
{
    std::vector<std::string> names;
    if (lines) lines->clear();
    std::string line;
    char buf[4096];
    int number = 0;
    bool open = false; // a line has begun
    // A line of blanks only (the empty last line of a hand-made list) names
    // no input.
    auto add = [&] {
        // Counted before the blank test, so that the numbers match the lines of the list as its
        // writer sees them.
        ++number;
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        names.push_back(std::move(line));
        if (lines) lines->push_back(number);
    };
    while (std::fgets(buf, sizeof buf, in)) {
        line += buf;
        open = true;
        // No newline yet means the buffer filled up in mid-line or the input ended; the next
        // chunk, if one comes, is appended.
        if (line.back() != '\n') continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        add();
        line.clear();
        open = false;
    }
    // The last line may lack its newline. After a list that ends in one, open is false and no
    // extra line is counted.
    if (open) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        add();
    }
    return names;
}

// For from = 1000 and to = 2000 the window is [990, 2110). On a contig of 1950 bases the read
// yields 960, so windowEnd and to both become 1950; on one of 2050 bases only windowEnd shrinks. A
// failed read or a null ref empties the buffer and pulls to down to the window start, which leaves
// the caller nothing to genotype.
void fetchReferenceWindow(FAHandle* ref, const char* contig, uint32_t from, uint32_t& to, std::vector<char>& buffer,
                          int& windowStart, int& windowEnd)
{
    // Tested first because the subtraction is unsigned and would wrap near the contig start.
    const uint32_t start = from < 10 ? 0 : from - 10;
    const uint32_t end = to + 110;
    buffer.resize(end - start);
    const int64_t got = ref ? ref->read(contig, start, end, buffer.data()) : -1;
    const uint32_t n = got < 0 ? 0 : static_cast<uint32_t>(got);
    windowStart = static_cast<int>(start);
    windowEnd = static_cast<int>(end);
    if (n < end - start) {
        buffer.resize(n);
        windowEnd = static_cast<int>(start + n);
        to = std::min(to, start + n);
    }
}

// ---- the algo ----

GVCFtyper::GVCFtyper(const AlgoContext& ctx, int argc, char** argv) : GVCFtyperBase(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    OptionSet options(kOptions);
    // Help returns before an output or any input is asked for, so the object stays without inputs;
    // init and the header merge must not count on them in this mode.
    if (ctx.mode == kModeHelp) {
        modes |= 1u << kModeHelp;
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                     name.c_str(), name.c_str());
        std::fputs("Or,\n", stderr);
        std::fprintf(stderr,
                     "  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                     name.c_str());
        options.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }

    bool mergeMode = false;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // A short option comes back as its letter without a row index, so the index is set here; a
        // long option returns 0 with the index already filled in.
        if (c == 'd')
            index = 1;
        else if (c == 'v')
            index = 2;
        else if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Captures opt and arg by reference and is therefore only usable within this turn of the
        // loop.
        auto invalid = [&] { return InvalidArgument(name + ": invalid " + opt + " " + arg); };
        // Whole numbers in range, else the option and its value are named.
        auto integer = [&](int32_t& out, long long low = INT32_MIN) {
            if (!parseIntStrict(arg, low, INT32_MAX, out)) throw invalid();
        };
        auto number = [&](double& out) {
            if (!parseNumber(arg, out)) throw invalid();
        };
        if (opt == "annotation") {
            for (std::string_view s : splitString(arg, ',')) annotationNames.emplace_back(s);
        } else if (opt == "dbsnp") {
            dbsnp = arg;
        } else if (opt == "vcf") {
            inputs.emplace_back(arg);
        } else if (opt == "call_conf") {
            number(call_conf);
        } else if (opt == "emit_conf") {
            number(emit_conf);
        } else if (opt == "emit_mode") {
            if (!parseEmitMode(arg, false)) throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (opt == "genotype_model") {
            if (!parseGenotypeModel(arg)) throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else if (opt == "indel_heterozygosity" || opt == "snp_heterozygosity") {
            // A prior probability: 0 would make every site certain reference.
            double& h = opt == "snp_heterozygosity" ? priors.snp_heterozygosity : priors.indel_heterozygosity;
            number(h);
            // Written as a negated range so that a NaN, for which both comparisons are false, is
            // refused as well.
            if (!(h > 0 && h < 1)) throw invalid();
        } else if (opt == "max_alt_alleles") {
            int32_t v = 0;
            if (!parseIntStrict(arg, INT32_MIN, INT32_MAX, v)) throw invalid();
            // Parsed over the full int range first, so a negative number gets this message and
            // text that is no number gets the one above. Zero is accepted.
            if (v < 0) throw InvalidArgument(name + ": invalid max_alt_alleles " + arg);
            max_alt_alleles = v;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "split_by_sample") {
            loadSplitConfig(arg);
        } else if (opt == "uniquify_samples") {
            uniquify_samples = true;
        } else if (opt == "io_threads") {
            integer(io_threads);
        } else if (opt == "io_qdepth") {
            integer(io_qdepth);
        } else if (opt == "io_winsize") {
            integer(io_winsize);
        } else if (opt == "io_minskip") {
            integer(io_minskip);
        }
    }

    // The first argument after the options is the output; what follows it are inputs, added behind
    // those given with -v.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    output = argv[optind];
    planCallerPaths(name, output, dbsnp, "", "");

    // Merge mode leaves here: it takes its arguments through setUpMerge and passes none of the
    // input, duplicate or reference checks below.
    if (mergeMode) {
        setUpMerge(argc, argv);
        return;
    }

    inputs.insert(inputs.end(), argv + optind + 1, argv + argc);
    // Only a final "-" stands for the list on standard input; elsewhere it is kept as an ordinary
    // input name.
    if (!inputs.empty() && inputs.back() == "-") {
        inputs.pop_back();
        // Names read here show in messages and headers like arguments do.
        std::vector<int> lines;
        const std::vector<std::string> listed = readNameList(stdin, &lines);
        inputListLines.assign(inputs.size(), 0);
        inputListLines.insert(inputListLines.end(), lines.begin(), lines.end());
        for (const std::string& n : listed) inputs.push_back(hideUrlPasswords(n));
    }
    if (inputs.empty()) throw InvalidArgument(name + ": missing input vcf files");
    for (const std::string& in : inputs) planInput(name + " input", in);

    // A repeated file is only warned about here; whether the run can go on is settled by the
    // duplicate sample check in mergeVCFHeaders.
    std::map<std::string, int> seen;
    for (const std::string& in : inputs) ++seen[in];
    for (const auto& [in, count] : seen)
        if (count > 1)
            std::fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), in.c_str());

    if (io_threads > 0 && !splitGroups.empty())
        throw InvalidArgument(name + ": option --split_by_sample and --io_threads are mutually exclusive");
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
}

// The streamer was built on this object, so it goes while the readers and lists still exist.
GVCFtyper::~GVCFtyper()
{
    streamer_.reset();
    // Readers before the lists that name them.
    inputReaders.clear();
}

// The order carries meaning. The header merge sets modelInputs, which the thresholds and the
// GTFixer depend on; the fixer is queued before the base init runs; and the streamer is made last,
// from an algo that is already set up.
void GVCFtyper::init()
{
    if (context.mode != kModeNonTraversal && context.mode != kModeHelp) mergeVCFHeaders();
    // With model inputs the confidence thresholds become 0 even when the command line set them.
    if (modelInputs) {
        call_conf = 0;
        emit_conf = 0;
        removeInfoAnnotation("MLEAC");
        removeInfoAnnotation("MLEAF");
    }
    annotators.push_back(new GTFixer(modelInputs));
    VariantCallAlgo::init();
    if (io_threads > 0 && context.mode != kModeNonTraversal && context.mode != kModeHelp)
        streamer_ = std::make_unique<Streamer>(context, this);
}

// Opens the inputs in parallel batches, each with a header of its own, then folds the batch
// headers into the shared one in input order, so column order does not depend on which task ends
// first. Without pool threads the same work runs as one batch straight into the shared header.
void GVCFtyper::mergeVCFHeaders()
{
    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(refContigs, byName);
    // The pointers refer to locals of this function and are reset once the inputs are prepared;
    // prepareInputs may only run in between.
    refContigs_ = &refContigs;
    refByName_ = &byName;

    const size_t n = inputs.size();
    GenomeIndex::Param param;
    param.type.clear();
    param.noOptimize = false;
    param.coarse = true;
    // Many inputs: per-contig index data loads on demand, to bound memory.
    const bool many = n > 100;
    param.shared = many ? 1 : 0;
    auto progress = [&](const char* fmt) {
        if (many) std::fprintf(stderr, fmt, static_cast<long>(maxRSS() >> 20));
    };
    progress("Preparing input files (mem %ldMB)\n");

    sampleMaps.assign(n, {});
    inputPaths = &inputs;
    inputReaders.clear();
    inputReaders.resize(n);
    // One char per input and not vector<bool>, whose packed bits could not be written by several
    // tasks at once.
    std::vector<char> modelFlags(n, 0);
    ploidies.clear();

    thread_coop* pool = context.pool;
    const size_t w = pool ? pool->num_threads() : 0;
    if (w > 0) {
        struct Batch {
            size_t first = 0, last = 0;
            VCFHeader header;
            std::vector<int> ploidy;
        };
        // Ceiling division: 10 inputs on 4 threads give b = 3 and full = 10 - 4 * 2 = 2, so the
        // batches hold 3, 3, 2 and 2. With fewer inputs than threads b is 1 and the surplus
        // batches stay empty.
        const size_t b = (n + w - 1) / w;
        const size_t full = n - w * (b - 1); // batches of b inputs; the rest hold b - 1
        // Sized once and never grown, because the tasks keep references to its elements.
        std::vector<Batch> batches(w);
        std::vector<std::future<void>> done;
        size_t at = 0;
        for (size_t k = 0; k < w; ++k) {
            Batch& batch = batches[k];
            batch.first = at;
            at += k < full ? b : b - 1;
            batch.last = at;
            if (batch.first == batch.last) continue;
            // Each task merges into its own copy of the starting header, so none of them writes
            // the shared one.
            batch.header = header;
            done.push_back(pool->async(
                [this, &batch, &param, &modelFlags] {
                    prepareInputs(batch.first, batch.last, param, batch.header, batch.ploidy, modelFlags);
                }));
        }
        pool->run(0);
        // Every batch ends before any failure is raised: they write the
        // shared per-input lists. The earliest batch's failure wins.
        for (auto& f : done) f.wait();
        for (auto& f : done) f.get();
        progress("Merging input headers (mem %ldMB)\n");
        // Needs the flags of all batches, since inputs with and without a model may sit in
        // different ones.
        modelInputs = checkInputKinds(modelFlags);
        for (Batch& batch : batches) {
            if (batch.first == batch.last) continue;
            std::vector<int> map;
            if (!header.merge(batch.header, map))
                throw InvalidArgument(name + ": Incompatible input file " + inputs[batch.first]);
            // Turns batch columns into merged columns: if the batch was mapped by {4, 5}, an input
            // whose samples were at {1} in the batch ends up at {5}.
            for (size_t i = batch.first; i < batch.last; ++i)
                for (int& s : sampleMaps[i]) s = map[static_cast<size_t>(s)];
            if (map.empty()) continue;
            const int highest = *std::max_element(map.begin(), map.end());
            // New columns start as diploid, the value that stays for a sample whose first record
            // shows no GT.
            if (static_cast<int>(ploidies.size()) < highest + 1) ploidies.resize(static_cast<size_t>(highest) + 1, 2);
            for (size_t j = 0; j < map.size() && j < batch.ploidy.size(); ++j)
                ploidies[static_cast<size_t>(map[j])] = batch.ploidy[j];
        }
    } else {
        prepareInputs(0, n, param, header, ploidies, modelFlags);
        modelInputs = checkInputKinds(modelFlags);
    }
    refContigs_ = nullptr;
    refByName_ = nullptr;
    // Engines read ahead through their clones.
    for (auto& r : inputReaders) r->setReadAhead(pool);

    PEL_CHECK(header.samples.size() == ploidies.size(), "header.samples.size() == ploidies.size()");

    // Every input that holds a repeated name is reported before the run stops, so one attempt
    // shows all clashes. With uniquify_samples the names are made distinct instead.
    std::map<std::string, int> count;
    for (const std::string& s : header.samples) ++count[s];
    const bool repeated = std::any_of(count.begin(), count.end(), [](const auto& c) { return c.second > 1; });
    if (repeated && !uniquify_samples) {
        for (size_t i = 0; i < n; ++i)
            for (int s : sampleMaps[i]) {
                const std::string& sample = header.samples[static_cast<size_t>(s)];
                if (count[sample] > 1)
                    std::fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(), sample.c_str(),
                                 inputs[i].c_str());
            }
        throw InvalidArgument(name + ": Duplicate sample names");
    }
    if (repeated) header.uniquifySamples();

    // The names move to samples and the header is left without columns; the ploidy check and the
    // duplicate test above still read them from the header.
    samples = header.samples;
    header.samples.clear();
    inputSampleOf.assign(samples.size(), -1);
    outputSampleOf.clear();

    // These marks, which prepareInputs demands of an input, are for reference blocks and have no
    // place in joint output. END must be gone before the INFO entries are turned into annotations
    // below, or it would be added as one.
    std::erase_if(header.lines, [](const std::string& l) { return startsWith(l, "GVCFBlock"); });
    header.removeEntry("ALT", "NON_REF");
    header.removeEntry("ALT", "*"); // the same allele as other writers name it
    header.removeEntry("FILTER", "LowQual");
    header.removeInfo("END");

    // Builds the default set from the merged header, with AC, AF and AN in front. The requested
    // items come last because an exclusion needs the full set to work on.
    infoAnnotations.clear();
    formatAnnotations.clear();
    for (const char* id : {"AC", "AF", "AN"}) addInfoAnnotation(id);
    for (const auto& e : header.entries["INFO"]) addInfoAnnotation(e.id);
    for (const auto& e : header.entries["FORMAT"]) addFormatAnnotation(e.id);
    if (!annotationNames.empty()) setAnnotations(annotationNames);
    progress("Input files ready (mem %ldMB)\n");
}

// Opens and checks each input, merges its header into the given one and takes each sample's ploidy
// from the first record. Batches may run this at the same time: they share sampleMaps, modelFlags
// and inputReaders but write only the elements of their own range, so those lists must have their
// full size beforehand.
void GVCFtyper::prepareInputs(size_t first, size_t last, const GenomeIndex::Param& param, VCFHeader& into,
                              std::vector<int>& ploidyList, std::vector<char>& modelFlags)
{
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& path = inputs[i];
        std::unique_ptr<VCFCache> reader;
        try {
            reader = std::make_unique<VCFCache>(path, param);
        } catch (const RuntimeError& e) {
            const int line = i < inputListLines.size() ? inputListLines[i] : 0;
            // An input given as an argument has no line number, and its error passes through
            // unchanged.
            if (line == 0) throw;
            // A name from the list is found by its line there.
            std::string why = e.what();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            throw RuntimeError(why + " (input " + std::to_string(i + 1) + ", line " + std::to_string(line) +
                               " of the list of inputs on standard input)\n");
        }
        VCFHeader h;
        const VCFCache::Event* firstRecord = reader->readHeaderAndFirstEvent(h, buffer);
        if (h.sitesOnly()) throw InvalidArgument(noSampleMessage(name, path, "the samples' genotype likelihoods"));
        if (!reader->checkHeaderContigs(h, *refContigs_, *refByName_, true))
            throw InvalidArgument("contigs in vcf " + path + " are not compatible with the reference");
        // Declared contigs the reference lacks hold no record (checked
        // above); the output lists the reference's contigs only.
        std::erase_if(h.entries["contig"], [this](const VCFHeader::Entry& e) { return !refByName_->count(e.id); });
        // The cursor is passed by reference, so it is set back to 0 before each new search of the
        // header.
        size_t cursor = 0;
        bool nonRef = h.getEntry("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        nonRef = nonRef || h.getEntry("ALT", "*", cursor) != nullptr;
        cursor = 0;
        const bool end = h.getEntry("INFO", "END", cursor) != nullptr;
        const bool bands = std::any_of(h.lines.begin(), h.lines.end(),
                                       [](const std::string& l) { return startsWith(l, "GVCFBlock"); });
        if (!nonRef || !end || !bands) throw InvalidArgument(notGvcf(path, nonRef, end, bands));
        cursor = 0;
        const bool modelId = h.getLine("PelorathModelID", cursor) != nullptr;
        cursor = 0;
        // Both the model line and the ML field are required; an input with only one of them counts
        // as written without a model.
        modelFlags[i] = modelId && h.getEntry("FORMAT", "ML", cursor) != nullptr;

        std::vector<int>& map = sampleMaps[i];
        if (!into.merge(h, map)) throw InvalidArgument("Incompatible input file " + path);
        // A record cut short would drop its samples' data without a word.
        reader->requireSamples(!map.empty());
        if (!map.empty()) {
            // map gives each of this input's samples its column in the target header, so the list
            // must reach the highest column before a ploidy is stored.
            const int highest = *std::max_element(map.begin(), map.end());
            if (static_cast<int>(ploidyList.size()) < highest + 1)
                ploidyList.resize(static_cast<size_t>(highest) + 1, 2);
        }
        if (firstRecord && firstRecord->has(VCFCache::Event::kSamples)) {
            // The GT subfield of each sample, wherever GT sits in FORMAT.
            std::string_view format = firstRecord->column(VCFCache::Event::kFormat);
            int gtAt = -1, k = 0;
            // For a FORMAT of DP:GT:GQ this stops with gtAt = 1; without a GT key gtAt stays -1
            // and the ploidies keep their default.
            for (std::string_view key : splitString(format, ':')) {
                if (key == "GT") {
                    gtAt = k;
                    break;
                }
                ++k;
            }
            if (gtAt >= 0) {
                std::string_view columns = firstRecord->column(VCFCache::Event::kSamples);
                size_t s = 0;
                for (std::string_view sample : splitString(columns, '\t')) {
                    // Sample columns beyond those the header declares have no entry in map.
                    if (s >= map.size()) break;
                    std::vector<std::string_view> values = splitString(sample, ':');
                    // VCF lets a sample leave out trailing fields, so GT may be absent here even
                    // though FORMAT names it; the ploidy then stays at the default.
                    if (static_cast<size_t>(gtAt) < values.size()) {
                        const std::string_view gt = values[static_cast<size_t>(gtAt)];
                        const int ploidy = gtPloidy(gt.data(), gt.size());
                        // Stops before an oversized ploidy is stored. The message counts samples
                        // and positions from 1, while s and pos count from 0.
                        if (ploidy > kMaxPloidy)
                            throw InvalidArgument(name + ": invalid ploidy " + std::to_string(ploidy) + " of sample " +
                                                  std::to_string(s + 1) + " at " + firstRecord->chrom() + ":" +
                                                  std::to_string(firstRecord->pos + 1) + " in " + path +
                                                  " (at most " + std::to_string(kMaxPloidy) + ")");
                        ploidyList[static_cast<size_t>(map[s])] = ploidy;
                    }
                    ++s;
                }
            }
        }
        // Stored only once all checks have passed; the slot keeps the reader that the shard
        // engines later clone.
        inputReaders[i] = std::move(reader);
    }
}

// The result becomes modelInputs for the whole run, hence one odd input is an error and not a
// reason to fall back.
bool GVCFtyper::checkInputKinds(const std::vector<char>& flags) const
{
    const size_t set = static_cast<size_t>(std::count(flags.begin(), flags.end(), 1));
    if (set == 0) return false;
    if (set == flags.size()) return true;
    throw InvalidArgument(name + ": Mixed input file types");
}

void GVCFtyper::merge(const Shard& shard, Algo::Result* result)
{
    if (!streamer_) {
        VariantCallAlgo::merge(shard, result);
        return;
    }
    // Takes ownership, so the result is freed even when submit throws. The cast holds because
    // newEngine hands out StreamEngines whenever streamer_ is set.
    std::unique_ptr<StreamResult> r(static_cast<StreamResult*>(result));
    try {
        streamer_->submit(shard, r->steps);
    } catch (...) {
        // The collector stops here: walkers waiting for it must not hang.
        streamer_->abort();
        throw;
    }
}

// The choice rests on streamer_, which init creates; merge uses the same test, so engines and
// results always match in kind.
Algo::Engine* GVCFtyper::newEngine(const AlgoContext& ctx)
{
    if (streamer_) return new StreamEngine(ctx, this, streamer_.get());
    return new ShardEngine(ctx, this);
}

void GVCFtyper::finish()
{
    if (streamer_) {
        // Late read, genotyping and write failures end the run here like
        // any other error, before the output is finished.
        streamer_->drain();
        streamer_.reset();
    }
    VariantCallAlgo::finish();
}

void GVCFtyper::summary(RunSummary& s)
{
    for (const std::string& in : inputs) s["input file size"].push_back(std::to_string(fileSize(in.c_str())));
    VariantCallAlgo::summary(s);
}

// ---- the shard engine ----

GVCFtyper::ShardEngine::ShardEngine(const AlgoContext& ctx, GVCFtyper* algo) : Engine(ctx, algo), typer(algo)
{
    // Each engine reads through its own clones, in input order, so index i means the same input in
    // readers, inputStates and the slots.
    for (auto& r : algo->inputReaders) readers.push_back(r->clone());
    inputStates.resize(readers.size());
}

GVCFtyper::ShardEngine::~ShardEngine() { readers.clear(); }

// The contig is set before the replay because the replay already reads. Deletions left from an
// earlier shard are cleared first, so that only those found by the replay are active when exec
// starts.
void GVCFtyper::ShardEngine::begin()
{
    Engine::begin();
    const uint32_t length = context->contig ? context->contig->length : 0;
    for (auto& r : readers) r->setContig(context->shard.contig, length);
    clearActiveDeletions();
    replayBefore(context->shard.start);
}

void GVCFtyper::ShardEngine::writeRecord(VCFRecord& record)
{
    // During a replay the site is genotyped in full for its effect on the active deletions, and
    // only the output is held back.
    if (!silent) Engine::writeRecord(record);
}

bool GVCFtyper::ShardEngine::traversed(uint32_t pos) const
{
    const IntervalList* list = context->intervals;
    if (!list) return true;
    const auto c = list->index.find(context->shard.contig);
    // The list names no interval on this contig, so none of its positions is traversed.
    if (c == list->index.end()) return false;
    const auto& entries = list->intervals[static_cast<size_t>(c->second)];
    // Merged and sorted: the last interval starting at or before pos.
    auto it = std::upper_bound(entries.begin(), entries.end(), pos,
                               [](uint32_t p, const IntervalList::Entry& e) { return p < e.start; });
    // With intervals [100, 200) and [300, 400), position 250 finds the first one and fails its end
    // test, while 350 finds the second and passes. A position before the first interval has no
    // predecessor to look at.
    return it != entries.begin() && pos < std::prev(it)->end;
}

void GVCFtyper::ShardEngine::replayBefore(uint32_t start)
{
    // Nothing lies before the start of the contig.
    if (start == 0) return;
    // Only records that reach from before the shard into it can leave a
    // deletion here; a record covers start when it reaches into the shard.
    std::vector<uint32_t> sites;
    for (auto& r : readers) {
        r->load(start, start + 1);
        events.clear();
        r->getEvents(start, start + 1, events);
        for (const VCFCache::Event* e : events) {
            if (e->pos >= start || !e->has(VCFCache::Event::kAlt)) continue;
            const uint32_t refLen = e->length(VCFCache::Event::kRef);
            // For a shard starting at 1000, a 10-base REF at 995 reaches 1005 and is replayed,
            // while one at 990 ends exactly at 1000 and is not. Sites outside the intervals are
            // skipped, because a run never genotypes them and their deletions must not appear
            // here.
            if (refLen > 1 && e->pos + refLen > start && traversed(e->pos)) sites.push_back(e->pos);
        }
    }
    if (sites.empty()) return;
    std::sort(sites.begin(), sites.end());
    // Several inputs may report the same site, and genotypeWindow needs the positions ascending
    // and visited once each.
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    silent = true;
    try {
        // The window ends at start, so no site of the shard itself is visited before exec.
        genotypeWindow(sites.front(), start, &sites);
    } catch (...) {
        // Without this reset a failed replay would leave the engine dropping its later records.
        silent = false;
        throw;
    }
    silent = false;
}

void GVCFtyper::ShardEngine::exec(uint32_t from, uint32_t to)
{
    this->start = to;
    genotypeWindow(from, to, nullptr);
}

// Works in two passes: first each input places its chosen record in the slot of every position,
// then the positions are visited in ascending order and merged across inputs. to is a copy here,
// so clipping it at the contig end does not reach the caller.
void GVCFtyper::ShardEngine::genotypeWindow(uint32_t from, uint32_t to, const std::vector<uint32_t>* only)
{
    const char* contig = context->shard.contig;
    fetchReferenceWindow(context->reference, contig, from, to, refBases, refStart, refEnd);
    if (refBases.empty() || from >= to) return;

    dbsnpEvents.clear();
    if (dbsnpCursor && !only) {
        dbsnpCursor->load(from, to);
        events.clear();
        dbsnpCursor->getEvents(from, to, events);
        for (const VCFCache::Event* ev : events) {
            // The position is stored as a signed int below, where UINT32_MAX would turn into -1.
            if (!ev->has(VCFCache::Event::kAlt) || ev->pos == UINT32_MAX) continue;
            dbsnpEvents.push_back(DbsnpEvent{static_cast<int>(ev->pos), ev->column(VCFCache::Event::kId),
                                             ev->column(VCFCache::Event::kRef), ev->column(VCFCache::Event::kAlt)});
        }
    }

    const size_t n = readers.size();
    const size_t width = to - from;
    // slots keeps the size of the widest window so far, so its memory is reused; the loops stop at
    // width and never read what lies beyond.
    if (slots.size() < width) slots.resize(width);
    for (size_t j = 0; j < width; ++j) slots[j].clear();
    for (size_t i = 0; i < n; ++i) {
        readers[i]->load(from, to);
        events.clear();
        readers[i]->getEvents(from, to, events);
        size_t live = 0; // events before it have ended
        // Picks the input's record for j: the first that starts there, else the first that covers
        // it. With a block [100, 200) and a record at 150, position 149 gets the block and 150 the
        // record. live only moves forward, so the positions must be asked for in ascending order.
        auto choose = [&](uint32_t j) {
            while (live < events.size() && events[live]->end <= j) ++live;
            const VCFCache::Event* cover = nullptr;
            for (size_t k = live; k < events.size() && events[k]->pos <= j; ++k) {
                const VCFCache::Event* e = events[k];
                // live stops at the first record that has not ended, so shorter records behind a
                // long one must still be tested.
                if (e->end <= j) continue;
                if (e->pos == j) return e; // the first record starting here
                if (!cover) cover = e;
            }
            return cover;
        };
        auto place = [&](uint32_t j) {
            const VCFCache::Event* e = choose(j);
            if (!e) return;
            std::vector<const VCFCache::Event*>& slot = slots[j - from];
            // The per-input array is filled in only when some input covers the position; an empty
            // slot lets visit skip it at once.
            if (slot.empty()) slot.assign(n, nullptr);
            slot[i] = e;
        };
        if (only) {
            for (uint32_t j : *only) place(j);
        } else {
            for (uint32_t j = from; j < to; ++j) place(j);
        }
    }

    // The states still refer to records of the window before, so they are emptied ahead of the
    // first visit.
    for (InputState& s : inputStates) s.set(nullptr);

    auto visit = [&](uint32_t p) {
        const std::vector<const VCFCache::Event*>& slot = slots[p - from];
        if (slot.empty()) return;
        int starts = 0, covers = 0;
        for (const VCFCache::Event* e : slot) {
            if (!e) continue;
            ++covers;
            if (e->pos == p) ++starts;
        }
        // In variant mode a position that is merely covered, for instance by reference blocks, is
        // passed over; the other modes merge every covered position.
        if (covers == 0 || (starts == 0 && emit_mode == kEmitVariant)) return;
        for (size_t i = 0; i < n; ++i) inputStates[i].set(slot[i]);
        mergeSite(p, only ? noDbsnp : dbsnpEvents);
    };
    if (only) {
        for (uint32_t p : *only) visit(p);
    } else {
        for (uint32_t p = from; p < to; ++p) visit(p);
    }
}

// Relies on the reference window that genotypeWindow has just fetched, so it is only valid from
// within a visit.
void GVCFtyper::ShardEngine::mergeSite(uint32_t pos, const std::vector<DbsnpEvent>& dbsnp)
{
    mergeRecords(context->shard.contig, pos, inputStates, refStart, refEnd, refBases.data(), dbsnp);
}

Algo::Result* GVCFtyper::ShardEngine::done()
{
    // Sites after the shard are the next shard's: it replays the deletions
    // that reach into it.
    clearActiveDeletions();
    return Engine::done();
}

PEL_REGISTER_ALGO(GVCFtyper, "GVCFtyper", "GVCFtyper");
