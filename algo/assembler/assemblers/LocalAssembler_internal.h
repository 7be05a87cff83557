#pragma once

// Pieces shared by the read-threading and the multi-k assemblers.

#include "algo/assembler/graph/SeqBaseGraph.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"
#include "algo/assembler/haplotype/Haplotype.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

struct ReadClip;

namespace asmdetail {

// Rewrites a clip's qualities (from qstart) into work and returns them, or
// returns quals unchanged.
using QualityAdjust = std::function<const char*(const ReadClip& clip, const char* quals, std::vector<char>& work)>;

// The input of one region: the reference, each given haplotype (weight
// 1000), then the usable pieces of each read clip. afterHeader (may be
// empty) writes to debugFile after the "sorted read clips" line.
std::unique_ptr<AssemblySequenceSet> buildInputSet(int minBaseQual, const std::vector<ReadClip>& clips,
                                                   const Haplotype& ref, const std::vector<Haplotype*>& given,
                                                   FILE* debugFile, int minLength,
                                                   const std::function<void(FILE*)>& afterHeader,
                                                   const QualityAdjust& adjust);

// A stage graph: a dot file of that name with debug, the name and the text
// on standard error with debugFlags value 4.
void dumpGraph(const GRAPH::SeqKmerGraph& graph, const char* name, bool debug, int debugFlags, int pruneFactor);
void dumpGraph(const GRAPH::SeqGraph& graph, const char* name, bool debug, int debugFlags, int pruneFactor);

} // namespace asmdetail
