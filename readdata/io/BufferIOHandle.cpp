/*
 * Moves bytes between callers and a POSIX descriptor through one buffer per handle. Public calls
 * check the descriptor, then copy to or from the buffer; fill() and flush() do the actual
 * transfers when it runs empty or full. The shared state is cursor_, avail_ and offset_, where
 * avail_ counts unread bytes when reading but free room when writing. Handles made by dup() share
 * the descriptor yet keep their own buffer and offset. Written data may wait until close(), so its
 * result has to be checked.
 */
#include "readdata/io/BufferIOHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle_internal.h"
#include "readdata/io/OutputFile.h"

// ---------------------------------------------------------------- buffered

BufferIOHandle::BufferIOHandle(bool write, size_t capacity)
    : IOHandle(write), buffer_(new char[capacity]), capacity_(capacity)
{
    resetBuffer();
}

// An empty read buffer makes the next read call fill(), while an empty write buffer is all free
// room. offset_ is left alone, so callers must already have it right.
void BufferIOHandle::resetBuffer()
{
    cursor_ = buffer_.get();
    avail_ = isWrite() ? capacity_ : 0;
}

int BufferIOHandle::setBufferSize(size_t bytes)
{
    if (isWrite()) {
        // Pending output must reach the file before its buffer is replaced. A size of 0 only
        // flushes and keeps the current buffer.
        if (flush() != 0) return -1;
        if (bytes > 0) {
            buffer_.reset(new char[bytes]);
            capacity_ = bytes;
        }
        resetBuffer();
        return 0;
    }
    if (bytes == 0) return 0;
    // Bytes already buffered but not yet read move into the new buffer (which
    // grows to hold them): dropping them would silently skip input.
    size_t keep = avail_;
    size_t capacity = std::max(bytes, keep);
    std::unique_ptr<char[]> fresh(new char[capacity]);
    if (keep) std::memcpy(fresh.get(), cursor_, keep);
    buffer_ = std::move(fresh);
    capacity_ = capacity;
    cursor_ = buffer_.get();
    avail_ = keep;
    return 0;
}

// After a first fill of 16384 bytes with 100 consumed, avail_ is 16284 and the result is 16384 -
// 16284 = 100.
int64_t BufferIOHandle::tell() const
{
    return isWrite() ? offset_ + static_cast<int64_t>(capacity_ - avail_)
                     : offset_ - static_cast<int64_t>(avail_);
}

int BufferIOHandle::seekBuffered(int64_t target)
{
    if (!isWrite()) {
        // Consumed bytes are still in the buffer, so short backward moves need no new read. With
        // offset_ 100, 30 bytes consumed and 10 unread, the window is 60 to 99; target 70 puts the
        // cursor at index 10 with 30 bytes left.
        int64_t filled = static_cast<int64_t>((cursor_ - buffer_.get()) + avail_);
        int64_t first = offset_ - filled;
        if (target >= first && target < offset_) {
            cursor_ = buffer_.get() + (target - first);
            avail_ = static_cast<size_t>(offset_ - target);
            return 0;
        }
    }
    resetBuffer();
    if (target == offset_) return 0;
    offset_ = target;
    return 1;
}

int64_t BufferIOHandle::readImpl(void* dst, size_t n, int delim)
{
    if (isWrite()) {
        error_ = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        if (avail_ == 0) {
            if (fill() < 0) return -1;
            if (avail_ == 0) break;
        }
        size_t k = std::min(avail_, n - done);
        if (delim >= 0) {
            const void* hit = std::memchr(cursor_, delim, k);
            if (hit) {
                // The count includes the delimiter: for "ab;cd" and ';' the hit is at index 2, k
                // becomes 3 and the cursor stops at 'c'. Without a hit the search goes on in the
                // next refill, up to n bytes.
                k = static_cast<size_t>(static_cast<const char*>(hit) - cursor_) + 1;
                std::memcpy(out + done, cursor_, k);
                cursor_ += k;
                avail_ -= k;
                return static_cast<int64_t>(done + k);
            }
        }
        std::memcpy(out + done, cursor_, k);
        cursor_ += k;
        avail_ -= k;
        done += k;
    }
    return static_cast<int64_t>(done);
}

int64_t BufferIOHandle::read(void* buf, size_t n)
{
    return readImpl(buf, n, -1);
}

int64_t BufferIOHandle::read_until(void* buf, size_t n, int delim)
{
    // Masking keeps a negative char from looking like the -1 that means no delimiter: -1 becomes
    // 255.
    return readImpl(buf, n, delim & 0xff);
}

int64_t BufferIOHandle::write(const void* src, size_t n)
{
    if (!isWrite()) {
        error_ = EBADF;
        return -1;
    }
    const char* in = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        // A buffer filled to its last byte is drained by the next write, not this one. A
        // successful flush() has to leave room, or this loop would never advance.
        if (avail_ == 0 && flush() < 0) return -1;
        size_t k = std::min(avail_, n - done);
        std::memcpy(cursor_, in + done, k);
        cursor_ += k;
        avail_ -= k;
        done += k;
    }
    return static_cast<int64_t>(n);
}

