// VarCal end to end: training on a synthetic call set, the recalibration
// VCF, tranches and plot data, the same bytes at any thread count and
// window cut, and the runs that must fail without leaving output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "../recal_fixture.h"
#include "algo/vqsr/VarCal.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

using recaltest::CallSet;
using recaltest::driver;
using recaltest::masked;
using testutil::shq;

int lineCount(const std::string& text)
{
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(VarCalTrain, OutputsAreCompleteAndTheSameAtAnyThreadCount)
{
    CallSet set;
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv"),
                      plot = set.tmp.file("plot.txt");
    std::string first, firstTranches, firstPlot;
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 5000/500", "-t 3 --traverse_param 777/100"}) {
        const testutil::Shell out =
            driver(std::string(run) + " " + set.varcalArgs("SNP", tranches, "--plot_file " + shq(plot) +
                                                                                 " --plot_simu_steps 8 --debug 1 ") +
                   shq(recal));
        ASSERT_EQ(out.status, 0) << out.out;
        EXPECT_NE(out.out.find("data size = 1800\n"), std::string::npos) << out.out;
        EXPECT_NE(out.out.find("positive training data size "), std::string::npos);
        EXPECT_NE(out.out.find("negative training data size "), std::string::npos);
        EXPECT_NE(out.out.find("srand 47382911 training size "), std::string::npos) << out.out;
        const std::string text = masked(recal);
        if (first.empty()) {
            first = text;
            firstTranches = testutil::readFile(tranches);
            firstPlot = testutil::readFile(plot);
        }
        EXPECT_EQ(text, first) << run;
        EXPECT_EQ(testutil::readFile(tranches), firstTranches) << run;
        EXPECT_EQ(testutil::readFile(plot), firstPlot) << run;
    }
    // The header and one <VQSR> record per SNP, readable by bcftools, with
    // region queries through the index.
    EXPECT_NE(first.find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
                         "##INFO=<ID=NEGATIVE_TRAIN_SITE,"),
              std::string::npos);
    EXPECT_NE(first.find("##reference=file://" + recaltest::kRef + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"),
              std::string::npos);
    const testutil::Shell view = testutil::sh("bcftools view -H " + shq(recal) + " | wc -l");
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(std::stoi(view.out), 1800);
    EXPECT_EQ(testutil::run("tabix " + shq(recal) + " chrB:20000-60000 | cut -f1-2"),
              testutil::run("bcftools view -H -r chrB:20000-60000 " + shq(recal) + " | cut -f1-2"));
    EXPECT_NE(first.find("\tN\t<VQSR>\t.\t.\tEND="), std::string::npos);
    EXPECT_NE(first.find(";POSITIVE_TRAIN_SITE;VQSLOD="), std::string::npos);
    EXPECT_NE(first.find("NEGATIVE_TRAIN_SITE;"), std::string::npos);

    // Four default tranches, loosest last, and the plot's three pairs of
    // annotations with a 9 x 9 grid each.
    EXPECT_EQ(lineCount(firstTranches), 7);
    EXPECT_NE(firstTranches.find(",VQSRTrancheSNP99.90to100.00,SNP,"), std::string::npos);
    for (const char* section : {"#SNP_vqsr_data_0_1\n", "#SNP_vqsr_simu_0_2\n", "#SNP_vqsr_simu_1_2\n"})
        EXPECT_NE(firstPlot.find(section), std::string::npos) << section;
    const size_t simu = firstPlot.find("#SNP_vqsr_simu_0_1\n");
    const size_t next = firstPlot.find("#SNP_vqsr_data_0_2\n");
    ASSERT_TRUE(simu != std::string::npos && next != std::string::npos);
    EXPECT_EQ(lineCount(firstPlot.substr(simu, next - simu)), 2 + 81);
}

TEST(VarCalTrain, IndelsAndTranchesOfTheirOwn)
{
    CallSet set;
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv");
    const testutil::Shell out =
        driver("-t 4 " + set.varcalArgs("INDEL", tranches, "--tranche 95 --tranche 80 --min_training_variants 100 ") +
               shq(recal));
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_NE(out.out.find("data size = 600\n"), std::string::npos) << out.out;
    const std::string t = testutil::readFile(tranches);
    EXPECT_NE(t.find("\n80.00,"), std::string::npos) << t;
    EXPECT_NE(t.find(",VQSRTrancheINDEL80.00to95.00,INDEL,"), std::string::npos) << t;
    EXPECT_EQ(lineCount(t), 5);
}

