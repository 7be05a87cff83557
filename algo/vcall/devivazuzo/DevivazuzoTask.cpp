// Region tasks of the assembly caller: packing a region on the engine's
// thread, assembling it on a pool thread, and finishing it in creation order.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "algo/vcall/base/RegionDebug.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"

namespace {

// Carries a region through three stages: createTask gathers reads, reference and given alleles on
// the engine's thread, the task's call operator assembles and scores them, and finishTask has the
// results written. A task holds its own reference, reads and clips, so the middle stage can run on
// a pool thread while the engine loads other regions. state becomes 1 when the task runs and 2
// when it is finished, and seq makes finishTask accept tasks only in the order createTask queued
// them.
Logger logger("Devivazuzo");

bool plainBase(char c) { return std::strchr("ACGTNacgtn", c) != nullptr; }

// A bracketed name such as <DEL> becomes a single byte supplied by symbolicAllele. Other text is
// only pointed at, so it must outlive the allele.
VcfAllele givenAllele(const char* text, size_t len)
{
    if (len >= 3 && text[0] == '<' && text[len - 1] == '>')
        return VcfAllele{symbolicAllele(text, static_cast<int32_t>(len)), 1};
    return VcfAllele{text, static_cast<int32_t>(len)};
}

} // namespace

void Devivazuzo::Engine::createTask(const Locus& region)
{
    const Shard& shard = context->shard;
    if (region.end <= shard.start) return;
    // A region starting at or beyond the shard end is still kept when it touches the previous one
    // and that one began inside the shard: with shard end 1000, a region from 1000 is kept after
    // 950-1000 but not after 950-990.
    if (region.start >= shard.end && !(lastStart < shard.end && lastEnd > lastStart && lastEnd >= region.start))
        return; // the next shard takes it

    auto task = std::make_unique<AssemblyTask>();
    task->param = &param;
    task->phmm = phmm;
    task->pool = context->pool;
    task->pairHmmCells = &hc->pairHmmCells;
    task->realign = !annotators.empty();
    task->metrics = &metrics;
    task->region = region;
    task->contig = region.contig;
    task->start = region.start;
    // Has to be read before lastEnd moves on: finishTask covers the stretch from prevEnd to start.
    task->prevEnd = lastEnd;
    lastStart = region.start;
    lastEnd = region.end;

    const int32_t ext = param.regionExtension;
    Locus& w = task->window;
    w.contig = region.contig;
    if (ext >= 0) {
        w.start = region.start > uint32_t(ext) ? region.start - ext : 0;
        w.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(region.end) + ext, contigLength));
    } else {
        // Negated in 64 bits, as the smallest int32 has no positive counterpart. The window may
        // come out inverted (100-200 with -60 gives 160-140), and the task then returns without
        // assembling.
        const uint32_t x = static_cast<uint32_t>(-int64_t(ext));
        w.start = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(region.start) + x, contigLength));
        w.end = region.end > x ? region.end - x : 0;
    }
    task->gvcf = emit_mode == kEmitGvcf;
    task->varTypeMask = static_cast<uint32_t>(var_type);

    task->depth = static_cast<int32_t>(depthWindow.minWindowAverage(region.start, region.end));
    depthWindow.advance(region.end);
    valueWindow.get(w.start, w.end, task->windowValues);
    // Moves only to the window's start, since the next region's padding can reach back into this
    // window.
    valueWindow.advance(w.start);

    loadRegion(w.start, w.end, task->reads);
    // Moved into the task because the next loadRegion fills the same member; finishTask moves it
    // back.
    task->refBases = std::move(refBases);
    refBases.clear();
    // A window cut short by the contig end.
    if (w.end > w.start && task->refBases.size() < w.end - w.start)
        w.end = w.start + static_cast<uint32_t>(task->refBases.size());

    clipReads(w.start, w.end, param.minBaseQual, task->reads, task->clips, param.clipFlags);
    adjustOverlappingMates(task->clips, 20, 0, 255);

    if (givenCursor) {
        events.clear();
        givenCursor->getEvents(region.start, region.end, events);
        std::vector<VcfAllele> list;
        for (const VCFCache::Event* ev : events) {
            if (ev->pos == UINT32_MAX || ev->pos < region.start || ev->pos >= region.end) continue;
            if (!ev->has(VCFCache::Event::kFilter)) continue;
            const char* filter = ev->column(VCFCache::Event::kFilter);
            if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
            VcfAllele ref = givenAllele(ev->column(VCFCache::Event::kRef), ev->length(VCFCache::Event::kRef));
            if (ref.len == 0 || !givenCheck.refAgrees(*ev, task->refBases.data(), w.start, task->refBases.size()))
                continue;
            list.clear();
            const std::string_view altText(ev->column(VCFCache::Event::kAlt), ev->length(VCFCache::Event::kAlt));
            if (altText != ".")
                for (std::string_view a : splitString(altText, ',')) {
                    const VcfAllele alt = givenAllele(a.data(), a.size());
                    if (alt.len == 0 || static_cast<unsigned char>(alt.data[0]) < 32) continue;
                    if (alt.len == 1 && alt.data[0] == '*') continue;
                    if (!std::all_of(alt.data, alt.data + alt.len, plainBase)) continue;
                    list.push_back(alt);
                }
            uint32_t pos = ev->pos;
            std::vector<CandidateAllele>* entries = nullptr;
            // Without a usable ALT the site is kept as a one-base entry with an empty ALT.
            // calcRegion does not count it as an allele but can still report the site under
            // kEmitAll.
            if (list.empty()) {
                ref.len = 1;
                if (pos + 1 > w.end) continue;
                entries = &task->candidateAlleles[pos];
                entries->push_back(CandidateAllele{-1, ref, VcfAllele{}, 0});
                givenCheck.noteUsed();
                continue;
            }
            trimSharedAlleleBases(ref, list, pos);
            if (getVariantType(ref, list) == 0 || uint64_t(pos) + ref.len > w.end) continue;
            // Looked up only after trimming, so the key is the trimmed position. Source -1 tells
            // calcRegion that the allele was given and not found on a haplotype.
            entries = &task->candidateAlleles[pos];
            for (const VcfAllele& a : list) entries->push_back(CandidateAllele{-1, ref, a, 0});
            givenCheck.noteUsed();
        }
        if (task->candidateAlleles.empty()) return; // nothing to call here
    }

    thread_coop* pool = context->pool;
    // Without a pool of at least two threads the task is queued without one, and finishTask runs
    // it when ran is false.
    const bool submit = param.assembleQlen != 0 && pool && pool->num_threads() >= 2;
    ++stats_.created;
    // Numbered after the early returns above, so the sequence has no holes and finishTask's
    // comparison with the finished count holds.
    task->seq = nextSeq++;
    pending.push(std::move(task), submit ? pool : nullptr);
}

