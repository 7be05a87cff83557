/*
 * Defines the one shared copy of the level, zero at start.
 */
#include "algo/cnv/pon/DebugLevel.h"

int32_t debugLevel = 0;
