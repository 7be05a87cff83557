/*
 * Phases the calls of a region by following each haplotype as a path of allele indices. Calls
 * enter one at a time through add, which extends the per-call vectors and each path in step; phase
 * then writes PID and PGT for one sample into the records. Mode 0 works from the paths alone,
 * while the other modes turn them into 0/1 slot vectors and let solve find how many copies of each
 * path add up to the sample's GT. A call has to be added right after its record joins the shared
 * list, because the list's size at that moment identifies the record.
 */
#include "algo/annotator/GraphPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

// The solver's own checks would print to std::cerr; a failed solve is
// reported through the result instead.
#define BOOST_UBLAS_NDEBUG 1
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "base/FatalCheck.h"

namespace {

bool isNonRef(const VcfAllele& a) { return a.len == 1 && a.data[0] == kNonRefCode; }

// Counted allele k of a record: 0 the REF, k >= 1 the k-th real ALT (the
// ALT it stands for, past any symbolic or dropped one), else empty.
std::string alleleText(const VCFRecord& r, const std::vector<int>& realAlts, int k)
{
    if (k == 0) return alleleString(r.ref);
    if (k < 1 || static_cast<size_t>(k) > realAlts.size()) return std::string();
    const size_t alt = static_cast<size_t>(realAlts[static_cast<size_t>(k) - 1]);
    return alt < r.alts.size() ? alleleString(r.alts[alt]) : std::string();
}

} // namespace

GraphPhaser::GraphPhaser(int haplotypeCount, std::vector<VCFRecord>* records, int mode)
    : records(records), paths(static_cast<size_t>(std::max(haplotypeCount, 0))), mode(mode)
{
}

// alleleHaps[0] lists the haplotypes carrying REF and alleleHaps[a] those carrying alts[a - 1].
// Each call adds one entry to the per-call vectors and to each path, so index v means the same
// call in all of them.
void GraphPhaser::add(const std::vector<VcfAllele>& alts, const std::vector<std::vector<int>>& alleleHaps)
{
    altCounts.push_back(static_cast<int>(alts.size()));
    PEL_CHECK((alts.size() + 1) >= alleleHaps.size(), "(alts.size() + 1) >= allelehaps.size()");
    variantIds.push_back(static_cast<int>(records->size()));
    int counted = 0;
    realAlts.emplace_back();
    for (size_t a = 0; a < alleleHaps.size(); ++a) {
        if (a > 0) {
            const VcfAllele& alt = alts[a - 1];
            // A skipped ALT takes no index, so later ones move down: with a symbolic ALT followed
            // by C, C is counted allele 1 and realAlts holds 1, its place in alts. Haplotypes on a
            // skipped ALT get the filler below.
            if (alt.len == 0 || isNonRef(alt)) continue;
            realAlts.back().push_back(static_cast<int>(a - 1));
        }
        const int index = counted++;
        for (int hidx : alleleHaps[a]) {
            PEL_CHECK((hidx >= 0) && (hidx < (int)paths.size()), "(hidx >= 0) && (hidx < (int)hap_var_allele.size())");
            paths[static_cast<size_t>(hidx)].push_back(index);
        }
    }
    alleleCounts.push_back(counted);
    const size_t n = variantIds.size();
    for (Path& p : paths) {
        // The filler lies above any allele index, so phase0 finds the haplotype unusable across
        // this call and prepareSlots sets no indicator for it.
        if (p.size() < n) p.push_back(altCounts.back() + 1);
        // A haplotype listed under two alleles keeps the first.
        if (p.size() > n) p.resize(n);
        PEL_CHECK(p.size() == n, "hap_var_allele[i].size() == vars.size()");
    }
}

void GraphPhaser::phase(const char* sample)
{
    const std::string name = sample ? sample : "";
    if (mode == 0)
        phase0(name);
    else if (mode == 1)
        phase1(name);
    else
        phase2(name);
}

// ---- mode 0: windows of at most two non-reference paths ----

