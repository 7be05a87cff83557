#pragma once

// The tumour-normal callers' own annotators (read positions, pair
// orientation counts, per-sample rank sums, quality sums, allele depths and
// tandem repeats) and the context they read. Each caller registers its own
// builders for them, which win over the generic ones of the same names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/region/SiteAlleles.h"

namespace onco {

// An AnnotationContext with the tumour-normal facts of one called site.
// The out fields are the annotators' answers for the calling-time filters;
// annotate() sees the context as const, so they are mutable.
struct AnnotationContextTNnovo : AnnotationContext {
    int32_t normalSampleIndex = -1;
    int32_t tumorSampleIndex = -1;
    VcfAllele siteRef; // the longest REF among the position's events
    const std::vector<LodAlleleEvent>* alleleEvents = nullptr;
    const std::vector<int32_t>* readFlags = nullptr;
    int32_t readMask = 0x80;    // a read is used when its flags hold every bit (the annotate bit)
    int32_t calledAllele = 0;   // among the site alleles, from 0

    mutable int32_t normalAltQualSum = 0;
    mutable int32_t normalAltCount = 0;
    mutable double medianLeftOffset = -1, medianRightOffset = -1, madLeftOffset = -1, madRightOffset = -1;
    mutable int32_t repeatUnitLength = 0;
    mutable std::string repeatUnit;
    mutable int32_t refRepeatCount = 0, altRepeatCount = 0;
};

// In their own namespace: the other somatic caller has annotators of the
// same names.
namespace tnnovo {

class PositionInReadAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Per sample, Mann-Whitney z of ALT against REF reads for base quality,
// clipped bases, mapping quality and distance from the read end, with the
// mean end distance and the mean quality of the bases around the site.
class RankSumPerSampleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class DepthPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;

protected:
    // The small-variant detector's form: ReadHash when requested, and at a
    // triallelic site only confidently assigned reads count.
    bool novoRules = false;
};

// DepthPerAlleleAnnotator with ReadHash among its names.
class NovoDepthPerAlleleAnnotator : public DepthPerAlleleAnnotator {
public:
    static const AnnotationDesc kDesc[];
    NovoDepthPerAlleleAnnotator(const AnnotationDesc* d, bool gvcf) : DepthPerAlleleAnnotator(d, gvcf)
    {
        novoRules = true;
    }
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

} // namespace tnnovo

// The builder of annotator X for the caller class A.
template <class X, class A>
class TNnovoBuilder : public AlgoSpecificAnnotatorBuilder<X, A> {
public:
    using AlgoSpecificAnnotatorBuilder<X, A>::AlgoSpecificAnnotatorBuilder;
    Annotator::RawData* newRawData(const char* key) const override { return new MedianRawData(key); }
};

// The per-read diagnostic lines of the QSS, AD and position-in-read
// annotators: process-wide, only ever switched on (atomics, as engines on
// several threads switch them).
void switchOnTNnovoDiagnostics();
bool tnnovoDiagnosticsOn();

// The five-character ID of a read name in ReadHash.
void readHash(const char* name, char out[6]);

// The repeat of a site (no reads needed): unit length and unit, and the
// repeat counts of REF and ALT (both 0 for no repeat). refAfter: the
// reference from POS + 1 to the end of the window.
struct TandemRepeat {
    int32_t unitLength = 0;
    std::string unit;
    int32_t refCount = 0, altCount = 0;
};
TandemRepeat tandemRepeatOf(std::string_view ref, std::string_view alt, std::string_view refAfter);

} // namespace onco
