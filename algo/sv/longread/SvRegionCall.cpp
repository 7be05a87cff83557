/*
 * Chooses how a candidate is called and, for the window route, finds the stretch of reference to
 * call. callSingleCanidate picks a route from the call mode, the span and the spread of the
 * breakends. The window route loads the padded window's reads, lets each raise counters where it
 * looks unstable, moves the window's ends out to quiet positions and hands the result to
 * callWindowClips. The context supplies the cache, the parameters and the end of the previous
 * window, and its contigs must be set before a window is called.
 */
#include "algo/sv/longread/SvRegionCall.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "algo/sv/longread/SvConsensusCall.h"
#include "base/Error.h"
#include "base/Timer.h"

namespace {

constexpr int64_t kFlank = 100;       // reach of an unstable stretch, and the window's first margin
constexpr int32_t kClipWeight = 10;   // a long clip weighs as much as ten indels
// BAM operation codes: the low four bits of a CIGAR word hold the operation, the remaining bits
// its length.
constexpr uint32_t kCigarIns = 1, kCigarDel = 2, kCigarSoft = 4, kCigarHard = 5;

int memMiB() { return int(maxRSS() / (1024 * 1024)); }

// Subtraction that stops at 0, so positions near the contig start do not go negative: below(60,
// 100) is 0.
int64_t below(int64_t x, int64_t by) { return x < by ? 0 : x - by; }

const char* contigName(const SvCallContext& ctx, int32_t tid)
{
    if (!ctx.contigs || tid < 0 || size_t(tid) >= ctx.contigs->size()) throw RuntimeError("unknown contig index");
    return (*ctx.contigs)[size_t(tid)].name;
}

// Leading and trailing soft plus hard clip.
void clipLengths(const Read& r, uint32_t& lead, uint32_t& trail)
{
    lead = trail = 0;
    int i = 0;
    for (; i < r.n_cigar; ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        if (op != kCigarSoft && op != kCigarHard) break;
        lead += r.cigar[i] >> 4;
    }
    // Stopping at i keeps a record made only of clips from being counted twice; its whole length
    // goes to lead.
    for (int j = r.n_cigar - 1; j >= i; --j) {
        const uint32_t op = r.cigar[j] & 0xf;
        if (op != kCigarSoft && op != kCigarHard) break;
        trail += r.cigar[j] >> 4;
    }
}

bool consumesReference(uint32_t op)
{
    // M, D, N, =, X
    return op == 0 || op == kCigarDel || op == 3 || op == 7 || op == 8;
}

} // namespace

LocusStatus::LocusStatus(uint32_t s_, uint32_t e_, uint32_t padding)
    : s(s_), e(e_), sPadding(s_ < padding ? 0 : s_ - padding), ePadding(e_ + padding)
{
    status.assign(ePadding - sPadding, 0);
}

void LocusStatus::add(int64_t from, int64_t to, int32_t value)
{
    // Cut to the padded window first, so callers may pass any range; one that is empty or lies
    // outside adds nothing.
    from = std::max<int64_t>(from, sPadding);
    to = std::min<int64_t>(to, ePadding);
    for (int64_t i = from; i < to; ++i) status[size_t(i - sPadding)] += value;
}

void LocusStatus::addRead(const Read& r, int32_t minSvSize)
{
    // Walks the CIGAR with ref as the reference position before each operation. A 50-base deletion
    // at 1000 raises 900 to 1150 by one, while an insertion there, which consumes no reference,
    // raises 900 to 1100.
    int64_t ref = r.pos;
    for (int i = 0; i < r.n_cigar && ref < int64_t(ePadding); ++i) {
        const uint32_t op = r.cigar[i] & 0xf, len = r.cigar[i] >> 4;
        const int64_t next = consumesReference(op) ? ref + len : ref;
        // Only indels inside the padded window count.
        const bool inside = next >= int64_t(sPadding) && ref <= int64_t(ePadding);
        if (inside && ((op == kCigarDel && len > 4) || (op == kCigarIns && len >= 5)))
            add(below(ref, kFlank), next + kFlank, 1);
        ref = next;
    }
    uint32_t lead = 0, trail = 0;
    clipLengths(r, lead, trail);
    // A read that starts with a long clip marks from 100 bases before its start up to s. With s =
    // 1000 and a start at 950, positions 850 to 999 gain 10; a start at 1100 or later marks
    // nothing, as the range is empty.
    if (int64_t(r.pos) > int64_t(sPadding) && int64_t(lead) >= minSvSize)
        add(below(r.pos, kFlank), int64_t(s), kClipWeight);
    // Mirror image on the right: with e = 2000 and a read ending at 2050, positions 2000 to 2149
    // gain 10.
    if (int64_t(r.end) < int64_t(ePadding) && int64_t(trail) >= minSvSize)
        add(int64_t(e), int64_t(r.end) + kFlank, kClipWeight);
}

