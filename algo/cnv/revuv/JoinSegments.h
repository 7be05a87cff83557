#pragma once

// The joining of REvuv's two segmentations: every boundary of either cuts
// the genome into joint segments (AllelicFraction::joinSegments), pieces that
// only exist because the two place a boundary slightly differently are
// merged away, and segments with too few targets are merged into a
// neighbour (AllelicFraction::mergeSmallSegments).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/cnv/revuv/JointSegment.h"

class Segment;
class Segments;

// One boundary of one source segment.
struct Breakpoint {
    enum Source : int32_t { kCopyNumber = 0, kSnp = 1 };

    std::string contig;
    uint32_t position = 0;  // a segment's start, or its exclusive end
    Source source = kCopyNumber;
    bool isStart = false;
    const Segment* segment = nullptr;  // the segment that begins here; null for an end
};

// contig:start:end, both numbers in decimal.
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);
// By contig (bytes; a prefix sorts first), then position.
bool breakpointLess(const Breakpoint& a, const Breakpoint& b);

// The breakpoints of one segmentation in its order: a start and an end per
// segment, an end shared with the next segment's start on one contig
// turning into that start. Segments without probes have no bounds and are
// left out.
void appendBreakpoints(const Segments& segments, Breakpoint::Source source, std::vector<Breakpoint>& out);

// The pieces between neighbouring sorted breakpoints that carry data, each
// linked to the current segment of each source; pieces at the edges of an
// SNP segment that lie in a copy-number segment alone are joined to the SNP
// segment's pieces. The current segments are cleared at every contig
// change.
std::vector<JointSegment> walkBreakpoints(const std::vector<Breakpoint>& sorted);

// heading (no line feed), then "N: contig start -> end" per segment from 1.
void printJointSegments(FILE* out, const char* heading, const std::vector<JointSegment>& segments);
