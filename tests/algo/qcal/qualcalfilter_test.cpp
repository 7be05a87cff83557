// QualCalFilter on hand-made records: the room it asks for, the tags it adds
// (BI, BD, OQ) whether or not the read's buffer had that room, length
// checks of existing tags, reads without qualities left alone, OQ mode, and
// the registry's reset between runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "algo/qcal/QualCalFilter.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

std::string writeTable(const testutil::TempDir& dir)
{
    RecalTables t;
    testing::internal::CaptureStderr();
    t.getRGId("A", nullptr, "ILLUMINA");
    testing::internal::GetCapturedStderr();
    QCalDataUnit* m = t.cellArray(0) + t.blockOffset(kQCalMismatch);
    m[0].observations = m[RecalTables::qualityCell(30)].observations = 20000;
    m[0].errors = m[RecalTables::qualityCell(30)].errors = uint64_t(100 * kQCalErrorScale);
    for (int e : {kQCalInsertion, kQCalDeletion}) {
        QCalDataUnit* b = t.cellArray(0) + t.blockOffset(e);
        b[0].observations = b[RecalTables::qualityCell(78)].observations = 20000;
    }
    const std::string path = dir.file("f.table");
    writeRecalTable(t, path, false);
    return path;
}

// A 10-base read of read group index 0 with qualities 30 (or none) and the
// given tags.
bam1_t record(bool quals, const std::string& tags = "")
{
    bam1_t b{};
    const uint32_t cigar = 10u << 4;
    const std::string q(10, char(30));
    bam_build(&b, "r1", 2, 0, 0, 100, 110, 60, 1, &cigar, -1, -1, 0, 10, "ACGTACGTAC", quals ? q.data() : nullptr,
              int(tags.size()), reinterpret_cast<const uint8_t*>(tags.data()));
    return b;
}

std::string tagText(const bam1_t& b, const char* tag)
{
    const uint8_t* t = bam_find_tag(&b, tag);
    return t && t[0] == 'Z' ? std::string(reinterpret_cast<const char*>(t + 1)) : "<none>";
}

class QualCalFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        rg.id = "A";
        rg.platform = "ILLUMINA";
        rg.index = 0;
        path = writeTable(dir);
    }
    void TearDown() override { QualCalRegistry::instance().reset(); }

    // Parses the filter and initialises the registry as the driver's init
    // does for a header holding read group A only.
    std::unique_ptr<ReadFilter> make(const std::string& params)
    {
        std::unique_ptr<ReadFilter> f = parseReadFilterOption(("QualCalFilter," + params).c_str());
        QualCalRegistry& reg = QualCalRegistry::instance();
        reg.initialised = true;
        reg.entries.assign(1, {-1, -1});
        if (auto* q = dynamic_cast<QualCalFilter*>(f.get()); q && q->table) {
            reg.entries[0] = {q->slot, q->table->readGroupIndexOf("A", "ILLUMINA")};
            q->table->setThreadPool(nullptr);
        }
        return f;
    }

    testutil::TempDir dir{"pel_qcal_filter"};
    ReadGroup rg;
    std::string path;
};

TEST_F(QualCalFilterTest, AddsTagsWithOrWithoutReservedRoom)
{
    auto f = make("table=" + path + ",keep_oq=true");
    ASSERT_TRUE(f);
    for (bool reserved : {true, false}) {
        SCOPED_TRACE(reserved);
        bam1_t b = record(true);
        const int32_t extra = f->extraBytes(&rg, &b);
        EXPECT_EQ(extra, 3 * (10 + 4));
        std::unique_ptr<BAMRead> r(BAMRead::make(nullptr, &b, &rg, reserved ? extra : 0));
        std::free(b.data);
        (void)r->getBases(); // a decoded copy that the new tags must not use
        EXPECT_EQ(f->filter(r.get()), r.get());
        EXPECT_EQ(tagText(r->bam, "OQ"), std::string(10, char(30 + 33)));
        ASSERT_TRUE(r->getBI());
        EXPECT_EQ(std::string(r->getBI(), 10), tagText(r->bam, "BI"));
        EXPECT_EQ(tagText(r->bam, "BD").size(), 10u);
        EXPECT_EQ(std::string(r->getBases(), 10), "ACGTACGTAC");
        EXPECT_EQ(r->quals, reinterpret_cast<const char*>(bam_qual(&r->bam)));
        EXPECT_NE(r->quals[0], 30); // 100 errors in 20000 at quality 30
    }
}

