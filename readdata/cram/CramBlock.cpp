/*
 * Reads, writes, compresses and uncompresses the blocks of a CRAM file and codes the
 * variable-length integers in their headers. On reading, the sizes and checksum are verified first
 * and the payload stays compressed until cram_uncompress_block swaps in the plain bytes. On
 * writing, bytes are appended to a raw block, cram_block_compress packs it and computes the
 * checksum, and cram_write_block sends it out. The method is learnt from the metrics passed in
 * with successive blocks: short trials of all allowed methods alternate with a longer stretch that
 * uses the winner. Payload buffers come from malloc or realloc, because they are released with
 * free.
 */
#include "readdata/cram/CramBlock.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Crc32.h"
#include "readdata/cram/CramBlock_internal.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/io/StdioWrapper.h"

// ---- integer codings ------------------------------------------------------

namespace {

// Following bytes of an ITF8, by the top nibble of its first byte.
constexpr int kItf8Extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 4};
// Value bits left in the first byte, by the number of bytes that follow. Three and four share 0x0F
// because the longest form has no zero bit closing its prefix.
constexpr uint8_t kItf8Mask[5] = {0x7F, 0x3F, 0x1F, 0x0F, 0x0F};

// The bytes are big-endian: 0x81 0x2C keeps 1 from the first byte and gives 0x12C, or 300. The
// five-byte form uses just the low half of its last byte, for 4 + 8 + 8 + 8 + 4 = 32 bits.
int32_t itf8Assemble(const uint8_t* p, int extra)
{
    uint32_t v = p[0] & kItf8Mask[extra];
    if (extra == 4) return static_cast<int32_t>(v << 28 | uint32_t(p[1]) << 20 | uint32_t(p[2]) << 12 |
                                                uint32_t(p[3]) << 4 | (p[4] & 0x0F));
    for (int i = 1; i <= extra; ++i) v = v << 8 | p[i];
    return static_cast<int32_t>(v);
}

// Following bytes of an LTF8: the leading one bits of its first byte.
int ltf8Extra(uint8_t b0)
{
    int n = 0;
    while (n < 8 && (b0 & (0x80 >> n))) ++n;
    return n;
}

uint64_t ltf8Assemble(const uint8_t* p, int extra)
{
    // After a lead byte of 0xFE or 0xFF the value lies entirely in the following bytes. Otherwise
    // the bits under the prefix are its top bits: 0xC1 has two bytes to follow and contributes a
    // 1.
    uint64_t v = extra >= 7 ? 0 : (p[0] & (0x7F >> extra));
    for (int i = 1; i <= extra; ++i) v = v << 8 | p[i];
    return v;
}

} // namespace

