#pragma once

#include <string>

#include "readdata/io/OutputFile.h"

// A data file and the ".tbi" or ".idx" index saved beside it, both written
// under a hidden name in the output's folder and renamed into place (index
// first) only by commit. Until then a failure leaves any earlier output and
// its index as they were, and destruction removes what was written.
class IndexedOutput {
public:
    explicit IndexedOutput(const std::string& finalPath);
    ~IndexedOutput();
    IndexedOutput(const IndexedOutput&) = delete;
    IndexedOutput& operator=(const IndexedOutput&) = delete;

    // The name to write (and to save the index beside).
    const std::string& path() const { return out_.path(); }
    // After the data file was closed and its index saved. Throws RuntimeError.
    void commit();

private:
    AtomicOutput out_;
};

// Saves an index for a data file that stays where it is: the index is written
// under a hidden name and renamed over path + ".tbi"/".idx". Throws
// RuntimeError "%s: Failed to save index" (label) on failure.
class GenomeIndex;
void saveIndexBeside(GenomeIndex& index, const std::string& dataPath, const std::string& label);
