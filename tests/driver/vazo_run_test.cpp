// VAZOvazaDiroz through the driver executable: packing a parameter document
// into a sealed model that DNAModelApply applies, and the messages of bad
// options, hyper-parameter files, stencils and training inputs. Runs that
// fail must leave no model file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/VAZOvazaDiroz.h"
#include "algo/vmodel/VmodelFixtures.h"

namespace fs = std::filesystem;
using drivershell::driver;
using testutil::writeFile;
using json = nlohmann::json;

namespace {

// Starts the driver executable through the shell and judges each run by its exit status, its
// standard error and the files it leaves. VazoRun covers packing, option values and the checks on
// inputs; VazoTrain adds labelled records and checks the matrix rows, their weights and the
// trained model. Each fixture makes one temporary directory with keys and a stencil before its
// first test and shares it among its tests, so files written by one test are still there for the
// next. The helpers put the command line together with the output path last.
const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
const std::string kContigs = "##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n";

class VazoRun : public ::testing::Test {
protected:
    // The keys are made before any model is saved. The files written here are shared by the tests
    // and must not be changed by them; p.json and h.json are scratch names that tests overwrite.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vazo");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        writeFile(file("snp.txt"), vmodeltest::treeText());
        writeFile(file("indel.txt"), vmodeltest::treeText());
        auto vcf = [](const std::string& name, const std::string& extra, const std::string& samples) {
            std::string h = vmodeltest::vcfHeader(false, extra, kContigs);
            // Swaps the one sample name at the end of the column line for other names. The last
            // match is taken because the column line closes the header, and 4 is the length of the
            // tab, S1 and the newline.
            if (!samples.empty()) h.replace(h.rfind("\tS1\n"), 4, samples);
            writeFile(file(name), h + vmodeltest::manyRecords("chrA", "chrB"));
            ASSERT_EQ(std::system(("bgzip -f " + file(name) + " && tabix -p vcf " + file(name) + ".gz").c_str()), 0);
        };
        vcf("train.vcf", "", "");
        vcf("train_id.vcf", "##PelorathModelID=model-7\n", "");
        vcf("truth2.vcf", "", "\tS1\tS2\n");
        vcf("truth1.vcf", "", "");
        // One document is changed step by step and saved after each step, so the changes add up.
        // Without its two trees it is a stencil with ID model-7; next its ID is emptied, then its
        // version is set one above the current 20220301, and last the version is removed.
        // new.model and old.model therefore have an empty ID too.
        json stencil = vmodeltest::document("model-7");
        stencil.erase("SNP_model");
        stencil.erase("INDEL_model");
        ASSERT_TRUE(vmodeltest::saveModel(file("stencil.model"), stencil.dump()));
        stencil["model_ID"] = "";
        ASSERT_TRUE(vmodeltest::saveModel(file("noid.model"), stencil.dump()));
        stencil["model_version"] = 20220302;
        ASSERT_TRUE(vmodeltest::saveModel(file("new.model"), stencil.dump()));
        stencil.erase("model_version");
        ASSERT_TRUE(vmodeltest::saveModel(file("old.model"), stencil.dump()));
        writeFile(file("hyper.json"), "{\"num_trees\": 50}");
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string file(const std::string& name) { return dir_->file(name); }

    // The smallest document used for packing. The two model members hold paths, which the packer
    // replaces with the contents of those files. There is no model_version, so a packed result
    // shows the one the packer fills in. The JSON library turns the outer list of name and value
    // pairs into an object, while {"QUAL"} stays an array.
    static json paramDoc()
    {
        return {{"model_ID", "model-7"},         {"algo_name", "Halvane"},         {"algo_param", ""},
                {"SNP_features", {"QUAL"}},      {"INDEL_features", {"QUAL"}},     {"SNP_model", file("snp.txt")},
                {"INDEL_model", file("indel.txt")}};
    }
    // Packs doc; the run's status and standard error.
    static drivershell::Shell pack(const json& doc, const std::string& out)
    {
        // Every call overwrites the same p.json, which is fine because the driver has finished
        // before pack returns.
        writeFile(file("p.json"), doc.dump());
        return driver("--algo VAZOvazaDiroz -p " + file("p.json") + " " + out);
    }
    // Checks the plain-text header on the way, so each test that opens a model through here also
    // checks its creation line. The body has to be valid JSON, or parse throws and the test fails.
    static json unseal(const std::string& path)
    {
        std::string header, body;
        EXPECT_TRUE(loadModelFile(path, &header, &body));
        EXPECT_EQ(header.rfind("##Created on ", 0), 0u);
        EXPECT_NE(header.find(" by Pelorath Inc\n"), std::string::npos);
        return json::parse(body);
    }
    // A traversal-mode construction with these algo arguments.
    static drivershell::Shell train(const std::string& args)
    {
        // The reference puts the driver in traversal mode. The output is always out.model, and two
        // tests check that it does not exist, so use this only for runs that must not write a
        // model.
        return driver("-r " + kRef + " --algo VAZOvazaDiroz " + args + " " + file("out.model"));
    }

