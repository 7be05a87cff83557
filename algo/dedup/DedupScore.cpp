/*
 * Measures reads and carries the facts of far-apart mates between two passes as text lines. In the
 * first pass writeScoreLines sorts the reads of a step by 5' position, picks those worth a line
 * and files each under its mate's start in the sort buffer. In the second, MateInfoByVcf::reload
 * parses the lines into a sorted table, and lookup searches it with a read to find the line its
 * mate left. Both sides must build position, key and name alike. Pointers from lookup hold until
 * the next reload or clear.
 */
#include "algo/dedup/DedupScore.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <future>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/vcf/VcfSortBuffer.h"

namespace {

constexpr uint32_t kCigarSoft = 4;
constexpr uint32_t kCigarHard = 5;

// A record's CIGAR follows its name and need not be 4-byte aligned.
uint32_t cigarAt(const Read& read, int i)
{
    uint32_t word;
    std::memcpy(&word, read.cigar + i, sizeof word);
    return word;
}

// Walks inward from both ends, adding soft clips, stepping over hard clips and stopping at the
// first other operation. 5H3S90M2S gives lead 3 and trail 2.
void softClips(const Read& read, int32_t& lead, int32_t& trail)
{
    lead = trail = 0;
    for (int i = 0; i < read.n_cigar; ++i) {
        // The operation sits in the low four bits, the length above them: 3S is stored as 52,
        // where 52 & 0xf is 4 and 52 >> 4 is 3.
        const uint32_t c = cigarAt(read, i);
        if ((c & 0xf) == kCigarSoft) lead += int32_t(c >> 4);
        else if ((c & 0xf) != kCigarHard) break;
    }
    for (int i = read.n_cigar - 1; i >= 0; --i) {
        const uint32_t c = cigarAt(read, i);
        if ((c & 0xf) == kCigarSoft) trail += int32_t(c >> 4);
        else if ((c & 0xf) != kCigarHard) break;
    }
}

void appendInt(std::string& out, int64_t v)
{
    // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room. It
    // writes no terminator, hence the append up to r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

const char kFormatError[] = "Dedup: score info fie is in incorrect format or corrupted";

// What one task parses. Each task fills its own Chunk, so no locking is needed; the names of
// entries point into the blocks of the same Chunk.
struct Chunk {
    std::vector<MateInfoByVcf::Entry> entries;
    MateInfoByVcf::NameBlocks names;
    bool error = false;
};

void parseChunk(const VCFCache::Event* const* events, size_t n, Chunk& chunk)
{
    chunk.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const VCFCache::Event& ev = *events[i];
        MateInfoByVcf::Entry e{};
        const char* name = nullptr;
        if (!ev.has(VCFCache::Event::kInfo) || !parseScoreInfo(ev.column(VCFCache::Event::kInfo), e.info, &name)) {
            // Flagged rather than thrown, so that reload can let the other chunks finish and then
            // raise one error for them together.
            chunk.error = true;
            return;
        }
        const size_t len = std::strlen(name);
        // lookup compares this with read.pos, so it has to be the 0-based start, although the text
        // line holds it 1-based.
        e.position = ev.pos;
        // The line describes one read but is searched for by its mate, so the first-of-pair bit is
        // flipped. A first read with name hash h is stored as (2h | 1) ^ 1 = 2h, which is what its
        // mate, without 0x40, probes with.
        e.key = int32_t((readNameHash(name) * 2u | ((uint32_t(e.info.flags) & 0x40) ? 1u : 0u)) ^ 1u);
        e.name = chunk.names.copy(name, len);
        chunk.entries.push_back(e);
    }
}

// Sorting, removal of repeats and lookup all use this order and break if they differ. Comparing
// names last keeps apart reads whose hashes collide.
bool entryLess(const MateInfoByVcf::Entry& a, const MateInfoByVcf::Entry& b)
{
    if (a.position != b.position) return a.position < b.position;
    if (a.key != b.key) return a.key < b.key;
    return std::strcmp(a.name, b.name) < 0;
}

} // namespace

int32_t readFivePrime(const Read& read, bool clip)
{
    int32_t lead = 0, trail = 0;
    if (clip) softClips(read, lead, trail);
    // end is exclusive, so the last aligned base is end - 1. A reverse read ending at 200 with 3
    // trailing soft clips gives 202; a forward read at 100 with 5 leading ones gives 95.
    if (read.flag & 0x10) return read.end - 1 + trail;
    return read.pos - lead;
}

