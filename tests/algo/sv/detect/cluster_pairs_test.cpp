// The read-pair stage: seed tables, the pairing of unmapped-mate entries
// into insertions, the window walk and its progress, and the windows the
// stage cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "JunctionFixtures.h"
#include "ReadPairFixtures.h"
#include "TestUtil.h"
#include "algo/sv/detect/CandidateScans.h"
#include "algo/sv/detect/ClusterPairs.h"
#include "algo/sv/detect/SecondStage.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

using namespace sv;

namespace {

// The rows fit one rule: twice the seed base, limited by the match length and by 32, then rounded
// down to a multiple of 4. So 10 and 18 give min(20, 18) = 18 and then 16, while 20 and 100 give
// 40 and then 32.
TEST(ClusterSeedLength, FromSeedBaseAndMatchLength)
{
    struct Case {
        uint32_t seedBase;
        int32_t minMatchLen;
        uint32_t k;
    };
    for (const Case& c : {Case{10, 40, 20}, Case{10, 18, 16}, Case{10, 3, 0}, Case{20, 100, 32}, Case{9, 40, 16}})
        EXPECT_EQ(clusterSeedLength(c.seedBase, c.minMatchLen), c.k) << c.seedBase << " " << c.minMatchLen;
}

// The offset is the clip length less half the seed length, which centres the junction seed on the
// border between clip and anchor. A clip of 30 gives 30 - 10 = 20, so the seed covers bases 20 to
// 39 around the border at 30. A clip of 5 gives -5; there is no room for a centred seed, and the
// start seed takes its place.
TEST(SetSeeds, StartJunctionAndEndSeeds)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(200, 3);
    struct Case {
        size_t clip, anchor;
        int16_t offset;
    };
    for (const Case& c : {Case{30, 50, 20}, Case{10, 50, 0}, Case{5, 40, -5}}) {
        PointMtStruct p = svtest::breakpoint('L', 100, g.substr(0, c.clip), g.substr(100, c.anchor), arena);
        setSeeds(p, 20);
        const uint32_t n = uint32_t(c.clip + c.anchor);
        EXPECT_EQ(p.seed_offset, c.offset);
        EXPECT_EQ(p.start_seed, packedBasesAt(p.bases, 0, 20));
        // The end seed is the last 20 bases of clip and anchor together, so it starts at n - 20.
        EXPECT_EQ(p.end_seed, packedBasesAt(p.bases, n - 20, 20));
        EXPECT_EQ(p.junction_seed, c.offset > 0 ? packedBasesAt(p.bases, size_t(c.offset), 20) : p.start_seed)
            << c.clip;
    }
}

