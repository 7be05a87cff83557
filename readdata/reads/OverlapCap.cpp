/*
 * Finds the bases that two mates of a pair both cover and records in each clip the mate, the
 * overlap's offset and length in query bases, and the quality caps. Mates are matched by read
 * name, either among the clips or, in adjustClipSets, among all reads given. The two mark
 * functions then turn reference positions into query offsets by walking the CIGAR; they return
 * false and leave both clips unchanged when nothing overlaps. Name maps hold views into the reads'
 * own names, so the reads must outlive them.
 */
#include "readdata/reads/OverlapCap.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "readdata/reads/Read.h"
#include "readdata/bam/bam.h"

namespace {

// The name hash shared with the error-format table and read pairing.
struct NameHash {
    size_t operator()(std::string_view s) const
    {
        size_t h = 0;
        // The cast keeps the hash the same whether char is signed or not; "AB" gives 65 * 131 + 66
        // = 8581.
        for (char c : s) h = h * 131 + static_cast<unsigned char>(c);
        return h;
    }
};

using NameIndex = std::unordered_map<std::string_view, int, NameHash>;

void setCaps(ReadClip& c, uint8_t agree, uint8_t disagree, uint8_t indel)
{
    c.agreeCap = agree;
    c.disagreeCap = disagree;
    c.indelCap = indel;
}

// Query offset of reference position target in the read, walking the CIGAR
// from reference start `from`; a position inside a deletion gives the query
// offset there.
int64_t queryOffsetOf(const Read* r, int64_t from, int64_t target)
{
    // rem counts the reference bases still to go. For 5S10M2D10M from 100 and target 111, the clip
    // and the match leave q at 15 and rem at 1, which falls in the deletion, so the result is 15.
    int64_t rem = target - from, q = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(r->cigar, i));
        const int64_t len = bam_cigar_oplen(bam_cigar_word(r->cigar, i));
        const bool ref = bam_op_consumes_ref(op), query = bam_op_consumes_query(op);
        if (op > BAM_CDIFF || op == BAM_CPAD) continue;
        if (ref && query) {
            if (rem < len) return q + rem;
            rem -= len, q += len;
        } else if (ref) {
            if (rem < len) return q;
            rem -= len;
        } else if (query) {
            q += len;
        }
    }
    // A target past the last operation is extended one query base per reference base.
    return q + rem;
}

// Query offset of the read's own end, without a trailing soft clip.
int64_t queryEndOf(const Read* r)
{
    // The walk to the read's end runs through a trailing soft clip too: 90M10S gives 100, and
    // taking off the 10 gives 90. Hard clips behind the soft clip are stepped over to find it.
    int64_t e = queryOffsetOf(r, r->pos, r->end);
    if (e == r->l_qseq && r->n_cigar > 0) {
        int last = r->n_cigar - 1;
        while (last > 0 && bam_cigar_op(bam_cigar_word(r->cigar, last)) == BAM_CHARD_CLIP) --last;
        if (bam_cigar_op(bam_cigar_word(r->cigar, last)) == BAM_CSOFT_CLIP) e -= bam_cigar_oplen(bam_cigar_word(r->cigar, last));
    }
    return e;
}

} // namespace

bool markMateOverlap(ReadClip& A, ReadClip& B, uint8_t agree, uint8_t disagree, uint8_t indel)
{
    // The ranges are half-open, so clips that merely touch do not overlap.
    if (B.rstart >= A.rend || A.rstart >= B.rend) return false;
    ReadClip& E = B.rstart < A.rstart ? B : A;
    ReadClip& F = &E == &A ? B : A;
    // c is where F begins, counted in bases from the start of E's clip. Before E's aligned part,
    // each position is one base. Behind it, the count runs back from the end: with E.rend 200, 100
    // query bases and F starting at 195, c is 95. In between, the CIGAR decides, and qstart is
    // taken off to make the offset relative to the clip.
    int64_t c;
    if (F.rstart == E.rstart)
        c = 0;
    else if (F.rstart <= E.alnStart)
        c = int64_t(F.rstart) - E.rstart;
    else if (F.rstart >= E.alnEnd)
        c = (int64_t(F.rstart) - E.rend) + E.queryLength();
    else
        c = queryOffsetOf(E.read, E.alnStart, F.rstart) - E.qstart;
    // The overlap ends with the shorter side: if E has 100 bases, c is 60 and F has 100, the
    // length is 40.
    const int64_t length = std::min<int64_t>(E.queryLength() - c, F.queryLength());
    E.mate = &F;
    E.overlapOffset = static_cast<int32_t>(c);
    E.overlapLength = static_cast<int32_t>(length);
    F.mate = &E;
    F.overlapOffset = 0;
    F.overlapLength = static_cast<int32_t>(length);
    setCaps(E, agree, disagree, indel);
    setCaps(F, agree, disagree, indel);
    return true;
}

