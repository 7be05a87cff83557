/*
 * Rewrites CIGARs around a single indel, in two independent steps that keep no state between
 * calls. One walks a CIGAR operation by operation, tracking its place in the window and in the
 * sequence, and moves the indel left while the bases allow it. The other takes a read's start
 * index on a consensus, works out which side of the indel the read touches, and stores a new start
 * and CIGAR in the read.
 */
#include "algo/realign/RealignCigar.h"

#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

bool isAligned(uint32_t op)
{
    return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
}

// Appends op to out, merging an M into a trailing M.
void appendMerged(std::vector<uint32_t>& out, uint32_t c)
{
    if (bam_cigar_op(c) == BAM_CMATCH && !out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH) {
        out.back() = bam_cigar_gen(bam_cigar_oplen(out.back()) + bam_cigar_oplen(c), BAM_CMATCH);
        return;
    }
    out.push_back(c);
}

} // namespace

void leftAlignIndel(const std::vector<uint32_t>& in, const std::string& r, const std::string& s, int32_t refOffset,
                    int32_t seqOffset, std::vector<uint32_t>& out)
{
    int indels = 0;
    for (uint32_t c : in)
        if (bam_cigar_op(c) == BAM_CINS || bam_cigar_op(c) == BAM_CDEL) ++indels;
    if (indels != 1) {
        out = in;
        return;
    }
    std::vector<uint32_t> pending, done;
    int64_t R = refOffset, Q = seqOffset;
    const int64_t n = int64_t(r.size()), slen = int64_t(s.size());
    // R and Q move only here, so while operations are pending they still mark where the first
    // pending one starts. Merging into done also joins the M split off by a shift with the M that
    // follows the indel.
    auto flush = [&] {
        for (uint32_t c : pending) {
            const uint32_t op = bam_cigar_op(c);
            if (bam_op_consumes_ref(op)) R += bam_cigar_oplen(c);
            if (bam_op_consumes_query(op)) Q += bam_cigar_oplen(c);
            appendMerged(done, c);
        }
        pending.clear();
    };
    for (uint32_t x : in) {
        const uint32_t op = bam_cigar_op(x);
        if (op == BAM_CMATCH) {
            appendMerged(pending, x);
            continue;
        }
        pending.push_back(x);
        if (op != BAM_CINS && op != BAM_CDEL) continue;
        const int64_t U = bam_cigar_oplen(x);
        // The indel can shift only when exactly one aligned block precedes it in pending, because
        // the indexes below take that block to begin at R and Q.
        if (pending.size() == 2 && isAligned(bam_cigar_op(pending[0])) && R >= 0 && Q >= 0) {
            const int64_t c = bam_cigar_oplen(pending[0]);
            // Every index the comparisons touch must lie in its text.
            const bool fits = op == BAM_CINS ? (R + c <= n && Q + c + U <= slen) : (R + c + U <= n);
            int64_t j = 0;
            if (c > 0 && n >= c + U && fits) {
                // Each round tests one more base of shift, and j stops at c so the indel cannot
                // pass the block's start. With window CAAAG and 3M1D1M, the A pairs match twice
                // and C against A fails, so j is 2 and the result is 1M1D3M.
                while (j < c) {
                    const int64_t k = j;
                    bool same;
                    if (op == BAM_CINS)
                        same = s[size_t(Q + c - 1 - k)] == s[size_t(Q + c + U - 1 - k)] &&
                               s[size_t(Q + c - 1 - k)] == r[size_t(R + c - 1 - k)];
                    else
                        same = r[size_t(R + c - 1 - k)] == r[size_t(R + c + U - 1 - k)];
                    if (!same) break;
                    ++j;
                }
            }
            if (j > 0) {
                pending.clear();
                // A shift over the whole block leaves no M in front, so the indel becomes the
                // first operation.
                if (j < c) pending.push_back(bam_cigar_gen(uint32_t(c - j), BAM_CMATCH));
                pending.push_back(x);
                pending.push_back(bam_cigar_gen(uint32_t(j), BAM_CMATCH));
            }
        }
        flush();
    }
    flush();
    out = std::move(done);
}

bool updateRead(const Consensus& c, int32_t w, AlignedRead& a, int32_t i)
{
    if (c.cigar.size() < 2) return false;
    const int64_t u = int64_t(a.read->l_qseq) - a.leftClip - a.rightClip;
    const int64_t e = i + u;
    const uint32_t f = bam_cigar_op(c.cigar[0]), g = bam_cigar_op(c.cigar[1]);
    int64_t lead;
    uint32_t indel;
    if (f == BAM_CMATCH && (g == BAM_CINS || g == BAM_CDEL)) {
        lead = bam_cigar_oplen(c.cigar[0]);
        indel = c.cigar[1];
    } else if (f == BAM_CINS && g == BAM_CMATCH) {
        lead = 0;
        indel = c.cigar[0];
    } else {
        return false;
    }
    // s is the index in the consensus bases where the indel begins, on the same scale as i and e.
    const int64_t s = int64_t(c.start) + lead;
    const int64_t L = bam_cigar_oplen(indel);
    std::vector<uint32_t> ops;
    bool started = false;
    if (s > i) {
        a.newStart = int32_t(i + w);
        // The read ends before the indel, so it gets a start but an empty CIGAR, and the call
        // still succeeds.
        if (e <= s) {
            a.newCigar.clear();
            return true;
        }
        ops.push_back(bam_cigar_gen(uint32_t(s - i), BAM_CMATCH));
        started = true;
    }
    if (bam_cigar_op(indel) == BAM_CDEL) {
        // A read that starts at or after the deletion point does not span it, so no deletion is
        // recorded.
        if (!started) {
            a.newCigar.clear();
            return true;
        }
        ops.push_back(bam_cigar_gen(uint32_t(L), BAM_CDEL));
    } else {
        if (e < s + L) {
            ops.push_back(bam_cigar_gen(uint32_t(started ? e - s : u), BAM_CINS));
            a.setCigar(ops);
            return true;
        }
        // A read starting inside the insertion keeps only the inserted bases from i on and is
        // anchored at s. With s 10, L 3 and i 11 it begins with 2I.
        if (!started && s + L - i > 0) {
            a.newStart = int32_t(s + w);
            ops.push_back(bam_cigar_gen(uint32_t(s + L - i), BAM_CINS));
        } else if (!started) {
            a.newCigar.clear();
            return true;
        } else {
            ops.push_back(bam_cigar_gen(uint32_t(L), BAM_CINS));
        }
    }
    // Deletions use no read bases, so they are not subtracted. With s 10, a 3I, i 4 and u 20, the
    // operations 6M3I leave 11 bases for the final M.
    int64_t rest = u;
    for (uint32_t op : ops)
        if (bam_cigar_op(op) != BAM_CDEL) rest -= bam_cigar_oplen(op);
    if (rest > 0) ops.push_back(bam_cigar_gen(uint32_t(rest), BAM_CMATCH));
    a.setCigar(ops);
    return true;
}
