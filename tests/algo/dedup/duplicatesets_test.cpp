// Duplicate sets of one step: the pair and single orders with their
// tie-breaks, reads whose mates are unmapped, far or missing, optical
// duplicates from read names, the counters, and the library map.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "DedupFixtures.h"
#include "algo/dedup/DuplicateSets.h"
#include "readdata/reads/ReadFileHeader.h"

using namespace deduptest;

namespace {

class StubMates : public MateInfoBase {
public:
    std::map<std::string, ScoreInfo> byName;
    const ScoreInfo* lookup(const Read& read) const override
    {
        auto it = byName.find(read.qname);
        return it == byName.end() ? nullptr : &it->second;
    }
};

struct Harness {
    DedupParams params;
    StubMates mates;
    ReadSet reads;
    DuplicateMarker marker;
    std::unordered_set<const Read*> dups;
    std::vector<DedupCounters> counters;
    std::vector<LocusStat> histograms;
    MateFixMap fixes;

    // A forward read at lpos and its reverse mate at rpos (100 bases each),
    // all qualities q; the reads are added in the order given by the caller.
    std::pair<std::unique_ptr<OwnedRead>, std::unique_ptr<OwnedRead>> pair(const std::string& name, int32_t lpos,
                                                                           const std::string& lcigar, int32_t rpos,
                                                                           int q)
    {
        auto l = makeRead(name, 0, lpos, lcigar, 0x1 | 0x2 | 0x20 | 0x40, 0, rpos, q);
        auto r = makeRead(name, 0, rpos, "100M", 0x1 | 0x2 | 0x10 | 0x80, 0, lpos, q);
        return {std::move(l), std::move(r)};
    }
    void run(bool fixing = false, int32_t optical = 0)
    {
        DuplicateMarker::Step step;
        step.params = &params;
        step.mates = &mates;
        step.start = 0;
        step.from = 0;
        step.end = 1000000;
        step.mask = 0x20B04;
        step.opticalDistance = optical;
        step.fixMap = fixing ? &fixes : nullptr;
        marker.markLocusDuplicates(step, reads.list, dups, counters, histograms);
    }
    std::vector<std::string> dupNames() const
    {
        std::vector<std::string> out;
        for (const Read* r : reads.list)
            if (dups.count(r)) out.push_back(std::string(r->qname) + ((r->flag & 0x80) ? "/2" : ""));
        return out;
    }
};

TEST(DedupSets, PairTieBreaksTable)
{
    struct Case {
        const char* what;
        const char* cigarA;
        int32_t posA;
        int qualA;
        const char* cigarB;
        int32_t posB;
        int qualB;
        bool nameOrder;
        std::vector<std::string> want; // duplicates, in list order
    } cases[] = {
        {"lower score", "100M", 100, 30, "100M", 100, 20, false, {"b", "b/2"}},
        {"lower score first", "100M", 100, 20, "100M", 100, 30, false, {"a", "a/2"}},
        {"equal score: left start further right", "5S95M", 105, 30, "100M", 100, 30, false, {"a", "a/2"}},
        {"equal score and start: higher order", "100M", 100, 30, "100M", 100, 30, false, {"b", "b/2"}},
        {"name order: smaller name kept", "100M", 100, 30, "100M", 100, 30, true, {"b", "b/2"}},
        {"other 5' position: no set", "100M", 101, 30, "100M", 100, 30, false, {}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.params.nameOrder = c.nameOrder;
        // Named so that name order and list order disagree when it matters.
        const std::string nameA = c.nameOrder ? "b" : "a", nameB = c.nameOrder ? "a" : "b";
        auto [al, ar] = h.pair(nameA, c.posA, c.cigarA, 400, c.qualA);
        auto [bl, br] = h.pair(nameB, c.posB, c.cigarB, 400, c.qualB);
        h.reads.add(std::move(al));
        h.reads.add(std::move(bl));
        h.reads.add(std::move(ar));
        h.reads.add(std::move(br));
        h.run();
        EXPECT_EQ(h.dupNames(), c.want) << c.what;
        // Counted: 4 paired reads, the duplicates as paired duplicates.
        ASSERT_EQ(h.counters.size(), 1u);
        EXPECT_EQ(h.counters[0][DedupCounters::kPaired], 4) << c.what;
        EXPECT_EQ(h.counters[0][DedupCounters::kDupedPaired], int64_t(c.want.size())) << c.what;
        EXPECT_EQ(h.counters[0][DedupCounters::kDuped], int64_t(c.want.size())) << c.what;
    }
}

TEST(DedupSets, SingleReads)
{
    // Three unpaired reads at one position and strand with scores 15, 30, 20.
    Harness h;
    for (auto [name, q] : std::vector<std::pair<std::string, int>>{{"s15", 15}, {"s30", 30}, {"s20", 20}}) {
        auto r = makeRead(name, 0, 100, "10M", 0, -1, -1, 2);
        r->quals[0] = char(q);
        h.reads.add(std::move(r));
    }
    h.run();
    EXPECT_EQ(h.dupNames(), (std::vector<std::string>{"s15", "s20"}));
    EXPECT_EQ(h.counters[0][DedupCounters::kUnpaired], 3);
    EXPECT_EQ(h.counters[0][DedupCounters::kDupedUnpaired], 2);
}

TEST(DedupSets, ReadWithUnmappedMateAtAPairEndIsADuplicate)
{
    Harness h;
    auto [l, r] = h.pair("p", 100, "100M", 400, 10);
    h.reads.add(std::move(l));
    // Its mate unmapped, placed with it; a higher score does not save it.
    h.reads.add(makeRead("s", 0, 100, "100M", 0x1 | 0x8 | 0x40, 0, 100, 40));
    // The other strand at the same position is no pair end.
    h.reads.add(makeRead("t", 0, 1, "100M", 0x1 | 0x8 | 0x10 | 0x40, 0, 1, 40));
    h.reads.add(std::move(r));
    h.run();
    EXPECT_EQ(h.dupNames(), std::vector<std::string>{"s"});
    EXPECT_EQ(h.counters[0][DedupCounters::kDupedUnpaired], 1);
}

TEST(DedupSets, FarMatesKnownMissingOrFixed)
{
    {
        // Mates far away and known from the score file: pair signatures.
        Harness h;
        h.mates.byName["m1"] = ScoreInfo{5099, 5100, 3000, 0x91, 1};
        h.mates.byName["m2"] = ScoreInfo{5099, 5100, 1000, 0x91, 2};
        h.reads.add(makeRead("m1", 0, 100, "100M", 0x1 | 0x20 | 0x40, 0, 5000, 20));
        h.reads.add(makeRead("m2", 0, 100, "100M", 0x1 | 0x20 | 0x40, 0, 5000, 20));
        h.run();
        EXPECT_EQ(h.dupNames(), std::vector<std::string>{"m2"});
        const auto& sigs = h.marker.pairSignatures();
        ASSERT_EQ(sigs.size(), 2u);
        EXPECT_EQ(sigs[1].left5, 100);
        EXPECT_EQ(sigs[1].right5, 5099);
        EXPECT_EQ(sigs[1].score, 2000 + 3000);
        EXPECT_EQ(sigs[1].orientation, 2);
        EXPECT_EQ(sigs[1].right, nullptr);
    }
    {
        // Missing from the score file, no mate fixing: lone signatures that
        // neither mark nor are marked.
        Harness h;
        h.reads.add(makeRead("x", 0, 100, "100M", 0x1 | 0x20 | 0x40, 0, 5000, 20));
        h.reads.add(makeRead("y", 0, 100, "100M", 0x1 | 0x20 | 0x40, 0, 5000, 30));
        h.run();
        EXPECT_TRUE(h.dupNames().empty());
        for (const auto& s : h.marker.pairSignatures()) EXPECT_EQ(s.lone, 1);
    }
    {
        // With mate fixing the read missing its mate's line is a single read
        // whose signature is never marked, but marks unpaired reads there.
        Harness h;
        h.reads.add(makeRead("u", 0, 100, "100M", 0, -1, -1, 40));
        h.reads.add(makeRead("f", 0, 100, "100M", 0x1 | 0x20 | 0x40, 0, 5000, 10));
        h.run(true);
        EXPECT_EQ(h.dupNames(), std::vector<std::string>{"u"});
    }
}

TEST(DedupSets, MateFixingDuringMarking)
{
    Harness h;
    // Flags that do not say the mate is reverse, insert sizes unset.
    auto l = makeRead("p", 0, 100, "100M", 0x1 | 0x40, 0, 300, 30);
    auto r = makeRead("p", 0, 300, "100M", 0x1 | 0x10 | 0x80, 0, 100, 30);
    Read* lr = h.reads.add(std::move(l));
    Read* rr = h.reads.add(std::move(r));
    h.run(true);
    ASSERT_TRUE(h.fixes.count(lr));
    EXPECT_EQ(h.fixes[lr].flag, 0x61);
    EXPECT_EQ(h.fixes[lr].isize, 300);
    ASSERT_TRUE(h.fixes.count(rr));
    EXPECT_EQ(h.fixes[rr].isize, -300);
}

TEST(DedupSets, EmptyStepChangesNothing)
{
    Harness h;
    h.run();
    EXPECT_TRUE(h.dups.empty());
    EXPECT_TRUE(h.counters.empty());
}

TEST(DedupSets, CountingClasses)
{
    Harness h;
    h.reads.add(makeRead("q", 0, 100, "10M", 0x1 | 0x200 | 0x4));           // qcfail first
    h.reads.add(makeRead("s", 0, 100, "10M", 0x1 | 0x100, 0, 100));         // secondary
    h.reads.add(makeRead("x", 0, 100, "10M", 0x800, 1, 100));               // supplementary, chimeric
    h.reads.add(makeRead("u", 0, 100, "10M", 0x1 | 0x4, 0, 100));           // unmapped
    h.reads.add(makeRead("p", 0, 100, "10M", 0x1 | 0x40, 1, 5000));         // paired, chimeric
    h.reads.add(makeRead("m", 0, 100, "10M", 0x1 | 0x8, 0, 100));           // mate unmapped: unpaired
    h.reads.add(makeRead("o", 0, 2000000, "10M", 0));                       // outside the step
    h.run();
    using C = DedupCounters;
    const C& c = h.counters[0];
    EXPECT_EQ(c[C::kReads], 6);
    EXPECT_EQ(c[C::kQcfail], 1);
    EXPECT_EQ(c[C::kSecondarySupplementary], 2);
    EXPECT_EQ(c[C::kUnmapped], 1);
    EXPECT_EQ(c[C::kPaired], 1);
    EXPECT_EQ(c[C::kUnpaired], 1);
    EXPECT_EQ(c[C::kChimericPaired], 2);
}

TEST(DedupSets, OpticalDuplicatesTable)
{
    struct Case {
        std::vector<std::string> names;
        int64_t want;
    } cases[] = {
        {{"A:1:FC:1:2101:1000:2000", "A:1:FC:1:2101:1050:2040"}, 1},
        {{"A:1:FC:1:2101:1000:2000", "A:1:FC:1:2102:1050:2040"}, 0},   // another tile
        {{"A:1:FC:1:2101:1000:2000", "A:1:FC:1:2101:1101:2000"}, 0},   // 101 pixels apart
        {{"1:2101:1000:2000", "1:2101:1000:2000"}, 0},                 // fewer than four colons
        {{"A:1:FC:1:2101:1000:2000", "A:1:FC:1:2101:1100:2100", "A:1:FC:1:2101:1200:2200"}, 2}, // a chain
        {{"A:1:FC:1:2101:1000:2000", "A:1:FC:1:2101:x:2000"}, 0},
        {{"A:1:FC:1:-5:1000:2000", "A:1:FC:1:-5:1000:2000"}, 0},       // negative tile
    };
    for (const Case& c : cases) {
        ReadSet reads;
        std::vector<PairSignature> sigs;
        for (const auto& n : c.names) {
            PairSignature s;
            s.left = reads.add(makeRead(n, 0, 100, "10M", 0x41, 0, 300));
            sigs.push_back(s);
        }
        EXPECT_EQ(countOpticalDuplicates(sigs.data(), sigs.size(), 0, 0, 1000, 100), c.want) << c.names[1];
        // Without a left read in the first signature: not counted.
        sigs[0].right = sigs[0].left;
        sigs[0].left = nullptr;
        EXPECT_EQ(countOpticalDuplicates(sigs.data(), sigs.size(), 0, 0, 1000, 100), 0) << c.names[1];
    }
    // Through a step: one set of two optical copies adds 1 and one histogram value.
    Harness h;
    auto [al, ar] = h.pair("A:1:FC:1:2101:1000:2000", 100, "100M", 400, 30);
    auto [bl, br] = h.pair("A:1:FC:1:2101:1050:2040", 100, "100M", 400, 20);
    h.reads.add(std::move(al));
    h.reads.add(std::move(bl));
    h.reads.add(std::move(ar));
    h.reads.add(std::move(br));
    h.run(false, 100);
    EXPECT_EQ(h.counters[0][DedupCounters::kOpticalDup], 1);
    EXPECT_EQ(h.histograms[0].bins, std::vector<int32_t>{1});
}

TEST(DedupSets, LibraryMapInOrderOfFirstAppearance)
{
    ReadFileHeader header{std::vector<BAMHandle*>{}};
    const char* libs[] = {"libB", nullptr, "libB", "libA"};
    for (int i = 0; i < 4; ++i) {
        ReadGroup rg;
        rg.library = libs[i];
        rg.index = i;
        header.readGroups.push_back(rg);
    }
    LibraryMap map;
    buildLibraryMap(header, map);
    EXPECT_EQ(map.names, (std::vector<std::string>{"libB", "", "libA"}));
    EXPECT_EQ(map.ofReadGroup, (std::vector<int32_t>{0, 1, 0, 2}));
}

} // namespace
