/*
 * Realigns the read pairs of one group to a sequence made from the group itself, so that their
 * indels and clips fall in the same places. The entry function picks a representative by comparing
 * breakpoint signatures, then takes one of two paths: overlapping mates are merged into a fragment
 * template, otherwise each side is aligned to its representative's bases. Both paths use align,
 * which pins one end with an anchor that stripAnchor removes again. New reads are owned by out
 * while pairs holds bare pointers, so out has to outlive the use of pairs.
 */
#include "algo/umi/realign/local_realign.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/base/umi.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

using SMITHWATERMAN::Parameters;

// ---- scoring ----------------------------------------------------------------------------------

// Rows and columns A, C, G, T, Z, other. Z only meets Z: it pins an anchor
// (10000) and can never be placed against anything else (-10000).
void fillMatrix(int32_t* m, int32_t same, int32_t diff, int32_t otherOther)
{
    // Both matrices score other against other like a match, so an anchor of N letters earns as
    // much as equally many matching bases. N against a real base scores 0, which keeps unfilled
    // template positions neutral.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            int32_t v;
            if (i == 4 || j == 4)
                v = (i == 4 && j == 4) ? 10000 : -10000;
            else if (i == 5 && j == 5)
                v = otherOther;
            else if (i == 5 || j == 5)
                v = 0;
            else
                v = i == j ? same : diff;
            m[i * 6 + j] = v;
        }
}

// The matrices hold the base scores. w_matrix is set from arrays in this same object, so scoring()
// hands out one static instance by reference and the arrays live as long as the parameters that
// use them.
struct Scoring {
    int32_t mergeMatrix[36];
    int32_t readMatrix[36];
    Parameters merge{0, 0, -6, -1};
    Parameters readShort{0, 0, -12, -2}; // the longest indel met is at most 7 bases
    Parameters readLong{0, 0, -12, -1};
    Scoring()
    {
        fillMatrix(mergeMatrix, 1, -2, 1);
        fillMatrix(readMatrix, 2, -8, 2);
        for (Parameters* p : {&merge, &readShort, &readLong}) p->setAlphabet("ACGTZ");
        merge.w_matrix = mergeMatrix;
        readShort.w_matrix = readMatrix;
        readLong.w_matrix = readMatrix;
    }
};

const Scoring& scoring()
{
    static const Scoring s;
    return s;
}

bool dbgSw()
{
    static const bool on = std::getenv("dbg_sw") != nullptr;
    return on;
}

// ---- read helpers -----------------------------------------------------------------------------

uint32_t cigarAt(const Read* r, int i) { return bam_cigar_word(r->cigar, size_t(i)); }

struct Clips {
    uint32_t lead = 0, trail = 0;
};

Clips softClips(const Read* r)
{
    Clips c;
    r->getSoftClips(c.lead, c.trail);
    return c;
}

bool isReverse(const Read* r) { return (r->flag & 0x10) != 0; }
bool isUnmapped(const Read* r) { return (r->flag & 0x4) != 0; }
// The position the first read base would have if the clip were aligned: pos 100 with 5S gives 95.
// It falls below zero when the clip is longer than pos.
int64_t clipStart(const Read* r) { return int64_t(r->pos) - int64_t(softClips(r).lead); }
int64_t clipEnd(const Read* r) { return int64_t(r->end) + int64_t(softClips(r).trail); }

// Without qualities the sum is 0. The bytes are added as unsigned so that a high value cannot
// count as negative.
int64_t qualSum(Read* r)
{
    const char* q = r->getQuals();
    int64_t s = 0;
    for (int32_t i = 0; q && i < r->l_qseq; ++i) s += uint8_t(q[i]);
    return s;
}

// Soft clips and matches from one end, hard clips skipped, stopping at the
// first other operation.
int64_t clipAndMatchLength(const Read* r, bool fromEnd)
{
    // Tells how far read offset and reference position advance in step from that end: for
    // 5S20M3D10M, 25 from the front and 10 from the back. An insertion ends the count too.
    int64_t n = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t c = cigarAt(r, fromEnd ? r->n_cigar - 1 - k : k);
        const uint32_t op = bam_cigar_op(c);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP && op != BAM_CMATCH && op != BAM_CEQUAL && op != BAM_CDIFF) break;
        n += bam_cigar_oplen(c);
    }
    return n;
}

std::string tagText(Read* r, const char tag[2])
{
    bam1_t rec{};
    r->toBam(&rec);
    const uint8_t* t = bam_find_tag(&rec, tag);
    const char* v = t ? bam_tag_string(t) : nullptr;
    // Copied before rec.data is freed, because v points into that record. An absent tag gives an
    // empty string.
    std::string s = v ? std::string(v) : std::string();
    std::free(rec.data);
    return s;
}

std::string cigarText(const std::vector<uint32_t>& ops)
{
    std::string s;
    for (uint32_t c : ops) s += std::to_string(c >> 4) + "MIDNSHP=XB"[c & 0xf];
    return s.empty() ? "*" : s;
}

// ---- signatures -------------------------------------------------------------------------------

struct AlignSignature {
    // Signed keys: a clip boundary at the alignment's edge is stored negative, an operation start
    // inside it positive. Reverse reads are moved by 2147483647 so that equal positions on the two
    // strands do not meet.
    std::set<int64_t> breakpoints;
    uint32_t leadClipStrands = 0, trailClipStrands = 0;
    int32_t leadClipTotal = 0, trailClipTotal = 0;
    uint32_t distanceSum = 0;
};

