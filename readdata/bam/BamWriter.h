#pragma once

// BAM output with its BAI index built while writing, also when BGZF blocks
// are compressed on the task pool and the final offsets of records are known
// only later. A writer opened without a header writes one part of a
// parallel output and hands its index data back instead of writing a ".bai".

#include <cstdint>
#include <deque>
#include <memory>

#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/io/OutputFile.h"

class BAMImpl;
class BamIndex;

// One record waiting to be added to an index.
struct IndexEntry {
    int32_t tid;
    int32_t pos;
    int32_t end; // exclusive alignment end
    int32_t flag;
    uint64_t offset; // virtual offset where the record starts
};

// Exclusive end used for indexing: the cached end, pos + 1 without a CIGAR,
// else the CIGAR's end; at least pos + 1 so a record always falls in a bin
// that contains its position.
int32_t bamIndexEnd(const bam1_t* b);

// Index data of a part: entries not yet given to a builder, or the part's
// own builder over one contig.
class BamIndexData : public WriterDataImpl {
public:
    std::deque<IndexEntry> entries;
    std::unique_ptr<BamIndexHelper> builder;
};

// Folds a part's index data into builder, adding shift to its offsets.
void feedIndexData(BamIndexHelper* builder, BamIndexData* data, uint64_t shift);

class BamWriter : public ReadWriter {
public:
    BamWriter(std::string path, const Options& options);
    ~BamWriter() override;

    void open(const char* path, bam_header_t* header, int writeHeader, int makeIndex) override;
    [[nodiscard]] int done() override;
    [[nodiscard]] int write(const bam1_t* b) override;
    void setAsync(thread_coop* pool) override;

    // Called by the BGZF layer once the block holding logical offset
    // `logical` is placed at virtual offset `real`.
    void fixOffsets(int64_t logical, int64_t real);
    // Byte budget of asynchronous compression ("async_pool_mem").
    int64_t asyncMemory(int64_t flag) const;

private:
    void feedEntries(uint64_t endOffset);
    void copyStreamError();
    void commitOutput(bool indexed);

    std::unique_ptr<BAMImpl> bam;
    // A whole output goes to a hidden name until done() succeeds.
    AtomicOutput output;
    std::string indexPath;
    bam_header_t* header = nullptr; // not owned
    std::unique_ptr<BamIndex> index;
    // Declared after index: it writes its unplaced count into the index
    // when destroyed.
    std::unique_ptr<BamIndexHelper> builder;
    BamIndexData indexData;
    thread_coop* pool = nullptr;
    std::deque<IndexEntry> asyncEntries; // offsets still logical
};
