/*
 * Counts how often sequenced bases disagree with the reference, per read group, by quality,
 * context and cycle, for mismatches, insertions and deletions. Each read becomes a short operation
 * list, has known sites masked and its differences marked. If it has any, a banded hidden Markov
 * model rates how surely each base is aligned, and uncertain errors are spread over their
 * neighbours. With a multi-lane kernel a range is walked twice: to gather model jobs, then to
 * count. Work buffers are members reused between reads, so concurrent counting needs separate
 * objects, merged later. The cycle limit must be set before counting starts.
 */
#include "algo/qcal/RecalTables.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// The most band cells (query length x band row) a read may have to run in
// a lane batch: bounds a batch's work to a few megabytes. Cells of a 150-bp
// read: about 2,500; longer reads run alone.
constexpr int64_t kMaxLaneCells = int64_t(1) << 16;

// Half the BAQ band: how far the window reaches beyond the alignment.
constexpr int32_t kBaqHalfBand = 7 / 2;

// The BAQ model's base letters: a, c, g, t (either case) and n for the rest.
struct BaqCodes {
    uint8_t code[256];
    BaqCodes()
    {
        std::memset(code, 4, sizeof code);
        const char* u = "ACGT";
        const char* l = "acgt";
        for (int i = 0; i < 4; ++i) code[uint8_t(u[i])] = code[uint8_t(l[i])] = uint8_t(i);
    }
};
const BaqCodes kBaqCodes;

// Far from the alignment the model's probabilities underflow into
// subnormal numbers, which cost a hundred times an ordinary operation; they
// are flushed to zero while the model runs (the flags are restored after).
class FlushSubnormals {
public:
#if defined(__SSE__)
    // 0x8040 sets two bits of the SSE control register: flush results to zero and treat subnormal
    // inputs as zero. The register belongs to the thread, so the object must be a named local that
    // lives as long as the arithmetic it covers. Without SSE the class does nothing.
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

template <class T>
void growTo(std::vector<T>& v, size_t n)
{
    // Only grows, so a buffer reused from read to read soon stops allocating. Old contents
    // survive, which means callers must clear what they need cleared, and a resize invalidates
    // pointers taken earlier.
    if (v.size() < n) v.resize(std::max(n, v.size() * 2));
}

// growTo that never doubles past ceiling (n itself may pass it).
template <class T>
void growTo(std::vector<T>& v, size_t n, size_t ceiling)
{
    // With size 600, n 700 and ceiling 1000, doubling would give 1200, so the size becomes 1000;
    // with n 1100 it becomes 1100.
    if (v.size() < n) v.resize(std::max(n, std::min(v.size() * 2, ceiling)));
}

// The rule of every form: never advise a --cycle_val_max the option refuses.
std::string cycleLimitText(const Read* read, int32_t cycles, int32_t limit, const std::string* table)
{
    // Tells whether a larger limit could admit this read at all. The texts below split on it,
    // because above kQCalMaxCycleLimit the only way out is to filter the read.
    const bool raisable = cycles <= kQCalMaxCycleLimit;
    if (!read) {
        if (raisable)
            return format_message("cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max "
                                  "argument to increase the maximum allowed value, which will increase the memory "
                                  "consumption",
                                  cycles, limit);
        return format_message("cycle %d exceeding the maximum allowed: %d; --cycle_val_max takes at most %d: leave "
                              "longer reads out with --read_filter ReadLengthFilter,max_read_len=%d and use "
                              "--cycle_val_max %d",
                              cycles, limit, kQCalMaxCycleLimit, kQCalMaxCycleLimit, kQCalMaxCycleLimit);
    }
    // The message must be buildable for a read with no name, no header or an out-of-range contig,
    // so each missing part becomes empty text instead of a null dereference.
    const char* name = read->qname ? read->qname : "";
    const char* contig = "";
    if (read->source && read->source->header && read->tid >= 0 &&
        size_t(read->tid) < read->source->header->contigs.size())
        contig = read->source->header->contigs[size_t(read->tid)].name;
    // Positions are 0-based in the read and 1-based in the message.
    const int pos = read->pos + 1;
    if (table) {
        // Applying: the table's counts end at its limit, so the fix is a new
        // table or leaving the longer reads out of this run.
        if (raisable)
            return format_message("cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max "
                                  "argument to increase the maximum allowed value, which will increase the memory "
                                  "consumption (read %s at %s:%d; the recalibration table %s was made with "
                                  "--cycle_val_max %d: make it again with QualCal --cycle_val_max %d or more, or "
                                  "leave longer reads out with --read_filter ReadLengthFilter,max_read_len=%d "
                                  "before -q or QualCalFilter, as filters run in the order given)",
                                  cycles, limit, name, contig, pos, table->c_str(), limit, cycles, limit);
        return format_message("cycle %d exceeding the maximum allowed: %d (read %s at %s:%d; the recalibration table "
                              "%s was made with --cycle_val_max %d); --cycle_val_max takes at most %d: leave longer "
                              "reads out with --read_filter ReadLengthFilter,max_read_len=%d before -q or "
                              "QualCalFilter, as filters run in the order given",
                              cycles, limit, name, contig, pos, table->c_str(), limit, kQCalMaxCycleLimit, limit);
    }
    if (raisable)
        return format_message("cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument "
                              "to increase the maximum allowed value, which will increase the memory consumption "
                              "(read %s at %s:%d needs --cycle_val_max %d or more)",
                              cycles, limit, name, contig, pos, cycles);
    return format_message("cycle %d exceeding the maximum allowed: %d (read %s at %s:%d); --cycle_val_max takes at "
                          "most %d: leave longer reads out with --read_filter ReadLengthFilter,max_read_len=%d "
                          "and use --cycle_val_max %d",
                          cycles, limit, name, contig, pos, kQCalMaxCycleLimit, kQCalMaxCycleLimit,
                          kQCalMaxCycleLimit);
}

} // namespace

CycleLimitError::CycleLimitError(const Read* read, int32_t cycles, int32_t limit)
    : InvalidArgument(cycleLimitText(read, cycles, limit, nullptr))
{
}

CycleLimitError::CycleLimitError(const Read* read, int32_t cycles, int32_t limit, const std::string& table)
    : InvalidArgument(cycleLimitText(read, cycles, limit, &table))
{
}

RecalTables::RecalTables() { initDerived(); }

RecalTables::~RecalTables() = default;

// Recomputes all that depends on args: model constants, cycle range and the size and offset of
// each block of cells. It must run again whenever args change, and only while no cell array
// exists, since arrays are allocated and indexed by these sizes.
void RecalTables::initDerived()
{
    baqGapOpen = 1e-4;
    baqGapExtension = 0.1;
    baqBand = 7;
    baqMinBaseQuality = 4;
    for (int q = 0; q < kQCalQualityCells; ++q) {
        // Qualities below 4 are treated as 4, so a base never gets a near-certain error rate. The
        // error is shared by the three other letters: quality 20 gives e = 0.01, about 0.0033 for
        // one given mismatch and 0.99 for a match.
        const double e = std::pow(10.0, -std::max(q, 4) / 10.0);
        emission_[q][0] = e * 0.33333333333;
        emission_[q][1] = 1.0 - e;
    }
    // A context of k bases has 4^k codes, and one more slot follows them. For k = 2 that is 17
    // slots per quality. addReadEventCounts uses the same stride, so the two formulas must change
    // together.
    mismatchContextCells_ = int64_t(kQCalQualityCells) * ((int64_t(1) << (2 * args.mismatches_context_size)) + 1);
    indelContextCells_ = int64_t(kQCalQualityCells) * ((int64_t(1) << (2 * args.indels_context_size)) + 1);
    const int32_t M = args.maximum_cycle_value;
    if (M > 0) {
        smallestCycle_ = -M;
        largestCycle_ = M;
        // The cycles -M to M take 2M + 1 slots and the last slot is the one countAlignedRead
        // passes as other. M = 500 gives 1002 slots, with other at 1001.
        cycleSlots_ = 2 * M + 2;
    } else {
        // Without a positive limit the cycle range is empty (largest below smallest) and the
        // single slot left is the other slot, number 0.
        smallestCycle_ = 0;
        largestCycle_ = -1;
        cycleSlots_ = 1;
    }
    cycleOffsets_ = makeCycleOffsetTable(M, smallestCycle_, largestCycle_);
    cycleCells_ = int64_t(kQCalQualityCells) * cycleSlots_;
    // One cell for the event's total, one per quality, then the quality by context and quality by
    // cycle tables. Block 0 is for mismatches, 1 for insertions and 2 for deletions; they differ
    // in size only through their context lengths.
    blockSize_[0] = 1 + kQCalQualityCells + mismatchContextCells_ + cycleCells_;
    blockSize_[1] = blockSize_[2] = 1 + kQCalQualityCells + indelContextCells_ + cycleCells_;
    blockOffset_[0] = 0;
    blockOffset_[1] = blockSize_[0];
    blockOffset_[2] = blockSize_[0] + blockSize_[1];
    cellsPerReadGroup_ = blockSize_[0] + blockSize_[1] + blockSize_[2];
    // Bases of quality 5 or less are left out of the counts of all three events.
    minimumCountedQuality = 6;
}

