/*
 * Runs the whole structural-variant detection, from evidence records to a sorted VCF. Breakpoints
 * are loaded and filtered, then passed through the inversion, deletion and duplication scans, the
 * fusion and insertion pairing, the read-pair clustering and the optional realignment, as the mode
 * and the selected kinds allow. All of these stages append to one unsorted work file and share the
 * breakpoints, groups and running counters held by DetectSVs, so their order matters. The work
 * file is closed and checked before it is sorted into the output, and scope-bound removers delete
 * the work files on failure too.
 */
#include "algo/sv/detect/DetectSVs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "algo/core/Algo.h"
#include "algo/sv/detect/CandidateScans.h"
#include "algo/sv/detect/ClusterPairs.h"
#include "algo/sv/detect/CoveragePileup.h"
#include "algo/sv/detect/Detectors.h"
#include "algo/sv/detect/JunctionCalls.h"
#include "algo/sv/detect/ReadPairWindows.h"
#include "algo/sv/detect/Realignment.h"
#include "algo/sv/detect/SecondStage.h"
#include "algo/sv/detect/SvText.h"
#include "algo/sv/detect/SvTypes.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace sv {

namespace {

const Logger logger("DetectSVs");

// Evidence is loaded this many positions at a time, so a whole contig's records need not be held
// at once.
constexpr uint32_t kLoadWindow = 1000;
// The score every later stage calls PASS at; its FILTER is declared.
constexpr double kPassThreshold = 30.0;
// Any override above this value counts as given, including zero and small negative numbers.
constexpr int32_t kSupportOverrideUnset = -1000;
// Second stage: least matched flank either side of a junction, and a
// breakend pair may join any two positions of one contig that are farther
// apart than MinSVSize.
constexpr uint32_t kSeedMinFlank = 10;
constexpr int64_t kSeedMaxDist = 2147483647;
// Serves twice: as the second stage's initial offset and as the read-pair stage's largest shift.
constexpr int32_t kSeedInitialOffset = 60;
// Read windows reach this far beyond a right-side breakpoint's 500 bases.
constexpr uint32_t kWindowExtension = 100;

// Removes a work file on every path out of the driver.
class FileRemover {
public:
    explicit FileRemover(std::string path = {}) : path_(std::move(path)) {}
    ~FileRemover() { remove(); }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;
    // Clearing the path makes a second call do nothing, so the driver can remove a file early and
    // the destructor will not touch that name again. An empty path is ignored from the start.
    void remove() noexcept
    {
        if (path_.empty()) return;
        ::unlink(path_.c_str());
        forgetCreated(path_);
        path_.clear();
    }

private:
    std::string path_;
};

// Closes the work file when an exception unwinds, with the result of fclose ignored. The normal
// path releases the handle and checks the close itself.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};

long long memMB(int64_t bytes)
{
    // Shifting by 20 bits turns bytes into units of 1048576: 3145728 bytes print as 3.
    return (long long)(bytes >> 20);
}

void memoryLine(const char* label)
{
    std::fprintf(stderr, "%sCurrent mem: %lld; peak mem: %lld\n", label, memMB(currentRSS()), memMB(maxRSS()));
    std::fflush(stderr);
}

// Called twice per verbose run. With all set it prints the request as given, including the raw
// support override; without it, the mapping-quality threshold and read support actually in effect.
void echoParams(const ZUda::OncoSVAlgoParam& p, int32_t maxSize, bool all, float threshold, int32_t support,
                const std::string& normal, const std::string& tumor)
{
    std::fprintf(stderr, "\tsyn_mode=%d\n\tpairend_mode=%d\n", p.syn_mode, p.pairend_mode);
    if (all) std::fprintf(stderr, "\tsv_type=%s\n", p.sv_type.c_str());
    if (all)
        std::fprintf(stderr, "\tmin_mapQ=%d\n\tNormal sample=%s\n\tTumor_sample=%s\n", p.min_maq_sv, normal.c_str(),
                     tumor.c_str());
    else
        std::fprintf(stderr, "\tmin_mapQ=%g\n", double(threshold));
    std::fprintf(stderr,
                 "\tgaptolinit=%d\n\tMinSVSize=%d\n\tMaxSVSize=%d\n\tMinMutLen=%d\n\tMinReadSupport=%d\n"
                 "\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n\tminMatchLen=%d\n\tMaxGap=%d\n\tMinGap=%d\n"
                 "\tisize_margin=%d\n\tminReadPairSupport=%d\n\tmin_read_support=%d\n",
                 p.gaptolinit, p.MinSVSize, maxSize, p.MinMutLen, p.MinReadSupport, p.InitMinMutLen,
                 p.InitMinReadSupport, p.minMatchLen, p.max_isize, p.min_isize, p.isize_margin, p.minReadPairSupport,
                 all ? p.min_read_support_override : support);
    std::fflush(stderr);
}

[[noreturn]] void badRecord(const std::string& path, const char* contig, uint32_t pos, const char* what,
                            const char* key, std::string_view value = {})
{
    // The value is printed with an explicit length because a string_view need not end in a null
    // byte, and the colon before it is left out when there is no value.
    throw RuntimeError(format_message("Data evidence file %s, record %s:%u: %s %s%s%.*s", path.c_str(), contig,
                                      pos, what, key, value.empty() ? "" : ": ", int(value.size()), value.data()));
}

// An evidence file of another genome would give an empty call set: every
// contig it names must be the reference's, with the same length.
void checkEvidenceContigs(VCFCache& cache, const std::vector<Contig>& contigs)
{
    std::map<std::string, int> byName;
    for (size_t i = 0; i < contigs.size(); ++i) byName.emplace(contigs[i].name, int(i));
    if (!cache.checkContigs(contigs, byName, true))
        throw InvalidArgument(format_message("The contigs of the evidence file %s do not match the reference",
                                             cache.path().c_str()));
}

// Lower-case letters and N are refused as well, so "ACGN" fails. An empty sequence passes, which
// lets a record have an empty ref or alt.
bool packable(std::string_view text)
{
    if (text.size() > 65535) return false;
    for (char c : text)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    return true;
}

} // namespace

