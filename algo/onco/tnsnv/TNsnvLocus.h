#pragma once

// The pileup caller's per-window records and per-locus judgement: what the
// window passes count for each position, the pileup elements of the
// surviving candidates, and the evidence and rejection reasons of each
// alternate allele. The pure pieces are free functions so that they can be
// checked on hand-made pileups.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/DiploidModel.h"

class Read;

namespace tnsnv {

// LocusRecord::flags
enum LocusFlag : uint8_t {
    kDbsnpSite = 0x1,
    kCosmicSite = 0x2,
    kPonSite = 0x4,
    kCovered = 0x8,
    kTouched = 0x10,
};

// Allele statuses (screens and judgement).
enum AlleleStatus : int32_t {
    kCandidate = 0,
    kReference = 1,
    kLowFraction = 2,
    kLowLod = 4,
    kNoFinalRead = 8,
    kNoSupport = 0x10,
};

// PileupElement::flags
enum PileupFlag : uint32_t {
    kTumorRead = 0x1,
    kForward = 0x2,
    kReverse = 0x4,
    kKept = 0x8, // survived mate-overlap resolution
    kQualOk = 0x10,
    kMapqOk = 0x20,
    kNotNoisy = 0x40,
    kHasBase = 0x80,
    kNearDeletion = 0x100,
    kNearInsertion = 0x200,
};
inline constexpr uint32_t kQualMask = 0x98;  // kept, quality, base
inline constexpr uint32_t kDepthMask = 0xb8; // and mapping quality
inline constexpr uint32_t kFinalMask = 0xf8; // and not noisy

// Rejection reasons, in bit order.
inline constexpr int kReasons = 12;
extern const char* const kReasonNames[kReasons];
enum Reason : int32_t {
    kFstarTumorLod = 0x1,
    kNearbyGapEvents = 0x2,
    kPossibleContamination = 0x4,
    kGermlineRisk = 0x8,
    kNormalLod = 0x10,
    kAltAlleleInNormal = 0x20,
    kClusteredReadPosition = 0x40,
    kStrandArtifact = 0x80,
    kPoorMappingMapq0 = 0x100,
    kPoorMappingAltMapq = 0x200,
    kSeenInPanelOfNormals = 0x400,
    kTriallelicSite = 0x800,
};

struct LocusRecord {
    int32_t position;
    int32_t debugLevel;
    char refBase;
    uint64_t tumorCount[4];
    const char* dbsnpId;
    const char* ponInfo; // INFO column of the panel-of-normals event
    uint64_t normalDepth;
    uint64_t tumorDepth;
    uint64_t tumorQ20, normalQ20;
    double altFraction[4];
    double initLod[4];
    int32_t alleleStatus[4];
    uint8_t flags;
};

struct PileupElement {
    uint32_t flags;
    double errorProbability;
    const Read* read;
    uint8_t base;
    uint8_t quality;
};

struct AlleleResult {
    int32_t status = 0;
    int32_t failureFlags = 0;
    double tumorF = 0;
    double tumorGenotypeLod = 0;
    double tLodFstar = 0, score = 0, contaminantLod = 0;
    uint64_t finalDepth = 0, tAltCount = 0, tRefCount = 0, tAltSum = 0, tRefSum = 0;
    double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
    uint8_t tRefMaxMapq = 0, tAltMaxMapq = 0;
    char altBase = 'N';
    double forwardF = 0, tLodFstarForward = 0, reverseF = 0, tLodFstarReverse = 0;
    double powerPositive = 0, powerNegative = 0;
    uint64_t strandBiasCounts[4] = {0, 0, 0, 0};
    uint64_t nAltCount = 0, nRefCount = 0, nAltSum = 0, nRefSum = 0;
    double normalF = 0, initNLod = 0, normalLodMargin = 0;
    int32_t normalBestGt = 0;
};

struct LocusEvaluation {
    int32_t position = 0;
    char refBase = 'N';
    const char* dbsnpId = nullptr;
    const char* ponInfo = nullptr;
    uint8_t flags = 0;
    int32_t tDelCount = 0, tInsCount = 0;
    uint64_t tumorDepth = 0, normalDepth = 0;
    uint64_t tumorQ20 = 0, normalQ20 = 0;
    uint64_t tumorKeptBases = 0, normalKeptBases = 0;
    uint64_t tumorQualOk = 0, normalQualOk = 0;
    uint64_t tumorMapq0 = 0, normalMapq0 = 0;
    uint64_t tumorNoisy = 0, normalNoisy = 0;
    uint64_t totalReads = 0, mapq0Reads = 0;
    uint64_t tumorSupport[4] = {0, 0, 0, 0};
    uint64_t normalCount[4] = {0, 0, 0, 0}, normalSum[4] = {0, 0, 0, 0};
    double power = 0, tumor_power = 0, normal_power = 0, normal_power_nsp = 0, normal_power_wsp = 0;
    AlleleResult alleles[4];
};

// The thresholds the rejection rules read.
struct RuleSettings {
    bool detect_pon = false;
    bool hasNormal = true;
    double contaminationFloor = 0;
    double min_tumor_lod = 6.3f;
    int32_t max_indel = 3;
    double min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = 2.2f;
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    double min_pir_median = 10, min_pir_mad = 3;
    double min_strand_bias_power = 0.9f, min_strand_bias_lod = 2.0f;
    float max_mapq0_frac = 0.5f;
    uint8_t max_alt_mapq = 20;
};

// The failure bits of one evaluated allele (all but triallelic_site).
int32_t rejectionFlags(const RuleSettings& s, const LocusEvaluation& e, const AlleleResult& a);

// Reason names of flags in bit order joined by sep; empty when none.
std::string reasonText(int32_t flags, char sep);

// Name -> index table over a reused slot array; names are compared, the
// hash only places them.
class NameIndex {
public:
    using Hash = uint64_t (*)(const char*);
    static uint64_t defaultHash(const char* name);
    explicit NameIndex(Hash h = defaultHash) : hash_(h) {}
    // Empties the table with room for n names.
    void reset(size_t n);
    // The slot of name: its value is -1 when the name is absent; assign an
    // index to add it. nameOf(index) gives the name an index stands for.
    template <class NameOf>
    int32_t& slot(const char* name, NameOf nameOf);
    // Forgets the name whose slot this is.
    static void forget(int32_t& s) { s = kGone; }

private:
    static constexpr int32_t kEmpty = -1, kGone = -2;
    Hash hash_;
    std::vector<int32_t> slots_; // only the first size_ are in use
    size_t size_ = 0;
    int32_t spare_ = kEmpty;
};

template <class NameOf>
int32_t& NameIndex::slot(const char* name, NameOf nameOf)
{
    const size_t mask = size_ - 1;
    size_t i = static_cast<size_t>(hash_(name)) & mask;
    int32_t* reuse = nullptr;
    for (size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
        int32_t& s = slots_[i];
        if (s == kEmpty) {
            int32_t& at = reuse ? *reuse : s;
            at = kEmpty;
            return at;
        }
        if (s == kGone) {
            if (!reuse) reuse = &s;
            continue;
        }
        if (std::strcmp(nameOf(s), name) == 0) return s;
    }
    if (reuse) {
        *reuse = kEmpty;
        return *reuse;
    }
    spare_ = kEmpty; // never reached: the table keeps twice the room it needs
    return spare_;
}

// Mate overlap at one locus: every element gets kKept, then the mates of one
// name are resolved to at most one kept element (see the rules in the code).
void resolveMateOverlap(std::vector<PileupElement>& pileup, int refCode, bool discordance, NameIndex& names);

// Sum over elements carrying all of mask of log10 P(b | f) - R[ref][alt][b][q].
double pileupLod(const BaseTables& t, const std::vector<PileupElement>& pileup, uint32_t mask, int ref, int alt,
                 double f);
// The log10 ratio one base adds for one alternate at fraction f.
double baseLod(const BaseTables& t, int ref, int alt, int base, int q, double f);

struct GenotypeTriple {
    double homRef, het, homAlt;
};
GenotypeTriple genotypeTriple(const double* gl, int ref, int alt);
int bestGenotype(const double* gl);
double log10Sum2(double a, double b);
inline int genotypeIndex(int a, int b) { return a < b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

// The sum of the values of the INFO key AC (0 when absent).
int64_t observedInNormals(const char* info);

} // namespace tnsnv
