// The GVCF writer: reference blocks cut by shard and piece edges are joined
// back, so the output equals one written without shards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    return x ^ (x >> 16);
}

const std::vector<std::pair<std::string, int32_t>> kContigs = {{"g1", 90000}, {"g2", 40000}};

char baseAt(const std::string& contig, int32_t p) { return "ACGT"[mix(static_cast<uint32_t>(p) * 31 + contig[1]) % 4]; }
bool isVariant(int32_t p) { return mix(static_cast<uint32_t>(p)) % 211 == 0; }
int32_t gqAt(int32_t p) { return static_cast<int32_t>(mix(static_cast<uint32_t>(p / 57)) % 70); }

// What an engine emits over a stretch of a contig: reference blocks (GQ
// bands of 10) and variant records.
struct Variant {
    int32_t pos;
};
using Item = std::variant<GQBlock, Variant>;

std::vector<Item> walk(const std::string& contig, int32_t from, int32_t to)
{
    std::vector<Item> items;
    GQBlock cur;
    cur.clearAt(from);
    auto close = [&] {
        if (!cur.empty()) items.emplace_back(cur);
    };
    for (int32_t p = from; p < to; ++p) {
        if (isVariant(p)) {
            close();
            items.emplace_back(Variant{p});
            cur.clearAt(p + 1);
            continue;
        }
        const int32_t gq = gqAt(p), low = gq / 10 * 10;
        if (cur.empty() || cur.gqLow != low) {
            close();
            cur.clearAt(p);
            cur.gqLow = low;
            cur.gqHigh = low + 10;
            cur.minPL = {0, gq, 3 * gq + 7};
        }
        cur.end = p + 1;
        cur.GQs.push_back(gq);
        cur.DPs.push_back(20 + static_cast<int32_t>(mix(static_cast<uint32_t>(p) + 5) % 9));
        cur.refBases += baseAt(contig, p);
        cur.minPL[1] = std::min(cur.minPL[1], gq);
        cur.minPL[2] = std::min(cur.minPL[2], 3 * gq + 7);
    }
    close();
    return items;
}

void writeItem(IOHandle* out, const std::string& contig, Item item)
{
    static const std::vector<std::string> kSamples{"samples"};
    if (auto* b = std::get_if<GQBlock>(&item)) {
        VCFRecord r(*b, contig, "samples");
        r.write(out, kSamples);
        return;
    }
    const int32_t p = std::get<Variant>(item).pos;
    static const char kBases[] = "ACGT";
    const char* ref = &kBases[std::string("ACGT").find(baseAt(contig, p))];
    VCFRecord r;
    r.chrom = contig;
    r.pos = p;
    r.ref = VcfAllele{ref, 1};
    r.alts = {VcfAllele{*ref == 'A' ? "C" : "A", 1}, nonRefAllele};
    r.qual = 50;
    r.addFormat("samples", "GT", "%s", "0/1");
    r.addFormat("samples", "DP", 30);
    r.write(out, kSamples);
}

VCFHeader gvcfHeader()
{
    VCFHeader h;
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addStdFormat("GT");
    h.addStdFormat("DP");
    h.addStdFormat("GQ");
    h.addStdFormat("PL");
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP\"");
    h.addEntry("ALT", "NON_REF", {"Description", "\"Any other allele\""});
    for (const auto& [name, len] : kContigs) h.addEntry("contig", name, {"length", std::to_string(len)});
    h.addSample("S1");
    return h;
}

// Everything printed in order, no shards.
std::string truth()
{
    MallocIOHandle out;
    VCFHeader h = gvcfHeader();
    EXPECT_TRUE(h.write(&out));
    for (const auto& [name, len] : kContigs)
        for (const Item& it : walk(name, 0, len)) writeItem(&out, name, it);
    return std::string(out.data(), out.length());
}

struct Region {
    std::string contig;
    int32_t from, to;
};

