/*
 * Computes the numbers behind a call from each read's log10 likelihood per allele.
 * applyContaminationDownsample marks the reads to keep, calcTNInfo derives the normal's genotype,
 * the tumour's allele fractions and the summed likelihoods, and calcAltRefCnt counts the reads
 * that clearly favour REF or one ALT. markAnnotated and hideFromAnnotators then settle which reads
 * and ALTs the annotators see. The per-read status words link these steps, and column 0 of a
 * likelihood row is REF.
 */
#include "algo/onco/ostrel/LocationStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/onco/model/ContaminationDownsample.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace ostrel {

namespace {

constexpr double kLog10Half = -0.3010299956639812;
constexpr int32_t kEligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_HAP_MODEL | CLIP_COVERS_LOCATION;
static_assert(onco::kDownsampleKept == CLIP_PASS_CONTAMINATION, "the downsampling sets the detector's bit");

// Two alleles closer than this do not order a read for the downsampling.
constexpr double kDownsampleTie = 1e-6;
// Background and ALT likelihoods closer than this leave a read out of the
// allele fractions and the normal's counts.
constexpr double kFractionMargin = 0.1;
constexpr double kLeastSigThresh = 0.1;

bool inSubset(int32_t status, int32_t mask) { return (status & mask) == mask; }

// log10(0.5 10^a + 0.5 10^b), exactly.
double log10Mix(double a, double b)
{
    const double hi = std::max(a, b), lo = std::min(a, b);
    // Two impossible alleles would otherwise make lo - hi a NaN.
    if (hi == -std::numeric_limits<double>::infinity()) return hi;
    // Factoring out the larger term keeps both powers from underflowing: two values of -2 give -2
    // - 0.301 + 0.301 = -2.
    return hi + kLog10Half + std::log10(1 + std::pow(10.0, lo - hi));
}

} // namespace

void applyContaminationDownsample(const LocationReads& at, const std::vector<double>& likelihoods,
                                  const std::vector<std::string>& alleles, const DownsampleFractions& fractions)
{
    const std::vector<ReadClip>& clips = *at.clips;
    // There must be one column per allele text; a mismatch would pair likelihoods with the wrong
    // reads or alleles.
    if (likelihoods.size() != clips.size() * alleles.size())
        throw InternalError("internal error at " + std::string(at.contig) + ":" + std::to_string(at.pos + 1) +
                           ": (int)readLikelihoods.size() == nRead * nAllele");
    std::vector<onco::DownsampleAllele> list;
    list.reserve(alleles.size());
    for (size_t k = 0; k < alleles.size(); ++k) list.push_back(onco::DownsampleAllele{alleles[k], int32_t(k)});
    onco::PairDownsample pair;
    pair.mask = kEligible;
    pair.tumorSample = at.tumorSample;
    pair.mode = fractions.mode;
    pair.tumorFraction = fractions.tumor;
    pair.normalFraction = fractions.normal;
    pair.tumorName = fractions.tumorName;
    pair.normalName = fractions.normalName;
    pair.tieTolerance = kDownsampleTie;
    pair.diagnostics = at.diagnostics;
    onco::downsamplePair(likelihoods, clips, *at.status, std::move(list), pair);
    if (!at.diagnostics) return;
    std::fputs("read filtered by contamination downsample\n", at.diagnostics);
    for (size_t r = 0; r < clips.size(); ++r)
        if (((*at.status)[r] & 0xf) == kEligible) at.printRead(r);
}

// The likelihood vectors have an extra slot 0 for the background alone; the per-ALT vectors start
// at the first ALT.
void TNInfo::reset(size_t nAlt)
{
    besti = bestj = -1;
    count = 0;
    af.assign(nAlt, 0);
    refCount.assign(nAlt, 0);
    altCount.assign(nAlt, 0);
    tumorGL.assign(nAlt + 1, 0);
    normalGL.assign(nAlt + 1, 0);
    normalGLF.assign(nAlt + 1, 0);
}

