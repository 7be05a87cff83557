/*
 * Computes CRC-32 checksums through zlib or through carry-less-multiply kernels, chosen once per
 * process. Crc32Stream stages small pieces in a 64-byte buffer and passes larger runs to
 * crc32_update, which calls the chosen function. The kernels can only start from 0, so in a stream
 * it is normally just the first dispatched run that reaches them; later runs carry a nonzero CRC
 * and go to zlib.
 */
#include "base/Crc32.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Defined in Crc32_pclmul.cpp (built with -msse4.1 -mpclmul) and
// Crc32_vpclmul.cpp (AVX-512 with VPCLMULQDQ): the CRC of data from a
// starting value of 0.
uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length);
uint32_t crc32_vpclmul_fold(const uint8_t* data, size_t length);

namespace {
// Below this the wide kernel has too few whole steps to pay off.
constexpr size_t kWideFoldMin = 256;
}  // namespace

uint32_t crc32_generic(uint32_t crc, const void* data, size_t length)
{
    return static_cast<uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), length));
}

bool crc32_clmul_supported()
{
    static const bool supported = [] {
        unsigned eax, ebx, ecx, edx;
        if (__get_cpuid_max(0, nullptr) < 1)
            return false;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
            return false;
        const unsigned need = bit_PCLMUL | bit_SSSE3 | bit_SSE4_1;
        // All three bits must be set; a plain nonzero test would accept a CPU with just one of
        // them.
        return (ecx & need) == need;
    }();
    return supported;
}

bool crc32_vpclmul_supported()
{
    // GCC's checks include the operating system's saving of the 512-bit
    // registers.
    static const bool supported = crc32_clmul_supported() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("vpclmulqdq");
    return supported;
}

uint32_t crc32_clmul(uint32_t crc, const void* data, size_t length)
{
    // The kernels take no running value, so a continued checksum has to use zlib. From 0, 300
    // bytes may go to the wide kernel, 200 to the narrow one.
    if (crc == 0 && crc32_clmul_supported()) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (length >= kWideFoldMin && crc32_vpclmul_supported()) return crc32_vpclmul_fold(p, length);
        return crc32_pclmul_fold(p, length);
    }
    return crc32_generic(crc, data, length);
}


namespace {
using CrcFn = uint32_t (*)(uint32_t, const void*, size_t);
// Set on first use; racing first calls store the same choice.
std::atomic<CrcFn> g_crc_impl{nullptr};
}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t length)
{
    CrcFn fn = g_crc_impl.load(std::memory_order_acquire);
    if (!fn) {
        const char* impl = std::getenv("crc32_impl");
        fn = (impl && std::strcmp(impl, "intel") == 0) ? crc32_clmul : crc32_generic;
        g_crc_impl.store(fn, std::memory_order_release);
    }
    return fn(crc, data, length);
}

void Crc32Stream::init()
{
    std::memset(buffer, 0, sizeof buffer);
    buffered = 0;
    crc = 0;
}

void Crc32Stream::update(const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // With 10 bytes staged and 200 arriving, 54 complete the buffer, 128 go directly to the
    // dispatcher and the last 18 are staged.
    if (static_cast<size_t>(buffered) + length > 63) {
        if (buffered > 0) {
            const size_t fill = 64 - static_cast<size_t>(buffered);
            std::memcpy(buffer + buffered, p, fill);
            crc = crc32_update(crc, buffer, 64);
            buffered = 0;
            p += fill;
            length -= fill;
        }
        // Exactly 64 remaining bytes are staged rather than dispatched, so buffered ranges from 0
        // to 64. A full buffer is flushed by the next update (fill is then 0) or by final.
        if (length > 64) {
            const size_t whole = length & ~size_t{63};
            crc = crc32_update(crc, p, whole);
            p += whole;
            length -= whole;
        }
    }
    std::memcpy(buffer + buffered, p, length);
    buffered += static_cast<int>(length);
}

uint32_t Crc32Stream::final(uint32_t* out)
{
    crc = crc32_update(crc, buffer, static_cast<size_t>(buffered));
    buffered = 0;
    if (out)
        *out = crc;
    return crc;
}
