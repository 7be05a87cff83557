/*
 * Turns BAM records into the bytes of one CRAM container. Records are copied into pooled memory by
 * add, and encode then makes two passes over them. The first, prepare, reduces each record to
 * numbers and features, counts the values of each series and appends names, qualities and tag
 * values straight to their blocks. With the counts of the whole container known, makeCodecs picks
 * one set of codecs, and the second pass writes, compresses and frees one slice after another. The
 * compression header is serialised last although it comes first in the container. When the
 * container's place in the file is known, rebase renumbers its records, and headerBytes gives the
 * container header for the resulting lengths.
 */
#include "readdata/cram/CramEncoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <openssl/evp.h>

#include "base/Crc32.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramStats.h"

// ==== serialisation helpers =================================================

namespace {

// The cast makes a negative value a large unsigned one, so -1 takes the full five bytes of ITF8.
void putItf8(std::string& s, int32_t v)
{
    uint8_t b[5];
    int n = cram_itf8_encode(b, static_cast<uint32_t>(v));
    s.append(reinterpret_cast<char*>(b), size_t(n));
}

// LTF8 is the 64-bit counterpart of ITF8: nine bytes at most, which a negative value needs.
void putLtf8(std::string& s, int64_t v)
{
    uint8_t b[9];
    int n = cram_ltf8_encode(b, static_cast<uint64_t>(v));
    s.append(reinterpret_cast<char*>(b), size_t(n));
}

// Shifting gives low byte first on a host of either byte order: 0x01020304 goes out as 04 03 02
// 01.
void putLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The maps of the compression header begin with a byte size that includes their entry count, so
// the length of that count must be known before it is written.
int itf8Size(int32_t v)
{
    uint8_t b[5];
    return cram_itf8_encode(b, static_cast<uint32_t>(v));
}

// Lets a unique_ptr own a block, so that a return or a throw in the middle of encoding still frees
// it.
struct BlockFree {
    void operator()(cram_data_block* b) const { cram_data_block_free(b); }
};
using BlockPtr = std::unique_ptr<cram_data_block, BlockFree>;

struct CodecFree {
    void operator()(cram_codec_rec* c) const { cram_codec_free(c); }
};
using CodecPtr = std::unique_ptr<cram_codec_rec, CodecFree>;

} // namespace

// Appends method, content type, id, both sizes and the data. A raw block gets its comp_size set to
// uncomp_size here, so the caller need not keep the two equal, but the block passed in is changed.
void cramAppendBlock(std::string& out, cram_data_block* b, int version)
{
    const size_t size = size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
    if (b->method == CRAM_RAW) b->comp_size = b->uncomp_size;
    // The output may already hold other blocks. The checksum starts at this offset, so it covers
    // this block's header and data and nothing before them.
    const size_t at = out.size();
    out.push_back(static_cast<char>(b->method));
    out.push_back(static_cast<char>(b->content_type));
    putItf8(out, b->content_id);
    putItf8(out, b->comp_size);
    putItf8(out, b->uncomp_size);
    if (size) out.append(reinterpret_cast<const char*>(b->data), size);
    if (version >= 0x300) putLe32(out, crc32_update(0, out.data() + at, out.size() - at));
}

// The byte strings contain zeros, so their lengths, 38 and 30, are given explicitly; without them
// the string would end at the first zero. The returned reference stays valid for the life of the
// program.
const std::string& cramEofContainer(int version)
{
    static const std::string v3("\x0f\x00\x00\x00\xff\xff\xff\xff\x0f\xe0\x45\x4f\x46\x00\x00\x00\x00\x01\x00"
                                "\x05\xbd\xd9\x4f\x00\x01\x00\x06\x06\x01\x00\x01\x00\x01\x00\xee\x63\x01\x4b",
                                38);
    static const std::string v2("\x0b\x00\x00\x00\xff\xff\xff\xff\x0f\xe0\x45\x4f\x46\x00\x00\x00\x00\x01\x00"
                                "\x00\x01\x00\x06\x06\x01\x00\x01\x00\x01\x00",
                                30);
    return version >= 0x300 ? v3 : v2;
}

// Returns a complete block, checksum included. A changed field therefore means building the header
// again, as rebase does, and not patching bytes.
std::string cramSliceHeaderBytes(const CramSliceOut& s, int version)
{
    std::string body;
    putItf8(body, s.refId);
    putItf8(body, s.refStart);
    putItf8(body, s.refSpan);
    putItf8(body, s.numRecords);
    // Before version 3 the counter is a 32-bit ITF8 field, so the low 32 bits are what goes out.
    if (version >= 0x300)
        putLtf8(body, s.recordCounter);
    else
        putItf8(body, static_cast<int32_t>(s.recordCounter));
    // The block count includes the core block, which has no entry in the id list. With content ids
    // 1, 11 and 12 this writes 4, then 3, then the three ids.
    putItf8(body, int32_t(s.contentIds.size()) + 1);
    putItf8(body, int32_t(s.contentIds.size()));
    for (int32_t id : s.contentIds) putItf8(body, id);
    putItf8(body, s.embedRefId);
    // The digest has no length or flag before it: sixteen bytes go out whether or not a reference
    // was hashed.
    body.append(reinterpret_cast<const char*>(s.md5), 16);

    cram_data_block b;
    b.content_type = CRAM_MAPPED_SLICE;
    b.content_id = 0;
    // The block borrows the string's bytes, so body must not grow from here on; an append could
    // move them.
    b.data = reinterpret_cast<uint8_t*>(body.data());
    b.uncomp_size = b.comp_size = int32_t(body.size());
    std::string out;
    cramAppendBlock(out, &b, version);
    b.data = nullptr; // not owned
    return out;
}

// ==== collection ============================================================

namespace {

// Record copies live in 2 MiB nodes; finished containers hand theirs back
// for the next ones, so filling a container seldom touches fresh pages.
constexpr size_t kArenaNode = size_t(2) << 20;
// Guards arenaFree, which the containers of all threads share.
std::mutex arenaMu;
std::vector<std::unique_ptr<uint8_t[]>> arenaFree;

// Hands out the node returned last, or allocates one after the lock is dropped. The contents are
// not cleared: a reused node still holds old records.
std::unique_ptr<uint8_t[]> takeNode()
{
    {
        std::lock_guard<std::mutex> lock(arenaMu);
        if (!arenaFree.empty()) {
            std::unique_ptr<uint8_t[]> n = std::move(arenaFree.back());
            arenaFree.pop_back();
            return n;
        }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[kArenaNode]);
}

// Keeps standard nodes for reuse, up to 64 of them or 128 MiB. Larger nodes and those beyond the
// limit are freed by the clear. The two vectors run in parallel, so sizes[i] must describe
// nodes[i].
void giveNodes(std::vector<std::unique_ptr<uint8_t[]>>& nodes, const std::vector<size_t>& sizes)
{
    std::lock_guard<std::mutex> lock(arenaMu);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (sizes[i] == kArenaNode && arenaFree.size() < 64) arenaFree.push_back(std::move(nodes[i]));
    nodes.clear();
}

} // namespace

// The reservation is capped at 1,048,576 records, so large settings do not claim memory up front;
// recs_ grows past the cap when it has to.
CramContainer::CramContainer(int readsPerSlice, int slicesPerContainer)
    : readsPerSlice_(readsPerSlice), slicesPerContainer_(slicesPerContainer)
{
    recs_.reserve(size_t(std::min(readsPerSlice * slicesPerContainer, 1 << 20)));
}

// Also returns the nodes of a container that was filled but not encoded, or whose encoding failed.
CramContainer::~CramContainer() { releaseArena(); }

// The data pointers of recs_ lead into these nodes, so the records must not be read afterwards.
// With used and capacity at zero, the next record that has data starts a new node.
void CramContainer::releaseArena()
{
    giveNodes(arena_, arenaSizes_);
    arenaSizes_.clear();
    arenaUsed_ = arenaCap_ = 0;
}

// Copies the record and its bytes, so the caller may reuse b at once. The copy's data lies inside
// a node and must not be freed or enlarged on its own.
void CramContainer::add(const bam1_t* b)
{
    if (sliceBegin_.empty()) newSlice();
    const size_t need = size_t(b->data_len);
    // A record is never split between nodes. With 2,097,000 of 2,097,152 bytes used and 300
    // needed, the last 152 stay empty and a new node begins. A record of 3 MiB gets a node of
    // exactly that size, which is then full, so the next record with data opens another.
    if (arenaUsed_ + need > arenaCap_) {
        arenaCap_ = std::max(need, kArenaNode);
        arena_.push_back(arenaCap_ == kArenaNode ? takeNode() : std::unique_ptr<uint8_t[]>(new uint8_t[arenaCap_]));
        arenaSizes_.push_back(arenaCap_);
        arenaUsed_ = 0;
    }
    uint8_t* p = arena_.back().get() + arenaUsed_;
    if (need) std::memcpy(p, b->data, need);
    arenaUsed_ += need;
    bam1_t c = *b;
    c.data = p;
    // The capacity is the exact length because the bytes after it belong to the next record.
    c.m_data = b->data_len;
    recs_.push_back(c);
}

// After a successful encode the answer comes from the finished slices, since sliceBegin_ has been
// emptied by then; before it, from the slice still being filled.
int CramContainer::lastSliceRecords() const
{
    if (!out.empty()) return out.back().numRecords;
    return sliceBegin_.empty() ? 0 : sliceRecords();
}

