#pragma once

// Corrects the per-sample FORMAT values of joint-called records from the
// values the merge attached to the record (VCFRecord::priv: the engine's
// GVCFtyperBase::SampleData, by merged sample), and withdraws the FORMAT
// header lines joint calling does not write. Not a registered annotation:
// the GVCFtyper algo adds one to every run, ahead of the requested ones, so
// the genotypes it settles are what later annotators see.

#include "algo/annotator/Annotator.h"

class GTFixer : public Annotator {
public:
    // modelInputs: every input carries model probabilities (ML); GT and GQ
    // then come from the inputs' own genotypes and PL is not written.
    explicit GTFixer(bool modelInputs);

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeader(VCFHeader& header) override;

    bool modelInputs;
};
