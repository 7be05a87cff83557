/*
 * Writes alignment records as CRAM, either as a finished file or as shard parts that are merged
 * later. CramWriter collects records into a container, cuts it on a change of reference, a base
 * limit or a full container, and encodes it in place or on a pool. Containers leave a queue from
 * the front, so they reach the output in the order they were cut. A part keeps its container
 * descriptions in memory; ParallelCramWriter uses them to copy the bodies from the part and to
 * compute index rows at the final offsets. Finished files are committed last.
 */
#include "readdata/cram/CramWriter.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramFileWriter.h"
#include "readdata/cram/CramRef.h"
#include "readdata/io/ShardPart.h"
#include "readdata/io/StdioWrapper.h"

namespace {

// Encode tasks pending per pool, over every writer that shares it: above
// twice the pool's threads a writer helps before queueing more.
struct PoolRegistry {
    std::mutex mu;
    std::map<const thread_coop*, std::pair<int, int>> pools; // users, pending
};
PoolRegistry& registry()
{
    static PoolRegistry r;
    return r;
}

void registryAdjust(const thread_coop* pool, int users, int pending)
{
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& e = r.pools[pool];
    e.first += users;
    e.second += pending;
    // Dropping the entry with its last user means that a later pool at the same address starts
    // from zero counts.
    if (e.first <= 0) r.pools.erase(pool);
}

int registryPending(const thread_coop* pool)
{
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.pools.find(pool);
    return it == r.pools.end() ? 0 : it->second.second;
}

// Options meant for the writer itself rather than for the CRAM stream.
ReadWriter::Options streamOptions(const ReadWriter::Options& all, int64_t* baseLimit, std::string* indexPath,
                                  bool* haveIndexPath)
{
    ReadWriter::Options rest = all;
    if (auto it = rest.find("bases_per_container"); it != rest.end()) {
        // A null baseLimit drops the option unparsed; otherwise anything but an integer from 1 up
        // throws.
        if (baseLimit && !parseIntStrict(it->second.c_str(), 1, INT64_MAX, *baseLimit))
            throw InvalidArgument(format_message("%s: Invalid %s value %s\n", "cram_write_options",
                                                 "bases_per_container", it->second.c_str()));
        rest.erase(it);
    }
    if (auto it = rest.find("output_index_file"); it != rest.end()) {
        *indexPath = it->second;
        *haveIndexPath = true;
        rest.erase(it);
    }
    return rest;
}

// A writer without a stream, set up with the options, the reference and
// the header.
std::unique_ptr<CramFileWriter> configuredWriter(const std::string& path, FAHandle* reference,
                                                 const ReadWriter::Options& options, const bam_header_t* header)
{
    auto w = std::make_unique<CramFileWriter>(nullptr, path);
    w->setOptions(options);
    if (!reference) throw InvalidArgument("CramWriter: cram output requires reference");
    w->setReference(CramRef::forReference(reference));
    if (!header) throw InvalidArgument(format_message("No header given for the output %s\n", path.c_str()));
    w->setHeader(header);
    return w;
}

// A CRAM stream on path: a new hidden file renamed into place later
// (atomic set), a shard's part (part set; path names it), the part file as
// it is, or standard output for "-". A given setup (a configuredWriter of
// the same output) is shared instead of parsing the header again.
std::unique_ptr<CramFileWriter> openCramOutput(const std::string& path, FAHandle* reference,
                                               const ReadWriter::Options& options, const bam_header_t* header,
                                               AtomicOutput* atomic, bool writeHeader,
                                               const std::shared_ptr<ShardPart>& part = {},
                                               const CramFileWriter* setup = nullptr)
{
    std::unique_ptr<CramFileWriter> w;
    if (setup) {
        w = std::make_unique<CramFileWriter>(nullptr, path);
        w->shareSetup(*setup);
    } else {
        w = configuredWriter(path, reference, options, header);
    }
    IOHandle* io = nullptr;
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    if (path == "-") {
        // The stream gets a duplicate, so closing it does not close descriptor 1 itself.
        const int fd = ::dup(1);
        io = fd < 0 ? nullptr : ioh_dopen(fd, "w");
    } else if (atomic) {
        *atomic = AtomicOutput(path);
        const int fd = atomic->openForWrite();
        io = fd < 0 ? nullptr : ioh_dopen(fd, "w");
    } else if (part) {
        io = ShardPart::openWrite(part);
    } else {
        io = ioh_open(path.c_str(), "w");
    }
    if (!io)
        throw RuntimeError(format_message("Failed to open cram file %s: %s\n", path.c_str(),
                                          errno ? std::strerror(errno) : "corrupted or truncated file"));
    // The stream is attached only after the setup has succeeded, so bad options, a missing
    // reference or a missing header throw before any output is opened.
    w->setStream(io);
    if (writeHeader && w->writeHeader() < 0)
        throw RuntimeError(format_message("Failed to write to %s: %s\n", path.c_str(), w->errorText().c_str()));
    return w;
}

std::unique_ptr<CramIndexHelper> newIndexHelper(const std::string& path, const bam_header_t* header,
                                                const std::string& indexPath, bool haveIndexPath)
{
    // For standard output the index path option is not used; for other outputs an empty option
    // counts as none given.
    const char* name = path == "-" ? "" : haveIndexPath && !indexPath.empty() ? indexPath.c_str() : nullptr;
    return std::make_unique<CramIndexHelper>(path, header ? header->n_targets : 0, name);
}

} // namespace

