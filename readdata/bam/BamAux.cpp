/*
 * Finds, edits, compares and prints the auxiliary fields of BAM records in place, inside the
 * record's packed data block. Lookups walk the fields from the start of the aux area and stop at
 * the first malformed one; edits shift the bytes behind the changed field and keep data_len and
 * l_aux in step. An edit can move or reallocate the data, so look pointers up again after it. The
 * CG, NM and MD code and the full record comparison rest on the same walk. Calls share an atomic
 * count of wrongly typed BI and BD fields.
 */
#include "readdata/bam/BamAux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "base/Error.h"

namespace {

inline uint8_t* auxBegin(const bam1_t* b) { return bam_aux(b); }
inline uint8_t* auxEnd(const bam1_t* b) { return b->data + b->data_len; }

// Aux values follow one another without padding, so a number can start at any address. Copying the
// bytes avoids the misaligned read that dereferencing a cast pointer would be.
template <typename T>
T load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Value classes used to order values of different types.
constexpr std::array<uint8_t, 128> makeClasses()
{
    // Zero-filled, so a type not listed below, arrays included, falls into class 0 and sorts
    // before the others. The six integer types share class 1, which lets a C of 5 equal an i of 5.
    std::array<uint8_t, 128> t{};
    for (char c : {'c', 'C', 's', 'S', 'i', 'I'}) t[static_cast<size_t>(c)] = 1;
    t['f'] = 2;
    t['d'] = 3;
    t['A'] = 4;
    t['Z'] = 5;
    t['H'] = 5;
    return t;
}
constexpr auto kClasses = makeClasses();

int valueClass(uint8_t type) { return type < 128 ? kClasses[type] : 0; }

// Narrows a 64-bit difference to int without losing its sign. 2147483647 minus -1 is 2147483648,
// which would turn negative as an int; here it becomes 2147483647.
int clampDiff(int64_t d) { return d > 0x7fffffff ? 0x7fffffff : d < -0x7fffffff ? -0x7fffffff : int(d); }

// Contig indexes are compared as unsigned so that a negative one sorts last: -1 becomes
// 4294967295, past each real contig.
int cmpUnsigned(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Growth by powers of two; like the other growing helpers it does not check
// realloc.
void grow(bam1_t* b, int64_t n) { (void)bam_reserve(b, n); }

// A BI or BD field holding base qualities (a Z string); other types are
// ordinary fields.
bool isBaseQualString(const uint8_t* field)
{
    return field[0] == 'B' && (field[1] == 'I' || field[1] == 'D') && field[2] == 'Z';
}

// Reads named on standard error before only the count goes on.
constexpr int64_t kBaseQualsNamed = 10;
// Counts reports from all threads since the last bam_take_base_qual_reports. It goes on counting
// after the warnings stop.
std::atomic<int64_t> g_baseQualReports{0};

// Expects a pointer to the type byte, as bam_find_tag returns it; the two tag letters are then at
// type[-2] and type[-1].
void reportNotBaseQuals(const bam1_t* b, const uint8_t* type)
{
    // fetch_add returns the count before this call, so the values 0 to 9 print a warning and the
    // eleventh report is the first that is merely counted.
    if (g_baseQualReports.fetch_add(1) >= kBaseQualsNamed) return;
    const std::string kind = type[0] == 'B' ? std::string("B:") + char(type[1]) : std::string(1, char(type[0]));
    std::fprintf(stderr,
                 "Warning: read %s has a %c%c field of type %s, not a string of base qualities; treated as absent\n",
                 bam_qname(b), type[-2], type[-1], kind.c_str());
}

} // namespace

// ==== field walking =========================================================

int bam_aux_array_elem_size(char subtype)
{
    // Gives the bytes per element of a B array; 0 marks a subtype that is not known.
    switch (subtype) {
    case 'A':
    case 'c':
    case 'C': return 1;
    case 's':
    case 'S': return 2;
    case 'i':
    case 'I':
    case 'f':
    case 'F': return 4;
    default: return 0;
    }
}


// Returns a pointer to the type byte, two past the start of the field, so the value begins one
// byte further. The typed readers, bam_compare_tag and bam_delete_tag take this pointer. If a tag
// occurs twice, the first one is found.
uint8_t* bam_find_tag(const bam1_t* b, const char tag[2])
{
    uint8_t* p = auxBegin(b);
    uint8_t* end = auxEnd(b);
    // Two tag letters and a type are the least a field can hold; a shorter rest is not read.
    while (end - p >= 3) {
        int64_t s = bam_aux_field_size(p, end);
        if (s < 0) return nullptr; // nothing past a malformed field is trusted
        if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) return p + 2;
        p += s;
    }
    return nullptr;
}

// Gets two tags in one walk, which ends as soon as both are found. If the walk meets a malformed
// field, a tag found before it is still returned and the other stays null.
void bam_find_tag_pair(const bam1_t* b, const char a[2], const char c[2], uint8_t** first, uint8_t** second)
{
    *first = *second = nullptr;
    uint8_t* p = auxBegin(b);
    uint8_t* end = auxEnd(b);
    while (end - p >= 3 && !(*first && *second)) {
        int64_t s = bam_aux_field_size(p, end);
        if (s < 0) return;
        if (!*first && p[0] == static_cast<uint8_t>(a[0]) && p[1] == static_cast<uint8_t>(a[1])) *first = p + 2;
        if (!*second && p[0] == static_cast<uint8_t>(c[0]) && p[1] == static_cast<uint8_t>(c[1])) *second = p + 2;
        p += s;
    }
}

