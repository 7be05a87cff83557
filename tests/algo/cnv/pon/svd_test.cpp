// The panel's decompositions against numpy (singular values, vectors up to
// their LAPACK-dependent signs, pseudo-inverse, automatic rank, tangent
// normalisation of one sample), the Part's cases (5 x 3, a rank above k, a
// matrix of zeros), near-zero singular values and the product kernel.
//
// Data: data/svd_numpy.txt, numpy's results for matrices from the linear
// congruential sequence of PanelFixture.h, made once by
// bench/cnv/cnv_pon_check.py fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/pon/Svd.h"
#include "algo/cnv/pon/TangentNormalization.h"
#include "base/Error.h"
#include "tests/algo/cnv/pon/PanelFixture.h"

namespace {

using cnvtest::lcgValues;
using cnvtest::makeMatrix;
using cnvtest::makeTargets;

struct NumpyCase {
    std::string name;
    int m = 0, n = 0, eigen = 0;
    uint32_t seed = 0;
    int rank = 0;
    std::map<std::string, std::vector<double>> values; // singular, u (m x k), pinv (n x m), tn
};

std::vector<NumpyCase> numpyCases()
{
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/cnv/pon/data/svd_numpy.txt");
    std::vector<NumpyCase> cases;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        if (key == "case") {
            cases.emplace_back();
            f >> cases.back().name >> cases.back().m >> cases.back().n >> cases.back().seed >> cases.back().eigen;
        } else if (key == "rank") {
            f >> cases.back().rank;
        } else if (!key.empty() && key[0] != '#') {
            for (double v; f >> v;) cases.back().values[key].push_back(v);
        }
    }
    return cases;
}

double frobenius(const std::vector<double>& a) { double s = 0; for (double x : a) s += x * x; return std::sqrt(s); }

TEST(Svd, AgreesWithNumpy)
{
    const std::vector<NumpyCase> cases = numpyCases();
    ASSERT_EQ(cases.size(), 3u);
    for (const NumpyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matrix = makeMatrix(makeTargets(c.m, "T"), c.n, c.seed, "N");
        const auto panel = svd(*matrix, c.eigen);
        const int k = std::min(c.m, c.n);
        ASSERT_EQ(panel->numSingularValues, k);
        EXPECT_EQ(panel->numEigenSamples, c.rank);
        const std::vector<double>& s = c.values.at("singular");
        for (int l = 0; l < k; ++l) EXPECT_NEAR(panel->singularValues[size_t(l)], s[size_t(l)], 1e-10 * s[size_t(l)]) << l;
        // Reduced panel columns are U's scaled by s; signs are LAPACK's choice.
        const std::vector<double>& u = c.values.at("u");
        for (int l = 0; l < panel->numEigenSamples; ++l) {
            double same = 0, flipped = 0;
            for (int i = 0; i < c.m; ++i) {
                const double ours = panel->reducedPon->get(i, l) / panel->singularValues[size_t(l)];
                const double theirs = u[size_t(i) * size_t(k) + size_t(l)];
                same = std::max(same, std::fabs(ours - theirs));
                flipped = std::max(flipped, std::fabs(ours + theirs));
            }
            EXPECT_LT(std::min(same, flipped), 1e-8) << "column " << l;
        }
        // Pseudo-inverse: n x m, against numpy's (row-major n x m).
        const std::vector<double>& pinv = c.values.at("pinv");
        std::vector<double> diff(pinv.size());
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i)
                diff[size_t(j) * size_t(c.m) + size_t(i)] =
                    panel->logNormalsPinv->get(j, i) - pinv[size_t(j) * size_t(c.m) + size_t(i)];
        EXPECT_LT(frobenius(diff) / frobenius(pinv), 1e-8);
        // Pseudo-inverse times the matrix: the identity when it has full
        // column rank; the reduced panel's always.
        if (c.m >= c.n) {
            RowMajorMatrix id(c.n, c.n);
            multiply(*panel->logNormalsPinv, *matrix, id);
            for (int a = 0; a < c.n; ++a)
                for (int b = 0; b < c.n; ++b) EXPECT_NEAR(id.get(a, b), a == b ? 1.0 : 0.0, 1e-10) << a << "," << b;
        }
        const int r = panel->numEigenSamples;
        RowMajorMatrix rid(r, r);
        multiply(*panel->reducedPonPinv, *panel->reducedPon, rid);
        for (int a = 0; a < r; ++a)
            for (int b = 0; b < r; ++b) EXPECT_NEAR(rid.get(a, b), a == b ? 1.0 : 0.0, 1e-10) << a << "," << b;
        // Tangent normalisation of one sample, which no sign changes.
        const std::vector<double> raw = lcgValues(size_t(c.m), c.seed + 7);
        TargetWeightMatrix sample(c.m, 1);
        for (int i = 0; i < c.m; ++i) sample.set(i, 0, std::exp2(raw[size_t(i)]));
        sample.targets = matrix->targets;
        sample.sampleNames = {"S"};
        const auto tn = tangentNormalize(sample, *panel);
        const std::vector<double>& expected = c.values.at("tn");
        for (int i = 0; i < c.m; ++i) EXPECT_NEAR(tn->tangentNormalized->get(i, 0), expected[size_t(i)], 1e-9) << i;
    }
}

