// External sort and merge of VCF-like lines: the line reader, the merge
// streams, sort buffers with their run files and the bucket sorter. Outputs
// must come out in contig, position, then byte order at any thread count,
// answer region queries by REF length or END, and failures must leave no
// output or temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfHandle.h"
#include "readdata/vcf/VcfRecordStream.h"
#include "readdata/vcf/VcfSortBuffer.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::TempDir;
using testutil::writeFile;

const std::vector<Contig> kContigs = {{"c1", 0, 900000}, {"c2", 0, 500000}, {"c3", 0, 300000},
                                      {"c4", 0, 200000}, {"c5", 0, 100000}};

const char* kHeader = "##fileformat=VCFv4.2\n"
                      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                      "##contig=<ID=c1,length=900000>\n##contig=<ID=c2,length=500000>\n"
                      "##contig=<ID=c3,length=300000>\n##contig=<ID=c4,length=200000>\n"
                      "##contig=<ID=c5,length=100000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

int contigIndex(const std::string& line)
{
    const std::string name = line.substr(0, line.find('\t'));
    for (size_t i = 0; i < kContigs.size(); ++i)
        if (name == kContigs[i].name) return static_cast<int>(i);
    return -1;
}

// Unsorted VCF lines with repeated positions, identical lines, long REF
// alleles and END deletions, from a fixed seed.
std::vector<std::string> makeLines(int n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const Contig& c = kContigs[rng() % kContigs.size()];
        const unsigned pos = 1 + rng() % (i % 3 ? c.length - 40000 : 50);
        std::string ref(1 + (rng() % 10 == 0 ? rng() % 400 : 0), 'A');
        std::string info = rng() % 8 == 0 ? "END=" + std::to_string(pos + 100 + rng() % 30000) : "DP=" + std::to_string(rng() % 9);
        out.push_back(std::string(c.name) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" +
                      "ACGT"[rng() % 4] + "\t9\tPASS\t" + info + "\n");
        if (rng() % 50 == 0) out.push_back(out.back());
    }
    return out;
}

// Record order: contig index, position, then bytes.
std::string sortedText(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        const int ca = contigIndex(a), cb = contigIndex(b);
        if (ca != cb) return ca < cb;
        const long pa = std::stol(a.substr(a.find('\t') + 1)), pb = std::stol(b.substr(b.find('\t') + 1));
        if (pa != pb) return pa < pb;
        return a < b;
    });
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

std::string dataLines(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        nl = nl == std::string::npos ? text.size() : nl + 1;
        if (text[at] != '#') out.append(text, at, nl - at);
        at = nl;
    }
    return out;
}