int32_t effectiveMaxSVSize(const ZUda::OncoSVAlgoParam& param)
{
    // A size given by the user wins in both modes. Otherwise syn mode stops at 1000000, and the
    // other mode uses the largest int32_t, which sets no practical limit.
    if (param.max_sv_size_given) return param.MaxSVSize;
    return param.syn_mode != 0 ? 1000000 : 2147483647;
}

uint32_t selectedSvKinds(const ZUda::OncoSVAlgoParam& param)
{
    // Without a list, syn mode looks for deletions, inversions and duplications, and the other
    // mode for fusions only.
    if (param.sv_type.empty())
        return param.syn_mode != 0 ? (kSelectDel | kSelectInv | kSelectDup) : kSelectFus;
    // Every name is checked first: an unknown one fails the run rather than
    // silently selecting fewer kinds.
    std::string_view list = param.sv_type;
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view token = list.substr(0, comma);
        // A leading dash is dropped for this check only; parseSVTypes still gets the full text. So
        // "del,-Inv" is checked as DEL and INV, while "DEL," fails on its empty last name.
        if (!token.empty() && token.front() == '-') token.remove_prefix(1);
        std::string upper(token);
        // The cast matters because toupper is undefined for negative char values other than EOF.
        for (char& c : upper) c = char(std::toupper(uint8_t(c)));
        if (upper != "DEL" && upper != "INV" && upper != "DUP" && upper != "FUS" && upper != "ALL")
            throw InvalidArgument(format_message("unrecognized SV Type: %s", upper.c_str()));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return parseSVTypes(param.sv_type);
}

float mapqThreshold(const ZUda::OncoSVAlgoParam& param)
{
    if (param.mapq_given) return float(double(param.min_maq_sv));
    // The -1 of syn mode does not filter anything in loadBreakpoints, which skips the quality test
    // in that mode.
    return param.syn_mode == 0 ? 6.0f : -1.0f;
}