// Must be called after the last rebase, because that can change length, landmarks and
// recordCounter, which are all written here.
std::string CramContainer::headerBytes(int version) const
{
    std::string h;
    putLe32(h, static_cast<uint32_t>(length));
    putItf8(h, refSeqId);
    // A container of several references has no single range, so start and span go out as zero
    // beside the id -2.
    putItf8(h, refSeqId == -2 ? 0 : refSeqStart);
    putItf8(h, refSeqId == -2 ? 0 : refSeqSpan);
    putItf8(h, numRecords);
    if (version >= 0x300) {
        putLtf8(h, recordCounter);
    } else {
        putItf8(h, static_cast<int32_t>(recordCounter));
    }
    putLtf8(h, numBases);
    putItf8(h, numBlocks);
    putItf8(h, int32_t(landmarks.size()));
    for (int32_t l : landmarks) putItf8(h, l);
    // The checksum covers every byte written so far, so no field can be added after it.
    if (version >= 0x300) putLe32(h, crc32_update(0, h.data(), h.size()));
    return h;
}

// Numbers the slices from *counter on and leaves the counter past this container's records. It
// needs out and landmarks to match entry by entry, as run leaves them.
void CramContainer::rebase(int64_t* counter, int version)
{
    recordCounter = *counter;
    int32_t shift = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        CramSliceOut& s = out[i];
        // A slice moves by the growth of the headers before it, not of its own, so its landmark is
        // corrected before shift takes in this slice.
        landmarks[i] += shift;
        s.recordCounter = *counter;
        *counter += s.numRecords;
        std::string h = cramSliceHeaderBytes(s, version);
        // The counter's encoded length depends on its value. If the first slice goes from counter
        // 100 to 200, the field grows from one byte to two, the header by one, and each later
        // landmark and the container length move by at least one.
        shift += int32_t(h.size()) - int32_t(s.header.size());
        s.header = std::move(h);
    }
    length += shift;
}

// ==== encoding ==============================================================

