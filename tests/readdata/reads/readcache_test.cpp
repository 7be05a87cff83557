// The read cache over several coordinate-sorted inputs, checked against what
// samtools merge makes of the same inputs: window by window, every read that
// overlaps the window once, in coordinate order; then the unplaced reads in
// batches. Inputs: the example lanes sample.L1.bam and sample.L2.bam, and
// three read-group parts of htslib's ce#1000.sam made here with samtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "tests/readdata/bam/bam_test_util.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "readdata/bam/bamimpl.h"

using bamtest::lines;
using bamtest::run;
using bamtest::shq;

namespace {

// Holds every generated BAM. It is created in SetUpTestSuite, so tmp() can be used only after that
// point.
bamtest::TempDir* gDir = nullptr;
// Becomes true only after the last input has been built. Any earlier exit leaves it false, and
// SetUp then skips the test.
bool gReady = false;

std::string example(const char* name) { return std::string(PEL_SOURCE_DIR) + "/examples/" + name; }
std::string tmp(const std::string& name) { return gDir->file(name); }

// A non-zero exit status is recorded as a non-fatal failure naming the command, and the output is
// still returned, so the caller carries on and compares what it got.
std::string sh(const std::string& cmd)
{
    int st = 0;
    std::string out = run(cmd, &st);
    EXPECT_EQ(st, 0) << cmd;
    return out;
}

// "name flag pos" of every read samtools returns for the region (0-based
// [start, end)), sorted.
std::vector<std::string> expected(const std::vector<std::string>& files, const std::string& contig, uint32_t start,
                                  uint32_t end, int excludeFlags = 0)
{
    std::vector<std::string> v;
    for (const std::string& f : files) {
        // The 0-based half-open range becomes samtools' 1-based inclusive one: only the start
        // moves. [19700, 40300) is asked for as 19701-40300.
        std::string region = contig + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
        for (auto& l : lines(sh("samtools view -F " + std::to_string(excludeFlags) + " " + shq(f) + " " +
                                shq(region) + " 2>/dev/null | cut -f1,2,4")))
            v.push_back(l);
    }
    // Sorted as text because reads at one position may come out in a different order from the two
    // sides. Coordinate order is checked separately in walkAndCompare.
    std::sort(v.begin(), v.end());
    return v;
}

// Builds the same text that cut -f1,2,4 leaves of a SAM line: name, flag and position, joined by
// tabs. The position gets +1 because SAM text counts from 1 while Read counts from 0.
std::string key(const Read* r)
{
    return std::string(r->qname) + "\t" + std::to_string(r->flag) + "\t" + std::to_string(r->pos + 1);
}

// Owns the handles and offers them as the plain pointers ReadCache takes. Declare it before the
// cache, as the tests do, so that the handles are destroyed after the cache that uses them.
struct Opened {
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::vector<BAMHandle*> raw;
    explicit Opened(const std::vector<std::string>& paths)
    {
        for (auto& p : paths) {
            handles.push_back(openBamHandle(p, nullptr, true));
            raw.push_back(handles.back().get());
        }
    }
};

// Walks [from, to) of a contig in windows of `width`, each fetched with
// `overlap` more on both sides, and compares every window with samtools.
// Returns the reads seen, window after window.
std::vector<std::string> walkAndCompare(ReadCache& cache, const std::vector<std::string>& truth,
                                        const std::string& contig, uint32_t from, uint32_t to, uint32_t width,
                                        uint32_t overlap, uint32_t mask = 0)
{
    std::vector<std::string> all;
    const Contig* c = cache.setContig(contig.c_str());
    EXPECT_NE(c, nullptr) << contig;
    if (!c) return all;
    // Lets callers pass UINT32_MAX for "to the end of the contig" and keeps s += width from
    // wrapping round.
    to = std::min(to, c->length);
    const int tid = cache.header()->getContigIndex(contig.c_str());
    for (uint32_t s = from; s < to; s += width) {
        // The test avoids an unsigned wrap below zero and never reaches left of from. With from 0,
        // width 20000 and overlap 300, the first window is [0, 20300) and the second [19700,
        // 40300).
        const uint32_t fs = s > from + overlap ? s - overlap : from;
        const uint32_t fe = std::min(to, s + width + overlap);
        cache.fill(fs, fe);
        std::list<Read*> reads;
        const uint32_t n = cache.fetch(fs, fe, mask, reads);
        EXPECT_EQ(n, reads.size());
        std::vector<std::string> got;
        // Starts again for each window, since the next window begins before the previous one ended
        // and repeats some of its reads.
        int32_t last = -1;
        for (Read* r : reads) {
            EXPECT_GE(r->pos, last) << "out of order in " << contig << ":" << fs;
            last = r->pos;
            EXPECT_EQ(r->tid, tid);
            EXPECT_STREQ(r->contigName(), contig.c_str());
            got.push_back(key(r));
        }
        // Appended before the sort below, so the result keeps the order of the fetches. Reads in
        // the overlap of two windows appear in it twice.
        all.insert(all.end(), got.begin(), got.end());
        std::sort(got.begin(), got.end());
        // Only the low 16 bits of the mask are SAM flags that samtools -F can apply. Higher bits
        // are dropped here, so a mask using them cannot be checked through this function.
        EXPECT_EQ(got, expected(truth, contig, fs, fe, int(mask & 0xFFFF)))
            << contig << " [" << fs << ", " << fe << ")";
    }
    return all;
}

} // namespace

