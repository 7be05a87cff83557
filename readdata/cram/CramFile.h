#pragma once

// The open-file context the CRAM module's free functions share: format
// version, compression switches, sticky error bits and the reference list.
// Plain data; the file handle code owns and fills it.

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;
class CramRef;

// Sticky error bits of a cram_file; the handle turns them into texts.
enum CramErrorBits : int {
    CRAM_ERR_LIBRARY = 1,
    CRAM_ERR_HEADER = 2,
    CRAM_ERR_IO = 4,
    CRAM_ERR_USAGE = 8,
    CRAM_ERR_MEMORY = 16,
    CRAM_ERR_NO_REFERENCE = 32,
    CRAM_ERR_UNSUPPORTED = 64, // a sound file that uses what this reader lacks
};

// One @SQ line of the file's header, indexed by reference id.
struct cram_ref_entry {
    std::string name; // empty: the line had no SN
    int64_t length = 0;
};

struct cram_ref_list {
    CramRef* cache = nullptr; // serves the bases; not owned
    std::vector<cram_ref_entry> refs;
};

struct cram_file {
    std::string path;      // for messages
    IOHandle* fp = nullptr; // not owned

    int version = 0x300; // major * 256 + minor
    int level = 5;       // compression level
    int verbose = 0;
    bool use_bzip2 = false;
    bool use_rans = true;
    bool use_lzma = false;
    bool ignore_crc32 = false;

    int error_bits = 0; // CramErrorBits, or-ed
    int sys_errno = 0;  // errno saved at the last failed write
    int unsupported_method = 0; // with CRAM_ERR_UNSUPPORTED: the block compression method

    cram_ref_list refs;
    // One cached whole-contig fetch, shared by the records of one contig.
    const char* ref_bases = nullptr;
    int ref_id = -2;
    int64_t ref_len = 0;
};
