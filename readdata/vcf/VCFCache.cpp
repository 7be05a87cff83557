#include "readdata/vcf/VCFCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/StringUtil.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/Tabix.h"
#include "readdata/vcf/VCFCache_internal.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfLineSpan.h"

// Blocks are one malloc each: this header, then the lines back to back,
// each NUL-terminated.
struct VCFCache::Block {
    Block* next;
    uint32_t used;     // bytes of data holding cached lines
    uint32_t capacity; // allocation size minus the header
    uint32_t minPos;   // smallest pos of its events; UINT32_MAX when none
    uint32_t maxEnd;   // largest end of its events; 0 when none

    char* data() { return reinterpret_cast<char*>(this + 1); }
    bool holds(const char* p) { return p >= data() && p < data() + capacity; }
};
static_assert(sizeof(VCFCache::Block) == 24, "block header layout");
static_assert(sizeof(VCFCache::Event) == 56, "events are stored by value");

namespace {

constexpr uint32_t kBlockHeader = sizeof(VCFCache::Block);
// Blocks below this size could not hold a useful line.
constexpr uint32_t kMinBlockSize = 64;
constexpr size_t kEventBytes = sizeof(VCFCache::Event);
// Blocks a clone inflates ahead. Every walker reads each file through a
// clone of its own (a joint genotyper holds inputs x walkers of them), so a
// ring sized for the whole pool (128 kB a slot) would only hold memory.
constexpr int kCloneReadAheadBlocks = 4;

// Free default-size blocks of one thread; freed when the thread ends.
struct BlockPool {
    VCFCache::Block* head = nullptr;
    VCFCache::Block* tail = nullptr;
    uint64_t count = 0;

