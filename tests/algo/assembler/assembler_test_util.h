#pragma once

// Small builders shared by the assembler tests.

#include "algo/assembler/Haplotype.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace asmtest {

// Haplotypes whose bases live in the maker (not owned by the haplotypes).
class HaplotypeMaker {
public:
    std::unique_ptr<Haplotype> make(const std::string& bases, int32_t start, const char* cigar, bool isRef = false,
                                    const char* contig = "chr1")
    {
        texts_.push_back(bases);
        auto h = std::make_unique<Haplotype>();
        h->bases = texts_.back().data();
        h->length = bases.size();
        h->cigar = Cigar(cigar);
        h->loc = GenomeLoc{start, start + int32_t(h->cigar.getReferenceLength()), contig};
        h->isRef = isRef;
        return h;
    }

private:
    std::deque<std::string> texts_;
};

// "TYPE:start-end:allele;..." with 0-based, end-exclusive intervals.
inline std::string describe(const std::vector<HaplotypeEvent>& events)
{
    static const char* const kTypes[] = {"SNV", "INS", "DEL", "CLIP"};
    std::string s;
    for (const HaplotypeEvent& e : events) {
        if (!s.empty()) s += ';';
        s += std::string(kTypes[e.type]) + ":" + std::to_string(e.loc.start) + "-" + std::to_string(e.loc.end) +
             ":" + std::string(e.haplotype->bases + e.altOffset, size_t(e.altLength));
    }
    return s;
}

} // namespace asmtest
