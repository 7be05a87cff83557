#pragma once

// CRAM blocks: the ITF8/LTF8 integer codings, reading and writing a block
// with its CRC32, decompression and compression by method, and the
// per-content trials that choose a block's compression method.

#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramFile.h"

struct Crc32Stream;

// Block compression methods. RANS1 and GZIP_RLE exist only while a block is
// being compressed; a block always leaves the compressor as 0..4.
enum CramMethod : int32_t {
    CRAM_RAW = 0,
    CRAM_GZIP = 1,
    CRAM_BZIP2 = 2,
    CRAM_LZMA = 3,
    CRAM_RANS0 = 4,
    CRAM_RANS1 = 10,
    CRAM_GZIP_RLE = 11,
};

// Method masks: bit n stands for method number n.
enum : int32_t {
    CRAM_MASK_GZIP = 1 << CRAM_GZIP,
    CRAM_MASK_BZIP2 = 1 << CRAM_BZIP2,
    CRAM_MASK_LZMA = 1 << CRAM_LZMA,
    CRAM_MASK_RANS0 = 1 << CRAM_RANS0,
    CRAM_MASK_RANS1 = 1 << CRAM_RANS1,
    CRAM_MASK_GZIP_RLE = 1 << CRAM_GZIP_RLE,
};

enum CramContentType : int32_t {
    CRAM_FILE_HEADER = 0,
    CRAM_COMPRESSION_HEADER = 1,
    CRAM_MAPPED_SLICE = 2,
    CRAM_UNMAPPED_SLICE = 3,
    CRAM_EXTERNAL = 4,
    CRAM_CORE = 5,
};

// zlib strategies used by the gzip methods (zlib's own numbers).
enum : int { CRAM_GZ_FILTERED = 1, CRAM_GZ_RLE = 3 };

struct cram_data_block {
    int32_t method = CRAM_RAW;
    int32_t orig_method = CRAM_RAW; // as read from the file
    int32_t content_type = 0;
    int32_t content_id = 0;
    int32_t comp_size = 0;
    int32_t uncomp_size = 0;
    uint32_t crc32 = 0; // 0: not yet computed
    int32_t idx = 0;    // read position of external-block decoders
    uint8_t* data = nullptr; // malloc'd; comp_size bytes unless RAW
    size_t alloc = 0;
    size_t byte = 0; // write (or core bit-stream read) position
    int32_t bit = 7; // next bit of the core block, most significant first
};

// Trial statistics of one content id; see cram_block_compress.
struct cram_method_metrics {
    enum Slot { GZ_RLE, GZ_DEF, RANS0, RANS1, BZIP2, LZMA, NSLOTS };

    int32_t trial = 1;
    int32_t next_trial = 50;
    int64_t sz[NSLOTS] = {}; // accumulated trial sizes, by Slot
    int32_t method = CRAM_RAW;
    int32_t strat = CRAM_GZ_FILTERED;
    int32_t cnt[NSLOTS] = {}; // decisions lost
    int32_t revised_method = 0;
    double extra[NSLOTS] = {}; // accumulated relative excess over the winner
};

// ---- integer codings ------------------------------------------------------

// Reads an ITF8 from the stream, feeding each byte to crc when given.
// Bytes consumed, or -1 at the end of the stream, also in mid-number.
int cram_itf8_read(IOHandle* fp, Crc32Stream* crc, int32_t* out);
int cram_ltf8_read(IOHandle* fp, uint64_t* out, Crc32Stream* crc);
// Bounded buffer decoders: bytes consumed, or -1 when the number would run
// past end (nothing stored then).
int cram_itf8_get(const uint8_t* p, const uint8_t* end, int32_t* out);
int cram_ltf8_get(const uint8_t* p, const uint8_t* end, uint64_t* out);
// Encoders into a buffer with room for 5 (ITF8) or 9 (LTF8) bytes.
int cram_itf8_encode(uint8_t* buf, uint32_t value);
int cram_ltf8_encode(uint8_t* buf, uint64_t value);
// Unbounded LTF8 decode; only for buffers known to hold the whole number.
int cram_ltf8_decode(const uint8_t* buf, uint64_t* out);

// ---- blocks ---------------------------------------------------------------

cram_data_block* cram_data_block_new(int32_t content_type, int32_t content_id);
void cram_data_block_free(cram_data_block* b);

// Room for n more bytes at b->byte. 0, or -1 when memory runs out.
int cram_block_reserve(cram_data_block* b, size_t n);
// Appends n bytes at b->byte (and raises uncomp_size to match). 0 or -1.
int cram_block_append(cram_data_block* b, const void* data, size_t n);
// Bytes appended (1..5), or -1 when memory runs out.
int cram_itf8_append(cram_data_block* b, uint32_t value);

// Reads one block. avail is the number of bytes the enclosing container has
// left (negative: unknown); sizes beyond it, or negative, fail before any
// allocation. Null on failure with fd's error bits set.
cram_data_block* cram_data_block_read(cram_file* fd, int64_t avail = -1);
void cram_data_block_crc(cram_data_block* b);
int cram_write_block(cram_file* fd, cram_data_block* b);

// Decompresses in place; the block is RAW afterwards. 0 or -1.
int cram_uncompress_block(cram_data_block* b);
// A new malloc'd buffer holding in compressed by method (1 gzip with the
// given zlib strategy, 2 bzip2, 3 lzma, 4 and 10 rANS), or null.
uint8_t* cram_buffer_compress(const uint8_t* in, size_t size, size_t* out_size, int method,
                              int level, int strategy);
// Compresses a RAW block, choosing the method from mask through m's trials
// (plain gzip without m). 0 or -1.
int cram_block_compress(cram_file* fd, cram_data_block* b, cram_method_metrics* m, int32_t mask,
                        int level);
cram_method_metrics* cram_metrics_new();

const char* cram_method_name(int method);
const char* cram_content_type_name(int type);
