// The BAQ lane kernel, 2 reads at a time (compiled with its own instruction set).
#include "algo/qcal/baq_lanes_internal.h"

void runBaqLanes2(const BaqLaneBatch& b) { Lanes<2>::run(b); }
