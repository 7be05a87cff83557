// The per-shard counting of OrientationBias: tumour bases per position and
// orientation in flat arrays, summarised into per-depth counts and alt-table
// records.

#include <algorithm>
#include <cstdlib>

#include "algo/core/ReadFilterChain.h"
#include "algo/onco/orientation/OrientationBias.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Positions counted at once: the per-position arrays stay small whatever
// step the walker takes.
constexpr uint32_t kChunk = 1 << 15;

// A-C-G-T context -> 0..63 (allContexts order), else -1.
int contextIndex(const char* c)
{
    // Reads the three bases as a base-4 number with the first one most significant: ACG gives 0 *
    // 16 + 1 * 4 + 2 = 6.
    int v = 0;
    for (int i = 0; i < 3; ++i) {
        const uint8_t b = baseIndexOf(c[i]);
        if (b > 3) return -1;
        v = v * 4 + b;
    }
    return v;
}

bool isF1R2(const Read& r)
{
    // True for a first read on the forward strand or a second read on the reverse strand: flags 99
    // and 147 give true, 83 and 163 false. An unpaired read counts as a second read.
    const bool firstOfPair = (r.flag & 0x1) && (r.flag & 0x40);
    return firstOfPair != ((r.flag & 0x10) != 0);
}

} // namespace

OrientationBias::Engine::Engine(const AlgoContext& ctx, OrientationBias* algo)
    : Algo::Engine(ctx, algo), ob(algo), altTablePath(algo->altTablePath)
{
    if (algo->filters) chain = algo->filters->clone(ctx);
}

OrientationBias::Engine::~Engine() = default;

void OrientationBias::Engine::begin()
{
    Algo::Engine::begin();
    result = std::make_unique<Result>();
    const size_t bins = ob->depthBins.edges.size();
    result->refCounts.assign(allContexts().size() * bins, 0);
    result->altCounts.assign(altKeys().size() * bins, 0);
}

void OrientationBias::Engine::exec(uint32_t from, uint32_t to)
{
    if (chain) chain->advance(start);
    for (uint32_t a = from; a < to;) {
        // Compares the remaining length rather than a + kChunk with to, since that sum could wrap
        // near the top of 32 bits.
        const uint32_t b = to - a > kChunk ? a + kChunk : to;
        execWindow(a, b);
        a = b;
    }
    start = to;
}

void OrientationBias::Engine::execWindow(uint32_t a, uint32_t b)
{
    // One extra base is read on either side, so that each counted position has a full context. For
    // a = 100 and b = 200 the window holds 99 to 200 and positions 100 to 199 are counted.
    // Position 0 and the last base of a contig lack a neighbour and drop out.
    const uint32_t w0 = a > 0 ? a - 1 : 0;
    window.resize(static_cast<size_t>(b) + 1 - w0);
    const int t = context->reference->read(context->shard.contig, w0, b + 1, window.data());
    if (t < 3) return;
    const uint32_t refEnd = w0 + static_cast<uint32_t>(t);
    reads.clear();
    if (!chain || chain->fetch(a, std::min(refEnd, b), reads) == 0) return;

    // Records: the positions [recLo, recHi) with both neighbours.
    const uint32_t recLo = w0 + 1;
    const uint32_t recHi = refEnd - 1;
    const uint32_t n = recHi - recLo;
    counts.assign(n, {});
    f1r2.assign(n, {});
    indels.assign(n, 0);
    mqCount.assign(n, 0);
    mqAtLeast.assign(n, 0);
    // The start values lie outside the range of mapping qualities, 0 to 255, so the first quality
    // on either side of the threshold replaces them.
    mqBelowMax.assign(n, -1);
    mqAboveMin.assign(n, 256);
    for (Read* r : reads) pileup(*r, a, std::min(refEnd, b), recLo, recHi);
    summarize(n);
}