void cramContainerIndexRows(const CramContainer& c, int64_t offset, std::vector<CramIndexEntry>& out)
{
    // A slice's size is the distance to the next landmark, and the last slice ends at the
    // container's length: landmarks 200 and 900 with length 1500 give 700 and 600. Starts go from
    // 1-based to 0-based.
    for (size_t i = 0; i < c.out.size(); ++i) {
        const int32_t at = c.landmarks[i];
        const int32_t next = i + 1 < c.out.size() ? c.landmarks[i + 1] : c.length;
        for (const CramSliceRun& r : c.out[i].runs)
            out.push_back({r.refId, int(r.start) - 1, int(r.span), offset, at, next - at, r.mapped, r.unmapped});
    }
}

// ==== CramWriter ================================================================

CramWriter::CramWriter(std::string p, FAHandle* reference, const Options& opts)
    : ReadWriter(std::move(p), opts), reference_(reference)
{
    cramOptions_ = streamOptions(options, &baseLimit_, &indexPath_, &haveIndexPath_);
    if (auto it = cramOptions_.find("multi_ref_per_slice"); it != cramOptions_.end()) {
        long long v = 0;
        // An option given without a value counts as 1; a value that does not parse leaves the mode
        // off.
        multiRef_ = parseIntStrict(it->second.empty() ? "1" : it->second.c_str(), INT32_MIN, INT32_MAX, v) && v != 0;
    }
}

CramWriter::~CramWriter() { abandon(); }

void CramWriter::abandon() noexcept
{
    // A task encodes through a raw pointer into its Pending entry, so each must finish before the
    // queue is cleared. The future is invalid when queueing the task threw after the entry was
    // pushed.
    for (Pending& p : pending_) {
        if (p.done.valid()) p.done.wait();
        if (pool_) registryAdjust(pool_, 0, -1);
    }
    pending_.clear();
    if (pool_) registryAdjust(pool_, -1, 0);
    // Cleared so that a second call, such as the destructor's, does not take this writer off the
    // registry twice.
    pool_ = nullptr;
    out_.reset();
    index_.reset();
    output_.abandon();
}

