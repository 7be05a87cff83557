// SVSolver through the driver on a small VCF: a junction between two
// contigs with three bases of homology (a positive junction offset), a
// breakend whose support is too low, a haplotype CIGAR that does not parse,
// plain and symbolic records; the output bytes, the same output at any
// thread count and window size, the match dump, the help, and bad inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/solver/BreakendMatch.h"

namespace {

using testutil::sh;
using testutil::Shell;

std::string q(const std::string& s) { return testutil::shq(s); }

// Drops header lines, so that record comparisons do not depend on what the solver adds to the
// header.
std::vector<std::string> bodyLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// Two random contigs, the records written to the input and the two records that must come out
// changed. b1Out stands for lines[2] and b2Out for lines[4]; the remaining lines are expected back
// as they are.
struct Fixture {
    std::string chr1, chr2;
    std::vector<std::string> lines; // input records
    std::string b1Out, b2Out;       // the mated records expected
};

// Takes 0-based positions, like the indices into the contig strings, and writes the 1-based POS of
// VCF.
std::string line(const std::string& chrom, uint32_t pos0, const std::string& ref, const std::string& alt,
                 const std::string& info, const std::string& sample)
{
    return chrom + "\t" + std::to_string(pos0 + 1) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info +
           "\tGT:AD\t" + sample;
}

Fixture makeFixture()
{
    // The fixed seed keeps the sequences the same from run to run, so the expected overlaps and
    // offsets stay valid.
    std::mt19937 rng(3);
    Fixture f;
    for (std::string* s : {&f.chr1, &f.chr2}) {
        s->resize(2000);
        for (char& c : *s) c = "ACGT"[rng() % 4];
    }
    // chr1[..999] joins chr2[1000..]; chr2 repeats chr1's last three bases
    // before the junction, so the side-0 breakend sits three bases early.
    f.chr2.replace(997, 3, f.chr1.substr(997, 3));
    // The 30 bases of chr2 right after the junction, which the side-1 breakend carries as its
    // clip.
    const std::string ins1 = f.chr2.substr(1000, 30);
    // Stops at chr1[996], just before the three shared bases 997..999. Those are part of the
    // aligned sequence of the side-0 breakend, not of its clip.
    const std::string ins2 = f.chr1.substr(972, 25);
    const std::string alt1 = f.chr1.substr(999, 1) + ins1 + ".";
    const std::string alt2 = "." + ins2 + f.chr2.substr(997, 1);
    const std::string hap1 = f.chr1.substr(900, 100) + "|100M30S";
    const std::string hap2 = f.chr2.substr(997, 100) + "|25S100M";
    // A second junction whose side-1 breakend has one supporting read.
    const std::string alt3 = f.chr1.substr(1499, 1) + f.chr2.substr(1600, 30) + ".";
    // Cut exactly at the junction from chr1:1499 to chr2:1600, with no homology added, so this
    // pair needs no shift once it is mated.
    const std::string alt4 = "." + f.chr1.substr(1475, 25) + f.chr2.substr(1600, 1);
    const std::string hap3 = f.chr1.substr(1400, 100) + "|100M30S";
    const std::string hap4 = f.chr2.substr(1600, 100) + "|25S100M";
    const std::string alt5 = "." + f.chr1.substr(100, 25) + f.chr2.substr(1799, 1);

    // The old CIPOS and BNDOVL are there to be replaced. One sits in the middle and one at the
    // end, so a mated record shows that both are removed and the fields between them survive.
    const std::string info1 = "DP=20;CIPOS=-9,9;MQ=60.00;BNDHAP=" + hap1 + ";BNDOVL=7";
    const std::string info2 = "BNDHAP=" + hap2;
    // Records are sorted by contig and position, as tabix requires. The second AD value is the
    // breakend's support: 8 and 6 for the first junction, but 1 for the record at chr1:1500, which
    // keeps the second junction unmated by default. The last record's CIGAR ends in Q and does not
    // parse.
    f.lines = {
        line("chr1", 99, f.chr1.substr(99, 1), f.chr1[99] == 'A' ? "C" : "A", "DP=10", "0/1:5,5"),
        "chr1\t300\t.\t" + f.chr1.substr(299, 1) + "\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=400\tGT:AD\t0/1:5,5",
        line("chr1", 999, f.chr1.substr(999, 1), alt1, info1, "0/1:10,8"),
        line("chr1", 1499, f.chr1.substr(1499, 1), alt3, "BNDHAP=" + hap3, "0/1:9,1"),
        line("chr2", 997, f.chr2.substr(997, 1), alt2, info2, "0/1:12,6"),
        line("chr2", 1600, f.chr2.substr(1600, 1), alt4, "BNDHAP=" + hap4, "0/1:12,6"),
        line("chr2", 1799, f.chr2.substr(1799, 1), alt5, "BNDHAP=" + f.chr2.substr(1799, 100) + "|25S100Q", "0/1:3,3"),
    };
    // The side-1 record writes its kept base complemented, here the last of its 30 inserted bases.
    // Its mate position is 997 + 3 = 1000, or 1001 in VCF counting. The overlap of 58 is made of
    // 30 and 25 clipped bases plus the 3 shared ones.
    auto comp = [](char c) { return svsolver::iupacComplement(c); };
    // Junction offset 3: side 1 moves 3 left, side 0 3 right.
    f.b1Out = line("chr1", 999, f.chr1.substr(999, 1), std::string(1, comp(ins1.back())) + "[chr2:1001[",
                   "DP=20;MQ=60.00;BNDHAP=" + hap1 + ";CIPOS=-3,0;BNDOVL=58", "0/1:10,8");
    // The mate position is 999 - 3 = 996, written as 997. The base after the bracket is the last
    // of the 25 inserted ones and is not complemented, and the interval 0,3 points right because
    // this side moves that way.
    f.b2Out = line("chr2", 997, f.chr2.substr(997, 1), "]chr1:997]" + ins2.substr(24, 1),
                   info2 + ";CIPOS=0,3;BNDOVL=58", "0/1:12,6");
    return f;
}

// The input is built once and shared by the tests, so each run has to write to an output name of
// its own. Tests must leave in.vcf.gz and its index alone.
class SVSolverRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning early leaves dir_ null, which is what SetUp looks at to skip each test.
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) return;
        dir_ = new testutil::TempDir("pel_svsolver");
        fixture_ = new Fixture(makeFixture());
        const Fixture& f = *fixture_;
        testutil::writeFile(file("ref.fa"), ">chr1\n" + f.chr1 + "\n>chr2\n" + f.chr2 + "\n");
        // The columns are name, length, byte offset of the first base, bases per line and bytes
        // per line. The header >chr1 with its newline takes 6 bytes, so chr2 starts at 6 + 2001 +
        // 6 = 2013. Changing the contig length or names means changing these numbers as well.
        testutil::writeFile(file("ref.fa.fai"), "chr1\t2000\t6\t2000\t2001\nchr2\t2000\t2013\t2000\t2001\n");
        // CIPOS and BNDOVL are not declared here, so finding them in the output header proves that
        // the solver adds them.
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n##contig=<ID=chr2,length=2000>\n"
                          "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                          "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
                          "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Haplotype\">\n"
                          "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                          "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                          "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                          "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        for (const std::string& l : f.lines) vcf += l + "\n";
        testutil::writeFile(file("in.vcf"), vcf);
        // The -c keeps in.vcf in place. If compressing or indexing fails, dir_ is reset, so the
        // tests are skipped rather than run on a half-made fixture.
        if (sh("cd " + q(dir_->path()) + " && bgzip -c in.vcf > in.vcf.gz && tabix -p vcf in.vcf.gz").status != 0) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also works when the setup returned early.
        delete dir_;
        delete fixture_;
        dir_ = nullptr;
        fixture_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "bgzip or tabix is missing";
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    // Runs from inside the temporary directory, which is why the default arguments can name the
    // files without a path.
    static Shell solver(const std::string& out, const std::string& driverArgs = "-r ref.fa",
                        const std::string& algoArgs = "-v in.vcf.gz")
    {
        // The log is named after the file name alone, so it can still be written when the output
        // path points into a directory that does not exist.
        return sh("cd " + q(dir_->path()) + " && " + q(PEL_DRIVER_PATH) + " " + driverArgs + " --algo SVSolver " +
                  algoArgs + " " + q(out) + " 2>" + q(file(std::filesystem::path(out).filename().string() + ".err")));
    }
    // A bgzip file is a valid series of gzip members, so plain gzip can read it. Tests compare
    // this text and not the compressed bytes.
    static std::string unzip(const std::string& path) { return sh("gzip -dc " + q(path)).out; }

    static inline testutil::TempDir* dir_ = nullptr;
    static inline Fixture* fixture_ = nullptr;
};

} // namespace

