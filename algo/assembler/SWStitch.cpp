/*
 * An alignment engine whose setReference and align add no logic of their own: each passes its
 * arguments unchanged to SWEngineBase, so the base class alone decides how a reference is kept and
 * scored.
 */
#include "algo/assembler/SWCommon_internal.h"
#include "algo/assembler/SWEngines.h"

namespace SMITHWATERMAN {

struct StitchState {};

SWEngineAR::SWEngineAR() = default;
SWEngineAR::~SWEngineAR() = default;

void SWEngineAR::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                              int32_t strategy)
{
    SWEngineBase::setReference(ref, refLen, maxAltLen, param, strategy);
}

void SWEngineAR::align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint)
{
    SWEngineBase::align(alt, altLen, result, splitHint);
}

} // namespace SMITHWATERMAN
