// Slices: their headers and blocks, and the decoding of their records
// against the reference.
#include "readdata/cram/CramReader.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/cram/CramReader_internal.h"
#include "readdata/cram/CramRecord.h"
#include "readdata/cram/CramRef.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

using namespace cram_detail;

namespace {

// Warnings printed at most once per process.
std::atomic<bool> warnedRefEnd{false};

// BAM flags of the 9-bit flag field of 1.x files; wider values give 0.
int flagsOfV1(int32_t bf)
{
    // Entry i is the BAM flag for bit i of the old field. For example 0x181 has bits 0, 7 and 8
    // set and gives 0x400 | 0x2 | 0x1 = 0x403.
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
    // The result is a row of the substitution matrix in decodeMapped. Row 4 also serves a
    // substitution that lies past the end of the reference or has no reference bases to look at.
    switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// Writes 32 lower-case digits and a closing zero, so out needs room for 33 characters. The high
// half of each byte comes first: 0xA7 becomes "a7".
void md5Hex(const uint8_t* d, char* out)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[32] = 0;
}

// True only when the digest was computed and filled all 16 bytes of out; on false the contents of
// out must not be compared.
bool md5Of(const char* data, size_t n, uint8_t* out)
{
    unsigned len = 0;
    return EVP_Digest(data, n, out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// Asks the codec for exactly one value. A series the container header gives no codec for arrives
// here as null and counts as a failure, so callers can pass codec(...) without a test of their
// own.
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
    // The count goes in as the room and comes out as the bytes produced. Since anything outside
    // 0..room is refused, callers may advance their positions by *n without checking it again.
    return c->decode(&s.view, c, core, dst, n) >= 0 && *n >= 0 && *n <= room;
}

} // namespace

// ==== slices ==========================================================================

bool CramReader::openSlice(Container& c, int s)
{
    retireSlice();
    // The number stays -1 until slice_ holds the new slice, so the early returns below leave no
    // slice marked as current.
    sliceNo_ = -1;
    rec_ = 0;
    repeated_ = false;
    // Landmarks count from the start of the container's body, not from the file or the container
    // header. The caller must pass an s below landmarks.size().
    if (ioh_seek(io_, c.bodyStart() + c.landmarks[size_t(s)], SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
    BlockPtr hb(cram_data_block_read(&fd_, c.end() - ioh_tell(io_)));
    if (!hb) return false;
    if (hb->content_type != CRAM_MAPPED_SLICE && hb->content_type != CRAM_UNMAPPED_SLICE) {
        std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(hb->content_type));
        return fail(CRAM_ERR_IO), false;
    }
    if (cram_uncompress_block(hb.get()) < 0) return fail(CRAM_ERR_IO), false;
    // A slice object kept from before is taken over instead of allocating one; reuse() runs in
    // both cases, so what follows starts from the same state.
    std::unique_ptr<Slice> sl = spare_ ? std::move(spare_) : std::make_unique<Slice>();
    sl->reuse();
    if (!sl->names || !sl->tags) return fail(CRAM_ERR_MEMORY), false;
    // The fields have no names or lengths of their own, so they must be read in exactly this
    // order. Failed reads show in cur.ok, which is tested after a group of them and before the
    // values are relied on.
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
    // The counter is absent before 2.0, a 32-bit number in 2.x and a 64-bit one from 3.0 on.
    // Reading the wrong width would shift every field after it.
    sl->recordCounter = fd_.version >= 0x300 ? cur.ltf8() : v1 ? 0 : cur.itf8();
    sl->numBlocks = cur.itf8();
    const int32_t nIds = cur.itf8();
    // An id takes at least one byte, so a count above the bytes left cannot be true. The test also
    // bounds the loop that follows.
    if (!cur.ok || nIds < 0 || nIds > cur.left()) return fail(CRAM_ERR_IO), false;
    // The ids are stepped over to reach the fields behind them. The lookup table further down is
    // built from the ids the blocks themselves carry.
    for (int32_t i = 0; i < nIds; ++i) cur.itf8();
    if (mapped) sl->refBaseId = cur.itf8();
    static const uint8_t noMd5[16] = {};
    const uint8_t* md5 = v1 ? noMd5 : cur.take(16);
    // Taken after the header block was read, so it counts just the container bytes that remain for
    // the slice's data blocks.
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
        // Every block starts unread: at its first byte, and at bit 7, the highest, for bit codecs.
        // dataUsedUp compares these same three positions with the block's size once the records
        // are decoded.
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
    // The limit is eight records per uncompressed byte but not less than 1048576. A slice of 1000
    // bytes may thus claim 1048576 records, one of 1000000 bytes up to 8000000.
    for (cram_data_block* b : sl->blockPtrs) bytes += b->uncomp_size;
    if (sl->numRecords > std::max<int64_t>(8 * bytes, 1 << 20)) return fail(CRAM_ERR_IO), false;
    // The direct table is built when every external id lies in 0..1023; with ids 11 and 1024 it is
    // not. If two blocks share an id, the later one takes the entry.
    if (lo >= 0 && hi < 1024) {
        sl->byId.assign(1024, nullptr);
        for (cram_data_block* b : sl->blockPtrs)
            if (b->content_type == CRAM_EXTERNAL) sl->byId[size_t(b->content_id)] = b;
    }
    // The view borrows the storage of blockPtrs and byId, so neither vector may grow from here on.
    // Moving the unique_ptr below is harmless, as the Slice itself stays where it is.
    sl->view.blocks = sl->blockPtrs.data();
    sl->view.nblocks = int(sl->blockPtrs.size());
    sl->view.by_id = sl->byId.empty() ? nullptr : sl->byId.data();
    // The slice has to be in place before the checks: sliceAgrees, decodeSlice and recordsAgree
    // take it from slice_, and the later ones name it in messages by sliceNo_.
    slice_ = std::move(sl);
    sliceNo_ = s;
    if (!sliceAgrees(c, s)) {
        retireSlice();
        sliceNo_ = -1;
        return fail(CRAM_ERR_IO), false;
    }
    // The order matters: the header was compared with the container first, the records are decoded
    // next, and recordsAgree can look at their positions only after that.
    if (!decodeSlice(c) || !recordsAgree(c)) {
        // A slice refused for its order is sound: no word of decoding.
        if (!repeated_ && refusal_.empty()) std::fprintf(stderr, "Failure to decode slice\n");
        retireSlice();
        sliceNo_ = -1;
        // A more telling bit set on the way, such as a missing reference, is kept; the general
        // read error is added only when no bit is set yet.
        fd_.error_bits |= fd_.error_bits ? 0 : CRAM_ERR_IO;
        return false;
    }
    if (slice_->refId == -2) refineSpan(c);
    return true;
}

// Gives a container marked as holding several references the reference and span its records really
// have, when all of them turn out to lie on one. With other slices in the container, one slice
// could not speak for the whole, so those are left alone.
void CramReader::refineSpan(Container& c)
{
    const Slice& s = *slice_;
    if (rangeRef_ == -2 || c.landmarks.size() != 1 || s.numRecords == 0) return;
    const int ref = s.recs[0].refId;
    // A read that covers no reference base still lies at its start.
    int64_t first = s.recs[0].apos, last = std::max(s.recs[0].aend, s.recs[0].apos);
    for (const Rec& r : s.recs) {
        if (r.refId != ref) return;
        last = std::max<int64_t>(last, std::max(r.aend, r.apos));
    }
    // From here on the container is judged like a single-reference one.
    c.refId = ref;
    // Both ends are 1-based and inclusive, hence the + 1 in the span. Records covering 100..149
    // and 120..219 give start 100 and span 219 - 100 + 1 = 120.
    c.refStart = int32_t(first);
    c.refSpan = int32_t(std::min<int64_t>(last - first + 1, INT32_MAX));
    spans_.put(c.span());
}

// ==== record decoding ====================================================================

namespace {

// Reference bases a slice or a record decodes against: bases[0] is
// position start (1-based); positions start..end are valid.
struct Window {
    // The defaults describe an empty window: the end lies before the start, so range tests against
    // it fail without a separate check for null.
    const char* bases = nullptr;
    int64_t start = 0, end = -1;
    int id = -2;
    bool release = false; // a range fetch to hand back
};

// Decoding state of one slice. The codecs advance shared positions in the blocks and lastApos
// carries over from record to record, so records must be decoded once each, from the first to the
// last; none can be skipped or repeated.
struct SliceDecoder {
    cram_file& fd;
    const Container& c;
    const CompHeader& h;
    Slice& s;
    cram_data_block* core;
    Window win;
    bool decodeMd;
    int unknownRg;
    // Position of the record before, for files that store differences. decodeSlice starts it at
    // the slice's own start: from 1000, differences 0, 5 and 12 give 1000, 1005 and 1017.
    int64_t lastApos;

    cram_codec_rec* codec(int series) const { return h.codec[series]; }

    int64_t refLength(int id) const
    {
        // Zero means the length is not known. copyRef then applies no end of reference, and
        // recordWindow treats the contig as one it cannot fetch.
        return id >= 0 && size_t(id) < fd.refs.refs.size() ? fd.refs.refs[size_t(id)].length : 0;
    }
    const char* refName(int id) const
    {
        return id >= 0 && size_t(id) < fd.refs.refs.size() ? fd.refs.refs[size_t(id)].name.c_str() : "?";
    }

    // Whole-contig bases for a record of a multi-reference slice.
    bool recordWindow(int id)
    {
        // Neighbouring records of one reference share the window, so a contig is fetched again
        // only when the reference changes.
        if (win.id == id && win.bases) return true;
        // Cleared before the fetch, so that a failure cannot leave the bases of the previous
        // contig behind under a new id. The release mark stays false for whole-contig windows.
        win = Window{};
        const int64_t len = refLength(id);
        int64_t served = 0;
        const char* b = nullptr;
        try {
            b = len > 0 ? cram_ref_range_fetch(&fd, nullptr, id, 1, len, true, &served) : nullptr;
        } catch (const Exception&) {
            b = nullptr;
        }
        // Part of a contig is not enough: later records may lie anywhere on it, and the window is
        // not fetched again for them.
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
            // Positions past the contig's end read as N. With length 100, pos 96 and n 10, have is
            // 5: positions 96..100 are copied and five N follow. The inner call passes length 0,
            // which switches this branch off.
            const int64_t have = std::max<int64_t>(0, refLen - pos + 1);
            if (have > 0 && !copyRef(dst, pos, have, 0)) return false;
            std::memset(dst + have, 'N', size_t(n - have));
            return true;
        }
        // Inside the contig but outside the window is an error rather than N, because the real
        // bases exist and inventing others would change the read.
        if (pos < win.start || pos + n - 1 > win.end) return false;
        std::memcpy(dst, win.bases + (pos - win.start), size_t(n));
        return true;
    }

    bool appendTag(const void* p, size_t n) { return cram_block_append(s.tags.get(), p, n) == 0; }

    bool decodeRecord(int i, Rec& r);
    bool decodeTagsV1(Rec& r);
    bool decodeMapped(Rec& r, bool haveWin);
    bool placeholderMdNm(const Rec& r, const char* seq);
};

// Decodes record i into r, adding its name, tags, bases, qualities and CIGAR to the slice's common
// buffers; r keeps offsets into them. The order of the decode calls is the order of the values in
// the core bit stream and must not be changed, even where a value looks unneeded.
bool SliceDecoder::decodeRecord(int i, Rec& r)
{
    int32_t v = 0;
    const bool v1 = fd.version < 0x200;
    // SAM defines twelve flag bits, so 4096 and above is damage. The unsigned cast makes a
    // negative value fail the same test.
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
        // The name's length is how far the codec moved the end of the names block; the count in n
        // is not used.
        r.nameLen = s.names->byte - r.name;
        return true;
    };
    // Names are read at one of two points. When the header says names are kept, every record has
    // one here; otherwise only records with their own mate fields do, and theirs follows the mate
    // flags.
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
        // The key packs two name letters and the type, three bytes per tag: "NMC" is 0x4E4D43. The
        // same packing is used for 1.x files in decodeTagsV1.
        const uint32_t key = uint32_t(uint8_t(list[t])) << 16 | uint32_t(uint8_t(list[t + 1])) << 8 | uint8_t(list[t + 2]);
        auto it = h.tags.find(key);
        if (it == h.tags.end()) return false;
        // Remembered so that an unwanted tag can be cut off again. Its value must still be
        // decoded, or the next record would read it as its own.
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
    // The pointers are taken after both areas have been added and serve this record alone; the
    // record itself keeps offsets, as more is appended to the same buffers for the next one.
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
            // 0xFF is what BAM stores for a quality that is not given.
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
        // A single-reference slice had its window set up by decodeSlice before the first record;
        // it is usable if there are bases and the record lies on that reference.
        haveWin = win.bases != nullptr && r.refId == win.id;
    }
    // Without a reference the bases that agree with it are unknown, and SAM writes those as '='.
    // Features that carry their own bases overwrite the fill.
    if (!haveWin) std::memset(seq, '=', size_t(r.len));
    return decodeMapped(r, haveWin);
}

