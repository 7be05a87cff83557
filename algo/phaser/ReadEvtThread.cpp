/*
 * Reduces an aligned read to its slice of the region's variants, with one base and quality for
 * each, and turns such a pair into an allele number. Two binary searches give the slice, then one
 * forward walk over the aligned segments fills it.
 */
#include "algo/phaser/ReadEvtThread.h"

#include <algorithm>

void getReadEvtThread(Read& read, const std::vector<uint32_t>& totLocus, ReadEvtThread& t)
{
    t.read = &read;
    t.name = read.qname;
    t.start = uint32_t(read.pos);
    t.end = read.end;
    t.readlen = read.l_qseq;
    t.iEvt_s = uint64_t(std::lower_bound(totLocus.begin(), totLocus.end(), t.start) - totLocus.begin());
    // A negative end becomes 0, which leaves the slice empty and ends the call early.
    const uint32_t end = t.end < 0 ? 0 : uint32_t(t.end);
    t.iEvt_e = uint64_t(std::lower_bound(totLocus.begin(), totLocus.end(), end) - totLocus.begin());
    t.basequals.clear();
    if (t.iEvt_s >= t.iEvt_e) return;

    const char* bases = read.getBases();
    const char* quals = read.getQuals();
    uint64_t k = t.iEvt_s;
    CigarIter it;
    read.initCigarIter(it, t.start, end, CIGAR_KIND_MATCH);
    while (k < t.iEvt_e && read.nextCigarSeg(it)) {
        const uint32_t x = it.segRefStart, y = it.refPos;
        for (; k < t.iEvt_e && totLocus[k] < x; ++k) t.basequals.push_back(kUncoveredBaseQual);
        for (; k < t.iEvt_e && totLocus[k] < y; ++k) {
            // The cursor clamps query offsets to the bases the read holds.
            const int64_t q = int64_t(it.segQueryStart) + (totLocus[k] - x);
            if (q < it.queryPos && q < read.l_qseq)
                t.basequals.emplace_back(bases[q], uint8_t(quals[q]));
            else
                t.basequals.push_back(kUncoveredBaseQual);
        }
    }
    // Variants past the last aligned segment are padded, so basequals[k - iEvt_s] exists for the
    // whole slice.
    t.basequals.resize(size_t(t.iEvt_e - t.iEvt_s), kUncoveredBaseQual);
}

int alleleOfBase(const VcfEvt& evt, std::pair<char, uint8_t> basequal)
{
    if (basequal.second < 10) return -1;
    const size_t alt = evt.alts.find(basequal.first);
    // With alts "CT", T is found at 1 and becomes allele 2.
    if (alt != std::string::npos) return int(alt) + 1;
    return basequal.first == evt.ref ? 0 : -1;
}
