// BAM output with its index, checked against samtools: the records and
// header read back identically, our .bai answers region queries and
// idxstats exactly as the index samtools builds, and an output assembled
// from per-shard parts equals a sequential write. Fixtures: the example BAMs
// of the repository and ce#1000.sam of the htslib-test package.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/bam/bamimpl.h"
#include "tests/readdata/bam/bam_test_util.h"

using namespace bamtest;
namespace fs = std::filesystem;

namespace {

using Pool = testutil::WorkerPool;

using Records = BamRecords;

void writeAll(const std::string& out, const Records& r, const ReadWriter::Options& opts, thread_coop* pool)
{
    BamWriter w(out, opts);
    w.open(nullptr, r.header, 1, 1);
    if (pool) w.setAsync(pool);
    for (const bam1_t* b : r.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
    ASSERT_EQ(w.done(), 0) << w.errorText();
}

// Parts of one contig each (or only unplaced records), like a shard plan.
std::vector<std::vector<const bam1_t*>> splitParts(const Records& r, int perContig)
{
    std::map<int, std::vector<const bam1_t*>> byTid;
    for (const bam1_t* b : r.recs) byTid[b->tid].push_back(b);
    std::vector<std::vector<const bam1_t*>> parts;
    auto add = [&](const std::vector<const bam1_t*>& v, int n) {
        size_t step = (v.size() + size_t(n) - 1) / size_t(n);
        for (size_t i = 0; i < v.size(); i += step)
            parts.emplace_back(v.begin() + long(i), v.begin() + long(std::min(v.size(), i + step)));
    };
    for (auto& [tid, v] : byTid)
        if (tid >= 0) add(v, perContig);
    if (byTid.count(-1)) add(byTid[-1], 1);
    return parts;
}

void writeParallel(const std::string& out, const Records& r, const std::vector<std::vector<const bam1_t*>>& parts,
                   thread_coop* pool, const std::string& tempDir = {})
{
    ParallelBamWriter pw(out, {});
    pw.tempDir = tempDir;
    pw.open(r.header);
    for (size_t i = 0; i < parts.size(); ++i) {
        char name[1100];
        std::snprintf(name, sizeof name, "%s_%d", out.c_str(), int(i));
        BamWriter w(name, {});
        w.open(nullptr, r.header, 0, 1);
        if (pool) w.setAsync(pool);
        for (const bam1_t* b : parts[i]) ASSERT_EQ(w.write(b), 0);
        ASSERT_EQ(w.done(), 0);
        pw.merge(std::make_unique<ParallelReadWriter::Result>(w.openedPath, w.takeData()));
        EXPECT_FALSE(fs::exists(name));
    }
    pw.close();
}

// Output of samtools view for random regions (and a few fixed edge ones)
// of every contig: one run over all of them, which answers each region in
// turn, summed up as a checksum; then the count of unplaced reads.
std::string regionAnswers(const std::string& bam, const bam_header_t* h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string regions;
    for (int t = 0; t < h->n_targets; ++t) {
        std::uniform_int_distribution<uint32_t> pos(1, h->target_len[t]);
        std::string name = h->target_name[t];
        regions += ' ' + shq(name) + " " + shq(name + ":1-1");
        for (int k = 0; k < 12; ++k) {
            uint32_t a = pos(rng);
            uint32_t len = 1u << (rng() % 16);
            regions += ' ' + shq(name + ":" + std::to_string(a) + "-" + std::to_string(a + len));
        }
    }
    return run("(samtools view " + shq(bam) + regions + " | md5sum; samtools view -c " + shq(bam) + " '*') 2>&1");
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string viewAll(const std::string& bam) { return run("samtools view --no-PG -h " + shq(bam) + " 2>&1"); }

class BamWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
        ce = tmp.file("ce.bam");
        int st = 0;
        run("samtools view --no-PG -b -o " + shq(ce) + " " + shq(std::string(kTestData) + "/ce#1000.sam"), &st);
        ASSERT_EQ(st, 0);
    }
    TempDir tmp;
    std::string ce;
    std::string sample = std::string(PEL_SOURCE_DIR) + "/examples/sample.bam";
};

// Checks records, header, quickcheck, region answers and idxstats of our
// output (with our .bai) against a copy indexed by samtools.
void checkAgainstSamtools(const std::string& in, const std::string& ours, const TempDir& tmp, const bam_header_t* h)
{
    int st = 0;
    run("samtools quickcheck " + shq(ours), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(viewAll(ours), viewAll(in));
    ASSERT_TRUE(fs::exists(ours + ".bai"));
    std::string ref = tmp.file("ref_indexed.bam");
    fs::copy_file(ours, ref, fs::copy_options::overwrite_existing);
    run("samtools index " + shq(ref), &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(regionAnswers(ours, h, 7), regionAnswers(ref, h, 7));
    EXPECT_EQ(run("samtools idxstats " + shq(ours)), run("samtools idxstats " + shq(ref)));
}

} // namespace

TEST_F(BamWriterTest, SequentialOutputMatchesSamtoolsAtOneAndSeveralThreads)
{
    for (auto [in, workers] : {std::pair{ce, 0}, std::pair{ce, 3}, std::pair{sample, 3}}) {
        Records r;
        loadBam(in, r);
        {
            SCOPED_TRACE(in + " workers " + std::to_string(workers));
            std::string out = tmp.file("out" + std::to_string(workers) + ".bam");
            if (workers) {
                Pool p(workers);
                writeAll(out, r, {{"async_pool_mem", "1000000"}}, &p.pool);
            } else {
                writeAll(out, r, {}, nullptr);
            }
            checkAgainstSamtools(in, out, tmp, r.header);
        }
    }
}

TEST_F(BamWriterTest, TenPartsEqualOneSequentialWrite)
{
    Records r;
    loadBam(sample, r);
    auto parts = splitParts(r, 5); // chrA 5, chrB 4 or 5, unplaced 1
    parts.insert(parts.begin() + 3, std::vector<const bam1_t*>{}); // an empty shard
    ASSERT_GE(parts.size(), 10u);
    std::string seq = tmp.file("seq.bam");
    writeAll(seq, r, {}, nullptr);
    for (int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        std::string par = tmp.file("par.bam");
        if (workers) {
            Pool p(workers);
            writeParallel(par, r, parts, &p.pool);
        } else {
            writeParallel(par, r, parts, nullptr);
        }
        EXPECT_FALSE(fs::exists(par + "_-1"));
        int st = 0;
        run("samtools quickcheck " + shq(par), &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(viewAll(par), viewAll(seq));
        EXPECT_EQ(regionAnswers(par, r.header, 11), regionAnswers(seq, r.header, 11));
        EXPECT_EQ(run("samtools idxstats " + shq(par)), run("samtools idxstats " + shq(seq)));
    }
}

// A user's file named like the old fixed header part survives a parallel
// write, and the scratch header part leaves nothing behind.
TEST_F(BamWriterTest, HeaderPartNeverTouchesExistingFiles)
{
    Records r;
    loadBam(sample, r);
    auto parts = splitParts(r, 2);
    std::string plain = tmp.file("plain.bam");
    writeParallel(plain, r, parts, nullptr);
    std::string bytes = readAll(plain);
    const std::string keep = "a user's file\n";
    for (bool inTempDir : {false, true}) {
        SCOPED_TRACE(inTempDir ? "temporary directory" : "beside the output");
        fs::path dir = fs::path(tmp.file(inTempDir ? "tmpdir_case" : "beside_case"));
        fs::path scratch = dir / "scratch";
        fs::create_directories(scratch);
        std::string out = (dir / "out.bam").string();
        {
            std::ofstream(out + "_-1") << keep;
            std::ofstream((scratch / "out.bam_-1").string()) << keep;
        }
        writeParallel(out, r, parts, nullptr, inTempDir ? scratch.string() : "");
        EXPECT_EQ(readAll(out + "_-1"), keep);
        EXPECT_EQ(readAll((scratch / "out.bam_-1").string()), keep);
        EXPECT_EQ(readAll(out), bytes);
        EXPECT_EQ(viewAll(out), viewAll(sample));
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir)) files += e.is_regular_file();
        EXPECT_EQ(files, 4u); // output, its index and the two user files
    }
}

// Two parts whose records share one bin: the chunk cut at the boundary
// becomes one again, so the index equals that of a sequential write up to
// where the blocks lie.
TEST_F(BamWriterTest, PartBoundaryInsideABinGivesOneChunk)
{
    Records r;
    loadBam(ce, r);
    std::vector<std::vector<const bam1_t*>> parts(2);
    for (size_t i = 0; i < 20; ++i) parts[i < 10 ? 0 : 1].push_back(r.recs[i]);
    std::string par = tmp.file("two.bam");
    writeParallel(par, r, parts, nullptr);
    BamIndex idx(par, "0");
    ASSERT_EQ(idx.n_ref, r.header->n_targets);
    int bin = r.recs[0]->bin;
    ASSERT_EQ(bin, r.recs[19]->bin);
    ASSERT_TRUE(idx.bins[0].count(bin));
    EXPECT_EQ(idx.bins[0][bin].size(), 1u);
    auto& stats = idx.bins[0][BamIndex::kStatsBin];
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].beg + stats[1].end, 20u);
}

