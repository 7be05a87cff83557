#include "base/FatalCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* pel_check_source_name(const char* file, char* buf, unsigned size)
{
    if (!file || size == 0) return "";
    // The top-level source folders; the last one found starts the name.
    static const char* const kRoots[] = {"/algo/", "/base/", "/readdata/", "/driver/", "/bench/", "/tests/"};
    const char* start = file;
    for (const char* root : kRoots) {
        for (const char* p = std::strstr(file, root); p; p = std::strstr(p + 1, root))
            if (p + 1 > start) start = p + 1;
    }
    size_t n = std::strlen(start);
    const char* slash = std::strrchr(start, '/');
    const char* dot = std::strrchr(start, '.');
    if (dot && (!slash || dot > slash)) n = size_t(dot - start);
    if (n >= size) n = size - 1;
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    return buf;
}

void pel_check_failed(const char* text, const char* func, const char* file)
{
    char name[512];
    std::fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", pel_check_source_name(file, name, sizeof name),
                 func ? func : "?", text ? text : "?");
    std::fflush(stderr);
    std::abort();
}