TEST_F(SVSolverRun, MatesTheJunctionAndCopiesEveryOtherRecord)
{
    ASSERT_EQ(solver("out.vcf.gz").status, 0) << testutil::readFile(file("out.vcf.gz.err"));
    const std::string text = unzip(file("out.vcf.gz"));
    const std::vector<std::string> got = bodyLines(text);
    // Starts from the input and swaps in the two mated records, so each other record must come
    // back unchanged, including the symbolic one and the one whose CIGAR was rejected.
    std::vector<std::string> want = fixture_->lines;
    want[2] = fixture_->b1Out;
    want[4] = fixture_->b2Out;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
    EXPECT_NE(text.find("##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for "
                        "imprecise variants\">\n"),
              std::string::npos);
    EXPECT_NE(text.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend "
                        "mates\">\n"),
              std::string::npos);
    EXPECT_NE(text.find("##contig=<ID=chr2,length=2000>"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(file("out.vcf.gz.tbi")));
    const std::string err = testutil::readFile(file("out.vcf.gz.err"));
    // The breakend with the bad CIGAR is counted in the log instead of stopping the run, and its
    // record is still written.
    EXPECT_NE(err.find("1 breakends left out for a BNDHAP CIGAR that does not parse, 0 matches"), std::string::npos)
        << err;
    if (testutil::haveTool("bcftools")) {
        // The order of the redirections matters: stderr goes to the captured stream first and only
        // then is stdout thrown away. An empty result therefore means that bcftools had no
        // complaint about the header or the records.
        const Shell view = sh("bcftools view " + q(file("out.vcf.gz")) + " 2>&1 >/dev/null");
        EXPECT_EQ(view.status, 0);
        EXPECT_EQ(view.out, "");
        const Shell query = sh("bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%INFO/BNDOVL\\n' " + q(file("out.vcf.gz")));
        EXPECT_NE(query.out.find("chr2\t998\t]chr1:997]"), std::string::npos) << query.out;
    }
}

