// The small-variant detector's annotators: the shared tumour-normal ones,
// with the per-sample rank sums and the ReadHash form of AD, through
// builders that serve this detector alone.
#include "algo/onco/ostrel/ZIdizodivovaNovoBase.h"
#include "algo/onco/region/TNnovoAnnotators.h"

namespace {

using namespace onco;
using namespace onco::tnnovo;

// Ties the shared annotator X to this detector's base class, so the registrations below differ in
// the annotator alone.
template <class X>
using Builder = TNnovoBuilder<X, ZIdizodivovaNovoBase>;

// The registry is handed this object's address, so the builder has static storage, and it stands
// before its registration because variables within one source file are initialised in order.
const Builder<PositionInReadAnnotator> positionBuilder(PositionInReadAnnotator::kDesc);
// The variable exists to make the call run during static initialisation. Nothing reads it, hence
// the attribute. A new annotator needs the same pair of lines, builder first.
[[maybe_unused]] const bool positionRegistered = registerAnnotator(&positionBuilder, PositionInReadAnnotator::kDesc);
const Builder<OxoGReadCountsAnnotator> oxoGBuilder(OxoGReadCountsAnnotator::kDesc);
[[maybe_unused]] const bool oxoGRegistered = registerAnnotator(&oxoGBuilder, OxoGReadCountsAnnotator::kDesc);
const Builder<RankSumPerSampleAnnotator> rankSumBuilder(RankSumPerSampleAnnotator::kDesc);
[[maybe_unused]] const bool rankSumRegistered = registerAnnotator(&rankSumBuilder, RankSumPerSampleAnnotator::kDesc);
const Builder<BaseQualSumPerAlleleAnnotator> qssBuilder(BaseQualSumPerAlleleAnnotator::kDesc);
[[maybe_unused]] const bool qssRegistered = registerAnnotator(&qssBuilder, BaseQualSumPerAlleleAnnotator::kDesc);
const Builder<NovoDepthPerAlleleAnnotator> depthBuilder(NovoDepthPerAlleleAnnotator::kDesc);
[[maybe_unused]] const bool depthRegistered = registerAnnotator(&depthBuilder, NovoDepthPerAlleleAnnotator::kDesc);
const Builder<TandemRepeatAnnotator> repeatBuilder(TandemRepeatAnnotator::kDesc);
[[maybe_unused]] const bool repeatRegistered = registerAnnotator(&repeatBuilder, TandemRepeatAnnotator::kDesc);

} // namespace
