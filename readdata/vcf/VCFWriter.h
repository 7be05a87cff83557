#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/ref/GenomeIndex.h"

class ShardPart;
class thread_coop;
class VCFHeader;

// Indexes records as they are written. Without a pool a record goes into
// the contig index at once; with asynchronous compression its provisional
// offset waits in a queue until the block's final place is known. Only the
// thread that writes (or synchronises) the output touches the queue.
class VcfWriterIndex {
public:
    struct Entry {
        uint32_t start;
        uint32_t end;
        int64_t offset; // provisional virtual offset just after the record
    };

    VcfWriterIndex(IOHandlePtr& out, std::unique_ptr<GenomeIndex::ContigIndex>& cur) : out_(out), cur_(cur) {}

    void add(uint32_t start, uint32_t end);
    // Callback of the compression layer: blocks up to provisional offset
    // `logical` now sit at `real`.
    static void resolve(void* self, int64_t logical, int64_t real);
    int setThreadPool(thread_coop* pool);
    // Waits for outstanding blocks so that every queued entry is resolved.
    // False when the output fails or entries stay unresolved.
    [[nodiscard]] bool sync();
    bool empty() const { return queue_.empty(); }
    thread_coop* pool() const { return pool_; }

private:
    IOHandlePtr& out_;
    std::unique_ptr<GenomeIndex::ContigIndex>& cur_;
    std::deque<Entry> queue_;
    thread_coop* pool_ = nullptr;
};

// One VCF output (plain, or BGZF for a ".gz" name) with its ".idx" or
// ".tbi" index. Engines write one shard each through a clone into a
// temporary part; the collector appends the parts to the main writer in
// shard order by block copy, re-basing the parts' index entries. The main
// writer is used by one thread at a time (main thread, then collector).
// Every failure throws RuntimeError.
class VCFWriter {
public:
    // A shard's part: its contig index (name, first/last offset, count),
    // and the part's bytes when it was written through openPart.
    class Result {
    public:
        virtual ~Result() = default;
        std::unique_ptr<GenomeIndex::ContigIndex> ci;
        std::shared_ptr<ShardPart> part;
        // Memory the part holds while it waits for the merge.
        int64_t partBytes() const;
    };

    // param.noOptimize: this run writes one piece of a sharded output;
    // param.coarse: GVCF output.
    explicit VCFWriter(std::string label, const GenomeIndex::Param& param = defaultParam());
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;
    // Without close: handles are freed, no index is saved and a compressed
    // output gets no end-of-file block, so it reads as unfinished.
    virtual ~VCFWriter();

    static GenomeIndex::Param defaultParam();

    // A writer for one engine: same kind of output, shares the index only
    // to create contig indexes.
    virtual std::unique_ptr<VCFWriter> clone() const;
    // "-" is standard output (main writers only; no index is saved).
    virtual void open(const std::string& path);
    // Clones: writes the shard into part (in memory while it is small, else
    // its file; ShardPart), which flush hands to the result.
    void openPart(std::shared_ptr<ShardPart> part);
    // finishData, then publish.
    virtual void close();
    // close in two steps, for outputs that appear together or not at all:
    // finishData completes the file under its temporary name (throws when
    // that fails), publish renames it into place and saves its index.
    void finishData();
    void publish();
    virtual void writeHeader(VCFHeader& header);
    virtual int setThreadPool(thread_coop* pool);

    // Engines: start the shard's contig, write records onto output(), index
    // each one, then flush the contig index into the shard's result.
    virtual void startContig(const char* name);
    void indexRecord(uint32_t start, uint32_t end);
    virtual void flush(Result& result);
    // Keeps the current contig when it is this one, else completes it and
    // starts this one (for outputs fed record by record).
    void continueContig(const std::string& name);

