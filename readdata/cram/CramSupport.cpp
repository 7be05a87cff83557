/*
 * Tells a CRAM file by its first bytes, throws the refusals for CRAM input and output, and
 * forwards a closing reference to its cache's release.
 */
#include "readdata/cram/CramSupport.h"

#include <cstring>

#include "base/Error.h"
#include "readdata/io/StdioWrapper.h"

int is_cram_file(const char* path)
{
    IOHandle* h = ioh_open(path, "r");
    if (!h) return 0;
    char buf[26];
    int64_t got = 0;
    // A local read may return fewer bytes than asked; keep going to 26.
    while (got < 26) {
        int64_t n = ioh_read(buf + got, 1, static_cast<size_t>(26 - got), h);
        // End of file and a read error both stop here, leaving got below 26 and the answer 0.
        if (n <= 0) break;
        got += n;
    }
    (void)ioh_close(h);
    return got == 26 && std::memcmp(buf, "CRAM", 4) == 0;
}

void cramNotSupported(const std::string& path, bool output)
{
    if (output)
        throw InvalidArgument(format_message("%s: CRAM output is not supported yet\n", path.c_str()));
    throw InvalidArgument(format_message("%s: CRAM input is not supported yet\n", path.c_str()));
}

void CramRef::releaseFor(const FAHandle* reference) { CramRef::release(reference); }
