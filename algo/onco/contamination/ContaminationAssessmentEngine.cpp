/*
 * Scores how well the bases at sites where the sample is homozygous for the alternate allele fit a
 * mixture of its own reads and foreign ones. For each window, exec() picks sites from the
 * population and genotype events, piles up the reads over them and scores each pile once per read
 * category; begin() must have set the contig and the result, and done() hands the result over. The
 * steps share flags_ and sites_, indexed by offset from the window start, and selected_ and
 * pileups_, indexed by site rank, so their order in exec() is fixed.
 */
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/math/special_functions/beta.hpp>

#include "algo/core/ReadCacheSource.h"
#include "algo/onco/contamination/ContaminationAssessment.h"
#include "base/BaseCode.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

constexpr uint32_t kAligned = 1; // M, = and X
constexpr uint32_t kDeletion = 4;
constexpr uint8_t kPasses = 1;
constexpr uint8_t kChosen = 2;

} // namespace

// ---- sites -------------------------------------------------------------------

bool ContaminationAssessment::parsePopulation(const char* info, const std::string& population,
                                              PopulationSite& site)
{
    // Looks for the population name followed by one character and '{', then reads two alleles and
    // the first one's frequency. For population EUR, "EUR={A=0.7,G=0.3}" gives major A, minor G
    // and maf 0.3. The site is written only on success, so a false return leaves it as it was.
    if (population.empty()) return false;
    const size_t len = population.size();
    const char* hit = std::strstr(info, population.c_str());
    const char* brace = nullptr;
    while (hit) {
        if (hit[len] != '\0' && hit[len + 1] == '{') {
            brace = hit + len + 1;
            break;
        }
        // A match without its brace is skipped along with everything up to the next '{', so the
        // search resumes inside that list.
        const char* next = std::strchr(hit + len, '{');
        if (!next) return false;
        hit = std::strstr(next + 1, population.c_str());
    }
    if (!brace) return false;
    const char* close = std::strchr(brace, '}');
    const char* stop = close ? close : brace + std::strlen(brace);
    const char first = brace[1];
    const char* comma = std::find(brace, stop, ',');
    const char* eq = std::find(brace, stop, '=');
    if (first == '\0' || comma == stop || comma[1] == '\0' || eq == stop) return false;
    const char second = comma[1];
    // The frequency runs to the next item or the closing brace.
    const char* numEnd = std::find(eq + 1, stop, ',');
    const std::string number(eq + 1, numEnd);
    double f = 0;
    if (!parseDoubleStrict(number.c_str(), f) || !(f >= 0 && f <= 1))
        throw RuntimeError("population frequency is not a number in [0, 1]: " + std::string(info));
    // f belongs to the first allele, so above 0.5 that allele is the major one, and maf stays
    // within 0 to 0.5. At exactly 0.5 the second allele counts as major.
    if (f > 0.5) {
        site.major = first;
        site.minor = second;
        site.maf = 1 - f;
    } else {
        site.major = second;
        site.minor = first;
        site.maf = f;
    }
    return true;
}

// Takes the position of GT among the format keys and reads the same position in the chosen
// sample's column. Only the exact text 1/1 returns true; 1|1 returns false but sets phased, so the
// caller can count it. A negative index means the first column.
bool ContaminationAssessment::homozygousAlt(const char* format, const char* samples, int index, bool* phased)
{
    if (phased) *phased = false;
    if (!format || !samples) return false;
    std::vector<std::string> keys, columns, fields;
    split(format, ":", keys);
    const auto gt = std::find(keys.begin(), keys.end(), "GT");
    if (gt == keys.end()) return false;
    split(samples, "\t", columns);
    const size_t column = index < 0 ? 0 : static_cast<size_t>(index);
    if (column >= columns.size()) return false;
    split(columns[column].c_str(), ":", fields);
    const auto at = static_cast<size_t>(gt - keys.begin());
    if (at >= fields.size()) return false;
    if (phased) *phased = fields[at] == "1|1";
    return fields[at] == "1/1";
}

// ---- likelihoods -------------------------------------------------------------