TEST_F(QualCalFilterTest, ExistingTagsAndMissingQualities)
{
    auto f = make("table=" + path + ",keep_oq=true");
    ASSERT_TRUE(f);
    // No qualities: no room asked, nothing added or changed.
    bam1_t none = record(false);
    EXPECT_EQ(f->extraBytes(&rg, &none), 0);
    std::unique_ptr<BAMRead> r(BAMRead::make(nullptr, &none, &rg, 0));
    const int32_t before = r->bam.data_len;
    f->filter(r.get());
    EXPECT_EQ(r->bam.data_len, before);
    EXPECT_EQ(bam_qual(&r->bam)[0], 0xFF);
    std::free(none.data);

    // Tags of the wrong length are refused, naming the read.
    struct Case {
        std::string tags, message;
    } cases[] = {
        {std::string("BIZ") + "NNN" + '\0', "Error: Read r1 has BI length not consistent with seq length\n"},
        {std::string("BDZ") + "NNNNNNNNNNN" + '\0', "Error: Read r1 has BD length not consistent with seq length\n"},
        {std::string("OQZ") + "I" + '\0', "Error: Read r1 has OQ length not consistent with seq length\n"},
    };
    for (const Case& c : cases) {
        bam1_t b = record(true, c.tags);
        std::unique_ptr<BAMRead> bad(BAMRead::make(nullptr, &b, &rg, 64));
        std::free(b.data);
        try {
            f->filter(bad.get());
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    // An existing OQ is kept as it was.
    bam1_t kept = record(true, std::string("OQZ") + "IIIIIIIIII" + '\0');
    EXPECT_EQ(f->extraBytes(&rg, &kept), 2 * 14);
    std::unique_ptr<BAMRead> k(BAMRead::make(nullptr, &kept, &rg, 0));
    std::free(kept.data);
    f->filter(k.get());
    EXPECT_EQ(tagText(k->bam, "OQ"), "IIIIIIIIII");
}

// BI/BD fields of other types hold no qualities: the filter treats them as
// absent, says so, and writes its own strings in their place.
TEST_F(QualCalFilterTest, BaseQualityFieldsOfOtherTypesAreReplaced)
{
    auto f = make("table=" + path);
    ASSERT_TRUE(f);
    const std::string tags = std::string("BDBc\x02\x00\x00\x00\x01\x02", 10) + "XXZkeep" + '\0' + "BIi" +
                             std::string("\x01\x00\x00\x00", 4);
    bam1_t b = record(true, tags);
    EXPECT_EQ(f->extraBytes(&rg, &b), 2 * 14);
    std::unique_ptr<BAMRead> r(BAMRead::make(nullptr, &b, &rg, 0));
    std::free(b.data);
    (void)bam_take_base_qual_reports();
    testing::internal::CaptureStderr();
    EXPECT_EQ(f->filter(r.get()), r.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read r1 has a BI field of type i, not a string of base qualities; treated as absent\n"
              "Warning: read r1 has a BD field of type B:c, not a string of base qualities; treated as absent\n");
    EXPECT_EQ(bam_take_base_qual_reports(), 2);
    EXPECT_EQ(tagText(r->bam, "BI").size(), 10u);
    EXPECT_EQ(tagText(r->bam, "BD").size(), 10u);
    EXPECT_EQ(tagText(r->bam, "XX"), "keep");
    ASSERT_TRUE(r->getBI());
    EXPECT_EQ(std::string(r->getBI(), 10), tagText(r->bam, "BI"));
    EXPECT_EQ(bam_take_base_qual_reports(), 0);
}

TEST_F(QualCalFilterTest, OriginalQualitiesMode)
{
    auto f = make("use_oq=true,remove_oq=false");
    ASSERT_TRUE(f);
    bam1_t b = record(true, std::string("OQZ") + "5555555555" + '\0' + "BIZ" + "NNNNNNNNNN" + '\0');
    std::unique_ptr<BAMRead> r(BAMRead::make(nullptr, &b, &rg, 0));
    std::free(b.data);
    EXPECT_EQ(f->extraBytes(&rg, &r->bam), 0);
    f->filter(r.get());
    EXPECT_EQ(bam_qual(&r->bam)[0], '5' - 33);
    EXPECT_EQ(tagText(r->bam, "OQ"), "5555555555");
    EXPECT_EQ(tagText(r->bam, "BI"), "<none>");
    EXPECT_EQ(r->getBI(), nullptr);

    // Without parameters the filter changes nothing and registers nothing.
    QualCalRegistry::instance().reset();
    auto plain = parseReadFilterOption("QualCalFilter");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(QualCalRegistry::instance().tables.empty());
    bam1_t c = record(true);
    std::unique_ptr<BAMRead> same(BAMRead::make(nullptr, &c, &rg, 0));
    std::free(c.data);
    plain->filter(same.get());
    EXPECT_EQ(bam_qual(&same->bam)[0], 30);
}

} // namespace
