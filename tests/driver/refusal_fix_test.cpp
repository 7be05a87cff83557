// Inputs as users bring them, made here from the bundled examples with the
// field's own tools, that the driver refuses or warns about: each message
// names the cause and a fix, the test runs that fix as the message gives it,
// and the run again succeeds. Also the inputs the driver reads as their plain
// twins: a GVCF list on standard input with blank lines, and a Picard
// interval list with a 0-length row and declared contigs the reference lacks.
//
// Data: examples/ref.fa, examples/sample.bam and its lanes.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/StringUtil.h"
#include "driver/DriverShell.h"
#include "TestUtil.h"

using drivershell::calls;
using drivershell::driver;
using drivershell::Shell;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kRef = kEx + "ref.fa";
const std::string kBam = kEx + "sample.bam";

// Runs cmd in a shell; false (with what it printed) when it fails.
::testing::AssertionResult shOk(const std::string& cmd)
{
    const testutil::Shell r = testutil::sh("(" + cmd + ") 2>&1");
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cmd << ": " << r.out;
}

// The text between `lead` and the next `until` (or the line end) in text,
// after `from`; empty when lead is not there.
std::string after(const std::string& text, const std::string& lead, const std::string& until = "\n")
{
    const size_t at = text.find(lead);
    if (at == std::string::npos) return {};
    const size_t from = at + lead.size();
    return text.substr(from, text.find(until, from) - from);
}

bool haveTools(std::initializer_list<const char*> tools)
{
    for (const char* t : tools)
        if (!testutil::haveTool(t)) return false;
    return true;
}

} // namespace

