/*
 * Turns the events that start at one location into a table of alleles and gives each read a
 * likelihood per allele. calc works in a fixed order: the longest REF sets the span, ALT texts are
 * padded to it and merged, haplotypes are listed behind each allele, the read status bits are
 * refreshed, and haplotype columns are reduced to allele columns. Column 0 is REF and column k + 1
 * is alts[k], in supporters and readLikelihoods alike. Each call overwrites the results of the
 * previous location.
 */
#include "algo/onco/ostrel/EventAlleles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace ostrel {

namespace {

constexpr uint32_t kBaseBits = CLIP_PASS_BASE_FILTER | CLIP_PASS_HAP_MODEL;
constexpr uint32_t kCounted = kBaseBits | CLIP_COVERS_LOCATION;

// Ties go to the first event; an empty list gives 0 and leaves *ref untouched.
int32_t longestRef(const std::vector<onco::GivenAllele>& events, const char** ref)
{
    int32_t d = 0;
    for (const onco::GivenAllele& e : events)
        if (e.refLen > d) {
            d = e.refLen;
            if (ref) *ref = e.ref;
        }
    return d;
}

} // namespace

size_t alleleBufferSize(uint32_t start, uint32_t end, const onco::GivenAlleleMap& events)
{
    size_t total = 0;
    for (auto it = events.lower_bound(start); it != events.end() && it->first < end; ++it) {
        const int32_t d = longestRef(it->second, nullptr);
        for (const onco::GivenAllele& e : it->second)
            if (e.altLen != 0 && (e.refLen < d || e.extension != 0)) total += size_t(d + e.altLen - e.refLen);
    }
    return total;
}

bool EventAlleles::calc(uint32_t loc, const std::vector<onco::GivenAllele>& events, const Inputs& in)
{
    ref = nullptr;
    refLen = longestRef(events, &ref);
    const int32_t d = refLen;
    alts.clear();
    introducing.clear();
    supporters.assign(1, {});
    hasEvent_.assign(in.haplotypes, 0);
    for (const onco::GivenAllele& e : events) {
        if (e.altLen == 0) continue;
        const bool given = e.haplotypeIndex < 0;
        const char* eref = given && in.refAt ? in.refAt : e.ref;
        if (!given && size_t(e.haplotypeIndex) < in.haplotypes) hasEvent_[size_t(e.haplotypeIndex)] = 1;
        // The ALT padded to the location's REF span; the text grows as
        // needed, whatever the events hold.
        padded_.assign(e.alt, size_t(e.altLen));
        if (e.refLen < d || e.extension != 0) {
            if (e.extension != 0) padded_[0] = eref[0];
            // With a location REF of ATTG and an event AT to A, the two bases after AT are
            // appended and the ALT becomes ATG.
            padded_.append(ref + e.refLen, size_t(d - e.refLen));
        }
        size_t k = 0;
        while (k < alts.size() && alts[k] != padded_) ++k;
        if (k < alts.size()) {
            if (!given) supporters[k + 1].push_back(e.haplotypeIndex);
            continue;
        }
        // In given-only mode a haplotype's event may join an ALT already listed but cannot add
        // one.
        if (in.givenOnly && !given) continue;
        alts.push_back(padded_);
        // Points into the caller's events, which must outlive the use of this table.
        introducing.push_back(&e);
        supporters.emplace_back();
        if (!given) supporters.back().push_back(e.haplotypeIndex);
    }
    for (size_t h = 0; h < in.haplotypes; ++h)
        if (!hasEvent_[h]) supporters[0].push_back(int32_t(h));
    sortedAlts.resize(alts.size());
    for (size_t k = 0; k < alts.size(); ++k) sortedAlts[k] = k;
    std::stable_sort(sortedAlts.begin(), sortedAlts.end(), [&](size_t a, size_t b) { return alts[a] < alts[b]; });

    // Reads that reach within two bases of [loc, loc + d), clipped ends
    // included; signed, as a clip near the contig start has more bases
    // before it than positions.
    const std::vector<ReadClip>& clips = *in.clips;
    std::vector<int32_t>& status = *in.status;
    covering = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        // Drops the verdicts left by the previous location; only the two kBaseBits survive.
        status[r] &= int32_t(kBaseBits);
        const int64_t from = int64_t(c.rstart) - c.qstart;
        const int64_t to = int64_t(c.rend) + (int64_t(c.read->l_qseq) - c.qend);
        // For loc 100 and d 1, from must be below 103 and to above 98.
        if (from < int64_t(loc) + d + 2 && int64_t(loc) < to + 2) {
            status[r] |= CLIP_COVERS_LOCATION;
            ++covering;
        }
    }

    const size_t width = alts.size() + 1, nh = in.haplotypes;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A row stays NaN when the read does not count here or the matrix has no value for it.
    readLikelihoods.assign(clips.size() * width, nan);
    for (size_t r = 0; r < clips.size(); ++r) {
        if ((uint32_t(status[r]) & kCounted) != kCounted || nh == 0) continue;
        const double* row = in.matrix->data() + r * nh;
        if (std::isnan(row[0])) continue;
        double* out = readLikelihoods.data() + r * width;
        for (size_t k = 0; k < width; ++k) {
            // The best supporting haplotype wins; an allele without supporters stays at minus
            // infinity.
            double v = -std::numeric_limits<double>::infinity();
            for (int32_t h : supporters[k]) v = std::max(v, row[h]);
            out[k] = v;
        }
    }
    if (in.keepOverlap) {
        for (size_t r = 0; r < clips.size(); ++r) {
            const ReadClip* m = clips[r].mate;
            if (!m || m < clips.data() || m >= clips.data() + clips.size()) continue;
            const size_t mi = size_t(m - clips.data());
            // mi < r leaves a pair to its earlier read; otherwise the rows would be summed twice.
            if (mi < r || (uint32_t(status[r]) & kCounted) != kCounted || (uint32_t(status[mi]) & kCounted) != kCounted)
                continue;
            double* a = readLikelihoods.data() + r * width;
            double* b = readLikelihoods.data() + mi * width;
            for (size_t k = 0; k < width; ++k) a[k] = b[k] = a[k] + b[k];
            // Both rows now hold the pair's sum, so one read is tagged for calcTNInfo to leave out
            // of its likelihood sums; equal mapping qualities tag the later one.
            const size_t weaker = clips[r].read->mapq < m->read->mapq ? r : mi;
            status[weaker] |= CLIP_MATE_COMBINED;
        }
    }
    return covering > 0;
}

} // namespace ostrel
