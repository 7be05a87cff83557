/*
 * Registers five annotator builders for this caller while static objects are initialised, and
 * later runs the chosen annotators on each called site. The engine's annotate callback fills a
 * context and passes it to annotateTNnovoSite, which lets the annotators work on the record and
 * then copies the context's results into the call summary.
 */
#include "algo/onco/zidizodivova/ZIdizodivovaAnnotators.h"

#include "algo/onco/zidizodivova/ZIdizodivova.h"

namespace onco {

namespace {

using namespace tnnovo;

template <class X>
using Builder = TNnovoBuilder<X, ZIdizodivova>;

// These objects stay above the registration, which takes their addresses; objects at namespace
// scope in one source file are initialised in order of definition.
const Builder<PositionInReadAnnotator> positionBuilder(PositionInReadAnnotator::kDesc);
const Builder<OxoGReadCountsAnnotator> oxoGBuilder(OxoGReadCountsAnnotator::kDesc);
const Builder<BaseQualSumPerAlleleAnnotator> qssBuilder(BaseQualSumPerAlleleAnnotator::kDesc);
const Builder<DepthPerAlleleAnnotator> depthBuilder(DepthPerAlleleAnnotator::kDesc);
const Builder<TandemRepeatAnnotator> repeatBuilder(TandemRepeatAnnotator::kDesc);
// The variable exists for its initialiser, which does the registering. The && chain runs from left
// to right and stops at the first call that returns false.
[[maybe_unused]] const bool registered = registerAnnotator(&positionBuilder, PositionInReadAnnotator::kDesc) &&
                                         registerAnnotator(&oxoGBuilder, OxoGReadCountsAnnotator::kDesc) &&
                                         registerAnnotator(&qssBuilder, BaseQualSumPerAlleleAnnotator::kDesc) &&
                                         registerAnnotator(&depthBuilder, DepthPerAlleleAnnotator::kDesc) &&
                                         registerAnnotator(&repeatBuilder, TandemRepeatAnnotator::kDesc);

} // namespace

void annotateTNnovoSite(const std::vector<Annotator*>& annotators, const AnnotationContextTNnovo& ctx,
                        VCFRecord& record, CallSummary& summary)
{
    // Has to precede the copies below, which take the fields as the annotators leave them. With no
    // annotators the summary gets the values the context came in with.
    for (const Annotator* a : annotators) a->annotate(record, ctx);
    summary.normalAltQualSum = ctx.normalAltQualSum;
    summary.normalAltCount = ctx.normalAltCount;
    summary.medianLeftOffset = ctx.medianLeftOffset;
    summary.medianRightOffset = ctx.medianRightOffset;
    summary.madLeftOffset = ctx.madLeftOffset;
    summary.madRightOffset = ctx.madRightOffset;
    summary.repeatUnitLength = ctx.repeatUnitLength;
    summary.repeatUnit = ctx.repeatUnit;
    summary.refRepeatCount = ctx.refRepeatCount;
    summary.altRepeatCount = ctx.altRepeatCount;
}

} // namespace onco
