// The split writer: site columns to the main output, sample columns to the
// group outputs, linked by RECID; rejoined they give the unsplit records.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFSplitWriter.h"

namespace {

using testutil::TempDir;

std::vector<std::string> splitOn(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    // getline yields nothing after a final separator, so that empty field is added back: "a,b,"
    // gives three items. An empty string still gives none.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::vector<std::string> dataLines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& l : splitOn(text, '\n'))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

VCFHeader header()
{
    VCFHeader h;
    h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addStdFormat("GT");
    h.addStdFormat("DP");
    h.addEntry("contig", "c1", {"length", "100000"});
    h.addEntry("contig", "c2", {"length", "100000"});
    // The group lists passed to open are 0-based indexes into this order, so {1, 3} selects B and
    // D.
    for (const char* s : {"A", "B", "C", "D"}) h.addSample(s);
    return h;
}

struct Part {
    std::string contig;
    std::vector<std::string> lines; // whole records, no newline
};

// Writes each part through a clone and merges it; returns the error text.
std::string runSplit(VCFSplitWriter& w, const std::vector<Part>& parts, const std::string& dir, bool truncate = false)
{
    try {
        int seq = 0;
        for (const Part& p : parts) {
            std::unique_ptr<VCFWriter> c = w.clone();
            const std::string path = dir + "/part" + std::to_string(seq++) + ".vcf";
            c->open(path);
            c->startContig(p.contig.c_str());
            for (const std::string& l : p.lines) {
                (void)vcfPrintf(c.get(), "%s\n", l.c_str());
                const std::vector<std::string> cols = splitOn(l, '\t');
                // POS is 1-based and indexRecord takes a 0-based half-open span: POS 10 with REF
                // AC becomes 9 to 11. An END in INFO is not passed on here, so a longer range in
                // the output index has to come from the record text.
                const uint32_t pos = static_cast<uint32_t>(std::stoi(cols[1]) - 1);
                c->indexRecord(pos, pos + static_cast<uint32_t>(cols[3].size()));
            }
            // No reference blocks: empty ones where the part's output begins.
            GVCFWriter::Result r;
            // Head and tail are both empty at the first record's start, which leaves the merge no
            // reference block to print. A part therefore needs at least one line.
            r.head.clearAt(std::stoi(splitOn(p.lines[0], '\t')[1]) - 1);
            r.tail.clearAt(r.head.start);
            c->flush(r);
            // The merge reads the part by its path, so the clone has to be closed first for its
            // buffered bytes to be in the file.
            c->close();
            if (truncate) std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
            w.mergeTempFile(&r, path);
        }
        // Closing stays inside the try because an output that cannot be finished may be reported
        // only here, and callers expect that text too.
        w.close();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

std::string record(const char* contig, int pos, const std::string& info, const std::string& samples = "")
{
    std::string s = std::string(contig) + "\t" + std::to_string(pos) + "\tid" + std::to_string(pos) + "\tAC\tA\t12.00\tPASS\t" +
                    info + "\tGT:DP";
    // A given samples string replaces all four columns. The default depths differ by sample, so a
    // column sent to the wrong group is noticed: POS 10 gives 10, 11, 12 and 13 for A to D.
    if (!samples.empty()) return s + "\t" + samples;
    for (int i = 0; i < 4; ++i) s += "\t0/" + std::to_string(i % 2) + ":" + std::to_string(pos % 97 + i);
    return s;
}

// Plain outputs, and compressed ones written on a pool.
class SplitOutputs : public ::testing::TestWithParam<bool> {};

TEST_P(SplitOutputs, RejoinedOutputsEqualTheRecords)
{
    const bool gz = GetParam();
    const std::string ext = gz ? ".vcf.gz" : ".vcf";
    TempDir d("split");
    // Declared before the writer, so the pool is still alive when the writer that uses it is
    // destroyed.
    testutil::WorkerPool workers(3);
    // Longer than the 64 KiB of text a BGZF block can hold, so in the compressed run the INFO
    // value in the main output and B's depth in g1 both cross block boundaries.
    const std::string big(70000, '7');
    std::vector<Part> parts = {
        {"c1", {record("c1", 10, "."), record("c1", 20, "DP=3;END=40"), record("c1", 30, "X=1")}},
        {"c1", {record("c1", 50, "."), record("c1", 60, "AA=" + big, "0/0:1\t0/1:" + big + "\t1/1:3\t./.:4")}},
        {"c2", {record("c2", 5, "END=9")}},
    };
    VCFSplitWriter w("split", VCFWriter::defaultParam());
    // The groups interleave the samples, so columns have to be picked by index; cutting the sample
    // columns in two halves would not pass.
    w.open(d.file("main" + ext), {{d.file("g1" + ext), {1, 3}}, {d.file("g2" + ext), {0, 2}}});
    VCFHeader h = header();
    w.writeHeader(h);
    if (gz) {
        EXPECT_GT(w.setThreadPool(&workers.pool), 0);
    }
    ASSERT_EQ(runSplit(w, parts, d.path()), "");
    auto read = [&](const std::string& name) {
        const std::string p = d.file(name + ext);
        return gz ? testutil::run("bgzip -dc " + testutil::shq(p)) : testutil::readFile(p);
    };

    const std::vector<std::string> main = dataLines(read("main"));
    const std::vector<std::string> g1 = dataLines(read("g1"));
    const std::vector<std::string> g2 = dataLines(read("g2"));
    EXPECT_NE(read("g1").find("\tFORMAT\tB\tD\n"), std::string::npos);
    EXPECT_NE(read("main").find("\tINFO\n"), std::string::npos);
    ASSERT_EQ(main.size(), 6u);
    ASSERT_EQ(g1.size(), 6u);
    ASSERT_EQ(g2.size(), 6u);
    // An INFO of "." is replaced by the RECID, while other values are kept behind it after a
    // semicolon.
    EXPECT_EQ(main[0], "c1\t10\tid10\tAC\tA\t12.00\tPASS\tRECID=0");
    EXPECT_EQ(main[2], "c1\t30\tid30\tAC\tA\t12.00\tPASS\tRECID=2;X=1");
    EXPECT_EQ(g1[0], "c1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:11\t0/1:13");

    std::vector<std::string> want;
    for (const Part& p : parts) want.insert(want.end(), p.lines.begin(), p.lines.end());
    for (size_t i = 0; i < main.size(); ++i) {
        std::vector<std::string> m = splitOn(main[i], '\t'), a = splitOn(g1[i], '\t'), b = splitOn(g2[i], '\t');
        ASSERT_EQ(m.size(), 8u);
        ASSERT_EQ(a.size(), 11u);
        ASSERT_EQ(b.size(), 11u);
        // The number runs on across parts and contigs: the c2 record, first in its own part, is
        // RECID=5.
        const std::string id = "RECID=" + std::to_string(i);
        EXPECT_EQ(a[7], id);
        EXPECT_EQ(b[7], id);
        // Undoes the RECID insertion: "RECID=2;X=1" loses its first 8 characters and gives "X=1",
        // and a bare RECID goes back to ".".
        std::string info = m[7] == id ? "." : m[7].substr(id.size() + 1);
        std::string joined;
        for (int k = 0; k < 7; ++k) joined += m[static_cast<size_t>(k)] + "\t";
        // g1 holds B and D and g2 holds A and C, so taking the two in turn from g2 and g1 restores
        // the order A, B, C, D.
        joined += info + "\t" + a[8] + "\t" + b[9] + "\t" + a[9] + "\t" + b[10] + "\t" + a[10];
        EXPECT_EQ(joined, want[i]);
    }

    // The index follows END where a record has one.
    if (gz) {
        // Only the END=40 record covers 36-38 (the tool reads END from the
        // line, which only the main output carries).
        EXPECT_EQ(testutil::run("tabix " + testutil::shq(d.file("main" + ext)) + " c1:36-38 2>&1 | cut -f 2"), "20\n");
        return;
    }
    LinearIndex idx(VCFWriter::defaultParam());
    ASSERT_TRUE(idx.loadIndices(d.file("g2.vcf").c_str()));
    GenomeIndex::ContigIndex* ci = idx.getContigIndex("c1");
    ASSERT_TRUE(ci);
    std::vector<GenomeIndex::Chunk> chunks;
    // Of the c1 records, only POS 20 with END=40 reaches 35 to 38; its REF alone would stop at 21.
    // The lines of g2 carry no END, so the span must have been taken from the whole record.
    EXPECT_TRUE(ci->query(35, 38, chunks));
    idx.releaseContigIndex(ci);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, SplitOutputs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

// Blocks the writer completes itself are split like records, so each
// output's lines match its own header.
TEST(VCFSplitWriter, CompletedBlocksAreSplitToo)
{
    TempDir d("split");
    VCFSplitWriter w("split", VCFWriter::defaultParam());
    w.open(d.file("main.vcf"), {{d.file("g1.vcf"), {1, 3}}, {d.file("g2.vcf"), {0, 2}}});
    VCFHeader h = header();
    w.writeHeader(h);
    std::unique_ptr<VCFWriter> c = w.clone();
    c->open(d.file("p.vcf"));
    c->startContig("c1");
    (void)vcfPrintf(c.get(), "%s\n", record("c1", 200, ".").c_str());
    c->indexRecord(199, 201);
    GVCFWriter::Result r;
    r.head.clearAt(99);
    r.head.end = 120;
    r.head.gqLow = 20;
    r.head.gqHigh = 30;
    // The per-base lists need one entry for each position of the block: 120 - 99 = 21.
    r.head.GQs.assign(21, 22);
    r.head.DPs.assign(21, 9);
    r.head.refBases.assign(21, 'G');
    r.head.minPL = {0, 22, 99};
    r.tail.clearAt(300);
    c->flush(r);
    c->close();
    w.mergeTempFile(&r, d.file("p.vcf"));
    w.close();
    const std::vector<std::string> main = dataLines(testutil::readFile(d.file("main.vcf")));
    const std::vector<std::string> g2 = dataLines(testutil::readFile(d.file("g2.vcf")));
    const std::vector<std::string> g1 = dataLines(testutil::readFile(d.file("g1.vcf")));
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0], "c1\t100\t.\tG\t<NON_REF>\t.\t.\tRECID=0;END=120");
    // The block's values belong to the first sample, A, which is in g2; the other three samples
    // get ./. so that the column count still fits the header. The block is printed before the
    // part's record and takes RECID 0.
    EXPECT_EQ(g2[0], "c1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP:GQ:MIN_DP:PL\t0/0:9:22:9:0,22,99\t./.");
    EXPECT_EQ(g1[0], "c1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP:GQ:MIN_DP:PL\t./.\t./.");
    EXPECT_EQ(main[1].substr(0, 7), "c1\t200\t");
    for (const auto& lines : {g1, g2})
        for (const std::string& l : lines) EXPECT_EQ(splitOn(l, '\t').size(), 11u) << l;
}

TEST(VCFSplitWriter, TruncatedPartIsReported)
{
    TempDir d("split");
    VCFSplitWriter w("split", VCFWriter::defaultParam());
    w.open(d.file("main.vcf"), {{d.file("g1.vcf"), {0, 1, 2, 3}}});
    VCFHeader h = header();
    w.writeHeader(h);
    testing::internal::CaptureStderr();
    // Losing 3 bytes turns the last sample of POS 20 from "0/1:23" and its newline into a bare
    // "0/1:", so the final line has no end.
    const std::string err = runSplit(w, {{"c1", {record("c1", 10, "."), record("c1", 20, ".")}}}, d.path(), true);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error: split: Error splitting output");
    EXPECT_EQ(printed, "Error: split: Failed to read from temp file, truncated\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("main.vcf.idx")));
}

// A group output that cannot be finished (a full device) takes the main
// output with it: none of the outputs appears, and no index.
TEST(VCFSplitWriter, OutputsAppearTogetherOrNotAtAll)
{
    TempDir d("split");
    VCFSplitWriter w("split", VCFWriter::defaultParam());
    // On Linux /dev/full can be opened but refuses writes for lack of space, so the failure comes
    // when data is written out, after all the outputs have been opened.
    w.open(d.file("main.vcf"), {{d.file("g1.vcf"), {0, 1}}, {"/dev/full", {2, 3}}});
    VCFHeader h = header();
    w.writeHeader(h);
    const std::string err = runSplit(w, {{"c1", {record("c1", 10, "."), record("c1", 20, ".")}}}, d.path());
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
    for (const char* name : {"main.vcf", "main.vcf.idx", "g1.vcf", "g1.vcf.idx"})
        EXPECT_FALSE(std::filesystem::exists(d.file(name))) << name;
}

} // namespace
