// The contamination and segmentation tables and the caller's statistics
// file, from small hand-written files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "algo/onco/tnfilter/TNFilterTables.h"
#include "base/Error.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ContaminationCase {
    const char* name;
    std::string text;
    std::map<std::string, double> expected;
    const char* error = nullptr; // start of the message when it must fail
};

class ContaminationTable : public ::testing::TestWithParam<ContaminationCase> {};

TEST_P(ContaminationTable, ReadsAsTheRulesSay)
{
    const ContaminationCase& c = GetParam();
    testutil::TempDir dir("pel_tnf_tables");
    const std::string path = dir.file("contamination.tsv");
    testutil::writeFile(path, c.text);
    if (c.error) {
        try {
            readContaminationTable(path);
            FAIL() << "no error";
        } catch (const Exception& e) {
            EXPECT_THAT(e.what(), StartsWith(c.error));
            EXPECT_THAT(e.what(), HasSubstr(path));
        }
        return;
    }
    EXPECT_EQ(readContaminationTable(path), c.expected);
}

const std::string kHead = "sample\tcontamination\terror\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ContaminationTable,
    ::testing::Values(
        ContaminationCase{"HeaderOnly", kHead, {}},
        ContaminationCase{"Empty", "", {}, "ContaminationTNFilter: Empty input contamination file "},
        // A column cut away (here or in the column line) would read as no
        // contamination, or as the error column.
        ContaminationCase{"NoErrorColumn", kHead + "T\t0.02\n", {},
                          "ContaminationTNFilter: missing column at line 2 of contamination file "},
        ContaminationCase{"SampleOnly", kHead + "T\t0.02\t0\nU\n", {},
                          "ContaminationTNFilter: missing column at line 3 of contamination file "},
        ContaminationCase{"ColumnLineShort", "sample\terror\nT\t0.001\n", {},
                          "ContaminationTNFilter: missing column at line 1 of contamination file "},
        ContaminationCase{"WithErrorColumn", kHead + "T\t0.02\t0.001\n", {{"T", 0.02}}},
        ContaminationCase{"FirstLineWins", kHead + "T\t0.02\t0\nT\t0.5\t0\n", {{"T", 0.02}}},
        ContaminationCase{"EmptyLineSkipped", kHead + "\nT\t0.1\t0\n", {{"T", 0.1}}},
        ContaminationCase{"LongSampleNameIsOneLine", kHead + std::string(400, 's') + "\t0.1\t0\n",
                          {{std::string(400, 's'), 0.1}}},
        ContaminationCase{"NotANumber", kHead + "T\tabc\t0\n", {},
                          "ContaminationTNFilter: invalid contamination \"abc\" at line 2 of contamination file "},
        ContaminationCase{"OutOfRange", kHead + "T\t1.5\t0\n", {},
                          "ContaminationTNFilter: invalid contamination \"1.5\" at line 2"}),
    [](const auto& info) { return info.param.name; });

TEST(ContaminationTable, MissingFile)
{
    try {
        readContaminationTable("/nonexistent/c.tsv");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(),
                     "ContaminationTNFilter: cannot open contamination file /nonexistent/c.tsv, No such file or directory");
    }
}

struct SegmentCase {
    const char* name;
    std::string text;
    size_t count;
    const char* error = nullptr;
};

class SegmentationTable : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentationTable, ReadsAsTheRulesSay)
{
    const SegmentCase& c = GetParam();
    testutil::TempDir dir("pel_tnf_tables");
    const std::string path = dir.file("segments.tsv");
    testutil::writeFile(path, c.text);
    if (c.error) {
        try {
            readSegmentationTable(path, "TUMOR");
            FAIL() << "no error";
        } catch (const Exception& e) {
            EXPECT_THAT(e.what(), StartsWith(std::string(c.error) + path));
        }
        return;
    }
    EXPECT_EQ(readSegmentationTable(path, "TUMOR").size(), c.count);
}

const std::string kMeta = "#<METADATA>SAMPLE=TUMOR\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentationTable,
    ::testing::Values(SegmentCase{"MetadataOnly", kMeta, 0},
                      SegmentCase{"NoMetadata", "contig\tstart\tend\tminor_allele_fraction\nchr1\t1\t1000\t0.45\n", 0,
                                  "GermlineTNFilter: Empty segmentation table file "},
                      SegmentCase{"Empty", "", 0, "GermlineTNFilter: Empty segmentation table file "},
                      SegmentCase{"HeaderAndTwo",
                                  kMeta + "contig\tstart\tend\tminor_allele_fraction\nchr1\t1\t1000\t0.45\n"
                                          "chr2\t5\t9\t0.1\textra\n",
                                  2},
                      SegmentCase{"ContigNameContainingContigIsData", kMeta + "mycontig_1\t1\t10\t0.3\n", 1},
                      SegmentCase{"ThreeFields", kMeta + "chr1\t1\t1000\n", 0,
                                  "GermlineTNFilter: Incomplete line in segmentation table file "},
                      SegmentCase{"ColumnLineShort", kMeta + "contig\tstart\tend\nchr1\t1\t1000\t0.45\n", 0,
                                  "GermlineTNFilter: Incomplete line in segmentation table file "},
                      SegmentCase{"EmptyLine", kMeta + "\n", 0,
                                  "GermlineTNFilter: Incomplete line in segmentation table file "},
                      SegmentCase{"CarriageReturnInSample", "#<METADATA>SAMPLE=TUMOR\r\n", 0,
                                  "GermlineTNFilter: sample name in segmentation table file "},
                      SegmentCase{"OtherSample", "#<METADATA>SAMPLE=NORMAL\n", 0,
                                  "GermlineTNFilter: sample name in segmentation table file "},
                      SegmentCase{"BadNumber", kMeta + "chr1\tone\t1000\t0.45\n", 0,
                                  "GermlineTNFilter: invalid start \"one\" at line 2 of segmentation table file "}),
    [](const auto& info) { return info.param.name; });

TEST(SegmentationTable, FieldsOfASegment)
{
    testutil::TempDir dir("pel_tnf_tables");
    const std::string path = dir.file("s.tsv");
    testutil::writeFile(path, kMeta + "chr1\t1\t1000\t0.45\n" + std::string(1500, 'c') + "\t20\t30\t0.2\n");
    const std::vector<TumorSegment> s = readSegmentationTable(path, "TUMOR");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].contig, "chr1");
    EXPECT_EQ(s[0].start, 0);
    EXPECT_EQ(s[0].end, 1000);
    EXPECT_EQ(s[0].minorAlleleFraction, 0.45);
    // A long line stays one segment.
    EXPECT_EQ(s[1].contig, std::string(1500, 'c'));
    EXPECT_EQ(s[1].start, 19);
}

TEST(CallerStats, FirstValueWinsAndTabsStayInValues)
{
    testutil::TempDir dir("pel_tnf_tables");
    const std::string path = dir.file("calls.vcf.stats");
    testutil::writeFile(path, "callable\t1\nnotab\ncallable\t250\ncallable\t300\nother\ta\tb\n" +
                                  std::string(400, 'x') + "\tlong\n");
    const auto stats = readCallerStats(path, "TNfilter");
    EXPECT_EQ(stats.at("callable"), "250");
    EXPECT_EQ(stats.at("other"), "a\tb");
    EXPECT_EQ(stats.at(std::string(400, 'x')), "long");
    EXPECT_EQ(stats.size(), 3u);
    try {
        readCallerStats(dir.file("none"), "TNfilter");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "TNfilter: cannot open file " + dir.file("none") + ", No such file or directory");
    }
}

} // namespace
