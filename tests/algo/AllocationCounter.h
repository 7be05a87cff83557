#pragma once

// Counts the allocations a piece of work makes on the calling thread, for
// tests showing that a hot path allocates nothing per read or base. The
// sanitizers own operator new, so there nothing is counted.

#include <functional>

namespace testalloc {

// False where operator new cannot be replaced (sanitized builds).
bool available();

// The operator new calls work makes on this thread.
long count(const std::function<void()>& work);

} // namespace testalloc
