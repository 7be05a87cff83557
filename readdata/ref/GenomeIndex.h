#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/ref/Contig.h"
#include "readdata/io/IOHandle.h"

// Position index of a sorted text genome file (VCF, BED, GFF, SAM text), one
// contig index per contig. Writers build contig indexes record by record and
// fold in those of part files; readers ask a contig index for the file
// offsets ("chunks") that can hold records overlapping a region.
class GenomeIndex {
public:
    struct Param {
        std::string type;        // tabix preset: "vcf", "sam", "bed", "gff"; empty: from the name
        bool noOptimize = false; // false: save optimises the index
        bool coarse = false;     // 128000-base linear bins; coarser tabix bins at query time
        uint8_t shared = 0;      // tabix: load contig data lazily and count its users
    };

    // A range of file offsets (plain bytes, or BGZF virtual offsets).
    struct Chunk {
        int64_t begin = 0;
        int64_t end = 0;
        bool operator==(const Chunk&) const = default;
    };

    class ContigIndex {
    public:
        std::string name;
        int64_t first = 0; // where the contig's records begin
        int64_t last = 0;  // just past the last record added
        uint32_t pos = 0;  // start of the last record added; starts never decrease
        int32_t count = 0; // records added (after loading: what the file says)

        ContigIndex() = default;
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;
        virtual ~ContigIndex() = default;

        // Appends the chunks that can hold records overlapping [start, end);
        // true when it appended any.
        virtual bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const = 0;
        virtual void setOffset(int64_t offset) { first = last = offset; }
        virtual void finish() {}
        // One record [start, end); offset = the output position just after it.
        virtual void add(uint32_t start, uint32_t end, int64_t offset) = 0;
        // Folds in the same contig's index of a part file appended to this file.
        virtual void merge(const ContigIndex& part, const OffsetMap& map) = 0;
        // Forgets n records and raises every offset below `offset` to it.
        virtual void trim(int32_t n, int64_t offset) = 0;
    };

    Param param;
    std::vector<Contig> contigs; // names point at the keys of contigMap
    std::map<std::string, std::unique_ptr<ContigIndex>> contigMap;
    int32_t total = 0;

    explicit GenomeIndex(const Param& p) : param(p) {}
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;
    virtual ~GenomeIndex() = default;

    // An empty index of the same kind and settings for a part file.
    virtual std::unique_ptr<GenomeIndex> clone() const = 0;
    virtual std::unique_ptr<ContigIndex> newContigIndex(const char* name) const = 0;
    // Reads the index of the data file at path (".tbi"/".idx" appended).
    // False after printing a message.
    virtual bool loadIndices(const char* path) = 0;
    // Writes the index beside the (closed) data file. False after printing.
    virtual bool save(const char* path) = 0;
    // Null for an unknown name or a contig without an index. Release every
    // contig index obtained before the index goes away.
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci);

    void setContigs(const std::vector<Contig>& list);
    // Takes ownership of a finished contig index; returns its count.
    int32_t addContigIndex(std::unique_ptr<ContigIndex> ci);

protected:
    // Finds or enters a contig name; a new one is appended to the list.
    std::map<std::string, std::unique_ptr<ContigIndex>>::iterator enterContig(const std::string& name);
};

// Chooses the index kind for a data file by what exists beside it: ".idx",
// then ".tbi", then a "gz" extension (tabix), else the linear index.
std::unique_ptr<GenomeIndex> openIndexFor(const char* path, const GenomeIndex::Param& param);

// How a plain VCF at path is made readable by region afresh: the commands
// that compress it and index it with tabix, and the name to give then. They
// work when run again; where they would write over a file that is there,
// the text says so.
std::string bgzipAndIndexAdvice(const std::string& path);

// ", replacing the PATH beside it" when a file is at path, else "": for the
// words before a suggested command that writes there, so that no fix
// replaces a user's file without a word.
std::string replacesNote(const std::string& path);

// How the missing index of the file at path is made with a command that
// takes the file's name ("samtools faidx"): run on it as named, or, for a
// remote file, on a local copy whose index is put beside the file.
std::string makeIndexAdvice(const std::string& command, const std::string& path);

// Sorts chunks and joins neighbours whose (end >> shift) reaches the next
// (begin >> shift).
void mergeChunks(std::vector<GenomeIndex::Chunk>& chunks, int shift);

// Translates offsets of a part file into the file it was appended to: by the
// copy's offset map, or by a fixed shift when the map is empty.
class OffsetTranslator {
public:
    OffsetTranslator(const OffsetMap& map, int64_t shift) : map_(map), shift_(shift) {}
    int64_t operator()(int64_t x);

private:
    const OffsetMap& map_;
    int64_t shift_;
    // Cached map segment [lo, hi) with its difference.
    int64_t lo_ = 1;
    int64_t hi_ = 0;
    int64_t diff_ = 0;
};
