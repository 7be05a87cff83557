// Realigned reads, indel-informative positions, debug mapping qualities
// and the ALT limit shared by the assembly callers.

#include "algo/vcall/base/RegionReads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "base/FatalCheck.h"

// Keeps the whole read, so offset stays 0 and the getters return the original's arrays from their
// first base. For example, 2D3I10M at newStart 100 with clip [5, 18) of 20 bases and endInsertion
// gives 8S10M2S, pos 102 and end 112.
RealignedRead::RealignedRead(Read& original, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend,
                             int hap, bool endInsertion)
    : Read(original), original(&original), haplotype(hap)
{
    // The clip's alignment: deletions before its first base only move the
    // start; with endInsertion, bases inserted at either end are soft clips.
    std::vector<uint32_t> core;
    int64_t shift = 0, span = 0;
    for (uint32_t e : alignment) {
        const uint32_t op = Cigar::getOp(e);
        if (Cigar::getLength(e) == 0) continue;
        if (core.empty() && op == CigarOperator::D) {
            shift += Cigar::getLength(e);
            continue;
        }
        if (op == CigarOperator::M || op == CigarOperator::D || op == CigarOperator::N || op == CigarOperator::EQ ||
            op == CigarOperator::X)
            span += Cigar::getLength(e);
        // An element holds its length above the low four bits of the operator, so adding e without
        // those bits lengthens the last element and leaves its operator alone.
        if (!core.empty() && Cigar::getOp(core.back()) == op)
            core.back() += e & ~0xfu;
        else
            core.push_back(e);
    }
    if (endInsertion && !core.empty()) {
        if (Cigar::getOp(core.front()) == CigarOperator::I) core.front() = (core.front() & ~0xfu) | CigarOperator::S;
        if (Cigar::getOp(core.back()) == CigarOperator::I) core.back() = (core.back() & ~0xfu) | CigarOperator::S;
    }
    // The whole read: what lies outside the clip becomes soft clips, so the
    // clip's query offsets keep meaning the same bases.
    ops.reserve(core.size() + 2);
    // Merging matters here because an end insertion turned into a soft clip may now touch the clip
    // for the bases outside: 5S and 3S become 8S.
    auto put = [&](uint32_t e) {
        if (!ops.empty() && Cigar::getOp(ops.back()) == Cigar::getOp(e))
            ops.back() += e & ~0xfu;
        else
            ops.push_back(e);
    };
    if (qstart > 0) put(Cigar::makeElement(CigarOperator::S, uint64_t(qstart)));
    for (uint32_t e : core) put(e);
    if (qend < l_qseq) put(Cigar::makeElement(CigarOperator::S, uint64_t(l_qseq - qend)));
    // cigar points into ops, so ops must not change after this without setting cigar again.
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    pos = static_cast<int32_t>(int64_t(newStart) + shift);
    end = pos + static_cast<int32_t>(span);
    // An alignment without reference bases still gets a one-base range, so end stays above pos.
    if (end == pos) end = pos + 1;
}

RealignedRead::RealignedRead(Read& read, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend,
                             int hap)
    : Read(read), original(&read), haplotype(hap), offset(qstart)
{
    reset(read, newStart, alignment, qstart, qend, hap);
}

// Copies the Read part first and then overwrites what differs, so the order matters: fields set
// before the copy would be lost. The new read holds only qend - qstart bases, and its getters
// fetch them from the original at offset, so the original has to outlive it. Clearing ops keeps
// its capacity for the next use.
void RealignedRead::reset(Read& read, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend, int hap)
{
    static_cast<Read&>(*this) = read;
    original = &read;
    haplotype = hap;
    offset = qstart;
    ops.clear();
    int64_t shift = 0, span = 0;
    for (uint32_t e : alignment) {
        const uint32_t op = Cigar::getOp(e);
        if (Cigar::getLength(e) == 0) continue;
        // A leading hard clip does not count as a placed base, so a deletion right after it still
        // moves the start: 5H2D10M becomes 5H10M, two positions further on.
        const bool placed = std::any_of(ops.begin(), ops.end(), [](uint32_t x) {
            return Cigar::getOp(x) != CigarOperator::H;
        });
        if (!placed && op == CigarOperator::D) {
            shift += Cigar::getLength(e);
            continue;
        }
        if (Cigar::consumesReference(op)) span += Cigar::getLength(e);
        if (!ops.empty() && Cigar::getOp(ops.back()) == op)
            ops.back() += e & ~0xfu;
        else
            ops.push_back(e);
    }
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    pos = static_cast<int32_t>(int64_t(newStart) + shift);
    end = pos + static_cast<int32_t>(std::max<int64_t>(span, 1));
    l_qseq = std::max(qend - qstart, 0);
    bases = nullptr;
    quals = nullptr;
}

