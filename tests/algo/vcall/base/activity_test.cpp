// The active-region machinery of the assembly caller: the smoothed activity
// track and its region cuts, the depth and value windows, the ordered task
// queue on a real pool, the assembler choice and the reference-model rows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "algo/vcall/base/ActivityTrack.h"
#include "algo/vcall/base/OrderedTaskQueue.h"
#include "algo/vcall/base/PositionWindows.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"

namespace {

ActivityTrack callerTrack() { return ActivityTrack(50, 17, 1e-5); }

TEST(ActivityTrack, KernelAndSpan)
{
    ActivityTrack t = callerTrack();
    ASSERT_EQ(t.kernelValues().size(), 51u);
    EXPECT_NEAR(t.kernelValues()[0], 0.02354, 1e-5);
    EXPECT_NEAR(t.kernelValues()[50], 0.000311, 1e-6);
    EXPECT_EQ(t.span(), 100);
    EXPECT_EQ(ActivityTrack(0, 17, 1e-5).span(), 50);
}

TEST(ActivityTrack, IsolatedValueGivesOneRegionOnceReady)
{
    ActivityTrack t = callerTrack();
    t.reset(0);
    std::vector<double> v(2000, 0.0);
    v[1000] = 1.0;
    uint32_t s, e;
    t.addSpread(0, 1050, v.data(), nullptr);
    EXPECT_FALSE(t.nextRegion(s, e, 50, 300)); // not ready yet
    t.addSpread(1050, 2000, v.data() + 1050, nullptr);
    ASSERT_TRUE(t.nextRegion(s, e, 50, 300));
    // Active where the smoothed value exceeds 0.002: offsets up to 37.
    EXPECT_EQ(s, 963u);
    EXPECT_EQ(e, 1038u);
    EXPECT_FALSE(t.nextRegion(s, e, 50, 300));
}

TEST(ActivityTrack, ThresholdIsStrictAndTrimReleasesTheRest)
{
    ActivityTrack t(0, 17, 1e-5); // no smoothing: values land as given
    t.reset(0);
    std::vector<double> v(1000, 0.0);
    for (int p = 500; p < 540; ++p) v[p] = 0.5;
    v[600] = 0.002; // equal to the threshold: not active
    t.addSpread(0, 1000, v.data(), nullptr);
    uint32_t s, e;
    ASSERT_TRUE(t.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 500u);
    EXPECT_EQ(e, 540u);
    EXPECT_FALSE(t.nextRegion(s, e, 50, 300));

    // A stretch still open at the end comes out only after trim, shorter
    // than the minimum size.
    ActivityTrack u(0, 17, 1e-5);
    u.reset(0);
    std::vector<double> w(1000, 0.0);
    for (int p = 990; p < 1000; ++p) w[p] = 0.5;
    u.addSpread(0, 1000, w.data(), nullptr);
    EXPECT_FALSE(u.nextRegion(s, e, 50, 300));
    u.trim(1000);
    ASSERT_TRUE(u.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 990u);
    EXPECT_EQ(e, 1000u);
}

TEST(ActivityTrack, LongStretchIsCutAtItsLowestMinimum)
{
    ActivityTrack t(0, 17, 1e-5);
    t.reset(0);
    std::vector<double> v(2000, 0.0);
    for (int p = 100; p < 700; ++p) v[p] = 0.9;
    v[250] = 0.3; // local minimum inside [s + 50, s + 300]
    v[200] = 0.5;
    t.addSpread(0, 2000, v.data(), nullptr);
    uint32_t s, e;
    ASSERT_TRUE(t.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(e, 251u); // the cut keeps the minimum in the region

    // Without a minimum the cut is at exactly s + maximum.
    ActivityTrack u(0, 17, 1e-5);
    u.reset(0);
    std::vector<double> w(2000, 0.0);
    for (int p = 100; p < 700; ++p) w[p] = 0.9;
    u.addSpread(0, 2000, w.data(), nullptr);
    ASSERT_TRUE(u.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(e, 400u);
}

TEST(ActivityTrack, ExtentsStackedOrSpread)
{
    ActivityTrack t(0, 17, 1e-5);
    t.reset(0);
    double v[2] = {0, 1.0};
    int32_t x[2] = {0, 3};
    t.addSpread(0, 2, v, x);
    EXPECT_DOUBLE_EQ(t.values().at(1), 5.0); // 1 + 3 + 1 times at position 1
    EXPECT_EQ(t.values().count(0), 0u);

    ActivityTrack u(0, 17, 1e-5);
    u.stackExtent = false;
    u.reset(0);
    u.addSpread(0, 2, v, x);
    for (uint32_t p = 0; p <= 4; ++p) EXPECT_DOUBLE_EQ(u.values().at(p), 1.0) << p;
}

TEST(ActivityTrack, NothingBelowTheLowerBoundIsTouched)
{
    // A value before the lower bound (a given allele before the interval)
    // smooths only onto positions at or after the bound.
    ActivityTrack t = callerTrack();
    t.reset(1000);
    t.addAt(990, 1.0);
    ASSERT_FALSE(t.values().empty());
    EXPECT_EQ(t.values().begin()->first, 1000u);
    EXPECT_EQ(t.values().rbegin()->first, 1040u);
    ActivityTrack far = callerTrack();
    far.reset(1000);
    far.addAt(10, 1.0);
    EXPECT_TRUE(far.values().empty());
}

TEST(PositionWindows, CountWindow)
{
    CountWindow w;
    w.reset(30, 100);
    EXPECT_EQ(w.start, 0u);
    w.reset(1000, 100);
    EXPECT_EQ(w.start, 950u);

    std::vector<int32_t> c(100, 10);
    w.set(950, 1050, c.data());
    EXPECT_EQ(w.minWindowAverage(950, 1050), 0u); // only as many counts as the width

    c.assign(400, 10);
    for (int i = 150; i < 250; ++i) c[i] = 9; // one weak window
    c[200] = 10;                              // its sum is 901
    w.set(950, 1350, c.data());
    EXPECT_EQ(w.minWindowAverage(950, 1350), 10u);
    c.assign(400, 10);
    w.set(950, 1350, c.data());
    EXPECT_EQ(w.minWindowAverage(1000, 1300), 10u);
    w.set(950, 1100, c.data()); // ends before the stored end: shortened
    EXPECT_EQ(w.counts.size(), 150u);
    w.advance(1050);
    EXPECT_EQ(w.start, 1000u);
    EXPECT_EQ(w.counts.size(), 100u);
}

TEST(PositionWindows, ValueWindow)
{
    ValueWindow w;
    w.reset(100);
    std::vector<double> v = {1, 2, 3, 4};
    w.set(100, 104, v.data());
    std::vector<double> out;
    w.get(98, 106, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0}));
    w.advance(102);
    w.get(100, 104, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 3, 4}));
    w.get(5, 5, out);
    EXPECT_TRUE(out.empty());
}

