/*
 * Rewrites CIGARs and aligns assembled paths to a reference window. The path functions put the
 * same run of N around both sequences, run Smith-Waterman, turn down a clipped or shifted result,
 * then trim off the pads, fill up the reference span and left-align. Padded copies live in
 * per-thread buffers, so such a pointer holds only until the thread pads into that buffer again.
 * Mapping a read through its haplotype is separate from all this.
 */
#include "algo/assembler/haplotype/CigarUtils.h"

#include "base/FatalCheck.h"

#include <algorithm>
#include <cstring>
#include <numeric>

using namespace CigarOperator;

namespace {

bool isIndel(uint32_t op) { return op == I || op == D; }
bool isMatch(uint32_t op) { return op == M || op == EQ || op == X; }

// Element appended with merging; lengths of 0 are kept out.
void put(Cigar& c, uint32_t op, uint64_t len) { c.append(op, len); }

void appendGroup(Cigar& out, const Cigar& group)
{
    for (uint32_t e : group) put(out, Cigar::getOp(e), Cigar::getLength(e));
}

// How far the indel of an [M m, indel k] group can move left.
int32_t shiftCount(uint32_t op, int32_t m, int32_t k, const char* ref, const char* read, int32_t refIndex,
                   int32_t readIndex, bool strict)
{
    // A step left is free when the base left of the indel equals the last base inside it. With ref
    // GCACAT, m=3 and k=2, A matches A, C matches C, then G meets A, so s is 2 and 3M2D becomes
    // 1M2D2M. The test s < m keeps p inside the M.
    int32_t s = 0;
    if (op == D) {
        for (int32_t p = refIndex + m - 1; s < m && ref[p] == ref[p + k]; --p) ++s;
    } else {
        for (int32_t p = readIndex + m - 1; s < m && read[p] == read[p + k]; --p) {
            if (strict && read[p] != ref[refIndex + (p - readIndex)]) break;
            ++s;
        }
    }
    return s;
}

} // namespace

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, const char* read, int32_t refIndex,
                                int32_t readIndex, Cigar& out, bool strictInsertionShift)
{
    // Built in out itself unless out is the input, so that a caller's buffer
    // serves read after read.
    Cigar own;
    Cigar& result = &out == &cigar ? own : out;
    result.clear();
    result.reserve(cigar.size() + 2);
    thread_local Cigar group;
    group.clear();
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::getOp(e);
        put(group, op, Cigar::getLength(e));
        // Other operations stay in the group, so 5S10M2I is closed with three elements and passes
        // through unshifted.
        if (!isIndel(op)) continue;
        if (group.size() == 2 && Cigar::getOp(group[0]) == M) {
            const int32_t m = int32_t(Cigar::getLength(group[0]));
            const int32_t k = int32_t(Cigar::getLength(group[1]));
            const int32_t s = shiftCount(op, m, k, ref, read, refIndex, readIndex, strictInsertionShift);
            if (s > 0) {
                group.clear();
                // At s == m this length is 0 and the indel leads, merging with an equal operation
                // at the end of result. The bases it passed are not offered to the next indel.
                put(group, M, uint64_t(m - s));
                put(group, op, uint64_t(k));
                put(group, M, uint64_t(s));
            }
        }
        appendGroup(result, group);
        // A shift keeps both totals, so the next group starts at the same bases either way.
        refIndex += int32_t(group.getReferenceLength());
        readIndex += int32_t(group.getReadLength());
        group.clear();
    }
    appendGroup(result, group);
    // Must precede the move: cigar and out may be one object, which until then still holds the
    // input.
    PEL_CHECK(result.getReferenceLength() == cigar.getReferenceLength(),
              "result.getReferenceLength() == cigar.getReferenceLength()");
    if (&result != &out) out = std::move(result);
}

void trimCigar(Cigar& cigar, int32_t start, int32_t end)
{
    Cigar result;
    int32_t pos = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::getOp(e);
        const int32_t len = int32_t(Cigar::getLength(e));
        // Deletions pass this test even at pos == end. Cutting 10M3D5M to [10, 12) gives 3D2M: the
        // first M overlaps by 0, the deletion at pos 10 stays and the last M keeps 2.
        if (op != D && pos >= end) break;
        if (op == D) {
            if (pos >= start) put(result, D, uint64_t(len));
            continue;
        }
        PEL_CHECK(op == M || op == I || op == S || op == EQ || op == X, "0");
        const int32_t keep = std::min(pos + len, end) - std::max(pos, start);
        if (keep > 0) put(result, op, uint64_t(keep));
        pos += len;
    }
    cigar = std::move(result);
}

bool cigarHasSkip(const Cigar& cigar)
{
    return std::any_of(cigar.begin(), cigar.end(), [](uint32_t e) { return Cigar::getOp(e) == N; });
}