void RecalTables::setMaxCycle(int32_t M)
{
    if (M < 1 || M > kQCalMaxCycleLimit)
        throw InvalidArgument(format_message("the maximum cycle value %d is outside 1..%d", M, kQCalMaxCycleLimit));
    // Asking for the present limit is accepted even after counting began, because the layout stays
    // as it is.
    if (M == args.maximum_cycle_value) return;
    // An allocated array was sized by the old limit and would be indexed wrongly under a new one.
    // Slots stay null until cellArray first needs them, so a non-null slot means counting has
    // begun.
    for (const auto& c : cells)
        if (c) throw RuntimeError(format_message("the maximum cycle value cannot change after counting began"));
    args.maximum_cycle_value = M;
    initDerived();
}

// Makes an empty table with the same read group indices and cycle limit, to be counted into
// separately and merged back by index. Counts are not copied, and neither are keyIndex and
// platformValues, so read groups have to be registered on the source before the copy is taken.
std::unique_ptr<RecalTables> RecalTables::copyLayout() const
{
    auto t = std::make_unique<RecalTables>();
    t->cells.resize(keyIndex.size());
    // The new slots are all null at this point, so the check in setMaxCycle passes.
    t->setMaxCycle(args.maximum_cycle_value);
    t->entries = entries;
    t->keyIds = keyIds;
    t->baqKernel_ = baqKernel_;
    return t;
}

int RecalTables::registerPlatform(const char* pl)
{
    const int p = platformIndex(pl);
    // Platform index 1 is known but handled like an unknown one. The -1 returned ends up in the
    // read group's entry, and countEach skips reads of such groups.
    if (p == -1 || p == 1) {
        std::fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n",
                     pl ? pl : "");
        return -1;
    }
    platformValues[pl] = p;
    return p;
}

// Returns the index of a key, adding it at the end if new. Indices are dense and keep the order of
// first registration; keyIndex, entries and cells must grow together, as the index is used in all
// of them. A repeated key keeps the platform it was first given.
int RecalTables::readGroupKeyIndex(const std::string& key, int platform)
{
    auto it = keyIndex.find(key);
    if (it != keyIndex.end()) return it->second;
    const int n = int(keyIndex.size());
    keyIndex[key] = n;
    entries.resize(size_t(n) + 1);
    entries[size_t(n)] = ReadGroupEntry{platform, key};
    cells.resize(size_t(n) + 1);
    return n;
}

int RecalTables::getRGId(const char* id, const char* pu, const char* pl)
{
    assert(id && "RGName");
    const int p = registerPlatform(pl);
    std::string key;
    // Platform 2 is keyed by the bare id. Others are keyed by platform unit if there is one, so
    // groups sharing a unit share one table: pu X1 gives PUX1, while id a without a unit gives
    // RGa. keyIds records which ids were pooled under each such key.
    if (p == 2) {
        key = id;
    } else {
        key = pu ? std::string("PU") + pu : std::string("RG") + id;
        keyIds[key].push_back(id);
    }
    return readGroupKeyIndex(key, p);
}

// Builds the key by the same rule as getRGId but registers nothing; the two must be changed
// together or lookups will miss. Returns -1 for a key not in the table. A platform that was never
// registered follows the PU or RG form.
int RecalTables::lookupRGId(const char* id, const char* pu, const char* pl) const
{
    assert(id && "RGName");
    std::string key;
    auto pv = pl ? platformValues.find(pl) : platformValues.end();
    if (pv != platformValues.end() && pv->second == 2)
        key = id;
    else
        key = pu ? std::string("PU") + pu : std::string("RG") + id;
    auto it = keyIndex.find(key);
    return it == keyIndex.end() ? -1 : it->second;
}

// Allocates a read group's array on first use, so groups without counted reads cost no memory and
// keep a null slot, which mergeArrays and setMaxCycle rely on.
QCalDataUnit* RecalTables::cellArray(int index)
{
    auto& slot = cells[size_t(index)];
    if (!slot) slot.reset(new QCalDataUnit[size_t(cellsPerReadGroup_)]);
    return slot.get();
}

// Adds arrays into this table by read group index and empties them. Where this table has no array
// yet, the other's is taken over whole, which saves an allocation and a pass over the cells;
// otherwise cells are added and the source is freed at once.
void RecalTables::mergeArrays(std::vector<std::unique_ptr<QCalDataUnit[]>>& arrays)
{
    if (arrays.size() < cells.size())
        throw RuntimeError(format_message("cannot merge a table of %zu read groups into one of %zu", arrays.size(),
                                          cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!arrays[i]) continue;
        if (!cells[i]) {
            cells[i] = std::move(arrays[i]);
            continue;
        }
        QCalDataUnit* to = cells[i].get();
        const QCalDataUnit* from = arrays[i].get();
        for (int64_t c = 0; c < cellsPerReadGroup_; ++c) {
            to[c].observations += from[c].observations;
            to[c].errors += from[c].errors;
        }
        arrays[i].reset();
    }
}

void RecalTables::merge(RecalTables& other)
{
    // Cells are added by position, so both tables need the same layout. Equal size is what is
    // compared.
    if (other.cellsPerReadGroup_ != cellsPerReadGroup_)
        throw RuntimeError(format_message("cannot merge count tables of different layouts"));
    mergeArrays(other.cells);
}

// ---------------------------------------------------------------------------
// Read preparation and known sites

