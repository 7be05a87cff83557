// GVCF reference confidence of the assembly caller: per position, the
// likelihoods of 0..ploidy ALT copies from the bases of the reads over it,
// limited by how many reads could have shown an indel there; the stretches
// between active regions; and the records held back while a region's
// variants are phased.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "algo/vcall/base/ShardIntervals.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "algo/vcall/base/RegionDebug.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"

// Works out how well the reads support the plain reference at each position and hands the result
// on as reference sites. computeRefConfidence adds per-read log likelihoods into a shared
// workspace (likelihoods, depthWords, extents), and addWorkspaceRefSites passes a slice of it to
// addRefSites. Both index by position minus base, so they need the same base, and resizeWorkspace
// has to run before them. For stretches between regions, coverGap cuts the range into pieces and
// computeGapRefConfidence loads reads and reference for each, overwriting refBases, refStart and
// refEnd.
void Devivazuzo::Engine::computeRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t end,
                                              const std::vector<ReadClip>& clips, int minBaseQual, int maxIndel)
{
    if (clips.empty() || from >= to) return;
    const int p = param.ploidy;
    const size_t width = static_cast<size_t>(p) + 1;
    const uint32_t winStart = static_cast<uint32_t>(refStart);
    const uint32_t winEnd = std::min(end, static_cast<uint32_t>(refEnd));
    const char* ref = refBases.data();
    const double* row30 = tables->row(30);

    for (const ReadClip& clip : clips) {
        Read* read = clip.read;
        const int column = columnOf(read);
        if (column < 0 || clip.queryLength() < 10 || read->mapq < param.minMapQual ||
            read->excludedBy(param.refconfReadMask) || clip.rend <= from || clip.rstart >= to)
            continue;
        double* lk = likelihoods.data() + static_cast<size_t>(column) * stride;
        const char* bases = read->getBases();
        const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
        if (!bases || !quals || !read->hasQualities()) continue;
        if (clip.mate) {
            // Qualities aligned with the read, capped where the mate overlaps.
            capScratch.assign(quals, quals + read->l_qseq);
            // getQuals may hand back another buffer that starts at the clip's first base; copying
            // it into the scratch keeps quals indexed by read offset, as compare expects.
            const char* capped = ReadClip::getQuals(capScratch.data() + clip.qstart, clip);
            if (capped != capScratch.data() + clip.qstart)
                std::memcpy(capScratch.data() + clip.qstart, capped, static_cast<size_t>(clip.queryLength()));
            quals = reinterpret_cast<const uint8_t*>(capScratch.data());
        }
        const uint32_t os = std::max(from, clip.rstart), oe = std::min(to, clip.rend);

        // One ungapped stretch [a, b) from query offset qo; the first or the
        // last base may be taken as a mismatch whatever it reads.
        auto compare = [&](uint32_t a, uint32_t b, int32_t qo, bool firstNonRef, bool lastNonRef) {
            a = std::max(a, winStart);
            b = std::min(b, winEnd);
            if (a >= b) return;
            // With a = 100, b = 110, qo = 3 and clip.qstart = 5, two bases are skipped and the
            // stretch becomes [102, 110) from offset 5. Its first base is then no longer the one
            // beside the gap, so the forced mismatch is dropped.
            if (qo < clip.qstart) {
                // Starts before the clip's bases: skip to the first one.
                const uint32_t skip = static_cast<uint32_t>(clip.qstart - qo);
                if (skip >= b - a) return;
                a += skip;
                qo = clip.qstart;
                firstNonRef = false;
            }
            if (qo >= clip.qend) return;
            if (b - a > static_cast<uint32_t>(clip.qend - qo)) {
                b = a + static_cast<uint32_t>(clip.qend - qo);
                lastNonRef = false;
            }
            const int n = static_cast<int>(b - a);
            markIndelInformative(bases, quals, qo, clip.qend, ref, static_cast<int32_t>(a - winStart),
                                 static_cast<int32_t>(winEnd - winStart), maxIndel, n, indelResults);
            for (int i = 0; i < n; ++i) {
                const uint32_t x = a + static_cast<uint32_t>(i);
                const size_t at = x - base;
                const bool last = i == n - 1 && lastNonRef;
                // Counted before the quality test, so a base too weak to score can still show that
                // its read would have revealed an indel here. The last base before a gap is left
                // out, as that read does carry an indel.
                if (indelResults[static_cast<size_t>(i)] >= 0 && !last) ++extents[at];
                const int bq = quals[qo + i];
                if (bq <= minBaseQual) continue;
                const bool match = !(i == 0 && firstNonRef) && !last && bases[qo + i] == ref[x - winStart];
                const double* row = tables->row(bq);
                double* cell = lk + at * width;
                // A mismatch reads the row backwards: with ploidy 2, the cells for 0, 1 and 2 ALT
                // copies get row[2], row[1] and row[0].
                if (match)
                    for (size_t j = 0; j < width; ++j) cell[j] += row[j];
                else
                    for (size_t j = 0; j < width; ++j) cell[j] += row[width - 1 - j];
                ++depthWords[at];
            }
        };

        const uint32_t alnStart = static_cast<uint32_t>(std::max(read->pos, 0));
        const uint32_t alnEnd = static_cast<uint32_t>(std::max(read->end, 0));
        if (oe <= alnStart) {
            compare(os, oe, clip.qstart + static_cast<int32_t>(os - clip.rstart), false, false);
            continue;
        }
        // Past the alignment the offset counts back from clip.qend, because gaps inside the
        // alignment shift a count from the front: with qend 100, rend 210 and os 205 it is 95.
        if (os >= alnEnd) {
            compare(os, oe, clip.qend - static_cast<int32_t>(clip.rend - os), false, false);
            continue;
        }
        // Soft-clipped bases before and after the alignment, without gaps.
        if (os < alnStart) compare(os, alnStart, clip.qstart + static_cast<int32_t>(os - clip.rstart), false, false);
        if (oe > alnEnd) compare(alnEnd, oe, clip.qend - static_cast<int32_t>(clip.rend - alnEnd), false, false);
        CigarIter it;
        read->initCigarIter(it, os, oe, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (read->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_DEL) {
                // A deleted base is scored as a mismatch of quality 30, so it drops out under the
                // same rule as real bases, bq <= minBaseQual.
                if (minBaseQual >= 30) continue;
                for (uint32_t x = std::max(it.segRefStart, from); x < std::min(it.refPos, to); ++x) {
                    double* cell = lk + (x - base) * width;
                    for (size_t j = 0; j < width; ++j) cell[j] += row30[width - 1 - j];
                    ++depthWords[x - base];
                }
                continue;
            }
            const uint32_t gapKinds = CIGAR_KIND_INS | CIGAR_KIND_DEL;
            // Bases touching an insertion or deletion count against the reference even when they
            // equal it. At the clip's own edge the gap lies outside the bases in use and has no
            // effect.
            const bool firstNonRef = (it.kindBefore & gapKinds) && it.segQueryStart != clip.qstart;
            const bool lastNonRef = (it.kindAfter & gapKinds) && it.queryPos != clip.qend;
            compare(it.segRefStart, it.refPos, it.segQueryStart, firstNonRef, lastNonRef);
        }
    }

    // The SNP-based confidence of each position is capped by what its
    // indel-informative reads can tell (GVCF output has one sample).
    const double* indelRow = tables->row(256);
    // Row 256 lies beyond what an 8-bit quality can reach. perRead is what one informative read
    // adds to the lead of 0 copies over 1.
    const double perRead = indelRow[0] - indelRow[1];
    for (uint32_t x = from; x < to; ++x) {
        const size_t at = x - base;
        double* cell = likelihoods.data() + at * width;
        if (cell[0] == 0) continue;
        double g = INFINITY;
        for (size_t j = 1; j < width; ++j) {
            // Clipping to the 0-copy value keeps g from going negative; g is the reference's
            // smallest lead. With perRead 0.3, 5 informative reads and g = 4, 1.5 < 4 and the
            // cells become 5 times the indel row. With no informative read and g above 0 they
            // become 0.
            cell[j] = std::min(cell[j], cell[0]);
            g = std::min(g, cell[0] - cell[j]);
        }
        const int n = std::min(extents[at], 40);
        if (perRead * n < g)
            for (size_t j = 0; j < width; ++j) cell[j] = n * indelRow[j];
    }
}

