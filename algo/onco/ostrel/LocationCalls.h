#pragma once

// The calls of one event location of the small-variant detector: the
// reads that count, tumour and normal genotyping (again multi-allelic when
// several ALTs pass), and one record with its statistics per called ALT:
// INFO and FORMAT values, the calling-time filters, the known-site
// look-ups, QUAL and the phaser's note of the call.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "algo/onco/ostrel/EventAlleles.h"
#include "algo/onco/ostrel/LocationStats.h"
#include "algo/onco/ostrel/RegionCalls.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace ostrel {

class TNPhaser;

struct LocationCallSettings {
    int32_t synMode = 0;
    bool hasNormal = false;
    bool given = false;       // a given-alleles reader: every ALT is called
    bool keepOverlap = true;  // overlapping mates were summed; no overlap resolution
    int32_t minMapQualClip = 20;
    double minInitTumorLod = 4, minInitNormalLod = 0.5;
    double minTumorLod = 6.3, minNormalLod = 2.2, minDbsnpNormalLod = 5.5;
    double filterTAltFrac = 0;
    int32_t maxNormalAltCnt = 2;
    double maxNormalAltFrac = 0.03;
    int32_t maxNormalAltQsum = 20;
    bool detectPon = false;
    bool strContraction = true;
    bool entropy = false; // FORMAT HENTROPY
    GenotypeFractions fractions;
    double tumorContaminationFrac = 0, normalContaminationFrac = 0;
    int32_t downsampleMode = 1;
    std::string tumorName, normalName;
};

// What the annotators tell the filters of one record.
struct AlleleAnnotation {
    int32_t ruLen = 0;
    std::string ru;
    int32_t rpaRef = 0, rpaAlt = 0;
    int32_t normalAltQss = 0;
};

// One location as the region hands it over.
struct Location {
    LocationReads at;              // likelihoods: alleles->readLikelihoods
    EventAlleles* alleles = nullptr;
    const std::vector<int32_t>* mates = nullptr; // per clip its mate or -1; null: none
    const char* refAt = nullptr;   // the reference from the location on
    size_t refAvail = 0;           // bases readable at refAt
    double tumorEntropy = 0, normalEntropy = 0;
    TNPhaser* phaser = nullptr;
};

class LocationCaller {
public:
    using AnnotateHook = std::function<void(size_t alt, VCFRecord& record, AlleleAnnotation& out)>;

    explicit LocationCaller(LocationCallSettings settings);

    // Genotypes the location and appends a record and its statistics per
    // called ALT. Allele texts of the records stay valid until newRegion.
    void call(const Location& loc, std::vector<VCFRecord>& records, std::vector<CallStats>& stats);
    // Drops the allele texts of the previous region's records.
    void newRegion() { texts_.clear(); }

    // The pass test of 1-based ALT a against info.
    bool passes(const TNInfo& info, size_t a) const;

    const LocationCallSettings settings;
    VCFCache* dbsnp = nullptr; // loaded over the region by the owner
    std::vector<VCFCache*> cosmic, pons;
    AnnotateHook annotate;

    // Working state of the last location (tests read it).
    TNInfo tnInfo, tnInfoLowMq;
    AltRefCounts counts{}, countsLowMq{};
    std::vector<int32_t> altLengths; // per ALT, 0 once not called
    int numPass = 0, callAltIdx = -1;
    double normalThreshold = 0;
    bool atRisk = false;

private:
    void countingBits(const Location& loc);
    void buildRecord(const Location& loc, size_t a, bool multi, std::vector<VCFRecord>& records,
                     std::vector<CallStats>& stats);
    // Counts the passing ALTs with a non-zero length; the others get 0.
    void countPassing(const char* what, FILE* diagnostics);
    void printRecovered(const Location& loc) const;
    const char* keep(const char* data, size_t len);

    std::vector<std::string> alleleTexts_;
    std::vector<int32_t> links_;
    std::vector<const VCFCache::Event*> found_;
    std::deque<std::string> texts_;
};

// QUAL of a call from its TLOD and NLOD margins (nlodMargin unused
// without a normal).
double callQual(double tlodMargin, double nlodMargin, bool hasNormal);

} // namespace ostrel