std::string plainText(const std::string& path)
{
    return path.ends_with(".gz") ? run("bgzip -dc " + shq(path)) : readFile(path);
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- VCF_MAX_LEN and the line reader ----

TEST(VcfHandle, MaxLenSettings)
{
    const std::pair<const char*, int32_t> cases[] = {
        {nullptr, 1048576}, {"", 1048576},     {"64k", 65536},  {"64K", 65536},     {"2M", 2097152},
        {"1g", 1073741824}, {"4096", 4096},    {"10x", 1048576}, {"0", 1048576},    {"-5", 1048576},
        {"2G", 1048576},    {"3000000k", 1048576}, {"2147483648", 1048576}, {"1kk", 1048576}, {"k", 1048576},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseVcfMaxLen(text), want) << (text ? text : "(unset)");
}

std::vector<VcfLineRecord> readAll(VcfHandle& h, std::vector<std::string>* texts = nullptr)
{
    std::vector<VcfLineRecord> out;
    VcfHandle::FetchState s(&h);
    for (bool ok = s.fill(); ok; ok = s.advance()) {
        out.push_back(*s.current());
        if (texts) texts->push_back(s.current()->text);
    }
    EXPECT_TRUE(s.released());
    return out;
}

TEST(VcfHandle, RecordsSpansRangesAndDroppedLines)
{
    TempDir dir("pel_vcfsort");
    // The contig list holds c1 twice: the later index wins.
    std::vector<Contig> contigs = {{"c1", 0, 10}, {"c2", 0, 10}, {"c1", 0, 10}};
    const std::string text = "#header\n"
                             "c1\t100\tX\tA\n"                        // 11 bytes, REF span 1
                             "c2\t100\trs123\tACGTA\t.\t.\t.\tDP=1\n" // REF span 5 whatever the ID
                             "#in the middle\n"
                             "zz\t5\n"                                // unknown contig, few fields: dropped
                             "c2\t7\t*\t0.5\t9\n"                     // score line: span 1
                             "c2\t9\t.\tA\t<DEL>\t.\t.\tEND=300\n";   // END span
    writeFile(dir.file("a.txt"), text);
    VcfHandle h("test", &contigs, dir.file("a.txt"));
    std::vector<std::string> texts;
    std::vector<VcfLineRecord> r = readAll(h, &texts);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].contig, 2);
    EXPECT_EQ(r[0].pos, 100);
    EXPECT_EQ(r[0].len, 11);
    EXPECT_EQ(r[0].span, 1);
    EXPECT_EQ(r[1].span, 5);
    EXPECT_EQ(r[2].span, 1);
    EXPECT_EQ(r[3].span, 292);
    EXPECT_EQ(texts[3], "c2\t9\t.\tA\t<DEL>\t.\t.\tEND=300\n");

    // A range stops at the first line starting at or after its end; clones
    // read on their own.
    const int64_t second = static_cast<int64_t>(text.find("c2\t100"));
    const int64_t third = static_cast<int64_t>(text.find("#in the"));
    std::unique_ptr<VcfHandle> c = h.clone();
    c->setRange(second, third);
    EXPECT_EQ(readAll(*c).size(), 1u);
    c->setRange(second, 0);
    EXPECT_EQ(readAll(*c).size(), 3u);

    // Corrupted lines: no tab, or too few fields for a known contig.
    for (const char* bad : {"c9 no tab\n", "c1\t5\tX\n", "c1\t5\n"}) {
        writeFile(dir.file("b.txt"), std::string("c1\t1\t.\tA\n") + bad);
        VcfHandle b("test", &contigs, dir.file("b.txt"));
        VcfHandle::FetchState s(&b);
        EXPECT_THROW(s.fill(), RuntimeError) << bad;
    }
    EXPECT_THROW(VcfHandle("test", &contigs, dir.file("missing")), RuntimeError);
}

TEST(VcfHandle, BatchesLoseNothingAndLongLinesAreCorrupted)
{
    TempDir dir("pel_vcfsort");
    // About 3 MiB of lines of many lengths: several batches of one block.
    std::string text;
    std::mt19937 rng(2);
    int n = 0;
    while (text.size() < 3u * 1048576u) {
        text += "c1\t" + std::to_string(++n) + "\t.\t" + std::string(1 + rng() % 700, 'G') + "\n";
    }
    writeFile(dir.file("a.txt"), text);
    VcfHandle h("test", &kContigs, dir.file("a.txt"));
    std::vector<VcfLineRecord> r = readAll(h);
    ASSERT_EQ(static_cast<int>(r.size()), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(r[static_cast<size_t>(i)].pos, i + 1);

    // A line of VCF_MAX_LEN - 1 bytes is refused, not split into records;
    // so is a last line without its newline (a cut run).
    for (const std::string& bad : {"c1\t1\t.\t" + std::string(static_cast<size_t>(vcfMaxLen()) - 8, 'A') + "\n",
                                   std::string("c1\t1\t.\tA\nc1\t2\t.\tA")}) {
        writeFile(dir.file("b.txt"), bad);
        VcfHandle b("test", &kContigs, dir.file("b.txt"));
        VcfHandle::FetchState s(&b);
        try {
            while (s.next()) {
            }
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("b.txt is corrupted"), std::string::npos) << e.what();
        }
    }
}

