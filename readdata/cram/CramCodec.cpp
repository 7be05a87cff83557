/*
 * Builds and runs the codecs that turn CRAM data series values into bits and bytes and back.
 * cram_decoder_new parses a codec's stored parameters, and cram_encoder_new derives them from
 * statistics or a descriptor; both return a record whose function pointers do the work. EXTERNAL
 * and BYTE_ARRAY_STOP read a block found by content id and share its idx as read position, while
 * BETA, SUBEXP, GAMMA and HUFFMAN take bits from the core block. BYTE_ARRAY_LEN joins two nested
 * codecs. Encoders start without an out block, so one must be set before encoding.
 */
#include "readdata/cram/CramCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Error.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramStats.h"

const char* cram_codec_kind_name(int kind)
{
    // The kind number is the index, so the order of the names must follow the numbering of the
    // codec kinds.
    static const char* const names[10] = {"NULL",  "EXTERNAL",        "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                                          "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};
    return kind >= 0 && kind < 10 ? names[kind] : "(unknown)";
}

// ---- bit stream -------------------------------------------------------------

int64_t cram_block_bits_left(const cram_data_block* b)
{
    // A block that is still compressed counts as having no bits, so the bit decoders fail on it
    // instead of reading compressed data.
    const size_t size = b->method == CRAM_RAW && b->uncomp_size > 0 ? size_t(b->uncomp_size) : 0;
    if (b->byte >= size) return 0;
    // bit is the index of the next unread bit, so bit + 1 bits remain in the current byte. With 3
    // bytes, byte 1 and bit 4 this gives 1 * 8 + 5 = 13.
    return int64_t(size - b->byte - 1) * 8 + b->bit + 1;
}

// Reads n bits, most significant first, and advances the position. There is no bounds check here:
// callers must first compare n with cram_block_bits_left. From the byte 10110100 at bit 7, n = 3
// yields 101 = 5 and leaves bit at 4. n = 0 reads nothing and returns 0; n may be at most 32, the
// width of the result.
uint32_t cram_block_get_bits(cram_data_block* b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 1 | ((b->data[b->byte] >> b->bit) & 1);
        if (--b->bit < 0) {
            b->bit = 7;
            ++b->byte;
        }
    }
    return v;
}

// Appends the low n bits of value, most significant first; higher bits of value are dropped
// silently. Returns 0, or -1 when memory runs out, with the block unchanged.
int cram_block_put_bits(cram_data_block* b, uint32_t value, int n)
{
    // A call of up to 32 bits fills at most four bytes and clears the one after them, so offsets
    // up to byte + 4 must exist before the loop starts.
    if (b->byte + 4 >= b->alloc) {
        const size_t grown = b->byte == 0 && b->alloc == 0 ? 1024 : b->alloc * 2;
        auto* p = static_cast<uint8_t*>(std::realloc(b->data, grown + 4));
        if (!p) return -1;
        // Bits are ORed in, so the byte being filled must start at zero. A fresh buffer gets its
        // first byte cleared here; later ones are cleared as the position reaches them.
        if (b->alloc == 0) p[0] = 0;
        b->data = p;
        b->alloc = grown;
    }
    for (int i = n - 1; i >= 0; --i) {
        b->data[b->byte] |= static_cast<uint8_t>(((value >> i) & 1) << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            b->data[++b->byte] = 0;
        }
    }
    // A partly filled last byte counts as a whole one: 10 bits written to an empty block leave
    // byte 1, bit 5 and a size of 2.
    b->uncomp_size = static_cast<int32_t>(b->byte + (b->bit != 7));
    return 0;
}

// ---- shared helpers ---------------------------------------------------------

namespace {

cram_codec_rec* newCodec(int kind, int value_kind)
{
    auto* c = new (std::nothrow) cram_codec_rec;
    if (!c) return nullptr;
    c->kind = kind;
    c->value_kind = value_kind;
    // -1 marks a symbol without a code. huffmanEncoder fills in real positions; huffmanFind relies
    // on the -1 for the rest.
    std::fill(std::begin(c->small_index), std::end(c->small_index), -1);
    c->release = cram_codec_free;
    return c;
}

// Looks up the external block that carries a content id; null when there is none. Callers decide
// whether that is an error: the EXTERNAL decoders accept it for a count of 0, the BYTE_ARRAY_STOP
// decoders do not.
cram_data_block* findBlock(cram_slice_blocks* s, int32_t id)
{
    if (!s) return nullptr;
    // The table is indexed directly, so the range check protects its 1024 entries. The list below
    // is searched only when there is no table.
    if (s->by_id) return id >= 0 && id < 1024 ? s->by_id[id] : nullptr;
    for (int i = 0; i < s->nblocks; ++i) {
        cram_data_block* b = s->blocks[i];
        if (b && b->content_type == CRAM_EXTERNAL && b->content_id == id) return b;
    }
    return nullptr;
}

// Bytes of a block that decoders may read: only decompressed data.
size_t readable(const cram_data_block* b)
{
    // Zero for a compressed block makes the byte decoders fail until cram_uncompress_block has
    // made it RAW.
    return b->method == CRAM_RAW && b->uncomp_size > 0 ? size_t(b->uncomp_size) : 0;
}

// Reads consecutive ITF8s from [p, end) into out; false when one is cut
// off or the bytes are not used up exactly.
bool readItf8s(const uint8_t*& p, const uint8_t* end, int32_t* out, int n)
{
    for (int i = 0; i < n; ++i) {
        int k = cram_itf8_get(p, end, &out[i]);
        if (k < 0) return false;
        p += k;
    }
    // Leftover bytes do not fail here. p now stands behind the last number, and the caller
    // compares it with the end of the parameters.
    return true;
}

bool isBytes(int vk) { return vk == E_BYTE || vk == E_BYTE_ARRAY; }

int malformed(const char* msg)
{
    // The fixed -1 lets callers that return a pointer write the message and give back null in one
    // statement with the comma operator.
    std::fputs(msg, stderr);
    return -1;
}

// Appends prefix, kind and the parameter bytes; the bytes appended or -1.
int storeParams(cram_data_block* b, const char* prefix, int kind, const uint8_t* params, size_t n)
{
    // The parameter size goes between kind and parameters, so a reader can step over them without
    // knowing the codec. EXTERNAL with content id 5 is stored as its kind, then 1, then 5. Bytes
    // appended before a failure stay in b.
    size_t before = b->byte;
    if (prefix && cram_block_append(b, prefix, std::strlen(prefix)) < 0) return -1;
    if (cram_itf8_append(b, static_cast<uint32_t>(kind)) < 0) return -1;
    if (cram_itf8_append(b, static_cast<uint32_t>(n)) < 0) return -1;
    if (cram_block_append(b, params, n) < 0) return -1;
    return static_cast<int>(b->byte - before);
}

} // namespace

