#pragma once

// The haplotype debug BAM of the assembly callers: for every genotyped
// region its candidate haplotypes (as reads named HAPLOTYPE) and the reads
// realigned to them, each tagged with the region's bounds. One algo-level
// writer owns the final indexed file; each engine has a copy that writes the
// shard's part, which the algo-level writer appends in shard order, dropping
// regions that the previous part already holds (shards share the regions
// that cross their edge).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/Read.h"

class Haplotype;
class thread_coop;
struct OutputHeaderSpec;

// A candidate haplotype as a read: named "HAPLOTYPE", qualities 40, MAPQ 60,
// flag 64, placed by its CIGAR against the reference; contig and mate
// contig are the template's. No read group.
class HapRead : public Read {
public:
    HapRead(const Haplotype& haplotype, const Read& templ);
    const char* getBases() override { return hapBases.data(); }
    const char* getQuals() override { return hapQuals.data(); }
    const char* getBI() override { return nullptr; }
    const char* getBD() override { return nullptr; }

private:
    std::vector<char> hapBases, hapQuals;
    std::vector<uint32_t> ops;
};

// Encodes a read and appends its read group as RG:Z, as debug records carry it.
void encodeWithReadGroup(Read& read, bam1_t* b);

// Record order of the debug BAM: contig, position, strand (forward first),
// name, flag, MAPQ, mate contig, mate position, template length.
bool hapRecordLess(const bam1_t* a, const bam1_t* b);

class HapBamWriter {
public:
    // The algo-level writer; its header is built from spec.
    HapBamWriter(const OutputHeaderSpec& spec, const ReadWriter::Options& options);
    // An engine copy: borrows the header of the algo-level writer.
    explicit HapBamWriter(const HapBamWriter* algoWriter);
    HapBamWriter(const HapBamWriter&) = delete;
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Opens a BAM on path; only the algo-level writer makes an index. An
    // engine copy writes its part at the fastest level: the part is read
    // back once and recompressed by the merge. Given a pool of two or more
    // threads, the algo-level writer compresses on it and inflates the parts
    // ahead on it, and its engine copies opened afterwards compress on it;
    // the pool must outlive every writer's close(). An engine copy ignores
    // the argument.
    void open(const std::string& path, thread_coop* pool = nullptr);
    // Writes, in record order, every queued record placed below position.
    void flush(int32_t position);
    // Engine copy: flushes everything first. Finishes the file.
    void close();
    // Appends one shard part, then deletes it.
    void merge(const std::string& partPath);
    // Takes ownership of a record carrying its ZH tag.
    void queue(bam1_t* record);

    bool isOpen() const { return writer != nullptr; }
    const std::string& path() const { return openPath; }

    // ZH "A<start>_<end>_H..." of a record; false when absent or malformed.
    static bool regionOf(const bam1_t* b, uint32_t& start, uint32_t& end);

private:
    struct Queued {
        bam1_t* record;
        uint64_t seq; // queue order, so equal records keep it
    };
    static bool heapAfter(const Queued& a, const Queued& b);
    void writeOne(const bam1_t* b);

    std::vector<Queued> queue_; // heap; top is the smallest record
    uint64_t nextSeq = 0;
    bam_header_t* header = nullptr; // owned by the algo-level writer
    ReadWriter::Options options;
    std::unique_ptr<ReadWriter> writer;
    bool shared;
    const HapBamWriter* algo_ = nullptr; // an engine copy's algo-level writer
    thread_coop* pool_ = nullptr;         // compression and read-ahead, or null
    int32_t lastTid = -2;
    uint32_t lastEnd = 0;
    std::string openPath;
};
