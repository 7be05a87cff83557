// Annotation normalisation: training mean and sigma, rescaling, draws for
// missing values, outliers, the reorder and the two refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vqsr/Normalize.h"
#include "base/Error.h"
#include "base/JavaRandom.h"

namespace {

// Checks normalizeAnnotations(), which rescales each annotation by the mean and sigma of the
// training sites, fills in missing values, flags outliers and may reorder the annotations. The
// tests build sites with datum(), where NaN stands for a missing value, and take thresholds and
// the type text from settings(). The call changes its arguments in place: names, means, sigmas,
// values and missing bits share one column order afterwards. Random draws come from a seeded
// generator, so a second one with the same seed can predict them.
VariantDatum datum(std::vector<double> values, bool training)
{
    VariantDatum d;
    d.values = std::move(values);
    d.training = training;
    return d;
}

// The default threshold of 10 is far enough out that the small data sets below can be normalised
// without becoming outliers.
NormalizeSettings settings(double stdThresh = 10.0)
{
    NormalizeSettings s;
    s.variantTypeText = "SNP";
    s.stdThresh = stdThresh;
    return s;
}

TEST(Normalize, MeanSigmaAndRescaling)
{
    std::vector<VariantDatum> data = {datum({1}, true), datum({2}, true), datum({3}, true), datum({5}, false)};
    std::vector<std::string> names = {"QD"};
    std::vector<double> mean, sigma;
    JavaUtil::Random rng(1);
    normalizeAnnotations(data, names, mean, sigma, settings(), rng);
    // The squared distances of 1, 2 and 3 from their mean add up to 2 and are divided by n = 3,
    // not by n - 1. The site with value 5 takes no part in this, but it is rescaled too: (5 - 2) /
    // s.
    const double s = std::sqrt(2.0 / 3.0);
    EXPECT_DOUBLE_EQ(mean[0], 2.0);
    EXPECT_DOUBLE_EQ(sigma[0], s);
    EXPECT_DOUBLE_EQ(data[0].values[0], -1.0 / s);
    EXPECT_DOUBLE_EQ(data[3].values[0], 3.0 / s);
    EXPECT_EQ(names, std::vector<std::string>{"QD"});
    for (const VariantDatum& d : data) EXPECT_FALSE(d.outlier);
}

TEST(Normalize, MissingValuesAreLeftOutAndDrawnInAnnotationOrder)
{
    // Annotation 0: training 1, 3 (and a missing one); annotation 1: 10, 20.
    std::vector<VariantDatum> data = {datum({1, NAN}, true), datum({NAN, 10}, true), datum({3, 20}, true),
                                      datum({NAN, NAN}, false)};
    std::vector<std::string> names = {"A", "B"};
    std::vector<double> mean, sigma;
    JavaUtil::Random rng(7);
    // Every datum is a training site but the last: keys are defined for
    // both annotations; make them keep their order by equal distances.
    normalizeAnnotations(data, names, mean, sigma, settings(), rng);
    // Replays the draws with the same seed. A Gaussian is scaled by 0.1 and used directly as the
    // normalised value, without applying mean and sigma to it.
    JavaUtil::Random expect(7);
    // Annotation 0's missing values first (data 1 and 3), then annotation 1's (data 0 and 3).
    const double a1 = 0.1 * expect.nextGaussian(), a3 = 0.1 * expect.nextGaussian();
    // Declarators in one declaration are initialised from left to right, so these names receive
    // the draws in the order given above. Visiting site by site instead of annotation by
    // annotation would swap the values.
    const double b0 = 0.1 * expect.nextGaussian(), b3 = 0.1 * expect.nextGaussian();
    // The order may have changed; find the columns by name.
    const size_t ia = names[0] == "A" ? 0 : 1, ib = 1 - ia;
    EXPECT_DOUBLE_EQ(mean[ia], 2.0);
    EXPECT_DOUBLE_EQ(sigma[ia], 1.0);
    EXPECT_DOUBLE_EQ(mean[ib], 15.0);
    EXPECT_DOUBLE_EQ(sigma[ib], 5.0);
    EXPECT_DOUBLE_EQ(data[1].values[ia], a1);
    EXPECT_DOUBLE_EQ(data[3].values[ia], a3);
    EXPECT_DOUBLE_EQ(data[0].values[ib], b0);
    EXPECT_DOUBLE_EQ(data[3].values[ib], b3);
    // The bits stay set, in the new order.
    EXPECT_TRUE(data[1].missing.test(static_cast<uint32_t>(ia)));
    EXPECT_FALSE(data[1].missing.test(static_cast<uint32_t>(ib)));
    EXPECT_TRUE(data[0].missing.test(static_cast<uint32_t>(ib)));
    // A present value is rescaled as usual: (1 - 2) / 1 = -1.
    EXPECT_DOUBLE_EQ(data[0].values[ia], -1.0);
}

TEST(Normalize, OutliersBeyondTheThresholdOnly)
{
    // Training -1, 1: mean 0, sigma 1, so values stay as they are.
    std::vector<VariantDatum> data = {datum({-1, 0}, true), datum({1, 0.5}, true), datum({0, 10.5}, false),
                                      datum({10.0, 0}, false), datum({-10.5, 0}, true)};
    data[0].values[1] = -0.5;
    std::vector<std::string> names = {"A", "FS"};
    std::vector<double> mean, sigma;
    JavaUtil::Random rng(3);
    // The training site at -10.5 shifts the first annotation: keep it simple
    // by checking with the normalised values themselves.
    normalizeAnnotations(data, names, mean, sigma, settings(10.0), rng);
    // The training values -1, 1 and -10.5 give the first annotation mean -3.5 and sigma about
    // 5.02, so 10.0 becomes about 2.7. In the second, sigma is about 0.41 and 10.5 becomes about
    // 25.7, so the third site is the one outlier. One annotation beyond the threshold is enough.
    for (const VariantDatum& d : data) {
        bool beyond = false;
        for (double v : d.values) beyond = beyond || std::fabs(v) > 10.0;
        EXPECT_EQ(d.outlier, beyond);
    }

    std::vector<VariantDatum> exact = {datum({-1}, true), datum({1}, true), datum({10.5}, false),
                                       datum({10.0}, false), datum({-10.0}, false)};
    std::vector<std::string> one = {"FS"};
    // With mean 0 and sigma 1 the values stay exact, which allows testing the limit itself: 10.0
    // and -10.0 are still inside, 10.5 is not.
    normalizeAnnotations(exact, one, mean, sigma, settings(10.0), rng);
    EXPECT_FALSE(exact[0].outlier);
    EXPECT_TRUE(exact[2].outlier);
    EXPECT_FALSE(exact[3].outlier);
    EXPECT_FALSE(exact[4].outlier);
}

TEST(Normalize, ReorderByDistanceOfTheOtherSites)
{
    // B: training mean 0.2, sigma 0.1, other site at -1.5 normalised: key -1.7.
    // A: training mean 50, sigma 1, other site at 0.3 normalised: key -49.7.
    std::vector<VariantDatum> data = {datum({0.1, 49}, true), datum({0.3, 51}, true), datum({0.05, 50.3}, false)};
    std::vector<std::string> names = {"B", "A"};
    std::vector<double> mean, sigma;
    JavaUtil::Random rng(5);
    normalizeAnnotations(data, names, mean, sigma, settings(), rng);
    // Keys sort ascending, so -49.7 puts A before B, and mean, sigma and the values must follow
    // the names.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_DOUBLE_EQ(mean[0], 50.0);
    // 0.1 and 0.3 have no exact binary form, hence a tolerance here and plain equality for the
    // whole numbers of A.
    EXPECT_NEAR(mean[1], 0.2, 1e-15);
    EXPECT_DOUBLE_EQ(sigma[0], 1.0);
    EXPECT_NEAR(data[2].values[0], 0.3, 1e-12);
    EXPECT_NEAR(data[2].values[1], -1.5, 1e-12);
    EXPECT_NEAR(-std::fabs(mean[0] - data[2].values[0]), -49.7, 1e-12);
    EXPECT_NEAR(-std::fabs(mean[1] - data[2].values[1]), -1.7, 1e-12);

    // Keys: numbers ascending, NaN after them, ties by index.
    struct Case {
        std::vector<double> keys;
        std::vector<uint32_t> order;
    };
    // NaN compares false with everything, so a plain less-than would not be a valid sort order;
    // the second and third cases cover this. In the fourth, -0.0 and 0.0 are equal and the index
    // decides.
    const Case cases[] = {
        {{-1.7, -49.7}, {1, 0}},
        {{NAN, NAN, NAN}, {0, 1, 2}},
        {{NAN, -1, NAN, -3}, {3, 1, 0, 2}},
        {{-2, -2, -5, -0.0, 0.0}, {2, 0, 1, 3, 4}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(annotationOrder(c.keys), c.order);

    // Every datum a training site: all keys NaN, the order stays.
    std::vector<VariantDatum> all = {datum({1, 5, 9}, true), datum({2, 7, 8}, true)};
    std::vector<std::string> three = {"C", "A", "B"};
    // There is no other site to measure a distance from. The names are not in alphabetical order,
    // so sorting by name would be noticed, and each column varies, since a constant one would be
    // refused.
    normalizeAnnotations(all, three, mean, sigma, settings(), rng);
    EXPECT_EQ(three, (std::vector<std::string>{"C", "A", "B"}));
}

TEST(Normalize, PermuteHelpers)
{
    std::vector<double> v = {10, 20, 30};
    // The order lists source positions: result[i] = old[order[i]], so {2, 0, 1} gives 30, 10, 20.
    // Reading it as target positions would give 20, 30, 10.
    permuteValues(v, {2, 0, 1});
    EXPECT_EQ(v, (std::vector<double>{30, 10, 20}));
    std::vector<std::string> s = {"a", "b", "c"};
    permuteNames(s, {1, 2, 0});
    EXPECT_EQ(s, (std::vector<std::string>{"b", "c", "a"}));
    BitVector bits;
    bits.resize(3, false);
    bits.set(0, true);
    permuteBits(bits, {2, 1, 0});
    EXPECT_FALSE(bits.test(0));
    EXPECT_TRUE(bits.test(2));
    BitVector wide;
    // 130 bits do not fit in two 64-bit words, so bit 129 has to travel between words. The count
    // of 1 shows that its old place was cleared.
    wide.resize(130, false);
    wide.set(129, true);
    std::vector<uint32_t> reverse(130);
    for (uint32_t i = 0; i < 130; ++i) reverse[i] = 129 - i;
    permuteBits(wide, reverse);
    EXPECT_TRUE(wide.test(0));
    EXPECT_EQ(wide.count(), 1u);
}

TEST(Normalize, RefusalsNameTheAnnotationWhateverItsLength)
{
    // Long enough to be cut short if the message were built in a small fixed buffer.
    const std::string longName(3000, 'X');
    struct Case {
        std::vector<VariantDatum> data;
        std::string name, type, message;
    };
    std::vector<Case> cases;
    // The value 3 for FS belongs to a site outside the training set, so it does not help: both
    // training sites lack FS.
    cases.push_back({{datum({1, NAN}, true), datum({3, NAN}, true), datum({2, 3}, false)}, "FS", "SNP",
                     "There is no training data for annotation FS for var_type SNP. Please remove FS from annotations\n"});
    // Equal training values mean sigma 0, and rescaling would divide by it. The spelling "var_tpe"
    // is part of the expected text.
    cases.push_back({{datum({1, 4}, true), datum({2, 4}, true)}, "FS", "indel",
                     "Training data is constant for annotation FS for var_tpe indel. Please remove FS from "
                     "annotations\n"});
    cases.push_back({{datum({1, NAN}, true), datum({3, NAN}, true), datum({2, 3}, false)}, longName, "BOTH",
                     "There is no training data for annotation " + longName + " for var_type BOTH. Please remove " +
                         longName + " from annotations\n"});
    for (Case& c : cases) {
        // QD has varying training values in each case, so the refusal must name the second
        // annotation.
        std::vector<std::string> names = {"QD", c.name};
        std::vector<double> mean, sigma;
        NormalizeSettings s = settings();
        s.variantTypeText = c.type;
        JavaUtil::Random rng(1);
        try {
            normalizeAnnotations(c.data, names, mean, sigma, s, rng);
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            // Compared as a boolean so that a failure prints 120 characters instead of several
            // thousand.
            EXPECT_TRUE(std::string(e.what()) == c.message) << std::string(e.what()).substr(0, 120);
        }
    }
}

} // namespace