TEST_F(BamWriterTest, EmptyOutputAndEmptyPart)
{
    Records r;
    loadBam(sample, r);
    Records none;
    none.header = bam_header_dup(r.header);
    std::string out = tmp.file("empty.bam");
    writeAll(out, none, {{"bam_compression", "0"}}, nullptr);
    BamIndex idx(out, "0");
    EXPECT_EQ(idx.n_ref, 2);
    for (auto& m : idx.bins) EXPECT_TRUE(m.empty());
    EXPECT_EQ(idx.n_no_coor, 0u);
    int st = 0;
    run("samtools quickcheck " + shq(out), &st);
    EXPECT_EQ(st, 0);

    BamWriter part(tmp.file("part"), {});
    part.open(nullptr, r.header, 0, 1);
    ASSERT_EQ(part.done(), 0);
    auto data = part.takeData();
    auto* d = dynamic_cast<BamIndexData*>(data.get());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->entries.empty());
    EXPECT_EQ(d->builder, nullptr);
    EXPECT_EQ(fs::file_size(tmp.file("part")), 28u);
}

TEST_F(BamWriterTest, OptionsChooseIndexPathAndLevel)
{
    Records r;
    loadBam(ce, r);
    std::string out = tmp.file("stored.bam");
    std::string bai = tmp.file("elsewhere.bai");
    writeAll(out, r, {{"bam_compression", "0"}, {"output_index_file", bai}}, nullptr);
    EXPECT_TRUE(fs::exists(bai));
    EXPECT_FALSE(fs::exists(out + ".bai"));
    // Stored blocks: the file is larger than the records' raw bytes.
    size_t raw = 0;
    for (const bam1_t* b : r.recs) raw += size_t(b->data_len) + 36;
    EXPECT_GT(fs::file_size(out), raw);
    EXPECT_EQ(viewAll(out), viewAll(ce));
}

