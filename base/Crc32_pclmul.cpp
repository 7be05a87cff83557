#include <cstddef>
#include <cstdint>
#include <zlib.h>

uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length);

// Placeholder until the folding kernel lands: same result through zlib.
uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32_z(0, data, length));
}
