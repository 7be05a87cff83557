#pragma once

// A stretch of one contig linked to both of REvuv's segmentations: the
// copy-ratio one (probes are capture targets) and the SNP one (probes are
// one-base site intervals). It records which probes of each fall inside, so
// the joint model can read a segment's copy ratios and allele counts.

#include <cstdint>
#include <string>

class Segment;
class Segments;

struct JointSegment {
    // Both index ranges found by scanning only the given segments' probes;
    // either segment may be null (then that range is empty).
    JointSegment(std::string contig, uint32_t start, uint32_t end, const Segment* copyRatio, const Segment* snp);

    // Recompute one range over the given segment's probes in the stored
    // owner; null empties it.
    void setSiteRange(const Segment* snp);
    void setTargetRange(const Segment* copyRatio);

    // left's contig and start, right's end; throws RuntimeError when the
    // two lie on different contigs.
    static JointSegment merge(const JointSegment& left, const JointSegment& right);
    // Start and end moved to the data inside: within the targets, widened to
    // the outermost sites. length is left as it was.
    void fitBounds();

    bool operator==(const JointSegment&) const = default;

    std::string contig;
    uint32_t start = 0;  // 0-based
    uint32_t end = 0;    // exclusive
    int32_t length = 0;  // end - start at construction or merge
    Segments* copyRatioOwner = nullptr;  // not owned
    Segments* snpOwner = nullptr;        // not owned
    int32_t targetCount = 0;
    int32_t siteCount = 0;
    // [first, last) into the owners' probe lists; -1, -1 when empty.
    int32_t firstTarget = -1;
    int32_t lastTarget = -1;
    int32_t firstSite = -1;
    int32_t lastSite = -1;

private:
    JointSegment() = default;
};
