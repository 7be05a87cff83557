#pragma once

// The region debug list of the assembly caller: loci named by the
// environment variable dbgloc ("region,region,...#flags"), process-wide.
// Flags: 1 region headers (output serialised), 2 read clips, 4 assembly
// trace, 8 pair-HMM trace; all on standard error.

#include <cstdint>
#include <mutex>

// Replaces the list; null or empty text clears it. Items that are not
// regions are skipped; "*" as the contig matches every contig.
void parseDebugLoci(const char* text);
// The flags when [start, end) of contig overlaps a listed locus, else 0.
int debugMatch(const char* contig, uint32_t start, uint32_t end);
// Serialises the debug output of concurrent regions.
std::mutex& debugMutex();
// Serialises the regions' updates of their engine's assembly metrics.
std::mutex& metricsMutex();
