/*
 * Reads, builds, saves, queries and compares the .bai index of an alignment file. Each contig has
 * a map from bin number to chunks of virtual offsets and a linear array with one offset per 16384
 * positions. load() parses the file into local containers, checks them against the alignment file
 * and only then moves them into the object; building fills the same containers and save() writes
 * them in the layout load() expects. A region read goes through query(), which gathers the chunks
 * of the bins that overlap the region and merges them. The statistics bin sits in the same map but
 * also holds read counts, so code that walks offsets has to leave it out.
 */
#include "readdata/bam/BamIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Error.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"
#include "readdata/ref/GenomeIndex.h"

namespace {

constexpr char kMagic[4] = {'B', 'A', 'I', 1};
constexpr uint32_t kMaxCoordinate = 536870912; // 2^29, end of the binning scheme

// Bounds-checked little-endian reader over the whole index file.
class Reader {
public:
    // Both arguments are kept by reference, so the data and the name must outlive the reader.
    Reader(const std::vector<uint8_t>& data, const std::string& name) : data_(data), name_(name) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }

    template <typename T>
    T get()
    {
        // pos_ moves only after this check, so it never passes the end of the data and remaining()
        // cannot wrap.
        if (remaining() < sizeof(T)) truncated();
        T v;
        // Copied rather than cast, since a field may lie at an unaligned offset. The bytes are
        // taken in the host's order, which has to be little-endian.
        std::memcpy(&v, data_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    // A count read from the file: non-negative, and its items (each at least
    // itemSize bytes) must fit in what is left of the file.
    int32_t count(size_t itemSize)
    {
        size_t at = pos_;
        auto n = get<int32_t>();
        // The sign is tested first, because a negative count would turn huge in the cast. The
        // product is 64 bits wide: a count of 1000 chunks of 16 bytes needs 16000 bytes still
        // unread. The error names the offset of the count itself, not the position after it.
        if (n < 0 || static_cast<uint64_t>(n) * itemSize > remaining()) corrupt(at);
        return n;
    }
    [[noreturn]] void truncated() const { corrupt(pos_); }
    [[noreturn]] void corrupt(size_t at) const
    {
        throw RuntimeError(format_message("Failed to read index file %s, corrupted/truncated file at offset %ld\n",
                                          name_.c_str(), static_cast<long>(at)));
    }

private:
    const std::vector<uint8_t>& data_;
    const std::string& name_;
    size_t pos_ = 0;
};

bool endsWithBamNoCase(const std::string& s)
{
    // A path that is just ".bam" does not match, so cutting off the suffix always leaves a name.
    return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".bam") == 0;
}

} // namespace

// ==== construction ===========================================================

BamIndex::BamIndex(const std::string& bamPath, const char* loadMode)
    : BamIndexBase(bamPath, 0, std::atoi(loadMode ? loadMode : "0"))
{
    // Mode 0 only reads an existing index, 1 builds one when none can be opened, and 2 or more
    // rebuilds without looking. A null or non-numeric mode counts as 0.
    load(bamPath);
    print(stderr);
}

BamIndex::BamIndex(const std::string& indexPath, int nContigs) : BamIndexBase(indexPath, 1, 0)
{
    // A negative contig count gives an empty index; bins and linear are both sized here, so that a
    // contig id can index either.
    n_ref = std::max(nContigs, 0);
    bins.resize(static_cast<size_t>(n_ref));
    linear.resize(static_cast<size_t>(n_ref));
}

BamIndex::~BamIndex() { clear(); }

void BamIndex::clear()
{
    bins.clear();
    linear.clear();
    n_ref = 0;
    n_no_coor = 0;
}

void BamIndex::finish()
{
    // Status -2 means that alignments went beyond what the index can express, so nothing is
    // written. Any other nonzero status also leaves the index unsaved, but without a message.
    if (status == -2) {
        std::fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path.c_str());
        return;
    }
    if (building == 1 && status == 0) save(path);
}

