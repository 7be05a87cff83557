// The big-data UMI error models: the factor estimators on made-up site
// summaries, the decay model of mu, training from allele counts, and the
// model files with their malformed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "base/Error.h"

using namespace UMI_MODEL;
using testutil::TempDir;

namespace {

// One deep site whose families of n reads carry one disagreeing read at
// the rate u1 x n and two at u2 x (n - 1), at quality 60 (sequencing
// errors negligible).
SiteSummary deepSite(double u1, double u2, int64_t families = 200000)
{
    SiteSummary s;
    for (int n = 2; n <= 8; ++n) {
        s.F[n] = families;
        // With u1 = 1e-3, u2 = 1e-4 and n = 5 there are 1000 families with one disagreeing read
        // and 80 with two. The other 198920 go to class 0, so each row adds up to F[n].
        s.C[n][1] = int64_t(std::llround(u1 * n * double(families)));
        s.C[n][2] = int64_t(std::llround(u2 * (n - 1) * double(families)));
        s.C[n][0] = families - s.C[n][1] - s.C[n][2];
        // Quality sums hold twice the quality of each read, so quality 60 adds 120.
        for (int k = 1; k <= 2; ++k) s.S[n][k] = s.C[n][k] * n * 120;
    }
    return s;
}

TEST(UmiBigData, SingleReadFactorFollowsThePcrCycleBounds)
{
    // The ratio u1 / u2 is held between 5 and 50 before it sets out[1]: 80 is cut to 50, giving
    // 5e-3, and 2 is raised to 5, giving 5e-4. Ratio 10 is inside the bounds and gives 12/11 of
    // u1, about 1.09e-3.
    const struct {
        const char* name;
        const char* ub;
        double u1, u2;
        double expected; // out[1]
    } cases[] = {
        {"ratio 80 above the default 50", nullptr, 8e-3, 1e-4, 50 * 1e-4},
        {"ratio 80 with pcr_cycle_ub 50", "50", 8e-3, 1e-4, 50 * 1e-4},
        {"ratio 80 with pcr_cycle_ub 20", "20", 8e-3, 1e-4, 20 * 1e-4},
        {"ratio 10 inside the bounds", nullptr, 1e-3, 1e-4, 1e-3 * (1 + 1.0 / 11)},
        {"ratio 2 below the default 5", nullptr, 2e-4, 1e-4, 5 * 1e-4},
    };
    for (const auto& c : cases) {
        if (c.ub) setenv("pcr_cycle_ub", c.ub, 1);
        // The reload takes in the changed variable, so it must follow setenv. It runs again after
        // unsetenv, or the bound of one case would carry over into later tests.
        reloadBigDataEnvironment();
        double out[8];
        calc_mu_base({deepSite(c.u1, c.u2)}, out, 200, false, false, 0.95);
        unsetenv("pcr_cycle_ub");
        reloadBigDataEnvironment();
        EXPECT_NEAR(out[1], c.expected, c.expected * 1e-3) << c.name;
        EXPECT_NEAR(out[2], c.u2, c.u2 * 1e-3) << c.name;
        // No family here has three disagreeing reads, so the third factor stays zero.
        EXPECT_EQ(out[3], 0) << c.name;
    }
}

TEST(UmiBigData, TooFewFamiliesLeaveNoEstimate)
{
    double out[8];
    calc_mu_base({deepSite(1e-3, 1e-4, 1000)}, out, 200, false, false, 0.95);
    // With 1000 families per size the first factor is NaN while the others are 0, so a caller must
    // test for both.
    EXPECT_TRUE(std::isnan(out[1]));
    for (int g = 2; g < 8; ++g) EXPECT_EQ(out[g], 0) << g;
    // The preset 0.5 shows that a refused model leaves mu untouched.
    std::vector<double> mu = {0.5};
    EXPECT_FALSE(create_mu_model(out, nullptr, mu, false));
    EXPECT_EQ(mu, std::vector<double>{0.5});
    const std::vector<double> borrowed = {1, 0.5};
    EXPECT_FALSE(create_mu_model(out, &borrowed, mu, false)); // NaN scale refused
    const double zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(create_mu_model(zero, &borrowed, mu, false));
    // Borrowed factors are scaled by out[1]: 2e-3 x {1, 0.5} gives {2e-3, 1e-3}. A NaN or zero
    // scale would spoil every rate, which is why the calls above are refused.
    const double good[8] = {0, 2e-3, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(create_mu_model(good, &borrowed, mu, false));
    EXPECT_EQ(mu, (std::vector<double>{2e-3, 1e-3}));
}

TEST(UmiBigData, MuModelKeepsMeasuredValuesAndExtendsByTheFittedDecay)
{
    // Entry out[l] becomes mu[l - 1], and out[0] is not used. The measured part ends where the
    // values stop falling, as at 3e-4 after 2e-4, or drop under the cutoff, which 5e-6 does and
    // 1.25e-5 does not.
    const struct {
        const char* name;
        double out[8];
        size_t measured; // leading entries equal to out
    } cases[] = {
        {"decreasing everywhere", {0, 1e-3, 4e-4, 2e-4, 1e-4, 5e-5, 2.5e-5, 1.25e-5}, 7},
        {"tail below the cutoff", {0, 1e-3, 4e-4, 2e-4, 1e-4, 5e-5, 5e-6, 1e-6}, 5},
        {"short chain", {0, 1e-3, 4e-4, 2e-4, 3e-4, 0, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        std::vector<double> mu;
        ASSERT_TRUE(create_mu_model(c.out, nullptr, mu, false)) << c.name;
        ASSERT_GE(mu.size(), c.measured) << c.name;
        for (size_t l = 1; l <= c.measured; ++l) EXPECT_EQ(mu[l - 1], c.out[l]) << c.name << " " << l;
        EXPECT_LE(mu.size(), 63u) << c.name;
        EXPECT_GE(mu.back(), 1e-20) << c.name;
        // The comparison starts between the first two fitted entries; the step from the last
        // measured value to the fit is not checked.
        for (size_t l = c.measured + 1; l < mu.size(); ++l) EXPECT_LT(mu[l], mu[l - 1]) << c.name << " " << l;
    }
    // A slow decay runs to 63 entries.
    const double slow[8] = {0, 1e-3, 9e-4, 8.1e-4, 7.29e-4, 6.56e-4, 5.9e-4, 5.31e-4};
    // Steps of about 0.9 leave roughly 1.5e-6 after 62 steps, far above the 1e-20 floor, so the
    // length limit ends this model.
    std::vector<double> mu;
    ASSERT_TRUE(create_mu_model(slow, nullptr, mu, false));
    EXPECT_EQ(mu.size(), 63u);
}

// A table of one prepared site holding the summary's families.
LocusAlleleCount tableOf(const SiteSummary& s, int32_t indelMajor = 2)
{
    LocusAlleleCount t({{0, 100, 101}});
    AlleleCount& site = *t.find(0, 100);
    prepareAlleleSite(site, 0, indelMajor);
    for (int n = 2; n <= 8; ++n) {
        site.base.counts[n - 1] = int32_t(s.F[n]);
        site.indel.counts[n - 1] = int32_t(s.F[n]);
        for (int k = 0; k <= n; ++k) {
            site.base.cells[size_t(familyCell(n, k))] = {int32_t(s.C[n][k]), int32_t(s.S[n][k])};
            site.indel.cells[size_t(familyCell(n, k))] = int32_t(s.C[n][k]);
        }
    }
    site.base.depth = site.indel.depth = 1000000;
    // Deletions and insertions at 300 to 100 give the shares 0.75 and 0.25 that the training test
    // expects.
    site.indel.sum = 300;
    site.indel.extra = 100;
    return t;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // caller loads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(UmiBigData, TrainSaveLoadSave)
{
    TempDir dir;
    const UMIParam param;
    const LocusAlleleCount table = tableOf(deepSite(1e-3, 1e-4));

    UMIBaseErrorModelByBigData base(param);
    EXPECT_TRUE(base.empty());
    base.save(dir.file("untrained.model"));
    // Saving an untrained model creates no file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("untrained.model")));
    ASSERT_TRUE(base.train(table));
    ASSERT_NE(base.treeModel(), nullptr);
    EXPECT_EQ(base.errorModel(5, 1), base.treeModel());
    EXPECT_NEAR(base.mu[0], 1e-3 * (1 + 1.0 / 11), 1e-5);

    UMIIndelErrorModelByBigData indel(param);
    ASSERT_TRUE(indel.train(table));
    const auto& v = indel.treeModel()->mu();
    const size_t m = indel.mu.size();
    // The rates form two blocks of m + 1 values, deletions first, each ending in the length factor
    // 0.1. Each further base has a tenth of the rate, so the sum over all lengths is v x (1 + 0.1
    // + 0.01 + ...) = v / 0.9.
    ASSERT_EQ(v.size(), 2 * m + 2);
    EXPECT_EQ(v[m], 0.1);
    EXPECT_EQ(v[2 * m + 1], 0.1);
    // Over all lengths the rates add up to mu x the deletion and insertion shares.
    EXPECT_NEAR(v[0] / 0.9, indel.mu[0] * 0.75, 1e-12);
    EXPECT_NEAR(v[m + 1] / 0.9, indel.mu[0] * 0.25, 1e-12);

    for (UMIErrorModel* model : std::initializer_list<UMIErrorModel*>{&base, &indel}) {
        SCOPED_TRACE(model->name());
        const std::string first = dir.file("first.model"), second = dir.file("second.model");
        model->save(first);
        // No model type is passed in, so the loader has to choose the class from the name in the
        // file.
        auto loaded = loadErrorModel(param, first);
        EXPECT_EQ(loaded->name(), model->name());
        loaded->save(second);
        const std::string bytes = slurp(first);
        EXPECT_EQ(slurp(second), bytes);
        const std::string bad = dir.file("bad.model");
        // Every proper prefix must be refused, from the empty file up to one missing byte,
        // whichever field the cut falls in.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            spit(bad, bytes.substr(0, cut));
            EXPECT_THROW(loadErrorModel(param, bad), InvalidArgument) << cut;
        }
        // The payload's first count: base count, or indel L and count.
        const size_t countAt = 4 + model->name().size() + 1 + (model == &indel ? 4 : 0);
        for (int32_t count : {0, -1, 3, 1 << 30}) {
            std::string corrupt = bytes;
            // Four bytes precede the name and one follows it. If the file layout changes, countAt
            // must change too, or this overwrites another field.
            std::memcpy(corrupt.data() + countAt, &count, 4);
            spit(bad, corrupt);
            EXPECT_THROW(
                {
                    try {
                        loadErrorModel(param, bad);
                    } catch (const InvalidArgument& e) {
                        // The message is checked here and the exception rethrown, because the
                        // outer macro must still see it.
                        EXPECT_NE(std::string(e.what()).find("Failed to load model file"), std::string::npos);
                        throw;
                    }
                },
                InvalidArgument)
                << count;
        }
    }
}

TEST(UmiBigData, NoUsableSitesNoModel)
{
    const UMIParam param;
    UMIBaseErrorModelByBigData base(param);
    // The rates are those of the training test, but 1000 families per size are too few for a first
    // factor.
    EXPECT_FALSE(base.train(tableOf(deepSite(1e-3, 1e-4, 1000))));
    // A failed training leaves the model in its untrained state.
    EXPECT_TRUE(base.empty());
    UMIIndelErrorModelByBigData indel(param);
    EXPECT_FALSE(indel.train(tableOf(deepSite(1e-3, 1e-4), 0))); // no site with the no-indel major
}

} // namespace
