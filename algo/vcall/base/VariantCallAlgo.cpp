/*
 * Carries a variant caller's run from options to output file, with one algo object for the run and
 * engines that work shard by shard. The constructor fills contigs, samples and default
 * annotations; the option methods change those choices, and init() then turns them into
 * annotators, header and open writer. An engine opens a part in begin(), adds records through
 * computeQual and outputVariant, and closes the part in done(). The Result it returns goes to
 * merge(), which passes it to the shared writer, and finish() closes that. A non-traversal run
 * instead joins partial files inside init().
 */
#include "algo/vcall/base/VariantCallAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/IOHandle.h"
#include "algo/vcall/base/CallerPaths.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "algo/align/pairhmm/PairHMM.h"
#include "algo/annotator/CoreAnnotators.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vmodel/ModelFile.h"

#include <nlohmann/json.hpp>

namespace {

const char* const kDefaultInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet",
};

// A pool of one thread counts as none: the writers here are handed a pool only when at least two
// threads can share the work.
bool poolIsParallel(thread_coop* pool) { return pool && pool->num_threads() >= 2; }

Logger logger("VariantCaller");

} // namespace

// ---- priors and variant types ----

void deriveMultinomialWeights(GenotypePriors& priors)
{
    // The stdev is a divisor, so it must not be zero. With a SNP heterozygosity of 0.001 and a
    // stdev of 0.01 the weight is 0.001 / 0.0001 = 10 and the SNP pseudocount 0.01; an indel
    // heterozygosity of 0.0001 gives 0.001.
    priors.multinomialWeight = priors.snp_heterozygosity / (priors.heterozygosityStdev * priors.heterozygosityStdev);
    priors.snpPseudocount = priors.multinomialWeight * priors.snp_heterozygosity;
    priors.indelPseudocount = priors.multinomialWeight * priors.indel_heterozygosity;
}

// Returns log10 priors for 0 to n alternative alleles: h / k for k of them, and what is left of 1
// for none. For n = 2 and h = 0.001 that is log10 of 0.9985, 0.001 and 0.0005. The reference
// points into the cache, which is keyed by n and the SNP flag alone, so a heterozygosity changed
// after the first call for an n has no effect on that entry.
const std::vector<double>& getLog10Priors(GenotypePriors& priors, int n, bool snp)
{
    std::vector<double>& entry = (snp ? priors.snpPriorCache : priors.indelPriorCache)[n];
    // A computed entry holds n + 1 values, so an empty one can only mean that it is not computed
    // yet. The values are built aside and moved in last, which leaves the entry empty when the
    // check below throws.
    if (!entry.empty()) return entry;
    const double h = snp ? priors.snp_heterozygosity : priors.indel_heterozygosity;
    std::vector<double> values(static_cast<size_t>(n) + 1);
    double sum = 0;
    for (int k = 1; k <= n; ++k) {
        values[k] = std::log10(h / k);
        sum += h / k;
    }
    // The sum grows in proportion to h, so h / sum is the heterozygosity at which it would reach
    // 1. For n = 2 and h = 0.8 the sum is 1.2 and the limit printed is 0.666667.
    if (sum > 1) {
        std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
        throw RuntimeError("Invalid sum of priors");
    }
    values[0] = std::log10(1 - sum);
    entry = std::move(values);
    return entry;
}

// Returns a bit mask over the alternative alleles, so a site can have several types: ref A with
// alts G and AT gives kVarSnp | kVarIndel. Alleles of length 0, which is how computeQual marks
// dropped ones, and alleles equal to the reference add no bit.
int getVariantType(const VcfAllele& ref, const std::vector<VcfAllele>& alts)
{
    int type = 0;
    for (const VcfAllele& a : alts) {
        if (a.len == 0) continue;
        if (a.len == ref.len && std::memcmp(a.data, ref.data, static_cast<size_t>(a.len)) == 0) continue;
        // Tested before the lengths, since a breakend such as "A." differs in length from its
        // reference base and would otherwise count as an indel.
        if (a.data[0] == '.' || a.data[a.len - 1] == '.')
            type |= kVarBreakend;
        else if (a.len != ref.len)
            type |= kVarIndel;
        else if (a.len == 1)
            type |= kVarSnp;
        else
            type |= kVarMnp;
    }
    return type;
}

