/*
 * Builds, copies, checks and rewrites BAM alignment records held as one bam1_t struct plus one
 * malloc'd block that stores, in order, the name, CIGAR, packed bases, qualities and aux fields.
 * The length fields in the struct are the only guide to where each piece starts, so code that
 * changes a piece must rewrite the pieces after it and those fields together. The CIGAR functions
 * feed the others: bam_check_read turns the findings of bam_cigar_kind into validity bits, and
 * bam_resolve_back_ops and bam_pair_tlen rely on bam_calc_end. Header functions at the end manage
 * the separately allocated target names, lengths and text.
 */
#include "readdata/bam/bam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ==== base-code tables ====================================================

namespace {

// Two letters per packed byte, so unpacking does one lookup per byte.
struct PairTable {
    // Indexed by the whole packed byte, high nibble first: fwd[0x12] holds the letters of codes 1
    // and 2, in that order.
    char fwd[256][2]{};
    char rev[256][2]{}; // complement letters, low nibble first
    constexpr PairTable()
    {
        for (int i = 0; i < 256; ++i) {
            fwd[i][0] = bam_base_letters[i >> 4];
            fwd[i][1] = bam_base_letters[i & 15];
            rev[i][0] = bam_base_complement_letters[i & 15];
            rev[i][1] = bam_base_complement_letters[i >> 4];
        }
    }
};
constexpr PairTable kPairs;

// Subtracting one, copying the highest set bit into all lower ones and adding one gives the next
// power of two: 5 becomes 4, then 7, then 8, while 8 stays 8. Zero and negative sizes give 0.
// Above 2^30 the next power would be 2^31, which an int32_t cannot hold.
int32_t roundUpPow2(int64_t n)
{
    if (n <= 1) return static_cast<int32_t>(std::max<int64_t>(n, 0));
    uint64_t v = static_cast<uint64_t>(n) - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    ++v;
    // m_data is 32-bit: near the limit keep the exact size.
    return v > 0x7fffffff ? static_cast<int32_t>(n) : static_cast<int32_t>(v);
}

} // namespace

// ==== construction and copying ============================================

bool bam_reserve(bam1_t* b, int64_t n)
{
    // Only the capacity changes here; data_len and the stored bytes stay as they were. When this
    // returns false the record still owns its old block and remains usable.
    if (n <= b->m_data) return true;
    if (n > 0x7fffffff) return false;
    int32_t m = roundUpPow2(n);
    // The result goes to a local first, because a failed realloc leaves the old block allocated
    // and b->data must keep pointing at it.
    auto* p = static_cast<uint8_t*>(std::realloc(b->data, static_cast<size_t>(m)));
    if (!p) return false;
    b->data = p;
    b->m_data = m;
    return true;
}

