/*
 * Turns aligned reads into clips, each a query range of a read with the reference range it covers,
 * and reads qualities back through those clips. Two CIGAR walks, refOfQuery and queryOfRef,
 * translate between query offsets and reference positions, and the builders overlapWindow,
 * trimClipRead and clipRead combine them with straight one-to-one counting across soft clips. A
 * builder returns false when nothing of the read remains, and clipReads and collectReadOverlaps
 * gather the successes and sort them. Builders leave mate null, so the quality getters return
 * uncapped values until a caller links two overlapping clips and sets their overlap extents.
 */
#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "readdata/reads/Read.h"
#include "readdata/bam/bam.h"

namespace {

// Operation classes of the walks: M = X advance both; D N the reference;
// I S the query; H P and unknown codes nothing.
enum class Step { Match, Ref, Query, None };

Step stepOf(uint32_t op)
{
    switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF: return Step::Match;
    case BAM_CDEL:
    case BAM_CREF_SKIP: return Step::Ref;
    case BAM_CINS:
    case BAM_CSOFT_CLIP: return Step::Query;
    default: return Step::None;
    }
}

// Borrows the read's CIGAR words, so it must not outlive them. A read with a null cigar counts as
// zero operations, and a walk over it falls straight through to its one-to-one tail.
struct Cigar {
    const uint32_t* c;
    int n;
    explicit Cigar(const Read* r) : c(r->cigar), n(r->cigar ? r->n_cigar : 0) {}
    uint32_t op(int i) const { return bam_cigar_op(bam_cigar_word(c, size_t(i))); }
    int64_t len(int i) const { return bam_cigar_oplen(bam_cigar_word(c, size_t(i))); }
};

// Where a walk stopped: the operation index (n at the end) and the query and
// reference positions at that operation's start.
struct At {
    int i = 0;
    int64_t q = 0;
    int64_t ref = 0;
};

// Reference position of query offset target, walking from `from`: M = X
// give reference + remaining; I and S give the reference where they sit; a D
// with nothing remaining gives its start when stopAtDel, else D and N advance.
int64_t refOfQuery(const Cigar& cg, At from, int64_t target, bool stopAtDel, At* stop = nullptr)
{
    // Example with 5S10M3D10M from reference 100 and target 15: the soft clip leaves 10, the match
    // leaves 0 at reference 110. With stopAtDel the result is 110, the deletion's start, which
    // suits a range end; without it the deletion is crossed and the result is 113, which suits a
    // range start.
    int64_t rem = target - from.q;
    int64_t ref = from.ref, q = from.q;
    for (int i = from.i; i < cg.n; ++i) {
        const int64_t len = cg.len(i);
        switch (stepOf(cg.op(i))) {
        case Step::Match:
            if (rem < len) {
                if (stop) *stop = {i, q, ref};
                return ref + rem;
            }
            rem -= len, q += len, ref += len;
            break;
        case Step::Query:
            if (rem < len) {
                if (stop) *stop = {i, q, ref};
                return ref;
            }
            rem -= len, q += len;
            break;
        case Step::Ref:
            if (stopAtDel && cg.op(i) == BAM_CDEL && rem == 0) {
                if (stop) *stop = {i, q, ref};
                return ref;
            }
            ref += len;
            break;
        case Step::None: break;
        }
    }
    if (stop) *stop = {cg.n, q, ref};
    // A target beyond the last operation is extended at one reference position per remaining query
    // base.
    return ref + rem;
}

// Query offset of reference position target, walking from `from`: M = X
// give query + remaining, D N the query offset where they sit, I S add their
// length, except an insertion at the very position when keepIns. Stops
// record where the walk ended.
int64_t queryOfRef(const Cigar& cg, At from, int64_t target, bool keepIns, At* stop)
{
    // Example with 10M2I10M from reference 100 and target 110: keepIns stops before the insertion
    // and gives 10, otherwise the insertion is added first and the result is 12. A start taken
    // with keepIns and an end taken without it therefore both keep an insertion lying on the
    // window's edge.
    int64_t rem = target - from.ref;
    int64_t ref = from.ref, q = from.q;
    for (int i = from.i; i < cg.n; ++i) {
        const int64_t len = cg.len(i);
        const uint32_t op = cg.op(i);
        switch (stepOf(op)) {
        case Step::Match:
            if (rem < len) {
                *stop = {i, q, ref};
                return q + rem;
            }
            rem -= len, q += len, ref += len;
            break;
        case Step::Query:
            if (keepIns && op == BAM_CINS && rem == 0) {
                *stop = {i, q, ref};
                return q;
            }
            q += len;
            break;
        case Step::Ref:
            // Every position inside a deletion or skip maps to the same query offset, that of the
            // next base. The recorded stop lets the caller see that it landed there and move its
            // reference position.
            if (rem < len) {
                *stop = {i, q, ref};
                return q;
            }
            rem -= len, ref += len;
            break;
        case Step::None: break;
        }
    }
    *stop = {cg.n, q, ref};
    return q + rem;
}

