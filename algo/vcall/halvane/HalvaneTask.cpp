// Region tasks of the model-assisted caller: the given alleles of a region,
// packed on the engine's thread, and the local assembly that runs on a pool
// thread (or inline) and trims the haplotypes to the region that matters.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/vcall/base/RegionDebug.h"
#include "algo/vcall/halvane/Halvane.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"

namespace {

// Turns a region's known variant records and clipped reads into a trimmed set of candidate
// haplotypes. Collection filters cached records against the region and the reference, then stores
// them by position in the task, which must already hold its window and reference bases. Running
// the task reads those events to choose the assemblers, may build haplotypes from them, assembles,
// and trims the result. It leaves behind the haplotypes, the trimmed span and the padded read
// window. Clearing comes before a task is filled again, because collection only adds to its
// events.
Logger logger("Halvane");

bool plainBase(char c) { return std::strchr("ACGTNacgtn", c) != nullptr; }

// Bracketed text of three or more characters, such as <DEL>, becomes a one-byte code of length 1.
// Other text is wrapped without copying, so the result is valid only as long as the source text.
VcfAllele givenAllele(const char* text, size_t len)
{
    if (len >= 3 && text[0] == '<' && text[len - 1] == '>')
        return VcfAllele{symbolicAllele(text, int32_t(len)), 1};
    return VcfAllele{text, int32_t(len)};
}

// Codes are told from real bases by value: a single byte below 32 is a control character, which no
// printable allele letter can be.
bool symbolic(const VcfAllele& a) { return a.len == 1 && static_cast<unsigned char>(a.data[0]) < 32; }

} // namespace

bool Halvane::Engine::collectGivenEvents(AssemblyTask& task)
{
    const Locus& r = task.region;
    events.clear();
    givenCursor->getEvents(r.start, r.end, events);
    std::vector<VcfAllele> alts;
    for (const VCFCache::Event* ev : events) {
        // The region is half-open: for 100 to 200, a record at 200 is left out, as is one that
        // starts before 100 and merely reaches in.
        if (ev->pos == UINT32_MAX || ev->pos < r.start || ev->pos >= r.end) continue;
        if (!ev->has(VCFCache::Event::kFilter)) continue;
        const char* filter = ev->column(VCFCache::Event::kFilter);
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
        VcfAllele ref = givenAllele(ev->column(VCFCache::Event::kRef), ev->length(VCFCache::Event::kRef));
        if (ref.len == 0 || !givenCheck.refAgrees(*ev, task.refBases.data(), task.window.start, task.refBases.size()))
            continue;
        alts.clear();
        const std::string_view altText(ev->column(VCFCache::Event::kAlt), ev->length(VCFCache::Event::kAlt));
        if (altText != ".")
            for (std::string_view a : splitString(altText, ',')) {
                const VcfAllele alt = givenAllele(a.data(), a.size());
                // Only the unusable alleles go, not the whole record: "T,<DEL>,*" still yields T.
                if (alt.len == 0 || symbolic(alt) || (alt.len == 1 && alt.data[0] == '*')) continue;
                // Breakend notation such as "G]17:500]" fails here because of its brackets, digits
                // and colon.
                if (!std::all_of(alt.data, alt.data + alt.len, plainBase)) continue;
                alts.push_back(alt);
            }
        uint32_t pos = ev->pos;
        // The texts live in the reader's cache, which a later load drops:
        // the task keeps its own copies (a deque never moves them).
        auto keep = [&task](const VcfAllele& a) {
            // A symbolic code does not point into the record's text, so its pointer is kept as it
            // is.
            if (symbolic(a)) return a.data;
            return task.eventBases.emplace_back(a.data, size_t(a.len)).c_str();
        };
        if (alts.empty()) {
            // A site without a usable ALT still keeps its reference base.
            if (uint64_t(pos) + 1 > task.window.end) continue;
            // Only the first reference base is recorded, so REF "ACG" with ALT "." gives "A" with
            // length 1, a null alternative and alternative length 0.
            task.events[pos].push_back(SiteEvent{-1, keep(VcfAllele{ref.data, 1}), 1, 0, nullptr, 0, 0});
            givenCheck.noteUsed();
            continue;
        }
        trimSharedAlleleBases(ref, alts, pos);
        // The bounds are tested on the trimmed position and reference length. With a window ending
        // at 104, position 100 and five reference bases reach 105, so the site is dropped. The
        // 64-bit sum cannot wrap.
        if (getVariantType(ref, alts) == 0 || uint64_t(pos) + uint32_t(ref.len) > task.window.end) continue;
        // Records that end up at the same position append to one list, so none replaces another.
        std::vector<SiteEvent>& entries = task.events[pos];
        const char* refText = keep(ref);
        for (const VcfAllele& a : alts) entries.push_back(SiteEvent{-1, refText, ref.len, 0, keep(a), a.len, 0});
        givenCheck.noteUsed();
    }
    if (task.events.empty()) return false;
    return true;
}

void Halvane::AssemblyTask::clear()
{
    haplotypes.clear();
    reads.clear();
    clips.clear();
    windowValues.clear();
    events.clear();
    eventBases.clear();
    refBases.clear();
}