// Unlike bam_find_tag, this stores pointers to the first tag letter, so callers add 2 to reach the
// type byte. Fields before a malformed one are still listed.
void bam_list_tags(const bam1_t* b, std::vector<uint8_t*>& fields)
{
    fields.clear();
    uint8_t* p = auxBegin(b);
    uint8_t* end = auxEnd(b);
    while (end - p >= 3) {
        int64_t s = bam_aux_field_size(p, end);
        if (s < 0) return;
        fields.push_back(p);
        p += s;
    }
}

// Adds the field at the end without looking for an existing one of the same tag; bam_update_tag is
// the call that replaces. For a string, len must count the closing NUL. The value must not lie in
// this record's own data, which grow may move.
void bam_append_tag(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value)
{
    int64_t need = int64_t(b->data_len) + 3 + len;
    grow(b, need);
    // Taken after grow, since a reallocation would leave an earlier pointer dangling.
    uint8_t* p = b->data + b->data_len;
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (len > 0) std::memcpy(p + 3, value, static_cast<size_t>(len));
    b->data_len += 3 + len;
    b->l_aux += 3 + len;
}

// Replaces the value where the field stands, so the order of fields is kept, and appends if the
// tag is absent. Changing NM from type i to type C shrinks the field from 7 bytes to 4: delta is
// -3 and the later fields move 3 bytes left.
void bam_update_tag(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value)
{
    uint8_t* t = bam_find_tag(b, tag);
    if (!t) {
        bam_append_tag(b, tag, type, len, value);
        return;
    }
    int64_t oldSize = bam_aux_field_size(t - 2, auxEnd(b));
    if (oldSize < 0) oldSize = auxEnd(b) - (t - 2); // malformed tail: replace all of it
    // Kept as an offset because grow below may move the data and make t invalid.
    int64_t off = (t - 2) - b->data;
    int64_t delta = 3 + int64_t(len) - oldSize;
    int64_t tailFrom = off + oldSize;
    int64_t tailLen = b->data_len - tailFrom;
    if (delta > 0) grow(b, b->data_len + delta);
    uint8_t* f = b->data + off;
    // The tail has to move before the new value is written, as a longer value would overwrite its
    // first bytes. Source and target can overlap, hence memmove.
    std::memmove(f + 3 + len, b->data + tailFrom, static_cast<size_t>(tailLen));
    f[2] = static_cast<uint8_t>(type);
    if (len > 0) std::memcpy(f + 3, value, static_cast<size_t>(len));
    b->data_len = static_cast<int32_t>(b->data_len + delta);
    b->l_aux = static_cast<int32_t>(b->l_aux + delta);
}

// Takes the type pointer from bam_find_tag and closes the gap by moving the later fields left.
// Nothing is reallocated, but a pointer to the removed field or a later one no longer fits.
int bam_delete_tag(bam1_t* b, uint8_t* type)
{
    uint8_t* f = type - 2;
    uint8_t* end = auxEnd(b);
    int64_t size = bam_aux_field_size(f, end);
    if (size < 0) size = end - f;
    std::memmove(f, f + size, static_cast<size_t>(end - f - size));
    b->data_len = static_cast<int32_t>(b->data_len - size);
    b->l_aux = static_cast<int32_t>(b->l_aux - size);
    return 0;
}

void bam_remove_pg_tag(bam1_t* b)
{
    if (uint8_t* t = bam_find_tag(b, "PG")) bam_delete_tag(b, t);
}

// ==== CIGARs kept in a CG field ==============================================

namespace {

// Query and reference bases of count CIGAR words at p (any alignment).
void cigarLengths(const uint8_t* p, int64_t count, uint64_t& qlen, uint64_t& rlen)
{
    // Sums are 64-bit because many 28-bit lengths can exceed 32 bits. For 5S10M2D the query length
    // is 15 and the reference length 12.
    qlen = rlen = 0;
    for (int64_t k = 0; k < count; ++k) {
        const uint32_t w = load<uint32_t>(p + 4 * k);
        if (bam_op_consumes_query(bam_cigar_op(w))) qlen += bam_cigar_oplen(w);
        if (bam_op_consumes_ref(bam_cigar_op(w))) rlen += bam_cigar_oplen(w);
    }
}

} // namespace