void GraphPhaser::phase0(const std::string& sample)
{
    const size_t n = variantIds.size();
    if (n < 2) return;
    // Distinct non-reference segments of the haplotypes over [s, e).
    auto segments = [&](size_t s, size_t e) {
        // The set merges haplotypes that agree over the window. One lacking an allele at some call
        // is left out, and so is one that is REF throughout.
        std::set<Path> out;
        for (const Path& p : paths) {
            bool usable = true, nonRef = false;
            for (size_t v = s; v < e && usable; ++v) {
                usable = p[v] <= altCounts[v];
                nonRef = nonRef || p[v] != 0;
            }
            if (usable && nonRef) out.emplace(p.begin() + static_cast<std::ptrdiff_t>(s),
                                              p.begin() + static_cast<std::ptrdiff_t>(e));
        }
        return out;
    };
    size_t s = 0;
    while (s + 1 < n) {
        size_t e = s + 2;
        std::set<Path> set = segments(s, e);
        if (set.empty() || set.size() > 2) {
            ++s; // the window falls back to one call
            continue;
        }
        // One more call can split a path in two or leave no usable haplotype; either stops the
        // growth at the last width that worked.
        while (e < n) {
            std::set<Path> wider = segments(s, e + 1);
            if (wider.empty() || wider.size() > 2) break;
            set.swap(wider);
            ++e;
        }
        // A lone path is paired with the all-REF path, which sorts first and so becomes p1: {1, 1}
        // yields 0|1 at both calls.
        if (set.size() == 1) set.insert(Path(e - s, 0));
        PEL_CHECK(set.size() > 1, "paths.size() > 1");
        const Path& p1 = *set.begin();
        const Path& p2 = *std::next(set.begin());
        // The PID is taken from the first call where the two paths differ, since only there do its
        // two alleles differ. A difference between A and G at 0-based position 100 gives 101_A_G.
        size_t at = 0;
        while (at + 1 < p1.size() && p1[at] == p2[at]) ++at;
        const VCFRecord& key = recordOf(s + at);
        const std::vector<int>& real = realAlts[s + at];
        const std::string text = std::to_string(static_cast<unsigned>(key.pos + 1)) + "_" +
                                 alleleText(key, real, p1[at]) + "_" + alleleText(key, real, p2[at]);
        for (size_t v = s; v < e; ++v) {
            VCFRecord& r = recordOf(v);
            r.addFormat(sample, "PID", "%s", text.c_str());
            r.addFormat(sample, "PGT", "%d|%d", p1[v - s], p2[v - s]);
        }
        phasedSpan_ += recordOf(e - 1).pos - recordOf(s).pos;
        s = e;
    }
}

// ---- modes 1 and 2: genotype decomposition ----

void GraphPhaser::prepareSlots(const std::string& sample)
{
    const size_t n = variantIds.size();
    // Each counted allele of each call gets one slot, laid end to end. Calls with 2 and 3 alleles
    // give slotStart 0, 2, 5; the path {1, 2} then has indicators 0 1 0 0 1, and genotypes 0/1 and
    // 0/2 give counts 1 1 1 0 1.
    slotStart.assign(1, 0);
    for (size_t v = 0; v < n; ++v) slotStart.push_back(slotStart.back() + alleleCounts[v]);
    const size_t slots = static_cast<size_t>(slotStart.back());
    indicators.assign(paths.size(), Path(slots, 0));
    for (size_t h = 0; h < paths.size(); ++h)
        for (size_t v = 0; v < n; ++v)
            if (paths[h][v] < alleleCounts[v]) indicators[h][static_cast<size_t>(slotStart[v] + paths[h][v])] = 1;
    counts.assign(slots, 0);
    for (size_t v = 0; v < n; ++v) {
        const VCFRecord& r = recordOf(v);
        const std::vector<std::string>* gts = nullptr;
        if (auto s = r.format.find(sample); s != r.format.end())
            if (auto g = s->second.find("GT"); g != s->second.end()) gts = &g->second;
        // The sample's GT must already be in the record, with exactly one value, before phase runs
        // in these modes.
        PEL_CHECK(gts && gts->size() == 1, "gts.size() == 1");
        const std::string& gt = gts->front();
        for (size_t from = 0; from <= gt.size();) {
            size_t to = gt.find_first_of("/|", from);
            if (to == std::string::npos) to = gt.size();
            // A token that is not a number (a no-call) counts as the REF.
            const int allele = std::atoi(gt.substr(from, to - from).c_str());
            if (allele >= 0 && allele < alleleCounts[v]) ++counts[static_cast<size_t>(slotStart[v] + allele)];
            from = to + 1;
        }
    }
}

std::vector<GraphPhaser::Path> GraphPhaser::windowPaths(size_t s, size_t e) const
{
    // Equal haplotypes must collapse into one, because two identical columns would make the system
    // in solve singular.
    std::set<Path> distinct;
    const auto a = static_cast<std::ptrdiff_t>(slotStart[s]), b = static_cast<std::ptrdiff_t>(slotStart[e]);
    for (const Path& h : indicators) distinct.emplace(h.begin() + a, h.begin() + b);
    return std::vector<Path>(distinct.begin(), distinct.end());
}

std::vector<int> GraphPhaser::windowTarget(size_t s, size_t e) const
{
    return std::vector<int>(counts.begin() + slotStart[s], counts.begin() + slotStart[e]);
}