void CramWriter::open(const char* p, bam_header_t* header, int writeHeader, int makeIndex)
{
    // Remembered here because abandon clears pool_; the last step of open attaches the pool again.
    thread_coop* pool = pool_;
    abandon(); // a writer is reused shard after shard
    final_ = writeHeader != 0;
    this->writeHeader = writeHeader;
    this->makeIndex = makeIndex;
    openedPath = p ? p : path;
    // Moved, so a shard part set beforehand serves one open only.
    shardPart = std::move(nextShardPart);
    header_ = header;
    part_ = std::make_unique<CramData>();
    part_->indexed = makeIndex != 0;
    basesCollected_ = 0;
    trained_ = 0;
    if (final_ && makeIndex) index_ = newIndexHelper(openedPath, header, indexPath_, haveIndexPath_);
    // A serial of 0 identifies no header, so such a header is parsed again at each open.
    if (!final_ && (!partSetup_ || !header || header->serial == 0 || partSetupSerial_ != header->serial)) {
        // Parts of one output share one parse of its header: with many
        // contigs, parsing every @SQ line again per shard would cost more
        // than the shard's reads. The serial, unlike the address, is never
        // given to another header.
        partSetup_ = configuredWriter(openedPath, reference_, cramOptions_, header);
        partSetupSerial_ = header ? header->serial : 0;
    }
    out_ = openCramOutput(openedPath, reference_, cramOptions_, header, final_ && openedPath != "-" ? &output_ : nullptr,
                          final_, final_ ? std::shared_ptr<ShardPart>() : shardPart,
                          final_ ? nullptr : partSetup_.get());
    // A cut requested from inside out_ takes the same path as one decided in write, with the same
    // queueing and the same errors.
    out_->onCut = [this] { return flushContainer(); };
    // No record has reference -2, so the first record counts as a change of reference even when it
    // is unplaced (-1).
    currentRef_ = -2;
    if (pool) setAsync(pool);
}

void CramWriter::copyError()
{
    // Error 256 and a general text stand in when the stream writer reports a failure without
    // details.
    if (out_) setError(out_->errorCode() ? out_->errorCode() : 256, out_->errorText().empty() ? "Failed to flush container" : out_->errorText());
}

int CramWriter::write(const bam1_t* b)
{
    if (!out_) {
        setError(EBADF, "the output is not open");
        return -1;
    }
    // l_qname includes the terminating NUL, so a length of 1 is an empty name.
    if (b->l_qname <= 1) {
        setError(64, "output empty query name");
        return -1;
    }
    if (b->tid != currentRef_) {
        // A failed cut is this record's failure too.
        if (!multiRef_ && flushContainer() < 0) return -1;
        currentRef_ = b->tid;
    }
    if (out_->addRecord(b) < 0) {
        copyError();
        return -1;
    }
    // The limit is tested after the record is in, so a container can exceed it by one read: with a
    // limit of 1000 and 950 bases held, a read of 100 is kept and the cut comes at 1050.
    basesCollected_ += b->l_qseq;
    CramContainer* c = out_->container();
    if (basesCollected_ >= baseLimit_ || (c && c->full())) return flushContainer();
    return 0;
}

