#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/Shard.h"
#include "readdata/ref/Contig.h"
#include "readdata/ref/Locus.h"

class IntervalList;
class thread_coop;
struct DriverSettings;

// The traversal list: with intervals, their loci in contig-table order,
// clipped to their contigs (an interval lying wholly past its contig's end
// is dropped with a warning; contigs missing from the table are reported
// and ignored); without, one entry per contig, the pseudo-contig last.
// Loci name the contig table's own name texts.
std::vector<Locus> buildTraversalList(const std::vector<Contig>& contigs, const IntervalList* intervals);

// Checks that the merged shard list is one contiguous stretch of the genome
// along the contig table. On failure, message holds the driver's line.
bool checkShardContiguity(const std::vector<Contig>& contigs, const LocusMap& merged, std::string& message);

// The pieces handed to the Sharder: the traversal entries, or in sharded
// mode (a non-empty merged shard list) their intersections with the shards.
// Each piece keeps the index of its entry as its unit. bases receives the
// summed length of the pieces.
std::vector<Shard> makePieces(const std::vector<Locus>& list, const LocusMap& merged, uint64_t& bases);

// Runs the sharded pass over the pieces: the collector thread and one walker
// task per thread on the pool. Returns null, or the first failure (the run
// then stopped early).
std::exception_ptr runTraversal(std::vector<Shard> pieces, const DriverSettings& settings,
                         const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex,
                         const std::vector<Algo*>& algos, thread_coop& pool);
