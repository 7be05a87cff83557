// Outputs whose records the driver changed, run on the bundled example data
// as the pages of docs/ run them, put through the checks of the readers
// users check them with: mate fields and NM/MD that describe the record as
// written, allele counts of the genotypes as written, and a command-line
// header value that reads back as typed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

using drivershell::driver;
using testutil::lines;
using testutil::run;
using testutil::shq;

namespace {

// Each test drives the program into a scratch folder shared by the suite, then measures the result
// with samtools, awk, bcftools or the project's own VCF reader. The fixture makes the model once,
// and its counting helpers reduce a BAM to one number, which a test holds against the input's
// number or against zero. Every other intermediate, such as a score file or a call set, is made
// inside the test that reads it, so the tests do not depend on each other's order. Steps that
// later ones read from are asserted, so a failed step ends the test there.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kRef = kEx + "ref.fa";

class RewrittenFields : public ::testing::Test {
protected:
    // Runs once before the first test. The folder has to exist first, because makeKeys gets its
    // path and file() dereferences dir_. Both model entries, SNP and INDEL, get the same tree
    // text, so the two kinds of call go through the same bands. In each band one of the four
    // values is 0.7 and the rest 0.1, which leaves a clear winner, and the winner's place varies
    // between bands.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_fields");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        // Bands over the QUALs of the example's calls, so that some calls
        // become homozygous and some heterozygous.
        const std::vector<vmodeltest::Band> bands = {{150, {0.1, 0.7, 0.1, 0.1}},
                                                     {300, {0.1, 0.1, 0.7, 0.1}},
                                                     {500, {0.7, 0.1, 0.1, 0.1}},
                                                     {0, {0.1, 0.7, 0.1, 0.1}}};
        nlohmann::json doc = vmodeltest::document();
        doc["SNP_model"] = doc["INDEL_model"] = vmodeltest::treeText(4, bands);
        ASSERT_TRUE(vmodeltest::saveModel(file("m.model"), doc.dump()));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // Valid only between SetUpTestSuite and TearDownTestSuite, since dir_ is null outside them;
    // static initialisers must not call it.
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Records whose mate is absent (RNEXT "*") but whose PNEXT is not 0.
    static int absentMateWithPosition(const std::string& bam)
    {
        // Column 7 is RNEXT and column 8 PNEXT. atoi skips the blanks that some wc programs print
        // before the number.
        return std::atoi(run("samtools view " + shq(bam) + " | awk '$7 == \"*\" && $8 != 0' | wc -l").c_str());
    }

    // The records whose MD or NM samtools calmd computes otherwise.
    static int calmdDifferences(const std::string& bam)
    {
        // The order of the redirections matters: stderr goes to the pipe first, and only then is
        // stdout, the rewritten alignment, thrown away. grep counts message lines, and calmd
        // writes one for each tag, so a read with both NM and MD off adds two. A tag that is
        // absent draws no message, which is why mappedWithoutNm is a separate check.
        return std::atoi(run("samtools calmd " + shq(bam) + " " + shq(kRef) +
                             " 2>&1 >/dev/null | grep -c 'different \\(MD\\|NM\\)'")
                             .c_str());
    }

    // Mapped records that carry no NM.
    static int mappedWithoutNm(const std::string& bam)
    {
        // The tab in the pattern ties the match to the start of a field, so the same letters
        // inside another tag's value do not count as an NM.
        return std::atoi(run("samtools view -F 4 " + shq(bam) + " | awk '!/\\tNM:i:/' | wc -l").c_str());
    }

