/*
 * Sorts debug records through a heap and writes them to BAM files, then joins the shards' parts
 * into the final one. A writer is opened first, then takes queued records and flushes at rising
 * positions, and is closed last; parts are merged in shard order while the algo-level writer is
 * open. Between merges, the last contig and the furthest region end are carried over to recognise
 * regions already written. Engine copies use the algo-level writer's header and pool, so it must
 * outlive them.
 */
#include "algo/vcall/base/HapBamWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "algo/assembler/haplotype/Haplotype.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

std::string failure(const char* what, const std::string& path, const char* text)
{
    return std::string(what) + " " + path + ": " + (text ? text : "") + "\n";
}

} // namespace

// ---- records ----

HapRead::HapRead(const Haplotype& haplotype, const Read& templ) : Read(templ)
{
    static const char kName[] = "HAPLOTYPE";
    hapBases.assign(haplotype.bases, haplotype.bases + haplotype.length);
    hapQuals.assign(haplotype.length, char(40));
    ops.assign(haplotype.cigar.begin(), haplotype.cigar.end());
    qname = kName;
    // These point into the object's own vectors, so the vectors are filled first and must not be
    // resized afterwards.
    bases = hapBases.data();
    quals = hapQuals.data();
    l_qseq = static_cast<int32_t>(haplotype.length);
    mapq = 60;
    flag = 64;
    pos = mpos = haplotype.loc.start;
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    // The end follows the CIGAR so that the record and its index bin agree.
    int64_t span = 0;
    // An entry holds the operation in its low 4 bits and the length above. Only operations that
    // consume reference count: 50M2I10D spans 60.
    for (uint32_t e : ops) {
        const uint32_t op = e & 0xf;
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            span += e >> 4;
    }
    // Without any reference span the read still covers one base, so end lies behind pos.
    end = span > 0 ? pos + static_cast<int32_t>(span) : pos + 1;
    isize = 0;
    // With no source, encodeWithReadGroup adds no RG tag.
    source = nullptr;
}

void encodeWithReadGroup(Read& read, bam1_t* b)
{
    read.toBam(b);
    if (read.source && read.source->id) {
        const char* id = read.source->id;
        bam_update_tag(b, "RG", 'Z', static_cast<int>(std::strlen(id) + 1), reinterpret_cast<const uint8_t*>(id));
    }
}

bool hapRecordLess(const bam1_t* a, const bam1_t* b)
{
    // As unsigned, a tid of -1 becomes the largest value, so records without a contig sort last.
    if (a->tid != b->tid) return static_cast<uint32_t>(a->tid) < static_cast<uint32_t>(b->tid);
    if (a->pos != b->pos) return a->pos < b->pos;
    const bool ra = a->flag & BAM_FREVERSE, rb = b->flag & BAM_FREVERSE;
    // The strands differ here, so a comes first exactly when b is the reverse one.
    if (ra != rb) return rb;
    if (const int c = std::strcmp(bam_qname(a), bam_qname(b))) return c < 0;
    if (a->flag != b->flag) return a->flag < b->flag;
    if (a->mapq != b->mapq) return a->mapq < b->mapq;
    if (a->mtid != b->mtid) return a->mtid < b->mtid;
    if (a->mpos != b->mpos) return a->mpos < b->mpos;
    return a->isize < b->isize;
}

// ---- the writer ----

HapBamWriter::HapBamWriter(const OutputHeaderSpec& spec, const ReadWriter::Options& options)
    : header(toBamHeader(spec)), options(options), shared(false)
{
}

// Copies the header pointer, not the header; shared keeps the destructor from freeing it.
HapBamWriter::HapBamWriter(const HapBamWriter* algoWriter)
    : header(algoWriter->header), options(algoWriter->options), shared(true), algo_(algoWriter)
{
}

HapBamWriter::~HapBamWriter()
{
    // Records still queued are freed, not written; only flush() writes them.
    for (Queued& q : queue_) bam_destroy(q.record);
    // An unfinished writer leaves no output: its file stays under a hidden
    // name that the writer removes.
    writer.reset();
    // The contents and the struct are released separately, and only after the writer that was
    // opened with this header is gone.
    if (!shared && header) {
        bam_header_destroy(header);
        std::free(header);
    }
}

// The standard heap puts the greatest element in front, so the comparison is turned round to bring
// out the smallest. Equal records leave by seq: 3 before 7.
bool HapBamWriter::heapAfter(const Queued& a, const Queued& b)
{
    if (hapRecordLess(b.record, a.record)) return true;
    if (hapRecordLess(a.record, b.record)) return false;
    return a.seq > b.seq;
}

void HapBamWriter::open(const std::string& path, thread_coop* pool)
{
    // An engine copy takes the pool from its algo-level writer, which therefore has to be opened
    // first. A pool of one thread counts as none.
    pool_ = shared ? algo_->pool_ : pool && pool->num_threads() >= 2 ? pool : nullptr;
    writer = newReadWriter(path, nullptr, options, "bam");
    if (shared) writer->level = 1;
    writer->open(path.c_str(), header, 1, shared ? 0 : 1);
    if (pool_) writer->setAsync(pool_);
    openPath = path;
    // -2 equals no contig, not even the -1 of unplaced records, so the first merged part drops
    // nothing.
    lastTid = -2;
    lastEnd = 0;
}