void cram_codec_free(cram_codec_rec* c)
{
    // Nested codecs belong to their BYTE_ARRAY_LEN record and go with it. Accepting null ends the
    // recursion and lets the factories clean up after a half-finished construction. The out block
    // is not touched here.
    if (!c) return;
    cram_codec_free(c->len_codec);
    cram_codec_free(c->val_codec);
    delete c;
}

// ---- EXTERNAL -----------------------------------------------------------------

namespace {

// Reads count ITF8 numbers from the external block. A null dst skips them: the numbers are still
// decoded, because their lengths are known only that way, and idx moves on. After a failure idx
// stands behind the last number read whole.
int externalDecodeInt(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block*, void* dst, int32_t* count)
{
    cram_data_block* b = findBlock(s, c->content_id);
    // A file need not contain a block for a series without values, so a missing block matters only
    // when something is to be read.
    if (!b) return *count == 0 ? 0 : -1;
    const uint8_t* end = b->data + readable(b);
    auto* out = static_cast<int32_t*>(dst);
    for (int32_t i = 0; i < *count; ++i) {
        int32_t v;
        int k = b->idx >= 0 ? cram_itf8_get(b->data + b->idx, end, &v) : -1;
        if (k < 0) return -1;
        b->idx += k;
        if (out) out[i] = v;
    }
    return 0;
}

// Takes n bytes at the block's read position; null when they are not there.
const uint8_t* takeBytes(cram_data_block* b, int32_t n)
{
    // The sum is formed in 64 bits, since idx and n are both 32-bit and could overflow together. A
    // refused request leaves idx where it was.
    if (n < 0 || b->idx < 0 || int64_t(b->idx) + n > int64_t(readable(b))) return nullptr;
    const uint8_t* p = b->data + b->idx;
    b->idx += n;
    // An empty block can have null data. A zero-byte read from it succeeds, so it needs some
    // non-null address, because null means failure to the callers.
    return p ? p : reinterpret_cast<const uint8_t*>("");
}

int externalDecodeBytes(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block*, void* dst, int32_t* count)
{
    cram_data_block* b = findBlock(s, c->content_id);
    if (!b) return *count == 0 ? 0 : -1;
    const uint8_t* p = takeBytes(b, *count);
    if (!p) return -1;
    // With a null dst the bytes are skipped, since takeBytes has already moved idx past them.
    if (dst && *count) std::memcpy(dst, p, size_t(*count));
    return 0;
}

// The variant for E_BYTE_ARRAY_BLOCK, where dst is itself a cram_data_block that grows as needed;
// no capacity has to be checked.
int externalDecodeBlock(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block*, void* dst, int32_t* count)
{
    cram_data_block* b = findBlock(s, c->content_id);
    if (!b) return *count == 0 ? 0 : -1;
    const uint8_t* p = takeBytes(b, *count);
    if (!p) return -1;
    return dst ? cram_block_append(static_cast<cram_data_block*>(dst), p, size_t(*count)) : 0;
}

// Writes one number per call. cram_itf8_append returns a byte count of 1 to 5, which is folded to
// 0 here because encoders report 0 or -1 and balEncode ORs two such results.
int externalEncodeInt(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t)
{
    return cram_itf8_append(c->out, static_cast<uint32_t>(*static_cast<const int32_t*>(src))) < 0 ? -1 : 0;
}

int externalEncodeBytes(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    return count < 0 ? -1 : cram_block_append(c->out, src, size_t(count));
}

int externalStore(cram_codec_rec* c, cram_data_block* b, const char* prefix, int)
{
    uint8_t p[5];
    int n = cram_itf8_encode(p, static_cast<uint32_t>(c->content_id));
    return storeParams(b, prefix, E_EXTERNAL, p, n);
}

cram_codec_rec* externalDecoder(const uint8_t* p, int32_t size, int vk)
{
    int32_t id;
    int k = cram_itf8_get(p, p + size, &id);
    // The parameters are exactly one ITF8; trailing bytes are refused like a cut-off number.
    if (k < 0 || k != size) return malformed("Malformed external header stream\n"), nullptr;
    cram_codec_rec* c = newCodec(E_EXTERNAL, vk);
    if (!c) return nullptr;
    c->content_id = id;
    // The value kind fixes what dst points to at decode time: a block, a byte array or an array of
    // int32_t. Choosing the wrong function here would write elements of the wrong width.
    c->decode = vk == E_BYTE_ARRAY_BLOCK ? externalDecodeBlock : isBytes(vk) ? externalDecodeBytes : externalDecodeInt;
    return c;
}

} // namespace

