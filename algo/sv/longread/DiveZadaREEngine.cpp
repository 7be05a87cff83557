#include <algorithm>

#include "algo/core/ReadCacheSource.h"
#include "algo/sv/longread/DiveZadaRE.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

constexpr uint16_t kFlagUnmapped = 0x4;
constexpr uint16_t kFlagReverse = 0x10;

} // namespace

DiveZadaRE::Engine::Engine(const AlgoContext& ctx, DiveZadaRE* owner)
    : Algo::Engine(ctx, owner), DiveZadaRE::Param(owner->param), owner_(owner)
{
}

void DiveZadaRE::Engine::begin()
{
    Algo::Engine::begin();
    reads_.clear();
    const Shard& shard = context->shard;
    const uint64_t w = uint64_t(cov_bin_size);
    contig_ = owner_->contigIndex(shard.contig);
    binBase_ = uint32_t(shard.start / w);
    bins_.assign(size_t((w + shard.end - 2) / w - shard.start / w + 1), 0);
    lengthSum_ = 0;
    readCount_ = 0;
}

void DiveZadaRE::Engine::exec(uint32_t from, uint32_t to)
{
    if (stage > 0) return;
    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    fetched_.clear();
    cache->fetch(from, to, read_flag_mask, fetched_);
    // Windows come in order: a read ending by `to` is done with.
    start = std::max(start, to);
    if (debug == 255) return;

    const Shard& shard = context->shard;
    const uint64_t w = uint64_t(cov_bin_size);
    // Reads starting from here on are this window's to parse (the first
    // window of a traversal entry also takes those starting in the gap
    // before it).
    const uint32_t firstStart = firstNewPosition(shard, from);
    // Whether the window before this one, in this shard or the previous
    // one, covered the positions just before from.
    const bool continued = firstStart == from;
    const uint64_t fromBin = from / w;
    for (Read* r : fetched_) {
        if (r->mapq < min_map_qual) continue;
        const uint32_t rs = uint32_t(r->pos), re = uint32_t(r->end);
        const uint32_t lo = std::max({rs, from, shard.start});
        const uint32_t hi = std::min({re, to, shard.end});
        if (lo < hi) {
            uint64_t b = lo / w;
            // A bin cut by the window start is counted where the read first
            // enters it: here only when that is not before from.
            if (continued && rs < from && from % w != 0 && b == fromBin) ++b;
            const uint64_t bEnd = std::min<uint64_t>((uint64_t(hi) + w - 1) / w, binBase_ + bins_.size());
            for (; b < bEnd; ++b) ++bins_[size_t(b - binBase_)];
        }
        if (rs < firstStart || rs >= to) continue;
        uint32_t lead = 0, trail = 0;
        r->getHardClips(lead, trail);
        lengthSum_ += uint64_t(lead) + uint64_t(r->l_qseq) + trail;
        ++readCount_;
        CigarRead cr;
        cr.name = r->qname;
        cr.cigar = r->cigar;
        cr.nCigar = uint32_t(r->n_cigar);
        cr.contig = contig_;
        cr.pos = r->pos;
        cr.reverse = r->flag & kFlagReverse;
        cr.unmapped = r->flag & kFlagUnmapped;
        if (extractBlocks(cr, min_sv_size, scratch_)) {
            reads_.push_back(std::move(scratch_));
            scratch_ = ReadAlignment();
        }
    }
}

Algo::Result* DiveZadaRE::Engine::done()
{
    auto* result = new Result;
    result->contig = contig_;
    result->binBase = binBase_;
    result->reads = std::move(reads_);
    result->bins = std::move(bins_);
    result->lengthSum = lengthSum_;
    result->readCount = readCount_;
    reads_.clear();
    bins_.clear();
    return result;
}
