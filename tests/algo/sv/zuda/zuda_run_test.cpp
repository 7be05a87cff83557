// ZUda through the driver on a small simulated tumour-normal pair
// (data/make_sv_fixture.py: a deletion, an inversion and a fusion of two
// contigs in the tumour): the two files and their indexes, evidence at the
// planted breakpoints, the same bytes at any thread count, window size and
// shard split, the hidden help entry and its own usage, and the bad inputs
// (message, non-zero exit, no evidence file, an existing file untouched).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;

// Paths go through testutil::shq before they are spliced into the command strings given to sh().
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The trailing slash is needed: SetUpTestSuite appends the script's name directly to this string.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/sv/zuda/data/";

// Keeps the record lines of a VCF text and drops headers and blank lines, so a whole file can be
// compared with tabix output, which carries no header by default. Empty text gives an empty
// vector.
std::vector<std::string> bodyLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// The simulated pair is built once and shared by the suite's tests through dir_. A null dir_ means
// the setup could not be done, and SetUp then skips each test. Since the folder is shared, every
// test picks output names of its own (base, same_N, whole, pieceN, bad); a new test must do the
// same.
class ZUdaRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) return;
        dir_ = new testutil::TempDir("pel_zuda_run");
        const std::string d = q(dir_->path());
        // The steps are chained with && so that the first failure ends the command with a non-zero
        // status. The explicit exit 1 is needed inside the loop: a shell loop returns the status
        // of its last round, so a failed tumour sort would otherwise be hidden by a good normal
        // one.
        const Shell made = sh("/usr/bin/python3 " + q(kData + "make_sv_fixture.py") + " " + d + " && cd " + d +
                              " && samtools faidx ref.fa && for s in tumor normal; do samtools sort -o $s.bam $s.sam "
                              "2>/dev/null && samtools index $s.bam || exit 1; done");
        // A failed build resets dir_ to null, which turns the whole suite into skips rather than
        // failures.
        if (made.status != 0) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also holds when the setup gave up.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so file() and zuda() can use
        // dir_ without checking it.
        if (!dir_) GTEST_SKIP() << "samtools, tabix or the fixture is missing";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // driver [driverArgs] --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL [algoArgs] out
    static Shell zuda(const std::string& out, const std::string& driverArgs = "", const std::string& algoArgs = "")
    {
        // The cd makes the relative names ref.fa, tumor.bam and normal.bam resolve. Only the
        // driver's standard error is redirected, into out + ".err", which the tests print on
        // failure and search for the output names.
        return sh("cd " + q(dir_->path()) + " && " + q(PEL_DRIVER_PATH) + " -r ref.fa -i tumor.bam -i normal.bam " +
                  driverArgs + " --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL " + algoArgs + " " + q(out) +
                  " 2>" + q(out + ".err"));
    }
    // Comparing the decompressed text, headers included, leaves out differences that exist only in
    // the compressed form.
    static std::string unzip(const std::string& path) { return sh("gzip -dc " + q(path)).out; }

    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(ZUdaRun, WritesBothFilesIndexedWithTheirEvidence)
{
    const std::string out = file("base");
    ASSERT_EQ(zuda(out, "-t 2").status, 0) << testutil::readFile(out + ".err");
    for (const char* ext : {".data.vcf.gz", ".mat.vcf.gz"}) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(fs::exists(out + ext));
        EXPECT_TRUE(fs::exists(out + ext + std::string(".tbi")));
        // The index answers a region query with the file's own lines.
        const std::vector<std::string> all = bodyLines(unzip(out + ext));
        size_t c1 = 0;
        // rfind with start 0 tests for a prefix, and the bool adds 0 or 1. The tab belongs to the
        // prefix so that a longer contig name beginning with c1 would not count.
        for (const std::string& l : all) c1 += l.rfind("c1\t", 0) == 0;
        EXPECT_EQ(bodyLines(sh("tabix " + q(out + ext) + " c1").out).size(), c1);
    }
    const std::string err = testutil::readFile(out + ".err");
    EXPECT_NE(err.find(out + ".data.vcf.gz"), std::string::npos) << err;
    EXPECT_NE(err.find(out + ".mat.vcf.gz"), std::string::npos) << err;

    // The deletion's two breakpoints, the inversion's and the fusion's ends
    // have clip clusters within 10 bases.
    const std::vector<std::string> data = bodyLines(unzip(out + ".data.vcf.gz"));
    // True when some record lies on the contig within 10 bases of pos and has the given type. VCF
    // positions are 1-based and pos is 0-based, hence the - 1: for pos 8000, POS 7991 to 8011 are
    // accepted. The semicolons on both sides make the type match as a whole field.
    auto near = [&](const std::string& contig, long pos, char type) {
        for (const std::string& l : data) {
            std::istringstream in(l);
            std::string c, p;
            in >> c >> p;
            if (c == contig && std::labs(std::stol(p) - 1 - pos) <= 10 &&
                l.find(std::string(";type=") + type + ";") != std::string::npos)
                return true;
        }
        return false;
    };
    // In pairs: the deletion on c1, the inversion on c2, and the fusion joining c3 to c1. The
    // deletion expects R at its lower end and L at its upper one, while both ends of the inversion
    // expect R.
    EXPECT_TRUE(near("c1", 8000, 'R'));
    EXPECT_TRUE(near("c1", 10000, 'L'));
    EXPECT_TRUE(near("c2", 6000, 'R'));
    EXPECT_TRUE(near("c2", 7000, 'R'));
    EXPECT_TRUE(near("c3", 2500, 'R'));
    EXPECT_TRUE(near("c1", 15000, 'L'));
    // Every record of the mate file is a discordant pair; the fusion's
    // pairs are there under both contigs, and unmapped mates as class 2.
    const std::string mate = unzip(out + ".mat.vcf.gz");
    EXPECT_NE(mate.find("aprrname=c3"), std::string::npos);
    EXPECT_NE(mate.find("AR=2;"), std::string::npos);
    EXPECT_NE(mate.find("AR=1;"), std::string::npos);
    EXPECT_NE(mate.find("TN=0;"), std::string::npos);
    EXPECT_EQ(mate.find("aprmapq=255"), std::string::npos);
}

