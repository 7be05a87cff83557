// The VariantPhaser engine: the lagging locus pass, variant selection and
// the region loop of one walker.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "algo/core/ReadCacheSource.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/BaseCode.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

// The engine holds a clone rather than the caller's cache. With a null vcf the pointer stays null,
// selectVariants returns at once and candidate sites come from the pileup alone.
VariantPhaser::Engine::Engine(const AlgoContext& ctx, VariantPhaser* algo, VCFCache* vcf)
    : Algo::Engine(ctx, algo), params(&algo->params()), vcfcache(vcf ? vcf->clone() : nullptr)
{
    // A telomere row names no base to phase.
    if (vcfcache) vcfcache->keepTelomeres(false);
}

VariantPhaser::Engine::~Engine() = default;

// Clears what the previous shard left behind and widens the shard by bufferLen on both sides. With
// bufferLen 1000, shard [5000, 9000) gives a window of [4000, 10000), or [4000, 9500) on a contig
// of length 9500.
void VariantPhaser::Engine::begin()
{
    Algo::Engine::begin();
    const Shard& shard = context->shard;
    // Without a contig the length falls back to shard.end, which leaves no right margin.
    const uint32_t length = context->contig ? context->contig->length : shard.end;
    if (vcfcache) vcfcache->setContig(shard.contig, length);
    vcfcache_start = 0;
    pendingEvts.clear();
    samePosition_ = 0;
    blocks_.clear();
    blockBeds.clear();
    const uint32_t d = params->bufferLen;
    start = shard.start > d ? shard.start - d : 0;
    // The sum is taken in 64 bits so that it cannot wrap near the top of the 32-bit range. The
    // inner max keeps the window from ending before the shard does.
    end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(shard.end) + d, std::max(length, shard.end)));
    readVariantTracker.resetTracker();
    // resetTracker leaves the start alone, so it has to be set here before the first
    // storeCoverage.
    readVariantTracker.setStart(start);
}

// The locus pass trails the walker by bufferLen: for shard [5000, 9000) and d = 1000, exec(5000,
// 7000) counts [4000, 6000) and exec(7000, 9000) counts [6000, 8000) and then the tail [8000,
// 10000). Regions are cut after the pass, and the tracker is trimmed last because phasing still
// reads it.
void VariantPhaser::Engine::exec(uint32_t a, uint32_t b)
{
    const Shard& shard = context->shard;
    const uint32_t d = params->bufferLen;
    // Clamping at 0 makes both bounds 0 while the walker is within d of the contig start; execLoci
    // then gets an empty range and returns.
    const uint32_t a2 = a > d ? a - d : 0, b2 = b > d ? b - d : 0;
    if (a == shard.start && start < a2) execLoci(start, a2);
    execLoci(a2, b2);
    // No later call will catch up on the lag, so the last one also covers the right margin.
    if (b == shard.end && b2 < end) execLoci(b2, end);
    execRegions(false);
    PEL_CHECK(vcfcache_start <= readVariantTracker.getStart(), "vcfcache_start <= tracker start");
    // The front variant's span start is enough to protect the whole queue: a read that starts
    // before it and reaches a later variant also reaches the front one, so it is already in that
    // span. With an empty queue, a read crossing b2 holds the trim back to its start; firstSpanAt
    // leaves keep at b2 when there is none.
    uint32_t keep = b2;
    if (!pendingEvts.empty())
        keep = pendingEvts.front().span_s;
    else
        readVariantTracker.firstSpanAt(b2, keep);
    readVariantTracker.trimTo(keep);
    start = readVariantTracker.getStart();
}

