#pragma once

// The aligned read every algorithm receives, the BAM-backed read the read
// cache makes from each record, and the small window/CIGAR operations that
// callers share. Reads are not synchronised: one thread uses a read at a time
// (bases and the BI/BD lookups are filled in lazily).

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam/bam.h"

class ReadArena;
class ReadGroup;

// Kinds of CIGAR segment reported by the cursor; a mask of them selects
// which segments a walk stops at.
enum CigarKind : uint32_t {
    CIGAR_KIND_NONE = 0,           // H: never reported
    CIGAR_KIND_MATCH = 1,          // M, = and X
    CIGAR_KIND_INS = 2,            // I
    CIGAR_KIND_DEL = 4,            // D
    CIGAR_KIND_SOFT = 16,          // S
    CIGAR_KIND_OTHER = 0x80000000, // N, P, B and invalid codes
};

// Cursor of a walk over the CIGAR segments of a read inside a reference
// window (Read::initCigarIter / Read::nextCigarSeg).
struct CigarIter {
    uint32_t segRefStart = 0;   // reference start of the current segment
    uint32_t refPos = 0;        // reference end of the current segment
    uint32_t winStart = 0;      // max(window start, read pos)
    uint32_t winEnd = 0;        // min(window end, read end)
    int32_t segQueryStart = 0;  // query start of the current segment
    int32_t queryPos = 0;       // query end of the current segment
    int32_t letter = 0;         // operation letter from "MIDNSHP=XB"
    int32_t nextOp = 0;         // index of the next CIGAR operation
    uint32_t kindMask = 0;      // kinds the caller wants
    uint32_t kind = 0;          // kind of the current segment
    uint32_t kindBefore = 0;    // kind before it, or its own when the window start cut it
    uint32_t kindAfter = 0;     // kind after it (0 at the end), or its own when the window end cut it
};

class Read {
public:
    Read() = default;
    // Derived reads (haplotypes, realigned and simulated reads) start from a
    // copy of an existing read's fields.
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read() = default;

    // Base letters, l_qseq of them, not NUL-terminated.
    virtual const char* getBases();
    // Raw phred qualities (no +33).
    virtual const char* getQuals();
    // False for a read stored without qualities (QUAL "*", every byte 0xFF):
    // its bytes then are no qualities and enter no quality count. (No
    // getQuals changes the read.)
    bool hasQualities() const
    {
        const char* q = l_qseq > 0 ? const_cast<Read*>(this)->getQuals() : nullptr;
        return q && static_cast<uint8_t>(q[0]) != 0xFF;
    }
    // 0xFF, or 0 for a read without qualities: a quality byte ANDed with it
    // reads such a read's bases as quality 0, below every bound above 0.
    uint8_t qualityMask() const { return hasQualities() ? 0xFF : 0; }
    // Base insertion / deletion qualities, phred + 33 per base; null when
    // absent or not a string.
    virtual const char* getBI();
    virtual const char* getBD();
    // Writes the read as a record into b, whose data is a malloc buffer or null.
    virtual void toBam(bam1_t* b);
    // What toBam would write, as a view of the read's own record (nothing
    // copied; the view must not be changed or kept). False when the read has
    // no such record and must go through toBam.
    virtual bool viewBam(bam1_t* view) const;
    // Takes the summary fields from a record; input index, validity and
    // source are left alone, bases become null.
    virtual void setCore(const bam1_t* b);

    // ---- windows and CIGAR walks ----
    // Query offsets the cursor reports stay inside [0, l_qseq] even when the
    // CIGAR claims more query bases than the read holds.
    void initCigarIter(CigarIter& it, uint32_t start, uint32_t end, uint32_t kindMask) const;
    bool nextCigarSeg(CigarIter& it) const;

    // pos minus the leading soft clips (0 when they reach before the contig).
    uint32_t softClippedStart() const;
    // end plus the trailing soft clips.
    uint32_t softClippedEnd() const;
    void getSoftClips(uint32_t& lead, uint32_t& trail) const;
    void getHardClips(uint32_t& lead, uint32_t& trail) const;
    // Bases with quality >= minQual inside the leading and the trailing soft clip.
    void clipQualCounts(uint32_t& lead, uint32_t& trail, int minQual) const;

    std::string cigarString() const;
    // Flag letters of flag | validity << 16 (12 or 23 characters).
    std::string flagString() const;
    // Contig names through the read group's merged header; null when unknown.
    const char* contigName() const;
    const char* mateContigName() const;