// A run over regions cut in shards: each engine holds back its first and
// last block when nothing precedes or follows them in the shard.
void runShards(GVCFWriter& w, const std::vector<Region>& regions, int32_t shard, const std::string& tmp)
{
    int seq = 0;
    for (const Region& r : regions) {
        for (int32_t s = r.from; s < r.to; s += shard) {
            const int32_t e = std::min(r.to, s + shard);
            std::vector<Item> items = walk(r.contig, s, e);
            GVCFWriter::Result res;
            res.head.clearAt(s);
            res.tail.clearAt(e);
            size_t first = 0, last = items.size();
            if (!items.empty() && std::holds_alternative<GQBlock>(items.front())) {
                res.head = std::get<GQBlock>(items.front());
                first = 1;
            }
            if (last > first && std::holds_alternative<GQBlock>(items.back())) {
                res.tail = std::get<GQBlock>(items.back());
                --last;
            }
            std::unique_ptr<VCFWriter> c = w.clone();
            const std::string part = tmp + "/p" + std::to_string(seq++) + (w.outputPath().back() == 'z' ? ".vcf.gz" : ".vcf");
            c->open(part);
            c->startContig(r.contig.c_str());
            for (size_t i = first; i < last; ++i) {
                writeItem(c->output(), r.contig, items[i]);
                if (auto* b = std::get_if<GQBlock>(&items[i]))
                    c->indexRecord(static_cast<uint32_t>(b->start), static_cast<uint32_t>(b->end));
                else
                    c->indexRecord(static_cast<uint32_t>(std::get<Variant>(items[i]).pos),
                                   static_cast<uint32_t>(std::get<Variant>(items[i]).pos + 1));
            }
            c->flush(res);
            c->close();
            w.mergeTempFile(&res, part);
            std::remove(part.c_str());
        }
    }
}

GenomeIndex::Param gvcfParam(bool sharded)
{
    GenomeIndex::Param p = VCFWriter::defaultParam();
    p.coarse = true;
    p.noOptimize = sharded;
    return p;
}

std::vector<Region> wholeGenome()
{
    std::vector<Region> r;
    for (const auto& [name, len] : kContigs) r.push_back({name, 0, len});
    return r;
}

void writeRun(const std::string& path, const std::vector<Region>& regions, int32_t shard, bool sharded,
              const std::string& tmp, thread_coop* pool = nullptr)
{
    GVCFWriter w("gvcf", gvcfParam(sharded));
    w.open(path);
    VCFHeader h = gvcfHeader();
    w.writeHeader(h);
    if (pool) (void)w.setThreadPool(pool);
    runShards(w, regions, shard, tmp);
    w.close();
}

// Writes record lines of g1 as one part of w (each indexed from its POS to its
// END, or its POS without one) with the given head and tail blocks, and
// merges the part.
void mergeTextPart(GVCFWriter& w, const std::string& part, GQBlock head, const std::string& lines, GQBlock tail)
{
    std::unique_ptr<VCFWriter> c = w.clone();
    c->open(part);
    c->startContig("g1");
    (void)c->output()->write(lines.data(), lines.size());
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        const int32_t pos = std::stoi(lines.substr(lines.find('\t', at) + 1));
        const size_t end = lines.find("END=", at);
        const int32_t last = end < lines.find('\n', at) ? std::stoi(lines.substr(end + 4)) : pos;
        c->indexRecord(static_cast<uint32_t>(pos - 1), static_cast<uint32_t>(last));
    }
    GVCFWriter::Result res;
    res.head = std::move(head);
    res.tail = std::move(tail);
    c->flush(res);
    c->close();
    w.mergeTempFile(&res, part);
}

std::string plainText(const std::string& path)
{
    return path.back() == 'z' ? run("bgzip -dc " + shq(path)) : testutil::readFile(path);
}

TEST(GVCFWriter, BlocksJoinAcrossShardEdges)
{
    const std::string want = truth();
    TempDir d("gvcf");
    testutil::WorkerPool workers(3);
    for (const char* ext : {".g.vcf", ".g.vcf.gz"}) {
        for (int32_t shard : {1000000, 5000, 777, 60}) {
            SCOPED_TRACE(std::string(ext) + " " + std::to_string(shard));
            const std::string out = d.file('o' + std::to_string(shard) + ext);
            writeRun(out, wholeGenome(), shard, false, d.path(), shard == 777 ? &workers.pool : nullptr);
            EXPECT_EQ(plainText(out), want);
            int st;
            EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
            EXPECT_EQ(st, 0);
        }
    }
}

