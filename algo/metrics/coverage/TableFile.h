#pragma once

// A text table written under a hidden name beside its final name, every
// write checked. The file is renamed into place by commit(), which the algo
// calls only once every output of the run is complete, so a failed run
// leaves neither a truncated table nor a mix of old and new tables.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "readdata/io/OutputFile.h"

class TableFile {
public:
    // Creates the hidden file; InvalidArgument "<algo>: cannot open file
    // <path>, <error>" when it cannot be made.
    TableFile(const std::string& algo, const std::string& path);
    ~TableFile();
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    // RuntimeError naming the file when the text cannot be written.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void write(const char* data, size_t length);
    // Flushes and closes; RuntimeError "Failed to close file ..." on failure.
    void close();
    // Renames the closed file into place.
    void commit();

    const std::string& path() const { return path_; }
    FILE* stream() const { return file_; }
    // Raises the write error of the file with the current errno.
    [[noreturn]] void writeFailed() const;

private:
    std::string algo_;
    std::string path_;
    AtomicOutput out_;
    FILE* file_ = nullptr;
};
