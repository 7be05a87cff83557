// The coverage table: its exact bytes, the round trip, the reader's cases
// and refusals, and the comparison of a target list with a table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/pon/CoverageTable.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

// The uneven spacing around the equals signs is part of the format, as the writer tests compare
// whole files byte for byte. On input the two lines are optional: several reader cases start
// straight at the column header.
const char* const kHead = "##fileFormat  = tsv\n##title= Read counts per target and sample\n";

TargetPtr target(const char* contig, int32_t start, uint32_t stop, const char* name)
{
    auto t = std::make_shared<Target>();
    t->contig = contig;
    t->start = start;
    t->stop = stop;
    t->name = name;
    return t;
}

// Gives each test a directory of its own while it runs. The process id in the name keeps parallel
// test processes apart; tests within one process reuse the name, which works because TearDown
// deletes the directory after each of them.
class CnvCoverageTable : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("pel_cnv_cov_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::string file(const char* name, const std::string& text) const
    {
        testutil::writeFile(path(name), text);
        return path(name);
    }
    fs::path dir_;
};

TEST_F(CnvCoverageTable, WritesTheFormatAndReadsItBack)
{
    // One value for each written form: zero, a whole number of seven digits, a fraction and an
    // exponent. The sample names S10 and S2 are deliberately not in sorted order, so the expected
    // header also shows that columns keep the matrix order.
    TargetWeightMatrix m(2, 2, {{0, 1234567}, {2.5, 1e-7}});
    m.targets = {target("c1", 0, 100, "T1"), target("c2", 7, 9, "T2|T3_0")};
    m.sampleNames = {"S10", "S2"};
    writeCoverageTable(m, path("t.tsv"));
    EXPECT_EQ(testutil::readFile(path("t.tsv")),
              std::string(kHead) + "contig\tstart\tstop\tname\tS10\tS2\nc1\t0\t100\tT1\t0\t1234567\n"
                                   "c2\t7\t9\tT2|T3_0\t2.5\t1e-07\n");
    auto back = readCoverageTable(path("t.tsv"), false, CoverageValues::kReadCounts);
    EXPECT_TRUE(back->fromCoverageFile);
    EXPECT_EQ(back->nRows, 2);
    EXPECT_EQ(back->sampleNames, m.sampleNames);
    // Exact equality of doubles holds because each of these four values has a short text that
    // parses back to the same number. A value such as 1/3, written as 0.333333, would not survive
    // the round trip.
    EXPECT_EQ(back->rows, m.rows) << "counts of seven digits keep every digit";
    // Compares the targets by content, since the reader builds Target objects of its own.
    EXPECT_TRUE(matchTargetList(*back, m.targets));
    EXPECT_EQ(back->targets[1]->start, 7);
    EXPECT_EQ(back->targets[1]->stop, 9u);

    // Without sample columns a row ends with a tab after the name.
    TargetWeightMatrix empty(1, 0);
    empty.targets = {target("c1", 1, 2, "T")};
    writeCoverageTable(empty, path("e.tsv"));
    // Only the data row has the trailing tab; the header ends right after "name". Such a table
    // cannot be read back, because the reader refuses a header of four columns.
    EXPECT_EQ(testutil::readFile(path("e.tsv")), std::string(kHead) + "contig\tstart\tstop\tname\nc1\t1\t2\tT\t\n");
}

TEST_F(CnvCoverageTable, ValueFormat)
{
    struct Case {
        double v;
        const char* text;
    };
    // Whole numbers keep all their digits, while other values get six significant digits. The two
    // rules part at seven digits: 1000000 stays "1000000", but 1234567.5 becomes "1.23457e+06".
    for (const Case& c : std::vector<Case>{{0, "0"}, {17, "17"}, {999999, "999999"}, {1000000, "1000000"},
                                           {123456789, "123456789"}, {0.5, "0.5"}, {1.0 / 3, "0.333333"},
                                           {-2, "-2"}, {1234567.5, "1.23457e+06"}}) {
        char buf[64];
        formatCoverageValue(c.v, buf);
        EXPECT_STREQ(buf, c.text) << c.v;
    }
}

