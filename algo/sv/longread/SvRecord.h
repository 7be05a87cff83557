#pragma once

// The VCF record of one call: its SV type and size from the consensuses
// against the span of its breakends, allele fractions, genotype, one of
// three REF/ALT forms and, for calls of two haplotypes, physical phasing.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SvCandidate.h"
#include "readdata/ref/Contig.h"

enum SvType : int32_t {
    kSvIns = 0,
    kSvDel = 1,
    kSvInv = 2,
    kSvBnd = 3,
    kSvDup = 4,
    kSvLink = 5,
    kSvLongDel = 6,
};
const char* svTypeText(int32_t type);

// What became of a call.
enum class SvRecordVerdict {
    Written,
    NotCalled, // not a call (no split flag)
    Rejected,  // too small, too rare or too shallow
    Malformed, // no consensus, or not one allele depth per ALT besides the reference
};

// Reference bases [start, end) of a contig, upper case (cut at its end).
using SvRefReader = std::function<std::string(int32_t tid, uint32_t start, uint32_t end)>;

struct SvRecordLine {
    std::string text;   // the whole line with its line feed
    uint32_t start = 0; // index entry, 0-based half-open: POS to END
    uint32_t end = 0;
};

// Type and size of a call: SIG_BND and size 0 when no consensus decides.
std::pair<int32_t, int32_t> svTypeAndSize(const DiveZadaRE::Param& p, const SVCalledCandidate& c);

// Genotype alleles of the fractions (reference first): the called ones
// (fraction at least minAf); of more than two the two highest, the lower
// index first among equals; in increasing order.
std::pair<int32_t, int32_t> svGenotype(const std::vector<double>& fractions, double minAf);

// The line of a call, when it is one; the trace of debug 2 included.
SvRecordVerdict formatSvRecord(const DiveZadaRE::Param& p, const SVCalledCandidate& c,
                               const std::vector<Contig>& contigs, const SvRefReader& ref, SvRecordLine& line);

// Equal in the eight candidate fields and the alleles: written once.
bool sameCall(const SVCalledCandidate& a, const SVCalledCandidate& b);
