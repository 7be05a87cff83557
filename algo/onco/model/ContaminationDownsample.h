#pragma once

// Contamination downsampling of one sample's reads at one site: each read is
// assigned to the allele it clearly supports, the counts to drop per allele
// are chosen so that what remains looks least like a mixture, and the reads
// to drop are picked first-come or by a seeded generator (reproducible for
// the same input). Reads that stay get kDownsampleKept in their flags.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ReadClip;

namespace onco {

// The flag bit of a read kept by the downsampling.
inline constexpr int32_t kDownsampleKept = 8;

// One site allele: its text (diagnostics only) and its column in the
// likelihood matrix (0 the reference).
struct DownsampleAllele {
    std::string text;
    int32_t column = 0;
};

struct DownsampleSettings {
    int32_t mask = 7;            // a read is eligible when its flags hold every bit of mask
    bool tumor = true;           // eligible: reads of the tumour sample, else reads of any other
    int32_t tumorSample = -1;    // read-group sample index of the tumour
    double tieTolerance = 1e-4;  // likelihoods closer than this do not order two alleles
    int32_t mode = 1;            // 0 drops the first reads of an allele, else a seeded choice
    double fraction = 0;         // the sample's contamination fraction
    FILE* diagnostics = nullptr; // the diagnostic lines, or null for none
    const char* sampleName = ""; // the sample the lines name
};

// log10Likelihoods: read-major, flags.size() reads by alleles.size() columns.
// clips: one per read (their reads give the sample and the diagnostic
// names). Sets kDownsampleKept in the flags of every eligible read that
// stays; other flags are untouched. With fewer than two alleles every
// eligible read stays. Throws InvalidArgument when the sizes disagree.
void contaminationDownsample(const std::vector<double>& log10Likelihoods, const std::vector<ReadClip>& clips,
                             std::vector<int32_t>& flags, const std::vector<DownsampleAllele>& alleles,
                             const DownsampleSettings& settings);

// One site of a tumour-normal pair: each sample with a contamination
// fraction is downsampled as above; every eligible read of a sample without
// one is kept. alleles: the reference first, then the ALTs in any order
// (sorted by text here, as the diagnostics list them).
struct PairDownsample {
    int32_t mask = 7;
    int32_t tumorSample = -1;
    int32_t mode = 1;
    double tumorFraction = 0;
    double normalFraction = 0;
    const char* tumorName = "";
    const char* normalName = "";
    double tieTolerance = 1e-4;  // see DownsampleSettings
    FILE* diagnostics = nullptr; // each sample's diagnostic lines, or null
};
void downsamplePair(const std::vector<double>& log10Likelihoods, const std::vector<ReadClip>& clips,
                    std::vector<int32_t>& flags, std::vector<DownsampleAllele> alleles, const PairDownsample& pair);

// The pair settings of a caller's genotyper settings (the callers name these
// fields alike).
template <class GenotyperSettings>
PairDownsample pairDownsampleOf(const GenotyperSettings& g, int32_t mask)
{
    PairDownsample p;
    p.mask = mask;
    p.tumorSample = g.tumorSample;
    p.mode = g.downsampleMode;
    p.tumorFraction = g.tumorContaminationFrac;
    p.normalFraction = g.normalContaminationFrac;
    p.tumorName = g.tumorName.c_str();
    p.normalName = g.normalName.c_str();
    return p;
}

}  // namespace onco
