/*
 * Prints an interval in one-based form: start 99 and end 150 become chr1:100-150.
 */
#include "algo/assembler/haplotype/GenomeLoc.h"

#include "base/FatalCheck.h"

#include <cstdio>

std::string GenomeLoc::toString() const
{
    PEL_CHECK(contigName != nullptr, "contigName");
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, end);
    return buf;
}
