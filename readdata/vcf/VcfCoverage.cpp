/*
 * Counts the records of a VCF that start outside the given ranges by walking, contig by contig,
 * the gaps between those ranges up to the highest position and loading each gap window by window.
 */
#include "readdata/vcf/VcfCoverage.h"

#include <algorithm>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfLineSpan.h"

uint64_t countEventsOutside(VCFCache& cache, const VcfCoveredRanges& covered)
{
    constexpr uint32_t kWindow = 1u << 20;
    static const std::vector<std::pair<uint32_t, uint32_t>> nothing;
    const uint32_t limit = uint32_t(kVcfMaxPos) + 1;
    uint64_t n = 0;
    std::vector<const VCFCache::Event*> events;
    const std::vector<Contig> contigs = cache.getContigs();
    for (const Contig& c : contigs) {
        const auto found = covered.find(c.name);
        const auto& ranges = found == covered.end() ? nothing : found->second;
        cache.setContig(c.name);
        // Empty windows double, so that the stretch after a contig's last
        // record costs a few reads.
        auto countGap = [&](uint32_t a, uint32_t b) {
            uint32_t size = kWindow;
            for (uint32_t w = a; w < b;) {
                // Comparing b - w with size, rather than w + size with b, keeps the sum from
                // wrapping near the top of 32 bits.
                const uint32_t we = b - w > size ? w + size : b;
                cache.load(w, we);
                events.clear();
                cache.getEvents(w, we, events);
                // A record counts only in the window that holds its pos, so one returned for two
                // windows is counted once.
                for (const VCFCache::Event* e : events) n += e->pos >= w && e->pos < we;
                size = events.empty() ? std::min(size, 1u << 30) * 2 : kWindow;
                w = we;
            }
        };
        uint32_t from = 0;
        for (const auto& [s, e] : ranges) {
            if (from < s) countGap(from, s);
            from = std::max(from, e);
        }
        if (from < limit) countGap(from, limit);
    }
    return n;
}
