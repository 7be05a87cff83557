#pragma once

// Hand-made haplotypes and reads for the region-road tests: a random
// reference window, haplotypes edited from it with their CIGARs, and reads
// that own their bases.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/sw/Cigar.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/reads/Read.h"

namespace regiontest {

inline std::string randomBases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

inline Cigar cigarOf(const char* text)
{
    Cigar c;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        // Elements are pushed as written, so "40M20M" stays two elements.
        c.push_back(Cigar::makeElement(uint32_t(std::strchr(Cigar::kLetters, *end) - Cigar::kLetters), uint64_t(n)));
        p = end + 1;
    }
    return c;
}

// A haplotype over [start, start + reference span) holding its own bases.
struct OwnedHap {
    std::string bases;
    Haplotype hap;
    OwnedHap(std::string b, int32_t start, const char* cigar, bool isRef, const char* contig = "c1")
        : bases(std::move(b))
    {
        hap.bases = bases.data();
        hap.length = bases.size();
        hap.cigar = cigarOf(cigar);
        hap.loc = GenomeLoc{start, start + int32_t(hap.cigar.getReferenceLength()), contig};
        hap.isRef = isRef;
    }
};

// A read owning its name, bases, qualities and CIGAR.
struct OwnedRead {
    Read read;
    std::string name, bases, quals;
    std::vector<uint32_t> ops;
    OwnedRead(std::string n, int32_t pos, std::string b, const char* cigar, int mapq = 60, int qual = 30)
        : name(std::move(n)), bases(std::move(b)), quals(bases.size(), char(qual))
    {
        const Cigar c = cigarOf(cigar);
        ops.assign(c.begin(), c.end());
        read.qname = name.c_str();
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = int32_t(bases.size());
        read.cigar = ops.data();
        read.n_cigar = int32_t(ops.size());
        read.tid = 0;
        read.pos = pos;
        read.end = pos + int32_t(c.getReferenceLength());
        read.mapq = uint8_t(mapq);
        read.mtid = -1;
        read.mpos = -1;
    }
};

} // namespace regiontest