void RecalTables::prepareRead(Read* read, int32_t C, QCalOpList& ops, PreparedRead& out)
{
    // Turns the alignment into kind and length pairs in ops and fills out with the range they
    // cover. A read that cannot be used returns early, leaving out in its initial state. The part
    // of a read cut off by the fragment window is removed, whereas a true soft clip stays as an
    // entry.
    out = PreparedRead{};
    if (read->pos < 0 || read->n_cigar <= 0 || read->l_qseq <= 0 || read->end <= read->pos) return;
    int32_t ws = read->pos, we = read->end;
    // Flag bits 1, 4 and 8 mean paired, unmapped and mate unmapped, so (flag & 0xD) == 1 asks for
    // a pair with both reads mapped. Bits 0x10 and 0x20 are the strands of read and mate, which
    // must differ.
    const uint16_t flag = read->flag;
    // Bases beyond the fragment's end are adaptor.
    if (read->isize != 0 && (flag & 0xD) == 1 && bool(flag & 0x10) != bool(flag & 0x20)) {
        if (flag & 0x10) {
            // A reverse read cannot start before its mate does: with the read at 90 and the mate
            // at 100, positions 90 to 99 are cut.
            if (int64_t(read->end) > int64_t(read->mpos) + 1) ws = std::max(ws, read->mpos);
        } else if (int64_t(read->mpos) + read->isize >= read->pos) {
            // A forward read ends where the fragment does: position 100, end 200 and insert size
            // 60 give a window end of 160. The sums are done in 64 bits so that extreme positions
            // cannot overflow.
            we = int32_t(std::min<int64_t>(we, int64_t(read->pos) + std::llabs(int64_t(read->isize))));
        }
    }
    if (ws >= we) return;
    // push does not test bounds. Each segment adds at most two entries (a gap or clip, then
    // itself) and the end adds one more, so this size must be reserved first.
    growTo(ops.kinds, size_t(2 * read->n_cigar + 4));
    growTo(ops.lens, size_t(2 * read->n_cigar + 4));
    int32_t* kinds = ops.kinds.data();
    int32_t* lens = ops.lens.data();
    int n = 0;
    auto push = [&](int32_t k, int32_t l) {
        kinds[n] = k;
        lens[n] = l;
        ++n;
    };
    out.L = read->l_qseq;
    CigarIter it;
    read->initCigarIter(it, uint32_t(ws), uint32_t(we), 7);
    bool first = true;
    int64_t sum = 0;
    uint32_t prevEnd = 0;
    while (read->nextCigarSeg(it)) {
        const int32_t kind = int32_t(it.kind);
        // An insertion is measured in read bases because it covers no reference; every other kind
        // is measured on the reference.
        const int32_t len = kind == kOpInsertion ? it.queryPos - it.segQueryStart : int32_t(it.refPos - it.segRefStart);
        if (first) {
            first = false;
            const int32_t t = it.segQueryStart;
            out.R0 = int32_t(it.segRefStart);
            // Read bases precede the first segment. If that segment starts beyond the read's
            // position, the window cut them, and they are dropped: 10 cut bases of 150 give A = 10
            // and L = 140. Otherwise they are a soft clip and become the first entry.
            if (t != 0) {
                out.leading = true;
                sum = t;
                if (int32_t(it.segRefStart) > read->pos) {
                    out.A = t;
                    out.L -= t;
                } else {
                    push(kOpSoftClip, t);
                    out.softClipEntry = true;
                }
            }
        } else if (it.segRefStart > prevEnd) {
            push(kOpGap, int32_t(it.segRefStart - prevEnd));
            out.gap = true;
        }
        push(kind, len);
        // sum counts the read bases accounted for, so a deletion adds nothing. Compared with
        // l_qseq below, it shows how many bases are missing at the end.
        if (kind != kOpDeletion) sum += len;
        prevEnd = it.refPos;
    }
    if (first) return;
    if (sum != read->l_qseq) {
        out.trailing = true;
        const int32_t missing = int32_t(read->l_qseq - sum);
        // Stopping short of the read's end means the window cut the tail, so L shrinks, and a
        // deletion left last is dropped because no base follows it. Otherwise the missing bases
        // are a trailing soft clip.
        if (int32_t(prevEnd) < read->end) {
            out.L -= missing;
            if (n > 0 && kinds[n - 1] == kOpDeletion) --n;
        } else if (missing > 0) {
            push(kOpSoftClip, missing);
        }
    }
    // A leading deletion or gap has no read base to attach to.
    const int firstOp = out.softClipEntry ? 1 : 0;
    if (n > firstOp && (kinds[firstOp] == kOpDeletion || kinds[firstOp] == kOpGap)) {
        // R0 moves by the dropped length so that it stays the reference position of the first
        // entry after any clip. The ranges overlap, hence memmove.
        out.R0 += lens[firstOp];
        std::memmove(kinds + firstOp, kinds + firstOp + 1, sizeof(int32_t) * size_t(n - firstOp - 1));
        std::memmove(lens + firstOp, lens + firstOp + 1, sizeof(int32_t) * size_t(n - firstOp - 1));
        --n;
        out.skippedLeading = 1;
    }
    int32_t refSpan = 0, lastOp = -1, firstReal = -1;
    for (int i = 0; i < n; ++i) {
        if (kinds[i] == kOpSoftClip) continue;
        if (firstReal < 0) firstReal = i;
        lastOp = i;
        if (kinds[i] != kOpInsertion) refSpan += lens[i];
    }
    // Nothing but soft clips is left, so there is no alignment to count; countEach skips a read
    // with opCount 0.
    if (firstReal < 0) {
        out.opCount = 0;
        return;
    }
    out.R1 = out.R0 + refSpan;
    // An insertion at the edge of the alignment may really match reference just outside it, so its
    // length widens the model's window on that side. This applies only where the read's true end
    // is in view, not behind a clip or cut.
    if (!out.leading && kinds[firstReal] == kOpInsertion) out.Li = lens[firstReal];
    if (!out.trailing && kinds[lastOp] == kOpInsertion) out.Lt = lens[lastOp];
    // With R0 = 1000 and an insertion of 2 in front, the window starts at 1000 - 3 - 2 = 995; with
    // R1 = 1100 and none behind, it ends at 1103. Both ends are held within 0 and C.
    out.baqStart = std::max(0, out.R0 - kBaqHalfBand - out.Li);
    out.baqEnd = std::min(C, out.R1 + kBaqHalfBand + out.Lt);
    out.opCount = n;
}

namespace {

// Read offset of a reference offset (from the first entry's start); the walk
// resumes where the previous call of the same interval stopped.
struct OffsetWalk {
    // readOff and refOff are the bases consumed by the entries before i. The walk never goes back,
    // so targets given to one walk must not decrease.
    int i = 0;
    int32_t readOff = 0, refOff = 0;
};

// For 10 aligned, 2 inserted, 10 aligned and target 12: the first entry covers reference 0 to 9,
// the insertion moves the read offset to 12, and the last entry returns 12 + (12 - 10) = 14.
int32_t readOffsetAt(const int32_t* kinds, const int32_t* lens, int n, int32_t target, OffsetWalk& w)
{
    for (; w.i < n; ++w.i) {
        const int32_t len = lens[w.i];
        switch (kinds[w.i]) {
        case kOpAligned:
        case kOpSoftClip:
            if (target < w.refOff + len) return w.readOff + (target - w.refOff);
            w.readOff += len;
            w.refOff += len;
            break;
        case kOpInsertion:
            w.readOff += len;
            break;
        case kOpDeletion:
            // A deletion at a known site masks the base before it.
            if (target < w.refOff + len) return w.readOff - 1;
            w.refOff += len;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", kinds[w.i]);
            break;
        }
    }
    return 0;
}

} // namespace

void RecalTables::maskKnownSites(const int32_t* kinds, const int32_t* lens, int n, const QCalSite* sites,
                                 int nSites, int32_t L, int32_t R0rel, int32_t span, int32_t readStartRel,
                                 int32_t readSpan)
{
    // mask_ is reused from read to read, so its first L bytes are cleared. Its index 0 is the
    // first base after a leading soft clip, the same origin countAlignedRead uses.
    std::memset(mask_.data(), 0, size_t(L));
    const int32_t R1rel = R0rel + span;
    for (int s = 0; s < nSites; ++s) {
        const int32_t e = sites[s].start, f = sites[s].end;
        // Sites are half-open ranges relative to the same origin as R0rel. A site must touch both
        // the read and the aligned part kept after the window cut.
        if (e >= readStartRel + readSpan || f <= readStartRel || e >= R1rel || f <= R0rel) continue;
        OffsetWalk w;
        // A site that starts before the alignment masks from the first base, and one that runs
        // past its end masks through the last. For R0rel = 100 and 50 aligned bases, the site 105
        // to 106 gives from 5 and to 6, so base 5 alone is masked. The deletion rule can yield -1,
        // hence the lower bound.
        int32_t from = e < R0rel ? 0 : std::max(0, readOffsetAt(kinds, lens, n, e - R0rel, w));
        int32_t to = f > R1rel ? L : readOffsetAt(kinds, lens, n, f - R0rel - 1, w) + 1;
        from = std::max(from, 0);
        to = std::min(to, L);
        if (to > from) std::memset(mask_.data() + from, 1, size_t(to - from));
    }
}

