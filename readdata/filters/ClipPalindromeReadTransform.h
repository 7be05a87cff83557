#pragma once

// Hard-clips the clipped start (or end) of a properly paired read when that
// clip, with the first aligned bases beside it, is the reverse complement
// of the reference at the far end of the read's fragment: an inverted copy
// of the other end of the fragment, not sequence of this locus.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class BAMRead;

class ClipPalindromeReadTransform : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    double min_match_fraction = 0.9;
    int32_t min_palindrome_size = 5;

private:
    // Reference letters of [start, end) of the contig (upper case), or null
    // when the range is empty, past the contig or unreadable. Valid until
    // the next call.
    const char* getRefWindow(const char* contig, int64_t start, int64_t end);

    FAHandle* reference = nullptr; // not owned
    const char* contig = nullptr;  // the header's name; compared as a pointer
    int64_t buf_start = 0;
    int64_t buf_end = 0;
    std::vector<char> buffer;
};
