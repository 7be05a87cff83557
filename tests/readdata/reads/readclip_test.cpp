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

// Packs the arguments into a temporary BAM record with bam_build and constructs a BAMRead from it,
// on reference 0 with mapping quality 60. Qualities are raw values, not characters offset by 33,
// so a char of 30 means quality 30. seq and qual must be as long as the query bases the CIGAR
// consumes.
std::unique_ptr<BAMRead> makeRead(const char* name, int pos, const std::string& cigar, std::string seq,
                                  std::string qual, int flag = 0, int mpos = -1, int isize = 0,
                                  const char* bi = nullptr)
{
    auto ops = parseCigar(cigar);
    bam1_t b{};
    std::vector<uint8_t> aux;
    if (bi) {
        aux = {'B', 'I', 'Z'};
        // The + 1 takes in the terminating NUL, which ends the value of a Z tag in BAM.
        aux.insert(aux.end(), bi, bi + std::strlen(bi) + 1);
    }
    // A negative mpos also sets the mate's reference to -1, so such a read has no mate position at
    // all. EXPECT is needed here because a failing ASSERT returns void, which a function with a
    // result cannot do.
    EXPECT_EQ(bam_build(&b, name, int(std::strlen(name)), flag, 0, pos, 0, 60, int(ops.size()), ops.data(),
                        mpos >= 0 ? 0 : -1, mpos, isize, int(seq.size()), seq.c_str(), qual.c_str(), int(aux.size()),
                        aux.empty() ? nullptr : aux.data()),
              0);
    auto r = std::make_unique<BAMRead>(&b, nullptr, 0);
    // The data buffer goes away here while the read lives on in the caller, so the tests rely on
    // BAMRead not pointing into b.data.
    std::free(b.data);
    return r;
}

std::string quals(size_t n, char q) { return std::string(n, q); }

// Both ranges are half-open: qs to qe counts bases of the read, soft-clipped ones included, and rs
// to re counts reference positions. For 5S20M at 100 cut at 110, the read range is 0 to 15: five
// clipped bases plus ten aligned ones.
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
        // The reference window, b excluded. With 50M10D50M at 1000 the aligned blocks are
        // 1000-1050 and 1060-1110, so a start of 1055 becomes 1060 and an end of 1055 becomes
        // 1050; both fall at read base 50.
        uint32_t a, b;
        bool ok;
        // Left empty where ok is false, because the clip is compared only after a successful call.
        // 20M at 100 ends at 120, excluded, so a window starting at 120 already misses it.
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
        // Only operations that consume the query add length: 10M5I10M gives 25 bases, while
        // 50M10D50M gives 100 because the deleted positions have no base in the read.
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
    // The last ten bases are below the minimum of 10 passed to trimClipRead, so the clip ends at
    // read base 90, reference 1090.
    std::string lowTail = quals(90, 30) + quals(10, 2);
    struct Case {
        const char* what;
        const char* cigar;
        std::string qual;
        uint32_t a, b;
        // With 0 the leading soft clip takes part and is laid out before the alignment, so 10S at
        // 1000 reaches back to 990. CLIP_NO_SOFT starts the clip at read base 10, reference 1000.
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
    // The aligned bases start at 1000 and the soft clip reaches back to 990. With the focus at
    // 1000 all 100 bases stay, and the margin of 5 widens 990-1090 to 985-1095. Moving the focus
    // to 1050 drops the ten clipped bases, and 1000-1090 widens to 995-1095.
    auto r = makeRead("r", 1000, "10S90M", std::string(100, 'G'), quals(100, 30));
    ReadClip clip;
    ASSERT_TRUE(clipRead(r.get(), 900, 1200, 1000, 5, 10, clip));
    expectClip(clip, {0, 100, 985, 1095});
    ASSERT_TRUE(clipRead(r.get(), 900, 1200, 1050, 5, 10, clip));
    expectClip(clip, {10, 100, 995, 1095});
}

