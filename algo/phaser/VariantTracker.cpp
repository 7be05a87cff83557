/*
 * Decides which positions are worth phasing and in what groups. Base counts go through the pileup
 * rule and VCF records through a chain of parse, filter and genotype tests; variants that pass
 * wait in a queue until nextRegion cuts a run of them off the front. ReadVariantTracker holds the
 * coverage, candidates and read spans that later steps look up, as a window that grows at the back
 * and is trimmed at the front. Its searches stop early, so candidates and spans must be appended
 * in position order.
 */
#include "algo/phaser/VariantTracker.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/BaseCode.h"
#include "base/FatalCheck.h"

namespace {

constexpr char kBaseLetters[] = "ACGT";

char upperBase(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

} // namespace

// Thresholds scale with the good depth. With 20 good bases, 12 A and 8 G over reference A, minor
// is 3 and major 17: 8 mismatches suffice, no base dominates, and alts becomes "G".
bool pileupCandidate(const LocusCounts& c, char refBase, char& ref, std::string& alts)
{
    const uint32_t g = c.good;
    if (g < kMinCandidateDepth) return false;
    const double minor = 0.15 * g, major = 0.85 * g;
    if (c.deletions > minor || c.mismatches < minor) return false;
    // One base holding 85% or more makes the site look homozygous, even when that base differs
    // from the reference.
    for (int k = 0; k < 4; ++k)
        if (c.bases[k] >= major) return false;
    const uint8_t code = kBaseCode[static_cast<unsigned char>(refBase)];
    if (code > 3) return false;
    ref = kBaseLetters[code];
    alts.clear();
    // Alternates come out in A, C, G, T order, not by count. The list can stay empty when
    // mismatches are scattered: of 20 good bases, 14 A and 2 each of C, G and T pass the mismatch
    // test, but no single alternate reaches 3.
    for (int k = 0; k < 4; ++k)
        if (k != code && c.bases[k] >= minor) alts += kBaseLetters[k];
    return !alts.empty();
}

// ---- ReadVariantTracker ----

uint32_t ReadVariantTracker::coverageAt(uint32_t pos) const
{
    if (pos < start_ || pos >= bufferEnd()) return 0;
    return coverage_[head_ + (pos - start_)];
}

void ReadVariantTracker::storeCoverage(uint32_t from, const uint32_t* counts, uint32_t n)
{
    // A lower position would wrap the unsigned offset below and write outside the buffer.
    PEL_CHECK(from >= start_, "from >= start");
    const uint32_t end = from + n;
    // The new size counts the dropped front as well, since head_ still offsets the live part. Any
    // gap between the old end and from reads as 0.
    if (end > bufferEnd()) coverage_.resize(coverage_.size() + (end - bufferEnd()), 0);
    std::copy(counts, counts + n, coverage_.begin() + static_cast<ptrdiff_t>(head_ + (from - start_)));
}

void ReadVariantTracker::trimTo(uint32_t x)
{
    if (x <= start_) return;
    // An x equal to the buffer end takes the other branch, which keeps spans reaching past x;
    // beyond it nothing is kept, spans included.
    if (x > bufferEnd()) {
        resetTracker();
    } else {
        head_ += x - start_;
        // Compact once the dropped front outweighs what is held, so that the
        // buffer's size follows what is held and moving costs stay linear.
        if (head_ > coverage_.size() - head_) {
            // With 100 entries and head_ at 51, the 49 held ones move to the front. Fewer entries
            // move than were dropped since the last compaction, which bounds the cost.
            coverage_.erase(coverage_.begin(), coverage_.begin() + static_cast<ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    while (!candidateEvts.empty() && candidateEvts.front().pos < x) candidateEvts.pop_front();
    while (!readSpans.empty() && readSpans.front().end <= x) readSpans.pop_front();
    // Set last, because the head_ step above needs the old start.
    start_ = x;
}

void ReadVariantTracker::queryReadSpans(uint32_t a, uint32_t b, std::vector<ReadSpan>& out) const
{
    for (const ReadSpan& s : readSpans) {
        // Trimming stops at the first span still alive, so ended ones can sit behind a long one:
        // trimTo(100) keeps both [10, 500) and [20, 60). They have to be skipped here, not taken
        // as the end of the list.
        if (s.end <= a) continue;
        if (s.start >= b) break;
        out.push_back(s);
    }
}

// spanStart is left untouched on false; exec relies on that to keep its default.
bool ReadVariantTracker::firstSpanAt(uint32_t pos, uint32_t& spanStart) const
{
    for (const ReadSpan& s : readSpans) {
        if (s.end <= pos) continue;
        // Spans are in start order, so no later one can begin at or before pos either.
        if (s.start > pos) return false;
        spanStart = s.start;
        return true;
    }
    return false;
}

// start_ keeps its old value, and the vector keeps its capacity for the next shard.
void ReadVariantTracker::resetTracker()
{
    coverage_.clear();
    head_ = 0;
    candidateEvts.clear();
    readSpans.clear();
}

// ---- variant parsing ----

bool parseVcfEvt(VcfEvt& evt, const VCFCache::Event& event)
{
    using E = VCFCache::Event;
    if (!event.has(E::kAlt) || event.length(E::kRef) != 1) return false;
    evt.chr = event.chrom();
    evt.pos = event.pos;
    // VCF bases are case-insensitive; reads and candidates use upper case.
    evt.ref = upperBase(event.column(E::kRef)[0]);
    evt.flags = 0;
    evt.alts.clear();
    const char* alt = event.column(E::kAlt);
    if (std::strcmp(alt, ".") == 0) return true;
    // Every allele between commas is one character: "A,C", never "A,",
    // ",A", "AC" or an empty column.
    const size_t len = event.length(E::kAlt);
    // "A,C" stops at 1 and then at 3, its length, giving "AC". For "A," the second piece starts at
    // 2 and is empty, so it is refused; evt is then partly filled and must not be used.
    for (size_t at = 0;;) {
        const char* comma = static_cast<const char*>(std::memchr(alt + at, ',', len - at));
        const size_t stop = comma ? static_cast<size_t>(comma - alt) : len;
        if (stop - at != 1) return false;
        evt.alts += upperBase(alt[at]);
        if (stop == len) return true;
        at = stop + 1;
    }
}

// Looks at the first sample alone. A negative value length is raised to 0 so that it cannot turn
// into a huge size.
std::string_view getGT(const VCFCache::Event& event)
{
    for (EventFieldIterator it(&event, 0); it.index >= 0; it.next())
        if (it.keyLen == 2 && std::memcmp(it.key, "GT", 2) == 0)
            return std::string_view(it.value, static_cast<size_t>(std::max(it.valueLen, 0)));
    return {};
}

bool gtAlleles(std::string_view gt, int32_t alleles[2])
{
    size_t pieces = 0;
    for (size_t at = 0;;) {
        const size_t slash = gt.find('/', at);
        const std::string_view piece = gt.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // A piece that is not a whole number ("." for a missing allele,
        // "1|2") names no allele: such a call is not a heterozygote.
        if (piece.empty() || pieces == 2) return false;
        int64_t v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            // Capping at each digit keeps a long number from overflowing.
            v = std::min<int64_t>(v * 10 + (c - '0'), INT_MAX);
        }
        alleles[pieces++] = int32_t(v);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return pieces == 2;
}

bool isHetGT(const VcfEvt& evt, const VCFCache::Event& event)
{
    if (evt.alts.size() > 2) return false;
    int32_t alleles[2];
    return gtAlleles(getGT(event), alleles) && alleles[0] != alleles[1];
}

// Parsing comes first because the later tests read evt. On rejection evt may already hold the
// record's values.
const char* selectRecord(VcfEvt& evt, const VCFCache::Event& event)
{
    if (!parseVcfEvt(evt, event) || !event.has(VCFCache::Event::kFilter)) return "ev assign";
    // ALT "." names no other allele: nothing to phase, and no site that
    // could cut a block.
    if (evt.alts.empty()) return "no alt";
    const char* filter = event.column(VCFCache::Event::kFilter);
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) return "filter";
    if (!isHetGT(evt, event)) return "GT";
    return nullptr;
}

// ---- region cutting ----

bool nextRegion(std::deque<PendingEvt>& pending, uint32_t bufferEnd, int maxRegionSize, int maxRegionVars,
                int minRegionLink, bool final, std::vector<VcfEvt>& region, uint32_t& spanStart, uint32_t& spanEnd)
{
    region.clear();
    if (pending.empty()) return false;
    const size_t n = pending.size();
    const uint32_t f = pending.front().evt.pos;
    // The size limit is measured from the first waiting variant, so the window moves each time a
    // region is taken.
    const uint32_t limit = f + static_cast<uint32_t>(maxRegionSize); // wraps as the positions do
    const long long V = maxRegionVars;
    auto within = [&](size_t i) { return pending[i].evt.pos + 1 < limit; };

    size_t take = 0;        // variants in the region
    bool candidate = false; // waits for its reads unless final
    if (V < 2 || n < 2 || f + 1 >= limit) {
        // Region phasing needs at least one variant: an option setting that
        // leaves none is refused when the options are read.
        PEL_CHECK(f + 1 < limit && V > 1, "f + 1 < f + max_region_size && max_region_vars > 1");
        take = 1;
        candidate = true;
    } else {
        // Walks along the links looking for an end. A link below the minimum ends the region
        // there; otherwise the weakest link seen is remembered in case a size or count limit is
        // hit.
        size_t cut = 0;
        int weakest = INT_MAX;
        size_t i = 1;
        bool cutByLink = false;
        for (;; ++i) {
            if (pending[i].link < minRegionLink) {
                cutByLink = true;
                break;
            }
            // Strictly less, so the earliest of equally weak links is the cut.
            if (pending[i].link < weakest) {
                weakest = pending[i].link;
                cut = i;
            }
            if (static_cast<long long>(i) + 1 >= V || i + 1 >= n || !within(i)) break;
        }
        if (cutByLink) {
            take = i;
            candidate = true;
        } else if (i + 1 >= n && within(i) && static_cast<long long>(i) + 1 < V) {
            // The queue ran out before any limit, so a variant not yet seen could still belong
            // here; the span test below decides whether to wait.
            take = n;
            candidate = true;
        } else {
            // With at most 4 variants and links 5, 3, 7 after the first, the walk stops at the
            // fourth and cuts at the link of 3: two variants leave and two stay queued. This cut
            // does not wait for reads.
            take = cut;
        }
    }
    // Waiting leaves the queue as it was, so the next call repeats the walk with more variants
    // queued.
    if (candidate && !final && pending[take - 1].span_e > bufferEnd) return false;

    spanStart = pending.front().span_s;
    // The last variant's end covers the region: a read from an earlier variant that goes past this
    // position is counted in this span as well.
    spanEnd = pending[take - 1].span_e;
    for (size_t k = 0; k < take; ++k) {
        region.push_back(std::move(pending.front().evt));
        pending.pop_front();
    }
    return true;
}