// ==== load / save ============================================================

void BamIndex::load(const std::string& bamPath)
{
    std::string name = bamPath + ".bai";
    if (loadMode >= 2) {
        build(bamPath);
        save(name);
        indexFile = name;
        return;
    }
    IOHandle* h = openIOHandle(name.c_str(), "r");
    // Taken at once, because the second open below may overwrite errno; the messages then describe
    // the first name and its own error.
    const int firstError = errno;
    const std::string firstName = name; // the name users expect to read about
    if (!h && endsWithBamNoCase(bamPath)) {
        // For a.bam the name a.bam.bai is tried first and then a.bai.
        name = bamPath.substr(0, bamPath.size() - 4) + ".bai";
        h = openIOHandle(name.c_str(), "r");
    }
    if (!h) {
        if (loadMode == 1) {
            // The name is the one tried last, so for a.bam with neither index present the new one
            // is saved as a.bai.
            std::fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n", name.c_str());
            build(bamPath);
            save(name);
            indexFile = name;
            return;
        }
        // A CSI index (samtools index -c) beside the file is not read.
        const std::string csi = bamPath + ".csi";
        if (IOHandle* c = openIOHandle(csi.c_str(), "r")) {
            // Closes the probing handle while the exception unwinds.
            IOHandlePtr closer(c);
            throw InvalidArgument(format_message("Failed to load index file %s, %s: there is only the CSI index %s, "
                                                 "and the driver reads .bai indexes for BAM files; make one with "
                                                 "samtools index (without -c)\n",
                                                 firstName.c_str(), std::strerror(firstError), csi.c_str()));
        }
        // Only a missing file gets the advice to make an index; another failure, such as a denied
        // permission, is reported by itself.
        if (firstError == ENOENT)
            throw InvalidArgument(format_message("Failed to load index file %s, %s; %s", firstName.c_str(),
                                                 std::strerror(firstError),
                                                 makeIndexAdvice("samtools index", bamPath).c_str()));
        throw InvalidArgument(
            format_message("Failed to load index file %s, %s", firstName.c_str(), std::strerror(firstError)));
    }

    // Read the whole file: every count is then checked against what is
    // really there before anything is allocated for it.
    std::vector<uint8_t> data;
    {
        // Closes the handle also when a failed read throws.
        IOHandlePtr owner(h);
        uint8_t buf[65536];
        for (;;) {
            int64_t n = h->read(buf, sizeof buf);
            // The handle failed (a disk or a server), not the file's bytes:
            // what is wrong with the file shows below, once it is all read.
            if (n < 0)
                throw RuntimeError(format_message("Failed to read index file %s: %s\n", name.c_str(),
                                                  h->error() ? h->errorText() : std::strerror(EIO)));
            if (n == 0) break;
            data.insert(data.end(), buf, buf + n);
        }
        (void)h->close();
    }

    // From here until the new containers are moved in at the end, the object has no contigs, so a
    // parse or check that throws leaves no half-read bins behind.
    clear();
    Reader in(data, name);
    // Must come before the comparison, which reads four bytes of the data.
    if (data.size() < 4) in.truncated();
    if (std::memcmp(data.data(), kMagic, 4) != 0)
        throw InvalidArgument(format_message("Incorrect bam index file format for file %s\n", name.c_str()));
    (void)in.get<uint32_t>();
    // Each contig takes at least its two counts (8 bytes).
    const int32_t nRef = in.count(8);
    std::vector<std::map<int, std::vector<BamChunk>>> newBins(static_cast<size_t>(nRef));
    std::vector<std::vector<uint64_t>> newLinear(static_cast<size_t>(nRef));
    for (int32_t t = 0; t < nRef; ++t) {
        // A bin takes at least 8 bytes: its number and its chunk count.
        const int32_t nBin = in.count(8);
        auto& map = newBins[static_cast<size_t>(t)];
        for (int32_t k = 0; k < nBin; ++k) {
            const auto bin = static_cast<int>(in.get<uint32_t>());
            // Remembered so that an error about the chunk count points at that count.
            const size_t at = in.pos();
            const int32_t nChunk = in.count(16);
            // The statistics pseudo-bin is two pairs; the code reading it
            // relies on that.
            if (bin == kStatsBin && nChunk != 2) in.corrupt(at);
            // A bin number that occurs twice in a contig keeps only the chunks of its later entry,
            // since the resized list is overwritten in full.
            auto& chunks = map[bin];
            chunks.resize(static_cast<size_t>(nChunk));
            for (auto& c : chunks) {
                c.beg = in.get<uint64_t>();
                c.end = in.get<uint64_t>();
            }
        }
        const int32_t nIntv = in.count(8);
        auto& lin = newLinear[static_cast<size_t>(t)];
        lin.resize(static_cast<size_t>(nIntv));
        for (auto& v : lin) v = in.get<uint64_t>();
    }
    // The count of unplaced reads at the end is optional: a file that stops after the last contig
    // gives 0.
    n_no_coor = in.remaining() >= 8 ? in.get<uint64_t>() : 0;
    checkBelongsTo(bamPath, name, newBins, newLinear);
    indexFile = name;
    n_ref = nRef;
    bins = std::move(newBins);
    linear = std::move(newLinear);
}

