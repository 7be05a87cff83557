/*
 * Clips a requested window to the part of a read that stems from its fragment, and looks up single
 * bases within it. baseAtPosition asks usableSpan for a one-base window and walks the match
 * segments only if something is left of it.
 */
#include "algo/annotator/ReadSpan.h"

#include <algorithm>
#include <cstdlib>

#include "readdata/reads/Read.h"

void usableSpan(const Read& read, uint32_t& start, uint32_t& end)
{
    start = std::max(start, static_cast<uint32_t>(read.pos));
    end = std::min(end, static_cast<uint32_t>(read.end));
    const int32_t t = read.isize;
    if (t == 0 || t > 100) return;
    if ((read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    const bool reverse = read.flag & BAM_FREVERSE;
    if (reverse == bool(read.flag & BAM_FMREVERSE)) return;
    // A forward read is cut at the fragment's end, so position 1000 with isize 80 ends at 1080; a
    // reverse read is cut at its mate's start.
    if (!reverse) {
        if (static_cast<int64_t>(read.mpos) + t >= read.pos)
            end = std::min(end, static_cast<uint32_t>(read.pos + std::abs(t)));
    } else if (read.end > read.mpos + 1) {
        start = std::max(start, static_cast<uint32_t>(read.mpos));
    }
}

char baseAtPosition(Read& read, uint32_t pos)
{
    uint32_t start = pos, end = pos + 1;
    usableSpan(read, start, end);
    if (start >= end) return 0;
    CigarIter it;
    read.initCigarIter(it, start, end, CIGAR_KIND_MATCH);
    while (read.nextCigarSeg(it)) {
        if (it.refPos <= pos) continue;
        if (pos < it.segRefStart) return 0;
        const int32_t q = it.segQueryStart + static_cast<int32_t>(pos - it.segRefStart);
        return q < read.l_qseq ? read.getBases()[q] : 0;
    }
    return 0;
}
