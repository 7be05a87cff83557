/*
 * Sorts VCF lines by spreading them over buckets of neighbouring contigs, sorting each bucket and
 * joining the buckets in order. addLine appends each line to a run file of its contig's bucket.
 * finish calls merge, which has sortBucket sort the run files and merge them into one piece per
 * bucket, on the pool when there is one, and writeBucket add the pieces to the output in bucket
 * order. Temporary files are listed in buckets_ and data_, from which removeTemporaries deletes
 * them on success and on failure. The pool and the temporary directory should be set before the
 * first line is added.
 */
#include "readdata/vcf/VcfSorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string_view>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSortBuffer.h"

namespace {

// The last dot must come after the last slash, so "run.gz/out" is not taken for a compressed file.
bool endsWithGz(const std::string& p)
{
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) && p.substr(dot) == ".gz";
}

// Drops the result of fclose. Where a failed close would lose data, the code releases the pointer
// and checks fclose itself.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The buffer getline grows with realloc and reuses from line to line, hence free and not delete.
struct Line {
    char* data = nullptr;
    size_t capacity = 0;
    ~Line() { std::free(data); }
};

// Leading decimal digits of the second field; -1 when they do not fit 32 bits.
int64_t leadingPos(std::string_view line, size_t tab)
{
    // Parsing stops at the first other character: "12a" gives 12, and a field without leading
    // digits gives 0. The limit is tested after each digit, so the int64_t cannot overflow however
    // long the field is.
    int64_t pos = 0;
    for (size_t i = tab + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        pos = pos * 10 + (line[i] - '0');
        if (pos > INT32_MAX) return -1;
    }
    return pos;
}

} // namespace

VcfSorter::VcfSorter(std::string label, const std::vector<Contig>& contigs, std::string output, int32_t maxLines,
                     int32_t buckets)
    : label_(std::move(label)), contigs_(contigs), output_(std::move(output)),
      buckets_(static_cast<size_t>(std::max(buckets, 1))), map_(contigs), maxLines_(std::max(maxLines, 1)),
      uncaught_(std::uncaught_exceptions())
{
    // Contigs are dealt out in consecutive stretches, the first r buckets taking one more: 10
    // contigs in 4 buckets make 3, 3, 2 and 2. As bucket numbers never fall along the contig list,
    // joining the buckets in order keeps the contigs in order. With 25 contigs and 256 buckets,
    // the first 25 hold one each and the rest stay empty.
    const size_t n = contigs.size();
    const size_t b = buckets_.size();
    const size_t q = n / b, r = n % b;
    contigBucket_.reserve(n);
    for (size_t bucket = 0; bucket < b; ++bucket)
        for (size_t k = 0; k < q + (bucket < r ? 1 : 0); ++k) contigBucket_.push_back(static_cast<int32_t>(bucket));
}

VcfSorter::~VcfSorter()
{
    // More exceptions in flight than at construction means the sorter is being unwound, so the
    // input may be incomplete: it is dropped and no output is made. Otherwise finish runs here for
    // callers that did not call it, and has nothing to do for those that did.
    if (std::uncaught_exceptions() > uncaught_) {
        abandon();
        return;
    }
    try {
        finish();
    } catch (const std::exception& e) {
        // Nobody is left to catch it: say why the output is missing.
        std::fprintf(stderr, "%s", e.what());
        const size_t n = std::strlen(e.what());
        if (n == 0 || e.what()[n - 1] != '\n') std::fputc('\n', stderr);
    }
    // Reached after a failed finish too, and removes whatever is still listed.
    closeStreams();
    removeTemporaries();
}

void VcfSorter::setHeader(const VCFHeader& header) { header_ = std::make_unique<VCFHeader>(header); }