int32_t readScore(const Read& read)
{
    const auto* q = reinterpret_cast<const uint8_t*>(read.quals);
    if (!q) return 0;
    int32_t sum = 0;
    // Branch-free so that the compiler sums many bytes at a time.
    for (int32_t i = 0; i < read.l_qseq; ++i) {
        const uint32_t v = q[i];
        // The comparison yields 1 or 0, and its unsigned negation a mask of all ones or zero:
        // quality 30 is kept, 14 becomes 0.
        sum += int32_t(v & -uint32_t(v >= 15 && v < 128));
    }
    return sum;
}

uint32_t readNameHash(const char* name)
{
    uint32_t h = 0;
    // The cast to signed char gives the same hash on platforms where plain char is unsigned.
    // Overflow wraps, as the arithmetic is unsigned.
    for (const char* p = name; *p; ++p) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
    return h;
}

void appendScoreLine(std::string& out, const char* mateContig, uint32_t matePos1, const ScoreInfo& info,
                     const char* name)
{
    out.append(mateContig);
    out.push_back('\t');
    appendInt(out, matePos1);
    // Five placeholders fill columns 3 to 7, which puts the facts in column 8, where parseChunk
    // reads them. The name comes last and runs to the end of the line, so it may contain ';'
    // itself.
    out.append("\t*\t*\t*\t*\t*\t");
    for (int32_t v : {info.fivePrime, info.end, info.score, info.flags, info.order}) {
        appendInt(out, v);
        out.push_back(';');
    }
    out.append(name);
    out.push_back('\n');
}

// On success name points into text and lives no longer than it. On failure name is left unset and
// info may be partly filled.
bool parseScoreInfo(const char* text, ScoreInfo& info, const char** name)
{
    int32_t* fields[] = {&info.fivePrime, &info.end, &info.score, &info.flags, &info.order};
    const char* p = text;
    for (int32_t* field : fields) {
        const bool negative = *p == '-';
        if (negative) ++p;
        int64_t v = 0;
        const char* digits = p;
        for (; *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
            // Checked after every digit, so a long run of digits is refused before v can overflow.
            if (v > int64_t(UINT32_MAX)) return false;
        }
        // The end of the text fails here as well, since its terminator is not ';'.
        if (p == digits || *p != ';') return false;
        ++p;
        if (negative) v = -v;
        // Flags words are written as signed numbers; take both readings of 32 bits.
        if (v < INT32_MIN || v > INT32_MAX) return false;
        *field = int32_t(v);
    }
    *name = p;
    return true;
}

void writeScoreLines(const std::vector<Contig>& contigs, uint32_t from, uint32_t to, const std::vector<Read*>& reads,
                     uint32_t mask, const DedupParams& params, VcfSortBuffer& sink, bool noReduce,
                     ScoreLineScratch& scratch)
{
    if (reads.empty()) return;
    auto& items = scratch.items;
    items.clear();
    const int32_t stepContig = reads.front()->tid;
    int32_t order = 0;
    for (Read* r : reads) {
        const int32_t mate = r->mtid == r->tid ? stepContig : r->mtid;
        // Bit 0 of the orientation is the read's own reverse flag (0x10), bit 1 its mate's (0x20).
        // The order is numbered before any filter, so reads that get no line use up a number too.
        items.push_back({r, readFivePrime(*r, true), (r->flag >> 4) & 3, mate, ++order});
    }
    // Reads with the same key become neighbours. The order as last key leaves no ties, so the
    // result does not depend on how std::sort treats equal items.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        return a.order < b.order;
    });
    const bool reduce = !noReduce && params.score_info_reduce != 0;
    auto sameKey = [](const ScoreLineScratch::Item& a, const ScoreLineScratch::Item& b) {
        return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.orientation == b.orientation;
    };
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        const Read& r = *it.read;
        if (!(r.flag & 0x1) || r.excludedBy(mask)) continue;
        const int64_t distance = std::abs(int64_t(r.pos) - r.mpos);
        // A near mate gets no line. With the threshold of 600, starts 1000 and 1599 count as near,
        // 1000 and 1600 as far.
        if ((r.tid == r.mtid || r.tid < 0 || r.mtid < 0) && distance < params.pair_start_dist_thr) continue;
        // Reads outside the window, like the masked and near ones, write nothing but stay in
        // items, where they still count as neighbours for the reduction below.
        if (uint32_t(r.pos) < from || uint32_t(r.pos) >= to) continue;
        // A read alone with its key has nothing to be a duplicate of. As equal keys are adjacent,
        // looking one item back and one ahead is enough.
        if (reduce && !(i > 0 && sameKey(items[i - 1], it)) && !(i + 1 < items.size() && sameKey(items[i + 1], it)))
            continue;
        // A mate without a contig can be filed nowhere, and is never looked up.
        if (r.mtid < 0 || size_t(r.mtid) >= contigs.size() || r.mpos < 0) continue;
        const ScoreInfo info{it.fivePrime, r.end, readScore(r), int32_t(readFlagsWord(r)), it.order};
        scratch.line.clear();
        appendScoreLine(scratch.line, contigs[size_t(r.mtid)].name, uint32_t(r.mpos) + 1, info, r.qname);
        sink.add(it.mateContig, r.mpos + 1, scratch.line.c_str(), int32_t(scratch.line.size()));
    }
}

