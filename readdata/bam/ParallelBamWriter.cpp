/*
 * Joins separately written BAM parts into one file with one index, without recompressing them.
 * open() writes the header as a small temporary BAM and copies it to the output; merge() appends
 * the parts one after another, and close() ends the file, saves the index and then commits the
 * output. Each piece loses its end-of-file block, and a single one is written at the end.
 * outOffset counts the compressed bytes placed so far and is what shifts each part's index
 * offsets, so parts must be merged in file order. Part bytes reach the disk through
 * AsyncWriteHelper, which passes a fixed set of buffers between the caller and its writing thread.
 */
#include "readdata/bam/ParallelBamWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Error.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/io/OutputStream.h"

namespace {

constexpr size_t kCopyPiece = 16384;

[[noreturn]] void truncatedPart(const std::string& name, int64_t at)
{
    throw RuntimeError(format_message("Failed to read file %s, corrupted/truncated file at offset %ld\n", name.c_str(),
                                      static_cast<long>(at)));
}

// Reads the 28 bytes at the end of a part of the given size into eof and
// checks that they are the BGZF end-of-file block; leaves the handle at 0.
void readEofBlock(IOHandle* in, const std::string& name, int64_t size, unsigned char* eof)
{
    // The size must come from partSize(), which refuses anything shorter than the block, so this
    // position is never negative.
    if (in->seek(size - BGZF_EOF_SIZE, SEEK_SET) < 0)
        throw RuntimeError(format_message("Failed to seek in file %s: %s\n", name.c_str(), in->errorText()));
    if (in->read(eof, BGZF_EOF_SIZE) != BGZF_EOF_SIZE) truncatedPart(name, size - BGZF_EOF_SIZE);
    // Dropping anything else would cut off compressed data.
    if (std::memcmp(eof, BGZF_EOF_BLOCK, BGZF_EOF_SIZE) != 0)
        throw RuntimeError(format_message("Corrupted file %s: it does not end with the BGZF end-of-file block\n",
                                          name.c_str()));
    if (in->seek(0, SEEK_SET) < 0)
        throw RuntimeError(format_message("Failed to seek in file %s: %s\n", name.c_str(), in->errorText()));
}

// The size of a part open for reading, checked to hold the end-of-file
// block.
int64_t partSize(IOHandle* in, const std::string& name)
{
    const int64_t size = in->size();
    if (size < 0)
        throw RuntimeError(format_message("Failed to get stat for file %s: %s\n", name.c_str(), in->errorText()));
    // Only the length is checked here; readEofBlock() compares the bytes.
    if (size < BGZF_EOF_SIZE) throw RuntimeError(format_message("Corrupted file %s\n", name.c_str()));
    return size;
}

// Copies n bytes of a part to out; false (errno set) when out fails.
bool copyPart(IOHandle* in, const std::string& name, int64_t n, FILE* out)
{
    char buf[kCopyPiece];
    for (int64_t left = n; left > 0;) {
        // A part of 40000 bytes is copied as 16384, 16384 and 7232.
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyPiece));
        if (in->read(buf, want) != static_cast<int64_t>(want)) truncatedPart(name, n - left);
        if (std::fwrite(buf, 1, want, out) != want) return false;
        left -= static_cast<int64_t>(want);
    }
    return true;
}

// A new, empty file for the header part, in dir when set, else beside the
// output; a user's file of a similar name is never reused.
std::string newHeaderPart(const std::string& out, const std::string& dir)
{
    std::string name;
    if (dir.empty()) {
        name = out;
    } else {
        const size_t slash = out.rfind('/');
        // Only the last path component is kept: out/a.bam with dir tmp gives tmp/a.bam_-1_ and the
        // six-character suffix.
        name = dir + "/" + (slash == std::string::npos ? out : out.substr(slash + 1));
    }
    name += "_-1_XXXXXX";
    const int fd = createRegisteredFile(name, 0);
    if (fd < 0)
        throw RuntimeError(format_message("Failed to create a part file for %s: %s\n", out.c_str(),
                                          std::strerror(errno)));
    ::close(fd);
    return name;
}

