// Built with SSE2 only: lane shifts by byte shift and insert.
#include "algo/align/sw/SWKernelSSE_internal.h"

namespace SMITHWATERMAN::detail {

void fillSSE2(FillJob& job) { fillVector<false>(job); }

} // namespace SMITHWATERMAN::detail
