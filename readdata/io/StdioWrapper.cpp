/*
 * Lets C-style code work on an IOHandle through stdio-like calls, and builds read-only FILE
 * streams with glibc's fopencookie. The ioh_ functions hold no state and forward to the handle,
 * adapting arguments and results where stdio differs. Each custom stream has a heap cookie with
 * its own position, which the read and seek hooks advance and the close hook deletes. Neither kind
 * of stream owns what it reads, so the memory or the source FILE must stay valid until the stream
 * is closed.
 */
#include "readdata/io/StdioWrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/GzipHandle.h"

IOHandle* ioh_open(const char* path, const char* mode)
{
    return openIOHandle(path, mode);
}

IOHandle* ioh_gzopen(const char* path, const char* mode)
{
    IOHandle* h = openIOHandle(path, mode);
    if (!h) return nullptr;
    return new GzipHandle(h, parseCompressLevel(mode));
}

IOHandle* ioh_dopen(int fd, const char* mode)
{
    return new POSIXIOHandle(fd, mode[0] == 'w');
}

int ioh_close(IOHandle* h)
{
    // The result is taken first because the handle is gone after the delete.
    int r = h->close();
    delete h;
    return r;
}

IOHandle* ioh_dup(IOHandle* h, const char*)
{
    return h->dup();
}

int64_t ioh_read(void* buf, size_t size, size_t count, IOHandle* h)
{
    return h->read(buf, size * count);
}

int64_t ioh_write(const void* buf, size_t size, size_t count, IOHandle* h)
{
    return h->write(buf, size * count);
}

int ioh_getc(IOHandle* h)
{
    // Unsigned, so that a 0xFF byte comes back as 255 and is not mistaken for the -1 of a failed
    // read.
    unsigned char c;
    return h->read(&c, 1) == 1 ? c : -1;
}

int ioh_putc(int c, IOHandle* h)
{
    unsigned char b = static_cast<unsigned char>(c);
    return h->write(&b, 1) == 1 ? c : -1;
}

int64_t ioh_tell(IOHandle* h)
{
    return h->seek(0, SEEK_CUR);
}

int ioh_seek(IOHandle* h, int64_t offset, int whence)
{
    return h->seek(offset, whence) >= 0 ? 0 : -1;
}

int ioh_flush(IOHandle* h)
{
    return h->flush();
}

char* ioh_gets(char* buf, int n, IOHandle* h)
{
    // One byte is kept back for the terminator, so r is at most n - 1 and buf[r] stays inside the
    // buffer.
    if (n < 1) return nullptr;
    int64_t r = h->read_until(buf, static_cast<size_t>(n - 1), '\n');
    if (r < 1) return nullptr;
    buf[r] = 0;
    return buf;
}

// glibc has no funopen; fopencookie gives the same custom-stream hooks.
namespace {

// position stays within 0 to size; memoryRead subtracts it from size without a check and relies on
// that.
struct MemoryCookie {
    const char* data;
    size_t size;
    size_t position;
};

ssize_t memoryRead(void* cookie, char* buf, size_t n)
{
    auto* c = static_cast<MemoryCookie*>(cookie);
    // With size 10 and position 8, a request for 4096 bytes copies 2; the next one copies 0, which
    // stdio takes as the end.
    size_t k = std::min(n, c->size - c->position);
    std::memcpy(buf, c->data + c->position, k);
    c->position += k;
    return static_cast<ssize_t>(k);
}

int memorySeek(void* cookie, off64_t* offset, int whence)
{
    auto* c = static_cast<MemoryCookie*>(cookie);
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = *offset; break;
    case SEEK_CUR: target = *offset + static_cast<int64_t>(c->position); break;
    case SEEK_END: target = *offset + static_cast<int64_t>(c->size); break;
    default: *offset = static_cast<off64_t>(c->position); return 0;
    }
    // A target equal to size is valid and means the end. For size 10, -3 from SEEK_END gives 7,
    // while 11 from SEEK_SET fails and leaves the position as it was.
    if (target < 0 || static_cast<uint64_t>(target) > c->size) {
        errno = EINVAL;
        return -1;
    }
    c->position = static_cast<size_t>(target);
    *offset = target;
    return 0;
}

int memoryClose(void* cookie)
{
    delete static_cast<MemoryCookie*>(cookie);
    return 0;
}

struct PrivateCookie {
    int fd;
    off_t position;
};

ssize_t privateRead(void* cookie, char* buf, size_t n)
{
    auto* c = static_cast<PrivateCookie*>(cookie);
    ssize_t r;
    do {
        // pread leaves the descriptor's shared offset alone, so the source FILE's position is not
        // disturbed. An interrupted call is repeated, and position moves by what was really read.
        r = ::pread(c->fd, buf, n, c->position);
    } while (r < 0 && errno == EINTR);
    if (r > 0) c->position += r;
    return r;
}

int privateSeek(void* cookie, off64_t* offset, int whence)
{
    auto* c = static_cast<PrivateCookie*>(cookie);
    off_t target;
    if (whence == SEEK_SET) {
        target = *offset;
    } else if (whence == SEEK_CUR) {
        target = c->position + *offset;
    } else if (whence == SEEK_END) {
        // The size is asked for at each SEEK_END, so a file that has grown is measured anew. No
        // upper bound is applied to the target, unlike in memorySeek.
        struct stat st;
        if (::fstat(c->fd, &st) != 0) return -1;
        target = st.st_size + *offset;
    } else {
        errno = EINVAL;
        return -1;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    c->position = target;
    *offset = target;
    return 0;
}

int privateClose(void* cookie)
{
    // The descriptor is left open, as it still belongs to the FILE given to openPrivateReader.
    delete static_cast<PrivateCookie*>(cookie);
    return 0;
}

} // namespace

FILE* openMemoryReader(const void* data, size_t size, const char* mode)
{
    if (!mode || std::strcmp(mode, "r") != 0) {
        errno = EPERM;
        return nullptr;
    }
    auto* cookie = new MemoryCookie{static_cast<const char*>(data), size, 0};
    cookie_io_functions_t io{};
    io.read = memoryRead;
    io.seek = memorySeek;
    io.close = memoryClose;
    FILE* f = fopencookie(cookie, "r", io);
    // When fopencookie fails no stream exists to call memoryClose, so the cookie is freed here.
    if (!f) delete cookie;
    return f;
}

FILE* openPrivateReader(FILE* file, size_t buffer_size)
{
    int fd = fileno(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    // Reading starts at byte 0, wherever the source FILE stands.
    auto* cookie = new PrivateCookie{fd, 0};
    cookie_io_functions_t io{};
    io.read = privateRead;
    io.seek = privateSeek;
    io.close = privateClose;
    FILE* f = fopencookie(cookie, "r", io);
    if (!f) {
        delete cookie;
        return nullptr;
    }
    if (buffer_size == 0) buffer_size = 65536;
    // A null buffer lets stdio allocate and free one of this size.
    setvbuf(f, nullptr, _IOFBF, buffer_size);
    return f;
}
