// Pileup files: means over windows, the two-sample window and its ratio,
// and the files that cannot be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/detect/CoveragePileup.h"
#include "base/Error.h"

namespace {

using namespace sv;

// Depth p at position p, for positions 1..n.
void writeBpu(const std::string& path, uint32_t n)
{
    std::vector<uint32_t> v(n);
    for (uint32_t p = 1; p <= n; ++p) v[p - 1] = p;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(n * 4));
}

// Mean of p over positions max(lo, 1) .. min(hi - 1, n), divided by the
// width that lies from position 1 on.
double expectedMean(uint32_t lo, uint32_t hi, uint32_t n)
{
    lo = std::max(lo, 1u);
    if (lo >= hi) return 0;
    double sum = 0;
    for (uint32_t p = lo; p < hi && p <= n; ++p) sum += p;
    return sum / (hi - lo);
}

class SvCoverage : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        tumor_ = dir_.path() + "/tumor";
        normal_ = dir_.path() + "/normal";
        writeBpu(tumor_ + "_chr1.bpu", 500);
    }
    testutil::TempDir dir_{"pel_sv_cov"};
    std::string tumor_, normal_;
};

TEST_F(SvCoverage, Means)
{
    CoverageFileCache cache;
    struct Case {
        uint32_t lo, hi;
    };
    const Case cases[] = {
        {100, 100}, // lo = hi
        {200, 150}, // lo > hi
        {100, 200}, {1, 2}, {0, 60}, // position 0 is off the contig
        {450, 550}, // past the end: divided by the full width
        {500, 501}, // the last stored value
        {501, 600}, {600, 700},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(meanCoverage(cache, tumor_, c.lo, c.hi, "chr1"), expectedMean(c.lo, c.hi, 500), 1e-3)
            << c.lo << "-" << c.hi;
    // The standard window of position 10 reaches before the contig.
    const auto [a, b] = standardWindow(10);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 60u);
    EXPECT_FLOAT_EQ(meanCoverage(cache, tumor_, a, b, "chr1"), 30.0f); // 1..59
    EXPECT_EQ(standardWindow(51), std::make_pair(1u, 101u));
    EXPECT_EQ(cache.entries().size(), 1u);
}

TEST_F(SvCoverage, Windows)
{
    std::vector<CoverageFileCache> caches(2);
    const std::vector<std::string> names = {normal_, tumor_};
    testing::internal::CaptureStderr();
    std::vector<float> w = coverageWindow(caches, names, 200, 100, "chr1", "=");
    const std::string log = testing::internal::GetCapturedStderr();
    // A missing normal reads as 0 and is reported once with its path.
    EXPECT_NE(log.find(normal_ + "_chr1.bpu"), std::string::npos) << log;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[1], 149.5f);
    EXPECT_TRUE(std::isinf(coverageRatio(w)));
    testing::internal::CaptureStderr();
    w = coverageWindow(caches, names, 600, 700, "chr1", "chr1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::isnan(coverageRatio(w))); // 0 / 0

    // Another contig: not measured, no file touched.
    w = coverageWindow(caches, names, 100, 200, "chr1", "chr2");
    EXPECT_EQ(w, std::vector<float>({-1.0f, -1.0f}));
    EXPECT_EQ(caches[1].entries().size(), 1u);
    EXPECT_EQ(coverageRatio({2.0f}), -1.0f);
    EXPECT_EQ(coverageRatio({2.0f, 3.0f}), 1.5f);
    EXPECT_EQ(coverageFilePath("sv_normal_pileup", "7"), "sv_normal_pileup_7.bpu");
}

TEST_F(SvCoverage, BadFiles)
{
    // Cut after it was opened: the read comes up short.
    CoverageFileCache cache;
    EXPECT_EQ(coverageFile(cache, tumor_, "chr1").size, 2000);
    ASSERT_EQ(::truncate((tumor_ + "_chr1.bpu").c_str(), 400), 0);
    try {
        meanCoverage(cache, tumor_, 50, 150, "chr1");
        ADD_FAILURE() << "read a truncated file";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to read coverage file " + tumor_ + "_chr1.bpu, corrupted/truncated file at offset 400\n");
    }

    std::ofstream(tumor_ + "_odd.bpu", std::ios::binary) << "abcdef";
    CoverageFileCache other;
    try {
        coverageFile(other, tumor_, "odd");
        ADD_FAILURE() << "opened a file of 6 bytes";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(tumor_ + "_odd.bpu"), std::string::npos) << e.what();
    }
}

} // namespace
