#pragma once

#include <zlib.h>

#include <memory>

#include "readdata/io/BufferIOHandle.h"

// Level from an open mode: the number at the first digit, 0 when the mode
// holds 'u', -1 (zlib's default) otherwise.
int parseCompressLevel(const char* mode);

// Plain gzip stream (any number of members) over an owned inner handle, read
// or written front to back; no seeking, not even tell. The mode follows the
// inner handle's.
class GzipHandle : public BufferIOHandle {
public:
    GzipHandle(IOHandle* inner, int level);
    ~GzipHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    [[nodiscard]] int64_t read(void* buf, size_t n) override;
    [[nodiscard]] int64_t write(const void* buf, size_t n) override;
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override;
    int64_t mtime() override;

protected:
    int fill() override;

private:
    static constexpr size_t kCompressedSize = 65536;

    int deflateAll(int mode);

    std::unique_ptr<IOHandle> inner_;
    z_stream stream_{};
    bool stream_ready_ = false;
    bool in_member_ = false; // inflate has begun a member it has not finished
    bool closed_ = false;
    std::unique_ptr<unsigned char[]> compressed_;
};
