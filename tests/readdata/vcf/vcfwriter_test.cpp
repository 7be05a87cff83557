// The indexed VCF writer: outputs assembled from per-shard parts must equal
// an output written in one go, pass the field's tools, and answer region
// queries as the tools' own index does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

struct Rec {
    std::string chrom;
    int32_t pos;    // 0-based
    std::string ref;
    int32_t end;    // 0-based exclusive
    bool block;     // INFO END
};

const std::vector<std::pair<std::string, int32_t>> kContigs = {{"c1", 400000}, {"c2", 150000}, {"c3", 30000}};

// Sorted records with long REF alleles and END blocks, from a fixed seed.
std::vector<Rec> makeRecords(int perContig, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::vector<Rec> out;
    for (const auto& [name, len] : kContigs) {
        std::vector<int32_t> starts;
        for (int i = 0; i < perContig; ++i) starts.push_back(static_cast<int32_t>(rng() % (len - 1000)));
        std::sort(starts.begin(), starts.end());
        for (int32_t s : starts) {
            Rec r{name, s, "", 0, rng() % 5 == 0};
            const int refLen = rng() % 7 == 0 ? 1 + static_cast<int>(rng() % 300) : 1;
            for (int k = 0; k < refLen; ++k) r.ref += "ACGT"[rng() % 4];
            r.end = r.block ? s + 1 + static_cast<int32_t>(rng() % 900) : s + refLen;
            out.push_back(r);
        }
    }
    return out;
}

VCFHeader makeHeader()
{
    VCFHeader h;
    h.addInfo("END", "1", "Integer", "\"End position\"");
    h.addStdFormat("GT");
    h.addStdFormat("DP");
    for (const auto& [name, len] : kContigs) h.addEntry("contig", name, {"length", std::to_string(len)});
    h.addSample("S1");
    h.addSample("S2");
    return h;
}

void writeRecord(VCFWriter& w, const Rec& r, const std::vector<std::string>& samples)
{
    VCFRecord rec;
    rec.chrom = r.chrom;
    rec.pos = r.pos;
    rec.ref = VcfAllele{r.ref.data(), static_cast<int32_t>(r.ref.size())};
    if (r.block) {
        rec.alts = {nonRefAllele};
        rec.addInfo("END", r.end);
    } else {
        rec.alts = {VcfAllele{r.ref[0] == 'A' ? "C" : "A", 1}};
        rec.qual = 30;
    }
    rec.addFormat("S1", "GT", "%s", "0/1");
    rec.addFormat("S1", "DP", r.pos % 50);
    rec.write(w.output(), samples);
    ASSERT_EQ(w.output()->error(), 0);
    w.indexRecord(static_cast<uint32_t>(r.pos), static_cast<uint32_t>(r.end));
}

struct Plan {
    int32_t shard = 1000000; // bases per shard
    bool pool = false;
    bool sharded = false;
    const char* extra = nullptr; // a further header line
};

// Writes the records through per-shard clones (or directly) and closes.
void writeOutput(const std::string& path, const std::vector<Rec>& recs, Plan plan, const std::string& tmpDir,
                 thread_coop* pool = nullptr)
{
    GenomeIndex::Param p = VCFWriter::defaultParam();
    p.noOptimize = plan.sharded;
    VCFWriter w("test", p);
    w.open(path);
    VCFHeader h = makeHeader();
    if (plan.extra) h.lines.push_back(plan.extra);
    w.writeHeader(h);
    if (plan.pool && pool) {
        EXPECT_EQ(w.setThreadPool(pool) > 0, path.back() == 'z');
    }
    int seq = 0;
    for (const auto& [name, len] : kContigs) {
        for (int32_t s = 0; s < len; s += plan.shard) {
            const int32_t e = std::min(len, s + plan.shard);
            std::unique_ptr<VCFWriter> c = w.clone();
            const std::string part = tmpDir + "/part_" + std::to_string(seq++) + (path.back() == 'z' ? ".vcf.gz" : ".vcf");
            c->open(part);
            c->startContig(name.c_str());
            for (const Rec& r : recs)
                if (r.chrom == name && r.pos >= s && r.pos < e) writeRecord(*c, r, h.getSamples());
            VCFWriter::Result res;
            c->flush(res);
            c->close();
            w.mergeTempFile(&res, part);
            std::remove(part.c_str());
        }
    }
    w.close();
}

