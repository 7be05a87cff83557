/*
 * Turns a stream of aligned reads into hybrid-selection metrics. The HsMetricAlgo constructor
 * reads the options, loads both interval lists, measures territories and target GC, and gives the
 * result to an HsMetricBuilder, whose tables the metric objects point into. Each object takes
 * reads through addReadInTarget, which adds to counters, a base-quality histogram and per-target
 * depths; merge sums objects filled separately. finalize then derives ratios, histograms and
 * penalties, so it belongs after the last read and the last merge, and getTextOutputs prints what
 * it left. Targets are identified by a running number in table order, which the builder and the
 * loops in finalize must count alike.
 */
#include "algo/metrics/hsmetrics/HsMetric.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"

namespace {

// The largest int16_t value. Depth counters stop here instead of wrapping, and coverage_cap
// accepts the same maximum.
constexpr int16_t kMaxDepth = 32767;

// The sum is formed in 64 bits and then capped, so 32000 + 1000 gives 32767 and not a negative
// depth.
int16_t addDepth(int16_t a, int64_t b)
{
    return static_cast<int16_t>(std::min<int64_t>(int64_t(a) + b, kMaxDepth));
}

} // namespace

std::string baitSetName(const std::string& path)
{
    std::string name = path;
    // Only the last extension is cut, so "dir/kit.v2.bed" becomes "kit.v2".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name;
}

// The cursor is kept by the caller between calls and only moves forward, so on one contig the
// values of a must not decrease and the intervals must be sorted and disjoint. With margin 250 and
// a = 1000, an interval ending at 700 is passed for good because 950 < 1000.
void findNearIntervals(int32_t a, int32_t b, const std::vector<IntervalList::Entry>& intervals, uint32_t& cursor,
                       int32_t margin, std::vector<const IntervalList::Entry*>& out)
{
    out.clear();
    const size_t n = intervals.size();
    while (cursor < n && static_cast<int64_t>(intervals[cursor].end) + margin < a) ++cursor;
    // The scan uses its own index, because an interval found now may also be near the next read
    // and the cursor must not pass it.
    for (size_t i = cursor; i < n; ++i) {
        // Widened to 64 bits since the unsigned start would wrap: start 100 with margin 250 has to
        // give -150.
        const int64_t start = static_cast<int64_t>(intervals[i].start) - margin;
        const int64_t end = static_cast<int64_t>(intervals[i].end) + margin;
        // The comparison is strict, so an interval that merely touches [a, b) is not reported.
        if (std::max<int64_t>(a, start) < std::min<int64_t>(b, end))
            out.push_back(&intervals[i]);
        else if (start > b)
            break;
    }
}

// Solves u/x = 1 - exp(-p/x) for the library size x by bisection, where p is pairs and u unique
// pairs. For 100 pairs with 80 unique the answer is about 215. A result of 0 means that no
// estimate could be made.
int64_t estimateHsLibrarySize(int64_t pairs, int64_t uniquePairs)
{
    // Without duplicates the equation has no finite solution, so such input gives 0.
    if (pairs <= 0 || uniquePairs >= pairs) return 0;
    const double p = static_cast<double>(pairs), u = static_cast<double>(uniquePairs);
    auto f = [&](double x) { return u / x - 1 + std::exp(-p / x); };
    // Bounds are multiples of u. At x = u, f equals exp(-p/u), which is positive, so the root lies
    // above lo; hi then grows tenfold until f turns negative there.
    double lo = 1, hi = 100;
    // Rounding can keep f at 0 for ever when nearly every pair is unique:
    // the search then stops at a finite bound.
    while (f(hi * u) >= 0 && hi < 1e300) hi *= 10;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        const double v = f(mid * u);
        if (v == 0) break;
        // f is positive below the root and negative above it. With no unique pairs f is NaN,
        // neither bound moves, and the estimate comes out as 0.
        if (v > 0)
            lo = mid;
        else if (v < 0)
            hi = mid;
    }
    const double estimate = u * (lo + hi) / 2;
    // Converting a double beyond the int64_t range is undefined, so large estimates become
    // INT64_MAX. The negated test also catches NaN, which gives 0.
    if (!(estimate < 9.2e18)) return estimate > 0 ? INT64_MAX : 0;
    return static_cast<int64_t>(estimate);
}

// ---- the builder -----------------------------------------------------------------

HsMetricBuilder::HsMetricBuilder(const HsMetricOptions& options, BaitSetInfo baitSet, IntervalTable targets,
                                 IntervalTable baits, uint64_t targetIntervalCount)
    : options(options), baitSet(std::move(baitSet)), targets(std::move(targets)), baits(std::move(baits)),
      targetIntervalCount(targetIntervalCount)
{
    // this-> matters: the parameter of the same name has been moved from, and the stored pointers
    // must refer to the member's vectors. Numbers run on in map order, so contigs with 3 and 2
    // targets start at 0 and 3.
    for (const auto& [contig, list] : this->targets) {
        ContigLists& c = byContig_[contig];
        c.targets = &list;
        c.firstTarget = targetCount;
        targetCount += static_cast<int32_t>(list.size());
    }
    // A contig that has baits but no targets gets an entry with a null targets pointer, which is
    // why callers test both pointers.
    for (const auto& [contig, list] : this->baits) byContig_[contig].baits = &list;
}

