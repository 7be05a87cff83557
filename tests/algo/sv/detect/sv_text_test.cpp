// Call lines and FASTQ text: golden lines, what bcftools and bwa make of
// them, and write failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/detect/SvText.h"
#include "base/Error.h"

namespace {

using namespace sv;

// Lines written through a TextSink into a scratch file.
class Written {
public:
    Written() : path_(dir_.path() + "/out.txt"), file_(std::fopen(path_.c_str(), "w")), sink_(file_, path_) {}
    ~Written()
    {
        if (file_) std::fclose(file_);
    }
    TextSink& sink() { return sink_; }
    // The file is read back by path while file_ is still open, so the sink has to be flushed first
    // or the tail of the text could be missing.
    std::string text()
    {
        sink_.flush();
        return testutil::readFile(path_);
    }
    const std::string& path() const { return path_; }

private:
    // Members are initialised in this order: the directory must exist before the path is built
    // from it, and the path before the file is opened.
    testutil::TempDir dir_{"pel_sv_text"};
    std::string path_;
    FILE* file_;
    TextSink sink_;
};

// The defaults give a passing call, score 30 against threshold 10. The inserts GT and AC are
// reverse complements, one for each side. Reference counts are depth minus alt: 20 - 5 = 15 for A
// and 30 - 6 = 24 for B.
BreakendPair breakends(bool firstKeepsRight, bool secondKeepsLeft)
{
    BreakendPair p;
    p.firstKeepsRight = firstKeepsRight;
    p.secondKeepsLeft = secondKeepsLeft;
    p.insertA = "GT";
    p.insertB = "AC";
    p.contigA = "chr1";
    p.contigB = "chr2";
    p.score = 30;
    p.scoreThreshold = 10;
    p.posA = 100;
    p.posB = 200;
    p.refA = 'A';
    p.refB = 'C';
    p.altA = 5;
    p.depthA = 20;
    p.altB = 6;
    p.depthB = 30;
    return p;
}

// The positions may come in either order: 200 and 100 give POS 100, SVLEN 101 (difference plus
// one) and END 201 (larger position plus one). Equal positions give SVLEN 1. The FUS between two
// contigs leaves the file empty and appears on stderr only when echo is set, with the second
// contig as an extra column. The counter moves from 7 to 8 in each case, even when nothing is
// written.
TEST(SvText, SymbolicLines)
{
    const std::string info = "\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=";
    struct Case {
        bool tumorOnly, echo;
        const char* kind;
        int32_t posA, posB;
        const char* other;
        std::string out, err;
    };
    const Case cases[] = {
        {false, false, "DEL", 200, 100, "=", "chr1\t100\t.\tA\t<DEL>\t100" + info + "DEL;SVLEN=101;SOMATIC;CIEND=-100,100;END=201\tGT\t./.\t./.\n", ""},
        {true, false, "DUP", 50, 50, "chr1", "chr1\t50\t.\tA\t<DUP>\t100" + info + "DUP;SVLEN=1;SOMATIC;CIEND=-100,100;END=51\tGT\t./.\n", ""},
        {true, true, "FUS", 300, 400, "chr2", "", "chr1\tchr2\t300\t.\tA\t<FUS>\t100" + info + "FUS;SVLEN=101;SOMATIC;CIEND=-100,100;END=401\tGT\t./.\n"},
        {false, false, "FUS", 300, 400, "chr2", "", ""},
    };
    for (const Case& c : cases) {
        Written w;
        SvCallWriter writer(c.tumorOnly);
        int32_t counter = 7;
        // Capture has to start before the call and is ended by the matching read below, so each
        // case sees only its own stderr text.
        testing::internal::CaptureStderr();
        writer.writeSymbolicSV(w.sink(), c.kind, "chr1", c.posA, c.posB, counter, 'A', c.echo, c.other);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(w.text(), c.out);
        EXPECT_EQ(counter, 8);
    }
}

// Each flag shapes both lines. With firstKeepsRight, the A line puts the bracketed mate first and
// the insert before the base (GT then A); otherwise the base leads (A then GT). The bracket
// direction on the A line follows secondKeepsLeft: ] when true, [ when false. The B line mirrors
// this: secondKeepsLeft puts its base first, and firstKeepsRight selects [ over ]. A pair uses two
// ids, each naming the other as its mate, so the counter goes from 4 to 6.
TEST(SvText, BreakendPairs)
{
    struct Case {
        bool firstKeepsRight, secondKeepsLeft;
        const char *altA, *altB;
    };
    const Case cases[] = {
        {true, true, "]chr2:200]GTA", "CAC[chr1:100["},
        {true, false, "[chr2:200[GTA", "[chr1:100[ACC"},
        {false, true, "AGT]chr2:200]", "CAC]chr1:100]"},
        {false, false, "AGT[chr2:200[", "]chr1:100]ACC"},
    };
    for (const Case& c : cases) {
        Written w;
        SvCallWriter writer(false);
        int32_t counter = 4;
        writer.writeBNDPair(w.sink(), breakends(c.firstKeepsRight, c.secondKeepsLeft), counter);
        EXPECT_EQ(counter, 6);
        EXPECT_EQ(w.text(), std::string("chr1\t100\tbnd_4\tA\t") + c.altA +
                                "\t30\tPASS\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:15,5\t./.:.\n" + "chr2\t200\tbnd_5\tC\t" +
                                c.altB + "\t30\tPASS\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:24,6\t./.:.\n");
    }
}

// Score and threshold are compared after rounding: 9.5 becomes 10 and passes against 10.4, which
// also becomes 10, while 9.4 becomes 9 and gets q10. A depth of 3 with 5 alt reads would give -2
// reference reads, so the count is held at 0.
TEST(SvText, QualityFilterAndCounts)
{
    struct Case {
        double score, threshold;
        int32_t depthA;
        bool tumorOnly;
        const char* first;
    };
    const Case cases[] = {
        {9.5, 10.4, 20, true, "chr1\t100\tbnd_0\tA\t]chr2:200]GTA\t10\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:15,5\n"},
        {9.4, 10.4, 20, true, "chr1\t100\tbnd_0\tA\t]chr2:200]GTA\t9\tq10\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:15,5\n"},
        {9.4, 10.4, 3, false, "chr1\t100\tbnd_0\tA\t]chr2:200]GTA\t9\tq10\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:0,5\t./.:.\n"},
    };
    for (const Case& c : cases) {
        Written w;
        SvCallWriter writer(c.tumorOnly);
        BreakendPair p = breakends(true, true);
        p.score = c.score;
        p.scoreThreshold = c.threshold;
        p.depthA = c.depthA;
        int32_t counter = 0;
        writer.writeBNDPair(w.sink(), p, counter);
        const std::string text = w.text();
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.first);
    }
    // A large threshold is spelled out in full digits in the filter name, not in exponent form.
    EXPECT_EQ(callQuality(123456.0, 1e9).filter, "q1000000000");
}

