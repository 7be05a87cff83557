#pragma once

#include <string>
#include <vector>

#include "algo/annotator/AlleleCount.h"
#include "readdata/vcf/VCFRecord.h"

class Read;
class VCFHeader;
struct ReadClip;

// What kinds of ALT a site holds, as bits.
enum VariantTypeBits : int {
    kVarSnp = 1,
    kVarIndel = 2,
    kVarMnp = 4,
    kVarBreakend = 8,
};

// What annotators may read about one site. Built by the engine for each
// record; every pointer is borrowed for that record only.
struct AnnotationContext {
    // Callers extend the context with their own fields; their annotators
    // convert it back with a checked cast.
    virtual ~AnnotationContext() = default;

    const char* contig = nullptr;
    int pos = 0; // 0-based
    VcfAllele ref;
    const std::vector<VcfAllele>* alts = nullptr; // length 0: dropped
    double qual = NAN;
    const std::vector<SampleLikelihoods>* sampleLikelihoods = nullptr; // by output column
    const std::vector<Read*>* reads = nullptr;   // pileup, sorted by start; or null
    const std::vector<ReadClip>* clips = nullptr; // realigned clips; or null
    const double* readAlleleLikelihoods = nullptr; // per clip: alts + 1 values, REF first
    const int* readHaplotypes = nullptr; // per clip: its realigned haplotype, negative for none; or null
    const AFResult* afResult = nullptr;
    int refStart = 0, refEnd = 0; // reference window [refStart, refEnd)
    const char* refBases = nullptr;
    const std::vector<std::string>* sampleNames = nullptr;
    const std::vector<int>* inputSampleOf = nullptr;
    const std::vector<int>* outputSampleOf = nullptr;
    int variantType = 0;
    std::vector<std::vector<int>> genotypes; // per output sample: allele counts, empty for no call
    double gqMean = NAN, gqStdev = NAN;
    const VCFHeader* header = nullptr;

    // CHROM, POS, end, REF, the kept ALTs, QUAL (and SVTYPE for breakends).
    void setSite(VCFRecord& record) const;
    // GT, PL, GQ, AD and DP of every sample; fills genotypes, gqMean, gqStdev.
    void setGenotypes(VCFRecord& record);
};
