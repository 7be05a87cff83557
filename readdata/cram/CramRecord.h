#pragma once

// Small services the CRAM decoder shares: assembling a BAM record from
// decoded fields, the header's reference list for the BAM side, and a pool
// of fixed-size elements.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/bam/bam.h"

struct sam_hdr_rec;

// Fills b from decoded fields; positions are 1-based (end inclusive). The
// record holds everything but tags; room for `extra` tag bytes follows its
// data (data_len excludes them, l_aux is 0). Null qualities become 0xFF.
// 0, or -1 when a field does not fit the record or memory runs out.
int cram_build_bam_record(bam1_t* b, int extra, const char* name, int name_len, int flag, int tid,
                          int64_t pos, int64_t end, int mapq, int n_cigar, const uint32_t* cigar,
                          int mtid, int64_t mpos, int isize, int len, const char* seq, const char* qual);

// The header's text and @SQ names and lengths as a BAM header; release the
// fields with bam_header_destroy. 0, or -1 when memory runs out.
int cram_header_targets_copy(const sam_hdr_rec* h, bam_header_t* out);

struct cram_pool {
    size_t elem_size = 8;
    struct Page {
        char* mem;
        size_t used;
    };
    std::vector<Page> pages;
    void* free_list = nullptr;
};

cram_pool* cram_pool_new(size_t elem_size);
void* cram_pool_alloc(cram_pool* p);
// Returns an element to the pool for reuse.
void cram_pool_free(cram_pool* p, void* elem);
void cram_pool_destroy(cram_pool* p);