// The more breakpoints have over 3 reads, the more reads are demanded. The bounds are exclusive:
// 100000 still gives 3, 100001 gives 5 and 1200000 gives 7.
int32_t automaticMinSupport(int64_t over3, bool noBreakpoints)
{
    if (noBreakpoints) return 3;
    if (over3 > 1800000) return 12;
    if (over3 > 1500000) return 10;
    if (over3 > 1000000) return 7;
    if (over3 > 100000) return 5;
    return 3;
}

int32_t supportInEffect(int32_t override, int32_t automatic)
{
    // With an automatic value of 5, an override of -1000 gives 5, while an override of 0 is taken
    // as it stands and gives 0.
    return override > kSupportOverrideUnset ? override : automatic;
}

// Reads every contig window by window, checks order and fields, applies the quality filter and
// appends the packed record to its contig's list. A malformed or unsorted record ends the run,
// while one with unpackable sequences is only counted and reported at the end.
LoadStats loadBreakpoints(const std::string& data_path, const std::vector<Contig>& contigs, bool synMode,
                          float threshold, BaseArena& arena, BreakpointMap& out)
{
    LoadStats stats;
    VCFCache cache(data_path);
    VCFHeader header;
    (void)cache.readHeader(header); // evidence files name no samples: any header will do
    std::vector<const VCFCache::Event*> events;
    for (const Contig& c : contigs) {
        cache.setContig(c.name, c.length);
        // Kept across the windows of one contig, so the order check also covers window borders.
        uint32_t last = 0;
        // The counter has 64 bits so that adding a window near the top of the 32-bit range cannot
        // wrap and restart the loop.
        for (uint64_t s = uint64_t(std::max(c.start, 0)); s < c.length; s += kLoadWindow) {
            const uint32_t from = uint32_t(s), to = uint32_t(std::min<uint64_t>(s + kLoadWindow, UINT32_MAX));
            try {
                cache.load(from, to);
            } catch (const RuntimeError& e) {
                // The reader names the file; say where in it.
                std::string message = e.what();
                while (!message.empty() && message.back() == '\n') message.pop_back();
                throw RuntimeError(message + " (reading " + c.name + ":" + std::to_string(from + 1) +
                                   "-" + std::to_string(to) + ")");
            }
            events.clear();
            cache.getEvents(from, to, events);
            for (const VCFCache::Event* e : events) {
                // A record that starts before this window but reaches into it belongs to an
                // earlier window; skipping it here avoids storing it twice.
                if (e->pos < from) continue;
                ++stats.records;
                const uint32_t pos1 = e->pos + 1;
                // Equal positions are allowed. Event positions count from 0, so the message adds
                // one to both numbers.
                if (e->pos < last)
                    throw RuntimeError(format_message(
                        "Data evidence file %s is not sorted: record %s:%u comes after position %u", data_path.c_str(),
                        e->chrom(), pos1, last + 1));
                last = e->pos;

                std::string_view type, ref, alt;
                bool haveRef = false, haveAlt = false;
                // A null pointer means that the key was absent. A key without a value is set to an
                // empty string instead, so it fails later as not a number rather than as missing.
                const char* numbers[3] = {nullptr, nullptr, nullptr}; // tmapq, rct, rd
                std::string_view numberText[3];
                static constexpr const char* kNumberKeys[3] = {"tmapq", "rct", "rd"};
                for (EventFieldIterator it(e, -1); it.index >= 0; it.next()) {
                    const std::string_view key(it.key, size_t(it.keyLen));
                    const std::string_view value(it.value ? it.value : "", it.value ? size_t(it.valueLen) : 0);
                    if (key == "type")
                        type = value;
                    else if (key == "ref")
                        ref = value, haveRef = true;
                    else if (key == "alt")
                        alt = value, haveAlt = true;
                    else
                        for (int k = 0; k < 3; ++k)
                            if (key == kNumberKeys[k]) {
                                numbers[k] = it.value ? it.value : "";
                                numberText[k] = value;
                            }
                }
                // An empty type is refused, not just an absent one, because its first letter
                // becomes the breakpoint's side below. For ref and alt it is enough that the key
                // is there.
                if (type.empty()) badRecord(data_path, e->chrom(), pos1, "has no", "type");
                if (!haveRef) badRecord(data_path, e->chrom(), pos1, "has no", "ref");
                if (!haveAlt) badRecord(data_path, e->chrom(), pos1, "has no", "alt");
                int32_t values[3] = {0, 0, 0};
                for (int k = 0; k < 3; ++k) {
                    if (!numbers[k]) badRecord(data_path, e->chrom(), pos1, "has no", kNumberKeys[k]);
                    // The parser takes a null-terminated string, which a view into the record does
                    // not guarantee.
                    const std::string text(numberText[k]);
                    if (!parseIntStrict(text.c_str(), INT32_MIN, INT32_MAX, values[k]))
                        badRecord(data_path, e->chrom(), pos1, "has a value that is not a number in", kNumberKeys[k],
                                  numberText[k]);
                }
                const int32_t tmapq = values[0], rct = values[1], rd = values[2];
                // Compares the mean mapping quality per read, strictly: with a threshold of 6, a
                // tmapq of 70 over 10 reads is kept and 60 over 10 is dropped. The negated form
                // also drops 0 over 0, since a comparison with NaN is false. Records dropped here
                // count in records but not in skipped.
                if (!synMode && !(threshold < float(tmapq) / float(rct))) continue;
                if (!packable(ref) || !packable(alt)) {
                    ++stats.skipped;
                    continue;
                }
                PointMtStruct p;
                p.pos = pos1;
                p.end = e->end + 1;
                p.side = type[0];
                p.alive = 1;
                p.group = -1;
                p.tmapq = tmapq;
                p.rct = rct;
                p.rd = rd;
                packBreakpoint(p, alt, ref, arena);
                // Appending in file order, already checked above, leaves each contig's list in
                // ascending position.
                out[e->chrom()].push_back(p);
            }
        }
    }
    if (stats.skipped > 0)
        logger.warn("Skipped %lld data records of %s whose sequences hold letters other than A, C, G and T or "
                    "exceed 65535 bases",
                    (long long)stats.skipped, data_path.c_str());
    return stats;
}