// Tables are indexed by side (0 left, 1 right) and contig ordinal, and keyed by the last position
// a seed reaches: 499 past a left clip and 19 past a right one. Thus L 100 is found at 599, R 100
// at 119 and L 7 at 506. The member first is an index into seeds, not a position.
TEST(BuildSeedTables, WhichBreakpointsSeedAndWhere)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(200, 3);
    const auto bp = [&](char side, uint32_t pos, int32_t rct, size_t anchor = 50) {
        return svtest::breakpoint(side, pos, g.substr(0, 10), g.substr(10, anchor), arena, rct);
    };
    BreakpointMap map;
    // Two entries of this list must stay unseeded: the one at 300 has 1 read against the required
    // 2, and the one at 400 has 10 + 9 = 19 bases, too few for a seed of 20.
    map["a"] = {bp('L', 100, 2), bp('R', 100, 2), bp('L', 100, 5), bp('R', 300, 1), bp('R', 400, 9, 9),
                bp('R', 500, 2)};
    map["b"] = {bp('L', 7, 9)};
    map["z"] = {bp('L', 50, 9)}; // no ordinal
    const std::map<std::string, int32_t> ordinals{{"a", 0}, {"b", 1}};
    SeedTables tables;
    SeedVector seeds;
    buildSeedTables(map, ordinals, 2, 20, tables, seeds);
    // Seeds are pointers into the vectors of the map, in contig and list order. The map must not
    // grow or move its vectors once the tables are built, or the pointers dangle.
    const SeedVector want{&map["a"][0], &map["a"][1], &map["a"][2], &map["a"][5], &map["b"][0]};
    EXPECT_EQ(seeds, want);
    ASSERT_EQ(tables[0].size(), 2u);
    ASSERT_EQ(tables[1].size(), 2u);
    // Two left clips at one position: one reach, count 2.
    ASSERT_EQ(tables[0][0].size(), 1u);
    EXPECT_EQ(tables[0][0].at(599).first, 0u);
    EXPECT_EQ(tables[0][0].at(599).count, 2u);
    ASSERT_EQ(tables[1][0].size(), 2u);
    EXPECT_EQ(tables[1][0].at(119).first, 1u);
    EXPECT_EQ(tables[1][0].at(519).first, 3u);
    EXPECT_EQ(tables[1][0].at(519).count, 1u);
    EXPECT_EQ(tables[0][1].at(506).first, 4u);
    EXPECT_TRUE(tables[1][1].empty());
    // Below the band or short: unseeded, still listed.
    EXPECT_EQ(map["a"].size(), 6u);
    // With a clip of 10 and a seed of 20, setSeeds would give offset 0. The -1 therefore shows
    // that a contig without an ordinal is passed over before its seeds are set.
    EXPECT_EQ(map["z"][0].seed_offset, -1);
}

// The breakpoints come sorted by position: a list that is not is a fault of
// the program that gathered them, not of the input.
TEST(BuildSeedTables, UnsortedBreakpointsAreAFault)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(100, 3);
    BreakpointMap map;
    map["a"] = {svtest::breakpoint('L', 900, g.substr(0, 10), g.substr(10, 30), arena),
                svtest::breakpoint('L', 100, g.substr(0, 10), g.substr(10, 30), arena)};
    SeedTables tables;
    SeedVector seeds;
    EXPECT_THROW(buildSeedTables(map, {{"a", 0}}, 2, 20, tables, seeds), InternalError);
}

// The 70000 breakpoints share one reach and exceed what 16 bits hold: a counter of that width
// would wrap to 70000 - 65536 = 4464.
TEST(BuildSeedTables, CountsManySeedsAtOneReach)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(100, 3);
    BreakpointMap map;
    for (int i = 0; i < 70000; ++i) map["a"].push_back(svtest::breakpoint('L', 100, g.substr(0, 10), g.substr(10, 30), arena));
    SeedTables tables;
    SeedVector seeds;
    buildSeedTables(map, {{"a", 0}}, 2, 20, tables, seeds);
    EXPECT_EQ(tables[0][0].at(599).count, 70000u);
}

// A state is keyed by its seed's index and goes once the walk position has passed the seed's
// reach. A reach equal to the position keeps it: at 1019 seed 1 is still live, at 1020 it is gone,
// and at 1500 only seed 2 is left.
TEST(DropPassedSeeds, StatesLiveWhileTheirSeedsReachTheWalk)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(100, 3);
    std::vector<PointMtStruct> points{svtest::breakpoint('L', 1000, g.substr(0, 10), g.substr(10, 30), arena),
                                      svtest::breakpoint('R', 1000, g.substr(0, 10), g.substr(10, 30), arena),
                                      svtest::breakpoint('R', 1481, g.substr(0, 10), g.substr(10, 30), arena)};
    const SeedVector seeds{&points[0], &points[1], &points[2]};
    SeedStates states;
    for (uint32_t k = 0; k < 3; ++k) states[k].tried.insert(9);
    dropPassedSeeds(states, seeds, 1019); // reaches 1499, 1019, 1500
    EXPECT_EQ(states.size(), 3u);
    dropPassedSeeds(states, seeds, 1020);
    EXPECT_EQ(states.count(1), 0u);
    dropPassedSeeds(states, seeds, 1500);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.count(2), 1u);
}

