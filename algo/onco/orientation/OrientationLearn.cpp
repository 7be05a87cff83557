// Learning the orientation priors: EM over the canonical contexts from the
// depth histograms and the sites with two or more alt reads.

#include <cmath>

#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "base/Logger.h"

namespace {

Logger logger("OrientationBias");

using StateVector = OrientationBiasModel::StateVector;

void addScaled(StateVector& sum, double n, const StateVector& v)
{
    for (size_t s = 0; s < sum.size(); ++s) sum[s] += n * v[s];
}

} // namespace

// The log-likelihood terms do not change between iterations: the
// histograms' per depth, the table's per site, computed once.
struct OrientationBiasModel::LearnCache {
    // By bin: P(alt count 0 | edge depth), P(alt count 1 | edge depth).
    std::vector<StateVector> alt0;
    std::vector<StateVector> alt1;
    // With no alt reads there is nothing to split by orientation, so this term favours no state.
    StateVector f1r2Of0{};                 // P(0 F1R2 | 0 alt)
    std::array<StateVector, 2> f1r2Of1{}; // P(x F1R2 | 1 alt), x = 0, 1
    // The table's sites, per context, in table order: (alt term, F1R2 term).
    std::map<std::string, std::vector<std::pair<StateVector, StateVector>>, std::less<>> table;
};

// The contexts must be set first, as initPriors loops over them. Learning empties that list and
// adds to the alt counts, so this has to run before each learnPriors.
void OrientationBiasModel::init()
{
    contexts = canonicalContexts();
    initPriors();
    initDistributions();
    for (const std::string& c : contexts) {
        refSiteCounts[c] = 0;
        altSiteCounts[c] = 0;
        totalSiteCounts[c] = 0;
    }
}

// Adds up, per state, the posteriors of the sites without alt reads. Returns zeros if the context
// has no histogram.
OrientationBiasModel::StateVector OrientationBiasModel::expectRefSites(const std::string& context,
                                                                       const orientation::DepthHistogramSet& ref,
                                                                       const LearnCache& cache) const
{
    StateVector sum{};
    const orientation::DepthHistogram* h = ref.find(context);
    if (!h) return sum;
    const int r = baseIndexOf(context[1]);
    const StateVector& L = logPriors.find(context)->second;
    for (size_t i = 0; i < h->counts.size() && i < cache.alt0.size(); ++i) {
        // An empty bin adds exactly 0.
        if (h->counts[i] == 0) continue;
        // The reference base is passed as the alt state too, so only the genotypes are scored. One
        // posterior stands for the whole bin: 500 sites at one depth cost one evaluation.
        addScaled(sum, h->counts[i], posteriors(L, cache.alt0[i], cache.f1r2Of0, r, r, false));
    }
    return sum;
}

OrientationBiasModel::StateVector OrientationBiasModel::expectAltDepthOneSites(const std::string& context,
                                                                               const orientation::DepthHistogramSet& alt,
                                                                               const LearnCache& cache) const
{
    StateVector sum{};
    const int r = baseIndexOf(context[1]);
    const StateVector& L = logPriors.find(context)->second;
    for (const std::string& k : alt.keys()) {
        // Keeps the keys of this context by their first three characters and drops those whose alt
        // is the reference base.
        if (k.compare(0, 3, context) != 0 || k.size() < 5 || k[4] == context[1]) continue;
        const orientation::DepthHistogram* h = alt.find(k);
        if (!h) continue;
        // A single alt read is either in F1R2 or not, so the key's suffix gives the F1R2 count:
        // "ACG_T_F1R2" means x = 1 and b = 3.
        const int x = k.ends_with("_F1R2") ? 1 : 0;
        const int b = f1r2State(k[4]);
        for (size_t i = 0; i < h->counts.size() && i < cache.alt1.size(); ++i) {
            if (h->counts[i] == 0) continue;
            addScaled(sum, h->counts[i], posteriors(L, cache.alt1[i], cache.f1r2Of1[static_cast<size_t>(x)], b, r, false));
        }
    }
    return sum;
}

OrientationBiasModel::StateVector OrientationBiasModel::expectAltTableSites(const std::string& context,
                                                                            const AltTableData& table,
                                                                            LearnCache& cache) const
{
    StateVector sum{};
    auto it = table.find(context);
    if (it == table.end()) return sum;
    auto& terms = cache.table[context];
    // Filled on the first iteration and reused afterwards, matched to the table by size alone, so
    // the table must not change while learning runs. All twelve states are computed; posteriors
    // picks those the alt base allows.
    if (terms.size() != it->second.size()) {
        terms.clear();
        for (const SiteCounts& site : it->second) {
            StateVector a{};
            StateVector b{};
            for (size_t s = 0; s < a.size(); ++s) {
                a[s] = altFraction[s].logProbability(site.depth, site.altCount);
                b[s] = f1r2Fraction[s].logProbability(site.altCount, site.altF1R2);
            }
            terms.emplace_back(a, b);
        }
    }
    const int r = baseIndexOf(context[1]);
    const StateVector& L = logPriors.find(context)->second;
    for (size_t i = 0; i < terms.size(); ++i) {
        const StateVector p = posteriors(L, terms[i].first, terms[i].second, f1r2State(it->second[i].alt), r, false);
        for (size_t s = 0; s < sum.size(); ++s) sum[s] += p[s];
    }
    return sum;
}

