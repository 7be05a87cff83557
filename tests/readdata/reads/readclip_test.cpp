// Read clips and mate-overlap capping on small hand-checked reads: the
// expected ranges were worked out on paper from each CIGAR.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/bam.h"

namespace {

using bamtest::parseCigar;

std::unique_ptr<BAMRead> makeRead(const char* name, int pos, const std::string& cigar, std::string seq,
                                  std::string qual, int flag = 0, int mpos = -1, int isize = 0,
                                  const char* bi = nullptr)
{
    auto ops = parseCigar(cigar);
    bam1_t b{};
    std::vector<uint8_t> aux;
    if (bi) {
        aux = {'B', 'I', 'Z'};
        aux.insert(aux.end(), bi, bi + std::strlen(bi) + 1);
    }
    EXPECT_EQ(bam_build(&b, name, int(std::strlen(name)), flag, 0, pos, 0, 60, int(ops.size()), ops.data(),
                        mpos >= 0 ? 0 : -1, mpos, isize, int(seq.size()), seq.c_str(), qual.c_str(), int(aux.size()),
                        aux.empty() ? nullptr : aux.data()),
              0);
    auto r = std::make_unique<BAMRead>(&b, nullptr, 0);
    std::free(b.data);
    return r;
}

std::string quals(size_t n, char q) { return std::string(n, q); }

struct Expect {
    int32_t qs, qe;
    uint32_t rs, re;
};

void expectClip(const ReadClip& c, Expect e)
{
    EXPECT_EQ(c.qstart, e.qs);
    EXPECT_EQ(c.qend, e.qe);
    EXPECT_EQ(c.rstart, e.rs);
    EXPECT_EQ(c.rend, e.re);
}

} // namespace

TEST(ReadClipTest, OverlapWindowCases)
{
    struct Case {
        const char* cigar;
        int pos;
        uint32_t a, b;
        bool ok;
        Expect e;
    } cases[] = {
        // The window starts before the read: the leading soft clip is in.
        {"5S20M", 100, 90, 110, true, {0, 15, 100, 110}},
        // Start inside a deletion moves to its end.
        {"50M10D50M", 1000, 1055, 1070, true, {50, 60, 1060, 1070}},
        // End inside a deletion moves back to its start.
        {"50M10D50M", 1000, 1000, 1055, true, {0, 50, 1000, 1050}},
        // An insertion right at the window start is kept.
        {"10M5I10M", 200, 210, 215, true, {10, 20, 210, 215}},
        // A window past the read.
        {"20M", 100, 120, 130, false, {}},
        // A window inside a deletion only.
        {"10M10D10M", 100, 112, 118, false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cigar + std::string(" ") + std::to_string(c.a));
        auto ops = parseCigar(c.cigar);
        size_t len = 0;
        for (uint32_t op : ops)
            if (bam_op_consumes_query(bam_cigar_op(op))) len += bam_cigar_oplen(op);
        auto r = makeRead("r", c.pos, c.cigar, std::string(len, 'A'), quals(len, 30));
        ReadClip clip;
        ASSERT_EQ(overlapWindow(r.get(), c.a, c.b, clip), c.ok);
        if (c.ok) expectClip(clip, c.e);
    }
}