void LocusStatus::callWindow(uint32_t& sExt, uint32_t& eExt) const
{
    sExt = uint32_t(below(s, kFlank));
    eExt = uint32_t(int64_t(e) + kFlank);
    auto at = [&](uint32_t p) { return status[size_t(p - sPadding)]; };
    // Each end is compared with the lowest counter of its own flank rather than with zero, so a
    // noise level present across the whole flank does not push it out. With s = 1000, padding 500
    // and counters raised only from 820 on, the start walks from 900 to 819. It stops at the
    // padding at the latest.
    int32_t minH = at(sPadding), minT = INT32_MAX;
    for (uint32_t p = sPadding; p <= sExt; ++p) minH = std::min(minH, at(p));
    for (uint32_t p = eExt; p < ePadding; ++p) minT = std::min(minT, at(p));
    while (sExt > sPadding && at(sExt) > minH) --sExt;
    while (eExt < ePadding && at(eExt) > minT) ++eExt;
}

bool afterLastLoc(int32_t lastLoc, int32_t overlap, uint32_t& sExt, uint32_t eExt)
{
    if (int64_t(eExt) <= int64_t(lastLoc)) return false;
    // The start moves to overlap bases before lastLoc, not to lastLoc itself. With lastLoc 5000
    // and overlap 100, a window 4700 to 5300 becomes 4900 to 5300, 4950 to 5300 stays, and one
    // ending at 5000 is dropped.
    if (int64_t(sExt) + overlap < int64_t(lastLoc)) sExt = uint32_t(lastLoc - overlap);
    return true;
}

int32_t callRegionBases(SvCallContext& ctx, int32_t tid, uint32_t s, uint32_t e, std::deque<SVCalledCandidate>& out)
{
    const DiveZadaRE::Param& p = ctx.param;
    const bool trace = p.debug > 1;
    out.clear();
    const char* contig = contigName(ctx, tid);
    if (p.debug != 0) std::fprintf(stderr, "Call region %s:%d-%d , peakmem=%d\n", contig, int(s), int(e), memMiB());
    LocusStatus locus(s, e, uint32_t(p.call_padding));

    if (!ctx.reads->setContig(contig)) throw RuntimeError(std::string("contig ") + contig + " is not in the reads");
    ctx.reads->fill(locus.sPadding, locus.ePadding);
    std::vector<Read*> reads;
    ctx.reads->fetch(locus.sPadding, locus.ePadding, p.read_flag_mask, reads);
    // Done before the depth is taken, so poorly mapped reads neither count against max_depth nor
    // raise a counter.
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [&](const Read* r) { return int32_t(r->mapq) < p.min_map_qual; }),
                reads.end());
    const int32_t depth = int32_t(reads.size());
    for (const Read* r : reads) locus.addRead(*r, p.min_sv_size);
    if (trace) {
        std::fprintf(stderr, "locus_status %d-%d: ", int(locus.sPadding), int(locus.ePadding));
        for (int32_t v : locus.status) std::fprintf(stderr, " %d", v);
        std::fputc('\n', stderr);
    }
    if (depth > p.max_depth) {
        if (trace) std::fprintf(stderr, "skip due to high depth %d\n", depth);
        return kRegionSkipped;
    }

    uint32_t sExt = 0, eExt = 0;
    locus.callWindow(sExt, eExt);
    if (trace) {
        // The minima are worked out again for the trace because callWindow hands back only the two
        // ends.
        int32_t minH = INT32_MAX, minT = INT32_MAX;
        for (uint32_t q = locus.sPadding; q <= uint32_t(below(s, kFlank)); ++q)
            minH = std::min(minH, locus.status[q - locus.sPadding]);
        for (uint32_t q = e + uint32_t(kFlank); q < locus.ePadding; ++q)
            minT = std::min(minT, locus.status[q - locus.sPadding]);
        std::fprintf(stderr, "s_padding=%d e_padding=%d min_h=%d min_t=%d s_ext=%d e_ext=%d\n", int(locus.sPadding),
                     int(locus.ePadding), minH, minT, int(sExt), int(eExt));
    }
    // A negative overlap switches the previous-window rule off. The rule is applied to the widened
    // window, since widening can reach back into ground already called.
    if (p.last_loc_overlap >= 0) {
        const uint32_t before = sExt;
        if (!afterLastLoc(ctx.last_loc, p.last_loc_overlap, sExt, eExt)) {
            if (trace) std::fprintf(stderr, "skip due to e_ext(%d) <= last_loc(%d)\n", int(eExt), ctx.last_loc);
            return kRegionSkipped;
        }
        if (trace && sExt != before) std::fprintf(stderr, "adjust s_ext to last_loc(%d)\n", ctx.last_loc);
    }
    return callWindowClips(ctx, tid, sExt, eExt, out) == 0 ? kRegionCalled : kRegionFewClips;
}

