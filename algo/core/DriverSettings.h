#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/ReadSource.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"
#include "readdata/ref/Locus.h"

// The driver's settings: options with their defaults and what set-up opened.
// Read by the Sharder and the walkers; written only by the main thread
// before the traversal starts.
struct DriverSettings {
    enum IntraPolicy : int32_t { kFirst = 0, kLast = 1, kIntraRandom = 2 };
    enum InterPolicy : int32_t { kLeast = 0, kMost = 1, kInterRandom = 2 };

    std::string referencePath;
    std::vector<std::string> inputs; // command-line order
    int32_t mode = kModeTraversal;
    uint32_t traverseSize = 1000000; // bases per shard
    uint32_t traverseStep = 1000;    // bases per walker step within a shard
    int32_t groupRefLen = 1;
    int32_t groupRefGap = 1;
    int32_t intraPolicy = kLast;
    int32_t interPolicy = kInterRandom;
    std::unique_ptr<IntervalList> intervals;
    LocusMap shardList;
    int32_t threadCount = -1; // unset
    int32_t schedulerCapacity = 1000000;
    int64_t memoryCapacity = 6442450944; // 6 GiB
    int32_t countReads = 1;  // cleared when an input cannot report its read count
    int32_t skipNoCoor = 0;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<ReadSource> reads; // over all inputs
    std::map<std::string, std::string> cramOptions;
    // replace_rg values with the number of inputs given before each: the
    // replacement applies to the first input after it.
    std::vector<std::pair<std::string, int>> replaceRg;
    std::string tempDir;     // the job directory after set-up
    std::string commandLine; // the driver part of the command line
};