// ---- merge streams ----

TEST(VcfRecordStream, AsyncMergeDeliversEverythingAndReportsErrors)
{
    TempDir dir("pel_vcfsort");
    // Exactly one full batch of records, split over two sorted runs.
    std::vector<std::string> lines;
    for (int i = 0; i < 5120; ++i) lines.push_back("c2\t" + std::to_string(1 + i / 3) + "\t.\tA" + std::string(i % 2, 'C') + "\n");
    std::vector<std::string> runA, runB;
    for (size_t i = 0; i < lines.size(); ++i) (i % 3 ? runA : runB).push_back(lines[i]);
    const std::string a = sortedText(runA), b = sortedText(runB);
    writeFile(dir.file("a"), a);
    writeFile(dir.file("b"), b);
    VcfHandle ha("t", &kContigs, dir.file("a")), hb("t", &kContigs, dir.file("b"));
    {
        AsyncAggregateVcfRecordStream s({&ha, &hb});
        VcfLineRecord* holder = nullptr;
        std::string got;
        int count = 0;
        while (s.fetch(&holder)) {
            got += holder->text;
            ++count;
        }
        freeVcfLineRecord(holder);
        EXPECT_EQ(count, 5120);
        EXPECT_TRUE(got == sortedText(lines));
        EXPECT_FALSE(s.fetch(&holder));
    }
    {
        AsyncAggregateVcfRecordStream empty({});
        VcfLineRecord* holder = nullptr;
        EXPECT_FALSE(empty.fetch(&holder));
    }
    // A corrupted line met by the worker reaches the reader, also in the
    // first batch, and in the middle of a batch of the worker's after the
    // handle has read more than one block (the batch being filled is freed:
    // the sanitizer's leak check sees it); a stream dropped early does not
    // hang.
    std::string long2;
    for (int i = 1; long2.size() < 3u * 1048576u / 2; ++i)
        long2 += "c2\t" + std::to_string(i) + "\t.\t" + std::string(600, 'G') + "\n";
    for (const std::string& bad :
         {std::string("c2\t1\t.\tA\nbroken\n"), a + "c2\t99999\t.\n", long2 + "broken\n"}) {
        writeFile(dir.file("bad"), bad);
        VcfHandle hx("t", &kContigs, dir.file("bad"));
        AsyncAggregateVcfRecordStream s({&hx});
        VcfLineRecord* holder = nullptr;
        EXPECT_THROW(
            {
                while (s.fetch(&holder)) {
                }
            },
            RuntimeError);
        freeVcfLineRecord(holder);
    }
    for (int i = 0; i < 3; ++i) {
        VcfHandle h1("t", &kContigs, dir.file("a"));
        AsyncAggregateVcfRecordStream s({&h1});
        VcfLineRecord* holder = nullptr;
        if (i > 0) {
            EXPECT_TRUE(s.fetch(&holder));
        }
        freeVcfLineRecord(holder);
    }
}

// ---- sort buffers and the merge of their runs ----

