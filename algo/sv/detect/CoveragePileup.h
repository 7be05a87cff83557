#pragma once

// Read coverage around candidate breakpoints from per-sample, per-contig
// pileup files ("<pileup name>_<contig>.bpu"): a flat array of
// little-endian unsigned 32-bit depths, one per position, position p at
// byte (p - 1) * 4. The detector only reads them.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv {

// One sample's open files. Files are opened on first use and kept for the
// detection run; a missing file is remembered (and reported once) and
// reads as zero coverage. Not locked: the detection driver's thread only.
class CoverageFileCache {
public:
    struct Entry {
        std::string path;
        int64_t size = 0; // bytes
        std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
    };

    std::map<std::string, Entry, std::less<>>& entries() { return entries_; }
    // Closes every open file.
    void close() { entries_.clear(); }

private:
    std::map<std::string, Entry, std::less<>> entries_;
};

// "<name>_<contig>.bpu".
std::string coverageFilePath(std::string_view pileupName, std::string_view contig);

// The cache entry of a contig, opening its file on first use. Throws
// RuntimeError when an existing file cannot be opened or measured, or when
// its size is not a whole number of values.
CoverageFileCache::Entry& coverageFile(CoverageFileCache& cache, std::string_view pileupName,
                                       std::string_view contig);

// Mean depth over positions lo .. hi - 1. Positions before 1 are off the
// contig and left out of the mean; positions past the file's end count as
// zero depth.
float meanCoverage(CoverageFileCache& cache, std::string_view pileupName, uint32_t lo, uint32_t hi,
                   std::string_view contig);

// One mean per sample (normal first, then tumour) over min(a, b) ..
// max(a, b) - 1; every value stays -1 (not measured) unless otherContig is
// "=" or contig itself.
std::vector<float> coverageWindow(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& pileupNames,
                                  uint32_t a, uint32_t b, std::string_view contig, std::string_view otherContig);

// Tumour over normal for a two-sample window, else -1.
float coverageRatio(const std::vector<float>& window);

// The window callers measure around position p: (p - 50, or 0 when p is 50
// or less) to p + 50.
inline std::pair<uint32_t, uint32_t> standardWindow(uint32_t p)
{
    return {p <= 50 ? 0u : p - 50, p + 50};
}

} // namespace sv