// Entries of one window: x at px, y at py.
struct CloseCase {
    const char* what;
    uint32_t px, py;
    bool order;
    uint16_t clipY;
    int32_t count1X, count3X, count3Y;
    // Separate from paired, because the search can stop without a pair: at 11 apart y is beyond
    // the limit of 10. A short clip or too little support does not stop it, as a later y may still
    // fit.
    bool result; // stop searching
    bool paired;
};

// With the order flag clear x becomes the first end of the pair, with it set y does. Equal
// positions pair only while the flag is clear. The numbers in the call are the contig ordinal 4,
// the largest distance 10, the least support 2 and the shortest clip 20.
TEST(PairCloseEntries, Table)
{
    const CloseCase cases[] = {
        {"ordered, 5 apart", 100, 105, false, 30, 2, 0, 0, true, true},
        {"flag set, 5 apart", 100, 105, true, 30, 2, 0, 0, true, true},
        {"equal positions, flag clear", 100, 100, false, 30, 2, 0, 0, true, true},
        {"equal positions, flag set", 100, 100, true, 30, 2, 0, 0, false, false},
        {"y before x", 100, 99, false, 30, 2, 0, 0, false, false},
        {"10 apart", 100, 110, false, 30, 2, 0, 0, true, true},
        {"11 apart stops", 100, 111, false, 30, 2, 0, 0, true, false},
        {"clip 19", 100, 105, false, 19, 2, 0, 0, false, false},
        {"clip 20", 100, 105, false, 20, 2, 0, 0, true, true},
        {"two normal reads", 100, 105, false, 30, 2, 1, 1, false, false},
        {"one normal read", 100, 105, false, 30, 2, 1, 0, true, true},
        {"tumour reads below the support", 100, 105, false, 30, 1, 0, 0, false, false},
    };
    BaseArena arena;
    const std::string g = svtest::randomBases(200, 5);
    for (const CloseCase& c : cases) {
        PointMtStruct P = svtest::breakpoint('R', c.px, g.substr(0, 30), g.substr(30, 50), arena);
        PointMtStruct Q = svtest::breakpoint('L', c.py, g.substr(0, c.clipY), g.substr(30, 50), arena);
        BNDIndex x, y;
        x.first = &P;
        x.count1 = c.count1X;
        x.count3 = c.count3X;
        y.first = &Q;
        y.count1 = 3;
        y.count3 = c.count3Y;
        std::map<int32_t, std::vector<BNDIndex>> out;
        EXPECT_EQ(pairCloseEntries(x, y, 4, 10, 2, 20, out, c.order), c.result) << c.what;
        ASSERT_EQ(out.size(), c.paired ? 1u : 0u) << c.what;
        if (!c.paired) continue;
        const BNDIndex& pair = out.begin()->second.at(0);
        const BNDIndex& a = c.order ? y : x;
        const BNDIndex& b = c.order ? x : y;
        EXPECT_EQ(pair.first, a.first) << c.what;
        EXPECT_EQ(pair.second, b.first) << c.what;
        EXPECT_EQ(pair.contig1, 4) << c.what;
        // The pair is filed under the smaller of the second end's position and the position before
        // the first end. For 100 and 105 that is min(105, 99) = 99 with the flag clear and
        // min(100, 104) = 100 with it set.
        EXPECT_EQ(pair.pos1, c.order ? int32_t(std::min(c.px, c.py - 1)) : int32_t(std::min(c.py, c.px - 1)))
            << c.what;
        EXPECT_EQ(out.begin()->first, pair.pos1);
        EXPECT_EQ(pair.count1, a.count1) << c.what;
        EXPECT_EQ(pair.count3, a.count3) << c.what;
        EXPECT_EQ(pair.count2, b.count1) << c.what;
        EXPECT_EQ(pair.count4, b.count3) << c.what;
        // An insertion is described by its first place alone, so the fields for a second place are
        // expected to add up to 0.
        EXPECT_EQ(pair.contig2 + pair.pos2 + pair.offset, 0) << c.what;
        EXPECT_TRUE(pair.seq1.empty() && pair.seq2.empty()) << c.what;
    }
}

