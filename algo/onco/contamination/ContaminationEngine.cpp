/*
 * Counts reference, alternate and other bases of a tumor and an optional normal sample at common
 * single-base variants. For each window, exec() loads the VCF events, selectSites() turns the
 * usable ones into sites_ with blank records in siteRecords_, and pileup() fills those records
 * read by read. The finished records are then appended to tumor_ and normal_, which build up over
 * the windows until done() moves them into the result. begin() has to set the contig before the
 * first window.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/core/ReadCacheSource.h"
#include "algo/onco/contamination/ContaminationModel.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

constexpr uint32_t kAligned = 1;  // M, = and X
constexpr uint32_t kDeletion = 4; // D

} // namespace

void ContaminationModel::SiteCounts::add(const SiteCounts& o)
{
    records += o.records;
    shared += o.shared;
    notSnv += o.notSnv;
    frequency += o.frequency;
    sites += o.sites;
}

bool ContaminationModel::populationFrequency(const VCFCache::Event& event, double& af)
{
    if (!event.has(VCFCache::Event::kInfo)) return false;
    // Only the key AF itself: keys such as non_cancer_AF or AF_raw carry
    // other frequencies.
    for (EventFieldIterator it(&event, -1); it.index >= 0; it.next()) {
        // The length test comes first, so AF_raw cannot match on its first two letters. The first
        // AF key decides: if it has no value, the search ends with false.
        if (it.keyLen != 2 || std::strncmp(it.key, "AF", 2) != 0) continue;
        if (!it.value || it.valueLen <= 0) return false;
        // The value is given by pointer and length, so it is copied to get the terminated string
        // that c_str() passes to the parser.
        const std::string text(it.value, static_cast<size_t>(it.valueLen));
        return parseDoubleStrict(text.c_str(), af);
    }
    return false;
}

ContaminationModel::Engine::Engine(const AlgoContext& ctx, ContaminationModel* algo)
    : Algo::Engine(ctx, algo), model_(algo), vcf_(algo->vcf_->clone())
{
}

ContaminationModel::Engine::~Engine() = default;

void ContaminationModel::Engine::begin()
{
    Algo::Engine::begin();
    vcf_->setContig(context->shard.contig, context->contig ? context->contig->length : 0);
}

void ContaminationModel::Engine::exec(uint32_t from, uint32_t to)
{
    if (from >= to) return;
    // Later windows need no read that ends before this one; without this the
    // walker keeps every read of the shard cached.
    start = std::max(start, to);
    const uint32_t first = from > 0 ? from - 1 : 0;
    refBuffer_.resize(static_cast<size_t>(to) + 1 - first + 1);
    const int got = context->reference->read(context->shard.contig, first, to + 1, refBuffer_.data());
    if (got <= 0) return;
    // Only the number of reference bases obtained matters here; it cuts the window where the
    // reference ends. For from 100 and to 200, first is 99, and a read of 51 bases moves the
    // window's end to 150.
    const uint32_t wend = std::min(first + static_cast<uint32_t>(got), to);
    if (from >= wend) return;

    vcf_->load(from, wend);
    events_.clear();
    vcf_->getEvents(from, wend, events_);
    if (events_.empty()) return;
    selectSites(from, wend);
    if (sites_.empty()) return;
    reads_.clear();
    readCacheOf(*context)->fetch(from, wend, model_->param_.read_flag_mask, reads_);
    if (reads_.empty()) return;

    for (Read* r : reads_) pileup(r, from, wend);
    const size_t samples = model_->normalIndex_ >= 0 ? 2 : 1;
    for (size_t i = 0; i < sites_.size(); ++i) {
        // Records of one site lie side by side, tumor first. With a normal sample, site 3 has its
        // tumor record at 6 and its normal record at 7.
        tumor_.push_back(siteRecords_[i * samples]);
        if (samples == 2) normal_.push_back(siteRecords_[i * samples + 1]);
    }
}

void ContaminationModel::Engine::selectSites(uint32_t from, uint32_t wend)
{
    sites_.clear();
    siteRecords_.clear();
    const Param& p = model_->param_;
    for (size_t i = 0; i < events_.size(); ++i) {
        const VCFCache::Event& e = *events_[i];
        if (e.pos < from || e.pos >= wend) continue; // another window's
        // Each record counted here ends in exactly one of shared, notSnv, frequency or sites, so
        // those four add up to records.
        ++counts_.records;
        // Two records at one position (a split multi-allelic site) are no site.
        if ((i > 0 && events_[i - 1]->pos == e.pos) || (i + 1 < events_.size() && events_[i + 1]->pos == e.pos)) {
            ++counts_.shared;
            continue;
        }
        if (!e.has(VCFCache::Event::kInfo) || e.length(VCFCache::Event::kRef) != 1 ||
            e.length(VCFCache::Event::kAlt) != 1) {
            ++counts_.notSnv;
            continue;
        }
        double af = 0;
        // Both limits are exclusive, and a NaN frequency fails the comparison and is rejected as
        // well.
        if (!populationFrequency(e, af) || !(af > p.min_af && af < p.max_af)) {
            ++counts_.frequency;
            continue;
        }
        ++counts_.sites;
        sites_.push_back({e.pos, e.column(VCFCache::Event::kRef)[0], e.column(VCFCache::Event::kAlt)[0], af});
    }
    // pileup() finds its sites by binary search and then walks forward, which needs ascending
    // positions. The records are created after the sort so that both vectors share one index.
    std::stable_sort(sites_.begin(), sites_.end(), [](const Site& a, const Site& b) { return a.position < b.position; });
    const size_t samples = model_->normalIndex_ >= 0 ? 2 : 1;
    PileupRecord blank;
    blank.contig = context->shard.contig;
    for (const Site& s : sites_) {
        blank.position = s.position;
        blank.allele_frequency = s.af;
        for (size_t k = 0; k < samples; ++k) siteRecords_.push_back(blank);
    }
}

void ContaminationModel::Engine::pileup(Read* read, uint32_t from, uint32_t wend)
{
    if (!read->source) return;
    size_t sample;
    if (read->source->sampleIndex == model_->tumorIndex_)
        sample = 0;
    else if (model_->normalIndex_ >= 0 && read->source->sampleIndex == model_->normalIndex_)
        sample = 1;
    else
        return;
    const size_t samples = model_->normalIndex_ >= 0 ? 2 : 1;
    const Param& p = model_->param_;

    const auto readStart = static_cast<uint32_t>(read->pos);
    const auto readEnd = static_cast<uint32_t>(read->end);
    const uint32_t lo = std::max(from, readStart);
    const uint32_t hi = std::min(wend, readEnd);
    auto cursor = std::lower_bound(sites_.begin(), sites_.end(), lo,
                                   [](const Site& s, uint32_t pos) { return s.position < pos; });
    const auto last = std::upper_bound(sites_.begin(), sites_.end(), hi,
                                       [](uint32_t pos, const Site& s) { return pos < s.position; });
    if (cursor >= last) return;

    CigarIter it;
    read->initCigarIter(it, from, wend, kAligned | kDeletion);
    // Read-through clip: a pair whose fragment is shorter than the read
    // holds adapter bases past its mate's end.
    const int32_t t = read->isize;
    const uint16_t flag = read->flag;
    if (t != 0 && t <= 100 && (flag & 0x1) && !(flag & 0xC) && (((flag & 0x10) != 0) != ((flag & 0x20) != 0))) {
        if (!(flag & 0x10)) {
            // The clip narrows the iterator's own window, so it has to follow initCigarIter() and
            // precede the first segment. A forward read from 1000 with t = 80 ends at 1080 at the
            // latest.
            if (static_cast<int64_t>(read->mpos) + t >= static_cast<int64_t>(readStart))
                it.winEnd = static_cast<uint32_t>(
                    std::min<int64_t>(it.winEnd, static_cast<int64_t>(readStart) + std::abs(static_cast<int64_t>(t))));
        } else if (static_cast<int64_t>(readEnd) > static_cast<int64_t>(read->mpos) + 1) {
            it.winStart = static_cast<uint32_t>(std::max<int64_t>(it.winStart, read->mpos));
        }
    }

    const char* bases = nullptr;
    const char* quals = nullptr;
    uint8_t known = 0;
    const bool lowMapq = read->mapq < p.min_map_qual;
    while (cursor < last && read->nextCigarSeg(it)) {
        for (; cursor < last && cursor->position < it.refPos; ++cursor) {
            if (cursor->position < it.segRefStart) continue;
            PileupRecord& rec = siteRecords_[static_cast<size_t>(cursor - sites_.begin()) * samples + sample];
            // Reads of low mapping quality and deletions over the site are tallied as excluded.
            // Testing this before the bases are fetched means that a read of low mapping quality
            // never has them decoded.
            if (lowMapq || it.kind == kDeletion) {
                ++rec.excluded_count;
                continue;
            }
            if (!bases) {
                bases = read->getBases();
                quals = read->getQuals();
                known = read->qualityMask();
            }
            const int32_t offset = static_cast<int32_t>(cursor->position - it.segRefStart) + it.segQueryStart;
            if (offset < 0 || offset >= read->l_qseq) continue;
            // A base below the quality limit enters no counter, not even the excluded one; the
            // same goes for an N further down.
            if (static_cast<uint8_t>(quals[offset] & known) < p.min_base_qual) continue;
            const char b = bases[offset];
            if (b == cursor->ref)
                ++rec.ref_count;
            else if (b == cursor->alt)
                ++rec.alt_count;
            else if (b != 'N')
                ++rec.other_alt_count;
        }
    }
}

Algo::Result* ContaminationModel::Engine::done()
{
    // The caller owns the result. The lists and counters are reset, so the engine starts empty if
    // it is used again.
    auto* r = new Result();
    r->tumor = std::move(tumor_);
    r->normal = std::move(normal_);
    r->counts = counts_;
    tumor_.clear();
    normal_.clear();
    counts_ = SiteCounts();
    return r;
}
