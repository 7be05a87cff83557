// Calling one assembled region on the engine's thread: candidate events of
// the haplotypes by position, read-versus-haplotype likelihoods with the
// pair-HMM (in pool jobs when large), realignment of the reads to their best
// haplotype (in jobs of 200 reads), the debug outputs, then every site in
// position order, with GVCF bands between the records and the region's
// records phased before they are written.
//
// The likelihood matrix keeps one row per clip for the whole region: a
// first value that is the negative quiet NaN marks a read left out of
// genotyping, the positive one a read the model rejected or that does not
// reach the current site. Rows are never removed, so row indexes agree
// between the likelihoods, the realigned clips and the annotations.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include "algo/annotator/AlleleCount.h"
#include "algo/annotator/Phaser.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionDebug.h"
#include "algo/vcall/halvane/Halvane.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;
constexpr size_t kRealignChunk = 200;

// Both markers satisfy isnan, and the sign bit alone tells them apart, so code that needs the
// difference has to ask signbit.
double negativeNaN() { return -std::numeric_limits<double>::quiet_NaN(); }
double positiveNaN() { return std::numeric_limits<double>::quiet_NaN(); }

bool upperACGT(const char* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (p[i] != 'A' && p[i] != 'C' && p[i] != 'G' && p[i] != 'T') return false;
    return true;
}

// A '.' at either end marks a breakend allele: in front when the clipped sequence precedes the
// reference base, at the back when it follows.
bool breakendText(const VcfAllele& a) { return a.len > 0 && (a.data[0] == '.' || a.data[a.len - 1] == '.'); }

Timer* pairHmmTimer()
{
    static Timer* const timer = getTimer("Halvane pairhmm");
    return timer;
}

Timer* realignTimer()
{
    static Timer* const timer = getTimer("Halvane realign");
    return timer;
}

// Lets a record be released through unique_ptr if building it is abandoned midway.
struct BamDeleter {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
using OwnedBam = std::unique_ptr<bam1_t, BamDeleter>;

OwnedBam newRecord()
{
    // Zeroed memory gives an empty record with null data for the encoder to fill.
    auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    return OwnedBam(b);
}

void addText(bam1_t* b, const char tag[2], const char* text)
{
    // The length includes the terminating zero, which a 'Z' tag stores as well.
    bam_append_tag(b, tag, 'Z', int(std::strlen(text) + 1), reinterpret_cast<const uint8_t*>(text));
}

} // namespace

void checkMatrixSize(const std::string& algo, const char* what, size_t rows, size_t cols)
{
    // Rows and columns are indexed with 32-bit values by the kernels and the
    // annotators; the product must also fit an allocation.
    constexpr size_t kLimit = size_t(1) << 31;
    // Division instead of multiplication keeps the test itself from overflowing. With 1000 columns
    // the limit is 2147483 rows, and one more throws; zero columns skip the division.
    if (rows >= kLimit || cols >= kLimit || (cols != 0 && rows > (kLimit - 1) / cols))
        throw RuntimeError(algo + ": the " + what + " matrix of " + std::to_string(rows) + " x " +
                           std::to_string(cols) + " values is too large; narrow the region or lower "
                           "max_alt_alleles");
}

// Chooses the haplotype that stands for breakend allele l, where 0 is the reference. Reads that
// clearly prefer l vote with their haplotype likelihoods, and the carrier with the highest sum
// wins. The result is -1 when no haplotype carries the allele.
int pickBreakendHaplotype(size_t l, size_t alleles, size_t clips, size_t haplotypes,
                          const std::vector<std::vector<int>>& alleleHaps, const double* hapLk, const double* siteLk)
{
    if (l >= alleleHaps.size() || alleleHaps[l].empty()) return -1;
    std::vector<double> sums(haplotypes, 0.0);
    for (size_t r = 0; r < clips; ++r) {
        const double* row = siteLk + r * alleles;
        // Rows marked with either NaN have no vote.
        if (std::isnan(row[0])) continue;
        // A read must score l at least 0.2 above each other allele. At -1.0 for l, a rival at -1.1
        // disqualifies it and one at -1.3 does not.
        bool favoured = true;
        for (size_t k = 0; k < alleles && favoured; ++k)
            if (k != l && row[l] - row[k] < 0.2) favoured = false;
        if (!favoured) continue;
        const double* h = hapLk + r * haplotypes;
        for (size_t j = 0; j < haplotypes; ++j) sums[j] += h[j];
    }
    int best = alleleHaps[l].front();
    // The comparison is strict, so a tie, or a site where no read voted, keeps the first carrier
    // in the list.
    for (int h : alleleHaps[l])
        if (size_t(h) < haplotypes && sums[size_t(h)] > sums[size_t(best)]) best = h;
    return best;
}

