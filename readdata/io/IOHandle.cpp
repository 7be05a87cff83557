/*
 * Supplies the default behaviour of a byte-stream handle, the factories that pick a concrete
 * handle from a path's prefix, name or first bytes, and a few path queries. The base methods rest
 * on the virtual read, write, seek and read_until, so formatted output, delimited reading and
 * range copies work over any layer. The factories stack: openIOHandle gives the raw handle,
 * sniffing reads its head and then rewinds or replays it, and a BGZFHandle may go on top. An
 * opener that returns null leaves the cause in errno.
 */
#include "readdata/io/IOHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/HTTPFile.h"
#include "readdata/io/ObjectStoreFile.h"
#include "readdata/io/MemoryIOHandle.h"

int IOHandle::setBufferSize(size_t)
{
    return 0;
}

// Works through a fixed buffer: for from 0 and to 2500 it asks for 1024, 1024 and 452 bytes. A
// failure part way leaves the pieces already written in the destination.
int IOHandle::copy(IOHandle* src, int64_t from, int64_t to, OffsetMap*)
{
    char buf[1024];
    src->seek(from, SEEK_SET);
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<int64_t>(to - from, sizeof buf));
        int64_t n = src->read(buf, want);
        // A source that ends before `to` would leave a silently short copy.
        if (n <= 0) return -2;
        if (write(buf, static_cast<size_t>(n)) != n) return -3;
        // Advances by what was read, not by what was asked for, so a source that gives short reads
        // is simply asked again.
        from += n;
    }
    return 0;
}

int64_t IOHandle::size()
{
    // The size is found by moving to the end, so the old position is noted first and restored for
    // the next read.
    int64_t p = seek(0, SEEK_CUR);
    int64_t e = seek(0, SEEK_END);
    seek(p, SEEK_SET);
    return e;
}

int64_t IOHandle::mtime()
{
    return -1;
}

int IOHandle::setAsync(thread_coop*, AsyncOffsetCallback, void*, AsyncMemoryCallback)
{
    return 0;
}

int64_t IOHandle::virtualOffset()
{
    return -1;
}

const char* IOHandle::errorText() const
{
    return std::strerror(error_);
}

int IOHandle::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = vprintf(format, args);
    va_end(args);
    return r;
}

int IOHandle::vprintf(const char* format, va_list args)
{
    char stack[1024];
    va_list again;
    // Formatting uses up a va_list, so the second pass into the heap buffer needs a copy made
    // before the first.
    va_copy(again, args);
    int len = std::vsnprintf(stack, sizeof stack, format, args);
    if (len < 0) {
        va_end(again);
        return -1;
    }
    const char* out = stack;
    std::unique_ptr<char[]> heap;
    // len leaves out the terminating zero: 1023 characters still fit the stack buffer, 1024 were
    // cut and are formatted again into 1025 bytes. The zero itself is not written to the stream.
    if (static_cast<size_t>(len) >= sizeof stack) {
        heap.reset(new char[static_cast<size_t>(len) + 1]);
        std::vsnprintf(heap.get(), static_cast<size_t>(len) + 1, format, again);
        out = heap.get();
    }
    va_end(again);
    return static_cast<int>(write(out, static_cast<size_t>(len)));
}

// Collects one piece from as many read_until calls as it takes, the delimiter included. The buffer
// stays with the caller and can be passed in again; it must come from malloc, since it may be
// reallocated here.
int IOHandle::getline(IOHandle* h, char** buf, size_t* capacity, int delim)
{
    if (!h || !buf || !capacity) return -1;
    if (!*buf) {
        *buf = static_cast<char*>(std::malloc(4096));
        if (!*buf) return -1;
        *capacity = 4096;
    }
    size_t len = 0;
    for (;;) {
        // Keep one byte for the terminator.
        int64_t n = h->read_until(*buf + len, *capacity - len - 1, delim);
        // A failed read is not an end of file: the caller would take a cut
        // piece for a whole one.
        if (n < 0) return -1;
        // The end of the data: a last piece without a delimiter is still returned with its length,
        // and only an empty one gives 0.
        if (n == 0) break;
        len += static_cast<size_t>(n);
        if ((*buf)[len - 1] == static_cast<char>(delim)) break;
        // Grows once only the terminator's byte is left: with 4096 bytes and 4095 read, it doubles
        // to 8192. Otherwise the next call would ask for 0 bytes and its result would pass for the
        // end.
        if (len + 1 >= *capacity) {
            char* grown = static_cast<char*>(std::realloc(*buf, *capacity * 2));
            // The old block is still valid and still in *buf, so the caller can free it.
            if (!grown) return -1;
            *buf = grown;
            *capacity *= 2;
        }
    }
    (*buf)[len] = 0;
    return static_cast<int>(len);
}

