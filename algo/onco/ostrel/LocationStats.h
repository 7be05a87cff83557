#pragma once

// The tumour and normal statistics of one event location of the
// small-variant detector, from the reads' per-allele likelihoods: the
// contamination downsampling, the normal's genotype, the tumour allele
// fractions, the tumour and normal likelihoods behind TLOD, NLOD and NLODF,
// and the high-confidence read counts of one ALT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/region/SiteReads.h"
#include "readdata/vcf/VCFRecord.h"

namespace ostrel {

// The reads of the location: site.likelihoods holds clips x (nAlt + 1)
// values, column 0 the reference; a read without likelihoods has NaN in
// column 0.
using LocationReads = onco::SiteReads;

struct DownsampleFractions {
    double tumor = 0, normal = 0;
    int32_t mode = 1;
    const char* tumorName = "";
    const char* normalName = "";
};

// Every read of a sample that passes the base filter, fits a haplotype and
// covers the location gets CLIP_PASS_CONTAMINATION unless the sample's
// fraction removes it. alleles: the REF text, then the ALT texts by column;
// likelihoods must hold clips x alleles values (an internal error otherwise).
void applyContaminationDownsample(const LocationReads& at, const std::vector<double>& likelihoods,
                                  const std::vector<std::string>& alleles, const DownsampleFractions& fractions);

// The genotype facts of one read subset.
struct TNInfo {
    int32_t besti = -1, bestj = -1; // the normal's diploid genotype, besti <= bestj
    int32_t count = 0;              // confidently assigned tumour reads (multi-allelic)
    std::vector<double> af;         // per ALT
    std::vector<int32_t> refCount, altCount;
    std::vector<double> tumorGL, normalGL, normalGLF; // nAlt + 1

    void reset(size_t nAlt);
    size_t nAlt() const { return af.size(); }
    // a: 1-based ALT.
    double tlod(size_t a) const { return tumorGL[a] - tumorGL[0]; }
    double nlod(size_t a) const { return normalGL[0] - normalGL[a]; }
    double nlodf(size_t a) const { return normalGLF[0] - normalGLF[a]; }
};

struct GenotypeFractions {
    double minTumorGlFrac = 0;
    double minNormalGlfFrac = 0.2;
    double sigThreshFrac = 0.5;
};

// Fills info (reset to the location's nAlt first) from the reads carrying
// every bit of mask.
void calcTNInfo(const LocationReads& at, int32_t mask, TNInfo& info, bool multiAllelic, const GenotypeFractions& f);

// The high-confidence counts of 0-based ALT alt:
// [0] tumour ALT (ALTHC), [1] tumour REF, [2] normal ALT, [3] normal REF,
// [4] confident normal ALT, [5] confident normal REF, [6] confident tumour
// reads (DPHC), [7] informative normal reads, [8] confident normal reads.
// The tumour counts ignore the mask.
using AltRefCounts = std::array<int32_t, 9>;
void calcAltRefCnt(const LocationReads& at, int32_t mask, size_t alt, AltRefCounts& counts, bool multiAllelic,
                   double sigThreshFrac);

// CLIP_ANNOTATE on every read that covers the location, unless it passed
// the base filter and no haplotype explains it.
void markAnnotated(std::vector<int32_t>& status);

// What the annotators of 0-based ALT alt see: a read without CLIP_ANNOTATE
// gets NaN in column 0 of its row (width columns), and shown lists the ALTs
// with every other one at length 0.
void hideFromAnnotators(std::vector<double>& likelihoods, size_t width, const std::vector<int32_t>& status,
                        const std::vector<std::string>& alts, size_t alt, std::vector<VcfAllele>& shown);

} // namespace ostrel
