/*
 * Cuts alignments at their N operations into separate records and trims ends that reach a short
 * way into an intron they do not fit. splitReadAtJunctions walks a CIGAR and hands pieces and
 * introns to a JunctionTracker, or appends the pieces straight to the output deque when there is
 * none. The tracker tests spans against junctions in both directions, and a failed test narrows a
 * span's trim range, which refreshSpan turns into a new read. Both makeJunctionPiece and
 * trimSpanRead build through buildRead. The owned flag travels with a span and decides who deletes
 * its read, so a span must not be held in two places.
 */
#include "algo/rewrite/JunctionSplit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

uint32_t opOf(const Read* r, int i)
{
    return bam_cigar_op(bam_cigar_word(r->cigar, size_t(i)));
}

int32_t lenOf(const Read* r, int i)
{
    return int32_t(bam_cigar_oplen(bam_cigar_word(r->cigar, size_t(i))));
}

// B is excluded by name, so it adds nothing to a reference length here, whatever
// bam_op_consumes_ref reports for it.
bool consumesRef(uint32_t op)
{
    return op != BAM_CBACK && bam_op_consumes_ref(op);
}

// The soft clips at the two ends, hard clips passed over; the trailing clip
// counts only when its run lies after the leading one.
struct ClipMeasure {
    int32_t lead = 0, trail = 0;
    int32_t leadHard = 0, trailHard = 0;
};

// Scans inwards from each end until the first operation that is not a clip. A CIGAR made of clips
// alone is met by both scans: for 100S both indexes are 0, so the 100 counts as lead and trail
// stays 0.
ClipMeasure measureClips(const Read* r)
{
    ClipMeasure m;
    const int n = r->n_cigar;
    int leadIndex = -1, i = 0;
    for (; i < n; ++i) {
        const uint32_t op = opOf(r, i);
        if (op == BAM_CHARD_CLIP) {
            m.leadHard += lenOf(r, i);
        } else if (op == BAM_CSOFT_CLIP) {
            m.lead += lenOf(r, i);
            leadIndex = i;
        } else {
            break;
        }
    }
    int32_t trail = 0, trailHard = 0;
    int trailIndex = -1;
    for (int k = n - 1; k >= 0; --k) {
        const uint32_t op = opOf(r, k);
        if (op == BAM_CHARD_CLIP) {
            trailHard += lenOf(r, k);
        } else if (op == BAM_CSOFT_CLIP) {
            trail += lenOf(r, k);
            trailIndex = k;
        } else {
            break;
        }
    }
    if (trailIndex > leadIndex) m.trail = trail;
    // i reaches n when no operation but clips was found; the hard clips are then already in
    // leadHard and must not be counted twice.
    if (i < n) m.trailHard = trailHard;
    return m;
}

// Leading and trailing hard clips absorb the deletions and skips beside
// them; returns what the leading clip absorbed.
int32_t normaliseHardClips(std::vector<uint32_t>& ops)
{
    auto absorbs = [](uint32_t word) {
        const uint32_t op = bam_cigar_op(word);
        return op == BAM_CDEL || op == BAM_CREF_SKIP;
    };
    int32_t folded = 0;
    if (!ops.empty() && bam_cigar_op(ops.front()) == BAM_CHARD_CLIP) {
        while (ops.size() > 1 && absorbs(ops[1])) {
            folded += int32_t(bam_cigar_oplen(ops[1]));
            ops.front() = bam_cigar_gen(bam_cigar_oplen(ops.front()) + bam_cigar_oplen(ops[1]), BAM_CHARD_CLIP);
            ops.erase(ops.begin() + 1);
        }
    }
    if (ops.size() > 1 && bam_cigar_op(ops.back()) == BAM_CHARD_CLIP) {
        while (ops.size() > 1 && absorbs(ops[ops.size() - 2])) {
            const uint32_t len = bam_cigar_oplen(ops[ops.size() - 2]);
            ops.back() = bam_cigar_gen(bam_cigar_oplen(ops.back()) + len, BAM_CHARD_CLIP);
            ops.erase(ops.end() - 2);
        }
    }
    return folded;
}

