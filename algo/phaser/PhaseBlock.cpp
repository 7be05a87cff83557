/*
 * Keeps phase blocks and their BED labels consistent, and joins neighbouring blocks when shared
 * reads support it. mergePhaseBlocks first has fixPhaseBlockExt remove the overlap of the outer
 * ranges, then compares the two ways of pairing the haplotypes by the read scores, and on success
 * replaces the first block with the join. The functions on pairs expect the blocks in contig order
 * and do nothing to blocks on different contigs. Intervals count from 1, while block positions
 * count from 0.
 */
#include "algo/phaser/PhaseBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/phaser/VariantPhaser.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"

// The identifier is the 1-based start, so s = 999 gives "1000".
std::string PhaseBlock::phaseSet() const { return variants.empty() ? std::string() : std::to_string(s + 1); }

// A null name matches nothing, not even another null. Equal pointers skip the string comparison.
bool sameContig(const char* a, const char* b) { return a && b && (a == b || std::strcmp(a, b) == 0); }

namespace {

// Positions must rise strictly, so two variants at one position fail. Writing i + 1 < size keeps
// an empty list from wrapping below zero.
void checkVariants(const PhaseBlock& pb)
{
    for (size_t i = 0; i + 1 < pb.variants.size(); ++i)
        PEL_CHECK(pb.variants[i].pos < pb.variants[i + 1].pos, "pb.variants[i].pos < pb.variants[i+1].pos");
    PEL_CHECK(pb.variant_tags.size() == pb.variants.size(), "pb.variant_tags.size() == pb.variants.size()");
}

} // namespace

// The core range [s, e) must be nonempty and lie within both the read range and the outer range.
void check(const PhaseBlock& pb)
{
    PEL_CHECK(pb.s < pb.e, "s < e");
    PEL_CHECK(pb.rs <= pb.s, "rs <= s");
    PEL_CHECK(pb.re >= pb.e, "re >= e");
    PEL_CHECK(pb.ext_s <= pb.s, "ext_s <= s");
    PEL_CHECK(pb.ext_e >= pb.e, "ext_e >= e");
    checkVariants(pb);
    PEL_CHECK(pb.haps.size() == 2, "pb.haps.size() == 2");
    for (const auto& h : pb.haps) PEL_CHECK(h.size() == pb.variants.size(), "pb.haps[h].size() == pb.variants.size()");
}

// A block without reads gives mergePhaseBlocks no evidence to join it on.
void dropBlockReads(PhaseBlock& pb) { pb.reads.clear(); }

void debugoutPhaseBlock(const PhaseBlock& pb, int level)
{
    checkVariants(pb);
    std::fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d\n", pb.chr ? pb.chr : "", int(pb.s),
                 int(pb.e), int(pb.re), int(pb.ext_s), int(pb.ext_e), int(pb.variants.size()), int(pb.haps.size()),
                 int(pb.reads.size()));
    if (level >= 2) {
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            const uint8_t tag = pb.variant_tags[i];
            std::fprintf(stderr, "%d%s%s", int(pb.variants[i].pos), tag & kTagPoor ? "P" : "", tag & kTagBias ? "B" : "");
            for (const auto& h : pb.haps) std::fprintf(stderr, "/%d", i < h.size() ? int(h[i]) : -1);
            std::fputc('\t', stderr);
        }
        if (!pb.variants.empty()) std::fputc('\n', stderr);
    }
    if (level >= 3) {
        for (const auto& [name, r] : pb.reads) {
            std::fprintf(stderr, "%s\t%d-%d\t", name.c_str(), int(r.start), int(r.end));
            for (double x : r.scores) std::fprintf(stderr, "%f ", x);
            std::fputc('\n', stderr);
        }
    }
}

