/*
 * Holds reads in a sorted buffer until no later read can come before them, and pairs them by name
 * while they wait. An added read first looks for its mate in forMateMatching_; if found, both
 * handles exchange mate fields, otherwise the read may be registered to wait. It then enters
 * buffer_, and the front of the buffer is written as far as the floor permits. Each handle in
 * forMateMatching_ is also in buffer_, so an entry must go before its handle is destroyed. A shard
 * starts with reset, continues with addRead and ends with flushAtShardEnd, since reset discards
 * what is still held.
 */
#include "algo/realign/RealignMateFixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/realign/AlignedRead.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

template <class T>
int cmp(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Exclusive end of the read, at least one base past its start, so a read without a reference span
// still counts as one base long.
int32_t readEnd(const Read* r)
{
    return r->end > r->pos ? r->end : r->pos + 1;
}

void removeTag(bam1_t* b, const char tag[2])
{
    if (uint8_t* p = bam_find_tag(b, tag)) bam_delete_tag(b, p);
}

// The 5' end of a mapped read placed at pos.
int64_t fivePrime(const MateFixRead& h)
{
    const Read* r = h.read;
    // The span comes from the read's own alignment and is moved to the handle's position. The end
    // is exclusive, hence the minus one: start 250 and end 300 give 299.
    if (r->flag & BAM_FREVERSE) return int64_t(h.pos) + (readEnd(r) - r->pos) - 1;
    return h.pos;
}

} // namespace

int compareEmitEntries(const MateFixRead& a, const MateFixRead& b)
{
    const Read* x = a.read;
    const Read* y = b.read;
    // The unsigned cast makes a contig of -1 the largest value, so reads without a contig sort
    // last.
    if (int c = cmp(uint32_t(x->tid), uint32_t(y->tid))) return c;
    if (int c = cmp(a.pos, b.pos)) return c;
    if (int c = cmp(x->flag & BAM_FREVERSE, y->flag & BAM_FREVERSE)) return c;
    if (int c = std::strcmp(x->qname, y->qname)) return c < 0 ? -1 : 1;
    if (int c = cmp(x->flag, y->flag)) return c;
    if (int c = cmp(x->mapq, y->mapq)) return c;
    if (int c = cmp(uint32_t(x->mtid), uint32_t(y->mtid))) return c;
    if (int c = cmp(a.mpos, b.mpos)) return c;
    if (int c = cmp(a.isize, b.isize)) return c;
    return cmp(a.bin, b.bin);
}

int compareEmitEntriesFull(const MateFixRead& a, const MateFixRead& b)
{
    if (int c = compareEmitEntries(a, b)) return c;
    Read* x = a.read;
    Read* y = b.read;
    const int64_t lx = 4 * int64_t(x->n_cigar) + (x->l_qseq + 1) / 2 + x->l_qseq;
    const int64_t ly = 4 * int64_t(y->n_cigar) + (y->l_qseq + 1) / 2 + y->l_qseq;
    if (int c = cmp(lx, ly)) return c;
    if (int c = std::memcmp(x->cigar, y->cigar, 4 * size_t(x->n_cigar))) return c < 0 ? -1 : 1;
    if (int c = std::memcmp(x->getBases(), y->getBases(), size_t(x->l_qseq))) return c < 0 ? -1 : 1;
    if (int c = std::memcmp(x->quals, y->quals, size_t(x->l_qseq))) return c < 0 ? -1 : 1;
    return 0;
}

int32_t computeInsertSize(const MateFixRead& a, const MateFixRead& b)
{
    if ((a.read->flag & BAM_FUNMAP) || (b.read->flag & BAM_FUNMAP) || a.read->tid != b.read->tid) return 0;
    const int64_t p = fivePrime(a), q = fivePrime(b);
    // Both ends are counted and the sign tells whether b's end lies after a's. Ends at 100 and 299
    // give 200, and the reverse order gives -200.
    return int32_t(q >= p ? q - p + 1 : q - p - 1);
}

void setMateInfo(MateFixRead& a, MateFixRead& b)
{
    a.mateFlags |= MateFixRead::kMateSet;
    b.mateFlags |= MateFixRead::kMateSet;
    const bool aUnmapped = a.read->flag & BAM_FUNMAP, bUnmapped = b.read->flag & BAM_FUNMAP;
    // With neither read mapped there is no position to share, so only the flags change.
    if (aUnmapped && bUnmapped) {
        a.mateFlags |= MateFixRead::kMateUnmapped;
        b.mateFlags |= MateFixRead::kMateUnmapped;
        return;
    }
    // An unmapped read sits at its mapped mate's position.
    auto place = [](MateFixRead& unmapped, MateFixRead& mapped) {
        // Only the unmapped read gets a new position and bin; the mapped one keeps its place and
        // receives no mate CIGAR.
        unmapped.pos = unmapped.mpos = mapped.pos;
        mapped.mpos = mapped.pos;
        const int32_t span = readEnd(unmapped.read) - unmapped.read->pos;
        unmapped.bin = uint16_t(bam_reg2bin(uint32_t(mapped.pos), uint32_t(mapped.pos + std::max(span, 1))));
        unmapped.mateCigar = cigarToString(mapped.read->n_cigar, mapped.read->cigar);
        unmapped.mateMapq = mapped.read->mapq;
        mapped.mateFlags |= MateFixRead::kMateUnmapped;
    };
    if (aUnmapped) {
        place(a, b);
    } else if (bUnmapped) {
        place(b, a);
    } else {
        a.mpos = b.pos;
        b.mpos = a.pos;
        a.mateCigar = cigarToString(b.read->n_cigar, b.read->cigar);
        b.mateCigar = cigarToString(a.read->n_cigar, a.read->cigar);
        a.mateMapq = b.read->mapq;
        b.mateMapq = a.read->mapq;
    }
    const int32_t isize = computeInsertSize(a, b);
    a.isize = isize;
    // The two records of a pair carry the same size with opposite signs.
    b.isize = -isize;
}