// Records may come in any order, but not below a position already flushed: they would be written
// behind later ones.
void HapBamWriter::queue(bam1_t* record)
{
    queue_.push_back(Queued{record, nextSeq++});
    std::push_heap(queue_.begin(), queue_.end(), heapAfter);
}

void HapBamWriter::writeOne(const bam1_t* b)
{
    if (writer->write(b) != 0) throw RuntimeError(failure("Failed to write to", openPath, writer->errorText()));
}

void HapBamWriter::flush(int32_t position)
{
    // A record at position itself stays, because one queued later at the same place may sort
    // before it: flush(1000) writes 999 and keeps 1000. The test looks at pos alone, so the queued
    // records should share a contig.
    while (!queue_.empty() && queue_.front().record->pos < position) {
        std::pop_heap(queue_.begin(), queue_.end(), heapAfter);
        bam1_t* b = queue_.back().record;
        queue_.pop_back();
        // Owned before the write, so that a throwing writeOne() does not leak it.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(b, bam_destroy);
        writeOne(b);
    }
}

void HapBamWriter::close()
{
    if (!writer) throw RuntimeError("haplotype BAM closed before it was opened");
    if (shared) flush(INT32_MAX);
    // Moved out first, so the writer no longer counts as open even when finishing fails.
    std::unique_ptr<ReadWriter> w = std::move(writer);
    if (w->done() != 0) throw RuntimeError(failure("Failed to write to", openPath, w->errorText()));
}

// The byte at tag is the type, the text follows it. "A100_250_H3" gives 100 and 250; what follows
// the second number is not checked, and start and end are set only on success.
bool HapBamWriter::regionOf(const bam1_t* b, uint32_t& start, uint32_t& end)
{
    const uint8_t* tag = bam_find_tag(b, "ZH");
    if (!tag || *tag != 'Z') return false;
    const char* text = reinterpret_cast<const char*>(tag + 1);
    if (text[0] != 'A') return false;
    char* p = nullptr;
    const unsigned long s = std::strtoul(text + 1, &p, 10);
    if (p == text + 1 || *p != '_') return false;
    const char* q = p + 1;
    const unsigned long e = std::strtoul(q, &p, 10);
    if (p == q) return false;
    start = static_cast<uint32_t>(s);
    end = static_cast<uint32_t>(e);
    return true;
}

// With lastEnd 250 on the same contig, a leading region that starts at 200 is dropped as already
// written; one at 300 is kept and ends the dropping for this part.
void HapBamWriter::merge(const std::string& partPath)
{
    if (!writer) throw RuntimeError("haplotype BAM merged before it was opened");
    std::unique_ptr<BAMHandle> part = openBamHandle(partPath, nullptr, false);
    if (pool_) part->setReadAhead(pool_);
    if (part->readHeader() != 0) throw RuntimeError(failure("Failed to read", partPath, part->errorText()));

    // A region is kept or dropped as a whole, decided at its first record:
    // at the head of the part, a region on the previous part's last contig
    // that starts before that part's regions ended is already written.
    std::set<std::pair<uint32_t, uint32_t>> dropped, kept;
    bool head = true;
    int32_t tid = -2;
    uint32_t end = 0;
    bam1_t* b = nullptr;
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(nullptr, bam_destroy);
    for (;;) {
        const int rc = part->read(&b);
        // read() may reuse or replace the record, so the old pointer is given up without
        // destroying it before the returned one is owned.
        owned.release();
        owned.reset(b);
        if (rc == 0) break;
        if (rc < 0) throw RuntimeError(failure("Failed to read", partPath, part->errorText()));
        uint32_t rs = 0, re = 0;
        if (!regionOf(b, rs, re))
            throw RuntimeError(partPath + ": haplotype BAM record " + bam_qname(b) + " has no region tag ZH");
        // Tracks the furthest region end on the current contig, dropped regions included, and
        // starts over when the contig changes.
        if (b->tid != tid) {
            tid = b->tid;
            end = re;
        } else {
            end = std::max(end, re);
        }
        const std::pair<uint32_t, uint32_t> region{rs, re};
        // Records of overlapping regions interleave by position, so both sets are needed to hold
        // each region to its first decision.
        if (dropped.count(region)) continue;
        if (!kept.count(region)) {
            if (head && b->tid == lastTid && rs < lastEnd) {
                dropped.insert(region);
                continue;
            }
            if (b->tid == lastTid) head = false;
            kept.insert(region);
        }
        writeOne(b);
    }
    // An empty part leaves the bounds alone. On the same contig the larger end wins: 5000 stays
    // after a part that ended at 4800.
    if (tid != -2) {
        lastEnd = tid == lastTid ? std::max(lastEnd, end) : end;
        lastTid = tid;
    }
    (void)part->close();
    // The reader is destroyed before its file is removed.
    part.reset();
    std::remove(partPath.c_str());
    forgetCreated(partPath);
}