// The text ends without a newline after the column line. DetectSVs adds that newline when writing
// and relies on its absence when it splits the text into lines for the sorter.
std::string svHeaderText(bool synMode, const std::vector<Contig>& contigs, const std::string& tumor,
                         const std::string& normal, double passThreshold, bool realigned)
{
    struct Field {
        const char* kind;
        const char* id;
        const char* number;
        const char* type;
        const char* description;
    };
    static constexpr Field kInfo[] = {
        {"INFO", "CIPOS", "2", "Integer", "Confidence interval around POS for imprecise variants"},
        {"INFO", "CIEND", "2", "Integer", "Confidence interval around END for imprecise variants"},
        {"INFO", "END", "1", "Integer", "End position of the variant described in this record"},
        {"INFO", "IMPRECISE", "0", "Flag", "Imprecise structural variation"},
        {"INFO", "SVTYPE", "1", "String", "Type of structural variant"},
        {"INFO", "SVLEN", ".", "Integer", "Difference in length between REF and ALT alleles"},
        {"INFO", "SOMATIC", "0", "Flag", "Somatic mutation in primary"},
        {"INFO", "VAF", "1", "Float", "Variant Allele Frequency"},
        {"INFO", "DPR", "1", "Float", "Avg Depth in Region (+/- 1bp)"},
        {"INFO", "MATEID", "1", "String", "Breakend mate"},
        {"FORMAT", "GT", "1", "String", "Genotype"},
        // Breakend and insertion lines carry read counts.
        {"FORMAT", "AD", "R", "Integer", "Allelic depths for the ref and alt alleles in the order listed"},
    };
    struct Alt {
        const char* id;
        const char* description;
    };
    static constexpr Alt kSynAlts[] = {{"INV", "Inversion"}, {"DUP", "Duplication"}, {"DEL", "Deletion"},
                                       {"INS", "Insertion"}, {"FUS", "Fusion"},      {"BND", "Breakend"}};
    static constexpr Alt kAlts[] = {{"BND", "Breakend"},  {"INS", "Insertion"}, {"INV", "Inversion"},
                                    {"DUP", "Duplication"}, {"DEL", "Deletion"}, {"FUS", "Fusion"}};
    std::string h = "##fileformat=VCFv4.1\n";
    for (const Field& f : kInfo)
        appendf(h, "##%s=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n", f.kind, f.id, f.number, f.type,
                f.description);
    // Fusions found by realignment name their other side.
    if (realigned)
        h += "##INFO=<ID=CHR2,Number=1,Type=String,Description=\"Chromosome of the other side of a fusion\">\n"
             "##INFO=<ID=POS2,Number=1,Type=Integer,Description=\"Position of the other side of a fusion\">\n";
    for (const Alt& a : synMode ? kSynAlts : kAlts)
        appendf(h, "##ALT=<ID=%s,Description=\"%s\">\n", a.id, a.description);
    // Rounded to the nearest whole number, so a threshold of 30.0 declares the filter q30.
    const int q = int(passThreshold + 0.5);
    appendf(h, "##FILTER=<ID=q%d,Description=\"Score below %d\">\n", q, q);
    for (const Contig& c : contigs) appendf(h, "##contig=<ID=%s,length=%u>\n", c.name, c.length);
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t";
    // The tumour column comes before the normal one, the reverse of their order in samples. The
    // header built for the sorter must list them the same way.
    h += tumor;
    if (!normal.empty()) {
        h += '\t';
        h += normal;
    }
    return h;
}