// 1.x: a tag count, then each tag's name and type from TN before its value.
bool SliceDecoder::decodeTagsV1(Rec& r)
{
    char count = 0;
    if (!decodeByte(s, codec(S_TC), core, &count)) return false;
    // The count is one byte and is taken as unsigned, so up to 255 tags are read even where char
    // is signed.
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
        // Later versions get these marks ready-made with the tag list. Here they are gathered tag
        // by tag, so that decodeMapped does not add a second MD or NM.
        if (name[0] == 'M' && name[1] == 'D') r.stored |= kStoredMd;
        if (name[0] == 'N' && name[1] == 'M') r.stored |= kStoredNm;
        int32_t k = 0;
        if (it->second->decode(&s.view, it->second, core, s.tags.get(), &k) < 0) return false;
    }
    return true;
}

// Rebuilds the read from its differences to the reference. Stretches between features are copied
// as matches, each feature then adds its own part, and the CIGAR, MD text and edit count grow in
// the same pass. seqPos is the next base of the read, counted from 1; refPos is the next one of
// the reference, counted from 0.
bool SliceDecoder::decodeMapped(Rec& r, bool haveWin)
{
    // Kept apart from r.len, which is set to 0 near the end for records without stored bases,
    // while the CIGAR work and the qualities still need the real length.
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
    // Neighbouring parts with the same operation become one CIGAR entry: a match run, a
    // substitution and another match run come out as a single M. Changing the operation writes out
    // the old one first.
    auto to = [&](uint32_t o) {
        if (o != op) {
            flush();
            op = o;
            opLen = 0;
        }
    };
    auto mdNum = [&]() { s.md += std::to_string(mdRun); };
    const bool noSeq = len == 0;
    // The run is written even when it is 0, which keeps neighbouring mismatches apart. Ten
    // matches, mismatches on A and C and five matches give 10A0C5.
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
            // The bases were just copied from the reference, so an N found here is the
            // reference's. For ACNGT the run grows to 2, N is written as a mismatch, and 2 remains
            // to be counted: 2N2.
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
        // Each feature position is a distance from the previous feature, the first from 0:
        // distances 5, 0 and 3 place features at 5, 5 and 8. Several features may therefore share
        // a position.
        const int64_t p = prev + fp;
        prev = p;
        // A record stored without bases (length 0) still places its
        // features; nothing is written for it.
        if (p < 1 || (!noSeq && p > int64_t(len) + 1)) return false;
        // The read between the last feature and this one is equal to the reference and has no
        // feature of its own.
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
                // Clearing bit 0x20 turns a lower-case letter into upper case, so 'a' equals a
                // reference 'A'. An N in the reference counts as a mismatch here as it does in a
                // match run.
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
            // The code picks one of four replacement bases from the row of the reference base; the
            // read's base is thus known only together with the reference.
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
            // Before 2.0 the clipped bases share the series of inserted ones.
            if (!decodeBytes(s, codec(fd.version < 0x200 ? S_IN : S_SC), core, at, room, &n)) return false;
            flush();
            // The entry is written at once and opLen left at 0, so the next change of operation
            // does not write it a second time.
            s.cigar.push_back(uint32_t(n) << 4 | BAM_CSOFT_CLIP);
            op = BAM_CSOFT_CLIP;
            opLen = 0;
            seqPos += n;
            break;
        case 'D':
            if (!decodeInt(s, codec(S_DL), core, &n) || n < 0) return false;
            // MD lists the deleted bases after a ^, and the run starts again from 0 behind them:
            // ten matches, AC deleted and five matches give 10^AC5.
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
        // A quality alone moves neither seqPos nor refPos: the base at p is still supplied by a
        // match run or by another feature.
        case 'Q': {
            char q;
            if ((!noSeq && p > len) || !decodeByte(s, codec(S_QS), core, &q)) return false;
            if (qat) *qat = q;
            break;
        }
        default:
            return false; // unknown feature code
        }
        // Tested after every feature. A CIGAR entry has 28 bits for its length, and refPos must
        // fit the 32-bit end position stored below.
        if (opLen > (1 << 27) || refPos > INT32_MAX) return false;
    }
    // What lies behind the last feature matches the reference; a read with no features at all is
    // one such run.
    if (seqPos <= len) {
        const int64_t n = len - seqPos + 1;
        if (!matchRun(n)) return false;
    }
    flush();
    r.ncigar = uint32_t(s.cigar.size() - r.cigar);
    // The next position counted from 0 equals the last covered one counted from 1. A read at 100
    // with 50M starts with refPos 99 and ends at 149.
    r.aend = int32_t(refPos);
    if (!decodeInt(s, codec(S_MQ), core, &r.mq)) return false;
    // These qualities cover the whole read and replace any that single features put in. Their
    // place in the streams is after the mapping quality.
    if (r.cf & 1) {
        cram_codec_rec* qs = codec(S_QS);
        int32_t n = len;
        if (len > 0 && (!qs || qs->decode(&s.view, qs, core, qual, &n) < 0)) return false;
    }
    if (r.cf & 8) r.len = 0;
    // Older writers put the placeholder of a long CIGAR here as it stood in
    // BAM, CG field and all: MD and NM then describe the CIGAR in the field.
    const bool placeholder = r.ncigar == 2 && s.cigar[r.cigar] == (uint32_t(len) << 4 | BAM_CSOFT_CLIP) &&
                             bam_cigar_op(s.cigar[r.cigar + 1]) == BAM_CREF_SKIP;
    // Such a CIGAR clips the whole read and then skips reference, for instance 50000S followed by
    // an N entry for a read of 50000 bases. If the CG field cannot be used, the MD and NM gathered
    // above are added instead.
    if (md && placeholder && placeholderMdNm(r, seq)) {
        r.auxSize = s.tags->byte - r.aux;
        return true;
    }
    if (md && !(r.stored & kStoredMd)) {
        mdNum();
        // The extra byte is the closing zero of the text, which BAM requires for a Z field.
        if (!appendTag("MDZ", 3) || !appendTag(s.md.data(), s.md.size() + 1)) return false;
    }
    if (md && !(r.stored & kStoredNm)) {
        uint8_t nmTag[7] = {'N', 'M', 'I', uint8_t(nm), uint8_t(nm >> 8), uint8_t(nm >> 16), uint8_t(nm >> 24)};
        if (!appendTag(nmTag, 7)) return false;
    }
    r.auxSize = s.tags->byte - r.aux;
    return true;
}

