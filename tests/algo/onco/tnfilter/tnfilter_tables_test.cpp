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

// One input file with what must come of it. With error set, the read must throw and expected is
// not looked at. With error null, the returned map must equal expected, which pairs sample names
// with their contamination and leaves out the error column.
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
            // The temporary path is not known when the cases are written, so the fixed start of
            // the message and the path are checked apart.
            EXPECT_THAT(e.what(), StartsWith(c.error));
            EXPECT_THAT(e.what(), HasSubstr(path));
        }
        return;
    }
    // Map equality compares the doubles exactly, so 0.02 in the file must be read as the very
    // double that the literal 0.02 gives in the code.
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

// A plain test under the name of the parameterized suite. The two do not collide, since the
// instantiated one is registered as Cases/ContaminationTable.
TEST(ContaminationTable, MissingFile)
{
    try {
        readContaminationTable("/nonexistent/c.tsv");
        FAIL();
    } catch (const InvalidArgument& e) {
        // The path is fixed here, so the whole message can be compared, down to the system's text
        // for a missing file. The handler takes InvalidArgument, where the cases above take
        // Exception, so the type is checked too.
        EXPECT_STREQ(e.what(),
                     "ContaminationTNFilter: cannot open contamination file /nonexistent/c.tsv, No such file or directory");
    }
}

// One segmentation file with the number of segments it must give, or the message it must fail
// with. The path stands in the middle of the message, so the text before it goes in error and the
// text behind it in after. The count of a failing case is not looked at.
struct SegmentCase {
    const char* name;
    std::string text;
    size_t count;
    const char* error = nullptr;
    const char* after = ""; // what the message says after the path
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
            // A match of the start, so after may stop early: ColumnLineShort ends at "holds 3
            // fields", and a case that leaves after empty is checked up to the path.
            EXPECT_THAT(e.what(), StartsWith(std::string(c.error) + path + c.after));
        }
        return;
    }
    // The number of segments is all that is compared here; FieldsOfASegment checks what they hold.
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
                                  "GermlineTNFilter: Incomplete line in segmentation table file ",
                                  ": line 2 holds 3 fields, a segment needs 4 (contig, start, end, "
                                  "minor_allele_fraction)"},
                      SegmentCase{"ColumnLineShort", kMeta + "contig\tstart\tend\nchr1\t1\t1000\t0.45\n", 0,
                                  "GermlineTNFilter: Incomplete line in segmentation table file ",
                                  ": line 2 holds 3 fields"},
                      SegmentCase{"EmptyLine", kMeta + "\n", 0,
                                  "GermlineTNFilter: Incomplete line in segmentation table file ",
                                  ": line 2 holds 1 field, a segment needs 4"},
                      SegmentCase{"CarriageReturnInSample", "#<METADATA>SAMPLE=TUMOR\r\n", 0,
                                  "GermlineTNFilter: sample name in segmentation table file ",
                                  " does not match tumor sample name. Line 1 names \"TUMOR\\r\", the tumor sample "
                                  "is \"TUMOR\""},
                      SegmentCase{"OtherSample", "#<METADATA>SAMPLE=NORMAL\n", 0,
                                  "GermlineTNFilter: sample name in segmentation table file ",
                                  " does not match tumor sample name. Line 1 names \"NORMAL\", the tumor sample "
                                  "is \"TUMOR\""},
                      SegmentCase{"BadNumber", kMeta + "chr1\tone\t1000\t0.45\n", 0,
                                  "GermlineTNFilter: invalid start \"one\" at line 2 of segmentation table file ",
                                  ": not a position from 1 on"},
                      // Values out of range, the segment's own order and
                      // the order of segments.
                      SegmentCase{"FractionsAtTheBounds", kMeta + "chr1\t1\t10\t0\nchr1\t11\t11\t0.5\n", 2},
                      SegmentCase{"FractionAboveHalf", kMeta + "chr1\t1\t1000\t7\n", 0,
                                  "GermlineTNFilter: invalid minor allele fraction \"7\" at line 2 of segmentation "
                                  "table file ",
                                  ": not a number in [0, 0.5]"},
                      SegmentCase{"FractionJustAboveHalf", kMeta + "chr1\t1\t1000\t0.5000001\n", 0,
                                  "GermlineTNFilter: invalid minor allele fraction \"0.5000001\" at line 2 of "
                                  "segmentation table file ",
                                  ": not a number in [0, 0.5]"},
                      SegmentCase{"FractionNegative", kMeta + "chr1\t1\t1000\t-0.1\n", 0,
                                  "GermlineTNFilter: invalid minor allele fraction \"-0.1\" at line 2 of "
                                  "segmentation table file ",
                                  ": not a number in [0, 0.5]"},
                      SegmentCase{"FractionNan", kMeta + "chr1\t1\t1000\tnan\n", 0,
                                  "GermlineTNFilter: invalid minor allele fraction \"nan\" at line 2 of "
                                  "segmentation table file "},
                      SegmentCase{"StartZero", kMeta + "chr1\t0\t1000\t0.2\n", 0,
                                  "GermlineTNFilter: invalid start \"0\" at line 2 of segmentation table file ",
                                  ": not a position from 1 on"},
                      SegmentCase{"EndNegative", kMeta + "chr1\t1\t-5\t0.2\n", 0,
                                  "GermlineTNFilter: invalid end \"-5\" at line 2 of segmentation table file "},
                      SegmentCase{"StartAfterEnd", kMeta + "chr1\t500\t100\t0.2\n", 0,
                                  "GermlineTNFilter: segment at line 2 of segmentation table file ",
                                  " starts at 500, after its end 100"},
                      SegmentCase{"InOrder",
                                  kMeta + "chr2\t5\t5\t0.1\nchr2\t6\t90\t0.2\nchr1\t1\t10\t0.3\n", 3},
                      SegmentCase{"OutOfOrder", kMeta + "chr1\t900\t2000\t0.3\nchr1\t1\t1000\t0.2\n", 0,
                                  "GermlineTNFilter: segment at line 3 of segmentation table file ",
                                  " is out of order: chr1:1-1000 does not start after chr1:900-2000 of line 2"},
                      SegmentCase{"Overlapping", kMeta + "chr1\t1\t1000\t0.2\nchr1\t1000\t2000\t0.3\n", 0,
                                  "GermlineTNFilter: segment at line 3 of segmentation table file ",
                                  " is out of order: chr1:1000-2000 does not start after chr1:1-1000 of line 2"},
                      SegmentCase{"ContigComesBack",
                                  kMeta + "chr1\t1\t10\t0.2\nchr1\t20\t30\t0.2\nchr2\t1\t10\t0.2\n"
                                          "chr1\t40\t50\t0.2\n",
                                  0, "GermlineTNFilter: segment at line 5 of segmentation table file ",
                                  " is out of order: the segments of contig chr1 ended at line 3"}),
    [](const auto& info) { return info.param.name; });

