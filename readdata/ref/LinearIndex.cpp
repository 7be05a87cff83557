/*
 * Maps a genome range to the byte range of a text file whose records may overlap it, and keeps
 * that map in a companion file with .idx appended to the data path. While indexing, add takes a
 * contig's records in start order, merge appends a part built separately, and finish closes the
 * bins. save widens the bins, then writes header, properties and contig records, and loadIndices
 * reads them back in the same order. Both reach the contig indexes through ChrIndex, so bins and
 * interval trees are handled alike.
 */
#include "readdata/ref/LinearIndex.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Error.h"
#include "readdata/ref/IndexFile_internal.h"
#include "readdata/ref/IntervalTreeChrIndex.h"

namespace {

constexpr int32_t kCoarseWidth = 128000;
constexpr int32_t kFineWidth = 8000;
constexpr int32_t kDictFlag = 0x8000;
constexpr const char* kDictPrefix = "DICT:";

bool isDictKey(const std::string& key) { return key.compare(0, 5, kDictPrefix) == 0; }

} // namespace

// ---------------------------------------------------------------- LinearChrIndex

void LinearChrIndex::add(uint32_t start, uint32_t end, int64_t offset)
{
    // Bins only grow at the end, so starts must not go down within a contig.
    assert(start >= pos && "s >= pos");
    int64_t span = static_cast<int64_t>(end) - start;
    longest = static_cast<int32_t>(std::max<int64_t>(longest, std::min<int64_t>(span, INT32_MAX)));
    int64_t bin = start / static_cast<uint32_t>(binWidth);
    if (bins.empty()) firstBin = static_cast<int32_t>(bin);
    // Until it is updated, last is where the previous record ended and so where this one starts.
    // Each bin newly reached, empty ones included, gets that offset, which is why last moves only
    // after the resize. With a width of 8000, starts 20000 and 41000 fall into bins 2 and 5: want
    // is 4, and bins 3 to 5 all point at the second record.
    size_t want = static_cast<size_t>(bin - firstBin + 1);
    if (want > bins.size()) bins.resize(want, last);
    last = offset;
    pos = start;
    ++count;
}

// This end entry makes bins one longer than the number of real bins; merge, optimize and write
// count on it.
void LinearChrIndex::finish() { bins.push_back(last); }

bool LinearChrIndex::query(uint32_t start, uint32_t, std::vector<GenomeIndex::Chunk>& chunks) const
{
    if (bins.empty()) return false;
    // A record can start up to longest bases before the range and still reach into it, so the
    // search backs up by that much. For start 50000, longest 3000 and width 8000, from is 47000,
    // in bin 5; with firstBin 2 that is bins[3].
    uint32_t from = start <= static_cast<uint32_t>(std::max(longest, 0)) ? 0 : start - static_cast<uint32_t>(longest);
    int64_t i = static_cast<int64_t>(from / static_cast<uint32_t>(binWidth)) - firstBin;
    if (i >= static_cast<int64_t>(bins.size())) return false;
    // Records start in file order, so everything from that bin to the end may overlap.
    chunks.push_back(GenomeIndex::Chunk{bins[static_cast<size_t>(std::max<int64_t>(i, 0))], bins.back()});
    return true;
}

void LinearChrIndex::merge(const ContigIndex& partBase, const OffsetMap& map)
{
    const auto* part = dynamic_cast<const LinearChrIndex*>(&partBase);
    assert(part && "merging contig indexes of different kinds");
    if (!part) return;
    if (count == 0) binWidth = part->binWidth;
    assert(binWidth == part->binWidth && "binWidth == ci.binWidth");
    OffsetTranslator tr(map, last - part->first);
    count += part->count;
    longest = std::max(longest, part->longest);
    // Only bins past our own are taken, and the part's end entry is left out because our finish
    // appends one later. If ours reach bin 5 and the part holds bins 8 to 10, b runs from 6 to 10:
    // bins 6 to 8 get the part's first entry, 9 and 10 their own. A bin both have keeps our
    // offset, the earlier one.
    int64_t ours = firstBin + static_cast<int64_t>(bins.size());
    int64_t theirs = part->firstBin + static_cast<int64_t>(part->bins.size()) - 1;
    for (int64_t b = ours; b < theirs; ++b) {
        int64_t src = std::max<int64_t>(b - part->firstBin, 0);
        bins.push_back(tr(part->bins[static_cast<size_t>(src)]));
    }
    last = tr(part->last);
}

