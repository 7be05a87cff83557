/*
 * Turns a path into a stdio stream over an atomic output, reporting creation and open failures
 * through err.
 */
#include "readdata/io/OutputStream.h"

#include <unistd.h>

#include <cerrno>

#include "base/Error.h"

FILE* openOutputStream(AtomicOutput& out, const std::string& path, const char* mode, int& err)
{
    err = 0;
    int fd = -1;
    try {
        out = AtomicOutput(path);
        fd = out.openForWrite();
        if (fd < 0) err = errno;
    } catch (const RuntimeError&) {
        err = errno;
    }
    FILE* f = nullptr;
    if (fd >= 0 && !(f = ::fdopen(fd, mode))) {
        err = errno;
        ::close(fd);
    }
    if (!f) {
        out.abandon();
        // A caught RuntimeError may leave errno at 0, so nullptr still comes with a nonzero
        // reason.
        if (err == 0) err = EACCES;
    }
    return f;
}
