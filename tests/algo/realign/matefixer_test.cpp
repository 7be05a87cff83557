// The mate fixer on hand-made pairs: mate fields of moved reads, unmapped
// mates placed with their mapped mate, the insert-size limit, coordinate
// order kept however far left a read moves, and writing only inside the
// shard.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RealignFixtures.h"
#include "algo/realign/RealignMateFixer.h"

using namespace realigntest;

namespace {

// What the checks need from a written record, copied during the callback so that they don't depend
// on the record living on.
struct Written {
    std::string name;
    int flag;
    int32_t pos, mpos, isize;
    std::string mc; // "-" when absent
    int mq;         // -1 when absent
    bool pg;
};

struct Harness {
    std::vector<Written> out;
    // Declared after out, because the write callback appends to out.
    RealignMateFixer fixer;
    std::vector<std::unique_ptr<BAMRead>> reads;

    // The callback captures this, so a Harness must stay where it was built. The shard is set
    // before the first read is added, and the default end lies beyond each position used here.
    explicit Harness(int32_t maxInsertSize, uint32_t shardStart = 0, uint32_t shardEnd = 1u << 30)
        : fixer([this](bam1_t* b) { record(b); }, maxInsertSize, 200, 150000)
    {
        fixer.reset(shardStart, shardEnd);
    }
    void record(bam1_t* b)
    {
        Written w{bam_qname(b), b->flag, b->pos, b->mpos, b->isize, "-", -1, bam_find_tag(b, "PG") != nullptr};
        // A found tag points at its type byte, so the text of MC starts one byte further on;
        // bam_tag_int is given the type byte itself.
        if (const uint8_t* p = bam_find_tag(b, "MC")) w.mc = reinterpret_cast<const char*>(p + 1);
        if (const uint8_t* p = bam_find_tag(b, "MQ")) w.mq = bam_tag_int(p);
        out.push_back(w);
    }
    // An unchanged read (the cache's) or, with owned, a realigned one.
    void add(const ReadSpec& s, int64_t floor, bool owned = false)
    {
        auto r = makeRead(s);
        auto* h = new MateFixRead;
        h->read = r.get();
        h->pos = r->pos;
        h->mpos = r->mpos;
        h->isize = r->isize;
        // The bin covers at least one base, so that a read whose end is not past its start still
        // gets a valid range.
        h->bin = uint16_t(bam_reg2bin(uint32_t(r->pos), uint32_t(std::max(r->end, r->pos + 1))));
        if (owned) {
            h->owned = true;
            // The entry is marked as owning the read, so the unique_ptr must let go of it. Reads
            // that are not owned stay in the harness until it ends.
            r.release();
        } else {
            reads.push_back(std::move(r));
        }
        // For a realigned read the tests pass the start it had before the move as floor, not its
        // new position.
        fixer.addRead(h, floor);
    }
    const Written* find(const std::string& name, int flag) const
    {
        // The flag must match exactly, including BAM_FPAIRED, which pairRead adds to every read.
        // The result points into out and holds until out grows.
        for (const Written& w : out)
            if (w.name == name && w.flag == flag) return &w;
        return nullptr;
    }
};

ReadSpec pairRead(const std::string& name, int32_t pos, const std::string& cigar, int flag, int32_t mpos, int32_t isize,
                  int mapq = 60)
{
    ReadSpec s;
    s.name = name;
    s.pos = pos;
    s.cigar = cigar;
    // Always 50 bases, so a CIGAR given here must consume 50 read bases, as 20M2D30M and 10M2I38M
    // do, or be empty for an unmapped read.
    s.bases = std::string(50, 'A');
    s.flag = flag | BAM_FPAIRED;
    s.mapq = mapq;
    s.mpos = mpos;
    s.isize = isize;
    // An unmapped mate that still has a position counts as placed on contig 0; -1 is left for one
    // with no position at all.
    s.mtid = (flag & BAM_FMUNMAP) && mpos < 0 ? -1 : 0;
    s.aux = stringTag("PG", "aligner");
    return s;
}

TEST(MateFixer, MovedMateUpdatesBothReads)
{
    Harness h(3000);
    // p1/1 at 100 forward; its mate, realigned from 300 to 290 with a new CIGAR.
    h.add(pairRead("p1", 100, "50M", BAM_FREAD1 | BAM_FMREVERSE, 300, 250), 100);
    h.add(pairRead("p1", 290, "20M2D30M", BAM_FREAD2 | BAM_FREVERSE, 100, -250, 45), 300, true);
    // The fixer may still be holding reads, so out is complete only after this flush.
    h.fixer.flushAtShardEnd();
    ASSERT_EQ(h.out.size(), 2u);
    const Written* a = h.find("p1", BAM_FPAIRED | BAM_FREAD1 | BAM_FMREVERSE);
    const Written* b = h.find("p1", BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->mpos, 290);
    EXPECT_EQ(a->mc, "20M2D30M");
    EXPECT_EQ(a->mq, 45);
    // The mate covers 52 reference bases from 290, so its last base is 341 and the size is 341 -
    // 100 + 1 = 242, replacing the 250 given above.
    EXPECT_EQ(a->isize, 290 + 52 - 1 - 100 + 1); // 5' ends: 100 and the mate's end - 1
    EXPECT_EQ(b->isize, -a->isize);
    EXPECT_EQ(b->mpos, 100);
    EXPECT_EQ(b->mc, "50M");
    EXPECT_EQ(b->mq, 60);
    EXPECT_FALSE(a->pg);
    EXPECT_FALSE(b->pg);
}

TEST(MateFixer, UnmappedMateFollowsItsMappedMate)
{
    Harness h(3000);
    // The unmapped read goes in first, at 100, yet must come out at 120, so it can't be written
    // before its mate has been seen.
    h.add(pairRead("u", 100, "", BAM_FUNMAP | BAM_FREAD2, 100, 0), 100);
    h.add(pairRead("u", 120, "10M2I38M", BAM_FREAD1 | BAM_FMUNMAP, 100, 0, 33), 100, true);
    h.fixer.flushAtShardEnd();
    ASSERT_EQ(h.out.size(), 2u);
    const Written* unmapped = h.find("u", BAM_FPAIRED | BAM_FUNMAP | BAM_FREAD2);
    const Written* mapped = h.find("u", BAM_FPAIRED | BAM_FREAD1 | BAM_FMUNMAP);
    ASSERT_TRUE(unmapped && mapped);
    EXPECT_EQ(unmapped->pos, 120);
    EXPECT_EQ(unmapped->mpos, 120);
    EXPECT_EQ(unmapped->mc, "10M2I38M");
    EXPECT_EQ(unmapped->mq, 33);
    EXPECT_EQ(mapped->mpos, 120);
    EXPECT_EQ(mapped->mq, -1); // its mate is unmapped
    EXPECT_EQ(unmapped->isize, 0);
    EXPECT_LE(h.out[0].pos, h.out[1].pos);
}

TEST(MateFixer, InsertSizeLimit)
{
    // The limit is inclusive and ignores the sign. It is tested on the size stored in the reads:
    // their positions stay the same in all four cases.
    const struct {
        int32_t isize;
        bool fixed;
    } cases[] = {{3000, true}, {-3000, true}, {3001, false}, {-3001, false}};
    for (const auto& c : cases) {
        Harness h(3000);
        const int32_t mpos = 100 + 2000;
        h.add(pairRead("q", 100, "50M", BAM_FREAD1, mpos, c.isize), 100);
        h.add(pairRead("q", mpos, "50M", BAM_FREAD2 | BAM_FREVERSE, 100, -c.isize), mpos);
        h.fixer.flushAtShardEnd();
        ASSERT_EQ(h.out.size(), 2u);
        // No input read has an MC tag, so finding one shows that the fixer treated the pair.
        EXPECT_EQ(h.out[0].mc != "-", c.fixed) << c.isize;
    }
}

TEST(MateFixer, BothUnmappedPassUnchanged)
{
    Harness h(3000);
    h.add(pairRead("n", 500, "", BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1, 500, 0), 500);
    h.add(pairRead("n", 500, "", BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD2, 500, 0), 500);
    h.fixer.flushAtShardEnd();
    ASSERT_EQ(h.out.size(), 2u);
    for (const Written& w : h.out) {
        EXPECT_EQ(w.mc, "-");
        EXPECT_EQ(w.mq, -1);
        EXPECT_EQ(w.pos, 500);
        // The PG tag that pairRead adds is absent from the output even for a pair whose mates are
        // both unmapped.
        EXPECT_FALSE(w.pg);
    }
}

// Without mate fixing the mark used to follow every read, and a read moved
// left behind it was dropped; every read must come out, in order.
TEST(MateFixer, ReadMovedLeftIsKeptInOrder)
{
    for (int32_t maxInsert : {0, 3000}) {
        Harness h(maxInsert);
        ReadSpec s;
        s.cigar = "50M";
        s.bases = std::string(50, 'C');
        // The read moved to 210 belongs between 150 and 390, so the one at 390, added earlier,
        // must still be held when it arrives.
        const int32_t starts[] = {100, 150, 390};
        for (int32_t p : starts) {
            s.name = 'r' + std::to_string(p);
            s.pos = p;
            h.add(s, p);
        }
        // A target whose reads start at 400 and later: one moved 190 left.
        s.name = "moved";
        s.pos = 210;
        h.add(s, 400, true);
        s.name = "stay";
        s.pos = 400;
        h.add(s, 400);
        h.fixer.flushAtShardEnd();
        ASSERT_EQ(h.out.size(), 5u) << maxInsert;
        for (size_t i = 1; i < h.out.size(); ++i) EXPECT_LE(h.out[i - 1].pos, h.out[i].pos) << maxInsert;
    }
}

TEST(MateFixer, WritesOnlyInsideTheShard)
{
    Harness h(3000, 1000, 2000);
    ReadSpec s;
    s.cigar = "50M";
    s.bases = std::string(50, 'G');
    // The start alone decides, over the half-open range [1000, 2000): the read at 999 reaches into
    // the shard but is left out, and so is the one at 2000.
    for (int32_t p : {500, 999, 1000, 1999, 2000, 2500}) {
        s.name = 's' + std::to_string(p);
        s.pos = p;
        h.add(s, p);
    }
    h.fixer.flushAtShardEnd();
    ASSERT_EQ(h.out.size(), 2u);
    EXPECT_EQ(h.out[0].pos, 1000);
    EXPECT_EQ(h.out[1].pos, 1999);
}

TEST(MateFixer, EmitOrder)
{
    ReadSpec s;
    s.cigar = "50M";
    s.bases = std::string(50, 'G');
    s.name = 'b';
    s.pos = 100;
    auto x = makeRead(s);
    s.name = "a";
    s.flag = BAM_FREVERSE;
    auto y = makeRead(s);
    s.flag = 0;
    auto z = makeRead(s);
    MateFixRead hx, hy, hz;
    const std::pair<MateFixRead*, Read*> all[] = {{&hx, x.get()}, {&hy, y.get()}, {&hz, z.get()}};
    for (const auto& [h, r] : all) {
        h->read = r;
        h->pos = r->pos;
    }
    EXPECT_LT(compareEmitEntries(hz, hx), 0); // name
    // Strand outranks name: hx is called "b" but is forward, so it comes before the reverse "a".
    EXPECT_LT(compareEmitEntries(hx, hy), 0); // forward first
    // Changes just the entry and not the read, whose own position stays 100.
    hz.pos = 99;
    EXPECT_LT(compareEmitEntries(hz, hx), 0); // position first
}

} // namespace
