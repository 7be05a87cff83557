// LocusCollector in consensus mode through the driver executable: the
// score file's header carries "umi_options" and the trained models, the
// same at 1 and 8 threads; each model line decodes (base64 -d) to a file
// the model reader loads; too little data gives the notice and a plain
// score file; bad option combinations fail and leave no output; the models,
// their training counts and Dedup's consensus do not depend on the cut.
//
// Data: bench/umi/umi_sim.py, duplex UMIs in XR, 4000 molecules (5% of pairs
// with a one-base indel) over two short contigs cut from examples/ref.fa,
// the second named like an HLA contig of GRCh38 builds (':' and '-' in its
// name).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/model/UmiModel.h"

namespace fs = std::filesystem;

namespace {

using testutil::Shell;
using testutil::sh;

const std::string kSource = PEL_SOURCE_DIR;
const std::string kHla = "HLA-A*01:01:01:01";

std::string q(const std::string& s) { return testutil::shq(s); }

// The driver's standard error and exit status; env: variable settings.
Shell driver(const std::string& args, const std::string& env = "")
{
    return sh("env " + env + " " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

class LocusCollectorUmiRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_lcumi_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        const std::string ref = dir_ + "/small.fa";
        const std::string ex = q(kSource + "/examples/ref.fa");
        sh("(samtools faidx " + ex + " chrA:20001-21200 | sed 's/^>.*/>chr1/'; samtools faidx " + ex +
           " chrA:40001-41200 | sed " + q("s/^>.*/>" + kHla + "/") + ") > " + q(ref) + " && samtools faidx " + q(ref));
        Shell s = sh("/usr/bin/python3 " + q(kSource + "/bench/umi/umi_sim.py") + " simulate --ref " + q(ref) + " --out " +
                     q(dir_ + "/umi") + " --molecules 4000 --form duplex --family-mean 4 --seed 11 --indel-rate 0.05 2>&1");
        input_ = dir_ + "/umi.bam";
        setupLog_ = s.out;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string out(const std::string& name) { return dir_ + "/" + name; }
    // The "##" lines of a score file by key (first of each).
    static std::map<std::string, std::string> headerLines(const std::string& path)
    {
        std::map<std::string, std::string> m;
        std::istringstream in(sh("gzip -dc " + q(path) + " | grep '^##'").out);
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
        }
        return m;
    }

    static std::string dir_, input_, setupLog_;
};

std::string LocusCollectorUmiRun::dir_;
std::string LocusCollectorUmiRun::input_;
std::string LocusCollectorUmiRun::setupLog_;

const std::string kDeep = "model_locus_min_depth=200";

TEST_F(LocusCollectorUmiRun, ModelsInTheHeaderTheSameAtOneAndEightThreads)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    const std::string umi = " --algo LocusCollector --consensus --umi_tag XR --umi_min_reads 3 --umi_err_model_mode 3 ";
    const std::string one = out("t1.vcf.gz"), eight = out("t8.vcf.gz");
    Shell r = driver("-t 1 -i " + q(input_) + umi + q(one), kDeep);
    ASSERT_EQ(r.status, 0) << r.out;
    r = driver("-t 8 -i " + q(input_) + umi + q(eight), kDeep);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(eight + ".tbi"));
    EXPECT_EQ(r.out.find("Not enought data"), std::string::npos) << r.out;

    const auto lines = headerLines(one);
    ASSERT_EQ(lines.count("umi_options"), 1u);
    EXPECT_EQ(lines.at("umi_options"), "umi_min_reads=3,umi_tag=XR");
    EXPECT_EQ(testutil::readFile(one), testutil::readFile(eight)); // header and lines
    // The simulator's indels are never shared through PCR, so the indel
    // models have nothing to fit: lines 2 and 4 stay out.
    EXPECT_EQ(lines.count("consensus_mod_2"), 0u);
    EXPECT_EQ(lines.count("consensus_mod_4"), 0u);
    const char* classes[] = {"UMIBaseErrorModelByBigData", "", "UMIBaseErrorModel", ""};
    for (int n : {1, 3}) {
        const std::string key = "consensus_mod_" + std::to_string(n);
        ASSERT_EQ(lines.count(key), 1u) << key;
        const std::string model = out("model" + std::to_string(n));
        Shell d = sh("printf '%s' " + q(lines.at(key)) + " | base64 -d > " + q(model));
        ASSERT_EQ(d.status, 0) << key;
        const auto loaded = UMI_MODEL::loadErrorModel(UMIParam(), model);
        EXPECT_EQ(loaded->name(), classes[n - 1]) << key;
    }
    // No temporary model file is left beside the output.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("pelorath_dedup"), std::string::npos) << e.path();
}