// A forward read at 100 with 5S10M2D8M4S yields -100 for the leading clip, 110 and 112 for the
// edges of the deletion and -120 for the trailing clip. A start without a clip leaves no key, so a
// plain match has no breakpoints. With a null window a clip counts wherever it lies.
void addSignature(AlignSignature& sig, const Read* r, const RealignWindow* window)
{
    const Clips c = softClips(r);
    sig.leadClipTotal += int32_t(c.lead);
    sig.trailClipTotal += int32_t(c.trail);
    const uint32_t bit = isReverse(r) ? 2 : 1;
    const int64_t offset = isReverse(r) ? 2147483647 : 0;
    const int64_t start = r->pos, end = r->end;
    if (c.lead > 0 && (!window || (window->start < start && start - int64_t(c.lead) < window->end)))
        sig.leadClipStrands |= bit;
    int64_t d = start;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigarAt(r, k));
        if (op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP) continue;
        if (d == start) {
            if (c.lead > 0) sig.breakpoints.insert(-(d + offset));
        } else {
            sig.breakpoints.insert(d + offset);
        }
        if (bam_op_consumes_ref(op)) d += bam_cigar_oplen(cigarAt(r, k));
    }
    if (c.trail > 0) {
        sig.breakpoints.insert(d == end ? -(end + offset) : d + offset);
        // The trailing clip counts when its own span [end, end + T) meets the window.
        if (!window || (window->start < end + int64_t(c.trail) && end < window->end)) sig.trailClipStrands |= bit;
    }
}

// This is the size of the union, not the number of differences: two equal sets of three keys give
// 3, two disjoint ones give 6. Summed over the group it favours signatures that share their keys
// and have few of their own.
int64_t signatureDistance(const AlignSignature& a, const AlignSignature& b)
{
    int64_t common = 0;
    for (int64_t k : a.breakpoints) common += b.breakpoints.count(k);
    return int64_t(a.breakpoints.size() + b.breakpoints.size()) - common;
}

// The indices of the signatures closest to all others (smallest key), and
// whether no signature has a breakpoint at all (then every index).
std::vector<size_t> chooseConsensusSignatures(std::vector<AlignSignature>& sigs, bool& trivial)
{
    std::vector<size_t> chosen;
    trivial = true;
    bool any = false;
    for (const auto& s : sigs) any |= !s.breakpoints.empty();
    // An empty list ends here too, with trivial true and no index chosen.
    if (!any) {
        for (size_t i = 0; i < sigs.size(); ++i) chosen.push_back(i);
        return chosen;
    }
    trivial = false;
    // The work grows with the square of the number of signatures, so the first 200 take part;
    // later ones are neither compared nor chosen.
    const size_t n = std::min<size_t>(sigs.size(), 200);
    std::vector<int64_t> keys(n);
    for (size_t j = 0; j < n; ++j) {
        int64_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            if (i != j) sum += signatureDistance(sigs[i], sigs[j]);
        sigs[j].distanceSum = uint32_t(sum);
        const int64_t strands = __builtin_popcount(sigs[j].leadClipStrands & 3) +
                                __builtin_popcount(sigs[j].trailClipStrands & 3);
        // One integer orders by distance sum, then clipped strands, clipped bases and number of
        // breakpoints. The fields stay apart while clipped bases and breakpoints are each below
        // 4096. Distance 10, one strand, 5 clipped bases and 2 breakpoints give 10 * 2^32 + 2^24 +
        // 20480 + 2.
        keys[j] = int64_t(sigs[j].breakpoints.size()) + 4096 * int64_t(sigs[j].leadClipTotal + sigs[j].trailClipTotal) +
                  (int64_t(1) << 24) * strands + (int64_t(1) << 32) * int64_t(sigs[j].distanceSum);
    }
    const int64_t best = *std::min_element(keys.begin(), keys.end());
    for (size_t j = 0; j < n; ++j)
        if (keys[j] == best) chosen.push_back(j);
    return chosen;
}

// ---- new records ------------------------------------------------------------------------------

// Builds records of realigned reads; one scratch record serves every call.
class RecordMaker {
public:
    // Both records keep their data between calls of make and release it here, so a RecordMaker
    // must not be copied.
    ~RecordMaker()
    {
        std::free(scratch_.data);
        std::free(source_.data);
    }
    // The read at start with the given CIGAR, everything else copied; null
    // when the CIGAR does not cover the read's bases exactly.
    std::unique_ptr<Read> make(Read* r, int64_t start, const std::vector<uint32_t>& cigar)
    {
        int64_t qlen = 0, rlen = 0;
        for (uint32_t c : cigar) {
            if (bam_op_consumes_query(c & 0xf)) qlen += c >> 4;
            if (bam_op_consumes_ref(c & 0xf)) rlen += c >> 4;
        }
        // Keeps a CIGAR that disagrees with the sequence away from bam_build: 60M for a read of 62
        // bases gives null, and so does an end beyond the 32-bit position range.
        if (qlen != r->l_qseq || cigar.empty() || start < 0 || start + rlen > INT32_MAX) return nullptr;
        r->toBam(&source_);
        const int end = int(start + std::max<int64_t>(rlen, 1));
        if (bam_build(&scratch_, bam_qname(&source_), int(source_.l_qname) - 1, source_.flag, source_.tid, int(start), end,
                      source_.mapq, int(cigar.size()), cigar.data(), source_.mtid, source_.mpos, source_.isize,
                      r->l_qseq, r->getBases(), r->getQuals(), source_.l_aux, bam_aux(&source_)) != 0)
            return nullptr;
        return std::make_unique<BAMRead>(&scratch_, r->source, 0);
    }

private:
    bam1_t scratch_{};
    bam1_t source_{};
};

// ---- debug pictures ---------------------------------------------------------------------------

