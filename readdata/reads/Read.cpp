/*
 * Holds aligned reads in memory, converts them to and from BAM records, and answers questions
 * about their CIGAR. Read's fields describe a read, and its name, CIGAR and quality pointers lead
 * into record data held elsewhere. BAMRead owns a copy of that data, which can share one memory
 * block with the object; it decodes the bases and looks up the BI and BD strings only when first
 * asked, and keeps the results. toBam copies a read out again, and viewBam lends the data without
 * a copy. The CIGAR iterator must be set up with initCigarIter before nextCigarSeg is called until
 * it returns false.
 */
#include "readdata/reads/Read.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/ReadArena.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// The bound keeps the shift inside the mask for operation codes that do not exist.
inline bool isMatchOp(uint32_t op) { return op < 16 && ((BAM_MATCH_OPS >> op) & 1); }

char opLetter(uint32_t op) { return op <= BAM_CBACK ? BAM_CIGAR_LETTERS[op] : '?'; }

// M, = and X share one kind, so a mask that asks for matches finds all three.
uint32_t kindOf(uint32_t op)
{
    switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF:
        return CIGAR_KIND_MATCH;
    case BAM_CINS:
        return CIGAR_KIND_INS;
    case BAM_CDEL:
        return CIGAR_KIND_DEL;
    case BAM_CSOFT_CLIP:
        return CIGAR_KIND_SOFT;
    case BAM_CHARD_CLIP:
        return CIGAR_KIND_NONE;
    default:
        return CIGAR_KIND_OTHER;
    }
}

// As kindOf, except that a following H counts as "other": the segment is not
// the read's last.
uint32_t kindAfterOf(uint32_t op) { return op == BAM_CHARD_CLIP ? CIGAR_KIND_OTHER : kindOf(op); }

int32_t recordEnd(const bam1_t* b)
{
    // An end of 0 means it was not computed yet. A read without a CIGAR takes up one base: pos 99
    // gives end 100.
    if (b->end) return b->end;
    return b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
}

// Takes 64 bits so that callers can subtract 32-bit values without overflow.
int sign(int64_t d) { return d < 0 ? -1 : d > 0; }

// Characters of a Z/H-like value starting at p, bounded by the record's data.
size_t boundedLength(const bam1_t& b, const uint8_t* p)
{
    // Limiting the scan to the record's data ends it there even when the terminating zero is
    // absent.
    const uint8_t* end = b.data + b.data_len;
    if (p >= end) return 0;
    return strnlen(reinterpret_cast<const char*>(p), size_t(end - p));
}

} // namespace

// ==== Read =====================================================================

const char* Read::getBases() { return bases; }

const char* Read::getQuals() { return quals; }

const char* Read::getBI() { return nullptr; }

const char* Read::getBD() { return nullptr; }