// A reference end that falls on a deletion moves to where the deletion
// starts: inside it, or right after it.
int64_t trimEndAtDeletion(const Cigar& cg, const At& stop, int64_t e)
{
    // With 10M5D10M at 100 the deletion covers 110 to 115. An end of 112 stops in it and becomes
    // 110; an end of 115 stops at the following match and also becomes 110, since no base of the
    // range covers the deletion. A walk that ran past the last operation has nothing to adjust.
    if (stop.i >= cg.n) return e;
    if (cg.op(stop.i) == BAM_CDEL && stop.ref < e) return stop.ref;
    if (stop.ref == e && stop.i > 0 && cg.op(stop.i - 1) == BAM_CDEL) return e - cg.len(stop.i - 1);
    return e;
}

// Leading soft-clip anchor: reference position o of query offset m, with
// the bases that would lie before position 0 dropped by raising m.
void leadingAnchor(const Cigar& cg, int64_t pos, int64_t& o, int64_t& m)
{
    o = pos;
    for (int i = 0; i < cg.n; ++i) {
        uint32_t op = cg.op(i);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        const int64_t len = cg.len(i);
        // Position 100 with 5S gives o = 95 and leaves m alone. Position 3 with 5S would reach -2,
        // so o becomes 0 and m rises to 2. The caller must initialise m, because it is only ever
        // raised.
        if (o < len) {
            m = std::max(m, len - o);
            o = 0;
        } else {
            o -= len;
        }
    }
}

// Sums the soft clips at the read's end, looking past hard clips: 10M5S3H gives 5.
int64_t trailingSoft(const Cigar& cg)
{
    int64_t s = 0;
    for (int i = cg.n - 1; i >= 0; --i) {
        uint32_t op = cg.op(i);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        s += cg.len(i);
    }
    return s;
}

bool inwardPair(const Read* r)
{
    const uint16_t f = r->flag;
    if (r->isize == 0 || !(f & BAM_FPAIRED) || (f & (BAM_FUNMAP | BAM_FMUNMAP))) return false;
    const bool rev = f & BAM_FREVERSE;
    if (rev == bool(f & BAM_FMREVERSE)) return false;
    // The signed template length rejects pairs facing outward: a forward read at 300 with its mate
    // at 100 and isize -250 tests 300 <= -150 and fails, while one at 100 with its mate at 300 and
    // isize 300 passes.
    if (!rev) return int64_t(r->pos) <= int64_t(r->mpos) + r->isize;
    return int64_t(r->mpos) + 1 < r->end;
}

// Sets every field of the clip, because the batch functions reuse one ReadClip for all reads and a
// field left out would keep the previous read's value.
void finishClip(ReadClip& clip, Read* read, int64_t qs, int64_t qe, int64_t rs, int64_t re, int64_t alnStart,
                int64_t alnEnd)
{
    clip.read = read;
    clip.qstart = static_cast<int32_t>(qs);
    clip.qend = static_cast<int32_t>(qe);
    clip.rstart = static_cast<uint32_t>(rs);
    clip.rend = static_cast<uint32_t>(re);
    clip.mate = nullptr;
    clip.overlapOffset = clip.overlapLength = 0;
    clip.alnStart = static_cast<uint32_t>(alnStart);
    clip.alnEnd = static_cast<uint32_t>(alnEnd);
    clip.agreeCap = 20;
    clip.disagreeCap = 0;
    clip.indelCap = 255;
}

