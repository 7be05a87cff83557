#pragma once

#include <cstddef>
#include <cstdint>

// Standard CRC-32 (reflected polynomial 0xEDB88320, as zlib's crc32); start
// a new checksum from 0. All these functions return identical values.

// zlib's crc32.
uint32_t crc32_generic(uint32_t crc, const void* data, size_t length);

// Carry-less-multiply folding when the CPU has PCLMULQDQ, SSSE3 and SSE4.1
// and crc is 0, 512 bits wide from 256 bytes on when it also has AVX-512F
// and VPCLMULQDQ (some three times faster); otherwise zlib's crc32.
uint32_t crc32_clmul(uint32_t crc, const void* data, size_t length);

// True when crc32_clmul can take its vectorised path on this CPU.
bool crc32_clmul_supported();
// True when it can take the 512-bit path.
bool crc32_vpclmul_supported();

// Dispatcher: picks crc32_clmul when the environment variable crc32_impl is
// "intel" on the first call, otherwise crc32_generic; the choice holds for
// the rest of the process.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length);

// Feeds pieces of any size into one checksum; whole 64-byte groups go to the
// dispatcher. Belongs to one thread.
struct Crc32Stream {
    uint8_t buffer[64];
    int buffered;
    uint32_t crc;

    Crc32Stream() { init(); }
    void init();
    void update(const void* data, size_t length);
    // Flushes the staged bytes and returns the CRC (also stored through out
    // when given). The stream is ready for no further input after this.
    uint32_t final(uint32_t* out = nullptr);
};
