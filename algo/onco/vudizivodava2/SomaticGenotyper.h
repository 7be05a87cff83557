#pragma once

// Genotyping of one active region of the tumour-normal caller: the events of
// the haplotypes become site alleles per position, the read likelihoods per
// haplotype become likelihoods per allele (per read and per fragment), and
// the tumour, normal and normal-artifact log odds decide which alleles are
// written. Records get GT, AF, PON and POPAF here; the annotators fill the
// rest through a hook, and the phaser links the region's records.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/onco/model/SomaticLikelihoodModel.h"
#include "algo/onco/region/RegionDriver.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace onco {

// Status bits of a clip per position, besides the two kept across positions.
enum SitewiseClipStatus : int32_t {
    CLIP_OVERLAPS_SITE = 4,
    CLIP_KEPT_BY_DOWNSAMPLE = 8,
    CLIP_ANNOTATED = 0x80,
};

struct SomaticGenotypeSettings {
    std::string algoName = "VUdizivodava2"; // names the germline error
    bool independentMates = false;          // off: mates count once, as a fragment
    bool phasing = true;
    bool callGermlineSites = false;         // no normal test at all
    double minTumorLod = 3.0;
    float minNormalLod = 2.2f;              // single precision, as parsed
    double defaultAfTumorNormal = 1e-6;     // POPAF of an allele the resource lacks
    double defaultAfTumorOnly = 5e-8;
    double tumorContaminationFrac = 0;
    double normalContaminationFrac = 0;
    int32_t downsampleMode = 1;
    int32_t tumorSample = -1; // read-group sample indices; normal -1 without one
    int32_t normalSample = -1;
    std::string tumorName, normalName; // the VCF columns
};

// One alternate allele of a site. len 0: not (or no longer) reported.
struct SomaticSiteAllele {
    const char* data = nullptr;
    int32_t len = 0;
    int32_t appended = 0; // reference bases added to reach the site's REF
    bool given = false;
    std::vector<int32_t> haplotypes;
};

// The read name hash that places names in the fragment map; names are
// compared, so two names with one hash stay apart.
struct ReadNameHash {
    size_t operator()(std::string_view s) const
    {
        int64_t h = 0;
        for (char c : s) h = h * 131 + static_cast<signed char>(c);
        return static_cast<size_t>(h);
    }
};

// Reads of one name joined into fragments. For each clip its fragment row
// (index into rows, -1: none, given to a group's first read) and the
// fragment's span [spanStart, spanEnd).
struct Fragments {
    std::vector<int32_t> rowOf;
    std::vector<double> rows; // nHaplotypes per fragment, log10
    std::vector<int64_t> spanStart, spanEnd;
};

// Groups the clips whose likelihood row is scored by read name; hash only
// places names in the map.
void groupFragments(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHaplotypes,
                    Fragments& out, const std::function<size_t(std::string_view)>& hash = ReadNameHash());

// Whether (germline REF, ALT) and (site REF, ALT) are one variant: equal,
// or equal once the shorter pair gets the longer REF's extra suffix.
bool sameVariant(std::string_view germRef, std::string_view germAlt, std::string_view siteRef,
                 std::string_view siteAlt);

// A germline AF text as a frequency; false when it is not a positive finite
// number (the allele keeps its default then).
bool parseFrequency(std::string_view text, double& out);

class SomaticGenotyper {
public:
    // Called once per record before phasing: the record, the site's
    // position and REF, the site alleles as the record sees them (length 0
    // where not written) and the per-read allele matrix (alleles + 1
    // columns, a NaN first entry where a read does not count).
    using AnnotateHook = std::function<void(VCFRecord& record, uint32_t pos, const VcfAllele& ref,
                                            const std::vector<VcfAllele>& alts, const double* readAlleles)>;

    explicit SomaticGenotyper(SomaticGenotypeSettings settings);

    // Genotypes the event positions in [from, to) of the call and appends the
    // region's records, with ECNT and phasing, to records. The germline
    // resource's AF/ALT mismatch throws RuntimeError.
    void genotype(RegionCall& call, uint32_t from, uint32_t to, std::vector<VCFRecord>& records);

    const SomaticGenotypeSettings settings;
    const char* contig = "";
    // The reference around the region: given-only events take their REF here.
    uint32_t refStart = 0;
    const char* refBases = nullptr;
    size_t refLength = 0;
    VCFCache* germline = nullptr; // loaded over the region by the owner
    std::string germlinePath;
    std::vector<VCFCache*> pons;
    AnnotateHook annotate;
    FILE* diagnostics = stderr;
    // Fits that stopped at their iteration cap, for the end-of-run warning.
    SomaticFitWorkspace workspace;

    // Working state of the current position (tests read it).
    std::vector<SomaticSiteAllele> site;
    std::vector<double> readAlleles;     // clips x (site + 1)
    std::vector<double> fragmentAlleles; // the same, from fragments
    std::vector<double> tlod, nlod, nalod;

private:
    // One position; false when it yields no record.
    bool genotypeAt(RegionCall& call, uint32_t p, const std::vector<GivenAllele>& list,
                    std::vector<VCFRecord>& records);
    void collectAlleles(uint32_t p, const std::vector<GivenAllele>& list);
    void fillAlleleRows(const RegionCall& call, uint32_t p);
    void downsample(const RegionCall& call);
    void computeLods(const RegionCall& call);
    void setAlleleFractions(VCFRecord& record, const RegionCall& call, const std::vector<int32_t>& emitted);
    void setPopulationFrequencies(VCFRecord& record, const std::vector<int32_t>& emitted);
    const double* lodMatrix() const;

    size_t nHaplotypes = 0;
    size_t width = 0; // site alleles + 1
    const char* siteRef = nullptr;
    int32_t siteRefLen = 0;
    std::vector<int32_t> refHaplotypes;
    std::vector<char> hasEvent;
    std::vector<char> alleleBuffer;
    size_t bufferUsed = 0;
    const std::vector<GivenAllele>* givenHere = nullptr;
    Fragments fragments;
    std::vector<double> rows, linear, prior, alpha;
    std::vector<VcfAllele> alts;
    std::vector<const VCFCache::Event*> events;
    std::vector<std::string_view> altItems, afItems;
};

} // namespace onco