// ---- BETA, SUBEXP, GAMMA ----------------------------------------------------------

namespace {

int betaDecodeInt(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    auto* out = static_cast<int32_t*>(dst);
    // The whole run is checked once, in 64 bits so that the product cannot overflow, and the loop
    // can then read unchecked. With nbits 0 the core block is not consulted at all and each value
    // is -offset.
    if (c->nbits && cram_block_bits_left(core) < int64_t(c->nbits) * *count) return -1;
    for (int32_t i = 0; i < *count; ++i) {
        uint32_t v = c->nbits ? cram_block_get_bits(core, c->nbits) : 0;
        // The encoder added offset, so it is taken off again, in unsigned arithmetic where
        // wrapping is defined. For values 5 to 12 the offset is -5: a stored 4 becomes 4 + 5 = 9.
        if (out) out[i] = static_cast<int32_t>(v - static_cast<uint32_t>(c->offset));
    }
    return 0;
}

int betaDecodeBytes(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    if (!dst) return 0;
    auto* out = static_cast<uint8_t*>(dst);
    if (c->nbits && cram_block_bits_left(core) < int64_t(c->nbits) * *count) return -1;
    for (int32_t i = 0; i < *count; ++i) {
        uint32_t v = c->nbits ? cram_block_get_bits(core, c->nbits) : 0;
        out[i] = static_cast<uint8_t>(v - static_cast<uint32_t>(c->offset));
    }
    return 0;
}

// Each value is a run of i one bits closed by a zero, then a binary part. With k = nbits = 2, i =
// 0 covers 0..3 in 2 bits, i = 1 covers 4..7 in 2 bits and i = 2 covers 8..15 in 3 bits. The bits
// 110 101 give i = 2, b = 3 and 8 + 5 = 13, before offset is subtracted.
int subexpDecode(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    auto* out = static_cast<int32_t*>(dst);
    for (int32_t n = 0; n < *count; ++n) {
        int i = 0;
        for (;;) {
            if (cram_block_bits_left(core) < 1) return -1;
            if (!cram_block_get_bits(core, 1)) break;
            // Keeps the width of the binary part at 31 or less, so that 1u << b below stays
            // defined and a long run of ones is refused early.
            if (++i + c->nbits - 1 > 31) return -1;
        }
        uint32_t u;
        if (i == 0) {
            if (cram_block_bits_left(core) < c->nbits) return -1;
            u = cram_block_get_bits(core, c->nbits);
        } else {
            int b = i + c->nbits - 1;
            if (cram_block_bits_left(core) < b) return -1;
            u = (1u << b) + cram_block_get_bits(core, b);
        }
        if (out) out[n] = static_cast<int32_t>(u - static_cast<uint32_t>(c->offset));
    }
    return 0;
}

// Each value is n zero bits, a one bit, then n more bits below that leading one. 00101 gives n = 2
// and 4 + 1 = 5. The smallest number the code can express is 1, so a series containing 0 needs an
// offset of at least 1.
int gammaDecode(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    auto* out = static_cast<int32_t*>(dst);
    for (int32_t k = 0; k < *count; ++k) {
        int n = 0;
        for (;;) {
            if (cram_block_bits_left(core) < 1) return -1;
            if (cram_block_get_bits(core, 1)) break;
            // Bounds the shift below: n reaches 31 at most.
            if (++n > 31) return -1;
        }
        if (cram_block_bits_left(core) < n) return -1;
        uint32_t u = (1u << n) + (n ? cram_block_get_bits(core, n) : 0);
        if (out) out[k] = static_cast<int32_t>(u - static_cast<uint32_t>(c->offset));
    }
    return 0;
}

// Writes each value plus offset in nbits bits. Values must lie in the range the encoder was
// created for, because cram_block_put_bits drops higher bits without an error. The results are
// ORed, so one failed write makes the whole call return -1.
int betaEncodeInt(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    auto* in = static_cast<const int32_t*>(src);
    int r = 0;
    for (int32_t i = 0; i < count; ++i)
        r |= cram_block_put_bits(c->out, static_cast<uint32_t>(in[i] + c->offset), c->nbits);
    return r;
}

int betaEncodeBytes(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    auto* in = static_cast<const uint8_t*>(src);
    int r = 0;
    for (int32_t i = 0; i < count; ++i)
        r |= cram_block_put_bits(c->out, static_cast<uint32_t>(in[i] + c->offset), c->nbits);
    return r;
}

int betaStore(cram_codec_rec* c, cram_data_block* b, const char* prefix, int)
{
    // Room for two ITF8 numbers of up to 5 bytes each. The order, offset then nbits, is the one
    // bitDecoder reads them in.
    uint8_t p[10];
    int n = cram_itf8_encode(p, static_cast<uint32_t>(c->offset));
    n += cram_itf8_encode(p + n, static_cast<uint32_t>(c->nbits));
    return storeParams(b, prefix, E_BETA, p, n);
}

// Offset and second parameter of BETA and SUBEXP, or the offset of GAMMA.
cram_codec_rec* bitDecoder(int kind, const uint8_t* p, int32_t size, int vk)
{
    static const char* const msg[] = {"Malformed beta header stream\n", "Malformed subexp header stream\n",
                                      "Malformed gamma header stream\n"};
    const int which = kind == E_BETA ? 0 : kind == E_SUBEXP ? 1 : 2;
    // GAMMA has one parameter, so its second entry keeps this 0, passes the range check and
    // becomes nbits 0.
    int32_t v[2] = {0, 0};
    const int nparams = kind == E_GAMMA ? 1 : 2;
    const uint8_t* q = p;
    // nbits of BETA reads up to 32 bits; k of SUBEXP shifts a 32-bit value.
    const int32_t maxSecond = kind == E_BETA ? 32 : 31;
    // SUBEXP and GAMMA decode integers only: a byte series coded with them
    // would have 32-bit values written into its byte buffer.
    const bool kindOk = kind == E_BETA ? vk != E_BYTE_ARRAY_BLOCK : vk == E_INT || vk == E_LONG;
    // readItf8s does not look at leftover bytes, so q is compared with the end here.
    if (!readItf8s(q, p + size, v, nparams) || q != p + size || v[1] < 0 || v[1] > maxSecond || !kindOk)
        return malformed(msg[which]), nullptr;
    cram_codec_rec* c = newCodec(kind, vk);
    if (!c) return nullptr;
    c->offset = v[0];
    c->nbits = v[1];
    if (kind == E_BETA)
        c->decode = isBytes(vk) ? betaDecodeBytes : betaDecodeInt;
    else
        c->decode = kind == E_SUBEXP ? subexpDecode : gammaDecode;
    return c;
}

} // namespace