// Gives null for a contig with neither targets nor baits. The map's transparent comparator lets
// the lookup work without building a std::string.
const HsMetricBuilder::ContigLists* HsMetricBuilder::lists(const char* contig) const
{
    if (!contig) return nullptr;
    auto it = byContig_.find(std::string_view(contig));
    return it == byContig_.end() ? nullptr : &it->second;
}

ReadMetrics* HsMetricBuilder::create() const
{
    // The new metric keeps a reference to this builder and pointers into its tables, so the
    // builder must outlive it and keep the tables unchanged.
    return new HsMetric(*this);
}

// ---- per-target depths -------------------------------------------------------------

std::vector<int16_t>& TargetDepths::at(int32_t t, uint32_t len)
{
    // The first target touched sets the origin, so an object that starts at target 500 stores
    // nothing for the 500 before it.
    if (depths_.empty()) {
        first_ = t;
    } else if (t < first_) {
        // Empty vectors are put in front to keep the index equal to t - first_. Going from first
        // target 500 down to 498 inserts two.
        depths_.insert(depths_.begin(), static_cast<size_t>(first_ - t), std::vector<int16_t>());
        first_ = t;
    }
    const size_t i = static_cast<size_t>(t - first_);
    if (i >= depths_.size()) depths_.resize(i + 1);
    // An empty vector marks a target not yet touched. The returned reference holds only until the
    // next call, which may reallocate the outer vector.
    if (depths_[i].empty()) depths_[i].assign(len, 0);
    return depths_[i];
}

const std::vector<int16_t>* TargetDepths::find(int32_t t) const
{
    // Null covers both a number outside the stored range and a gap inside it, so callers can tell
    // an untouched target from one whose depths are all zero.
    if (t < first_ || static_cast<size_t>(t - first_) >= depths_.size()) return nullptr;
    const auto& v = depths_[static_cast<size_t>(t - first_)];
    return v.empty() ? nullptr : &v;
}

void TargetDepths::merge(const TargetDepths& other)
{
    for (size_t i = 0; i < other.depths_.size(); ++i) {
        const auto& src = other.depths_[i];
        // Gaps are skipped so that they stay marked as untouched in the destination.
        if (src.empty()) continue;
        auto& dst = at(other.first_ + static_cast<int32_t>(i), static_cast<uint32_t>(src.size()));
        if (dst.size() < src.size()) dst.resize(src.size(), 0);
        // Capped addition: two objects may each be near the 16-bit limit.
        for (size_t k = 0; k < src.size(); ++k) dst[k] = addDepth(dst[k], src[k]);
    }
}

void TargetDepths::clear()
{
    depths_.clear();
    first_ = 0;
}

// ---- accounting ------------------------------------------------------------------

TargetMetric::TargetMetric(const HsMetricBuilder& params)
    : params_(params), qualHist_(static_cast<size_t>(params.options.coverageCap) + 1, 0)
{
}

void TargetMetric::handleRead(Read* read, std::string_view ref, uint32_t refStart)
{
    addReadInTarget(read, nullptr, ref, refStart);
}

