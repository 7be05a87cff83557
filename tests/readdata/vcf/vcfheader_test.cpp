// Header reading, writing, merging and sample naming; htslib-test's VCFs
// (Debian's htslib-test package) as real-world inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Checks VCFHeader through strings held in memory: this function serialises a header and expects
// the write to succeed, while readText parses text and reports both the result and how far the
// handle moved. Tests pair the two to show that what is written reads back unchanged, or fill a
// header by calls and compare its public samples, lines and entries. The last test instead opens
// files from disk and compares the header with a small parser of its own.
std::string written(VCFHeader& h)
{
    MallocIOHandle out;
    EXPECT_TRUE(h.write(&out));
    return std::string(out.data(), out.length());
}

// The position matters as much as the result, since a caller goes on to read data lines from the
// same handle.
struct ReadOutcome {
    bool ok;
    int64_t at; // handle position afterwards
};

ReadOutcome readText(VCFHeader& h, const std::string& text)
{
    MemoryIOHandle in(text.data(), text.size());
    const bool ok = h.read(&in);
    // Seeking by zero from the current position moves nothing and returns the offset reached.
    return {ok, in.seek(0, SEEK_CUR)};
}

// Ends at INFO with neither FORMAT nor a newline, so a test can add sample columns, leave them
// out, or end the text without a newline.
const std::string kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

TEST(VCFHeader, ReadStopsAtTheFirstDataLine)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> samples;
    };
    // Doubles as a search marker below: its offset in a case's text is where the handle must stand
    // after the read.
    const std::string data = "1\t5\t.\tA\t.\t.\t.\t.\n";
    const std::string fmt = "##fileformat=VCFv4.1\n";
    const Case cases[] = {
        {fmt + "##source=x\n" + kColumns + "\tFORMAT\tS1\tS2\n" + data, true, {"S1", "S2"}},
        {fmt + "##source=x\n" + kColumns + "\n" + data, false, {}},      // no FORMAT
        {"##source=x\n" + kColumns + "\tFORMAT\tS1\n" + data, false, {"S1"}}, // no fileformat
        {fmt + kColumns + "\tFORMAT\tA\tB", true, {"A", "B"}},          // no final newline
        {fmt + kColumns + "\tFORMAT\tA\r\n" + data, true, {"A"}},       // CRLF
    };
    for (const Case& c : cases) {
        VCFHeader h;
        const ReadOutcome r = readText(h, c.text);
        EXPECT_EQ(r.ok, c.ok) << c.text;
        // Samples are compared even when the read fails: the text without a fileformat line
        // returns false and still yields S1.
        EXPECT_EQ(h.samples, c.samples) << c.text;
        // The case without a final newline has no data line, so find gives npos and the whole text
        // must have been consumed.
        const size_t dataAt = c.text.find(data);
        EXPECT_EQ(r.at, static_cast<int64_t>(dataAt == std::string::npos ? c.text.size() : dataAt)) << c.text;
    }
}

TEST(VCFHeader, LongLinesAndNamesAreReadWhole)
{
    const std::string longValue(5000, 'v');
    // The long name sits between A and B, so a name cut at some buffer size would show up as a
    // shortened or extra sample.
    const std::string longSample(6000, 's');
    VCFHeader h;
    const ReadOutcome r = readText(h, "##fileformat=VCFv4.2\n##note=" + longValue + "\n##source=y\n" + kColumns +
                                          "\tFORMAT\tA\t" + longSample + "\tB\n");
    EXPECT_TRUE(r.ok);
    // Lines are stored without their leading "##", and fileformat is not among them.
    EXPECT_EQ(h.lines, (std::vector<std::string>{"note=" + longValue, "source=y"}));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"A", longSample, "B"}));
}

TEST(VCFHeader, StructuredLinesKeepQuotedCommas)
{
    // The description holds commas and escaped quotes, so splitting the line at every comma would
    // tear it apart.
    const std::string info = "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, raw, \\\"all\\\" reads\">";
    VCFHeader h;
    ASSERT_TRUE(readText(h, "##fileformat=VCFv4.2\n" + info + "\n" + kColumns + "\tFORMAT\tS\n").ok);
    const char *number, *type, *desc;
    ASSERT_TRUE(h.getInfoDef("DP", number, type, desc));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    // getInfoDef hands the description back raw, with its outer quotes and backslashes, unlike
    // Entry::value in the next test.
    EXPECT_STREQ(desc, "\"Depth, raw, \\\"all\\\" reads\"");
    // DP is defined under INFO alone. The failed FORMAT lookup must also reset number, which still
    // held "1" from the call above.
    EXPECT_FALSE(h.getFormatDef("DP", number, type, desc));
    EXPECT_EQ(number, nullptr);
    EXPECT_NE(written(h).find(info + "\n"), std::string::npos);
}

