/*
 * Collects alignment quality counts read by read and turns them into one tab-separated row per
 * read category. For each read, a scratch metric is reset and filled, then merged into the
 * unpaired category or into both its mate's category and the pair category, so the bases are
 * walked only once. Counting, merging and resetting work on raw integer counters and two growable
 * histograms; the percentages and rates exist only after finalize, which has to follow the last
 * merge and precede the text output. The algo at the end parses the adapter option and registers
 * the builder that creates these metrics.
 */
#include "algo/metrics/AlignmentSummaryMetric.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

// Inclusive, and applied both to the read's own mapping quality and to its mate's.
constexpr int kHqMapq = 20;
constexpr int kQ20 = 20;
// Share of a category's reads with a mismatch or no-call at a cycle that
// makes the cycle bad.
constexpr double kBadCycleShare = 0.8;

// Both cases of N and the dot count, so callers test the raw base without folding it first.
bool isNoCall(char base)
{
    return base == '.' || base == 'N' || base == 'n';
}

// Upper-cases by subtracting 32 from anything above 'Z': 'a' (97) becomes 'A' (65), while '.' and
// capitals stay as they are. The unsigned cast keeps bytes over 127 from comparing as negative.
char fold(char c)
{
    return static_cast<unsigned char>(c) > 'Z' ? static_cast<char>(c - 32) : c;
}

char complement(char c)
{
    switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'N';
    }
}

// Accepts null, so an absent tag can be passed directly. The test against '\0' is needed because
// strchr also finds the terminator of its search string.
bool isIntegerTag(const uint8_t* type)
{
    return type && std::strchr("cCsSiI", *type) != nullptr && *type != '\0';
}

// The three tags the summary reads, found in one walk of the record's fields.
struct SummaryTags {
    // These point into the record's own data and are valid only while that record stays unchanged.
    const uint8_t* xn = nullptr; // type pointers, null when absent
    const uint8_t* mq = nullptr;
    const uint8_t* sa = nullptr;
};

// The first occurrence of a tag wins. A field starts with two name bytes and a type byte, hence
// the minimum of 3 and the p + 2; a field whose size cannot be determined ends the walk, keeping
// what was found so far.
SummaryTags findSummaryTags(const bam1_t* b)
{
    SummaryTags tags;
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (end - p >= 3) {
        const int64_t size = bam_aux_field_size(p, end);
        if (size < 0) break;
        if (p[0] == 'X' && p[1] == 'N' && !tags.xn) tags.xn = p + 2;
        else if (p[0] == 'M' && p[1] == 'Q' && !tags.mq) tags.mq = p + 2;
        else if (p[0] == 'S' && p[1] == 'A' && !tags.sa) tags.sa = p + 2;
        p += size;
    }
    return tags;
}

// Adds only the used part of a histogram. The target grows when needed and never shrinks, so its
// slots beyond fromUsed keep their counts.
void addCounts(std::vector<int64_t>& into, size_t& intoUsed, const std::vector<int64_t>& from, size_t fromUsed)
{
    if (into.size() < fromUsed) into.resize(fromUsed, 0);
    for (size_t i = 0; i < fromUsed; ++i) into[i] += from[i];
    intoUsed = std::max(intoUsed, fromUsed);
}

// A zero denominator gives 0, which keeps NaN and infinity out of the report when a category has
// no reads.
double ratio(double num, double den)
{
    return den != 0 ? num / den : 0.0;
}

} // namespace

// ---- builder ---------------------------------------------------------------------

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool reference,
                                                             int32_t maxInsertSize, bool bisulfite)
    : reference(reference), maxInsertSize(maxInsertSize), bisulfite(bisulfite)
{
    // The set removes windows that repeat within an adapter, between adapters or between the two
    // strands, so that isAdapter compares each k-mer once per read.
    std::set<std::string> kmers;
    for (const std::string& adapter : adapters) {
        if (adapter.size() < kKmer) continue;
        for (size_t i = 0; i + kKmer <= adapter.size(); ++i) {
            std::string window = adapter.substr(i, kKmer);
            // An N uses up the single difference isAdapter allows, unless the read has an N there
            // too. A window with two could match only reads with no-calls at those places.
            if (std::count(window.begin(), window.end(), 'N') > 1) continue;
            std::string reverse(kKmer, 'N');
            // Base k of the window lands at kKmer - 1 - k, complemented, because an unmapped read
            // may show the adapter from either strand. An N stays an N.
            for (size_t k = 0; k < kKmer; ++k) reverse[kKmer - 1 - k] = complement(window[k]);
            kmers.insert(std::move(window));
            kmers.insert(std::move(reverse));
        }
    }
    adapterKmers.assign(kmers.begin(), kmers.end());
}