TEST_F(LocusCollectorUmiRun, TrainingSitesOnAContigWithColonsAndDashes)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    Shell r = driver("-t 4 -i " + q(input_) + " --algo LocusCollector --consensus --umi_tag XR --debug 2 " +
                         q(out("debug.vcf.gz")),
                     kDeep);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
    // The site dump names the contigs of the training sites.
    EXPECT_NE(r.out.find("\n" + kHla + ":"), std::string::npos);
    EXPECT_NE(r.out.find("\nchr1:"), std::string::npos);
    EXPECT_NE(r.out.find("dump base model to "), std::string::npos);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("pelorath_dedup", 0) == 0) fs::remove(e.path(), ec);
}

TEST_F(LocusCollectorUmiRun, TooLittleDataGivesThePlainScoreFile)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    const std::string plain = out("plain.vcf.gz"), few = out("few.vcf.gz");
    ASSERT_EQ(driver("-t 2 -i " + q(input_) + " --algo LocusCollector --score_info_reduce 0 " + q(plain)).status, 0);
    // No window of this library is that deep.
    Shell r = driver("-t 2 -i " + q(input_) + " --algo LocusCollector --consensus --umi_tag XR " + q(few),
                     "model_locus_min_depth=100000");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Not enought data. consensus mode is off!\n"), std::string::npos) << r.out;
    const auto lines = headerLines(few);
    EXPECT_EQ(lines.count("consensus_mod_1"), 0u);
    EXPECT_EQ(lines.at("umi_options"), "umi_tag=XR");
    // Consensus mode turns reduction off: the lines are those of reduce 0.
    EXPECT_EQ(sh("gzip -dc " + q(few) + " | grep -v '^#'").out, sh("gzip -dc " + q(plain) + " | grep -v '^#'").out);
}

TEST_F(LocusCollectorUmiRun, LongOptionValuesAreWrittenWhole)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    // A valid value however long (tags are two letters, so a number).
    const std::string value = std::string(3000, '0') + "2";
    const std::string p = out("long.vcf.gz");
    Shell r = driver("-t 2 -i " + q(input_) + " --algo LocusCollector --umi_tag XR --umi_group_size_tag ZZ" +
                     " --umi_ecc_dist " + value + " " + q(p));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(headerLines(p).at("umi_options"), "umi_ecc_dist=" + value + ",umi_group_size_tag=ZZ,umi_tag=XR");
}

// The training count lines of the score pass's standard error.
std::string countLines(const std::string& log)
{
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("total nObs", 0) == 0 || line.rfind("duplex ", 0) == 0) out += line + "\n";
    return out;
}

// Both passes at one cut: the score file's model lines, the count lines and
// Dedup's records.
struct CutRun {
    std::string models, counts, records;
};

