/*
 * Phases reads against two haplotypes, calls the alleles of each haplotype from the phased reads,
 * and turns the result into an output block with per-position BED labels. In extend and update,
 * mismatch weights give each read a phase and a weight, gatherEvidence sums those weights per
 * haplotype and base, and callAlleles turns the sums into alleles and tags. The vectors in
 * HighConfBlock are the shared state: per-variant ones follow the variant list, per-read ones the
 * read list. generatePhaseBlock relies on the flags, phases, tags and span as update leaves them.
 */
#include "algo/phaser/HighConfBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/phaser/VariantPhaser.h"
#include "base/BaseCode.h"
#include "readdata/reads/Read.h"

namespace {

// Base letter of allele a at evt; alleles come from read alleles or calls,
// so they are always valid for their variant.
char alleleBase(const VcfEvt& evt, int32_t a) { return a == 0 ? evt.ref : evt.alts[size_t(a - 1)]; }

// Narrows the position to int32_t so that the distance tests can subtract and add without unsigned
// wrap. The index must be valid, so callers need a nonempty variant list.
int32_t pos(const std::vector<VcfEvt>& evts, int32_t i) { return int32_t(evts[size_t(i)].pos); }

// Stores the verdict of decideReadPhase for read r. The poor bit is only added here, never
// cleared, so during extend a read once found poor is left out of the later steps until resetReads
// wipes the flags.
void decidePhase(HighConfBlock& b, size_t r, const ReadEvtThread& t, double E, double F)
{
    const ReadPhaseCall c = decideReadPhase(E, F);
    if (c.poor) b.read_flags[r] |= kReadPoor;
    b.read_phase[r] = c.phase;
    b.read_wt[r] = c.wt;
    if (phaserDebugLevel >= 4) {
        std::fprintf(stderr, " R%d %s mismatch %f %f", int(r), t.name, E, F);
        std::fprintf(stderr, " phase_ret %d %s \n", c.phase, c.poor ? "POOR_READ_POST" : "");
    }
}

// Besides clearing, this sizes the three vectors to the read list, which the loops over reads
// index without a check.
void resetReads(HighConfBlock& b, size_t nReads)
{
    b.read_phase.assign(nReads, 0);
    b.read_flags.assign(nReads, 0);
    b.read_wt.assign(nReads, 0.0);
}

// Unlike resetReads this drops the accumulated evidence, so update calls it to count from zero,
// while extend calls it only for a block that has none yet.
void sizeEvidence(HighConfBlock& b, size_t n)
{
    b.hap_depth.assign(n, {0, 0});
    b.hap_wt.assign(n, {0.0, 0.0});
    b.base_wt.assign(n, {});
}

// Adds the bases of every phased read, over its whole range, to the
// evidence of its haplotype.
void gatherEvidence(HighConfBlock& b, const std::vector<ReadEvtThread>& reads)
{
    // Going over the whole range, not just the span, is what gives the variants outside the span a
    // depth and a call, and so lets the span grow. Bases of low quality count here too, although
    // mismatchWeights leaves them out.
    for (size_t r = 0; r < reads.size(); ++r) {
        const int32_t h = b.read_phase[r];
        const ReadEvtThread& t = reads[r];
        if (h != 1 && h != 2) continue;
        const double w = b.read_wt[r];
        for (uint64_t k = t.iEvt_s; k < t.iEvt_e; ++k) {
            const unsigned char base = static_cast<unsigned char>(t.basequals[k - t.iEvt_s].first);
            // hap_wt is the sum of the five base weights, so callAlleles can take the weight of
            // disagreeing bases as the total minus the best one.
            b.base_wt[k][size_t(h - 1)][kBaseCode[base]] += w;
            b.hap_wt[k][size_t(h - 1)] += w;
            b.hap_depth[k][size_t(h - 1)] += 1;
        }
    }
}

// Both ranges are half-open: a read over [9, 12) does not meet a span [5, 9). The middle test is
// needed because an empty range such as [6, 6) would pass the other two.
bool rangeMeetsSpan(const HighConfBlock& b, const ReadEvtThread& t)
{
    return int64_t(t.iEvt_s) < b.hc_e && t.iEvt_s < t.iEvt_e && int64_t(b.hc_s) < int64_t(t.iEvt_e);
}

// The allele call at j in a walk and its debug lines.
AlleleCall walkCall(const HighConfBlock& b, const std::vector<VcfEvt>& evts, int32_t j, int32_t depth)
{
    const bool debug = phaserDebugLevel >= 4;
    if (debug)
        std::fprintf(stderr, "E%d %d exp %d/%d depth %d ", j, pos(evts, j), b.haps[0][size_t(j)], b.haps[1][size_t(j)],
                     depth);
    const AlleleCall c = callAlleles(evts[size_t(j)], b.base_wt[size_t(j)], b.hap_wt[size_t(j)]);
    if (debug) {
        const int32_t e0 = b.haps[0][size_t(j)], e1 = b.haps[1][size_t(j)];
        const bool mismatch = (e0 >= 0 && e0 != c.a0) || (e1 >= 0 && e1 != c.a1);
        std::fprintf(stderr, "called %d/%d %s %s %s\n", c.a0, c.a1, c.tags & kTagPoor ? "POOR" : "",
                     c.tags & kTagBias ? "BIAS" : "", mismatch ? "MISMATCH" : "");
    }
    return c;
}

int32_t depthAt(const HighConfBlock& b, int32_t j) { return b.hap_depth[size_t(j)][0] + b.hap_depth[size_t(j)][1]; }

} // namespace