// ---------------------------------------------------------------- POSIX

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(mode[0] == 'w', kBufferSize)
{
    // Opening for writing truncates: an input must never be cut by it.
    if (mode[0] == 'w') refuseInputAsOutput(path);
    fd_ = openForMode(path, mode);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    findSize();
    if (mode[0] != 'w' && mode[0] != 'q') notedInput_ = noteOpenInput(path, inputDev_, inputIno_);
}

POSIXIOHandle::POSIXIOHandle(int fd, bool write) : BufferIOHandle(write, kBufferSize), fd_(fd)
{
    // A shell may already have written to a redirected descriptor (">>", or
    // "{ echo; driver; } > f"): start where the descriptor stands and never
    // move it, or that text would be overwritten.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st;
    if (at >= 0) offset_ = at;
    if (at >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        file_size_ = st.st_size;
        // Appending writes land at the end whatever the offset says.
        const int fl = ::fcntl(fd_, F_GETFL);
        if (write && fl >= 0 && (fl & O_APPEND)) offset_ = st.st_size;
    } else {
        file_size_ = -1;
    }
}

// The copy starts at offset 0 with an empty buffer, however far other has read. It works only
// while the owning handle stays open, because that handle's close() closes the descriptor for
// both.
POSIXIOHandle::POSIXIOHandle(const POSIXIOHandle& other)
    : BufferIOHandle(false, kBufferSize), fd_(other.fd_), file_size_(other.file_size_)
{
    mode_ |= kSharedMode;
}

void POSIXIOHandle::findSize()
{
    file_size_ = ::lseek(fd_, 0, SEEK_END);
    if (file_size_ >= 0)
        ::lseek(fd_, 0, SEEK_SET);
    else
        file_size_ = -1;
}

POSIXIOHandle::~POSIXIOHandle()
{
    (void)close();
}

IOHandle* POSIXIOHandle::dup()
{
    if (isWrite() || fd_ < 0) {
        error_ = EBADF;
        return nullptr;
    }
    return new POSIXIOHandle(*this);
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode)
{
    return openIOHandle(path, mode);
}

int POSIXIOHandle::close()
{
    if (notedInput_) {
        noteClosedInput(inputDev_, inputIno_);
        notedInput_ = false;
    }
    if (fd_ >= 0) {
        // Buffered output must go out while the descriptor is still open. error_ keeps the first
        // failure, and fd_ = -1 makes a second close() merely repeat the result.
        if (isWrite()) (void)flush();
        if (!isShared() && ::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
    }
    return error_ != 0 ? -1 : 0;
}

int64_t POSIXIOHandle::read(void* buf, size_t n)
{
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

int64_t POSIXIOHandle::read_until(void* buf, size_t n, int delim)
{
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

int64_t POSIXIOHandle::write(const void* buf, size_t n)
{
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

int POSIXIOHandle::fill()
{
    assert(!isWrite() && "!rw_mode");
    ssize_t n;
    do {
        // A shared handle cannot rely on the descriptor's position, which the owner moves, so it
        // reads at its own offset_.
        n = isShared() ? ::pread(fd_, buffer_.get(), capacity_, offset_)
                       : ::read(fd_, buffer_.get(), capacity_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = errno;
        return -1;
    }
    cursor_ = buffer_.get();
    avail_ = static_cast<size_t>(n);
    offset_ += n;
    return 0;
}

int POSIXIOHandle::flush()
{
    if (!isWrite()) {
        error_ = EBADF;
        return -1;
    }
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    size_t pending = capacity_ - avail_;
    const char* p = buffer_.get();
    while (pending > 0) {
        // The kernel may take only part: if 4096 of 10000 pending bytes are accepted, 5904 remain
        // for the next round. offset_ advances with each part, so tell() is the same after the
        // flush as before it.
        ssize_t n = isShared() ? ::pwrite(fd_, p, pending, offset_) : ::write(fd_, p, pending);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return -1;
        }
        p += n;
        pending -= static_cast<size_t>(n);
        offset_ += n;
    }
    resetBuffer();
    return 0;
}

int64_t POSIXIOHandle::seek(int64_t off, int whence)
{
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    // Asking for the position works on outputs and pipes too, so it comes before the refusal
    // below.
    if (off == 0 && whence == SEEK_CUR) return tell();
    if (isWrite() || file_size_ < 0) {
        error_ = EBADF;
        return -1;
    }
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + tell(); break;
    case SEEK_END: target = off + file_size_; break;
    default: error_ = EINVAL; return -1;
    }
    if (target < 0 || target > file_size_) {
        error_ = EINVAL;
        return -1;
    }
    // The descriptor moves only when the buffer could not serve the target. Shared handles skip
    // this, since pread takes offset_ and a move would disturb the owner.
    if (seekBuffered(target) == 1 && !isShared() && ::lseek(fd_, target, SEEK_SET) < 0) {
        error_ = errno;
        return -1;
    }
    return target;
}

int64_t POSIXIOHandle::mtime()
{
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
}
