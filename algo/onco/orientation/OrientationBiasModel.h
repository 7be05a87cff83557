#pragma once

// The read-orientation artifact model: one tumour site scored under twelve
// states (eight orientation artifacts, four genotypes) from its reference
// context, alt base, depth, alt count and alt reads in F1R2 orientation,
// with a prior over the states per context. The learner fills the priors
// and writes them as the orientation prior table; the somatic filter reads
// the table back and only queries the model, from any number of threads.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/onco/orientation/BetaBinomial.h"
#include "algo/onco/orientation/DepthHistogram.h"
#include "algo/onco/orientation/SiteCounts.h"

class OrientationBiasModel {
public:
    static constexpr int kStates = 12;
    // f1r2_a..f1r2_t, f2r1_a..f2r1_t, then the genotypes.
    enum State { kHomRef = 8, kGermlineHet = 9, kSomaticHet = 10, kHomVar = 11 };
    // What f1r2State and f2r1State return for anything but A, C, G, T.
    static constexpr int kNoState = 13;

    using StateVector = std::array<double, kStates>;
    using ContextMap = std::map<std::string, StateVector, std::less<>>;
    using CountMap = std::map<std::string, int, std::less<>>;

    // The prior table's column names in state order.
    static const std::array<const char*, kStates>& stateNames();

    static int f1r2State(char base);
    static int f2r1State(char base);

    // Appends the twelve alt-fraction and F1R2-fraction distributions built
    // from the hyper-parameters; a second call leaves the model unchanged.
    void initDistributions();
    // Learning: for every context, 0.1 in each state but the two of its
    // reference base (0), as pseudo-counts, priors and log priors.
    void initPriors();
    // Sets one context's priors and their natural logs (0 -> -infinity).
    void setPriors(const std::string& context, const StateVector& priors);

    // Posterior probabilities of the twelve states at one site (summing to
    // 1). Pure: looks the context up without inserting and keeps nothing,
    // so concurrent callers may share one model. Throws RuntimeError for a
    // context without priors.
    StateVector statePosteriors(std::string_view context, char altBase, int altCount, int altF1R2Count, int depth,
                                bool excludeHomRef) const;

    // Learning set-up: the canonical contexts, their starting priors, the
    // distributions, and every site count 0.
    void init();
    // Expectation-maximisation of the priors of every canonical context from
    // the folded histograms (ref: reference-only sites per context; alt:
    // sites with one alt read per alt key) and the sites with more alt
    // reads. Returns the iterations run; `contexts` keeps the contexts that
    // did not converge within maxIterations.
    int learnPriors(const orientation::DepthHistogramSet& ref, const orientation::DepthHistogramSet& alt, const AltTableData& table);

    // Replaces the priors and log priors from a prior table; the first
    // "SAMPLE=" metadata must name tumorSample.
    void readPriorTable(const std::string& path, const std::string& tumorSample);
    // Writes the priors and site counts as a prior table: 64 rows, the
    // reverse-complement contexts rearranged from their canonical context.
    // The file appears whole or not at all. algoName starts the open
    // failure's message.
    void writePriorTable(const std::string& path, const std::string& sampleName, const std::string& algoName) const;

    // ---- hyper-parameters (the learner and the filter use these values) ----
    int maxIterations = 20;
    double convergenceThreshold = 1e-4;
    double artifactAltAlpha = 1.0;
    double artifactAltBeta = 9.0;
    double refAltAlpha = 3.0;     // also hom_var's beta
    double refAltBeta = 10000.0;  // also hom_var's alpha
    double germlineHetShape = 5.0;
    double balancedF1R2Shape = 10.0;
    double somaticAlpha = 2.0;
    double somaticBeta = 5.0;
    double artifactF1R2Major = 100.0;
    double artifactF1R2Minor = 1.0;

    // ---- learned state ----
    std::vector<std::string> contexts; // still being learned
    ContextMap pseudoCountPriors;
    ContextMap priors;
    ContextMap logPriors; // what statePosteriors reads
    CountMap refSiteCounts;
    CountMap altSiteCounts;   // num_alt_examples
    CountMap totalSiteCounts; // num_examples
    std::vector<BetaBinomial> altFraction;  // per state: P(alt count | depth)
    std::vector<BetaBinomial> f1r2Fraction; // per state: P(F1R2 alt count | alt count)

private:
    struct LearnCache;
    // The three parts of one context's E-step, each a sum of posteriors.
    StateVector expectRefSites(const std::string& context, const orientation::DepthHistogramSet& ref, const LearnCache& cache) const;
    StateVector expectAltDepthOneSites(const std::string& context, const orientation::DepthHistogramSet& alt,
                                       const LearnCache& cache) const;
    StateVector expectAltTableSites(const std::string& context, const AltTableData& table, LearnCache& cache) const;
    // Posteriors from log priors and the two log-likelihood terms per state;
    // k is the alt base's F1R2 state, r the reference base's index.
    static StateVector posteriors(const StateVector& logPrior, const StateVector& altLik, const StateVector& f1r2Lik,
                                  int k, int r, bool excludeHomRef);
};