TEST_F(BamWriterTest, SortOrderViolationsFailByTheEnd)
{
    Records r;
    loadBam(sample, r);
    const bam1_t* chrA = r.recs.front();
    const bam1_t* chrB = nullptr;
    const bam1_t* chrA2 = nullptr;
    for (const bam1_t* b : r.recs) {
        if (!chrB && b->tid == 1) chrB = b;
        if (!chrA2 && b->tid == 0 && b->pos > chrA->pos) chrA2 = b;
    }
    ASSERT_TRUE(chrB && chrA2);
    struct Case {
        std::vector<const bam1_t*> recs;
        const char* message;
    } cases[] = {
        {{chrB, chrA}, "is not sorted: refID 1 > refID 0"},
        {{chrA2, chrA}, "is not sorted: "},
    };
    for (auto& c : cases) {
        BamWriter w(tmp.file("bad.bam"), {});
        w.open(nullptr, r.header, 1, 1);
        try {
            for (const bam1_t* b : c.recs) ASSERT_EQ(w.write(b), 0);
            (void)w.done();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(tmp.file("bad.bam.bai")));
    }
}

TEST_F(BamWriterTest, ContigLengthLimitOfTheIndex)
{
    Records r;
    loadBam(ce, r);
    for (uint32_t len : {536870911u, 536870912u}) {
        r.header->target_len[0] = len;
        BamWriter w(tmp.file("long.bam"), {});
        if (len == 536870911u) {
            EXPECT_NO_THROW(w.open(nullptr, r.header, 1, 1));
            EXPECT_EQ(w.done(), 0);
        } else {
            EXPECT_THROW(w.open(nullptr, r.header, 1, 1), RuntimeError);
        }
    }
}

