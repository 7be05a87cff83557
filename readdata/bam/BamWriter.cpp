/*
 * Streams records to a BAM file and gathers index entries along the way, in one of two modes. With
 * a header it writes a whole output: entries go in batches to a builder over the BamIndex, and
 * done() saves the index before the file takes its final name. Without a header it writes a part
 * covering one contig, and done() leaves the entries in data for feedIndexData() to fold into the
 * index of the joined file. With a task pool, entries wait in asyncEntries until fixOffsets()
 * turns their logical offsets into final ones. Call setAsync() after open() and before the first
 * write().
 */
#include "readdata/bam/BamWriter.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/Error.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/ShardPart.h"
#include "readdata/bam/bamimpl.h"

namespace {

constexpr size_t kBatch = 1024; // entries handed to a builder at once

void offsetCallback(void* user, int64_t logical, int64_t real)
{
    static_cast<BamWriter*>(user)->fixOffsets(logical, real);
}

int64_t memoryCallback(void* user, int64_t flag) { return static_cast<BamWriter*>(user)->asyncMemory(flag); }

// Only -2, a record outside the binning scheme, is an error here. The -1 for the first record
// without coordinates is an ordinary event in a sorted file and passes.
void addEntry(BamIndexHelper* builder, const IndexEntry& e, uint64_t shift)
{
    if (builder->bi_add(e.tid, e.pos, e.end, e.flag, e.offset + shift, nullptr) == -2)
        throw RuntimeError(format_message("Failed to add read to bam index\n"));
}

} // namespace

int32_t bamIndexEnd(const bam1_t* b)
{
    int32_t end = bam_end(b);
    return end > b->pos ? end : b->pos + 1;
}

// A null d, as from a part written without an index, adds nothing. Once a part has its own builder
// the entries are not looked at, because feedEntries() empties them as it fills that builder.
void feedIndexData(BamIndexHelper* builder, BamIndexData* d, uint64_t shift)
{
    if (!d) return;
    if (d->builder) {
        builder->merge(d->builder.get(), d->builder->baseTid, shift, 1);
        return;
    }
    for (const IndexEntry& e : d->entries) addEntry(builder, e, shift);
}

BamWriter::BamWriter(std::string p, const Options& opts) : ReadWriter(std::move(p), opts) {}

BamWriter::~BamWriter()
{
    // An unfinished writer: stop the offset callbacks before the stream is
    // closed, as they would reach members being destroyed.
    makeIndex = 0;
    if (bam) {
        (void)bam->setAsync(nullptr, nullptr, nullptr, nullptr);
        bam->abandon();
        bam.reset();
    }
    // output's destructor removes the hidden file.
}

// Falls back to EIO so that a failure without a code of its own still sets an error.
void BamWriter::copyStreamError() { setError(bam->errorCode() ? bam->errorCode() : EIO, bam->errorText()); }

void BamWriter::open(const char* p, bam_header_t* h, int wh, int mi)
{
    ReadWriter::open(p, h, wh, mi);
    header = h;
    writeHeader = wh;
    openedPath = p ? p : path;
    indexPath = openedPath + ".bai";
    if (makeIndex && writeHeader) {
        auto it = options.find("output_index_file");
        if (it != options.end()) indexPath = it->second;
    }

    // The builder goes before the index, as its destructor writes the unplaced count into the
    // index.
    builder.reset();
    index.reset();
    if (bam) {
        (void)bam->setAsync(nullptr, nullptr, nullptr, nullptr);
        bam->abandon();
        bam.reset();
    }
    output.abandon();
    pool = nullptr;
    if (openedPath == "-") {
        // A duplicate, so closing the output leaves standard output open.
        int fd = ::dup(1);
        if (fd < 0) throw RuntimeError(format_message("Failed to write to %s: %s\n", "-", std::strerror(errno)));
        bam = std::make_unique<BAMImpl>(new POSIXIOHandle(fd, true), openedPath);
    } else if (writeHeader) {
        // Parts of a parallel output are temporary files already.
        output = AtomicOutput(openedPath);
        if (output.inPlace()) {
            bam = std::make_unique<BAMImpl>(openedPath);
        } else {
            const int fd = output.openForWrite();
            if (fd < 0)
                throw RuntimeError(format_message("Failed to open %s: %s\n", openedPath.c_str(), std::strerror(errno)));
            bam = std::make_unique<BAMImpl>(new POSIXIOHandle(fd, true), openedPath);
        }
    } else if (shardPart) {
        bam = std::make_unique<BAMImpl>(ShardPart::openWrite(shardPart), openedPath);
    } else {
        bam = std::make_unique<BAMImpl>(openedPath);
    }
    // A level of 6 gives the mode "w6"; a negative level gives plain "w" and leaves the choice to
    // the stream.
    std::string mode(1, 'w');
    if (level >= 0) mode += std::to_string(level);
    bam->open(mode.c_str());

    if (header && writeHeader) {
        // The header is lent to the stream for this one call and taken back, also when writing
        // fails.
        bam->setHeader(header);
        int r = bam->writeHeader();
        bam->setHeader(nullptr);
        if (r < 0)
            throw RuntimeError(format_message("Failed to write to %s: %s\n", openedPath.c_str(), bam->errorText()));
        if (makeIndex) {
            bool bad = !contigsFitIndex(header);
            if (bad) throw RuntimeError(format_message("Failed to create bam index, contig length out of range\n"));
            index = std::make_unique<BamIndex>(indexPath, header->n_targets);
            // The position right after the header is where the first record starts, so it must be
            // taken after writeHeader() and before any write().
            builder = std::make_unique<BamIndexHelper>(*index, static_cast<uint64_t>(bam->tell()), true);
        }
    }
    indexData.entries.clear();
    indexData.builder.reset();
    asyncEntries.clear();
    data.reset();
}

