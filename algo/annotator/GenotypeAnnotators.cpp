// Annotators of the called genotypes: AN, AC, AF, MLEAC, MLEAF; NCC,
// GQ_MEAN, GQ_STDDEV; InbreedingCoeff, AS_InbreedingCoeff, ExcessHet.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/annotator_internal.h"
#include "base/LogSpace.h"

using namespace annot;

// Each genotype holds copies per allele, indexed by the original allele number with REF at 0, and
// AN is the sum of the ploidies. AC and AF get one value per kept ALT, in kept order. Nothing is
// written without a kept ALT, or when AN is 0, which would be the divisor of AF.
void AlleleCountAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const std::vector<int> kept = keptAlleles(ctx);
    if (kept.size() < 2) return;
    int an = 0;
    for (size_t w = 0; w < ctx.genotypes.size(); ++w) an += ploidyOf(ctx.genotypes[w]);
    if (an == 0) return;
    const std::vector<int>* mle = ctx.afResult ? &ctx.afResult->mleAlleleCounts : nullptr;
    for (size_t i = 1; i < kept.size(); ++i) {
        const size_t j = static_cast<size_t>(kept[i]);
        int ac = 0;
        for (const std::vector<int>& g : ctx.genotypes)
            if (j < g.size()) ac += g[j];
        setInfo(record, "AC", "%d", ac);
        setInfo(record, "AF", "%.3g", double(ac) / an);
        // The MLE counts have no REF entry, so allele j sits at j - 1. The estimate may exceed the
        // called copies, hence the cap: a count of 3 with AN 2 gives 1, not 1.5.
        if (mle && j - 1 < mle->size()) {
            const int m = (*mle)[j - 1];
            setInfo(record, "MLEAC", "%d", m);
            setInfo(record, "MLEAF", "%.3g", std::min(1.0, double(m) / an));
        }
    }
    setInfoInt(record, "AN", an);
}

void GQStatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int ncc = 0;
    for (const std::vector<int>& g : ctx.genotypes) ncc += g.empty();
    setInfoInt(record, "NCC", ncc);
    if (!std::isnan(ctx.gqMean)) setInfo(record, "GQ_MEAN", "%.2f", ctx.gqMean);
    if (!std::isnan(ctx.gqStdev)) setInfo(record, "GQ_STDDEV", "%.2f", ctx.gqStdev);
}

