#include "readdata/io/ShardPart.h"

#include <unistd.h>

#include <cerrno>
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

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_budget{-1}; // -1 until read from the environment

int64_t readBudget()
{
    const char* text = std::getenv("PELORATH_PART_MEMORY");
    if (!text || !*text) return kDefaultBudget;
    int64_t v = 0;
    // A value that does not parse keeps the default rather than stopping
    // every run that inherits the variable.
    return parseIntStrict(text, 0, INT64_MAX, v) ? v : kDefaultBudget;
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
        if (!file_) return 0;
        const int r = file_->close();
        if (r != 0) error_ = file_->error();
        file_.reset();
        return r;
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
        if (!file_ && p.path_.empty()) {
            if (p.reserve(n)) {
                const char* c = static_cast<const char*>(buf);
                p.bytes_.insert(p.bytes_.end(), c, c + n);
                return static_cast<int64_t>(n);
            }
            if (!spill()) return -1;
        }
        if (!file_) {
            error_ = EBADF; // written after close
            return -1;
        }
        const int64_t r = file_->write(buf, n);
        if (r < 0) error_ = file_->error();
        return r;
    }
    int64_t seek(int64_t offset, int whence) override
    {
        if (offset == 0 && whence == SEEK_CUR)
            return file_ ? file_->seek(0, SEEK_CUR) : static_cast<int64_t>(part_->bytes_.size());
        error_ = EBADF; // appended only, as a file opened for writing
        return -1;
    }
    [[nodiscard]] int flush() override
    {
        if (!file_) return 0;
        const int r = file_->flush();
        if (r != 0) error_ = file_->error();
        return r;
    }
    int64_t size() override { return seek(0, SEEK_CUR); }
    int64_t mtime() override { return -1; }
    const char* errorText() const override { return failure_.empty() ? IOHandle::errorText() : failure_.c_str(); }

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
            failure_ = e.what();
            while (!failure_.empty() && failure_.back() == '\n') failure_.pop_back();
            error_ = EIO;
            return false;
        }
        p.path_ = path;
        auto f = std::make_unique<POSIXIOHandle>(path.c_str(), "w");
        if (f->error()) {
            error_ = f->error();
            return false;
        }
        const int64_t n = static_cast<int64_t>(p.bytes_.size());
        if (n > 0 && f->write(p.bytes_.data(), p.bytes_.size()) != n) {
            error_ = f->error();
            return false;
        }
        std::vector<char>().swap(p.bytes_);
        p.release();
        file_ = std::move(f);
        return true;
    }

private:
    std::shared_ptr<ShardPart> part_;
    std::unique_ptr<POSIXIOHandle> file_;
    std::string failure_;
};

ShardPart::ShardPart(std::string label, FileMaker makeFile) : label_(std::move(label)), makeFile_(std::move(makeFile))
{
}

ShardPart::~ShardPart() { release(); }

IOHandle* ShardPart::openWrite(const std::shared_ptr<ShardPart>& part)
{
    auto w = std::make_unique<Writer>(part);
    // Without a budget the part is a file from the start, as parts were.
    if (memoryBudget() == 0 && !w->spill())
        throw RuntimeError(format_message("Failed to create part %s: %s\n", part->label_.c_str(), w->errorText()));
    return w.release();
}

int64_t ShardPart::partMemoryLimit() { return std::min(kPartLimit, memoryBudget()); }

int64_t ShardPart::memoryBudget()
{
    int64_t b = g_budget.load(std::memory_order_relaxed);
    if (b < 0) {
        b = readBudget();
        g_budget.store(b, std::memory_order_relaxed);
    }
    return b;
}

void ShardPart::setMemoryBudget(int64_t bytes) { g_budget.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed); }

int64_t ShardPart::heldBytes() { return g_held.load(std::memory_order_relaxed); }

bool ShardPart::reserve(size_t more)
{
    const int64_t n = static_cast<int64_t>(more);
    if (reserved_ + n > partMemoryLimit()) return false;
    const int64_t budget = memoryBudget();
    int64_t held = g_held.load(std::memory_order_relaxed);
    do {
        if (held + n > budget) return false;
    } while (!g_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    reserved_ += n;
    return true;
}

void ShardPart::release()
{
    if (reserved_ == 0) return;
    g_held.fetch_sub(reserved_, std::memory_order_relaxed);
    reserved_ = 0;
}

IOHandle* ShardPart::openRead() const
{
    if (path_.empty()) return new MemoryIOHandle(bytes_.data(), bytes_.size());
    IOHandle* h = openIOHandle(path_.c_str(), "r");
    return h;
}

FILE* ShardPart::openStream() const
{
    if (!path_.empty()) return std::fopen(path_.c_str(), "r");
    // An empty part still reads as a stream that ends at once.
    static char none;
    return fmemopen(bytes_.empty() ? &none : const_cast<char*>(bytes_.data()), bytes_.size(), "r");
}

void ShardPart::remove()
{
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        forgetCreated(path_);
        path_.clear();
    }
    std::vector<char>().swap(bytes_);
    release();
}
