/*
 * Builds a BAM index from coordinate-sorted records. Each added record either extends the open
 * chunk of its bin or closes that chunk and opens another, while the linear windows it overlaps
 * keep the first offset seen; finish closes what is still open, joins neighbouring chunks and
 * fills empty windows. A builder either writes straight into a BamIndex or owns arrays for a range
 * of contigs that merge later adds, with an offset shift, to another builder. Parts must be merged
 * in file order, since sort checks and chunk joining compare against the last state. The last
 * function drives a builder over a whole BAM file.
 */
#include "readdata/bam/BamIndexHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/bamimpl.h"

namespace {

constexpr int kStatsBin = BamIndex::kStatsBin;

// The environment is read once, on the first call; setting the variable later has no effect.
bool dumpAdds()
{
    static const bool on = std::getenv("bam_index_dump") != nullptr;
    return on;
}

bool noStatsBin() { return bgzfDisableBamMaxBin(); }

} // namespace

// Borrows the index's own arrays, so index.bins and index.linear must already hold n_ref entries
// and must not be resized while the builder lives.
BamIndexHelper::BamIndexHelper(BamIndex& index, uint64_t startOffset, bool toIndex)
    : baseTid(0), nContigs(index.n_ref), saveOff(startOffset), lastOff(startOffset), offBeg(startOffset),
      offEnd(startOffset), posBase(0)
{
    // With toIndex the count of unplaced records continues from the index's value and is written
    // back by the destructor; otherwise the caller keeps that count itself.
    if (toIndex) {
        nNoCoor = index.n_no_coor;
        noCoorTarget = &index.n_no_coor;
    }
    bins = index.bins.data();
    linear = index.linear.data();
}

// A builder for contigs base to base + n - 1 with arrays of its own. At least one element is
// allocated even for n = 0, because merge reads element 0 of a part directly.
BamIndexHelper::BamIndexHelper(int base, int n, int pb) : baseTid(base), nContigs(n), posBase(pb), owns(1)
{
    bins = new std::map<int, std::vector<BamChunk>>[static_cast<size_t>(std::max(n, 1))];
    linear = new std::vector<uint64_t>[static_cast<size_t>(std::max(n, 1))];
}

BamIndexHelper::~BamIndexHelper()
{
    if (owns) {
        delete[] bins;
        delete[] linear;
    }
    if (noCoorTarget) *noCoorTarget = nNoCoor;
}

// Array position of a contig: with baseTid 5 and nContigs 1, contig 5 gives 0 and any other contig
// throws.
int BamIndexHelper::slot(int tid) const
{
    int s = tid - baseTid;
    // A part builder covers one contig; anything else is a caller's mistake
    // that must not write outside the arrays.
    if (s < 0 || s >= nContigs)
        throw RuntimeError(format_message("Failed to add read to bam index: refID %d is outside the %d contig(s) from refID %d\n",
                                          tid, nContigs, baseTid));
    return s;
}

// A chunk that would start and end at the same offset still has to cover its
// record, hence the one extra byte.
void BamIndexHelper::addChunk(std::vector<BamChunk>& chunks, uint64_t beg, uint64_t end, uint64_t lastOff)
{
    chunks.push_back({beg, end == lastOff ? end + 1 : end});
}

int BamIndexHelper::bi_add(int tid, int pos, int end, int flag, uint64_t offset, const char* name)
{
    if (dumpAdds())
        std::fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, pos, end, flag, static_cast<long long>(offset));
    const bool unmapped = (flag & 0x4) != 0;
    return add(tid, pos, end, offset, name ? name : "", unmapped ? 0 : 1, unmapped ? 1 : 0);
}

// Adds several records as one step: pos to end is their common span, offset the place of the
// first, and the two counts go into the contig's statistics. The whole run gets the single bin of
// that span.
int BamIndexHelper::addRun(int tid, int pos, int end, uint64_t offset, uint64_t mapped, uint64_t unmapped)
{
    if (dumpAdds())
        std::fprintf(stderr, "bi_add: %d %d %d run %llu/%llu %lld\n", tid, pos, end,
                     static_cast<unsigned long long>(mapped), static_cast<unsigned long long>(unmapped),
                     static_cast<long long>(offset));
    return add(tid, pos, end, offset, "", mapped, unmapped);
}