namespace {

[[noreturn]] void notSupported(const SvCallContext& ctx, const SVCandidate& cand)
{
    std::fputs("Not support bnd yet!\n", stderr);
    static const std::vector<Contig> kNone;
    throw RuntimeError("DiveZadaRE: Not support bnd yet! candidate " +
                       candidateLine(cand, ctx.contigs ? *ctx.contigs : kNone));
}

} // namespace

void callSingleCanidate(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    const DiveZadaRE::Param& p = ctx.param;
    out.clear();
    const int64_t d = int64_t(cand.pos1) - int64_t(cand.pos0);
    const bool intra = cand.contig0 == cand.contig1 && cand.neg0 != cand.neg1;
    // A long deletion needs a split candidate on one contig with opposite strand flags, a span no
    // shorter than its length, and a span in [min_long_del, max_long_del).
    const bool longDelShape =
        cand.split && intra && d >= cand.len && p.min_long_del <= d && d < int64_t(p.max_long_del);
    // A nonzero call mode uses only the two consensus routes; shapes that throw below go to
    // callCandidateBasesByConsensus here.
    if (p.call_mode != 0) {
        if (longDelShape)
            callLongDelByConsensus(ctx, cand, out);
        else
            callCandidateBasesByConsensus(ctx, cand, out);
        return;
    }
    if (cand.split) {
        if (!intra) notSupported(ctx, cand);
        if (d >= cand.len && d >= p.min_long_del) {
            if (d >= p.max_long_del) notSupported(ctx, cand);
            callLongDelByConsensus(ctx, cand, out);
            return;
        }
    }
    // The wider of the two breakend uncertainty ranges. Beyond min_sv_size the exact positions are
    // too vague, so the whole window is called instead.
    const int64_t spread =
        std::max(int64_t(cand.max0) - int64_t(cand.min0), int64_t(cand.max1) - int64_t(cand.min1));
    if (p.indel_ignore_bnd || spread > p.min_sv_size) {
        const int32_t r = callRegionBases(ctx, cand.contig0, std::min(cand.min0, cand.min1), cand.max1, out);
        // A skipped window is final and leaves no calls; only too few clips lead on to the
        // consensus route, after out is emptied again.
        if (r == kRegionCalled || r == kRegionSkipped) return;
        out.clear();
    }
    // With the previous-window rule active there is no fallback, because the consensus route is
    // given the candidate itself and not the window trimmed by that rule.
    if (p.last_loc_overlap >= 0) return;
    callCandidateBasesByConsensus(ctx, cand, out);
}