// Returns 0, -2 when a value does not fit the format (the record is then untouched), or -1 when
// memory runs out. The name limit is 254 because l_qname is one byte and also counts the
// terminating NUL. The input pointers must not point into b->data, since the block may move and is
// overwritten from front to back.
int bam_build(bam1_t* b, const char* name, int name_len, int flag, int tid, int pos, int end,
              int mapq, int n_cigar, const uint32_t* cigar, int mtid, int mpos, int isize,
              int l_qseq, const char* seq, const char* qual, int l_aux, const uint8_t* aux)
{
    // The record format cannot hold larger values; refuse rather than write
    // a record whose packed fields wrapped.
    if (name_len < 0 || name_len > 254 || flag < 0 || flag > 0xFFFF || mapq < 0 || mapq > 255 ||
        n_cigar < 0 || l_qseq < 0 || l_aux < 0)
        return -2;
    // Summed in 64 bits so that large counts cannot wrap before the limit test. A 4-letter name, 2
    // CIGAR operations, 5 bases and no aux need 5 + 8 + 5 + 3 = 21 bytes, for which a new block
    // gets 32.
    int64_t needed = int64_t(name_len + 1) + 4 * int64_t(n_cigar) + l_qseq + (int64_t(l_qseq) + 1) / 2 +
                     l_aux;
    if (needed > 0x7fffffff) return -2;
    if (b->m_data < needed) {
        int32_t m = roundUpPow2(needed);
        auto* p = static_cast<uint8_t*>(std::realloc(b->data, static_cast<size_t>(m)));
        if (!p) {
            // Unlike bam_reserve, a failure here drops the old block too, leaving a record with
            // null data and zero capacity that can still be passed to bam_destroy or built again.
            std::free(b->data);
            b->data = nullptr;
            b->m_data = 0;
            return -1;
        }
        b->data = p;
        b->m_data = m;
    }
    b->data_len = static_cast<int32_t>(needed);
    b->l_aux = l_aux;
    b->tid = tid;
    b->pos = pos;
    b->mtid = mtid;
    b->mpos = mpos;
    b->isize = isize;
    b->l_qseq = l_qseq;
    // The end argument serves only this bin. An unplaced read with pos -1 and end 0 wraps to
    // 266824 in bam_reg2bin, and the cut to 16 bits leaves 4680, the usual bin for such reads.
    b->bin = static_cast<uint16_t>(bam_reg2bin(static_cast<uint32_t>(pos), static_cast<uint32_t>(end)));
    b->mapq = static_cast<uint8_t>(mapq);
    b->l_qname = static_cast<uint8_t>(name_len + 1);
    b->flag = static_cast<uint16_t>(flag);
    b->n_cigar = n_cigar;
    b->end = 0;

    uint8_t* d = b->data;
    // A name that ends before name_len is padded with NULs, so l_qname always matches the bytes
    // used: "ab" with name_len 4 is stored as those two letters and three NULs. A null name gives
    // only NULs.
    size_t nl = name ? strnlen(name, static_cast<size_t>(name_len)) : 0;
    std::memcpy(d, name, nl);
    std::memset(d + nl, 0, static_cast<size_t>(name_len) + 1 - nl);
    d += name_len + 1;
    if (n_cigar) std::memcpy(d, cigar, 4 * static_cast<size_t>(n_cigar));
    d += 4 * n_cigar;
    // Without letters each nibble becomes 15, the code for N. Missing qualities are likewise
    // filled with 0xFF, which is how BAM marks them as absent.
    if (seq)
        bam_pack_seq(l_qseq, d, seq, 0);
    else
        std::memset(d, 0xFF, static_cast<size_t>((l_qseq + 1) / 2));
    d += (l_qseq + 1) / 2;
    if (qual)
        std::memcpy(d, qual, static_cast<size_t>(l_qseq));
    else
        std::memset(d, 0xFF, static_cast<size_t>(l_qseq));
    d += l_qseq;
    if (l_aux) std::memcpy(d, aux, static_cast<size_t>(l_aux));
    return 0;
}

bam1_t* bam_dup(const bam1_t* b)
{
    auto* r = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!r) return nullptr;
    *r = *b;
    // The copy's block is cut to the used bytes, so the source's spare capacity must not be
    // carried over. The allocation below still asks for at least one byte, so an empty record gets
    // a block as well.
    r->m_data = b->data_len;
    // The stored end is cleared in a duplicate, whereas bam_copy carries it over.
    r->end = 0;
    r->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(b->data_len, 1))));
    if (b->data_len) std::memcpy(r->data, b->data, static_cast<size_t>(b->data_len));
    return r;
}

bam1_t* bam_copy(bam1_t* dst, const bam1_t* src)
{
    if (dst == src) return dst;
    // The destination block is reused when it is large enough, which saves allocations when one
    // record is refilled repeatedly.
    if (dst->m_data < src->data_len) {
        int32_t m = roundUpPow2(src->data_len);
        dst->data = static_cast<uint8_t*>(std::realloc(dst->data, static_cast<size_t>(m)));
        dst->m_data = m;
    }
    if (src->data_len) std::memcpy(dst->data, src->data, static_cast<size_t>(src->data_len));
    // The struct assignment below overwrites the pointer and capacity with those of src. Without
    // putting dst's own back, both records would own one block and free it twice.
    uint8_t* data = dst->data;
    int32_t m = dst->m_data;
    *dst = *src;
    dst->data = data;
    dst->m_data = m;
    return dst;
}

void bam_destroy(bam1_t* b)
{
    // Frees the struct as well as its data, so b must come from the malloc family, as bam_dup's
    // result does, and not from the stack or new.
    if (!b) return;
    std::free(b->data);
    std::free(b);
}

// ==== CIGAR measures ======================================================