namespace {

// True when the file still ends with BGZF's end-of-file block: not cut short.
// A CRAM file was refused at open without its end-of-file container.
bool endsWithEofBlock(const std::string& path)
{
    if (is_cram_file(path.c_str())) return true;
    IOHandle* inner = openIOHandle(path.c_str(), "r");
    // A file that cannot be opened counts as lacking the block, so the caller then reports it as
    // truncated.
    if (!inner) return false;
    BGZFHandle bgzf(inner, -1);
    return bgzf.checkEOF();
}

} // namespace

void BamIndex::checkBelongsTo(const std::string& bamPath, const std::string& indexPath,
                              const std::vector<std::map<int, std::vector<BamChunk>>>& newBins,
                              const std::vector<std::vector<uint64_t>>& newLinear)
{
    // An index of another file, or of an earlier version of this one, may
    // point past this file's end; the queries would then fail as corruption.
    const int64_t bamBytes = fileSize(bamPath.c_str());
    // Without a known size there is nothing to compare with, so the index is accepted unchecked,
    // and its age is not looked at either.
    if (bamBytes < 0) return;
    // The largest block position that the index refers to. The upper 48 bits of a virtual offset
    // are the block's place in the file: 6553605 is 100 * 65536 + 5, so the block starts at byte
    // 100. The statistics bin is skipped because its second pair holds counts, which would look
    // like wild offsets.
    uint64_t last = 0;
    for (const auto& map : newBins)
        for (const auto& [bin, chunks] : map)
            if (bin != kStatsBin)
                for (const BamChunk& c : chunks) last = std::max(last, std::max(c.beg, c.end) >> 16);
    for (const auto& lin : newLinear)
        for (uint64_t v : lin) last = std::max(last, v >> 16);
    struct stat bamStat {}, indexStat {};
    // Seconds decide first and nanoseconds break a tie; equal times, or a stat() that fails, do
    // not count as older.
    const bool older = stat(bamPath.c_str(), &bamStat) == 0 && stat(indexPath.c_str(), &indexStat) == 0 &&
                       (indexStat.st_mtim.tv_sec < bamStat.st_mtim.tv_sec ||
                        (indexStat.st_mtim.tv_sec == bamStat.st_mtim.tv_sec &&
                         indexStat.st_mtim.tv_nsec < bamStat.st_mtim.tv_nsec));
    // Asked before the index is blamed: the same symptom comes from a file that was cut short. The
    // end-of-file block is looked up only when an offset lies past the end, so a fitting index
    // costs no extra open.
    if (last > static_cast<uint64_t>(bamBytes) && !endsWithEofBlock(bamPath))
        throw InvalidArgument(format_message("Truncated file %s: its index %s points past its end\n", bamPath.c_str(),
                                             indexPath.c_str()));
    if (last > static_cast<uint64_t>(bamBytes))
        throw InvalidArgument(format_message("Index file %s does not belong to %s: it points past the end of the file%s; "
                                             "rebuild the index\n",
                                             indexPath.c_str(), bamPath.c_str(),
                                             older ? " and is older than it" : ""));
    // Age alone does not refuse the index: its offsets fit inside the file, so loading goes on
    // after the warning.
    if (older)
        std::fprintf(stderr, "Warning: index file %s is older than %s; rebuild the index if the file was rewritten\n",
                     indexPath.c_str(), bamPath.c_str());
}