class ReadCacheTest : public ::testing::Test {
protected:
    // Builds all derived inputs once for the suite. Each step returns at the first failure, so
    // gReady can only become true when every file and its index exist.
    static void SetUpTestSuite()
    {
        if (!bamtest::haveSamtools()) return;
        gDir = new bamtest::TempDir;
        int st = 0;
        run("samtools merge -f -o " + shq(tmp("lanes.bam")) + " " + shq(example("sample.L1.bam")) + " " +
                shq(example("sample.L2.bam")) + " && samtools index " + shq(tmp("lanes.bam")),
            &st);
        if (st) return;
        // Three read-group parts of ce#1000, every third record each.
        const std::string ce = std::string(bamtest::kTestData) + "/ce#1000.sam";
        for (int k = 0; k < 3; ++k) {
            std::string part = tmp("ce" + std::to_string(k) + ".bam");
            // The parenthesised commands join a new header, holding one @RG line, with the chosen
            // records. Header lines are removed before awk, so NR counts records alone: of 1000
            // records, part 1 gets 334 (1, 4, ... 1000) and parts 0 and 2 get 333 each. awk also
            // appends the RG tag matching the header's ID.
            std::string cmd = "( printf '@HD\\tVN:1.6\\tSO:coordinate\\n@RG\\tID:ce" + std::to_string(k) +
                              "\\tSM:worm\\n'; grep '^@SQ' " + shq(ce) + "; grep -v '^@' " + shq(ce) +
                              " | awk -v k=" + std::to_string(k) + " 'NR%3==k {print $0 \"\\tRG:Z:ce" +
                              std::to_string(k) + "\"}' ) | samtools sort -o " + shq(part) +
                              " - 2>/dev/null && samtools index " + shq(part);
            run(cmd, &st);
            if (st) return;
        }
        run("samtools merge -f -o " + shq(tmp("ce.bam")) + " " + shq(tmp("ce0.bam")) + " " + shq(tmp("ce1.bam")) +
                " " + shq(tmp("ce2.bam")) + " && samtools index " + shq(tmp("ce.bam")),
            &st);
        if (st) return;
        // Reads of ce without any read group, in a file without @RG.
        run("( printf '@HD\\tVN:1.6\\tSO:coordinate\\n'; grep -v '^@RG' " + shq(ce) +
                " ) | samtools sort -o " + shq(tmp("norg.bam")) + " - 2>/dev/null && samtools index " +
                shq(tmp("norg.bam")),
            &st);
        if (st) return;
        // Lane 1's chrB alone, its header listing chrB only.
        run("samtools view -h " + shq(example("sample.L1.bam")) + " chrB | grep -v 'SN:chrA' | samtools view -b -o " +
                shq(tmp("chrB.bam")) + " - && samtools index " + shq(tmp("chrB.bam")),
            &st);
        gReady = st == 0;
    }
    static void TearDownTestSuite()
    {
        // Also runs when samtools was missing; the pointer is then still null and the delete does
        // nothing.
        delete gDir;
        gDir = nullptr;
    }
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the tests may use the generated
        // files without checking for them.
        if (!gReady) GTEST_SKIP() << "samtools missing or test inputs could not be made";
    }
};

