/*
 * Sorts VCF lines that may not fit in memory, by writing sorted runs to temporary files and
 * merging them. VcfSortBuffer copies lines into blocks, and spill sorts them and records each
 * run's byte range in the table. mergeSortedRuns opens a handle per range, spreads the handles
 * over async streams and merges the streams through a heap of cursors into one indexed output.
 * finish has to come before the table is merged, as it writes the last lines and closes the run
 * file.
 */
#include "readdata/vcf/VcfSortBuffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "base/Error.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfRecordStream.h"

namespace {

// The usual size of a block of line text; a longer line gets a block of its own size.
constexpr int32_t kBlockSize = 1048576;

// vcf_merge_one_file_per_worker: 0 gives every run a file of its own.
bool oneFilePerWorker()
{
    // Read once per process. Unset means true; "0" or a text without a leading number means false.
    static const bool value = [] {
        const char* v = std::getenv("vcf_merge_one_file_per_worker");
        return v ? std::atoi(v) != 0 : true;
    }();
    return value;
}

bool skipWrite()
{
    // Only the variable's presence counts, so an empty value also turns writing off.
    static const bool value = std::getenv("VcfMergeSkipWrite") != nullptr;
    return value;
}

} // namespace

// ---- VcfSortBuffer ----

VcfSortBuffer::VcfSortBuffer(std::string label, std::string stem, std::string tmpDir, int64_t limit)
    : label_(std::move(label)), stem_(std::move(stem)), tmpDir_(std::move(tmpDir)), limit_(limit)
{
}

VcfSortBuffer::~VcfSortBuffer() = default;

void VcfSortBuffer::add(int32_t contig, int32_t pos, const char* text, int32_t len)
{
    const int32_t n = len + 1;
    // The copy includes the NUL, and a line is never split. With 76 bytes left in a block, a line
    // of len 80 needs 81 and opens a new one. Growing blocks_ moves the owning pointers but not
    // the text, so the pointers in records_ stay valid.
    if (blocks_.empty() || blockSize_ - blockUsed_ < n) {
        blockSize_ = std::max(n, kBlockSize);
        blocks_.emplace_back(new char[static_cast<size_t>(blockSize_)]);
        blockUsed_ = 0;
    }
    char* copy = blocks_.back().get() + blockUsed_;
    std::memcpy(copy, text, static_cast<size_t>(n));
    blockUsed_ += n;
    bytes_ += n;
    VcfLineRecord r;
    r.contig = contig;
    r.pos = pos;
    r.len = len;
    r.text = copy;
    records_.push_back(r);
    // Tested after the line is stored, so a run may exceed the limit by its last line, and a limit
    // of 0 makes each line a run.
    if (bytes_ >= limit_) spill();
}

void VcfSortBuffer::closeRunFile()
{
    const int r = run_->close();
    const bool failed = r != 0 || run_->error() != 0;
    // The error text is copied before the reset, which destroys the handle it comes from.
    const std::string err = failed ? run_->errorText() : "";
    run_.reset();
    if (failed)
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label_.c_str(), runPath_.c_str(),
                                          err.c_str()));
}

void VcfSortBuffer::spill()
{
    if (records_.empty()) return;
    // The file stays open between spills when runs share it; otherwise run_ is null here each time
    // and a new file is made.
    if (!run_) {
        runPath_ = createTempFile(tmpDir_, stem_, 0);
        table_[runPath_]; // listed at once, so a failure still removes it
        run_.reset(openIOHandleGz(runPath_.c_str(), "w"));
        if (!run_)
            throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), runPath_.c_str(),
                                              std::strerror(errno)));
        runStart_ = 0;
    }
    std::sort(records_.begin(), records_.end(), vcfLineLess);
    for (const VcfLineRecord& r : records_)
        if (run_->write(r.text, static_cast<size_t>(r.len)) != r.len) break; // reported below
    // The flush comes first, so that failed writes show before the range is recorded. The offset
    // after it is the end of this run.
    const int64_t end = run_->flush() == 0 && run_->error() == 0 ? run_->seek(0, SEEK_CUR) : -1;
    if (end < 0) {
        const std::string err = run_->errorText();
        run_.reset();
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label_.c_str(), runPath_.c_str(),
                                          err.c_str()));
    }
    // Runs in one file adjoin: a first run of 500 bytes is [0, 500) and a second of 300 bytes is
    // [500, 800).
    table_[runPath_].emplace_back(runStart_, end);
    runStart_ = end;
    if (!oneFilePerWorker()) {
        closeRunFile();
        runStart_ = 0;
    }
    // The records point into the blocks, so both go together and the next add starts with a fresh
    // block.
    records_.clear();
    blocks_.clear();
    blockUsed_ = blockSize_ = 0;
    bytes_ = 0;
}

void VcfSortBuffer::finish()
{
    spill();
    // run_ is null when no line was added or when spill has already closed each run's file.
    if (run_) closeRunFile();
}

void removeRunFiles(const VcfRunTable& runs) noexcept
{
    // Results of unlink are ignored, so a file that is already gone does not stop the removal of
    // the others.
    for (const auto& entry : runs) {
        ::unlink(entry.first.c_str());
        forgetCreated(entry.first);
    }
}

// ---- merge ----