void printPairs(FILE* f, const char* label, const std::vector<ReadPair>& pairs)
{
    for (const auto& [a, b] : pairs)
        std::fprintf(f, "%s: %s\t%d\t%s\t%d\t%s\n", label, a ? a->qname : "", a ? a->pos : -1,
                     a ? a->cigarString().c_str() : "*", b ? b->pos : -1, b ? b->cigarString().c_str() : "*");
}

// ---- the realignment state of one call --------------------------------------------------------

struct Realigner {
    // Brace-initialised in local_realign_readpairs, so the order of the fields matters there. The
    // references write through to the caller's window, pairs and out.
    const UMIParam& param;
    RealignWindow& window;
    std::vector<ReadPair>& pairs;
    std::vector<std::unique_ptr<Read>>& out;
    const Parameters* readParams = nullptr;
    RecordMaker maker;

    // A mate realigned against ref (or the failure), tried with ctx first
    // and then with the local strategy and no anchor room.
    int alignMate(RealignContext& ctx, RealignContext& local, Read* r, const char* ref, int32_t refLen, int32_t pad,
                  bool anchorAtEnd, RealignContext*& used)
    {
        // used names the context whose cigar and offset hold the result; the caller reads them
        // before that context aligns again. Without an anchor the second attempt can succeed where
        // the pinned end did not fit.
        used = &ctx;
        if (align(ctx, ref, refLen, r->getBases(), r->l_qseq, pad, anchorAtEnd, nullptr) == 0) return 0;
        used = &local;
        return align(local, ref, refLen, r->getBases(), r->l_qseq, 0, anchorAtEnd, nullptr);
    }

    void outlier(Read* r)
    {
        std::fprintf(stderr, "outlier read tag %s\n", tagText(r, param.umi_tag.c_str()).c_str());
    }

    // The result of one mate: a new read, or why there is none.
    enum class Outcome { Realigned, Failed, Outlier };
    Outcome newRead(Read* r, int64_t origin, const RealignContext& ctx, std::unique_ptr<Read>& made)
    {
        // ctx.offset counts from the first base of the sequence aligned to, whose reference
        // position is origin. A start below zero makes the callers keep the pair in its old form,
        // whereas Failed makes them drop it.
        const int64_t start = origin + ctx.offset;
        if (start < 0) {
            outlier(r);
            return Outcome::Outlier;
        }
        made = maker.make(r, start, ctx.cigar);
        return made ? Outcome::Realigned : Outcome::Failed;
    }

    bool anyClip(const ReadPair& p)
    {
        for (const Read* r : {p.first, p.second}) {
            if (!r) continue;
            const Clips c = softClips(r);
            if (c.lead || c.trail) return true;
        }
        return false;
    }

    int overlapRealign(const ReadPair& rep, int overlapCount);
    int nonOverlapRealign(Read* rep1, Read* rep2);
};

// Query offsets of the overlap [ovStart, ovEnd) in r, walking from its
// clip-extended start: qStart before the overlap, qEnd to its end, and the
// deleted bases inside it.
void overlapWalk(const Read* r, int64_t ovStart, int64_t ovEnd, int64_t& qStart, int64_t& qEnd, int64_t& del)
{
    // For pos 100, 5S20M and the overlap [105, 120) the walk starts at 95: the clip adds 5 to both
    // offsets, the match adds 5 to qStart and 20 to qEnd, so the overlap is read bases [10, 25).
    qStart = qEnd = del = 0;
    int64_t cursor = clipStart(r);
    for (int k = 0; k < r->n_cigar && cursor < ovEnd; ++k) {
        const uint32_t c = cigarAt(r, k);
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (op == BAM_CHARD_CLIP) continue;
        const bool query = bam_op_consumes_query(op);
        if (op != BAM_CSOFT_CLIP && !bam_op_consumes_ref(op)) {
            if (query) qEnd += len; // an insertion inside the walk
            continue;
        }
        const int64_t opEnd = cursor + len;
        if (query) {
            if (opEnd <= ovStart)
                qStart += len;
            else if (cursor < ovStart)
                qStart += ovStart - cursor;
        }
        // A deletion that reaches into the overlap counts with its full length, even if part of it
        // lies outside. It moves the cursor but neither read offset.
        if (op == BAM_CDEL && opEnd > ovStart && cursor < ovEnd) del += len;
        if (query) qEnd += opEnd <= ovEnd ? len : ovEnd - cursor;
        cursor = opEnd;
    }
}

