/*
 * Works out corrected mate flags and template lengths for the reads of one step and stores them in
 * a MateFixMap, leaving the reads themselves unchanged. fixMates first handles the pairs that
 * pairReads puts side by side, then goes through the reads of its filtered list for mates whose
 * facts must be looked up. Both ways test accountedByStep before they store an entry.
 */
#include "algo/dedup/MateFix.h"

#include <cstdlib>
#include <list>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadPairing.h"

std::pair<const ScoreInfo*, bool> needsMateInfo(const DedupParams& params, const MateInfoBase& mates, const Read& read)
{
    const bool otherContig = read.tid != read.mtid && read.tid >= 0 && read.mtid >= 0;
    if (!otherContig && std::llabs(int64_t(read.pos) - read.mpos) < params.pair_start_dist_thr) return {nullptr, false};
    return {mates.lookup(read), true};
}

void fixPairMates(MateFixMap& map, const Read& a, const Read& b, uint32_t start, uint32_t from, uint32_t end)
{
    const Read& p = (b.flag & 0x40) ? b : a;
    const Read& o = &p == &a ? b : a;
    uint16_t pf = p.flag, of = o.flag;
    bam_sync_mate_flags(pf, of);
    // The length is worked out from p's side and o gets its negation: t = 250 for p means -250 for
    // o. Each read is compared and stored by itself, since a step may account for only one of the
    // two.
    const int32_t t = bam_calc_tlen(p.tid, p.flag, p.pos, p.end, o.tid, o.flag, o.pos, o.end);
    if ((pf != p.flag || t != p.isize) && accountedByStep(p, start, from, end)) map[&p] = {pf, t};
    if ((of != o.flag || -t != o.isize) && accountedByStep(o, start, from, end)) map[&o] = {of, -t};
}

void fixMateFromInfo(MateFixMap& map, const Read& r, const ScoreInfo& mate, uint32_t start, uint32_t from,
                     uint32_t end)
{
    if (!accountedByStep(r, start, from, end)) return;
    uint16_t rf = r.flag, mf = uint16_t(uint32_t(mate.flags) & 0xffff);
    bam_sync_mate_flags(rf, mf);
    // Only the mate's end and flags come from the score line; its contig and start are the read's
    // own mtid and mpos.
    const int32_t t = bam_calc_tlen(r.tid, r.flag, r.pos, r.end, r.mtid, uint32_t(mate.flags), r.mpos, mate.end);
    if (rf != r.flag || t != r.isize) map[&r] = {rf, t};
}

void fixMates(const DedupParams& params, const MateInfoBase& mates, uint32_t start, uint32_t from, uint32_t end,
              const std::vector<Read*>& reads, uint32_t mask, MateFixMap& map)
{
    if (reads.empty()) return;
    std::list<Read*> copy;
    for (Read* r : reads)
        if (!(r->flag & mask)) copy.push_back(r);
    std::list<Read*> pairs;
    pairReads(copy, pairs, 0);
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* a = *it++;
        const Read* b = *it++;
        fixPairMates(map, *a, *b, start, from, end);
    }
    for (const Read* r : copy) {
        if (!accountedByStep(*r, start, from, end)) continue;
        const auto [info, looked] = needsMateInfo(params, mates, *r);
        if (info) fixMateFromInfo(map, *r, *info, start, from, end);
    }
}