// Works in an order that matters: the normal's genotype sets the tumour's background, the
// background decides the allele fractions, and the fractions weight the likelihood sums.
// multiAllelic changes how the fractions are counted: either each ALT is compared with the
// background on its own, or all alleles compete for the read.
void calcTNInfo(const LocationReads& at, int32_t mask, TNInfo& info, bool multiAllelic, const GenotypeFractions& f)
{
    const std::vector<ReadClip>& clips = *at.clips;
    const std::vector<int32_t>& status = *at.status;
    const size_t n = at.width, nAlt = n - 1, nRead = clips.size();
    info.reset(nAlt);
    thread_local std::vector<double> genotypes, background;
    thread_local std::vector<int8_t> tumor;
    tumor.resize(nRead);
    for (size_t r = 0; r < nRead; ++r) tumor[r] = at.isTumor(r);

    // The normal's diploid genotype: the pair (k, l) with the largest
    // summed log10(0.5 10^L[k] + 0.5 10^L[l]); the first wins ties.
    genotypes.assign(n * n, 0);
    for (size_t r = 0; r < nRead; ++r) {
        if (!inSubset(status[r], mask) || (status[r] & CLIP_MATE_COMBINED) || tumor[r]) continue;
        const double* L = at.row(r);
        for (size_t k = 0; k < n; ++k)
            for (size_t l = k; l < n; ++l)
                genotypes[k * n + l] += approximateLog10SumLog10(L[k] + kLog10Half, L[l] + kLog10Half);
    }
    // With no usable normal read all sums stay 0 and REF/REF is kept.
    info.besti = info.bestj = 0;
    for (size_t k = 0; k < n; ++k)
        for (size_t l = k; l < n; ++l)
            if (genotypes[k * n + l] > genotypes[size_t(info.besti) * n + size_t(info.bestj)]) {
                info.besti = int32_t(k);
                info.bestj = int32_t(l);
            }
    if (at.diagnostics)
        std::fprintf(at.diagnostics, "besti=%d bestj=%d bestL=%f\n", info.besti, info.bestj,
                     genotypes[size_t(info.besti) * n + size_t(info.bestj)]);

    // The tumour is measured against the normal's genotype.
    background.resize(nRead);
    const bool het = info.besti != 0 || info.bestj != 0;
    for (size_t r = 0; r < nRead; ++r) {
        const double* L = at.row(r);
        background[r] = L[0];
        if (!het || !tumor[r] || !inSubset(status[r], mask)) continue;
        // When the normal carries an ALT itself, a tumour read showing that ALT is largely
        // explained by the background and adds little evidence for a new event.
        background[r] = info.besti == info.bestj ? L[info.besti] : log10Mix(L[info.besti], L[info.bestj]);
    }

    for (size_t r = 0; r < nRead; ++r) {
        if (!tumor[r] || !inSubset(status[r], mask)) continue;
        const double* L = at.row(r);
        const double bg = background[r];
        if (!multiAllelic) {
            // Each ALT is judged on its own, so one read can count for several. With a background
            // of -1, an ALT at -3 adds to refCount and one at -1.05 is too close to count.
            for (size_t a = 1; a < n; ++a)
                if (std::fabs(bg - L[a]) >= kFractionMargin) ++(bg > L[a] ? info.refCount : info.altCount)[a - 1];
            continue;
        }
        const onco::BestAllele b = onco::bestAlleleOf(L, n);
        if (!b.informative) continue;
        ++info.count;
        // The read has added to the depth even if REF or the normal's genotype explains it best;
        // refCount stays 0 in this mode.
        if (b.best > 0 && bg < L[b.best]) ++info.altCount[size_t(b.best) - 1];
    }
    for (size_t a = 0; a < nAlt; ++a) {
        const int32_t depth = multiAllelic ? info.count : info.altCount[a] + info.refCount[a];
        if (depth > 0) info.af[a] = double(info.altCount[a]) / depth;
    }

    thread_local std::vector<double> tumorF, normalF;
    tumorF.resize(nAlt);
    normalF.resize(nAlt);
    for (size_t a = 0; a < nAlt; ++a) {
        // A positive floor keeps an ALT without counted reads from getting weight 0, whose log10
        // is minus infinity.
        tumorF[a] = std::max(info.af[a], f.minTumorGlFrac);
        normalF[a] = std::max(info.af[a], f.minNormalGlfFrac);
    }
    auto mixed = [](double frac, double alt, double bg) {
        // This is log10 of frac * 10^alt + (1 - frac) * 10^bg. With frac 0.1, alt 0 and bg -3 it
        // is about -1, so such a read favours the ALT by about 2.
        return approximateLog10SumLog10(std::log10(frac) + alt, std::log10(1 - frac) + bg);
    };
    for (size_t r = 0; r < nRead; ++r) {
        // Both rows of a combined pair hold the same sum; adding the tagged mate too would count
        // the pair twice.
        if (!inSubset(status[r], mask) || (status[r] & CLIP_MATE_COMBINED)) continue;
        const double* L = at.row(r);
        const double bg = background[r];
        if (tumor[r]) {
            // Slot 0 assumes no ALT and slot a a mix at the estimated fraction, summed over the
            // same reads, so their difference weighs the ALT.
            info.tumorGL[0] += bg;
            for (size_t a = 1; a < n; ++a) info.tumorGL[a] += mixed(tumorF[a - 1], L[a], bg);
            continue;
        }
        info.normalGLF[0] += bg;
        for (size_t a = 1; a < n; ++a) info.normalGLF[a] += mixed(normalF[a - 1], L[a], bg);
        // Reads of mapping quality 0 count in NLODF only.
        if ((*at.clips)[r].read->mapq == 0) continue;
        info.normalGL[0] += bg;
        // Half ALT and half background, a fixed share unlike the estimated one in normalGLF.
        for (size_t a = 1; a < n; ++a) info.normalGL[a] += approximateLog10SumLog10(L[a], bg) + kLog10Half;
    }
    if (!at.diagnostics) return;
    FILE* out = at.diagnostics;
    std::fputs("Calculated allelic fraction :", out);
    for (double v : info.af) std::fprintf(out, "\t%.6f", v);
    const char* names[] = {"\nCalculated tumorGLs :", "\nCalculated normalGLs :", "\nCalculated normalGLFs :"};
    const std::vector<double>* values[] = {&info.tumorGL, &info.normalGL, &info.normalGLF};
    for (int i = 0; i < 3; ++i) {
        std::fputs(names[i], out);
        for (double v : *values[i]) std::fprintf(out, "\t%.6f", v);
    }
    std::fputc('\n', out);
}