TEST(Svd, CasesOfThePart)
{
    const auto matrix = makeMatrix(makeTargets(5, "T"), 3, 3, "N");
    const auto automatic = svd(*matrix, 0);
    EXPECT_EQ(automatic->numSingularValues, 3);
    // The largest value is at least the mean, so at least one is kept.
    double sum = 0;
    for (double s : automatic->singularValues) sum += s;
    int expected = 0;
    while (expected < 3 && automatic->singularValues[size_t(expected)] > 0.7 * sum / 3) ++expected;
    EXPECT_EQ(automatic->numEigenSamples, expected);
    EXPECT_GE(expected, 1);
    EXPECT_EQ(svd(*matrix, -1)->numEigenSamples, expected);
    EXPECT_EQ(svd(*matrix, 7)->numEigenSamples, 3);
    EXPECT_EQ(svd(*matrix, 2)->numEigenSamples, 2);
    // The panel's own targets are the matrix's.
    EXPECT_EQ(automatic->rawTargets, matrix->targets);

    TargetWeightMatrix zeros(5, 3);
    try {
        svd(zeros, 0);
        ADD_FAILURE() << "a matrix of zeros became a panel";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("success && fabs(svd.s[0]) > EPS"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not a matrix of zeros"), std::string::npos) << e.what();
    }
    TargetWeightMatrix empty(0, 3);
    EXPECT_THROW(svd(empty, 0), RuntimeError);

    svdMatrix d(5, 3);
    std::vector<double> a = matrix->toColumnMajorArray();
    EXPECT_FALSE(d.decompose(a.data(), 'A', 'S', true));
    EXPECT_FALSE(d.decompose(a.data(), 'S', 'X', true));
    // With a copy the input stays as it was.
    const std::vector<double> before = a;
    EXPECT_TRUE(d.decompose(a.data(), 'S', 'N', true));
    EXPECT_EQ(a, before);
    EXPECT_TRUE(d.vt.empty());
    EXPECT_EQ(d.u.size(), 15u);
}

TEST(Svd, DuplicateNormalsWarnAndNonFiniteValuesStopTheSample)
{
    // Two identical normals: the smallest singular value is next to nothing.
    auto matrix = makeMatrix(makeTargets(20, "T"), 4, 17, "N");
    for (int i = 0; i < 20; ++i) matrix->set(i, 3, matrix->get(i, 2));
    testing::internal::CaptureStderr();
    const auto panel = svd(*matrix, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: the normals' log coverage has a singular value of "), std::string::npos) << err;
    EXPECT_NE(err.find("num_eigen_samples"), std::string::npos) << err;
    // A reduced pseudo-inverse that is not finite makes the sample's values
    // NaN: refused, naming the sample.
    panel->reducedPonPinv->set(0, 0, INFINITY);
    TargetWeightMatrix sample(20, 1);
    for (int i = 0; i < 20; ++i) sample.set(i, 0, 100 + i);
    sample.targets = matrix->targets;
    sample.sampleNames = {"TUMOUR"};
    try {
        tangentNormalize(sample, *panel);
        ADD_FAILURE() << "NaN values passed";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("sample TUMOUR"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("smaller num_eigen_samples"), std::string::npos) << e.what();
    }
}

// The product reads the flat kinds' arrays directly; its sums must stay the
// element-by-element ones, in the same order, to the bit.
TEST(Svd, ProductEqualsTheElementwiseSums)
{
    const std::vector<double> v = lcgValues(7 * 5 + 5 * 4, 99);
    ColumnMajorMatrix cx(7, 5);
    RowMajorMatrix rx(7, 5);
    TargetWeightMatrix tx(7, 5);
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < 5; ++k) {
            const double x = v[size_t(i * 5 + k)] * 1e3;
            cx.set(i, k, x);
            rx.set(i, k, x);
            tx.set(i, k, x);
        }
    RowMajorMatrix ry(5, 4);
    TargetWeightMatrix ty(5, 4);
    ColumnMajorMatrix cy(5, 4);
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 4; ++j) {
            const double y = v[size_t(35 + k * 4 + j)];
            ry.set(k, j, y);
            ty.set(k, j, y);
            cy.set(k, j, y);
        }
    std::vector<double> expected(28);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 5; ++k) sum += rx.get(i, k) * ry.get(k, j);
            expected[size_t(i * 4 + j)] = sum;
        }
    for (const Matrix* x : std::initializer_list<const Matrix*>{&cx, &rx, &tx})
        for (const Matrix* y : std::initializer_list<const Matrix*>{&ry, &ty, &cy}) {
            RowMajorMatrix r(7, 4);
            multiply(*x, *y, r);
            EXPECT_EQ(r.data, expected);
        }
}

} // namespace
