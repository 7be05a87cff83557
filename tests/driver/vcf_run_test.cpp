// Whole runs of the VcfShardWriter test algo over the example reference:
// VCF and GVCF outputs must not depend on threads or shard sizes, pieces of
// --shard runs must merge back into the unsharded output, and the field's
// tools must accept what we write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "driver/Driver.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

struct Outcome {
    int status;
    std::string err;
};

// Calls driverMain inside this process and captures its stderr. That suits only runs that return,
// since a driver that exits would take the test binary with it; the runs meant to fail go through
// runChild.
Outcome runDriver(std::vector<std::string> words)
{
    // The program name goes in before any pointer is taken, because an insertion can move the
    // strings and leave earlier pointers dangling. The words are a copy, as argv needs writable
    // text.
    words.insert(words.begin(), "driver");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const int status = driverMain(static_cast<int>(words.size()), argv.data());
    return Outcome{status, testing::internal::GetCapturedStderr()};
}

// A run that may end the process: in a child running this test binary's
// DISABLED_Child test, after the shell commands in prefix.
Outcome runChild(const std::vector<std::string>& words, const std::string& prefix = "")
{
    // DISABLED_Child splits this string at spaces again, so no word, temporary paths included, may
    // hold a space.
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    int st;
    // The process number is filled in here because /proc/self/exe would name bash in the child.
    // exec puts the test binary in the place of bash, so limits and traps from prefix still hold
    // and its exit status is the one reported. The redirections, in this order, capture stderr and
    // drop stdout.
    std::string err = run("bash -c " +
                              shq(prefix + "VCF_RUN_CHILD=" + shq(joined) + " exec /proc/" + std::to_string(::getpid()) +
                                  "/exe --gtest_also_run_disabled_tests --gtest_filter=VcfRunFailures.DISABLED_Child") +
                              " 2>&1 >/dev/null",
                          &st);
    return Outcome{st, err};
}

std::string text(const std::string& path)
{
    return path.back() == 'z' ? run("bgzip -dc " + shq(path)) : testutil::readFile(path);
}

// Data lines and header lines but the command line, which names the output.
std::string body(const std::string& path)
{
    std::string out;
    for (const std::string& l : [&] {
             std::vector<std::string> v;
             std::string t = text(path);
             size_t at = 0;
             while (at < t.size()) {
                 const size_t nl = t.find('\n', at);
                 v.push_back(t.substr(at, nl - at + 1));
                 at = nl + 1;
             }
             return v;
         }())
        if (l.compare(0, 22, "##PelorathCommandLine.") != 0) out += l;
    return out;
}

