/*
 * Holds the one definition of the debug level, starting at 0.
 */
#include "algo/cnv/revuv/DebugLevel.h"

int32_t revuvDebugLevel = 0;