// Cuts shared bases off the end first, then off the front, and only a cut at the front moves pos.
// GCAT with alt GCG at 100 shares no last base, loses G and C in front, and ends as AT and G at
// 102. Only the pointers and lengths change, not the bases they point to. Without alts both loops
// compare nothing and ref shrinks to one base.
void trimSharedAlleleBases(VcfAllele& ref, std::vector<VcfAllele>& alts, uint32_t& pos)
{
    auto allLonger = [&] {
        // Each allele has to keep at least one base. The loops ask this first, which also keeps
        // their first-base and last-base reads inside the alleles.
        if (ref.len <= 1) return false;
        for (const VcfAllele& a : alts)
            if (a.len <= 1) return false;
        return true;
    };
    while (allLonger() && std::all_of(alts.begin(), alts.end(), [&](const VcfAllele& a) {
               return a.data[a.len - 1] == ref.data[ref.len - 1];
           })) {
        --ref.len;
        for (VcfAllele& a : alts) --a.len;
    }
    while (allLonger() &&
           std::all_of(alts.begin(), alts.end(), [&](const VcfAllele& a) { return a.data[0] == ref.data[0]; })) {
        ++ref.data;
        --ref.len;
        for (VcfAllele& a : alts) {
            ++a.data;
            --a.len;
        }
        ++pos;
    }
}

// ---- the algo ----

VariantCallAlgo::VariantCallAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    if (ctx.reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx.reference->getContigs(contigs, byName);
        const std::string& build = ctx.reference->build();
        header.setContigs(contigs, build.empty() ? nullptr : build.c_str());
        // The whole path: a cut one would name another file.
        header.addLine("reference", fileUrl(ctx.reference->path()));
    }
    // Output samples start out as the input samples in header order, with both index maps the
    // identity; selectSamples rewrites all three together.
    if (ReadCache* cache = ctx.reads ? readCacheOf(ctx) : nullptr) {
        const ReadFileHeader* h = cache->header();
        for (size_t i = 0; i < h->samples.size(); ++i) {
            samples.emplace_back(h->samples[i]);
            inputSampleOf.push_back(static_cast<int>(i));
            outputSampleOf.push_back(static_cast<int>(i));
        }
    }
    // The additions below look names up in the builder registry, so the core annotators have to be
    // registered by now.
    PEL_CHECK(coreAnnotatorsRegistered(), "coreAnnotatorsRegistered()");
    for (const char* name : kDefaultInfoAnnotations) addInfoAnnotation(name);
}

VariantCallAlgo::~VariantCallAlgo()
{
    // The annotators come from create() calls in initAnnotators as raw pointers owned by this
    // list. Engines use the same objects, so they must be done with them by now.
    for (Annotator* a : annotators) delete a;
}

void VariantCallAlgo::addCommandLine(int argc, char** argv)
{
    addCommandLineHeader(algoCommandLine(context.commandLine, argc, argv));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& value)
{
    addCommandLineEntry(header, name, value);
}

// Loads the file named by --model and rewrites argc and argv so that the model's own options stand
// where --model stood. With an algo_param of "-x 1", the words "-a --model m -b" become "-a -x 1
// -b". Without --model both arguments stay untouched. It has to run before the options are parsed,
// as the parser must see the new list.
void VariantCallAlgo::loadModelOption(int& argc, char**& argv)
{
    auto isModel = [](const char* w) { return std::strcmp(w, "--model") == 0 || std::strncmp(w, "--model=", 8) == 0; };
    int at = -1;
    for (int i = 0; i < argc && at < 0; ++i)
        if (isModel(argv[i])) at = i;
    if (at < 0) return;
    std::string path;
    if (std::strcmp(argv[at], "--model") == 0) {
        if (at + 1 >= argc) throw InvalidArgument(name + ": Missing model file name");
        path = argv[at + 1];
    } else {
        path = argv[at] + 8;
    }
    std::string comments, document;
    if (!loadModelFile(path, &comments, &document))
        throw InvalidArgument(name + ": Failed to load from model file " + path);
    modelPath = path;
    // With exceptions turned off, a text that is not JSON comes back as a discarded value, so it
    // ends in the same InvalidArgument as a document that is no object.
    const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw InvalidArgument(name + ": Error loading model file " + path + " (not a JSON object)");
    // A model without algo_name is accepted; one that has it must give this algo's name, as a
    // string.
    if (doc.contains("algo_name") && (!doc["algo_name"].is_string() || doc["algo_name"].get<std::string>() != name))
        throw InvalidArgument(name + ": Incompatible model file " + path);
    if (!loadModel(document)) throw InvalidArgument(name + ": Error loading model file " + path);
    if (doc.contains("model_ID") && doc["model_ID"].is_string()) {
        modelId = doc["model_ID"].get<std::string>();
        if (!modelId.empty()) header.addLine("PelorathModelID", modelId);
    }
    modelParams.clear();
    if (doc.contains("algo_param") && doc["algo_param"].is_string()) {
        const std::string words = doc["algo_param"].get<std::string>();
        // Runs of spaces (or an empty text) separate no empty words.
        for (std::string_view w : splitString(words, ' '))
            if (!w.empty()) modelParams.emplace_back(w);
    }

    modelWords.clear();
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0) {
            ++i; // its path
            modelWords.insert(modelWords.end(), modelParams.begin(), modelParams.end());
        } else if (std::strncmp(argv[i], "--model=", 8) == 0) {
            modelWords.insert(modelWords.end(), modelParams.begin(), modelParams.end());
        } else {
            modelWords.emplace_back(argv[i]);
        }
    }
    // The pointers are taken only after modelWords is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. Both vectors are members, so the argv
    // handed back stays valid after the return, until the next load. The closing null pointer
    // follows the convention for argv and is not counted in argc.
    modelArgv.clear();
    for (std::string& w : modelWords) modelArgv.push_back(w.data());
    modelArgv.push_back(nullptr);
    argc = static_cast<int>(modelWords.size());
    argv = modelArgv.data();
}

