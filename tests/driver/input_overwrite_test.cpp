// Runs whose output is one of their own inputs, by the same name, another
// name or a symbolic link: each is refused before anything is written, the
// input keeps its bytes and the run leaves nothing behind. Data: copies of
// the bundled example files in a scratch folder, and a GVCF made from them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

} // namespace

TEST(InputOverwrite, EveryInputIsRefusedAsAnOutput)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    testutil::TempDir tmp("pel_overwrite");
    const std::string d = tmp.path() + "/";
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi",
                          "amplicon.bam", "amplicon.bam.bai", "amplicon.tsv"})
        fs::copy_file(kEx + f, d + f);
    testutil::writeFile(d + "region.bed", "chrA\t0\t20000\n");
    const std::string io = "-r " + shq(d + "ref.fa") + " -i " + shq(d + "sample.bam") + " ";
    Shell g = driver(io + "--interval chrA:1-20000 --algo Devivazuzo --emit_mode gvcf " + shq(d + "g.g.vcf.gz"));
    ASSERT_EQ(g.status, 0) << g.err;
    fs::create_symlink(d + "g.g.vcf.gz", d + "link.vcf.gz");
    fs::create_directories(d + "other");
    fs::create_hard_link(d + "truth.vcf.gz", d + "other/hard.vcf.gz");

    struct Case {
        const char* what;
        std::string args;   // the run, its output last
        std::string output; // as named on the command line
        std::string input;  // the file it is
    } cases[] = {
        {"GVCFtyper, same name", "-r " + shq(d + "ref.fa") + " --algo GVCFtyper -v " + shq(d + "g.g.vcf.gz"),
         d + "g.g.vcf.gz", d + "g.g.vcf.gz"},
        {"GVCFtyper, through a link", "-r " + shq(d + "ref.fa") + " --algo GVCFtyper -v " + shq(d + "g.g.vcf.gz"),
         d + "link.vcf.gz", d + "g.g.vcf.gz"},
        {"Devivazuzo, dbsnp", io + "--interval chrA:1-20000 --algo Devivazuzo --dbsnp " + shq(d + "truth.vcf.gz"),
         d + "truth.vcf.gz", d + "truth.vcf.gz"},
        {"Devivazuzo, given, hard link",
         io + "--interval chrA:1-20000 --algo Devivazuzo --given " + shq(d + "truth.vcf.gz"), d + "other/hard.vcf.gz",
         d + "truth.vcf.gz"},
        {"Genotyper, reference", io + "--interval chrA:1-20000 --algo Genotyper", d + "ref.fa", d + "ref.fa"},
        {"Genotyper, interval file", io + "--interval " + shq(d + "region.bed") + " --algo Genotyper",
         d + "region.bed", d + "region.bed"},
        {"ReadWriter, reads", io + "--interval chrA:1-20000 --algo ReadWriter", d + "sample.bam", d + "sample.bam"},
        {"ReadWriter, amplicon table",
         "-r " + shq(d + "ref.fa") + " -i " + shq(d + "amplicon.bam") + " --read_filter " +
             shq("TrimPrimerReadTransform,amplicon_table=" + d + "amplicon.tsv") + " --algo ReadWriter",
         d + "amplicon.tsv", d + "amplicon.tsv"},
    };
    const std::vector<std::string> before = names(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = readFile(c.input);
        ASSERT_FALSE(bytes.empty());
        Shell r = driver(c.args + " " + shq(c.output));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(" is the input file " + c.input + "; choose another output name"), std::string::npos)
            << r.err;
        EXPECT_EQ(readFile(c.input), bytes);
        EXPECT_EQ(names(d), before);
        EXPECT_TRUE(fs::is_symlink(d + "link.vcf.gz"));
    }
}