// Workers that inflate the inputs ahead.
thread_coop* aheadPool()
{
    // A function-local static: the four workers start at the first call and are shared by every
    // later one. Caches and clones that read ahead must therefore tolerate a pool used by others.
    static testutil::WorkerPool pool(4);
    return &pool.pool;
}

TEST_F(ReadCacheTest, WindowsMatchSamtoolsMerge)
{
    // The same walks run without and then with a pool, so reading ahead must not change which
    // reads come out or their order.
    for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), aheadPool()}) {
        SCOPED_TRACE(pool ? "reading ahead" : "reading in place");
        Opened in({example("sample.L1.bam"), example("sample.L2.bam")});
        ReadCache cache(in.raw);
        cache.setReadAhead(pool);
        const std::vector<std::string> truth{tmp("lanes.bam")};
        for (const char* contig : {"chrA", "chrB"}) {
            auto big = walkAndCompare(cache, truth, contig, 0, UINT32_MAX, 1000000, 200);
            EXPECT_GT(big.size(), 9000u);
            // Backwards to 0 on the same contig: everything is loaded afresh.
            walkAndCompare(cache, truth, contig, 0, UINT32_MAX, 20000, 300);
        }
        // Each contig was walked twice, once in wide and once in narrow windows, so the count is
        // exactly double. Reads shared by overlapping windows must not be counted again when they
        // stay cached.
        EXPECT_EQ(cache.readCount(), 2u * 30302u);
    }
    for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), aheadPool()}) {
        SCOPED_TRACE(pool ? "reading ahead" : "reading in place");
        Opened in({tmp("ce0.bam"), tmp("ce1.bam"), tmp("ce2.bam")});
        ReadCache cache(in.raw);
        cache.setReadAhead(pool);
        const std::vector<std::string> truth{tmp("ce.bam")};
        auto all = walkAndCompare(cache, truth, "CHROMOSOME_I", 0, UINT32_MAX, 1000000, 200);
        EXPECT_EQ(all.size(), 1000u);
        // Windows of 50 bases with 10 more on either side, for example [40, 110) for the one
        // starting at 50. The next walk repeats them with reverse-strand reads (0x10) masked on
        // both sides of the comparison.
        walkAndCompare(cache, truth, "CHROMOSOME_I", 0, 400, 50, 10);
        walkAndCompare(cache, truth, "CHROMOSOME_I", 0, 400, 50, 10, 0x10);
        // Contigs without reads give nothing, and do not fail.
        walkAndCompare(cache, truth, "CHROMOSOME_V", 0, UINT32_MAX, 1000, 0);
    }
}

