#pragma once

// A text file of the copy-number code, written through a stdio stream under
// a temporary name beside its final one and renamed into place only after a
// successful close: a failed write leaves no half file, and an earlier file
// of that name stays until the new one is complete.

#include <cstdio>
#include <string>

#include "readdata/io/OutputFile.h"

class CnvTextOutput {
public:
    // Throws RuntimeError "CNV: Failed to open file PATH: REASON".
    explicit CnvTextOutput(std::string path);
    // Abandons a file that was not closed.
    ~CnvTextOutput();
    CnvTextOutput(const CnvTextOutput&) = delete;
    CnvTextOutput& operator=(const CnvTextOutput&) = delete;

    FILE* stream() const { return f_; }
    // Checks every write, closes and renames into place. Throws RuntimeError
    // "CNV: Failed to close file PATH: REASON".
    void close();

private:
    std::string path_;
    AtomicOutput out_;
    FILE* f_ = nullptr;
};