    static inline std::unique_ptr<testutil::TempDir> dir_;
};

TEST_F(VazoRun, PackedDocumentIsCompactAndApplies)
{
    const std::string out = file("packed.model");
    auto r = pack(paramDoc(), out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("packing SNP_model from " + file("snp.txt")), std::string::npos) << r.err;
    std::string header, body;
    ASSERT_TRUE(loadModelFile(out, &header, &body));
    // Wrapping the text in json and dumping it gives a quoted, escaped string, because a tree is
    // stored as one JSON string and not as nested JSON. The members below are in byte order,
    // capitals before small letters, as the library's sorted objects print them.
    const std::string tree = json(vmodeltest::treeText()).dump();
    EXPECT_EQ(body, "{\"INDEL_features\":[\"QUAL\"],\"INDEL_model\":" + tree +
                        ",\"SNP_features\":[\"QUAL\"],\"SNP_model\":" + tree +
                        ",\"algo_name\":\"Halvane\",\"algo_param\":\"\",\"model_ID\":\"model-7\",\"model_version\":20220301}");

    const std::string applied = file("applied.vcf.gz");
    auto a = driver("-r " + kRef + " --algo DNAModelApply -m " + out + " -v " + file("train_id.vcf.gz") + " " + applied);
    ASSERT_EQ(a.status, 0) << a.err;
    // grep -c prints a count, and a character other than 0 and newline means it is not zero: "0\n"
    // fails, while "12\n" passes on its first digit.
    EXPECT_NE(testutil::run("bgzip -dc " + applied + " | grep -c MLrejected").find_first_not_of("0\n"), std::string::npos);
}

TEST_F(VazoRun, PackerCopiesWhatIsThereAndRefusesWhatCannotBeRead)
{
    // Only one model member: neither is stored. No version: the current one.
    json doc = paramDoc();
    doc.erase("INDEL_model");
    doc["model_params"] = {{"mirror", "1"}};
    ASSERT_EQ(pack(doc, file("one.model")).status, 0);
    json got = unseal(file("one.model"));
    EXPECT_FALSE(got.contains("SNP_model"));
    EXPECT_EQ(got["model_version"], 20220301);
    EXPECT_EQ(got["model_params"]["mirror"], "1");

    // Each lambda runs at once and changes one member of a fresh document, so only that member can
    // cause the failure. A folder is tried besides a missing file because on Linux opening a
    // folder for reading can succeed and only the read fails.
    struct Bad {
        const char* what;
        json doc;
        std::string message;
    } bad[] = {
        {"unreadable model", [] { json d = paramDoc(); d["INDEL_model"] = file("none.txt"); return d; }(),
         "VAZOvazaDiroz: Failed to open " + file("none.txt")},
        {"folder as model", [] { json d = paramDoc(); d["SNP_model"] = dir_->path(); return d; }(),
         "VAZOvazaDiroz: Failed to open " + dir_->path()},
        {"no model ID", [] { json d = paramDoc(); d.erase("model_ID"); return d; }(),
         "some required parameters are missing"},
        {"model path not a text", [] { json d = paramDoc(); d["SNP_model"] = 3; return d; }(), "is invalid"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        auto r = pack(b.doc, file("bad.model"));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(file("bad.model")));
    }
    for (const std::string& p : {file("missing.json"), dir_->path()}) {
        auto r = driver("--algo VAZOvazaDiroz -p " + p + " " + file("bad.model"));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("VAZOvazaDiroz: Missing parameter file " + p), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(file("bad.model")));
    }
    writeFile(file("broken.json"), "{\"model_ID\":");
    auto r = driver("--algo VAZOvazaDiroz -p " + file("broken.json") + " " + file("bad.model"));
    EXPECT_NE(r.err.find("VAZOvazaDiroz: The parameter file " + file("broken.json") + " is corrupted: "), std::string::npos);

    // A failed packing leaves an earlier model as it was.
    ASSERT_EQ(pack(paramDoc(), file("kept.model")).status, 0);
    // Compares the file byte for byte, header included, so replacing it with a newly sealed model
    // would show as well.
    const std::string before = testutil::readFile(file("kept.model"));
    json d = paramDoc();
    d["INDEL_model"] = file("none.txt");
    EXPECT_NE(pack(d, file("kept.model")).status, 0);
    EXPECT_EQ(testutil::readFile(file("kept.model")), before);
}

