/*
 * Does the arithmetic of one mixture component and the maximisation step that re-estimates all of
 * them. prepareForScoring or prepareForUpdate must run after sigma changes, because logDensity10
 * only reads the precision and cachedDenomLog10 they leave behind. maximizeComponents calls
 * resetPartials, accumulateMeans, finishMean, accumulateScatter and finishSigma in that order, and
 * only the two accumulate passes use the pool. Their tasks write to separate slots per component
 * and part, which the finish methods add in part order on the calling thread, so rounding does not
 * depend on scheduling.
 */
#include "algo/vqsr/model/MultivariateGaussian.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "algo/vqsr/model/Lapack.h"
#include "algo/vqsr/model/model_internal.h"
#include "base/JavaRandom.h"
#include "base/SpecialFunctions.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Turns a quadratic form q into log10(exp(-q / 2)): -0.5 * log10(e).
constexpr double kMinusHalfLog10E = -0.21714724095162588;

} // namespace

MultivariateGaussian::MultivariateGaussian(int32_t n)
    : dim(n), mu(static_cast<size_t>(n), 0.0), sigma(static_cast<size_t>(n) * n, 0.0),
      precision(static_cast<size_t>(n) * n, 0.0)
{
}

void MultivariateGaussian::randomizeMean(JavaUtil::Random& rng)
{
    // One draw per dimension, in index order, so a given generator state yields the same mean; a
    // draw of 0.75 gives 2.
    for (int32_t d = 0; d < dim; ++d) mu[d] = rng.nextDouble() * 8.0 + -4.0;
}

void MultivariateGaussian::randomizeSigma(JavaUtil::Random& rng)
{
    const size_t n = static_cast<size_t>(dim);
    std::vector<double> L(n * n, 0.0);
    // Fills L column by column from the diagonal down. Each entry takes a double and then a
    // boolean from rng, so changing the loop order or the draw order changes every seeded result.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i; j < n; ++j) {
            // A draw of 0.4 gives 1.05. Magnitudes never fall below 0.55, so no diagonal entry is
            // zero and L L^T is positive definite.
            const double v = rng.nextDouble() * 1.25 + 0.55;
            const double s = rng.nextBoolean() ? -1.0 : 1.0;
            L[j * n + i] = v * s;
        }
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b) {
            double sum = 0.0;
            for (size_t c = 0; c < n; ++c) sum += L[a * n + c] * L[b * n + c];
            sigma[a * n + b] = sum;
        }
}

void MultivariateGaussian::invertSigma()
{
    const size_t n = static_cast<size_t>(dim);
    // LAPACK overwrites its input, so the work is done on a copy and sigma stays intact.
    std::vector<double> a = sigma;
    if (lapack::potrf(a.data(), dim) != 0) throw std::domain_error("Singular matrix");
    if (lapack::potri(a.data(), dim) != 0) throw std::domain_error("Failed matrix inverse");
    // The inverse is in the upper triangle of the row-major array.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    // Reached only when both steps succeed; a throw leaves the former precision in place.
    precision = std::move(a);
}

bool MultivariateGaussian::regularizeSigma(double eps)
{
    const size_t n = static_cast<size_t>(dim);
    bool ok = false;
    for (int32_t attempt = 0; attempt < dim; ++attempt) {
        // A fresh copy for each attempt, since potrf destroys the matrix it tests. With dim = 2
        // the loop tests sigma and sigma + eps on the diagonal.
        std::vector<double> a = sigma;
        const int info = lapack::potrf(a.data(), dim);
        if (info == 0) {
            ok = true;
            break;
        }
        // In LAPACK a negative info means a bad argument, which a larger diagonal cannot cure.
        if (info < 0) break;
        for (size_t i = 0; i < n; ++i) sigma[i * n + i] += eps;
    }
    // Also run after a failed loop, on sigma with all the eps added so far; it throws if that
    // matrix still does not factorise.
    invertSigma();
    return ok;
}

// The determinant is the squared product of the factor's diagonal, so this sum is half of ln det.
// For sigma = diag(4, 9) the factor has 2 and 3, and the result is ln 6, half of ln 36.
double MultivariateGaussian::logDetHalf() const
{
    const size_t n = static_cast<size_t>(dim);
    std::vector<double> c = sigma;
    if (lapack::potrf(c.data(), dim) != 0) throw std::domain_error("Singular matrix");
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += std::log(c[i * n + i]);
    return sum;
}

