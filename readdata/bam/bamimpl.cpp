#include "readdata/bam/bamimpl.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamIndex.h"

// Records are read and written by copying the little-endian file layout.
static_assert(std::endian::native == std::endian::little, "BAM I/O assumes a little-endian host");

namespace {

constexpr char kMagic[4] = {'B', 'A', 'M', 1};
constexpr int kCoreSize = 32;

// Reads past this size grow the buffer step by step, so a corrupted length
// costs memory only for data that is really there.
constexpr int64_t kGrowStep = 1 << 20;

// Malformed records named one by one; the rest are only counted.
constexpr int64_t kMalformedReported = 10;
// First position past what the BAI binning scheme can place.
constexpr int64_t kMaxBamCoordinate = int64_t(1) << 29;

// Blocks inflated ahead per input handle. Parsing a block's records takes
// longer than inflating it, so a few in flight keep a reader fed; every
// walker has its own handles, and a ring per handle sized for the whole
// pool would only hold memory (128 kB a slot).
constexpr int kReadAheadBlocks = 4;

// Bytes of the aux field at p, or -1 when it is cut short or of an unknown
// type.
int64_t auxFieldSize(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) return -1;
    const uint8_t* v = p + 3;
    const int64_t room = end - v;
    int64_t size;
    switch (p[2]) {
    case 'A':
    case 'c':
    case 'C': size = 1; break;
    case 's':
    case 'S': size = 2; break;
    case 'i':
    case 'I':
    case 'f': size = 4; break;
    case 'd': size = 8; break;
    case 'Z':
    case 'H': {
        const void* nul = std::memchr(v, 0, static_cast<size_t>(room));
        if (!nul) return -1;
        size = static_cast<const uint8_t*>(nul) - v + 1;
        break;
    }
    case 'B': {
        if (room < 5) return -1;
        int64_t elem;
        switch (v[0]) {
        case 'c':
        case 'C': elem = 1; break;
        case 's':
        case 'S': elem = 2; break;
        case 'i':
        case 'I':
        case 'f': elem = 4; break;
        default: return -1;
        }
        uint32_t n;
        std::memcpy(&n, v + 1, 4);
        size = 5 + int64_t(n) * elem;
        break;
    }
    default: return -1;
    }
    return size > room ? -1 : 3 + size;
}

// Whether a record at (tid, pos) may follow one at (prevTid, prevPos):
// placed records by contig and position, unplaced ones (tid -1) last.
bool inCoordinateOrder(int32_t prevTid, int32_t prevPos, int32_t tid, int32_t pos)
{
    if (tid < 0) return true;
    if (prevTid < 0) return false;
    return tid > prevTid || (tid == prevTid && pos >= prevPos);
}

int32_t le32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Exactly n bytes or fewer at end of data / on error.
int64_t readFull(BGZFHandle* s, void* buf, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        int64_t r = s->readSmall(static_cast<char*>(buf) + got, static_cast<size_t>(n - got));
        if (r < 0) return got ? got : -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}

} // namespace

BAMImpl::BAMImpl(std::string path) : BAMHandle(std::move(path), "BAM") {}

BAMImpl::BAMImpl(IOHandle* io, std::string path) : BAMHandle(io, std::move(path), "BAM") {}

BAMImpl::~BAMImpl()
{
    if (malformedDropped_ > kMalformedReported)
        std::fprintf(stderr, "Warning: dropped %lld malformed reads in all from bam file %s\n",
                     static_cast<long long>(malformedDropped_), path_.c_str());
    freeOwnedHeader();
    (void)close();
    delete bgzf_;
    delete io_; // given but never opened
}

void BAMImpl::copyStreamError()
{
    if (bgzf_ && bgzf_->error())
        setError(bgzf_->error(), bgzf_->errorText());
    else if (!errorCode_)
        setError(kCorrupted, "corrupted or truncated");
}

void BAMImpl::freeOwnedHeader()
{
    if (ownsHeader_ && header_) {
        bam_header_destroy(header_);
        std::free(header_);
    }
    header_ = nullptr;
    ownsHeader_ = 0;
}

// ==== open / close ===========================================================

