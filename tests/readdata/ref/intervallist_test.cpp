#include "readdata/ref/IntervalList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

// contig:start-end (0-based half-open) of every entry, contig by contig.
std::string dump(const IntervalList& l, bool names = false)
{
    std::string out;
    for (const auto& v : l.intervals)
        for (const auto& e : v) {
            out += std::string(e.contig) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end);
            if (names) out += (e.negativeStrand ? "/-" : "") + std::string("/") + e.name;
            out += " ";
        }
    return out;
}

// Loads text written to a file of the given name; returns stderr.
std::string loadText(IntervalList& l, const TempDir& dir, const std::string& name, const std::string& text,
                     bool expectOk)
{
    std::string path = dir.file(name);
    writeFile(path, text);
    testing::internal::CaptureStderr();
    bool ok = l.load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, expectOk) << name << ": " << err;
    return err;
}

TEST(IntervalList, EveryFileKindLoadsTheSameIntervals)
{
    TempDir dir;
    const std::string vcfRef(50, 'A');
    struct Kind {
        const char* name;
        std::string text;
        int format;
    } kinds[] = {
        {"t.bed", "track name=x\n# comment\nchr1\t99\t200\tA\nchr2 0   50\n\nchr1\t299\t300\n", IntervalList::kBed},
        {"t.interval_list",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n# c\nchr1\t100\t200\t+\tA\nchr2\t1\t50\t-\tB\n"
         "chr1\t300\t300\t+\tC\n",
         IntervalList::kPicard},
        {"t.vcf",
         "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2>\n#CHROM\tPOS\tID\tREF\tALT\n"
         "chr1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=200\nchr2\t1\t.\t" + vcfRef +
             "\tA\t.\t.\tXEND=7\nchr1\t300\t.\tC\tT\n",
         IntervalList::kVcf},
        {"t.list", "# regions\nchr1:100-200\nchr2:1-50 trailing words\n\nchr1:300\n", IntervalList::kRegionFile},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        IntervalList l;
        loadText(l, dir, k.name, k.text, true);
        EXPECT_EQ(dump(l), "chr1:99-200 chr1:299-300 chr2:0-50 ");
        EXPECT_EQ(l.format, k.format);
        EXPECT_EQ(l.count, 3u);
    }
    // Region strings on the command line give the same list.
    IntervalList cmd;
    ASSERT_TRUE(cmd.parse("chr1:100-200,chr2:1-50,chr1:300"));
    EXPECT_EQ(dump(cmd), "chr1:99-200 chr1:299-300 chr2:0-50 ");
    EXPECT_EQ(cmd.format, 0);

    // A bgzipped file is read through BGZF.
    if (testutil::haveTool("bgzip")) {
        writeFile(dir.file("z.bed"), "chr1\t99\t200\nchr2\t0\t50\nchr1\t299\t300\n");
        ASSERT_EQ(std::system(("bgzip -f " + dir.file("z.bed")).c_str()), 0);
        IntervalList z;
        ASSERT_TRUE(z.load(dir.file("z.bed.gz").c_str()));
        EXPECT_EQ(dump(z), "chr1:99-200 chr1:299-300 chr2:0-50 ");
    }
}

