// GVCF reference confidence of the model-assisted caller: per position the
// likelihoods of 0..ploidy non-reference copies from the reads' bases,
// capped by how many reads could have shown an indel there, and the pieces
// of the stretches between active regions.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "algo/vcall/base/RegionDebug.h"
#include "algo/vcall/base/ShardIntervals.h"
#include "algo/vcall/halvane/Halvane.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"

void Halvane::Engine::resetRefConfidence(size_t n)
{
    const size_t p = size_t(param.ploidy);
    // A row holds likelihoods for 0 to ploidy copies, packed without gaps from the start of the
    // sample's block.
    rcWidth = p + 1;
    // Rows are p + 1 wide; a sample's block keeps room for three per position
    // below diploid, as the activity arrays do.
    const size_t per = p < 2 ? 3 : p + 1;
    // At least one block exists even without samples, as the capping step reads the first block
    // unconditionally.
    const size_t nSamples = std::max<size_t>(samples.size(), 1);
    if (n > rcCapacity) {
        rcCapacity = n;
        // The stride stays at the largest size seen, so a smaller region clears the front of each
        // block and leaves the rest stale. A haploid run uses rows of 2 but reserves and clears 3
        // per position.
        rcStride = n * per;
        rcLikelihoods.assign(nSamples * rcStride, 0.0);
        rcBaseCount.assign(n, 0);
        rcInformative.assign(n, 0);
        return;
    }
    for (size_t s = 0; s < nSamples; ++s)
        std::fill_n(rcLikelihoods.begin() + std::ptrdiff_t(s * rcStride), n * per, 0.0);
    std::fill_n(rcBaseCount.begin(), n, 0);
    std::fill_n(rcInformative.begin(), n, 0);
}