TEST(VCFHeader, QuotedValuesReadBackAsGiven)
{
    // Texts holding what quote escapes, each beside a value written bare.
    const std::string texts[] = {"plain words", "a\\tb", "say \"hi\", then go>", "ends with \\", "\\\"", ""};
    for (const std::string& text : texts) {
        VCFHeader h;
        // Attributes come as a flat list of key, value, key, value. addEntry takes values as they
        // are to be written, so the caller does the quoting.
        h.addEntry("X", "x", {"CommandLine", VCFHeader::quote(text), "Bare", "as-is"});
        VCFHeader back;
        // h has no samples, so the column line is added by hand; a read without FORMAT would
        // return false.
        ASSERT_TRUE(readText(back, written(h) + kColumns + "\tFORMAT\tS\n").ok) << text;
        size_t cursor = 0;
        const VCFHeader::Entry* e = back.getEntry("X", "x", cursor);
        ASSERT_NE(e, nullptr) << written(h);
        // value() strips the outer quotes and undoes the escapes, which makes it the inverse of
        // quote().
        EXPECT_EQ(e->value("CommandLine"), text) << written(h);
        EXPECT_EQ(e->value("Bare"), "as-is");
        EXPECT_EQ(e->value("Missing"), "");
    }
    // Five characters become nine: the backslash and the inner quote gain a backslash each, and
    // two quotes go around the whole.
    EXPECT_EQ(VCFHeader::quote("a\\t\"b"), "\"a\\\\t\\\"b\"");
}

TEST(VCFHeader, WriteOrder)
{
    VCFHeader h;
    h.addLine("source", "x");
    h.addLine("source", "y");
    h.addStdFormat("PL");
    h.addStdFormat("GT");
    h.addStdFormat("AD");
    h.addStdFormat("ZZ"); // not in the table
    h.addEntry("FILTER", "q20", {"Description", "\"b\""});
    h.addEntry("FILTER", "LowQual", {"Description", "\"a\""});
    // A second q20 replaces the first but keeps its place ahead of LowQual. The last key has no
    // value and is dropped.
    h.addEntry("FILTER", "q20", {"Description", "\"c\"", "Dangling"});
    h.addInfo("END", "1", "Integer", "\"End\"");
    Contig c1{"chr1", 0, 1000};
    h.setContigs({c1}, "hg38");
    h.addSample("S");
    // Structured lines come before the free ones although source was added first. FORMAT entries
    // are sorted by ID (PL, GT, AD become AD, GT, PL), while FILTER entries keep the order they
    // were added in.
    EXPECT_EQ(written(h),
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=q20,Description=\"c\">\n"
              "##FILTER=<ID=LowQual,Description=\"a\">\n"
              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in "
              "the order listed\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded "
              "to the closest integer\">\n"
              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
              "##contig=<ID=chr1,length=1000,assembly=hg38>\n"
              "##source=x\n##source=y\n" +
                  kColumns + "\tFORMAT\tS\n");
    // The cursor carries the search position between calls, so repeated keys are visited in turn
    // until null marks the end.
    size_t cursor = 0;
    EXPECT_STREQ(h.getLine("source", cursor), "x");
    EXPECT_STREQ(h.getLine("source", cursor), "y");
    EXPECT_EQ(h.getLine("source", cursor), nullptr);
    h.removeLine("source");
    EXPECT_TRUE(h.lines.empty());
    h.removeFormat("GT");
    // A null ID removes the whole kind, key included.
    h.removeEntry("FILTER", nullptr);
    EXPECT_EQ(h.entries.count("FILTER"), 0u);
    // AD and PL remain: GT was just removed, and the unknown ZZ added nothing.
    EXPECT_EQ(h.entries["FORMAT"].size(), 2u);
}