// Counts the reference bases of this read that lie at or past its mate's start. A match over [100,
// 200) with the mate at 150 gives 50. Reads that are unpaired, have an unmapped mate or a mate on
// another contig, or start after their mate give 0.
int64_t TargetMetric::overlapToClip(const Read* read) const
{
    // The mate must lie on the read's own contig for its start to mean anything here.
    if (!(read->flag & 0x1) || (read->flag & 0x8) || read->mtid != read->tid || read->mpos < read->pos) return 0;
    // When both mates start together, the one flagged first in pair reports no overlap, so the
    // pair's shared bases are not reported from both sides.
    if (read->mpos == read->pos && (read->flag & 0x40)) return 0;
    const uint32_t mateStart = static_cast<uint32_t>(read->mpos);
    int64_t overlap = 0;
    CigarIter it;
    read->initCigarIter(it, static_cast<uint32_t>(read->pos), static_cast<uint32_t>(read->end),
                        CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (read->nextCigarSeg(it)) {
        if (it.refPos < mateStart) continue;
        // Deletions count as well as matches because the caller subtracts the result from a
        // reference position. Insertions use no reference and add nothing.
        if (it.kind == CIGAR_KIND_MATCH)
            overlap += it.refPos - std::max(it.segRefStart, mateStart);
        else if (it.kind == CIGAR_KIND_DEL)
            overlap += it.refPos - it.segRefStart;
    }
    return overlap;
}

// The order of the steps decides where a read is tallied. Read counts come first, then bait
// tallies, then the exclusions: a duplicate with low mapping quality returns before the
// mapping-quality test, so it adds to excDupe and not to excMapq. The mate and reference arguments
// are unused.
void TargetMetric::addReadInTarget(Read* read, Read*, std::string_view, uint32_t)
{
    const uint16_t flag = read->flag;
    // Secondary alignments are dropped before any counter, since they repeat a read that has its
    // own primary record.
    if (flag & 0x100) return;
    const bool supplementary = flag & 0x800, qcFail = flag & 0x200, duplicate = flag & 0x400;
    // Supplementary records are left out of the read counts so that a split read counts once;
    // their aligned bases are still tallied below.
    if (!supplementary) {
        ++totalReads;
        if (!qcFail) {
            ++pfReads;
            pfBases += read->l_qseq;
            if (!duplicate) ++pfUniqueReads;
        }
    }
    if ((flag & 0x4) || qcFail) return;

    // The cursors only move forward, so reads of one contig must come in order of position, and a
    // new contig needs both set back to 0. Looking up the contig here also saves a map search for
    // each read.
    if (read->tid != cursorTid_) {
        cursorTid_ = read->tid;
        contig_ = params_.lists(read->contigName());
        targetCursor_ = baitCursor_ = 0;
    }
    nearTargets_.clear();
    nearBaits_.clear();
    if (contig_ && contig_->targets)
        findNearIntervals(read->pos, read->end, *contig_->targets, targetCursor_, 0, nearTargets_);
    // Baits are searched with the near distance and targets with margin 0, so this list can hold
    // baits that the read does not touch.
    if (contig_ && contig_->baits)
        findNearIntervals(read->pos, read->end, *contig_->baits, baitCursor_, params_.options.nearDistance, nearBaits_);

    const bool pairedMateMapped = (flag & 0x1) && !(flag & 0x8);
    // Only the first read of a pair is counted, so a pair adds one. It is enough for that read to
    // lie near a bait; its mate's position is not tested.
    if (pairedMateMapped && (flag & 0x40) && !supplementary && !nearBaits_.empty()) {
        ++selectedPairs;
        if (!duplicate) ++selectedUniquePairs;
    }

    CigarIter it;
    int64_t aligned = 0, onBait = 0;
    // Iterating over match segments alone keeps insertions, deletions and clipped bases out of the
    // aligned total.
    read->initCigarIter(it, static_cast<uint32_t>(read->pos), static_cast<uint32_t>(read->end), CIGAR_KIND_MATCH);
    while (read->nextCigarSeg(it)) {
        const int64_t len = it.refPos - it.segRefStart;
        aligned += len;
        for (const IntervalList::Entry* bait : nearBaits_) {
            // These two tests use the read's true bounds and so drop the baits that are in the
            // list only because of the margin.
            if (bait->end <= static_cast<uint32_t>(read->pos)) continue;
            if (bait->start >= static_cast<uint32_t>(read->end)) break;
            // Signed arithmetic lets a bait that misses this segment give a negative value. Bait
            // [100, 220) and segment [200, 300) give 220 - 200 = 20.
            const int64_t o = int64_t(std::min(bait->end, it.refPos)) - int64_t(std::max(bait->start, it.segRefStart));
            if (o > 0) onBait += o;
        }
    }
    pfBasesAligned += aligned;
    if (duplicate)
        excDupe += static_cast<double>(aligned);
    else
        pfUqBasesAligned += aligned;
    // For each read the three tallies together receive exactly its aligned bases. With a bait
    // nearby, 100 aligned bases of which 20 are on it split into 20 and 80; without one, all 100
    // are off bait.
    if (!nearBaits_.empty()) {
        onBaitBases += onBait;
        nearBaitBases += aligned - onBait;
    } else {
        offBaitBases += aligned;
    }
    // Duplicates have fed the bait tallies above but take no part in depths, the quality histogram
    // or on-target counts.
    if (duplicate) return;
    if (!supplementary) ++pfUqReadsAligned;
    if (read->mapq < params_.options.minMapQual) {
        excMapq += static_cast<double>(aligned);
        return;
    }

    int64_t clippedEnd = read->end;
    if (params_.options.clipOverlappingReads) {
        const int64_t overlap = overlapToClip(read);
        excOverlap += static_cast<double>(overlap);
        // The clipped end is a reference position: a read over [100, 200) whose mate starts at 150
        // loses 50 and is used only up to 150.
        if (overlap > 0 && read->mpos > read->pos) clippedEnd -= overlap;
        if (clippedEnd <= read->pos) return;
    }

    if (read->l_qseq <= 0) return; // no qualities to judge the bases by
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    const uint8_t known = read->qualityMask();
    const int32_t minBaseQual = params_.options.minBaseQual;
    const size_t cap = qualHist_.size(); // qualities above the cap have no row
    read->initCigarIter(it, static_cast<uint32_t>(read->pos), static_cast<uint32_t>(read->end), CIGAR_KIND_MATCH);
    // Bases are taken in runs that lie wholly on or off one target, so the
    // depth vector is looked up once a run rather than once a base.
    int64_t lowQual = 0, offTarget = 0, onTarget = 0;
    size_t t = 0; // the read's targets are sorted and disjoint
    while (read->nextCigarSeg(it)) {
        const int64_t queryLeft = int64_t(read->l_qseq) - it.segQueryStart;
        // The run ends at the segment's end, the clipped end or the last stored query base,
        // whichever is first, so the index into the qualities stays below l_qseq.
        const int64_t stop = std::min({int64_t(it.refPos), clippedEnd, int64_t(it.segRefStart) + queryLeft});
        // For a segment at reference 1000 and query 5 this is -995, so reference position 1010
        // reads quality 15.
        const int64_t toQuery = int64_t(it.segQueryStart) - it.segRefStart; // reference -> query offset
        int64_t p = it.segRefStart;
        while (p < stop) {
            while (t < nearTargets_.size() && nearTargets_[t]->end <= p) ++t;
            // Here p is off target, so the run goes on to the next target's start or to the end of
            // the segment. Only qualities below 3 are rejected in it: a base of quality 10 counts
            // as off target here, yet as low quality on a target when the minimum is 20.
            if (t == nearTargets_.size() || nearTargets_[t]->start > p) {
                const int64_t e = t == nearTargets_.size() ? stop : std::min<int64_t>(stop, nearTargets_[t]->start);
                for (; p < e; ++p) {
                    if ((quals[p + toQuery] & known) < 3)
                        ++lowQual;
                    else
                        ++offTarget;
                }
                continue;
            }
            const IntervalList::Entry* target = nearTargets_[t];
            // The target contains p, so e is greater than p and the outer loop always advances.
            const int64_t e = std::min<int64_t>(stop, target->end);
            // The entries in nearTargets_ point into the contig's own vector, so the pointer
            // difference is the index. With firstTarget 40, the third target is number 42.
            const int32_t number = contig_->firstTarget + static_cast<int32_t>(target - contig_->targets->data());
            // This creates the vector even if every base then proves to be of low quality, so a
            // stored vector may be all zeros; finalize checks for that.
            int16_t* depth = depths_.at(number, target->end - target->start).data();
            const int64_t base = target->start;
            for (; p < e; ++p) {
                const int q = quals[p + toQuery] & known;
                // Qualities below 3 stay out of the histogram, while those from 3 up to the
                // minimum count as excluded but still enter it.
                if (q < 3) {
                    ++lowQual;
                    continue;
                }
                if (q < minBaseQual) {
                    ++lowQual;
                } else {
                    ++onTarget;
                    // The depth stops at the 16-bit limit, whereas onTarget has already counted
                    // the base.
                    if (depth[p - base] < kMaxDepth) ++depth[p - base];
                }
                if (static_cast<size_t>(q) < cap) ++qualHist_[static_cast<size_t>(q)];
            }
        }
    }
    excBaseq += static_cast<double>(lowQual);
    excOffTarget += static_cast<double>(offTarget);
    onTargetBases += onTarget;
    if (pairedMateMapped) onTargetFromPairBases += onTarget;
}

// Adds raw tallies only, so both objects must be unfinalized: finalize turns the exclusion tallies
// into shares, which cannot be added. Derived values are not combined.
void TargetMetric::merge(const ReadMetrics& other)
{
    // Throws std::bad_cast if the other object is not a TargetMetric.
    const auto& o = dynamic_cast<const TargetMetric&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfBases += o.pfBases;
    pfUniqueReads += o.pfUniqueReads;
    selectedPairs += o.selectedPairs;
    selectedUniquePairs += o.selectedUniquePairs;
    pfUqReadsAligned += o.pfUqReadsAligned;
    pfUqBasesAligned += o.pfUqBasesAligned;
    onBaitBases += o.onBaitBases;
    nearBaitBases += o.nearBaitBases;
    offBaitBases += o.offBaitBases;
    onTargetBases += o.onTargetBases;
    onTargetFromPairBases += o.onTargetFromPairBases;
    pfBasesAligned += o.pfBasesAligned;
    excDupe += o.excDupe;
    excMapq += o.excMapq;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excOffTarget += o.excOffTarget;
    depths_.merge(o.depths_);
    for (size_t q = 0; q < qualHist_.size() && q < o.qualHist_.size(); ++q) qualHist_[q] += o.qualHist_[q];
}

void TargetMetric::reset()
{
    totalReads = pfReads = pfBases = pfUniqueReads = selectedPairs = selectedUniquePairs = pfUqReadsAligned =
        pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = onTargetBases = onTargetFromPairBases =
            pfBasesAligned = 0;
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    pctPfReads = pctPfUqReads = pctPfUqReadsAligned = pctSelectedBases = pctOffBait = onBaitVsSelected =
        meanBaitCoverage = foldEnrichment = meanTargetCoverage = zeroCvgTargetsPct = fold80BasePenalty = atDropout =
            gcDropout = 0;
    std::fill(std::begin(pctTargetBases), std::end(pctTargetBases), 0.0);
    depths_.clear();
    std::fill(qualHist_.begin(), qualHist_.end(), 0);
    targetCursor_ = baitCursor_ = 0;
    // No contig index has this value, so the next read looks up its contig again even if it lies
    // on the same one as before.
    cursorTid_ = -2;
    contig_ = nullptr;
}

// ---- summary values --------------------------------------------------------------

void TargetMetric::finalize()
{
    const size_t cap = static_cast<size_t>(params_.options.coverageCap);
    // Sized before the early return, so that a run without reads still prints a full table of zero
    // rows.
    covHist_.assign(cap + 1, 0);
    if (totalReads == 0) return;
    const auto dbl = [](int64_t v) { return static_cast<double>(v); };

    pctPfReads = dbl(pfReads) / dbl(totalReads);
    pctPfUqReads = dbl(pfUniqueReads) / dbl(totalReads);
    if (pfUniqueReads > 0) pctPfUqReadsAligned = dbl(pfUqReadsAligned) / dbl(pfUniqueReads);
    const int64_t selected = onBaitBases + nearBaitBases, all = selected + offBaitBases;
    if (all > 0) {
        pctSelectedBases = dbl(selected) / dbl(all);
        pctOffBait = dbl(offBaitBases) / dbl(all);
    }
    if (selected > 0) onBaitVsSelected = dbl(onBaitBases) / dbl(selected);
    const BaitSetInfo& set = params_.baitSet;
    if (set.baitTerritory > 0) {
        meanBaitCoverage = dbl(onBaitBases) / dbl(set.baitTerritory);
        // Share of aligned bases on bait divided by the baits' share of the genome: half the bases
        // on baits that cover 1% of it gives 50.
        if (all > 0 && set.genomeSize > 0)
            foldEnrichment = (dbl(onBaitBases) / dbl(all)) / (dbl(set.baitTerritory) / dbl(set.genomeSize));
    }

    // Setting this environment variable prints the depths of each covered target to stderr, with a
    // 1-based start.
    if (std::getenv("debugDump")) {
        int32_t number = 0;
        for (const auto& [contig, list] : params_.targets) {
            for (const IntervalList::Entry& target : list) {
                // The number advances for untouched targets too; otherwise later targets would be
                // paired with the wrong depths.
                const std::vector<int16_t>* d = depths_.find(number++);
                if (!d) continue;
                int64_t sum = 0;
                for (int16_t v : *d) sum += v;
                if (sum <= 0) continue;
                std::string line;
                appendf(line, "%s:%u-%u:%ld:", contig.c_str(), target.start + 1, target.end, static_cast<long>(sum));
                for (size_t i = 0; i < d->size(); ++i) appendf(line, i ? ", %d" : "%d", (*d)[i]);
                std::fprintf(stderr, "%s\n", line.c_str());
                std::fflush(stderr);
            }
        }
    }

    // The tallies are overwritten by their shares, so a second call on the same data would divide
    // them again.
    if (pfBasesAligned > 0) {
        const double n = dbl(pfBasesAligned);
        excDupe /= n;
        excMapq /= n;
        excBaseq /= n;
        excOverlap /= n;
        excOffTarget /= n;
    }

    // These thresholds must stay in step with pctTargetBases and the PCT_TARGET_BASES titles.
    static constexpr int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    int64_t zero = 0, targets = 0, total = 0, covered = 0, depthSum = 0;
    int64_t atLeast[8] = {};
    // A second histogram without the cap, because the fold-80 depth may lie above coverage_cap. It
    // grows when a greater depth turns up.
    std::vector<int64_t> uncapped(1024, 0);
    int32_t number = 0;
    for (const auto& [contig, list] : params_.targets) {
        targets += static_cast<int64_t>(list.size());
        for (const IntervalList::Entry& target : list) {
            const int64_t len = int64_t(target.end) - int64_t(target.start);
            const std::vector<int16_t>* d = depths_.find(number++);
            const bool any = d && std::any_of(d->begin(), d->end(), [](int16_t v) { return v > 0; });
            if (!any) {
                ++zero;
                // A target without depth enters row 0 of the coverage histogram but not the
                // uncapped one, so the fold-80 percentile below is taken over covered targets
                // only.
                covHist_[0] += len;
            } else {
                covered += len;
                for (int16_t v : *d) {
                    const size_t depth = static_cast<size_t>(v);
                    if (depth >= uncapped.size()) uncapped.resize(depth + 1, 0);
                    ++uncapped[depth];
                    // The last row gathers everything at or above the cap: with a cap of 200,
                    // depth 350 is counted in row 200.
                    ++covHist_[std::min(depth, cap)];
                    depthSum += v;
                    for (int k = 0; k < 8; ++k)
                        if (kThresholds[k] <= v) ++atLeast[k];
                }
            }
            total += len;
        }
    }
    if (covered > 0) meanTargetCoverage = dbl(depthSum) / dbl(set.targetTerritory);
    int64_t sumH = 0;
    for (int64_t v : uncapped) sumH += v;
    // Finds the depth j at which a fifth of the covered targets' bases have been passed. With 100
    // bases, of which 10 have depth 0, 5 depth 1 and 10 depth 2, the running sum reaches 25 at j =
    // 2; a mean of 6 then gives a penalty of 3.
    const int64_t limit = std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.2 * dbl(sumH))));
    size_t j = 0;
    for (int64_t running = 0; j < uncapped.size(); ++j) {
        running += uncapped[j];
        if (running >= limit) break;
    }
    // If that depth is 0 the ratio is undefined and the penalty stays 0.
    if (j > 0) fold80BasePenalty = meanTargetCoverage / static_cast<double>(j);
    if (params_.targetIntervalCount > 0 && targets > 0) zeroCvgTargetsPct = dbl(zero) / dbl(targets);
    if (total > 0)
        for (int k = 0; k < 8; ++k) pctTargetBases[k] = dbl(atLeast[k]) / dbl(total);

    // GC dropout over the targets' GC bins.
    int64_t territory[101] = {}, depth[101] = {};
    // Numbering starts again because this loop walks the same map in the same order.
    number = 0;
    for (const auto& [contig, list] : params_.targets) {
        const auto gcIt = set.targetGc.find(contig);
        for (size_t i = 0; i < list.size(); ++i) {
            const double gc = gcIt != set.targetGc.end() && i < gcIt->second.size() ? gcIt->second[i] : 0.5;
            // One bin for each whole percent of GC, so 0.347 falls in bin 35. The clamp keeps the
            // index within the 101 bins.
            const size_t bin = static_cast<size_t>(std::clamp<long>(std::lround(gc * 100), 0, 100));
            if (list[i].end > list[i].start) territory[bin] += list[i].end - list[i].start;
            if (const std::vector<int16_t>* d = depths_.find(number))
                for (int16_t v : *d) depth[bin] += v;
            ++number;
        }
    }
    int64_t a = 0, b = 0;
    for (int i = 0; i <= 100; ++i) {
        a += territory[i];
        b += depth[i];
    }
    if (b > 0 && a > 0) {
        for (int i = 0; i <= 100; ++i) {
            // The bin's share of depth less its share of territory, in percent. A bin with 4% of
            // the territory and 3% of the depth gives -1 and adds 1 to a dropout; bins with a
            // surplus add nothing.
            const double x = (dbl(depth[i]) / dbl(b) - dbl(territory[i]) / dbl(a)) * 100;
            if (x < 0) {
                // Bin 50 counts towards both dropouts.
                if (i <= 50) atDropout += -x;
                if (i >= 50) gcDropout += -x;
            }
        }
    }
}

