// The panel text dumps: the Part's cases of the three writers as expected
// bytes, the nine files of a dump with the panel's numbers, and the
// failures.
//
// Data: hand-made matrices and targets; the panel of PanelFixture.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/pon/PanelText.h"
#include "base/Error.h"
#include "tests/algo/cnv/pon/PanelFixture.h"

namespace {

namespace fs = std::filesystem;

// The cases all write to the same m.txt, so each expected text also shows that a write replaces
// what the file held before.
TEST(PanelText, WritersAsThePartShowsThem)
{
    testutil::TempDir dir("pel_pontext");
    RowMajorMatrix m(2, 3, {1, 2, 3, 4, 5, 6});
    struct Case {
        std::string header;
        std::vector<std::string> labels;
        std::string bytes;
    };
    // An empty header gives no header line. An empty label, or an empty label list, drops the tab
    // along with the label: in the last case row 2 starts directly with 4, while row 1 keeps "a"
    // and its tab.
    const std::vector<Case> cases = {
        {"h", {"a", "b"}, "h\na\t1\t2\t3\nb\t4\t5\t6\n"},
        {"", {}, "1\t2\t3\n4\t5\t6\n"},
        {"", {"a", ""}, "a\t1\t2\t3\n4\t5\t6\n"},
    };
    for (const Case& c : cases) {
        writeMatrixText(m, dir.file("m.txt"), c.header, c.labels);
        EXPECT_EQ(testutil::readFile(dir.file("m.txt")), c.bytes) << c.header;
    }
    // The values are printed with six significant digits, so 1234567 comes back as 1.23457e+06 and
    // the last digit is lost.
    const double values[] = {0.1, 1234567, -2.5e-7, 3};
    writeValuesText(dir.file("v.txt"), values, 4);
    EXPECT_EQ(testutil::readFile(dir.file("v.txt")), "0.1\n1.23457e+06\n-2.5e-07\n3\n");
    // A count of zero or below still creates the file. The -1 is also the count the dump test sets
    // for a panel without singular values.
    for (int64_t count : {0, -1}) {
        writeValuesText(dir.file("none.txt"), values, count);
        EXPECT_TRUE(fs::exists(dir.file("none.txt")));
        EXPECT_EQ(testutil::readFile(dir.file("none.txt")), "");
    }
    // Starts are zero-based in memory and one-based in the text, while the stop is printed
    // unchanged: 99 and 200 become 100 and 200. The same pointer given twice yields two lines, as
    // nothing is deduplicated.
    auto t = std::make_shared<Target>();
    t->contig = "chr1";
    t->start = 99;
    t->stop = 200;
    t->name = "T1";
    writeTargetListText(dir.file("t.txt"), {t, t});
    EXPECT_EQ(testutil::readFile(dir.file("t.txt")), "chr1\t100\t200\tT1\nchr1\t100\t200\tT1\n");

    try {
        writeValuesText(dir.file("nodir/v.txt"), values, 1);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: CNV: Failed to open file " + dir.file("nodir/v.txt") + ": No such file or directory\n");
    }
    // A long path is used whole, not cut at a buffer's length.
    fs::create_directory(dir.file(std::string(100, 'd')));
    // The folder has 100 characters and the file name 213, each within the 255 bytes that common
    // file systems allow for one name, so only the whole path is long.
    const std::string longName = dir.file(std::string(100, 'd') + "/" + std::string(200, 'p') + "_and_more.txt");
    ASSERT_GT(longName.size(), 300u);
    writeValuesText(longName, values, 1);
    EXPECT_EQ(testutil::readFile(longName), "0.1\n");
}

// The lines of a file split at tabs, as numbers.
std::vector<std::vector<std::string>> fieldsOf(const std::string& path)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(testutil::readFile(path));
    for (std::string line; std::getline(in, line);) {
        out.emplace_back();
        std::istringstream f(line);
        for (std::string x; std::getline(f, x, '\t');) out.back().push_back(x);
    }
    return out;
}

std::string g(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The first line must already be row 0, so a header or row labels would fail the size checks.
// Those ASSERTs also guard the indexing, but they leave only this helper; the calling test goes
// on.
void expectMatrixFile(const std::string& path, const Matrix& m)
{
    const auto rows = fieldsOf(path);
    ASSERT_EQ(rows.size(), size_t(m.nRows)) << path;
    for (int32_t i = 0; i < m.nRows; ++i) {
        ASSERT_EQ(rows[size_t(i)].size(), size_t(m.nCols)) << path;
        for (int32_t j = 0; j < m.nCols; ++j) EXPECT_EQ(rows[size_t(i)][size_t(j)], g(m.get(i, j))) << path;
    }
}

// The count is separate because a vector may hold more values than its file shows; n must not
// exceed v.size().
void expectValuesFile(const std::string& path, const std::vector<double>& v, size_t n)
{
    std::string expected;
    for (size_t i = 0; i < n; ++i) expected += g(v[i]) + "\n";
    EXPECT_EQ(testutil::readFile(path), expected) << path;
}

void expectTargetsFile(const std::string& path, const std::vector<TargetPtr>& targets)
{
    std::string expected;
    for (const TargetPtr& t : targets)
        expected += t->contig + "\t" + std::to_string(t->start + 1) + "\t" + std::to_string(t->stop) + "\t" + t->name + "\n";
    EXPECT_EQ(testutil::readFile(path), expected) << path;
}

TEST(PanelText, DumpWritesTheNineFiles)
{
    testutil::TempDir dir("pel_pondump");
    cnvtest::PanelFixture f;
    const PanelOfNormals& p = *f.panel;
    const std::string prefix = dir.file("out.pon");
    dump(p, prefix);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Counted before anything else is put in the folder. With the nine content checks below, it
    // rules out an extra file.
    EXPECT_EQ(names.size(), 9u);
    expectMatrixFile(prefix + "_inverse.txt", *p.logNormalsPinv);
    expectMatrixFile(prefix + "_reduced_counts.txt", *p.reducedPon);
    expectMatrixFile(prefix + "_reduced_counts_inverse.txt", *p.reducedPonPinv);
    expectValuesFile(prefix + "_singular.txt", p.singularValues, 4);
    expectValuesFile(prefix + "_targetVar.txt", p.targetVariances, 8);
    // The first numTargets factors of the ten.
    expectValuesFile(prefix + "_targetFactor.txt", p.targetFactors, 8);
    expectTargetsFile(prefix + "_logNormTargetList.txt", f.logNormals->targets);
    expectTargetsFile(prefix + "_rawTargetList.txt", p.rawTargets);
    expectTargetsFile(prefix + "_targetList.txt", f.fnt->targets);

    // Without singular values the file is there and empty.
    f.panel->numSingularValues = -1;
    dump(*f.panel, dir.file("nosv"));
    EXPECT_EQ(testutil::readFile(dir.file("nosv_singular.txt")), "");

    // A failure stops the rest; nothing is left of the failed file.
    fs::create_directory(dir.file("sub"));
    // A folder already holding the output's name makes opening that file for writing fail.
    fs::create_directory(dir.file("sub/x_reduced_counts.txt"));
    EXPECT_THROW(dump(p, dir.file("sub/x")), RuntimeError);
    std::vector<std::string> sub;
    for (const auto& e : fs::directory_iterator(dir.file("sub"))) sub.push_back(e.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(sub.begin(), sub.end());
    // x_inverse.txt was written before the failure and stays; x_reduced_counts.txt is the folder
    // made above. Any file written after the failure would show up here.
    EXPECT_EQ(sub, (std::vector<std::string>{"x_inverse.txt", "x_reduced_counts.txt"}));
}

} // namespace
