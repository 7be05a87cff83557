// The mixture components: factorisations against numpy on random SPD
// matrices (bench/vqsr/vqsr_fixtures.py wrote the vectors), the random draws,
// the maximisation step at any pool size and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/model/Lapack.h"
#include "algo/vqsr/model/MultivariateGaussian.h"
#include "base/JavaRandom.h"
#include "base/SpecialFunctions.h"

namespace {

// Ends in a slash because loadSpd() appends the bare file name.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/vqsr/data/";

// One fixture record. The matrices are flattened row by row into n * n values: a is the covariance
// and chol its lower factor, with row j, column i at chol[j * n + i]. log10Density is the expected
// density of x for mean mu and covariance a.
struct SpdCase {
    int32_t n = 0;
    std::vector<double> a, chol, inv, x, mu;
    double logDet = 0, log10Density = 0;
};

// Stops at the first token that does not parse as a double, so a damaged line gives a shorter
// vector rather than an error.
std::vector<double> numbers(const std::string& line)
{
    std::vector<double> v;
    std::stringstream ss(line);
    for (double d; ss >> d;) v.push_back(d);
    return v;
}

// Reads eight lines per record, in this order: n, a, chol, inv, logDet, x, mu, log10Density. A
// file that cannot be opened gives an empty vector, which the caller has to check.
std::vector<SpdCase> loadSpd()
{
    std::ifstream in(kData + "spd_matrices.txt");
    std::vector<SpdCase> out;
    std::string line;
    std::getline(in, line); // comment
    // The loop can end only between records. A blank line in this place would make std::stoi
    // throw.
    while (std::getline(in, line)) {
        SpdCase c;
        c.n = std::stoi(line);
        std::getline(in, line);
        c.a = numbers(line);
        std::getline(in, line);
        c.chol = numbers(line);
        std::getline(in, line);
        c.inv = numbers(line);
        std::getline(in, line);
        c.logDet = std::stod(line);
        std::getline(in, line);
        c.x = numbers(line);
        std::getline(in, line);
        c.mu = numbers(line);
        std::getline(in, line);
        c.log10Density = std::stod(line);
        out.push_back(std::move(c));
    }
    return out;
}

// Relative tolerance for expected values above 1 in magnitude, absolute below, so that values near
// 0 are not held to an impossible precision. With tol 1e-12, want = 200 allows an error of 2e-10
// and want = 0.001 allows 1e-12. A NaN on either side fails, since its comparison is false.
void expectRelative(double got, double want, double tol, const std::string& what)
{
    const double scale = std::max(std::fabs(want), 1.0);
    EXPECT_LE(std::fabs(got - want), tol * scale) << what << ": " << got << " vs " << want;
}

TEST(MixtureComponents, FactorisationsMatchNumpy)
{
    const std::vector<SpdCase> cases = loadSpd();
    // Fatal on purpose: with no fixture loaded the loop below would run zero times and the test
    // would pass without testing anything.
    ASSERT_EQ(cases.size(), 30u);
    for (const SpdCase& c : cases) {
        const auto n = static_cast<size_t>(c.n);
        const std::string what = "n=" + std::to_string(c.n);
        // The row-major upper triangle holds the transposed lower factor.
        std::vector<double> f = c.a;
        // Factorises in place, hence the copy f: c.a is needed again as sigma below. A return
        // value of 0 means the matrix was positive definite.
        ASSERT_EQ(lapack::potrf(f.data(), c.n), 0);
        // Only entries with i <= j belong to the factor, and their indices are swapped for the
        // fixture. With n = 3, f[0 * 3 + 2] is compared with chol[2 * 3 + 0].
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i; j < n; ++j) expectRelative(f[i * n + j], c.chol[j * n + i], 1e-12, what + " chol");

        MultivariateGaussian g(c.n);
        g.sigma = c.a;
        // Fills precision from sigma; the log determinant is read after this call.
        g.invertSigma();
        for (size_t e = 0; e < n * n; ++e) expectRelative(g.precision[e], c.inv[e], 1e-12, what + " inverse");
        // logDetHalf() gives half of the log determinant, so it is doubled for the comparison.
        expectRelative(2.0 * g.logDetHalf(), c.logDet, 1e-12, what + " log det");

        g.mu = c.mu;
        // Has to follow the assignments to sigma and mu and come before logDensity10(), which
        // works on the prepared state.
        g.prepareForScoring();
        expectRelative(g.logDensity10(c.x.data()), c.log10Density, 1e-12, what + " density");
    }
}

