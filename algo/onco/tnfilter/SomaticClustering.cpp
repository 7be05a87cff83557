/*
 * Scores tumour alternate alleles against a mixture of allele-fraction clusters and a prior per
 * indel length, giving the probability that a call is an error. Alleles enter through accumulate,
 * which files them by contig and position, and merge folds one instance's data, priors and counts
 * into another. A query takes one evidence term per cluster, from a shared table when it matches
 * the current shapes and directly otherwise, then adds the cluster weights and the TLOD and weighs
 * the sum against the prior. State is held in natural logs; log10 appears only around the summing
 * and normalising helpers. The storing log_prior and refreshTables change the model, so neither
 * may run while other threads query it.
 */
#include "algo/onco/tnfilter/SomaticClustering.h"

#include <algorithm>
#include <cmath>

#include "algo/onco/tnfilter/TNFilter.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Reentrant: the plain lgamma writes a process-wide sign.
double lgam(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

// lgamma(x + a) - lgamma(x). A binomial cluster's shapes run to tens of
// thousands, where lgamma itself is near 1e5 and the plain difference keeps
// only about 1e-11 of the result; Stirling's series, differenced term by
// term, keeps full precision there (its next term is below 1e-17 for
// x >= 100).
double lgammaDelta(double x, double a)
{
    if (x < 100) return lgam(x + a) - lgam(x);
    auto tail = [](double y) {
        const double r = 1 / y, r2 = r * r;
        return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260)));
    };
    // The constant half ln(2 pi) of the series cancels in the difference, and log1p keeps the
    // digits of a small a / x. With a = 0 every part is exactly 0, so a zero count adds nothing.
    return (x - 0.5) * std::log1p(a / x) + a * std::log(x + a) - a + (tail(x + a) - tail(x));
}

} // namespace

// ---- clusters ----

AlleleFractionCluster AlleleFractionCluster::betaBinomial(double alpha, double beta, double logWeight)
{
    AlleleFractionCluster c;
    c.alpha = alpha;
    c.beta = beta;
    c.logWeight = logWeight;
    c.kind = kBetaBinomial;
    c.updateNormaliser();
    return c;
}

// Needs a mean above 0, because the shape formula divides by it.
AlleleFractionCluster AlleleFractionCluster::binomial(double mean, double logWeight)
{
    AlleleFractionCluster c;
    c.kind = kBinomial;
    c.logWeight = logWeight;
    // A mean of 1 would make v equal to -1 and alpha negative. At the cap of 0.99, v is about 100,
    // which leaves beta just above 1.
    c.mean = std::min(mean, 0.99);
    // A beta's variance is m(1 - m) / (alpha + beta + 1), so this v = alpha + beta makes the sd
    // exactly sdRatio times the mean. For mean 0.2 and ratio 0.01, v = 0.8 / (0.2 * 0.0001) - 1 =
    // 39999, giving alpha 7999.8 and beta 31999.2.
    const double v = (1 - c.mean) / (c.mean * c.sdRatio * c.sdRatio) - 1;
    c.alpha = c.mean * v;
    c.beta = v - c.alpha;
    c.updateNormaliser();
    return c;
}

// The cached value does not follow the shapes by itself: a change to alpha or beta needs another
// call.
void AlleleFractionCluster::updateNormaliser()
{
    logNormaliser = lgam(alpha + beta) - lgam(alpha) - lgam(beta);
}

double AlleleFractionCluster::logEvidence(int k, int n) const
{
    // lnB(a + k, b + n - k) - lnB(a, b), in differences that stay exact for
    // large shapes.
    return lgammaDelta(alpha, k) + lgammaDelta(beta, n - k) - lgammaDelta(alpha + beta, n);
}

namespace {

// The flat Beta(1, 1) allele fraction's -lnB(k + 1, n - k + 1)
// (lgamma(2) - lgamma(1) - lgamma(1) = 0).
double flatEvidence(int k, int n)
{
    // For k = 1 and n = 2 this is lgamma(4) - 2 lgamma(2) = ln 6.
    return lgam(n + 2.0) - lgam(k + 1.0) - lgam(n - k + 1.0);
}

} // namespace