// Walks both CIGARs in step along the haplotype's bases. For haplotype 5M2I5M and a read 8M from
// base 3, the search leaves hRem 2 and sum 3, the loop writes 2M, 2I and 4M, and 3 is returned.
int32_t mapCigarToReference(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int32_t readStart)
{
    // Find the haplotype element holding the read's first base.
    int64_t hq = 0, sum = 0;
    size_t hi = 0;
    int64_t hRem = 0;
    bool found = false;
    for (; hi < hapCigar.size(); ++hi) {
        const uint32_t op = Cigar::getOp(hapCigar[hi]);
        const int64_t len = Cigar::getLength(hapCigar[hi]);
        if (Cigar::consumesReference(op)) sum += len;
        if (!Cigar::consumesRead(op)) continue;
        if (hq <= readStart && readStart < hq + len) {
            hRem = hq + len - readStart;
            // sum already counts the whole element, so the part from readStart on is taken back;
            // inside an insertion sum is the next reference base as it stands.
            if (Cigar::consumesReference(op)) sum -= hRem;
            found = true;
            break;
        }
        hq += len;
    }
    if (!found) {
        if (&out != &readCigar) out = readCigar;
        // Beyond the haplotype both run on in parallel: 10M2D10M with readStart 25 gives 25 + 22 -
        // 20 = 27.
        return int32_t(readStart + sum - hq);
    }
    if (readCigar.empty()) return int32_t(sum);

    // As above: out is the result unless it is an input.
    Cigar own;
    Cigar& result = &out == &readCigar || &out == &hapCigar ? own : out;
    result.clear();
    size_t ri = 0;
    int64_t rRem = Cigar::getLength(readCigar[0]);
    while (ri < readCigar.size() && hi < hapCigar.size()) {
        const uint32_t rop = Cigar::getOp(readCigar[ri]);
        const uint32_t hop = Cigar::getOp(hapCigar[hi]);
        const int64_t g = std::min(rRem, hRem);
        // Until something is written, deleted reference bases move the returned offset instead of
        // becoming a leading D.
        const bool atStart = result.empty();
        if (rop == I || rop == S) {
            put(result, rop, uint64_t(rRem));
            rRem = 0;
        } else if (rop == N || rop == H || rop == P || rop > X) {
            rRem = 0;
        } else if (hop == D) { // read M, =, X or D
            // The haplotype's deletion goes out before the read moves; a read deletion here keeps
            // its own length for what follows.
            if (atStart)
                sum += hRem;
            else
                put(result, D, uint64_t(hRem));
            hRem = 0;
        } else if (hop == N || hop == H || hop == P || hop > X) {
            hRem = 0;
        } else if (rop == D) {
            // Deleting bases the haplotype had inserted or clipped cancels out, so both shrink and
            // nothing is written.
            if (isMatch(hop)) {
                if (atStart)
                    sum += g;
                else
                    put(result, D, uint64_t(g));
            }
            rRem -= g;
            hRem -= g;
        } else { // read M, =, X against haplotype M, =, X, I or S
            // = and X describe the haplotype, not the reference, so they become M.
            put(result, isMatch(hop) ? M : I, uint64_t(g));
            rRem -= g;
            hRem -= g;
        }
        if (rRem == 0 && ++ri < readCigar.size()) rRem = Cigar::getLength(readCigar[ri]);
        if (hRem == 0 && ++hi < hapCigar.size()) hRem = Cigar::getLength(hapCigar[hi]);
    }
    if (ri < readCigar.size()) {
        // The haplotype ended first: the rest of the read goes on as it is.
        for (bool first = true; ri < readCigar.size(); ++ri, first = false) {
            const uint32_t op = Cigar::getOp(readCigar[ri]);
            const int64_t len = first ? rRem : int64_t(Cigar::getLength(readCigar[ri]));
            if (len == 0) break;
            if (op == D && result.empty())
                sum += len;
            else
                put(result, op, uint64_t(len));
        }
    }
    if (&result != &out) out = std::move(result);
    return int32_t(sum);
}

// ---- assembled paths against the reference ----

const SMITHWATERMAN::Parameters pathAlignmentParameters(200, -150, -260, -11);

namespace {

// padInto copies this many letters from kPad, so the two must change together.
constexpr int32_t kPadLen = 10;
constexpr char kPad[] = "NNNNNNNNNN";

// Per-thread padded copies, grown as needed and reused: a window may be
// longer than a pool thread's stack allows, and no alignment allocates.
struct PadBuffers {
    std::vector<char> ref;
    std::vector<char> path;
};
thread_local PadBuffers tlsPad;

const char* padInto(std::vector<char>& buf, const char* bases, int32_t len)
{
    const size_t need = size_t(len) + 2 * kPadLen;
    if (buf.size() < need) buf.resize(need);
    std::memcpy(buf.data(), kPad, kPadLen);
    if (len > 0) std::memcpy(buf.data() + kPadLen, bases, size_t(len));
    std::memcpy(buf.data() + kPadLen + len, kPad, kPadLen);
    return buf.data();
}

// Needed before every alignment, since a second run may reuse the same result and cigar.
void resetResult(SMITHWATERMAN::SWAlignmentResult& res, Cigar& cigar)
{
    cigar.clear();
    res.cigar = &cigar;
    res.score = -1;
    res.alignmentOffset = -1;
    res.refEnd = -1;
    res.altEnd = -1;
    res.reserved = res.mark1000 = res.mark2000 = res.indelAmbiguous = 0;
}

bool failed(const SMITHWATERMAN::SWAlignmentResult& res)
{
    // Either sign means some reference or path bases were left out at an end.
    if (res.alignmentOffset > 0) return true;
    return std::any_of(res.cigar->begin(), res.cigar->end(), [](uint32_t e) { return Cigar::getOp(e) == S; });
}

// Unpads, fills the reference span to refLen and left-aligns.
void finishPathCigar(Cigar& cigar, const char* ref, int32_t refLen, const char* path, int32_t pathLen)
{
    trimCigar(cigar, kPadLen, kPadLen + pathLen);
    const int64_t s = int64_t(cigar.getReferenceLength());
    // A deletion placed inside the left pad is lost in the trim. If 97 of 100 reference bases
    // remain, a closing 3D restores the span.
    if (s < refLen) {
        if (!cigar.empty() && Cigar::getOp(cigar.back()) == D)
            cigar.back() = Cigar::makeElement(D, Cigar::getLength(cigar.back()) + uint64_t(refLen - s));
        else
            cigar.append(D, uint64_t(refLen - s));
    }
    leftAlignCigarSequentially(cigar, ref, path, 0, 0, cigar, false);
}

} // namespace