// Loops because one read may return less than asked. End of file and a read error both give false,
// and buf may then be partly filled.
bool cram_read_fully(IOHandle* fp, void* buf, size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        int64_t got = ioh_read(p, 1, n, fp);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Returns the bytes used, or -1 with *out untouched when the buffer ends before the length that
// the first byte calls for.
int cram_itf8_get(const uint8_t* p, const uint8_t* end, int32_t* out)
{
    if (p >= end) return -1;
    int extra = kItf8Extra[p[0] >> 4];
    if (end - p <= extra) return -1;
    *out = itf8Assemble(p, extra);
    return extra + 1;
}

int cram_ltf8_get(const uint8_t* p, const uint8_t* end, uint64_t* out)
{
    if (p >= end) return -1;
    int extra = ltf8Extra(p[0]);
    if (end - p <= extra) return -1;
    *out = ltf8Assemble(p, extra);
    return extra + 1;
}

// Has no end pointer, so the caller must guarantee that all bytes the first one calls for are
// readable, up to nine.
int cram_ltf8_decode(const uint8_t* buf, uint64_t* out)
{
    int extra = ltf8Extra(buf[0]);
    *out = ltf8Assemble(buf, extra);
    return extra + 1;
}

// The first byte tells how many more to fetch. The checksum takes the bytes as they stood in the
// file, and only once the whole number has arrived.
int cram_itf8_read(IOHandle* fp, Crc32Stream* crc, int32_t* out)
{
    uint8_t b[5];
    int c = ioh_getc(fp);
    if (c < 0) return -1;
    b[0] = static_cast<uint8_t>(c);
    int extra = kItf8Extra[b[0] >> 4];
    if (extra && !cram_read_fully(fp, b + 1, extra)) return -1;
    if (crc) crc->update(b, extra + 1);
    *out = itf8Assemble(b, extra);
    return extra + 1;
}

// Takes out before crc, the other way round from cram_itf8_read.
int cram_ltf8_read(IOHandle* fp, uint64_t* out, Crc32Stream* crc)
{
    uint8_t b[9];
    int c = ioh_getc(fp);
    if (c < 0) return -1;
    b[0] = static_cast<uint8_t>(c);
    int extra = ltf8Extra(b[0]);
    if (extra && !cram_read_fully(fp, b + 1, extra)) return -1;
    if (crc) crc->update(b, extra + 1);
    *out = ltf8Assemble(b, extra);
    return extra + 1;
}

// Picks the shortest form and returns its length; b needs room for five bytes. Negative numbers
// arrive as large unsigned ones and take all five: -1 becomes FF FF FF FF 0F.
int cram_itf8_encode(uint8_t* b, uint32_t v)
{
    if (v < 0x80) {
        b[0] = static_cast<uint8_t>(v);
        return 1;
    }
    if (v < 0x4000) {
        b[0] = static_cast<uint8_t>(0x80 | v >> 8);
        b[1] = static_cast<uint8_t>(v);
        return 2;
    }
    if (v < 0x200000) {
        b[0] = static_cast<uint8_t>(0xC0 | v >> 16);
        b[1] = static_cast<uint8_t>(v >> 8);
        b[2] = static_cast<uint8_t>(v);
        return 3;
    }
    if (v < 0x10000000) {
        b[0] = static_cast<uint8_t>(0xE0 | v >> 24);
        b[1] = static_cast<uint8_t>(v >> 16);
        b[2] = static_cast<uint8_t>(v >> 8);
        b[3] = static_cast<uint8_t>(v);
        return 4;
    }
    b[0] = static_cast<uint8_t>(0xF0 | v >> 28);
    b[1] = static_cast<uint8_t>(v >> 20);
    b[2] = static_cast<uint8_t>(v >> 12);
    b[3] = static_cast<uint8_t>(v >> 4);
    b[4] = static_cast<uint8_t>(v & 0x0F);
    return 5;
}

int cram_ltf8_encode(uint8_t* b, uint64_t v)
{
    // Entry i is the first value too large for i following bytes, which leave 7 * (i + 1) bits:
    // 300 is past 0x80 but under 0x4000, so it takes one. A value past the last limit takes eight,
    // so b needs room for nine bytes.
    static constexpr uint64_t kLimit[8] = {0x80ULL, 0x4000ULL, 0x200000ULL, 0x10000000ULL,
                                           0x800000000ULL, 0x40000000000ULL, 0x2000000000000ULL,
                                           0x100000000000000ULL};
    int extra = 8;
    for (int i = 0; i < 8; ++i) {
        if (v < kLimit[i]) {
            extra = i;
            break;
        }
    }
    // The low byte of the shifted constant has as many leading ones as bytes follow: for 2 it is
    // 0xC0. The loop fills the bytes from last to first, which leaves in v the top bits that
    // belong in the first byte.
    uint8_t lead = static_cast<uint8_t>(0xFF00 >> extra);
    for (int i = extra; i >= 1; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    b[0] = extra >= 7 ? lead : static_cast<uint8_t>(lead | v);
    return extra + 1;
}

// ---- blocks ---------------------------------------------------------------

cram_data_block* cram_data_block_new(int32_t content_type, int32_t content_id)
{
    auto* b = new (std::nothrow) cram_data_block;
    if (!b) return nullptr;
    b->content_type = content_type;
    b->content_id = content_id;
    return b;
}

void cram_data_block_free(cram_data_block* b)
{
    if (!b) return;
    std::free(b->data);
    delete b;
}

// Makes room for n bytes after the write position. The first buffer is at least 128 KiB and later
// ones are powers of two, so many small appends cost few copies: a buffer of 0x20000 that needs
// one byte more grows to 0x40000. On failure the old buffer stays valid.
int cram_block_reserve(cram_data_block* b, size_t n)
{
    size_t need = b->byte + n;
    if (need < b->alloc) return 0;
    size_t cap;
    if (b->alloc == 0 && need <= 0x20000) {
        cap = 0x20000;
    } else {
        cap = 1;
        while (cap < need) cap <<= 1;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(b->data, cap));
    if (!p) return -1;
    b->data = p;
    b->alloc = cap;
    return 0;
}

// Writes at the cursor, so after the cursor was moved back it overwrites, and uncomp_size grows
// only when the old end is passed. data must not point into the block itself, since reserving may
// move the buffer.
int cram_block_append(cram_data_block* b, const void* data, size_t n)
{
    if (cram_block_reserve(b, n) < 0) return -1;
    if (n) std::memcpy(b->data + b->byte, data, n);
    b->byte += n;
    if (b->uncomp_size < static_cast<int64_t>(b->byte)) b->uncomp_size = static_cast<int32_t>(b->byte);
    if (b->method == CRAM_RAW) b->comp_size = b->uncomp_size;
    return 0;
}

int cram_itf8_append(cram_data_block* b, uint32_t value)
{
    uint8_t buf[5];
    int n = cram_itf8_encode(buf, value);
    return cram_block_append(b, buf, n) < 0 ? -1 : n;
}

namespace {

size_t storedSize(const cram_data_block* b)
{
    return static_cast<size_t>(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
}

// Header bytes (method, type, three ITF8s) into buf; their count.
int blockHeader(const cram_data_block* b, uint8_t* buf)
{
    // Needs at most 17 bytes: two single ones and three numbers of up to five each.
    int n = 0;
    buf[n++] = static_cast<uint8_t>(b->method);
    buf[n++] = static_cast<uint8_t>(b->content_type);
    n += cram_itf8_encode(buf + n, static_cast<uint32_t>(b->content_id));
    n += cram_itf8_encode(buf + n, static_cast<uint32_t>(b->comp_size));
    n += cram_itf8_encode(buf + n, static_cast<uint32_t>(b->uncomp_size));
    return n;
}

} // namespace

// Reads one block with its payload still compressed. avail is the number of bytes the block may
// take up, negative when no bound is known. A failure frees the block, adds to the error bits of
// fd and returns null, leaving the stream wherever reading stopped.
cram_data_block* cram_data_block_read(cram_file* fd, int64_t avail)
{
    auto* b = new (std::nothrow) cram_data_block;
    if (!b) {
        fd->error_bits |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    auto fail = [&](int bits) -> cram_data_block* {
        cram_data_block_free(b);
        fd->error_bits |= bits;
        return nullptr;
    };

    Crc32Stream crc;
    int m = ioh_getc(fd->fp);
    int t = m < 0 ? -1 : ioh_getc(fd->fp);
    if (t < 0) return fail(CRAM_ERR_IO);
    uint8_t mt[2] = {static_cast<uint8_t>(m), static_cast<uint8_t>(t)};
    crc.update(mt, 2);
    b->method = m;
    b->content_type = t;
    int h1 = cram_itf8_read(fd->fp, &crc, &b->content_id);
    int h2 = h1 < 0 ? -1 : cram_itf8_read(fd->fp, &crc, &b->comp_size);
    int h3 = h2 < 0 ? -1 : cram_itf8_read(fd->fp, &crc, &b->uncomp_size);
    if (h3 < 0) return fail(CRAM_ERR_IO);

    if (m >= 5 && m <= 8 && fd->version >= 0x301) {
        // The file is sound: the reader's error text says what it lacks.
        fd->unsupported_method = m;
        return fail(CRAM_ERR_UNSUPPORTED);
    }
    // Sizes come from the file: check them before they size anything.
    if (b->comp_size < 0 || b->uncomp_size < 0) return fail(CRAM_ERR_IO);
    int64_t size = static_cast<int64_t>(storedSize(b));
    const bool v3 = fd->version >= 0x300;
    // Summed in 64 bits, so a size close to the 32-bit maximum cannot wrap round and slip under
    // the bound.
    if (avail >= 0 && 2 + h1 + h2 + h3 + size + (v3 ? 4 : 0) > avail) return fail(CRAM_ERR_IO);

    if (size > 0) {
        // Without a container bound, memory follows the bytes that really
        // arrive, so a damaged size cannot claim gigabytes up front.
        const size_t want = static_cast<size_t>(size);
        size_t got = 0;
        while (got < want) {
            // With a bound the buffer is allocated once in full. Without one it starts at 1 MiB
            // and doubles: 5 MiB arrive in steps ending at 1, 2, 4 and 5 MiB.
            size_t cap = avail >= 0 ? want : std::min(want, std::max<size_t>(got * 2, 1 << 20));
            auto* p = static_cast<uint8_t*>(std::realloc(b->data, cap));
            if (!p) return fail(b->method == CRAM_RAW ? CRAM_ERR_IO : CRAM_ERR_MEMORY);
            b->data = p;
            b->alloc = cap;
            if (!cram_read_fully(fd->fp, b->data + got, cap - got)) return fail(CRAM_ERR_IO);
            got = cap;
        }
    }

    // From version 3.0 on a little-endian CRC32 follows, over the header bytes and the payload as
    // stored. It is read even when it is to be ignored, because the next block starts after it.
    if (v3) {
        uint8_t c[4];
        if (!cram_read_fully(fd->fp, c, 4)) return fail(CRAM_ERR_IO);
        b->crc32 = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
        if (!fd->ignore_crc32) {
            if (size > 0) crc.update(b->data, static_cast<size_t>(size));
            if (crc.final() != b->crc32) {
                std::fprintf(stderr, "Block CRC32 failure\n");
                return fail(CRAM_ERR_IO);
            }
        }
    }
    // Uncompressing sets method to raw, so the method found in the file is kept apart.
    b->orig_method = b->method;
    b->idx = 0;
    b->byte = 0;
    b->bit = 7;
    return b;
}

// Has to run after the last change to the method, content type, content id, sizes or data, since
// cram_write_block writes the stored value without computing it again.
void cram_data_block_crc(cram_data_block* b)
{
    uint8_t hdr[17];
    int n = blockHeader(b, hdr);
    Crc32Stream crc;
    crc.update(hdr, n);
    if (b->data) crc.update(b->data, storedSize(b));
    b->crc32 = crc.final();
}

int cram_write_block(cram_file* fd, cram_data_block* b)
{
    uint8_t hdr[17];
    int n = blockHeader(b, hdr);
    size_t size = b->data ? storedSize(b) : 0;
    bool ok = ioh_write(hdr, 1, n, fd->fp) == n;
    if (ok && size) ok = ioh_write(b->data, 1, size, fd->fp) == static_cast<int64_t>(size);
    if (ok && fd->version >= 0x300) {
        uint8_t c[4] = {static_cast<uint8_t>(b->crc32), static_cast<uint8_t>(b->crc32 >> 8),
                        static_cast<uint8_t>(b->crc32 >> 16), static_cast<uint8_t>(b->crc32 >> 24)};
        ok = ioh_write(c, 1, 4, fd->fp) == 4;
    }
    if (!ok) {
        fd->error_bits |= CRAM_ERR_IO;
        fd->sys_errno = errno;
        return -1;
    }
    return 0;
}

// ---- decompression --------------------------------------------------------

namespace {

// Output of a streaming decoder whose exact size is known from the block.
// It grows in steps up to that size plus one byte, so a bogus size in a
// damaged file costs no more memory than the data really produces, and one
// byte too many is noticed.
struct BoundedOut {
    uint8_t* buf = nullptr;
    size_t cap = 0;
    size_t limit; // wanted size + 1

    BoundedOut(size_t wanted, size_t in_size) : limit(wanted + 1)
    {
        // Starts from a guess of four times the input plus 64 KiB: 1,000 bytes said to hold
        // 1,000,000 begin with 69,536, and grow() then goes to 139,072. Small blocks get their
        // full limit at once. A failed malloc leaves buf null for the caller to check.
        size_t first = in_size * 4 + 65536;
        cap = first < limit ? first : limit;
        buf = static_cast<uint8_t*>(std::malloc(cap));
    }
    ~BoundedOut() { std::free(buf); }
    // Doubles the room; false at the limit or when memory runs out.
    bool grow()
    {
        if (cap >= limit) return false;
        size_t n = cap * 2 < limit ? cap * 2 : limit;
        auto* p = static_cast<uint8_t*>(std::realloc(buf, n));
        if (!p) return false;
        buf = p;
        cap = n;
        return true;
    }
    uint8_t* release()
    {
        uint8_t* p = buf;
        buf = nullptr;
        return p;
    }
};

struct DeflateFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The whole block in one call when it is one gzip or zlib member whose size
// we know; null to let zlib handle (and report) anything else.
uint8_t* inflateFast(const uint8_t* in, size_t in_size, size_t want)
{
    // Deflate expands at most about 1032 times: a larger claim is damage.
    if (in_size < 2 || want > in_size * 1032 + 64) return nullptr;
    const bool gz = in[0] == 0x1f && in[1] == 0x8b;
    // A zlib header names deflate in its low four bits and, read as a 16-bit big-endian number, is
    // a multiple of 31: 0x789C is 31 * 996.
    const bool zl = (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
    if (!gz && !zl) return nullptr;
    thread_local std::unique_ptr<libdeflate_decompressor, DeflateFree> d(libdeflate_alloc_decompressor());
    if (!d) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(want ? want : 1));
    if (!out) return nullptr;
    size_t used = 0, got = 0;
    libdeflate_result r = gz ? libdeflate_gzip_decompress_ex(d.get(), in, in_size, out, want, &used, &got)
                             : libdeflate_zlib_decompress_ex(d.get(), in, in_size, out, want, &used, &got);
    // libdeflate also succeeds when the output is shorter than the room, so the size is compared
    // here. Bytes after the end of the member are not looked at.
    if (r == LIBDEFLATE_SUCCESS && got == want) return out;
    std::free(out);
    return nullptr;
}

uint8_t* gunzip(const uint8_t* in, size_t in_size, size_t want)
{
    if (uint8_t* fast = inflateFast(in, in_size, want)) return fast;

    BoundedOut out(want, in_size);
    if (!out.buf) return nullptr;
    z_stream s{};
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(in_size);
    s.next_out = out.buf;
    s.avail_out = static_cast<uInt>(out.cap);
    // The largest window, plus 32 to let zlib detect a gzip or zlib header itself.
    int r = inflateInit2(&s, 15 + 32);
    if (r != Z_OK) {
        std::fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(r));
        return nullptr;
    }
    for (;;) {
        r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r == Z_BUF_ERROR && s.avail_out == 0) r = Z_OK;
        if (r != Z_OK) {
            std::fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(r));
            inflateEnd(&s);
            return nullptr;
        }
        // Growing may move the buffer, so next_out is set anew. At the limit the data has run past
        // want, and the size check below refuses it.
        if (s.avail_out == 0) {
            size_t used = out.cap;
            if (!out.grow()) break;
            s.next_out = out.buf + used;
            s.avail_out = static_cast<uInt>(out.cap - used);
        } else if (s.avail_in == 0) {
            break; // truncated stream: the size check below fails it
        }
    }
    size_t got = s.total_out;
    inflateEnd(&s);
    return got == want ? out.release() : nullptr;
}

// Works like the streaming part of gunzip but also insists on the end-of-stream mark, so truncated
// input is refused even if the byte count happens to match.
uint8_t* bunzip(const uint8_t* in, size_t in_size, size_t want)
{
    BoundedOut out(want, in_size);
    if (!out.buf) return nullptr;
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
    s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    s.avail_in = static_cast<unsigned>(in_size);
    s.next_out = reinterpret_cast<char*>(out.buf);
    s.avail_out = static_cast<unsigned>(out.cap);
    bool ended = false;
    for (;;) {
        int r = BZ2_bzDecompress(&s);
        if (r == BZ_STREAM_END) {
            ended = true;
            break;
        }
        if (r != BZ_OK) break;
        if (s.avail_out == 0) {
            size_t used = out.cap;
            if (!out.grow()) break;
            s.next_out = reinterpret_cast<char*>(out.buf + used);
            s.avail_out = static_cast<unsigned>(out.cap - used);
        } else if (s.avail_in == 0) {
            break;
        }
    }
    uint64_t got = (uint64_t(s.total_out_hi32) << 32) | s.total_out_lo32;
    BZ2_bzDecompressEnd(&s);
    return ended && got == want ? out.release() : nullptr;
}

// Enough for any stream written with presets 0 to 9, extreme or not.
uint64_t lzmaMemLimit()
{
    // Computed once. The limit stops a damaged stream from asking for a huge dictionary; the extra
    // MiB is headroom.
    static const uint64_t limit = lzma_easy_decoder_memusage(9 | LZMA_PRESET_EXTREME) + (1 << 20);
    return limit;
}

uint8_t* unxz(const uint8_t* in, size_t in_size, size_t want)
{
    BoundedOut out(want, in_size);
    if (!out.buf) return nullptr;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, lzmaMemLimit(), 0) != LZMA_OK) return nullptr;
    s.next_in = in;
    s.avail_in = in_size;
    s.next_out = out.buf;
    s.avail_out = out.cap;
    lzma_ret r = LZMA_OK;
    bool ended = false;
    for (;;) {
        // LZMA_FINISH tells liblzma that no more input will come. The loop needs no test of its
        // own for a truncated stream, as liblzma reports LZMA_BUF_ERROR when it can make no
        // further progress.
        r = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
        if (r == LZMA_STREAM_END) {
            ended = true;
            break;
        }
        if (r != LZMA_OK) {
            std::fprintf(stderr, "r=%d\n", static_cast<int>(r));
            std::fprintf(stderr, "mem=%lldd\n", static_cast<long long>(lzma_memusage(&s)));
            break;
        }
        if (s.avail_out == 0) {
            size_t used = out.cap;
            if (!out.grow()) break;
            s.next_out = out.buf + used;
            s.avail_out = out.cap - used;
        }
    }
    size_t got = s.total_out;
    lzma_end(&s);
    return ended && got == want ? out.release() : nullptr;
}