// The start position decides first, so z at 90 leads. Among the three reads at 100 the forward
// ones precede the reverse one, which puts b last although its name sorts before c. Note that the
// variables are not named after their reads.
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
        // Flagged as paired but built with the default mpos of -1: it overlaps both mates on the
        // reference and still has to stay without a mate.
        lone = makeRead("q", 130, "50M", std::string(50, 'A'), quals(50, 30), 0x1 | 0x40);
    }
    std::unique_ptr<BAMRead> x, y, lone;
};

TEST_F(OverlapTest, MatesCapAgreeingAndDisagreeingBases)
{
    std::vector<ReadClip> clips;
    clipReads(0, 1000, 10, {x.get(), y.get(), lone.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    // The getters take this buffer for adjusted values, so it must have room for a whole read; 50
    // bases fit.
    char buf[64];
    EXPECT_EQ(ReadClip::getQuals(buf, clips[0]), x->getQuals()); // no mate yet: the read's own
    // Links clips within the vector, so the mate pointers refer to its elements, and growing or
    // reordering it afterwards would break them. The caps are 20 for agreeing bases, 0 for
    // disagreeing ones and 255 for indel qualities.
    adjustOverlappingMates(clips, 20, 0, 255);
    ReadClip& cx = clips[0];
    ReadClip& cy = clips[1];
    ASSERT_EQ(cx.mate, &cy);
    ASSERT_EQ(cy.mate, &cx);
    EXPECT_EQ(clips[2].mate, nullptr); // mpos -1
    // The overlap is the reference range 120 to 150. Offsets count from each clip's own start: 120
    // - 100 = 20 for x and 120 - 120 = 0 for y.
    EXPECT_EQ(cx.overlapOffset, 20);
    EXPECT_EQ(cx.overlapLength, 30);
    EXPECT_EQ(cy.overlapOffset, 0);
    EXPECT_EQ(cy.overlapLength, 30);

    const char* q = ReadClip::getQuals(buf, cx);
    // Bases before the overlap keep 30. Inside it agreeing bases drop to min(30, 20) = 20, and
    // base 25 of x, which meets the C of y at reference 125, drops to 0.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(int(q[i]), i < 20 ? 30 : i == 25 ? 0 : 20) << i;
    EXPECT_EQ(ReadClip::getQual(cx, 25), 0);
    EXPECT_EQ(ReadClip::getQual(cx, 24), 20);
    EXPECT_EQ(ReadClip::getQual(cx, 10), 30);
    // This call may overwrite buf, so the checks on x's qualities have to come before it.
    q = ReadClip::getQuals(buf, cy);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(int(q[i]), i >= 30 ? 30 : i == 5 ? 0 : 20) << i;

    // No BI: "N"s; with indel cap 255 nothing is capped.
    EXPECT_EQ(std::string(ReadClip::getBI(buf, cx), 50), std::string(50, 'N'));
    // Somatic caps: BI of the overlap capped at 20 + 33.
    adjustOverlappingMates(clips, 20, 255, 20);
    // N is character 78, far above the cap's 53, so the 30 overlapping bases are lowered and the
    // 20 before them keep N. The second adjustment also has to replace the caps set by the first.
    std::string bi(ReadClip::getBI(buf, cx), 50);
    EXPECT_EQ(bi, std::string(20, 'N') + std::string(30, char(53)));
}

// Both reads cover 100 to 140, so neither starts later than the other and the overlap is all 40
// bases.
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
    // A deque keeps its elements in place when more are added at the end, which matters because
    // clips hold pointers to these records.
    std::deque<ReadClip> mates;
    // The low-quality read has no clip for x to point at, so a record for it is made in mates from
    // the read list. The cap on x then applies over 120 to 150 as if the mate had been clipped.
    adjustClipSets(clips, {x.get(), weak.get()}, mates, 20, 0, 255);
    ASSERT_EQ(mates.size(), 1u);
    EXPECT_EQ(clips[0].mate, &mates[0]);
    EXPECT_EQ(mates[0].read, weak.get());
    EXPECT_EQ(clips[0].overlapOffset, 20);
    EXPECT_EQ(clips[0].overlapLength, 30);
    EXPECT_EQ(mates[0].overlapOffset, 0);
    char buf[64];
    const char* q = ReadClip::getQuals(buf, clips[0]);
    // Base 19 lies at reference 119, the last one before the mate starts; base 20 is the first
    // shared one.
    EXPECT_EQ(int(q[19]), 30);
    EXPECT_EQ(int(q[20]), 20);

    // A window that ends before the mate starts leaves no overlap.
    clipReads(100, 115, 10, {x.get(), weak.get()}, clips, 0);
    // x is now cut to 100-115 and the mate starts at 120, so clips[0] must end with a null mate,
    // not with a pointer to the record removed here.
    mates.clear();
    adjustClipSets(clips, {x.get(), weak.get()}, mates, 20, 0, 255);
    EXPECT_EQ(clips[0].mate, nullptr);

    std::vector<int> idx;
    std::vector<ReadClip> all;
    // Here mates are given as indices into the clips instead of pointers: x and y hold each
    // other's place, and a read without a mate gets -1.
    adjustOverlapRecords(0, 1000, {x.get(), y.get(), lone.get()}, all, idx);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 0);
    EXPECT_EQ(idx[2], -1);
}

