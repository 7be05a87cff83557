// Record operations of the UMI steps: CIGAR text, overlap, 5' positions,
// strand digits and the mate repair of a consensus pair.
#include <gtest/gtest.h>

#include <cstring>

#include "algo/umi/base/umi.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace umitest;

namespace {

// The query lengths match the CIGARs: 10 clipped plus 90 aligned bases in the first record. The
// second has bases but no CIGAR, and its text must then be an empty string and not the "*" that
// SAM prints.
TEST(UmiRecord, CigarText)
{
    ReadSpec s;
    s.cigar = "10S90M";
    bam1_t* b = makeRecord(s);
    EXPECT_EQ(bam_cigar_string(b), "10S90M");
    bam_destroy(b);
    s.cigar = "";
    s.bases = "ACGT";
    b = makeRecord(s);
    EXPECT_EQ(bam_cigar_string(b), "");
    bam_destroy(b);
}

// Records count as overlapping when they are both mapped, on one reference and share at least one
// reference base.
TEST(UmiRecord, Overlap)
{
    struct Case {
        int32_t posA, lenA, posB, lenB;
        int flagB;
        int32_t tidB;
        bool overlap;
    };
    // Reference spans are half open. 100M at 100 ends at 200 and only touches a read starting
    // there, while 101M also covers base 200. The last two cases keep that one shared base but
    // make the second read unmapped or move it to another reference.
    const Case cases[] = {
        {100, 100, 200, 100, 0, 0, false}, {100, 101, 200, 100, 0, 0, true},
        {200, 100, 100, 101, 0, 0, true},  {100, 101, 200, 100, BAM_FUNMAP, 0, false},
        {100, 101, 200, 100, 0, 1, false},
    };
    for (const auto& c : cases) {
        ReadSpec a, b;
        a.pos = c.posA;
        a.cigar = std::to_string(c.lenA) + "M";
        b.pos = c.posB;
        b.cigar = std::to_string(c.lenB) + "M";
        b.flag = c.flagB;
        b.tid = c.tidB;
        auto ra = makeRead(a), rb = makeRead(b);
        EXPECT_EQ(readsOverlap(ra.get(), rb.get()), c.overlap) << c.posA << " " << c.posB;
    }
}

// For a reverse read the 5' end is the right end: 50M from 100 has its last base at 149, and
// counting the 5S gives 154. For a forward read it is the start, where 3S moves 100 back to 97.
TEST(UmiRecord, FivePrimePositions)
{
    struct Case {
        int flag;
        const char* cigar;
        bool clips;
        int64_t expected;
    };
    const Case cases[] = {
        {BAM_FREVERSE, "50M5S", true, 154}, {BAM_FREVERSE, "50M5S", false, 149},
        {0, "3S50M", true, 97},             {0, "3S50M", false, 100},
    };
    for (const auto& c : cases) {
        ReadSpec s;
        s.flag = c.flag;
        s.cigar = c.cigar;
        auto r = makeRead(s);
        EXPECT_EQ(fivePrimePos(r.get(), c.clips), c.expected) << c.cigar << " " << c.clips;
    }
}

// The value is the number after the last dash of the UMI, so 2 is accepted as well as 0 and 1, and
// an empty UMI gives -1.
TEST(UmiRecord, StrandDigit)
{
    const std::pair<const char*, int32_t> cases[] = {{"ACGT-TGCA-1", 1}, {"ACGT-TGCA-0", 0}, {"ACGT-2", 2}, {"", -1}};
    for (const auto& [umi, digit] : cases) {
        ReadSpec s;
        s.umi = umi;
        auto r = makeRead(s);
        EXPECT_EQ(bam_get_tag_digit(r.get(), "XR"), digit) << umi;
    }
}

// A comparison handed to a sort must be strict, which is why a record may not be less than itself.
TEST(UmiRecord, RecordOrder)
{
    ReadSpec a, b;
    b.pos = 101;
    bam1_t* x = makeRecord(a);
    bam1_t* y = makeRecord(b);
    EXPECT_TRUE(bamFullLess(x, y));
    EXPECT_FALSE(bamFullLess(y, x));
    EXPECT_FALSE(bamFullLess(x, x));
    bam_destroy(x);
    bam_destroy(y);
}

// An unmapped record takes the place of its mapped mate, so both end up at 0:500, and the mate
// fields of each are then rewritten from the other.
TEST(UmiRecord, MateRepairPlacesAnUnmappedSecondRecord)
{
    ReadSpec first;
    first.name = "p";
    first.flag = 0x1 | 0x40 | 0x10;
    first.pos = 500;
    first.cigar = "20M";
    first.mapq = 37;
    // Raw aux bytes: the two tag letters, the type C for an unsigned byte, then the value.
    first.aux = {'M', 'Q', 'C', 0};
    ReadSpec second;
    second.name = "p";
    second.flag = 0x1 | 0x80 | 0x4;
    // Reference 1 and position 9 differ from those of the first record, so a repair that left them
    // alone would show.
    second.tid = 1;
    second.pos = 9;
    second.cigar = "";
    second.mapq = 12;
    second.bases = "ACGTACGTAC";
    appendString(second.aux, "MC", "5M");
    appendString(second.aux, "R2", "XX");
    second.aux.insert(second.aux.end(), {'M', 'Q', 'C', 3});

    bam1_t* recs[2] = {makeRecord(first), makeRecord(second)};
    setMateTags(recs, 2);
    bam1_t* r1 = recs[0];
    bam1_t* r2 = recs[1];
    EXPECT_EQ(r2->tid, 0);
    EXPECT_EQ(r2->pos, 500);
    EXPECT_EQ(r1->mtid, 0);
    EXPECT_EQ(r1->mpos, 500);
    EXPECT_EQ(r2->mtid, 0);
    EXPECT_EQ(r2->mpos, 500);
    // Each flag describes the other record: the mate of r1 is unmapped, the mate of r2 is reverse.
    EXPECT_TRUE(r1->flag & BAM_FMUNMAP);
    EXPECT_FALSE(r2->flag & BAM_FMUNMAP);
    EXPECT_TRUE(r2->flag & BAM_FMREVERSE);
    EXPECT_FALSE(r1->flag & BAM_FMREVERSE);
    EXPECT_EQ(r1->isize, 0);
    EXPECT_EQ(r2->isize, 0);

    // Fields only change where present.
    EXPECT_EQ(bam_find_tag(r1, "MC"), nullptr);
    EXPECT_EQ(bam_find_tag(r1, "R2"), nullptr);
    const uint8_t* mc = bam_find_tag(r2, "MC");
    ASSERT_NE(mc, nullptr);
    // The tag pointer stands on the type byte, so the text starts one byte later. The new value is
    // longer than the old "5M", so the aux data has to grow.
    EXPECT_STREQ(reinterpret_cast<const char*>(mc + 1), "20M");
    const uint8_t* mq = bam_find_tag(r2, "MQ");
    ASSERT_NE(mq, nullptr);
    EXPECT_EQ(mq[0], 'C');
    EXPECT_EQ(bam_tag_int(mq), 37);
    EXPECT_EQ(bam_tag_int(bam_find_tag(r1, "MQ")), 12);
    const uint8_t* r2tag = bam_find_tag(r2, "R2");
    ASSERT_NE(r2tag, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(r2tag + 1), "AAAAAAAAAAAAAAAAAAAA");
    bam_destroy(r1);
    bam_destroy(r2);
}

// With one record there is no mate to copy from, and the stored mate position of 7 must survive.
TEST(UmiRecord, MateRepairNeedsBothRecords)
{
    ReadSpec s;
    s.flag = 0x1 | 0x40;
    s.mpos = 7;
    bam1_t* one[1] = {makeRecord(s)};
    setMateTags(one, 1);
    EXPECT_EQ(one[0]->mpos, 7);
    bam_destroy(one[0]);
}

} // namespace