uint8_t* unrans(const uint8_t* in, size_t in_size, size_t want)
{
    // The stream header states both sizes: refuse a mismatch before the
    // decoder allocates anything.
    if (in_size < 9) return nullptr;
    uint32_t out_len = uint32_t(in[5]) | uint32_t(in[6]) << 8 | uint32_t(in[7]) << 16 |
                       uint32_t(in[8]) << 24;
    if (out_len != want) return nullptr;
    unsigned got = 0;
    uint8_t* out = rans_decode_block(in, static_cast<unsigned>(in_size), &got);
    if (out && got != want) {
        std::free(out);
        return nullptr;
    }
    return out;
}

} // namespace

// Swaps the payload for its plain form in place. On failure the data and method stay as they were;
// a raw block is done at once, so a second call changes nothing.
int cram_uncompress_block(cram_data_block* b)
{
    if (b->uncomp_size == 0) {
        b->method = CRAM_RAW;
        return 0;
    }
    if (b->method == CRAM_RAW) return 0;
    if (b->uncomp_size < 0 || b->comp_size < 0) return -1;
    const size_t in_size = static_cast<size_t>(b->comp_size);
    const size_t want = static_cast<size_t>(b->uncomp_size);
    uint8_t* out = nullptr;
    // Order-1 rANS needs no case: the order stands in the stream itself, and cram_block_compress
    // stores both orders as CRAM_RANS0.
    switch (b->method) {
    case CRAM_GZIP: out = gunzip(b->data, in_size, want); break;
    case CRAM_BZIP2: out = bunzip(b->data, in_size, want); break;
    case CRAM_LZMA: out = unxz(b->data, in_size, want); break;
    case CRAM_RANS0: out = unrans(b->data, in_size, want); break;
    default: return -1;
    }
    if (!out) return -1;
    std::free(b->data);
    b->data = out;
    b->alloc = want;
    b->method = CRAM_RAW;
    b->comp_size = b->uncomp_size;
    return 0;
}

