#pragma once

// Cuts a region's assembled haplotypes down to where they differ from the
// reference: the trimmed active region (where variants are called), the
// extended active region (what the reads must cover) and the haplotype
// region (where the haplotypes are cut).

#include "algo/assembler/haplotype/Haplotype.h"

#include <cstdio>
#include <memory>
#include <vector>

struct TrimParameters {
    int indelPadding = 150;        // around a region or event that is not an SNV
    int snpPadding = 20;           // around SNVs
    int repeatPadding = 75;        // added to a tandem-repeat tract (per-event padding)
    int maxExtension = 25;         // growth allowed beyond the active region
    bool variantSpanOnly = false;  // trimmed region = variant span, not the padded span
    bool protectIndels = false;    // never cut next to an insertion, deletion or soft clip
    bool widenByDeletions = false; // widen the haplotype region by the largest deletion total
};

// Pads the whole variant span by one amount. region is the active region;
// extensionLimit bounds the extended region's growth. active and extended
// are written only when some event exists. trimmed receives new owning
// copies, shortest first, then by bases; debugFile may be null.
void trimAssemblyResult(const TrimParameters& params, const GenomeLoc& region, int extensionLimit,
                        const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                        const std::vector<HaplotypeEvent>& extraEvents, GenomeLoc& active, GenomeLoc& extended,
                        std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* debugFile);

// Pads every event by its own amount; tandem-repeat changes get their whole
// tract plus repeatPadding.
void computeTrimRegionVerbose(const TrimParameters& params, const GenomeLoc& region, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes,
                              const std::vector<HaplotypeEvent>& extraEvents, GenomeLoc& active,
                              GenomeLoc& extended, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                              FILE* debugFile);

// Padding of one non-SNV event: the tandem-repeat tract padding, or
// indelPadding when the event does not change a repeat.
int eventPadding(const TrimParameters& params, const HaplotypeEvent& event, const Haplotype& ref);

// Cuts each haplotype to window; drops those whose cut starts or ends with
// an insertion or deletion and later duplicates of equal bases.
void trimHaplotypes(const GenomeLoc& window, const std::vector<Haplotype*>& haplotypes,
                    std::vector<std::unique_ptr<Haplotype>>& trimmed);
