#pragma once

// The toolkit's version: printed by --version, logged at start-up and
// recorded in the @PG line of every BAM file the toolkit writes.
inline constexpr const char* kProgramVersion = "pelorath-genomics-202112.06";