// Builds the record anew from the fields, without auxiliary tags. BAMRead::toBam instead copies
// its stored record.
void Read::toBam(bam1_t* b)
{
    // A name longer than a record can hold is cut rather than corrupting
    // the one-byte length.
    const size_t nameLen = std::min<size_t>(qname ? std::strlen(qname) : 0, 254);
    const int32_t nq = std::max(l_qseq, 0);
    const int32_t nc = std::max(n_cigar, 0);
    b->tid = tid;
    b->pos = pos;
    b->mtid = mtid;
    b->mpos = mpos;
    b->isize = isize;
    b->mapq = mapq;
    b->flag = flag;
    b->l_qseq = nq;
    b->n_cigar = nc;
    b->l_qname = uint8_t(nameLen + 1);
    b->bin = uint16_t(bam_reg2bin(uint32_t(pos), uint32_t(end)));
    b->l_aux = 0;
    // Name with its zero, four bytes per CIGAR operation, two bases per byte, one byte per
    // quality. A 9-letter name, one operation and 101 bases need 10 + 4 + 51 + 101 = 166 bytes.
    const int64_t need = int64_t(nameLen) + 1 + 4 * int64_t(nc) + (nq + 1) / 2 + nq;
    b->data_len = int32_t(need);
    if (b->m_data < need || !b->data) {
        // The old contents are all replaced, so a new buffer saves the copying that realloc would
        // do. On failure data is null and m_data 0, which leaves the record fit to be freed.
        std::free(b->data);
        b->data = static_cast<uint8_t*>(std::malloc(size_t(need)));
        if (!b->data) {
            b->m_data = 0;
            throw std::bad_alloc();
        }
        b->m_data = int32_t(need);
    }
    uint8_t* p = b->data;
    if (nameLen) std::memcpy(p, qname, nameLen);
    p[nameLen] = 0;
    p += nameLen + 1;
    if (nc) std::memcpy(p, cigar, 4 * size_t(nc));
    p += 4 * size_t(nc);
    // Without letters every base becomes N, whose four-bit code is 15, hence the 0xFF bytes.
    const char* letters = getBases();
    if (letters)
        bam_pack_seq(nq, p, letters, 0);
    else
        std::memset(p, 0xFF, size_t(nq + 1) / 2);
    p += (nq + 1) / 2;
    // 0xFF is the BAM value for a missing quality.
    const char* q = getQuals();
    if (q)
        std::memcpy(p, q, size_t(nq));
    else
        std::memset(p, 0xFF, size_t(nq));
    b->end = end;
}

// False means that the view was not filled in and a copy through toBam is needed.
bool Read::viewBam(bam1_t*) const { return false; }

// qname, cigar and quals point into b's data afterwards, so b must stay alive and unchanged while
// the read is used. bases is null because a record stores the bases packed.
void Read::setCore(const bam1_t* b)
{
    tid = b->tid;
    pos = b->pos;
    end = recordEnd(b);
    mtid = b->mtid;
    mpos = b->mpos;
    mapq = b->mapq;
    flag = b->flag;
    isize = b->isize;
    l_qseq = b->l_qseq;
    n_cigar = b->n_cigar;
    qname = bam_qname(b);
    cigar = bam_cigar(b);
    quals = reinterpret_cast<const char*>(bam_qual(b));
    bases = nullptr;
}

// ---- windows and CIGAR walks ------------------------------------------------

bool getAlignment(const Read* read, uint32_t start, uint32_t end, int32_t& qstart, int32_t& qend)
{
    const uint32_t pos = uint32_t(read->pos);
    const uint32_t rend = uint32_t(read->end);
    // Both ranges are half-open. Without an overlap qstart and qend are left as they were.
    if (end <= pos || start >= rend) return false;
    const uint32_t s = std::max(start, pos);
    const uint32_t e = std::min(end, rend);
    const int n = read->n_cigar;
    const uint32_t* cig = read->cigar;

    // q, ref and i are shared by both walks. For a read at 100 with 10M2I10M and the window 105 to
    // 115, the first walk stops inside the first match and gives 5. The second starts there again
    // with 15 to go, passes the match and the insertion (q is 12, r is 5) and gives 17.
    int64_t q = 0;
    uint32_t ref = pos;
    int i = 0;
    // Query offset of the reference position r bases past ref, walking on
    // from operation i; the next walk continues where this one stopped.
    auto walk = [&](uint32_t r) -> int64_t {
        for (; i < n; ++i) {
            const uint32_t op = bam_cigar_op(bam_cigar_word(cig, i)), l = bam_cigar_oplen(bam_cigar_word(cig, i));
            if (isMatchOp(op)) {
                // Returns without consuming the operation, so the next walk can stop in the same
                // one.
                if (r < l) return q + r;
                q += l;
                ref += l;
                r -= l;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                // All positions in a deletion share one query offset, so a window wholly inside it
                // comes out empty, with qstart equal to qend.
                if (r < l) return q;
                ref += l;
                r -= l;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                // Passed even when r is 0: bases inserted just before the window's start stay out,
                // while those just before its end, or a soft clip after the last aligned base, are
                // counted in.
                q += l;
            }
        }
        return q + r;
    };
    int64_t qs = walk(s - pos);
    // Counts from ref, the start of the operation where the first walk stopped, not from s.
    int64_t qe = walk(e - ref);

    // A CIGAR may claim more query bases than the read holds (a malformed
    // record, or a read stored without bases); offsets never leave the read.
    const int64_t len = std::max(read->l_qseq, 0);
    // The end is limited first and the start then to the end, so qstart cannot exceed qend.
    qe = std::min(qe, len);
    qs = std::min(qs, qe);
    qstart = int32_t(qs);
    qend = int32_t(qe);
    return true;
}