// ---- compression ----------------------------------------------------------

namespace {

// A deflate stream kept per thread and per (level, strategy): setting one up
// allocates and clears several hundred kB, which cost more than compressing
// a small block. deflateReset gives the same output as a fresh stream.
class DeflateStreams {
public:
    ~DeflateStreams()
    {
        for (Entry& e : entries_)
            if (e.ready) deflateEnd(&e.stream);
    }

    // A reset stream, or null with the zlib message printed.
    z_stream* get(int level, int strategy)
    {
        for (Entry& e : entries_) {
            if (e.ready && e.level == level && e.strategy == strategy) {
                if (deflateReset(&e.stream) == Z_OK) return &e.stream;
                drop(e);
            }
        }
        Entry* slot = nullptr;
        for (Entry& e : entries_)
            if (!e.ready) slot = &e;
        // With every slot taken, slots are evicted in turn. The counter may wrap: four divides its
        // range, so the turn goes on unbroken.
        if (!slot) drop(*(slot = &entries_[next_++ % kSlots]));
        slot->stream = z_stream{};
        // 15 + 16 asks for the largest window and a gzip wrapper; 9 is the largest memory level.
        int r = deflateInit2(&slot->stream, level, Z_DEFLATED, 15 + 16, 9, strategy);
        if (r != Z_OK) {
            std::fprintf(stderr, "zlib deflateInit2 error: %s\n", slot->stream.msg ? slot->stream.msg : zError(r));
            return nullptr;
        }
        slot->ready = true;
        slot->level = level;
        slot->strategy = strategy;
        return &slot->stream;
    }

