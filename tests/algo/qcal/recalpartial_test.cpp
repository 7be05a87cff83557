// Binary partial tables: a partial merged into an empty table writes the
// same text table as the counts it came from; partials add up; and a
// partial cut short anywhere, made with another cycle bound, naming another
// read group at an index, or claiming more than its bytes is refused with a
// message, leaving the table as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/RecalPartial.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"

namespace {

// Two read groups sharing a platform unit, one of its own that counted
// nothing, and a few cells in every kind of region.
void fill(RecalTables& t, int32_t maxCycle = 500, bool swapped = false)
{
    t.setMaxCycle(maxCycle);
    testing::internal::CaptureStderr();
    t.getRGId(swapped ? "C" : "A", swapped ? nullptr : "PU1", "ILLUMINA");
    t.getRGId("B", "PU1", "ILLUMINA");
    t.getRGId(swapped ? "A" : "C", swapped ? "PU1" : nullptr, "ILLUMINA");
    testing::internal::GetCapturedStderr();
    QCalDataUnit* m = t.cellArray(0) + t.blockOffset(kQCalMismatch);
    m[0].observations = 3000;
    m[0].errors = uint64_t(12.5 * kQCalErrorScale);
    m[RecalTables::qualityCell(30)].observations = 3000;
    m[RecalTables::qualityCell(30)].errors = uint64_t(12.5 * kQCalErrorScale);
    m[t.contextCell(kQCalMismatch, 30, 9)].observations = 2000;
    m[t.cycleCell(kQCalMismatch, 30, 3)].observations = 7;
    QCalDataUnit* d = t.cellArray(1) + t.blockOffset(kQCalDeletion);
    d[0].observations = 40;
    d[RecalTables::qualityCell(78)].observations = 40;
}

class QCalPartialTest : public testing::Test {
protected:
    testutil::TempDir dir{"pel_qcal_partial"};

    std::string partial(RecalTables& t, const std::string& name)
    {
        const std::string path = dir.file(name);
        writeRecalTable(t, path, true);
        return path;
    }
    std::string text(RecalTables& t, const std::string& name)
    {
        const std::string path = dir.file(name);
        writeRecalTable(t, path, false);
        return testutil::readFile(path);
    }
    // Loads and merges; the message of a refusal, empty on success.
    static std::string merge(RecalTables& t, const std::string& path)
    {
        try {
            auto arrays = loadRecalPartial(t, path);
            t.mergeArrays(arrays);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return {};
    }
};

TEST_F(QCalPartialTest, MergedPartialsWriteTheTextOfTheirCounts)
{
    RecalTables counted;
    fill(counted);
    const std::string p = partial(counted, "p1.bin");
    const std::string want = text(counted, "direct.txt");

    RecalTables merged;
    ASSERT_EQ(merge(merged, p), "");
    EXPECT_EQ(text(merged, "merged.txt"), want);

    // The same partial again doubles every count and keeps the ID lists.
    ASSERT_EQ(merge(merged, p), "");
    RecalTables doubled;
    fill(doubled);
    auto other = doubled.copyLayout();
    fill(*other);
    doubled.merge(*other);
    EXPECT_EQ(text(merged, "merged2.txt"), text(doubled, "doubled.txt"));
}

TEST_F(QCalPartialTest, EmptyTablePartial)
{
    RecalTables empty;
    const std::string p = partial(empty, "empty.bin");
    RecalTables merged;
    ASSERT_EQ(merge(merged, p), "");
    EXPECT_EQ(text(merged, "a.txt"), text(empty, "b.txt"));
}

TEST_F(QCalPartialTest, EveryCutIsReportedAndAddsNothing)
{
    RecalTables counted;
    fill(counted, 5); // small cells, so every cut point can be tried
    const std::string whole = testutil::readFile(partial(counted, "p.bin"));
    const std::string cut = dir.file("cut.bin");
    for (size_t n = 0; n < whole.size(); n += (n < 120 ? 1 : 397)) {
        testutil::writeFile(cut, whole.substr(0, n));
        RecalTables t;
        EXPECT_EQ(merge(t, cut), "File " + cut + " terminated unexpectedly") << n;
        for (const auto& c : t.cells) EXPECT_FALSE(c) << n;
    }
    testutil::writeFile(cut, whole + "x");
    RecalTables t;
    EXPECT_NE(merge(t, cut).find("data after its end"), std::string::npos);
}

TEST_F(QCalPartialTest, MismatchedPartialsAreRefused)
{
    RecalTables a, b, swapped;
    fill(a);
    fill(b, 100);
    fill(swapped, 500, true);
    const std::string pa = partial(a, "a.bin"), pb = partial(b, "b.bin"), ps = partial(swapped, "s.bin");
    struct Case {
        std::string second, message;
    } cases[] = {
        {pb, "Error: partial table " + pb +
                 " cannot be merged: it was made with maximum_cycle_value 100, the partials before it with 500"},
        {ps, "Error: partial table " + ps + " cannot be merged: read group 0 is RGC there but PUPU1 in the partials before it"},
    };
    for (const Case& c : cases) {
        RecalTables t;
        ASSERT_EQ(merge(t, pa), "");
        EXPECT_EQ(merge(t, c.second), c.message);
    }
    const std::string missing = dir.file("none.bin");
    RecalTables t;
    EXPECT_NE(merge(t, missing).find("Failed to open file " + missing), std::string::npos);
}

TEST_F(QCalPartialTest, CorruptCountsAreRefused)
{
    RecalTables counted;
    fill(counted, 5);
    std::string bytes = testutil::readFile(partial(counted, "p.bin"));
    // The first entry's cell count follows the argument record, the
    // dimensions and the entry count.
    const size_t layout = bytes.find("PUPU1") - 4 - 4 - 4;
    int32_t c = 0;
    std::memcpy(&c, bytes.data() + layout + 4, 4);
    ASSERT_EQ(c, counted.cellsPerReadGroup());
    struct Case {
        size_t at;
        int32_t value;
        std::string fragment;
    } cases[] = {
        {layout + 4, c + 1, "read group 0 has"},
        {layout + 4, -1, "read group 0 has"},
        {layout, 1 << 30, "terminated unexpectedly"},
        {layout + 8, 1 << 30, "terminated unexpectedly"}, // the key's length
        {layout - 4, 9, "dimensions do not match"},       // the largest cycle
    };
    const std::string path = dir.file("bad.bin");
    for (const Case& k : cases) {
        std::string b = bytes;
        std::memcpy(b.data() + k.at, &k.value, 4);
        testutil::writeFile(path, b);
        RecalTables t;
        EXPECT_NE(merge(t, path).find(k.fragment), std::string::npos) << k.at << " " << k.value;
    }
}

} // namespace