void Devivazuzo::AssemblyTask::operator()()
{
    static Timer* const timer = getTimer("Devivazuzo assembly");
    TimerScope timing(timer);
    // Set before the early return, so that finishTask's state check also passes for an empty
    // region.
    state = 1;
    if (region.start >= region.end || window.start >= window.end || refBases.empty()) return;

    const int flags = debugMatch(contig, window.start, window.end);
    std::unique_lock<std::mutex> debugLock;
    FILE* debugFile = nullptr;
    if (flags >= 1) {
        // Held across the whole assembly, so debugged regions print one at a time.
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        std::fprintf(stderr, "@%s:%u-%u ", contig, region.start + 1, region.end);
        std::fprintf(stderr, "%s:%u-%u\n", contig, window.start + 1, window.end);
    }
    if (flags & 2) printReadClips(stderr, clips);
    if (flags & 4) debugFile = stderr;

    Haplotype ref;
    ref.bases = refBases.data();
    ref.length = refBases.size();
    ref.loc = GenomeLoc{static_cast<int32_t>(window.start), static_cast<int32_t>(window.end), contig};
    ref.isRef = true;
    ref.cigar.append(0, ref.length);
    if (debugFile) {
        std::fprintf(debugFile, "extened active region %s:%u-%u\n", contig, window.start + 1, window.end);
        std::fputs("refHaplotype : ", debugFile);
        ref.print(debugFile, ref, false);
        std::fputc('\n', debugFile);
    }

    const bool withGiven = !candidateAlleles.empty();
    const AssemblerChoice choice = chooseAssemblers(param->assembleMode, depth, param->resampleDepth, withGiven);
    if (flags & 4)
        logger.info("%s:%u-%u, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", contig, window.start + 1,
                     window.end, clips.size(), choice.featureGraph ? 't' : 'f', choice.readThreading ? 't' : 'f');
    AssemblyResultSet result;
    GivenHaplotypes given;
    // Given haplotypes are built only for the read-threading assembler; otherwise the list handed
    // on is empty.
    if (choice.readThreading) {
        std::vector<GivenAllele> alleles;
        for (const auto& [pos, entries] : candidateAlleles)
            for (const CandidateAllele& c : entries)
                alleles.push_back(GivenAllele{pos, c.ref.data, c.ref.len, c.alt.data, c.alt.len});
        buildGivenHaplotypes(ref, alleles, given);
    }
    // The input points at locals of this call, so it must not be used after the call returns.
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
    if (debugFile) {
        std::fprintf(debugFile, "haplotype after assembleReads:%zu\n", result.haplotypes.size());
        std::vector<const Haplotype*> sorted(result.haplotypes.begin(), result.haplotypes.end());
        std::sort(sorted.begin(), sorted.end(), AssemblyResultSet::HaplotypeLess());
        for (size_t i = 0; i < sorted.size(); ++i) {
            std::fprintf(debugFile, "%d : ", int(i));
            sorted[i]->print(debugFile, ref, false);
            std::fputc('\n', debugFile);
        }
    }

    TrimParameters trim;
    trim.maxExtension = withGiven ? 300 : 25;
    // GVCF calls only the variants' own span; blocks cover the rest.
    trim.variantSpanOnly = gvcf;
    // The multi-k assembler's haplotypes are cut only away from indels.
    trim.protectIndels = (param->assembleMode & 8) != 0;
    GenomeLoc active{}, padded{};
    // Falls back to the plain window reference when the assembly returned no reference haplotype
    // of its own.
    const Haplotype* refHap = result.refHaplotype ? result.refHaplotype : &ref;
    // Supplies the active and padded spans and the haplotypes to genotype. If there are none,
    // scoring is skipped and finishTask treats the region as reference.
    trimAssemblyResult(trim, GenomeLoc{int32_t(region.start), int32_t(region.end), contig}, param->regionExtension,
                       *refHap, result.haplotypes, given.events, active, padded, haplotypes, debugFile);
    activeRegion = Locus{contig, uint32_t(active.start), uint32_t(active.end)};
    paddedRegion = Locus{contig, uint32_t(padded.start), uint32_t(padded.end)};
    if (flags >= 1 && !haplotypes.empty())
        std::fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", contig, activeRegion.start + 1, activeRegion.end, clips.size(),
                     haplotypes.size());
    if (debugLock.owns_lock()) debugLock.unlock();
    // Scoring needs nothing of the engine: it runs here, beside the
    // assembly, so that the engine's thread only genotypes.
    timing.stop();
    if (!haplotypes.empty()) scoreReads(phmm, pool);
}