// Walks the original CIGAR base by base with q as the query and r as the reference position,
// keeping what falls in [qstart, qend). For example, 5S10M at pos 105 starts the walk at 100; with
// the whole query and reference range [102, 115) the result is 2S13M, pos 102 and end 115.
RealignedRead::RealignedRead(bool endInsertion, Read& read, int32_t qstart, int32_t qend, uint32_t rstart,
                             uint32_t rend)
    : Read(read), original(&read), haplotype(-1), offset(qstart)
{
    auto put = [&](uint32_t op, int64_t len) {
        if (len <= 0) return;
        if (!ops.empty() && Cigar::getOp(ops.back()) == op)
            ops.back() += uint32_t(len) << 4;
        else
            ops.push_back(Cigar::makeElement(op, uint64_t(len)));
    };
    uint32_t lead = 0, trail = 0;
    read.getSoftClips(lead, trail);
    // Soft clips are walked as if aligned, so each base has a reference place.
    int64_t r = int64_t(read.pos) - lead;
    int32_t q = 0;
    int64_t first = -1, span = 0;
    for (int32_t i = 0; i < read.n_cigar; ++i) {
        const uint32_t op = Cigar::getOp(read.cigar[i]);
        const int64_t len = Cigar::getLength(read.cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            // The part of this element's query bases that lies in the clip; it is empty when a >=
            // b, while q and r still move on below.
            const int64_t a = std::max<int64_t>(q, qstart), b = std::min<int64_t>(q + len, qend);
            const bool refToo = op != BAM_CINS;
            for (int64_t k = a; k < b; ++k) {
                const int64_t at = r + (k - q);
                uint32_t out = op;
                if (op == BAM_CSOFT_CLIP) out = at >= int64_t(rstart) && at < int64_t(rend) ? BAM_CMATCH : op;
                // The first base that ends up aligned fixes the new pos. Insertions and remaining
                // soft clips add nothing to the span.
                if (out != BAM_CINS && out != BAM_CSOFT_CLIP) {
                    if (first < 0) first = at;
                    ++span;
                }
                put(out, 1);
            }
            // Soft clips advance r as well, matching the start that was moved back by lead.
            if (refToo) r += len;
            q += int32_t(len);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            // A deletion or skip is kept only strictly inside the clip and after an aligned base.
            // At the clip's edge, or before the first aligned base, it would not join two kept
            // parts; r still passes over it.
            if (q > qstart && q < qend && first >= 0) {
                put(op, len);
                span += len;
            }
            r += len;
        }
    }
    if (endInsertion && !ops.empty()) {
        if (Cigar::getOp(ops.front()) == BAM_CINS) ops.front() = (ops.front() & ~0xfu) | BAM_CSOFT_CLIP;
        if (Cigar::getOp(ops.back()) == BAM_CINS) ops.back() = (ops.back() & ~0xfu) | BAM_CSOFT_CLIP;
        // Soft clips next to each other become one.
        std::vector<uint32_t> merged;
        for (uint32_t e : ops)
            if (!merged.empty() && Cigar::getOp(merged.back()) == Cigar::getOp(e))
                merged.back() += e & ~0xfu;
            else
                merged.push_back(e);
        // Has to come before cigar is taken from ops, since the swap replaces the buffer.
        ops.swap(merged);
    }
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    // With no aligned base at all, the read is placed at rstart with a length of one.
    pos = static_cast<int32_t>(first >= 0 ? first : int64_t(rstart));
    end = pos + static_cast<int32_t>(std::max<int64_t>(span, 1));
    l_qseq = std::max(qend - qstart, 0);
    bases = nullptr;
    quals = nullptr;
}

