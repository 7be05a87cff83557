// One exit status for a refused input, whichever algo refuses it and wherever
// in the run it is found: as an algo's options are read, in its init, while
// the reads are walked or in its finish. A VCF beside a .csi index only
// (bcftools index -c), given to each algo that reads one (a --merge piece
// too), ends the run with status 1 and the message that names the file and
// the fix; the fix the message gives, run as it stands, and the run again
// then succeed. The statuses of a fault of the driver itself are in
// run_test.cpp.
//
// Data: the bundled examples; the VCFs and their .csi copies are made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/StringUtil.h"
#include "driver/DriverShell.h"
#include "TestUtil.h"

using drivershell::driver;
using drivershell::Shell;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

class ExitStatusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_exit_status");
        const std::string ref = " -r " + shq(kEx + "ref.fa"), reads = ref + " -i " + shq(kEx + "sample.bam");
        const std::string som = kEx + "somatic/";
        const std::vector<std::string> made = {
            driverCmd(reads + " --algo Devivazuzo " + shq(file("calls.vcf.gz"))),
            driverCmd(reads + " --interval chrA:1-20000 --algo Devivazuzo --emit_mode gvcf " + shq(file("s1.g.vcf.gz"))),
            driverCmd(reads + " --shard chrA --algo Genotyper " + shq(file("p1.vcf.gz"))),
            driverCmd(reads + " --shard chrB --algo Genotyper " + shq(file("p2.vcf.gz"))),
            driverCmd(reads + " --algo LocusCollector " + shq(file("score.vcf.gz"))),
            "bcftools view " + shq(som + "germline.vcf.gz") + " | sed '/^#/!s/|/\\//g' | bgzip -c > " +
                shq(file("genotypes.vcf.gz")) + " && tabix -p vcf " + shq(file("genotypes.vcf.gz")),
        };
        for (const std::string& cmd : made) ASSERT_EQ(testutil::sh(cmd + " 2>/dev/null").status, 0) << cmd;
        // The same bytes under another name, beside a .csi only.
        const std::map<std::string, std::string> copies = {
            {"known.vcf.gz", kEx + "truth.vcf.gz"},      {"callsc.vcf.gz", file("calls.vcf.gz")},
            {"s1c.g.vcf.gz", file("s1.g.vcf.gz")},       {"p2c.vcf.gz", file("p2.vcf.gz")},
            {"scorec.vcf.gz", file("score.vcf.gz")},     {"pop.vcf.gz", som + "pop_pairs.vcf.gz"},
        };
        for (const auto& [name, from] : copies) {
            const std::string cmd = "cp " + shq(from) + " " + shq(file(name)) + " && bcftools index -c " + shq(file(name));
            ASSERT_EQ(testutil::sh(cmd).status, 0) << cmd;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    static std::string driverCmd(const std::string& args)
    {
        return std::string(PEL_DRIVER_PATH) + args + " >/dev/null";
    }

    static testutil::TempDir* dir_;
};

testutil::TempDir* ExitStatusTest::dir_ = nullptr;