namespace {

// Mid-p of the one-sided exact test for an excess of heterozygotes under
// Hardy-Weinberg equilibrium, from hom-ref, het and hom-var counts.
double excessHetPValue(int64_t homRef, int64_t het, int64_t homVar)
{
    // Swapping the homozygotes makes R the copies of the rarer allele and K those of the commoner
    // one, with R + K = 2n.
    const int64_t r = std::min(homRef, homVar), c = std::max(homRef, homVar);
    const int64_t n = r + het + c;
    const int64_t R = het + 2 * r, K = het + 2 * c;
    // With fewer than two rare copies only one het count is possible, so the mid-p is half of
    // certainty.
    if (R < 2) return 0.5;
    // Weights relative to the most likely het count, so none overflows.
    std::vector<double> w(static_cast<size_t>(R) + 1, 0.0);
    // Starts near the expected het count. Each homozygote uses up two rare copies, so a possible
    // het count has the parity of R, and the loops below step by 2.
    int64_t m = static_cast<int64_t>(double(R) * double(K) / double(2 * n - 1));
    if ((m & 1) != (R & 1)) ++m;
    if (m > R) m -= 2;
    w[m] = 1;
    double W = 1;
    for (int64_t j = m; j + 2 <= R; j += 2) {
        w[j + 2] = w[j] * double(R - j) * double(K - j) / (double(j + 2) * double(j + 1));
        W += w[j + 2];
    }
    for (int64_t j = m; j >= 2; j -= 2) {
        w[j - 2] = w[j] * double(j) * double(j - 1) / (double(R - j + 2) * double(K - j + 2));
        W += w[j - 2];
    }
    // Half the weight of the observed count plus the full weight of higher ones. For 5 hom-ref, 4
    // het and 1 hom-var, the weights of 0, 2, 4 and 6 hets are about 0.006, 0.25, 1 and 0.667, so
    // the result is 1.167 / 1.923, about 0.61.
    double tail = 0.5 * w[het];
    for (int64_t j = het + 2; j <= R; j += 2) tail += w[j];
    return tail / W;
}

// Order 0/0, 0/1, 1/1, 0/2, 1/2, and so on, whichever way the pair is given: (1, 2) and (2, 1)
// both give 4.
int diploidIndex(int a, int b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

} // namespace

void InbreedingAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.variantType == 0 || !ctx.sampleLikelihoods) return;
    const std::vector<int> kept = keptAlleles(ctx);
    const int nk = static_cast<int>(kept.size());
    std::vector<double> H(nk, 0), E(nk, 0), probs;
    double homRefSum = 0, hetSum = 0, homVarSum = 0;
    int64_t homRefCount = 0, hetCount = 0, homVarCount = 0;
    int N = 0, ploidySum = 0;
    std::vector<int> calledAlleles;
    for (size_t w = 0; w < ctx.genotypes.size(); ++w) {
        const std::vector<int>& g = ctx.genotypes[w];
        if (g.empty()) continue;
        ploidySum += ploidyOf(g);
        if (w >= ctx.sampleLikelihoods->size()) continue;
        const SampleLikelihoods& s = (*ctx.sampleLikelihoods)[w];
        if (ploidyOf(g) != 2 || s.log10GLs.empty()) continue;
        // Likelihoods of the genotypes over the kept alleles, canonical order.
        probs.clear();
        for (int b = 0; b < nk; ++b)
            for (int a = 0; a <= b; ++a) {
                // Read by original allele numbers but stored in kept numbering, so P below takes
                // kept indices.
                const size_t at = static_cast<size_t>(diploidIndex(kept[a], kept[b]));
                probs.push_back(at < s.log10GLs.size() ? s.log10GLs[at] : kImpossible);
            }
        normalizeFromLog10(probs);
        auto P = [&](int a, int b) { return probs[static_cast<size_t>(diploidIndex(a, b))]; };
        ++N;
        // The called alleles in kept numbering.
        calledAlleles.clear();
        for (int k = 0; k < nk; ++k)
            for (int c = 0; static_cast<size_t>(kept[k]) < g.size() && c < g[static_cast<size_t>(kept[k])]; ++c)
                calledAlleles.push_back(k);
        // A genotype with a dropped allele has fewer than two entries here; it has counted in N
        // but adds nothing to the sums.
        if (calledAlleles.size() != 2) continue;
        const int x = calledAlleles[0], y = calledAlleles[1];
        if (x != y && x != 0) {
            homVarSum += 1;
            ++homVarCount;
        } else {
            // The ALT to compare with REF is the called one, or the first kept ALT for a 0/0 call.
            const int o = y != 0 ? y : std::min(1, nk - 1);
            const double p00 = P(0, 0), p0o = P(0, o), poo = P(o, o);
            homRefSum += p00;
            hetSum += p0o;
            homVarSum += poo;
            homRefCount += std::llround(p00);
            hetCount += std::llround(p0o);
            homVarCount += std::llround(poo);
        }
        for (int b = 0; b < nk; ++b)
            for (int a = 0; a <= b; ++a) {
                if (a == b) {
                    // H + E is thus the expected number of copies of an allele, and E alone the
                    // expected number of hets carrying it.
                    H[a] += 2 * P(a, a);
                } else {
                    E[a] += P(a, b);
                    E[b] += P(a, b);
                }
            }
    }
    if (N >= 10) {
        // p is the REF frequency. Sums of 4, 2 and 4 over 10 samples give p = 0.5 and 5 expected
        // hets, so the coefficient is 1 - 2/5 = 0.6.
        const double p = (0.5 * hetSum + homRefSum) / (homRefSum + hetSum + homVarSum);
        setInfo(record, "InbreedingCoeff", "%.4f", 1 - hetSum / (2.0 * N * p * (1 - p)));
        if (hasInfo("AS_InbreedingCoeff")) {
            double f = 0;
            if (nk == 2)
                for (int k = 0; k < nk; ++k) f += H[k] + E[k];
            else
                f = ploidySum;
            for (int k = 1; k < nk; ++k) {
                const double q = (H[k] + E[k]) / f;
                setInfo(record, "AS_InbreedingCoeff", "%.4f", 1 - E[k] / (q * 2.0 * N * (1 - q)));
            }
        }
    }
    if (N >= 1) {
        const double p = excessHetPValue(homRefCount, hetCount, homVarCount);
        // Phred scale, so 0.5 gives 3.0103; a p of 0 has no logarithm and is written as INT_MAX.
        setInfo(record, "ExcessHet", "%.4f", p > 0 ? -10 * std::log10(p) : double(INT_MAX));
    }
}
