#pragma once

// BAM files: the header and one record after another over a BGZF stream.

#include <memory>
#include <string>
#include <vector>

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
    // Records read one after another must then be in coordinate order (on
    // for the inputs of a run; the index builder checks order itself).
    void setCheckOrder(bool on) { checkOrder_ = on; }
    // Records dropped as malformed (see read) since the handle was made.
    int64_t malformedDropped() const { return malformedDropped_; }

private:
    int readOne(bam1_t* b);
    // -1 with the error set when the record can only be corrupt; 1 when it
    // breaks the malformed-read rules in a way that is dropped and counted.
    int checkRecord(const bam1_t* b);
    // Names the record on standard error and sets the error (text: the
    // error text, else one that goes with the code).
    int corrupt(const bam1_t* b, int code, const std::string& what, const char* text = nullptr);
    std::string where(const bam1_t* b) const;
    void copyStreamError();
    void freeOwnedHeader();
    // Reads exactly n bytes into a growing buffer; false on a short read.
    bool readGrowing(std::vector<char>& buf, int64_t n);
    bool checkIndexFitsHeader();
    // Whether the attached index finds the contigs in header order; else
    // the error is set (the file is not sorted by coordinate).
    bool checkContigOrder();
    // Whether the record where the attached index says the records with a
    // position end is unplaced or the end of the file; else the error is
    // set. Once per attached index; the position is kept.
    bool checkIndexEnd();
    int readHeaderInto(bam_header_t** out);

    BGZFHandle* bgzf_ = nullptr; // owned; null while not open
    thread_coop* readAheadPool_ = nullptr; // not owned
    int ownsHeader_ = 0;
    bool checkOrder_ = false;
    // Where the previous record ended and where it lay: the next record is
    // compared with it only when it starts right there.
    int64_t nextOffset_ = -1;
    int32_t lastTid_ = -1;
    int32_t lastPos_ = -1;
    int64_t malformedDropped_ = 0;
    const BamIndexBase* indexEndChecked_ = nullptr; // not owned; compared only
    // File form of the last record written whose CIGAR had to go into a CG
    // field; kept to reuse its buffer.
    std::vector<uint8_t> longCigarRecord_;
};