// ---- HUFFMAN ------------------------------------------------------------------

namespace {

// One value; -1 when the bits run out or match no code.
int huffmanOne(cram_codec_rec* c, cram_data_block* core, int32_t* sym)
{
    // codes is sorted by length, then symbol, and p is an entry's code minus its index, so val - p
    // is an index. A mismatch leads to a longer entry, whose extra bits are read next. With codes
    // 0, 10, 110, 111 and p 0, 1, 4, 4, the bits 110 go: val 1, index 1; val 3, index 2; val 6,
    // index 2, which matches.
    const auto& codes = c->codes;
    const int ncodes = static_cast<int>(codes.size());
    int idx = 0, len = 0;
    int64_t val = 0;
    for (;;) {
        int dlen = codes[idx].len - len;
        // Landing on an entry that is no longer than the bits already read means that no code
        // matches. This also ends the loop, since len has to grow on each pass.
        if (dlen <= 0 || cram_block_bits_left(core) < dlen) return -1;
        val = val << dlen | cram_block_get_bits(core, dlen);
        len += dlen;
        int64_t next = val - codes[idx].p;
        if (next < 0 || next >= ncodes) return -1;
        idx = static_cast<int>(next);
        if (codes[idx].code == val && codes[idx].len == len) {
            *sym = codes[idx].symbol;
            return 0;
        }
    }
}

int huffmanDecodeInt(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    if (c->codes.empty()) return -1;
    auto* out = static_cast<int32_t*>(dst);
    for (int32_t i = 0; i < *count; ++i) {
        int32_t v = c->codes[0].symbol;
        // A first code of length 0 stands for a constant series: each value is that symbol and no
        // bits are used. Sorting puts the shortest code first, so testing entry 0 is enough.
        if (c->codes[0].len != 0 && huffmanOne(c, core, &v) < 0) return -1;
        if (out) out[i] = v;
    }
    return 0;
}

int huffmanDecodeBytes(cram_slice_blocks*, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    if (c->codes.empty()) return -1;
    auto* out = static_cast<uint8_t*>(dst);
    for (int32_t i = 0; i < *count; ++i) {
        int32_t v = c->codes[0].symbol;
        if (c->codes[0].len != 0 && huffmanOne(c, core, &v) < 0) return -1;
        if (out) out[i] = static_cast<uint8_t>(v);
    }
    return 0;
}

// Parses the symbol count, the symbols, the count again and one length per symbol, then rebuilds
// the codes from the lengths, since the codes themselves are not stored.
cram_codec_rec* huffmanDecoder(const uint8_t* p, int32_t size, int vk)
{
    const char* msg = "Malformed huffman header stream\n";
    const uint8_t* end = p + size;
    int32_t ncodes;
    int k = cram_itf8_get(p, end, &ncodes);
    // Every symbol and every length takes at least one byte.
    if (k < 0 || ncodes < 0 || ncodes > size || vk == E_BYTE_ARRAY_BLOCK) return malformed(msg), nullptr;
    p += k;
    std::vector<cram_huffman_code> codes;
    codes.reserve(size_t(ncodes));
    // Running out of bytes ends the loop early; the size comparison after it then refuses the
    // short list.
    for (int32_t i = 0; i < ncodes && p < end; ++i) {
        int32_t sym;
        if ((k = cram_itf8_get(p, end, &sym)) < 0) return malformed(msg), nullptr;
        p += k;
        codes.push_back({sym, 0, 0, 0});
    }
    int32_t n2;
    if ((k = cram_itf8_get(p, end, &n2)) < 0 || n2 != ncodes || int32_t(codes.size()) != ncodes)
        return malformed(msg), nullptr;
    p += k;
    int32_t maxLen = 0;
    for (auto& e : codes) {
        if ((k = cram_itf8_get(p, end, &e.len)) < 0 || e.len < 0 || e.len > 31) return malformed(msg), nullptr;
        p += k;
        maxLen = std::max(maxLen, e.len);
    }
    // A Huffman tree with n leaves is at most n - 1 deep, so longer codes are malformed. A single
    // symbol must therefore have length 0. A count of 0 is accepted, but decoding with the empty
    // table fails.
    if (p != end || (ncodes > 0 && maxLen >= ncodes)) return malformed(msg), nullptr;

    // Code assignment depends on this order, and huffmanEncoder sorts the same way. Changing one
    // side alone would give the same symbols different codes.
    std::sort(codes.begin(), codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    // Starting at -1 makes the first code 0. Each code is the previous one plus 1, shifted left
    // when the length grows: lengths 1, 2, 3, 3 give 0, 10, 110 and 111.
    int64_t val = -1;
    int32_t last = 0;
    for (auto& e : codes) {
        ++val;
        if (e.len > last) {
            val <<= (e.len - last);
            last = e.len;
        }
        e.code = val;
    }
    // The difference between code and index is constant within one length, so it is computed at
    // the first entry of each. For codes 0, 2, 6, 7 at indexes 0 to 3 it is 0, 1, 4, 4; huffmanOne
    // uses it to turn bits into an index.
    int64_t j = 0;
    last = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].len > last) {
            j = codes[i].code - int64_t(i);
            last = codes[i].len;
        }
        codes[i].p = static_cast<int32_t>(j);
    }
    cram_codec_rec* c = newCodec(E_HUFFMAN, vk);
    if (!c) return nullptr;
    c->codes = std::move(codes);
    c->decode = isBytes(vk) ? huffmanDecodeBytes : huffmanDecodeInt;
    return c;
}

