#pragma once

// The tumour-normal caller's own annotators (DP, AD, F1R2/F2R1, the read
// medians and strand counts) and the site annotation that assigns each read
// to the allele it supports best before they run. Their builders serve only
// VUdizivodava2 and win over the generic annotators of the same names.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

struct ReadClip;

namespace onco {

// Site offset of a read that is not assigned or does not reach the site.
inline constexpr int32_t kNoSiteOffset = -9999;

// A read supports an allele when its likelihood beats every other by more
// than this (log10).
inline constexpr double kAssignMargin = 0.2;

struct SomaticAnnotationContext : AnnotationContext {
    int32_t normalSample = -1; // read-group sample indices
    int32_t tumorSample = -1;
    const std::vector<int32_t>* bestAllele = nullptr;       // per clip: column, -1 none
    const std::vector<int32_t>* alleleReadCounts = nullptr; // per column, REF first
    const std::vector<int32_t>* siteOffsets = nullptr;      // per clip
};

// The column (REF 0, or an ALT of non-zero length) a clip's row supports, or
// -1: NaN rows, mapping quality 0 or 255, and margins of kAssignMargin or
// less are not assigned.
int32_t supportedAllele(const ReadClip& clip, const double* row, const std::vector<int>& columns);

// Per clip its allele and the query offset of the site (negative inside a
// deletion, kNoSiteOffset when unassigned or unaligned there), and the count
// per allele column.
void assignReads(const std::vector<ReadClip>& clips, const double* readAlleles, const std::vector<VcfAllele>& alts,
                 uint32_t pos, std::vector<int32_t>& best, std::vector<int32_t>& counts,
                 std::vector<int32_t>& offsets);

// Assigns the reads and runs every annotator on the record. ctx holds the
// site, the reads and the sample tables; the assignment is set here.
void annotateSomaticSite(const std::vector<Annotator*>& annotators, SomaticAnnotationContext& ctx, VCFRecord& record);

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static const AnnotationDesc kDesc[];
};

class AlleleDepthAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static const AnnotationDesc kDesc[];
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static const AnnotationDesc kDesc[];
};

class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static const AnnotationDesc kDesc[];
    static constexpr int kDefaultMappingQuality = 60; // MMQ of an allele without reads
    static constexpr int kDefaultPosition = 50;       // MPOS of an allele without reads
};

class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static const AnnotationDesc kDesc[];
};

} // namespace onco