// The records printed one after the other, without parts.
std::string expectedText(const std::vector<Rec>& recs)
{
    TempDir d("vcfw");
    const std::string p = d.file("direct.vcf");
    VCFWriter w("test");
    w.open(p);
    VCFHeader h = makeHeader();
    w.writeHeader(h);
    for (const Rec& r : recs) writeRecord(w, r, h.getSamples());
    w.close();
    return testutil::readFile(p);
}

std::string plainText(const std::string& path)
{
    if (path.back() != 'z') return testutil::readFile(path);
    return run("bgzip -dc " + shq(path));
}

TEST(VCFWriter, PartsJoinToTheSameOutputAtAnyShardSize)
{
    const std::vector<Rec> recs = makeRecords(400);
    const std::string want = expectedText(recs);
    ASSERT_GT(want.size(), 10000u);
    testutil::WorkerPool workers(4);
    TempDir d("vcfw");
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        for (Plan plan : {Plan{1000000, false}, Plan{50000, true}, Plan{5000, false}, Plan{5000, true}}) {
            SCOPED_TRACE(std::string(ext) + " shard " + std::to_string(plan.shard) + (plan.pool ? " pool" : ""));
            const std::string out = d.file("out" + std::to_string(plan.shard) + (plan.pool ? "p" : "") + ext);
            writeOutput(out, recs, plan, d.path(), &workers.pool);
            EXPECT_EQ(plainText(out), want);
            EXPECT_TRUE(exists(out + (ext[4] ? ".tbi" : ".idx")));
            int st;
            const std::string err = run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(err, "");
            if (ext[4]) {
                run("bgzip -t " + shq(out), &st);
                EXPECT_EQ(st, 0);
                EXPECT_NE(run("htsfile " + shq(out)).find("VCF"), std::string::npos);
            }
        }
    }
}

// Our ".tbi" against one the tools build for a copy, over random regions.
TEST(VCFWriter, TabixAnswersAsTheToolsIndexDoes)
{
    const std::vector<Rec> recs = makeRecords(600, 11);
    TempDir d("vcfw");
    testutil::WorkerPool workers(3);
    const std::string out = d.file("o.vcf.gz"), copy = d.file("copy.vcf.gz");
    writeOutput(out, recs, Plan{7000, true}, d.path(), &workers.pool);
    std::filesystem::copy_file(out, copy);
    int st;
    run("bcftools index -t " + shq(copy), &st);
    ASSERT_EQ(st, 0);
    std::mt19937 rng(3);
    std::string regions;
    for (int i = 0; i < 60; ++i) {
        const auto& [name, len] = kContigs[rng() % kContigs.size()];
        const int32_t s = 1 + static_cast<int32_t>(rng() % len);
        const int32_t e = s + static_cast<int32_t>(rng() % 20000);
        regions += ' ' + shq(name + ":" + std::to_string(s) + "-" + std::to_string(e));
    }
    // One tabix run per index answers every region in turn.
    const std::string ours = run("tabix " + shq(out) + regions), theirs = run("tabix " + shq(copy) + regions);
    EXPECT_GT(ours.size(), 1000u);
    EXPECT_EQ(ours, theirs);
}