// Finishes one task on the engine's thread: gap, assembly if the pool has not done it, then
// reference confidence alone or the full calling in the overload below.
void Halvane::Engine::calcRegion(AssemblyTask& task)
{
    const bool gvcf = emit_mode == kEmitGvcf;
    // The stretch since the previous region first, so bands stay in order.
    if (gvcf && task.gap.start < task.gap.end) coverGap(task.gap);
    if (task.state == 0) task();
    PEL_CHECK(task.state == 1, "task->state == 1");
    // From here on the task counts as consumed; a second pass would fail the check above.
    task.state = 2;
    if (task.region.start >= task.region.end) return;

    // Must come after coverGap, which loads the gap's own reference into the same members. Site
    // events and alleles point into this buffer, so it must not be resized while the region is
    // being called.
    refBases.swap(task.refBases);
    refStart = int(task.window.start);
    refEnd = refStart + int(refBases.size());
    current = &task;
    // GVCF progress mark: positions before it are already covered by a record or a band. While it
    // equals the region's start, the confidence arrays have not been filled for this region.
    nextUncovered = task.region.start;
    // Clears current on every way out, exceptions included, because it points to a task that is
    // cleared afterwards.
    struct Reset {
        AssemblyTask*& p;
        ~Reset() { p = nullptr; }
    } reset{current};

    // With no haplotypes there is nothing to genotype, so GVCF output describes the whole region
    // by reference confidence and other modes write nothing.
    if (task.haplotypes.empty()) {
        if (!gvcf) return;
        resetRefConfidence(task.region.end - task.region.start);
        computeRefConfidence(task.region.start, task.region.end, task.region.start, task.window.end, task.clips, 6,
                             10);
        addRefConfidenceSites(task.region.start, task.region.end);
        return;
    }
    dbsnpEvents.clear();
    if (dbsnpCursor) {
        dbsnpCursor->load(task.trimmed.start, task.trimmed.end);
        events.clear();
        dbsnpCursor->getEvents(task.trimmed.start, task.trimmed.end, events);
        for (const VCFCache::Event* ev : events) {
            // The largest value cannot serve as a position and would become -1 in the cast to int.
            if (!ev->has(VCFCache::Event::kAlt) || ev->pos == UINT32_MAX) continue;
            dbsnpEvents.push_back(DbsnpEvent{int(ev->pos), ev->column(VCFCache::Event::kId),
                                             ev->column(VCFCache::Event::kRef), ev->column(VCFCache::Event::kAlt)});
        }
    }
    const Haplotype* ref = nullptr;
    for (const auto& h : task.haplotypes)
        if (h->isRef) {
            ref = h.get();
            break;
        }
    PEL_CHECK(ref != nullptr, "ref != 0");
    calcRegion(task, *ref);
}