    // Collector: appends one part (readable through part); a null result
    // only completes the current contig.
    virtual void merge(Result* result, IOHandle* part);
    // Opens the part at partPath with a handle of the output's kind.
    void mergeTempFile(Result* result, const std::string& partPath);
    // Appends the result's part (from openPart) and removes it.
    void mergePart(Result* result);
    // Appends a whole indexed VCF file written by another run.
    virtual void merge(const std::string& piecePath);

    // Appends a part's byte range and folds its contig index into cur.
    virtual void copy(IOHandle* part, GenomeIndex::ContigIndex& ci);

    IOHandle* output() const { return out.get(); }
    const std::string& outputPath() const { return path; }
    // The file the bytes go to while the output is open: its hidden name
    // until publish, else the path itself (a reader may tail it).
    const std::string& writingPath() const { return atomic.active() ? atomic.path() : path; }
    const std::string& getLabel() const { return label; }
    GenomeIndex* getIndex() const { return index; }
    const GenomeIndex::Param& getParam() const { return param; }
    bool sharded() const { return param.noOptimize; }
    // The name parts are made from: the output path, or "stdout" and the
    // process id for standard output.
    std::string partBaseName() const;

protected:
    // Copies this writer's settings into a fresh clone.
    void initClone(VCFWriter& c) const;
    // Output position (waits for outstanding blocks).
    int64_t position();
    // Resolves queued index entries; throws when the output failed.
    void syncIndex();
    // Finishes cur: handed to the index when it has records or the run is
    // sharded, else dropped; its contig may not come back.
    void endContig();
    // Throws when the contig was already completed in this output.
    void checkOrder(const std::string& contig, const std::string& source) const;
    // The index file beside path, by the index kind.
    std::string indexPath() const;
    // An empty index of the output's kind, loaded with the piece's; throws
    // naming the cause and the fix when the piece has none of that kind.
    std::unique_ptr<GenomeIndex> loadPieceIndex(const std::string& piecePath) const;
    // Header lines of a piece: copies them when the output is still empty,
    // checks their digest against the first piece's and leaves the piece
    // after them. gvcf: an "#FGQB" line also ends the header.
    void readPieceHeader(IOHandle* piece, const std::string& piecePath, bool copyLines, bool gvcf);
    void mergeContig(GenomeIndex::ContigIndex* ci, IOHandle* part, const std::string& source);
    // Pieces: throws when ci's contig comes before the previous piece's in
    // the header's contig order, or when the piece's first record on it
    // starts before the last record merged there from an earlier piece (the
    // output would be unsorted); then notes where this piece's last record
    // starts. The piece's read position is kept.
    void checkPieceOrder(IOHandle* piece, const GenomeIndex::ContigIndex& ci, const std::string& piecePath);
    [[noreturn]] void failWrite(IOHandle* h, const std::string& file) const;

    std::string label;
    std::string path;
    AtomicOutput atomic; // main writers to a file: renamed into place by close
    IOHandlePtr out;
    std::shared_ptr<ShardPart> part; // a clone's part from openPart
    IOHandle* proto = nullptr; // the main writer's output, for clones
    GenomeIndex* index = nullptr;
    std::unique_ptr<GenomeIndex> ownedIndex; // main writers
    std::unique_ptr<GenomeIndex::ContigIndex> cur;
    GenomeIndex::Param param;
    VcfWriterIndex indexer{out, cur};
    std::vector<std::string> headerDigests;
    bool isClone = false;
    std::set<std::string> completed; // contigs already handed to the index
    std::string source;              // the part or piece being merged, for messages
    std::string mergedContig;        // contig of the last record merged from a piece
    int64_t mergedLastStart = -1;    // that record's start (0-based)
    std::map<std::string, int> contigRank; // the pieces' header contig order
    int mergedRank = -1;                   // rank of mergedContig, -1 if unknown
};

// Formats onto the writer's output, for callers that print lines by hand;
// what the handle's write returned.
int vcfPrintf(VCFWriter* writer, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