void DetectSVs(const std::string& name, thread_coop* pool, const std::string& data_path, const std::string& mate_path,
               const std::string& output, const ZUda::OncoSVAlgoParam& param, const std::vector<std::string>& samples,
               const char* map_cmd, const std::string& ref_path, const std::string& map_tmp,
               const std::vector<std::string>& pileup_names, const std::vector<Contig>& contigs, bool verbose,
               FAHandle* reference, ReadCache* reads, int32_t tumor_index,
               const ZUda::OncoSVAlgoParam& evidence_param, const std::string& temp_dir)
{
    // Whatever happens, the mapping files go.
    FileRemover mapFiles(map_tmp);
    // The first sample is the normal and the second the tumour; a missing one becomes an empty
    // name. An empty normal name leaves its column out of the header.
    const std::string normal = samples.size() > 0 ? samples[0] : std::string();
    const std::string tumor = samples.size() > 1 ? samples[1] : std::string();
    const bool syn = param.syn_mode != 0;
    // Both evidence files stay open, and so count as inputs, until the run
    // ends: the output may replace neither.
    VCFCache dataFile(data_path);
    VCFCache mates(mate_path);
    checkEvidenceContigs(dataFile, contigs);
    checkEvidenceContigs(mates, contigs);
    refuseInputAsOutput(output);

    // 1-5
    const int32_t maxSize = effectiveMaxSVSize(param);
    double stamp = 0;
    if (verbose) {
        std::fprintf(stderr, "Input params: \n");
        echoParams(param, maxSize, true, 0, 0, normal, tumor);
        memoryLine("");
        stamp = wallTime();
    }
    const uint32_t kinds = selectedSvKinds(param);
    {
        std::string line = "SV detections with ";
        const std::pair<uint32_t, const char*> order[] = {
            {kSelectDel, "DEL"}, {kSelectInv, "INV"}, {kSelectDup, "DUP"}, {kSelectFus, "FUS"}};
        for (const auto& [bit, label] : order)
            if (kinds & bit) (line += label) += ' ';
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    const float threshold = mapqThreshold(param);

    // 6-9: the reference contigs are walked whatever the debug switch says.
    BaseArena arena;
    BreakpointMap breakpoints;
    const LoadStats loaded = loadBreakpoints(data_path, contigs, syn, threshold, arena, breakpoints);
    // Both are filled together: ordinals maps a name to its number, and ordinalContigs lists the
    // contigs by that number. ClusterPairs uses the list index as the ordinal, so the two must
    // agree.
    std::map<std::string, int32_t> ordinals;
    std::vector<const Contig*> ordinalContigs;
    buildContigOrdinals(ordinals, contigs, ordinalContigs, breakpoints);
    if (verbose) {
        std::fprintf(stderr, "Read %lld records\n", (long long)loaded.records);
        std::fflush(stderr);
    }

    // 10-12
    int64_t over3 = 0, total = 0;
    for (const auto& [contig, points] : breakpoints) {
        total += int64_t(points.size());
        for (const PointMtStruct& p : points) over3 += p.rct > 3;
    }
    const int32_t autoSupport = automaticMinSupport(over3, breakpoints.empty());
    if (verbose) {
        int64_t overAuto = 0;
        for (const auto& [contig, points] : breakpoints)
            for (const PointMtStruct& p : points) overAuto += p.rct > autoSupport;
        std::fprintf(stderr, "With default min_read_support (3), there are %lld breaking points\n", (long long)over3);
        std::fprintf(stderr, "With min_read_support %d, there are %lld breaking points\n", autoSupport,
                     (long long)overAuto);
        std::fprintf(stderr, "With MapQ threshold %g, there are %lld breaking points\n", double(threshold),
                     (long long)total);
        memoryLine("");
        std::fprintf(stderr, "\rLoad %lld.                     \n", (long long)total);
        std::fflush(stderr);
    }
    const int32_t support = supportInEffect(param.min_read_support_override, autoSupport);

    // 13-14
    std::vector<PMUGroup> groups;
    // Groups are filled only in syn mode; otherwise the list goes on empty to the later stages.
    if (syn) {
        mergeDuplicateBreakpoints(breakpoints, groups, arena, verbose);
        if (verbose) {
            std::fprintf(stderr, "\rDetecting                                 ");
            std::fflush(stderr);
        }
    }

    // 15: a private work file, never a name beside the user's output.
    const std::string unsortedPath = Algo::tempfile(temp_dir, output + ".unsorted.vcf", 4);
    FileRemover unsortedFile(unsortedPath);
    // Declared after the remover, so when an exception unwinds the file is closed first and
    // unlinked afterwards.
    std::unique_ptr<FILE, FileCloser> unsorted(std::fopen(unsortedPath.c_str(), "w"));
    if (!unsorted) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to open file %s: %s", unsortedPath.c_str(), std::strerror(err)));
    }
    TextSink out(unsorted.get(), unsortedPath);
    SvCallWriter writer(normal.empty());
    // The last argument declares CHR2 and POS2 only when a mapping command is given, since that is
    // the condition for the realignment stage to run.
    const std::string headerText = svHeaderText(syn, contigs, tumor, normal, kPassThreshold, map_cmd != nullptr);
    out.write(headerText);
    out.write("\n");

    // 16-17
    std::vector<MemberEntry> usedSequences;
    CandidateLists candidates;
    // One cache per pileup name, in the same order, because coverageWindow pairs the two lists by
    // index.
    std::vector<CoverageFileCache> pileups(pileup_names.size());
    int32_t svCounter = 0;
    // Holds references to the lists and the counter declared above, so everything the scans record
    // in candidates and usedSequences is still there for the realignment stage.
    DetectorContext ctx{breakpoints, groups, usedSequences, out, writer, svCounter, pileups, pileup_names,
                        candidates, param.MinSVSize, maxSize};
    // Both scans work on the same context, so the second one sees whatever the first has recorded.
    if (kinds & kSelectInv) scanInversions(ctx, param.gaptolinit);
    if (kinds & (kSelectDel | kSelectDup)) scanDeletionsDuplications(ctx);

    // 18
    CalledPositions registry;
    const ScoreParams scores;
    RangeTables ranges;
    uint32_t maxWindowWidth = 0;
    int32_t breakendCounter = 0, insertionCounter = 0;
    std::unique_ptr<FastaBases> fasta;
    if (reference) fasta = std::make_unique<FastaBases>(*reference);
    // One context serves the fusion, insertion and read-pair stages, so they share the registry of
    // called positions and keep counting where the previous one stopped. The base reader in it is
    // null when there is no reference.
    CallContext calls{groups, registry, out, writer, scores, ordinalContigs, breakendCounter, insertionCounter,
                      fasta.get(), false, kPassThreshold, kPassThreshold};
    WindowSettings windows;
    windows.pairEnd = param.pairend_mode != 0;
    windows.extension = kWindowExtension;
    windows.registerCalls = true;

    // 19-24
    if (verbose) {
        std::fprintf(stderr, "\rmin_read_support = %d                \n", support);
        std::fflush(stderr);
    }
    // Stays empty when fusions are not selected; the cluster settings then switch off the breakend
    // writers too.
    BreakendIndex breakends;
    if (kinds & kSelectFus) {
        FusionCandidates fusion;
        const FusionSeeds seeds = prepareFusionSeeds(breakpoints, param.minMatchLen, support, fusion);
        if (verbose) {
            const double now = wallTime();
            std::fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; After setassem: ",
                         now - stamp, seeds.k);
            memoryLine("");
            stamp = now;
        }
        SecondStageSettings second;
        second.minSupport = support;
        second.minLen = uint32_t(std::max(param.minMatchLen, 0));
        second.limits.minDist = param.MinSVSize;
        second.limits.maxDist = kSeedMaxDist;
        second.limits.minFlank = kSeedMinFlank;
        // The seed length chosen during preparation has to be passed on, so that the second stage
        // works with the length the candidates were built for.
        second.limits.k = seeds.k;
        second.limits.initialOffset = kSeedInitialOffset;
        runSecondStage(pool, fusion, ordinals, groups, second, seeds.maxWords, breakends);
        // This assigns ranges as a whole, whereas the insertion overload further down receives the
        // tables and the width as arguments to extend. It therefore has to come first, or the
        // insertion ranges would be lost.
        ranges = GenerateIntervalsFromConnectedBNDs(calls, breakends, windows, maxWindowWidth);
    }
    if (verbose) {
        std::fprintf(stderr, "Final params: \n");
        echoParams(param, maxSize, false, threshold, support, normal, tumor);
        memoryLine("After BND pairng: ");
        const double now = wallTime();
        std::fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", now - stamp);
        std::fflush(stderr);
        stamp = now;
    }

    // 25-27
    InsertionPairs insertions;
    if (!syn) {
        scanInsertionPairs(breakpoints, groups, ordinals, support, insertions);
        GenerateIntervalsFromConnectedBNDs(calls, insertions, windows, ranges, maxWindowWidth);
        if (verbose) memoryLine("After INS pairng: ");
    }

    // 28-30
    if (!syn && param.pairend_mode != 0) {
        ClusterSettings cluster;
        cluster.windowLength = clusterWindowLength();
        cluster.flankBase = kWindowExtension;
        cluster.fusion = (kinds & kSelectFus) != 0;
        cluster.nonSynthetic = true;
        cluster.seedBase = kSeedMinFlank;
        cluster.isizeMargin = param.isize_margin;
        cluster.minSVSize = param.MinSVSize;
        cluster.maxSVSize = maxSize;
        cluster.minMatchLen = param.minMatchLen;
        cluster.maxShift = kSeedInitialOffset;
        // With more than 1000000 well-supported breakpoints, a seed needs 5 reads instead of 2,
        // which keeps the seed tables smaller on large inputs.
        cluster.supportBand = over3 > 1000000 ? 5 : 2;
        cluster.minIsize = param.min_isize;
        cluster.maxIsize = param.max_isize;
        cluster.minReadPairSupport = uint32_t(param.minReadPairSupport);
        cluster.tumorIndex = tumor_index;
        // The read filters come from evidence_param, unlike the other settings, which come from
        // param. The quality below is reduced to its low 8 bits to fit the field.
        cluster.excludeMask = evidence_param.read_flag_exclude;
        cluster.minMapq = uint8_t(evidence_param.min_maq_sv & 0xFF);
        cluster.verbose = verbose;
        if (verbose) {
            const double now = wallTime();
            std::fprintf(stderr, "Cluster pairs\nElapsed time before clustering %g seconds; ", now - stamp);
            memoryLine("After INS pairng: ");
            stamp = now;
        }
        // Left empty: this driver has no per-read flags to hand over.
        const ReadFlagMap readFlags;
        ClusterPairs(pool, mates, reads, reference, ordinalContigs, readFlags, breakpoints, groups, ordinals, cluster,
                     calls, breakends, insertions, ranges, maxWindowWidth);
        if (verbose) {
            const double now = wallTime();
            std::fprintf(stderr, "Elapsed time during clustering %g seconds; \n", now - stamp);
            std::fflush(stderr);
            stamp = now;
        }
    }

    // Runs after the scans have filled candidates and while the work file is still open, since its
    // calls go to the same sink and continue the same svCounter.
    if (map_cmd) {
        RealignSettings rs;
        rs.command = map_cmd;
        rs.refPath = ref_path;
        // The mapping file name is used when one is given. Otherwise the stem is sv_map in the
        // temporary directory, or in the current directory when that is empty too.
        rs.workStem = !map_tmp.empty() ? map_tmp : (temp_dir.empty() ? std::string(".") : temp_dir) + "/sv_map";
        rs.verbose = verbose;
        rs.fusions = (kinds & kSelectFus) != 0;
        rs.minSize = param.MinSVSize;
        rs.maxSize = maxSize;
        rs.reads = {param.MinMutLen, param.MinReadSupport, param.InitMinMutLen, param.InitMinReadSupport};
        RealignInputs ri{breakpoints, groups, usedSequences, candidates, pileups, pileup_names, out, writer, svCounter};
        const RealignReport r = realignCandidates(ri, rs);
        if (verbose) {
            std::fprintf(stderr,
                         "Realignment: %lld queued, %lld FASTQ entries; selection and FASTQ %.3fs, mapper %.3fs, "
                         "reading %.3fs, calls %.3fs\n"
                         "Realignment calls: IS %lld, ID %lld, DS %lld, DD %lld, RS hits %lld (DEL %lld, DUP %lld, "
                         "FUS %lld)\n",
                         (long long)r.queued, (long long)r.fastqEntries, r.selectSeconds, r.mapperSeconds,
                         r.readSeconds, r.callSeconds, (long long)r.calls.is, (long long)r.calls.id,
                         (long long)r.calls.ds, (long long)r.calls.dd,
                         (long long)(r.calls.rsDel + r.calls.rsDup + r.calls.rsFus), (long long)r.calls.rsDel,
                         (long long)r.calls.rsDup, (long long)r.calls.rsFus);
            memoryLine("After realignment: ");
        }
    }

    // 31-34
    out.flush();
    // Buffered text may reach the disk only at this point, so a full disk can first show up as a
    // failed close. Releasing the handle beforehand keeps the deleter from closing it a second
    // time.
    if (std::fclose(unsorted.release()) != 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to close file %s: %s", unsortedPath.c_str(), std::strerror(err)));
    }
    // The sorter writes this header as it stands: its own reading of the
    // file's header would reorder the lines and restate the version.
    VCFHeader header;
    header.fileformat = "VCFv4.1";
    // Cuts the header text into lines for the sorter. The first line is skipped because fileformat
    // is set above, and the two leading # signs are removed, so "##ALT=..." is stored as
    // "ALT=...". The column line has no newline after it and ends the loop; its sample names are
    // added separately below.
    for (size_t at = 0, next; at < headerText.size(); at = next + 1) {
        next = headerText.find('\n', at);
        if (next == std::string::npos) break;
        if (at > 0) header.lines.push_back(headerText.substr(at + 2, next - at - 2));
    }
    header.samples.push_back(tumor);
    if (!normal.empty()) header.samples.push_back(normal);
    sortVcfFiles(name, contigs, {unsortedPath}, output, temp_dir, &header, pool);
    // The sorted output exists by now, so the work file can go at once instead of staying until
    // the function returns.
    unsortedFile.remove();
    for (CoverageFileCache& c : pileups) c.close();
    if (verbose) {
        // The three counters cover different call types: scans and realignment share svCounter,
        // while breakends and insertions have one each.
        std::fprintf(stderr, "\rIdentified %d SVs             \n", svCounter + breakendCounter + insertionCounter);
        memoryLine("");
    }
}

} // namespace sv