int bam_reg2bin(uint32_t beg, uint32_t end)
{
    // end is exclusive, so e is the last base covered. The tests go from 16 KiB bins up to 64 MiB
    // bins and stop at the first size where both ends share a bin. For 16000 to 16500, the 16 KiB
    // bins are 0 and 1, but both ends lie in 128 KiB bin 0, which gives 585.
    uint32_t e = end - 1;
    if (beg >> 14 == e >> 14) return int(4681 + (beg >> 14));
    if (beg >> 17 == e >> 17) return int(585 + (beg >> 17));
    if (beg >> 20 == e >> 20) return int(73 + (beg >> 20));
    if (beg >> 23 == e >> 23) return int(9 + (beg >> 23));
    if (beg >> 26 == e >> 26) return int(1 + (beg >> 26));
    return 0;
}

// Returns the exclusive reference end. For 10M4B8M at position 100 the end goes to 110, back to
// 106, then on to 114.
int32_t bam_calc_end(const bam1_t* b, const uint32_t* cigar)
{
    const int n = b->n_cigar;
    int64_t end = b->pos;
    for (int k = 0; k < n; ++k) {
        uint32_t op = bam_cigar_op(bam_cigar_word(cigar, k));
        uint32_t len = bam_cigar_oplen(bam_cigar_word(cigar, k));
        if (op != BAM_CBACK) {
            if (bam_op_consumes_ref(op)) end += len;
            continue;
        }
        if (k == n - 1) break; // a trailing back operation changes nothing
        // Nothing precedes a leading back operation, so there is nothing to step over.
        if (k == 0) {
            end = b->pos;
            continue;
        }
        // Step back over L query bases; the reference passed meanwhile is
        // taken off the end.
        int64_t u = 0, v = 0;
        // u counts query bases and v reference bases passed on the way back. In 10M2D3M5B at
        // position 100 the end is 115; the walk passes 3M and 2D, then 2 bases of 10M, so v is 7
        // and the end becomes 108.
        bool stopped = false;
        for (int m = k - 1; m >= 0; --m) {
            uint32_t op2 = bam_cigar_op(bam_cigar_word(cigar, m));
            uint32_t l2 = bam_cigar_oplen(bam_cigar_word(cigar, m));
            if (bam_op_consumes_query(op2)) {
                if (u + l2 >= len) {
                    if (bam_op_consumes_ref(op2)) v += len - u;
                    stopped = true;
                    break;
                }
                u += l2;
            }
            if (bam_op_consumes_ref(op2)) v += l2;
        }
        // When the operations run out before len query bases are found, the end falls back to the
        // start of the read.
        end = stopped ? end - v : b->pos;
    }
    return static_cast<int32_t>(end);
}

uint32_t bam_cigar_query_length(const bam1_t* b, const uint32_t* cigar)
{
    uint32_t s = 0;
    for (int k = 0; k < b->n_cigar; ++k)
        if (bam_op_consumes_query(bam_cigar_op(bam_cigar_word(cigar, k)))) s += bam_cigar_oplen(bam_cigar_word(cigar, k));
    return s;
}

// Back operations take nothing off this sum, so 10M4B8M gives 18 although bam_calc_end moves only
// 14 past the start.
uint32_t bam_cigar_ref_length(const bam1_t* b, const uint32_t* cigar)
{
    uint32_t s = 0;
    for (int k = 0; k < b->n_cigar; ++k)
        if (bam_op_consumes_ref(bam_cigar_op(bam_cigar_word(cigar, k)))) s += bam_cigar_oplen(bam_cigar_word(cigar, k));
    return s;
}