void BAMImpl::open(const char* mode)
{
    if (bgzf_) {
        (void)close();
        delete bgzf_;
        bgzf_ = nullptr;
    }
    IOHandle* inner = io_;
    io_ = nullptr;
    if (!inner) {
        inner = openIOHandle(path_.c_str(), mode);
        if (!inner)
            throw RuntimeError(format_message("Failed to open %s: %s\n", path_.c_str(), std::strerror(errno)));
    }
    bgzf_ = new BGZFHandle(inner, parseBgzfLevel(mode));
    if (bgzf_->error()) {
        std::string text = bgzf_->errorText();
        delete bgzf_;
        bgzf_ = nullptr;
        throw RuntimeError(format_message("Failed to open %s: %s\n", path_.c_str(), text.c_str()));
    }
    if (readAheadPool_ && !bgzf_->isWrite()) bgzf_->setReadAhead(readAheadPool_, kReadAheadBlocks);
}

int BAMImpl::close()
{
    if (!bgzf_) return 0;
    if (bgzf_->close() < 0) {
        setError(bgzf_->error(), bgzf_->errorText());
        return -1;
    }
    delete bgzf_;
    bgzf_ = nullptr;
    return 0;
}

void BAMImpl::abandon()
{
    if (!bgzf_) return;
    (void)bgzf_->abandon();
    delete bgzf_;
    bgzf_ = nullptr;
}

std::unique_ptr<BAMHandle> BAMImpl::clone()
{
    if (!bgzf_) return nullptr;
    IOHandle* d = bgzf_->dup();
    if (!d) throw RuntimeError(format_message("Failed to re-open %s: %s\n", path_.c_str(), bgzf_->errorText()));
    auto c = std::make_unique<BAMImpl>(path_);
    c->bgzf_ = static_cast<BGZFHandle*>(d);
    c->index_ = index_; // shared, not owned
    c->ownsIndex_ = 0;
    // Shared, not owned: records read through the clone are checked against
    // the same contigs.
    c->header_ = header_;
    c->ownsHeader_ = 0;
    c->reference_ = reference_;
    // Every walker reads through a clone: it checks the order as well, or a
    // record out of place would be passed over without a word.
    c->checkOrder_ = checkOrder_;
    c->parentCounters_ = &stats_;
    c->setReadAhead(readAheadPool_);
    return c;
}

void BAMImpl::setReadAhead(thread_coop* pool)
{
    readAheadPool_ = pool;
    if (bgzf_ && !bgzf_->isWrite()) bgzf_->setReadAhead(pool, kReadAheadBlocks);
}

void BAMImpl::prefetch(const std::vector<BamChunk>& chunks)
{
    if (!bgzf_ || !bgzf_->readsAhead()) return;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(chunks.size());
    for (const BamChunk& c : chunks) ranges.emplace_back(c.beg, c.end);
    bgzf_->setReadAheadRanges(ranges);
}

int BAMImpl::setAsync(thread_coop* pool, AsyncOffsetCallback offset_cb, void* user, AsyncMemoryCallback memory_cb)
{
    return bgzf_ ? bgzf_->setAsync(pool, offset_cb, user, memory_cb) : 0;
}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

// ==== header =================================================================

bool BAMImpl::readGrowing(std::vector<char>& buf, int64_t n)
{
    buf.clear();
    int64_t have = 0;
    while (have < n) {
        int64_t step = std::min(n - have, std::max<int64_t>(have, kGrowStep));
        buf.resize(static_cast<size_t>(have + step));
        if (readFull(bgzf_, buf.data() + have, step) != step) return false;
        have += step;
    }
    return true;
}

