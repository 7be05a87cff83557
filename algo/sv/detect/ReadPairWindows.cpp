/*
 * Turns breakend pairs that are still alive into position windows for counting read pairs or, when
 * pairEnd is off, scores and writes them at once. The first overload starts new tables and sets
 * maxWidth to zero; the second adds insertion pairs to tables it is given and only raises
 * maxWidth, so it has to run after the first when both share them. Table entries point at the
 * pairs without owning them, so the pairs must outlive the tables.
 */
#include "algo/sv/detect/ReadPairWindows.h"

#include <algorithm>

#include "algo/sv/detect/BreakpointGroups.h"
#include "base/Error.h"

namespace sv {

namespace {

// Reads on either side of a clip that may still belong to its junction.
constexpr uint32_t kNearReach = 20;
constexpr uint32_t kFarReach = 500;

void checkWindow(const Window& w, const char* what)
{
    if (w.end < w.start) throw InternalError(std::string("DetectSVs: invariant ") + what + " violated");
}

void raise(uint32_t& maxWidth, const Window& w)
{
    // Relies on checkWindow having passed, since the unsigned difference would wrap if end were
    // below start.
    maxWidth = std::max(maxWidth, w.end - w.start);
}

} // namespace

Window breakpointWindow(char side, uint32_t p, uint32_t extension)
{
    Window w;
    // Computed wide, then cut to 32 bits: an end past 2^32 shows as an end
    // below its start, which the callers refuse.
    if (side == 'L') {
        // Near the contig start the window begins at 0 instead of wrapping. For 'L' at 1000 it
        // runs from 979 to 1499, end excluded.
        w.start = p <= kNearReach ? 0 : p - (kNearReach + 1);
        w.end = uint32_t(uint64_t(p) + kFarReach - 1);
    } else {
        // Summed in 64 bits so that a large extension cannot wrap. With extension 100, a right
        // side at 1000 gives 400 to 1020.
        const uint64_t reach = uint64_t(extension) + kFarReach;
        w.start = p < reach ? 0 : uint32_t(p - reach);
        w.end = uint32_t(uint64_t(p) + kNearReach);
    }
    return w;
}

RangeTables GenerateIntervalsFromConnectedBNDs(CallContext& ctx, const BreakendIndex& index,
                                               const WindowSettings& settings, uint32_t& maxWidth)
{
    RangeTables tables;
    maxWidth = 0;
    const int minScore = roundedScore(ctx.minScore);
    for (const auto& [contig, byRecord] : index)
        for (const auto& [record, list] : byRecord)
            for (const auto& held : list) {
                BNDIndex& pair = *held;
                if (!pairAlive(pair, ctx.groups)) continue;
                const PointMtStruct& a = *pair.first;
                const PointMtStruct& b = *pair.second;
                if (settings.pairEnd) {
                    const Window w2 = breakpointWindow(b.side, b.pos - (b.side == 'R' ? 1 : 0), settings.extension);
                    const Window w1 = breakpointWindow(a.side, a.pos - (a.side != 'L' ? 1 : 0), settings.extension);
                    checkWindow(w1, "UpBound1>=LoBound1");
                    // True for L with R and for R with L, false when both sides are the same.
                    const bool opposite = (a.side == 'L') == (b.side == 'R');
                    // Keyed by the start of the first window, with the second stored as the mate's
                    // range. Several pairs may share a start, hence the list.
                    tables[opposite ? kRowOpposite : kRowSameSide][a.side == 'L' ? 0 : 1][pair.contig1][w1.start]
                        .push_back({w1.end, w2.start, w2.end, &pair});
                    // Only w1 is a search key here, so only its width matters for how far back a
                    // reader of the tables must look.
                    raise(maxWidth, w1);
                    continue;
                }
                consumePair(pair, ctx.groups);
                const PairFeatures f = breakendFeatures(pair);
                const double score = pairScore(ctx.scores, ctx.scoreWeighted, f.mapq, f.anchor, f.flank, 0.0,
                                               double(kFarAway), double(kFarAway), f.distance, f.support,
                                               double(pair.offset));
                // The minimum score decides registration only; the lines below are written
                // whatever the score.
                if (settings.registerCalls && roundedScore(score) >= minScore) registerBreakends(ctx, pair);
                writeBreakendLines(ctx, pair, score);
            }
    return tables;
}

void GenerateIntervalsFromConnectedBNDs(CallContext& ctx, InsertionPairs& pairs, const WindowSettings& settings,
                                        RangeTables& tables, uint32_t& maxWidth)
{
    const int minScore = roundedScore(ctx.minScore);
    for (auto& [contig, byRecord] : pairs)
        for (auto& [record, list] : byRecord)
            for (BNDIndex& pair : list) {
                if (!pairAlive(pair, ctx.groups)) continue;
                const PointMtStruct& a = *pair.first;
                const PointMtStruct& b = *pair.second;
                if (settings.pairEnd) {
                    // An insertion has a single position, so both windows are laid around pos1 and
                    // both entries go under contig1.
                    const uint32_t p = uint32_t(pair.pos1);
                    const Window w1 = breakpointWindow(a.side, p, settings.extension);
                    const Window w2 = breakpointWindow(b.side, p, settings.extension);
                    checkWindow(w1, "UpBound1>=LoBound1");
                    checkWindow(w2, "UpBound2>=LoBound2");
                    auto& row = tables[kRowInsertion];
                    // Each pair is entered twice, once per side, with the other window as its mate
                    // range: L and R at 1000 with extension 100 give starts 979 in column 0 and
                    // 400 in column 1. Both windows are keys, so both are checked and both raise
                    // maxWidth.
                    row[a.side == 'R' ? 1 : 0][pair.contig1][w1.start].push_back({w1.end, w2.start, w2.end, &pair});
                    row[b.side == 'R' ? 1 : 0][pair.contig1][w2.start].push_back({w2.end, w1.start, w1.end, &pair});
                    raise(maxWidth, w1);
                    raise(maxWidth, w2);
                    continue;
                }
                consumePair(pair, ctx.groups);
                const double score = insertionScoreOf(ctx, pair, 0, 0, kFarAway, kFarAway, kFarAway, kFarAway);
                // As for breakends, a low score prevents registration but not the output line.
                if (settings.registerCalls && roundedScore(score) >= minScore) registerInsertion(ctx, pair, contig);
                writeInsertionLine(ctx, pair, score, junctionBase(a));
            }
}

} // namespace sv