// The window is narrowed to the read's own range, with winEnd exclusive; all other state is reset,
// so an iterator can be used again.
void Read::initCigarIter(CigarIter& it, uint32_t start, uint32_t wend, uint32_t kindMask) const
{
    it.winStart = std::max(start, uint32_t(pos));
    it.winEnd = std::min(wend, uint32_t(end));
    it.kindMask = kindMask;
    it.nextOp = 0;
    it.refPos = uint32_t(pos);
    it.queryPos = 0;
    it.letter = 0;
    it.kind = 0;
}

// On return the segment covers segRefStart to refPos on the reference and segQueryStart to
// queryPos in the read. The same two end positions are where the next call goes on.
bool Read::nextCigarSeg(CigarIter& it) const
{
    if (it.nextOp >= n_cigar) return false;
    const int32_t len = std::max(l_qseq, 0);
    auto clampQuery = [&] {
        it.segQueryStart = std::min(it.segQueryStart, len);
        it.queryPos = std::min(it.queryPos, len);
    };
    // Equality is let through so that an insertion exactly at the window's end is still reported.
    while (it.refPos <= it.winEnd) {
        it.segRefStart = it.refPos;
        it.segQueryStart = it.queryPos;
        it.kindBefore = it.kind;
        it.kindAfter = 0;
        const uint32_t c = bam_cigar_word(cigar, it.nextOp++);
        const uint32_t op = bam_cigar_op(c), l = bam_cigar_oplen(c);
        it.letter = opLetter(op);
        const bool advancesRef = bam_op_consumes_ref(op);
        const bool advancesQuery = bam_op_consumes_query(op);
        if (advancesRef) it.refPos += l;
        if (advancesQuery) it.queryPos += int32_t(l);
        it.kind = kindOf(op);
        // Passes over kinds not asked for and operations before the window. One that uses
        // reference and ends exactly at winStart is outside, but an insertion at winStart counts.
        if ((it.kind & it.kindMask) && it.refPos >= it.winStart &&
            !(advancesRef && it.refPos == it.winStart)) {
            // Cuts off what lies before the window. For a read at 100 with 50M and the window 110
            // to 120, the query start moves from 0 to 10. The neighbour before the segment is then
            // the same operation, so kindBefore takes its kind.
            if (it.segRefStart < it.winStart) {
                if (advancesQuery) it.segQueryStart += int32_t(it.winStart - it.segRefStart);
                it.kindBefore = it.kind;
                it.segRefStart = it.winStart;
            }
            if (it.refPos > it.winEnd) {
                // In the same example the match runs to 150, 30 past the window, so queryPos drops
                // from 50 to 20.
                if (advancesQuery) it.queryPos -= int32_t(it.refPos - it.winEnd);
                it.refPos = it.winEnd;
                it.kindAfter = it.kind;
                // Nothing after this can lie in the window, so the next call returns false at
                // once.
                it.nextOp = n_cigar;
            } else {
                it.kindAfter = it.nextOp < n_cigar ? kindAfterOf(bam_cigar_op(bam_cigar_word(cigar, it.nextOp))) : 0;
            }
            // Worked out before the clamping, so a segment of a read stored without bases is still
            // returned, with an empty query range.
            const bool nonEmpty = it.refPos > it.segRefStart || it.queryPos > it.segQueryStart;
            clampQuery();
            return nonEmpty;
        }
        if (it.nextOp >= n_cigar) return false;
    }
    return false;
}

