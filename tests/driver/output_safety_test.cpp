// Runs of the real driver that fail, are refused, are killed or run out of
// disk: an earlier output and its index stay as they were and nothing the
// run created is left behind. Data: the bundled example lanes, a copy with
// one corrupt mate contig id, and a larger merge of the example made with
// samtools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"
#include "readdata/bam/bam.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/bam/BamWriter.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        ASSERT_FALSE(tmp.path().empty());
        outDir = tmp.file("out");
        jobDir = tmp.file("jobs");
        fs::create_directories(outDir);
        fs::create_directories(jobDir);
        out = outDir + "/o.bam";
    }
    // A first, good output with its index, and its bytes.
    void writeEarlierOutput()
    {
        Shell r = driver("-t 2 -i " + shq(kEx + "sample.L1.bam") + " --algo ReadWriter " + shq(out));
        ASSERT_EQ(r.status, 0) << r.err;
        oldBam = readFile(out);
        oldBai = readFile(out + ".bai");
        ASSERT_FALSE(oldBai.empty());
    }
    void expectEarlierOutputOnly()
    {
        EXPECT_EQ(names(outDir), (std::vector<std::string>{"o.bam", "o.bam.bai"}));
        EXPECT_EQ(readFile(out), oldBam);
        EXPECT_EQ(readFile(out + ".bai"), oldBai);
        EXPECT_TRUE(fs::is_empty(jobDir)) << names(jobDir).size();
    }
    // A fresh 8 MB tmpfs at tmp/name, unmounted at the end of the test; ""
    // when it cannot be mounted (not root).
    std::string smallDisk(const std::string& name)
    {
        const std::string mnt = tmp.file(name);
        fs::create_directories(mnt);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) return "";
        mounts.push_back(mnt);
        return mnt;
    }
    // Fills mnt so that only the whole pages that bytes need stay free.
    void leaveFree(const std::string& mnt, uint64_t bytes)
    {
        struct statvfs vfs;
        ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
        const uint64_t page = vfs.f_frsize, freeBytes = uint64_t(vfs.f_bavail) * page;
        const uint64_t keep = (bytes + page - 1) / page * page;
        ASSERT_GT(freeBytes, keep);
        testutil::writeFile(mnt + "/filler", std::string(freeBytes - keep, 'x'));
        ASSERT_EQ(fs::file_size(mnt + "/filler"), freeBytes - keep);
    }
    void TearDown() override
    {
        for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
    }
    testutil::TempDir tmp;
    std::string outDir, jobDir, out, oldBam, oldBai;
    std::vector<std::string> mounts;
};

// sample.L1.bam with the mate contig id of one record in the middle of chrA
// out of range, indexed as it is.
std::string corruptCopy(const std::string& dir)
{
    const std::string in = kEx + "sample.L1.bam", bad = dir + "/bad.bam";
    BAMImpl r(in);
    r.open("r");
    EXPECT_EQ(r.readHeader(), 0);
    BamWriter w(bad, {});
    w.open(nullptr, r.header(), 1, 1);
    bam1_t* b = nullptr;
    for (int n = 0; r.read(&b) > 0; ++n) {
        if (n == 5000) b->mtid = 100000;
        EXPECT_EQ(w.write(b), 0);
    }
    bam_destroy(b);
    EXPECT_EQ(w.done(), 0);
    return bad;
}

} // namespace

TEST_F(OutputSafety, FailedRunLeavesEarlierOutputAndNothingElse)
{
    writeEarlierOutput();
    const std::string bad = corruptCopy(tmp.path());
    // Parts go to the job folder, or beside the output without one.
    for (const std::string& opts : {"-t 1 --temp_dir " + shq(jobDir), "-t 4 --temp_dir " + shq(jobDir), std::string("-t 4")}) {
        Shell r = driver(opts + " --traverse_param 20000 -i " + shq(bad) + " --algo ReadWriter " + shq(out));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Corrupt bam: read "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("out of bound mate tid 100000 in bam file " + bad), std::string::npos) << r.err;
        expectEarlierOutputOnly();
    }
}