TEST_F(CnvCoverageTable, ReaderCases)
{
    const std::string hdr = "contig\tstart\tstop\tname\tA\tB\n";
    // 0x10 is 16; extra fields ignored; a blank line after the header skipped.
    auto m = readCoverageTable(file("a.tsv", std::string(kHead) + hdr + "c1\t0x10\t20\tT1\t1\t2\textra\n"
                                                                         "\n"
                                                                         "  c1\t50\t60\tT3\t5\t6  \n"),
                               false, CoverageValues::kReadCounts);
    // Three lines follow the header, but the blank one yields no row. The last row also has spaces
    // at both ends, which must reach neither its contig nor its last value.
    ASSERT_EQ(m->nRows, 2);
    EXPECT_EQ(m->targets[0]->start, 16);
    EXPECT_EQ(m->targets[1]->name, "T3");
    EXPECT_EQ(m->rows[1], (std::vector<double>{5, 6}));

    // Log ratios (REvuv's tangent-normalised table) take any sign.
    auto one = readCoverageTable(file("b.tsv", hdr + "c1\t1\t20\tT1\t-1.5\t2\n"), true, CoverageValues::kLogRatios);
    // With the one-based flag set, only the start moves: 1 to 20 inclusive becomes start 0 and
    // stop 20, still 20 bases. The table above was read without the flag and kept its start of 16.
    EXPECT_EQ(one->targets[0]->start, 0) << "one-based starts";
    EXPECT_EQ(one->targets[0]->stop, 20u);
    EXPECT_EQ(one->rows[0], (std::vector<double>{-1.5, 2}));
}