// Flushes the waiting regions, then cuts the block list down to the shard and splits it into head,
// middle and tail. blocks_ and blockBeds run in parallel, so both are popped together until the
// boundaries between neighbours have been settled.
Algo::Result* VariantPhaser::Engine::done()
{
    execRegions(true);
    const Shard& shard = context->shard;
    for (const PhaseBlock& pb : blocks_) check(pb);
    // Blocks made in the margins belong to the neighbouring shards.
    while (!blocks_.empty() && blocks_.front().e <= shard.start) {
        blocks_.pop_front();
        blockBeds.pop_front();
    }
    while (!blocks_.empty() && blocks_.back().s >= shard.end) {
        blocks_.pop_back();
        blockBeds.pop_back();
    }
    // Just the outer two blocks can still stick out of the shard, since the loops above removed
    // those lying wholly outside at either end.
    if (!blocks_.empty()) {
        blocks_.front().s = std::max(blocks_.front().s, shard.start);
        blocks_.back().e = std::min(blocks_.back().e, shard.end);
    }
    for (size_t i = 0; i + 1 < blocks_.size(); ++i)
        trimBedAtBoundary(blocks_[i], blocks_[i + 1], blockBeds[i], blockBeds[i + 1]);
    for (size_t i = 0; i + 1 < blocks_.size(); ++i) fixPhaseBlockExt(blocks_[i], blocks_[i + 1]);

    auto result = std::make_unique<VariantPhaser::Result>();
    result->samePosition = samePosition_;
    // A shard starting at 0 has no left neighbour, so its first block is not set apart as head. If
    // a later shard has a single block, that block becomes the head and tailBlock stays null.
    if (!blocks_.empty() && shard.start != 0) {
        PEL_CHECK(sameContig(blocks_.front().chr, shard.contig), "headBlock->chr == shard contig");
        result->headBlock = std::make_unique<PhaseBlock>(std::move(blocks_.front()));
        blocks_.pop_front();
    }
    if (!blocks_.empty()) {
        PEL_CHECK(sameContig(blocks_.back().chr, shard.contig), "tailBlock->chr == shard contig");
        result->tailBlock = std::make_unique<PhaseBlock>(std::move(blocks_.back()));
        blocks_.pop_back();
        // Head and tail have been moved out by now, so this touches the middle blocks alone.
        for (PhaseBlock& pb : blocks_) dropBlockReads(pb);
    }
    result->blocks.assign(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
    blocks_.clear();
    // blockBeds was not popped along with the head and tail, so their intervals are part of this
    // flat list too.
    for (BedList& beds : blockBeds)
        for (const BedInterval& r : beds) result->beds.push_back(r);
    blockBeds.clear();
    // Ownership passes to the caller through the raw pointer.
    return result.release();
}

// Pushing to both queues at once keeps index i naming the same block in each, which done() relies
// on.
void VariantPhaser::Engine::queueBlock(PhaseBlock block, BedList beds)
{
    blocks_.push_back(std::move(block));
    blockBeds.push_back(std::move(beds));
}

// Counts [a, b) and appends the results to the tracker. Ranges must come in ascending order
// without overlap, because candidates and read spans are only pushed at the back and are later
// searched and trimmed as sorted lists.
void VariantPhaser::Engine::execLoci(uint32_t a, uint32_t b)
{
    if (a >= b) return;
    static Timer* const timer = getTimer("VariantPhaser loci");
    TimerScope timed(timer);
    const char* contig = context->shard.contig;
    const uint32_t n = b - a;
    reads_.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(a, b, params->read_flag_mask, reads_);
    refBases_.resize(n);
    const int got = context->reference->read(contig, a, b, refBases_.data());
    if (got < 0) throw RuntimeError(format_message("Contig %s is not in the reference\n", contig));
    // A read that comes back short is padded with 'N', which pileupCandidate rejects as a
    // reference base.
    std::fill(refBases_.begin() + std::min<ptrdiff_t>(got, n), refBases_.end(), 'N');

    coverage_.assign(n, 0);
    counts_.assign(n, LocusCounts{});
    for (Read* r : reads_) {
        const uint32_t rs = std::max(uint32_t(r->pos), a), re = std::min(uint32_t(r->end), b);
        // Coverage counts the read's whole reference span, deleted positions included, whatever
        // the base quality.
        for (uint32_t p = rs; p < re; ++p) ++coverage_[p - a];

        const char* bases = r->getBases();
        const char* quals = r->quals;
        const uint8_t known = r->qualityMask();
        CigarIter it;
        // Insertions and clipped bases are not asked for, so they add nothing to the counts.
        r->initCigarIter(it, a, b, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        for (;;) {
            if (!r->nextCigarSeg(it)) {
                // A zero-length operation reads as an empty segment: go on.
                if (it.nextOp >= r->n_cigar || it.refPos > it.winEnd) break;
                continue;
            }
            if (it.kind == CIGAR_KIND_DEL) {
                for (uint32_t p = it.segRefStart; p < it.refPos; ++p) ++counts_[p - a].deletions;
                continue;
            }
            const uint32_t len = std::min(it.refPos - it.segRefStart, uint32_t(it.queryPos - it.segQueryStart));
            for (uint32_t k = 0; k < len; ++k) {
                const int32_t q = it.segQueryStart + int32_t(k);
                // A low-quality base is left out of good, bases and mismatches alike, so the
                // candidate ratios rest on good bases alone.
                if (static_cast<uint8_t>(quals[q] & known) < kMinGoodBaseQual) continue;
                const uint32_t p = it.segRefStart + k;
                LocusCounts& c = counts_[p - a];
                ++c.good;
                ++c.bases[kBaseCode[static_cast<unsigned char>(bases[q])]];
                if (bases[q] != refBases_[p - a]) ++c.mismatches;
            }
        }
    }
    // This moves bufferEnd() to b, the mark nextRegion uses to tell whether a region's reads have
    // been passed.
    readVariantTracker.storeCoverage(a, coverage_.data(), n);

    pileup_.clear();
    VcfEvt site;
    site.chr = contig;
    site.flags = VcfEvt::kPileup;
    for (uint32_t i = 0; i < n; ++i) {
        if (!pileupCandidate(counts_[i], refBases_[i], site.ref, site.alts)) continue;
        site.pos = a + i;
        pileup_.push_back(site);
    }

    // Has to run before the merge below, which consumes selected_.
    selectVariants(a, b);

    // Candidate sites in position order; a selected variant absorbs the
    // pileup candidate at its position.
    auto& out = readVariantTracker.candidateEvts;
    size_t j = 0;
    for (VcfEvt& v : selected_) {
        while (j < pileup_.size() && pileup_[j].pos < v.pos) out.push_back(pileup_[j++]);
        // Flags are set here, after the copies in pendingEvts were taken with 0. With pileup sites
        // at 100 and 150 and variants at 150 and 200, the list gets 100 with flag 1, 150 with flag
        // 3 and the VCF's alleles, and 200 with flag 2.
        v.flags = VcfEvt::kVcf;
        if (j < pileup_.size() && pileup_[j].pos == v.pos) {
            v.flags |= VcfEvt::kPileup;
            ++j;
        }
        out.push_back(std::move(v));
    }
    while (j < pileup_.size()) out.push_back(pileup_[j++]);

    // A read overlapping several windows is recorded in the one it starts in, which avoids
    // duplicates and keeps the spans in start order.
    for (Read* r : reads_)
        if (uint32_t(r->pos) >= a && uint32_t(r->pos) < b)
            readVariantTracker.readSpans.push_back({uint32_t(r->pos), uint32_t(r->end), r->l_qseq});

    if (const auto& hook = VariantPhaser::testHooks().loci)
        hook(LociView{contig, a, b, coverage_.data(), counts_.data(), &pileup_, &readVariantTracker, &pendingEvts});
}

// Turns the VCF records of [a, b) into selected variants and queues a copy of each for region
// cutting, with the extent of its reads and its link to the variant queued before it.
void VariantPhaser::Engine::selectVariants(uint32_t a, uint32_t b)
{
    selected_.clear();
    if (!vcfcache) return;
    const Shard& shard = context->shard;
    const bool debug = phaserDebugLevel & 2;
    // Loading starts at the tracker's start rather than at a, so the cache also covers the held
    // stretch before this window; exec checks that.
    const uint32_t from = readVariantTracker.getStart();
    vcfcache->load(from, b);
    vcfcache_start = from;
    events_.clear();
    vcfcache->getEvents(a, b, events_);
    VcfEvt evt;
    for (const VCFCache::Event* e : events_) {
        // Margin positions get coverage and pileup candidates but no selected variant, as they
        // belong to other shards.
        if (e->pos < a || e->pos >= b || e->pos < shard.start || e->pos >= shard.end) continue;
        if (debug) std::fprintf(stderr, "Check variant %d ", int(e->pos));
        // A record without sample columns ends the run instead of being skipped.
        if (!e->has(VCFCache::Event::kSamples)) throw InvalidArgument("Missing samples in the vcf file.");
        if (const char* why = selectRecord(evt, *e)) {
            if (debug) std::fprintf(stderr, "Skip due to %s\n", why);
            continue;
        }
        // A second record at a taken position (a split multi-allelic site, a
        // repeated line) stays unphased: a block holds one variant a position.
        if (!selected_.empty() && selected_.back().pos == evt.pos) {
            if (debug) std::fputs("Skip due to position\n", stderr);
            ++samePosition_;
            continue;
        }
        // The name the engine's reads and candidates share, not the line's.
        evt.chr = shard.contig;

        PendingEvt p;
        p.evt = evt;
        p.span_s = evt.pos;
        p.span_e = evt.pos + 1;
        const bool linked = !pendingEvts.empty();
        const uint32_t previous = linked ? pendingEvts.back().evt.pos : 0;
        for (const Read* r : reads_) {
            if (uint32_t(r->pos) > evt.pos) break; // the cache keeps reads in start order
            if (uint32_t(r->end) < evt.pos) continue;
            p.span_s = std::min(p.span_s, uint32_t(r->pos));
            p.span_e = std::max(p.span_e, uint32_t(r->end));
            // Such a read starts at or before the previous variant and reaches this one, so it
            // ties the two together. For variants at 100 and 180, reads [50, 200), [90, 300) and
            // [120, 400) give link 2 and span [50, 400).
            if (linked && uint32_t(r->pos) <= previous) ++p.link;
        }
        if (debug)
            std::fprintf(stderr, "Add variant %d/%d-%d/%d\n", int(p.evt.pos), int(p.span_s), int(p.span_e), p.link);
        pendingEvts.push_back(std::move(p));
        selected_.push_back(evt);
    }
}

// Phases regions until none is ready. With final set, nextRegion no longer waits for reads, so the
// loop ends with an empty queue.
void VariantPhaser::Engine::execRegions(bool final)
{
    uint32_t spanStart = 0, spanEnd = 0;
    while (nextRegion(pendingEvts, readVariantTracker.bufferEnd(), params->max_region_size, params->max_region_vars,
                      params->min_region_link, final, region_, spanStart, spanEnd)) {
        if (phaserDebugLevel >= 1)
            std::fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n",
                         context->shard.contig, int(region_.front().pos), int(region_.back().pos + 1), int(spanStart),
                         int(spanEnd), int(readVariantTracker.getStart()), int(readVariantTracker.bufferEnd()),
                         int(region_.size()), int(maxRSS() >> 20));
        phaseRegion(region_, spanStart, spanEnd);
    }
}

void VariantPhaser::Engine::phaseRegion(const std::vector<VcfEvt>& region, uint32_t spanStart, uint32_t spanEnd)
{
    // A region hook replaces the phasing; it receives the engine itself and so can queue blocks of
    // its own.
    if (const auto& hook = VariantPhaser::testHooks().region) {
        hook(*this, region, spanStart, spanEnd);
        return;
    }
    regionPhaser_.execRegionByClustering(*params, context->shard.contig, readCacheOf(*context), readVariantTracker,
                                         region, spanStart, spanEnd, blocks_, blockBeds);
}
