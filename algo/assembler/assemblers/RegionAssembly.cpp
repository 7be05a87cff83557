// The assemblers of one active region: read threading (or the multi-k
// assembler) and the feature graph, as the region's assembly mode and depth
// choose them.

#include "algo/assembler/assemblers/RegionAssembly.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"

namespace {

// Runs the assembly of one region and holds the helpers around it. chooseAssemblers turns mode and
// depth into flags; assembleRegion follows them, running read threading or the multi-k assembler
// first and the feature graph second, both into the same result, since the second step may depend
// on how many haplotypes the first one left. Metrics and trace compare the input sequences with
// the haplotypes by exact text search. The metrics are shared between regions and updated under
// one mutex. Option parsing fills the settings beforehand, and buildGivenHaplotypes prepares the
// haplotypes of given alleles.
std::string_view lettersOf(const AssemblySequence& s)
{
    // A stop at or before start gives an empty text. A search finds that at offset 0, so such a
    // sequence counts as matched wherever there is a haplotype.
    return std::string_view(s.bases + s.start, size_t(std::max(s.stop - s.start, 0)));
}

std::string_view lettersOf(const Haplotype& h) { return std::string_view(h.bases, size_t(h.length)); }

// Sequences whose letters occur in no haplotype.
int unmatchedSequences(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haplotypes)
{
    int unmatched = 0;
    for (const AssemblySequence& s : input.sequences) {
        const std::string_view text = lettersOf(s);
        // The whole text must occur letter for letter: a single differing base leaves the sequence
        // unmatched.
        const bool found = std::any_of(haplotypes.begin(), haplotypes.end(), [&](const Haplotype* h) {
            return lettersOf(*h).find(text) != std::string_view::npos;
        });
        unmatched += found ? 0 : 1;
    }
    return unmatched;
}

void countMetrics(AssemblyMetrics& metrics, const AssemblySequenceSet& input, const AssemblyResultSet& result)
{
    // The text search is the slow part and touches no shared data, so it is done before the lock
    // is taken.
    const int unmatched = unmatchedSequences(input, result.haplotypes);
    std::lock_guard<std::mutex> lock(assemblyMetricsMutex());
    // The last of the 129 bins collects 128 haplotypes and more.
    ++metrics.hist_org_hcnt[std::min<size_t>(result.haplotypes.size(), 128)];
    // Whole percent, rounded down: 3 unmatched of 40 go to bin 7. unmatched cannot exceed the
    // number of sequences, so the 101 bins for 0 to 100 suffice; an empty input is skipped to
    // avoid dividing by zero.
    if (!input.sequences.empty())
        ++metrics.hist_unmatched_read_ratio[size_t(unmatched) * 100 / input.sequences.size()];
}

// Which haplotypes hold each input sequence, how many hold none, and how
// much each haplotype is needed.
void traceReadSupport(FILE* out, const AssemblySequenceSet& input, const AssemblyResultSet& result,
                      const Haplotype& ref)
{
    std::fputs("read clips matching haps:\n", out);
    int unmatched = 0;
    for (const AssemblySequence& s : input.sequences) {
        std::fputs(s.toString().c_str(), out);
        const std::string_view text = lettersOf(s);
        bool any = false;
        for (size_t h = 0; h < result.haplotypes.size(); ++h) {
            // Only the first place in each haplotype is shown, as (haplotype index, offset).
            const size_t at = lettersOf(*result.haplotypes[h]).find(text);
            if (at == std::string_view::npos) continue;
            std::fprintf(out, " (%zu,%ld)", h, long(at));
            any = true;
        }
        std::fputc('\n', out);
        unmatched += any ? 0 : 1;
    }
    std::fprintf(out, "Total %d unmatched reads\n", unmatched);
    std::vector<HapCoverInfo> rows;
    evaluateHaplotypeCoverage(input, result.haplotypes, rows);
    std::fputs("p_cover\tp_distinct\to_distinct\to_cover\n", out);
    for (const HapCoverInfo& r : rows) {
        std::fprintf(out, "%d\t%d\t%d\t%d\t", r.pCover, r.pDistinct, r.oDistinct, r.oCover);
        // hapIndex leads from a row back to its haplotype, so the output does not rely on the
        // order of the rows.
        result.haplotypes[size_t(r.hapIndex)]->print(out, ref, false);
        std::fputc('\n', out);
    }
}

} // namespace

