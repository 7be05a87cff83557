#pragma once

#include "algo/align/sw/Cigar.h"
#include "algo/assembler/haplotype/GenomeLoc.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Base byte -> code: A/a 0, C/c 1, G/g 2, T/t 3, every other byte 4. A base
// is valid when its code is below 4. Constant-initialised, so it is ready
// before any static initialiser or thread needs it.
inline constexpr std::array<uint32_t, 256> baseCodeTable = [] {
    std::array<uint32_t, 256> t{};
    for (auto& c : t) c = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}();

inline bool isValidBase(char b) { return baseCodeTable[uint8_t(b)] < 4; }

class Haplotype;

// One difference of a haplotype against the reference haplotype.
struct HaplotypeEvent {
    enum Type : uint32_t { SNV = 0, INSERTION = 1, DELETION = 2, SOFTCLIP = 3 };

    uint32_t type = SNV;
    GenomeLoc loc;                        // on the reference; contig of the reference haplotype
    const Haplotype* haplotype = nullptr; // not owned
    int32_t altOffset = 0;                // allele start in haplotype->bases
    int32_t altLength = 0;
};

// Candidate content of a region: bases plus their alignment to the
// reference from loc.start. Copies always own their bases.
class Haplotype {
public:
    Haplotype() = default;
    // Owning copy: bases duplicated with the exact length.
    Haplotype(const Haplotype& other);
    Haplotype& operator=(const Haplotype&) = delete;
    virtual ~Haplotype();

    // "bases=...,len=..,GenomeLoc=..,isRef=t|f,score=N*.001,cigar=..";
    // the score is printed only when withScore.
    std::string toString(bool withScore) const;
    // toString followed by the events against ref; no newline.
    void print(FILE* out, const Haplotype& ref, bool withScore) const;

    // Appends the events against ref in CIGAR order; differences involving
    // an N (any byte other than ACGT, either case) are not events.
    // maxMnpDistance > 0 joins mismatches at most that far apart.
    void getEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& events, int maxMnpDistance) const;
    // The same walk without any base test.
    void getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<HaplotypeEvent>& events,
                                   int maxMnpDistance) const;

    const char* bases = nullptr; // malloc'd when ownsBases
    uint64_t length = 0;
    GenomeLoc loc;
    bool isRef = false;
    bool ownsBases = false;
    double score = 0;
    Cigar cigar; // bases against the reference from loc.start
};
