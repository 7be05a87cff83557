#pragma once

// What the tumour-normal callers' genotyping and annotators share about
// the alleles of one event position: a read's best allele by the 1e-6
// rule, and the event behind each site allele.

#include <cstddef>

#include "readdata/vcf/VCFRecord.h"

namespace onco {

// A read's best and second-best column by the 1e-6 rule (ties go to the
// lower column); informative when best - second > 0.2.
struct BestAllele {
    int best = -1;
    int second = -1;
    bool informative = false;
    double margin = 0; // row[best] - row[second]; NaN without a second
};
BestAllele bestAlleleOf(const double* row, size_t columns);

// The event that made a site allele: its REF, and its ALT rewritten to the
// site's REF.
struct LodAlleleEvent {
    VcfAllele ref;
    VcfAllele alt;
};

} // namespace onco
