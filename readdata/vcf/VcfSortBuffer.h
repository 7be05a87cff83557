#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/ref/Contig.h"
#include "readdata/vcf/VcfHandle.h"

class thread_coop;
class VCFHeader;

// Run file path -> its sorted runs as byte ranges [start, end) in the order
// written; end -1: to the end of the file.
using VcfRunTable = std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>;

// Keeps one engine's VCF-like lines in memory and, whenever a byte limit is
// reached, appends them sorted as one run to the engine's own temporary run
// file. One thread at a time; the caller joins the run tables of its buffers
// after finish, merges them with mergeSortedRuns and then removes the run
// files (removeRunFiles).
class VcfSortBuffer {
public:
    // Run files are new unique files named after the stem's base name, in
    // tmpDir or, when it is empty, beside the stem.
    VcfSortBuffer(std::string label, std::string stem, std::string tmpDir, int64_t limit);
    ~VcfSortBuffer();
    VcfSortBuffer(const VcfSortBuffer&) = delete;
    VcfSortBuffer& operator=(const VcfSortBuffer&) = delete;

    // One line ending in its newline (NUL-terminated; len without the NUL);
    // pos is the 1-based position written in it.
    void add(int32_t contig, int32_t pos, const char* text, int32_t len);
    void spill();
    void finish();
    const VcfRunTable& runs() const { return table_; }

private:
    void closeRunFile();

    std::string label_;
    std::string stem_;
    std::string tmpDir_;
    std::string runPath_;
    int64_t limit_;
    std::vector<VcfLineRecord> records_;
    int64_t bytes_ = 0;
    IOHandlePtr run_;
    int64_t runStart_ = 0;
    VcfRunTable table_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    int32_t blockUsed_ = 0;
    int32_t blockSize_ = 0;
};

// Merges every run of the table, in record order, into one indexed VCF at
// output (".tbi" for a ".gz" name, else ".idx"), on max(1, threads / 2)
// reader threads beside the calling thread. header null: the header of the
// first run file, or none for an empty table. The output appears only when
// complete; on failure nothing new is left.
void mergeSortedRuns(const std::string& label, const std::vector<Contig>& contigs, const VcfRunTable& runs,
                     const std::string& output, VCFHeader* header, int threads, thread_coop* pool);
// The same for whole sorted files (one run each).
void mergeSortedFiles(const std::string& label, const std::vector<Contig>& contigs,
                      const std::vector<std::string>& files, const std::string& output, VCFHeader* header,
                      int threads, thread_coop* pool);
// Reads the header lines of a VCF (plain or ".gz"). Throws RuntimeError.
void readVcfHeaderFile(const std::string& path, VCFHeader& header);
// Removes the run files of a table (after the merge, or after a failure).
void removeRunFiles(const VcfRunTable& runs) noexcept;
