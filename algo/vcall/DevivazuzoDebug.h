#pragma once

// The region debug list of the assembly caller: loci named by the
// environment variable dbgloc ("region,region,...#flags"), process-wide.
// Flags: 1 region headers (output serialised), 2 read clips, 4 assembly
// trace, 8 pair-HMM trace; all on standard error.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

class AssemblySequenceSet;
class Haplotype;

// Replaces the list; null or empty text clears it. Items that are not
// regions are skipped; "*" as the contig matches every contig.
void parseDebugLoci(const char* text);
// The flags when [start, end) of contig overlaps a listed locus, else 0.
int debugMatch(const char* contig, uint32_t start, uint32_t end);
// Serialises the debug output of concurrent regions.
std::mutex& debugMutex();
// Serialises the updates of an engine's assembly metrics from pool tasks.
std::mutex& metricsMutex();

// Input sequences of a region that occur in none of the haplotypes. With a
// trace stream, lists every sequence with the haplotypes holding it.
size_t countUnmatchedSequences(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haps, FILE* trace);
// The haplotypes ordered by the evidence only they hold, as a table.
void printHaplotypeCoverage(FILE* out, const AssemblySequenceSet& input, const std::vector<Haplotype*>& haps);
