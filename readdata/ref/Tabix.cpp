/*
 * Builds, loads, saves and queries a ".tbi" index that leads from a position range to the parts of
 * a data file to read. Records enter through add in file order; the per-contig data grows bins of
 * chunks and a linear index side by side, and query uses the second to discard chunks found in the
 * first. In shared mode a contig's data is read from the file when first asked for, counted by
 * reference and dropped after the last release, all under one mutex. Saving folds small bins
 * together first, so it changes the index in memory too.
 */
#include "readdata/ref/Tabix.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/IndexFile_internal.h"

namespace {

constexpr int32_t kMagic = 0x01494254; // "TBI\1"
// Bins are numbered level by level from the coarsest. A position's bin is the level's first number
// plus the position shifted right by the level's shift, so position 40000 on the finest level is
// 4681 + 2 = 4683. The two tables must keep the same order, because query walks them with one
// index.
constexpr uint32_t kLevelFirst[] = {0, 1, 9, 73, 585, 4681};
constexpr int kLevelShift[] = {29, 26, 23, 20, 17, 14};
constexpr uint32_t kLastRealBin = 37449;
constexpr int64_t kSmallIndexBytes = 16384;
constexpr int64_t kCoarseThreshold = 0x40000;
static_assert(sizeof(GenomeIndex::Chunk) == 16, "chunks are written as two 64-bit offsets");

// A short read does not set an error on the handle, so it is reported as truncation.
const char* errText(IOHandle* io) { return io->error() ? io->errorText() : "file truncated"; }

struct Preset {
    const char* type;
    int32_t format, colSeq, colBeg, colEnd, meta;
};
constexpr Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

// The file type from a data file name: its extension once a final ".gz" is removed.
std::string typeFromName(const std::string& path)
{
    // The directory goes first, so that a dot in it is not taken for an extension: "/a.b/x.vcf.gz"
    // becomes "x.vcf.gz", then "x.vcf", then "vcf".
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
    size_t dot = base.rfind('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

// The record count of a contig's pseudo-bin; -1 when it is not two pairs
// or its count is out of range.
int64_t metaRecords(const std::vector<GenomeIndex::Chunk>& meta)
{
    if (meta.size() != 2) return -1;
    const int64_t mapped = meta[1].begin, unmapped = meta[1].end;
    // The sum is checked by subtraction, after mapped is known to lie in 0..INT32_MAX, so the test
    // itself cannot overflow. The result then fits the 32-bit count.
    if (mapped < 0 || unmapped < 0 || mapped > INT32_MAX || unmapped > INT32_MAX - mapped) return -1;
    return mapped + unmapped;
}

// Reads one contig's bins and linear index. False on a short read or a
// negative count.
bool readContigData(indexfile::StreamReader& in, Tabix::Index& ci)
{
    // The layout is a bin count, then per bin its number, chunk count and chunks, then the linear
    // index. The caller must have placed the stream at the contig's first byte.
    int32_t nBin = 0;
    if (!in.get(nBin) || nBin < 0) return false;
    std::vector<GenomeIndex::Chunk> chunks;
    for (int32_t b = 0; b < nBin; ++b) {
        uint32_t bin = 0;
        int32_t nChunk = 0;
        if (!in.get(bin) || !in.get(nChunk) || !in.array(chunks, nChunk)) return false;
        ci.bins[bin] = chunks; // a bin met twice keeps the chunks read last
    }
    int32_t nIntv = 0;
    if (!in.get(nIntv) || !in.array(ci.linear, nIntv)) return false;
    // The linear index in the file starts at window 0. This also replaces the -1 that marks data
    // as not loaded.
    ci.firstWindow = 0;
    int64_t nChunks = 0;
    for (const auto& [bin, ch] : ci.bins) {
        // The pseudo-bin's pairs hold counts as well as offsets, so they must not widen the
        // contig's offset range or be counted as chunks.
        if (bin > kLastRealBin || ch.empty()) continue;
        // The first load starts from INT64_MAX and 0, so the first chunk sets both bounds. A
        // contig without chunks keeps those starting values.
        ci.first = std::min(ci.first, ch.front().begin);
        ci.last = std::max(ci.last, ch.back().end);
        nChunks += static_cast<int64_t>(ch.size());
    }
    // Without a usable pseudo-bin the chunks stand in for the records: what
    // matters to readers is only whether there are any.
    ci.count = static_cast<int32_t>(std::min<int64_t>(nChunks, INT32_MAX));
    // No chunks means no records, so zero is an exact count even without a pseudo-bin.
    ci.countKnown = nChunks == 0;
    if (auto meta = ci.bins.find(Tabix::kMetaBin); meta != ci.bins.end()) {
        const int64_t records = metaRecords(meta->second);
        // The stored count is taken only if it agrees with the chunks on whether there are
        // records. With 5 chunks and a stored 0, count stays 5 and countKnown stays false.
        if (records >= 0 && (records > 0) == (nChunks > 0)) {
            ci.count = static_cast<int32_t>(records);
            ci.countKnown = true;
        }
        // Rebuilt from the count on saving; kept out of merges and queries.
        ci.bins.erase(meta);
    }
    return true;
}

} // namespace

uint32_t Tabix::binFor(uint32_t start, uint32_t end)
{
    // Working with the last covered position keeps a range that ends on a boundary in the smaller
    // bin. It requires end > start, since an end of 0 would wrap. For [16000, 17000) the windows
    // at shift 14 are 0 and 1, but at shift 17 both are 0, giving bin 585.
    uint32_t e = end - 1;
    if (start >> 14 == e >> 14) return 4681 + (start >> 14);
    if (start >> 17 == e >> 17) return 585 + (start >> 17);
    if (start >> 20 == e >> 20) return 73 + (start >> 20);
    if (start >> 23 == e >> 23) return 9 + (start >> 23);
    if (start >> 26 == e >> 26) return 1 + (start >> 26);
    return start >> 29 == e >> 29 ? start >> 29 : 0;
}

// ---------------------------------------------------------------- Tabix::Index

Tabix::Index::~Index() { assert(refcnt == 0 && "refcnt == 0"); }

// Takes the offset just after the record; the record's own beginning is last, the end of the one
// before. Starts must therefore not decrease within a contig, and last must hold the contig's
// starting offset before the first call.
void Tabix::Index::add(uint32_t start, uint32_t end, int64_t offset)
{
    assert(start >= pos && "s >= pos");
    // An empty record still occupies its start position.
    uint64_t end64 = std::max<uint64_t>(end, static_cast<uint64_t>(start) + 1);
    if (end64 > kMaxPosition) {
        // Cannot be binned; save refuses the contig instead of losing the record.
        tooFar = std::max(tooFar, static_cast<uint32_t>(std::min<uint64_t>(end64, UINT32_MAX)));
    } else {
        end = static_cast<uint32_t>(end64);
        uint32_t w = (end - 1) >> kWindowShift;
        // Windows before the first record are not stored; firstWindow remembers how many were left
        // out, and save writes them back.
        if (linear.empty()) firstWindow = static_cast<int32_t>(start >> kWindowShift);
        int64_t want = static_cast<int64_t>(w) - firstWindow + 1;
        // Windows reached for the first time get the offset where this record begins, including
        // any gap skipped since the previous one. Windows that exist already keep their earlier
        // offset, because an earlier record reaches into them.
        if (want > static_cast<int64_t>(linear.size())) linear.resize(static_cast<size_t>(want), last);

        uint32_t b = binFor(start, end);
        auto it = bins.find(b);
        // Consecutive records of one bin share a chunk, so only its end moves. After a record of
        // another bin a new chunk is needed, or the old one would span that record too.
        if (currentBin == b && it != bins.end() && !it->second.empty()) {
            it->second.back().end = offset;
        } else {
            bins[b].push_back(Chunk{last, offset});
            currentBin = b;
        }
    }
    // These advance even for a record that could not be binned, so the next chunk still begins at
    // the right offset.
    last = offset;
    pos = start;
    ++count;
}

// Appends to chunks and returns whether it added something; what the caller had there stays. The
// range is cut at kMaxPosition, and an empty one finds nothing.
bool Tabix::Index::query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const
{
    if (start >= kMaxPosition || end <= start) return false;
    end = std::min(end, kMaxPosition);
    int64_t minOff = 0;
    if (!linear.empty()) {
        // A start before the first stored window uses the first entry, and one past the end uses
        // the last. With firstWindow 2 and three entries, window 0 maps to index 0 and window 9 to
        // index 2.
        int64_t i = static_cast<int64_t>(start >> kWindowShift) - firstWindow;
        i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(linear.size()) - 1);
        minOff = linear[static_cast<size_t>(i)];
    }
    const uint32_t e = end - 1;
    size_t before = chunks.size();
    std::vector<Chunk> found;
    // A record sits in the smallest bin that holds it, so overlapping ones can be on any level. On
    // each level the bins touching the range are consecutive: for [16000, 17000) the finest level
    // gives 4681 and 4682, and the others one bin each.
    for (int l = 0; l < 6; ++l) {
        uint32_t g = kLevelFirst[l];
        int s = kLevelShift[l];
        auto it = bins.lower_bound(g + (start >> s));
        auto stop = bins.upper_bound(g + (e >> s));
        for (; it != stop; ++it)
            for (const Chunk& c : it->second)
                if (c.end > minOff) found.push_back(c);
    }
    if (found.empty()) return false;
    mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return chunks.size() > before;
}

// Appends the index of a later piece of the same contig, with its offsets translated to the joined
// file. Pieces must be merged in file order, since the new chunks go behind the existing ones in
// each bin.
void Tabix::Index::merge(const ContigIndex& partBase, const OffsetMap& map)
{
    const Index* part = dynamic_cast<const Index*>(&partBase);
    assert(part && "merging contig indexes of different kinds");
    if (!part || part->count <= 0) return;
    count += part->count;
    countKnown = countKnown && part->countKnown;
    tooFar = std::max(tooFar, part->tooFar);
    // The second argument is the distance that brings the part's first offset to where this index
    // ends.
    OffsetTranslator tr(map, last - part->first);

    if (!part->linear.empty()) {
        int64_t partEnd = part->firstWindow + static_cast<int64_t>(part->linear.size());
        // A merged linear index starts at window 0; the loop below fills the leading windows with
        // the part's first entry.
        if (linear.empty()) firstWindow = 0;
        int64_t ourEnd = firstWindow + static_cast<int64_t>(linear.size());
        // Only windows beyond the present end are added; shared ones keep the smaller offset of
        // the earlier piece. If ours ends at 3 and the part holds windows 5 and 6, windows 3, 4
        // and 5 take its first entry and window 6 its second.
        for (int64_t w = ourEnd; w < partEnd; ++w) {
            int64_t src = std::max<int64_t>(w - part->firstWindow, 0);
            linear.push_back(tr(part->linear[static_cast<size_t>(src)]));
        }
    }
    last = tr(part->last);
    for (const auto& [bin, ch] : part->bins) {
        if (ch.empty()) continue;
        auto& dst = bins[bin];
        for (const Chunk& c : ch) dst.push_back(Chunk{tr(c.begin), tr(c.end)});
    }
    currentBin = bins.empty() ? -1 : static_cast<int64_t>(bins.rbegin()->first);
}

// Drops the contig's first n records, which end at offset. The caller must pass a matching pair,
// as nothing here relates the two.
void Tabix::Index::trim(int32_t n, int64_t offset)
{
    count -= n;
    // Entries never decrease, so the loop can stop at the first one already at or past offset.
    for (int64_t& v : linear) {
        if (v >= offset) break;
        v = offset;
    }
    for (auto& [bin, ch] : bins) {
        size_t drop = 0;
        while (drop < ch.size() && ch[drop].end <= offset) ++drop;
        // Chunks wholly before offset go, and one that straddles it is cut to begin there. A bin
        // may be left empty, which the other methods allow for.
        ch.erase(ch.begin(), ch.begin() + static_cast<ptrdiff_t>(drop));
        if (!ch.empty() && ch.front().begin <= offset) ch.front().begin = offset;
    }
    first = offset;
}

void Tabix::Index::mergeBins(int64_t threshold, bool compressed)
{
    if (threshold == 0 || bins.size() < 2) return;
    // The upper bits of a BGZF virtual offset are the block's place in the file and the low 16 the
    // place within the block. Shifting by 16 thus measures spans in compressed bytes.
    const int shift = compressed ? 16 : 0;
    bool changed = false;
    // Going from the finest level up lets chunks climb several levels in one call, as a parent is
    // itself examined in the next round.
    for (int l = 5; l >= 1; --l) {
        uint32_t g = kLevelFirst[l];
        // A level that starts at g ends at 8 * g: 585 to 4680, or 4681 to 37448. The bound also
        // keeps the pseudo-bin out.
        for (auto it = bins.lower_bound(g); it != bins.end() && it->first <= 8 * g;) {
            auto& ch = it->second;
            if (ch.empty()) {
                it = bins.erase(it);
                changed = true;
                continue;
            }
            int64_t span = (ch.back().end >> shift) - (ch.front().begin >> shift);
            if (span < threshold) {
                // Eight neighbours share a parent: bins 4681 to 4688 all give 585. The parent may
                // be created here; inserting into a std::map leaves the iterator valid, and the
                // parent's lower number keeps it out of this level's walk.
                auto& parent = bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), ch.begin(), ch.end());
                mergeChunks(parent, shift);
                it = bins.erase(it);
                changed = true;
                continue;
            }
            ++it;
        }
    }
    if (changed)
        for (auto& [bin, ch] : bins) ch.shrink_to_fit();
}

