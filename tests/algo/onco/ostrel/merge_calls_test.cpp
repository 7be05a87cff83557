// The final merge of small-variant and SV calls on hand-written VCFs: the
// expected bodies are written out below; the random case is checked
// independently by a python sort, tabix against bcftools, and bcftools'
// silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "TestUtil.h"
#include "algo/onco/ostrel/MergeCalls.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::shq;
using testutil::writeFile;

// Small VCF bodies made by snv() and del() are put under fixed headers, compressed with bgzip and
// passed to ostrel::mergeCallFiles, and the decompressed output is compared as text. The expected
// bodies come from the same helpers as the inputs, so a kept record has to come through byte for
// byte. MergeCallsTest holds the temporary directory and the reference; cases within one test
// share them and overwrite the same input and output names. The mask arithmetic and the removal of
// files with their indexes are called directly, without the fixture.
const char* const kSnvHead = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tN1\n";
// Same contigs and same sample columns in the same order as kSnvHead, since the merge refuses
// inputs whose sample columns differ. The INFO entries matter because Cases expects bcftools to
// read the output without a warning, and it warns about undeclared tags.
const char* const kSvHead = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                            "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                            "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                            "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
                            "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"CI of POS\">\n"
                            "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"CI of END\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tN1\n";

std::string snv(const char* contig, int pos, const char* filter = "PASS")
{
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\t" + filter + "\t.\tGT\t0/1\t0/0\n";
}

// extra is pasted straight after the END value, so it has to bring its own leading semicolon, as
// in ";IMPRECISE;CIPOS=-20,20".
std::string del(const char* contig, int pos, int end, const char* filter = "PASS", const char* extra = "")
{
    return std::string(contig) + "\t" + std::to_string(pos) + "\tsv\tN\t<DEL>\t.\t" + filter +
           "\tSVTYPE=DEL;END=" + std::to_string(end) + extra + "\tGT\t0/1\t0/0\n";
}

class MergeCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lengths match the contig lines of both headers, and the order c1, c2 is the order
        // the merged records must follow.
        writeFile(dir.file("ref.fa"), ">c1\n" + std::string(3000, 'A') + "\n>c2\n" + std::string(3000, 'C') + "\n");
        int st = 0;
        testutil::run("samtools faidx " + shq(dir.file("ref.fa")), &st);
        ASSERT_EQ(st, 0);
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    }

    // Writes both inputs (bgzipped) and merges them into out.vcf.gz.
    void merge(const std::string& snvBody, const std::string& svBody, int32_t ext,
               const std::string& svHead = kSvHead)
    {
        writeGz("pre.vcf.gz", kSnvHead + snvBody);
        writeGz("sv.vcf.gz", svHead + svBody);
        ostrel::MergeInputs in;
        in.name = "Ostrel";
        in.prePath = dir.file("pre.vcf.gz");
        in.svVcfPath = dir.file("sv.vcf.gz");
        in.output = dir.file("out.vcf.gz");
        in.maskExt = ext;
        in.reference = ref.get();
        ostrel::mergeCallFiles(in);
    }

    void writeGz(const std::string& name, const std::string& text)
    {
        // name must end in .gz. bgzip adds that suffix itself and replaces the plain file; -f lets
        // a later case overwrite the file of an earlier one.
        const std::string plain = dir.file(name.substr(0, name.size() - 3));
        writeFile(plain, text);
        int st = 0;
        testutil::run("bgzip -f " + shq(plain), &st);
        ASSERT_EQ(st, 0);
    }

    std::string body()
    {
        return testutil::run("zcat " + shq(dir.file("out.vcf.gz")) + " | grep -v '^#'");
    }

    testutil::TempDir dir{"pel_ostrel_merge"};
    std::unique_ptr<FAHandle> ref;
};