// Since diff is the larger weight minus the smaller, 3 * lo > diff means the larger is under four
// times the smaller. E = 500 and F = 3000 give 1500 against 2500, so the read gets phase 1. E =
// 1000 and F = 3000 give 3000 against 2000, so it is poor. E = 0 and F = 900 is not poor but stays
// unphased, as is a read with no mismatches at all.
ReadPhaseCall decideReadPhase(double E, double F)
{
    const double lo = std::min(E, F), diff = std::fabs(E - F);
    ReadPhaseCall c;
    c.wt = diff;
    // Reads that fit neither haplotype well are poor; close calls stay unphased.
    c.poor = lo > 10000 || 3 * lo > diff;
    if (!c.poor && diff >= 1000) c.phase = E < F ? 1 : 2;
    return c;
}

// Each haplotype takes the allele of its heaviest base, and the tags tell how far to trust that.
// The tags are independent, so one variant can carry both.
AlleleCall callAlleles(const VcfEvt& evt, const std::array<std::array<double, 5>, 2>& baseWt,
                       const std::array<double, 2>& hapWt)
{
    std::array<int32_t, 5> alleleOf;
    // A base that is neither the reference nor an alternate keeps -1, which marks a best base that
    // has no allele.
    alleleOf.fill(-1);
    alleleOf[kBaseCode[static_cast<unsigned char>(evt.ref)]] = 0;
    for (size_t i = 0; i < evt.alts.size(); ++i) alleleOf[kBaseCode[static_cast<unsigned char>(evt.alts[i])]] = int32_t(i + 1);

    std::array<int32_t, 2> call;
    std::array<double, 2> m;
    for (size_t h = 0; h < 2; ++h) {
        const auto& w = baseWt[h];
        // max_element returns the first maximum, so a tie goes to the lower base code, and a
        // haplotype without evidence yields slot 0 with weight 0.
        const size_t best = size_t(std::max_element(w.begin(), w.end()) - w.begin());
        call[h] = alleleOf[best];
        m[h] = w[best];
    }
    AlleleCall c;
    // A haplotype whose best base has no allele borrows the other's call, which makes the variant
    // homozygous. If neither has one, both fall back to the reference, so the returned alleles are
    // never negative.
    if (call[0] < 0 && call[1] < 0) {
        call = {0, 0};
    } else {
        if (call[0] < 0) call[0] = call[1];
        if (call[1] < 0) call[1] = call[0];
    }
    c.a0 = call[0];
    c.a1 = call[1];
    const double t0 = hapWt[0], t1 = hapWt[1];
    // Poor means that over a tenth of a haplotype's weight lies on bases other than its best: of
    // 1000 in total with 850 on the best, 150 is above 100. A haplotype with zero weight does not
    // trigger this.
    if (t0 - m[0] > 0.1 * t0 || t1 - m[1] > 0.1 * t1) c.tags |= kTagPoor;
    // Each best weight must be at least a fifth of the two together. 300 and 1000 pass, as 300 is
    // above 260; 200 and 1000 fail against 240. A variant seen on one haplotype only is therefore
    // biased.
    if (!(m[0] >= 0.2 * (m[0] + m[1]) && m[1] >= 0.2 * (m[0] + m[1]))) c.tags |= kTagBias;
    if (phaserDebugLevel >= 4)
        std::fprintf(stderr, "evidence %f/%f err %f/%f tot_wt  %s %s ", m[0], m[1], t0 - m[0], t1 - m[1],
                     c.tags & kTagPoor ? "P" : "", c.tags & kTagBias ? "B" : "");
    return c;
}