// Moves a CIGAR stored in a CG field back to its normal place. Returns 1 if it did, 0 if there is
// no CG field of type B:I, and -1 with the reason in why if the field does not fit the record,
// whose layout is then unchanged. The caller must pass a record that holds the two-word
// placeholder, since words 0 and 1 are read without a look at n_cigar.
int bam_cigar_from_tag(bam1_t* b, std::string* why)
{
    uint8_t* type = bam_find_tag(b, "CG");
    if (!type || type[0] != 'B' || type[1] != 'I') return 0;
    // Behind the type B come the subtype, at type + 1, and the 32-bit element count, at type + 2;
    // the CIGAR words start at type + 6.
    const int64_t count = load<int32_t>(type + 2);
    const uint32_t* placeholder = bam_cigar(b);
    const uint32_t clip = bam_cigar_oplen(bam_cigar_word(placeholder, 0));
    const uint32_t skip = bam_cigar_oplen(bam_cigar_word(placeholder, 1));
    uint64_t qlen = 0, rlen = 0;
    cigarLengths(type + 6, count, qlen, rlen);
    // A placeholder of 100S250N fits a read of 100 bases whose CG CIGAR covers 100 query and 250
    // reference bases. A read stored without bases has no length to check qlen against, so there
    // just the clip must be 0.
    const bool queryFits = clip == uint32_t(b->l_qseq) && (b->l_qseq == 0 || qlen == uint64_t(b->l_qseq));
    if (count < 1 || !queryFits || rlen != skip) {
        if (why)
            *why = "has the placeholder CIGAR " + std::to_string(clip) + "S" + std::to_string(skip) +
                   "N for a CG tag whose CIGAR of " + std::to_string(count) + " operations covers " +
                   std::to_string(qlen) + " query and " + std::to_string(rlen) + " reference bases, but the read has " +
                   std::to_string(b->l_qseq) + " bases; the tag does not belong to the record (write the file again "
                   "from its aligner output)";
        return -1;
    }

    // New layout: name, the count words, bases, qualities, the other fields.
    // The words are parked past the data first, as the moves overwrite the
    // field. The fields after it always move 16 bytes left (the field header
    // and the placeholder go); the bases move right unless count is 1, and
    // each move goes first where it cannot overwrite what the other reads.
    const int64_t fieldSize = 3 + 5 + 4 * count;
    const int64_t nameEnd = b->l_qname;
    // An offset, because bam_reserve may move the data and leave type dangling.
    const int64_t fieldAt = (type - 2) - b->data;
    // Asks for room to park the words behind the present data. This happens before any byte is
    // moved, so a failure leaves the record as it was.
    if (!bam_reserve(b, int64_t(b->data_len) + 4 * count + 1)) {
        if (why) *why = "has a CG tag of " + std::to_string(count) + " operations that does not fit in memory";
        return -1;
    }
    uint8_t* d = b->data;
    uint8_t* parked = d + b->data_len;
    std::memcpy(parked, d + fieldAt + 8, size_t(4 * count));
    const int64_t midFrom = nameEnd + 8, midLen = fieldAt - midFrom;
    const int64_t tailFrom = fieldAt + fieldSize, tailLen = b->data_len - tailFrom;
    // With 3 operations the field takes 20 bytes. The bases move from nameEnd + 8 to nameEnd + 12,
    // and the tail starts 4 bytes after the old fieldAt, which is 16 bytes left of where it was.
    const int64_t midTo = nameEnd + 4 * count, tailTo = midTo + midLen;
    if (count >= 2) {
        std::memmove(d + tailTo, d + tailFrom, size_t(tailLen));
        std::memmove(d + midTo, d + midFrom, size_t(midLen));
    } else {
        // With one word the bases move 4 bytes left and the tail lands 4 bytes before the old
        // field, on top of the last of them. Moving the tail first would destroy those bytes.
        std::memmove(d + midTo, d + midFrom, size_t(midLen));
        std::memmove(d + tailTo, d + tailFrom, size_t(tailLen));
    }
    std::memcpy(d + nameEnd, parked, size_t(4 * count));
    b->n_cigar = int32_t(count);
    b->data_len = int32_t(tailTo + tailLen);
    // The aux area loses the whole field, while data_len falls by just 16, since the words now
    // count as CIGAR.
    b->l_aux = int32_t(b->l_aux - fieldSize);
    d[b->data_len] = 0;
    return 1;
}