// Where the read would start if its leading soft clip were aligned: pos 100 with 2H5S gives 95,
// since hard clips do not count. A clip longer than pos gives 0 instead of wrapping around.
uint32_t Read::softClippedStart() const
{
    uint32_t p = uint32_t(pos);
    for (int i = 0; i < n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cigar, i)), l = bam_cigar_oplen(bam_cigar_word(cigar, i));
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        if (l > p) return 0;
        p -= l;
    }
    return p;
}

// The counterpart at the other end, walking backwards: end 200 with a trailing 10S5H gives 210.
uint32_t Read::softClippedEnd() const
{
    uint32_t e = uint32_t(end);
    for (int i = n_cigar - 1; i >= 0; --i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cigar, i)), l = bam_cigar_oplen(bam_cigar_word(cigar, i));
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        e += l;
    }
    return e;
}

// Adds up the soft clips at each end and steps over hard clips. An index is written only when a
// soft clip is found there, so callers that need to tell must preset it. A CIGAR of nothing but
// 10S counts on both sides. The result is true when either sum is not zero.
bool countLeadingClips(const uint32_t* cig, int n, uint32_t* lead, uint32_t* trail, int* leadIndex,
                       int* trailIndex)
{
    uint32_t a = 0, z = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cig, i));
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
        if (op == BAM_CSOFT_CLIP) {
            a += bam_cigar_oplen(bam_cigar_word(cig, i));
            if (leadIndex) *leadIndex = i;
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cig, i));
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
        if (op == BAM_CSOFT_CLIP) {
            z += bam_cigar_oplen(bam_cigar_word(cig, i));
            if (trailIndex) *trailIndex = i;
        }
    }
    if (lead) *lead = a;
    if (trail) *trail = z;
    return a + z != 0;
}

void Read::getSoftClips(uint32_t& lead, uint32_t& trail) const
{
    countLeadingClips(cigar, n_cigar, &lead, &trail, nullptr, nullptr);
}

void Read::getHardClips(uint32_t& lead, uint32_t& trail) const
{
    lead = trail = 0;
    if (n_cigar <= 0) return;
    if (bam_cigar_op(bam_cigar_word(cigar, 0)) == BAM_CHARD_CLIP) lead = bam_cigar_oplen(bam_cigar_word(cigar, 0));
    // Two operations are required so that a lone hard clip is counted once, as the leading one.
    if (n_cigar >= 2 && bam_cigar_op(bam_cigar_word(cigar, n_cigar - 1)) == BAM_CHARD_CLIP)
        trail = bam_cigar_oplen(bam_cigar_word(cigar, n_cigar - 1));
}

void Read::clipQualCounts(uint32_t& lead, uint32_t& trail, int minQual) const
{
    uint32_t a = 0, z = 0;
    getSoftClips(a, z);
    const uint32_t len = uint32_t(std::max(l_qseq, 0));
    // Clips longer than the stored bases count only the bases that exist.
    a = std::min(a, len);
    // Also keeps len - z below from wrapping around.
    z = std::min(z, len);
    lead = trail = 0;
    if (!quals || !hasQualities()) return;
    const auto* q = reinterpret_cast<const uint8_t*>(quals);
    // Each comparison adds 0 or 1, so this counts the clipped bases with a quality of at least
    // minQual.
    for (uint32_t i = 0; i < a; ++i) lead += q[i] >= minQual;
    for (uint32_t i = len - z; i < len; ++i) trail += q[i] >= minQual;
}

std::string cigarToString(int n, const uint32_t* cig)
{
    std::string s;
    // An operation length has 28 bits, at most nine digits, so the number, the letter and the zero
    // fit easily.
    char buf[24];
    for (int i = 0; i < n; ++i) {
        int k = std::snprintf(buf, sizeof buf, "%u%c", bam_cigar_oplen(bam_cigar_word(cig, i)), opLetter(bam_cigar_op(bam_cigar_word(cig, i))));
        s.append(buf, size_t(k));
    }
    return s;
}

std::string Read::cigarString() const { return cigarToString(n_cigar, cigar); }

