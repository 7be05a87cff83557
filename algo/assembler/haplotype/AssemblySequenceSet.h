#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Read;

// One input sequence of an assembler. Nothing here is owned: the letters,
// names and sample names belong to the caller and outlive the set and every
// graph built from it.
struct AssemblySequence {
    const char* sample = nullptr; // "XXX_UNNAMED_XXX" for the reference and given alleles
    const char* name = nullptr;   // "ref", "activeAllele" or the read name
    const char* bases = nullptr;  // a read piece points at its clip's first query base
    int32_t start = 0;            // first base used, relative to bases
    int32_t stop = 0;             // one past the last base used
    int32_t weight = 1;           // 1000 for a given allele
    int32_t isRef = 0;

    // "name:start-stop:weight:letters:r" ("-" instead of "r" for a read);
    // the assemblers' trace line.
    std::string toString() const;
};

// The input of one region's assembly: reference first, then given alleles,
// then the usable pieces of the reads.
class AssemblySequenceSet {
public:
    AssemblySequenceSet(int32_t minLength, signed char minBaseQual) : minLength(minLength), minBaseQual(minBaseQual)
    {
    }

    // Appends one entry; the read counters are not touched.
    void addSequence(const char* sample, const char* name, const char* bases, int32_t start, int32_t stop,
                     int32_t weight, int32_t isRef);
    // Splits read query [qstart, qend) at every 'N' and every base below
    // minBaseQual and adds the pieces at least minLength long. quals holds
    // the qualities from qstart on.
    void addRead(Read* read, int32_t qstart, int32_t qend, const char* quals);

    int32_t minLength;
    signed char minBaseQual;
    int32_t maxLength = 0;
    int64_t totalLength = 0;
    int32_t count = 0;
    std::vector<AssemblySequence> sequences;
};
