// An algo's own filter chain over the read cache of the example BAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "algo/core/Algo.h"
#include "driver/Driver.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/core/ReadFilterChain.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"

namespace {

// Replacement reads that count how many are alive.
struct TrackedRead : Read {
    // Rewrite passes its source as a plain Read&, so copying a read that is already tracked also
    // lands here and raises the count.
    explicit TrackedRead(const Read& r) : Read(r) { ++live; }
    // The base destructor is virtual, so deleting through a Read* still lowers the count.
    ~TrackedRead() override { --live; }
    // Shared by the whole process and not reset in SetUp. A test has to end with it back at 0,
    // because others compare it with absolute numbers.
    static inline int live = 0;
};

// Drops reads at odd positions; counts its calls.
struct DropOdd : ReadFilter {
    // Null drops the read and the same pointer passes it on. A read at 1001 gives remainder 1 and
    // is dropped; one at 1000 gives 0 and is kept.
    Read* filter(Read* r) override
    {
        ++calls;
        return r->pos % 2 ? nullptr : r;
    }
    // The tests fetch through a clone of the chain, so the calls happen on cloned filters. A
    // static counter lets the test see them without a pointer to the clone.
    ReadFilter* clone(FAHandle*) override { return new DropOdd; }
    static inline int calls = 0; // over all clones
};

// Replaces every read by a tracked copy.
struct Rewrite : ReadFilter {
    // Returns a new object and leaves the input alone. The chain has to free the replacement, and
    // the tests check that through TrackedRead::live.
    Read* filter(Read* r) override
    {
        ++calls;
        return new TrackedRead(*r);
    }
    ReadFilter* clone(FAHandle*) override { return new Rewrite; }
    int calls = 0;
};

// Registered below: refuses to run and says so under its label.
struct FailInit : ReadFilter {
    Read* filter(Read* r) override { return r; }
    // The printed label is expected to be the algo's name, a colon and the filter's name when the
    // filter is added through a chain.
    bool init(ReadFileHeader*, FAHandle*, thread_coop*) override
    {
        std::fprintf(stderr, "%s: cannot run\n", label.c_str());
        return false;
    }
    ReadFilter* clone(FAHandle*) override { return new FailInit; }
    static void help(const char*) {}
};
// Makes the filter reachable by name, both from add(name, params) and from the driver's
// --read_filter option.
PEL_REGISTER_READ_FILTER(FailInit, "_ChainTestFailInit", "_test");

class ReadFilterChainTest : public ::testing::Test {
protected:
    // Loads the chrA reads that the tests then fetch. A failed assertion here keeps the test body
    // from running.
    void SetUp() override
    {
        DriverSettings s;
        s.inputs = {std::string(PEL_SOURCE_DIR) + "/examples/sample.L1.bam"};
        source = ReadCacheSource::open(s);
        // ctx only borrows the source, which the fixture owns. It must be set before readCacheOf
        // looks for the cache in ctx.
        ctx.reads = source.get();
        cache = readCacheOf(ctx);
        ASSERT_NE(cache->setContig("chrA"), nullptr);
        // The filled range covers the windows fetched below, which reach up to 2500.
        cache->fill(0, 3000);
    }

