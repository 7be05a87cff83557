#pragma once

// Genotypes as per-allele copy counts, and the allele-frequency models (the
// exact one and the multinomial one) that turn the samples' genotype
// likelihoods into a site's QUAL, its maximum-likelihood allele counts and
// the per-ALT probability of absence.
// Everything is in log10 space; kImpossible stands for log10 of an
// impossible event.

#include <vector>

inline constexpr double kImpossible = -1000000.0;

// Number of genotypes of `ploidy` copies over `alleles` alleles:
// C(ploidy + alleles - 1, ploidy).
int genotypeCount(int ploidy, int alleles);

// A genotype of any ploidy: the copies of each allele (REF first) and its
// position in the VCF genotype order, which is the order of every
// likelihood vector (0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ... for ploidy 2).
struct GenotypeCounts {
    int index = -1;
    int ploidy = 0;
    std::vector<int> counts;

    GenotypeCounts() = default;
    // All copies on REF (index 0), or index -1 for ploidy 0.
    GenotypeCounts(int alts, int ploidy);

    // Ploidy and index from the counts; an empty or all-zero list keeps the
    // index as it was.
    void recalc();
    // Back to the first genotype of `ploidy` copies over the current alleles.
    void reset(int ploidy);
    // The next genotype in canonical order; false (unchanged) after the
    // last one, which has every copy on the last allele.
    bool next();
};

// A genotype as its allele numbers in ascending order (k1 <= ... <= kP),
// walked in the same canonical order as GenotypeCounts. A step and a pass
// over the genotype's alleles cost O(ploidy) however many alleles the site
// has, where GenotypeCounts costs O(alleles): sites with hundreds of ALTs
// stay cheap.
struct GenotypeAlleleList {
    int index = 0;
    int alts = 0;
    std::vector<int> alleles; // one per copy

    GenotypeAlleleList() = default;
    GenotypeAlleleList(int alts, int ploidy) : alts(alts) { reset(ploidy); }

    // Back to the first genotype of `ploidy` copies (all REF).
    void reset(int ploidy);
    // The next genotype in canonical order; false (unchanged) after the
    // last one, which has every copy on the last allele.
    bool next();
    // Calls f(allele, copies) for each allele present, in allele order.
    template <typename F>
    void forEachAllele(F&& f) const
    {
        const int p = static_cast<int>(alleles.size());
        for (int i = 0; i < p;) {
            int j = i + 1;
            while (j < p && alleles[j] == alleles[i]) ++j;
            f(alleles[i], j - i);
            i = j;
        }
    }
};

// Canonical index of sorted allele numbers k1 <= ... <= kP.
int canonicalIndex(const int* sortedAlleles, int ploidy);

// One sample's input to the model: log10 likelihoods of every genotype of
// its ploidy over all alleles of the site, in canonical order. Empty: the
// sample has no data here and is ignored.
struct SampleLikelihoods {
    int id = 0; // not read by the model
    int ploidy = 2;
    std::vector<double> log10GLs;
};

struct AFResult {
    double log10LikelihoodAC0 = 0;
    double log10LikelihoodACGt0 = 0;
    double log10PriorAC0 = 0;
    double log10PriorACGt0 = 0;
    double log10PosteriorAC0 = 0;
    double log10PosteriorACGt0 = 0;
    std::vector<int> mleAlleleCounts;      // per ALT
    std::vector<double> log10PRefByAllele; // per ALT: log10 P(allele absent)
};

// The expectation-maximisation of the multinomial model stops here when the
// expected counts have not settled; real sites settle in a handful of
// iterations, so only a site that oscillates reaches it.
inline constexpr int kMultinomialMaxIterations = 1000;

// Normalised log10 posteriors of every genotype of `ploidy` copies over the
// walker's alts + 1 alleles, in canonical order, into out: the genotype's
// likelihood times its multinomial probability under the allele
// frequencies. log10GLs holds one value per genotype; the walker is reset
// and walked to the end.
void computeGenotypePosteriors(double* out, const double* log10Freqs, const std::vector<double>& log10GLs,
                               int ploidy, GenotypeAlleleList& walker);

