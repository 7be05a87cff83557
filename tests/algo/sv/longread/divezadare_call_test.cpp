// DiveZadaRE's call stage through the driver on the fixture of
// data/make_longread_fixture.py with a keep-all model: a VCF that bcftools
// reads without a warning and whose REF matches the reference, the same
// records at any thread count and window size and from stages run one by
// one, the haplotype BAM, and the bad inputs (message, non-zero exit, no
// output left, an earlier one untouched).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;
using testutil::shq;

const std::string kSource = std::string(PEL_SOURCE_DIR);

// The tests share one directory, built once for the suite, and a file left by one test is still
// there for the next. Tests that look for stray files therefore take a listing of their own first
// and compare with that.
class DiveZadaRECall : public testing::Test {
protected:
    // Leaves dir_ null if a tool is missing or a step of the preparation fails; SetUp then skips
    // each test instead of failing it.
    static void SetUpTestSuite()
    {
        for (const char* tool : {"samtools", "bcftools", "tabix", "openssl"})
            if (!testutil::haveTool(tool)) return;
        dir_ = new testutil::TempDir("pel_lr_call");
        const std::string d = shq(dir_->path());
        // The steps are chained with &&, so one status covers the script, the indexed reference,
        // the sorted and indexed reads and two separate key pairs. The second pair is there for
        // the model that must not load.
        const Shell made = sh(
            "/usr/bin/python3 " + shq(kSource + "/tests/algo/sv/longread/data/make_longread_fixture.py") + " " + d +
            " && cd " + d +
            " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && samtools index reads.bam"
            " && openssl genrsa -out key.pem 2048 2>/dev/null && openssl rsa -in key.pem -pubout -out pub.pem "
            "2>/dev/null && openssl genrsa -out other.pem 2048 2>/dev/null && openssl rsa -in other.pem -pubout -out "
            "otherpub.pem 2>/dev/null");
        if (made.status != 0) {
            delete dir_;
            dir_ = nullptr;
            return;
        }
        ::setenv(ModelKeys::kPrivateKeyEnv, file("key.pem").c_str(), 1);
        ::setenv(ModelKeys::kPublicKeyEnv, file("pub.pem").c_str(), 1);
        testutil::writeFile(file("d.json"), "{\"model_id\":\"dummy\",\"train_data\":\"\",\"valid_data\":\"\"}");
        // dummy.model is made under the keys set just above and serves the tests as the usable
        // model. other.model gets otherpub.pem through a variable set for that one command, and
        // BadInputsLeaveNothing expects loading it to fail.
        if (run("", "--train_param d.json dummy.model", false).status != 0 ||
            sh("cd " + d + " && PELORATH_MODEL_CERT=otherpub.pem " + shq(PEL_DRIVER_PATH) +
               " -r ref.fa --algo DiveZadaRE --train_param d.json other.model >/dev/null 2>&1")
                    .status != 0) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "samtools, bcftools, tabix, openssl or the fixture is missing";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    // Runs inside the shared directory, so arguments and the file names in messages stay relative.
    // Standard error is merged into out because the tests search it for messages. Pass reads as
    // false for steps that work without the BAM.
    static Shell run(const std::string& driverArgs, const std::string& algoArgs, bool reads = true)
    {
        return sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) + " -r ref.fa " +
                  (reads ? "-i reads.bam " : "") + driverArgs + " --algo DiveZadaRE " + algoArgs + " 2>&1");
    }
    // The VCF without its command-line line.
    static std::string body(const std::string& vcf)
    {
        // zcat -f passes uncompressed text through, so a .vcf and a .vcf.gz can be compared with
        // each other. The dropped line holds the command, which differs between runs whose records
        // must agree.
        std::istringstream in(testutil::run("zcat -f " + shq(file(vcf))));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("##PelorathCommandLine", 0) != 0) out += line + "\n";
        return out;
    }
    // Names in the top directory only: a change inside a subdirectory or in the content of a file
    // does not show and has to be checked separately.
    static std::set<std::string> listing()
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_->path())) names.insert(e.path().filename().string());
        return names;
    }

    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(DiveZadaRECall, ValidIndexedVcfAtAnyThreadCount)
{
    const Shell r = run("-t 1", "--model dummy.model --bam_output hap1.bam out1.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {"Cluster candidates ...\n", "Calling candidates ...\n", "call-stage records written: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    const std::string want = body("out1.vcf.gz");
    // The fixture's random gaps give calls on both contigs.
    EXPECT_NE(want.find("\nc1\t"), std::string::npos) << want;
    EXPECT_NE(want.find("\nc2\t"), std::string::npos) << want;
    EXPECT_TRUE(fs::exists(file("out1.vcf.gz.tbi")));
    // The order of the redirections matters: standard error goes to the captured output first and
    // only then is standard output dropped, so out holds nothing but warnings.
    const Shell view = sh("bcftools view " + shq(file("out1.vcf.gz")) + " 2>&1 >/dev/null");
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.out, "");
    // With --check-ref e bcftools stops with an error at a REF that differs from the reference, so
    // the exit status is the whole check.
    const Shell norm = sh("bcftools norm --check-ref e -f " + shq(file("ref.fa")) + " " + shq(file("out1.vcf.gz")) +
                          " -o /dev/null 2>&1");
    EXPECT_EQ(norm.status, 0) << norm.out;
    EXPECT_EQ(sh("samtools quickcheck " + shq(file("hap1.bam"))).status, 0);
    // Taken without the header, so that only the alignment records of later runs have to be
    // identical to these.
    const std::string hap = testutil::run("samtools view " + shq(file("hap1.bam")));
    EXPECT_NE(hap.find("ZH:Z:A"), std::string::npos);

    // The single-threaded run is the yardstick. Each pass uses four threads and another traverse
    // setting and writes an uncompressed VCF, so it also covers the .idx index in place of the
    // .tbi one.
    for (const char* tp : {"1000000/1000", "7777/333", "150/50"}) {
        SCOPED_TRACE(tp);
        const Shell again =
            run(std::string("-t 4 --traverse_param ") + tp, "--model dummy.model --bam_output hap4.bam out4.vcf");
        ASSERT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(body("out4.vcf"), want);
        EXPECT_TRUE(fs::exists(file("out4.vcf.idx")));
        EXPECT_EQ(testutil::run("samtools view " + shq(file("hap4.bam"))), hap);
    }
}

