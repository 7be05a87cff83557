#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/ref/Contig.h"
#include "readdata/vcf/VcfHandle.h"

class thread_coop;
class VCFHeader;
class VCFWriter;
class IOHandle;

// Sorts VCF-like text of any size into one coordinate-sorted, indexed VCF.
// Lines come in any order; they are spread by contig over a fixed number of
// buckets (runs of consecutive contigs of the list) and, inside a bucket,
// over temporary run files of at most maxLines lines. merge sorts each
// bucket by itself (on the pool when one is set) and appends the buckets to
// the output in order. Fed from one thread at a time. The output appears
// only when complete; a failed sort leaves no output, index or temporary
// file.
class VcfSorter {
public:
    struct RunFile {
        FILE* stream = nullptr;
        std::string path;
        int32_t lines = 0;
    };
    // The task record of one bucket.
    struct Data {
        virtual ~Data() = default;
        int32_t bucket = 0;
        int32_t records = 0;
        std::string bucketPath;
        std::string piecePath; // what is appended to the output
        std::vector<std::string> files; // every file the bucket made
    };

    VcfSorter(std::string label, const std::vector<Contig>& contigs, std::string output, int32_t maxLines,
              int32_t buckets);
    // Finishes a sorter that was fed but not finished; an error is printed
    // and everything the sort made is removed. A sorter destroyed while an
    // exception unwinds is abandoned instead: the run failed, so it
    // publishes no output.
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    virtual void setHeader(const VCFHeader& header);
    // Reads the stream to its end (the caller opens and closes it).
    virtual void addLines(FILE* in);
    // The same for a handle; source names it in messages.
    void addHandle(IOHandle* in, const std::string& source);
    // A plain file, or a compressed one for a ".gz" name.
    virtual void addFile(const std::string& path);
    virtual void merge();
    virtual void finish();
    // Drops what was fed and every temporary file; no output is written.
    void abandon() noexcept;

    thread_coop* pool = nullptr; // bucket sorts run as its tasks
    std::string tempDir;         // run and bucket files; empty: beside the output

private:
    void addLine(const char* line, size_t n);
    void sortBucket(Data& d);
    void writeBucket(VCFWriter& writer, Data& d);
    void closeStreams() noexcept;
    void removeTemporaries() noexcept;

    std::string label_;
    const std::vector<Contig>& contigs_;
    std::string output_;
    std::vector<std::vector<RunFile>> buckets_;
    std::vector<int32_t> contigBucket_;
    VcfContigMap map_;
    int32_t maxLines_;
    std::unique_ptr<VCFHeader> header_;
    std::vector<std::unique_ptr<Data>> data_;
    int uncaught_ = 0;
    std::string source_; // the input being fed, for messages
};

// Sorts whole files into output with a sorter of 1000000 lines per run and
// 256 buckets. header null: the header of the first input.
void sortVcfFiles(const std::string& label, const std::vector<Contig>& contigs,
                  const std::vector<std::string>& inputs, const std::string& output, const std::string& tempDir,
                  VCFHeader* header, thread_coop* pool);