int32_t refLength(const std::vector<uint32_t>& ops)
{
    int32_t len = 0;
    for (uint32_t w : ops)
        if (consumesRef(bam_cigar_op(w))) len += int32_t(bam_cigar_oplen(w));
    return len;
}

// The read with a new position and CIGAR and the letters, qualities and
// per-base tags of query [qStart, qEnd); every other field and tag kept but
// NM and MD, which counted the differences of the whole alignment.
BAMRead* buildRead(Read* read, int32_t pos, const std::vector<uint32_t>& ops, int32_t qStart, int32_t qEnd)
{
    struct Scratch {
        bam1_t b{};
        ~Scratch() { std::free(b.data); }
    };
    // Both buffers live as long as the thread, so their memory serves one call after another; the
    // destructor of Scratch frees the record data when the thread ends.
    thread_local std::vector<uint8_t> aux;
    thread_local Scratch holder;
    bam1_t& scratch = holder.b;
    aux.clear();
    if (auto* bamRead = dynamic_cast<BAMRead*>(read)) {
        const uint8_t* a = bam_aux(&bamRead->bam);
        const int size = int(bamRead->bam.data + bamRead->bam.data_len - a);
        bam_copy_aux_cut(a, size, read->l_qseq, qStart, qEnd, aux);
    }
    const char* letters = read->getBases();
    const char* quals = read->getQuals();
    // Computed from the new operations, not taken from the read, since the piece covers less
    // reference than the whole alignment did.
    const int32_t end = pos + refLength(ops);
    const int rc = bam_build(&scratch, read->qname, int(std::strlen(read->qname)), read->flag, read->tid, pos, end,
                             read->mapq, int(ops.size()), ops.data(), read->mtid, read->mpos, read->isize,
                             qEnd - qStart, letters ? letters + qStart : nullptr, quals ? quals + qStart : nullptr,
                             int(aux.size()), aux.data());
    if (rc != 0) throw RuntimeError(std::string("Cannot build a piece of read ") + read->qname);
    for (const char* tag : {"NM", "MD"})
        if (uint8_t* t = bam_find_tag(&scratch, tag)) bam_delete_tag(&scratch, t);
    // A piece whose operations cover no reference still gets an end one past its start, so that it
    // occupies one position.
    scratch.end = std::max(end, pos + 1);
    auto* piece = new BAMRead(&scratch, read->source, 0);
    piece->inputIndex = read->inputIndex;
    piece->validity = read->validity;
    return piece;
}

} // namespace

// Extends the alignment by its soft clips: position 100, end 150 and 5S in front give clippedStart
// 95 and clippedEnd 150. The trim range starts out as the whole span, except that its start is
// held at 0 when the clip runs off the front of the contig. A null read gives a span with zero
// bounds.
ReadSpan makeSpan(Read* read, int32_t owned)
{
    ReadSpan s;
    s.read = read;
    s.owned = owned;
    if (!read) return s;
    const ClipMeasure m = measureClips(read);
    s.clippedStart = read->pos - m.lead;
    s.clippedEnd = read->end + m.trail;
    s.trimStart = std::max(s.clippedStart, 0);
    s.trimEnd = s.clippedEnd;
    s.readLength = read->l_qseq;
    return s;
}

void refreshSpan(ReadSpan& span)
{
    Read* cut = trimSpanRead(span);
    // An unchanged pointer means nothing was cut, and the span keeps its bounds. Otherwise the old
    // read must be deleted before makeSpan overwrites the pointer and the owned flag.
    if (cut == span.read) return;
    if (span.owned) delete span.read;
    span = makeSpan(cut, 1);
}