    // (flag | validity << 16) & mask: nonzero excludes the read.
    uint32_t excludedBy(uint32_t mask) const { return (uint32_t(flag) | uint32_t(validity) << 16) & mask; }

    int32_t inputIndex = 0;          // input the read came from (merged input list)
    const char* qname = nullptr;     // not owned
    char* bases = nullptr;           // may be null until getBases
    const char* quals = nullptr;     // l_qseq raw phred values
    int32_t l_qseq = 0;
    uint8_t mapq = 0;
    uint8_t validity = 0;            // BAM_VALID_* bits
    uint16_t flag = 0;
    int32_t tid = -1;                // merged-header contig index
    int32_t pos = -1;                // 0-based start
    int32_t end = -1;                // exclusive end (pos + 1 without CIGAR)
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr; // not owned
    int32_t n_cigar = 0;
    const ReadGroup* source = nullptr; // null when none
};

// A read made from one BAM/CRAM record. One malloc block holds the record's
// data, the room the read filters reserved behind it and, at its very end,
// the base letters decoded on first use.
class BAMRead : public Read {
public:
    // extraBytes: the sum of what the installed read filters asked for.
    BAMRead(const bam1_t* record, const ReadGroup* source, int32_t extraBytes);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    // The same read, its object and record data in one block: of the arena,
    // or of the general allocator without one or when it has no room.
    static BAMRead* make(ReadArena* arena, const bam1_t* record, const ReadGroup* source, int32_t extraBytes);
    // Every BAMRead, wherever it was made, is deleted with delete.
    static void* operator new(size_t bytes);
    static void operator delete(void* p);

    // Room for `bytes` of record data, what is there kept.
    void reserveData(int64_t bytes);

    const char* getBases() override;
    const char* getBI() override;
    const char* getBD() override;
    void toBam(bam1_t* b) override;
    bool viewBam(bam1_t* view) const override;

    // Tells the read whether its record holds a PG field, as the read cache
    // learns from its read-group walk; toBam then needs no walk of its own
    // while the record keeps that length.
    void notePGField(bool present)
    {
        pgFree_ = !present;
        pgCheckedLength_ = bam.data_len;
    }

    // Recomputes validity from the record and the current tid; the read
    // cache calls it once tid is in merged-header numbering, so the contig
    // length test looks at the right contig.
    void updateValidity();

    // The room reserved for the read filters (extraBytes long).
    uint8_t* filterBytes() const { return bam.data + bam.data_len; }

    bam1_t bam{};          // its data buffer belongs to this read
    int32_t biOffset = 0;  // 0 not looked up, -1 absent, else offset of the string
    int32_t bdOffset = 0;

private:
    BAMRead(const bam1_t* record, const ReadGroup* source, int32_t extraBytes, uint8_t* storage);
    const char* baseQuals(const char tag[2], int32_t& offset);
    bool knownPGFree() const { return pgFree_ && bam.data_len == pgCheckedLength_; }

    uint8_t* storage_ = nullptr; // record data that came with the object's own block

    bool pgFree_ = false;
    int32_t pgCheckedLength_ = -1;
};

// Query range [qstart, qend) of the bases covering reference [start, end);
// false (outputs untouched) when the window misses the read. Offsets are
// clamped to [0, l_qseq].
bool getAlignment(const Read* read, uint32_t start, uint32_t end, int32_t& qstart, int32_t& qend);

// Soft-clip lengths of the leading and the trailing run of S/H operations;
// leadIndex/trailIndex (may be null) get the index of the last leading and
// of the first trailing S. True when either length is non-zero.
bool countLeadingClips(const uint32_t* cigar, int n, uint32_t* lead, uint32_t* trail,
                       int* leadIndex, int* trailIndex);

std::string cigarToString(int n, const uint32_t* cigar);

// Order of reads at one position: forward first, then name, flag, mapq,
// mate contig, mate position, template length.
int compareReads(const Read* a, const Read* b);

// Aligned bases per reference bin, one array per contig, for the depth
// estimate of the UMI tools.
struct BinnedDepth {
    uint32_t binWidth = 1;
    std::vector<std::vector<int>> bins; // indexed by tid, then bin
};
// Adds the record's aligned (M, =, X) positions to the bins; returns its
// CIGAR operation count. Records outside the table add nothing.
int addAlignedBasesPerBin(BinnedDepth& depth, const bam1_t* b);
