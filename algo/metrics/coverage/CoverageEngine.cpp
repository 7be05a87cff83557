// Counting of CoverageMetrics: per read group and position, the bases of the
// reads that pass the filters; then per counted locus one row of the
// per-locus table and the key statistics of the shard.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/coverage/CoverageMetrics.h"
#include "base/Error.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadPairing.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Reference bases read on either side of a window.
constexpr uint32_t kRefMargin = 200;
// Rows are handed to the part file in blocks of about this size.
constexpr size_t kRowBlock = 1 << 16;

// Digits are produced from the last to the first, filling the buffer from its end. An int64_t
// needs at most 19 digits and a sign, which fits in 24 bytes.
void appendInt(std::string& s, int64_t v)
{
    char buf[24];
    char* p = buf + sizeof buf;
    const bool neg = v < 0;
    // The negation is done on the unsigned value because INT64_MIN has no positive counterpart in
    // int64_t and negating it there would overflow.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // The body runs at least once, so that 0 is written as "0" and not as an empty string.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    s.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

// "%.2f" of total / keys.
void appendAverage(std::string& s, int64_t total, size_t keys)
{
    if (keys == 0) {
        s += "0.00";
        return;
    }
    const int64_t k = static_cast<int64_t>(keys);
    // Whole averages avoid the slower snprintf: 30 over 3 keys is written directly as "10.00",
    // while 10 over 3 keys goes on to the formatting below and gives "3.33".
    if (total % k == 0) {
        appendInt(s, total / k);
        s += ".00";
        return;
    }
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(total) / static_cast<double>(keys));
    s.append(buf, static_cast<size_t>(n));
}

// True when every quality lies within [lo, hi], 16 at a time where SSE2 is
// there (it is part of every x86-64 processor).
bool allWithin(const uint8_t* q, uint32_t len, int32_t lo, int32_t hi)
{
    // A quality is one byte, so bounds that span 0 to 255 accept it whatever its value, and
    // nothing needs to be read.
    if (lo <= 0 && hi >= 255) return true;
    // No byte can satisfy these bounds, so the answer is true just for an empty run. Returning
    // here also keeps the narrowing to uint8_t below within range.
    if (hi < lo || hi < 0 || lo > 255) return len == 0;
    const auto l = static_cast<uint8_t>(std::max(lo, 0)), h = static_cast<uint8_t>(std::min(hi, 255));
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128i vl = _mm_set1_epi8(static_cast<char>(l)), vh = _mm_set1_epi8(static_cast<char>(h));
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        // SSE2 has no unsigned "greater or equal" for bytes. max(v, lo) equals v exactly where v
        // >= lo, and min(v, hi) equals v exactly where v <= hi.
        const __m128i in = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, vl), v), _mm_cmpeq_epi8(_mm_min_epu8(v, vh), v));
        if (_mm_movemask_epi8(in) != 0xffff) return false;
    }
#endif
    // Handles what the 16-byte blocks leave over, or the whole run without SSE2. For len 35 two
    // blocks cover 32 qualities and this loop checks the last 3.
    for (; i < len; ++i)
        if (q[i] < l || q[i] > h) return false;
    return true;
}

// Lower-case letters do not match, so finishLoci treats them like N and skips the position unless
// includeRefN is set.
bool isACGT(char c)
{
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

} // namespace

CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics* algo)
    : Algo::Engine(ctx, algo), owner(algo)
{
    // Just one of counters and depths is given an entry per read group. The other stays empty,
    // which is why the loops over both in exec are harmless in either mode.
    bases = algo->printBaseCounts;
    (bases ? counters.resize(algo->readGroupIds.size()) : depths.resize(algo->readGroupIds.size()));
    keyCounts.resize(bases ? algo->totalKeys : 0);
    keyDepth.resize(algo->totalKeys);
    // Pointers into acc, one per partition table, filled by finishLoci at the first counted locus.
    // They must be reset whenever acc is cleared or moved from, or they would refer to statistics
    // that are gone.
    keyStatsOf.assign(algo->keyTables.size(), nullptr);
    ranksOf.assign(algo->keyTables.size(), nullptr);
}

CoverageMetrics::Engine::~Engine() = default;