TEST(MixtureComponents, NumericFailuresAreDomainErrors)
{
    MultivariateGaussian g(3);
    // Zero covariance: no factor.
    try {
        // A try block instead of EXPECT_THROW because the message is checked too; reaching the
        // next line means nothing was thrown.
        g.invertSigma();
        ADD_FAILURE();
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    EXPECT_THROW(g.prepareForScoring(), std::domain_error);
    // The hyperparameters get usable values, which leaves the zero covariance as the reason for
    // the exception.
    g.hp_a = 20;
    g.hp_b = 1;
    g.hp_lambda = 1;
    EXPECT_THROW(g.prepareForUpdate(2.0), std::domain_error);

    // Singular: det prints as 0.
    g.sigma = {1, 1, 0, 1, 1, 0, 0, 0, 1};
    char* text = nullptr;
    size_t length = 0;
    // The buffer and its length are valid only once the stream is flushed or closed, so fclose
    // comes before the copy into a string. The caller owns the buffer and frees it.
    FILE* mem = open_memstream(&text, &length);
    g.print(mem, "  ");
    std::fclose(mem);
    const std::string printed(text, length);
    std::free(text);
    EXPECT_NE(printed.find("det = 0\n"), std::string::npos) << printed;

    // Regularisation adds eps to the diagonal until it factorises.
    MultivariateGaussian zero(2);
    EXPECT_TRUE(zero.regularizeSigma(1e-4));
    EXPECT_DOUBLE_EQ(zero.sigma[0], 1e-4);
    EXPECT_DOUBLE_EQ(zero.sigma[3], 1e-4);
    // 1 / 1e-4 = 1e4: the precision left behind belongs to the regularised matrix, not to the
    // original zero one.
    EXPECT_DOUBLE_EQ(zero.precision[0], 1e4);
    // n = 1: one attempt only, the addition is not tested, the inversion then fails.
    MultivariateGaussian one(1);
    // -1 + 0.0001 is still negative, so adding eps once cannot make this matrix positive definite.
    one.sigma = {-1.0};
    EXPECT_THROW(one.regularizeSigma(1e-4), std::domain_error);
}

TEST(MixtureComponents, PrintFormat)
{
    MultivariateGaussian g(2);
    // Determinant 2 * 1 - 0.5 * 0.5 = 1.75, the value expected in the printed text.
    g.sigma = {2, 0.5, 0.5, 1};
    g.mu = {1.5, -0.25};
    g.hp_a = 21;
    g.hp_b = 2;
    g.hp_lambda = 1.001;
    g.probSum = 1;
    char* text = nullptr;
    size_t length = 0;
    FILE* mem = open_memstream(&text, &length);
    g.print(mem, "    ");
    // Zero dimensions: the determinant of an empty matrix is 1, the mean prints as an empty list
    // and no sigma line appears.
    MultivariateGaussian none(0);
    none.print(mem, "");
    std::fclose(mem);
    const std::string printed(text, length);
    std::free(text);
    EXPECT_EQ(printed, "    hp_a = 21, hp_b = 2, hp_lambda = 1.001, probSum = 1, cachedDenomLog10 = 0, det = 1.75\n"
                       "    mu = [ 1.500000\t-0.250000 ]\n"
                       "    sigma = 2.000000\t0.500000\n"
                       "            0.500000\t1.000000\n"
                       "hp_a = 0, hp_b = 0, hp_lambda = 0, probSum = 0, cachedDenomLog10 = 0, det = 1\n"
                       "mu = [ ]\n");
}

TEST(MixtureComponents, RandomDrawsInOrder)
{
    for (int32_t n : {1, 4}) {
        MultivariateGaussian g(n);
        // Two generators with one seed: the component draws from rng while expect replays the same
        // sequence by hand.
        JavaUtil::Random rng(42), expect(42);
        g.randomizeMean(rng);
        // Each mean is uniform in [-4, 4), one draw per dimension in ascending order. The
        // comparison is exact.
        for (int32_t d = 0; d < n; ++d) EXPECT_EQ(g.mu[d], expect.nextDouble() * 8.0 + -4.0);
        g.randomizeSigma(rng);
        std::vector<double> L(static_cast<size_t>(n * n), 0.0);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i; j < n; ++j) {
                // Fills a lower triangular factor column by column: i is the column, j the row.
                // Each entry takes a magnitude in [0.55, 1.8) first and its sign second; swapping
                // the two draws would change every later value.
                const double v = expect.nextDouble() * 1.25 + 0.55;
                L[j * n + i] = expect.nextBoolean() ? -v : v;
            }
        for (int32_t a = 0; a < n; ++a)
            for (int32_t b = 0; b < n; ++b) {
                // The covariance is L times its transpose. The check is exact, so a different
                // order of additions in randomizeSigma() could fail it.
                double s = 0;
                for (int32_t c = 0; c < n; ++c) s += L[a * n + c] * L[b * n + c];
                EXPECT_EQ(g.sigma[a * n + b], s);
            }
        // Equal states show that no draw beyond the replayed ones was taken.
        EXPECT_EQ(rng.state(), expect.state());
        // In one dimension sigma is the square of the single factor entry, so its root must lie in
        // the range of the magnitude.
        if (n == 1) {
            EXPECT_GE(std::sqrt(g.sigma[0]), 0.55);
            EXPECT_LT(std::sqrt(g.sigma[0]), 1.8);
        }
    }
}