// Removes the header part however open() ends.
struct PartRemover {
    // A reference, so the string has to outlive this object; open() declares it first for that
    // reason.
    const std::string& name;
    ~PartRemover()
    {
        ::unlink(name.c_str());
        forgetCreated(name);
    }
};

} // namespace

int64_t ParallelReadWriter::Result::partBytes() const { return part ? part->memoryBytes() : 0; }

IOHandlePtr ParallelReadWriter::Result::openPart() const
{
    // Cleared so that an open that fails without setting errno is reported as EIO, not as some
    // earlier error.
    errno = 0;
    IOHandlePtr in(part ? part->openRead() : openIOHandle(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(format_message("Failed to open file %s: %s\n", path.c_str(),
                                          std::strerror(errno ? errno : EIO)));
    return in;
}

// A part lives either in a ShardPart or in a file of its own, and the file also has to leave the
// list of created files.
void ParallelReadWriter::Result::removePart()
{
    if (part) {
        part->remove();
        return;
    }
    ::unlink(path.c_str());
    forgetCreated(path);
}

ParallelReadWriter::ParallelReadWriter(std::string p, const Options& opts) : path(std::move(p)), options(opts)
{
    auto it = options.find("bam_compression");
    if (it != options.end()) level = std::atoi(it->second.c_str());
}

// ==== AsyncWriteHelper =========================================================

AsyncWriteHelper::AsyncWriteHelper(FILE* o, std::string p) : out(o), path(std::move(p))
{
    for (int i = 0; i < kBuffers; ++i) freeBuffers.push(new Buffer);
    // Started last, because work() uses the queues at once.
    thread = std::thread([this] { work(); });
}

// The null marks the end of the queue, so the loop frees what is there and stops. After finish()
// the queue is already empty and only the null is popped. A buffer still held by the caller is not
// freed here.
AsyncWriteHelper::~AsyncWriteHelper()
{
    stopThread();
    freeBuffers.push(nullptr);
    while (Buffer* b = freeBuffers.pop()) delete b;
}

// Runs on the writing thread until it pops a null. Failures are not thrown here but noted in the
// buffer, where take() or finish() finds them on the caller's thread.
void AsyncWriteHelper::work()
{
    while (Buffer* b = fullBuffers.pop()) {
        b->written = static_cast<int>(std::fwrite(b->data.get(), 1, static_cast<size_t>(b->length), out));
        b->error = b->written != b->length ? errno : 0;
        freeBuffers.push(b);
    }
}

// Buffers queued before the null are still written, as it comes out after them. The flag lets the
// destructor run this again after finish().
void AsyncWriteHelper::stopThread()
{
    if (finished) return;
    finished = true;
    fullBuffers.push(nullptr);
    if (thread.joinable()) thread.join();
}

// Waits for a free buffer, which limits how far reading can run ahead of writing. A failed write
// shows up only when its buffer comes round again, so the error may belong to bytes of an earlier
// part.
AsyncWriteHelper::Buffer* AsyncWriteHelper::take()
{
    Buffer* b = freeBuffers.pop();
    if (b->written != b->length) {
        int e = b->error;
        // Made equal so that finish() does not report the same failure again; the buffer goes back
        // to the queue to be freed later.
        b->length = b->written = 0;
        freeBuffers.push(b);
        throw RuntimeError(format_message("Failed to write to file %s, %s\n", path.c_str(), std::strerror(e)));
    }
    return b;
}

void AsyncWriteHelper::push(Buffer* b) { fullBuffers.push(b); }

// Every buffer must have been handed back through push() first. All are freed before the throw,
// and the first failure met in the queue is the one reported.
void AsyncWriteHelper::finish()
{
    stopThread();
    freeBuffers.push(nullptr);
    int failed = 0;
    bool anyFailed = false;
    while (Buffer* b = freeBuffers.pop()) {
        if (b->written != b->length && !anyFailed) {
            anyFailed = true;
            failed = b->error;
        }
        delete b;
    }
    if (anyFailed)
        throw RuntimeError(format_message("Failed to write to file %s, %s\n", path.c_str(), std::strerror(failed)));
}

// ==== ParallelBamWriter ========================================================

ParallelBamWriter::ParallelBamWriter(std::string p, const Options& opts) : ParallelReadWriter(std::move(p), opts) {}

ParallelBamWriter::~ParallelBamWriter() { abandon(); }

// An output that was not closed is incomplete: release everything without
// writing the end-of-file block or an index that would vouch for it.
void ParallelBamWriter::abandon() noexcept
{
    if (asyncWriter) {
        // The half-filled buffer goes back to the helper, which then frees it with the others.
        pushFilling();
        try {
            asyncWriter->finish();
        } catch (const Exception& e) {
            // Printed rather than passed on, since this function is noexcept and also runs from
            // the destructor.
            std::fprintf(stderr, "%s", e.what());
        }
        asyncWriter.reset();
    }
    if (out) {
        if (out == stdout)
            std::fflush(out);
        else
            std::fclose(out);
        out = nullptr;
        if (output.inPlace())
            std::fprintf(stderr, "Output %s was not finished; it has no index\n", path.c_str());
        else
            std::fprintf(stderr, "Output %s was not finished; it was not written\n", path.c_str());
    }
    output.abandon();
    builder.reset();
    index.reset();
}

void ParallelBamWriter::open(bam_header_t* header)
{
    if (!header) throw InvalidArgument(format_message("No header given for the output %s\n", path.c_str()));
    const std::string partFile = newHeaderPart(path, tempDir);
    // Declared before the streams on this file, so it is destroyed after them and the file is
    // removed once they are closed.
    const PartRemover remover{partFile};
    const char* partName = partFile.c_str();
    indexPath = path + ".bai";
    auto it = options.find("output_index_file");
    if (it != options.end()) indexPath = it->second;

    {
        BAMImpl part(partName);
        std::string mode(1, 'w');
        if (level >= 0) mode += std::to_string(level);
        part.open(mode.c_str());
        part.setHeader(header);
        int r = part.writeHeader();
        part.setHeader(nullptr);
        if (r < 0) throw RuntimeError(format_message("Failed to write to %s: %s\n", partName, part.errorText()));
        bool bad = !contigsFitIndex(header);
        if (bad) {
            (void)part.close();
            throw RuntimeError(format_message("Failed to create bam index, contig length out of range\n"));
        }
        index = std::make_unique<BamIndex>(indexPath, header->n_targets);
        // The header sits at the start of the output too, so its end offset in the temporary file
        // holds there without a shift.
        builder = std::make_unique<BamIndexHelper>(*index, static_cast<uint64_t>(part.tell()), true);
        if (part.close() < 0)
            throw RuntimeError(format_message("Failed to write to %s: %s\n", partName, part.errorText()));
    }

    IOHandlePtr in(openIOHandle(partName, "r"));
    if (!in) throw InvalidArgument(format_message("Failed to open file %s, %s\n", partName, std::strerror(errno)));
    const int64_t size = partSize(in.get(), partFile);
    readEofBlock(in.get(), partFile, size, eofBlock);
    // Where the first part will start: a header file of 1028 bytes gives 1000.
    outOffset = size - BGZF_EOF_SIZE;

    if (path == "-") {
        out = stdout;
    } else {
        int err = 0;
        out = openOutputStream(output, path, "wb", err);
        if (!out) throw InvalidArgument(format_message("Failed to open file %s, %s\n", path.c_str(), std::strerror(err)));
    }
    if (!copyPart(in.get(), partFile, outOffset, out))
        throw InvalidArgument(format_message("Failed to write to file %s, %s\n", path.c_str(), std::strerror(errno)));
    in.reset();
    // Created only after the header was copied directly, so two threads never write to out at
    // once.
    asyncWriter = std::make_unique<AsyncWriteHelper>(out, path);
}

void ParallelBamWriter::merge(std::unique_ptr<Result> part)
{
    if (!part) throw InvalidArgument(format_message("No part given to merge into %s\n", path.c_str()));
    if (!out) throw RuntimeError(format_message("Failed to write to file %s, %s\n", path.c_str(), "the output is not open"));
    // Must run before outOffset grows, as the part starts at its current value. A virtual offset
    // holds the block's file position above the low 16 bits: with outOffset 1000, block 200
    // becomes 1200 and the position inside the block stays. A part without index data gives a null
    // here, which is ignored.
    if (builder) feedIndexData(builder.get(), dynamic_cast<BamIndexData*>(part->data.get()), uint64_t(outOffset) << 16);

    const std::string name = part->path;
    IOHandlePtr in = part->openPart();
    unsigned char eof[BGZF_EOF_SIZE];
    const int64_t size = partSize(in.get(), name);
    readEofBlock(in.get(), name, size, eof);
    const int64_t n = size - BGZF_EOF_SIZE;
    outOffset += n;

    // The copy is driven by the size measured above: a part that yields
    // fewer bytes is broken, and stopping early would shift every later
    // index entry.
    if (asyncWriter) {
        // Parts share a buffer until it is full: the writing thread wakes
        // once per buffer, not once per (small) part.
        for (int64_t left = n; left > 0;) {
            if (!filling) {
                filling = asyncWriter->take();
                filling->length = filling->written = 0;
            }
            AsyncWriteHelper::Buffer* b = filling;
            // A part may begin in the middle of a buffer and run over several, so each read is
            // limited by the space left in this one.
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, b->capacity - b->length));
            // A failed read counts as zero bytes, so it ends as a truncated part below and never
            // lowers the length.
            const int64_t got = std::max<int64_t>(in->read(b->data.get() + b->length, want), 0);
            b->length += static_cast<int>(got);
            if (b->length == b->capacity || got != static_cast<int64_t>(want)) pushFilling();
            if (got != static_cast<int64_t>(want)) truncatedPart(name, n - left + got);
            left -= got;
        }
    } else if (!copyPart(in.get(), name, n, out)) {
        throw RuntimeError(format_message("Failed to write to file %s, %s\n", path.c_str(), std::strerror(errno)));
    }
    in.reset();
    // Reached only when all bytes have been read; they are then in buffers or in out, and the part
    // is no longer needed.
    part->removePart();
}