const cram_huffman_code* huffmanFind(const cram_codec_rec* c, int32_t sym)
{
    // Symbols -1 to 127 are found through small_index, shifted by one so that -1 lands on entry 0.
    // Others need the scan. Null means the symbol was not in the statistics the codec was built
    // from.
    if (sym >= -1 && sym <= 127) {
        int i = c->small_index[sym + 1];
        return i >= 0 ? &c->codes[size_t(i)] : nullptr;
    }
    for (const auto& e : c->codes)
        if (e.symbol == sym) return &e;
    return nullptr;
}

int huffmanEncodeInt(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    if (c->codes.empty()) return -1;
    // A code of length 0 stands for one constant symbol, so nothing is written and the input is
    // not compared with it.
    if (c->codes[0].len == 0) return 0;
    auto* in = static_cast<const int32_t*>(src);
    int r = 0;
    for (int32_t i = 0; i < count; ++i) {
        const cram_huffman_code* e = huffmanFind(c, in[i]);
        // Codes written for earlier values of this call stay in out when a later value has no
        // code.
        if (!e) return -1;
        r |= cram_block_put_bits(c->out, static_cast<uint32_t>(e->code), e->len);
    }
    return r;
}

int huffmanEncodeBytes(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    if (c->codes.empty()) return -1;
    if (c->codes[0].len == 0) return 0;
    auto* in = static_cast<const uint8_t*>(src);
    int r = 0;
    for (int32_t i = 0; i < count; ++i) {
        const cram_huffman_code* e = huffmanFind(c, in[i]);
        if (!e) return -1;
        r |= cram_block_put_bits(c->out, static_cast<uint32_t>(e->code), e->len);
    }
    return r;
}

int huffmanStore(cram_codec_rec* c, cram_data_block* b, const char* prefix, int)
{
    // Worst case at 5 bytes per ITF8: 10 for the two counts, and 10 per code for its symbol and
    // its length.
    std::vector<uint8_t> p(10 + c->codes.size() * 10);
    size_t n = cram_itf8_encode(p.data(), static_cast<uint32_t>(c->codes.size()));
    // Symbols and lengths are paired only by position, so both loops must run over codes in the
    // same order.
    for (const auto& e : c->codes) n += cram_itf8_encode(p.data() + n, static_cast<uint32_t>(e.symbol));
    n += cram_itf8_encode(p.data() + n, static_cast<uint32_t>(c->codes.size()));
    for (const auto& e : c->codes) n += cram_itf8_encode(p.data() + n, static_cast<uint32_t>(e.len));
    return storeParams(b, prefix, E_HUFFMAN, p.data(), n);
}