// A copy of one component's results, because the components themselves are local to maximize().
struct Maximized {
    std::vector<double> mu, sigma;
    double probSum, hp_a, hp_b, hp_lambda;
};

// Two components over 2-D data with fixed responsibilities.
std::vector<Maximized> maximize(size_t count, int32_t partsize, thread_coop* pool, bool plain,
                                bool emptySecond = false)
{
    // Sized before any address is taken: data points into this vector, and growing it would leave
    // those pointers dangling.
    std::vector<Datum> store(count);
    std::vector<Datum*> data;
    std::vector<std::vector<double>> resp(2, std::vector<double>(count));
    JavaUtil::Random rng(9);
    for (size_t i = 0; i < count; ++i) {
        store[i].values = {rng.nextGaussian() + 1.0, rng.nextGaussian() * 2.0};
        data.push_back(&store[i]);
        // The two responsibilities of a datum add up to 1. With emptySecond no uniform number is
        // drawn, so the generator runs on differently and the later data differ from those of a
        // normal call.
        const double r = emptySecond ? 1.0 : rng.nextDouble();
        resp[0][i] = r;
        resp[1][i] = 1.0 - r;
    }
    BayesianMultivariateGaussian a(2, 20.0, 1.0, 0.001), b(2, 20.0, 1.0, 0.001);
    const Components comps = {&a, &b};
    const std::vector<double> m0 = plain ? std::vector<double>{0, 0} : std::vector<double>{0.5, -0.5};
    const std::vector<double> W0 = plain ? std::vector<double>{0, 0, 0, 0} : std::vector<double>{0.005, 0, 0, 0.005};
    // The plain call passes zero for the prior numbers. The other passes them in a different order
    // from the constructor: 1, 0.001, 20 here against 20, 1, 0.001 there.
    if (plain)
        maximizeComponents(data, resp, comps, m0, W0, pool, 0, 0, 0, partsize, true);
    else
        maximizeComponents(data, resp, comps, m0, W0, pool, 1.0, 0.001, 20.0, partsize, false);
    std::vector<Maximized> out;
    for (const BayesianMultivariateGaussian* c : comps)
        out.push_back({c->mu, c->sigma, c->probSum, c->hp_a, c->hp_b, c->hp_lambda});
    return out;
}

