#include "readdata/cram/CramReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <openssl/evp.h>

#include "base/Crc32.h"
#include "base/Error.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramBlock_internal.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRecord.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

void CramReadStats::add(const CramReadStats& o)
{
    reads += o.reads;
    skipped += o.skipped;
    dropped += o.dropped;
    containers += o.containers;
    slices += o.slices;
    rewind_slices += o.rewind_slices;
}

// ==== data series and records ==============================================

namespace cram_detail {

enum Series : int {
    S_BF, S_CF, S_RI, S_RL, S_AP, S_RG, S_RN, S_MF, S_NS, S_NP, S_TS, S_NF, S_TL, S_FN, S_FC,
    S_FP, S_DL, S_BA, S_BS, S_RS, S_PD, S_HC, S_MQ, S_QS, S_QQ, S_IN, S_SC, S_BB, S_TC, S_TN,
    S_COUNT
};

struct SeriesKey {
    char key[3];
    int value_kind;
};

// Key and value kind of each series, by Series.
constexpr SeriesKey kSeries[S_COUNT] = {
    {"BF", E_INT},        {"CF", E_INT},        {"RI", E_INT},        {"RL", E_INT},
    {"AP", E_INT},        {"RG", E_INT},        {"RN", E_BYTE_ARRAY_BLOCK}, {"MF", E_INT},
    {"NS", E_INT},        {"NP", E_INT},        {"TS", E_INT},        {"NF", E_INT},
    {"TL", E_INT},        {"FN", E_INT},        {"FC", E_BYTE},       {"FP", E_INT},
    {"DL", E_INT},        {"BA", E_BYTE},       {"BS", E_BYTE},       {"RS", E_INT},
    {"PD", E_INT},        {"HC", E_INT},        {"MQ", E_INT},        {"QS", E_BYTE},
    {"QQ", E_BYTE_ARRAY}, {"IN", E_BYTE_ARRAY}, {"SC", E_BYTE_ARRAY}, {"BB", E_BYTE_ARRAY},
    {"TC", E_BYTE},       {"TN", E_INT},
};

constexpr uint8_t kStoredMd = 1, kStoredNm = 2;

struct CompHeader {
    bool readNames = false;
    bool apDelta = true;
    bool refRequired = true;
    // Read base by reference base (A C G T N) and substitution code.
    char sub[5][4] = {{'C', 'G', 'T', 'N'}, {'A', 'G', 'T', 'N'}, {'A', 'C', 'T', 'N'},
                      {'A', 'C', 'G', 'N'}, {'A', 'C', 'G', 'T'}};
    std::vector<std::string> tagLists; // 3 bytes per tag: name, type
    // By tag list: kStoredMd | kStoredNm when the list carries that tag
    // (such a record gets it as stored, never a computed one).
    std::vector<uint8_t> listStores;
    cram_codec_rec* codec[S_COUNT] = {};
    std::unordered_map<uint32_t, cram_codec_rec*> tags; // name0 << 16 | name1 << 8 | type

    CompHeader() = default;
    CompHeader(const CompHeader&) = delete;
    CompHeader& operator=(const CompHeader&) = delete;
    ~CompHeader()
    {
        for (cram_codec_rec* c : codec) cram_codec_free(c);
        for (auto& [k, c] : tags) cram_codec_free(c);
    }
};

struct Container {
    int64_t offset = 0;     // byte offset of the header
    int64_t headerSize = 0; // bytes of the header
    int32_t length = 0;     // bytes after the header
    int32_t refId = 0, refStart = 0, refSpan = 0, numRecords = 0;
    int64_t recordCounter = 0, numBases = 0;
    int32_t numBlocks = 0;
    std::vector<int32_t> landmarks;
    std::unique_ptr<CompHeader> comp;

    int64_t bodyStart() const { return offset + headerSize; }
    int64_t end() const { return offset + headerSize + length; }
    // ITF8 "EOF" as the start of an unmapped, empty container.
    bool isEof() const { return refId == -1 && numRecords == 0 && refStart == 4542278; }
    CramContainerSpan span() const
    {
        return {offset, refId, refStart, int64_t(refStart) + refSpan - 1, headerSize + length, length};
    }
};

struct Rec {
    int32_t refId, flags, cf, len, apos, rg;
    int32_t mateLine, mateRef, matePos, tlen, mq, mateFlags, aend;
    uint32_t ncigar;
    uint8_t stored; // kStoredMd | kStoredNm: tags the record carries itself
    bool linked;    // mate fields rebuilt from a chain of records
    size_t name, nameLen, aux, auxSize, seq, qual, cigar;
};

constexpr int32_t kTlenUnknown = INT32_MIN;

// Which of MD and NM a tag list (3 bytes a tag) holds.
uint8_t storedMdNm(const std::string& list)
{
    uint8_t got = 0;
    for (size_t t = 0; t + 3 <= list.size(); t += 3) {
        if (list[t] == 'M' && list[t + 1] == 'D') got |= kStoredMd;
        if (list[t] == 'N' && list[t + 1] == 'M') got |= kStoredNm;
    }
    return got;
}

struct BlockDeleter {
    void operator()(cram_data_block* b) const { cram_data_block_free(b); }
};
using BlockPtr = std::unique_ptr<cram_data_block, BlockDeleter>;

// A byte buffer that grows without initialising what it adds; slices hand
// theirs on to the next slice, so decoding allocates only while it grows.
struct Bytes {
    std::unique_ptr<char[]> p;
    size_t n = 0, cap = 0;

    // Room for k more bytes at the end; the offset of the first.
    size_t append(size_t k)
    {
        if (n + k > cap) {
            const size_t grown = std::max(n + k, cap * 2 + 4096);
            std::unique_ptr<char[]> q(new char[grown]);
            if (n) std::memcpy(q.get(), p.get(), n);
            p = std::move(q);
            cap = grown;
        }
        n += k;
        return n - k;
    }
    char* data() { return p.get(); }
    void clear() { n = 0; }
};

struct Slice {
    int32_t contentType = 0, refId = 0, refStart = 0, refSpan = 0, numRecords = 0, numBlocks = 0;
    int64_t recordCounter = 0;
    int32_t refBaseId = -1;
    uint8_t md5[16] = {};

    std::vector<BlockPtr> blocks;
    std::vector<cram_data_block*> blockPtrs;
    std::vector<cram_data_block*> byId; // 1024 entries when every external id fits
    cram_slice_blocks view;

    std::vector<Rec> recs;
    std::vector<uint32_t> cigar;
    Bytes seq, qual;
    BlockPtr names{cram_data_block_new(CRAM_EXTERNAL, 0)};
    BlockPtr tags{cram_data_block_new(CRAM_EXTERNAL, 0)};
    std::string md;
    std::vector<int> chain; // records of one template while mates are linked

    // Empties the slice for the next one, keeping the buffers.
    void reuse()
    {
        contentType = refId = refStart = refSpan = numRecords = numBlocks = 0;
        recordCounter = 0;
        refBaseId = -1;
        blocks.clear();
        blockPtrs.clear();
        byId.clear();
        view = {};
        cigar.clear();
        seq.clear();
        qual.clear();
        for (cram_data_block* b : {names.get(), tags.get()}) {
            if (!b) continue;
            b->byte = 0;
            b->uncomp_size = 0;
        }
    }
};

} // namespace cram_detail

using namespace cram_detail;