// A static inside the function is created on first use, which C++ makes thread-safe. There is one
// mutex for the whole process, so regions of different engines wait for each other too.
std::mutex& assemblyMetricsMutex()
{
    static std::mutex m;
    return m;
}

AssemblerChoice chooseAssemblers(int mode, int32_t depth, int32_t resampleDepth, bool givenAlleles)
{
    AssemblerChoice c;
    // Set before the given-allele return, so bit 8 still picks the multi-k assembler there. It has
    // no effect when readThreading stays false.
    c.multiKmer = (mode & 8) != 0;
    // Given alleles always go through the read-threading step, whatever the low bits or the depth
    // say, because the feature graph does not receive them.
    if (givenAlleles) {
        c.readThreading = true;
        return c;
    }
    const int m = mode & ~8;
    // A depth equal to the limit already counts as deep. With a limit of 10000, mode 1 uses read
    // threading at 9999 and the feature graph at 10000.
    const bool deep = depth >= resampleDepth;
    switch (m) {
    case 0: c.readThreading = true; break;
    case 1: c.readThreading = !deep; c.featureGraph = deep; break;
    case 2: c.featureGraph = true; break;
    case 3: c.readThreading = c.featureGraph = true; break;
    case 4:
        c.readThreading = !deep;
        c.featureGraph = deep;
        c.featureIfFewHaps = true;
        break;
    default: break;
    }
    return c;
}

// Accepts 0 to 4 and, with bit 8 set, 8 to 12. For example 13 leaves 5 and 16 stays 16, so both
// are refused.
bool assembleModeValid(int mode) { return mode >= 0 && (mode & ~8) <= 4; }

// kmerSizes must not be empty, since the smallest element is dereferenced. With the default
// settings that is 10, and ploidy 2 gives an allele fraction of 0.25. assembleRegion does not call
// this: the caller has to store the block in kmerParams before a multi-k run.
KmerAssemblyParams calibratedKmerParams(const RegionAssemblySettings& p)
{
    KmerAssemblyParams block;
    initKmerAssemblyParams(block);
    calibrateKmerAssemblyParams(*std::min_element(p.kmerSizes.begin(), p.kmerSizes.end()), p.pruneFactor, block,
                                0.5 / p.ploidy, p.kmerMissingRate, 80);
    return block;
}

FeatureGraphSettings featureGraphSettings(const RegionAssemblySettings& p)
{
    FeatureGraphSettings s;
    s.minReadLength = p.fgFixed1;
    s.minMappingQuality = p.fgFixed2;
    s.fg_min_base_qual = p.fgMinBaseQual;
    s.fg_min_depth = p.fgMinDepth;
    s.fg_min_indel_support = p.fgMinIndelSupport;
    s.fg_min_indel_ratio = p.fgMinIndelRatio;
    s.fg_min_snp_support = p.fgMinSnpSupport;
    s.fg_min_snp_ratio = p.fgMinSnpRatio;
    s.fg_min_scaffold_support = p.fgMinScaffoldSupport;
    // A negative limit becomes 0; converted directly to unsigned it would turn into a huge one.
    s.fg_max_haplotype = unsigned(std::max(p.fgMaxHaplotype, 0));
    s.recomputeCigar = p.fgFixedFlag;
    s.fg_extend_softclip = p.fgExtendSoftclip;
    s.fg_extend_softclip_thresh = p.fgExtendSoftclipThresh;
    return s;
}

void evaluateHaplotypeCoverage(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haplotypes,
                               std::vector<HapCoverInfo>& rows)
{
    // evaluateHaps reads NUL-terminated letters; haplotype bases are not.
    std::vector<std::string> letters;
    letters.reserve(haplotypes.size());
    for (const Haplotype* h : haplotypes) letters.emplace_back(lettersOf(*h));
    std::vector<const char*> pointers;
    pointers.reserve(letters.size());
    // The pointers are collected in a second loop, once letters has stopped growing, and stay
    // usable until this function returns.
    for (const std::string& l : letters) pointers.push_back(l.c_str());
    evaluateHaps(input, pointers, rows);
}

