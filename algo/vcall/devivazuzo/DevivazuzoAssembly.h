#pragma once

// The assemblers of one active region of the assembly caller: which ones
// run (read threading or multi-k, feature graph) and on what input, the
// assembly metrics and the verbose trace. Runs inside the region's task.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"
#include "algo/assembler/haplotype/HaplotypeCoverage.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "readdata/reads/ReadClip.h"

// Everything one region's assembly reads; nothing is owned.
struct RegionAssemblyInput {
    const Devivazuzo::Param* param = nullptr;
    const Haplotype* ref = nullptr;             // the window's reference haplotype
    const std::vector<ReadClip>* clips = nullptr;
    const std::vector<Haplotype*>* given = nullptr; // given-allele haplotypes
    const std::vector<double>* windowValues = nullptr;
    int32_t depth = 0;        // the region's coverage
    uint32_t varTypeMask = 0; // the caller's variant types
    int debugFlags = 0;       // of the dbgloc list
    FILE* debugFile = nullptr;
    AssemblyMetrics* metrics = nullptr; // counted when the option asks for it
};

// Which assemblers ran, as bits.
enum RegionAssemblers : unsigned { kRanReadThreading = 1, kRanMultiKmer = 2, kRanFeatureGraph = 4 };

// Runs the chosen assemblers into result (reference haplotype first).
unsigned assembleRegion(const AssemblerChoice& choice, const RegionAssemblyInput& in, AssemblyResultSet& result);

// The multi-k assembler's statistics for the smallest of param's k-mer
// sizes, its prune factor, allele fraction 0.5 / ploidy and its k-mer
// missing rate, for reads 80 bases long.
KmerAssemblyParams calibratedKmerParams(const Devivazuzo::Param& param);

// The feature-graph settings of the caller's options.
FeatureGraphSettings featureGraphSettings(const Devivazuzo::Param& param);

// Rows of evaluateHaps over the haplotypes' bases.
void evaluateHaplotypeCoverage(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haplotypes,
                               std::vector<HapCoverInfo>& rows);