void LinearChrIndex::trim(int32_t n, int64_t offset)
{
    count -= n;
    for (int64_t& v : bins) {
        // Offsets do not go down along bins, so the first one at or past the cut ends the work.
        // Entries are raised, not erased, as their position gives the bin number: a cut at 300
        // turns 100, 100, 400 into 300, 300, 400.
        if (v >= offset) break;
        v = offset;
    }
    first = offset;
}

void LinearChrIndex::optimize(double density)
{
    if (bins.size() < 2 || binWidth == kCoarseWidth) return;
    double total = static_cast<double>(bins.back() - bins.front());
    uint64_t widest = 0;
    for (size_t i = 1; i < bins.size(); ++i)
        widest = std::max(widest, static_cast<uint64_t>(bins[i] - bins[i - 1]));
    if (widest == 0 || count <= 0) return;
    // total / count is the mean record size, so f is how many times the widest bin fits into
    // density average records. With 10000 records in 1000000 bytes, density 100 and a widest bin
    // of 3000 bytes, 10000 / 3000 gives 3. Density 0 gives 0 and leaves the bins alone.
    double f = std::floor(total * density / (static_cast<double>(widest) * count));
    if (!(f >= 2)) return;
    int64_t factor = static_cast<int64_t>(f);
    // New bins are counted from bin 0, including those that firstBin skips. With firstBin 2, six
    // entries and factor 3, nBins is 7 and n is 3; the new bins start at old bins 0, 3 and 6,
    // which are entries 0 (raised from -2), 1 and 4.
    int64_t nBins = static_cast<int64_t>(bins.size()) + firstBin - 1;
    int64_t n = (nBins + factor - 1) / factor;
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(n + 1));
    for (int64_t j = 0; j < n; ++j) {
        int64_t src = std::max<int64_t>(factor * j - firstBin, 0);
        out.push_back(bins[static_cast<size_t>(src)]);
    }
    out.push_back(bins.back());
    bins = std::move(out);
    binWidth = static_cast<int32_t>(std::min<int64_t>(binWidth * factor, INT32_MAX));
    firstBin = 0;
}

bool LinearChrIndex::read(indexfile::MemReader& in)
{
    int32_t nBins = 0, ignored = 0;
    if (!in.cstring(name) || !in.get(binWidth) || !in.get(nBins) || !in.get(longest) || !in.get(ignored) ||
        !in.get(count))
        return false;
    // A width of 0 would divide by zero at query time.
    if (binWidth <= 0 || nBins < 0 || !in.fits(static_cast<int64_t>(nBins) + 1, sizeof(int64_t))) return false;
    // nBins leaves out the end entry, so one more is read. The checks above come first, so that a
    // corrupt count is refused before it sizes the vector.
    bins.resize(static_cast<size_t>(nBins) + 1);
    if (!in.bytes(bins.data(), bins.size() * sizeof(int64_t))) return false;
    firstBin = 0;
    first = bins.front();
    last = bins.back();
    return true;
}

void LinearChrIndex::write(indexfile::Writer& out) const
{
    out.cstring(name);
    out.put(binWidth);
    if (bins.empty()) {
        // Never finished: one end entry only.
        out.put(int32_t{0});
        out.put(longest);
        out.put(int32_t{0});
        out.put(count);
        out.put(last);
        return;
    }
    // Real bins counted from 0, without the end entry. For firstBin 2 and six entries this is 7;
    // two padding entries plus the six make the 8 offsets that read expects, and read can then set
    // firstBin to 0.
    int32_t nBins = static_cast<int32_t>(bins.size()) + firstBin - 1;
    out.put(nBins);
    out.put(longest);
    out.put(int32_t{0});
    out.put(count);
    for (int32_t j = 0; j < firstBin; ++j) out.put(bins.front());
    out.bytes(bins.data(), bins.size() * sizeof(int64_t));
}

// ---------------------------------------------------------------- LinearIndex

int32_t LinearIndex::defaultType()
{
    static const int32_t type = [] {
        const char* v = std::getenv("VCF_INDEX_TYPE");
        if (!v) return 1;
        char* end = nullptr;
        long t = std::strtol(v, &end, 10);
        // The whole value must be a number: "2x" stops at the x and gives 1.
        return (end != v && *end == '\0' && (t == 1 || t == 2)) ? static_cast<int32_t>(t) : 1;
    }();
    return type;
}

LinearIndex::LinearIndex(const Param& p)
    : GenomeIndex(p), type(defaultType()), binWidth(p.coarse ? kCoarseWidth : kFineWidth),
      density(p.noOptimize ? 0.0 : 100.0)
{
}

