// The candidate scans on planted events (DetectorHarness.h): adjacency,
// which passes see which sites, consumption between passes, fusion seeds,
// insertion pairs, and duplicate merging against the plain all-pairs loop.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "SvDetectFixtures.h"
#include "algo/sv/detect/BreakpointGroups.h"
#include "algo/sv/detect/CandidateScans.h"

namespace {

using namespace sv;
using svtest::breakpoint;
using svtest::DetectorHarness;
using svtest::randomBases;

// Checks that the gap limit of 10 is inclusive, that the two sides must differ and that a consumed
// neighbour does not count. A gap of 0 is still a pair, as with two clips at one site.
TEST(AdjacentPair, GapSideAndAliveness)
{
    struct Case {
        const char* what;
        char side2;
        uint32_t gap;
        bool dead;
        bool adjacent;
    };
    const Case cases[] = {
        {"10 bases", 'R', 10, false, true},   {"11 bases", 'R', 11, false, false},
        {"same side", 'L', 3, false, false},  {"consumed", 'R', 3, true, false},
        {"same position", 'R', 0, false, true},
    };
    for (const Case& c : cases) {
        BaseArena arena;
        std::vector<PMUGroup> groups;
        std::vector<PointMtStruct> v;
        v.push_back(breakpoint('L', 100, "ACGTACGTACGT", "TTGACCAGTA", arena));
        v.push_back(breakpoint(c.side2, 100 + c.gap, "ACGTACGTACGT", "TTGACCAGTA", arena));
        if (c.dead) v[1].alive = 0;
        EXPECT_EQ(isAdjacentPair(v, 0, 10, groups), c.adjacent) << c.what;
        // Index 1 is the last record and has no successor to pair with, so the answer is false in
        // each case.
        EXPECT_FALSE(isAdjacentPair(v, 1, 10, groups)) << c.what;
    }
}

// Without R2 the sites are L1 and R1 at 1001 and a lone L2 at 1501. The first site is a full pair
// and the second is not, yet one inversion must still be called.
TEST(ScanInversions, ThreeBreakpointsReachPassC)
{
    DetectorHarness h(10, 1000000);
    svtest::plantInversion(h.map["c1"], h.arena, 1000, 1500, 600, 600, false);
    scanInversions(h.ctx, 20);
    EXPECT_EQ(h.counter, 1);
    EXPECT_NE(h.text().find("<INV>"), std::string::npos);
}

// Both sites are full pairs here, at 1001 and 1501. The call must use up all four records, or a
// repeated scan would raise the counter again.
TEST(ScanInversions, FourBreakpointsPassAThenNothingLeft)
{
    DetectorHarness h(10, 1000000);
    svtest::plantInversion(h.map["c1"], h.arena, 1000, 1500, 600, 600, true);
    scanInversions(h.ctx, 20);
    EXPECT_EQ(h.counter, 1);
    // Consumed: later passes and scans skip them.
    scanInversions(h.ctx, 20);
    scanDeletionsDuplications(h.ctx);
    EXPECT_EQ(h.counter, 1);
}

TEST(ScanInversions, SitesElevenBasesApartAreNoPair)
{
    DetectorHarness h(10, 1000000);
    auto& v = h.map["c1"];
    svtest::plantInversion(v, h.arena, 1000, 1500, 600, 600, false);
    // Moves R1 from 1001 to 1012, one base beyond the adjacency limit. L2 stands alone at 1501, so
    // neither site has a pair left to start from, while the order by position is kept.
    v[1].pos = v[0].pos + 11;
    scanInversions(h.ctx, 10);
    EXPECT_EQ(h.counter, 0);
}

// The right clip at 1000 comes before the left clip at 2000, so a forward search meets the pair.
// The second scan must leave the counter at 1, which shows that the records were consumed.
TEST(ScanDeletionsDuplications, ForwardThenBackwardConsumesOnce)
{
    DetectorHarness h(10, 1000000);
    auto& v = h.map["c1"];
    svtest::plantDeletion(v, h.arena, 1000, 2000, 0, 600, 600);
    scanDeletionsDuplications(h.ctx);
    EXPECT_EQ(h.counter, 1);
    scanDeletionsDuplications(h.ctx);
    EXPECT_EQ(h.counter, 1);

    // The left clip first in the vector: found by the backward pass.
    DetectorHarness g(10, 1000000);
    auto& w = g.map["c1"];
    svtest::plantDeletion(w, g.arena, 1000, 2000, 0, 600, 600);
    // Only the vector order changes; each record keeps its own position and bases. A separate
    // harness is used because the records in h are already consumed and its counter stands at 1.
    std::swap(w[0], w[1]);
    scanDeletionsDuplications(g.ctx);
    EXPECT_EQ(g.counter, 1);
}

// Checks the seed length k on empty maps, then the placing of the seed across the junction and the
// choice of records that become candidates.
TEST(PrepareFusionSeeds, SeedLengthAndOffsets)
{
    struct KCase {
        int32_t minMatchLen;
        uint32_t k;
    };
    // k is not simply the minimum match length: 13 gives 16 and 1 gives 4, but 40 gives only 20.
    for (const KCase& c : {KCase{40, 20}, KCase{13, 16}, KCase{16, 16}, KCase{1, 4}}) {
        BreakpointMap map;
        FusionCandidates out;
        EXPECT_EQ(prepareFusionSeeds(map, c.minMatchLen, 3, out).k, c.k) << c.minMatchLen;
    }

    struct Case {
        const char* what;
        size_t anchor, clip;
        int32_t rct;
        int16_t offset;
        bool listed;
    };
    // With k = 20 the seed takes 10 bases on each side of the junction. A left clip comes first in
    // the read, so the offset is the clip length less 10: 30 gives 20, and 10 gives 0. A side of 9
    // bases cannot hold its half, and a read of 20 + 19 = 39 bases is below the minimum of 40;
    // both leave -1. Support of 3 is not above the limit of 3, so that record gets its offset but
    // is not listed.
    const Case cases[] = {
        {"seeds", 50, 30, 10, 20, true},
        {"9-base clip", 50, 9, 10, -1, false},
        {"9-base anchor", 9, 40, 10, -1, false},
        {"shorter than minMatchLen", 20, 19, 10, -1, false},
        {"clip under k/2", 50, 9, 10, -1, false},
        {"clip of k/2", 40, 10, 10, 0, true},
        {"support not above", 50, 30, 3, 20, false},
    };
    for (const Case& c : cases) {
        BaseArena arena;
        BreakpointMap map;
        map["c1"].push_back(
            breakpoint('L', 100, randomBases(c.clip, 1), randomBases(c.anchor, 2), arena, c.rct));
        FusionCandidates out;
        const FusionSeeds seeds = prepareFusionSeeds(map, 40, 3, out);
        // The seed is written into the record in the map itself, while out only tells which
        // records are candidates.
        const PointMtStruct& p = map["c1"][0];
        EXPECT_EQ(p.seed_offset, c.offset) << c.what;
        EXPECT_EQ(seeds.candidates, c.listed ? 1 : 0) << c.what;
        // A contig without candidates must get no entry at all, not an empty one.
        EXPECT_EQ(out.count("c1"), c.listed ? 1u : 0u) << c.what;
        if (c.listed) {
            EXPECT_EQ(p.junction_seed, packedBasesAt(p.bases, size_t(c.offset), 20)) << c.what;
            // The word count covers the whole read, clip and anchor together, not just the seed.
            EXPECT_EQ(seeds.maxWords, packedWords(uint32_t(c.anchor + c.clip))) << c.what;
        }
    }
}

TEST(ScanInsertionPairs, OnlyContigsWithAnOrdinalAndNearNeighbours)
{
    BaseArena arena;
    BreakpointMap map;
    std::vector<PMUGroup> groups;
    const std::string clip = randomBases(25, 3), anchor = randomBases(40, 4);
    // Both contigs get the same records, so only the missing ordinal can keep c2 out. On each, 100
    // and 110 are near enough, while 500 and 511 are one base too far apart.
    for (const char* contig : {"c1", "c2"}) {
        map[contig].push_back(breakpoint('R', 100, clip, anchor, arena));
        map[contig].push_back(breakpoint('L', 110, clip, anchor, arena));
        map[contig].push_back(breakpoint('R', 500, clip, anchor, arena));
        map[contig].push_back(breakpoint('L', 511, clip, anchor, arena));
    }
    InsertionPairs out;
    scanInsertionPairs(map, groups, {{"c1", 0}}, 3, out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out["c1"].size(), 1u);
    ASSERT_EQ(out["c1"].count(0), 1u);
    const BNDIndex& pair = out["c1"][0][0];
    // The left clip is first and the right clip second, although the right clip comes earlier in
    // the vector. Both point into the map, so its vectors must not grow while the pairs are in
    // use. pos1 is the position of the right clip.
    EXPECT_EQ(pair.first, &map["c1"][1]);
    EXPECT_EQ(pair.second, &map["c1"][0]);
    EXPECT_EQ(pair.pos1, 100);
}

// Texts of every breakpoint with its group, for comparing two runs.
std::vector<std::string> snapshot(const BreakpointMap& map)
{
    std::vector<std::string> out;
    // The group number goes in with the read because a merge changes both; an ungrouped record
    // shows as -1.
    for (const auto& [name, points] : map)
        for (const PointMtStruct& p : points) out.push_back(std::to_string(p.group) + ":" + readText(p));
    return out;
}

// Merging rewrites the reads of a group, so the order in which pairs are tried can affect later
// overlaps. The test therefore compares group numbers, member order and final reads, not just
// which records end up together.
TEST(MergeDuplicateBreakpoints, SameGroupsAsThePlainAllPairsLoop)
{
    // Reads around a few junctions on two contigs, both orientations, some
    // unrelated.
    BaseArena arena;
    BreakpointMap map;
    std::mt19937 rng(99);
    const std::string g = randomBases(2000, 31);
    for (const char* contig : {"c1", "c2"}) {
        for (int i = 0; i < 40; ++i) {
            // Junctions fall at 300, 700, 1100 or 1500. With at most 54 bases before and 74 after,
            // the slices stay within 246 to 1573 of the 2000 bases.
            const size_t junction = 300 + 400 * (rng() % 4);
            const size_t before = 15 + rng() % 40, after = 15 + rng() % 60;
            const std::string left = g.substr(junction - before, before), right = g.substr(junction, after);
            if (rng() % 5 == 0)
                map[contig].push_back(breakpoint('L', 10, randomBases(before, rng()), randomBases(after, rng()), arena));
            else if (rng() % 2)
                map[contig].push_back(breakpoint('L', uint32_t(junction), left, right, arena));
            else
                map[contig].push_back(
                    breakpoint('R', uint32_t(junction), reverseComplement(left), reverseComplement(right), arena));
        }
    }
    // Copied before the merge, so that both runs start from the same ungrouped records.
    BreakpointMap plain = map;
    std::vector<PMUGroup> groups, plainGroups;
    mergeDuplicateBreakpoints(map, groups, arena, false);

    // One flat list over both contigs lets the loop below also try pairs across contigs, each pair
    // once and in list order.
    std::vector<std::pair<std::string, size_t>> all;
    for (auto& [name, points] : plain)
        for (size_t i = 0; i < points.size(); ++i) all.emplace_back(name, i);
    for (size_t x = 0; x < all.size(); ++x)
        for (size_t y = x + 1; y < all.size(); ++y)
            mergeBreakpoints(plain[all[x].first][all[x].second], plain[all[y].first][all[y].second], plainGroups,
                             {all[x].first, int32_t(all[x].second)}, {all[y].first, int32_t(all[y].second)}, arena);

    // Guards against an empty comparison: two runs that merged nothing would agree as well.
    EXPECT_GT(groups.size(), 1u);
    ASSERT_EQ(groups.size(), plainGroups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        ASSERT_EQ(groups[i].members.size(), plainGroups[i].members.size());
        for (size_t m = 0; m < groups[i].members.size(); ++m) {
            EXPECT_EQ(groups[i].members[m].name, plainGroups[i].members[m].name);
            EXPECT_EQ(groups[i].members[m].index, plainGroups[i].members[m].index);
        }
    }
    EXPECT_EQ(snapshot(map), snapshot(plain));
}

} // namespace