// The caller takes ownership of the returned object.
ReadMetrics* AlignmentSummaryMetricBuilder::create() const
{
    return new AlignmentSummaryMetric(*this);
}

// Looks only at the first kKmer bases of the read, not at later positions, and accepts one
// difference. The inner loop stops at the second one, which settles the k-mer.
bool AlignmentSummaryMetricBuilder::isAdapter(const char* bases, int32_t length) const
{
    if (length < static_cast<int32_t>(kKmer)) return false;
    for (const std::string& kmer : adapterKmers) {
        int diff = 0;
        for (size_t k = 0; k < kKmer && diff <= 1; ++k) diff += kmer[k] != bases[k];
        if (diff <= 1) return true;
    }
    return false;
}

// ---- the metric -----------------------------------------------------------------

AlignmentSummaryMetric::AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder& params) : params_(params) {}

// The scratch record's buffer is a C allocation, so it goes back through free rather than delete.
AlignmentSummaryMetric::~AlignmentSummaryMetric()
{
    std::free(scratch_.data);
}

// The result belongs either to the read or to scratch_, and the next conversion overwrites
// scratch_. Tag pointers taken from it must be used before another read is handled.
const bam1_t* AlignmentSummaryMetric::recordOf(Read* read)
{
    // The tags are all that is read from the record.
    if (auto* bamRead = dynamic_cast<BAMRead*>(read)) return &bamRead->bam;
    read->toBam(&scratch_);
    return &scratch_;
}

// Cycles count from 1 and index the histogram directly, leaving slot 0 at zero. Cycle 151
// therefore needs a size of 152, and badCyclesUsed becomes at least 152.
void AlignmentSummaryMetric::addBadCycle(int32_t cycle)
{
    const size_t c = static_cast<size_t>(cycle);
    if (c >= badCycles.size()) badCycles.resize(c + 1, 0);
    ++badCycles[c];
    badCyclesUsed = std::max(badCyclesUsed, c + 1);
}

// Stands in for the base comparison where a read is not compared with a reference: only no-calls
// can mark its cycles.
void AlignmentSummaryMetric::noCallScan(Read* read)
{
    const int32_t length = read->l_qseq;
    if (length <= 0) return;
    const char* bases = read->getBases();
    // A reverse read is stored reverse-complemented, so its last stored base was sequenced first.
    // With 100 bases, q = 0 is cycle 100 and q = 99 is cycle 1.
    const bool reverse = read->flag & 0x10;
    for (int32_t q = 0; q < length; ++q)
        if (isNoCall(bases[q])) addBadCycle(reverse ? length - q : q + 1);
}

