// The read-pair core: which reads of a step count, where they count, and
// the breakend pairs made from the breakpoints a read and its mate point at.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ReadPairFixtures.h"
#include "algo/sv/detect/ClusterPairs.h"
#include "algo/sv/detect/ReadPairCore.h"

using namespace sv;
using svtest::ReadPairHarness;

namespace {

// Drives the read-pair core from single rules up to whole steps. A read is first matched to its
// mate's record, which yields a class, a strand and a sample; the match then raises counters on
// pairs whose windows it falls in, or collects seeds that a read and its mate point at and tries
// to join them. Hand-made reads, records and breakpoints feed each stage. What a window has
// collected lives in a state object that the caller carries from step to step, so several tests
// run steps on the same state to show what is remembered.
constexpr uint16_t kReverse = 16;
constexpr uint16_t kMateUnmapped = 8;

// One read, its mate's record and the expected verdict. The rejected rows mostly change one
// property of an accepted row, so a failure points at the rule that broke.
struct MateCase {
    const char* what;
    uint16_t flag;       // read flag (paired added)
    int32_t pos;         // read position
    int32_t mpos;        // the read's mate position
    uint8_t mapq;
    // SAM flag bits: 17 is paired (1) plus reverse strand (16), 1 is paired on the forward strand.
    // The reads are forward unless the row sets kReverse, so 17 means opposite strands.
    int recordFlag;      // the mate's flag in the record
    int ar;
    // Sample number of the record. It is compared with the tumour index 1 passed to the matcher,
    // and the read is always a tumour read here, so 0 makes the record another sample's.
    int tn;
    const char* mateContig;
    int32_t aprpos;
    int records;         // records at the read's position with its name
    bool flagged;        // name in the read-flag map
    bool accepted;
    // Expected class: 0 for opposite strands, 1 for the same strand, 2 for an unmapped mate. It is
    // checked only for accepted rows.
    int cls;
};

TEST(MatchMateRecord, WhichReadsCount)
{
    const MateCase cases[] = {
        {"opposite strands, mate later", 0, 900, 5200, 60, 17, 0, 1, "c1", 5200, 1, false, true, 0},
        {"same strand, class 1", 0, 900, 5200, 60, 1, 1, 1, "c1", 5200, 1, false, true, 1},
        {"mate on a later contig", 0, 900, 40, 60, 17, 0, 1, "c2", 40, 1, false, true, 0},
        {"mate on an earlier contig", 0, 900, 40, 60, 17, 0, 1, "c0", 40, 1, false, false, 0},
        {"mapping quality 255", 0, 900, 5200, 255, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"mapping quality below the minimum", 0, 900, 5200, 19, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"mapping quality at the minimum", 0, 900, 5200, 20, 17, 0, 1, "c1", 5200, 1, false, true, 0},
        {"secondary", 256, 900, 5200, 60, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"supplementary", 2048, 900, 5200, 60, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"unmapped", 4, 900, 5200, 60, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"outside the step", 0, 1000, 5200, 60, 17, 0, 1, "c1", 5200, 1, false, false, 0},
        {"same contig, mate before: the mate counts", 0, 900, 300, 60, 17, 0, 1, "c1", 300, 1, false, false, 0},
        {"same contig, equal positions: neither", 0, 900, 900, 60, 17, 0, 1, "c1", 900, 1, false, false, 0},
        {"AR 0 with the mate on the same strand", 0, 900, 5200, 60, 1, 0, 1, "c1", 5200, 1, false, false, 0},
        {"another sample's record", 0, 900, 5200, 60, 17, 0, 0, "c1", 5200, 1, false, false, 0},
        {"a record of another mate position", 0, 900, 5200, 60, 17, 0, 1, "c1", 5201, 1, false, false, 0},
        {"no record", 0, 900, 5200, 60, 17, 0, 1, "c1", 5200, 0, false, false, 0},
        {"two records at the read", 0, 900, 5200, 60, 17, 0, 1, "c1", 5200, 2, false, false, 0},
        {"a flagged name", 0, 900, 5200, 60, 17, 0, 1, "c1", 5200, 1, true, false, 0},
        {"mate unmapped needs no record", kMateUnmapped | kReverse, 900, 900, 60, 0, 0, 1, "c1", 0, 0, false, true,
         2},
    };
    for (const MateCase& c : cases) {
        ReadPairHarness h;
        const Read& r = h.read("p1", c.flag, c.pos, c.mpos, true, c.mapq);
        MateRecords mates;
        // Zero copies leave the read without a record and two make it ambiguous. Both are refused,
        // except that a read with an unmapped mate needs none.
        for (int i = 0; i < c.records; ++i)
            mates.add("p1", h.mateRecord("c1", c.pos, "p1", c.recordFlag,
                                         ReadPairHarness::info(c.ar, c.tn, c.mateContig, c.aprpos)));
        // A decoy at the same position under another name. It would satisfy the plain
        // opposite-strand case, so rows without a usable "p1" record fail if names are not
        // compared.
        mates.add("p0", h.mateRecord("c1", c.pos, "p0", 17, ReadPairHarness::info(0, 1, "c1", c.mpos)));
        mates.sort();
        ReadFlagMap flags;
        if (c.flagged) flags["p1"] = 1;
        MateMatch m;
        // The step is [0, 1000), so a read at 900 belongs to it and one at 1000 does not. The last
        // two inputs are the tumour index 1 and the minimum mapping quality 20, which is itself
        // accepted.
        const auto name = matchMateRecord(r, 0, 1000, "c1", flags, mates, 1, 20, m);
        ASSERT_EQ(name.has_value(), c.accepted) << c.what;
        if (!name) continue;
        EXPECT_EQ(*name, "p1") << c.what;
        EXPECT_EQ(m.cls, c.cls) << c.what;
        EXPECT_TRUE(m.tumour) << c.what;
        EXPECT_EQ(m.direction, (c.flag & kReverse) ? 0 : 1) << c.what;
        // For class 2 no record was matched, so there is no mate location to compare.
        if (c.cls != 2) {
            EXPECT_EQ(m.mateContig, c.mateContig) << c.what;
            EXPECT_EQ(m.matePos, uint32_t(c.mpos)) << c.what;
        }
    }
}

// One pair on ordinal 0 whose read window is [800, 1400) and whose mates
// must land in [5000, 5600) of ordinal 1.
struct WindowCase {
    const char* what;
    int cls;
    int direction;
    bool tumour;
    uint32_t pos;
    int32_t mateOrdinal;
    uint32_t matePos;
    // Expected count1 to count4, whose meaning depends on the class. Insertions use them for
    // tumour forward, tumour reverse, normal forward and normal reverse; breakends put tumour
    // pairs in count3 and normal pairs in count4.
    int32_t counts[4];
};

TEST(CountWindowPairs, CountersByClassStrandAndSample)
{
    const WindowCase cases[] = {
        {"insertion, tumour forward", 2, 1, true, 900, 0, 0, {1, 0, 0, 0}},
        {"insertion, tumour reverse", 2, 0, true, 900, 0, 0, {0, 1, 0, 0}},
        {"insertion, normal forward", 2, 1, false, 900, 0, 0, {0, 0, 1, 0}},
        {"insertion, normal reverse", 2, 0, false, 900, 0, 0, {0, 0, 0, 1}},
        {"insertion, read at the window end", 2, 1, true, 1400, 0, 0, {0, 0, 0, 0}},
        {"insertion, read before the window", 2, 1, true, 799, 0, 0, {0, 0, 0, 0}},
        {"breakend, tumour mate inside", 0, 1, true, 900, 1, 5000, {0, 0, 1, 0}},
        {"breakend, normal mate inside", 0, 1, false, 900, 1, 5599, {0, 0, 0, 1}},
        {"breakend, mate past the window", 0, 1, true, 900, 1, 5600, {0, 0, 0, 0}},
        {"breakend, mate on another contig", 0, 1, true, 900, 0, 5000, {0, 0, 0, 0}},
        {"breakend, other strand's column", 0, 0, true, 900, 1, 5000, {0, 0, 0, 0}},
        {"breakend, other class's row", 1, 1, true, 900, 1, 5000, {0, 0, 0, 0}},
    };
    for (const WindowCase& c : cases) {
        BNDIndex pair;
        // The mate's ordinal must equal this one. The row with ordinal 0 has a mate position
        // inside the window and still counts nothing.
        pair.contig2 = 1;
        RangeTables ranges;
        // Class 1 also gets the opposite-strand row here, so a class 1 match has to look elsewhere
        // and find nothing. In the same way breakends are stored only in column 1, which a reverse
        // read must miss.
        const int row = c.cls == 2 ? kRowInsertion : kRowOpposite;
        // The start is the map key and the end is excluded: reads at 799 and 1400 miss [800,
        // 1400), and mates at 5599 and 5600 fall on either side of the mate window's end.
        ranges[size_t(row)][c.cls == 2 ? size_t(c.direction) : 1][0][800].push_back({1400, 5000, 5600, &pair});
        const RangeCells cells = rangeCellsOf(ranges, 0, 0, 2000);
        MateMatch m;
        m.cls = c.cls;
        m.direction = c.direction;
        m.tumour = c.tumour;
        m.pos = c.pos;
        m.matePos = c.matePos;
        // Insertion matches are counted on the read position alone. Their rows pass mate ordinal 0
        // and position 0, which would fail the mate window if it were consulted.
        countWindowPairs(cells, c.mateOrdinal, m);
        EXPECT_EQ(pair.count1, c.counts[0]) << c.what;
        EXPECT_EQ(pair.count2, c.counts[1]) << c.what;
        EXPECT_EQ(pair.count3, c.counts[2]) << c.what;
        EXPECT_EQ(pair.count4, c.counts[3]) << c.what;
    }
}

// The core on hand-made reads: seeds from a breakpoint map of contig c1.
struct CoreHarness {
    ReadPairHarness h;
    BreakpointMap breakpoints;
    std::map<std::string, int32_t> ordinals{{"c1", 0}};
    OrdinalMap ordinalsByName{{"c1", 0}};
    std::vector<PMUGroup> groups;
    SeedTables tables;
    SeedVector seeds;
    RangeTables ranges;
    ReadFlagMap flags;
    // Holds pointers to the members above, so a harness must not be copied or moved once seed()
    // has run.
    CoreInputs in;

