#pragma once

// The records the detection stages hand to one another: clipped-read
// breakpoints with their groups, the per-contig breakpoint map with its
// contig ordinals, and the junction candidates sent to realignment.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/ref/Contig.h"

namespace sv {

// One clipped-read breakpoint: one record of the data evidence file.
struct PointMtStruct {
    // Packed bases, clip first (see PackedBases.h); owned by the run's
    // BaseArena, never freed by the record.
    uint64_t* bases = nullptr;
    uint16_t anchor_len = 0;    // REF text length (anchored bases)
    uint16_t clip_len = 0;      // ALT text length (clipped bases)
    uint64_t junction_seed = 0; // k bases centred on the junction, packed
    uint64_t end_seed = 0;      // the last k bases
    uint64_t start_seed = 0;    // the first k bases
    uint32_t pos = 0;           // 1-based
    uint32_t end = 0;           // 1-based
    char side = 'L';            // 'L' or 'R'
    uint8_t alive = 1;
    // Index into the group table, or -1. 32 bits: a run can hold more than
    // 32767 groups.
    int32_t group = -1;
    int16_t seed_offset = -1; // clip_len - k/2, or -1 when it cannot seed
    int32_t rct = 0;          // supporting clipped reads
    int32_t tmapq = 0;        // their summed mapping quality
    int32_t rd = 0;           // read depth at the position
};

// A group member (contig name, index in that contig's vector), also the
// element of the used-sequence list (junction sequence, junction offset).
struct MemberEntry {
    std::string name;
    int32_t index = 0;
};

// One entry of the group table. Consuming any member consumes the group.
struct PMUGroup {
    uint8_t alive = 1;
    std::vector<MemberEntry> members;
};

// Whether a breakpoint still takes part: its group's flag when it has one,
// else its own.
inline bool isAlive(const PointMtStruct& p, const std::vector<PMUGroup>& groups)
{
    return p.group >= 0 ? groups[size_t(p.group)].alive != 0 : p.alive != 0;
}

// Contig name (the data record's CHROM) -> its breakpoints in file order.
using BreakpointMap = std::map<std::string, std::vector<PointMtStruct>>;

// Numbers 0, 1, 2, ... the contigs of the list that hold at least one
// breakpoint, in the map's order; out[i] is the contig of ordinal i. A map
// contig missing from the list gets no ordinal.
void buildContigOrdinals(std::map<std::string, int32_t>& ordinals, const std::vector<Contig>& contigs,
                         std::vector<const Contig*>& out, const BreakpointMap& breakpoints);

// A junction handed from the detectors to realignment.
struct JunctionCandidate {
    std::string leftSeq;  // the only sequence of a single-sequence candidate
    std::string contig;
    std::string rightSeq; // empty unless a two-sequence candidate
    int32_t support = 0;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    int32_t leftOffset = 0; // junction offset in leftSeq (deletions: -microhomology)
    int32_t rightOffset = 0;
    int32_t orientation = 0; // +1, -1, or 0 for two-sequence inversions
    double mapq1 = 0, mapq2 = 0, mapq3 = 0, mapq4 = 0;
    float ratio1 = 0;
    float ratio2 = 0;
    std::vector<float> cov1;
    std::vector<float> cov2;
    char refBase = 'N';
};

} // namespace sv