// Only records the name; the annotator itself is made in initAnnotators. False means that no
// builder was chosen for the name, and the selection is then unchanged.
bool VariantCallAlgo::addInfoAnnotation(const std::string& n)
{
    if (!chooseBuilder(infoBuilders(), n, this)) return false;
    infoAnnotations.insert(n);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& n)
{
    if (!chooseBuilder(formatBuilders(), n, this)) return false;
    formatAnnotations.insert(n);
    return true;
}

// Success means that the name is known, not that it was selected, so removing an annotation that
// is already off is no error.
bool VariantCallAlgo::removeInfoAnnotation(const std::string& n)
{
    if (!chooseBuilder(infoBuilders(), n, this)) return false;
    infoAnnotations.erase(n);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& n)
{
    if (!chooseBuilder(formatBuilders(), n, this)) return false;
    formatAnnotations.erase(n);
    return true;
}

// Applies the items from left to right on top of the current selection: "none" empties it, "!X"
// removes X, and a plain name adds it. So none followed by QD leaves only QD, while QD followed by
// none leaves nothing. INFO is tried before FORMAT, and a name known to both is therefore handled
// as INFO only. Unknown names are all printed before the one exception, so a user sees each of
// them in a single run.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& items)
{
    int unknown = 0;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (item == "none") {
            infoAnnotations.clear();
            formatAnnotations.clear();
            continue;
        }
        const bool remove = item[0] == '!';
        const std::string n = remove ? item.substr(1) : item;
        const bool ok = remove ? removeInfoAnnotation(n) || removeFormatAnnotation(n)
                               : addInfoAnnotation(n) || addFormatAnnotation(n);
        if (!ok) {
            std::fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), n.c_str());
            ++unknown;
        }
    }
    if (unknown) throw InvalidArgument(name + ": unknown annotations");
}

// Makes one annotator for each builder, however many of the chosen names it serves, and collects
// its INFO and FORMAT names in it. The list is then filled by rank, so the order in which
// annotators run does not depend on the order of the user's options. It needs the final emit_mode,
// which create() receives.
void VariantCallAlgo::initAnnotators()
{
    std::map<int, Annotator*> byRank; // builder registration order -> annotator
    std::map<const AnnotatorBuilder*, Annotator*> made;
    auto place = [&](const AnnotatorRegistry& registry, const std::string& n, bool info) {
        const AnnotatorBuilder* builder = chooseBuilder(registry, n, this);
        PEL_CHECK(builder != nullptr, "builder != nullptr");
        // Looking up a new builder inserts a null pointer, which marks that its annotator is still
        // to be made. As `a` is a reference into the map, the assignment below also stores it
        // there for the next name.
        Annotator*& a = made[builder];
        if (!a) {
            a = builder->create(emit_mode == kEmitGvcf);
            byRank[builderRank(builder)] = a;
        }
        (info ? a->infoNames : a->formatNames).insert(n);
    };
    for (const std::string& n : infoAnnotations) place(infoBuilders(), n, true);
    for (const std::string& n : formatAnnotations) place(formatBuilders(), n, false);
    for (auto& [rank, a] : byRank) annotators.push_back(a);
    // Runs after both loops, when each annotator holds its full set of names.
    for (Annotator* a : annotators) a->addHeader(header);
}

std::unique_ptr<VCFWriter> VariantCallAlgo::createWriter(const std::string& path, const GenomeIndex::Param& param,
                                                         bool gvcf)
{
    // A sharded run leaves the split to the later merge of its pieces.
    if (!splitGroups.empty() && !param.noOptimize) return createSplitWriter(path, param);
    // Reference blocks only exist in GVCF output; plain VCF needs no joining.
    std::unique_ptr<VCFWriter> w;
    // Either writer is returned already open but without a header; a caller that wants one writes
    // it after setting up the index and the threads.
    if (gvcf)
        w = std::make_unique<GVCFWriter>(name, param);
    else
        w = std::make_unique<VCFWriter>(name, param);
    w->open(path);
    return w;
}

