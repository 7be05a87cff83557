#pragma once

// Training sites of the big-data models: base and indel counts of every
// read at every position of the training intervals, the choice of deep
// sites where nearly all reads agree (down-sampled reproducibly to a cap),
// and the preparation of the allele-count table for exactly those sites.

#include <cstdint>
#include <vector>

#include "algo/umi/model/UmiAlleleCount.h"
#include "readdata/bam/bam.h"

class Read;

namespace UMI_MODEL {

class LocusDepthCountVisitor {
public:
    virtual ~LocusDepthCountVisitor() = default;
    virtual void addRecord(const bam1_t* record) = 0;
    virtual void addRead(Read* read) = 0;
};

using SiteMask = std::vector<bool>; // one bit per site, in table order

class LocusDepthCount : public LocusStatWithIterval<DepthCount>, public LocusDepthCountVisitor {
public:
    // errModelMode: bit value 2 also counts indels.
    LocusDepthCount(const std::vector<TidInterval>& intervals, int32_t errModelMode)
        : LocusStatWithIterval(intervals), mode_(errModelMode & 3)
    {
    }
    void addRecord(const bam1_t* record) override;
    void addRead(Read* read) override;
    void countAlignment(const bam1_t* record, const char* bases);

    // Sites at least minDepth deep whose minor share is at most maxMinor,
    // down-sampled to about maxSites by a private 48-bit generator.
    void selectSites(SiteMask& mask, int64_t maxSites, int32_t minDepth, double maxMinor);
    // The chosen sites of an allele table over the same intervals get their
    // major base and indel state and zeroed family cells.
    void prepareSites(const SiteMask& mask, LocusAlleleCount* table) const;

private:
    std::vector<char> bases_;
    int32_t mode_ = 0;
};

} // namespace UMI_MODEL
