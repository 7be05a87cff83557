#pragma once

// The truth set of the training-table stage (regions where the truth is
// complete and the true SVs, per reference contig), the labelling of
// candidates against it, and the small helpers the stage prints and draws
// with.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/longread/SvCandidate.h"
#include "readdata/ref/Contig.h"

struct TruthRegion {
    uint32_t start = 0, end = 0; // 0-based, end exclusive
};

struct TruthSv {
    uint32_t start = 0; // the record's 0-based position
    uint32_t end = 0;   // start + length of REF (INFO END for a symbolic allele)
    int32_t svlen = 0;  // ALT length - REF length of the first allele
    int32_t allele0 = 0, allele1 = 0;
};

// Per reference contig (by index): sorted regions that neither overlap nor
// touch, and SVs sorted by start, svlen, allele0, allele1.
struct SvTruth {
    std::vector<std::vector<TruthRegion>> regions;
    std::vector<std::vector<TruthSv>> svs;
};

// Reads the region file (any interval-file form) and the truth VCF's passing
// records with a genotype; unknown contigs and unusable records are reported
// and skipped. debug > 0 prints the counts.
void loadTruth(const std::vector<Contig>& contigs, const std::map<std::string, int>& byName, int debug,
               const std::string& regionPath, const std::string& vcfPath, SvTruth& truth);

// Merges sorted regions; touching ones join.
void mergeRegions(std::vector<TruthRegion>& regions);

// The truth SV of one VCF data line's fields, or false after a message
// "Can't get ..." / "Invalid gt ..." naming contig:pos. info is the INFO
// text, gt the genotype text (null when absent).
bool truthSvOf(const char* contig, uint32_t pos, uint32_t end, const char* ref, const char* alt, const char* info,
               const char* gt, TruthSv& sv);

// A kept candidate of the training-table stage and its truth flags: bit 0
// in a truth region, bit 1 near a truth SV, bit 2 its size agrees.
struct LabelledCandidate {
    SVCandidate c;
    int32_t flags = 0;
};

// Indices of the records of list (one contig, sorted by the stage) overlapping
// [low, high): from the first record ending after low, every record starting
// below high. onlyIncluded skips filtered ones. Returns the next hint.
size_t findOverlappingCandidates(const std::vector<LabelledCandidate>& list, size_t hint, uint32_t low, uint32_t high,
                                 bool onlyIncluded, std::vector<size_t>& out);

// "p%:value\t" at 21 percentiles, then a line feed, on standard error.
void printPercentiles(const std::vector<int32_t>& sorted);

// Whether a candidate of signed size d (length - span) matches a truth SV
// of signed length t: their difference is within a fifth of |t|.
bool sizeMatches(int64_t d, int64_t t);

// Sets the region and the nearby/size bits of each contig's list.
struct LabelCounts {
    int64_t range = 0, nearby = 0, match = 0;
};
LabelCounts labelCandidates(std::vector<std::vector<LabelledCandidate>>& lists, const SvTruth& truth,
                            int32_t truthWindow, int32_t maxSvSize, const std::vector<Contig>& contigs);

// The C library's rand() from its default seed, drawn privately so that
// other code drawing numbers does not change the stage's split.
class CRand {
public:
    CRand();
    int32_t next();

private:
    uint32_t r_[34];
    size_t i_ = 0;
};