void HsMetric::finalize()
{
    // Must run first, since the penalties use the fold-80 value computed there.
    TargetMetric::finalize();
    const BaitSetInfo& set = params_.baitSet;
    if (set.baitTerritory > 0)
        baitDesignEfficiency = static_cast<double>(set.targetTerritory) / static_cast<double>(set.baitTerritory);
    if (pfBases > 0) {
        pctUsableBasesOnBait = static_cast<double>(onBaitBases) / static_cast<double>(pfBases);
        pctUsableBasesOnTarget = static_cast<double>(onTargetBases) / static_cast<double>(pfBases);
    }
    // Set before the loop below because coveragePenalty reads it.
    hsLibrarySize = estimateHsLibrarySize(selectedPairs, selectedUniquePairs);
    static constexpr double kGoals[6] = {10, 20, 30, 40, 50, 100};
    for (int i = 0; i < 6; ++i) hsPenalty[i] = coveragePenalty(kGoals[i]);
}

// Estimates how much sequencing, relative to the target territory, is needed to reach the goal
// coverage. It finds the factor m by which pairs must grow for unique pairs to grow by g, then
// corrects for uneven coverage, duplicates and off-target bases. Returns 0 without a library
// estimate and -1 when no answer is found.
double HsMetric::coveragePenalty(double goal) const
{
    const double librarySize = static_cast<double>(hsLibrarySize);
    // A positive estimate also means there are unique pairs, so the divisions by librarySize and
    // unique below are by nonzero values.
    if (hsLibrarySize <= 0) return 0;
    const double territory = static_cast<double>(params_.baitSet.targetTerritory);
    const double mean = territory > 0 ? static_cast<double>(onTargetFromPairBases) / territory : 0;
    const double fold80 = fold80BasePenalty;
    const double pairs = static_cast<double>(selectedPairs), unique = static_cast<double>(selectedUniquePairs);
    const double onTarget =
        pfUqBasesAligned > 0 ? static_cast<double>(onTargetBases) / static_cast<double>(pfUqBasesAligned) : 0;
    // The required growth in unique coverage: goal 30 with mean 10 and fold-80 penalty 1.5 gives
    // 4.5.
    const double g = mean > 0 ? goal / mean * fold80 : 0;
    const double tolerance = 0.001 * g;
    double m = g, step = 1;
    bool up = g >= 1;
    bool converged = false;
    for (int i = 0; i < 10000; ++i) {
        // Unique pairs expected from m times the pairs, relative to those seen now. This levels
        // off at librarySize / unique: with a library of 215 and 80 unique pairs it cannot pass
        // about 2.7, so for a larger g the loop runs out and the result is -1.
        const double r = librarySize * (1 - std::exp(-m * pairs / librarySize)) / unique;
        if (std::fabs(r - g) <= tolerance) {
            converged = true;
            break;
        }
        // Once the target is crossed, the step is halved and reversed, so m closes in on the
        // answer.
        if ((up && r > g) || (!up && r < g)) {
            step /= 2;
            up = !up;
        }
        m += up ? step : -step;
    }
    if (!converged) return -1;
    // Without on-target bases from pairs g is 0, the search stops at once with m at 0, and the
    // result is -1.
    if (m * pairs <= 0 || onTarget <= 0) return -1;
    // The fraction of pairs still unique at that depth. With fold-80 penalty 1.5, u 0.75 and half
    // the bases on target, the result is 1.5 / 0.75 / 0.5 = 4.
    const double u = g * unique / (m * pairs);
    if (u <= 0) return -1;
    return fold80 / u / onTarget;
}

