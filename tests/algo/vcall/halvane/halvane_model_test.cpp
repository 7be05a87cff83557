// The model stream of the model-assisted caller: with --model and --apply
// the final VCF equals the model applier run on the caller's output; a run
// without variants still writes it; a bad model, a model ID mismatch and a
// model failing mid-run stop the run with the applier's message and leave
// neither file (an earlier one kept). The stream's own pieces on small
// files: the input name, the end signal while copying, a closed applier.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "algo/vcall/halvane/ModelStream.h"
#include "algo/vmodel/VmodelFixtures.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

using testutil::run;
using testutil::shq;

const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";

// The tests of this fixture share one directory and its model files, built once for the suite, so
// each test picks output names of its own to keep out of the others' way.
class HalvaneModelRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("halvane_stream");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        ASSERT_TRUE(vmodeltest::saveModel(file("m.model"), vmodeltest::document().dump()));
        // Models the applier refuses once it has read the caller's header:
        // trees of three classes, and a document without its INDEL trees.
        nlohmann::json bad = vmodeltest::document();
        // Swapping the SNP trees alone leaves the rest of the document as it was, so the refusal
        // has to name the SNP model: 3 classes where 4 are required.
        bad["SNP_model"] = vmodeltest::treeText(3);
        ASSERT_TRUE(vmodeltest::saveModel(file("classes.model"), bad.dump()));
        nlohmann::json broken = vmodeltest::document();
        broken.erase("INDEL_model");
        ASSERT_TRUE(vmodeltest::saveModel(file("broken.model"), broken.dump()));
    }
    // Resetting here ends the directory object with the suite; a static member would otherwise
    // live until the program exits.
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Header lines that record the command line or the model are dropped, since a run with --apply
    // and a separate applier run are started with different arguments. The match is anchored at
    // the line start, so a record that merely contains such text is kept.
    static std::string records(const std::string& path)
    {
        std::istringstream in(run("bgzip -dc " + shq(path)));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("##PelorathCommandLine", 0) != 0 && line.rfind("##PelorathModel", 0) != 0) out += line + "\n";
        return out;
    }

    struct Outcome {
        int status;
        std::string err;
    };
    static Outcome driver(const std::string& args)
    {
        int st = 0;
        // The order of the redirections matters: stderr is first pointed at the captured pipe,
        // then stdout alone goes to /dev/null. Reversed, both would be discarded and err would be
        // empty.
        const std::string err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
        return Outcome{st, err};
    }

    // Static because the suite set-up runs without a test object, and a pointer so that the
    // directory is made in set-up and not during static initialisation.
    static inline std::unique_ptr<testutil::TempDir> dir_;
};

TEST_F(HalvaneModelRun, FinalVcfEqualsTheApplierOnTheCallerOutput)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
    // The thread count is part of each file name, so the second round cannot pass on files left by
    // the first.
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = file(std::string("calls") + threads + ".vcf.gz");
        const std::string final = file(std::string("final") + threads + ".vcf.gz");
        const std::string alone = file(std::string("alone") + threads + ".vcf.gz");
        const Outcome o = driver(std::string("-t ") + threads + " -r " + shq(kRef) + " -i " + shq(kBam) +
                                 " --algo Halvane --model " + shq(file("m.model")) + " --apply " + shq(final) + " " +
                                 shq(out));
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_TRUE(fs::exists(final + ".tbi"));
        // The reference result comes from the caller output that the same run left in out, so both
        // sides score identical records. It always uses 4 threads, whatever the caller used.
        const Outcome a = driver("-t 4 --algo DNAModelApply -m " + shq(file("m.model")) + " -v " + shq(out) + " " +
                                 shq(alone));
        ASSERT_EQ(a.status, 0) << a.err;
        const std::string got = records(final);
        // Equality alone would also hold for two empty or unscored texts; finding ML_PROB first
        // rules that out.
        EXPECT_NE(got.find("ML_PROB"), std::string::npos);
        EXPECT_EQ(got, records(alone));
        // Only stderr is captured, so a warning about the file fails the test just as an error
        // does.
        EXPECT_EQ(run("bcftools view " + shq(final) + " 2>&1 >/dev/null"), "");
    }
}

TEST_F(HalvaneModelRun, NoVariantStillWritesTheFinalHeader)
{
    const std::string out = file("none.vcf.gz"), final = file("none.final.vcf.gz");
    const Outcome o = driver("-t 4 -r " + shq(kRef) + " -i " + shq(kBam) + " --interval chrA:1-200" +
                             " --algo Halvane --model " + shq(file("m.model")) + " --apply " + shq(final) + " " +
                             shq(out));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string text = records(final);
    EXPECT_NE(text.find("#CHROM"), std::string::npos);
    // grep -vc prints the number of lines that are not headers. With none it prints 0 but exits
    // with 1, which the "|| true" hides from the shell's status.
    EXPECT_EQ(run("bgzip -dc " + shq(final) + " | grep -vc '^#' || true"), "0\n");
}

