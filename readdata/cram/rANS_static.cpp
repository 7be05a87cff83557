/*
 * Wraps the codec library's rANS coder and checks the lengths in the stream header against the
 * real sizes in both directions, so that a mismatch gives null and frees the library's buffer.
 */
#include "readdata/cram/rANS_static.h"

#include <htscodecs/rANS_static.h>

#include <cstdlib>

namespace {

constexpr unsigned kHeader = 9;

// Reads byte by byte, so alignment and host byte order do not matter.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint8_t* rans_encode_block(const uint8_t* in, unsigned n, unsigned* out_len, bool order1)
{
    *out_len = 0;
    if (n == 0) return nullptr;
    unsigned len = 0;
    // The library does not write through its input pointer.
    uint8_t* out = rans_compress(const_cast<uint8_t*>(in), n, &len, order1 && n > 3 ? 1 : 0);
    if (!out) return nullptr;
    // The result must describe itself exactly, or readers would refuse it.
    if (len < kHeader || le32(out + 1) + kHeader != len || le32(out + 5) != n) {
        std::free(out);
        return nullptr;
    }
    *out_len = len;
    return out;
}

uint8_t* rans_decode_block(const uint8_t* in, unsigned in_len, unsigned* out_len)
{
    *out_len = 0;
    if (in_len < kHeader || in[0] > 1) return nullptr;
    // Adds in 64 bits, because a stored length near 4 GiB would wrap in 32 and could match a short
    // stream.
    if (uint64_t(le32(in + 1)) + kHeader != in_len) return nullptr;
    const uint32_t want = le32(in + 5);
    unsigned got = 0;
    uint8_t* out = rans_uncompress(const_cast<uint8_t*>(in), in_len, &got);
    if (!out) return nullptr;
    if (got != want) {
        std::free(out);
        return nullptr;
    }
    *out_len = got;
    return out;
}