// Keeps the variants in [ext_s, ext_e) and cuts tags and haplotypes by the same indexes, so they
// stay parallel. It relies on the variants being sorted.
void trimToExt(PhaseBlock& pb)
{
    const auto& v = pb.variants;
    size_t i0 = 0;
    while (i0 < v.size() && v[i0].pos < pb.ext_s) ++i0;
    size_t i1 = i0;
    while (i1 < v.size() && v[i1].pos < pb.ext_e) ++i1;
    if (i0 == 0 && i1 == v.size()) return;
    auto cut = [&](auto& seq) {
        // The tail goes first, because erasing the front would shift the elements that i1 refers
        // to.
        seq.erase(seq.begin() + std::ptrdiff_t(std::min(i1, seq.size())), seq.end());
        seq.erase(seq.begin(), seq.begin() + std::ptrdiff_t(std::min(i0, seq.size())));
    };
    cut(pb.variants);
    cut(pb.variant_tags);
    for (auto& h : pb.haps) cut(h);
}

void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1)
{
    if (!sameContig(pb0.chr, pb1.chr)) return;
    PEL_CHECK(pb0.e <= pb1.s, "pb0.e <= pb1.s");
    // The second block's core wins over the first one's outer range, and what is left of the first
    // then limits the second. With pb0.ext_e = 520, pb1.s = 500 and pb1.ext_s = 450, both outer
    // limits become 500.
    if (pb0.ext_e > pb1.s) pb0.ext_e = pb1.s;
    if (pb1.ext_s < pb0.ext_e) pb1.ext_s = pb0.ext_e;
    trimToExt(pb0);
    trimToExt(pb1);
    if (!pb0.variants.empty() && !pb1.variants.empty())
        PEL_CHECK(pb0.variants.back().pos < pb1.variants.front().pos,
                  "pb0.variants.back().pos < pb1.variants.front().pos");
}