void ContaminationAssessment::addBases(std::vector<double>& curve, bool minor, int q, uint64_t n, double f,
                                       double* fit)
{
    // Adds n bases of one allele and quality to the log-likelihood curve. Bin j stands for a share
    // x = j / b of the sample's own reads, from 0 up to but not including 1. own is the chance of
    // the base from a sample homozygous for the minor allele, cont its chance from a foreign read
    // drawn at population frequency f. For a minor base with q = 20 and f = 0.2, e is 0.01, own
    // 0.99 and cont 0.2 * 0.99 + 0.8 * 0.01 / 3 = 0.2007.
    const double e = std::pow(10.0, -q / 10.0);
    double own, cont;
    if (minor) {
        own = 1 - e;
        cont = f * (1 - e) + (1 - f) * e / 3;
    } else {
        own = e / 3;
        cont = (1 - f) * (1 - e) + f * e / 3;
    }
    const size_t b = curve.size();
    const double bd = static_cast<double>(b);
    const double count = static_cast<double>(n);
    for (size_t j = 0; j < b; ++j) {
        const double x = static_cast<double>(j) / bd;
        curve[j] += count * std::log((1 - x) * cont + x * own);
    }
    if (fit) *fit += count * bd * (minor ? std::log(e) : std::log(f + e));
}

// Chance that the major allele's fraction exceeds one half, given t major and u minor bases and a
// flat prior. The added ones keep both parameters positive when a count is 0: no bases give 0.5,
// and t = 0 with u = 3 gives 0.5^4 = 0.0625.
double ContaminationAssessment::majorFractionP(uint64_t t, uint64_t u)
{
    // 1 - I_0.5(t + 1, u + 1), taken as the complement directly so that a
    // value near 0 keeps its digits; overflow raises the library's error.
    return boost::math::ibetac(static_cast<double>(t) + 1, static_cast<double>(u) + 1, 0.5);
}

// ---- EventIndex ----------------------------------------------------------------

void ContaminationAssessment::EventIndex::init(uint32_t start, uint32_t end, const std::vector<uint32_t>& sites)
{
    start_ = start;
    end_ = end;
    event_locus_ = sites;
    // Each entry holds the number of sites below its position. The extra entry allows a query at
    // end itself, which half-open ranges need. For start 10, end 14 and sites 11 and 13 the table
    // is 0, 0, 1, 1, 2.
    before_.assign(static_cast<size_t>(end - start) + 1, 0);
    uint32_t n = 0;
    size_t k = 0;
    // The walk passes over sites once and needs them in ascending order. Leaving by break after x
    // == end also terminates when end is the largest uint32_t, where a test x <= end would not.
    for (uint32_t x = start;; ++x) {
        while (k < sites.size() && sites[k] < x) ++k, ++n;
        before_[x - start] = n;
        if (x == end) break;
    }
    assert(event_locus_.size() == getEventCntBefore(end));
}

uint32_t ContaminationAssessment::EventIndex::getEventCntBefore(uint32_t x) const
{
    assert(x >= start_ && x <= end_);
    return before_[x - start_];
}

// ---- engine --------------------------------------------------------------------

ContaminationAssessment::Engine::Engine(const AlgoContext& ctx, ContaminationAssessment* algo)
    : Algo::Engine(ctx, algo), owner_(algo), pop_(algo->pop_->clone()), geno_(algo->geno_->clone())
{
}

ContaminationAssessment::Engine::~Engine()
{
    // Still open here only if done() did not get to it, for example after an exception.
    if (report_) std::fclose(report_);
}

void ContaminationAssessment::Engine::begin()
{
    Algo::Engine::begin();
    const uint32_t length = context->contig ? context->contig->length : 0;
    pop_->setContig(context->shard.contig, length);
    geno_->setContig(context->shard.contig, length);
    result_ = std::make_unique<Result>();
    result_->categories.resize(owner_->categoryNames_.size());
    if (owner_->reportFile_) {
        result_->name = tempfile(owner_->param_.base_report, 0);
        report_ = std::fopen(result_->name.c_str(), "w");
        if (!report_)
            throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", owner_->name.c_str(),
                                              result_->name.c_str(), std::strerror(errno)));
    }
}

