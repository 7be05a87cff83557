#pragma once

// Builds the bins, chunks, linear windows and per-contig statistics of a BAI
// index from records presented in file order with their virtual offsets, and
// folds separately built parts into one index with their offsets shifted.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"

class BamIndex;

// What the BAI builder shares with the CRAM index writer.
class BamIndexBaseHelper {
public:
    BamIndexBaseHelper() = default;
    BamIndexBaseHelper(const BamIndexBaseHelper&) = delete;
    BamIndexBaseHelper& operator=(const BamIndexBaseHelper&) = delete;
    virtual ~BamIndexBaseHelper() = default;

    // Folds in a builder covering one contig (tid < 0: records without
    // coordinates), adding shift to its offsets.
    virtual int merge(BamIndexBaseHelper* part, int tid, uint64_t shift, int minusOneUnset) = 0;
    // Folds in every contig of another builder.
    virtual int mergeAll(BamIndexBaseHelper* other, uint64_t shift) = 0;
    virtual void close() = 0;
    // Closes the pending chunk at endOffset; unless partial, also joins
    // chunks and fills unset windows.
    virtual void finish(uint64_t endOffset, int partial) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    static constexpr uint64_t kUnset = ~uint64_t(0);

    // Over an index being built: its arrays (not owned), offsets starting at
    // startOffset (just after the header). With noCoorTarget the index's
    // n_no_coor receives the count of records without coordinates when the
    // builder is destroyed.
    BamIndexHelper(BamIndex& index, uint64_t startOffset, bool noCoorTarget);
    // Owned arrays for nContigs contigs starting at baseTid; windows are
    // counted from posBase.
    BamIndexHelper(int baseTid, int nContigs, int posBase);
    ~BamIndexHelper() override;

    int merge(BamIndexBaseHelper* part, int tid, uint64_t shift, int minusOneUnset) override;
    int mergeAll(BamIndexBaseHelper* other, uint64_t shift) override;
    void close() override {}
    void finish(uint64_t endOffset, int partial) override;
    // One record: end is exclusive, offset is where the record starts.
    // 0; -1 for the first record without coordinates; -2 (after printing the
    // record) when it lies outside the binning scheme. Throws RuntimeError
    // for records out of coordinate order.
    virtual int bi_add(int tid, int pos, int end, int flag, uint64_t offset, const char* name);
    // Records indexed under one offset (a CRAM slice's run of one contig):
    // as bi_add, but counted as `mapped` and `unmapped` records.
    int addRun(int tid, int pos, int end, uint64_t offset, uint64_t mapped, uint64_t unmapped);

    int baseTid = 0;
    int nContigs = 0;
    int lastBin = -1;
    int saveBin = -1;
    int firstBin = -1;
    int lastPos = -1;
    int lastTid = -1;
    int saveTid = -1;
    uint64_t saveOff = 0;
    uint64_t lastOff = 0;
    uint64_t nMapped = 0, nUnmapped = 0;
    uint64_t offBeg = 0;
    uint64_t offEnd = 0;
    uint64_t nNoCoor = 0;
    uint64_t firstNoCoorOff = kUnset;
    int posBase = 0;
    uint64_t* noCoorTarget = nullptr;
    std::map<int, std::vector<BamChunk>>* bins = nullptr;
    std::vector<uint64_t>* linear = nullptr;
    int owns = 0;

private:
    int add(int tid, int pos, int end, uint64_t offset, const char* name, uint64_t mapped, uint64_t unmapped);
    int slot(int tid) const;
    static void addChunk(std::vector<BamChunk>& chunks, uint64_t beg, uint64_t end, uint64_t lastOff);
};

// Fills index (created for building) by reading the whole BAM file at
// bamPath. Throws RuntimeError on read failures, contigs too long for the
// binning scheme, unsorted records and placed records after unplaced ones.
void buildBamIndexFromFile(BamIndex& index, const std::string& bamPath);