std::string Read::flagString() const
{
    char buf[24];
    // The flag fills the low 16 bits and the validity the bits above them.
    bam_flag_letters(uint32_t(flag) | uint32_t(validity) << 16, buf);
    return buf;
}

namespace {
// Null when the read has no source or header, has no contig, or names one beyond the header's
// list. The name still belongs to the header.
const char* mergedName(const Read& r, int32_t t)
{
    if (!r.source || !r.source->header || t < 0) return nullptr;
    const auto& contigs = r.source->header->contigs;
    return size_t(t) < contigs.size() ? contigs[size_t(t)].name : nullptr;
}
} // namespace

const char* Read::contigName() const { return mergedName(*this, tid); }

const char* Read::mateContigName() const { return mergedName(*this, mtid); }

// Forward reads come first, then name, flag, mapping quality, mate position and insert size
// decide. The read's own contig and position are not compared, so reads at different places can
// come out equal.
int compareReads(const Read* a, const Read* b)
{
    const bool ra = a->flag & BAM_FREVERSE, rb = b->flag & BAM_FREVERSE;
    if (ra != rb) return ra ? 1 : -1;
    if (int c = std::strcmp(a->qname, b->qname)) return c;
    if (a->flag != b->flag) return sign(int64_t(a->flag) - b->flag);
    if (a->mapq != b->mapq) return sign(int64_t(a->mapq) - b->mapq);
    if (a->mtid != b->mtid) return sign(int64_t(a->mtid) - b->mtid);
    if (a->mpos != b->mpos) return sign(int64_t(a->mpos) - b->mpos);
    return sign(int64_t(a->isize) - b->isize);
}

// Adds the read's aligned bases to the bins of its contig and returns the number of CIGAR
// operations, also when nothing could be counted.
int addAlignedBasesPerBin(BinnedDepth& depth, const bam1_t* b)
{
    const int n = b->n_cigar;
    if (n == 0 || b->tid < 0 || size_t(b->tid) >= depth.bins.size() || b->pos < 0 || depth.binWidth == 0)
        return n;
    std::vector<int>& row = depth.bins[size_t(b->tid)];
    const uint32_t w = depth.binWidth;
    const uint32_t* cig = bam_cigar(b);
    uint64_t ref = uint64_t(b->pos);
    for (int i = 0; i < n; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cig, i)), l = bam_cigar_oplen(bam_cigar_word(cig, i));
        // Insertions and clips do not move along the reference. Deletions and skips do, through
        // the addition at the loop's end, but add no depth.
        if (!bam_op_consumes_ref(op)) continue;
        if (bam_op_consumes_query(op) && isMatchOp(op)) {
            uint64_t s = ref;
            const uint64_t e = ref + l;
            // Splits a match at the bin borders: with bins of 100, 30M at position 90 adds 10 to
            // bin 0 and 20 to bin 1.
            while (s < e) {
                const uint64_t bin = s / w;
                const uint64_t binEnd = std::min<uint64_t>((bin + 1) * w, e);
                if (bin >= row.size()) break; // past the table: the caller sized it for the contig
                row[bin] += int(binEnd - s);
                s = binEnd;
            }
        }
        ref += l;
    }
    return n;
}

// ==== BAMRead ==================================================================

namespace {

// Every BAMRead block starts with this prefix, which tells delete where the
// block came from.
constexpr size_t kPrefixBytes = ReadArena::kAlign;
enum : uint8_t { kFromHeap = 0, kFromArena = 1 };

// Record data, the filters' room and the decoded bases.
int64_t dataBytes(const bam1_t* record, int32_t extraBytes)
{
    // Summed in 64 bits because the three parts together may exceed an int32_t.
    return int64_t(std::max(extraBytes, 0)) + std::max(record->l_qseq, 0) + record->data_len;
}

} // namespace

// The object starts a full alignment unit into the block, so the prefix does not disturb its
// alignment.
void* BAMRead::operator new(size_t bytes)
{
    auto* p = static_cast<uint8_t*>(::operator new(kPrefixBytes + bytes));
    p[0] = kFromHeap;
    return p + kPrefixBytes;
}

