// Training intervals in header numbering: grouping by contig name, an empty
// list and a contig the header lacks, and interval files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/model/UmiTidIntervals.h"
#include "base/Error.h"
#include "readdata/ref/IntervalList.h"

using namespace UMI_MODEL;

namespace {

// Checks that intervals given by contig name come back as header indices with zero-based,
// half-open bounds, from region text and from a BED file. The tests share this header, in which
// chr2 is 0, chr1 is 1 and chrX is 2, so name order and index order differ. Refused input is
// judged by exception type and message text.
const std::vector<Contig> kContigs = {{"chr2", 0, 1000}, {"chr1", 0, 1000}, {"chrX", 0, 1000}};

// Gives an empty string when nothing is thrown, so a missing refusal fails the text searches.
std::string messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

TEST(UmiTidIntervals, RegionTextBecomesHeaderIndices)
{
    IntervalList list;
    ASSERT_TRUE(list.parse("chrX:11-20,chr1:1-10,chr1:31-40"));
    const auto got = makeTidIntervals("chrX:11-20,chr1:1-10,chr1:31-40", list, kContigs);
    const std::vector<TidInterval> expected = {{1, 0, 10}, {1, 30, 40}, {2, 10, 20}};
    EXPECT_EQ(*got, expected);
}

TEST(UmiTidIntervals, Refusals)
{
    IntervalList empty;
    EXPECT_NE(messageOf([&] { makeTidIntervals("nothing", empty, kContigs); }).find("Empty interval nothing"),
              std::string::npos);
    IntervalList other;
    ASSERT_TRUE(other.parse("chr7:1-10"));
    const std::string m = messageOf([&] { makeTidIntervals("chr7:1-10", other, kContigs); });
    EXPECT_NE(m.find("Invalid interval chr7:1-10: chr7 not found in input header"), std::string::npos) << m;
    EXPECT_THROW(makeTidIntervals("chr7:1-10", other, kContigs), InvalidArgument);
    EXPECT_THROW(loadTidIntervals("/nonexistent/umi.bed", kContigs, 0), RuntimeError);
}

TEST(UmiTidIntervals, FilesArePaddedAndMerged)
{
    testutil::TempDir dir;
    const std::string bed = dir.file("t.bed");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded.
    std::ofstream(bed) << "chr1\t100\t110\nchr1\t115\t120\nchr2\t5\t6\n";
    const auto got = loadTidIntervals(bed, kContigs, 3);
    // Padding by 3 turns 100-110 and 115-120 into 97-113 and 112-123, which overlap and become one
    // interval.
    const std::vector<TidInterval> expected = {{1, 97, 123}, {0, 2, 9}};
    EXPECT_EQ(*got, expected);
}

} // namespace
