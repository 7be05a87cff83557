/*
 * Copies the joint genotyper's options out of its algorithm object at construction; merging
 * records and setting an input state both end in a RuntimeError.
 */
#include "algo/vcall/GVCFtyperEngine.h"

#include "base/Error.h"

void GVCFtyperBase::SampleData::reset()
{
    // Minus one keeps an unset value apart from a real 0.
    dp = -1;
    gq = -1;
    gtCounts.clear();
    ad.clear();
    sac.clear();
    fields.clear();
}

void GVCFtyperBase::InputState::set(const VCFCache::Event*)
{
    throw RuntimeError("GVCFtyper: record merge not built yet");
}

GVCFtyperBase::Engine::Engine(const AlgoContext& ctx, GVCFtyperBase* algo)
    : VariantCallAlgo::Engine(ctx, algo), gvcfAlgo(algo), maxAltAlleles(algo->max_alt_alleles),
      bndMinOverlap(kBndMinOverlap), modelInputs(algo->modelInputs), sampleMaps(algo->sampleMaps),
      ploidies(algo->ploidies)
{
}

GVCFtyperBase::Engine::~Engine() = default;

void GVCFtyperBase::Engine::mergeRecords(const char*, uint32_t, std::vector<InputState>&, int, int, const char*,
                                         const std::vector<DbsnpEvent>&)
{
    throw RuntimeError("GVCFtyper: record merge not built yet");
}

// Takes the furthest end beyond atLeast: given 100 and deletions ending at 90 and 120 it returns
// 120, and with no deletions 100.
uint32_t GVCFtyperBase::Engine::activeDeletionEnd(uint32_t atLeast) const
{
    for (const Deletion& d : activeDeletions)
        if (d.end > atLeast) atLeast = d.end;
    return atLeast;
}
