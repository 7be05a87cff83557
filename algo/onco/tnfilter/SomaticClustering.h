#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class VCFRecord;
class thread_coop;

// One gathered alternate allele of the tumour.
struct SomaticDatum {
    double tlod = 0;             // ln odds (the VCF's log10 TLOD / log10(e))
    int altCount = 0;            // tumour AD of the allele
    int depth = 0;               // REF AD plus the ADs of all non-symbolic ALTs
    double artifact_prob = 0;    // from the artifact filters
    int indelLength = 0;         // ALT length minus REF length
    double non_somatic_prob = 0; // 1 - (1 - artifact)(1 - non-somatic)
};

// One allele-fraction cluster of the mixture: a beta-binomial (flat
// background, high-AF) or a narrow binomial around a sub-clonal fraction,
// the latter kept as a beta whose sd is 1% of its mean.
struct AlleleFractionCluster {
    enum Kind { kBetaBinomial = 0, kBinomial = 1 };

    double alpha = 1;
    double beta = 1;
    double logWeight = 0;
    double mean = 0; // binomial clusters only
    double learningRate = 0.01;
    int64_t iterations = 10;
    double logNormaliser = 0; // lgamma(a + b) - lgamma(a) - lgamma(b)
    double sdRatio = 0.01;
    int kind = kBetaBinomial;

    static AlleleFractionCluster betaBinomial(double alpha, double beta, double logWeight);
    static AlleleFractionCluster binomial(double mean, double logWeight);

    void updateNormaliser();
    // ln of the beta-binomial probability of k of n without the binomial
    // coefficient: lnB(alpha + k, beta + n - k) - lnB(alpha, beta).
    double logEvidence(int k, int n) const;
    // ln of this cluster's beta-binomial evidence over a flat allele
    // fraction's, plus the ln TLOD t.
    double logLikelihoodRatio(int k, int n, double t) const;
    // Refits the shape to the data weighted by rho (data order, one each).
    void learn(const std::vector<SomaticDatum>& data, const std::vector<double>& rho);
};

// TNfilter's model of real somatic allele fractions and per-site variant
// priors by indel length. Learning copies gather data and are merged back;
// the output pass shares one instance read-only between threads, through
// the const operations (see log_prior).
class SomaticClustering {
public:
    static constexpr double kLog10E = 0.4342944819032518;
    static constexpr double kDefaultSnvLogPrior = -13.815510557964275;   // ln 1e-6
    static constexpr double kDefaultIndelLogPrior = -16.11809565095832;  // ln 1e-7
    static constexpr double kDefaultVariantVsArtifact = -2.302585092994046; // ln 0.1
    static constexpr double kPseudocount = 1.0;
    static constexpr double kSnvPriorBound = 1e-8;
    static constexpr double kIndelPriorBound = 1e-9;
    static constexpr double kLn3 = 1.0986122886681098;

    // Where learning spends its time (seconds), summed over calls.
    struct Times {
        double search = 0;   // the cluster search less its EM steps
        double estep = 0;    // error probabilities, responsibilities, sums
        double gradient = 0; // the clusters' refits
    };

    explicit SomaticClustering(double callableSites);

    // Gathers the record's alleles (tumour AD, INFO TLOD) with the filters'
    // per-ALT artifact and non-somatic probabilities.
    void accumulate(const VCFRecord& record, const std::string& sample, const std::vector<double>& artifact_probs,
                    const std::vector<double>& non_somatic_probs);
    // The per-allele rule of accumulate: counts an artifact, records a datum
    // or drops a non-somatic allele. tlodLog10 is the VCF's TLOD.
    void accumulateAllele(const std::string& contig, uint32_t pos, double tlodLog10, int altCount, int depth,
                          double artifactProb, double nonSomaticProb, int indelLength);
    void merge(const SomaticClustering& other);
    void copy_priors(const SomaticClustering& other);