TEST(SegmentationTable, FieldsOfASegment)
{
    testutil::TempDir dir("pel_tnf_tables");
    const std::string path = dir.file("s.tsv");
    testutil::writeFile(path, kMeta + "chr1\t1\t1000\t0.45\n" + std::string(1500, 'c') + "\t20\t30\t0.2\n");
    const std::vector<TumorSegment> s = readSegmentationTable(path, "TUMOR");
    // Fatal, because the checks below index both segments.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].contig, "chr1");
    // The file counts positions from 1 with the end included, the segment from 0 with the end
    // excluded. So the start drops by one and the end keeps its number: 1-1000 becomes 0 and 1000,
    // and the start 20 becomes 19.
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
    // The first line is passed over whatever it holds: its value 1 would otherwise be the first
    // one for callable, but the result is 250. From the second line on, the text up to the first
    // tab is the key and the rest is the value, later tabs included.
    testutil::writeFile(path, "callable\t1\nnotab\ncallable\t250\ncallable\t300\nother\ta\tb\n" +
                                  std::string(400, 'x') + "\tlong\n");
    const auto stats = readCallerStats(path, "TNfilter");
    EXPECT_EQ(stats.at("callable"), "250");
    EXPECT_EQ(stats.at("other"), "a\tb");
    EXPECT_EQ(stats.at(std::string(400, 'x')), "long");
    // The keys are callable, other and the one of 400 characters. The line without a tab adds no
    // entry, and the second callable value adds none either.
    EXPECT_EQ(stats.size(), 3u);
    try {
        readCallerStats(dir.file("none"), "TNfilter");
        FAIL();
    } catch (const InvalidArgument& e) {
        // The message opens with the name passed as the second argument, so the same reader can
        // report on behalf of different tools.
        EXPECT_EQ(std::string(e.what()), "TNfilter: cannot open file " + dir.file("none") + ", No such file or directory");
    }
}

} // namespace