// The allele-frequency models. An object holds only scratch storage, on the
// heap and reused from call to call, so large cohorts and sites with many
// ALTs cannot overflow a thread's stack; each engine owns one. The cached
// log10 tables must cover 2 x samples + 1.
class AFCalculator {
public:
    // Every sample with likelihoods diploid with (alts+1)(alts+2)/2 values.
    void compute(int alts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& log10Priors,
                 AFResult& result);
    // Any ploidy.
    void computeOmniploid(int alts, const std::vector<SampleLikelihoods>& samples,
                          const std::vector<double>& log10Priors, AFResult& result);
    // Exactly one ALT (else the check "alts == 1" fails).
    void computeBiallelic(int alts, const std::vector<SampleLikelihoods>& samples,
                          const std::vector<double>& log10Priors, AFResult& result);
    void computeBiallelicOmniploid(int alts, const std::vector<SampleLikelihoods>& samples,
                                   const std::vector<double>& log10Priors, AFResult& result);

    // Three values per sample (0, 1, 2 ALT copies). informativeOnly: leave
    // out samples whose likelihoods sum to -0.1 or more.
    void biallelic_diploid_compute(const std::vector<SampleLikelihoods>& samples,
                                   const std::vector<double>& log10Priors, AFResult& result, bool informativeOnly);
    // ploidy + 1 values per informative sample.
    void biallelic_omniploid_compute(const std::vector<SampleLikelihoods>& samples,
                                     const std::vector<double>& log10Priors, AFResult& result);

    // The multinomial model, any ploidy and any number of ALTs: allele
    // frequencies and expected allele counts estimated together by
    // expectation-maximisation under a Dirichlet prior with the given
    // pseudocounts (alts + 1, REF first). The priors of the result are a
    // flat dummy. Returns false when the estimate had not settled after
    // maxIterations (at least one runs); the result is then filled from
    // where it stopped.
    bool computeMultinomial(int alts, const std::vector<SampleLikelihoods>& samples,
                            const std::vector<double>& alleleCountPseudocounts, AFResult& result,
                            int maxIterations = kMultinomialMaxIterations);
    // Iterations of the last computeMultinomial.
    int multinomialIterations() const { return emIterations_; }

private:
    void multiallelic(int alts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& log10Priors,
                      AFResult& result, bool diploid);
    // Bookkeeping after count k; false when the stop rule ends the loop.
    bool account(int k, const std::vector<double>& log10Priors);
    void finishBiallelic(int lastK, const std::vector<double>& log10Priors, AFResult& result);

    std::vector<const double*> used_;  // likelihood rows of the used samples
    std::vector<int> usedPloidy_;
    std::vector<double> rows_;         // recursion rows, (rowsKept x (n + 1))
    std::vector<double> perCount_;     // L[k]
    int mle_ = 0, bestPost_ = 0;
    double maxL_ = 0, maxPost_ = 0;
    std::vector<SampleLikelihoods> collapsed_;
    std::vector<double> lkPairs_;      // per ALT: normalised likelihood pair
    std::vector<double> keys_;
    std::vector<int> order_;
    AFResult sub_;
    GenotypeCounts walker_;
    std::vector<double> groups_[3]; // diploid genotypes by copies of one allele
    // Multinomial model, per allele (REF first) unless noted.
    std::vector<double> log10Freqs_, expectedCounts_, accumulators_;
    std::vector<double> posteriors_;   // one sample's genotypes, sized for the largest ploidy
    std::vector<double> presence_, absence_; // per ALT
    GenotypeAlleleList alleleWalker_;
    int emIterations_ = 0;
};

// Each value v becomes round((v - max) x -10) x -0.1, round being half away
// from zero: the best entry 0, the others multiples of -0.1.
void normalizeAndRound(double* first, double* last);