TEST_F(DiveZadaRECall, ContigNamesWithVcfSeparatorsReadBack)
{
    // The same reads on contig c1 renamed: the records of the c1 run, the
    // name percent-encoded in FORMAT PID, and bcftools reads them.
    ASSERT_EQ(run("-t 2", "--model dummy.model names_c1.vcf").status, 0);
    const std::string base = body("names_c1.vcf");
    // Without such an entry in the baseline the replacement below would change nothing and the
    // encoding would go untested.
    ASSERT_NE(base.find(":c1_"), std::string::npos) << base;
    const struct {
        std::string name, encoded;
    } cases[] = {{"a:b", "a%3Ab"}, {"a;b=c", "a%3Bb%3Dc"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a directory of its own, since its renamed reference and reads use the
        // same file names as the originals.
        const std::string sub = "names" + std::to_string(n++);
        // Renames the contig in the FASTA header, in the SAM header and in tab-separated read
        // fields. The name is pasted into a sed replacement within single quotes, so a new case
        // must not contain a slash, an ampersand, a backslash or a single quote.
        const std::string sed = "sed 's/^>c1$/>" + c.name + "/; s/SN:c1\\t/SN:" + c.name + "\\t/; s/\\tc1\\t/\\t" +
                                c.name + "\\t/g'";
        const Shell r = sh("cd " + shq(dir_->path()) + " && mkdir " + sub + " && cd " + sub + " && " + sed +
                           " ../ref.fa > ref.fa && samtools faidx ref.fa && " + sed +
                           " ../reads.sam | samtools sort -o reads.bam - 2>/dev/null && samtools index reads.bam && " +
                           shq(PEL_DRIVER_PATH) + " -t 2 -r ref.fa -i reads.bam --algo DiveZadaRE --model "
                           "../dummy.model out.vcf 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string want;
        // Builds the expected text from the c1 run: the name goes in as it is in the first column
        // and the contig header, and encoded only after a colon in the sample data. The 15 is the
        // length of "##contig=<ID=c1", so the rest starts at the comma.
        for (const std::string& line : testutil::lines(base)) {
            std::string l = line;
            if (l.rfind("c1\t", 0) == 0) l = c.name + l.substr(2);
            if (l.rfind("##contig=<ID=c1,", 0) == 0) l = "##contig=<ID=" + c.name + l.substr(15);
            for (size_t at = l.find(":c1_"); at != std::string::npos; at = l.find(":c1_", at))
                l.replace(at + 1, 2, c.encoded);
            want += l + "\n";
        }
        EXPECT_EQ(body(sub + "/out.vcf"), want);
        const Shell view = sh("bcftools view " + shq(file(sub + "/out.vcf")) + " 2>&1 >/dev/null");
        EXPECT_EQ(view.status, 0);
        EXPECT_EQ(view.out, "");
    }
}

TEST_F(DiveZadaRECall, StagesOneByOneGiveTheSameFiles)
{
    ASSERT_EQ(run("-t 2", "--model dummy.model --debug 1 --signature all.sig --candidate all.cand all.vcf.gz").status,
              0);
    ASSERT_EQ(run("-t 2", "--stage 0 --signature s.sig s.vcf.gz").status, 0);
    // Works from the signature file alone, hence no reads; stage 2 below is given them again.
    ASSERT_EQ(run("-t 2", "--stage 1 --signature s.sig --candidate s.cand s.vcf.gz", false).status, 0);
    // Stage 2 at debug 1, as the single run, so that both carry CID and RID.
    const Shell two = run("-t 2", "--stage 2 --debug 1 --model dummy.model --candidate s.cand s.vcf.gz");
    ASSERT_EQ(two.status, 0) << two.out;
    EXPECT_EQ(body("s.vcf.gz"), body("all.vcf.gz"));
    EXPECT_NE(body("s.vcf.gz").find(";CID="), std::string::npos);
    EXPECT_EQ(testutil::readFile(file("s.cand")), testutil::readFile(file("all.cand")));
    EXPECT_EQ(testutil::readFile(file("s.cand.call")), testutil::readFile(file("all.cand.call")));
    // Guards the comparisons above against passing on two empty files.
    EXPECT_FALSE(testutil::readFile(file("s.cand.call")).empty());
    EXPECT_EQ(sh("bcftools view " + shq(file("s.vcf.gz")) + " 2>&1 >/dev/null").out, "");
}

TEST_F(DiveZadaRECall, BadInputsLeaveNothing)
{
    ASSERT_EQ(run("", "--stage 0 --signature b.sig b.vcf.gz").status, 0);
    ASSERT_EQ(run("", "--stage 1 --signature b.sig --candidate good.cand b.vcf.gz", false).status, 0);
    std::string cand = testutil::readFile(file("good.cand"));
    ASSERT_FALSE(cand.empty());
    // The bad line follows the valid ones, so the run fails only after it has read good records.
    testutil::writeFile(file("bad.cand"), cand + "c1\tnot a number\n");
    // Stands for the result of an earlier run: a failing run must leave these three letters as
    // they are.
    testutil::writeFile(file("old.vcf.gz"), "old");
    fs::create_directories(file("ro"));
    fs::permissions(file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write into a directory without write permission, so the read-only case would not
    // fail for it and is left out.
    const bool rootUser = ::geteuid() == 0;
    // Taken once all inputs exist, so that any additional name after a failing run is something
    // that run left behind.
    const std::set<std::string> before = listing();
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--stage 2 --model dummy.model old.vcf.gz", "DiveZadaRE: missing candidate file"},
        {"--stage 2 --candidate good.cand old.vcf.gz", "DiveZadaRE: missing model file"},
        {"--stage 2 --candidate good.cand --model other.model old.vcf.gz", "DiveZadaRE: Failed to load the model file."},
        {"--stage 2 --candidate bad.cand --model dummy.model old.vcf.gz", "DiveZadaRE: candidate file bad.cand line "},
        {"--stage 2 --candidate good.cand --model dummy.model --bam_output nodir/h.bam old.vcf.gz", "nodir/h.bam"},
        {"--stage 2 --candidate good.cand --model dummy.model nodir/out.vcf.gz", "nodir/out.vcf.gz"},
        {"--model dummy.model --bam_output nodir/h.bam old.vcf.gz", "nodir/h.bam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Shell r = run("", c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(testutil::readFile(file("old.vcf.gz")), "old");
    }
    if (!rootUser) {
        const Shell r = run("", "--stage 2 --candidate good.cand --model dummy.model ro/out.vcf.gz");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("ro/out.vcf.gz"), std::string::npos) << r.out;
        EXPECT_EQ(listing(), before);
        // The listing shows the directory ro but not its content, so that is checked here.
        EXPECT_TRUE(fs::is_empty(file("ro")));
    }
    fs::permissions(file("ro"), fs::perms::owner_all);
}

TEST_F(DiveZadaRECall, OutputsNeverReplaceInputs)
{
    ASSERT_EQ(run("", "--stage 0 --signature in.sig x.vcf").status, 0);
    ASSERT_EQ(run("", "--stage 1 --signature in.sig --candidate in.cand x.vcf", false).status, 0);
    testutil::writeFile(file("tab.csv"), "flag,label\n");
    // Stage 99 derives this name from --candidate in.cand, so the clash with --truth_bed arises
    // although no option names the file as an output.
    testutil::writeFile(file("in.cand_test.csv"), "kept\n");
    testutil::writeFile(file("t.json"), "{\"model_id\":\"m\",\"train_data\":\"tab.csv\",\"valid_data\":\"tab.csv\"}");
    // The content is kept as well as the names, because a run that emptied an input before failing
    // would leave the listing unchanged.
    std::map<std::string, std::string> inputs;
    for (const char* f : {"in.sig", "in.sig.cov", "in.cand", "dummy.model", "tab.csv", "in.cand_test.csv", "reads.bam"})
        inputs[f] = testutil::readFile(file(f));
    const std::set<std::string> before = listing();
    const std::string s2 = "--stage 2 --candidate in.cand --model dummy.model ";
    // Each message names the option behind the output first and the one behind the input second,
    // with "output" for the positional argument. The cases include names that the driver derives,
    // such as in.sig.cov, and a table named only inside the training JSON.
    const struct {
        std::string args;
        bool reads;
        std::string message; // after "DiveZadaRE "
    } cases[] = {
        {"--stage 1 --signature in.sig --candidate in.sig x.vcf", false,
         "--candidate and DiveZadaRE --signature: output file in.sig is the input file in.sig"},
        {"--stage 1 --signature in.sig --candidate in.sig.cov x.vcf", false,
         "--candidate and DiveZadaRE --signature: output file in.sig.cov is the input file in.sig.cov"},
        {s2 + "in.cand", true, "output and DiveZadaRE --candidate: output file in.cand is the input file in.cand"},
        {s2 + "--bam_output in.cand x.vcf", true,
         "--bam_output and DiveZadaRE --candidate: output file in.cand is the input file in.cand"},
        {s2 + "dummy.model", true, "output and DiveZadaRE --model: output file dummy.model is the input file dummy.model"},
        {"--model dummy.model --bam_output reads.bam x.vcf", true,
         "--bam_output and -i: output file reads.bam is the input file reads.bam"},
        {"--stage 0 --signature reads.bam x.vcf", true,
         "--signature and -i: output file reads.bam is the input file reads.bam"},
        {"--stage 99 --candidate in.cand --truth_bed in.cand_test.csv --truth_vcf v.vcf.gz x.vcf", false,
         "--candidate and DiveZadaRE --truth_bed: output file in.cand_test.csv is the input file in.cand_test.csv"},
        {"--train_param t.json tab.csv", false,
         "output and DiveZadaRE --train_param: output file tab.csv is the input file tab.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Shell r = run("", c.args, c.reads);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("DiveZadaRE " + c.message), std::string::npos) << r.out;
        EXPECT_EQ(listing(), before);
        // All inputs are read again after each case, not just the one in conflict, so damage to
        // another file is tied to the case that did it.
        for (const auto& [f, text] : inputs) EXPECT_EQ(testutil::readFile(file(f)), text) << f;
    }
}

} // namespace
