#pragma once

// The debug BAM records of one region: its haplotypes as HAPLOTYPE reads
// and its clips as realigned (or as aligned), tagged with the region's
// window (ZH, and ZR per clip) and with a MAPQ from the likelihood rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionReads.h"

// What a caller changes in the records of a region.
struct RegionRecordRules {
    // The MAPQ of clip r's record from its read's own; null: the
    // debugMappingQuality of its likelihood row.
    std::function<int(size_t r, int own)> mapq;
    // Set: a record that would start before the window is an internal
    // error naming this contig, instead of being left out.
    const char* strictContig = nullptr;
};

// Writes what lies before flushTo, then queues the region's records. ref
// gives the window of the tags; the first clip's read is the haplotypes'
// template. realignedOf(r) is clip r's realigned read or null; a clip
// without one is cut to the clip as aligned (endInsertion as in
// RealignedRead). lk holds clips x nHaps rows. Records that would start
// before the window are left out: they would fall behind the flush point.
void queueRegionRecords(HapBamWriter& writer, int32_t flushTo, const Haplotype& ref,
                        const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                        const std::function<RealignedRead*(size_t)>& realignedOf, const double* lk, size_t nHaps,
                        bool endInsertion, const RegionRecordRules& rules = {});