TEST(VCFHeader, UniqueSampleNames)
{
    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    };
    // Names are settled from left to right, so the first holder keeps its name. In the first row
    // the second A takes A:1, and the original A:1 that follows must become A:1:1. In the third
    // row A:1 is already taken, so the later A moves on to A:2.
    const Case cases[] = {
        {{"A", "B", "A", "A:1"}, {"A", "B", "A:1", "A:1:1"}, true},
        {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "B"}, {"A", "B"}, false},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(h.uniquifySamples(), c.repeated);
        EXPECT_EQ(h.samples, c.out);
        // Also guards the table itself against an expected row that holds a duplicate.
        EXPECT_EQ(std::set<std::string>(h.samples.begin(), h.samples.end()).size(), h.samples.size());
    }
}

TEST(VCFHeader, MergeAndContigs)
{
    VCFHeader a, b;
    a.addSample("Y");
    a.addLine("source", "x");
    b.addSample("X");
    b.addSample("Y");
    b.addLine("source", "x");
    b.addLine("source", "z");
    b.addInfo("DP", "1", "Integer", "\"d\"");
    std::vector<int> map;
    EXPECT_TRUE(a.merge(b, map));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"Y", "X", "Y"}));
    // map[i] is the column in a of b's sample i. The second Y gets a column of its own rather than
    // being joined to the first; making names unique is left to uniquifySamples.
    EXPECT_EQ(map, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.lines, (std::vector<std::string>{"source=x", "source=z"}));
    EXPECT_EQ(a.entries["INFO"].size(), 1u);

    VCFHeader m;
    m.addEntry("contig", "chrM", {"length", "16569"});
    EXPECT_FALSE(a.merge(m, map));

    VCFHeader c;
    ASSERT_TRUE(readText(c, "##fileformat=VCFv4.2\n##contig=<ID=1,length=10,assembly=b37>\n##contig=<ID=2>\n"
                            "##contig=<ID=3,length=30>\n" +
                                kColumns + "\tFORMAT\tS\n")
                    .ok);
    auto groups = c.getContigs();
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups["b37"].size(), 1u);
    EXPECT_EQ(groups["b37"][0].length, 10u);
    ASSERT_EQ(groups[""].size(), 2u);
    EXPECT_STREQ(groups[""][0].name, "2");
    // A contig without a length reads back as -1 once cast to signed. Contigs without an assembly
    // share the group under the empty key, in header order.
    EXPECT_EQ(static_cast<int32_t>(groups[""][0].length), -1);
    EXPECT_EQ(groups[""][1].length, 30u);
}

// Every VCF of htslib-test keeps its "##" lines (fileformat aside) and its
// samples through a read and a write.
TEST(VCFHeader, HtslibTestFilesRoundTrip)
{
    const std::string dir = "/usr/share/htslib-test/test";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "htslib-test is not installed";
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (p.size() < 4 || p.compare(p.size() - 4, 4, ".vcf") != 0) continue;
        const std::string text = testutil::readFile(p);
        // A set, because write regroups the lines and their order may differ from the file's.
        std::set<std::string> want;
        std::vector<std::string> samples;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l) && !l.empty() && l[0] == '#';) {
            if (l.compare(0, 2, "##") == 0 && l.compare(0, 13, "##fileformat=") != 0) want.insert(l);
            if (l.compare(0, 6, "#CHROM") == 0) {
                std::istringstream cols(l);
                std::string col;
                // Columns 0 to 8 are the fixed ones, CHROM to FORMAT, so sample names start at
                // index 9.
                for (int i = 0; std::getline(cols, col, '\t'); ++i)
                    if (i >= 9) samples.push_back(col);
            }
        }
        SCOPED_TRACE(p);
        ++files;
        VCFHeader h;
        IOHandlePtr io(openIOHandle(p.c_str(), "r"));
        ASSERT_TRUE(io);
        (void)h.read(io.get());
        EXPECT_EQ(h.samples, samples);
        std::set<std::string> got;
        std::istringstream back(written(h));
        for (std::string l; std::getline(back, l);)
            if (l.compare(0, 2, "##") == 0 && l.compare(0, 13, "##fileformat=") != 0) got.insert(l);
        EXPECT_EQ(got, want);
    }
    // Keeps the test from passing on a directory that holds hardly any VCFs.
    EXPECT_GT(files, 10);
}

} // namespace