// The template is U up to the overlap's end followed by the bases of R beyond it; aligning the two
// overlap parts settles where R continues. The returns before the template is built leave pairs,
// window and out untouched.
int Realigner::overlapRealign(const ReadPair& rep, int overlapCount)
{
    Read* U = rep.first;
    Read* R = rep.second;
    // With mates on opposite strands U becomes the forward one, which starts the fragment, and R
    // the reverse one, which ends it. Mates on one strand keep their order.
    if (isReverse(rep.first) && !isReverse(rep.second)) std::swap(U, R);
    const int64_t ovStart = std::max<int64_t>(U->pos, R->pos), ovEnd = std::min<int64_t>(U->end, R->end);
    int64_t uStart, uEnd, uDel, rStart, rEnd, rDel;
    overlapWalk(U, ovStart, ovEnd, uStart, uEnd, uDel);
    overlapWalk(R, ovStart, ovEnd, rStart, rEnd, rDel);
    const int64_t uLenAll = U->l_qseq, rLenAll = R->l_qseq;
    // Each part is widened by as many bases as its own deletions removed from the overlap, R's to
    // the right and U's to the left. With rLenAll 100, rEnd 60 and rDel 2, rTail is 38 and R's
    // part ends before base 62.
    const int64_t rTail = std::max<int64_t>(0, rLenAll - rEnd - rDel);
    const int64_t uFrom = std::max<int64_t>(0, uStart - uDel);
    const int64_t rLen = rLenAll - rTail - rStart, uLen = uEnd - uFrom;
    const char* uBases = U->getBases();
    const char* rBases = R->getBases();
    const Clips uc = softClips(U), rc = softClips(R);
    const std::string xr = tagText(rep.first, "XR");

    // Spans the reads with their clips; it serves the debug pictures only.
    RealignWindow display{INT64_MAX, INT64_MIN};
    for (const auto& [a, b] : pairs)
        for (const Read* r : {a, b})
            if (r) {
                display.start = std::min(display.start, clipStart(r));
                display.end = std::max(display.end, clipEnd(r));
            }
    if (param.debug > 2) {
        if (!xr.empty()) std::fprintf(stderr, "XR %s raw data\n", xr.c_str());
        for (const auto& [a, b] : pairs)
            for (Read* r : {isReverse(a) ? b : a, isReverse(a) ? a : b})
                if (r) printReadLayout(stderr, display, r);
    }

    // Mate merge: R's part against U's part.
    if (rStart < 0 || rLen <= 0 || uLen <= 0 || uFrom + uLen > uLenAll || rStart + rLen > rLenAll) return overlapCount;
    RealignContext merge(0, &scoring().merge);
    int32_t clip = 0;
    // The anchor grows with the gaps to be bridged: uDel 0, rDel 2 and parts of 60 and 62 bases
    // give 2 + 2 + 10 = 14. It sits at the end when R has no deletion in the overlap, otherwise at
    // the start.
    const int32_t pad = int32_t(std::max(uDel, rDel) + std::abs(rLen - uLen) + 10);
    if (align(merge, uBases + uFrom, int32_t(uLen), rBases + rStart, int32_t(rLen), pad, rDel == 0, &clip) != 0)
        return overlapCount;
    const auto& mc = merge.cigar;
    const size_t n = mc.size();
    // h counts the U bases near the end of the overlap that R's part skips, g the R bases in the
    // soft clip nearest the CIGAR's end.
    int64_t h = 0, g = 0;
    if (n >= 1 && (mc[n - 1] & 0xf) == BAM_CDEL)
        h = mc[n - 1] >> 4;
    else if (n >= 2 && (mc[n - 2] & 0xf) == BAM_CDEL)
        h = mc[n - 2] >> 4;
    for (size_t k = n; k-- > 0;)
        if ((mc[k] & 0xf) == BAM_CSOFT_CLIP) {
            g = mc[k] >> 4;
            break;
        }
    // A deletion before the last match counts as an end gap only if those m bases fit at its start
    // as well. If U's part ends in ACTAC and R's in AC, with ACT deleted, the AC also fits at the
    // front of the gap and h stays 3. Otherwise the deletion is internal and h becomes 0.
    if (h >= 1 && n >= 1 && (mc[n - 1] & 0xf) == BAM_CMATCH) {
        const int64_t m = mc[n - 1] >> 4;
        const bool inside = rLen - m >= 0 && uLen - h - m >= 0;
        if (!inside || std::memcmp(rBases + rStart + rLen - m, uBases + uFrom + uLen - h - m, size_t(m)) != 0) h = 0;
    }
    // g and clip are R bases beyond U's part, h takes back U bases that R does not reach. uEnd 80,
    // rTail 20 and g 3, with clip and h 0, give a template of 103 bases.
    const int64_t tailExtra = g + clip - h;
    const int64_t tlen = uEnd + rTail + tailExtra;
    if (tlen <= 0) return overlapCount;

    // The fragment template; index 0 is U's clip-extended start.
    std::string tmpl(size_t(tlen), 'N');
    // U fills the template from its leading clip to the end of the overlap. Positions that neither
    // mate fills stay N.
    std::memcpy(tmpl.data(), uBases, size_t(std::min(tlen, std::min(uEnd, uLenAll))));
    const int64_t uOrigin = clipStart(U), rOrigin = clipStart(R);
    // U's leading clip gives way to R's bases where R is aligned before U starts.
    // clipAndMatchLength demands that R has no indel up to that point, since p - rOrigin is the
    // read offset only while both advance in step.
    if (uc.lead > 0 && rStart > 0 && int64_t(rc.lead) < rStart) {
        const int64_t from = std::max(uOrigin, int64_t(R->pos)), to = std::min<int64_t>(U->pos, rOrigin + rStart);
        if (from < to && to <= rOrigin + clipAndMatchLength(R, false))
            for (int64_t p = from; p < to; ++p)
                if (p - uOrigin < tlen && p - rOrigin < rLenAll) tmpl[size_t(p - uOrigin)] = rBases[p - rOrigin];
    }
    // The last bases of R follow U's last overlap base. A negative tailExtra shortens the stretch:
    // rTail 20 with h 4 leaves 16.
    const int64_t tail = rTail + tailExtra;
    if (tail > 0) {
        const int64_t src = rLenAll - rTail - tailExtra;
        for (int64_t i = 0; i < tail; ++i)
            if (uEnd + i < tlen && src + i >= 0 && src + i < rLenAll) tmpl[size_t(uEnd + i)] = rBases[src + i];
    }
    // The mirror case: R's trailing clip gives way to U's bases where U is aligned past the
    // overlap. src counts back from U's clip-extended end, which is right only if no indel lies
    // between there and from.
    const int64_t uAfter = uLenAll - uEnd;
    if (uAfter > 0 && rc.trail > 0 && int64_t(uc.trail) < uAfter) {
        const int64_t uClipEnd = clipEnd(U), rClipEnd = clipEnd(R);
        const int64_t from = std::max(uClipEnd - uAfter, rClipEnd - tail), to = std::min<int64_t>(rClipEnd, U->end);
        if (from < to && from > uClipEnd - clipAndMatchLength(U, true)) {
            const int64_t src = uLenAll - (uClipEnd - from);
            for (int64_t i = 0; i < to - from; ++i)
                if (uEnd + i < tlen && src + i >= 0 && src + i < uLenAll) tmpl[size_t(uEnd + i)] = uBases[src + i];
        }
    }
    // Positions on the template are reference positions from U's
    // clip-extended start, where its first base lies.
    const RealignWindow tw{uOrigin, uOrigin + tlen};

    // Every pair against the template.
    RealignContext plain(0, readParams), local(4, readParams);
    // One clip in the representative sends every mate to the local context, since the template may
    // then contain clipped bases.
    const bool repClipped = anyClip(rep);
    std::vector<ReadPair> kept;
    for (const ReadPair& p : pairs) {
        std::unique_ptr<Read> made[2];
        bool ok = true, outlying = false;
        for (int m = 0; m < 2 && ok && !outlying; ++m) {
            Read* r = m == 0 ? p.first : p.second;
            // A pair with a missing mate is not carried over.
            if (!r) {
                ok = false;
                break;
            }
            const Clips c = softClips(r);
            RealignContext* used = nullptr;
            // The first mate is pinned at its start and the second at its end, so trail and lead
            // are the ends free to move. A clip there also lengthens the anchor: 5 clipped bases
            // give 15.
            const bool clipped = (m == 0 ? c.trail : c.lead) > 0 || repClipped;
            const int32_t pad = int32_t((m == 0 ? c.trail : c.lead) + 10);
            if (alignMate(clipped ? local : plain, local, r, tmpl.data(), int32_t(tlen), pad, m == 1, used) != 0) {
                ok = false;
                break;
            }
            const Outcome o = newRead(r, uOrigin, *used, made[m]);
            ok = o == Outcome::Realigned;
            outlying = o == Outcome::Outlier;
        }
        if (outlying) {
            kept.push_back(p); // stays as it was
        } else if (ok) {
            // The pointers are stored before ownership moves to out; the move does not change the
            // addresses. A pair with one failed mate loses its other new read too, as made goes
            // out of scope.
            kept.emplace_back(made[0].get(), made[1].get());
            out.push_back(std::move(made[0]));
            out.push_back(std::move(made[1]));
        } else if (param.debug > 1) {
            std::fprintf(stderr, "skipped read_pairs: %s\n", p.first ? p.first->qname : "");
        }
    }
    pairs.swap(kept);
    // From here on the window is the template's span on the reference, no longer the one passed
    // in.
    window = tw;

    if (param.debug > 1 && !xr.empty()) {
        std::fprintf(stderr, "XR %s realigned data rlen %d %ld %ld\n", xr.c_str(), int(tlen), long(window.start),
                     long(window.end));
        printPairs(stderr, "new read_pairs", pairs);
        const int64_t indent = std::max<int64_t>(0, window.start - std::min(display.start, window.start));
        const RealignWindow origin{std::min(display.start, window.start), 0};
        std::fprintf(stderr, "%*sREF\n%*s%s\n", int(indent), "", int(indent), "", tmpl.c_str());
        for (const auto& [a, b] : pairs)
            for (Read* r : {isReverse(a) ? b : a, isReverse(a) ? a : b})
                if (r) printReadLayout(stderr, origin, r);
    }
    return overlapCount;
}

