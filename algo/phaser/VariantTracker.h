#pragma once

// The variant phaser's front half: its variant record, the queue of selected
// variants waiting to be cut into regions, the per-engine tracker of
// coverage, candidate sites and read spans, the selection rules for VCF
// records and the region cut. Positions are 0-based, half-open, unsigned
// 32-bit.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/VCFCache.h"

// One variant or candidate site; single-base alleles only.
struct VcfEvt {
    // In candidate lists: a pileup candidate, a selected VCF variant, or both.
    // Copies queued for region cutting carry 0; later steps add tag bits.
    enum Flag : uint8_t { kPileup = 1, kVcf = 2 };

    const char* chr = nullptr; // borrowed from the run's contig table
    uint32_t pos = 0;
    char ref = 0;
    uint8_t flags = 0;
    std::string alts; // one character per alternate base, in order

    bool operator==(const VcfEvt&) const = default;
};

// A selected VCF variant waiting for region cutting.
struct PendingEvt {
    VcfEvt evt;
    uint32_t span_s = 0; // smallest start of the reads covering it, at most pos
    uint32_t span_e = 0; // largest end of those reads, at least pos + 1
    int link = 0;        // those reads that also reach the previously queued variant
};

// What a locus pass counts at one position.
struct LocusCounts {
    uint32_t good = 0;       // bases of quality 10 or more
    uint32_t bases[5] = {};  // good bases by code: A, C, G, T, other
    uint32_t mismatches = 0; // good bases unlike the reference base
    uint32_t deletions = 0;  // reads with this position deleted

    bool operator==(const LocusCounts&) const = default;
};

// Good bases a position needs before it can be a pileup candidate.
inline constexpr uint32_t kMinCandidateDepth = 10;
// Base quality a base needs to count as good.
inline constexpr int kMinGoodBaseQual = 10;

// The pileup-candidate rule: true, with ref and alts set, when the position
// is a candidate site. Reference bases other than A, C, G, T never make one:
// a site must name a real base to be phased or written.
bool pileupCandidate(const LocusCounts& c, char refBase, char& ref, std::string& alts);

// Coverage, candidate sites and read spans of one engine from `start` on.
// Coverage is kept in one buffer whose front is dropped by index, so that
// trimming and growing allocate only while the buffer grows.
class ReadVariantTracker {
public:
    struct ReadSpan {
        uint32_t start = 0;
        uint32_t end = 0;    // exclusive
        int32_t readlen = 0; // the read's sequence length

        bool operator==(const ReadSpan&) const = default;
    };

    uint32_t getStart() const { return start_; }
    void setStart(uint32_t start) { start_ = start; }
    uint32_t bufferEnd() const { return start_ + static_cast<uint32_t>(coverage_.size() - head_); }
    // Positions held.
    uint32_t length() const { return bufferEnd() - start_; }
    // Reads covering pos; 0 outside the buffer.
    uint32_t coverageAt(uint32_t pos) const;
    // Grows the buffer to end at `end` (new counts 0), then stores the counts
    // of [from, from + n); from must not be below the start.
    void storeCoverage(uint32_t from, const uint32_t* counts, uint32_t n);

    // Drops what lies before x (everything when x is beyond the buffer end);
    // nothing when x is not beyond the start.
    void trimTo(uint32_t x);
    // The spans overlapping [a, b), in order.
    void queryReadSpans(uint32_t a, uint32_t b, std::vector<ReadSpan>& out) const;
    // Start of the first span overlapping [pos, pos + 1); false when none.
    bool firstSpanAt(uint32_t pos, uint32_t& spanStart) const;
    // Empties everything; the caller sets the start.
    void resetTracker();

    std::deque<VcfEvt> candidateEvts;          // candidate sites from the start on
    std::deque<ReadSpan> readSpans;            // reads seen, in start order
    size_t coverageCapacity() const { return coverage_.capacity(); }

private:
    uint32_t start_ = 0;
    std::vector<uint32_t> coverage_; // counts from index head_ on
    size_t head_ = 0;
};

// Variant parsing of one VCF record: single-character REF, ALT "." or
// single-character alleles joined by ",", read in upper case. False for any
// other shape.
bool parseVcfEvt(VcfEvt& evt, const VCFCache::Event& event);
// The first sample's GT value (a view into the event's line); empty
// without one.
std::string_view getGT(const VCFCache::Event& event);
// The two allele numbers of an unphased diploid GT ("0/1", "1/2"); false
// for any other shape, a missing allele ("./1") included.
bool gtAlleles(std::string_view gt, int32_t alleles[2]);
// Heterozygous genotype written with "/", both alleles called, and at most
// two ALTs.
bool isHetGT(const VcfEvt& evt, const VCFCache::Event& event);
// The selection rule for phasing (evt parsed from the record): null when
// the record is taken, else why not ("ev assign", "no alt", "filter",
// "GT"). Records it skips are written with the genotype they came with.
const char* selectRecord(VcfEvt& evt, const VCFCache::Event& event);

// Takes the next region of pending variants (out: its variants in order and
// its read span) and removes them from the queue; false when none is ready.
// bufferEnd: where the locus pass has got to; a candidate region whose reads
// reach beyond it waits, unless final.
bool nextRegion(std::deque<PendingEvt>& pending, uint32_t bufferEnd, int maxRegionSize, int maxRegionVars,
                int minRegionLink, bool final, std::vector<VcfEvt>& region, uint32_t& spanStart, uint32_t& spanEnd);
