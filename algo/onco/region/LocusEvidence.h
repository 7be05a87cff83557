#pragma once

// The staged active-locus evidence of the likelihood-ratio tumour-normal
// detectors: per range, tumour counts, the non-reference fraction, the
// tumour log-odds at the candidates and the normal's log-odds at the
// survivors, each pass visiting only what the previous one kept. The
// engines own the reads and the reference; this part owns the per-range
// work areas, which keep their storage from range to range.

#include <cstdint>
#include <vector>

class Read;

namespace onco {

// Evidence of one position of a range.
struct LocusRecord {
    int32_t tumorRef = 0, tumorNonRef = 0;
    double tumorFraction = 0;
    double tumorRefLogLik = 0, tumorAltLogLik = 0, tumorLod = 0;
    double normalHomRefLogLik = 0, normalHetLogLik = 0, normalLod = 0;
    int32_t normalRef = 0, normalNonRef = 0;
    int32_t depth = 0;
    int32_t marks = 0; // bit 0: a normal read covers it; bits 1-16: its diagnostic level
};

// Why a position is not an active locus (0 is active).
enum LocusFlag : int32_t {
    kNotACGT = 0x01,
    kLowFraction = 0x02,
    kLowTumorLod = 0x04, // replaces the flags
    kNoTumorBase = 0x08,
    kNormalEvidence = 0x10,
};

// The thresholds of the passes.
struct LocusRules {
    int32_t tumorSample = -1;
    int32_t minMapQual = 20;   // tumour reads below it are not counted
    int32_t minBaseQual = 10;  // a base counts above it; deletions count below 30
    double minTumorAlleleFrac = 0;
    double minInitTumorLod = 4.0;
    double minNormalLodActive = 1.0;
    int32_t maxNormalAltActive = 4;
    double maxFisherPv = 0;    // in (0, 1): the alternative count needs a Fisher p-value at least this
    bool haveNormal = false;   // a normal sample was named
    bool skipNormal = false;   // the normal passes do not run
};

class LocusEvidence {
public:
    explicit LocusEvidence(const LocusRules& rules) : lociRules(rules) {}

    // Clears the work areas for [lo, hi); ref holds the range's bases.
    void prepareLoci(uint32_t lo, uint32_t hi, const char* ref);
    // All passes in order (the normal's unless skipped).
    void judgeLoci(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);

    void lociCalcSingleRead1(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);
    void selectCandidates(uint32_t lo, uint32_t hi);
    void lociCalcSingleRead2(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);
    void selectLodCandidates(uint32_t lo, uint32_t hi);
    void lociCalcSingleRead3(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads);
    void checkNormal(uint32_t lo, uint32_t hi);

    // The "At locus" lines of positions with level bit 0x40 inside mask.
    void reportLoci(const char* contig, uint32_t lo, uint32_t hi, const char* mask) const;

    LocusRules lociRules;
    std::vector<LocusRecord> lociRecords;
    std::vector<int32_t> locusFlags;
    std::vector<int32_t> candidateCounts, candidates, lodCandidateCounts, lodCandidates;
    bool debugRange = false; // some position carries a diagnostic level (set by the engine)

private:
    template <class See>
    void walkRead(Read& read, uint32_t lo, uint32_t hi, See&& see) const;

    const char* rangeRef = nullptr;
    std::vector<double> altTerms; // per position: the alternative model's R and N terms
};

} // namespace onco
