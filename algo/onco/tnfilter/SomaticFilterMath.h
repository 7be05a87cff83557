#pragma once

// The arithmetic of the model-based site filters, apart from reading
// records, so that each formula can be checked on its own numbers.

// ln of the regularised incomplete beta I_rate(alt + 1, ref + 1): under a
// flat prior, the log probability that the allele fraction lies below the
// slippage rate. -infinity when the probability is 0.
double slippageLogProbability(int refCount, int altCount, double rate);

// P(X >= k) = 1 - F(k - 1) for X binomial with depth trials and the error
// rate of base quality q (q >= 0): that sequencing errors alone give k or
// more alternate reads. 1 when k is 0.
double errorPValue(int depth, int k, int q);

// The germline filter's terms for one allele; ln unless named log10.
struct GermlineTerms {
    double h = 0;   // log10 likelihood of k on either haplotype of a het site
    double het = 0; // heterozygous germline
    double hom = 0; // homozygous germline (-infinity below the AF limit)
    double g = 0;   // log10(e^het + e^hom)
    double s = 0;   // log10 of a somatic variant at a hom-ref site
    double value = 0; // 10^g / (10^g + 10^s)
};

// f population frequency, depth and k the tumour's counts, af its allele
// fraction, maf the minor allele fraction of its segment, normalLogOdds the
// normal's NLOD in ln, somaticLogLikelihood and logPrior from the model.
GermlineTerms germlineTerms(double f, int depth, int k, double af, double maf, double normalLogOdds,
                            double somaticLogLikelihood, double logPrior);
