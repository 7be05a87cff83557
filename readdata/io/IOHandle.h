#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

class thread_coop;

// Where copied data landed: source offset -> destination offset. A source
// offset x inside the copied range translates through the greatest key k <= x
// to map[k] + (x - k).
using OffsetMap = std::map<int64_t, int64_t>;

// Called on the writing thread as asynchronously compressed BGZF blocks get
// their place in the file: every logical offset in the same block as
// `logical` and not above it has the real virtual offset real + (x - logical).
using AsyncOffsetCallback = void (*)(void* user, int64_t logical, int64_t real);

// Returns the byte budget for BGZF blocks in flight (the second argument is 0).
using AsyncMemoryCallback = int64_t (*)(void* user, int64_t);

// Byte stream over a file, memory or a compressed layer. Ordinary failures do
// not throw: operations return a negative value and keep an errno-style code
// that errorText() describes. One thread at a time uses a handle; dup() gives
// another thread its own view of the same data.
class IOHandle {
public:
    enum ModeBits : uint8_t {
        kWriteMode = 1,  // rw_mode: set for a write handle
        kSharedMode = 2, // shares its descriptor or memory; never closes it
    };

    explicit IOHandle(bool write) : mode_(write ? kWriteMode : 0) {}
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;
    virtual ~IOHandle() = default;

    // A new read handle over the same data with its own position, or null.
    virtual IOHandle* dup() = 0;
    // Opens another path of the same kind (for part files next to an output).
    virtual IOHandle* open(const char* path, const char* mode) = 0;
    [[nodiscard]] virtual int close() = 0;
    virtual int setBufferSize(size_t bytes);
    // Bytes read, 0 at the end, -1 on error.
    [[nodiscard]] virtual int64_t read(void* buf, size_t n) = 0;
    // n, or -1 on error.
    [[nodiscard]] virtual int64_t write(const void* buf, size_t n) = 0;
    // whence 0/1/2 as SEEK_SET/SEEK_CUR/SEEK_END; seek(0, 1) is tell.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    // As read, but stops after the first byte equal to delim (copied, not
    // zero-terminated).
    [[nodiscard]] virtual int64_t read_until(void* buf, size_t n, int delim) = 0;
    [[nodiscard]] virtual int flush() = 0;
    // Appends bytes [from, to) of src. 0 on success, -2 on a source read
    // failure or a source that ends before `to`, -3 on a write failure
    // (BGZF: -1 for an incompatible source). The base ignores map.
    [[nodiscard]] virtual int copy(IOHandle* src, int64_t from, int64_t to, OffsetMap* map);
    virtual int64_t size();
    // Modification time in seconds, -1 when unknown.
    virtual int64_t mtime();
    virtual int setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user,
                         AsyncMemoryCallback memory_cb);
    // Logical offset of the next byte written (BGZF), -1 elsewhere.
    virtual int64_t virtualOffset();
    virtual int error() const { return error_; }
    virtual const char* errorText() const;

    bool isWrite() const { return mode_ & kWriteMode; }
    bool isShared() const { return mode_ & kSharedMode; }

    // Formatted output; the result of the write (the byte count or -1).
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Reads one delimited piece into a malloc'd buffer that grows as needed;
    // zero-terminates and returns the byte count (0 at the end), -1 on bad
    // arguments, a failed allocation or a failed read (then error() is set).
    static int getline(IOHandle* h, char** buf, size_t* capacity, int delim);

protected:
    uint8_t mode_;
    int error_ = 0; // errno of the last failure; never cleared by success
};

using IOHandlePtr = std::unique_ptr<IOHandle>;

// Picks the handle by the path's prefix: "http://" and "https://" read a
// remote object (HTTPFile), "s3://" and "oss://" an object-store object
// (S3File, OSSFile), "mmap://" maps a local file, anything else is a local
// file. Null on failure with errno holding the cause; missing or
// contradictory object-store keys throw RuntimeError.
IOHandle* openIOHandle(const char* path, const char* mode);

// openIOHandle, plus BGZF decoding/encoding when the last path component's
// extension is exactly "gz".
IOHandle* openIOHandleGz(const char* path, const char* mode);

// How a file's data is compressed, as its first bytes tell.
enum class Compression : uint8_t { kNone, kGzip, kBgzf };

// The compression of data that starts with the n bytes at head: gzip's
// magic, and BGZF when the first 18 bytes hold its extra field (defined
// with the BGZF reader, which owns that header).
Compression compressionOf(const void* head, size_t n);

// openIOHandle for reading, standing at the start, and in kind the
// compression of its data. Null on failure with errno holding the cause.
IOHandle* openIOHandleSniffed(const char* path, Compression& kind);

// The compression of the file at path; kNone when it cannot be read.
Compression fileCompression(const char* path);

// openIOHandle for reading, through BGZF decoding when the data is gzip of
// any kind, whatever the name says (catalogues ship bgzipped VCFs as
// ".vcf.bgz"). Plain gzip then fails its reads; callers explain that.
IOHandle* openIOHandleByContent(const char* path);

// Size of the object at path, -1 when it cannot be opened.
int64_t fileSize(const char* path);

// True for paths that name a remote object (http, https, s3, oss).
bool isRemotePath(const char* path);

// Whether path can be opened: remote paths ask the server (one HEAD),
// local ones access() with localMode (F_OK, R_OK, ...).
bool pathExists(const char* path, int localMode = 0 /* F_OK */);

// What a local path names when that is not a regular file: "a directory",
// "a named pipe", "a character device" or "a socket"
// (null for regular files, missing files, remote paths and "-"). Asked
// before opening: opening a named pipe for reading blocks until a writer
// comes, and a file read by position cannot be a stream.
const char* nonRegularFileKind(const char* path);