int BAMImpl::readHeaderInto(bam_header_t** out)
{
    *out = nullptr;
    if (!bgzf_) {
        setError(EBADF, "file is not open");
        return -1;
    }
    if (bgzf_->seek(0, SEEK_SET) < 0) {
        copyStreamError();
        return -1;
    }
    char magic[4];
    int64_t got = readFull(bgzf_, magic, 4);
    if (got < 0 && bgzf_->error()) {
        copyStreamError();
        return -1;
    }
    if (got < 4 || std::memcmp(magic, kMagic, 4) != 0) {
        setError(kInvalidHeader, "Invalid BAM header");
        return -1;
    }
    // After the magic every short read is a truncated header and every
    // impossible count a corrupted one.
    auto fail = [this](bool truncated) {
        if (bgzf_->error())
            copyStreamError();
        else if (truncated)
            setError(kCorrupted, "corrupted or truncated");
        else
            setError(kInvalidHeader, "Invalid BAM header");
        return -1;
    };
    uint8_t word[4];
    if (readFull(bgzf_, word, 4) != 4) return fail(true);
    int32_t l_text = le32(word);
    if (l_text < 0) return fail(false);
    std::vector<char> text;
    if (!readGrowing(text, l_text)) return fail(true);
    if (readFull(bgzf_, word, 4) != 4) return fail(true);
    int32_t n_ref = le32(word);
    if (n_ref < 0) return fail(false);

    std::vector<char*> names;
    std::vector<uint32_t> lens;
    auto freeNames = [&names] {
        for (char* n : names) std::free(n);
    };
    std::vector<char> name;
    for (int32_t i = 0; i < n_ref; ++i) {
        if (readFull(bgzf_, word, 4) != 4) {
            freeNames();
            return fail(true);
        }
        int32_t l_name = le32(word);
        if (l_name < 1) {
            freeNames();
            return fail(false);
        }
        if (!readGrowing(name, l_name) || readFull(bgzf_, word, 4) != 4) {
            freeNames();
            return fail(true);
        }
        // A name ends in its only NUL. A count raised past the list reads the
        // first record as a reference, whose bytes are no such name.
        if (l_name < 2 || std::memchr(name.data(), '\0', static_cast<size_t>(l_name)) != name.data() + l_name - 1) {
            freeNames();
            setError(kInvalidHeader, "its header is damaged: reference " + std::to_string(i + 1) + " of the " +
                                         std::to_string(n_ref) + " it counts has no proper name; the file cannot be read");
            return -1;
        }
        // One byte more than stored, so the name is terminated even when
        // the file's is not.
        auto* s = static_cast<char*>(std::calloc(static_cast<size_t>(l_name) + 1, 1));
        std::memcpy(s, name.data(), static_cast<size_t>(l_name));
        names.push_back(s);
        lens.push_back(static_cast<uint32_t>(le32(word)));
    }

    auto* h = bam_header_new();
    h->n_targets = n_ref;
    if (n_ref > 0) {
        h->target_name = static_cast<char**>(std::calloc(static_cast<size_t>(n_ref), sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(n_ref), sizeof(uint32_t)));
        std::memcpy(h->target_name, names.data(), names.size() * sizeof(char*));
        std::memcpy(h->target_len, lens.data(), lens.size() * sizeof(uint32_t));
    }
    h->l_text = static_cast<uint32_t>(l_text);
    h->text = static_cast<char*>(std::calloc(static_cast<size_t>(l_text) + 1, 1));
    if (l_text) std::memcpy(h->text, text.data(), static_cast<size_t>(l_text));
    *out = h;
    return 0;
}

bool BAMImpl::checkIndexFitsHeader()
{
    auto* bai = dynamic_cast<BamIndex*>(index_);
    if (!bai || !header_ || bai->n_ref == header_->n_targets) return true;
    setError(kIndexMismatch, "its index " + bai->indexFile + " has " + std::to_string(bai->n_ref) +
                                 " contigs but the file has " + std::to_string(header_->n_targets) +
                                 "; rebuild the index");
    return false;
}

bool BAMImpl::checkContigOrder()
{
    const auto* bai = dynamic_cast<const BamIndex*>(index_);
    if (!bai || bai->building || !header_ || indexEndChecked_ == index_) return true;
    const std::vector<int> ids = bai->contigsInFileOrder();
    const size_t late = firstContigOutOfOrder(ids);
    if (late == 0) return true;
    const auto name = [&](int t) { return t < header_->n_targets ? std::string(header_->target_name[t]) : std::to_string(t); };
    setError(kCorrupted, contigsOutOfOrderText(name(ids[late]), name(ids[late - 1])));
    return false;
}