void Devivazuzo::Engine::finishTask(AssemblyTask& task, bool ran)
{
    // The stretch since the previous region first, so blocks stay in order.
    if (emit_mode == kEmitGvcf && task.prevEnd < task.start) coverGap(task.prevEnd, task.start);
    if (!ran) task();
    // Also fails for a task finished twice, as state is 2 by then.
    PEL_CHECK(task.state == 1, "task->state == 1");
    task.state = 2;
    // Records are written in creation order, whatever order the pool ran in.
    PEL_CHECK(task.seq == stats_.finished, "task->seq == finished");
    ++stats_.finished;
    // Returns only after the finished count has moved on; otherwise the next task's sequence check
    // would fail.
    if (task.region.start >= task.region.end) return;
    refBases = std::move(task.refBases);
    refStart = static_cast<int>(task.window.start);
    refEnd = static_cast<int>(task.window.start + refBases.size());
    if (task.haplotypes.empty()) {
        // Nothing to genotype: the region is reference throughout.
        if (emit_mode == kEmitGvcf) {
            resizeWorkspace(task.region.end - task.region.start);
            computeRefConfidence(task.region.start, task.region.end, task.region.start, task.window.end, task.clips,
                                 6, 10);
            addWorkspaceRefSites(task.region.start, task.region.end, task.region.start);
        }
        return;
    }
    dbsnpEvents.clear();
    if (dbsnpCursor) {
        dbsnpCursor->load(task.activeRegion.start, task.activeRegion.end);
        events.clear();
        dbsnpCursor->getEvents(task.activeRegion.start, task.activeRegion.end, events);
        for (const VCFCache::Event* ev : events) {
            if (!ev->has(VCFCache::Event::kAlt) || ev->pos == UINT32_MAX) continue;
            dbsnpEvents.push_back(DbsnpEvent{static_cast<int>(ev->pos), ev->column(VCFCache::Event::kId),
                                             ev->column(VCFCache::Event::kRef), ev->column(VCFCache::Event::kAlt)});
        }
    }
    // Needs the reference window and the dbSNP entries set above. haplotypes is not empty at this
    // point, and calcRegion requires one of them to be the reference.
    calcRegion(task);
}