double AlleleFractionCluster::logLikelihoodRatio(int k, int n, double t) const
{
    // For a Beta(1, 1) cluster the first two terms cancel, for example -ln 6 + ln 6 at 1 of 2
    // reads, so the flat background leaves the TLOD unchanged and other shapes shift it up or
    // down.
    return logEvidence(k, n) + flatEvidence(k, n) + t;
}

// ---- model ----

SomaticClustering::SomaticClustering(double callableSites) : callable_sites(callableSites)
{
    for (int l = -maxIndelLength_; l <= maxIndelLength_; ++l)
        logPriors_[l] = l == 0 ? kDefaultSnvLogPrior : kDefaultIndelLogPrior;
    clusters_.push_back(AlleleFractionCluster::betaBinomial(1, 1, std::log(1 + initialHighAfWeight_)));
    // Position carries meaning: write_priors labels index 0 as background, index 1 as high-AF and
    // later ones as binomial, so these two must stay first and in this order.
    clusters_.push_back(
        AlleleFractionCluster::betaBinomial(initialHighAfAlpha_, initialHighAfBeta_, std::log(initialHighAfWeight_)));
    // Has to come after the clusters are in place, since the table is built from their shapes.
    refreshTables();
}

// Passing also proves that n is not negative, as 0 <= k <= n. The table lookups in evidence index
// by k, n - k and n and rely on this.
void SomaticClustering::checkCounts(int k, int n)
{
    if (k < 0 || k > n)
        throw InvalidArgument("Somatic clustering: alt count " + std::to_string(k) + " is outside [0, depth " +
                              std::to_string(n) + "]");
}

void SomaticClustering::accumulate(const VCFRecord& record, const std::string& sample,
                                   const std::vector<double>& artifact_probs,
                                   const std::vector<double>& non_somatic_probs)
{
    const std::vector<int> ad = formatInts(record, sample, "AD");
    const std::vector<double> tlods = infoDoubles(record, "TLOD");
    // A record without AD or TLOD is skipped silently, whereas fields that are present but
    // disagree in length throw.
    if (ad.empty() || tlods.empty()) return;
    if (ad.size() != tlods.size() + 1 || record.alts.size() != tlods.size()) throwInconsistentFields(record, nullptr);
    if (artifact_probs.size() != tlods.size() || non_somatic_probs.size() != tlods.size())
        throw RuntimeError(
            "artifact_probs.size() == tlods.size() && non_somatic_probs.size() == tlods.size()");
    // A negative count would put alt above depth and poison every weight.
    for (int v : ad)
        if (v < 0) throwInconsistentFields(record, "AD");
    // Summed in 64 bits so that large ADs cannot wrap before the INT32_MAX test, which in turn
    // makes the later cast to int lossless. AD 30,5,2 with a symbolic second ALT gives depth 35.
    int64_t depth = ad[0];
    for (size_t i = 0; i < record.alts.size(); ++i)
        if (!isSymbolicAllele(record.alts[i])) depth += ad[i + 1];
    if (depth > INT32_MAX) throwInconsistentFields(record, "AD");
    for (size_t i = 0; i < record.alts.size(); ++i) {
        if (isSymbolicAllele(record.alts[i])) continue;
        // TLOD and the probabilities have one entry per ALT, while AD starts with REF, hence i
        // against i + 1. A REF of length 3 and an ALT of length 1 give indel length -2.
        accumulateAllele(record.chrom, static_cast<uint32_t>(record.pos), tlods[i], ad[i + 1],
                         static_cast<int>(depth), artifact_probs[i], non_somatic_probs[i],
                         record.alts[i].len - record.ref.len);
    }
}