// Walks the variants and adds the quality weight of each base unlike haplotype 1's allele to E and
// unlike haplotype 2's to F, so the smaller sum marks the better fit. [lo, hi) must lie inside the
// read's own variant range, because basequals is indexed from t.iEvt_s.
void mismatchWeights(const HighConfBlock& b, const std::vector<VcfEvt>& evts, const ReadEvtThread& t, int32_t lo,
                     int32_t hi, uint8_t skipTags, double& E, double& F)
{
    E = 0;
    F = 0;
    const bool debug = phaserDebugLevel >= 8;
    for (int32_t k = lo; k < hi; ++k) {
        if (skipTags && (b.evt_tags[size_t(k)] & skipTags)) continue;
        int32_t a0 = b.haps[0][size_t(k)], a1 = b.haps[1][size_t(k)];
        // A variant with neither allele known says nothing. With one known, both sides use it, so
        // a mismatch raises E and F alike: that leaves their difference as it was but can still
        // make the read poor.
        if (a0 < 0 && a1 < 0) continue;
        if (a0 < 0) a0 = a1;
        if (a1 < 0) a1 = a0;
        const auto [base, qual] = t.basequals[size_t(k) - t.iEvt_s];
        if (qual <= 9) continue;
        const VcfEvt& v = evts[size_t(k)];
        const bool d0 = alleleBase(v, a0) != base, d1 = alleleBase(v, a1) != base;
        if (d0) E += qualWeight[qual];
        if (d1) F += qualWeight[qual];
        if (debug && d0 && d1) std::fprintf(stderr, "%d/%d ", k, int(v.pos));
    }
}