// One single-threaded run with the default window is the reference, and every other run must give
// the same text. Headers are compared too, so a header line that recorded the thread count, the
// window or the output name would break this test.
TEST_F(ZUdaRun, SameFilesAtAnyThreadCountWindowAndShardSize)
{
    const std::string base = file("same_t1");
    ASSERT_EQ(zuda(base, "-t 1").status, 0) << testutil::readFile(base + ".err");
    const std::string data = unzip(base + ".data.vcf.gz"), mate = unzip(base + ".mat.vcf.gz");
    // Without this check, runs that wrote no records at all could agree with each other and pass.
    ASSERT_FALSE(bodyLines(data).empty());
    const std::vector<std::string> params = {"1000000/1000", "100000/1000", "3000/700",   "7777/333",
                                             "3000/100",     "250000/10000", "30000/3000", "12345/678",
                                             "999/999",      "65536/1024",  "5000/5000",  "2000000/250"};
    int k = 0;
    for (const std::string threads : {"-t 8", "-t 3"})
        for (const std::string& p : params) {
            // The second thread count tries only every third window to save time. k runs on across
            // both passes: the first uses 0 to 11, the second starts at 12 and runs at 12, 15, 18
            // and 21. It must also advance on a skip, or it would stay at 13 and skip all the
            // rest.
            if (threads == "-t 3" && k % 3 != 0) {
                ++k;
                continue;
            }
            SCOPED_TRACE(threads + " --traverse_param " + p);
            const std::string out = file("same_" + std::to_string(k++));
            ASSERT_EQ(zuda(out, threads + " --traverse_param " + p).status, 0) << testutil::readFile(out + ".err");
            EXPECT_EQ(unzip(out + ".data.vcf.gz"), data);
            EXPECT_EQ(unzip(out + ".mat.vcf.gz"), mate);
        }
}

// The cuts fall inside planted events: 9000/9001 on c1 lies between the deletion's ends at 8000
// and 10000, and 6500/6501 on c2 between the inversion's at 6000 and 7000. Evidence for one event
// therefore comes from two different runs.
TEST_F(ZUdaRun, ThreeShardPiecesEqualOneRun)
{
    const std::string whole = file("whole");
    ASSERT_EQ(zuda(whole, "-t 4").status, 0);
    const std::vector<std::string> pieces = {"c1:1-9000", "c1:9001-20000,c2:1-6500", "c2:6501-20000,c3"};
    for (const char* ext : {".data.vcf.gz", ".mat.vcf.gz"}) {
        SCOPED_TRACE(ext);
        // A multiset keeps repeats, so a record written by two neighbouring pieces counts twice
        // and fails the comparison, as does a lost one. Order between the pieces is not compared.
        std::multiset<std::string> joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::string shards;
            std::istringstream in(pieces[i]);
            // The second piece, for example, becomes " --shard c1:9001-20000 --shard c2:1-6500".
            for (std::string s; std::getline(in, s, ',');) shards += " --shard " + s;
            const std::string out = file("piece" + std::to_string(i));
            // One run writes both files, so the driver runs only in the first pass and the second
            // pass reads what it left. The data extension must therefore stay first in the list
            // above.
            if (std::string(ext) == ".data.vcf.gz") {
                ASSERT_EQ(zuda(out, "-t 4" + shards).status, 0) << testutil::readFile(out + ".err");
            }
            for (const std::string& l : bodyLines(unzip(out + ext))) joined.insert(l);
        }
        const std::vector<std::string> one = bodyLines(unzip(whole + ext));
        EXPECT_EQ(joined, std::multiset<std::string>(one.begin(), one.end()));
    }
}