    // A stream that failed is not trusted again.
    void discard(z_stream* s)
    {
        for (Entry& e : entries_)
            if (e.ready && &e.stream == s) drop(e);
    }

private:
    struct Entry {
        z_stream stream{};
        int level = 0;
        int strategy = 0;
        bool ready = false;
    };
    static constexpr unsigned kSlots = 4;

    static void drop(Entry& e)
    {
        deflateEnd(&e.stream);
        e.ready = false;
    }

    // Entries stay where they are, because zlib's state points back to its z_stream and would not
    // work after a move.
    Entry entries_[kSlots];
    unsigned next_ = 0;
};

uint8_t* gzipBuffer(const uint8_t* in, size_t size, size_t* out_size, int level, int strategy)
{
    // The buffer does not grow: output that overruns it counts as failure. The minimum leaves
    // small inputs room for the gzip header and trailer: 1,000 bytes get 4,096 and 100,000 get
    // 130,000.
    size_t cap = static_cast<size_t>(size * 1.3);
    if (cap < 4096) cap = 4096;
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    if (!out) return nullptr;
    thread_local DeflateStreams streams;
    z_stream* s = streams.get(level, strategy);
    if (!s) {
        std::free(out);
        return nullptr;
    }
    auto fail = [&](const char* what) {
        if (what) std::fprintf(stderr, "zlib deflate error: %s\n", s->msg ? s->msg : what);
        streams.discard(s);
        std::free(out);
        return nullptr;
    };
    s->next_in = const_cast<Bytef*>(in);
    s->avail_in = static_cast<uInt>(size);
    s->next_out = out;
    s->avail_out = static_cast<uInt>(cap);
    int r;
    while (s->avail_in) {
        r = deflate(s, Z_NO_FLUSH);
        if (r != Z_OK) {
            std::fprintf(stderr, "zlib deflate error: %s\n", s->msg ? s->msg : zError(r));
            break;
        }
        if (s->avail_out == 0 && s->avail_in) {
            std::fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            return fail(nullptr);
        }
    }
    // One call has to finish the stream; anything but Z_STREAM_END, such as Z_OK from a full
    // buffer, is a failure.
    r = deflate(s, Z_FINISH);
    if (r != Z_STREAM_END) return fail(zError(r));
    *out_size = s->total_out;
    return out;
}

uint8_t* bzipBuffer(const uint8_t* in, size_t size, size_t* out_size, int level)
{
    // One percent plus 600 bytes is the bound libbz2 gives for incompressible data. cap goes in as
    // the room and comes back as the length.
    unsigned cap = static_cast<unsigned>(size * 1.01 + 600);
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    if (!out) return nullptr;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &cap,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(in)),
                                 static_cast<unsigned>(size), level, 0, 30) != BZ_OK) {
        std::free(out);
        return nullptr;
    }
    *out_size = cap;
    return out;
}