// Sums reference and query lengths before firstOp and inside the range, then turns the cut parts
// into hard clips measured on the reference, skips included. For 5S10M100N20M at 100, operations
// [3, 4) start at 100 + 110 = 210, use query 15 to 35 and become 115H20M, the 115 being the 5S
// plus 110 reference bases. Operations [0, 2) become 5S10M120H at 100.
BAMRead* makeJunctionPiece(Read* read, int firstOp, int endOp)
{
    int32_t refBefore = 0, queryBefore = 0, refToEnd = 0, queryToEnd = 0;
    for (int i = 0; i < endOp; ++i) {
        const uint32_t op = opOf(read, i);
        const int32_t len = lenOf(read, i);
        if (consumesRef(op)) (i < firstOp ? refBefore : refToEnd) += len;
        if (bam_op_consumes_query(op)) (i < firstOp ? queryBefore : queryToEnd) += len;
    }
    int32_t pos = read->pos + refBefore;
    const int32_t pieceRefEnd = pos + refToEnd;
    const int32_t qStart = queryBefore, qEnd = queryBefore + queryToEnd;
    const ClipMeasure m = measureClips(read);

    std::vector<uint32_t> ops;
    if (firstOp > 0) {
        const int32_t h = m.lead + (pos - read->pos);
        if (h > 0) ops.push_back(bam_cigar_gen(uint32_t(h), BAM_CHARD_CLIP));
    }
    for (int i = firstOp; i < endOp; ++i) ops.push_back(bam_cigar_word(read->cigar, size_t(i)));
    // endOp is the index of the N that ended the piece. When that N is the last operation nothing
    // follows it, and no trailing clip is added.
    if (endOp < read->n_cigar - 1) {
        const int32_t h = m.trail + (read->end - pieceRefEnd);
        if (h > 0) ops.push_back(bam_cigar_gen(uint32_t(h), BAM_CHARD_CLIP));
    }
    // A piece that begins with a deletion loses it to the hard clip, so its start moves past the
    // deleted bases.
    pos += normaliseHardClips(ops);
    // A read may carry no letters (l_qseq 0) while its CIGAR still counts query bases; limiting
    // both ends to l_qseq keeps the range inside the stored sequence.
    return buildRead(read, pos, ops, std::min(qStart, read->l_qseq), std::min(qEnd, read->l_qseq));
}