// Handles first and second mates separately, each side against the bases of its own
// representative. The caller's window is not changed.
int Realigner::nonOverlapRealign(Read* rep1, Read* rep2)
{
    // Mate windows from the representatives' 5' ends.
    Read* reps[2] = {rep1, rep2};
    RealignWindow mateWindow[2];
    for (int k = 0; k < 2; ++k) {
        int64_t lo = INT64_MAX, hi = INT64_MIN, maxLen = 0;
        for (const ReadPair& p : pairs) {
            const Read* r = k == 0 ? p.first : p.second;
            if (!r) continue;
            // Taken before the unmapped test: such a read has no position to add, but its length
            // still widens the window.
            maxLen = std::max<int64_t>(maxLen, r->l_qseq);
            if (isUnmapped(r)) continue;
            lo = std::min(lo, clipStart(r));
            hi = std::max(hi, clipEnd(r));
        }
        const int64_t span = lo <= hi ? hi - lo : 0;
        int64_t origin = 0;
        Read* P = reps[k];
        if (P && !isUnmapped(P)) {
            const Clips c = softClips(P);
            // The 5' base of a reverse read lies at its end, so the length is counted back from
            // there: end 200, 5 clipped and 100 bases give 105. A forward read at 100 with 5
            // clipped gives 95. Either way the read's own indels do not shift the 5' end.
            origin = std::max<int64_t>(0, isReverse(P) ? int64_t(P->end) + c.trail - P->l_qseq
                                                       : int64_t(P->pos) - int64_t(c.lead));
        }
        mateWindow[k] = {origin, origin + std::max(span, maxLen)};
    }

    RealignContext plain(0, readParams), local(4, readParams);
    std::vector<ReadPair> kept;
    for (const ReadPair& p : pairs) {
        std::unique_ptr<Read> made[2];
        // Starts with the old reads, so a missing or unmapped mate passes through unchanged when
        // the other one is realigned.
        Read* result[2] = {p.first, p.second};
        bool ok = true, outlying = false;
        for (int k = 0; k < 2 && ok && !outlying; ++k) {
            Read* r = k == 0 ? p.first : p.second;
            Read* P = reps[k];
            if (!r || isUnmapped(r)) continue; // handled as it is
            const int64_t origin = mateWindow[k].start;
            // The representative is the sequence the others are aligned to, so it becomes one
            // match over its whole length, clips and indels included: 100 bases give 100M at
            // origin.
            if (r == P) {
                made[k] = maker.make(r, origin, {uint32_t(r->l_qseq) << 4 | BAM_CMATCH});
                ok = made[k] != nullptr;
                result[k] = made[k].get();
                continue;
            }
            // Without a representative on this side there is nothing to align the read to, and the
            // pair is dropped.
            if (!P) {
                ok = false;
                break;
            }
            const Clips c = softClips(r), pc = softClips(P);
            RealignContext* used = nullptr;
            int rc;
            // The pinned end is the start of a forward read and the end of a reverse one. The
            // reverse case adds no 10 extra bases, so without clips at that end it runs with no
            // anchor.
            if (!isReverse(r)) {
                const int32_t pad = int32_t(std::max(c.lead, pc.lead) + 10);
                rc = alignMate((c.trail || pc.trail) ? local : plain, local, r, P->getBases(), P->l_qseq, pad, false, used);
            } else {
                const int32_t pad = int32_t(std::max(c.trail, pc.trail));
                rc = alignMate((c.lead || pc.lead) ? local : plain, local, r, P->getBases(), P->l_qseq, pad, true, used);
            }
            if (rc != 0) {
                ok = false;
                break;
            }
            const Outcome o = newRead(r, origin, *used, made[k]);
            ok = o == Outcome::Realigned;
            outlying = o == Outcome::Outlier;
            result[k] = made[k].get();
        }
        if (outlying) {
            kept.push_back(p);
        } else if (ok) {
            kept.emplace_back(result[0], result[1]);
            for (auto& m : made)
                if (m) out.push_back(std::move(m));
        } else if (param.debug > 1) {
            std::fprintf(stderr, "skipped read_pairs: %s\n", p.first ? p.first->qname : "");
        }
    }
    pairs.swap(kept);

    if (param.debug > 1) {
        const std::string xr = !pairs.empty() && pairs[0].first ? tagText(pairs[0].first, "XR") : std::string();
        if (!xr.empty())
            std::fprintf(stderr, "%s coords: %ld %ld %ld %ld\n", xr.c_str(), long(mateWindow[0].start),
                         long(mateWindow[0].end), long(mateWindow[1].start), long(mateWindow[1].end));
        printPairs(stderr, "new non-ovlp read_pairs", pairs);
        const RealignWindow origin{std::min(mateWindow[0].start, mateWindow[1].start), 0};
        for (int k = 0; k < 2; ++k)
            for (const ReadPair& p : pairs)
                if (Read* r = k == 0 ? p.first : p.second) printReadLayout(stderr, origin, r);
    }
    // This path runs only when no pair overlaps, so 0 is the overlap count.
    return 0;
}

} // namespace

