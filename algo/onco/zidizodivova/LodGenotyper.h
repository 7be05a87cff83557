#pragma once

// Genotyping of one active region of the older tumour-normal caller: per
// position the haplotypes' events become site alleles, the read-versus-
// haplotype likelihoods become per-allele likelihoods, overlapping mates
// count once, and a tumour LOD (allele at its read fraction against
// reference) and a normal LOD (reference against heterozygous) decide the
// one called allele. Filters are decided here, at calling time; the
// annotators fill the rest through a hook, and the region's records get the
// event distances and the multi-event filters at its end.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/region/RegionDriver.h"
#include "algo/onco/region/SiteReads.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace onco {

class LodPowerTable;

// Per-position bits of a clip's status word, besides the two the region
// road sets (CLIP_PASS_BASE_FILTER, CLIP_PASS_MODEL_FILTER).
enum LodClipStatus : int32_t {
    kLodNearSite = 4,     // the read lies near the position
    kLodKept = 8,         // survived contamination downsampling
    kLodCounted = 0x40,   // counts for the likelihoods and allele counts
    kLodAnnotated = 0x80, // handed to the annotators
};

struct LodGenotypeSettings {
    float minInitTumorLod = 4.0f;
    double minInitNormalLod = 0.5;
    float minTumorLod = 6.3f;
    double minNormalLod = 2.2;
    float minDbsnpNormalLod = 5.5f;
    double filterTAltFrac = 0;
    int32_t maxNormalAltCnt = 1;
    double maxNormalAltFrac = 0.03;
    int32_t maxNormalAltQsum = 20;
    bool strandBias = false;
    float minStrandBiasLod = 2.0f;
    float minStrandBiasPower = 0.9f;
    bool strContraction = true;
    bool clusteredReadPosition = false;
    double minPirMedian = 10, minPirMad = 3;
    bool detectPon = false;
    double tumorContaminationFrac = 0, normalContaminationFrac = 0;
    int32_t downsampleMode = 1;
    bool phasing = true;
    int32_t tumorSample = -1, normalSample = -1; // read-group sample indices
    std::string tumorName, normalName;           // the VCF columns
};

// What the record's filters and the region end need of one record.
struct CallSummary {
    double tumorAF = 0;
    int32_t normalAltCount = 0;
    double normalAF = 0;
    int32_t normalAltQualSum = 0;
    int32_t repeatUnitLength = 0;
    std::string repeatUnit;
    int32_t refRepeatCount = 0, altRepeatCount = 0;
    double medianLeftOffset = -1, medianRightOffset = -1, madLeftOffset = -1, madRightOffset = -1;
    std::set<std::string> filters; // in name order
};

// One alternate allele of a position; len 0 once it is not the called one.
struct LodSiteAllele {
    const char* data = nullptr;
    int32_t len = 0;
    int32_t appended = 0; // reference bases added to reach the site's REF
};

// What the annotation of one record is handed.
struct LodSite {
    uint32_t pos = 0;
    VcfAllele ref;     // the record's REF, from the reference window
    VcfAllele siteRef; // the longest REF among the position's events
    int32_t calledAllele = 0; // among the site alleles, from 0
    const std::vector<LodSiteAllele>* alleles = nullptr;
    const std::vector<LodAlleleEvent>* events = nullptr;
    const std::vector<double>* readAlleles = nullptr; // clips x (alleles + 1)
    const std::vector<int32_t>* flags = nullptr;
};

class LodGenotyper {
public:
    using AnnotateHook = std::function<void(VCFRecord& record, const LodSite& site, CallSummary& summary)>;

    explicit LodGenotyper(LodGenotypeSettings settings);

    // Genotypes the event positions in [from, to) of the call and appends
    // the region's records, finished (FILTER, ECNT, event distances,
    // phasing), to records; the call's phase-set counter grows by the
    // phased span.
    void genotype(RegionCall& call, uint32_t from, uint32_t to, std::vector<VCFRecord>& records);

    const LodGenotypeSettings settings;
    const char* contig = "";
    uint32_t refStart = 0; // the reference window
    const char* refBases = nullptr;
    size_t refLength = 0;
    VCFCache* dbsnp = nullptr; // each loaded over the region by the owner
    std::vector<VCFCache*> cosmic, pons;
    const LodPowerTable* power = nullptr; // strand-bias power; required with strandBias
    AnnotateHook annotate;
    FILE* diagnostics = stderr;
    // Called once when a region's diagnostic level asks for the per-read
    // lines of the annotators.
    std::function<void()> annotatorDiagnosticsOn;

    // Working state of the current position (tests read it).
    std::vector<LodSiteAllele> site;
    std::vector<LodAlleleEvent> calledEvents;
    std::vector<std::vector<int32_t>> haplotypeLists; // [0] the reference allele's
    std::vector<double> readAlleles; // clips x (site + 1)
    std::vector<int32_t> links;      // mate links, rewritten per position
    std::vector<double> af, tlod, nlod;
    std::vector<CallSummary> summaries; // of the region's records

private:
    bool genotypeAt(RegionCall& call, uint32_t p, std::vector<GivenAllele>& list, std::vector<VCFRecord>& records);
    void collectAlleles(const RegionCall& call, uint32_t p, std::vector<GivenAllele>& list);
    void downsample(const RegionCall& call);
    void removeOverlap(const RegionCall& call, uint32_t p);
    void computeLods(const RegionCall& call);
    bool germlineAtRisk(uint32_t p, bool debug);
    void strandTest(const RegionCall& call, VCFRecord& record, CallSummary& summary, int c);
    void annotateDbsnp(VCFRecord& record, uint32_t p, int c);
    void finishRegion(size_t first, std::vector<VCFRecord>& records);
    void printRead(size_t r, const RegionCall& call, const char* prefix) const;
    void printAlleleRow(size_t r) const;
    bool isTumor(const Read* read) const;

    size_t nHaplotypes = 0;
    size_t width = 0; // site alleles + 1
    const char* siteRef = nullptr;
    int32_t siteRefLen = 0;
    std::vector<char> hasEvent;
    std::vector<char> alleleBuffer;
    size_t bufferUsed = 0;
    std::vector<const VCFCache::Event*> found;
    std::vector<int32_t> bestOfRead;
    std::vector<char> informative;
};

} // namespace onco