TEST_F(ReadCacheTest, UnplacedReadsComeLastInBatches)
{
    Opened in({example("sample.L1.bam"), example("sample.L2.bam")});
    ReadCache cache(in.raw);
    cache.setContig("chrB");
    // Placed reads are loaded first, so the loop below also covers the change from a contig's
    // window to the unplaced reads.
    cache.fill(0, 50000);
    std::vector<uint32_t> sizes;
    std::vector<std::string> got;
    // Each fetchNoCoor call replaces the cached reads with the next batch and returns its size;
    // getAll then lists exactly that batch. Zero marks the end and is recorded too, as the final
    // entry of sizes.
    for (;;) {
        uint32_t n = cache.fetchNoCoor(250);
        sizes.push_back(n);
        if (!n) break;
        std::list<Read*> batch;
        EXPECT_EQ(cache.getAll(0, batch), n);
        for (Read* r : batch) {
            EXPECT_EQ(r->tid, -1);
            got.push_back(key(r));
        }
    }
    // 312 + 282 unplaced reads in the two lanes.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{250, 250, 94, 0}));
    std::sort(got.begin(), got.end());
    // The region '*' selects the reads without a position. It is quoted to keep the shell from
    // expanding it.
    std::vector<std::string> want = lines(sh("samtools view " + shq(tmp("lanes.bam")) + " '*' | cut -f1,2,4"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The cursors find their contigs again afterwards.
    walkAndCompare(cache, {tmp("lanes.bam")}, "chrB", 0, UINT32_MAX, 20000, 100);
}

TEST_F(ReadCacheTest, ClonesWalkOnSeveralThreads)
{
    Opened in({example("sample.L1.bam"), example("sample.L2.bam")});
    ReadCache primary(in.raw);
    // The reference result per contig, made on one thread and without a pool. Mask 0x900 leaves
    // out secondary (0x100) and supplementary (0x800) reads, as the threads do below.
    std::map<std::string, std::vector<std::string>> single;
    for (const char* contig : {"chrA", "chrB"}) {
        primary.setContig(contig);
        for (uint32_t s = 0; s < 200000; s += 20000) {
            primary.fill(s, s + 20000);
            std::list<Read*> reads;
            primary.fetch(s, s + 20000, 0x900, reads);
            for (Read* r : reads) single[contig].push_back(key(r));
        }
    }
    // The clones read ahead on the pool, each from its own handles.
    primary.setReadAhead(aheadPool());
    // Cloned after setReadAhead because clones take the pool over from the primary, which the
    // readsAhead check at the end confirms. They also share its header, so the primary is declared
    // first and outlives them.
    std::vector<std::unique_ptr<ReadCache>> clones;
    for (int i = 0; i < 4; ++i) clones.push_back(primary.clone(nullptr));
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread appends only to its own element and the outer
    // vector never reallocates, so no lock is needed.
    std::vector<std::vector<std::string>> results(4);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the thread runs.
        // Even clones walk chrA and odd ones chrB, so each contig is read by two clones at once.
        threads.emplace_back([&, i] {
            ReadCache& c = *clones[size_t(i)];
            c.setContig(i % 2 ? "chrB" : "chrA");
            for (uint32_t s = 0; s < 200000; s += 20000) {
                c.fill(s, s + 20000);
                std::list<Read*> reads;
                c.fetch(s, s + 20000, 0x900, reads);
                for (Read* r : reads) results[size_t(i)].push_back(key(r));
            }
        });
    }
    // All threads must have finished before results and the clones' statistics are read.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(clones[size_t(i)]->isClone());
        EXPECT_EQ(clones[size_t(i)]->header(), primary.header());
        EXPECT_EQ(results[size_t(i)], single[i % 2 ? "chrB" : "chrA"]) << i;
        // Clones count in their own handles.
        EXPECT_GT(clones[size_t(i)]->inputs()[0]->stats().fetched, 0);
        EXPECT_TRUE(clones[size_t(i)]->inputs()[0]->readsAhead());
    }
}

TEST_F(ReadCacheTest, ContigOrderReconciledWithTheReference)
{
    // chrB.bam lists chrB only, so the merged order is chrB, chrA.
    Opened in({tmp("chrB.bam"), example("sample.L2.bam")});
    ReadCache cache(in.raw);
    ReadFileHeader* h = cache.header();
    // The merged order starts with the contigs of the first input, so chrB comes before chrA until
    // it is reconciled below.
    ASSERT_STREQ(h->contigs[0].name, "chrB");
    FAHandle ref(example("ref.fa").c_str());
    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    ref.getContigs(refContigs, byName);
    // A zero result means the contigs could be matched. The call also reorders the header in place
    // to the reference's order, so contig indexes taken before it no longer hold.
    ASSERT_EQ(h->checkContigs(refContigs), 0);
    EXPECT_STREQ(h->contigs[0].name, "chrA");
    EXPECT_STREQ(h->contigs[1].name, "chrB");
    // Indexed by merged contig, giving the contig's index within that input, or -1 where the input
    // lacks it: chrA is absent from chrB.bam and chrB is its contig 0.
    EXPECT_EQ(h->inputTidMap[0], (std::vector<int>{-1, 0}));

    // Two separate files serve as the truth here; expected() pools their reads before sorting, so
    // no merged BAM is needed.
    const std::vector<std::string> truth{tmp("chrB.bam"), example("sample.L2.bam")};
    walkAndCompare(cache, truth, "chrA", 0, UINT32_MAX, 20000, 100);
    cache.setContig("chrB");
    cache.fill(0, 100000);
    std::list<Read*> reads;
    cache.fetch(0, 100000, 0, reads);
    size_t fromFirst = 0;
    for (Read* r : reads) {
        // Records from chrB.bam carry contig 0 on disk and must come out as 1, the merged index.
        EXPECT_EQ(r->tid, 1);
        // The mate's contig has to be translated like the read's own. Unpaired reads and those
        // with an unmapped mate are left out of this check.
        if (!(r->flag & BAM_FMUNMAP) && (r->flag & BAM_FPAIRED)) {
            EXPECT_EQ(r->mtid, 1) << r->qname;
        }
        fromFirst += r->inputIndex == 0;
    }
    EXPECT_EQ(fromFirst, lines(sh("samtools view " + shq(tmp("chrB.bam")) + " chrB")).size());
}

