/*
 * Turns breakpoint pairs into insertion lines and mated breakend lines. The pass functions walk
 * their index contig by contig, skip pairs with a record that is already used, consume both
 * records, then score and write. Since liveness is looked up pair by pair, the walk order decides
 * which of two pairs sharing a record gets it. The registry in CallContext links the passes:
 * writeInsertionCalls and a strict writeBreakendCalls add positions to it, while
 * writeSupportedBreakends and writeInsertionsNearCalls measure distances against it. The passes
 * that measure therefore find nearby calls only after the passes that register have run.
 */
#include "algo/sv/detect/JunctionCalls.h"

#include <algorithm>

#include "algo/sv/detect/BreakpointGroups.h"
#include "algo/sv/detect/Detectors.h"
#include "algo/sv/detect/PackedBases.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/ref/FAHandle.h"

namespace sv {

namespace {

char baseAt(const PointMtStruct& p, uint32_t index)
{
    // The sequence holds anchor_len + clip_len bases, so an index equal to that sum is already
    // past the end.
    if (index >= uint32_t(p.anchor_len) + p.clip_len) return 'N';
    return "ACGT"[packedBasesAt(p.bases, index, 1)];
}

uint64_t positionDistance(uint32_t a, uint32_t b)
{
    // Subtracts the smaller from the larger because the operands are unsigned: 5 and 8 give 3,
    // where 5 - 8 would wrap to 4294967293.
    return a > b ? uint64_t(a - b) : uint64_t(b - a);
}

const char* contigName(const std::vector<const Contig*>& contigs, int32_t ordinal)
{
    // Checked before indexing, so a bad ordinal ends in an error that names it and not in a read
    // outside the vector.
    if (ordinal < 0 || size_t(ordinal) >= contigs.size())
        throw RuntimeError(format_message("DetectSVs: junction pair on unknown contig ordinal %d", ordinal));
    return contigs[size_t(ordinal)]->name;
}

// Counts compare unsigned.
uint64_t count(int32_t c)
{
    return uint32_t(c);
}

} // namespace

int FastaBases::read(const char* contig, uint32_t start, uint32_t end, char* buf)
{
    return fasta_.read(contig, start, end, buf);
}

char referenceBase(ReferenceBases* reference, const char* contig, uint32_t pos, char fallback)
{
    // Position 0 has no base in 1-based coordinates, and pos - 1 below would wrap, so it takes the
    // fallback too.
    if (!reference || pos == 0) return fallback;
    char c = 'N';
    int got;
    try {
        // Converts the 1-based position to a half-open 0-based range of one base: pos 1 reads [0,
        // 1).
        got = reference->read(contig, pos - 1, pos, &c);
    } catch (const RuntimeError& e) {
        throw RuntimeError(format_message("DetectSVs: cannot read the reference base at %s:%u: %s", contig, pos,
                                          e.what()));
    }
    if (got < 0)
        throw RuntimeError(format_message("DetectSVs: cannot read the reference base at %s:%u", contig, pos));
    return got == 0 ? fallback : c;
}

char junctionBase(const PointMtStruct& p)
{
    const char b = baseAt(p, p.clip_len);
    // An 'N' is returned before complementing, so complementBase is only given one of the four
    // bases. A record with anchor_len 0 ends up here, as index clip_len is then past its end.
    return p.side == 'L' || b == 'N' ? b : complementBase(b);
}

char insertionFallbackBase(const PointMtStruct& p)
{
    if (p.side == 'L') return baseAt(p, p.clip_len);
    const uint32_t n = uint32_t(p.anchor_len) + p.clip_len;
    // With an anchor of 30 and a clip of 25, n is 55 and the last base is at index 54. An empty
    // sequence has no last base, so it yields 'N' without computing n - 1.
    return n == 0 ? 'N' : complementBase(baseAt(p, n - 1));
}

void registerInsertion(CallContext& ctx, const BNDIndex& pair, const std::string& contig)
{
    // Both records go in at pos1 because an insertion has a single position; pos2 stays 0 for
    // these pairs.
    ctx.registry.add(pair.first->side, contig, uint32_t(pair.pos1));
    ctx.registry.add(pair.second->side, contig, uint32_t(pair.pos1));
}

void registerBreakends(CallContext& ctx, const BNDIndex& pair)
{
    ctx.registry.add(pair.first->side, contigName(ctx.contigs, pair.contig1), uint32_t(pair.pos1));
    ctx.registry.add(pair.second->side, contigName(ctx.contigs, pair.contig2), uint32_t(pair.pos2));
}

double insertionScoreOf(const CallContext& ctx, const BNDIndex& pair, uint64_t normal1, uint64_t normal2,
                        uint64_t tumour1, uint64_t tumour2, uint64_t dist1, uint64_t dist2)
{
    const PointMtStruct& a = *pair.first;
    const PointMtStruct& b = *pair.second;
    // The last argument is the spread of the two records' own positions; pos1 cannot supply it,
    // being one position already derived from both.
    return insertionScore(ctx.scores, normal1, normal2, tumour1, tumour2, dist1, dist2,
                          std::min(meanMapq(&a), meanMapq(&b)), double(std::min(a.anchor_len, b.anchor_len)),
                          double(std::min(a.clip_len, b.clip_len)), double(std::min(a.rct, b.rct)),
                          double(positionDistance(a.pos, b.pos)));
}

PairFeatures breakendFeatures(const BNDIndex& pair)
{
    const PointMtStruct& a = *pair.first;
    const PointMtStruct& b = *pair.second;
    PairFeatures f;
    f.mapq = std::min(meanMapq(&a), meanMapq(&b));
    f.anchor = double(std::min(a.anchor_len, b.anchor_len));
    // For breakends count1 and count2 are matched lengths, so their minimum is a flank length and
    // not read support, which comes from rct.
    f.flank = double(std::min(pair.count1, pair.count2));
    f.support = double(std::min(a.rct, b.rct));
    f.distance = pair.contig1 == pair.contig2 ? double(positionDistance(uint32_t(pair.pos1), uint32_t(pair.pos2)))
                                              : double(kFarAway);
    return f;
}

void writeBreakendLines(CallContext& ctx, const BNDIndex& pair, double score)
{
    const PointMtStruct& a = *pair.first;
    const PointMtStruct& b = *pair.second;
    BreakendPair line;
    line.firstKeepsRight = a.side == 'L';
    line.secondKeepsLeft = b.side == 'R';
    line.insertA = pair.seq1;
    line.insertB = pair.seq2;
    line.contigA = contigName(ctx.contigs, pair.contig1);
    line.contigB = contigName(ctx.contigs, pair.contig2);
    line.score = score;
    line.scoreThreshold = ctx.passThreshold;
    line.posA = pair.pos1;
    line.posB = pair.pos2;
    // The fallback is used when there is no reference or the position is outside the contig; it is
    // taken from the record of the same end, so each end keeps its own base.
    line.refA = referenceBase(ctx.reference, line.contigA.c_str(), uint32_t(pair.pos1), junctionBase(a));
    line.refB = referenceBase(ctx.reference, line.contigB.c_str(), uint32_t(pair.pos2), junctionBase(b));
    line.altA = a.rct;
    line.depthA = a.rd;
    line.altB = b.rct;
    line.depthB = b.rd;
    ctx.writer.writeBNDPair(ctx.out, line, ctx.breakendCounter);
}

void writeInsertionLine(CallContext& ctx, const BNDIndex& pair, double score, char fallbackBase)
{
    InsertionCall call;
    call.contig = contigName(ctx.contigs, pair.contig1);
    call.pos = pair.pos1;
    call.refBase = referenceBase(ctx.reference, call.contig.c_str(), uint32_t(pair.pos1), fallbackBase);
    call.score = score;
    call.scoreThreshold = ctx.passThreshold;
    call.depthL = pair.first->rd;
    call.depthR = pair.second->rd;
    call.supportL = pair.first->rct;
    call.supportR = pair.second->rct;
    ctx.writer.writeInsertion(ctx.out, call, ctx.insertionCounter);
}

uint64_t distanceToCall(const BNDIndex& pair, const CalledPositions& registry,
                        const std::vector<const Contig*>& contigs, bool first)
{
    const PointMtStruct& p = first ? *pair.first : *pair.second;
    const uint32_t pos = uint32_t(first ? pair.pos1 : pair.pos2);
    const std::string contig = contigName(contigs, first ? pair.contig1 : pair.contig2);
    // A left-side breakend faces calls to its right, the others calls to
    // their left.
    const auto& side = p.side == 'L' ? registry.right : registry.left;
    const auto it = side.find(contig);
    if (it == side.end()) return kFarAway;
    const auto& calls = it->second;
    // With facing calls at 100 and 200 and pos 130, side 'L' measures 70 to the call at 200, the
    // other side 30 to the call at 100. A call exactly at pos gives 0 either way.
    if (p.side == 'L') {
        const auto at = calls.lower_bound(pos);
        return at == calls.end() ? kFarAway : uint64_t(at->first - pos);
    }
    // upper_bound finds the first call after pos, so the one before it is the nearest at or before
    // pos. If it is already the first entry, nothing lies on that side and stepping back would be
    // invalid.
    auto at = calls.upper_bound(pos);
    if (at == calls.begin()) return kFarAway;
    --at;
    return uint64_t(pos - at->first);
}

void writeBreakendOfPair(CallContext& ctx, const BNDIndex& pair, uint64_t callDistance)
{
    consumePair(pair, ctx.groups);
    const PairFeatures f = breakendFeatures(pair);
    // Both read-pair counts enter as 0; the distance to the registered call takes the place of the
    // kFarAway that writeBreakendCalls passes.
    const double score = pairScore(ctx.scores, ctx.scoreWeighted, f.mapq, f.anchor, f.flank, 0.0, 0.0,
                                   double(callDistance), f.distance, f.support, double(pair.offset));
    writeBreakendLines(ctx, pair, score);
}

void writeSupportedBreakends(CallContext& ctx, const BreakendIndex& index, uint64_t maxDistance)
{
    for (const auto& [contig, byRecord] : index)
        for (const auto& [record, pairs] : byRecord)
            for (const auto& pair : pairs) {
                // Liveness is tested inside the loop because a pair written a moment ago may have
                // consumed a record that this one shares.
                if (!pairAlive(*pair, ctx.groups) || pair->count3 != 0) continue;
                const uint64_t d1 = distanceToCall(*pair, ctx.registry, ctx.contigs, true);
                if (d1 < maxDistance) {
                    writeBreakendOfPair(ctx, *pair, d1);
                    // Without this, a pair with both ends near calls would be written twice, since
                    // liveness is not tested again before the second end.
                    continue;
                }
                const uint64_t d2 = distanceToCall(*pair, ctx.registry, ctx.contigs, false);
                if (d2 < maxDistance) writeBreakendOfPair(ctx, *pair, d2);
            }
}

void writeInsertionCalls(CallContext& ctx, InsertionPairs& pairs, uint32_t minTumour, bool strict)
{
    const int minScore = roundedScore(ctx.minScore);
    for (auto& [contig, byRecord] : pairs)
        for (auto& [record, list] : byRecord)
            for (BNDIndex& pair : list) {
                if (!pairAlive(pair, ctx.groups)) continue;
                // With minTumour 4, tumour counts 4 and 5 pass with normal counts 1 and 0, but not
                // with 1 and 1. A pair that fails is skipped before being consumed, so a later
                // pass can still take it.
                if (strict && !(uint32_t(pair.count3) + uint32_t(pair.count4) <= 1 && count(pair.count1) >= minTumour &&
                                count(pair.count2) >= minTumour))
                    continue;
                // Consumed before the score is known: a pair that then scores too low is neither
                // registered nor written, yet its records are used up.
                consumePair(pair, ctx.groups);
                const double score = insertionScoreOf(ctx, pair, count(pair.count4), count(pair.count3),
                                                      count(pair.count2), count(pair.count1), kFarAway, kFarAway);
                // Both sides are rounded, so a score of 29.5 becomes 30 and meets a minimum of 30.
                if (roundedScore(score) < minScore) continue;
                registerInsertion(ctx, pair, contigName(ctx.contigs, pair.contig1));
                writeInsertionLine(ctx, pair, score, insertionFallbackBase(*pair.first));
            }
}

std::pair<uint64_t, uint64_t> flankDistances(const BNDIndex& pair, const CalledPositions& registry,
                                             const std::vector<const Contig*>& contigs)
{
    // Unlike distanceToCall, this looks both ways whatever the records' sides. With left calls at
    // 90 and 95, a right call at 120 and pos 100, the result is {5, 20}; a side without a call
    // keeps kFarAway.
    std::pair<uint64_t, uint64_t> d{kFarAway, kFarAway};
    const std::string contig = contigName(contigs, pair.contig1);
    const uint32_t pos = uint32_t(pair.pos1);
    if (const auto it = registry.left.find(contig); it != registry.left.end()) {
        auto at = it->second.upper_bound(pos);
        if (at != it->second.begin()) d.first = uint64_t(pos - (--at)->first);
    }
    if (const auto it = registry.right.find(contig); it != registry.right.end()) {
        const auto at = it->second.lower_bound(pos);
        if (at != it->second.end()) d.second = uint64_t(at->first - pos);
    }
    return d;
}

// Applies no minimum score and registers nothing, so insertions written in this pass do not bring
// later pairs closer to a call.
void writeNearCallInsertion(CallContext& ctx, const BNDIndex& pair, uint64_t dist1, uint64_t dist2)
{
    consumePair(pair, ctx.groups);
    const double score =
        insertionScoreOf(ctx, pair, 0, 0, count(pair.count1), count(pair.count2), dist1, dist2);
    writeInsertionLine(ctx, pair, score, insertionFallbackBase(*pair.first));
}

void writeInsertionsNearCalls(CallContext& ctx, InsertionPairs& pairs, uint64_t maxDistance, uint32_t minTumour)
{
    for (auto& [contig, byRecord] : pairs)
        for (auto& [record, list] : byRecord)
            for (BNDIndex& pair : list) {
                if (!pairAlive(pair, ctx.groups)) continue;
                const auto [d1, d2] = flankDistances(pair, ctx.registry, ctx.contigs);
                // Each side qualifies by itself, through enough tumour reads or a call within
                // maxDistance. A pair with enough reads on both strands is therefore written even
                // with no call nearby.
                if ((count(pair.count1) >= minTumour || d1 < maxDistance) &&
                    (count(pair.count2) >= minTumour || d2 < maxDistance))
                    writeNearCallInsertion(ctx, pair, d1, d2);
            }
}

void writeBreakendCalls(CallContext& ctx, const BreakendIndex& pairs, int64_t lowOffset, int64_t highOffset,
                        int64_t slack, bool strict)
{
    const int minScore = roundedScore(ctx.minScore);
    for (const auto& [contig, byRecord] : pairs)
        for (const auto& [record, list] : byRecord)
            for (const auto& held : list) {
                const BNDIndex& pair = *held;
                if (!pairAlive(pair, ctx.groups)) continue;
                const PointMtStruct& a = *pair.first;
                const PointMtStruct& b = *pair.second;
                bool mayRegister = false;
                if (strict) {
                    // True when one record is on side 'L' and the other on 'R', in either order;
                    // two records of the same side are never close.
                    const bool opposite = (a.side == 'L') == (b.side == 'R');
                    bool close = false;
                    if (pair.contig1 == pair.contig2 && opposite) {
                        // p is the 'L' position and q the 'R' one, widened to 64 bits so that p -
                        // q can be negative.
                        const int64_t p = a.side == 'L' ? a.pos : b.pos;
                        const int64_t q = a.side == 'L' ? b.pos : a.pos;
                        // With offsets -10 and 20 and slack 5, p - q may run from -15 to 25: 120
                        // against 100 is close, 80 against 100 is not.
                        close = (p >= q && p - q <= highOffset + slack) || (p < q && p - q >= lowOffset - slack);
                    }
                    if (!close) {
                        // Skipped before consumePair, so the pair stays alive for a later pass
                        // such as writeSupportedBreakends, which takes pairs whose count3 is 0.
                        if (pair.count3 == 0) continue;
                        mayRegister = true;
                    }
                }
                consumePair(pair, ctx.groups);
                const PairFeatures f = breakendFeatures(pair);
                const double score =
                    pairScore(ctx.scores, ctx.scoreWeighted, f.mapq, f.anchor, f.flank, double(pair.count4),
                              double(pair.count3), double(kFarAway), f.distance, f.support, double(pair.offset));
                // The minimum score guards only the registry; a low-scoring pair is still written,
                // with its score and the pass threshold. When strict is false mayRegister stays
                // false, so such a pass adds no positions.
                if (mayRegister && roundedScore(score) >= minScore) registerBreakends(ctx, pair);
                writeBreakendLines(ctx, pair, score);
            }
}

} // namespace sv