// A byte that is no base in place of a base, in a FASTA that samtools then
// indexes counting the contig one base short: the run names the byte's
// contig, line and place instead of asking for the same index again, and
// with the base back and the index made as the message says, the run reads
// as on the intact reference.
TEST(RefusalFix, FastaByteInPlaceOfABaseIsNamedNotTheIndex)
{
    if (!haveTools({"samtools"})) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_refusal_fasta");
    const std::string text = testutil::readFile(kRef);
    const std::string header = text.substr(0, text.find('\n') + 1);
    const size_t chrB = text.find("\n>chrB") + 1;
    const size_t chrBBases = text.find('\n', chrB) + 1;
    const Shell intact = driver("-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Genotyper " +
                                shq(dir.file("intact.vcf.gz")));
    ASSERT_EQ(intact.status, 0) << intact.err;
    struct Case {
        const char* what;
        size_t at; // the byte replaced; lines of 60 bases and a '\n'
        char byte;
        std::string why;
        bool blank = true; // the message of a byte among the bases, with its samtools command
    } cases[] = {
        {"a blank in chrA's fifth line", header.size() + 4 * 61 + 20, ' ',
         "line 5 of contig chrA has a blank among its bases (byte " + std::to_string(header.size() + 4 * 61 + 20) +
             "); put the base it stands for in its place"},
        {"a blank in chrA's first line", header.size() + 7, ' ',
         "line 1 of contig chrA has a blank among its bases (byte " + std::to_string(header.size() + 7) + ")"},
        {"a tab in chrB's second line", chrBBases + 61 + 30, '\t',
         "line 2 of contig chrB has a blank among its bases (byte " + std::to_string(chrBBases + 61 + 30) + ")"},
        {"a control byte in chrA's 1000th line", header.size() + 999 * 61 + 30, '\x01',
         "line 1000 of contig chrA has a byte 0x01 among its bases (byte " +
             std::to_string(header.size() + 999 * 61 + 30) + "), which is no base; put the base it stands for"},
        {"a blank for the last base of chrA's 1000th line", header.size() + 999 * 61 + 59, ' ',
         "line 1000 of contig chrA (byte " + std::to_string(header.size() + 999 * 61) +
             ") holds 59 bases in 61 bytes, where its first line holds 60 in 61",
         false},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string fa = dir.file("x.fa"), out = dir.file("x" + std::to_string(k) + ".vcf.gz");
        std::string bad = text;
        ASSERT_NE(bad[c.at], '\n');
        bad[c.at] = c.byte;
        testutil::writeFile(fa, bad);
        ASSERT_TRUE(shOk("rm -f " + shq(fa + ".fai") + " && samtools faidx " + shq(fa)));
        const Shell r = driver("-r " + shq(fa) + " -i " + shq(kBam) + " --algo Genotyper " + shq(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("FASTA file " + fa + " cannot be read by position: " + c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("rebuild the index"), std::string::npos) << r.err;
        EXPECT_NE(testutil::sh("test -e " + shq(out)).status, 0);

        // The base back in its place, then the index as the message says.
        testutil::writeFile(fa, text);
        std::string index = "samtools faidx " + shellWord(fa);
        if (c.blank) {
            EXPECT_EQ(after(r.err, "then index the file again (", ")\n"), index);
        }
        ASSERT_TRUE(shOk(index));
        const Shell again = driver("-r " + shq(fa) + " -i " + shq(kBam) + " --algo Genotyper " + shq(out));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(calls(out), calls(dir.file("intact.vcf.gz")));
    }
}

// A CRAM whose one slice holds chrA reads, then chrB reads, then chrA reads
// again (samtools writes and indexes it): the refusal names the record and
// says to sort, once, at one thread and eight (where the readers of both
// contigs meet the slice), and no line calls the sound slice undecodable;
// sorted and indexed as it says, the file reads as the sorted BAM.
TEST(RefusalFix, UnsortedCramSliceSaysToSort)
{
    if (!haveTools({"samtools"})) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_refusal_cram");
    const std::string sam = dir.file("u.sam"), cram = dir.file("u.cram"), sorted = dir.file("sorted.cram");
    ASSERT_TRUE(shOk("(samtools view -H " + shq(kBam) + "; samtools view " + shq(kBam) + " chrA | head -100; " +
                     "samtools view " + shq(kBam) + " chrB | head -3; samtools view " + shq(kBam) +
                     " chrA | sed -n 101,200p) > " + shq(sam)));
    ASSERT_TRUE(shOk("samtools view -C -T " + shq(kRef) +
                     " --output-fmt-option seqs_per_slice=1000 --output-fmt-option multi_seq_per_slice=1 -o " +
                     shq(cram) + " " + shq(sam) + " && samtools index " + shq(cram)));
    const std::string bam = dir.file("sorted.bam");
    ASSERT_TRUE(shOk("samtools sort -o " + shq(bam) + " " + shq(sam) + " && samtools index " + shq(bam)));
    const std::string want = dir.file("want.txt");
    ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(bam) + " --algo AlignmentStat " + shq(want)).status, 0);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("-t ") + threads);
        const std::string out = dir.file(std::string("as") + threads + ".txt");
        const Shell r = driver("-t " + std::string(threads) + " -r " + shq(kRef) + " -i " + shq(cram) +
                               " --algo AlignmentStat " + shq(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(cram + ": record 104 of slice 1 of the container at byte "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(") comes after chrB:13; the file is not sorted by coordinate; sort it (samtools sort) "
                             "and index the sorted file\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Error: Failed to read " + cram +
                             ": the file is not sorted by coordinate; sort it (samtools sort) and index the sorted "
                             "file\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("corrupted"), std::string::npos) << r.err;
        auto count = [&](const std::string& line) {
            size_t n = 0;
            for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("comes after chrB:13"), 1u) << r.err;
        // The file is sound: nothing says it cannot be decoded.
        EXPECT_EQ(count("decode slice"), 0u) << r.err;
    }
    ASSERT_TRUE(shOk("samtools sort --reference " + shq(kRef) + " -O cram -o " + shq(sorted) + " " + shq(cram) +
                     " && samtools index " + shq(sorted)));
    const std::string out = dir.file("sorted.txt");
    const Shell again = driver("-r " + shq(kRef) + " -i " + shq(sorted) + " --algo AlignmentStat " + shq(out));
    EXPECT_EQ(again.status, 0) << again.err;
    auto body = [](const std::string& path) {
        const std::string t = testutil::readFile(path);
        return t.substr(t.find('\n') + 1); // past the command line
    };
    EXPECT_EQ(body(out), body(want));
}

// The names of GVCFtyper's inputs on standard input: blank lines name
// nothing, as hand-made lists end; a name that cannot be opened is named
// with its line in the list, and the list without it runs.
TEST(RefusalFix, GvcfListOnStandardInput)
{
    testutil::TempDir dir("pel_refusal_list");
    const std::string s1 = dir.file("s1.g.vcf.gz"), s2 = dir.file("s2.g.vcf.gz");
    ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(kEx + "sample.L1.bam") +
                     " --interval chrA:1-30000 --algo Devivazuzo --emit_mode gvcf " + shq(s1))
                  .status,
              0);
    ASSERT_EQ(driver("-r " + shq(kRef) + " --replace_rg 'L2=ID:L2\\tSM:SAMPLE2\\tLB:lib2' -i " +
                     shq(kEx + "sample.L2.bam") + " --interval chrA:1-30000 --algo Devivazuzo --emit_mode gvcf " +
                     shq(s2))
                  .status,
              0);
    const std::string want = dir.file("want.vcf.gz");
    ASSERT_EQ(driver("-r " + shq(kRef) + " --algo GVCFtyper " + shq(want) + " " + shq(s1) + " " + shq(s2)).status, 0);
    const std::string missing = dir.file("s3.g.vcf.gz");
    struct Case {
        const char* what;
        std::string list;
        std::string why; // empty: runs as the names given as arguments
    } cases[] = {
        {"an empty last line", s1 + "\n" + s2 + "\n\n", ""},
        {"blank lines between and after", "\n" + s1 + "\n   \n\t\n" + s2 + "\r\n\r\n", ""},
        {"no line end after the last name", s1 + "\n" + s2, ""},
        {"a name that cannot be opened", s1 + "\n\n" + missing + "\n" + s2 + "\n",
         "Failed to open vcf file " + missing + ": No such file or directory (input 2, line 3 of the list of inputs "
         "on standard input)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = dir.file("list.txt"), out = dir.file("joint.vcf.gz");
        testutil::writeFile(list, c.list);
        const Shell r = driver("-r " + shq(kRef) + " --algo GVCFtyper " + shq(out) + " - < " + shq(list));
        if (c.why.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(calls(out), calls(want));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        // The named line out of the list, and the run again.
        ASSERT_TRUE(shOk("sed -i 3d " + shq(list)));
        const Shell again = driver("-r " + shq(kRef) + " --algo GVCFtyper " + shq(out) + " - < " + shq(list));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(calls(out), calls(want));
    }
}

// Inputs GVCFtyper cannot join, another caller's GVCF among them: the
// refusal names what the header lacks and how to make a GVCF; made so, the
// run goes through.
TEST(RefusalFix, NotAGvcfSaysWhatIsMissing)
{
    if (!haveTools({"bcftools", "tabix"})) GTEST_SKIP() << "no bcftools";
    testutil::TempDir dir("pel_refusal_gvcf");
    const std::string other = dir.file("other.g.vcf.gz"), plain = dir.file("plain.vcf.gz"),
                      banded = dir.file("nobands.g.vcf.gz"), ours = dir.file("ours.g.vcf.gz");
    const std::string region = " --interval chrA:1-20000";
    ASSERT_TRUE(shOk("bcftools mpileup -g 10 -r chrA:1-20000 -f " + shq(kRef) + " " + shq(kBam) +
                     " | bcftools call -m -g 10 -Oz -o " + shq(other) + " && tabix -p vcf " + shq(other)));
    ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(kBam) + region + " --algo Genotyper " + shq(plain)).status, 0);
    ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(kBam) + region + " --algo Devivazuzo --emit_mode gvcf " +
                     shq(ours))
                  .status,
              0);
    ASSERT_TRUE(shOk("zcat " + shq(ours) + " | grep -v '^##GVCFBlock' | bgzip -c > " + shq(banded) +
                     " && tabix -p vcf " + shq(banded)));
    const std::string fix = "; call the sample into a GVCF with Devivazuzo or Halvane --emit_mode gvcf and give "
                            "that file";
    const struct {
        std::string input, lacks;
    } cases[] = {
        {other, "the GVCFBlock lines of its GQ bands"},
        {banded, "the GVCFBlock lines of its GQ bands"},
        {plain, "an ALT line for <NON_REF> (or <*>), an INFO line for END and the GVCFBlock lines of its GQ bands"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Shell r = driver("-r " + shq(kRef) + " --algo GVCFtyper " + shq(dir.file("j.vcf.gz")) + " " +
                               shq(c.input));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Input file " + c.input + " is not a gvcf file: its header lacks " + c.lacks + fix),
                  std::string::npos)
            << r.err;
    }
    const Shell again = driver("-r " + shq(kRef) + " --algo GVCFtyper " + shq(dir.file("j.vcf.gz")) + " " + shq(ours));
    EXPECT_EQ(again.status, 0) << again.err;
}