// Returns a mask of BAM_KIND bits; several can be set at once, and 0 means no rule was broken.
// Each operation is judged by its neighbours, so the first one has its own shorter set of rules.
int bam_cigar_kind(const bam1_t* b, const uint32_t* cigar)
{
    const int n = b->n_cigar;
    // An empty CIGAR is a length mismatch only when the record does hold bases.
    if (n == 0) return BAM_KIND_BAD | BAM_KIND_ZERO_REFLEN | (b->l_qseq != 0 ? BAM_KIND_QLEN_MISMATCH : 0);
    // The test against 16 keeps the shift defined for the 0xFFFFFFFF that stands for a missing
    // next operation below.
    auto isAlign = [](uint32_t op) { return op < 16 && ((BAM_ALIGN_OPS >> op) & 1); };
    auto isClip = [](uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP; };
    int kind = 0;
    // 64-bit sums cannot wrap back to a value that happens to equal l_qseq.
    uint64_t qlen = 0, rlen = 0;
    bool onlyClips = true, anyAlign = false;
    for (int k = 0; k < n; ++k) {
        uint32_t op = bam_cigar_op(bam_cigar_word(cigar, k));
        uint32_t len = bam_cigar_oplen(bam_cigar_word(cigar, k));
        bool last = k == n - 1;
        if (bam_op_consumes_query(op)) qlen += len;
        if (bam_op_consumes_ref(op)) rlen += len;
        if (!isClip(op)) onlyClips = false;
        if (isAlign(op)) anyAlign = true;
        if (len == 0) kind |= BAM_KIND_BAD;
        if (k == 0) {
            if (op == BAM_CREF_SKIP)
                kind |= BAM_KIND_NSKIP;
            else if (op > BAM_CBACK)
                kind |= BAM_KIND_QLEN_MISMATCH;
            else if (op == BAM_CDEL)
                kind |= BAM_KIND_BAD;
            else if (op == BAM_CPAD && !(n > 1 && isAlign(bam_cigar_op(bam_cigar_word(cigar, 1)))))
                kind |= BAM_KIND_BAD;
            continue;
        }
        uint32_t p = bam_cigar_op(bam_cigar_word(cigar, k - 1));
        // The filler matches no operation code, so tests on x simply fail for the last operation.
        uint32_t x = last ? 0xFFFFFFFFu : bam_cigar_op(bam_cigar_word(cigar, k + 1));
        if (op == BAM_CREF_SKIP) {
            kind |= BAM_KIND_NSKIP;
            continue;
        }
        if (op > BAM_CBACK) {
            kind |= BAM_KIND_QLEN_MISMATCH;
            continue;
        }
        // A deletion may not touch a clip on either side or end the CIGAR, and padding needs an
        // alignment operation on both sides. Insertions and deletions may not be adjacent:
        // 5M2I3D4M fails at 3D. An inner soft clip is accepted only beside a hard clip, as in
        // 5H5S10M, and a hard clip only as the first or last operation.
        bool bad = false;
        if (op == BAM_CDEL && (isClip(p) || last || isClip(x))) bad = true;
        if (op == BAM_CPAD && (!isAlign(p) || last || !isAlign(x))) bad = true;
        if ((op == BAM_CINS || op == BAM_CDEL) && (p == BAM_CINS || p == BAM_CDEL)) bad = true;
        if (op == BAM_CSOFT_CLIP && !last && p != BAM_CHARD_CLIP && x != BAM_CHARD_CLIP) bad = true;
        if (op == BAM_CHARD_CLIP && !last) bad = true;
        if (bad) kind |= BAM_KIND_BAD;
    }
    if (qlen != static_cast<uint64_t>(static_cast<uint32_t>(b->l_qseq))) kind |= BAM_KIND_QLEN_MISMATCH;
    if (onlyClips || !anyAlign) kind |= BAM_KIND_BAD;
    if (rlen == 0) kind |= BAM_KIND_ZERO_REFLEN;
    return kind;
}

// Bits add up, so one read can report several problems. The CIGAR is examined only for mapped
// reads, and a negative position is tolerated when the read is unmapped.
uint8_t bam_check_read(const bam1_t* b)
{
    uint8_t v = 0;
    const bool mapped = !(b->flag & BAM_FUNMAP);
    // The references are compared only if the mate is mapped, and the read's own unmapped flag
    // does not matter here.
    if ((b->flag & BAM_FPAIRED) && !(b->flag & BAM_FMUNMAP) && b->mtid != b->tid) v |= BAM_VALID_BADMATE;
    if ((mapped && b->pos < 0) || b->l_qseq == 0) v |= BAM_VALID_MALFORMED;
    if (b->mapq == 255) v |= BAM_VALID_NOMAPQ;
    if (b->mapq == 0) v |= BAM_VALID_ZEROMAPQ;
    if (mapped) {
        int kind = bam_cigar_kind(b, bam_cigar(b));
        if (kind & BAM_KIND_QLEN_MISMATCH) v |= BAM_VALID_MALFORMED;
        if (kind & BAM_KIND_BAD) v |= BAM_VALID_BADCIGAR;
        if (kind & BAM_KIND_NSKIP) v |= BAM_VALID_NCIGAR;
        if (kind & BAM_KIND_ZERO_REFLEN) v |= BAM_VALID_ZEROREFLEN;
    }
    return v;
}

// ==== flags ===============================================================

