/*
 * Turns two segmentations of the same genome into one list of joint segments. Each source segment
 * becomes breakpoints, the breakpoints of both sources are sorted together, and a walk over
 * neighbouring pairs cuts the pieces between them. Two later passes shrink the list: one removes
 * middles without sites, the other segments with too few targets. Both passes work on a std::list
 * and let the similarity scores choose the side when there are neighbours on both.
 */
#include "algo/cnv/revuv/JoinSegments.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <unordered_set>

#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/revuv/SegmentSimilarity.h"
#include "algo/cnv/segment/Segments.h"

// joinSegments() compares these keys to tell a whole copy-number segment from a fragment of one,
// so both sides must be built from the same kind of bounds.
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end)
{
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

bool breakpointLess(const Breakpoint& a, const Breakpoint& b)
{
    // std::string compares as unsigned bytes, a prefix first.
    const int c = a.contig.compare(b.contig);
    if (c != 0) return c < 0;
    return a.position < b.position;
}

// Touching segments share one breakpoint: 10-20 and 20-30 on one contig give a start at 10, a
// start at 20 and an end at 30. That leaves no moment at 20 where the source has no current
// segment.
void appendBreakpoints(const Segments& segments, Breakpoint::Source source, std::vector<Breakpoint>& out)
{
    const Segment* previous = nullptr;
    for (const auto& s : segments.segmentList) {
        if (s->start < 0 || s->end <= s->start || size_t(s->end) > segments.probes.size()) continue;
        const auto start = uint32_t(segments.probes[size_t(s->start)]->start);
        // The segment's end index is exclusive, so its last probe is one before it.
        const uint32_t end = segments.probes[size_t(s->end - 1)]->stop;
        // With previous set, this call has already appended that segment's end, so back() is that
        // end and not an entry of the other source.
        if (previous && previous->contig == s->contig && out.back().position == start) {
            out.back().isStart = true;
            out.back().segment = s.get();
        } else {
            out.push_back({s->contig, start, source, true, s.get()});
        }
        out.push_back({s->contig, end, source, false, nullptr});
        previous = s.get();
    }
}

void printJointSegments(FILE* out, const char* heading, const std::vector<JointSegment>& segments)
{
    std::fputs(heading, out);
    for (size_t i = 0; i < segments.size(); ++i)
        std::fprintf(out, "%zu: %s %u -> %u\n", i + 1, segments[i].contig.c_str(), segments[i].start, segments[i].end);
}

// Example: copy-number segment 100-500 and SNP segment 200-400, with targets throughout. The piece
// 100-200 has copy number alone and is merged with 200-400; the piece 400-500 comes after the SNP
// end and is merged into that, leaving one joint segment 100-500. The input must be sorted, since
// each piece runs from one breakpoint to the next.
std::vector<JointSegment> walkBreakpoints(const std::vector<Breakpoint>& points)
{
    std::vector<JointSegment> joint;
    const Segment* current[2] = {nullptr, nullptr};  // by source
    size_t k = 0;
    while (k + 1 < points.size()) {
        const Breakpoint& b = points[k];
        const Breakpoint& n = points[k + 1];
        if (b.contig != n.contig) {
            // A new contig's pieces must not take probes of the previous
            // contig's segments by position.
            current[0] = current[1] = nullptr;
            ++k;
            continue;
        }
        // An end carries a null segment, so this one assignment both opens and closes a source's
        // current segment.
        current[b.source] = b.segment;
        // Both sources change at this position, so no piece of zero width is cut; the next turn
        // starts from the second breakpoint.
        if (n.position == b.position) {
            current[n.source] = n.segment;
            ++k;
            continue;
        }
        // A gap that neither segmentation covers.
        if (!current[0] && !current[1]) {
            ++k;
            continue;
        }
        JointSegment piece(b.contig, b.position, n.position, current[0], current[1]);
        if (piece.targetCount == 0 && piece.siteCount == 0) {
            ++k;
            continue;
        }
        if (current[0] && !current[1]) {
            // A copy-number piece just before an SNP segment starts is joined
            // to that segment's first piece; one just after an SNP segment
            // ends is joined to the piece before it. Where the neighbour is
            // missing the piece stands alone.
            const Breakpoint* after = k + 2 < points.size() ? &points[k + 2] : nullptr;
            if (b.source == Breakpoint::kCopyNumber && n.source == Breakpoint::kSnp && after &&
                after->contig == n.contig && after->position != n.position) {
                // after at the same position as n was excluded above, as next would then have no
                // width.
                const JointSegment next(n.contig, n.position, after->position, current[0], n.segment);
                joint.push_back(JointSegment::merge(piece, next));
                // Skipping two breakpoints passes over the SNP start at n, so its segment has to
                // be made current by hand.
                current[1] = n.segment;
                k += 2;
                continue;
            }
            // The current SNP segment is null here, so b was an SNP end. When n starts another
            // copy-number segment instead of ending one, the piece stays on its own.
            if (b.source == Breakpoint::kSnp && n.source == Breakpoint::kCopyNumber && !n.isStart && !joint.empty() &&
                joint.back().contig == piece.contig) {
                joint.back() = JointSegment::merge(joint.back(), piece);
                ++k;
                continue;
            }
        }
        joint.push_back(std::move(piece));
        ++k;
    }
    return joint;
}

// Cuts the joint segments, then merges away inner pieces without sites. Each turn of the second
// step either moves on or removes a piece, so it ends.
std::vector<JointSegment> AllelicFraction::joinSegments(const Segments& copyNumber)
{
    std::vector<Breakpoint> points;
    appendBreakpoints(copyNumber, Breakpoint::kCopyNumber, points);
    if (segmentation_) appendBreakpoints(*segmentation_, Breakpoint::kSnp, points);
    std::unordered_set<std::string> copyNumberKeys;
    for (const auto& s : copyNumber.segmentList) {
        // The same test as in appendBreakpoints(): a segment without bounds has no key either.
        if (s->start < 0 || s->end <= s->start || size_t(s->end) > copyNumber.probes.size()) continue;
        copyNumberKeys.insert(segmentKey(s->contig, uint32_t(copyNumber.probes[size_t(s->start)]->start),
                                         copyNumber.probes[size_t(s->end - 1)]->stop));
    }
    // Stable: of breakpoints at one position the copy-number ones come
    // first, whatever the sort implementation.
    std::stable_sort(points.begin(), points.end(), breakpointLess);

    std::vector<JointSegment> joint = walkBreakpoints(points);
    if (revuvDebugLevel) printJointSegments(stderr, "Merged segments:", joint);

    // Spurious middles: a piece without sites that is not a whole
    // copy-number segment. A list, so that a merge costs the same wherever
    // it falls.
    std::list<JointSegment> pieces(std::make_move_iterator(joint.begin()), std::make_move_iterator(joint.end()));
    if (pieces.size() >= 3) {
        for (auto centre = std::next(pieces.begin()); std::next(centre) != pieces.end();) {
            const auto left = std::prev(centre), right = std::next(centre);
            // A middle is kept when a neighbour lies on another contig, when it has sites, or when
            // it is a copy-number segment in its own right.
            if (left->contig != centre->contig || centre->contig != right->contig || centre->siteCount != 0 ||
                copyNumberKeys.count(segmentKey(centre->contig, centre->start, centre->end))) {
                ++centre;
                continue;
            }
            if (mergeIntoLeft(similarityScores(*this, *left, *centre, *right), coin)) {
                *left = JointSegment::merge(*left, *centre);
                // Erasing a list node leaves the iterators to its neighbours valid, so left and
                // right can be used afterwards.
                pieces.erase(centre);
                // Back to the merged segment, but never to the first.
                centre = left == pieces.begin() ? std::next(left) : left;
            } else {
                *right = JointSegment::merge(*centre, *right);
                pieces.erase(centre);
                // The enlarged right piece is examined next, against the same left neighbour; if
                // it is now the last piece the loop ends.
                centre = right;
            }
        }
    }
    joint.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    if (revuvDebugLevel) printJointSegments(stderr, "Merged segments after removing spurious middles:", joint);
    return joint;
}

// The width is a number of targets, not bases. With minWidth 2 and neighbouring segments of 1, 5
// and 1 targets on one contig, the first goes into its right neighbour, the last into its left,
// and one segment remains.
std::vector<JointSegment> AllelicFraction::mergeSmallSegments(std::vector<JointSegment> segments, int32_t minWidth)
{
    std::list<JointSegment> pieces(std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
    for (auto f = pieces.begin(); f != pieces.end();) {
        if (f->targetCount >= minWidth) {
            ++f;
            continue;
        }
        // end() stands for no left neighbour, as stepping back from begin() is not allowed.
        const auto left = f == pieces.begin() ? pieces.end() : std::prev(f);
        const auto right = std::next(f);
        const bool hasLeft = left != pieces.end() && left->contig == f->contig;
        const bool hasRight = right != pieces.end() && right->contig == f->contig;
        if (!hasLeft) {
            if (!hasRight) {
                // Alone on its contig: it stays, however few targets it has.
                ++f;
                continue;
            }
            // Examined again, still without a left neighbour.
            *right = JointSegment::merge(*f, *right);
            pieces.erase(f);
            f = right;
            continue;
        }
        // Scores are needed only when both neighbours exist; a contig's last segment goes left
        // without them.
        if (hasRight && !mergeIntoLeft(similarityScores(*this, *left, *f, *right), coin)) {
            *right = JointSegment::merge(*f, *right);
            pieces.erase(f);
            f = right;
            continue;
        }
        *left = JointSegment::merge(*left, *f);
        pieces.erase(f);
        // Into the left with a right neighbour: the merged segment is
        // examined again; as a contig's last segment it is not.
        f = hasRight ? left : right;
    }
    std::vector<JointSegment> list(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    if (revuvDebugLevel) printJointSegments(stderr, "After merging small segments:", list);
    return list;
}