// Both sides are summed: depths 10 + 12 = 22 and alt reads 4 + 5 = 9 leave 13 for the reference.
// With both depths at 1, 2 - 9 is held at 0. The two writers share the caller's counter, so the
// ids run on from ins_2 to ins_3.
TEST(SvText, InsertionLines)
{
    InsertionCall c{"chr1", 500, 'G', 29.6, 40, 10, 12, 4, 5};
    Written w;
    SvCallWriter normal(false), tumorOnly(true);
    int32_t counter = 2;
    normal.writeInsertion(w.sink(), c, counter);
    c.depthL = c.depthR = 1;
    tumorOnly.writeInsertion(w.sink(), c, counter);
    EXPECT_EQ(counter, 4);
    EXPECT_EQ(w.text(), "chr1\t500\tins_2\tG\t<INS>\t30\tq40\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:13,9\t./.:.\n"
                        "chr1\t500\tins_3\tG\t<INS>\t30\tq40\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,9\n");
}

// An empty side still gets its record, with empty sequence and quality lines, so each candidate
// yields an L and an R entry under the same index.
TEST(SvText, FastqEntries)
{
    Written w;
    writeFastqEntry(w.sink(), "ACGT", "ACGT", fastqName("RS", "chr1", 0));
    JunctionCandidate a, b;
    a.leftSeq = "AACC";
    a.rightSeq = "GGTT";
    b.leftSeq = "CCCC";
    writeJunctionFastq({a, b}, w.sink(), "ID");
    EXPECT_EQ(w.text(), "@RS_chr1_0\nACGT\n+\nACGT\n"
                        "@ID_L_0\nAACC\n+\nAACC\n@ID_R_0\nGGTT\n+\nGGTT\n"
                        "@ID_L_1\nCCCC\n+\nCCCC\n@ID_R_1\n\n+\n\n");
}

// Searches for the text together with the fields around it, so a cut anywhere in the 5000-base
// insert or the 300-letter contig name would fail the match.
TEST(SvText, LongTextsComeOutWhole)
{
    std::mt19937 rng(5);
    BreakendPair p = breakends(false, true);
    p.insertA.assign(5000, 'A');
    for (char& c : p.insertA) c = "ACGT"[rng() % 4];
    p.contigB.assign(300, 'c');
    Written w;
    SvCallWriter writer(true);
    int32_t counter = 0;
    writer.writeBNDPair(w.sink(), p, counter);
    const std::string text = w.text();
    EXPECT_NE(text.find("\tA" + p.insertA + "]" + p.contigB + ":200]\t"), std::string::npos);
    EXPECT_NE(text.find(p.contigB + "\t200\tbnd_1\tC\tCAC]chr1:100]\t"), std::string::npos);
    const std::string name = fastqName("RS", p.contigB + p.contigB + p.contigB + p.contigB, 12);
    // Prefix 2, underscore 1, contig 4 x 300 = 1200, underscore 1 and the two digits of 12: 1206
    // characters.
    EXPECT_EQ(name.size(), 2 + 1 + 1200 + 1 + 2);
}