// Adds the clips' evidence for [from, to) to arrays indexed from o, then caps it.
// resetRefConfidence has to run first; after it, several calls may fill separate stretches of one
// region with different clips. The reference comes from refBases, read no further than limit.
void Halvane::Engine::computeRefConfidence(uint32_t from, uint32_t to, uint32_t o, uint32_t limit,
                                           const std::vector<ReadClip>& clips, int minQual, int maxIndel)
{
    if (clips.empty() || from >= to || from < o || size_t(to - o) > rcCapacity) return;
    const size_t width = rcWidth;
    const uint32_t winStart = uint32_t(refStart);
    const uint32_t winEnd = std::min(limit, uint32_t(refEnd));
    const char* ref = refBases.data();
    const HalvaneQualTable& table = hv->table;
    const double* row30 = table.row(30);

    for (const ReadClip& clip : clips) {
        Read* read = clip.read;
        const int column = columnOf(read);
        // The same three tests decide in calcRegion which reads are left out of genotyping:
        // length, mapping quality and read mask.
        if (column < 0 || clip.queryLength() < 10 || read->mapq < param.minMapQual ||
            read->excludedBy(param.genotypeReadMask) || clip.rstart >= to || from >= clip.rend)
            continue;
        double* lk = rcLikelihoods.data() + size_t(column) * rcStride;
        const char* bases = read->getBases();
        const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
        if (!bases || !quals || !read->hasQualities()) continue;
        if (clip.mate) {
            // Qualities aligned with the read, capped where the mate overlaps.
            capScratch.assign(quals, quals + read->l_qseq);
            // Works on a private copy, so the read's own qualities stay as they are for other
            // users. The result may lie outside the scratch buffer and is then copied back, which
            // keeps quals indexed by the full read offset.
            const char* capped = ReadClip::getQuals(capScratch.data() + clip.qstart, clip);
            if (capped != capScratch.data() + clip.qstart)
                std::memcpy(capScratch.data() + clip.qstart, capped, size_t(clip.queryLength()));
            quals = reinterpret_cast<const uint8_t*>(capScratch.data());
        }
        const uint32_t lo = std::max(from, clip.rstart), hi = std::min(to, clip.rend);

        // One aligned piece [a, b) from query offset qs; its first or last
        // base counts as non-reference next to an indel.
        auto piece = [&](uint32_t a, uint32_t b, int32_t qs, bool afterIndel, bool beforeIndel) {
            a = std::max(a, winStart);
            b = std::min(b, winEnd);
            if (a >= b) return;
            // Bases before the clip's kept part are skipped: with qs 5 and qstart 8 the piece
            // moves 3 positions right. Its first base is then no longer the one beside the indel,
            // so the flag is dropped; the right end is treated likewise.
            if (qs < clip.qstart) {
                const uint32_t skip = uint32_t(clip.qstart - qs);
                if (skip >= b - a) return;
                a += skip;
                qs = clip.qstart;
                afterIndel = false;
            }
            if (qs >= clip.qend) return;
            if (b - a > uint32_t(clip.qend - qs)) {
                b = a + uint32_t(clip.qend - qs);
                beforeIndel = false;
            }
            const int n = int(b - a);
            markIndelInformative(bases, quals, qs, clip.qend, ref, int32_t(a - winStart), int32_t(winEnd - winStart),
                                 maxIndel, n, indelResults);
            for (int i = 0; i < n; ++i) {
                const uint32_t x = a + uint32_t(i);
                const size_t at = x - o;
                const bool last = i == n - 1 && beforeIndel;
                // A negative result means the read could not have shown an indel here. This count
                // is taken before the quality test, so a poor base can still be informative.
                if (indelResults[size_t(i)] >= 0 && !last) ++rcInformative[at];
                const int bq = quals[qs + i];
                if (bq <= minQual) continue;
                const bool match = !(i == 0 && afterIndel) && !last && bases[qs + i] == ref[x - winStart];
                const double* row = table.row(std::min(bq, 255));
                double* cell = lk + at * width;
                if (match)
                    for (size_t j = 0; j < width; ++j) cell[j] += row[j];
                else
                    for (size_t j = 0; j < width; ++j) cell[j] += row[width - 1 - j];
                ++rcBaseCount[at];
            }
        };

        const uint32_t alnStart = uint32_t(std::max(read->pos, 0));
        const uint32_t alnEnd = uint32_t(std::max(read->end, 0));
        // The clip may reach beyond the alignment where soft-clipped bases are laid along the
        // reference. Left of it the query offset counts from the clip's start: rstart 990, qstart
        // 0 and lo 995 give offset 5.
        if (hi <= alnStart) {
            piece(lo, hi, clip.qstart + int32_t(lo - clip.rstart), false, false);
            continue;
        }
        // Right of the alignment the offset counts back from the clip's end, because indels inside
        // would upset a count from the left: rend 1110, qend 100 and lo 1105 give 95.
        if (lo >= alnEnd) {
            piece(lo, hi, clip.qend - int32_t(clip.rend - lo), false, false);
            continue;
        }
        if (lo < alnStart) piece(lo, alnStart, clip.qstart + int32_t(lo - clip.rstart), false, false);
        if (hi > alnEnd) piece(alnEnd, hi, clip.qend - int32_t(clip.rend - alnEnd), false, false);
        CigarIter it;
        read->initCigarIter(it, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (read->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_DEL) {
                // Deleted bases count as quality 30 and so obey the same cut-off as bq <= minQual.
                if (minQual >= 30) continue;
                for (uint32_t x = std::max(it.segRefStart, from); x < std::min(it.refPos, to); ++x) {
                    double* cell = lk + (x - o) * width;
                    for (size_t j = 0; j < width; ++j) cell[j] += row30[width - 1 - j];
                    ++rcBaseCount[x - o];
                }
                continue;
            }
            const uint32_t gapKinds = CIGAR_KIND_INS | CIGAR_KIND_DEL;
            // If the segment starts exactly at the clip's first base, the indel before it lies
            // outside the clip and does not count; the same holds at the other end.
            const bool afterIndel = (it.kindBefore & gapKinds) && it.segQueryStart != clip.qstart;
            const bool beforeIndel = (it.kindAfter & gapKinds) && it.queryPos != clip.qend;
            piece(it.segRefStart, it.refPos, it.segQueryStart, afterIndel, beforeIndel);
        }
    }

    // A position's confidence is capped by what its indel-informative reads
    // can tell (the first sample's rows: GVCF output has one sample).
    const double* indelRow = table.row(256);
    // What one informative read adds to the lead of zero copies over one copy.
    const double perRead = indelRow[0] - indelRow[1];
    for (uint32_t x = from; x < to; ++x) {
        const size_t at = x - o;
        double* cell = rcLikelihoods.data() + at * width;
        if (cell[0] == 0) continue;
        double g = INFINITY;
        for (size_t j = 1; j < width; ++j) {
            // No alternative may beat zero copies, so g, the smallest lead, cannot be negative.
            // {-1, -4, -30} gives g = 3.
            cell[j] = std::min(cell[j], cell[0]);
            g = std::min(g, cell[0] - cell[j]);
        }
        const int m = std::min(rcInformative[at], 40);
        // If the bases claim more than m informative reads can support, the row is replaced by m
        // indel rows. With m = 0 it becomes all zeros, which is no confidence at all.
        if (perRead * m < g)
            for (size_t j = 0; j < width; ++j) cell[j] = m * indelRow[j];
    }
}