// Families of 300-base fragments cross the window edges of every cut below,
// the small odd steps included.
TEST_F(LocusCollectorUmiRun, ModelsAndConsensusTheSameAtAnyCut)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    // Single-end reads too: the first reads alone, their pair fields cleared.
    const std::string singleEnd = out("single.bam");
    Shell made = sh("samtools view -h -f 0x40 " + q(input_) +
                    " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {$2=int($2/16)%2*16; $7=\"*\"; $8=0; $9=0; print}'" +
                    " | samtools view -b -o " + q(singleEnd) + " - && samtools index " + q(singleEnd) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string ref = dir_ + "/small.fa";
    // Qualities whose ninetieth percentile lies between two values, so that
    // the training quality floor differs from place to place.
    made = sh("/usr/bin/python3 " + q(kSource + "/bench/umi/umi_sim.py") + " simulate --ref " + q(ref) + " --out " +
              q(out("mixed")) + " --molecules 4000 --form duplex --seed 12 --qualities 37:0.9,20:0.1 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string mixed = out("mixed.bam");
    const std::string umi = " --algo LocusCollector --consensus --umi_tag XR --umi_min_reads 3 --umi_err_model_mode 3 ";
    for (const std::string& input : {input_, singleEnd, mixed}) {
        int k = 0;
        auto run = [&](const std::string& opts, CutRun& r) {
            const std::string score = out("cut" + std::to_string(k) + ".vcf.gz");
            const std::string bam = out("cut" + std::to_string(k++) + ".bam");
            Shell lc = driver(opts + " -i " + q(input) + umi + q(score), kDeep);
            ASSERT_EQ(lc.status, 0) << opts << "\n" << lc.out;
            Shell dd = driver(opts + " -r " + q(ref) + " -i " + q(input) + " --algo Dedup --score_info " + q(score) +
                              " " + q(bam));
            ASSERT_EQ(dd.status, 0) << opts << "\n" << dd.out;
            r.models = sh("gzip -dc " + q(score) + " | grep '^##consensus_mod_'").out;
            r.counts = countLines(lc.out);
            r.records = sh("samtools view " + q(bam)).out;
        };
        CutRun base;
        run("-t 8", base);
        ASSERT_NE(base.models.find("consensus_mod_1="), std::string::npos) << input;
        // Single reads of the two strands never share a family: no duplex counts.
        if (input != singleEnd) {
            ASSERT_NE(base.counts.find("duplex base cnt"), std::string::npos) << base.counts;
        }
        ASSERT_NE(base.counts.find("total nObs"), std::string::npos) << input << "\n" << base.counts;
        ASSERT_NE(base.records.find("XR:Z:"), std::string::npos) << input;
        for (const char* threads : {"8", "1"}) {
            if (input != input_ && threads[0] == '1') break;
            for (const char* cut : {"", "100000/1000", "3000/700", "7777/333", "500/97"}) {
                const std::string opts = std::string("-t ") + threads + (*cut ? std::string(" --traverse_param ") + cut : "");
                CutRun r;
                run(opts, r);
                EXPECT_EQ(r.models, base.models) << input << " " << opts;
                EXPECT_EQ(r.counts, base.counts) << input << " " << opts;
                EXPECT_TRUE(r.records == base.records) << input << " " << opts;
            }
        }
    }
}

TEST_F(LocusCollectorUmiRun, BadCombinationsFailWithoutOutput)
{
    ASSERT_TRUE(fs::exists(input_)) << setupLog_;
    const std::string p = out("bad.vcf.gz");
    const std::string in = " -i " + q(input_);
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {in + " --shard chr1:1-1200 --algo LocusCollector --consensus " + q(p),
         "LocusCollector: consensus mode is not supported in sharded mode yet"},
        {in + " --algo LocusCollector --umi_min_reads 3 " + q(p),
         "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
        {in + " --algo LocusCollector --consensus --umi_tag XRX " + q(p), "LocusCollector: invalid umi_tag value XRX"},
        {in + " --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode x " + q(p),
         "LocusCollector: invalid umi_err_model_mode value x"},
        // Checked as the marking pass checks them, not only there.
        {in + " --algo LocusCollector --consensus --umi_tag XR --umi_min_reads abc " + q(p),
         "LocusCollector: invalid umi_min_reads value abc, an integer expected"},
        {in + " --algo LocusCollector --consensus --umi_tag XR --umi_ecc_dist -1 " + q(p),
         "LocusCollector: invalid umi_ecc_dist value -1, an integer >= 0 expected"},
    };
    for (const auto& c : cases) {
        Shell r = driver("-t 2" + c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(p)) << c.args;
        EXPECT_FALSE(fs::exists(p + ".tbi")) << c.args;
    }
}

} // namespace
