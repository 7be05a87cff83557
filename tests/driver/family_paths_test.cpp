// Every algo of the somatic, structural-variant, copy-number and phasing
// families names the files it reads and writes to the run's path check
// before it opens any of them: an output on one of its inputs (a resource
// VCF, a table, a model, the reads) is refused before anything is written,
// naming both options; every file keeps its bytes and the run leaves
// nothing behind. One row per file option that an output can land on. Data:
// copies of the bundled example files in a scratch folder and small
// stand-in inputs (never read: the refusal comes first).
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

// Every row runs in one shared scratch folder without a reset, which works only because a refused
// run changes nothing. A row that did write would also fail the rows after it, so the first
// failing row is the one to look at.
TEST(FamilyPaths, EveryAlgoRefusesAnOutputOnItsInput)
{
    // The folder path gets a trailing slash here so that file names can be appended directly for
    // fixtures, arguments and the final comparison.
    testutil::TempDir tmp("pel_familypaths");
    const std::string d = tmp.path() + "/";
    // The .fai, .bai and .tbi indexes go in beside their data files, and as part of the folder
    // they fall under the same byte comparison as the rest.
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi"})
        fs::copy_file(kEx + f, d + f);
    testutil::writeFile(d + "region.bed", "chrA\t0\t20000\n");
    // The REvuv rows give the output as the bare name o, and its segment output lands on o.seg, so
    // this file is the one hit. p.seg has the same content under a name no output takes, which
    // lets a row put the collision on one chosen option.
    testutil::writeFile(d + "o.seg", "stand-in CNV calls\n");
    testutil::writeFile(d + "p.seg", "stand-in CNV calls\n");
    // The sample column carries the name passed as --tumor_sample. The file fills --tan_normal in
    // the rows where another REvuv option is meant to collide.
    testutil::writeFile(d + "tn.txt", "contig\tstart\tstop\tname\tSAMPLE1\nchrA\t101\t200\tA\t0.1\n");
    testutil::writeFile(d + "table.tsv", "stand-in table\n");
    // These argument pieces end in a space so that rows can be built by plain concatenation; a
    // piece without it would fuse with the next option.
    const std::string ref = "-r " + shq(d + "ref.fa") + " ";
    const std::string io = ref + "-i " + shq(d + "sample.bam") + " ";
    // These are already shell-quoted. Using one of them twice in a row makes the input and the
    // output the very same path.
    const std::string T = shq(d + "truth.vcf.gz"), B = shq(d + "sample.bam"), V = shq(d + "table.tsv");
    const std::string tumor = "--tumor_sample SAMPLE1 ";
    // A caller whose option opt names the file its VCF output goes to.
    auto onOutput = [&](const std::string& algo, const std::string& opt) {
        // The first path is the value of the option and the last is the positional output. For
        // TNsnv and --dbsnp the line ends in "--tumor_sample SAMPLE1 --dbsnp T T", with T the
        // copied truth.vcf.gz.
        return io + "--algo " + algo + " " + tumor + opt + " " + T + " " + T;
    };
    // The file options and the output name are left for each row to add, because which of them is
    // o.seg decides the option that the message must name.
    const std::string revuv = io + "--interval " + shq(d + "region.bed") + " --algo REvuv " + tumor +
                              "--normal_sample NORMAL ";
    // The -v input is already in place, so a row that adds only the same VCF as output collides
    // with -v. The rows for the other table options write to table.tsv instead, which keeps -v out
    // of the conflict.
    const std::string tnfilter = ref + "--algo TNfilter " + tumor + "-v " + T + " ";

    // The order of the two names matters: first is the output side and second the input side, and
    // the check joins them in that order. An input given before --algo is named by its bare
    // option, as in "-i".
    struct Case {
        std::string args;
        std::string first, second; // the options the message names
    } cases[] = {
        // somatic
        {onOutput("TNsnv", "--dbsnp"), "TNsnv output", "TNsnv --dbsnp"},
        {onOutput("TNsnv", "--cosmic"), "TNsnv output", "TNsnv --cosmic"},
        {onOutput("TNsnv", "--pon"), "TNsnv output", "TNsnv --pon"},
        {onOutput("VUdizivodava2", "--germline_vcf"), "VUdizivodava2 output", "VUdizivodava2 --germline_vcf"},
        {onOutput("VUdizivodava2", "--pon"), "VUdizivodava2 output", "VUdizivodava2 --pon"},
        {onOutput("VUdizivodava2", "--given"), "VUdizivodava2 output", "VUdizivodava2 --given"},
        {onOutput("VUdizivodava2", "--pcr_indel_model"), "VUdizivodava2 output", "VUdizivodava2 --pcr_indel_model"},
        {onOutput("ZIdizodivova", "--dbsnp"), "ZIdizodivova output", "ZIdizodivova --dbsnp"},
        {onOutput("ZIdizodivova", "--cosmic"), "ZIdizodivova output", "ZIdizodivova --cosmic"},
        {onOutput("ZIdizodivova", "--pon"), "ZIdizodivova output", "ZIdizodivova --pon"},
        {onOutput("ZIdizodivova", "--pcr_indel_model"), "ZIdizodivova output", "ZIdizodivova --pcr_indel_model"},
        {onOutput("Ostrel", "--dbsnp"), "Ostrel output", "Ostrel --dbsnp"},
        {onOutput("Ostrel", "--cosmic"), "Ostrel output", "Ostrel --cosmic"},
        {onOutput("Ostrel", "--pon"), "Ostrel output", "Ostrel --pon"},
        {onOutput("Ostrel", "--given"), "Ostrel output", "Ostrel --given"},
        {onOutput("Ostrel", "--pcr_indel_model"), "Ostrel output", "Ostrel --pcr_indel_model"},
        {onOutput("Ostrel", "--trim_primer"), "Ostrel output", "Ostrel --trim_primer"},
        // Partial results joined into the output.
        {"--algo TNsnv --merge " + T + " " + T, "TNsnv output", "TNsnv --merge"},
        {"--algo VUdizivodava2 --merge " + T + " " + T, "VUdizivodava2 output", "VUdizivodava2 --merge"},
        {"--algo ZIdizodivova --merge " + T + " " + T, "ZIdizodivova output", "ZIdizodivova --merge"},
        {"--algo Ostrel --merge " + T + " " + T, "Ostrel output", "Ostrel --merge"},
        {tnfilter + T, "TNfilter output", "TNfilter -v"},
        {tnfilter + "--output_stats " + T + " " + shq(d + "o.vcf.gz"), "TNfilter --output_stats", "TNfilter -v"},
        {tnfilter + "--input_stats " + V + " " + V, "TNfilter output", "TNfilter --input_stats"},
        {tnfilter + "--contamination " + V + " " + V, "TNfilter output", "TNfilter --contamination"},
        {tnfilter + "--tumor_segments " + V + " " + V, "TNfilter output", "TNfilter --tumor_segments"},
        {tnfilter + "--orientation_priors " + V + " " + V, "TNfilter output", "TNfilter --orientation_priors"},
        {io + "--algo OrientationBias " + tumor + B, "OrientationBias output", "-i"},
        {io + "--algo ContaminationModel " + tumor + "--vcf " + T + " " + T, "ContaminationModel output",
         "ContaminationModel --vcf"},
        {io + "--algo ContaminationAssessment --pop_vcf " + T + " --genotype_vcf " + V + " --base_report " + T + " " +
             shq(d + "o.txt"),
         "ContaminationAssessment --base_report", "ContaminationAssessment --pop_vcf"},
        {io + "--algo ContaminationAssessment --pop_vcf " + T + " --genotype_vcf " + V + " " + V,
         "ContaminationAssessment output", "ContaminationAssessment --genotype_vcf"},
        // structural variants
        {io + "--algo ZUda " + tumor + "--data_tmp_output " + B + " " + shq(d + "o"), "ZUda --data_tmp_output",
         "-i"},
        {io + "--algo ZUda " + tumor + "--mate_tmp_output " + B + " " + shq(d + "o"), "ZUda --mate_tmp_output",
         "-i"},
        {ref + "--algo SVSolver -v " + T + " " + T, "SVSolver output", "SVSolver -v"},
        {io + "--algo DiveZadaRE --stage 0 --signature " + B + " " + shq(d + "o.vcf"), "DiveZadaRE --signature",
         "-i"},
        // copy number
        {io + "--algo CNV --create_pon --target " + shq(d + "region.bed") + " " + shq(d + "region.bed"),
         "CNV output", "CNV --target"},
        {io + "--algo CNV --create_pon --coverage " + V + " " + V, "CNV output", "CNV --coverage"},
        {io + "--algo CNV --pon " + V + " " + V, "CNV output", "CNV --pon"},
        {revuv + "--tan_normal " + shq(d + "tn.txt") + " --cnv " + shq(d + "o.seg") + " " + shq(d + "o"),
         "REvuv segment output", "REvuv --cnv"},
        {revuv + "--tan_normal " + shq(d + "o.seg") + " --cnv " + shq(d + "p.seg") + " " + shq(d + "o"),
         "REvuv segment output", "REvuv --tan_normal"},
        {revuv + "--tan_normal " + shq(d + "tn.txt") + " --cnv " + shq(d + "p.seg") + " --tumor_het " +
             shq(d + "o.seg") + " " + shq(d + "o"),
         "REvuv segment output", "REvuv --tumor_het"},
        // phasing
        {io + "--algo VariantPhaser -v " + T + " " + T, "VariantPhaser output", "VariantPhaser -v"},
    };
    // Taken after the last fixture is written and before the first run; a fixture added below this
    // line would make every row fail.
    const std::vector<std::string> before = names(d);
    std::map<std::string, std::string> bytes;
    // Whole contents are kept rather than sizes or times, so an overwrite of equal length is
    // noticed too.
    for (const std::string& n : before) bytes[n] = readFile(d + n);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        Shell r = driver(c.args);
        // Any non-zero status passes here. The text checks below are what tell the path refusal
        // from some other failure.
        EXPECT_NE(r.status, 0) << r.err;
        // The message is matched in three fragments so that the paths between them stay free. For
        // the first row this one reads "TNsnv output and TNsnv --dbsnp: output file ".
        EXPECT_NE(r.err.find(c.first + " and " + c.second + ": output file "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" is the input file "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; choose another output name"), std::string::npos) << r.err;
        // The listing catches a new or a missing file, while the loop below catches a file that
        // kept its name but was truncated or rewritten. Neither check stops the test, so the
        // remaining rows still run.
        EXPECT_EQ(names(d), before);
        for (const auto& [n, b] : bytes) EXPECT_EQ(readFile(d + n), b) << n;
    }
}
