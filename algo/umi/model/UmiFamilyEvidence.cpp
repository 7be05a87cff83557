/*
 * Lines up the reads of one UMI family with the columns of its composite and turns them into
 * evidence per column. Each calc function maps reference positions to columns, fills one row per
 * read (or one for each of two mates), and collects the entries as single or pair observations.
 * finish then either multiplies them into the caller's likelihood vectors through the column's
 * model or, when a site table is given, adds them to the training counts. Base vectors start at
 * column 0, while indel vectors and counts are shifted by one. The collected lists live in
 * thread-local scratch that is reused from family to family.
 */
#include "algo/umi/model/UmiFamilyEvidence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/model/UmiAlleleCount.h"
#include "base/BaseCode.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// Diagnostic and tuning switches of the environment, read once.
struct EvidenceEnv {
    bool overlap = true;     // calc_overlap: overlapping mates are paired unless it says 0
    bool skipCoordEnd = false;
    bool debugBibd = false;
    EvidenceEnv() { load(); }
    void load()
    {
        const char* v = std::getenv("calc_overlap");
        // Text that does not start with a number counts as 0 here, so it turns pairing off as
        // well.
        overlap = !v || std::atoi(v) != 0;
        skipCoordEnd = std::getenv("skip_coord_end") != nullptr;
        debugBibd = std::getenv("debug_bibd") != nullptr;
    }
};
EvidenceEnv& env()
{
    static EvidenceEnv e;
    return e;
}

bool overlapAllowed() { return env().overlap; }

// Only the names of the first two reads are compared. The caller must therefore list mates next to
// each other (0 with 1, 2 with 3) throughout the family, since the calc functions pair by index.
bool overlapMode(const std::vector<Read*>& reads)
{
    return reads.size() >= 2 && reads[0]->qname && reads[1]->qname && std::strcmp(reads[0]->qname, reads[1]->qname) == 0 &&
           overlapAllowed();
}

int8_t baseCode(char c) { return int8_t(kBaseCode[uint8_t(c)]); }

// One family's observations, per column: singles of 2 bytes, pairs of 4.
struct ObsCollector {
    int32_t tid = -1;
    // Number of live columns. The lists may be more numerous than n, because they are kept for
    // their capacity, and those past n can hold entries of an earlier family.
    int32_t n = 0;
    std::vector<int64_t> colToRef;
    ColumnLists singles;
    ColumnLists pairs;
    bool anySingles = false, anyPairs = false;

    void clear(int32_t columns)
    {
        n = columns;
        if (singles.size() < size_t(columns)) singles.resize(size_t(columns));
        if (pairs.size() < size_t(columns)) pairs.resize(size_t(columns));
        for (int32_t j = 0; j < columns; ++j) {
            singles[size_t(j)].clear();
            pairs[size_t(j)].clear();
        }
        anySingles = anyPairs = false;
    }
    static void add(std::vector<uint8_t>& list, std::initializer_list<uint8_t> entry)
    {
        if (list.capacity() == 0) list.reserve(16 * entry.size());
        for (uint8_t b : entry) list.push_back(b);
    }
    void single(int32_t j, uint8_t obs, uint8_t qual)
    {
        add(singles[size_t(j)], {obs, qual});
        anySingles = true;
    }
    void pair(int32_t j, uint8_t o1, uint8_t q1, uint8_t o2, uint8_t q2)
    {
        add(pairs[size_t(j)], {o1, q1, o2, q2});
        anyPairs = true;
    }
};

// The composite's columns over the reference window.
struct ColumnMap {
    // Deleted positions hold the column that follows the deletion.
    std::vector<int32_t> refToCol;                         // per window position
    std::map<std::pair<int64_t, int32_t>, int32_t> insCol; // (position, length) -> first column
    std::map<int64_t, int32_t> insLen, delLen;             // by reference position