    // Chains receive its address, so it lives in the fixture and outlasts the chains local to a
    // test. It is also the prefix in messages such as "Algo:OverclippingFilter: ...".
    std::string name = "Algo";
    AlgoContext ctx;
    std::unique_ptr<ReadSource> source;
    ReadCache* cache = nullptr;
};

TEST_F(ReadFilterChainTest, WithoutFiltersItIsTheCache)
{
    ReadFilterChain proto(&name, &ctx, 0);
    auto chain = proto.clone(ctx);
    std::list<Read*> direct, chained;
    const uint32_t n = cache->fetch(1000, 2000, 0, direct);
    // Without this, two empty lists would compare equal and prove nothing.
    ASSERT_GT(n, 0u);
    EXPECT_EQ(chain->fetch(1000, 2000, chained), static_cast<int>(n));
    // Compares pointers, so the chain must hand out the cache's own objects in the same order, not
    // copies.
    EXPECT_EQ(direct, chained);
}

TEST_F(ReadFilterChainTest, EachReadMeetsTheFiltersOnce)
{
    ReadFilterChain proto(&name, &ctx, 0);
    // The order matters: with DropOdd first, a dropped read is not copied by Rewrite.
    ASSERT_TRUE(proto.add(std::make_unique<DropOdd>()));
    ASSERT_TRUE(proto.add(std::make_unique<Rewrite>()));
    auto chain = proto.clone(ctx);
    std::list<Read*> all, first, again;
    cache->fetch(1000, 2000, 0, all);
    size_t even = 0;
    for (Read* r : all) even += r->pos % 2 == 0;
    // Both parities must occur, or the test could not tell dropping from passing.
    ASSERT_GT(even, 0u);
    ASSERT_LT(even, all.size());

    // The counter is static, so calls from before this point must not be counted.
    DropOdd::calls = 0;
    chain->fetch(1000, 2000, first);
    EXPECT_EQ(first.size(), even);
    // With 10 cached reads, 6 of them at even positions, this expects 10 calls and then 6 live
    // replacements.
    EXPECT_EQ(DropOdd::calls, static_cast<int>(all.size()));
    EXPECT_EQ(TrackedRead::live, static_cast<int>(even)); // dropped reads never reached Rewrite
    for (Read* r : first) EXPECT_EQ(r->pos % 2, 0);

    // An overlapping window: the same replacement objects, no new filtering.
    chain->fetch(1500, 2500, again);
    std::list<Read*> window;
    cache->fetch(1500, 2500, 0, window);
    // Reads are told apart by address, which works because the cache returns the same object for a
    // read in both windows.
    std::set<Read*> seen(all.begin(), all.end());
    int unseen = 0;
    for (Read* r : window) unseen += seen.count(r) == 0;
    // Only reads new to the second window may be filtered. If the first had 10 reads and the
    // second brings 4 more, the total is 14 calls.
    EXPECT_EQ(DropOdd::calls, static_cast<int>(all.size()) + unseen);
    std::set<Read*> firstSet(first.begin(), first.end());
    size_t shared = 0;
    // Counts replacements returned by both fetches; a chain that filtered again would return new
    // addresses.
    for (Read* r : again) shared += firstSet.count(r);
    EXPECT_GT(shared, 0u);

    // Past their ends the replacements are freed; the cache keeps its reads.
    chain->advance(UINT32_MAX);
    // The pointers in first and again dangle from here on, so what follows uses only the cache.
    EXPECT_EQ(TrackedRead::live, 0);
    std::list<Read*> stillCached;
    EXPECT_EQ(cache->fetch(1000, 2000, 0, stillCached), all.size());
}

TEST_F(ReadFilterChainTest, ChainedTransformsKeepOnlyTheLastReplacement)
{
    ReadFilterChain proto(&name, &ctx, 0);
    ASSERT_TRUE(proto.add(std::make_unique<Rewrite>()));
    ASSERT_TRUE(proto.add(std::make_unique<Rewrite>()));
    auto chain = proto.clone(ctx);
    std::list<Read*> out;
    const int n = chain->fetch(1000, 1100, out);
    ASSERT_GT(n, 0);
    // Two Rewrites make two copies of a read, and the chain must free the first one. For 5 reads,
    // 10 copies are made and 5 stay alive.
    EXPECT_EQ(TrackedRead::live, n);

    // advance keeps what still overlaps the position.
    uint32_t minEnd = UINT32_MAX, maxEnd = 0;
    for (Read* r : out) {
        minEnd = std::min(minEnd, static_cast<uint32_t>(r->end));
        maxEnd = std::max(maxEnd, static_cast<uint32_t>(r->end));
    }
    // With equal ends one advance could not free some reads and keep others, so the check needs
    // two different ends.
    if (minEnd < maxEnd) {
        // An end equal to the position counts as passed. With ends 1100 and 1140, advance(1100)
        // frees the first read and keeps the second.
        chain->advance(minEnd);
        EXPECT_GT(TrackedRead::live, 0);
        EXPECT_LT(TrackedRead::live, n);
    }
    // Destroying the chain frees the replacements it still holds, so out must not be read
    // afterwards.
    chain.reset();
    EXPECT_EQ(TrackedRead::live, 0);
}

} // namespace

namespace {

TEST_F(ReadFilterChainTest, AddsRegisteredFiltersByName)
{
    struct Case {
        const char* name;
        const char* params;
        bool added;
        std::string err; // the whole of standard error
    } cases[] = {
        {"OverclippingFilter", "min_align_len=30", true, ""},
        {"OverclippingFilter", nullptr, true, ""},
        {"NoSuchFilter", "a=1", false, "Unknown ReadFilter NoSuchFilter\n"},
        {"OverclippingFilter", "min_align_len=abc", false, "Algo:OverclippingFilter: Invalid min_align_len value abc\n"},
        {"OverclippingFilter", "bogus=1", false, "Algo:OverclippingFilter: Unknown option bogus\n"},
        {"_ChainTestFailInit", nullptr, false, "Algo:_ChainTestFailInit: cannot run\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new prototype for each case keeps an accepted filter from reaching the next one.
        ReadFilterChain proto(&name, &ctx, 0);
        testing::internal::CaptureStderr();
        // A non-fatal check, so the capture started above is still ended by the next line when it
        // fails.
        EXPECT_EQ(proto.add(c.name, c.params), c.added);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // A refused filter is not in the chain: reads pass unchanged.
        if (!c.added) {
            auto chain = proto.clone(ctx);
            std::list<Read*> direct, chained;
            cache->fetch(1000, 2000, 0, direct);
            chain->fetch(1000, 2000, chained);
            EXPECT_EQ(direct, chained);
        }
    }
}

TEST(DriverReadFilters, FailedInitialisationStopsTheRun)
{
    const std::string bam = std::string(PEL_SOURCE_DIR) + "/examples/sample.L1.bam";
    std::vector<std::string> words = {"driver", "-i", bam, "--read_filter", "_ChainTestFailInit", "--read_filter",
                                      "OverclippingFilter", "--algo", "CountBamReads"};
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change or go away before driverMain
    // returns.
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null is not part of the count, which is taken from words.
    argv.push_back(nullptr);
    setReadSourceOpener(nullptr); // the real BAM input
    testing::internal::CaptureStderr();
    const int status = driverMain(static_cast<int>(words.size()), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // Both lines must appear one right after the other. The algo's label in front of the filter
    // name is left open.
    EXPECT_NE(err.find("_ChainTestFailInit: cannot run\nFailed to initialize some read filters\n"), std::string::npos)
        << err;
    // The algo's report must be missing, which shows that the run stopped before the count was
    // printed.
    EXPECT_EQ(err.find("reads counted"), std::string::npos) << err;
}

} // namespace