void CoverageMetrics::Engine::begin()
{
    Algo::Engine::begin();
    acc.clear();
    std::fill(keyStatsOf.begin(), keyStatsOf.end(), nullptr);
    std::fill(ranksOf.begin(), ranksOf.end(), nullptr);
    rows.clear();
    partData.reset();
    // Without per-locus output part stays null; finishLoci then builds no rows and flushRows
    // returns at once.
    if (owner->omitBaseOutput) return;
    partData = newPart(owner->outputPath, 0);
    part.reset(ShardPart::openWrite(partData));
}

void CoverageMetrics::Engine::flushRows()
{
    if (rows.empty() || !part) return;
    // A short write counts as a failure. The buffer is emptied only after the whole block has been
    // accepted.
    if (part->write(rows.data(), rows.size()) != static_cast<int64_t>(rows.size()))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", owner->name.c_str(),
                                          partData->name().c_str(), part->errorText()));
    rows.clear();
}

Algo::Result* CoverageMetrics::Engine::done()
{
    if (part) {
        // Buffered rows must reach the part before it is closed, and part is released only after
        // the check because the message takes its text from it.
        flushRows();
        const int closed = part->close();
        if (closed != 0)
            throw RuntimeError(format_message("Failed to close file %s: %s\n", partData->name().c_str(),
                                              part->errorText()));
        part.reset();
    }
    auto* result = new Result;
    result->part = std::move(partData);
    result->accumulator = std::move(acc);
    // A moved-from accumulator is in an unspecified state, so it is cleared before it can be used
    // for another shard.
    acc.clear();
    std::fill(keyStatsOf.begin(), keyStatsOf.end(), nullptr);
    std::fill(ranksOf.begin(), ranksOf.end(), nullptr);
    return result;
}

bool CoverageMetrics::Engine::mapqInBounds(const Read* read) const
{
    return read->mapq >= owner->minMapQual && read->mapq <= owner->maxMapQual;
}

