/*
 * Reads ranges of BAM files through separate handles, stores chunk lists as text, and merges
 * chunks into one output. A handle from open() parses the header; openChunk() derives more handles
 * from it that borrow its header and index, and setRange() positions each one. merge_chunkfiles
 * turns every pair of neighbouring offsets into such a handle, feeds them all to a
 * coordinate-ordered stream and copies that to a writer. The order of teardown matters there,
 * because the stream, the writer and the handles share one thread pool.
 */
#include "readdata/reads/BamChunkImpl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/OrderedBlockWriter.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/readstream.h"

std::unique_ptr<BamChunkImpl> BamChunkImpl::open(const std::string& path)
{
    auto h = std::make_unique<BamChunkImpl>(path);
    h->BAMImpl::open("r");
    if (h->readHeader() < 0) throw RuntimeError(format_message("Failed to read %s: %s\n", path.c_str(), h->errorText()));
    return h;
}

// h must outlive the returned chunk, which keeps pointers to its header, index and counters.
std::unique_ptr<BamChunkImpl> BamChunkImpl::openChunk(BamChunkImpl* h, uint64_t b, uint64_t e)
{
    if (!h || !h->bgzf()) return nullptr;
    // Cleared so that a failing dup() does not get reported with a stale errno; if it sets none,
    // EIO stands in.
    errno = 0;
    IOHandle* d = h->bgzf()->inner()->dup();
    if (!d || d->error()) {
        // The text is copied out before the handle that holds the error is deleted.
        std::string text = d ? d->errorText() : std::strerror(errno ? errno : EIO);
        delete d;
        throw RuntimeError(format_message("Failed to re-open %s: %s\n", h->path().c_str(), text.c_str()));
    }
    auto c = std::make_unique<BamChunkImpl>(d, h->path());
    c->BAMImpl::open("r");
    c->setHeader(h->header()); // shared, not owned
    c->index_ = h->index();    // shared, not owned
    c->ownsIndex_ = 0;
    c->reference_ = h->reference();
    c->parentCounters_ = &h->stats();
    setRange(c.get(), b, e);
    return c;
}

void BamChunkImpl::setRange(BamChunkImpl* h, uint64_t b, uint64_t e)
{
    h->begin = b;
    h->end = e;
    if (h->seek(static_cast<int64_t>(b)) < 0)
        throw RuntimeError(format_message("Failed to read %s: %s\n", h->path().c_str(), "corrupted or truncated"));
}

int BamChunkImpl::read(bam1_t** b)
{
    // The test is on where the next record starts, so a record that begins before end is returned
    // whole, and one starting exactly at end belongs to the next chunk. A BGZF virtual offset is
    // the block's file offset shifted left by 16 plus the offset within the block: block 1000,
    // byte 20 is 65536020. Plain integer comparison therefore follows file order.
    if (static_cast<uint64_t>(tell()) >= end) return 0;
    return BAMImpl::read(b);
}

// ==== chunk index files ========================================================

bool writeChunkIndex(const std::vector<ChunkEntry>& chunks, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Offsets {100, 200, 300} give two lines, [0] with 100 200 and [1] with 200 300. An entry with
    // fewer than two offsets writes nothing; i + 1 on the left avoids the wraparound that size() -
    // 1 would have on an empty list.
    for (const ChunkEntry& e : chunks)
        for (size_t i = 0; i + 1 < e.offsets.size(); ++i)
            std::fprintf(f, "%s[%d] %ld %ld\n", e.path.c_str(), static_cast<int>(i), static_cast<long>(e.offsets[i]),
                         static_cast<long>(e.offsets[i + 1]));
    // Asked before fclose, after which the stream may not be touched; fclose itself can still fail
    // while flushing.
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
        std::fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool readChunkIndex(const std::string& path, std::vector<ChunkEntry>& chunks)
{
    chunks.clear();
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    ChunkEntry cur;
    // Moves the entry being collected, if there is one, to the result and starts afresh.
    auto finishEntry = [&] {
        if (!cur.path.empty()) chunks.push_back(cur);
        cur = ChunkEntry();
    };
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        // As long as the whole line plus a terminator, so the unbounded %s cannot run past it.
        std::vector<char> name(static_cast<size_t>(len) + 1);
        long a = 0, b = 0;
        int n = std::sscanf(line, "%s%ld%ld", name.data(), &a, &b);
        if (n == 3) {
            char* bracket = std::strchr(name.data(), '[');
            if (bracket) *bracket = 0;
            // Successive lines of one path form one entry. The start is dropped as it repeats the
            // previous end: 100 200 followed by 200 300 becomes {100, 200, 300}.
            if (cur.path == name.data()) {
                cur.offsets.push_back(static_cast<uint64_t>(b));
            } else {
                finishEntry();
                cur.path = name.data();
                cur.offsets = {static_cast<uint64_t>(a), static_cast<uint64_t>(b)};
            }
        } else if (n == 1) {
            // The collected entry goes first, to keep the file's order.
            finishEntry();
            BAMImpl h(name.data());
            h.open("r");
            if (h.readHeader() < 0) {
                std::free(line);
                std::fclose(f);
                throw RuntimeError(format_message("Failed to read %s: %s\n", name.data(), h.errorText()));
            }
            // After readHeader the position is that of the first record, which begins the range;
            // INT64_MAX is an end that no position from the signed tell() can pass.
            chunks.push_back({name.data(), {static_cast<uint64_t>(h.tell()), uint64_t(INT64_MAX)}});
        }
    }
    std::free(line);
    std::fclose(f);
    // The last entry has no following line to push it out.
    finishEntry();
    return true;
}

