// The second stage on hand-made fusion candidates: the seed matcher, the
// overlap matcher's shift order and limits, the skip rules and progress
// lines of a task, and the indexed search against the all-pairs scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "SvDetectFixtures.h"
#include "TestUtil.h"
#include "algo/sv/detect/SecondStage.h"

namespace {

using namespace sv;
using svtest::breakpoint;
using svtest::randomBases;

std::string repeat(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// The two clipped breakpoints of one fusion read, g1[a - 60, a) joined to
// g2[b, b + 50): A anchored on g1 (right clip) and B anchored on g2 (left
// clip).
struct Fusion {
    PointMtStruct a, b;
};
Fusion fusion(BaseArena& arena, uint32_t seed, uint32_t posA, uint32_t posB)
{
    // A's text is g1[0, 60) then g2[0, 50), and B's is g1[20, 60) then g2[0, 70). They share 40
    // bases left of the junction and 50 right of it, 90 in all. The large seed offset keeps g1 and
    // g2 different for the small seeds used here.
    const std::string g1 = randomBases(100, seed), g2 = randomBases(100, seed + 1000000);
    return {breakpoint('R', posA, g2.substr(0, 50), g1.substr(0, 60), arena),
            breakpoint('L', posB, g1.substr(20, 40), g2.substr(0, 70), arena)};
}

// Memory stream for progress lines.
struct Lines {
    char* buffer = nullptr;
    size_t length = 0;
    // open_memstream keeps the addresses of buffer and length, so both are declared before file. A
    // copy of this struct would close the same stream twice.
    FILE* file = open_memstream(&buffer, &length);
    ~Lines()
    {
        // Close first: the stream owns the buffer until then, and afterwards freeing it is the
        // caller's duty.
        std::fclose(file);
        std::free(buffer);
    }
    std::string text()
    {
        // buffer and length are brought up to date only by a flush or a close.
        std::fflush(file);
        return std::string(buffer, length);
    }
    size_t count()
    {
        const std::string t = text();
        // One newline per progress line.
        return size_t(std::count(t.begin(), t.end(), '\n'));
    }
};

// Use in this order: fill map, call prepare(), then run(). The pairs found point at the records
// inside map, so map must not grow or be sorted after prepare().
struct Stage {
    BreakpointMap map;
    std::map<std::string, int32_t> ordinals;
    std::vector<PMUGroup> groups;
    FusionCandidates candidates;
    FusionSeeds seeds;
    SecondStageSettings settings;

    void prepare(int32_t support = 3)
    {
        int32_t n = 0;
        // Contigs are numbered in the map's iteration order, so c1 gets 0 and c2 gets 1.
        for (const auto& [contig, points] : map) ordinals[contig] = n++;
        seeds = prepareFusionSeeds(map, 40, support, candidates);
        settings.minSupport = support;
        // The same 40 that was handed to prepareFusionSeeds above; the two belong together. k is
        // likewise taken from the seeds, so that the comparison uses the length the seeds were
        // made with.
        settings.minLen = 40;
        settings.limits.minDist = 150;
        settings.limits.k = seeds.k;
    }
    BreakendIndex run(bool fullScan = false, size_t g = 0)
    {
        // Runs the single task g and not the whole stage. With two candidates, task 0 makes the
        // only comparison, and one step is then 100%.
        SecondStage stage(candidates, ordinals, groups, settings, seeds.maxWords, nullptr);
        StageProgress progress(stage.comparisons(), 0, lines.file);
        BreakendIndex out;
        if (fullScan)
            stage.taskFullScan(g, out, progress);
        else
            stage.task(g, out, progress);
        // progress ends with this call, so its count is saved; lines belongs to the struct and can
        // still be read later.
        done = progress.done();
        return out;
    }
    Lines lines;
    uint64_t done = 0;
};

// Address-level view of a breakend index, for comparing runs.
std::vector<std::string> flatten(const BreakendIndex& index)
{
    // Record addresses are part of the text, so two runs compare equal only if they paired the
    // very same records in the same order. The strings mean something only for one map within one
    // process.
    std::vector<std::string> v;
    for (const auto& [contig, byRecord] : index)
        for (const auto& [record, pairs] : byRecord)
            for (const auto& p : pairs)
                v.push_back(contig + ":" + std::to_string(record) + " " + std::to_string(uintptr_t(p->first)) + " " +
                            std::to_string(uintptr_t(p->second)) + " " + std::to_string(p->pos1) + " " +
                            std::to_string(p->pos2) + " " + std::to_string(p->offset) + " " +
                            std::to_string(p->count1) + " " + std::to_string(p->count2) + " " + p->seq1 + " " +
                            p->seq2);
    return v;
}

// The indexed search inline and on pools of 0 (run inline too), 1, 2 and
// 7 workers (the tables are built in parts then) finds exactly `expected`.
void expectIndexedFinds(Stage& s, const std::vector<std::string>& expected)
{
    // The null pool comes first, as the plain inline run. All runs share one prepared stage, so a
    // difference can only come from how the work was divided.
    BreakendIndex inlineIndexed;
    runSecondStage(nullptr, s.candidates, s.ordinals, s.groups, s.settings, s.seeds.maxWords, inlineIndexed);
    EXPECT_EQ(flatten(inlineIndexed), expected);
    for (int workers : {0, 1, 2, 7}) {
        testutil::WorkerPool pool(workers, 5);
        BreakendIndex indexed;
        runSecondStage(&pool.pool, s.candidates, s.ordinals, s.groups, s.settings, s.seeds.maxWords, indexed);
        EXPECT_EQ(flatten(indexed), expected) << workers << " workers";
    }
}

TEST(SecondStage, PlantedFusionIsPaired)
{
    BaseArena arena;
    // The indexed search and the full scan have to give the same pair with the same fields.
    for (const bool fullScan : {false, true}) {
        Stage s;
        Fusion f = fusion(arena, 3, 5000, 7000);
        s.map["c1"].push_back(f.a);
        s.map["c2"].push_back(f.b);
        s.prepare();
        const BreakendIndex out = s.run(fullScan);
        ASSERT_EQ(out.size(), 1u);
        // The index goes from contig to record number to a list of pairs, and the pair is filed
        // under A.
        const BNDIndex& p = *out.at("c1").at(0).at(0);
        EXPECT_EQ(p.first, &s.map["c1"][0]);
        EXPECT_EQ(p.second, &s.map["c2"][0]);
        EXPECT_EQ(p.contig1, 0);
        EXPECT_EQ(p.contig2, 1);
        EXPECT_EQ(p.pos1, 4999) << "a right clip's breakend is the base before";
        EXPECT_EQ(p.pos2, 7000);
        EXPECT_EQ(p.offset, 0);
        // 40 is the part of g1 in B's clip and 50 the part of g2 in A's clip. The junctions meet
        // at offset 0, so no inserted bases are reported on either side.
        EXPECT_EQ(p.count1, 40); // left of the junction
        EXPECT_EQ(p.count2, 50);
        EXPECT_EQ(p.seq1, "");
        EXPECT_EQ(p.seq2, "");
        EXPECT_EQ(s.done, 1u);
        EXPECT_NE(s.lines.text().find("ZUda 2nd stage: progress 100%, elapsed "), std::string::npos);
    }
}

// Support and alive are tested before the search starts, so those skips add nothing to the
// progress. The distance is tested per pair: 1150 - 1000 = 150 is refused but still counted as
// compared, and 151 is paired.
TEST(SecondStage, SkipRulesAndDistances)
{
    struct Case {
        const char* what;
        int32_t rct;      // A's reads; the stage needs more than 10
        uint32_t posB;    // on A's contig (A at 1000)
        bool paired;
        uint64_t counted; // progress added
    };
    const Case cases[] = {
        {"rct equal to the minimum starts no search", 10, 5000, false, 0},
        {"one read more searches", 11, 5000, true, 1},
        {"exactly minDist apart", 11, 1150, false, 1},
        {"one base farther", 11, 1151, true, 1},
    };
    BaseArena arena;
    for (const Case& c : cases) {
        Stage s;
        Fusion f = fusion(arena, 4, 1000, c.posB);
        f.a.rct = c.rct;
        s.map["c1"] = {f.a, f.b};
        s.prepare();
        // Raised only after prepare(), which used 3. A with 10 reads is therefore still a
        // candidate, and it is the task itself that declines it.
        s.settings.minSupport = 10;
        const BreakendIndex out = s.run();
        EXPECT_EQ(!out.empty(), c.paired) << c.what;
        EXPECT_EQ(s.done, c.counted) << c.what;
        // The only possible comparison is 100% of the total, so it writes one line; with no
        // comparison there is none.
        EXPECT_EQ(s.lines.count(), c.counted) << c.what;
    }
    // An alive check comes first too.
    Stage s;
    Fusion f = fusion(arena, 4, 1000, 5000);
    f.a.alive = 0;
    s.map["c1"] = {f.a, f.b};
    s.prepare();
    EXPECT_TRUE(s.run().empty());
    EXPECT_EQ(s.done, 0u);
}

TEST(SecondStage, ProgressBuckets)
{
    struct Case {
        uint64_t total;
        std::vector<uint64_t> adds;
        std::vector<int> percents; // lines written
    };
    // The running sums of the first row are 4, 5, 25, 25, 99 and 100. A line appears when a new 5%
    // step is reached, but shows the true percentage, hence 99 and not 95. In the third row 49 of
    // 1000 is still below 5%. A total of 0 writes nothing and must not be divided by.
    const Case cases[] = {
        {100, {4, 1, 20, 0, 74, 1}, {5, 25, 99, 100}},
        {100, {1, 1, 1, 1, 1, 1}, {5}},
        {1000, {49, 1, 50, 900}, {5, 10, 100}},
        {0, {5, 5}, {}},
    };
    for (const Case& c : cases) {
        Lines lines;
        StageProgress p(c.total, 0, lines.file);
        for (const uint64_t n : c.adds) p.add(n);
        const std::string t = lines.text();
        std::vector<int> seen;
        // "progress " has 9 characters, and atoi stops at the percent sign.
        for (size_t at = 0; (at = t.find("progress ", at)) != std::string::npos; at += 9)
            seen.push_back(std::atoi(t.c_str() + at + 9));
        EXPECT_EQ(seen, c.percents) << c.total << "\n" << t;
    }
}

// Eight threads adding at once: every step's line once, in order, the
// count exact.
TEST(SecondStage, ProgressFromManyThreads)
{
    Lines lines;
    StageProgress p(80000, 0, lines.file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&p] {
            for (int i = 0; i < 10000; ++i) p.add(1);
        });
    // All threads have to end before the count and the text are read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(p.done(), 80000u);
    const std::string t = lines.text();
    std::vector<int> seen;
    for (size_t at = 0; (at = t.find("progress ", at)) != std::string::npos; at += 9)
        seen.push_back(std::atoi(t.c_str() + at + 9));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    // Strictly rising values rule out both a repeated step and lines written out of order.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << t;
    // Each add is a single unit of 80000, so a step is reached exactly on its count, such as 4000
    // for 5%, and no percentage in between can appear.
    for (const int percent : seen) EXPECT_EQ(percent % 5, 0) << t;
}

// A's reverse buffer and k-mers, as the read-pair stage makes them.
struct Window {
    std::vector<uint64_t> reverse;
    KmerSet kmers;
    uint32_t len = 0;
    explicit Window(const PointMtStruct& a)
    {
        len = uint32_t(a.anchor_len) + a.clip_len;
        reverse.assign(packedWords(len), 0);
        reverseWords(a.bases, len, reverse.data());
        // 20 is the k-mer length and has to equal the 20 in the limits and in seedAll, or no seed
        // of B could be found in this set.
        kmers = reverseKmers(reverse.data(), len, 20);
    }
};

// Fills in the three seeds: the first 20 bases, the last 20, and 20 centred on the end of the
// clip. For a 40-base clip the middle one starts at 30. The record needs at least 20 bases and a
// clip of at least 10, otherwise the offsets would go below zero. Here it is used on left clips
// only.
void seedAll(PointMtStruct& p)
{
    const uint32_t n = uint32_t(p.anchor_len) + p.clip_len;
    p.start_seed = packedBasesAt(p.bases, 0, 20);
    p.end_seed = packedBasesAt(p.bases, n - 20, 20);
    p.seed_offset = int16_t(p.clip_len - 10);
    p.junction_seed = packedBasesAt(p.bases, size_t(p.seed_offset), 20);
}

TEST(MatchPairInWindow, PlantedPairAndDistances)
{
    BaseArena arena;
    std::vector<PMUGroup> groups;
    // The last two values belong together: k = 20 bases at 2 bits each fill 40 bits, which the
    // mask covers.
    const WindowMatchLimits limits{150, 2147483647, 40, 10, 60, 20, (uint64_t(1) << 40) - 1};
    struct Case {
        uint32_t posB;
        int32_t ordinalB;
        bool paired;
    };
    // A is at 1000. On the same contig 150 bases are too near and 151 are enough, also counted
    // downwards, as 900 shows. With another contig number the distance does not matter, so 1150
    // pairs there.
    for (const Case& c : {Case{1150, 0, false}, Case{1151, 0, true}, Case{1150, 1, true}, Case{900, 0, false}}) {
        Fusion f = fusion(arena, 9, 1000, c.posB);
        seedAll(f.b);
        const Window w(f.a);
        const auto pair = matchPairInWindow(f.a, f.b, w.kmers, w.reverse.data(), w.len, reversePad(w.len), 0,
                                            c.ordinalB, groups, limits);
        ASSERT_EQ(pair.has_value(), c.paired) << c.posB << " " << c.ordinalB;
        if (!pair) continue;
        EXPECT_EQ(pair->offset, 0);
        EXPECT_EQ(pair->pos1, 999);
        EXPECT_EQ(pair->pos2, int32_t(c.posB));
        // The two counts again make up the 90 shared bases, 50 from g2 and 40 from g1.
        EXPECT_EQ(pair->count1, 50) << "right of the junction";
        EXPECT_EQ(pair->count2, 40);
    }
    // No shared k-mer, no comparison; a consumed record, no pair.
    Fusion f = fusion(arena, 9, 1000, 5000);
    const Window w(f.a);
    // Copied before seedAll fills f.b, so this copy has no seeds to look up.
    PointMtStruct unseeded = f.b;
    EXPECT_FALSE(matchPairInWindow(f.a, unseeded, w.kmers, w.reverse.data(), w.len, reversePad(w.len), 0, 1, groups,
                                   limits));
    seedAll(f.b);
    f.b.alive = 0;
    EXPECT_FALSE(
        matchPairInWindow(f.a, f.b, w.kmers, w.reverse.data(), w.len, reversePad(w.len), 0, 1, groups, limits));
}

TEST(MatchPairInWindow, ShiftOrder)
{
    // X is (GT)^45 and B is (TG)^45 with junctions facing at an odd phase:
    // shift 0 fails, every odd shift matches.
    BaseArena arena;
    std::vector<PMUGroup> groups;
    const WindowMatchLimits limits{150, 2147483647, 40, 10, 60, 20, (uint64_t(1) << 40) - 1};
    struct Case {
        char sideA;
        uint32_t posA;
        int32_t offset;
        int32_t pos1;
    };
    // A right record's breakend starts at posA - 1 and moves with the shift: 99 - 1 = 98, and 4 -
    // 1 = 3. At position 2 it starts at 1, where a shift of -1 would give 0, so the search goes on
    // to +1.
    const Case cases[] = {
        {'L', 100, -1, 101}, // the first negative shift moves a left breakend right
        {'R', 100, -1, 98},  // and a right one left
        {'R', 5, -1, 3},
        {'R', 2, 1, 1},      // 1 + (-1) <= 0: every negative shift is dropped
        {'R', 1, 1, 0},      // the 'R' record at position 1
    };
    for (const Case& c : cases) {
        // The left record is spelled in AC and the right one in GT so that the reverse buffer X is
        // the same (GT)^45 for both sides.
        PointMtStruct a = c.sideA == 'L' ? breakpoint('L', c.posA, repeat("AC", 20), repeat("AC", 25), arena)
                                         : breakpoint('R', c.posA, repeat("GT", 20), repeat("GT", 25), arena);
        PointMtStruct b = breakpoint('L', 50000, repeat("TG", 20), repeat("TG", 25), arena);
        seedAll(b);
        const Window w(a);
        const auto pair =
            matchPairInWindow(a, b, w.kmers, w.reverse.data(), w.len, reversePad(w.len), 0, 1, groups, limits);
        ASSERT_TRUE(pair.has_value()) << c.sideA << c.posA;
        EXPECT_EQ(pair->offset, c.offset) << c.sideA << c.posA;
        EXPECT_EQ(pair->pos1, c.pos1) << c.sideA << c.posA;
    }
    // With shifts limited to 0 only nothing matches.
    WindowMatchLimits none = limits;
    // Only shift 0 is left, and that one is out of phase.
    none.maxShift = 0;
    PointMtStruct a = breakpoint('L', 100, repeat("AC", 20), repeat("AC", 25), arena);
    PointMtStruct b = breakpoint('L', 50000, repeat("TG", 20), repeat("TG", 25), arena);
    seedAll(b);
    const Window w(a);
    EXPECT_FALSE(matchPairInWindow(a, b, w.kmers, w.reverse.data(), w.len, reversePad(w.len), 0, 1, groups, none));
}

TEST(SecondStage, InsertedBases)
{
    // X = ACGTACGTAA... reverse buffer of a 40-base record; junction at 10.
    BaseArena arena;
    const std::string text = randomBases(40, 31);
    // Clip and anchor are the reverse complements of the text's last 10 and first 30 bases, so the
    // whole record is the reverse complement of text and its reverse buffer spells text again.
    PointMtStruct p = breakpoint('L', 100, reverseComplement(text.substr(30)), reverseComplement(text.substr(0, 30)),
                                 arena);
    std::vector<uint64_t> x(packedWords(40));
    reverseWords(p.bases, 40, x.data());
    ASSERT_EQ(decodeBases(x.data(), reversePad(40), 40), text);
    struct Case {
        int32_t offset, xMatchStart, matched;
        bool first, second;
        std::string t1, t2;
    };
    const std::string after = text.substr(10, 4);
    // The inserted text starts at the junction, base 10, and has min(offset, r) bases, where r =
    // xMatchStart + matched - 10. A match of 30 gives r = 20 and so all 4 bases, 12 gives 2, and
    // 10 gives none. An offset of 0 or less inserts nothing. Each flag turns its own text into the
    // reverse complement.
    const Case cases[] = {
        {4, 0, 30, false, false, after, after},
        {4, 0, 30, true, false, reverseComplement(after), after},
        {4, 0, 30, false, true, after, reverseComplement(after)},
        {4, 0, 12, false, false, text.substr(10, 2), text.substr(10, 2)}, // r = 2
        {0, 0, 30, false, false, "", ""},
        {-3, 0, 30, false, false, "", ""},
        {4, 0, 10, false, false, "", ""}, // r = 0
    };
    for (const Case& c : cases) {
        const InsertedTexts t = insertedBases(c.offset, x.data(), 40, c.xMatchStart, 10, c.matched, c.first, c.second);
        EXPECT_EQ(t.first, c.t1) << c.offset << " " << c.matched;
        EXPECT_EQ(t.second, c.t2) << c.offset << " " << c.matched;
    }
}

// 20,000 breakpoints of random sequence on four contigs with 500 planted
// fusions among them: the indexed search finds exactly the scan's pairs,
// inline and on a pool.
TEST(SecondStage, IndexedSearchEqualsTheScan)
{
    BaseArena arena;
    Stage s;
    std::mt19937 rng(77);
    const char* const names[] = {"c1", "c2", "c3", "c4"};
    for (int i = 0; i < 19000; ++i) {
        // Clips have 20 to 60 bases and anchors 40 to 100.
        const uint32_t clip = 20 + rng() % 41, anchor = 40 + rng() % 61;
        const std::string t = randomBases(clip + anchor, rng());
        // The order in which a call's arguments are evaluated is open in C++, so these rng() draws
        // may fall differently on another compiler. The test still holds, because both searches
        // run over the same records.
        s.map[names[rng() % 4]].push_back(breakpoint(rng() % 2 ? 'L' : 'R', 1 + rng() % 1000000, t.substr(0, clip),
                                                     t.substr(clip), arena, int32_t(2 + rng() % 20)));
    }
    for (uint32_t i = 0; i < 500; ++i) {
        Fusion f = fusion(arena, 100 + i, 1 + rng() % 1000000, 1 + rng() % 1000000);
        s.map[names[rng() % 4]].push_back(f.a);
        s.map[names[rng() % 4]].push_back(f.b);
    }
    // Sort before prepare(), as moving records later would leave the candidates pointing at other
    // ones. The stable sort keeps records of equal position in the order they were added.
    for (auto& [name, points] : s.map)
        std::stable_sort(points.begin(), points.end(),
                         [](const PointMtStruct& x, const PointMtStruct& y) { return x.pos < y.pos; });
    s.prepare();
    ASSERT_GT(s.seeds.candidates, 15000);

    testutil::WorkerPool workers(2, 5);
    BreakendIndex scan;
    runSecondStage(&workers.pool, s.candidates, s.ordinals, s.groups, s.settings, s.seeds.maxWords, scan, true);
    const auto expected = flatten(scan);
    // A floor against an empty success: two searches that found nothing would also agree.
    EXPECT_GE(expected.size(), 450u);
    expectIndexedFinds(s, expected);
}

// Many candidates under one junction seed (a long run in the seed table)
// and several seeds per candidate: the first later partner in map order
// wins, as in the scan, at any thread count.
TEST(SecondStage, SharedSeedsKeepTheScanOrder)
{
    BaseArena arena;
    Stage s;
    std::mt19937 rng(5);
    const char* const names[] = {"c1", "c2", "c3"};
    for (uint32_t i = 0; i < 4; ++i) {
        // The positions given here are placeholders; each copy gets its own below.
        const Fusion f = fusion(arena, 300 + i, 1, 1);
        for (int copy = 0; copy < 60; ++copy) {
            PointMtStruct a = f.a, b = f.b;
            a.pos = 1 + rng() % 100000;
            b.pos = 1 + rng() % 100000;
            s.map[names[rng() % 3]].push_back(a);
            // Every third copy adds a partner, so each fusion has 60 A records and 20 B records
            // with identical text. Each A then has many possible partners, and the order of the
            // search decides which one is reported.
            if (copy % 3 == 0) s.map[names[rng() % 3]].push_back(b);
        }
    }
    for (auto& [name, points] : s.map)
        std::stable_sort(points.begin(), points.end(),
                         [](const PointMtStruct& x, const PointMtStruct& y) { return x.pos < y.pos; });
    s.prepare();
    BreakendIndex scan;
    runSecondStage(nullptr, s.candidates, s.ordinals, s.groups, s.settings, s.seeds.maxWords, scan, true);
    const auto expected = flatten(scan);
    EXPECT_GE(expected.size(), 40u);
    expectIndexedFinds(s, expected);
}

TEST(SecondStage, NoCandidates)
{
    Stage s;
    s.prepare();
    testutil::WorkerPool workers(3, 5);
    // The cast gives both list elements one type; a bare nullptr beside a thread_coop* would not
    // let the loop deduce it.
    for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &workers.pool}) {
        BreakendIndex out;
        SecondStagePhases phases;
        // An empty stage has to finish with and without a pool, also when phases are asked for.
        runSecondStage(pool, s.candidates, s.ordinals, s.groups, s.settings, s.seeds.maxWords, out, false, &phases);
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