void BamIndex::build(const std::string& bamPath) { buildBamIndexFromFile(*this, bamPath); }

void BamIndex::save(const std::string& indexPath)
{
    // Renamed into place only once complete: a full disk leaves the old
    // index (if any) rather than a cut one.
    AtomicOutput out;
    int err = 0;
    FILE* f = openOutputStream(out, indexPath, "wb", err);
    if (!f)
        throw InvalidArgument(format_message("Failed to create index file %s, %s", indexPath.c_str(), std::strerror(err)));
    // Gathered in a buffer and handed over in large pieces: an index of many
    // small contigs holds hundreds of thousands of fields, and each stdio
    // call takes the stream's lock.
    std::string buf;
    constexpr size_t kFlushAt = 64 * 1024;
    auto put = [&buf](const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); };
    // Fields go out in the host's byte order, the counterpart of Reader::get().
    auto put32 = [&put](uint32_t v) { put(&v, 4); };
    auto put64 = [&put](uint64_t v) { put(&v, 8); };
    auto writeError = [&](bool closed) {
        // errno is saved before fclose() can change it. The flag tells whether the stream was
        // closed already, since closing it twice is undefined.
        int e = errno;
        if (!closed) std::fclose(f);
        throw RuntimeError(format_message("Failed to write to index file %s, %s", indexPath.c_str(), std::strerror(e)));
    };
    auto flush = [&] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) writeError(false);
        buf.clear();
    };
    put(kMagic, 4);
    put32(static_cast<uint32_t>(n_ref));
    for (int t = 0; t < n_ref; ++t) {
        const auto& map = bins[static_cast<size_t>(t)];
        put32(static_cast<uint32_t>(map.size()));
        // The map is ordered, so bins are written by ascending number whatever order they were
        // added in.
        for (const auto& [bin, chunks] : map) {
            put32(static_cast<uint32_t>(bin));
            put32(static_cast<uint32_t>(chunks.size()));
            for (const BamChunk& c : chunks) {
                put64(c.beg);
                put64(c.end);
            }
        }
        const auto& lin = linear[static_cast<size_t>(t)];
        put32(static_cast<uint32_t>(lin.size()));
        for (uint64_t v : lin) put64(v);
        // Tested once per contig, so the buffer can grow past the limit by the size of one
        // contig's data.
        if (buf.size() >= kFlushAt) flush();
    }
    put64(n_no_coor);
    flush();
    if (std::ferror(f)) writeError(false);
    // fclose() writes out what stdio still holds, so a full disk may show only here. The commit
    // has to wait for its result.
    if (std::fclose(f) != 0) writeError(true);
    out.commit();
}

// ==== queries ================================================================

int BamIndex::queryInto(int tid, int beg, int end, BAMHandle::FetchState* cursor)
{
    // Chunks are appended, so the cursor must empty its list first, as fetch() does.
    return query(tid, beg, end, cursor->chunks);
}

namespace {

// The levels of the binning scheme below bin 0 (2^29 positions): each
// level's first bin and the log2 of its bins' width.
constexpr struct {
    // Each level has eight times the bins of the one before, at an eighth of the width: 8 bins of
    // 2^26 positions start at 1, the next 64 at 1 + 8 = 9, and the last 32768 bins of 2^14 at
    // 4681.
    int offset;
    int shift;
} kLevels[] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};

} // namespace