// Callers must use the returned pointer and not assume buf was filled: without a mate, or with the
// cap switched off, the result points into the read's own string. A missing string is replaced by
// Ns in buf, which are then capped like real values.
const char* capIndel(char* buf, const ReadClip& clip, const char* s)
{
    const int32_t n = clip.queryLength();
    const char* src;
    if (!s) {
        std::memset(buf, 'N', static_cast<size_t>(std::max(n, 0)));
        src = buf;
    } else {
        src = s + clip.qstart;
    }
    if (!clip.mate || clip.indelCap > 221) return src;
    // When the string was missing, src is buf itself and already holds the Ns, so there is nothing
    // to copy.
    if (src != buf) std::memcpy(buf, src, static_cast<size_t>(std::max(n, 0)));
    const char cap = static_cast<char>(clip.indelCap + 33);
    for (int32_t i = 0; i < clip.overlapLength; ++i) {
        int32_t k = clip.overlapOffset + i;
        if (k < 0 || k >= n) continue;
        if (buf[k] > cap) buf[k] = cap;
    }
    return buf;
}

} // namespace

// ==== order ====================================================================

bool clipLess(const ReadClip& a, const ReadClip& b)
{
    if (a.rstart != b.rstart) return a.rstart < b.rstart;
    const Read* x = a.read;
    const Read* y = b.read;
    const bool rx = x->flag & BAM_FREVERSE, ry = y->flag & BAM_FREVERSE;
    // The keys after the start position make the order of tied clips independent of input order,
    // which std::sort alone would not preserve. Clips equal in every key may still come out either
    // way round.
    if (rx != ry) return !rx;
    int c = std::strcmp(x->qname, y->qname);
    if (c != 0) return c < 0;
    if (x->flag != y->flag) return x->flag < y->flag;
    if (x->mapq != y->mapq) return x->mapq < y->mapq;
    if (x->mtid != y->mtid) return x->mtid < y->mtid;
    if (x->mpos != y->mpos) return x->mpos < y->mpos;
    return x->isize < y->isize;
}

// ==== builders =================================================================

bool overlapWindow(Read* read, uint32_t a, uint32_t b, ReadClip& clip)
{
    const Cigar cg(read);
    const int64_t pos = read->pos, end = read->end;
    int64_t s = std::max<int64_t>(a, pos), e = std::min<int64_t>(b, end);
    if (e <= s) return false;
    At at{0, 0, pos};
    int64_t qs = 0;
    // A window starting at or before the alignment leaves qs at 0, which brings in the leading
    // soft clip.
    if (pos < int64_t(a)) {
        qs = queryOfRef(cg, at, s, true, &at);
        // A start inside a deletion moves to its end, while qs already names the first base after
        // it. With 10M5D10M at 100 and a = 112, s becomes 115 and qs stays 10. The range must then
        // be tested again, as b = 114 now leaves nothing.
        if (at.i < cg.n && cg.op(at.i) == BAM_CDEL) s = at.ref + cg.len(at.i);
    }
    if (e <= s) return false;
    At stop;
    // The walk resumes at the operation where the start was found. If e is the alignment end, it
    // also runs over the trailing soft clip, so 10M5S gives qe = 15.
    const int64_t qe = queryOfRef(cg, at, e, false, &stop);
    e = trimEndAtDeletion(cg, stop, e);
    finishClip(clip, read, qs, qe, s, e, pos, end);
    return true;
}