// Steps back to the prefix to learn where the block came from, so a plain delete works for reads
// from make and from new alike.
void BAMRead::operator delete(void* object)
{
    if (!object) return;
    uint8_t* p = static_cast<uint8_t*>(object) - kPrefixBytes;
    if (p[0] == kFromArena)
        ReadArena::release(p);
    else
        ::operator delete(p);
}

// Puts prefix, object and record data into one block, taken from the heap when there is no arena
// or it returns null. The object's size is rounded up to a multiple of kAlign, which must be a
// power of two for the mask to work.
BAMRead* BAMRead::make(ReadArena* arena, const bam1_t* record, const ReadGroup* source, int32_t extraBytes)
{
    constexpr size_t objectBytes = (sizeof(BAMRead) + ReadArena::kAlign - 1) & ~(ReadArena::kAlign - 1);
    const size_t bytes = kPrefixBytes + objectBytes + size_t(std::max<int64_t>(dataBytes(record, extraBytes), 1));
    auto* p = arena ? static_cast<uint8_t*>(arena->allocate(bytes)) : nullptr;
    if (p) {
        p[0] = kFromArena;
    } else {
        p = static_cast<uint8_t*>(::operator new(bytes));
        p[0] = kFromHeap;
    }
    return ::new (p + kPrefixBytes) BAMRead(record, source, extraBytes, p + kPrefixBytes + objectBytes);
}

BAMRead::BAMRead(const bam1_t* record, const ReadGroup* src, int32_t extraBytes)
    : BAMRead(record, src, extraBytes, nullptr)
{
}

BAMRead::BAMRead(const bam1_t* record, const ReadGroup* src, int32_t extraBytes, uint8_t* storage)
{
    inputIndex = 0;
    source = src;
    biOffset = bdOffset = 0;
    // Copies the record's pointer too; it is replaced below before anything is written through it.
    bam = *record;
    const int64_t size = dataBytes(record, extraBytes);
    bam.m_data = int32_t(size);
    storage_ = storage;
    // Asks for at least one byte, since malloc may return null for zero bytes and that would look
    // like a failure.
    bam.data = storage ? storage : static_cast<uint8_t*>(std::malloc(size_t(std::max<int64_t>(size, 1))));
    if (!bam.data) throw std::bad_alloc();
    std::memcpy(bam.data, record->data, size_t(record->data_len));

    tid = bam.tid;
    pos = bam.pos;
    end = recordEnd(&bam);
    mtid = bam.mtid;
    mpos = bam.mpos;
    isize = bam.isize;
    mapq = bam.mapq;
    flag = bam.flag;
    l_qseq = bam.l_qseq;
    n_cigar = bam.n_cigar;
    qname = bam_qname(&bam);
    cigar = bam_cigar(&bam);
    quals = reinterpret_cast<const char*>(bam_qual(&bam));
    bases = nullptr;
    // Comes last because it reads bam, source, tid and end.
    updateValidity();
}

BAMRead::~BAMRead()
{
    // Data inside the shared block goes away with the block in operator delete; only a separate
    // buffer, from the start or after growing, is freed here.
    if (bam.data != storage_) std::free(bam.data);
}

// Growing may move the data. qname, cigar, quals and bases are not updated here, so they have to
// be set again before they are used.
void BAMRead::reserveData(int64_t bytes)
{
    if (bytes <= bam.m_data) return;
    uint8_t* grown = nullptr;
    if (storage_ && bam.data == storage_) {
        // The block it shares with the object cannot grow.
        grown = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
        // Copies the whole old capacity, as realloc does in the other branch, and so includes
        // decoded bases at the buffer's end.
        if (grown) std::memcpy(grown, bam.data, size_t(std::max(bam.m_data, 0)));
    } else {
        grown = static_cast<uint8_t*>(std::realloc(bam.data, size_t(bytes)));
    }
    if (!grown) throw std::bad_alloc();
    bam.data = grown;
    bam.m_data = int32_t(bytes);
}