TEST(VarCalTrain, EmptyPlotSampleAndLongCommandLine)
{
    // No sample: every pair still gets its two sections, headers only.
    // A command line far longer than any fixed buffer is kept whole.
    CallSet set;
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv"),
                      plot = set.tmp.file("plot.txt");
    const std::string longFilters(6000, 'f');
    const testutil::Shell out =
        driver("-t 2 " +
               set.varcalArgs("SNP", tranches,
                              "--plot_file " + shq(plot) + " --plot_sample_size 0 --max_mq 60 --ignore_input_filters " +
                                  longFilters + " ") +
               shq(recal));
    ASSERT_EQ(out.status, 0) << out.out;
    // The normalisation has moved MQ (logit-transformed) ahead of FS.
    EXPECT_EQ(testutil::readFile(plot), "#SNP_vqsr_data_0_1\nQD,logit_MQ,outcome,training,known\n"
                                        "#SNP_vqsr_simu_0_1\nQD,logit_MQ,lod\n"
                                        "#SNP_vqsr_data_0_2\nQD,FS,outcome,training,known\n"
                                        "#SNP_vqsr_simu_0_2\nQD,FS,lod\n"
                                        "#SNP_vqsr_data_1_2\nlogit_MQ,FS,outcome,training,known\n"
                                        "#SNP_vqsr_simu_1_2\nlogit_MQ,FS,lod\n")
        << out.out;
    const std::string header = testutil::run("bcftools view -h " + shq(recal) + " | grep '^##PelorathCommandLine'");
    EXPECT_NE(header.find(" --ignore_input_filters " + longFilters + " " + recal + "\">\n"), std::string::npos)
        << header.size();
}

TEST(VarCalTrain, FailedRunsLeaveNoOutput)
{
    CallSet set(1200, 4, 7);
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv");
    // An earlier output stays as it was.
    testutil::writeFile(recal, "earlier");
    testutil::writeFile(tranches, "earlier");
    struct Case {
        std::string extra;
        std::string message;
    };
    const Case cases[] = {
        // Checked before any training.
        {"--plot_file " + shq(set.tmp.file("no/dir/plot.txt")),
         "cannot open file " + set.tmp.file("no/dir/plot.txt") + ", No such file or directory"},
        // Missing FS values scored without draws are NaN.
        {"--iter_for_marginal 0", "VarCal failed\n"},
        {"--plot_simu_steps 0", "Error: VarCal: plot_simu_steps val 0 is not an integer >= 1\n"},
        // No variant scores that low: the negative model has nothing to learn.
        {"--bad_lod_thresh -100000",
         "VarCal: the negative training set has 0 variants, fewer than the 2 Gaussians of its model; give more "
         "variants, raise --bad_lod_thresh or lower --max_neg_gaussians\n"},
    };
    for (const Case& c : cases) {
        const testutil::Shell out = driver("-t 2 " + set.varcalArgs("SNP", tranches, c.extra + " ") + shq(recal));
        EXPECT_NE(out.status, 0) << c.extra;
        EXPECT_NE(out.out.find(c.message), std::string::npos) << out.out;
        if (c.extra.find("plot_file") != std::string::npos) {
            EXPECT_EQ(out.out.find("positive training data size"), std::string::npos) << out.out;
        }
        EXPECT_EQ(testutil::readFile(recal), "earlier") << c.extra;
        EXPECT_EQ(testutil::readFile(tranches), "earlier") << c.extra;
        EXPECT_FALSE(exists(recal + ".tbi")) << c.extra;
        EXPECT_EQ(testutil::run("ls -A " + shq(set.tmp.path()) + " | grep -c '^\\.'"), "0\n") << c.extra;
    }
}