// Returns true with the join in pb0, or false if the blocks stay apart. Even then, blocks on one
// contig have had their outer ranges and variants trimmed.
bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf)
{
    const bool debug = phaserDebugLevel > 1;
    if (debug) {
        std::fputs("pb0 : ", stderr);
        debugoutPhaseBlock(pb0, phaserDebugLevel);
        std::fputs("pb1 : ", stderr);
        debugoutPhaseBlock(pb1, phaserDebugLevel);
    }
    if (!sameContig(pb0.chr, pb1.chr)) return false;
    // Reads that cover only a block's outer sites reach beyond its re.
    uint32_t re0 = pb0.re;
    for (const auto& [name, r] : pb0.reads) re0 = std::max(re0, r.end);
    // Taken before fixPhaseBlockExt, which may cut the leading variants of pb1 that a read from
    // pb0 still reaches.
    const uint32_t s1 = pb1.variants.empty() ? pb1.s : std::min(pb1.s, pb1.variants.front().pos);
    fixPhaseBlockExt(pb0, pb1);
    if (re0 <= s1) return false;
    PEL_CHECK(pb0.haps.size() == 2 && pb1.haps.size() == 2, "(pb0.haps.size() == 2) && (pb1.haps.size() == 2)");

    // t is the support for pairing equal haplotype numbers, u for pairing them crosswise. A read
    // scoring (0, -3) in both blocks adds about 0 to t and about -2.7 to u.
    double t = 0, u = 0;
    for (const auto& [name, a] : pb0.reads) {
        const auto it = pb1.reads.find(name);
        if (it == pb1.reads.end()) continue;
        const BlockRead& b = it->second;
        PEL_CHECK(a.scores.size() == 2 && b.scores.size() == 2, "read scores per haplotype");
        t += approximateLog10SumLog10(a.scores[0] + b.scores[0], a.scores[1] + b.scores[1]);
        u += approximateLog10SumLog10(a.scores[0] + b.scores[1], a.scores[1] + b.scores[0]);
    }
    if (debug) std::fprintf(stderr, "conf : %f %f\n", t, u);
    // The factor 10 puts the difference on the Phred scale: the 2.7 above becomes 27, which passes
    // a callConf of 20 but not 30. Without shared reads both sums are 0, and a positive callConf
    // refuses the join.
    if (std::fabs(t - u) * 10 < callConf) return false;
    const bool flip = u > t;

    PhaseBlock c;
    c.chr = pb0.chr;
    c.s = pb0.s;
    c.e = pb1.e;
    c.rs = pb0.rs;
    c.re = pb1.re;
    c.ext_s = pb0.ext_s;
    c.ext_e = pb1.ext_e;
    // The trimming above put all of pb0's variants before pb1's, so appending keeps the order.
    // pb0.reads is not moved, as it is still needed below.
    c.variants = std::move(pb0.variants);
    c.variants.insert(c.variants.end(), pb1.variants.begin(), pb1.variants.end());
    c.variant_tags = std::move(pb0.variant_tags);
    c.variant_tags.insert(c.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
    c.haps = std::move(pb0.haps);
    for (int h = 0; h < 2; ++h) {
        // On a crosswise join, pb1's second haplotype continues pb0's first.
        const auto& from = pb1.haps[size_t(flip ? 1 - h : h)];
        c.haps[size_t(h)].insert(c.haps[size_t(h)].end(), from.begin(), from.end());
    }
    PEL_CHECK(c.variants.size() == c.haps[0].size(), "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[0].size()");
    PEL_CHECK(c.variants.size() == c.haps[1].size(), "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[1].size()");

    // Only reads reaching past the joined block can link it to a later one.
    for (const auto& [name, a] : pb0.reads) {
        BlockRead r{a.start, a.end, {a.scores.at(0), a.scores.at(1)}};
        if (const auto it = pb1.reads.find(name); it != pb1.reads.end()) {
            const BlockRead& b = it->second;
            r.start = b.start;
            r.end = b.end;
            // The scores of both blocks add up in the chosen pairing. With flip, (-1, -4) and (-5,
            // 0) give (-1, -9).
            r.scores[0] += b.scores.at(flip ? 1 : 0);
            r.scores[1] += b.scores.at(flip ? 0 : 1);
        }
        if (r.end > c.e) c.reads.emplace(name, std::move(r));
    }
    for (const auto& [name, b] : pb1.reads) {
        // Reads found in both blocks were handled in the loop above.
        if (pb0.reads.count(name) || b.end <= c.e) continue;
        c.reads.emplace(name, BlockRead{b.start, b.end, {b.scores.at(flip ? 1 : 0), b.scores.at(flip ? 0 : 1)}});
    }
    if (debug) {
        std::fputs("CombinedPb : ", stderr);
        debugoutPhaseBlock(c, phaserDebugLevel);
    }
    pb0 = std::move(c);
    return true;
}

// Intervals must arrive in order of start. Where they overlap, the earlier labels win: after [101,
// 111), an interval [105, 120) with other flags is added as [111, 120), and with equal flags it
// stretches the last one to 120.
void appendBedInterval(BedList& list, BedInterval r)
{
    if (!list.empty()) {
        BedInterval& last = list.back();
        if (sameContig(last.contig, r.contig) && last.end >= r.start) {
            if (last.end >= r.end) return;
            r.start = last.end;
            if (last.flags == r.flags) {
                last.end = r.end;
                return;
            }
        }
    }
    list.push_back(r);
}

void trimBedAtBoundary(const PhaseBlock& pb0, const PhaseBlock& pb1, BedList& list0, BedList& list1)
{
    if (!sameContig(pb0.chr, pb1.chr)) return;
    // An interval [start, end) covers the 0-based positions start - 1 to end - 2.
    while (!list0.empty() && list0.back().start - 1 >= pb1.rs) list0.pop_back();
    // With pb1.rs = 500, an interval [490, 520) ends at 501 and so covers positions up to 499.
    if (!list0.empty()) list0.back().end = std::min(list0.back().end, pb1.rs + 1);
    while (!list1.empty() && list1.front().end - 1 <= pb0.re) list1.pop_front();
    // The second list now begins at position pb0.re. Where the read ranges overlap, the positions
    // from pb1.rs up to pb0.re are thus in neither list.
    if (!list1.empty()) list1.front().start = std::max(list1.front().start, pb0.re + 1);
}
