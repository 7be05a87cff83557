/*
 * Builds an annotator around an empty field list; annotate throws RuntimeError for whatever record
 * it is given, and addHeader leaves the header untouched.
 */
#include "algo/vcall/GTFixer.h"

#include "base/Error.h"

namespace {
const AnnotationDesc kNoFields[] = {{kAnnotationEnd, nullptr, nullptr, nullptr, nullptr}};
}

GTFixer::GTFixer(bool modelInputs) : Annotator(kNoFields, false), modelInputs(modelInputs) {}

void GTFixer::annotate(VCFRecord&, const AnnotationContext&) const
{
    throw RuntimeError("GVCFtyper: GT fixer not built yet");
}

void GTFixer::addHeader(VCFHeader&) {}
