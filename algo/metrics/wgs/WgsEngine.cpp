// Counting of WgsMetricsAlgo, one window at a time: the read-level
// exclusions of the reads whose start the window owns, then the unfiltered
// and the high-quality depth of every called position of the window.
#include <algorithm>
#include <cstring>

#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/wgs/WgsMetrics.h"
#include "base/Error.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Unmapped, secondary and QC-failed reads are never fetched.
constexpr uint32_t kExcludeMask = 0x304;
// Bases below this quality count nowhere.
constexpr uint8_t kMinCountedQual = 3;

bool isCalled(char ref)
{
    return ref != '.' && ref != 'N' && ref != 'n';
}

// Reference bases aligned by M, = and X over the whole read.
int64_t alignedLength(const Read* read)
{
    int64_t n = 0;
    // The CIGAR words sit in the record right after the read name, so they
    // need not be 4-byte aligned.
    const auto* words = reinterpret_cast<const unsigned char*>(read->cigar);
    for (int32_t i = 0; i < read->n_cigar; ++i) {
        uint32_t word;
        std::memcpy(&word, words + 4 * static_cast<size_t>(i), sizeof word);
        const uint32_t op = word & 0xf;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) n += word >> 4;
    }
    return n;
}

// Calls f(window offset, quality, base) for every base the read aligns with
// M, = or X to a called position of the window.
template <class F>
void forEachBase(Read* read, uint32_t from, uint32_t to, const char* ref, F&& f)
{
    const char* bases = read->getBases();
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    const uint8_t known = read->qualityMask();
    CigarIter it;
    read->initCigarIter(it, from, to, CIGAR_KIND_MATCH);
    while (read->nextCigarSeg(it)) {
        int32_t q = it.segQueryStart;
        for (uint32_t p = it.segRefStart; p < it.refPos; ++p, ++q) {
            if (q >= read->l_qseq) return;
            const uint32_t off = p - from;
            if (isCalled(ref[off])) f(off, uint8_t(quals[q] & known), bases[q]);
        }
    }
}

} // namespace

WgsMetricsAlgo::Engine::Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), owner(algo), options(&algo->options())
{
}

void WgsMetricsAlgo::Engine::begin()
{
    Algo::Engine::begin();
    stats.clear();
    const auto depths = static_cast<size_t>(options->coverageCap) + 1;
    // The algo's depth histograms are this long anyway; the base-quality
    // histogram grows only to the highest quality seen, as its length enters
    // the sensitivity draws.
    stats.unfiltered.assign(depths, 0);
    stats.highQuality.assign(depths, 0);
}

template <class F>
void WgsMetricsAlgo::Engine::highQualityBases(Read* read, F&& f)
{
    const int32_t minQual = options->minBaseQual;
    double& excluded = stats.excluded[WgsStatistics::kBaseq];
    forEachBase(read, winStart, winEnd, ref.data(), [&](uint32_t off, uint8_t q, char base) {
        if (q < kMinCountedQual || base == 'N' || q < minQual) {
            excluded += 1;
            return;
        }
        f(off);
    });
}