namespace {
// The index is the bit number, so letters and words must stay in step. Bits 12 to 15 are
// placeholders, with '-' here and a null word below.
constexpr char kFlagLetters[] = "pPuUrR12sqdS----bMn0CNz";
constexpr const char* kFlagWords[23] = {
    "paired", "proper-pair", "unmapped", "mate-unmapped", "reverse", "mate-reverse", "read1",
    "read2", "secondary", "qc-fail", "duplicate", "supplementary", nullptr, nullptr, nullptr,
    nullptr, "badmate", "Malformed-Ncigar", "nomapqual", "zeromapqual", "badCigar", "Ncigar",
    "zeroreflen"};
} // namespace

// buf needs 13 bytes, or 24 when flags exceeds 0xFFFF, counting the NUL. The highest bit comes
// first: 0x63 gives "-----1R---Pp".
void bam_flag_letters(uint32_t flags, char* buf)
{
    int top = flags > 0xFFFF ? 22 : 11;
    char* p = buf;
    for (int bit = top; bit >= 0; --bit) *p++ = (flags >> bit & 1) ? kFlagLetters[bit] : '-';
    *p = '\0';
}

int bam_print_flag_table(int withValidity)
{
    int n = std::fprintf(stderr, "-------------------------\n");
    n = std::fprintf(stderr, "abbr\tflag\tdescr\n");
    for (int bit = 0; bit < 23; ++bit) {
        // These bits have no word, and a null pointer must not reach the %s below.
        if (bit >= 12 && bit < 16) continue;
        if (bit >= 16 && !withValidity) break;
        n = std::fprintf(stderr, "%c\t0x%x\t%s\n", kFlagLetters[bit], 1u << bit, kFlagWords[bit]);
    }
    return n;
}

// ==== sequences ===========================================================

void bam_unpack_seq(int l_qseq, const uint8_t* packed, char* out, int reverse)
{
    // Writes exactly l_qseq letters and no terminating NUL, so the caller must add one if it needs
    // a C string.
    if (l_qseq <= 0) return;
    const int pairs = l_qseq >> 1;
    if (!reverse) {
        for (int i = 0; i < pairs; ++i) std::memcpy(out + 2 * i, kPairs.fwd[packed[i]], 2);
        if (l_qseq & 1) out[l_qseq - 1] = bam_base_letters[packed[pairs] >> 4];
        return;
    }
    // Base i goes to l_qseq - 1 - i as its complement.
    char* o = out + l_qseq;
    // The output is filled from its end. With 5 bases, byte 0 holds bases 0 and 1 and fills out[3]
    // and out[4]; the table already has the two letters swapped.
    for (int i = 0; i < pairs; ++i) {
        o -= 2;
        std::memcpy(o, kPairs.rev[packed[i]], 2);
    }
    // The odd last base sits alone in a high nibble and becomes the first letter.
    if (l_qseq & 1) out[0] = bam_base_complement_letters[packed[pairs] >> 4];
}

void bam_pack_seq(int l_qseq, uint8_t* out, const char* letters, int reverse)
{
    if (l_qseq <= 0) return;
    // Letters index a table, and a plain char above 127 could be negative.
    const auto* s = reinterpret_cast<const unsigned char*>(letters);
    const int pairs = l_qseq >> 1;
    if (!reverse) {
        for (int i = 0; i < pairs; ++i)
            out[i] = static_cast<uint8_t>(bam_base_codes[s[2 * i]] << 4 | bam_base_codes[s[2 * i + 1]]);
        if (l_qseq & 1) out[pairs] = static_cast<uint8_t>(bam_base_codes[s[l_qseq - 1]] << 4);
        return;
    }
    // Reads the letters from the back: with 5 letters, byte 0 gets the complements of letters 4
    // and 3, byte 1 those of 2 and 1, and the last byte that of letter 0 with a zero low nibble.
    for (int i = 0; i < pairs; ++i) {
        int a = l_qseq - 1 - 2 * i;
        out[i] = static_cast<uint8_t>(bam_base_complement_codes[s[a]] << 4 |
                                      bam_base_complement_codes[s[a - 1]]);
    }
    if (l_qseq & 1) out[pairs] = static_cast<uint8_t>(bam_base_complement_codes[s[0]] << 4);
}

// ==== back operations =====================================================