// ---------------------------------------------------------------- Tabix

Tabix::Tabix(const Param& p) : GenomeIndex(p), mergeThreshold(p.noOptimize ? 0 : 0x10000) {}

Tabix::~Tabix()
{
    if (reload_) (void)reload_->close();
}

// The copy gets the contig list, header and merge threshold, but default parameters and no
// records.
std::unique_ptr<GenomeIndex> Tabix::clone() const
{
    auto t = std::make_unique<Tabix>(Param());
    t->setContigs(contigs);
    std::copy(std::begin(header), std::end(header), t->header);
    t->mergeThreshold = mergeThreshold;
    return t;
}

std::unique_ptr<GenomeIndex::ContigIndex> Tabix::newContigIndex(const char* name) const
{
    auto ci = std::make_unique<Index>();
    if (name) ci->name = name;
    return ci;
}

// In shared mode every successful call must be matched by one releaseContigIndex, and the data may
// be used only in between. Returns null for an unknown contig or one without an index, and throws
// when reloading fails.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name)
{
    auto it = contigMap.find(name);
    if (it == contigMap.end() || !it->second) return nullptr;
    auto* ci = static_cast<Index*>(it->second.get());
    if (!param.shared) return ci;

    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first holder loads. Others wait for the mutex and then find the data complete.
    if (++ci->refcnt == 1) {
        if (ci->firstWindow < 0) {
            bool ok = reload_ && reload_->seek(ci->dataOffset, SEEK_SET) >= 0;
            if (ok) {
                ci->count = 0;
                ci->firstWindow = 0;
                indexfile::StreamReader in(reload_.get());
                ok = readContigData(in, *ci);
            }
            // Undoing the reference and restoring the -1 mark lets a later call try again and
            // keeps the destructor's assertion true.
            if (!ok) {
                ci->bins.clear();
                ci->linear.clear();
                ci->firstWindow = -1;
                --ci->refcnt;
                throw RuntimeError(format_message("Failed to reload index for %s from file %s, %s\n", name,
                                                  path_.c_str(),
                                                  reload_ ? errText(reload_.get()) : "not open"));
            }
        }
        // Runs once per load, before another caller can see the bins. Fewer, larger bins are kept
        // for ranges under 0x40000 (262144) compressed bytes.
        if (param.coarse) ci->mergeBins(kCoarseThreshold, true);
    }
    return ci;
}

