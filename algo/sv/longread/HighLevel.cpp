// High-level candidates: a segment candidate is read sequence aligned
// somewhere else; when split candidates join both its ends to two nearby
// places, the segment is sequence inserted between those places.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/sv/longread/SvCluster.h"

namespace {

// One end of a candidate: its position and orientation, with the range min to max kept for it.
struct End {
    int32_t contig;
    uint32_t pos;
    bool neg;
    uint32_t min, max;
};

// Callers pass 0 or 1, and 1 - which then gives the opposite end.
End endOf(const SVCandidate& c, int which)
{
    return which == 0 ? End{c.contig0, c.pos0, c.neg0, c.min0, c.max0} : End{c.contig1, c.pos1, c.neg1, c.min1, c.max1};
}

// The largest support; the earlier candidate on ties.
uint32_t best(const std::deque<SVCandidate>& queue, const std::vector<uint32_t>& set)
{
    // The set must not be empty, since its first entry is the starting pick.
    uint32_t pick = set.front();
    for (uint32_t i : set)
        if (queue[i].support > queue[pick].support) pick = i;
    return pick;
}

} // namespace

// Works in two passes. The first builds an insertion from each well supported segment candidate H
// whose ends both meet split candidates, U on the left and E on the right, with far ends facing
// each other on one contig. The second merges each insertion into the nearest existing candidate
// or appends it. New ones are held in made until the first pass is over, so every segment is
// matched against the same queue and index.
void SvCluster::generate_sv(std::deque<SVCandidate>& queue) const
{
    BreakendIndex index;
    buildBreakendIndex(index, queue, contigs_.size());
    // A negative setting counts as no padding.
    const uint32_t pad = uint32_t(std::max(param_.bnd_search_pad, 0));
    // Stops at 0 instead of wrapping: with a pad of 50, position 30 becomes 0 and not a huge
    // unsigned number.
    auto below = [pad](uint32_t x) { return x > pad ? x - pad : 0u; };
    auto line = [&](const SVCandidate& c) { return candidateLine(c, contigs_); };
    skippedByContigName = 0;

    std::vector<SVCandidate> made;
    std::vector<uint32_t> left, right;
    for (size_t h = 0; h < queue.size(); ++h) {
        const SVCandidate& H = queue[h];
        if (H.split || H.support < param_.min_sv_cluster) continue;
        if (debug_ >= 2) std::fprintf(stderr, "generate_sv for link:%s\n", line(H).c_str());
        queryBreakends(index, queue, H.contig0, below(H.min0), H.max0 + pad, H.neg0, true, left);
        queryBreakends(index, queue, H.contig1, below(H.min1), H.max1 + pad, H.neg1, true, right);
        // The 0 for an empty list is a filler, not candidate 0: the check below skips the segment
        // before it is used.
        const uint32_t u = left.empty() ? 0 : best(queue, left);
        const uint32_t e = right.empty() ? 0 : best(queue, right);
        if (debug_ >= 2) {
            std::fprintf(stderr, "left bnds %d:\n", int(left.size()));
            for (uint32_t i : left) std::fprintf(stderr, "%s%s\n", line(queue[i]).c_str(), i == u ? " *" : "");
            std::fprintf(stderr, "right bnds %d:\n", int(right.size()));
            for (uint32_t i : right) std::fprintf(stderr, "%s%s\n", line(queue[i]).c_str(), i == e ? " *" : "");
        }
        if (left.empty() || right.empty()) {
            if (debug_ >= 2) std::fputs("Skip due to bnd sizes\n", stderr);
            continue;
        }
        const SVCandidate& U = queue[u];
        const SVCandidate& E = queue[e];
        // The near end is end 0 when that lies on H.contig0, even if end 1 does too; otherwise it
        // is end 1. The opposite end is the far one, which shows where the segment was inserted.
        const int uNear = U.contig0 == H.contig0 ? 0 : 1;
        const int eNear = E.contig0 == H.contig0 ? 0 : 1;
        const End uN = endOf(U, uNear), uF = endOf(U, 1 - uNear);
        const End eN = endOf(E, eNear), eF = endOf(E, 1 - eNear);
        // Short names only: the main chromosomes of the usual references.
        const bool shortName = std::strlen(contigs_[size_t(uF.contig)].name) <= 2;
        if (uF.contig != eF.contig || !shortName) {
            // Counts just the skips that the name length caused: "22" passes, "chr1" is skipped
            // and counted, and far ends on two contigs are skipped without being counted.
            if (uF.contig == eF.contig) ++skippedByContigName;
            if (debug_ >= 2) std::fputs("Skip due to left/right bnd chrome check\n", stderr);
            continue;
        }
        // w is meant to be the end with neg set and v the one without. If both or neither have it
        // set, the test below fails and the segment is skipped.
        const End& w = uF.neg ? uF : eF;
        const End& v = uF.neg ? eF : uF;
        if (!(w.neg && !v.neg)) {
            if (debug_ >= 2) std::fputs("Skip due to left/right bnd orientaiton check\n", stderr);
            continue;
        }
        // Inserted length: the segment's own length, corrected for the shifts between its ends and
        // the joins, the gap between the far ends and the lengths at both joins. With H at 5000
        // and 8000, near ends 5010 and 7990, w 20000, v 20005 and lengths 3, 2 and 3000, it is
        // -3000 + 2980 - 5 + 3 + 2 + 3000 = 2980. The sum is unsigned and may wrap on the way; the
        // cast restores the sign.
        const int32_t b = int32_t(H.pos0 - H.pos1 + (eN.pos - uN.pos) + (w.pos - v.pos) + uint32_t(U.len) +
                                  uint32_t(E.len) + uint32_t(H.len));
        // Both limits are exclusive, so a length equal to min_sv_size is dropped.
        if (!(param_.min_sv_size < b && b < param_.max_sv_size)) continue;
        SVCandidate q;
        // The insertion gets a single point between the far ends, rounded down: 20000 and 20005
        // give 20002. Its span is then 0, which makes runCluster count it as an insertion.
        const uint32_t mid = (w.pos + v.pos) / 2;
        q.contig0 = q.contig1 = uF.contig;
        q.pos0 = q.pos1 = mid;
        q.neg0 = true;
        q.neg1 = false;
        q.len = b;
        q.split = true;
        // The support is that of the segment alone; the reads of U and E are not added.
        q.reads = H.reads;
        q.support = int32_t(q.reads.size());
        // mid can lie outside both ranges, so it is included to keep the position within its own
        // limits.
        q.min0 = q.min1 = std::min({uF.min, eF.min, mid});
        q.max0 = q.max1 = std::max({uF.max, eF.max, mid});
        if (debug_ >= 2) std::fprintf(stderr, "new sv : %s\n", line(q).c_str());
        made.push_back(std::move(q));
    }
    std::fprintf(stderr, "Recovered sv : %d\n", int(made.size()));

    std::vector<uint32_t> found;
    for (SVCandidate& q : made) {
        if (debug_ >= 2) std::fprintf(stderr, "Merge : %s", line(q).c_str());
        queryCandidates(index, queue, q.contig0, q.min1, std::max(q.max0, q.max1), true, found);
        int64_t pick = -1;
        double bestDist = 0;
        for (uint32_t i : found) {
            const double d = candidateDistance(q, queue[i]);
            // Takes the smallest distance, the limit itself included; on equal distances the first
            // one found stays.
            if (d <= param_.max_merge_dist && (pick < 0 || d < bestDist)) {
                pick = i;
                bestDist = d;
            }
        }
        if (pick >= 0) {
            SVCandidate& j = queue[size_t(pick)];
            if (debug_ >= 2) std::fprintf(stderr, " to : %s\n", line(j).c_str());
            // The side with more reads gives the position and length, and the existing candidate
            // wins a tie. This must be decided before the reads are joined below, since afterwards
            // j would never have fewer.
            if (j.reads.size() < q.reads.size()) {
                j.contig0 = q.contig0;
                j.pos0 = q.pos0;
                j.neg0 = q.neg0;
                j.contig1 = q.contig1;
                j.pos1 = q.pos1;
                j.neg1 = q.neg1;
                j.len = q.len;
            }
            j.min0 = std::min(j.min0, q.min0);
            j.min1 = std::min(j.min1, q.min1);
            j.max0 = std::max(j.max0, q.max0);
            j.max1 = std::max(j.max1, q.max1);
            j.reads.insert(q.reads.begin(), q.reads.end());
            // Reads on both sides count once: 4 and 6 reads with 3 shared give a support of 7.
            j.support = int32_t(j.reads.size());
            annotateCandidate(j);
        } else {
            if (debug_ >= 2) std::fputs(" failed, insert\n", stderr);
            annotateCandidate(q);
            queue.push_back(std::move(q));
            // Indexed at once, so a later entry of made can merge into this one instead of being
            // added beside it.
            addToBreakendIndex(index, queue.back(), uint32_t(queue.size() - 1));
        }
    }
}