// Besides its answer, this updates readsAlignedInPairs and chimeraCandidates, the latter being the
// denominator of pctChimeras. It must run exactly once per aligned read.
bool AlignmentSummaryMetric::isChimeric(Read* read, const uint8_t* mq, bool hasSA)
{
    const uint16_t flag = read->flag;
    // True for an unpaired read or one whose mate is unmapped. There is no pair geometry to judge,
    // so only a supplementary alignment (SA) can make it chimeric.
    if ((flag & 0x9) != 0x1) {
        if (read->mapq < kHqMapq) return false;
        ++chimeraCandidates;
        return hasSA;
    }
    ++readsAlignedInPairs;
    // Without an MQ tag neither mapping quality is tested, so even a read of quality 5 becomes a
    // candidate. An MQ of a non-integer type counts as 0 and rules the pair out.
    if (mq) {
        const int32_t mateMapq = isIntegerTag(mq) ? bam_tag_int(mq) : 0;
        if (read->mapq < kHqMapq || mateMapq < kHqMapq) return false;
    }
    ++chimeraCandidates;
    const int64_t insert = read->isize;
    if (std::llabs(insert) > params_.maxInsertSize) return true;
    if (read->mtid != read->tid) return true;
    // Both mates on the same strand cannot face each other.
    if (((flag & 0x10) != 0) == ((flag & 0x20) != 0)) return true;
    if (hasSA) return true;
    // Inward: a reverse read's mate starts before its end; a forward read's
    // fragment reaches to its right. Signed, so that a forward read with a
    // negative insert size larger than its start is not taken as inward.
    const bool inward = (flag & 0x10) ? read->mpos < read->end : int64_t(read->pos) + insert > int64_t(read->pos);
    // What remains is a pair on one reference, on opposite strands and within the size limit. A
    // forward read at 1000 with insert size 300 gives 1300 > 1000 and is inward; with 0 or -300 it
    // is chimeric.
    return !inward;
}