void VcfSorter::addLine(const char* line, size_t n)
{
    // Header lines are dropped here; the output's header comes from setHeader alone. After merge
    // has cleared buckets_, further lines are ignored.
    if (n == 0 || line[0] == '#' || buckets_.empty()) return;
    // Too long to be sorted later: refused now, naming the input rather
    // than a temporary run file.
    if (n + 1 >= static_cast<size_t>(vcfMaxLen()))
        throw RuntimeError(format_message("%s: %s is corrupted", label_.c_str(), source_.c_str()));
    const std::string_view text(line, n);
    const size_t tab = text.find('\t');
    // A line without a tab, or on a contig that is not in the list, is left out silently.
    if (tab == std::string_view::npos) return;
    const int32_t contig = map_.find(text.substr(0, tab));
    if (contig < 0 || static_cast<size_t>(contig) >= contigBucket_.size()) return;
    const int32_t b = contigBucket_[static_cast<size_t>(contig)];
    std::vector<RunFile>& list = buckets_[static_cast<size_t>(b)];
    if (list.empty()) list.emplace_back();
    if (list.back().lines >= maxLines_) {
        RunFile& full = list.back();
        const int r = std::fclose(full.stream);
        full.stream = nullptr;
        if (r != 0)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", label_.c_str(), full.path.c_str(),
                                              std::strerror(errno)));
        // May move the elements of list, so full must not be used from here on.
        list.emplace_back();
    }
    RunFile& run = list.back();
    // The file is made on the bucket's first line, so buckets without lines leave no file. For
    // output "out.vcf", the first file of bucket 3 is asked for as "out.vcf_tmp_3_0".
    if (!run.stream && run.path.empty()) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s_tmp_%d_%d", output_.c_str(), b, static_cast<int>(list.size() - 1));
        run.path = createTempFile(tempDir, name, 0);
        run.stream = std::fopen(run.path.c_str(), "w");
        if (!run.stream)
            throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), run.path.c_str(),
                                              std::strerror(errno)));
        // Larger writes than stdio's default: at most one stream per bucket
        // is open, so this bounds the memory at buckets x 64 KiB.
        std::setvbuf(run.stream, nullptr, _IOFBF, 65536);
    }
    // A last line without its newline would run into the next line of the
    // run file.
    const bool newline = line[n - 1] == '\n';
    if (std::fwrite(line, 1, n, run.stream) != n || (!newline && std::fputc('\n', run.stream) == EOF))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label_.c_str(), run.path.c_str(),
                                          std::strerror(errno)));
    ++run.lines;
}

void VcfSorter::addLines(FILE* in)
{
    // Set only when empty, so the name addFile has put there stays in the messages.
    if (source_.empty()) source_ = "(input stream)";
    Line line;
    for (;;) {
        const ssize_t n = ::getline(&line.data, &line.capacity, in);
        // getline returns -1 both at the end and on a read error; addFile tells them apart with
        // ferror afterwards.
        if (n <= 0) break;
        addLine(line.data, static_cast<size_t>(n));
    }
}

namespace {
// Names the source in messages while it is read.
struct SourceScope {
    std::string& s;
    SourceScope(std::string& source, const std::string& name) : s(source) { s = name; }
    ~SourceScope() { s.clear(); }
};
} // namespace

void VcfSorter::addHandle(IOHandle* in, const std::string& source)
{
    SourceScope scope(source_, source);
    Line line;
    for (;;) {
        const int n = IOHandle::getline(in, &line.data, &line.capacity, '\n');
        // A negative result without an error on the handle is taken as a failed allocation; the
        // end of the input is 0.
        if (n < 0 && !in->error()) throw std::bad_alloc();
        if (n <= 0) break;
        addLine(line.data, static_cast<size_t>(n));
    }
    if (in->error())
        throw RuntimeError(format_message("%s: Failed to read from file %s, %s\n", label_.c_str(), source.c_str(),
                                          in->errorText()));
}

void VcfSorter::addFile(const std::string& path)
{
    if (endsWithGz(path)) {
        IOHandlePtr in(openIOHandleGz(path.c_str(), "r"));
        if (!in)
            throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), path.c_str(),
                                              std::strerror(errno)));
        // addHandle names the source itself, so this branch needs no scope of its own.
        addHandle(in.get(), path);
        return;
    }
    SourceScope scope(source_, path);
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f)
        throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), path.c_str(),
                                          std::strerror(errno)));
    std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
    addLines(f.get());
    if (std::ferror(f.get()))
        throw RuntimeError(format_message("%s: Failed to read from file %s, %s\n", label_.c_str(), path.c_str(),
                                          std::strerror(errno)));
}