void OrientationBias::Engine::addMapQual(size_t i, int mq)
{
    ++mqCount[i];
    if (mq >= ob->param.minMedianMapQual) {
        ++mqAtLeast[i];
        if (mq < mqAboveMin[i]) mqAboveMin[i] = static_cast<int16_t>(mq);
    } else if (mq > mqBelowMax[i]) {
        mqBelowMax[i] = static_cast<int16_t>(mq);
    }
}

void OrientationBias::Engine::pileup(Read& read, uint32_t a, uint32_t stop, uint32_t recLo, uint32_t recHi)
{
    if (!read.source || read.source->sampleIndex != ob->tumorSampleIndex) return;
    if (read.end <= read.pos) return;
    int64_t winStart = read.pos;
    int64_t winEnd = read.end;
    // Short fragments: the read runs into the adapter past its mate's start.
    const int64_t L = read.isize;
    const bool reverse = (read.flag & 0x10) != 0;
    // Requires a paired read, both mates mapped and on opposite strands. A forward read over
    // [1000, 1100) with length 80 and its mate at 980 is cut to [1000, 1080); a reverse read over
    // [980, 1080) with its mate at 1000 starts at 1000 instead.
    if (L != 0 && L <= 100 && (read.flag & 0xd) == 0x1 && reverse != ((read.flag & 0x20) != 0)) {
        if (!reverse) {
            if (int64_t(read.mpos) + L >= read.pos) winEnd = std::min<int64_t>(winEnd, int64_t(read.pos) + (L < 0 ? -L : L));
        } else if (read.end > int64_t(read.mpos) + 1) {
            winStart = std::max(winStart, int64_t(read.mpos));
        }
    }
    if (winEnd <= winStart) return;
    const bool forward = isF1R2(read);
    const int minQ = ob->param.minBaseQual;
    CigarIter it;
    read.initCigarIter(it, static_cast<uint32_t>(winStart), static_cast<uint32_t>(winEnd),
                       CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        if (it.segRefStart >= stop) break;
        // refPos is the end of the segment, exclusive, so this passes over segments lying wholly
        // before the window.
        if (it.refPos <= a) continue;
        if (it.kind == CIGAR_KIND_DEL) {
            // A deletion counts as a base of quality 15.
            if (minQ > 15) continue;
            const uint32_t lo = std::max(it.segRefStart, recLo), hi = std::min(it.refPos, recHi);
            for (uint32_t p = lo; p < hi; ++p) {
                ++indels[p - recLo];
                addMapQual(p - recLo, read.mapq);
            }
            continue;
        }
        countMatch(read, it, recLo, recHi, forward);
    }
}

void OrientationBias::Engine::countMatch(const Read& read, const CigarIter& it, uint32_t recLo, uint32_t recHi,
                                         bool forward)
{
    const uint32_t s = it.segRefStart, e = it.refPos;
    if (e <= s) return;
    const auto* q = reinterpret_cast<const uint8_t*>(read.quals);
    const uint8_t known = read.qualityMask();
    const int minQ = ob->param.minBaseQual;
    const int32_t q0 = it.segQueryStart;
    const int32_t len = read.l_qseq;
    auto qualAt = [&](int64_t off) { return off >= 0 && off < len ? int(q[off] & known) : -1; };
    bool afterEvent = false;
    // An indel is charged to the matched base beside it: a deletion to the last base before it, an
    // insertion to the first base after it, provided that base's quality is above minQ. A one-base
    // segment with an insertion before and a deletion after is charged once, not twice.
    if (it.kindAfter == CIGAR_KIND_DEL && qualAt(q0 + int64_t(e - s) - 1) > minQ) {
        afterEvent = true;
        if (e - 1 >= recLo && e - 1 < recHi) ++indels[e - 1 - recLo];
    }
    if (it.kindBefore == CIGAR_KIND_INS && qualAt(q0) > minQ && !(afterEvent && e - s == 1))
        if (s >= recLo && s < recHi) ++indels[s - recLo];
    const char* bases = const_cast<Read&>(read).getBases();
    const uint32_t lo = std::max(s, recLo), hi = std::min(e, recHi);
    const int mq = read.mapq;
    for (uint32_t p = lo; p < hi; ++p) {
        const int64_t off = q0 + int64_t(p - s);
        // The quality must exceed minQ: at the default of 20, a base of quality 21 counts and one
        // of 20 does not.
        if (off >= len || qualAt(off) <= minQ) continue;
        const uint8_t base = baseIndexOf(bases[off]);
        if (base > 3) continue;
        const size_t i = p - recLo;
        ++counts[i][base];
        addMapQual(i, mq);
        if (forward) ++f1r2[i][base];
    }
}