// Gives the position just past a bin, or -1 for a number that is no position bin. The finest level
// is tried first, so the first start not above the number is the bin's own level: bin 4682 gives
// (4682 - 4681 + 1) << 14 = 32768. Bin 0 matches no level and ends at 2^29.
int64_t BamIndex::binEnd(int bin)
{
    if (bin < 0 || bin >= kStatsBin - 1) return -1;
    for (auto l = std::rbegin(kLevels); l != std::rend(kLevels); ++l)
        if (bin >= l->offset) return int64_t(bin - l->offset + 1) << l->shift;
    return int64_t(1) << 29;
}

// Appends to out the chunks that may hold records overlapping [beg, end), sorted and merged.
// Returns 1 when the range or contig is refused and 0 otherwise, even if nothing was found. The
// chunks are only candidates; the cursor still classifies the records it reads.
int BamIndex::query(int tid, int beg, int end, std::vector<BamChunk>& out)
{
    // Compared as unsigned, so an end of -1 becomes the largest value and means up to the end of
    // the contig.
    if (tid < 0 || static_cast<uint32_t>(end) < static_cast<uint32_t>(beg)) return 1;
    // An index that does not know the contig has nothing for it.
    if (tid >= n_ref) return 1;
    // Also keeps an end of 0 away from the subtraction below, which would wrap around.
    if (beg == end) return 0;
    const auto ubeg = static_cast<uint32_t>(beg);
    const uint32_t last = std::min(static_cast<uint32_t>(end), kMaxCoordinate) - 1;

    const auto& lin = linear[static_cast<size_t>(tid)];
    uint64_t minOff = 0;
    if (!lin.empty()) {
        // Position 40000 falls in window 40000 >> 14 = 2. A start past the last window uses the
        // last one.
        size_t w = std::min<size_t>(ubeg >> 14, lin.size() - 1);
        // A zero entry has no offset recorded, so the search steps back to an earlier window. In a
        // sorted file that one's offset is no higher, so the bound only gets looser. Testing
        // before the decrement lets the unsigned index stop after 0.
        for (size_t i = w + 1; i-- > 0;) {
            if (lin[i]) {
                minOff = lin[i];
                break;
            }
        }
    }

    const auto& map = bins[static_cast<size_t>(tid)];
    const size_t first = out.size();
    auto visit = [&](int bin) {
        auto it = map.find(bin);
        if (it == map.end()) return;
        // A chunk that ends before the window's lowest offset cannot hold a record reaching into
        // the region.
        for (const BamChunk& c : it->second)
            if (c.end >= minOff) out.push_back(c);
    };
    // Bin 0 covers all positions and takes the records that cross a border between the widest
    // bins, so any region may need it.
    visit(0);
    if (ubeg <= last) {
        // For [100000, 200000) the finest level gives k from 6 to 12, bins 4687 to 4693; the next
        // coarser one gives bins 585 and 586, and the other levels one bin each.
        for (const auto& lv : kLevels)
            for (uint32_t k = ubeg >> lv.shift; k <= last >> lv.shift; ++k) visit(lv.offset + static_cast<int>(k));
    }

    if (out.size() > first) {
        // Only the chunks added by this call are reordered; whatever the caller already had in out
        // stays in front.
        auto b = out.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(b, out.end(), [](const BamChunk& x, const BamChunk& y) {
            return x.beg != y.beg ? x.beg < y.beg : x.end < y.end;
        });
        // Drop chunks inside an earlier one, then join touching neighbours.
        std::vector<BamChunk> kept;
        // From [10,50), [20,30), [50,80) the second is dropped, and the others join to [10,80).
        // The cursor reads chunks one after another, so overlapping ones would deliver the same
        // records twice.
        for (auto it = b; it != out.end(); ++it)
            if (kept.empty() || it->end > kept.back().end) kept.push_back(*it);
        std::vector<BamChunk> merged;
        for (const BamChunk& c : kept) {
            if (!merged.empty() && c.beg <= merged.back().end)
                merged.back().end = std::max(merged.back().end, c.end);
            else
                merged.push_back(c);
        }
        out.erase(b, out.end());
        out.insert(out.end(), merged.begin(), merged.end());
    }
    return 0;
}