// Both passes meet the same two entries at 500. If the pass with the flag set accepted equal
// positions too, the insertion would be entered twice. The one pair has the right clip as its
// first end and is filed under min(500, 499) = 499.
TEST(PairWindowEntries, EqualPositionsPairInTheFirstPassOnly)
{
    BaseArena arena;
    const std::string g = svtest::randomBases(200, 5);
    PointMtStruct left = svtest::breakpoint('L', 500, g.substr(0, 30), g.substr(30, 50), arena);
    PointMtStruct right = svtest::breakpoint('R', 500, g.substr(80, 30), g.substr(110, 50), arena);
    PairEntries entries;
    entries[0][0].first = &left;
    entries[0][0].count1 = 3;
    entries[1][1].first = &right;
    entries[1][1].count1 = 4;
    std::map<int32_t, std::vector<BNDIndex>> out;
    pairWindowEntries(entries, 0, 10, 2, out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out.at(499).size(), 1u);
    EXPECT_EQ(out.at(499)[0].first, &right);
    EXPECT_EQ(out.at(499)[0].count1, 4);
    EXPECT_EQ(out.at(499)[0].count2, 3);
}

// An indexed mate evidence file without records.
struct MateFile {
    testutil::TempDir dir{"pel_cluster_pairs"};
    std::string path;
    MateFile()
    {
        const std::string vcf = dir.file("mate.vcf");
        testutil::writeFile(vcf, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        const testutil::Shell r = testutil::sh("bgzip -f " + testutil::shq(vcf) + " && tabix -f -p vcf " +
                                               testutil::shq(vcf + ".gz") + " 2>&1");
        // EXPECT is used because ASSERT returns from the enclosing function, which a constructor
        // does not allow.
        EXPECT_EQ(r.status, 0) << r.out;
        path = vcf + ".gz";
    }
};

// Collects progress output in memory. The stream keeps the addresses of buffer and length, so both
// must be declared, and thereby initialised, before file; in the other order their initialisers
// would overwrite what open_memstream had stored.
struct ProgressLines {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* file = open_memstream(&buffer, &length);
    ~ProgressLines()
    {
        // Closing comes before freeing, since fclose can still write out pending text and move the
        // buffer.
        std::fclose(file);
        std::free(buffer);
    }
    std::vector<int> percents()
    {
        // The buffer and length of a memory stream are only valid after a flush or close.
        std::fflush(file);
        const std::string t(buffer, length);
        std::vector<int> v;
        // The search text has 25 characters, so the number starts at at + 25, and atoi stops at
        // the first character that is not a digit. Moving on by 10 keeps the next search from
        // finding the same line again.
        for (size_t at = 0; (at = t.find("ZUda 3rd stage: progress ", at)) != std::string::npos; at += 10)
            v.push_back(std::atoi(t.c_str() + at + 25));
        return v;
    }
};

// Walks start 700 before the window, but not before 0. The expected ends fit steps of 1000 from
// there: 1001000 is the first step at or past 1000490, and 999300 + 1002000 = 2001300 the first at
// or past 2000490. In the last window 2500300 is the first step at or past the contig's end.
TEST(ThirdStageWindow, WalkBoundsAndProgress)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "needs bgzip and tabix";
    MateFile mates;
    VCFCache cache(mates.path);
    const Contig contig{"c1", 0, 2500000};
    RangeTables ranges;
    SeedTables tables;
    // The tables are not built from breakpoints here, so each side needs its slot for contig
    // ordinal 0 made by hand.
    tables[0].resize(1);
    tables[1].resize(1);
    SeedVector seeds;
    std::map<std::string, int32_t> ordinals{{"c1", 0}};
    std::vector<PMUGroup> groups;
    ReadFlagMap flags;
    // CoreInputs keeps pointers to the tables above, which must stay alive while windows run.
    CoreInputs in;
    in.ranges = &ranges;
    in.seedTables = &tables;
    in.seeds = &seeds;
    const OrdinalMap ordinalsByName(ordinals.begin(), ordinals.end());
    in.ordinals = &ordinalsByName;
    in.groups = &groups;
    in.readFlags = &flags;
    WindowSettingsThird settings;
    settings.margin = 700;
    struct Case {
        uint32_t start;
        uint32_t walkStart;
        uint32_t walkEnd;
    };
    ProgressLines lines;
    StageProgress progress(contig.length, wallTime(), lines.file, "3rd");
    // The last window stops at the contig's end although its limit lies
    // past it; the others walk 490 bases past their end.
    for (const Case& c : {Case{0, 0, 1001000}, Case{1000000, 999300, 2001300}, Case{2000000, 1999300, 2500300}}) {
        const WindowTask task{0, &contig, c.start, c.start + 1000000};
        const WindowResult r = thirdStageWindow(in, settings, task, cache, nullptr, progress);
        EXPECT_EQ(r.walkStart, c.walkStart) << c.start;
        EXPECT_EQ(r.walkEnd, c.walkEnd) << c.start;
        EXPECT_EQ(r.liveAtEnd, 0u);
    }
    // Progress counts window bases within the contig and not walked ones. The three walks cover
    // 1001000 + 1002000 + 501000 = 2504000 bases, yet the count ends at 2500000.
    EXPECT_EQ(progress.done(), contig.length);
    const std::vector<int> seen = lines.percents();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);

    // With nothing to walk there is no progress line.
    ProgressLines none;
    StageProgress empty(0, wallTime(), none.file, "3rd");
    empty.add(0);
    EXPECT_TRUE(none.percents().empty());
}