// Sets up logDensity10 to return the plain normal log density, without any mixture weight.
void MultivariateGaussian::prepareForScoring()
{
    invertSigma();
    const size_t n = static_cast<size_t>(dim);
    std::vector<double> c = sigma;
    if (lapack::potrf(c.data(), dim) != 0) throw std::domain_error("Singular matrix");
    double l10 = 0.0;
    for (size_t i = 0; i < n; ++i) l10 += std::log10(c[i * n + i]);
    l10 *= 2.0;
    // l10 is now log10 of det sigma. With dim = 2 and an identity sigma it is 0, and the constant
    // is -0.798.
    cachedDenomLog10 = (-dim) * 0.5 * kLog10TwoPi - 0.5 * l10;
}

// Sets up logDensity10 for the variational update: the result then includes the component's
// expected log weight and is no normal density. The 2 pi term is left out, being the same for
// components of equal dimension. hp_b must not be 0.
void MultivariateGaussian::prepareForUpdate(double sumLambda)
{
    invertSigma();
    // invertSigma has just rebuilt precision, so repeated calls do not multiply by hp_a twice.
    for (double& v : precision) v *= hp_a;
    double s = 0.0;
    // hp_a has to exceed dim - 1 to keep every argument positive; the smallest is (hp_a - dim + 1)
    // / 2.
    for (int32_t j = 0; j < dim; ++j) s += DPSI((hp_a - j) * 0.5);
    const double lnDet = 2.0 * logDetHalf();
    const double t = 0.5 * (dim * kLn2 + (s - lnDet));
    // All terms are natural logarithms up to here; the division converts the total to log10.
    cachedDenomLog10 = ((-dim) / (2.0 * hp_b) + (DPSI(hp_lambda) - DPSI(sumLambda)) + t) / kLn10;
}

double MultivariateGaussian::logDensity10(const double* x) const
{
    const size_t n = static_cast<size_t>(dim);
    // Dimensions are small (about 4 to 10): a stack array avoids allocation
    // on this per-datum path.
    double diffStack[16];
    std::vector<double> diffHeap;
    double* diff = diffStack;
    // Larger dimensions move to the heap; up to 16 the vector stays empty and allocates nothing.
    if (n > 16) {
        diffHeap.resize(n);
        diff = diffHeap.data();
    }
    for (size_t d = 0; d < n; ++d) diff[d] = x[d] - mu[d];
    // q = diff^T * precision * diff, using full rows, which is why invertSigma mirrors its
    // triangle. With n = 1, x = 3, mu = 1 and precision 0.25, q is 1 and the result is
    // cachedDenomLog10 - 0.217.
    double q = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const double* row = &precision[j * n];
        double y = 0.0;
        for (size_t k = 0; k < n; ++k) y += row[k] * diff[k];
        q += diff[j] * y;
    }
    return q * kMinusHalfLog10E + cachedDenomLog10;
}

