// Every algo of the somatic, structural-variant, copy-number and phasing
// families names the files it reads and writes to the run's path check: an
// output on one of its inputs (a table, a resource VCF, the reads) is refused
// before anything is written, naming both options; every file keeps its
// bytes and the run leaves nothing behind. Data: copies of the bundled
// example files in a scratch folder and small stand-in inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::shq;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

} // namespace

TEST(FamilyPaths, EveryAlgoRefusesAnOutputOnItsInput)
{
    testutil::TempDir tmp("pel_familypaths");
    const std::string d = tmp.path() + "/";
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi"})
        fs::copy_file(kEx + f, d + f);
    testutil::writeFile(d + "region.bed", "chrA\t0\t20000\n");
    testutil::writeFile(d + "o.seg", "stand-in CNV calls\n");
    testutil::writeFile(d + "tn.txt", "contig\tstart\tstop\tname\tSAMPLE1\nchrA\t101\t200\tA\t0.1\n");
    const std::string ref = "-r " + shq(d + "ref.fa") + " ";
    const std::string io = ref + "-i " + shq(d + "sample.bam") + " ";
    const std::string T = shq(d + "truth.vcf.gz"), B = shq(d + "sample.bam");
    const std::string tumor = "--tumor_sample SAMPLE1 ";

    struct Case {
        const char* algo;
        std::string args;
        std::string first, second; // the options the message names (second empty: one)
    } cases[] = {
        // somatic
        {"TNsnv", io + "--algo TNsnv " + tumor + "--dbsnp " + T + " " + T, "TNsnv output", "TNsnv --dbsnp"},
        // These two read their resources' headers before naming their
        // paths: the resource is already an input, named by its file (so
        // is CNV's target list below).
        {"VUdizivodava2", io + "--algo VUdizivodava2 " + tumor + "--germline_vcf " + T + " " + T,
         "VUdizivodava2 output", ""},
        {"ZIdizodivova", io + "--algo ZIdizodivova " + tumor + "--cosmic " + T + " " + T, "ZIdizodivova output", ""},
        {"Ostrel", io + "--algo Ostrel " + tumor + "--pon " + T + " " + T, "Ostrel output", "Ostrel --pon"},
        {"TNfilter", ref + "--algo TNfilter " + tumor + "-v " + T + " --output_stats " + T + " " + shq(d + "o.vcf.gz"),
         "TNfilter --output_stats", "TNfilter -v"},
        {"OrientationBias", io + "--algo OrientationBias " + tumor + B, "OrientationBias output", "-i"},
        {"ContaminationModel", io + "--algo ContaminationModel " + tumor + "--vcf " + T + " " + T,
         "ContaminationModel output", "ContaminationModel --vcf"},
        {"ContaminationAssessment",
         io + "--algo ContaminationAssessment --pop_vcf " + T + " --genotype_vcf " + T + " --base_report " + T + " " +
             shq(d + "o.txt"),
         "ContaminationAssessment --base_report", "ContaminationAssessment --pop_vcf"},
        // structural variants
        {"ZUda", io + "--algo ZUda " + tumor + "--data_tmp_output " + B + " " + shq(d + "o"), "ZUda --data_tmp_output",
         "-i"},
        {"SVSolver", ref + "--algo SVSolver -v " + T + " " + T, "SVSolver output", "SVSolver -v"},
        {"DiveZadaRE", io + "--algo DiveZadaRE --stage 0 --signature " + B + " " + shq(d + "o.vcf"),
         "DiveZadaRE --signature", "-i"},
        // copy number
        {"CNV", io + "--algo CNV --create_pon --target " + shq(d + "region.bed") + " " + shq(d + "region.bed"),
         "CNV output", ""}, // the target list is read first
        {"REvuv", io + "--interval " + shq(d + "region.bed") + " --algo REvuv " + tumor + "--normal_sample NORMAL --tan_normal " + shq(d + "tn.txt") + " --cnv " + shq(d + "o.seg") +
                      " " + shq(d + "o"),
         "REvuv segment output", "REvuv --cnv"},
        // phasing
        {"VariantPhaser", io + "--algo VariantPhaser -v " + T + " " + T, "VariantPhaser output", "VariantPhaser -v"},
    };
    const std::vector<std::string> before = names(d);
    std::map<std::string, std::string> bytes;
    for (const std::string& n : before) bytes[n] = readFile(d + n);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << r.err;
        const std::string who = c.second.empty() ? c.first : c.first + " and " + c.second;
        EXPECT_NE(r.err.find(who + ": output file "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" is the input file "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; choose another output name"), std::string::npos) << r.err;
        EXPECT_EQ(names(d), before);
        for (const auto& [n, b] : bytes) EXPECT_EQ(readFile(d + n), b) << n;
    }
}