uint8_t* xzBuffer(const uint8_t* in, size_t size, size_t* out_size, int level)
{
    size_t cap = lzma_stream_buffer_bound(size);
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    if (!out) return nullptr;
    size_t pos = 0;
    if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr, in, size,
                                out, &pos, cap) != LZMA_OK) {
        std::free(out);
        return nullptr;
    }
    *out_size = pos;
    return out;
}

} // namespace

// The result is a malloc buffer that the caller frees, or null on failure or an unknown method.
// Only gzip uses strategy, and rANS ignores level too. CRAM_GZIP_RLE is no case here: the
// run-length form is CRAM_GZIP with the matching strategy.
uint8_t* cram_buffer_compress(const uint8_t* in, size_t size, size_t* out_size, int method,
                              int level, int strategy)
{
    *out_size = 0;
    switch (method) {
    case CRAM_GZIP: return gzipBuffer(in, size, out_size, level, strategy);
    case CRAM_BZIP2: return bzipBuffer(in, size, out_size, level);
    case CRAM_LZMA: return xzBuffer(in, size, out_size, level);
    case CRAM_RANS0:
    case CRAM_RANS1: {
        unsigned n = 0;
        uint8_t* out = rans_encode_block(in, static_cast<unsigned>(size), &n, method == CRAM_RANS1);
        *out_size = n;
        return out;
    }
    default: return nullptr;
    }
}