struct SleepyTask {
    int id;
    int micros;
    std::atomic<int>* running;
    void operator()()
    {
        running->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        running->fetch_sub(1);
    }
};

// Tasks of random length finish in creation order, at most `limit` stay
// pending after each drain, and a flush leaves nothing.
void checkQueue(int workers)
{
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.add_thread([] {});
    std::mt19937 rng(7);
    std::atomic<int> running{0};
    OrderedTaskQueue<SleepyTask> q;
    std::vector<int> order;
    const size_t limit = 2 * pool.num_threads();
    auto finish = [&](SleepyTask& t, bool ran) {
        if (!ran) t();
        order.push_back(t.id);
    };
    thread_coop* submitTo = pool.num_threads() >= 2 ? &pool : nullptr;
    for (int i = 0; i < 200; ++i) {
        q.push(std::make_unique<SleepyTask>(SleepyTask{i, int(rng() % 300), &running}), submitTo);
        if (i % 3 == 2) {
            q.drain(&pool, limit, finish);
            EXPECT_LE(q.size(), limit);
        }
    }
    q.drain(&pool, 0, finish);
    EXPECT_TRUE(q.empty());
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    pool.join();
}

TEST(OrderedTaskQueue, FinishesInCreationOrderWithABoundedQueue)
{
    checkQueue(1);
    checkQueue(8);
}

TEST(OrderedTaskQueue, ATaskErrorReachesTheOwner)
{
    struct Failing {
        void operator()() { throw std::runtime_error("boom"); }
    };
    thread_coop pool;
    pool.add_thread([] {});
    pool.add_thread([] {});
    OrderedTaskQueue<Failing> q;
    q.push(std::make_unique<Failing>(), &pool);
    EXPECT_THROW(q.drain(&pool, 0, [](Failing&, bool) {}), std::runtime_error);
    pool.join();
}