// The returned bits tell which assemblers ran, which can differ from the choice: in mode 4 the
// feature graph may be added here. kmerSizes must hold at least one size when read threading is
// chosen.
unsigned assembleRegion(const AssemblerChoice& choice, const RegionAssemblyInput& in, AssemblyResultSet& result)
{
    const RegionAssemblySettings& param = *in.param;
    const Haplotype& ref = *in.ref;
    const GenomeLoc& w = ref.loc;
    unsigned ran = 0;
    if (choice.readThreading) {
        const int minK = *std::min_element(param.kmerSizes.begin(), param.kmerSizes.end());
        std::unique_ptr<AssemblerBase> assembler;
        // Declared outside the branches because the assembly, the metrics and the trace read it
        // after the branch that built it.
        std::unique_ptr<AssemblySequenceSet> input;
        if (choice.multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>();
            // Both bounds get the smallest size, so the other entries of kmerSizes are not handed
            // to this assembler; the read-threading one below receives the full list.
            mk->minKmerSize = mk->maxKmerSize = minK;
            mk->maxPruneFactor = 15;
            mk->longIndelLength = 100;
            mk->maxHaplotypePaths = 16;
            mk->maxBranchVertices = 100000;
            // The depth is capped like the reads sampled below: a region at 4000 with a target of
            // 1000 is described to the assembler as 1000.
            mk->setParams(param.kmerParams, std::min(in.depth, param.expectDcovMK));
            mk->refConfidenceThreshold = param.cleanNocallBase ? 90.0 : 0.0;
            mk->maskRefMismatches = param.cleanNocallBase;
            mk->iterativeCigars = param.coalignHap;
            mk->keepDanglingPaths = in.breakends;
            mk->minBaseQual = param.assemblerMinBaseQual;
            std::vector<ReadClip> sampled;
            downsampleReads(*in.clips, sampled, int(ref.length), param.expectDcovMK);
            input = MultiKmerAssembler::buildSequenceSet(*mk, sampled, ref, *in.given, in.debugFile, minK,
                                                         *in.windowValues);
            assembler = std::move(mk);
            ran |= kRanMultiKmer;
        } else {
            auto rt = std::make_unique<HCLocalAssembler>();
            rt->kmerSizes = param.kmerSizes;
            rt->minBaseQual = param.assemblerMinBaseQual;
            input = HCLocalAssembler::buildSequenceSet(*rt, *in.clips, ref, *in.given, in.debugFile, minK);
            assembler = std::move(rt);
            ran |= kRanReadThreading;
        }
        // Settings common to both assemblers go through the base class and must be in place before
        // the run.
        assembler->pruneFactor = param.pruneFactor;
        assembler->debugFlags = in.debugFlags;
        assembler->runLocalAssembly_(input.get(), &ref, &result);
        // Counted before the feature graph runs, so these histograms describe the first step's
        // haplotypes alone.
        if (param.outputAssembleMetric && in.metrics) countMetrics(*in.metrics, *input, result);
        if (in.debugFlags & 4) {
            if (in.logger)
                in.logger->info("after local assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes.size()),
                        w.contigName, w.start + 1, w.end);
            traceReadSupport(stderr, *input, result, ref);
        }
    }
    // Checked after the first step has filled result. One haplotype or none means the first step
    // added nothing beyond a single sequence.
    const bool fewHaplotypes = choice.featureIfFewHaps && result.haplotypes.size() <= 1;
    if (choice.featureGraph || fewHaplotypes) {
        const FeatureGraphSettings settings = featureGraphSettings(param);
        FeatureGraphAssembler fg(&settings, in.debugFlags);
        // The feature graph gets the full set of clips, even when the multi-k step worked on a
        // sample, and adds to the haplotypes already in result.
        fg.assemble(ref, *in.clips, result);
        ran |= kRanFeatureGraph;
        if ((in.debugFlags & 4) && in.logger)
            in.logger->info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes.size()), w.contigName,
                        w.start + 1, w.end);
    }
    return ran;
}

