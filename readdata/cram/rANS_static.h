#pragma once

// rANS 4x8 (order 0 and 1) for CRAM block bodies, on the codec library's
// coder. Streams carry a 9-byte header: order byte, compressed length
// (stream length - 9) and decoded length, both 32-bit little-endian.

#include <cstdint>

// A new malloc'd stream for in[0, n) (order 1 when order1 is set; inputs of
// 3 bytes or fewer always get order 0), its length in *out_len. Null when
// n is 0 or memory runs out.
uint8_t* rans_encode_block(const uint8_t* in, unsigned n, unsigned* out_len, bool order1);

// A new malloc'd buffer with the decoded bytes, their count in *out_len.
// Null for a stream whose header disagrees with its length, an unknown
// order byte, or malformed tables or data.
uint8_t* rans_decode_block(const uint8_t* in, unsigned in_len, unsigned* out_len);