// ---- align ------------------------------------------------------------------------------------

RealignContext::RealignContext(int32_t s, const Parameters* p)
    : strategy(s), params(p), result(&rawCigar), aligner(s)
{
}

// Turns an alignment of the padded sequences into one of the bare ones. A fully matched front
// anchor needs no change of offset, since both sequences lose the same l bases. After false, c and
// offset may be half edited and have to be discarded.
bool stripAnchor(std::vector<uint32_t>& c, int32_t& offset, int32_t l, bool anchorAtEnd, int32_t* clipOut)
{
    if (clipOut) *clipOut = 0;
    if (c.empty()) return false;
    if (l <= 0) return true;
    auto op = [](uint32_t e) { return e & 0xf; };
    auto len = [](uint32_t e) { return int32_t(e >> 4); };
    // The free end may not start or end in a gap of the sequence.
    if (anchorAtEnd) {
        // Leading deleted bases pair with no read base, so the alignment begins after them: offset
        // 3 with 2D50M becomes 5 with 50M. At the other end a deletion is dropped without touching
        // offset, as the start does not move.
        if (op(c.front()) == BAM_CDEL) {
            offset += len(c.front());
            c.erase(c.begin());
        } else if (op(c.front()) == BAM_CINS) {
            c.front() = uint32_t(len(c.front())) << 4 | BAM_CSOFT_CLIP;
        }
    } else {
        if (op(c.back()) == BAM_CDEL)
            c.pop_back();
        else if (op(c.back()) == BAM_CINS)
            c.back() = uint32_t(len(c.back())) << 4 | BAM_CSOFT_CLIP;
    }
    if (c.empty()) return false;
    // The anchored end: a partly clipped anchor, then the matched rest of it.
    int32_t strip = l;
    const uint32_t at = anchorAtEnd ? c.back() : c.front();
    // With a front anchor of l = 12, 4S58M at offset 4 gives k = 4: offset returns to 0, 8 matched
    // anchor bases remain to strip and 50M is left. A clip of l bases or more is refused by the
    // match test below.
    if ((op(at) == BAM_CINS || op(at) == BAM_CSOFT_CLIP) && len(at) < l) {
        const int32_t k = len(at);
        if (anchorAtEnd) {
            if (clipOut) *clipOut = k;
            c.pop_back();
        } else {
            offset -= k;
            c.erase(c.begin());
        }
        strip = l - k;
    }
    if (c.empty()) return false;
    // The rest of the anchor has to lie inside one match; a gap within it would mean that the
    // pinned end has slipped.
    uint32_t& m = anchorAtEnd ? c.back() : c.front();
    if (op(m) != BAM_CMATCH) return false;
    const int32_t rest = len(m) - strip;
    if (rest < 0) return false;
    if (rest > 0) {
        m = uint32_t(rest) << 4 | BAM_CMATCH;
    } else if (anchorAtEnd) {
        c.pop_back();
    } else {
        c.erase(c.begin());
    }
    return !c.empty();
}