cram_codec_rec* huffmanEncoder(cram_stats* st, int vk)
{
    // Leaves: small symbols in order, then the large-value map in its order.
    std::vector<int32_t> syms;
    // Weights are 64-bit because merged nodes add up the counts of many leaves.
    std::vector<int64_t> weight;
    for (int32_t v = st->lo; v <= st->hi; ++v) {
        if (st->freqs[v] > 0) {
            syms.push_back(v);
            weight.push_back(st->freqs[v]);
        }
    }
    if (st->large) {
        for (const auto& [v, n] : *st->large) {
            if (n > 0) {
                syms.push_back(v);
                weight.push_back(n);
            }
        }
    }
    const size_t nvals = syms.size();
    // Without leaves there is no code to build; null tells the caller so.
    if (nvals == 0) return nullptr;

    // n leaves need n - 1 merges, so at most 2n - 1 nodes exist. The first n entries are the
    // leaves, in the order of syms, and merged nodes follow.
    std::vector<int32_t> parent(2 * nvals, -1);
    std::vector<char> removed(2 * nvals, 0);
    weight.resize(2 * nvals);
    size_t nodes = nvals;
    // Each pass joins the two lightest remaining nodes under a new one. Weights 5, 2, 1, 1 merge
    // as 1 + 1 = 2, 2 + 2 = 4 and 5 + 4 = 9, giving lengths 1, 2, 3, 3. The strict comparisons
    // resolve ties by node order, so equal input gives equal codes.
    for (;;) {
        int64_t low1 = INT64_MAX, low2 = INT64_MAX;
        int i1 = -1, i2 = -1;
        for (size_t i = 0; i < nodes; ++i) {
            if (removed[i]) continue;
            if (weight[i] < low1) {
                low2 = low1;
                i2 = i1;
                low1 = weight[i];
                i1 = static_cast<int>(i);
            } else if (weight[i] < low2) {
                low2 = weight[i];
                i2 = static_cast<int>(i);
            }
        }
        // Only the root is left. With a single symbol this happens on the first pass and its code
        // gets length 0.
        if (i2 < 0) break;
        weight[nodes] = low1 + low2;
        parent[size_t(i1)] = parent[size_t(i2)] = static_cast<int32_t>(nodes);
        removed[size_t(i1)] = removed[size_t(i2)] = 1;
        ++nodes;
    }

    std::vector<cram_huffman_code> codes(nvals);
    for (size_t i = 0; i < nvals; ++i) {
        int len = 0;
        // A leaf's code length is its number of ancestors; the root has parent -1.
        for (int32_t k = parent[i]; k >= 0; k = parent[size_t(k)]) ++len;
        // Readers take code lengths up to 31 only.
        if (len > 31) return nullptr;
        codes[i] = {syms[i], 0, 0, len};
    }
    std::sort(codes.begin(), codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    // Yields the same codes as the decoder's loop: lengths 1, 2, 3, 3 give 0, 10, 110, 111. The
    // shift on a length change is what keeps a shorter code from being a prefix of a longer one.
    int64_t code = 0;
    int32_t len = codes[0].len;
    for (auto& e : codes) {
        while (len < e.len) {
            code <<= 1;
            ++len;
        }
        e.code = code++;
    }
    cram_codec_rec* c = newCodec(E_HUFFMAN, vk);
    if (!c) return nullptr;
    c->codes = std::move(codes);
    // The stored positions refer to the sorted vector, so this has to come after the sort.
    for (size_t i = 0; i < c->codes.size(); ++i) {
        int32_t s = c->codes[i].symbol;
        if (s >= -1 && s <= 127) c->small_index[s + 1] = static_cast<int32_t>(i);
    }
    c->encode = isBytes(vk) ? huffmanEncodeBytes : huffmanEncodeInt;
    c->store = huffmanStore;
    return c;
}

} // namespace

// ---- BYTE_ARRAY_LEN and BYTE_ARRAY_STOP -------------------------------------------

