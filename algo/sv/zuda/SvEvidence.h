#pragma once

// The evidence writer: from the reads of one window, the mate records of
// the discordant pairs whose read starts in the window's region and the
// data records of the clipped-read breakpoints the region owns.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/zuda/ZUda.h"
#include "readdata/ref/Contig.h"

class FAHandle;
class Read;
class thread_coop;

namespace sv {

// One window of the evidence writer.
struct EvidenceWindow {
    const char* contig = nullptr;
    uint32_t contigLength = 0;
    // The evidence this call owns: pairs whose read starts here, clip
    // breakpoints that lie here.
    uint32_t regionBegin = 0, regionEnd = 0;
    // The reads cover [fetchBegin, fetchEnd); depths are kept over it.
    uint32_t fetchBegin = 0, fetchEnd = 0;
    const std::vector<Read*>* reads = nullptr;
    const ZUda::OncoSVAlgoParam* param = nullptr;
    thread_coop* pool = nullptr;   // support counts of many representatives; may be null
    FAHandle* reference = nullptr; // may be null: every base is then N
    // Contig names by the reads' contig index, for the mates' contigs.
    const std::vector<Contig>* contigs = nullptr;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;
};

struct EvidenceOutput {
    std::string mate; // mate records, appended
    std::string data; // data records, appended
    int64_t unassigned = 0; // reads of neither sample
};

// Pair classes of the mate records.
enum PairClass : int { kPairDistance = 0, kPairSameStrand = 1, kPairMateUnmapped = 2, kPairProper = -1 };

// The class of a paired, mapped read; kPairProper when it is no evidence.
// A mate on another contig is discordant whatever the two positions say.
int pairClass(const Read& read, int32_t minIsize, int32_t maxIsize);

// Appends the window's mate records, then its data records.
void writeEvidence(const EvidenceWindow& w, EvidenceOutput& out);

// The clip evidence step alone, given the tumour depth over the fetch
// window (one counter per base).
void writeClipEvidence(const EvidenceWindow& w, const std::vector<uint64_t>& depth, std::string& data);

} // namespace sv
