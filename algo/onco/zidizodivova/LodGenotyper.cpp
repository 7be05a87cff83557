/*
 * Turns one region's haplotype events and read likelihoods into finished variant records.
 * genotype() walks the event positions in order; for each, genotypeAt() builds the site alleles
 * and the reads-by-alleles table, thins the reads, scores them, and appends at most one record
 * with a matching CallSummary. The steps talk through member vectors and the bits in the clips'
 * status words, so their order matters: each stage reads bits the previous one left. Column 0 of
 * the table and haplotypeLists[0] belong to the reference, so site allele k sits at k + 1.
 * finishRegion() runs last because it needs the final record count.
 */
#include "algo/onco/zidizodivova/LodGenotyper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "algo/annotator/Phaser.h"
#include "algo/onco/model/ContaminationDownsample.h"
#include "algo/onco/model/PowerTables.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// log10(0.5), the weight of each allele under the heterozygous model of the normal sample.
constexpr double kLog10Half = -0.3010299956639812;
// Bits a clip must all carry before its likelihoods are used at a position; kLodNearSite is
// recomputed for each position.
constexpr int32_t kEligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER | kLodNearSite;

// In readAlleles, NaN marks a read that takes no part at this position, which is distinct from an
// allele no haplotype supports.
double nan() { return std::numeric_limits<double>::quiet_NaN(); }
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A read without a source yields -1, the same value the settings use for a sample that is not
// configured.
int32_t sampleOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

} // namespace

LodGenotyper::LodGenotyper(LodGenotypeSettings s) : settings(std::move(s)) {}

bool LodGenotyper::isTumor(const Read* read) const { return sampleOf(read) == settings.tumorSample; }

void LodGenotyper::printRead(size_t r, const RegionCall& call, const char* prefix) const
{
    const ReadClip& c = (*call.clips)[r];
    const std::string cigar = c.read->cigarString();
    // The test for a configured normal comes first because sampleOf() can also return -1, which
    // would otherwise match normalSample = -1 and print the read as N.
    const bool normal = settings.normalSample >= 0 && sampleOf(c.read) == settings.normalSample;
    std::fprintf(diagnostics, "%sR%d %s\t%u\t%d\t%s\t%c\n", prefix, int(r), c.read->qname, c.rstart + 1,
                 c.qend - c.qstart, cigar.c_str(), normal ? 'N' : 'T');
}

void LodGenotyper::printAlleleRow(size_t r) const
{
    for (size_t k = 0; k < width; ++k) std::fprintf(diagnostics, "\t%f", readAlleles[r * width + k]);
    std::fputc('\n', diagnostics);
}