// Fills counts by slot. Tumour reads whose margin reaches sig: 0 ALT, 1 REF, 6 depth. Normal reads
// over the fixed margin: 2 ALT, 3 REF, 7 depth; those that also reach sig: 4 ALT, 5 REF, 8 depth.
// In multi-allelic mode a read best explained by another ALT adds to the depths alone.
void calcAltRefCnt(const LocationReads& at, int32_t mask, size_t alt, AltRefCounts& counts, bool multiAllelic,
                   double sigThreshFrac)
{
    const std::vector<ReadClip>& clips = *at.clips;
    const std::vector<int32_t>& status = *at.status;
    const size_t n = at.width, a = alt + 1;
    counts.fill(0);
    FILE* out = at.diagnostics;

    // The threshold: a share of the tumour's mean ALT margin, at least 0.1.
    double sum = 0;
    int32_t contributions = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!at.isTumor(r)) continue;
        const double* L = at.row(r);
        double d = 0;
        if (multiAllelic) {
            const onco::BestAllele b = onco::bestAlleleOf(L, n);
            if (size_t(b.best) != a || !b.informative) continue;
            d = b.margin;
        } else {
            d = L[a] - L[0];
            // The negated test also skips a NaN margin, which fails every comparison.
            if (!(d >= kFractionMargin)) continue;
        }
        sum += d;
        ++contributions;
    }
    const double mean = contributions ? sum / contributions : 0;
    // Margins of 2 and 4 with a share of 0.2 give 3 * 0.2 = 0.6; with no supporting read the mean
    // is 0 and the floor applies.
    const double sig = std::max(mean * sigThreshFrac, kLeastSigThresh);
    if (out) std::fprintf(out, "call_alt_idx = %d sig_thresh = %f\n", int(alt), sig);

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!at.isTumor(r)) continue;
        const double* L = at.row(r);
        bool altRead = false;
        if (multiAllelic) {
            const onco::BestAllele b = onco::bestAlleleOf(L, n);
            if (!(b.margin >= sig)) continue;
            ++counts[6];
            if (b.best == 0) ++counts[1];
            altRead = size_t(b.best) == a;
        } else {
            if (!(std::fabs(L[a] - L[0]) >= sig)) continue;
            ++counts[6];
            altRead = L[a] > L[0];
            if (!altRead) ++counts[1];
        }
        if (!altRead) continue;
        ++counts[0];
        if (out) {
            at.printReadFields(r, "tumorAlt ");
            at.printRow(r);
        }
    }
    if (out) std::fprintf(out, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0], counts[6]);
    // Without a normal, slots 2 to 5, 7 and 8 keep their zeros.
    if (at.normalSample == -1) return;

    for (size_t r = 0; r < clips.size(); ++r) {
        if (at.isTumor(r) || !inSubset(status[r], mask)) continue;
        const double* L = at.row(r);
        int32_t kind = -1; // 0 REF, 1 this ALT, -1 neither
        double d = 0;
        if (multiAllelic) {
            const onco::BestAllele b = onco::bestAlleleOf(L, n);
            d = b.margin;
            if (!(d > 0.2)) continue;
            kind = b.best == 0 ? 0 : size_t(b.best) == a ? 1 : -1;
        } else {
            d = std::fabs(L[0] - L[a]);
            if (!(d >= kFractionMargin)) continue;
            kind = L[0] > L[a] ? 0 : 1;
        }
        ++counts[7];
        if (kind == 0) ++counts[3];
        if (kind == 1) {
            ++counts[2];
            if (out) {
                at.printReadFields(r, "normalAlt ");
                at.printRow(r);
            }
        }
        // With sig at 0.6, a margin of 0.3 has counted in the fixed-margin slots but stops here.
        if (!(d >= sig)) continue;
        ++counts[8];
        if (kind == 0) ++counts[5];
        if (kind == 1) ++counts[4];
    }
    if (out) std::fprintf(out, "high confidence normal alt cnt = %d, depth = %d\n", counts[4], counts[4] + counts[5]);
}