// Maps the trim range to offsets from the clipped start, keeps the operations between keepFrom and
// keepTo, and hard clips the rest. 50M at 100 with trimStart 105 gives lead 5, operations 5H45M,
// position 105 and query 5 to 50. The same pointer comes back when nothing is cut or the range
// cannot be applied, and callers compare pointers to tell; a different pointer is a new read they
// must own.
Read* trimSpanRead(ReadSpan& span)
{
    Read* r = span.read;
    const int32_t cs = span.clippedStart, ce = span.clippedEnd, ts = span.trimStart, te = span.trimEnd;
    // makeSpan raises a negative start to 0, which is not a cut. Without this case, a read whose
    // clip hangs over the contig start would be rebuilt each time.
    const bool keepsStart = ts == cs || (ts == 0 && cs < 0);
    if (!r || (keepsStart && te == ce) || ts >= te) return r;
    const int32_t lead = cs < 0 && ts == 0 ? 0 : ts - cs;
    const int32_t tail = ce - te;
    const int32_t keepFrom = lead, keepTo = span.readLength - tail;
    if (keepFrom < 0 || keepTo <= keepFrom || keepTo > r->l_qseq) return r;

    const ClipMeasure m = measureClips(r);
    // Corrections that keep the clip lengths equal to the reference passed over. off counts
    // inserted bases but not deleted ones, so a deletion in the cut part adds its length and an
    // insertion takes its length away. For 3M2D45M at 100 with trimStart 105, keepFrom is 5,
    // leadAdjust is 2 and the result is 7H43M at 107, where query base 5 was aligned.
    int32_t leadAdjust = 0, trailAdjust = 0;
    int32_t qStart = -1;
    std::vector<uint32_t> parts;
    int32_t off = 0, q = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = opOf(r, i);
        const int32_t len = lenOf(r, i);
        if (op == BAM_CHARD_CLIP) continue;
        const bool advances = op == BAM_CMATCH || op == BAM_CINS || op == BAM_CREF_SKIP || op == BAM_CSOFT_CLIP ||
                              op == BAM_CEQUAL || op == BAM_CDIFF;
        if (!advances) {
            // D and P: kept inside the range; deletions outside move the clips.
            if (off > keepFrom && off < keepTo)
                parts.push_back(bam_cigar_gen(uint32_t(len), op));
            else if (op == BAM_CDEL)
                (off <= keepFrom ? leadAdjust : trailAdjust) += len;
            continue;
        }
        const int32_t from = std::max(off, keepFrom), to = std::min(off + len, keepTo);
        if (to > from) {
            parts.push_back(bam_cigar_gen(uint32_t(to - from), op));
            // Set once, by the first operation with a kept part. A skip holds no letters, so the
            // kept query then begins at the next letter, q itself.
            if (qStart < 0) qStart = bam_op_consumes_query(op) ? q + (from - off) : q;
        }
        if (op == BAM_CINS) {
            leadAdjust -= std::max(0, std::min(off + len, keepFrom) - off);
            trailAdjust -= std::max(0, off + len - std::max(off, keepTo));
        }
        off += len;
        if (bam_op_consumes_query(op)) q += len;
    }
    if (qStart < 0) return r;

    std::vector<uint32_t> ops;
    const int32_t leadClip = m.leadHard + lead + leadAdjust;
    if (leadClip > 0) ops.push_back(bam_cigar_gen(uint32_t(leadClip), BAM_CHARD_CLIP));
    ops.insert(ops.end(), parts.begin(), parts.end());
    const int32_t trailClip = tail + m.trailHard + trailAdjust;
    if (trailClip > 0) ops.push_back(bam_cigar_gen(uint32_t(trailClip), BAM_CHARD_CLIP));
    // The folded length is not needed here, because the position below is worked out from the
    // clips as they stand after folding.
    normaliseHardClips(ops);

    int32_t pos = r->pos;
    // The start moves only when letters were cut from the front. It moves by the growth of the
    // leading clips, hard and soft together: 5S45M at 100 with trimStart 105 goes from 5 clipped
    // to 10, so the new position is 105.
    if (qStart > 0) {
        int32_t newClips = 0;
        for (uint32_t w : ops) {
            const uint32_t op = bam_cigar_op(w);
            if (op != BAM_CHARD_CLIP && op != BAM_CSOFT_CLIP) break;
            newClips += int32_t(bam_cigar_oplen(w));
        }
        pos = r->pos + newClips - (m.leadHard + m.lead);
    }
    const int32_t count = keepTo - keepFrom;
    return buildRead(r, pos, ops, qStart, std::min(qStart + count, r->l_qseq));
}

// ---- JunctionTracker ------------------------------------------------------------

JunctionTracker::~JunctionTracker()
{
    clear();
}

// The tracker can be used again afterwards. Reads with owned 0 belong to the caller and are left
// alone.
void JunctionTracker::clear()
{
    junctions.clear();
    for (ReadSpan& s : spans)
        if (s.owned) delete s.read;
    spans.clear();
}

void JunctionTracker::takeSpans(std::deque<ReadSpan>& out)
{
    for (ReadSpan& s : spans) out.push_back(s);
    // Emptying the deque hands ownership over; if the spans stayed, clear would delete reads that
    // out now holds.
    spans.clear();
}

void JunctionTracker::addSpan(ReadSpan span)
{
    // Every known junction the span overlaps, whichever of the two was seen
    // first: the result does not depend on the order of the reads.
    if (span.read)
        for (const Junction& j : junctions) {
            // The set is ordered by first intron position, so no later junction can overlap
            // either. clippedEnd is read anew on each pass because checkOverhang may have
            // shortened the span.
            if (j.first >= span.clippedEnd + 1) break;
            if (j.first < span.clippedEnd && span.clippedStart < j.second) checkOverhang(j, span);
        }
    spans.push_back(span);
}

void JunctionTracker::addJunction(Junction junction)
{
    // A junction seen before was already checked against the spans held then, and spans added
    // since were checked against it in addSpan.
    if (junctions.count(junction)) return;
    for (ReadSpan& s : spans)
        if (s.read) checkOverhang(junction, s);
    junctions.insert(junction);
}