void ContaminationAssessment::Engine::exec(uint32_t from, uint32_t to)
{
    // Reads that ended before this window are no longer needed.
    start = std::max(start, from);
    if (from >= to) return;
    const uint32_t n = to - from;
    result_->bases += n;
    // Per-position state starts afresh in each window. In flags_, 1 marks a usable population
    // record and 2 a homozygous genotype at the same position.
    flags_.assign(n, 0);
    sites_.assign(n, PopulationSite());

    reads_.clear();
    readCacheOf(*context)->fetch(from, to, owner_->param_.read_flag_mask, reads_);
    // A window without reads skips site selection too, so its sites do not enter the population
    // and genotype counters.
    if (reads_.empty()) return;

    selectSites(from, to);
    index_.init(from, to, selected_);
    if (selected_.empty()) return;
    // Only the base report shows the reference base, and only at sites.
    refBases_.assign(n, 'N');
    (void)context->reference->read(context->shard.contig, from, to, refBases_.data());
    for (uint32_t pos : selected_) sites_[pos - from].ref = refBases_[pos - from];
    // The outer vector only grows, and clear() keeps each pile's storage for later windows.
    // Entries past selected_.size() may be left from an earlier window and are not looked at.
    if (pileups_.size() < selected_.size()) pileups_.resize(selected_.size());
    for (size_t i = 0; i < selected_.size(); ++i) {
        pileups_[i].clear();
        pileups_[i].reserve(1000);
    }
    for (const Read* r : reads_) pileup(r, from, to);
    for (size_t i = 0; i < selected_.size(); ++i) siteLikelihoods(i, selected_[i], from);
}

void ContaminationAssessment::Engine::selectSites(uint32_t from, uint32_t to)
{
    const Param& p = owner_->param_;
    // Population records come first, because the genotype loop accepts only positions they have
    // flagged.
    pop_->load(from, to);
    events_.clear();
    pop_->getEvents(from, to, events_);
    for (const VCFCache::Event* e : events_) {
        if (e->pos < from || e->pos >= to || !e->has(VCFCache::Event::kInfo)) continue;
        if (e->length(VCFCache::Event::kRef) != 1 || e->length(VCFCache::Event::kAlt) != 1) continue;
        PopulationSite& s = sites_[e->pos - from];
        if (!parsePopulation(e->column(VCFCache::Event::kInfo), p.population, s)) continue;
        // Counted once per position; a second usable record there overwrites the alleles and
        // frequency without being counted.
        if (!(flags_[e->pos - from] & 1)) ++result_->populationSites;
        flags_[e->pos - from] |= 1;
    }
    geno_->load(from, to);
    events_.clear();
    geno_->getEvents(from, to, events_);
    for (const VCFCache::Event* e : events_) {
        if (e->pos < from || e->pos >= to || !(flags_[e->pos - from] & 1)) continue;
        if (!e->has(VCFCache::Event::kSamples) || e->length(VCFCache::Event::kRef) != 1 ||
            e->length(VCFCache::Event::kAlt) != 1)
            continue;
        ++result_->genotypeRecords;
        bool phased = false;
        if (!homozygousAlt(e->column(VCFCache::Event::kFormat), e->column(VCFCache::Event::kSamples),
                           owner_->genotypeSample_, &phased)) {
            result_->phasedSites += phased ? 1 : 0;
            continue;
        }
        if (!(flags_[e->pos - from] & 2)) ++result_->homozygousSites;
        flags_[e->pos - from] |= 2;
        sites_[e->pos - from].alt = e->column(VCFCache::Event::kAlt)[0];
    }
    // Scanning by offset yields ascending positions without duplicates, the order that
    // index_.init() and the walk in pileup() rely on.
    selected_.clear();
    for (uint32_t i = 0; i < flags_.size(); ++i)
        if (flags_[i] & 2) selected_.push_back(from + i);
}