// The reset leaves writer null, which is how finish() knows that a merge has already closed it.
void VariantCallAlgo::closeWriter()
{
    writer->close();
    writer.reset();
}

void VariantCallAlgo::init()
{
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    Algo::init();
    // A merge of partial files needs none of the set-up below: mergeHandler, stored by setUpMerge,
    // opens and closes writers of its own.
    if (context.mode == kModeNonTraversal) {
        mergeHandler();
        return;
    }
    for (const std::string& s : samples) header.addSample(s);
    // Two alleles for each sample and one more for a count of zero: 3 samples give 7, for the
    // counts 0 to 6.
    initLog10Cache<double>(2 * static_cast<int>(samples.size()) + 1);
    if (genotype_model == kModelMultinomial) deriveMultinomialWeights(priors);
    // outputVariant puts LowQual on records below call_conf, so the filter is declared for the
    // settings under which such records can be written.
    if (call_conf > emit_conf || emit_mode == kEmitAll || !given.empty())
        header.addEntry("FILTER", "LowQual", {"Description", "\"Low quality\""});
    if (var_type & kVarBreakend) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnp.empty()) {
        dbsnpReader = openVcf(dbsnp);
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStdFormat(id);
    if (emit_mode == kEmitGvcf) {
        // Counts the selected samples, so input with several samples is accepted once the
        // selection has cut it to one.
        if (samples.size() != 1) throw InvalidArgument(name + ": Only a single sample is allowed in GVCF emit mode");
        header.addEntry("ALT", "NON_REF", {"Description", "\"Represents any possible alternative allele at this location\""});
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gq_bands.empty()) (void)parseGQBands(gq_bands, kDefaultGQBands);
        // Each band runs from the previous bound up to, but not including, its own, so the bounds
        // must ascend. Bounds of 20 and 60 give GVCFBlock0-20 and GVCFBlock20-60; no line is
        // written for qualities from 60 up.
        int low = 0;
        for (int b : gq_bands) {
            char key[64], value[96];
            std::snprintf(key, sizeof key, "GVCFBlock%d-%d", low, b);
            std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low, b);
            header.addLine(key, value);
            low = b;
        }
    }
    // Has to come before writeHeader below, because the annotators add their own lines to the
    // header.
    initAnnotators();

    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.noOptimize = context.mode == kModeSharded;
    param.coarse = emit_mode == kEmitGvcf;
    writer = createWriter(output, param, emit_mode == kEmitGvcf);
    if (auto* g = dynamic_cast<GVCFWriter*>(writer.get()); g && context.reference) {
        // The writer is given a raw pointer, so the clone is kept in a member and must live as
        // long as the writer uses it.
        writerReference = context.reference->clone();
        g->setReference(writerReference.get());
    }
    // The header's contigs are the reference's, in its order.
    std::vector<Contig> contigs;
    if (context.reference) {
        std::map<std::string, int> byName;
        context.reference->getContigs(contigs, byName);
    }
    if (!contigs.empty()) writer->getIndex()->setContigs(contigs);
    if (poolIsParallel(context.pool)) (void)writer->setThreadPool(context.pool);
    writer->writeHeader(header);
}

// Without a reference the contigs go unchecked. With one, a file that does not fit it stops the
// run here, before an engine clones the reader.
std::unique_ptr<VCFCache> VariantCallAlgo::openVcf(const std::string& path)
{
    auto reader = std::make_unique<VCFCache>(path);
    // The engines' clones inherit it; a pool without workers leaves it off.
    reader->setReadAhead(context.pool);
    if (context.reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        context.reference->getContigs(contigs, byName);
        if (!reader->checkContigs(contigs, byName, false))
            throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    }
    return reader;
}

// Takes ownership of the result. Null comes from an engine without a shard writer and has nothing
// to merge. The cast relies on done() creating this class's own Result.
void VariantCallAlgo::merge(const Shard& shard, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    givenTally.take(shard, result->given, name, given);
    writer->mergePart(result.get());
}

void VariantCallAlgo::finish()
{
    if (writer) closeWriter();
    if (givenReader && (context.mode == kModeTraversal || context.mode == kModeSharded))
        givenTally.report(name, given, context.reference ? context.reference->path() : std::string());
    // The engines count these sites while they work. Such a site still gets its quality from the
    // last state of the model, so this is a warning and not an error.
    if (const uint64_t n = unsettledSites.load())
        logger.warn("%s: %llu site(s) of the multinomial genotype model stopped after %d iterations without settling",
                    name.c_str(), static_cast<unsigned long long>(n), priors.multinomialMaxIterations);
}

bool VariantCallAlgo::parseNumber(const char* text, double& out) { return parseDoubleStrict(text, out); }

void VariantCallAlgo::appendItems(std::vector<std::string>& list, const char* text)
{
    for (std::string_view s : splitString(text, ',')) list.emplace_back(s);
}