    // Records whose PNEXT or MC disagrees with the POS or CIGAR of their
    // mate, both mapped primary reads of the file.
    static int staleMateFields(const std::string& bam)
    {
        // The sed prefix 1 or 2 marks the read of the pair and moves each SAM column up by one:
        // POS is $5, CIGAR $7, PNEXT $9, and tags start at $13. The mate's key is 3 minus the
        // prefix plus the same name. The mask 0x904 drops unmapped, secondary and supplementary
        // records, leaving one entry per key. If read 1 moves from 100 to 110 while read 2 still
        // says PNEXT 100, read 2 adds one; a pair stale on both sides adds two. A missing MC is
        // not counted.
        return std::atoi(
            run("{ samtools view -f 64 -F 0x904 " + shq(bam) + " | sed 's/^/1\t/'; samtools view -f 128 -F 0x904 " +
                shq(bam) + " | sed 's/^/2\t/'; } | awk -F'\t' '"
                "{ k = $1 SUBSEP $2; pos[k] = $5; cig[k] = $7; next_[k] = $9; mc[k] = \"\";"
                "  for (i = 13; i <= NF; i++) if (substr($i, 1, 5) == \"MC:Z:\") mc[k] = substr($i, 6) }"
                " END { n = 0; for (k in pos) { split(k, p, SUBSEP); m = (3 - p[1]) SUBSEP p[2];"
                "  if ((m in pos) && (next_[k] != pos[m] || (mc[k] != \"\" && mc[k] != cig[m]))) n++ }"
                "  print n }'")
                .c_str());
    }

    // Static because gtest builds a new fixture object for each test, while the folder must last
    // for the whole suite.
    static inline std::unique_ptr<testutil::TempDir> dir_;
};

TEST_F(RewrittenFields, ChangedReadsDescribeTheirOwnAlignment)
{
    // Both UMI cases below read this score file, so it must be complete before the loop starts.
    ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(kEx + "umi.bam") +
                     " --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 3 " +
                     shq(file("umi_score.vcf.gz")))
                  .status,
              0);
    // args stops short of the output path; the loop quotes output and appends it as the last
    // argument.
    struct Case {
        const char* what;
        std::string input, args, output;
    };
    const std::string umiDedup = "-r " + shq(kRef) + " -i " + shq(kEx + "umi.bam") + " --algo Dedup --score_info " +
                                 shq(file("umi_score.vcf.gz"));
    const std::vector<Case> cases = {
        {"UMI consensus", kEx + "umi.bam", umiDedup, file("umi_consensus.bam")},
        {"UMI consensus only", kEx + "umi.bam", umiDedup + " --rmdup", file("umi_consensus_only.bam")},
        {"primer trimming", kEx + "amplicon.bam",
         "-r " + shq(kRef) + " -i " + shq(kEx + "amplicon.bam") +
             " --read_filter TrimPrimerReadTransform,amplicon_table=" + kEx +
             "amplicon.tsv,clip=soft --algo ReadWriter",
         file("trimmed.bam")},
        {"primer trimming, hard clips", kEx + "amplicon.bam",
         "-r " + shq(kRef) + " -i " + shq(kEx + "amplicon.bam") +
             " --read_filter TrimPrimerReadTransform,amplicon_table=" + kEx +
             "amplicon.tsv,clip=hard --algo ReadWriter",
         file("trimmed_hard.bam")},
        {"junction split", kEx + "rna.bam",
         "-r " + shq(kRef) + " -i " + shq(kEx + "rna.bam") +
             " --algo RNASplitReadsAtJunction --reassign_mapq 255:60",
         file("split.bam")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const drivershell::Shell r = driver(c.args + " " + shq(c.output));
        ASSERT_EQ(r.status, 0) << r.err;
        // The input's own count is the limit, not zero: the example data may already hold such
        // records, and the run must not add to them. The same holds for the calmd count below.
        EXPECT_LE(absentMateWithPosition(c.output), absentMateWithPosition(c.input));
        EXPECT_LE(calmdDifferences(c.output), calmdDifferences(c.input));
        // A missing NM can be blamed on the run only when every mapped input record had one.
        if (mappedWithoutNm(c.input) == 0) {
            EXPECT_EQ(mappedWithoutNm(c.output), 0);
        }
    }
}

