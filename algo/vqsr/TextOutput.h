#pragma once

// A text output of recalibration (tranches, plot data) written under a
// hidden name beside its final name, every write checked. It is renamed
// into place by commit(), which VarCal calls only once all its outputs are
// complete, so a failed run leaves every earlier output as it was.

#include <cstdio>
#include <string>

#include "readdata/io/OutputFile.h"

// printf into a string of any length (no "Error: " prefix).
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

class TextOutput {
public:
    // Creates the hidden file; InvalidArgument "cannot open file <path>,
    // <error>" when it cannot be made. label prefixes the write and close
    // messages.
    TextOutput(std::string label, const std::string& path);
    ~TextOutput();
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    // RuntimeError "<label>: Failed to write to file ..." on failure.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Flushes and closes; RuntimeError "<label>: Failed to close file
    // <path>: <error>" on failure (the hidden file is then removed).
    void close();
    // Closes if needed and renames the file into place.
    void commit();

    const std::string& path() const { return path_; }

private:
    std::string label_;
    std::string path_;
    AtomicOutput out_;
    FILE* file_ = nullptr;
};