// /dev/full opens normally but refuses writes for lack of space. The sink may hold the lines back
// until flush, so flush belongs inside the try block; reaching the line after it means no error
// was raised.
TEST(SvText, WriteFailuresNameTheFile)
{
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    TextSink sink(full, "/dev/full");
    SvCallWriter writer(false);
    int32_t counter = 0;
    try {
        writer.writeBNDPair(sink, breakends(true, true), counter);
        sink.flush();
        ADD_FAILURE() << "no error from /dev/full";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to write /dev/full: No space left on device"), std::string::npos)
            << e.what();
    }
    std::fclose(full);
}

// The lines under a header that declares what they use, read by bcftools;
// the FASTQ read by bwa mem.
TEST(SvText, ReadByTools)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("bwa")) GTEST_SKIP() << "needs bcftools and bwa";
    testutil::TempDir dir("pel_sv_text_tools");
    const std::string vcf = dir.path() + "/calls.vcf";
    {
        // The file is flushed and closed within this block, so bcftools finds it complete.
        FILE* f = std::fopen(vcf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        TextSink sink(f, vcf);
        sink.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
                   "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
                   "##ALT=<ID=INS,Description=\"Insertion\">\n##FILTER=<ID=q10,Description=\"Score below 10\">\n"
                   "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"CI of POS\">\n"
                   "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"CI of END\">\n"
                   "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
                   "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic\">\n"
                   "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                   "##INFO=<ID=SVLEN,Number=1,Type=Integer,Description=\"Length\">\n"
                   "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                   "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Mate\">\n"
                   "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                   "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n");
        SvCallWriter writer(false);
        int32_t symbolic = 0, bnd = 0, ins = 0;
        writer.writeSymbolicSV(sink, "DEL", "chr1", 1200, 1000, symbolic, 'A', false, "=");
        writer.writeBNDPair(sink, breakends(true, false), bnd);
        BreakendPair low = breakends(false, true);
        // Rounds to 9 against 10, which yields q10, the one filter besides PASS that the header
        // declares.
        low.score = 9.4;
        low.scoreThreshold = 10.4;
        writer.writeBNDPair(sink, low, bnd);
        writer.writeInsertion(sink, {"chr1", 3000, 'G', 20, 10, 10, 12, 4, 5}, ins);
        writer.writeSymbolicSV(sink, "DUP", "chr2", 500, 900, symbolic, 'T', false, "chr2");
        sink.flush();
        std::fclose(f);
    }
    // The order of the redirections matters: stderr goes to the captured output first, then stdout
    // is dropped. An empty result therefore means bcftools printed no warnings about the lines or
    // header.
    const testutil::Shell view = testutil::sh("bcftools view " + testutil::shq(vcf) + " 2>&1 >/dev/null");
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.out, "");
    const testutil::Shell q = testutil::sh("bcftools query -f '%POS\\t%INFO/END\\t%INFO/SVLEN\\t%INFO/MATEID\\n' " +
                                           testutil::shq(vcf) + " 2>&1");
    EXPECT_EQ(q.status, 0);
    // Tags a line lacks print as a dot, so only breakends show a mate. The DEL given as 1200 and
    // 1000 reads back as POS 1000, END 1201 and SVLEN 201.
    EXPECT_EQ(q.out, "1000\t1201\t201\t.\n100\t.\t.\tbnd_1\n200\t.\t.\tbnd_0\n100\t.\t.\tbnd_3\n200\t.\t.\tbnd_2\n"
                     "3000\t.\t.\t.\n500\t901\t401\t.\n");

    // bwa maps the junction sequences of a FASTQ whose quality lines are
    // the bases themselves.
    std::mt19937 rng(9);
    std::string ref(2000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    testutil::writeFile(dir.path() + "/ref.fa", ">chr1\n" + ref + "\n");
    JunctionCandidate c;
    // The substr offsets count from 0 and SAM positions from 1, so 100 and 900 must come back as
    // 101 and 901, with flag 0 for the forward strand.
    c.leftSeq = ref.substr(100, 120);
    c.rightSeq = ref.substr(900, 100);
    const std::string fq = dir.path() + "/cand.fq";
    {
        FILE* f = std::fopen(fq.c_str(), "w");
        TextSink sink(f, fq);
        writeJunctionFastq({c}, sink, "DD");
        sink.flush();
        std::fclose(f);
    }
    const std::string d = testutil::shq(dir.path());
    // Header lines are dropped and only name, flag, contig and position kept. The status of a
    // pipeline is normally that of its last command, so the mapping itself is proved by the output
    // comparison.
    const testutil::Shell bwa = testutil::sh("cd " + d + " && bwa index ref.fa >/dev/null 2>&1 && bwa mem ref.fa cand.fq 2>/dev/null | "
                                             "grep -v '^@' | cut -f 1-4");
    EXPECT_EQ(bwa.status, 0);
    EXPECT_EQ(bwa.out, "DD_L_0\t0\tchr1\t101\nDD_R_0\t0\tchr1\t901\n");
}

} // namespace