// Measures the overhang o, compares its letters with the intron's reference, and trims when they
// disagree. With the intron [1000, 2000) and a 75-base read over [930, 1005), o is 5 and letters
// 70 to 74 are compared with reference 1000 to 1004; on failure trimEnd becomes 1000.
void JunctionTracker::checkOverhang(Junction junction, ReadSpan& span)
{
    const auto [s, e] = junction;
    const int32_t cs = span.clippedStart, ce = span.clippedEnd, len = span.readLength;
    // right is a span that ends inside the intron, left one that starts inside it. A span that
    // covers the whole intron or lies wholly within it is neither, and stays as it is.
    const bool right = cs < s && s < ce && ce < e;
    const bool left = s < cs && cs < e && e < ce;
    if (!right && !left) return;
    const int32_t o = right ? ce - s : e - cs;
    // More than half the read inside the intron is no overhang but the main part of the alignment,
    // and is not trimmed.
    if (o > len / 2 || o > overhangMaxBases) return;

    const int32_t firstPos = right ? ce - o : cs;
    const int32_t firstOffset = right ? len - o : 0;
    // Letters can be compared only where the window's reference covers the whole overhang;
    // otherwise the span stays as it is.
    if (!ref || firstPos < refStart || firstPos + o > refEnd) return;
    const char* letters = span.read->getBases();
    if (!letters) return;
    int32_t mismatches = 0;
    for (int32_t i = 0; i < o && mismatches <= overhangMaxMismatches; ++i)
        if (letters[firstOffset + i] != ref[firstPos + i - refStart]) ++mismatches;
    // Both limits must hold for the overhang to stay. With one mismatch allowed, an overhang of 1
    // or 2 bases is still trimmed at one mismatch, since (o + 1) / 2 is 1, while one of 3 bases is
    // kept.
    if (mismatches <= overhangMaxMismatches && mismatches < (o + 1) / 2) return;

    if (left) {
        span.trimStart = std::max(span.trimStart, e);
    } else {
        span.trimStart = std::max(span.trimStart, 0);
        span.trimEnd = std::min(span.trimEnd, s);
    }
    // Cut at once, so that the next junction is tested against the shortened bounds.
    refreshSpan(span);
}

// Walks the CIGAR with p as the reference position and closes a piece at each N. 10M100N20M at 100
// gives pieces over [100, 110) and [210, 230) and the junction {110, 210}. With a tracker nothing
// is appended to out, so the returned size is the one it had before the call.
int splitReadAtJunctions(BAMRead* read, std::deque<ReadSpan>& out, int lo, int hi, JunctionTracker* tracker)
{
    auto add = [&](ReadSpan span) {
        if (tracker)
            tracker->addSpan(span);
        else
            out.push_back(span);
    };
    Read* r = read;
    const int n = r->n_cigar;
    int32_t p = r->pos, pieceStart = r->pos;
    int pieceFirst = 0;
    bool split = false;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = opOf(r, i);
        const int32_t len = lenOf(r, i);
        if (op != BAM_CREF_SKIP) {
            if (consumesRef(op)) p += len;
            continue;
        }
        split = true;
        // A piece without an aligned base is no alignment: it is left out.
        if (pieceStart < p && pieceStart < hi && lo < p) add(makeSpan(makeJunctionPiece(r, pieceFirst, i), 1));
        const Junction junction{p, p + len};
        p += len;
        pieceFirst = i + 1;
        pieceStart = p;
        if (tracker && lo < junction.second && junction.first < hi) tracker->addJunction(junction);
    }
    if (!split) {
        // The caller's own read goes in with owned 0, and without a test against [lo, hi).
        add(makeSpan(r, 0));
        return int(out.size());
    }
    if (pieceStart < p && pieceStart < hi && lo < p) add(makeSpan(makeJunctionPiece(r, pieceFirst, n), 1));
    return int(out.size());
}