// Drives the region: sets up the per-region buffers, genotypes each position in [from, to), feeds
// the phaser one entry per record, then phases and finishes. An empty range or an empty event map
// returns early with no records and cleared summaries.
void LodGenotyper::genotype(RegionCall& call, uint32_t from, uint32_t to, std::vector<VCFRecord>& records)
{
    PEL_CHECK(records.empty(), "records.empty()"); // the phaser numbers the region's records from 1
    summaries.clear();
    nHaplotypes = call.alleles->size();
    GivenAlleleMap& events = *call.given;
    if (from >= to || events.empty()) return;
    // Sized once for the rewritten alleles of the whole range. The site alleles hold raw pointers
    // into this buffer, so growing it between positions would leave them dangling; bufferUsed only
    // moves forward within a region.
    alleleBuffer.assign(rewrittenAlleleBytes(events, from, to), 0);
    bufferUsed = 0;
    // Clips beyond the end of the mates list, or all clips when there is no list, keep -1, meaning
    // no linked mate.
    links.assign(call.clips->size(), -1);
    if (call.mates) {
        const size_t n = std::min(links.size(), call.mates->size());
        std::copy_n(call.mates->begin(), n, links.begin());
    }
    if ((call.level & 0x100) && annotatorDiagnosticsOn) annotatorDiagnosticsOn();

    std::unique_ptr<BuggyPhaser> phaser;
    if (settings.phasing) {
        int refIndex = -1;
        // The first haplotype flagged as reference wins; refIndex stays -1 when none is flagged.
        for (size_t h = 0; h < nHaplotypes && refIndex < 0; ++h)
            if ((*call.alleles)[h].isRef) refIndex = int(h);
        phaser = std::make_unique<BuggyPhaser>(int(nHaplotypes), refIndex, &records, 2);
    }
    std::vector<VcfAllele> alts;
    std::vector<std::vector<int>> haps;
    for (auto it = events.lower_bound(from); it != events.end() && it->first < to; ++it) {
        // The phaser is fed only when genotypeAt() has appended a record, which keeps its entries
        // in step with records.
        if (!genotypeAt(call, it->first, it->second, records) || !phaser) continue;
        alts.clear();
        // By now genotypeAt() has set the length of the uncalled alleles to 0. They are still
        // passed, so that alts[k] keeps matching haps[k + 1].
        for (const LodSiteAllele& a : site) alts.push_back(VcfAllele{a.data, a.len});
        haps.clear();
        for (const auto& list : haplotypeLists) haps.emplace_back(list.begin(), list.end());
        phaser->add(alts, haps);
    }
    if (records.empty()) return;
    if (phaser) {
        if (settings.tumorSample >= 0) phaser->phase(settings.tumorName.c_str());
        if (settings.normalSample >= 0) phaser->phase(settings.normalName.c_str());
        if (call.phaseSets) *call.phaseSets += phaser->phasedSpan();
    }
    finishRegion(0, records);
}

// Builds site, calledEvents and haplotypeLists from the position's events, then fills readAlleles.
// Alleles are first brought to a common REF, the longest among the events, so that equal changes
// compare equal byte for byte. Also resets the per-position status bits that the later stages set.
void LodGenotyper::collectAlleles(const RegionCall& call, uint32_t p, std::vector<GivenAllele>& list)
{
    site.clear();
    calledEvents.clear();
    haplotypeLists.assign(1, {});
    hasEvent.assign(nHaplotypes, 0);
    siteRef = nullptr;
    siteRefLen = 0;
    for (const GivenAllele& e : list)
        if (e.refLen > siteRefLen) {
            siteRefLen = e.refLen;
            siteRef = e.ref;
        }
    const int32_t L = siteRefLen;
    for (const GivenAllele& e : list) {
        // An event without alternate bases has still contributed to siteRefLen above, but its
        // haplotype is not marked, so it is listed under the reference unless another event marks
        // it.
        if (e.altLen <= 0) continue;
        const bool known = e.haplotypeIndex >= 0 && size_t(e.haplotypeIndex) < nHaplotypes;
        if (known) hasEvent[size_t(e.haplotypeIndex)] = 1;
        const char* alt = e.alt;
        int32_t altLen = e.altLen, appended = 0;
        // Example: with a deletion ACG to A at the same position, L is 3. A substitution A to T
        // has refLen 1 and becomes TCG: n = 3 + 1 - 1 = 3 and appended = 2. genotypeAt() uses
        // appended to trim those bases off again.
        if (e.refLen < L || e.extension != 0) {
            const size_t n = size_t(L + e.altLen - e.refLen);
            PEL_CHECK(bufferUsed + n <= alleleBuffer.size(), "bufferUsed + n <= alleleBuffer.size()");
            char* dst = alleleBuffer.data() + bufferUsed;
            altLen = rewriteToSiteRef(e, e.ref, siteRef, L, dst);
            bufferUsed += n;
            alt = dst;
            appended = L - e.refLen;
        }
        // Looks for the same bases already listed, after rewriting, so several haplotypes with one
        // change share a single site allele and only their indices accumulate.
        size_t k = 0;
        while (k < site.size() && !(site[k].len == altLen && std::memcmp(site[k].data, alt, size_t(altLen)) == 0)) ++k;
        if (k == site.size()) {
            site.push_back(LodSiteAllele{alt, altLen, appended});
            // The event keeps its own, unextended REF next to the rewritten alternate; the
            // record's end is computed from that REF length.
            calledEvents.push_back(LodAlleleEvent{VcfAllele{e.ref, e.refLen}, VcfAllele{alt, altLen}});
            haplotypeLists.emplace_back();
        }
        if (known) haplotypeLists[k + 1].push_back(e.haplotypeIndex);
    }
    // Haplotypes that carry no alternate event here stand for the reference allele.
    for (size_t h = 0; h < nHaplotypes; ++h)
        if (!hasEvent[h]) haplotypeLists[0].push_back(int32_t(h));

    // Reads near the position, and their likelihood per allele: the best
    // of the allele's haplotypes.
    const std::vector<ReadClip>& clips = *call.clips;
    const std::vector<double>& matrix = *call.matrix;
    std::vector<int32_t>& status = *call.status;
    width = site.size() + 1;
    readAlleles.assign(clips.size() * width, nan());
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        // Drops the bits left over from the previous position and keeps the two region-wide ones.
        status[r] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
        // Unsigned 32-bit arithmetic, as the clip's values are.
        const uint32_t qs = uint32_t(c.qstart), qe = uint32_t(c.qend), len = uint32_t(c.read->l_qseq);
        // Compares the read's span including its clipped ends, with a margin of two bases. Adding
        // qs on the right avoids subtracting it from rstart, which could wrap below zero. Example:
        // rstart 100, qs 5, L 1: p = 93 passes the first test (100 < 101), p = 90 does not (100 <
        // 98).
        if (c.rstart < p + uint32_t(L) + 2 + qs && p < c.rend + len - qe + 2) status[r] |= kLodNearSite;
        const double* lk = matrix.data() + r * nHaplotypes;
        // Skipped reads keep the NaN row they were assigned above. A NaN in the first haplotype
        // column marks the whole matrix row as unusable.
        if ((status[r] & kEligible) != kEligible || std::isnan(lk[0])) continue;
        double* row = readAlleles.data() + r * width;
        for (size_t a = 0; a < width; ++a) {
            // An allele with no listed haplotype stays at minus infinity, so it cannot beat one
            // that has a finite likelihood.
            double v = kNegInf;
            for (int32_t h : haplotypeLists[a]) v = std::max(v, lk[h]);
            row[a] = v;
        }
    }
}

