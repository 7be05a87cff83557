#include "readdata/io/ShardPart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/io/OutputFile.h"

namespace {

// A part of a few thousand reads or a shard's worth of calls stays in
// memory; larger ones gain nothing from it, as their file work is small
// beside their bytes.
constexpr int64_t kPartLimit = int64_t{1} << 20;
constexpr int64_t kDefaultBudget = int64_t{64} << 20;
// Buffers grow in whole steps, doubling from the first: the budget is
// charged once a step, not once a write, and a part of a few hundred bytes
// (a tiny contig's) weighs one small step.
constexpr size_t kStep = 4096;
constexpr size_t kCopyPiece = 65536;

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_budget{-1}; // -1: the environment's

int64_t environmentBudget()
{
    // Read once, so that a bad value warns once.
    static const int64_t budget = ShardPart::budgetFromSetting(std::getenv("PELORATH_PART_MEMORY"));
    return budget;
}

} // namespace

// Appends in memory while the part fits, then in the part's file.
class ShardPart::Writer : public IOHandle {
public:
    explicit Writer(std::shared_ptr<ShardPart> part) : IOHandle(true), part_(std::move(part)) {}

    IOHandle* dup() override
    {
        error_ = EBADF;
        return nullptr;
    }
    IOHandle* open(const char* path, const char* mode) override { return openIOHandle(path, mode); }
    [[nodiscard]] int close() override
    {
        if (file_) {
            if (file_->close() != 0 && !part_->failed()) fileFailed();
            file_.reset();
        }
        return part_->failed() ? failed() : 0;
    }
    [[nodiscard]] int64_t read(void*, size_t) override
    {
        error_ = EBADF;
        return -1;
    }
    [[nodiscard]] int64_t read_until(void*, size_t, int) override
    {
        error_ = EBADF;
        return -1;
    }
    [[nodiscard]] int64_t write(const void* buf, size_t n) override
    {
        ShardPart& p = *part_;
        if (p.failed()) return failed();
        if (!file_ && p.inMemory()) {
            if (p.size_ + n <= p.capacity_ || p.grow(n)) {
                if (n > 0) std::memcpy(p.data_.get() + p.size_, buf, n);
                p.size_ += n;
                return static_cast<int64_t>(n);
            }
            if (!spill()) return -1;
        }
        if (!file_) {
            error_ = EBADF; // written after close
            return -1;
        }
        const int64_t r = file_->write(buf, n);
        if (r != static_cast<int64_t>(n)) {
            fileFailed();
            return -1;
        }
        return r;
    }
    int64_t seek(int64_t offset, int whence) override
    {
        if (offset == 0 && whence == SEEK_CUR)
            return file_ ? file_->seek(0, SEEK_CUR) : static_cast<int64_t>(part_->size_);
        error_ = EBADF; // appended only, as a file opened for writing
        return -1;
    }
    [[nodiscard]] int flush() override
    {
        if (part_->failed()) return failed();
        if (!file_) return 0;
        const int r = file_->flush();
        if (r != 0) {
            fileFailed();
            return -1;
        }
        return 0;
    }
    int64_t size() override { return seek(0, SEEK_CUR); }
    int64_t mtime() override { return -1; }
    const char* errorText() const override
    {
        return part_->failed() ? part_->failure_.c_str() : IOHandle::errorText();
    }

    // Moves what is in memory into a new file, which takes every later write.
    bool spill()
    {
        ShardPart& p = *part_;
        std::string path;
        try {
            path = p.makeFile_();
        } catch (const std::exception& e) {
            // Written on a pool thread too: the reason goes back through the
            // handle's error, which every writer reports.
            std::string why = e.what();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            p.fail(why);
            failed();
            return false;
        }
        p.path_ = path;
        auto f = std::make_unique<POSIXIOHandle>(path.c_str(), "w");
        if (f->error()) {
            p.fail("Failed to open " + path + ": " + std::strerror(f->error()));
            error_ = f->error();
            return false;
        }
        const int64_t n = static_cast<int64_t>(p.size_);
        if (n > 0 && f->write(p.data_.get(), p.size_) != n) {
            p.fail("Failed to write to " + path + ": " + f->errorText());
            error_ = f->error() ? f->error() : EIO;
            return false;
        }
        p.freeMemory();
        file_ = std::move(f);
        return true;
    }

private:
    // Every call after a failure: the first failure's reason, again.
    int failed()
    {
        if (!error_) error_ = EIO;
        return -1;
    }
    void fileFailed()
    {
        error_ = file_->error() ? file_->error() : EIO;
        part_->fail("Failed to write to " + part_->path_ + ": " + file_->errorText());
    }

    std::shared_ptr<ShardPart> part_;
    std::unique_ptr<POSIXIOHandle> file_;
};

ShardPart::ShardPart(std::string label, FileMaker makeFile) : label_(std::move(label)), makeFile_(std::move(makeFile))
{
}

ShardPart::~ShardPart() { freeMemory(); }

IOHandle* ShardPart::openWrite(const std::shared_ptr<ShardPart>& part)
{
    auto w = std::make_unique<Writer>(part);
    // Without a budget the part is a file from the start, as parts were.
    if (memoryBudget() == 0 && !w->spill())
        throw RuntimeError(format_message("Failed to create a file for %s: %s\n", part->label_.c_str(), w->errorText()));
    return w.release();
}