// Pieces of a sharded run carry their edge blocks as "#FGQB" lines; merged
// by path they give the unsharded output.
TEST(GVCFWriter, PiecesJoinThroughBlockLines)
{
    const std::string want = truth();
    TempDir d("gvcf");
    for (const char* ext : {".g.vcf", ".g.vcf.gz"}) {
        SCOPED_TRACE(ext);
        const std::vector<std::vector<Region>> split = {
            {{"g1", 0, 30011}},
            {{"g1", 30011, 90000}, {"g2", 0, 17000}},
            {{"g2", 17000, 40000}},
        };
        std::vector<std::string> pieces;
        for (size_t i = 0; i < split.size(); ++i) {
            pieces.push_back(d.file("piece" + std::to_string(i) + ext));
            writeRun(pieces.back(), split[i], 4000, true, d.path());
        }
        EXPECT_NE(plainText(pieces[1]).find("\n#FGQB\t"), std::string::npos);
        const std::string merged = d.file(std::string("merged") + ext);
        GVCFWriter w("gvcf", gvcfParam(false));
        w.open(merged);
        for (const std::string& p : pieces) w.merge(p);
        w.close();
        EXPECT_EQ(plainText(merged), want);

        // A piece again after a later contig.
        GVCFWriter again("gvcf", gvcfParam(false));
        again.open(d.file(std::string("again") + ext));
        again.merge(pieces[0]);
        again.merge(pieces[2]);
        try {
            again.merge(pieces[1]);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: gvcf: Input file " + pieces[1] + " out of order\n");
        }
    }
}

// Blocks joined across shard and piece edges are counted once in the
// index, as the tools count the output's records.
TEST(GVCFWriter, IndexCountsAsTheToolsIndexDoes)
{
    TempDir d("gvcf");
    const std::string sharded = d.file("shards.g.vcf.gz");
    writeRun(sharded, wholeGenome(), 777, false, d.path());
    std::vector<std::string> pieces;
    for (const std::vector<Region>& piece :
         {std::vector<Region>{{"g1", 0, 30011}}, std::vector<Region>{{"g1", 30011, 90000}, {"g2", 0, 17000}},
          std::vector<Region>{{"g2", 17000, 40000}}}) {
        pieces.push_back(d.file("piece" + std::to_string(pieces.size()) + ".g.vcf.gz"));
        writeRun(pieces.back(), piece, 4000, true, d.path());
    }
    const std::string merged = d.file("merged.g.vcf.gz");
    {
        GVCFWriter w("gvcf", gvcfParam(false));
        w.open(merged);
        for (const std::string& p : pieces) w.merge(p);
        w.close();
    }
    const std::string onlyG2 = d.file("g2.g.vcf.gz");
    writeRun(onlyG2, {{"g2", 0, 40000}}, 5000, false, d.path());
    for (const std::string& out : {sharded, pieces[1], merged, onlyG2}) {
        SCOPED_TRACE(out);
        const testutil::IndexCounts counts = testutil::tabixIndexCounts(out);
        EXPECT_EQ(counts.ours, counts.theirs);
    }
}

// Pieces of one contig in the wrong order: refused, no output, no index.
TEST(GVCFWriter, PiecesOfOneContigOutOfOrder)
{
    TempDir d("gvcf");
    for (const char* ext : {".g.vcf", ".g.vcf.gz"}) {
        SCOPED_TRACE(ext);
        const std::vector<std::vector<Region>> split = {{{"g1", 0, 30011}}, {{"g1", 30011, 90000}}, {{"g2", 0, 40000}}};
        std::vector<std::string> pieces;
        for (size_t i = 0; i < split.size(); ++i) {
            pieces.push_back(d.file("half" + std::to_string(i) + ext));
            writeRun(pieces.back(), split[i], 7000, true, d.path());
        }
        const std::string out = d.file(std::string("m") + ext);
        for (const std::vector<int>& order :
             {std::vector<int>{1, 0, 2}, std::vector<int>{0, 0, 1, 2}, std::vector<int>{2, 0, 1}}) {
            try {
                GVCFWriter w("gvcf", gvcfParam(false));
                w.open(out);
                for (int k : order) w.merge(pieces[static_cast<size_t>(k)]);
                w.close();
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), "Error: gvcf: Input file " + pieces[0] + " out of order\n");
            }
            for (const char* suffix : {"", ".tbi", ".idx"}) EXPECT_FALSE(exists(out + suffix)) << suffix;
        }
        GVCFWriter w("gvcf", gvcfParam(false));
        w.open(out);
        for (const std::string& p : pieces) w.merge(p);
        w.close();
        EXPECT_EQ(plainText(out), truth());
    }
}