TEST(MixtureComponents, ComponentGroupsGiveEveryThreadATask)
{
    struct Case {
        int32_t parts, components, threads, groups;
    };
    // The expected counts follow one rule: the fewest groups for which parts * groups reaches the
    // thread count, capped at the number of components and never below 1. With 3 parts and 8
    // threads, 2 groups give 6 tasks, too few, so 3 are used.
    const Case cases[] = {
        {8, 8, 8, 1},   // a part per thread already
        {2, 8, 8, 4},   // 8 tasks
        {3, 8, 8, 3},   // 9 tasks
        {1, 8, 8, 8},   // every component its own task
        {1, 2, 8, 2},   // never more groups than components
        {100, 8, 8, 1},
        {3, 8, 1, 1},   // one thread: one pass over the data
        {3, 8, 0, 1},   // no pool
        {0, 8, 8, 1},   // no data
        {5, 0, 8, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(componentGroups(c.parts, c.components, c.threads), c.groups)
            << c.parts << " parts, " << c.components << " components, " << c.threads << " threads";
}

TEST(MixtureComponents, MaximizationIsTheSameAtAnyPoolSize)
{
    testutil::WorkerPool eight(8);
    testutil::WorkerPool one(1);
    // With 1000 data these sizes give 1000 parts, 143 parts with a last one of 6, 10 parts, and a
    // single part.
    for (bool plain : {false, true})
        for (int32_t partsize : {1, 7, 100, 5000}) {
            // Computed anew for each partsize. Floating-point sums depend on where the parts are
            // cut, so exact equality is required only between runs with the same cuts.
            const auto serial = maximize(1000, partsize, nullptr, plain);
            for (thread_coop* pool : {&one.pool, &eight.pool}) {
                const auto pooled = maximize(1000, partsize, pool, plain);
                for (size_t k = 0; k < 2; ++k) {
                    EXPECT_EQ(pooled[k].mu, serial[k].mu);
                    EXPECT_EQ(pooled[k].sigma, serial[k].sigma);
                    EXPECT_EQ(pooled[k].probSum, serial[k].probSum);
                    EXPECT_EQ(pooled[k].hp_a, serial[k].hp_a);
                }
            }
        }

    // The ML step is the weighted mean and covariance.
    const auto ml = maximize(1000, 64, &eight.pool, true);
    std::vector<Datum> store(1000);
    JavaUtil::Random rng(9);
    double w = 0, sx = 0, sy = 0;
    std::vector<double> xs, ys, ws;
    for (size_t i = 0; i < 1000; ++i) {
        // Seed 9 and the draw order x, y, r repeat what maximize() does, so these are the same
        // data and the same weights for the first component.
        const double x = rng.nextGaussian() + 1.0, y = rng.nextGaussian() * 2.0, r = rng.nextDouble();
        xs.push_back(x);
        ys.push_back(y);
        ws.push_back(r);
        w += r;
        sx += r * x;
        sy += r * y;
    }
    const double mx = sx / w, my = sy / w;
    double cxx = 0, cxy = 0;
    for (size_t i = 0; i < 1000; ++i) {
        cxx += ws[i] * (xs[i] - mx) * (xs[i] - mx);
        cxy += ws[i] * (xs[i] - mx) * (ys[i] - my);
    }
    // Tolerances instead of equality, because this reference sums in one pass while the tested
    // call adds up parts of 64.
    EXPECT_NEAR(ml[0].probSum, w, 1e-9);
    EXPECT_NEAR(ml[0].mu[0], mx, 1e-12);
    EXPECT_NEAR(ml[0].mu[1], my, 1e-12);
    EXPECT_NEAR(ml[0].sigma[0], cxx / w, 1e-12);
    EXPECT_NEAR(ml[0].sigma[1], cxy / w, 1e-12);
    // Exact: both off-diagonal entries must hold the same number, not merely close ones.
    EXPECT_EQ(ml[0].sigma[1], ml[0].sigma[2]);
}

TEST(MixtureComponents, MaximizationEdgeCases)
{
    // A component without responsibility keeps the priors.
    const auto empty = maximize(100, 16, nullptr, false, true);
    // The responsibilities add up to 0, yet the sum comes back as 1e-10 and not as 0.
    EXPECT_DOUBLE_EQ(empty[1].probSum, 1e-10);
    EXPECT_NEAR(empty[1].mu[0], 0.5, 1e-9);
    EXPECT_NEAR(empty[1].mu[1], -0.5, 1e-9);
    EXPECT_NEAR(empty[1].sigma[0], 0.005, 1e-9);
    EXPECT_NEAR(empty[1].sigma[1], 0.0, 1e-9);
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, about 1.4e-14 near 20, so the tiny 1e-10
    // really is checked here.
    EXPECT_DOUBLE_EQ(empty[1].hp_a, 20.0 + 1e-10);
    EXPECT_DOUBLE_EQ(empty[1].hp_b, 1.0 + 1e-10);
    EXPECT_DOUBLE_EQ(empty[1].hp_lambda, 0.001 + 1e-10);

    // No data, partsize 1: no part at all.
    const auto none = maximize(0, 1, nullptr, false);
    EXPECT_DOUBLE_EQ(none[0].probSum, 1e-10);

    // A last part shorter than partsize, and one part larger than the data.
    EXPECT_EQ(maximize(101, 10, nullptr, false)[0].mu, maximize(101, 10, nullptr, false)[0].mu);
    // Both sizes put all 50 data in a single part, so the means must agree exactly.
    const auto big = maximize(50, 1000, nullptr, true);
    const auto small = maximize(50, 50, nullptr, true);
    EXPECT_EQ(big[0].mu, small[0].mu);
}

TEST(MixtureComponents, UpdateConstantCarriesTheExpectedLogWeight)
{
    MultivariateGaussian g(2);
    g.sigma = {0.5, 0.1, 0.1, 0.25};
    g.hp_a = 30;
    g.hp_b = 11;
    g.hp_lambda = 10.001;
    // The argument is the total of hp_lambda over a mixture, here as if there were two components
    // of 10.001 each.
    g.prepareForUpdate(20.002);
    // Wishart expectation of log det with scale sigma^-1, in log10.
    const double det = 0.5 * 0.25 - 0.01;
    // The precision is scaled by hp_a: the determinant is 0.115, so this entry is 30 * 0.25 /
    // 0.115, about 65.2.
    EXPECT_NEAR(g.precision[0], 30 * 0.25 / det, 1e-12);
    EXPECT_NEAR(g.precision[1], 30 * -0.1 / det, 1e-12);
    EXPECT_EQ(g.precision[1], g.precision[2]);
    // One digamma term per dimension, at hp_a / 2 = 15 and (hp_a - 1) / 2 = 14.5.
    const double S = DPSI(15.0) + DPSI(14.5);
    const double t = 0.5 * (2 * std::log(2.0) + (S - std::log(det)));
    // The first term is -n / (2 * hp_b) = -2 / 22, the digamma difference is the expected log
    // weight, and t is half the expected log determinant. All are natural logs, so the sum is
    // divided by ln 10.
    const double want = (-2.0 / 22.0 + (DPSI(10.001) - DPSI(20.002)) + t) / std::log(10.0);
    EXPECT_NEAR(g.cachedDenomLog10, want, 1e-13);
}

} // namespace