// Inputs no model can be fitted to end the run as a refused input (status
// 1), naming the cause, never as a fault of the driver: training values of
// an annotation so large that their mean or variance overflows (every value
// would be rescaled to NaN, and the model's covariance with it), and a mean-
// shrinkage prior at or below 0. Without the annotation, or the option, as
// the message says, the same run goes through.
TEST(VarCalTrain, DataAndPriorsNoModelFitsAreRefused)
{
    CallSet set;
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv");
    // Training sites: the first SNPs of the resource.
    const std::string sites = testutil::run("zcat " + shq(set.resource) +
                                            " | awk '!/^#/ && length($4) == 1 && length($5) == 1' | head -2 | cut -f2");
    const std::string first = sites.substr(0, sites.find('\n'));
    const std::string second = sites.substr(sites.find('\n') + 1, sites.rfind('\n') - sites.find('\n') - 1);
    auto withQd = [&](const std::string& name, const std::string& positions, const char* value) {
        const std::string out = set.tmp.file(name);
        const testutil::Shell r = testutil::sh(
            "zcat " + shq(set.calls) + " | awk -v ps=" + positions + " -v v=" + value +
            " 'BEGIN { OFS = \"\\t\"; split(ps, p, \",\"); for (i in p) at[p[i]] = 1 }"
            " !/^#/ && $1 == \"chrA\" && ($2 in at) { sub(/QD=[^;]*/, \"QD=\" v, $8) } { print }' | bgzip > " +
            shq(out) + " && tabix -f -p vcf " + shq(out));
        EXPECT_EQ(r.status, 0) << r.out;
        return out;
    };
    const std::string twoLarge = withQd("two.vcf.gz", first + "," + second, "9e307");
    const std::string oneLarge = withQd("one.vcf.gz", first, "1e200");
    const std::string qd = "--annotation QD ";
    const struct {
        const char* what;
        std::string calls, extra, message, drop; // drop: what the fix leaves out of the command
    } cases[] = {
        {"two values whose sum overflows", twoLarge, "",
         "Training data is too large to rescale for annotation QD for var_type SNP: values up to 9e+307 overflow its "
         "mean or variance. Please remove QD from annotations",
         qd},
        {"one value whose square overflows", oneLarge, "",
         "Training data is too large to rescale for annotation QD for var_type SNP: values up to 1e+200", qd},
        {"no shrinkage", set.calls, "--shrinkage 0", "Error: VarCal: shrinkage val 0 is not a double > 0\n",
         "--shrinkage 0"},
        {"a negative shrinkage", set.calls, "--shrinkage -2", "Error: VarCal: shrinkage val -2 is not a double > 0\n",
         "--shrinkage -2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string args = set.varcalArgs("SNP", tranches, c.extra + " ") + shq(recal);
        args.replace(args.find(shq(set.calls)), shq(set.calls).size(), shq(c.calls));
        const testutil::Shell out = driver("-t 2 " + args);
        EXPECT_EQ(out.status, 1) << out.out;
        EXPECT_NE(out.out.find(c.message), std::string::npos) << out.out;
        EXPECT_EQ(out.out.find("Singular matrix"), std::string::npos) << out.out;
        EXPECT_FALSE(exists(recal)) << c.what;
        EXPECT_FALSE(exists(tranches)) << c.what;
        args.erase(args.find(c.drop), c.drop.size());
        const testutil::Shell fixed = driver("-t 2 " + args);
        EXPECT_EQ(fixed.status, 0) << fixed.out;
        EXPECT_TRUE(exists(recal));
        std::remove(recal.c_str());
        std::remove((recal + ".tbi").c_str());
        std::remove(tranches.c_str());
    }
}

TEST(VarCalTrain, RecalRecordsAndAnEmptyRun)
{
    // Every call an indel: an SNP run gathers nothing and writes the full
    // header without records, tranches without rows and an empty plot.
    CallSet set(50, 1);
    const std::string recal = set.tmp.file("recal.vcf.gz"), tranches = set.tmp.file("t.csv"),
                      plot = set.tmp.file("plot.txt");
    const testutil::Shell out =
        driver("-t 2 " + set.varcalArgs("SNP", tranches, "--plot_file " + shq(plot) + " ") + shq(recal));
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_NE(out.out.find("could not find training data. Skip the recalibration.\n"), std::string::npos);
    const std::string text = masked(recal);
    EXPECT_NE(text.find("##INFO=<ID=culprit,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 39), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    EXPECT_EQ(testutil::run("bcftools view -H " + shq(recal) + " | wc -l"), "0\n");
    EXPECT_EQ(lineCount(testutil::readFile(tranches)), 3);
    EXPECT_EQ(testutil::readFile(plot), "");

    // Records by hand: POS and END of a three-base REF, both training
    // flags (negative first), and NULL for no culprit.
    FAHandle fa(recaltest::kRef.c_str());
    AlgoContext ctx;
    ctx.reference = &fa;
    std::string args[] = {"VarCal", "-v", set.calls, "--resource", set.resource, "--resource_param", "t,truth=true",
                          "--annotation", "QD", "--annotation", "FS", "--tranches_file", tranches, recal};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    VarCal algo(ctx, static_cast<int>(argv.size()), argv.data());
    std::vector<VariantDatum> data(3);
    data[0].contig = 0, data[0].pos = 99, data[0].refLength = 3, data[0].lod = -1.23456, data[0].culprit = 1;
    data[0].bad = data[0].training = true;
    data[1].contig = 0, data[1].pos = 199, data[1].refLength = 1, data[1].lod = 2;
    data[2].contig = 1, data[2].pos = 0, data[2].refLength = 1, data[2].lod = 0, data[2].culprit = 0;
    std::vector<Datum*> list = {&data[0], &data[1], &data[2]};
    VCFWriter writer("VarCal");
    writer.open(recal);
    algo.writeRecalVcf(list, writer);
    writer.publish();
    EXPECT_EQ(testutil::run("zcat " + shq(recal) + " | grep -v '^#'"),
              "chrA\t100\t.\tN\t<VQSR>\t.\t.\tEND=102;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=-1.2346;"
              "culprit=FS\n"
              "chrA\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=2.0000;culprit=NULL\n"
              "chrB\t1\t.\tN\t<VQSR>\t.\t.\tEND=1;VQSLOD=0.0000;culprit=QD\n");
    // The index covers [99, 102): a query of POS 102 finds the first record.
    EXPECT_EQ(testutil::run("tabix " + shq(recal) + " chrA:102-102 | cut -f2"), "100\n");
    EXPECT_EQ(testutil::run("tabix " + shq(recal) + " chrA:103-199 | cut -f2"), "");
}

} // namespace