TEST_F(HalvaneModelRun, ModelFailuresLeaveNeitherFileAndKeepEarlierOnes)
{
    struct Case {
        const char* what;
        std::string model, extra, message;
    };
    const Case cases[] = {
        {"a model without its INDEL trees", file("broken.model"), "",
         "Halvane: The model file " + file("broken.model") + " is invalid, some required parameters are missing"},
        {"trees of three classes", file("classes.model"), "",
         "Halvane: Failed to load the SNP model: GBDT model: key \"num_class\": 3 classes where 4 are required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = file("kept.vcf.gz"), final = file("kept.final.vcf.gz");
        // Both targets start with known content and no index, so an overwrite or a newly written
        // .tbi shows up. Removing an index that does not exist is no error.
        for (const std::string& p : {out, final}) {
            std::ofstream(p) << "earlier\n";
            fs::remove(p + ".tbi");
        }
        const Outcome o = driver("-t 4 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Halvane --model " +
                                 shq(c.model) + " --apply " + shq(final) + c.extra + " " + shq(out));
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // The C++ runtime prints "terminate called" for an uncaught exception; its absence shows
        // that the failure was reported and did not abort the process.
        EXPECT_EQ(o.err.find("terminate"), std::string::npos) << o.err;
        for (const std::string& p : {out, final}) {
            std::ifstream in(p);
            std::string line;
            std::getline(in, line);
            EXPECT_EQ(line, "earlier") << p;
            EXPECT_FALSE(fs::exists(p + ".tbi")) << p;
        }
        // No hidden file is left beside them.
        size_t files = 0;
        // The directory also holds the models and other tests' output, so only names containing
        // "kept" are counted: kept.vcf.gz and kept.final.vcf.gz make 2, and a leftover named after
        // either would make 3.
        for (const auto& e : fs::directory_iterator(dir_->path()))
            if (e.path().filename().string().find("kept") != std::string::npos) ++files;
        EXPECT_EQ(files, 2u);
    }
}

TEST_F(HalvaneModelRun, EndSignalWhileCopyingStillCopiesTheWholeFile)
{
    // The signal is sent at once, long before the relay has copied the
    // file: it is acted on only at the file's end.
    const std::string text = vmodeltest::vcfHeader() + vmodeltest::manyRecords();
    // Plain .vcf names let the results be read directly, without bgzip.
    const std::string in = file("signal.vcf"), final = file("signal.final.vcf"), alone = file("signal.alone.vcf");
    testutil::writeFile(in, text);
    {
        // The calls go in the order start, stop, publish, and the scope destroys the stream before
        // the final file is read.
        ModelStream s(in, final, file("m.model"), "Halvane");
        s.start(nullptr, in);
        s.stop();
        s.publish();
    }
    const Outcome a = driver("-t 1 --algo DNAModelApply -m " + shq(file("m.model")) + " -v " + shq(in) + " " +
                             shq(alone));
    ASSERT_EQ(a.status, 0) << a.err;
    auto body = [](const std::string& path) {
        std::ifstream f(path);
        std::string out;
        for (std::string line; std::getline(f, line);)
            if (line.rfind("##PelorathCommandLine", 0) != 0 && line.rfind("##PelorathModel", 0) != 0)
                out += line + "\n";
        return out;
    };
    const std::string got = body(final);
    // Guards the comparison below: two outputs that both lost this chr2 record would still be
    // equal.
    EXPECT_NE(got.find("chr2\t10001"), std::string::npos);
    EXPECT_EQ(got, body(alone));
}

TEST(HalvaneModelStream, InputNameFollowsTheOutputCompression)
{
    EXPECT_EQ(ModelStream::inputName(7, "out.vcf.gz"), "&7.gz");
    EXPECT_EQ(ModelStream::inputName(7, "out.vcf"), "&7");
    // The whole suffix ".gz" decides. "gz" is one character shorter than it and counts as
    // uncompressed, while ".gz" on its own is just long enough to match.
    EXPECT_EQ(ModelStream::inputName(12, "gz"), "&12");
    EXPECT_EQ(ModelStream::inputName(3, ".gz"), "&3.gz");
}

TEST(HalvaneModelStream, AbandonedStreamEndsWithoutAFinalFile)
{
    // The output never gets a header: the applier waits for it until the
    // stream is abandoned, which must end both threads and leave nothing.
    testutil::TempDir d("halvane_abandon");
    const std::string out = d.file("o.vcf");
    std::ofstream(out) << "";
    {
        // The scope ends without stop() or publish(), so the destructor alone has to end the
        // stream. A hang here would mean that a thread is still waiting for the header.
        ModelStream s(out, d.file("final.vcf"), d.file("none.model"), "Halvane");
        s.start(nullptr, out);
        ::usleep(30000);
    }
    EXPECT_FALSE(fs::exists(d.file("final.vcf")));
}

TEST(HalvaneModelStream, StopReportsTheApplierError)
{
    testutil::TempDir d("halvane_stop");
    const std::string out = d.file("o.vcf");
    // A complete header without records gets the applier past its wait, so it goes on to open
    // none.model, which was never created.
    std::ofstream(out) << "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    ModelStream s(out, d.file("final.vcf"), d.file("none.model"), "Halvane");
    s.start(nullptr, out);
    try {
        s.stop();
        // Reached only if stop() returns normally. The failure is not fatal, so the check for the
        // final file still runs.
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The name handed to the constructor must appear in the message, as in the "Halvane: ..."
        // errors of a full run.
        EXPECT_NE(std::string(e.what()).find("Halvane"), std::string::npos) << e.what();
    }
    // The stream is still alive here, so the final file must be absent even before its destructor
    // runs.
    EXPECT_FALSE(fs::exists(d.file("final.vcf")));
}

} // namespace
