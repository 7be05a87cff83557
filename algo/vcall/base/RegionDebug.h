#pragma once

// The region debug list of the assembly callers: loci named by the
// environment variable dbgloc ("region,region,...#flags"), process-wide.
// Flags: 1 region headers (output serialised), 2 read clips, 4 assembly
// trace, 8 pair-HMM trace; all on standard error.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

struct ReadClip;

// Replaces the list; null or empty text clears it. Items that are not
// regions are skipped; "*" as the contig matches every contig.
void parseDebugLoci(const char* text);
// The flags when [start, end) of contig overlaps a listed locus, else 0.
int debugMatch(const char* contig, uint32_t start, uint32_t end);
// Serialises the debug output of concurrent regions.
std::mutex& debugMutex();
// One line per clip: "R<i>", read name, 1-based start, bases, qualities + 33.
void printReadClips(FILE* out, const std::vector<ReadClip>& clips);