// Weights must be whole, finite numbers above zero: 2x has text after the number, and 1e40 fits a
// double but not a float, whose largest value is about 3.4e38. In "-w -1" the second word is taken
// as the value although it starts with a dash. The quotes in "--out_mat ''" make the shell pass an
// empty word.
TEST_F(VazoRun, OptionValues)
{
    struct Case {
        std::string args;
        const char* message; // null: accepted (the run then stops later)
    } cases[] = {
        {"-w abc", "Invalid weights input, only numbers are allowed"},
        {"-w 2x", "Invalid weights input, only numbers are allowed"},
        {"-w nan", "Invalid weights input, only numbers are allowed"},
        {"-w 1e40", "Invalid weights input, only numbers are allowed"},
        {"-w 0", "Invalid weights input, weight must be positive"},
        {"-w -1", "Invalid weights input, weight must be positive"},
        {"-w 1e-3", nullptr},
        {"--out_mat TRUE", nullptr},
        {"--out_mat 2", nullptr},
        {"--out_mat ''", nullptr},
        {"--out_mat 3", "Invalid out_mat value"},
        {"--out_mat 1x", "Invalid out_mat value"},
        {"--bogus 1", "Unkown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Uses the stencil without a model ID because train.vcf.gz carries none. With
        // stencil.model the run would stop on "Invalid input files", and the search for "Invalid"
        // below would fail for values that were accepted.
        auto r = train(c.args + " -v " + file("train.vcf.gz") + " -h " + file("hyper.json") + " -m " + file("noid.model"));
        // Accepted values run on: keeping the matrices only succeeds, training
        // stops for want of labelled records.
        if (c.message) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(std::string("VAZOvazaDiroz: ") + c.message), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << r.err;
        }
    }
    // -w is the last word and has no value left to take, which is reported as an unknown option.
    // In the next run x belongs to -m, so no output name remains.
    auto noArg = driver("-r " + kRef + " --algo VAZOvazaDiroz " + file("out.model") + " -w");
    EXPECT_NE(noArg.err.find("VAZOvazaDiroz: Unkown option"), std::string::npos) << noArg.err;
    auto none = driver("-r " + kRef + " --algo VAZOvazaDiroz -m x");
    EXPECT_NE(none.err.find("VAZOvazaDiroz: Missing output file"), std::string::npos);
    auto two = driver("-r " + kRef + " --algo VAZOvazaDiroz a.model b.model");
    EXPECT_NE(two.err.find("VAZOvazaDiroz: Extra argument after output"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("out.model")));
}

// SNP and INDEL each get the shared values overlaid with their own section, and the checks look at
// the merged result. With a shared num_trees of 0, sections giving 300 and 400 hide it from both;
// with a SNP section only, INDEL still sees the 0. 2147483648 is one more than a 32-bit int can
// hold. A learning rate of 1 passes, while a feature_fraction of 0 does not.
TEST_F(VazoRun, HyperParameterFiles)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines; // each "Invalid ..." line expected
        bool fails;
    } cases[] = {
        {"sections override the shared value", R"({"num_trees": 0, "SNP": {"num_trees": 300}, "INDEL": {"num_trees": 400}})", {}, false},
        {"the INDEL map keeps the bad shared value", R"({"num_trees": 0, "SNP": {"num_trees": 300}})", {"Invalid num_trees value 0"}, true},
        {"quoted numbers, zero, too large", R"({"learning_rate": "0.1", "num_leaves": 0, "num_trees": 2147483648})",
         {"Invalid learning_rate value \"0.1\"", "Invalid num_leaves value 0", "Invalid num_trees value 2147483648"}, true},
        {"a fraction for an integer", R"({"num_trees": 10.5})", {"Invalid num_trees value 10.5"}, true},
        {"a seed with more after it", R"({"seed": "1 num_threads=64"})", {"Invalid seed value"}, true},
        {"accepted values and other keys", R"({"learning_rate": 1, "bagging_freq": 0, "max_depth": "x", "seed": 7})", {}, false},
        {"out of range fractions", R"({"feature_fraction": 0, "bagging_fraction": 1.5})",
         {"Invalid feature_fraction value 0", "Invalid bagging_fraction value 1.5"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file("h.json"), c.text);
        auto r = train("-v " + file("train.vcf.gz") + " -h " + file("h.json") + " -m " + file("noid.model"));
        for (const std::string& l : c.lines) EXPECT_NE(r.err.find("VAZOvazaDiroz: " + l), std::string::npos) << r.err;
        // Compares two booleans, so the closing message must appear when a value is bad and must
        // be absent when all are good. The exit status would not tell them apart, since these
        // inputs have no labelled records to train on.
        EXPECT_EQ(r.err.find("Please double check the hyperparameters defined in json file") != std::string::npos, c.fails)
            << r.err;
    }
    // Without -h the file name is empty, hence the two spaces in the expected message.
    auto missing = train("-v " + file("train.vcf.gz") + " -m " + file("noid.model"));
    EXPECT_NE(missing.err.find("VAZOvazaDiroz: Hyper parameter file  is not readable"), std::string::npos) << missing.err;
    // Valid JSON, but an array where an object is needed, is reported like a text that cannot be
    // parsed.
    writeFile(file("h.json"), "[1, 2]");
    auto arr = train("-v " + file("train.vcf.gz") + " -h " + file("h.json") + " -m " + file("noid.model"));
    EXPECT_NE(arr.err.find("VAZOvazaDiroz: Failed to parse hyper parameter file " + file("h.json")), std::string::npos);
}

