#pragma once

// Local assembly of one somatic region: which assemblers run for the
// region's mode and coverage, each caller's assembler settings, the given
// alleles spliced into the haplotypes (VUdizivodava2) and the feature-graph
// fallback.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/onco/region/GivenAlleles.h"

class Logger;
struct ReadClip;

namespace onco {

// What a caller's options give the assembly step.
struct SomaticAssemblySettings {
    Caller caller = Caller::VUdizivodava2;
    int32_t assembleMode = 1;
    int32_t resampleDepth = 100000;
    std::vector<int32_t> kmerSizes{10, 25};
    int32_t minBaseQual = 10;
    int32_t pruneFactor = 0;
    // Adaptive pruning (VUdizivodava2; fixed and off for ZIdizodivova).
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int32_t pruneMaxVariants = 100;
    int32_t maxMnpDistance = 1;
    // Ostrel: the adaptive pruning above reaches the read-threading
    // assembler, and given events force it and join its input as
    // haplotypes of their own.
    bool adaptivePruning = false;
    bool givenHaplotypes = false;
    FeatureGraphSettings featureGraph;
};

// The assemblers of a region: as the germline callers choose them, except
// that only mode 4 itself falls back to the feature graph.
AssemblerChoice somaticAssemblerChoice(int mode, int32_t depth, int32_t resampleDepth);
// The choice for one region of a caller: with givenHaplotypes and given
// events, the read-threading assembler only (mode 4 keeps its fallback).
AssemblerChoice regionAssemblers(const SomaticAssemblySettings& settings, int32_t depth, bool givenEvents);

// One haplotype per given allele with an ALT whose REF ends within ref: the
// reference with the allele put in, its CIGAR a match, the length change
// and a match. bases holds all of their bases (sized here).
void buildGivenHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, std::vector<char>& bases,
                          std::vector<std::unique_ptr<Haplotype>>& out);

// Fills set (reference haplotype first) from the region's clips.
void assembleSomaticRegion(const SomaticAssemblySettings& settings, const Haplotype& ref,
                           const std::vector<ReadClip>& clips, int32_t depth, const GivenAlleleMap& given,
                           int debugFlags, const Logger& logger, AssemblyResultSet& set);

// "haplotype after assembleReads" order: the reference, then by score
// (to a millionth, truncated), then by length, then by bases.
void sortForDiagnostics(std::vector<const Haplotype*>& haplotypes);

} // namespace onco