// Hands the table to the contamination downsampling with the allele strings in column order,
// reference at index 0 and site allele k at k + 1. Must follow collectAlleles(), which sets the
// eligibility bits.
void LodGenotyper::downsample(const RegionCall& call)
{
    const std::vector<ReadClip>& clips = *call.clips;
    std::vector<int32_t>& status = *call.status;
    std::vector<DownsampleAllele> alleles;
    alleles.push_back(DownsampleAllele{std::string(siteRef, size_t(siteRefLen)), 0});
    for (size_t k = 0; k < site.size(); ++k)
        alleles.push_back(DownsampleAllele{std::string(site[k].data, size_t(site[k].len)), int32_t(k + 1)});
    downsamplePair(readAlleles, clips, status, std::move(alleles), pairDownsampleOf(settings, kEligible));
    if (!(call.level & 0x100)) return;
    std::fputs("read filtered by contamination downsample\n", diagnostics);
    for (size_t r = 0; r < clips.size(); ++r)
        if ((status[r] & 0xf) == kEligible) printRead(r, call, "");
}

// Resolves overlapping mates, taking kLodKept as the input bit and kLodCounted as the output bit,
// so it has to run after downsample(). The table is passed as a raw pointer with its width, which
// must match the current site.
void LodGenotyper::removeOverlap(const RegionCall& call, uint32_t p)
{
    SiteReads at;
    at.clips = call.clips;
    at.status = call.status;
    at.likelihoods = readAlleles.data();
    at.width = width;
    at.tumorSample = settings.tumorSample;
    at.normalSample = settings.normalSample;
    at.contig = contig;
    at.pos = p;
    at.diagnostics = (call.level & 0x100) ? diagnostics : nullptr;
    resolveMateOverlaps(at, links, kLodKept, kLodCounted);
}