// Needs the rows of [from, to) to have been computed with this base. The end is cut to the loaded
// reference, and a start before the window or the base yields nothing, since the unsigned offsets
// would wrap.
void Devivazuzo::Engine::addWorkspaceRefSites(uint32_t from, uint32_t to, uint32_t base)
{
    to = std::min(to, static_cast<uint32_t>(refEnd));
    if (from >= to || from < static_cast<uint32_t>(refStart) || from < base) return;
    const size_t at = from - base;
    addRefSites(static_cast<int32_t>(from), static_cast<int32_t>(to), refBases.data() + (from - refStart),
                depthWords.data() + at, refConfidenceRow(at), param.ploidy);
}

void Devivazuzo::Engine::computeGapRefConfidence(uint32_t from, uint32_t to)
{
    if (from >= to) return;
    const int32_t ext = param.regionExtension;
    uint32_t ws, we;
    if (ext >= 0) {
        ws = from > uint32_t(ext) ? from - ext : 0;
        we = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(to) + ext, contigLength));
    } else {
        // A negative extension narrows the read window, never below the piece.
        ws = from;
        we = to;
    }
    loadRegion(ws, we, refReads);
    if (refBases.empty()) return;
    // The loaded reference may be shorter than asked for, so the window end follows it.
    we = static_cast<uint32_t>(refEnd);
    clipReads(ws, we, param.minBaseQual, refReads, refClips, param.clipFlags);
    adjustOverlappingMates(refClips, 20, 0, 255);
    const int flags = debugMatch(context->shard.contig, ws, we);
    // When debugging is on, the lock is held to the end of the method, so other output under this
    // mutex cannot mix with it.
    std::unique_lock<std::mutex> debugLock;
    if (flags >= 1) {
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        std::fprintf(stderr, "@%s:%u-%u ", context->shard.contig, from + 1, to);
        std::fprintf(stderr, "%s:%u-%u\n", context->shard.contig, ws + 1, we);
        if (flags & 2) printReadClips(stderr, refClips);
    }
    resizeWorkspace(to - from);
    computeRefConfidence(from, to, from, we, refClips, 6, 10);
    addWorkspaceRefSites(from, to, from);
}

void Devivazuzo::Engine::coverGap(uint32_t from, uint32_t to)
{
    if (from >= to) return;
    const uint32_t maxSize = static_cast<uint32_t>(param.maxRegionSize);
    forEachIntervalPiece(intervals, currentInterval, from, to, maxSize,
                         [&](uint32_t s, uint32_t e) { computeGapRefConfidence(s, e); });
}