FILE* ShardPart::openWriteStream(const std::shared_ptr<ShardPart>& part)
{
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* buf, size_t n) -> ssize_t {
        auto* h = static_cast<IOHandle*>(cookie);
        if (h->write(buf, n) == static_cast<int64_t>(n)) return static_cast<ssize_t>(n);
        errno = h->error() ? h->error() : EIO;
        return 0; // a stream's write function reports failure as 0 bytes
    };
    io.close = [](void* cookie) -> int {
        auto* h = static_cast<IOHandle*>(cookie);
        const int r = h->close();
        const int e = h->error() ? h->error() : EIO;
        delete h;
        if (r == 0) return 0;
        errno = e;
        return -1;
    };
    std::unique_ptr<IOHandle> h(openWrite(part));
    FILE* f = fopencookie(h.get(), "w", io);
    if (!f) return nullptr;
    h.release();
    std::setvbuf(f, nullptr, _IOFBF, kCopyPiece);
    return f;
}

int64_t ShardPart::partMemoryLimit() { return std::min(kPartLimit, memoryBudget()); }

int64_t ShardPart::memoryBudget()
{
    const int64_t b = g_budget.load(std::memory_order_relaxed);
    return b < 0 ? environmentBudget() : b;
}

void ShardPart::setMemoryBudget(int64_t bytes) { g_budget.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed); }

int64_t ShardPart::heldBytes() { return g_held.load(std::memory_order_relaxed); }

int64_t ShardPart::budgetFromSetting(const char* text)
{
    if (!text || !*text) return kDefaultBudget;
    long long v = 0;
    // A bad value keeps the default rather than stopping every run that
    // inherits the variable.
    if (parseSizeText(text, v) == SizeText::ok && v >= 0) return v;
    std::fprintf(stderr,
                 "Warning: PELORATH_PART_MEMORY=%s is not a size in bytes (0 or more, optionally followed by K, M "
                 "or G); using %lld\n",
                 text, static_cast<long long>(kDefaultBudget));
    return kDefaultBudget;
}

bool ShardPart::grow(size_t more)
{
    const size_t limit = static_cast<size_t>(partMemoryLimit());
    if (more > limit || size_ > limit - more) return false;
    const size_t need = size_ + more;
    const auto round = [](size_t n) { return (n + kStep - 1) / kStep * kStep; };
    // Doubling keeps the copies few; the smallest step that fits is the
    // fallback when the budget has no room for the doubled one.
    const size_t doubled = std::min(limit, round(std::max({need, 2 * capacity_, kStep})));
    for (const size_t want : {doubled, std::min(limit, round(need))}) {
        if (want < need) continue;
        const int64_t add = static_cast<int64_t>(want - capacity_);
        const int64_t budget = memoryBudget();
        int64_t held = g_held.load(std::memory_order_relaxed);
        bool fits = true;
        do {
            if (held + add > budget) {
                fits = false;
                break;
            }
        } while (!g_held.compare_exchange_weak(held, held + add, std::memory_order_relaxed));
        if (!fits) continue;
        std::unique_ptr<char[]> bigger(new char[want]);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = want;
        return true;
    }
    return false;
}

void ShardPart::freeMemory()
{
    data_.reset();
    size_ = 0;
    if (capacity_ == 0) return;
    g_held.fetch_sub(static_cast<int64_t>(capacity_), std::memory_order_relaxed);
    capacity_ = 0;
}

void ShardPart::fail(const std::string& why)
{
    if (failure_.empty()) failure_ = why.empty() ? std::string("write failed") : why;
}

IOHandle* ShardPart::openRead() const
{
    if (failed())
        throw RuntimeError(format_message("The part %s is incomplete, so it is not merged: %s\n", name().c_str(),
                                          failure_.c_str()));
    if (path_.empty()) return new MemoryIOHandle(data_.get(), size_);
    return openIOHandle(path_.c_str(), "r");
}

bool ShardPart::consume(const std::function<void(IOHandle& in)>& read)
{
    errno = 0;
    IOHandlePtr in(openRead());
    if (!in) {
        if (!errno) errno = EIO;
        return false;
    }
    read(*in);
    in.reset();
    // Only a part read whole is removed; a throw above leaves it to the
    // run's clean-up.
    remove();
    return true;
}

bool ShardPart::appendTo(const std::function<void(const char* data, size_t n)>& write, const std::string& who)
{
    if (!failed() && path_.empty()) {
        if (size_ > 0) write(data_.get(), size_);
        remove();
        return true;
    }
    return consume([&](IOHandle& in) {
        std::unique_ptr<char[]> piece(new char[kCopyPiece]);
        int64_t n;
        while ((n = in.read(piece.get(), kCopyPiece)) > 0) write(piece.get(), static_cast<size_t>(n));
        if (n < 0)
            throw RuntimeError(format_message("%s: Failed to read %s: %s\n", who.c_str(), name().c_str(),
                                              in.errorText()));
    });
}

void ShardPart::remove()
{
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        forgetCreated(path_);
        path_.clear();
    }
    freeMemory();
}