// Pass an empty out: bases is cleared here, while owned, list and events are appended to. ref must
// outlive the events, since those without a haplotype of their own point to it.
void buildGivenHaplotypes(const Haplotype& ref, const std::vector<GivenAllele>& alleles, GivenHaplotypes& out)
{
    const uint32_t wstart = uint32_t(ref.loc.start), wend = uint32_t(ref.loc.end);
    const size_t length = ref.length;
    // Haplotypes point into the buffer: it must not move once filled.
    size_t total = 0;
    // Adds up an upper bound, as the REF bases a haplotype leaves out are not subtracted. In a
    // window of 300, REF 3 and ALT 1 reserve 301 for 298 letters. The test must accept each allele
    // that the loop below turns into letters, or the buffer could move. The 64-bit sum keeps pos +
    // refLen from wrapping.
    for (const GivenAllele& a : alleles)
        if (a.altLen > 0 && a.pos >= wstart && uint64_t(a.pos) + a.refLen <= wend) total += length + size_t(a.altLen);
    out.bases.clear();
    out.bases.reserve(total);
    for (const GivenAllele& a : alleles) {
        if (a.pos < wstart || uint64_t(a.pos) + a.refLen > wend) continue;
        if (a.altLen == 0) {
            // No haplotype: the site's span still shapes the trimmed region.
            HaplotypeEvent e;
            e.type = HaplotypeEvent::DELETION;
            e.loc = GenomeLoc{int32_t(a.pos), int32_t(a.pos + a.refLen), ref.loc.contigName};
            e.haplotype = &ref;
            out.events.push_back(e);
            continue;
        }
        const uint32_t off = a.pos - wstart;
        const size_t at = out.bases.size();
        out.bases.insert(out.bases.end(), ref.bases, ref.bases + off);
        // toupper needs a value in the range of unsigned char, hence the inner cast for a char
        // that may be negative.
        for (int32_t k = 0; k < a.altLen; ++k)
            out.bases.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(a.alt[k]))));
        out.bases.insert(out.bases.end(), ref.bases + off + a.refLen, ref.bases + length);
        auto h = std::make_unique<Haplotype>();
        h->bases = out.bases.data() + at;
        h->length = out.bases.size() - at;
        h->loc = ref.loc;
        const uint32_t rest = wend - a.pos - uint32_t(a.refLen);
        uint32_t kind = HaplotypeEvent::SNV;
        if (a.refLen < a.altLen) {
            h->cigar.append(0, off + a.refLen);
            h->cigar.append(1, a.altLen - a.refLen);
            h->cigar.append(0, rest);
            kind = HaplotypeEvent::INSERTION;
        } else if (a.refLen > a.altLen) {
            h->cigar.append(0, off + a.altLen);
            h->cigar.append(2, a.refLen - a.altLen);
            h->cigar.append(0, rest);
            kind = HaplotypeEvent::DELETION;
        } else {
            // Equal lengths need no indel. Substitutions of several bases also come here and keep
            // the kind SNV.
            h->cigar.append(0, wend - wstart);
        }
        HaplotypeEvent e;
        e.type = kind;
        e.loc = GenomeLoc{int32_t(a.pos), int32_t(a.pos + a.refLen), ref.loc.contigName};
        e.haplotype = h.get();
        e.altLength = a.altLen;
        out.events.push_back(e);
        // list matches owned index for index, but events also holds the sites without ALT, so its
        // indexes can run ahead. Moving the unique_ptr leaves the haplotype where it is, and the
        // raw pointers stay valid.
        out.list.push_back(h.get());
        out.owned.push_back(std::move(h));
    }
}

// Sizes are stored as they are read, so after a failure the list already holds the items before
// the bad one: "25,3x" stores 25 and returns "3x".
const char* parseKmerSizes(const char* text, std::vector<int32_t>& sizes)
{
    if (*text == '+')
        ++text;
    else
        sizes.clear();
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        const long v = std::strtol(p, &end, 0);
        const bool whole = end != p && (*end == ',' || *end == '\0') && errno != ERANGE;
        // A k-mer needs at least one base.
        if (!whole || v <= 0 || v > INT32_MAX) return p;
        sizes.push_back(static_cast<int32_t>(v));
        // A comma at the very end is accepted, since the loop then stops. An empty item in the
        // middle is not: "10,,25" fails at ",25".
        p = *end == ',' ? end + 1 : end;
    }
    return nullptr;
}