bool trimClipRead(Read* read, uint32_t a, uint32_t b, int minQual, ReadClip& clip, int options)
{
    const Cigar cg(read);
    const int64_t L = read->l_qseq;
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    const uint8_t known = read->qualityMask();
    // 1. Good bases.
    int64_t f = L, n = 0;
    for (int64_t i = 0; i < L; ++i)
        if ((quals[i] & known) >= minQual) {
            f = i;
            break;
        }
    for (int64_t i = L; i > 0; --i)
        if ((quals[i - 1] & known) >= minQual) {
            n = i;
            break;
        }
    // f is the first good base and n one past the last. With no good base they keep L and 0, so
    // this test rejects the read, as it does an empty one. Poor bases between two good ones stay
    // in the clip.
    if (n <= f) return false;
    // 2-3. Soft-clipped extent.
    int64_t m;
    {
        int64_t f2 = 0;
        // The roles differ from clipRead: here m receives the reference position of the
        // soft-clipped start and f2 the query offset. For 5S20M3S at 100, m = 95, o = 123, t = 100
        // and r = 120.
        leadingAnchor(cg, read->pos, m, f2);
        f = std::max(f, f2);
    }
    int64_t o = int64_t(read->end) + trailingSoft(cg);
    int64_t t = read->pos, r = read->end;
    // 4. Good bases only inside the leading soft clip: shift the read.
    if (!(options & CLIP_NO_SHIFT) && m + n < read->pos) {
        // Moves all four reference bounds together so that the last good base ends at the old
        // alignment start. With position 100, m = 50 and n = 30, d is 20, giving m = 70 and t =
        // 120. Later walks must therefore start from t, not from read->pos.
        const int64_t d = read->pos - m - n;
        t += d, r += d, m += d, o += d;
    }
    // 5-6. Bounds.
    const bool inward = inwardPair(read);
    int64_t S0, S1;
    if ((options & CLIP_NO_SOFT) || ((options & CLIP_SOFT_INWARD_ONLY) && !inward)) {
        S0 = t, S1 = r;
    } else {
        S0 = m, S1 = o;
    }
    if ((options & CLIP_SOFT_INWARD_ONLY) && inward) {
        if (read->flag & BAM_FREVERSE)
            S0 = std::max<int64_t>(S0, read->mpos);
        else
            S1 = std::min<int64_t>(S1, S0 + std::abs(int64_t(read->isize)));
    }
    // 7.
    int64_t G = std::max<int64_t>(S0, a), H = std::min<int64_t>(b, S1);
    if (G >= H) return false;
    // 8. Query offset of G.
    At at{0, 0, t};
    int64_t I;
    // Inside soft clips one query base equals one reference position, counted from m on the left
    // and from o on the right; only the aligned part needs a walk. For 5S20M3S at 100, G = 97
    // gives offset 2 and G = 121 gives 28 + 121 - 123 = 26.
    if (G <= t) {
        I = G - m;
    } else if (G >= r) {
        I = L + G - o;
    } else {
        I = queryOfRef(cg, at, G, true, &at);
        if (at.i < cg.n && cg.op(at.i) == BAM_CDEL) G = at.ref + cg.len(at.i);
    }
    // 9.
    if (I < f) {
        G = m + f;
        if (G > t) {
            if (f + o < L + r)
                G = refOfQuery(cg, at, f, false);
            else
                G = f + o - L;
        }
    } else {
        f = I;
    }
    // 10.
    if (G >= H) return false;
    // 11. Query end of H.
    int64_t K;
    if (H <= t) {
        K = H - m;
    } else if (H >= r) {
        K = L + H - o;
    } else {
        At stop;
        K = queryOfRef(cg, at, H, false, &stop);
        H = trimEndAtDeletion(cg, stop, H);
    }
    // 12. Good bases end before K.
    if (n < K) {
        K = n;
        if (m + n <= t) {
            H = m + n;
        } else if (n + o < L + r) {
            // A walk cannot go backwards, so it restarts at t if the start cursor already lies
            // past n.
            At from = n >= at.q ? at : At{0, 0, t};
            H = refOfQuery(cg, from, n, true);
        } else {
            H = n + o - L;
        }
    }
    // 13.
    if (K <= f) return false;
    finishClip(clip, read, f, K, G, H, t, r);
    return true;
}

