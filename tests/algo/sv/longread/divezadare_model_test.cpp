// DiveZadaRE's model stages through the driver: the training tables of
// stage 99 on a hand-made candidate file and truth set, training (stage 98)
// on synthetic tables with a learnable rule, the dummy model, --model in
// the call stage, and the bad inputs (message, non-zero exit, no output
// left, an earlier one untouched). Keys are made with openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "algo/gbdt/GbdtModel.h"
#include "algo/sv/longread/SvCandidate.h"
#include "algo/sv/longread/SvModel.h"
#include "algo/vmodel/ModelFile.h"

namespace fs = std::filesystem;

namespace {

using testutil::Shell;
using testutil::sh;
using testutil::shq;

// Runs the driver as a child process inside one temporary directory that the whole suite shares.
// The reference, the header-only BAM, the keys and the train, valid and test tables are made once
// before the first test. The tests add their own files under other names, so a new test must not
// overwrite train.csv, valid.csv or test.csv, which several tests read.
class DiveZadaREModel : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves dir_ null, which SetUp turns into a skip, so a machine without
        // these tools reports skipped tests and not failed ones.
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip") || !testutil::haveTool("tabix") ||
            !testutil::haveTool("openssl"))
            return;
        dir_ = new testutil::TempDir("pel_lr_model");
        const std::string d = shq(dir_->path());
        std::string fa;
        for (const char* name : {"1", "20", "chr20", "abcdef"}) {
            fa += std::string(">") + name + "\n";
            // 500 lines of 100 equal bases, cycling A, C, G, T, give 50000 bases a contig. That
            // total must agree with the LN fields of header.sam and the contig lengths the tests
            // use.
            for (int i = 0; i < 500; ++i) fa += std::string(100, "ACGT"[i % 4]) + "\n";
        }
        testutil::writeFile(file("ref.fa"), fa);
        // A header with no alignments: the BAM made from it can be opened and indexed but holds no
        // reads, so the call-stage results below rest on the candidate file and the model.
        testutil::writeFile(file("header.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:1\tLN:50000\n@SQ\tSN:20\tLN:50000\n"
                                                "@SQ\tSN:chr20\tLN:50000\n@SQ\tSN:abcdef\tLN:50000\n"
                                                "@RG\tID:r\tSM:S\n");
        // One && chain, so a failure of any step gives a non-zero status. The key pair is made
        // here and its paths go into the environment afterwards, where both this process and the
        // driver runs it starts can find them.
        const Shell made = sh("cd " + d +
                              " && samtools faidx ref.fa && samtools view -b -o reads.bam header.sam 2>&1 &&"
                              " samtools index reads.bam && openssl genrsa -out key.pem 2048 2>/dev/null &&"
                              " openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null");
        // A failed preparation is treated like a missing tool: the directory is dropped and dir_
        // goes back to null, so the tests are skipped.
        if (made.status != 0) {
            delete dir_;
            dir_ = nullptr;
            return;
        }
        ::setenv(ModelKeys::kPrivateKeyEnv, file("key.pem").c_str(), 1);
        ::setenv(ModelKeys::kPublicKeyEnv, file("pub.pem").c_str(), 1);
        // Needs dir_ to be set, since file() dereferences it.
        writeTables();
    }
    static void TearDownTestSuite()
    {
        // Also runs when the preparation gave up; deleting a null pointer does nothing.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, which is why the bodies and
        // file() use dir_ without checking it.
        if (!dir_) GTEST_SKIP() << "samtools, bgzip, tabix or openssl is missing";
    }

    // Gives the path for use by the test process itself. Driver arguments use the bare name
    // instead, because run() changes into the directory first.
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Changing into the directory lets tests pass relative names, so messages that quote a file
    // name can be compared literally. args goes to the shell unquoted and is split into words
    // there. Standard error is merged in, so a test finds a message on either stream. reads adds
    // the BAM, which the call-stage tests ask for.
    static Shell run(const std::string& args, bool reads = false)
    {
        return sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) + " -r ref.fa " +
                  (reads ? "-i reads.bam " : "") + args + " 2>&1");
    }
    // Standard output alone.
    static Shell runOut(const std::string& args)
    {
        // For tests that compare standard output exactly or expect its lines to be adjacent; log
        // lines on standard error would break such a match.
        return sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) + " -r ref.fa " + args + " 2>/dev/null");
    }

    // Rows where a long event with support is true: flag 7 when len > 500
    // and cnt > 4, else 1; a few rows of other flags that must not count.
    static void writeTables()
    {
        // A fixed seed and a hand-written generator give the same tables on every run and
        // platform, so the score limit in the tests does not depend on chance. The unsigned
        // arithmetic wraps modulo 2^32, which is well defined.
        uint32_t s = 12345;
        auto next = [&] {
            s = s * 1103515245u + 12345u;
            // The low bits of such a generator repeat with short periods, so the lowest eight are
            // dropped before the value is reduced to 0 to 999.
            return (s >> 8) % 1000;
        };
        // The generator is not reseeded between tables, so the three hold different rows that
        // follow one rule.
        for (const char* name : {"train", "valid", "test"}) {
            std::string t = std::string(kFeatureTableHeader) + "\n";
            for (int i = 0; i < 400; ++i) {
                SvFeatureRow r;
                r.label = "1:" + std::to_string(i) + "-" + std::to_string(i + 10);
                // Each draw has its own statement, which fixes the order of the five draws in a
                // row. Adding, removing or moving one changes all the values after it, in the
                // later tables too.
                r.type = int32_t(next() % 2);
                // Lies between 40 and 1039, so the division for var_pos0_r below cannot meet a
                // zero.
                r.len = int32_t(next() + 40);
                r.cnt = int32_t(next() % 10);
                r.dp = int32_t(next() % 50);
                r.var_pos0 = next() / 10.0;
                r.var_pos0_r = r.var_pos0 / r.len;
                // Rows 0, 40, 80 and so on, ten of the 400, get flag 3 whatever their values. Of
                // the others, len 501 with cnt 5 gives 7, while len 500 or cnt 4 gives 1, as both
                // limits are strict.
                r.flag = i % 40 == 0 ? 3 : (r.len > 500 && r.cnt > 4 ? 7 : 1);
                t += featureRowLine(r);
            }
            testutil::writeFile(file(std::string(name) + ".csv"), t);
        }
    }

    // Tables of 300 rows, one in 20 of the minority class: positives when
    // mostlyPositive. No leaf of at least min_child_weight can hold enough
    // of the minority rows to lean their way.
    static void writeLeaningTables(const std::string& prefix, bool mostlyPositive)
    {
        // The training and validation tables get identical rows, so each holds 15 minority rows: i
        // = 0, 20, up to 280.
        for (const char* part : {"_train.csv", "_valid.csv"}) {
            std::string t = std::string(kFeatureTableHeader) + "\n";
            for (int i = 0; i < 300; ++i) {
                SvFeatureRow r;
                r.label = "1:" + std::to_string(i);
                r.len = 40 + 7 * i;
                r.cnt = 3 + i % 9;
                r.dp = 10 + i % 30;
                // The comparison swaps the roles of the classes. With mostlyPositive, row 0 gives
                // true == true and flag 1, and row 1 gives false == true and flag 7: 285
                // positives. Without it, row 0 gets 7 and row 1 gets 1: 285 negatives.
                r.flag = (i % 20 == 0) == mostlyPositive ? 1 : 7;
                t += featureRowLine(r);
            }
            testutil::writeFile(file(prefix + part), t);
        }
    }

    // Tables of one class: every row negative (flag 1) or positive (7).
    static void writeOneClassTables(const std::string& prefix, int32_t flag, int rows)
    {
        // Features vary as in the leaning tables, but with a single flag there is nothing for a
        // split to separate.
        for (const char* part : {"_train.csv", "_valid.csv"}) {
            std::string t = std::string(kFeatureTableHeader) + "\n";
            for (int i = 0; i < rows; ++i) {
                SvFeatureRow r;
                r.label = "1:" + std::to_string(i);
                r.len = 40 + 7 * i;
                r.cnt = 3 + i % 9;
                r.dp = 10 + i % 30;
                r.flag = flag;
                t += featureRowLine(r);
            }
            testutil::writeFile(file(prefix + part), t);
        }
    }

    // extra is pasted in just before the closing brace, so it must be empty or start with a comma.
    // With test false the test_data key is absent altogether, not present and empty.
    static void writeParams(const std::string& name, const std::string& extra, bool test = true)
    {
        testutil::writeFile(file(name), "{\"model_id\":\"t1\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\"" +
                                            std::string(test ? ",\"test_data\":\"test.csv\"" : "") + extra + "}");
    }

    // Returns the JSON document inside a model file, or an empty string when the file does not
    // load. Parsing an empty string throws, so a test that parses the result fails instead of
    // going on with nothing.
    static std::string body(const std::string& path)
    {
        std::string header, json;
        if (!loadModelFile(path, &header, &json)) return "";
        return json;
    }

    // Null means the preparation did not succeed. Being inline, the member needs no definition
    // outside the class.
    static inline testutil::TempDir* dir_ = nullptr;
};

