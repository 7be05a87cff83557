#pragma once

// Confirming candidate junctions with an external short-read mapper: the
// junction sequences sent to it (one FASTQ), the reading of its SAM output
// into breakpoint hits and moved candidates, and the calls made from them.
// The mapper runs from an argument list (never a shell) with its files in
// a private directory that is removed on every path.

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/CoveragePileup.h"
#include "algo/sv/detect/Detectors.h"
#include "algo/sv/detect/SvText.h"

namespace sv {

// Read-name classes, in the numbering of the shared class table.
enum RealignClass : int { kClassRS = 0, kClassDS, kClassIS, kClassDD, kClassID, kClassFS, kClassFD };
inline constexpr const char* kRealignClassNames[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD"};

// The junction sequence of a breakpoint (name = text, index = bases before
// the junction) and its reverse complement.
std::pair<MemberEntry, MemberEntry> junctionSequences(const PointMtStruct& p);

// Whether two junction sequences match around their junctions at some
// admissible shift.
bool sameJunction(const MemberEntry& stored, const MemberEntry& candidate);

// The used-sequence list prepared for many sameJunction questions: a
// match over 16 or more bases shares a 16-mer at its shift, so only shifts
// that shared 16-mers suggest are compared; sequences too short for that
// (or with letters other than A, C, G, T) are compared at every shift.
// The answer is always that of sameJunction against every entry.
class UsedSequenceIndex {
public:
    explicit UsedSequenceIndex(const std::vector<MemberEntry>& used);
    bool matchesAny(const MemberEntry& candidate) const;

private:
    static constexpr int kK = 16;
    static bool indexable(const MemberEntry& e);
    const std::vector<MemberEntry>& used_;
    std::vector<uint32_t> plain_; // entries compared at every shift
    struct Kmer {
        uint32_t key;
        uint32_t entry;
        int32_t pos;
        bool operator<(const Kmer& o) const { return key < o.key; }
    };
    std::vector<Kmer> kmers_; // sorted by key
    // One bit per hashed key present in kmers_.
    static constexpr int kSeenBits = 22;
    static uint32_t seenSlot(uint32_t key) { return uint32_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - kSeenBits)); }
    std::vector<uint64_t> seen_;
    mutable std::vector<std::pair<uint32_t, int32_t>> hits_;
};

// Where the mapper put one breakpoint's clip.
struct HitEntry {
    std::string contig;        // empty until a hit is taken
    int32_t pos = INT_MAX;     // 1-based; INT_MAX while there is none
    int32_t mapq = 0;
    int32_t support = 0;       // the breakpoint's support when written
    double meanMapq = 0;
    bool hasHit() const { return pos != INT_MAX; }
};
using HitTable = std::map<std::string, std::vector<HitEntry>>;
// Contig -> breakpoints chosen for realignment (not owned), in order.
using RealignQueue = std::map<std::string, std::vector<PointMtStruct*>>;

struct ReadThresholds {
    int32_t minMutLen = 0;
    int32_t minReadSupport = 0;
    int32_t initMinMutLen = 0;
    int32_t initMinReadSupport = 0;
};

// Sizes the contig's hit vector to its queue and writes the "RS" reads of
// the breakpoints that pass the thresholds. Returns the entries written.
int64_t writeBreakpointReads(const std::vector<PointMtStruct*>& queue, const std::string& contig,
                             const std::vector<PMUGroup>& groups, const BreakpointMap& breakpoints,
                             std::vector<HitEntry>& hits, TextSink& fastq, const ReadThresholds& t);

// What the reading of the mapper's SAM needs besides the file.
struct HitReading {
    const RealignQueue& queue;
    std::vector<CoverageFileCache>& pileups;
    const std::vector<std::string>& pileupNames;
    HitTable& hits;
    CandidateLists& candidates;
    int64_t maxSize = INT_MAX;
    bool exemptRS = true; // RS lines are not held to the DS/IS strand rule
};

struct HitReadingStats {
    int64_t alignments = 0; // alignment lines used or looked at
    int64_t unknown = 0;    // lines naming a sequence that was never sent
    std::string problem;    // why the reading stopped (result -1)
};

// 0 when the whole file was read; -1 when it could not be opened or a
// malformed line stopped it (the message is on the error stream and in
// stats.problem). Hits taken before stay in place.
int readRealignedHits(const std::string& samPath, HitReading& r, HitReadingStats& stats);

struct CallCounts {
    int64_t is = 0, id = 0, ds = 0, dd = 0;
    int64_t rsDel = 0, rsDup = 0, rsFus = 0;
};

// The calls of the breakpoints that have hits; each such breakpoint is
// consumed and its junction sequence joins the used-sequence list.
void callFromHits(const RealignQueue& queue, const HitTable& hits, TextSink& out, SvCallWriter& writer,
                  int32_t& counter, std::vector<PMUGroup>& groups, std::vector<MemberEntry>& used, bool fusions,
                  int64_t minSize, int64_t maxSize, CallCounts* counts = nullptr);

// A fusion found by realignment: the line sits at the breakpoint (POS = a,
// END = a + 1) and INFO CHR2 and POS2 name the other side.
void writeFusionHit(TextSink& out, const SvCallWriter& writer, const std::string& contig, int32_t a,
                    const std::string& otherContig, int32_t b, char refBase, int32_t& counter);

struct RealignSettings {
    std::string command;  // program and leading arguments, split at blanks
    std::string refPath;  // appended as the last argument
    std::string workStem; // the private directory is made beside it
    bool verbose = false;
    bool fusions = false;
    int64_t minSize = 0;
    int64_t maxSize = INT_MAX;
    ReadThresholds reads;
    int timeoutMs = 0; // 0: the mapper may take as long as it needs
};

struct RealignReport {
    int64_t fastqEntries = 0;
    int64_t queued = 0;
    CallCounts calls;
    double selectSeconds = 0, mapperSeconds = 0, readSeconds = 0, callSeconds = 0;
};

struct RealignInputs {
    BreakpointMap& breakpoints;
    std::vector<PMUGroup>& groups;
    std::vector<MemberEntry>& used;
    CandidateLists& candidates;
    std::vector<CoverageFileCache>& pileups;
    const std::vector<std::string>& pileupNames;
    TextSink& out;
    SvCallWriter& writer;
    int32_t& counter;
};

// The whole step: selection, FASTQ, the mapper, the reading, the candidate
// calls and the calls from hits. Throws RuntimeError beginning "Error in
// realigning" when the mapper cannot run, fails or writes bad SAM; the
// private directory is gone either way.
RealignReport realignCandidates(RealignInputs& in, const RealignSettings& s);

// The mapper's argument list: the command's words after the program, then
// the reference path ("./"-prefixed when it begins with '-').
std::vector<std::string> mapperArguments(const std::vector<std::string>& words, const std::string& refPath);

} // namespace sv