void WgsMetricsAlgo::Engine::exec(uint32_t from, uint32_t to)
{
    Algo::Engine::start = to;
    if (from >= to) return;
    const char* contig = context->shard.contig;
    ref.resize(to - from);
    const int n = context->reference->read(contig, from, to, ref.data());
    // Shards lie on reference contigs, so -1 is a failure, not a window to
    // skip; 0 is a window past the contig's end.
    if (n < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference %s at %s:%u-%u\n", owner->name.c_str(),
                                          context->reference->path().c_str(), contig, from + 1, to));
    if (n == 0) return;
    winStart = from;
    winEnd = from + static_cast<uint32_t>(n);
    const uint32_t width = winEnd - winStart;

    fetched.clear();
    readCacheOf(*context)->fetch(winStart, winEnd, kExcludeMask, fetched);
    const uint32_t owned = firstNewPosition(context->shard, from);

    const WgsOptions& opt = *options;
    retained.clear();
    for (Read* read : fetched) {
        const bool counts = read->pos >= 0 && static_cast<uint32_t>(read->pos) >= owned;
        WgsStatistics::Exclusion why;
        if (read->mapq < opt.minMapQual) why = WgsStatistics::kMapq;
        else if (read->flag & BAM_FDUP) why = WgsStatistics::kDupe;
        else if (((read->flag & BAM_FPAIRED) && !(read->flag & BAM_FMUNMAP)) || opt.includeUnpaired) {
            retained.push_back(read);
            continue;
        } else why = WgsStatistics::kUnpaired;
        if (counts) stats.excluded[why] += static_cast<double>(alignedLength(read));
    }

    // Unfiltered depth; only the first coverage_cap bases of a position
    // enter the quality histogram.
    const auto cap = static_cast<int32_t>(opt.coverageCap);
    unfilteredDepth.assign(width, 0);
    for (Read* read : retained) {
        forEachBase(read, winStart, winEnd, ref.data(), [&](uint32_t off, uint8_t q, char) {
            if (q < kMinCountedQual || unfilteredDepth[off] >= cap) return;
            if (q >= stats.baseQual.size()) stats.baseQual.resize(static_cast<size_t>(q) + 1, 0);
            ++stats.baseQual[q];
            ++unfilteredDepth[off];
        });
    }

    // Reads sharing a name (mates) count a position they both cover once.
    groupOf.clear();
    groupsUsed = 0;
    singles.clear();
    std::vector<int32_t>& slot = groupCount; // reused below as the counter per position
    for (size_t i = 0; i < retained.size(); ++i) {
        auto [at, fresh] = groupOf.try_emplace(std::string_view(retained[i]->qname), -static_cast<int32_t>(i) - 1);
        if (fresh) continue;
        if (at->second < 0) {
            if (groups.size() <= groupsUsed) groups.emplace_back();
            groups[groupsUsed].assign({retained[static_cast<size_t>(-at->second - 1)], retained[i]});
            at->second = static_cast<int32_t>(++groupsUsed);
        } else {
            groups[static_cast<size_t>(at->second - 1)].push_back(retained[i]);
        }
    }
    for (Read* read : retained)
        if (groupOf.at(std::string_view(read->qname)) < 0) singles.push_back(read);

    highDepth.assign(width, 0);
    for (Read* read : singles) highQualityBases(read, [&](uint32_t off) { ++highDepth[off]; });
    slot.assign(width, 0);
    double& overlap = stats.excluded[WgsStatistics::kOverlap];
    for (size_t g = 0; g < groupsUsed; ++g) {
        for (Read* read : groups[g]) highQualityBases(read, [&](uint32_t off) { ++slot[off]; });
        // Second walk over the same bases without counting exclusions again:
        // each covered position takes its count once and is cleared.
        for (Read* read : groups[g]) {
            forEachBase(read, winStart, winEnd, ref.data(), [&](uint32_t off, uint8_t, char) {
                if (slot[off] == 0) return;
                overlap += slot[off] - 1;
                ++highDepth[off];
                slot[off] = 0;
            });
        }
    }

    double& capped = stats.excluded[WgsStatistics::kCapped];
    for (uint32_t off = 0; off < width; ++off) {
        if (!isCalled(ref[off])) continue;
        ++stats.territory;
        int32_t d = highDepth[off];
        if (d > cap) {
            capped += d - cap;
            d = cap;
        }
        ++stats.highQuality[static_cast<size_t>(d)];
        for (int t = 0; t < WgsStatistics::kThresholds && WgsStatistics::kThreshold[t] <= d; ++t) stats.coverage[t] += 1;
        ++stats.unfiltered[static_cast<size_t>(std::min(unfilteredDepth[off], cap))];
    }
}

Algo::Result* WgsMetricsAlgo::Engine::done()
{
    auto* result = new Result;
    result->stats = std::move(stats);
    stats = WgsStatistics();
    return result;
}