// Alternates between phasing reads with the current span and walking outward with the evidence of
// those reads, until neither edge moves. Each further step needs an edge that moved within ext_lo
// and ext_hi, so the loop ends. The range evts to evte must not be empty, since the positions of
// its first and last variant are read.
void extend(HighConfBlock& b, const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads,
            const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1)
{
    const int32_t n = int32_t(evts.size());
    const bool debug = phaserDebugLevel >= 4;
    // Alleles outside the trusted range start as unknown, so nothing in hap0 or hap1 beyond it can
    // influence the phasing.
    for (size_t h = 0; h < 2; ++h) b.haps[h].assign(size_t(n), -1);
    std::copy(hap0.begin() + b.evts, hap0.begin() + b.evte, b.haps[0].begin() + b.evts);
    std::copy(hap1.begin() + b.evts, hap1.begin() + b.evte, b.haps[1].begin() + b.evts);
    b.evt_tags.assign(size_t(n), 0);
    resetReads(b, reads.size());
    b.hc_s = b.evts;
    b.hc_e = b.evte;
    if (debug) {
        std::fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range ", b.evts, pos(evts, b.evts), b.evte,
                     pos(evts, b.evte - 1) + 1);
        std::fprintf(stderr, "%d/%d-%d/%d\n", b.ext_lo, pos(evts, b.ext_lo), b.ext_hi, pos(evts, b.ext_hi - 1) + 1);
    }
    if (b.hap_depth.empty()) sizeEvidence(b, size_t(n));

    for (int step = 0;; ++step) {
        // Ps and Pe are the edges before this step's walks and stay fixed during them, so the
        // distance limits below count from the old span, not from the last variant added.
        const int64_t Ps = pos(evts, b.hc_s), Pe = pos(evts, b.hc_e - 1);
        if (debug)
            std::fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", step, b.hc_s, b.hc_e, int(Ps),
                         int(Pe + 1));
        for (size_t r = 0; r < reads.size(); ++r) {
            const ReadEvtThread& t = reads[r];
            if (!rangeMeetsSpan(b, t) || (b.read_flags[r] & kReadPoor)) continue;
            if (b.read_flags[r] & kReadInside) continue; // keeps the phase it got inside the span
            // The flag is set before the phase is decided, so the read still gets its phase in
            // this step and is skipped from the next one on. Reads crossing an edge are decided
            // again each time, over more variants as the span grows.
            if (int64_t(t.iEvt_s) >= b.hc_s && int64_t(t.iEvt_e) <= b.hc_e) b.read_flags[r] |= kReadInside;
            double E, F;
            mismatchWeights(b, evts, t, std::max(b.hc_s, int32_t(t.iEvt_s)), std::min(b.hc_e, int32_t(t.iEvt_e)), 0,
                            E, F);
            decidePhase(b, r, t, E, F);
        }
        // Evidence accumulates over the steps: a read phased early counts again in every later step.
        gatherEvidence(b, reads);

        // Both walks use the evidence gathered above. A variant reached by one walk affects the
        // phases only in the next step.
        bool headMoved = false, tailMoved = false;
        if (b.hc_s > b.ext_lo) {
            for (int32_t j = b.hc_s - 1; j >= b.ext_lo; --j) {
                const int32_t depth = depthAt(b, j);
                // A call needs at least two phased reads, and the walk does not jump over a gap in
                // depth.
                if (depth < 2) break;
                // Once the head has moved, variants more than 4000 bases before the old edge need
                // a depth of 10. With Ps = 10000, a variant at 5900 with depth 9 ends the walk,
                // while with depth 10 it goes on.
                if (headMoved && pos(evts, j) + 4000 < Ps && depth < 10) break;
                const AlleleCall c = walkCall(b, evts, j, depth);
                // A poor variant is passed over without storing its alleles, so one that was
                // unknown stays out of the mismatch weights. A biased one ends the walk, because
                // evidence lopsided towards one haplotype cannot carry the phase further.
                if (c.tags & kTagPoor) continue;
                if (c.tags & kTagBias) break;
                b.haps[0][size_t(j)] = c.a0;
                b.haps[1][size_t(j)] = c.a1;
                // Only a heterozygous call moves the edge. Homozygous calls are stored, and join
                // the span when a heterozygous one is found beyond them.
                if (c.a0 != c.a1) {
                    b.hc_s = j;
                    headMoved = true;
                    if (debug) std::fprintf(stderr, "ext_head to %d\n", j);
                }
            }
        }
        if (b.hc_e < b.ext_hi) {
            // Mirrors the head walk. hc_e is exclusive, so the walk starts at it and a new edge is
            // j + 1.
            for (int32_t j = b.hc_e; j < b.ext_hi; ++j) {
                const int32_t depth = depthAt(b, j);
                if (depth < 2) break;
                if (tailMoved && pos(evts, j) > Pe + 4001 && depth < 10) break;
                const AlleleCall c = walkCall(b, evts, j, depth);
                if (c.tags & kTagPoor) continue;
                if (c.tags & kTagBias) break;
                b.haps[0][size_t(j)] = c.a0;
                b.haps[1][size_t(j)] = c.a1;
                if (c.a0 != c.a1) {
                    b.hc_e = j + 1;
                    tailMoved = true;
                    if (debug) std::fprintf(stderr, "ext_tail to %d\n", j + 1);
                }
            }
        }
        if (!headMoved && !tailMoved) break;
    }

    if (debug) {
        std::fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", b.hc_s, b.hc_e, pos(evts, b.hc_s),
                     pos(evts, b.hc_e - 1) + 1);
        for (size_t r = 0; r < reads.size(); ++r)
            if (b.read_phase[r])
                std::fprintf(stderr, "R%d phase_ret %d wt %f %s\n", int(r), b.read_phase[r], b.read_wt[r],
                             b.read_flags[r] & kReadInside ? "" : "*");
    }
}

