#pragma once

// What the BAM side needs of CRAM files until CRAM decoding exists: telling
// a CRAM file by its content and refusing it clearly.

#include <string>

class FAHandle;

// Non-zero when the file holds at least 26 bytes and starts with "CRAM";
// 0 otherwise, also when it cannot be opened.
int is_cram_file(const char* path);

// Throws InvalidArgument saying that CRAM input (or output) is not
// supported yet, naming the path.
[[noreturn]] void cramNotSupported(const std::string& path, bool output);

// CramRef::releaseFor releases the reference cache of a reference object
// before it is closed.
#include "readdata/cram/CramRef.h"
