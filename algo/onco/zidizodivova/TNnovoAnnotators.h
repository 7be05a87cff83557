#pragma once

// The older tumour-normal caller's own annotators (read positions, pair
// orientation counts, quality sums, allele depths and tandem repeats), the
// context they read, and the site annotation that runs them. Their builders
// serve only this caller and win over the generic ones of the same names.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/zidizodivova/LodGenotyper.h"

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
    int32_t readMask = kLodAnnotated; // a read is used when its flags hold every bit
    int32_t calledAllele = 0;         // among the site alleles, from 0

    mutable int32_t normalAltQualSum = 0;
    mutable int32_t normalAltCount = 0;
    mutable double medianLeftOffset = -1, medianRightOffset = -1, madLeftOffset = -1, madRightOffset = -1;
    mutable int32_t repeatUnitLength = 0;
    mutable std::string repeatUnit;
    mutable int32_t refRepeatCount = 0, altRepeatCount = 0;
};

// Runs the annotators on a record whose context is filled, then copies the
// out fields into the summary.
void annotateTNnovoSite(const std::vector<Annotator*>& annotators, const AnnotationContextTNnovo& ctx,
                        VCFRecord& record, CallSummary& summary);

// The per-read diagnostic lines of the QSS, AD and position-in-read
// annotators: process-wide, only ever switched on (atomics, as engines on
// several threads switch them).
void switchOnTNnovoDiagnostics();
bool tnnovoDiagnosticsOn();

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