void readVcfHeaderFile(const std::string& path, VCFHeader& header)
{
    IOHandlePtr in(openIOHandleGz(path.c_str(), "r"));
    if (!in) throw RuntimeError(format_message("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    (void)header.read(in.get());
    if (in->error()) throw RuntimeError(format_message("Failed to read file %s: %s", path.c_str(), in->errorText()));
}

void mergeSortedRuns(const std::string& label, const std::vector<Contig>& contigs, const VcfRunTable& table,
                     const std::string& output, VCFHeader* header, int threads, thread_coop* pool)
{
    // Declared in the order they may go: streams (whose workers read the
    // run handles) before the handles.
    std::vector<std::unique_ptr<VcfHandle>> files;
    std::vector<std::unique_ptr<VcfHandle>> runs;
    // Each range reads through its own clone, so several runs of one file can be merged side by
    // side. An end of -1 reads to the end of the file.
    for (const auto& [path, ranges] : table) {
        files.push_back(std::make_unique<VcfHandle>(label, &contigs, path));
        for (const auto& [start, end] : ranges) {
            runs.push_back(files.back()->clone());
            runs.back()->setRange(start, end);
        }
    }
    VCFWriter writer(label); // its output appears only when closed whole
    writer.open(output);
    if (pool) (void)writer.setThreadPool(pool);
    writer.getIndex()->setContigs(contigs);
    if (header) {
        writer.writeHeader(*header);
    } else if (!table.empty()) {
        // The table is ordered by path, so the first file is the one whose path sorts first, not
        // the one written first.
        VCFHeader first;
        readVcfHeaderFile(table.begin()->first, first);
        writer.writeHeader(first);
    }

    const size_t groups = static_cast<size_t>(std::max(1, threads / 2));
    // Rounded up, so that no more than groups streams arise: 10 runs with threads 8 give 4 groups
    // of at most 3, namely 3, 3, 3 and 1. Five runs would give 2, 2 and 1, one stream fewer than
    // groups.
    const size_t perGroup = runs.empty() ? 1 : (runs.size() - 1) / groups + 1;
    std::vector<std::unique_ptr<AsyncAggregateVcfRecordStream>> streams;
    std::vector<std::unique_ptr<VcfRecordStream::FetchState>> cursors;
    for (size_t g = 0; g * perGroup < runs.size(); ++g) {
        std::vector<VcfHandle*> list;
        for (size_t i = g * perGroup; i < std::min(runs.size(), (g + 1) * perGroup); ++i) list.push_back(runs[i].get());
        streams.push_back(std::make_unique<AsyncAggregateVcfRecordStream>(list));
    }
    std::priority_queue<VcfRecordStream::iterator, std::vector<VcfRecordStream::iterator>,
                        decltype(&vcf_record_stream_iterator_cmp)>
        heap(&vcf_record_stream_iterator_cmp);
    for (auto& s : streams) {
        cursors.push_back(std::make_unique<VcfRecordStream::FetchState>(s.get()));
        cursors.back()->next();
        // A stream without records stays out of the heap, so top->held is not null in the loop
        // below.
        if (cursors.back()->held) heap.push(cursors.back().get());
    }

    const bool skip = skipWrite();
    IOHandle* out = writer.output();
    int32_t contig = -1;
    VCFWriter::Result part;
    // Closes the index of the contig just written; does nothing before the first one, while contig
    // is -1. It runs at each change of contig and once after the loop, so the last contig is
    // indexed too.
    auto endContig = [&] {
        if (contig < 0) return;
        writer.flush(part);
        writer.getIndex()->addContigIndex(std::move(part.ci));
    };
    while (!heap.empty()) {
        VcfRecordStream::iterator top = heap.top();
        const VcfLineRecord& r = *top->held;
        if (r.contig != contig) {
            endContig();
            writer.startContig(contigs[static_cast<size_t>(r.contig)].name);
            contig = r.contig;
        }
        if (!skip) {
            if (out->write(r.text, static_cast<size_t>(r.len)) != r.len)
                throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", label.c_str(),
                                                  output.c_str(), out->errorText()));
            // From 1-based to 0-based: pos 100 with span 3 is indexed as [99, 102). pos 0 stays at
            // 0 instead of wrapping.
            const uint32_t start = r.pos > 0 ? static_cast<uint32_t>(r.pos - 1) : 0;
            writer.indexRecord(start, start + static_cast<uint32_t>(r.span));
        }
        // The cursor leaves the heap before its record changes, because the heap compares the held
        // records. next also replaces the contents behind r, so r must not be used after it.
        heap.pop();
        top->next();
        if (top->held) heap.push(top);
    }
    // Cursors refer to streams and go first; destroying the streams joins their workers before the
    // output is closed.
    cursors.clear();
    streams.clear();
    endContig();
    writer.close();
}

void mergeSortedFiles(const std::string& label, const std::vector<Contig>& contigs,
                      const std::vector<std::string>& files, const std::string& output, VCFHeader* header,
                      int threads, thread_coop* pool)
{
    VcfRunTable table;
    // The map merges repeated names: a file listed twice gets two ranges and its lines appear
    // twice.
    for (const std::string& f : files) table[f].emplace_back(0, -1);
    mergeSortedRuns(label, contigs, table, output, header, threads, pool);
}
