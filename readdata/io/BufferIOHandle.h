#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "readdata/io/IOHandle.h"

// IOHandle with one owned buffer in front of an abstract refill (fill) and
// an abstract drain (flush). Read mode: offset is the file position just
// behind the buffered bytes; write mode: the file position of the buffer's
// first byte.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t capacity);

    int setBufferSize(size_t bytes) override;
    [[nodiscard]] int64_t read(void* buf, size_t n) override;
    [[nodiscard]] int64_t write(const void* buf, size_t n) override;
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override;

    int64_t tell() const;
    // Moves inside the buffered read window when target is there (0);
    // otherwise empties the buffer and sets offset = target (1 when the
    // offset changed, 0 when not).
    int seekBuffered(int64_t target);

protected:
    // Refills the read buffer: cursor at its start, avail = bytes obtained
    // (0 at the end of data), offset advanced. 0, or negative on error.
    virtual int fill() = 0;
    int64_t readImpl(void* buf, size_t n, int delim);
    void resetBuffer();

    std::unique_ptr<char[]> buffer_;
    char* cursor_ = nullptr;
    size_t capacity_ = 0;
    size_t avail_ = 0;
    int64_t offset_ = 0;
};

// Buffered handle over a POSIX descriptor (16 KiB buffer). A shared handle
// (from dup) reads at its own offset with pread and never closes the
// descriptor.
class POSIXIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    // mode 'w': create/truncate; 'q': open only to query, without blocking;
    // else read. On failure error() holds errno.
    POSIXIOHandle(const char* path, const char* mode);
    // Wraps and owns an open descriptor.
    POSIXIOHandle(int fd, bool write);
    // Shares other's descriptor (read mode), never closing it.
    explicit POSIXIOHandle(const POSIXIOHandle& other);
    ~POSIXIOHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    [[nodiscard]] int64_t read(void* buf, size_t n) override;
    [[nodiscard]] int64_t write(const void* buf, size_t n) override;
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override { return file_size_; }
    int64_t mtime() override;

    int fd() const { return fd_; }

protected:
    int fill() override;

private:
    void findSize();

    int fd_ = -1;
    int64_t file_size_ = -1;
    // The input this handle holds open, for the outputs' check (OutputFile.h).
    bool notedInput_ = false;
    dev_t inputDev_ = 0;
    ino_t inputIno_ = 0;
};
