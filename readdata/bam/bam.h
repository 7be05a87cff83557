#pragma once

// In-memory BAM record and the helpers that build, copy, measure and
// classify it. Plain structures and free functions: nothing here locks or
// throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// One aligned read as a BAM file stores it. The core fields keep the order
// of the file's record core; the reader unpacks the two packed words.
struct bam1_t {
    int32_t tid;      // contig index, -1 when none
    int32_t pos;      // 0-based leftmost position, -1 when none
    uint16_t bin;     // binning-scheme bin of [pos, end)
    uint8_t mapq;     // mapping quality
    uint8_t l_qname;  // query name length including its NUL
    uint16_t flag;    // SAM flag bits
    // Number of CIGAR operations. A BAM file stores 16 bits: its reader puts
    // a longer CIGAR kept in a CG tag in place and its writer moves one back
    // there; CRAM keeps any count.
    int32_t n_cigar;
    int32_t l_qseq;   // number of query bases
    int32_t mtid;     // mate contig index, -1 when none
    int32_t mpos;     // mate position, -1 when none
    int32_t isize;    // template length
    int32_t l_aux;    // bytes of auxiliary fields at the end of data
    int32_t data_len; // bytes of data in use
    int32_t m_data;   // capacity of data
    int32_t end;      // cached exclusive reference end; 0 = not computed
    uint8_t* data;    // malloc'd: name, CIGAR, packed bases, qualities, aux
};

// Header form handed to writers and chunk merging. All strings and arrays
// are malloc'd; bam_header_destroy frees them (not the struct itself).
struct bam_header_t {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    void* opaque[3]; // left null by the helpers here
    uint32_t l_text;
    uint32_t l_text_extra; // left 0
    char* text;
    // A number no other header of the process has had (bam_header_new), so
    // that set-up made for a header is never taken for another one that
    // came to live at the same address; 0 for a header made otherwise.
    uint64_t serial;
};

// ---- flags and CIGAR constants ------------------------------------------

enum : uint16_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

enum BamCigarOp : uint32_t {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};

inline constexpr char BAM_CIGAR_LETTERS[] = "MIDNSHP=XB";
// Two bits per operation code: bit 0 consumes query, bit 1 consumes reference.
inline constexpr uint32_t BAM_CIGAR_CONSUMES = 0x3C1A7;
// Operation sets as bit masks over the codes: M I D N = X, and M = X.
inline constexpr uint32_t BAM_ALIGN_OPS = 0x18F;
inline constexpr uint32_t BAM_MATCH_OPS = 0x181;

inline uint32_t bam_cigar_op(uint32_t c) { return c & 0xF; }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> 4; }
inline uint32_t bam_cigar_gen(uint32_t len, uint32_t op) { return len << 4 | op; }
inline bool bam_op_consumes_query(uint32_t op) { return (BAM_CIGAR_CONSUMES >> (op << 1)) & 1; }
inline bool bam_op_consumes_ref(uint32_t op) { return (BAM_CIGAR_CONSUMES >> (op << 1)) & 2; }

// CIGAR kind bits (bam_cigar_kind)
enum : int {
    BAM_KIND_QLEN_MISMATCH = 1,
    BAM_KIND_BAD = 2,
    BAM_KIND_NSKIP = 4,
    BAM_KIND_ZERO_REFLEN = 8,
};

// Validity bits (bam_check_read); tested as (flag | validity << 16) & mask.
enum : uint8_t {
    BAM_VALID_BADMATE = 0x01,
    BAM_VALID_MALFORMED = 0x02,
    BAM_VALID_NOMAPQ = 0x04,
    BAM_VALID_ZEROMAPQ = 0x08,
    BAM_VALID_BADCIGAR = 0x10,
    BAM_VALID_NCIGAR = 0x20,
    BAM_VALID_ZEROREFLEN = 0x40,
};

// ---- data layout --------------------------------------------------------

inline char* bam_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam_cigar(const bam1_t* b)
{
    return reinterpret_cast<uint32_t*>(b->data + b->l_qname);
}
// Word i of a CIGAR inside a record. The CIGAR follows the name, so it is
// rarely 4-byte aligned: its words are copied, never loaded through the
// pointer (a misaligned load is undefined behaviour).
inline uint32_t bam_cigar_word(const uint32_t* cigar, size_t i)
{
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(cigar) + 4 * i, sizeof v);
    return v;
}
inline void bam_set_cigar_word(uint32_t* cigar, size_t i, uint32_t v)
{
    std::memcpy(reinterpret_cast<unsigned char*>(cigar) + 4 * i, &v, sizeof v);
}
inline uint8_t* bam_seq(const bam1_t* b) { return b->data + b->l_qname + 4 * b->n_cigar; }
inline uint8_t* bam_qual(const bam1_t* b) { return bam_seq(b) + (b->l_qseq + 1) / 2; }
inline uint8_t* bam_aux(const bam1_t* b) { return bam_qual(b) + b->l_qseq; }
// A first quality byte of 0xFF marks a record stored without qualities (QUAL
// "*"): its quality bytes are no values.
inline bool bam_has_quals(const bam1_t* b) { return b->l_qseq > 0 && bam_qual(b)[0] != 0xFF; }
// 4-bit code of base i of a packed sequence.
inline int bam_base(const uint8_t* seq, int i) { return seq[i >> 1] >> ((~i & 1) << 2) & 0xF; }