bool CoverageMetrics::Engine::startWalk(Read* read, uint32_t from, uint32_t to, CigarIter& it) const
{
    // Restricts the walk to the window and to match and deletion segments, the two kinds that
    // countSegment knows how to count.
    read->initCigarIter(it, from, to, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    // Adapter read-through: in a short fragment of an inward pair, the bases
    // past the mate's far end are adapter, not genome.
    const int32_t tlen = read->isize;
    const uint16_t f = read->flag;
    // The limit of 100 applies to positive lengths; a negative tlen of any size passes. For a
    // reverse read that starts right of its mate this does no harm, since the maximum taken below
    // then leaves the start as it was.
    if (tlen != 0 && tlen <= 100 && (f & BAM_FPAIRED) && !(f & (BAM_FUNMAP | BAM_FMUNMAP)) &&
        !(f & BAM_FREVERSE) != !(f & BAM_FMREVERSE)) {
        if (f & BAM_FREVERSE) {
            // A reverse read loses what lies left of its mate's start: with mpos 1000, a read
            // covering 980 to 1080 is counted from 1000 on.
            if (read->mpos >= 0 && static_cast<int64_t>(read->end) > static_cast<int64_t>(read->mpos) + 1)
                it.winStart = std::max(it.winStart, static_cast<uint32_t>(read->mpos));
        } else if (static_cast<int64_t>(read->mpos) + tlen >= read->pos) {
            // A forward read is cut at its start plus the fragment length: pos 500 and tlen 60 end
            // the walk at 560 at the latest. The sum is made in 64 bits so that it cannot
            // overflow.
            const int64_t limit = static_cast<int64_t>(read->pos) + std::abs(static_cast<int64_t>(tlen));
            if (limit < static_cast<int64_t>(it.winEnd)) it.winEnd = static_cast<uint32_t>(std::max<int64_t>(limit, 0));
        }
    }
    return it.winStart < it.winEnd;
}

// Counts one half-open segment [segStart, segEnd), where query is the index of the read base at
// segStart. The segment must lie inside the current window, because positions are turned into
// array indexes by subtracting winStart. Reads outside the mapping quality bounds add nothing.
void CoverageMetrics::Engine::countSegment(const Read* read, uint32_t segStart, uint32_t segEnd, int32_t query,
                                           uint32_t kind)
{
    if (segEnd <= segStart || !mapqInBounds(read)) return;
    const size_t group = static_cast<size_t>(read->source->index);
    if (kind == CIGAR_KIND_DEL) {
        if (owner->ignoreDelSites) return;
        // With base columns a deletion is always added to the D column, but it adds to depth only
        // when includeDel is set.
        const int32_t depth = owner->includeDel ? 1 : 0;
        if (!bases) {
            if (depth) {
                // Marks the two ends of the run instead of touching each position. In a window
                // starting at 100, a deletion over 110 to 115 adds 1 at index 10 and takes 1 at
                // index 15; the running sum in finishLoci gives depth 1 at indexes 10 to 14.
                depths[group][segStart - winStart] += 1;
                depths[group][segEnd - winStart] -= 1;
            }
            return;
        }
        BaseCounts* c = counters[group].data() - winStart;
        for (uint32_t p = segStart; p < segEnd; ++p) {
            c[p].c[kColD] += 1;
            c[p].c[kColDepth] += depth;
        }
        return;
    }
    const auto* quals = reinterpret_cast<const uint8_t*>(const_cast<Read*>(read)->getQuals()) + query;
    const int32_t minQ = owner->minBaseQual, maxQ = owner->maxBaseQual;
    // A CIGAR that claims more bases than the read holds counts what is there.
    const uint32_t len = std::min<uint32_t>(segEnd - segStart, static_cast<uint32_t>(std::max(read->l_qseq - query, 0)));
    const bool unknown = !read->hasQualities();
    // For a read without qualities countsUnknownQuality decides about the whole segment; if it is
    // counted, the quality bounds are not applied to its bases.
    if (unknown && !owner->countsUnknownQuality()) return;
    if (!bases) {
        int32_t* d = depths[group].data() + (segStart - winStart);
        // When all bases pass, two updates cover the run. With len 0 both fall on the same element
        // and cancel out.
        if (unknown || allWithin(quals, len, minQ, maxQ)) {
            d[0] += 1;
            d[len] -= 1;
            return;
        }
        // Otherwise each passing base is a run of length one. Qualities 30, 5, 30 with a minimum
        // of 20 leave changes +1, -1, +1, -1, which sum to depths 1, 0, 1.
        for (uint32_t i = 0; i < len; ++i)
            if (quals[i] >= minQ && quals[i] <= maxQ) {
                d[i] += 1;
                d[i + 1] -= 1;
            }
        return;
    }
    const char* seq = const_cast<Read*>(read)->getBases() + query;
    BaseCounts* c = counters[group].data() + (segStart - winStart);
    for (uint32_t i = 0; i < len; ++i) {
        const int32_t q = quals[i];
        if (!unknown && (q < minQ || q > maxQ)) continue;
        // Letters without a column of their own are counted as N, so they still add to depth.
        c[i].c[gCoverageBaseCode[static_cast<unsigned char>(seq[i])]] += 1;
        c[i].c[kColDepth] += 1;
    }
}

// Counts each position of [from, to) at most once for the two mates, and only where their bases
// agree. qa and qb are the query indexes of the two reads at from.
void CoverageMetrics::Engine::countConsensus(const Read* a, int32_t qa, const Read* b, int32_t qb, uint32_t from,
                                             uint32_t to)
{
    const bool aIn = mapqInBounds(a), bIn = mapqInBounds(b);
    if (!aIn && !bIn) return;
    const char* basesA = const_cast<Read*>(a)->getBases();
    const char* basesB = const_cast<Read*>(b)->getBases();
    const auto* qualsA = reinterpret_cast<const uint8_t*>(const_cast<Read*>(a)->getQuals());
    const auto* qualsB = reinterpret_cast<const uint8_t*>(const_cast<Read*>(b)->getQuals());
    const size_t ga = static_cast<size_t>(a->source->index), gb = static_cast<size_t>(b->source->index);
    const int32_t minQ = owner->minBaseQual, maxQ = owner->maxBaseQual;
    const bool unknownA = !a->hasQualities(), unknownB = !b->hasQualities();
    const bool unknownIn = owner->countsUnknownQuality();
    auto within = [&](bool unknown, uint8_t q) { return unknown ? unknownIn : q >= minQ && q <= maxQ; };
    for (uint32_t p = from; p < to; ++p) {
        const int32_t ia = qa + static_cast<int32_t>(p - from), ib = qb + static_cast<int32_t>(p - from);
        // Both indexes grow with p, so once either read has run out of bases no later position can
        // be counted.
        if (ia >= a->l_qseq || ib >= b->l_qseq) break;
        if (basesA[ia] != basesB[ib]) continue;
        size_t group;
        // The first mate is credited if its mapping and base quality pass, otherwise the second.
        // With a minimum of 20 and qualities 10 and 30, the base counts for the second mate's read
        // group.
        if (aIn && within(unknownA, qualsA[ia]))
            group = ga;
        else if (bIn && within(unknownB, qualsB[ib]))
            group = gb;
        else
            continue;
        if (!bases) {
            depths[group][p - winStart] += 1;
            depths[group][p - winStart + 1] -= 1;
            continue;
        }
        BaseCounts& c = counters[group][p - winStart];
        c.c[gCoverageBaseCode[static_cast<unsigned char>(basesA[ia])]] += 1;
        c.c[kColDepth] += 1;
    }
}

void CoverageMetrics::Engine::countSingle(Read* read, uint32_t from, uint32_t to)
{
    // countSegment would reject the read as well; testing here saves the walk over its CIGAR.
    if (!mapqInBounds(read)) return;
    CigarIter it;
    if (!startWalk(read, from, to, it)) return;
    while (read->nextCigarSeg(it)) countSegment(read, it.segRefStart, it.refPos, it.segQueryStart, it.kind);
}

bool CoverageMetrics::Engine::nextSegment(Walk& w) const
{
    // The segment is copied out of the iterator because countPair moves segStart and query forward
    // when it consumes a segment in pieces.
    w.live = w.read->nextCigarSeg(w.it);
    if (w.live) {
        w.segStart = w.it.segRefStart;
        w.segEnd = w.it.refPos;
        w.query = w.it.segQueryStart;
        w.kind = w.it.kind;
    }
    return w.live;
}

// Walks the segments of both mates side by side in reference order. Stretches covered by one mate
// are counted normally, and match segments that overlap are split so that the shared part is
// counted once.
void CoverageMetrics::Engine::countPair(Read* ra, Read* rb, uint32_t from, uint32_t to)
{
    Walk a, b;
    a.read = ra;
    b.read = rb;
    if (startWalk(ra, from, to, a.it)) nextSegment(a);
    if (startWalk(rb, from, to, b.it)) nextSegment(b);
    // Overlaps count once: from the first mate, or where both agree.
    const bool fromFirst = owner->countType == 1 || ra->pos == rb->pos;
    auto countAll = [&](Walk& w) {
        countSegment(w.read, w.segStart, w.segEnd, w.query, w.kind);
        nextSegment(w);
    };
    while (a.live || b.live) {
        if (!b.live) {
            countAll(a);
        } else if (a.live && a.kind == CIGAR_KIND_DEL) {
            // A deletion is counted whole for its own read and is never matched against the mate,
            // even where the mate has bases at those positions.
            countAll(a);
        } else if (b.kind == CIGAR_KIND_DEL) {
            countAll(b);
        } else if (!a.live) {
            countAll(b);
        } else if (a.segEnd <= b.segStart) {
            countAll(a);
        } else if (b.segEnd <= a.segStart) {
            countAll(b);
        } else {
            // For a at 100 to 150 and b at 130 to 180, a is first counted alone over 100 to 130,
            // then 130 to 150 is counted once. After that a moves to its next segment and b goes
            // on from 150.
            const uint32_t os = std::max(a.segStart, b.segStart), oe = std::min(a.segEnd, b.segEnd);
            for (Walk* w : {&a, &b}) {
                if (w->segStart < os) {
                    countSegment(w->read, w->segStart, os, w->query, CIGAR_KIND_MATCH);
                    // The query index has to move by the same distance as segStart, or later bases
                    // would be credited to wrong positions.
                    w->query += static_cast<int32_t>(os - w->segStart);
                    w->segStart = os;
                }
            }
            if (fromFirst)
                countSegment(ra, os, oe, a.query, CIGAR_KIND_MATCH);
            else
                countConsensus(ra, a.query, rb, b.query, os, oe);
            for (Walk* w : {&a, &b}) {
                w->query += static_cast<int32_t>(oe - w->segStart);
                w->segStart = oe;
                // The overlap ends where the shorter segment ends, so at least one mate advances
                // here and the outer loop makes progress.
                if (w->segStart >= w->segEnd) nextSegment(*w);
            }
        }
    }
}

void CoverageMetrics::Engine::exec(uint32_t from, uint32_t to)
{
    Algo::Engine::start = to; // reads ending before the next window are done with
    if (from >= to) return;
    const char* contig = context->shard.contig;
    refStart = from > kRefMargin ? from - kRefMargin : 0;
    const uint32_t refEnd = to + kRefMargin;
    refBases.resize(refEnd - refStart);
    const int n = context->reference->read(contig, refStart, refEnd, refBases.data());
    // Shards lie on reference contigs: -1 is a failure, not an empty window.
    if (n < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference %s at %s:%u-%u\n", owner->name.c_str(),
                                          context->reference->path().c_str(), contig, refStart + 1, refEnd));
    if (n == 0) return;
    // refEnd may lie past the end of the contig, where fewer bases come back. With refStart 800
    // and 350 bases read, a window asked to end at 1200 ends at 1150.
    const uint32_t end = std::min(refStart + static_cast<uint32_t>(n), to);
    if (end <= from) return;
    // The counting methods turn positions into indexes with winStart, so it has to be set, and the
    // arrays sized, before any read is counted.
    winStart = from;
    for (auto& rg : counters) rg.assign(end - from, BaseCounts{});
    // The extra element takes the -1 of a run that ends exactly at the window's end.
    for (auto& rg : depths) rg.assign(end - from + 1, 0);

    ReadCache* cache = readCacheOf(*context);
    if (owner->countType == 0) {
        // Count type 0 looks at each read on its own, so positions where two mates overlap count
        // twice.
        fetched.clear();
        cache->fetch(from, end, owner->readFlagMask, fetched);
        for (Read* read : fetched) countSingle(read, from, end);
        fetched.clear();
    } else {
        singles.clear();
        pairs.clear();
        cache->fetch(from, end, owner->readFlagMask, singles);
        pairReadsWith(singles, pairs);
        for (Read* read : singles) countSingle(read, from, end);
        // The list holds mates next to each other and is consumed two at a time, so its length
        // must be even.
        for (auto it = pairs.begin(); it != pairs.end();) {
            Read* first = *it++;
            Read* second = *it++;
            countPair(first, second, from, end);
        }
        singles.clear();
        pairs.clear();
    }
    finishLoci(contig, from, end);
}