void Halvane::AssemblyTask::operator()()
{
    static Timer* const timer = getTimer("Halvane assembly");
    TimerScope timing(timer);
    // Set before the early return, so a task with an empty region, window or reference also
    // reaches state 1.
    state = 1;
    if (region.start >= region.end || window.start >= window.end || refBases.empty()) return;
    const char* contig = region.contig;

    const int flags = debugMatch(window.contig, window.start, window.end);
    // Declared at function scope so that, once taken, the lock lasts until the task ends. Debug
    // output of parallel tasks then cannot interleave; regions without debug flags never take it.
    std::unique_lock<std::mutex> debugLock;
    FILE* debugFile = nullptr;
    if (flags >= 1) {
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        std::fprintf(stderr, "@%s:%u-%u ", contig, region.start + 1, region.end);
        std::fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
    }
    if (flags & 2) printReadClips(stderr, clips);
    if (flags & 4) debugFile = stderr;

    Haplotype ref;
    // The haplotype borrows the task's bases, so refBases must stay unchanged while it is in use.
    ref.bases = refBases.data();
    ref.length = refBases.size();
    ref.loc = GenomeLoc{int32_t(window.start), int32_t(window.end), window.contig};
    ref.isRef = true;
    ref.cigar.append(0, ref.length);
    if (debugFile) {
        std::fprintf(debugFile, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        std::fputs("refHaplotype : ", debugFile);
        ref.print(debugFile, ref, false);
        std::fputc('\n', debugFile);
    }

    const bool withGiven = !events.empty();
    const AssemblerChoice choice = chooseAssemblers(param->assembleMode, depth, param->resampleDepth, withGiven);
    if (flags & 4)
        logger.info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig, int(window.start),
                    int(window.end), clips.size(), choice.featureGraph ? 't' : 'f', choice.readThreading ? 't' : 'f');
    // Stays empty unless read threading was chosen and events exist; assembly and trimming receive
    // it either way.
    GivenHaplotypes given;
    if (choice.readThreading && withGiven) {
        std::vector<GivenAllele> alleles;
        for (const auto& [pos, entries] : events)
            for (const SiteEvent& e : entries) alleles.push_back(GivenAllele{pos, e.ref, e.refLen, e.alt, e.altLen});
        buildGivenHaplotypes(ref, alleles, given);
    }
    AssemblyResultSet result;
    RegionAssemblyInput input;
    input.param = param;
    input.ref = &ref;
    input.clips = &clips;
    input.given = &given.list;
    input.windowValues = &windowValues;
    input.depth = depth;
    input.breakends = (varTypeMask & kVarBreakend) != 0;
    input.debugFlags = flags;
    input.debugFile = debugFile;
    input.metrics = metrics;
    input.logger = &logger;
    assembleRegion(choice, input, result);
    if (flags != 0) {
        uint32_t longest = 0;
        for (const Haplotype* h : result.haplotypes)
            for (uint32_t word : h->cigar) {
                const uint32_t op = word & 0xf;
                // The low four bits hold the operation, 1 for insertion and 2 for deletion, and
                // the rest the length. The word 1618 is 101 * 16 + 2, a 101-base deletion, just
                // long enough to warn.
                if (op == 1 || op == 2) longest = std::max(longest, word >> 4);
            }
        if (longest > 100)
            std::fprintf(stderr, "WARN : detect long indel len = %u at %s\n", longest, ref.loc.toString().c_str());
    }
    if (debugFile) {
        std::fprintf(debugFile, "haplotype after assembleReads:%zu\n", result.haplotypes.size());
        // Sorting a copy of the pointers leaves the order passed to trimming the same with and
        // without debugging.
        std::vector<const Haplotype*> sorted(result.haplotypes.begin(), result.haplotypes.end());
        std::stable_sort(sorted.begin(), sorted.end(), AssemblyResultSet::HaplotypeLess());
        for (size_t i = 0; i < sorted.size(); ++i) {
            std::fprintf(debugFile, "%d : ", int(i));
            sorted[i]->print(debugFile, ref, false);
            std::fputc('\n', debugFile);
        }
    }

    TrimParameters trim;
    trim.indelPadding = 150;
    trim.snpPadding = 20;
    trim.repeatPadding = 75;
    trim.maxExtension = withGiven ? 300 : 25;
    trim.variantSpanOnly = gvcf;
    trim.protectIndels = (param->assembleMode & 8) != 0;
    trim.widenByDeletions = true;
    GenomeLoc active{}, padded{};
    // Trimming needs a reference haplotype, so the local one stands in when assembly returned
    // none.
    const Haplotype* refHap = result.refHaplotype ? result.refHaplotype : &ref;
    trimAssemblyResult(trim, GenomeLoc{int32_t(region.start), int32_t(region.end), contig}, param->regionExtension,
                       *refHap, result.haplotypes, given.events, active, padded, haplotypes, debugFile);
    trimmed = Locus{window.contig, uint32_t(active.start), uint32_t(active.end)};
    readWindow = Locus{window.contig, uint32_t(padded.start), uint32_t(padded.end)};
    if (flags >= 1 && !haplotypes.empty())
        std::fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", contig, trimmed.start + 1, trimmed.end, clips.size(),
                     haplotypes.size());
}