// Sorts each run file of the bucket in place, one after another, and then merges them into the
// bucket's piece. Only one run file's lines are in memory at a time, which maxLines_ bounds.
// Bucket tasks may run at the same time: each writes only its own Data and its own bucket's files.
void VcfSorter::sortBucket(Data& d)
{
    const std::vector<RunFile>& list = buckets_[static_cast<size_t>(d.bucket)];
    if (list.empty()) return;
    const int32_t maxLen = vcfMaxLen();
    std::vector<std::string> sorted;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<VcfLineRecord> records;
    Line line;
    int64_t total = 0;
    for (const RunFile& run : list) {
        FilePtr in(std::fopen(run.path.c_str(), "r"));
        if (!in)
            throw InvalidArgument(format_message("%s: Cannot not open file %s, %s", label_.c_str(), run.path.c_str(),
                                                 std::strerror(errno)));
        std::setvbuf(in.get(), nullptr, _IOFBF, 1 << 20);
        // Counts as full, so the first kept line of each run file opens a block; the blocks of the
        // previous file are gone by then.
        int32_t used = maxLen;
        for (;;) {
            const ssize_t n = ::getline(&line.data, &line.capacity, in.get());
            if (n <= 0) break;
            if (line.data[0] == '#') continue;
            const std::string_view text(line.data, static_cast<size_t>(n));
            const size_t tab = text.find('\t');
            // The same length limit as in addLine. It also ensures that a line with its NUL fits
            // into an empty block of maxLen bytes.
            if (n + 1 >= maxLen || tab == std::string_view::npos)
                throw RuntimeError(format_message("%s: %s is corrupted", label_.c_str(), run.path.c_str()));
            const int32_t contig = map_.find(text.substr(0, tab));
            if (contig < 0) continue;
            const int64_t pos = leadingPos(text, tab);
            if (pos < 0) throw RuntimeError(format_message("%s: %s is corrupted", label_.c_str(), run.path.c_str()));
            if (used + n + 1 > maxLen) {
                blocks.emplace_back(new char[static_cast<size_t>(maxLen)]);
                used = 0;
            }
            char* copy = blocks.back().get() + used;
            // getline ends the text with a NUL, which is copied along; r.len leaves it out.
            std::memcpy(copy, line.data, static_cast<size_t>(n) + 1);
            used += static_cast<int32_t>(n + 1);
            VcfLineRecord r;
            r.contig = contig;
            r.pos = static_cast<int32_t>(pos);
            r.len = static_cast<int32_t>(n);
            r.text = copy;
            records.push_back(r);
        }
        if (std::ferror(in.get()))
            throw RuntimeError(format_message("%s: Failed to read from file %s, %s\n", label_.c_str(), run.path.c_str(),
                                              std::strerror(errno)));
        // Closed before the same path is opened for writing, which truncates it. By now all of its
        // kept lines are in blocks.
        in.reset();
        std::sort(records.begin(), records.end(), vcfLineLess);
        FilePtr out(std::fopen(run.path.c_str(), "w"));
        if (!out)
            throw InvalidArgument(format_message("%s: Cannot not open file %s, %s", label_.c_str(), run.path.c_str(),
                                                 std::strerror(errno)));
        std::setvbuf(out.get(), nullptr, _IOFBF, 1 << 20);
        for (const VcfLineRecord& r : records)
            if (std::fwrite(r.text, 1, static_cast<size_t>(r.len), out.get()) != static_cast<size_t>(r.len))
                throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label_.c_str(),
                                                  run.path.c_str(), std::strerror(errno)));
        // Released first, so the deleter does not close it a second time. The result matters
        // because buffered bytes may be written only now.
        if (std::fclose(out.release()) != 0)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", label_.c_str(), run.path.c_str(),
                                              std::strerror(errno)));
        // The records point into the blocks, so neither may outlive this run file.
        records.clear();
        blocks.clear();
        sorted.push_back(run.path);
        // Counts lines as addLine wrote them.
        total += run.lines;
    }
    d.records = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    // A bucket without lines gets no piece, and writeBucket then adds nothing for it.
    if (total > 0) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s_tmp_%d", output_.c_str(), d.bucket);
        d.bucketPath = createTempFile(tempDir, name, 0);
        // Each path is listed before the merge writes to it, so a merge that fails halfway still
        // has its files removed.
        d.files.push_back(d.bucketPath);
        // A compressed output takes a compressed piece with its ".tbi",
        // merged straight from the sorted runs on this bucket's task, so
        // that buckets compress in parallel and the writer only copies
        // blocks; a plain output takes the plain piece with its ".idx".
        d.piecePath = endsWithGz(output_) ? d.bucketPath + ".gz" : d.bucketPath;
        const std::string index = d.piecePath + (endsWithGz(output_) ? ".tbi" : ".idx");
        if (d.piecePath != d.bucketPath) {
            d.files.push_back(d.piecePath);
            registerCreatedFile(d.piecePath);
        }
        d.files.push_back(index);
        registerCreatedFile(index);
        // Zero threads still means one reader thread, since mergeSortedRuns takes at least one
        // group.
        mergeSortedFiles(label_, contigs_, sorted, d.piecePath, nullptr, 0, nullptr);
    }
    // The runs are now in the piece; deleting them here frees the disk before the other buckets
    // are finished.
    for (const std::string& p : sorted) {
        ::unlink(p.c_str());
        forgetCreated(p);
    }
}

