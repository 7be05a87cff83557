// The het pileup files both ways (header only in the normal file, 1-based
// positions, comment and header lines, ill-formed lines, long lines, sites
// without reads), the contig ordering of the site list, and the normal
// sample's heterozygosity test. Fixtures: small text files written here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/HetSite.h"
#include "algo/cnv/revuv/REvuv.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

class HetFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pel_het_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name, const std::string& text) const
    {
        testutil::writeFile(dir_ + "/" + name, text);
        return dir_ + "/" + name;
    }
    size_t listing() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    std::string dir_;
};

const std::vector<HetSite> kSites = {
    {"chr2", 0, 10, 12}, {"chr2", 99, 3, 0}, {"chr10", 5, 0, 7}, {"chr1", 4294967294u, 8, 9}};

TEST_F(HetFiles, WrittenAndReadBack)
{
    const std::string normal = dir_ + "/out_normal.het", tumor = dir_ + "/out_tumor.het";
    HetPileupWriter(normal, HetPileupWriter::Sample::kNormal).writeAndClose(kSites, "REvuv");
    HetPileupWriter(tumor, HetPileupWriter::Sample::kTumor).writeAndClose(kSites, "REvuv");
    const std::string body = "chr2\t1\t10\t12\nchr2\t100\t3\t0\nchr10\t6\t0\t7\nchr1\t4294967295\t8\t9\n";
    EXPECT_EQ(testutil::readFile(normal), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n" + body);
    EXPECT_EQ(testutil::readFile(tumor), body);
    EXPECT_EQ(readHetPileups(normal), kSites);
    EXPECT_EQ(readHetPileups(tumor), kSites);
    EXPECT_EQ(listing(), 2u);
}

TEST_F(HetFiles, WriterLeavesNothingWhenDropped)
{
    {
        HetPileupWriter w(dir_ + "/a_tumor.het", HetPileupWriter::Sample::kTumor);
    }
    EXPECT_EQ(listing(), 0u);
    try {
        HetPileupWriter w(dir_ + "/no/such/a_normal.het", HetPileupWriter::Sample::kNormal);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create normal pileup output file " + dir_ + "/no/such/a_normal.het");
    }
    try {
        HetPileupWriter w(dir_ + "/no/such/a_tumor.het", HetPileupWriter::Sample::kTumor);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create tumor pileup output file " + dir_ + "/no/such/a_tumor.het");
    }
}

TEST_F(HetFiles, ReaderCases)
{
    const std::string longContig(1500, 'c');
    struct Case {
        const char* what;
        std::string text;
        std::vector<HetSite> sites;
    };
    const std::vector<Case> cases = {
        {"comments and a header", "# made by hand\nCONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nc\t1\t2\t3\n#x\n",
         {{"c", 0, 2, 3}}},
        {"five and more fields", "c\t7\t2\t3\textra\nc\t8\t4\t5\ta\tb\n", {{"c", 6, 2, 3}, {"c", 7, 4, 5}}},
        {"position 1, no final line feed", "c\t1\t1\t1", {{"c", 0, 1, 1}}},
        {"sites without reads left out", "c\t1\t0\t0\nc\t2\t0\t1\nc\t3\t0\t0\n", {{"c", 1, 0, 1}}},
        {"a line longer than 1000 bytes is one line", longContig + "\t12\t3\t4\n", {{longContig, 11, 3, 4}}},
        {"hexadecimal position", "c\t0x10\t1\t2\n", {{"c", 15, 1, 2}}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readHetPileups(file("in.het", c.text)), c.sites);
    }
}

TEST_F(HetFiles, ReaderFailures)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string path = dir_ + "/in.het";
    const std::string kCount = "not a whole number from 0 to 2147483647.";
    const std::vector<Case> cases = {
        {"c\t1\t2\t3\n\nc\t2\t2\t3\n", "Ill-formed tumor pileup file."},
        {"c\t1\t2\n", "Ill-formed tumor pileup file."},
        {"c\t1\t2\t3\nc\tx12\t2\t3\n", "Invalid position 'x12' in pileup file " + path + " at line 2: not a 1-based number."},
        {"c\t0\t2\t3\n", "Invalid position '0' in pileup file " + path + " at line 1: not a 1-based number."},
        {"c\t-4\t2\t3\n", "Invalid position '-4' in pileup file " + path + " at line 1: not a 1-based number."},
        {"c\t4294967297\t2\t3\n",
         "Invalid position '4294967297' in pileup file " + path + " at line 1: not a 1-based number."},
        // Counts are whole numbers like positions: a count read as 0 would
        // change the model.
        {"c\t1\t2\t3\nc\t2\t-1\t3\n", "Invalid count '-1' in pileup file " + path + " at line 2: " + kCount},
        {"c\t1\t2\t-7x\n", "Invalid count '-7x' in pileup file " + path + " at line 1: " + kCount},
        {"c\t1\tx\t3\n", "Invalid count 'x' in pileup file " + path + " at line 1: " + kCount},
        {"c\t2\t5x\t1\n", "Invalid count '5x' in pileup file " + path + " at line 1: " + kCount},
        {"c\t2\t5\t\n", "Invalid count '' in pileup file " + path + " at line 1: " + kCount},
        {"c\t2\t5\t2147483648\n", "Invalid count '2147483648' in pileup file " + path + " at line 1: " + kCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        file("in.het", c.text);
        try {
            readHetPileups(path);
            ADD_FAILURE() << "read";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readHetPileups(dir_ + "/missing.het"), InvalidArgument);
    try {
        readHetPileups(dir_ + "/missing.het");
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open tumor pileup file.");
    }
}

TEST(HetSiteOrder, ContigsInByteOrderEachContigWhole)
{
    auto sorted = [](std::vector<HetSite> input) {
        AllelicFraction af;
        af.inputSites = std::move(input);
        af.sortSitesByContig();
        return af.sites;
    };
    const std::vector<HetSite> one = {{"chr2", 5, 1, 1}, {"chr2", 3, 1, 1}, {"chr10", 9, 1, 1}, {"chr1", 2, 1, 1},
                                      {"chr1", 1, 1, 1}};
    EXPECT_EQ(sorted(one), (std::vector<HetSite>{{"chr1", 2, 1, 1}, {"chr1", 1, 1, 1}, {"chr10", 9, 1, 1},
                                                  {"chr2", 5, 1, 1}, {"chr2", 3, 1, 1}}));
    // A contig in two runs: every site once, the runs in input order.
    const std::vector<HetSite> two = {{"b", 1, 1, 1}, {"a", 1, 1, 1}, {"b", 7, 1, 1}, {"a", 0, 1, 1}, {"b", 2, 1, 1}};
    EXPECT_EQ(sorted(two), (std::vector<HetSite>{{"a", 1, 1, 1}, {"a", 0, 1, 1}, {"b", 1, 1, 1},
                                                  {"b", 7, 1, 1}, {"b", 2, 1, 1}}));
    EXPECT_TRUE(sorted({}).empty());
    // The run names of the input, and sorted.
    AllelicFraction af;
    af.inputSites = two;
    af.sortSitesByContig();
    EXPECT_EQ(af.runNames, (std::vector<std::string>{"b", "a", "b", "a", "b"}));
    EXPECT_EQ(af.sortedRunNames, (std::vector<std::string>{"a", "a", "b", "b", "b"}));
}

// Counters A, C, G, T, N.
TEST(NormalHetCounts, Cases)
{
    struct Case {
        const char* what;
        BaseCounts counts;
        char ref;
        int32_t minRawReads;
        double pThresh;
        std::pair<int32_t, int32_t> expected;
    };
    const Case cases[] = {
        {"10 A + 10 G", {10, 0, 10, 0, 0}, 'A', 15, 0.05, {10, 10}},
        {"19 A + 1 G: p about 4e-5", {19, 0, 1, 0, 0}, 'A', 15, 0.05, {0, 0}},
        {"20 A only", {20, 0, 0, 0, 0}, 'A', 15, 0.05, {0, 0}},
        {"x + N of 14", {7, 0, 7, 0, 0}, 'A', 15, 0.05, {0, 0}},
        {"x + N of 15 through N", {7, 0, 7, 0, 1}, 'A', 15, 0.05, {7, 7}},
        {"alternate counts every other base", {8, 4, 0, 6, 2}, 'A', 15, 0.05, {8, 10}},
        {"reference not the major allele", {3, 9, 0, 8, 0}, 'A', 15, 0.05, {3, 17}},
        {"N above the four bases", {3, 0, 3, 0, 20}, 'A', 15, 0.05, {0, 0}},
        {"N equal to the four bases", {3, 0, 3, 0, 6}, 'A', 1, 0.0, {0, 0}},
        {"nothing", {0, 0, 0, 0, 0}, 'A', 0, 0.05, {0, 0}},
        // 2 * F(10) over 20 trials is above 1.
        {"pThresh 1 still takes a balanced site", {10, 0, 10, 0, 0}, 'A', 15, 1.0, {10, 10}},
        {"pThresh 0 takes every tested site", {19, 0, 1, 0, 0}, 'A', 15, 0.0, {19, 1}},
        {"reference N", {10, 0, 10, 0, 0}, 'N', 15, 0.05, {0, 20}},
        // 2 * F(6) over 20 trials = 0.1153...; 2 * F(5) = 0.0414
        {"14 + 6 at 0.11", {14, 6, 0, 0, 0}, 'C', 15, 0.11, {6, 14}},
        {"14 + 6 at 0.12", {14, 6, 0, 0, 0}, 'C', 15, 0.12, {0, 0}},
        {"15 + 5 at 0.05", {15, 5, 0, 0, 0}, 'C', 15, 0.05, {0, 0}},
        {"15 + 5 at 0.04", {15, 5, 0, 0, 0}, 'C', 15, 0.04, {5, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(normalHetCounts(c.counts, c.ref, c.minRawReads, c.pThresh), c.expected);
    }
}

} // namespace