// ---------------------------------------------------------------------------
// Counting

int RecalTables::countReadRange(int32_t S, int32_t /*windowEnd*/, int32_t refOffset, const char* ref,
                                const QCalSite* sites, int nSites, Read* const* first, Read* const* last,
                                int32_t maxOps, int32_t C, const std::vector<int>& rgMap,
                                std::vector<const Read*>* noBaq)
{
    growTo(ops_.kinds, size_t(2 * std::max(maxOps, 1)));
    growTo(ops_.lens, size_t(2 * std::max(maxOps, 1)));
    // Restores the direct pass on every way out, including a CycleLimitError thrown halfway, so
    // the next call does not start in a stale pass.
    struct Reset {
        BaqPass& pass;
        ~Reset() { pass = BaqPass::Direct; }
    } reset{baqPass_};
    // The gathering walk lists one job per read that needs the model, calcBAQs runs the jobs in
    // batches, and the replay walk fetches the results in the same order while counting. With a
    // single lane the walk below does it all, calling the model read by read.
    if (baqKernel_->lanes > 1) {
        baqPass_ = BaqPass::Gather;
        baqJobs_.clear();
        baqJobOffsets_.clear();
        countEach(S, refOffset, ref, sites, nSites, first, last, C, rgMap, noBaq);
        const size_t total = baqJobOffsets_.empty() ? 0 : baqJobOffsets_.back() + size_t(baqJobs_.back().lq);
        growTo(baqJobStates_, total);
        growTo(baqJobValues_, total);
        // The result pointers are set only now because the buffers may have moved while growing.
        // Offsets are running sums of the query lengths: jobs of 100 and 150 bases start at 0 and
        // 100, for a total of 250.
        for (size_t i = 0; i < baqJobs_.size(); ++i) {
            baqJobs_[i].state = baqJobStates_.data() + baqJobOffsets_[i];
            baqJobs_[i].baq = baqJobValues_.data() + baqJobOffsets_[i];
        }
        calcBAQs(baqJobs_.data(), baqJobs_.size());
        baqPass_ = BaqPass::Replay;
        nextBaqJob_ = 0;
    }
    countEach(S, refOffset, ref, sites, nSites, first, last, C, rgMap, noBaq);
    return 1;
}

// Walks the reads in order and skips those whose group is unknown, unmapped in rgMap or of an
// unsupported platform. Both passes call it with the same arguments and must take the same
// decisions, since the replay matches results to reads by order.
void RecalTables::countEach(int32_t S, int32_t refOffset, const char* ref, const QCalSite* sites, int nSites,
                            Read* const* first, Read* const* last, int32_t C, const std::vector<int>& rgMap,
                            std::vector<const Read*>* noBaq)
{
    for (Read* const* p = first; p != last; ++p) {
        Read* read = *p;
        const ReadGroup* rg = read->source;
        if (!rg || rg->index < 0 || size_t(rg->index) >= rgMap.size()) continue;
        const int index = rgMap[size_t(rg->index)];
        if (index < 0 || size_t(index) >= entries.size()) continue;
        const int platform = entries[size_t(index)].platform;
        if (platform < 0) continue;
        PreparedRead pr;
        prepareRead(read, C, ops_, pr);
        if (pr.opCount == 0 || pr.L <= 0) continue;
        // A record without qualities says nothing about them.
        if (!read->hasQualities()) continue;
        const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
        const char* bases = read->getBases();
        const char* bi = read->getBI();
        const char* bd = read->getBD();
        // Bases cut by the window are skipped by advancing all the per-base pointers by the same
        // amount, so that they stay in step. The reference pointer is moved to baqStart, given
        // that ref[refOffset] is the base at S.
        const int32_t A = pr.A;
        countedWithoutBaq_ = false;
        countRead(read, ops_.kinds.data(), ops_.lens.data(), pr.opCount, ref + (pr.baqStart - S + refOffset),
                  pr.baqStart, pr.baqEnd - pr.baqStart, pr.R0, pr.R1, C, pr.L, bases + A, quals + A,
                  bi ? bi + A : nullptr, bd ? bd + A : nullptr, index, platform, pr, S, sites, nSites);
        // The replay walks the reads the gathering walk has listed already.
        if (countedWithoutBaq_ && noBaq && baqPass_ != BaqPass::Replay) noBaq->push_back(read);
    }
}

// Strips the soft clips off both ends, checks the cycle limit, masks known sites and hands the
// remaining bases to countAlignedRead. From there on, base 0 is the first base after the leading
// clip.
void RecalTables::countRead(const Read* read, int32_t* kinds, int32_t* lens, int n, const char* refWin,
                            int32_t baqStart, int32_t baqLen, int32_t R0, int32_t R1, int32_t C, int32_t L,
                            const char* bases, const uint8_t* quals, const char* bi, const char* bd, int rg,
                            int platform, const PreparedRead& pr, int32_t S, const QCalSite* sites, int nSites)
{
    int begin = 0, end = n;
    int32_t sum = 0, lead = 0;
    bool seenAligned = false, trailing = pr.trailing;
    for (int i = 0; i < n; ++i) {
        const int32_t k = kinds[i];
        if (k == kOpAligned || k == kOpInsertion) {
            sum += lens[i];
            seenAligned = true;
        } else if (k == kOpDeletion) {
            seenAligned = true;
        } else if (k == kOpSoftClip) {
            // Before any aligned, inserted or deleted entry a clip is a leading one: counting
            // begins behind it. A later clip ends the range.
            if (!seenAligned) {
                lead = sum + lens[i];
                sum = lead;
                begin = i + 1;
            } else {
                end = i;
                trailing = true;
                break;
            }
        } else {
            if (!quiet()) std::fprintf(stderr, "Error: unrecognized CIGAR operator0 %d\n", k);
            begin = 0;
            end = n;
            lead = 0;
            sum = L;
            break;
        }
    }
    // The number of bases between the clips. For 5 clipped, 90 aligned, 5 clipped, lead is 5 and
    // sum 95, giving 90. Without a clip at the end, the rest of the read counts.
    const int32_t counted = (end < n ? sum : L) - lead;
    // Before any work on the read: its cycles must fit the table.
    if (counted > args.maximum_cycle_value) throw CycleLimitError(read, counted, args.maximum_cycle_value);

    growTo(mask_, size_t(L));
    // R0 is the reference position of the first entry after a leading clip, so that entry has to
    // be skipped for the site offsets to come out right.
    const int skipSoft = pr.softClipEntry ? 1 : 0;
    // The gathering pass returns before any count is made and never looks at the mask.
    if (baqPass_ != BaqPass::Gather)
        maskKnownSites(kinds + skipSoft, lens + skipSoft, n - skipSoft, sites, nSites, L, R0 - S, R1 - R0,
                       read->pos - S, read->end - read->pos);
    // 0x10 is the reverse strand; 0x1 and 0x80 together mean the second read of a pair.
    const bool reverse = read->flag & 0x10, second = (read->flag & 0x1) && (read->flag & 0x80);
    countAlignedRead(kinds + begin, lens + begin, end - begin, refWin, baqStart, baqLen, R0, R1, C, reverse, second,
                     counted, bases + lead, quals + lead, bi ? bi + lead : nullptr, bd ? bd + lead : nullptr, rg,
                     platform, trailing, pr.Lt);
}

