// The learned strand-bias filter: per allele, the posterior that its alt
// reads come from an artifact confined to one strand, against a shared
// allele fraction split between the strands. The artifact prior and the
// artifact strand's allele-fraction shape are learned from the call set.
#include "algo/onco/tnfilter/StrandBiasFilter.h"

#include <cmath>
#include <cstdlib>

#include "base/BrentOptimizer.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

Logger logger("TNfilter");
constexpr double kLog10E = 0.4342944819032518;
const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

} // namespace

StrandBiasTNFilter::StrandBiasTNFilter(const TNFilterOptions&, const TNFilterContext& context, const std::string& key)
    : CopyableTNFilter(key), tumorSample_(context.tumorSample)
{
    // strandPosteriors picks by index, so the order is fixed. The second to fourth shapes expect
    // ever fewer alt reads on the strand without the artifact: mean fractions of about 0.001,
    // 0.0002 and 0.00002.
    components_ = {BetaBinomial(1, 1, kTableSize), BetaBinomial(1, 1000, kTableSize),
                   BetaBinomial(1, 5000, kTableSize), BetaBinomial(1, 50000, kTableSize),
                   BetaBinomial(artifactAlpha_, artifactBeta_, kTableSize)};
    setPriorTerms();
}

std::unique_ptr<TNFilter> StrandBiasTNFilter::clone() const
{
    auto c = std::make_unique<StrandBiasTNFilter>(*this);
    c->learningCopy_ = true;
    // The member-wise copy brought along the original's remembered record; dropping it makes
    // accumulate compute afresh until this copy's own predict has stored one.
    c->lastCache_ = nullptr;
    c->lastRecords_.clear();
    return c;
}

// The prior is halved because the artifact may sit on either strand. Must run after every change
// of artifactPrior_, or strandPosteriors goes on using the old terms.
void StrandBiasTNFilter::setPriorTerms()
{
    halfPriorLog10_ = std::log10(artifactPrior_ / 2);
    restPriorLog10_ = std::log10(1 - artifactPrior_);
}

std::vector<StrandBiasTNFilter::VarRecord> StrandBiasTNFilter::makeRecords(const VCFRecord& record) const
{
    std::string scratch;
    const std::string_view text = infoText(record, "AS_SB_TABLE", scratch);
    if (text.empty()) return {};
    // Per thread: the output pass's walkers may read tables at once.
    thread_local std::vector<std::array<int, 2>> table;
    if (!plainStrandTable(text, table)) {
        const std::vector<std::vector<int>> groups = parseStrandTable(std::string(text), &record);
        if (groups.size() < 2) return {};
        if (groups.size() != record.alts.size() + 1) throwInconsistentFields(record, "AS_SB_TABLE");
        // Drops whatever the quick parse put there before it gave up.
        table.clear();
        for (const std::vector<int>& g : groups) {
            if (g.size() != 2 || g[0] < 0 || g[1] < 0) throwInconsistentFields(record, "AS_SB_TABLE");
            table.push_back({g[0], g[1]});
        }
    }
    if (table.size() < 2) return {};
    if (table.size() != record.alts.size() + 1) throwInconsistentFields(record, "AS_SB_TABLE");

    bool anyReal = false;
    for (const VcfAllele& a : record.alts) anyReal = anyReal || !isSymbolicAllele(a);
    if (!anyReal) return {};
    // Symbolic alleles' reads are no part of the depths all alleles share.
    int64_t forward = table[0][0];
    int64_t reverse = table[0][1];
    for (size_t i = 0; i < record.alts.size(); ++i) {
        if (isSymbolicAllele(record.alts[i])) continue;
        forward += table[i + 1][0];
        reverse += table[i + 1][1];
    }
    // The sums are 64-bit, so a total beyond int32_t is rejected here and not narrowed by the
    // casts below.
    if (forward > kMaxCount || reverse > kMaxCount) throwInconsistentFields(record, "AS_SB_TABLE");

    std::vector<VarRecord> out(record.alts.size());
    for (size_t i = 0; i < record.alts.size(); ++i) {
        if (isSymbolicAllele(record.alts[i])) continue;
        VarRecord& r = out[i];
        r.forwardDepth = static_cast<int32_t>(forward);
        r.reverseDepth = static_cast<int32_t>(reverse);
        r.forwardAlt = table[i + 1][0];
        r.reverseAlt = table[i + 1][1];
        const int lengthDiff = std::abs(lengthChange(record, i));
        // Such an allele keeps its depths and counts, but both posteriors stay 0: predict gives 0
        // for it, and learn counts it as one full non-artifact.
        if (r.forwardAlt + r.reverseAlt == 0 || lengthDiff > maxLengthDifference_) continue;
        const Posteriors p = strandPosteriors(r.forwardDepth, r.reverseDepth, r.forwardAlt, r.reverseAlt, lengthDiff);
        r.forwardPosterior = p[0];
        r.reversePosterior = p[1];
    }
    return out;
}

// Weighs three explanations in log10 and normalises them. With 10 reads on each strand and 4 alt
// reads, the no-artifact term carries a split factor of 210 * 1 / 4845 = 0.043 when all 4 are
// forward, but 45 * 45 / 4845 = 0.42 when they are 2 and 2, so a one-sided split favours an
// artifact.
StrandBiasTNFilter::Posteriors StrandBiasTNFilter::strandPosteriors(int nF, int nR, int kF, int kR,
                                                                    int lengthDiff) const
{
    const BetaBinomial& c = components_[lengthDiff == 0 ? 1 : lengthDiff < longIndelLength_ ? 2 : 3];
    const BetaBinomial& a = components_[4];
    const BetaBinomial& u = components_[0];
    const double halfPrior = halfPriorLog10_;
    Posteriors x;
    x[0] = halfPrior + kLog10E * (a.logProbability(nF, kF) + c.logProbability(nR, kR));
    x[1] = halfPrior + kLog10E * (c.logProbability(nF, kF) + a.logProbability(nR, kR));
    // One allele fraction for both strands, the alt reads split between
    // them hypergeometrically.
    x[2] = restPriorLog10_ + kLog10E * u.logProbability(nF + nR, kF + kR) +
           log10BinomialCoefficient(nF, kF) + log10BinomialCoefficient(nR, kR) -
           log10BinomialCoefficient(nF + nR, kF + kR);
    normalizeFromLog10(x.data(), x.data() + x.size());
    return x;
}