// Puts the same anchor on both sequences at one end, which holds that end in place while the other
// may move. On 0, ctx holds the bare CIGAR, the offset on ref and the reference span until its
// next use. On -1 its contents are no result.
int align(RealignContext& ctx, const char* ref, int32_t refLen, const char* seq, int32_t seqLen, int32_t pad,
          bool anchorAtEnd, int32_t* clipOut)
{
    if (refLen <= 0 || seqLen <= 0) return -1;
    if (clipOut) *clipOut = 0;
    // Above 999 a single Z takes over; it scores 10000 against itself, so a long pad does not
    // enlarge the alignment. A pad of 1000 gives l = 1, a negative or zero one no anchor.
    const std::string anchor = pad > 999 ? std::string("Z") : std::string(size_t(std::max(pad, 0)), 'N');
    const int32_t l = int32_t(anchor.size());
    ctx.refBuffer.assign(ref, size_t(refLen));
    ctx.seqBuffer.assign(seq, size_t(seqLen));
    if (anchorAtEnd) {
        ctx.refBuffer += anchor;
        ctx.seqBuffer += anchor;
    } else {
        ctx.refBuffer.insert(0, anchor);
        ctx.seqBuffer.insert(0, anchor);
    }
    ctx.result.reset();
    ctx.aligner.align(ctx.result, ctx.refBuffer.data(), int32_t(ctx.refBuffer.size()), ctx.seqBuffer.data(),
                      int32_t(ctx.seqBuffer.size()), *ctx.params);
    ctx.cigar.assign(ctx.rawCigar.begin(), ctx.rawCigar.end());
    ctx.offset = ctx.result.alignmentOffset;
    // An alignment always has operations; an engine that returns none has
    // failed, and the read stays as it was.
    if (ctx.cigar.empty()) return -1;
    auto& c = ctx.cigar;
    auto op = [](uint32_t e) { return e & 0xf; };
    auto len = [](uint32_t e) { return int32_t(e >> 4); };
    if (l > 0 && !stripAnchor(c, ctx.offset, l, anchorAtEnd, clipOut)) {
        // Only an anchored end that is no match is worth a picture.
        if (dbgSw() && !c.empty() && op(anchorAtEnd ? c.back() : c.front()) != BAM_CMATCH) {
            static std::atomic<int> counter{0};
            const int id = ++counter;
            const Parameters& p = *ctx.params;
            std::fprintf(stderr, "dbg_sw: >ref%d %d %d,%d,%d,%d 1024\n", id, ctx.strategy, p.match, p.mismatch, p.open,
                         p.extend);
            std::fprintf(stderr, "dbg_sw: %s\n", ctx.refBuffer.c_str());
            std::fprintf(stderr, "dbg_sw: >seq%d %s %d,%d,%d,%d\n", id, cigarText(c).c_str(), ctx.offset,
                         ctx.result.score, ctx.result.refEnd, ctx.result.altEnd);
            std::fprintf(stderr, "dbg_sw: %s\n", ctx.seqBuffer.c_str());
        }
        return -1;
    }
    if (c.size() == 1 && op(c[0]) == BAM_CSOFT_CLIP) {
        // A base or two that cannot score above zero still lie where they lie.
        if (refLen > 2 || refLen != seqLen) return -1;
        // Reached with equal lengths of 1 or 2: two bases against two become 2M at offset 0.
        c[0] = uint32_t(refLen) << 4 | BAM_CMATCH;
        ctx.offset = 0;
    }
    if (c.empty()) return -1;
    int32_t span = 0;
    for (uint32_t e : c)
        if (bam_op_consumes_ref(op(e))) span += len(e);
    ctx.refSpan = span;
    return 0;
}

// ---- the entry --------------------------------------------------------------------------------