TEST(Devivazuzo, AssemblerChoice)
{
    struct Case {
        int mode;
        int32_t depth;
        bool given;
        bool rt, fg, few;
    };
    const Case cases[] = {
        {0, 50, false, true, false, false},     {1, 50, false, true, false, false},
        {1, 10000, false, false, true, false},  {2, 50, false, false, true, false},
        {3, 50, false, true, true, false},      {4, 50, false, true, false, true},
        {4, 20000, false, false, true, true},   {5, 50, false, false, false, false},
        {2, 50, true, true, false, false},      {9, 50, false, true, false, false},
    };
    for (const Case& c : cases) {
        const AssemblerChoice a = chooseAssemblers(c.mode, c.depth, 10000, c.given);
        EXPECT_EQ(a.readThreading, c.rt) << c.mode << " " << c.depth;
        EXPECT_EQ(a.featureGraph, c.fg) << c.mode << " " << c.depth;
        EXPECT_EQ(a.featureIfFewHaps, c.few) << c.mode;
        EXPECT_EQ(a.multiKmer, (c.mode & 8) != 0);
    }
}

TEST(Devivazuzo, RefModelTables)
{
    RefModelTables t;
    t.build(2);
    const double e = std::pow(10.0, -3.0);
    const double* r30 = t.row(30);
    EXPECT_NEAR(r30[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(r30[1], std::log10(((1 - e) + e / 3) / 2), 1e-4);
    EXPECT_NEAR(r30[2], std::log10(e / 3), 1e-12);
    EXPECT_NEAR(t.row(256)[0], -1.3733814532412263e-05, 1e-15);
    EXPECT_DOUBLE_EQ(t.row(256)[2], -4.5);
    EXPECT_NEAR(t.highRow(30)[1], r30[1], 1e-12);
    RefModelTables h;
    h.build(1); // haploid: the high rows are still diploid
    EXPECT_NEAR(h.highRow(30)[1], r30[1], 1e-4);
    EXPECT_NEAR(h.row(30)[1], std::log10(e / 3), 1e-12);
}

} // namespace

namespace {

TEST(Devivazuzo, AltPruningKeepsTheBestTotalsAndTiesInOrder)
{
    // REF total first (always 0).
    EXPECT_EQ(keptAlleles({0, -5, -9, -5, -20}, 2), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(keptAlleles({0, -5, -9, -5, -20}, 1), (std::vector<size_t>{1}));
    EXPECT_EQ(keptAlleles({0, -5, -9}, 0), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(keptAlleles({0, -5, -9}, 5), (std::vector<size_t>{1, 2}));
}

// The limit narrows every per-allele structure to the same ALTs, in order.
TEST(AltLimit, KeepsTheChosenColumnsAndEntries)
{
    // Two reads, REF and three ALTs; ALTs 1 and 3 score highest.
    std::vector<double> rows{0, -1, -2, -3, -10, -11, -12, -13};
    std::vector<std::string> alts{"A", "C", "G"};
    std::vector<int> aux{7, 8, 9};
    std::vector<std::vector<int>> lists{{0}, {1}, {2}, {3, 4}};
    limitAlts(2, {0, -5, -9, -5}, 2, rows, alts, aux, lists);
    EXPECT_EQ(rows, (std::vector<double>{0, -1, -3, -10, -11, -13}));
    EXPECT_EQ(alts, (std::vector<std::string>{"A", "G"}));
    EXPECT_EQ(aux, (std::vector<int>{7, 9}));
    EXPECT_EQ(lists, (std::vector<std::vector<int>>{{0}, {1}, {3, 4}}));

    // No limit, or one at least the ALT count, changes nothing.
    for (size_t m : {size_t(0), size_t(2), size_t(5)}) {
        std::vector<double> r{0, -1, -2};
        std::vector<std::string> a{"A", "C"};
        std::vector<int> x{1, 2};
        std::vector<std::vector<int>> l{{0}, {1}, {2}};
        limitAlts(m, {0, -1, -2}, 1, r, a, x, l);
        EXPECT_EQ(a.size(), 2u);
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(l.size(), 3u);
    }
}

// A read made of given bases, all of quality 30.
struct TextRead {
    std::string bases, quals;
    Read read;
    explicit TextRead(const std::string& b) : bases(b), quals(b.size(), 30)
    {
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = static_cast<int32_t>(b.size());
        read.qname = "r";
        read.pos = 0;
        read.end = static_cast<int32_t>(b.size());
    }
};

std::unique_ptr<Haplotype> haplotype(const std::string& bases, int32_t start, const std::string& cigar, bool isRef)
{
    auto h = std::make_unique<Haplotype>();
    char* copy = static_cast<char*>(std::malloc(bases.size()));
    std::memcpy(copy, bases.data(), bases.size());
    h->bases = copy;
    h->ownsBases = true;
    h->length = bases.size();
    h->loc = GenomeLoc{start, start + static_cast<int32_t>(Cigar(cigar).getReferenceLength()), "chrT"};
    h->cigar = Cigar(cigar);
    h->isRef = isRef;
    return h;
}

TEST(Devivazuzo, RealignmentToTheBestHaplotype)
{
    // The reference repeats "CA" where the haplotype loses two bases: the
    // realigned read carries the deletion, left-aligned.
    const std::string left = "GATTACAGGCTTAGCCTAGGATCCAAGT", right = "TGGCATCGATGCATTGCCGTAAGGTCCA";
    const std::string refBases = left + "CACACA" + right;
    const std::string altBases = left + "CACA" + right;
    std::vector<std::unique_ptr<Haplotype>> haps;
    haps.push_back(haplotype(refBases, 1000, std::to_string(refBases.size()) + "M", true));
    haps.push_back(haplotype(altBases, 1000, std::to_string(left.size() + 4) + "M2D" + std::to_string(right.size()) + "M",
                             false));
    TextRead carrier(altBases.substr(5, 50)), plain(refBases.substr(3, 50)), excluded(refBases.substr(0, 40));
    std::vector<ReadClip> clips(3);
    TextRead* reads[] = {&carrier, &plain, &excluded};
    for (size_t i = 0; i < 3; ++i) {
        clips[i].read = &reads[i]->read;
        clips[i].qstart = 0;
        clips[i].qend = reads[i]->read.l_qseq;
    }
    // Rows: the carrier prefers haplotype 1, the plain read ties (lower index
    // wins), the third is excluded.
    const double lk[] = {-20, -2, -3, -3, std::nan(""), 0};
    std::vector<std::unique_ptr<Read>> made(3);
    Devivazuzo::realignReadChunk(haps, lk, *haps[0], clips, made, 0, 3, 16);

    auto* r0 = dynamic_cast<RealignedRead*>(clips[0].read);
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(r0->haplotype, 1);
    EXPECT_EQ(r0->pos, 1005);
    std::string cigar;
    for (int i = 0; i < r0->n_cigar; ++i)
        cigar += std::to_string(Cigar::getLength(r0->cigar[i])) + "MIDNSHP=XB"[Cigar::getOp(r0->cigar[i])];
    EXPECT_EQ(cigar, std::to_string(left.size() - 5) + "M2D" + std::to_string(50 - (left.size() - 5)) + "M");
    EXPECT_EQ(std::string(r0->getBases(), 50), carrier.bases);

    auto* r1 = dynamic_cast<RealignedRead*>(clips[1].read);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1->haplotype, 0);
    EXPECT_EQ(r1->pos, 1003);
    EXPECT_EQ(clips[2].read, &excluded.read); // kept as fetched
}

} // namespace

#include "algo/vcall/base/RegionDebug.h"

namespace {

TEST(Devivazuzo, DebugLociFromTheEnvironmentText)
{
    parseDebugLoci("chrA:101-200");
    EXPECT_EQ(debugMatch("chrA", 150, 160), 1);
    EXPECT_EQ(debugMatch("chrA", 200, 300), 0); // 1-based inclusive 200 is 0-based 199
    EXPECT_EQ(debugMatch("chrA", 199, 300), 1);
    EXPECT_EQ(debugMatch("chrB", 150, 160), 0);
    parseDebugLoci("chrA:101-200,*#8");
    EXPECT_EQ(debugMatch("chrB", 5, 6), 8);
    parseDebugLoci("chrA:x-y,chrB:11-20#4");
    EXPECT_EQ(debugMatch("chrA", 0, 1000), 0); // the bad item is skipped
    EXPECT_EQ(debugMatch("chrB", 12, 13), 4);
    parseDebugLoci(nullptr);
    EXPECT_EQ(debugMatch("chrB", 12, 13), 0);
}

} // namespace
