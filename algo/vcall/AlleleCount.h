#pragma once

// Genotypes as per-allele copy counts, and the exact allele-frequency model
// that turns the samples' genotype likelihoods into a site's QUAL, its
// maximum-likelihood allele counts and the per-ALT probability of absence.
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

// The exact model. An object holds only scratch storage, on the heap and
// reused from call to call, so large cohorts cannot overflow the stack; each
// engine owns one. The cached log10 tables must cover 2 x samples + 1.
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
};

// Each value v becomes round((v - max) x -10) x -0.1, round being half away
// from zero: the best entry 0, the others multiples of -0.1.
void normalizeAndRound(double* first, double* last);