// Marks each base where a mismatch, insertion or deletion occurs, turns the marks into fractional
// errors if there are any, works out cycles and contexts, and adds the three events to the read
// group's array. In the gathering pass it stops after listing the model's job.
void RecalTables::countAlignedRead(const int32_t* kinds, const int32_t* lens, int n, const char* refWin,
                                   int32_t baqStart, int32_t baqLen, int32_t R0, int32_t R1, int32_t C, bool reverse,
                                   bool second, int32_t L, const char* bases, const uint8_t* quals, const char* bi,
                                   const char* bd, int rg, int platform, bool trailing, int32_t Lt)
{
    if (platform < 0 || L <= 0) return;
    for (auto& m : markers_) {
        growTo(m, size_t(L));
        std::memset(m.data(), 0, sizeof(int32_t) * size_t(L));
    }
    int32_t* mis = markers_[0].data();
    int32_t* ins = markers_[1].data();
    int32_t* del = markers_[2].data();
    const char* refAtR0 = refWin + (R0 - baqStart);
    // t and u are the offsets in read and reference; F0 to F1 is the read range from the first
    // aligned or inserted base to the end of the last, the part given to the model.
    int32_t t = 0, u = 0, F0 = -1, F1 = 0;
    bool any[3] = {false, false, false};
    for (int i = 0; i < n; ++i) {
        const int32_t len = lens[i];
        switch (kinds[i]) {
        case kOpAligned:
            if (F0 < 0) F0 = t;
            for (int32_t j = 0; j < len && t + j < L; ++j)
                if (qcal::baseCode(uint8_t(bases[t + j])) != qcal::baseCode(uint8_t(refAtR0[u + j]))) {
                    mis[t + j] = 1;
                    any[0] = true;
                }
            t += len;
            u += len;
            F1 = t;
            break;
        case kOpInsertion:
            if (F0 < 0) F0 = t;
            // An insertion is charged to the base sequenced just before it. With 10 aligned, 2
            // inserted, 10 aligned, that is base 9 on the forward strand and base 12 on the
            // reverse strand, where sequencing ran from right to left.
            if (!reverse && t > 0) {
                ins[t - 1] = 1;
                any[1] = true;
            } else if (reverse && t + len < L) {
                ins[t + len] = 1;
                any[1] = true;
            }
            t += len;
            F1 = t;
            break;
        case kOpDeletion:
            // Charged like an insertion: after 10 aligned bases, a deletion marks base 9 forward
            // and base 10 reverse. A deletion in first place has no base before it.
            if (i > 0) {
                if (!reverse && t > 0) {
                    del[t - 1] = 1;
                    any[2] = true;
                } else if (reverse && t < L) {
                    del[t] = 1;
                    any[2] = true;
                }
            }
            u += len;
            break;
        case kOpSoftClip:
            t += len;
            break;
        default:
            if (!quiet()) std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", kinds[i]);
            break;
        }
    }
    if (F0 < 0) return;
    if (t > L) return; // the operations claim more bases than the read holds
    const bool marked = any[0] || any[1] || any[2];
    // Without a mark all fractional errors would be zero, so the costly model is skipped and the
    // read is counted as observations only. A marked read whose full window would pass C is not
    // counted.
    if (marked) {
        const bool skip = int64_t(R1) + kBaqHalfBand + (trailing ? 0 : Lt) > C;
        if (!fractionalErrors(kinds, lens, n, refWin, baqStart, baqLen, R0, L, bases, quals, F0, F1, skip))
            return;
    }
    // Nothing may be counted before this point, or the replay would count it twice.
    if (baqPass_ == BaqPass::Gather) return;
    QCalDataUnit* array = cellArray(rg);

    growTo(cycleWork_, size_t(std::max(args.maximum_cycle_value, L)));
    const int M = args.maximum_cycle_value;
    // The offset table holds four blocks of M entries, one per strand and read of the pair:
    // forward first 0, reverse first 1, forward second 2, reverse second 3.
    const int32_t* offsetBlock = cycleOffsets_.empty() ? nullptr
                                                       : cycleOffsets_.data() + size_t(M) * size_t(int(reverse) + 2 * int(second));
    const int other = cycleSlots_ - 1;
    // Mismatches use the array returned here, insertions and deletions the work buffer. The two
    // need not be the same array, so both are kept.
    const int32_t* mCycles = computeCycleCovariate(bases, L, platform, second, reverse, smallestCycle_,
                                                   largestCycle_, cycleWork_.data(), other, M, offsetBlock);
    const int32_t* idCycles = cycleWork_.data();

    // Context region: between the low-quality tails.
    int32_t a = 0, b = L - 1;
    while (a < L && quals[a] <= args.lowQualityTailThreshold) ++a;
    while (b >= a && quals[b] <= args.lowQualityTailThreshold) --b;
    // Qualities 2, 2, 30, 30, 2 with a threshold of 2 give a = 2, b = 3 and m = 2. If the whole
    // read is of low quality, m is 0.
    const int32_t m = b >= a ? b - a + 1 : 0;

    // The known-site mask is extended in place with bases of too low quality or base code 4, so
    // all three events skip the same bases.
    uint8_t* skip = mask_.data();
    for (int32_t i = 0; i < L; ++i)
        skip[i] = skip[i] || quals[i] < minimumCountedQuality || qcal::baseCode(uint8_t(bases[i])) == 4;

    growTo(contextCodes_, size_t(L));
    const double* errs = perBase_.data();
    for (int e = 0; e < 3; ++e) {
        const int k = contextSize(e);
        const int W = 1 << (2 * k);
        computeContextCovariate(L, k, contextCodes_.data(), W, bases, a, m, reverse);
        // Mismatches are tabulated by base quality, insertions and deletions by the BI and BD
        // values. A read without one of these passes null, and addReadEventCounts then uses a
        // fixed key.
        const uint8_t* keys = e == 0 ? quals : reinterpret_cast<const uint8_t*>(e == 1 ? bi : bd);
        addReadEventCounts(keys, L, skip, array + blockOffset_[e], *this, e, e == 0 ? mCycles : idCycles,
                           contextCodes_.data(), any[e] ? errs : nullptr);
    }
}

