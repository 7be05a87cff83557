// Passwords in http(s) URLs that list and interval files carry are hidden
// wherever a run shows that text, as on the command line: log lines, error
// messages and output headers say "ann:***@", never the password. Data: the
// example lane and small list, interval and gene files written here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"
#include "driver/DriverShell.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kSecret = "s3cret-pw";
// Port 1 refuses at once: a run that opens it fails without waiting.
const std::string kUrl = "https://ann:" + kSecret + "@127.0.0.1:1/lane.bam";
const std::string kShown = "https://ann:***@127.0.0.1:1/lane.bam";

using drivershell::driver;
using drivershell::Shell;
using testutil::shq;

TEST(DriverCredentials, PasswordsInListAndIntervalFilesAreNeverShown)
{
    testutil::TempDir dir("pel_credentials");
    const std::string in = dir.file("in"), out = dir.file("out");
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    testutil::writeFile(in + "/names.bed", "chrA\t0\t5000\t" + kUrl + "\n");
    testutil::writeFile(in + "/regions.txt", kUrl + "\n");
    testutil::writeFile(in + "/contig.bed", kUrl + "\t0\t10\n");
    testutil::writeFile(in + "/inputs.list", kUrl + "\n");
    // A RefSeq line whose gene is the URL and whose CDS state is unknown:
    // the loader quotes the line.
    testutil::writeFile(in + "/genes.txt", "0\tNM_1\tchrA\t+\t10\t100\t20\t90\t1\t10,\t100,\t0\t" + kUrl +
                                               "\tbad\tcmpl\t0,\n");
    const std::string ref = " -r " + shq(kEx + "ref.fa") + " ";
    const std::string lane = ref + "-i " + shq(kEx + "sample.bam") + " ";
    struct Case {
        const char* name;
        std::string args;
        bool ok;
        std::string shown; // a line the run must print
    } cases[] = {
        {"interval names", lane + "--interval " + shq(in + "/names.bed") + " --algo ReadWriter " + shq(out + "/a.bam"),
         true, ""},
        {"interval file line", lane + "--interval " + shq(in + "/regions.txt") + " --algo ReadWriter " +
                                   shq(out + "/b.bam"),
         false, "Failed to parse interval string " + kShown + " at line 1\n"},
        {"interval contig", lane + "--interval " + shq(in + "/contig.bed") + " --algo Genotyper " +
                                shq(out + "/c.vcf.gz"),
         false, "Contig " + kShown + " named by interval file " + in + "/contig.bed line 1 is not in the reference\n"},
        {"input list", ref + "--algo GVCFtyper " + shq(out + "/d.vcf.gz") + " - < " + shq(in + "/inputs.list"), false,
         kShown},
        {"gene list", lane + "--algo CoverageMetrics --gene_list " + shq(in + "/genes.txt") + " " + shq(out + "/e"),
         false, "Unknown cds stat descr at line \"0\tNM_1\tchrA\t+\t10\t100\t20\t90\t1\t10,\t100,\t0\t" + kShown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shell r = driver(c.args, "PELORATH_HTTP_ATTEMPTS=1 ");
        EXPECT_EQ(r.status == 0, c.ok) << r.err;
        EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
    // The run that wrote an output names its interval file in the header,
    // and nothing the runs wrote holds the password.
    const std::string header = testutil::run("samtools view -H " + shq(out + "/a.bam"));
    EXPECT_NE(header.find("@PG\t"), std::string::npos) << header;
    EXPECT_EQ(header.find(kSecret), std::string::npos) << header;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(testutil::readFile(e.path().string()).find(kSecret), std::string::npos) << e.path();
    }
    EXPECT_GE(files, 2); // the BAM and its index
}

} // namespace