void SomaticClustering::accumulateAllele(const std::string& contig, uint32_t pos, double tlodLog10, int altCount,
                                         int depth, double a, double g, int indelLength)
{
    checkCounts(altCount, depth);
    // Raised before the filters decide, so artifacts and dropped alleles also count towards the
    // table size.
    maxDepth_ = std::max(maxDepth_, depth);
    // The artifact test comes first, so an allele above the threshold on both counts is an
    // artifact. One at exactly 0.9 on both is still recorded; one with only g above 0.9 leaves no
    // trace but its depth.
    if (a > accumulateThreshold_) {
        ++artifactCount_;
    } else if (g <= accumulateThreshold_) {
        data_[contig][pos].push_back(
            SomaticDatum{tlodLog10 / kLog10E, altCount, depth, a, indelLength, 1 - (1 - a) * (1 - g)});
    }
}

// Data at a shared position is appended after what is already there, so the order of merges
// decides the list order. Clusters and the table are left alone; the raised depth takes effect at
// the next refreshTables.
void SomaticClustering::merge(const SomaticClustering& other)
{
    for (const auto& [contig, positions] : other.data_) {
        PositionData& mine = data_[contig];
        for (const auto& [pos, list] : positions) {
            std::vector<SomaticDatum>& at = mine[pos];
            at.insert(at.end(), list.begin(), list.end());
        }
    }
    copy_priors(other);
    artifactCount_ += other.artifactCount_;
    maxDepth_ = std::max(maxDepth_, other.maxDepth_);
}

// Entries of the other model win for the lengths it holds, and lengths known only here are kept.
// After several merges the last one decides.
void SomaticClustering::copy_priors(const SomaticClustering& other)
{
    for (const auto& [len, value] : other.logPriors_) logPriors_[len] = value;
}

size_t SomaticClustering::dataCount() const
{
    size_t n = 0;
    for (const auto& [contig, positions] : data_)
        for (const auto& [pos, list] : positions) n += list.size();
    return n;
}

namespace {

// The value an unseen length gets: the minimum of 1.0 and every entry.
double tableMinimum(const std::map<int, double>& priors)
{
    double v = 1.0;
    for (const auto& [len, value] : priors) v = std::min(v, value);
    return v;
}

} // namespace

double SomaticClustering::log_prior(int indelLength)
{
    auto it = logPriors_.find(indelLength);
    // The right side is evaluated before the new entry exists, so the minimum covers only earlier
    // entries. With the default table, length 12 gets the indel prior, ln 1e-7.
    const double v = it != logPriors_.end() ? it->second : (logPriors_[indelLength] = tableMinimum(logPriors_));
    // The stored SNV prior covers all three possible alternate bases, so one given base gets a
    // third of it: -13.816 - 1.099 = -14.914. The table itself keeps the undivided value.
    return indelLength == 0 ? v - kLn3 : v;
}

double SomaticClustering::log_prior(int indelLength) const
{
    auto it = logPriors_.find(indelLength);
    const double v = it != logPriors_.end() ? it->second : tableMinimum(logPriors_);
    return indelLength == 0 ? v - kLn3 : v;
}

// ---- tables ----

namespace {

// The tables cover every depth gathered so far, within these bounds: deeper
// data falls back to computing the terms.
constexpr int kMinTableSize = 512;
constexpr int kMaxTableSize = 1 << 14;

} // namespace

// Shapes are compared exactly, because a table for nearly equal shapes would give different
// results. Written as a negated equality, the test also rejects NaN shapes. Weights are not
// compared, as no table entry depends on them.
bool SomaticClustering::EvidenceTable::fits(const std::vector<AlleleFractionCluster>& clusters) const
{
    if (clusters.size() != shapes.size()) return false;
    for (size_t c = 0; c < clusters.size(); ++c)
        if (!(clusters[c].alpha == shapes[c].first && clusters[c].beta == shapes[c].second)) return false;
    return true;
}