// Fills perBase_ with the errors of each base for the three events. False means the caller must
// not count the read now: either it cannot be used, or this is the gathering pass, which only
// lists its job.
bool RecalTables::fractionalErrors(const int32_t* kinds, const int32_t* lens, int n, const char* refWin,
                                   int32_t baqStart, int32_t baqLen, int32_t R0, int32_t L, const char* bases,
                                   const uint8_t* quals, int32_t F0, int32_t F1, bool skip)
{
    if (F1 == F0 || skip) return false;
    if (F1 - F0 == 1) {
        if (!quiet()) std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return false;
    }
    if (!baqFits(baqLen, F1 - F0)) {
        // Too wide for the model's bound: every base counts as certain, so
        // each error stays on its own base.
        countedWithoutBaq_ = true;
        // No job is listed here, and the replay takes this same branch without fetching one, so
        // jobs and reads stay in step.
        if (baqPass_ == BaqPass::Gather) return false;
        growTo(perBase_, size_t(3) * size_t(L));
        growTo(uncertain_, size_t(L));
        std::memset(uncertain_.data(), 0, size_t(L));
        for (int e = 0; e < 3; ++e) spreadErrors(markers_[e].data(), uncertain_.data(), L, perBase_.data() + e, 3);
        return true;
    }
    if (baqPass_ == BaqPass::Gather) {
        // The offset is taken before the push, while back() is still the previous job. A job
        // points into the read and the reference window, so both must stay in place until calcBAQs
        // is done.
        baqJobOffsets_.push_back(baqJobs_.empty() ? 0 : baqJobOffsets_.back() + size_t(baqJobs_.back().lq));
        baqJobs_.push_back(BaqJob{refWin, baqLen, bases + F0, F1 - F0, quals + F0, nullptr, nullptr});
        return false;
    }
    growTo(perBase_, size_t(3) * size_t(L));
    growTo(uncertain_, size_t(L));
    // The states and qualities of bases F0 .. F1 - 1, from index 0.
    const int32_t* state;
    const uint8_t* baq;
    if (baqPass_ == BaqPass::Replay) {
        // The query pointer identifies the read. If the two walks differ, results would be given
        // to the wrong read without any other sign, so this stops the run.
        if (nextBaqJob_ >= baqJobs_.size() || baqJobs_[nextBaqJob_].query != bases + F0)
            throw RuntimeError("recalibration counting: the second walk over a read range left the first");
        state = baqJobs_[nextBaqJob_].state;
        baq = baqJobs_[nextBaqJob_].baq;
        ++nextBaqJob_;
    } else {
        growTo(states_, size_t(L));
        growTo(baqValues_, size_t(L));
        calcBAQ(refWin, baqLen, bases + F0, F1 - F0, quals + F0, states_.data(), baqValues_.data());
        state = states_.data();
        baq = baqValues_.data();
    }
    uint8_t* unc = uncertain_.data();

    // l walks the read and m the reference window, starting at the window index of R0; the model's
    // states use the same window index.
    int32_t l = 0, m = R0 - baqStart;
    for (int i = 0; i < n; ++i) {
        const int32_t len = lens[i];
        switch (kinds[i]) {
        case kOpAligned:
            for (int32_t j = 0; j < len && l + j < L; ++j) {
                const int32_t p = l + j;
                const int32_t st = state[p - F0];
                // A state holds the window index times 4, plus 0 for a match or 1 for an
                // insertion. If it confirms the aligned position, the lower of the two qualities
                // is kept, else the floor. Quality 30 with a model quality of 25 leaves 5, a
                // disagreement leaves 26, and 30 or more leaves 0, meaning certain.
                const uint8_t c = (st < 0 || (st & 3) != 0 || (st >> 2) != m + j)
                                      ? baqMinBaseQuality
                                      : std::min(quals[p], baq[p - F0]);
                unc[p] = uint8_t(quals[p] - c);
            }
            l += len;
            m += len;
            break;
        case kOpInsertion:
            for (int32_t j = 0; j < len && l + j < L; ++j) unc[l + j] = 0;
            l += len;
            break;
        case kOpDeletion:
            m += len;
            break;
        case kOpSoftClip:
            for (int32_t j = 0; j < len && l + j < L; ++j) unc[l + j] = 0;
            l += len;
            m += len;
            break;
        default:
            if (!quiet()) std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", kinds[i]);
            return false;
        }
    }
    // If the operations do not cover exactly L bases, part of unc would be left from an earlier
    // read, so every base is taken as certain instead.
    if (l != L) std::memset(unc, 0, size_t(L));

    // The three events are interleaved: event e of base i is stored at 3i + e.
    for (int e = 0; e < 3; ++e) spreadErrors(markers_[e].data(), unc, L, perBase_.data() + e, 3);
    return true;
}

// Shares errors over each run of uncertain bases together with the certain base on either side, as
// the true place may be any of them. Marks 0 1 0 0 with uncertainty 0 1 1 0 become 0.25 four
// times. Outside runs the marks are copied.
void spreadErrors(const int32_t* markers, const uint8_t* uncertain, int L, double* out, int stride)
{
    // Spreads the errors of [from, to] evenly over it.
    auto block = [&](int from, int to) {
        double sum = 0;
        for (int i = from; i <= to; ++i) sum += markers[i];
        const double v = sum / double(to - from + 1);
        for (int i = from; i <= to; ++i) out[size_t(i) * size_t(stride)] = v;
    };
    bool inBlock = false;
    int blockStart = 0;
    for (int i = 0; i < L; ++i) {
        if (uncertain[i] == 0) {
            if (!inBlock) {
                out[size_t(i) * size_t(stride)] = markers[i];
            } else {
                block(blockStart, i);
                inBlock = false;
            }
        } else if (!inBlock) {
            inBlock = true;
            // Starts at the certain base before the run, overwriting what was stored for it. A
            // base between two runs belongs to both blocks, and the later block's value stands.
            blockStart = std::max(i - 1, 0);
        }
    }
    // A run that reaches the read's end has no certain base to close it.
    if (inBlock) block(blockStart, L - 1);
}

void addReadEventCounts(const uint8_t* keys, int L, const uint8_t* skip, QCalDataUnit* block, const RecalTables& t,
                        int event, const int32_t* cycles, const int* contexts, const double* errors)
{
    QCalDataUnit* const quality = block + RecalTables::qualityCell(0);
    QCalDataUnit* const context = block + t.contextCell(event, 0, 0);
    QCalDataUnit* const cycle = block + t.cycleCell(event, 0, 0);
    const int64_t contextStride = (int64_t(1) << (2 * t.contextSize(event))) + 1;
    const int64_t cycleStride = t.cycleSlots();
    int64_t n = 0;
    double sum = 0;
    for (int i = 0; i < L; ++i) {
        if (skip[i]) continue;
        // Counted before the key is tested, so a base with a key above kQCalMaxQuality enters the
        // event's total but none of the tables.
        ++n;
        const double e = errors ? errors[size_t(i) * 3 + size_t(event)] : 0.0;
        sum += e;
        // Without per-base values every base gets the key 78 (45 + 33).
        const int key = keys ? keys[i] : 45 + 33;
        if (key > kQCalMaxQuality) continue;
        // Errors are stored as whole multiples of 1 / kQCalErrorScale, so adding them gives the
        // same result in whatever order reads and tables are merged.
        const uint64_t fixed = errors ? uint64_t(std::rint(e * kQCalErrorScale)) : 0;
        QCalDataUnit& q = quality[key];
        QCalDataUnit& c = context[key * contextStride + contexts[i]];
        QCalDataUnit& y = cycle[key * cycleStride + cycles[i]];
        ++q.observations;
        ++c.observations;
        ++y.observations;
        q.errors += fixed;
        c.errors += fixed;
        y.errors += fixed;
    }
    block[0].observations += n;
    // The total is rounded once from the running sum, so it can differ slightly from the sum of
    // the rounded cells.
    block[0].errors += uint64_t(std::rint(sum * kQCalErrorScale));
}

// ---------------------------------------------------------------------------
// Base alignment quality

int RecalTables::baqBandWidth(int lRef, int lq) const
{
    // The band must be at least as wide as the difference in lengths, or it could not reach the
    // end of both sequences. Lengths 106 and 100 give 7; a long deletion with 136 and 100 gives
    // 36.
    int bw = std::min(baqBand, std::max(lRef, lq));
    return std::max(bw, std::abs(lRef - lq));
}

int64_t RecalTables::baqBufferSize(int lRef, int lq) const
{
    // Must match the layout calcBAQ carves out: three planes of lq + 2 rows, six rows for the
    // rings and lq + 2 scale factors. For 150 bases and band width 7 the stride is 17, giving 7752
    // + 102 + 152 = 8006 doubles. 64-bit sums keep long reads from overflowing.
    const int64_t stride = 2 * int64_t(baqBandWidth(lRef, lq)) + 3;
    return 3 * (int64_t(lq) + 2) * stride + 6 * stride + int64_t(lq) + 2;
}

bool RecalTables::baqFits(int lRef, int lq) const
{
    // An empty query fits because calcBAQ returns at once for it; a negative reference length with
    // a real query does not.
    if (lq <= 0 || lRef < 0) return lq <= 0;
    return baqBufferSize(lRef, lq) <= kQCalMaxBaqDoubles;
}

// Converts the share of the best state into a Phred quality from the probability of being wrong;
// -4.343 ln x is about -10 log10 x. A share of 0.99 gives 20.0, and adding 0.499 before truncating
// rounds it to 20. Results below 4 are raised to 4.
uint8_t baqFromPosterior(double best, double sum)
{
    if (!(sum > 0) || best >= sum) return 99; // certain beyond what the formula can express
    const double v = std::trunc(-4.343 * std::log(1.0 - best / sum) + 0.499);
    if (v > 100) return 99;
    if (v < 4) return 4;
    return uint8_t(v);
}