// NM and MD the record lacks, from the CIGAR of the CG field behind its
// placeholder CIGAR, appended to its tags; false when it has no fitting
// field (its MD and NM then describe the placeholder, which is refused or
// kept on assembly). Rare, so a scratch record does the work.
bool SliceDecoder::placeholderMdNm(const Rec& r, const char* seq)
{
    const size_t tagBytes = s.tags->byte - r.aux;
    bam1_t* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) return false;
    // Gives the scratch record back on every way out, the early returns included.
    struct Free {
        bam1_t* b;
        ~Free() { bam_destroy(b); }
    } owned{b};
    const uint32_t* cigar = s.cigar.data() + r.cigar;
    if (cram_build_bam_record(b, int(tagBytes), "r", 1, r.flags, r.refId, r.apos, r.aend, 0, 2, cigar, -1, 0, 0,
                              r.len, seq, nullptr) < 0)
        return false;
    // The tags decoded so far go in behind the record's other data, and both lengths grow with
    // them; without this the search for the CG field would find nothing.
    std::memcpy(b->data + b->data_len, s.tags->data + r.aux, tagBytes);
    b->data_len += int(tagBytes);
    b->l_aux = int(tagBytes);
    if (bam_cigar_from_tag(b, nullptr) <= 0 || !bam_set_nm_md(b, win.bases, win.start - 1, win.end)) return false;
    const uint8_t* nm = bam_find_tag(b, "NM");
    const uint8_t* mdTag = bam_find_tag(b, "MD");
    const uint8_t* end = b->data + b->data_len;
    // The search result points behind the two name letters, so the field to copy begins two bytes
    // earlier. A tag the record already stores is not added again.
    if (!(r.stored & kStoredMd) && !appendTag(mdTag - 2, size_t(bam_aux_field_size(mdTag - 2, end)))) return false;
    if (!(r.stored & kStoredNm) && !appendTag(nm - 2, size_t(bam_aux_field_size(nm - 2, end)))) return false;
    return true;
}