std::unique_ptr<GenomeIndex> LinearIndex::clone() const
{
    auto li = std::make_unique<LinearIndex>(Param());
    li->setContigs(contigs);
    li->magic = magic;
    li->type = type;
    li->version = version;
    li->path = path;
    li->size = size;
    li->timestamp = timestamp;
    li->md5 = md5;
    li->flags = flags;
    li->properties = properties;
    li->density = density;
    li->binWidth = binWidth;
    // Reading or optimizing changes the width in a contig index but not in this object, so the
    // first linear one found supplies the width for contig indexes the clone creates. merge
    // asserts that widths agree.
    if (type == 1) {
        for (const auto& [name, ci] : contigMap) {
            if (auto* lc = dynamic_cast<const LinearChrIndex*>(ci.get())) {
                li->binWidth = lc->binWidth;
                break;
            }
        }
    }
    return li;
}

std::unique_ptr<GenomeIndex::ContigIndex> LinearIndex::newContigIndex(const char* name) const
{
    std::unique_ptr<ChrIndex> ci;
    if (type == 2) {
        ci = std::make_unique<IntervalTreeChrIndex>();
    } else {
        auto lc = std::make_unique<LinearChrIndex>();
        lc->binWidth = binWidth;
        ci = std::move(lc);
    }
    if (name) ci->name = name;
    return ci;
}

bool LinearIndex::save(const char* dataPath)
{
    std::string idx = std::string(dataPath) + ".idx";
    path = dataPath;
    size = kUnknown;
    timestamp = kUnknown;
    // Lets loadIndices notice data that changed later; what cannot be measured stays kUnknown and
    // is not compared there. The time is stored times 1000, the scale of that comparison.
    if (IOHandlePtr q{openIOHandle(measureFrom.empty() ? dataPath : measureFrom.c_str(), "q")}) {
        int64_t s = q->size();
        if (s >= 0) size = s;
        int64_t t = q->mtime();
        if (t >= 0) timestamp = t * 1000;
        (void)q->close();
    }
    flags = 0;

    // Entries from an earlier save or load are removed, or contigs would be listed twice.
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [](const auto& kv) { return isDictKey(kv.first); }),
                     properties.end());
    for (const Contig& c : contigs) properties.emplace_back(kDictPrefix + std::string(c.name), std::to_string(c.length));

    // The record count precedes the records in the file, so contigs without an index are passed
    // over before writing starts. File order is that of contigs, not of the map.
    std::vector<const ChrIndex*> order;
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it == contigMap.end() || !it->second) continue;
        auto* ci = static_cast<ChrIndex*>(it->second.get());
        ci->optimize(density);
        order.push_back(ci);
    }

    AtomicOutput target;
    if (!indexfile::openTarget(idx, target)) return false;
    IOHandlePtr out(openIOHandle(target.path().c_str(), "w"));
    if (!out) {
        std::fprintf(stderr, errorFormat("Failed to create index file %s: %s\n"), idx.c_str(), std::strerror(errno));
        return false;
    }
    indexfile::Writer w;
    w.put(magic);
    w.put(type);
    w.put(version);
    w.cstring(path);
    w.put(size);
    w.put(timestamp);
    w.cstring(md5);
    w.put(flags);
    w.put(static_cast<int32_t>(properties.size()));
    for (const auto& [k, v] : properties) {
        w.cstring(k);
        w.cstring(v);
    }
    if (!w.flushTo(out.get())) {
        std::fprintf(stderr, errorFormat("Failed to save header to index file %s: %s\n"), idx.c_str(),
                     out->errorText());
        (void)out->close();
        return false;
    }
    w.put(static_cast<int32_t>(order.size()));
    for (const ChrIndex* ci : order) ci->write(w);
    if (!w.flushTo(out.get())) {
        std::fprintf(stderr, errorFormat("Failed to save indices to index file %s: %s\n"), idx.c_str(),
                     out->errorText());
        (void)out->close();
        return false;
    }
    if (out->close() != 0) {
        std::fprintf(stderr, errorFormat("Failed to close file %s: %s\n"), idx.c_str(), out->errorText());
        return false;
    }
    // Reached only when the writes and the close succeeded; the failures above return without
    // committing the target.
    return indexfile::commitTarget(target);
}