bool BAMImpl::checkIndexEnd()
{
    const auto* bai = dynamic_cast<const BamIndex*>(index_);
    if (!bai || bai->building || !bgzf_ || bgzf_->isWrite() || !header_ || indexEndChecked_ == index_) return true;
    const int64_t back = tell();
    // An index of an earlier, shorter version of the file (or of another
    // file) ends before this file's records do: regions past its end would
    // read as empty and the unplaced records would start in the middle.
    auto [offset, exact] = bai->noCoorOffset(false);
    auto at = static_cast<int64_t>(offset);
    if (exact && at < 0) {
        // No record with a position: the unplaced ones follow the header.
        if (skipHeader() < 0) return false;
        at = tell();
    }
    uint8_t head[4 + kCoreSize];
    int64_t got = bgzf_->seek(at, SEEK_SET) < 0 ? -1 : readFull(bgzf_, head, sizeof head);
    std::string problem;
    if (got < 0 || (got > 0 && got < static_cast<int64_t>(sizeof head))) {
        // A disk or server failure is that, not a verdict on the index.
        if ((bgzf_->error() & BGZFHandle::kIOError) && bgzf_->inner() && bgzf_->inner()->error() != 0) {
            copyStreamError();
            return false;
        }
        problem = "does not belong to it: no record starts where the index says the reads with a position end (" +
                  std::string(bgzf_->error() ? bgzf_->errorText() : "corrupted or truncated") + ")";
    } else if (got > 0) {
        const int32_t tid = le32(head + 4);
        const int32_t pos = le32(head + 8);
        if (tid >= 0 && tid < header_->n_targets && pos >= 0)
            problem = std::string("leaves out the file's reads from ") + header_->target_name[tid] + ':' +
                      std::to_string(int64_t(pos) + 1) +
                      " on (the file grew or was rewritten after it was indexed, or the index is another file's)";
        else if (tid != -1)
            problem = "does not belong to it: no record starts where the index says the reads with a position end";
    }
    if (!problem.empty()) {
        setError(kIndexMismatch, "its index " + bai->indexFile + ' ' + problem + "; rebuild the index");
        return false;
    }
    if (bgzf_->seek(back, SEEK_SET) < 0) {
        copyStreamError();
        return false;
    }
    indexEndChecked_ = index_;
    return true;
}

int BAMImpl::readHeader()
{
    bam_header_t* h = nullptr;
    if (readHeaderInto(&h) < 0) return -1;
    freeOwnedHeader();
    header_ = h;
    ownsHeader_ = 1;
    // A loaded index must describe this file's contigs, and all its records.
    if (!checkIndexFitsHeader() || !checkContigOrder() || !checkIndexEnd()) return -1;
    return 0;
}

int BAMImpl::skipHeader()
{
    bam_header_t* h = nullptr;
    int r = readHeaderInto(&h);
    if (h) {
        bam_header_destroy(h);
        std::free(h);
    }
    return r;
}

int BAMImpl::writeHeader()
{
    if (!bgzf_ || !header_ || (header_->n_targets > 0 && (!header_->target_name || !header_->target_len))) {
        setError(EBADF, bgzf_ ? "no header to write" : "file is not open");
        return -1;
    }
    const bam_header_t* h = header_;
    std::vector<uint8_t> buf;
    auto add = [&buf](const void* p, size_t n) {
        auto* c = static_cast<const uint8_t*>(p);
        buf.insert(buf.end(), c, c + n);
    };
    auto add32 = [&add](uint32_t v) { add(&v, 4); };
    uint32_t l_text = h->text ? h->l_text : 0;
    add(kMagic, 4);
    add32(l_text);
    if (l_text > 0) add(h->text, l_text);
    add32(static_cast<uint32_t>(h->n_targets));
    for (int32_t i = 0; i < h->n_targets; ++i) {
        const char* name = h->target_name[i] ? h->target_name[i] : "";
        size_t len = std::strlen(name) + 1;
        add32(static_cast<uint32_t>(len));
        add(name, len);
        add32(h->target_len[i]);
    }
    if (bgzf_->write(buf.data(), buf.size()) < 0 || bgzf_->flush() < 0) {
        copyStreamError();
        return -1;
    }
    return 0;
}

// ==== records ================================================================