// Unlike markMateOverlap, this goes by the aligned positions of the reads and ignores rstart and
// rend, so B may be a clip without them.
bool markMateReadOverlap(ReadClip& A, ReadClip& B, uint8_t agree, uint8_t disagree, uint8_t indel)
{
    const Read* R = A.read;
    const Read* M = B.read;
    if (R->pos >= M->end || M->pos >= R->end) return false;
    const int64_t s = std::max(R->pos, M->pos);
    int64_t lA = queryOffsetOf(R, R->pos, s), lB = queryOffsetOf(M, M->pos, s);
    const int64_t eA = queryEndOf(R), eB = queryEndOf(M);
    if (lA < A.qstart || lB < B.qstart) {
        // Both offsets move by the larger gap so that they stay in step. With offsets 0 and 20 and
        // clip starts 5 and 0, the gaps are 5 and -20, so the offsets become 5 and 25.
        const int64_t grow = std::max<int64_t>(A.qstart - lA, B.qstart - lB);
        lA += grow, lB += grow;
    }
    const int64_t length = std::min(std::min<int64_t>(eA, A.qend) - lA, std::min<int64_t>(eB, B.qend) - lB);
    if (length <= 0) return false;
    A.overlapOffset = static_cast<int32_t>(lA - A.qstart);
    B.overlapOffset = static_cast<int32_t>(lB - B.qstart);
    A.overlapLength = B.overlapLength = static_cast<int32_t>(length);
    A.mate = &B;
    B.mate = &A;
    setCaps(A, agree, disagree, indel);
    setCaps(B, agree, disagree, indel);
    return true;
}

void adjustOverlapRecords(uint32_t a, uint32_t b, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                          std::vector<int>& mates)
{
    collectReadOverlaps(a, b, reads, clips);
    mates.assign(clips.size(), -1);
    NameIndex seen;
    // The first clip of a name stays in the map and later ones point to it, while it points to the
    // latest. Three clips of one name give 2, 0, 0.
    for (size_t i = 0; i < clips.size(); ++i) {
        auto [it, added] = seen.emplace(clips[i].read->qname, static_cast<int>(i));
        if (added) continue;
        mates[i] = it->second;
        mates[static_cast<size_t>(it->second)] = static_cast<int>(i);
    }
}

void adjustOverlappingMates(std::vector<ReadClip>& clips, uint8_t agree, uint8_t disagree, uint8_t indel)
{
    NameIndex waiting;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        if (r->mpos == -1 || static_cast<uint32_t>(r->mpos) >= clips[i].rend) continue;
        auto it = waiting.find(r->qname);
        if (it != waiting.end()) {
            ReadClip& earlier = clips[static_cast<size_t>(it->second)];
            // Removing the entry closes the pair, so a third clip of the same name would wait for
            // a new partner.
            waiting.erase(it);
            markMateOverlap(earlier, clips[i], agree, disagree, indel);
        } else {
            waiting.emplace(r->qname, static_cast<int>(i));
        }
    }
}

void adjustClipSets(std::vector<ReadClip>& clips, const std::vector<Read*>& reads, std::deque<ReadClip>& mates,
                    uint8_t agree, uint8_t disagree, uint8_t indel)
{
    std::map<const Read*, size_t> clipOf;
    for (size_t i = 0; i < clips.size(); ++i) clipOf.emplace(clips[i].read, i);
    std::vector<Read*> sorted;
    for (Read* r : reads)
        if (r->mpos != -1 && static_cast<uint32_t>(r->mpos) < static_cast<uint32_t>(r->end)) sorted.push_back(r);
    // The stable sort brings equal names together and keeps the given order among them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Read* x, const Read* y) { return std::strcmp(x->qname, y->qname) < 0; });
    // Makes a clip over the whole read for use as a mate. Its rstart and rend stay 0 because
    // markMateReadOverlap does not read them. The deque keeps the returned reference valid while
    // more are added.
    auto mateRecord = [&mates](Read* r) -> ReadClip& {
        ReadClip m;
        m.read = r;
        m.qstart = 0;
        m.qend = r->l_qseq;
        m.rstart = m.rend = 0;
        m.alnStart = static_cast<uint32_t>(r->pos);
        m.alnEnd = static_cast<uint32_t>(r->end);
        m.agreeCap = m.disagreeCap = m.indelCap = 0;
        mates.push_back(m);
        return mates.back();
    };
    for (size_t i = 0; i + 1 < sorted.size();) {
        Read* X = sorted[i];
        Read* Y = sorted[i + 1];
        if (std::strcmp(X->qname, Y->qname) != 0) {
            ++i;
            continue;
        }
        auto cx = clipOf.find(X);
        // Each read's clip gets a fresh mate record, even when the mate has a clip too, so its
        // mate pointer leads into mates and not into clips.
        if (cx != clipOf.end()) markMateReadOverlap(clips[cx->second], mateRecord(Y), agree, disagree, indel);
        auto cy = clipOf.find(Y);
        if (cy != clipOf.end()) markMateReadOverlap(clips[cy->second], mateRecord(X), agree, disagree, indel);
        // Reads are taken in twos; a third of the same name is compared with the read that follows
        // it.
        i += 2;
    }
}
