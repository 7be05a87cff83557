/*
 * Multiplies the likelihoods of observed bases and of length differences, read by read, into
 * per-column tables owned by the caller, and tallies the observations. base and indel first turn
 * the composite cigar into a map from window position to column, then walk each read's own cigar
 * segments and look up the columns they fall on; baseByReadPos needs no map, since its columns are
 * read positions. The map and the indel row are scratch space kept per thread and refilled before
 * use, so no result carries over from one call to the next.
 */
#include "algo/umi/FamilyEvidence.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "algo/umi/UmiModel.h"
#include "base/BaseCode.h"
#include "readdata/reads/Read.h"

namespace {

// An explicit model wins, else the first entry of rep_em is taken. The result is null when there
// is neither, so callers have to test it.
const UMI_MODEL::ErrorModel* mainModel(const UMI_MODEL::ModelContext& ctx)
{
    if (ctx.model) return ctx.model;
    return ctx.rep_em.empty() ? nullptr : ctx.rep_em.begin()->second;
}

// Evidence is combined as a product, so the caller must fill the table with nonzero values such as
// 1 beforehand; an entry that is 0 stays 0.
void multiply(double* vec, const double* row, int dim)
{
    for (int s = 0; s < dim; ++s) vec[s] *= row[s];
}

// Window position -> column, and the composite's insertions and deletions by
// the reference position they stand at. Reused by every call on a thread.
struct ColumnMap {
    std::vector<int32_t> refCol, insLen, insCol, delLen;
    int64_t start = 0;

    // With from = 100 and 3M2I2M1D2M, positions 100 to 102 get columns 0 to 2, the insertion is
    // filed at 103 with length 2 and first column 3, and 103 and 104 get columns 5 and 6. The
    // deletion is filed at 105, which shares column 7 with 106 because a deleted position uses up
    // no column.
    void build(int64_t from, int64_t to, const std::vector<uint32_t>& cigar)
    {
        start = from;
        const size_t width = size_t(std::max<int64_t>(to - from, 0));
        refCol.assign(width, 0);
        insLen.assign(width, 0);
        insCol.assign(width, -1);
        delLen.assign(width, 0);
        int64_t ref = from;
        int32_t col = 0;
        for (uint32_t w : cigar) {
            const uint32_t op = w & 0xF;
            const int32_t k = int32_t(w >> 4);
            const bool query = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
            if (op == 1) {
                // An insertion is filed under the reference position after it. One that stands at
                // the window's end has no such position and is left out.
                if (inside(ref)) {
                    insLen[size_t(ref - from)] = k;
                    insCol[size_t(ref - from)] = col;
                }
            } else if (op == 0 || op == 2 || op == 3 || op == 4 || op == 7 || op == 8) {
                if (op == 2 && inside(ref)) delLen[size_t(ref - from)] = k;
                for (int32_t i = 0; i < k; ++i)
                    if (inside(ref + i)) refCol[size_t(ref + i - from)] = query ? col + i : col;
                ref += k;
            }
            if (query) col += k;
        }
    }
    bool inside(int64_t r) const { return r >= start && r < start + int64_t(refCol.size()); }
    size_t at(int64_t r) const { return size_t(r - start); }
};

thread_local ColumnMap tlColumns;
thread_local std::vector<std::pair<int32_t, int32_t>> tlRow; // (read position, value) per column

} // namespace

// The first read sets the number of columns; longer reads are cut to it and shorter ones add
// nothing past their end. counts is written without a null test here, unlike in base and indel.
void PlainFamilyEvidence::baseByReadPos(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual,
                                        const std::vector<Read*>& reads, double* likelihoods, int32_t* counts) const
{
    const UMI_MODEL::ErrorModel* model = mainModel(ctx);
    if (reads.empty() || !model) return;
    const int32_t n = reads[0]->l_qseq;
    for (Read* r : reads) {
        const char* bases = r->getBases();
        const char* quals = r->getQuals();
        const int32_t len = std::min(n, r->l_qseq);
        for (int32_t i = 0; i < len; ++i) {
            const uint8_t code = kBaseCode[uint8_t(bases[i])];
            const int q = uint8_t(quals[i]);
            // Codes of 4 and up have no slot among the four bases of a column.
            if (code >= 4 || q < minBaseQual) continue;
            if (const double* row = model->obsProbs(code, q)) multiply(likelihoods + 4 * i, row, 4);
            counts[4 * i + code] += 1;
        }
    }
}

