#pragma once

// Hand-made inputs of the read-pair stage: reads of two samples, mate
// evidence records parsed in place, and a junction whose two breakpoints
// the overlap matcher joins.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SvDetectFixtures.h"
#include "algo/sv/detect/ClusterPairs.h"
#include "algo/sv/detect/ReadPairCore.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFCache.h"

namespace svtest {

struct ReadPairHarness {
    sv::BaseArena arena;
    ReadGroup tumourGroup, normalGroup;
    std::deque<Read> reads;
    std::deque<std::string> names;
    std::deque<std::vector<char>> lines;
    std::deque<VCFCache::Event> events;

    ReadPairHarness()
    {
        tumourGroup.sampleIndex = 1;
        normalGroup.sampleIndex = 0;
    }

    // A paired read (flag 1 added), 0-based positions.
    Read& read(const std::string& name, uint16_t flag, int32_t pos, int32_t mpos, bool tumour = true,
               uint8_t mapq = 60)
    {
        names.push_back(name);
        Read r;
        r.qname = names.back().c_str();
        r.flag = uint16_t(flag | 1);
        r.pos = pos;
        r.end = pos + 100;
        r.mpos = mpos;
        r.mapq = mapq;
        r.source = tumour ? &tumourGroup : &normalGroup;
        reads.push_back(r);
        return reads.back();
    }

    // The record the mate of a read at pos (0-based) leaves in the mate
    // evidence: written at the read, naming the mate's own place.
    const VCFCache::Event* mateRecord(const std::string& contig, int32_t pos, const std::string& name, int mateFlag,
                                      const std::string& info)
    {
        const std::string text =
            contig + "\t" + std::to_string(pos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(mateFlag) + "\t*\t" + info;
        lines.emplace_back(text.begin(), text.end());
        lines.back().push_back('\0');
        events.emplace_back();
        if (events.back().parse(lines.back().data()) != 0) return nullptr;
        return &events.back();
    }
    // INFO of a mate record: class, tumour flag, the mate's contig and
    // 0-based position.
    static std::string info(int cls, int tumour, const std::string& mateContig, int32_t matePos)
    {
        return "AR=" + std::to_string(cls) + ";TN=" + std::to_string(tumour) + ";OR=1;aprrname=" + mateContig +
               ";aprpos=" + std::to_string(matePos) + ";aprmapq=60;aprend=" + std::to_string(matePos + 150);
    }
};

// A right clip at posA whose clipped bases are the anchor of a left clip
// at posB: the overlap matcher joins them.
inline std::pair<sv::PointMtStruct, sv::PointMtStruct> joinedJunction(sv::BaseArena& arena, uint32_t seed,
                                                                      uint32_t posA, uint32_t posB)
{
    const std::string g1 = randomBases(100, seed), g2 = randomBases(100, seed + 1000000);
    return {breakpoint('R', posA, g2.substr(0, 50), g1.substr(0, 60), arena),
            breakpoint('L', posB, g1.substr(20, 40), g2.substr(0, 70), arena)};
}

} // namespace svtest