TEST(GVCFWriter, CorruptBlockLineIsRefused)
{
    TempDir d("gvcf");
    const std::string piece = d.file("p.g.vcf");
    writeRun(piece, {{"g2", 0, 40000}}, 5000, true, d.path());
    std::string text = testutil::readFile(piece);
    const size_t at = text.rfind("#FGQB\t");
    ASSERT_NE(at, std::string::npos);
    // The same length, so the index still fits: a letter among the depths.
    size_t field = at;
    for (int i = 0; i < 7; ++i) field = text.find('\t', field) + 1;
    ASSERT_NE(text[field], '\t') << text.substr(at, 80);
    text[field] = 'z';
    testutil::writeFile(piece, text);
    GVCFWriter w("gvcf", gvcfParam(false));
    w.open(d.file("m.g.vcf"));
    try {
        w.merge(piece);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: gvcf: Invalid FGQB line format in file " + piece + "\n");
    }
    EXPECT_FALSE(exists(d.file("m.g.vcf.idx")));
}

TEST(GVCFWriter, MergeBlockCases)
{
    auto block = [](int32_t s, int32_t e, int32_t low) {
        GQBlock b;
        b.start = s;
        b.end = e;
        b.gqLow = low;
        b.gqHigh = low + 10;
        b.minPL = {0, low + 5, 90};
        for (int32_t p = s; p < e; ++p) {
            b.GQs.push_back(low + p % 3);
            b.DPs.push_back(p);
            b.refBases += "ACGT"[p % 4];
        }
        return b;
    };
    struct Case {
        GQBlock p, x;
        bool complete;
        int32_t ps, pe; // pending afterwards
    };
    Case cases[] = {
        {block(100, 200, 20), block(50, 100, 20), false, 100, 200},  // x ends at p's start: dropped
        {block(100, 200, 20), block(50, 150, 20), false, 100, 150},  // x ends inside p: p cut back
        {block(100, 200, 20), block(201, 300, 20), true, 201, 300},  // gap
        {block(100, 200, 20), block(200, 300, 20), false, 100, 300}, // touching, same band: joined
        {block(100, 200, 20), block(150, 300, 20), false, 100, 300}, // overlapping, same band
        {block(100, 200, 20), block(150, 300, 30), true, 200, 300},  // other band: x trimmed
        {block(100, 200, 20), block(250, 240, 30), true, 250, 250},  // end before start: empty at start
    };
    for (Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x.start) + "-" + std::to_string(c.x.end));
        const GQBlock x0 = c.x;
        const bool complete = mergeGQBlock(c.p, c.x);
        EXPECT_EQ(complete, c.complete);
        const GQBlock& pending = complete ? c.x : c.p;
        EXPECT_EQ(pending.start, c.ps);
        EXPECT_EQ(pending.end, c.pe);
        EXPECT_EQ(pending.GQs.size(), static_cast<size_t>(c.pe - c.ps));
        EXPECT_EQ(pending.refBases.size(), static_cast<size_t>(c.pe - c.ps));
        if (!complete && c.pe == 300) {
            // Joined lists continue with x's values from p's old end.
            EXPECT_EQ(pending.DPs.back(), x0.DPs.back());
            EXPECT_EQ(pending.DPs[150], 250);
        }
    }
    GQBlock p = block(100, 200, 20), x = block(200, 300, 20);
    x.minPL = {0, 3};
    try {
        mergeGQBlock(p, x, "gvcf", "f.vcf");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: gvcf: Reference blocks of different ploidy meet at 201 in f.vcf\n");
    }
}

