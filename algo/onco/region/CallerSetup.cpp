/*
 * Turns option text, read groups, a diagnostic variable and resource paths into checked settings
 * for a caller. The OptionValue conversions are the base: each parses the whole text, then checks
 * it against the option's range row, and assigns its output only when both succeed, so the option
 * parsers built on them inherit the same refusals. Bad user input ends in an InvalidArgument whose
 * text starts with the algo name; diagnostic loci are the exception and are skipped instead.
 * setSampleColumns has to run before openCallerOutput, because the latter writes the header that
 * the former fills.
 */
#include "algo/onco/region/CallerSetup.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/onco/region/OptionRanges.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "base/StringUtil.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/Locus.h"

namespace onco {

InvalidArgument OptionValue::invalid() const { return InvalidArgument(algo + ": invalid " + option + " " + text); }

const OptionRange& OptionValue::range() const
{
    const OptionRange* r = findOptionRange(option.c_str());
    // Every numeric option has a row; the option table test holds them together.
    if (!r) throw InvalidArgument(algo + ": " + option + " has no range");
    return *r;
}

// The comparison is done in double for integers and fractions alike, so one range row type serves
// both.
void OptionValue::checkRange(double v) const
{
    const OptionRange& r = range();
    if (!inRange(r, v)) throw InvalidArgument(algo + ": invalid " + option + " " + text + ": " + rangeReason(r));
}

void OptionValue::integer(int32_t& out) const
{
    long long v = 0;
    // Parsing accepts the whole long long range so that a value such as 3000000000 reaches
    // checkRange and is refused with the range's reason. The cast below keeps the value only while
    // the option's row stays within int32_t.
    if (!parseIntStrict(text.c_str(), LLONG_MIN, LLONG_MAX, v)) throw invalid();
    checkRange(double(v));
    out = static_cast<int32_t>(v);
}

void OptionValue::number(double& out) const
{
    double v = 0;
    if (!parseDoubleStrict(text.c_str(), v)) throw invalid();
    checkRange(v);
    out = v;
}

void OptionValue::single(float& out) const
{
    double v = 0;
    // The range test sees the double, before rounding to float can move a value across a limit.
    number(v);
    out = static_cast<float>(v);
}

// The limit to 0 and 1 comes from the option's range row, not from here; any other value that row
// admitted would read as true.
void OptionValue::onOff(bool& out) const
{
    int32_t v = 0;
    integer(v);
    out = v != 0;
}

FeatureGraphSettings featureGraphSettings(const FeatureGraphBlock& fg)
{
    // The initialiser is positional, so its order must follow the fields of FeatureGraphSettings.
    // A negative maxHaplotype is raised to 0 first, since -1 cast to unsigned would become a huge
    // limit.
    return FeatureGraphSettings{fg.first,          fg.minMapQual,         fg.minBaseQual,
                                fg.minDepth,       fg.minIndelSupport,    fg.minIndelRatio,
                                fg.minSnpSupport,  fg.minSnpRatio,        fg.minScaffoldSupport,
                                unsigned(std::max(fg.maxHaplotype, 0)), fg.flag, fg.extendSoftclip,
                                fg.extendSoftclipThresh};
}

// Appends to out and leaves its earlier entries alone. The names must match those compared in
// parseFeatureGraphOption, so a new option needs an entry here and a branch there; first,
// minMapQual and flag are absent because no option sets them.
void addFeatureGraphSettings(const FeatureGraphBlock& fg, std::vector<NumericSetting>& out)
{
    out.insert(out.end(), {{"fg_min_base_qual", double(fg.minBaseQual)},
                           {"fg_min_depth", double(fg.minDepth)},
                           {"fg_min_indel_support", double(fg.minIndelSupport)},
                           {"fg_min_indel_ratio", fg.minIndelRatio},
                           {"fg_min_snp_support", double(fg.minSnpSupport)},
                           {"fg_min_snp_ratio", fg.minSnpRatio},
                           {"fg_min_scaffold_support", double(fg.minScaffoldSupport)},
                           {"fg_max_haplotype", double(fg.maxHaplotype)},
                           {"fg_extend_softclip", fg.extendSoftclip ? 1.0 : 0.0},
                           {"fg_extend_softclip_thresh", double(fg.extendSoftclipThresh)}});
}

// True means the value was stored. An fg_ name that no branch knows also gives false and leaves fg
// unchanged, while a known name with a bad value throws.
bool parseFeatureGraphOption(const OptionValue& v, FeatureGraphBlock& fg)
{
    const std::string& opt = v.option;
    if (opt.compare(0, 3, "fg_") != 0) return false;
    if (opt == "fg_min_base_qual")
        v.integer(fg.minBaseQual);
    else if (opt == "fg_min_depth")
        v.integer(fg.minDepth);
    else if (opt == "fg_min_indel_support")
        v.integer(fg.minIndelSupport);
    else if (opt == "fg_min_indel_ratio")
        v.number(fg.minIndelRatio);
    else if (opt == "fg_min_snp_support")
        v.integer(fg.minSnpSupport);
    else if (opt == "fg_min_snp_ratio")
        v.number(fg.minSnpRatio);
    else if (opt == "fg_min_scaffold_support")
        v.integer(fg.minScaffoldSupport);
    else if (opt == "fg_max_haplotype")
        v.integer(fg.maxHaplotype);
    else if (opt == "fg_extend_softclip")
        v.onOff(fg.extendSoftclip);
    else if (opt == "fg_extend_softclip_thresh")
        v.integer(fg.extendSoftclipThresh);
    else
        return false;
    return true;
}

// Writes either model or table and leaves the other as the caller set it. Model names are tried
// first, so a file called "none" can only be given with a path, as in "./none".
void parsePcrIndelModel(const OptionValue& v, int32_t& model, std::string& table)
{
    // The position in this array is the stored model number, so "HOSTILE" gives 1; reordering the
    // names would change what model means to its readers.
    static const char* const kModels[] = {"none", "hostile", "aggressive", "conservative"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(v.text.c_str(), kModels[i]) == 0) {
            model = i;
            return;
        }
    struct stat st {};
    if (::stat(v.text.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        table = v.text;
        return;
    }
    throw InvalidArgument(v.algo + ": invalid PCR indel model " + v.text);
}

void parseKmerSizeList(const OptionValue& v, std::vector<int32_t>& sizes)
{
    const char* arg = v.text.c_str();
    // The leading '+' is dropped for the messages only; parseKmerSizes still receives it.
    const std::string list = arg[0] == '+' ? arg + 1 : arg;
    const OptionRange& r = v.range();
    auto outOfRange = [&](long long k) {
        throw InvalidArgument(v.algo + ": kmer size list " + list + ": " + std::to_string(k) + " is " +
                              rangeReason(r));
    };
    if (const char* bad = parseKmerSizes(arg, sizes)) {
        // A refused item that still reads as a number is reported with the range's reason; other
        // items are reported with the list alone.
        if (const auto k = kmerSizeItem(bad)) outOfRange(*k);
        throw InvalidArgument(v.algo + ": kmer size list " + list);
    }
    if (sizes.empty()) throw v.invalid();
    for (int32_t k : sizes)
        if (!inRange(r, k)) outOfRange(k);
}

void parseAssembleMode(const OptionValue& v, int32_t& mode)
{
    // Two tests are needed because a number inside the range may still name no assembler.
    v.integer(mode);
    if (!assembleModeValid(mode))
        throw InvalidArgument(v.algo + ": invalid assemble_mode " + v.text + ": " + kAssembleModeReason);
}

// Walks the groups once and gives each new sample index a role. With tumour T and normal N, the
// groups (T,0), (T,0), (N,1) give tumor 0 and normal 1; a further (X,2) is refused as unused.
SampleChoice chooseSamples(const std::string& algo, const std::vector<ReadGroupSample>& groups, bool detectPon,
                           const std::string& tumorName, const std::string& normalName)
{
    SampleChoice c;
    c.tumorName = tumorName;
    bool unused = false;
    for (const auto& [sm, index] : groups) {
        // Several read groups may belong to one sample. Without this skip, the second group of the
        // tumour would be refused as a second tumour.
        if (index >= 0 && (index == c.tumor || index == c.normal)) continue;
        int which = 0; // 1 tumour, 2 normal
        if (!sm)
            which = 0; // a group without SM is a sample not taken
        else if (detectPon)
            which = 1;
        else if (tumorName == sm)
            which = 1;
        else if (normalName == sm)
            which = 2;
        if (which == 0) {
            unused = true;
            continue;
        }
        if (which == 1) {
            if (c.tumor != -1) throw InvalidArgument(algo + ": multiple tumor sample id");
            c.tumor = index;
            if (detectPon) c.tumorName = sm;
        } else {
            if (c.normal != -1) throw InvalidArgument(algo + ": multiple normal sample id");
            c.normal = index;
        }
    }
    // The unused flag is only reported after these checks, so a mistyped tumour or normal name is
    // named in the message instead of appearing as an unused tag.
    if (c.tumor == -1)
        throw InvalidArgument(algo + ": tumor sample SM tag \"" + c.tumorName + "\" is not present in the bam file");
    if (!normalName.empty() && c.normal == -1)
        throw InvalidArgument(algo + ": normal sample SM tag \"" + normalName + "\" is not present in the bam file");
    if (unused) throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used");
    return c;
}

// Null gives level 0 and no loci, while a set but empty text gives level 1 and no loci, which
// level() then treats according to emptyMatchesAll_.
void DebugLoci::parse(const char* text)
{
    loci_.clear();
    level_ = 0;
    if (!text) return;
    level_ = 1;
    // A copy: the region parser cuts its text, and the environment's must stay.
    std::string value = text;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        // atoi yields 0 when no digits follow the '#', which turns the level off. The text is cut
        // at the '#' next, so the level does not end up inside the last locus.
        level_ = std::atoi(value.c_str() + hash + 1);
        value.resize(hash);
    }
    for (std::string_view item : splitString(value, ',')) {
        std::string copy(item);
        Locus l;
        // An item that does not parse is dropped, and the remaining loci still count.
        if (copy.empty() || !Locus::parse(l, copy.data())) continue;
        loci_.push_back(Entry{l.contig, l.start, l.end});
    }
}

int DebugLoci::level(const char* contig, uint32_t start, uint32_t end) const
{
    if (loci_.empty()) return emptyMatchesAll_ ? level_ : 0;
    for (const Entry& l : loci_)
        if ((l.contig == "*" || l.contig == contig) && l.start < end && start < l.end) return level_;
    return 0;
}

void setSampleColumns(VariantCallAlgo& algo, const std::vector<std::pair<std::string, int>>& columns)
{
    // The old outputSampleOf supplies only its size, the number of input samples, so it must be
    // sized before this call. With three inputs and columns (T,2), (N,0), inputSampleOf becomes
    // {2, 0} and outputSampleOf {1, -1, 0}.
    const size_t inputs = algo.outputSampleOf.size();
    algo.samples.clear();
    algo.inputSampleOf.clear();
    algo.outputSampleOf.assign(inputs, -1);
    for (const auto& [sample, index] : columns) {
        // A column whose index lies outside the inputs still gets its place in the output, but no
        // input maps to it.
        if (index >= 0 && static_cast<size_t>(index) < inputs)
            algo.outputSampleOf[static_cast<size_t>(index)] = static_cast<int>(algo.samples.size());
        algo.samples.push_back(sample);
        algo.inputSampleOf.push_back(index);
    }
    for (const std::string& s : algo.samples) algo.header.addSample(s);
}

bool resourceContigsAgree(const std::string& path, FAHandle* reference, bool needShared)
{
    if (!reference) return true;
    VCFCache probe(path);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference->getContigs(contigs, byName);
    bool ok = probe.checkContigs(contigs, byName, false);
    // A panel made on another assembly names none of ours.
    if (ok && needShared) {
        const std::vector<Contig>& own = probe.getContigs();
        // A resource that lists no contigs passes, as there are no names to compare.
        ok = own.empty() ||
             std::any_of(own.begin(), own.end(), [&](const Contig& c) { return byName.count(c.name) != 0; });
    }
    return ok;
}

void checkResourceContigs(const std::string& algo, const std::string& path, FAHandle* reference, bool needShared)
{
    if (!resourceContigsAgree(path, reference, needShared))
        throw InvalidArgument(algo + ": Contigs in vcf " + path + " are not compatible with reference");
}

void openCallerOutput(VariantCallAlgo& algo)
{
    GenomeIndex::Param p = VCFWriter::defaultParam();
    // Set before the writer is built, since the parameters go to its constructor.
    p.noOptimize = algo.context.mode == kModeSharded;
    algo.writer = std::make_unique<GVCFWriter>(algo.name, p);
    algo.writer->open(algo.output);
    std::vector<Contig> contigs;
    if (algo.context.reference) {
        std::map<std::string, int> byName;
        algo.context.reference->getContigs(contigs, byName);
    }
    // The index gets its contigs before the header is written; without a reference the list is
    // empty and the index is left as it is.
    if (!contigs.empty()) algo.writer->getIndex()->setContigs(contigs);
    algo.writer->writeHeader(algo.header);
}

} // namespace onco