RealignMateFixer::RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t maxMove, size_t bufferLimit)
    : sink_(std::move(sink)), maxInsertSize_(maxInsertSize), maxMove_(maxMove), bufferLimit_(bufferLimit)
{
}

RealignMateFixer::~RealignMateFixer()
{
    // Handles still held are destroyed here without reaching the sink.
    reset(0, 0);
    std::free(scratch_.data);
}

void RealignMateFixer::destroy(MateFixRead* h)
{
    if (h->owned) delete h->read;
    delete h;
}

// Replaces a view of the cache's read with a private copy of equal content, so the handle's sort
// keys stay the same and it may remain in buffer_ meanwhile. If building the copy throws, the
// handle is unchanged and the temporary record is freed.
void RealignMateFixer::detach(MateFixRead* h)
{
    if (h->owned) return;
    bam1_t copy{};
    h->read->toBam(&copy);
    Read* own = nullptr;
    try {
        own = new BAMRead(&copy, h->read->source, 0);
    } catch (...) {
        std::free(copy.data);
        throw;
    }
    std::free(copy.data);
    h->read = own;
    h->owned = true;
}

void RealignMateFixer::reset(uint32_t shardStart, uint32_t shardEnd)
{
    for (MateFixRead* h : buffer_) destroy(h);
    buffer_.clear();
    forMateMatching_.clear();
    shardStart_ = shardStart;
    shardEnd_ = shardEnd;
    arrivals_ = 0;
}

uint32_t RealignMateFixer::firstHeld() const
{
    if (buffer_.empty()) return UINT32_MAX;
    // A position of -1 is reported as 0, because the unsigned result could not hold it.
    return uint32_t(std::max((*buffer_.begin())->pos, 0));
}

void printEntryRow(FILE* out, const MateFixRead& h)
{
    printReadRow(out, h.read, h.pos, h.mpos, h.isize);
}

void RealignMateFixer::traceRow(const char* label, const MateFixRead& h)
{
    std::fputs(label, trace);
    printEntryRow(trace, h);
    std::fputs("\n", trace);
}