TEST_F(SVSolverRun, SameBytesAtAnyThreadCountAndWindowSize)
{
    // One thread with the default windows gives the text that the other settings must reproduce.
    ASSERT_EQ(solver("t1.vcf.gz", "-r ref.fa -t 1").status, 0);
    const std::string one = unzip(file("t1.vcf.gz"));
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"t8.vcf.gz", "-r ref.fa -t 8"},
        {"w1.vcf.gz", "-r ref.fa -t 4 --traverse_param 1000000/1000"},
        {"w2.vcf.gz", "-r ref.fa -t 4 --traverse_param 7777/333"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(solver(c.name, c.args).status, 0) << c.args;
        EXPECT_EQ(unzip(file(c.name)), one) << c.args;
    }
}

TEST_F(SVSolverRun, DumpMatchesAndSupportThreshold)
{
    ASSERT_EQ(solver("dump.vcf.gz", "-r ref.fa", "-v in.vcf.gz --dump_matches").status, 0);
    const std::string err = testutil::readFile(file("dump.vcf.gz.err"));
    // The columns are overlap, junction and, for each breakend, its place and support. Places are
    // the records' own positions before the shift by 3, so 999 prints as 1000 and 997 as 998. The
    // leading newline makes the match start at the beginning of a row.
    EXPECT_NE(err.find("\n58\t3\tchr1:1000:R\t8\tchr2:998:L\t6\n"), std::string::npos) << err;
    // With a support of 1 allowed the second junction is mated too.
    ASSERT_EQ(solver("low.vcf.gz", "-r ref.fa", "-v in.vcf.gz --min_support 1").status, 0);
    const std::vector<std::string> got = bodyLines(unzip(file("low.vcf.gz")));
    ASSERT_EQ(got.size(), fixture_->lines.size());
    // This junction has no homology, so the mate positions are simply those of the records: 1600
    // and 1499 printed as 1601 and 1500.
    EXPECT_NE(got[3].find("[chr2:1601["), std::string::npos) << got[3];
    EXPECT_NE(got[5].find("]chr1:1500]"), std::string::npos) << got[5];
    // A minimum match longer than the overlap mates nothing: every record is its input.
    ASSERT_EQ(solver("long.vcf.gz", "-r ref.fa", "-v in.vcf.gz --min_match 59 --dump_matches").status, 0);
    // The best overlap is 58, one short of the 59 asked for. Unmated records are not rewritten at
    // all, so even the old CIPOS and BNDOVL of the third record stay.
    EXPECT_EQ(bodyLines(unzip(file("long.vcf.gz"))), fixture_->lines);
}

