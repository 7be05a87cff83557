/*
 * Turns a region's haplotypes into pair-HMM alleles and position-keyed event records, then decides
 * which clips are scored and how well they fit. The matrix holds one row per clip and one column
 * per allele, so clip r starts at r x nAlleles. scoreRegionClips must run before markModelFit,
 * because it sizes status and matrix and has prefilterReads open the row of each rejected clip
 * with a NaN. markModelFit skips a clip on that first cell alone. pairMatesByName is independent
 * of the scores and needs the clips only.
 */
#include "algo/onco/region/RegionLikelihoods.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/base/ClipScoring.h"
#include "base/Timer.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// An empty run passes, so an event with no reference or no alternate bases is judged by its other
// side.
bool upperACGT(const char* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (p[i] != 'A' && p[i] != 'C' && p[i] != 'G' && p[i] != 'T') return false;
    return true;
}

double negativeNaN() { return -std::numeric_limits<double>::quiet_NaN(); }

// The name hash of the mate map: h = 131 h + c over the bytes.
struct NameHash {
    // Keys are views into the reads' own names, so the reads must outlive the map.
    size_t operator()(std::string_view s) const
    {
        size_t h = 0;
        for (char c : s) h = 131 * h + static_cast<unsigned char>(c);
        return h;
    }
};

} // namespace

void buildAllelesAndEvents(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                           int maxMnpDistance, GivenAlleleMap& events, std::vector<Allele>& alleles, bool givenOnly)
{
    const bool spanning = caller == Caller::VUdizivodava2;
    const int mergeDistance = spanning ? maxMnpDistance : 0;
    std::vector<HaplotypeEvent> evs;
    std::set<int64_t> insertions;
    for (const Haplotype* h : haplotypes) {
        // Counted from alleles already present, since the function appends: with 3 alleles held,
        // the first haplotype here gets index 3.
        const int32_t index = static_cast<int32_t>(alleles.size());
        evs.clear();
        h->getEvents(ref, evs, mergeDistance);
        insertions.clear();
        for (const HaplotypeEvent& e : evs)
            if (e.type == HaplotypeEvent::INSERTION) insertions.insert(e.loc.start);

        // The record the last taken event went into, and that event.
        uint32_t lastPos = 0;
        size_t lastIndex = 0;
        const HaplotypeEvent* last = nullptr;
        // Adds one-base records without alternate bases for the reference positions the last event
        // covers beyond its own start. A deletion at 1000 with refLen 4 and altLen 1 gives k = 1
        // to 3, so records at 1001, 1002 and 1003. The one at 1003 is left out if this haplotype
        // has an insertion starting there. An insertion with refLen 1 and altLen 5 adds none.
        auto addSpanning = [&] {
            if (!last || !spanning) return;
            // Copied, so the loop below does not depend on the record staying in place while
            // events grows.
            const GivenAllele rec = events[lastPos][lastIndex];
            const int64_t start = last->loc.start;
            int32_t from = rec.refLen;
            if (rec.refLen >= 2 && last->type == HaplotypeEvent::SNV)
                from = rec.refLen <= rec.altLen ? 1 : rec.altLen;
            else if (rec.refLen > rec.altLen)
                from = rec.altLen;
            for (int32_t k = from; k < rec.refLen; ++k) {
                if (k == rec.refLen - 1 && insertions.count(start + rec.refLen - 1)) continue;
                const uint32_t at = static_cast<uint32_t>(start + k);
                events[at].push_back(GivenAllele{index, rec.ref ? rec.ref + k : nullptr, 1, nullptr, 0, 0});
            }
        };
        for (const HaplotypeEvent& e : evs) {
            if (e.type == HaplotypeEvent::SOFTCLIP) continue;
            const int64_t off = int64_t(e.loc.start) - ref.loc.start;
            const int32_t refLen = e.loc.end - e.loc.start;
            // The event must lie wholly inside ref, because r is read for refLen bases from this
            // offset.
            if (off < 0 || off + refLen > int64_t(ref.length)) continue;
            const char* r = ref.bases + off;
            const char* a = h->bases + e.altOffset;
            if (!upperACGT(r, refLen) || !upperACGT(a, e.altLength)) continue;
            const uint32_t pos = static_cast<uint32_t>(e.loc.start);
            if (givenOnly && !events.count(pos)) continue;
            // Events of one haplotype with the same start share a record, widened to the longer
            // lengths. Only the last taken event is compared, so such events must follow each
            // other in evs.
            if (last && last->loc.start == e.loc.start) {
                GivenAllele& rec = events[lastPos][lastIndex];
                rec.refLen = std::max(rec.refLen, refLen);
                rec.altLen = std::max(rec.altLen, e.altLength);
                last = &e;
                continue;
            }
            // The previous record is final only now that an event with another start has come, so
            // its spanning records are added here and not when it was made.
            addSpanning();
            const bool indel = e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION;
            std::vector<GivenAllele>& list = events[pos];
            list.push_back(GivenAllele{index, r, refLen, a, e.altLength, indel ? kIndelExtension : 0u});
            lastPos = pos;
            // An index is kept, not a pointer, because the list can move when it grows.
            lastIndex = list.size() - 1;
            last = &e;
        }
        // No later event closes the final record, so it is done after the loop.
        addSpanning();
        alleles.push_back(Allele{reinterpret_cast<const uint8_t*>(h->bases), static_cast<int>(h->length),
                                 h->isRef ? 1 : 0});
    }
}