void SomaticClustering::refreshTables()
{
    // Depths 0 to maxDepth_ need maxDepth_ + 1 entries: a maximum of 700 gives 701, while one of
    // 100 is lifted to 512.
    const int size = std::clamp(maxDepth_ + 1, kMinTableSize, kMaxTableSize);
    if (table_ && table_->size >= size && table_->fits(clusters_)) return;
    // A new table is built and then swapped in, since copies of the model may still hold the old
    // one.
    auto t = std::make_shared<EvidenceTable>();
    const size_t n = static_cast<size_t>(size);
    t->size = size;
    t->alphaTerm.resize(clusters_.size() * n);
    t->betaTerm.resize(clusters_.size() * n);
    t->sumTerm.resize(clusters_.size() * n);
    for (size_t c = 0; c < clusters_.size(); ++c) {
        const AlleleFractionCluster& cl = clusters_[c];
        t->shapes.emplace_back(cl.alpha, cl.beta);
        for (size_t i = 0; i < n; ++i) {
            // The arguments exactly as logEvidence forms them.
            const int k = static_cast<int>(i);
            t->alphaTerm[c * n + i] = lgammaDelta(cl.alpha, k);
            t->betaTerm[c * n + i] = lgammaDelta(cl.beta, k);
            t->sumTerm[c * n + i] = lgammaDelta(cl.alpha + cl.beta, k);
        }
    }
    // flatTerm reads index n + 2, which reaches size + 1 for the deepest n covered. Entry 0 is
    // infinite, but the lowest index read there is 1.
    t->lnGamma.resize(n + 2);
    for (size_t i = 0; i < n + 2; ++i) t->lnGamma[i] = lgam(static_cast<double>(i));
    table_ = std::move(t);
}

// The shapes are checked on every query, so a table left over from changed clusters is bypassed
// rather than used.
const SomaticClustering::EvidenceTable* SomaticClustering::tableFor(int n) const
{
    const EvidenceTable* t = table_.get();
    return t && n < t->size && t->fits(clusters_) ? t : nullptr;
}

double SomaticClustering::flatTerm(int k, int n) const
{
    // lgamma of whole numbers: n + 2.0 is exactly the double of n + 2.
    const EvidenceTable* t = table_.get();
    // No call to fits is needed here: lnGamma does not depend on the clusters and stays valid when
    // their shapes change.
    if (t && n >= 0 && n < t->size && k >= 0 && k <= n)
        return t->lnGamma[static_cast<size_t>(n) + 2] - t->lnGamma[static_cast<size_t>(k) + 1] -
               t->lnGamma[static_cast<size_t>(n - k) + 1];
    return flatEvidence(k, n);
}

// Writes one value per cluster, so e must have room for clusters_.size() doubles.
void SomaticClustering::evidence(int k, int n, double* e) const
{
    checkCounts(k, n);
    if (const EvidenceTable* t = tableFor(n)) {
        const size_t size = static_cast<size_t>(t->size);
        // For 5 of 40 reads, the terms are alpha at 5, beta at 35 and the sum at 40. In cluster 1
        // of a table of size 512 these sit at 517, 547 and 552.
        const size_t a = static_cast<size_t>(k), b = static_cast<size_t>(n - k), s = static_cast<size_t>(n);
        for (size_t c = 0; c < clusters_.size(); ++c)
            e[c] = t->alphaTerm[c * size + a] + t->betaTerm[c * size + b] - t->sumTerm[c * size + s];
        return;
    }
    for (size_t c = 0; c < clusters_.size(); ++c) e[c] = clusters_[c].logEvidence(k, n);
}

// out may be the same array as e, as clusterProbabilities does, because each element is read
// before it is overwritten. With normalise set the log10 flag makes no difference, since the
// normaliser needs log10 input either way.
void SomaticClustering::probabilitiesFromEvidence(const double* e, int k, int n, bool normalise, bool log10,
                                                  double* out) const
{
    const double lnChoose = log10BinomialCoefficient(n, k) / kLog10E;
    for (size_t c = 0; c < clusters_.size(); ++c) {
        double v = clusters_[c].logWeight + lnChoose + e[c];
        if (normalise || log10) v *= kLog10E;
        out[c] = v;
    }
    if (normalise) normalizeFromLog10(out, out + clusters_.size(), false, false);
}

void SomaticClustering::clusterProbabilities(int k, int n, bool normalise, bool log10, double* out) const
{
    evidence(k, n, out);
    probabilitiesFromEvidence(out, k, n, normalise, log10, out);
}

