// Container headers and compression headers.
#include "readdata/cram/CramReader.h"

#include <cstdio>
#include <cstring>

#include "base/Crc32.h"
#include "readdata/cram/CramBlock_internal.h"
#include "readdata/cram/CramReader_internal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

using namespace cram_detail;

namespace {

// Which of MD and NM a tag list (3 bytes a tag) holds.
uint8_t storedMdNm(const std::string& list)
{
    // Steps a whole tag at a time: two name bytes, then a type byte that is not looked at.
    // "MDZNMC" sets both bits, an empty list gives 0, and a tail shorter than three bytes is
    // ignored.
    uint8_t got = 0;
    for (size_t t = 0; t + 3 <= list.size(); t += 3) {
        if (list[t] == 'M' && list[t + 1] == 'D') got |= kStoredMd;
        if (list[t] == 'N' && list[t + 1] == 'M') got |= kStoredNm;
    }
    return got;
}

// Reads a header integer and feeds its bytes to crc.
bool itf8(IOHandle* io, Crc32Stream* crc, int32_t* v) { return cram_itf8_read(io, crc, v) > 0; }
bool ltf8(IOHandle* io, Crc32Stream* crc, int64_t* v)
{
    // Reads into an unsigned local first, so *v keeps its old value when the read fails.
    uint64_t u;
    if (cram_ltf8_read(io, &u, crc) <= 0) return false;
    *v = static_cast<int64_t>(u);
    return true;
}

} // namespace

// Peeks at the tail of the data and then seeks back, so the caller's place in the stream is kept.
// Failing to seek back also gives false.
bool CramReader::hasEofContainer()
{
    const int64_t size = io_->size();
    // Size of the end marker. With version 0x300 and 1000 bytes of data, dataEnd_ becomes 962 and
    // the marker is looked for there; an unknown size gives -1, and versions below 0x201 use the
    // whole size.
    const int64_t n = fd_.version >= 0x300 ? 38 : 30;
    dataEnd_ = size < 0 ? -1 : fd_.version < 0x201 ? size : size - n;
    if (size < 0 || fd_.version < 0x201) return true; // a stream, or a version without one
    const int64_t here = ioh_tell(io_);
    std::unique_ptr<Container> c = size >= n ? peekContainerHeader(size - n) : nullptr;
    const bool ok = c && c->isEof() && c->end() == size;
    // A missing marker is an answer and not a read error, so whatever the peek left here is
    // cleared.
    fd_.error_bits = 0;
    return ioh_seek(io_, here, SEEK_SET) == 0 && ok;
}

// Leaves the stream just past the header it read; a caller that needs its old position must
// restore it.
std::unique_ptr<Container> CramReader::peekContainerHeader(int64_t at)
{
    if (ioh_seek(io_, at, SEEK_SET) != 0) return fail(CRAM_ERR_IO), nullptr;
    std::unique_ptr<Container> c = readContainerHeader();
    // readContainerHeader counts each header it accepts, and a peeked one must not show in the
    // statistics.
    if (c) --stats_.containers;
    return c;
}