bool alignPathToReference(const char* ref, int32_t refLen, const char* path, int32_t pathLen, Cigar& out)
{
    if (pathLen == 0) {
        out.clear();
        out.append(D, uint64_t(refLen));
        return true;
    }
    const char* pr = padInto(tlsPad.ref, ref, refLen);
    const char* pa = padInto(tlsPad.path, path, pathLen);
    const int32_t prLen = refLen + 2 * kPadLen, paLen = pathLen + 2 * kPadLen;

    SMITHWATERMAN::SWOverhangOptions opts;
    opts.strategy = SMITHWATERMAN::ClipOverhangs;
    opts.fullMatrixFlags[0] = opts.fullMatrixFlags[1] = opts.fullMatrixFlags[2] = 1;
    opts.rerunIfAmbiguous = 0;
    opts.backOffPrefix = 1;
    SMITHWATERMAN::SWAlignmentResult res;
    resetResult(res, out);
    SMITHWATERMAN::alignWithOverhang(opts, res, pr, prLen, pa, paLen, pathAlignmentParameters);
    if (failed(res)) return false;
    // out is the cigar res points at. One indel between matches makes 3 elements and stands; from
    // 4 on, the plain aligner's result replaces the first.
    if (out.size() >= 4) {
        resetResult(res, out);
        SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::ClipOverhangs)
            .align(res, pr, prLen, pa, paLen, pathAlignmentParameters);
        if (failed(res)) return false;
    }
    finishPathCigar(out, ref, refLen, path, pathLen);
    return true;
}

std::vector<Cigar> alignPathsToReference(const char* ref, int32_t refLen, const std::vector<PathBases>& paths)
{
    const size_t n = paths.size();
    std::vector<Cigar> cigars(n);
    // Small sets are aligned one by one, second run included; larger ones get a single pass each.
    if (n <= 15) {
        for (size_t i = 0; i < n; ++i)
            if (!alignPathToReference(ref, refLen, paths[i].bases, paths[i].length, cigars[i])) cigars[i].clear();
        return cigars;
    }

    int32_t longest = 0;
    for (const PathBases& p : paths) longest = std::max(longest, p.length);
    // The loop below pads only into tlsPad.path, so this copy stays intact for the shared aligner.
    const char* pr = padInto(tlsPad.ref, ref, refLen);
    SMITHWATERMAN::SWMultipleAlignment aligner(SMITHWATERMAN::ClipOverhangs);
    aligner.setReference(pr, refLen + 2 * kPadLen, longest + 2 * kPadLen, pathAlignmentParameters);

    // Sorting indices keeps each path's slot, so results are stored through order[oi].
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const PathBases &x = paths[a], &y = paths[b];
        const int c = std::memcmp(x.bases, y.bases, size_t(std::min(x.length, y.length)));
        return c != 0 ? c < 0 : x.length < y.length;
    });

    for (size_t oi = 0; oi < n; ++oi) {
        const PathBases& p = paths[order[oi]];
        int32_t hint = -1;
        if (oi + 1 < n) {
            // Rows the next path shares with this one, counted from the end.
            const PathBases& next = paths[order[oi + 1]];
            const int32_t common = std::min(p.length, next.length);
            int32_t k = p.length;
            for (int32_t t = 0; t < common; ++t) {
                k = p.length - 1 - t;
                if (p.bases[k] != next.bases[next.length - 1 - t]) break;
            }
            hint = k + 1 + kPadLen;
        }
        Cigar& cigar = cigars[order[oi]];
        const char* pa = padInto(tlsPad.path, p.bases, p.length);
        SMITHWATERMAN::SWAlignmentResult res;
        resetResult(res, cigar);
        aligner.align(pa, p.length + 2 * kPadLen, res, hint);
        if (failed(res))
            cigar.clear();
        else
            finishPathCigar(cigar, ref, refLen, p.bases, p.length);
    }
    return cigars;
}