void checkWithTools(const std::string& out)
{
    int st;
    EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    // With -c e bcftools stops with an error at a REF that differs from the reference. norm also
    // prints line counts on stderr, so only its status is tested and the text serves the failure
    // message.
    const std::string norm = run("bcftools norm -c e -f " + shq(kRef) + " " + shq(out) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << norm;
    if (out.back() == 'z') {
        run("bgzip -t " + shq(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(run("htsfile " + shq(out)).find("VCF"), std::string::npos);
        EXPECT_TRUE(exists(out + ".tbi"));
    } else {
        EXPECT_TRUE(exists(out + ".idx"));
    }
}

class VcfRun : public ::testing::TestWithParam<bool> {};

// The one-thread output is the baseline; the eight-thread outputs and the merged pieces are
// compared with it through body, header lines included. The failing merges at the end reuse the
// pieces and the merge words built before them.
TEST_P(VcfRun, SameOutputAtAnyThreadCountAndShardSize)
{
    const bool gvcf = GetParam();
    TempDir d("vcfrun");
    std::vector<std::string> algo = {"--algo", "VcfShardWriter"};
    if (gvcf) algo.push_back("--gvcf");
    auto runOnce = [&](const std::string& out, const char* threads, const char* traverse) {
        // --temp_dir is the directory listed further down, so temporary files left behind there
        // would be found.
        std::vector<std::string> w = {"-t", threads, "-r", kRef, "--traverse_param", traverse, "--temp_dir", d.path()};
        w.insert(w.end(), algo.begin(), algo.end());
        w.push_back(out);
        const Outcome o = runDriver(w);
        EXPECT_EQ(o.status, 0) << o.err;
    };
    const std::string want = d.file("t1.vcf.gz");
    runOnce(want, "1", "1000000/1000");
    const std::string wantText = body(want);
    // Nearly empty outputs would compare equal too, so the baseline must have some size.
    ASSERT_GT(wantText.size(), 20000u);
    checkWithTools(want);
    // The first setting is the baseline's own, so there only the thread count differs; the other
    // two change the shard size as well.
    for (const char* traverse : {"1000000/1000", "50000/1000", "5000/1000"}) {
        for (const char* ext : {".vcf.gz", ".vcf"}) {
            SCOPED_TRACE(std::string(traverse) + ext);
            // atoi stops at the slash, so 50000/1000 gives t8_50000.vcf.gz. The name must start
            // with t, because the directory check after the loops accepts nothing else.
            const std::string out = d.file(std::string("t8_") + std::to_string(std::atoi(traverse)) + ext);
            runOnce(out, "8", traverse);
            EXPECT_EQ(body(out), wantText);
            checkWithTools(out);
        }
    }
    // Nothing left in the job directory but the outputs.
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
        EXPECT_EQ(e.path().filename().string().rfind("t", 0), 0u) << e.path();

    // Pieces of --shard runs, merged by path, give the unsharded output.
    const std::vector<std::string> regions = {"chrA:1-70000", "chrA:70001-200000,chrB:1-30011", "chrB:30012-100000"};
    // Grows to the algo words, --merge, the output and three pieces. The failing merges cut the
    // last four words off to keep everything up to --merge, so another number of regions needs
    // another count there.
    std::vector<std::string> merge = {"--algo", "VcfShardWriter"};
    if (gvcf) merge.push_back("--gvcf");
    merge.push_back("--merge");
    merge.push_back(d.file("merged.vcf.gz"));
    for (size_t i = 0; i < regions.size(); ++i) {
        const std::string piece = d.file("piece" + std::to_string(i) + ".vcf.gz");
        std::vector<std::string> w = {"-t", "4", "-r", kRef, "--traverse_param", "7000/1000"};
        // Each part between commas becomes its own --shard option: the second entry gives --shard
        // chrA:70001-200000 --shard chrB:1-30011 for a single run. The last part has no comma and
        // ends the loop.
        for (const std::string& r : {regions[i]}) {
            size_t at = 0;
            while (at <= r.size()) {
                const size_t comma = r.find(',', at);
                w.push_back("--shard");
                w.push_back(r.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        }
        w.insert(w.end(), algo.begin(), algo.end());
        w.push_back(piece);
        const Outcome o = runDriver(w);
        ASSERT_EQ(o.status, 0) << o.err;
        merge.push_back(piece);
    }
    const Outcome o = runDriver(merge);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(body(d.file("merged.vcf.gz")), wantText);
    checkWithTools(d.file("merged.vcf.gz"));

    // Out of order; a piece with another header; a corrupt block line.
    auto shardRun = [&](const std::string& piece, const std::string& region, bool asGvcf) {
        // A failed assertion in here returns from the lambda only, and the test goes on with its
        // next step.
        std::vector<std::string> w = {"-t", "2", "-r", kRef, "--shard", region, "--algo", "VcfShardWriter"};
        if (asGvcf) w.push_back("--gvcf");
        w.push_back(piece);
        const Outcome r = runDriver(w);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    // The merge runs in a child because a refusal may end the process. A refused merge must not
    // leave an index.
    auto mergeFails = [&](const std::vector<std::string>& pieces, const std::string& message) {
        std::vector<std::string> w(merge.begin(), merge.end() - 4);
        w.push_back(d.file("bad.vcf.gz"));
        w.insert(w.end(), pieces.begin(), pieces.end());
        const Outcome r = runChild(w);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("VcfShardWriter: " + message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(d.file("bad.vcf.gz.tbi")));
    };
    mergeFails({d.file("piece1.vcf.gz"), d.file("piece0.vcf.gz")},
               "Input file " + d.file("piece0.vcf.gz") + " out of order\n");
    const std::string other = d.file("other.vcf.gz");
    // The opposite mode makes the header differ. The region lies after that of piece0, so the
    // order of the files is not what stops this merge.
    shardRun(other, "chrB:30012-100000", !gvcf);
    mergeFails({d.file("piece0.vcf.gz"), other}, "Inconsistent header in file " + other + "\n");
    if (gvcf) {
        const std::string plain = d.file("plain.g.vcf");
        shardRun(plain, "chrB:1-20000", true);
        std::string t = testutil::readFile(plain);
        // Picks the last such line. Each of the six steps below moves just past the next tab, so
        // field ends on the first character of the seventh column.
        size_t field = t.rfind("#FGQB\t");
        ASSERT_NE(field, std::string::npos);
        for (int i = 0; i < 6; ++i) field = t.find('\t', field) + 1;
        t[field] = '7'; // a base count in place of the first base
        testutil::writeFile(plain, t);
        std::vector<std::string> w(merge.begin(), merge.end() - 4);
        w.push_back(d.file("bad.g.vcf"));
        w.push_back(plain);
        const Outcome r = runChild(w);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("VcfShardWriter: Invalid FGQB line format in file " + plain + "\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(d.file("bad.g.vcf.idx")));
    }
}

INSTANTIATE_TEST_SUITE_P(VcfAndGvcf, VcfRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gvcf" : "Vcf"; });

TEST(VcfRunFailures, MissingFolderAndWriteLimit)
{
    TempDir d("vcfrun");
    const std::string missing = d.file("no/such/out.vcf.gz");
    Outcome o = runChild({"-t", "2", "-r", kRef, "--algo", "VcfShardWriter", missing});
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("VcfShardWriter: Failed to open output file " + missing + "\n"), std::string::npos) << o.err;

    // A file-size limit makes writes fail (with the signal ignored, as a
    // shell trap does): the run reports it and leaves no index.
    const std::string out = d.file("limited.vcf.gz");
    // bash counts ulimit -f in units of 1,024 bytes, so 40 stops a file at 40,960 bytes. An
    // ignored signal stays ignored across exec, so the write returns an error instead of killing
    // the child.
    o = runChild({"-t", "4", "-r", kRef, "--temp_dir", d.path(), "--traverse_param", "20000/1000", "--algo",
                  "VcfShardWriter", "--gvcf", out},
                 "ulimit -f 40; trap '' XFSZ; ");
    EXPECT_NE(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Failed to write to file"), std::string::npos) << o.err;
    EXPECT_FALSE(exists(out + ".tbi"));
}

// Runs the driver on the words of VCF_RUN_CHILD and exits with its status.
TEST(VcfRunFailures, DISABLED_Child)
{
    const char* words = std::getenv("VCF_RUN_CHILD");
    if (!words) GTEST_SKIP();
    std::vector<std::string> w{"driver"};
    std::string cur;
    // The loop also visits the closing null character, which completes the last word.
    for (const char* p = words;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    std::vector<char*> argv;
    for (std::string& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    // _Exit runs no exit handlers and may leave buffered output unwritten, hence the flush.
    // Returning to gtest instead would replace the driver's status with the result of this test.
    std::fflush(stdout);
    std::_Exit(driverMain(static_cast<int>(w.size()), argv.data()));
}

} // namespace