// Broken parts are errors, never silently shortened outputs.
TEST_F(BamWriterTest, BrokenPartsAreRefused)
{
    Records r;
    loadBam(ce, r);
    auto makePart = [&](const std::string& name) {
        BamWriter w(name, {});
        w.open(nullptr, r.header, 0, 1);
        for (size_t i = 0; i < 50; ++i) EXPECT_EQ(w.write(r.recs[i]), 0);
        EXPECT_EQ(w.done(), 0);
        return w.takeData();
    };
    struct Case {
        const char* what;
        void (*damage)(const std::string&);
        const char* message;
    } cases[] = {
        {"shorter than an end-of-file block", [](const std::string& p) { fs::resize_file(p, 20); }, "Corrupted file"},
        {"end-of-file block cut off", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 28); },
         "end-of-file block"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = tmp.file("broken.bam");
        std::string part = out + "_0";
        auto data = makePart(part);
        c.damage(part);
        ParallelBamWriter pw(out, {});
        pw.open(r.header);
        try {
            pw.merge(std::make_unique<ParallelReadWriter::Result>(part, std::move(data)));
            ADD_FAILURE() << "merged";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The abandoned writers left no index.
    EXPECT_FALSE(fs::exists(tmp.file("broken.bam.bai")));

    // A part of only the end-of-file block adds nothing.
    std::string out = tmp.file("eofonly.bam");
    ParallelBamWriter pw(out, {});
    pw.open(r.header);
    BamWriter w(out + "_0", {});
    w.open(nullptr, r.header, 0, 1);
    ASSERT_EQ(w.done(), 0);
    pw.merge(std::make_unique<ParallelReadWriter::Result>(w.openedPath, w.takeData()));
    pw.close();
    EXPECT_EQ(run("samtools view -c " + shq(out)), "0\n");
    EXPECT_TRUE(fs::exists(out + ".bai"));
}

// Errors of the final close reach the caller.
TEST_F(BamWriterTest, FailedFinalWriteIsReported)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP();
    Records r;
    loadBam(ce, r);
    std::string part = tmp.file("full_part");
    BamWriter w(part, {});
    w.open(nullptr, r.header, 0, 1);
    for (const bam1_t* b : r.recs) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.done(), 0);
    // The header part is written beside the output path, which is /dev/full.
    ParallelBamWriter pw("/dev/full", {{"output_index_file", tmp.file("full.bai")}});
    EXPECT_THROW(
        {
            pw.open(r.header);
            pw.merge(std::make_unique<ParallelReadWriter::Result>(part, w.takeData()));
            pw.close();
        },
        Exception);
    EXPECT_FALSE(fs::exists(tmp.file("full.bai")));
}