// The record counts in our ".tbi" read by the tools as in theirs: written
// in one go or from parts, with contigs left empty, with no records at all,
// a piece of a sharded run, and pieces merged by path.
TEST(VCFWriter, IndexCountsAsTheToolsIndexDoes)
{
    const std::vector<Rec> all = makeRecords(150, 13);
    std::vector<Rec> someContigs, firstContig, lastContig;
    for (const Rec& r : all) {
        if (r.chrom != "c2") someContigs.push_back(r);
        if (r.chrom == "c1") firstContig.push_back(r);
        if (r.chrom == "c3") lastContig.push_back(r);
    }
    TempDir d("vcfw");
    testutil::WorkerPool workers(3);
    struct Case {
        const char* name;
        const std::vector<Rec>* recs;
        Plan plan;
    };
    const std::vector<Rec> none;
    const Case cases[] = {
        {"whole", &all, Plan{1000000}},
        {"shards", &all, Plan{5000, true}},
        {"some_contigs", &someContigs, Plan{20000}},
        {"no_records", &none, Plan{20000}},
        {"piece1", &firstContig, Plan{20000, false, true}},
        {"piece3", &lastContig, Plan{9000, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d.file(std::string(c.name) + ".vcf.gz");
        writeOutput(out, *c.recs, c.plan, d.path(), &workers.pool);
        const testutil::IndexCounts counts = testutil::tabixIndexCounts(out);
        EXPECT_EQ(counts.ours, counts.theirs);
    }
    // The pieces of the sharded run, merged: their counts come from their
    // own indexes.
    const std::string merged = d.file("merged.vcf.gz");
    {
        VCFWriter w("merge");
        w.open(merged);
        for (const char* piece : {"no_records", "piece1", "piece3"}) w.merge(d.file(std::string(piece) + ".vcf.gz"));
        w.close();
    }
    const testutil::IndexCounts counts = testutil::tabixIndexCounts(merged);
    EXPECT_EQ(counts.ours, counts.theirs);
    EXPECT_NE(counts.theirs.find("c3\t30000\t" + std::to_string(lastContig.size()) + "\n"), std::string::npos)
        << counts.theirs;
}

// Our ".idx" through LinearIndex: every overlapping record lies in the
// chunks a query returns.
TEST(VCFWriter, LinearIndexFindsEveryOverlap)
{
    const std::vector<Rec> recs = makeRecords(500, 5);
    TempDir d("vcfw");
    const std::string out = d.file("o.vcf");
    writeOutput(out, recs, Plan{9000, false}, d.path());
    LinearIndex idx(VCFWriter::defaultParam());
    ASSERT_TRUE(idx.loadIndices(out.c_str()));
    const std::string text = testutil::readFile(out);
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        const auto& [name, len] = kContigs[rng() % kContigs.size()];
        const uint32_t s = rng() % len, e = s + 1 + rng() % 30000;
        std::set<int32_t> want, got;
        for (const Rec& r : recs)
            if (r.chrom == name && static_cast<uint32_t>(r.pos) < e && static_cast<uint32_t>(r.end) > s) want.insert(r.pos);
        GenomeIndex::ContigIndex* ci = idx.getContigIndex(name.c_str());
        ASSERT_TRUE(ci);
        std::vector<GenomeIndex::Chunk> chunks;
        ci->query(s, e, chunks);
        for (const GenomeIndex::Chunk& c : chunks) {
            const std::string part = text.substr(static_cast<size_t>(c.begin), static_cast<size_t>(c.end - c.begin));
            size_t at = 0;
            while (at < part.size()) {
                const size_t nl = part.find('\n', at);
                const std::string l = part.substr(at, nl - at);
                at = nl + 1;
                const size_t t1 = l.find('\t');
                got.insert(std::stoi(l.substr(t1 + 1)) - 1);
            }
        }
        idx.releaseContigIndex(ci);
        for (int32_t p : want) EXPECT_TRUE(got.count(p)) << name << ":" << s << "-" << e << " misses " << p;
    }
}

// Pieces written by separate sharded runs, merged by path, equal the
// unsharded output; pieces with nothing in them still give the header.
TEST(VCFWriter, PiecesMergedByPath)
{
    const std::vector<Rec> recs = makeRecords(300, 21);
    TempDir d("vcfw");
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        SCOPED_TRACE(ext);
        const std::string whole = d.file(std::string("whole") + ext);
        writeOutput(whole, recs, Plan{20000}, d.path());
        // One piece per contig, plus an empty one in front.
        std::vector<std::string> pieces;
        for (int i = -1; i < static_cast<int>(kContigs.size()); ++i) {
            std::vector<Rec> mine;
            for (const Rec& r : recs)
                if (i >= 0 && r.chrom == kContigs[static_cast<size_t>(i)].first) mine.push_back(r);
            pieces.push_back(d.file("piece" + std::to_string(i + 1) + ext));
            writeOutput(pieces.back(), mine, Plan{20000, false, true}, d.path());
        }
        const std::string merged = d.file(std::string("merged") + ext);
        {
            VCFWriter w("merge");
            w.open(merged);
            for (const std::string& p : pieces) w.merge(p);
            w.close();
        }
        EXPECT_EQ(plainText(merged), plainText(whole));
        int st;
        EXPECT_EQ(run("bcftools view " + shq(merged) + " 2>&1 >/dev/null", &st), "");
        EXPECT_EQ(st, 0);

        const std::string emptyOnly = d.file(std::string("empty") + ext);
        {
            VCFWriter w("merge");
            w.open(emptyOnly);
            w.merge(pieces[0]);
            w.merge(pieces[0]);
            w.close();
        }
        const std::string header = plainText(pieces[0]);
        EXPECT_EQ(plainText(emptyOnly), header);
        EXPECT_NE(header.find("#CHROM"), std::string::npos);
    }
}