// ---- MateInfoByVcf ---------------------------------------------------------------

const char* MateInfoByVcf::NameBlocks::copy(const char* name, size_t len)
{
    // A name longer than kNameBlock gets a block of its own size. Full blocks are left in place
    // instead of being grown, so pointers handed out earlier stay valid.
    if (blocks.empty() || size - used < len + 1) {
        size = std::max(kNameBlock, len + 1);
        blocks.push_back(std::make_unique<char[]>(size));
        used = 0;
    }
    char* dst = blocks.back().get() + used;
    std::memcpy(dst, name, len);
    dst[len] = '\0';
    used += len + 1;
    return dst;
}

void MateInfoByVcf::clear()
{
    entries_.clear();
    blocks_.clear();
}

void MateInfoByVcf::reload(const std::vector<const VCFCache::Event*>& events, thread_coop* pool)
{
    clear();
    const size_t n = events.size();
    // Rounded up: 45000 lines make three chunks, the last with 5000, and no lines make none. The
    // vector gets its full size now because the tasks hold references into it.
    std::vector<Chunk> chunks((n + kChunkLines - 1) / kChunkLines);
    if (pool && chunks.size() > 1) {
        std::vector<std::future<void>> done;
        done.reserve(chunks.size());
        for (size_t c = 0; c < chunks.size(); ++c) {
            const size_t first = c * kChunkLines;
            done.push_back(pool->async([&events, &chunks, c, first, n] {
                parseChunk(events.data() + first, std::min(kChunkLines, n - first), chunks[c]);
            }));
        }
        pool->run(0);
        // get waits for the task and rethrows its exception, if it had one.
        for (auto& f : done) f.get();
    } else {
        for (size_t c = 0; c < chunks.size(); ++c) {
            const size_t first = c * kChunkLines;
            parseChunk(events.data() + first, std::min(kChunkLines, n - first), chunks[c]);
        }
    }
    // The old content is already gone here, so a failed reload leaves the table empty.
    for (const Chunk& c : chunks)
        if (c.error) throw RuntimeError(kFormatError);
    entries_.reserve(n);
    // Joined in the order of events whichever task finished first, so the result is the same with
    // and without a pool.
    for (Chunk& c : chunks) {
        entries_.insert(entries_.end(), c.entries.begin(), c.entries.end());
        // Moving the pointer hands over ownership but leaves the characters where they are, so the
        // entries' names stay valid.
        for (auto& b : c.names.blocks) blocks_.push_back(std::move(b));
    }
    // The first of equal lines stays.
    std::stable_sort(entries_.begin(), entries_.end(), entryLess);
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return !entryLess(a, b) && !entryLess(b, a); }),
                   entries_.end());
}

const ScoreInfo* MateInfoByVcf::lookup(const Read& read) const
{
    if (!read.qname) return nullptr;
    Entry probe{};
    // The mate filed its line under its own mpos, which is the start of this read.
    probe.position = uint32_t(read.pos);
    probe.key = int32_t(readNameHash(read.qname) * 2u | ((read.flag & 0x40) ? 1u : 0u));
    probe.name = read.qname;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), probe, entryLess);
    // lower_bound gives the first entry not less than the probe; it is a match only if the probe
    // is not less than it either.
    if (it == entries_.end() || entryLess(probe, *it)) return nullptr;
    return &it->info;
}