// Runs the steps in a fixed order: events, clips, pair-HMM, realignment, sites, phasing, output.
// Later steps index the likelihood matrix by clip and haplotype, so neither order may change on
// the way.
void Halvane::Engine::calcRegion(AssemblyTask& task, const Haplotype& ref)
{
    std::vector<std::unique_ptr<Haplotype>>& haps = task.haplotypes;
    std::map<uint32_t, std::vector<SiteEvent>>& siteEvents = task.events;
    const bool given = givenCursor != nullptr;
    const bool gvcf = emit_mode == kEmitGvcf;
    const size_t nHaps = haps.size();
    const char* window = refBases.data();
    const uint32_t windowStart = uint32_t(refStart), windowEnd = uint32_t(refEnd);
    const std::string& algoName = hv->name;
    if (nHaps >= size_t(INT32_MAX))
        throw RuntimeError(algoName + ": too many haplotypes (" + std::to_string(nHaps) + ") in a region");

    // Events of every haplotype, grouped by position.
    hapAlleles.clear();
    std::vector<HaplotypeEvent> evs;
    for (size_t h = 0; h < nHaps; ++h) {
        const int32_t index = int32_t(hapAlleles.size());
        evs.clear();
        haps[h]->getEvents(ref, evs, 0);
        int32_t previous = -1; // start of this haplotype's last stored event but a clip
        for (const HaplotypeEvent& e : evs) {
            const uint32_t pos = uint32_t(e.loc.start);
            // With given alleles the map already holds their positions, and haplotype events
            // elsewhere are ignored.
            if (given && !siteEvents.count(pos)) continue;
            const bool clip = e.type == HaplotypeEvent::SOFTCLIP;
            if (e.type == HaplotypeEvent::SNV && !(var_type & kVarSnp)) continue;
            if ((e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION) && !(var_type & kVarIndel))
                continue;
            if (clip && !(var_type & kVarBreakend)) continue;
            if (e.loc.start < int32_t(windowStart) || e.loc.end > int32_t(windowEnd) || e.loc.end < e.loc.start) continue;
            const char* refAt = window + (pos - windowStart);
            const int32_t refLen = e.loc.end - e.loc.start;
            const char* alt = haps[h]->bases + e.altOffset;
            // An event touching an N of the reference, or any base other than A, C, G or T, is
            // dropped.
            if (!upperACGT(refAt, refLen) || !upperACGT(alt, e.altLength)) continue;
            // The kind decides how genotypeSite spells the allele: 0 copies the text as it is, 1
            // is an indel whose first base is taken from the reference, 2 a clip at the
            // haplotype's start and 3 a clip at its end.
            int32_t kind = 1;
            if (e.type == HaplotypeEvent::SNV) kind = 0;
            if (clip) kind = e.altOffset == 0 ? 2 : 3;
            std::vector<SiteEvent>& list = siteEvents[pos];
            const SiteEvent ev{index, refAt, refLen, 0, alt, e.altLength, kind};
            if (clip) {
                list.push_back(ev);
                previous = -1;
                continue;
            }
            // A substitution of 1 to 1 followed by a deletion of 4 to 1 at the same position
            // becomes a single 4 to 1 event. It keeps kind 0, so the changed anchor base survives;
            // kind 1 would put the reference base back.
            if (previous == e.loc.start && !list.empty() && list.back().haplotype == index) {
                // A substitution at an indel's anchor base: one allele.
                list.back().refLen = std::max(list.back().refLen, refLen);
                list.back().altLen = std::max(list.back().altLen, e.altLength);
                continue;
            }
            list.push_back(ev);
            previous = e.loc.start;
        }
        hapAlleles.push_back(Allele{reinterpret_cast<const uint8_t*>(haps[h]->bases), int(haps[h]->length),
                                    haps[h]->isRef ? 1 : 0});
    }

    // Genotyping clips.
    clipReads(task.readWindow.start, task.readWindow.end, param.minBaseQual, task.reads, scoreClips,
              int(param.trimFlags));
    if (param.trimStrErrors >= 2) {
        // The number of events at each position is handed to the trimming as an extra argument,
        // which the call in createTask leaves null.
        std::map<uint32_t, int> marks;
        for (const auto& [pos, list] : siteEvents) marks[pos] = int(list.size());
        clipStrErrors(scoreClips, 5, param.minBaseQual, refBases, windowStart, &marks);
    }
    adjustOverlappingMates(scoreClips, 20, 0, 255);
    if (param.trimLargeInsert > 0) trimLongInsertions(scoreClips, (param.trimLargeInsert + 1) / 2);

    // Reads left out of genotyping.
    const size_t nReads = scoreClips.size();
    checkMatrixSize(algoName, "read-versus-haplotype", nReads, nHaps);
    // Column 0 doubles as the row's marker, so a read is left out by writing a NaN there and its
    // row number stays valid.
    hapLikelihoods.assign(nReads * nHaps, 0.0);
    size_t usable = 0;
    for (size_t r = 0; r < nReads; ++r) {
        const ReadClip& c = scoreClips[r];
        if (c.queryLength() < 10 || c.read->mapq < param.minMapQual || c.read->excludedBy(param.genotypeReadMask))
            hapLikelihoods[r * nHaps] = negativeNaN();
        else
            ++usable;
    }
    const bool gvcfRest = gvcf;
    auto coverRegion = [&] {
        // Used when no site has filled the confidence arrays; unlike fillRegionRefConfidence it
        // takes the assembly's clips for the whole region.
        if (!gvcfRest) return;
        const int32_t ext = std::max(param.regionExtension, 0);
        resetRefConfidence(task.region.end - task.region.start);
        computeRefConfidence(task.region.start, task.region.end, task.region.start,
                             uint32_t(std::min<uint64_t>(contigLength, uint64_t(task.region.end) + uint32_t(ext))),
                             task.clips, 6, 10);
    };
    // Given alleles go on even without a usable read, since each may still need a record.
    if (usable == 0 && !given) {
        coverRegion();
        if (gvcf) addRefConfidenceSites(task.region.start, task.region.end);
        return;
    }

    // Likelihoods.
    regionDebug = debugMatch(task.trimmed.contig, task.trimmed.start, task.trimmed.end);
    if (regionDebug & 8)
        std::fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", task.trimmed.contig, task.trimmed.start, task.trimmed.end,
                     nReads, nHaps);
    hmmReads.resize(nReads);
    capBuffers.resize(nReads);
    for (size_t r = 0; r < nReads; ++r) {
        ReadClip& c = scoreClips[r];
        HmmRead& h = hmmReads[r];
        h = hmmReadOf(*c.read, c.qstart, c.qend, c.rstart, c.rend);
        // For overlapping mates the capped base, insertion and deletion qualities share one buffer
        // of 3n bytes, n for each. The HmmRead keeps pointers to them, so capBuffers must stay
        // untouched until the likelihoods are done.
        if (!c.mate) continue;
        const size_t n = size_t(c.queryLength());
        std::vector<char>& buf = capBuffers[r];
        buf.resize(3 * n);
        h.cappedQuals = reinterpret_cast<const uint8_t*>(ReadClip::getQuals(buf.data(), c));
        h.cappedBI = ReadClip::getBI(buf.data() + n, c);
        h.cappedBD = ReadClip::getBD(buf.data() + 2 * n, c);
    }
    const int hmmDebug = (regionDebug & 8) ? -1 : 0;
    const PairHMM* phmm = hv->phmm.get();
    thread_coop* pool = context->pool;
    const size_t cells = nReads * nHaps;
    if (usable > 0 && param.phmmChunkSize > 0 && size_t(param.phmmChunkSize) < cells && pool) {
        // Jobs are cut by rows, rounded up. A phmmChunkSize of 10000 with 300 haplotypes gives 34
        // reads per job, so 1000 reads make 30 jobs. Their row ranges are disjoint, which lets
        // them write to one matrix without a lock.
        const size_t chunk = (size_t(param.phmmChunkSize) + nHaps - 1) / nHaps;
        std::vector<std::future<void>> jobs;
        for (size_t first = 0; first < nReads; first += chunk) {
            const unsigned a = unsigned(first), b = unsigned(std::min(nReads, first + chunk));
            jobs.push_back(pool->async([this, phmm, a, b, hmmDebug] {
                TimerScope timing(pairHmmTimer());
                computeLikelihoods(phmm, hmmReads, hapAlleles, hapLikelihoods.data(), a, b, hmmDebug);
            }));
        }
        if (regionDebug & 8)
            std::fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", task.trimmed.contig,
                         task.trimmed.start, task.trimmed.end, nReads, nHaps, jobs.size());
        // The jobs write into engine members, so nothing may read the matrix or leave the function
        // before they have finished.
        waitAll(pool, jobs);
    } else if (usable > 0) {
        TimerScope timing(pairHmmTimer());
        computeLikelihoods(phmm, hmmReads, hapAlleles, hapLikelihoods.data(), 0, unsigned(nReads), hmmDebug);
    }

    // Realignment to the best haplotype.
    genotypeClips = scoreClips;
    realigned.clear();
    // Sized before the jobs start, so that they fill separate slots and the vector never moves
    // under them. A slot may stay null, which recordRegionDiagnostics allows for.
    realigned.resize(nReads);
    {
        TimerScope timing(realignTimer());
        if (nReads > kRealignChunk && pool) {
            std::vector<std::future<void>> jobs;
            for (size_t first = 0; first < nReads; first += kRealignChunk) {
                const size_t last = std::min(nReads, first + kRealignChunk);
                const int flags = regionDebug;
                jobs.push_back(pool->async([this, &haps, &ref, first, last, flags] {
                    realignClipChunk(haps, hapLikelihoods.data(), ref, genotypeClips, realigned, first, last, flags);
                }));
            }
            waitAll(pool, jobs);
        } else {
            realignClipChunk(haps, hapLikelihoods.data(), ref, genotypeClips, realigned, 0, nReads, regionDebug);
        }
    }

    recordRegionDiagnostics(ref);
    if (regionDebug & 16) printLikelihoodTables();

    // Room for every allele text of the region, so that pointers into the
    // buffer stay valid while the sites are built.
    size_t room = 0;
    // Adds up the same needs genotypeSite has: altLen, the missing reference bases and 1 for a
    // dot. With given alleles a may be larger here than there, which only makes the reserve more
    // generous.
    for (const auto& [pos, list] : siteEvents) {
        if (pos < task.trimmed.start || pos >= task.trimmed.end) continue;
        int32_t a = 0;
        for (const SiteEvent& e : list) a = std::max(a, e.refLen);
        for (const SiteEvent& e : list)
            if (e.altLen != 0 && (e.refLen < a || e.kind != 0)) room += size_t(e.altLen) + size_t(a - e.refLen) + 1;
    }
    alleleText.clear();
    alleleText.reserve(room);

    if (param.phasing > 0) {
        int refIndex = -1;
        for (size_t h = 0; h < nHaps && refIndex < 0; ++h)
            if (haps[h]->isRef) refIndex = int(h);
        // From now on writeRecord collects records in recordBuffer, whose address the phaser
        // receives, instead of passing them on.
        holdRecords = true;
        phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &recordBuffer, 2);
    }

    // The map is ordered by position, which gives sorted records and lets nextUncovered move only
    // forward.
    for (auto& [pos, list] : siteEvents) {
        if (pos < task.trimmed.start || pos >= task.trimmed.end) continue;
        // Regions at a shard edge are cut by both shards: each writes only
        // its own positions, so the merged output has no duplicates.
        if (pos < context->shard.start || pos >= context->shard.end) continue;
        if (pos < windowStart || pos >= windowEnd) continue;
        genotypeSite(pos, list);
    }

    if (phaser) {
        // Phasing has to see the records before they leave the buffer, and it runs for the first
        // sample only.
        if (!samples.empty()) phaser->phase(samples.front().c_str());
        phaser.reset();
    }
    if (holdRecords) {
        // Switched off first: otherwise writeRecord would append to the buffer this loop walks
        // through. heldBases is cleared last, because buffered blocks point into it.
        holdRecords = false;
        for (VCFRecord& r : recordBuffer) writeRecord(r);
        recordBuffer.clear();
        heldBases.clear();
    }
    if (gvcf) {
        // No record has moved the mark, so the arrays are still unfilled and are computed now.
        // Otherwise the first site did it and just the tail after the last record is written.
        if (nextUncovered == task.region.start) coverRegion();
        if (nextUncovered < task.region.end) addRefConfidenceSites(nextUncovered, task.region.end);
    }
    realigned.clear();
    genotypeClips.clear();
}