// Each failure gives its message and leaves no index beside the output.
TEST(VCFWriter, FailuresNameTheirCause)
{
    TempDir d("vcfw");
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { VCFWriter("t").open(d.file("missing/out.vcf.gz")); }),
              "Error: t: Failed to open output file " + d.file("missing/out.vcf.gz") + "\n");

    // A plain part cannot be block-copied into a compressed output.
    const std::string out = d.file("o.vcf.gz");
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(out);
                  VCFWriter plain("t");
                  plain.open(d.file("p.vcf"));
                  plain.startContig("c1");
                  (void)vcfPrintf(&plain, "c1\t5\t.\tA\t.\t.\t.\t.\n");
                  plain.indexRecord(4, 5);
                  VCFWriter::Result r;
                  plain.flush(r);
                  plain.close();
                  IOHandlePtr part(openIOHandle(d.file("p.vcf").c_str(), "r"));
                  w.merge(&r, part.get());
              }),
              "Error: t: Incompatible temp file format\n");
    EXPECT_FALSE(exists(out + ".tbi"));

    // A contig that comes back after another one.
    const std::string oo = d.file("order.vcf");
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(oo);
                  for (const char* contig : {"c1", "c2", "c1"}) {
                      std::unique_ptr<VCFWriter> c = w.clone();
                      c->open(d.file("part.vcf"));
                      c->startContig(contig);
                      (void)vcfPrintf(c.get(), "%s\t5\t.\tA\t.\t.\t.\t.\n", contig);
                      c->indexRecord(4, 5);
                      VCFWriter::Result r;
                      c->flush(r);
                      c->close();
                      w.mergeTempFile(&r, d.file("part.vcf"));
                  }
              }),
              "Error: t: Input file " + d.file("part.vcf") + " out of order\n");
    EXPECT_FALSE(exists(oo + ".idx"));

    // Pieces whose headers differ in more than the command line.
    std::vector<Rec> c1, c2;
    for (const Rec& r : makeRecords(20)) (r.chrom == "c1" ? c1 : c2).push_back(r);
    const std::string a = d.file("a.vcf"), b = d.file("b.vcf"), b2 = d.file("b2.vcf");
    writeOutput(a, c1, Plan{100000, false, true, "PelorathCommandLine.x=<1>"}, d.path());
    writeOutput(b, c2, Plan{100000, false, true, "PelorathCommandLine.x=<2>"}, d.path());
    writeOutput(b2, c2, Plan{100000, false, true, "other=1"}, d.path());
    const std::string m = d.file("m.vcf");
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(m);
                  w.merge(a);
                  w.merge(b);
                  w.close();
              }),
              "no error");
    EXPECT_TRUE(exists(m + ".idx"));
    const std::string whole = testutil::readFile(m);
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(m);
                  w.merge(a);
                  w.merge(b2);
              }),
              "Error: t: Inconsistent header in file " + b2 + "\n");
    // The failed run leaves the earlier output and its index as they were.
    EXPECT_TRUE(exists(m + ".idx"));
    EXPECT_EQ(testutil::readFile(m), whole);
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(m);
                  w.merge(a);
                  w.merge(b);
                  w.merge(a);
              }),
              "Error: t: Input file " + a + " out of order\n");
    EXPECT_EQ(message([&] {
                  VCFWriter w("t");
                  w.open(m);
                  w.merge(d.file("nothing.vcf"));
              }),
              "Error: t: Failed to load index for file " + d.file("nothing.vcf") + ": No such file or directory\n");
    // Only a clone writes into a part: the output itself asked is a fault of the program.
    EXPECT_THROW(VCFWriter("t").openPart(nullptr), InternalError);
}

