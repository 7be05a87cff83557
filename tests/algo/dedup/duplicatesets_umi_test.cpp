// Duplicate sets in UMI mode: the mapped and strand bytes of the
// signatures, the duplex strand rule, secondary alignments that join the
// families, and one step whose reads all reach the output exactly once,
// through their families or as they are.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "../umi/UmiFixtures.h"
#include "algo/dedup/DuplicateSets.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/group/BarcodeECC.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"

using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

class NoMates : public MateInfoBase {
public:
    const ScoreInfo* lookup(const Read&) const override { return nullptr; }
};

ReadSpec spec(const std::string& name, int flag, int32_t pos, int32_t mpos, const std::string& umi)
{
    ReadSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    s.cigar = "20M";
    s.umi = umi;
    s.mtid = 0;
    s.mpos = mpos;
    return s;
}

struct UmiStep {
    DedupParams params{600, 1200, 600, 1, 0, 0};
    NoMates mates;
    ReadSet reads;
    DuplicateMarker marker;
    std::unordered_set<const Read*> dups;
    std::vector<DedupCounters> counters;
    std::vector<LocusStat> histograms;
    UmiContext ctx{nullptr};
    ConsensusOutput out;

    UmiStep()
    {
        ctx.param.umi_tag = "XR";
        ctx.eccDist = 0;
        ctx.polishMode = 0;
        ctx.init();
    }
    ~UmiStep()
    {
        for (auto& e : out) bam_destroy(e.first);
    }
    void pair(const std::string& name, int32_t l, int32_t r, const std::string& umi, int firstFlags = 0x40)
    {
        const int second = firstFlags == 0x40 ? 0x80 : 0x40;
        reads.add(spec(name, 0x1 | 0x2 | 0x20 | firstFlags, l, r, umi));
        reads.add(spec(name, 0x1 | 0x2 | 0x10 | second, r, l, umi));
    }
    void run()
    {
        std::stable_sort(reads.list.begin(), reads.list.end(),
                         [](const Read* a, const Read* b) { return a->pos < b->pos; });
        DuplicateMarker::Step step;
        step.params = &params;
        step.mates = &mates;
        step.start = 0;
        step.from = 0;
        step.end = 1000;
        step.mask = 0x200; // the fixture reads have no header to be valid against
        step.umi = &ctx;
        step.consensusOut = &out;
        marker.markLocusDuplicates(step, reads.list, dups, counters, histograms);
    }
};

TEST(DedupSetsUmi, EveryReadOnceThroughItsFamilyOrAsItIs)
{
    UmiStep s;
    s.pair("a1", 100, 300, "AACC");
    s.pair("a2", 100, 300, "AACC");
    s.pair("g1", 100, 300, "GGTT");
    s.reads.add(spec("qc", 0x1 | 0x20 | 0x40 | 0x200, 100, 500, "TTTT"));
    s.reads.add(spec("sec", 0x1 | 0x20 | 0x40 | 0x100, 100, 300, "AACC"));
    s.reads.add(spec("late", 0x1 | 0x20 | 0x40, 1200, 1400, "AACC")); // beyond the step's end
    s.run();
    std::map<std::string, int> seen;
    std::map<std::string, bool> duplicate;
    for (const auto& [b, rg] : s.out) {
        const std::string key = std::string(bam_qname(b)) + ((b->flag & BAM_FREAD2) ? "/2" : "/1") +
                                ((b->flag & BAM_FSECONDARY) ? "s" : "");
        ++seen[key];
        duplicate[key] = b->flag & BAM_FDUP;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a1/1", 1}, {"a1/2", 1}, {"a2/1", 1}, {"a2/2", 1}, {"g1/1", 1},
                                                 {"g1/2", 1}, {"qc/1", 1}, {"sec/1s", 1}}));
    // Within one UMI the smaller name stays; another UMI is no duplicate.
    EXPECT_FALSE(duplicate["a1/1"]);
    EXPECT_TRUE(duplicate["a2/1"]);
    EXPECT_FALSE(duplicate["g1/1"]);
    EXPECT_FALSE(duplicate["qc/1"]);
    // The counters count by position, as without UMIs: two of the three
    // pairs at 100/300.
    EXPECT_EQ(s.counters[0][DedupCounters::kDuped], 4);
    EXPECT_TRUE(s.dups.empty());

    // Signature bytes: pairs mapped on both ends with the left read first of
    // its pair; the secondary alignment joins with its own strand bits.
    int secondaries = 0;
    for (const PairSignature& p : s.marker.pairSignatures()) {
        if (p.left && (p.left->flag & 0x100)) {
            ++secondaries;
            EXPECT_EQ(p.strand, 0x40 | 0x10);
            EXPECT_EQ(p.mapped, 3);
            EXPECT_EQ(p.lone, 0);
            EXPECT_EQ(p.right5, 300);
            continue;
        }
        if (p.lone) continue;
        EXPECT_EQ(p.mapped, 3);
        EXPECT_EQ(p.strand, 0x40);
    }
    EXPECT_EQ(secondaries, 1);
}