int CramWriter::finishOldest()
{
    // Takes the front entry even if later ones are ready, which keeps the output in input order.
    // While its task is unfinished, the loop calls run on the pool instead of blocking on the
    // future.
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    while (p.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool_->run(10);
    // An exception thrown inside the encode task comes out here.
    p.done.get();
    registryAdjust(pool_, 0, -1);
    if (p.container->error.size() || p.status < 0) {
        setError(512, "Failed to encode container: " + p.container->error);
        return -1;
    }
    return writeContainer(std::move(p.container));
}

int CramWriter::flushContainer()
{
    // Detaching lets the next records start a new container while this one is encoded. With
    // nothing collected there is nothing to do, which makes repeated flushes harmless.
    std::unique_ptr<CramContainer> c = out_->detach();
    if (!c) return 0;
    // Until trained_ is set, containers are encoded on the calling thread even with a pool,
    // because later ones depend on the choices learnt from them.
    if (pool_ && trained_ > 0) {
        // Writes whatever is ready at the front without waiting, and stops at the first unfinished
        // container.
        while (!pending_.empty() && pending_.front().done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            if (finishOldest() < 0) return -1;
        // At the cap the writer waits for its oldest container, which bounds the containers held
        // in memory.
        if (pending_.size() >= maxInFlight_ && finishOldest() < 0) return -1;
        // With 4 threads this applies from 8 pending tasks, counted over all writers on the pool.
        if (registryPending(pool_) >= 2 * int(pool_->num_threads())) pool_->run(0);
        // Has to come before the task is queued, since from then on the container may be in use on
        // another thread.
        out_->saveMetrics(*c);
        Pending p;
        // Moving the unique_ptr does not move the container, so this pointer stays valid while the
        // entry is queued. The task holds its own share of the context.
        CramContainer* raw = c.get();
        std::shared_ptr<const CramEncodeContext> ctx = out_->sharedContext();
        p.container = std::move(c);
        pending_.push_back(std::move(p));
        registryAdjust(pool_, 0, 1);
        pending_.back().done = pool_->async([raw, ctx] { (void)raw->encode(*ctx); });
        basesCollected_ = 0;
        return 0;
    }
    if (out_->encode(*c) < 0) {
        setError(512, out_->errorText());
        return -1;
    }
    // Once trained, every container starts from the same choices, with or
    // without a pool, so the bytes do not depend on the thread count.
    const int R = out_->settings().reads_per_slice;
    // A container trains the writer only if it is large enough: more than one slice, the base
    // limit reached, or a last slice at least half full, so 5000 records when a slice takes 10000.
    // The base count must therefore not be reset before this test.
    if (trained_ == 0 && (c->out.size() > 1 || basesCollected_ >= baseLimit_ || c->lastSliceRecords() >= R / 2) &&
        c->qualityTrialsSettled()) {
        out_->adoptMetrics(*c);
        ++trained_;
    }
    const int r = writeContainer(std::move(c));
    if (r == 0) basesCollected_ = 0;
    return r;
}

int CramWriter::writeContainer(std::unique_ptr<CramContainer> c)
{
    // Read before writing, because index rows refer to the container's first byte.
    const int64_t offset = out_->tell();
    if ((final_ ? out_->writeWhole(*c) : out_->writeBody(*c)) < 0) {
        copyError();
        return -1;
    }
    if (final_) {
        if (index_ && makeIndex) {
            std::vector<CramIndexEntry> rows;
            cramContainerIndexRows(*c, offset, rows);
            try {
                for (const CramIndexEntry& e : rows) index_->add(e);
            } catch (const Exception& e) {
                // Callers of write and done expect a negative result, so an index exception is
                // turned into a stored error.
                setError(EIO, e.what());
                return -1;
            }
        }
    } else {
        // The part keeps the container, since merging needs its description to find and index the
        // body; in a final file it is freed on return.
        part_->containers.push_back(std::move(c));
    }
    return 0;
}

int CramWriter::drain()
{
    int r = 0;
    // Goes on after a failure so that no task is left behind and the pool's pending count is
    // brought back down; the failure is still returned.
    while (!pending_.empty())
        if (finishOldest() < 0 && r == 0) r = -1;
    return r;
}

void CramWriter::setAsync(thread_coop* pool)
{
    if (pool_) {
        // Containers queued on the old pool must be finished there before the writer leaves it.
        // The pool is detached even when that fails, and only then is the error thrown.
        const int r = drain();
        registryAdjust(pool_, -1, 0);
        pool_ = nullptr;
        if (r < 0) throw RuntimeError(format_message("Failed to write to %s: %s\n", openedPath.c_str(), errorText()));
    }
    // Without a pool, or with one that has no threads, containers are encoded on the calling
    // thread.
    if (pool && pool->num_threads() > 0) {
        pool_ = pool;
        maxInFlight_ = std::min<size_t>(pool->num_threads(), kMaxInFlight);
        registryAdjust(pool_, 1, 0);
    }
}

int CramWriter::done()
{
    if (out_) {
        // The last flush may itself queue a container, so draining comes second. It also runs
        // after a failed flush, to leave no task running.
        int r = flushContainer();
        if (drain() < 0) r = -1;
        if (r < 0) return r;
        if (out_->flush() < 0 || out_->close() < 0) {
            copyError();
            return -1;
        }
        out_.reset();
    }
    try {
        if (index_) {
            index_->finish();
            index_.reset();
        }
        // The commit follows the stream's close and the index, so a failure in either leaves the
        // output uncommitted.
        if (final_ && output_.active()) output_.commit();
    } catch (const Exception& e) {
        setError(EIO, e.what());
        return -1;
    }
    // Hands the container descriptions to the merge.
    if (!final_ && part_) data = std::move(part_);
    return 0;
}

// ==== ParallelCramWriter =========================================================

ParallelCramWriter::ParallelCramWriter(std::string p, FAHandle* reference, const Options& opts)
    : ParallelReadWriter(std::move(p), opts), reference_(reference)
{
    // The base limit is dropped unchecked here, as merging cuts no containers; open validates it.
    cramOptions_ = streamOptions(options, nullptr, &indexPath_, &haveIndexPath_);
}

ParallelCramWriter::~ParallelCramWriter() { abandon(); }

void ParallelCramWriter::abandon() noexcept
{
    // close resets out_ on success, so a stream still present here means the output was never
    // completed.
    if (out_ && path != "-") std::fprintf(stderr, "Output %s was not finished; it was not written\n", path.c_str());
    out_.reset();
    index_.reset();
    output_.abandon();
}

void ParallelCramWriter::open(bam_header_t* header)
{
    if (!reference_) throw InvalidArgument("CramWriter: cram output requires reference");
    // Checked before anything is created.
    int64_t limit = 0;
    std::string unused;
    bool have = false;
    (void)streamOptions(options, &limit, &unused, &have);
    out_ = openCramOutput(path, reference_, cramOptions_, header, path == "-" ? nullptr : &output_, true);
    index_ = newIndexHelper(path, header, indexPath_, haveIndexPath_);
}

// Appends the part at the current end of the output, so the order of the calls is the order of the
// containers in the file.
void ParallelCramWriter::merge(std::unique_ptr<Result> part)
{
    if (!part) throw InvalidArgument(format_message("No part given to merge into %s\n", path.c_str()));
    if (!out_) throw RuntimeError(format_message("Failed to write to file %s, %s\n", path.c_str(), "the output is not open"));
    const std::string name = part->path;
    errno = 0;
    IOHandlePtr in(part->part ? part->part->openRead() : ioh_open(name.c_str(), "r"));
    if (!in) throw InvalidArgument(format_message("Failed to open file %s, %s\n", name.c_str(), std::strerror(errno)));
    auto* d = dynamic_cast<CramData*>(part->data.get());
    std::vector<CramIndexEntry> rows;
    if (d) {
        for (auto& c : d->containers) {
            // The index needs the container's place in the merged file, not its place in the part.
            const int64_t offset = out_->tell();
            if (out_->copyFromPart(*c, in.get()) < 0)
                throw InvalidArgument(format_message("Failed to merge tmp file %s, %s\n", name.c_str(),
                                                     out_->errorText().c_str()));
            if (d->indexed) cramContainerIndexRows(*c, offset, rows);
            // Freed as soon as it is copied and its rows are taken, so memory shrinks as the merge
            // proceeds.
            c.reset();
        }
    }
    (void)in->close();
    in.reset();
    if (index_)
        for (const CramIndexEntry& e : rows) index_->add(e);
    // Removed last: if copying or indexing throws, the part is still there.
    part->removePart();
}

void ParallelCramWriter::close()
{
    if (out_) {
        // On failure out_ stays set, so abandon later reports the output as unfinished and drops
        // it.
        if (out_->flush() < 0 || out_->close() < 0)
            throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), out_->errorText().c_str()));
        out_.reset();
    }
    if (index_) {
        index_->finish();
        index_.reset();
    }
    // The output is committed only once the stream is closed and the index is finished.
    if (output_.active()) output_.commit();
}