// Aligned bases go to the column of their reference position, inserted bases to the composite's
// inserted columns, and clipped bases to columns the composite clips as well. A missing model only
// silences reads without a prior.
void PlainFamilyEvidence::base(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual,
                               const std::vector<Read*>& reads, const std::vector<const double*>* priors,
                               const ClipPairs& clips, int64_t start, int64_t end, int32_t columns,
                               const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                               double* likelihoods, int32_t* counts) const
{
    const UMI_MODEL::ErrorModel* model = mainModel(ctx);
    ColumnMap& map = tlColumns;
    map.build(start, end, cigar);
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        const char* bases = r->getBases();
        const char* quals = r->getQuals();
        const double* prior = priors && i < priors->size() ? (*priors)[i] : nullptr;
        auto observe = [&](int64_t col, int32_t qp) {
            if (col < 0 || col >= columns || qp < 0 || qp >= r->l_qseq) return;
            const uint8_t code = kBaseCode[uint8_t(bases[qp])];
            if (code >= 4) return;
            const int q = uint8_t(quals[qp]);
            // A prior replaces the model's row and is applied whatever the base quality;
            // minBaseQual only filters reads without one.
            if (prior) {
                multiply(likelihoods + 4 * col, prior + 4 * qp, 4);
            } else {
                if (q < minBaseQual || !model) return;
                if (const double* row = model->obsProbs(code, q)) multiply(likelihoods + 4 * col, row, 4);
            }
            if (counts) counts[4 * col + code] += 1;
        };
        CigarIter it;
        r->initCigarIter(it, uint32_t(r->pos), uint32_t(std::max<int64_t>(end, 0)),
                         CIGAR_KIND_MATCH | CIGAR_KIND_INS);
        while (r->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_INS) {
                const int64_t w = it.segRefStart;
                const int32_t k = it.queryPos - it.segQueryStart;
                // Inserted bases can be paired with columns only when both insertions have the
                // same length. A read with 3 inserted bases against a composite with 2 adds
                // nothing here; indel scores the difference.
                if (!map.inside(w) || map.insLen[map.at(w)] != k) continue;
                for (int32_t j = 0; j < k; ++j) observe(map.insCol[map.at(w)] + j, it.segQueryStart + j);
                continue;
            }
            for (int64_t x = it.segRefStart; x < int64_t(it.refPos); ++x) {
                if (!map.inside(x)) continue;
                const uint8_t raw = map.at(x) < rawCigar.size() ? rawCigar[map.at(x)] : 0;
                // The composite has no base at a deleted (2) or skipped (3) position, and refCol
                // there points at the column of the next base, which would get a wrong
                // observation.
                if (raw == 2 || raw == 3) continue;
                observe(map.refCol[map.at(x)], int32_t(it.segQueryStart + (x - it.segRefStart)));
            }
        }
        if (i < clips.size()) {
            auto clipped = [&](int64_t x, int32_t qp) {
                if (!map.inside(x) || map.at(x) >= rawCigar.size() || rawCigar[map.at(x)] != 4) return;
                observe(map.refCol[map.at(x)], qp);
            };
            const int64_t lead = clips[i].first, trail = clips[i].second;
            // Leading clipped bases are laid out backwards from the alignment start: with pos 100
            // and 3 clipped bases, read positions 0 to 2 fall on 97 to 99. Trailing ones run on
            // from r->end.
            for (int64_t k = 0; k < lead; ++k) clipped(r->pos - lead + k, int32_t(k));
            for (int64_t k = 0; k < trail; ++k) clipped(int64_t(r->end) + k, int32_t(r->l_qseq - trail + k));
        }
    }
}

