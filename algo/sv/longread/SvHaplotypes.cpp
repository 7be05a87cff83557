/*
 * Sorts read clips into clusters, each with a consensus text, and brings them down to at most two
 * haplotypes. Clusters come either from gaps between clip sizes or from repeated alignment to a
 * seed clip; both routes fill the same HapConsensus records. The cut to two clusters then moves
 * the clips of the others to the unsupporting list. One-sided reads are placed against the
 * clusters they are handed, whose texts are read but not changed, so that step belongs after the
 * consensus texts are settled. The match tests are shared: a cheap upper bound first, then the
 * verdict on the real alignment.
 */
#include "algo/sv/longread/SvHaplotypes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/align/sw/SmithWaterman.h"
#include "base/Error.h"
#include "base/Timer.h"

namespace {

// Throws instead of aborting, so a broken internal rule unwinds to the caller with the condition's
// text.
[[noreturn]] void failCheck(const char* cond)
{
    throw RuntimeError(std::string("algo/sv/DiveZadaRe: Assertion `") + cond + "' failed.");
}

int memMiB() { return int(maxRSS() / (1024 * 1024)); }

} // namespace

// Copies the text out, so the consensus can be rewritten later without touching the clip it came
// from. A null text throws; a non-null text of length 0 gives an empty seed.
std::string seedSequence(SvReadClip& clip)
{
    int32_t n = 0;
    const char* s = clipSequence(clip, n);
    if (!s) failCheck("seq.first");
    return std::string(s, size_t(n));
}

// The product is not rounded: at a share of 0.75, 101 bases need 75.75, so 76 matches pass and 75
// fail. The limit is inclusive.
bool reachesMatchShare(const DiveZadaRE::Param& param, int32_t matches, int32_t len)
{
    return matches >= param.min_match_frac * len;
}

// Reads maxGap and nMatch, so the clip must have been aligned first. Both lengths are tested
// because one alone can mislead: at a share of 0.75, a 60-base clip with 60 matches passes on its
// own length, but fails against a 100-base consensus, which needs 75.
bool clipMatches(const DiveZadaRE::Param& param, const SvReadClip& clip, int32_t consLen)
{
    return clip.maxGap <= param.max_match_gap && reachesMatchShare(param, clip.nMatch, consLen) &&
           reachesMatchShare(param, clip.nMatch, clip.eoff() - clip.soff());
}

// A necessary condition, not a verdict: true means that the alignment still has to be run and
// judged by clipMatches.
bool mayMatch(const DiveZadaRE::Param& param, LcsPattern& cons, const char* s, int32_t n, bool wholeConsensus)
{
    auto reaches = [&](int32_t bound) {
        return reachesMatchShare(param, bound, n) && (!wholeConsensus || reachesMatchShare(param, bound, cons.size()));
    };
    // The LCS is at most the shorter length: often enough on its own.
    if (!reaches(std::min(n, cons.size()))) return false;
    // The real LCS costs far more than the length bound, so it runs on texts that bound could not
    // rule out. With a share of 0.75, a 60-base clip against a whole 100-base consensus has
    // already failed there, as 60 is below 75.
    return reaches(cons.length(s, n));
}

