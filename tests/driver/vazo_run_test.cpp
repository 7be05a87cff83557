// VAZOvazaDiroz through the driver executable: packing a parameter document
// into a sealed model that DNAModelApply applies, and the messages of bad
// options, hyper-parameter files, stencils and training inputs. Runs that
// fail must leave no model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/VmodelFixtures.h"

namespace fs = std::filesystem;
using drivershell::driver;
using testutil::writeFile;
using json = nlohmann::json;

namespace {

const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
const std::string kContigs = "##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n";

class VazoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vazo");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        writeFile(file("snp.txt"), vmodeltest::treeText());
        writeFile(file("indel.txt"), vmodeltest::treeText());
        auto vcf = [](const std::string& name, const std::string& extra, const std::string& samples) {
            std::string h = vmodeltest::vcfHeader(false, extra, kContigs);
            if (!samples.empty()) h.replace(h.rfind("\tS1\n"), 4, samples);
            writeFile(file(name), h + vmodeltest::manyRecords("chrA", "chrB"));
            ASSERT_EQ(std::system(("bgzip -f " + file(name) + " && tabix -p vcf " + file(name) + ".gz").c_str()), 0);
        };
        vcf("train.vcf", "", "");
        vcf("train_id.vcf", "##PelorathModelID=model-7\n", "");
        vcf("truth2.vcf", "", "\tS1\tS2\n");
        vcf("truth1.vcf", "", "");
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

    static json paramDoc()
    {
        return {{"model_ID", "model-7"},         {"algo_name", "Halvane"},         {"algo_param", ""},
                {"SNP_features", {"QUAL"}},      {"INDEL_features", {"QUAL"}},     {"SNP_model", file("snp.txt")},
                {"INDEL_model", file("indel.txt")}};
    }
    // Packs doc; the run's status and standard error.
    static drivershell::Shell pack(const json& doc, const std::string& out)
    {
        writeFile(file("p.json"), doc.dump());
        return driver("--algo VAZOvazaDiroz -p " + file("p.json") + " " + out);
    }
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
    const std::string tree = json(vmodeltest::treeText()).dump();
    EXPECT_EQ(body, "{\"INDEL_features\":[\"QUAL\"],\"INDEL_model\":" + tree +
                        ",\"SNP_features\":[\"QUAL\"],\"SNP_model\":" + tree +
                        ",\"algo_name\":\"Halvane\",\"algo_param\":\"\",\"model_ID\":\"model-7\",\"model_version\":20220301}");

    const std::string applied = file("applied.vcf.gz");
    auto a = driver("-r " + kRef + " --algo DNAModelApply -m " + out + " -v " + file("train_id.vcf.gz") + " " + applied);
    ASSERT_EQ(a.status, 0) << a.err;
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
    const std::string before = testutil::readFile(file("kept.model"));
    json d = paramDoc();
    d["INDEL_model"] = file("none.txt");
    EXPECT_NE(pack(d, file("kept.model")).status, 0);
    EXPECT_EQ(testutil::readFile(file("kept.model")), before);
}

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
        auto r = train(c.args + " -v " + file("train.vcf.gz") + " -h " + file("hyper.json") + " -m " + file("noid.model"));
        EXPECT_NE(r.status, 0);
        if (c.message)
            EXPECT_NE(r.err.find(std::string("VAZOvazaDiroz: ") + c.message), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << r.err;
    }
    auto noArg = driver("-r " + kRef + " --algo VAZOvazaDiroz " + file("out.model") + " -w");
    EXPECT_NE(noArg.err.find("VAZOvazaDiroz: Unkown option"), std::string::npos) << noArg.err;
    auto none = driver("-r " + kRef + " --algo VAZOvazaDiroz -m x");
    EXPECT_NE(none.err.find("VAZOvazaDiroz: Missing output file"), std::string::npos);
    auto two = driver("-r " + kRef + " --algo VAZOvazaDiroz a.model b.model");
    EXPECT_NE(two.err.find("VAZOvazaDiroz: Extra argument after output"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("out.model")));
}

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
        EXPECT_EQ(r.err.find("Please double check the hyperparameters defined in json file") != std::string::npos, c.fails)
            << r.err;
    }
    auto missing = train("-v " + file("train.vcf.gz") + " -m " + file("noid.model"));
    EXPECT_NE(missing.err.find("VAZOvazaDiroz: Hyper parameter file  is not readable"), std::string::npos) << missing.err;
    writeFile(file("h.json"), "[1, 2]");
    auto arr = train("-v " + file("train.vcf.gz") + " -h " + file("h.json") + " -m " + file("noid.model"));
    EXPECT_NE(arr.err.find("VAZOvazaDiroz: Failed to parse hyper parameter file " + file("h.json")), std::string::npos);
}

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
    // Good inputs pass every check; training itself is refused for now.
    auto ok = train(common + "-v " + file("train_id.vcf.gz") + " -t " + file("truth2.vcf.gz") + " -m " + file("stencil.model"));
    EXPECT_NE(ok.status, 0);
    EXPECT_EQ(ok.err.find("Invalid"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("VAZOvazaDiroz: Training from VCF files is not available in this version"), std::string::npos) << ok.err;
    EXPECT_FALSE(fs::exists(file("out.model")));
}

} // namespace