    // Walks the composite's CIGAR from winStart. For winStart 100 and 5M2I3M, positions 100 to 104
    // get columns 0 to 4, the insertion is filed under (105, 2) with first column 5, and position
    // 105 gets column 7; columns 5 and 6 keep -1 in colToRef. With 5M2D3M, positions 105, 106 and
    // 107 all get column 5. Soft clips advance the reference here, so the window has to include
    // the clipped positions.
    void build(int64_t winStart, int64_t winEnd, int32_t n, const std::vector<uint32_t>& cigar,
               std::vector<int64_t>& colToRef)
    {
        refToCol.assign(size_t(std::max<int64_t>(winEnd - winStart, 0)), 0);
        insCol.clear();
        insLen.clear();
        delLen.clear();
        colToRef.assign(size_t(std::max(n, 0)), -1);
        int64_t ref = winStart;
        int64_t col = 0;
        for (uint32_t c : cigar) {
            const uint32_t op = c & 0xf;
            const int64_t k = c >> 4;
            const bool query = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
            if (op == 1) {
                insCol[{ref, int32_t(k)}] = int32_t(col);
                insLen[ref] = int32_t(k);
            } else if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8 || op == 4) {
                const bool both = op == 0 || op == 7 || op == 8;
                if (op == 2) delLen[ref] = int32_t(k);
                for (int64_t i = 0; i < k; ++i) {
                    const int64_t r = ref + i;
                    if (r >= winStart && r < winEnd) refToCol[size_t(r - winStart)] = int32_t(query ? col + i : col);
                    if (both && col + i < n) colToRef[size_t(col + i)] = r;
                }
                ref += k;
            }
            if (query) col += k;
        }
    }
    // No range check: r must lie inside the window given to build.
    int32_t column(int64_t r, int64_t winStart) const { return refToCol[size_t(r - winStart)]; }
};

struct BaseEntry {
    // Position in the read, which also indexes its precomputed rows; -1 means that the read shows
    // nothing in this column.
    int32_t pos = -1;
    uint8_t qual = 0;
    uint8_t base = 0;
};
struct IndelEntry {
    int32_t pos = -1;
    // Length relative to the composite, or to the reference when training sites are collected:
    // positive for extra bases, negative for missing ones, 0 for agreement.
    int32_t len = 0;
};

// Row 0 serves every read when mates are not paired; otherwise rows 0 and 1 hold the two mates
// until both are filled.
struct Scratch {
    ObsCollector obs;
    ColumnMap map;
    std::vector<BaseEntry> baseRows[2];
    std::vector<IndelEntry> indelRows[2];
};

const double* precomputedRow(const std::vector<const double*>* pre, size_t read)
{
    return pre && read < pre->size() ? (*pre)[read] : nullptr;
}

// Hands the collected lists to the sites, or multiplies them into the
// column vectors.
void finish(const ModelContext* ctx, ObsCollector& obs, LocusAlleleCount* sites, bool bases, int32_t states,
            double* likelihoods, int32_t stride, int32_t offset)
{
    const int32_t n = obs.n;
    if (sites) {
        // Columns without a training site are dropped, and single base
        // observations below their site's quality floor. The strands of a
        // duplex family are then compared at training sites only, like the
        // site counts: a family that several windows share counts once per
        // site, wherever the windows are cut.
        for (int32_t j = 0; j < n; ++j) {
            std::vector<uint8_t>& list = obs.singles[size_t(j)];
            if (list.empty()) continue;
            // Inserted and clipped columns have no reference position, so their observations
            // cannot reach a site.
            const int64_t ref = obs.colToRef[size_t(j)];
            const AlleleCount* site = ref < 0 ? nullptr : sites->find(obs.tid, uint32_t(ref));
            if (!site) {
                list.clear();
            } else if (bases && site->base.minQual > 0) {
                size_t kept = 0;
                // Compacts the list in place. kept never passes i, so no entry is overwritten
                // before it has been read.
                for (size_t i = 0; i + 2 <= list.size(); i += 2)
                    if (list[i + 1] >= site->base.minQual) {
                        list[kept++] = list[i];
                        list[kept++] = list[i + 1];
                    }
                list.resize(kept);
            }
        }
        if (obs.anySingles)
            accumulateSingleObservations(*sites, obs.tid, n, obs.colToRef.data(), obs.singles, bases, states);
        if (obs.anyPairs)
            accumulatePairObservations(*sites, obs.tid, n, obs.colToRef.data(), obs.pairs, bases, states);
        // The duplex comparison wants exactly n lists; more may be kept
        // for their capacity.
        accumBQ(*sites, obs.singles, size_t(n), bases);
        return;
    }
    // Likelihoods are multiplied into, not set, so the caller must initialise them. offset moves
    // column j to vector j + offset, which leaves vector 0 of the indel case untouched.
    if (!ctx || !likelihoods) return;
    for (int32_t j = 0; j < n; ++j) {
        const auto& s = obs.singles[size_t(j)];
        const auto& p = obs.pairs[size_t(j)];
        if (s.empty() && p.empty()) continue;
        const ErrorModel* m = columnModel(*ctx, j);
        if (!m) continue;
        const ObsRange sr{s.data(), s.data() + s.size()};
        const ObsRange pr{p.data(), p.data() + p.size()};
        m->applyAll(s.empty() ? nullptr : &sr, p.empty() ? nullptr : &pr, likelihoods + size_t(j + offset) * size_t(stride));
    }
}

} // namespace