void MultivariateGaussian::print(FILE* out, const char* prefix) const
{
    const size_t n = static_cast<size_t>(dim);
    double det = 1.0;
    if (dim >= 1) {
        std::vector<double> lu = sigma;
        std::vector<int32_t> pivots(n, 0);
        lapack::getrf(lu.data(), dim, pivots.data()); // a singular matrix gives det 0
        // Pivots are 1-based, so an entry other than i + 1 records a row swap, which flips the
        // sign. Pivots {2, 2} hold one swap.
        for (size_t i = 0; i < n; ++i) det *= lu[i * n + i] * (pivots[i] != static_cast<int32_t>(i) + 1 ? -1.0 : 1.0);
    }
    std::fprintf(out, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n",
                 prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    char buf[64];
    std::string line = std::string(prefix) + "mu = [ ";
    for (size_t d = 0; d < n; ++d) {
        std::snprintf(buf, sizeof buf, "%5.6f\t", mu[d]);
        line += buf;
    }
    // Replaces the tab after the last value.
    line.back() = ' ';
    line += "]";
    std::fprintf(out, "%s\n", line.c_str());
    for (size_t i = 0; i < n; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : std::string("        ") + prefix;
        for (size_t k = 0; k < n; ++k) {
            std::snprintf(buf, sizeof buf, "%5.6f\t", sigma[i * n + k]);
            line += buf;
        }
        line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
    }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int32_t n, double priorCounts, double shrinkage,
                                                           double dirichlet)
    : MultivariateGaussian(n), shrinkTerm(static_cast<size_t>(n) * n, 0.0), scatter(static_cast<size_t>(n) * n, 0.0)
{
    // Starting values only: finishSigma replaces them in variational mode and leaves them alone in
    // plain mode.
    hp_a = priorCounts;
    hp_b = shrinkage;
    hp_lambda = dirichlet;
}

// Wipes mu and sigma too, so responsibilities must have been computed from the old estimates
// before this call.
void BayesianMultivariateGaussian::resetPartials(int32_t parts, bool plain)
{
    const size_t n = static_cast<size_t>(dim);
    probSum = plain ? 0.0 : 1e-10;
    std::fill(mu.begin(), mu.end(), 0.0);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    std::fill(shrinkTerm.begin(), shrinkTerm.end(), 0.0);
    std::fill(scatter.begin(), scatter.end(), 0.0);
    const size_t p = static_cast<size_t>(parts);
    // One slot per part lets tasks write without a lock.
    partProb.assign(p, 0.0);
    partSums.assign(p, std::vector<double>(n, 0.0));
    partScatter.assign(p, std::vector<double>(n * n, 0.0));
}

void BayesianMultivariateGaussian::finishMean(int32_t parts, const std::vector<double>& m0, double shrinkage)
{
    const size_t n = static_cast<size_t>(dim);
    for (int32_t p = 0; p < parts; ++p) {
        probSum += partProb[p];
        for (size_t d = 0; d < n; ++d) mu[d] += partSums[p][d];
    }
    // A component that attracted no data would otherwise divide by zero; its mean becomes 0 here.
    if (probSum < 1e-10) probSum = 1e-10;
    // mu is now the weighted mean of the data alone. accumulateScatter needs it in this form, so
    // the blend with m0 waits until finishSigma.
    for (double& v : mu) v /= probSum;
    // With probSum = 30 and shrinkage = 10 the data weigh 0.75 and the prior 0.25, and the factor
    // used for shrinkTerm below is 7.5.
    meanWeight = probSum / (probSum + shrinkage);
    priorWeight = 1.0 - meanWeight;
    for (size_t j = 0; j < n; ++j) {
        const double dj = mu[j] - m0[j];
        // Must be computed while mu is still the data mean, as it measures the distance from m0.
        for (size_t k = 0; k < n; ++k) shrinkTerm[j * n + k] = (mu[k] - m0[k]) * (dj * (meanWeight * shrinkage));
    }
}

void BayesianMultivariateGaussian::finishSigma(int32_t parts, const std::vector<double>& m0,
                                               const std::vector<double>& W0, bool plain, double shrinkage,
                                               double dirichlet, double priorCounts)
{
    const size_t n = static_cast<size_t>(dim);
    for (int32_t p = 0; p < parts; ++p)
        for (size_t e = 0; e < n * n; ++e) scatter[e] += partScatter[p][e];
    // accumulateScatter fills the upper triangle only.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j) scatter[i * n + j] = scatter[j * n + i];
    // The order of these additions fixes the rounding; merging or reordering them can change the
    // last bits.
    for (size_t e = 0; e < n * n; ++e) sigma[e] += scatter[e];
    for (size_t e = 0; e < n * n; ++e) sigma[e] += W0[e];
    for (size_t e = 0; e < n * n; ++e) sigma[e] += shrinkTerm[e];
    // With m0 = 0, a data mean of 4 and meanWeight 0.75, mu becomes 3.
    for (size_t d = 0; d < n; ++d) mu[d] = priorWeight * m0[d] + meanWeight * mu[d];
    if (plain) {
        // Plain mode normalises to a covariance. The prior terms were added in this mode too; they
        // vanish only with a zero W0 and a shrinkage of 0.
        for (double& v : sigma) v /= probSum;
    } else {
        // sigma stays an unnormalised scale matrix here; hp_a carries the count that
        // prepareForUpdate multiplies in.
        hp_a = probSum + priorCounts;
        hp_b = probSum + shrinkage;
        hp_lambda = probSum + dirichlet;
    }
}

void accumulateMeans(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                     const Components& comps, int32_t first, int32_t last, int32_t part, size_t kFirst,
                     size_t kLast)
{
    const size_t K = kLast - kFirst;
    // An empty range must not index comps; otherwise all components are taken to share the first
    // one's dimension.
    const size_t n = K ? static_cast<size_t>(comps[kFirst]->dim) : 0;
    // Sums stay local until the end: the parts' sums of one component lie
    // side by side on the heap, and writing them per datum from several
    // threads would share cache lines.
    std::vector<double> s(K, 0.0);
    std::vector<double> sums(K * n, 0.0);
    for (int32_t i = first; i < last; ++i) {
        const double* x = data[i]->values.data();
        for (size_t k = 0; k < K; ++k) {
            const double w = resp[kFirst + k][i];
            s[k] += w;
            double* sk = &sums[k * n];
            for (size_t d = 0; d < n; ++d) sk[d] += x[d] * w;
        }
    }
    for (size_t k = 0; k < K; ++k) {
        comps[kFirst + k]->partProb[part] += s[k];
        std::vector<double>& out = comps[kFirst + k]->partSums[part];
        for (size_t d = 0; d < n; ++d) out[d] += sums[k * n + d];
    }
}

void accumulateScatter(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                       const Components& comps, int32_t first, int32_t last, int32_t part, size_t kFirst,
                       size_t kLast)
{
    const size_t K = kLast - kFirst;
    const size_t n = K ? static_cast<size_t>(comps[kFirst]->dim) : 0;
    std::vector<std::vector<double>> A(K, std::vector<double>(n * n, 0.0));
    std::vector<double> diff(n);
    for (int32_t i = first; i < last; ++i) {
        const double* x = data[i]->values.data();
        for (size_t k = 0; k < K; ++k) {
            const double w = resp[kFirst + k][i];
            const double* mu = comps[kFirst + k]->mu.data();
            for (size_t d = 0; d < n; ++d) diff[d] = x[d] - mu[d];
            double* a = A[k].data();
            for (size_t j = 0; j < n; ++j) {
                // The weight enters once per product, through h, and only entries with l >= j are
                // written.
                const double h = w * diff[j];
                a[j * n + j] += diff[j] * h;
                for (size_t l = j + 1; l < n; ++l) a[j * n + l] += diff[l] * h;
            }
        }
    }
    // Replaces the slot instead of adding to it, so each component and part must belong to exactly
    // one task.
    for (size_t k = 0; k < K; ++k) comps[kFirst + k]->partScatter[part] = std::move(A[k]);
}

int32_t componentGroups(int32_t parts, int32_t components, int32_t threads)
{
    // Each group reads the part's data again, so split only as far as
    // giving every thread a task.
    if (parts < 1 || components < 1 || threads <= parts) return 1;
    // Rounds up: 10 threads over 4 parts want 3 groups, which makes 12 tasks, unless there are
    // fewer components.
    const int32_t wanted = (threads + parts - 1) / parts;
    return std::max(1, std::min(components, wanted));
}

void maximizeComponents(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                        const Components& comps, const std::vector<double>& m0, const std::vector<double>& W0,
                        thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                        int32_t partsize, bool plain)
{
    const auto N = static_cast<int32_t>(data.size());
    const auto K = static_cast<int32_t>(comps.size());
    const int32_t parts = vqsr_internal::partCount(N, partsize);
    const int32_t threads = pool ? static_cast<int32_t>(pool->num_threads()) : 0;
    const int32_t groups = componentGroups(parts, K, threads);
    // Task t is part t / groups, components of group t % groups.
    auto task = [&](int32_t t, auto&& pass) {
        // With 3 groups, task 7 is part 2, group 1.
        const int32_t p = t / groups, g = t % groups;
        const int32_t first = p * partsize;
        // Comparing by subtraction avoids overflow in first + partsize near the end. For N = 25
        // and partsize = 10, part 2 covers 20 to 24.
        const int32_t last = N - first > partsize ? first + partsize : N;
        // Widened so the product cannot overflow. Eight components in 3 groups split at 0, 2, 5
        // and 8, leaving no gap or overlap.
        const auto kFirst = static_cast<size_t>(static_cast<int64_t>(K) * g / groups);
        const auto kLast = static_cast<size_t>(static_cast<int64_t>(K) * (g + 1) / groups);
        pass(first, last, p, kFirst, kLast);
    };
    for (BayesianMultivariateGaussian* c : comps) c->resetPartials(parts, plain);
    vqsr_internal::runTasks(pool, parts * groups, [&](int32_t t) {
        task(t, [&](int32_t first, int32_t last, int32_t p, size_t k0, size_t k1) {
            accumulateMeans(data, resp, comps, first, last, p, k0, k1);
        });
    });
    // runTasks has awaited every task, so all slots are complete; the second pass in turn needs
    // the means set here.
    for (BayesianMultivariateGaussian* c : comps) c->finishMean(parts, m0, shrinkage);
    vqsr_internal::runTasks(pool, parts * groups, [&](int32_t t) {
        task(t, [&](int32_t first, int32_t last, int32_t p, size_t k0, size_t k1) {
            accumulateScatter(data, resp, comps, first, last, p, k0, k1);
        });
    });
    for (BayesianMultivariateGaussian* c : comps)
        c->finishSigma(parts, m0, W0, plain, shrinkage, dirichlet, priorCounts);
}