// Needs init() first: the priors of each context are dereferenced without a check, and the
// distributions are indexed by state. Only sites and histograms under canonical contexts
// contribute to the priors.
int OrientationBiasModel::learnPriors(const orientation::DepthHistogramSet& ref, const orientation::DepthHistogramSet& alt,
                                      const AltTableData& table)
{
    for (const std::string& c : ref.keys())
        if (const orientation::DepthHistogram* h = ref.find(c)) refSiteCounts[c] = h->total;
    // Added up rather than assigned, because a context's alt count is gathered from several alt
    // keys and then from the table.
    for (const std::string& k : alt.keys())
        if (const orientation::DepthHistogram* h = alt.find(k)) altSiteCounts[k.substr(0, 3)] += h->total;
    for (const auto& [c, sites] : table) altSiteCounts[c] += static_cast<int>(sites.size());
    for (const std::string& c : contexts) totalSiteCounts[c] = altSiteCounts[c] + refSiteCounts[c];

    LearnCache cache;
    // Both histogram sets are read with the same bin number into this cache, so they must share
    // one list of edges.
    const std::vector<int32_t>& edges = ref.bins() ? ref.bins()->edges : alt.bins()->edges;
    for (int32_t d : edges) {
        StateVector a0{};
        StateVector a1{};
        for (size_t s = 0; s < a0.size(); ++s) {
            a0[s] = altFraction[s].logProbability(d, 0);
            a1[s] = altFraction[s].logProbability(d, 1);
        }
        cache.alt0.push_back(a0);
        cache.alt1.push_back(a1);
    }
    for (size_t s = 0; s < cache.f1r2Of0.size(); ++s) {
        cache.f1r2Of0[s] = f1r2Fraction[s].logProbability(0, 0);
        cache.f1r2Of1[0][s] = f1r2Fraction[s].logProbability(1, 0);
        cache.f1r2Of1[1][s] = f1r2Fraction[s].logProbability(1, 1);
    }

    int iterations = 0;
    while (iterations < maxIterations && !contexts.empty()) {
        ++iterations;
        std::vector<StateVector> eRef, eAlt, eTable;
        // The expectations of a context depend only on its own priors, so contexts can converge
        // and drop out independently.
        for (const std::string& c : contexts) {
            eRef.push_back(expectRefSites(c, ref, cache));
            eAlt.push_back(expectAltDepthOneSites(c, alt, cache));
            eTable.push_back(expectAltTableSites(c, table, cache));
        }
        std::vector<std::string> unfinished;
        for (size_t i = 0; i < contexts.size(); ++i) {
            const std::string& c = contexts[i];
            const StateVector& pseudo = pseudoCountPriors[c];
            StateVector next;
            double total = 0;
            for (size_t s = 0; s < next.size(); ++s) {
                // Each site's posteriors sum to 1 and the pseudo-counts add 1 more. With 999 sites
                // and a state sum of 9, the new prior is (9 + 0.1) / 1000 = 0.0091. The
                // pseudo-counts also keep the total above 0: a context without sites returns to
                // its starting priors and converges at once.
                next[s] = eRef[i][s] + eAlt[i][s] + eTable[i][s] + pseudo[s];
                total += next[s];
            }
            // A reference into the map that setPriors overwrites, so the distance has to be
            // complete before that call.
            const StateVector& old = priors[c];
            double dist = 0;
            for (size_t s = 0; s < next.size(); ++s) {
                next[s] /= total;
                dist += (next[s] - old[s]) * (next[s] - old[s]);
            }
            setPriors(c, next);
            // Euclidean distance between the old and new priors. A context that passes keeps the
            // values just set and is not visited again.
            if (std::sqrt(dist) > convergenceThreshold) unfinished.push_back(c);
        }
        contexts = std::move(unfinished);
    }
    // These contexts keep their last estimate, and the caller gets a warning in the log, not an
    // exception.
    for (const std::string& c : contexts)
        logger.warn("%s", ("ERROR: Reference context " + c + " failed to converge in " + std::to_string(maxIterations) +
                           " iterations.")
                              .c_str());
    return iterations;
}