    ~BlockPool()
    {
        while (head) {
            VCFCache::Block* next = head->next;
            std::free(head);
            head = next;
        }
    }
    void push(VCFCache::Block* b)
    {
        b->next = head;
        head = b;
        if (!tail) tail = b;
        ++count;
    }
    VCFCache::Block* pop()
    {
        VCFCache::Block* b = head;
        if (!b) return nullptr;
        head = b->next;
        if (!head) tail = nullptr;
        --count;
        return b;
    }
};

thread_local BlockPool blockPool;
std::atomic<uint64_t> blocksAllocated{0};
std::mutex statsMutex;

VCFCache::Settings readSettings()
{
    using vcfcache_internal::parseSetting;
    VCFCache::Settings s;
    s.maxRecordSize = parseSetting("MAX_VCF_RECORD_SIZE", std::getenv("MAX_VCF_RECORD_SIZE"), s.maxRecordSize);
    s.defaultBlockSize =
        parseSetting("VCFCACHE_BLOCKSIZE", std::getenv("VCFCACHE_BLOCKSIZE"), s.defaultBlockSize, kMinBlockSize);
    s.minSkip = parseSetting("VCFCACHE_MINSKIP", std::getenv("VCFCACHE_MINSKIP"), s.minSkip);
    s.dumpStat = std::getenv("VCFCACHE_DUMPSTAT") != nullptr;
    return s;
}

// True when the local file index was last written before data (to the
// nanosecond); remote files are not compared.
bool olderThan(const std::string& index, const std::string& data)
{
    if (isRemotePath(data.c_str())) return false;
    struct stat a {}, b {};
    if (::stat(index.c_str(), &a) != 0 || ::stat(data.c_str(), &b) != 0) return false;
    return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// True the first time a path is passed: a file opened by several readers
// of a run is warned about once.
bool firstWarning(const std::string& path)
{
    static std::mutex mutex;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> lock(mutex);
    return seen.insert(path).second;
}

VCFCache::Block* allocBlock(uint32_t size)
{
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    auto* b = static_cast<VCFCache::Block*>(p);
    b->capacity = size - kBlockHeader;
    return b;
}

} // namespace

// ---------------------------------------------------------------- settings

namespace vcfcache_internal {

uint32_t parseSetting(const char* name, const char* text, uint32_t def, uint32_t min)
{
    long long v = 0;
    const SizeText r = parseSizeText(text, v, false);
    if (r == SizeText::bad || v <= 0) return def;
    if (r == SizeText::overflow || static_cast<unsigned long long>(v) > UINT32_MAX || v < min) {
        std::fprintf(stderr, "Warning: %s=%s is out of range (%u to %u); using %u\n", name, text, min, UINT32_MAX,
                     def);
        return def;
    }
    return static_cast<uint32_t>(v);
}

VCFCache::Settings& mutableSettings()
{
    static VCFCache::Settings s = readSettings();
    return s;
}

} // namespace vcfcache_internal

const VCFCache::Settings& VCFCache::settings() { return vcfcache_internal::mutableSettings(); }

// ---------------------------------------------------------------- Event

namespace {

// Bases are case-insensitive; every reader compares them byte for byte, so
// REF and ALT are upper-cased in place once, here. Symbolic alleles and the
// mate of a breakend (inside its brackets) keep their text. Upper-case
// bases and the punctuation of alleles are all below '`': a record without
// a lowercase letter is only scanned, REF and ALT (back to back, up to end,
// ALT's NUL) in one loop.
void upperCaseBases(char* ref, char* alt, const char* end)
{
    bool lower = false;
    for (const char* c = ref; c < end; ++c) lower |= *c >= '`';
    if (!lower) return;
    for (char* c = ref; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    bool mate = false;
    for (char* c = alt; *c; ++c) {
        if (*c == '[' || *c == ']') {
            mate = !mate;
        } else if (*c == ',') {
            mate = false;
        } else if (*c == '<' && !mate) {
            while (c[1] && c[1] != '>' && c[1] != ',') ++c;
        } else if (!mate && *c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
}

} // namespace

int VCFCache::Event::parse(char* text)
{
    line = text;
    char* p = std::strchr(text, '\t');
    if (!p) return -1;
    *p++ = '\0';
    bool known = true;
    if (*p >= '0' && *p <= '9') {
        char* digits = p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p != '\t') return -1;
        // Never a wrapped position: beyond the range records and indexes hold is malformed.
        const int64_t v = parseVcfPos(std::string_view(digits, static_cast<size_t>(p - digits)));
        if (v < 0) return -1;
        pos = v > 0 ? static_cast<uint32_t>(v - 1) : 0; // POS 0 (a telomere) sits at 0, as indexes put it
    } else if (*p == '\t') {
        pos = UINT32_MAX;
        known = false;
    } else {
        return -1;
    }
    *p++ = '\0';
    offsets[0] = static_cast<uint32_t>(p - line);
    count = 1;
    while (count < 8) {
        char* tab = std::strchr(p, '\t');
        if (!tab) break;
        *tab = '\0';
        p = tab + 1;
        offsets[count++] = static_cast<uint32_t>(p - line);
    }
    size_t stop = static_cast<size_t>(p - line) + std::strlen(p) + 1;
    // A CRLF line reads as its LF twin: the CR leaves the last column.
    if (line[stop - 2] == '\r') line[--stop - 1] = '\0';
    if (stop > UINT32_MAX) return -1;
    for (int i = count; i <= 8; ++i) offsets[i] = static_cast<uint32_t>(stop);
    if (count > kAlt) upperCaseBases(line + offsets[kRef], line + offsets[kAlt], line + offsets[kAlt + 1] - 1);

    if (!known) {
        end = UINT32_MAX; // no position: the record sorts last
        return 0;
    }
    // The span rule every index of these files is built with.
    const std::string_view ref = has(kRef) ? std::string_view(column(kRef)) : std::string_view();
    const std::string_view info = has(kInfo) ? std::string_view(column(kInfo)) : std::string_view();
    const int64_t e = vcfRecordEnd(pos, ref, info);
    if (e < 0 || e > UINT32_MAX) return -1;
    end = static_cast<uint32_t>(e);
    return 0;
}

bool VCFCache::Event::atPosZero() const
{
    if (pos != 0) return false;
    // The POS digits sit between the NUL that ends CHROM and the one before ID.
    const char* p = line + offsets[0] - 2;
    while (*p == '0') --p;
    return *p == '\0';
}

void appendEventLine(std::string& out, const VCFCache::Event& e)
{
    out += e.chrom();
    out += '\t';
    if (e.pos != UINT32_MAX) out += std::to_string(e.vcfPos());
    for (int c = 0; c < e.count; ++c) {
        const auto column = static_cast<VCFCache::Event::Column>(c);
        out += '\t';
        out.append(e.column(column), e.length(column));
    }
    out += '\n';
}

// ---------------------------------------------------------------- EventFieldIterator

EventFieldIterator::EventFieldIterator(const VCFCache::Event* e, int s) : event(e), sample(s)
{
    using E = VCFCache::Event;
    if (s < 0) {
        if (!e->has(E::kInfo)) {
            index = -1;
            return;
        }
        key = value = e->column(E::kInfo);
        next();
        return;
    }
    if (!e->has(E::kSamples)) {
        index = -1;
        return;
    }
    key = e->column(E::kFormat);
    value = e->column(E::kSamples);
    const char* tab = std::strchr(value, '\t');
    sampleEnd = tab ? tab : value + std::strlen(value);
    for (int k = 0; k < s; ++k) {
        if (*sampleEnd != '\t') {
            index = -1;
            return;
        }
        value = sampleEnd + 1;
        tab = std::strchr(value, '\t');
        sampleEnd = tab ? tab : value + std::strlen(value);
    }
    next();
}

void EventFieldIterator::next()
{
    if (index < 0) return;
    if (sample < 0) {
        const char* c = value ? value + valueLen : key + keyLen;
        if (*c == '\0' || *c == '\t') {
            index = -1;
            return;
        }
        // The first item starts where the INFO text starts.
        if (index > 0 && *c == ';') ++c;
        const char* stop = std::strchr(c, ';');
        if (!stop) stop = c + std::strlen(c);
        const char* eq = static_cast<const char*>(std::memchr(c, '=', static_cast<size_t>(stop - c)));
        key = c;
        if (eq) {
            keyLen = static_cast<int32_t>(eq - c);
            value = eq + 1;
            valueLen = static_cast<int32_t>(stop - value);
        } else {
            keyLen = static_cast<int32_t>(stop - c);
            value = nullptr;
            valueLen = 0;
        }
        ++index;
        return;
    }
    const char* c = key + keyLen;
    if (*c == '\0' || *c == '\t') {
        index = -1;
        return;
    }
    if (index > 0 && *c == ':') ++c;
    const char* stop = std::strchr(c, ':');
    key = c;
    keyLen = static_cast<int32_t>(stop ? stop - c : static_cast<ptrdiff_t>(std::strlen(c)));
    // The first value starts at the sample's start, even when it is empty.
    const char* v = value + valueLen;
    if (index > 0) {
        pastEnd = pastEnd || v >= sampleEnd || *v != ':';
        if (!pastEnd) ++v;
    } else {
        pastEnd = v >= sampleEnd;
    }
    const char* colon = v < sampleEnd ? static_cast<const char*>(std::memchr(v, ':', static_cast<size_t>(sampleEnd - v)))
                                      : nullptr;
    value = v;
    valueLen = static_cast<int32_t>((colon ? colon : std::max(v, sampleEnd)) - v);
    ++index;
}

// ---------------------------------------------------------------- VCFCache

namespace {

const char* const kIndexSuffixes[] = {".tbi", ".idx", ".csi"};

// path without its last extension when that is one of exts.
std::string withoutExtension(const std::string& path, std::initializer_list<const char*> exts)
{
    for (const char* ext : exts)
        if (const size_t n = std::strlen(ext); path.size() > n && path.ends_with(ext))
            return path.substr(0, path.size() - n);
    return path;
}

// Data that starts as BCF does, compressed or not.
bool startsAsBcf(const char* data, size_t n) { return n >= 3 && std::memcmp(data, "BCF", 3) == 0; }

std::string bcfAdvice(const std::string& path)
{
    const std::string vcf = withoutExtension(path, {".bcf"}) + ".vcf.gz";
    return "it is BCF, which the driver does not read; convert it to a bgzipped VCF" + replacesNote(vcf) +
           ": bcftools view -Oz -o " + shellWord(vcf) + " " + shellWord(path) + " && " + tabixCommand(vcf) +
           ", then give " + shellWord(vcf);
}

} // namespace

std::string missingIndexAdvice(const std::string& path, bool compressed)
{
    const std::string word = shellWord(path);
    if (compressed) return "it has no .tbi index; make one with " + tabixCommand(path);
    return "it has no index; " + bgzipAndIndexAdvice(path);
}

std::string csiOnlyAdvice(const std::string& path)
{
    return "it has only a .csi index, and the driver reads .tbi indexes for VCF; make one with " + tabixCommand(path);
}

VCFCache::VCFCache(const std::string& path, const GenomeIndex::Param& param) : path_(path)
{
    (void)settings();
    errno = 0;
    handle_.reset(openIOHandleByContent(path.c_str()));
    if (!handle_)
        throw RuntimeError(format_message("Failed to open vcf file %s: %s\n", path.c_str(), std::strerror(errno)));
    auto* bgzf = dynamic_cast<BGZFHandle*>(handle_.get());
    char buf[1024];
    const int64_t n = handle_->read(buf, sizeof buf - 1);
    if (n < 0) {
        const std::string advice = unreadableVcfAdvice(path);
        throw RuntimeError(format_message("Failed to read vcf file %s: %s\n", path.c_str(),
                                          advice.empty() ? handle_->errorText() : advice.c_str()));
    }
    if (n == 0) throw RuntimeError(format_message("Empty vcf file %s\n", path.c_str()));
    buf[n] = '\0';
    if (startsAsBcf(buf, static_cast<size_t>(n)))
        throw RuntimeError(
            format_message("Unrecognized format for vcf file %s: %s\n", path.c_str(), bcfAdvice(path).c_str()));
    int major = 0, minor = 0;
    if (std::sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
        throw RuntimeError(format_message("Unrecognized format for vcf file %s\n", path.c_str()));
    if (major != 4)
        throw RuntimeError(format_message("Unsupported format v%d.%d for vcf file %s\n", major, minor, path.c_str()));
    if (!isRemotePath(path.c_str()) &&
        std::none_of(std::begin(kIndexSuffixes), std::end(kIndexSuffixes),
                     [&](const char* s) { return pathExists((path + s).c_str()); }))
        throw RuntimeError(format_message("Failed to load index for %s: %s\n", path.c_str(),
                                          missingIndexAdvice(path, bgzf != nullptr).c_str()));
    // Compressed data is indexed by tabix whatever the file's name, unless
    // a linear index sits beside it.
    std::unique_ptr<GenomeIndex> index = bgzf && !pathExists((path + ".idx").c_str())
                                             ? std::make_unique<Tabix>(param)
                                             : openIndexFor(path.c_str(), param);
    const bool tabix = dynamic_cast<Tabix*>(index.get()) != nullptr;
    if (tabix && !pathExists((path + ".tbi").c_str()) && pathExists((path + ".csi").c_str()))
        throw RuntimeError(
            format_message("Failed to load index for %s: %s\n", path.c_str(), csiOnlyAdvice(path).c_str()));
    if (!index->loadIndices(path.c_str()))
        throw RuntimeError(format_message("Failed to load index for %s\n", path.c_str()));
    genomeIndex_ = std::move(index);
    if (tabix) checkIndexAgainstFile();
    if (bgzf) checkBgzfEnd(path, *bgzf);
}

VCFCache::VCFCache(VCFCache& primary, int)
    : path_(primary.path_), genomeIndex_(primary.genomeIndex_), isClone_(true),
      requireSamples_(primary.requireSamples_), keepTelomeres_(primary.keepTelomeres_), parentStats_(&primary.stats_),
      blockSize_(primary.blockSize_)
{
    errno = 0;
    handle_.reset(primary.handle_->dup());
    if (!handle_)
        throw RuntimeError(format_message("Failed to open vcf file %s: %s\n", path_.c_str(), std::strerror(errno)));
    if (primary.readAhead_) setReadAhead(primary.readAhead_);
}

std::unique_ptr<VCFCache> VCFCache::clone() { return std::unique_ptr<VCFCache>(new VCFCache(*this, 0)); }

VCFCache::~VCFCache()
{
    if (contigIndex_) {
        dropAll();
        loadedStart_ = loadedEnd_ = 0;
        sequential_ = false;
        genomeIndex_->releaseContigIndex(contigIndex_);
        contigIndex_ = nullptr;
    }
    // Read-only: a failed close loses nothing; reading reported its errors.
    if (handle_) (void)handle_->close();
    handle_.reset();
    if (settings().dumpStat) {
        if (isClone_) {
            std::lock_guard<std::mutex> lock(statsMutex);
            Stats& p = *parentStats_;
            p.fills += stats_.fills;
            p.seeks += stats_.seeks;
            p.records += stats_.records;
            p.skipped += stats_.skipped;
            p.dropped += stats_.dropped;
            p.fetched += stats_.fetched;
            p.maxBlocks = std::max(p.maxBlocks, stats_.maxBlocks);
            p.maxBlockSize = std::max(p.maxBlockSize, stats_.maxBlockSize);
        } else {
            std::lock_guard<std::mutex> lock(statsMutex);
            std::fprintf(stderr,
                         "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu "
                         "cbs/cbn/cbz %s\n",
                         static_cast<unsigned long>(stats_.fills), static_cast<unsigned long>(stats_.seeks),
                         static_cast<unsigned long>(stats_.records), static_cast<unsigned long>(stats_.skipped),
                         static_cast<unsigned long>(stats_.dropped), static_cast<unsigned long>(stats_.fetched),
                         static_cast<unsigned long>(std::max<uint64_t>(stats_.maxBlockSize, settings().defaultBlockSize)),
                         static_cast<unsigned long>(stats_.maxBlocks),
                         static_cast<unsigned long>(blocksAllocated.load()), path_.c_str());
        }
    }
    while (head_) {
        Block* next = head_->next;
        std::free(head_);
        head_ = next;
    }
    std::free(pending_);
}

void VCFCache::setContig(const char* name, uint32_t length)
{
    contigLength_ = name ? length : 0;
    GenomeIndex::ContigIndex* p = name ? genomeIndex_->getContigIndex(name) : nullptr;
    if (p != contigIndex_) {
        dropAll();
        GenomeIndex::ContigIndex* old = contigIndex_;
        contigIndex_ = p;
        loadedStart_ = loadedEnd_ = 0;
        sequential_ = false;
        if (old) genomeIndex_->releaseContigIndex(old);
    } else if (p) {
        genomeIndex_->releaseContigIndex(p);
    }
}

void VCFCache::dropAll()
{
    stats_.maxBlocks = std::max<uint64_t>(stats_.maxBlocks, static_cast<uint64_t>(blockCount_));
    if (blockSize_ == 0) {
        if (head_) {
            if (blockPool.tail)
                blockPool.tail->next = head_;
            else
                blockPool.head = head_;
            blockPool.tail = reinterpret_cast<Block*>(reinterpret_cast<char*>(tail_) - offsetof(Block, next));
            blockPool.tail->next = nullptr;
            blockPool.count += static_cast<uint64_t>(blockCount_);
        }
    } else {
        while (head_) {
            Block* next = head_->next;
            releaseBlock(head_);
            head_ = next;
        }
    }
    head_ = nullptr;
    tail_ = &head_;
    blockCount_ = 0;
    for (const Event& e : events_)
        if (e.pos >= loadedEnd_) ++stats_.dropped;
    events_.clear();
    resume_ = -1;
}

VCFCache::Block* VCFCache::newBlock()
{
    Block* b;
    if (blockSize_ != 0) {
        b = allocBlock(blockSize_);
        stats_.maxBlockSize = std::max<uint64_t>(stats_.maxBlockSize, blockSize_);
    } else {
        // Pooled blocks of another size (the setting changed) are not reused.
        const uint32_t size = settings().defaultBlockSize;
        while ((b = blockPool.pop()) != nullptr && b->capacity != size - kBlockHeader) std::free(b);
        if (!b) {
            b = allocBlock(size);
            ++blocksAllocated;
        }
    }
    b->next = nullptr;
    b->used = 0;
    b->minPos = UINT32_MAX;
    b->maxEnd = 0;
    return b;
}

void VCFCache::releaseBlock(Block* b)
{
    if (b->capacity > settings().defaultBlockSize - kBlockHeader || !isClone_)
        std::free(b);
    else
        blockPool.push(b);
}

void VCFCache::appendBlock(Block* b)
{
    b->next = nullptr;
    *tail_ = b;
    tail_ = &b->next;
    ++blockCount_;
}

void VCFCache::load(uint32_t start, uint32_t end)
{
    if (start < loadedStart_) {
        dropAll();
        loadedStart_ = start;
        loadedEnd_ = 0;
        sequential_ = false;
    } else if (start > loadedStart_) {
        stats_.maxBlocks = std::max<uint64_t>(stats_.maxBlocks, static_cast<uint64_t>(blockCount_));
        while (head_ && head_->maxEnd <= start) {
            Block* b = head_;
            head_ = b->next;
            releaseBlock(b);
            --blockCount_;
        }
        if (!head_) {
            tail_ = &head_;
            events_.clear();
        } else {
            // Blocks and events are both in file order: the events of the
            // released blocks are exactly those in front of the new head's.
            while (!events_.empty() && !head_->holds(events_.front().line)) events_.pop_front();
        }
        loadedStart_ = start;
    }
    if (loadedEnd_ >= end) return;
    const bool near = loadedEnd_ != 0 && static_cast<uint64_t>(start) < uint64_t{loadedEnd_} + settings().minSkip;
    fill(near ? loadedEnd_ : start, end, loadedEnd_);
    loadedEnd_ = end;
    if (!events_.empty()) loadedEnd_ = std::max(loadedEnd_, events_.back().pos);
}

void VCFCache::getEvents(uint32_t start, uint32_t end, std::vector<const Event*>& out)
{
    for (const Event& e : events_) {
        if (e.pos >= end) break;
        if (e.end > start) {
            out.push_back(&e);
            ++stats_.fetched;
        }
    }
}

void VCFCache::setCacheBlockSize(int n)
{
    PEL_CHECK(head_ == nullptr, "setCacheBlockSize with blocks held");
    if (n <= 0) {
        blockSize_ = 0;
        return;
    }
    uint64_t size = 2ull << (63 - __builtin_clzll(static_cast<unsigned long long>(n)));
    blockSize_ = size <= settings().defaultBlockSize || size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void VCFCache::setReadAhead(thread_coop* pool)
{
    auto* bgzf = dynamic_cast<BGZFHandle*>(handle_.get());
    if (!bgzf) return;
    bgzf->setReadAhead(pool, isClone_ ? kCloneReadAheadBlocks : 0);
    readAhead_ = pool;
}

bool VCFCache::readsAhead() const
{
    auto* bgzf = dynamic_cast<BGZFHandle*>(handle_.get());
    return bgzf && bgzf->readsAhead();
}

int VCFCache::readAheadBlocks() const
{
    auto* bgzf = dynamic_cast<BGZFHandle*>(handle_.get());
    return bgzf ? bgzf->readAheadBlocks() : 0;
}

int64_t VCFCache::tell() { return handle_->seek(0, SEEK_CUR); }

namespace {

// A VCF read through its index, for the messages that blame the index.
struct IndexedVcf {
    const std::string& path;
    const std::string index;
    IOHandle& in;

    [[noreturn]] void foreign(const char* why) const
    {
        throw RuntimeError(format_message("Index file %s does not belong to %s: %s%s; rebuild the index\n",
                                          index.c_str(), path.c_str(), why,
                                          olderThan(index, path) ? ", and it is older than the file" : ""));
    }

    // atIndexOffset: the handle was last moved to an offset from the index,
    // so a bad offset blames the index.
    [[noreturn]] void readFailed(bool atIndexOffset) const
    {
        // A virtual offset that is no block start, or lies beyond its block's
        // data, came from an index of another file.
        if (atIndexOffset) {
            if (in.error() & BGZFHandle::kHeaderError) foreign("it points inside a compressed block");
            if (auto* bgzf = dynamic_cast<const BGZFHandle*>(&in); bgzf && bgzf->offsetBeyondBlock())
                foreign("it points past the end of a compressed block");
        }
        throw RuntimeError(format_message("Failed to read vcf file %s, %s\n", path.c_str(), in.errorText()));
    }

    void seekTo(int64_t offset) const
    {
        if (in.seek(offset, SEEK_SET) >= 0) return;
        if (auto* bgzf = dynamic_cast<const BGZFHandle*>(&in); bgzf && bgzf->offsetBeyondBlock())
            foreign("it points past the end of a compressed block");
        foreign("it points where the file has no data");
    }
};

} // namespace

void VCFCache::seekTo(int64_t offset)
{
    // Every fill seeks: the index's name is built only when the seek fails.
    if (handle_->seek(offset, SEEK_SET) >= 0) return;
    IndexedVcf{path_, indexPath(), *handle_}.seekTo(offset);
}

void VCFCache::foreignIndex(const char* why) const { IndexedVcf{path_, indexPath(), *handle_}.foreign(why); }

std::string VCFCache::indexPath() const
{
    return path_ + (dynamic_cast<const Tabix*>(genomeIndex_.get()) ? ".tbi" : ".idx");
}

void VCFCache::readFailed(bool atIndexOffset) const
{
    IndexedVcf{path_, indexPath(), *handle_}.readFailed(atIndexOffset);
}

void VCFCache::checkIndexAgainstFile() { checkTabixListsFile(path_, *genomeIndex_, *handle_); }

void checkTabixListsFile(const std::string& path, const GenomeIndex& index, IOHandle& in)
{
    // Where the last record the index lists ends; -1 when it lists none.
    int64_t end = -1;
    for (const auto& [name, ci] : index.contigMap)
        if (ci && ci->count > 0) end = std::max(end, ci->last);
    // Probed through a second handle, so that the first keeps the block of
    // the header for the header reads that follow opening.
    IOHandlePtr probe(in.dup());
    if (!probe) throw RuntimeError(format_message("Failed to open vcf file %s: %s\n", path.c_str(), in.errorText()));
    const IndexedVcf file{path, path + ".tbi", *probe};
    const int64_t bytes = probe->size();
    if (end >= 0 && bytes >= 0 && (end >> 16) > bytes) {
        // A file that still ends with its end-of-file block was not cut.
        auto* bgzf = dynamic_cast<BGZFHandle*>(probe.get());
        if (bgzf && bgzf->checkEOF()) file.foreign("it points past the end of the file");
        throw RuntimeError(format_message("Truncated vcf file %s\n", path.c_str()));
    }
    // An index made before records were appended (on the last contig or a
    // new one) lists only the old ones, and every read through it would
    // miss the rest: no record may start at or after the end of the last
    // one it lists. Reading from the start of that end's block also lets a
    // last line that lost its newline (the end beyond the block's data) be
    // reported by the reads, as truncation.
    const bool compressed = dynamic_cast<BGZFHandle*>(probe.get()) != nullptr;
    file.seekTo(end < 0 ? 0 : compressed ? (end >> 16) << 16 : end);
    char buf[4096];
    bool lineStart = true;
    for (;;) {
        const int64_t at = probe->seek(0, SEEK_CUR);
        const int64_t got = probe->read_until(buf, sizeof buf, '\n');
        if (got < 0) file.readFailed(end >= 0);
        if (got == 0) break;
        if (lineStart && at >= end && buf[0] != '#' && buf[0] != '\n' && buf[0] != '\r')
            file.foreign(end < 0 ? "it lists no records, but the file has some"
                                 : "the file has records after the last one it lists");
        lineStart = buf[got - 1] == '\n';
    }
    (void)probe->close(); // read-only: nothing to lose
    if (olderThan(file.index, path) && firstWarning(file.index))
        std::fprintf(stderr, "Warning: index file %s is older than %s; rebuild the index if the file was rewritten\n",
                     file.index.c_str(), path.c_str());
}

void VCFCache::fill(uint32_t start, uint32_t end, uint32_t previousEnd)
{
    if (!contigIndex_) return;
    ++stats_.fills;
    ranges_.clear();
    // True until the first line read after a seek by the index: a line that
    // cannot be one of this contig's records there means the index does
    // not belong to the file.
    bool afterQuery = false;
    if (start == previousEnd && sequential_) {
        // Whole-file operations may have moved the handle in between.
        const int64_t here = tell();
        const int64_t at = resume_ >= 0 ? resume_ : here;
        if (here != at) seekTo(at);
        ranges_.push_back(GenomeIndex::Chunk{at, contigIndex_->last});
    } else {
        // Events the caller may still hold survive a jump forward: read on
        // from behind them instead of dropping and reading them again.
        const int64_t keepFrom = events_.empty() ? -1 : resume_;
        if (keepFrom < 0) dropAll();
        sequential_ = false;
        if (!contigIndex_->query(start, end, ranges_)) return;
        if (keepFrom >= 0) {
            auto past = std::find_if(ranges_.begin(), ranges_.end(),
                                     [&](const GenomeIndex::Chunk& c) { return c.end > keepFrom; });
            ranges_.erase(ranges_.begin(), past);
            if (ranges_.empty()) return;
            ranges_.front().begin = std::max(ranges_.front().begin, keepFrom);
        }
        if (readAhead_) {
            std::vector<std::pair<uint64_t, uint64_t>> ahead;
            ahead.emplace_back(static_cast<uint64_t>(ranges_.front().begin), static_cast<uint64_t>(contigIndex_->last));
            static_cast<BGZFHandle*>(handle_.get())->setReadAheadRanges(ahead);
        }
        seekTo(ranges_.front().begin);
        ++stats_.seeks;
        afterQuery = true;
    }
    if (start >= end) return;

    const bool compressed = dynamic_cast<BGZFHandle*>(handle_.get()) != nullptr;
    const uint32_t maxRecord = settings().maxRecordSize;
    const uint64_t maxBlock = blockForLine(maxRecord);
    const std::string& contig = contigIndex_->name;
    size_t ri = 0;
    int64_t pos = ranges_.front().begin;
    Block* fromCache = head_ ? reinterpret_cast<Block*>(reinterpret_cast<char*>(tail_) - offsetof(Block, next))
                             : nullptr;
    if (pending_) { // left by a fill that failed
        releaseBlock(pending_);
        pending_ = nullptr;
    }
    Block* b = fromCache;
    if (!b) b = pending_ = newBlock();
    // Leaves b: kept in the cache when it holds events, else released.
    auto finish = [&](Block* done) {
        if (done == fromCache) return;
        pending_ = nullptr;
        if (done->used > 0)
            appendBlock(done);
        else
            releaseBlock(done);
    };

    for (;;) {
        // Move on to the range that holds pos.
        if (pos >= ranges_[ri].end) {
            while (ri < ranges_.size() && ranges_[ri].end <= pos) ++ri;
            if (ri == ranges_.size()) break;
            if (pos < ranges_[ri].begin) {
                seekTo(ranges_[ri].begin);
                ++stats_.seeks;
                pos = ranges_[ri].begin;
                afterQuery = true;
            }
        }
        const int64_t lineStart = pos;
        // Read one line, moving it to a new (and if need be larger) block
        // when it does not fit.
        uint32_t len = 0;
        bool ended = false; // its newline was read
        for (;;) {
            if (b->capacity <= b->used + len + 1) {
                // The line does not fit: move it to a new block, doubling the
                // block size when it alone filled this one.
                if (b->used == 0) {
                    const uint64_t size = blockSize_ ? blockSize_ : settings().defaultBlockSize;
                    if (size >= maxBlock) refuseLongLine(b->data(), len, false);
                    blockSize_ = static_cast<uint32_t>(std::min(maxBlock, 2 * size));
                }
                Block* nb = newBlock();
                std::memcpy(nb->data(), b->data() + b->used, len);
                if (b != fromCache) {
                    pending_ = nullptr;
                    if (b->used > 0)
                        appendBlock(b);
                    else
                        releaseBlock(b);
                }
                b = pending_ = nb;
                continue;
            }
            // One byte stays free: the NUL of a last line without its newline.
            const uint32_t room = b->capacity - b->used - len - 1;
            const int64_t got = handle_->read_until(b->data() + b->used + len, room, '\n');
            if (got < 0) readFailed(afterQuery);
            len += static_cast<uint32_t>(got);
            if (got > 0 && b->data()[b->used + len - 1] == '\n') {
                ended = true;
                break;
            }
            if (static_cast<uint64_t>(got) < room) break; // the end of the data
        }
        // Where the index says records end: data that stops before it was cut.
        const int64_t after = compressed ? tell() : pos + len;
        if (len == 0) {
            if (pos < ranges_[ri].end) throw RuntimeError(format_message("Truncated vcf file %s\n", path_.c_str()));
            break;
        }
        if (!ended) {
            // The file's last line without its newline is a whole record,
            // unless the index places its end further than the newline it
            // lacks would.
            if (after + (compressed ? 0 : 1) < ranges_[ri].end)
                throw RuntimeError(format_message("Truncated vcf file %s\n", path_.c_str()));
            ++len;
        }

        char* text = b->data() + b->used;
        text[len - 1] = '\0';
        if (len - 1 > maxRecord) refuseLongLine(text, len - 1, true);
        pos = after;
        if (text[0] == '#') continue;
        ++stats_.records;
        Event e;
        if (e.parse(text) < 0) {
            // A line of another contig where the index points (the tab
            // after CHROM is cut by now) means the index is not this file's.
            if (afterQuery && contig != text) foreignIndex(("its records of " + contig + " are not there").c_str());
            throw RuntimeError(format_message("Corrupted vcf file %s\n", path_.c_str()));
        }
        if (contig != e.line) foreignIndex(("its records of " + contig + " are not there").c_str());
        afterQuery = false;
        checkRecord(e);
        if (sequential_) {
            if (e.pos < lastPos_) throw RuntimeError(format_message("Unsorted vcf file %s\n", path_.c_str()));
        } else {
            if (e.pos >= end) {
                ++stats_.dropped;
                break;
            }
            // From the first record on, the file is read straight through.
            ranges_.assign(1, GenomeIndex::Chunk{lineStart, contigIndex_->last});
            ri = 0;
            sequential_ = true;
        }
        lastPos_ = e.pos;
        resume_ = pos;
        if (!keepTelomeres_ && isTelomere(e)) continue;
        if (e.end <= loadedStart_) {
            ++stats_.skipped;
            continue;
        }
        b->minPos = std::min(b->minPos, e.pos);
        b->maxEnd = std::max(b->maxEnd, e.end);
        events_.push_back(e);
        b->used += len;
        if (e.pos >= end) break;
    }
    finish(b);
}

void VCFCache::checkRecord(const Event& e) const
{
    // Columns after POS: ID to INFO, then FORMAT and the samples.
    const int need = requireSamples_ ? Event::kSamples + 1 : Event::kInfo + 1;
    const long long pos = e.pos == UINT32_MAX ? 0 : static_cast<long long>(e.pos) + 1;
    if (e.count < need)
        throw RuntimeError(format_message("Corrupted vcf file %s: the record at %s:%lld has %d columns, fewer than "
                                          "the %d %s\n",
                                          path_.c_str(), e.chrom(), pos, e.count + 2, need + 2,
                                          requireSamples_ ? "a record with samples needs" : "every record needs"));
    // POS length + 1 is the contig's end telomere, one base wide; nothing
    // may lie or reach beyond it.
    if (contigLength_ > 0 && e.pos != UINT32_MAX &&
        (e.pos > contigLength_ || (e.pos == contigLength_ && e.end > contigLength_ + 1)))
        throw RuntimeError(format_message("Corrupted vcf file %s: the record at %s:%lld is outside its contig of "
                                          "length %u\n",
                                          path_.c_str(), e.chrom(), pos, contigLength_));
}

uint64_t VCFCache::blockForLine(uint32_t length)
{
    // The line, its NUL and the byte a read keeps free, after the header.
    return std::min<uint64_t>(uint64_t{length} + 2 + kBlockHeader, UINT32_MAX);
}

void VCFCache::refuseLongLine(const char* text, uint64_t have, bool whole)
{
    // The record's place from its first columns, its length from reading on.
    std::string place;
    const char* stop = text + have;
    const char* tab = static_cast<const char*>(std::memchr(text, '\t', have));
    if (tab) {
        const char* digits = tab + 1;
        const char* p = digits;
        while (p < stop && *p >= '0' && *p <= '9') ++p;
        if (p > digits && p < stop && *p == '\t')
            place = " the record at " + std::string(text, tab) + ":" + std::string(digits, p) + " is";
    }
    if (place.empty()) place = " a line is";
    uint64_t length = have;
    if (!whole) {
        std::vector<char> scratch(1 << 16);
        for (;;) {
            const int64_t got = handle_->read_until(scratch.data(), scratch.size(), '\n');
            if (got < 0) readFailed(false);
            if (got == 0) break;
            length += static_cast<uint64_t>(got);
            if (scratch[static_cast<size_t>(got) - 1] == '\n') {
                --length;
                break;
            }
        }
    }
    throw RuntimeError(format_message("Cannot handle vcf lines longer than %u in file %s:%s %llu bytes long; set "
                                      "MAX_VCF_RECORD_SIZE=%llu (or more) and run again\n",
                                      settings().maxRecordSize, path_.c_str(), place.c_str(),
                                      static_cast<unsigned long long>(length),
                                      static_cast<unsigned long long>(length)));
}

// ---------------------------------------------------------------- whole-file operations

bool VCFCache::isTelomere(const Event& e) const { return isTelomereRow(e, contigLength_); }

bool VCFCache::readHeader(VCFHeader& header)
{
    const int64_t at = tell();
    seekTo(0);
    const bool ok = header.read(handle_.get()) || header.sitesOnly();
    if (handle_->seek(at, SEEK_SET) < 0)
        throw RuntimeError(format_message("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->errorText()));
    return ok;
}

const VCFCache::Event* VCFCache::readHeaderAndFirstEvent(VCFHeader& header, std::vector<char>& buffer)
{
    const int64_t at = tell();
    auto back = [&] {
        if (handle_->seek(at, SEEK_SET) < 0)
            throw RuntimeError(
                format_message("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->errorText()));
    };
    seekTo(0);
    (void)header.read(handle_.get());
    const uint32_t maxRecord = settings().maxRecordSize;
    // The event, then the longest line with its NUL and the byte that shows
    // a line goes on.
    const uint64_t most = kEventBytes + uint64_t{maxRecord} + 2;
    uint64_t a = std::min<uint64_t>(std::max<uint64_t>(settings().defaultBlockSize, 2 * kEventBytes), most);
    for (;;) {
        buffer.resize(a);
        const int64_t lineStart = tell();
        const size_t room = a - kEventBytes - 1;
        char* text = buffer.data() + kEventBytes;
        const int64_t got = handle_->read_until(text, room, '\n');
        if (got < 0)
            throw RuntimeError(format_message("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->errorText()));
        if (got == 0) {
            back();
            return nullptr;
        }
        const bool ended = text[got - 1] == '\n';
        if (!ended && static_cast<size_t>(got) == room) {
            // Longer than the buffer: read it again into a larger one.
            if (a >= most) refuseLongLine(text, static_cast<uint64_t>(got), false);
            seekTo(lineStart);
            a = std::min(most, 2 * a);
            continue;
        }
        // A line without its newline is the file's last, and whole.
        const size_t len = ended ? static_cast<size_t>(got) - 1 : static_cast<size_t>(got);
        text[len] = '\0';
        if (len > maxRecord) refuseLongLine(text, len, true);
        if (text[0] == '#') continue;
        auto* e = new (buffer.data()) Event;
        if (e->parse(text) < 0) throw RuntimeError(format_message("Corrupted vcf file %s\n", path_.c_str()));
        checkRecord(*e);
        back();
        return e;
    }
}

namespace {

// The header's contig group that best matches names: the one with most
// names in it; ties and no match go to the first group by assembly name.
const std::vector<Contig>* chooseGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                       const std::vector<Contig>& names)
{
    if (groups.empty()) return nullptr;
    if (groups.size() == 1) return &groups.begin()->second;
    const std::vector<Contig>* best = &groups.begin()->second;
    size_t bestCount = 0;
    // A set, not a scan per name: a draft assembly lists many thousand contigs.
    std::unordered_set<std::string_view> known;
    for (const Contig& x : names) known.insert(x.name);
    for (const auto& [assembly, list] : groups) {
        size_t n = 0;
        for (const Contig& c : list) n += known.count(c.name);
        if (n > bestCount) {
            best = &list;
            bestCount = n;
        }
    }
    return best;
}

} // namespace

const std::vector<Contig>& VCFCache::getContigs()
{
    std::vector<Contig>& list = genomeIndex_->contigs;
    if (isClone_ || list.empty() || list.front().length != 0) return list;
    VCFHeader header;
    (void)readHeader(header);
    const auto groups = header.getContigs();
    const std::vector<Contig>* group = chooseGroup(groups, list);
    if (!group) return list;
    std::unordered_map<std::string_view, uint32_t> lengths;
    for (const Contig& h : *group) lengths.emplace(h.name, h.length);
    std::vector<Contig> updated = list;
    for (Contig& c : updated)
        if (auto it = lengths.find(c.name); it != lengths.end()) c.length = it->second;
    genomeIndex_->setContigs(updated);
    return genomeIndex_->contigs;
}

bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                                  const std::map<std::string, int>& byName, bool strict)
{
    const auto groups = header.getContigs();
    const std::vector<Contig>* group = chooseGroup(groups, genomeIndex_->contigs);
    auto inReference = [&](const char* name) {
        auto it = byName.find(name);
        return it != byName.end() && it->second >= 0 && static_cast<size_t>(it->second) < refContigs.size();
    };
    bool ok = true;
    // The index lists the contigs holding records: strict refuses any the
    // reference lacks, listed in the header or not; without contig lines
    // they are the file's contigs.
    size_t indexMatches = 0;
    for (const Contig& c : genomeIndex_->contigs) {
        if (inReference(c.name)) {
            ++indexMatches;
        } else if (strict) {
            std::fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                         path_.c_str());
            ok = false;
        }
    }
    if (!group) {
        if (indexMatches == 0 && !genomeIndex_->contigs.empty()) {
            std::fprintf(stderr, "Contigs in the vcf file %s do not match any contigs in the reference\n",
                         path_.c_str());
            ok = false;
        }
        return ok;
    }
    size_t matches = 0;
    for (const Contig& c : *group) {
        auto it = byName.find(c.name);
        // A declared contig without records (a decoy of a population
        // file) loses nothing; one with records was refused above.
        if (!inReference(c.name)) continue;
        const Contig& r = refContigs[static_cast<size_t>(it->second)];
        if (c.length == static_cast<uint32_t>(-1) || (c.start == r.start && c.length == r.length)) {
            ++matches;
        } else {
            std::fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                         path_.c_str());
            ok = false;
        }
    }
    // A file of another genome would give nothing, and the run would end
    // in an empty success.
    if (matches == 0 && !group->empty()) {
        std::fprintf(stderr, "Contigs in the vcf file %s do not match any contigs in the reference\n", path_.c_str());
        ok = false;
    }
    return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& byName,
                            bool strict)
{
    VCFHeader header;
    (void)readHeader(header);
    return checkHeaderContigs(header, refContigs, byName, strict);
}

std::string unreadableVcfAdvice(const std::string& path)
{
    const Compression kind = fileCompression(path.c_str());
    if (kind == Compression::kGzip) {
        const std::string why = "it is compressed with gzip, not bgzip, so it cannot be read by region; ";
        // gzip -d and bgzip keep a ".gz" name; another name is written anew.
        if (path.ends_with(".gz")) {
            const std::string plain = path.substr(0, path.size() - 3), gz = shellWord(path);
            if (!pathExists(plain.c_str()))
                return why + "recompress and index it: gzip -d " + gz + " && bgzip " + shellWord(plain) + " && " +
                       tabixCommand(path);
            // gzip -d would not write over the plain file beside it (the
            // user's): recompress through a copy.
            const std::string copy = shellWord(path + ".bgzf");
            return why + "recompress and index it: gzip -dc " + gz + " | bgzip -c > " + copy + " && mv " + copy +
                   " " + gz + " && " + tabixCommand(path);
        }
        const std::string out = withoutExtension(path, {".bgz", ".bgzf", ".gzip"}) + ".gz";
        return why + "recompress and index it" + replacesNote(out) + ": gzip -dc " + shellWord(path) +
               " | bgzip -c > " + shellWord(out) + " && " + tabixCommand(out) + ", then give " + shellWord(out);
    }
    IOHandlePtr in(openIOHandleByContent(path.c_str()));
    char head[3];
    if (in && in->read(head, sizeof head) == static_cast<int64_t>(sizeof head) && startsAsBcf(head, sizeof head))
        return bcfAdvice(path);
    return {};
}

bool checkBgzfEnd(const std::string& path, BGZFHandle& in)
{
    if (in.checkEOF()) return true;
    if (!firstWarning(path)) return false;
    const std::string out = withoutExtension(withoutExtension(path, {".gz", ".bgz", ".bgzf"}), {".vcf"}) + ".whole.vcf.gz";
    std::fprintf(stderr,
                 "Warning: vcf file %s has no end-of-file block, so it may have been cut short; if it is whole, "
                 "write it again with one: bgzip -dc %s | bgzip -c > %s && %s, then give %s\n",
                 path.c_str(), shellWord(path).c_str(), shellWord(out).c_str(), tabixCommand(out).c_str(),
                 shellWord(out).c_str());
    return false;
}

// A contig of another size, or (strict) records on one the reference lacks, or no
// contig in common at all, is printed and makes the check fail. Strict is
// for a VCF whose records are written again or counted: none may be left out.
bool checkVcfContigs(FAHandle* ref, const std::string& path, bool strict)
{
    if (!ref) return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ref->getContigs(contigs, byName);
    VCFCache cache(path);
    return cache.checkContigs(contigs, byName, strict);
}
