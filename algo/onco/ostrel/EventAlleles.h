#pragma once

// The alleles of one event location of a small-variant region: the events
// starting there merged into one REF and ALT texts padded to its span, the
// haplotypes behind each allele, the reads that reach the location and
// their per-allele likelihoods (overlapping mates summed).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/region/GivenAlleles.h"

struct ReadClip;

namespace ostrel {

// Bytes the padded ALT texts of the locations in [start, end) take.
size_t alleleBufferSize(uint32_t start, uint32_t end, const onco::GivenAlleleMap& events);

class EventAlleles {
public:
    struct Inputs {
        const std::vector<ReadClip>* clips = nullptr;
        const std::vector<double>* matrix = nullptr; // clips x haplotypes
        std::vector<int32_t>* status = nullptr;      // clip status words
        size_t haplotypes = 0;
        const char* refAt = nullptr; // the reference bases from the location on (given alleles)
        bool givenOnly = false;      // a given VCF decides the alleles
        bool keepOverlap = true;     // overlapping mates count once
        int32_t tumorSample = -1;
    };

    // Fills the location's alleles and likelihoods; true when some read
    // covers it.
    bool calc(uint32_t loc, const std::vector<onco::GivenAllele>& events, const Inputs& in);

    const char* ref = nullptr; // the longest REF, refLen bases
    int32_t refLen = 0;
    std::vector<std::string> alts;             // padded, in order of first appearance
    std::vector<const onco::GivenAllele*> introducing;
    std::vector<std::vector<int32_t>> supporters; // [0] haplotypes without an event here
    std::vector<size_t> sortedAlts;            // alts' indexes by text
    std::vector<double> readLikelihoods;       // clips x (alts + 1)
    size_t covering = 0;                       // reads that reach the location

private:
    std::vector<uint8_t> hasEvent_;
    std::string padded_;
};

} // namespace ostrel