std::vector<double> SomaticClustering::cluster_probabilities(int k, int n, bool normalise, bool log10) const
{
    std::vector<double> out(clusters_.size());
    clusterProbabilities(k, n, normalise, log10, out.data());
    return out;
}

double SomaticClustering::log_likelihood(int k, int n) const
{
    ClusterBuffer x(clusters_.size());
    clusterProbabilities(k, n, false, true, x.data());
    // Adds the clusters' weighted likelihoods in log10 space, then turns the total back into a
    // natural log.
    return log10SumLog10(x.data(), x.data() + clusters_.size()) / kLog10E;
}

double SomaticClustering::errorFromEvidence(const double* e, const SomaticDatum& d, double p) const
{
    ClusterBuffer buf(clusters_.size());
    double* x = buf.data();
    const double flat = flatTerm(d.altCount, d.depth);
    // Same sum as logLikelihoodRatio plus the cluster weight, but built from evidence already
    // computed and the tabled flat term.
    for (size_t c = 0; c < clusters_.size(); ++c) x[c] = (e[c] + flat + d.tlod + clusters_[c].logWeight) * kLog10E;
    const double r = log10SumLog10(x, x + clusters_.size());
    // Two hypotheses compete: a real variant, odds times prior, and an error, 1 - prior. With
    // mixture odds of 1000 and a prior of 0.001 they weigh 1 and 0.999, so the error probability
    // is about 0.4997. p must not exceed 0, or the second logarithm has a negative argument.
    double ab[2] = {(r / kLog10E + p) * kLog10E, std::log10(1 - std::exp(p))};
    normalizeFromLog10(ab, ab + 2, false, false);
    return ab[1];
}

double SomaticClustering::errorProbability(const SomaticDatum& d, double p) const
{
    ClusterBuffer e(clusters_.size());
    evidence(d.altCount, d.depth, e.data());
    return errorFromEvidence(e.data(), d, p);
}

// Uses the storing log_prior, so an unseen indel length adds an entry to the prior table; the
// const overload leaves it untouched.
double SomaticClustering::error_probability(const SomaticDatum& d)
{
    const double p = log_prior(d.indelLength);
    return errorProbability(d, p);
}

double SomaticClustering::error_probability(const SomaticDatum& d) const
{
    return errorProbability(d, log_prior(d.indelLength));
}

// The same two-way comparison for odds the caller already has, both arguments in natural logs.
// Odds of 1 (0) with a prior of 0.1 give 0.9.
double SomaticClustering::error_posterior(double log_odds, double log_prior)
{
    double ab[2] = {(log_odds + log_prior) * kLog10E, std::log10(1 - std::exp(log_prior))};
    normalizeFromLog10(ab, ab + 2, false, false);
    return ab[1];
}

double SomaticClustering::somatic_probability(const SomaticDatum& d)
{
    return (1 - error_probability(d)) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
}

double SomaticClustering::somatic_probability(const SomaticDatum& d) const
{
    return (1 - error_probability(d)) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
}

// Priors are written as stored, so the SNV line lacks the ln 3 that log_prior subtracts. A failed
// write is remembered but does not stop the remaining lines.
bool SomaticClustering::write_priors(FILE* out)
{
    bool ok = true;
    for (int l = -maxIndelLength_; l <= maxIndelLength_; ++l) {
        // An absent entry is created as 0.
        const double v = logPriors_[l];
        int r = 0;
        if (l < 0)
            r = std::fprintf(out, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", l, v);
        else if (l == 0)
            r = std::fprintf(out, "#<METADATA>Ln prior of SNV=%.10g\n", v);
        else
            r = std::fprintf(out, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", l, v);
        ok = ok && r >= 0;
    }
    for (size_t i = 0; i < clusters_.size(); ++i) {
        const AlleleFractionCluster& c = clusters_[i];
        const double w = std::exp(c.logWeight);
        int r = 0;
        if (i == 0)
            r = std::fprintf(out, "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                             w, c.alpha, c.beta);
        else if (i == 1)
            r = std::fprintf(out, "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                             w, c.alpha, c.beta);
        else
            r = std::fprintf(out, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", w, c.mean);
        ok = ok && r >= 0;
    }
    return ok;
}