// Most cases use noid.model, so that the model ID check cannot be what stops them. The listing
// case pairs stencil.model, whose ID is model-7, with a VCF without an ID, and adds a missing
// parameter file and a truth set of one sample. All three must be reported in the same run, before
// the line that ends it.
TEST_F(VazoRun, StencilsAndTrainingInputs)
{
    const std::string common = "-h " + file("hyper.json") + " ";
    struct Case {
        const char* what;
        std::string args;
        std::vector<std::string> messages;
    } cases[] = {
        {"no stencil", "-v " + file("train.vcf.gz"), {"VAZOvazaDiroz: Failed to load model file "}},
        {"stencil without a version", "-v " + file("train.vcf.gz") + " -m " + file("old.model"),
         {"VAZOvazaDiroz: Model with version older than 20220301 is no longer supported"}},
        {"stencil from the future", "-v " + file("train.vcf.gz") + " -m " + file("new.model"),
         {"VAZOvazaDiroz: The model file " + file("new.model") + " version 20220302 is not supported"}},
        {"two files, one weight", "-v " + file("train.vcf.gz") + " -v " + file("train_id.vcf.gz") + " -w 1 -m " + file("noid.model"),
         {"VAZOvazaDiroz: Number of weights does not match number of training VCF files."}},
        {"two files, one truth", "-v " + file("train.vcf.gz") + " -v " + file("train_id.vcf.gz") + " -t " + file("truth2.vcf.gz") +
             " -m " + file("noid.model"),
         {"VAZOvazaDiroz: Number of truth VCF files does not match number of training VCF files."}},
        {"every bad input is listed",
         "-v " + file("train.vcf.gz") + " -t " + file("truth1.vcf.gz") + " -p " + file("nothere.json") + " -m " + file("stencil.model"),
         {"VAZOvazaDiroz: Missing parameter file " + file("nothere.json"),
          "VAZOvazaDiroz: Truth vcf " + file("truth1.vcf.gz") + " has other than 2 samples",
          "VAZOvazaDiroz: The Halvane output VCF " + file("train.vcf.gz") + " does not contain a model ID.",
          "VAZOvazaDiroz: Invalid input files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = train(common + c.args);
        EXPECT_NE(r.status, 0);
        for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    }
    // Good inputs pass every check; with no labelled record there is
    // nothing to train on, and the run says so and leaves nothing.
    auto ok = train(common + "-v " + file("train_id.vcf.gz") + " -t " + file("truth2.vcf.gz") + " -m " + file("stencil.model"));
    EXPECT_NE(ok.status, 0);
    EXPECT_EQ(ok.err.find("Invalid"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("Model Training: Import training data."), std::string::npos) << ok.err;
    EXPECT_FALSE(fs::exists(file("out.model")));
}

// ---- labelling, the matrix files and training ----

const std::string kTruthHeader = "##fileformat=VCFv4.2\n" + kContigs +
                                 "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                 "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"Class\">\n"
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                 "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
                                 "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"Decision\">\n";

class VazoTrain : public ::testing::Test {
protected:
    // The stencil's model ID is empty, so the VCFs of these tests need none. Few trees and an
    // early stop keep the many training runs short.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vazo_train");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        json stencil = vmodeltest::document("");
        stencil.erase("SNP_model");
        stencil.erase("INDEL_model");
        stencil["SNP_features"] = {"QUAL", "DP", "AC"};
        stencil["INDEL_features"] = {"QUAL", "DP"};
        ASSERT_TRUE(vmodeltest::saveModel(file("stencil.model"), stencil.dump()));
        writeFile(file("hyper.json"), "{\"num_trees\": 4, \"early_stopping_round\": 2}");
        // Many labelled records on both contigs: the class follows QUAL.
        std::string body;
        for (const char* contig : {"chrA", "chrB"}) {
            // Gives 1619 records on each contig. At 101, q is 707 % 60 = 47, so the label is 47 /
            // 15 = 3 and the record is a SNP; at 138, q is 966 % 60 = 6, the label is 0, and 138
            // divides by 3, so it is a deletion.
            for (int pos = 101; pos < 60000; pos += 37) {
                const int q = (pos * 7) % 60;
                const std::string label = std::to_string(q / 15);
                const bool indel = pos % 3 == 0;
                body += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + (indel ? "AC\tA" : "A\tC") + "\t" +
                        std::to_string(q) + "\tPASS\tDP=" + std::to_string(10 + pos % 20) + ";LABEL=" + label +
                        "\tGT:AD\t0/1:5,5\n";
            }
        }
        vcf("labelled.vcf", kTruthHeader + kColumns, body);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string file(const std::string& name) { return dir_->file(name); }
    // Both tools get -f so that a name can be written again, as LabelsFollowTheTruthSet does for
    // every case; the index is then rebuilt for the new contents.
    static void vcf(const std::string& name, const std::string& header, const std::string& body)
    {
        writeFile(file(name), header + body);
        ASSERT_EQ(std::system(("bgzip -f " + file(name) + " && tabix -f -p vcf " + file(name) + ".gz").c_str()), 0);
    }
    // driverArgs go before --algo, where the driver's own options belong; args go after it. env is
    // shell text placed in front of the command, so it must end with a space or a semicolon.
    static drivershell::Shell run(const std::string& args, const std::string& out, const std::string& driverArgs = "",
                                  const std::string& env = "")
    {
        return driver("-r " + kRef + " " + driverArgs + " --algo VAZOvazaDiroz -h " + file("hyper.json") + " -m " +
                          file("stencil.model") + " " + args + " " + out,
                      env);
    }
    // The rows of the twelve files of base, in their order, as one text.
    static std::string matrices(const std::string& base)
    {
        // Puts the file's number in front of its contents, so a row that moved from the end of one
        // file to the start of the next still changes the text.
        std::string all;
        for (int k = 0; k < 12; ++k) all += '[' + std::to_string(k) + "]" + testutil::readFile(base + VAZOvazaDiroz::matrixSuffix(k));
        return all;
    }
    static inline const std::string kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    static inline std::unique_ptr<testutil::TempDir> dir_;
};

// The label comes from the truth genotype, not from the decision: a missing one or 0/0 gives 0,
// 0/1 gives 1, 1/1 gives 2 and 1/2 gives 3, so an FP with truth 0/1 still gets 1. CAT to CT
// matches CA to C because both delete the A. A call with two ALTs makes two rows, the second its
// mirror; when the truth has one copy of T only, they get 1 and 0.
TEST_F(VazoTrain, LabelsFollowTheTruthSet)
{
    const std::string two = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";
    auto call = [](const std::string& c, int pos, const std::string& ref, const std::string& alt, const std::string& gt) {
        return c + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\tDP=20\tGT:AD\t" + gt + ":10,10\n";
    };
    auto truth = [](const std::string& c, int pos, const std::string& ref, const std::string& alt, const std::string& gt,
                    const std::string& bd) {
        // The genotype stands in the first sample and the decision in the second, with a dot for
        // the value each one lacks.
        return c + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.\tGT:BD\t" + gt + ":.\t.:" + bd + "\n";
    };
    struct Case {
        const char* what;
        std::string call, truth;
        std::string file; // "SNP.train" and so on; empty: no row
        std::vector<int> labels;
    } cases[] = {
        {"TP 0/1", call("chrA", 1050, "A", "C", "0/1"), truth("chrA", 1050, "A", "C", "0/1", "TP"), "SNP.train", {1}},
        {"TP 1/1", call("chrA", 1050, "A", "C", "1/1"), truth("chrA", 1050, "A", "C", "1/1", "TP"), "SNP.train", {2}},
        {"FP, truth 0/0", call("chrA", 1050, "A", "C", "0/1"), truth("chrA", 1050, "A", "C", "0/0", "FP"), "SNP.train", {0}},
        {"FP, truth missing", call("chrA", 1050, "A", "C", "0/1"), truth("chrA", 1050, "A", "C", ".", "FP"), "SNP.train", {0}},
        {"unmatched truth ALT", call("chrA", 1050, "A", "C", "0/1"), truth("chrA", 1050, "A", "G", "0/1", "FP"), "", {}},
        {"no truth at the position", call("chrA", 1050, "A", "C", "0/1"), truth("chrA", 1051, "A", "C", "0/1", "TP"), "", {}},
        {"POS 1080 trains", call("chrA", 1080, "A", "C", "0/1"), truth("chrA", 1080, "A", "C", "0/1", "TP"), "SNP.train", {1}},
        {"POS 1081 validates", call("chrA", 1081, "A", "C", "0/1"), truth("chrA", 1081, "A", "C", "0/1", "TP"), "SNP.valid", {1}},
        {"holdout tests", call("chrB", 1050, "A", "C", "0/1"), truth("chrB", 1050, "A", "C", "0/1", "TP"), "SNP.test", {1}},
        {"deletion with a longer REF", call("chrA", 2050, "CAT", "CT", "0/1"), truth("chrA", 2050, "CA", "C", "0/1", "FP"),
         "INDEL.train", {1}},
        {"a two-base deletion is another", call("chrA", 2050, "CAT", "C", "0/1"), truth("chrA", 2050, "CA", "C", "0/1", "FP"),
         "", {}},
        {"1/2 and its mirror", call("chrA", 3050, "G", "T,C", "1/2"), truth("chrA", 3050, "G", "T,C", "1/2", "TP"), "SNP.train",
         {3, 3}},
        {"one copy of the first ALT", call("chrA", 3050, "G", "T,C", "1/2"), truth("chrA", 3050, "G", "T", "0/1", "FP"),
         "SNP.train", {1, 0}},
        {"more than two copies", call("chrA", 3050, "G", "T,C", "1/2"),
         truth("chrA", 3050, "G", "T", "1/1", "FP") + truth("chrA", 3050, "G", "C", "0/1", "FP"), "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vcf("c.vcf", kTruthHeader + kColumns, c.call);
        vcf("t.vcf", kTruthHeader + two, c.truth);
        const std::string out = file("lab.model");
        auto r = run("--out_mat 1 --holdout chrB -v " + file("c.vcf.gz") + " -t " + file("t.vcf.gz"), out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(out));
        // The even numbers are the row files; adding .weight to such a name gives its partner.
        // Looking at all six shows that a row went to the expected file and to no other.
        for (int k = 0; k < 12; k += 2) {
            const std::string suffix = VAZOvazaDiroz::matrixSuffix(k).substr(1);
            const std::string rows = testutil::readFile(out + "." + suffix);
            const std::string weights = testutil::readFile(out + "." + suffix + ".weight");
            std::vector<int> labels;
            // The label is the first field of a row, and atoi stops at the comma after it. Each
            // row ends with a newline, so after the last one the position equals the size and the
            // loop ends; an empty file gives no labels.
            for (size_t at = 0; at < rows.size(); at = rows.find('\n', at) + 1) labels.push_back(std::atoi(rows.c_str() + at));
            EXPECT_EQ(labels, suffix == c.file ? c.labels : std::vector<int>{}) << suffix;
            EXPECT_EQ(std::count(weights.begin(), weights.end(), '\n'), std::ptrdiff_t(labels.size()));
        }
    }
}

// Without a truth set the class is taken from LABEL. Of the three records only the first makes a
// row: the second has no LABEL, and the third has no ALT. Its row starts with the label 2 and then
// QUAL, the first of the stencil's SNP features, and its weight is the 0.5 given with -w.
TEST_F(VazoTrain, InfoLabelsWithoutTruth)
{
    vcf("l.vcf", kTruthHeader + kColumns,
        "chrA\t1000\t.\tA\tC\t50\tPASS\tDP=20;LABEL=2\tGT:AD\t0/1:5,5\n"
        "chrA\t1100\t.\tA\tC\t50\tPASS\tDP=20\tGT:AD\t0/1:5,5\n"
        "chrA\t1200\t.\tA\t.\t50\tPASS\tDP=20;LABEL=1\tGT:AD\t0/0:5\n");
    const std::string out = file("info.model");
    auto r = run("--out_mat 1 -w 0.5 -v " + file("l.vcf.gz"), out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(out + ".SNP.valid").substr(0, 5), "2,50,");
    EXPECT_EQ(testutil::readFile(out + ".SNP.valid.weight"), "0.5\n");
    EXPECT_EQ(testutil::readFile(out + ".SNP.train"), "");

    // The first two are not whole numbers; 7 is one, but no class has that number. The message has
    // to quote the value and name the position.
    for (const char* bad : {"x", "2.5", "7"}) {
        SCOPED_TRACE(bad);
        vcf("b.vcf", kTruthHeader + kColumns, std::string("chrA\t1000\t.\tA\tC\t50\tPASS\tLABEL=") + bad + "\tGT\t0/1\n");
        fs::remove(file("bad.model.SNP.train"));
        auto b = run("--out_mat 1 -v " + file("b.vcf.gz"), file("bad.model"));
        EXPECT_NE(b.status, 0);
        EXPECT_NE(b.err.find(std::string("VAZOvazaDiroz: Invalid LABEL value '") + bad + "' at chrA:1000"), std::string::npos)
            << b.err;
        EXPECT_FALSE(fs::exists(file("bad.model.SNP.train")));
    }
}

TEST_F(VazoTrain, MatricesDoNotDependOnThreadsOrShards)
{
    const std::string args = "--out_mat 1 --holdout chrB -v " + file("labelled.vcf.gz");
    ASSERT_EQ(run(args, file("t1.model"), "-t 1").status, 0);
    ASSERT_EQ(run(args, file("t8.model"), "-t 8 --traverse_param 10000/1000").status, 0);
    auto r = run(args, file("t8b.model"), "-t 8");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string one = matrices(file("t1.model"));
    // The file numbers alone come to 38 characters, so this makes sure that the comparisons below
    // are not between empty matrices.
    EXPECT_GT(one.size(), 10000u);
    EXPECT_EQ(matrices(file("t8b.model")), one);
    // Neighbourhood features reach 1000 bases: with shards of 10000 only
    // rows near a shard edge may change, never their number.
    const std::string small = matrices(file("t8.model"));
    EXPECT_EQ(std::count(small.begin(), small.end(), '\n'), std::count(one.begin(), one.end(), '\n'));
    // Only the driver's own files stay beside the output.
    for (const std::string& n : drivershell::names(dir_->path())) EXPECT_EQ(n.find(".tmp_"), std::string::npos) << n;
    for (const std::string& n : drivershell::names(dir_->path())) EXPECT_EQ(n.find("_0"), std::string::npos) << n;
}

// With two training sets the rows come by set, then position, so the
// sampled rows and the model are the same at any thread count and shard size.
TEST_F(VazoTrain, TwoTrainingSetsTrainOneModelAtAnyThreadCountAndShardSize)
{
    std::string body;
    for (const char* contig : {"chrA", "chrB"})
        for (int pos = 120; pos < 60000; pos += 53) {
            // At 120, q is 1320 % 60 = 0, which gives label 0, and 120 divides by 4, so the record
            // is a deletion. The step of 53 differs from the 37 of the first set, so the two sets
            // interleave along the contigs.
            const int q = (pos * 11) % 60;
            body += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + (pos % 4 == 0 ? "AG\tA" : "G\tT") +
                    "\t" + std::to_string(q) + "\tPASS\tDP=" + std::to_string(12 + pos % 17) +
                    ";LABEL=" + std::to_string(q / 15) + "\tGT:AD\t0/1:6,4\n";
        }
    vcf("second.vcf", kTruthHeader + kColumns, body);
    const std::string args = "--out_mat 2 --holdout chrB -v " + file("labelled.vcf.gz") + " -v " + file("second.vcf.gz");
    // The first setting supplies the model and rows that the others must repeat. The shard sizes
    // are chosen to put the edges at different positions.
    const char* const settings[] = {"-t 1", "-t 8", "-t 8 --traverse_param 3000/700", "-t 2 --traverse_param 7777/333",
                                    "-t 8 --traverse_param 100000/500"};
    std::string model, rows;
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        const std::string out = file("two.model");
        // Removes the model of the setting before, so a run that wrote none cannot pass on an old
        // file.
        fs::remove(out);
        auto r = run(args, out, setting);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string header, doc;
        ASSERT_TRUE(loadModelFile(out, &header, &doc));
        if (model.empty()) {
            model = doc;
            rows = matrices(out);
            continue;
        }
        // Only the body is compared, because the header has a creation line. EXPECT_TRUE keeps
        // these long texts out of a failure message.
        EXPECT_TRUE(doc == model);
        EXPECT_TRUE(matrices(out) == rows);
    }
    // The first set's rows come first, whatever the shards.
    const std::string first = testutil::readFile(file("two.model") + VAZOvazaDiroz::matrixSuffix(0));
    ASSERT_EQ(run("--out_mat 1 --holdout chrB -v " + file("labelled.vcf.gz"), file("one.model"), "-t 8").status, 0);
    const std::string alone = testutil::readFile(file("one.model") + VAZOvazaDiroz::matrixSuffix(0));
    // The rows of the first set alone must be an exact prefix of the rows of both sets; the next
    // check shows that the second set did add some.
    EXPECT_EQ(first.substr(0, alone.size()), alone);
    EXPECT_GT(first.size(), alone.size());
    for (const std::string& n : drivershell::names(dir_->path())) EXPECT_EQ(n.find("_0"), std::string::npos) << n;
}

TEST_F(VazoTrain, TrainedModelIsSealedAndApplies)
{
    const std::string out = file("trained.model");
    auto r = run("--holdout chrB -v " + file("labelled.vcf.gz"), out, "-t 2");
    ASSERT_EQ(r.status, 0) << r.err;
    // Opening the model, finding both trees in it and applying it to the labelled records shows
    // that training writes the same kind of model as packing does.
    std::string header, body;
    ASSERT_TRUE(loadModelFile(out, &header, &body));
    const json doc = json::parse(body);
    ASSERT_TRUE(doc.contains("SNP_model") && doc.contains("INDEL_model"));
    EXPECT_NE(doc["SNP_model"].get<std::string>().find("Tree=0"), std::string::npos);
    // out_mat 0 leaves nothing but the model.
    for (const std::string& n : drivershell::names(dir_->path()))
        EXPECT_TRUE(n.find("trained.model") != 0 || n == "trained.model") << n;
    auto a = driver("-r " + kRef + " --algo DNAModelApply -m " + out + " -v " + file("labelled.vcf.gz") + " " + file("applied.vcf.gz"));
    ASSERT_EQ(a.status, 0) << a.err;

    // The same text at any thread count.
    ASSERT_EQ(run("--holdout chrB -v " + file("labelled.vcf.gz"), file("trained8.model"), "-t 8").status, 0);
    std::string h8, b8;
    ASSERT_TRUE(loadModelFile(file("trained8.model"), &h8, &b8));
    EXPECT_EQ(b8, body);

    // out_mat 2 keeps the matrices beside the model; a job directory keeps
    // the temporary ones out of the output's folder.
    ASSERT_EQ(run("--out_mat 2 -v " + file("labelled.vcf.gz"), file("both.model")).status, 0);
    EXPECT_TRUE(fs::exists(file("both.model")));
    EXPECT_TRUE(fs::exists(file("both.model.INDEL.valid.weight")));
    // Asked for, the matrices stay when training fails; no model is written.
    vcf("none.vcf", kTruthHeader + kColumns, "");
    // The VCF has a header but no records, so the matrix files are made without rows and training
    // has nothing to import.
    auto f = run("--out_mat 2 -v " + file("none.vcf.gz"), file("none.model"));
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.err.find("Model Training: Import training data."), std::string::npos) << f.err;
    EXPECT_FALSE(fs::exists(file("none.model")));
    EXPECT_TRUE(fs::exists(file("none.model.SNP.train")));
}

// The boosting library's OpenMP threads sleep while they wait unless the
// user chose otherwise. The runtime prints the spin count it took from the
// environment as it loads (OMP_DISPLAY_ENV=verbose): 0 for passive, its own
// large figure for active, the user's own count as given.
TEST_F(VazoTrain, LibraryThreadsSleepUnlessTheUserChoseOtherwise)
{
    // Both variables are removed first, so the settings of whoever runs the tests cannot decide
    // the result. The text of a case follows as further assignments for env, which is why each one
    // ends with a space.
    const std::string clean = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT OMP_DISPLAY_ENV=verbose ";
    struct Case {
        const char* env;
        const char* spinCount;
    } cases[] = {
        {"", "0"},
        {"OMP_WAIT_POLICY=passive ", "0"},
        {"OMP_WAIT_POLICY=active ", "30000000000"},
        {"GOMP_SPINCOUNT=1234 ", "1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        auto r = run("--holdout chrB -v " + file("labelled.vcf.gz"), file("policy.model"), "-t 2", clean + c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("GOMP_SPINCOUNT = '") + c.spinCount + "'"), std::string::npos) << r.err;
    }
    // Runs that train nothing never load the library or its runtime.
    auto m = run("--out_mat 1 -v " + file("labelled.vcf.gz"), file("policy.model"), "", clean);
    ASSERT_EQ(m.status, 0) << m.err;
    // The runtime prints this heading when it is loaded, so its absence shows that a run that only
    // writes matrices did not load it.
    EXPECT_EQ(m.err.find("OPENMP DISPLAY ENVIRONMENT"), std::string::npos) << m.err;
}

// keep.model stands for the user's earlier model. Each failing run, whatever stage it reaches,
// must leave its text alone and must add no file to the directory.
TEST_F(VazoTrain, FailedRunsLeaveNoOutput)
{
    writeFile(file("keep.model"), "earlier");
    writeFile(file("bad_hyper.json"), "{\"num_trees\": 4, \"early_stopping_round\": 2}");
    const std::string labelled = " -v " + file("labelled.vcf.gz");
    struct Case {
        const char* what;
        // An ignored SIGXFSZ stays ignored in the programs the shell starts. A write beyond the
        // ulimit then returns the error "File too large" instead of killing the driver, so the
        // driver can still report it and remove its parts.
        std::string args, out, driverArgs, message, env = "";
    } cases[] = {
        {"sharded run", labelled, file("keep.model"), "--shard chrA:1-1000", "Algo VAZOvazaDiroz does not support sharded traversal mode"},
        {"unwritable folder", labelled, file("nodir/x.model"), "", "VAZOvazaDiroz: failed to create output file " + file("nodir/x.model")},
        {"unwritable folder, matrices", "--out_mat 1" + labelled, file("nodir/x.model"), "",
         "VAZOvazaDiroz: failed to create output file " + file("nodir/x.model.SNP.train")},
        {"no truth index", labelled + " -t " + file("noindex.vcf.gz"), file("keep.model"), "", "noindex.vcf.gz"},
        {"one-sample truth", labelled + " -t " + file("labelled.vcf.gz"), file("keep.model"), "", "has other than 2 samples"},
        {"contig of another length", "-v " + file("short.vcf.gz"), file("keep.model"), "",
         "VAZOvazaDiroz: Contigs in vcf " + file("short.vcf.gz") + " are not compatible with reference"},
        {"training fails", "-v " + file("empty.vcf.gz"), file("keep.model"), "", "Model Training: Import training data."},
        // Files may not grow beyond 20 KiB: a part cannot be written whole.
        {"a write fails", labelled, file("keep.model"), "", "File too large", "trap '' XFSZ; ulimit -f 20; "},
        {"a write fails, matrices", "--out_mat 1" + labelled, file("keep.model"), "", "File too large",
         "trap '' XFSZ; ulimit -f 20; "},
    };
    vcf("empty.vcf", kTruthHeader + kColumns, "");
    std::string shortA = kTruthHeader;
    // Changes the first contig only, chrA. The record at 1000 still fits into 5000 bases, so the
    // differing contig length is the only thing to object to. 13 is the length of the text
    // replaced.
    shortA.replace(shortA.find("length=200000"), 13, "length=5000");
    vcf("short.vcf", shortA + kColumns, "chrA\t1000\t.\tA\tC\t50\tPASS\tLABEL=1\tGT\t0/1\n");
    // Copies the compressed file under a new name without its index.
    writeFile(file("noindex.vcf.gz"), testutil::readFile(file("labelled.vcf.gz")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Listed again before each case, after all inputs exist, so the comparison at the end
        // catches a leftover part or matrix of that very run.
        const auto before = drivershell::names(dir_->path());
        auto r = run(c.args, c.out, c.driverArgs, c.env);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(testutil::readFile(file("keep.model")), "earlier");
        EXPECT_EQ(drivershell::names(dir_->path()), before);
    }
}

} // namespace
