#pragma once

// The index of a CRAM input: its ".crai" (gzip text, one row per slice or
// per run of one reference inside a multi-reference slice), or the ".bai"
// beside it. Regions become sorted, merged chunks of slice virtual offsets.
//
// A .crai lists every slice, and the reader checks the rows as it reads. A
// .bai lists only the slices where its bins change, so its chunks are not
// trusted: a region is read on from a slice the bins put before it (the
// reader checks that its first record is), which in a sorted file gives
// every record of the region, whatever else the .bai says.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"

// One loaded .crai row.
struct CramIndexRow {
    int refId = 0;
    int64_t start = 0; // 1-based, first position covered
    int64_t end = 0;   // start + span - 1
    int64_t containerOffset = 0;
    int sliceOffset = 0;
    int sliceSize = 0;
    int sliceNumber = 0; // within its container: the rank of its offset there
};

// The rows of a .crai by reference id (element 0: id -1), each sorted by
// start, with the running largest end for region queries. Every run of rows
// of a reference is kept, wherever it lies in the file.
struct CramIndexTable {
    std::vector<std::vector<CramIndexRow>> byRef;
    std::vector<std::vector<int64_t>> maxEnd;
    // Slice virtual offsets of the rows, sorted, each once.
    std::vector<uint64_t> slices;

    // Loads path + ".crai". False after printing why when the file cannot
    // be opened or read, or holds a reference id below -1.
    bool load(const std::string& cramPath);
    // Sorted, merged chunks of the slices holding records of [beg, end)
    // (0-based) of refId; refId -1: one chunk from the first slice of the
    // unplaced records to the end of the file.
    void chunks(int refId, int64_t beg, int64_t end, std::vector<BamChunk>& out) const;
    // Puts before out[from..] (the chunks of a region of reference refId)
    // the slice that precedes them in the file, or, when there are none,
    // the slice before the first row past the region and that one. Reading
    // it checks that the rows have not moved records of the region out of
    // the chunks: in a sorted file they could only lie between it and what
    // the chunks reach.
    void addSliceBefore(int refId, int64_t end, std::vector<BamChunk>& out, size_t from) const;
};

class CramIndex : public BamIndexBase {
public:
    // Loads the index of an input CRAM (.crai first unless
    // cram_index_crai_first is 0, else the .bai). Throws InvalidArgument
    // when neither exists or the .crai cannot be loaded.
    explicit CramIndex(const std::string& cramPath);
    ~CramIndex() override;

    void finish() override;
    int queryInto(int tid, int beg, int end, BAMHandle::FetchState* cursor) override;
    // Appends the chunks of the region; their count. Through a .bai: one
    // chunk, open-ended, from a slice that its bins put before the region
    // (before the unplaced records for tid -1) and no later than any chunk
    // of the region; the read must check that its first record comes
    // before the region (CramReader::seekToSliceBefore).
    int query(int tid, int beg, int end, std::vector<BamChunk>& chunks) override;
    bool contigRecordCount(int tid, uint64_t& n) const override;
    std::string fileName() const override;

    bool hasCrai() const { return !bai_; }
    // The .crai rows; null when the index is a .bai.
    const CramIndexTable* table() const { return bai_ ? nullptr : &table_; }
    // The .bai, or null.
    const BamIndex* bai() const { return bai_.get(); }
    // Slice virtual offset of the first container after the SAM header:
    // where a read starts that nothing in a .bai lies before.
    void setDataStart(uint64_t voff) { dataStart_ = voff; }
    // Where the .bai says the records with a position end (~0: it lists
    // none); unplaced records or the end of the data must follow.
    uint64_t placedEnd() const;

private:
    // A listed slice (a chunk's start) and the end of its chunk's bin.
    struct Anchor {
        uint64_t voff;
        int64_t binEnd;
    };
    // The greatest listed slice up to limit whose records all come before
    // position beg of tid (0-based; tid -1: before the unplaced records).
    uint64_t anchorBefore(int tid, int64_t beg, uint64_t limit) const;

    CramIndexTable table_;
    std::unique_ptr<BamIndex> bai_;
    std::vector<std::vector<Anchor>> anchors_; // per contig of the .bai, by offset
    std::vector<uint64_t> maxBefore_;          // [t]: the last anchor of contigs before t
    uint64_t dataStart_ = 0;
};