int BAMImpl::read(bam1_t** bp)
{
    if (!bgzf_) {
        setError(EBADF, "file is not open");
        return -1;
    }
    bam1_t* b = *bp;
    if (!b) {
        b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
        *bp = b;
    }
    for (;;) {
        const int64_t start = checkOrder_ ? tell() : -1;
        const int r = readOne(b);
        if (r <= 0) return r;
        const int bad = checkRecord(b);
        if (bad < 0) return -1;
        if (checkOrder_) {
            if (start == nextOffset_ && !inCoordinateOrder(lastTid_, lastPos_, b->tid, b->pos)) {
                std::string prev = "an unplaced record";
                if (lastTid_ >= 0)
                    prev = (header_ ? std::string(header_->target_name[lastTid_]) : "contig " + std::to_string(lastTid_)) +
                           ":" + std::to_string(int64_t(lastPos_) + 1);
                return corrupt(b, kCorrupted, "comes after " + prev + "; the file is not sorted by coordinate");
            }
            nextOffset_ = tell();
            lastTid_ = b->tid;
            lastPos_ = b->pos;
        }
        if (bad == 0) return r;
        // Dropped here, so no writer ever copies it into an output that
        // other tools cannot read.
        if (++malformedDropped_ <= kMalformedReported)
            std::fprintf(stderr, "Warning: dropped malformed read %s%s in bam file %s\n", bam_qname(b),
                         where(b).c_str(), path_.c_str());
    }
}

std::string BAMImpl::where(const bam1_t* b) const
{
    if (b->tid < 0 || !header_ || b->tid >= header_->n_targets) return "";
    return " at " + std::string(header_->target_name[b->tid]) + ":" + std::to_string(int64_t(b->pos) + 1);
}

int BAMImpl::corrupt(const bam1_t* b, int code, const std::string& what, const char* text)
{
    std::fprintf(stderr, "Corrupt bam: read %s%s %s in bam file %s\n", bam_qname(b), where(b).c_str(), what.c_str(),
                 path_.c_str());
    setError(code, text ? text : code == kTidOutOfBound ? "out of bound tid" : "corrupted or truncated");
    return -1;
}

int BAMImpl::checkRecord(const bam1_t* b)
{
    if (header_) {
        const int32_t n = header_->n_targets;
        if (b->tid < -1 || b->tid >= n) {
            std::fprintf(stderr, "Corrupt bam: read %s has out of bound tid %d in bam file %s\n", bam_qname(b), b->tid,
                         path_.c_str());
            setError(kTidOutOfBound, "out of bound tid");
            return -1;
        }
        if (b->mtid < -1 || b->mtid >= n)
            return corrupt(b, kTidOutOfBound, "has out of bound mate tid " + std::to_string(b->mtid));
        if (b->tid >= 0 && (b->pos < 0 || uint32_t(b->pos) >= header_->target_len[b->tid]))
            return corrupt(b, kCorrupted,
                           "has position " + std::to_string(int64_t(b->pos) + 1) + " outside its contig of length " +
                               std::to_string(header_->target_len[b->tid]));
    }

    // CIGAR: an end no index can hold is corruption, whatever the rules say.
    const uint32_t* cigar = bam_cigar(b);
    int64_t qlen = 0, rlen = 0;
    bool unknownOp = false;
    for (int32_t i = 0; i < b->n_cigar; ++i) {
        uint32_t c;
        std::memcpy(&c, cigar + i, 4);
        const uint32_t op = c & 0xf, len = c >> 4;
        if (op > BAM_CBACK) unknownOp = true;
        const uint32_t type = (0x3C1A7u >> (2 * op)) & 3;
        if (type & 1) qlen += len;
        if (type & 2) rlen += len;
    }
    if (int64_t(std::max(b->pos, 0)) + rlen > kMaxBamCoordinate)
        return corrupt(b, kCorrupted, "has a CIGAR reaching past position " + std::to_string(kMaxBamCoordinate));

    // Auxiliary fields must each be whole and of a known type.
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p < end) {
        const int64_t size = auxFieldSize(p, end);
        if (size < 0) {
            std::string tag = end - p >= 2 ? std::string(reinterpret_cast<const char*>(p), 2) : std::string("at its end");
            return corrupt(b, kCorrupted, "has a broken aux field " + tag);
        }
        p += size;
    }

    // The malformed-read rules: an unknown CIGAR operation, or a CIGAR that
    // does not cover the stored bases, marks a record that SAM does not
    // allow and that cannot be used.
    return unknownOp || (b->n_cigar > 0 && b->l_qseq > 0 && qlen != b->l_qseq) ? 1 : 0;
}