void Halvane::Engine::addRefConfidenceSites(uint32_t from, uint32_t to)
{
    // Positions are indexed from the active region's start.
    const uint32_t o = current ? current->region.start : from;
    to = std::min(to, uint32_t(refEnd));
    // Requires the start to lie in the loaded reference and the range within the filled arrays;
    // otherwise nothing is written.
    if (from >= to || from < uint32_t(refStart) || from < o || size_t(to - o) > rcCapacity) return;
    const size_t at = from - o;
    addRefSites(int32_t(from), int32_t(to), refBases.data() + (from - uint32_t(refStart)), rcBaseCount.data() + at,
                refConfidenceRow(at), param.ploidy);
}

// Computes one piece of a gap from freshly fetched reads. It overwrites refBases and the
// confidence arrays, so it must run before a region's own reference is swapped in.
void Halvane::Engine::calcRefRegion(uint32_t a, uint32_t b)
{
    if (a >= b) return;
    const int32_t ext = param.regionExtension;
    uint32_t ws, we;
    if (ext > 0) {
        ws = a > uint32_t(ext) ? a - uint32_t(ext) : 0;
        we = uint32_t(std::min<uint64_t>(uint64_t(b) + uint32_t(ext), contigLength));
    } else if (ext == 0) {
        ws = std::min(a, contigLength);
        we = std::min(b, contigLength);
    } else {
        // A negative extension narrows the read window, never below the piece.
        ws = a;
        we = b;
    }
    fetchRegionReads(Locus{context->shard.contig, ws, we}, refReads);
    if (refBases.empty()) return;
    we = uint32_t(refEnd);
    clipReads(ws, we, param.minBaseQual, refReads, refClips, int(param.trimFlags));
    adjustOverlappingMates(refClips, 20, 0, 255);
    const int flags = debugMatch(context->shard.contig, ws, we);
    std::unique_lock<std::mutex> debugLock;
    if (flags >= 1) {
        // The lock is shared with the likelihood tables' printing and is held until the function
        // returns; it is taken only when debug output was asked for here.
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        std::fprintf(stderr, "@%s:%u-%u ", context->shard.contig, a + 1, b);
        std::fprintf(stderr, "%s:%u-%u\n", context->shard.contig, ws + 1, we);
        if (flags & 2) printReadClips(stderr, refClips);
    }
    resetRefConfidence(b - a);
    computeRefConfidence(a, b, a, we, refClips, 6, 10);
    const uint32_t end = std::min(b, uint32_t(refEnd));
    if (a < end)
        addRefSites(int32_t(a), int32_t(end), refBases.data() + (a - uint32_t(refStart)), rcBaseCount.data(),
                    refConfidenceRow(0), param.ploidy);
}

void Halvane::Engine::coverGap(const Locus& gap)
{
    if (gap.start >= gap.end) return;
    const uint32_t maxSize = uint32_t(std::max(param.maxRegionSize, 1));
    forEachIntervalPiece(intervals, currentInterval, gap.start, gap.end, maxSize,
                         [&](uint32_t s, uint32_t e) { calcRefRegion(s, e); });
}