// Two passes over the counted reads. The first picks each read's best allele and derives the
// tumour allele fractions; the second needs those fractions to sum the log10 likelihoods per
// model. bestOfRead and informative are kept for strandTest() and the normal counts in
// genotypeAt().
void LodGenotyper::computeLods(const RegionCall& call)
{
    const std::vector<ReadClip>& clips = *call.clips;
    const std::vector<int32_t>& status = *call.status;
    const size_t nSite = site.size();
    bestOfRead.assign(clips.size(), -1);
    informative.assign(clips.size(), 0);
    std::vector<int32_t> counts(width, 0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & kLodCounted)) continue;
        const BestAllele b = bestAlleleOf(readAlleles.data() + r * width, width);
        bestOfRead[r] = b.best;
        informative[r] = b.informative;
        // Mapping quality 0 keeps a tumour read out of the allele fraction, but the second pass
        // still adds its likelihoods.
        if (b.informative && isTumor(clips[r].read) && clips[r].read->mapq != 0) ++counts[size_t(b.best)];
    }
    af.assign(nSite, 0);
    for (size_t k = 0; k < nSite; ++k) {
        // Each fraction is taken against the reference alone, leaving other alternates out: counts
        // of 10, 5 and 5 give 5 / 15 = 0.333 for both alternates. Without any informative reads
        // the fraction is 0.
        const int32_t sum = counts[0] + counts[k + 1];
        af[k] = sum > 0 ? double(counts[k + 1]) / sum : 0;
    }
    std::vector<double> T(width, 0), N(width, 0);
    std::vector<double> logAf(nSite), logRest(nSite);
    for (size_t k = 0; k < nSite; ++k) {
        logAf[k] = std::log10(af[k]);
        logRest[k] = std::log10(1 - af[k]);
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & kLodCounted)) continue;
        const double* row = readAlleles.data() + r * width;
        const Read* read = clips[r].read;
        if (isTumor(read)) {
            T[0] += row[0];
            for (size_t k = 0; k < nSite; ++k)
                T[k + 1] += approximateLog10SumLog10(logAf[k] + row[k + 1], logRest[k] + row[0]);
            continue;
        }
        // A read linked to a later mate that was scored is judged by the
        // mate's mapping quality.
        const int32_t link = links[r];
        int mapq = read->mapq;
        if (link > int32_t(r) && (status[size_t(link)] & CLIP_PASS_BASE_FILTER)) mapq = clips[size_t(link)].read->mapq;
        // With the substitution above, a read of quality 60 whose scored later mate has quality 0
        // is skipped, and a read of quality 0 with such a mate at 60 is used.
        if (mapq == 0) continue;
        N[0] += row[0];
        for (size_t k = 0; k < nSite; ++k) N[k + 1] += approximateLog10SumLog10(row[k + 1], row[0]) + kLog10Half;
    }
    tlod.assign(nSite, 0);
    nlod.assign(nSite, 0);
    for (size_t k = 0; k < nSite; ++k) {
        // The signs are opposite on purpose: a high tlod favours the allele in the tumour, a high
        // nlod favours its absence from the normal. A normal read that clearly matches the
        // reference adds about 0.301 to nlod, so 8 such reads give about 2.41 and pass the default
        // 2.2, while 7 give about 2.11.
        tlod[k] = T[k + 1] - T[0];
        nlod[k] = N[0] - N[k + 1];
    }
    if (!(call.level & 0x100)) return;
    std::fputs("Calculated allelic fraction :", diagnostics);
    for (double v : af) std::fprintf(diagnostics, "\t%.6f", v);
    std::fputs("\nCalculated tumorGLs :", diagnostics);
    for (double v : T) std::fprintf(diagnostics, "\t%.6f", v);
    std::fputs("\nCalculated normalGLs :", diagnostics);
    for (double v : N) std::fprintf(diagnostics, "\t%.6f", v);
    std::fputc('\n', diagnostics);
}