TEST_F(ReadCacheTest, ContinuesWithoutSeekingWhenTheWindowMovesLittle)
{
    Opened in({example("sample.L1.bam")});
    ReadCache cache(in.raw);
    const std::vector<std::string> truth{example("sample.L1.bam")};
    // A reference to the handle's live counters, so later checks see them change without asking
    // again.
    BAMHandle::Stats& st = in.raw[0]->stats();
    cache.setContig("chrA");
    auto check = [&](uint32_t s, uint32_t e) {
        cache.fill(s, e);
        // A moved window holds no read that ended before it, even before
        // the first fetch (at high depth those would double its memory).
        for (const Read* r : cache.reads()) EXPECT_GT(std::max(r->end, r->pos + 1), int32_t(s)) << key(r);
        std::list<Read*> reads;
        cache.fetch(s, e, 0, reads);
        std::vector<std::string> got;
        for (Read* r : reads) got.push_back(key(r));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected(truth, "chrA", s, e)) << s;
    };
    check(0, 20000);
    // Taken after the first load, so that only seeks caused by the following moves are measured.
    const int64_t seeks = st.seeks;
    // The gap from the loaded end is 25000 - 20000 = 5000 bases. In the next step it is 100000 -
    // 45000 = 55000, which exceeds the limit and forces a seek.
    check(25000, 45000); // within 8192 of the loaded end: reads on
    EXPECT_EQ(st.seeks, seeks);
    check(100000, 120000); // far ahead: through the index
    EXPECT_GT(st.seeks, seeks);
    EXPECT_GT(st.skipped, 0); // records between the old end and the new start
    check(90000, 95000);      // backwards: reloaded from scratch
    EXPECT_EQ(cache.windowStart(), 90000u);
    EXPECT_EQ(cache.loadedEnd(), 95000u);

    // An unknown contig clears the cache and leaves no current contig. Filling and fetching in
    // that state must be harmless and give no reads.
    EXPECT_EQ(cache.setContig("chrZ"), nullptr);
    EXPECT_EQ(cache.tid(), -1);
    EXPECT_TRUE(cache.reads().empty());
    cache.fill(0, 1000);
    std::list<Read*> none;
    EXPECT_EQ(cache.fetch(0, 1000, 0, none), 0u);
}

namespace {
// Drops reverse-strand reads, asks for room behind each record and writes
// the read's position there.
class ForwardOnly : public ReadFilter {
public:
    explicit ForwardOnly(std::atomic<int>* clones) : ReadFilter("ForwardOnly"), clones_(clones) {}
    Read* filter(Read* r) override
    {
        // Returning null drops the read from the cache; it still counts as a loaded record.
        if (r->flag & BAM_FREVERSE) return nullptr;
        auto* b = static_cast<BAMRead*>(r);
        // Writes exactly the four bytes that extraBytes asked for; the two numbers must change
        // together or the write runs past the reserved room. memcpy is used because the area need
        // not be aligned for an int32_t.
        std::memcpy(b->filterBytes(), &r->pos, 4);
        return r;
    }
    int32_t extraBytes(const ReadGroup*, const bam1_t*) override { return 4; }
    ReadFilter* clone(FAHandle*) override
    {
        // The counter belongs to the test and is shared by all copies, hence the atomic. It must
        // outlive every cache holding such a filter.
        ++*clones_;
        return new ForwardOnly(clones_);
    }

private:
    std::atomic<int>* clones_;
};
} // namespace