int bam_resolve_back_ops(bam1_t* b)
{
    // Collapses the overlaps that back operations describe, so that the record holds each query
    // base once. Returns 0 when there was nothing to do or the rewrite is complete. On -1 only the
    // flag has changed: the read is now marked unmapped.
    if (b->flag & BAM_FUNMAP) return 0;
    const int n = b->n_cigar;
    const uint32_t* cig = bam_cigar(b);
    bool hasBack = false;
    for (int k = 0; k < n; ++k)
        if (bam_cigar_op(bam_cigar_word(cig, k)) == BAM_CBACK) hasBack = true;
    if (!hasBack) return 0;

    // Check every B first so that a refused record is left as it was.
    {
        // j is the length of the collapsed read so far. A back operation that comes first or
        // reaches before the start of the read is refused; a trailing one moves nothing, as in
        // bam_calc_end.
        int64_t j = 0;
        for (int k = 0; k < n; ++k) {
            uint32_t op = bam_cigar_op(bam_cigar_word(cig, k));
            uint32_t len = bam_cigar_oplen(bam_cigar_word(cig, k));
            if (op == BAM_CBACK) {
                if (k == 0 || len > j) {
                    b->flag |= BAM_FUNMAP;
                    return -1;
                }
                if (k != n - 1) j -= len;
            } else if (bam_op_consumes_query(op)) {
                j += len;
            }
        }
        if (j > b->l_qseq) { // CIGAR claims more bases than the record has
            b->flag |= BAM_FUNMAP;
            return -1;
        }
    }

    const int lq = b->l_qseq;
    std::vector<uint8_t> codes(static_cast<size_t>(lq));
    std::vector<uint8_t> qual(bam_qual(b), bam_qual(b) + lq);
    const uint8_t* seq = bam_seq(b);
    for (int i = 0; i < lq; ++i) codes[static_cast<size_t>(i)] = static_cast<uint8_t>(bam_base(seq, i));
    // A first quality of 0xFF means the record has none. The overlap arithmetic can turn that byte
    // into 0, so the mark is put back after the loop.
    const bool noQual = lq > 0 && qual[0] == 0xFF;

    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(n));
    // i is the read position in the stored bases, j the write position in the collapsed read, and
    // endJ where earlier segments ended. For 10M4B8M, B sets endJ to 10 and j to 6; bases 10 to 17
    // then go to 6 to 13, where 6 to 9 overlap and the rest are copied. The result is 14 bases.
    int64_t i = 0, j = 0, endJ = -1;
    for (int k = 0; k < n; ++k) {
        uint32_t op = bam_cigar_op(bam_cigar_word(cig, k));
        uint32_t len = bam_cigar_oplen(bam_cigar_word(cig, k));
        if (op == BAM_CBACK) {
            if (k == n - 1) continue;
            // Take len query bases back from the written operations.
            uint32_t remaining = len;
            for (size_t w = out.size(); w-- > 0 && remaining > 0;) {
                uint32_t wop = bam_cigar_op(out[w]);
                if (!bam_op_consumes_query(wop)) continue;
                uint32_t wl = bam_cigar_oplen(out[w]);
                uint32_t take = std::min(wl, remaining);
                // An operation may shrink to length zero here; it stays in out until the merge
                // below drops it.
                out[w] = bam_cigar_gen(wl - take, wop);
                remaining -= take;
            }
            endJ = j;
            j -= len;
            continue;
        }
        out.push_back(bam_cigar_word(cig, k));
        if (!bam_op_consumes_query(op)) continue;
        // The positions agree until a step back has been made, so the bases are already in place.
        // Afterwards j is behind i, and copying upwards never overwrites a base still to be read.
        if (i != j) {
            for (int64_t u = 0; u < len; ++u) {
                auto dst = static_cast<size_t>(j + u), src = static_cast<size_t>(i + u);
                if (j + u < endJ) {
                    // Overlap of the earlier segment (dst) and the later (src).
                    uint8_t qe = qual[dst], ql = qual[src];
                    // Agreeing bases keep the higher quality. Otherwise the better base wins with
                    // the difference: 30 against 20 leaves 10. A tie keeps the earlier base with
                    // quality 0.
                    if (codes[dst] == codes[src]) {
                        qual[dst] = std::max(qe, ql);
                    } else if (ql > qe) {
                        codes[dst] = codes[src];
                        qual[dst] = static_cast<uint8_t>(ql - qe);
                    } else {
                        qual[dst] = static_cast<uint8_t>(qe - ql);
                    }
                } else {
                    codes[dst] = codes[src];
                    qual[dst] = qual[src];
                }
            }
        }
        i += len;
        j += len;
    }
    if (noQual && j > 0) qual[0] = 0xFF;

    // Merge neighbours with the same code and drop empty operations.
    std::vector<uint32_t> merged;
    // In the 10M4B8M case out holds 6M and 8M, which become 14M. Dropping an empty operation can
    // also make equal neighbours meet.
    merged.reserve(out.size());
    for (uint32_t c : out) {
        if (bam_cigar_oplen(c) == 0) continue;
        if (!merged.empty() && bam_cigar_op(merged.back()) == bam_cigar_op(c))
            merged.back() = bam_cigar_gen(bam_cigar_oplen(merged.back()) + bam_cigar_oplen(c), bam_cigar_op(c));
        else
            merged.push_back(c);
    }

    // Rebuild data in place: it only shrinks.
    std::vector<uint8_t> aux(bam_aux(b), bam_aux(b) + b->l_aux);
    // From here on the bytes behind cig and seq are overwritten, so only the local copies may be
    // used. The aux copy had to be taken while n_cigar and l_qseq still described the old layout.
    uint8_t* d = b->data + b->l_qname;
    std::memcpy(d, merged.data(), 4 * merged.size());
    d += 4 * merged.size();
    const auto nj = static_cast<int>(j);
    for (int q = 0; q < (nj + 1) / 2; ++q) {
        int hi = codes[static_cast<size_t>(2 * q)];
        int lo = 2 * q + 1 < nj ? codes[static_cast<size_t>(2 * q + 1)] : 0;
        d[q] = static_cast<uint8_t>(hi << 4 | lo);
    }
    d += (nj + 1) / 2;
    std::memcpy(d, qual.data(), static_cast<size_t>(nj));
    d += nj;
    if (!aux.empty()) std::memcpy(d, aux.data(), aux.size());
    d += aux.size();
    b->n_cigar = static_cast<int32_t>(merged.size());
    b->l_qseq = nj;
    b->data_len = static_cast<int32_t>(d - b->data);
    // Must follow the updates of n_cigar and the CIGAR bytes, which bam_calc_end reads. A record
    // left without operations counts as one base long.
    b->end = b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
    return 0;
}