namespace {

// Decodes one array: the length through the first codec, then that many bytes through the second.
// On entry *count is the capacity of dst; on success it becomes the length.
int balDecode(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block* core, void* dst, int32_t* count)
{
    int32_t n = 0, one = 1;
    if (c->len_codec->decode(s, c->len_codec, core, &n, &one) < 0) return -1;
    // The length comes from the file: it must fit where it goes.
    if (n < 0 || (dst && c->value_kind != E_BYTE_ARRAY_BLOCK && n > *count)) return -1;
    // The value codec gets its own copy of the length, so the caller's *count stays unchanged
    // until both parts have succeeded.
    int32_t m = n;
    if (c->val_codec->decode(s, c->val_codec, core, dst, &m) < 0) return -1;
    *count = n;
    return 0;
}

// Encodes the length as a single integer, then the bytes. Each nested codec writes to its own out
// block, not to c->out, so both must be set beforehand.
int balEncode(cram_slice_blocks* s, cram_codec_rec* c, const void* src, int32_t count)
{
    int r = c->len_codec->encode(s, c->len_codec, &count, 1);
    return r | c->val_codec->encode(s, c->val_codec, src, count);
}

int balStore(cram_codec_rec* c, cram_data_block* b, const char* prefix, int version)
{
    // The nested codecs are stored in a scratch block first, because the size of the parameters
    // has to be written ahead of them. They get no prefix, and their order, length then value, is
    // the one balDecoder expects.
    cram_data_block* tmp = cram_data_block_new(CRAM_EXTERNAL, 0);
    if (!tmp) return -1;
    int r = -1;
    if (c->len_codec->store(c->len_codec, tmp, nullptr, version) >= 0 &&
        c->val_codec->store(c->val_codec, tmp, nullptr, version) >= 0)
        r = storeParams(b, prefix, E_BYTE_ARRAY_LEN, tmp->data, tmp->byte);
    cram_data_block_free(tmp);
    return r;
}

// One nested codec (kind, size, parameters) at p. 0 with *out set; -1 when
// its kind or size is cut off or runs past end; -2 when the nested codec
// itself was refused (it printed why).
int nestedDecoder(const uint8_t*& p, const uint8_t* end, int vk, int version, cram_codec_rec** out)
{
    int32_t kind, size;
    int k1 = cram_itf8_get(p, end, &kind);
    if (k1 < 0) return -1;
    int k2 = cram_itf8_get(p + k1, end, &size);
    // Comparing size with the bytes that remain avoids forming a pointer beyond the buffer from a
    // size taken from the file.
    if (k2 < 0 || size < 0 || size > end - (p + k1 + k2)) return -1;
    p += k1 + k2;
    *out = cram_decoder_new(kind, p, size, vk, version);
    p += size;
    return *out ? 0 : -2;
}

// Lengths are decoded as E_INT whatever the series holds, while the value codec takes over vk.
// Both nested codecs together must use up the parameters exactly.
cram_codec_rec* balDecoder(const uint8_t* p, int32_t size, int vk, int version)
{
    const uint8_t* end = p + size;
    cram_codec_rec* len = nullptr;
    cram_codec_rec* val = nullptr;
    int r = nestedDecoder(p, end, E_INT, version, &len);
    if (r == 0) r = nestedDecoder(p, end, vk, version, &val);
    if (r == 0 && p != end) r = -1;
    cram_codec_rec* c = r == 0 ? newCodec(E_BYTE_ARRAY_LEN, vk) : nullptr;
    if (!c) {
        // Only -1 is reported here, since a refused nested codec has already printed its own
        // message. Whichever nested codec was built is freed; the other pointer is null.
        if (r == -1) malformed("Malformed byte_array_len header stream\n");
        cram_codec_free(len);
        cram_codec_free(val);
        return nullptr;
    }
    c->len_codec = len;
    c->val_codec = val;
    c->decode = balDecode;
    return c;
}

// Finds the stop byte from the block's read position; its offset, or the
// block's end when it is missing.
size_t stopAt(const cram_data_block* b, uint8_t stop, size_t size)
{
    // idx must lie within size, or the unsigned subtraction would wrap. Both callers check that
    // first.
    const void* hit = std::memchr(b->data + b->idx, stop, size - size_t(b->idx));
    return hit ? size_t(static_cast<const uint8_t*>(hit) - b->data) : size;
}

// A stop-terminated value always has its stop byte, so its block must be
// there and hold one.
int basDecodeBytes(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block*, void* dst, int32_t* count)
{
    // On entry *count is the capacity of dst, on success the length without the stop byte. With
    // idx 4 and the stop byte at offset 7, n is 3 and idx becomes 8, just past the stop byte.
    // Failures leave idx and *count unchanged, and a null dst skips the value.
    cram_data_block* b = findBlock(s, c->content_id);
    if (!b) return -1;
    const size_t size = readable(b);
    if (b->idx < 0 || size_t(b->idx) >= size) return -1;
    size_t at = stopAt(b, c->stop, size);
    if (at == size) return -1;
    const int32_t n = static_cast<int32_t>(at - size_t(b->idx));
    if (dst) {
        if (n > *count) return -1;
        std::memcpy(dst, b->data + b->idx, size_t(n));
    }
    *count = n;
    b->idx = static_cast<int32_t>(at + 1);
    return 0;
}

// Same scan as basDecodeBytes, but the value is appended to the block dst points to, which grows,
// so the incoming *count is not used as a limit.
int basDecodeBlock(cram_slice_blocks* s, cram_codec_rec* c, cram_data_block*, void* dst, int32_t* count)
{
    cram_data_block* b = findBlock(s, c->content_id);
    if (!b) return -1;
    const size_t size = readable(b);
    if (b->idx < 0 || size_t(b->idx) >= size) return -1;
    size_t at = stopAt(b, c->stop, size);
    if (at == size) return -1;
    const int32_t n = static_cast<int32_t>(at - size_t(b->idx));
    if (dst && cram_block_append(static_cast<cram_data_block*>(dst), b->data + b->idx, size_t(n)) < 0)
        return -1;
    *count = n;
    b->idx = static_cast<int32_t>(at + 1);
    return 0;
}

// The value must not contain the stop byte itself: the decoder ends at the first one it meets and
// would take the rest for the next value.
int basEncode(cram_slice_blocks*, cram_codec_rec* c, const void* src, int32_t count)
{
    if (count < 0 || cram_block_append(c->out, src, size_t(count)) < 0) return -1;
    return cram_block_append(c->out, &c->stop, 1);
}

bool v1(int version) { return version >= 256 && version < 512; }

int basStore(cram_codec_rec* c, cram_data_block* b, const char* prefix, int version)
{
    // Room for the stop byte plus an id of up to 5 bytes.
    uint8_t p[6] = {c->stop};
    size_t n = 1;
    if (v1(version)) {
        const uint32_t id = static_cast<uint32_t>(c->content_id);
        // Versions 256 to 511 store the id as four bytes, lowest first: 300 becomes 2C 01 00 00.
        // Other versions use ITF8, so writer and reader must be given the same version.
        for (int i = 0; i < 4; ++i) p[n++] = static_cast<uint8_t>(id >> (8 * i));
    } else {
        n += cram_itf8_encode(p + 1, static_cast<uint32_t>(c->content_id));
    }
    return storeParams(b, prefix, E_BYTE_ARRAY_STOP, p, n);
}

cram_codec_rec* basDecoder(const uint8_t* p, int32_t size, int vk, int version)
{
    const char* msg = "Malformed byte_array_stop header stream\n";
    int32_t id = 0;
    if (size < 2) return malformed(msg), nullptr;
    if (v1(version)) {
        // One stop byte and a four-byte id leave no other valid size.
        if (size != 5) return malformed(msg), nullptr;
        id = static_cast<int32_t>(uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 |
                                  uint32_t(p[4]) << 24);
    } else {
        int k = cram_itf8_get(p + 1, p + size, &id);
        if (k < 0 || 1 + k != size) return malformed(msg), nullptr;
    }
    cram_codec_rec* c = newCodec(E_BYTE_ARRAY_STOP, vk);
    if (!c) return nullptr;
    c->stop = p[0];
    c->content_id = id;
    c->decode = vk == E_BYTE_ARRAY_BLOCK ? basDecodeBlock : basDecodeBytes;
    return c;
}

} // namespace

