// Per-site training counts: interval lookups, reset and merge, the text
// dump, and the family classes of base and indel observations with the
// duplex strand comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/model/UmiAlleleCount.h"

using namespace UMI_MODEL;

namespace {

// Checks the count table by building it over half-open position ranges, feeding in read families
// and reading the counters back. A site takes class counts only after prepareAlleleSite has given
// it a major base and indel. Families enter directly through addBaseFamily or from column lists,
// which hold flat value and quality pairs, with colToRef mapping a column to its position. Quality
// sums are kept at twice the quality. The ranges returned here include an empty one, 20 to 20, and
// a second contig, so lookups also meet gaps.
std::vector<TidInterval> someIntervals() { return {{0, 10, 15}, {0, 20, 20}, {0, 30, 32}, {1, 5, 7}}; }

TEST(UmiAlleleCount, LookupFindsSitesOfIntervalsOnly)
{
    LocusStatWithIterval<DepthCount> t(someIntervals());
    EXPECT_EQ(t.intervals().at(TidInterval{0, 20, 20}).size(), 0u);
    const struct {
        int32_t tid;
        uint32_t pos;
        bool found;
    } cases[] = {
        {0, 9, false}, {0, 10, true}, {0, 14, true}, {0, 15, false}, {0, 20, false}, {0, 25, false},
        {0, 30, true}, {0, 31, true}, {0, 32, false}, {1, 5, true},  {1, 6, true},   {1, 7, false},
        {2, 5, false}, {-1, 10, false}, {0, 12, true},
    };
    for (const auto& c : cases) {
        // find returns a pointer into the table, so the increment stays there. Position 12 is
        // looked up after 10 and 14 of the same interval; a shared record would end above 1.
        DepthCount* r = t.find(c.tid, c.pos);
        EXPECT_EQ(r != nullptr, c.found) << c.tid << ":" << c.pos;
        if (r) r->base[0] += 1;
    }
    // Each lookup reached its own record.
    EXPECT_EQ(t.find(0, 12)->base[0], 1);
    EXPECT_EQ(t.find(0, 14)->base[0], 1);
    EXPECT_EQ(t.find(0, 10)->base[0], 1);
    EXPECT_EQ(t.find(1, 6)->base[0], 1);
}

TEST(UmiAlleleCount, ResetKeepsSelectionAndCopyMergesNewCountsOnly)
{
    LocusAlleleCount shared(someIntervals());
    prepareAlleleSite(*shared.find(0, 11), 0, 2);
    const int32_t aaaca[4] = {4, 1, 0, 0};
    // Four A and one C against major A is the class familyCell(5, 1), which is cell 14.
    addBaseFamily(*shared.find(0, 11), 5, 100, aaaca);
    shared.duplexCounters[3] = 7;

    LocusAlleleCount copy(shared);
    // Reset clears the counts but keeps the major alleles and the 43 cells, so the copy can take
    // new families without preparing its sites again.
    copy.reset();
    const AlleleCount& reset = *copy.find(0, 11);
    EXPECT_EQ(reset.base.major, 0);
    EXPECT_EQ(reset.indel.major, 2);
    ASSERT_EQ(reset.base.cells.size(), 43u);
    ASSERT_EQ(reset.indel.cells.size(), 43u);
    EXPECT_EQ(reset.base.cells[14].count, 0);
    EXPECT_EQ(reset.base.depth, 0);
    EXPECT_EQ(copy.duplexCounters[3], 0);

    addBaseFamily(*copy.find(0, 11), 5, 50, aaaca);
    copy.duplexCounters[3] = 2;
    // The duplex counters are merged on their own: 7 + 2 gives the 9 checked below. If operator+=
    // added them too, the result would be 11.
    accumulateCounts(shared.duplexCounters, copy.duplexCounters);
    shared += copy;
    const AlleleCount& merged = *shared.find(0, 11);
    EXPECT_EQ(merged.base.cells[14].count, 2);
    EXPECT_EQ(merged.base.cells[14].qualSum, 150);
    EXPECT_EQ(merged.base.depth, 10);
    // A family of n reads is counted at counts[n - 1] and its quality sum at counts[n + 7], so
    // five reads use slots 4 and 12.
    EXPECT_EQ(merged.base.counts[4], 2);
    EXPECT_EQ(merged.base.counts[12], 150);
    EXPECT_EQ(shared.duplexCounters[3], 9);
}

struct BaseFamilyCase {
    const char* name;
    std::vector<uint8_t> bases;
    int32_t cell; // -1: no class counted
    int32_t n;
};

TEST(UmiAlleleCount, BaseFamilyClasses)
{
    // For n reads with k off the major, the cell is n(n + 1)/2 - 2 + k: AAACA gives 15 - 2 + 1 =
    // 14 and CCC gives 6 - 2 + 3 = 7. Cell 0 takes families with two different bases besides the
    // major.
    const BaseFamilyCase cases[] = {
        {"AAACA", {0, 0, 0, 1, 0}, 14, 5},
        {"AA", {0, 0}, 1, 2},
        {"CCC away from A", {1, 1, 1}, 7, 3},
        {"CCG", {1, 1, 2}, 0, 3},
        {"ACG", {0, 1, 2}, 0, 3},
        {"single A", {0}, -1, 1},
        {"N skipped", {0, 4, 0}, 1, 2},
    };
    for (const auto& c : cases) {
        LocusAlleleCount t({{0, 100, 101}});
        prepareAlleleSite(*t.find(0, 100), 0, 2);
        ColumnLists lists(1);
        int32_t qsum = 0;
        for (size_t i = 0; i < c.bases.size(); ++i) {
            const uint8_t q = uint8_t(20 + i);
            lists[0].push_back(c.bases[i]);
            lists[0].push_back(q);
            // For AAACA the qualities are 20 to 24, so the sum is 2 x 110 = 220. An N (4) adds
            // nothing.
            if (c.bases[i] <= 3) qsum += 2 * q;
        }
        const int64_t colToRef[1] = {100};
        accumulateSingleObservations(t, 0, 1, colToRef, lists, true, 4);
        const AlleleCount& site = *t.find(0, 100);
        EXPECT_EQ(site.base.depth, c.n) << c.name;
        EXPECT_EQ(site.base.sum, qsum) << c.name;
        int32_t total = 0;
        for (const auto& cell : site.base.cells) total += cell.count;
        // A single read has no other read to disagree with: it adds to depth and sum, but to no
        // class or family size.
        if (c.cell < 0) {
            EXPECT_EQ(total, 0) << c.name;
            EXPECT_EQ(site.base.counts[0], 0) << c.name;
        } else {
            EXPECT_EQ(total, 1) << c.name;
            EXPECT_EQ(site.base.cells[size_t(c.cell)].count, 1) << c.name;
            EXPECT_EQ(site.base.cells[size_t(c.cell)].qualSum, qsum) << c.name;
            EXPECT_EQ(site.base.counts[c.n - 1], 1) << c.name;
            EXPECT_EQ(site.base.counts[c.n + 7], qsum) << c.name;
        }
    }
}

TEST(UmiAlleleCount, AgreeingMatesAddTheirQualitiesPlusATenthOfThree)
{
    LocusAlleleCount t({{0, 100, 101}});
    prepareAlleleSite(*t.find(0, 100), 2, 2);
    ColumnLists pairs(1);
    pairs[0] = {2, 30, 2, 20, /* disagreeing, skipped */ 2, 30, 1, 30};
    const int64_t colToRef[1] = {100};
    accumulatePairObservations(t, 0, 1, colToRef, pairs, true, 4);
    const AlleleCount& site = *t.find(0, 100);
    // Qualities 30 and 20 give 50 + 10 x log10(3) = 54.77, doubled to 109.54 and rounded to 110.
    // The agreeing pair counts as one observation.
    EXPECT_EQ(site.base.depth, 1);
    EXPECT_EQ(site.base.sum, 110); // rint(2 x 54.77)
}

TEST(UmiAlleleCount, IndelFamilyClassesAndColumnsWithoutSite)
{
    LocusAlleleCount t({{0, 100, 102}});
    prepareAlleleSite(*t.find(0, 100), 0, 2);
    ColumnLists lists(3);
    lists[0] = {0, 0, 0, 0, uint8_t(int8_t(-1)), 0, 0, 0}; // 0, 0, -1, 0
    lists[1] = {1, 0, 1, 0};                               // column of an insertion: no site
    lists[2] = {2, 0, 3, 0, 0, 0};                          // unprepared site
    const int64_t colToRef[3] = {100, -1, 101};
    accumulateSingleObservations(t, 0, 3, colToRef, lists, false, 22);
    const AlleleCount& a = *t.find(0, 100);
    EXPECT_EQ(a.indel.depth, 4);
    // The byte 255 must be read back as -1, a deletion, which goes to sum and not to extra.
    EXPECT_EQ(a.indel.sum, 1);
    EXPECT_EQ(a.indel.extra, 0);
    EXPECT_EQ(a.indel.counts[3], 1);
    EXPECT_EQ(a.indel.cells[size_t(familyCell(4, 1))], 1);
    const AlleleCount& b = *t.find(0, 101);
    EXPECT_EQ(b.indel.depth, 3);
    // Extra counts the two reads with insertions, not the inserted bases, which would make 5.
    EXPECT_EQ(b.indel.extra, 2);
    EXPECT_EQ(b.indel.counts[2], 1);
    // Depth and family sizes are counted without preparation, but classes need a major allele.
    EXPECT_TRUE(b.indel.cells.empty());
}

TEST(UmiAlleleCount, DuplexStrandsStoreThenCompare)
{
    LocusAlleleCount t({{0, 0, 1}});
    ColumnLists allA(2);
    allA[0] = {0, 20, 0, 20, 0, 20};
    ColumnLists allC(2);
    allC[0] = {1, 30, 1, 30, 1, 30, 1, 30};
    accumBQ(t, allA, true); // flag off: nothing
    EXPECT_TRUE(t.vbqBase.empty());
    t.duplex = 1;
    accumBQ(t, allA, true);
    EXPECT_EQ(t.vbqBase.size(), 2u);
    EXPECT_EQ(t.duplexCounters[0], 0);
    accumBQ(t, allA, true);
    // The second call compares with the stored strand and clears it, so calls must come in pairs;
    // a skipped strand would shift all later comparisons.
    EXPECT_TRUE(t.vbqBase.empty());
    EXPECT_EQ(t.duplexCounters[0], 1);
    EXPECT_EQ(t.duplexCounters[1], 0);
    EXPECT_EQ(t.duplexCounters[5], 2);
    accumBQ(t, allA, true); // a third call stores again
    EXPECT_FALSE(t.vbqBase.empty());
    accumBQ(t, allC, true);
    EXPECT_EQ(t.duplexCounters[0], 2);
    // A against C raises the mismatch counter 1 for the first time, while counter 0 rises with
    // each comparison.
    EXPECT_EQ(t.duplexCounters[1], 1);
    EXPECT_EQ(t.duplexCounters[5], 3);
    EXPECT_EQ(t.duplexCounters[6], 1);

    ColumnLists ins(1);
    ins[0] = {1, 0, 1, 0, 1, 0};
    accumBQ(t, ins, false);
    accumBQ(t, ins, false);
    EXPECT_EQ(t.duplexCounters[2], 1);
    EXPECT_EQ(t.duplexCounters[3], 1);
    EXPECT_EQ(t.duplexCounters[4], 0);
}

std::string dumpText(const LocusAlleleCount& t, const std::vector<std::string>* names)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    t.dump(f, names);
    // The buffer and length of open_memstream are valid only after a flush or close, so the string
    // is built after fclose. The buffer must then be freed here.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(UmiAlleleCount, DumpLines)
{
    LocusAlleleCount t({{0, 100, 102}});
    const std::vector<std::string> names = {"chr1"};
    // Positions are stored from 0 and printed from 1; an unprepared site prints as two dashes.
    EXPECT_EQ(dumpText(t, &names), "chr1:101\t--\nchr1:102\t--\n");
    prepareAlleleSite(*t.find(0, 100), 0, 2);
    const int32_t aa[4] = {2, 0, 0, 0};
    addBaseFamily(*t.find(0, 100), 2, 80, aa);
    // Each class shows its share of the families of that size, then its error rate. A quality sum
    // of 80 over two reads is 80 / (2 x 2) = 20, hence 0.01. An empty class shows 1, and a size
    // without families shows dashes.
    const std::string text = dumpText(t, nullptr);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.substr(0, 5), "0:101");
    EXPECT_NE(first.find(" depth 2 seq_error 0.010000 N2 1 A2B0 1.000000 0.010000 A1B1 0.000000 1.000000"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find(" N3 0 A3B0 - - A2B1 - - A1B2 - - A0B3 - -"), std::string::npos) << first;
    EXPECT_EQ(first.back(), '-'); // nothing counted in the indel part
}

} // namespace