// A part whose first record lies inside the pending block cuts the block
// back; a block rebuilt from a part's block record prints the reference
// base when the writer has the reference, else N.
TEST(GVCFWriter, PartStartInsidePendingBlock)
{
    TempDir d("gvcf");
    const std::string fa = d.file("ref.fa");
    std::string seq;
    for (int32_t p = 0; p < 1000; ++p) seq += baseAt("g1", p);
    testutil::writeFile(fa, ">g1\n" + seq + "\n");
    testutil::writeFile(fa + ".fai", "g1\t1000\t4\t1000\t1001\n");
    for (bool withRef : {false, true}) {
        SCOPED_TRACE(withRef);
        FAHandle ref(fa.c_str());
        const std::string out = d.file(std::string("o") + (withRef ? "r" : "") + ".g.vcf");
        GVCFWriter w("gvcf", gvcfParam(false));
        w.open(out);
        if (withRef) w.setReference(&ref);
        VCFHeader h = gvcfHeader();
        w.writeHeader(h);

        auto mergePart = [&](int32_t headStart, const std::string& lines, GQBlock tail) {
            std::unique_ptr<VCFWriter> c = w.clone();
            const std::string part = d.file("part.g.vcf");
            c->open(part);
            c->startContig("g1");
            (void)c->output()->write(lines.data(), lines.size());
            size_t at = 0;
            while (at < lines.size()) {
                const size_t nl = lines.find('\n', at);
                const int32_t pos = std::stoi(lines.substr(lines.find('\t', at) + 1));
                (void)c->output()->seek(0, SEEK_CUR);
                c->indexRecord(static_cast<uint32_t>(pos - 1), static_cast<uint32_t>(pos));
                at = nl + 1;
            }
            GVCFWriter::Result res;
            res.head.clearAt(headStart);
            res.tail = std::move(tail);
            c->flush(res);
            c->close();
            w.mergeTempFile(&res, part);
        };
        // Shard 1 leaves a pending block [10, 60) (its tail).
        GQBlock t1;
        t1.clearAt(10);
        t1.gqLow = 20;
        t1.gqHigh = 30;
        t1.end = 60;
        t1.GQs.assign(50, 25);
        t1.DPs.assign(50, 8);
        t1.refBases = seq.substr(10, 50);
        t1.minPL = {0, 25, 80};
        mergePart(0, "", t1);
        // Shard 2 begins with a variant at 41 (0-based 40), inside it: the
        // block is cut back to end there.
        GQBlock none;
        none.clearAt(200);
        mergePart(40, "g1\t41\t.\t" + seq.substr(40, 1) + "\tT\t50.00\t.\t.\tGT\t0/1\n", none);
        // Shard 3 begins with a block record while nothing is pending: the
        // block is rebuilt from the record.
        GQBlock end;
        end.clearAt(400);
        mergePart(0, "g1\t251\t.\tN\t<NON_REF>\t.\t.\tEND=300\tGT:DP:GQ:MIN_DP:PL\t0/0:30:45:30:0,45,450\n", end);
        w.close();
        const std::string text = testutil::readFile(out);
        EXPECT_NE(text.find("g1\t11\t.\t" + seq.substr(10, 1) + "\t<NON_REF>\t.\t.\tEND=40\t"), std::string::npos)
            << text;
        EXPECT_LT(text.find("END=40"), text.find("g1\t41\t"));
        const std::string base = withRef ? seq.substr(200, 1) : "N";
        EXPECT_NE(text.find("g1\t41\t"), std::string::npos);
        EXPECT_NE(text.find("g1\t201\t.\t" + base + "\t<NON_REF>\t.\t.\tEND=300\tGT:DP:GQ:MIN_DP:PL\t0/0:30:45:30:0,45,450\n"),
                  std::string::npos)
            << text;
    }
}