// Sorts the signed sizes, cuts them where neighbours lie too far apart, then hands each clip to
// its group. Clips are copied, so the caller's list stays intact.
std::vector<HapConsensus> clusterConsensusByDist(SvCallContext& ctx, const std::vector<SvReadClip>& clips,
                                                 uint32_t start, uint32_t end, int32_t groupMode)
{
    std::vector<HapConsensus> out;
    if (clips.empty()) return out;
    const int debug = ctx.param.debug;
    const int32_t window = int32_t(end - start);
    // Signed: over a 1000-base window a 1300-base clip has size 300 and a 700-base clip -300.
    auto sizeOf = [&](const SvReadClip& c) { return (c.eoff() - c.soff()) - window; };
    std::vector<int32_t> sizes;
    sizes.reserve(clips.size());
    for (const SvReadClip& c : clips) sizes.push_back(sizeOf(c));
    std::sort(sizes.begin(), sizes.end());

    const double tol = 1.0 - ctx.param.min_match_frac;
    // Each entry is the index of a group's last member in the sorted sizes; the back entry moves
    // forward while its group grows.
    std::vector<size_t> boundaries{0};
    while (boundaries.back() + 1 < sizes.size()) {
        const size_t b = boundaries.back();
        // Widened to 64 bits so that the difference of two 32-bit sizes cannot overflow.
        const int64_t x = sizes[b], y = sizes[b + 1];
        const int64_t diff = std::llabs(x - y);
        // Neighbours under 6 bases apart join whatever their size; others join if the gap is
        // within the tolerated share of the larger magnitude. With tol 0.25, sizes 0, 4, 100, 120
        // give boundaries {1, 3}: 4 joins 0, 100 is 96 away against 25 allowed, and 120 is 20 away
        // against 30. Since only neighbours are compared, a group may span more than the
        // tolerance.
        if (diff < 6 || tol * double(std::max(std::llabs(x), std::llabs(y))) >= double(diff))
            boundaries.back() = b + 1;
        else
            boundaries.push_back(b + 1);
    }
    std::vector<std::pair<int32_t, int32_t>> maxMedian; // largest, median
    for (size_t k = 0; k < boundaries.size(); ++k) {
        // The median is the lower one of an even group and is a real member's size, so some clip
        // will equal it and seed the group. For 100 and 120 at indexes 2 and 3 this stores 120 as
        // largest and 100 as median.
        const size_t f = k == 0 ? 0 : boundaries[k - 1] + 1, l = boundaries[k];
        maxMedian.emplace_back(sizes[l], sizes[(f + l) / 2]);
    }
    if (debug > 1) {
        std::fprintf(stderr, "sv_sizes(%d) : ", int(sizes.size()));
        for (int32_t s : sizes) std::fprintf(stderr, "%d ", s);
        std::fprintf(stderr, "\nboundaries(%d) : ", int(boundaries.size()));
        for (size_t b : boundaries) std::fprintf(stderr, "%d ", int(b));
        std::fprintf(stderr, "\nmax_median(%d) : ", int(maxMedian.size()));
        for (const auto& [mx, md] : maxMedian) std::fprintf(stderr, "%d/%d ", mx, md);
        std::fprintf(stderr, "\n");
    }

    out.resize(maxMedian.size());
    std::vector<bool> seeded(maxMedian.size(), false);
    for (const SvReadClip& c : clips) {
        const int32_t sz = sizeOf(c);
        // The largest sizes ascend, so the first one not below sz names the group. Equal sizes
        // cannot be split between groups, because a cut needs a gap of at least 6.
        size_t ic = 0;
        while (ic < maxMedian.size() && maxMedian[ic].first < sz) ++ic;
        if (ic >= maxMedian.size()) failCheck("ic < max_median.size()");
        out[ic].clips.push_back(c);
        // The first clip of median size in input order seeds the group; later ones of that size
        // are just members.
        if (sz == maxMedian[ic].second && !seeded[ic]) {
            out[ic].seq = seedSequence(out[ic].clips.back());
            seeded[ic] = true;
        }
    }
    // Runs after all clips are handed out, so each consensus is refined over its full group. In
    // other modes the seed stays the consensus.
    if (groupMode == 2) {
        for (size_t i = 0; i < out.size(); ++i) {
            if (debug > 1) std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), memMiB());
            refineConsensus(ctx, out[i]);
        }
    }
    return out;
}