// Soft-clip options, the shift of reads whose good bases lie in the leading
// soft clip, and windows that start or end at deletions; worked out on paper
// from the clip rules.
TEST(ReadClipTest, TrimClipReadOptionsAndDeletions)
{
    const std::string good = quals(100, 30);
    // Good bases end at read base 5, five short of the aligned part. The shift moves everything
    // right by those five, so the clip goes from 990-995 to 995-1000 and ends where the alignment
    // used to start.
    const std::string goodLead5 = quals(5, 30) + quals(95, 2);
    // Good quality stops where the first 50M block ends, so the clip has to end at 1050, before
    // the deletion, and not at 1060 behind it.
    const std::string goodFirst50 = quals(50, 30) + quals(40, 2);
    constexpr int kPaired = 0x1, kRev = 0x10, kMateRev = 0x20;
    struct Case {
        const char* what;
        const char* cigar;
        std::string qual;
        // These decide option 2. For the forward read the end is the unclipped start plus isize,
        // 990 + 80 = 1070, at read base 80. For the reverse read the mate's start at 995 is the
        // limit, so five of the ten soft-clipped bases stay.
        int flag, mpos, isize;
        uint32_t a, b;
        int options;
        Expect e;
        // Expected range of the whole alignment, not of the clipped part: cutting by a window
        // leaves 1000-1100 alone, while the shift by five turns 1000-1090 into 1005-1095.
        uint32_t alnStart, alnEnd;
    } cases[] = {
        // Option 2: soft clips only for inward pairs, cut at the fragment ends.
        {"option 2, unpaired: soft clip left out", "10S90M", good, 0, -1, 0, 980, 1200, CLIP_SOFT_INWARD_ONLY,
         {10, 100, 1000, 1090}, 1000, 1090},
        {"option 2, forward inward: cut at the fragment end", "10S90M", good, kPaired | kMateRev, 1050, 80, 980, 1200,
         CLIP_SOFT_INWARD_ONLY, {0, 80, 990, 1070}, 1000, 1090},
        {"option 2, reverse inward: cut at the mate's start", "10S90M", good, kPaired | kRev, 995, -95, 980, 1200,
         CLIP_SOFT_INWARD_ONLY, {5, 100, 995, 1090}, 1000, 1090},
        {"option 2, same orientation is not inward", "10S90M", good, kPaired | kRev | kMateRev, 1050, 80, 980, 1200,
         CLIP_SOFT_INWARD_ONLY, {10, 100, 1000, 1090}, 1000, 1090},
        // Good bases only in the leading soft clip: shifted, unless option 4.
        {"good bases in the soft clip: shifted", "10S90M", goodLead5, 0, -1, 0, 980, 1200, 0, {0, 5, 995, 1000}, 1005,
         1095},
        {"option 4: not shifted", "10S90M", goodLead5, 0, -1, 0, 980, 1200, CLIP_NO_SHIFT, {0, 5, 990, 995}, 1000,
         1090},
        // Deletions at the window's edges.
        {"start inside a deletion moves to its end", "50M10D40M", good.substr(0, 90), 0, -1, 0, 1055, 1200, 0,
         {50, 90, 1060, 1100}, 1000, 1100},
        {"end inside a deletion moves to its start", "50M10D40M", good.substr(0, 90), 0, -1, 0, 1000, 1055, 0,
         {0, 50, 1000, 1050}, 1000, 1100},
        {"end at a deletion's end leaves it out", "50M10D40M", good.substr(0, 90), 0, -1, 0, 1000, 1060, 0,
         {0, 50, 1000, 1050}, 1000, 1100},
        {"good bases end at a deletion", "50M10D40M", goodFirst50, 0, -1, 0, 1000, 1200, 0, {0, 50, 1000, 1050}, 1000,
         1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sequence takes its length from the quality string, so a case's qualities must fit
        // its CIGAR: 100 for 10S90M, 90 for 50M10D40M.
        auto r = makeRead("r", 1000, c.cigar, std::string(c.qual.size(), 'C'), c.qual, c.flag, c.mpos, c.isize);
        ReadClip clip;
        ASSERT_TRUE(trimClipRead(r.get(), c.a, c.b, 10, clip, c.options));
        expectClip(clip, c.e);
        EXPECT_EQ(clip.alnStart, c.alnStart);
        EXPECT_EQ(clip.alnEnd, c.alnEnd);
    }
}

// Good bases are those strictly above the threshold; a window end past a
// deletion counts the bases after it.
TEST(ReadClipTest, ClipReadCases)
{
    struct Case {
        const char* what;
        const char* cigar;
        std::string qual;
        // For a window end of 1055, inside the deletion, trimClipRead stops at 1050, but clipRead
        // counts 55 read bases from 1000: 50 before the deletion and 5 after it, which ends at
        // reference 1065.
        uint32_t a, b, focus;
        // Widens only the reference range: 7 turns 1000-1100 into 993-1107 while the read range
        // stays 0 to 90.
        int32_t margin;
        Expect e;
    } cases[] = {
        {"quality equal to the threshold is not good", "20M", quals(5, 10) + quals(15, 30), 1000, 1020, 1010, 0,
         {5, 20, 1005, 1020}},
        {"window end past a deletion", "50M10D40M", quals(90, 30), 1000, 1055, 1030, 0, {0, 55, 1000, 1065}},
        {"deletion inside the window", "50M10D40M", quals(90, 30), 900, 1200, 1055, 0, {0, 90, 1000, 1100}},
        {"margin widens the reference range", "50M10D40M", quals(90, 30), 900, 1200, 1055, 7, {0, 90, 993, 1107}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead("r", 1000, c.cigar, std::string(c.qual.size(), 'T'), c.qual);
        ReadClip clip;
        ASSERT_TRUE(clipRead(r.get(), c.a, c.b, c.focus, c.margin, 10, clip));
        expectClip(clip, c.e);
        EXPECT_EQ(clip.read, r.get());
    }
    auto low = makeRead("r", 1000, "20M", std::string(20, 'T'), quals(20, 10));
    ReadClip clip;
    EXPECT_FALSE(clipRead(low.get(), 1000, 1020, 1010, 0, 10, clip));
}

// Mates with and without clips of their own, and reads that are never
// paired: the mate records made, and the overlap each clip gets.
TEST(ReadClipTest, AdjustClipSetsCases)
{
    constexpr int kPaired = 0x1;
    // Sets the paired flag alone, without strand or first/second marks, so only names and
    // positions tell which reads are mates.
    const auto read = [](const char* name, int pos, int mpos, const std::string& q) {
        return makeRead(name, pos, "50M", std::string(50, 'A'), q, kPaired, mpos, mpos < 0 ? 0 : 70);
    };
    const std::string good = quals(50, 30), weak = quals(50, 2);
    struct ClipWant {
        int mateRecord; // index into the mate records, -1 for none
        int32_t offset, length;
    };
    struct Case {
        const char* what;
        std::vector<std::unique_ptr<BAMRead>> reads;
        size_t records;
        std::vector<ClipWant> clips; // in clip order
    };
    // A Case owns its reads through unique_ptr and cannot be copied, as an initializer list would
    // require, so each one is built and then moved in.
    std::vector<Case> cases;
    {
        // Unlike adjustOverlappingMates, which links the two clips to each other, adjustClipSets
        // gives each clip its own record of the mate, even when that mate has a clip too.
        Case c{"both mates clipped: a record for each", {}, 2, {{0, 20, 30}, {1, 0, 30}}};
        c.reads.push_back(read("p", 100, 120, good));
        c.reads.push_back(read("p", 120, 100, good));
        cases.push_back(std::move(c));
    }
    {
        Case c{"only the first mate clipped", {}, 1, {{0, 20, 30}}};
        c.reads.push_back(read("p", 100, 120, good));
        c.reads.push_back(read("p", 120, 100, weak));
        cases.push_back(std::move(c));
    }
    {
        // The only clip is the later read at 120, so its overlap starts at offset 0 and runs 30
        // bases to the mate's end at 150.
        Case c{"only the second mate clipped", {}, 1, {{0, 0, 30}}};
        c.reads.push_back(read("p", 100, 120, weak));
        c.reads.push_back(read("p", 120, 100, good));
        cases.push_back(std::move(c));
    }
    {
        // The first read's mate starts after its end: it is not collected,
        // and its mate alone makes no pair.
        Case c{"mate past the read's end", {}, 0, {{-1, 0, 0}, {-1, 0, 0}}};
        c.reads.push_back(read("r", 100, 200, good));
        c.reads.push_back(read("r", 200, 100, good));
        cases.push_back(std::move(c));
    }
    {
        // The second read gives 100 as its mate's position and a read does start there, but the
        // names differ, so they must not be paired.
        Case c{"no mate position, other names", {}, 0, {{-1, 0, 0}, {-1, 0, 0}}};
        c.reads.push_back(read("a", 100, -1, good));
        c.reads.push_back(read("b", 120, 100, good));
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Read*> reads;
        for (auto& r : c.reads) reads.push_back(r.get());
        std::vector<ReadClip> clips;
        clipReads(0, 1000, 10, reads, clips, 0);
        ASSERT_EQ(clips.size(), c.clips.size());
        std::deque<ReadClip> mates;
        adjustClipSets(clips, reads, mates, 20, 0, 255);
        ASSERT_EQ(mates.size(), c.records);
        for (size_t i = 0; i < clips.size(); ++i) {
            const ClipWant& w = c.clips[i];
            if (w.mateRecord < 0) {
                EXPECT_EQ(clips[i].mate, nullptr) << i;
                continue;
            }
            ASSERT_EQ(clips[i].mate, &mates[size_t(w.mateRecord)]) << i;
            EXPECT_EQ(clips[i].overlapOffset, w.offset) << i;
            EXPECT_EQ(clips[i].overlapLength, w.length) << i;
            // The record points back at its clip, so clips must not be resized while the records
            // are in use.
            EXPECT_EQ(clips[i].mate->mate, &clips[i]) << i;
            EXPECT_EQ(clips[i].mate->overlapLength, w.length) << i;
        }
    }
}
