/*
 * Reports a broken invariant on standard error, runs the registered cleanup and aborts. The
 * cleanup sits in one atomic slot, which is emptied as it is taken. Source paths are shortened
 * into a caller's buffer before they are printed.
 */
#include "base/FatalCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* pel_check_source_name(const char* file, char* buf, unsigned size)
{
    if (!file || size == 0) return "";
    const char* start = file;
#ifdef PEL_SOURCE_ROOT
    const size_t rootLen = std::strlen(PEL_SOURCE_ROOT);
    if (std::strncmp(file, PEL_SOURCE_ROOT, rootLen) == 0) start = file + rootLen;
#endif
    // Reached when no configured prefix was stripped. Leading "./" and "../" go first, then the
    // earliest root folder that follows a slash is taken: "/x/src/base/A.cpp" becomes "base/A".
    if (start == file) {
        // Built elsewhere or with relative paths: the name starts at the
        // first top-level source folder.
        while (std::strncmp(start, "./", 2) == 0 || std::strncmp(start, "../", 3) == 0)
            start += start[1] == '/' ? 2 : 3;
        static const char* const kRoots[] = {"algo/", "base/", "readdata/", "driver/", "bench/", "tests/"};
        bool atRoot = false;
        for (const char* root : kRoots) atRoot = atRoot || std::strncmp(start, root, std::strlen(root)) == 0;
        const char* first = nullptr;
        for (const char* root : kRoots) {
            if (atRoot) break;
            // A name already at a root skips this search, so a match lies past start and p[-1]
            // stays inside the string.
            for (const char* p = std::strstr(start, root); p; p = std::strstr(p + 1, root))
                if (p[-1] == '/') {
                    if (!first || p < first) first = p;
                    break;
                }
        }
        if (first) start = first;
    }
    size_t n = std::strlen(start);
    const char* slash = std::strrchr(start, '/');
    const char* dot = std::strrchr(start, '.');
    // A dot before the last slash belongs to a folder, not an extension.
    if (dot && (!slash || dot > slash)) n = size_t(dot - start);
    if (n >= size) n = size - 1;
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    return buf;
}

namespace {

std::atomic<void (*)()> g_fatalCleanup{nullptr};

} // namespace

void pel_set_fatal_cleanup(void (*cleanup)()) { g_fatalCleanup = cleanup; }

void pel_fatal_cleanup()
{
    // The slot is emptied before the call, so a cleanup that fails a check itself does not run
    // again.
    if (void (*cleanup)() = g_fatalCleanup.exchange(nullptr)) cleanup();
}

void pel_check_failed(const char* text, const char* func, const char* file)
{
    char name[512];
    std::fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", pel_check_source_name(file, name, sizeof name),
                 func ? func : "?", text ? text : "?");
    std::fflush(stderr);
    pel_fatal_cleanup();
    std::abort();
}