// Finds where the placed records end by taking the last contig that has data. The flag is false
// only when the offset was worked out from ordinary bins; it is true for an offset from the
// statistics bin and for the all-ones value returned when no contig has any.
std::pair<uint64_t, bool> BamIndex::noCoorOffset(bool skipStatistics) const
{
    for (int t = n_ref - 1; t >= 0; --t) {
        const auto& map = bins[static_cast<size_t>(t)];
        if (map.empty()) continue;
        if (!skipStatistics) {
            auto stats = map.find(kStatsBin);
            if (stats != map.end() && !stats->second.empty()) return {stats->second[0].end, true};
        }
        uint64_t best = 0;
        bool any = false;
        for (const auto& [bin, chunks] : map) {
            if (bin == kStatsBin || chunks.empty()) continue;
            // The last chunk of each bin stands for the bin, which relies on chunks being in file
            // order. Without statistics the start of that chunk is used instead of its end, so the
            // result lies before the last placed records rather than after them.
            uint64_t v = skipStatistics ? chunks.back().beg : chunks.back().end;
            if (!any || v > best) best = v;
            any = true;
        }
        // A contig with nothing but a statistics bin gives no offset here, and the search moves to
        // the contig before it.
        if (any) return {best, false};
    }
    return {~uint64_t(0), true};
}

// Orders contigs by their lowest chunk start and leaves out those without chunks: starts of 900
// for contig 0 and 100 for contig 2, with contig 1 empty, give {2, 0}.
std::vector<int> BamIndex::contigsInFileOrder() const
{
    std::vector<std::pair<uint64_t, int>> firsts;
    for (int t = 0; t < n_ref; ++t) {
        uint64_t first = ~uint64_t(0);
        for (const auto& [bin, chunks] : bins[static_cast<size_t>(t)])
            if (bin != kStatsBin && !chunks.empty()) first = std::min(first, chunks.front().beg);
        if (first != ~uint64_t(0)) firsts.emplace_back(first, t);
    }
    std::sort(firsts.begin(), firsts.end());
    std::vector<int> ids;
    for (const auto& f : firsts) ids.push_back(f.second);
    return ids;
}

int64_t BamIndex::readCount() const
{
    auto total = static_cast<int64_t>(n_no_coor);
    for (const auto& map : bins) {
        auto stats = map.find(kStatsBin);
        // The second pair of the statistics bin is no chunk: its two fields count the contig's
        // mapped and unmapped reads. A contig without statistics adds nothing to the total.
        if (stats != map.end() && stats->second.size() >= 2)
            total += static_cast<int64_t>(stats->second[1].beg + stats->second[1].end);
    }
    return total;
}

// Returns false and leaves n untouched when the index holds no count for the contig; the cursor
// then skips its check of the records delivered.
bool BamIndex::contigRecordCount(int tid, uint64_t& n) const
{
    if (tid < 0 || tid >= n_ref) return false;
    const auto& map = bins[static_cast<size_t>(tid)];
    auto stats = map.find(kStatsBin);
    if (stats == map.end() || stats->second.size() < 2) return false;
    n = stats->second[1].beg + stats->second[1].end;
    return true;
}

// ==== contig limits ==========================================================

