#include "algo/vqsr/TextOutput.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/Error.h"
#include "readdata/io/OutputStream.h"

std::string formatText(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

TextOutput::TextOutput(std::string label, const std::string& path) : label_(std::move(label)), path_(path)
{
    int err = 0;
    file_ = openOutputStream(out_, path, "w", err);
    if (!file_) throw InvalidArgument("cannot open file " + path + ", " + std::strerror(err));
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

TextOutput::~TextOutput()
{
    if (file_) std::fclose(file_);
}

void TextOutput::printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    errno = 0;
    const int n = std::vfprintf(file_, format, ap);
    va_end(ap);
    if (n < 0) {
        const int err = errno ? errno : EIO;
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label_.c_str(), path_.c_str(),
                                          std::strerror(err)));
    }
}

void TextOutput::close()
{
    if (!file_) return;
    errno = 0;
    const bool failed = std::ferror(file_) != 0;
    const int flushed = std::fflush(file_);
    const int flushErr = errno;
    const int closed = std::fclose(file_);
    const int closeErr = errno;
    file_ = nullptr;
    if (failed || flushed != 0 || closed != 0) {
        const int e = closed != 0 ? closeErr : flushErr ? flushErr : EIO;
        out_.abandon();
        throw RuntimeError(
            format_message("%s: Failed to close file %s: %s\n", label_.c_str(), path_.c_str(), std::strerror(e)));
    }
}

void TextOutput::commit()
{
    close();
    out_.commit();
}