void ContaminationAssessment::Engine::pileup(const Read* read, uint32_t from, uint32_t to)
{
    const auto readStart = static_cast<uint32_t>(read->pos);
    const auto readEnd = static_cast<uint32_t>(read->end);
    int64_t lo = std::max(from, readStart);
    int64_t hi = std::min(to, readEnd);
    // Cheap exit for reads that cover no site: equal counts at both ends mean none lies in [lo,
    // hi).
    if (lo >= hi || index_.getEventCntBefore(static_cast<uint32_t>(lo)) ==
                        index_.getEventCntBefore(static_cast<uint32_t>(hi)))
        return;
    // A fragment shorter than the read: the bases past the mate's end are
    // adapter.
    const uint16_t flag = read->flag;
    const int32_t t = read->isize;
    if ((flag & 0x1) && !(flag & 0xC) && ((flag & 0x10) != 0) != ((flag & 0x20) != 0) && t != 0 && t <= 100) {
        if (!(flag & 0x10)) {
            // A forward read keeps at most t reference positions from its start: from 1000 with t
            // = 80, hi drops to 1080.
            if (static_cast<int64_t>(read->mpos) + t >= readStart)
                hi = std::min<int64_t>(hi, static_cast<int64_t>(readStart) + std::abs(static_cast<int64_t>(t)));
        } else if (static_cast<int64_t>(readEnd) > static_cast<int64_t>(read->mpos) + 1) {
            // A reverse read is cut at its mate's start. With mpos 1000 and lo at 980, lo rises to
            // 1000; a mate that starts further left leaves lo alone, so large negative lengths
            // need no test of their own here.
            lo = std::max<int64_t>(lo, read->mpos);
        }
        // Clipped to nothing, or to past the window (a mate beyond it).
        if (lo >= hi) return;
    }
    const auto wlo = static_cast<uint32_t>(lo), whi = static_cast<uint32_t>(hi);
    uint32_t k = index_.getEventCntBefore(wlo);
    const uint32_t last = index_.getEventCntBefore(whi);
    if (k == last) return;

    const int32_t category = owner_->categoryOf(read);
    const bool mapOk = read->mapq >= owner_->param_.min_map_qual;
    const std::vector<uint32_t>& sites = index_.sites();
    Read* r = const_cast<Read*>(read); // base letters are decoded on first use
    const char* bases = nullptr;
    const char* quals = nullptr;
    uint8_t known = 0;
    CigarIter it;
    read->initCigarIter(it, wlo, whi, kAligned | kDeletion);
    while (k < last && read->nextCigarSeg(it)) {
        if (it.kind != kAligned) {
            while (k < last && sites[k] < it.refPos) ++k;
            continue;
        }
        for (; k < last && sites[k] < it.refPos; ++k) {
            if (sites[k] < it.segRefStart) continue;
            if (!bases) {
                bases = r->getBases();
                quals = r->getQuals();
                known = r->qualityMask();
            }
            // With segRefStart 100 and segQueryStart 5, a site at 103 reads base 8.
            const int32_t offset = static_cast<int32_t>(sites[k] - it.segRefStart) + it.segQueryStart;
            if (offset < 0 || offset >= read->l_qseq) continue;
            const auto q = static_cast<uint8_t>(quals[offset] & known);
            PileupBase pb{read, category, kBaseCode[static_cast<uint8_t>(bases[offset])], q, 0};
            // Bases that fail either quality limit stay in the pile unmarked, so the debug dump
            // shows them but no count includes them.
            if (mapOk && q >= owner_->param_.min_base_qual) pb.flags = kPasses;
            pileups_[k].push_back(pb);
        }
    }
}

namespace {

// A mask of 0 prints the whole pile. The lines are sorted as text, so the output does not depend
// on read order, and the base is printed as its character code, 65 for A.
void dumpPileup(const std::vector<ContaminationAssessment::PileupBase>& pile, uint8_t mask)
{
    std::vector<std::string> texts;
    for (const auto& b : pile) {
        if (mask && !(b.flags & mask)) continue;
        std::string s;
        appendf(s, "%s %d %d %d", b.read->qname ? b.read->qname : "", b.read->mapq,
                b.code < 4 ? static_cast<int>("ACGT"[b.code]) : 0, b.qual);
        texts.push_back(std::move(s));
    }
    std::sort(texts.begin(), texts.end());
    for (const std::string& s : texts) std::fprintf(stderr, "%s\n", s.c_str());
    std::fprintf(stderr, "Total cnt = %lu\n", static_cast<unsigned long>(texts.size()));
}

} // namespace