TEST(VcfSortBuffer, RunsOfManyBuffersMergeInRecordOrder)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip missing";
    TempDir dir("pel_vcfsort");
    const std::vector<std::string> lines = makeLines(6000);
    // An existing file named like the stem is never touched.
    writeFile(dir.file("out.vcf"), "keep");
    VCFHeader header;
    writeFile(dir.file("h.vcf"), kHeader);
    readVcfHeaderFile(dir.file("h.vcf"), header);
    for (const char* tmp : {"", "tmp"}) {
        const std::string tmpDir = *tmp ? dir.file(tmp) : "";
        if (!tmpDir.empty()) std::filesystem::create_directories(tmpDir);
        VcfRunTable table;
        // Three engines with small limits: many runs per file.
        const int64_t limits[] = {3000, 20000, 70000};
        for (size_t k = 0; k < 3; ++k) {
            VcfSortBuffer buf("test", dir.file("out.vcf"), tmpDir, limits[k]);
            for (size_t i = k; i < lines.size(); i += 3) {
                const std::string& l = lines[i];
                buf.add(contigIndex(l), static_cast<int32_t>(std::stol(l.substr(l.find('\t') + 1))), l.c_str(),
                        static_cast<int32_t>(l.size()));
            }
            buf.finish();
            for (const auto& [path, runs] : buf.runs()) {
                EXPECT_EQ(path.rfind(tmpDir.empty() ? dir.file("out.vcf_") : tmpDir + "/out.vcf_", 0), 0u) << path;
                table[path] = runs;
            }
        }
        EXPECT_EQ(readFile(dir.file("out.vcf")), "keep");
        for (int threads : {0, 1, 8}) {
            for (const char* name : {"m.vcf", "m.vcf.gz"}) {
                SCOPED_TRACE(std::string(name) + " threads " + std::to_string(threads));
                mergeSortedRuns("test", kContigs, table, dir.file(name), &header, threads, nullptr);
                const std::string got = plainText(dir.file(name));
                EXPECT_EQ(got.substr(0, 20), "##fileformat=VCFv4.2");
                EXPECT_TRUE(dataLines(got) == sortedText(lines));
            }
        }
        removeRunFiles(table);
        if (!tmpDir.empty()) {
            EXPECT_TRUE(listDir(tmpDir).empty());
        }
    }
    // The compressed merge answers queries as the tools' index of it.
    if (testutil::haveTool("bcftools") && testutil::haveTool("tabix")) {
        std::filesystem::copy_file(dir.file("m.vcf.gz"), dir.file("t.vcf.gz"));
        int st = -1;
        run("bcftools index -t " + shq(dir.file("t.vcf.gz")), &st);
        ASSERT_EQ(st, 0);
        std::string regions;
        std::mt19937 rng(4);
        for (int i = 0; i < 60; ++i) {
            const unsigned a = 1 + rng() % 800000;
            regions += std::string(" c") + std::to_string(1 + i % 5) + ":" + std::to_string(a) + "-" + std::to_string(a + rng() % 3000);
        }
        EXPECT_EQ(run("tabix " + shq(dir.file("m.vcf.gz")) + regions), run("tabix " + shq(dir.file("t.vcf.gz")) + regions));
        const testutil::IndexCounts counts = testutil::tabixIndexCounts(dir.file("m.vcf.gz"));
        EXPECT_EQ(counts.ours, counts.theirs);
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"h.vcf", "m.vcf", "m.vcf.gz", "m.vcf.gz.tbi", "m.vcf.idx",
                                                            "out.vcf", "t.vcf.gz", "t.vcf.gz.tbi", "tmp"}));
}

TEST(VcfSortBuffer, EmptyTablesAndFailedMerges)
{
    TempDir dir("pel_vcfsort");
    // Nothing buffered: no run file. An empty table: an output without a
    // header or record, and its index.
    VcfSortBuffer idle("test", dir.file("x"), "", 100);
    idle.finish();
    EXPECT_TRUE(idle.runs().empty());
    mergeSortedRuns("test", kContigs, {}, dir.file("e.vcf"), nullptr, 4, nullptr);
    EXPECT_EQ(readFile(dir.file("e.vcf")), "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("e.vcf.idx")));

    // A broken run fails the merge and leaves the earlier output alone.
    writeFile(dir.file("r1"), "c1\t5\t.\tA\n");
    writeFile(dir.file("r2"), "c1\t7\t.\tA\nc2\tno more fields\n");
    writeFile(dir.file("out.vcf.gz"), "old");
    for (int threads : {1, 8})
        EXPECT_THROW(
            {
                mergeSortedFiles("test", kContigs, {dir.file("r1"), dir.file("r2")}, dir.file("out.vcf.gz"), nullptr,
                                 threads, nullptr);
            },
            RuntimeError);
    EXPECT_EQ(readFile(dir.file("out.vcf.gz")), "old");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"e.vcf", "e.vcf.idx", "out.vcf.gz", "r1", "r2"}));
}