bool contigsFitIndex(const bam_header_t* h)
{
    constexpr uint32_t kMaxIndexedLength = 536870911; // 2^29 - 1, the binning scheme's limit
    bool fit = true;
    for (int32_t i = 0; i < h->n_targets; ++i) {
        // The loop goes on after a contig that is too long, so that each one gets its message.
        if (h->target_len[i] > kMaxIndexedLength) {
            std::fprintf(stderr, "Contig %s length %u is out of range for bam index\n", h->target_name[i],
                         h->target_len[i]);
            fit = false;
        }
    }
    return fit;
}

// Returns the position of the first id that ranks below its predecessor, or 0 when the order
// holds; 0 is free for that because the first id has no predecessor. {0, 1, -1, 2} gives 3, as
// contig 2 follows an unplaced record.
size_t firstContigOutOfOrder(const std::vector<int>& ids)
{
    // Unplaced records sort after every contig.
    const auto rank = [](int id) { return id < 0 ? INT32_MAX : id; };
    for (size_t i = 1; i < ids.size(); ++i)
        if (rank(ids[i]) < rank(ids[i - 1])) return i;
    return 0;
}

std::string contigsOutOfOrderText(const std::string& late, const std::string& before)
{
    // An empty name for the preceding contig stands for the unplaced reads.
    return "its reads of " + late + " come after " + (before.empty() ? "its unplaced reads" : "those of " + before) +
           ": " + kNotSortedText;
}

// ==== diagnostics ============================================================

namespace {
bool cramIndexPrint()
{
    // Looked up once per process, unlike bam_index_print, which print() asks for on each call.
    static const bool on = std::getenv("cram_index_print") != nullptr;
    return on;
}
} // namespace

void BamIndex::print(FILE* out) const
{
    if (!std::getenv("bam_index_print")) return;
    const char* in4 = "    ";
    const char* in8 = "        ";
    // When set, offsets are shown as block position and offset within the block: 6553605 prints as
    // 100/5.
    const bool split = cramIndexPrint();
    std::fprintf(out, "n = %d\n", n_ref);
    for (int t = 0; t < n_ref; ++t) {
        const auto& map = bins[static_cast<size_t>(t)];
        std::fprintf(out, "i = %d\n", t);
        std::fprintf(out, "%simap[%d].size = %d\n", in4, t, static_cast<int>(map.size()));
        for (const auto& [bin, chunks] : map) {
            std::fprintf(out, "%skey = %d value = \n", in8, bin);
            for (const BamChunk& c : chunks) {
                if (split)
                    std::fprintf(out, "%s%lld/%d %lld/%d\n", in8, static_cast<long long>(c.beg >> 16),
                                 static_cast<int>(c.beg & 65535), static_cast<long long>(c.end >> 16),
                                 static_cast<int>(c.end & 65535));
                else
                    std::fprintf(out, "%s%lld %lld\n", in8, static_cast<long long>(c.beg), static_cast<long long>(c.end));
            }
        }
        const auto& lin = linear[static_cast<size_t>(t)];
        std::fprintf(out, "%slmap[%d].size() = %d\n", in4, t, static_cast<int>(lin.size()));
        for (uint64_t v : lin) {
            if (split)
                std::fprintf(out, "%s%lld/%d\n", in8, static_cast<long long>(v >> 16), static_cast<int>(v & 65535));
            else
                std::fprintf(out, "%s%lld\n", in8, static_cast<long long>(v));
        }
    }
}