// Mate fields of the records of one template (slice lines, in order),
// stored without them. The template length follows SAM: from the leftmost
// mapped base to the rightmost one, positive on the leftmost segment
// (the first of equals), negative on the others; 0 when a segment is
// unmapped or on another reference.
void linkChain(std::vector<Rec>& recs, const std::vector<int>& chain)
{
    // Reads at 100..149 and 300..349 span 349 - 100 + 1 = 250, so the first gets 250 and the
    // second -250. Flags are changed while later segments still read them, which works because the
    // unmapped and reverse bits looked at are not among those set here.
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
        // The remainder closes the ring: with three segments the mates of 0, 1 and 2 are 1, 2 and
        // 0.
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
        // With 10 bytes, byte 10 at bit 7 means the stream ended on a byte boundary; byte 9 at bit
        // 3 means four bits of the last byte were read and the rest is padding. An empty block
        // must still be at its start.
        if (b->content_type == CRAM_CORE)
            used = size == 0 ? b->byte == 0 && b->bit == 7
                             : (int64_t(b->byte) == size && b->bit == 7) || (int64_t(b->byte) == size - 1 && b->bit != 7);
        else if (b->content_type == CRAM_EXTERNAL && b->content_id != s.refBaseId)
            used = b->idx == size;
        if (used) continue;
        report("%s: the records of slice %d of the container at byte %ld do not use up block %d (content id %d);"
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
    // Bit codecs read from the first block, which is handed to the decoder as the core block.
    if (s.blocks.empty() || s.blocks[0]->content_type != CRAM_CORE) return fail(CRAM_ERR_IO), false;
    SliceDecoder d{fd_, c, h, s, s.blocks[0].get(), {}, decodeMd_, unknownRg_, s.refStart};
    const bool withRef = fd_.refs.cache && h.refRequired;

    // Slice window of a single-reference slice.
    if (s.refId >= 0) {
        // Bases stored with the slice come before any outside reference, and a named block that is
        // not there is an error rather than a reason to look elsewhere. A block of 500 bytes at
        // start 1000 covers 1000..1499.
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
            // Fewer bases than asked for may be served, and the window must end where they do.
            // With none it ends before its start and is empty.
            d.win.end = b ? std::min(end, served) : start - 1;
            d.win.id = s.refId;
            d.win.release = b != nullptr;
        }
    }
    // Hands a fetched range back on every return from here on. It refers to the decoder's window,
    // so it must be declared after the decoder to be destroyed before it.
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
    // Not compared when the slice carries no MD5, when the caller turned the check off, or when
    // there is neither a window nor a reference in use.
    if (s.refId >= 0 && !ignoreMd5_ && std::memcmp(s.md5, zero, 16) != 0 && (d.win.bases || withRef)) {
        // Where the slice begins inside the window. A slice start of 0 with a window from 1 gives
        // -1, which is moved to 0; a span longer than the window is cut to it, so the digest
        // covers bases that are present.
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
    // The offsets in the records count from the start of these buffers, so they are emptied before
    // the first record adds to them.
    s.cigar.clear();
    s.seq.clear();
    s.qual.clear();
    for (int i = 0; i < s.numRecords; ++i) {
        if (!d.decodeRecord(i, s.recs[size_t(i)])) {
            // A missing reference was already named where the fetch failed, and calling the record
            // undecodable would point to the wrong cause.
            if (!(fd_.error_bits & CRAM_ERR_NO_REFERENCE))
                report("%s: record %d of the slice at %ld cannot be decoded\n", fd_.path.c_str(), i + 1,
                       long(c.offset));
            return fail(CRAM_ERR_IO), false;
        }
    }
    // This can be judged only after the last record, since all records of the slice draw on the
    // same blocks.
    if (!dataUsedUp(c)) return fail(CRAM_ERR_IO), false;

    // Mates inside the slice: a record that names the line of its next
    // segment starts a chain; each segment's mate is the next one, the
    // last one's the first.
    std::vector<int>& chain = s.chain;
    for (int i = 0; i < s.numRecords; ++i) {
        Rec& r = s.recs[size_t(i)];
        if (r.mateLine >= s.numRecords) {
            report("%s: record %d of the slice at %ld names mate line %d of %d; the file is damaged\n",
                   fd_.path.c_str(), i + 1, long(c.offset), r.mateLine + 1, s.numRecords);
            return fail(CRAM_ERR_IO), false;
        }
        // Already given its mate fields as part of a chain that began at an earlier line.
        if (r.linked) continue;
        if (r.mateLine < 0) {
            // Records outside a chain brought their mate fields with them; bit 1 of those flags
            // marks a reversed mate and bit 2 an unmapped one. A record that is not paired after
            // this gets no mate reference.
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
            // Stopping at a segment that is already linked ends the walk even if lines point back
            // into a chain, and keeps one record from being in two chains.
            if (next < 0 || s.recs[size_t(next)].linked) break;
            k = next;
        }
        linkChain(s.recs, chain);
        // A name made up for the last segment is the first one's.
        Rec& last = s.recs[size_t(chain.back())];
        // The link back is set after the walk, which relies on a negative line to find the chain's
        // end.
        if (last.mateLine < 0) last.mateLine = i;
    }
    ++stats_.slices;
    stats_.reads += s.numRecords;
    return true;
}
