#pragma once

// Small builders shared by the assembler tests.

#include "algo/assembler/haplotype/Haplotype.h"

#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace asmtest {

// Random bases without a repeated 10-mer (checked), so that only the
// repeats a case plants matter.
inline std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    for (;;) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        std::set<std::string> seen;
        bool unique = true;
        for (size_t i = 0; i + 10 <= n && unique; ++i) unique = seen.insert(s.substr(i, 10)).second;
        if (unique) return s;
    }
}

// Reads of readLen bases every step bases over [from, to) of a haplotype.
inline void tile(std::vector<std::string>& reads, const std::string& hap, int readLen, int step, int from = 0, int to = -1)
{
    if (to < 0) to = int(hap.size());
    for (int s = from; s + readLen <= to; s += step) reads.push_back(hap.substr(size_t(s), size_t(readLen)));
}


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
