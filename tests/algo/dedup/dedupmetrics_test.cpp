// The duplication metrics: the library-size estimate (values checked
// against scipy's bisection by bench/dedup/libsize_check.py), the metrics table
// and its histogram, the partial counters file of sharded runs and the
// merge of partial files, and the optical histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/DedupMetrics.h"
#include "base/Error.h"

namespace {

using C = DedupCounters;

// Each row gives the pairs examined, the unique pairs among them and the size X that solves u = X
// (1 - e^(-n / X)), rounded to a whole number. The rows 100/90 and 1000000/900000 share one ratio,
// so their answers, 466 and 4660793, agree up to scale, and 10/9 solves to about 46.6 and is
// reported as 47. Without duplicates (u equal to n), with counts that are not positive, or with
// more unique pairs than examined ones the result is 0. Only u = 0 with a positive n gives -1.
TEST(DedupLibrarySize, EstimateTable)
{
    struct Case {
        int64_t n, u, want;
    } cases[] = {
        {4, 3, 7},           {100, 90, 466},     {1000000, 900000, 4660793}, {123457, 61728, 77468},
        {10, 9, 47},         {10, 1, 1},         {1000, 999, 499667},
        {5, 5, 0},           {0, 0, 0},          {-3, -5, 0},                {10, 20, 0}, // nothing to estimate
        {10, 0, -1},                                                                      // not bracketed
    };
    for (const Case& c : cases) EXPECT_EQ(estimateLibrarySize(c.n, c.u), c.want) << c.n << " " << c.u;
}

// A line counts only once its newline is read, so text after the last newline is dropped. A
// metrics file that lost its final newline would therefore come back one line short and fail the
// comparisons. Empty lines are kept, which the blank line before the histogram relies on.
std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> out;
    std::string text = testutil::readFile(path), line;
    for (char ch : text) {
        if (ch == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    return out;
}

const char kHeader[] = "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                       "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                       "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE";
// The QC-failed column sits fourth, before the secondary and supplementary count, so every later
// column moves by one against kHeader.
const char kHeaderQc[] = "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\t"
                         "SECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
                         "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
                         "ESTIMATED_LIBRARY_SIZE";

TEST(DedupMetricsFile, TableCases)
{
    testutil::TempDir dir("pel_dedup");
    const std::string path = dir.file("metrics.txt");
    // Four pairs, one of them a duplicate: 2 of 8 reads.
    C one;
    // The paired counters count reads while the table prints pairs: 8 becomes 4 pairs examined and
    // 2 duplicate reads become 1 duplicate pair. The duplication share stays in reads, 2 / 8 =
    // 0.25.
    one[C::kPaired] = 8;
    one[C::kDuped] = 2;
    one[C::kDupedPaired] = 2;
    one[C::kSecondarySupplementary] = 3;
    one[C::kUnmapped] = 1;
    C qc = one;
    qc[C::kQcfail] = 5;
    C noDups;
    noDups[C::kPaired] = 8;
    noDups[C::kUnpaired] = 2;

    // With no libraries the file still gets its command line and the column header, but no rows
    // and no histogram.
    writeDedupMetrics({}, {}, path, false, "driver x");
    EXPECT_EQ(fileLines(path), (std::vector<std::string>{"#PelorathCommandLine: driver x", kHeader}));

    writeDedupMetrics({one}, {"lib1"}, path, false, "cl");
    auto lines = fileLines(path);
    // Command line, header and one row, then a blank line, the histogram title and its column
    // names, then 100 bins. The bins therefore fill lines[6] to lines[105].
    ASSERT_EQ(lines.size(), 3u + 3u + 100u);
    EXPECT_EQ(lines[1], kHeader);
    // The last column is the estimate for 4 pairs with 3 unique, the first row of EstimateTable.
    EXPECT_EQ(lines[2], "lib1\t0\t4\t3\t1\t0\t1\t0\t0.250000\t7");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "#HISTOGRAM");
    EXPECT_EQ(lines[5], "BIN\tVALUE");
    EXPECT_EQ(lines[6].substr(0, 4), "1.0\t");
    EXPECT_EQ(lines[105].substr(0, 6), "100.0\t");
    // X (1 - e^(-P x / X)) / U with X 7, P 4, U 3.
    EXPECT_NEAR(std::stod(lines[6].substr(4)), 7.0 * (1 - std::exp(-4.0 / 7.0)) / 3.0, 1e-6);

    // The QC-failed column appears when any library has QC-failed reads;
    // empty names print as "Unknown Library"; two libraries: no histogram.
    writeDedupMetrics({qc, noDups}, {"", "lib2"}, path, false, "cl");
    // One library with QC-failed reads switches the column on for the whole table, so lib2 prints
    // 0 there and its fields stay under the right headings. The first library's estimate of 7 does
    // not bring a histogram, since there are two rows.
    EXPECT_EQ(fileLines(path), (std::vector<std::string>{"#PelorathCommandLine: cl", kHeaderQc,
                                                         "Unknown Library\t0\t4\t5\t3\t1\t0\t1\t0\t0.250000\t7",
                                                         "lib2\t2\t4\t0\t0\t0\t0\t0\t0\t0.000000\t0"}));
    // No duplicate pairs beyond optical ones: size 0, no histogram.
    C optical = one;
    // This counter is already in pairs, unlike kDupedPaired: 1 is printed as 1.
    optical[C::kOpticalDup] = 1;
    writeDedupMetrics({optical}, {"lib"}, path, false, "cl");
    // Comparing the last line of the file also proves that nothing follows the row.
    EXPECT_EQ(fileLines(path).back(), "lib\t0\t4\t3\t1\t0\t1\t1\t0.250000\t0");
}

TEST(DedupMetricsFile, FailuresLeaveNoFile)
{
    EXPECT_THROW(writeDedupMetrics({}, {}, "/no/such/folder/m.txt", false, "cl"), RuntimeError);
}

// Partial files carry raw counters, so that shards can be added up before any ratio or estimate is
// formed from them.
TEST(DedupPartialMetrics, WrittenAndMergedPerLibrary)
{
    testutil::TempDir dir("pel_dedup");
    C a, b, zero;
    a[C::kReads] = 10;
    a[C::kDuped] = 2;
    b[C::kQcfail] = 7;
    const std::string p1 = dir.file("p1.txt"), p2 = dir.file("p2.txt");
    writeDedupMetrics({a, zero, b}, {"libA", "libZ", "libB"}, p1, true, "cl");
    // Counter lines hold the library's index, the counter name and the value. Zero counters are
    // left out, so libZ has only its #LIBRARY line, which still keeps index 1 taken and libB at
    // index 2.
    EXPECT_EQ(testutil::readFile(p1), "#PelorathCommandLine: cl\n#LIBRARY libA\n#LIBRARY libZ\n#LIBRARY libB\n"
                                      "0 duped 2\n0 reads 10\n2 qcfail 7\n");
    // The second file lists its libraries in another order and under other names, to show that the
    // merge goes by index and not by name.
    writeDedupMetrics({b, a}, {"other0", "other1"}, p2, true, "cl");
    std::vector<C> sum;
    std::vector<std::string> names;
    mergePartialMetrics({p1, p2}, sum, names);
    ASSERT_EQ(sum.size(), 3u);
    // The names of the first file stay; other0 and other1 are not taken over.
    EXPECT_EQ(names, (std::vector<std::string>{"libA", "libZ", "libB"}));
    EXPECT_EQ(sum[0][C::kReads], 10);
    // Index 0 adds libA's 10 reads from the first file and the 7 QC-failed reads of other0 from
    // the second.
    EXPECT_EQ(sum[0][C::kQcfail], 7);
    EXPECT_EQ(sum[1][C::kReads], 10);
    EXPECT_EQ(sum[1][C::kDuped], 2);
    EXPECT_EQ(sum[2][C::kQcfail], 7);
}

TEST(DedupPartialMetrics, DamagedFilesTable)
{
    testutil::TempDir dir("pel_dedup");
    // Used both as a library name and as a counter name, so that neither can depend on a fixed
    // line length.
    const std::string longName(10000, 'L');
    struct Case {
        std::string text;
        std::string error; // empty: merges
    } cases[] = {
        {"#LIBRARY " + longName + "\n0 " + "reads 3\n", ""},
        {"#LIBRARY a\nx reads 3\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n0 reads\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n0 reads 3x\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n-1 reads 3\n", "Dedup: cannot read file "},
        {"#LIBRARY a\n1 reads 3\n", "Dedup: cannot read file "},               // no "#LIBRARY" line for 1
        {"#LIBRARY a\n2000000000 reads 3\n", "Dedup: cannot read file "},
        {"0 reads 3\n#LIBRARY a\n", "Dedup: cannot read file "},               // the line comes after
        {"#LIBRARY a\n0 " + longName + " 3\n", "Dedup: cannot merge file "},
        {"#LIBRARY a\n0 dupes 3\n", "Dedup: cannot merge file "},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("partial.txt");
        testutil::writeFile(path, c.text);
        std::vector<C> sum;
        std::vector<std::string> names;
        try {
            mergePartialMetrics({path}, sum, names);
            // Getting here means the merge accepted the file, which is right only for the row with
            // an empty error.
            EXPECT_TRUE(c.error.empty()) << c.text.substr(0, 60);
            ASSERT_EQ(sum.size(), 1u);
            EXPECT_EQ(sum[0][C::kReads], 3);
            EXPECT_EQ(names, std::vector<std::string>{longName});
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), c.error + path) << c.text.substr(0, 60);
            // A refused index such as 2000000000 must not have grown the vector; at most the one
            // declared library may be there.
            EXPECT_LE(sum.size(), 1u);
        }
    }
    std::vector<C> sum;
    std::vector<std::string> names;
    try {
        mergePartialMetrics({dir.file("missing.txt")}, sum, names);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        // Only the start is compared, because a reason follows the path here.
        EXPECT_EQ(std::string(e.what()).rfind("Dedup: cannot open file " + dir.file("missing.txt") + ", ", 0), 0u);
    }
}