// The pool is remembered only once the stream has accepted it, since write() uses it to decide
// which kind of offset it records.
void BamWriter::setAsync(thread_coop* p)
{
    if (!bam) return;
    if (bam->setAsync(p, offsetCallback, this, memoryCallback) < 0)
        throw RuntimeError(format_message("Failed to write to %s: %s\n", openedPath.c_str(), bam->errorText()));
    pool = p;
}

int64_t BamWriter::asyncMemory(int64_t flag) const
{
    if (flag) return 0;
    auto it = options.find("async_pool_mem");
    return it == options.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

int BamWriter::write(const bam1_t* b)
{
    if (!bam) {
        setError(EBADF, "file is not open");
        return -1;
    }
    BGZFHandle* z = bam->bgzf();
    // Room is made before the offsets below are read, so that they name the place where the record
    // is really written.
    if (!z || z->ensureRoom(static_cast<size_t>(b->data_len) + 36) < 0)
        throw RuntimeError(format_message("Failed to write to %s: %s\n", bam->path().c_str(),
                                          z ? z->errorText() : "file is not open"));
    if (makeIndex) {
        IndexEntry e{b->tid, b->pos, bamIndexEnd(b), b->flag, 0};
        if (pool) {
            // The block may still be waiting for compression, so its place in the file is unknown;
            // this logical offset is replaced in fixOffsets().
            e.offset = static_cast<uint64_t>(z->virtualOffset());
            asyncEntries.push_back(e);
        } else {
            e.offset = static_cast<uint64_t>(bam->tell());
            indexData.entries.push_back(e);
            if (indexData.entries.size() >= kBatch) feedEntries(BamIndexHelper::kUnset);
        }
    }
    if (bam->writeRecord(b) < 0) {
        copyStreamError();
        return -1;
    }
    return 0;
}

void BamWriter::fixOffsets(int64_t logical, int64_t real)
{
    if (!makeIndex) return;
    const auto a = static_cast<uint64_t>(logical);
    // Entries are queued in write order with rising offsets, so the loop can stop at the first one
    // beyond this position.
    while (!asyncEntries.empty() && asyncEntries.front().offset <= a) {
        IndexEntry e = asyncEntries.front();
        asyncEntries.pop_front();
        // Keeps the entry's distance from the known position. With logical 100 placed at 0x50064,
        // an entry at 40 becomes 0x50064 - 60 = 0x50028. Unsigned wrap-around in the sum cancels
        // out.
        e.offset = static_cast<uint64_t>(real) + e.offset - a;
        indexData.entries.push_back(e);
    }
    if (indexData.entries.size() >= kBatch) feedEntries(BamIndexHelper::kUnset);
}

// Moves the waiting entries into the builder of the whole index, or into the part's own builder,
// made on the first entry. kUnset as endOffset means more records will follow.
void BamWriter::feedEntries(uint64_t endOffset)
{
    if (!makeIndex) return;
    BamIndexHelper* target = builder.get();
    if (!target) {
        if (!indexData.builder) {
            if (indexData.entries.empty()) return;
            const IndexEntry& first = indexData.entries.front();
            // Windows are 16384 bases wide, and the part's first one is found by rounding down:
            // position 20000 gives 16384. The builder has room for the first entry's contig only.
            indexData.builder = std::make_unique<BamIndexHelper>(first.tid, 1, first.pos & ~0x3FFF);
        }
        target = indexData.builder.get();
    }
    for (const IndexEntry& e : indexData.entries) addEntry(target, e, 0);
    indexData.entries.clear();
    // Only a part's builder is closed here, and only partially: joining chunks and filling windows
    // wait until the parts are together. done() finishes the builder of a whole output.
    if (endOffset != BamIndexHelper::kUnset && endOffset > 0 && target == indexData.builder.get())
        target->finish(endOffset, 1);
}

void BamWriter::commitOutput(bool indexed)
{
    // An index beside the new file that was not made with it would describe
    // the old one.
    if (!indexed && !output.inPlace()) removeStaleFile(indexPath);
    output.commit();
}

int BamWriter::done()
{
    if (!bam) return 0;
    if (bam->flush() < 0) {
        copyStreamError();
        return -1;
    }
    // Taken after the flush, when no block is pending, and before the close, which ends the file
    // with another block.
    const int64_t c = bam->tell();
    if (c < 0) {
        copyStreamError();
        return -1;
    }
    if (bam->close() < 0) {
        copyStreamError();
        return -1;
    }
    bam.reset();
    assert(asyncEntries.empty() && "asyncBIData.empty()");
    pool = nullptr;
    feedEntries(static_cast<uint64_t>(c));
    if (writeHeader && !makeIndex) {
        commitOutput(false);
        return 0;
    }
    if (!makeIndex) return 0;
    if (writeHeader) {
        if (builder) {
            feedIndexData(builder.get(), &indexData, 0);
            // Where the records end, that is where the end-of-file block
            // starts: an offset past that block sends readers of the
            // unplaced records beyond the end of the file.
            builder->finish(static_cast<uint64_t>(c), 0);
            builder->close();
            // Destroying the builder stores the unplaced count in the index, so it must come
            // before index->finish().
            builder.reset();
        }
        // Index first, then the file: a reader never meets the new file
        // beside an index of the old one.
        bool indexed = false;
        if (index) {
            index->finish();
            indexed = index->saved();
            index.reset();
        }
        commitOutput(indexed);
        return 0;
    }
    // The part's builder owns its arrays, so it stays usable after this writer is gone.
    auto d = std::make_unique<BamIndexData>();
    d->entries = std::move(indexData.entries);
    d->builder = std::move(indexData.builder);
    indexData.entries.clear();
    data = std::move(d);
    return 0;
}
