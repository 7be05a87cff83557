#pragma once

// One CRAM output stream: write options, the file definition and header
// container (with @SQ M5 checksums), record intake into containers, whole
// or body-only container writes, and the end-of-file container.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "readdata/bam/bam.h"
#include "readdata/cram/CramEncoder.h"

class IOHandle;
class CramRef;
struct sam_hdr_rec;

class CramFileWriter {
public:
    // Writes to io (owned). The path names the output in messages and
    // fills the file definition's id.
    CramFileWriter(IOHandle* io, std::string path);
    ~CramFileWriter();
    CramFileWriter(const CramFileWriter&) = delete;
    CramFileWriter& operator=(const CramFileWriter&) = delete;

    // Prints the write keys of "cram_write_options".
    static void optionsHelp(FILE* out);
    // Applies "cram_write_options" (map order). Unknown keys print the help
    // and throw InvalidArgument with all of them; refused values throw.
    void setOptions(const std::map<std::string, std::string>& options);

    void setReference(CramRef* cache) { ctx_->cache = cache; }
    // The stream to write to (owned), when none was given at construction.
    void setStream(IOHandle* io) { io_ = io; }
    // Takes the contigs and read groups of the output header. Throws
    // InvalidArgument when its text does not parse.
    void setHeader(const bam_header_t* header);
    // Takes the settings, reference and parsed header of a writer set up
    // for the same output (no copy: they are shared, so neither may change
    // them while both are used).
    void shareSetup(const CramFileWriter& from);
    // File definition and header container; @SQ lines without M5 get it.
    // 0, or -1 with errorText() set.
    [[nodiscard]] int writeHeader();

    // Record intake; a container that must be cut first is handed to the
    // cut handler (by default encoded and written whole here).
    [[nodiscard]] int addRecord(const bam1_t* b);
    CramContainer* container() { return cur_.get(); }
    // The open container, removed from the intake (null when none).
    std::unique_ptr<CramContainer> detach();
    std::function<int()> onCut;

    // Encodes with the file's trained compression choices copied in.
    int encode(CramContainer& c);
    // Takes a settled container's compression choices for later ones.
    void adoptMetrics(const CramContainer& c);
    void saveMetrics(CramContainer& c) const;

    [[nodiscard]] int writeWhole(CramContainer& c);
    // Part mode: compression header and slice data only.
    [[nodiscard]] int writeBody(CramContainer& c);
    // Writes bytes from a part file: the container renumbered, its header,
    // then the body bytes read from src.
    [[nodiscard]] int copyFromPart(CramContainer& c, IOHandle* src);
    [[nodiscard]] int writeBytes(const void* p, size_t n);
    [[nodiscard]] int flush();
    // Encodes the open container, if any, and writes it whole. 0 or -1.
    [[nodiscard]] int flushPending();
    // End-of-file container and close. 0 or -1.
    [[nodiscard]] int close();

    int64_t tell() const;
    const CramEncodeContext& context() const { return *ctx_; }
    std::shared_ptr<const CramEncodeContext> sharedContext() const { return ctx_; }
    const CramWriteSettings& settings() const { return ctx_->set; }
    int64_t recordCounter() const { return recordCounter_; }
    const std::string& path() const { return path_; }
    const std::string& errorText() const { return error_; }
    int errorCode() const { return errorCode_; }
    void setError(int code, std::string text)
    {
        errorCode_ = code;
        error_ = std::move(text);
    }

private:
    int ioFail();
    int fillM5();

    IOHandle* io_;
    std::string path_;
    std::shared_ptr<CramEncodeContext> ctx_;
    sam_hdr_rec* header_ = nullptr;
    bool headerWritten_ = false;
    int64_t recordCounter_ = 0;
    std::unique_ptr<CramContainer> cur_;
    int lastSlice_ = 0;
    cram_method_metrics metrics_[kCramMetricSlots];
    std::string error_;
    int errorCode_ = 0;
};