// Calls one position: builds the ALT list, reduces haplotype likelihoods to alleles and then to
// genotypes, and writes the record if it qualifies. siteAlts, sitePad and alleleHaps run in
// parallel, the last shifted by one because entry 0 is the reference.
void Halvane::Engine::genotypeSite(uint32_t pos, std::vector<SiteEvent>& list)
{
    AssemblyTask& task = *current;
    const bool given = givenCursor != nullptr;
    const bool gvcf = emit_mode == kEmitGvcf;
    const size_t nHaps = task.haplotypes.size();
    const size_t nReads = genotypeClips.size();
    const uint32_t windowStart = uint32_t(refStart), windowEnd = uint32_t(refEnd);

    // The longest reference span sets REF for the whole site. With given alleles just their own
    // spans count, so a haplotype's longer event cannot stretch the record.
    int32_t a = 0;
    for (const SiteEvent& e : list)
        if (!given || e.haplotype < 0) a = std::max(a, e.refLen);
    if (uint64_t(pos) + uint64_t(a) > windowEnd) return;
    const char* refAt = refBases.data() + (pos - windowStart);
    const VcfAllele refAllele{refAt, a};

    // The site's alleles and the haplotypes carrying each.
    siteAlts.clear();
    sitePad.clear();
    alleleHaps.assign(1, {});
    carries.assign(nHaps, 0);
    bool allSubstitutions = true;
    for (SiteEvent& e : list) {
        if (e.altLen == 0) continue;
        // A negative haplotype index marks a given allele, which no haplotype has to carry.
        if (e.haplotype < 0) {
            e.ref = refAt;
        } else {
            // Marked before any rejection below, so a haplotype with an allele that is not among
            // the given ones does not pass for a reference haplotype.
            if (size_t(e.haplotype) < nHaps) carries[size_t(e.haplotype)] = 1;
            if (given && e.refLen > a) continue;
        }
        VcfAllele text{e.alt, e.altLen};
        int32_t pad = 0;
        // Shorter alleles are extended to the common REF. If a deletion makes REF ACGT, the
        // substitution A to G becomes GCGT with a pad of 3.
        if (e.refLen < a || e.kind != 0) {
            const size_t need = size_t(e.altLen) + size_t(std::max(a - e.refLen, 0)) + 1;
            // Growing the buffer would move it and break pointers held by earlier alleles and
            // buffered records.
            PEL_CHECK(alleleText.size() + need <= alleleText.capacity(), "allele text within its buffer");
            const size_t at = alleleText.size();
            switch (e.kind) {
            case 0:
                alleleText.insert(alleleText.end(), e.alt, e.alt + e.altLen);
                break;
            case 1:
                alleleText.push_back(refAt[0]);
                alleleText.insert(alleleText.end(), e.alt + 1, e.alt + e.altLen);
                break;
            case 2:
                // A clip at the start reads dot, clipped bases, reference base; its last stored
                // base gives way to the reference base. The default case mirrors this with the dot
                // at the end.
                alleleText.push_back('.');
                alleleText.insert(alleleText.end(), e.alt, e.alt + e.altLen - 1);
                alleleText.push_back(refAt[0]);
                break;
            default:
                alleleText.push_back(refAt[0]);
                alleleText.insert(alleleText.end(), e.alt + 1, e.alt + e.altLen);
                alleleText.push_back('.');
                break;
            }
            // Breakends get no reference bases appended, though their pad is still recorded.
            if (e.kind <= 1 && e.refLen < a) alleleText.insert(alleleText.end(), refAt + e.refLen, refAt + a);
            pad = std::max(a - e.refLen, 0);
            text = VcfAllele{alleleText.data() + at, int32_t(alleleText.size() - at)};
        }
        size_t found = siteAlts.size();
        for (size_t i = 0; i < siteAlts.size(); ++i)
            if (siteAlts[i].len == text.len && std::memcmp(siteAlts[i].data, text.data, size_t(text.len)) == 0) {
                found = i;
                break;
            }
        if (found < siteAlts.size()) {
            if (e.haplotype >= 0) alleleHaps[found + 1].push_back(e.haplotype);
        } else if (!given || e.haplotype < 0) {
            siteAlts.push_back(text);
            sitePad.push_back(pad);
            alleleHaps.emplace_back();
            if (e.haplotype >= 0) alleleHaps.back().push_back(e.haplotype);
        } else {
            continue; // not a given allele
        }
        if (e.refLen != 1 || e.altLen != 1) allSubstitutions = false;
    }
    for (size_t h = 0; h < nHaps; ++h)
        if (!carries[h]) alleleHaps[0].push_back(int(h));
    if (gvcf) {
        // The symbolic allele goes last and has no carriers, so its list stays empty.
        siteAlts.push_back(nonRefAllele);
        sitePad.push_back(0);
        alleleHaps.emplace_back();
    }
    size_t n = siteAlts.size();
    const std::string& algoName = hv->name;
    checkMatrixSize(algoName, "read-versus-allele", nReads, n + 1);

    // Each read's likelihood of each allele: its best haplotype carrying it.
    siteAlleleLikelihoods(genotypeClips, nReads, hapLikelihoods, nHaps, alleleHaps, int64_t(pos), int64_t(a), gvcf,
                          siteLikelihoods, siteScores);

    // At most max_alt_alleles ALTs, by score.
    limitAlts(size_t(param.maxAltAlleles), siteScores, nReads, siteLikelihoods, siteAlts, sitePad, alleleHaps);
    n = siteAlts.size();

    // Genotype likelihoods of each sample, in VCF order.
    const size_t width = n + 1;
    const int ploidy = param.ploidy;
    double genotypes = 1;
    // Number of genotypes, built as a binomial coefficient: three alleles at ploidy 2 give 3, then
    // 3 * 4 / 2 = 6. As a double it cannot wrap before the limit is tested.
    for (int i = 1; i <= ploidy; ++i) genotypes = genotypes * double(int(width) - 1 + i) / i;
    if (!(genotypes < double(INT32_MAX)))
        throw RuntimeError(algoName + ": a site with " + std::to_string(n) + " ALT alleles has too many genotypes at "
                           "ploidy " + std::to_string(ploidy) + "; lower max_alt_alleles");
    for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
        SampleLikelihoods& sl = sampleLikelihoods[s];
        sl.ploidy = ploidy;
        std::vector<double>& gl = sl.log10GLs;
        gl.clear();
        bool any = false;
        if (ploidy == 2) {
            gl.assign(width * (width + 1) / 2, 0.0);
            for (size_t r = 0; r < nReads; ++r) {
                const double* L = siteLikelihoods.data() + r * width;
                // Skips reads left out or rejected, and reads of other samples.
                if (std::isnan(L[0]) || columnOf(genotypeClips[r].read) != int(s)) continue;
                any = true;
                size_t g = 0;
                for (size_t j = 0; j < width; ++j)
                    for (size_t k = 0; k <= j; ++k) gl[g++] += approximateLog10SumLog10(L[j], L[k]) - kLog10Two;
            }
        } else {
            gl.assign(size_t(genotypes), 0.0);
            const double log10P = std::log10(double(ploidy));
            GenotypeCounts gc(int(n), ploidy);
            for (size_t r = 0; r < nReads; ++r) {
                const double* L = siteLikelihoods.data() + r * width;
                if (std::isnan(L[0]) || columnOf(genotypeClips[r].read) != int(s)) continue;
                any = true;
                gc.reset(ploidy);
                size_t g = 0;
                do {
                    double sum = -INFINITY;
                    for (size_t k = 0; k < width; ++k)
                        if (gc.counts[k] > 0)
                            sum = approximateLog10SumLog10(sum, std::log10(double(gc.counts[k])) + L[k]);
                    gl[g++] += sum - log10P;
                } while (g < gl.size() && gc.next());
            }
        }
        // A sample without a read here is not called.
        if (!any) {
            gl.clear();
            continue;
        }
        const double top = *std::max_element(gl.begin(), gl.end());
        // Shifts the best genotype to 0 and rounds to tenths, that is to whole phred units: -12.34
        // against a best of -10 becomes -2.3.
        for (double& v : gl) v = std::round(-10.0 * (v - top)) * -0.1;
    }

    // Without an ALT there is a record only in the mode that emits all sites, and it spans a
    // single base. GVCF does not get here while its symbolic allele is in the list.
    if (siteAlts.empty()) {
        if (emit_mode == kEmitAll) {
            emitVariant(int(pos), VcfAllele{refAt, 1}, siteAlts, sampleLikelihoods, nullptr, NAN, &genotypeClips,
                        siteLikelihoods.data());
            nextUncovered = std::max(nextUncovered, pos + 1);
        }
        return;
    }
    double qual = NAN;
    const int count = computeQual(refAllele, siteAlts, sampleLikelihoods, qual, emit_mode, call_conf, emit_conf,
                                  genotype_model, allSubstitutions);
    // No ALT passed, so the site is left to the reference bands; given alleles are written
    // regardless.
    if (count == 0 && !given) return;

    if (gvcf) {
        // The confidence arrays are filled at the first record, so regions without one do not pay
        // for it here. The band up to this site goes out before the record to keep the output
        // sorted.
        if (nextUncovered == task.region.start) fillRegionRefConfidence();
        if (nextUncovered < pos) addRefConfidenceSites(nextUncovered, pos);
    }
    // Reads that do not overlap the site stay out of its annotations.
    for (size_t r = 0; r < nReads; ++r) {
        const ReadClip& cl = genotypeClips[r];
        // The read's span with clipped bases laid out in a straight line: rstart 1000, qstart 5,
        // rend 1090, qend 95 and 100 bases give 995 to 1095. The genotype likelihoods are already
        // computed, so the marker affects just the steps that follow.
        const int64_t lo = int64_t(cl.rstart) - cl.qstart;
        const int64_t hi = int64_t(cl.rend) + cl.read->l_qseq - cl.qend;
        if (lo >= int64_t(pos) + a || hi <= int64_t(pos)) siteLikelihoods[r * width] = positiveNaN();
    }

    // Reference bases every considered ALT carries at its end are cut.
    auto symbolic = [](const VcfAllele& v) { return v.data == nonRefAllele.data; };
    // At most a - 1 bases are cut, so REF keeps its first base. If the deletion of ACGT was
    // dropped and GCGT with pad 3 is left, t is 3 and the record shrinks to A and G.
    int32_t t = a - 1;
    size_t breakends = 0;
    for (size_t i = 0; i < siteAlts.size(); ++i) {
        // After a call, an ALT of length 0 no longer takes part and must not limit the cut.
        if (symbolic(siteAlts[i]) || (count > 0 && siteAlts[i].len == 0)) continue;
        t = std::min(t, sitePad[i]);
        if (breakendText(siteAlts[i])) ++breakends;
    }
    t = std::max(t, 0);
    bndhap.clear();
    for (size_t i = 0; i < siteAlts.size(); ++i) {
        VcfAllele& alt = siteAlts[i];
        if (alt.len == 0) continue;
        if (breakendText(alt)) {
            // The haplotype's bases without the allele's own extra sequence,
            // then its CIGAR. An allele no haplotype carries (a given one)
            // has none to describe: its value stays empty.
            const int h = pickBreakendHaplotype(i + 1, width, nReads, nHaps, alleleHaps, hapLikelihoods.data(),
                                                siteLikelihoods.data());
            std::string value;
            if (h >= 0) {
                const Haplotype& hap = *task.haplotypes[size_t(h)];
                // Of the allele's length, two characters are the dot and the reference base; the
                // rest is the extra sequence. A leading dot removes it from the haplotype's front,
                // a trailing one from its end.
                const size_t extra = size_t(std::max(alt.len - 2, 0));
                const size_t len = size_t(hap.length);
                if (extra <= len) {
                    const char* from = alt.data[0] == '.' ? hap.bases + extra : hap.bases;
                    value.assign(from, len - extra);
                }
                value += '|';
                value += hap.cigar.toString();
            }
            bndhap.push_back(std::move(value));
            continue;
        }
        // Once a site has a breakend, its other remaining ALTs get an empty value, so the values
        // line up with them. This is why breakends were counted in the loop before.
        if (breakends > 0) bndhap.emplace_back();
        if (!symbolic(alt)) alt.len -= t;
    }
    const VcfAllele outRef{refAt, a - t};
    emitVariant(int(pos), outRef, siteAlts, sampleLikelihoods, nullptr, qual, &genotypeClips, siteLikelihoods.data());
    // writeRecord adds these values to records that are not blocks, so they must not survive into
    // the next site.
    bndhap.clear();
    if (phaser) phaser->add(siteAlts, alleleHaps);
    // REF may span several bases, and the positions it covers get no band of their own.
    nextUncovered = std::max(nextUncovered, pos + uint32_t(outRef.len));
}