// Bins start at 1 and are 1 wide, and the vector reaches only as far as the highest bin used. The
// value 2.5 lies 1.5 above the start and is counted in bin 2 along with 3.0, not in bin 1.
TEST(DedupLocusStat, BinsAndMerge)
{
    LocusStat s;
    for (double v : {1.0, 1.0, 3.0, 2.5}) s.add(v);
    EXPECT_EQ(s.bins, (std::vector<int32_t>{2, 0, 2}));
    EXPECT_EQ(s.largest, 3.0);
    LocusStat t;
    t.add(5);
    t.add(0.2); // below the minimum: bin 0
    // The merge lengthens the shorter vector: {2, 0, 2} plus one count each in bins 0 and 4 gives
    // {3, 0, 2, 0, 1}.
    s += t;
    EXPECT_EQ(s.bins, (std::vector<int32_t>{3, 0, 2, 0, 1}));
    EXPECT_EQ(s.largest, 5.0);
    // The upper bound of 4 limits the vector to four bins, while largest still records the real
    // value of 100.
    LocusStat capped(1.0, 1.0, 4.0);
    capped.add(100);
    EXPECT_EQ(capped.bins.size(), 4u);
    EXPECT_EQ(capped.largest, 100.0);
    s.reset();
    EXPECT_TRUE(s.bins.empty());
    // After a reset the largest value is back at 1, the start of the bins, not at 0.
    EXPECT_EQ(s.largest, 1.0);
}

} // namespace