    // Relearns weights, clusters and priors from the gathered data and
    // empties them; the first call that finds data searches for clusters.
    void learn(const std::vector<std::string>& contigs);
    void learn_clusters();
    void em_step(bool update_priors);
    std::vector<double> weighted_af_quantiles(int levels);
    static std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& af_quantiles,
                                                                  const std::vector<double>& background_quantiles);

    // The prior lookup has two forms. The storing one (learning copies)
    // stores the table's minimum for an unseen length. The const one returns
    // the same value without storing; every query of the instance shared by
    // the output pass must go through a const reference, so that threads
    // never write the table.
    double log_prior(int indelLength);
    double log_prior(int indelLength) const;

    std::vector<double> cluster_probabilities(int k, int n, bool normalise, bool log10) const;
    double log_likelihood(int k, int n) const;
    double error_probability(const SomaticDatum& d);
    double error_probability(const SomaticDatum& d) const;
    static double error_posterior(double log_odds, double log_prior);
    double somatic_probability(const SomaticDatum& d);
    double somatic_probability(const SomaticDatum& d) const;

    // Tables the clusters' evidence terms for depths below a bound derived
    // from the data seen (the same function of the same arguments, so the
    // same bits). Learning refreshes them itself; code that changes the
    // clusters from outside may call it too, and until then the terms are
    // computed directly. Not safe while another thread queries the model.
    void refreshTables();

    // The statistics lines: 21 priors, then one line per cluster. False
    // when a write fails.
    [[nodiscard]] bool write_priors(FILE* out);

    double log_variant_vs_artifact_prior = kDefaultVariantVsArtifact;
    double callable_sites = 0;

    // Learning runs its E-step parts on the pool when it has more than one
    // worker; results do not depend on the thread count.
    void setPool(thread_coop* pool) { pool_ = pool; }

    // State, for the statistics, the harness and the tests.
    const std::map<int, double>& logPriors() const { return logPriors_; }
    std::map<int, double>& logPriors() { return logPriors_; }
    const std::vector<AlleleFractionCluster>& clusters() const { return clusters_; }
    std::vector<AlleleFractionCluster>& clusters() { return clusters_; }
    int artifactCount() const { return artifactCount_; }
    bool learned() const { return learned_; }
    const std::vector<std::string>& contigs() const;
    size_t dataCount() const;
    const std::map<std::string, std::map<uint32_t, std::vector<SomaticDatum>>>& data() const { return data_; }
    const Times& times() const { return times_; }

private:
    using PositionData = std::map<uint32_t, std::vector<SomaticDatum>>;

    // The data in learning order: the contig list, then positions, then
    // list order; contigs missing from the list are not visited.
    std::vector<SomaticDatum> ordered() const;
    // Stores the priors of every indel length of the data, in data order,
    // so that pool tasks can use the const lookup.
    void storePriors(const std::vector<SomaticDatum>& data);
    double errorProbability(const SomaticDatum& d, double logPrior) const;
    // Runs body(first, last, block) over fixed blocks of [0, n), on the
    // pool when it has workers; block b always covers the same range.
    template <class F>
    size_t forBlocks(size_t n, F&& body) const;
    static void checkCounts(int k, int n);
    void clusterProbabilities(int k, int n, bool normalise, bool log10, double* out) const;
    // The clusters' logEvidence for k of n; both the responsibilities and
    // the error probability of a datum are formed from it, so the E-step
    // computes it once per datum.
    void evidence(int k, int n, double* e) const;
    void probabilitiesFromEvidence(const double* e, int k, int n, bool normalise, bool log10, double* out) const;
    double errorFromEvidence(const double* e, const SomaticDatum& d, double logPrior) const;

    // The evidence terms of every cluster for counts 0..size-1, valid while
    // the clusters keep the shapes it was built for. Copies of the model
    // share it (it is never changed once built).
    struct EvidenceTable {
        int size = 0;
        std::vector<std::pair<double, double>> shapes; // alpha, beta per cluster
        // [c * size + i]: lgammaDelta(alpha, i), (beta, i), (alpha + beta, i).
        std::vector<double> alphaTerm, betaTerm, sumTerm;
        std::vector<double> lnGamma; // lgamma(i), i < size + 2: the flat evidence

        bool fits(const std::vector<AlleleFractionCluster>& clusters) const;
    };
    // The table when it fits the clusters and n lies inside it, else null.
    const EvidenceTable* tableFor(int n) const;
    double flatTerm(int k, int n) const;

    // Per-datum scratch of one value per cluster: a handful of clusters
    // fit on the stack, so the E-step loops do not allocate.
    class ClusterBuffer {
    public:
        explicit ClusterBuffer(size_t n)
        {
            if (n > kSmall) big_.resize(n);
        }
        double* data() { return big_.empty() ? small_ : big_.data(); }

    private:
        static constexpr size_t kSmall = 16;
        double small_[kSmall];
        std::vector<double> big_;
    };

    int maxIndelLength_ = 10;
    std::map<int, double> logPriors_;
    std::vector<AlleleFractionCluster> clusters_;
    int maxRounds_ = 5;
    int emIterations_ = 5;
    double peakQuantileFraction_ = 0.1;
    int quantileCount_ = 50;
    double maxNewClusterWeight_ = 0.9;
    double initialHighAfAlpha_ = 10;
    double initialHighAfBeta_ = 1;
    double initialHighAfWeight_ = 0.01;
    int artifactCount_ = 0;
    double accumulateThreshold_ = 0.9;
    std::map<std::string, PositionData> data_;
    bool learned_ = false;
    // The learning order; shared with the copies, one per chunk, which
    // would otherwise each hold the genome's contig list.
    std::shared_ptr<const std::vector<std::string>> contigs_;
    thread_coop* pool_ = nullptr;
    Times times_;
    int maxDepth_ = 0; // of every datum gathered, for the table's bound
    std::shared_ptr<const EvidenceTable> table_;
};