// The early returns form a funnel, and each stage has counted what its reads contribute before it
// leaves. Moving a counter across a return changes the denominator of some ratio in finalize.
void AlignmentSummaryMetric::handleRead(Read* read, std::string_view ref, uint32_t refStart)
{
    const uint16_t flag = read->flag;
    // Secondary and supplementary records leave before totalReads changes; the category metric
    // recognises them by that zero.
    if (flag & (0x100 | 0x800)) return;
    ++totalReads;
    const int32_t length = std::max(read->l_qseq, 0);
    totalBases += length;
    // A read failing the quality filter still adds to the read total, the base total and the bad
    // cycles, but to none of the PF counters.
    if (flag & 0x200) {
        noCallScan(read);
        return;
    }
    ++pfReads;
    const SummaryTags tags = findSummaryTags(recordOf(read));
    if (isIntegerTag(tags.xn) && bam_tag_int(tags.xn) == 1) ++pfNoiseReads;

    if (flag & 0x4) {
        if (length > 0 && params_.isAdapter(read->getBases(), length)) ++adapterReads;
        noCallScan(read);
        return;
    }
    // Without a reference a mapped read adds only its no-calls from here on, and finalize leaves
    // the alignment ratios untouched to match.
    if (!params_.reference) {
        noCallScan(read);
        return;
    }

    ++pfReadsAligned;
    if (!(flag & 0x10)) ++forwardAlignedReads;
    if (isChimeric(read, tags.mq, tags.sa != nullptr)) ++chimericReads;
    const bool hq = read->mapq >= kHqMapq;
    if (hq) ++pfHqAlignedReads;

    // Aligned bases inside the reference bytes the frame read.
    int64_t hqMismatchCount = 0;
    // Computed in 64 bits, since a start plus a length could wrap in 32.
    const int64_t refEnd = int64_t(refStart) + int64_t(ref.size());
    const int64_t winEnd = std::min<int64_t>(read->end, refEnd);
    // A read that starts before the reference window skips the base comparison entirely; one that
    // runs past its end is compared up to winEnd.
    if (length > 0 && read->pos >= 0 && int64_t(read->pos) >= int64_t(refStart) && winEnd > read->pos) {
        const char* bases = read->getBases();
        const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
        const bool reverse = flag & 0x10;
        // Kept local until the walk is over, because the quality count is discarded for reads
        // without qualities and the HQ counters take the same totals only for some reads.
        int64_t aligned = 0, compared = 0, mismatched = 0, q20 = 0;
        CigarIter it;
        read->initCigarIter(it, static_cast<uint32_t>(read->pos), static_cast<uint32_t>(winEnd), CIGAR_KIND_MATCH);
        while (read->nextCigarSeg(it)) {
            const int32_t n =
                std::min<int32_t>(static_cast<int32_t>(it.refPos - it.segRefStart), it.queryPos - it.segQueryStart);
            if (n <= 0) continue;
            const char* qb = bases + it.segQueryStart;
            // The view begins at refStart, so with a window from 1000 a segment at 1040 starts at
            // byte 40.
            const char* rb = ref.data() + (it.segRefStart - refStart);
            const uint8_t* qq = quals + it.segQueryStart;
            aligned += n;
            // The comparison is exact, so a segment that differs only in letter case falls through
            // to the folding loop below, which finds no mismatch there.
            if (!params_.bisulfite && std::memcmp(qb, rb, static_cast<size_t>(n)) == 0) {
                // Most segments match their reference byte for byte: only
                // no-calls (an N over an N) mark cycles then.
                int32_t segQ20 = 0;
                for (int32_t k = 0; k < n; ++k) segQ20 += qq[k] >= kQ20;
                compared += n;
                q20 += segQ20;
                // Three searches of the segment spare the walk base by base in the usual case. An
                // N over an N is compared and no mismatch, yet it marks its cycle.
                if (std::memchr(qb, 'N', static_cast<size_t>(n)) || std::memchr(qb, 'n', static_cast<size_t>(n)) ||
                    std::memchr(qb, '.', static_cast<size_t>(n))) {
                    for (int32_t k = 0; k < n; ++k)
                        if (isNoCall(qb[k])) {
                            const int32_t q = it.segQueryStart + k;
                            addBadCycle(reverse ? length - q : q + 1);
                        }
                }
                continue;
            }
            if (!params_.bisulfite) {
                // One pass counts; only a segment with a mismatch or a
                // no-call is walked again for its cycles.
                int32_t segMismatches = 0, segBad = 0, segQ20 = 0;
                // The body uses arithmetic instead of branches, which suits vectorisation; the two
                // folds repeat what fold() does on unsigned bytes.
                for (int32_t k = 0; k < n; ++k) {
                    const uint8_t b = static_cast<uint8_t>(qb[k]);
                    const uint8_t r = static_cast<uint8_t>(rb[k]);
                    const uint8_t fb = b > 'Z' ? uint8_t(b - 32) : b;
                    const uint8_t fr = r > 'Z' ? uint8_t(r - 32) : r;
                    // A zero reference byte is a mismatch whatever the read holds.
                    const int32_t m = (r == 0) | (fb != fr);
                    segMismatches += m;
                    // Combined with OR, so a base that is both a mismatch and a no-call adds one,
                    // not two.
                    segBad += m | (b == 'N') | (b == '.') | (b == 'n');
                    segQ20 += qq[k] >= kQ20;
                }
                compared += n;
                mismatched += segMismatches;
                q20 += segQ20;
                if (segBad) {
                    for (int32_t k = 0; k < n; ++k) {
                        const char base = qb[k];
                        const char refBase = rb[k];
                        // Has to accept the same bases as segBad above; otherwise segments with
                        // bad cycles would be skipped or walked for nothing.
                        if (refBase == '\0' || fold(base) != fold(refBase) || isNoCall(base)) {
                            const int32_t q = it.segQueryStart + k;
                            addBadCycle(reverse ? length - q : q + 1);
                        }
                    }
                }
                continue;
            }
            for (int32_t k = 0; k < n; ++k) {
                const char base = qb[k];
                const char refBase = rb[k];
                // Bisulfite treatment makes an unmethylated C read as T, which appears as G to A
                // on a reverse read. Such a base is not held against the read.
                const bool converted = reverse ? (fold(base) == 'A' && fold(refBase) == 'G')
                                               : (fold(base) == 'T' && fold(refBase) == 'C');
                const bool mismatch = !converted && (refBase == '\0' || fold(base) != fold(refBase));
                // Converted bases leave the denominator as well as the mismatches. With 100
                // aligned bases, 10 of them converted and 2 real mismatches, the rate is 2/90; the
                // aligned and Q20 counts still include all 100.
                compared += !converted;
                mismatched += mismatch;
                q20 += qq[k] >= kQ20;
                if (mismatch || isNoCall(base)) {
                    const int32_t q = it.segQueryStart + k;
                    addBadCycle(reverse ? length - q : q + 1);
                }
            }
        }
        // A read without qualities has no base of quality 20.
        if (!read->hasQualities()) q20 = 0;
        pfAlignedBases += aligned;
        comparedBases += compared;
        mismatches += mismatched;
        if (hq) {
            pfHqAlignedBases += aligned;
            pfHqAlignedQ20Bases += q20;
            hqComparedBases += compared;
            hqMismatchCount = mismatched;
        }
    }

    // Each aligned read adds one entry, at 0 when its mapping quality is below 20 or its bases
    // were not compared. The median therefore covers all of these reads, while the weighted sum in
    // finalize is unaffected by the zeros.
    const size_t key = static_cast<size_t>(hqMismatchCount);
    if (key >= hqMismatches.size()) hqMismatches.resize(key + 1, 0);
    ++hqMismatches[key];
    hqMismatchesUsed = std::max(hqMismatchesUsed, key + 1);

    CigarIter it;
    // Unlike the base comparison, this walk has no upper bound from the reference window, as it
    // needs no reference bytes. It counts segments, not their bases.
    read->initCigarIter(it, static_cast<uint32_t>(std::max(read->pos, 0)), 0xFFFFFFFFu, CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (read->nextCigarSeg(it)) ++indelEvents;
}

// Adds raw counters only, so any ratio already computed is stale until finalize runs again. The
// reference cast throws std::bad_cast when other is a different metric.
void AlignmentSummaryMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
    adapterReads += o.adapterReads;
    forwardAlignedReads += o.forwardAlignedReads;
    chimeraCandidates += o.chimeraCandidates;
    chimericReads += o.chimericReads;
    totalBases += o.totalBases;
    indelEvents += o.indelEvents;
    mismatches += o.mismatches;
    comparedBases += o.comparedBases;
    hqComparedBases += o.hqComparedBases;
    addCounts(badCycles, badCyclesUsed, o.badCycles, o.badCyclesUsed);
    addCounts(hqMismatches, hqMismatchesUsed, o.hqMismatches, o.hqMismatchesUsed);
}

