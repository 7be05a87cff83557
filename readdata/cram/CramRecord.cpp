/*
 * Turns decoded CRAM fields into the BAM structures used elsewhere and supplies a simple element
 * pool. cram_build_bam_record checks the fields, reserves the space and then lays out name, CIGAR,
 * packed bases and qualities one after another in the record's data. cram_header_targets_copy
 * rebuilds a BAM header from the SAM header. The pool carves elements from large pages and reuses
 * returned ones first; it takes no lock, so threads sharing a pool must serialise their calls.
 */
#include "readdata/cram/CramRecord.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/SamHeader.h"

namespace {

// 4-bit codes of "=ACMGRSVTWYHKDBN" by letter, either case; others 15.
struct BaseCodes {
    uint8_t code[256];
    BaseCodes()
    {
        std::memset(code, 15, sizeof code);
        const char* letters = "=ACMGRSVTWYHKDBN";
        for (int i = 0; i < 16; ++i) {
            code[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
            code[static_cast<unsigned char>(letters[i] | 0x20)] = static_cast<uint8_t>(i);
        }
        code[static_cast<unsigned char>('=')] = 0;
    }
};

const BaseCodes kBaseCodes;

constexpr size_t kPageBytes = 1048576;

} // namespace

int cram_build_bam_record(bam1_t* b, int extra, const char* name, int name_len, int flag, int tid,
                          int64_t pos, int64_t end, int mapq, int n_cigar, const uint32_t* cigar,
                          int mtid, int64_t mpos, int isize, int len, const char* seq, const char* qual)
{
    // The name limit is 254 because l_qname is one byte and also counts the closing NUL.
    if (extra < 0 || name_len < 0 || name_len > 254 || n_cigar < 0 || len < 0 ||
        flag < 0 || flag > 0xFFFF || mapq < 0 || mapq > 255 || pos < 0 || pos > INT32_MAX || mpos < 0 ||
        mpos > INT32_MAX)
        return -1;
    const int64_t data_len = int64_t(name_len) + 1 + 4 * int64_t(n_cigar) + len + (int64_t(len) + 1) / 2;
    if (!bam_reserve(b, data_len + extra)) return -1;

    b->tid = tid;
    b->pos = static_cast<int32_t>(pos - 1);
    // A record that covers nothing is binned at its start.
    const int64_t last = end < pos ? pos : end;
    // Binning takes a 0-based start and an exclusive end, and a 1-based inclusive end is the same
    // number: 101 to 150 becomes 100 and 150.
    b->bin = static_cast<uint16_t>(bam_reg2bin(static_cast<uint32_t>(b->pos < 0 ? 0 : b->pos),
                                               static_cast<uint32_t>(last)));
    b->mapq = static_cast<uint8_t>(mapq);
    b->l_qname = static_cast<uint8_t>(name_len + 1);
    b->flag = static_cast<uint16_t>(flag);
    b->n_cigar = n_cigar;
    b->l_qseq = len;
    b->mtid = mtid;
    b->mpos = static_cast<int32_t>(mpos - 1);
    b->isize = isize;
    b->l_aux = 0;
    b->data_len = static_cast<int32_t>(data_len);

    uint8_t* d = b->data;
    std::memcpy(d, name, size_t(name_len));
    d[name_len] = 0;
    d += name_len + 1;
    if (n_cigar) std::memcpy(d, cigar, 4 * size_t(n_cigar));
    d += 4 * size_t(n_cigar);
    for (int i = 0; i + 1 < len; i += 2)
        *d++ = static_cast<uint8_t>(kBaseCodes.code[static_cast<unsigned char>(seq[i])] << 4 |
                                    kBaseCodes.code[static_cast<unsigned char>(seq[i + 1])]);
    // An odd last base fills the high half of its own byte, so 5 bases take 3 bytes, as data_len
    // assumed.
    if (len & 1) *d++ = static_cast<uint8_t>(kBaseCodes.code[static_cast<unsigned char>(seq[len - 1])] << 4);
    if (qual)
        std::memcpy(d, qual, size_t(len));
    else
        std::memset(d, 0xFF, size_t(len));
    b->end = n_cigar ? bam_calc_end(b, cigar) : b->pos + 1;
    return 0;
}

int cram_header_targets_copy(const sam_hdr_rec* h, bam_header_t* out)
{
    const uint64_t serial = out->serial; // the caller's header, refilled
    // Pointers that out still holds are overwritten, not freed, so the caller must have released
    // them before.
    std::memset(out, 0, sizeof *out);
    out->serial = serial;
    const size_t n = h->sq.size();
    out->text = static_cast<char*>(std::malloc(h->text.len + 1));
    // At least one element is requested, so that a header without references is not taken for a
    // failed allocation. Zeroed slots keep names not yet copied null if a later copy fails.
    out->target_name = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    out->target_len = static_cast<uint32_t*>(std::calloc(n ? n : 1, sizeof(uint32_t)));
    bool ok = out->text && out->target_name && out->target_len;
    if (ok) {
        std::memcpy(out->text, h->text.s ? h->text.s : "", h->text.len);
        out->text[h->text.len] = 0;
        out->l_text = static_cast<uint32_t>(h->text.len);
        out->n_targets = static_cast<int32_t>(n);
    }
    for (size_t i = 0; ok && i < n; ++i) {
        out->target_name[i] = strdup(h->sq[i].name ? h->sq[i].name.get() : "");
        out->target_len[i] = static_cast<uint32_t>(h->sq[i].length);
        ok = out->target_name[i] != nullptr;
    }
    if (!ok) {
        bam_header_destroy(out);
        return -1;
    }
    return 0;
}

cram_pool* cram_pool_new(size_t elem_size)
{
    auto* p = new (std::nothrow) cram_pool;
    if (!p) return nullptr;
    // Rounding up to 8 (20 becomes 24) keeps elements aligned and leaves room for the free-list
    // pointer.
    p->elem_size = elem_size ? (elem_size + 7) & ~size_t(7) : 8;
    return p;
}

// The memory is not cleared: a reused element still carries old bytes, its first ones overwritten
// by the free-list link.
void* cram_pool_alloc(cram_pool* p)
{
    if (p->free_list) {
        void* e = p->free_list;
        p->free_list = *static_cast<void**>(e);
        return e;
    }
    if (!p->pages.empty()) {
        cram_pool::Page& last = p->pages.back();
        if (last.used + p->elem_size < kPageBytes) {
            void* e = last.mem + last.used;
            last.used += p->elem_size;
            return e;
        }
    }
    // A page holds whole elements: at 24 bytes, 43690 of them in 1048560 bytes. An element larger
    // than a page gets an allocation of its own.
    const size_t bytes = (kPageBytes / p->elem_size) * p->elem_size;
    auto* mem = static_cast<char*>(std::malloc(bytes ? bytes : p->elem_size));
    if (!mem) return nullptr;
    p->pages.push_back({mem, p->elem_size});
    return mem;
}

void cram_pool_free(cram_pool* p, void* elem)
{
    if (!elem) return;
    *static_cast<void**>(elem) = p->free_list;
    p->free_list = elem;
}

// Frees the pages whole, so elements still in use become invalid too.
void cram_pool_destroy(cram_pool* p)
{
    if (!p) return;
    for (auto& pg : p->pages) std::free(pg.mem);
    delete p;
}
