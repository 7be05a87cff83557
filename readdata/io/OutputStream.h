#pragma once

#include <cstdio>
#include <string>

#include "readdata/io/OutputFile.h"

// Sets `out` up for `path` and opens a stdio stream on it. Returns nullptr
// with `err` holding the system's reason when the file cannot be made or
// opened; the hidden file is then already gone. A path that may never be
// written (a remote URL, an input of the run) still throws its own
// InvalidArgument.
FILE* openOutputStream(AtomicOutput& out, const std::string& path, const char* mode, int& err);
