#pragma once

// How well the input sequences of a region support each candidate
// haplotype, and which haplotypes are needed most.

#include "algo/assembler/haplotype/AssemblySequenceSet.h"

#include <vector>

struct HapCoverInfo {
    int hapIndex = 0;  // index in the haplotype list
    int oCover = 0;    // weight of the sequences contained in the haplotype
    int oDistinct = 0; // weight of those contained in it only, before any removal
    int pDistinct = 0; // weight it held alone when it was removed
    int pCover = 0;    // running sum of pDistinct from the first record on
};

// A sequence supports a haplotype when its used letters occur verbatim in
// the haplotype. Haplotypes are removed one by one, always the one whose
// removal loses the least evidence held by it alone; out receives the
// removal order reversed, most needed first. haps are NUL-terminated.
void evaluateHaps(const AssemblySequenceSet& input, const std::vector<const char*>& haps,
                  std::vector<HapCoverInfo>& orderedHapCoverInfo);
