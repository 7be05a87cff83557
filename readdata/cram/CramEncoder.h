#pragma once

// The write side of CRAM: records collected into containers, containers
// encoded (records into features and data series, codecs chosen from value
// statistics, blocks compressed) and serialised as byte strings, so that a
// container can be encoded on any thread and written whole, or written as a
// body first and given its header later (per-shard parts).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bam/bam.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramFile.h"

class CramRef;

constexpr int kCramMetricSlots = 47;

struct CramWriteSettings {
    int version = 0x300; // major * 256 + minor
    int level = 5;
    int verbose = 0;
    bool use_bzip2 = false;
    bool use_rans = true;
    bool use_lzma = false;
    int reads_per_slice = 10000;
    int slices_per_container = 1;
    int multi_ref = -1; // -1 decide from slice fill, 0 never, 1 always
    bool embed_ref = false;
    bool no_ref = false;
};

// What encoding needs of the output file; shared read-only by the threads
// that encode its containers.
struct CramEncodeContext {
    CramWriteSettings set;
    std::vector<cram_ref_entry> refs;         // by reference id
    std::unordered_map<std::string, int> rg;  // read group ID to its index
    CramRef* cache = nullptr;                 // reference bases; thread-safe
};

// One index row of a slice: a run of records of one reference.
struct CramSliceRun {
    int32_t refId;
    int64_t start; // 1-based
    int64_t span;
    int32_t mapped = 0, unmapped = 0; // its records, by their unmapped flag
};

struct CramSliceOut {
    int32_t refId = 0, refStart = 0, refSpan = 0, numRecords = 0;
    int64_t recordCounter = 0;
    int32_t embedRefId = -1;
    uint8_t md5[16] = {};
    std::vector<int32_t> contentIds;
    std::string header;   // serialised slice header block
    std::string data;     // serialised data blocks; emptied once written as a body
    int64_t dataSize = 0; // bytes of data as written
    std::vector<CramSliceRun> runs; // index rows (one for a single-reference slice)
};

class CramContainer {
public:
    CramContainer(int readsPerSlice, int slicesPerContainer);
    ~CramContainer();
    CramContainer(const CramContainer&) = delete;
    CramContainer& operator=(const CramContainer&) = delete;

    // ---- collection
    // Copies the record into the container's arena.
    void add(const bam1_t* b);
    int records() const { return int(recs_.size()); }
    // Records of the open slice.
    int sliceRecords() const { return int(recs_.size()) - sliceBegin_.back(); }
    int slices() const { return int(sliceBegin_.size()); }
    void newSlice() { sliceBegin_.push_back(int(recs_.size())); }
    bool full() const { return int(recs_.size()) >= readsPerSlice_ * slicesPerContainer_; }

    int32_t currRef = -2;
    bool multiSeq = false;
    int64_t recordCounter = 0;
    int readsPerSlice_;
    int slicesPerContainer_;
    // Private copy of the file's compression trials while encoding.
    cram_method_metrics metrics[kCramMetricSlots];

    // ---- encoded form
    int32_t length = 0, refSeqId = 0, refSeqStart = 0, refSeqSpan = 0, numRecords = 0;
    int64_t numBases = 0;
    int32_t numBlocks = 0;
    std::vector<int32_t> landmarks;
    std::string compHeader;   // serialised compression header block; emptied once written as a body
    int64_t compHeaderSize = 0;
    std::vector<CramSliceOut> out;
    std::string error; // why encoding failed

    // Encodes every collected record; the collection is released. 0 or -1
    // with error set.
    int encode(const CramEncodeContext& ctx);
    // Serialised container header for the current fields.
    std::string headerBytes(int version) const;
    // Gives the slices record counters from *counter on (advancing it),
    // re-encodes their headers and corrects landmarks and length.
    void rebase(int64_t* counter, int version);
    // Whether the quality trials have settled, so the metrics may train the file.
    bool qualityTrialsSettled() const { return metrics[12].trial <= 0; }
    int lastSliceRecords() const;

private:
    friend struct ContainerEncoder;
    std::vector<bam1_t> recs_;
    void releaseArena();
    std::vector<std::unique_ptr<uint8_t[]>> arena_;
    std::vector<size_t> arenaSizes_;
    size_t arenaUsed_ = 0, arenaCap_ = 0;
    std::vector<int> sliceBegin_;
};

// Serialised slice header block for the slice's fields.
std::string cramSliceHeaderBytes(const CramSliceOut& s, int version);

// End-of-file container of the version (38 bytes for 3.x, else 30).
const std::string& cramEofContainer(int version);

// Appends a block's serialised form (header, data, CRC32 for 3.x).
void cramAppendBlock(std::string& out, cram_data_block* b, int version);