// Trimming leaves the mates' PNEXT and MC as they were; the Realigner's mate
// fixing, run after it as docs/preprocessing.md does, brings them up to date.
TEST_F(RewrittenFields, TrimmedPairsLearnTheirMatesNewAlignment)
{
    const std::string input = kEx + "amplicon.bam";
    // With no stale pair in the input, whatever is counted after trimming comes from the trimming.
    ASSERT_EQ(staleMateFields(input), 0);
    for (const char* clip : {"soft", "hard"}) {
        SCOPED_TRACE(clip);
        // For the hard clip this gives trimmed_hard.bam, a name
        // ChangedReadsDescribeTheirOwnAlignment also uses. Each test writes the file before
        // reading it, so keep that order.
        const std::string trimmed = file(std::string("trimmed_") + clip + ".bam");
        const std::string fixed = file(std::string("fixed_") + clip + ".bam");
        ASSERT_EQ(driver("-r " + shq(kRef) + " -i " + shq(input) +
                         " --read_filter TrimPrimerReadTransform,amplicon_table=" + kEx + "amplicon.tsv,clip=" + clip +
                         " --algo ReadWriter " + shq(trimmed))
                      .status,
                  0);
        // Without stale fields here, the zero expected after the Realigner would prove nothing.
        EXPECT_GT(staleMateFields(trimmed), 0);
        const drivershell::Shell r = driver("-r " + shq(kRef) + " -i " + shq(trimmed) + " --algo Realigner " + shq(fixed));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(staleMateFields(fixed), 0);
        EXPECT_EQ(mappedWithoutNm(fixed), 0);
        EXPECT_EQ(calmdDifferences(fixed), 0);
        // Equal record counts, compared as text, rule out that the zeros above came from dropping
        // reads.
        EXPECT_EQ(run("samtools view -c " + shq(fixed)), run("samtools view -c " + shq(trimmed)));
    }
}