namespace {

// Warnings printed at most once per process.
std::atomic<bool> warnedRefEnd{false};

int dumpStat()
{
    static const int v = [] {
        const char* s = std::getenv("cram_dumpstat");
        return s ? std::atoi(s) : 0;
    }();
    return v;
}

// BAM flags of the 9-bit flag field of 1.x files; wider values give 0.
int flagsOfV1(int32_t bf)
{
    static const int kBam[9] = {0x400, 0x200, 0x100, 0x80, 0x40, 0x10, 0x4, 0x2, 0x1}; // by bit, low first
    if (bf >= 512) return 0;
    int f = 0;
    for (int i = 0; i < 9; ++i)
        if (bf >> i & 1) f |= kBam[i];
    return f;
}

// Base code of a reference base for the substitution matrix: A C G T,
// everything else N.
int refCode(char c)
{
    switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

void md5Hex(const uint8_t* d, char* out)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[32] = 0;
}

bool md5Of(const char* data, size_t n, uint8_t* out)
{
    unsigned len = 0;
    return EVP_Digest(data, n, out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// Reads a header integer and feeds its bytes to crc.
bool itf8(IOHandle* io, Crc32Stream* crc, int32_t* v) { return cram_itf8_read(io, crc, v) > 0; }
bool ltf8(IOHandle* io, Crc32Stream* crc, int64_t* v)
{
    uint64_t u;
    if (cram_ltf8_read(io, &u, crc) <= 0) return false;
    *v = static_cast<int64_t>(u);
    return true;
}

// Bounded cursor over a decompressed block's bytes.
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    int32_t itf8()
    {
        int32_t v = 0;
        int k = ok ? cram_itf8_get(p, end, &v) : -1;
        if (k < 0) {
            ok = false;
            return 0;
        }
        p += k;
        return v;
    }
    int64_t ltf8()
    {
        uint64_t v = 0;
        int k = ok ? cram_ltf8_get(p, end, &v) : -1;
        if (k < 0) {
            ok = false;
            return 0;
        }
        p += k;
        return static_cast<int64_t>(v);
    }
    const uint8_t* take(int64_t n)
    {
        if (!ok || n < 0 || n > end - p) {
            ok = false;
            return nullptr;
        }
        const uint8_t* q = p;
        p += n;
        return q;
    }
    int64_t left() const { return end - p; }
};

bool decodeInt(Slice& s, cram_codec_rec* c, cram_data_block* core, int32_t* v)
{
    int32_t one = 1;
    return c && c->decode(&s.view, c, core, v, &one) >= 0;
}

bool decodeByte(Slice& s, cram_codec_rec* c, cram_data_block* core, char* v)
{
    int32_t one = 1;
    return c && c->decode(&s.view, c, core, v, &one) >= 0;
}

// n bytes into dst (room bytes there); *n is the count produced.
bool decodeBytes(Slice& s, cram_codec_rec* c, cram_data_block* core, char* dst, int32_t room, int32_t* n)
{
    if (!c) return false;
    *n = room;
    return c->decode(&s.view, c, core, dst, n) >= 0 && *n >= 0 && *n <= room;
}

} // namespace

// ==== opening ==================================================================

std::unique_ptr<CramReader> CramReader::open(IOHandle* io, const std::string& path, int* error_bits)
{
    std::unique_ptr<CramReader> r(new CramReader);
    r->io_ = io;
    r->fd_.fp = io;
    r->fd_.path = path;
    if (!r->readFileDefinition() || !r->readHeader()) {
        *error_bits = r->fd_.error_bits ? r->fd_.error_bits : CRAM_ERR_IO;
        return nullptr;
    }
    // A file cut short at a container boundary reads as complete; only the
    // missing end-of-file container tells.
    if (!r->hasEofContainer()) {
        std::fprintf(stderr, "%s: no CRAM end-of-file container at the end; the file is truncated\n", path.c_str());
        r->fd_.error_bits |= CRAM_ERR_IO;
        *error_bits = r->fd_.error_bits ? r->fd_.error_bits : CRAM_ERR_IO;
        return nullptr;
    }
    *error_bits = 0;
    return r;
}

CramReader::~CramReader()
{
    retireSlice();
    cur_.reset();
    if (parentStats_) {
        // Clones of one file close on their own threads.
        static std::mutex mu;
        std::lock_guard<std::mutex> lock(mu);
        parentStats_->add(stats_);
    }
    else if (dumpStat())
        std::fprintf(stderr,
                     "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
                     long(stats_.containers), long(stats_.slices), long(stats_.rewind_slices), long(stats_.reads),
                     long(stats_.skipped), long(stats_.dropped), fd_.path.c_str());
    if (header_) sam_hdr_release(header_);
    if (io_) (void)ioh_close(io_);
}

std::unique_ptr<CramReader> CramReader::clone() const
{
    IOHandle* io = ioh_dup(io_, "r");
    if (!io) return nullptr;
    int bits = 0;
    std::unique_ptr<CramReader> c = open(io, fd_.path, &bits);
    if (!c) return nullptr;
    c->decodeMd_ = decodeMd_;
    c->ignoreMd5_ = ignoreMd5_;
    c->fd_.ignore_crc32 = fd_.ignore_crc32;
    c->fd_.verbose = fd_.verbose;
    c->checkOrder_ = checkOrder_;
    c->indexFile_ = indexFile_;
    return c;
}

int CramReader::setOption(const std::string& name, int value)
{
    if (name == "decode_md")
        decodeMd_ = value != 0;
    else if (name == "ignore_md5")
        ignoreMd5_ = value != 0;
    else if (name == "ignore_crc32")
        fd_.ignore_crc32 = value != 0;
    else if (name == "verbose")
        fd_.verbose = value;
    else
        return -1;
    return 0;
}

void CramReader::setCheckOrder(bool on)
{
    sam_hdr_line* hd = on && header_ ? sam_hdr_lookup_line(header_, "HD", nullptr, nullptr) : nullptr;
    const sam_hdr_tag* so = hd ? sam_hdr_lookup_tag(header_, hd, "SO", nullptr) : nullptr;
    checkOrder_ = so && std::strcmp(so->str + 3, "coordinate") == 0;
}

int CramReader::fail(int bits)
{
    fd_.error_bits |= bits;
    return -1;
}

std::string CramReader::errorText() const
{
    const int f = fd_.error_bits;
    if (indexMismatch_)
        return "it and its index " + indexName() + " disagree; the file or the index is damaged (rebuild the index "
               "if the file is sound)";
    if (f & CRAM_ERR_IO) return fd_.sys_errno ? std::strerror(fd_.sys_errno) : "corrupted or truncated file";
    if (f & CRAM_ERR_HEADER) return "corrupted or invalid header";
    if (f & CRAM_ERR_LIBRARY) return "lib error";
    if (f & CRAM_ERR_MEMORY) return "out of memory";
    if (f & CRAM_ERR_USAGE) return "usage error";
    if (f & CRAM_ERR_NO_REFERENCE) return "missing reference";
    if (f & CRAM_ERR_OTHER) return "cram error";
    return fd_.sys_errno ? std::strerror(fd_.sys_errno) : "cram read error";
}

bool CramReader::readFileDefinition()
{
    uint8_t def[26];
    if (!cram_read_fully(io_, def, sizeof def)) return fail(CRAM_ERR_IO), false;
    if (std::memcmp(def, "CRAM", 4) != 0) return fail(CRAM_ERR_HEADER), false;
    const int major = def[4], minor = def[5];
    if (major >= 4 || major < 1) {
        std::fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", major, minor);
        return fail(CRAM_ERR_HEADER), false;
    }
    fd_.version = major * 256 + minor;
    return true;
}

bool CramReader::readHeader()
{
    if (fd_.version < 0x200) {
        // 1.x: the text follows the file definition, after its length.
        uint8_t lb[4];
        if (!cram_read_fully(io_, lb, 4)) return fail(CRAM_ERR_HEADER), false;
        const int64_t len = int64_t(uint32_t(lb[0]) | uint32_t(lb[1]) << 8 | uint32_t(lb[2]) << 16 | uint32_t(lb[3]) << 24);
        const int64_t size = io_->size();
        if (len > INT32_MAX || (size >= 0 && len > size - ioh_tell(io_))) return fail(CRAM_ERR_HEADER), false;
        std::string text(size_t(len), '\0');
        if (len && !cram_read_fully(io_, text.data(), size_t(len))) return fail(CRAM_ERR_HEADER), false;
        if (!parseHeaderText(text.data(), size_t(len))) return false;
        firstContainer_ = nextOffset_ = ioh_tell(io_);
        return true;
    }
    std::unique_ptr<Container> c = readContainerHeader();
    if (!c) return fail(CRAM_ERR_HEADER), false;
    if (c->numBlocks < 1) return fail(CRAM_ERR_HEADER), false;
    BlockPtr b(cram_data_block_read(&fd_, c->length));
    if (!b || cram_uncompress_block(b.get()) < 0) return fail(CRAM_ERR_HEADER), false;
    Cursor cur{b->data, b->data + b->uncomp_size};
    const uint8_t* lp = cur.take(4);
    if (!lp) return fail(CRAM_ERR_HEADER), false;
    const int32_t len = int32_t(uint32_t(lp[0]) | uint32_t(lp[1]) << 8 | uint32_t(lp[2]) << 16 | uint32_t(lp[3]) << 24);
    const uint8_t* text = cur.take(len);
    if (!text) return fail(CRAM_ERR_HEADER), false;
    if (!parseHeaderText(reinterpret_cast<const char*>(text), size_t(len))) return false;
    // Skip the rest of the header container (padding, further blocks).
    firstContainer_ = nextOffset_ = c->end();
    if (ioh_seek(io_, firstContainer_, SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
    return true;
}

bool CramReader::parseHeaderText(const char* text, size_t len)
{
    header_ = sam_hdr_from_text(text, len);
    if (!header_) return fail(CRAM_ERR_HEADER), false;
    // The reference list, by @SQ order.
    for (const sam_hdr_sq& sq : header_->sq) {
        if (!sq.name) return fail(CRAM_ERR_HEADER), false;
        fd_.refs.refs.push_back({sq.name.get(), sq.length});
    }
    if (!header_->rg.empty() && header_->rg.back().name && std::strcmp(header_->rg.back().name.get(), "UNKNOWN") == 0)
        unknownRg_ = int(header_->rg.size()) - 1;
    return true;
}

// ==== containers ==================================================================

bool CramReader::hasEofContainer()
{
    const int64_t size = io_->size();
    const int64_t n = fd_.version >= 0x300 ? 38 : 30;
    dataEnd_ = size < 0 ? -1 : fd_.version < 0x201 ? size : size - n;
    if (size < 0 || fd_.version < 0x201) return true; // a stream, or a version without one
    const int64_t here = ioh_tell(io_);
    std::unique_ptr<Container> c = size >= n ? peekContainerHeader(size - n) : nullptr;
    const bool ok = c && c->isEof() && c->end() == size;
    fd_.error_bits = 0;
    return ioh_seek(io_, here, SEEK_SET) == 0 && ok;
}

std::unique_ptr<Container> CramReader::peekContainerHeader(int64_t at)
{
    if (ioh_seek(io_, at, SEEK_SET) != 0) return fail(CRAM_ERR_IO), nullptr;
    std::unique_ptr<Container> c = readContainerHeader();
    if (c) --stats_.containers;
    return c;
}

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
        int extra = 0;
        while (extra < 4 && (lb[0] << extra & 0x80)) ++extra;
        if (extra && !cram_read_fully(io_, lb + 1, size_t(extra))) return fail(CRAM_ERR_IO), nullptr;
        if (cram_itf8_get(lb, lb + extra + 1, &c->length) < 0) return fail(CRAM_ERR_IO), nullptr;
    } else {
        uint8_t lb[4];
        int64_t got = ioh_read(lb, 1, 4, io_);
        if (got == 0) return nullptr; // end of the data
        if (got != 4) return fail(CRAM_ERR_IO), nullptr;
        crc.update(lb, 4);
        c->length = int32_t(uint32_t(lb[0]) | uint32_t(lb[1]) << 8 | uint32_t(lb[2]) << 16 | uint32_t(lb[3]) << 24);
    }
    const bool v3 = fd_.version >= 0x300;
    int32_t nLandmarks = 0;
    bool ok = itf8(io_, &crc, &c->refId) && itf8(io_, &crc, &c->refStart) && itf8(io_, &crc, &c->refSpan) &&
              itf8(io_, &crc, &c->numRecords);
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
    c->landmarks.resize(size_t(nLandmarks));
    for (int32_t& l : c->landmarks) {
        if (!itf8(io_, &crc, &l) || l < 0 || l >= c->length) return fail(CRAM_ERR_IO), nullptr;
    }
    for (size_t i = 1; i < c->landmarks.size(); ++i)
        if (c->landmarks[i] <= c->landmarks[i - 1]) return fail(CRAM_ERR_IO), nullptr;
    if (v3) {
        uint8_t cb[4];
        if (!cram_read_fully(io_, cb, 4)) return fail(CRAM_ERR_IO), nullptr;
        const uint32_t stored = uint32_t(cb[0]) | uint32_t(cb[1]) << 8 | uint32_t(cb[2]) << 16 | uint32_t(cb[3]) << 24;
        if (!fd_.ignore_crc32 && crc.final() != stored) {
            std::fprintf(stderr, "Container header CRC32 failure\n");
            return fail(CRAM_ERR_IO), nullptr;
        }
    }
    c->headerSize = ioh_tell(io_) - c->offset;
    const int64_t size = io_->size();
    if (size >= 0 && c->end() > size) return fail(CRAM_ERR_IO), nullptr;
    if (!c->isEof() && !containerAgrees(*c)) return fail(CRAM_ERR_IO), nullptr;
    ++stats_.containers;
    return c;
}

bool CramReader::readCompressionHeader(Container& c)
{
    const int64_t avail = c.end() - ioh_tell(io_);
    BlockPtr b(cram_data_block_read(&fd_, avail));
    if (!b) return false;
    if (b->content_type != CRAM_COMPRESSION_HEADER || cram_uncompress_block(b.get()) < 0)
        return fail(CRAM_ERR_IO), false;
    auto h = std::make_unique<CompHeader>();
    Cursor cur{b->data, b->data + b->uncomp_size};
    if (fd_.version < 0x200) {
        // 1.x repeats the container's place and slice offsets here; the
        // container header's count, these fill in only when it has none.
        for (int i = 0; i < 4; ++i) cur.itf8();
        const int32_t n = cur.itf8();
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
        const uint8_t* start = cur.p;
        const int32_t n = cur.itf8();
        if (!cur.ok || size < 0 || size > cur.end - start || n < 0 || n > size) return fail(CRAM_ERR_IO), false;
        Cursor m{start, start + size};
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
                for (int r = 0; r < 5; ++r)
                    for (int j = 0; j < 4; ++j) h->sub[r][(sm[r] >> (6 - 2 * j)) & 3] = bases[r][j];
            } else {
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
            if (!m.ok) break;
            if (kind == E_NULL) continue;
            if ((k[0] == 'T' && k[1] == 'M') || (k[0] == 'T' && k[1] == 'V')) continue;
            int s = 0;
            while (s < S_COUNT && std::memcmp(kSeries[s].key, k, 2) != 0) ++s;
            if (s == S_COUNT) {
                std::fprintf(stderr, "Unrecognised key: %.2s\n", reinterpret_cast<const char*>(k));
                continue;
            }
            cram_codec_rec* codec = cram_decoder_new(kind, params, psize, kSeries[s].value_kind, fd_.version);
            if (!codec) return fail(CRAM_ERR_IO), false;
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
            const uint32_t key = static_cast<uint32_t>(m.itf8()) & 0xFFFFFF;
            const int32_t kind = m.itf8();
            const int32_t psize = m.itf8();
            const uint8_t* params = m.take(psize);
            if (!m.ok) break;
            cram_codec_rec* codec = cram_decoder_new(kind, params, psize, E_BYTE_ARRAY_BLOCK, fd_.version);
            if (!codec) return fail(CRAM_ERR_IO), false;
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

void CramReader::retireSlice()
{
    if (slice_) spare_ = std::move(slice_);
}

void CramReader::park()
{
    if (!cur_) return;
    dropParked();
    parked_ = std::move(cur_);
    parkedSlice_ = std::move(slice_);
    parkedSliceNo_ = parkedSlice_ ? sliceNo_ : -1;
    sliceNo_ = -1;
}

void CramReader::dropParked()
{
    if (parkedSlice_ && !spare_) spare_ = std::move(parkedSlice_);
    parkedSlice_.reset();
    parked_.reset();
    parkedSliceNo_ = -1;
}

std::unique_ptr<Container> CramReader::nextInRange(int64_t* pos, int* status, bool* revived)
{
    *revived = false;
    const int64_t P = *pos;
    const bool ranged = rangeRef_ != -2;
    bool known = false;
    if (const CramContainerSpan* sp = spans_.find(P)) {
        const CramRangeSide side = cramCompareToRange(sp->refId, sp->first, sp->last, rangeRef_, rangeStart_, rangeEnd_);
        if (side == CramRangeSide::Before || sp->length == 0) {
            *pos = P + sp->totalSize;
            *status = -1;
            return nullptr;
        }
        if (side == CramRangeSide::After) {
            *status = 1;
            return nullptr;
        }
        known = true;
    }
    if (ioh_seek(io_, P, SEEK_SET) < 0) {
        *status = 0;
        return fail(CRAM_ERR_IO), nullptr;
    }
    if (parked_ && parked_->offset == P) {
        std::unique_ptr<Container> c = std::move(parked_);
        std::unique_ptr<Slice> sl = std::move(parkedSlice_);
        const int no = parkedSliceNo_;
        parkedSliceNo_ = -1;
        if (sl && no == 0) {
            // Decoded before: its records are served again from the start.
            slice_ = std::move(sl);
            sliceNo_ = 0;
            rec_ = 0;
            *revived = true;
            return c;
        }
        if (sl && !spare_) spare_ = std::move(sl);
    }
    std::unique_ptr<Container> c = readContainerHeader();
    if (!c) {
        *status = 0;
        return nullptr;
    }
    if (c->refId != -2) {
        if (!known) spans_.put(c->span());
        if (ranged) {
            const CramRangeSide side =
                cramCompareToRange(c->refId, c->refStart, int64_t(c->refStart) + c->refSpan - 1, rangeRef_,
                                   rangeStart_, rangeEnd_);
            if (side == CramRangeSide::Before) {
                *pos = c->end();
                *status = -1;
                return nullptr;
            }
            if (side == CramRangeSide::After) {
                *status = 1;
                return nullptr;
            }
        }
    }
    if (c->length == 0) {
        *pos = c->end();
        *status = -1;
        return nullptr;
    }
    return c;
}

bool CramReader::nextContainer()
{
    // A finished container is kept: a later region may start in it again.
    if (cur_) {
        nextOffset_ = cur_->end();
        park();
    }
    retireSlice();
    sliceNo_ = -1;
    for (;;) {
        std::unique_ptr<Container> c;
        bool revived = false;
        int status = 0;
        if (rangeRef_ == -2) {
            if (ioh_seek(io_, nextOffset_, SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
            c = readContainerHeader();
        } else {
            do c = nextInRange(&nextOffset_, &status, &revived);
            while (!c && status == -1);
            if (!c && status == 1) {
                // The range ends here; the next region starts reading here.
                atEnd_ = true;
                return false;
            }
        }
        if (!c && !fd_.error_bits && fd_.version >= 0x201) {
            // Files from 2.1 on end with an end-of-file container.
            std::fprintf(stderr, "%s: the data ends without the CRAM end-of-file container; the file is truncated\n",
                         fd_.path.c_str());
            return fail(CRAM_ERR_IO), false;
        }
        if (!c) return false;
        if (c->isEof()) {
            nextOffset_ = c->offset;
            atEnd_ = true;
            return false;
        }
        nextOffset_ = c->end();
        if (revived) {
            cur_ = std::move(c);
            return true;
        }
        if (c->numRecords == 0 || (c->landmarks.empty() && fd_.version >= 0x200)) continue;
        if (!readCompressionHeader(*c)) return false;
        if (c->landmarks.empty()) continue;
        cur_ = std::move(c);
        return openSlice(*cur_, 0);
    }
}

// ==== header checks ===================================================================

void CramReader::setIndex(const CramIndexTable* index)
{
    if (index == index_) return;
    index_ = index;
    rowsByOffset_.clear();
    if (!index) return;
    for (const auto& rows : index->byRef)
        for (const CramIndexRow& r : rows) rowsByOffset_.push_back(&r);
    std::sort(rowsByOffset_.begin(), rowsByOffset_.end(), [](const CramIndexRow* a, const CramIndexRow* b) {
        if (a->containerOffset != b->containerOffset) return a->containerOffset < b->containerOffset;
        if (a->sliceNumber != b->sliceNumber) return a->sliceNumber < b->sliceNumber;
        return a->refId != b->refId ? a->refId < b->refId : a->start < b->start;
    });
}

std::pair<const CramIndexRow* const*, const CramIndexRow* const*> CramReader::rowsAt(int64_t offset, int s) const
{
    const CramIndexRow* const* lo = rowsByOffset_.data();
    const CramIndexRow* const* hi = lo + rowsByOffset_.size();
    auto key = [](const CramIndexRow* r) { return std::make_pair(r->containerOffset, r->sliceNumber); };
    if (s < 0) {
        lo = std::lower_bound(lo, hi, offset, [](const CramIndexRow* r, int64_t o) { return r->containerOffset < o; });
        hi = std::upper_bound(lo, hi, offset, [](int64_t o, const CramIndexRow* r) { return o < r->containerOffset; });
        return {lo, hi};
    }
    const auto want = std::make_pair(offset, s);
    lo = std::lower_bound(lo, hi, want, [&](const CramIndexRow* r, const auto& w) { return key(r) < w; });
    hi = std::upper_bound(lo, hi, want, [&](const auto& w, const CramIndexRow* r) { return w < key(r); });
    return {lo, hi};
}

void CramReader::indexDisagrees(const std::string& what)
{
    indexMismatch_ = true;
    std::fprintf(stderr, "%s: %s; the file or its index %s is damaged (rebuild the index if the file is sound)\n",
                 fd_.path.c_str(), what.c_str(), indexName().c_str());
}

std::string CramReader::place(int refId, int64_t pos) const
{
    if (refId < 0 || refId >= refCount()) return "an unplaced record";
    return fd_.refs.refs[size_t(refId)].name + ":" + std::to_string(pos);
}

std::string CramReader::failedAt(int64_t back)
{
    (void)ioh_seek(io_, back, SEEK_SET);
    return format_message("Failed to read %s: %s\n", fd_.path.c_str(), errorText().c_str());
}

std::string CramReader::checkIndex()
{
    if (!index_) return {};
    const int64_t here = ioh_tell(io_);
    // Reading a header here checks it against its rows and, for a listed
    // container, that the next listed one follows it.

    // Region reads start at listed containers: the first one of records must
    // be listed (containers without records may come before it).
    for (int64_t at = firstContainer_;;) {
        std::unique_ptr<Container> c = peekContainerHeader(at);
        if (!c && fd_.error_bits) {
            if (!indexMismatch_)
                std::fprintf(stderr, "%s: the container at byte %ld, the first after the SAM header, cannot be read\n",
                             fd_.path.c_str(), long(at));
            return failedAt(here);
        }
        // Read, a container of records was found listed and in its place.
        if (!c || c->isEof() || c->numRecords > 0) break;
        at = c->end();
    }

    // Between two listed containers (and after the last) lie the header of
    // the first and nothing more, unless containers without records do: the
    // rows give where its last slice ends. Only where the bytes left over
    // could not be a header are the headers read, to tell.
    const bool v3 = fd_.version >= 0x300;
    for (size_t k = 0; k < rowsByOffset_.size();) {
        const int64_t at = rowsByOffset_[k]->containerOffset;
        int64_t end = 0;
        int slices = 0;
        for (; k < rowsByOffset_.size() && rowsByOffset_[k]->containerOffset == at; ++k) {
            const CramIndexRow& r = *rowsByOffset_[k];
            end = std::max(end, int64_t(r.sliceOffset) + r.sliceSize);
            slices = r.sliceNumber + 1;
        }
        const int64_t next = k < rowsByOffset_.size() ? rowsByOffset_[k]->containerOffset : dataEnd_;
        if (next < 0) continue; // a stream: its end is not known
        // Length, seven numbers, the block and landmark counts, landmarks
        // and the checksum of 3.0, each as wide as it may be written.
        const int64_t most = 4 + 4 * 5 + 9 + 9 + 5 + 5 + int64_t(slices) * 5 + (v3 ? 4 : 0);
        const int64_t gap = next - (at + end);
        if (gap > 0 && gap <= most) continue;
        if (!peekContainerHeader(at)) {
            if (!indexMismatch_)
                indexDisagrees("no container can be read at byte " + std::to_string(at) + ", where the index lists one");
            return failedAt(here);
        }
    }
    fd_.error_bits = 0;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return failedAt(here);
    return {};
}

std::string CramReader::checkPlacedEnd(uint64_t end)
{
    // Before 2.0 the slices are not listed in the container header.
    if (fd_.version < 0x200) return {};
    const int64_t here = ioh_tell(io_);
    // No record with a position: the unplaced ones follow the SAM header.
    const bool none = end == ~uint64_t(0);
    const int64_t first = none ? firstContainer_ : int64_t(end >> 16);
    int64_t at = first;
    int slice = none ? 0 : int(end & 0xFFFF);
    const std::string says = none ? std::string("its index lists no records with a position")
                                  : "its index says the records with a position end at slice " + std::to_string(slice + 1) +
                                        " of the container at byte " + std::to_string(at);
    for (;;) {
        std::unique_ptr<Container> c = peekContainerHeader(at);
        // (a version without an end-of-file container ends with the file)
        const bool dataEnd = !c && !fd_.error_bits && at == dataEnd_;
        if ((dataEnd || (c && c->isEof())) && slice == 0) break;
        if (!c || c->isEof()) {
            indexDisagrees(says + ", but no container can be read at byte " + std::to_string(at));
            return failedAt(here);
        }
        const int n = int(c->landmarks.size());
        if (c->numRecords == 0 || slice == n) {
            // Past its last slice: the next container.
            at = c->end();
            slice = 0;
            continue;
        }
        if (slice > n) {
            indexDisagrees(says + ", but that container holds " + std::to_string(n) + " slices");
            return failedAt(here);
        }
        // Several references: the last placed records may share a slice with
        // the first unplaced ones.
        if (c->refId >= 0) {
            const std::string there = !none && at == first ? std::string("that container")
                                                           : "the container at byte " + std::to_string(at);
            indexDisagrees(says + ", but " + there + " holds records from " + place(c->refId, c->refStart) +
                           " on (the file grew or was rewritten after it was indexed, or the index is another file's)");
            return failedAt(here);
        }
        break;
    }
    fd_.error_bits = 0;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return failedAt(here);
    return {};
}

bool CramReader::containerAgrees(const Container& c)
{
    if (!header_) return true; // the container of the SAM header itself
    const int64_t end = int64_t(c.refStart) + c.refSpan - 1;
    const char* why = nullptr;
    if (c.refId < -2 || c.refId >= refCount())
        why = "names a reference the SAM header does not have";
    else if (c.refId >= 0 && (c.refStart < 0 || c.refSpan < 0))
        why = "has a negative start or span";
    else if (fd_.version >= 0x200 && c.numRecords > 0 && c.landmarks.empty())
        why = "counts records but holds no slice";
    else if (fd_.version >= 0x200 && c.numRecords == 0 && !c.landmarks.empty())
        why = "holds slices but counts no records";
    if (why) {
        std::fprintf(stderr, "%s: the container at byte %ld (reference id %d, %d..%lld) %s; the file is damaged\n",
                     fd_.path.c_str(), long(c.offset), c.refId, c.refStart, static_cast<long long>(end), why);
        return false;
    }
    if (!index_ || probing_) return true;
    const auto [lo, hi] = rowsAt(c.offset);
    const auto disagrees = [&](const std::string& why) {
        indexDisagrees("the container at byte " + std::to_string(c.offset) + " (reference id " + std::to_string(c.refId) +
                       ", " + std::to_string(c.refStart) + ".." + std::to_string(end) + ") " + why);
        return false;
    };
    if (lo == hi) return c.numRecords == 0 || disagrees("holds records, but its index lists no slice of it");
    for (auto it = lo; it != hi; ++it) {
        const CramIndexRow& r = **it;
        if (c.refId != -2 &&
            (r.refId != c.refId || (c.refId >= 0 && r.end >= r.start && (r.start < c.refStart || r.end > end))))
            return disagrees("disagrees with its index entry");
    }
    // The rows list every slice, each where the landmarks put it.
    if (const size_t n = c.landmarks.size(); n > 0) {
        for (auto it = lo; it != hi; ++it) {
            const CramIndexRow& r = **it;
            const size_t s = size_t(r.sliceNumber);
            if (s >= n || r.sliceOffset != c.landmarks[s] ||
                r.sliceSize != (s + 1 < n ? c.landmarks[s + 1] : c.length) - c.landmarks[s])
                return disagrees("has no slice at byte " + std::to_string(r.sliceOffset) + " of " +
                                 std::to_string(r.sliceSize) + " bytes, where its index lists one");
        }
        if (const size_t listed = size_t((*(hi - 1))->sliceNumber) + 1; listed != n)
            return disagrees("holds " + std::to_string(n) + " slices, but its index lists " + std::to_string(listed));
    }
    return chainAgrees(c);
}

bool CramReader::chainAgrees(const Container& c)
{
    const auto after = std::upper_bound(rowsByOffset_.begin(), rowsByOffset_.end(), c.offset,
                                        [](int64_t o, const CramIndexRow* r) { return o < r->containerOffset; });
    const bool last = after == rowsByOffset_.end();
    const int64_t next = last ? dataEnd_ : (*after)->containerOffset;
    if (next < 0 || next == c.end()) return true;
    // Something lies between: only containers without records may.
    const int64_t here = ioh_tell(io_);
    const int bits = fd_.error_bits;
    probing_ = true;
    int64_t at = c.end();
    bool records = false;
    while (at < next) {
        std::unique_ptr<Container> d = peekContainerHeader(at);
        if (!d) break;
        // (an end-of-file container inside the data is one more without records)
        if ((records = d->numRecords > 0)) break;
        at = d->end();
    }
    probing_ = false;
    fd_.error_bits = bits;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return fail(CRAM_ERR_IO), false;
    if (at == next) return true;
    std::string what = "the container at byte " + std::to_string(c.offset) + " ends at byte " + std::to_string(c.end());
    if (!last)
        what += ", but its index lists the next one at byte " + std::to_string(next);
    else
        what += ", the last its index lists, but the data go on to byte " + std::to_string(next);
    if (records) what += " with a container of records at byte " + std::to_string(at) + " it does not list";
    indexDisagrees(what);
    return false;
}

bool CramReader::sliceAgrees(const Container& c, int no)
{
    const Slice& s = *slice_;
    const int64_t end = int64_t(s.refStart) + s.refSpan - 1;
    const char* why = nullptr;
    if (s.refId < -2 || s.refId >= refCount()) {
        why = "names a reference the SAM header does not have";
    } else if (c.refId != -2 && s.refId != c.refId) {
        why = "names another reference than its container";
    } else if (s.refId >= 0 && (s.refStart < 0 || s.refSpan < 0)) {
        why = "has a negative start or span";
    } else if (c.refId >= 0 && (s.refStart < c.refStart || end > int64_t(c.refStart) + c.refSpan - 1)) {
        why = "reaches outside its container";
    } else if (fd_.version >= 0x200 && (s.recordCounter < c.recordCounter ||
                                         s.recordCounter + s.numRecords > c.recordCounter + c.numRecords)) {
        why = "has a record counter outside its container's";
    } else if (fd_.version >= 0x200) {
        // The slices hold all of their container's records, one after another.
        const int64_t after = s.recordCounter + s.numRecords;
        const bool follows = lastSliceContainer_ == c.offset && lastSliceNo_ == no - 1;
        if ((no == 0 && s.recordCounter != c.recordCounter) || (follows && s.recordCounter != lastSliceAfter_) ||
            (no + 1 == int(c.landmarks.size()) && after != c.recordCounter + c.numRecords))
            why = "does not hold the records its container counts";
    }
    if (!why && index_ && s.refId != -2) {
        const auto [lo, hi] = rowsAt(c.offset, no);
        for (auto it = lo; it != hi; ++it) {
            if ((*it)->refId == s.refId) continue;
            indexDisagrees("slice " + std::to_string(no + 1) + " of the container at byte " + std::to_string(c.offset) +
                           " (reference id " + std::to_string(s.refId) + ") disagrees with its index entry");
            return false;
        }
    }
    if (!why) {
        lastSliceContainer_ = c.offset;
        lastSliceNo_ = no;
        lastSliceAfter_ = int64_t(s.recordCounter) + s.numRecords;
        return true;
    }
    std::fprintf(stderr, "%s: slice %d of the container at byte %ld (reference id %d, %d..%lld) %s; the file is damaged\n",
                 fd_.path.c_str(), no + 1, long(c.offset), s.refId, s.refStart, static_cast<long long>(end), why);
    return false;
}

bool CramReader::recordsAgree(const Container& c)
{
    const Slice& s = *slice_;
    const int64_t end = int64_t(s.refStart) + s.refSpan - 1;
    for (int i = 0; i < s.numRecords; ++i) {
        const Rec& r = s.recs[size_t(i)];
        const char* why = nullptr;
        if (r.refId < -1 || r.refId >= refCount())
            why = "names a reference the SAM header does not have";
        else if (s.refId >= 0 && (r.apos < s.refStart || r.apos > std::max<int64_t>(end, s.refStart)))
            why = "starts outside its slice";
        else if (r.refId >= 0 && fd_.refs.refs[size_t(r.refId)].length > 0 &&
                 r.apos > fd_.refs.refs[size_t(r.refId)].length)
            why = "starts past the end of its reference";
        if (!why) continue;
        std::fprintf(stderr, "%s: record %d of slice %d of the container at byte %ld (reference id %d, position %d) %s; the file is damaged\n",
                     fd_.path.c_str(), i + 1, sliceNo_ + 1, long(c.offset), r.refId, r.apos, why);
        return false;
    }
    // The whole slice, also where a region read stops inside it: a region
    // read refuses what reading the file through refuses.
    if (checkOrder_)
        for (int i = 1; i < s.numRecords; ++i) {
            const Rec& p = s.recs[size_t(i - 1)];
            const Rec& r = s.recs[size_t(i)];
            if (r.refId < 0 || (p.refId >= 0 && (r.refId > p.refId || (r.refId == p.refId && r.apos >= p.apos))))
                continue;
            printOutOfOrder(r, i, p.refId, p.apos);
            return false;
        }
    return rowsAgreeWithRecords(c);
}

bool CramReader::rowsAgreeWithRecords(const Container& c)
{
    if (!index_) return true;
    const Slice& s = *slice_;
    const auto [lo, hi] = rowsAt(c.offset, sliceNo_);
    // Each run of records of one reference lies inside a row of it: a region
    // query finds the slice by its rows.
    for (int i = 0; i < s.numRecords;) {
        const int ref = s.recs[size_t(i)].refId;
        int32_t first = s.recs[size_t(i)].apos, last = first;
        const int from = i;
        for (; i < s.numRecords && s.recs[size_t(i)].refId == ref; ++i) {
            first = std::min(first, s.recs[size_t(i)].apos);
            last = std::max(last, s.recs[size_t(i)].apos);
        }
        const auto row = std::find_if(lo, hi, [&](const CramIndexRow* r) {
            return r->refId == ref && (ref < 0 || (r->start <= first && last <= std::max(r->end, r->start)));
        });
        if (row != hi) continue;
        const Rec& r = s.recs[size_t(from)];
        indexDisagrees("record " + std::to_string(from + 1) + " of slice " + std::to_string(sliceNo_ + 1) +
                       " of the container at byte " + std::to_string(c.offset) + " (" +
                       (ref < 0 ? std::string("unplaced") : fd_.refs.refs[size_t(ref)].name + ":" + std::to_string(r.apos)) +
                       ") and the records of its reference after it lie outside the index rows of the slice");
        return false;
    }
    return true;
}

// ==== slices ==========================================================================

bool CramReader::openSlice(Container& c, int s)
{
    retireSlice();
    sliceNo_ = -1;
    rec_ = 0;
    if (ioh_seek(io_, c.bodyStart() + c.landmarks[size_t(s)], SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
    BlockPtr hb(cram_data_block_read(&fd_, c.end() - ioh_tell(io_)));
    if (!hb) return false;
    if (hb->content_type != CRAM_MAPPED_SLICE && hb->content_type != CRAM_UNMAPPED_SLICE) {
        std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(hb->content_type));
        return fail(CRAM_ERR_IO), false;
    }
    if (cram_uncompress_block(hb.get()) < 0) return fail(CRAM_ERR_IO), false;
    std::unique_ptr<Slice> sl = spare_ ? std::move(spare_) : std::make_unique<Slice>();
    sl->reuse();
    if (!sl->names || !sl->tags) return fail(CRAM_ERR_MEMORY), false;
    Cursor cur{hb->data, hb->data + hb->uncomp_size};
    sl->contentType = hb->content_type;
    const bool mapped = hb->content_type == CRAM_MAPPED_SLICE;
    if (mapped) {
        sl->refId = cur.itf8();
        sl->refStart = cur.itf8();
        sl->refSpan = cur.itf8();
    }
    sl->numRecords = cur.itf8();
    const bool v1 = fd_.version < 0x200;
    sl->recordCounter = fd_.version >= 0x300 ? cur.ltf8() : v1 ? 0 : cur.itf8();
    sl->numBlocks = cur.itf8();
    const int32_t nIds = cur.itf8();
    if (!cur.ok || nIds < 0 || nIds > cur.left()) return fail(CRAM_ERR_IO), false;
    for (int32_t i = 0; i < nIds; ++i) cur.itf8();
    if (mapped) sl->refBaseId = cur.itf8();
    static const uint8_t noMd5[16] = {};
    const uint8_t* md5 = v1 ? noMd5 : cur.take(16);
    const int64_t avail = c.end() - ioh_tell(io_);
    // Each block takes at least 5 bytes; a record at least one bit.
    if (!cur.ok || !md5 || sl->numRecords < 0 || sl->numBlocks < 1 || int64_t(sl->numBlocks) * 5 > avail ||
        sl->numRecords > c.numRecords)
        return fail(CRAM_ERR_IO), false;
    std::memcpy(sl->md5, md5, 16);

    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int32_t i = 0; i < sl->numBlocks; ++i) {
        BlockPtr b(cram_data_block_read(&fd_, c.end() - ioh_tell(io_)));
        if (!b) return fail(CRAM_ERR_IO), false;
        if (cram_uncompress_block(b.get()) < 0) return fail(CRAM_ERR_IO), false;
        b->idx = 0;
        b->byte = 0;
        b->bit = 7;
        if (b->content_type == CRAM_EXTERNAL) {
            lo = std::min(lo, b->content_id);
            hi = std::max(hi, b->content_id);
        }
        sl->blockPtrs.push_back(b.get());
        sl->blocks.push_back(std::move(b));
    }
    // Records take space in some block; a count far beyond the slice's
    // bytes is damage, not data (and must not size the record array).
    int64_t bytes = 0;
    for (cram_data_block* b : sl->blockPtrs) bytes += b->uncomp_size;
    if (sl->numRecords > std::max<int64_t>(8 * bytes, 1 << 20)) return fail(CRAM_ERR_IO), false;
    if (lo >= 0 && hi < 1024) {
        sl->byId.assign(1024, nullptr);
        for (cram_data_block* b : sl->blockPtrs)
            if (b->content_type == CRAM_EXTERNAL) sl->byId[size_t(b->content_id)] = b;
    }
    sl->view.blocks = sl->blockPtrs.data();
    sl->view.nblocks = int(sl->blockPtrs.size());
    sl->view.by_id = sl->byId.empty() ? nullptr : sl->byId.data();
    slice_ = std::move(sl);
    sliceNo_ = s;
    if (!sliceAgrees(c, s)) {
        retireSlice();
        sliceNo_ = -1;
        return fail(CRAM_ERR_IO), false;
    }
    if (!decodeSlice(c) || !recordsAgree(c)) {
        std::fprintf(stderr, "Failure to decode slice\n");
        retireSlice();
        sliceNo_ = -1;
        fd_.error_bits |= fd_.error_bits ? 0 : CRAM_ERR_IO;
        return false;
    }
    if (slice_->refId == -2) refineSpan(c);
    return true;
}

void CramReader::refineSpan(Container& c)
{
    const Slice& s = *slice_;
    if (rangeRef_ == -2 || c.landmarks.size() != 1 || s.numRecords == 0) return;
    const int ref = s.recs[0].refId;
    int64_t first = s.recs[0].apos, last = s.recs[0].aend;
    for (const Rec& r : s.recs) {
        if (r.refId != ref) return;
        last = std::max<int64_t>(last, r.aend);
    }
    // From here on the container is judged like a single-reference one.
    c.refId = ref;
    c.refStart = int32_t(first);
    c.refSpan = int32_t(std::min<int64_t>(last - first + 1, INT32_MAX));
    spans_.put(c.span());
}

// ==== record decoding ====================================================================

namespace {

// Reference bases a slice or a record decodes against: bases[0] is
// position start (1-based); positions start..end are valid.
struct Window {
    const char* bases = nullptr;
    int64_t start = 0, end = -1;
    int id = -2;
    bool release = false; // a range fetch to hand back
};

struct SliceDecoder {
    cram_file& fd;
    const Container& c;
    const CompHeader& h;
    Slice& s;
    cram_data_block* core;
    Window win;
    bool decodeMd;
    int unknownRg;
    int64_t lastApos;

    cram_codec_rec* codec(int series) const { return h.codec[series]; }

    int64_t refLength(int id) const
    {
        return id >= 0 && size_t(id) < fd.refs.refs.size() ? fd.refs.refs[size_t(id)].length : 0;
    }
    const char* refName(int id) const
    {
        return id >= 0 && size_t(id) < fd.refs.refs.size() ? fd.refs.refs[size_t(id)].name.c_str() : "?";
    }

    // Whole-contig bases for a record of a multi-reference slice.
    bool recordWindow(int id)
    {
        if (win.id == id && win.bases) return true;
        win = Window{};
        const int64_t len = refLength(id);
        int64_t served = 0;
        const char* b = nullptr;
        try {
            b = len > 0 ? cram_ref_range_fetch(&fd, nullptr, id, 1, len, true, &served) : nullptr;
        } catch (const Exception&) {
            b = nullptr;
        }
        if (!b || served < len) {
            std::fprintf(stderr, "Unable to fetch reference %s (#%d) from the reference\n", refName(id), id);
            fd.error_bits |= CRAM_ERR_NO_REFERENCE;
            return false;
        }
        win.bases = b;
        win.start = 1;
        win.end = served;
        win.id = id;
        return true;
    }

    // Copies reference positions pos..pos+n-1 (1-based) into dst.
    bool copyRef(char* dst, int64_t pos, int64_t n, int64_t refLen)
    {
        if (n <= 0) return true;
        if (refLen > 0 && pos + n - 1 > refLen) {
            if (!warnedRefEnd.exchange(true)) std::fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
            const int64_t have = std::max<int64_t>(0, refLen - pos + 1);
            if (have > 0 && !copyRef(dst, pos, have, 0)) return false;
            std::memset(dst + have, 'N', size_t(n - have));
            return true;
        }
        if (pos < win.start || pos + n - 1 > win.end) return false;
        std::memcpy(dst, win.bases + (pos - win.start), size_t(n));
        return true;
    }

    bool appendTag(const void* p, size_t n) { return cram_block_append(s.tags.get(), p, n) == 0; }

    bool decodeRecord(int i, Rec& r);
    bool decodeTagsV1(Rec& r);
    bool decodeMapped(Rec& r, bool haveWin);
};

bool SliceDecoder::decodeRecord(int i, Rec& r)
{
    int32_t v = 0;
    const bool v1 = fd.version < 0x200;
    if (!decodeInt(s, codec(S_BF), core, &v) || uint32_t(v) >= 4096) return false;
    r.flags = v1 ? flagsOfV1(v) : v;
    if (!decodeInt(s, codec(S_CF), core, &r.cf)) return false;
    if (v1) r.cf &= 0xFF;
    if (s.refId == -2 && !v1) {
        if (!decodeInt(s, codec(S_RI), core, &r.refId)) return false;
    } else {
        r.refId = s.refId;
    }
    if (!decodeInt(s, codec(S_RL), core, &r.len) || r.len < 0) return false;
    if (!decodeInt(s, codec(S_AP), core, &v)) return false;
    int64_t apos = h.apDelta ? lastApos + v : v;
    if (apos < INT32_MIN || apos > INT32_MAX) return false;
    r.apos = int32_t(apos);
    lastApos = apos;
    if (!decodeInt(s, codec(S_RG), core, &r.rg)) return false;
    if (r.rg == unknownRg) r.rg = -1;

    r.nameLen = 0;
    r.name = s.names->byte;
    auto readName = [&]() {
        cram_codec_rec* rn = codec(S_RN);
        int32_t n = 0;
        if (!rn || rn->decode(&s.view, rn, core, s.names.get(), &n) < 0) return false;
        r.nameLen = s.names->byte - r.name;
        return true;
    };
    if (h.readNames && !readName()) return false;

    r.matePos = 0;
    r.linked = false;
    r.mateLine = -1;
    r.mateRef = -1;
    r.mateFlags = 0;
    if (r.cf & 2) {
        if (!decodeInt(s, codec(S_MF), core, &r.mateFlags)) return false;
        if (v1) r.mateFlags &= 0xFF;
        if (!h.readNames && !readName()) return false;
        if (!decodeInt(s, codec(S_NS), core, &r.mateRef) || !decodeInt(s, codec(S_NP), core, &r.matePos) ||
            !decodeInt(s, codec(S_TS), core, &r.tlen))
            return false;
    } else if (r.cf & 4) {
        if (!decodeInt(s, codec(S_NF), core, &v)) return false;
        r.mateLine = v < 0 || int64_t(v) + i + 1 > INT32_MAX ? INT32_MAX : v + i + 1;
        r.tlen = kTlenUnknown;
    } else {
        r.tlen = kTlenUnknown;
    }

    // Tags.
    r.aux = s.tags->byte;
    r.stored = 0;
    if (v1) {
        if (!decodeTagsV1(r)) return false;
    } else {
    int32_t tl = 0;
    if (!decodeInt(s, codec(S_TL), core, &tl) || tl < 0 || size_t(tl) >= h.tagLists.size()) return false;
    const std::string& list = h.tagLists[size_t(tl)];
    r.stored = h.listStores[size_t(tl)];
    for (size_t t = 0; t + 3 <= list.size(); t += 3) {
        const uint32_t key = uint32_t(uint8_t(list[t])) << 16 | uint32_t(uint8_t(list[t + 1])) << 8 | uint8_t(list[t + 2]);
        auto it = h.tags.find(key);
        if (it == h.tags.end()) return false;
        const size_t at = s.tags->byte;
        if (!appendTag(list.data() + t, 3)) return false;
        int32_t n = 0;
        if (it->second->decode(&s.view, it->second, core, s.tags.get(), &n) < 0) return false;
        // cF is the writers' own bookkeeping, never a field of the record.
        if (list[t] == 'c' && list[t + 1] == 'F') s.tags->byte = at;
    }
    }

    // Bases and qualities areas.
    r.seq = s.seq.append(size_t(r.len));
    r.qual = s.qual.append(size_t(r.len));
    char* seq = s.seq.data() + r.seq;
    char* qual = s.qual.data() + r.qual;

    if (r.flags & BAM_FUNMAP) {
        r.cigar = s.cigar.size();
        r.ncigar = 0;
        r.aend = r.apos;
        r.mq = 0;
        int32_t n = 0;
        if (r.len > 0) {
            cram_codec_rec* ba = codec(S_BA);
            n = r.len;
            if (!ba || ba->decode(&s.view, ba, core, seq, &n) < 0) return false;
        }
        if (r.cf & 1) {
            cram_codec_rec* qs = codec(S_QS);
            n = r.len;
            if (r.len > 0 && (!qs || qs->decode(&s.view, qs, core, qual, &n) < 0)) return false;
        } else {
            std::memset(qual, 0xFF, size_t(r.len));
        }
        r.auxSize = s.tags->byte - r.aux;
        return true;
    }

    bool haveWin = false;
    if (s.refId == -2) {
        // Records of several references fetch their own contig.
        if (fd.refs.cache && h.refRequired) {
            if (r.refId < 0 || !recordWindow(r.refId)) return false;
            haveWin = true;
        }
    } else {
        haveWin = win.bases != nullptr && r.refId == win.id;
    }
    if (!haveWin) std::memset(seq, '=', size_t(r.len));
    return decodeMapped(r, haveWin);
}

// 1.x: a tag count, then each tag's name and type from TN before its value.
bool SliceDecoder::decodeTagsV1(Rec& r)
{
    char count = 0;
    if (!decodeByte(s, codec(S_TC), core, &count)) return false;
    for (int t = 0; t < uint8_t(count); ++t) {
        cram_codec_rec* tn = codec(S_TN);
        union {
            int32_t v;
            char b[16];
        } id{};
        int32_t n = 1;
        if (!tn || tn->decode(&s.view, tn, core, id.b, &n) < 0) return false;
        // Three bytes when the codec hands out bytes, else one packed integer.
        const uint8_t name[3] = {n == 3 ? uint8_t(id.b[0]) : uint8_t(id.v >> 16),
                                 n == 3 ? uint8_t(id.b[1]) : uint8_t(id.v >> 8), n == 3 ? uint8_t(id.b[2]) : uint8_t(id.v)};
        auto it = h.tags.find(uint32_t(name[0]) << 16 | uint32_t(name[1]) << 8 | name[2]);
        if (it == h.tags.end() || !appendTag(name, 3)) return false;
        if (name[0] == 'M' && name[1] == 'D') r.stored |= kStoredMd;
        if (name[0] == 'N' && name[1] == 'M') r.stored |= kStoredNm;
        int32_t k = 0;
        if (it->second->decode(&s.view, it->second, core, s.tags.get(), &k) < 0) return false;
    }
    return true;
}

bool SliceDecoder::decodeMapped(Rec& r, bool haveWin)
{
    const int len = r.len;
    char* seq = s.seq.data() + r.seq;
    char* qual = s.qual.data() + r.qual;
    // Tags the record stores are output as stored, never computed again.
    const bool md = decodeMd && haveWin && !(r.cf & 8) && r.refId >= 0 && r.stored != (kStoredMd | kStoredNm);
    const int64_t refLen = refLength(r.refId);
    if (!(r.cf & 1)) std::memset(qual, 0xFF, size_t(len));
    s.md.clear();

    int32_t nf = 0;
    if (!decodeInt(s, codec(S_FN), core, &nf) || nf < 0 || nf > int64_t(len) + 1 + (1 << 20)) return false;
    int64_t refPos = r.apos - 1; // 0-based
    int64_t seqPos = 1;
    int64_t prev = 0;
    r.cigar = s.cigar.size();
    uint32_t op = BAM_CMATCH;
    int64_t opLen = 0;
    int64_t nm = 0, mdRun = 0;
    auto flush = [&]() {
        if (opLen > 0) s.cigar.push_back(uint32_t(opLen) << 4 | op);
    };
    auto to = [&](uint32_t o) {
        if (o != op) {
            flush();
            op = o;
            opLen = 0;
        }
    };
    auto mdNum = [&]() { s.md += std::to_string(mdRun); };
    const bool noSeq = len == 0;
    auto mismatch = [&](char rb) {
        mdNum();
        s.md += rb;
        mdRun = 0;
        ++nm;
    };
    auto matchRun = [&](int64_t n) {
        if (n <= 0) return true;
        if (haveWin && !noSeq && !copyRef(seq + seqPos - 1, refPos + 1, n, refLen)) return false;
        to(BAM_CMATCH);
        opLen += n;
        refPos += n;
        if (md && !noSeq) {
            // A reference N matches no base, an N in the read included
            // (as calmd counts it).
            const char* b = seq + seqPos - 1;
            int64_t k = 0;
            while (const void* q = std::memchr(b + k, 'N', size_t(n - k))) {
                const int64_t j = static_cast<const char*>(q) - b;
                mdRun += j - k;
                mismatch('N');
                k = j + 1;
            }
            mdRun += n - k;
        } else {
            mdRun += n;
        }
        return true;
    };
    auto refBase = [&](int64_t pos0) -> char {
        return pos0 >= win.start - 1 && pos0 < win.end ? win.bases[pos0 - (win.start - 1)] : 'N';
    };

    for (int32_t f = 0; f < nf; ++f) {
        char fc = 0;
        int32_t fp = 0;
        if (!decodeByte(s, codec(S_FC), core, &fc) || !decodeInt(s, codec(S_FP), core, &fp)) return false;
        if (fp < 0) return false; // positions only go forward
        const int64_t p = prev + fp;
        prev = p;
        // A record stored without bases (length 0) still places its
        // features; nothing is written for it.
        if (p < 1 || (!noSeq && p > int64_t(len) + 1)) return false;
        if (p > seqPos) {
            if (!matchRun(p - seqPos)) return false;
            seqPos = p;
        }
        // Bytes of the read from p on, and where they go.
        const int32_t room = noSeq ? INT32_MAX : int32_t(len - (p - 1));
        char* const at = noSeq ? nullptr : seq + p - 1;
        char* const qat = noSeq ? nullptr : qual + p - 1;
        int32_t n = 0;
        switch (fc) {
        case 'B': {
            char b, q;
            if ((!noSeq && p > len) || !decodeByte(s, codec(S_BA), core, &b) || !decodeByte(s, codec(S_QS), core, &q))
                return false;
            if (at) *at = b;
            if (qat) *qat = q;
            if (md && refPos < refLen) {
                // A base stored as itself may still equal the reference's.
                const char rb = refBase(refPos);
                if (rb != 'N' && (b & 0xDF) == rb)
                    ++mdRun;
                else
                    mismatch(rb);
            }
            to(BAM_CMATCH);
            ++opLen;
            ++seqPos;
            ++refPos;
            break;
        }
        case 'X': {
            char code;
            if ((!noSeq && p > len) || !decodeByte(s, codec(S_BS), core, &code) || uint8_t(code) > 3) return false;
            const bool inRef = haveWin && refPos < refLen;
            const char rb = inRef ? refBase(refPos) : 'N';
            if (at) *at = h.sub[inRef ? refCode(rb) : 4][uint8_t(code)];
            if (md && inRef) {
                mdNum();
                s.md += rb;
                mdRun = 0;
            }
            to(BAM_CMATCH);
            ++opLen;
            ++nm;
            ++seqPos;
            ++refPos;
            break;
        }
        case 'I':
            if (!decodeBytes(s, codec(S_IN), core, at, room, &n)) return false;
            to(BAM_CINS);
            opLen += n;
            nm += n;
            seqPos += n;
            break;
        case 'i': {
            char b;
            if ((!noSeq && p > len) || !decodeByte(s, codec(S_BA), core, &b)) return false;
            if (at) *at = b;
            to(BAM_CINS);
            ++opLen;
            ++nm;
            ++seqPos;
            break;
        }
        case 'S':
            if (!decodeBytes(s, codec(fd.version < 0x200 ? S_IN : S_SC), core, at, room, &n)) return false;
            flush();
            s.cigar.push_back(uint32_t(n) << 4 | BAM_CSOFT_CLIP);
            op = BAM_CSOFT_CLIP;
            opLen = 0;
            seqPos += n;
            break;
        case 'D':
            if (!decodeInt(s, codec(S_DL), core, &n) || n < 0) return false;
            if (md) {
                mdNum();
                s.md += '^';
                for (int64_t k = 0; k < n; ++k) s.md += refBase(refPos + k);
                mdRun = 0;
            }
            to(BAM_CDEL);
            opLen += n;
            refPos += n;
            nm += n;
            break;
        case 'N':
            if (!decodeInt(s, codec(S_RS), core, &n) || n < 0) return false;
            // Skipped reference (an intron) and padding are no edits: NM
            // counts neither, as the tools that read these files do.
            to(BAM_CREF_SKIP);
            opLen += n;
            refPos += n;
            break;
        case 'P':
            if (!decodeInt(s, codec(S_PD), core, &n) || n < 0) return false;
            to(BAM_CPAD);
            opLen += n;
            break;
        case 'H':
            if (!decodeInt(s, codec(S_HC), core, &n) || n < 0) return false;
            to(BAM_CHARD_CLIP);
            opLen += n;
            break;
        case 'b':
            if (!decodeBytes(s, codec(S_BB), core, at, room, &n)) return false;
            to(BAM_CMATCH);
            opLen += n;
            seqPos += n;
            refPos += n;
            break;
        case 'q':
            if (!decodeBytes(s, codec(S_QQ), core, qat, room, &n)) return false;
            to(BAM_CMATCH);
            opLen += n;
            seqPos += n;
            refPos += n;
            break;
        case 'Q': {
            char q;
            if ((!noSeq && p > len) || !decodeByte(s, codec(S_QS), core, &q)) return false;
            if (qat) *qat = q;
            break;
        }
        default:
            return false; // unknown feature code
        }
        if (opLen > (1 << 27) || refPos > INT32_MAX) return false;
    }
    if (seqPos <= len) {
        const int64_t n = len - seqPos + 1;
        if (!matchRun(n)) return false;
    }
    flush();
    r.ncigar = uint32_t(s.cigar.size() - r.cigar);
    r.aend = int32_t(refPos);
    if (!decodeInt(s, codec(S_MQ), core, &r.mq)) return false;
    if (r.cf & 1) {
        cram_codec_rec* qs = codec(S_QS);
        int32_t n = len;
        if (len > 0 && (!qs || qs->decode(&s.view, qs, core, qual, &n) < 0)) return false;
    }
    if (r.cf & 8) r.len = 0;
    if (md && !(r.stored & kStoredMd)) {
        mdNum();
        if (!appendTag("MDZ", 3) || !appendTag(s.md.data(), s.md.size() + 1)) return false;
    }
    if (md && !(r.stored & kStoredNm)) {
        uint8_t nmTag[7] = {'N', 'M', 'I', uint8_t(nm), uint8_t(nm >> 8), uint8_t(nm >> 16), uint8_t(nm >> 24)};
        if (!appendTag(nmTag, 7)) return false;
    }
    r.auxSize = s.tags->byte - r.aux;
    return true;
}

// Mate fields of the records of one template (slice lines, in order),
// stored without them. The template length follows SAM: from the leftmost
// mapped base to the rightmost one, positive on the leftmost segment
// (the first of equals), negative on the others; 0 when a segment is
// unmapped or on another reference.
void linkChain(std::vector<Rec>& recs, const std::vector<int>& chain)
{
    const Rec& head = recs[size_t(chain[0])];
    bool placed = head.refId >= 0;
    int64_t left = head.apos, right = head.aend;
    for (int k : chain) {
        const Rec& r = recs[size_t(k)];
        placed = placed && r.refId == head.refId && !(r.flags & BAM_FUNMAP);
        left = std::min<int64_t>(left, r.apos);
        right = std::max<int64_t>(right, r.aend);
    }
    const int64_t span = std::min<int64_t>(right - left + 1, INT32_MAX);
    bool signedPlus = false;
    for (size_t j = 0; j < chain.size(); ++j) {
        Rec& r = recs[size_t(chain[j])];
        const Rec& m = recs[size_t(chain[(j + 1) % chain.size()])];
        r.matePos = m.apos;
        r.mateRef = m.refId;
        r.flags |= BAM_FPAIRED;
        if (m.flags & BAM_FUNMAP) r.flags |= BAM_FMUNMAP;
        if (m.flags & BAM_FREVERSE) r.flags |= BAM_FMREVERSE;
        r.tlen = 0;
        if (placed) {
            const bool plus = !signedPlus && r.apos == left;
            signedPlus = signedPlus || plus;
            r.tlen = int32_t(plus ? span : -span);
        }
    }
}

} // namespace

// Records decoded as written use every block's data to its end: the core
// bit stream up to its last byte's padding, each external block to its last
// byte. Damage that keeps the checksums right (a changed content id, a
// flipped byte) shows as data left over or missing.
bool CramReader::dataUsedUp(const Container& c)
{
    const Slice& s = *slice_;
    for (cram_data_block* b : s.blockPtrs) {
        const int64_t size = b->uncomp_size;
        bool used = true;
        if (b->content_type == CRAM_CORE)
            used = size == 0 ? b->byte == 0 && b->bit == 7
                             : (int64_t(b->byte) == size && b->bit == 7) || (int64_t(b->byte) == size - 1 && b->bit != 7);
        else if (b->content_type == CRAM_EXTERNAL && b->content_id != s.refBaseId)
            used = b->idx == size;
        if (used) continue;
        std::fprintf(stderr,
                     "%s: the records of slice %d of the container at byte %ld do not use up block %d (content id %d);"
                     " the file is damaged\n",
                     fd_.path.c_str(), sliceNo_ + 1, long(c.offset),
                     int(std::find(s.blockPtrs.begin(), s.blockPtrs.end(), b) - s.blockPtrs.begin()) + 1, b->content_id);
        return false;
    }
    return true;
}

bool CramReader::decodeSlice(Container& c)
{
    Slice& s = *slice_;
    const CompHeader& h = *c.comp;
    if (s.blocks.empty() || s.blocks[0]->content_type != CRAM_CORE) return fail(CRAM_ERR_IO), false;
    SliceDecoder d{fd_, c, h, s, s.blocks[0].get(), {}, decodeMd_, unknownRg_, s.refStart};
    const bool withRef = fd_.refs.cache && h.refRequired;

    // Slice window of a single-reference slice.
    if (s.refId >= 0) {
        if (s.refBaseId >= 0) {
            cram_data_block* e = nullptr;
            for (cram_data_block* b : s.blockPtrs)
                if (b->content_type == CRAM_EXTERNAL && b->content_id == s.refBaseId) e = b;
            if (!e) return fail(CRAM_ERR_IO), false;
            d.win.bases = reinterpret_cast<const char*>(e->data);
            d.win.start = s.refStart;
            d.win.end = int64_t(s.refStart) + e->uncomp_size - 1;
            d.win.id = s.refId;
        } else if (withRef) {
            const int64_t start = std::max<int32_t>(s.refStart, 1);
            int64_t end = int64_t(s.refStart) + s.refSpan - 1;
            const int64_t refLen = d.refLength(s.refId);
            if (refLen > 0 && end > refLen) end = refLen;
            int64_t served = 0;
            const char* b = nullptr;
            std::string why;
            try {
                b = end >= start ? cram_ref_range_fetch(&fd_, nullptr, s.refId, start, end, false, &served) : nullptr;
            } catch (const Exception& e) {
                why = e.what();
            }
            if (!b && end >= start) {
                std::fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", s.refId, s.refStart,
                             s.refStart + s.refSpan - 1);
                std::fprintf(stderr, "%s: reference sequence %s is missing from the reference\n", fd_.path.c_str(),
                             d.refName(s.refId));
                return fail(CRAM_ERR_NO_REFERENCE), false;
            }
            d.win.bases = b;
            d.win.start = start;
            d.win.end = b ? std::min(end, served) : start - 1;
            d.win.id = s.refId;
            d.win.release = b != nullptr;
        }
    }
    struct Release {
        cram_file& fd;
        Window& w;
        ~Release()
        {
            if (w.release) cram_ref_range_release(&fd, nullptr, w.bases);
        }
    } release{fd_, d.win};

    // The slice's stored reference MD5 against the bases used.
    static const uint8_t zero[16] = {};
    if (s.refId >= 0 && !ignoreMd5_ && std::memcmp(s.md5, zero, 16) != 0 && (d.win.bases || withRef)) {
        int64_t off = s.refStart - d.win.start;
        int64_t len = s.refSpan;
        const int64_t winLen = d.win.end - d.win.start + 1;
        if (off < 0) {
            std::fprintf(stderr, "Slice starts before base 1.\n");
            off = 0;
        }
        if (len > winLen) {
            std::fprintf(stderr, "Slice ends beyond reference end.\n");
            len = winLen;
        }
        len = std::min(len, winLen - off);
        uint8_t digest[16] = {};
        if (!md5Of(d.win.bases ? d.win.bases + off : "", size_t(std::max<int64_t>(len, 0)), digest) ||
            std::memcmp(digest, s.md5, 16) != 0) {
            char a[33], b[33];
            md5Hex(s.md5, a);
            md5Hex(digest, b);
            std::fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", s.refId,
                         int(d.win.start), int(d.win.end));
            std::fprintf(stderr, "CRAM: %s\n", a);
            std::fprintf(stderr, "Ref : %s\n", b);
            return fail(CRAM_ERR_IO), false;
        }
    }

    s.recs.resize(size_t(s.numRecords));
    s.cigar.clear();
    s.seq.clear();
    s.qual.clear();
    for (int i = 0; i < s.numRecords; ++i) {
        if (!d.decodeRecord(i, s.recs[size_t(i)])) {
            if (!(fd_.error_bits & CRAM_ERR_NO_REFERENCE))
                std::fprintf(stderr, "%s: record %d of the slice at %ld cannot be decoded\n", fd_.path.c_str(), i + 1,
                             long(c.offset));
            return fail(CRAM_ERR_IO), false;
        }
    }
    if (!dataUsedUp(c)) return fail(CRAM_ERR_IO), false;

    // Mates inside the slice: a record that names the line of its next
    // segment starts a chain; each segment's mate is the next one, the
    // last one's the first.
    std::vector<int>& chain = s.chain;
    for (int i = 0; i < s.numRecords; ++i) {
        Rec& r = s.recs[size_t(i)];
        if (r.mateLine >= s.numRecords) {
            std::fprintf(stderr, "%s: record %d of the slice at %ld names mate line %d of %d; the file is damaged\n",
                         fd_.path.c_str(), i + 1, long(c.offset), r.mateLine + 1, s.numRecords);
            return fail(CRAM_ERR_IO), false;
        }
        if (r.linked) continue;
        if (r.mateLine < 0) {
            if (r.mateFlags & 1) r.flags |= BAM_FMREVERSE | BAM_FPAIRED;
            if (r.mateFlags & 2) r.flags |= BAM_FMUNMAP;
            if (!(r.flags & BAM_FPAIRED)) r.mateRef = -1;
            if (r.tlen == kTlenUnknown) r.tlen = 0;
            continue;
        }
        chain.clear();
        for (int k = i;;) {
            chain.push_back(k);
            s.recs[size_t(k)].linked = true;
            const int next = s.recs[size_t(k)].mateLine;
            if (next < 0 || s.recs[size_t(next)].linked) break;
            k = next;
        }
        linkChain(s.recs, chain);
        // A name made up for the last segment is the first one's.
        Rec& last = s.recs[size_t(chain.back())];
        if (last.mateLine < 0) last.mateLine = i;
    }
    ++stats_.slices;
    stats_.reads += s.numRecords;
    return true;
}

// ==== iteration ==========================================================================

void CramReader::setRange(int ref_id, int64_t start, int64_t end)
{
    rangeRef_ = ref_id;
    // Unplaced records have no positions to compare.
    rangeStart_ = ref_id == -1 ? INT64_MIN : start;
    rangeEnd_ = ref_id == -1 ? INT64_MAX : end;
}

int CramReader::next(bam1_t** bp)
{
    for (;;) {
        if (atEnd_) return 0;
        if (slice_ && rec_ < slice_->numRecords) {
            const Rec& r = slice_->recs[size_t(rec_)];
            if (checkOrder_ && !inOrder(r)) return fail(CRAM_ERR_IO);
            if (rangeRef_ != -2) {
                const int R = rangeRef_;
                bool take = false, stop = false;
                if (R >= 0 && r.refId >= 0) {
                    if (r.refId > R) stop = true;
                    else take = r.refId == R && r.aend >= rangeStart_;
                } else if (r.refId != R) {
                    stop = r.refId < 0;
                } else {
                    take = r.aend >= rangeStart_;
                }
                if (stop) {
                    atEnd_ = true;
                    return 0;
                }
                if (!take) {
                    ++stats_.skipped;
                    ++rec_;
                    continue;
                }
            }
            if (!*bp) {
                *bp = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
                if (!*bp) return fail(CRAM_ERR_MEMORY);
            }
            bam1_t* b = *bp;
            Slice& s = *slice_;
            const char* name = reinterpret_cast<const char*>(s.names->data) + r.name;
            int nameLen = int(r.nameLen);
            if (nameLen == 0) {
                const int64_t m = r.mateLine >= 0 && r.mateLine < rec_ ? r.mateLine + 1 : rec_ + 1;
                // A BAM name holds 254 bytes: a long prefix gives way, the
                // record number that tells the names apart stays.
                const std::string number = ":" + std::to_string(s.recordCounter + m);
                madeName_ = prefix();
                madeName_.resize(std::min(madeName_.size(), 254 - std::min<size_t>(number.size(), 254)));
                madeName_ += number;
                name = madeName_.data();
                nameLen = int(std::min<size_t>(madeName_.size(), 254));
            }
            if (r.rg < -1 || (header_ && r.rg >= int(header_->rg.size()))) return fail(CRAM_ERR_IO);
            const char* rgId = r.rg >= 0 ? header_->rg[size_t(r.rg)].name.get() : nullptr;
            const size_t rgLen = rgId ? std::strlen(rgId) : 0;
            const int extra = int(r.auxSize + (rgId ? rgLen + 4 : 0));
            const uint32_t* cig = r.ncigar ? s.cigar.data() + r.cigar : nullptr;
            if (cram_build_bam_record(b, extra, name, nameLen, r.flags, r.refId, r.apos, r.aend, r.mq, int(r.ncigar),
                                      cig, r.mateRef, r.matePos, r.tlen, r.len, s.seq.data() + r.seq,
                                      s.qual.data() + r.qual) < 0)
                return fail(CRAM_ERR_IO);
            uint8_t* aux = b->data + b->data_len;
            if (r.auxSize) std::memcpy(aux, s.tags->data + r.aux, r.auxSize);
            aux += r.auxSize;
            if (rgId) {
                aux[0] = 'R';
                aux[1] = 'G';
                aux[2] = 'Z';
                std::memcpy(aux + 3, rgId, rgLen + 1);
            }
            b->data_len += extra;
            b->l_aux = extra;
            ++rec_;
            return 1;
        }
        if (cur_ && sliceNo_ >= 0 && sliceNo_ + 1 < int(cur_->landmarks.size())) {
            if (!openSlice(*cur_, sliceNo_ + 1)) return -1;
            continue;
        }
        if (!nextContainer()) return fd_.error_bits ? -1 : 0;
    }
}

bool CramReader::inOrder(const Rec& r)
{
    const bool ok = !orderKnown_ || r.refId < 0 ||
                    (lastRefId_ >= 0 && (r.refId > lastRefId_ || (r.refId == lastRefId_ && r.apos >= lastPos_)));
    if (ok) {
        orderKnown_ = true;
        lastRefId_ = r.refId;
        lastPos_ = r.apos;
        return true;
    }
    printOutOfOrder(r, rec_, lastRefId_, lastPos_);
    return false;
}

void CramReader::printOutOfOrder(const Rec& r, int recNo, int32_t prevRef, int32_t prevPos) const
{
    const std::string name(reinterpret_cast<const char*>(slice_->names->data) + r.name, r.nameLen);
    std::fprintf(stderr,
                 "%s: record %d of slice %d of the container at byte %ld (%s%s%s) comes after %s; the file is not "
                 "sorted by coordinate\n",
                 fd_.path.c_str(), recNo + 1, sliceNo_ + 1, long(cur_ ? cur_->offset : -1), name.c_str(),
                 name.empty() ? "" : " at ", place(r.refId, r.apos).c_str(), place(prevRef, prevPos).c_str());
}

void CramReader::unread()
{
    if (rec_ > 0) --rec_;
}

std::string CramReader::prefix() const
{
    const size_t slash = fd_.path.rfind('/');
    return slash == std::string::npos ? fd_.path : fd_.path.substr(slash + 1);
}

int CramReader::seekToSlice(int64_t offset, int slice)
{
    if (slice < 0 || offset < 0) return -1;
    atEnd_ = false;
    orderKnown_ = false;
    if (cur_ && cur_->offset == offset && cur_->comp) {
        if (slice_ && sliceNo_ == slice) {
            ++stats_.rewind_slices;
            rec_ = 0;
            return 0;
        }
    } else {
        if (slice_) stats_.dropped += slice_->numRecords - rec_;
        park();
        retireSlice();
        sliceNo_ = -1;
        nextOffset_ = offset;
        std::unique_ptr<Container> c;
        bool revived = false;
        if (rangeRef_ == -2) {
            if (ioh_seek(io_, offset, SEEK_SET) < 0) return fail(CRAM_ERR_IO);
            c = readContainerHeader();
        } else {
            int status = 0;
            do c = nextInRange(&nextOffset_, &status, &revived);
            while (!c && status == -1);
        }
        if (!c && fd_.error_bits) return -1;
        if (!c || c->isEof() || (c->landmarks.empty() && fd_.version >= 0x200)) {
            // The end of the data, or the range lies before this point:
            // nothing to read from here.
            if (c) nextOffset_ = c->offset;
            atEnd_ = true;
            return 0;
        }
        if (c->offset != offset) slice = 0; // the range begins further on
        if (revived) {
            cur_ = std::move(c);
            if (slice == 0) return 0;
            retireSlice();
            sliceNo_ = -1;
        } else {
            if (!readCompressionHeader(*c)) return -1;
            if (c->landmarks.empty()) {
                atEnd_ = true;
                return 0;
            }
            cur_ = std::move(c);
        }
    }
    const int n = int(cur_->landmarks.size());
    if (slice >= n) {
        std::fprintf(stderr, "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                     long(offset), slice, n, n - 1);
        slice = n - 1;
    }
    if (slice_) stats_.dropped += slice_->numRecords - rec_;
    if (!openSlice(*cur_, slice)) {
        std::fprintf(stderr, "failed to decode slice\n");
        return -1;
    }
    return 0;
}

int CramReader::seekToSliceBefore(int64_t offset, int slice)
{
    if (offset == firstContainer_ && slice == 0) return seekToSlice(offset, slice);
    const int R = rangeRef_;
    const auto before = [&](int ref, int64_t pos) {
        return ref >= 0 && (R < 0 || ref < R || (ref == R && pos < rangeStart_));
    };
    const std::string range = R < 0 ? std::string("the unplaced records") : place(R, rangeStart_);
    const std::string what = "slice " + std::to_string(slice + 1) + " of the container at byte " + std::to_string(offset);
    // The container header tells when all of it lies before the range, or
    // none of it; otherwise the slice's first record does.
    int verdict = 0;
    std::string holds;
    {
        std::unique_ptr<Container> read;
        const Container* c = cur_ && cur_->offset == offset ? cur_.get() : nullptr;
        if (!c) {
            read = peekContainerHeader(offset);
            c = read.get();
        }
        // (before 2.0 the slices are listed in the compression header)
        if (!c || c->isEof() || (fd_.version >= 0x200 && slice >= int(c->landmarks.size()))) {
            if (!fd_.sys_errno)
                indexDisagrees("no " + what + " can be read, where its index lists one");
            return fail(CRAM_ERR_IO);
        }
        // A container of several references may be known by its records'
        // span, and then stepped over by it.
        const CramContainerSpan* known = R != -2 ? spans_.find(offset) : nullptr;
        const int ref = known ? known->refId : c->refId;
        const int64_t first = known ? known->first : c->refStart;
        const int64_t last = known ? known->last : int64_t(c->refStart) + c->refSpan - 1;
        if (ref == -1) {
            verdict = -1;
            holds = "unplaced records";
        } else if (ref >= 0) {
            if (before(ref, last))
                verdict = 1;
            else if (!before(ref, first))
                verdict = -1;
            holds = "records from " + place(ref, first);
        }
    }
    // The slice is there: a failure to read it is the file's.
    if (verdict >= 0 && seekToSlice(offset, slice) < 0) return -1;
    if (verdict == 0) {
        const bool opened = cur_ && cur_->offset == offset && sliceNo_ == slice && slice_;
        const Rec* first = opened && slice_->numRecords > 0 ? &slice_->recs[0] : nullptr;
        verdict = first && before(first->refId, first->apos) ? 1 : -1;
        holds = first ? "its first record at " + place(first->refId, first->apos) : "no record";
        if (first && first->refId < 0) holds = "an unplaced record first";
    }
    if (verdict > 0) return 0;
    indexDisagrees("its index puts " + what + " before " + range + ", but it holds " + holds);
    return fail(CRAM_ERR_IO);
}

int64_t CramReader::tellBytes() { return ioh_tell(io_); }

int64_t CramReader::tell()
{
    if (cur_ && slice_) {
        const int s = sliceNo_ + (rec_ >= slice_->numRecords ? 1 : 0);
        return cur_->offset << 16 | s;
    }
    if (cur_) return cur_->offset << 16;
    return nextOffset_ << 16;
}