TEST_F(CnvCoverageTable, ReaderRefusals)
{
    const std::string hdr = "contig\tstart\tstop\tname\tA\n";
    struct Case {
        std::string text;
        std::string message;
        CoverageValues values = CoverageValues::kReadCounts;
    };
    const std::vector<Case> cases = {
        {kHead, "Incorrect input target weights file. " + path("bad.tsv") + ": no data line."},
        {std::string(kHead) + hdr, "Incorrect input target weights file. " + path("bad.tsv") + ": no data line."},
        {"contig\tstart\tstop\tname\n", "Incomplete header in the input file. " + path("bad.tsv") +
                                              ": line 1: 4 columns; contig, start, stop and name are followed by "
                                              "a sample's."},
        {"c1\t1\t2\tT\t3\n" + hdr, "Ill-constructed input data file. " + path("bad.tsv") +
                                       ": line 1: a data line before the column header."},
        {"\n" + hdr + "c1\t1\t2\tT\t3\n", "Ill-constructed input data file. " + path("bad.tsv") + ": line 1"},
        // A read count is a number >= 0.
        {hdr + "c1\t1\t2\tT\t-5\n", "bad.tsv: line 2: invalid read count \"-5\": not a finite number >= 0"},
        {hdr + "c1\t1\t2\tT\t-0.001\n", "bad.tsv: line 2: invalid read count \"-0.001\""},
        {hdr + "c1\t1\t2\tT\tinf\n", "bad.tsv: line 2: invalid read count \"inf\""},
        {hdr + "c1\t1\t2\tT\tnan\n", "bad.tsv: line 2: invalid read count \"nan\""},
        // A log ratio takes any sign, but is a number.
        {hdr + "c1\t1\t2\tT\t-1.5\nc1\t3\t4\tU\tnan\n", "bad.tsv: line 3: invalid log ratio \"nan\": not a finite number",
         CoverageValues::kLogRatios},
        {hdr + "c1\t1\t2\tT\tinf\n", "bad.tsv: line 2: invalid log ratio \"inf\"", CoverageValues::kLogRatios},
        {hdr + "c1\t1\t2\tT\t-inf\n", "bad.tsv: line 2: invalid log ratio \"-inf\"", CoverageValues::kLogRatios},
        {hdr + "c1\t1\t2\tT\t3\n" + hdr, "line 3: a second column header"},
        {hdr + "c1\tx\t2\tT\t3\n", "line 2: invalid start \"x\""},
        {hdr + "c1\t1\t2\tT\t3q\n", "line 2: invalid value \"3q\""},
        // A row cut short, and two rows of one name, would change the counts.
        {hdr + "c1\t1\t2\tT\t3\nc1\t5\t9\tU\n", "bad.tsv: line 3: 4 fields where the column header has 5"},
        {hdr + "c1\t1\t2\tDUP\t3\nc2\t5\t9\tDUP\t4\n",
         "bad.tsv: line 3: Target name DUP is not unique. Line 2 names it too."},
    };
    for (const Case& c : cases) {
        const std::string p = file("bad.tsv", c.text);
        try {
            readCoverageTable(p, false, c.values);
            // Reached only if the reader accepts the bad text. The try block is used instead of
            // EXPECT_THROW so that the message can be checked as well.
            ADD_FAILURE() << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    try {
        readCoverageTable(path("nosuch.tsv"), false, CoverageValues::kReadCounts);
        ADD_FAILURE() << "read a missing file";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Incorrect input target weights file. " + path("nosuch.tsv") +
                                              ": cannot be opened, No such file or directory");
    }
}

TEST_F(CnvCoverageTable, UnwritablePathKeepsWhatIsThere)
{
    TargetWeightMatrix m(1, 1, {{3}});
    m.targets = {target("c1", 0, 5, "T")};
    m.sampleNames = {"S"};
    try {
        // The directory "nodir" does not exist and the writer must not create it, so opening fails
        // for any user, root included.
        writeCoverageTable(m, path("nodir/t.tsv"));
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file " + path("nodir/t.tsv") + ": "),
                  std::string::npos)
            << e.what();
    }
    // Root ignores directory permission bits, so the write would succeed and the expected
    // exception would not come.
    if (::geteuid() != 0) {
        const std::string keep = file("keep.tsv", "old\n");
        // Without write permission on the directory no entry can be added or replaced, yet an
        // existing file could still be overwritten in place. The expected exception therefore also
        // rules out a writer that truncates the old table directly.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(writeCoverageTable(m, keep), RuntimeError);
        // Must come before TearDown, which could not delete the file from a read-only directory.
        // EXPECT_THROW, unlike ASSERT_THROW, lets the test go on to this line after a failure.
        fs::permissions(dir_, fs::perms::owner_all);
        EXPECT_EQ(testutil::readFile(keep), "old\n");
    }
}

TEST_F(CnvCoverageTable, MatchTargetList)
{
    TargetWeightMatrix m(2, 1, {{1}, {2}});
    m.targets = {target("c1", 0, 10, "A"), target("c1", 20, 30, "B")};
    // The order of the list does not matter. The next three calls each change one field of B,
    // namely stop, contig and name, and the last drops B, so a mere subset of the table's targets
    // is no match.
    EXPECT_TRUE(matchTargetList(m, {target("c1", 20, 30, "B"), target("c1", 0, 10, "A")}));
    EXPECT_FALSE(matchTargetList(m, {target("c1", 20, 31, "B"), target("c1", 0, 10, "A")}));
    EXPECT_FALSE(matchTargetList(m, {target("c2", 20, 30, "B"), target("c1", 0, 10, "A")}));
    EXPECT_FALSE(matchTargetList(m, {target("c1", 20, 30, "C"), target("c1", 0, 10, "A")}));
    EXPECT_FALSE(matchTargetList(m, {target("c1", 0, 10, "A")}));
}

} // namespace