void ContaminationAssessment::Engine::siteLikelihoods(size_t siteIndex, uint32_t position, uint32_t from)
{
    std::vector<PileupBase>& pile = pileups_[siteIndex];
    if (pile.empty()) return;
    const ContaminationAssessment& a = *owner_;
    const Param& p = a.param_;
    const bool debug = (a.dbglevel_ & 1) != 0;
    const PopulationSite& site = sites_[position - from];
    const char* contig = context->shard.contig;
    if (debug) {
        std::fprintf(stderr, "Locus: %u\norg pileup:\n", position + 1);
        dumpPileup(pile, 0);
    }
    const uint8_t minorCode = kBaseCode[static_cast<uint8_t>(site.minor)];
    const uint8_t majorCode = kBaseCode[static_cast<uint8_t>(site.major)];
    const int bins = a.bins_;
    for (size_t d = 0; d < result_->categories.size(); ++d) {
        uint64_t counts[4] = {0, 0, 0, 0};
        uint64_t total = 0;
        for (PileupBase& b : pile) {
            // The mark may be left from the previous category; the dump and the quality tally
            // below both rely on it.
            b.flags &= static_cast<uint8_t>(~kChosen);
            if ((b.flags & kPasses) && b.code < 4 && b.category == static_cast<int32_t>(d)) {
                b.flags |= kChosen;
                ++counts[b.code];
                ++total;
            }
        }
        const std::string& label = a.categoryNames_[d];
        if (debug) {
            std::fprintf(stderr, "Category: %s\nfiltered pileup:\n", label.c_str());
            dumpPileup(pile, kChosen);
        }
        // Depth takes in all four bases, not just the two alleles. coveredSites goes up per
        // category, so one site can add several.
        if (total < static_cast<uint64_t>(p.min_depth)) continue;
        ++result_->coveredSites;
        // addBases() models a sample homozygous for the minor allele, so a site whose alternate
        // allele is not the minor one does not fit the model.
        if (site.minor != site.alt) continue;
        const uint64_t t = majorCode < 4 ? counts[majorCode] : 0;
        const uint64_t u = minorCode < 4 ? counts[minorCode] : 0;
        if (debug || report_) {
            line_.clear();
            a.formatReportLine(line_, label.c_str(), contig, position, site, t, u, counts);
            if (debug) std::fputs(line_.c_str(), stderr);
            if (report_) std::fputs(line_.c_str(), report_);
        }

        // Bases of one allele and one quality share one term per bin.
        std::fill(std::begin(minorAtQual_), std::end(minorAtQual_), 0);
        std::fill(std::begin(majorAtQual_), std::end(majorAtQual_), 0);
        for (const PileupBase& b : pile) {
            if (!(b.flags & kChosen)) continue;
            // Forty minor bases at quality 30 end up as one addBases() call with n = 40.
            if (b.code == minorCode)
                ++minorAtQual_[b.qual];
            else if (b.code == majorCode)
                ++majorAtQual_[b.qual];
        }
        curve_.assign(static_cast<size_t>(bins), 0.0);
        ContaminationData rec;
        rec.contig = contig;
        rec.position = position;
        for (int q = 0; q < 256; ++q) {
            if (minorAtQual_[q]) addBases(curve_, true, q, minorAtQual_[q], site.maf, &rec.populationFit);
            if (majorAtQual_[q]) addBases(curve_, false, q, majorAtQual_[q], site.maf, &rec.populationFit);
        }
        rec.basesMatching = u;
        rec.basesMismatching = t;
        rec.other = total - t - u;
        rec.p = majorFractionP(t, u);
        if (debug) {
            std::fprintf(stderr, "pop fit: %1.4f\n", rec.populationFit);
            for (double v : curve_) std::fprintf(stderr, "%1.4f,", v);
            std::fprintf(stderr, "\n");
        }
        Category& cat = result_->categories[d];
        // A site with a p this high may be trimmed later and therefore keeps its own curve. It is
        // not in sum, so sum alone is not the category's total when trimming is on.
        if (p.trim_frac > 0 && rec.p >= p.trim_thresh) {
            rec.bins = curve_;
        } else {
            // Never trimmed: only its sum is needed.
            if (cat.sum.empty()) cat.sum.assign(static_cast<size_t>(bins), 0.0);
            for (size_t j = 0; j < curve_.size(); ++j) cat.sum[j] += curve_[j];
        }
        cat.records.push_back(std::move(rec));
        ++result_->siteResults;
    }
}

Algo::Result* ContaminationAssessment::Engine::done()
{
    if (report_) {
        FILE* f = report_;
        // Cleared before anything can throw, so that the destructor does not close the stream a
        // second time.
        report_ = nullptr;
        // The stream's error state must be read before fclose() ends it, and an earlier write
        // error takes precedence over one from closing.
        const bool failed = std::ferror(f) != 0;
        int err = failed ? EIO : 0;
        if (std::fclose(f) != 0 && !failed) err = errno ? errno : EIO;
        if (err)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", owner_->name.c_str(),
                                              owner_->param_.base_report.c_str(), std::strerror(err)));
    }
    return result_.release();
}
