/*
 * Turns the slice rows of a CRAM being written into index output. Rows wait in a queue that add()
 * empties through flush() once it is long enough; flush() prints a row as a line of gzip text and
 * hands the same row to a BamIndexHelper as a run over slice virtual offsets. finish() flushes
 * what is left, closes both outputs and commits the .crai last. If it does not get that far, the
 * destructor abandons the .crai output.
 */
#include "readdata/cram/CramIndexHelper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/Error.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/io/StdioWrapper.h"

namespace {

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int nContigs, const char* indexName)
    : cramPath_(cramPath), nContigs_(nContigs)
{
    const char* fmt = std::getenv("CRAM_INDEX_OUTPUT_FORMAT");
    if (!fmt || strcasecmp(fmt, "BOTH") == 0) {
        craiName_ = cramPath + ".crai";
        baiName_ = cramPath + ".bai";
    } else if (strcasecmp(fmt, "CRAI") == 0) {
        craiName_ = cramPath + ".crai";
    } else if (strcasecmp(fmt, "BAI") == 0) {
        baiName_ = cramPath + ".bai";
    } else if (strcasecmp(fmt, "NONE") != 0) {
        throw InvalidArgument(format_message("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", fmt));
    }
    // A given name replaces what the environment chose, but the environment is parsed first, so an
    // unknown value there throws even with a name. An empty name leaves both outputs off.
    if (indexName) {
        const std::string name = indexName;
        craiName_.clear();
        baiName_.clear();
        if (endsWith(name, ".bai"))
            baiName_ = name;
        else if (endsWith(name, ".crai"))
            craiName_ = name;
        else if (!name.empty())
            throw InvalidArgument(format_message("Invalid cram index file name %s\n", name.c_str()));
    }
    if (!craiName_.empty()) {
        craiOut_ = AtomicOutput(craiName_);
        // gzopen can fail without setting errno when memory runs out, so errno is cleared to tell
        // that case apart.
        errno = 0;
        crai_ = ioh_gzopen(craiOut_.path().c_str(), "wb");
        if (!crai_)
            throw RuntimeError(format_message("Failed to open file %s, %s\n", craiName_.c_str(),
                                              errno ? std::strerror(errno) : " Out of memory"));
    }
    if (!baiName_.empty()) bai_ = std::make_unique<BamIndex>(baiName_, nContigs);
}

CramIndexHelper::~CramIndexHelper()
{
    // Unfinished: the output failed, so its index files go too.
    if (crai_) (void)ioh_close(crai_);
    craiOut_.abandon();
    baiHelper_.reset();
    bai_.reset();
}

int CramIndexHelper::merge(BamIndexBaseHelper*, int, uint64_t, int)
{
    throw RuntimeError("CramIndexHelper::merge_one not implemented");
}

int CramIndexHelper::mergeAll(BamIndexBaseHelper*, uint64_t)
{
    throw RuntimeError("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::add(const CramIndexEntry& e)
{
    queue_.push_back(e);
    if (queue_.size() >= 1024) flush();
}

void CramIndexHelper::flush()
{
    char line[160];
    for (const CramIndexEntry& e : queue_) {
        if (crai_) {
            const int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.refId, e.start + 1, e.span,
                                        long(e.containerOffset), e.sliceOffset, e.sliceSize);
            errno = 0;
            if (ioh_write(line, 1, size_t(n), crai_) != n)
                throw RuntimeError(format_message("Failed to write to file %s, %s\n", craiName_.c_str(),
                                                  errno ? std::strerror(errno) : "gzip write error"));
        }
        if (bai_) {
            // Rows carry no slice number, so it is counted from changes of offset, which needs
            // rows in file order. Slice offsets 200, 200, 900 in the container at byte 1000 give
            // numbers 0, 0, 1, and the last row's voff is 65536001.
            if (e.containerOffset != lastContainer_) {
                sliceNo_ = 0;
                lastContainer_ = e.containerOffset;
                lastSliceOffset_ = e.sliceOffset;
            } else if (e.sliceOffset != lastSliceOffset_) {
                ++sliceNo_;
                lastSliceOffset_ = e.sliceOffset;
            }
            const uint64_t voff = uint64_t(e.containerOffset) << 16 | uint64_t(sliceNo_);
            if (!baiHelper_) baiHelper_ = std::make_unique<BamIndexHelper>(*bai_, voff, true);
            lastVoff_ = voff;
            // A row with span 0 still covers one base: start 99 gives end 100.
            const int end = e.refId < 0 ? 0 : e.start + std::max(e.span, 1);
            const int added = baiHelper_->addRun(e.refId, e.refId < 0 ? -1 : e.start, end, voff, uint64_t(e.mapped),
                                                 uint64_t(e.unmapped));
            // This result ends the .bai alone: with bai_ null, later rows skip this branch while
            // the .crai goes on.
            if (added == -2) {
                baiHelper_.reset();
                bai_->status = -2;
                bai_->finish();
                bai_.reset();
            }
        }
    }
    queue_.clear();
}

void CramIndexHelper::finish()
{
    if (finished_) return;
    finished_ = true;
    flush();
    if (crai_) {
        // The member is cleared before closing, so that the destructor does not close the handle
        // again if this throws.
        IOHandle* h = crai_;
        crai_ = nullptr;
        errno = 0;
        if (ioh_close(h) < 0)
            throw RuntimeError(format_message("Failed to write to file %s, %s\n", craiName_.c_str(),
                                              errno ? std::strerror(errno) : "zlib error"));
    }
    if (bai_) {
        if (baiHelper_) {
            // The end is exclusive, one past the virtual offset of the last slice.
            baiHelper_->finish(lastVoff_ + 1, 0);
            baiHelper_->close();
            baiHelper_.reset();
        }
        bai_->finish();
        bai_.reset();
    }
    if (craiOut_.active()) craiOut_.commit();
}
