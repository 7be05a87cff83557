#pragma once

// A BAM file read as independent ranges of virtual offsets, each a chunk
// written in order on its own, and the merge of such chunks from several
// files into one coordinate-ordered output with its index.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamimpl.h"

class BamChunkImpl : public BAMImpl {
public:
    static constexpr uint64_t kUnbounded = ~uint64_t(0);

    explicit BamChunkImpl(std::string path) : BAMImpl(std::move(path)) {}
    BamChunkImpl(IOHandle* io, std::string path) : BAMImpl(io, std::move(path)) {}

    // The whole file after its header, opened and with its header read.
    static std::unique_ptr<BamChunkImpl> open(const std::string& path);
    // Another range of h's file on a duplicate of its stream, sharing its
    // header and index; null when h is not open.
    static std::unique_ptr<BamChunkImpl> openChunk(BamChunkImpl* h, uint64_t begin, uint64_t end);
    // Limits the handle to [begin, end) and seeks to begin.
    static void setRange(BamChunkImpl* h, uint64_t begin, uint64_t end);

    // 0 (the end of the chunk) once the position reaches end.
    [[nodiscard]] int read(bam1_t** b) override;

    uint64_t begin = 0;
    uint64_t end = kUnbounded;
};

// One file's chunks: consecutive offsets bound [o_i, o_i+1).
struct ChunkEntry {
    std::string path;
    std::vector<uint64_t> offsets;
};

// Merges the chunks into one coordinate-ordered output with its index;
// returns the number of records read.
uint64_t merge_chunkfiles(const std::string& referencePath, const std::vector<ChunkEntry>& chunks,
                          const std::string& outputPath, bam_header_t* header,
                          const std::map<std::string, std::string>& options, const std::string& format,
                          int threads, bool removeInputs);

// The chunk list as text, one "%s[%d] %ld %ld" line per chunk.
bool writeChunkIndex(const std::vector<ChunkEntry>& chunks, const std::string& path);
// Reads such a file; a line of only a path stands for the whole file after
// its header.
bool readChunkIndex(const std::string& path, std::vector<ChunkEntry>& chunks);