void Halvane::Engine::fillRegionRefConfidence()
{
    // Outside the trimmed region from the task's reads clipped to each
    // side's own window; inside it from the genotyping clips.
    AssemblyTask& task = *current;
    const uint32_t rs = task.region.start, re = task.region.end;
    // After clamping, rs <= ts <= te <= re holds even if the trimmed region sticks out, so the
    // three parts never overlap.
    const uint32_t ts = std::clamp(task.trimmed.start, rs, re);
    const uint32_t te = std::clamp(task.trimmed.end, ts, re);
    const uint32_t ext = uint32_t(std::max(param.regionExtension, 0));
    // Refills refClips for one flank and returns the window end to use as limit. The clips are
    // passed by reference, so the order in which the call's arguments are evaluated does not
    // matter.
    auto side = [&](uint32_t a, uint32_t b) {
        const uint32_t ws = a > ext ? a - ext : 0;
        const uint32_t we = uint32_t(std::min<uint64_t>(contigLength, uint64_t(b) + ext));
        clipReads(ws, we, param.minBaseQual, task.reads, refClips, int(param.trimFlags));
        adjustOverlappingMates(refClips, 20, 0, 255);
        return we;
    };
    resetRefConfidence(re > rs ? re - rs : 0);
    if (rs < ts) computeRefConfidence(rs, ts, rs, side(rs, ts), refClips, 6, 10);
    // These are the clips before realignment, whose coordinates still fit the reads' own CIGARs.
    if (ts < te) computeRefConfidence(ts, te, rs, task.readWindow.end, scoreClips, 6, 10);
    if (te < re) computeRefConfidence(te, re, rs, side(te, re), refClips, 6, 10);
}

