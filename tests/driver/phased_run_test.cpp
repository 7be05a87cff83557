// PhasedReadFilter through ReadWriter on the example reads, with a phased
// copy of examples/truth.vcf.gz made here: het sites 1|0, hom 1|1, one phase
// set per contig, so haplotype 1 carries every variant. Checked with
// samtools mpileup at the het SNPs.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "TestUtil.h"

namespace {

// Runs the driver as a shell command with the filter feeding the writer, then judges the BAM or
// the message that comes back. The fixture prepares the phased VCF and two lists of het sites
// once, in a temporary directory that the tests share. Each driver run gets its filter parameters
// through runWriter and writes into that same directory under a file name of its own.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

std::string q(const std::string& s)
{
    return testutil::shq(s);
}

class PhasedRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_phased");
        const std::string vcf = dir_->file("phased.vcf.gz");
        // The rewrite compares the whole first sample column with "0/1"; any other text becomes
        // 1|1. PS gets a header line of its own, printed right after GT's.
        testutil::run(
            "bcftools view --no-version " + q(kEx + "truth.vcf.gz") +
            " | awk -F'\\t' -v OFS='\\t' '/^##FORMAT=<ID=GT/ {print; print \"##FORMAT=<ID=PS,Number=1,Type=Integer,"
            "Description=\\\"Phase set\\\">\"; next} /^#/ {print; next} {g = $10 == \"0/1\" ? \"1|0\" : \"1|1\";"
            " $9 = \"GT:PS\"; $10 = g \":\" ($1 == \"chrA\" ? 5000 : 6000); print}' | bgzip -c > " +
            q(vcf) + " && tabix -p vcf " + q(vcf));
        // Het SNPs as a position list for mpileup.
        testutil::run("bcftools view --no-version -H -v snps -g het " + q(kEx + "truth.vcf.gz") +
                      " | cut -f1,2 > " + q(dir_->file("hets.txt")));
        // BED starts count from 0 and ends are exclusive: a REF of 3 bases at POS 10 becomes 9 to
        // 12. Indels stay in, unlike in hets.txt, because a read may be tagged over any het
        // variant.
        testutil::run("bcftools view --no-version -H -g het " + q(kEx + "truth.vcf.gz") +
                      " | awk -v OFS='\\t' '{print $1, $2 - 1, $2 - 1 + length($4)}' > " +
                      q(dir_->file("hets.bed")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // The suite setup has already run by now, without checking its commands, so a skip here keeps
    // the tests away from inputs that could not be made.
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "no samtools";
    }

    // params is glued to the VCF path, so it must be empty or begin with a comma. The driver's
    // stderr is merged into the returned text, which lets callers search it for messages.
    static std::string runWriter(const std::string& params, const std::string& out, int* status)
    {
        return testutil::run(std::string(PEL_DRIVER_PATH) + " -t 4 -r " + q(kEx + "ref.fa") + " -i " +
                                 q(kEx + "sample.bam") + " --read_filter " +
                                 q("PhasedReadFilter,phased_vcf=" + dir_->file("phased.vcf.gz") + params) +
                                 " --algo ReadWriter " + q(out) + " 2>&1",
                             status);
    }

    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(PhasedRun, SelectedHaplotypeShowsItsAlleles)
{
    for (int hap : {1, 2}) {
        SCOPED_TRACE(hap);
        const std::string out = dir_->file('h' + std::to_string(hap) + ".bam");
        int status = -1;
        const std::string err = runWriter(",phase_select=" + std::to_string(hap), out, &status);
        ASSERT_EQ(status, 0) << err;
        // The echo turns the exit status into text: a failed index prints no "ok".
        ASSERT_EQ(testutil::run("samtools index " + q(out) + " && echo ok"), "ok\n");
        // Column 5 of mpileup: '.' and ',' show the REF base, letters ALT.
        const std::string counts = testutil::run(
            "samtools mpileup -B -Q 0 -f " + q(kEx + "ref.fa") + " -l " + q(dir_->file("hets.txt")) + " " + q(out) +
            " 2>/dev/null | awk '{s = $5; gsub(/\\^./, \"\", s); r += gsub(/[.,]/, \"\", s);"
            " a += gsub(/[ACGTacgt]/, \"\", s)} END {print r + 0, a + 0}'");
        // The awk drops each '^' together with the mapping quality character after it before
        // counting, as that character may itself look like a base. Adding 0 makes an empty pileup
        // print "0 0" instead of blanks.
        std::istringstream in(counts);
        long ref = 0, alt = 0;
        in >> ref >> alt;
        // Too few bases would make the percentage below meaningless.
        ASSERT_GT(ref + alt, 100) << counts;
        const long chosen = hap == 1 ? alt : ref;
        // Whole-number form of at least 95%: of 200 bases, 190 must match, since 190 * 100 equals
        // 200 * 95.
        EXPECT_GE(chosen * 100, (ref + alt) * 95) << counts;
    }
}

TEST_F(PhasedRun, TagModeTagsReadsOverHetSites)
{
    const std::string out = dir_->file("tag.bam");
    int status = -1;
    const std::string err = runWriter("", out, &status);
    ASSERT_EQ(status, 0) << err;
    ASSERT_EQ(testutil::run("samtools index " + q(out) + " && echo ok"), "ok\n");
    // Tagging must not drop reads, unlike selecting a haplotype.
    EXPECT_EQ(testutil::run("samtools view -c " + q(out)), testutil::run("samtools view -c " + q(kEx + "sample.bam")));
    const std::string tagged = testutil::run("samtools view " + q(out) + " | grep -P '\\tHP:i:[12]' | grep -P "
                                             "'\\tPS:i:(5000|6000)' | cut -f1,2 | LC_ALL=C sort");
    const std::string overHets = testutil::run("samtools view -L " + q(dir_->file("hets.bed")) + " " + q(out) +
                                               " | cut -f1,2 | LC_ALL=C sort -u");
    // Without this, the loop below could pass with nothing to check.
    ASSERT_FALSE(tagged.empty());
    EXPECT_EQ(testutil::run("samtools view " + q(out) + " | grep -c 'HP:i:'"),
              testutil::run("samtools view " + q(out) + " | grep -c 'PS:i:'"));
    // Every tagged read covers a het site.
    std::set<std::string> over;
    // Name and flag together form the key, so the two mates of a pair are told apart. The check
    // goes one way: a read over a het site may stay untagged.
    std::istringstream o(overHets);
    for (std::string l; std::getline(o, l);) over.insert(l);
    std::istringstream t(tagged);
    for (std::string l; std::getline(t, l);) EXPECT_TRUE(over.count(l)) << l;

    // A chosen tag name.
    const std::string pt = dir_->file("pt.bam");
    runWriter(",phase_select=tag:PT", pt, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testutil::run("samtools view " + q(pt) + " | grep -c 'PT:i:'"),
              testutil::run("samtools view " + q(out) + " | grep -c 'HP:i:'"));
}

TEST_F(PhasedRun, ParametersAndHelp)
{
    struct Case {
        std::string params, message;
    };
    // A number out of range, a second value that the comma splits off as an option, trailing text
    // after a number, and a tag name of one letter.
    const std::vector<Case> cases = {
        {",phase_select=32", "PhasedReadFilter: Invalid phase 32"},
        {",phase_select=1,2", "PhasedReadFilter: Unknown option 2"},
        {",phase_select=1x", "PhasedReadFilter: Invalid phase_select 1x"},
        {",phase_select=tag:P", "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        int status = -1;
        const std::string err = runWriter(c.params, dir_->file("x.bam"), &status);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    const std::string help = testutil::run(std::string(PEL_DRIVER_PATH) + " --help read_filter 2>&1");
    EXPECT_NE(help.find("PhasedReadFilter"), std::string::npos) << help;
    const std::string one = testutil::run(std::string(PEL_DRIVER_PATH) + " --help read_filter PhasedReadFilter 2>&1");
    EXPECT_NE(one.find("--read_filter PhasedReadFilter,phased_vcf=STRING,phase_select=INT"), std::string::npos) << one;
}

} // namespace
