#pragma once

// Auxiliary fields (tags) of a bam1_t, record ordering and the one-line
// diagnostic dump. A "field pointer" points at a field's two tag bytes, a
// "type pointer" at its type byte (field pointer + 2). Walks never read past
// data + data_len; a malformed field (value running past the end, negative
// array count) ends the walk.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam/bam.h"

// ---- field access ---------------------------------------------------------

// Type pointer of the first field with this tag, or null.
uint8_t* bam_find_tag(const bam1_t* b, const char tag[2]);
// Both lookups of bam_find_tag in one walk: *first and *second get the type
// pointers of the first fields with tags a and c (null when absent).
void bam_find_tag_pair(const bam1_t* b, const char a[2], const char c[2], uint8_t** first, uint8_t** second);
// Field pointers of every field, in order (the vector is cleared first).
void bam_list_tags(const bam1_t* b, std::vector<uint8_t*>& fields);
// Appends a field (no check for an existing one).
void bam_append_tag(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
// Replaces the field with this tag in place, or appends it when absent.
void bam_update_tag(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
// Removes the field whose type pointer is given; 0.
int bam_delete_tag(bam1_t* b, uint8_t* type);
// Sets NM and MD from the record's alignment against ref, the letters of
// [refStart, refEnd) of its contig. When the alignment reaches outside them
// both are removed instead and the result is false.
bool bam_set_nm_md(bam1_t* b, const char* ref, int64_t refStart, int64_t refEnd);
void bam_remove_pg_tag(bam1_t* b);

// ---- base insertion and deletion qualities (BI, BD) ---------------------------
// They are Z strings of one character per base. SAM lets these tags hold any
// type, so a record with another type is valid and passes through untouched;
// only the readers of the qualities treat such a field as absent, and say so.

// Type pointer of the tag's field when it is a Z string; null when absent or
// of another type. With `report`, another type is reported as treated as
// absent (bam_take_base_qual_reports).
uint8_t* bam_find_base_quals(const bam1_t* b, const char tag[2], bool report);
// For a reader that writes its own strings under BI and BD: fields of other
// types are reported and removed; *bi and *bd get the type pointers of the
// strings (null when absent).
void bam_claim_base_quals(bam1_t* b, uint8_t** bi, uint8_t** bd);
// How many fields were reported since the last call (the first few were
// named on standard error); starts the count and the naming again.
int64_t bam_take_base_qual_reports();

// When a BI or BD string exists: a new malloc'd copy of the aux bytes in
// which each BI/BD string lost `front` leading and `back` trailing
// characters, with its size stored in *newSize (the caller frees it).
// Otherwise returns aux unchanged and stores nothing. BI/BD fields of other
// types are copied unchanged.
uint8_t* bam_strip_bi_bd(uint8_t* aux, int size, int* newSize, int front, int back);

// Appends to out a copy of the aux bytes in which each per-base string
// (BI, BD, OQ as a Z field of exactly length characters) keeps only the
// characters [from, to), so that it still describes the bases a cut
// record keeps. Other fields are copied unchanged.
void bam_copy_aux_cut(const uint8_t* aux, int size, int length, int from, int to, std::vector<uint8_t>& out);

// Fixed size of one value of a B-array subtype (0 for an unknown subtype).
int bam_aux_array_elem_size(char subtype);
// Bytes of the field at p (tag, type and value), or -1 when it is malformed
// or runs past end. Inline: every walk of a record's fields calls it per
// field.
inline int64_t bam_aux_field_size(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) return -1;
    const uint8_t* v = p + 3;
    int64_t size;
    // Either case of the type letter, folded inline: toupper is a
    // locale-aware call per field, on every record read.
    const int type = p[2] >= 'a' && p[2] <= 'z' ? p[2] - ('a' - 'A') : p[2];
    switch (type) {
    case 'A':
    case 'C': size = 1; break;
    case 'S': size = 2; break;
    case 'I':
    case 'F': size = 4; break;
    case 'D': size = 8; break;
    case 'Z':
    case 'H': {
        const void* nul = std::memchr(v, 0, static_cast<size_t>(end - v));
        if (!nul) return -1;
        size = static_cast<const uint8_t*>(nul) - v + 1;
        break;
    }
    case 'B': {
        if (end - v < 5) return -1;
        int32_t n;
        std::memcpy(&n, v + 1, sizeof n);
        if (n < 0) return -1; // malformed: a count cannot be negative
        size = 5 + int64_t(n) * bam_aux_array_elem_size(static_cast<char>(v[0]));
        break;
    }
    default: size = 0; break;
    }
    if (size > end - v) return -1;
    return 3 + size;
}

// ---- CIGARs of more than 65,535 operations -----------------------------------
// A BAM record's operation count has 16 bits, so a longer CIGAR travels in a
// CG:B,I field behind the placeholder CIGAR <l_qseq>S<reference length>N.
// In memory a record always holds its real CIGAR.

inline constexpr int32_t kBamMaxFileCigarOps = 0xFFFF;

// Whether the record's CIGAR has the placeholder's shape (two operations, S
// then N); only such records need bam_cigar_from_tag. Three cheap tests, so
// the readers can ask it of every record.
inline bool bam_cigar_may_be_placeholder(const bam1_t* b)
{
    if (b->n_cigar != 2) return false;
    const uint32_t* cigar = bam_cigar(b);
    return bam_cigar_op(bam_cigar_word(cigar, 0)) == BAM_CSOFT_CLIP &&
           bam_cigar_op(bam_cigar_word(cigar, 1)) == BAM_CREF_SKIP;
}

// Puts the CIGAR of a CG:B,I field in place of the placeholder and removes
// the field. 1 when it did, 0 when the record holds no such field (its
// CIGAR is then its own), -1 when the field does not fit the placeholder
// (their query or reference lengths differ): the record is left as it was
// and *why says how they differ. May grow b->data.
int bam_cigar_from_tag(bam1_t* b, std::string* why);

// The file form of a record of more than kBamMaxFileCigarOps operations
// (core, with dataLen bytes of data): *fileCore gets the core with the
// placeholder's count and its data pointing into out, which holds the data
// with the placeholder and the CIGAR as a CG:B,I field at the end (a CG
// field the record held is dropped). False when the query or reference
// length does not fit an operation's 28 bits, or the data is shorter than
// its fixed part.
bool bam_cigar_to_tag(const bam1_t& core, int dataLen, const uint8_t* data, bam1_t* fileCore,
                      std::vector<uint8_t>& out);

// ---- typed readers ----------------------------------------------------------

// c C s S i I widened to 32 bits; null or another type: 0.
int32_t bam_tag_int(const uint8_t* type);
float bam_tag_float(const uint8_t* type);
double bam_tag_double(const uint8_t* type);
char bam_tag_char(const uint8_t* type);
// Characters of a Z or H field, else null.
const char* bam_tag_string(const uint8_t* type);

// SAM text of one field (arrays print as "-"); snprintf's result, 0 for an
// unknown type.
int bam_format_tag(char* buf, size_t size, const uint8_t* field);
int bam_format_tag_unbounded(char* buf, const uint8_t* field);

// ---- comparison ---------------------------------------------------------------

// Options word: low 16 bits are SAM flag bits to ignore; the bits below
// change what is compared.
enum : uint32_t {
    BAM_CMP_IGNORE_MATE = 0x10000000,  // mpos and isize
    BAM_CMP_IGNORE_BIN = 0x20000000,
    BAM_CMP_NORMALIZE_CIGAR = 0x40000000, // M, = and X compare as M
    BAM_CMP_SKIP_QUAL = 0x80000000,
};

int bam_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid, uint32_t options);
// level 0: core only; 1: + CIGAR, bases, qualities; 2-3: + the listed tags
// (or all aux bytes without a list); 4: + every field, order ignored,
// minus one of each listed tag; 5 and up: + all aux bytes. *out (when given)
// receives the core comparison. Throws RuntimeError for a BI/BD string that
// is shorter than the read.
int bam_compare_full(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                     int* out, bool ignoreTid, uint32_t options);
// Orders two values (type pointers, either may be null).
int bam_compare_tag(const uint8_t* p, const uint8_t* q);

// ---- text dump ----------------------------------------------------------------

void bam_dump_header_line(char* buf, int mode);
// One line without newline: mode 0 coordinates only, 1 SAM-like, 2 SAM-like
// with the tags. names[0..n) are the contig names. Returns the characters
// written (the text is cut to fit size).
int bam_dump(const bam1_t* b, char* buf, int size, int mode, const char* const* names, int n);