// The reverse of bam_cigar_from_tag, for writing: builds in out a copy of the record with a
// two-word placeholder and the real CIGAR in a CG field at the end. The input is left alone.
// fileCore->data points into out, so out must outlive fileCore and stay unchanged while it is
// used. Returns false if a length does not fit an operation or the data ends before the aux area.
bool bam_cigar_to_tag(const bam1_t& core, int dataLen, const uint8_t* data, bam1_t* fileCore,
                      std::vector<uint8_t>& out)
{
    const int64_t count = core.n_cigar;
    const uint8_t* words = data + core.l_qname;
    uint64_t qlen = 0, rlen = 0;
    cigarLengths(words, count, qlen, rlen);
    // Operation lengths have 28 bits.
    if (std::max({qlen, uint64_t(core.l_qseq), rlen}) > 0x0FFFFFFF) return false;
    const uint8_t* mid = words + 4 * count;
    // Bases are packed two to a byte, rounded up, and followed by one quality byte per base: 5
    // bases take 3 + 5 = 8 bytes.
    const int64_t midLen = (int64_t(core.l_qseq) + 1) / 2 + core.l_qseq;
    const uint8_t* aux = mid + midLen;
    const uint8_t* auxEnd = data + dataLen;
    if (auxEnd < aux) return false;

    out.clear();
    // The placeholder puts 8 bytes in place of the words, and the new field adds 8 bytes plus
    // those same words, so the record grows by 16.
    out.reserve(size_t(dataLen) + 16);
    out.insert(out.end(), data, data + core.l_qname);
    const uint32_t placeholder[2] = {bam_cigar_gen(uint32_t(core.l_qseq), BAM_CSOFT_CLIP),
                                     bam_cigar_gen(uint32_t(rlen), BAM_CREF_SKIP)};
    const auto* ph = reinterpret_cast<const uint8_t*>(placeholder);
    out.insert(out.end(), ph, ph + sizeof placeholder);
    out.insert(out.end(), mid, aux);
    for (const uint8_t* p = aux; p < auxEnd;) {
        int64_t size = bam_aux_field_size(p, auxEnd);
        if (size < 0) size = auxEnd - p; // a malformed tail goes out as it came
        // An older CG field is dropped, or the record would carry two and a reader could take the
        // wrong one. The size test comes first because a malformed rest may be a single byte long.
        if (!(size >= 3 && p[0] == 'C' && p[1] == 'G')) out.insert(out.end(), p, p + size);
        p += size;
    }
    // The count is written lowest byte first, the byte order of BAM.
    const uint8_t head[8] = {'C', 'G', 'B', 'I', uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                             uint8_t(count >> 24)};
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), words, words + 4 * count);

    *fileCore = core;
    fileCore->n_cigar = 2;
    fileCore->data_len = int32_t(out.size());
    // What remains after the name, the 8 placeholder bytes, and the bases and qualities is the aux
    // area.
    fileCore->l_aux = int32_t(out.size()) - int32_t(core.l_qname + 8 + midLen);
    fileCore->data = out.data();
    return true;
}

// ==== base insertion and deletion qualities =================================

uint8_t* bam_find_base_quals(const bam1_t* b, const char tag[2], bool report)
{
    // A field of another type counts as absent. With report false it is neither warned about nor
    // counted.
    uint8_t* t = bam_find_tag(b, tag);
    if (!t || t[0] == 'Z') return t;
    if (report) reportNotBaseQuals(b, t);
    return nullptr;
}

// Like bam_find_tag_pair, but a BI or BD field that is not a string is reported and removed from
// the record. When both are strings or absent, the record is not touched.
void bam_claim_base_quals(bam1_t* b, uint8_t** bi, uint8_t** bd)
{
    bam_find_tag_pair(b, "BI", "BD", bi, bd);
    if ((!*bi || **bi == 'Z') && (!*bd || **bd == 'Z')) return;
    // Removing one field moves the other: look both up again afterwards.
    for (const char* tag : {"BI", "BD"}) {
        if (uint8_t* t = bam_find_tag(b, tag); t && t[0] != 'Z') {
            reportNotBaseQuals(b, t);
            bam_delete_tag(b, t);
        }
    }
    bam_find_tag_pair(b, "BI", "BD", bi, bd);
}

// Reads and resets the count in one atomic step, so a report made meanwhile falls to the next
// call. After the reset the next ten reads are named again.
int64_t bam_take_base_qual_reports() { return g_baseQualReports.exchange(0); }

// Cuts front characters from the start and back characters from the end of BI and BD strings; both
// must be non-negative. Without such a string it returns aux itself and leaves newSize unset.
// Otherwise the result is a malloc buffer that the caller must free, so compare the returned
// pointer with aux before using either.
uint8_t* bam_strip_bi_bd(uint8_t* aux, int size, int* newSize, int front, int back)
{
    const uint8_t* end = aux + size;
    bool any = false;
    for (const uint8_t* p = aux; end - p >= 3 && !any;) {
        int64_t s = bam_aux_field_size(p, end);
        if (s < 0) break;
        any = isBaseQualString(p);
        p += s;
    }
    if (!any) return aux;
    // Trimmed fields shrink or keep their size, so the input size is enough. At least one byte is
    // requested because malloc(0) may return null.
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(size, 1))));
    uint8_t* o = out;
    const uint8_t* p = aux;
    while (end - p >= 3) {
        int64_t s = bam_aux_field_size(p, end);
        if (s < 0) break;
        if (isBaseQualString(p)) {
            // The field size includes two tag letters, the type and the NUL.
            int64_t len = s - 4; // characters before the NUL
            // With front 2 and back 3, a string of 10 characters keeps 5. If the cuts exceed the
            // length, the field stays with an empty string.
            int64_t keep = std::max<int64_t>(0, len - front - back);
            std::memcpy(o, p, 3);
            if (keep) std::memcpy(o + 3, p + 3 + front, static_cast<size_t>(keep));
            o[3 + keep] = 0;
            o += 4 + keep;
        } else {
            std::memcpy(o, p, static_cast<size_t>(s));
            o += s;
        }
        p += s;
    }
    *newSize = static_cast<int>(o - out);
    return out;
}