// A plain VCF that grew after the driver wrote its .idx: the refusal says
// the file changed and gives the commands that make it readable; run as
// given, the run with the file they name goes through.
TEST(RefusalFix, PlainVcfGrownAfterItsIdx)
{
    if (!haveTools({"bgzip", "tabix"})) GTEST_SKIP() << "no tabix";
    testutil::TempDir dir("pel_refusal_idx");
    const std::string vcf = dir.file("known.vcf"), out = dir.file("out.vcf.gz");
    const std::string reads = "-r " + shq(kRef) + " -i " + shq(kBam);
    ASSERT_EQ(driver(reads + " --algo Genotyper " + shq(vcf)).status, 0);
    ASSERT_TRUE(shOk("test -e " + shq(vcf + ".idx") + " && tail -n 1 " + shq(vcf) + " >> " + shq(vcf)));
    const std::string size = std::to_string(testutil::readFile(vcf).size());
    const Shell r = driver(reads + " --algo Genotyper --dbsnp " + shq(vcf) + " " + shq(out));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string why = "File size mismatch in index header " + vcf + ".idx: " + vcf + " is " + size +
                            " bytes, the index is of ";
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    const std::string commands = after(r.err, "; it changed after it was indexed: compress it with bgzip and index "
                                              "it with tabix: ",
                                       ", then give ");
    const std::string give = after(r.err, ", then give ");
    EXPECT_EQ(commands, "bgzip -k " + shellWord(vcf) + " && tabix -f -p vcf " + shellWord(vcf + ".gz"));
    EXPECT_EQ(give, shellWord(vcf + ".gz"));
    ASSERT_TRUE(shOk(commands));
    // The run again with the plain file, now beside the .gz the commands
    // made: bgzip -kf, said to replace it; those commands run twice.
    const Shell second = driver(reads + " --algo Genotyper --dbsnp " + shq(vcf) + " " + shq(out));
    EXPECT_EQ(second.status, 1) << second.err;
    const std::string replacing = after(second.err,
                                        "; it changed after it was indexed: compress it with bgzip and index it with "
                                        "tabix, replacing the " + vcf + ".gz beside it: ",
                                        ", then give ");
    EXPECT_EQ(replacing, "bgzip -kf " + shellWord(vcf) + " && tabix -f -p vcf " + shellWord(vcf + ".gz")) << second.err;
    ASSERT_FALSE(replacing.empty());
    ASSERT_TRUE(shOk(replacing));
    ASSERT_TRUE(shOk(replacing));
    const Shell again = driver(reads + " --algo Genotyper --dbsnp " + give + " " + shq(out));
    EXPECT_EQ(again.status, 0) << again.err;
}