// The window count is the contig length divided by 1000000 and rounded up, so exactly 1000000 is
// still one window and one base more makes two. Zero threads means a null pool. The harness must
// have received no output text in either mode.
TEST(ClusterPairs, OneWindowPerMillionBasesAtAnyThreadCount)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "needs bgzip and tabix";
    MateFile mates;
    struct Case {
        uint32_t length;
        size_t windows;
    };
    for (const Case& c : {Case{999999, 1}, Case{1000000, 1}, Case{1000001, 2}}) {
        for (const int threads : {0, 3}) {
            VCFCache cache(mates.path);
            svtest::CallHarness h;
            h.c1.length = c.length;
            const std::vector<const Contig*> contigs{&h.c1};
            BreakpointMap breakpoints;
            std::vector<PMUGroup> groups;
            BreakendIndex breakends;
            InsertionPairs insertions;
            RangeTables ranges;
            // Declared after the tables, so the pool is destroyed first, before anything its
            // threads may have used.
            std::unique_ptr<testutil::WorkerPool> workers;
            if (threads > 0) workers = std::make_unique<testutil::WorkerPool>(threads, 5);
            const ClusterStats stats =
                ClusterPairs(workers ? &workers->pool : nullptr, cache, nullptr, nullptr, contigs, ReadFlagMap(),
                             breakpoints, groups, {{"c1", 0}}, ClusterSettings(), h.ctx, breakends, insertions,
                             ranges, 0);
            EXPECT_EQ(stats.windows, c.windows) << c.length;
            EXPECT_EQ(h.text(), "");
        }
    }
}

} // namespace