// Recomputes NM and MD from the bases and the reference; ref[0] is the base at refStart and refEnd
// is exclusive. Old tags go first, so when it returns false the record has neither. Example: CIGAR
// 3M2D2M, reference ACGTTCA and read ACGCG give MD 3^TT1A0 and NM 3.
bool bam_set_nm_md(bam1_t* b, const char* ref, int64_t refStart, int64_t refEnd)
{
    for (const char* tag : {"NM", "MD"})
        if (uint8_t* t = bam_find_tag(b, tag)) bam_delete_tag(b, t);
    const uint32_t* cigar = bam_cigar(b);
    // Without bases of its own (SEQ *, or a CIGAR that does not fit them) a
    // record's mismatches cannot be counted.
    if (b->n_cigar == 0 || b->l_qseq <= 0 || bam_cigar_query_length(b, cigar) != uint32_t(b->l_qseq) ||
        b->pos < refStart || bam_calc_end(b, cigar) > refEnd)
        return false;
    // Kept per thread so that its memory is reused from record to record without locking.
    thread_local std::string md;
    md.clear();
    const uint8_t* seq = bam_seq(b);
    // x walks the reference window and y the read's bases; an operation advances whichever of the
    // two it consumes.
    int64_t x = b->pos - refStart, y = 0;
    int32_t nm = 0, same = 0;
    auto refLetter = [&](int64_t at) { return char(std::toupper(static_cast<unsigned char>(ref[at]))); };
    for (int32_t i = 0; i < b->n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(cigar, i));
        const int64_t len = bam_cigar_oplen(bam_cigar_word(cigar, i));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int64_t j = 0; j < len; ++j, ++x, ++y) {
                // '=' in the read always matches; N never does.
                const int q = bam_base(seq, int(y)), r = bam_base_codes[uint8_t(ref[x])];
                if (q == 0 || (q == r && q != 15)) {
                    ++same;
                } else {
                    // The run length is written even when it is 0, which keeps neighbouring
                    // mismatches apart: 4 matches and then two mismatches against A and C give
                    // 4A0C.
                    md += std::to_string(same);
                    md += refLetter(x);
                    same = 0;
                    ++nm;
                }
            }
        } else if (op == BAM_CDEL) {
            md += std::to_string(same);
            md += '^';
            for (int64_t j = 0; j < len; ++j) md += refLetter(x + j);
            x += len;
            same = 0;
            nm += int32_t(len);
        } else if (op == BAM_CINS) {
            // An insertion counts in NM but leaves no mark in MD, and same runs on across it:
            // 3M1I4M without mismatches gives MD 7 and NM 1.
            y += len;
            nm += int32_t(len);
        } else if (op == BAM_CSOFT_CLIP) {
            y += len;
        } else if (op == BAM_CREF_SKIP) {
            x += len;
        }
    }
    md += std::to_string(same);
    uint8_t v[4];
    std::memcpy(v, &nm, 4);
    bam_append_tag(b, "NM", 'i', 4, v);
    // The length includes the closing NUL, which belongs to the stored string.
    bam_append_tag(b, "MD", 'Z', int(md.size() + 1), reinterpret_cast<const uint8_t*>(md.c_str()));
    return true;
}

// Appends the fields to out, which it does not clear, and cuts per-base strings to the bases from
// (inclusive) to to (exclusive). out must not be the storage aux points into, as growing it would
// move the source.
void bam_copy_aux_cut(const uint8_t* aux, int size, int length, int from, int to, std::vector<uint8_t>& out)
{
    const uint8_t* end = aux + std::max(size, 0);
    from = std::clamp(from, 0, std::max(length, 0));
    // Bounds are pulled into the read and to is never below from: for length 10, from 2 and to 12
    // keep the 8 characters 2 to 9.
    to = std::clamp(to, from, std::max(length, 0));
    for (const uint8_t* p = aux; end - p >= 3;) {
        const int64_t s = bam_aux_field_size(p, end);
        if (s < 0) break;
        // A string whose length differs from the read's cannot be matched to its bases, so it is
        // copied whole.
        const bool perBase = s - 4 == length && (isBaseQualString(p) || (p[0] == 'O' && p[1] == 'Q' && p[2] == 'Z'));
        if (perBase) {
            out.insert(out.end(), p, p + 3);
            out.insert(out.end(), p + 3 + from, p + 3 + to);
            out.push_back(0);
        } else {
            out.insert(out.end(), p, p + s);
        }
        p += s;
    }
}

// ==== typed readers =========================================================

int32_t bam_tag_int(const uint8_t* t)
{
    // 0 can mean a missing field, a type that is not an integer or a stored zero; a caller that
    // must tell them apart has to look at the type byte.
    if (!t) return 0;
    switch (t[0]) {
    case 'c': return static_cast<int8_t>(t[1]);
    case 'C': return t[1];
    case 's': return load<int16_t>(t + 1);
    case 'S': return load<uint16_t>(t + 1);
    case 'i':
    case 'I': return load<int32_t>(t + 1);
    default: return 0;
    }
}