// Trains on the rule from writeTables, checks the progress lines and the saved document, then
// trains again with eight threads and expects the identical document.
TEST_F(DiveZadaREModel, TrainSaveReloadEvaluate)
{
    // Numbers are written as JSON strings because the parameter reader refuses bare ones, as
    // BadInputsLeaveNoModel checks.
    writeParams("p.json", ",\"hyper_param\":{\"num_trees\":\"60\",\"early_stopping_round\":\"20\"}"
                          ",\"other_options\":{\"call_mode\":\"1\"}");
    const Shell r = runOut("-t 1 --algo DiveZadaRE --train_param p.json m1.model");
    ASSERT_EQ(r.status, 0) << r.out;
    // One search over three lines also checks that they follow each other directly: the model is
    // written, loaded back and only then evaluated.
    EXPECT_NE(r.out.find("Write out model to m1.model\nTest load model m1.model\nEvaluate on train_data score "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Evaluate on valid_data score "), std::string::npos);
    EXPECT_NE(r.out.find("Evaluate on test_data score "), std::string::npos);
    const size_t at = r.out.find("Evaluate on test_data score ");
    // 28 is the length of the search text "Evaluate on test_data score ", so atof starts at the
    // first character of the number. A lower score is better, and 0.1 is within reach because the
    // labels follow the rule without noise.
    EXPECT_LT(std::atof(r.out.c_str() + at + 28), 0.1) << r.out;
    const std::string doc = body(file("m1.model"));
    const nlohmann::json j = nlohmann::json::parse(doc);
    EXPECT_EQ(j["model_version"], 20220801);
    EXPECT_EQ(j["model_id"], "t1");
    EXPECT_EQ(j["ModelType"], "LGBM");
    EXPECT_EQ(j["other_options"]["call_mode"], "1");
    // The stored tree text ends in a NUL that is part of the string. Code that passed it through a
    // C string on the way to or from JSON would lose that character.
    EXPECT_EQ(j["LGBM"].get<std::string>().back(), '\0');

    const Shell r8 = runOut("-t 8 --algo DiveZadaRE --train_param p.json m8.model");
    ASSERT_EQ(r8.status, 0) << r8.out;
    // Compares the document as text, so key order and number formatting have to agree as well as
    // the values.
    EXPECT_EQ(body(file("m8.model")), doc) << "the same model at any thread count";
}

// Checks how optional parameters show up in the log, and which evaluations are run when test_data
// is left out.
TEST_F(DiveZadaREModel, ParameterVariants)
{
    struct Case {
        const char* extra;
        bool test;
        std::vector<std::string> want;   // in the log
        std::vector<std::string> absent; // not in the log
    };
    // The trailing space in entries such as "num_trees=50 " keeps them from matching a longer
    // number like 500. The first case asks for max_depth 4 yet expects -1 in the log, and its
    // categorical column is 0 because type comes first in its feature list. "score 0." in the last
    // case asks for a score below 1.
    const Case cases[] = {
        // Every tree sees all three features (with fewer, a tree may find no
        // split and end training before the model keeps any candidate);
        // early stopping ends it and logs the importance.
        {",\"features\":\"type,len,dp\",\"hyper_param\":{\"num_trees\":\"50\",\"max_depth\":\"4\",\"feature_fraction\":\"1\",\"early_stopping_round\":\"10\"}", true,
         {"categorical_feature=0 ", "num_trees=50 ", "max_depth=-1 ", "Feature importance: "},
         {}},
        {",\"hyper_param\":{\"num_trees\":\"20\"}", false, {"Evaluate on valid_data"}, {"Evaluate on test_data"}},
        {",\"hyper_param\":{\"num_trees\":\"10\"}", true, {"Evaluate on train_data score 0.", "Evaluate on test_data"}, {}},
    };
    for (const Case& k : cases) {
        // Each case overwrites v.json and v.model, so the check of the exit status below has to
        // stop the test before later cases hide a failure.
        writeParams("v.json", k.extra, k.test);
        const Shell r = run("-t 2 --algo DiveZadaRE --debug 1 --train_param v.json v.model");
        ASSERT_EQ(r.status, 0) << r.out;
        for (const std::string& w : k.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
        for (const std::string& w : k.absent) EXPECT_EQ(r.out.find(w), std::string::npos) << w;
    }
    // Three features: the model carries three columns.
    writeParams("three.json", ",\"features\":\"type,len,dp\",\"hyper_param\":{\"num_trees\":\"20\",\"feature_fraction\":\"1\"}");
    ASSERT_EQ(run("--algo DiveZadaRE --train_param three.json three.model").status, 0);
    // The model stores the feature list as the parameter file gave it.
    EXPECT_EQ(nlohmann::json::parse(body(file("three.model")))["features"], "type,len,dp");
}

TEST_F(DiveZadaREModel, AModelThatLearnsNothingSaysSo)
{
    // 15 negative rows among 300: the trained model starts from the share of
    // positives and cannot lean away from it, so it keeps every candidate
    // (a warning; the model is written). Positive rows only start next to
    // 1 and keep every candidate too.
    writeLeaningTables("few", true);
    // Both tables hold 100 positive rows and no negative one, which is where the 0 in the expected
    // warning comes from.
    writeOneClassTables("pos", 7, 100);
    // These files are written by hand because writeParams names train.csv and valid.csv, and here
    // each prefix needs its own tables.
    for (const char* prefix : {"few", "pos"})
        testutil::writeFile(file(std::string(prefix) + ".json"),
                            std::string("{\"model_id\":\"m\",\"train_data\":\"") + prefix + "_train.csv\",\"valid_data\":\"" +
                                prefix + "_valid.csv\",\"hyper_param\":{\"num_trees\":\"30\"}}");
    // The control case: the same number of trees on tables with a learnable rule must give no
    // warning.
    writeParams("learns.json", ",\"hyper_param\":{\"num_trees\":\"30\"}");
    const struct {
        const char* params;
        const char* warning; // "": none
    } cases[] = {{"few.json", "DiveZadaRE: the model keeps every candidate: 15 negative rows in the tables\n"},
                 {"pos.json", "DiveZadaRE: the model keeps every candidate: 0 negative rows in the tables\n"},
                 {"learns.json", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Removing the previous result makes the existence check below prove that this run wrote a
        // model.
        fs::remove(file("learned.model"));
        const Shell r = run(std::string("--algo DiveZadaRE --train_param ") + c.params + " learned.model");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::exists(file("learned.model")));
        const bool warned = *c.warning != 0;
        if (warned) {
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        }
        // Searches for the start of the message only and compares both ways, so the control case
        // fails on this warning with any row count, not just on the two texts listed above.
        EXPECT_EQ(r.out.find("the model keeps ") != std::string::npos, warned) << r.out;
    }
}

// Builds a model without training data, applies it to three candidates and expects all three back,
// then applies a hand-built model with no trees to the same candidates and expects none.
TEST_F(DiveZadaREModel, DummyModelKeepsEveryCandidate)
{
    // Empty strings for both tables ask for the dummy model. Leaving the keys out is an error
    // instead, as BadInputsLeaveNoModel checks.
    testutil::writeFile(file("d.json"), "{\"model_id\":\"dummy\",\"train_data\":\"\",\"valid_data\":\"\"}");
    const Shell r = runOut("--algo DiveZadaRE --train_param d.json dummy.model");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "No training data, dump dummy model to dummy.model\n");
    const nlohmann::json j = nlohmann::json::parse(body(file("dummy.model")));
    // The missing LGBM key is what sets this model apart from one with an empty tree list, which
    // behaves the opposite way below.
    EXPECT_FALSE(j.contains("LGBM"));

    const std::vector<Contig> contigs = {{"1", 0, 50000}};
    std::string cand;
    // Three well separated candidates on contig 1, each spanning 600 bases: 1000 to 1600, 5000 to
    // 5600 and 9000 to 9600.
    for (uint32_t p : {1000u, 5000u, 9000u}) {
        SVCandidate c;
        c.pos0 = p;
        c.pos1 = p + 600;
        c.neg0 = true;
        c.split = true;
        c.support = 5;
        cand += candidateLine(c, contigs) + "\n";
    }
    testutil::writeFile(file("call.txt"), cand);
    const Shell c = run("--algo DiveZadaRE --stage 2 --candidate call.txt --model dummy.model out.vcf.gz", true);
    EXPECT_NE(c.out.find("Apply model ... \n 3 candidates\n"), std::string::npos) << c.out;
    EXPECT_EQ(c.status, 0) << c.out;
    // Published with the call stage's output.
    EXPECT_TRUE(fs::exists(file("call.txt.apply")));
    EXPECT_TRUE(fs::exists(file("out.vcf.gz")));
    EXPECT_TRUE(fs::exists(file("out.vcf.gz.tbi")));
    const std::string calls = testutil::readFile(file("call.txt.call"));
    // One line for each candidate, so the count shows that none was lost between the model and the
    // call output.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3);

    // No trees (training no longer writes such a model; an older one may
    // exist): every candidate scores 0.5 and none is kept.
    gbdt::Model noTrees;
    // A sum over no trees is 0, and the sigmoid of 0 is 0.5, whatever the features are. The
    // highest feature index is the feature count less one because indices start at 0.
    noTrees.objective = gbdt::Objective::Binary;
    noTrees.numClass = 1;
    noTrees.maxFeatureIdx = kSvFeatureCount - 1;
    SvCandidateModel zero;
    zero.model_id = "zero";
    zero.model_version = kSvModelVersion;
    std::string why;
    ASSERT_TRUE(zero.setBooster(gbdt::writeModelText(noTrees), why)) << why;
    // Saved directly and not through the driver, since training refuses to write a model that
    // keeps no candidate.
    saveModel(zero, file("zero.model"));
    const Shell z = run("--algo DiveZadaRE --stage 2 --candidate call.txt --model zero.model out.vcf.gz", true);
    EXPECT_NE(z.out.find("DiveZadaRE: the model has no trees and keeps no candidate\n"), std::string::npos) << z.out;
    EXPECT_NE(z.out.find("Apply model ... \n 0 candidates\n"), std::string::npos) << z.out;
}

// Runs the call stage once for each group mode, and once with none named, and checks that the
// warning appears for modes 1 and 2 only.
TEST_F(DiveZadaREModel, HaplotypeBamOutsideGroupModeZeroIsAnnounced)
{
    // The haplotype BAM is written in group mode 0 only; a model naming
    // another mode is told at the start and the run goes on.
    const std::vector<Contig> contigs = {{"1", 0, 50000}};
    SVCandidate c;
    c.pos0 = 1000;
    c.pos1 = 1600;
    c.neg0 = true;
    c.split = true;
    c.support = 5;
    testutil::writeFile(file("hap_cand.txt"), candidateLine(c, contigs) + "\n");
    const struct {
        const char* mode; // "": none named (these reads choose 0)
        bool warned;
    } cases[] = {{"", false}, {"0", false}, {"1", true}, {"2", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        // An empty mode leaves other_options out entirely; an empty string as the value would be
        // refused as not a decimal integer.
        const std::string options = *k.mode ? std::string(",\"other_options\":{\"group_mode\":\"") + k.mode + "\"}" : "";
        // A dummy model keeps the candidate without any training, and it still carries the
        // options, so it is the cheapest way to hand a group mode to the call stage.
        testutil::writeFile(file("hap.json"), "{\"model_id\":\"keep\",\"train_data\":\"\",\"valid_data\":\"\"" + options + "}");
        ASSERT_EQ(run("--algo DiveZadaRE --train_param hap.json hap.model").status, 0);
        const Shell r = run("--algo DiveZadaRE --stage 2 --candidate hap_cand.txt --model hap.model --bam_output hap.bam "
                            "hap.vcf.gz",
                            true);
        ASSERT_EQ(r.status, 0) << r.out;
        // Expected in all four cases: the warning is about the records in the BAM, and the file
        // itself is still made.
        EXPECT_TRUE(fs::exists(file("hap.bam")));
        const std::string warning = std::string("DiveZadaRE: --bam_output hap.bam will hold no records: the haplotype BAM is "
                                                "written in group_mode 0 only, and this run calls in group_mode ") +
                                    k.mode + " (the model file hap.model sets it)\n";
        EXPECT_EQ(r.out.find(warning) != std::string::npos, k.warned) << r.out;
        // The full text above pins the wording and the mode. This shorter phrase also catches a
        // warning that appears in an unwarned case with some other mode in it.
        EXPECT_EQ(r.out.find("will hold no records") != std::string::npos, k.warned) << r.out;
        if (k.warned) {
            // Both texts are in the merged output, so comparing their positions compares when they
            // were printed.
            EXPECT_LT(r.out.find(warning), r.out.find("Apply model")) << "said before the work";
        }
    }
}

// Gives the training stage one bad input at a time, with an existing file as the output name, then
// gives the call stage bad model files.
TEST_F(DiveZadaREModel, BadInputsLeaveNoModel)
{
    // Plain text stands in for an earlier model, so any write to the output by a failing run shows
    // up in the comparison.
    testutil::writeFile(file("earlier.model"), "earlier");
    // A table cut inside its last row.
    const std::string whole = testutil::readFile(file("train.csv"));
    // Takes off the end of the last row together with its newline. The cases use this table once
    // for training and once for validation, as both have to be read to the end.
    testutil::writeFile(file("cut.csv"), whole.substr(0, whole.size() - 3));
    struct Case {
        const char* params; // null: no file
        const char* error;
    };
    // Each error is searched for as part of the output. The group_mode cases go through the kinds
    // of refusal in turn: a JSON number, values outside 0 to 2, and strings that are not decimal
    // integers. call_mode is checked even when no training data is named. For num_trees 0 the
    // expected text starts after the row count, which depends on the generated table.
    const Case cases[] = {
        {nullptr, "DiveZadaRE: Model parameter file absent.json is not readable"},
        {"{oops", "DiveZadaRE: Failed to parse hyper parameter file bad.json: "},
        {"{\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\"}", "Missing model_id in Model Parameters File."},
        {"{\"model_id\":\"m\",\"valid_data\":\"valid.csv\"}", "Missing required train_data and valid_data"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"hyper_param\":{\"num_trees\":50}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, hyper_param num_trees must be a string, not the number 50"},
        // Options every call would refuse are refused before training.
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":7}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, other_options group_mode must be a string, not the "
         "number 7"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":\"7\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, group_mode 7 is outside 0 to 2"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":\"-1\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, group_mode -1 is outside 0 to 2"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":\"x\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, group_mode \"x\" is not a decimal integer"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":\"\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, group_mode \"\" is not a decimal integer"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"other_options\":{\"group_mode\":\"1.0\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, group_mode \"1.0\" is not a decimal integer"},
        {"{\"model_id\":\"m\",\"train_data\":\"\",\"valid_data\":\"\",\"other_options\":{\"call_mode\":\"one\"}}",
         "DiveZadaRE: The model parameter file bad.json is invalid, call_mode \"one\" is not a decimal integer"},
        {"{\"model_id\":\"m\",\"train_data\":\"nothere.csv\",\"valid_data\":\"valid.csv\"}",
         "DiveZadaRE: cannot open nothere.csv: No such file or directory\nDiveZadaRE: can't open signature align file "},
        {"{\"model_id\":\"m\",\"train_data\":\"test.csv\",\"valid_data\":\"valid.csv\",\"features\":\"x\"}",
         "features selects no feature"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"hyper_param\":{\"num_trees\":\"2.5\"}}",
         "num_trees \"2.5\" is not a whole number"},
        {"{\"model_id\":\"m\",\"train_data\":\"header.sam\",\"valid_data\":\"valid.csv\"}",
         "Mismatched header\nDiveZadaRE: training table header.sam was not read to its end (see above)"},
        {"{\"model_id\":\"m\",\"train_data\":\"cut.csv\",\"valid_data\":\"valid.csv\"}",
         "DiveZadaRE: training table cut.csv was not read to its end (see above)"},
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"cut.csv\"}",
         "DiveZadaRE: training table cut.csv was not read to its end (see above)"},
        // Trained models that keep no candidate.
        {"{\"model_id\":\"m\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\",\"hyper_param\":{\"num_trees\":\"0\"}}",
         " negative training rows; raise hyper_param num_trees (now 0); no model written to earlier.model"},
        {"{\"model_id\":\"m\",\"train_data\":\"rare_train.csv\",\"valid_data\":\"rare_valid.csv\"}",
         "DiveZadaRE: the trained model keeps no candidate: it drops all 15 positive and 285 negative training rows; "
         "raise hyper_param scale_pos_weight (now 10) or add labelled rows; no model written to earlier.model"},
        {"{\"model_id\":\"m\",\"train_data\":\"neg_train.csv\",\"valid_data\":\"neg_valid.csv\"}",
         "DiveZadaRE: the trained model keeps no candidate: the training tables hold no positive row (flag 7), only 100 "
         "negative ones; add positive rows; no model written to earlier.model"},
    };
    // Both pairs of tables must exist before the loop. The rare ones have 15 positive and 285
    // negative rows each and the neg ones 100 negative rows, which are the numbers in the expected
    // messages.
    writeLeaningTables("rare", false);
    writeOneClassTables("neg", 1, 100);
    for (const Case& k : cases) {
        // absent.json is never written, so the first case meets a file that does not exist; the
        // others take turns overwriting bad.json.
        const std::string name = k.params ? "bad.json" : "absent.json";
        if (k.params) testutil::writeFile(file(name), k.params);
        const Shell r = run("--algo DiveZadaRE --train_param " + name + " earlier.model");
        // These checks do not stop the loop, so one failing case still lets the rest run; the
        // case's error text tells them apart.
        EXPECT_NE(r.status, 0) << k.error;
        EXPECT_NE(r.out.find(k.error), std::string::npos) << k.error << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(file("earlier.model")), "earlier") << k.error;
    }

    // Model files the call stage refuses.
    SvCandidateModel m;
    m.model_id = "x";
    m.model_version = 20220801;
    // A valid document with no trees, used as the base for the edited copies below, so that each
    // copy has a single thing wrong with it.
    const std::string good = modelDocument(m);
    // Complete tree text for two classes with one single-leaf tree each. It has to be readable, so
    // that the refusal is about the kind of model and not about its syntax.
    std::string tree = "tree\nversion=v3\nnum_class=2\nnum_tree_per_iteration=2\nlabel_index=0\nmax_feature_idx=0\n"
                       "objective=multiclass num_class:2\nfeature_names=f0\nfeature_infos=none\n\n";
    for (int i = 0; i < 2; ++i)
        tree += "Tree=" + std::to_string(i) + "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\ndecision_type=\n"
                "left_child=\nright_child=\nleaf_value=1\nshrinkage=1\n\n\n";
    tree += "end of trees\n";
    nlohmann::json multi = nlohmann::json::parse(good);
    multi["LGBM"] = tree;
    nlohmann::json cut = nlohmann::json::parse(good);
    // Half of the text ends inside the first tree block, so the trees cannot be read although the
    // JSON around them is intact.
    cut["LGBM"] = tree.substr(0, tree.size() / 2);
    nlohmann::json newer = nlohmann::json::parse(good);
    newer["model_version"] = 20220802;
    // Puts the mode straight into the document, because the training stage would refuse to write
    // it. Indexing creates other_options if the document has none.
    auto withGroupMode = [&](const char* mode) {
        nlohmann::json j = nlohmann::json::parse(good);
        j["other_options"]["group_mode"] = mode;
        return j.dump();
    };
    const struct {
        std::string body;
        const char* error;
    } models[] = {
        {newer.dump(), "version 20220802 is not supported"},
        {withGroupMode("7"), " is invalid, group_mode 7 is outside 0 to 2"},
        {withGroupMode("-1"), " is invalid, group_mode -1 is outside 0 to 2"},
        {"{\"model_id\":", " is corrupted, "},
        {cut.dump(), " is invalid, GBDT model"},
        {multi.dump(), " is invalid, the trees are not binary trees with a sigmoid"},
    };
    // An empty candidate file is enough, as the refusals expected here concern the model file
    // alone.
    testutil::writeFile(file("c.txt"), "");
    for (const auto& k : models) {
        // Only the body is wrong: it is saved through the normal writer, so the run gets past
        // loading the file and reaches the check of its contents.
        ASSERT_TRUE(saveModelFile(file("bad.model"), modelFileHeader(), k.body));
        const Shell r = run("--algo DiveZadaRE --stage 2 --candidate c.txt --model bad.model out.vcf.gz", true);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("DiveZadaRE: The model file bad.model"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(k.error), std::string::npos) << k.error << "\n" << r.out;
    }
    // Cutting the saved file damages the container and not just the JSON, which gives the general
    // load error in place of one that names a fault in the contents.
    fs::resize_file(file("bad.model"), fs::file_size(file("bad.model")) / 2);
    const Shell r = run("--algo DiveZadaRE --stage 2 --candidate c.txt --model bad.model out.vcf.gz", true);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("DiveZadaRE: Failed to load the model file."), std::string::npos) << r.out;
}

