#pragma once

// CRAM files behind the alignment-file handle: records decoded by
// CramReader, positions as slice virtual offsets, regions through the
// CramIndex; opened "w", a CRAM stream written by CramFileWriter.

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CramFileWriter.h"
#include "readdata/cram/CramReader.h"

class CramRef;

class CRAMImpl : public BAMHandle {
public:
    explicit CRAMImpl(std::string path);
    // Over a stream that is already open (ownership passes to the handle).
    CRAMImpl(IOHandle* io, std::string path);
    ~CRAMImpl() override;

    class FetchState : public BAMHandle::FetchState {
    public:
        using BAMHandle::FetchState::FetchState;
        void fetch(int tid, int beg, int end, int minpos) override;
        void seekTo(uint64_t offset) override;
    };

    // Prints the keys of "cram_read_options" (write false) or
    // "cram_write_options" (write true) to out.
    static void optionsHelp(bool write, FILE* out = stderr);

    void open(const char* mode) override;
    [[nodiscard]] int close() override;
    void setReference(FAHandle* reference) override;
    // Read options: "verbose", "decode_md", "ignore_md5", "ignore_crc32"
    // (empty values count as 1); "bam_compression" and "async_pool_mem" are
    // accepted and ignored. Unknown keys print the help and throw
    // InvalidArgument; values that do not parse throw too.
    bool setOptions(const std::map<std::string, std::string>& options) override;
    std::unique_ptr<BAMHandle> clone() override;
    int setAsync(thread_coop*, AsyncOffsetCallback, void*, AsyncMemoryCallback) override { return 0; }
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
    [[nodiscard]] int readHeader() override;
    [[nodiscard]] int writeHeader() override;
    [[nodiscard]] int skipHeader() override;
    [[nodiscard]] int seekNoCoor() override;
    [[nodiscard]] int read(bam1_t** b) override;
    [[nodiscard]] int writeRecord(const bam1_t* b) override;
    int64_t tell() override;
    [[nodiscard]] int seek(int64_t offset) override;
    [[nodiscard]] int flush() override;
    void setHeader(bam_header_t* header) override;
    int eofMarkerSize() const override { return 38; }
    std::string indexSuffix() const override { return ".crai"; }

    CramReader* reader() { return reader_.get(); }
    CramFileWriter* writer() { return writer_.get(); }

private:
    // Seeks to the start of a chunk, fromIndex: one the index gave.
    [[nodiscard]] int seekFrom(uint64_t chunkBeg, bool fromIndex);

    std::unique_ptr<CramReader> reader_;
    std::unique_ptr<CramFileWriter> writer_;
    bool endOfData_ = false;
    bool ownsHeader_ = false;
    CramRef* ref_ = nullptr;
};