// Unlike bam_tag_int, this reader and the three after it read the type byte at once, so t must not
// be null.
float bam_tag_float(const uint8_t* t) { return t[0] == 'f' ? load<float>(t + 1) : 0.0f; }
double bam_tag_double(const uint8_t* t) { return t[0] == 'd' ? load<double>(t + 1) : 0.0; }
char bam_tag_char(const uint8_t* t) { return t[0] == 'A' ? static_cast<char>(t[1]) : '\0'; }
const char* bam_tag_string(const uint8_t* t)
{
    // The string is not copied: the pointer leads into the record and lasts until its data is
    // changed or moved.
    return (t[0] == 'Z' || t[0] == 'H') ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

int bam_format_tag(char* buf, size_t size, const uint8_t* f)
{
    // f points to the first tag letter, as in bam_list_tags, not to the type byte. As with
    // snprintf, the result is the length the full text needs, which can exceed the buffer.
    const char a = static_cast<char>(f[0]), b = static_cast<char>(f[1]), t = static_cast<char>(f[2]);
    switch (t) {
    case 'A': return std::snprintf(buf, size, "%c%c:%c:%c", a, b, t, static_cast<char>(f[3]));
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I': return std::snprintf(buf, size, "%c%c:i:%d", a, b, bam_tag_int(f + 2));
    case 'Z':
    case 'H': return std::snprintf(buf, size, "%c%c:%c:%s", a, b, t, reinterpret_cast<const char*>(f + 3));
    case 'f': return std::snprintf(buf, size, "%c%c:%c:%f", a, b, t, double(load<float>(f + 3)));
    case 'd': return std::snprintf(buf, size, "%c%c:%c:%lf", a, b, t, load<double>(f + 3));
    case 'B': return std::snprintf(buf, size, "%c%c:%c:-", a, b, t);
    default: return 0;
    }
}

int bam_format_tag_unbounded(char* buf, const uint8_t* field)
{
    // The caller's buffer holds the whole text: a string's length plus the
    // tag and type, or a number.
    size_t room = 400; // %f of the largest double
    // The 400 also cover the five characters of tag and type and the NUL.
    if (field[2] == 'Z' || field[2] == 'H') room += std::strlen(reinterpret_cast<const char*>(field + 3));
    return bam_format_tag(buf, room, field);
}

// ==== comparison ============================================================

int bam_compare_tag(const uint8_t* p, const uint8_t* q)
{
    // A missing field sorts before a present one, and two missing ones are equal.
    if (!p && !q) return 0;
    if (!q) return 1;
    if (!p) return -1;
    int cp = valueClass(p[0]), cq = valueClass(q[0]);
    // Fields of different classes are ordered by class alone, so an integer sorts before a string
    // whatever their values.
    if (cp != cq) return cp - cq;
    switch (cp) {
    case 5: return std::strcmp(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(q + 1));
    case 4: return int(static_cast<char>(p[1])) - int(static_cast<char>(q[1]));
    case 1: return clampDiff(int64_t(bam_tag_int(p)) - bam_tag_int(q));
    default: return 0;
    }
}

// Orders by contig, position, strand (forward first), name, flag, mapping quality, mate and bin;
// the first difference decides, and its sign is the result.
int bam_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid, uint32_t options)
{
    if (!ignoreTid) {
        if (int c = cmpUnsigned(uint32_t(a->tid), uint32_t(b->tid))) return c;
    }
    if (a->pos != b->pos) return clampDiff(int64_t(a->pos) - b->pos);
    bool ra = a->flag & BAM_FREVERSE, rb = b->flag & BAM_FREVERSE;
    if (ra != rb) return ra ? 1 : -1;
    if (int c = std::strcmp(bam_qname(a), bam_qname(b))) return c;
    // The low 16 bits of options name flag bits to leave out: with 0x400, flags 0x400 and 0
    // compare equal here.
    uint32_t keep = ~(options & 0xFFFF);
    if (int c = int(a->flag & keep) - int(b->flag & keep)) return c;
    if (int c = int(a->mapq) - int(b->mapq)) return c;
    if (int c = cmpUnsigned(uint32_t(a->mtid), uint32_t(b->mtid))) return c;
    if (!(options & BAM_CMP_IGNORE_MATE)) {
        if (a->mpos != b->mpos) return clampDiff(int64_t(a->mpos) - b->mpos);
        if (a->isize != b->isize) return clampDiff(int64_t(a->isize) - b->isize);
    }
    if (!(options & BAM_CMP_IGNORE_BIN)) return int(a->bin) - int(b->bin);
    return 0;
}