TEST_F(ReadCacheTest, ReadFiltersRunOnceWhenLoaded)
{
    Opened in({tmp("ce0.bam"), tmp("ce1.bam"), tmp("ce2.bam")});
    ReadCache cache(in.raw);
    std::atomic<int> clones{0};
    std::vector<std::unique_ptr<ReadFilter>> filters;
    filters.push_back(std::make_unique<ForwardOnly>(&clones));
    cache.setFilters(filters);
    // setFilters takes ownership and leaves the caller's vector empty.
    EXPECT_TRUE(filters.empty());
    cache.setContig("CHROMOSOME_I");
    cache.fill(0, 2000);
    // Counts records before filtering: all 1000 of the three parts, though the fetch below returns
    // only the forward ones.
    EXPECT_EQ(cache.recordCount(), 1000u);
    std::list<Read*> reads;
    cache.fetch(0, 2000, 0, reads);
    EXPECT_EQ(reads.size(), lines(sh("samtools view -F 16 " + shq(tmp("ce.bam")))).size());
    for (Read* r : reads) {
        auto* b = static_cast<BAMRead*>(r);
        int32_t stored;
        std::memcpy(&stored, b->filterBytes(), 4);
        EXPECT_EQ(stored, r->pos);
        // The record's buffer holds its data, the filter's 4 bytes and one more byte per base,
        // with nothing left over.
        EXPECT_EQ(b->bam.m_data, b->bam.data_len + 4 + r->l_qseq);
    }
    auto c = cache.clone(nullptr);
    // Building and filling the primary used the filter it was given; only cloning the cache clones
    // the filter, once.
    EXPECT_EQ(clones.load(), 1);
}

TEST_F(ReadCacheTest, ReplacedReadGroupsReachTheReads)
{
    // Without a read group the input is refused ...
    {
        Opened in({tmp("norg.bam")});
        // The explanation goes to stderr and the exception is thrown separately, so both are
        // checked. The block closes these handles before the same file is opened again.
        testing::internal::CaptureStderr();
        EXPECT_THROW(ReadCache cache(in.raw), RuntimeError);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("There is no readgroup (@RG)"), std::string::npos);
    }
    // ... and usable once replace_rg gives it one.
    Opened in({tmp("ce0.bam"), tmp("ce1.bam"), tmp("norg.bam")});
    std::vector<std::unique_ptr<ReadHeaderModifier>> mods;
    // The text left of the first equals sign is the ID to replace, blank for an input without a
    // group, and the last argument is the input's index. The doubled backslash passes a literal
    // \t, which shows up as a real tab in the header lines below.
    mods.push_back(std::make_unique<ReadGroupModifier>("ce0=ID:renamed\\tSM:x", 0));
    mods.push_back(std::make_unique<ReadGroupModifier>("=ID:added\\tSM:y", 2));
    mods.push_back(std::make_unique<ReadGroupModifier>("ce1=ID:ce1\\tSM:z", 1)); // same ID: no transform
    ReadCache cache(in.raw, std::move(mods));
    ReadFileHeader* h = cache.header();
    EXPECT_EQ(h->rgLines,
              (std::vector<std::string>{"@RG\tID:renamed\tSM:x", "@RG\tID:ce1\tSM:z", "@RG\tID:added\tSM:y"}));
    cache.setContig("CHROMOSOME_I");
    cache.fill(0, 2000);
    std::list<Read*> reads;
    cache.fetch(0, 2000, 0, reads);
    std::map<std::string, int> perGroup;
    for (Read* r : reads) {
        const char* want = r->inputIndex == 0 ? "renamed" : r->inputIndex == 1 ? "ce1" : "added";
        ASSERT_NE(r->source, nullptr);
        EXPECT_STREQ(r->source->id, want);
        // The record's own RG tag must agree with the group the read points to, otherwise the two
        // would name different groups.
        const uint8_t* t = bam_find_tag(&static_cast<BAMRead*>(r)->bam, "RG");
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(bam_tag_string(t), want);
        ++perGroup[r->source->sample];
    }
    // norg.bam holds all 1000 records. Parts 0 and 1 together hold 333 + 334 = 667, which integer
    // arithmetic writes as 2000 / 3 + 1 = 666 + 1.
    EXPECT_EQ(perGroup["y"], 1000);
    EXPECT_EQ(perGroup["x"] + perGroup["z"], 1000 * 2 / 3 + 1);
    // A clone rewrites its records the same way.
    auto clone = cache.clone(nullptr);
    clone->setContig("CHROMOSOME_I");
    clone->fill(0, 2000);
    std::list<Read*> again;
    clone->fetch(0, 2000, 0, again);
    // Fatal on mismatch, because front() below needs a list that is not empty.
    ASSERT_EQ(again.size(), reads.size());
    EXPECT_STREQ(again.front()->source->id, reads.front()->source->id);
}