bool LodGenotyper::germlineAtRisk(uint32_t p, bool debug)
{
    return onco::germlineAtRisk(dbsnp, cosmic, p, found, debug ? diagnostics : nullptr);
}

// Calls one position. Returns true exactly when one record and its summary were appended; false
// when there is no alternate allele or none passes the initial thresholds. The allele with the
// highest tumour LOD is called, and filters are gathered in the summary, not in the record, until
// finishRegion().
bool LodGenotyper::genotypeAt(RegionCall& call, uint32_t p, std::vector<GivenAllele>& list,
                              std::vector<VCFRecord>& records)
{
    const bool debug = (call.level & 0x100) != 0;
    const std::vector<ReadClip>& clips = *call.clips;
    std::vector<int32_t>& status = *call.status;
    collectAlleles(call, p, list);
    if (debug) {
        std::fprintf(diagnostics, "Events at loc %d\n[%.*s*", int(p) + 1, int(siteRefLen), siteRef ? siteRef : "");
        for (const LodSiteAllele& a : site) std::fprintf(diagnostics, ", %.*s", int(a.len), a.data);
        std::fputs("]\n", diagnostics);
        for (const auto& h : haplotypeLists) {
            for (size_t i = 0; i < h.size(); ++i) std::fprintf(diagnostics, i ? " %d" : "%d", h[i]);
            std::fputc('\n', diagnostics);
        }
        std::fputs("org read likelihoods per allele\n", diagnostics);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t r = 0; r < clips.size(); ++r)
                if ((status[r] & kEligible) == kEligible && isTumor(clips[r].read) == (pass == 0)) {
                    printRead(r, call, "");
                    printAlleleRow(r);
                }
    }
    downsample(call);
    removeOverlap(call, p);
    if (site.empty()) return false;
    computeLods(call);

    const bool withNormal = settings.normalSample >= 0;
    double normalThreshold = std::numeric_limits<double>::lowest();
    if (withNormal) {
        // A position judged at risk of being germline is held to the dbSNP threshold, by default
        // 5.5 instead of 2.2.
        normalThreshold = germlineAtRisk(p, debug) ? double(settings.minDbsnpNormalLod) : settings.minNormalLod;
        if (debug) std::fprintf(diagnostics, "NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);
    } else if (debug) {
        // Without a normal the result is not used; the call is made for its diagnostic output.
        germlineAtRisk(p, debug);
    }

    // NaN fails every comparison, so it never passes.
    int numPass = 0, c = -1;
    for (size_t k = 0; k < site.size(); ++k) {
        const bool pass = tlod[k] >= double(settings.minInitTumorLod) && (!withNormal || nlod[k] >= settings.minInitNormalLod);
        if (!pass) continue;
        ++numPass;
        // On equal LODs the earlier allele stays the called one.
        if (c < 0 || tlod[k] > tlod[size_t(c)]) c = int(k);
    }
    if (debug) std::fprintf(diagnostics, "numPass %d call_alt_idx %d\n", numPass, c);
    if (numPass == 0) return false;

    const LodSiteAllele& called = site[size_t(c)];
    const LodAlleleEvent& event = calledEvents[size_t(c)];
    const int32_t t = called.appended;
    const char* windowRef = nullptr;
    // p >= refStart is tested first because the unsigned difference would otherwise wrap to a huge
    // offset. The window must cover the whole site REF, or the check below fails.
    if (refBases && p >= refStart && p - refStart + size_t(siteRefLen) <= refLength) windowRef = refBases + (p - refStart);
    PEL_CHECK(windowRef, "the reference window holds the site");
    VCFRecord& rec = records.emplace_back();
    // Pushed together with the record so that both vectors share indices; finishRegion() relies on
    // that pairing.
    CallSummary& summary = summaries.emplace_back();
    rec.chrom = contig;
    rec.pos = int32_t(p);
    rec.end = int32_t(p) + event.ref.len;
    rec.qual = nan();
    // Undoes the extension for the output. In the ACG example the called TCG with t = 2 is written
    // as REF length 3 - 2 = 1 and ALT length 3 - 2 = 1, that is A to T.
    if (t != 0) {
        rec.ref = VcfAllele{windowRef, siteRefLen - t};
        rec.alts.push_back(VcfAllele{called.data, called.len - t});
    } else {
        rec.ref = event.ref;
        rec.alts.push_back(VcfAllele{called.data, called.len});
    }
    const int32_t refLen = rec.ref.len;
    const double TLOD = tlod[size_t(c)], NLOD = nlod[size_t(c)];
    if (withNormal && normalThreshold > NLOD) summary.filters.insert("germline_risk");
    if (numPass >= 2) summary.filters.insert("triallelic_site");
    rec.addInfo("HCNT", "%d", int(haplotypeLists[size_t(c) + 1].size()));
    if (withNormal) rec.addInfo("NLOD", "%.2f", NLOD);
    rec.addInfo("TLOD", "%.2f", TLOD);
    // Has to run before the reference column is blanked further down, since it reads row[0] of
    // counted reads that may not be annotation reads. It is skipped when several alleles passed.
    if (numPass == 1 && settings.strandBias) strandTest(call, rec, summary, c);

    for (size_t r = 0; r < clips.size(); ++r) {
        const int32_t s = status[r];
        const Read* read = clips[r].read;
        // Reads that failed the base filter are let through to the annotators, whereas a read that
        // passed it needs both low bits. The annotation set is therefore not a subset of the
        // counted reads.
        const bool usable = !(s & CLIP_PASS_BASE_FILTER) || (s & 3) == 3;
        // Here the aligned span itself must intersect [p, p + siteRefLen), which is stricter than
        // the clip-extended, padded test behind kLodNearSite.
        if ((s & kLodNearSite) && usable && read->end > int32_t(p) && read->pos < int32_t(p) + siteRefLen)
            status[r] |= kLodAnnotated;
    }
    if (debug) {
        std::fputs("annotation read likelihoods per allele\n", diagnostics);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t r = 0; r < clips.size(); ++r)
                if ((status[r] & kLodAnnotated) && isTumor(clips[r].read) == (pass == 0)) {
                    printRead(r, call, "ANN ");
                    printAlleleRow(r);
                }
    }

    const double AF = af[size_t(c)];
    // The genotypes are fixed, 0/1 for the tumour and 0/0 for the normal; they are not derived
    // from the LODs.
    rec.addFormat(settings.tumorName, "GT", "%s", "0/1");
    rec.addFormat(settings.tumorName, "AF", "%0.3f", AF);
    summary.tumorAF = AF;
    if (withNormal) {
        int m0 = 0, mc = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!(status[r] & kLodCounted) || isTumor(clips[r].read) || !informative[r]) continue;
            if (bestOfRead[r] == 0) ++m0;
            if (bestOfRead[r] == c + 1) {
                ++mc;
                if (debug) {
                    printRead(r, call, "normalAlt ");
                    printAlleleRow(r);
                }
            }
        }
        rec.addFormat(settings.normalName, "GT", "%s", "0/0");
        // With no informative normal read for either allele the AF field is omitted and normalAF
        // keeps its default of 0.
        if (m0 + mc > 0) {
            summary.normalAF = double(mc) / (m0 + mc);
            rec.addFormat(settings.normalName, "AF", "%0.3f", summary.normalAF);
        }
        if (debug)
            std::fprintf(diagnostics, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", m0, mc, summary.normalAF);
    }

    // The annotators see only the annotation reads and only the called allele.
    for (size_t r = 0; r < clips.size(); ++r)
        if (!(status[r] & kLodAnnotated)) readAlleles[r * width] = nan();
    for (size_t k = 0; k < site.size(); ++k)
        if (int(k) != c) site[k].len = 0;
    // The hook runs before the filters below because they read summary fields it can fill, such as
    // the normal alternate counts, repeat counts and read offsets. Without a hook the defaults
    // stay, and the offsets of -1 keep the position filter from firing.
    if (annotate) {
        LodSite s;
        s.pos = p;
        s.ref = VcfAllele{windowRef, refLen};
        s.siteRef = VcfAllele{siteRef, siteRefLen};
        s.calledAllele = c;
        s.alleles = &site;
        s.events = &calledEvents;
        s.readAlleles = &readAlleles;
        s.flags = &status;
        annotate(rec, s, summary);
    }

    // The initial threshold only decides whether a record exists. With the defaults, a TLOD of 5
    // is above 4.0 and gets a record, but is below 6.3 and is filtered here.
    if (TLOD < double(settings.minTumorLod)) summary.filters.insert("t_lod_fstar");
    if (summary.tumorAF < settings.filterTAltFrac) summary.filters.insert("low_t_alt_frac");
    if (!settings.detectPon) {
        for (VCFCache* pon : pons)
            if (eventStartsAt(*pon, p, found)) {
                summary.filters.insert("panel_of_normals");
                break;
            }
        // Either the count or the fraction may exceed its limit, but the quality sum must exceed
        // its own too. With the defaults, 2 alternate reads with a sum of 25 are filtered, and
        // with a sum of 20 they are not.
        if ((summary.normalAltCount > settings.maxNormalAltCnt || summary.normalAF > settings.maxNormalAltFrac) &&
            summary.normalAltQualSum > settings.maxNormalAltQsum)
            summary.filters.insert("alt_allele_in_normal");
        // Fires when the alternate is exactly one repeat unit shorter, for example 8 units down to
        // 7, and the unit has at least two bases.
        if (settings.strContraction && summary.repeatUnitLength >= 2 &&
            summary.refRepeatCount - summary.altRepeatCount == 1)
            summary.filters.insert("str_contraction");
        auto clustered = [&](double median, double mad) {
            return 0 <= median && median <= settings.minPirMedian && 0 <= mad && mad <= settings.minPirMad;
        };
        if (settings.clusteredReadPosition && (clustered(summary.medianLeftOffset, summary.madLeftOffset) ||
                                               clustered(summary.medianRightOffset, summary.madRightOffset)))
            summary.filters.insert("clustered_read_position");
    }
    if (dbsnp) annotateDbsnp(rec, p, c);
    return true;
}