// The category metric calls this for every read, so the histograms keep their storage and only the
// used part is cleared. That relies on all slots from the used mark onward already being zero.
void AlignmentSummaryMetric::reset()
{
    totalReads = pfReads = pfNoiseReads = pfReadsAligned = pfAlignedBases = 0;
    pfHqAlignedReads = pfHqAlignedBases = pfHqAlignedQ20Bases = readsAlignedInPairs = 0;
    adapterReads = forwardAlignedReads = chimeraCandidates = chimericReads = 0;
    totalBases = indelEvents = mismatches = comparedBases = hqComparedBases = 0;
    std::fill(badCycles.begin(), badCycles.begin() + static_cast<ptrdiff_t>(badCyclesUsed), 0);
    std::fill(hqMismatches.begin(), hqMismatches.begin() + static_cast<ptrdiff_t>(hqMismatchesUsed), 0);
    badCyclesUsed = hqMismatchesUsed = 0;
    pctPfReads = pctPfReadsAligned = pfHqMedianMismatches = pfMismatchRate = pfHqErrorRate = 0;
    pfIndelRate = meanReadLength = pctReadsAlignedInPairs = strandBalance = pctChimeras = pctAdapter = 0;
    badCycleCount = 0;
}

// Averages the two middle values of a histogram. For counts {2, 1, 1}, n is 4: the total reaches 2
// at value 0 (low) and first exceeds 2 at value 1 (high), giving 0.5.
double histogramMedian(const std::vector<int64_t>& counts, size_t used)
{
    int64_t n = 0;
    for (size_t k = 0; k < used; ++k) n += counts[k];
    if (n == 0) return 0;
    if (n == 1) {
        for (size_t k = 0; k < used; ++k)
            if (counts[k]) return double(k);
    }
    // Rank of the lower middle entry, rounded up: 2 for four entries, 3 for five. With an odd n,
    // low and high meet at the same value.
    const int64_t lowAt = n / 2 + n % 2;
    int64_t total = 0;
    double low = 0, high = 0;
    bool haveLow = false;
    for (size_t k = 0; k < used; ++k) {
        total += counts[k];
        if (!haveLow && total >= lowAt) {
            low = double(k);
            haveLow = true;
        }
        if (total > n / 2) {
            high = double(k);
            break;
        }
    }
    return (low + high) / 2;
}