// minMapQual has no effect for VUdizivodava2, which gets a minimum of 0 and a shorter clip length,
// 10 against 30.
ClipQualification qualificationOf(Caller caller, int32_t minMapQual, int32_t normalSample)
{
    if (caller == Caller::VUdizivodava2) return ClipQualification{10, 0, normalSample};
    return ClipQualification{30, minMapQual, normalSample};
}

// Needs at least one allele, since a rejected clip writes to the first cell of its row;
// scoreRegionClips returns before this call when there are none. Only that cell is marked, the
// rest of the row keeps its value.
void prefilterReads(Caller caller, const ClipQualification& q, const std::vector<ReadClip>& clips, size_t nAlleles,
                    std::vector<int32_t>& status, std::vector<double>& matrix)
{
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        bool pass = c.qend - c.qstart >= q.minClipLength;
        if (pass && caller == Caller::ZIdizodivova && !q.lengthOnly) {
            const Read& read = *c.read;
            const int sample = read.source ? read.source->sampleIndex : -1;
            // Reads of the normal sample skip the mapping quality and mate tests and are held to
            // the clip length alone.
            if (sample != q.normalSample)
                pass = read.mapq >= q.minMapQual && (read.validity & BAM_VALID_BADMATE) == 0;
        }
        if (pass)
            status[r] |= CLIP_PASS_BASE_FILTER;
        else
            matrix[r * nAlleles] = negativeNaN();
    }
}

size_t scoreRegionClips(Caller caller, const ClipQualification& q, const PairHMM* phmm, thread_coop* pool,
                        int64_t chunkSize, int debug, const std::vector<ReadClip>& clips,
                        const std::vector<Allele>& alleles, std::vector<int32_t>& status,
                        std::vector<double>& matrix, const std::function<void(size_t)>& qualified,
                        Timer* timer, std::atomic<uint64_t>* cells)
{
    const size_t nClips = clips.size(), nAlleles = alleles.size();
    status.assign(nClips, 0);
    matrix.assign(nClips * nAlleles, 0.0);
    // With no alleles the status words stay 0, so no clip counts as qualified.
    if (nAlleles == 0) return 0;
    prefilterReads(caller, q, clips, nAlleles, status, matrix);
    std::vector<HmmRead> reads;
    std::vector<std::vector<char>> buffers;
    buildHmmReads(clips, reads, buffers);
    const std::vector<ClipRange> ranges = pairHmmChunks(nClips, nAlleles, chunkSize, pool != nullptr);
    if (qualified) qualified(ranges.size());
    runClipChunks(pool, ranges, [&](size_t first, size_t last) {
        TimerScope timing(timer);
        const uint64_t n =
            computeLikelihoods(phmm, reads, alleles, matrix.data(), unsigned(first), unsigned(last), debug);
        // Relaxed order is enough, as tasks only add to a sum and no other data is published
        // through it.
        if (cells) cells->fetch_add(n, std::memory_order_relaxed);
    });
    return ranges.size();
}

// The budget grows with clip length up to a cap. With maxErrorPerRead 2, a clip of 40 bases allows
// ceil(0.8) = 1 error and needs a likelihood of at least -4; one of 120 bases gives ceil(2.4) = 3,
// capped to 2, and needs -8.
void markModelFit(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nAlleles,
                  double maxErrorPerRead, std::vector<int32_t>& status)
{
    if (nAlleles == 0) return;
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = matrix.data() + r * nAlleles;
        // Without this skip a rejected clip could pass, because the zeros left in the rest of its
        // row lie above any negative budget.
        if (std::isnan(row[0])) continue;
        const double len = clips[r].qend - clips[r].qstart;
        const double budget = -4.0 * std::min(std::ceil(0.02 * len), maxErrorPerRead);
        if (std::any_of(row, row + nAlleles, [&](double v) { return v >= budget; }))
            status[r] |= CLIP_PASS_MODEL_FILTER;
    }
}

void pairMatesByName(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates)
{
    mates.assign(clips.size(), -1);
    std::unordered_map<std::string_view, int32_t, NameHash> first;
    first.max_load_factor(1.0f);
    for (size_t i = 0; i < clips.size(); ++i) {
        const char* name = clips[i].read->qname ? clips[i].read->qname : "";
        // The map compares names: a shared hash never pairs two names.
        auto [it, added] = first.emplace(std::string_view(name), static_cast<int32_t>(i));
        if (added) continue;
        const int32_t m = it->second;
        // For clips 0, 3 and 7 of one name, 3 and 7 both get mate 0, while 0 first gets 3 and then
        // 7. The relation is therefore not always mutual.
        mates[i] = m;
        mates[size_t(m)] = static_cast<int32_t>(i);
    }
}

} // namespace onco
