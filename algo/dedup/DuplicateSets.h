#pragma once

// Which reads of one step of the marking pass are duplicates. Every
// fragment gets a signature: a pair signature for a read pair (both reads
// in the step, or one of them known from the score file), a read signature
// for a read handled alone. In every run of equal signatures all but the
// last, the best by score and the tie-breaks, are marked.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/DedupScore.h"
#include "algo/dedup/MateFix.h"
#include "algo/dedup/UmiContext.h"

class ReadFileHeader;
class thread_coop;

struct PairSignature {
    int32_t library = 0;
    int32_t mateContigOffset = 0; // mate contig index minus the step's
    int32_t left5 = 0;
    int32_t right5 = 0;
    int32_t score = 0;            // both ends
    int32_t order = 0;            // of the left end
    Read* left = nullptr;         // none when known only from the score file, or not at all
    Read* right = nullptr;
    uint8_t orientation = 0;      // bit 0 left reverse, bit 1 right reverse
    uint8_t mapped = 0;           // consensus mode only
    uint8_t strand = 0;           // consensus mode only (the duplex rule's byte)
    uint8_t duplicate = 0;
    uint8_t lone = 0;             // the mate's facts are missing: never marks, never marked
};

struct ReadSignature {
    int32_t library = 0;
    int32_t fivePrime = 0;
    int32_t score = 0;
    int32_t order = 0;
    uint8_t reverse = 0;
    uint8_t mapped = 0;     // consensus mode only
    uint8_t strand = 0;     // consensus mode only
    uint8_t duplicate = 0;
    uint8_t mateMapped = 0; // has a mate contig and the mate is mapped: never marked
    Read* read = nullptr;
};

// Library of every read group: LB values in order of first appearance, the
// empty name for read groups without one.
struct LibraryMap {
    std::map<std::string, int32_t> index;
    std::vector<std::string> names;
    std::vector<int32_t> ofReadGroup;
};
void buildLibraryMap(const ReadFileHeader& header, LibraryMap& map);

// Pair order: the kept signature of a run sorts last.
bool pairSignatureLess(const PairSignature& x, const PairSignature& y, bool nameOrder, bool ignoreScore);
bool readSignatureLess(const ReadSignature& x, const ReadSignature& y, bool nameOrder, bool ignoreScore);

// Optical duplicates in one duplicate set (n >= 2): reads of one read group
// and tile whose names' x:y lie within distance of each other form a
// cluster; each cluster beyond its first read counts.
int64_t countOpticalDuplicates(const PairSignature* sigs, size_t n, uint32_t start, uint32_t from, uint32_t end,
                               int32_t distance);

// One marking step. Its per-read working lists are kept between steps.
class DuplicateMarker {
public:
    struct Step {
        const DedupParams* params = nullptr;
        const MateInfoBase* mates = nullptr;
        uint32_t start = 0, from = 0, end = 0; // accounted: start in [start, end), end after from
        uint32_t mask = 0;                     // tested against the flags word
        const std::vector<int32_t>* libraryOfReadGroup = nullptr;
        int32_t opticalDistance = 0;           // pixels; below 1: no optical counting
        MateFixMap* fixMap = nullptr;          // mate-fixing mode
        // UMI mode: signatures carry mapped and strand bytes, equal
        // signatures become read families for the context (its copy for this
        // engine) instead of duplicates, and every record of the output
        // region goes to consensusOut.
        UmiContext* umi = nullptr;
        ConsensusOutput* consensusOut = nullptr;
        thread_coop* pool = nullptr;
    };

    // Adds the step's duplicates to dups (empty at the start of a step: the
    // duplicates it holds are counted) and its counts to counters and the
    // optical histograms (grown to the libraries met).
    void markLocusDuplicates(const Step& step, const std::vector<Read*>& reads, std::unordered_set<const Read*>& dups,
                             std::vector<DedupCounters>& counters, std::vector<LocusStat>& histograms);

    // The signatures of the last step, sorted.
    const std::vector<PairSignature>& pairSignatures() const { return pairs_; }
    const std::vector<ReadSignature>& readSignatures() const { return singles_; }

private:
    struct Candidate {
        Read* read;
        int32_t order;
    };
    int32_t libraryOf(const Read& r) const;

    const Step* step_ = nullptr;
    std::vector<Candidate> candidates_;
    std::vector<Candidate> left_;
    std::vector<std::pair<Candidate, Candidate>> paired_;
    std::unordered_map<std::string_view, size_t> pending_;
    std::vector<PairSignature> pairs_;
    std::vector<ReadSignature> singles_;
    std::vector<Candidate> singleReads_;
    std::vector<std::unordered_set<uint64_t>> pairEnds_; // per library: 5' << 1 | strand
    std::vector<int64_t> optical_;
    std::vector<PairedReadCluster> pairFamilies_;
    std::vector<SingleReadCluster> singleFamilies_;
    std::set<Read*> familyDups_;
};

// The strand byte of a pair signature in UMI mode: 0x40 when the left end
// is the first of its pair. When UMI values carry a strand digit, the two
// strands of one duplex molecule must land in one family, so that bit
// becomes 1 for a first-of-pair left end with digit 0 or a second-of-pair
// left end with digit 1, else 0 (also for other digits and for the
// non-standard duplex protocols). read is the read at hand, the left one
// when present.
uint8_t umiStrandByte(const UmiContext& umi, bool leftFirstOfPair, const Read& read);