// ---- output ------------------------------------------------------------------------

void HsMetric::getTitles(std::vector<std::string>& titles) const
{
    // The column order must match getTextOutputs, so a new column needs a change in both. The
    // first title ends in a tab because each value in its row is followed by one.
    titles = {"BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
              "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
              "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
              "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
              "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
              "PCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
              "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
              "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
              "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
              "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t",
              "coverage\tcount\tbaseq_count"};
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(2, {});
    std::string row;
    const auto i64 = [&](int64_t v) { appendf(row, "%ld\t", static_cast<long>(v)); };
    // As a text stream prints a double by default: six significant digits.
    const auto dbl = [&](double v) { appendf(row, "%g\t", v); };
    const BaitSetInfo& set = params_.baitSet;
    row = set.name + "\t";
    i64(set.genomeSize);
    i64(set.baitTerritory);
    i64(set.targetTerritory);
    dbl(baitDesignEfficiency);
    i64(totalReads);
    i64(pfReads);
    i64(pfUniqueReads);
    dbl(pctPfReads);
    dbl(pctPfUqReads);
    i64(pfUqReadsAligned);
    dbl(pctPfUqReadsAligned);
    i64(pfBasesAligned);
    i64(pfUqBasesAligned);
    i64(onBaitBases);
    i64(nearBaitBases);
    i64(offBaitBases);
    i64(onTargetBases);
    // These values follow the titles from PCT_SELECTED_BASES to FOLD_80_BASE_PENALTY; nothing
    // checks the order.
    for (double v : {pctSelectedBases, pctOffBait, onBaitVsSelected, meanBaitCoverage, meanTargetCoverage,
                     pctUsableBasesOnBait, pctUsableBasesOnTarget, foldEnrichment, zeroCvgTargetsPct, excDupe, excMapq,
                     excBaseq, excOverlap, excOffTarget, fold80BasePenalty})
        dbl(v);
    for (double v : pctTargetBases) dbl(v);
    i64(hsLibrarySize);
    for (double v : hsPenalty) dbl(v);
    dbl(atDropout);
    dbl(gcDropout);
    lines[0].push_back(row);

    // covHist_ is empty until finalize has run, which would give no rows.
    const size_t rows = std::min(static_cast<size_t>(params_.options.coverageCap) + 1, covHist_.size());
    for (size_t i = 0; i < rows; ++i) {
        row.clear();
        // One index serves two histograms: row 30 holds the bases at depth 30 and the bases of
        // quality 30.
        appendf(row, "%zu\t%ld\t%ld", i, static_cast<long>(covHist_[i]),
                static_cast<long>(i < qualHist_.size() ? qualHist_[i] : 0));
        lines[1].push_back(row);
    }
}

