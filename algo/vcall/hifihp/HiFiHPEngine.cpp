/*
 * Calls repeat lengths window by window for one shard. exec loads the reference and the reads,
 * finds the repeats, and sweeps the reads along them to collect the length each read shows. Sites
 * with enough accepted reads go to writeStat, if stat rows are wanted, and then to callSite, which
 * turns lengths into alleles, likelihoods and a variant record. The two share the histogram, and
 * callSite also relies on clips, observed and quals, which hold one entry per accepted read in the
 * same order. done closes the stat part and hands it over with the shard's result.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/hifihp/HiFiHPCaller.h"
#include "algo/vcall/hifihp/hifihp_internal.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

using namespace hifihp;

// Works on its own clones of the reference and the known-site readers. errorOfQual turns a Phred
// quality into an error probability, so 20 gives 0.01; its 128 entries match the cap of 127 that
// exec puts on qualities.
HiFiHPCaller::Engine::Engine(const AlgoContext& ctx, HiFiHPCaller* algo)
    : VariantCallAlgo::Engine(ctx, algo), param(&algo->param), hp(algo),
      ref(ctx.reference ? ctx.reference->clone() : nullptr)
{
    for (const auto& r : algo->knownSiteReaders) knownSites.push_back(r->clone());
    for (int q = 0; q < 128; ++q) errorOfQual[q] = std::pow(10.0, -q / 10.0);
    sampleGLs.resize(samples.size());
}

HiFiHPCaller::Engine::~Engine() = default;

void HiFiHPCaller::Engine::begin()
{
    VariantCallAlgo::Engine::begin();
    // Reads starting past the shard still cover the repeats it ends with.
    end = uint32_t(std::min<int64_t>(int64_t(end) + lookAhead(*param), UINT32_MAX));
    for (auto& k : knownSites) k->setContig(context->shard.contig);
    // The part is opened here and closed in done, so its rows cover one shard.
    if (!hp->statPath.empty()) {
        // The shard's rows of the stat file, beside its calls.
        statPart = newPart(partBase + ".stat", 5);
        statFile.reset(ShardPart::openWrite(statPart));
    }
}

Algo::Result* HiFiHPCaller::Engine::done()
{
    // The part leaves the member first, so the engine keeps no hold on it after the shard. The
    // file is closed before the result carries the part away, and a failed write or close throws
    // instead of passing on a cut file.
    std::shared_ptr<ShardPart> stats = std::move(statPart);
    if (statFile) {
        const bool bad = statFile->error() != 0;
        const int closed = statFile->close();
        statFile.reset();
        if (bad || closed != 0) throw RuntimeError(hp->name + ": failed to write tmp file " + stats->name());
    }
    auto* result = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    if (result)
        result->sidePart = std::move(stats);
    else if (stats)
        stats->remove(); // no result to merge it with
    return result;
}

// Calls repeats that start at a + 1 up to b. The reference and the reads reach further, to
// window.m, so that a repeat starting near b can still be measured.
void HiFiHPCaller::Engine::exec(uint32_t a, uint32_t b)
{
    start = b;
    ReadCache* cache = readCacheOf(*context);
    if (!cache || !ref || b <= a) return;
    const ScanSettings s = scanSettings(*param);
    if (!readWindow(*ref, hp->name, context->shard.contig, a, b, s, window)) return;
    reads.clear();
    cache->fetch(a, uint32_t(window.m), param->readMask, reads);
    if (reads.empty()) return;
    // The annotators read the reference through the base's window.
    refStart = int(window.S);
    refEnd = int(window.m);
    refBases.assign(window.bases.begin(), window.bases.begin() + (window.m - window.S));

    dbsnpEvents.clear();
    if (dbsnpCursor) {
        dbsnpCursor->load(a, b);
        dbsnpLines.clear();
        dbsnpCursor->getEvents(a, b, dbsnpLines);
        for (const VCFCache::Event* ev : dbsnpLines) {
            // Entries without an ALT column or a usable position are left out.
            if (!ev->has(VCFCache::Event::kAlt) || ev->pos == UINT32_MAX) continue;
            dbsnpEvents.push_back(DbsnpEvent{static_cast<int>(ev->pos), ev->column(VCFCache::Event::kId),
                                             ev->column(VCFCache::Event::kRef), ev->column(VCFCache::Event::kAlt)});
        }
    }

    scanRepeats(window, a, b, s, sites);
    clearKnownSites(knownSites, a, b, sites);

    // One counter per base of the window, filled from the reads that pass the same mapping quality
    // limit as the sweep below. It must be complete before the first walkRepeat, which consults
    // it.
    profile.assign(size_t(window.m - window.S), 0);
    for (Read* r : reads)
        if (r->mapq >= param->minMapQual) addErrorProfile(*r, r->getBases(), window, profile);

    RepeatSweep sweep(reads, active, cursors);
    clips.reserve(reads.size());
    for (int64_t i = 0; i < int64_t(b - a); ++i) {
        const RepeatSite& site = sites[size_t(i)];
        if (!site.count) continue;
        // h is the first base of the repeat: with a = 100 and b = 103 it takes the values 101, 102
        // and 103. It only grows, so the sweep moves forward through the reads.
        const int64_t h = a + i + 1;
        sweep.advance(h, [&](const Read& r) { return r.mapq >= param->minMapQual; });
        const int64_t L = site.unitLen, span = int64_t(site.count) * L;
        const char* unit = window.bases.data() + site.unitAt;
        histogram.clear();
        clips.clear();
        observed.clear();
        quals.clear();
        uint64_t rejected = 0;
        sweep.forSpanning(h, span, [&](Read& r, CigarCursor& cur) {
            const RepeatWalk w = walkRepeat(r, r.getBases(), cur, window, profile, h, span, unit, int(L));
            if (w.rejected) {
                ++rejected;
                return;
            }
            // The read's length is the reference length plus its net change: six copies of a
            // two-base unit span 12, and a delta of -2 gives 10.
            const int64_t len = span + w.delta;
            ++histogram[len];
            ReadClip clip;
            clip.read = &r;
            clip.qstart = w.qStart;
            clip.qend = w.qEnd;
            // The clip's reference range goes from the base before the repeat to h + span, the
            // base after it.
            clip.rstart = uint32_t(h - 1);
            clip.rend = uint32_t(h + span);
            clip.alnStart = uint32_t(r.pos);
            clip.alnEnd = uint32_t(r.end);
            clips.push_back(clip);
            observed.push_back(len);
            // The quality of the read's first base over the repeat in its
            // own direction; 255 (no qualities) and other values past the
            // table's 127 are read as 127.
            int q = 127;
            if (r.quals && r.l_qseq > 0) {
                // Flag 0x10 marks a reverse-strand read, whose own first base over the repeat is
                // the last one stored. The clamp keeps the index inside the read even at its
                // edges.
                const int32_t at = (r.flag & 0x10) ? w.qEnd - 1 : w.qStart;
                q = uint8_t(r.quals[std::clamp(at, 0, r.l_qseq - 1)]);
            }
            quals.push_back(uint8_t(std::min(q, 127)));
        });
        const uint64_t accepted = clips.size();
        // A site needs at least twice as many accepted as rejected reads, and ten times as many
        // from ploidy 2 up. With 2 rejected reads, 19 accepted are enough for ploidy 1 but not for
        // ploidy 2, which needs 20.
        if (accepted == 0 || accepted < 2 * rejected) continue;
        if (param->ploidy >= 2 && accepted < 10 * rejected) continue;
        // Must come before callSite, which folds the histogram to whole units; the stat rows keep
        // the lengths as observed.
        if (statFile) writeStat(h, unit, int(L), span);
        callSite(h, site);
    }
}

// Writes contig, position, unit and reference length separated by tabs, then length:reads pairs in
// ascending length, such as " 10:3 12:20". The unit is printed with an explicit length because it
// points into the window's bases and has no terminator.
void HiFiHPCaller::Engine::writeStat(int64_t h, const char* unit, int L, int64_t span)
{
    statFile->printf("%s\t%u\t%.*s\t%d", context->shard.contig, unsigned(h), L, unit, int(span));
    for (const auto& [len, n] : histogram) statFile->printf(" %d:%d", int(len), int(n));
    statFile->printf("\n");
}

void HiFiHPCaller::Engine::callSite(int64_t h, const RepeatSite& site)
{
    const int64_t m = site.unitLen, span = int64_t(site.count) * m;
    const char* unit = window.bases.data() + site.unitAt;
    // Lengths that are not whole units count as the whole units below them.
    if (m >= 2) {
        // With a two-base unit, 11 is counted as 10. The target key is smaller than the current
        // one, so the insertion neither disturbs the iterator nor gets visited again.
        for (auto it = histogram.begin(); it != histogram.end();) {
            const int64_t rest = it->first % m;
            if (rest == 0) {
                ++it;
                continue;
            }
            histogram[it->first - rest] += it->second;
            it = histogram.erase(it);
        }
    }
    // Adds the reference length with no reads if none showed it and keeps an existing count. REF
    // thus takes part in the minimum and maximum below.
    histogram.emplace(span, 0);
    const int64_t minL = histogram.begin()->first, maxL = histogram.rbegin()->first;
    if (minL == span && maxL == span) return;

    const char anchor = window.at(h - 1);
    alleleBases.assign(1, anchor == 'A' || anchor == 'C' || anchor == 'G' || anchor == 'T' ? anchor : 'N');
    // All alleles are prefixes of this one buffer: the anchor base plus enough repeat for the
    // longest. For a reference of 12 and lengths 10 and 14, REF has 3 bases and the ALTs 1 and 5.
    // The buffer must be complete before pointers into it are taken, as growing may move it.
    for (int64_t k = 0; k < maxL - minL; ++k) alleleBases.push_back(unit[k % m]);
    refAllele = VcfAllele{alleleBases.data(), int32_t(span - minL + 1)};
    alts.clear();
    alleleLengths.assign(1, span);
    for (const auto& [len, n] : histogram) {
        if (len == span) continue;
        alts.push_back(VcfAllele{alleleBases.data(), int32_t(len - minL + 1)});
        alleleLengths.push_back(len);
    }

    // Per read and allele: log10 P(read shows its length | allele).
    const size_t nReads = clips.size(), nAlleles = alleleLengths.size();
    matrix.assign(nReads * nAlleles, 0.0);
    const RepeatKey uk = unitKey(std::string_view(unit, size_t(m)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t al = 0; al < nAlleles; ++al) {
        const int64_t n = alleleLengths[al] / m;
        const std::vector<double>* v = nullptr;
        // A unit without a key or a count above kMaxKeyedCount goes straight to the fallback
        // model.
        if (uk && n <= int64_t(kMaxKeyedCount)) {
            auto found = hp->table.find(uk | RepeatKey(n));
            // An entry of copy count 0 has no element to read: the fallback scores it.
            if (found != hp->table.end() && !found->second.empty()) v = &found->second;
        }
        for (size_t r = 0; r < nReads; ++r) {
            const int64_t k = observed[r] / m;
            double value;
            if (v) {
                // A read with more copies than the entry covers takes the entry's last value.
                value = (*v)[size_t(std::min<int64_t>(k, int64_t(v->size()) - 1))];
            } else {
                // Poisson probability of |k - n| copies of error with mean n * lambda, so gains
                // and losses score alike. For n = 10 and lambda = 0.01 the mean is 0.1, giving
                // about 0.905 for no error and 0.090 for one copy. The base error e then weighs
                // log P against log(1 - P), and the factor turns natural logs into log10.
                const double mu = double(n) * param->lambda;
                double P = std::exp(-mu);
                for (int64_t j = std::llabs(k - n); j >= 1; --j) P *= mu / double(j);
                const double e = errorOfQual[quals[r]];
                value = ((1 - e) * std::log(P) + e * std::log1p(-P)) * 0.4342944819032518;
            }
            matrix[r * nAlleles + al] = value;
            // An infinite score under one allele takes the read out for all genotypes: the NaN in
            // column 0 is the mark tested below. Column 0 is filled first, so later alleles do not
            // overwrite it.
            if (std::isinf(value)) matrix[r * nAlleles] = nan;
        }
    }

    // Genotype likelihoods in VCF order, per output sample.
    const int P = param->ploidy;
    const int A = int(nAlleles) - 1;
    const double log10P = std::log10(double(P));
    for (size_t s = 0; s < sampleGLs.size(); ++s) {
        SampleLikelihoods& sl = sampleGLs[s];
        sl.ploidy = P;
        sl.log10GLs.clear();
        counts.assign(size_t(A) + 1, 0);
        counts[0] = P;
        double best = -std::numeric_limits<double>::infinity();
        for (;;) {
            // beta goes to genotypes whose copies are all one allele. At ploidy 1 that is each
            // genotype, so it cancels when the best is subtracted.
            double gl = 0;
            for (int c : counts)
                if (c == P) gl = param->beta;
            for (size_t r = 0; r < nReads; ++r) {
                const double* row = &matrix[r * nAlleles];
                if (std::isnan(row[0])) continue;
                const ReadGroup* g = clips[r].read->source;
                const int in = g ? g->sampleIndex : -1;
                if (in < 0 || size_t(in) >= outputSampleOf.size() || outputSampleOf[size_t(in)] != int(s)) continue;
                // Averages the read's likelihood over the genotype's copies: the sum is weighted
                // by copy count, and log10P divides it by the ploidy.
                double t = -std::numeric_limits<double>::infinity();
                for (int al = 0; al <= A; ++al)
                    if (counts[size_t(al)] > 0)
                        t = approximateLog10SumLog10(t, row[al] + std::log10(double(counts[size_t(al)])));
                gl += t - log10P;
            }
            sl.log10GLs.push_back(gl);
            best = std::max(best, gl);
            // Next genotype in VCF order.
            if (counts[0] > 0) {
                if (A == 0) break;
                --counts[0];
                ++counts[1];
                continue;
            }
            // Copies first move from REF to the first ALT; when REF is empty, one copy of the
            // lowest ALT present moves up and the rest return to REF. For ploidy 2 and two ALTs
            // this gives 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, and it stops once all copies sit on the
            // last allele.
            int j = 1;
            while (j < A && counts[size_t(j)] == 0) ++j;
            if (j >= A) break;
            counts[0] = counts[size_t(j)] - 1;
            counts[size_t(j)] = 0;
            ++counts[size_t(j) + 1];
        }
        // Makes the best genotype 0 and rounds the others to whole Phred units: 3.27 below the
        // best becomes -3.3.
        for (double& gl : sl.log10GLs) gl = std::round((gl - best) * -10) * -0.1;
    }

    double qual = 0;
    if (computeQual(refAllele, alts, sampleGLs, qual, emit_mode, call_conf, emit_conf, genotype_model, false) <= 0)
        return;
    // The shortest allele written becomes the anchor base alone.
    int32_t shortest = refAllele.len;
    // If REF has 3 bases and the only ALT 5, both lose 2 and become 1 and 3. Entries whose length
    // is not above 0 are left as they are.
    for (const VcfAllele& al : alts)
        if (al.len > 0) shortest = std::min(shortest, al.len);
    refAllele.len -= shortest - 1;
    for (VcfAllele& al : alts)
        if (al.len > 0) al.len -= shortest - 1;
    // The record sits on the anchor base before the repeat, and the matrix rows follow the order
    // of clips.
    emitVariant(int(h - 1), refAllele, alts, sampleGLs, nullptr, qual, &clips, matrix.data());
}
