/*
 * Serves reads, writes and seeks from one contiguous byte range, whether borrowed, grown on demand
 * or mapped from a file. The shared code keeps position_ at or below length_ and calls the virtual
 * resize whenever a write or seek would pass the end. Only the malloc variant can grant that; the
 * other two inherit the refusal.
 */
#include "readdata/io/MemoryIOHandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle_internal.h"

MemoryIOHandle::MemoryIOHandle(const void* data, size_t length, bool write)
    : IOHandle(write), data_(static_cast<char*>(const_cast<void*>(data))), length_(length)
{
}

IOHandle* MemoryIOHandle::dup()
{
    // The duplicate is a reader at position 0 over the same bytes, not a copy: the memory must
    // stay in place for as long as it is used.
    auto* h = new MemoryIOHandle(data_, length_, false);
    h->mode_ |= kSharedMode;
    return h;
}

IOHandle* MemoryIOHandle::open(const char* path, const char* mode)
{
    return openIOHandle(path, mode);
}

int MemoryIOHandle::resize(size_t)
{
    // Sets no error code; write and seek each supply their own.
    return -1;
}

int64_t MemoryIOHandle::read(void* buf, size_t n)
{
    if (isWrite()) {
        error_ = EBADF;
        return -1;
    }
    size_t k = std::min(n, length_ - position_);
    if (k) std::memcpy(buf, data_ + position_, k);
    position_ += k;
    return static_cast<int64_t>(k);
}

int64_t MemoryIOHandle::read_until(void* buf, size_t n, int delim)
{
    if (isWrite()) {
        error_ = EBADF;
        return -1;
    }
    size_t k = std::min(n, length_ - position_);
    // Returns before memchr, as data_ may be null when the range is empty.
    if (k == 0) return 0;
    const void* hit = std::memchr(data_ + position_, delim & 0xff, k);
    // The delimiter is part of the result: from position 4 with a hit at index 9, k is 6.
    if (hit) k = static_cast<size_t>(static_cast<const char*>(hit) - (data_ + position_)) + 1;
    std::memcpy(buf, data_ + position_, k);
    position_ += k;
    return static_cast<int64_t>(k);
}

int64_t MemoryIOHandle::write(const void* buf, size_t n)
{
    if (!isWrite()) {
        error_ = EBADF;
        return -1;
    }
    if (position_ + n > length_ && resize(position_ + n) != 0) {
        // Keeps a code that resize has set and fills in ENOMEM only when there is none.
        if (error_ == 0) error_ = ENOMEM;
        return -1;
    }
    if (n) std::memcpy(data_ + position_, buf, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

int64_t MemoryIOHandle::seek(int64_t off, int whence)
{
    if (off == 0 && whence == SEEK_CUR) return static_cast<int64_t>(position_);
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + static_cast<int64_t>(position_); break;
    case SEEK_END: target = off + static_cast<int64_t>(length_); break;
    default: error_ = EINVAL; return -1;
    }
    // A target past the end asks resize for the room: with length 10, SEEK_END and 5 give 15,
    // which a malloc handle reaches by adding five zero bytes and a fixed range refuses.
    if (target < 0 ||
        (static_cast<size_t>(target) > length_ && resize(static_cast<size_t>(target)) != 0)) {
        error_ = EINVAL;
        return -1;
    }
    position_ = static_cast<size_t>(target);
    return target;
}

// ---------------------------------------------------------------- malloc

MallocIOHandle::MallocIOHandle() : MemoryIOHandle(nullptr, 0, true) {}

int MallocIOHandle::resize(size_t n)
{
    if (!isWrite()) {
        error_ = EBADF;
        return -1;
    }
    try {
        storage_.resize(n, 0);
    } catch (const std::bad_alloc&) {
        error_ = ENOMEM;
        return -1;
    }
    // Growing the vector may move its storage, so data_ has to be taken again each time.
    data_ = storage_.data();
    length_ = storage_.size();
    // Shrinking could leave the position past the new end.
    position_ = std::min(position_, length_);
    return 0;
}

// ---------------------------------------------------------------- mmap

MemmapIOHandle::MemmapIOHandle(const char* path, const char* mode)
    : MemoryIOHandle(nullptr, 0, mode[0] == 'w')
{
    // A mapping cannot grow, so writing could only truncate the file and
    // then fail: refuse before the file is touched.
    if (isWrite()) {
        error_ = EINVAL;
        return;
    }
    fd_ = openForMode(path, mode);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        error_ = errno;
        ::close(fd_);
        // Marks the descriptor as closed, so that the destructor does not close it again.
        fd_ = -1;
        return;
    }
    size_t len = static_cast<size_t>(st.st_size);
    int prot = PROT_READ | (isWrite() ? PROT_WRITE : 0);
    void* p = len ? ::mmap(nullptr, len, prot, MAP_SHARED, fd_, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        // mmap refuses a zero length with EINVAL.
        error_ = len ? errno : EINVAL;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Set only once the mapping exists: a length_ of 0 tells the destructor that there is nothing
    // to unmap.
    data_ = static_cast<char*>(p);
    length_ = len;
    // A mapping outlives its descriptor, so a reader need not hold one open.
    if (!isWrite()) {
        ::close(fd_);
        fd_ = -1;
        advice_ = MADV_SEQUENTIAL;
        ::madvise(p, len, advice_);
    }
}

// Duplicates are plain memory handles over this mapping, so they must no longer be used once it is
// gone.
MemmapIOHandle::~MemmapIOHandle()
{
    if (length_ != 0) ::munmap(data_, length_);
    if (fd_ >= 0) ::close(fd_);
}