// Ignores case. An unknown word, or gvcf where the caller does not allow it, returns false and
// leaves emit_mode as it was.
bool VariantCallAlgo::parseEmitMode(const char* text, bool gvcfAllowed)
{
    if (strcasecmp(text, "variant") == 0)
        emit_mode = kEmitVariant;
    else if (strcasecmp(text, "confident") == 0)
        emit_mode = kEmitConfident;
    else if (strcasecmp(text, "all") == 0)
        emit_mode = kEmitAll;
    else if (gvcfAllowed && strcasecmp(text, "gvcf") == 0)
        emit_mode = kEmitGvcf;
    else
        return false;
    return true;
}

bool VariantCallAlgo::parseGenotypeModel(const char* text)
{
    if (strcasecmp(text, "coalescent") == 0)
        genotype_model = kModelCoalescent;
    else if (strcasecmp(text, "multinomial") == 0)
        genotype_model = kModelMultinomial;
    else
        return false;
    return true;
}

// Reads comma-separated key=value items, in which a later value for the same key replaces the
// earlier one. The whole list is parsed and its keys checked before setParams is called, so a
// malformed item or unknown key leaves the model unchanged.
void VariantCallAlgo::applyPairHMMSettings(PairHMM& phmm, const std::string& settings) const
{
    std::map<std::string, double> values;
    for (std::string_view item : splitString(settings, ',')) {
        const size_t eq = item.find('=');
        double v = 0;
        if (eq == std::string_view::npos || eq + 1 >= item.size() ||
            !parseNumber(std::string(item.substr(eq + 1)).c_str(), v))
            throw InvalidArgument(name + ": invalid phmm_param format " + settings);
        values[std::string(item.substr(0, eq))] = v;
    }
    // A typed key the model would pass over is most likely a typo.
    for (const auto& [key, v] : values)
        if (!phmm.knowsParam(key))
            throw InvalidArgument(name + ": invalid phmm_param settings " + settings + ": unknown key " + key);
    if (!phmm.setParams(values)) throw InvalidArgument(name + ": invalid phmm_param settings " + settings);
}