namespace {

// A window over real reads: one tumour pair joins a right clip at 1000
// with a left clip at 5000 of c1; the read seed's state is made in the
// first step it is needed and is gone by the window's end.
TEST(ThirdStageWindow, SeedStatesFollowTheWalk)
{
    for (const char* tool : {"bgzip", "tabix", "samtools"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << "needs " << tool;
    testutil::TempDir dir{"pel_third_stage"};
    const std::string seq(100, 'A'), qual(100, 'I');
    // Flag 97 marks the first read of a pair with its mate reversed, and 145 the reversed second
    // read. With 100 matching bases the first read spans 901 to 1000 and so ends at the right
    // clip, while its mate starts at 5201, beyond the left clip.
    const auto samLine = [&](const char* name, int flag, int pos, int mpos) {
        return std::string(name) + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t60\t100M\t=\t" +
               std::to_string(mpos) + "\t0\t" + seq + "\t" + qual + "\tRG:Z:t\n";
    };
    testutil::writeFile(dir.file("t.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@RG\tID:t\tSM:TUMOR\n" +
                                               samLine("t1", 97, 901, 5201) + samLine("t1", 145, 5201, 901));
    // Each record sits at a read's own position and describes the mate: the one at 901 carries the
    // mate's flag 145. The mate's start is zero-based, so position 5201 appears as aprpos=5200,
    // with aprend=5300.
    const std::string mateText =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=20000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "c1\t901\tt1\t*\t*\t145\t*\tAR=0;TN=1;OR=0;aprrname=c1;aprpos=5200;aprmapq=60;aprend=5300\n"
        "c1\t5201\tt1\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=c1;aprpos=900;aprmapq=60;aprend=1000\n";
    testutil::writeFile(dir.file("mate.vcf"), mateText);
    const testutil::Shell made = testutil::sh(
        "cd " + testutil::shq(dir.path()) +
        " && samtools view -b -o t.bam t.sam && samtools index t.bam && bgzip -f mate.vcf && tabix -p vcf mate.vcf.gz 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::unique_ptr<BAMHandle> bam = openBamHandle(dir.file("t.bam"), nullptr, true);
    // The cache gets a plain pointer, so the handle must outlive it; declaring the handle first
    // ensures that.
    ReadCache reads({bam.get()});
    VCFCache mates(dir.file("mate.vcf.gz"));

    BaseArena arena;
    auto [a, b] = svtest::joinedJunction(arena, 9, 1000, 5000);
    BreakpointMap breakpoints{{"c1", {a, b}}};
    std::map<std::string, int32_t> ordinals{{"c1", 0}};
    SeedTables tables;
    SeedVector seeds;
    buildSeedTables(breakpoints, ordinals, 2, 20, tables, seeds);
    std::vector<PMUGroup> groups;
    RangeTables ranges;
    ReadFlagMap flags;
    CoreInputs in;
    in.ranges = &ranges;
    in.seedTables = &tables;
    in.seeds = &seeds;
    const OrdinalMap ordinalsByName(ordinals.begin(), ordinals.end());
    in.ordinals = &ordinalsByName;
    in.groups = &groups;
    in.readFlags = &flags;
    in.minSVSize = 150;
    in.tumorIndex = 0;
    const Contig contig{"c1", 0, 20000};
    WindowSettingsThird settings;
    ProgressLines lines;
    StageProgress progress(contig.length, wallTime(), lines.file, "3rd");
    // Both windows contain both clips and must give the same pair. The second run again makes one
    // state, so no state is carried over from the first.
    for (const uint32_t windowLength : {10000u, 20000u}) {
        const WindowTask task{0, &contig, 0, windowLength};
        const WindowResult r = thirdStageWindow(in, settings, task, mates, &reads, progress);
        EXPECT_EQ(r.statesMade, 1u) << windowLength;
        EXPECT_EQ(r.liveAtEnd, 0u) << windowLength;
        ASSERT_EQ(r.breakends.size(), 1u) << windowLength;
        // The map holds copies of a and b, and seeds points at those copies. The result is
        // therefore compared with seeds and not with the addresses of a and b.
        EXPECT_EQ(r.breakends[0]->first, seeds[0]);
        EXPECT_EQ(r.breakends[0]->second, seeds[1]);
        EXPECT_EQ(r.breakends[0]->count3, 1) << "the pair counts once, from its first read";
    }
}

} // namespace
