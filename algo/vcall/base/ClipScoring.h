#pragma once

// Scoring a region's read clips against its haplotypes as the assembly
// callers do it: the pair-HMM's view of each clip (with mate-capped
// qualities) and large jobs cut into row ranges that run as pool tasks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"
#include "readdata/reads/ReadClip.h"

class thread_coop;

struct ClipRange {
    size_t first = 0, last = 0; // clips [first, last)
};

// Rows of a job of nClips x nHaps cells: tasks of ceil(chunk / nHaps) clips
// when chunk > 0, a pool exists and the job has more than chunk cells;
// otherwise one range over every clip.
std::vector<ClipRange> pairHmmChunks(size_t nClips, size_t nHaps, int64_t chunk, bool pool);

// Runs body on every range: one range on the calling thread, more as pool
// tasks that the caller helps with. Every task has ended before a task's
// failure passes on, since the tasks write into the caller's buffers.
void runClipChunks(thread_coop* pool, const std::vector<ClipRange>& ranges,
                   const std::function<void(size_t, size_t)>& body);

// The pair-HMM's view of each clip; a clip with an overlapping mate gets
// capped copies of its qualities and indel qualities in buffers[i].
void buildHmmReads(const std::vector<ReadClip>& clips, std::vector<HmmRead>& reads,
                   std::vector<std::vector<char>>& buffers);