// Turns the per-read-group counters of the window into depths per partition key, one locus at a
// time, then feeds the per-locus row, the key statistics and the rank histograms from them.
void CoverageMetrics::Engine::finishLoci(const char* contig, uint32_t from, uint32_t to)
{
    const std::vector<PartitionKeys>& tables = owner->keyTables;
    const size_t groups = bases ? counters.size() : depths.size();
    // Without base columns the counters hold depth changes (+1 where a run
    // of counted bases starts, -1 past its end): one pass makes them depths.
    for (auto& rg : depths) {
        // Changes of +1, 0, -1, 0 become depths 1, 1, 0, 0. This must run exactly once per window,
        // after the last read is counted.
        int32_t run = 0;
        for (int32_t& d : rg) d = run += d;
    }
    for (uint32_t p = from; p < to; ++p) {
        // A skipped position leaves no trace: it adds neither a row nor a locus to the statistics.
        if (!owner->includeRefN && !isACGT(refBases[p - refStart])) continue;
        const size_t i = p - from;
        int64_t total = 0;
        std::fill(keyDepth.begin(), keyDepth.end(), 0);
        if (bases) {
            std::fill(keyCounts.begin(), keyCounts.end(), BaseCounts{});
            for (size_t r = 0; r < groups; ++r) total += counters[r][i].c[kColDepth];
        } else {
            for (size_t r = 0; r < groups; ++r) total += depths[r][i];
        }
        acc.loci += 1;
        acc.totalDepth += total;

        // keyDepth and keyCounts hold the keys of all tables one after another, and base is where
        // the current table begins. With tables of 2 and 3 keys the second one occupies indexes 2
        // to 4.
        size_t base = 0;
        for (const PartitionKeys& table : tables) {
            for (size_t r = 0; r < groups; ++r) {
                const size_t k = base + static_cast<size_t>(table.keyOfReadGroup[r]);
                if (!bases) {
                    keyDepth[k] += depths[r][i];
                    continue;
                }
                const BaseCounts& c = counters[r][i];
                for (int col = 0; col < 7; ++col) keyCounts[k].c[col] += c.c[col];
                keyDepth[k] += c.c[kColDepth];
            }
            base += table.keys.size();
        }
        // The row is read from keyDepth and keyCounts, so it can be written only after all tables
        // have been filled for this locus.
        if (part) writeRow(contig, p, total);

        base = 0;
        for (size_t t = 0; t < tables.size(); ++t) {
            const size_t nkeys = tables[t].keys.size();
            // A reference to the cached pointer, so that the lookup by mask and the set-up happen
            // at the first counted locus of a shard and later loci skip them.
            std::vector<KeyStats>*& stats = keyStatsOf[t];
            if (!stats) {
                stats = &acc.keyStats[tables[t].mask];
                stats->resize(nkeys);
                for (KeyStats& s : *stats)
                    if (!s.histogram.layout) s.histogram.start(&owner->layout);
            }
            for (size_t k = 0; k < nkeys; ++k) (*stats)[k].add(keyDepth[base + k]);
            if (!owner->omitLocusStat) {
                std::vector<DepthHistogram>*& ranks = ranksOf[t];
                if (!ranks) {
                    ranks = &acc.rankHistograms[tables[t].mask];
                    ranks->resize(nkeys);
                    for (DepthHistogram& h : *ranks)
                        if (!h.layout) h.start(&owner->layout);
                }
                if (nkeys == 1) {
                    (*ranks)[0].add(keyDepth[base]);
                } else {
                    sorted.clear();
                    // Depths are ranked from high to low at each locus: 5, 20, 10 add 20 to
                    // histogram 0, 10 to histogram 1 and 5 to histogram 2. Histogram j thus
                    // describes the depth reached by at least j + 1 keys.
                    for (size_t k = 0; k < nkeys; ++k) sorted.push_back(keyDepth[base + k]);
                    std::sort(sorted.begin(), sorted.end());
                    for (size_t j = 0; j < nkeys; ++j) (*ranks)[j].add(sorted[nkeys - 1 - j]);
                }
            }
            base += nkeys;
        }
    }
    flushRows();
}

