/*
 * Writes a side file through a stdio stream on an AtomicOutput: open() must have succeeded before
 * close(), and commit() belongs after a close() that did not throw.
 */
#include "algo/sv/longread/SideOutput.h"

#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "readdata/io/OutputStream.h"

SideOutput::~SideOutput()
{
    if (stream_) std::fclose(stream_);
}

void SideOutput::open(const std::string& path, const std::string& failure, bool isInvalid)
{
    int err = 0;
    path_ = path;
    stream_ = openOutputStream(file_, path, "w", err);
    if (stream_) return;
    if (isInvalid) throw InvalidArgument(failure);
    throw RuntimeError(failure);
}

void SideOutput::close(const std::string& algoName)
{
    // Cleared so that the errno saved after the flush belongs to it; a failure that leaves it at
    // zero is reported as EIO.
    errno = 0;
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    const int err = errno;
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (failed || closed != 0) {
        file_.abandon();
        throw RuntimeError(algoName + ": failed to write " + path_ + ": " +
                           std::strerror(err ? err : errno ? errno : EIO));
    }
}