// ==== merge ====================================================================

uint64_t merge_chunkfiles(const std::string& referencePath, const std::vector<ChunkEntry>& chunks,
                          const std::string& outputPath, bam_header_t* header,
                          const std::map<std::string, std::string>& options, const std::string& format, int threads,
                          bool removeInputs)
{
    // Setting this variable writes the chunk list beside the output and also keeps the input
    // files, whatever removeInputs says.
    const bool debug = std::getenv("debug_multichunk") != nullptr;
    if (debug) (void)writeChunkIndex(chunks, outputPath + ".chunks.idx");

    std::unique_ptr<FAHandle> reference;
    if (!referencePath.empty()) reference = std::make_unique<FAHandle>(referencePath.c_str());

    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
    uint64_t total = 0;
    {
        // The pool outlives everything below that may have tasks on it.
        struct Joiner {
            // Declared first in this block and so destroyed last: join() runs after the handles
            // and the writer are gone, also when an exception leaves the block.
            thread_coop& p;
            ~Joiner() { p.join(); }
        } joiner{pool};

        auto opts = options;
        // 4 MiB per thread unless the caller chose a value; 8 threads give 33554432.
        if (!opts.count("async_pool_mem")) opts["async_pool_mem"] = std::to_string(int64_t(threads) * 4194304);
        std::unique_ptr<ReadWriter> writer = newReadWriter(outputPath, reference.get(), opts, format);
        writer->open(nullptr, header, 1, 1);
        writer->setAsync(&pool);

        std::vector<std::unique_ptr<BamChunkImpl>> handles;
        for (const ChunkEntry& e : chunks) {
            if (e.offsets.size() < 2) continue;
            auto first = BamChunkImpl::open(e.path);
            BamChunkImpl::setRange(first.get(), e.offsets[0], e.offsets[1]);
            // Moving the unique_ptr into the vector does not move the object, so base stays valid.
            // It reads the first range itself and is the parent of the file's other chunks.
            BamChunkImpl* base = first.get();
            handles.push_back(std::move(first));
            for (size_t i = 1; i + 1 < e.offsets.size(); ++i)
                handles.push_back(BamChunkImpl::openChunk(base, e.offsets[i], e.offsets[i + 1]));
        }
        // Must come before handles[0] is used below.
        if (handles.empty())
            throw InvalidArgument(format_message("No chunk to merge into %s\n", outputPath.c_str()));
        ReadFileHeader merged(std::vector<BAMHandle*>{handles[0].get()}, {}, ReadFileHeader::Mode::SharedParts);
        std::vector<BAMHandle*> inputs;
        for (auto& h : handles) inputs.push_back(h.get());
        {
            HierarchicalReadStream<BamCoordLess> stream(&merged, inputs, &pool);
            BlockStream copier(&merged, &stream, writer.get(), {}, {}, 16777216, threads, &pool);
            copier.run();
            total = copier.total;
        }
        // Ended by hand while the handles and the merged header still exist; they are declared
        // later, so scope exit alone would destroy them before the writer.
        writer.reset();
    }
    // Needs the pointer, so it comes before the reset.
    CramRef::releaseFor(reference.get());
    reference.reset();
    // Reached after a merge that did not throw; an exception above leaves the inputs in place.
    if (!debug && removeInputs)
        for (const ChunkEntry& e : chunks) ::unlink(e.path.c_str());
    return total;
}