// Letter of each 4-bit code, and the letter of its complement.
inline constexpr char bam_base_letters[17] = "=ACMGRSVTWYHKDBN";
inline constexpr char bam_base_complement_letters[17] = "=TGKCYSBAWRDMHVN";

namespace bam_detail {
// Letter (either case) to its code, or to the code of its complement; any
// other byte (U included) gives 15.
constexpr std::array<uint8_t, 256> makeBaseCodes(bool complement)
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 15;
    for (int i = 0; i < 16; ++i) {
        int code = i;
        if (complement)
            for (int k = 0; k < 16; ++k)
                if (bam_base_letters[k] == bam_base_complement_letters[i]) code = k;
        auto c = static_cast<unsigned char>(bam_base_letters[i]);
        t[c] = static_cast<uint8_t>(code);
        if (c >= 'A' && c <= 'Z') t[c + 32] = static_cast<uint8_t>(code);
    }
    return t;
}
} // namespace bam_detail

inline constexpr std::array<uint8_t, 256> bam_base_codes = bam_detail::makeBaseCodes(false);
inline constexpr std::array<uint8_t, 256> bam_base_complement_codes = bam_detail::makeBaseCodes(true);

// ---- construction and copying -------------------------------------------

// Fills every field of b. Qualities may be null (then 0xFF each, meaning
// none). Returns 0; -1 when the buffer cannot be grown (the record is then
// unusable); -2, leaving b untouched, when a value does not fit its slot
// (name length above 254, flag, mapq above 255, data above 2 GiB) or a
// length is negative.
int bam_build(bam1_t* b, const char* name, int name_len, int flag, int tid, int pos, int end,
              int mapq, int n_cigar, const uint32_t* cigar, int mtid, int mpos, int isize,
              int l_qseq, const char* seq, const char* qual, int l_aux, const uint8_t* aux);

// New record from calloc with its own copy of data (m_data = data_len).
bam1_t* bam_dup(const bam1_t* b);
// Copies src into dst, growing dst's buffer when needed; returns dst.
bam1_t* bam_copy(bam1_t* dst, const bam1_t* src);
// Frees a record made by bam_dup or the readers, with its data.
void bam_destroy(bam1_t* b);

// Grows b->data to hold at least n bytes (capacity rounded up to a power of
// two). False when realloc fails (b is left as it was).
bool bam_reserve(bam1_t* b, int64_t n);

// ---- CIGAR measures and classification ----------------------------------

// Exclusive reference end, with back (B) operations applied; pos without
// operations.
int32_t bam_calc_end(const bam1_t* b, const uint32_t* cigar);
uint32_t bam_cigar_query_length(const bam1_t* b, const uint32_t* cigar);
uint32_t bam_cigar_ref_length(const bam1_t* b, const uint32_t* cigar);
// BAM_KIND_* bits.
int bam_cigar_kind(const bam1_t* b, const uint32_t* cigar);
// Validity byte (BAM_VALID_* bits).
uint8_t bam_check_read(const bam1_t* b);
// Exclusive end for classification: the cache when set, pos + 1 without a
// CIGAR, else bam_calc_end.
inline int32_t bam_end(const bam1_t* b)
{
    if (b->end) return b->end;
    return b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
}
// Bin of the closed range [beg, end - 1].
int bam_reg2bin(uint32_t beg, uint32_t end);

// ---- flags --------------------------------------------------------------

// One character per bit of (flag | validity << 16), highest first: 23
// characters when the word exceeds 0xFFFF, else 12; NUL-terminated.
// buf must hold 24 bytes.
void bam_flag_letters(uint32_t flags, char* buf);
// Writes the legend of the flag letters to standard error; returns the
// character count of the last line.
int bam_print_flag_table(int withValidity);

// ---- sequences ----------------------------------------------------------

// Decodes l_qseq bases (reverse != 0: the reverse complement). No NUL.
void bam_unpack_seq(int l_qseq, const uint8_t* packed, char* out, int reverse);
// Encodes l_qseq letters two per byte, high nibble first.
void bam_pack_seq(int l_qseq, uint8_t* out, const char* letters, int reverse);

// Removes back (B) operations of a mapped record, merging the overlapping
// bases. 0, or -1 after setting the unmapped flag when a B cannot be applied.
int bam_resolve_back_ops(bam1_t* b);

// ---- mates --------------------------------------------------------------

// Sets each side's mate-unmapped and mate-reverse bits from the other side.
void bam_sync_mate_flags(uint16_t& flag1, uint16_t& flag2);
int32_t bam_calc_tlen(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                      uint32_t flag2, int32_t pos2, int32_t end2);
int32_t bam_pair_tlen(const bam1_t* a, const bam1_t* b);

// Byte-swaps the CIGAR words and multi-byte aux values of data in place,
// for hosts whose byte order differs from the file's little-endian order.
void bam_swap_endian(const bam1_t* b, int data_len, uint8_t* data);

// ---- headers ------------------------------------------------------------

// An empty header (zeroed, freed with std::free) with a new serial; null
// when out of memory.
bam_header_t* bam_header_new();
bam_header_t* bam_header_dup(const bam_header_t* h);
// Frees the contents (and clears the serial: what it described is gone).
void bam_header_destroy(bam_header_t* h);
int bam_header_compare(const bam_header_t* a, const bam_header_t* b);