// Overwrites plain flags without a lock, so it must not run while other threads are computing
// consensus.
void reloadEvidenceEnvironment() { env().load(); }

// Looks at the column and its two neighbours, so the columns bordering a repeat count as repeat
// too. The smallest counting code wins: around a column coded 7 with neighbours 0 and 3, the
// result is 3 when no category range is set. An empty range (categoryLo >= categoryHi) accepts
// each nonzero code, and without a hit *code is 85.
bool inRepeat(const ModelContext& ctx, int64_t j, int32_t* code)
{
    int32_t best = 85;
    bool found = false;
    if (ctx.rep_mask) {
        const auto& mask = *ctx.rep_mask;
        const int64_t i = j - ctx.columnBegin;
        for (int64_t x = i - 1; x <= i + 1; ++x) {
            if (x < 0 || x >= int64_t(mask.size())) continue;
            const int32_t c = mask[size_t(x)];
            const bool counts = ctx.categoryLo < ctx.categoryHi ? (c >= ctx.categoryLo && c < ctx.categoryHi) : c != 0;
            if (!counts) continue;
            found = true;
            best = std::min(best, c);
        }
    }
    if (code) *code = best;
    return found;
}

// Null means that the column gets no model evidence. That happens outside [columnBegin, columnEnd)
// and also for a repeat column whose code fits no range: it does not fall back to the general
// model. Ranges are half-open, and the first one that fits is taken.
const ErrorModel* columnModel(const ModelContext& ctx, int64_t j)
{
    if (j < ctx.columnBegin || j >= ctx.columnEnd) return nullptr;
    int32_t code = 85;
    if (ctx.rep_mask && inRepeat(ctx, j, &code)) {
        for (const auto& [range, model] : ctx.rep_em)
            if (code >= range.first && code < range.second) return model;
        return nullptr;
    }
    return ctx.model;
}