void VcfSorter::writeBucket(VCFWriter& writer, Data& d)
{
    // Has to be called in bucket order, because the pieces are added one after another and the
    // contig order of the output rests on it.
    if (d.records > 0 && !d.piecePath.empty()) writer.merge(d.piecePath);
    for (const std::string& f : d.files) {
        ::unlink(f.c_str());
        forgetCreated(f);
    }
    // Emptied so that removeTemporaries does not go over these files again.
    d.files.clear();
}

void VcfSorter::closeStreams() noexcept
{
    for (auto& list : buckets_)
        for (RunFile& r : list)
            if (r.stream) {
                // The result is ignored because the files are about to be deleted.
                std::fclose(r.stream);
                r.stream = nullptr;
            }
}

void VcfSorter::removeTemporaries() noexcept
{
    for (auto& list : buckets_)
        for (RunFile& r : list) {
            if (r.path.empty()) continue;
            ::unlink(r.path.c_str());
            forgetCreated(r.path);
        }
    // Covers the pieces and indexes of buckets that were sorted but not yet written.
    for (auto& d : data_)
        for (const std::string& f : d->files) {
            ::unlink(f.c_str());
            forgetCreated(f);
        }
    data_.clear();
}

void VcfSorter::abandon() noexcept
{
    closeStreams();
    removeTemporaries();
    // Marks the sorter as finished: finish and addLine do nothing once there are no buckets.
    buckets_.clear();
    header_.reset();
}

void VcfSorter::merge()
{
    std::vector<std::future<void>> futures;
    try {
        VCFWriter writer(label_); // its output appears only when closed whole
        writer.open(output_);
        writer.getIndex()->setContigs(contigs_);
        if (header_) writer.writeHeader(*header_);
        for (auto& list : buckets_)
            for (RunFile& r : list) {
                // Full files were closed by addLine; only the last file of a bucket can still be
                // open. Closing writes out the buffered lines, so it must come before sortBucket
                // reads the files.
                if (!r.stream) continue;
                const int rc = std::fclose(r.stream);
                r.stream = nullptr;
                if (rc != 0)
                    throw RuntimeError(format_message("Failed to close file %s: %s\n", r.path.c_str(),
                                                      std::strerror(errno)));
            }
        data_.clear();
        for (size_t b = 0; b < buckets_.size(); ++b) {
            // Held by pointer, so the address given to a task stays the same while data_ grows.
            data_.push_back(std::make_unique<Data>());
            data_.back()->bucket = static_cast<int32_t>(b);
        }
        if (pool) {
            for (auto& d : data_) {
                Data* p = d.get();
                // The task keeps a bare pointer into data_, so data_ must not be cleared before
                // the task has ended.
                futures.push_back(pool->async([this, p] { sortBucket(*p); }));
            }
            for (size_t b = 0; b < futures.size(); ++b) {
                pool->run(0);
                // Waits for bucket b and rethrows what its task threw. Later buckets may be done
                // already, but they are written only when their turn comes.
                futures[b].get();
                writeBucket(writer, *data_[b]);
            }
            futures.clear();
        } else {
            for (auto& d : data_) {
                sortBucket(*d);
                writeBucket(writer, *d);
            }
        }
        writer.close();
    } catch (...) {
        // Tasks still running use the bucket files: let them end first.
        for (auto& f : futures)
            if (f.valid()) {
                try {
                    f.get();
                } catch (...) {
                }
            }
        closeStreams();
        removeTemporaries();
        // Keeps the destructor from trying the merge a second time after this failure.
        buckets_.clear();
        throw;
    }
    removeTemporaries();
    // A later finish (the destructor's) has nothing left to do.
    buckets_.clear();
}

void VcfSorter::finish()
{
    // The constructor makes at least one bucket, so the first call always merges; without any
    // lines, the output holds just the header, if one was set. Later calls find no buckets.
    if (!buckets_.empty()) merge();
    header_.reset();
}

void sortVcfFiles(const std::string& label, const std::vector<Contig>& contigs,
                  const std::vector<std::string>& inputs, const std::string& output, const std::string& tempDir,
                  VCFHeader* header, thread_coop* pool)
{
    // Runs of up to a million lines in 256 buckets. If reading an input throws, the sorter's
    // destructor sees the unwinding and drops the work.
    VcfSorter sorter(label, contigs, output, 1000000, 256);
    VCFHeader first;
    if (header) {
        sorter.setHeader(*header);
    } else if (!inputs.empty()) {
        readVcfHeaderFile(inputs[0], first);
        sorter.setHeader(first);
    }
    sorter.pool = pool;
    // Must be set before the first addFile, which already creates run files there.
    sorter.tempDir = tempDir;
    for (const std::string& in : inputs) sorter.addFile(in);
    // Called here rather than left to the destructor, so that a failure reaches the caller as an
    // exception instead of a line on stderr.
    sorter.finish();
}