double StrandBiasTNFilter::artifactLogLikelihood(const std::vector<const VarRecord*>& records, double mean,
                                                 double alpha)
{
    // beta follows from mean = alpha / (alpha + beta), so the search has one free parameter: mean
    // 0.05 and alpha 1 give beta 19. The mean must lie strictly between 0 and 1.
    const BetaBinomial b(alpha, (1 / mean - 1) * alpha);
    double sum = 0;
    for (const VarRecord* r : records)
        sum += r->forwardPosterior * b.logProbability(r->forwardDepth, r->forwardAlt) +
               r->reversePosterior * b.logProbability(r->reverseDepth, r->reverseAlt);
    return sum;
}

void StrandBiasTNFilter::accumulate(const VCFRecord& record, const std::vector<double>&, const std::vector<double>&,
                                    const std::vector<double>&, const std::vector<double>&, const PredictionList&)
{
    const RecordValueCache* cache = openValueCache(record);
    // Reuses what predict computed for the same record. The pointer alone is not enough, as one
    // cache object can serve several records; the stamp tells them apart.
    if (cache && cache == lastCache_ && cache->stamp() == lastStamp_) {
        records_.insert(records_.end(), lastRecords_.begin(), lastRecords_.end());
        return;
    }
    const std::vector<VarRecord> r = makeRecords(record);
    records_.insert(records_.end(), r.begin(), r.end());
}

// The order of merging fixes the order of learn's floating-point sums. The reference cast throws
// when other is a different filter type.
void StrandBiasTNFilter::merge(const TNFilter& other)
{
    const auto& o = dynamic_cast<const StrandBiasTNFilter&>(other).records_;
    records_.insert(records_.end(), o.begin(), o.end());
}

// Re-estimates the prior, then the artifact strand's shape, from posteriors that were computed
// under the previous parameters.
void StrandBiasTNFilter::learn()
{
    TimerScope timer(getTimer("TNfilter strand_bias learn"));
    // Sums in record order, which is chunk order: the same at any thread count.
    std::vector<const VarRecord*> selected;
    double a = 0;
    double w = 0;
    double k = 0;
    double n = 0;
    for (const VarRecord& r : records_) {
        const double s = r.forwardPosterior + r.reversePosterior;
        a += 1 - s;
        // Weak records count towards a but not towards w, k or n. The negated test also leaves out
        // NaN.
        if (!(s > selectionThreshold_)) continue;
        // Points into records_, which therefore must not grow or be cleared until the fit is done.
        selected.push_back(&r);
        w += s;
        k += r.forwardAlt * r.forwardPosterior + r.reverseAlt * r.reversePosterior;
        n += r.forwardDepth * r.forwardPosterior + r.reverseDepth * r.reversePosterior;
    }
    // The pseudocounts 1 and 1000 hold the prior down on small call sets: no records give 1 /
    // 1001, while a = 990 and w = 9 give 10 / 2000 = 0.005.
    artifactPrior_ = (w + priorArtifactCount_) / (a + w + priorArtifactCount_ + priorNonArtifactCount_);
    setPriorTerms();
    // Smoothed alt fraction on the artifact strand; without selected records it is 1 / 21. It is
    // held fixed while the search varies alpha alone.
    const double mean = (k + shapeAlphaCount_) / (n + shapeAlphaCount_ + shapeBetaCount_);
    const BrentOptimizer brent(100, 0.01, 0.01);
    const auto best = brent.optimize([&](double alpha) { return artifactLogLikelihood(selected, mean, alpha); },
                                     false, 0.01, 100, shapeAlphaCount_);
    artifactAlpha_ = best.first;
    artifactBeta_ = artifactAlpha_ * (1 / mean - 1);
    // strandPosteriors reads the component, not the two parameters, so it has to be rebuilt here.
    components_[4] = BetaBinomial(artifactAlpha_, artifactBeta_, kTableSize);
    ++learns_;
    logger.info("strand_bias learn %d: %zu records, %zu selected, prior %.6g, alpha %.6g, beta %.6g", learns_,
                records_.size(), selected.size(), artifactPrior_, artifactAlpha_, artifactBeta_);
    // The posteriors kept in these records belong to the old parameters; the next pass gathers new
    // ones.
    records_.clear();
}

std::vector<double> StrandBiasTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    const std::vector<VarRecord> r = makeRecords(record);
    std::vector<double> out;
    out.reserve(r.size());
    for (const VarRecord& v : r) out.push_back(v.forwardPosterior + v.reversePosterior);
    // Only learning copies write the mutable fields, as each serves one thread; another instance
    // may have predict called from several threads at once.
    if (learningCopy_) {
        if (const RecordValueCache* cache = openValueCache(record)) {
            lastCache_ = cache;
            lastStamp_ = cache->stamp();
            lastRecords_ = r;
        }
    }
    return out;
}

namespace {

const TemplateTNFilterBuilder<StrandBiasTNFilter> strandBiasBuilder("Model-based strad bias artifact Filter",
                                                                    kNoOptions);
const TNFilterRegistration strandBiasReg("strand_bias", &strandBiasBuilder);

} // namespace