// Each read is first laid out as one entry per column and only then turned into observations,
// since pairing needs both mates' entries side by side. likelihoods takes 4 doubles per column and
// counts 4 integers per column. counts may be null, but likelihoods must be given whenever
// precomputed rows are.
void calcBaseConsensus(const ModelContext* ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                       const std::vector<const double*>* precomputed, const ReadClips& clips, int64_t winStart,
                       int64_t winEnd, int32_t n, const std::vector<uint8_t>& rawCigar,
                       const std::vector<uint32_t>& cigar, double* likelihoods, int32_t* counts,
                       LocusAlleleCount* sites, bool training)
{
    thread_local Scratch s;
    ObsCollector& obs = s.obs;
    obs.clear(std::max(n, 0));
    obs.tid = reads.empty() ? -1 : reads[0]->tid;
    s.map.build(winStart, winEnd, n, cigar, obs.colToRef);
    if (n <= 0 || reads.empty()) {
        finish(ctx, obs, sites, true, 4, likelihoods, 4, 0);
        return;
    }
    const bool overlap = overlapMode(reads);
    for (auto& row : s.baseRows) row.assign(size_t(n), BaseEntry{});

    auto raw = [&](int64_t r) { return rawCigar[size_t(r - winStart)]; };
    // Must be tested before raw(), which indexes rawCigar without a check.
    auto inWindow = [&](int64_t r) { return r >= winStart && r < winEnd && size_t(r - winStart) < rawCigar.size(); };

    auto single = [&](size_t readIndex, int32_t c, const BaseEntry& e) {
        // A precomputed row is indexed by read position and multiplied in at once; such a base
        // skips both the quality floor and the collector. Other bases wait in the lists for
        // finish.
        if (const double* pre = precomputedRow(precomputed, readIndex)) {
            if (counts) counts[size_t(c) * 4 + e.base] += 1;
            const double* row = pre + size_t(e.pos) * 4;
            double* v = likelihoods + size_t(c) * 4;
            for (int t = 0; t < 4; ++t) v[t] *= row[t];
        } else if (e.qual >= minBaseQual) {
            obs.single(c, e.base, e.qual);
            if (counts) counts[size_t(c) * 4 + e.base] += 1;
        }
    };

    // When pairing, an odd last read has no mate and is left out: 5 reads use 4.
    const size_t usable = overlap ? reads.size() / 2 * 2 : reads.size();
    for (size_t i = 0; i < usable; ++i) {
        Read* read = reads[i];
        std::vector<BaseEntry>& row = s.baseRows[overlap ? i % 2 : 0];
        std::fill(row.begin(), row.end(), BaseEntry{});
        const char* bases = read->getBases();
        const char* quals = read->getQuals();
        const uint8_t known = read->qualityMask();
        auto put = [&](int32_t c, int32_t p) {
            if (p < 0 || p >= read->l_qseq || c < 0 || c >= n) return;
            const int8_t code = baseCode(bases[p]);
            // Codes from 4 up are not one of the four bases and leave the column empty for this
            // read.
            if (code >= 4) return;
            row[size_t(c)] = BaseEntry{p, uint8_t(quals[p] & known), uint8_t(code)};
        };
        CigarIter it;
        if (read->pos < winEnd) {
            read->initCigarIter(it, uint32_t(read->pos), uint32_t(winEnd), CIGAR_KIND_MATCH | CIGAR_KIND_INS);
            while (read->nextCigarSeg(it)) {
                if (it.kind == CIGAR_KIND_MATCH) {
                    for (int64_t r = it.segRefStart; r < int64_t(it.refPos); ++r) {
                        // Where the composite has a deletion or a skip, the mapped column belongs
                        // to a later position, so a base placed there would vote for the wrong
                        // column.
                        if (!inWindow(r) || raw(r) == 2 || raw(r) == 3) continue;
                        put(s.map.column(r, winStart), it.segQueryStart + int32_t(r - it.segRefStart));
                    }
                } else {
                    const int32_t k = it.queryPos - it.segQueryStart;
                    // Inserted bases count only if the composite has an insertion of the same
                    // length at the same position; with another length there is no sure column for
                    // each base.
                    auto ins = s.map.insCol.find({int64_t(it.segRefStart), k});
                    if (ins == s.map.insCol.end()) continue;
                    for (int32_t q = 0; q < k; ++q) put(ins->second + q, it.segQueryStart + q);
                }
            }
        }
        if (!training && i < clips.size()) {
            const int64_t a = clips[i].first, t = clips[i].second;
            // Clipped bases vote only where the composite is itself soft-clipped. They are placed
            // as if the alignment ran on without gaps: with read->pos 100 and 3 leading clipped
            // bases, read bases 0 to 2 fall on 97 to 99. The trailing clip starts at read->end
            // with the read's last t bases.
            auto clipBase = [&](int64_t r, int32_t p) {
                if (inWindow(r) && raw(r) == 4) put(s.map.column(r, winStart), p);
            };
            for (int64_t k = 0; k < a; ++k) clipBase(read->pos - a + k, int32_t(k));
            for (int64_t k = 0; k < t; ++k) clipBase(int64_t(read->end) + k, read->l_qseq - int32_t(t) + int32_t(k));
        }
        if (!overlap) {
            for (int32_t c = 0; c < n; ++c)
                if (row[size_t(c)].pos >= 0) single(i, c, row[size_t(c)]);
        } else if (i % 2 == 1) {
            const auto& r1 = s.baseRows[0];
            const auto& r2 = s.baseRows[1];
            for (int32_t c = 0; c < n; ++c) {
                const BaseEntry& e1 = r1[size_t(c)];
                const BaseEntry& e2 = r2[size_t(c)];
                if (e1.pos >= 0 && e2.pos >= 0) {
                    // Pairs go in without the minBaseQual test, and both bases are counted. Only a
                    // base whose mate is missing in the column goes through single.
                    obs.pair(c, e1.base, e1.qual, e2.base, e2.qual);
                    if (counts) {
                        counts[size_t(c) * 4 + e1.base] += 1;
                        counts[size_t(c) * 4 + e2.base] += 1;
                    }
                } else if (e1.pos >= 0) {
                    // The entry belongs to the previous read, so its own index is needed to find
                    // the right precomputed row.
                    single(i - 1, c, e1);
                } else if (e2.pos >= 0) {
                    single(i, c, e2);
                }
            }
        }
    }
    finish(ctx, obs, sites, true, 4, likelihoods, 4, 0);
}