TEST_F(BamWriterTest, BuildIndexFromFileMatchesWriterIndex)
{
    Records r;
    loadBam(sample, r);
    std::string out = tmp.file("b.bam");
    writeAll(out, r, {}, nullptr);
    BamIndex written(out, "0");
    BamIndex built(tmp.file("b.bai"), 0);
    buildBamIndexFromFile(built, out);
    EXPECT_TRUE(written.compare(built, stderr));
    EXPECT_EQ(written.n_no_coor, 594u);
    EXPECT_EQ(built.n_no_coor, 594u);
    EXPECT_EQ(built.readCount(), 60604);

    // Placed records after unplaced ones.
    BAMImpl bad(tmp.file("bad.bam"));
    bad.open("w");
    bad.setHeader(r.header);
    ASSERT_EQ(bad.writeHeader(), 0);
    ASSERT_GT(bad.writeRecord(r.recs.back()), 0);
    ASSERT_GT(bad.writeRecord(r.recs.front()), 0);
    bad.setHeader(nullptr);
    ASSERT_EQ(bad.close(), 0);
    BamIndex idx(tmp.file("bad.bai"), 0);
    try {
        buildBamIndexFromFile(idx, tmp.file("bad.bam"));
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Corrupted bam file"), std::string::npos) << e.what();
    }
}

// "-" writes the BAM to standard output and its index to "-.bai" (or the
// option's path); tried in a child whose standard output is a file.
TEST_F(BamWriterTest, StandardOutput)
{
    Records r;
    loadBam(ce, r);
    std::string out = tmp.file("stdout.bam");
    std::string bai = tmp.file("stdout.bai");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* f = std::freopen(out.c_str(), "wb", stdout);
        if (!f) _exit(2);
        try {
            BamWriter w("-", {{"output_index_file", bai}});
            w.open(nullptr, r.header, 1, 1);
            for (const bam1_t* b : r.recs)
                if (w.write(b) != 0) _exit(3);
            if (w.done() != 0) _exit(4);
        } catch (...) {
            _exit(5);
        }
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(viewAll(out), viewAll(ce));
    EXPECT_TRUE(fs::exists(bai));
    fs::copy_file(bai, out + ".bai");
    run("samtools index " + shq(ce));
    for (const char* reg : {"CHROMOSOME_I:50-60", "CHROMOSOME_I:100-400"}) {
        std::string ours = run("samtools view -c " + shq(out) + " " + reg);
        EXPECT_EQ(ours, run("samtools view -c " + shq(ce) + " " + reg)) << reg;
        EXPECT_NE(ours, "0\n");
    }
}

// The builder on its own, with offsets chosen by hand.
TEST(BamIndexHelperTest, ChunksWindowsAndCounts)
{
    BamIndex idx("/nonexistent/never-written.bai", 2);
    {
        BamIndexHelper b(idx, 5, true);
        EXPECT_EQ(b.bi_add(0, 0, 100, 0, 10, "a"), 0);
        // Same offset, another bin: the chunk it closes still covers one byte.
        EXPECT_EQ(b.bi_add(0, 20000, 20100, 0, 10, "b"), 0);
        // Unmapped but placed: sets its window and counts as unmapped.
        EXPECT_EQ(b.bi_add(0, 40000, 40001, BAM_FUNMAP, 30, "c"), 0);
        EXPECT_EQ(b.bi_add(1, 5, 50, 0, 40, "d"), 0);
        EXPECT_EQ(b.bi_add(-1, -1, 0, BAM_FUNMAP, 50, "e"), -1);
        EXPECT_EQ(b.bi_add(-1, -1, 0, BAM_FUNMAP, 60, "f"), 0);
        try {
            b.bi_add(1, 0, 10, 0, 70, "g");
            ADD_FAILURE();
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Read g is not sorted: refID -1 > refID 1"), std::string::npos)
                << e.what();
        }
        b.finish(80, 0);
    }
    EXPECT_EQ(idx.n_no_coor, 2u);
    auto& c0 = idx.bins[0];
    ASSERT_EQ(c0[4681].size(), 1u);
    EXPECT_EQ(c0[4681][0].beg, 10u);
    EXPECT_EQ(c0[4681][0].end, 11u);
    ASSERT_EQ(c0[BamIndex::kStatsBin].size(), 2u);
    EXPECT_EQ(c0[BamIndex::kStatsBin][0].beg, 5u);
    EXPECT_EQ(c0[BamIndex::kStatsBin][1].beg, 2u); // mapped
    EXPECT_EQ(c0[BamIndex::kStatsBin][1].end, 1u); // unmapped
    ASSERT_EQ(idx.linear[0].size(), 3u);
    EXPECT_EQ(idx.linear[0][1], 10u);
    EXPECT_EQ(idx.linear[0][2], 30u);
    // The last contig's chunks end where the unplaced records start.
    EXPECT_EQ(idx.bins[1][4681][0].end, 50u);

    BamIndexHelper p(0, 1, 0);
    p.bi_add(0, 500, 600, 0, 1, "x");
    try {
        p.bi_add(0, 400, 450, 0, 2, "y");
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Read y is not sorted: 500 > 400 on refID 0"), std::string::npos);
    }
    // A part builder covers one contig only.
    EXPECT_THROW(p.bi_add(1, 700, 800, 0, 3, "z"), RuntimeError);
}