TEST(IntervalList, ReaderDetailsAndMessages)
{
    TempDir dir;
    struct Case {
        const char* text;
        bool ok;
        const char* entries; // dump with names
        const char* err;
    } cases[] = {
        {"", true, "", ""},
        {"# only comments\n@CO\tx\n\n", true, "", ""},
        // BED coordinates are decimal, whatever the leading zeros.
        {"chr1\t010\t020\tn\n", true, "chr1:10-20/n ", ""},
        {"chr1\t5\t5\n", true, "chr1:5-5/ ", ""},
        // Without @HD a Picard body reads as BED.
        {"chr1\t100\t200\t+\tA\n", true, "chr1:100-200/+ ", ""},
        // Two columns make a region-string file, but a number second is a
        // BED line without its end: never the whole contig.
        {"chr1\t1\n", false, "", "BED line with fewer than three columns at line 1\nFailed to load intervals from file %s\n"},
        {"chr1:5-9\tnote\n", true, "chr1:4-9/ ", ""},
        {":1-5\n", false, "", "Failed to parse interval string :1-5 at line 1\nFailed to load intervals from file %s\n"},
        {"chr1\t10\t5\n", false, "", "chromStart > chromEnd at line 1\nFailed to load BED file %s\n"},
        {"chr1\tx\t5\n", false, "", "Invalid chromStart value x at line 1\nFailed to load BED file %s\n"},
        {"chr1\t1\t4294967296\n", false, "",
         "Invalid chromEnd value 4294967296 at line 1\nFailed to load BED file %s\n"},
        {"chr1\t-1\t5\n", false, "", "Invalid chromStart value -1 at line 1\nFailed to load BED file %s\n"},
        {"chr1\t1\t5\nchr1 2\t\t9\n", false, "", "Failed to parse line 2\nFailed to load BED file %s\n"},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nc\t0\t100\t+\tn\n", false, "",
         "Invalid interval [0,100] at line 3\nFailed to load Picard style interval list %s\n"},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nc\t1\t100\t*\tn\n", false, "",
         "Invalid strand flag * at line 3\nFailed to load Picard style interval list %s\n"},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nd\t1\t100\t+\tn\n", false, "",
         "Cannot find contig d at line 3\nFailed to load Picard style interval list %s\n"},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nc\t1\t100\t+\n", false, "",
         "5 tab separated columns expected, got 4 at line 3\nFailed to load Picard style interval list %s\n"},
        {"@HD\tVN:1\n@SQ\tLN:100\n@SQ\tSN:c\n@SQ\tSN:d\tLN:5\n@SQ\tSN:d\tLN:6\n", false, "",
         "Missing SN in @SQ header at line 2\nMissing LN in @SQ header at line 3\n"
         "Inconsistent LN in @SQ header at line 5\nFailed to load Picard style interval list %s\n"},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nc\t1\t101\t-\tn\n", true, "c:0-101/-/n ",
         "Warning: target out of bound at line 3\n"},
        {"##fileformat=VCFv4.2\n##contig=<length=5>\n", false, "",
         "Missing ID in contig header at line 2\nFailed to load VCF file %s as interval list\n"},
        {"##fileformat=VCFv4.2\n##contig=<ID=c,length=5>\n##contig=<ID=c,length=6>\n", false, "",
         "Inconsistent length in contig header at line 3\nFailed to load VCF file %s as interval list\n"},
        {"##fileformat=VCFv4.2\nc\t10\t.\n", false, "",
         "Too few columns at line 2\nFailed to load VCF file %s as interval list\n"},
        {"##fileformat=VCFv4.2\nc\t10\t.\tA\tC\t.\t.\tEND=5\n", false, "",
         "Invalid END value 5 < 10 at line 2\nFailed to load VCF file %s as interval list\n"},
        {"##fileformat=VCFv4.2\nc\t100\t.\tACG\tC\t.\t.\tX=1;END=200\n", true, "c:99-200/ ", ""},
        {"@HD\tVN:1\n@SQ\tSN:c\tLN:100\nc\t1\t100\t+\tn\n\n", false, "",
         "5 tab separated columns expected, got 1 at line 4\nFailed to load Picard style interval list %s\n"},
        {"##fileformat=VCFv4.2\nc\t10\t.\tA\n\n", false, "",
         "Too few columns at line 3\nFailed to load VCF file %s as interval list\n"},
        {"c:1-5\nc:0-3\n", false, "",
         "Failed to parse interval string c:0-3 at line 2\nFailed to load intervals from file %s\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IntervalList l;
        std::string name = "case" + std::to_string(i++);
        std::string err = loadText(l, dir, name, c.text, c.ok);
        std::string want = c.err;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, dir.file(name));
        EXPECT_EQ(err, want);
        if (c.ok) {
            EXPECT_EQ(dump(l, true), c.entries);
        }
    }

    IntervalList missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.load(dir.file("nope").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file " + dir.file("nope") + ": No such file or directory\n");
}

TEST(IntervalList, BedStopsAtTenErrorsAndKeepsLongNames)
{
    TempDir dir;
    std::string bad;
    for (int i = 0; i < 12; ++i) bad += "chr1\t9\t1\n";
    IntervalList l;
    std::string err = loadText(l, dir, "bad.bed", bad, false);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 11); // ten errors and the summary
    EXPECT_NE(err.find("line 10\n"), std::string::npos);
    EXPECT_EQ(err.find("line 11\n"), std::string::npos);

    std::string name(1500, 'n');
    name[1200] = 'X';
    IntervalList longName;
    loadText(longName, dir, "long.bed", "chr1\t0\t10\t" + name + "\t0\t+\nchr1\t20\t30\n", true);
    ASSERT_EQ(longName.intervals.size(), 1u);
    ASSERT_EQ(longName.intervals[0].size(), 2u);
    EXPECT_EQ(longName.intervals[0][0].name, name);
    EXPECT_EQ(longName.intervals[0][1].start, 20u);
}

TEST(IntervalList, LaterLoadsFillContigLengths)
{
    TempDir dir;
    IntervalList l;
    loadText(l, dir, "a.bed", "chr2\t0\t10\n", true);
    EXPECT_EQ(l.contigs[0].length, IntervalList::kUnknownLength);
    loadText(l, dir, "b.interval_list", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:50\n@SQ\tSN:chr2\tLN:70\nchr1\t1\t5\t+\tx\n",
             true);
    EXPECT_EQ(l.contigs[0].length, 70u);
    EXPECT_EQ(l.contigs[1].length, 50u);
    EXPECT_EQ(l.format, IntervalList::kBed | IntervalList::kPicard);
    EXPECT_EQ(l.count, 2u);
    EXPECT_EQ(dump(l), "chr2:0-10 chr1:0-5 ");
}