TEST_F(RewrittenFields, RewrittenGenotypesBringTheirAlleleCounts)
{
    const std::string in = "-r " + shq(kRef) + " -i " + shq(kEx + "sample.bam");
    ASSERT_EQ(driver(in + " --algo Devivazuzo " + shq(file("calls.vcf.gz"))).status, 0);
    struct Case {
        const char* what;
        std::string args, output, before;
    };
    // Here args already holds every output path. The first case applies the model to the calls
    // made above; the second writes the calls before and after the model in one run, so its before
    // file exists only once the driver returns.
    const std::vector<Case> cases = {
        {"DNAModelApply",
         "-r " + shq(kRef) + " --algo DNAModelApply -m " + shq(file("m.model")) + " -v " + shq(file("calls.vcf.gz")) +
             " " + shq(file("applied.vcf.gz")),
         file("applied.vcf.gz"), file("calls.vcf.gz")},
        {"Halvane --apply",
         in + " --algo Halvane --model " + shq(file("m.model")) + " --apply " + shq(file("final.vcf.gz")) + " " +
             shq(file("halvane.vcf.gz")),
         file("final.vcf.gz"), file("halvane.vcf.gz")},
    };
    // The single quotes are part of the string, for the shell. The tab splits each line into a
    // part compared as text and the AF part, which is compared as numbers.
    const std::string fields = "'%CHROM %POS %AC %AN [%GT]\\t%AF\\n'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const drivershell::Shell r = driver(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> ours = lines(run("bcftools query -f " + fields + " " + shq(c.output)));
        // fill-tags recounts the tags from the written genotypes. If a call went from 0/1 to 1/1
        // but kept AC 1, ours would say 1 where the recount says 2.
        const std::vector<std::string> filled = lines(run("bcftools +fill-tags " + shq(c.output) +
                                                          " -- -t AC,AF,AN | bcftools query -f " + fields));
        const std::vector<std::string> before = lines(run("bcftools query -f '[%GT]\\n' " + shq(c.before)));
        // Equal sizes let index i stand for the same record in all three lists; applying a model
        // must therefore keep every record.
        ASSERT_EQ(ours.size(), filled.size());
        ASSERT_EQ(ours.size(), before.size());
        int changed = 0, wrong = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const std::string gt = ours[i].substr(0, ours[i].find('\t'));
            // The genotype is what follows the last space, so GT has to stay the last item before
            // the tab in the format.
            if (gt.substr(gt.rfind(' ') + 1) != before[i]) ++changed;
            // AC, AN and GT as text; AF as numbers (ours keeps three digits).
            const size_t a = ours[i].find('\t'), b = filled[i].find('\t');
            bool same = ours[i].substr(0, a) == filled[i].substr(0, b);
            std::istringstream x(ours[i].substr(a + 1)), y(filled[i].substr(b + 1));
            // Walks both comma-separated AF lists in step and stops at the first value that is
            // off. The margin is half a unit of the third decimal: 0.333 against 0.333333 differs
            // by about 0.00033 and passes.
            for (std::string u, v; same && std::getline(x, u, ',') && std::getline(y, v, ',');)
                same = std::fabs(std::atof(u.c_str()) - std::atof(v.c_str())) <= 0.0005;
            if (!same) {
                ++wrong;
                ADD_FAILURE() << ours[i] << " | fill-tags: " << filled[i];
            }
        }
        EXPECT_GT(changed, 0) << "the model changes no genotype: the check checks nothing";
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(RewrittenFields, CommandLineHeaderReadsBackAsTyped)
{
    // A literal backslash-t, as the README types it, and outputs named with
    // a double quote.
    const std::string rg = "L2=ID:L2\\tSM:SAMPLE2\\tLB:lib2";
    const std::string calls = file("q\"calls.vcf.gz");
    struct Case {
        const char* family;
        std::vector<std::string> words;
    };
    // The order is fixed: the first case writes the calls file that the other two read. The last
    // word of each case must be its output, because the loop takes it from words.back().
    const std::vector<Case> cases = {
        {"Devivazuzo",
         {"-r", kRef, "--replace_rg", rg, "-i", kEx + "sample.L2.bam", "--algo", "Devivazuzo", "--emit_mode", "gvcf",
          calls}},
        {"DNAModelApply",
         {"-r", kRef, "--algo", "DNAModelApply", "-m", file("m.model"), "-v", calls, file("q\"applied.vcf.gz")}},
        {"VariantPhaser",
         {"-r", kRef, "-i", kEx + "sample.L2.bam", "--algo", "VariantPhaser", "-v", calls,
          file("q\"phased.vcf.gz")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // args carries each word quoted for the shell, while typed carries the bare words after
        // the driver's path, joined by single spaces. The double quote and the backslash therefore
        // appear in typed exactly as the program receives them.
        std::string args, typed = PEL_DRIVER_PATH;
        for (const std::string& w : c.words) {
            args += " " + shq(w);
            typed += " " + w;
        }
        const std::string& output = c.words.back();
        const drivershell::Shell r = driver(args);
        ASSERT_EQ(r.status, 0) << r.err;

        // bcftools keeps the line and complains of nothing.
        const std::string viewed = run("bcftools view -h " + shq(output) + " 2>&1");
        // viewed also holds bcftools' stderr, so a complaint about the header line would show up
        // here.
        EXPECT_EQ(viewed.find("Could not parse"), std::string::npos) << viewed;
        EXPECT_NE(viewed.find(std::string("##PelorathCommandLine.") + c.family + "=<"), std::string::npos) << viewed;

        // Our own reader gives back the command line as typed.
        VCFCache cache(output);
        VCFHeader header;
        ASSERT_TRUE(cache.readHeader(header));
        size_t cursor = 0;
        const VCFHeader::Entry* e = header.getEntry(std::string("PelorathCommandLine.") + c.family, nullptr, cursor);
        ASSERT_NE(e, nullptr);
        // Equality needs the quote and the backslash to survive both the writing of the header and
        // this reading, with no escape character left over.
        EXPECT_EQ(e->value("CommandLine"), typed);
    }
}

} // namespace