namespace {

// Trial slots in trial and tie-break order, with their method numbers.
constexpr int32_t kSlotMethod[cram_method_metrics::NSLOTS] = {CRAM_GZIP_RLE, CRAM_GZIP, CRAM_RANS0,
                                                              CRAM_RANS1,    CRAM_BZIP2, CRAM_LZMA};

// Masks have one bit per method number, not per slot.
bool slotOn(int32_t mask, int slot) { return mask & (1 << kSlotMethod[slot]); }

void replaceData(cram_data_block* b, uint8_t* data, size_t size, int32_t method)
{
    std::free(b->data);
    b->data = data;
    b->alloc = size;
    b->comp_size = static_cast<int32_t>(size);
    b->method = method;
}

} // namespace

void cram_metrics_decide(cram_method_metrics* m, int level)
{
    using M = cram_method_metrics;
    // Slower methods are charged extra, so they must win by a margin that shrinks with rising
    // level and is gone above 6. At level 5, 980 from LZMA counts as about 1,029 and loses to
    // 1,000 from order-0 rANS, which is not charged.
    if (level < 4) {
        m->sz[M::RANS1] = static_cast<int64_t>(m->sz[M::RANS1] * 1.02);
        m->sz[M::GZ_DEF] = static_cast<int64_t>(m->sz[M::GZ_DEF] * 1.04);
        m->sz[M::BZIP2] = static_cast<int64_t>(m->sz[M::BZIP2] * 1.08);
        m->sz[M::LZMA] = static_cast<int64_t>(m->sz[M::LZMA] * 1.10);
    } else if (level <= 6) {
        m->sz[M::RANS1] = static_cast<int64_t>(m->sz[M::RANS1] * 1.01);
        m->sz[M::GZ_DEF] = static_cast<int64_t>(m->sz[M::GZ_DEF] * 1.02);
        m->sz[M::BZIP2] = static_cast<int64_t>(m->sz[M::BZIP2] * 1.03);
        m->sz[M::LZMA] = static_cast<int64_t>(m->sz[M::LZMA] * 1.05);
    }

    const int32_t mask = m->revised_method;
    int64_t best = INT32_MAX;
    int winner = M::GZ_DEF;
    if (slotOn(mask, M::GZ_RLE)) {
        best = m->sz[M::GZ_RLE];
        if (best != INT32_MAX) winner = M::GZ_RLE;
    }
    for (int s = M::GZ_DEF; s < M::NSLOTS; ++s) {
        // Strictly smaller, so a tie goes to the earlier slot.
        if (slotOn(mask, s) && m->sz[s] < best) {
            best = m->sz[s];
            winner = s;
        }
    }

    // Run-length gzip is a strategy, not a method of the file format, so it is kept as gzip plus
    // strategy.
    m->method = winner == M::GZ_RLE ? CRAM_GZIP : kSlotMethod[winner];
    m->strat = winner == M::GZ_RLE ? CRAM_GZ_RLE : CRAM_GZ_FILTERED;
    m->cnt[winner] = 0;
    m->extra[winner] = 0;
    for (int s = 0; s < M::NSLOTS; ++s) {
        if (s == winner || m->sz[s] <= best) continue;
        // The first three losses since a win are free; from the fourth on the excess over the
        // winner adds up, and at 20% the method leaves the mask. One that is 15% larger each time
        // has 0.15 after the fourth loss and goes at the fifth with 0.30.
        if (m->cnt[s]++ > 2) {
            m->extra[s] += static_cast<double>(m->sz[s]) / static_cast<double>(best) - 1.0;
            if (m->extra[s] >= 0.2) m->revised_method &= ~(1 << kSlotMethod[s]);
        }
    }
}

