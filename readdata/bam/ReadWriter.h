#pragma once

// The interface through which algorithms write reads: one output file,
// opened with a header, fed records in coordinate order, then finished.

#include <map>
#include <memory>
#include <string>

#include "readdata/bam/bam.h"

class FAHandle;
class ShardPart;
class thread_coop;

// Data a writer hands over after done() (the index data of a part).
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() = default;
};

class ReadWriter {
public:
    using Options = std::map<std::string, std::string>;

    ReadWriter(std::string path, const Options& options);
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;
    virtual ~ReadWriter() = default;

    // path null: the writer's own path. writeHeader 1 writes the header (a
    // whole output); 0 writes records only (a part of a parallel output).
    // Throws on failure.
    virtual void open(const char* path, bam_header_t* header, int writeHeader, int makeIndex);
    // Opens one part of a parallel output (records only) that goes into
    // part: in memory while it is small, else its file (ShardPart).
    void openPart(std::shared_ptr<ShardPart> part, bam_header_t* header, int makeIndex);
    // Finishes the output: 0, or -1 with errorCode()/errorText() set.
    [[nodiscard]] virtual int done() = 0;
    // 0, or -1 with the error set; throws when the stream cannot make room.
    [[nodiscard]] virtual int write(const bam1_t* b) = 0;
    // Compression on the pool; after open, before the first write.
    virtual void setAsync(thread_coop* pool) = 0;
    virtual int errorCode() const { return errorCode_; }
    virtual const char* errorText() const { return errorText_.c_str(); }

    // Takes the data handed over by done() (null when none).
    std::unique_ptr<WriterDataImpl> takeData() { return std::move(data); }
    // Takes the part of the last openPart (null after open).
    std::shared_ptr<ShardPart> takePart() { return std::move(shardPart); }

    std::string path;
    std::string openedPath;
    int writeHeader = 0;
    int makeIndex = 1;
    int level = -1; // "bam_compression", -1 when absent
    std::unique_ptr<WriterDataImpl> data;
    Options options;

protected:
    void setError(int code, std::string text)
    {
        errorCode_ = code;
        errorText_ = std::move(text);
    }

    // For open: the part openPart gives, moved to shardPart as open starts.
    std::shared_ptr<ShardPart> nextShardPart;
    std::shared_ptr<ShardPart> shardPart;
    int errorCode_ = 0;
    std::string errorText_;
};

// A BamWriter when format is "bam" (any case); anything else is CRAM output.
// The caller owns the writer.
std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* reference,
                                          const ReadWriter::Options& options, const std::string& format);
