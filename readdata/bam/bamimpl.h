#pragma once

// BAM files: the header and one record after another over a BGZF stream.

#include <memory>
#include <string>

#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamHandle.h"

class BAMImpl : public BAMHandle {
public:
    // Error codes besides the stream's own.
    enum : int {
        kInvalidHeader = 32,     // "Invalid BAM header"
        kCorrupted = 64,         // "corrupted or truncated"
        kTidOutOfBound = 128,    // "out of bound tid"
        kEmptyQueryName = 256,   // "empty query name" / "output empty query name"
        kIndexMismatch = 512,    // the attached index does not fit the header
        kOutOfMemory = 1024,
    };

    explicit BAMImpl(std::string path);
    // Over a stream that is already open (ownership passes to the handle).
    BAMImpl(IOHandle* io, std::string path);
    ~BAMImpl() override;

    void open(const char* mode) override;
    [[nodiscard]] int close() override;
    // An output that will not be finished: closed without the end-of-file
    // block.
    void abandon();
    std::unique_ptr<BAMHandle> clone() override;
    int setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user,
                 AsyncMemoryCallback memory_cb) override;
    std::unique_ptr<FetchState> newFetchState() override;
    void setReadAhead(thread_coop* pool) override;
    bool readsAhead() const override { return bgzf_ && bgzf_->readsAhead(); }
    void prefetch(const std::vector<BamChunk>& chunks) override;
    [[nodiscard]] int readHeader() override;
    [[nodiscard]] int writeHeader() override;
    [[nodiscard]] int skipHeader() override;
    [[nodiscard]] int seekNoCoor() override;
    [[nodiscard]] int read(bam1_t** b) override;
    [[nodiscard]] int writeRecord(const bam1_t* b) override;
    int64_t tell() override;
    [[nodiscard]] int seek(int64_t offset) override;
    [[nodiscard]] int flush() override;
    // Also refuses headers with contigs too long for the binning scheme.
    void setIndex(BamIndexBase* index) override;
    void setHeader(bam_header_t* header) override;
    int eofMarkerSize() const override { return 28; }
    std::string indexSuffix() const override { return ".bai"; }
    int64_t readCount() override;
    bool canWriteRaw() const override { return true; }
    [[nodiscard]] int writeRaw(const bam1_t& core, int dataLen, const uint8_t* data) override;

    BGZFHandle* bgzf() const { return bgzf_; }

private:
    void copyStreamError();
    void freeOwnedHeader();
    // Reads exactly n bytes into a growing buffer; false on a short read.
    bool readGrowing(std::vector<char>& buf, int64_t n);
    bool checkIndexFitsHeader();
    int readHeaderInto(bam_header_t** out);

    BGZFHandle* bgzf_ = nullptr; // owned; null while not open
    thread_coop* readAheadPool_ = nullptr; // not owned
    int ownsHeader_ = 0;
};
