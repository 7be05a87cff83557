#pragma once

// Read clips of a calling region: the stretch of every long read between
// where it enters the region and where it leaves it, whether the aligner
// wrote it as a CIGAR gap, a soft clip or a primary and a supplementary
// record. Reads that reach in from one side only keep their anchor in the
// per-name anchor map for the k-mer matching of SvConsensus.h.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/sw/Cigar.h"
#include "algo/sv/longread/DiveZadaRE.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/ref/Contig.h"

class FAHandle;
class MainReadFilter;
class thread_coop;

struct BamRecordFree {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
using OwnedBamRecord = std::unique_ptr<bam1_t, BamRecordFree>;

// What one call task of the long-read caller works with: its read cache,
// the parameter block, and the read copies it owns.
class SvCallContext {
public:
    SvCallContext(ReadCache* reads, const DiveZadaRE::Param& param, FAHandle* reference = nullptr);
    ~SvCallContext();
    SvCallContext(const SvCallContext&) = delete;
    SvCallContext& operator=(const SvCallContext&) = delete;

    ReadCache* reads;              // the call task's cache, not owned
    DiveZadaRE::Param param;
    FAHandle* reference;           // for cache clones; may be null

    // End of the last window called in this task.
    int32_t last_loc = 0;
    // The reference contigs by index (call names, contig switches, traces).
    const std::vector<Contig>* contigs = nullptr;
    // Haplotype-BAM records of this task in making order; null when no BAM
    // is written. The owner queues them into the writer in shard order.
    std::vector<OwnedBamRecord>* hapRecords = nullptr;

    // Spreads a window's clip alignments over its workers; null: in line.
    thread_coop* pool = nullptr;

    // Copies made by fetchMainRead; they live as long as the context.
    std::vector<std::unique_ptr<Read>> ownedReads;

private:
    friend Read* fetchMainRead(SvCallContext& ctx, const Read* read);
    // One private clone of the cache for main-record lookups, made on first
    // use; its only filter is retargeted per call.
    std::unique_ptr<ReadCache> mainCache_;
    MainReadFilter* mainFilter_ = nullptr; // owned by mainCache_
};

// Lets through only the primary record (neither secondary nor
// supplementary) of one read name.
class MainReadFilter : public ReadFilter {
public:
    explicit MainReadFilter(const Read* target);

    Read* filter(Read* read) override;
    ReadFilter* clone(FAHandle* reference) override;
    void setTarget(const Read* target);

private:
    std::string name_; // the target's name, kept so no pointer outlives a call
};

// The read's primary record found through its SA tag, as a copy owned by
// the context (null when the tag is absent or no entry leads to it).
Read* fetchMainRead(SvCallContext& ctx, const Read* read);

// One anchor of a read at a region boundary.
struct ClipBound {
    int32_t readIndex = -1; // index in the region's read vector; -1 absent; negated once moved to the main record
    Read* read = nullptr;   // record holding the anchor, not owned
    int32_t refPos = 0;     // reference position of the anchor
    int32_t origOff = 0;    // offset in the read as sequenced, hard clips included
    int32_t seqOff = 0;     // offset in the record's stored bases
};

struct ClipAnchors {
    ClipBound bnds[2]; // left, right
};

using ClipAnchorMap = std::map<std::string, ClipAnchors>;

struct SvReadClip {
    ReadClip rc;            // read, qstart/qend as soff/eoff, rstart/rend
    Cigar cigar;            // against a consensus; empty until aligned
    int32_t consStart = 0;
    int32_t consEnd = 0;
    bool reversed = false;  // sequence is the reverse complement of [soff, eoff)
    bool bothAnchored = false;
    std::string revSeq;     // reverse complement, filled on first use
    int32_t nMatch = 0, nMismatch = 0, nGap = 0, nExt = 0, maxGap = 0;

    int32_t soff() const { return rc.qstart; }
    int32_t eoff() const { return rc.qend; }
};

// The clip's sequence: a view of the stored bases or the cached reverse
// complement; null with length 0 when eoff < soff or the record stores no
// bases.
const char* clipSequence(SvReadClip& clip, int32_t& length);

// The solid clips of the window [start, end) of the cache's current contig.
// supporting is consulted only with checkSupport; reads is refilled with the
// reads kept; anchors receives one entry per read name; clips is appended to.
void getReadClips(SvCallContext& ctx, ReadCache& cache, uint32_t start, uint32_t end, bool checkSupport,
                  const std::map<std::string, int>& supporting, int32_t headBound, int32_t tailBound,
                  std::vector<Read*>& reads, ClipAnchorMap& anchors, std::vector<SvReadClip>& clips);

// Puts clips[from..] in an order the alignments carry, not the read names:
// by where they enter and leave the window, then by sequence. Clustering
// seeds and ties follow clip order, so renaming the reads changes no call.
void orderClipsByAlignment(std::vector<SvReadClip>& clips, size_t from);

// "R%d%s%s%d/%d(P%d/O%d/A%d)" <===> ... with the distance when both are set.
std::string formatAnchors(const ClipAnchors& a);

// The anchor's stored-base offset in another record of the same read:
// origOff counted in rec's strand, hard clips removed (may lie outside
// [0, l_qseq]).
int32_t storedOffset(const Read* rec, int32_t origOff);