void Tabix::releaseContigIndex(ContigIndex* base)
{
    if (!param.shared || !base) return;
    auto* ci = static_cast<Index*>(base);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--ci->refcnt == 0) {
        // Swapping with a temporary gives the memory back, where clear() would leave the vector's
        // capacity allocated. Name, offset range, count and dataOffset stay for the next load.
        std::map<uint32_t, std::vector<Chunk>>().swap(ci->bins);
        std::vector<int64_t>().swap(ci->linear);
        ci->firstWindow = -1;
    }
}

bool Tabix::loadIndices(const char* path)
{
    std::string tbi = std::string(path) + ".tbi";
    IOHandle* inner = openIOHandle(tbi.c_str(), "r");
    if (!inner) {
        std::fprintf(stderr, errorFormat("Failed to open tabix file %s: %s\n"), tbi.c_str(), std::strerror(errno));
        return false;
    }
    int64_t fileBytes = inner->size();
    auto bgzf = std::make_unique<BGZFHandle>(inner, -1);
    indexfile::StreamReader in(bgzf.get());
    auto fail = [&](const char* fmt) {
        std::fprintf(stderr, fmt, tbi.c_str(), errText(bgzf.get()));
        return false;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (!in.bytes(header, sizeof header)) return fail(errorFormat("Failed to load header from tabix file %s: %s\n"));
    if (header[0] != kMagic) {
        std::fprintf(stderr, errorFormat("File %s is not a tabix file\n"), tbi.c_str());
        return false;
    }
    // A small index simply stays in memory, with no reference counts or reloading. A negative size
    // leaves the setting as it was.
    if (param.shared && fileBytes >= 0 && fileBytes <= kSmallIndexBytes) param.shared = 0;

    const int32_t nRef = header[1];
    const int32_t lNm = header[8];
    std::vector<char> names;
    // The names are read below as C strings, so the block must end in a zero byte or the last one
    // would run past the buffer.
    if (nRef < 0 || !in.array(names, lNm) || (lNm > 0 && names.back() != '\0'))
        return fail(errorFormat("Failed to load indices from tabix file %s: %s\n"));
    std::vector<Index*> order;
    for (size_t p = 0; p < names.size();) {
        std::string name(names.data() + p);
        p += name.size() + 1;
        auto it = enterContig(name);
        if (it->second) return fail(errorFormat("Failed to load indices from tabix file %s: %s\n")); // duplicate name
        auto ci = std::make_unique<Index>();
        ci->name = name;
        // Starting values for the minimum and maximum taken in readContigData.
        ci->first = INT64_MAX;
        ci->last = 0;
        order.push_back(ci.get());
        it->second = std::move(ci);
    }
    // The contig data follows in the order of the names without naming them, so a different count
    // would attach data to the wrong contig.
    if (static_cast<int64_t>(order.size()) != nRef) return fail(errorFormat("Failed to load indices from tabix file %s: %s\n"));

    total = 0;
    for (Index* ci : order) {
        // Taken before the data is read, since getContigIndex later seeks to this very offset.
        ci->dataOffset = bgzf->seek(0, SEEK_CUR);
        if (!readContigData(in, *ci)) return fail(errorFormat("Failed to load indices from tabix file %s: %s\n"));
        total += ci->count;
        // Shared mode still parses each contig once to learn its count, offset range and position,
        // then drops the bulk.
        if (param.shared) {
            std::map<uint32_t, std::vector<Chunk>>().swap(ci->bins);
            std::vector<int64_t>().swap(ci->linear);
            ci->firstWindow = -1;
        }
    }
    uint64_t trailer = 0;
    // The trailer is optional: a plain end of file leaves noCoor unchanged, and only a read error
    // fails the load.
    int64_t got = bgzf->read(&trailer, sizeof trailer);
    if (got == static_cast<int64_t>(sizeof trailer))
        noCoor = trailer;
    else if (got < 0 || bgzf->error())
        return fail(errorFormat("Failed to load trailer from tabix file %s: %s\n"));
#pragma GCC diagnostic pop
    (void)bgzf->close();

    if (param.shared) {
        IOHandle* again = openIOHandle(tbi.c_str(), "r");
        if (!again) {
            std::fprintf(stderr, errorFormat("Failed to open tabix file %s: %s\n"), tbi.c_str(),
                         std::strerror(errno));
            return false;
        }
        // This second handle stays open for reloading. Its position is shared by all contigs,
        // hence the mutex around each seek and read.
        reload_ = std::make_unique<BGZFHandle>(again, -1);
        path_ = tbi;
    }
    return true;
}

bool Tabix::save(const char* path)
{
    std::string data(path);
    std::string tbi = data + ".tbi";

    // Positions from 2^29 on cannot be binned: refuse rather than write an
    // index that silently loses those records.
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it == contigMap.end() || !it->second) continue;
        auto* ci = static_cast<Index*>(it->second.get());
        // Checked before the output is opened, so a refused save creates nothing.
        if (ci->tooFar) {
            std::fprintf(stderr,
                         errorFormat("Contig %s has records up to position %u, beyond the %u positions a tabix "
                                     "index can address; cannot save %s\n"),
                         c.name, ci->tooFar, kMaxPosition, tbi.c_str());
            return false;
        }
    }

    AtomicOutput target;
    if (!indexfile::openTarget(tbi, target)) return false;
    IOHandle* inner = openIOHandle(target.path().c_str(), "w");
    if (!inner) {
        std::fprintf(stderr, errorFormat("Failed to create tabix file %s: %s\n"), tbi.c_str(), std::strerror(errno));
        return false;
    }
    BGZFHandle out(inner, -1);
    auto fail = [&](const char* fmt) {
        std::fprintf(stderr, fmt, tbi.c_str(), errText(&out));
        (void)out.close();
        return false;
    };

    // An explicit type wins, then the data file's extension, then "vcf".
    std::string type = param.type.empty() ? typeFromName(data) : param.type;
    if (type.empty()) type = "vcf";
    // A type that matches no preset keeps these zeros, and the index is still written.
    Preset preset{"", 0, 0, 0, 0, 0};
    for (const Preset& p : kPresets)
        if (strcasecmp(type.c_str(), p.type) == 0) preset = p;
    header[0] = kMagic;
    header[2] = preset.format;
    header[3] = preset.colSeq;
    header[4] = preset.colBeg;
    header[5] = preset.colEnd;
    header[6] = preset.meta;
    header[7] = 0;

    // The header precedes the names, so contigs are counted and name lengths summed first. Each
    // length includes its zero byte: "chr1" and "chr2" make 10. The same order then serves names
    // and data, which readers pair by position.
    std::vector<Index*> order;
    int32_t lNm = 0;
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it == contigMap.end() || !it->second) continue;
        order.push_back(static_cast<Index*>(it->second.get()));
        lNm += static_cast<int32_t>(std::strlen(c.name)) + 1;
    }
    header[1] = static_cast<int32_t>(order.size());
    header[8] = lNm;

    bool compressed = data.size() >= 3 && data.compare(data.size() - 3, 3, ".gz") == 0;
    // Must precede the writing of bins, whose number it changes. A threshold of 0 turns it off.
    for (Index* ci : order) ci->mergeBins(mergeThreshold, compressed);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    indexfile::Writer w;
    w.bytes(header, sizeof header);
    if (!w.flushTo(&out)) return fail(errorFormat("Failed to save header to tabix file %s: %s\n"));
    for (Index* ci : order) w.cstring(ci->name);
    for (Index* ci : order) {
        // The pseudo-bin is one more bin in the file, so the bin count must include it exactly
        // when it is written.
        const bool counted = ci->countKnown && ci->count > 0;
        w.put(static_cast<int32_t>(ci->bins.size() + (counted ? 1 : 0)));
        for (const auto& [bin, ch] : ci->bins) {
            w.put(bin);
            w.put(static_cast<int32_t>(ch.size()));
            w.bytes(ch.data(), ch.size() * sizeof(Chunk));
        }
        if (counted) {
            const Chunk meta[2] = {{ci->first, ci->last}, {ci->count, 0}};
            w.put(kMetaBin);
            w.put(int32_t{2});
            w.bytes(meta, sizeof meta);
        }
        if (ci->linear.empty()) {
            w.put(int32_t{0});
        } else {
            // The file's linear index starts at window 0, so the windows left out are filled with
            // the first entry. With firstWindow 2 and three entries, 5 are written.
            w.put(static_cast<int32_t>(ci->linear.size()) + ci->firstWindow);
            for (int32_t i = 0; i < ci->firstWindow; ++i) w.put(ci->linear.front());
            w.bytes(ci->linear.data(), ci->linear.size() * sizeof(int64_t));
        }
        if (!w.flushTo(&out)) return fail(errorFormat("Failed to save indices to tabix file %s: %s\n"));
    }
    w.put(noCoor);
    if (!w.flushTo(&out)) return fail(errorFormat("Failed to save trailer to tabix file %s: %s\n"));
    // Closing can still write buffered data, so its result decides whether the target is
    // committed.
    if (out.close() != 0) {
        std::fprintf(stderr, errorFormat("Failed to write to file %s: %s\n"), tbi.c_str(), errText(&out));
        return false;
    }
#pragma GCC diagnostic pop
    return indexfile::commitTarget(target);
}
