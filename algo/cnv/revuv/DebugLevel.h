#pragma once

#include <cstdint>

// REvuv's process-wide debug level, set by its debug option and read by the
// allele-fraction and SNP segmentation steps; 0 is quiet. Apart from the
// copy-number counting's level. Set on the main thread while the options
// are parsed; only read after.
extern int32_t revuvDebugLevel;