namespace {
// A small indexed input written here: one contig "c" of 1000 bases, read
// group r1; each record is (name, flag, pos, CIGAR, bases).
struct SmallRecord {
    const char* name;
    int flag;
    int pos;
    std::vector<uint32_t> cigar;
    // Given apart from the CIGAR so that a record can disagree with it, such as a 10-base CIGAR
    // with no bases stored.
    int bases;
};

std::string writeSmallInput(const std::string& path, const std::vector<SmallRecord>& records)
{
    char name[] = "c";
    char* names[] = {name};
    uint32_t lens[] = {1000};
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1000\n@RG\tID:r1\tSM:s\n";
    // The header only points at the locals above, so they must live until the header has been
    // written.
    bam_header_t h{};
    h.n_targets = 1;
    h.target_name = names;
    h.target_len = lens;
    h.text = text.data();
    h.l_text = uint32_t(text.size());
    {
        // The writer has its own scope so that the file is closed and complete before samtools
        // indexes it.
        BAMImpl w(path);
        w.open("w");
        w.setHeader(&h);
        EXPECT_EQ(w.writeHeader(), 0);
        // One zeroed record is reused for every bam_build and released once after the loop.
        bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
        // BAM aux layout: two-letter tag, type Z, then the text with its terminator. The zero byte
        // is appended explicitly so that size() includes it, giving 6 bytes.
        const std::string aux = std::string("RGZr1") + '\0';
        for (const SmallRecord& r : records) {
            std::string seq(size_t(r.bases), 'A');
            EXPECT_EQ(bam_build(b, r.name, int(std::strlen(r.name)), r.flag, 0, r.pos, r.pos + 1, 60,
                                int(r.cigar.size()), r.cigar.data(), 0, r.pos, 0, r.bases, seq.c_str(), nullptr,
                                int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
                      0);
            EXPECT_GT(w.writeRecord(b), 0);
        }
        bam_destroy(b);
        EXPECT_EQ(w.close(), 0);
    }
    sh("samtools index " + shq(path));
    return path;
}
} // namespace

TEST_F(ReadCacheTest, MasksZeroLengthReadsAndTies)
{
    const uint32_t m10 = bam_cigar_gen(10, BAM_CMATCH), i5 = bam_cigar_gen(5, BAM_CINS);
    const std::string a = writeSmallInput(tmp("small0.bam"), {{"same", 0, 100, {m10}, 10},
                                                              {"sec", 0x100, 110, {m10}, 10},
                                                              {"supp", 0x800, 120, {m10}, 10},
                                                              {"ins", 0, 200, {i5}, 5},
                                                              // CIGAR of 10 bases, none stored
                                                              {"noseq", 0, 300, {m10}, 0}});
    const std::string b = writeSmallInput(tmp("small1.bam"), {{"same", 0, 100, {m10}, 10}});
    Opened in({a, b});
    ReadCache cache(in.raw);
    cache.setContig("c");
    cache.fill(0, 1000);
    // Only fetches, never fills, so every call below works on the one window [0, 1000) loaded
    // above.
    auto names = [&](uint32_t s, uint32_t e, uint32_t mask) {
        std::list<Read*> reads;
        cache.fetch(s, e, mask, reads);
        std::vector<std::string> v;
        for (Read* r : reads) v.push_back(std::string(r->qname) + "/" + std::to_string(r->inputIndex));
        return v;
    };
    // Both inputs have a read at 100; the tie goes to the lower input index, which keeps the
    // merged order reproducible.
    EXPECT_EQ(names(0, 1000, 0),
              (std::vector<std::string>{"same/0", "same/1", "sec/0", "supp/0", "ins/0", "noseq/0"}));
    EXPECT_EQ(names(0, 1000, 0x900), (std::vector<std::string>{"same/0", "same/1", "ins/0", "noseq/0"}));
    // Mask bit 0x20000 lies above the 16 SAM flag bits and drops the read stored without bases,
    // whatever its CIGAR says.
    EXPECT_EQ(names(0, 1000, 0x20000), (std::vector<std::string>{"same/0", "same/1", "sec/0", "supp/0", "ins/0"}));
    // A read of no reference length covers its position.
    EXPECT_EQ(names(200, 201, 0), (std::vector<std::string>{"ins/0"}));
    // The insertion-only read at 200 counts as [200, 201), so a window ending at 200 excludes it.
    EXPECT_EQ(names(190, 200, 0), (std::vector<std::string>{}));
    // Past the loaded end: nothing, whatever is cached.
    EXPECT_EQ(names(1000, 2000, 0), (std::vector<std::string>{}));

    // The read without bases: its windows stay inside the (empty) read.
    std::list<Read*> reads;
    cache.fetch(300, 301, 0, reads);
    ASSERT_EQ(reads.size(), 1u);
    // Starting at -1 shows that getAlignment really sets both values: the CIGAR promises 10 bases,
    // but the range is held to the 0 stored.
    int32_t qs = -1, qe = -1;
    EXPECT_TRUE(getAlignment(reads.front(), 300, 310, qs, qe));
    EXPECT_EQ(qs, 0);
    EXPECT_EQ(qe, 0);
}

namespace {
// Moves every third read 60 bases right, as primer trimming moves reads
// whose start it clips.
class ShiftEveryThird : public ReadFilter {
public:
    Read* filter(Read* r) override
    {
        if (++seen_ % 3 == 0) {
            // Start and end move together, so the read keeps its length but may now belong after
            // reads that were loaded later.
            r->pos += 60;
            r->end += 60;
        }
        return r;
    }
    ReadFilter* clone(FAHandle*) override { return new ShiftEveryThird; }

private:
    int seen_ = 0;
};
} // namespace

TEST_F(ReadCacheTest, MovedReadsAreFetchedAtTheirNewStart)
{
    Opened in({example("sample.L1.bam"), example("sample.L2.bam")});
    ReadCache cache(in.raw);
    std::vector<std::unique_ptr<ReadFilter>> filters;
    filters.push_back(std::make_unique<ShiftEveryThird>());
    cache.setFilters(filters);
    cache.setContig("chrA");
    cache.fill(0, 20000);
    // Refers to the cache's own reads, so it is valid for the loop below only because nothing
    // there fills the cache again.
    const auto& all = cache.reads();
    ASSERT_GT(all.size(), 1000u);
    // The inputs were sorted before the filter moved reads, so the cache has to restore the order
    // by the new start.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](Read* a, Read* b) { return a->pos < b->pos; }));
    // The last window is [19000, 19500), well within the 20000 bases loaded.
    for (uint32_t start = 0; start < 19500; start += 500) {
        std::list<Read*> got;
        cache.fetch(start, start + 500, 0, got);
        std::list<Read*> want;
        // A plain scan with the half-open overlap rule serves as the expected result. Comparing
        // pointers checks both the order and that each read comes once, including moved reads near
        // a window's edge.
        for (Read* r : all)
            if (uint32_t(r->pos) < start + 500 && uint32_t(r->end) > start) want.push_back(r);
        ASSERT_EQ(got, want) << "window " << start;
    }
}