int cram_block_compress(cram_file* fd, cram_data_block* b, cram_method_metrics* m, int32_t mask,
                        int level)
{
    using M = cram_method_metrics;
    if (b->method != CRAM_RAW) return 0;
    const size_t in_size = static_cast<size_t>(b->uncomp_size);
    const char* shown = nullptr; // method name for the verbose line

    if (mask == 0 || level == 0 || in_size == 0) {
        b->comp_size = b->uncomp_size;
    } else if (!m) {
        size_t n = 0;
        uint8_t* out = gzipBuffer(b->data, in_size, &n, level, CRAM_GZ_FILTERED);
        if (!out) {
            std::fprintf(stderr, "Compression failed!\n");
            fd->error_bits |= CRAM_ERR_LIBRARY;
            return -1;
        }
        replaceData(b, out, n, CRAM_GZIP);
        shown = "GZIP";
    } else if (m->trial < 1 && m->next_trial-- > 1) {
        // Between trials the learnt method is used. The branch test counts next_trial down only
        // while no trial is running: from 50 it lets 49 blocks through, and the next block finds
        // 1, takes it to 0 and opens a new trial of two blocks.
        size_t n = 0;
        uint8_t* out = cram_buffer_compress(b->data, in_size, &n, m->method, level, m->strat);
        if (!out) {
            fd->error_bits |= CRAM_ERR_LIBRARY;
            return -1;
        }
        replaceData(b, out, n, m->method);
        shown = cram_method_name(m->method);
    } else {
        // Zero stands for not set yet; afterwards the narrowed mask kept in the metrics decides
        // what is tried.
        if (m->revised_method == 0) m->revised_method = mask;
        if (m->next_trial == 0) {
            m->trial = 2;
            m->next_trial = 50;
            // Halving lets old results fade, so the choice can follow data that changes along the
            // file.
            for (int64_t& s : m->sz) s /= 2;
        }
        int64_t sz[M::NSLOTS] = {};
        uint8_t* best = nullptr;
        size_t best_n = 0;
        int best_slot = -1;
        for (int s = 0; s < M::NSLOTS; ++s) {
            if (!slotOn(m->revised_method, s)) continue;
            size_t n = 0;
            uint8_t* out;
            if (s == M::GZ_RLE) {
                out = gzipBuffer(b->data, in_size, &n, 1, CRAM_GZ_RLE);
                if (out && n >= INT32_MAX) {
                    std::free(out);
                    out = nullptr;
                }
            } else {
                out = cram_buffer_compress(b->data, in_size, &n, kSlotMethod[s], level, CRAM_GZ_FILTERED);
            }
            if (!out) {
                // A failed method is charged more than twice the input, so it does not win by
                // having no size.
                sz[s] = static_cast<int64_t>(in_size) * 2 + 1000;
                continue;
            }
            sz[s] = static_cast<int64_t>(n);
            if (!best || n < best_n) {
                std::free(best);
                best = out;
                best_n = n;
                best_slot = s;
            } else {
                std::free(out);
            }
        }
        if (!best) {
            fd->error_bits |= CRAM_ERR_LIBRARY;
            return -1;
        }
        replaceData(b, best, best_n, best_slot == M::GZ_RLE ? CRAM_GZIP : kSlotMethod[best_slot]);
        shown = best_slot == M::GZ_RLE ? "GZIP" : cram_method_name(kSlotMethod[best_slot]);
        for (int s = 0; s < M::NSLOTS; ++s) m->sz[s] += sz[s];
        if (--m->trial == 0) cram_metrics_decide(m, level);
    }

    if (shown && fd->verbose)
        std::fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id,
                     b->uncomp_size, b->comp_size, shown);
    // The file has one number for both orders. This must precede the checksum, which covers the
    // method byte.
    if (b->method == CRAM_RANS1) b->method = CRAM_RANS0;
    if (fd->version >= 0x300) cram_data_block_crc(b);
    return 0;
}

cram_method_metrics* cram_metrics_new() { return new (std::nothrow) cram_method_metrics; }

const char* cram_method_name(int method)
{
    static const char* const names[12] = {"RAW", "GZIP", "BZIP2", "LZMA", "RANS0", "?",
                                          "?",   "?",    "?",     "?",    "RANS1", "GZIP_RLE"};
    return method >= 0 && method < 12 ? names[method] : "?";
}

const char* cram_content_type_name(int type)
{
    static const char* const names[6] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                         "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
    return type >= 0 && type < 6 ? names[type] : "?";
}
