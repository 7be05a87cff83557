/*
 * Opens the stream on construction and settles the file's fate once, by commit in close() or by
 * abandon everywhere else.
 */
#include "algo/cnv/pon/TextOutput.h"

#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "readdata/io/OutputStream.h"

CnvTextOutput::CnvTextOutput(std::string path) : path_(std::move(path))
{
    int err = 0;
    f_ = openOutputStream(out_, path_, "w", err);
    if (!f_)
        throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", "CNV", path_.c_str(), std::strerror(err)));
}

CnvTextOutput::~CnvTextOutput()
{
    if (!f_) return;
    std::fclose(f_);
    out_.abandon();
}

void CnvTextOutput::close()
{
    FILE* f = f_;
    // Cleared before anything can throw, so the destructor does not close the stream a second
    // time; for the same reason close() may run only once.
    f_ = nullptr;
    const bool failed = std::ferror(f) != 0;
    int err = errno;
    if (std::fclose(f) != 0 || failed) {
        if (!failed) err = errno;
        out_.abandon();
        throw RuntimeError(
            format_message("%s: Failed to close file %s: %s\n", "CNV", path_.c_str(), std::strerror(err ? err : EIO)));
    }
    out_.commit();
}
