#pragma once

#include <cstdint>

// The copy-number code's process-wide debug level, set by CNV's debug option
// and read by every copy-number step: non-zero writes extra files and
// messages, 2 or more adds per-element messages, exactly 3 the per-contig
// target counts. Set on the main thread before the run; only read after.
extern int32_t debugLevel;
