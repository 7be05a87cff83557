/*
 * Decides which breakpoints are compared with which and hands them to merging, the detectors or
 * the later stages. Detectors change aliveness through the record or its group, so the order of
 * passes decides which evidence gets a breakpoint first. Merging repacks the bases and so has to
 * come before seeds are cut from them. The candidate lists hold pointers or indices into the map's
 * vectors, which must then keep their size and order.
 */
#include "algo/sv/detect/CandidateScans.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "algo/sv/detect/BreakpointGroups.h"

namespace sv {

namespace {

// The widest site of inversion passes B and C and of insertion pairs.
constexpr uint32_t kNearGap = 10;

// Decoded read texts of every breakpoint, kept while all pairs are compared.
struct ReadTexts {
    // Decoding once costs two strings per breakpoint but saves unpacking and complementing both
    // reads for every pair compared.
    std::vector<std::string> text, reverse;

    void refresh(const PointMtStruct& p, size_t i)
    {
        text[i] = readText(p);
        reverse[i] = reverseComplement(text[i]);
    }
};

} // namespace

bool isAdjacentPair(const std::vector<PointMtStruct>& points, size_t a, uint32_t gap,
                    const std::vector<PMUGroup>& groups)
{
    if (a + 1 >= points.size()) return false;
    const PointMtStruct& x = points[a];
    const PointMtStruct& y = points[a + 1];
    // Expects ascending positions: 100 followed by 95 wraps to 4294967291 and fails any ordinary
    // gap.
    return isAlive(x, groups) && isAlive(y, groups) && x.side != y.side && y.pos - x.pos <= gap;
}

void mergeDuplicateBreakpoints(BreakpointMap& breakpoints, std::vector<PMUGroup>& groups, BaseArena& arena,
                               bool verbose)
{
    std::vector<std::pair<const std::string*, std::vector<PointMtStruct>*>> contigs;
    std::vector<ReadTexts> texts;
    for (auto& [name, points] : breakpoints) {
        contigs.emplace_back(&name, &points);
        ReadTexts t;
        t.text.resize(points.size());
        t.reverse.resize(points.size());
        for (size_t i = 0; i < points.size(); ++i) t.refresh(points[i], i);
        texts.push_back(std::move(t));
    }
    for (size_t ca = 0; ca < contigs.size(); ++ca) {
        if (verbose) {
            std::fprintf(stderr, "\rDedup %s........              ", contigs[ca].first->c_str());
            std::fflush(stderr);
        }
        std::vector<PointMtStruct>& va = *contigs[ca].second;
        for (size_t i = 0; i < va.size(); ++i) {
            const MemberEntry entryA{*contigs[ca].first, int32_t(i)};
            for (size_t cb = ca; cb < contigs.size(); ++cb) {
                std::vector<PointMtStruct>& vb = *contigs[cb].second;
                // Starting after i on the same contig, and at 0 on later ones, visits each
                // unordered pair once. Records already passed are not compared again when a merge
                // lengthens va[i].
                for (size_t j = cb == ca ? i + 1 : 0; j < vb.size(); ++j) {
                    // Both grouped: nothing to decide, skip before building entries.
                    if (va[i].group >= 0 && vb[j].group >= 0) continue;
                    if (!mergeBreakpoints(va[i], vb[j], groups, entryA, MemberEntry{*contigs[cb].first, int32_t(j)},
                                          arena, texts[ca].text[i], texts[cb].text[j], texts[cb].reverse[j]))
                        continue;
                    // Merging takes the junctions from the records but the bases from these texts,
                    // so a stale text would be cut at the wrong place.
                    texts[ca].refresh(va[i], i);
                    texts[cb].refresh(vb[j], j);
                }
            }
        }
    }
}

void scanInversions(DetectorContext& ctx, int32_t gaptolinit)
{
    const std::vector<PMUGroup>& groups = ctx.groups;
    for (auto& [contig, points] : ctx.breakpoints) {
        const size_t n = points.size();
        auto detect = [&](size_t i, size_t j, bool firstSingle, bool secondSingle, int64_t gap) {
            return detectInversion(ctx, points, i, j, contig, firstSingle, secondSingle, false, gap);
        };
        if (n >= 4) {
            const uint32_t gap = uint32_t(gaptolinit);
            // Two pairs are the fullest evidence and go first; the passes below work with what
            // this one has not consumed. The second pair starts at i + 2, so the two share no
            // record.
            for (size_t i = 0; i + 4 <= n; ++i) {
                if (!isAdjacentPair(points, i, gap, groups)) continue;
                for (size_t k = i + 2; k + 2 <= n; ++k)
                    if (isAdjacentPair(points, k, gap, groups) && detect(i, k, false, false, gaptolinit)) break;
            }
        }
        if (n < 3) continue;
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isAlive(points[i], groups)) continue;
            // The pair is (m - 1, m), so it starts at i + 1 at the earliest and never includes the
            // single breakpoint i.
            for (size_t m = i + 2; m < n; ++m)
                if (isAdjacentPair(points, m - 1, kNearGap, groups) && detect(i, m - 1, true, false, kNearGap)) break;
        }
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isAdjacentPair(points, i, kNearGap, groups)) continue;
            for (size_t k = i + 2; k < n; ++k)
                if (detect(i, k, false, true, kNearGap)) break;
        }
    }
}

