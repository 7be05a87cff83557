#pragma once

#include <string>

class thread_coop;

struct VcfIndexOptions {
    std::string label = "indexVcfFile"; // first word of every message
    thread_coop* pool = nullptr;        // compresses the copy's blocks
};

// Indexes a coordinate-sorted VCF. With an output path the input ("-" is
// standard input) is copied there, block-compressed for a ".gz" name, and
// the copy gets its ".tbi" or ".idx" index; without one (empty) the input is
// indexed where it is (virtual offsets for a block-compressed file, byte
// offsets for a plain one). Records must be sorted by contig (each contig in
// one stretch) and start. Every failure throws and leaves no new output and
// no new index; an existing output and index stay as they were.
void indexVcfFile(const VcfIndexOptions& options, const std::string& input, const std::string& output);