// ---- the algo ----------------------------------------------------------------------

namespace {

const OptionSpec kHsOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

// A base counts once only if the intervals do not overlap, so the table must come from a merged
// list.
int64_t territory(const IntervalTable& table)
{
    int64_t sum = 0;
    for (const auto& [contig, list] : table)
        for (const IntervalList::Entry& e : list) sum += int64_t(e.end) - int64_t(e.start);
    return sum;
}

} // namespace

HsMetricAlgo::HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
{
    HsMetricOptions options;
    std::string targetsPath, baitsPath;
    Setup setup;
    setup.options = kHsOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --targets_list targets --baits_list baits \\\n"
                  "         hs_metrics.txt\n\n";
    setup.reportOptionLetter = true;
    setup.nameInOpenError = true;
    setup.beforeOpen = [&] {
        // One list is enough, as it then stands in for the other below.
        if (targetsPath.empty() && baitsPath.empty())
            throw InvalidArgument(name + ": missing options --targets_list and --baits_list");
        if (!targetsPath.empty()) planInput(name + " --targets_list", targetsPath);
        if (!baitsPath.empty()) planInput(name + " --baits_list", baitsPath);
    };
    const auto number = [&](const std::string& option, const char* arg, long long low, long long high) {
        int32_t v = 0;
        if (!parseIntStrict(arg, low, high, v))
            throw InvalidArgument(name + ": invalid " + option + " value " + arg + " (an integer from " +
                                  std::to_string(low) + " to " + std::to_string(high) + ")");
        return v;
    };
    const auto onOption = [&](const std::string& option, const char* arg) {
        if (option == "targets_list") {
            targetsPath = arg;
        } else if (option == "baits_list") {
            baitsPath = arg;
        } else if (option == "clip_overlapping_reads") {
            if (parseBool(arg, &options.clipOverlappingReads) != 0)
                throw InvalidArgument(name + ": clip_overlapping_reads possible values: {true, false} ");
        } else if (option == "min_map_qual") {
            options.minMapQual = number(option, arg, INT32_MIN, INT32_MAX);
        } else if (option == "min_base_qual") {
            options.minBaseQual = number(option, arg, INT32_MIN, INT32_MAX);
        } else {
            // The last branch takes whatever option name is left, so a new option needs its own
            // branch above it.
            options.coverageCap = number(option, arg, 0, 32767);
        }
    };
    // On this path no factory is added.
    if (!setUp(argc, argv, setup, onOption)) return;
    // With a single list both territories are equal, so the bait design efficiency of a nonempty
    // list is 1.
    if (baitsPath.empty()) baitsPath = targetsPath;
    if (targetsPath.empty()) targetsPath = baitsPath;

    IntervalTable targets, baits;
    const auto load = [&](IntervalList& list, const std::string& path, IntervalTable& table) {
        if (!list.load(path.c_str())) throw InvalidArgument(name + ": cannot open interval list file " + path);
        // Merging has to come before the table is taken, since the cursor search and the depth
        // loop need sorted, disjoint intervals.
        list.merge();
        if (!list.getTargets(table)) throw InvalidArgument(name + ": invalid interval list file " + path);
    };
    load(targetList_, targetsPath, targets);
    load(baitList_, baitsPath, baits);

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(contigs, byName);
    if (targetList_.checkContigs(contigs) != 1)
        throw RuntimeError(name + ": the contigs in target list don't match the reference");
    if (baitList_.checkContigs(contigs) != 1)
        throw RuntimeError(name + ": the contigs in baits list don't match the reference");

    BaitSetInfo set;
    // One cell of a tab-separated row, whatever the file is called.
    set.name = onOneLine(baitSetName(baitsPath));
    set.baitTerritory = territory(baits);
    set.targetTerritory = territory(targets);
    // The whole reference counts as the genome, including contigs without baits or targets.
    for (const Contig& c : contigs) set.genomeSize += c.length;
    std::vector<char> buf;
    for (const auto& [contig, list] : targets) {
        std::vector<double>& gc = set.targetGc[contig];
        // A target with no reference bases to read keeps the neutral value 0.5.
        gc.assign(list.size(), 0.5);
        auto it = byName.find(contig);
        const uint32_t length = it != byName.end() ? contigs[static_cast<size_t>(it->second)].length : 0;
        for (size_t i = 0; i < list.size(); ++i) {
            // The target is cut at the end of its contig, so [950, 1050) on a contig of 1000 bases
            // takes its GC from 50 bases. A contig not found has length 0 and is skipped.
            const uint32_t end = std::min(list[i].end, length);
            if (end <= list[i].start) continue;
            buf.assign(end - list[i].start, '\0');
            if (context.reference->read(contig.c_str(), list[i].start, end, buf.data()) < 0)
                throw RuntimeError(format_message("%s: Failed to read the reference bases of target %s:%u-%u\n",
                                                  name.c_str(), contig.c_str(), list[i].start + 1, list[i].end));
            const auto cg = std::count_if(buf.begin(), buf.end(),
                                          [](char c) { return c == 'C' || c == 'G' || c == 'c' || c == 'g'; });
            // Every base read is in the denominator, N included: 10 C or G among 40 bases gives
            // 0.25.
            gc[i] = static_cast<double>(cg) / static_cast<double>(buf.size());
        }
    }
    // The tables move into the builder, so the territories and GC values have to be computed from
    // them before this point.
    addFactory(std::make_unique<HsMetricBuilder>(options, std::move(set), std::move(targets), std::move(baits),
                                                 targetList_.count));
}

PEL_REGISTER_ALGO(HsMetricAlgo, "HsMetricAlgo", "Metrics");