// A writer that is not finished leaves no file that passes for complete:
// whole outputs are never renamed into place (an earlier output and its
// index stay as they were), and a part gets no end-of-file block. A new
// output without an index removes the old index.
TEST_F(BamWriterTest, UnfinishedOutputsLeaveEarlierOnesUntouched)
{
    Records r;
    loadBam(sample, r);
    const std::string dir = tmp.file("out");
    fs::create_directory(dir);
    const std::string out = dir + "/o.bam";
    writeAll(out, r, {}, nullptr);
    const std::string oldBam = testutil::readFile(out), oldBai = testutil::readFile(out + ".bai");
    auto onlyOutputs = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names == std::vector<std::string>{"o.bam", "o.bam.bai"};
    };
    {
        BamWriter w(out, {});
        w.open(nullptr, r.header, 1, 1);
        for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(r.recs[i]), 0);
    }
    {
        ParallelBamWriter pw(out, {});
        pw.open(r.header);
    }
    EXPECT_EQ(testutil::readFile(out), oldBam);
    EXPECT_EQ(testutil::readFile(out + ".bai"), oldBai);
    EXPECT_TRUE(onlyOutputs());

    const std::string part = tmp.file("part");
    {
        BamWriter w(part, {});
        w.open(nullptr, r.header, 0, 0);
        for (const bam1_t* b : r.recs) ASSERT_EQ(w.write(b), 0);
    }
    const std::string bytes = testutil::readFile(part);
    ASSERT_GT(bytes.size(), size_t(BGZF_EOF_SIZE));
    EXPECT_NE(bytes.substr(bytes.size() - BGZF_EOF_SIZE),
              std::string(reinterpret_cast<const char*>(BGZF_EOF_BLOCK), BGZF_EOF_SIZE));

    BamWriter w(out, {});
    w.open(nullptr, r.header, 1, 0);
    for (const bam1_t* b : r.recs) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.done(), 0);
    EXPECT_FALSE(fs::exists(out + ".bai"));
    EXPECT_EQ(viewAll(out), viewAll(sample));
}

// Without unplaced records the built index ends its last chunk where the
// records end, as the writer's own index does.
TEST_F(BamWriterTest, BuiltIndexEndsWhereRecordsEnd)
{
    Records r;
    loadBam(sample, r);
    std::erase_if(r.recs, [](bam1_t* b) {
        if (b->tid >= 0) return false;
        bam_destroy(b);
        return true;
    });
    const std::string out = tmp.file("placed.bam");
    writeAll(out, r, {}, nullptr);
    BamIndex written(out, "0");
    BamIndex built(tmp.file("placed.bai"), 0);
    buildBamIndexFromFile(built, out);
    EXPECT_TRUE(written.compare(built, stderr));
}