void RealignMateFixer::addRead(MateFixRead* h, int64_t floor, bool canFlush)
{
    // The number must be set before the handle enters buffer_: two reads equal in every other key
    // would otherwise count as one element, and the set would refuse the second.
    h->arrival = arrivals_++;
    const Read* r = h->read;
    if (trace) {
        std::fputs("addRead for read:", trace);
        printEntryRow(trace, *h);
        std::fprintf(trace, "\n isModified:%c canFlush:%c\n", h->owned ? 't' : 'f', canFlush ? 't' : 'f');
    }
    // Secondary and supplementary records share the name of their primary, so they stay out of the
    // matching and cannot be taken for the mate.
    if (maxInsertSize_ > 0 && (r->flag & BAM_FPAIRED) && !(r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) {
        auto found = forMateMatching_.find(r->qname);
        if (found != forMateMatching_.end()) {
            MateFixRead* m = found->second;
            forMateMatching_.erase(found);
            const bool bothUnmapped = (r->flag & BAM_FUNMAP) && (m->read->flag & BAM_FUNMAP);
            if (trace) {
                std::fputs("mate read:", trace);
                printEntryRow(trace, *m);
                std::fprintf(trace, "\n isModified:%c\n", m->owned ? 't' : 'f');
                std::fprintf(trace, "doNotFixMates:%c\n", bothUnmapped ? 't' : 'f');
            }
            if (!bothUnmapped) {
                // The mate's sort keys change: take it out while they do.
                buffer_.erase(m);
                const int32_t mPos = m->pos, hPos = h->pos;
                setMateInfo(*m, *h);
                // A read moved with its mate no longer starts where the
                // cache's read does, which the cache's release relies on.
                if (m->pos != mPos) detach(m);
                if (h->pos != hPos) detach(h);
                buffer_.insert(m);
                if (trace) {
                    std::fprintf(trace, "reQueueMate:%c\n", m->pos != mPos ? 't' : 'f');
                    traceRow("insert mate to bamOutputBuff:", *m);
                }
            }
            if (trace) std::fprintf(trace, "forMateMatching.erase (B): %s\n", r->qname);
        } else if (!((r->flag & BAM_FUNMAP) && (r->flag & BAM_FMUNMAP)) &&
                   ((r->flag & BAM_FMUNMAP) || r->mtid == r->tid) && r->isize >= -maxInsertSize_ &&
                   r->isize <= maxInsertSize_) {
            forMateMatching_[r->qname] = h;
            if (trace) std::fprintf(trace, "forMateMatching add (D): %s\n", r->qname);
        }
    }
    // Inserted only now, since pairing may have changed the position and other sort keys.
    buffer_.insert(h);
    if (trace) traceRow("insert read to bamOutputBuff:", *h);
    release(floor);
    if (trace) std::fputs("Done add Read\n", trace);
}

void RealignMateFixer::release(int64_t floor)
{
    // Later reads start at floor or after, and move left by at most maxMove.
    const int64_t limit = floor - maxMove_;
    // With floor 1000 and maxMove_ 200, a later read could still land at 800, so only reads before
    // 800 may leave. The buffer is sorted, so the first read that must stay holds back all behind
    // it.
    while (!buffer_.empty()) {
        MateFixRead* f = *buffer_.begin();
        if (f->pos >= limit) {
            if (trace) traceRow("stop emit read:", *f);
            break;
        }
        auto entry = forMateMatching_.end();
        if (maxInsertSize_ > 0) {
            entry = forMateMatching_.find(f->read->qname);
            // The name may be registered for another handle, such as the mate of a secondary
            // record; only f's own entry means that f is waiting.
            if (entry != forMateMatching_.end() && entry->second != f) entry = forMateMatching_.end();
        }
        // Its mate may still come while it starts at or after floor.
        if (entry != forMateMatching_.end() && f->mpos >= floor && buffer_.size() <= bufferLimit_) {
            if (trace) traceRow("stop emit read:", *f);
            break;
        }
        if (entry != forMateMatching_.end()) {
            if (trace) std::fprintf(trace, "forMateMatching.erase (E): %s\n", f->read->qname);
            // writeOut destroys f, so the entry would be left pointing at freed memory. A mate
            // arriving later finds no entry and is treated as the first of its pair.
            forMateMatching_.erase(entry);
        }
        buffer_.erase(buffer_.begin());
        if (trace) traceRow("emit read:", *f);
        writeOut(f);
    }
}

void RealignMateFixer::detachBefore(uint32_t keep)
{
    for (MateFixRead* h : buffer_) {
        // The buffer is ordered by position within a contig, so the scan can stop at the first
        // read at or after keep. Negative positions do not stop it.
        if (h->pos >= 0 && uint32_t(h->pos) >= keep) break;
        // A read reaching past keep remains a view. With keep 500, a read over 380 to 480 is
        // copied and one over 420 to 520 is not.
        if (!h->owned && uint32_t(readEnd(h->read)) <= keep) detach(h);
    }
}

void RealignMateFixer::writeOut(MateFixRead* h)
{
    // The handle's final position decides, not the one in the read. A read outside the shard is
    // not written, but its handle is still destroyed below.
    if (h->pos >= 0 && uint32_t(h->pos) >= shardStart_ && uint32_t(h->pos) < shardEnd_) {
        if (trace) traceRow("writeOut read:", *h);
        bam1_t* b = &scratch_;
        h->read->toBam(b);
        // Without a mate match the record keeps the mate fields and tags it came with.
        if (h->mateFlags & MateFixRead::kMateSet) {
            b->pos = h->pos;
            b->mpos = h->mpos;
            b->isize = h->isize;
            b->bin = h->bin;
            // Writers take the cached end as the record's reference span.
            b->end = b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
            if (b->end <= b->pos) b->end = b->pos + 1;
            // The old tag is removed first so that the record does not end up with two. The
            // appended length includes the terminating zero that a Z tag needs.
            removeTag(b, "MC");
            if (!h->mateCigar.empty())
                bam_append_tag(b, "MC", 'Z', int(h->mateCigar.size() + 1),
                               reinterpret_cast<const uint8_t*>(h->mateCigar.c_str()));
            removeTag(b, "MQ");
            if (!(h->mateFlags & MateFixRead::kMateUnmapped)) bam_append_tag(b, "MQ", 'C', 1, &h->mateMapq);
        }
        bam_remove_pg_tag(b);
        // The record lives in scratch_, which the next write reuses, so the sink must be done with
        // it when it returns.
        sink_(b);
    }
    destroy(h);
}

void RealignMateFixer::flushAtShardEnd()
{
    if (trace) {
        std::fputs("flush at shard end\n", trace);
        for (const auto& entry : forMateMatching_)
            std::fprintf(trace, "forMateMatching.erase (C): %s\n", entry.first.c_str());
    }
    // Cleared before the loop, which destroys the handles these entries point to. Reads still
    // waiting for a mate are written as they are.
    forMateMatching_.clear();
    while (!buffer_.empty()) {
        MateFixRead* f = *buffer_.begin();
        buffer_.erase(buffer_.begin());
        if (trace) traceRow("flush read:", *f);
        writeOut(f);
    }
}