// Works in three passes whose order matters: phase reads by the span alone, call every variant
// from fresh evidence, then phase reads again over their whole range with the new alleles. The
// block must come with haps filled for all variants and with its span set.
void update(HighConfBlock& b, const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads)
{
    const int32_t n = int32_t(evts.size());
    const bool debug = phaserDebugLevel >= 4;
    resetReads(b, reads.size());
    b.evt_tags.assign(size_t(n), 0);
    for (size_t r = 0; r < reads.size(); ++r) {
        const ReadEvtThread& t = reads[r];
        if (!rangeMeetsSpan(b, t)) continue;
        double E, F;
        mismatchWeights(b, evts, t, std::max(b.hc_s, int32_t(t.iEvt_s)), std::min(b.hc_e, int32_t(t.iEvt_e)), 0, E, F);
        decidePhase(b, r, t, E, F);
    }
    // Evidence summed over the steps of extend counts reads repeatedly, so it is dropped and each
    // phased read counts once.
    sizeEvidence(b, size_t(n));
    gatherEvidence(b, reads);

    for (int32_t k = 0; k < n; ++k) {
        const int32_t depth = depthAt(b, k);
        if (depth > 1) {
            const AlleleCall c = walkCall(b, evts, k, depth);
            b.evt_tags[size_t(k)] |= c.tags;
            b.haps[0][size_t(k)] = c.a0;
            b.haps[1][size_t(k)] = c.a1;
        } else {
            // Fewer than two phased reads give no call. The alleles turn unknown, and the tag
            // keeps the variant out of the pass below.
            b.evt_tags[size_t(k)] = kTagNoEvidence | kTagPoor;
            b.haps[0][size_t(k)] = -1;
            b.haps[1][size_t(k)] = -1;
        }
    }

    // The first phases served only to build the evidence. Clearing the flags gives reads judged
    // poor within the span another chance over their full range.
    resetReads(b, reads.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        const ReadEvtThread& t = reads[r];
        if (t.iEvt_s >= t.iEvt_e) continue;
        double E, F;
        // Tagged variants are left out, so only alleles with sound evidence decide the final
        // phase.
        mismatchWeights(b, evts, t, int32_t(t.iEvt_s), int32_t(t.iEvt_e), kTagAny, E, F);
        const double lo = std::min(E, F), diff = std::fabs(E - F);
        // A difference of 100 is enough here, against 1000 in decideReadPhase.
        int32_t phase = diff < 100 ? 0 : E < F ? 1 : 2;
        // A read is poor only if both limits are met. For 10000 bases over 20 variants, the
        // smaller weight must reach 20000 and also 6 times qualWeight[40], as 0.3 * 20 is 6.
        const bool poor = int64_t(lo) >= 2 * int64_t(t.readlen) &&
                          lo >= 0.3 * qualWeight[40] * double(t.iEvt_e - t.iEvt_s);
        if (poor) {
            b.read_flags[r] |= kReadPoor;
            phase = 0;
        }
        b.read_phase[r] = phase;
        b.read_wt[r] = diff;
        if (debug) {
            std::fprintf(stderr, " R%d %s mismatch %f %f", int(r), t.name, E, F);
            std::fprintf(stderr, "final phase_ret %d %s \n", phase, poor ? "POOR_READ_POST" : "");
        }
    }

    // Tagged or homozygous variants cannot anchor an edge. If no clean variant exists, hc_s ends
    // at n and hc_e at 0, so the span can come out empty or reversed.
    auto unclean = [&](int32_t k) {
        return (b.evt_tags[size_t(k)] & kTagAny) || b.haps[0][size_t(k)] == b.haps[1][size_t(k)];
    };
    while (b.hc_s < n && unclean(b.hc_s)) ++b.hc_s;
    while (b.hc_e > 0 && unclean(b.hc_e - 1)) --b.hc_e;
}