void Halvane::Engine::recordRegionDiagnostics(const Haplotype& ref)
{
    AssemblyTask& task = *current;
    const std::vector<ReadClip>& clips = genotypeClips;
    const size_t nHaps = task.haplotypes.size();
    const std::vector<double>& lk = hapLikelihoods;
    if (clips.empty()) return;

    if (param.outputAssembleMetric) {
        size_t counted = 0, poor = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            const double first = lk[r * nHaps];
            // Reads left out beforehand do not count at all, while those the model rejected count
            // as poor. With 3 poor of 40 the bucket is 300 / 40 = 7, in whole percent.
            if (std::isnan(first) && std::signbit(first)) continue;
            ++counted;
            if (std::isnan(first)) ++poor;
        }
        if (counted > 0) ++metrics.hist_poor_read_ratio[poor * 100 / counted];
        ++metrics.hist_hcnt[std::min<size_t>(nHaps, 128)];
    }

    if (!hapBam) return;
    // Later regions start further right, so records before this one's extended window can be
    // written out.
    const int64_t flushTo = int64_t(task.region.start) - param.regionExtension;
    hapBam->flush(int32_t(std::max<int64_t>(flushTo, 0)));
    const uint32_t s = uint32_t(std::max(ref.loc.start, 0));
    const uint32_t e = uint32_t(std::max(ref.loc.end, 0));
    char zh[64], zr[96];
    // A record placed before the reference haplotype would fall behind the
    // region's flush point and unsort the BAM: it is left out.
    auto admit = [&](const OwnedBam& b) { return b->pos >= int32_t(s); };
    Read* templ = clips.front().read;
    for (size_t l = 0; l < nHaps; ++l) {
        HapRead read(*task.haplotypes[l], *templ);
        OwnedBam b = newRecord();
        read.toBam(b.get());
        if (!admit(b)) continue;
        std::snprintf(zh, sizeof zh, "A%u_%u_H%zu", s, e, l);
        addText(b.get(), "ZH", zh);
        // Ownership passes to the writer; a record refused by admit is freed by its OwnedBam
        // instead.
        hapBam->queue(b.release());
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& clip = clips[r];
        auto* made = r < realigned.size() ? static_cast<RealignedRead*>(realigned[r].get()) : nullptr;
        std::unique_ptr<RealignedRead> copy;
        // A read without a realignment is written from a temporary object built from its clip, so
        // it still appears in the BAM.
        if (!made) {
            copy = std::make_unique<RealignedRead>(true, *clip.read, clip.qstart, clip.qend, clip.rstart, clip.rend);
            made = copy.get();
        }
        OwnedBam b = newRecord();
        encodeWithReadGroup(*made, b.get());
        if (!admit(b)) continue;
        const int h = made->haplotype;
        std::snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, h);
        std::snprintf(zr, sizeof zr, "A%u_%u_H%d_R%zu", s, e, h, r);
        addText(b.get(), "ZH", zh);
        addText(b.get(), "ZR", zr);
        // The written mapping quality is derived from the read's row of haplotype likelihoods and
        // replaces the original one.
        b->mapq = uint8_t(debugMappingQuality(lk.data() + r * nHaps, nHaps, b->mapq));
        hapBam->queue(b.release());
    }
}