// ---- the bucket sorter ----

void feed(VcfSorter& s, const std::vector<std::string>& lines, const TempDir& dir)
{
    std::string text = "#a header line\nno tab here\nc9\t5\t.\tA\n";
    for (const std::string& l : lines) text += l;
    writeFile(dir.file("feed.txt"), text);
    s.addFile(dir.file("feed.txt"));
}

TEST(VcfSorter, SortsAtAnyThreadCountAndLeavesNoTemporaryFile)
{
    TempDir dir("pel_vcfsort");
    const std::vector<std::string> lines = makeLines(4000, 8);
    std::filesystem::create_directories(dir.file("tmp"));
    VCFHeader header;
    writeFile(dir.file("h.vcf"), kHeader);
    readVcfHeaderFile(dir.file("h.vcf"), header);
    testutil::WorkerPool workers(4);
    std::string first;
    for (const char* out : {"s.vcf", "s.vcf.gz"})
        for (bool pool : {false, true})
            for (const char* tmp : {"", "tmp"}) {
                SCOPED_TRACE(std::string(out) + (pool ? " pool " : " ") + tmp);
                {
                    // Three buckets over five contigs, runs of 97 lines.
                    VcfSorter s("test", kContigs, dir.file(out), 97, 3);
                    s.setHeader(header);
                    if (pool) s.pool = &workers.pool;
                    s.tempDir = *tmp ? dir.file(tmp) : "";
                    feed(s, lines, dir);
                    s.finish();
                }
                const std::string got = plainText(dir.file(out));
                EXPECT_TRUE(dataLines(got) == sortedText(lines));
                EXPECT_EQ(got.substr(0, 20), "##fileformat=VCFv4.2");
                if (first.empty()) first = got;
                EXPECT_TRUE(got == first);
                EXPECT_TRUE(listDir(dir.file("tmp")).empty());
                const std::string index = std::string(out) + (std::string(out).ends_with(".gz") ? ".tbi" : ".idx");
                std::vector<std::string> want = {"feed.txt", "h.vcf", out, index, "tmp"};
                if (std::string(out).ends_with(".gz")) want.insert(want.begin() + 2, {"s.vcf", "s.vcf.idx"});
                std::sort(want.begin(), want.end());
                EXPECT_EQ(listDir(dir.path()), want);
            }

    // No header held: the lines an empty header writes. Fed nothing: only
    // the header. Destroyed without finish: still written.
    {
        VcfSorter s("test", kContigs, dir.file("nohead.vcf"), 1000000, 256);
        feed(s, {"c2\t5\t.\tA\n", "c1\t9\t.\tA"}, dir);
    }
    EXPECT_EQ(readFile(dir.file("nohead.vcf")),
              "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t9\t.\tA\nc2\t5\t.\tA\n");
    {
        VcfSorter s("test", kContigs, dir.file("empty.vcf"), 10, 2);
        s.setHeader(header);
        s.finish();
        s.finish();
    }
    EXPECT_EQ(readFile(dir.file("empty.vcf")), kHeader);
}

