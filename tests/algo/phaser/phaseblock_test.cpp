// Phase blocks as tables: the join of two blocks, the extended-range fix,
// the BED run list and its trim where blocks meet, the invariants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserTestUtil.h"

using phasertest::block;

namespace {

std::vector<uint32_t> positions(const PhaseBlock& pb)
{
    std::vector<uint32_t> out;
    for (const VcfEvt& v : pb.variants) out.push_back(v.pos);
    return out;
}

} // namespace

TEST(PhaseBlockJoin, Cases)
{
    struct Case {
        const char* what;
        const char* chr1;
        uint32_t re0;              // pb0.re; pb1.s is 250
        std::vector<BlockRead> shared; // {pb0 read, pb1 read} pairs, flattened
        bool joined;
        bool flipped;
        bool reach = true; // pb0's own reads reach past 250
    };
    // One shared read whose scores give t = -3, u = 0 (flip by exactly 30)
    // or t = -2.999 (just below).
    const BlockRead a{100, 260, {0, -20}};
    const BlockRead exact{120, 400, {-3, 0}}, below{120, 400, {-2.999, 0}}, plain{120, 400, {0, -3}};
    const Case cases[] = {
        {"no shared read", "chrA", 300, {}, false, false},
        {"no read of pb0 reaches pb1", "chrA", 250, {}, false, false, false},
        // A read over pb0's outer sites only reaches beyond its re.
        {"re short of s, a read reaches", "chrA", 240, {a, exact}, true, true},
        {"exactly call_conf/10, crossed", "chrA", 300, {a, exact}, true, true},
        {"just below", "chrA", 300, {a, below}, false, false},
        {"straight", "chrA", 300, {a, plain}, true, false},
        {"other contig", "chrB", 300, {a, exact}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhaseBlock pb0 = block("chrA", 100, 200, 50, c.re0, 0, 400, {100, 150, 199}, {0, 1, 0}, {1, 0, 1});
        PhaseBlock pb1 = block(c.chr1, 250, 350, 150, 500, 220, 600, {250, 349}, {0, 1}, {1, 0});
        if (!c.shared.empty()) {
            pb0.reads["shared"] = c.shared[0];
            pb1.reads["shared"] = c.shared[1];
        }
        pb0.reads["early"] = {60, c.reach ? 300u : 250u, {-1, 0}}; // pb0 only, ends inside the joined block
        if (c.reach) pb0.reads["long0"] = {70, 700, {-4, -5}};    // pb0 only, reaches past it
        pb1.reads["late"] = {300, 800, {-1, -2}};      // pb1 only, reaches past it
        const PhaseBlock before0 = pb0, before1 = pb1;

        const bool joined = mergePhaseBlocks(pb0, pb1, 30.0);
        EXPECT_EQ(joined, c.joined);
        if (std::string(c.chr1) != "chrA") {
            EXPECT_EQ(pb0.ext_e, before0.ext_e);
            EXPECT_EQ(pb1.ext_s, before1.ext_s);
            continue;
        }
        if (!joined) {
            // The extended ranges are made disjoint either way.
            EXPECT_EQ(pb0.ext_e, 250u);
            EXPECT_EQ(pb1.ext_s, 250u);
            EXPECT_EQ(pb0.haps, before0.haps);
            EXPECT_EQ(pb1.haps, before1.haps);
            EXPECT_EQ(pb1.reads.size(), before1.reads.size());
            continue;
        }
        EXPECT_EQ(pb0.s, 100u);
        EXPECT_EQ(pb0.e, 350u);
        EXPECT_EQ(pb0.rs, 50u);
        EXPECT_EQ(pb0.re, 500u);
        EXPECT_EQ(pb0.ext_s, 0u);
        EXPECT_EQ(pb0.ext_e, 600u);
        EXPECT_EQ(positions(pb0), (std::vector<uint32_t>{100, 150, 199, 250, 349}));
        EXPECT_EQ(pb0.variant_tags.size(), 5u);
        const std::vector<int32_t> h0 = c.flipped ? std::vector<int32_t>{0, 1, 0, 1, 0} : std::vector<int32_t>{0, 1, 0, 0, 1};
        const std::vector<int32_t> h1 = c.flipped ? std::vector<int32_t>{1, 0, 1, 0, 1} : std::vector<int32_t>{1, 0, 1, 1, 0};
        EXPECT_EQ(pb0.haps[0], h0);
        EXPECT_EQ(pb0.haps[1], h1);
        // Reads that end inside the joined block are dropped, the others
        // carry their summed scores, pb1's crossed when flipped.
        EXPECT_EQ(pb0.reads.count("early"), 0u);
        EXPECT_EQ(pb0.reads.count("shared"), 1u); // its pb1 span reaches 400
        const BlockRead& sh = pb0.reads.at("shared");
        EXPECT_EQ(sh.start, 120u);
        EXPECT_EQ(sh.end, 400u);
        const BlockRead& b = c.shared[1];
        EXPECT_EQ(sh.scores, (std::vector<double>{0 + b.scores[c.flipped ? 1 : 0], -20 + b.scores[c.flipped ? 0 : 1]}));
        EXPECT_EQ(pb0.reads.at("long0"), (BlockRead{70, 700, {-4, -5}}));
        EXPECT_EQ(pb0.reads.at("late"),
                  (BlockRead{300, 800, c.flipped ? std::vector<double>{-2, -1} : std::vector<double>{-1, -2}}));
    }
}

TEST(PhaseBlockJoin, NoSharedReadJoinsOnlyWithoutThreshold)
{
    PhaseBlock pb0 = block("chrA", 100, 200, 50, 300, 0, 400, {100}, {0}, {1});
    PhaseBlock pb1 = block("chrA", 250, 350, 150, 500, 220, 600, {250}, {1}, {0});
    EXPECT_TRUE(mergePhaseBlocks(pb0, pb1, 0.0));
    EXPECT_EQ(pb0.haps[0], (std::vector<int32_t>{0, 1}));
}

TEST(PhaseBlockExt, FixAndTrim)
{
    struct Case {
        uint32_t xs0, xe0, xs1, xe1;           // extended ranges before
        uint32_t wantXe0, wantXs1;             // after
        std::vector<uint32_t> want0, want1;    // variants kept
    };
    // pb0 holds variants 100..199 (ext may be narrower), pb1 250..349.
    const Case cases[] = {
        {0, 400, 220, 600, 250, 250, {100, 150, 199}, {250, 300, 349}},
        {0, 240, 260, 600, 240, 260, {100, 150, 199}, {300, 349}}, // pb1's ext starts past its first variant
        {120, 240, 245, 600, 240, 245, {150, 199}, {250, 300, 349}},
        {0, 180, 250, 320, 180, 250, {100, 150}, {250, 300}},
    };
    for (const Case& c : cases) {
        PhaseBlock pb0 = block("chrA", 100, 200, 50, 300, c.xs0, c.xe0, {100, 150, 199}, {0, 1, 0}, {1, 0, 1});
        PhaseBlock pb1 = block("chrA", 250, 350, 150, 500, c.xs1, c.xe1, {250, 300, 349}, {0, 1, 1}, {1, 0, 0});
        pb0.variant_tags = {1, 2, 3};
        fixPhaseBlockExt(pb0, pb1);
        EXPECT_EQ(pb0.ext_e, c.wantXe0);
        EXPECT_EQ(pb1.ext_s, c.wantXs1);
        EXPECT_EQ(positions(pb0), c.want0);
        EXPECT_EQ(positions(pb1), c.want1);
        EXPECT_EQ(pb0.variant_tags.size(), c.want0.size());
        EXPECT_EQ(pb0.haps[1].size(), c.want0.size());
        EXPECT_EQ(pb1.haps[0].size(), c.want1.size());
        EXPECT_EQ(pb1.s, 250u); // positions stay
    }
    // trimToExt cuts tags and alleles with the variants.
    PhaseBlock pb = block("chrA", 10, 41, 0, 50, 15, 35, {10, 20, 30, 40}, {0, 1, 0, 1}, {1, 0, 1, 0});
    pb.variant_tags = {1, 2, 3, 4};
    trimToExt(pb);
    EXPECT_EQ(positions(pb), (std::vector<uint32_t>{20, 30}));
    EXPECT_EQ(pb.variant_tags, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(pb.haps[0], (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(pb.haps[1], (std::vector<int32_t>{0, 1}));
}

TEST(PhaseBlockBed, AppendCoalesces)
{
    struct Case {
        const char* what;
        std::vector<BedInterval> in, want;
    };
    const Case cases[] = {
        {"covered", {{"chrA", 1, 5, 1}, {"chrA", 3, 5, 1}}, {{"chrA", 1, 5, 1}}},
        {"covered, other flags", {{"chrA", 1, 5, 1}, {"chrA", 2, 4, 2}}, {{"chrA", 1, 5, 1}}},
        {"overlap, other flags", {{"chrA", 1, 5, 1}, {"chrA", 3, 8, 2}}, {{"chrA", 1, 5, 1}, {"chrA", 5, 8, 2}}},
        {"adjacent, same flags", {{"chrA", 1, 5, 1}, {"chrA", 5, 6, 1}, {"chrA", 6, 7, 1}}, {{"chrA", 1, 7, 1}}},
        {"gap", {{"chrA", 1, 5, 1}, {"chrA", 7, 9, 1}}, {{"chrA", 1, 5, 1}, {"chrA", 7, 9, 1}}},
        {"other contig", {{"chrA", 1, 5, 1}, {"chrB", 2, 3, 1}}, {{"chrA", 1, 5, 1}, {"chrB", 2, 3, 1}}},
    };
    for (const Case& c : cases) {
        BedList list;
        for (const BedInterval& r : c.in) appendBedInterval(list, r);
        EXPECT_EQ(std::vector<BedInterval>(list.begin(), list.end()), c.want) << c.what;
    }
}

TEST(PhaseBlockBed, TrimAtBoundaryInZeroBasedPositions)
{
    // pb1's reads start at 100, pb0's end at 120. Intervals hold 1-based
    // start and end: [s, e) covers the 0-based positions s - 1 .. e - 2.
    const PhaseBlock pb0 = block("chrA", 50, 90, 40, 120, 0, 95, {50}, {0}, {1});
    const PhaseBlock pb1 = block("chrA", 130, 150, 100, 160, 95, 200, {130}, {0}, {1});
    struct Case {
        std::vector<BedInterval> list0, list1, want0, want1;
    };
    const Case cases[] = {
        // list0 keeps positions below 100, list1 those at or after 120.
        {{{"chrA", 41, 91, 1}, {"chrA", 91, 111, 2}, {"chrA", 111, 117, 1}},
         {{"chrA", 96, 121, 1}, {"chrA", 121, 127, 2}},
         {{"chrA", 41, 91, 1}, {"chrA", 91, 101, 2}},
         {{"chrA", 121, 127, 2}}},
        // An interval starting at position 100 goes; one ending at 119 goes.
        {{{"chrA", 90, 101, 1}, {"chrA", 101, 105, 1}},
         {{"chrA", 100, 121, 1}, {"chrA", 110, 122, 1}},
         {{"chrA", 90, 101, 1}},
         {{"chrA", 121, 122, 1}}},
    };
    for (const Case& c : cases) {
        BedList l0(c.list0.begin(), c.list0.end()), l1(c.list1.begin(), c.list1.end());
        trimBedAtBoundary(pb0, pb1, l0, l1);
        EXPECT_EQ(std::vector<BedInterval>(l0.begin(), l0.end()), c.want0);
        EXPECT_EQ(std::vector<BedInterval>(l1.begin(), l1.end()), c.want1);
    }
    // Other contigs: nothing changes.
    const PhaseBlock other = block("chrB", 130, 150, 100, 160, 95, 200, {130}, {0}, {1});
    BedList l0{{"chrA", 111, 117, 1}}, l1{{"chrB", 96, 121, 1}};
    trimBedAtBoundary(pb0, other, l0, l1);
    EXPECT_EQ(l0.size(), 1u);
    EXPECT_EQ(l1.front().start, 96u);
}

TEST(PhaseBlockDeathTest, InvariantsStopTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* text;
        void (*breakIt)(PhaseBlock&);
    };
    const Case cases[] = {
        {"s < e", [](PhaseBlock& pb) { pb.e = pb.s; }},
        {"rs <= s", [](PhaseBlock& pb) { pb.rs = pb.s + 1; }},
        {"re >= e", [](PhaseBlock& pb) { pb.re = pb.e - 1; }},
        {"ext_s <= s", [](PhaseBlock& pb) { pb.ext_s = pb.s + 1; }},
        {"ext_e >= e", [](PhaseBlock& pb) { pb.ext_e = pb.e - 1; }},
        {"pb.variant_tags.size\\(\\) == pb.variants.size\\(\\)", [](PhaseBlock& pb) { pb.variant_tags.pop_back(); }},
        {"pb.variants\\[i\\].pos < pb.variants\\[i\\+1\\].pos", [](PhaseBlock& pb) { pb.variants[1].pos = 100; }},
    };
    for (const Case& c : cases) {
        PhaseBlock pb = block("chrA", 100, 200, 50, 300, 0, 400, {100, 150}, {0, 1}, {1, 0});
        check(pb);
        c.breakIt(pb);
        EXPECT_DEATH(check(pb), c.text);
    }
    PhaseBlock pb0 = block("chrA", 100, 260, 50, 300, 0, 400, {100}, {0}, {1});
    PhaseBlock pb1 = block("chrA", 250, 350, 150, 500, 220, 600, {250}, {0}, {1});
    EXPECT_DEATH(fixPhaseBlockExt(pb0, pb1), "pb0.e <= pb1.s");
}
