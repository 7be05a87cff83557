/*
 * Sends table text through the stdio stream opened by out_ and turns failures into exceptions.
 * printf() and write() raise through writeFailed(), close() gathers errors still pending, and
 * commit() closes before it renames. file_ is null once closed, so writing must end before
 * close().
 */
#include "algo/metrics/coverage/TableFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/Error.h"
#include "readdata/io/OutputStream.h"

TableFile::TableFile(const std::string& algo, const std::string& path) : algo_(algo), path_(path)
{
    int err = 0;
    file_ = openOutputStream(out_, path, "w", err);
    if (!file_) {
        throw InvalidArgument(algo + ": cannot open file " + path + ", " + std::strerror(err));
    }
    static constexpr size_t kBuffer = 1 << 16;
    std::setvbuf(file_, nullptr, _IOFBF, kBuffer);
}

TableFile::~TableFile()
{
    if (file_) std::fclose(file_);
    // The hidden file goes with out_ unless commit() ran.
}

void TableFile::writeFailed() const
{
    // The writers zero errno first, so zero here means stdio gave no cause.
    const int err = errno ? errno : EIO;
    throw RuntimeError(
        format_message("%s: Failed to write to file %s: %s\n", algo_.c_str(), path_.c_str(), std::strerror(err)));
}

void TableFile::printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    errno = 0;
    const int n = std::vfprintf(file_, format, ap);
    va_end(ap);
    if (n < 0) writeFailed();
}

void TableFile::write(const char* data, size_t length)
{
    errno = 0;
    if (length && std::fwrite(data, 1, length, file_) != length) writeFailed();
}

void TableFile::close()
{
    if (!file_) return;
    errno = 0;
    // The error flag is sticky, so it also reports a failed write made directly on stream().
    const bool failed = std::ferror(file_) != 0;
    const int flushed = std::fflush(file_);
    const int err = errno;
    const int closed = std::fclose(file_);
    const int closeErr = errno;
    // Cleared before the throw so that the destructor does not close the stream twice.
    file_ = nullptr;
    if (failed || flushed != 0 || closed != 0) {
        const int e = closed != 0 ? closeErr : err ? err : EIO;
        out_.abandon();
        throw RuntimeError(format_message("Failed to close file %s: %s\n", path_.c_str(), std::strerror(e)));
    }
}

void TableFile::commit()
{
    close();
    out_.commit();
}