bool LinearIndex::loadIndices(const char* dataPath)
{
    std::string idx = std::string(dataPath) + ".idx";
    IOHandlePtr io(openIOHandle(idx.c_str(), "r"));
    if (!io) {
        std::fprintf(stderr, errorFormat("Failed to open index file %s: %s\n"), idx.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<char> data;
    if (!indexfile::slurp(io.get(), data)) {
        std::fprintf(stderr, errorFormat("Failed to load header from index file %s: %s\n"), idx.c_str(),
                     io->errorText());
        return false;
    }
    (void)io->close();

    indexfile::MemReader in(data.data(), data.size());
    if (!in.get(magic) || !in.get(type) || !in.get(version) || !in.cstring(path) || !in.get(size) ||
        !in.get(timestamp) || !in.cstring(md5) || !in.get(flags)) {
        std::fprintf(stderr, errorFormat("Failed to load header from index file %s: %s\n"), idx.c_str(),
                     "file truncated");
        return false;
    }
    if (magic != kMagic || (type != 1 && type != 2)) {
        std::fprintf(stderr, errorFormat("File %s is not an index file\n"), idx.c_str());
        return false;
    }
    auto truncated = [&](const char* fmt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::fprintf(stderr, fmt, idx.c_str(), "file truncated");
#pragma GCC diagnostic pop
        return false;
    };
    properties.clear();
    if (version >= 3) {
        int32_t n = 0;
        if (!in.get(n) || !in.fits(n, 2)) return truncated(errorFormat("Failed to load header from index file %s: %s\n"));
        for (int32_t i = 0; i < n; ++i) {
            std::string k, v;
            if (!in.cstring(k) || !in.cstring(v)) return truncated(errorFormat("Failed to load header from index file %s: %s\n"));
            properties.emplace_back(std::move(k), std::move(v));
        }
    } else if (flags & kDictFlag) {
        // Older layout: a name and a 32-bit length per contig, at least 5 bytes. The entries
        // become properties, so chr1 with 1000 turns into DICT:chr1 and 1000; flag and version are
        // then changed to match the current layout.
        int32_t n = 0;
        if (!in.get(n) || !in.fits(n, 5)) return truncated(errorFormat("Failed to load header from index file %s: %s\n"));
        for (int32_t i = 0; i < n; ++i) {
            std::string name;
            int32_t len = 0;
            if (!in.cstring(name) || !in.get(len)) return truncated(errorFormat("Failed to load header from index file %s: %s\n"));
            properties.emplace_back(kDictPrefix + name, std::to_string(len));
        }
        flags &= ~kDictFlag;
        version = 3;
    }

    // A different size means the stored offsets may no longer fit, so loading fails; a later time
    // alone only warns. If the data file cannot be opened here, neither is checked.
    if (IOHandlePtr q{openIOHandle(dataPath, "q")}) {
        int64_t s = q->size();
        int64_t t = q->mtime();
        (void)q->close();
        if (s >= 0 && size != kUnknown && s != size) {
            // The file was written again or grew after it was indexed.
            std::fprintf(stderr,
                         errorFormat("File size mismatch in index header %s: %s is %lld bytes, the index is of "
                                     "%lld; it changed after it was indexed: %s\n"),
                         idx.c_str(), dataPath, static_cast<long long>(s), static_cast<long long>(size),
                         bgzipAndIndexAdvice(dataPath).c_str());
            return false;
        }
        if (t >= 0 && timestamp != kUnknown && t * 1000 > timestamp)
            std::fprintf(stderr, "Warning: outdated index file %s\n", idx.c_str());
    }

    // Dictionary contigs are entered before the records, so that contigs without a record are
    // entered too.
    for (const auto& [k, v] : properties)
        if (isDictKey(k)) enterContig(k.substr(5));

    int32_t n = 0;
    // Every contig record holds at least a name byte and a 32-bit count.
    if (!in.get(n) || !in.fits(n, 5)) return truncated(errorFormat("Failed to load indices from index file %s: %s\n"));
    total = 0;
    for (int32_t i = 0; i < n; ++i) {
        std::unique_ptr<ContigIndex> ci = newContigIndex(nullptr);
        if (!static_cast<ChrIndex*>(ci.get())->read(in))
            return truncated(errorFormat("Failed to load indices from index file %s: %s\n"));
        auto it = enterContig(ci->name);
        // Entering a dictionary name leaves its slot empty, so a filled slot means that two
        // records carry the same name.
        if (it->second) {
            std::fprintf(stderr, errorFormat("Failed to load indices from index file %s: %s\n"), idx.c_str(),
                         "duplicate contig");
            return false;
        }
        total += ci->count;
        it->second = std::move(ci);
    }
    return true;
}