TEST(VcfSorter, FailuresLeaveNoOutputAndNoTemporaryFile)
{
    TempDir dir("pel_vcfsort");
    std::filesystem::create_directories(dir.file("tmp"));
    const std::string longLine = "c1\t1\t.\t" + std::string(static_cast<size_t>(vcfMaxLen()), 'A') + "\n";
    // Run files found broken at merge time (a line grown beyond the limit
    // on disk): the merge fails, with or without a pool, and cleans up.
    testutil::WorkerPool workers(3);
    for (bool pool : {false, true})
        for (const char* tmp : {"", "tmp"}) {
            SCOPED_TRACE(std::string(pool ? "pool " : "") + tmp);
            writeFile(dir.file("out.vcf.gz"), "old");
            VcfSorter s("test", kContigs, dir.file("out.vcf.gz"), 50, 4);
            if (pool) s.pool = &workers.pool;
            s.tempDir = *tmp ? dir.file(tmp) : "";
            feed(s, makeLines(500, 3), dir);
            const std::string runDir = *tmp ? dir.file(tmp) : dir.path();
            int broken = 0;
            for (const std::string& f : listDir(runDir))
                if (f.find("_tmp_2_") != std::string::npos && broken++ == 0) {
                    std::FILE* out = std::fopen((runDir + "/" + f).c_str(), "a");
                    std::fputs(longLine.c_str(), out);
                    std::fclose(out);
                }
            ASSERT_GT(broken, 0);
            try {
                s.finish();
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos) << e.what();
            }
            EXPECT_EQ(readFile(dir.file("out.vcf.gz")), "old");
            EXPECT_TRUE(listDir(dir.file("tmp")).empty());
            EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"feed.txt", "out.vcf.gz", "tmp"}));
        }
    // An over-long input line is refused while feeding, naming the input.
    {
        writeFile(dir.file("long.vcf"), std::string(kHeader) + "c1\t5\t.\tA\tC\t.\t.\t.\n" + longLine);
        try {
            sortVcfFiles("test", kContigs, {dir.file("long.vcf")}, dir.file("o.vcf.gz"), dir.file("tmp"), nullptr,
                         nullptr);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("long.vcf is corrupted"), std::string::npos) << e.what();
        }
        std::filesystem::remove(dir.file("long.vcf"));
        EXPECT_TRUE(listDir(dir.file("tmp")).empty());
    }
    // The destructor's merge fails (its run files vanished): said on
    // standard error, nothing left behind.
    {
        VcfSorter s("test", kContigs, dir.file("late.vcf"), 50, 4);
        s.tempDir = dir.file("tmp");
        feed(s, makeLines(100, 4), dir);
        for (const std::string& f : listDir(dir.file("tmp"))) std::filesystem::remove(dir.file("tmp/" + f));
        testing::internal::CaptureStderr();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot not open file"), std::string::npos);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"feed.txt", "out.vcf.gz", "tmp"}));
    EXPECT_THROW(
        { sortVcfFiles("test", kContigs, {dir.file("missing.vcf")}, dir.file("o.vcf"), "", nullptr, nullptr); },
        RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.vcf")));
}

TEST(VcfSorter, AgreesWithTheToolsSort)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    TempDir dir("pel_vcfsort");
    const std::vector<std::string> lines = makeLines(5000, 21);
    std::string text = kHeader;
    for (const std::string& l : lines) text += l;
    writeFile(dir.file("in.vcf"), text);
    sortVcfFiles("test", kContigs, {dir.file("in.vcf")}, dir.file("ours.vcf.gz"), dir.path(), nullptr, nullptr);
    int st = -1;
    run("bcftools sort -Oz -o " + shq(dir.file("theirs.vcf.gz")) + " " + shq(dir.file("in.vcf")) + " 2>/dev/null", &st);
    ASSERT_EQ(st, 0);
    // Up to the order among equal positions: the tools' lines, re-ordered
    // by text inside each position, are ours. (Data lines compared raw:
    // both keep the input's text.)
    std::vector<std::string> theirs;
    const std::string t = dataLines(plainText(dir.file("theirs.vcf.gz")));
    for (size_t at = 0; at < t.size();) {
        const size_t nl = t.find('\n', at) + 1;
        theirs.push_back(t.substr(at, nl - at));
        at = nl;
    }
    EXPECT_TRUE(dataLines(plainText(dir.file("ours.vcf.gz"))) == sortedText(theirs));
    if (testutil::haveTool("tabix")) {
        const testutil::IndexCounts counts = testutil::tabixIndexCounts(dir.file("ours.vcf.gz"));
        EXPECT_EQ(counts.ours, counts.theirs);
    }
}

} // namespace