IntervalList makeList(const std::vector<std::tuple<uint32_t, uint32_t, const char*>>& items,
                      uint32_t length = IntervalList::kUnknownLength)
{
    IntervalList l;
    int c = l.addContig("c", length);
    for (auto& [s, e, n] : items) l.addEntry(c, s, e, false, n);
    return l;
}

TEST(IntervalList, Operations)
{
    auto padded = [](int32_t p, uint32_t length, std::vector<std::tuple<uint32_t, uint32_t, const char*>> in) {
        IntervalList l = makeList(in, length);
        l.pad(p);
        return dump(l);
    };
    const uint32_t U = IntervalList::kUnknownLength;
    EXPECT_EQ(padded(10, U, {{5, 100, ""}}), "c:0-110 ");
    EXPECT_EQ(padded(-10, U, {{5, 100, ""}}), "c:15-90 ");
    EXPECT_EQ(padded(-60, U, {{5, 100, ""}}), "c:65-40 ");
    EXPECT_EQ(padded(10, U, {{7, 7, ""}}), "c:7-7 ");
    // Saturation at 0 and at the contig end: a whole contig stays whole.
    EXPECT_EQ(padded(100, U, {{0, U, ""}}), "c:0-4294967295 ");
    EXPECT_EQ(padded(100, 1000, {{950, 990, ""}}), "c:850-1000 ");
    EXPECT_EQ(padded(-100, U, {{4294967200u, U, ""}}), "c:4294967295-4294967195 ");

    IntervalList m = makeList({{10, 20, "b"}, {0, 10, "a"}, {15, 30, ""}, {40, 40, "e"}, {50, 60, "z"}});
    m.merge();
    EXPECT_EQ(dump(m, true), "c:0-30/a|b c:50-60/z ");
    IntervalList m2 = makeList({{0, 10, ""}, {5, 8, "x"}});
    m2.merge();
    EXPECT_EQ(dump(m2, true), "c:0-10/x ");
    IntervalList m3 = makeList({{5, 100, ""}});
    m3.pad(-60);
    m3.merge();
    EXPECT_EQ(dump(m3), "");

    auto splitted = [](uint32_t s, uint32_t e, const char* n) {
        IntervalList l = makeList({{s, e, n}});
        l.split(100);
        return dump(l, true);
    };
    EXPECT_EQ(splitted(0, 250, "T"), "c:0-125/T_0 c:125-250/T_1 ");
    EXPECT_EQ(splitted(0, 200, "T"), "c:0-100/T_0 c:100-200/T_1 ");
    EXPECT_EQ(splitted(0, 400, ""), "c:0-100/ c:100-200/ c:200-300/ c:300-400/ ");
    EXPECT_EQ(splitted(0, 199, "T"), "c:0-199/T ");

    IntervalList sep = makeList({{0, 100, ""}, {50, 150, ""}, {140, 4294967295u, ""}, {4294967290u, 4294967295u, ""}});
    sep.separate();
    EXPECT_EQ(dump(sep), "c:0-75 c:75-145 c:145-4294967293 c:4294967293-4294967295 ");

    std::vector<Contig> ref = {{"c", 0, 1000}, {"d", 0, 10}};
    EXPECT_EQ(makeList({{0, 1, ""}}).checkContigs(ref), 1);
    EXPECT_EQ(makeList({{0, 1, ""}}, 1000).checkContigs(ref), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeList({{0, 1, ""}}, 999).checkContigs(ref), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig c from the interval list has an unexpected size 999 != 1000\n");
    IntervalList extra = makeList({{0, 1, ""}});
    extra.addEntry(extra.addContig("x"), 0, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(extra.checkContigs(ref), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Contig x is not in the reference\n");
    // Declared only (a header's decoy), with no interval on it: no conflict.
    IntervalList declared = makeList({{0, 1, ""}});
    declared.addContig("x", 5000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(declared.checkContigs(ref), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(IntervalList().checkContigs(ref), 1);

    IntervalList t = makeList({{50, 60, "b"}, {0, 10, "a"}});
    std::map<std::string, std::vector<IntervalList::Entry>> targets;
    EXPECT_FALSE(t.getTargets(targets));
    t.format = IntervalList::kBed;
    ASSERT_TRUE(t.getTargets(targets));
    ASSERT_EQ(targets["c"].size(), 2u);
    EXPECT_EQ(targets["c"][0].name, "a");

    LocusMap loci;
    t.toMap(loci);
    ASSERT_EQ(loci["c"].size(), 2u);
    EXPECT_EQ(loci["c"][0].start, 50u); // stored order, not sorted
    EXPECT_EQ(loci["c"][0].contig, t.contigs[0].name);
}

// A contig missing from the reference is reported with where it was first
// named: the region string, or the file and line.
TEST(IntervalList, MissingContigsNameWhereTheyCameFrom)
{
    TempDir dir("pel_intervals");
    IntervalList l;
    ASSERT_TRUE(l.parse("c:1-5,q:1-10"));
    const std::string bed = dir.file("t.bed");
    loadText(l, dir, "t.bed", "# targets\nc\t0\t5\nz\t1\t2\nq\t3\t4\n", true);
    loadText(l, dir, "t.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c\tLN:1000\n@SQ\tSN:w\tLN:5\nw\t1\t2\t+\tn\n", true);
    const std::vector<Contig> ref = {{"c", 0, 1000}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(l.checkContigs(ref, "the input headers"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig q named by interval string c:1-5,q:1-10 is not in the input headers\n"
              "Contig z named by interval file " + bed + " line 3 is not in the input headers\n"
              "Contig w named by interval file " + dir.file("t.interval_list") +
                  " line 3 is not in the input headers\n");
}

// Passwords in URLs never reach names or messages: each line is read with
// them hidden, as the command line is.
TEST(IntervalList, UrlPasswordsAreHiddenAsLinesAreRead)
{
    TempDir dir("pel_intervals");
    IntervalList bed;
    loadText(bed, dir, "n.bed", "c\t0\t5\thttps://ann:pw1@store.example/a.bam\n", true);
    EXPECT_EQ(dump(bed, true), "c:0-5/https://ann:***@store.example/a.bam ");
    // A name longer than the line buffer, the URL across its pieces.
    IntervalList longName;
    const std::string lead = std::string(1009, 'n') + "|";
    loadText(longName, dir, "l.bed", "c\t0\t5\t" + lead + "https://ann:pw2@store.example/b\n", true);
    ASSERT_EQ(longName.intervals.size(), 1u);
    EXPECT_EQ(longName.intervals[0][0].name, lead + "https://ann:***@store.example/b");
    IntervalList regions;
    const std::string err = loadText(regions, dir, "r.txt", "c:1-5\nhttps://ann:pw3@store.example/c.bam\n", false);
    EXPECT_EQ(err.find("pw3"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to parse interval string https://ann:***@store.example/c.bam at line 2\n"),
              std::string::npos)
        << err;
}

// Padding and merging agree with bedtools on random intervals.
TEST(IntervalList, PadAndMergeAgreeWithBedtools)
{
    if (!testutil::haveTool("bedtools")) GTEST_SKIP() << "bedtools not installed";
    TempDir dir;
    std::mt19937 rng(7);
    const std::vector<std::pair<std::string, uint32_t>> genome = {{"chrA", 20000}, {"chrB", 5000}};
    std::string bed, genomeFile, vcf = "##fileformat=VCFv4.2\n";
    for (auto& [name, len] : genome) {
        genomeFile += name + "\t" + std::to_string(len) + "\n";
        vcf += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
        for (int i = 0; i < 150; ++i) {
            uint32_t s = rng() % len;
            uint32_t e = std::min(len, s + 1 + static_cast<uint32_t>(rng() % 300));
            bed += name + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\n";
        }
    }
    writeFile(dir.file("in.bed"), bed);
    writeFile(dir.file("genome.txt"), genomeFile);
    writeFile(dir.file("contigs.vcf"), vcf);

    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string s; std::getline(in, s);) lines.push_back(s);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    auto asBed = [](const IntervalList& l) {
        std::string out;
        for (const auto& v : l.intervals)
            for (const auto& e : v)
                out += std::string(e.contig) + "\t" + std::to_string(e.start) + "\t" + std::to_string(e.end) + "\n";
        return out;
    };
    for (int pad : {0, 25, 400}) {
        SCOPED_TRACE(pad);
        IntervalList l;
        ASSERT_TRUE(l.load(dir.file("contigs.vcf").c_str())); // contig lengths for clamping
        ASSERT_TRUE(l.load(dir.file("in.bed").c_str()));
        l.pad(pad);
        std::string slop = testutil::run("bedtools slop -b " + std::to_string(pad) + " -i " + dir.file("in.bed") +
                                        " -g " + dir.file("genome.txt"));
        EXPECT_EQ(sortedLines(asBed(l)), sortedLines(slop));

        l.merge();
        writeFile(dir.file("slop.bed"), slop);
        std::string merged = testutil::run("sort -k1,1 -k2,2n " + dir.file("slop.bed") + " | bedtools merge -i -");
        EXPECT_EQ(sortedLines(asBed(l)), sortedLines(merged));
    }
}

} // namespace
