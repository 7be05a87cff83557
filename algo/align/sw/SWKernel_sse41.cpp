// Built for SSE4.1 processors: lane shifts by the byte-align instruction.
#include "algo/align/sw/SWKernelSSE_internal.h"

namespace SMITHWATERMAN::detail {

void fillSSE41(FillJob& job) { fillVector<true>(job); }

} // namespace SMITHWATERMAN::detail