int BAMImpl::readOne(bam1_t* b)
{
    uint8_t head[4 + kCoreSize];
    int64_t got = readFull(bgzf_, head, sizeof head);
    if (got == 0) return 0;
    if (got != static_cast<int64_t>(sizeof head)) {
        // A failed read of the stream (a disk or a server) is that error.
        copyStreamError();
        return -1;
    }
    const int32_t block_size = le32(head);
    const uint8_t* c = head + 4;
    b->tid = le32(c);
    b->pos = le32(c + 4);
    const auto bin_mq_nl = static_cast<uint32_t>(le32(c + 8));
    const auto flag_nc = static_cast<uint32_t>(le32(c + 12));
    b->bin = static_cast<uint16_t>(bin_mq_nl >> 16);
    b->mapq = static_cast<uint8_t>(bin_mq_nl >> 8);
    b->l_qname = static_cast<uint8_t>(bin_mq_nl);
    b->flag = static_cast<uint16_t>(flag_nc >> 16);
    b->n_cigar = static_cast<int32_t>(flag_nc & 0xFFFF);
    b->l_qseq = le32(c + 16);
    b->mtid = le32(c + 20);
    b->mpos = le32(c + 24);
    b->isize = le32(c + 28);
    b->end = 0;
    if (b->l_qname < 2) {
        b->data_len = b->l_aux = 0;
        setError(kEmptyQueryName, "empty query name");
        return -1;
    }

    // Every length must fit inside the record before anything is used.
    auto malformed = [&](const char* what) {
        b->data_len = b->l_aux = 0;
        std::fprintf(stderr, "Corrupt bam: record with %s in bam file %s\n", what, path_.c_str());
        setError(kCorrupted, "corrupted or truncated");
        return -1;
    };
    if (block_size <= kCoreSize) return malformed("no data after its fixed fields");
    const int64_t dataLen = int64_t(block_size) - kCoreSize;
    if (b->l_qseq < 0) return malformed("a negative sequence length");
    const int64_t fixed = int64_t(b->l_qname) + 4 * int64_t(b->n_cigar) + (int64_t(b->l_qseq) + 1) / 2 + b->l_qseq;
    if (fixed > dataLen) return malformed("lengths that exceed its size");

    // Read the data, growing the buffer in steps beyond kGrowStep; one spare
    // byte stays zero so that string scans always stop inside the buffer.
    int64_t have = 0;
    while (have < dataLen) {
        int64_t want = dataLen <= kGrowStep ? dataLen : std::min(dataLen, std::max<int64_t>(have * 2, kGrowStep));
        if (!bam_reserve(b, want + 1)) {
            b->data_len = b->l_aux = 0;
            setError(kOutOfMemory, "out of memory");
            return -1;
        }
        if (readFull(bgzf_, b->data + have, want - have) != want - have) {
            b->data_len = b->l_aux = 0;
            copyStreamError();
            return -1;
        }
        have = want;
    }
    b->data[dataLen] = 0;
    b->data_len = static_cast<int32_t>(dataLen);
    b->l_aux = static_cast<int32_t>(dataLen - fixed);
    if (b->data[b->l_qname - 1] != 0) return malformed("an unterminated read name");
    // A CIGAR too long for the count's 16 bits waits in a CG field; every
    // reader of the record sees the real one.
    if (bam_cigar_may_be_placeholder(b)) {
        std::string why;
        if (bam_cigar_from_tag(b, &why) < 0)
            return corrupt(b, kRefusedRecord, why,
                           ("read " + std::string(bam_qname(b)) + " has a CG tag that does not fit its placeholder CIGAR")
                               .c_str());
    }
    b->end = b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;

    return block_size + 4;
}