// Repeats the tumour LOD separately for forward (0) and reverse (1) reads, each with its own
// allele fraction, and filters a call when a strand has enough depth to show the allele but does
// not.
void LodGenotyper::strandTest(const RegionCall& call, VCFRecord& rec, CallSummary& summary, int c)
{
    const std::vector<ReadClip>& clips = *call.clips;
    const std::vector<int32_t>& status = *call.status;
    int depth[2] = {0, 0}, refs[2] = {0, 0}, alts[2] = {0, 0};
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read* read = clips[r].read;
        if (!(status[r] & kLodCounted) || !isTumor(read) || read->mapq == 0) continue;
        const int s = (read->flag & 0x10) ? 1 : 0;
        // Depth includes uninformative reads, while the fractions below use just the informative
        // ones.
        ++depth[s];
        if (!informative[r]) continue;
        if (bestOfRead[r] == 0) ++refs[s];
        if (bestOfRead[r] == c + 1) ++alts[s];
    }
    double f[2], lod[2] = {0, 0}, pw[2];
    for (int s = 0; s < 2; ++s) f[s] = refs[s] + alts[s] > 0 ? double(alts[s]) / (refs[s] + alts[s]) : 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read* read = clips[r].read;
        if (!(status[r] & kLodCounted) || !isTumor(read)) continue;
        const int s = (read->flag & 0x10) ? 1 : 0;
        const double* row = readAlleles.data() + r * width;
        lod[s] += approximateLog10SumLog10(row[c + 1] + std::log10(f[s]), row[0] + std::log10(1 - f[s])) - row[0];
    }
    const double AF = af[size_t(c)];
    // Power is looked up with the strand's depth but the overall allele fraction, which asks
    // whether this strand should have shown the allele. Without a table it is 0, which does not
    // exceed the default minimum of 0.9.
    for (int s = 0; s < 2; ++s) pw[s] = power ? power->power(depth[s], AF) : 0;
    rec.addInfo("TLOD_FWD", "%.2f", lod[0]);
    rec.addInfo("TLOD_REV", "%.2f", lod[1]);
    rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", pw[0]);
    rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", pw[1]);
    // Printed at any non-zero level, unlike the other diagnostics here, which need the 0x100 bit.
    if (call.level != 0)
        std::fprintf(diagnostics,
                     "tumorLOD_FWD depth=%d\nref_cnt=%d alt_cnt=%d af=%f\ntumorLOD_REV depth=%d\nref_cnt=%d alt_cnt=%d "
                     "af=%f\nAF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n",
                     depth[0], refs[0], alts[0], f[0], depth[1], refs[1], alts[1], f[1], AF, pw[0], pw[1]);
    const double minPower = double(settings.minStrandBiasPower), minLod = double(settings.minStrandBiasLod);
    // With the defaults, a reverse power of 0.95 and a reverse LOD of 0.4 is filtered; at a power
    // of 0.5 the same LOD is accepted as lack of depth.
    if ((pw[0] > minPower && lod[0] < minLod) || (pw[1] > minPower && lod[1] < minLod))
        summary.filters.insert("strand_artifact");
}

