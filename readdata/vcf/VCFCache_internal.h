#pragma once

#include <cstdint>

#include "readdata/vcf/VCFCache.h"

namespace vcfcache_internal {

// A size setting from the environment: a decimal number with an optional
// K/M/G suffix. Unset, not above 0 or followed by another character: def.
// Below min or beyond 32 bits: def, with a warning naming the variable.
uint32_t parseSetting(const char* name, const char* text, uint32_t def, uint32_t min = 1);

// The process-wide settings, writable so that tests can use tiny blocks.
// Change them only while no VCFCache exists.
VCFCache::Settings& mutableSettings();

} // namespace vcfcache_internal
