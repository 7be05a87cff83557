#pragma once

// Heterozygous-site pileups: the site record, the tab-separated het files
// (contig, 1-based position, reference count, alternate count; a header
// line only in the normal sample's file) and the contig ordering the
// allele-fraction model works on.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/io/OutputFile.h"

struct HetSite {
    std::string contig;
    uint32_t position = 0;  // 0-based
    int32_t refCount = 0;
    int32_t altCount = 0;

    bool operator==(const HetSite&) const = default;
};

// One het file being written: made (under a hidden name) when constructed,
// renamed into place by close(), removed when dropped before that, so a
// failed run leaves no partial file.
class HetPileupWriter {
public:
    enum class Sample { kNormal, kTumor };

    // Throws InvalidArgument "Failed to create normal (tumor) pileup output
    // file PATH" when the file cannot be made.
    HetPileupWriter(std::string path, Sample sample);
    ~HetPileupWriter();
    HetPileupWriter(const HetPileupWriter&) = delete;
    HetPileupWriter& operator=(const HetPileupWriter&) = delete;

    // Writes the sites in list order (the normal file after its header
    // line), closes and renames into place. Throws RuntimeError
    // "ALGO: Failed to close file PATH: REASON".
    void writeAndClose(const std::vector<HetSite>& sites, const std::string& algoName);

private:
    std::string path_;
    Sample sample_;
    AtomicOutput out_;
    FILE* f_ = nullptr;
};

// Reads a het file of either kind: header and '#' lines are skipped, fields
// past the fourth ignored, sites without any read left out (with one
// warning counting them). Throws InvalidArgument when the file cannot be
// opened, RuntimeError for a line with fewer than four fields or a position
// that is not a 1-based number (naming the file and line).
std::vector<HetSite> readHetPileups(const std::string& path);
