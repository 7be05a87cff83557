#pragma once

// Moving the two mates of a fragment side by side. Each function walks a
// list of reads fetched from the read cache, moves every pair of reads that
// share a query name out of it and appends the pair to `pairs` (the read met
// first, then its mate); unpaired reads stay where they were. Reads are
// neither copied nor freed: they stay the cache's.

#include <cstdint>
#include <list>

class Read;

// Paired reads (flag 0x1) not excluded by mask (flag | validity << 16).
void pairReads(std::list<Read*>& reads, std::list<Read*>& pairs, uint32_t mask);
// Reads whose mate starts before they end.
void pairReadsWith(std::list<Read*>& reads, std::list<Read*>& pairs);
// Paired reads that overlap the earlier read of their name; a read starting
// at or after that read's end replaces it as the one to pair with.
void pairReadsAll(std::list<Read*>& reads, std::list<Read*>& pairs);
