#pragma once

// Pieces of the block compressor that the tests drive directly.

#include "readdata/cram/CramBlock.h"

// The decision at the end of a trial phase: biases m's sums by the level,
// picks the winner among the methods of m->revised_method (ties to the
// earlier slot) and counts the losers' losses, dropping persistent ones.
void cram_metrics_decide(cram_method_metrics* m, int level);

// Reads exactly n bytes; false on a short read.
bool cram_read_fully(IOHandle* fp, void* buf, size_t n);