void GraphPhaser::writeSolved(const std::string& sample, size_t s, size_t e, const std::vector<Path>& ps,
                              const std::vector<int>& weights)
{
    const int first = recordOf(s).pos, last = recordOf(e - 1).pos;
    char text[32];
    std::snprintf(text, sizeof text, "%u_%u", static_cast<unsigned>(first + 1), static_cast<unsigned>(last + 1));
    phasedSpan_ += last - first;
    std::vector<const Path*> copies;
    // Each path appears as often as its weight, and its place in copies is its place in every PGT
    // of the window. Going backwards puts paths with REF at the first call in front, so that call
    // reads 0|1 rather than 1|0.
    for (size_t j = ps.size(); j-- > 0;)
        for (int k = 0; k < weights[j]; ++k) copies.push_back(&ps[j]);
    const int base = slotStart[s];
    for (size_t v = s; v < e; ++v) {
        std::string gt;
        for (const Path* p : copies) {
            for (int k = 0; k < alleleCounts[v]; ++k) {
                if ((*p)[static_cast<size_t>(slotStart[v] - base + k)] != 1) continue;
                if (!gt.empty()) gt += '|';
                gt += std::to_string(k);
                break;
            }
        }
        VCFRecord& r = recordOf(v);
        r.addFormat(sample, "PID", "%s", text);
        r.addFormat(sample, "PGT", "%s", gt.c_str());
    }
}

void GraphPhaser::phase1(const std::string& sample)
{
    const size_t n = variantIds.size();
    if (n < 2) return;
    prepareSlots(sample);
    size_t s = 0;
    // end never exceeds n, so this unsigned difference cannot wrap.
    while (n - s >= 2) {
        size_t end = s + 1; // without a usable window the search moves on by one call
        int result = 0;
        std::vector<Path> keptPaths;
        std::vector<int> keptWeights;
        for (size_t e = s + 2; e <= n; ++e) {
            std::vector<Path> ps = windowPaths(s, e);
            std::vector<int> w;
            const int r = solve(ps, windowTarget(s, e), w);
            // Weights for a wider window, summed over paths that agree up to here, would also
            // solve this one, so a failure ends the growth. A singular system (0) does not, since
            // more calls may tell the paths apart.
            if (r == 2) break;
            end = e;
            result = r;
            keptPaths.swap(ps);
            keptWeights.swap(w);
        }
        // Only the outcome at the final width counts; a window that ends on 0 is passed over
        // without output.
        if (result == 1) writeSolved(sample, s, end, keptPaths, keptWeights);
        s = end;
    }
}

void GraphPhaser::phase2(const std::string& sample)
{
    // Unlike the other modes this one accepts a single call, and it writes either all calls or
    // none.
    const size_t n = variantIds.size();
    if (n == 0) return;
    prepareSlots(sample);
    std::vector<Path> ps = windowPaths(0, n);
    std::vector<int> w;
    if (solve(ps, windowTarget(0, n), w) == 1) writeSolved(sample, 0, n, ps, w);
}

int GraphPhaser::solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& target,
                       std::vector<int>& weights)
{
    namespace ublas = boost::numeric::ublas;
    // Standard containers as storage: uBLAS's own arrays use allocator
    // members that C++20 removed.
    using Matrix = ublas::matrix<double, ublas::row_major, std::vector<double>>;
    using Vector = ublas::vector<double, std::vector<double>>;
    const size_t m = target.size(), k = paths.size();
    weights.clear();
    if (k == 0) return 0;
    try {
        Matrix a(m, k);
        Vector b(m);
        for (size_t i = 0; i < m; ++i) {
            b(i) = target[i];
            for (size_t j = 0; j < k; ++j) a(i, j) = paths[j][i];
        }
        const Matrix at = ublas::trans(a);
        // Rows are slots and columns are paths, so the system is k by k however many slots there
        // are. Paths 1010 and 0101 with target 1111 give 2w = 2 for each path, hence weights 1 and
        // 1.
        Matrix normal = ublas::prod(at, a);
        Vector w = ublas::prod(at, b);
        ublas::permutation_matrix<size_t, std::vector<size_t>> pivots(k);
        if (ublas::lu_factorize(normal, pivots) != 0) return 0;
        ublas::lu_substitute(normal, pivots, w);
        for (size_t j = 0; j < k; ++j) {
            const double r = std::floor(w(j) + 0.5);
            // Has to precede the cast, as converting NaN or an out-of-range double to int is
            // undefined. On a return of 2 the weights may be partly filled; callers read them only
            // on 1.
            if (!std::isfinite(r) || r < 0 || r > 1e6) return 2;
            weights.push_back(static_cast<int>(r));
        }
        // Least squares yields an answer even where no exact one exists, so the rounded weights
        // are checked in integers. The single path 11 with target 2 1 gives 1.5, rounded to 2,
        // which misses the second slot.
        for (size_t i = 0; i < m; ++i) {
            long sum = 0;
            for (size_t j = 0; j < k; ++j) sum += static_cast<long>(paths[j][i]) * weights[j];
            if (sum != target[i]) return 2;
        }
        return 1;
    } catch (...) {
        return 2;
    }
}