TEST_F(MergeCallsTest, Cases)
{
    // An SV whose FILTER is neither PASS nor . is left out of the output and masks nothing, so the
    // first case keeps the SNV at 100 inside a failed deletion from 50 to 500 even with an ext of
    // 1000.
    struct Case {
        const char* what;
        std::string snvBody, svBody;
        // Bases the mask reaches beyond the SV on both sides; 0 switches masking off altogether
        // rather than masking just the SV's own span. With 150, the deletion from 1000 to 1100
        // masks [849, 1250), which takes out the SNV at 1200.
        int32_t ext;
        std::string expected;
    } cases[] = {
        {"all SV FILTERs fail", snv("c1", 100) + snv("c2", 5), del("c1", 50, 500, "LowQual"), 1000,
         snv("c1", 100) + snv("c2", 5)},
        {"ext 0 keeps SNVs inside SVs", snv("c1", 100) + snv("c1", 300), del("c1", 200, 500), 0,
         snv("c1", 100) + del("c1", 200, 500) + snv("c1", 300)},
        {"ext 1000 drops a SNV 500 before the SV, keeps one on c2", snv("c1", 1500) + snv("c2", 1500),
         del("c1", 2000, 2200), 1000, del("c1", 2000, 2200) + snv("c2", 1500)},
        {"SV first at one position", snv("c1", 200), del("c1", 200, 300) + del("c1", 200, 250, "."), 0,
         del("c1", 200, 300) + del("c1", 200, 250, ".") + snv("c1", 200)},
        {"header-only small-variant VCF, SVs in reference order", "",
         del("c2", 10, 90) + del("c1", 700, 900, "PASS") + del("c1", 50, 60, "Fail"), 0,
         del("c1", 700, 900) + del("c2", 10, 90)},
        {"masking after the last SV and before the first", snv("c1", 10) + snv("c1", 1200) + snv("c1", 2900),
         del("c1", 1000, 1100), 150, snv("c1", 10) + del("c1", 1000, 1100) + snv("c1", 2900)},
        // Mask [959, 1150): 960 and 1140 fall only in the widened part.
        {"IMPRECISE widens the mask", snv("c1", 960) + snv("c1", 1140) + snv("c1", 1152),
         del("c1", 1000, 1100, "PASS", ";IMPRECISE;CIPOS=-20,20;CIEND=-30,30"), 20,
         del("c1", 1000, 1100, "PASS", ";IMPRECISE;CIPOS=-20,20;CIEND=-30,30") + snv("c1", 1152)},
    };
    for (const Case& c : cases) {
        merge(c.snvBody, c.svBody, c.ext);
        EXPECT_EQ(body(), c.expected) << c.what;
        EXPECT_TRUE(std::filesystem::exists(dir.file("out.vcf.gz.tbi"))) << c.what;
        // The redirections apply from left to right: stderr goes to the pipe first and stdout is
        // then discarded, so err holds just the warnings.
        const std::string err = testutil::run("bcftools view " + shq(dir.file("out.vcf.gz")) + " 2>&1 >/dev/null");
        EXPECT_EQ(err, "") << c.what;
    }
}