TEST(ReadClipTest, TrimClipReadCases)
{
    std::string q100 = quals(100, 30);
    std::string lowTail = quals(90, 30) + quals(10, 2);
    struct Case {
        const char* what;
        const char* cigar;
        std::string qual;
        uint32_t a, b;
        int options;
        bool ok;
        Expect e;
    } cases[] = {
        {"soft clip kept", "10S90M", q100, 980, 1200, 0, true, {0, 100, 990, 1090}},
        {"soft clip left out", "10S90M", q100, 980, 1200, CLIP_NO_SOFT, true, {10, 100, 1000, 1090}},
        {"low-quality tail trimmed", "100M", lowTail, 1000, 1100, 0, true, {0, 90, 1000, 1090}},
        {"all below the minimum", "100M", quals(100, 2), 1000, 1100, 0, false, {}},
        {"window inside", "100M", q100, 1020, 1030, 0, true, {20, 30, 1020, 1030}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead("r", 1000, c.cigar, std::string(100, 'C'), c.qual);
        ReadClip clip;
        ASSERT_EQ(trimClipRead(r.get(), c.a, c.b, 10, clip, c.options), c.ok);
        if (!c.ok) continue;
        expectClip(clip, c.e);
        EXPECT_EQ(clip.mate, nullptr);
        EXPECT_EQ(clip.agreeCap, 20);
        EXPECT_EQ(clip.disagreeCap, 0);
        EXPECT_EQ(clip.indelCap, 255);
    }
}

// Soft-clipped good bases stay only when the clip starts within the margin
// of the focus.
TEST(ReadClipTest, ClipReadKeepsSoftClipNearTheFocus)
{
    auto r = makeRead("r", 1000, "10S90M", std::string(100, 'G'), quals(100, 30));
    ReadClip clip;
    ASSERT_TRUE(clipRead(r.get(), 900, 1200, 1000, 5, 10, clip));
    expectClip(clip, {0, 100, 985, 1095});
    ASSERT_TRUE(clipRead(r.get(), 900, 1200, 1050, 5, 10, clip));
    expectClip(clip, {10, 100, 995, 1095});
}

TEST(ReadClipTest, ClipsSortForwardFirstThenName)
{
    auto a = makeRead("b", 100, "10M", "AAAAAAAAAA", quals(10, 30), BAM_FREVERSE);
    auto b = makeRead("c", 100, "10M", "AAAAAAAAAA", quals(10, 30));
    auto c = makeRead("a", 100, "10M", "AAAAAAAAAA", quals(10, 30));
    auto d = makeRead("z", 90, "20M", std::string(20, 'A'), quals(20, 30));
    std::vector<ReadClip> clips;
    clipReads(0, 1000, 10, {a.get(), b.get(), c.get(), d.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_STREQ(clips[0].read->qname, "z");
    EXPECT_STREQ(clips[1].read->qname, "a");
    EXPECT_STREQ(clips[2].read->qname, "c");
    EXPECT_STREQ(clips[3].read->qname, "b");
}

// Mates 100-150 (forward) and 120-170 (reverse) overlap on 30 bases; the
// reverse mate's base 5 (reference 125) differs.
class OverlapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string mateSeq(50, 'A');
        mateSeq[5] = 'C';
        x = makeRead("p", 100, "50M", std::string(50, 'A'), quals(50, 30), 0x1 | 0x20 | 0x40, 120, 70);
        y = makeRead("p", 120, "50M", mateSeq, quals(50, 30), 0x1 | 0x10 | 0x80, 100, -70);
        lone = makeRead("q", 130, "50M", std::string(50, 'A'), quals(50, 30), 0x1 | 0x40);
    }
    std::unique_ptr<BAMRead> x, y, lone;
};

TEST_F(OverlapTest, MatesCapAgreeingAndDisagreeingBases)
{
    std::vector<ReadClip> clips;
    clipReads(0, 1000, 10, {x.get(), y.get(), lone.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    char buf[64];
    EXPECT_EQ(ReadClip::getQuals(buf, clips[0]), x->getQuals()); // no mate yet: the read's own
    adjustOverlappingMates(clips, 20, 0, 255);
    ReadClip& cx = clips[0];
    ReadClip& cy = clips[1];
    ASSERT_EQ(cx.mate, &cy);
    ASSERT_EQ(cy.mate, &cx);
    EXPECT_EQ(clips[2].mate, nullptr); // mpos -1
    EXPECT_EQ(cx.overlapOffset, 20);
    EXPECT_EQ(cx.overlapLength, 30);
    EXPECT_EQ(cy.overlapOffset, 0);
    EXPECT_EQ(cy.overlapLength, 30);

    const char* q = ReadClip::getQuals(buf, cx);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(int(q[i]), i < 20 ? 30 : i == 25 ? 0 : 20) << i;
    EXPECT_EQ(ReadClip::getQual(cx, 25), 0);
    EXPECT_EQ(ReadClip::getQual(cx, 24), 20);
    EXPECT_EQ(ReadClip::getQual(cx, 10), 30);
    q = ReadClip::getQuals(buf, cy);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(int(q[i]), i >= 30 ? 30 : i == 5 ? 0 : 20) << i;

    // No BI: "N"s; with indel cap 255 nothing is capped.
    EXPECT_EQ(std::string(ReadClip::getBI(buf, cx), 50), std::string(50, 'N'));
    // Somatic caps: BI of the overlap capped at 20 + 33.
    adjustOverlappingMates(clips, 20, 255, 20);
    std::string bi(ReadClip::getBI(buf, cx), 50);
    EXPECT_EQ(bi, std::string(20, 'N') + std::string(30, char(53)));
}

TEST_F(OverlapTest, SameStartGivesOffsetZeroToBoth)
{
    auto a = makeRead("s", 100, "40M", std::string(40, 'A'), quals(40, 30), 0x1 | 0x20, 100, 40);
    auto b = makeRead("s", 100, "40M", std::string(40, 'A'), quals(40, 30), 0x1 | 0x10, 100, -40);
    std::vector<ReadClip> clips;
    clipReads(0, 1000, 10, {a.get(), b.get()}, clips, 0);
    ASSERT_TRUE(markMateOverlap(clips[0], clips[1], 20, 0, 255));
    EXPECT_EQ(clips[0].overlapOffset, 0);
    EXPECT_EQ(clips[1].overlapOffset, 0);
    EXPECT_EQ(clips[0].overlapLength, 40);
}

TEST_F(OverlapTest, MateWithoutClipAndMateIndices)
{
    // Only x has a clip: every base of its mate is below the minimum.
    auto weak = makeRead("p", 120, "50M", std::string(50, 'A'), quals(50, 2), 0x1 | 0x10 | 0x80, 100, -70);
    std::vector<ReadClip> clips;
    clipReads(0, 1000, 10, {x.get(), weak.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 1u);
    std::deque<ReadClip> mates;
    adjustClipSets(clips, {x.get(), weak.get()}, mates, 20, 0, 255);
    ASSERT_EQ(mates.size(), 1u);
    EXPECT_EQ(clips[0].mate, &mates[0]);
    EXPECT_EQ(mates[0].read, weak.get());
    EXPECT_EQ(clips[0].overlapOffset, 20);
    EXPECT_EQ(clips[0].overlapLength, 30);
    EXPECT_EQ(mates[0].overlapOffset, 0);
    char buf[64];
    const char* q = ReadClip::getQuals(buf, clips[0]);
    EXPECT_EQ(int(q[19]), 30);
    EXPECT_EQ(int(q[20]), 20);

    // A window that ends before the mate starts leaves no overlap.
    clipReads(100, 115, 10, {x.get(), weak.get()}, clips, 0);
    mates.clear();
    adjustClipSets(clips, {x.get(), weak.get()}, mates, 20, 0, 255);
    EXPECT_EQ(clips[0].mate, nullptr);

    std::vector<int> idx;
    std::vector<ReadClip> all;
    adjustOverlapRecords(0, 1000, {x.get(), y.get(), lone.get()}, all, idx);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 0);
    EXPECT_EQ(idx[2], -1);
}