// --replace_rg after the last input: a warning only, which says the option
// has no effect, as the output's read groups show; given before the input,
// as the warning says, it rewrites the read group without a warning.
TEST(RefusalFix, ReplaceRgAfterTheLastInputWarns)
{
    if (!haveTools({"samtools"})) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_refusal_rg");
    const std::string l2 = shq(kEx + "sample.L2.bam"), rg = " --replace_rg 'L2=ID:L2\\tSM:SAMPLE2\\tLB:lib2'";
    const std::string late = dir.file("late.bam"), early = dir.file("early.bam");
    const Shell r = driver("-r " + shq(kRef) + " -i " + l2 + rg + " --algo ReadWriter " + shq(late));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: No input BAM is after option --replace_rg L2=ID:L2\\tSM:SAMPLE2\\tLB:lib2; it "
                         "rewrites the read group of the -i input given after it, so it has no effect in this run: "
                         "give it before that input\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    auto rgLine = [](const std::string& bam) { return testutil::run("samtools view -H " + shq(bam) + " | grep '^@RG'"); };
    EXPECT_NE(rgLine(late).find("SM:SAMPLE1"), std::string::npos) << rgLine(late);
    const Shell fixed = driver("-r " + shq(kRef) + rg + " -i " + l2 + " --algo ReadWriter " + shq(early));
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err.find("Warning: No input BAM"), std::string::npos) << fixed.err;
    EXPECT_NE(rgLine(early).find("SM:SAMPLE2"), std::string::npos) << rgLine(early);
}

