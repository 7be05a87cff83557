#pragma once

#include <string>

#include "base/Error.h"

// Algos that read the reference and the reads need both: the reference is
// reported first, together with the reads when both are missing.
inline void requireReferenceAndReads(const std::string& algo, bool haveReference, bool haveReads)
{
    if (!haveReference) {
        if (haveReads) throw InvalidArgument(format_message("%s: Missing reference", algo.c_str()));
        throw InvalidArgument(format_message("%s: Missing reference and bam input", algo.c_str()));
    }
    if (!haveReads) throw InvalidArgument(format_message("%s: Missing bam input", algo.c_str()));
}