// Builds the clip with two bounds on each side, an outer one that counts soft-clipped bases and an
// inner one held to the kept alignment, and chooses between them at the end by distance from the
// focus c. Good here means strictly above the threshold, whereas trimClipRead accepts equality.
bool clipRead(Read* read, uint32_t a, uint32_t b, uint32_t c, int32_t d, int threshold, ReadClip& clip)
{
    const Cigar cg(read);
    const int64_t L = read->l_qseq;
    const int64_t pos = read->pos, end = read->end;
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    const uint8_t known = read->qualityMask();
    // The range check matters because offsets derived by one-to-one counting can fall outside the
    // read.
    auto good = [&](int64_t i) { return i >= 0 && i < L && int(quals[i] & known) > threshold; };
    const At first{0, 0, pos};

    // 1. Anchor: reference o <-> query m.
    int64_t o, m = 0;
    leadingAnchor(cg, pos, o, m);
    const int64_t t = end + trailingSoft(cg);
    // 2. Inward pairs are cut at the fragment ends.
    int64_t v = pos, w = end;
    // For a reverse read the anchor moves along with the start: unclipped at 100 with its mate at
    // 105, o and v become 105 and m becomes 5.
    if (inwardPair(read)) {
        if (!(read->flag & BAM_FREVERSE)) {
            w = std::min<int64_t>(pos + std::abs(int64_t(read->isize)), end);
        } else if (pos < read->mpos) {
            m += read->mpos - o;
            o = read->mpos;
            v = read->mpos;
        }
    }
    // 3.
    int64_t Lp, B;
    if (w < end) {
        Lp = L - (t - w);
        B = w;
    } else {
        Lp = L;
        B = t;
    }
    // 4. Window end.
    int64_t C, bp, Bp;
    // Bp is the outer end and bp the inner one. For 5S20M3S at 100 with a = 90, b = 110 gives C =
    // 15 and both ends 110, while b = 122 gives C = 27, Bp = 122 and bp = 120, the alignment's
    // edge.
    if (o + 1 < int64_t(b) && int64_t(b) < Lp - m + o) {
        C = int64_t(b) - o + m;
        if (m + v >= int64_t(a) + C) {
            bp = Bp = b;
        } else if (C + B <= Lp + w) {
            bp = Bp = refOfQuery(cg, first, C, true);
        } else {
            Bp = B - Lp + C;
            bp = w;
        }
    } else {
        C = Lp;
        bp = w;
        Bp = B;
    }
    // 5. Window start.
    int64_t ap, mp, vp;
    if (int64_t(a) <= o + 1 || int64_t(a) >= Bp) {
        ap = o, mp = m, vp = v;
    } else if (int64_t(a) < v) {
        ap = a, mp = m + int64_t(a) - o, vp = v;
    } else {
        if (int64_t(a) >= bp) return false;
        ap = a, vp = a;
        At stop;
        // Unlike trimClipRead, this leaves out an insertion lying exactly at the window start:
        // 10M2I10M at 100 with a = 110 starts at query offset 12.
        mp = queryOfRef(cg, first, a, false, &stop);
    }
    // 6. Good bases.
    int64_t D = C;
    for (int64_t i = std::max<int64_t>(mp, 0); i < C; ++i)
        if (good(i)) {
            D = i;
            break;
        }
    if (D >= C) return false;
    int64_t Ci = D + 1; // C + i: one past the last good base
    for (int64_t i = C - 1; i > D; --i)
        if (good(i)) {
            Ci = i + 1;
            break;
        }
    // 7. Start reference of query D.
    int64_t E, E2;
    bool firstCase = false;
    At kept = first;
    // E is the outer start and E2 the inner one. For 5S20M3S at 100 with a = 90, a first good base
    // at offset 2 gives E = 97 and E2 = 100. Outside the leading clip the two are equal.
    if (D + ap < mp + vp) {
        E = ap + D - mp;
        E2 = vp;
        firstCase = true;
    } else if (C + bp <= D + Bp) {
        E = E2 = D - C + Bp;
    } else if (cg.n == 0) {
        E = E2 = pos + D;
    } else {
        E = E2 = refOfQuery(cg, first, D, false, &kept);
    }
    // 8. End reference of query C + i.
    int64_t G, g = bp;
    const int64_t i = Ci - C;
    if (firstCase && vp + D >= E + Ci) {
        G = g = E + (Ci - D);
    } else if (bp < Bp + i) {
        G = Bp + i;
    } else {
        G = g = refOfQuery(cg, kept, Ci, true);
    }
    // Good bases lying wholly before the inner start collapse the inner range. Continuing with
    // offsets 2 to 4, G = g = 99, so E2 becomes 99 too; away from the focus, qs and qe are then
    // both 4 and the read is rejected.
    if (g <= E2) g = E2 = G;
    // 9. Near the focus: keep soft-clipped and out-of-bound good bases.
    const auto uc = c, ud = static_cast<uint32_t>(d);
    const auto uE2 = static_cast<uint32_t>(E2), ug = static_cast<uint32_t>(g);
    // With focus 100 and margin 10, a read is near if its inner start lies in 90 to 101 or its
    // inner end in 101 to 111.
    const bool near = (uint32_t(uc - ud) <= uE2 && uE2 <= uc + 1) || (uc < ug && ug <= uc + 1 + ud);
    int64_t qs, qe, rs, re;
    if (near) {
        qs = D, qe = Ci, rs = E, re = G;
    } else {
        // Drops as many query bases as separate the outer and inner bounds: offset 2 with E = 97
        // and E2 = 100 becomes offset 5.
        qs = D + E2 - E, qe = Ci + g - G, rs = E2, re = g;
    }
    if (qe <= qs) return false;
    // 10. Margin.
    const int64_t h = std::abs(int64_t(d));
    int64_t start = std::max<int64_t>(rs - h, 0);
    // An insertion at the read's edge covers no reference, so its length widens the range as well:
    // 3I20M at 100 with margin 5 starts at 92.
    if (E == pos && cg.n > 0 && cg.op(0) == BAM_CINS) start = std::max<int64_t>(start - cg.len(0), 0);
    int64_t stop = re + h;
    if (G == end && cg.n > 0 && cg.op(cg.n - 1) == BAM_CINS) stop += cg.len(cg.n - 1);
    clip.read = read;
    clip.qstart = static_cast<int32_t>(qs);
    clip.qend = static_cast<int32_t>(qe);
    clip.rstart = static_cast<uint32_t>(start);
    clip.rend = static_cast<uint32_t>(stop);
    // The overlap, alignment and cap fields keep whatever the caller's clip held; with mate null
    // the getters do not read them.
    clip.mate = nullptr;
    return true;
}

