// The BAQ lane kernel, 4 reads at a time (compiled with its own instruction set).
#include "algo/qcal/baq_lanes_internal.h"

void runBaqLanes4(const BaqLaneBatch& b) { Lanes<4>::run(b); }
