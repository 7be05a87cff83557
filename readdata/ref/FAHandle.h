#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/ref/Contig.h"
#include "readdata/io/IOHandle.h"

// The contents of one `.fai` file.
struct FaiIndex {
    struct Entry {
        int32_t ordinal = 0;    // line of the contig in the `.fai`, from 0
        uint32_t length = 0;    // bases
        uint32_t lineBases = 0; // bases per full line
        uint32_t lineWidth = 0; // bytes per full line, terminator included
        uint64_t offset = 0;    // file offset of the first base
    };

    std::vector<std::string> names;       // file order; ordinal indexes it
    std::map<std::string, Entry> entries; // byte-wise name order

    const Entry* find(const char* name) const;
    // Fills an empty index. 0, or -1 after printing the problem.
    int load(const char* path);
    // Writes the index in contig (file) order. 0, or -1 after printing.
    int save(const char* path) const;
};

// Which rows of an index have been checked against its file (FAHandle).
struct FaiIndexFit;

// Guessed genome build from a header line or file name: "hg38", "b37",
// "b36", "hg19", "hg18" or "unknown".
const char* guessBuild(const char* text);

// An open FASTA file with its `.fai` index. The index must map the file:
// opening compares every row's place with the rows around it and with the
// file's size, and each row with the bytes around the places it names (its
// header line, the ends of its first and last lines). Of a remote file only
// the first and last rows are read then, and each other one on the first
// read of its contig. A row that does not fit stops the opening
// (InvalidArgument) or the read (RuntimeError) with a message naming both
// files. Reads check each byte they pass against the row's line layout (a
// base where it puts one, the line's end where it puts that), so lines of
// another length inside a contig, or a blank among a line's bases, stop the
// read naming the file, the contig and the line.
//
// Reads may come from several threads at once (an engine and the CRAM
// encoder it writes through share one); they take turns on the byte stream,
// so a thread that reads much should read through its own copy (shared
// index, own byte stream).
class FAHandle {
public:
    // Throws InvalidArgument when the file or its index cannot be used, or
    // the index does not fit the file.
    explicit FAHandle(const char* path);
    // A copy for another thread; it shares this handle's index.
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    std::unique_ptr<FAHandle> clone() const { return std::make_unique<FAHandle>(*this); }

    // Copies contig positions [start, end) upper-cased into buf (room for
    // end - start bytes). Returns the bases written, 0 when nothing is asked
    // for or start is past the contig, -1 for an unknown contig. An end past
    // the contig is cut to its length. Throws RuntimeError, naming the file,
    // when the bases cannot be read (an I/O error, a file shorter than its
    // index, a contig whose index row does not fit the file, or bytes the
    // row's line layout does not fit): no caller may take a failed read for a
    // short contig.
    int read(const char* contig, uint32_t start, uint32_t end, char* buf);

    // Appends the reference contigs in `.fai` order, skipping names already
    // in byName. The names point into the index.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const;

    const std::string& path() const { return path_; }
    const std::string& build() const { return build_; }
    const FaiIndex& index() const { return *index_; }
    bool shared() const { return shared_; }

private:
    // Checks the row of e on its first read. Caller holds ioMutex_.
    void checkRowOnce(const FaiIndex::Entry& e);

    std::string path_;
    // Owned by the handle that loaded it; copies hold it too so that it
    // cannot go away under them.
    std::shared_ptr<const FaiIndex> index_;
    // How far the rows have been checked against the file; shared by
    // copies, so each row is checked once.
    std::shared_ptr<FaiIndexFit> fit_;
    IOHandlePtr io_;
    std::mutex ioMutex_; // seek and read of io_ go together
    bool shared_ = false;
    std::string build_;
};
