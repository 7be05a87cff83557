// The pileup caller through the driver: refused inputs and a failed run
// leave none of the seven outputs and an earlier set untouched; --merge
// joins call_stats and track partials (text kind) and VCF pieces (VCF kind)
// and reports the output size.
#include <gtest/gtest.h>

#include <fstream>

#include "TNsnvRunFixture.h"

namespace {

using namespace tnsnvtest;
using testutil::readFile;
using testutil::shq;
using testutil::writeFile;

// Both arrays are indexed by the caller's output number and must stay in step. The VCF has no
// option, hence the nullptr in its place; its path is given as the last plain argument.
const std::vector<std::string> kNames = {"cs.txt",     "calls.vcf.gz", "stdcov.wig", "q20cov.wig",
                                         "power.wig", "tdepth.wig",   "ndepth.wig"};
const char* const kOptions[] = {"--call_stats_out", nullptr, "--stdcov_out", "--q20cov_out", "--power_out",
                                "--tumor_depth_out", "--normal_depth_out"};

// bgzipped and indexed VCF text at path (path ends in .vcf.gz).
void makeVcf(const std::string& path, const std::string& text)
{
    // Only ".gz" is cut off, because bgzip appends it again and so produces exactly path,
    // replacing the plain file.
    const std::string plain = path.substr(0, path.size() - 3);
    writeFile(plain, text);
    int st = 0;
    const std::string log =
        testutil::run("bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(path) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << log;
}

TEST(TNsnvDriver, FailuresLeaveNoOutput)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix";
    TNsnvRun run;
    const std::string vcfHead = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    makeVcf(run.dir.file("db.vcf.gz"), vcfHead + "c1\t5\t.\tA\tC\t.\tPASS\t.\n");
    // Without its .tbi the file is still a valid VCF, so the missing index is the one thing the
    // run can object to.
    std::remove(run.dir.file("db.vcf.gz.tbi").c_str());
    // chrX is not a contig of the reference, which has just c1 and c2.
    makeVcf(run.dir.file("other.vcf.gz"), "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=5000>\n"
                                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t5\t.\tA\tC\t.\tPASS\t.\n");
    makeVcf(run.dir.file("good.vcf.gz"), vcfHead + "c1\t5\t.\tA\tC\t.\tPASS\t.\n");
    // The parent folders do not exist either, so opening a file below this path fails with "No
    // such file or directory".
    const std::string missing = run.dir.file("no/such/dir");
    struct Case {
        const char* what;
        std::string extra;                       // options added
        // The first number is an index into kNames, and -1 matches no output, which leaves all
        // seven at their usual paths.
        std::pair<int, std::string> replaced;    // an output given another path
        std::vector<std::string> messages;
    } cases[] = {
        {"call_stats_out unwritable", "", {0, missing + "/cs.txt"},
         {missing + "/cs.txt: No such file or directory", "TNsnv: failed to open output file"}},
        {"power_out unwritable", "", {4, missing + "/power.wig"},
         {missing + "/power.wig: No such file or directory", "TNsnv: failed to open output file"}},
        {"dbsnp without index", "--dbsnp " + shq(run.dir.file("db.vcf.gz")), {-1, ""},
         {"Failed to load index for " + run.dir.file("db.vcf.gz")}},
        {"cosmic on other contigs",
         "--cosmic " + shq(run.dir.file("good.vcf.gz")) + " --cosmic " + shq(run.dir.file("other.vcf.gz")),
         {-1, ""},
         {"TNsnv: Contigs in vcf " + run.dir.file("other.vcf.gz") + " are not compatible with reference"}},
        {"pon without index", "--pon " + shq(run.dir.file("db.vcf.gz")), {-1, ""},
         {"Failed to load index for " + run.dir.file("db.vcf.gz")}},
        {"dbsnp on other contigs", "--dbsnp " + shq(run.dir.file("other.vcf.gz")), {-1, ""},
         {"TNsnv: Contigs in vcf " + run.dir.file("other.vcf.gz") + " are not compatible with reference"}},
        {"tumor_depth_out unwritable", "--pon " + shq(run.dir.file("good.vcf.gz")), {5, missing + "/td.wig"},
         {missing + "/td.wig: No such file or directory", "TNsnv: failed to open output file"}},
    };
    for (const Case& c : cases) {
        // The old contents are written anew for each case, so damage done by one case cannot show
        // up in the next.
        for (const std::string& n : kNames) writeFile(run.out(n), "old " + n);
        std::string args = "-t 2 -r " + shq(run.dir.file("ref.fa")) + " -i " + shq(run.dir.file("in.bam")) +
                           " --algo TNsnv --tumor_sample T1 --normal_sample N1 " + c.extra;
        for (int i = 0; i < 7; ++i) {
            if (i == TNsnv::kVcf) continue;
            const std::string path = c.replaced.first == i ? c.replaced.second : run.out(kNames[size_t(i)]);
            args += std::string(" ") + kOptions[i] + " " + shq(path);
        }
        const DriverRun r = driver(args + " " + shq(run.out("calls.vcf.gz")));
        EXPECT_NE(r.status, 0) << c.what;
        // The driver helper captures stderr and drops stdout, so the messages must arrive on
        // stderr.
        for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << c.what << "\n" << r.err;
        // An output sent to the missing folder is not named at its usual path; for the others this
        // shows that a failed run did not truncate or replace them.
        for (const std::string& n : kNames) EXPECT_EQ(readFile(run.out(n)), "old " + n) << c.what << " " << n;
        // The folder must hold exactly the seven names, so a leftover temporary file or a new
        // index beside the VCF also fails the case.
        EXPECT_EQ(listDir(run.dir.file("out")), std::set<std::string>(kNames.begin(), kNames.end())) << c.what;
    }
}

// The two header lines are kept once, from the first part, and rows follow in argument order
// without sorting: position 20 of the first part comes before 11 of the second.
TEST(TNsnvDriver, MergeCallStats)
{
    testutil::TempDir dir("pel_tnsnv_merge");
    const std::string header = "##Velorit TNsnv\ncontig\tposition\tjudgement\n";
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) {
        parts.push_back(dir.file('p' + std::to_string(i) + ".txt"));
        writeFile(parts.back(), header + "c1\t" + std::to_string(10 + i) + "\tREJECT\nc1\t" + std::to_string(20 + i) +
                                    "\tKEEP\n");
    }
    const std::string out = dir.file("all.txt");
    const DriverRun r = driver("--algo TNsnv --merge --merge_txt " + shq(out) + " " + shq(parts[0]) + " " +
                               shq(parts[1]) + " " + shq(parts[2]));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out), "##Velorit TNsnv\ncontig\tposition\tjudgement\n"
                             "c1\t10\tREJECT\nc1\t20\tKEEP\nc1\t11\tREJECT\nc1\t21\tKEEP\nc1\t12\tREJECT\nc1\t22\tKEEP\n");
    // The reported size has to equal the bytes of the finished file, so it must be taken after
    // everything has been written.
    EXPECT_NE(r.err.find("output file size: " + std::to_string(readFile(out).size())), std::string::npos) << r.err;
}