// Returns 0 for a record filed normally, -2 for one outside the binning scheme, and -1 when an
// unplaced record opens a new bin, as the first one after placed records does. Records out of
// order throw.
int BamIndexHelper::add(int tid, int pos, int end, uint64_t offset, const char* name, uint64_t mapped,
                        uint64_t unmapped)
{
    if (tid < 0) {
        nNoCoor += mapped + unmapped;
        if (firstNoCoorOff == kUnset) firstNoCoorOff = offset;
    }
    const int bin = bam_reg2bin(static_cast<uint32_t>(pos), static_cast<uint32_t>(end)) & 0xFFFF;
    if (bin >= kStatsBin) {
        std::fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", name, tid,
                     static_cast<unsigned>(pos + 1), static_cast<unsigned>(end));
        return -2;
    }
    // Unplaced records sort last; a placed one after them would file its
    // predecessor's chunk under contig -1.
    if (tid >= 0 && saveTid < 0 && saveBin != -1)
        throw RuntimeError(format_message("Read %s is not sorted: refID %d > refID %d\n", name, -1, tid));
    // Resetting lastBin makes the bin test below succeed even if the new contig starts in the same
    // bin number as the old one ended, so chunks never run across contigs. The second condition
    // catches the step from placed to unplaced records, where tid falls to a negative value.
    if (lastTid < tid || (tid < 0 && lastTid >= 0)) {
        lastTid = tid;
        lastBin = -1;
        firstBin = -1;
    } else if (tid >= 0 && lastTid > tid) {
        throw RuntimeError(format_message("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
    } else if (tid >= 0 && lastPos > pos) {
        throw RuntimeError(format_message("Read %s is not sorted: %u > %u on refID %d\n", name,
                                          static_cast<unsigned>(lastPos), static_cast<unsigned>(pos), tid));
    }
    if (firstBin == -1) firstBin = bin;

    if (tid >= 0) {
        auto& lin = linear[slot(tid)];
        // Windows are 16384 bases wide and end is exclusive, hence end - 1: with posBase 0, a
        // record from 16000 to 40000 touches windows 0 to 2.
        const int b = (pos - posBase) >> 14;
        const int e = (end - 1 - posBase) >> 14;
        if (e >= 0) {
            if (static_cast<int64_t>(lin.size()) < int64_t(e) + 1) lin.resize(static_cast<size_t>(e) + 1, kUnset);
            // Input is sorted, so the first record to reach a window has the lowest offset and
            // later ones must not replace it. The start is clamped because a record can begin
            // before posBase.
            for (int w = std::max(b, 0); w <= e; ++w)
                if (lin[static_cast<size_t>(w)] == kUnset) lin[static_cast<size_t>(w)] = offset;
        }
    }

    // While the bin stays the same the chunk just grows. On a change, the start of this record is
    // the end of the previous chunk, which is filed under the saved contig and bin.
    if (bin != lastBin) {
        if (saveBin != -1) addChunk(bins[slot(saveTid)][saveBin], saveOff, offset, lastOff);
        // A lastBin of -1 with a saved contig means that contig is complete. Its statistics are
        // two entries: the offset range, then the counts stored as a pair, so 40 mapped and 2
        // unmapped records become {40, 2}.
        if (lastBin == -1 && saveTid != -1) {
            offEnd = offset;
            if (!noStatsBin()) {
                auto& stats = bins[slot(saveTid)][kStatsBin];
                addChunk(stats, offBeg, offset, lastOff);
                stats.push_back({nMapped, nUnmapped});
            }
            nMapped = nUnmapped = 0;
            offBeg = offEnd;
        }
        // For an unplaced record saveTid becomes negative while saveBin is set; that combination
        // is how a later placed record is recognised as unsorted, and it leaves finish no chunk to
        // close.
        saveOff = lastOff = offset;
        lastBin = saveBin = bin;
        saveTid = tid;
        if (tid < 0) return -1;
    }
    nMapped += mapped;
    nUnmapped += unmapped;
    lastPos = pos;
    lastOff = offset;
    return 0;
}

// Closes the open chunk at endOffset. With partial set it stops there, leaving chunks unjoined and
// windows unset so that merge can still tell which are empty. With endOffset unset and partial 0
// the closing is skipped and just the tidying runs.
void BamIndexHelper::finish(uint64_t endOffset, int partial)
{
    if (!(endOffset == kUnset && partial == 0)) {
        // Placed data ends where the first unplaced record starts, if there was one.
        const uint64_t d = firstNoCoorOff != kUnset ? firstNoCoorOff : endOffset;
        if (saveTid >= 0) {
            const int s = slot(saveTid);
            bins[s][saveBin].push_back({saveOff, d});
            if (!noStatsBin()) {
                auto& stats = bins[s][kStatsBin];
                stats.push_back({offBeg, d});
                stats.push_back({nMapped, nUnmapped});
            }
            // Closed: a second finish must not add the chunk again.
            saveTid = -1;
            saveBin = -1;
        } else if (lastTid >= 0 && !noStatsBin()) {
            // Only merges fed this builder: the last part's chunks end where
            // the next data (unplaced records or the end) starts.
            auto& map = bins[slot(lastTid)];
            auto stats = map.find(kStatsBin);
            if (stats != map.end() && !stats->second.empty()) stats->second.front().end = d;
            auto last = map.find(lastBin);
            if (last != map.end() && !last->second.empty()) last->second.back().end = d;
        }
        if (partial) return;
    }
    for (int t = 0; t < nContigs; ++t) {
        for (auto& [bin, chunks] : bins[t]) {
            // The statistics bin is left alone because its second entry holds counts, which must
            // not be joined as if they were offsets.
            if (bin == kStatsBin || chunks.empty()) continue;
            size_t k = 0;
            for (size_t i = 1; i < chunks.size(); ++i) {
                // The upper 48 bits of a virtual offset locate the compressed block. A chunk
                // ending at 0x50010 and the next starting at 0x50200 share block 5, so they become
                // one; k is the last chunk kept and the list is compacted in place.
                if (chunks[i].beg >> 16 == chunks[k].end >> 16)
                    chunks[k].end = chunks[i].end;
                else
                    chunks[++k] = chunks[i];
            }
            chunks.resize(k + 1);
        }
        auto& lin = linear[t];
        // An empty window takes the value before it, so going upwards matters: unset, 700, unset,
        // 900 becomes 0, 700, 700, 900.
        for (size_t i = 0; i < lin.size(); ++i)
            if (lin[i] == kUnset) lin[i] = i == 0 ? 0 : lin[i - 1];
    }
}

// Adds a part covering one contig, with shift added to its offsets. The part must have been
// finished first, since its open chunk is not yet in its bins. A negative tid takes over just the
// unplaced count and, if none is known yet, their first offset. Returns the part's last position,
// or 0 for a negative tid.
int BamIndexHelper::merge(BamIndexBaseHelper* base, int tid, uint64_t shift, int minusOneUnset)
{
    auto* part = dynamic_cast<BamIndexHelper*>(base);
    if (!part) throw RuntimeError(format_message("Failed to merge bam index: the part is not a bam index\n"));
    nNoCoor += part->nNoCoor;
    if (tid < 0) {
        if (firstNoCoorOff == kUnset && part->firstNoCoorOff != kUnset) firstNoCoorOff = part->firstNoCoorOff + shift;
        return 0;
    }
    if (lastTid < tid) {
        lastTid = tid;
        lastBin = -1;
    } else if (static_cast<unsigned>(lastTid) > static_cast<unsigned>(tid)) {
        throw RuntimeError(format_message("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
    } else if (lastPos > part->lastPos) {
        throw RuntimeError(format_message("Reads are not sorted: %u > %u on refID %d\n", static_cast<unsigned>(lastPos),
                                          static_cast<unsigned>(part->lastPos), tid));
    }
    const int s = slot(tid);
    const auto& plin = part->linear[0];
    // The part's window 0 is this window of the contig: posBase 32768 gives 2. The two grids line
    // up when posBase is a multiple of 16384.
    const size_t w0 = static_cast<size_t>(std::max(part->posBase, 0) >> 14);
    auto& lin = linear[s];
    if (lin.size() < w0 + plin.size()) lin.resize(w0 + plin.size(), kUnset);
    // A partially finished part still marks empty windows with kUnset; in a fully finished one the
    // leading empty windows hold 0. Neither may be shifted into a false offset.
    const uint64_t unsetMark = minusOneUnset ? kUnset : 0;
    for (size_t j = 0; j < plin.size(); ++j)
        if (lin[w0 + j] == kUnset && plin[j] != unsetMark) lin[w0 + j] = plin[j] + shift;

    auto& map = bins[s];
    for (const auto& [bin, partChunks] : part->bins[0]) {
        std::vector<BamChunk> chunks = partChunks;
        if (bin == kStatsBin) {
            // Just the first statistics entry is an offset range; the second holds counts and must
            // not be shifted.
            if (!chunks.empty()) {
                chunks[0].beg += shift;
                chunks[0].end += shift;
            }
        } else {
            for (BamChunk& c : chunks) {
                c.beg += shift;
                c.end += shift;
            }
        }
        auto& target = map[bin];
        if (bin == kStatsBin && target.size() >= 2 && chunks.size() >= 2) {
            // The contig already has statistics from an earlier part: its range is extended to the
            // new end and the counts are summed.
            target[0].end = chunks[0].end;
            target[1].beg += chunks[1].beg;
            target[1].end += chunks[1].end;
            continue;
        }
        auto from = chunks.begin();
        // A chunk cut at the part boundary becomes one again.
        if (bin == lastBin && bin == part->firstBin && !target.empty() && !chunks.empty()) {
            target.back().end = chunks.front().end;
            ++from;
        }
        target.insert(target.end(), from, chunks.end());
    }
    // Updated after the loop, which needs the previous part's last bin for joining; the next merge
    // and finish rely on these values.
    lastBin = part->lastBin;
    lastPos = part->lastPos;
    return lastPos;
}

// Merges a builder of several contigs by passing each one with bins through a temporary
// single-contig part.
int BamIndexHelper::mergeAll(BamIndexBaseHelper* base, uint64_t shift)
{
    auto* other = dynamic_cast<BamIndexHelper*>(base);
    if (!other) throw RuntimeError(format_message("Failed to merge bam index: the part is not a bam index\n"));
    int r = 0;
    for (int i = 0; i < other->nContigs; ++i) {
        if (other->bins[i].empty()) continue;
        BamIndexHelper tmp(other->baseTid + i, 1, 0);
        tmp.bins[0] = other->bins[i];
        tmp.linear[0] = other->linear[i];
        tmp.lastPos = other->lastPos;
        // The marker argument is 0, so windows holding 0 are taken as empty.
        r = merge(&tmp, other->baseTid + i, shift, 0);
    }
    // Unplaced records are added here once, as the temporary parts are not given the other
    // builder's count.
    if (other->nNoCoor != 0) r = merge(other, -1, shift, 0);
    return r;
}

// Reads the file twice over one handle: placed records go through a builder, then the remaining
// unplaced ones are merely counted. Header and contig lengths are checked before the index is
// cleared, so a failure there leaves it unchanged.
void buildBamIndexFromFile(BamIndex& index, const std::string& bamPath)
{
    BAMImpl in(bamPath);
    in.open("r");
    if (in.readHeader() < 0)
        throw RuntimeError(format_message("Failed to read %s: %s\n", bamPath.c_str(), in.errorText()));
    const bam_header_t* h = in.header();
    bool bad = !contigsFitIndex(h);
    if (bad) throw RuntimeError(format_message("Failed to create bam index, contig length out of range\n"));

    index.clear();
    index.n_ref = h->n_targets;
    index.bins.assign(static_cast<size_t>(index.n_ref), {});
    index.linear.assign(static_cast<size_t>(index.n_ref), {});
    bam1_t* b = nullptr;
    // Holds a reference to the pointer, not a copy, because read sets b later; the record is freed
    // on exceptions too.
    struct Free {
        bam1_t*& b;
        ~Free() { bam_destroy(b); }
    } freeRecord{b};

    // A record's offset is the position before it is read, so tell is called ahead of the first
    // read and again after each record.
    auto offset = static_cast<uint64_t>(in.tell());
    {
        BamIndexHelper builder(index, offset, false);
        int r;
        while ((r = in.read(&b)) > 0) {
            int added = builder.bi_add(b->tid, b->pos, bam_end(b), b->flag, offset, bam_qname(b));
            if (added == -2) throw RuntimeError(format_message("Failed to add read to bam index\n"));
            // The first unplaced record ends indexing. It is counted here because the builder was
            // created without write-back, and offset stays at its start, which is where the placed
            // data ends.
            if (added == -1) {
                ++index.n_no_coor;
                break;
            }
            offset = static_cast<uint64_t>(in.tell());
        }
        if (r < 0 || in.errorCode())
            throw RuntimeError(format_message("Failed to read %s: %s\n", bamPath.c_str(), in.errorText()));
        // offset is where the last placed record ends (the end-of-file
        // block's start when nothing follows), as the writer's index has it.
        builder.finish(offset, 0);
    }
    // Past the first unplaced record, or at the end of the file, a placed record would break the
    // sort order and is refused.
    int r;
    while ((r = in.read(&b)) > 0) {
        if (b->tid >= 0) throw RuntimeError(format_message("Corrupted bam file %s\n", bamPath.c_str()));
        ++index.n_no_coor;
    }
    if (r < 0) throw RuntimeError(format_message("Failed to read %s: %s\n", bamPath.c_str(), in.errorText()));
    (void)in.close();
}