    // Call this after filling the breakpoint map, because the seed tables are built from it once.
    // Windows may still be added to ranges afterwards, since the inputs point at the live tables.
    void seed()
    {
        buildSeedTables(breakpoints, ordinals, 2, 20, tables, seeds);
        in.ranges = &ranges;
        in.seedTables = &tables;
        in.seeds = &seeds;
        in.ordinals = &ordinalsByName;
        in.groups = &groups;
        in.readFlags = &flags;
        in.minSVSize = 150;
        in.tumorIndex = 1;
        in.minMapq = 20;
    }
    // Steps are 1000 bases long but share the window start 0, so the steps at 0 and 1000 can use
    // one window state.
    StepSpan step(uint32_t start) const
    {
        StepSpan s;
        s.start = start;
        s.end = start + 1000;
        s.windowStart = 0;
        s.subEnd = 1000000;
        s.contig = "c1";
        return s;
    }
    // Runs the core on the step with the given reads and mate records.
    void run(const StepSpan& s, const std::vector<Read*>& reads, const std::vector<const VCFCache::Event*>& records,
             WindowState& state)
    {
        // The plan is made from the same step and records that are then counted. Results pile up
        // in the caller's state, which is not cleared here.
        countStepReads(in, s, planStep(in, s, records), reads, state);
    }
};

TEST(CollectStepReadPairs, MateUnmappedReverseReadCountsAtInsertionAndLeftSeeds)
{
    CoreHarness c;
    const std::string g = svtest::randomBases(200, 7);
    auto& points = c.breakpoints["c1"];
    // The sides are placed left, right, left at one position, so the left seeds take the numbers 0
    // and 2 and a wrong choice of side shows up as number 1.
    points.push_back(svtest::breakpoint('L', 960, g.substr(0, 30), g.substr(30, 50), c.h.arena));
    points.push_back(svtest::breakpoint('R', 960, g.substr(80, 30), g.substr(110, 50), c.h.arena));
    points.push_back(svtest::breakpoint('L', 960, g.substr(0, 30), g.substr(30, 50), c.h.arena));
    c.seed();
    ASSERT_EQ(c.seeds.size(), 3u);
    BNDIndex insertion;
    // Column 0 is the reverse strand. The read at 950 lies in [800, 1400); the mate bounds can
    // stay 0 because an insertion does not use them.
    c.ranges[kRowInsertion][0][0][800].push_back({1400, 0, 0, &insertion});
    Read& r = c.h.read("u1", kReverse | kMateUnmapped, 950, 950);
    // 73 is 64 + 8 + 1 in SAM flags: first of the pair, mate unmapped, paired.
    const VCFCache::Event* record = c.h.mateRecord("c1", 950, "u1", 73, ReadPairHarness::info(2, 1, "c1", 950));
    WindowState state;
    c.run(c.step(0), {&r}, {record}, state);
    EXPECT_EQ(insertion.count2, 1);
    EXPECT_EQ(insertion.count1 + insertion.count3 + insertion.count4, 0);
    // Both left-side seeds, never the right-side one between them.
    ASSERT_EQ(state.entries[0].size(), 2u);
    EXPECT_EQ(state.entries[0].count(0), 1u);
    EXPECT_EQ(state.entries[0].count(2), 1u);
    for (const auto& [k, entry] : state.entries[0]) {
        // Entries are keyed by seed number, and each must refer back to the seed of that number.
        // The single tumour read raises count1 on both of them.
        EXPECT_EQ(entry.first, c.seeds[k]);
        EXPECT_EQ(entry.count1, 1);
        EXPECT_EQ(entry.count3, 0);
    }
    EXPECT_TRUE(state.entries[1].empty());

    // Without mate records in the step nothing is counted.
    WindowState none;
    c.run(c.step(0), {&r}, {}, none);
    EXPECT_TRUE(none.entries[0].empty());
    // Still the 1 from the first run: the second run raised neither the window's counter nor the
    // seed entries.
    EXPECT_EQ(insertion.count2, 1);
}

TEST(CollectStepReadPairs, ReadAndMatePointAtAJunction)
{
    CoreHarness c;
    auto [a, b] = svtest::joinedJunction(c.h.arena, 9, 1000, 5000);
    c.breakpoints["c1"] = {a, b};
    c.seed();
    ASSERT_EQ(c.seeds.size(), 2u);
    const std::string info = ReadPairHarness::info(0, 1, "c1", 5200);
    Read& tumour = c.h.read("t1", 0, 900, 5200);
    Read& normal = c.h.read("n1", 0, 901, 5200, false);
    const std::vector<const VCFCache::Event*> records{
        c.h.mateRecord("c1", 900, "t1", 17, info),
        c.h.mateRecord("c1", 901, "n1", 17, ReadPairHarness::info(0, 0, "c1", 5200))};
    WindowState state;
    c.run(c.step(0), {&tumour, &normal}, records, state);
    // The two reads must share one result. Whichever is counted first makes the pair, and the
    // other raises a counter on it: the tumour read count3, the normal read count4.
    ASSERT_EQ(state.results.size(), 1u);
    // Results are keyed by the first seed's number and then by the second's, here 0 and 1.
    ASSERT_EQ(state.results[0].count(1), 1u);
    const BNDIndex& pair = *state.results[0][1];
    EXPECT_EQ(pair.first, c.seeds[0]);
    EXPECT_EQ(pair.second, c.seeds[1]);
    EXPECT_EQ(pair.count3, 1);
    EXPECT_EQ(pair.count4, 1);
    EXPECT_EQ(state.seeds.count(0), 1u);
    EXPECT_EQ(state.seeds[0].length, 110u);
}

TEST(CollectStepReadPairs, RefusedSeedPairIsNotOfferedAgain)
{
    CoreHarness c;
    auto [a, b] = svtest::joinedJunction(c.h.arena, 9, 1000, 5000);
    c.breakpoints["c1"] = {a, b};
    c.seed();
    Read& first = c.h.read("t1", 0, 900, 5200);
    // 1005 lies outside the step [0, 1000), so this read can be counted only by a second run, on
    // the step starting at 1000.
    Read& later = c.h.read("t2", 0, 1005, 5200);
    const std::string info = ReadPairHarness::info(0, 1, "c1", 5200);
    const VCFCache::Event* r1 = c.h.mateRecord("c1", 900, "t1", 17, info);
    const VCFCache::Event* r2 = c.h.mateRecord("c1", 1005, "t2", 17, info);
    // The matcher refuses the pair while its second breakpoint is consumed.
    c.seeds[1]->alive = 0;
    WindowState state;
    c.run(c.step(0), {&first}, {r1}, state);
    EXPECT_TRUE(state.results.empty());
    // The refusal is noted under the first seed with the number of the second. This note, not the
    // liveness flag, blocks the next attempt.
    EXPECT_EQ(state.seeds[0].tried.count(1), 1u);
    c.seeds[1]->alive = 1;
    c.run(c.step(1000), {&later}, {r2}, state);
    EXPECT_TRUE(state.results.empty()) << "offered again";
    // A window that never tried it pairs them.
    WindowState fresh;
    // Same step, read and record as before, with only the state replaced. That shows the earlier
    // refusal came from the remembered attempt and not from the input.
    c.run(c.step(1000), {&later}, {r2}, fresh);
    EXPECT_EQ(fresh.results.size(), 1u);
}

TEST(PlanStep, NothingToCountWithoutRecordsCellsOrSeeds)
{
    CoreHarness c;
    const std::string g = svtest::randomBases(200, 7);
    c.breakpoints["c1"].push_back(svtest::breakpoint('L', 5000, g.substr(0, 30), g.substr(30, 50), c.h.arena));
    c.seed();
    const VCFCache::Event* record = c.h.mateRecord("c1", 950, "u1", 73, ReadPairHarness::info(2, 1, "c1", 950));
    EXPECT_FALSE(planStep(c.in, c.step(0), {}).work);
    EXPECT_FALSE(planStep(c.in, c.step(0), {record}).work) << "the seed reaches 5499, past every flank";
    // The record sits at 950, outside this step, yet there is work: the plan needs some record and
    // a seed within reach. The seed at 5000 lies just past the step's end.
    const StepPlan near = planStep(c.in, c.step(4000), {record});
    EXPECT_TRUE(near.work);
    EXPECT_TRUE(near.bits[2][0]) << "left seeds for reverse reads";
    // The only breakpoint is a left one, so the forward column for reads with unmapped mates stays
    // empty.
    EXPECT_FALSE(near.bits[2][1]);
}

TEST(KmerSetOfReverse, EveryKmerOfTheReverseComplement)
{
    sv::BaseArena arena;
    const std::string clip = "ACGTTGCAAC", anchor = "GGGTTTCCCAAATTTGGGCCA";
    PointMtStruct p = svtest::breakpoint('L', 100, clip, anchor, arena);
    SeedState s;
    const uint32_t k = 8;
    // The result is the length of the whole text, 10 + 21 = 31 bases, not the number of k-mers, of
    // which there are 31 - 8 + 1 = 24 positions. The mask keeps the low 16 bits, two for each of
    // the 8 bases.
    EXPECT_EQ(kmerSetOfReverse(p, k, s, (uint64_t(1) << (2 * k)) - 1), 31u);
    const std::string rc = reverseComplement(clip + anchor);
    std::set<uint64_t> want;
    // Written as j + k rather than size - k, which would wrap for a text shorter than k.
    for (size_t j = 0; j + k <= rc.size(); ++j) {
        uint64_t v = 0;
        // The first base takes the lowest two bits. The reverse complement starts with TG, codes 3
        // and 2, so the low four bits of the first k-mer are 3 + 2 * 4 = 11.
        for (size_t b = 0; b < k; ++b) v |= uint64_t(baseCode(rc[j + b])) << (2 * b);
        want.insert(v);
    }
    // Compared as sets, so neither the order of the stored k-mers nor repeats among them matter.
    EXPECT_EQ(std::set<uint64_t>(s.kmers.begin(), s.kmers.end()), want);
}

} // namespace