// Keeps the named samples, in the order given, and rebuilds both index maps. Inputs S1, S2, S3
// with names S3, S1 give inputSampleOf {2, 0} and outputSampleOf {1, -1, 0}, where -1 marks an
// input sample that is left out. The names are looked up in the current list, so a second call
// would count positions within the first selection and not in the input. Repeated and unknown
// names are all reported before the throw.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names)
{
    const std::vector<std::string> inputs = samples;
    samples.clear();
    inputSampleOf.clear();
    outputSampleOf.assign(inputs.size(), -1);
    int errors = 0;
    for (const std::string& s : names) {
        if (std::find(samples.begin(), samples.end(), s) != samples.end()) {
            std::fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        const auto it = std::find(inputs.begin(), inputs.end(), s);
        if (it == inputs.end()) {
            std::fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        const int input = static_cast<int>(it - inputs.begin());
        outputSampleOf[input] = static_cast<int>(samples.size());
        samples.push_back(s);
        inputSampleOf.push_back(input);
    }
    if (errors) throw InvalidArgument(name + ": invalid sample list");
}

void VariantCallAlgo::setUpMerge(int argc, char** argv)
{
    if (context.mode != kModeNonTraversal)
        throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    // The argument at optind itself is skipped and the partial files follow it. With argc 5 and
    // optind 2 they are argv[3] and argv[4]; one at least is required.
    if (optind + 2 > argc) throw InvalidArgument(name + ": no partial files for merge");
    std::vector<std::string> parts(argv + optind + 1, argv + argc);
    for (const std::string& p : parts) planInput(name + " --merge", p);
    // The list is captured by value because the handler runs later, from init(), when this
    // function's vector is gone.
    mergeHandler = [this, parts] { mergePartials(parts); };
}

void planCallerPaths(const std::string& algo, const std::string& output, const std::string& dbsnp,
                     const std::string& given, const std::string& bamOutput)
{
    if (!dbsnp.empty()) planInput(algo + " --dbsnp", dbsnp);
    if (!given.empty()) planInput(algo + " --given", given);
    planOutput(algo + " output", output);
    if (!bamOutput.empty()) planOutput(algo + " --bam_output", bamOutput);
}

// Without split groups the pieces go straight into the output. With them, the pieces are first
// joined in a temporary file, because the blocks at their edges must be joined before the records
// are split, and that file is then merged into the split writer.
void VariantCallAlgo::mergePartials(const std::vector<std::string>& paths)
{
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.coarse = true;
    if (paths.empty() || splitGroups.empty()) {
        // Pieces of GVCF runs carry their edge blocks as "#FGQB" lines, which
        // only this writer joins; plain pieces pass through it unchanged.
        writer = createWriter(output, param, true);
        if (poolIsParallel(context.pool)) (void)writer->setThreadPool(context.pool);
        for (const std::string& p : paths) {
            writer->merge(p);
            inputFiles.push_back(p);
        }
        closeWriter();
        return;
    }
    // A split needs the samples, which the first piece's header names.
    readPieceHeader(paths[0], header);
    // The pieces are joined first, then the whole is split in one pass.
    const bool gz = output.size() > 3 && output.compare(output.size() - 3, 3, ".gz") == 0;
    // The joined file is of the same kind as the output: a .gz name is kept as it is, and other
    // names get .vcf appended.
    const std::string joined = Algo::tempfile(context.tempDir, gz ? output : output + ".vcf", gz ? 7 : 4);
    registerIndexesOf(joined);
    // Runs on success and on failure alike. An index that was not written makes std::remove fail,
    // which is ignored.
    auto removeJoined = [&] {
        for (const char* ext : {"", ".tbi", ".idx"}) {
            std::remove((joined + ext).c_str());
            forgetCreated(joined + ext);
        }
    };
    try {
        {
            // The inner scope ends this writer before the second pass opens the joined file for
            // reading.
            GVCFWriter whole(name, param);
            whole.open(joined);
            if (poolIsParallel(context.pool)) (void)whole.setThreadPool(context.pool);
            for (const std::string& p : paths) {
                whole.merge(p);
                inputFiles.push_back(p);
            }
            whole.close();
        }
        // The edge blocks are already joined, so this pass does not ask for a GVCF writer. It
        // writes the header itself, as read from the first piece.
        writer = createWriter(output, param, false);
        if (poolIsParallel(context.pool)) (void)writer->setThreadPool(context.pool);
        writer->writeHeader(header);
        writer->merge(joined);
        closeWriter();
    } catch (...) {
        removeJoined();
        throw;
    }
    removeJoined();
}

void VariantCallAlgo::summary(RunSummary& s)
{
    for (const std::string& f : inputFiles) s["input file size"].push_back(std::to_string(fileSize(f.c_str())));
    s["output file size"].push_back(std::to_string(fileSize(output.c_str())));
}

int64_t VariantCallAlgo::Result::size() const
{
    // A cleared block can have its end at or before its start; it counts as 0 positions and must
    // not reduce the sum. A head of 100 positions with an empty tail makes 1024 + 1600 bytes
    // before the part itself.
    auto positions = [](const GQBlock& b) { return b.end > b.start ? int64_t(b.end - b.start) : 0; };
    return 1024 + 16 * positions(head) + 16 * positions(tail) + partBytes() + (sidePart ? sidePart->memoryBytes() : 0);
}

// ---- the engine ----

VariantCallAlgo::Engine::Engine(const AlgoContext& ctx, VariantCallAlgo* algo)
    : Algo::Engine(ctx, algo), caller(algo), header(algo->header), annotators(algo->annotators),
      samples(algo->samples), inputSampleOf(algo->inputSampleOf), outputSampleOf(algo->outputSampleOf),
      output(algo->output), call_conf(algo->call_conf), emit_conf(algo->emit_conf), emit_mode(algo->emit_mode),
      genotype_model(algo->genotype_model), var_type(algo->var_type), priors(algo->priors),
      givenMode(!algo->given.empty()), gq_bands(algo->gq_bands)
{
    // Two conventions hold for the edge blocks: a tail contains sites only while start < end, and
    // a head start of -1 means that the shard's head is not settled yet. begin() sets both again
    // for each shard.
    tailBlock.clearAt(0);
    headBlock.clearAt(-1);
    // Each engine moves through the files with its own cursor, as engines can be on different
    // shards at the same time.
    if (algo->dbsnpReader) dbsnpCursor = algo->dbsnpReader->clone();
    if (algo->givenReader) givenCursor = algo->givenReader->clone();
    // Without an algo writer shardWriter stays null; begin() then opens no part, writeRecord does
    // nothing and done() returns null.
    if (algo->writer) {
        partBase = algo->writer->partBaseName();
        shardWriter = algo->writer->clone();
        if (shardWriter && poolIsParallel(ctx.pool)) (void)shardWriter->setThreadPool(ctx.pool);
    }
}

VariantCallAlgo::Engine::~Engine() = default;

void VariantCallAlgo::Engine::begin()
{
    Algo::Engine::begin();
    tailBlock.clearAt(0);
    headBlock.clearAt(-1);
    const uint32_t length = context->contig ? context->contig->length : 0;
    if (dbsnpCursor) dbsnpCursor->setContig(context->shard.contig, length);
    if (givenCursor) givenCursor->setContig(context->shard.contig, length);
    givenCheck.begin(context->reference, context->shard.contig);
    if (!shardWriter) return;
    // In memory while small, else a new unique file per shard, never the
    // output or another user file.
    const std::string& base = partBase;
    // Everything from .vcf on is passed as the suffix: for out.vcf.gz it starts at 3 of 10
    // characters, so its length is 7. A name without .vcf has a suffix of 0.
    const size_t ext = base.rfind(".vcf");
    shardWriter->openPart(newPart(base, ext == std::string::npos ? 0 : static_cast<int>(base.size() - ext)));
    tempPath = shardWriter->outputPath();
    shardWriter->startContig(context->shard.contig);
}

Algo::Result* VariantCallAlgo::Engine::done()
{
    // The blocks at the shard's edges: a block that reaches the contig's end
    // can continue nowhere, so it is finished here; the rest go to the
    // writer, which joins them with the neighbouring shards' blocks.
    const Shard& shard = context->shard;
    const int32_t shardEnd = static_cast<int32_t>(shard.end);
    const bool holds = tailBlock.start < tailBlock.end;
    if (holds && context->contig && shard.end >= context->contig->length) flushBlock();
    // No head was settled, so the shard has at most one open block, the tail. The head becomes an
    // empty block where that tail starts. For a shard 1000 to 2000 with a tail from 1000 that is
    // 1000; with no sites left in the tail, both blocks are empty at 2000.
    if (headBlock.start == -1) {
        int32_t at = shardEnd;
        if (tailBlock.start < tailBlock.end)
            at = tailBlock.start;
        else
            tailBlock.clearAt(shardEnd);
        headBlock.clearAt(at);
    }
    if (!shardWriter) return nullptr;
    auto result = std::make_unique<Result>();
    result->head = std::move(headBlock);
    result->tail = std::move(tailBlock);
    result->given = givenCheck.take();
    // Moved-from blocks have no dependable content, so both are put back to their starting state.
    headBlock.clearAt(-1);
    tailBlock.clearAt(0);
    shardWriter->flush(*result);
    shardWriter->close();
    return result.release();
}

// Writes one record to the shard's part and then indexes it. The error state is checked after each
// record, so a failed write, such as on a full disk, ends the run and not just the shard's output.
void VariantCallAlgo::Engine::writeRecord(VCFRecord& r)
{
    if (!shardWriter) return;
    IOHandle* out = shardWriter->output();
    r.write(out, samples);
    if (out->error()) {
        std::fprintf(stderr, "%s: %s\n", tempPath.c_str(), out->errorText());
        throw RuntimeError(caller->name + ": failed to write to temp file");
    }
    // A block's line reaches to its END.
    const int32_t last = std::max(r.pos + r.ref.len, r.end);
    shardWriter->indexRecord(static_cast<uint32_t>(r.pos), static_cast<uint32_t>(last));
}

// Scores a site and decides what becomes of it: a positive result is the number of alts that pass
// emitConf, 0 means write nothing, and -1 asks for the site although no alt passes. qual is set on
// the way, except when no sample has likelihoods: that returns 0 at once and leaves it untouched.
// Alts may come back with length 0, and afResult keeps the model's output for outputVariant.
int VariantCallAlgo::Engine::computeQual(const VcfAllele& ref, std::vector<VcfAllele>& alts,
                                         const std::vector<SampleLikelihoods>& sls, double& qual, int emitMode,
                                         double callConf, double emitConf, int genotypeModel, bool snp)
{
    // Counts the chromosomes of the samples that have likelihoods, which selects the priors. Two
    // diploid samples and a haploid one give 5 and, as not all are diploid, the model for mixed
    // ploidy.
    int n = 0;
    bool diploid = true;
    for (const SampleLikelihoods& s : sls) {
        if (s.log10GLs.empty()) continue;
        n += s.ploidy;
        diploid = diploid && s.ploidy == 2;
    }
    if (n == 0) return 0;
    const int nAlts = static_cast<int>(alts.size());
    if (genotypeModel == kModelMultinomial) {
        // The reference comes first, then one value for each alt in order; an alt of the
        // reference's length counts as a SNP, others as indels.
        pseudocounts.assign(1, priors.multinomialWeight);
        for (const VcfAllele& a : alts)
            pseudocounts.push_back(a.len == ref.len ? priors.snpPseudocount : priors.indelPseudocount);
        if (!afModel.computeMultinomial(nAlts, sls, pseudocounts, afResult, priors.multinomialMaxIterations))
            caller->unsettledSites.fetch_add(1, std::memory_order_relaxed);
    } else {
        const std::vector<double>& log10Priors = getLog10Priors(priors, n, snp);
        if (diploid)
            afModel.compute(nAlts, sls, log10Priors, afResult);
        else
            afModel.computeOmniploid(nAlts, sls, log10Priors, afResult);
    }

    int passing = 0;
    for (int j = 0; j < nAlts; ++j) {
        const double q = -10 * afResult.log10PRefByAllele[j];
        // An alt has to score above emitConf, not just reach it: a log10 of -3 is a quality of 30
        // and fails at 30. A failing alt is dropped by setting its length to 0, so the indexes of
        // the others still match the likelihoods. GVCF output and given alleles keep it.
        if (q > emitConf)
            ++passing;
        else if (emitMode != kEmitGvcf && !givenMode)
            alts[j].len = 0;
    }
    // With a passing alt, or given alleles, this is the confidence that the site varies, otherwise
    // that it does not. A probability of 0.0001 for no alt allele gives 40 in the first case; one
    // of 0.01 for some alt allele gives 20 in the second.
    qual = -10 * (passing > 0 || givenMode ? afResult.log10PosteriorAC0 : afResult.log10PosteriorACGt0);
    // Only a quality below both thresholds is dropped. With callConf 30 and emitConf 10, a 20 is
    // kept, and outputVariant can mark it LowQual, while a 5 is dropped unless all sites are
    // wanted.
    const bool low = qual < callConf && qual < emitConf && emitMode != kEmitAll;
    if (passing > 0) return low ? 0 : passing;
    if (low) return 0;
    return emitMode == kEmitConfident || emitMode == kEmitAll ? -1 : 0;
}

void VariantCallAlgo::Engine::emitVariant(int pos, const VcfAllele& ref, const std::vector<VcfAllele>& alts,
                                          const std::vector<SampleLikelihoods>& sls, const std::vector<Read*>* reads,
                                          double qual, const std::vector<ReadClip>* clips,
                                          const double* readAlleleLikelihoods)
{
    outputVariant(context->shard.contig, pos, ref, alts, sls, reads, qual, clips, readAlleleLikelihoods, refStart,
                  refEnd, refBases.data(), dbsnpEvents);
}

// Fills the member record, annotates and writes it, then moves the tail block behind it. The
// annotators are given afResult as the last computeQual left it, so that call must have been for
// this same site. The context only points to the arguments and is used no longer than this call.
void VariantCallAlgo::Engine::outputVariant(const char* contig, int pos, const VcfAllele& ref,
                                            const std::vector<VcfAllele>& alts,
                                            const std::vector<SampleLikelihoods>& sls,
                                            const std::vector<Read*>* reads, double qual,
                                            const std::vector<ReadClip>* clips, const double* readAlleleLikelihoods,
                                            int winStart, int winEnd, const char* winBases,
                                            const std::vector<DbsnpEvent>& events)
{
    AnnotationContext ctx;
    ctx.contig = contig;
    ctx.pos = pos;
    ctx.ref = ref;
    ctx.alts = &alts;
    ctx.qual = qual;
    ctx.sampleLikelihoods = &sls;
    ctx.reads = reads;
    ctx.clips = clips;
    ctx.readAlleleLikelihoods = readAlleleLikelihoods;
    ctx.afResult = &afResult;
    ctx.refStart = winStart;
    ctx.refEnd = winEnd;
    ctx.refBases = winBases;
    ctx.sampleNames = &samples;
    ctx.inputSampleOf = &inputSampleOf;
    ctx.outputSampleOf = &outputSampleOf;
    ctx.variantType = getVariantType(ref, alts);
    ctx.header = &header;

    // Site, genotypes and ID are set first, so the annotators get a record that already has them.
    ctx.setSite(record);
    ctx.setGenotypes(record);
    setDbsnpId(ctx, record, events);
    for (const Annotator* a : annotators) a->annotate(record, ctx);
    if (call_conf > qual) record.filters.insert("LowQual");
    // Blocks before the record are finished first, so the part stays sorted.
    if (tailBlock.start < tailBlock.end)
        flushBlock();
    else if (headBlock.start == -1)
        headBlock.clearAt(pos);
    writeRecord(record);
    // The next block starts right behind the record; reference sites
    // reported inside its span are skipped.
    int32_t recordEnd = pos + ref.len;
    // A record inside the span of an earlier, longer one: blocks still start
    // behind the longer one, or they would overlap it.
    if (tailBlock.end < tailBlock.start && tailBlock.start > recordEnd) recordEnd = tailBlock.start;
    tailBlock.clearAt(recordEnd);
    // An end before the start marks a tail that waits behind a record, which the test above looks
    // for. A deletion at 100 with 5 reference bases leaves start 105 and end 100. A SNP at 102
    // would end at 103, but finds that mark and keeps the start at 105.
    tailBlock.end = pos;
    // The next block needs the reference base at its start; outside the window that base is not at
    // hand and '.' stands in for it.
    tailBlock.refBases.assign(1, recordEnd >= winStart && recordEnd < winEnd ? winBases[recordEnd - winStart] : '.');
    // The record is reused for the next variant, so filters and fields must not carry over.
    record.clear();
}