// Picard's own interval list of a BED file, over a dictionary that declares
// a decoy the reference lacks, with a 0-length row: it selects what the BED
// file selects, at one thread and eight. Hand-made lists keep their
// refusals: an end before the start's base, an interval on a contig the
// reference lacks.
TEST(RefusalFix, PicardIntervalListsReadAsTheirBedTwin)
{
    testutil::TempDir dir("pel_refusal_picard");
    const std::string bed = dir.file("t.bed"), list = dir.file("t.interval_list");
    testutil::writeFile(bed, "chrA\t10000\t20000\tt1\nchrA\t30000\t30000\tempty\nchrB\t0\t10000\tt2\n");
    const std::string sq = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                           "@SQ\tSN:chrUn_decoy\tLN:5000\n";
    if (haveTools({"PicardCommandLine", "samtools"})) {
        const std::string dict = dir.file("ref.dict");
        ASSERT_TRUE(shOk("samtools dict " + shq(kRef) + " > " + shq(dict) +
                         " && printf '@SQ\\tSN:chrUn_decoy\\tLN:5000\\n' >> " + shq(dict)));
        ASSERT_TRUE(shOk("PicardCommandLine BedToIntervalList I=" + shq(bed) + " SD=" + shq(dict) + " O=" + shq(list)));
        const std::string text = testutil::readFile(list);
        EXPECT_NE(text.find("\nchrA\t30001\t30000\t+\tempty\n"), std::string::npos) << text;
        EXPECT_NE(text.find("SN:chrUn_decoy"), std::string::npos) << text;
    } else {
        // The same list as Picard writes it.
        testutil::writeFile(list,
                            sq + "chrA\t10001\t20000\t+\tt1\nchrA\t30001\t30000\t+\tempty\nchrB\t1\t10000\t+\tt2\n");
    }
    const std::string reads = "-r " + shq(kRef) + " -i " + shq(kBam);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("-t ") + threads);
        const std::string a = dir.file(std::string("picard") + threads + ".vcf.gz"),
                          b = dir.file(std::string("bed") + threads + ".vcf.gz");
        const Shell p = driver("-t " + std::string(threads) + " " + reads + " --interval " + shq(list) +
                               " --algo Genotyper " + shq(a));
        const Shell q = driver("-t " + std::string(threads) + " " + reads + " --interval " + shq(bed) +
                               " --algo Genotyper " + shq(b));
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(calls(a), calls(b));
        EXPECT_NE(calls(a).find("\nchrB\t"), std::string::npos);
    }
    const struct {
        const char* what;
        std::string body, why;
    } refused[] = {
        {"an end before the start's base", "chrA\t30002\t30000\t+\tx\n", "Invalid interval [30002,30000] at line 5"},
        {"a start of 0", "chrA\t0\t10\t+\tx\n", "Invalid interval [0,10] at line 5"},
        {"an interval on the decoy", "chrA\t1\t10\t+\tx\nchrUn_decoy\t1\t10\t+\ty\n",
         "Contig chrUn_decoy named by interval file " + dir.file("h.interval_list") +
             " line 4 is not in the reference"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        testutil::writeFile(dir.file("h.interval_list"), sq + c.body);
        const Shell r = driver(reads + " --interval " + shq(dir.file("h.interval_list")) + " --algo Genotyper " +
                               shq(dir.file("h.vcf.gz")));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
}

// Inputs without the index a read by position needs: a FASTA without its
// .fai (also the reference of a CRAM), a BAM without its .bai and a CRAM
// without its .crai, read whole and by interval. The refusal names the file,
// what is missing and the command that makes it; run as given, the run goes
// through.
TEST(RefusalFix, MissingIndexesSayHowToMakeThem)
{
    if (!haveTools({"samtools"})) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_refusal_index");
    const std::string blank = dir.file("my ref.fa"), noDot = dir.file("refnodot"), bam = dir.file("s.bam"),
                      cram = dir.file("s.cram"), indexed = dir.file("indexed.cram");
    ASSERT_TRUE(shOk("samtools view -C -T " + shq(kRef) + " -o " + shq(indexed) + " " + shq(kBam) +
                     " && samtools index " + shq(indexed)));
    const std::string reads = " -i " + shq(kBam);
    const struct {
        const char* what;
        std::string args;    // before the algo
        std::string why;     // up to the command
        std::string command; // that makes the index
    } cases[] = {
        {"a FASTA with a blank in its name", "-r " + shq(blank) + reads,
         "Failed to find FASTA index file for " + blank + ": neither " + blank + ".fai nor " + dir.file("my ref.fai") +
             " is there; ",
         "samtools faidx " + shellWord(blank)},
        {"a FASTA whose name has no dot", "-r " + shq(noDot) + reads,
         "Failed to find FASTA index file for " + noDot + ": " + noDot + ".fai is not there; ",
         "samtools faidx " + shellWord(noDot)},
        {"the reference of a CRAM", "-r " + shq(blank) + " -i " + shq(indexed),
         "Failed to find FASTA index file for " + blank + ": neither ", "samtools faidx " + shellWord(blank)},
        {"a BAM without its .bai", "-r " + shq(kRef) + " -i " + shq(bam),
         "Failed to load index file " + bam + ".bai, No such file or directory; ", "samtools index " + shellWord(bam)},
        {"a BAM read by interval", "-r " + shq(kRef) + " -i " + shq(bam) + " --interval chrA:1-50000",
         "Failed to load index file " + bam + ".bai, No such file or directory; ", "samtools index " + shellWord(bam)},
        {"a CRAM without its .crai", "-r " + shq(kRef) + " -i " + shq(cram),
         "Failed to load index file " + cram + ".crai: neither it nor " + cram + ".bai is there; ",
         "samtools index " + shellWord(cram)},
        {"a CRAM read by interval", "-r " + shq(kRef) + " -i " + shq(cram) + " --interval chrB:1-50000",
         "Failed to load index file " + cram + ".crai: neither it nor " + cram + ".bai is there; ",
         "samtools index " + shellWord(cram)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case from files without their indexes, and no output yet.
        const std::string out = dir.file("out.vcf.gz");
        ASSERT_TRUE(shOk("rm -f " + shq(dir.path()) + "/*.fai " + shq(bam) + ".bai " + shq(cram) + ".crai " + shq(out) +
                         " " + shq(out) + ".tbi && cp " +
                         shq(kRef) + " " + shq(blank) + " && cp " + shq(kRef) + " " + shq(noDot) + " && cp " +
                         shq(kBam) + " " + shq(bam) + " && samtools view -C -T " + shq(kRef) + " -o " + shq(cram) +
                         " " + shq(kBam)));
        const Shell r = driver(c.args + " --algo Genotyper " + shq(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(testutil::sh("test -e " + shq(out)).status, 0);
        const std::string fix = after(r.err, "make one with ");
        EXPECT_EQ(fix, c.command) << r.err;
        ASSERT_FALSE(fix.empty()) << r.err;
        // Twice: a second attempt finds the first one's index there.
        ASSERT_TRUE(shOk(fix));
        ASSERT_TRUE(shOk(fix));
        const Shell again = driver(c.args + " --algo Genotyper " + shq(out));
        EXPECT_EQ(again.status, 0) << fix << "\n" << again.err;
    }
}