// ==== mates ===============================================================

void bam_sync_mate_flags(uint16_t& flag1, uint16_t& flag2)
{
    // Only the mate bits are written and only each read's own bits are consulted, so repeating the
    // call changes nothing.
    auto set = [](uint16_t& f, uint16_t bit, bool on) { f = static_cast<uint16_t>(on ? f | bit : f & ~bit); };
    const uint16_t f1 = flag1, f2 = flag2;
    set(flag1, BAM_FMUNMAP, f2 & BAM_FUNMAP);
    set(flag1, BAM_FMREVERSE, f2 & BAM_FREVERSE);
    set(flag2, BAM_FMUNMAP, f1 & BAM_FUNMAP);
    set(flag2, BAM_FMREVERSE, f1 & BAM_FREVERSE);
}

// The length runs between the 5' ends: the start of a forward read, the last base of a reverse
// one. A forward read at 100 and a reverse one ending at 300 give 299 - 100 + 1 = 200, and -200
// with the arguments swapped. Equal 5' ends, different references or an unmapped read give 0.
int32_t bam_calc_tlen(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                      uint32_t flag2, int32_t pos2, int32_t end2)
{
    if (tid1 != tid2 || (flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP)) return 0;
    int64_t p1 = (flag1 & BAM_FREVERSE) ? int64_t(end1) - 1 : pos1;
    int64_t p2 = (flag2 & BAM_FREVERSE) ? int64_t(end2) - 1 : pos2;
    if (p2 > p1) return static_cast<int32_t>(p2 - p1 + 1);
    if (p2 < p1) return static_cast<int32_t>(p2 - p1 - 1);
    return 0;
}

int32_t bam_pair_tlen(const bam1_t* a, const bam1_t* b)
{
    // Computed from the CIGAR and not taken from the stored end, which bam_build and bam_dup leave
    // at 0.
    auto endOf = [](const bam1_t* r) { return r->n_cigar ? bam_calc_end(r, bam_cigar(r)) : r->pos + 1; };
    return bam_calc_tlen(a->tid, a->flag, a->pos, endOf(a), b->tid, b->flag, b->pos, endOf(b));
}

// ==== byte order ==========================================================