int local_realign_readpairs(const UMIParam& param, RealignWindow& window, std::vector<ReadPair>& pairs,
                            std::vector<std::unique_ptr<Read>>& out)
{
    // Holds indices into pairs, so sigs[j] belongs to pairs[overlapping[j]]. A pair with a missing
    // mate counts as not overlapping.
    std::vector<size_t> overlapping;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (pairs[i].first && pairs[i].second && readsOverlap(pairs[i].first, pairs[i].second)) overlapping.push_back(i);
    const int overlapCount = int(overlapping.size());

    ReadPair rep{nullptr, nullptr};
    Read* rep1 = nullptr;
    Read* rep2 = nullptr;
    if (overlapCount > 0) {
        std::vector<AlignSignature> sigs(overlapping.size());
        for (size_t j = 0; j < overlapping.size(); ++j) {
            // Both mates feed one signature, so pairs are compared as a whole.
            addSignature(sigs[j], pairs[overlapping[j]].first, &window);
            addSignature(sigs[j], pairs[overlapping[j]].second, &window);
        }
        bool trivial = false;
        const std::vector<size_t> chosen = chooseConsensusSignatures(sigs, trivial);
        // With no breakpoint anywhere and no pair outside the overlapping ones there is nothing to
        // bring into line. If some pair does not overlap, the work goes on.
        if (trivial && size_t(overlapCount) == pairs.size()) return overlapCount;
        int64_t bestOverlap = 0, bestQual = INT_MIN;
        bool found = false;
        // A candidate must overlap at least as widely as the widest one so far and then beat the
        // best quality sum; on equal sums the earlier pair stays.
        for (size_t j : chosen) {
            const ReadPair& p = pairs[overlapping[j]];
            const int64_t ov = std::min(p.first->end, p.second->end) - std::max(p.first->pos, p.second->pos);
            if (ov < bestOverlap) continue;
            bestOverlap = ov;
            const int64_t q = qualSum(p.first) + qualSum(p.second);
            if (q > bestQual) {
                bestQual = q;
                rep = p;
                found = true;
            }
        }
        if (!found) rep = pairs[overlapping[0]];
    } else {
        bool trivial[2] = {true, true};
        Read** reps[2] = {&rep1, &rep2};
        // Each side chooses for itself, so the two representatives may come from different pairs,
        // and a side without reads keeps a null one. Missing mates are skipped in sigs and reads
        // alike, so one index serves both.
        for (int k = 0; k < 2; ++k) {
            std::vector<AlignSignature> sigs;
            std::vector<Read*> reads;
            for (const ReadPair& p : pairs)
                if (Read* r = k == 0 ? p.first : p.second) {
                    sigs.emplace_back();
                    addSignature(sigs.back(), r, nullptr);
                    reads.push_back(r);
                }
            const std::vector<size_t> chosen = chooseConsensusSignatures(sigs, trivial[k]);
            int64_t best = INT64_MIN;
            for (size_t j : chosen) {
                const int64_t q = qualSum(reads[j]);
                if (q > best) {
                    best = q;
                    *reps[k] = reads[j];
                }
            }
        }
        if (trivial[0] && trivial[1]) return 0;
    }

    // Realign only when some read has an insertion or a deletion; the gap
    // extension follows the longest one met on the way.
    int64_t longest = 0;
    // The scan ends after the first read that has an indel, so longest is the largest one of that
    // read. Length 8 selects readLong, length 7 stays with readShort.
    bool indel = false;
    for (const ReadPair& p : pairs) {
        for (const Read* r : {p.first, p.second}) {
            if (!r) continue;
            for (int k = 0; k < r->n_cigar; ++k) {
                const uint32_t c = cigarAt(r, k);
                if (bam_cigar_op(c) == BAM_CINS || bam_cigar_op(c) == BAM_CDEL) {
                    indel = true;
                    longest = std::max<int64_t>(longest, bam_cigar_oplen(c));
                }
            }
            if (indel) break;
        }
        if (indel) break;
    }
    // Clips alone do not start a realignment; pairs and window stay as they came.
    if (!indel) return overlapCount;

    Realigner realigner{param, window, pairs, out, longest > 7 ? &scoring().readLong : &scoring().readShort, {}};
    if (overlapCount > 0) return realigner.overlapRealign(rep, overlapCount);
    if (pairs.size() >= 2) return realigner.nonOverlapRealign(rep1, rep2);
    return 0;
}

// ---- helpers ----------------------------------------------------------------------------------

const char* readBasesAt(Read* read, int64_t refStart, int64_t refEnd)
{
    // Finds the one match operation that covers all of [refStart, refEnd). For 5S50M at 100 and
    // [110, 115) it returns the address of read base 15, as the clip counts in query. An interval
    // cut by an operation's edge, inside a gap or outside the read gives null.
    int64_t ref = read->pos, query = 0;
    for (int k = 0; k < read->n_cigar; ++k) {
        const uint32_t c = cigarAt(read, k);
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            if (ref + len > refStart && ref < refEnd) {
                if (ref <= refStart && ref + len >= refEnd) return read->getBases() + query + (refStart - ref);
                return nullptr;
            }
        }
        if (bam_op_consumes_ref(op)) ref += len;
        if (bam_op_consumes_query(op)) query += len;
    }
    return nullptr;
}

void printReadLayout(FILE* f, const RealignWindow& origin, Read* read)
{
    // Columns count from origin.start, so reads printed with one origin line up. A reverse read's
    // name ends at its last column, a forward one's begins at its first.
    const int64_t start = clipStart(read) - origin.start, end = clipEnd(read) - origin.start;
    const int nameLen = int(std::strlen(read->qname));
    if (isReverse(read))
        std::fprintf(f, "%*s%s\n", int(std::max<int64_t>(0, end - nameLen)), "", read->qname);
    else
        std::fprintf(f, "%*s%s\n", int(std::max<int64_t>(0, start)), "", read->qname);
    const char* bases = read->getBases();
    std::string line(size_t(std::max<int64_t>(0, start)), ' ');
    // Inserted bases have no reference column: they are left out of the line, and a mark such as
    // 2I is printed above the column where they belong.
    std::map<int64_t, int64_t> insertions; // column -> length
    int64_t q = 0;
    for (int k = 0; k < read->n_cigar; ++k) {
        const uint32_t e = cigarAt(read, k);
        const uint32_t op = bam_cigar_op(e);
        const int64_t len = bam_cigar_oplen(e);
        switch (op) {
        case BAM_CSOFT_CLIP:
            for (int64_t i = 0; i < len && q + i < read->l_qseq; ++i) line += char(std::tolower(bases[q + i]));
            q += len;
            break;
        case BAM_CINS:
            insertions[int64_t(line.size())] = len;
            q += len;
            break;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
            line.append(size_t(len), '-');
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int64_t i = 0; i < len && q + i < read->l_qseq; ++i) line += bases[q + i];
            q += len;
            break;
        default:
            break;
        }
    }
    if (!insertions.empty()) {
        std::string marks;
        for (const auto& [col, len] : insertions) {
            // If the previous mark already reaches past this column, the next one is written right
            // after it.
            if (int64_t(marks.size()) < col) marks.append(size_t(col - int64_t(marks.size())), ' ');
            marks += std::to_string(len) + "I";
        }
        std::fprintf(f, "%s\n", marks.c_str());
    }
    std::fprintf(f, "%s\n", line.c_str());
}

} // namespace UMI_MODEL