void clipReads(uint32_t a, uint32_t b, int minQual, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
               int options)
{
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (trimClipRead(r, a, b, minQual, c, options)) clips.push_back(c);
    // Rejected reads are skipped, so clip indexes do not match read indexes. Sorting moves the
    // elements, so mate pointers into this vector can only be set afterwards.
    std::sort(clips.begin(), clips.end(), clipLess);
}

void collectReadOverlaps(uint32_t a, uint32_t b, const std::vector<Read*>& reads, std::vector<ReadClip>& clips)
{
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (overlapWindow(r, a, b, c)) clips.push_back(c);
    std::sort(clips.begin(), clips.end(), clipLess);
}

// ==== capped qualities =========================================================

const char* ReadClip::getQuals(char* buf, const ReadClip& clip)
{
    const char* q = clip.read->getQuals();
    // Without a mate buf stays untouched and the result is valid only as long as the read's
    // qualities are.
    if (!clip.mate) return q + clip.qstart;
    const int32_t n = clip.queryLength();
    std::memcpy(buf, q + clip.qstart, static_cast<size_t>(std::max(n, 0)));
    const char* mine = clip.read->getBases();
    const char* theirs = clip.mate->read->getBases();
    const int32_t ml = clip.mate->read->l_qseq;
    for (int32_t i = 0; i < clip.overlapLength; ++i) {
        const int32_t k = clip.overlapOffset + i;
        const int32_t pa = clip.qstart + k;
        // The overlap pairs bases one to one. With qstart 10 and offset 4 here, and qstart 0 and
        // offset 2 on the mate, i = 3 compares read base 17 with mate base 5. Pairs outside either
        // read are left uncapped.
        const int32_t pb = clip.mate->qstart + clip.mate->overlapOffset + i;
        if (k < 0 || k >= n || pa >= clip.read->l_qseq || pb < 0 || pb >= ml) continue;
        // With the default caps a quality of 35 becomes 20 if the bases agree and 0 if they
        // differ; a 12 that agrees stays 12.
        const uint8_t cap = mine[pa] == theirs[pb] ? clip.agreeCap : clip.disagreeCap;
        if (static_cast<uint8_t>(buf[k]) > cap) buf[k] = static_cast<char>(cap);
    }
    return buf;
}

// Applies the same cap as getQuals to a single base without a buffer. Here p counts from the start
// of the read, not of the clip, and must be a valid offset, since it is used before any check.
uint8_t ReadClip::getQual(const ReadClip& clip, int32_t p)
{
    const auto q = static_cast<uint8_t>(clip.read->getQuals()[p]);
    if (!clip.mate) return q;
    const int32_t from = clip.qstart + clip.overlapOffset;
    if (p < from || p >= from + clip.overlapLength) return q;
    const int32_t pb = p + (clip.mate->qstart + clip.mate->overlapOffset) - from;
    if (pb < 0 || pb >= clip.mate->read->l_qseq) return q;
    const uint8_t cap =
        clip.read->getBases()[p] == clip.mate->read->getBases()[pb] ? clip.agreeCap : clip.disagreeCap;
    return std::min(q, cap);
}

const char* ReadClip::getBI(char* buf, const ReadClip& clip) { return capIndel(buf, clip, clip.read->getBI()); }

const char* ReadClip::getBD(char* buf, const ReadClip& clip) { return capIndel(buf, clip, clip.read->getBD()); }