void bam_swap_endian(const bam1_t* b, int data_len, uint8_t* data)
{
    // Works in place on data, while the lengths come from b and must be in host order. data itself
    // must be in the opposite order, because the array count is used after its swap.
    auto swap = [](uint8_t* p, int n) { std::reverse(p, p + n); };
    uint8_t* p = data + b->l_qname;
    uint8_t* const end = data + data_len;
    for (int k = 0; k < b->n_cigar && p + 4 <= end; ++k, p += 4) swap(p, 4);
    // Packed bases and qualities are single bytes and have no byte order, so they are skipped.
    p = data + b->l_qname + 4 * b->n_cigar + (b->l_qseq + 1) / 2 + b->l_qseq;
    // Each aux field starts with a two-letter tag and a type letter. Folding the type to upper
    // case is enough, since signed and unsigned integers have the same width.
    while (p + 3 <= end) {
        char type = static_cast<char>(std::toupper(p[2]));
        p += 3;
        switch (type) {
        case 'A':
        case 'C': p += 1; break;
        case 'S':
            if (p + 2 <= end) swap(p, 2);
            p += 2;
            break;
        case 'I':
        case 'F':
            if (p + 4 <= end) swap(p, 4);
            p += 4;
            break;
        case 'D':
            if (p + 8 <= end) swap(p, 8);
            p += 8;
            break;
        case 'Z':
        case 'H':
            while (p < end && *p) ++p;
            // Steps over the terminating NUL to the next tag.
            ++p;
            break;
        case 'B': {
            if (p + 5 > end) return;
            char sub = static_cast<char>(*p);
            swap(p + 1, 4);
            int32_t cnt;
            std::memcpy(&cnt, p + 1, 4); // host order after the swap
            p += 5;
            int size = (sub == 's' || sub == 'S') ? 2 : (sub == 'i' || sub == 'I' || sub == 'f' || sub == 'F') ? 4 : 1;
            // Dividing the space left avoids overflow in count times size. An array that claims
            // more than remains ends the walk, as the next field cannot be located.
            if (cnt < 0 || (end - p) / size < cnt) return;
            if (size > 1)
                for (int32_t e = 0; e < cnt; ++e) swap(p + e * size, size);
            p += int64_t(cnt) * size;
            break;
        }
        default: break;
        }
    }
}

// ==== headers =============================================================

bam_header_t* bam_header_new()
{
    // Serials start at 1, which leaves 0 for a destroyed header. Relaxed order is enough because
    // only uniqueness matters.
    static std::atomic<uint64_t> serials{0};
    auto* h = static_cast<bam_header_t*>(std::calloc(1, sizeof(bam_header_t)));
    if (h) h->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    return h;
}

bam_header_t* bam_header_dup(const bam_header_t* h)
{
    if (!h) return nullptr;
    // The duplicate gets a serial of its own, so equal content does not mean equal serials.
    auto* r = bam_header_new();
    if (!r) return nullptr;
    r->n_targets = h->n_targets;
    if (h->n_targets > 0) {
        auto n = static_cast<size_t>(h->n_targets);
        r->target_name = static_cast<char**>(std::calloc(n, sizeof(char*)));
        r->target_len = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        for (size_t i = 0; i < n; ++i) {
            r->target_name[i] = h->target_name && h->target_name[i] ? strdup(h->target_name[i]) : nullptr;
            r->target_len[i] = h->target_len ? h->target_len[i] : 0;
        }
    }
    r->l_text = h->l_text;
    r->text = h->text ? strdup(h->text) : nullptr;
    return r;
}

void bam_header_destroy(bam_header_t* h)
{
    // Frees the contents but not the struct, which stays with the caller. The pointers are
    // cleared, so a second call does nothing further.
    if (!h) return;
    if (h->target_name) {
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
        std::free(h->target_name);
        std::free(h->target_len);
        h->target_name = nullptr;
        h->target_len = nullptr;
    }
    std::free(h->text);
    h->text = nullptr;
    h->serial = 0;
}

int bam_header_compare(const bam_header_t* a, const bam_header_t* b)
{
    // Headers without names sort first and equal each other. Otherwise the target count decides,
    // then for each target the length before the name; the header text plays no part.
    if (!a->target_name && !b->target_name) return 0;
    if (!a->target_name) return -1;
    if (!b->target_name) return 1;
    if (a->n_targets != b->n_targets) return a->n_targets - b->n_targets;
    for (int32_t i = 0; i < a->n_targets; ++i) {
        if (a->target_len[i] != b->target_len[i])
            return static_cast<int>(static_cast<int64_t>(a->target_len[i]) - b->target_len[i]);
        int c = std::strcmp(a->target_name[i], b->target_name[i]);
        if (c) return c;
    }
    return 0;
}