TEST_F(MergeCallsTest, HeaderGainsTheSvEntries)
{
    // The one SV fails its FILTER, so no SV record is written, yet the SVTYPE declaration must
    // still reach the header.
    merge(snv("c1", 100), del("c1", 50, 60, "Fail"), 0);
    const std::string head = testutil::run("zcat " + shq(dir.file("out.vcf.gz")) + " | grep '^#'");
    EXPECT_NE(head.find("##INFO=<ID=SVTYPE"), std::string::npos);
    EXPECT_NE(head.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tN1\n"), std::string::npos);
    EXPECT_EQ(head.find("T1\tN1\tT1"), std::string::npos);
}

TEST(MergeCallsMask, Interval)
{
    struct Case {
        // 0-based, half-open span of the record; END, where present, replaces the end. The first
        // row gives 999 - 100 = 899 and 2000 + 100 = 2100; the second also takes off 20 and adds
        // 30 for the confidence intervals. A start below 0 is cut to 0, as with 50 - 1000.
        int64_t start, end;
        const char* info;
        int32_t ext;
        std::pair<int64_t, int64_t> expected;
    } cases[] = {
        {999, 1000, "SVTYPE=DEL;END=2000", 100, {899, 2100}},
        {999, 1000, "SVTYPE=DEL;END=2000;IMPRECISE;CIPOS=-20,20;CIEND=-30,30", 100, {879, 2130}},
        {10, 11, "END=50;IMPRECISE;CIPOS=-20,20", 0, {0, 50}},
        {50, 51, "END=70", 1000, {0, 1070}},
        {999, 1000, "END=2000;CIPOS=-20,20", 0, {999, 2000}}, // precise: no widening
        {999, 1000, "IMPRECISE;CIEND=-30", 0, {999, 1000}},   // no comma: no end change
    };
    for (const Case& c : cases) EXPECT_EQ(ostrel::svMaskInterval(c.start, c.end, c.info, c.ext), c.expected) << c.info;
}

TEST_F(MergeCallsTest, LongLineKeptWhole)
{
    std::string big = "c1\t100\t.\tA\tC\t.\tPASS\tX=" + std::string(300000, 'a') + "\tGT\t0/1\t0/0\n";
    std::string head = std::string(kSnvHead);
    head.insert(head.find("#CHROM"), "##INFO=<ID=X,Number=1,Type=String,Description=\"x\">\n");
    writeGz("pre.vcf.gz", head + big + snv("c1", 200));
    writeGz("sv.vcf.gz", std::string(kSvHead) + del("c1", 150, 160));
    // Filled by position: name, small-variant file, SV file, output, extension, reference. The
    // four strings could be swapped without a compile error.
    ostrel::MergeInputs in{"Ostrel", dir.file("pre.vcf.gz"), dir.file("sv.vcf.gz"), dir.file("out.vcf.gz"), 0,
                           ref.get()};
    ostrel::mergeCallFiles(in);
    EXPECT_EQ(body(), big + del("c1", 150, 160) + snv("c1", 200));
}

TEST_F(MergeCallsTest, RefusedInputsLeaveNoOutput)
{
    // Same two names in the other order: the columns are compared in order, since a merged record
    // would otherwise put one sample's genotype under the other's name.
    const std::string otherSamples = std::string(kSvHead).replace(std::string(kSvHead).find("T1\tN1"), 5, "N1\tT1");
    std::string oddContig = snv("c1", 100);
    oddContig.replace(0, 2, "chrZ");
    struct Case {
        const char* what;
        std::string snvBody, svBody, svHead;
        std::string message;
    } cases[] = {
        {"samples differ", snv("c1", 100), del("c1", 5, 9), otherSamples,
         "Ostrel: sample columns of " + dir.file("sv.vcf.gz") + " differ from " + dir.file("pre.vcf.gz")},
        {"contig not in the reference", oddContig, del("c1", 5, 9), kSvHead,
         "Ostrel: " + dir.file("pre.vcf.gz") + " line 6: contig chrZ at position 100 is not in the reference"},
    };
    for (const Case& c : cases) {
        // An output from before must survive a refusal unchanged. The index is removed so that one
        // found afterwards could only come from this merge.
        writeFile(dir.file("out.vcf.gz"), "earlier");
        std::filesystem::remove(dir.file("out.vcf.gz.tbi"));
        try {
            merge(c.snvBody, c.svBody, 0, c.svHead);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        EXPECT_EQ(testutil::readFile(dir.file("out.vcf.gz")), "earlier") << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz.tbi"))) << c.what;
    }
}

TEST_F(MergeCallsTest, TruncatedSvFileFails)
{
    std::string many;
    for (int i = 0; i < 2000; ++i) many += del("c1", 10 + i, 20 + i);
    writeGz("pre.vcf.gz", std::string(kSnvHead) + snv("c1", 5));
    writeGz("sv.vcf.gz", std::string(kSvHead) + many);
    const auto size = std::filesystem::file_size(dir.file("sv.vcf.gz"));
    // The front half stays in place, so the merge may have taken in records by the time it meets
    // the break. It must still throw and leave neither output nor index behind.
    std::filesystem::resize_file(dir.file("sv.vcf.gz"), size / 2);
    ostrel::MergeInputs in{"Ostrel", dir.file("pre.vcf.gz"), dir.file("sv.vcf.gz"), dir.file("out.vcf.gz"), 0,
                           ref.get()};
    EXPECT_THROW(ostrel::mergeCallFiles(in), std::exception);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz.tbi")));
}

TEST_F(MergeCallsTest, RandomCallsCheckedByTheTools)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools/tabix";
    std::mt19937 rng(42);
    std::string snvBody, svBody;
    for (const char* c : {"c1", "c2"}) {
        int pos = 1;
        for (int i = 0; i < 400; ++i) {
            pos += 1 + static_cast<int>(rng() % 12);
            snvBody += snv(c, pos);
        }
    }
    for (int i = 0; i < 60; ++i) {
        const char* c = rng() % 2 ? "c1" : "c2";
        // Unsorted over both contigs, so the merge has to order them. pos is at most 2800 and the
        // end at most 2950, inside the 3000 bases.
        const int pos = 1 + static_cast<int>(rng() % 2800);
        svBody += del(c, pos, pos + 1 + static_cast<int>(rng() % 150), rng() % 3 ? "PASS" : "LowQual");
    }
    // With an ext of 0 no small variant is masked, and the expected body is the plain union of
    // both sets less the failed SVs.
    merge(snvBody, svBody, 0);
    writeFile(dir.file("snv.body"), snvBody);
    writeFile(dir.file("sv.body"), svBody);
    // Body: the small variants plus the passing SVs, by reference order and
    // position, SV first at equal positions, SVs in file order among themselves.
    const std::string check = R"PY(
import sys, subprocess
d = sys.argv[1]
order = {'c1': 0, 'c2': 1}
rows = []
for kind, name in ((0, 'sv.body'), (1, 'snv.body')):
    for i, l in enumerate(open(d + '/' + name)):
        f = l.split('\t')
        if kind == 0 and f[6] not in ('PASS', '.'):
            continue
        rows.append((order[f[0]], int(f[1]), kind, i, l))
want = ''.join(r[4] for r in sorted(rows))
got = subprocess.run("zcat %s/out.vcf.gz | grep -v '^#'" % d, shell=True, capture_output=True, text=True).stdout
if got != want:
    sys.exit('body differs')
import random
random.seed(7)
for _ in range(100):
    c = random.choice(['c1', 'c2'])
    a = random.randint(1, 2900)
    b = a + random.randint(0, 400)
    r = '%s:%d-%d' % (c, a, b)
    t = subprocess.run(['tabix', d + '/out.vcf.gz', r], capture_output=True, text=True).stdout
    v = subprocess.run(['bcftools', 'view', '-H', '-r', r, d + '/out.vcf.gz'], capture_output=True, text=True)
    if t != v.stdout or v.stderr:
        sys.exit('window %s differs' % r)
)PY";
    writeFile(dir.file("check.py"), check);
    int st = 0;
    const std::string out = testutil::run("/usr/bin/python3 " + shq(dir.file("check.py")) + " " + shq(dir.path()) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
}

TEST(MergeCallsRemove, WithIndex)
{
    testutil::TempDir dir("pel_ostrel_rm");
    for (const char* f : {"x.vcf.gz", "x.vcf.gz.tbi", "y.bam", "y.bam.bai", "z.vcf"}) writeFile(dir.file(f), "x");
    ostrel::removeWithIndex(dir.file("x.vcf.gz"));
    ostrel::removeWithIndex(dir.file("y.bam"));
    ostrel::removeWithIndex(dir.file("z.vcf")); // its .idx is absent: no error
    // A file that does not exist is no error either. The empty directory below shows that .tbi and
    // .bai went along with their files.
    ostrel::removeWithIndex(dir.file("gone.vcf.gz"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