void scanDeletionsDuplications(DetectorContext& ctx)
{
    static const std::string kSameContig = "=";
    for (auto& [contig, points] : ctx.breakpoints) {
        if (points.size() < 2) continue;
        for (size_t i = 0; i < points.size(); ++i) {
            if (!isAlive(points[i], ctx.groups)) continue;
            // Partners are tried from the nearest index outwards, and the first detection ends the
            // search for i.
            for (size_t k = i + 1; k < points.size(); ++k)
                if (detectDeletionDuplication(ctx, points[i], points[k], contig, kSameContig, true)) break;
        }
    }
    for (auto& [contig, points] : ctx.breakpoints) {
        if (points.size() < 2) continue;
        for (size_t j = 1; j < points.size(); ++j) {
            if (!isAlive(points[j], ctx.groups)) continue;
            // Testing before decrementing keeps the unsigned index from wrapping: j = 3 visits 2,
            // 1 and 0.
            for (size_t k = j; k-- > 0;)
                if (detectDeletionDuplication(ctx, points[j], points[k], contig, kSameContig, true)) break;
        }
    }
}

FusionSeeds prepareFusionSeeds(BreakpointMap& breakpoints, int32_t minMatchLen, int32_t minSupport,
                               FusionCandidates& out)
{
    FusionSeeds r;
    // Caps the match length at 20 and rounds up to a multiple of 4, so k halves evenly: 14 gives k
    // = 16 and half = 8, while 50 gives 20 and 10.
    r.k = uint32_t(std::min((std::min(minMatchLen, 20) + 3) / 4 * 4, 32));
    const int32_t half = int32_t(r.k / 2);
    for (auto& [contig, points] : breakpoints) {
        for (PointMtStruct& p : points) {
            const int32_t anchor = p.anchor_len, clip = p.clip_len;
            // A merged clip too long for the 16-bit offset cannot seed either.
            if (anchor < 10 || clip < 10 || anchor + clip < minMatchLen || clip < half || clip - half > INT16_MAX) {
                p.seed_offset = -1;
                continue;
            }
            // The clip is stored first, so the seed takes half its bases from the clip's end and
            // half from the anchor's start. A clip of 30 with k = 20 puts it at bases 20 to 39.
            p.seed_offset = int16_t(clip - half);
            // Exactly minSupport reads are not enough. Such a record keeps its seed_offset but
            // gets no junction seed, and maxWords does not cover it.
            if (p.rct <= minSupport) continue;
            p.junction_seed = seedAt(p, uint32_t(p.seed_offset), r.k);
            // Points into the map's vector, so growing that vector would leave the candidate
            // dangling.
            out[contig].push_back(&p);
            ++r.candidates;
            r.maxWords = std::max(r.maxWords, packedWords(uint32_t(anchor + clip)));
        }
    }
    return r;
}

void scanInsertionPairs(BreakpointMap& breakpoints, const std::vector<PMUGroup>& groups,
                        const std::map<std::string, int32_t>& ordinals, int32_t minSupport, InsertionPairs& out)
{
    for (auto& [contig, points] : breakpoints) {
        const auto ord = ordinals.find(contig);
        if (ord == ordinals.end()) continue;
        // i advances by one even after a pair is found, so a breakpoint may be tried with both of
        // its neighbours.
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            if (!isAdjacentPair(points, i, kNearGap, groups)) continue;
            std::vector<BNDIndex> pair;
            if (pairInsertionBreakpoints(points[i], points[i + 1], ord->second, minSupport, pair))
                out[contig][int32_t(i)] = std::move(pair);
        }
    }
}

uint64_t seedAt(const PointMtStruct& p, uint32_t from, uint32_t k)
{
    // A word holds 32 bases, so 40 bases occupy two words and leave room for 64. From base 50, a
    // request for 20 is cut to the 14 that can be read.
    const uint32_t room = 32 * packedWords(uint32_t(p.anchor_len) + p.clip_len);
    if (from >= room) return 0;
    return packedBasesAt(p.bases, from, std::min(k, room - from));
}

} // namespace sv