// Rebuilds the bit from the others, so repeating it for each ALT gives the same result. A covering
// read is left out only when it passed the base filter but not the haplotype model; one that
// failed the base filter is still marked.
void markAnnotated(std::vector<int32_t>& status)
{
    for (int32_t& word : status) {
        const int32_t s = word & ~CLIP_ANNOTATE;
        const bool unexplained = (s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_HAP_MODEL);
        word = (s & CLIP_COVERS_LOCATION) && !unexplained ? s | CLIP_ANNOTATE : s;
    }
}

// Hidden reads get NaN in the REF column, in place, so the value there is lost. ALTs other than
// alt stay in shown with length 0, which keeps indexes aligned with the columns. The entries point
// into alts, which must outlive them unchanged.
void hideFromAnnotators(std::vector<double>& likelihoods, size_t width, const std::vector<int32_t>& status,
                        const std::vector<std::string>& alts, size_t alt, std::vector<VcfAllele>& shown)
{
    for (size_t r = 0; r < status.size() && (r + 1) * width <= likelihoods.size(); ++r)
        if (!(status[r] & CLIP_ANNOTATE)) likelihoods[r * width] = std::numeric_limits<double>::quiet_NaN();
    shown.clear();
    for (size_t k = 0; k < alts.size(); ++k)
        shown.push_back(VcfAllele{alts[k].data(), k == alt ? int32_t(alts[k].size()) : 0});
}

} // namespace ostrel
