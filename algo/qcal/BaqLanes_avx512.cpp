// The BAQ lane kernel, 8 reads at a time (compiled with its own instruction set).
#include "algo/qcal/baq_lanes_internal.h"

void runBaqLanes8(const BaqLaneBatch& b) { Lanes<8>::run(b); }