TEST(TNsnvDriver, MergeTracksKeepsTheirSections)
{
    testutil::TempDir dir("pel_tnsnv_merge");
    const std::string track = "track type=wiggle_0 name=SomaticCoverage\n";
    // Just the track line counts as header here. The fixedStep lines are data and must survive,
    // since values carry no position of their own: without "start=101", the 4 and 5 would be read
    // as positions 4 and 5 of c1. The second piece also changes contig midway, and the third adds
    // nothing to the result.
    const std::string pieces[] = {
        track + "fixedStep chrom=c1 start=1 step=1\n1\n2\n3\n",
        track + "fixedStep chrom=c1 start=101 step=1\n4\n5\nfixedStep chrom=c2 start=7 step=1\n6\n",
        track, // a run that wrote no value
        track + "fixedStep chrom=c3 start=1 step=1\n7\n",
    };
    std::string args = "--algo TNsnv --merge --merge_txt " + shq(dir.file("all.wig"));
    for (size_t i = 0; i < 4; ++i) {
        writeFile(dir.file('p' + std::to_string(i) + ".wig"), pieces[i]);
        args += ' ' + shq(dir.file('p' + std::to_string(i) + ".wig"));
    }
    const DriverRun r = driver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("all.wig")), track +
                                                 "fixedStep chrom=c1 start=1 step=1\n1\n2\n3\n"
                                                 "fixedStep chrom=c1 start=101 step=1\n4\n5\n"
                                                 "fixedStep chrom=c2 start=7 step=1\n6\n"
                                                 "fixedStep chrom=c3 start=1 step=1\n7\n");
}

