#pragma once

#include <string>

// Names a caller's paths for the run's output checks (readdata/io/RunPaths.h):
// its dbsnp and given VCFs, its output and its debug BAM (an empty path is
// one not asked for). Throws InvalidArgument naming both options when two
// of them, or one of them and an input of the run, are one file.
void planCallerPaths(const std::string& algo, const std::string& output, const std::string& dbsnp,
                     const std::string& given, const std::string& bamOutput);