// Each read is first reduced to one row, holding per column a read position and the read's length
// minus the composite's: 0 for agreement, positive for extra bases, negative for missing ones.
// Only then is the row scored, since several cigar segments can touch one column. Nothing is done
// if the first read is unmapped (flag 0x4).
void PlainFamilyEvidence::indel(const UMI_MODEL::ModelContext& ctx, const std::vector<Read*>& reads,
                                const std::vector<const double*>* priors, const ClipPairs& /*clips*/,
                                int64_t start, int64_t end, int32_t columns, const std::vector<uint8_t>& rawCigar,
                                const std::vector<uint32_t>& cigar, double* likelihoods, int32_t* counts) const
{
    const UMI_MODEL::ErrorModel* model = mainModel(ctx);
    if (reads.empty() || !model || (reads[0]->flag & 0x4)) return;
    const int S = model->dim;
    const int L = (S - 2) / 2;
    ColumnMap& map = tlColumns;
    map.build(start, end, cigar);
    auto& row = tlRow;
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        // A read position of -1 marks a column the read says nothing about; the scoring loop skips
        // it.
        row.assign(size_t(std::max(columns, 0)), {-1, 0});
        auto set = [&](int64_t c, int32_t p, int32_t len) {
            if (c >= 0 && c < columns) row[size_t(c)] = {p, len};
        };
        // Adds up events that meet in one column: 2 inserted bases followed by 1 deleted base
        // leave +1. set overwrites instead.
        auto addTo = [&](int64_t c, int32_t p, int32_t len) {
            if (c < 0 || c >= columns) return;
            if (row[size_t(c)].first < 0)
                row[size_t(c)] = {p, len};
            else
                row[size_t(c)].second += len;
        };
        int64_t afterInsertion = -1;
        CigarIter it;
        r->initCigarIter(it, uint32_t(r->pos), uint32_t(std::max<int64_t>(end, 0)),
                         CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (r->nextCigarSeg(it)) {
            const int64_t w = it.segRefStart;
            if (it.kind == CIGAR_KIND_INS) {
                const int32_t u = it.queryPos - it.segQueryStart;
                const int32_t p = it.segQueryStart;
                // Remembered so that the match segment starting at this position does not
                // overwrite what the insertion stored in the same column.
                afterInsertion = w;
                if (map.inside(w) && map.insLen[map.at(w)] > 0) {
                    const int32_t A = map.insLen[map.at(w)];
                    const int32_t c0 = map.insCol[map.at(w)];
                    const int32_t shared = std::min(u, A);
                    for (int32_t j = 0; j < shared; ++j) set(c0 + j, p + j, 0);
                    // The surplus or shortfall goes to the first column after the shared ones.
                    // With composite columns 3 and 4, a read inserting 3 bases stores +1 in column
                    // 5, and one inserting 1 base stores -1 in column 4.
                    if (u != A) set(c0 + shared, p + shared, u - A);
                } else if (map.inside(w)) {
                    addTo(map.refCol[map.at(w)], p, u + map.delLen[map.at(w)]);
                }
                continue;
            }
            if (it.kind == CIGAR_KIND_DEL) {
                const int32_t u = int32_t(it.refPos - it.segRefStart);
                const int32_t p = it.segQueryStart;
                if (!map.inside(w)) continue;
                const int64_t c = map.refCol[map.at(w)];
                if (c < 0 || c >= columns) continue;
                const int32_t A = map.insLen[map.at(w)], D = map.delLen[map.at(w)];
                if (A > 0)
                    set(c, p, -(u + A));
                else if (D > 0) {
                    if (D != u) set(c, p, D - u);
                } else {
                    addTo(c, p, -u);
                }
                continue;
            }
            for (int64_t x = w; x < int64_t(it.refPos); ++x) {
                if (!map.inside(x)) continue;
                const int32_t p = int32_t(it.segQueryStart + (x - w));
                const int64_t c = map.refCol[map.at(x)];
                if (x == afterInsertion) {
                    if (c >= 0 && c < columns && row[size_t(c)].first < 0) set(c, p, 0);
                } else if (map.insLen[map.at(x)] > 0) {
                    set(c - map.insLen[map.at(x)], p, -map.insLen[map.at(x)]);
                } else if (map.delLen[map.at(x)] > 0) {
                    set(c, p, map.delLen[map.at(x)]);
                    x += map.delLen[map.at(x)] - 1;
                } else if (c >= 0 && c < columns && map.at(x) < rawCigar.size() && rawCigar[map.at(x)] == 0) {
                    if (row[size_t(c)].first < 0)
                        set(c, p, 0);
                    else
                        row[size_t(c)].second += 1; // a second base in one column: an extra base
                }
            }
        }
        const double* prior = priors && i < priors->size() ? (*priors)[i] : nullptr;
        for (int32_t k = 0; k < columns; ++k) {
            const auto [p, len] = row[size_t(k)];
            if (p < 0) continue;
            // A prior only describes agreement, so any length difference is scored by the model
            // even for reads that have one.
            const double* obs = prior && len == 0 ? prior + size_t(p) * size_t(S)
                                                  : model->obsProbs(len > 0 ? 1 : (len < 0 ? -1 : 0), std::abs(len));
            if (!obs) continue;
            // Column k goes to row k + 1, which leaves row 0 as the caller filled it.
            multiply(likelihoods + size_t(k + 1) * size_t(S), obs, S);
            // With S = 12, L is 5: length 0 is counted in slot 5, -2 in slot 3, and +9 is clamped
            // to slot 11.
            if (counts) counts[size_t(k + 1) * size_t(S) + size_t(std::clamp(L + len, 0, S - 1))] += 1;
        }
    }
}

// One instance is enough because the class holds no data; it is built on the first call.
const FamilyEvidence& plainFamilyEvidence()
{
    static const PlainFamilyEvidence instance;
    return instance;
}