// Derives every ratio from the counters without changing them, so it can run again after further
// merges. With no reads the ratios keep their previous values, which are zero after a reset.
void AlignmentSummaryMetric::finalize()
{
    const int64_t t = totalReads;
    const int64_t p = pfReads;
    if (t == 0) return;
    pctPfReads = ratio(double(p), double(t));
    pctAdapter = ratio(double(adapterReads), double(p));
    meanReadLength = ratio(double(totalBases), double(t));
    badCycleCount = 0;
    // The share is taken over all reads, including those too short to reach the cycle. Among 100
    // reads, 80 marks make a cycle bad and 79 do not.
    for (size_t c = 0; c < badCyclesUsed; ++c)
        if (badCycles[c] && double(badCycles[c]) / double(t) >= kBadCycleShare) ++badCycleCount;
    if (!params_.reference) return;
    pctPfReadsAligned = ratio(double(pfReadsAligned), double(p));
    pctReadsAlignedInPairs = ratio(double(readsAlignedInPairs), double(pfReadsAligned));
    strandBalance = ratio(double(forwardAlignedReads), double(pfReadsAligned));
    pctChimeras = ratio(double(chimericReads), double(chimeraCandidates));
    pfMismatchRate = ratio(double(mismatches), double(comparedBases));
    pfHqMedianMismatches = histogramMedian(hqMismatches, hqMismatchesUsed);
    double weighted = 0;
    // Value times frequency restores the total number of HQ mismatches, to be divided by the HQ
    // bases compared.
    for (size_t k = 0; k < hqMismatchesUsed; ++k) weighted += double(k) * double(hqMismatches[k]);
    pfHqErrorRate = ratio(weighted, double(hqComparedBases));
    pfIndelRate = ratio(double(indelEvents), double(pfAlignedBases));
}

// The 21 names must stay in the order in which row() prints its values; nothing checks that the
// two agree.
void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, std::string("TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
                                 "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t") +
                         "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\t"
                         "PF_MISMATCH_RATE\t" +
                         "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\t"
                         "PCT_READS_ALIGNED_IN_PAIRS\t" +
                         "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
}

// Prints the ratios as they stand, so finalize has to come first. The casts to long match %ld.
std::string AlignmentSummaryMetric::row() const
{
    std::string out;
    appendf(out, "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", long(totalReads), long(pfReads), pctPfReads,
            long(pfNoiseReads), long(pfReadsAligned), pctPfReadsAligned, long(pfAlignedBases));
    appendf(out, "%ld\t%ld\t%ld\t%lf\t%lf\t", long(pfHqAlignedReads), long(pfHqAlignedBases),
            long(pfHqAlignedQ20Bases), pfHqMedianMismatches, pfMismatchRate);
    appendf(out, "%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength, long(readsAlignedInPairs),
            pctReadsAlignedInPairs);
    appendf(out, "%ld\t%lf\t%lf\t%lf", long(badCycleCount), strandBalance, pctChimeras, pctAdapter);
    return out;
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {row()});
}

// ---- categories -------------------------------------------------------------------

MultiCategroyReadMetric::MultiCategroyReadMetric(const AlignmentSummaryMetricBuilder& builder)
{
    // The downcast rests on create() returning an AlignmentSummaryMetric. All categories and the
    // scratch metric share one builder, and so the same settings.
    for (auto& c : categories_) c.reset(static_cast<AlignmentSummaryMetric*>(builder.create()));
    scratch_.reset(static_cast<AlignmentSummaryMetric*>(builder.create()));
}

void MultiCategroyReadMetric::handleRead(Read* read, std::string_view ref, uint32_t refStart)
{
    scratch_->reset();
    scratch_->handleRead(read, ref, refStart);
    if (scratch_->totalReads == 0) return; // secondary or supplementary: nothing to add
    if (!(read->flag & 0x1)) {
        categories_[kUnpaired]->merge(*scratch_);
        return;
    }
    // A paired read without the first-of-pair flag goes to the second category, even if its
    // second-of-pair flag is missing too.
    categories_[(read->flag & 0x40) ? kFirstOfPair : kSecondOfPair]->merge(*scratch_);
    categories_[kPair]->merge(*scratch_);
}

void MultiCategroyReadMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
    for (int c = 0; c < kCategories; ++c) categories_[c]->merge(*o.categories_[c]);
}

// scratch_ needs no reset here, as handleRead clears it before each use.
void MultiCategroyReadMetric::reset()
{
    for (auto& c : categories_) c->reset();
}

void MultiCategroyReadMetric::finalize()
{
    for (auto& c : categories_) c->finalize();
}

int32_t MultiCategroyReadMetric::getNumTypes() const
{
    return categories_[kUnpaired]->getNumTypes();
}

// The pair category already contains both mates' reads; adding the first and second categories
// would count them twice.
int64_t MultiCategroyReadMetric::getReadCount() const
{
    return categories_[kUnpaired]->getReadCount() + categories_[kPair]->getReadCount();
}

void MultiCategroyReadMetric::getTitles(std::vector<std::string>& titles) const
{
    categories_[kUnpaired]->getTitles(titles);
    // Matches the category name that getTextOutputs puts in front of each row.
    for (std::string& t : titles) t.insert(0, "CATEGORY\t");
}

void MultiCategroyReadMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    static const char* const kNames[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    const int32_t n = getNumTypes();
    lines.assign(static_cast<size_t>(n), {});
    // Paired rows whenever pairs were seen (even with no first-of-pair read
    // among them); the unpaired row when there are unpaired reads, or
    // nothing else to show.
    const bool paired = categories_[kPair]->getReadCount() > 0;
    // An input without any reads thus still produces one row, of zeros.
    const bool unpaired = categories_[kUnpaired]->getReadCount() > 0 || !paired;
    std::vector<int> order;
    if (paired) order = {kFirstOfPair, kSecondOfPair, kPair};
    if (unpaired) order.push_back(kUnpaired);
    std::vector<std::vector<std::string>> rows;
    for (int c : order) {
        // Replaces the contents of rows, so the vector can be reused from one category to the
        // next.
        categories_[c]->getTextOutputs(rows);
        for (int32_t i = 0; i < n; ++i)
            for (const std::string& row : rows[static_cast<size_t>(i)])
                lines[static_cast<size_t>(i)].push_back(std::string(kNames[c]) + "\t" + row);
    }
}

// ---- the algo -------------------------------------------------------------------

namespace {

const OptionSpec kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

const std::vector<std::string>& AlignmentStat::defaultAdapters()
{
    // Some entries repeat; the builder's k-mer set absorbs that. In the entry with a run of N, the
    // windows holding more than one N are dropped there.
    static const std::vector<std::string> adapters = {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return adapters;
}

// Null or empty text gives an empty list, which turns adapter detection off rather than restoring
// the defaults. "A,,B" gives three pieces with an empty one in the middle; the builder ignores
// pieces shorter than a k-mer.
std::vector<std::string> AlignmentStat::splitAdapters(const char* text)
{
    std::vector<std::string> pieces;
    if (!text || !*text) return pieces;
    const char* at = text;
    for (const char* comma; (comma = std::strchr(at, ',')) != nullptr; at = comma + 1) pieces.emplace_back(at, comma);
    pieces.emplace_back(at);
    return pieces;
}

AlignmentStat::AlignmentStat(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
{
    std::vector<std::string> adapters = defaultAdapters();
    Setup setup;
    setup.options = kAlignmentStatOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] aln_metrics.txt\n\n";
    setup.quoteEmptyArgs = true;
    setup.reportOptionLetter = true;
    // The callback replaces the default list instead of extending it, and needs no look at the
    // option name because the table holds a single option. If set-up fails, no factory is added.
    if (!setUp(argc, argv, setup, [&](const std::string&, const char* arg) { adapters = splitAdapters(arg); }))
        return;
    // Comes after setUp because the adapter list is final only once the options have been parsed.
    addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters));
}

PEL_REGISTER_ALGO(AlignmentStat, "AlignmentStat", "Metrics");