const char* RealignedRead::getBases() { return original->getBases() + offset; }
const char* RealignedRead::getQuals()
{
    const char* q = original->getQuals();
    return q ? q + offset : nullptr;
}
const char* RealignedRead::getBI()
{
    // These arrays are handed out only when the read begins at the original's first base;
    // otherwise callers get null and must accept it.
    const char* p = original->getBI();
    return p && offset == 0 ? p : nullptr;
}
const char* RealignedRead::getBD()
{
    const char* p = original->getBD();
    return p && offset == 0 ? p : nullptr;
}

// Each clip uses only its own row and its own slot in made, so chunks that do not overlap write to
// different elements. made must already have at least last slots. A clip that is skipped at any
// step keeps its current read.
void realignClipChunk(const std::vector<std::unique_ptr<Haplotype>>& haps, const double* likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, std::vector<std::unique_ptr<Read>>& made,
                      size_t first, size_t last, int flags)
{
    const size_t n = haps.size();
    if (n == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(0);
    for (size_t i = first; i < last; ++i) {
        const double* row = likelihoods + i * n;
        if (std::isnan(row[0])) continue;
        size_t best = 0;
        // The strict comparison lets the earliest haplotype win a tie.
        for (size_t h = 1; h < n; ++h)
            if (row[h] > row[best]) best = h;
        // When every haplotype scored minus infinity there is no best one to align to.
        if (!(row[best] > -INFINITY)) continue;
        ReadClip& clip = clips[i];
        Read& read = *clip.read;
        const Haplotype& hap = *haps[best];
        const int32_t len = clip.qend - clip.qstart;
        const char* query = read.getBases() + clip.qstart;
        Cigar sw;
        SMITHWATERMAN::SWAlignmentResult result(&sw);
        aligner.align(result, hap.bases, int32_t(hap.length), query, len, pathAlignmentParameters);
        if (result.alignmentOffset < 0) continue;
        Cigar cigar1, cigar2;
        // Two alignments are chained: sw places the clip on the haplotype and hap.cigar places the
        // haplotype on the reference. The returned offset counts from the haplotype's start, so
        // hap.loc.start is added to get a reference position.
        const int32_t offset = mapCigarToReference(sw, hap.cigar, cigar1, result.alignmentOffset);
        const int64_t newStart = int64_t(offset) + hap.loc.start;
        if (newStart < 0) continue;
        // Left alignment indexes ref.bases, so the start is passed relative to the reference
        // haplotype, not to the contig.
        leftAlignCigarSequentially(cigar1, ref.bases, query, int32_t(newStart - ref.loc.start), 0, cigar2, false);
        if (flags & 16) {
            PEL_CHECK(int64_t(sw.getReadLength()) == len, "swCigar.getReadLength() == len");
            PEL_CHECK(int64_t(cigar1.getReadLength()) == len, "cigar1.getReadLength() == len");
            PEL_CHECK(int64_t(cigar2.getReadLength()) == len, "cigar2.getReadLength() == len");
        }
        if (int64_t(cigar2.getReadLength()) != len) continue; // keep the read as fetched
        // The new read still carries all the original bases, so the clip's qstart and qend stay
        // valid after the read is swapped.
        auto r = std::make_unique<RealignedRead>(read, uint32_t(newStart), cigar2, clip.qstart, clip.qend,
                                                 static_cast<int>(best), true);
        // The clip's plain pointer is taken before ownership moves to made; moving the unique_ptr
        // leaves the object where it is. made must live as long as the clips are used.
        clip.read = r.get();
        made[i] = std::move(r);
    }
}

// Compares the mismatch cost of the read as placed with its cost under each shift, from every
// position to the end. With m 1, n 4 and equal qualities of 30, read and reference ACGT give 0, 0,
// 0, -1: shifting adds mismatches, but the last position has too few bases after it. AAAA against
// AAAA gives -1 throughout, as a shift costs nothing either.
void markIndelInformative(const char* r, const uint8_t* q, int32_t qo, int32_t qe, const char* f, int32_t fo,
                          int32_t fl, int m, int n, std::vector<int32_t>& out)
{
    n = std::max(n, 0);
    // Results first, then the scratch of the shifted sums.
    out.assign(2 * static_cast<size_t>(n), -1);
    const int32_t lr = qe - qo, lf = fl - fo;
    const int32_t e = std::min(lr, lf);
    if (e <= m || n == 0) return;
    r += qo;
    q += qo;
    f += fo;
    int32_t* res = out.data();
    int32_t* sums = out.data() + n;
    // Quality sums of the mismatches from i to the end of an overlap, for
    // the first n positions; computed backwards from the overlap's end.
    auto suffix = [&](int32_t stop, int32_t readShift, int32_t refShift) {
        const char* rr = r + readShift;
        const uint8_t* qq = q + readShift;
        const char* ff = f + refShift;
        int32_t acc = 0;
        int32_t k = stop - 1;
        // Positions from n on count towards the sums but have no slot to store them.
        for (; k >= n; --k) acc += rr[k] != ff[k] ? qq[k] : 0;
        // Past the end of a shifted overlap there is nothing left to mismatch, so the cost is 0
        // and any open result there is dropped.
        for (int32_t j = std::max(stop, 0); j < n; ++j) sums[j] = 0;
        for (; k >= 0; --k) {
            acc += rr[k] != ff[k] ? qq[k] : 0;
            sums[k] = acc;
        }
    };
    suffix(e, 0, 0);
    for (int32_t i = 0; i < n; ++i)
        if (i < e && e - i > m) res[i] = sums[i];
    // How many results are still open; once none is, no shift can matter.
    int32_t open = 0;
    // Open results are those not -1; a sum of 0 is open too.
    for (int32_t i = 0; i < n; ++i) open += res[i] >= 0;
    auto dropExplained = [&] {
        for (int32_t i = 0; i < n; ++i)
            if (res[i] >= 0 && res[i] >= sums[i]) {
                res[i] = -1;
                --open;
            }
    };
    for (int s = 1; s <= m && open > 0; ++s) {
        // The read shifted by s against the reference (an insertion) ...
        suffix(std::max(0, std::min(lr - s, lf)), s, 0);
        dropExplained();
        // ... and the reference shifted by s against the read (a deletion).
        suffix(std::max(0, std::min(lr, lf - s)), 0, s);
        dropExplained();
    }
}

int debugMappingQuality(const double* row, size_t haplotypes, int own)
{
    // The sign of the NaN tells the two cases apart, so code that passes these rows on has to
    // preserve it.
    if (std::isnan(row[0])) return std::signbit(row[0]) ? own : 0;
    double best = -INFINITY, second = -INFINITY;
    for (size_t h = 0; h < haplotypes; ++h) {
        if (row[h] > best) {
            second = best;
            best = row[h];
        } else if (row[h] > second) {
            // A value equal to the best lands here and becomes second, so a tie gives quality 0.
            // Values of -3.2 and -5.0 give 18.
            second = row[h];
        }
    }
    const double q = std::round(10 * (best - second));
    // One haplotype (or one far ahead of the rest) is as sure as a MAPQ
    // can say; 255 would mean "unknown".
    if (std::isnan(q)) return 0;
    return static_cast<int>(std::clamp(q, 0.0, 254.0));
}

void siteAlleleLikelihoods(const std::vector<ReadClip>& clips, size_t nReads, const std::vector<double>& hapLikelihoods,
                           size_t nHaps, const std::vector<std::vector<int>>& alleleHaps, int64_t pos, int64_t span,
                           bool nonRef, std::vector<double>& rows, std::vector<double>& scores)
{
    // alleleHaps must contain at least the REF entry, or this subtraction wraps.
    const size_t n = alleleHaps.size() - 1; // ALTs, <NON_REF> included
    rows.assign(nReads * (n + 1), 0.0);
    scores.assign(n + 1, 0.0);
    for (size_t r = 0; r < nReads; ++r) {
        const ReadClip& cl = clips[r];
        double* row = rows.data() + r * (n + 1);
        const double* hl = hapLikelihoods.data() + r * nHaps;
        // lo and hi stretch the clip over the read's bases outside it, as if they were aligned
        // without gaps. With rstart 100, qstart 5, rend 150, qend 55 and 60 bases, they are 95 and
        // 155. The slack of two then lets a site at 156 count as reached, but not one at 157.
        const int64_t lo = int64_t(cl.rstart) - cl.qstart;
        const int64_t hi = int64_t(cl.rend) + cl.read->l_qseq - cl.qend;
        const bool reaches = lo < pos + span + 2 && pos < hi + 2;
        for (size_t k = 0; k <= n; ++k) {
            if (!reaches) {
                row[k] = std::numeric_limits<double>::quiet_NaN();
            } else if (std::isnan(hl[0])) {
                // Copied rather than made anew, so the sign of the NaN survives.
                row[k] = hl[0];
            } else if (nonRef && k == n) {
                // Relies on k rising: the REF and all other ALTs of this row are already filled.
                // With the REF alone, second stays minus infinity. This branch adds nothing to
                // scores, so the allele's total stays 0, which ranks above any negative total in
                // keptAlleles.
                double best = -INFINITY, second = -INFINITY;
                for (size_t b = 0; b < n; ++b) {
                    if (row[b] > best) {
                        second = best;
                        best = row[b];
                    } else if (row[b] > second) {
                        second = row[b];
                    }
                }
                row[k] = second;
            } else {
                // An allele without a valid haplotype keeps minus infinity, which also pulls its
                // score there.
                double best = -INFINITY;
                for (int h : alleleHaps[k])
                    if (h >= 0 && size_t(h) < nHaps) best = std::max(best, hl[h]);
                row[k] = best;
                if (k > 0) scores[k] += best;
            }
        }
    }
}

std::vector<size_t> keptAlleles(const std::vector<double>& totals, size_t m)
{
    const size_t n = totals.size() - 1;
    std::vector<size_t> keep;
    // No limit, or one that all ALTs fit in: every index is returned.
    if (m == 0 || m >= n) {
        for (size_t a = 1; a <= n; ++a) keep.push_back(a);
        return keep;
    }
    std::vector<double> sorted = totals;
    std::sort(sorted.begin(), sorted.end());
    // The REF's total is sorted along with the rest, so the cut is the (m + 1)th highest of n + 1
    // totals. For totals -5, -9, -2, -7 and m 2 it is -7, and ALTs 2 and 3 are kept.
    const double t = sorted[n - m];
    int k = 0;
    // Counts how many totals equal to the cut fall within the top m + 1; the loop below hands
    // these places out in index order.
    for (size_t i = n - m; i <= n; ++i)
        if (sorted[i] == t) ++k;
    for (size_t a = 1; a <= n; ++a) {
        if (totals[a] > t) {
            keep.push_back(a);
        } else if (totals[a] == t && k >= 1) {
            keep.push_back(a);
            --k;
        }
    }
    if (keep.size() > m) keep.resize(m);
    return keep;
}


// Only ever raises start or lowers end, so the range can come out empty if the caller's range lies
// outside the fragment.
void narrowToFragment(const Read& read, uint32_t& start, uint32_t& end)
{
    const bool reverse = read.flag & BAM_FREVERSE, mateReverse = read.flag & BAM_FMREVERSE;
    if (read.isize == 0 || read.isize > 100 ||
        (read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED || reverse == mateReverse)
        return;
    if (reverse) {
        // The mate's start marks the fragment's left end: a reverse read over [970, 1070) with its
        // mate at 1000 begins at 1000.
        if (read.mpos + 1 < read.end) start = std::max<uint32_t>(start, static_cast<uint32_t>(std::max(read.mpos, 0)));
    } else if (int64_t(read.isize) + read.mpos >= read.pos) {
        // A forward read ends where the fragment does: pos 1000 and insert size 60 cut an end of
        // 1100 to 1060.
        end = static_cast<uint32_t>(
            std::min<int64_t>(end, int64_t(read.pos) + std::abs(int64_t(read.isize))));
    }
}