TEST_F(ExitStatusTest, EveryAlgoRefusesAnInputWithOneStatusAndItsFixWorks)
{
    ASSERT_FALSE(dir_->path().empty());
    const std::string ref = "-r " + shq(kEx + "ref.fa");
    const std::string reads = ref + " -i " + shq(kEx + "sample.bam");
    const std::string som = kEx + "somatic/";
    const std::string resource = " --resource " + shq(kEx + "truth.vcf.gz") +
                                 " --resource_param truth,known=false,training=true,truth=true,prior=15.0"
                                 " --annotation QD --annotation FS --annotation MQ --bad_lod_thresh 3";
    struct Case {
        std::string what;
        std::string args;            // OUT stands for the output
        std::string input;           // the file beside a .csi only
        std::string ext = ".vcf.gz"; // of the output
        bool merge = false;          // a --merge piece: its message says "for file"
    };
    const std::vector<Case> cases = {
        {"QualCal -k", reads + " --algo QualCal -k " + shq(file("known.vcf.gz")) + " OUT", "known.vcf.gz", ".table"},
        {"Genotyper --given", reads + " --algo Genotyper --given " + shq(file("known.vcf.gz")) + " OUT",
         "known.vcf.gz"},
        {"Genotyper --dbsnp", reads + " --algo Genotyper --dbsnp " + shq(file("known.vcf.gz")) + " OUT",
         "known.vcf.gz"},
        {"Devivazuzo --dbsnp", reads + " --algo Devivazuzo --dbsnp " + shq(file("known.vcf.gz")) + " OUT",
         "known.vcf.gz"},
        {"TNsnv --dbsnp",
         reads + " --algo TNsnv --tumor_sample SAMPLE1 --dbsnp " + shq(file("known.vcf.gz")) + " OUT",
         "known.vcf.gz"},
        {"CollectVCMetrics -d", ref + " --algo CollectVCMetrics -v " + shq(file("calls.vcf.gz")) + " -d " +
                                    shq(file("known.vcf.gz")) + " OUT",
         "known.vcf.gz", ""},
        {"CollectVCMetrics -v", ref + " --algo CollectVCMetrics -v " + shq(file("callsc.vcf.gz")) + " -d " +
                                    shq(kEx + "truth.vcf.gz") + " OUT",
         "callsc.vcf.gz", ""},
        {"VarCal -v", ref + " --algo VarCal -v " + shq(file("callsc.vcf.gz")) + " --var_type SNP" + resource +
                          " --tranches_file " + shq(file("snp.csv")) + " OUT",
         "callsc.vcf.gz"},
        {"VariantPhaser -v", reads + " --algo VariantPhaser -v " + shq(file("callsc.vcf.gz")) + " OUT",
         "callsc.vcf.gz"},
        {"GVCFtyper", ref + " --algo GVCFtyper OUT " + shq(file("s1c.g.vcf.gz")), "s1c.g.vcf.gz"},
        {"Dedup --score_info", reads + " --algo Dedup --score_info " + shq(file("scorec.vcf.gz")) + " --metrics " +
                                   shq(file("dedup.txt")) + " OUT",
         "scorec.vcf.gz", ".bam"},
        {"ContaminationAssessment --pop_vcf",
         "-r " + shq(som + "ref.fa") + " -i " + shq(som + "tumor.bam") + " --algo ContaminationAssessment --pop_vcf " +
             shq(file("pop.vcf.gz")) + " --genotype_vcf " + shq(file("genotypes.vcf.gz")) + " OUT",
         "pop.vcf.gz", ".txt"},
    };
    std::vector<Case> all = cases;
    for (const char* algo : {"Genotyper", "Devivazuzo", "GVCFtyper", "TNsnv", "Ostrel", "VUdizivodava2"})
        all.push_back({std::string(algo) + " --merge",
                       std::string("--algo ") + algo + " --merge OUT " + shq(file("p1.vcf.gz")) + " " +
                           shq(file("p2c.vcf.gz")),
                       "p2c.vcf.gz", ".vcf.gz", true});
    auto command = [](const Case& c, size_t k, const char* round) {
        std::string args = c.args;
        return args.replace(args.find("OUT"), 3, shq(file(round + std::to_string(k) + c.ext)));
    };

    // Each fix as the message gives it, by the file it mends.
    std::map<std::string, std::string> fixes;
    for (size_t k = 0; k < all.size(); ++k) {
        const Case& c = all[k];
        SCOPED_TRACE(c.what);
        const Shell r = driver(command(c, k, "refused"));
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string path = file(c.input);
        const std::string why =
            std::string("Failed to load index for ") + (c.merge ? "file " : "") + path + ": it has only a .csi index";
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        const std::string lead = "make one with ";
        const size_t at = r.err.find(lead, r.err.find(why));
        ASSERT_NE(at, std::string::npos) << r.err;
        const size_t from = at + lead.size();
        const std::string fix = r.err.substr(from, r.err.find('\n', from) - from);
        EXPECT_EQ(fixes.emplace(c.input, fix).first->second, fix);
    }
    // Nothing of a refused run is left.
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path()))
        EXPECT_NE(entry.path().filename().string().rfind("refused", 0), 0u) << entry.path();

    // Each fix twice: a second attempt finds the first one's index there.
    for (const auto& [input, fix] : fixes) {
        EXPECT_EQ(fix, "tabix -f -p vcf " + shellWord(file(input)));
        for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(testutil::sh(fix).status, 0) << fix;
    }
    for (size_t k = 0; k < all.size(); ++k) {
        const Case& c = all[k];
        SCOPED_TRACE(c.what + ", after the fix");
        const Shell r = driver(command(c, k, "mended"));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

} // namespace