int BAMImpl::writeRaw(const bam1_t& core, int n, const uint8_t* data)
{
    if (core.n_cigar > kBamMaxFileCigarOps) {
        // The file's count has 16 bits: the CIGAR goes into a CG field.
        bam1_t fileCore;
        if (!bam_cigar_to_tag(core, n, data, &fileCore, longCigarRecord_)) {
            setError(kCorrupted, std::string("read ") + reinterpret_cast<const char*>(data) +
                                     " is too long for the placeholder CIGAR that holds a CIGAR of more than "
                                     "65,535 operations in a BAM record");
            return -1;
        }
        return writeRaw(fileCore, fileCore.data_len, fileCore.data);
    }
    if (core.l_qname < 2) {
        setError(kEmptyQueryName, "output empty query name");
        return -1;
    }
    if (!bgzf_ || n < 0) {
        setError(EBADF, bgzf_ ? "negative record length" : "file is not open");
        return -1;
    }
    if (bgzf_->ensureRoom(static_cast<size_t>(n) + 36) < 0) {
        copyStreamError();
        return -1;
    }
    uint8_t head[36];
    put32(head, static_cast<uint32_t>(n + kCoreSize));
    put32(head + 4, static_cast<uint32_t>(core.tid));
    put32(head + 8, static_cast<uint32_t>(core.pos));
    put32(head + 12, uint32_t(core.bin) << 16 | uint32_t(core.mapq) << 8 | core.l_qname);
    put32(head + 16, uint32_t(core.flag) << 16 | core.n_cigar);
    put32(head + 20, static_cast<uint32_t>(core.l_qseq));
    put32(head + 24, static_cast<uint32_t>(core.mtid));
    put32(head + 28, static_cast<uint32_t>(core.mpos));
    put32(head + 32, static_cast<uint32_t>(core.isize));
    if (bgzf_->write(head, sizeof head) < 0 || (n > 0 && bgzf_->write(data, static_cast<size_t>(n)) < 0)) {
        copyStreamError();
        return -1;
    }
    return n + 36;
}

int BAMImpl::writeRecord(const bam1_t* b) { return writeRaw(*b, b->data_len, b->data); }

// ==== positioning ============================================================

int64_t BAMImpl::tell() { return bgzf_ ? bgzf_->seek(0, SEEK_CUR) : 0; }

int BAMImpl::seek(int64_t offset)
{
    if (!bgzf_ || bgzf_->seek(offset, SEEK_SET) < 0) {
        copyStreamError();
        return -1;
    }
    return 0;
}

int BAMImpl::flush()
{
    if (!bgzf_) return 0;
    if (bgzf_->flush() < 0) {
        copyStreamError();
        return -1;
    }
    return 0;
}

int BAMImpl::seekNoCoor()
{
    auto* bai = dynamic_cast<BamIndex*>(index_);
    if (!bai || !bgzf_) return -1;
    auto [offset, exact] = bai->noCoorOffset(false);
    if (exact && static_cast<int64_t>(offset) < 0) return skipHeader();
    if (!exact) {
        // Walk from the last known chunk to the first unplaced record.
        if (seek(static_cast<int64_t>(offset)) < 0) return -1;
        bam1_t* b = nullptr;
        for (;;) {
            int r = read(&b);
            if (r <= 0 || b->tid < 0) break;
            offset = static_cast<uint64_t>(tell());
        }
        bam_destroy(b);
        if (errorCode_) return -1;
    }
    return seek(static_cast<int64_t>(offset));
}

// ==== index and header attachment ============================================

void BAMImpl::setIndex(BamIndexBase* index)
{
    BAMHandle::setIndex(index);
    indexEndChecked_ = nullptr;
    if (!header_) return;
    bool bad = !contigsFitIndex(header_);
    if (bad)
        throw RuntimeError(
            format_message("Failed to create bam index for BAM file %s, contig length out of range\n", path_.c_str()));
    if (!checkIndexFitsHeader() || !checkContigOrder() || !checkIndexEnd()) {
        if (errorCode_ != kIndexMismatch)
            throw RuntimeError(format_message("Failed to read %s: %s\n", path_.c_str(), errorText_.c_str()));
        throw RuntimeError(format_message("Index of BAM file %s does not match it: %s\n", path_.c_str(),
                                          errorText_.c_str()));
    }
}

void BAMImpl::setHeader(bam_header_t* header)
{
    if (header == header_) return;
    freeOwnedHeader();
    header_ = header;
    ownsHeader_ = 0;
}

int64_t BAMImpl::readCount()
{
    auto* bai = dynamic_cast<BamIndex*>(index_);
    return bai ? bai->readCount() : 0;
}
