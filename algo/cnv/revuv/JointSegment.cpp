/*
 * Finds which probes of the copy-ratio and SNP segmentations fall into a stretch of a contig, and
 * keeps those index ranges right when stretches are merged. The ranges are half-open and point
 * into the probe lists of the owners, so a joint segment means nothing without them. Targets are
 * matched by overlap and sites by their start, which decides whether neighbours can share a probe.
 * The last function goes the other way and rebuilds an SNP segmentation from joint segments.
 */
#include "algo/cnv/revuv/JointSegment.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"

namespace {

struct Range {
    int32_t first = -1;
    int32_t last = -1;
    int32_t count = 0;
};

// The probes of seg, in order, that inside() accepts, until stop() holds;
// those that are neither are passed over.
template <class Inside, class Stop>
Range scan(const Segment& seg, Inside inside, Stop stop)
{
    // The count covers accepted probes only, while first and last enclose them. Stopping at the
    // first probe past the end relies on the probes being in order of start.
    Range r;
    const std::vector<const Target*>& probes = seg.owner->probes;
    // Clamped at both ends, so a segment with a negative start or an end past the probe list reads
    // nothing outside it.
    for (int32_t i = std::max(seg.start, 0); i < seg.end && size_t(i) < probes.size(); ++i) {
        const Target& t = *probes[size_t(i)];
        if (stop(t)) break;
        if (!inside(t)) continue;
        if (r.count == 0) r.first = i;
        r.last = i + 1;
        ++r.count;
    }
    return r;
}

// The range of whichever side has entries; from the left's first to the
// right's last when both have.
Range mergedRange(Range left, Range right)
{
    if (left.count == 0) return right;
    if (right.count == 0) return left;
    // The count is taken from the merged range, not added up. A target that overlaps both pieces
    // is counted once: [3, 5) and [4, 7) give [3, 7) with 4 targets, not 5. Probes lying between
    // the two ranges are counted in.
    return {left.first, right.last, right.last - left.first};
}

} // namespace

JointSegment::JointSegment(std::string contigName, uint32_t first, uint32_t last, const Segment* copyRatio,
                           const Segment* snp)
    : contig(std::move(contigName)), start(first), end(last), length(int32_t(last - first)),
      copyRatioOwner(copyRatio ? copyRatio->owner : nullptr), snpOwner(snp ? snp->owner : nullptr)
{
    // start and end must be set by now, since both scans read them.
    setTargetRange(copyRatio);
    setSiteRange(snp);
}

// A site belongs to the piece that holds its start, so one at 200 falls into 200-400 and not into
// 100-200.
void JointSegment::setSiteRange(const Segment* snp)
{
    Range r;
    if (snp && snp->owner)
        r = scan(
            *snp, [&](const Target& t) { return int64_t(t.start) >= int64_t(start); },
            [&](const Target& t) { return int64_t(t.start) >= int64_t(end); });
    firstSite = r.first;
    lastSite = r.last;
    siteCount = r.count;
}

// A target belongs to every piece it overlaps: one at 180-220 is counted in both 100-200 and
// 200-300.
void JointSegment::setTargetRange(const Segment* copyRatio)
{
    Range r;
    if (copyRatio && copyRatio->owner)
        r = scan(
            *copyRatio, [&](const Target& t) { return t.stop > start; },
            [&](const Target& t) { return int64_t(t.start) >= int64_t(end); });
    firstTarget = r.first;
    lastTarget = r.last;
    targetCount = r.count;
}

// The arguments must come in genome order, because the bounds and index ranges run from the first
// one's start to the second one's end.
JointSegment JointSegment::merge(const JointSegment& left, const JointSegment& right)
{
    if (left.contig != right.contig) throw RuntimeError("Cannot merge two segements on two contigs.");
    JointSegment m;
    m.contig = left.contig;
    m.start = left.start;
    m.end = right.end;
    m.length = int32_t(m.end - m.start);
    // The left owner wins when both have one, and the merged indices are read against it, so both
    // sides must come from the same segmentation.
    m.copyRatioOwner = left.copyRatioOwner ? left.copyRatioOwner : right.copyRatioOwner;
    m.snpOwner = left.snpOwner ? left.snpOwner : right.snpOwner;
    const Range targets = mergedRange({left.firstTarget, left.lastTarget, left.targetCount},
                                      {right.firstTarget, right.lastTarget, right.targetCount});
    const Range sites = mergedRange({left.firstSite, left.lastSite, left.siteCount},
                                    {right.firstSite, right.lastSite, right.siteCount});
    m.firstTarget = targets.first;
    m.lastTarget = targets.last;
    m.targetCount = targets.count;
    m.firstSite = sites.first;
    m.lastSite = sites.last;
    m.siteCount = sites.count;
    return m;
}

void JointSegment::fitBounds()
{
    const bool hasSites = siteCount > 0 && snpOwner;
    const bool hasTargets = targetCount > 0 && copyRatioOwner;
    // Without data there is nothing to fit to, and the bounds stay as they are.
    if (!hasSites && !hasTargets) return;
    auto probe = [](const Segments* owner, int32_t i) -> const Target& { return *owner->probes.at(size_t(i)); };
    if (!hasTargets) {
        start = uint32_t(probe(snpOwner, firstSite).start);
        end = probe(snpOwner, lastSite - 1).stop;
        return;
    }
    // Example: piece 100-500, targets spanning 150-450, outermost sites at 120 and 460. The
    // targets narrow it to 150-450, then the sites widen it to 120-461, a site being one base
    // long.
    start = std::max(start, uint32_t(probe(copyRatioOwner, firstTarget).start));
    end = std::min(end, probe(copyRatioOwner, lastTarget - 1).stop);
    if (hasSites) {
        start = std::min(start, uint32_t(probe(snpOwner, firstSite).start));
        end = std::max(end, probe(snpOwner, lastSite - 1).stop);
    }
}

// The site indices are taken over unchanged, so the joint segments must have been built on this
// segmentation. The old segments are dropped first; a throw leaves the list partly filled.
void Segments::resetFromJointSegments(const std::vector<JointSegment>& joint)
{
    segmentList.clear();
    for (const JointSegment& j : joint) {
        if (j.siteCount > 0) {
            if (j.firstSite < 0 || j.lastSite < j.firstSite || size_t(j.lastSite) > values.size())
                throw RuntimeError("Joint segment " + j.contig + ":" + std::to_string(j.start) + "-" +
                                   std::to_string(j.end) + " has sites outside the SNP segmentation.");
            segmentList.push_back(std::make_unique<Segment>(j.contig, j.firstSite, j.lastSite, this));
        } else {
            // Later steps expect one SNP segment per joint segment, so a
            // joint segment without sites keeps an empty one.
            std::vector<double> none;
            segmentList.push_back(std::make_unique<Segment>(j.contig, j.firstSite, j.lastSite, this, &none));
        }
    }
}