void LodGenotyper::annotateDbsnp(VCFRecord& rec, uint32_t p, int c)
{
    const VcfAllele& alt = calledEvents[size_t(c)].alt;
    // Compares in site coordinates: the longest REF together with the rewritten alternate, not the
    // trimmed alleles of the record.
    annotateDbsnpId(*dbsnp, p, std::string_view(siteRef, size_t(siteRefLen)), std::string_view(alt.data, size_t(alt.len)),
                    rec, found);
}

// Adds what depends on all records of the region, then writes the FILTER column. Summaries are
// indexed from 0 while records start at first.
void LodGenotyper::finishRegion(size_t first, std::vector<VCFRecord>& records)
{
    const size_t n = records.size() - first;
    int minEd = 0, maxEd = 0;
    for (size_t i = first + 1; i < records.size(); ++i) {
        // Distances are measured from the first record, not between neighbours: positions 100, 105
        // and 130 give a minimum of 5 and a maximum of 30.
        const int d = records[i].pos - records[first].pos;
        minEd = i == first + 1 ? d : std::min(minEd, d);
        maxEd = i == first + 1 ? d : std::max(maxEd, d);
    }
    // Two records at 100 and 102 have a maximum distance of 2 and do not count as clustered; 100
    // and 103 do.
    const bool clustered = n > 1 && maxEd > 2;
    for (size_t i = first; i < records.size(); ++i) {
        VCFRecord& rec = records[i];
        CallSummary& summary = summaries[i - first];
        rec.addInfo("ECNT", "%d", int(n));
        if (n >= 2) {
            rec.addInfo("MIN_ED", "%d", minEd);
            rec.addInfo("MAX_ED", "%d", maxEd);
        } else {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        }
        if (!settings.detectPon) {
            // The two multi-event filters exclude each other: normal alternate reads select the
            // first, and their absence with three or more records selects the second. Both are
            // skipped if the stricter normal filter is already set.
            if (!summary.filters.count("alt_allele_in_normal") && n >= 2) {
                if (summary.normalAltCount > 0)
                    summary.filters.insert("multi_event_alt_allele_in_normal");
                else if (n >= 3)
                    summary.filters.insert("homologous_mapping_event");
            }
            if (clustered) summary.filters.insert("clustered_events");
        }
        // PASS can be decided only after the region filters have been added, which is why the
        // names are copied into the record here.
        if (summary.filters.empty()) rec.filters.insert("PASS");
        for (const std::string& f : summary.filters) rec.filters.insert(f);
    }
}

} // namespace onco