namespace {

// Turns the operations marked in BAM_MATCH_OPS into M and joins neighbours, so that CIGARs
// differing just in that notation become equal: match runs of 5, 1 and 4 bases become 10M. Other
// operations are copied as they stand.
void normalizeCigar(const bam1_t* b, std::vector<uint32_t>& out)
{
    out.clear();
    const uint32_t* c = bam_cigar(b);
    for (int k = 0; k < b->n_cigar; ++k) {
        uint32_t op = bam_cigar_op(bam_cigar_word(c, k));
        uint32_t len = bam_cigar_oplen(bam_cigar_word(c, k));
        // The limit keeps the shift within the mask's width.
        bool match = op < 16 && ((BAM_MATCH_OPS >> op) & 1);
        if (match) {
            if (!out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH) {
                out.back() = bam_cigar_gen(bam_cigar_oplen(out.back()) + len, BAM_CMATCH);
                continue;
            }
            out.push_back(bam_cigar_gen(len, BAM_CMATCH));
        } else {
            out.push_back(bam_cigar_word(c, k));
        }
    }
}

// An empty vector may hand out a null pointer, which memcmp does not allow even for zero bytes.
int memcmpSized(const void* a, const void* b, size_t n) { return n ? std::memcmp(a, b, n) : 0; }

// A BI/BD string must have at least l_qseq characters inside its record;
// other types are ordinary values.
void checkBiBd(const bam1_t* r, const uint8_t* t, const std::string& tag, const char* which,
               const bam1_t* first)
{
    if (!t || t[0] != 'Z' || !(tag == "BI" || tag == "BD")) return;
    const uint8_t* s = t + 1;
    const size_t room = static_cast<size_t>(r->data + r->data_len - s);
    // The search is bounded by the end of the record, so a string without a NUL is not read past
    // it; len equal to room then means that none was found.
    const size_t len = strnlen(reinterpret_cast<const char*>(s), room);
    if (len >= room || len < static_cast<size_t>(std::max(r->l_qseq, 0))) {
        if (which[0] == 'f')
            throw RuntimeError(format_message(
                "Corrupted aux data for tag %s in the first bam file, read name %s\n", tag.c_str(), bam_qname(first)));
        throw RuntimeError(format_message("Corrupted aux data for tag %s in the second bam file, read name %s\n",
                                          tag.c_str(), bam_qname(first)));
    }
}

} // namespace

// Compares further the higher the level. Level 0 stops after bam_compare, 1 adds CIGAR, bases and
// qualities, 2 and 3 add the listed tags or, without a list, the raw aux bytes. Level 4 compares
// the fields in tag order without the listed ones, and 5 and above use the raw bytes. out receives
// the bam_compare result even if a later step finds a difference.
int bam_compare_full(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                     int* out, bool ignoreTid, uint32_t options)
{
    int r = bam_compare(a, b, ignoreTid, options);
    if (out) *out = r;
    if (level <= 0 || r != 0) return r;

    const bool skipQual = options & BAM_CMP_SKIP_QUAL;
    const int64_t seqA = (int64_t(a->l_qseq) + 1) / 2, seqB = (int64_t(b->l_qseq) + 1) / 2;
    if (options & BAM_CMP_NORMALIZE_CIGAR) {
        std::vector<uint32_t> ca, cb;
        normalizeCigar(a, ca);
        normalizeCigar(b, cb);
        if (ca.size() != cb.size()) return int(ca.size()) - int(cb.size());
        if (int c = memcmpSized(ca.data(), cb.data(), 4 * ca.size())) return c;
        int64_t la = seqA + a->l_qseq, lb = seqB + b->l_qseq;
        if (la != lb) return clampDiff(la - lb);
        if (int c = memcmpSized(bam_seq(a), bam_seq(b), static_cast<size_t>(skipQual ? seqA : la))) return c;
    } else {
        // CIGAR, bases and qualities lie next to each other, so one memcmp covers all three. With
        // one operation and 5 bases that is 4 + 3 + 5 = 12 bytes; without qualities, which come
        // last, 7.
        int64_t la = 4 * int64_t(a->n_cigar) + seqA + a->l_qseq;
        int64_t lb = 4 * int64_t(b->n_cigar) + seqB + b->l_qseq;
        if (la != lb) return clampDiff(la - lb);
        int64_t n = skipQual ? la - a->l_qseq : la;
        if (int c = memcmpSized(bam_cigar(a), bam_cigar(b), static_cast<size_t>(n))) return c;
    }

    if ((level == 2 || level == 3) && tags) {
        for (const std::string& tag : *tags) {
            if (tag.size() < 2) continue;
            const uint8_t* pa = bam_find_tag(a, tag.c_str());
            const uint8_t* pb = bam_find_tag(b, tag.c_str());
            checkBiBd(a, pa, tag, "first", a);
            checkBiBd(b, pb, tag, "second", a);
            if (int c = bam_compare_tag(pa, pb)) return c;
        }
        return 0;
    }
    if (level == 2 || level == 3 || level >= 5) {
        // Raw bytes make field order and integer width count: NM stored as C and as i differ here
        // even with the same value, but are equal at level 4.
        if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
        return memcmpSized(bam_aux(a), bam_aux(b), static_cast<size_t>(std::max(a->l_aux, 0)));
    }
    if (level == 4) {
        std::vector<uint8_t*> fa, fb;
        bam_list_tags(a, fa);
        bam_list_tags(b, fb);
        if (tags) {
            for (const std::string& tag : *tags) {
                if (tag.size() < 2) continue;
                for (auto* v : {&fa, &fb}) {
                    auto it = std::find_if(v->begin(), v->end(),
                                           [&](const uint8_t* f) { return f[0] == uint8_t(tag[0]) && f[1] == uint8_t(tag[1]); });
                    // Takes out the first field of that tag; a repeated one stays in the
                    // comparison.
                    if (it != v->end()) v->erase(it);
                }
            }
        }
        if (fa.size() != fb.size()) return int(fa.size()) - int(fb.size());
        auto byTag = [](const uint8_t* x, const uint8_t* y) {
            return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
        };
        // The stable sort keeps fields with the same tag in record order, so duplicates are paired
        // first with first.
        std::stable_sort(fa.begin(), fa.end(), byTag);
        std::stable_sort(fb.begin(), fb.end(), byTag);
        for (size_t i = 0; i < fa.size(); ++i) {
            // Both lists are sorted by these two letters, so the first unequal pair shows a tag
            // that one record lacks.
            int ta = fa[i][0] << 8 | fa[i][1], tb = fb[i][0] << 8 | fb[i][1];
            if (ta != tb) return ta - tb;
            if (int c = bam_compare_tag(fa[i] + 2, fb[i] + 2)) return c;
        }
        return 0;
    }
    return 0;
}