// Adds to the record's own checks: a read without a read group, or one ending past its contig, is
// marked malformed.
void BAMRead::updateValidity()
{
    uint8_t v = bam_check_read(&bam);
    if (!source) {
        v |= BAM_VALID_MALFORMED;
    } else if (source->header && tid >= 0) {
        const auto& contigs = source->header->contigs;
        if (size_t(tid) < contigs.size() && contigs[size_t(tid)].length < uint32_t(end))
            v |= BAM_VALID_MALFORMED;
    }
    validity = v;
}

const char* BAMRead::getBases()
{
    if (!bases) {
        assert(bam.data_len + l_qseq <= bam.m_data && "r->bam.data_len + r->len <= r->bam.m_data");
        // The letters fill the last l_qseq bytes of the buffer. With 300 bytes of data, 50 extra
        // and 100 bases, m_data is 450 and they start at 350, leaving 300 to 350 for the filters.
        bases = reinterpret_cast<char*>(bam.data + bam.m_data - l_qseq);
        bam_unpack_seq(l_qseq, bam_seq(&bam), bases, 0);
    }
    return bases;
}

// The string under tag (BI or BD) through the offset cache. A field of
// another type holds no qualities: it counts as absent (and is reported).
const char* BAMRead::baseQuals(const char tag[2], int32_t& offset)
{
    // -1 means looked up and absent, 0 not looked up yet, and a positive value is where the string
    // starts. 0 cannot be a real place because the name comes first. An offset also stays right
    // when the buffer moves.
    if (offset < 0) return nullptr;
    if (offset > 0) return reinterpret_cast<const char*>(bam.data + offset);
    const uint8_t* t = bam_find_base_quals(&bam, tag, true);
    if (!t) {
        offset = -1;
        return nullptr;
    }
    // The string must hold one character per base. Nothing is cached before the throw, so a later
    // call fails again.
    if (boundedLength(bam, t + 1) != size_t(l_qseq))
        throw RuntimeError(tag[1] == 'I'
                               ? format_message("Read %s has BI length not consistent with seq length\n", qname)
                               : format_message("Read %s has BD length not consistent with seq length\n", qname));
    offset = int32_t(t + 1 - bam.data);
    return reinterpret_cast<const char*>(t + 1);
}

const char* BAMRead::getBI() { return baseQuals("BI", biOffset); }

const char* BAMRead::getBD() { return baseQuals("BD", bdOffset); }

void BAMRead::toBam(bam1_t* b)
{
    // The destination's buffer and capacity are saved before the assignment overwrites them, so
    // the buffer can be used again.
    uint8_t* buf = b->data;
    int32_t cap = b->m_data;
    *b = bam;
    // Of the read's fields only tid, mtid and flag are carried over; changes to the others, such
    // as pos or mapq, do not reach the output.
    b->tid = tid;
    b->mtid = mtid;
    b->flag = flag;
    if (!buf || cap < bam.data_len) {
        std::free(buf);
        buf = static_cast<uint8_t*>(std::malloc(size_t(std::max(bam.data_len, 1))));
        if (!buf) {
            // Leaves no pointer to the freed buffer, nor to this read's own data, in the
            // destination.
            b->data = nullptr;
            b->m_data = 0;
            throw std::bad_alloc();
        }
        cap = bam.data_len;
    }
    // Copies only data_len bytes, so the filters' spare room and the decoded bases stay behind.
    std::memcpy(buf, bam.data, size_t(bam.data_len));
    b->data = buf;
    b->m_data = cap;
    // The end cache is this record's own (0 when not computed), never the
    // stale one of whatever the destination held before.
    if (!knownPGFree()) bam_remove_pg_tag(b);
}

// The view shares this read's data, so it must not be freed or outlive the read. It is refused
// unless the record is known to have no PG tag, because taking the tag out would change the shared
// data.
bool BAMRead::viewBam(bam1_t* view) const
{
    if (!knownPGFree()) return false;
    *view = bam;
    view->tid = tid;
    view->mtid = mtid;
    view->flag = flag;
    return true;
}