namespace {
bool hasPrefix(const char* path, const char* prefix)
{
    return std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// A stream that cannot seek (a pipe, /dev/stdin) after its first bytes were
// read to tell its kind: hands those bytes out again, then reads on. Opening
// the path again would start after what the first handle had buffered. The
// failed seek back is not an error of the stream, so only reads set one.
class ReplayIOHandle : public IOHandle {
public:
    // Takes ownership of inner and copies the n head bytes, so the caller's array may go out of
    // scope.
    ReplayIOHandle(IOHandle* inner, const void* head, size_t n)
        : IOHandle(false), inner_(inner), head_(static_cast<const char*>(head), n)
    {
    }

    // The stream has a single position, so no second view of it can be given.
    IOHandle* dup() override { return nullptr; }
    IOHandle* open(const char* path, const char* mode) override { return inner_->open(path, mode); }
    [[nodiscard]] int close() override { return inner_->close(); }
    [[nodiscard]] int64_t read(void* buf, size_t n) override
    {
        const size_t k = std::min(n, head_.size() - at_);
        std::memcpy(buf, head_.data() + at_, k);
        at_ += k;
        // A request met by the replayed bytes alone must not touch the inner stream, where a read
        // could block.
        if (k == n) return static_cast<int64_t>(k);
        const int64_t more = inner_->read(static_cast<char*>(buf) + k, n - k);
        if (more >= 0) return static_cast<int64_t>(k) + more;
        error_ = inner_->error();
        // Bytes already copied are reported as a short read; -1 comes back only when there were
        // none. The error code is kept either way.
        return k ? static_cast<int64_t>(k) : -1;
    }
    [[nodiscard]] int64_t write(const void*, size_t) override
    {
        error_ = EBADF;
        return -1;
    }
    int64_t seek(int64_t offset, int whence) override
    {
        if (offset == 0 && whence == SEEK_CUR) {
            const int64_t at = inner_->seek(0, SEEK_CUR);
            // The inner position already counts the whole head, so the part not yet handed out is
            // taken off: inner at 18, 18 head bytes and at_ 5 give 18 - 13 = 5.
            return at < 0 ? static_cast<int64_t>(at_) : at - static_cast<int64_t>(head_.size() - at_);
        }
        error_ = ESPIPE;
        return -1;
    }
    [[nodiscard]] int64_t read_until(void* buf, size_t n, int delim) override
    {
        if (at_ == head_.size()) {
            const int64_t got = inner_->read_until(buf, n, delim);
            if (got < 0) error_ = inner_->error();
            return got;
        }
        // Takes the head only up to and including the first delimiter; the bytes after it stay for
        // the next call.
        size_t k = std::min(n, head_.size() - at_);
        if (const void* hit = std::memchr(head_.data() + at_, delim, k))
            k = static_cast<size_t>(static_cast<const char*>(hit) - (head_.data() + at_)) + 1;
        std::memcpy(buf, head_.data() + at_, k);
        at_ += k;
        // Without a delimiter in the head the piece goes on in the inner stream. For n of 0, k
        // equals n, so buf[k - 1] is not looked at.
        if (k == n || static_cast<unsigned char>(static_cast<char*>(buf)[k - 1]) == static_cast<unsigned char>(delim))
            return static_cast<int64_t>(k);
        const int64_t more = inner_->read_until(static_cast<char*>(buf) + k, n - k, delim);
        if (more >= 0) return static_cast<int64_t>(k) + more;
        error_ = inner_->error();
        return static_cast<int64_t>(k);
    }
    [[nodiscard]] int flush() override { return 0; }
    int64_t size() override { return inner_->size(); }

private:
    IOHandlePtr inner_;
    std::string head_;
    // Bytes of head_ handed out so far; never above head_.size(), so the subtractions above cannot
    // wrap.
    size_t at_ = 0;
};
} // namespace

IOHandle* openIOHandle(const char* path, const char* mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<IOHandle> h;
    // The object stores' handles throw RuntimeError when no keys are found.
    if (hasPrefix(path, "s3://"))
        h = std::make_unique<S3File>(path, mode);
    else if (hasPrefix(path, "oss://"))
        h = std::make_unique<OSSFile>(path, mode);
    else if (hasPrefix(path, "http://") || hasPrefix(path, "https://"))
        h = std::make_unique<HTTPFile>(path, mode);
    else if (hasPrefix(path, "mmap://"))
        h = std::make_unique<MemmapIOHandle>(path + 7, mode);
    else
        h = std::make_unique<POSIXIOHandle>(path, mode);
    // Constructors report failure through error(), not by a null or a throw of their own. The code
    // is saved first because destroying the handle may change errno.
    if (h->error() != 0) {
        int e = h->error();
        h.reset();
        errno = e;
        return nullptr;
    }
    return h.release();
}

IOHandle* openIOHandleGz(const char* path, const char* mode)
{
    IOHandle* h = openIOHandle(path, mode);
    if (!h) return nullptr;
    // Only the last component counts: "a.vcf.gz" is decoded, while "run.gz/data" has its dot in
    // the folder name and is not.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (dot && std::strcmp(dot + 1, "gz") == 0) return new BGZFHandle(h, -1);
    return h;
}

IOHandle* openIOHandleSniffed(const char* path, Compression& kind)
{
    kind = Compression::kNone;
    IOHandle* h = openIOHandle(path, "r");
    if (!h) return nullptr;
    unsigned char head[BGZF_HEADER_SIZE];
    const int64_t n = h->read(head, sizeof head);
    // An empty file gives n of 0 and keeps kNone.
    if (n > 0) kind = compressionOf(head, static_cast<size_t>(n));
    if (n < 0) {
        // Opened again, so that the reader meets the failure itself.
        delete h;
        return openIOHandle(path, "r");
    }
    // The head has been consumed, so a stream that cannot go back gets it replayed in front of the
    // rest; the wrapper owns h from here on.
    if (h->seek(0, SEEK_SET) != 0) return new ReplayIOHandle(h, head, static_cast<size_t>(n));
    return h;
}

Compression fileCompression(const char* path)
{
    Compression kind;
    IOHandlePtr h(openIOHandleSniffed(path, kind));
    return h ? kind : Compression::kNone;
}

IOHandle* openIOHandleByContent(const char* path)
{
    Compression kind;
    IOHandle* h = openIOHandleSniffed(path, kind);
    if (h && kind != Compression::kNone) return new BGZFHandle(h, -1);
    return h;
}

int64_t fileSize(const char* path)
{
    // Mode "q" only asks: a named pipe is opened without waiting for a writer, and a failed HEAD
    // stays quiet.
    std::unique_ptr<IOHandle> h(openIOHandle(path, "q"));
    if (!h) return -1;
    return h->size();
}

bool isRemotePath(const char* path)
{
    return hasPrefix(path, "s3://") || hasPrefix(path, "oss://") || hasPrefix(path, "http://") ||
           hasPrefix(path, "https://");
}

bool pathExists(const char* path, int localMode)
{
    if (isRemotePath(path)) return fileSize(path) >= 0;
    return ::access(path, localMode) == 0;
}

const char* nonRegularFileKind(const char* path)
{
    if (!path || std::strcmp(path, "-") == 0 || isRemotePath(path)) return nullptr;
    // stat needs the plain file name behind the prefix.
    if (std::strncmp(path, "mmap://", 7) == 0) path += 7;
    struct stat st {};
    if (stat(path, &st) != 0) return nullptr; // opening reports it
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    // Kinds not listed above, such as block devices, give null just like regular files.
    return nullptr;
}