namespace {

int32_t signOf(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

bool debugBibd() { return env().debugBibd; }
bool skipCoordEnd() { return env().skipCoordEnd; }

// Prints one line per length change, indented to its column, and then a line for the whole row in
// which # marks columns the read does not cover.
void printIndelRow(Read* read, const std::vector<IndelEntry>& row)
{
    std::fprintf(stderr, "%s %s\n", read->qname ? read->qname : "", read->cigarString().c_str());
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i].len == 0 || row[i].pos == -1) continue;
        line.clear();
        for (size_t c = 0; c < i; ++c) line += row[c].pos < 0 ? '#' : '-';
        line.append(size_t(std::abs(row[i].len)), row[i].len > 0 ? 'I' : 'D');
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    line.clear();
    for (const IndelEntry& e : row) line += e.pos < 0 ? '#' : '-';
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

// Describes each read by its length differences from the composite: 0 where both agree, and a
// signed length at the column where they part. When sites are given, the composite's own indels
// are disregarded and lengths are those of the read against the reference. An empty family or an
// unmapped first read returns before anything is collected.
void calcIndelConsensus(const ModelContext* ctx, const std::vector<Read*>& reads,
                        const std::vector<const double*>* precomputed, const ReadClips& clips, int64_t winStart,
                        int64_t winEnd, int32_t n, const std::vector<uint8_t>& rawCigar,
                        const std::vector<uint32_t>& cigar, double* likelihoods, int32_t* counts,
                        LocusAlleleCount* sites, LengthHistogram* insertions, LengthHistogram* deletions,
                        LengthHistogram* repeatInsertions, LengthHistogram* repeatDeletions, bool training)
{
    if (reads.empty() || (reads[0]->flag & 0x4)) return;
    thread_local Scratch s;
    ObsCollector& obs = s.obs;
    obs.clear(std::max(n, 0));
    obs.tid = reads[0]->tid;
    s.map.build(winStart, winEnd, n, cigar, obs.colToRef);

    const ErrorModel* counting = ctx ? ctx->model : nullptr;
    // Without a general model, the first repeat model sets the width of the count rows and the
    // state of length 0.
    if (!counting && ctx && !ctx->rep_em.empty()) counting = ctx->rep_em.begin()->second;
    const int32_t dim = ctx && ctx->model ? ctx->model->dim : (ctx ? ctx->states : 0);
    const auto* indelModel = dynamic_cast<const IndelErrorModel*>(counting);
    const int32_t L = indelModel ? indelModel->maxLength() : std::max(dim - 2, 0) / 2;
    const int32_t countDim = counting ? counting->dim : dim;
    if (n <= 0) {
        finish(ctx, obs, sites, false, dim, likelihoods, dim, 1);
        return;
    }
    const bool overlap = overlapMode(reads);
    for (auto& row : s.indelRows) row.assign(size_t(n), IndelEntry{});

    auto raw = [&](int64_t r) { return rawCigar[size_t(r - winStart)]; };
    auto inWindow = [&](int64_t r) { return r >= winStart && r < winEnd && size_t(r - winStart) < rawCigar.size(); };
    auto lookupLen = [](const std::map<int64_t, int32_t>& m, int64_t r) {
        auto f = m.find(r);
        return f == m.end() ? 0 : f->second;
    };

    auto note = [&](int32_t k, int32_t len) {
        // Counts are stored with one row ahead of column 0, like the likelihoods. Lengths outside
        // the table land in an end state: with L = 3 and 8 states, +2 goes to index 5 and -5 to
        // index 0.
        if (counts && countDim > 0)
            counts[size_t(k + 1) * size_t(countDim) + size_t(std::clamp(L + len, 0, countDim - 1))] += 1;
        if (len == 0) return;
        const bool rep = ctx && ctx->rep_mask && inRepeat(*ctx, k, nullptr);
        if (len > 0) {
            if (insertions) (*insertions)[len] += 1;
            if (rep && repeatInsertions) (*repeatInsertions)[len] += 1;
        } else {
            if (deletions) (*deletions)[-len] += 1;
            if (rep && repeatDeletions) (*repeatDeletions)[-len] += 1;
        }
    };
    auto single = [&](size_t readIndex, int32_t k, const IndelEntry& e) {
        const double* pre = precomputedRow(precomputed, readIndex);
        const double* row = nullptr;
        // Precomputed rows describe agreement only, so a length change uses the column's model
        // even for a read that has them.
        if (pre && e.len == 0) {
            row = pre + size_t(e.pos) * size_t(dim);
        } else if (ctx) {
            const ErrorModel* m = columnModel(*ctx, k);
            row = m ? m->obsProbs(signOf(e.len), std::abs(e.len)) : nullptr;
        }
        if (row) {
            if (pre && e.len == 0) {
                double* v = likelihoods + size_t(k + 1) * size_t(dim);
                for (int32_t t = 0; t < dim; ++t) v[t] *= row[t];
            } else {
                // Here the row only proved that the column has a model; the multiplication itself
                // happens in finish.
                obs.single(k, uint8_t(int8_t(e.len)), 0);
            }
            note(k, e.len);
        } else if (sites) {
            // Training without a model keeps just the direction of the change: -3 is stored as -1.
            obs.single(k, uint8_t(int8_t(signOf(e.len))), 0);
        }
    };

    const size_t usable = overlap ? reads.size() / 2 * 2 : reads.size();
    for (size_t i = 0; i < usable; ++i) {
        Read* read = reads[i];
        std::vector<IndelEntry>& row = s.indelRows[overlap ? i % 2 : 0];
        std::fill(row.begin(), row.end(), IndelEntry{});
        auto inRange = [n](int64_t c) { return c >= 0 && c < n; };
        // Reference position right after the read's latest insertion. The match loop must not
        // report the composite's insertion there as missing, because the insertion branch has
        // already compared the two.
        int64_t afterLastIns = -1;
        // A deletion shorter than the composite's already counted the base of
        // the column after it.
        int64_t afterShortDel = -1;
        CigarIter it;
        if (read->pos < winEnd) {
            read->initCigarIter(it, uint32_t(read->pos), uint32_t(winEnd),
                                CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
            while (read->nextCigarSeg(it)) {
                const int64_t w = it.segRefStart;
                const int32_t p = it.segQueryStart;
                if (it.kind == CIGAR_KIND_MATCH) {
                    for (int64_t r = w; r < int64_t(it.refPos); ++r) {
                        if (!inWindow(r)) continue;
                        const int32_t c = s.map.column(r, winStart);
                        const int32_t q = p + int32_t(r - w);
                        if (sites) {
                            // An insertion ahead of this base may already have filled the column,
                            // and its entry is kept.
                            if (inRange(c) && row[size_t(c)].pos < 0) row[size_t(c)] = {q, 0};
                            continue;
                        }
                        if (r == afterLastIns || r == afterShortDel) {
                            if (inRange(c) && row[size_t(c)].pos < 0) row[size_t(c)] = {q, 0};
                        } else if (const int32_t A = lookupLen(s.map.insLen, r); A > 0) {
                            // The read runs straight past the composite's insertion. For 5M2I3M
                            // from 100, position 105 has column 7 and A = 2, so -2 is entered at
                            // column 5, the first inserted one.
                            if (inRange(c - A)) row[size_t(c - A)] = {q, -A};
                        } else if (const int32_t D = lookupLen(s.map.delLen, r); D > 0) {
                            // The read's bases over the composite's deletion
                            // and the next column's base are one extra run.
                            if (inRange(c)) row[size_t(c)] = {q, D};
                            // Together with the loop's own increment this moves past the deletion
                            // and the base after it. For a 2-base deletion at 105, the entry +2
                            // covers 105 to 107 and the loop goes on at 108.
                            r += D;
                        } else {
                            if (!inRange(c) || raw(r) != 0) continue;
                            if (row[size_t(c)].pos >= 0)
                                row[size_t(c)].len += 1;
                            else
                                row[size_t(c)] = {q, 0};
                        }
                    }
                } else if (it.kind == CIGAR_KIND_INS) {
                    const int32_t u = it.queryPos - it.segQueryStart;
                    afterLastIns = w;
                    if (sites) {
                        if (inWindow(w) && inRange(s.map.column(w, winStart)))
                            row[size_t(s.map.column(w, winStart))] = {p, u};
                        continue;
                    }
                    if (const int32_t A = lookupLen(s.map.insLen, w); A > 0) {
                        const int64_t before = w - 1 - winStart;
                        if (before < 0 || before >= int64_t(s.map.refToCol.size())) continue;
                        // First inserted column, found from the position before the insertion
                        // because w itself already maps past it.
                        const int64_t c0 = int64_t(s.map.refToCol[size_t(before)]) + 1;
                        if (c0 >= n) continue;
                        const int32_t shared = std::min(u, A);
                        for (int32_t q = 0; q < shared; ++q)
                            if (inRange(c0 + q)) row[size_t(c0 + q)] = {p + q, 0};
                        // The shared bases agree, and the difference goes on the column after
                        // them. If the composite inserts 2 bases from column 5, a read with 3 gets
                        // 0, 0 and +1 at columns 5, 6 and 7, and a read with 1 gets 0 and -1 at
                        // columns 5 and 6.
                        if (u != A && inRange(c0 + shared)) row[size_t(c0 + shared)] = {p + shared, u - A};
                    } else if (inWindow(w)) {
                        const int32_t len = u + lookupLen(s.map.delLen, w);
                        const int32_t c = s.map.column(w, winStart);
                        if (!inRange(c)) continue;
                        if (row[size_t(c)].pos < 0)
                            row[size_t(c)] = {p, len};
                        else
                            row[size_t(c)].len += len;
                    }
                } else {
                    const int32_t u = int32_t(it.refPos - it.segRefStart);
                    if (!inWindow(w)) continue;
                    const int32_t c = s.map.column(w, winStart);
                    if (!inRange(c)) continue;
                    if (sites) {
                        row[size_t(c)] = {p, -u};
                        continue;
                    }
                    if (const int32_t A = lookupLen(s.map.insLen, w); A > 0) {
                        // The read lacks the composite's inserted bases as well as its own deleted
                        // ones, so both lengths add up.
                        row[size_t(c)] = {p, -(u + A)};
                    } else if (const int32_t D = lookupLen(s.map.delLen, w); D > 0) {
                        // Only the difference between the two deletions counts: 3 in the composite
                        // and 1 in the read give +2. Equal deletions enter nothing here, and the
                        // next matched base then records 0 in the same column.
                        if (D != u) row[size_t(c)] = {p, D - u};
                        if (D > u) afterShortDel = w + D;
                    } else if (row[size_t(c)].pos < 0) {
                        row[size_t(c)] = {p, -u};
                    } else {
                        // The read also has an insertion at this position, so the two are netted:
                        // 3 inserted and 2 deleted give +1.
                        row[size_t(c)].len -= u;
                    }
                }
            }
        }
        // A reverse family's reads end at its 5' end: a read ending short of
        // or past the window shows a length change in the last column.
        if (!training && !skipCoordEnd() && (reads[0]->flag & 0x10)) {
            const int64_t lead = i < clips.size() ? clips[i].first : 0;
            const int64_t trail = i < clips.size() ? clips[i].second : 0;
            const int64_t E = int64_t(read->end) + trail;
            const int64_t d = E - winEnd;
            if (d != 0) {
                const int64_t ad = d < 0 ? -d : d;
                int64_t p = int64_t(read->end) + trail + lead - read->pos - 1;
                if (E < winEnd) p -= ad;
                // A read that stops short is marked at the last column it reaches: with n = 100
                // and an end 3 before winEnd, -3 goes to index 96. One that runs 2 past the window
                // puts +2 at index 99. An earlier entry in that column is replaced.
                const int64_t col = E < winEnd ? n - ad : n;
                if (col >= 1 && col <= n) row[size_t(col - 1)] = {int32_t(p), int32_t(d)};
            }
        }
        if (debugBibd()) printIndelRow(read, row);
        if (!overlap) {
            for (int32_t k = 0; k < n; ++k)
                if (row[size_t(k)].pos != -1) single(i, k, row[size_t(k)]);
        } else if (i % 2 == 1) {
            const auto& r1 = s.indelRows[0];
            const auto& r2 = s.indelRows[1];
            for (int32_t k = 0; k < n; ++k) {
                const IndelEntry& e1 = r1[size_t(k)];
                const IndelEntry& e2 = r2[size_t(k)];
                if (e1.pos != -1 && e2.pos != -1) {
                    const ErrorModel* m = ctx ? columnModel(*ctx, k) : nullptr;
                    // As in single, the row is only a test that the column has a model. Without
                    // one, a pair is kept for training as two signs, or dropped if no sites are
                    // given.
                    const double* pr = m ? m->lookup(signOf(e1.len), std::abs(e1.len), signOf(e2.len), std::abs(e2.len))
                                         : nullptr;
                    if (pr) {
                        obs.pair(k, uint8_t(int8_t(e1.len)), 0, uint8_t(int8_t(e2.len)), 0);
                        note(k, e1.len);
                        note(k, e2.len);
                    } else if (sites) {
                        obs.pair(k, uint8_t(int8_t(signOf(e1.len))), 0, uint8_t(int8_t(signOf(e2.len))), 0);
                    }
                } else if (e1.pos != -1) {
                    single(i - 1, k, e1);
                } else if (e2.pos != -1) {
                    single(i, k, e2);
                }
            }
        }
    }
    // The offset of 1 leaves the first vector free, in step with the k + 1 used in single and
    // note.
    finish(ctx, obs, sites, false, dim, likelihoods, dim, 1);
}

// Here columns are read positions, not composite columns: the first read's length sets n, and its
// CIGAR alone ties columns to the reference. The reads must therefore start at the same base,
// since they are stacked without alignment. Mates are not paired, and counts must not be null.
void calcBaseConsensusByReadPos(const ModelContext* ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                                double* likelihoods, int32_t* counts, LocusAlleleCount* sites)
{
    thread_local Scratch s;
    ObsCollector& obs = s.obs;
    const int32_t n = reads.empty() ? 0 : std::max(reads[0]->l_qseq, 0);
    obs.clear(n);
    obs.tid = reads.empty() ? -1 : reads[0]->tid;
    obs.colToRef.assign(size_t(n), -1);
    if (!reads.empty()) {
        const Read* first = reads[0];
        uint32_t lead = 0, trail = 0;
        first->getSoftClips(lead, trail);
        // Starts before the leading clip because clips advance ref below: with pos 100 and 5S10M,
        // ref begins at 95 and reaches 100 at the first matched base. Clipped columns keep -1.
        int64_t ref = int64_t(first->pos) - lead;
        int64_t col = 0;
        for (int32_t i = 0; i < first->n_cigar; ++i) {
            // Record CIGARs need not be aligned.
            const uint32_t word = bam_cigar_word(first->cigar, size_t(i));
            const uint32_t op = word & 0xf;
            const int64_t k = word >> 4;
            const bool both = op == 0 || op == 7 || op == 8;
            const bool refOp = op == 0 || op == 2 || op == 3 || op == 7 || op == 8 || op == 4;
            const bool query = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
            if (both)
                for (int64_t q = 0; q < k; ++q)
                    if (col + q < n) obs.colToRef[size_t(col + q)] = ref + q;
            if (refOp) ref += k;
            if (query) col += k;
        }
    }
    for (Read* read : reads) {
        const char* bases = read->getBases();
        const char* quals = read->getQuals();
        const uint8_t known = read->qualityMask();
        // A longer read is cut at the first read's length, and a shorter one leaves the later
        // columns without its vote.
        const int32_t len = std::min(n, read->l_qseq);
        for (int32_t i = 0; i < len; ++i) {
            const int8_t code = baseCode(bases[i]);
            const uint8_t q = quals[i] & known;
            if (code >= 4 || q < minBaseQual) continue;
            obs.single(i, uint8_t(code), q);
            counts[size_t(i) * 4 + size_t(code)] += 1;
        }
    }
    finish(ctx, obs, sites, true, 4, likelihoods, 4, 0);
}

} // namespace UMI_MODEL