TEST(DedupSetsUmi, UnmappedMateIsTheRightEnd)
{
    UmiStep s;
    // The first read unmapped, placed at its mate: the mate becomes left.
    s.reads.add(spec("u", 0x1 | 0x4 | 0x40, 200, 200, "AACC"));
    s.reads.add(spec("u", 0x1 | 0x8 | 0x80, 200, 200, "AACC"));
    s.run();
    ASSERT_EQ(s.marker.pairSignatures().size(), 1u);
    const PairSignature& p = s.marker.pairSignatures()[0];
    EXPECT_EQ(p.mapped, 1);
    EXPECT_EQ(p.left->flag & 0x4, 0);
    EXPECT_EQ(p.strand, 0); // the left end is the second read
    EXPECT_EQ(s.out.size(), 2u);
}

TEST(DedupSetsUmi, DuplexStrandRule)
{
    UmiContext ctx(nullptr);
    ctx.param.umi_tag = "XR";
    ctx.eccDist = 0;
    ctx.init();
    ReadSet rs;
    Read* first = rs.add(spec("d", 0x41, 100, 300, "AACC-0"));
    ctx.barcodeModel->init(first, "Dedup");
    ASSERT_EQ(ctx.barcodeModel->mode(), 1);
    struct Case {
        const char* umi;
        bool leftFirst;
        uint8_t want;
    } cases[] = {
        {"AACC-0", true, 1}, {"AACC-1", false, 1}, {"AACC-1", true, 0},
        {"AACC-0", false, 0}, {"AACC-2", true, 0}, {"AACC-2", false, 0},
    };
    for (const Case& c : cases) {
        Read* r = rs.add(spec("x", 0x41, 100, 300, c.umi));
        EXPECT_EQ(umiStrandByte(ctx, c.leftFirst, *r), c.want) << c.umi << " " << c.leftFirst;
    }
    ctx.param.duplex_umi_protocol = 1;
    EXPECT_EQ(umiStrandByte(ctx, true, *first), 0);
    // Plain UMIs: the first-of-pair bit itself.
    UmiContext plain(nullptr);
    plain.param.umi_tag = "XR";
    plain.init();
    Read* p = rs.add(spec("p", 0x41, 100, 300, "AACC"));
    plain.barcodeModel->init(p, "Dedup");
    EXPECT_EQ(umiStrandByte(plain, true, *p), 0x40);
    EXPECT_EQ(umiStrandByte(plain, false, *p), 0);
}

TEST(DedupSetsUmi, DuplexStrandsShareAFamily)
{
    // The two strands of one molecule: read 1 forward with digit 0, and
    // read 2 forward with digit 1, at the same place.
    UmiStep s;
    s.pair("s0", 100, 300, "AACC-0", 0x40);
    s.pair("s1", 100, 300, "AACC-1", 0x80);
    s.run();
    const auto& sigs = s.marker.pairSignatures();
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[0].strand, 1);
    EXPECT_EQ(sigs[1].strand, 1);
    EXPECT_EQ(s.counters[0][DedupCounters::kDuped], 2);
}

} // namespace
