// Mate-field repairs: insert sizes and mate flags from both reads of a pair
// or from the mate's score-line facts, the lookup threshold, and reads the
// step does not account for.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DedupFixtures.h"
#include "algo/dedup/MateFix.h"

using namespace deduptest;

namespace {

// Mate facts by read name, counting lookups.
class StubMates : public MateInfoBase {
public:
    std::map<std::string, ScoreInfo> byName;
    mutable int lookups = 0;
    const ScoreInfo* lookup(const Read& read) const override
    {
        ++lookups;
        auto it = byName.find(read.qname);
        return it == byName.end() ? nullptr : &it->second;
    }
};

TEST(DedupMateFix, PairRepairsTable)
{
    struct Case {
        const char* what;
        int32_t tidA, posA;
        const char* cigarA;
        int flagA;
        int32_t tidB, posB;
        const char* cigarB;
        int flagB;
        int32_t isizeA, isizeB; // held before the repair
        bool entryA, entryB;
        int32_t wantFlagA, wantIsizeA, wantFlagB, wantIsizeB;
    } cases[] = {
        // Forward at 100 (end 200), reverse mate ending at 400: 399 - 100 + 1.
        {"fr", 0, 100, "100M", 0x41, 0, 300, "100M", 0x91, 0, 0, true, true, 0x61, 300, 0x91, -300},
        // Already right: no entries.
        {"right", 0, 100, "100M", 0x61, 0, 300, "100M", 0x91, 300, -300, false, false, 0, 0, 0, 0},
        // Two contigs: insert size 0 for both.
        {"chimeric", 0, 100, "100M", 0x61, 1, 300, "100M", 0x91, 500, -500, true, true, 0x61, 0, 0x91, 0},
        // One unmapped read: 0, and the mapped one learns its mate is unmapped.
        {"unmapped", 0, 100, "100M", 0x41, 0, 100, "100M", 0x85, 7, -7, true, true, 0x49, 0, 0x85, 0},
    };
    for (const Case& c : cases) {
        auto a = makeRead("p", c.tidA, c.posA, c.cigarA, c.flagA, c.tidB, c.posB);
        auto b = makeRead("p", c.tidB, c.posB, c.cigarB, c.flagB, c.tidA, c.posA);
        a->read.isize = c.isizeA;
        b->read.isize = c.isizeB;
        MateFixMap map;
        fixPairMates(map, a->read, b->read, 0, 0, 1000);
        ASSERT_EQ(map.count(&a->read), size_t(c.entryA)) << c.what;
        ASSERT_EQ(map.count(&b->read), size_t(c.entryB)) << c.what;
        if (c.entryA) {
            EXPECT_EQ(map[&a->read].flag, c.wantFlagA) << c.what;
            EXPECT_EQ(map[&a->read].isize, c.wantIsizeA) << c.what;
        }
        if (c.entryB) {
            EXPECT_EQ(map[&b->read].flag, c.wantFlagB) << c.what;
            EXPECT_EQ(map[&b->read].isize, c.wantIsizeB) << c.what;
        }
        // The same whichever read comes first.
        MateFixMap swapped;
        fixPairMates(swapped, b->read, a->read, 0, 0, 1000);
        EXPECT_EQ(swapped.size(), map.size()) << c.what;
    }
}

TEST(DedupMateFix, StepWindowLimitsTheEntries)
{
    auto a = makeRead("p", 0, 100, "100M", 0x41, 0, 300);
    auto b = makeRead("p", 0, 300, "100M", 0x91, 0, 100);
    struct Case {
        uint32_t start, from, end;
        bool entryA, entryB;
    } cases[] = {
        {0, 0, 1000, true, true},
        {150, 0, 1000, false, true},  // a starts before start
        {0, 0, 300, true, false},     // b starts at end
        {0, 200, 1000, false, true},  // a ends at from
    };
    for (const Case& c : cases) {
        MateFixMap map;
        fixPairMates(map, a->read, b->read, c.start, c.from, c.end);
        EXPECT_EQ(map.count(&a->read), size_t(c.entryA)) << c.start << " " << c.from << " " << c.end;
        EXPECT_EQ(map.count(&b->read), size_t(c.entryB)) << c.start << " " << c.from << " " << c.end;
    }
}

TEST(DedupMateFix, FarMatesFromTheirScoreLines)
{
    DedupParams params;
    StubMates mates;
    // The mate of "far" is reverse and mapped, ending at 5100 (5' 5099).
    mates.byName["far"] = ScoreInfo{5099, 5100, 300, 0x91, 1};
    mates.byName["near"] = ScoreInfo{799, 800, 300, 0x91, 1};
    mates.byName["edge"] = ScoreInfo{1699, 1700, 300, 0x91, 1};
    mates.byName["out"] = mates.byName["far"];
    ReadSet reads;
    Read* far = reads.add(makeRead("far", 0, 1000, "100M", 0x41, 0, 5000));
    Read* near = reads.add(makeRead("near", 0, 1000, "100M", 0x41, 0, 1599)); // 599 away: not looked up
    Read* edge = reads.add(makeRead("edge", 0, 1000, "100M", 0x41, 0, 1600)); // 600 away: looked up
    Read* masked = reads.add(makeRead("far", 0, 1000, "100M", 0x41 | 0x100, 0, 5000));
    Read* outside = reads.add(makeRead("out", 0, 3000, "100M", 0x41, 0, 5000));
    MateFixMap map;
    fixMates(params, mates, 0, 0, 2000, reads.list, 0x900, map);
    ASSERT_TRUE(map.count(far));
    EXPECT_EQ(map[far].flag, 0x61);
    EXPECT_EQ(map[far].isize, 5099 - 1000 + 1);
    EXPECT_FALSE(map.count(near));
    ASSERT_TRUE(map.count(edge));
    EXPECT_EQ(map[edge].isize, 1699 - 1000 + 1);
    EXPECT_FALSE(map.count(masked));
    EXPECT_FALSE(map.count(outside));
    EXPECT_EQ(mates.lookups, 2);

    auto [info, looked] = needsMateInfo(params, mates, *near);
    EXPECT_FALSE(looked);
    EXPECT_EQ(info, nullptr);
    // Another contig is looked up at any distance; an absent mate changes nothing.
    auto other = makeRead("gone", 0, 1000, "100M", 0x41, 1, 1000);
    auto [none, lookedOther] = needsMateInfo(params, mates, other->read);
    EXPECT_TRUE(lookedOther);
    EXPECT_EQ(none, nullptr);
    // A mate on a contig the header lacks: insert size 0.
    auto lost = makeRead("far", 0, 1000, "100M", 0x61, -1, 5000);
    lost->read.isize = 77;
    MateFixMap lostMap;
    fixMateFromInfo(lostMap, lost->read, mates.byName["far"], 0, 0, 2000);
    ASSERT_TRUE(lostMap.count(&lost->read));
    EXPECT_EQ(lostMap[&lost->read].isize, 0);
}

TEST(DedupMateFix, EmptyStepChangesNothing)
{
    StubMates mates;
    MateFixMap map;
    fixMates(DedupParams(), mates, 0, 0, 100, {}, 0, map);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(mates.lookups, 0);
}

} // namespace