// Treats two indexes as equal when their offsets differ by one constant amount throughout, as
// happens when the same records start at another place in the file. Differences go to out, with
// this index marked < and the other >. Comparing stops at the first one unless
// bam_index_cmp_print_all is set.
bool BamIndex::compare(const BamIndex& other, FILE* out) const
{
    static const bool printAll = std::getenv("bam_index_cmp_print_all") != nullptr;
    bool same = true;
    bool haveShift = false;
    uint64_t shift = 0;
    auto differ = [&]() {
        same = false;
        return !printAll; // true: stop now
    };
    auto shifted = [&](uint64_t mine, uint64_t theirs) {
        // The first pair compared sets the shift for all contigs, bins and linear entries: 500
        // against 300 fixes 200, after which 900 against 700 agrees and 900 against 650 does not.
        // Unsigned wrap-around makes a negative shift work too.
        if (!haveShift) {
            shift = mine - theirs;
            haveShift = true;
        }
        return mine - theirs == shift;
    };
    if (n_ref != other.n_ref) {
        std::fprintf(out, "< contigs size %d\n", n_ref);
        std::fprintf(out, "> contigs size %d\n", other.n_ref);
        // Returns even when all differences are wanted, since the loop below indexes both sides by
        // the same contig ids.
        return false;
    }
    for (int t = 0; t < n_ref; ++t) {
        const auto& a = bins[static_cast<size_t>(t)];
        const auto& b = other.bins[static_cast<size_t>(t)];
        if (a.size() != b.size()) {
            std::fprintf(out, "< imap[%d] size %lu\n", t, static_cast<unsigned long>(a.size()));
            std::fprintf(out, "> imap[%d] size %lu\n", t, static_cast<unsigned long>(b.size()));
            if (differ()) return false;
        }
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                std::fprintf(out, "< imap[%d] key %d\n", t, ia->first);
                std::fprintf(out, "> imap[%d] key %d\n", t, ib->first);
                if (differ()) return false;
                continue;
            }
            // The counts in the statistics bin do not move with the offsets, so the shift test
            // cannot apply to it.
            if (ia->first == kStatsBin) continue;
            const auto& ca = ia->second;
            const auto& cb = ib->second;
            if (ca.size() != cb.size()) {
                std::fprintf(out, "< imap[%d][%d] size %lu\n", t, ia->first, static_cast<unsigned long>(ca.size()));
                std::fprintf(out, "> imap[%d][%d] size %lu\n", t, ib->first, static_cast<unsigned long>(cb.size()));
                if (differ()) return false;
            }
            // When the lists differ in length, only their common part is compared.
            for (size_t k = 0; k < std::min(ca.size(), cb.size()); ++k) {
                if (!shifted(ca[k].beg, cb[k].beg) || !shifted(ca[k].end, cb[k].end)) {
                    std::fprintf(out, "< imap[%d][%d][%zu] %lu %lu\n", t, ia->first, k,
                                 static_cast<unsigned long>(ca[k].beg), static_cast<unsigned long>(ca[k].end));
                    std::fprintf(out, "> imap[%d][%d][%zu] %lu %lu\n", t, ib->first, k,
                                 static_cast<unsigned long>(cb[k].beg), static_cast<unsigned long>(cb[k].end));
                    if (differ()) return false;
                }
            }
        }
        const auto& la = linear[static_cast<size_t>(t)];
        const auto& lb = other.linear[static_cast<size_t>(t)];
        if (la.size() != lb.size()) {
            std::fprintf(out, "< lmap[%d] size %lu\n", t, static_cast<unsigned long>(la.size()));
            std::fprintf(out, "> lmap[%d] size %lu\n", t, static_cast<unsigned long>(lb.size()));
            if (differ()) return false;
        }
        for (size_t k = 0; k < std::min(la.size(), lb.size()); ++k) {
            // Zero on both sides means that neither has an offset for the window; their difference
            // of 0 would fail against any other shift.
            if ((la[k] || lb[k]) && !shifted(la[k], lb[k])) {
                std::fprintf(out, "< lmap[%d][%zu] %lu\n", t, k, static_cast<unsigned long>(la[k]));
                std::fprintf(out, "> lmap[%d][%zu] %lu\n", t, k, static_cast<unsigned long>(lb[k]));
                if (differ()) return false;
            }
        }
    }
    // A count, not an offset, so it must match exactly.
    if (n_no_coor != other.n_no_coor) {
        std::fprintf(out, "< no_coor %lu\n", static_cast<unsigned long>(n_no_coor));
        std::fprintf(out, "> no_coor %lu\n", static_cast<unsigned long>(other.n_no_coor));
        same = false;
    }
    return same;
}