void OrientationBias::Engine::summarize(uint32_t n)
{
    const Param& param = ob->param;
    const size_t bins = ob->depthBins.edges.size();
    const int m = param.minMedianMapQual;
    for (uint32_t i = 0; i < n; ++i) {
        const char* ctx = window.data() + i; // window[0] is position recLo - 1
        const uint8_t r = baseIndexOf(ctx[1]);
        if (r > 3 || baseIndexOf(ctx[0]) == 4 || baseIndexOf(ctx[2]) == 4) continue;
        const auto& c = counts[i];
        const int32_t depth = c[0] + c[1] + c[2] + c[3];
        if (depth < 1) continue;
        // With the default ratio of 0.01, depth 250 tolerates 2 indels but not 3, and below depth
        // 100 a single indel drops the site.
        if (static_cast<float>(depth) * param.maxIndelRatio < static_cast<float>(indels[i])) continue;
        // The median mapping quality against the threshold, from the count at
        // or above it and the values either side of it.
        const int32_t N = mqCount[i], ge = mqAtLeast[i];
        // An odd N needs the middle value at or above the threshold, so 3 of 5. For an even N
        // split in half, the two middle values are the stored neighbours of the threshold, and
        // both exist because N is above 0 here. Against 50, 40 and 60 average 50 and pass; 39 and
        // 60 give 49 and fail.
        bool medianOk;
        if (N % 2 == 1)
            medianOk = ge >= N - N / 2;
        else if (ge != N / 2)
            medianOk = ge > N / 2;
        else
            medianOk = (mqBelowMax[i] + mqAboveMin[i]) / 2 >= m;
        if (!medianOk) continue;
        int alt = -1;
        // Picks the most frequent base other than the reference. The strict comparison leaves ties
        // with the earlier base in A, C, G, T order, so C wins over T at 3 each.
        for (int bse = 0; bse < 4; ++bse)
            if (bse != r && c[bse] > 0 && (alt < 0 || c[bse] > c[alt])) alt = bse;
        const int32_t altCount = alt < 0 ? 0 : c[alt];
        const int ci = contextIndex(ctx);
        if (altCount == 0) {
            if (ci >= 0) ++result->refCounts[size_t(ci) * bins + size_t(ob->depthBins.bin(depth))];
        } else if (altCount == 1) {
            if (ci >= 0) {
                // altKeys: per context, each base but the middle one, F1R2 then F2R1.
                const int rank = alt < r ? alt : alt - 1;
                // For ACG with alt T, ci is 6 and rank is 2, so the key is 36 + 4 = 40 for F1R2
                // and 41 for F2R1.
                const size_t key = size_t(ci) * 6 + size_t(rank) * 2 + (f1r2[i][alt] > 0 ? 0 : 1);
                ++result->altCounts[key * bins + size_t(ob->depthBins.bin(depth))];
            }
        } else {
            SiteCounts s;
            s.context.assign(ctx, 3);
            s.counts = c;
            s.f1r2 = f1r2[i];
            s.refCount = c[r];
            s.refF1R2 = f1r2[i][r];
            s.altCount = altCount;
            s.altF1R2 = f1r2[i][alt];
            s.depth = depth;
            s.indelEvents = indels[i];
            s.alt = "ACGT"[alt];
            result->altSites.push_back(std::move(s));
        }
    }
}

Algo::Result* OrientationBias::Engine::done()
{
    if (chain) chain->advance(UINT32_MAX);
    // Ownership passes to the caller and ends up in merge. result is null afterwards, so begin has
    // to run before more positions are counted.
    return result.release();
}