// Null means either end of data or a bad header; only the second goes through fail(), and
// error_bits is cleared on entry so that an older error is not mistaken for a new one.
std::unique_ptr<Container> CramReader::readContainerHeader()
{
    fd_.error_bits = 0;
    auto c = std::make_unique<Container>();
    c->offset = ioh_tell(io_);
    Crc32Stream crc;
    const bool v1 = fd_.version < 0x200;
    if (v1) {
        // The length is an ITF8 here; no byte at all is the end of the data.
        uint8_t lb[5];
        const int first = ioh_getc(io_);
        if (first < 0) return nullptr;
        lb[0] = uint8_t(first);
        // The leading one bits of the first byte tell how many bytes follow, at most 4. For 0xE2
        // (11100010) the loop stops at 3, so the length takes 4 bytes in all.
        int extra = 0;
        while (extra < 4 && (lb[0] << extra & 0x80)) ++extra;
        if (extra && !cram_read_fully(io_, lb + 1, size_t(extra))) return fail(CRAM_ERR_IO), nullptr;
        if (cram_itf8_get(lb, lb + extra + 1, &c->length) < 0) return fail(CRAM_ERR_IO), nullptr;
    } else {
        uint8_t lb[4];
        int64_t got = ioh_read(lb, 1, 4, io_);
        if (got == 0) return nullptr; // end of the data
        if (got != 4) return fail(CRAM_ERR_IO), nullptr;
        // These bytes are read directly and not through itf8(), so they must be added to the
        // checksum by hand.
        crc.update(lb, 4);
        c->length = int32_t(uint32_t(lb[0]) | uint32_t(lb[1]) << 8 | uint32_t(lb[2]) << 16 | uint32_t(lb[3]) << 24);
    }
    const bool v3 = fd_.version >= 0x300;
    int32_t nLandmarks = 0;
    bool ok = itf8(io_, &crc, &c->refId) && itf8(io_, &crc, &c->refStart) && itf8(io_, &crc, &c->refSpan) &&
              itf8(io_, &crc, &c->numRecords);
    // The record counter is 64-bit from 0x300 on and 32-bit in 2.x; 1.x stores neither counter nor
    // base count.
    if (ok && v3) {
        ok = ltf8(io_, &crc, &c->recordCounter) && ltf8(io_, &crc, &c->numBases);
    } else if (ok && !v1) {
        int32_t rc;
        ok = itf8(io_, &crc, &rc) && ltf8(io_, &crc, &c->numBases);
        c->recordCounter = rc;
    }
    ok = ok && itf8(io_, &crc, &c->numBlocks) && itf8(io_, &crc, &nLandmarks);
    // A damaged length would step the reader backwards or claim memory;
    // every block takes at least 5 bytes and every slice one block.
    if (!ok || c->length < 0 || c->numBlocks < 0 || nLandmarks < 0 || c->numRecords < 0 ||
        int64_t(c->numBlocks) * 5 > c->length || nLandmarks > c->numBlocks)
        return fail(CRAM_ERR_IO), nullptr;
    // The checks above bound this allocation: a length of 12 allows at most 2 blocks, hence at
    // most 2 landmarks.
    c->landmarks.resize(size_t(nLandmarks));
    for (int32_t& l : c->landmarks) {
        if (!itf8(io_, &crc, &l) || l < 0 || l >= c->length) return fail(CRAM_ERR_IO), nullptr;
    }
    // Slice offsets must rise strictly, so no two slices share a start.
    for (size_t i = 1; i < c->landmarks.size(); ++i)
        if (c->landmarks[i] <= c->landmarks[i - 1]) return fail(CRAM_ERR_IO), nullptr;
    if (v3) {
        uint8_t cb[4];
        // The stored checksum is read even when it is to be ignored, since the stream must end up
        // at the container's body. It is not fed to crc, which covers only the bytes before it.
        if (!cram_read_fully(io_, cb, 4)) return fail(CRAM_ERR_IO), nullptr;
        const uint32_t stored = uint32_t(cb[0]) | uint32_t(cb[1]) << 8 | uint32_t(cb[2]) << 16 | uint32_t(cb[3]) << 24;
        if (!fd_.ignore_crc32 && crc.final() != stored) {
            std::fprintf(stderr, "Container header CRC32 failure\n");
            return fail(CRAM_ERR_IO), nullptr;
        }
    }
    c->headerSize = ioh_tell(io_) - c->offset;
    // A stream of unknown size cannot be checked against its end.
    const int64_t size = io_->size();
    if (size >= 0 && c->end() > size) return fail(CRAM_ERR_IO), nullptr;
    if (!c->isEof() && !containerAgrees(*c)) return fail(CRAM_ERR_IO), nullptr;
    ++stats_.containers;
    return c;
}

