#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>

// A text file read by whole lines, each without its final line feed. Owns
// the FILE and closes it.
class FileLines {
public:
    explicit FileLines(FILE* f) : f_(f) {}
    ~FileLines()
    {
        if (f_) std::fclose(f_);
        std::free(buf_);
    }
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;

    bool next(std::string& line)
    {
        const ssize_t n = getline(&buf_, &cap_, f_);
        if (n < 0) return false;
        ++number_;
        line.assign(buf_, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }
    // 1-based number of the last line read.
    long number() const { return number_; }
    bool failed() const { return std::ferror(f_) != 0; }
    // 0, or the errno of a failed close.
    int close()
    {
        FILE* f = f_;
        f_ = nullptr;
        return std::fclose(f) == 0 ? 0 : (errno ? errno : EIO);
    }

private:
    FILE* f_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    long number_ = 0;
};
