#pragma once

// The region by-products of the small-variant detector's engine: the rows
// of the area-statistics file and the haplotype debug BAM, each written to
// a part file of the shard that the algo appends in shard order.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "algo/onco/region/RegionDriver.h"
#include "readdata/ref/Locus.h"

class HapBamWriter;

namespace ostrel {

class RegionOutputs {
public:
    // algoWriter null: no debug BAM; area false: no area rows.
    RegionOutputs(std::string algoName, bool area, const HapBamWriter* algoWriter);
    ~RegionOutputs();
    RegionOutputs(const RegionOutputs&) = delete;
    RegionOutputs& operator=(const RegionOutputs&) = delete;

    // The debug BAM writer the region road queues records on, or null.
    HapBamWriter* hapBam() const { return hapBam_.get(); }
    bool wantsArea() const { return area_; }

    // Opens a shard's parts at the paths given (empty: not wanted).
    void begin(const std::string& areaPart, const std::string& hapBamPart);
    // After a region's genotyping: its area row, written only by the shard
    // that holds the calling region's start, so that no row repeats.
    void regionCalled(const char* contig, const onco::RegionCall& call, int32_t tumorSample, uint32_t shardStart,
                      uint32_t shardEnd);
    // Closes the parts; their paths go to the shard's result.
    void done(std::string& areaPart, std::string& hapBamPart);

private:
    std::string name_;
    bool area_;
    std::unique_ptr<HapBamWriter> hapBam_;
    std::string areaPath_, hapBamPath_;
    FILE* areaFile_ = nullptr;
    Locus lastArea_{};
};

} // namespace ostrel
