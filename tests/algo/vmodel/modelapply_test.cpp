/*
 * Tests the step that loads an encrypted or plain model document, runs its trees over VCF records
 * and writes the records back with new genotypes and reject probabilities. The checks climb in
 * layers: loading a model against a VCF header, folding raw class rows into a slot, writing
 * hand-made slots, then whole streams from input file to output file. Most tests are tables of
 * cases walked by one loop, with a scoped trace naming the row that failed. The loading and
 * streaming fixtures share one static temporary directory with key files, which has to exist
 * before a model can be saved. File names in it are reused from case to case, so a case must read
 * its result before the next one overwrites it.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "VmodelFixtures.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/MemoryIOHandle.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using testutil::readFile;
using testutil::writeFile;
using namespace vmodeltest;

namespace {

// Fixture for tests that need a saved model. StreamerTest derives from it and inherits the suite
// hooks, so the static directory is built and dropped once for that suite as well.
class ModelApplyTest : public ::testing::Test {
protected:
    // Runs once per suite. The keys must be in the directory before saveModel() is called by
    // loadMessage() or by StreamerTest::SetUp.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_mapply");
        ASSERT_TRUE(makeKeys(dir_->path()));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // DebugRegionsComeFromTheEnvironment sets dbgloc for the whole process. Clearing it after each
    // test keeps it from leaking into tests that expect a debug level of 0.
    void TearDown() override { ::unsetenv("dbgloc"); }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // Parses header text by way of h.vcf, which is overwritten on each call. The check is an
    // EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value.
    static VCFHeader header(const std::string& text)
    {
        const std::string path = file("h.vcf");
        writeFile(path, text);
        IOHandlePtr h(openIOHandle(path.c_str(), "r"));
        VCFHeader hd;
        EXPECT_TRUE(hd.read(h.get()));
        return hd;
    }

    // Loads doc against the header text; the message of the failure, or "".
    static std::string loadMessage(const std::string& doc, const std::string& headerText,
                                   DNAModelApply::Model* out = nullptr, const std::string& pub = "")
    {
        // The fixed name lets the case tables spell out the path in their expected messages:
        // file("m.model") there is this same file.
        const std::string path = file("m.model");
        EXPECT_TRUE(saveModel(path, doc, pub));
        DNAModelApply::Model m;
        // gtest allows one stderr capture at a time, so this must be paired with the
        // GetCapturedStderr() below. A thrown Exception is caught in between, which lets the
        // failing cases reach that call too.
        testing::internal::CaptureStderr();
        std::string msg;
        try {
            m.load(path, header(headerText), "DNAModelApply");
        } catch (const Exception& e) {
            msg = e.what();
        }
        testing::internal::GetCapturedStderr();
        // The model is handed over after a failed load as well, so callers first assert that the
        // message is empty and then look at the fields.
        if (out) *out = std::move(m);
        return msg;
    }

    // Static because the suite hooks are static, and inline so that it can be defined inside the
    // class. It is null outside the span between the two hooks, and file() dereferences it
    // unchecked.
    static inline std::unique_ptr<testutil::TempDir> dir_;
};

TEST_F(ModelApplyTest, LoadRefusesBadModelsWithTheirMessages)
{
    // Starts from the valid document and applies one change, so a row fails for the reason it
    // names. In nlohmann initializer lists {{"mirror", 1}} becomes an object, while {"QUAL",
    // "NoSuchFeature"} becomes an array of strings.
    auto with = [](auto change) {
        json d = document();
        change(d);
        return d.dump();
    };
    const std::string plain = vcfHeader();
    // The rows follow a load from outside in: JSON syntax, required keys, model ID, version, value
    // types, then the trees. Version 20220302 is refused here while 20220301 loads in the next
    // test, so the two tables pin the newest accepted version together. An array such as [1,2] is
    // valid JSON and therefore gets the missing-parameter message, not the corruption one.
    struct Case {
        const char* what;
        std::string doc;
        std::string header;
        std::string message; // the whole text, or its start when it ends in "..."
        // Empty except in the "wrong key" row, where the model is saved with another public key
        // and loading has to fail even though the document itself is valid.
        std::string pub = "";
    } cases[] = {
        {"not JSON", "{\"model_ID\":", plain, "DNAModelApply: The model file " + file("m.model") + " is corrupted, ..."},
        {"required key missing", with([](json& d) { d.erase("INDEL_model"); }), plain,
         "DNAModelApply: The model file " + file("m.model") + " is invalid, some required parameters are missing"},
        {"not an object", "[1,2]", plain,
         "DNAModelApply: The model file " + file("m.model") + " is invalid, some required parameters are missing"},
        {"model ID absent from the VCF", document("m1").dump(), plain,
         "DNAModelApply: The Halvane output VCF does not contain a model ID. Please include the model file when "
         "running Halvane."},
        {"model ID differs", document("m1").dump(), vcfHeader(false, "##PelorathModelID=m2\n"),
         "DNAModelApply: The Model ID does not match. Please check your VCF input."},
        {"newer version", with([](json& d) { d["model_version"] = 20220302; }), plain,
         "DNAModelApply: The model file " + file("m.model") + " version 20220302 is not supported"},
        {"unknown feature", with([](json& d) { d["SNP_features"] = {"QUAL", "NoSuchFeature"}; }), plain,
         "DNAModel: model file does not match the software version. You may want to use a newer software version."},
        {"feature list not an array", with([](json& d) { d["SNP_features"] = "QUAL"; }), plain,
         "DNAModelApply: type must be array, but is string"},
        {"feature name not a string", with([](json& d) { d["INDEL_features"] = {1}; }), plain,
         "DNAModelApply: type must be string, but is number"},
        {"model text not a string", with([](json& d) { d["SNP_model"] = 5; }), plain,
         "DNAModelApply: type must be string, but is number"},
        {"version not an integer", with([](json& d) { d["model_version"] = 3.5; }), plain,
         "DNAModelApply: type must be integer, but is number"},
        {"parameter not a string", with([](json& d) { d["model_params"] = {{"mirror", 1}}; }), plain,
         "DNAModelApply: type must be string, but is number"},
        {"three classes", with([](json& d) { d["SNP_model"] = treeText(3); }), plain,
         "DNAModelApply: Failed to load the SNP model: GBDT model: key \"num_class\": 3 classes where 4 are required"},
        {"corrupt tree text", with([](json& d) { d["INDEL_model"] = treeText().substr(0, 300); }), plain,
         "DNAModelApply: Failed to load the INDEL model: GBDT model: ..."},
        {"trees reading past the feature list", with([](json& d) { d["SNP_features"] = json::array(); }), plain,
         "DNAModelApply: Failed to load the SNP model: the trees read 1 features, the model's SNP feature list has 0"},
        {"wrong key", document().dump(), plain, "DNAModelApply: Failed to load model file " + file("m.model"),
         file("otherpub.pem")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string msg = loadMessage(c.doc, c.header, nullptr, c.pub);
        // A trailing "..." marks a prefix match, used where the rest of the text comes from a
        // parser. The size check keeps size() - 3 from wrapping around. For "GBDT model: ..." the
        // three dots are dropped and as many leading characters of the real message are compared;
        // a shorter message then simply differs.
        if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
            EXPECT_EQ(msg.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << msg;
        else
            EXPECT_EQ(msg, c.message);
    }
    // loadMessage() writes its model file first, so a missing file needs a direct call. Here the
    // exception type is checked instead of the text.
    DNAModelApply::Model m;
    testing::internal::CaptureStderr();
    EXPECT_THROW(m.load(file("absent.model"), header(plain), "DNAModelApply"), RuntimeError);
    testing::internal::GetCapturedStderr();
}

// Successful loads: what comes from the document (version, mirror mode, feature lists) and what
// comes from the VCF header (GVCF and DB flags).
TEST_F(ModelApplyTest, LoadReadsTheDocumentAndTheHeader)
{
    const std::string gvcf = vcfHeader(true, "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n");
    // A header declaring NON_REF without a band line is no GVCF.
    const std::string nonRefOnly =
        vcfHeader(false, "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n");
    auto with = [](auto change) {
        json d = document();
        change(d);
        return d.dump();
    };
    // Two rows pin a version boundary for the mirror mode. With RPA_0 in the indel list and a
    // mirror parameter of "0", version 20220111 loads as mode 1, while 20220112 keeps 0. An absent
    // version is no error: it loads as 0.
    struct Case {
        const char* what;
        std::string doc;
        std::string header;
        uint64_t version;
        int32_t mirror;
        bool gvcf, db;
        // A list given in the document yields one column per name, so {"QUAL", "RPA_0"} gives 2.
        // When the lists are erased, defaults of 71 SNP and 74 indel columns apply, and these
        // numbers must change along with the defaults.
        size_t snpColumns, indelColumns;
    } cases[] = {
        {"empty ID, no ID line", document().dump(), vcfHeader(), 20220301, 2, false, false, 1, 1},
        {"matching ID", document("m1").dump(), vcfHeader(false, "##PelorathModelID=m1\n"), 20220301, 2, false, false, 1, 1},
        {"GVCF with DB", document().dump(), gvcf, 20220301, 2, true, true, 1, 1},
        {"NON_REF without bands", document().dump(), nonRefOnly, 20220301, 2, false, false, 1, 1},
        {"no version: 0, mirror 0", with([](json& d) { d.erase("model_version"); }), vcfHeader(), 0, 0, false, false, 1, 1},
        {"default lists", with([](json& d) { d.erase("SNP_features"); d.erase("INDEL_features"); }), vcfHeader(),
         20220301, 2, false, false, 71, 74},
        {"old indel list with RPA_0 mirrors",
         with([](json& d) {
             d["model_version"] = 20220111;
             d["INDEL_features"] = {"QUAL", "RPA_0"};
             d["model_params"] = {{"mirror", "0"}};
         }),
         vcfHeader(), 20220111, 1, false, false, 1, 2},
        {"a later version keeps its own mirror value",
         with([](json& d) {
             d["model_version"] = 20220112;
             d["INDEL_features"] = {"QUAL", "RPA_0"};
             d["model_params"] = {{"mirror", "0"}};
         }),
         vcfHeader(), 20220112, 0, false, false, 1, 2},
        {"the newest version", with([](json& d) { d["model_version"] = 20220301; }), vcfHeader(), 20220301, 2, false,
         false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DNAModelApply::Model m;
        // Fatal on purpose: after a failed load the fields below would only add misleading
        // failures.
        ASSERT_EQ(loadMessage(c.doc, c.header, &m), "");
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.data.mirrorMode(), c.mirror);
        EXPECT_EQ(m.isGVCF, c.gvcf);
        EXPECT_EQ(m.hasDB, c.db);
        // Loading leaves the ploidy at 0. The writing tests set it by hand, and recordPloidy()
        // reads it from a record's GT.
        EXPECT_EQ(m.ploidy, 0);
        EXPECT_EQ(m.data.snpFeatures().size(), c.snpColumns);
        EXPECT_EQ(m.data.indelFeatures().size(), c.indelColumns);
        EXPECT_EQ(m.debugLevel, 0);
    }
}

TEST_F(ModelApplyTest, DebugRegionsComeFromTheEnvironment)
{
    // Input positions are 1-based and inclusive, so "chr1:100-200" becomes 99-200 and the single
    // base "chr2:5" becomes 4-5. A bare contig covers 0 up to 4294967295, the largest 32-bit
    // value. "#2" sets the level, which is otherwise 1. The unreadable "chr3:zz" is dropped
    // without failing the load, and the entry after it still counts.
    struct Case {
        const char* value;
        int32_t level;
        std::vector<std::string> regions; // contig:start-end, 0-based half-open
    } cases[] = {
        {"*#2", 2, {"*:0-4294967295"}},
        {"chr1:100-200,chr2:5", 1, {"chr1:99-200", "chr2:4-5"}},
        {"chr1:10-20,chr3:zz,chr2", 1, {"chr1:9-20", "chr2:0-4294967295"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("dbgloc", c.value, 1);
        // The variable has to be set before this point, since the regions are expected to be in
        // the model once loading returns.
        DNAModelApply::Model m;
        ASSERT_EQ(loadMessage(document().dump(), vcfHeader(), &m), "");
        EXPECT_EQ(m.debugLevel, c.level);
        std::vector<std::string> got;
        for (const auto& r : m.debugRegions)
            got.push_back(r.contig + ":" + std::to_string(r.start) + "-" + std::to_string(r.end));
        EXPECT_EQ(got, c.regions);
    }
    ::setenv("dbgloc", "chr1:100-200", 1);
    // A fresh model is loaded because the regions come from the environment at load time; the
    // earlier models keep their own lists.
    DNAModelApply::Model m;
    ASSERT_EQ(loadMessage(document().dump(), vcfHeader(), &m), "");
    EXPECT_TRUE(m.debugged("chr1", 150, 151));
    EXPECT_TRUE(m.debugged("chr1", 90, 100)); // [90, 100) reaches base 100 (1-based)
    // The stored region is [99, 200), so a query that starts at 200 touches its open end and does
    // not overlap.
    EXPECT_FALSE(m.debugged("chr1", 200, 201));
    EXPECT_FALSE(m.debugged("chr2", 150, 151));
}

// ---- folding and rewriting ----

TEST(ModelApplyFold, TwoOrientationsFoldIntoOneGenotypeVector)
{
    using Slot = DNAModelApply::PredictionSlot;
    // A row holds four classes: 0/0, 0/u, u/u and u/t. The slot holds six genotypes in VCF order:
    // 0/0, 0/u, u/u, 0/t, u/t, t/t. The first row fills positions 0, 1, 2 and 4. The second is the
    // mirror, with u and t swapped, and fills 0, 3, 5 and 4: {0.2, 0.7, 0.05, 0.05} becomes {0.2,
    // 0, 0, 0.7, 0.05, 0.05}, best 3.
    struct Case {
        const char* what;
        std::vector<std::vector<double>> rows;
        int best;
        std::vector<double> prob;
    } cases[] = {
        {"one orientation", {{0.1, 0.2, 0.7, 0}}, 2, {0.1, 0.2, 0.7, 0, 0, 0}},
        {"class 3 is u/t", {{0.1, 0.2, 0.2, 0.5}}, 4, {0.1, 0.2, 0.2, 0, 0.5, 0}},
        {"ties go to the earlier genotype", {{0.4, 0.4, 0.1, 0.1}}, 0, {0.4, 0.4, 0.1, 0, 0.1, 0}},
        {"rejected both ways", {{0.6, 0.2, 0.1, 0.1}, {0.7, 0.1, 0.1, 0.1}}, 0, {1, 0, 0, 0, 0, 0}},
        {"the mirror replaces a rejection", {{0.6, 0.2, 0.1, 0.1}, {0.2, 0.7, 0.05, 0.05}}, 3, {0.2, 0, 0, 0.7, 0.05, 0.05}},
        {"the mirror with a lower 0/0 wins", {{0.3, 0.5, 0.1, 0.1}, {0.2, 0.1, 0.6, 0.1}}, 5, {0.2, 0, 0, 0.1, 0.1, 0.6}},
        {"the mirror with a higher 0/0 loses", {{0.2, 0.5, 0.2, 0.1}, {0.3, 0.1, 0.5, 0.1}}, 1, {0.2, 0.5, 0.2, 0, 0.1, 0}},
        {"a rejecting mirror loses", {{0.3, 0.5, 0.1, 0.1}, {0.6, 0.1, 0.2, 0.1}}, 1, {0.3, 0.5, 0.1, 0, 0.1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slot s;
        // Order matters: fold() tells the plain orientation from the mirror by how many rows the
        // slot has already taken. Of two rows the one with the lower 0/0 value is kept, and if 0/0
        // is best in both, the slot becomes a certain rejection, {1, 0, 0, 0, 0, 0}.
        for (const auto& r : c.rows) DNAModelApply::Predictor::fold(s, r.data());
        EXPECT_EQ(s.count, c.rows.size());
        EXPECT_EQ(s.best, c.best);
        // Exact comparison of doubles works because the expected values are copies of the inputs
        // or plain 0 and 1. If folding ever did arithmetic on them, this would need a tolerance.
        EXPECT_EQ(std::vector<double>(s.prob, s.prob + 6), c.prob);
    }
}

// Tests the writing step alone, with slots filled in by hand, so no keys, saved model or trees are
// needed. It keeps no shared state, as rewrite() builds everything it uses on each call.
class WriteRecordsTest : public ::testing::Test {
protected:
    // Rewrites one record line with one hand-made slot; the written line.
    static std::string rewrite(bool gvcf, int ploidy, const std::string& line, int count, int best,
                               const std::vector<double>& prob, int u, int t)
    {
        testutil::TempDir dir("pel_mwrite");
        const std::string in = dir.file("in.vcf");
        // Just the header is read back from this file; the record under test is parsed from the
        // string further down.
        writeFile(in, vcfHeader(gvcf) + line + "\n");
        IOHandlePtr h(openIOHandle(in.c_str(), "r"));
        VCFHeader header;
        EXPECT_TRUE(header.read(h.get()));
        // The model is not loaded. GVCF mode and ploidy are the two settings given here, and no
        // prediction is run.
        DNAModelApply::Model model;
        model.isGVCF = gvcf;
        model.ploidy = ploidy;
        const std::string prefix = "DNAModelApply";
        DNAModelApply::Predictor p(prefix, header, model);
        // parse() takes a writable buffer, so the line is copied first. The copy stays alive until
        // after the record has been written.
        std::string text = line;
        VCFCache::Event ev;
        EXPECT_EQ(ev.parse(text.data()), 0);
        DNAModelApply::PredictionSlot s;
        s.count = uint16_t(count);
        s.best = int16_t(best);
        // Copies the whole vector, so callers must pass no more than the slot's six values; the
        // tables resize theirs to exactly six.
        std::copy(prob.begin(), prob.end(), s.prob);
        // Packs both allele numbers into one integer, u in the upper 16 bits and t in the lower: u
        // = 1 and t = 2 give 65538. A slot without a prediction carries -1.
        s.allelePair = count > 0 ? int32_t(uint32_t(u) << 16 | uint32_t(t)) : -1;
        VCFWriter w("DNAModelApply");
        const std::string out = dir.file("out.vcf");
        w.open(out);
        // Has to come before writeHeader(), or the ML or ML_PROB declarations would be absent from
        // the written header.
        DNAModelApply::addModelHeader(header, model, prefix, "");
        w.writeHeader(header);
        w.continueContig("chr1");
        VCFRecord scratch;
        p.writeRecords(w, {&ev}, {s}, scratch);
        // Closed before the file is read back, so that the complete output is on disk.
        w.close();
        const std::string all = readFile(out);
        // Finds the last line. The file ends in a newline, so the search starts one character
        // before it. For "H\nR\n", of size 4, it finds index 1, and the substring of length 1 from
        // index 2 is "R".
        const size_t at = all.rfind('\n', all.size() - 2);
        return all.substr(at + 1, all.size() - at - 2);
    }
};

// Rules for plain VCF: ML_PROB is the 0/0 value with two decimals, a rejection replaces the FILTER
// and leaves the GT, and another best genotype is written if its alleles exist.
TEST_F(WriteRecordsTest, VcfRecordsGetTheRejectProbabilityFilterAndGenotype)
{
    const std::string snp = "chr1\t100\t.\tA\tC\t50.00\tPASS\tDP=20\tGT:AD\t";
    const std::string multi = "chr1\t100\t.\tA\tC,G\t50.00\tPASS\tDP=20\tGT:AD\t";
    // Here best indexes the six genotypes. With u = 1 and t = 2, best 3 is 0/t, written 0/2. A
    // record with one ALT has no allele 2, so best 4 (u/t) keeps the old GT. A 1/2 call is changed
    // or rejected after two predictions; the row predicted once, with best 1, keeps it. For
    // haploid records best 1 stands for u and best 2 for t. A count of 0 means not modelled:
    // ML_PROB=0.00 and no filter, although best is 0 there too.
    struct Case {
        const char* what;
        std::string line;
        int ploidy, count, best;
        std::vector<double> prob;
        int u, t;
        std::string want;
    } cases[] = {
        {"rejected: filter, GT kept", snp + "0/1:10,10", 2, 1, 0, {0.7, 0.2, 0.1, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tMLrejected\tDP=20;ML_PROB=0.70\tGT:AD\t0/1:10,10"},
        {"two copies of u", snp + "0/1:10,10", 2, 1, 2, {0.1, 0.2, 0.7, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tDP=20;ML_PROB=0.10\tGT:AD\t1/1:10,10"},
        {"not modelled: ML_PROB 0", "chr1\t100\t.\tA\t.\t50.00\tPASS\tDP=20\tGT:AD\t0/0:10", 2, 0, 0, {}, 0, 0,
         "chr1\t100\t.\tA\t.\t50.00\tPASS\tDP=20;ML_PROB=0.00\tGT:AD\t0/0:10"},
        {"u/t naming no allele keeps GT", snp + "0/1:10,10", 2, 1, 4, {0.1, 0.2, 0.1, 0, 0.6, 0}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tDP=20;ML_PROB=0.10\tGT:AD\t0/1:10,10"},
        {"1/2 predicted twice: new genotype", multi + "1/2:1,5,5", 2, 2, 3, {0.2, 0, 0, 0.7, 0.05, 0.05}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tPASS\tDP=20;ML_PROB=0.20\tGT:AD\t0/2:1,5,5"},
        {"1/2 rejected both ways", multi + "1/2:1,5,5", 2, 2, 0, {1, 0, 0, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tMLrejected\tDP=20;ML_PROB=1.00\tGT:AD\t1/2:1,5,5"},
        {"1/2 predicted once, not rejected: kept", multi + "1/2:1,5,5", 2, 1, 1, {0.1, 0.8, 0.1, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tPASS\tDP=20;ML_PROB=0.10\tGT:AD\t1/2:1,5,5"},
        {"2/1 is 1/2: rejected both ways", multi + "2/1:1,5,5", 2, 2, 0, {1, 0, 0, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tMLrejected\tDP=20;ML_PROB=1.00\tGT:AD\t2/1:1,5,5"},
        {"an old ML_PROB is kept, the new one appended", "chr1\t100\t.\tA\tC\t50.00\t.\tML_PROB=0.33\tGT\t0/1", 2, 1, 1,
         {0.2, 0.7, 0.1, 0, 0, 0}, 1, 2, "chr1\t100\t.\tA\tC\t50.00\t.\tML_PROB=0.33,0.20\tGT\t0/1"},
        {"haploid u", "chr1\t100\t.\tA\tC,G\t50.00\t.\t.\tGT\t2", 1, 1, 1, {0.1, 0.8, 0.1, 0, 0, 0}, 2, 3,
         "chr1\t100\t.\tA\tC,G\t50.00\t.\tML_PROB=0.10\tGT\t2"},
        {"haploid rejected", "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT\t1", 1, 1, 0, {0.8, 0.1, 0.1, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tMLrejected\tML_PROB=0.80\tGT\t1"},
        {"haploid t is no allele: GT kept", "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT\t0", 1, 1, 2, {0.1, 0.1, 0.8, 0, 0, 0}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\t.\tML_PROB=0.10\tGT\t0"},
        {"haploid class 3 names no allele: GT kept", "chr1\t100\t.\tA\tC,G\t50.00\t.\t.\tGT\t0", 1, 1, 4,
         {0.1, 0.1, 0.1, 0, 0.7, 0}, 1, 2, "chr1\t100\t.\tA\tC,G\t50.00\t.\tML_PROB=0.10\tGT\t0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> prob = c.prob;
        // Pads short or empty lists with zeros, so the slot's six values are all set by the copy
        // in rewrite().
        prob.resize(6);
        EXPECT_EQ(rewrite(false, c.ploidy, c.line, c.count, c.best, prob, c.u, c.t), c.want);
    }
}

TEST_F(WriteRecordsTest, GenotypesWithTheSameAllelesKeepTheirText)
{
    // Phased calls as the phaser writes them; a genotype the model keeps
    // keeps its separator, its allele order and its PS, a changed one is
    // written anew.
    const std::string snp = "chr1\t100\t.\tA\tC\t50.00\tPASS\tAC=1;AN=2\tGT:AD:PS\t";
    const std::string multi = "chr1\t100\t.\tA\tC,G\t50.00\tPASS\t.\tGT:PS\t";
    const std::string nonRef = "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:PS\t";
    // The INFO field of the SNP rows carries AC and AN to show that AC follows a changed genotype:
    // 0|1 made 1/1 turns AC=1 into AC=2 with AN still 2. The 1|2 row made 0/2 had no AC and gets
    // none. A changed genotype loses its phased separator, yet the PS value stays in the sample
    // column.
    struct Case {
        const char* what;
        bool gvcf;
        std::string line;
        int count, best;
        std::vector<double> prob;
        int u, t;
        std::string want;
    } cases[] = {
        {"1|0 kept", false, snp + "1|0:10,10:90", 1, 1, {0.1, 0.7, 0.2}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tAC=1;AN=2;ML_PROB=0.10\tGT:AD:PS\t1|0:10,10:90"},
        {"0|1 kept", false, snp + "0|1:10,10:90", 1, 1, {0.1, 0.7, 0.2}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tAC=1;AN=2;ML_PROB=0.10\tGT:AD:PS\t0|1:10,10:90"},
        {"0|1 made 1/1", false, snp + "0|1:10,10:90", 1, 2, {0.1, 0.2, 0.7}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tAC=2;AN=2;ML_PROB=0.10\tGT:AD:PS\t1/1:10,10:90"},
        {"2|1 predicted once as 1/2: kept", false, multi + "2|1:7", 1, 4, {0.1, 0, 0, 0.1, 0.8, 0}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tPASS\tML_PROB=0.10\tGT:PS\t2|1:7"},
        {"1|2 predicted twice, made 0/2", false, multi + "1|2:7", 2, 3, {0.2, 0, 0, 0.7, 0.05, 0.05}, 1, 2,
         "chr1\t100\t.\tA\tC,G\t50.00\tPASS\tML_PROB=0.20\tGT:PS\t0/2:7"},
        {"1/0 kept as written", false, snp + "1/0:10,10:90", 1, 1, {0.1, 0.7, 0.2}, 1, 2,
         "chr1\t100\t.\tA\tC\t50.00\tPASS\tAC=1;AN=2;ML_PROB=0.10\tGT:AD:PS\t1/0:10,10:90"},
        {"GVCF 1|0 kept", true, nonRef + "1|0:5", 1, 1, {0.1, 0.7, 0.2}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:ML:PS\t1|0:0.1,0.7,0.2,0,0,0:5"},
        {"GVCF 0|0 with no real ALT called: kept", true, nonRef + "0|0:5", 1, 1, {0.3, 0.6, 0.1}, 3, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:ML:PS\t0|0:0.3,0,0,0,0,0:5"},
        {"GVCF 0|1 rejected: 0/0", true, nonRef + "0|1:5", 1, 0, {0.9, 0.05, 0.05}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:ML:PS\t0/0:0.9,0.05,0.05,0,0,0:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> prob = c.prob;
        prob.resize(6);
        EXPECT_EQ(rewrite(c.gvcf, 2, c.line, c.count, c.best, prob, c.u, c.t), c.want);
    }
}

TEST_F(WriteRecordsTest, PhasedHetAltDecidesAsItsUnphasedTwin)
{
    // A 1/2 call phased by the phaser (1|2 or 2|1) is the same call: the same
    // decision, and where the model keeps it, its phased text.
    const std::string multi = "chr1\t100\t.\tA\tC,G\t50.00\tPASS\t.\tGT:PS\t";
    // There is no expected text in this table: the output for the unphased call serves as the
    // reference, so the rows test that both forms agree and not which decision is right.
    struct Case {
        const char* what;
        int count, best;
        std::vector<double> prob;
    } cases[] = {
        {"predicted twice, rejected", 2, 0, {1, 0, 0, 0, 0, 0}},
        {"predicted twice, one ALT", 2, 3, {0.2, 0, 0, 0.7, 0.05, 0.05}},
        {"predicted once, not rejected", 1, 1, {0.1, 0.8, 0.1, 0, 0, 0}},
        {"predicted once, rejected", 1, 0, {0.8, 0.1, 0.1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::string twin = rewrite(false, 2, multi + "1/2:7", c.count, c.best, c.prob, 1, 2);
        for (const char* gt : {"1|2", "2|1"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + gt);
            // Where the model changed the call, for instance to 0/2, the search for "\t1/2:7"
            // finds nothing and the phased record must equal its twin as it stands. Otherwise the
            // three characters after the tab are swapped for the phased form.
            std::string want = twin;
            // The twin's kept GT is written back as the phased text.
            if (const size_t at = want.rfind("\t1/2:7"); at != std::string::npos) want.replace(at + 1, 3, gt);
            EXPECT_EQ(rewrite(false, 2, multi + gt + ":7", c.count, c.best, c.prob, 1, 2), want);
        }
    }
}

// Rules for GVCF, which differ from plain VCF: a rejection rewrites the GT to 0/0 and leaves the
// FILTER alone, the probabilities go to the ML sample field, and a record without a prediction
// stays unchanged instead of getting a zero value.
TEST_F(WriteRecordsTest, GvcfRecordsGetGenotypeProbabilities)
{
    const std::string nonRef = "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD\t";
    // ML has one value per possible genotype: 3 alleles give 6 for a diploid and 3 for a haploid,
    // 4 alleles give 10. In the nonRef rows the alleles are 0 to 2, so t = 3 names none and its
    // genotypes get 0. That is why the 1 at index 4 in the rounding row vanishes. With u = t = 3
    // just the 0/0 value survives and the GT becomes 0/0.
    struct Case {
        const char* what;
        std::string line;
        int ploidy, count, best;
        std::vector<double> prob;
        int u, t;
        std::string want;
    } cases[] = {
        {"diploid with NON_REF as t", nonRef + "0/1:5,5,0", 2, 1, 1, {0.1, 0.7, 0.2, 0, 0, 0}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t0/1:5,5,0:0.1,0.7,0.2,0,0,0"},
        {"rounding to three decimals", nonRef + "0/1:5,5,0", 2, 1, 2, {0.0004, 0.00567, 0.98765, 0, 1, 0}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t1/1:5,5,0:0,0.006,0.988,0,0,0"},
        {"rejected: 0/0", nonRef + "0/1:5,5,0", 2, 1, 0, {0.9, 0.05, 0.05, 0, 0, 0}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t0/0:5,5,0:0.9,0.05,0.05,0,0,0"},
        {"no real ALT called (u = t = n): 0/0", nonRef + "0/2:5,0,5", 2, 1, 1, {0.3, 0.6, 0.1, 0, 0, 0}, 3, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t0/0:5,0,5:0.3,0,0,0,0,0"},
        {"old ML values are replaced", "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t0/1:5,5,0:0.5,0.5,0,0,0,0", 2, 1, 1, {0.1, 0.7, 0.2, 0, 0, 0}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:AD:ML\t0/1:5,5,0:0.1,0.7,0.2,0,0,0"},
        {"two ALTs called", "chr1\t100\t.\tA\tC,G,<NON_REF>\t50.00\t.\t.\tGT\t1/2", 2, 2, 4, {0.1, 0, 0, 0.1, 0.8, 0}, 1, 2,
         "chr1\t100\t.\tA\tC,G,<NON_REF>\t50.00\t.\t.\tGT:ML\t1/2:0.1,0,0,0.1,0.8,0,0,0,0,0"},
        {"haploid", "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT\t1", 1, 1, 1, {0.2, 0.8, 0, 0, 0, 0}, 1, 3,
         "chr1\t100\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT:ML\t1:0.2,0.8,0"},
        {"not predicted: unchanged", "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT\t0/0", 2, 0, 0, {}, 0, 0,
         "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT\t0/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> prob = c.prob;
        prob.resize(6);
        EXPECT_EQ(rewrite(true, c.ploidy, c.line, c.count, c.best, prob, c.u, c.t), c.want);
    }
}

// The header must match what the writing tests expect in records: ML for GVCF, ML_PROB and the
// MLrejected filter for plain VCF, and not both.
TEST_F(ModelApplyTest, HeaderDeclaresWhatTheRecordsCarry)
{
    for (bool gvcf : {false, true}) {
        VCFHeader h = header(vcfHeader(gvcf));
        DNAModelApply::Model m;
        m.isGVCF = gvcf;
        DNAModelApply::addModelHeader(h, m, "DNAModelApply", "\"driver --algo DNAModelApply x.vcf\"");
        const char *num, *type, *desc;
        size_t cursor = 0;
        EXPECT_EQ(h.getFormatDef("ML", num, type, desc), gvcf);
        EXPECT_EQ(h.getInfoDef("ML_PROB", num, type, desc), !gvcf);
        // num is uninitialised unless a lookup found its definition, so it is read only in the
        // mode where ML_PROB exists.
        if (!gvcf) {
            EXPECT_STREQ(num, "1");
        }
        EXPECT_EQ(h.getEntry("FILTER", "MLrejected", cursor) != nullptr, !gvcf);
        // Set back to 0 because the cursor is shared by the lookups, and this search has to start
        // from the beginning.
        cursor = 0;
        EXPECT_NE(h.getEntry("PelorathCommandLine.DNAModelApply", "DNAModelApply", cursor), nullptr);
    }
}

TEST_F(ModelApplyTest, RecordPloidyRefusesNoneAndPolyploid)
{
    DNAModelApply::Model m;
    ASSERT_EQ(loadMessage(document().dump(), vcfHeader(), &m), "");
    const VCFHeader h = header(vcfHeader());
    // An empty message marks a row that must succeed. In the failing rows the ploidy of 0 is a
    // filler and is not compared.
    struct Case {
        std::string line;
        int ploidy;
        std::string message;
    } cases[] = {
        {"chr1\t5\t.\tA\tC\t9\t.\t.\tGT\t0/1", 2, ""},
        {"chr1\t5\t.\tA\tC\t9\t.\t.\tGT\t1", 1, ""},
        {"chr1\t5\t.\tA\tC\t9\t.\t.\tAD\t3,4", 0, "DNAModelApply: missing GT annotation"},
        {"chr1\t5\t.\tA\tC\t9\t.\t.\tGT\t0/1/1", 0, "DNAModelApply: unsupported ploidy 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), 0);
        if (c.message.empty()) {
            EXPECT_EQ(DNAModelApply::recordPloidy(ev, h, m, "DNAModelApply"), c.ploidy);
        } else {
            try {
                DNAModelApply::recordPloidy(ev, h, m, "DNAModelApply");
                // Reached when nothing was thrown; without it a missing error would let the row
                // pass silently. An exception of another type is not caught here and fails the
                // test through gtest.
                ADD_FAILURE() << "no error";
            } catch (const InvalidArgument& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

// ---- the stream ----

class StreamerTest : public ModelApplyTest {
protected:
    // Saves the model anew for each test, under a name of its own, so loadMessage() cannot
    // overwrite it.
    void SetUp() override
    {
        model_ = file("s.model");
        ASSERT_TRUE(saveModel(model_, document().dump()));
    }

    // Runs a stream; its error message, or "".
    static std::string stream(const std::string& input, const std::string& output, const std::string& model,
                              thread_coop* pool, int slots)
    {
        try {
            // The order is fixed: construct, run, close. An error in one step skips the rest, so a
            // failed run is never closed. The streamer is destroyed before the handler returns its
            // message, which lets callers inspect the output file straight away.
            DNAModelApply::Streamer s(input, output, model, "DNAModelApply", "");
            s.run(pool, slots);
            s.close();
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    std::string model_;
};

// Records of the output without the header.
std::string body(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    // getline() removes the newline and the loop adds one back, so this text cannot show whether
    // the output ended in a newline. Empty lines are dropped along with the header.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

TEST_F(StreamerTest, OutputDoesNotDependOnThreadsSlotsOrInputKind)
{
    const std::string text = vcfHeader() + manyRecords();
    const std::string in = file("many.vcf");
    writeFile(in, text);
    // The reference run uses no pool and one slot, so nothing in it can be reordered. The other
    // runs must match it byte for byte, header included.
    ASSERT_EQ(stream(in, file("ref.vcf"), model_, nullptr, 1), "");
    const std::string want = readFile(file("ref.vcf"));
    // Guards the comparisons below: without it, runs that all wrote no records would count as
    // equal.
    ASSERT_GT(body(want).size(), 1000u);
    EXPECT_TRUE(fs::exists(file("ref.vcf.idx")));

    testutil::WorkerPool one(1), four(4);
    // The slot counts lie below, at and above the number of workers, so both waiting for a free
    // slot and finishing out of order can occur.
    struct Case {
        const char* what;
        thread_coop* pool;
        int slots;
    } cases[] = {{"one worker, one slot", &one.pool, 1}, {"one worker", &one.pool, 4}, {"four workers", &four.pool, 16},
                 {"four workers, two slots", &four.pool, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(stream(in, file("o.vcf"), model_, c.pool, c.slots), "");
        EXPECT_EQ(readFile(file("o.vcf")), want);
    }

    // Block-compressed, and through a descriptor.
    ASSERT_EQ(std::system(("bgzip -c " + in + " > " + in + ".gz").c_str()), 0);
    // The compressed copy was made by the external bgzip program, which must therefore be on the
    // PATH for this test.
    ASSERT_EQ(stream(in + ".gz", file("gz.vcf"), model_, &four.pool, 16), "");
    EXPECT_EQ(readFile(file("gz.vcf")), want);
    for (const std::string& name : {in, in + ".gz"}) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        // A descriptor is passed as a name made of '&' and its number, with ".gz" added for
        // compressed data: descriptor 7 gives "&7" or "&7.gz".
        ASSERT_EQ(stream('&' + std::to_string(fd) + (gz ? ".gz" : ""), file("fd.vcf"), model_, &four.pool, 8), "");
        EXPECT_EQ(readFile(file("fd.vcf")), want);
        // Descriptor numbers are reused, so nothing opened after the stream may still be open
        // here, or fcntl() could succeed on an unrelated file.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // the stream owned and closed it
    }
}

TEST_F(StreamerTest, PredictionsFollowTheModel)
{
    const std::string in = file("few.vcf");
    // QUAL values of 5, 15, 25 and 45 bring out the four classes in turn, and the last record has
    // no ALT to model. QUAL is written back with two decimals, so 5 comes out as 5.00.
    writeFile(in, vcfHeader() +
                      "chr1\t100\t.\tA\tC\t5\tPASS\tDP=3\tGT:AD\t0/1:1,2\n"      // rejected
                      "chr1\t200\t.\tA\tC\t15.00\tPASS\tDP=3\tGT:AD\t0/1:1,2\n"     // u/u
                      "chr1\t300\t.\tAT\tA\t25.00\tPASS\tDP=3\tGT:AD\t1/1:0,3\n"    // 0/u
                      "chr1\t400\t.\tA\tC\t45.00\tPASS\tDP=3\tGT:AD\t1/1:0,3\n"     // u/t, t no allele
                      "chr1\t500\t.\tA\t.\t45.00\tPASS\tDP=3\tGT:AD\t0/0:3\n");     // not modelled
    ASSERT_EQ(stream(in, file("few.out.vcf"), model_, nullptr, 4), "");
    EXPECT_EQ(body(readFile(file("few.out.vcf"))),
              "chr1\t100\t.\tA\tC\t5.00\tMLrejected\tDP=3;ML_PROB=0.70\tGT:AD\t0/1:1,2\n"
              "chr1\t200\t.\tA\tC\t15.00\tPASS\tDP=3;ML_PROB=0.10\tGT:AD\t1/1:1,2\n"
              "chr1\t300\t.\tAT\tA\t25.00\tPASS\tDP=3;ML_PROB=0.10\tGT:AD\t0/1:0,3\n"
              "chr1\t400\t.\tA\tC\t45.00\tPASS\tDP=3;ML_PROB=0.05\tGT:AD\t1/1:0,3\n"
              "chr1\t500\t.\tA\t.\t45.00\tPASS\tDP=3;ML_PROB=0.00\tGT:AD\t0/0:3\n");
    const std::string out = readFile(file("few.out.vcf"));
    EXPECT_NE(out.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"), std::string::npos);
    EXPECT_NE(out.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">"),
              std::string::npos);

    // A header alone gives a header with the model's lines.
    writeFile(in, vcfHeader());
    // Input without records is a success, unlike input without a header, which the next test
    // expects to fail.
    ASSERT_EQ(stream(in, file("empty.vcf"), model_, nullptr, 4), "");
    EXPECT_EQ(body(readFile(file("empty.vcf"))), "");
    EXPECT_NE(readFile(file("empty.vcf")).find("ML_PROB"), std::string::npos);
}

TEST_F(StreamerTest, BadInputStopsTheRunAndLeavesNoOutput)
{
    // The tail shared by the records below; contig and position are put in front of it, so the
    // rows differ just in what makes them fail.
    const std::string rec = "\t.\tA\tC\t5\tPASS\tDP=3\tGT:AD\t0/1:1,2\n";
    // 1,048,552 bytes with its newline: one more than a chunk takes.
    const std::string head = "chr1\t100\t.\tA\tC\t5\tPASS\tDP=", tail = "\tGT\t0/1\n";
    // The run of digits is computed from the lengths of head and tail, so the total stays exact if
    // either is edited. The longest line that fits is 1,048,551 bytes.
    const std::string longLine = head + std::string(1048552 - head.size() - tail.size(), '1') + tail;
    // In "a contig twice" position 900 is higher than the earlier 500 on chr1, so comparing
    // positions alone would accept it; returning to a contig already left is what counts. In
    // "mixed ploidy" the first record is diploid and the haploid one after it is reported with its
    // position.
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"out of order", vcfHeader() + "chr1\t500" + rec + "chr1\t400" + rec, "DNAModelApply: Unsorted vcf input at chr1:400"},
        {"a contig twice", vcfHeader() + "chr1\t500" + rec + "chr2\t400" + rec + "chr1\t900" + rec,
         "DNAModelApply: Unsorted vcf input at chr1:900"},
        {"no final newline", vcfHeader() + "chr1\t500" + rec + "chr1\t600\t.\tA", "DNAModelApply: Truncated vcf input"},
        {"a corrupt line", vcfHeader() + "chr1\t500" + rec + "chr1\tfive" + rec, "DNAModelApply: Corrupted vcf input"},
        {"a line too long", vcfHeader() + longLine, "DNAModelApply: Very long line in vcf input"},
        {"ploidy 3", vcfHeader() + "chr1\t500\t.\tA\tC\t5\tPASS\t.\tGT\t0/1/1\n", "DNAModelApply: unsupported ploidy 3"},
        {"mixed ploidy", vcfHeader() + "chr1\t500" + rec + "chr1\t600\t.\tA\tC\t5\tPASS\t.\tGT\t1\n",
         "DNAModelApply: Inconsistent ploidy at chr1:600"},
        {"no header", "chr1\t500" + rec, "DNAModelApply: Failed to load vcf header: incomplete"},
    };
    testutil::WorkerPool pool(3);
    const std::string out = file("kept.vcf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each case, so the check after the run shows that a failed stream
        // neither replaced nor emptied an existing output file.
        writeFile(out, "earlier output\n");
        const std::string in = file("bad.vcf");
        writeFile(in, c.text);
        EXPECT_EQ(stream(in, out, model_, &pool.pool, 4), c.message);
        EXPECT_EQ(readFile(out), "earlier output\n");
        EXPECT_FALSE(fs::exists(out + ".idx"));
    }
    // Errors of windows still running on the pool are waited for.
    std::string many = vcfHeader() + manyRecords();
    // The haploid record comes last, after the whole of manyRecords(). With 16 slots, earlier
    // windows may still be in work when its error arises.
    many += "chr2\t20000\t.\tA\tC\t5\tPASS\t.\tGT\t1\n";
    writeFile(file("bad.vcf"), many);
    EXPECT_EQ(stream(file("bad.vcf"), out, model_, &pool.pool, 16), "DNAModelApply: Inconsistent ploidy at chr2:20000");
    EXPECT_EQ(readFile(out), "earlier output\n");
    // The input cannot be opened here; the ending of the message is the system's text for that
    // error.
    EXPECT_EQ(stream(file("absent.vcf"), out, model_, &pool.pool, 4),
              "DNAModelApply: Failed to open vcf file " + file("absent.vcf") + ": No such file or directory");
}

TEST_F(StreamerTest, LongRecordsStayUntilTheirWindowsAreWritten)
{
    // Deletions and GVCF blocks reaching over several windows, and chunks
    // cut at a tiny contig: the output equals a run on one slot.
    std::string text = vcfHeader(true);
    // A block and a variant per step, kept in sorted order: position 1 gives a block ending at
    // 2001, a variant at 2101, and the next block starts at 2501. QUAL is 5 + pos % 40, which
    // alternates between 6 and 26 and so varies the prediction.
    for (uint32_t pos = 1; pos < 90000; pos += 2500) {
        text += "chr1\t" + std::to_string(pos) + "\t.\tA\t<NON_REF>\t.\t.\tEND=" + std::to_string(pos + 2000) +
                "\tGT\t0/0\n";
        text += "chr1\t" + std::to_string(pos + 2100) + "\t.\tA\tC,<NON_REF>\t" + std::to_string(5 + pos % 40) +
                "\t.\t.\tGT:AD\t0/1:3,4,0\n";
    }
    // A lone record on a second contig, which forces a change of contig right after the long run
    // on chr1.
    text += "chr2\t7\t.\tA\tC,<NON_REF>\t25\t.\t.\tGT:AD\t1/1:0,4,0\n";
    writeFile(file("g.vcf"), text);
    ASSERT_EQ(stream(file("g.vcf"), file("g1.vcf"), model_, nullptr, 1), "");
    testutil::WorkerPool pool(4);
    ASSERT_EQ(stream(file("g.vcf"), file("g2.vcf"), model_, &pool.pool, 16), "");
    const std::string a = readFile(file("g1.vcf"));
    // Compared before the content checks, which then need to look at one of the two files only.
    EXPECT_EQ(readFile(file("g2.vcf")), a);
    EXPECT_NE(a.find("##FORMAT=<ID=ML,Number=G,Type=Float"), std::string::npos);
    // Searches the whole file, so neither the header nor a record of a GVCF may mention ML_PROB.
    // The values checked next add up to 0.8: they are written as they are, not rescaled to 1.
    EXPECT_EQ(a.find("ML_PROB"), std::string::npos);
    EXPECT_NE(body(a).find("chr2\t7\t.\tA\tC,<NON_REF>\t25.00\t.\t.\tGT:AD:ML\t0/1:0,4,0:0.1,0.6,0.1,0,0,0\n"),
              std::string::npos);
}

} // namespace
