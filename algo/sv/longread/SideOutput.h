#pragma once

// A side file written through a temporary name beside the final one: it
// appears whole after finish(), or not at all (an earlier file of that name
// stays as it was).

#include <cstdio>
#include <string>

#include "readdata/io/OutputFile.h"

class SideOutput {
public:
    SideOutput() = default;
    SideOutput(const SideOutput&) = delete;
    SideOutput& operator=(const SideOutput&) = delete;
    // Closes without committing: the temporary file goes away.
    ~SideOutput();

    // Opens path for writing; throws failure (an InvalidArgument or a
    // RuntimeError, as isInvalid says) when it cannot be made.
    void open(const std::string& path, const std::string& failure, bool isInvalid = true);
    FILE* stream() const { return stream_; }
    const std::string& path() const { return path_; }
    // Flushes and closes, checking every step; throws RuntimeError
    // "<algo>: failed to write <path>: <reason>" and leaves nothing on failure.
    void close(const std::string& algoName);
    // Renames the closed file into place.
    void commit() { file_.commit(); }

private:
    AtomicOutput file_;
    FILE* stream_ = nullptr;
    std::string path_;
};
