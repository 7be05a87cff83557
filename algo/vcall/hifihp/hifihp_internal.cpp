/*
 * Prepares the inputs of a window: its reference bases with margins on both sides, and the known
 * variants whose sites are to be left out. openKnownSites checks the VCF files against the
 * reference once, and clearKnownSites then uses the readers window by window on the sites
 * scanRepeats has filed.
 */
#include "algo/vcall/hifihp/hifihp_internal.h"

#include <algorithm>
#include <map>

namespace hifihp {

bool readWindow(FAHandle& ref, const std::string& algo, const char* contig, int64_t a, int64_t b,
                const ScanSettings& s, RefWindow& w)
{
    w.S = a > s.maxUnit ? a - s.maxUnit : 0;
    // The end is capped so that the cast to uint32_t below cannot wrap.
    const int64_t E = std::min<int64_t>(b + int64_t(s.maxUnit) * (int64_t(s.maxCount) + 1), UINT32_MAX);
    w.bases.resize(size_t(E - w.S));
    const int n = ref.read(contig, uint32_t(w.S), uint32_t(E), w.bases.data());
    if (n < 0)
        throw RuntimeError(algo + ": Failed to read reference bases of " + contig + ":" + std::to_string(w.S + 1) +
                           "-" + std::to_string(E) + " from " + ref.path());
    // The vector keeps its full requested size, so m and not bases.size() tells where the bases
    // read end.
    w.m = w.S + n;
    return n > 0;
}

std::vector<std::unique_ptr<VCFCache>> openKnownSites(const AlgoContext& ctx, const std::string& algo,
                                                      const std::vector<std::string>& paths)
{
    std::vector<std::unique_ptr<VCFCache>> readers;
    if (paths.empty()) return readers;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (ctx.reference) ctx.reference->getContigs(contigs, byName);
    for (const std::string& path : paths) {
        auto reader = std::make_unique<VCFCache>(path);
        if (ctx.reference && !reader->checkContigs(contigs, byName, false))
            throw InvalidArgument(algo + ": contigs in vcf " + path + " are not compatible with the reference");
        readers.push_back(std::move(reader));
    }
    return readers;
}

void clearKnownSites(std::vector<std::unique_ptr<VCFCache>>& readers, int64_t a, int64_t b,
                     std::vector<RepeatSite>& sites)
{
    std::vector<const VCFCache::Event*> events;
    for (auto& r : readers) {
        r->load(uint32_t(a), uint32_t(b));
        events.clear();
        r->getEvents(uint32_t(a), uint32_t(b), events);
        // Events outside [a, b) would index past sites, which must hold b - a entries. With a =
        // 1000, an event at 1005 clears sites[5], the repeat starting at 1006.
        for (const VCFCache::Event* e : events)
            if (int64_t(e->pos) >= a && int64_t(e->pos) < b) sites[size_t(int64_t(e->pos) - a)] = RepeatSite{};
    }
}

} // namespace hifihp
