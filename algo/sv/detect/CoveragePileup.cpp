/*
 * Averages read depth over a range of positions, reading the values straight from per-contig
 * binary files. coverageWindow asks meanCoverage for one mean per sample, and meanCoverage gets
 * its open file from coverageFile, which fills the sample's cache on first use. A file that is not
 * there reads as zero depth, while a file that cannot be read properly ends in a RuntimeError.
 */
#include "algo/sv/detect/CoveragePileup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "base/Logger.h"

namespace sv {

namespace {

const Logger logger("CoveragePileup");

} // namespace

std::string coverageFilePath(std::string_view pileupName, std::string_view contig)
{
    std::string path(pileupName);
    path += '_';
    path += contig;
    path += ".bpu";
    return path;
}

// The returned reference stays valid while other contigs are added, because map nodes do not move;
// closing the cache ends it. An entry is stored only after every check has passed, so a call that
// throws leaves nothing behind.
CoverageFileCache::Entry& coverageFile(CoverageFileCache& cache, std::string_view pileupName, std::string_view contig)
{
    auto& entries = cache.entries();
    if (auto it = entries.find(contig); it != entries.end()) return it->second;

    CoverageFileCache::Entry e;
    e.path = coverageFilePath(pileupName, contig);
    struct stat st;
    if (::stat(e.path.c_str(), &st) != 0) {
        // Zero coverage, but never silently: a wrong pileup name would
        // otherwise pass unnoticed.
        logger.warn("Coverage file %s not found: its coverage reads as 0", e.path.c_str());
        return entries.emplace(std::string(contig), std::move(e)).first->second;
    }
    e.file.reset(std::fopen(e.path.c_str(), "rb"));
    if (!e.file) {
        // Saved at once, since building the message could overwrite errno.
        const int err = errno;
        throw RuntimeError(format_message("Failed to process coverage file %s: %s\n", e.path.c_str(), std::strerror(err)));
    }
    if (::fseeko(e.file.get(), 0, SEEK_END) != 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to process coverage file %s: %s\n", e.path.c_str(), std::strerror(err)));
    }
    const off_t size = ::ftello(e.file.get());
    if (size < 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to process coverage file %s: %s\n", e.path.c_str(), std::strerror(err)));
    }
    if (size % 4 != 0)
        throw RuntimeError(format_message("Coverage file %s holds %lld bytes, not a whole number of 4-byte values",
                                          e.path.c_str(), (long long)size));
    e.size = size;
    return entries.emplace(std::string(contig), std::move(e)).first->second;
}

float meanCoverage(CoverageFileCache& cache, std::string_view pileupName, uint32_t lo, uint32_t hi,
                   std::string_view contig)
{
    CoverageFileCache::Entry& e = coverageFile(cache, pileupName, contig);
    // Position 0 (a window reaching before the contig) is not on the contig.
    lo = std::max<uint32_t>(lo, 1);
    // Raising lo can empty the range: 0 to 1 becomes 1 to 1. Returning here also keeps the final
    // division from dividing by zero.
    if (lo >= hi) return 0;
    const uint64_t stored = uint64_t(e.size) / 4; // positions 1 .. stored
    if (!e.file || lo > stored) return 0;
    // With 100 stored values, lo 91 and hi 111, this is min(111, 101) - 91 = 10 values. Their sum
    // is still divided by 20, so the missing ten count as zero.
    const uint64_t count = std::min<uint64_t>(hi, stored + 1) - lo;
    // pread, not stdio: a stream could serve a stale buffer of a file that
    // changed since it was opened.
    const int fd = ::fileno(e.file.get());
    // Position 91 starts at byte 360, and ten values end at byte 400.
    off_t at = off_t(lo - 1) * 4;
    const off_t end = at + off_t(count) * 4;
    uint32_t buf[1024];
    uint64_t sum = 0;
    while (at < end) {
        const size_t want = size_t(std::min<off_t>(end - at, off_t(sizeof buf)));
        size_t got = 0;
        // pread may return less than asked for, so the chunk is completed before summing;
        // otherwise a value could be added from half-read bytes.
        while (got < want) {
            const ssize_t r = ::pread(fd, reinterpret_cast<char*>(buf) + got, want - got, at + off_t(got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                const int err = errno;
                throw RuntimeError(
                    format_message("Failed to process coverage file %s: %s\n", e.path.c_str(), std::strerror(err)));
            }
            // The size was measured when the file was opened, so reaching the end here means that
            // the file has since become shorter.
            if (r == 0)
                throw RuntimeError(format_message("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                                  e.path.c_str(), long(at + off_t(got))));
            got += size_t(r);
        }
        for (size_t i = 0; i < want / 4; ++i) sum += buf[i];
        at += off_t(want);
    }
    // The requested width, so a window cut by the contig's end averages over
    // all of it.
    return float(sum) / float(hi - lo);
}

std::vector<float> coverageWindow(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& pileupNames,
                                  uint32_t a, uint32_t b, std::string_view contig, std::string_view otherContig)
{
    // A sample without a matching cache keeps the -1 as well.
    std::vector<float> window(pileupNames.size(), -1.0f);
    if (otherContig != "=" && otherContig != contig) return window;
    for (size_t i = 0; i < pileupNames.size() && i < caches.size(); ++i)
        window[i] = meanCoverage(caches[i], pileupNames[i], std::min(a, b), std::max(a, b), contig);
    return window;
}

float coverageRatio(const std::vector<float>& window)
{
    // Means of 30 for the normal and 45 for the tumour give 1.5.
    return window.size() == 2 ? window[1] / window[0] : -1.0f;
}

} // namespace sv