void printHighConfBlock(const HighConfBlock& b)
{
    std::fprintf(stderr, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", b.evts, b.evte, b.ext_lo, b.ext_hi, b.hc_s, b.hc_e);
    std::fputs("Evts: ", stderr);
    for (int32_t i = b.hc_s; i < b.hc_e; ++i) {
        // Tags may not have been assigned yet, in which case the variants print without marks.
        const uint8_t tag = b.evt_tags.empty() ? 0 : b.evt_tags[size_t(i)];
        std::fprintf(stderr, "%d:%d/%d%s%s ", i, b.haps[0][size_t(i)], b.haps[1][size_t(i)], tag & kTagPoor ? "P" : "",
                     tag & kTagBias ? "B" : "");
    }
    std::fputs("\nReads: ", stderr);
    for (size_t r = 0; r < b.read_phase.size(); ++r)
        if (b.read_phase[r]) std::fprintf(stderr, "%d:%d ", int(r), b.read_phase[r]);
    std::fputc('\n', stderr);
}

// Tallies depth per position by read class, settles the outer limits from the reads that are not
// poor, labels each position, then copies variants and read scores. The span must hold at least
// one variant, since its first and last positions are looked up at once.
void generatePhaseBlock(const HighConfBlock& b, const PhaserParams& params, const char* chr,
                        const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads,
                        const ReadVariantTracker& tracker, PhaseBlock& pb, BedList& beds, PhaseBlockScratch& scratch)
{
    const int32_t n = int32_t(evts.size());
    beds.clear();
    pb.chr = chr;
    pb.s = uint32_t(pos(evts, b.hc_s));
    pb.e = uint32_t(pos(evts, b.hc_e - 1)) + 1;

    // The tallies cover the window from the first read start to the last read end, and index 0
    // stands for position cs.
    uint32_t cs = pb.s, ce = pb.e;
    if (!reads.empty()) {
        cs = UINT32_MAX;
        ce = 0;
        for (const ReadEvtThread& t : reads) {
            cs = std::min(cs, t.start);
            ce = std::max(ce, uint32_t(std::max(t.end, 0)));
        }
        // Read ends at or below zero would leave ce under cs, and the unsigned difference below
        // would wrap.
        ce = std::max(ce, cs);
    }
    const size_t span = ce - cs;
    scratch.poor.assign(span, 0);
    scratch.phase1.assign(span, 0);
    scratch.phase2.assign(span, 0);

    for (size_t r = 0; r < reads.size(); ++r) {
        const ReadEvtThread& t = reads[r];
        const bool poor = b.read_flags[r] & kReadPoor;
        // A poor read counts as poor whatever its phase. Unphased reads that are not poor go into
        // no tally.
        std::vector<int32_t>* tally = poor ? &scratch.poor
                                           : b.read_phase[r] == 1 ? &scratch.phase1
                                           : b.read_phase[r] == 2 ? &scratch.phase2
                                                                  : nullptr;
        if (!tally || !t.read || t.end <= int32_t(t.start)) continue;
        CigarIter it;
        t.read->initCigarIter(it, t.start, uint32_t(t.end), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        for (;;) {
            if (!t.read->nextCigarSeg(it)) {
                // A zero-length operation reads as an empty segment: go on.
                if (it.nextOp >= t.read->n_cigar || it.refPos > it.winEnd) break;
                continue;
            }
            const uint32_t x = it.segRefStart, y = it.refPos;
            // Deletions count as covered, except those longer than ignore_del_len. A negative
            // limit turns that exception off.
            if (it.kind == CIGAR_KIND_DEL && params.ignore_del_len >= 0 && y - x > uint32_t(params.ignore_del_len))
                continue;
            for (uint32_t p = std::max(x, cs); p < std::min(y, ce); ++p) ++(*tally)[p - cs];
        }
    }

    bool anyGood = false;
    uint32_t rs = UINT32_MAX, re = 0;
    uint64_t B = UINT64_MAX, A = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        // Unphased reads count here too, so the outer limits can reach past the phased ones.
        if (b.read_flags[r] & kReadPoor) continue;
        const ReadEvtThread& t = reads[r];
        anyGood = true;
        rs = std::min(rs, t.start);
        re = std::max(re, uint32_t(std::max(t.end, 0)));
        B = std::min(B, t.iEvt_s);
        A = std::max(A, t.iEvt_e);
    }
    // Without a usable read the sentinels must not leak out. The zeros make lv -1 and ext_e 0, so
    // no BED interval and no variant is produced.
    if (!anyGood) rs = re = 0, B = A = 0;

    // fv and lv become the first and last untagged variants within the usable reads' range. The
    // clamp to n keeps the lookups in bounds.
    int32_t fv = int32_t(std::min<uint64_t>(B, uint64_t(n)));
    while (fv < n && (b.evt_tags[size_t(fv)] & kTagAny)) ++fv;
    int32_t lv = int32_t(std::min<uint64_t>(A, uint64_t(n))) - 1;
    while (lv >= 0 && (b.evt_tags[size_t(lv)] & kTagAny)) --lv;

    pb.rs = rs;
    pb.re = re;
    // The outer range stops short of the nearest variant left out on either side. With rs = 300
    // and variant fv - 1 at 500, ext_s is 501.
    pb.ext_s = fv > 0 ? std::max(rs, uint32_t(pos(evts, fv - 1)) + 1) : rs;
    pb.ext_e = lv + 1 < n ? std::min(re, uint32_t(pos(evts, lv + 1))) : re;
    // Clipping keeps s and e inside the outer range, the nesting that check in PhaseBlock.cpp
    // demands.
    pb.s = std::max(pb.s, pb.ext_s);
    pb.e = std::min(pb.e, pb.ext_e);

    const uint32_t trackStart = tracker.getStart(), trackEnd = tracker.bufferEnd();
    for (uint32_t p = pb.ext_s; p < pb.ext_e; ++p) {
        const bool inSpan = p >= cs && p < ce;
        const double J = inSpan ? scratch.phase1[p - cs] : 0, K = inSpan ? scratch.phase2[p - cs] : 0;
        const double S = inSpan ? scratch.poor[p - cs] : 0;
        uint8_t flags = 0;
        if (J + K > 0) flags |= kBedPhased;
        const double rel = params.min_phase_relative_ratio;
        // Bias means one phase is below the given ratio of the other: at a ratio of 0.25, depths 2
        // and 10 qualify, as 2 is below 2.5. Two zero depths do not.
        if (J < rel * K || K < rel * J) flags |= kBedPhaseBias;
        if (p >= trackStart && p < trackEnd) {
            const double D = tracker.coverageAt(p);
            // Each phase must pass both a share of the total coverage and an absolute depth;
            // failing either gives the same label.
            if (J < params.min_phase_depth_ratio * D || K < params.min_phase_depth_ratio * D) flags |= kBedLowCov;
            if (J < params.min_phase_depth || K < params.min_phase_depth) flags |= kBedLowCov;
            if (S > params.max_poor_depth_ratio * D) flags |= kBedPoor;
        } else {
            // The tracker holds no coverage for this position, so the tests against total depth
            // cannot be made.
            flags |= kBedExtLowCov;
        }
        // Position p becomes [p + 1, p + 2). Going upward one position at a time lets
        // appendBedInterval join neighbours with equal flags into one interval.
        appendBedInterval(beds, BedInterval{chr, p + 1, p + 2, flags});
    }

    pb.variants.clear();
    pb.variant_tags.clear();
    pb.haps.assign(2, {});
    for (int32_t k = fv; k <= lv; ++k) {
        VcfEvt v = evts[size_t(k)];
        // Tagged variants between fv and lv are kept, with their tags also merged into the flags
        // of the copy; the caller's list stays as it was.
        v.flags |= b.evt_tags[size_t(k)];
        pb.variants.push_back(std::move(v));
        pb.variant_tags.push_back(b.evt_tags[size_t(k)]);
        pb.haps[0].push_back(b.haps[0][size_t(k)]);
        pb.haps[1].push_back(b.haps[1][size_t(k)]);
    }

    for (size_t r = 0; r < reads.size(); ++r) {
        if (b.read_flags[r] & kReadPoor) continue;
        const ReadEvtThread& t = reads[r];
        // Scores are keyed by read name, so records sharing a name add to one entry, whose start
        // and end are those of the last one scored.
        scoreBlockRead(t, evts, b.evt_tags, b.haps[0], b.haps[1], pb.reads[t.name]);
    }
}

// Each mismatch costs one log10 unit, a factor of ten, whatever its quality above the cutoff. The
// resize keeps scores already in br, so repeated calls add up.
void scoreBlockRead(const ReadEvtThread& t, const std::vector<VcfEvt>& evts, const std::vector<uint8_t>& tags,
                    const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1, BlockRead& br)
{
    br.start = t.start;
    br.end = uint32_t(std::max(t.end, 0));
    br.scores.resize(2, 0.0);
    for (uint64_t k = t.iEvt_s; k < t.iEvt_e; ++k) {
        if (tags[k] & kTagAny) continue;
        int32_t a0 = hap0[k], a1 = hap1[k];
        // Where neither allele is known both haplotypes are taken as reference, unlike in
        // mismatchWeights, which skips such a variant.
        if (a0 < 0 && a1 < 0) a0 = a1 = 0;
        if (a0 < 0) a0 = a1;
        if (a1 < 0) a1 = a0;
        const auto [base, qual] = t.basequals[k - t.iEvt_s];
        if (qual <= 9) continue;
        if (alleleBase(evts[k], a0) != base) br.scores[0] -= 1;
        if (alleleBase(evts[k], a1) != base) br.scores[1] -= 1;
    }
}
