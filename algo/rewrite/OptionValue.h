#pragma once

#include <climits>
#include <string>

#include "base/Error.h"
#include "base/StringUtil.h"

// The value of a count option of the read-rewriting algos: the whole text a
// number in [0, INT_MAX], else InvalidArgument naming the algo, the option
// and the value.
inline int parseCountOption(const std::string& algo, const char* option, const char* text)
{
    int value = 0;
    if (!text || !parseIntStrict(text, 0, INT_MAX, value))
        throw InvalidArgument(algo + ": invalid " + option + " value " + (text ? text : "") +
                              ", a non-negative integer expected");
    return value;
}
