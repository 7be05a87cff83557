#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class VCFCache;

// Sorted, disjoint [start, end) ranges of positions per contig name.
using VcfCoveredRanges = std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;

// The records of the cache's file whose POS lies outside every range of
// covered (a contig absent from it is not covered at all): what a tool that
// writes records again has left out. Reads the gaps through the index; the
// cache's events are invalidated.
uint64_t countEventsOutside(VCFCache& cache, const VcfCoveredRanges& covered);