// chrA:1-60000 of sample.L1.bam with one record moved 1,000 bases before
// the record ahead of it, indexed as the sorted file: both are written
// uncompressed from SAM, so every record keeps its offset and the sorted
// file's index serves the moved one.
std::string movedCopy(const std::string& dir, int record)
{
    const std::string sam = dir + "/in.sam", sorted = dir + "/sorted.bam";
    const std::string bad = dir + "/moved" + std::to_string(record) + ".bam";
    int st = 0;
    run("samtools view -h " + shq(kEx + "sample.L1.bam") + " chrA:1-60000 > " + shq(sam) + " && samtools view --no-PG -u -o " +
            shq(sorted) + " " + shq(sam) + " && samtools index " + shq(sorted),
        &st);
    EXPECT_EQ(st, 0);
    run("awk -F'\t' -v OFS='\t' '/^@/ {print; next} {n++} n == " + std::to_string(record) +
            " {$4 = prev - 1000} {prev = $4; print}' " + shq(sam) + " | samtools view --no-PG -u -o " + shq(bad) + " - && cp " +
            shq(sorted + ".bai") + " " + shq(bad + ".bai"),
        &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(fs::file_size(bad), fs::file_size(sorted));
    return bad;
}

// A record placed before its predecessor on the same contig stops the run,
// naming the file, the read and its position, wherever it lies: at the
// start of a shard, in the middle of one, and last in the file.
TEST_F(OutputSafety, RecordOutOfOrderStopsTheRun)
{
    writeEarlierOutput();
    const int total = std::stoi(run("samtools view -c " + shq(kEx + "sample.L1.bam") + " chrA:1-60000"));
    ASSERT_GT(total, 3000);
    // The first record after 20,000 starts the second 20 kb shard; the one
    // after it goes back into the first shard.
    const int shardStart =
        std::stoi(run("samtools view " + shq(kEx + "sample.L1.bam") + " chrA:1-60000 | awk '$4 <= 20000' | wc -l")) + 1;
    for (int record : {shardStart + 1, total / 2, total}) {
        const std::string bad = movedCopy(tmp.path(), record);
        const std::string name =
            run("samtools view " + shq(bad) + " | awk -F'\t' 'NR == " + std::to_string(record) + " {printf \"%s:%s\", $1, $4}'");
        const size_t colon = name.find(':');
        ASSERT_NE(colon, std::string::npos) << name;
        for (const char* threads : {"-t 1", "-t 4"}) {
            SCOPED_TRACE(std::to_string(record) + " " + threads);
            Shell r = driver(std::string(threads) + " --traverse_param 20000 --temp_dir " + shq(jobDir) + " -i " +
                             shq(bad) + " --algo ReadWriter " + shq(out));
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("Corrupt bam: read " + name.substr(0, colon) + " at chrA:" + name.substr(colon + 1) +
                                 " comes after chrA:"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("the file is not sorted by coordinate in bam file " + bad), std::string::npos) << r.err;
            expectEarlierOutputOnly();
        }
    }
}

TEST_F(OutputSafety, RefusedShardListTouchesNoOutput)
{
    writeEarlierOutput();
    Shell r = driver("--temp_dir " + shq(jobDir) + " -i " + shq(kEx + "sample.L1.bam") +
                     " --shard chrA:1-1000 --shard chrA:5001-6000 --algo ReadWriter " + shq(out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Discontinuity between shard"), std::string::npos) << r.err;
    expectEarlierOutputOnly();
}

// A shard or an interval on a contig the run does not know (chr1: the
// example has chrA and chrB) selects nothing: the run is refused before any
// algo starts, naming the contig and where it was named, whatever the algo.
TEST_F(OutputSafety, RegionsOnContigsTheRunDoesNotKnowAreRefused)
{
    writeEarlierOutput();
    testutil::writeFile(tmp.file("r.bed"), "chrA\t0\t100\nchr1\t5\t10\n");
    testutil::writeFile(tmp.file("r.interval_list"), "@HD\tVN:1.6\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                                                     "@SQ\tSN:chr1\tLN:5000\nchr1\t1\t100\t+\tt1\n");
    testutil::writeFile(tmp.file("r.regions"), "chrA:1-100\n\nchr1:5-10\n");
    testutil::writeFile(tmp.file("r.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                           "chr1\t5\t.\tA\tC\t.\t.\t.\n");
    struct Case {
        std::string options, namedBy;
    } cases[] = {
        {"--shard chr1", "--shard"},
        {"--shard chrA --shard chr1", "--shard"},
        {"--interval chr1", "interval string chr1"},
        {"--interval chrA:1-5,chr1:1-100", "interval string chrA:1-5,chr1:1-100"},
        {"--interval " + shq(tmp.file("r.bed")), "interval file " + tmp.file("r.bed") + " line 2"},
        {"--interval " + shq(tmp.file("r.interval_list")), "interval file " + tmp.file("r.interval_list") + " line 4"},
        {"--interval " + shq(tmp.file("r.regions")), "interval file " + tmp.file("r.regions") + " line 3"},
        {"--interval " + shq(tmp.file("r.vcf")), "interval file " + tmp.file("r.vcf") + " line 3"},
    };
    const std::string algos[] = {"--algo ReadWriter " + shq(out), "--algo Genotyper " + shq(outDir + "/o.vcf.gz")};
    for (const Case& c : cases) {
        for (bool reference : {true, false}) {
            for (const std::string& algo : algos) {
                SCOPED_TRACE(c.options + (reference ? " with" : " without") + " reference, " + algo);
                Shell r = driver("-t 2 --temp_dir " + shq(jobDir) + (reference ? " -r " + shq(kEx + "ref.fa") : "") +
                                 " -i " + shq(kEx + "sample.bam") + " " + c.options + " " + algo);
                EXPECT_EQ(r.status, 1) << r.err;
                const std::string said = "Contig chr1 named by " + c.namedBy + " is not in " +
                                         (reference ? "the reference" : "the input headers") + "\n";
                EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
                expectEarlierOutputOnly();
            }
        }
    }
}

// Two runs writing one output each leave a whole file: the last rename wins.
TEST_F(OutputSafety, ConcurrentRunsEachLeaveACompleteOutput)
{
    const std::string cmd = std::string(PEL_DRIVER_PATH) + " -t 2 -i " + shq(kEx + "sample.L1.bam") +
                            " --algo ReadWriter " + shq(out) + " >/dev/null 2>&1";
    int st = 0;
    run("(" + cmd + ") & (" + cmd + ") & wait", &st);
    ASSERT_EQ(st, 0);
    run("samtools quickcheck " + shq(out), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("samtools view -c " + shq(out)), run("samtools view -c " + shq(kEx + "sample.L1.bam")));
    EXPECT_EQ(names(outDir), (std::vector<std::string>{"o.bam", "o.bam.bai"}));
}

// SIGTERM in the middle of a run: the hidden output, the parts and the job
// directory go, and the process ends by the signal.
TEST_F(OutputSafety, SignalMidRunRemovesWhatTheRunCreated)
{
    writeEarlierOutput();
    // A larger input, so the run is still going when it is stopped.
    const std::string big = tmp.file("big.bam");
    std::string lanes;
    for (int i = 0; i < 8; ++i) lanes += ' ' + shq(kEx + "sample.bam");
    int st = 0;
    run("samtools merge -f -o " + shq(big) + lanes + " && samtools index " + shq(big), &st);
    ASSERT_EQ(st, 0);

    const std::string log = tmp.file("log");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(PEL_DRIVER_PATH, PEL_DRIVER_PATH, "-t", "2", "--traverse_param", "5000", "--temp_dir", jobDir.c_str(),
              "-i", big.c_str(), "--algo", "ReadWriter", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the run writes its hidden output and parts.
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        for (const std::string& n : names(outDir))
            if (n.rfind(".tmp_", 0) == 0) started = true;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << readFile(log);
    // Stopped first, so the run cannot finish between the check and the signal.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << readFile(log);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    expectEarlierOutputOnly();
}

// A disk that fills up while the index is written: the run fails and the
// earlier output and index stay. Needs to mount a tmpfs (root).
TEST_F(OutputSafety, FullDiskWhileWritingTheIndexKeepsEarlierOutput)
{
    // The new output's size, from a run on an ordinary disk.
    const std::string probe = tmp.file("probe.bam");
    const std::string args = "-t 2 --temp_dir " + shq(jobDir) + " -i " + shq(kEx + "sample.L1.bam") + " --algo ReadWriter ";
    Shell first = driver(args + shq(probe));
    ASSERT_EQ(first.status, 0) << first.err;
    const uint64_t bamSize = fs::file_size(probe);

    const std::string mnt = smallDisk("small_disk");
    if (mnt.empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);

    outDir = mnt;
    out = mnt + "/o.bam";
    fs::copy_file(probe, out);
    fs::copy_file(probe + ".bai", out + ".bai");
    oldBam = readFile(out);
    oldBai = readFile(out + ".bai");
    // Leave room for exactly the new output's pages, none for its index.
    leaveFree(mnt, bamSize);
    if (HasFatalFailure()) return;

    Shell r = driver(args + shq(out));
    EXPECT_NE(r.status, 0) << r.err;
    fs::remove(mnt + "/filler");
    expectEarlierOutputOnly();
}

// A GVCF that fits on the disk while its index does not: the run fails and
// leaves neither, and an earlier output with its index stays as it was.
// Needs to mount a tmpfs (root).
TEST_F(OutputSafety, FullDiskWhileWritingTheVcfIndexLeavesNoOutput)
{
    const std::string probe = tmp.file("probe.g.vcf.gz");
    const std::string args = "-t 2 --temp_dir " + shq(jobDir) + " -r " + shq(kEx + "ref.fa") + " -i " +
                             shq(kEx + "sample.bam") + " --interval chrA:1-30000 --algo Devivazuzo --emit_mode gvcf ";
    Shell first = driver(args + shq(probe));
    ASSERT_EQ(first.status, 0) << first.err;
    const uint64_t vcfSize = fs::file_size(probe);

    const std::string mnt = smallDisk("small_vcf_disk");
    if (mnt.empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    leaveFree(mnt, vcfSize);
    if (HasFatalFailure()) return;

    const std::string out = mnt + "/o.g.vcf.gz";
    Shell r = driver(args + shq(out));
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("o.g.vcf.gz.tbi"), std::string::npos) << r.err;
    EXPECT_EQ(names(mnt), std::vector<std::string>{"filler"});
    EXPECT_TRUE(fs::is_empty(jobDir)) << names(jobDir).size();
}