// ---- factories ----------------------------------------------------------------------

cram_codec_rec* cram_decoder_new(int kind, const uint8_t* params, int32_t size, int value_kind, int version)
{
    // Past this check the parsers can form params + size without testing again; null is let
    // through only together with size 0.
    if (size < 0 || (size > 0 && !params)) {
        std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_kind_name(kind));
        return nullptr;
    }
    switch (kind) {
    case E_EXTERNAL: return externalDecoder(params, size, value_kind);
    case E_HUFFMAN: return huffmanDecoder(params, size, value_kind);
    case E_BYTE_ARRAY_LEN: return balDecoder(params, size, value_kind, version);
    case E_BYTE_ARRAY_STOP: return basDecoder(params, size, value_kind, version);
    case E_BETA:
    case E_SUBEXP:
    case E_GAMMA: return bitDecoder(kind, params, size, value_kind);
    default:
        std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_kind_name(kind));
        return nullptr;
    }
}

// What desc points to depends on kind: one id for EXTERNAL, minimum and maximum for BETA, stop
// byte and id for BYTE_ARRAY_STOP, a cram_byte_array_len_desc for BYTE_ARRAY_LEN. The last two
// read it unconditionally, so it must not be null there. Null comes back for empty statistics or
// lack of memory, while an unsupported kind throws.
cram_codec_rec* cram_encoder_new(int kind, cram_stats* st, int value_kind, const void* desc, int version)
{
    if (st && st->nsamp == 0) return nullptr;
    cram_codec_rec* c = nullptr;
    switch (kind) {
    case E_EXTERNAL:
        if (value_kind < E_INT || value_kind > E_BYTE_ARRAY)
            throw RuntimeError(format_message("CRAM EXTERNAL encoder for value kind %d\n", value_kind));
        c = newCodec(kind, value_kind);
        if (!c) return nullptr;
        c->content_id = desc ? *static_cast<const int32_t*>(desc) : 0;
        c->encode = isBytes(value_kind) ? externalEncodeBytes : externalEncodeInt;
        c->store = externalStore;
        break;
    case E_HUFFMAN:
        if (!st) return nullptr;
        c = huffmanEncoder(st, value_kind);
        break;
    case E_BETA: {
        // 64-bit bounds keep hi - lo from overflowing even when the values span the whole int32_t
        // range.
        int64_t lo = 0, hi = 0;
        if (desc) {
            lo = static_cast<const int32_t*>(desc)[0];
            hi = static_cast<const int32_t*>(desc)[1];
        } else if (st) {
            // The bounds start crossed, so statistics without a counted value leave hi below lo
            // and end in the exception below.
            lo = INT32_MAX;
            hi = INT32_MIN;
            for (int32_t v = st->lo; v <= st->hi; ++v) {
                if (st->freqs[v] > 0) {
                    lo = std::min<int64_t>(lo, v);
                    hi = std::max<int64_t>(hi, v);
                }
            }
            if (st->large) {
                for (const auto& kv : *st->large) {
                    lo = std::min<int64_t>(lo, kv.first);
                    hi = std::max<int64_t>(hi, kv.first);
                }
            }
        }
        if (hi < lo) throw RuntimeError(format_message("CRAM BETA encoder: max_val >= min_val\n"));
        c = newCodec(kind, value_kind);
        if (!c) return nullptr;
        c->offset = static_cast<int32_t>(-lo);
        uint64_t range = static_cast<uint64_t>(hi - lo);
        // Counts the bits of the largest stored number. Values 5 to 12 have range 7, so nbits is 3
        // and the offset is -5. When all values are equal, nbits stays 0 and nothing is written
        // per value.
        while (range) {
            ++c->nbits;
            range >>= 1;
        }
        c->encode = value_kind == E_INT ? betaEncodeInt : betaEncodeBytes;
        c->store = betaStore;
        break;
    }
    case E_BYTE_ARRAY_STOP: {
        c = newCodec(kind, value_kind);
        if (!c) return nullptr;
        const auto* d = static_cast<const int32_t*>(desc);
        c->stop = static_cast<uint8_t>(d[0]);
        c->content_id = d[1];
        c->encode = basEncode;
        c->store = basStore;
        break;
    }
    case E_BYTE_ARRAY_LEN: {
        const auto* d = static_cast<const cram_byte_array_len_desc*>(desc);
        // Nested encoders get no statistics, so a kind that depends on them, such as HUFFMAN,
        // returns null here and the whole construction fails.
        cram_codec_rec* len = cram_encoder_new(d->len_kind, nullptr, E_INT, d->len_desc, version);
        cram_codec_rec* val = len ? cram_encoder_new(d->val_kind, nullptr, E_BYTE_ARRAY, d->val_desc, version) : nullptr;
        c = len && val ? newCodec(kind, value_kind) : nullptr;
        if (!c) {
            cram_codec_free(len);
            cram_codec_free(val);
            return nullptr;
        }
        c->len_codec = len;
        c->val_codec = val;
        c->encode = balEncode;
        c->store = balStore;
        break;
    }
    default:
        std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_kind_name(kind));
        throw RuntimeError(format_message("Unimplemented codec of type %s\n", cram_codec_kind_name(kind)));
    }
    // The caller has to point out at a block before the first encode call. c can be null when
    // huffmanEncoder found nothing to code or a code grew too long.
    if (c) c->out = nullptr;
    return c;
}