TEST(TNsnvDriver, MergeRefusals)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix not installed";
    testutil::TempDir dir("pel_tnsnv_merge");
    const std::string out = dir.file("all.txt");
    writeFile(out, "old");
    writeFile(dir.file("a.txt"), "##Velorit TNsnv\ncols\nrow1\n");
    // This part has no header at all, while c.txt shares the first line with a.txt and differs in
    // the second. Both must be refused, so comparing the first line alone would not be enough.
    writeFile(dir.file("b.txt"), "row2\nrow3\n");
    writeFile(dir.file("c.txt"), "##Velorit TNsnv\nother cols\nrow4\n");
    for (const char* later : {"b.txt", "c.txt"}) {
        const DriverRun r =
            driver("--algo TNsnv --merge --merge_txt " + shq(out) + " " + shq(dir.file("a.txt")) + " " +
                   shq(dir.file(later)));
        EXPECT_NE(r.status, 0) << later;
        EXPECT_NE(r.err.find("TNsnv: partial file " + dir.file(later) + " does not start with the header of " +
                             dir.file("a.txt")),
                  std::string::npos)
            << r.err;
        // a.txt is acceptable and comes first, yet the old output must survive: nothing may reach
        // the final path before a later part has been refused.
        EXPECT_EQ(readFile(out), "old");
    }
    // Here the very first part is absent, so there is no header to compare with and the error is
    // that of opening the file.
    DriverRun r = driver("--algo TNsnv --merge --merge_txt " + shq(out) + " " + shq(dir.file("none.txt")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("TNsnv: Failed to open file " + dir.file("none.txt") + ", No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(out), "old");
    // Every write is checked: a full device fails the merge.
    r = driver("--algo TNsnv --merge --merge_txt /dev/full " + shq(dir.file("a.txt")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // The first plain argument after --merge is the output, so a single path leaves no parts to
    // join.
    r = driver("--algo TNsnv --merge " + shq(out));
    EXPECT_NE(r.err.find("TNsnv: no partial files for merge"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(TNsnvDriver, MergeVcfPieces)
{
    if (!testutil::haveTool("tabix") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "tabix/bcftools";
    testutil::TempDir dir("pel_tnsnv_merge");
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n##contig=<ID=c2,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\n";
    makeVcf(dir.file("p1.vcf.gz"), head + "c1\t10\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n");
    // This piece continues on c1 after position 10 and then moves to c2. Order is by contig first,
    // so c2:5 rightly follows c1:20 although 5 is less than 20.
    makeVcf(dir.file("p2.vcf.gz"), head + "c1\t20\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\nc2\t5\t.\tG\tT\t.\tPASS\t.\tGT\t0/1\n");
    const std::string out = dir.file("all.vcf.gz");
    DriverRun r = driver("--algo TNsnv --merge " + shq(out) + " " + shq(dir.file("p1.vcf.gz")) + " " +
                         shq(dir.file("p2.vcf.gz")));
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    EXPECT_EQ(testutil::run("bcftools view -H " + shq(out) + " | cut -f1,2", &st), "c1\t10\nc1\t20\nc2\t5\n");
    // The merge has to write the index beside the joined file itself, as no tabix call follows
    // here.
    EXPECT_TRUE(std::ifstream(out + ".tbi").good());
    EXPECT_NE(r.err.find("output file size: " + std::to_string(readFile(out).size())), std::string::npos) << r.err;

    const std::string bad = dir.file("bad.vcf.gz");
    // With the pieces reversed, c1:10 would follow c2:5 and step back to an earlier contig. A
    // fresh output name is used, so the checks below can require that neither the VCF nor its
    // index exists after the refusal.
    r = driver("--algo TNsnv --merge " + shq(bad) + " " + shq(dir.file("p2.vcf.gz")) + " " +
               shq(dir.file("p1.vcf.gz")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("out of order"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(bad).good());
    EXPECT_FALSE(std::ifstream(bad + ".tbi").good());
}

} // namespace
