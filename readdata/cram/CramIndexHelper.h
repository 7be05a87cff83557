#pragma once

// The index files of a CRAM output, fed one row per slice (or per run of a
// reference inside a multi-reference slice) as containers are written: a
// ".crai" (gzip text), a ".bai" over slice virtual offsets, or both, as
// CRAM_INDEX_OUTPUT_FORMAT says. Both are renamed into place by finish().

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "readdata/bam/BamIndexHelper.h"
#include "readdata/io/OutputFile.h"

class BamIndex;
class IOHandle;

// One index row; start is 0-based.
struct CramIndexEntry {
    int refId;
    int start;
    int span;
    int64_t containerOffset;
    int sliceOffset;
    int sliceSize;
    int mapped;   // records of the row, for the .bai's counts
    int unmapped; // (a .crai has none)
};

class CramIndexHelper : public BamIndexBaseHelper {
public:
    // indexName null: the kinds CRAM_INDEX_OUTPUT_FORMAT names beside
    // cramPath; "" no index; a name ending in ".bai" or ".crai" only that
    // file. Throws InvalidArgument for other names or an unknown
    // CRAM_INDEX_OUTPUT_FORMAT, RuntimeError when the .crai cannot be made.
    CramIndexHelper(const std::string& cramPath, int nContigs, const char* indexName);
    ~CramIndexHelper() override;

    int merge(BamIndexBaseHelper*, int, uint64_t, int) override;
    int mergeAll(BamIndexBaseHelper*, uint64_t) override;
    void close() override {}
    void finish(uint64_t, int) override { finish(); }

    void add(const CramIndexEntry& e);
    // Writes the queued rows. Throws RuntimeError when writing fails.
    void flush();
    // Writes everything and puts the files in place. Throws.
    void finish();

    const std::string& craiName() const { return craiName_; }
    const std::string& baiName() const { return baiName_; }

private:
    std::deque<CramIndexEntry> queue_;
    std::string cramPath_, craiName_, baiName_;
    int nContigs_;
    AtomicOutput craiOut_;
    IOHandle* crai_ = nullptr;
    std::unique_ptr<BamIndex> bai_;
    std::unique_ptr<BamIndexHelper> baiHelper_;
    uint64_t lastVoff_ = 0;
    int64_t lastContainer_ = -1;
    int lastSliceOffset_ = -1;
    int sliceNo_ = 0;
    bool finished_ = false;
};