// Finds the most probable state of each query base by a banded forward and backward pass. Returns
// 0 on success and for an empty query, or -1, with the outputs untouched, if the tables would
// exceed the bound. bestOut and sumOut are optional.
int RecalTables::calcBAQ(const char* ref, int lRef, const char* query, int lq, const uint8_t* quals,
                         int32_t* state, uint8_t* baq, double* bestOut, double* sumOut)
{
    if (lq <= 0) return 0;
    if (!baqFits(lRef, lq)) return -1;
    const FlushSubnormals flush;
    const int bw = baqBandWidth(lRef, lq);
    // Each row holds the band's 2 bw + 1 cells (index j = k - i + bw for
    // reference position k of query row i) and one zero cell on either side,
    // so that neighbours outside the band read as zero without tests. The
    // forward match and insertion rows and the emissions are kept for every
    // query base; deletions and the backward rows only for two rows.
    const int w = 2 * bw + 1;
    const size_t stride = size_t(w) + 2;
    const size_t plane = size_t(lq + 2) * stride;
    try {
        growTo(hmm_, size_t(baqBufferSize(lRef, lq)), size_t(kQCalMaxBaqDoubles));
        growTo(refCodes_, size_t(std::max(lRef, 1)));
    } catch (const std::bad_alloc&) {
        // Within the bound: the machine's memory ran out, not the read's fault.
        throw InternalError(format_message("Out of memory"));
    }
    double* FM = hmm_.data();
    double* FI = FM + plane;
    double* EM = FI + plane;
    double* ring = EM + plane; // FD, BM, BI: two rows each
    double* s = ring + 6 * stride;
    // Rows are addressed from the cell after the left border, so index -1 and index w are the two
    // zero cells.
    auto row = [&](double* m, int i) { return m + size_t(i) * stride + 1; };
    // Row i shares storage with row i + 2. Whoever needs a row must read it before the row two
    // steps on is cleared.
    auto ringRow = [&](int which, int i) { return ring + size_t(2 * which + (i & 1)) * stride + 1; };
    auto clear = [&](double* r) { std::fill(r - 1, r - 1 + stride, 0.0); };
    for (int k = 0; k < lRef; ++k) refCodes_[size_t(k)] = kBaqCodes.code[uint8_t(ref[k])];

    const BaqModel model = makeBaqModel(baqGapOpen, baqGapExtension, lRef, lq);
    const double sM = model.sM, sI = model.sI;
    const double mMM = model.mMM, mMI = model.mMI, mMD = model.mMD;
    const double mIM = model.mIM, mII = model.mII;
    const double mDM = model.mDM, mDD = model.mDD;
    const double startM = model.startM, startI = model.startI;
    constexpr double EI = 0.25;
    for (double* m : {FM, FI, EM}) {
        clear(row(m, 0));
        clear(row(m, lq + 1));
    }
    clear(ringRow(0, 0));

    // Forward, each row scaled to sum 1; the emissions are kept for the
    // backward pass.
    for (int i = 1; i <= lq; ++i) {
        double *fm = row(FM, i), *fi = row(FI, i), *em = row(EM, i), *fd = ringRow(0, i);
        // hmm_ keeps values of earlier reads, so the whole row is zeroed; cells of the band
        // outside jb to je must read as zero to their neighbours.
        clear(fm);
        clear(fi);
        clear(em);
        clear(fd);
        // Keeps the reference position within 1 and lRef. In row 1 with band width 7, position 1
        // is at j = 7, so cells 0 to 6 lie before the reference and are left out.
        const int jb = std::max(1, i - bw) - i + bw, je = std::min(lRef, i + bw) - i + bw;
        const double *pm = row(FM, i - 1), *pi = row(FI, i - 1), *pd = ringRow(0, i - 1);
        const uint8_t qc = kBaqCodes.code[uint8_t(query[i - 1])];
        const int q = std::min<int>(quals[i - 1], kQCalMaxQuality);
        const double mismatch = emission_[q][0], match = emission_[q][1];
        const uint8_t* rc = refCodes_.data();
        const int rcOffset = i - bw - 1;
        // One pass along the row: the match and insertion cells depend on
        // the row above only and fill the wait on the deletion chain, which
        // runs along the row.
        double sum = 0, prevM = 0, prevD = 0;
        // The first base has no row above: each position in the band gets the same starting
        // weight, for a match or an insertion.
        if (i == 1) {
            for (int j = jb; j <= je; ++j) {
                const uint8_t r = rc[rcOffset + j];
                const double x = (qc > 3 || r > 3) ? 1.0 : qc == r ? match : mismatch;
                em[j] = x;
                const double mj = x * startM, ij = EI * startI;
                fm[j] = mj;
                fi[j] = ij;
                const double dj = mMD * prevM + mDD * prevD;
                fd[j] = dj;
                prevM = mj;
                prevD = dj;
                sum += mj + ij + dj;
            }
        } else {
            for (int j = jb; j <= je; ++j) {
                const uint8_t r = rc[rcOffset + j];
                const double x = (qc > 3 || r > 3) ? 1.0 : qc == r ? match : mismatch;
                em[j] = x;
                // Since j is relative to the diagonal, a match comes from the same j in the row
                // above and an insertion, which stays on its reference base, from j + 1. A
                // deletion comes from the cell to the left in this row.
                const double mj = x * (mMM * pm[j] + mIM * pi[j] + mDM * pd[j]);
                const double ij = EI * (mMI * pm[j + 1] + mII * pi[j + 1]);
                fm[j] = mj;
                fi[j] = ij;
                const double dj = mMD * prevM + mDD * prevD;
                fd[j] = dj;
                prevM = mj;
                prevD = dj;
                sum += mj + ij + dj;
            }
        }
        // An all-zero row is left unscaled to avoid dividing by zero; its bases end with state -1.
        s[i] = sum > 0 ? sum : 1.0;
        const double y = 1.0 / s[i];
        for (int j = jb; j <= je; ++j) {
            fm[j] *= y;
            fi[j] *= y;
            fd[j] *= y;
        }
    }
    // Backward with the same scaling. The posterior of a row's best state
    // is taken while the row above is computed: the two walks are
    // independent and each fills the other's wait on its own chain.
    struct Posterior {
        const double *fm, *fi, *bm, *bi;
        int j, je, k0;
        double sum = 0, best = 0;
        int32_t st = -1;
        // Comparisons are strict, so at equal probability a match beats an insertion and the
        // leftmost position wins. If every product is zero, st stays -1.
        void step()
        {
            const double pm = fm[j] * bm[j], pi = fi[j] * bi[j];
            sum += pm + pi;
            if (pm > best) {
                best = pm;
                st = k0 << 2;
            }
            if (pi > best) {
                best = pi;
                st = (k0 << 2) | 1;
            }
            ++j;
            ++k0;
        }
    };
    auto posteriorOf = [&](int i) {
        const int jb = std::max(1, i - bw) - i + bw, je = std::min(lRef, i + bw) - i + bw;
        // k0 is the 0-based reference index of cell jb, the form in which fractionalErrors
        // compares positions.
        return Posterior{row(FM, i), row(FI, i), ringRow(1, i), ringRow(2, i), jb, je, i - bw + jb - 1};
    };
    auto store = [&](int i, Posterior& p) {
        while (p.j <= p.je) p.step();
        state[i - 1] = p.st;
        baq[i - 1] = p.st < 0 ? baqMinBaseQuality : baqFromPosterior(p.best, p.sum);
        if (bestOut) bestOut[i - 1] = p.best;
        if (sumOut) sumOut[i - 1] = p.sum;
    };
    for (int i = lq; i >= 1; --i) {
        double *bm = ringRow(1, i), *bi = ringRow(2, i);
        clear(bm);
        clear(bi);
        const int jb = std::max(1, i - bw) - i + bw, je = std::min(lRef, i + bw) - i + bw;
        const double y = 1.0 / s[i];
        // The last row starts the backward pass from the model's end weights sM and sI, and has no
        // row below to take a posterior from.
        if (i == lq) {
            for (int j = jb; j <= je; ++j) {
                bm[j] = sM * y;
                bi[j] = sI * y;
            }
            continue;
        }
        const double *nm = ringRow(1, i + 1), *ni = ringRow(2, i + 1), *ne = row(EM, i + 1);
        Posterior below = posteriorOf(i + 1);
        double toD = 0;
        // Runs from right to left because toD carries the deletion chain from the position on the
        // right. In the row below, the next match sits at the same j and the next insertion at j -
        // 1, mirroring the forward pass.
        for (int j = je; j >= jb; --j) {
            const double toM = ne[j] * nm[j];
            const double toI = EI * ni[j - 1];
            bm[j] = (mMM * toM + mMI * toI + mMD * toD) * y;
            bi[j] = (mIM * toM + mII * toI) * y;
            toD = mDM * toM + mDD * toD;
            if (below.j <= below.je) below.step();
        }
        // Row i + 1 must be finished now, as the next turn of the loop clears its ring rows.
        store(i + 1, below);
    }
    Posterior first = posteriorOf(1);
    store(1, first);
    return 0;
}

