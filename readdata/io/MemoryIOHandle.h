#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/io/IOHandle.h"

// Handle over a fixed byte range it does not own.
class MemoryIOHandle : public IOHandle {
public:
    MemoryIOHandle(const void* data, size_t length, bool write = false);

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override { return 0; }
    int setBufferSize(size_t) override { return 0; }
    [[nodiscard]] int64_t read(void* buf, size_t n) override;
    [[nodiscard]] int64_t write(const void* buf, size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override;
    [[nodiscard]] int flush() override { return 0; }
    int64_t size() override { return static_cast<int64_t>(length_); }
    int64_t mtime() override { return -1; }
    int setAsync(thread_coop*, AsyncOffsetCallback, void*, AsyncMemoryCallback) override { return 0; }
    int64_t virtualOffset() override { return -1; }

    const char* data() const { return data_; }
    size_t length() const { return length_; }

protected:
    // Makes the data exactly n bytes long; a fixed range cannot (-1).
    virtual int resize(size_t n);

    char* data_ = nullptr;
    size_t length_ = 0;
    size_t position_ = 0;
};

// In-memory output file over an owned, growable buffer; seeks and writes
// past the end grow it with zero bytes.
class MallocIOHandle : public MemoryIOHandle {
public:
    MallocIOHandle();

    // The bytes written so far.
    const std::vector<char>& storage() const { return storage_; }

protected:
    int resize(size_t n) override;

private:
    std::vector<char> storage_;
};

// Read-only mapping of a whole local file ("mmap://" paths). An empty file
// cannot be mapped, and write mode is not supported: both leave error() set.
class MemmapIOHandle : public MemoryIOHandle {
public:
    MemmapIOHandle(const char* path, const char* mode);
    ~MemmapIOHandle() override;

private:
    int fd_ = -1;
    int advice_ = 0;
};