void Halvane::Engine::printLikelihoodTables()
{
    const AssemblyTask& task = *current;
    const size_t nHaps = task.haplotypes.size();
    // Holds the lock over both tables so that output from other threads cannot fall between their
    // lines.
    std::lock_guard<std::mutex> lock(debugMutex());
    for (const auto& h : task.haplotypes) {
        std::fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, size_t(h->length),
                     h->cigar.toString().c_str());
        std::fwrite(h->bases, 1, h->length, stderr);
        std::fputc('\n', stderr);
    }
    for (size_t r = 0; r < genotypeClips.size(); ++r) {
        const double* row = hapLikelihoods.data() + r * nHaps;
        if (std::isnan(row[0])) continue;
        const ReadClip& c = genotypeClips[r];
        std::fprintf(stderr, "%s\t%u\t%d\t%s", c.read->qname, c.rstart + 1, c.qend - c.qstart,
                     c.read->cigarString().c_str());
        for (size_t h = 0; h < nHaps; ++h) std::fprintf(stderr, "\t%f", row[h]);
        std::fputc('\n', stderr);
    }
}

void Halvane::Engine::writeRecord(VCFRecord& record)
{
    // A reference block is recognised by its first ALT being the symbolic allele; in a variant
    // record that allele comes after the real ones.
    const bool block = !record.alts.empty() && record.alts.front().len == 1 && record.alts.front().data[0] == kNonRefCode;
    if (!block && !bndhap.empty())
        for (const std::string& v : bndhap) record.addInfo("BNDHAP", "%s", v.c_str());
    if (!holdRecords) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    // A reference block ahead of the region's first call is final already.
    if (block && recordBuffer.empty()) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    recordBuffer.push_back(record);
    if (block) {
        // A block's bases are reused once it is handed over: the copy keeps
        // its first base (the reference base at its position) itself.
        heldBases.push_back(record.ref.len > 0 ? record.ref.data[0] : 'N');
        // The record keeps a pointer into heldBases, so its elements must not move or be cleared
        // before the buffer is written.
        recordBuffer.back().ref = VcfAllele{&heldBases.back(), 1};
    }
}