// Runs all jobs, in lanes where possible, and writes each result through the job's own pointers,
// so the order of execution does not show. Jobs must already have passed baqFits, because
// calcBAQ's return value is not looked at.
void RecalTables::calcBAQs(const BaqJob* jobs, size_t n)
{
    const int N = baqKernel_->lanes;
    auto scalar = [&](const BaqJob& j) {
        calcBAQ(j.ref, j.lRef, j.query, j.lq, j.quals, j.state, j.baq, j.best, j.sum);
    };
    if (N == 1 || n < 2) {
        for (size_t i = 0; i < n; ++i) scalar(jobs[i]);
        return;
    }
    // The lanes of a batch share a band width; the longest reads go first
    // so that reads of one batch are of like lengths and few cells idle.
    laneOrder_.clear();
    for (size_t i = 0; i < n; ++i) {
        const BaqJob& j = jobs[i];
        // Long reads go alone: a batch's work grows with its lanes.
        const int bw = j.lq > 0 && j.lRef > 0 ? baqBandWidth(j.lRef, j.lq) : 0;
        // The cell bound also keeps the sort key valid: both the band width and the read length
        // then fit in 16 bits. The index has to fit in the key's low 32 bits.
        if (bw <= 0 || int64_t(j.lq) * (2 * bw + 3) > kMaxLaneCells || i > UINT32_MAX) {
            scalar(j);
            continue;
        }
        // Sorting is ascending, so the length is stored as its complement: 150 bases give 65385
        // and 100 give 65435, which places the longer read first. The index in the low bits breaks
        // ties in a fixed order.
        const uint64_t shorter = uint64_t(0xFFFF - j.lq);
        laneOrder_.push_back(uint64_t(bw) << 48 | shorter << 32 | uint64_t(i));
    }
    std::sort(laneOrder_.begin(), laneOrder_.end());
    // calcBAQ has a flag holder of its own; nested here, it restores the flushing state, so the
    // lanes run afterwards are still covered.
    const FlushSubnormals flush;
    size_t at = 0;
    while (at < laneOrder_.size()) {
        const uint64_t bw = laneOrder_[at] >> 48;
        laneJobs_.clear();
        // Takes up to N jobs of one band width. The cast to 32 bits drops width and length from
        // the key and leaves the job index. A job left alone gains nothing from lanes and runs
        // singly.
        for (; at < laneOrder_.size() && laneJobs_.size() < size_t(N) && laneOrder_[at] >> 48 == bw; ++at)
            laneJobs_.push_back(uint32_t(laneOrder_[at]));
        if (laneJobs_.size() == 1)
            scalar(jobs[laneJobs_[0]]);
        else
            runLaneBatch(jobs, laneJobs_.data(), int(laneJobs_.size()));
    }
}

// Lays out count jobs, at least 2 and at most the number of lanes, side by side, runs the kernel
// once and copies the results back. The local arrays have 8 places, so a kernel may not have more
// lanes than that.
void RecalTables::runLaneBatch(const BaqJob* jobs, const uint32_t* order, int count)
{
    const int N = baqKernel_->lanes;
    BaqLaneBatch b;
    b.lanes = N;
    b.bw = baqBandWidth(jobs[order[0]].lRef, jobs[order[0]].lq);
    int lq[8] = {}, lRef[8] = {};
    BaqModel model[8];
    for (int l = 0; l < N; ++l) {
        const bool used = l < count;
        // An unused lane becomes an empty query against a reference of one base, so the kernel has
        // defined input for it; its results are not read.
        lq[l] = used ? jobs[order[l]].lq : 0;
        lRef[l] = used ? jobs[order[l]].lRef : 1;
        model[l] = makeBaqModel(baqGapOpen, baqGapExtension, lRef[l], lq[l]);
        b.maxLq = std::max(b.maxLq, lq[l]);
        b.maxLRef = std::max(b.maxLRef, lRef[l]);
    }
    b.lq = lq;
    b.lRef = lRef;
    b.model = model;
    const size_t rows = size_t(b.maxLq + 2) * size_t(N);
    const size_t refCells = size_t(b.maxLRef) * size_t(N);
    const size_t work = baqLaneWorkSize(N, b.bw, b.maxLq);
    // One buffer holds everything: the reference codes, six arrays of rows (query, match,
    // mismatch, best, sum, state) and the kernel's work space. It is grown before the slices are
    // handed out, as growing would move them.
    growTo(laneBuffer_, refCells + 6 * rows + work);
    double* at = laneBuffer_.data();
    auto take = [&](size_t n) {
        double* p = at;
        at += n;
        return p;
    };
    double* refCode = take(refCells);
    double* queryCode = take(rows);
    double* match = take(rows);
    double* mismatch = take(rows);
    b.best = take(rows);
    b.sum = take(rows);
    b.state = take(rows);
    b.work = take(work);
    for (int l = 0; l < N; ++l) {
        const BaqJob* j = l < count ? &jobs[order[l]] : nullptr;
        // Values of the lanes are interleaved: row k of lane l is at k * N + l, so with 4 lanes
        // row 3 of lane 2 is at 14. Past a lane's own reference the code is 4.
        for (int k = 0; k < b.maxLRef; ++k)
            refCode[size_t(k) * N + l] = j && k < j->lRef ? kBaqCodes.code[uint8_t(j->ref[k])] : 4;
        // Query rows count from 1, as in calcBAQ, hence the i - 1 when reading the job. Rows
        // beyond a shorter query get zero emissions.
        for (int i = 1; i <= b.maxLq; ++i) {
            const size_t c = size_t(i) * N + l;
            if (j && i <= j->lq) {
                const int q = std::min<int>(j->quals[i - 1], kQCalMaxQuality);
                queryCode[c] = kBaqCodes.code[uint8_t(j->query[i - 1])];
                mismatch[c] = emission_[q][0];
                match[c] = emission_[q][1];
            } else {
                queryCode[c] = 4;
                mismatch[c] = match[c] = 0;
            }
        }
    }
    b.refCode = refCode;
    b.queryCode = queryCode;
    b.match = match;
    b.mismatch = mismatch;
    baqKernel_->run(b);
    for (int l = 0; l < count; ++l) {
        const BaqJob& j = jobs[order[l]];
        // Only the lane's own rows are copied, so the padding of shorter reads never reaches a
        // job. The kernel keeps states as doubles, and the quality follows the same rule as in
        // calcBAQ.
        for (int p = 1; p <= j.lq; ++p) {
            const size_t c = size_t(p) * N + l;
            const int32_t st = int32_t(b.state[c]);
            j.state[p - 1] = st;
            j.baq[p - 1] = st < 0 ? baqMinBaseQuality : baqFromPosterior(b.best[c], b.sum[c]);
            if (j.best) j.best[p - 1] = b.best[c];
            if (j.sum) j.sum[p - 1] = b.sum[c];
        }
    }
}