namespace {

// Data series numbers, which are also the content ids of their blocks.
enum DS : int {
    // The numbers run on from 11 without gaps, clear of the tag blocks 1 to 9 and the reference
    // block 10. The order matters: RN, QS, IN and SC stand before BF because connect starts at BF,
    // their bytes having been appended to the blocks directly by prepare. A new series that goes
    // through put must come after them.
    DS_RN = 11, DS_QS, DS_IN, DS_SC, DS_BF, DS_CF, DS_AP, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP,
    DS_NF, DS_RL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA, DS_BS, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC, DS_BB,
    DS_QQ, DS_END
};
// Holds the lengths of the BB byte arrays, whose bytes go to the block of DS_BB.
constexpr int kBlockBBLen = 42;
constexpr int kBlockRef = 10;

// Bits of the CF series. A detached record carries its own mate fields; a downstream one carries
// only the number of records up to its mate. A record with neither bit is the second of a linked
// pair, and its mate fields are rebuilt from the first.
constexpr uint8_t CF_QUAL_ARRAY = 1, CF_DETACHED = 2, CF_DOWNSTREAM = 4, CF_NO_SEQ = 8;
// MD and NM fields that go out as ordinary tags.
constexpr uint8_t kKeepMd = 1, kKeepNm = 2;

// Value of an integer tag by its type pointer (c C s S i I).
bool intTagValue(const uint8_t* t, int64_t* v)
{
    switch (t[0]) {
    case 'c': *v = int8_t(t[1]); return true;
    case 'C': *v = t[1]; return true;
    // The value follows a one-byte type and may lie at any address, so it is copied out and not
    // read through a cast pointer.
    case 's': { int16_t x; std::memcpy(&x, t + 1, 2); *v = x; return true; }
    case 'S': { uint16_t x; std::memcpy(&x, t + 1, 2); *v = x; return true; }
    case 'i': { int32_t x; std::memcpy(&x, t + 1, 4); *v = x; return true; }
    case 'I': { uint32_t x; std::memcpy(&x, t + 1, 4); *v = x; return true; }
    default: return false;
    }
}

struct Feature {
    int32_t pos; // 1-based read position
    int32_t code;
    int32_t a, b;
};

// What prepare works out for a record and writeSeries later writes. Features are found by index,
// not by pointer, because the shared vector may move as it grows. b points into the container's
// recs_, so a Prep is of use only until those are cleared.
struct Prep {
    const bam1_t* b;
    int32_t refId, flags, cf, len, apos, rg, mateLine, mateRef, matePos, tlen, aend, mq, mateFlags, tl;
    int32_t featStart, nfeat;
    size_t seqAt; // letters in the slice's scratch bases
};

// Base class: A C G T 0..3 (either case), N 4, anything else 5.
struct Tables {
    uint8_t cls[256];
    uint8_t sub[5][256]; // substitution code by reference code and read letter
    Tables()
    {
        std::memset(cls, 5, sizeof cls);
        const char* acgt = "ACGT";
        for (int i = 0; i < 4; ++i) {
            cls[uint8_t(acgt[i])] = uint8_t(i);
            // Adding 32 turns an ASCII capital into its small letter.
            cls[uint8_t(acgt[i] + 32)] = uint8_t(i);
        }
        cls['N'] = cls['n'] = 4;
        // Rows: read bases in code order for reference A, C, G, T, N.
        static const char rows[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
        std::memset(sub, 0, sizeof sub);
        // The fifth character of a row is the string's zero and is left out. In the row of
        // reference A, "CGTN", a read G stands at index 1, so it gets code 1.
        for (int r = 0; r < 5; ++r)
            for (int k = 0; k < 4; ++k) sub[r][uint8_t(rows[r][k])] = uint8_t(k);
    }
    // N and every other letter outside A, C, G and T share the last row.
    int refCode(uint8_t c) const { return cls[c] < 4 ? cls[c] : 4; }
};
const Tables kTables;

// Tag block of a Z or H value by tag name.
int groupBlock(char a, char b)
{
    // compressionHeader asks this function for the block id it writes into a tag's encoding. Both
    // uses must get the same answer, or a reader looks for the value in the wrong block.
    auto is = [&](const char* n) { return a == n[0] && b == n[1]; };
    if (is("OQ")) return 2;
    if (is("BQ")) return 3;
    if (is("BD")) return 4;
    if (is("BI")) return 5;
    if (is("CQ") || is("Q2") || is("QT") || is("U2")) return 7;
    if (is("BC") || is("CS") || is("E2") || is("R2") || is("RT")) return 8;
    return 9;
}

// Zero means an unknown sub-type, which encodeAux refuses before it multiplies by the size.
int arrayElemSize(char t)
{
    switch (t) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
    }
}

// out needs room for sixteen bytes. A digest of another length counts as a failure.
bool md5Of(const char* data, size_t n, uint8_t* out)
{
    unsigned len = 0;
    return EVP_Digest(data, n, out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// Reference bases of one run of records of a reference, pinned in the cache.
struct RefWindow {
    // The cache that bases came from; release needs it to give them back.
    CramRef* cache = nullptr;
    const char* bases = nullptr;
    int32_t id = -1;
    int64_t start = 1, end = 0; // 1-based, inclusive; bases[0] is position start
    ~RefWindow() { release(); }
    // Gives back the pin that the cache's get took; a second call has no further effect. The id
    // returns to -1 so that run sees a mismatch and fetches again for the next placed record.
    // start and end keep old values, which count for nothing while bases is null.
    void release()
    {
        if (bases && cache) cache->put(bases);
        bases = nullptr;
        id = -1;
    }
};

// Everything the first pass leaves for the second. All slices are prepared before the first one is
// written, so the SliceWork objects of a container exist side by side.
struct SliceWork {
    int begin = 0, end = 0; // records of the container
    std::vector<Prep> recs;
    std::vector<Feature> feats;
    BlockPtr blocks[kCramMetricSlots + 1]; // by content id, 42 included
    // Letters of every read of the slice, sized before the slice is
    // prepared (no per-read growth).
    std::unique_ptr<char[]> seq;
    size_t seqUsed = 0;
    // Maps a read name to the index of an earlier record with it, with records of flag 0x100 in
    // the second map. The keys are views of names in the container's arena, so they hold only
    // while that arena does.
    std::unordered_map<std::string_view, int> mates[2];
    // Start of the previous record, from which prepare counts the AP delta.
    int32_t lastApos = 0;
    int32_t refStart = 0; // where AP deltas start

    // Makes the block on first use, so an empty slot means that the slice has had no use for that
    // id. It throws and never returns null.
    cram_data_block* block(int id)
    {
        if (!blocks[id]) blocks[id].reset(cram_data_block_new(CRAM_EXTERNAL, id));
        if (!blocks[id]) throw std::bad_alloc();
        return blocks[id].get();
    }
};

} // namespace

// Encodes one container, through one call of run. Methods report bad input by returning false with
// the reason in err, and a lack of memory by throwing; encode turns both into an error text.
struct ContainerEncoder {
    const CramEncodeContext& ctx;
    const CramWriteSettings& set;
    CramContainer& c;
    cram_file fd; // per-thread error state and switches for the block layer
    // The thread's series statistics, empty between containers: a container
    // clears only the values it counted, not all DS_END tables.
    cram_stats* stats;
    // True while AP can be written as differences. It holds for the whole container and must be
    // settled before makeCodecs, since the codec, the AP flag in the header and writeSeries all
    // depend on it.
    bool posSorted = true;
    // Upper end of the range given to the AP codec when positions are written as they are.
    int32_t maxApos = 0;
    std::vector<SliceWork> slices;
    std::string dict; // tag dictionary: 3-byte keys, a zero byte per line
    // The transparent hash lets encodeAux look up a view into dict without building a string for
    // each record.
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, int, ViewHash, std::equal_to<>> tagLines;
    // The keys in the order in which compressionHeader writes their encodings; tagSeen keeps a key
    // from being added twice.
    std::vector<uint32_t> tagKeys; // in first-seen order
    std::unordered_map<uint32_t, bool> tagSeen;
    CodecPtr codec[DS_END];
    RefWindow win;
    std::string err;
    std::string mdScratch; // MD as a reader would compute it, one record at a time

    ContainerEncoder(const CramEncodeContext& x, CramContainer& cont) : ctx(x), set(x.set), c(cont)
    {
        // The tables belong to the thread, not to the object. Two encoders alive on one thread
        // would mix their counts, so one must be gone before the next is made.
        thread_local cram_stats threadStats[DS_END];
        stats = threadStats;
        fd.version = set.version;
        fd.level = set.level;
        fd.verbose = set.verbose;
        fd.use_bzip2 = set.use_bzip2;
        fd.use_rans = set.use_rans;
        fd.use_lzma = set.use_lzma;
        win.cache = ctx.cache;
    }
    // Runs on success, on failure and when an exception passes, so the next container on this
    // thread starts from empty counts.
    ~ContainerEncoder()
    {
        for (int ds = 0; ds < DS_END; ++ds) cram_stats_clear(&stats[ds]);
    }
    ContainerEncoder(const ContainerEncoder&) = delete;
    ContainerEncoder& operator=(const ContainerEncoder&) = delete;

    // Keeps the first reason, which is closest to the cause, and returns false so that callers can
    // end with it.
    bool fail(std::string why)
    {
        if (err.empty()) err = std::move(why);
        return false;
    }

    static const char* nameOf(const bam1_t* b) { return b->l_qname > 0 ? bam_qname(b) : "*"; }

    // Version 2.1 has no way to mark a read as stored without bases, so a
    // reader gives it the reference's (or '=' without one); said once a run.
    static void warnNoSeqOnce(const char* name)
    {
        static std::once_flag once;
        std::call_once(once, [name] {
            std::fprintf(stderr,
                         "Warning: CRAM 2.1 cannot store a read without bases; %s and any others like it read back "
                         "with the reference's bases\n",
                         name);
        });
    }

    // ---- reference --------------------------------------------------------

    // Fetches the bases that records [from, to) of the container (all on
    // reference id) need.
    bool fetchRef(int from, int to, int32_t id)
    {
        // The old window is given back first, even when no new one follows.
        win.release();
        if (set.no_ref || id < 0) return true;
        if (size_t(id) >= ctx.refs.size() || ctx.refs[size_t(id)].name.empty())
            return fail(format_message("no reference name for reference id %d", id));
        int64_t lo = INT64_MAX, hi = 0;
        for (int i = from; i < to; ++i) {
            const bam1_t* b = &c.recs_[size_t(i)];
            // The window ends with the run of one reference. The caller passes the end of the
            // container, not of the slice, so one fetch serves several slices as long as the
            // reference stays the same.
            if (b->tid != id) break;
            lo = std::min<int64_t>(lo, int64_t(b->pos) + 1);
            hi = std::max<int64_t>(hi, b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : int64_t(b->pos) + 1);
        }
        const int64_t len = ctx.refs[size_t(id)].length;
        // An alignment may reach past the end of its reference. Its bases beyond the window are
        // then stored by prepare as they are.
        if (len > 0) hi = std::min(hi, len);
        if (lo < 1) lo = 1;
        // The whole run lies past the reference end, say a start of 1200 on a reference of 1000
        // bases. The window keeps its id without bases, so run does not come back here for each
        // record of the run.
        if (hi < lo) {
            win.id = id;
            win.start = lo;
            win.end = lo - 1;
            return true;
        }
        if (!ctx.cache) return fail("cram output requires reference");
        int64_t served = 0;
        const char* name = ctx.refs[size_t(id)].name.c_str();
        const char* bases = nullptr;
        try {
            // The cache takes a 0-based half-open range: positions 100 to 149 are asked for as 99
            // and 149.
            bases = ctx.cache->get(name, lo - 1, hi, false, &served);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        if (!bases) return fail(format_message("Failed to fetch reference bases %s:%lld-%lld", name, (long long)lo, (long long)hi));
        win.bases = bases;
        win.id = id;
        win.start = lo;
        // The cache may serve less than was asked for. That is accepted here, because bases past
        // the window are stored with the read.
        win.end = std::min(hi, served); // served is the exclusive 0-based end
        return true;
    }

    // ---- tags -------------------------------------------------------------

    // keep: kKeepMd / kKeepNm, MD and NM fields stored as they are (the
    // others are left to the reader to compute).
    bool encodeAux(SliceWork& s, Prep& r, uint8_t keep)
    {
        const bam1_t* b = r.b;
        const uint8_t* p = bam_aux(b);
        const uint8_t* end = b->data + b->data_len;
        // The record's keys are added to the dictionary on trial from here; if the same line is
        // already known, they are cut off again.
        const size_t keysAt = dict.size();
        const char* rgValue = nullptr;
        auto bad = [&](const uint8_t* tag, const char* why) {
            return fail(format_message("Failed to encode tag %c%c:%c of read %s: %s", tag[0], tag[1], tag[2],
                                       nameOf(b), why));
        };
        while (p < end) {
            if (end - p < 3) return fail(format_message("Truncated tags in read %s", nameOf(b)));
            const uint8_t* tag = p;
            const char type = char(p[2]);
            p += 3;
            size_t vlen = 0;
            int esz = 0;
            uint32_t count = 0;
            switch (type) {
            case 'A': case 'c': case 'C': vlen = 1; break;
            case 's': case 'S': vlen = 2; break;
            case 'i': case 'I': case 'f': vlen = 4; break;
            case 'Z': case 'H': {
                const void* z = std::memchr(p, 0, size_t(end - p));
                if (!z) return bad(tag, "value without its terminating zero");
                // The terminating zero counts as part of the value and is stored with it.
                vlen = size_t(static_cast<const uint8_t*>(z) - p) + 1;
                break;
            }
            case 'B':
                if (end - p < 5) return bad(tag, "truncated array");
                esz = arrayElemSize(char(p[0]));
                if (!esz) return bad(tag, "unknown array sub-type");
                std::memcpy(&count, p + 1, 4);
                // The product is taken in 64 bits. In 32 bits a count of 0x40000001 with four-byte
                // elements would come to 4 and pass the test.
                if (uint64_t(count) * uint64_t(esz) > uint64_t(end - p - 5)) return bad(tag, "truncated array");
                // The five bytes are the sub-type and the count, which are stored in front of the
                // elements.
                vlen = 5 + size_t(count) * size_t(esz);
                break;
            case 'd': return bad(tag, "type 'd' is not a BAM tag type");
            default: return bad(tag, "unknown tag type");
            }
            if (size_t(end - p) < vlen) return bad(tag, "truncated value");
            const uint8_t* v = p;
            p += vlen;
            // A skipped MD also stays out of the dictionary line, which leaves it for the reader
            // to compute. An MD of another type is stored like an ordinary tag.
            if (tag[0] == 'M' && tag[1] == 'D' && type == 'Z' && !(keep & kKeepMd)) continue;
            if (tag[0] == 'N' && tag[1] == 'M') {
                if (type == 'Z' || type == 'H' || type == 'B') return bad(tag, "NM must be an integer");
                if (!(keep & kKeepNm)) continue;
            }
            // The read group goes out as a number in the RG series and not as a tag, so it gets no
            // key either.
            if (tag[0] == 'R' && tag[1] == 'G' && type == 'Z') {
                rgValue = reinterpret_cast<const char*>(v);
                continue;
            }
            dict.append(reinterpret_cast<const char*>(tag), 3);
            // Packs name and type into 24 bits: XA of type Z becomes 0x58415A. Since the type is
            // part of the key, one tag name stored as c and as i has two keys and two encodings.
            const uint32_t key = uint32_t(tag[0]) << 16 | uint32_t(tag[1]) << 8 | uint8_t(type);
            if (tagSeen.emplace(key, true).second) tagKeys.push_back(key);
            switch (type) {
            case 'Z': case 'H': {
                cram_data_block* blk = s.block(groupBlock(char(tag[0]), char(tag[1])));
                // The value brings its own zero, so a tab follows as the separator between values
                // in the block.
                static const uint8_t tab = 9;
                if (cram_block_append(blk, v, vlen) < 0 || cram_block_append(blk, &tab, 1) < 0) throw std::bad_alloc();
                break;
            }
            case 'B': {
                // These two tags have a block of their own. compressionHeader makes the same test
                // when it writes their encoding, and the two must stay alike.
                const bool own = (tag[0] == 'Z' && tag[1] == 'M') || (tag[0] == 'F' && tag[1] == 'Z');
                cram_data_block* blk = s.block(own ? 6 : 1);
                // An array has no fixed size, so its length goes in front: three elements of type
                // s give 5 + 6 = 11.
                if (cram_itf8_append(blk, uint32_t(vlen)) < 0 || cram_block_append(blk, v, vlen) < 0)
                    throw std::bad_alloc();
                break;
            }
            default:
                // The type fixes the length of these values, so none is stored.
                if (cram_block_append(s.block(1), v, vlen) < 0) throw std::bad_alloc();
            }
        }
        // The zero ends the line. A record without stored tags still makes a line, consisting of
        // the zero alone.
        dict.push_back('\0');
        const std::string_view line = std::string_view(dict).substr(keysAt);
        // Records with the same tags in the same order share a line. Three records with the lines
        // NHC, NHC and an empty one get the numbers 0, 0 and 1. The view leads into dict, so it
        // must not be used after dict changes.
        if (auto it = tagLines.find(line); it != tagLines.end()) {
            r.tl = it->second;
            dict.resize(keysAt);
        } else {
            r.tl = int(tagLines.size());
            tagLines.emplace(std::string(line), r.tl);
        }
        cram_stats_add_value(&stats[DS_TL], r.tl);
        r.rg = -1;
        if (rgValue) {
            auto g = ctx.rg.find(rgValue);
            if (g != ctx.rg.end()) r.rg = g->second;
        }
        return true;
    }

    // ---- features ---------------------------------------------------------

    void addFeature(SliceWork& s, Prep& r, Feature f)
    {
        // Records are prepared one at a time, so the features of one lie together and a start and
        // a count are enough to find them.
        if (r.nfeat == 0) r.featStart = int32_t(s.feats.size());
        // Positions are counted as steps from the previous feature, from 0 at the first: features
        // at 5, 5 and 12 give 5, 0 and 7. writeSeries forms the same steps, and the codec is built
        // from the values counted here, so the two must agree.
        const int32_t prev = r.nfeat ? s.feats.back().pos : 0;
        cram_stats_add_value(&stats[DS_FP], f.pos - prev);
        cram_stats_add_value(&stats[DS_FC], f.code);
        s.feats.push_back(f);
        ++r.nfeat;
    }

    // Stores a base together with its quality, for places where the reference cannot supply it.
    // The quality goes to its block at once, so calls must come in the order of the features.
    void addBase(SliceWork& s, Prep& r, int32_t pos, uint8_t base, uint8_t qual)
    {
        addFeature(s, r, {pos, 'B', base, qual});
        cram_stats_add_value(&stats[DS_BA], base);
        if (cram_block_append(s.block(DS_QS), &qual, 1) < 0) throw std::bad_alloc();
    }

    // Like addBase, but for a quality alone.
    void addQual(SliceWork& s, Prep& r, int32_t pos, uint8_t qual)
    {
        addFeature(s, r, {pos, 'Q', qual, 0});
        if (cram_block_append(s.block(DS_QS), &qual, 1) < 0) throw std::bad_alloc();
    }

    // ---- one record -------------------------------------------------------

    bool prepare(SliceWork& s, int idx)
    {
        Prep& r = s.recs[size_t(idx)];
        const bam1_t* b = r.b;
        r.featStart = 0;
        r.nfeat = 0;
        r.mateLine = 0;
        r.refId = b->tid;
        cram_stats_add_value(&stats[DS_RI], r.refId);
        // A record without a CIGAR is treated as unmapped, which makes the writer store its bases
        // in full. The record's own flag is left alone and still decides the counts of the index
        // rows.
        r.flags = b->flag | (b->n_cigar == 0 ? 4 : 0);
        cram_stats_add_value(&stats[DS_BF], r.flags & 0xFFF);
        const bool v3 = set.version >= 0x300;
        r.cf = CF_QUAL_ARRAY;
        if (v3 && b->l_qseq < 1) r.cf = CF_QUAL_ARRAY | CF_NO_SEQ;
        if (!v3 && b->l_qseq < 1 && b->n_cigar > 0) warnNoSeqOnce(nameOf(b));
        r.len = b->l_qseq;
        c.numBases += r.len;
        r.apos = b->pos + 1;
        if (posSorted) {
            // One step backwards ends differences for the whole container: starts of 100, 130 and
            // 120 count 0 and 30, and then posSorted falls. The values counted until then are not
            // used, since makeCodecs takes the other codec.
            if (r.apos < s.lastApos) {
                posSorted = false;
            } else {
                cram_stats_add_value(&stats[DS_AP], r.apos - s.lastApos);
                s.lastApos = r.apos;
            }
        }
        // Kept up for sorted input too, because a later record or a second reference can still
        // turn differences off.
        maxApos = std::max(maxApos, r.apos);

        // Name, with its zero byte.
        const int nlen = b->l_qname;
        // The length includes the zero byte, so 1 means an empty name.
        if (nlen <= 1) return fail("output empty query name");
        // The name stands at the start of the record's data. Its zero byte is also the stop byte
        // that makeCodecs gives the RN codec.
        if (cram_block_append(s.block(DS_RN), b->data, size_t(nlen)) < 0) throw std::bad_alloc();

        // Bases as letters.
        const uint8_t* packed = bam_seq(b);
        const size_t seqAt = s.seqUsed;
        r.seqAt = seqAt;
        s.seqUsed += size_t(r.len);
        // run has made room for the letters of the whole slice, so this pointer and the offsets
        // kept in Prep and in features hold until the slice is written.
        char* letters = s.seq.get() + seqAt;
        for (int i = 0; i < r.len; ++i) letters[i] = bam_base_letters[bam_base(packed, i)];
        const uint8_t* qual = bam_qual(b);
        const bool haveSeq = r.len > 0;

        int32_t sPos = 0; // read offset
        if (!(r.flags & 4)) {
            int64_t rPos = r.apos - 1; // 0-based reference position
            const uint32_t* cig = bam_cigar(b);
            for (size_t k = 0; k < size_t(b->n_cigar); ++k) {
                const uint32_t op = bam_cigar_op(bam_cigar_word(cig, k));
                const int32_t L = int32_t(bam_cigar_oplen(bam_cigar_word(cig, k)));
                switch (op) {
                case 0: case 7: case 8: { // M = X
                    // Without bases there is nothing to compare. The offsets still advance,
                    // because sPos later gives the read length and rPos the end of the alignment.
                    if (!haveSeq) {
                        sPos += L;
                        rPos += L;
                        break;
                    }
                    if (sPos + L > r.len) return fail(format_message("CIGAR and query sequence are of different length in read %s", nameOf(b)));
                    if (set.no_ref) {
                        // From version 3 on, one feature covers the whole stretch, and its first
                        // number is an offset into the slice's letters, not into the read. Earlier
                        // versions get one feature for each base.
                        if (v3) {
                            addFeature(s, r, {sPos + 1, 'b', int32_t(seqAt) + sPos, L});
                        } else {
                            for (int32_t i = 0; i < L; ++i)
                                addBase(s, r, sPos + i + 1, uint8_t(letters[sPos + i]), qual[sPos + i]);
                        }
                        sPos += L;
                        rPos += L;
                        break;
                    }
                    // Positions with reference bases: [win.start - 1, win.end) 0-based.
                    int32_t cmp = 0;
                    // Number of leading bases of the stretch that the window covers. With a window
                    // of 100 to 149, a 0-based rPos of 140 and a length of 20, it is 9, and the
                    // other 11 bases are stored whole below. A stretch that begins before the
                    // window gets 0.
                    if (win.bases && rPos >= win.start - 1)
                        cmp = int32_t(std::clamp<int64_t>(win.end - rPos, 0, L));
                    const char* ref = cmp ? win.bases + (rPos - (win.start - 1)) : nullptr;
                    for (int32_t i = 0; i < cmp; ++i) {
                        const uint8_t rb = uint8_t(ref[i]), qb = uint8_t(letters[sPos + i]);
                        // A match leaves no trace in the output: the reader takes the base from
                        // the reference.
                        if (rb == qb) continue;
                        const int qc = kTables.cls[qb], rc = kTables.cls[rb];
                        // A substitution code exists for A, C, G and T, and for N against one of
                        // those four. Other letters go out as a base with its quality.
                        if (qc < 4 || (qc == 4 && rc < 4)) {
                            const int code = kTables.sub[kTables.refCode(rb)][qb];
                            addFeature(s, r, {sPos + i + 1, 'X', code, 0});
                            cram_stats_add_value(&stats[DS_BS], code);
                        } else {
                            addBase(s, r, sPos + i + 1, qb, qual[sPos + i]);
                        }
                    }
                    for (int32_t i = cmp; i < L; ++i)
                        addBase(s, r, sPos + i + 1, uint8_t(letters[sPos + i]), qual[sPos + i]);
                    sPos += L;
                    rPos += L;
                    break;
                }
                case 1: { // I
                    if (haveSeq && sPos + L > r.len) return fail(format_message("CIGAR and query sequence are of different length in read %s", nameOf(b)));
                    // A single inserted base goes through the BA series; longer insertions append
                    // their letters to the IN block.
                    if (L == 1) {
                        // N takes the place of a base that the record does not have.
                        const uint8_t base = haveSeq ? uint8_t(letters[sPos]) : uint8_t('N');
                        addFeature(s, r, {sPos + 1, 'i', base, 0});
                        cram_stats_add_value(&stats[DS_BA], base);
                    } else {
                        cram_data_block* in = s.block(DS_IN);
                        addFeature(s, r, {sPos + 1, 'I', L, int32_t(in->byte)});
                        appendBasesOrN(in, haveSeq ? letters + sPos : nullptr, L);
                    }
                    if (set.no_ref && haveSeq)
                        for (int32_t i = 0; i < L; ++i) addQual(s, r, sPos + i + 1, qual[sPos + i]);
                    sPos += L;
                    break;
                }
                case 2: // D
                    // A deletion moves along the reference and not along the read, so a feature
                    // that follows it has the same read position and a step of 0.
                    addFeature(s, r, {sPos + 1, 'D', L, 0});
                    cram_stats_add_value(&stats[DS_DL], L);
                    rPos += L;
                    break;
                case 3: // N
                    addFeature(s, r, {sPos + 1, 'N', L, 0});
                    cram_stats_add_value(&stats[DS_RS], L);
                    rPos += L;
                    break;
                case 4: { // S
                    if (haveSeq && sPos + L > r.len) return fail(format_message("CIGAR and query sequence are of different length in read %s", nameOf(b)));
                    cram_data_block* sc = s.block(DS_SC);
                    addFeature(s, r, {sPos + 1, 'S', L, int32_t(sc->byte)});
                    appendBasesOrN(sc, haveSeq ? letters + sPos : nullptr, L);
                    if (set.no_ref && !(r.cf & CF_QUAL_ARRAY))
                        for (int32_t i = 0; i < L; ++i) addQual(s, r, sPos + i + 1, haveSeq ? qual[sPos + i] : 0xFF);
                    sPos += L;
                    break;
                }
                case 5: // H
                    // Hard clips and padding move neither along the read nor along the reference.
                    addFeature(s, r, {sPos + 1, 'H', L, 0});
                    cram_stats_add_value(&stats[DS_HC], L);
                    break;
                case 6: // P
                    addFeature(s, r, {sPos + 1, 'P', L, 0});
                    cram_stats_add_value(&stats[DS_PD], L);
                    break;
                default: break;
                }
            }
            // The CIGAR must use up the read exactly. The checks above catch one that is too long;
            // this one also catches one that is too short.
            if (haveSeq && sPos != r.len)
                return fail(format_message("CIGAR and query sequence are of different length in read %s", nameOf(b)));
            // The 0-based position after the last base equals the 1-based position of that base:
            // pos 99 with 50M ends at 149.
            r.aend = int32_t(rPos);
            cram_stats_add_value(&stats[DS_FN], r.nfeat);
        } else {
            r.cf |= CF_QUAL_ARRAY;
            r.aend = r.apos;
            // The bases of an unmapped read go out through the BA codec, so each letter must be
            // counted here.
            for (int i = 0; i < r.len; ++i) cram_stats_add_value(&stats[DS_BA], uint8_t(letters[i]));
        }
        if (!encodeAux(s, r, mdNmToKeep(r, letters))) return false;
        // encodeAux sets r.rg, so this count has to come after it.
        cram_stats_add_value(&stats[DS_RG], r.rg);

        // Qualities.
        if (r.cf & CF_QUAL_ARRAY) {
            // The qualities that features added stand in the block before this array. A reader
            // meets them in that order, so the array must follow the CIGAR loop.
            cram_data_block* q = s.block(DS_QS);
            if (!haveSeq) {
                // Without bases the length is what the CIGAR uses up: 50M gives a length of 50 and
                // fifty bytes of 0xFF.
                r.len = sPos;
                if (cram_block_reserve(q, size_t(r.len)) < 0) throw std::bad_alloc();
                std::memset(q->data + q->byte, 0xFF, size_t(r.len));
                // The bytes were written into the block directly, so its position and both sizes
                // have to be brought up to date by hand.
                q->byte += size_t(r.len);
                q->uncomp_size = int32_t(q->byte);
                q->comp_size = q->uncomp_size;
            } else if (cram_block_append(q, qual, size_t(r.len)) < 0) {
                throw std::bad_alloc();
            }
        } else if (!haveSeq) {
            r.len = sPos > 0 ? sPos : r.aend + 1 - r.apos;
        }
        // Counted only now because the length may just have been replaced by that of the CIGAR.
        cram_stats_add_value(&stats[DS_RL], r.len);

        // Mates in the same slice.
        r.mq = b->mapq;
        r.mateRef = b->mtid;
        bool linked = false;
        if (b->flag & 1) {
            auto& map = s.mates[(b->flag & 0x100) ? 1 : 0];
            // The view leaves out the zero byte. It leads into the arena and not into a temporary,
            // so it can serve as a key.
            std::string_view name(bam_qname(b), size_t(nlen - 1));
            auto [it, added] = map.emplace(name, idx);
            if (!added) linked = tryLink(s, it->second, idx);
            // After a link the name points to the later record. That one is not detached, so
            // tryLink turns down a third record of the name.
            if (linked) it->second = idx;
        }
        if (!linked) {
            // Bit 2 says that the mate is unmapped, bit 1 that it is reversed: flag 0x29 gives 3.
            // tryLink reads these fields when a later record has the same name, so they are set
            // even if a link then replaces them.
            r.mateFlags = ((b->flag & 8) ? 2 : 0) | ((b->flag & 0x20) ? 1 : 0);
            r.matePos = b->mpos >= 0 ? b->mpos + 1 : 0;
            r.tlen = b->isize;
            r.cf |= CF_DETACHED;
            cram_stats_add_value(&stats[DS_MF], r.mateFlags);
            cram_stats_add_value(&stats[DS_NP], r.matePos);
            cram_stats_add_value(&stats[DS_TS], r.tlen);
            cram_stats_add_value(&stats[DS_NS], r.mateRef);
        }
        // The last step that settles this record's bits. A later mate can still change them, and
        // tryLink then corrects the count.
        cram_stats_add_value(&stats[DS_CF], r.cf);
        // Counted for mapped records alone, since writeSeries writes MQ for no others.
        if (!(r.flags & 4)) cram_stats_add_value(&stats[DS_MQ], r.mq);
        return true;
    }

    // Which of the record's MD and NM a reader would not rebuild as they
    // are: those are data and must be stored. A reader computes them only
    // for mapped records with bases against reference bases it has.
    uint8_t mdNmToKeep(const Prep& r, const char* letters)
    {
        uint8_t* mdType = nullptr;
        uint8_t* nmType = nullptr;
        bam_find_tag_pair(r.b, "MD", "NM", &mdType, &nmType);
        if (mdType && *mdType != 'Z') mdType = nullptr; // an ordinary tag then
        int64_t nmValue = 0;
        if (nmType && !intTagValue(nmType, &nmValue)) nmType = nullptr; // refused by encodeAux
        if (!mdType && !nmType) return 0;
        const uint8_t present = (mdType ? kKeepMd : 0) | (nmType ? kKeepNm : 0);
        int64_t nm = 0;
        // Where a reader has no way to compute the two fields, whichever of them the record has is
        // stored.
        if (set.no_ref || (r.flags & 4) || r.b->l_qseq < 1 || r.refId < 0 || !readerMdNm(r, letters, &nm))
            return present;
        uint8_t keep = 0;
        // The texts must agree letter for letter. An MD that says the same in another spelling
        // differs and is stored, so it comes back unchanged. The step of one skips the type byte.
        if (mdType && mdScratch != reinterpret_cast<const char*>(mdType + 1)) keep |= kKeepMd;
        if (nmType && nmValue != nm) keep |= kKeepNm;
        return keep;
    }

    // MD (into mdScratch) and NM as a reader computes them from the record's
    // bases and the reference window: a base matches the reference when it
    // is the same letter and not N. False when the record reaches outside
    // the window (past the reference end, say).
    bool readerMdNm(const Prep& r, const char* letters, int64_t* nm)
    {
        // Also refuses the empty window that fetchRef leaves for records past the reference end.
        if (!win.bases || win.id != r.refId) return false;
        std::string& md = mdScratch;
        md.clear();
        int64_t run = 0, edits = 0;
        // Writes the count of matches even when it is 0, which keeps neighbouring letters apart. A
        // read AGGA against the reference ACGT gives 1C1T0 and two edits.
        auto number = [&]() {
            char buf[24];
            const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(run));
            md.append(buf, size_t(n));
            run = 0;
        };
        const uint32_t* cig = bam_cigar(r.b);
        int64_t rPos = r.apos - 1, sPos = 0;
        for (size_t k = 0; k < size_t(r.b->n_cigar); ++k) {
            const uint32_t op = bam_cigar_op(bam_cigar_word(cig, k));
            const int64_t L = bam_cigar_oplen(bam_cigar_word(cig, k));
            switch (op) {
            case 0: case 7: case 8:
                // False makes the caller keep both tags, because no value computed from a part of
                // the alignment could be compared with them.
                if (rPos < win.start - 1 || rPos + L > win.end || sPos + L > r.len) return false;
                for (int64_t i = 0; i < L; ++i) {
                    const char rb = win.bases[rPos + i - (win.start - 1)];
                    if (letters[sPos + i] == rb && rb != 'N') {
                        ++run;
                    } else {
                        number();
                        md += rb;
                        ++edits;
                    }
                }
                rPos += L;
                sPos += L;
                break;
            // Insertions count as edits but leave no mark in MD; the run of matches goes on across
            // them.
            case 1:
                edits += L;
                sPos += L;
                break;
            case 2:
                if (rPos < win.start - 1 || rPos + L > win.end) return false;
                // The run so far, the caret and the deleted letters go out together. A mismatch
                // right after the deletion writes a 0 first, as in 5^AC0T, which keeps its letter
                // apart from the deleted ones.
                number();
                md += '^';
                md.append(win.bases + (rPos - (win.start - 1)), size_t(L));
                edits += L;
                rPos += L;
                break;
            case 3: rPos += L; break;
            case 4: sPos += L; break;
            default: break;
            }
        }
        // MD ends with a number in every case: fifty matches and nothing else give 50.
        number();
        *nm = edits;
        return true;
    }

    // Adds L letters, or L times N when bases is null, and then the zero that the IN and SC codecs
    // use as their stop byte. It writes into the reserved room directly and so updates the sizes
    // itself.
    static void appendBasesOrN(cram_data_block* blk, const char* bases, int32_t L)
    {
        if (cram_block_reserve(blk, size_t(L) + 1) < 0) throw std::bad_alloc();
        if (bases)
            std::memcpy(blk->data + blk->byte, bases, size_t(L));
        else
            std::memset(blk->data + blk->byte, 'N', size_t(L));
        blk->data[blk->byte + size_t(L)] = 0;
        blk->byte += size_t(L) + 1;
        blk->uncomp_size = blk->comp_size = int32_t(blk->byte);
    }

    // Links record idx with the earlier record p of the same name when the
    // reader can rebuild both records' mate fields from each other.
    bool tryLink(SliceWork& s, int p, int idx)
    {
        Prep& P = s.recs[size_t(p)];
        Prep& r = s.recs[size_t(idx)];
        const bam1_t* b = r.b;
        const bam1_t* pb = P.b;
        // A record that already has a link is not detached, so a link joins two records and never
        // a longer chain.
        if (!(P.cf & CF_DETACHED)) return false;
        if ((b->flag | pb->flag) & 0x800) return false;
        // Both must lie on the same reference and each must name the other's as that of its mate.
        if (P.refId != r.refId || pb->mtid != b->tid || b->mtid != pb->tid) return false;
        // Readers rebuild the template length by SAM's rule: leftmost to
        // rightmost mapped base, positive on the leftmost record, 0 with an
        // unmapped one. Which of two that start together is positive is
        // not settled among readers: such pairs keep their own fields.
        if (P.apos == r.apos) return false;
        const int64_t L = std::min(P.apos, r.apos), R = std::max(P.aend, r.aend);
        const bool placed = P.refId >= 0 && !((P.flags | r.flags) & 4);
        // The sign belongs to the later record r. With P at 100 to 149 and r at 300 to 349 the
        // size is 250, so r must carry -250 and P 250; any other value would be lost in a link, so
        // the pair stays detached.
        const int64_t sign = P.apos > r.apos ? 1 : -1;
        const int64_t size = placed ? R - L + 1 : 0;
        if (int64_t(b->isize) != sign * size) return false;
        if ((b->mpos >= 0 ? b->mpos + 1 : 0) != P.apos) return false;
        // Both sides are reduced to true or false before they are compared, since the two bits
        // have different values. The record's mate bit must agree with the state that P will be
        // read back with.
        if (!(b->flag & 8) != !(P.flags & 4)) return false;
        if (!(pb->flag & 0x10) != !(b->flag & 0x20)) return false;
        if (int64_t(P.tlen) != -sign * size) return false;
        if (P.matePos != r.apos) return false;
        if (!(P.mateFlags & 2) != !(r.flags & 4)) return false;
        if (!(P.mateFlags & 1) != !(b->flag & 0x10)) return false;
        // The read side rebuilds the unmapped bit of a record from its CIGAR
        // too; both records must come back with the flags they carry.
        if (!(pb->flag & 8) != !(r.flags & 4)) return false;
        // P was counted as detached. Those values will not be written now, so they are taken back;
        // otherwise the codecs would be fitted to values that do not occur.
        cram_stats_del(&stats[DS_MF], P.mateFlags);
        cram_stats_del(&stats[DS_NP], P.matePos);
        cram_stats_del(&stats[DS_TS], P.tlen);
        cram_stats_del(&stats[DS_NS], P.mateRef);
        cram_stats_del(&stats[DS_CF], P.cf);
        P.cf = (P.cf & ~CF_DETACHED) | CF_DOWNSTREAM;
        cram_stats_add_value(&stats[DS_CF], P.cf);
        // Number of records between the two: neighbours give 0, and records 3 and 7 of the slice
        // give 3.
        P.mateLine = idx - p - 1;
        cram_stats_add_value(&stats[DS_NF], P.mateLine);
        return true;
    }

    // ---- codecs and the compression header -------------------------------

    bool makeCodecs()
    {
        // Every series that writeSeries sends through put must be listed in this method, for put
        // fails without a codec.
        static const int intSeries[] = {DS_BF, DS_CF, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF,
                                        DS_RL, DS_FN, DS_FP, DS_DL, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC};
        for (int ds : intSeries) statCodec(ds, E_INT);
        // These series hold single bytes and are written with putByte, which passes a pointer to
        // one byte and not to an int.
        for (int ds : {DS_FC, DS_BA, DS_BS}) statCodec(ds, E_BYTE);
        if (posSorted) {
            statCodec(DS_AP, E_INT);
        } else {
            // Positions that go up and down are stored with a fixed number of bits for this range.
            // The upper end is at least 1, so the range does not collapse when no record has a
            // position.
            const int32_t range[2] = {0, std::max(maxApos, 1)};
            codec[DS_AP].reset(cram_encoder_new(E_BETA, nullptr, E_INT, range, set.version));
        }
        if (set.version >= 0x300) {
            const int32_t lenId = kBlockBBLen, valId = DS_BB;
            cram_byte_array_len_desc d{E_EXTERNAL, E_EXTERNAL, &lenId, &valId};
            codec[DS_BB].reset(cram_encoder_new(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &d, set.version));
        }
        for (int ds : {DS_SC, DS_IN, DS_RN}) {
            // The zero is the stop byte that prepare and appendBasesOrN put after each value; the
            // second number is the block.
            const int32_t d[2] = {0, ds};
            codec[ds].reset(cram_encoder_new(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, d, set.version));
        }
        const int32_t qs = DS_QS;
        codec[DS_QS].reset(cram_encoder_new(E_EXTERNAL, nullptr, E_BYTE, &qs, set.version));
        return true;
    }

    // Makes a codec for a series with at least one counted value. A value written without having
    // been counted fails in put when the series has no codec, so counts and writes must be kept in
    // step.
    void statCodec(int ds, int vk)
    {
        cram_stats* st = &stats[ds];
        if (st->nsamp == 0) return;
        const int kind = cram_stats_encoding(&fd, st);
        const int32_t id = ds;
        // For an external codec the series number is the block id, which is also the slot that
        // connect attaches.
        codec[ds].reset(cram_encoder_new(kind, st, vk, kind == E_EXTERNAL ? &id : nullptr, set.version));
        if (!codec[ds]) throw std::bad_alloc();
    }

    // Serialises the preservation map, the series codecs and the tag encodings. It depends on the
    // dictionary, the keys and the codecs, so preparation of all slices must be complete.
    std::string compressionHeader()
    {
        const bool v3 = set.version >= 0x300;
        // Preservation map.
        std::string pm;
        int n = 0;
        pm += "TD";
        // The dictionary is a byte array with its length in front, because it contains zeros
        // between its lines.
        putItf8(pm, int32_t(dict.size()));
        pm += dict;
        ++n;
        // RR with 0 tells a reader that it needs no outside reference, which is so when none was
        // used and when the bases are in the slices.
        if (set.no_ref || set.embed_ref) {
            pm += "RR";
            pm.push_back(0);
            ++n;
        }
        pm += "SM";
        // One byte for each reference base, with a two-bit code for each of the four other bases.
        // Binary 00 01 10 11 is 0x1b: the codes follow the order of the rows in Tables, so a
        // change there has to change these bytes too.
        pm.append(5, '\x1b');
        ++n;
        pm += "RN";
        pm.push_back(1);
        ++n;
        pm += "AP";
        // Tells the reader whether AP holds differences or positions; writeSeries branches on the
        // same flag.
        pm.push_back(posSorted ? 1 : 0);
        ++n;

        // Data series map.
        static const struct { const char* key; int ds; } order[] = {
            {"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF},
            {"NS", DS_NS}, {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TL", DS_TL}, {"FN", DS_FN},
            {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN}, {"DL", DS_DL}, {"BA", DS_BA},
            {"BB", DS_BB}, {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS}, {"RI", DS_RI}, {"SC", DS_SC},
            {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC}};
        BlockPtr tmp(cram_data_block_new(CRAM_COMPRESSION_HEADER, 0));
        int ne = 0;
        for (const auto& o : order) {
            cram_codec_rec* cd = codec[o.ds].get();
            // A series without values has no codec and is left out, so entries are counted as they
            // are stored.
            if (!cd) continue;
            if (cd->store(cd, tmp.get(), o.key, set.version) < 0) throw std::bad_alloc();
            ++ne;
        }
        std::string ds(reinterpret_cast<const char*>(tmp->data), tmp->byte);

        // Tag encoding map.
        std::string tm;
        for (uint32_t key : tagKeys) {
            // The same number that encodeAux built from name and type; the encoding that follows
            // must describe how that method laid out the value.
            putItf8(tm, int32_t(key));
            const char a = char(key >> 16), b = char(key >> 8), type = char(key);
            static const char lenOne[] = "\x04\x09\x03\x04\x01\x01\x01\x00\x01\x01\x01";
            static const char lenTwo[] = "\x04\x09\x03\x04\x01\x02\x01\x00\x01\x01\x01";
            static const char lenFour[] = "\x04\x09\x03\x04\x01\x04\x01\x00\x01\x01\x01";
            switch (type) {
            // The strings contain zero bytes, so they are appended with an explicit length.
            case 'A': case 'c': case 'C': tm.append(lenOne, 11); break;
            case 's': case 'S': tm.append(lenTwo, 11); break;
            case 'i': case 'I': case 'f': tm.append(lenFour, 11); break;
            case 'B':
                if ((a == 'Z' && b == 'M') || (a == 'F' && b == 'Z'))
                    tm.append("\x04\x06\x01\x01\x06\x01\x01\x06", 8);
                else
                    tm.append("\x04\x06\x01\x01\x01\x01\x01\x01", 8);
                break;
            default: // Z and H; the tag reader refused every other type
                tm.append("\x05\x02\x09", 3);
                // The block numbers are below 10, so one byte is their complete ITF8 form.
                tm.push_back(char(groupBlock(a, b)));
            }
        }

        std::string body;
        // Each map has its byte size, its entry count and then its entries, and the size includes
        // the count. A map of 100 bytes with 4 entries starts with 101 and 4.
        putItf8(body, int32_t(pm.size()) + itf8Size(n));
        putItf8(body, n);
        body += pm;
        putItf8(body, int32_t(ds.size()) + itf8Size(ne));
        putItf8(body, ne);
        body += ds;
        putItf8(body, int32_t(tm.size()) + itf8Size(int32_t(tagKeys.size())));
        putItf8(body, int32_t(tagKeys.size()));
        body += tm;
        if (set.verbose) std::fprintf(stderr, "Wrote compression block header in %d bytes\n", int(body.size()));

        cram_data_block hb;
        hb.content_type = CRAM_COMPRESSION_HEADER;
        hb.content_id = 0;
        hb.data = reinterpret_cast<uint8_t*>(body.data());
        hb.uncomp_size = hb.comp_size = int32_t(body.size());
        std::string out;
        cramAppendBlock(out, &hb, set.version);
        hb.data = nullptr;
        (void)v3;
        return out;
    }

    // ---- writing the series ----------------------------------------------

    bool put(int ds, int32_t v)
    {
        // A series without a codec makes this false, which ends the encoding of the container and
        // not just of the value.
        cram_codec_rec* cd = codec[ds].get();
        return cd && cd->encode(nullptr, cd, &v, 1) >= 0;
    }
    bool putByte(int ds, uint8_t v)
    {
        cram_codec_rec* cd = codec[ds].get();
        return cd && cd->encode(nullptr, cd, &v, 1) >= 0;
    }

    // The codecs belong to the container and the blocks to a slice, so this must run before each
    // writeSeries. Once run has freed the slice's blocks, the out pointers are stale until the
    // next call.
    void connect(SliceWork& s, cram_data_block* core)
    {
        for (int ds = DS_BF; ds < DS_END; ++ds) {
            cram_codec_rec* cd = codec[ds].get();
            if (!cd) continue;
            switch (cd->kind) {
            case E_EXTERNAL: cd->out = s.block(ds); break;
            case E_BYTE_ARRAY_LEN:
                cd->len_codec->out = s.block(kBlockBBLen);
                cd->val_codec->out = s.block(DS_BB);
                break;
            case E_BYTE_ARRAY_STOP: cd->out = s.block(ds); break;
            // The bit codecs write into one common stream, where the order of the calls alone
            // tells the values apart.
            default: cd->out = core;
            }
        }
    }

    // Writes the counted values record by record. The order of the calls is the order in which a
    // reader takes them, and with codecs sharing the core stream one exchanged pair would garble
    // everything after it.
    bool writeSeries(SliceWork& s, cram_data_block* core, bool multiRef)
    {
        const bool v2 = set.version >= 0x200;
        // run sets refStart just before the call. The first difference is taken from it, and in a
        // sorted slice on a reference it is 0.
        int32_t last = s.refStart;
        for (const Prep& r : s.recs) {
            bool ok = put(DS_BF, r.flags & 0xFFF) && put(DS_CF, r.cf);
            // In a container of one reference the slice header already names it.
            if (v2 && multiRef) ok = ok && put(DS_RI, r.refId);
            ok = ok && put(DS_RL, r.len);
            if (posSorted) {
                ok = ok && put(DS_AP, r.apos - last);
                last = r.apos;
            } else {
                ok = ok && put(DS_AP, r.apos);
            }
            ok = ok && put(DS_RG, r.rg);
            if (r.cf & CF_DETACHED) {
                ok = ok && put(DS_MF, r.mateFlags) && put(DS_NS, r.mateRef) && put(DS_NP, r.matePos) &&
                     put(DS_TS, r.tlen);
            } else if (r.cf & CF_DOWNSTREAM) {
                ok = ok && put(DS_NF, r.mateLine);
            }
            ok = ok && put(DS_TL, r.tl);
            if (r.flags & 4) {
                // An unmapped read has no features, so its letters go out as one run of BA values.
                if (r.len > 0 && !(r.cf & CF_NO_SEQ)) {
                    const char* bases = s.seq.get() + r.seqAt;
                    cram_codec_rec* cd = codec[DS_BA].get();
                    ok = ok && cd && cd->encode(nullptr, cd, bases, r.len) >= 0;
                }
            } else {
                ok = ok && put(DS_FN, r.nfeat);
                int32_t prev = 0;
                // A failed value stops the loop, and the check below reports it for the record.
                for (int32_t k = 0; ok && k < r.nfeat; ++k) {
                    const Feature& f = s.feats[size_t(r.featStart + k)];
                    ok = putByte(DS_FC, uint8_t(f.code)) && put(DS_FP, f.pos - prev);
                    prev = f.pos;
                    switch (f.code) {
                    case 'B': case 'i': ok = ok && putByte(DS_BA, uint8_t(f.a)); break;
                    case 'X': ok = ok && putByte(DS_BS, uint8_t(f.a)); break;
                    case 'D': ok = ok && put(DS_DL, f.a); break;
                    case 'N': ok = ok && put(DS_RS, f.a); break;
                    case 'P': ok = ok && put(DS_PD, f.a); break;
                    case 'H': ok = ok && put(DS_HC, f.a); break;
                    case 'b': {
                        cram_codec_rec* cd = codec[DS_BB].get();
                        ok = ok && cd && cd->encode(nullptr, cd, s.seq.get() + f.a, f.b) >= 0;
                        break;
                    }
                    // prepare has already appended the letters or qualities of these features to
                    // their blocks, so code and position are all that remains to write.
                    case 'I': case 'S': case 'Q': break;
                    default: return fail(format_message("unhandled feature code %c", f.code));
                    }
                }
                ok = ok && put(DS_MQ, r.mq);
            }
            if (!ok) return fail("Failed to encode a data series");
        }
        (void)core;
        return true;
    }


    // ---- block compression ------------------------------------------------

    bool compress(SliceWork& s, cram_data_block* core)
    {
        int32_t full = CRAM_MASK_GZIP | CRAM_MASK_GZIP_RLE;
        if (set.use_bzip2) full |= CRAM_MASK_BZIP2;
        if (set.use_rans) full |= CRAM_MASK_RANS0 | CRAM_MASK_RANS1;
        if (set.use_lzma) full |= CRAM_MASK_LZMA;
        // Up to level 5 the blocks given this mask try rANS, where it is switched on, and the
        // run-length form of gzip, and skip the slower methods.
        const int32_t reduced =
            set.level <= 5 ? full & (CRAM_MASK_RANS0 | CRAM_MASK_RANS1 | CRAM_MASK_GZIP_RLE) : full;
        const int level = set.level;
        // The first call for a block decides its methods and level, and later calls pass it over.
        // That is why the special cases stand before the loop over all ids; moved after it, they
        // would have no effect.
        bool done[kCramMetricSlots] = {};
        auto z = [&](int id, int32_t mask, int lvl) {
            cram_data_block* b = s.blocks[id].get();
            // No block, no data or data already compressed is a success with nothing to do.
            if (!b || b->uncomp_size == 0 || b->method != CRAM_RAW || done[id]) return true;
            done[id] = true;
            return cram_block_compress(&fd, b, &c.metrics[id], mask, lvl) >= 0;
        };
        bool ok = true;
        // The core stream is compressed only above level 5 and when it is larger than 500 bytes.
        if (level > 5 && core->uncomp_size > 500) ok = cram_block_compress(&fd, core, nullptr, CRAM_MASK_GZIP, 1) >= 0;
        ok = ok && z(DS_IN, full, level);
        // At level 1 the qualities get the reduced methods and the tag blocks the full set, while
        // the bases wait for the last loop. From level 2 on, qualities and bases get the full set
        // too.
        if (level == 1) {
            ok = ok && z(DS_QS, reduced, 1);
            for (int id = 1; id <= 9; ++id) ok = ok && z(id, full, 1);
        } else if (level == 2) {
            for (int id : {int(DS_QS), int(DS_BA), int(DS_BB)}) ok = ok && z(id, full, 1);
            for (int id = 1; id <= 9; ++id) ok = ok && z(id, full, 2);
        } else if (level >= 3) {
            for (int id : {int(DS_QS), int(DS_BA), int(DS_BB)}) ok = ok && z(id, full, level);
            for (int id = 1; id <= 9; ++id) ok = ok && z(id, full, level);
        }
        ok = ok && z(DS_RN, full & (CRAM_MASK_GZIP | CRAM_MASK_BZIP2 | CRAM_MASK_LZMA | CRAM_MASK_RANS1),
                     std::min(level, 9));
        ok = ok && z(DS_NS, full, level);
        // Takes what is left. It stops before kCramMetricSlots because done has just that many
        // entries, so a block with that id stays raw.
        for (int id = 1; id < kCramMetricSlots; ++id) ok = ok && z(id, reduced, level);
        if (!ok) return fail("Failed to compress a block");
        return true;
    }

    // ---- the container ----------------------------------------------------

    bool run()
    {
        const int nrec = c.records();
        c.numBases = 0;
        slices.resize(c.sliceBegin_.size());
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i].begin = c.sliceBegin_[i];
            // A slice ends where the next begins, and the last one at the end of the records.
            slices[i].end = i + 1 < slices.size() ? c.sliceBegin_[i + 1] : nrec;
        }
        // Slices with no records (a cut right after a new slice) are dropped.
        slices.erase(std::remove_if(slices.begin(), slices.end(), [](const SliceWork& s) { return s.end <= s.begin; }),
                     slices.end());

        std::vector<int32_t> refIds;
        for (size_t si = 0; si < slices.size(); ++si) {
            SliceWork& s = slices[si];
            const int n = s.end - s.begin;
            // Sized once and not changed during preparation, so references to earlier records, as
            // tryLink uses them, stay valid.
            s.recs.resize(size_t(n));
            s.mates[0].reserve(size_t(n));
            s.feats.reserve(size_t(n) * 4);
            // Room for the slice's bases, qualities, names and tags at once.
            size_t bases = 0, names = 0, aux = 0;
            for (int i = s.begin; i < s.end; ++i) {
                const bam1_t* b = &c.recs_[size_t(i)];
                bases += size_t(std::max(b->l_qseq, 0));
                names += b->l_qname;
                aux += size_t(b->l_aux > 0 ? b->l_aux : 0);
            }
            // The sum is taken over the same lengths by which prepare advances seqUsed, so the
            // letters cannot run past the end.
            s.seq.reset(new char[bases + 1]);
            if (cram_block_reserve(s.block(DS_QS), bases + 1) < 0 || cram_block_reserve(s.block(DS_RN), names + 1) < 0 ||
                cram_block_reserve(s.block(1), aux + 1) < 0)
                throw std::bad_alloc();
            const bam1_t* first = &c.recs_[size_t(s.begin)];
            s.lastApos = first->pos + 1;
            s.refStart = s.lastApos;
            for (int i = 0; i < n; ++i) {
                Prep& r = s.recs[size_t(i)];
                r.b = &c.recs_[size_t(s.begin + i)];
                // Fetches when the reference changes. Input that goes back and forth between
                // references fetches a window at each change.
                if (!set.no_ref && r.b->tid >= 0 && win.id != r.b->tid && !fetchRef(s.begin + i, nrec, r.b->tid))
                    return false;
                if (!prepare(s, i)) return false;
                if (refIds.empty() || std::find(refIds.begin(), refIds.end(), r.refId) == refIds.end())
                    refIds.push_back(r.refId);
            }
        }
        // The second pass asks the cache for the exact range of each slice, so this pin is no
        // longer needed.
        win.release();
        const bool multiRef = refIds.size() > 1;
        // Deltas need one reference per slice to start from.
        if (c.multiSeq || multiRef) posSorted = false;
        if (multiRef && set.verbose) std::fprintf(stderr, "Multi-ref container\n");

        // Stands between the passes: all slices have been counted, and posSorted can no longer
        // change.
        makeCodecs();
        c.out.clear();
        c.numRecords = 0;
        std::string body;
        for (size_t si = 0; si < slices.size(); ++si) {
            SliceWork& s = slices[si];
            if (set.verbose) std::fprintf(stderr, "Encode slice %d\n", int(si));
            CramSliceOut so;
            so.numRecords = int32_t(s.recs.size());
            // The number of the slice's first record, counted from the container's own start;
            // rebase replaces it when that start changes.
            so.recordCounter = c.recordCounter + c.numRecords;
            c.numRecords += so.numRecords;
            const int32_t sliceRef = s.recs.front().refId;
            if (multiRef) {
                so.refId = -2;
            } else {
                so.refId = sliceRef;
                if (sliceRef >= 0) {
                    // Every record, placed unmapped ones too: AP deltas
                    // start at the slice's start.
                    int64_t lo = INT64_MAX, hi = 0;
                    for (const Prep& r : s.recs) {
                        lo = std::min<int64_t>(lo, r.apos);
                        hi = std::max<int64_t>(hi, std::max(r.aend, r.apos));
                    }
                    so.refStart = int32_t(std::max<int64_t>(lo, 0));
                    // Both ends belong to the range: 100 to 349 gives a span of 250.
                    so.refSpan = int32_t(std::max<int64_t>(hi - lo + 1, 0));
                }
            }
            // Index rows: one per run of a reference (one for the slice when
            // it holds one reference), its records counted as a BAM index
            // counts them, by their own unmapped flag.
            const bool oneRow = so.refId >= 0 && !multiRef;
            for (size_t i = 0; i < s.recs.size();) {
                size_t j = i;
                int64_t lo = INT64_MAX, hi = 0;
                int32_t unmapped = 0;
                // With several references a row ends where the reference changes: records on 0, 0,
                // 1 and -1 give three rows. With one reference the slice becomes a single row.
                while (j < s.recs.size() && (oneRow || s.recs[j].refId == s.recs[i].refId)) {
                    lo = std::min<int64_t>(lo, s.recs[j].apos);
                    hi = std::max<int64_t>(hi, s.recs[j].aend);
                    unmapped += (s.recs[j].b->flag & BAM_FUNMAP) != 0;
                    ++j;
                }
                const int32_t id = s.recs[i].refId;
                CramSliceRun run = oneRow   ? CramSliceRun{so.refId, so.refStart, so.refSpan}
                                   : id < 0 ? CramSliceRun{-1, 0, 0}
                                            : CramSliceRun{id, lo, hi - lo + 1};
                run.mapped = int32_t(j - i) - unmapped;
                run.unmapped = unmapped;
                so.runs.push_back(run);
                i = j;
            }

            // Reference MD5 and embedded reference.
            std::string refBases;
            const bool wantRef = so.refId >= 0 && so.refSpan > 0 && !set.no_ref;
            if (wantRef) {
                const cram_ref_entry& e = ctx.refs[size_t(so.refId)];
                int64_t end = int64_t(so.refStart) + so.refSpan - 1;
                // The slice's range may reach past the reference. A start of 900 and a span of 150
                // on 1000 bases are cut to a span of 101, and the index row gets the same value.
                if (e.length > 0 && end > e.length) {
                    end = e.length;
                    so.refSpan = int32_t(end - so.refStart + 1);
                    so.runs.back().span = so.refSpan;
                }
                if (so.refSpan > 0) {
                    int64_t served = 0;
                    const char* bases = nullptr;
                    try {
                        bases = ctx.cache ? ctx.cache->get(e.name.c_str(), so.refStart - 1, end, false, &served) : nullptr;
                    } catch (const std::exception& ex) {
                        return fail(ex.what());
                    }
                    // Unlike fetchRef, this accepts no shorter answer, because the digest must
                    // cover the whole span named in the slice header.
                    if (!bases || served < end) {
                        if (bases) ctx.cache->put(bases);
                        return fail(format_message("Failed to fetch reference bases of %s", e.name.c_str()));
                    }
                    // The bases are copied so that the pin can be given back before the slow work
                    // of writing and compressing.
                    refBases.assign(bases, size_t(so.refSpan));
                    ctx.cache->put(bases);
                    if (set.version >= 0x200 && !md5Of(refBases.data(), refBases.size(), so.md5))
                        return fail("MD5 failed");
                }
            }
            if (set.embed_ref && so.refId != -1 && !refBases.empty()) {
                so.embedRefId = kBlockRef;
                cram_data_block* eb = s.block(kBlockRef);
                if (cram_block_append(eb, refBases.data(), refBases.size()) < 0) throw std::bad_alloc();
            }

            BlockPtr core(cram_data_block_new(CRAM_CORE, 0));
            connect(s, core.get());
            // Must be set before writeSeries, which takes its first position difference from it;
            // the slice header carries the same start.
            s.refStart = so.refId >= 0 && !multiRef ? so.refStart : 0;
            if (!writeSeries(s, core.get(), multiRef)) return false;
            if (!compress(s, core.get())) return false;

            std::string data;
            // The 32 bytes cover what surrounds the data of a block: two bytes, three ITF8 numbers
            // of up to five and a four-byte checksum make 21 at most.
            size_t room = 32 + size_t(core->uncomp_size);
            for (const BlockPtr& b : s.blocks)
                if (b) room += 32 + size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
            data.reserve(room);
            cramAppendBlock(data, core.get(), set.version);
            for (int id = 1; id <= kCramMetricSlots; ++id) {
                cram_data_block* b = s.blocks[id].get();
                // connect also makes blocks that receive no data; those are neither written nor
                // listed.
                if (!b || b->uncomp_size == 0) continue;
                cramAppendBlock(data, b, set.version);
                // Ids are noted in the order in which their blocks are appended, so the list in
                // the header matches the data.
                so.contentIds.push_back(id);
            }
            s.blocks[0].reset();
            // Frees the blocks slice by slice, which keeps the peak memory down when a container
            // has several.
            for (auto& b : s.blocks) b.reset();
            so.header = cramSliceHeaderBytes(so, set.version);
            so.dataSize = int64_t(data.size());
            so.data = std::move(data);
            c.out.push_back(std::move(so));
            s.recs.clear();
            s.recs.shrink_to_fit();
            s.feats.clear();
            s.feats.shrink_to_fit();
        }
        // The records' copies are no longer needed.
        c.recs_.clear();
        c.recs_.shrink_to_fit();
        c.releaseArena();
        // Makes the next add open a new slice.
        c.sliceBegin_.clear();

        c.compHeader = compressionHeader();
        c.compHeaderSize = int64_t(c.compHeader.size());
        int64_t total = c.compHeaderSize;
        c.landmarks.clear();
        c.numBlocks = 1;
        for (const CramSliceOut& so : c.out) {
            // Landmarks count from the start of the compression header. With 500 bytes of it, and
            // a first slice of 20 header bytes and 3000 data bytes, they are 500 and 3520.
            c.landmarks.push_back(int32_t(total));
            total += int64_t(so.header.size()) + so.dataSize;
            // A slice has its header block, its external blocks and the core block; the 1 set
            // before the loop is the compression header.
            c.numBlocks += 1 + int32_t(so.contentIds.size()) + 1;
        }
        c.length = int32_t(total);
        if (multiRef) {
            c.refSeqId = -2;
            c.refSeqStart = c.refSeqSpan = 0;
        } else if (!c.out.empty()) {
            c.refSeqId = c.out[0].refId;
            c.refSeqStart = c.out[0].refStart;
            int64_t end = int64_t(c.refSeqStart) + c.out[0].refSpan;
            // Ends are compared and not spans, since a slice that starts later can end further on
            // even with a shorter span.
            for (const CramSliceOut& so : c.out) end = std::max<int64_t>(end, int64_t(so.refStart) + so.refSpan);
            c.refSeqSpan = int32_t(end - c.refSeqStart);
        }
        return true;
    }
};

// Returns 0, or -1 with the reason in error. Exceptions do not pass beyond this call when they
// derive from std::exception, and on success the finished slices, landmarks and compression header
// are left in the container.
int CramContainer::encode(const CramEncodeContext& ctx)
{
    error.clear();
    if (recs_.empty()) {
        error = "empty container";
        return -1;
    }
    try {
        ContainerEncoder e(ctx, *this);
        if (!e.run()) {
            error = e.err.empty() ? "Failed to encode container" : e.err;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return -1;
    } catch (const std::exception& ex) {
        error = ex.what();
        return -1;
    }
    return 0;
}