// Expects the stream at the container's first block. The result is built in h and attached to c
// only once all three maps have parsed, so a failure leaves c.comp as it was.
bool CramReader::readCompressionHeader(Container& c)
{
    const int64_t avail = c.end() - ioh_tell(io_);
    BlockPtr b(cram_data_block_read(&fd_, avail));
    if (!b) return false;
    if (b->content_type != CRAM_COMPRESSION_HEADER || cram_uncompress_block(b.get()) < 0)
        return fail(CRAM_ERR_IO), false;
    auto h = std::make_unique<CompHeader>();
    // The cursors point into the block's own data, so b has to outlive them.
    Cursor cur{b->data, b->data + b->uncomp_size};
    if (fd_.version < 0x200) {
        // 1.x repeats the container's place and slice offsets here; the
        // container header's count, these fill in only when it has none.
        for (int i = 0; i < 4; ++i) cur.itf8();
        const int32_t n = cur.itf8();
        // Each offset takes at least one byte, so the bytes left limit the count before memory is
        // claimed.
        if (!cur.ok || n < 0 || n > cur.left()) return fail(CRAM_ERR_IO), false;
        std::vector<int32_t> marks(static_cast<size_t>(n));
        for (int32_t& l : marks) {
            l = cur.itf8();
            if (!cur.ok || l < 0 || l >= c.length) return fail(CRAM_ERR_IO), false;
        }
        for (size_t i = 1; i < marks.size(); ++i)
            if (marks[i] <= marks[i - 1]) return fail(CRAM_ERR_IO), false;
        if (c.landmarks.empty()) c.landmarks = std::move(marks);
    }

    // Preservation map.
    {
        const int32_t size = cur.itf8();
        // Taken after the size but before the count, because the size includes the count.
        const uint8_t* start = cur.p;
        const int32_t n = cur.itf8();
        if (!cur.ok || size < 0 || size > cur.end - start || n < 0 || n > size) return fail(CRAM_ERR_IO), false;
        Cursor m{start, start + size};
        // Steps over the count again, which cur has already read.
        m.itf8();
        for (int32_t i = 0; i < n && m.ok; ++i) {
            const uint8_t* k = m.take(2);
            if (!k) break;
            const int key = k[0] << 8 | k[1];
            if (key == ('T' << 8 | 'D')) {
                const int32_t tdLen = m.itf8();
                const uint8_t* td = m.take(tdLen);
                if (!td) break;
                std::string all(reinterpret_cast<const char*>(td), size_t(tdLen));
                // With a final NUL ensured, the find below always succeeds. "MDZNMC", NUL, NUL
                // yields two lists, the second empty; tagLists and listStores stay parallel.
                if (!all.empty() && all.back() != 0) all.push_back(0);
                size_t pos = 0;
                while (pos < all.size()) {
                    size_t z = all.find('\0', pos);
                    h->tagLists.emplace_back(all, pos, z - pos);
                    h->listStores.push_back(storedMdNm(h->tagLists.back()));
                    pos = z + 1;
                }
            } else if (key == ('S' << 8 | 'M')) {
                const uint8_t* sm = m.take(5);
                if (!sm) break;
                static const char bases[5][4] = {{'C', 'G', 'T', 'N'}, {'A', 'G', 'T', 'N'}, {'A', 'C', 'T', 'N'},
                                                 {'A', 'C', 'G', 'N'}, {'A', 'C', 'G', 'T'}};
                // Each byte packs four 2-bit codes, highest bits first, one for each base in the
                // row. For row 0, 0x93 (10 01 00 11) gives C code 2, G 1, T 0 and N 3, so sub[0]
                // reads T, G, C, N.
                for (int r = 0; r < 5; ++r)
                    for (int j = 0; j < 4; ++j) h->sub[r][(sm[r] >> (6 - 2 * j)) & 3] = bases[r][j];
            } else {
                // Any other key, known or not, is taken to have a one-byte value, which lets
                // parsing go on past it.
                const uint8_t* v = m.take(1);
                if (!v) break;
                const bool on = static_cast<int8_t>(*v) != 0;
                switch (key) {
                case 'R' << 8 | 'N': h->readNames = on; break;
                case 'A' << 8 | 'P': h->apDelta = on; break;
                case 'R' << 8 | 'R': h->refRequired = on; break;
                case 'M' << 8 | 'I': case 'U' << 8 | 'I': case 'P' << 8 | 'I': break;
                default: std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", k[0], k[1]);
                }
            }
        }
        // The entries must fill the declared size exactly; leftover bytes are an error too.
        if (!m.ok || m.p != m.end) return fail(CRAM_ERR_IO), false;
        cur.p = start + size;
    }

    // Data-series encodings.
    {
        const int32_t size = cur.itf8();
        const uint8_t* start = cur.p;
        if (!cur.ok || size < 0 || size > cur.end - start) return fail(CRAM_ERR_IO), false;
        Cursor m{start, start + size};
        const int32_t n = m.itf8();
        if (n < 0 || n > size) return fail(CRAM_ERR_IO), false;
        for (int32_t i = 0; i < n && m.ok; ++i) {
            const uint8_t* k = m.take(2);
            const int32_t kind = m.itf8();
            const int32_t psize = m.itf8();
            const uint8_t* params = m.take(psize);
            // Must come before k or params is used, as either may be null after a short read.
            if (!m.ok) break;
            if (kind == E_NULL) continue;
            if ((k[0] == 'T' && k[1] == 'M') || (k[0] == 'T' && k[1] == 'V')) continue;
            int s = 0;
            while (s < S_COUNT && std::memcmp(kSeries[s].key, k, 2) != 0) ++s;
            // The parameters are already consumed, so an unknown series can be skipped without
            // losing step.
            if (s == S_COUNT) {
                std::fprintf(stderr, "Unrecognised key: %.2s\n", reinterpret_cast<const char*>(k));
                continue;
            }
            cram_codec_rec* codec = cram_decoder_new(kind, params, psize, kSeries[s].value_kind, fd_.version);
            if (!codec) return fail(CRAM_ERR_IO), false;
            // When a series appears twice the last encoding wins, and the earlier codec is
            // released first.
            cram_codec_free(h->codec[s]);
            h->codec[s] = codec;
        }
        if (!m.ok || m.p != m.end) return fail(CRAM_ERR_IO), false;
        cur.p = start + size;
    }

    // Tag encodings.
    {
        const int32_t size = cur.itf8();
        const uint8_t* start = cur.p;
        if (!cur.ok || size < 0 || size > cur.end - start) return fail(CRAM_ERR_IO), false;
        Cursor m{start, start + size};
        const int32_t n = m.itf8();
        if (n < 0 || n > size) return fail(CRAM_ERR_IO), false;
        for (int32_t i = 0; i < n && m.ok; ++i) {
            // The low 24 bits hold two name characters and the type, so MD of type Z is 0x4D445A.
            const uint32_t key = static_cast<uint32_t>(m.itf8()) & 0xFFFFFF;
            const int32_t kind = m.itf8();
            const int32_t psize = m.itf8();
            const uint8_t* params = m.take(psize);
            if (!m.ok) break;
            cram_codec_rec* codec = cram_decoder_new(kind, params, psize, E_BYTE_ARRAY_BLOCK, fd_.version);
            if (!codec) return fail(CRAM_ERR_IO), false;
            // emplace leaves an existing entry alone, so a repeated tag needs the old codec freed
            // and replaced by hand.
            auto [it, fresh] = h->tags.emplace(key, codec);
            if (!fresh) {
                cram_codec_free(it->second);
                it->second = codec;
            }
        }
        if (!m.ok || m.p != m.end) return fail(CRAM_ERR_IO), false;
    }
    c.comp = std::move(h);
    return true;
}