// A shard ends with a deletion whose span reaches into the next shard; the
// next shard's first record, a variant, starts inside that span: it is
// kept, and so is what follows it.
TEST(GVCFWriter, RecordsInsideTheLastRecordOfThePreviousPart)
{
    TempDir d("gvcf_span");
    const std::string out = d.file("o.g.vcf");
    GVCFWriter w("gvcf", gvcfParam(false));
    w.open(out);
    VCFHeader h = gvcfHeader();
    w.writeHeader(h);
    auto mergePart = [&](GQBlock head, const std::string& lines, GQBlock tail) {
        mergeTextPart(w, d.file("part.g.vcf"), std::move(head), lines, std::move(tail));
    };
    GQBlock head, behind;
    head.clearAt(90);
    behind.clearAt(105); // behind the deletion at 0-based 98..104
    behind.end = 98;
    mergePart(head, "g1\t99\t.\tAGGGGGG\tA\t50.00\t.\t.\tGT\t0/1\n", behind);
    GQBlock next;
    next.clearAt(102);
    GQBlock tail;
    tail.clearAt(200);
    mergePart(next,
              "g1\t103\t.\tG\tT\t40.00\t.\t.\tGT\t0/1\n"
              "g1\t104\t.\tG\t<NON_REF>\t.\t.\tEND=120\tGT:DP:GQ:MIN_DP:PL\t0/0:30:45:30:0,45,450\n",
              tail);
    w.close();
    const std::string text = testutil::readFile(out);
    EXPECT_NE(text.find("g1\t99\t.\tAGGGGGG\tA\t"), std::string::npos) << text;
    EXPECT_NE(text.find("g1\t103\t.\tG\tT\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\t<NON_REF>\t.\t.\tEND=120\t"), std::string::npos) << text;
}

// Parts that overlap (a shard whose blocks reach past its end): the next
// part's variant record inside or before the pending block is kept, and the
// pending block ends where the record starts.
TEST(GVCFWriter, VariantRecordWinsOverThePendingBlock)
{
    TempDir d("gvcf_wins");
    auto block = [](int32_t s, int32_t e, int32_t gq) {
        GQBlock b;
        b.clearAt(s);
        b.end = e;
        b.gqLow = gq / 10 * 10;
        b.gqHigh = b.gqLow + 10;
        b.GQs.assign(static_cast<size_t>(e - s), gq);
        b.DPs.assign(static_cast<size_t>(e - s), 12);
        b.refBases.assign(static_cast<size_t>(e - s), 'A');
        b.minPL = {0, gq, 90};
        return b;
    };
    struct Case {
        int32_t pendingStart; // the first part's tail block [pendingStart, 100)
        int32_t variant;      // 0-based position of the next part's first record
        std::string blockEnd; // END of the block printed before the variant, or "" for none
    };
    const Case cases[] = {
        {50, 45, ""},   // before the pending block: the block is emptied
        {50, 50, ""},   // at its start
        {50, 70, "70"}, // inside it: cut back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const std::string out = d.file("o.g.vcf");
        GVCFWriter w("gvcf", gvcfParam(false));
        w.open(out);
        VCFHeader h = gvcfHeader();
        w.writeHeader(h);
        auto mergePart = [&](GQBlock head, const std::string& lines, GQBlock tail) {
            mergeTextPart(w, d.file("part.g.vcf"), std::move(head), lines, std::move(tail));
        };
        // The first part: a block record [10, pendingStart) and its tail.
        GQBlock none;
        none.clearAt(10);
        mergePart(none,
                  "g1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=" + std::to_string(c.pendingStart) +
                      "\tGT:DP:GQ:MIN_DP:PL\t0/0:12:5:12:0,5,90\n",
                  block(c.pendingStart, 100, 45));
        GQBlock head, tail;
        head.clearAt(c.variant);
        tail = block(c.variant + 1, 200, 45);
        mergePart(head, "g1\t" + std::to_string(c.variant + 1) + "\t.\tA\tC\t135.77\t.\t.\tGT\t0/1\n", tail);
        w.close();
        const std::string text = testutil::readFile(out);
        EXPECT_NE(text.find("g1\t" + std::to_string(c.variant + 1) + "\t.\tA\tC\t135.77\t"), std::string::npos)
            << text;
        if (!c.blockEnd.empty())
            EXPECT_NE(text.find('\t' + std::to_string(c.pendingStart + 1) + "\t.\tA\t<NON_REF>\t.\t.\tEND=" + c.blockEnd + "\t"),
                      std::string::npos)
                << text;
        else
            EXPECT_EQ(text.find("END=100\t"), std::string::npos) << text;
    }
}

} // namespace