// Appends one line whose columns must stay in the order that writeLocusHeader gives them. It
// relies on keyDepth and keyCounts still holding the values of this locus.
void CoverageMetrics::Engine::writeRow(const char* contig, uint32_t pos, int64_t total)
{
    rows += contig;
    rows += ':';
    // Positions are 0-based inside the engine and 1-based in the table, so index 0 is written as
    // 1.
    appendInt(rows, static_cast<int64_t>(pos) + 1);
    rows += '\t';
    appendInt(rows, total);
    for (const PartitionKeys& table : owner->keyTables) {
        rows += '\t';
        // Each read group belongs to one key of each table, so a table's key depths add up to
        // total and the average is total over its number of keys.
        appendAverage(rows, total, table.keys.size());
    }
    const bool counts = owner->printBaseCounts;
    for (size_t k = 0; k < keyDepth.size(); ++k) {
        rows += '\t';
        appendInt(rows, keyDepth[k]);
        if (!counts) continue;
        const BaseCounts& c = keyCounts[k];
        static const char kLetters[] = "ACGTN";
        rows += '\t';
        // Relies on the columns from kColA to kColN being consecutive and in the order of
        // kLetters. Each count is followed by a space, as in "A:3 C:0 G:0 T:1 N:0 ".
        for (int col = kColA; col <= kColN; ++col) {
            rows += kLetters[col - kColA];
            rows += ':';
            appendInt(rows, c.c[col]);
            rows += ' ';
        }
        if (owner->includeDel) {
            rows += "D:";
            appendInt(rows, c.c[kColD]);
        }
    }
    rows += '\n';
    // Keeps the buffer to about one block however large the window is; finishLoci flushes the
    // rest.
    if (rows.size() >= kRowBlock) flushRows();
}