// Greedy: a clip joins the first cluster whose seed it matches, so the result depends on the order
// of the clips.
std::vector<HapConsensus> clusterConsensus(SvCallContext& ctx, std::vector<SvReadClip>& clips)
{
    const int debug = ctx.param.debug;
    const bool trace = debug > 1;
    std::vector<HapConsensus> out;
    std::vector<SvReadClip> pending = std::move(clips), rest;
    clips.clear();
    prepareClipSequences(pending);
    LcsPattern lcs;
    // Bytes rather than vector<bool>, whose packed bits would make tasks writing neighbouring
    // entries share memory.
    std::vector<char> matches;
    while (!pending.empty()) {
        HapConsensus hap;
        hap.seq = seedSequence(pending.front());
        if (trace) std::fprintf(stderr, "Align to consensus %d %s\n", int(out.size()), hap.seq.c_str());
        // After the swap at the end of a pass this holds moved-from clips, which must go before
        // new ones are collected.
        rest.clear();
        if (!trace) lcs.assign(hap.seq.data(), int32_t(hap.seq.size()));
        matches.assign(pending.size(), 0);
        forEachAlignment(ctx, pending.size(), [&](size_t i) {
            SvReadClip& c = pending[i];
            // Without traces, a clip whose LCS with the seed is below the
            // thresholds is not aligned: it cannot match, and its alignment
            // fields are rewritten before they are read (in a later pass,
            // which aligns it again, or by the polishing below).
            int32_t n = 0;
            const char* s = trace ? nullptr : clipSequence(c, n);
            if (s && n > 0 && !hap.seq.empty()) {
                // The pattern's column state is its own: one copy per task.
                LcsPattern mine = lcs;
                if (!mayMatch(ctx.param, mine, s, n, true)) return;
            }
            alignToConsensus(hap.seq, c, trace, SMITHWATERMAN::IndelOverhangs);
            matches[i] = clipMatches(ctx.param, c, int32_t(hap.seq.size()));
            // Traced runs align in order, so the marks follow each clip's trace.
            if (trace) std::fputc(matches[i] ? '*' : '.', stderr);
        });
        // Clips are moved once all alignments are done, and both lists keep the input order, so
        // the next seed is the earliest clip still unplaced.
        for (size_t i = 0; i < pending.size(); ++i)
            (matches[i] ? hap.clips : rest).push_back(std::move(pending[i]));
        if (trace) std::fprintf(stderr, "\nMatched %d unMatched %d\n", int(hap.clips.size()), int(rest.size()));
        // The seed aligns to itself, so every pass takes at least one clip.
        if (hap.clips.empty()) failCheck("matched > 0");
        out.push_back(std::move(hap));
        pending.swap(rest);
    }
    // Polishing starts when membership is final: a clip stays in its cluster even if the consensus
    // text drifts from the seed.
    for (size_t i = 0; i < out.size(); ++i) {
        HapConsensus& hap = out[i];
        if (trace) std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), memMiB());
        for (int pass = 0; pass < 5; ++pass) {
            if (pass > 0 && trace) std::fprintf(stderr, "align/update consensus iter %d mem=%d\n", pass, memMiB());
            // Each update works from alignments to the current text, hence the realignment at the
            // head of every pass.
            alignClipsToConsensus(ctx, hap, SMITHWATERMAN::ClipOverhangs);
            if (!updateConsensus(hap.seq, hap.clips, trace)) break;
        }
    }
    return out;
}

void chooseTwoHaplotypes(std::vector<HapConsensus>& clusters, std::vector<SvReadClip>& unsupporting)
{
    if (clusters.size() <= 1) return;
    // Index of the cluster with the most clips apart from skip; clusters.size() as skip leaves
    // none out. The strict comparison keeps the earlier one of a tie: counts 3, 7, 7, 2 give index
    // 1, then index 2.
    auto largest = [&](size_t skip) {
        size_t best = clusters.size();
        for (size_t i = 0; i < clusters.size(); ++i) {
            if (i == skip) continue;
            if (best == clusters.size() || clusters[i].clips.size() > clusters[best].clips.size()) best = i;
        }
        return best;
    };
    const size_t a = largest(clusters.size());
    const size_t b = largest(a);
    std::vector<HapConsensus> kept;
    kept.push_back(std::move(clusters[a]));
    kept.push_back(std::move(clusters[b]));
    // The two kept clusters were already moved from, so they must be passed over here.
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (i == a || i == b) continue;
        for (SvReadClip& c : clusters[i].clips) unsupporting.push_back(std::move(c));
    }
    clusters.swap(kept);
}

