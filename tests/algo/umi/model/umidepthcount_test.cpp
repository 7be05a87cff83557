// Training-site depth counts: bases and indel bins of reads, the choice of
// deep agreeing sites with its reproducible down-sampling, and the
// preparation of the allele table.
#include <gtest/gtest.h>

#include <vector>

#include "algo/umi/model/UmiDepthCount.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

TEST(UmiDepthCount, BasesAndIndelBinsOfReads)
{
    // The region is sequence 0, positions 100 to 130. Mode 3 counts bases and indels, and mode 1,
    // used further down, bases alone.
    LocusDepthCount t({{0, 100, 130}}, 3);
    ReadSet set;
    ReadSpec s;
    s.pos = 100;
    s.cigar = "5M3D5M";
    s.bases = "ACGTNACGTA";
    set.add(s);
    s.cigar = "5M7I5M";
    s.bases = std::string(17, 'C');
    set.add(s);
    for (Read* r : set.list) t.addRead(r);
    // Both events sit at 105, the position after the leading 5M. Bin 2 means no indel, and lengths
    // of 3 and 7 fall into the outermost bins 0 and 4.
    const DepthCount& d105 = *t.find(0, 105);
    EXPECT_EQ(d105.indel[0], 1); // deletion of 3
    EXPECT_EQ(d105.indel[4], 1); // insertion of 7
    EXPECT_EQ(d105.indel[2], 1); // the second read's base there
    const DepthCount& d104 = *t.find(0, 104);
    EXPECT_EQ(d104.base[0] + d104.base[1] + d104.base[2] + d104.base[3], 1); // the N added nothing
    // Two reads cover 104, but the one with the N is missing from the no-indel bin too.
    EXPECT_EQ(d104.indel[2], 1);
    EXPECT_EQ(t.find(0, 100)->base[0], 1);
    EXPECT_EQ(t.find(0, 100)->base[1], 1);
    // Without indel counting only bases count.
    LocusDepthCount bases({{0, 100, 130}}, 1);
    for (Read* r : set.list) bases.addRecord(&static_cast<BAMRead*>(r)->bam);
    EXPECT_EQ(bases.find(0, 105)->indel[0], 0);
    EXPECT_EQ(bases.find(0, 100)->base[0], 1);
}

TEST(UmiDepthCount, SelectionByDepthAndAgreement)
{
    LocusDepthCount t({{0, 0, 4}}, 3);
    const int32_t counts[4][4] = {{10, 0, 0, 0}, {6, 4, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 0}};
    for (uint32_t i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) t.find(0, i)->base[b] = counts[i][b];
    // Site 1 has 4 of 10 bases off the major one, so it passes a limit of 1.0 and fails 0.1. Site
    // 2 has depth 2 and fails a minimum of 5. With minimum 0 even the empty site 3 is selected.
    const struct {
        int32_t minDepth;
        double maxMinor;
        std::vector<bool> mask;
    } cases[] = {
        {5, 1.0, {true, true, false, false}},
        {5, 0.1, {true, false, false, false}},
        {0, 0.1, {true, false, true, true}},
    };
    for (const auto& c : cases) {
        SiteMask mask;
        // The target far exceeds four sites, so down-sampling cannot hide the effect of the two
        // thresholds.
        t.selectSites(mask, 1000000, c.minDepth, c.maxMinor);
        EXPECT_EQ(mask, c.mask) << c.minDepth << " " << c.maxMinor;
    }
    LocusAlleleCount alleles({{0, 0, 4}});
    SiteMask mask;
    t.selectSites(mask, 10, 0, 1.0);
    // Set before prepareSites, which takes the major bin from the counts as they stand at that
    // moment.
    t.find(0, 1)->indel[3] = 5;
    t.prepareSites(mask, &alleles);
    EXPECT_EQ(alleles.find(0, 1)->base.major, 0);
    EXPECT_EQ(alleles.find(0, 1)->indel.major, 3);
    EXPECT_EQ(alleles.find(0, 3)->base.major, 0); // nothing counted: base 0, bin 0
    EXPECT_EQ(alleles.find(0, 3)->indel.major, 0);
    EXPECT_EQ(alleles.find(0, 3)->base.cells.size(), 43u);
}

TEST(UmiDepthCount, DownSamplingKeepsTheSameThird)
{
    LocusDepthCount t({{0, 0, 3000000}}, 1);
    SiteMask first, second;
    t.selectSites(first, 1000000, 0, 1.0);
    t.selectSites(second, 1000000, 0, 1.0);
    EXPECT_EQ(first, second);
    int64_t kept = 0;
    for (bool b : first) kept += b;
    // If sites were kept independently with probability 1/3, the spread would be about 816, so
    // 3000 allows some 3.7 standard deviations.
    EXPECT_NEAR(double(kept), 1000000.0, 3000.0);
}

} // namespace