TEST_F(ZUdaRun, HiddenFromTheHelpList)
{
    const Shell list = sh(q(PEL_DRIVER_PATH) + " --help algo 2>&1");
    EXPECT_EQ(list.out.find("ZUda"), std::string::npos);
    // Shows that the list was really printed, so that the missing name above means something.
    EXPECT_NE(list.out.find("Available algos"), std::string::npos);
    // Asked for by name, it prints its usage and options like the others.
    const Shell own = sh(q(PEL_DRIVER_PATH) + " --help algo ZUda 2>&1");
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_NE(own.out.find("Usage for ZUda:"), std::string::npos) << own.out;
    for (const char* opt : {"--tumor_sample", "--normal_sample", "--min_maq_sv", "--data_tmp_output",
                            "--mate_tmp_output", "--read_flag_mask", "--SVIntrusionThres"})
        EXPECT_NE(own.out.find(opt), std::string::npos) << opt << "\n" << own.out;
}

TEST_F(ZUdaRun, BadInputsLeaveNoEvidenceAndOldFilesUntouched)
{
    fs::create_directories(file("locked"));
    fs::permissions(file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes access() whatever the mode bits say, and the locked folder could then not
    // provoke a failure.
    const bool rootCanWrite = ::access(file("locked").c_str(), W_OK) == 0;
    // message is a part of the expected output. existing chooses the setting: true puts an old
    // data file at the output path, which must survive the run; false sends the output into the
    // locked folder.
    const struct {
        const char* what;
        std::string command;
        std::string message;
        bool existing;
    } cases[] = {
        {"missing reference", "-r nope.fa -i tumor.bam --algo ZUda --tumor_sample TUMOR", "nope.fa", true},
        {"no reference", "-i tumor.bam --algo ZUda --tumor_sample TUMOR", "ZUda: Missing reference", true},
        {"missing BAM", "-r ref.fa -i nope.bam --algo ZUda --tumor_sample TUMOR", "nope.bam", true},
        {"unmatched sample", "-r ref.fa -i tumor.bam -i normal.bam --algo ZUda --tumor_sample TUMOR",
         "ZUda: unmatched sample name", true},
        {"bad number", "-r ref.fa -i tumor.bam --algo ZUda --tumor_sample TUMOR --min_maq_sv 6x",
         "invalid value \"6x\" for option min_maq_sv", true},
        {"unwritable folder", "-r ref.fa -i tumor.bam --algo ZUda --tumor_sample TUMOR", "locked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.existing && rootCanWrite) continue; // root writes anywhere
        const std::string out = c.existing ? file("bad") : file("locked/bad");
        if (c.existing) {
            // Both files are reset before each case, so a mate file found afterwards can only come
            // from this run.
            testutil::writeFile(out + ".data.vcf.gz", "old data");
            fs::remove(out + ".mat.vcf.gz");
        }
        // zuda() is not used here because it fixes the inputs and sample names that these cases
        // vary. Standard error is merged into r.out, where the message is looked for.
        const Shell r = sh("cd " + q(dir_->path()) + " && " + q(PEL_DRIVER_PATH) + " " + c.command + " " + q(out) +
                           " 2>&1");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out + ".mat.vcf.gz"));
        if (c.existing) {
            EXPECT_EQ(testutil::readFile(out + ".data.vcf.gz"), "old data");
        } else {
            EXPECT_FALSE(fs::exists(out + ".data.vcf.gz"));
        }
    }
    // Gives the folder its write permission back so that it can be removed. The loop uses EXPECT
    // and not ASSERT, so a failed case still gets here.
    fs::permissions(file("locked"), fs::perms::owner_all);
}

} // namespace