// Pieces of one contig merged in the wrong order would give an unsorted
// output that the tools' index misreads: the piece that starts before the
// previous one's last record is refused, and neither the output nor its
// index appears (an earlier output stays as it was).
TEST(VCFWriter, PiecesOutOfOrderAreRefused)
{
    const std::vector<Rec> recs = makeRecords(300, 5);
    TempDir d("vcfw");
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        SCOPED_TRACE(ext);
        // c1 in two halves, then c2 and c3.
        std::vector<Rec> part[3];
        for (const Rec& r : recs) {
            const int k = r.chrom != "c1" ? 2 : r.pos < 200000 ? 0 : 1;
            part[k].push_back(r);
        }
        std::vector<std::string> pieces;
        for (int k = 0; k < 3; ++k) {
            pieces.push_back(d.file("piece" + std::to_string(k) + ext));
            writeOutput(pieces.back(), part[k], Plan{30000, false, true}, d.path());
        }
        auto merge = [&](const std::string& out, const std::vector<int>& order) {
            try {
                VCFWriter w("t");
                w.open(out);
                for (int k : order) w.merge(pieces[static_cast<size_t>(k)]);
                w.close();
            } catch (const RuntimeError& e) {
                return std::string(e.what());
            }
            return std::string();
        };
        const std::string good = d.file(std::string("good") + ext);
        ASSERT_EQ(merge(good, {0, 1, 2}), "");
        const std::string whole = d.file(std::string("whole") + ext);
        writeOutput(whole, recs, Plan{30000}, d.path());
        EXPECT_EQ(plainText(good), plainText(whole));
        const std::string before = plainText(good);
        const std::string index = good + (good.back() == 'z' ? ".tbi" : ".idx");
        ASSERT_TRUE(exists(index));
        struct Case {
            std::vector<int> order;
            int refused; // the piece named
        };
        const Case cases[] = {
            {{1, 0, 2}, 0}, // the first half of c1 after its second half
            {{0, 0, 1}, 0}, // the same piece twice
            {{0, 2, 1}, 1}, // c1 again after c2 and c3
            {{2, 0, 1}, 0}, // c1 after c3: against the header's contig order
        };
        for (const Case& c : cases) {
            const std::string fresh = d.file(std::string("fresh") + ext);
            EXPECT_EQ(merge(fresh, c.order), "Error: t: Input file " + pieces[static_cast<size_t>(c.refused)] +
                                                 " out of order\n");
            EXPECT_FALSE(exists(fresh));
            EXPECT_FALSE(exists(fresh + ".tbi"));
            EXPECT_FALSE(exists(fresh + ".idx"));
            EXPECT_NE(merge(good, c.order), "");
            EXPECT_EQ(plainText(good), before);
            EXPECT_TRUE(exists(index));
        }
    }
}

// "-" writes to standard output without an index; parts are named after
// "stdout" and the process id.
TEST(VCFWriter, StandardOutput)
{
    TempDir d("vcfw");
    const std::vector<Rec> recs = makeRecords(30, 2);
    testing::internal::CaptureStdout();
    {
        VCFWriter w("t");
        w.open("-");
        EXPECT_EQ(w.partBaseName(), "stdout" + std::to_string(::getpid()));
        VCFHeader h = makeHeader();
        w.writeHeader(h);
        std::unique_ptr<VCFWriter> c = w.clone();
        const std::string part = d.file(w.partBaseName());
        c->open(part);
        c->startContig("c1");
        for (const Rec& r : recs)
            if (r.chrom == "c1") writeRecord(*c, r, h.getSamples());
        VCFWriter::Result res;
        c->flush(res);
        c->close();
        w.mergeTempFile(&res, part);
        w.close();
    }
    const std::string got = testing::internal::GetCapturedStdout();
    std::vector<Rec> c1;
    for (const Rec& r : recs)
        if (r.chrom == "c1") c1.push_back(r);
    EXPECT_EQ(got, expectedText(c1));
    EXPECT_FALSE(exists("-.idx"));
}

// A writer dropped without close leaves nothing of its own: an earlier
// output and its index stay as they were, and no hidden file remains.
TEST(VCFWriter, AbandonedOutputLeavesEarlierFile)
{
    TempDir d("vcfw");
    const std::string out = d.file("o.vcf.gz");
    const std::vector<Rec> recs = makeRecords(20, 1);
    {
        VCFWriter w("t");
        w.open(out);
        VCFHeader h = makeHeader();
        w.writeHeader(h);
        for (const Rec& r : recs) writeRecord(w, r, h.getSamples());
        w.close();
    }
    const std::string before = run("bgzip -dc " + shq(out));
    ASSERT_NE(before.find("#CHROM"), std::string::npos);
    {
        VCFWriter w("t");
        w.open(out);
        VCFHeader h = makeHeader();
        w.writeHeader(h);
    }
    EXPECT_EQ(run("bgzip -dc " + shq(out)), before);
    EXPECT_TRUE(exists(out + ".tbi"));
    EXPECT_EQ(run("ls -A " + shq(d.path())), "o.vcf.gz\no.vcf.gz.tbi\n");
    {
        VCFWriter w("t");
        w.open(d.file("new.vcf.gz"));
    }
    EXPECT_FALSE(exists(d.file("new.vcf.gz")));
}

} // namespace