TEST_F(SVSolverRun, HelpListsTheOption)
{
    const Shell help = sh(q(PEL_DRIVER_PATH) + " --help algo SVSolver 2>&1");
    EXPECT_EQ(help.status, 0);
    // The text is compared whole, spaces included. Options such as --min_support, --min_match and
    // --dump_matches are accepted but do not appear in it, so listing one of them would break this
    // test.
    EXPECT_EQ(help.out, "Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo SVSolver [algo_options] output.vcf[.gz]\n\n"
                        "Options for SVSolver:\n  -v, --vcf             Input VCF file\n                        \n");
}

TEST_F(SVSolverRun, BadInputsLeaveNoOutputAndKeepAnOldOne)
{
    // Only the VCF is copied, without its .tbi, to get an input that exists but cannot be queried
    // by region.
    sh("cd " + q(dir_->path()) + " && cp in.vcf.gz noidx.vcf.gz");
    // The rows cover a missing argument, a missing file, a missing index, no reference, a value
    // out of range, trailing characters after a number and an output that cannot be created. Each
    // has its own output name, so a file found afterwards can only come from that row.
    const struct {
        const char* driverArgs;
        const char* algoArgs;
        const char* out;
        const char* message;
    } cases[] = {
        {"-r ref.fa", "", "a.vcf.gz", "SVSolver: missing input VCF file"},
        {"-r ref.fa", "-v missing.vcf.gz", "b.vcf.gz", "missing.vcf.gz"},
        {"-r ref.fa", "-v noidx.vcf.gz", "c.vcf.gz", "noidx.vcf.gz"},
        {"", "-v in.vcf.gz", "d.vcf.gz", "SVSolver: Missing reference"},
        {"-r ref.fa", "-v in.vcf.gz --min_match 0", "e.vcf.gz", "min_match"},
        {"-r ref.fa", "-v in.vcf.gz --max_overlap 5x", "f.vcf.gz", "max_overlap"},
        {"-r ref.fa", "-v in.vcf.gz", "no/such/dir/g.vcf.gz", "g.vcf.gz"},
    };
    for (const auto& c : cases) {
        const Shell run = solver(c.out, c.driverArgs, c.algoArgs);
        EXPECT_NE(run.status, 0) << c.out;
        EXPECT_FALSE(std::filesystem::exists(file(c.out))) << c.out;
        const std::string err =
            testutil::readFile(file(std::filesystem::path(c.out).filename().string() + ".err"));
        // Only a part of the message is searched for, enough to show that it names the file or
        // option at fault.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // An existing output stays as it was when the run fails.
    testutil::writeFile(file("old.vcf.gz"), "old");
    EXPECT_NE(solver("old.vcf.gz", "-r ref.fa", "-v missing.vcf.gz").status, 0);
    // The run fails on its input, and by then it must not have truncated or removed the file
    // already at the output path.
    EXPECT_EQ(testutil::readFile(file("old.vcf.gz")), "old");
}