// Compares candidates with a truth set by way of stage 99 and checks each row's flag, how the rows
// are split into tables, that the thread count has no effect, and that a failed run leaves the
// tables alone.
TEST_F(DiveZadaREModel, TrainingTables)
{
    const std::vector<Contig> contigs = {{"1", 0, 50000}, {"20", 0, 50000}, {"chr20", 0, 50000}, {"abcdef", 0, 50000}};
    // Deletions of 100 bases at 10000 on each contig, one of 90 and one of
    // 70 at 20000 and 30000 on contig 1, and an insertion of 500 at 40000.
    std::string cand;
    // span is the distance on the reference and len the inserted length: the deletions pass a span
    // and len 0, the insertion a span of 0 and len 500. Support 6 and coverage 20 come back as the
    // cnt and dp columns of the expected rows.
    auto add = [&](int contig, uint32_t pos, uint32_t span, int32_t len) {
        SVCandidate c;
        c.contig0 = c.contig1 = contig;
        c.pos0 = pos;
        c.pos1 = pos + span;
        c.neg0 = true;
        c.len = len;
        c.split = true;
        c.support = 6;
        c.cov_near0 = 20;
        cand += candidateLine(c, contigs) + "\n";
    };
    for (int c = 0; c < 4; ++c) add(c, 10000, 100, 0);
    add(0, 20000, 90, 0);
    add(0, 30000, 70, 0);
    add(0, 40000, 0, 500);
    testutil::writeFile(file("cand.txt"), cand);
    // Covers each contig from end to end, so no candidate is left out for lying outside the truth
    // regions.
    testutil::writeFile(file("truth.bed"), "1\t0\t50000\n20\t0\t50000\nchr20\t0\t50000\nabcdef\t0\t50000\n");
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (const Contig& c : contigs) vcf += std::string("##contig=<ID=") + c.name + ",length=50000>\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    // An anchor base followed by 100 more; with ALT A this deletes 100 bases.
    const std::string del = 'A' + std::string(100, 'C');
    // The truth is a 100-base deletion at all three places, while the candidates have 100, 90 and
    // 70 bases. The first two match and get flag 7; the third is near a true event but too
    // different in size and gets 3.
    for (int p : {10001, 20001, 30001}) vcf += "1\t" + std::to_string(p) + "\t.\t" + del + "\tA\t.\tPASS\t.\tGT\t0/1\n";
    vcf += "1\t40001\t.\tA\tA" + std::string(500, 'G') + "\t.\tPASS\t.\tGT\t1/1\n";
    // abcdef gets no truth record; its candidate is left out of the tables in any case.
    for (const char* c : {"20", "chr20"}) vcf += std::string(c) + "\t10001\t.\t" + del + "\tA\t.\tPASS\t.\tGT\t0/1\n";
    testutil::writeFile(file("truth.vcf"), vcf);
    // bgzip replaces truth.vcf with truth.vcf.gz, and the index is made from that. The -f options
    // allow overwriting.
    ASSERT_EQ(sh("cd " + shq(dir_->path()) + " && bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz").status, 0);

    const std::string args = "--algo DiveZadaRE --stage 99 --candidate cand.txt --truth_bed truth.bed "
                             "--truth_vcf truth.vcf.gz out.vcf.gz";
    const Shell r = run("-t 1 " + args);
    ASSERT_EQ(r.status, 0) << r.out;
    // Seven candidates are written; without the one on abcdef six remain, and the 70-base deletion
    // is the one that does not match, which leaves five.
    EXPECT_NE(r.out.find("Tot_range 6 tot_nearby 6 tot_match 5\n"), std::string::npos) << r.out;
    const std::string all = testutil::readFile(file("cand.txt_all.csv"));
    const std::string header = std::string(kFeatureTableHeader) + "\n";
    // Rows come out grouped by contig and ordered by position, not in the order of the candidate
    // file, where the four deletions at 10000 come first. The column after the label is 0 for the
    // deletions and 1 for the insertion.
    EXPECT_EQ(all, header + "7,1:10000-10100,0,100,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n" +
                       "7,1:20000-20090,0,90,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n" +
                       "3,1:30000-30070,0,70,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n" +
                       "7,1:40000-40000,1,500,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n" +
                       "7,20:10000-10100,0,100,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n" +
                       "7,chr20:10000-10100,0,100,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n");
    const std::string test = testutil::readFile(file("cand.txt_test.csv"));
    // Contig 20 supplies the test table, and its row goes nowhere else.
    EXPECT_EQ(test, header + "7,20:10000-10100,0,100,6,20,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n");
    const std::string rest = testutil::readFile(file("cand.txt_train.csv")) + testutil::readFile(file("cand.txt_valid.csv"));
    EXPECT_NE(rest.find("chr20:10000"), std::string::npos) << "chr20 is not a test contig";
    EXPECT_EQ(rest.find("abcdef"), std::string::npos) << "six characters: left out";
    // One rand() draw per row: 1804289383, 846930886, 1681692777, 1714636915,
    // 1957747793 (the test contig's), 424238335; below 81 modulo 100 trains.
    EXPECT_NE(testutil::readFile(file("cand.txt_valid.csv")).find("1:20000"), std::string::npos);
    // The second draw ends in 86, so 1:20000 goes to validation; the sixth ends in 35, so chr20
    // trains. The row of contig 20 uses up the fifth draw although it goes to the test table. If
    // it did not, chr20 would get that draw, 93, and land in validation.
    EXPECT_NE(testutil::readFile(file("cand.txt_train.csv")).find("chr20:10000"), std::string::npos);

    // Joins the four tables into one string, so a single comparison covers them all in the two
    // checks below.
    std::string tables;
    for (const char* s : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"}) tables += testutil::readFile(file("cand.txt") + s);
    ASSERT_EQ(run("-t 8 " + args).status, 0);
    std::string again;
    for (const char* s : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"}) again += testutil::readFile(file("cand.txt") + s);
    // The split hangs on the order of the draws, so equal tables also show that rows are assigned
    // in the same order with eight threads.
    EXPECT_EQ(again, tables);

    // A truth file that cannot be read leaves the earlier tables.
    const Shell bad = run("--algo DiveZadaRE --stage 99 --candidate cand.txt --truth_bed truth.bed --truth_vcf "
                          "absent.vcf.gz out.vcf.gz");
    EXPECT_NE(bad.status, 0);
    std::string after;
    for (const char* s : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"}) after += testutil::readFile(file("cand.txt") + s);
    // The failing run uses the same candidate file and so the same table names, which means a
    // table opened for writing too early would show here as emptied or changed.
    EXPECT_EQ(after, tables);
}

} // namespace
