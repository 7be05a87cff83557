// Apply tables of a loaded recalibration table, on a small table counted by
// hand: the read-group value outside the quality range, qualities below
// min_qual kept, events without rows left alone, the prior acting on
// substitutions only, quality and context rows composed as the table says,
// and the cycle bound checked before anything changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"

namespace {

// Read group A: substitutions at qualities 20 and 30 (30 also in context
// "CG" and cycle 3), insertions at 45; no deletion counts at all.
std::string writeTable(const testutil::TempDir& dir)
{
    RecalTables t;
    t.setMaxCycle(20);
    testing::internal::CaptureStderr();
    t.getRGId("A", nullptr, "ILLUMINA");
    testing::internal::GetCapturedStderr();
    QCalDataUnit* cells = t.cellArray(0);
    QCalDataUnit* m = cells + t.blockOffset(kQCalMismatch);
    QCalDataUnit* in = cells + t.blockOffset(kQCalInsertion);
    auto add = [](QCalDataUnit& c, int64_t obs, double errs) {
        c.observations += obs;
        c.errors += uint64_t(errs * kQCalErrorScale);
    };
    add(m[0], 30000, 160);
    add(m[RecalTables::qualityCell(20)], 10000, 150);
    add(m[RecalTables::qualityCell(30)], 20000, 10);
    add(m[t.contextCell(kQCalMismatch, 30, 9)], 5000, 20); // "CG": worse than its quality
    add(m[t.cycleCell(kQCalMismatch, 30, 3 + 20)], 4000, 0);
    add(in[0], 30000, 3);
    add(in[RecalTables::qualityCell(78)], 30000, 3);
    const std::string path = dir.file("a.table");
    writeRecalTable(t, path, false);
    return path;
}

struct Loaded {
    ReadQualCal q;
    Loaded(const std::string& path, double prior = -1.0, int minQual = 6) : q(path, false)
    {
        q.prior = prior;
        q.minQual = minQual;
        q.loadRecalTable(true);
        q.setThreadPool(nullptr);
        EXPECT_EQ(q.readGroupIndexOf("A", "ILLUMINA"), 0);
    }
};

class RecalApplyTest : public testing::Test {
protected:
    testutil::TempDir dir{"pel_recal_apply"};
};

TEST_F(RecalApplyTest, ReadGroupsAndPlatforms)
{
    Loaded l(writeTable(dir));
    EXPECT_EQ(l.q.readGroupIndexOf("A"), 0);
    EXPECT_EQ(l.q.readGroupIndexOf("B"), -1);
    EXPECT_EQ(l.q.readGroupIndexOf("A", "NOSUCHPLATFORM"), -1);
    EXPECT_FALSE(l.q.applyTable(0, ReadQualCal::M).empty());
    EXPECT_FALSE(l.q.applyTable(0, ReadQualCal::I).empty());
    EXPECT_TRUE(l.q.applyTable(0, ReadQualCal::D).empty()); // no deletion rows
}

TEST_F(RecalApplyTest, QualitiesBiAndBd)
{
    const std::string path = writeTable(dir);
    Loaded l(path);
    const std::vector<uint8_t>& T = l.q.applyTable(0, ReadQualCal::M);
    const std::string bases = "ACGTACGTAC";
    // Qualities: below min_qual, outside the range, 20, 30 (context CG at
    // bases 1-2 forward), and 25 (inside the range, no row of its own).
    std::vector<uint8_t> quals = {3, 40, 20, 30, 30, 25, 30, 20, 20, 20};
    std::string bi(10, 'N'), bd(10, 'N');
    const std::string bdBefore = bd;
    l.q.recalibrate(0, bases.data(), 10, 0, quals.data(), bi.data(), bd.data());
    EXPECT_EQ(quals[0], 3);    // below min_qual
    EXPECT_EQ(quals[1], T[0]); // outside 20..30: the read-group value
    EXPECT_EQ(quals[5], T[0]); // no quality row: the read-group value
    for (uint8_t v : quals) {
        EXPECT_GE(v, 1);
        EXPECT_LE(v, 93);
    }
    // Estimates lean towards the read-group level, but keep their order;
    // the worse context "CG" (bases 5-6) lowers its base.
    EXPECT_LT(quals[2], quals[4]);
    EXPECT_LE(quals[6], quals[4]);
    EXPECT_EQ(quals[2], quals[7]);
    EXPECT_EQ(bd, bdBefore);   // no deletion rows: unchanged
    for (char c : bi) {
        EXPECT_GE(c, 34);
        EXPECT_LE(c, 126);
    }

    // min_qual 0 also recalibrates quality 3, to the read-group value.
    Loaded all(path, -1.0, 0);
    std::vector<uint8_t> q2 = {3, 40, 20, 30, 30, 25, 30, 20, 20, 20};
    all.q.recalibrate(0, bases.data(), 10, 0, q2.data(), nullptr, nullptr);
    EXPECT_EQ(q2[0], all.q.applyTable(0, ReadQualCal::M)[0]);
}

TEST_F(RecalApplyTest, PriorActsOnSubstitutionsOnly)
{
    const std::string path = writeTable(dir);
    Loaded plain(path), prior(path, 10.0);
    EXPECT_NE(plain.q.applyTable(0, ReadQualCal::M), prior.q.applyTable(0, ReadQualCal::M));
    EXPECT_EQ(plain.q.applyTable(0, ReadQualCal::I), prior.q.applyTable(0, ReadQualCal::I));
}

TEST_F(RecalApplyTest, CycleBoundIsCheckedBeforeAnyChange)
{
    Loaded l(writeTable(dir));
    std::string bases(21, 'A');
    std::vector<uint8_t> quals(21, 30);
    std::string bi(21, 'N');
    // 20 bases (the bound) pass; 21 raise and change nothing.
    EXPECT_NO_THROW(l.q.recalibrate(0, bases.data(), 20, 0, quals.data(), bi.data(), nullptr));
    std::vector<uint8_t> before(21, 30);
    std::string biBefore(21, 'N');
    EXPECT_THROW(l.q.recalibrate(0, bases.data(), 21, 0, before.data(), biBefore.data(), nullptr), InvalidArgument);
    EXPECT_EQ(before, std::vector<uint8_t>(21, 30));
    EXPECT_EQ(biBefore, std::string(21, 'N'));
}

} // namespace
