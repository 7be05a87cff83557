#pragma once

// The data-series codecs of CRAM slices: decoders made from the parameters
// of a compression header, encoders made from value statistics, and the
// core block's bit stream that the bit codecs share.

#include <cstdint>
#include <vector>

struct cram_data_block;
struct cram_stats;

enum cram_encoding : int32_t {
    E_NULL = 0,
    E_EXTERNAL = 1,
    E_GOLOMB = 2,
    E_HUFFMAN = 3,
    E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6,
    E_SUBEXP = 7,
    E_GOLOMB_RICE = 8,
    E_GAMMA = 9,
};

enum cram_value_kind : int32_t {
    E_INT = 1,
    E_LONG = 2, // treated as E_INT
    E_BYTE = 3,
    E_BYTE_ARRAY = 4,
    E_BYTE_ARRAY_BLOCK = 5, // bytes appended to a cram_data_block
};

// The blocks of the slice being decoded or encoded, as the byte codecs find
// them: by_id (1024 entries) when every external id fits, else a scan.
struct cram_slice_blocks {
    cram_data_block** blocks = nullptr;
    int nblocks = 0;
    cram_data_block** by_id = nullptr;
};

struct cram_huffman_code {
    int32_t symbol;
    int32_t p;    // decoder: code of the first entry of this length minus its index
    int64_t code; // wide so that malformed length sets cannot overflow it
    int32_t len;
};

// BYTE_ARRAY_LEN encoder description.
struct cram_byte_array_len_desc {
    int32_t len_kind;
    int32_t val_kind;
    const void* len_desc;
    const void* val_desc;
};

struct cram_codec_rec;

// count: for integer and byte kinds of the value codecs the number of
// values wanted (all produced); for BYTE_ARRAY_LEN and BYTE_ARRAY_STOP
// into bytes, the room at dst on entry and the bytes produced on return.
// A null dst consumes the values without storing them.
using cram_decode_fn = int (*)(cram_slice_blocks* slice, cram_codec_rec* c, cram_data_block* core,
                               void* dst, int32_t* count);
using cram_encode_fn = int (*)(cram_slice_blocks* slice, cram_codec_rec* c, const void* src,
                               int32_t count);
using cram_store_fn = int (*)(cram_codec_rec* c, cram_data_block* b, const char* prefix, int version);

struct cram_codec_rec {
    int32_t kind = E_NULL;
    int32_t value_kind = E_INT;
    cram_data_block* out = nullptr; // encoders: where the values go; not owned
    void (*release)(cram_codec_rec* c) = nullptr;
    cram_decode_fn decode = nullptr;
    cram_encode_fn encode = nullptr;
    cram_store_fn store = nullptr;

    int32_t content_id = 0; // EXTERNAL, BYTE_ARRAY_STOP
    uint8_t stop = 0;       // BYTE_ARRAY_STOP
    int32_t offset = 0;     // BETA, SUBEXP, GAMMA
    int32_t nbits = 0;      // BETA; k of SUBEXP
    // HUFFMAN, sorted by (len, symbol).
    std::vector<cram_huffman_code> codes;
    int32_t small_index[129]; // encoder: code index of symbols -1..127, -1 when absent
    cram_codec_rec* len_codec = nullptr; // BYTE_ARRAY_LEN, owned
    cram_codec_rec* val_codec = nullptr;
};

const char* cram_codec_kind_name(int kind);

// A decoder for the serialized parameters, or null after printing why.
cram_codec_rec* cram_decoder_new(int kind, const uint8_t* params, int32_t size, int value_kind,
                                 int version);
// An encoder from statistics (kind chosen by cram_stats_encoding) or from a
// description; null when the statistics hold no value. A kind without an
// encoder is a programming error and throws.
cram_codec_rec* cram_encoder_new(int kind, cram_stats* st, int value_kind, const void* desc,
                                 int version);
void cram_codec_free(cram_codec_rec* c);

// Core block bit stream, most significant bit first.
uint32_t cram_block_get_bits(cram_data_block* b, int n);
int cram_block_put_bits(cram_data_block* b, uint32_t value, int n);
// Bits of the block's data not yet read.
int64_t cram_block_bits_left(const cram_data_block* b);
