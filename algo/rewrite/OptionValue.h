#pragma once

#include <climits>
#include <cstdio>
#include <map>
#include <string>

#include "algo/core/InputChecks.h"
#include "algo/core/OptionSet.h"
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

// A bam_compression among the writer options (set directly or through
// cram_write_options) must be a level 0-9.
inline void checkBamCompression(const std::string& algo, const std::map<std::string, std::string>& writerOptions)
{
    auto it = writerOptions.find("bam_compression");
    int level = 0;
    if (it != writerOptions.end() && !parseIntStrict(it->second.c_str(), 0, 9, level))
        throw InvalidArgument(algo + ": invalid bam_compression " + it->second + ", 0-9 expected");
}

// The output options every read-rewriting algo takes: bam_compression,
// output_format and cram_write_options. False for any other option.
inline bool takeWriterOption(const std::string& opt, const char* arg, std::map<std::string, std::string>& writerOptions,
                             std::string& outputFormat)
{
    if (opt == "bam_compression") {
        writerOptions["bam_compression"] = arg;
    } else if (opt == "output_format") {
        outputFormat = arg;
    } else if (opt == "cram_write_options") {
        std::map<std::string, std::string> items;
        parseOptionMap(arg, ",", "=", items);
        for (auto& [key, value] : items) writerOptions[key] = value;
    } else {
        return false;
    }
    return true;
}

// The usage line of a read-rewriting algo that reads the reference.
inline constexpr const char* kRewriteUsage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                             "         --algo %s [algo_options] output.bam\n\n";
