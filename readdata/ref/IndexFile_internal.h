#pragma once
// Little-endian reading and writing of binary index files (".tbi", ".idx").

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Error.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"

namespace indexfile {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index files are little-endian");

// Reads from a handle. Counts taken from the file never size an allocation
// up front: arrays grow only as their bytes actually arrive, so a corrupt
// count ends in a short read instead of a huge allocation.
class StreamReader {
public:
    explicit StreamReader(IOHandle* io) : io_(io) {}

    bool bytes(void* p, size_t n)
    {
        if (n == 0) return true;
        return io_->read(p, n) == static_cast<int64_t>(n);
    }
    template <class T> bool get(T& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return bytes(&v, sizeof v);
    }
    template <class T> bool array(std::vector<T>& out, int64_t n)
    {
        out.clear();
        if (n < 0) return false;
        constexpr int64_t kStep = 4096;
        for (int64_t done = 0; done < n;) {
            int64_t k = std::min(kStep, n - done);
            size_t old = out.size();
            out.resize(old + static_cast<size_t>(k));
            if (!bytes(out.data() + old, static_cast<size_t>(k) * sizeof(T))) return false;
            done += k;
        }
        return true;
    }
    IOHandle* handle() const { return io_; }

private:
    IOHandle* io_;
};

// Reads from a file held in memory, refusing any count that the bytes left
// cannot hold.
class MemReader {
public:
    MemReader(const char* data, size_t size) : p_(data), end_(data + size) {}

    size_t left() const { return static_cast<size_t>(end_ - p_); }
    bool fits(int64_t n, size_t each) const { return n >= 0 && static_cast<uint64_t>(n) <= left() / each; }
    bool bytes(void* out, size_t n)
    {
        if (n > left()) return false;
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    template <class T> bool get(T& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return bytes(&v, sizeof v);
    }
    // A NUL-terminated string.
    bool cstring(std::string& s)
    {
        const void* nul = std::memchr(p_, 0, left());
        if (!nul) return false;
        const char* e = static_cast<const char*>(nul);
        s.assign(p_, e);
        p_ = e + 1;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

class Writer {
public:
    template <class T> void put(T v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void cstring(const std::string& s) { buf_.append(s.c_str(), s.size() + 1); }
    void bytes(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
    // Writes what was collected and starts over; false on a short write.
    bool flushTo(IOHandle* io)
    {
        bool ok = buf_.empty() || io->write(buf_.data(), buf_.size()) == static_cast<int64_t>(buf_.size());
        buf_.clear();
        return ok;
    }

private:
    std::string buf_;
};

// Reads a whole handle into memory. False on a read error.
inline bool slurp(IOHandle* io, std::vector<char>& out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        int64_t n = io->read(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out.insert(out.end(), buf, buf + n);
    }
}

// An index file is written under a hidden name and renamed into place once
// whole. Both steps print their error and return false.
inline bool openTarget(const std::string& path, AtomicOutput& target)
{
    try {
        target = AtomicOutput(path);
        return true;
    } catch (const RuntimeError& e) {
        std::fputs(e.what(), stderr);
        return false;
    }
}

inline bool commitTarget(AtomicOutput& target)
{
    try {
        target.commit();
        return true;
    } catch (const RuntimeError& e) {
        std::fputs(e.what(), stderr);
        return false;
    }
}

} // namespace indexfile