void assignOneSidedByAlignment(SvCallContext& ctx, const ClipAnchorMap& anchors, std::vector<HapConsensus>& clusters,
                               std::vector<SvReadClip>& unsupporting)
{
    const bool trace = ctx.param.debug > 1;
    if (clusters.empty()) return;
    const size_t nc = clusters.size();
    // Built once per cluster and copied by each task; traced runs align everything and need none.
    std::vector<LcsPattern> lcs(trace ? 0 : nc);
    for (size_t j = 0; j < lcs.size(); ++j) lcs[j].assign(clusters[j].seq.data(), int32_t(clusters[j].seq.size()));
    // The reads are resolved one after another (that looks up main records
    // through the context); their alignments to the clusters then run side
    // by side, and the reads are placed in anchor order.
    struct OneSided {
        const ClipAnchors* anchors = nullptr;
        std::vector<SvReadClip> cands;
        std::vector<char> matched;
    };
    std::vector<OneSided> list;
    for (const auto& entry : anchors) {
        const ClipAnchors& a = entry.second;
        const bool hasL = a.bnds[0].read != nullptr, hasR = a.bnds[1].read != nullptr;
        // Reads anchored on both sides, or on neither, are not one-sided and are passed over.
        if (hasL == hasR) continue;
        OneSidedRead o;
        if (!resolveOneSided(ctx, a, clusters, true, o)) continue;
        OneSided one;
        one.anchors = &a;
        // One clip per cluster, because the range to cut depends on the length of that cluster's
        // consensus.
        one.cands.resize(nc);
        one.matched.assign(nc, 0);
        bool valid = true;
        for (size_t j = 0; j < nc && valid; ++j) {
            SvReadClip& c = one.cands[j];
            c.rc.read = o.read;
            int32_t soff = 0, eoff = 0;
            valid = oneSidedRange(o, int32_t(clusters[j].seq.size()), soff, eoff);
            c.rc.qstart = soff;
            c.rc.qend = eoff;
            c.reversed = o.reversed;
        }
        // A read whose range leaves its bases for any cluster is not placed.
        if (!valid) continue;
        prepareClipSequences(one.cands);
        list.push_back(std::move(one));
    }
    // Reads and clusters are flattened into one index: with two clusters, k = 5 is read 2 against
    // cluster 1. Each task writes just its own candidate and mark.
    forEachAlignment(ctx, list.size() * nc, [&](size_t k) {
        OneSided& one = list[k / nc];
        const size_t j = k % nc;
        const HapConsensus& hap = clusters[j];
        const int32_t n = int32_t(hap.seq.size());
        SvReadClip& c = one.cands[j];
        int32_t len = 0;
        const char* s = clipSequence(c, len);
        if (trace) {
            std::fprintf(stderr, "H%d hap_len=%d rev:%c off_r(%d, %d) \n", int(j), n, c.reversed ? '-' : '+',
                         c.soff(), c.eoff());
            std::fprintf(stderr, "alt_seq %d : %s\n", len, s ? std::string(s, size_t(len)).c_str() : "NULL");
        }
        // Without traces a clip that cannot reach the share of its own
        // length is not aligned. Such a clip either is dropped or joins
        // the unsupporting clips, whose records are realigned to the
        // reference; its alignment fields stay those of an unaligned
        // clip and nothing reads them.
        if (!trace && s && len > 0 && n > 0) {
            LcsPattern mine = lcs[j]; // the column state is per task
            if (!mayMatch(ctx.param, mine, s, len, false)) return;
        }
        alignToConsensus(hap.seq, c, trace, SMITHWATERMAN::ClipOverhangs);
        // The span is the aligned part of the consensus, as a read reaching in from one side need
        // not cover all of it.
        one.matched[j] = clipMatches(ctx.param, c, c.consEnd - c.consStart);
        if (trace && j + 1 == nc) {
            std::fprintf(stderr, "Test left/right-only clips %s matched %d clusters : ",
                         formatAnchors(*one.anchors).c_str(),
                         int(std::count(one.matched.begin(), one.matched.end(), 1)));
            for (size_t m = 0; m < nc; ++m)
                if (one.matched[m]) std::fprintf(stderr, "%d ", int(m));
            std::fprintf(stderr, "\n");
        }
    });
    for (OneSided& one : list) {
        // Equals the cluster count when nothing matched, so it is used as an index only under the
        // test for exactly one match.
        const size_t hit = size_t(std::find(one.matched.begin(), one.matched.end(), 1) - one.matched.begin());
        if (std::count(one.matched.begin(), one.matched.end(), 1) == 1)
            clusters[hit].clips.push_back(std::move(one.cands[hit]));
        else
            unsupporting.push_back(std::move(one.cands[0]));
    }
}