// Returning false leaves param untouched, so a caller can go on to try the name among its own
// options.
bool parseAssemblyOption(const std::string& algo, const std::string& opt, const char* arg,
                         RegionAssemblySettings& param)
{
    // Without explicit bounds the full int32 range is accepted. The message allows for a null arg,
    // which would otherwise break the string concatenation.
    auto integer = [&](int32_t& out, long long low = INT32_MIN, long long high = INT32_MAX) {
        if (!parseIntStrict(arg, low, high, out))
            throw InvalidArgument(algo + ": invalid " + opt + " " + (arg ? arg : ""));
    };
    auto number = [&](double& out) {
        if (!parseDoubleStrict(arg, out)) throw InvalidArgument(algo + ": invalid " + opt + " " + (arg ? arg : ""));
    };
    // Any non-zero integer switches the flag on.
    auto flag = [&](bool& out) {
        int32_t v = 0;
        integer(v);
        out = v != 0;
    };
    if (opt == "resample_depth") {
        integer(param.resampleDepth);
    } else if (opt == "fg_min_base_qual") {
        integer(param.fgMinBaseQual, 0, 255);
    } else if (opt == "fg_min_depth") {
        integer(param.fgMinDepth);
    } else if (opt == "fg_min_indel_support") {
        integer(param.fgMinIndelSupport);
    } else if (opt == "fg_min_indel_ratio") {
        number(param.fgMinIndelRatio);
    } else if (opt == "fg_min_snp_support") {
        integer(param.fgMinSnpSupport);
    } else if (opt == "fg_min_snp_ratio") {
        number(param.fgMinSnpRatio);
    } else if (opt == "fg_min_scaffold_support") {
        integer(param.fgMinScaffoldSupport);
    } else if (opt == "fg_max_haplotype") {
        integer(param.fgMaxHaplotype);
    } else if (opt == "fg_extend_softclip") {
        int32_t v = 0;
        integer(v);
        // Unlike the flag options, only 1 switches this on; 2 parses but means off.
        param.fgExtendSoftclip = v == 1;
    } else if (opt == "fg_extend_softclip_thresh") {
        integer(param.fgExtendSoftclipThresh);
    } else if (opt == "expect_dcov_MK") {
        integer(param.expectDcovMK);
    } else if (opt == "output_assemble_metric") {
        // Giving the option is enough: arg is not looked at.
        param.outputAssembleMetric = true;
    } else if (opt == "clean_nocall_base") {
        flag(param.cleanNocallBase);
    } else if (opt == "coalign_hap") {
        flag(param.coalignHap);
    } else {
        return false;
    }
    return true;
}

// Takes no lock, so it should run when no region is still updating m.
void printAssemblyMetrics(FILE* out, const AssemblyMetrics& m)
{
    // Prints the bins as it adds them up and returns their sum for the total line.
    auto bins = [out](const std::vector<int64_t>& h) {
        long total = 0;
        for (int64_t v : h) {
            std::fprintf(out, "%ld\t", static_cast<long>(v));
            total += static_cast<long>(v);
        }
        return total;
    };
    std::fprintf(out, "hist_org_hcnt : \n");
    // bins() runs while the arguments are evaluated, before fprintf writes its own text. The order
    // in the output is therefore heading, bins, total, and then the heading of the next histogram
    // from the same format string.
    std::fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", bins(m.hist_org_hcnt));
    std::fprintf(out, "\ntot_cnt=%ld\n", bins(m.hist_unmatched_read_ratio));
    std::fprintf(out, "hist_hcnt : \n");
    std::fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", bins(m.hist_hcnt));
    std::fprintf(out, "\ntot_cnt=%ld\n", bins(m.hist_poor_read_ratio));
    std::fflush(out);
}
