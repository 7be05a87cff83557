#pragma once

// The older tumour-normal caller's use of the shared tumour-normal
// annotators: its builders (registered at start-up) and the site
// annotation that runs them.

#include <vector>

#include "algo/onco/region/TNnovoAnnotators.h"
#include "algo/onco/zidizodivova/LodGenotyper.h"

namespace onco {

// Runs the annotators on a record whose context is filled, then copies the
// out fields into the summary.
void annotateTNnovoSite(const std::vector<Annotator*>& annotators, const AnnotationContextTNnovo& ctx,
                        VCFRecord& record, CallSummary& summary);

} // namespace onco