// Gives the buffer up to the writing thread; the pointer is cleared because the caller may not
// touch it afterwards. Does nothing when no buffer is being filled.
void ParallelBamWriter::pushFilling()
{
    if (filling) asyncWriter->push(filling);
    filling = nullptr;
}

void ParallelBamWriter::close()
{
    if (asyncWriter) {
        pushFilling();
        // Moved to a local so that a throw from finish() leaves no helper behind for abandon() to
        // finish again. The thread must end before the end-of-file block is written, or that block
        // could land ahead of part data.
        auto w = std::move(asyncWriter);
        w->finish();
    }
    if (out) {
        FILE* f = out;
        // Cleared first, so that abandon() does not close the stream a second time after a throw
        // below.
        out = nullptr;
        // The end of the last record's data, before the end-of-file block is added. With partial
        // at 0 this also joins chunks and fills windows across all merged parts.
        if (builder) builder->finish(uint64_t(outOffset) << 16, 0);
        if (std::fwrite(eofBlock, 1, BGZF_EOF_SIZE, f) != static_cast<size_t>(BGZF_EOF_SIZE)) {
            int e = errno;
            if (f != stdout) std::fclose(f);
            throw InvalidArgument(format_message("Failed to write to file %s, %s\n", path.c_str(), std::strerror(e)));
        }
        // Buffered bytes may fail only now, so the result is checked before the index is saved and
        // the output gets its name.
        int r = f == stdout ? std::fflush(f) : std::fclose(f);
        if (r != 0) throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
    }
    if (builder) {
        builder->close();
        // Puts the count of unplaced records into the index, which must happen before it is saved
        // below.
        builder.reset();
    }
    // Index first, then the file.
    bool indexed = false;
    if (index) {
        auto idx = std::move(index);
        idx->finish();
        indexed = idx->saved();
    }
    if (!indexed && !output.inPlace()) removeStaleFile(indexPath);
    output.commit();
}

