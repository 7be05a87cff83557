/*
 * Converts between plain bytes in the inherited buffer and gzip data in compressed_, which is
 * exchanged with the inner handle. Reads that empty the buffer reach fill(), which inflates more;
 * writes that fill it reach flush(), which deflates it. One z_stream holds the state across calls,
 * so data has to pass in order. An output is complete only after close(), which ends the gzip
 * stream and then closes the inner handle.
 */
#include "readdata/io/GzipHandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// 'u' wins over a digit: "w6u" gives 0, "w6" gives 6 and "w" gives -1.
int parseCompressLevel(const char* mode)
{
    if (std::strchr(mode, 'u')) return 0;
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') return std::atoi(p);
    return -1;
}

GzipHandle::GzipHandle(IOHandle* inner, int level)
    : BufferIOHandle(inner && inner->isWrite(), 16384), inner_(inner),
      compressed_(new unsigned char[kCompressedSize])
{
    // Window bits 31 are 15 for a 32 KiB window plus 16, which selects the gzip wrapper instead of
    // zlib's.
    int r = isWrite() ? deflateInit2(&stream_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
                      : inflateInit2(&stream_, 31);
    if (r != Z_OK) {
        errno = ENOMEM;
        error_ = ENOMEM;
        return;
    }
    stream_ready_ = true;
}

GzipHandle::~GzipHandle()
{
    (void)close();
}

IOHandle* GzipHandle::dup()
{
    error_ = EINVAL;
    return nullptr;
}

IOHandle* GzipHandle::open(const char* path, const char* mode)
{
    if (!inner_) {
        error_ = EBADF;
        return nullptr;
    }
    IOHandle* h = inner_->open(path, mode);
    if (!h) return nullptr;
    return new GzipHandle(h, parseCompressLevel(mode));
}

int64_t GzipHandle::read(void* buf, size_t n)
{
    if (!inner_) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

int64_t GzipHandle::read_until(void* buf, size_t n, int delim)
{
    if (!inner_) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

int64_t GzipHandle::write(const void* buf, size_t n)
{
    if (!inner_) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

int64_t GzipHandle::seek(int64_t, int)
{
    error_ = EINVAL;
    return -1;
}

// This is the size of the compressed data, not of what read() delivers.
int64_t GzipHandle::size()
{
    return inner_ ? inner_->size() : -1;
}

int64_t GzipHandle::mtime()
{
    return inner_ ? inner_->mtime() : -1;
}

int GzipHandle::fill()
{
    if (isWrite() || !inner_ || !stream_ready_) {
        error_ = EBADF;
        return -1;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buffer_.get());
    stream_.avail_out = static_cast<uInt>(capacity_);
    while (stream_.avail_out > 0) {
        // Input left over from an earlier fill() is used up first; the inner handle is read only
        // when none remains.
        if (stream_.avail_in == 0) {
            int64_t n = inner_->read(compressed_.get(), kCompressedSize);
            if (n < 0) {
                error_ = inner_->error() ? inner_->error() : EIO;
                return -1;
            }
            if (n == 0) {
                // The data may end only between members: a member cut short
                // would otherwise read as silently shorter data.
                if (in_member_) {
                    error_ = EIO;
                    return -1;
                }
                break;
            }
            stream_.next_in = compressed_.get();
            stream_.avail_in = static_cast<uInt>(n);
        }
        int r = ::inflate(&stream_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // Another member may follow.
            in_member_ = false;
            // The reset keeps next_in and avail_in, so a member starting in the middle of
            // compressed_ is decoded from there.
            inflateReset(&stream_);
        } else if (r == Z_OK || r == Z_BUF_ERROR) {
            // Z_BUF_ERROR only means that no progress was possible yet; the loop then supplies
            // more input.
            in_member_ = true;
        } else {
            error_ = EIO;
            return -1;
        }
    }
    size_t got = capacity_ - stream_.avail_out;
    cursor_ = buffer_.get();
    avail_ = got;
    offset_ += static_cast<int64_t>(got);
    return 0;
}

// Feeds the buffered bytes to deflate with `mode` and writes all output.
int GzipHandle::deflateAll(int mode)
{
    size_t pending = capacity_ - avail_;
    stream_.next_in = reinterpret_cast<Bytef*>(buffer_.get());
    stream_.avail_in = static_cast<uInt>(pending);
    for (;;) {
        stream_.next_out = compressed_.get();
        stream_.avail_out = static_cast<uInt>(kCompressedSize);
        int r = ::deflate(&stream_, mode);
        // Z_BUF_ERROR is not a failure here: deflate simply had nothing to do, and the test below
        // ends the loop.
        if (r == Z_STREAM_ERROR) {
            if (error_ == 0) error_ = EIO;
            return -1;
        }
        size_t produced = kCompressedSize - stream_.avail_out;
        if (produced && inner_->write(compressed_.get(), produced) != static_cast<int64_t>(produced)) {
            if (error_ == 0) error_ = inner_->error() ? inner_->error() : EIO;
            return -1;
        }
        // Without Z_FINISH, a completely filled output block may mean more is waiting, so the loop
        // runs again until one has space left. With it, only Z_STREAM_END shows that the trailer
        // is out.
        if (mode == Z_FINISH ? r == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0))
            break;
    }
    resetBuffer();
    return 0;
}

// Z_NO_FLUSH lets deflate hold data back for better compression, and the inner handle is not
// flushed, so success does not mean that the bytes have reached the file.
int GzipHandle::flush()
{
    if (!isWrite() || !inner_ || !stream_ready_) {
        error_ = EBADF;
        return -1;
    }
    return deflateAll(Z_NO_FLUSH);
}

int GzipHandle::close()
{
    if (closed_) return error_ ? -1 : 0;
    closed_ = true;
    if (stream_ready_) {
        if (isWrite()) {
            // This runs even with an empty buffer, since deflate may still hold data and the
            // trailer is due. It must precede both deflateEnd and the inner close; a failure stays
            // in error_.
            if (inner_) (void)deflateAll(Z_FINISH);
            deflateEnd(&stream_);
        } else {
            inflateEnd(&stream_);
        }
        stream_ready_ = false;
    }
    if (inner_ && inner_->close() != 0 && error_ == 0)
        error_ = inner_->error() ? inner_->error() : EIO;
    return error_ ? -1 : 0;
}
