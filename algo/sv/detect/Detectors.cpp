/*
 * Turns pairs of clipped-read breakpoint records into structural variant calls by testing whether
 * the reads at one position continue into those at the other. The read text of an R record is
 * anchor then clip, that of an L record clip then anchor, and the index arithmetic rests on this.
 * Both detectors do their tests first and return false with nothing changed. After a match they
 * consume the records, add the joined sequence to ctx.usedSequences and either write a call
 * through ctx.writer or queue a candidate in ctx.candidates when mapping quality is low. True
 * therefore means that the records were used up, not that a call was written.
 */
#include "algo/sv/detect/Detectors.h"

#include <algorithm>

#include "algo/sv/detect/BreakpointGroups.h"
#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/detect/SvTypes.h"

namespace sv {

namespace {

// The most microhomology a deletion or duplication junction may carry, and
// the widest site an inversion's two-sided test takes.
constexpr int64_t kMaxHomology = 10;

// The count is clamped because callers pass computed lengths: a 6-base anchor less a gap of 10
// asks for -4 bases and must give an empty string, not a huge size_t.
std::string head(const std::string& s, int64_t n)
{
    return s.substr(0, size_t(std::clamp<int64_t>(n, 0, int64_t(s.size()))));
}

// Clamping from to the string's size matters here, since substr throws when the start lies past
// the end.
std::string tail(const std::string& s, int64_t from)
{
    return s.substr(size_t(std::clamp<int64_t>(from, 0, int64_t(s.size()))));
}

// Equal over the shorter length, both read from the start.
bool agreeFromStart(const std::string& x, const std::string& y)
{
    // With either string empty n is 0 and the test passes, so an empty clip or a fully trimmed
    // anchor does not reject a junction.
    const size_t n = std::min(x.size(), y.size());
    return x.compare(0, n, y, 0, n) == 0;
}

// Equal over the shorter length, both read back from their ends.
bool agreeAtEnd(const std::string& x, const std::string& y)
{
    const size_t n = std::min(x.size(), y.size());
    return x.compare(x.size() - n, n, y, y.size() - n, n) == 0;
}

// y laid over x with y[at] facing x[target]: identical where they overlap.
bool facesAt(const std::string& x, const std::string& y, int64_t at, int64_t target)
{
    const int64_t shift = target - at; // x index of y[0]
    // Parts of y that hang over either end of x are not compared. With at 35 and target 40, y
    // starts at x[5]; with at 45 the shift is -5 and y's first five bases are skipped.
    const int64_t from = std::max<int64_t>(0, -shift);
    const int64_t to = std::min<int64_t>(int64_t(y.size()), int64_t(x.size()) - shift);
    for (int64_t r = from; r < to; ++r)
        if (y[size_t(r)] != x[size_t(r + shift)]) return false;
    return true;
}

// The index of y that faces x[target] at the first identical overlay, trying
// |y| - 1 down to 1; -1 when none is.
int64_t findFacing(const std::string& x, const std::string& y, int64_t target)
{
    // Index 0 is not tried, so a match leaves at least one base of y before the facing position,
    // and a y shorter than two bases gives -1. When several overlays fit, the largest index wins.
    for (int64_t at = int64_t(y.size()) - 1; at >= 1; --at)
        if (facesAt(x, y, at, target)) return at;
    return -1;
}

// Base i (code 0-3) of a record's read text, straight from its packed
// words: the pair tests of the deletion scan run on every pair of a contig
// and must not decode texts.
inline uint32_t readCode(const PointMtStruct& p, int64_t i)
{
    const int64_t n = int64_t(p.clip_len) + p.anchor_len;
    if (p.side == 'L') return uint32_t(p.bases[i / 32] >> (2 * (i % 32))) & 3;
    // An R record is packed as the reverse complement of its read text, so base i sits at n - 1 -
    // i and its complement is 3 minus the code. With n = 100, base 0 comes from index 99: word 3,
    // shifted right by 6 bits.
    const int64_t j = n - 1 - i;
    return 3 - (uint32_t(p.bases[j / 32] >> (2 * (j % 32))) & 3);
}

// One breakpoint position with at most one record per side. The pointers refer to elements of the
// caller's vector, which must not be resized while a site is in use.
struct Site {
    PointMtStruct* l = nullptr;
    PointMtStruct* r = nullptr;
    int64_t gap = -1; // r.pos - l.pos with both, else -1
};

bool addToSite(Site& site, PointMtStruct& p)
{
    PointMtStruct*& slot = p.side == 'L' ? site.l : site.r;
    if (slot) return false; // two records of one side make no site
    slot = &p;
    return true;
}

// The lower bound also turns away the -1 that marks a one-record site, so a true result implies
// that both l and r are set.
bool withinHomology(int64_t d)
{
    return d >= 0 && d <= kMaxHomology;
}

std::string clipOf(const PointMtStruct* p)
{
    return p ? clipText(*p) : std::string();
}

std::string anchorOf(const PointMtStruct* p)
{
    return p ? anchorText(*p) : std::string();
}

// Both sites have their two records within 10 bases: each clip must match
// the other site's anchor. Fills the junctions when they do.
bool joinTwoSided(const Site& s1, const Site& s2, InversionJunctions& out)
{
    const std::string cL1 = clipOf(s1.l), cR1 = clipOf(s1.r), cL2 = clipOf(s2.l), cR2 = clipOf(s2.r);
    const std::string aL1 = anchorOf(s1.l), aR1 = anchorOf(s1.r), aL2 = anchorOf(s2.l), aR2 = anchorOf(s2.r);
    const int64_t d1 = s1.gap, d2 = s2.gap;
    // The first base of reverseComplement(cL1) is the clip base next to the breakpoint. The first
    // d2 bases of aL2 lie in the overlap of site 2's two anchors, so the comparison starts behind
    // them: with d2 = 3 that base faces aL2[3]. R records mirror this, hence the comparison at the
    // ends with the last d2 bases removed.
    if (s2.l && !agreeFromStart(reverseComplement(cL1), tail(aL2, d2))) return false;
    if (s1.r && s2.r && !agreeAtEnd(reverseComplement(cR1), head(aR2, int64_t(aR2.size()) - d2))) return false;
    if (s1.l && !agreeFromStart(reverseComplement(cL2), tail(aL1, d1))) return false;
    if (s1.r && !agreeAtEnd(reverseComplement(cR2), head(aR1, int64_t(aR1.size()) - d1))) return false;

    // j1 runs from the left of site 1 into the reversed left of site 2, and j2 from the reversed
    // right of site 1 into the right of site 2. Each offset is the length of the first part: an
    // aR1 of 60 bases with d1 = 4 gives o1 = 56.
    out.j1 = s1.r ? head(aR1, int64_t(aR1.size()) - d1) : reverseComplement(cR2);
    out.o1 = int32_t(out.j1.size());
    out.j1 += s2.r ? reverseComplement(head(aR2, int64_t(aR2.size()) - d2)) : cR1;
    out.j2 = s1.l ? reverseComplement(tail(aL1, d1)) : cL2;
    out.o2 = int32_t(out.j2.size());
    out.j2 += s2.l ? tail(aL2, d2) : reverseComplement(cL1);
    return true;
}

// A single site takes points[at]; otherwise points[at] and its neighbour must be alive and of
// opposite sides. On false the site may be half filled, so the caller has to drop it.
bool makeSite(std::vector<PointMtStruct>& points, size_t at, bool single, const std::vector<PMUGroup>& groups,
              Site& site)
{
    if (at >= points.size() || (!single && at + 1 >= points.size())) return false;
    for (size_t k = at; k <= (single ? at : at + 1); ++k)
        if (!isAlive(points[k], groups) || !addToSite(site, points[k])) return false;
    if (site.l && site.r) site.gap = int64_t(site.r->pos) - int64_t(site.l->pos);
    return true;
}

} // namespace

// Builds the junctions when at least one site lacks a usable two-sided overlap. Where both sites
// have a record of the same side, one read is reverse complemented and the other slid along it to
// locate the break; otherwise the lone read spans the junction by itself. aX and aY are anchor
// lengths of R reads, cX and cY clip lengths of L reads. The result is empty when a needed overlay
// is not found.
std::optional<InversionJunctions> joinInversionJunctions(const std::string* rx, const std::string* lx,
                                                         const std::string* ry, const std::string* ly, int32_t aX,
                                                         int32_t cX, int32_t aY, int32_t cY, bool fromFirst)
{
    // Reversing rx puts its clip first, so index nRX - aX is the anchor base next to the break.
    // With 100 bases and aX = 60 the target is 40; if ry[35] faces it, nR is 35 and, with
    // fromFirst, j1 has 60 + 35 bases and o1 = 60.
    const int64_t nRX = rx ? int64_t(rx->size()) : 0, nLX = lx ? int64_t(lx->size()) : 0;
    int64_t nR, nL;
    if (rx && ry)
        nR = findFacing(reverseComplement(*rx), *ry, nRX - aX);
    else
        nR = nRX - aX;
    if (nR < 0) return std::nullopt;
    if (lx && ly)
        nL = findFacing(reverseComplement(*lx), *ly, nLX - cX);
    else
        nL = nLX - cX;
    if (nL < 0) return std::nullopt;

    // A junction for which neither site has a read keeps its initial value, as j2 does when two
    // single R records are joined.
    InversionJunctions r;
    if (rx && ry) {
        if (fromFirst) {
            r.j1 = head(*rx, aX) + reverseComplement(head(*ry, nR));
            r.o1 = aX;
        } else {
            r.j1 = head(*ry, nR) + reverseComplement(head(*rx, aX));
            r.o1 = int32_t(nR);
        }
    } else if (rx) {
        // Reversing a read moves its break from aX to nRX - aX, for example from 60 to 40 in 100
        // bases, so text and offset must be switched together.
        r.j1 = fromFirst ? *rx : reverseComplement(*rx);
        r.o1 = fromFirst ? aX : int32_t(nRX - aX);
    } else if (ry) {
        r.j1 = fromFirst ? reverseComplement(*ry) : *ry;
        r.o1 = fromFirst ? int32_t(ry->size()) - aY : aY;
    }
    if (lx && ly) {
        if (fromFirst) {
            r.j2 = reverseComplement(tail(*lx, cX)) + tail(*ly, nL);
            r.o2 = int32_t(nLX - cX);
        } else {
            r.j2 = reverseComplement(tail(*ly, nL)) + tail(*lx, cX);
            r.o2 = int32_t(int64_t(ly->size()) - nL);
        }
    } else if (lx) {
        r.j2 = fromFirst ? reverseComplement(*lx) : *lx;
        r.o2 = fromFirst ? int32_t(nLX - cX) : cX;
    } else if (ly) {
        r.j2 = fromFirst ? *ly : reverseComplement(*ly);
        r.o2 = fromFirst ? cY : int32_t(ly->size()) - cY;
    }
    return r;
}

// Tries points at i and j, each alone or with the next element, as the two ends of an inversion.
// Junction building depends on which gaps fall within the homology limit, and two full sites that
// both miss it are rejected.
bool detectInversion(DetectorContext& ctx, std::vector<PointMtStruct>& points, size_t i, size_t j,
                     const std::string& contig, bool firstSingle, bool secondSingle, bool echo, int64_t maxGap)
{
    Site s1, s2;
    if (!makeSite(points, i, firstSingle, ctx.groups, s1) || !makeSite(points, j, secondSingle, ctx.groups, s2))
        return false;
    // Two lone records support the same junction only if they are clipped on the same side,
    // because an inversion joins left to left or right to right.
    if (firstSingle && secondSingle && points[i].side != points[j].side) return false;
    // A one-record site has gap -1 here, so it passes for any maxGap of 1 or more.
    for (const int64_t d : {s1.gap, s2.gap})
        if (d < -maxGap || d > maxGap) return false;

    InversionJunctions junctions;
    if (withinHomology(s1.gap) && withinHomology(s2.gap)) {
        if (!joinTwoSided(s1, s2, junctions)) return false;
    } else if (withinHomology(s1.gap) || withinHomology(s2.gap) || firstSingle || secondSingle) {
        // x is the site with the usable gap. When neither has one, x is site 2 and fromFirst is
        // false; fromFirst keeps the junctions in site 1 to site 2 order whichever site leads.
        const bool fromFirst = withinHomology(s1.gap);
        const Site& x = fromFirst ? s1 : s2;
        const Site& y = fromFirst ? s2 : s1;
        std::string rx, lx, ry, ly;
        if (x.r) rx = readText(*x.r);
        if (x.l) lx = readText(*x.l);
        if (y.r) ry = readText(*y.r);
        if (y.l) ly = readText(*y.l);
        std::optional<InversionJunctions> joined = joinInversionJunctions(
            x.r ? &rx : nullptr, x.l ? &lx : nullptr, y.r ? &ry : nullptr, y.l ? &ly : nullptr,
            x.r ? x.r->anchor_len : 0, x.l ? x.l->clip_len : 0, y.r ? y.r->anchor_len : 0, y.l ? y.l->clip_len : 0,
            fromFirst);
        if (!joined) return false;
        junctions = std::move(*joined);
    } else {
        return false;
    }

    ctx.usedSequences.push_back({junctions.j1, junctions.o1});
    ctx.usedSequences.push_back({junctions.j2, junctions.o2});
    const int32_t support = groupSupport(ctx.groups, ctx.breakpoints, {s1.l, s1.r, s2.l, s2.r});
    for (PointMtStruct* p : {s1.l, s1.r, s2.l, s2.r})
        if (p) consume(*p, ctx.groups);
    const int64_t p1 = (s1.l ? s1.l : s1.r)->pos;
    const int64_t p2 = int64_t((s2.l ? s2.l : s2.r)->end) - 1;
    // The base wanted is the first one right of site 1. Without an L record there, site 2's L clip
    // supplies it: that clip is the reversed right of site 1, so its last base is the complement.
    char refBase = 'N';
    if (s1.l) {
        const std::string a = anchorText(*s1.l);
        if (!a.empty()) refBase = a[0];
    } else if (s2.l && s2.l->clip_len > 0) {
        refBase = complementBase(clipText(*s2.l).back());
    }

    // A site is low only when both of its values are under the limit, so one well mapped record is
    // enough to keep its position.
    const bool low1 = meanMapq(s1.l) < kLowMapq && meanMapq(s1.r) < kLowMapq;
    const bool low2 = meanMapq(s2.l) < kLowMapq && meanMapq(s2.r) < kLowMapq;
    if (!low1 && !low2) {
        // Both ends are counted: p1 = 1000 and p2 = 1499 give 500. A size outside the range writes
        // nothing but still returns true, as the records are already consumed.
        const int64_t size = std::abs(p2 - p1 + 1);
        if (size >= ctx.minSize && size <= ctx.maxSize)
            ctx.writer.writeSymbolicSV(ctx.out, kSvKindNames[kInv], contig, int32_t(p1), int32_t(p2), ctx.svCounter,
                                       refBase, echo, "=");
        return true;
    }

    JunctionCandidate c;
    c.contig = contig;
    c.support = support;
    c.mapq1 = meanMapq(s1.l);
    c.mapq2 = meanMapq(s1.r);
    c.mapq3 = meanMapq(s2.l);
    c.mapq4 = meanMapq(s2.r);
    const auto w1 = standardWindow(uint32_t(p1)), w2 = standardWindow(uint32_t(p2));
    c.cov1 = coverageWindow(ctx.pileups, ctx.pileupNames, w1.first, w1.second, contig, "=");
    c.cov2 = coverageWindow(ctx.pileups, ctx.pileupNames, w2.first, w2.second, contig, "=");
    c.refBase = refBase;
    const std::string& j1 = junctions.j1;
    const std::string& j2 = junctions.j2;
    // Despite the names, each string runs straight across its whole site. Undoing the reversal of
    // j2's first part gives the right of site 1, which follows j1's first part; site 2 is rebuilt
    // from the two second parts in the same way.
    const std::string leftOfSite1 = head(j1, junctions.o1) + reverseComplement(head(j2, junctions.o2));
    const std::string rightOfSite2 = reverseComplement(tail(j1, junctions.o1)) + tail(j2, junctions.o2);
    if (low1 && low2) {
        c.leftSeq = leftOfSite1;
        c.rightSeq = rightOfSite2;
        c.pos1 = uint32_t(p1);
        c.pos2 = uint32_t(p2);
        c.orientation = 0;
        c.leftOffset = junctions.o1;
        c.rightOffset = int32_t(j1.size()) - junctions.o1;
        c.ratio1 = coverageRatio(c.cov1);
        c.ratio2 = coverageRatio(c.cov2);
        ctx.candidates.inversionDouble.push_back(std::move(c));
    } else if (low2) {
        // pos1, leftSeq and ratio1 describe the low-quality site and pos2 the reliable one, with
        // orientation telling which was swapped in. The mapq and cov fields stay in site order.
        c.leftSeq = rightOfSite2;
        c.leftOffset = int32_t(j1.size()) - junctions.o1;
        c.pos1 = uint32_t(p2);
        c.pos2 = uint32_t(p1);
        c.orientation = 1;
        c.ratio1 = coverageRatio(c.cov2);
        ctx.candidates.inversionSingle.push_back(std::move(c));
    } else {
        c.leftSeq = leftOfSite1;
        c.leftOffset = junctions.o1;
        c.pos1 = uint32_t(p1);
        c.pos2 = uint32_t(p2);
        c.orientation = -1;
        c.ratio1 = coverageRatio(c.cov1);
        ctx.candidates.inversionSingle.push_back(std::move(c));
    }
    return true;
}

// Joins the R record s to the L record o when their reads agree over the whole overlap for some
// shared length t of 0 to 10 bases. Position then separates deletion from duplication, and a
// different contig makes a fusion.
bool detectDeletionDuplication(DetectorContext& ctx, PointMtStruct& s, PointMtStruct& o, const std::string& contig,
                               const std::string& otherContig, bool realignLowQuality)
{
    if (s.side != 'R' || o.side != 'L' || !isAlive(s, ctx.groups) || !isAlive(o, ctx.groups)) return false;
    const int64_t nS = int64_t(s.anchor_len) + s.clip_len, nO = int64_t(o.anchor_len) + o.clip_len;
    const int64_t delta = int64_t(s.anchor_len) - o.clip_len;
    int64_t t = 0;
    for (; t <= kMaxHomology; ++t) {
        // With an anchor of 60 in s and a clip of 40 in o, delta is 20 and o's anchor starts at
        // s[60], right after s's anchor. At t = 3 it starts at s[57], so three bases belong to
        // both anchors. The smallest fitting t is taken.
        const int64_t off = delta - t; // index of s's read facing o's first base
        const int64_t from = std::max<int64_t>(0, -off), to = std::min(nO, nS - off);
        int64_t y = from;
        while (y < to && readCode(o, y) == readCode(s, off + y)) ++y;
        if (y >= to) break;
    }
    if (t > kMaxHomology) return false;

    consume(s, ctx.groups);
    consume(o, ctx.groups);
    const std::string anchorS = anchorText(s), anchorO = anchorText(o);
    ctx.usedSequences.push_back({anchorS + anchorO, int32_t(s.anchor_len)});
    const char refBase = anchorO.empty() ? 'N' : anchorO[0];
    const int32_t support = groupSupport(ctx.groups, ctx.breakpoints, {&s});

    const double mapqS = meanMapq(&s), mapqO = meanMapq(&o);
    const bool lowS = mapqS < kLowMapq, lowO = mapqO < kLowMapq;
    if (realignLowQuality && (lowS || lowO)) {
        JunctionCandidate c;
        c.contig = contig;
        c.support = support;
        c.refBase = refBase;
        c.mapq1 = mapqS;
        c.mapq3 = mapqO;
        // The shared length travels with the candidate as a negative offset, so t = 3 is stored as
        // -3.
        c.leftOffset = int32_t(-t);
        c.orientation = 1;
        c.pos1 = s.pos;
        c.pos2 = o.pos;
        // The anchor of the low-quality side goes into leftSeq, while pos1 holds the reliable
        // side, the reverse of the inversionSingle candidates.
        if (!lowS) {
            c.leftSeq = anchorO;
            ctx.candidates.delDupSingle.push_back(std::move(c));
        } else if (!lowO) {
            c.leftSeq = anchorS;
            c.pos1 = o.pos;
            c.pos2 = s.pos;
            c.orientation = -1;
            ctx.candidates.delDupSingle.push_back(std::move(c));
        } else {
            c.leftSeq = anchorS;
            c.rightSeq = anchorO;
            ctx.candidates.delDupDouble.push_back(std::move(c));
        }
        return true;
    }

    // Moving o's position past the t shared bases counts them once, on s's side. With s.pos 1000,
    // o.pos 1499 and t = 3, q is 1503, the size 503 and the written range 1000 to 1502.
    const int64_t q = int64_t(o.pos) + 1 + t;
    const int64_t sp = s.pos;
    const char* kind;
    // Both "=" and a repeat of the contig's own name mean the same contig. Fusions skip the size
    // limits, since a distance between two contigs has no meaning.
    if (otherContig != "=" && otherContig != contig) {
        kind = kSvKindNames[kFus];
    } else {
        const int64_t size = std::abs(q - sp);
        if (size < ctx.minSize || size > ctx.maxSize) return true;
        kind = sp < int64_t(o.pos) ? kSvKindNames[kDel] : kSvKindNames[kDup];
    }
    ctx.writer.writeSymbolicSV(ctx.out, kind, contig, int32_t(std::min(q, sp)), int32_t(std::max(q, sp) - 1),
                               ctx.svCounter, refBase, true, "=");
    return true;
}

} // namespace sv