// ==== text dump ==============================================================

void bam_dump_header_line(char* buf, int mode)
{
    // buf must have room for 59 bytes, the longer line with its NUL.
    std::strcpy(buf, mode ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
                          : "#tid pos end flag qname qual mtid mpos isize");
}

namespace {

// Appends with snprintf into what remains of the buffer.
struct Writer {
    char* buf;
    int size;
    // Index of the closing NUL. It stays at or below size - 1, and once it gets there further
    // writes do nothing.
    int pos = 0;
    template <typename... A>
    void put(const char* fmt, A... args)
    {
        if (pos >= size - 1) return;
        int n = std::snprintf(buf + pos, static_cast<size_t>(size - pos), fmt, args...);
        // snprintf returns the length it wanted, not what it wrote. With size 10 and pos 6, a text
        // of 8 would give 14, so pos is held at 9.
        if (n > 0) pos = std::min(pos + n, size - 1);
    }
    void putc(char c)
    {
        if (pos < size - 1) {
            buf[pos++] = c;
            buf[pos] = 0;
        }
    }
};

const char* contigName(int32_t idx, const char* const* names, int n)
{
    // A negative index means no contig; one past the table gets a marker text so that names is not
    // read beyond its end.
    if (idx < 0) return "*";
    if (idx < n) return names[idx];
    return "INVALID_TID";
}

} // namespace

// Writes one record as text and returns its length without the NUL; text that does not fit is cut.
// Mode 0 gives a short line separated by spaces, other modes a tabbed one with bases and
// qualities, and mode 2 adds the aux fields.
int bam_dump(const bam1_t* b, char* buf, int size, int mode, const char* const* names, int n)
{
    if (size <= 0) return 0;
    buf[0] = 0;
    Writer w{buf, size};
    // A read without a CIGAR is treated as covering one base.
    const int32_t end = b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
    const char* chr = contigName(b->tid, names, n);
    if (mode == 0) {
        w.put("%s %u %u %d %s %d %s %d %d", chr, unsigned(b->pos + 1), unsigned(end + 1), int(b->flag), bam_qname(b),
              int(b->mapq), contigName(b->mtid, names, n), b->mpos + 1, b->isize);
    } else {
        w.put("%s\t%d\t%s\t%d\t%d\t", bam_qname(b), int(b->flag), chr, b->pos + 1, int(b->mapq));
        const bool huge = b->l_qseq > 2048;
        if (huge) {
            w.put("...");
        } else if (b->n_cigar == 0) {
            w.put("*");
        } else {
            const uint32_t* c = bam_cigar(b);
            for (int k = 0; k < b->n_cigar; ++k)
                w.put("%d%c", int(bam_cigar_oplen(bam_cigar_word(c, k))), BAM_CIGAR_LETTERS[std::min<uint32_t>(bam_cigar_op(bam_cigar_word(c, k)), 9)]);
        }
        w.putc('\t');
        if (b->mtid == b->tid)
            w.putc('=');
        else
            w.put("%s", contigName(b->mtid, names, n));
        w.put("\t%d\t%d\t", b->mpos + 1, b->isize);
        if (huge) {
            w.put("...\t...");
            // Ends here for reads over 2048 bases, so they show neither aux fields nor the bin
            // check.
            return w.pos;
        }
        const uint8_t* s = bam_seq(b);
        for (int i = 0; i < b->l_qseq; ++i) w.putc(bam_base_letters[bam_base(s, i)]);
        w.putc('\t');
        const uint8_t* q = bam_qual(b);
        // Qualities are shown as in SAM text, 33 higher: 30 prints as a question mark.
        for (int i = 0; i < b->l_qseq; ++i) w.putc(static_cast<char>(q[i] + 33));
        if (mode == 2) {
            std::vector<uint8_t*> fields;
            bam_list_tags(b, fields);
            char tmp[1024];
            for (const uint8_t* f : fields) {
                w.putc('\t');
                if (f[2] == 'Z' || f[2] == 'H') {
                    // Strings go straight into the output, as they could be longer than tmp.
                    w.put("%c%c:%c:%s", f[0], f[1], f[2], reinterpret_cast<const char*>(f + 3));
                } else {
                    bam_format_tag(tmp, sizeof tmp, f);
                    w.put("%s", tmp);
                }
            }
        }
    }
    // Recomputes the bin from the start and end and shows the stored one just when the two
    // disagree.
    if (b->bin != bam_reg2bin(uint32_t(b->pos), uint32_t(end))) w.put("\tbin=%u(!)", unsigned(b->bin));
    return w.pos;
}
