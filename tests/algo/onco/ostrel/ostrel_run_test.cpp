// Ostrel through the driver on the small simulated tumour-normal pair of
// the SV evidence tests (tests/algo/sv/zuda/data/make_sv_fixture.py: a
// deletion, an inversion and a fusion in the tumour), SV road only: the
// calls, which intermediate files stay, thread counts, the sharded flow
// with its three merges and the SV-solver run, and the bad inputs.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PairData.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;

// Quotes one word for the shell. Paths go through it before they are joined into a command line.
std::string q(const std::string& s) { return testutil::shq(s); }

const std::string kMaker = std::string(PEL_SOURCE_DIR) + "/tests/algo/sv/zuda/data/make_sv_fixture.py";
// This list both fills the test folder and tells extraFiles() what to leave out, so a new input
// file is added here and nowhere else.
const char* const kInputs[] = {"ref.fa", "ref.fa.fai", "tumor.sam", "normal.sam", "tumor.bam", "tumor.bam.bai",
                               "normal.bam", "normal.bam.bai"};

// Returns names without their folder in a sorted set, so the order in which the file system lists
// them does not matter. Subfolders are included.
std::set<std::string> listDir(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The simulated pair is made once for the whole suite, and each test works on its own copy. The
// commands run inside that copy, so tests can use short relative names and check exactly which
// files a run leaves behind.
class OstrelDriver : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The result is null when the data cannot be made; SetUp then skips each test instead of
        // failing it.
        data_ = ostreltest::makePairData(kMaker, "pel_ostrel_data");
    }
    static void TearDownTestSuite()
    {
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override
    {
        // A skip in SetUp also keeps gtest from running the test body, so no test meets a null
        // data_.
        if (!data_) GTEST_SKIP() << "samtools/tabix or the fixture maker";
        for (const char* f : kInputs) fs::copy_file(data_->file(f), dir.file(f));
    }

    std::string in(const std::string& name) const { return dir.file(name); }

    // driver [driverArgs] --algo Ostrel (samples, snv_indel off) [algoArgs] out, in the test folder.
    Shell ostrel(const std::string& driverArgs, const std::string& algoArgs, const std::string& out)
    {
        // The two argument strings go in unquoted because they hold several words; a caller with
        // an odd path has to quote it. Changing the folder first lets relative names mean files of
        // this test.
        return sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " " + driverArgs +
                  " --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel " +
                  algoArgs + " " + q(out) + " 2>&1");
    }
    // args holds the driver's options and, after a |, those of the algorithm: "-t
    // 2|--keep_tmp_output" is split into "-t 2" and "--keep_tmp_output". Without a | the whole
    // string goes to the driver. The | itself does not reach the shell.
    Shell run(const std::string& args, const std::string& out)
    {
        return ostrel("-r ref.fa -i tumor.bam -i normal.bam " + args.substr(0, args.find('|')),
                      args.find('|') == std::string::npos ? "" : args.substr(args.find('|') + 1), out);
    }
    // The decompressed text without the lines that record a command line.
    std::string text(const std::string& path) const
    {
        // The header stays in, so two runs are compared in their header lines too. Lines with the
        // word command in any case are dropped, because they differ between runs whose options
        // differ.
        return sh("zcat " + q(path) + " | grep -v -i 'command'").out;
    }
    std::string body(const std::string& path) const { return sh("zcat " + q(path) + " | grep -v '^#'").out; }
    // The file is read from standard input, so the output carries no file name and the sums of
    // different files can be joined and compared.
    std::string md5(const std::string& path) const { return sh("md5sum < " + q(path)).out; }

    std::set<std::string> extraFiles() const
    {
        std::set<std::string> names = listDir(dir.path());
        for (const char* f : kInputs) names.erase(f);
        return names;
    }

    // Shared by the tests of the suite and owned through this pointer: made in SetUpTestSuite and
    // deleted in TearDownTestSuite. The tests copy from it and do not write to it.
    static testutil::TempDir* data_;
    testutil::TempDir dir{"pel_ostrel_run"};
};

testutil::TempDir* OstrelDriver::data_ = nullptr;

TEST_F(OstrelDriver, SvCallsAndNoTemporaryLeft)
{
    const Shell r = run("-t 4", in("out.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("output file size: "), std::string::npos);
    // The exact set shows both that the index was written and that no temporary file is left.
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
    const std::string calls = body(in("out.vcf.gz"));
    // The tab after the position matters: without it, 8000 would also match a position such as
    // 80001.
    for (const char* at : {"c1\t8000\t", "c1\t15001\t", "c2\t6000\t", "c2\t7001\t", "c3\t2500\t"})
        EXPECT_NE(calls.find(at), std::string::npos) << at << "\n" << calls;
    EXPECT_NE(text(in("out.vcf.gz")).find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"),
              std::string::npos);
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is discarded. An empty result means bcftools had no warning about the
    // file.
    EXPECT_EQ(sh("bcftools view " + q(in("out.vcf.gz")) + " 2>&1 >/dev/null").out, "");
    // bcftools drops exact duplicates, so an equal count of lines before and after shows that no
    // call is written twice. grep prints the count with a newline, hence the one added to the
    // expected text.
    EXPECT_EQ(sh("bcftools norm -d exact " + q(in("out.vcf.gz")) + " 2>/dev/null | grep -vc '^#'").out,
              std::to_string(std::count(calls.begin(), calls.end(), '\n')) + "\n");

    // One thread gives the same bytes, command lines aside.
    const Shell one = run("-t 1", in("one.vcf.gz"));
    ASSERT_EQ(one.status, 0) << one.out;
    // Compares the header as well as the calls, unlike the runs below, which compare just the
    // records.
    EXPECT_EQ(text(in("one.vcf.gz")), text(in("out.vcf.gz")));

    // Shard and window sizes: sorted, nothing twice, the same calls.
    for (const char* tp : {"1000000/1000", "100000/1000", "3000/700", "7777/333", "12345/678", "250000/10000",
                           "30000/3000", "999/999", "65536/1024", "5000/5000", "2000000/250", "3000/100"}) {
        // The same output name is used on each pass, so every run writes over the result of the
        // one before.
        const Shell t = run(std::string("-t 3 --traverse_param ") + tp, in("tp.vcf.gz"));
        ASSERT_EQ(t.status, 0) << tp << "\n" << t.out;
        EXPECT_EQ(body(in("tp.vcf.gz")), calls) << tp;
        // sort -c writes nothing sorted; it exits with a failure at the first line out of order,
        // by contig name and then by numeric position.
        EXPECT_EQ(sh("zcat " + q(in("tp.vcf.gz")) + " | grep -v '^#' | sort -c -k1,1 -k2,2n 2>&1").status, 0) << tp;
        EXPECT_EQ(sh("bcftools norm -d exact " + q(in("tp.vcf.gz")) + " 2>/dev/null | grep -vc '^#'").out,
                  sh("zcat " + q(in("tp.vcf.gz")) + " | grep -vc '^#'").out)
            << tp;
    }
}

TEST_F(OstrelDriver, KeptIntermediatesAndUserPreOutput)
{
    const Shell r = run("-t 2|--keep_tmp_output", in("out.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::set<std::string> kept = extraFiles();
    std::string svVcf;
    int pre = 0, data = 0, mate = 0;
    for (const std::string& f : kept) {
        // Counts the index alone, so one kept small-variant file gives 1. The length test comes
        // first because size() - 4 would wrap around on a shorter name.
        pre += f.find("_pre_") != std::string::npos && f.size() > 4 && f.substr(f.size() - 4) == ".tbi";
        // This and the next line match the file and its index alike, so one evidence file of each
        // kind counts as 2.
        data += f.find("_sv.data.data_") != std::string::npos;
        mate += f.find("_sv.data.mat_") != std::string::npos;
        // The evidence names have a dot after _sv and do not match here. A name that contains _sv_
        // has at least four characters, so size() - 3 cannot wrap.
        if (f.find("_sv_") != std::string::npos && f.substr(f.size() - 3) == ".gz") svVcf = f;
    }
    EXPECT_EQ(pre, 1);
    // The small-variant detector ran its init and finish: a header-only VCF.
    for (const std::string& f : kept)
        if (f.find("_pre_") != std::string::npos && f.substr(f.size() - 3) == ".gz") {
            EXPECT_EQ(body(in(f)), "") << f;
            // The column line has to be there, otherwise the empty body above would also fit a
            // file that is broken or has no header.
            EXPECT_NE(sh("zcat " + q(in(f)) + " | grep '^#CHROM'").out, "") << f;
        }
    EXPECT_EQ(data, 2); // with its index
    EXPECT_EQ(mate, 2);
    ASSERT_FALSE(svVcf.empty());
    // Ostrel's SV lines are the SV VCF's passing lines.
    EXPECT_EQ(body(in("out.vcf.gz")), sh("zcat " + q(in(svVcf)) + " | grep -v '^#' | awk -F'\\t' "
                                         "'$7 == \"PASS\" || $7 == \".\"'").out);

    // Clears the first run's files, its output included, so the next listing shows what the second
    // run alone leaves.
    for (const std::string& f : kept) fs::remove(in(f));
    // A small-variant file the user names is a result and stays with its index, even without
    // --keep_tmp_output. The evidence files, which were not named, are gone.
    const Shell u = run("-t 2|--pre_output user.vcf.gz", in("out.vcf.gz"));
    ASSERT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi", "user.vcf.gz", "user.vcf.gz.tbi"}));
}

TEST_F(OstrelDriver, ShardedPiecesMergesAndSolverEqualOneRun)
{
    // The unsharded run is the yardstick for the solver's result at the end.
    ASSERT_EQ(run("-t 2", in("whole.vcf.gz")).status, 0);
    // The shards do not overlap and follow the reference order. The cuts at c1:12000 and c2:6500
    // fall between positions expected in the first test, 8000 and 15001 on c1, 6000 and 7001 on
    // c2, and the second shard spans two contigs.
    const char* shards[] = {"--shard c1:1-12000", "--shard c1:12001-20000 --shard c2:1-6500",
                            "--shard c2:6501-20000 --shard c3"};
    std::string pieces, datas, mates;
    for (int i = 0; i < 3; ++i) {
        const std::string p = 'p' + std::to_string(i);
        // Each piece writes three files: its output and the two kinds of evidence. Both evidence
        // options are needed, as the SV detector is on in a sharded run here.
        const Shell r = run(std::string("-t 2 ") + shards[i] + "|--sv_data_tmp_output " + p +
                                ".data.vcf.gz --sv_mate_tmp_output " + p + ".mate.vcf.gz",
                            in(p + ".vcf.gz"));
        ASSERT_EQ(r.status, 0) << r.out;
        // The lists start with a blank, so they can be put straight after the output name. They
        // keep the shard order, which the merge needs.
        pieces += " " + p + ".vcf.gz";
        datas += " " + p + ".data.vcf.gz";
        mates += " " + p + ".mate.vcf.gz";
    }
    for (const auto& [mode, out, parts] : {std::tuple{"--merge", "pre.vcf.gz", pieces},
                                           {"--merge_sv_data", "data.vcf.gz", datas},
                                           {"--merge_sv_mate", "mate.vcf.gz", mates}}) {
        // A merge gets neither a reference nor BAM files; giving it some is an error. The first
        // name after the mode is the output, the rest are the pieces.
        const Shell m = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " --algo Ostrel " + mode + " " + out +
                           parts + " 2>&1");
        ASSERT_EQ(m.status, 0) << mode << "\n" << m.out;
        EXPECT_TRUE(fs::exists(in(std::string(out) + ".tbi"))) << mode;
    }
    // Taken before the solver runs, to show later that it leaves its three inputs as they were.
    const std::string before = md5(in("pre.vcf.gz")) + md5(in("data.vcf.gz")) + md5(in("mate.vcf.gz"));
    const std::string solverArgs =
        "--sv_solver --pre_output pre.vcf.gz --sv_data_tmp_output data.vcf.gz --sv_mate_tmp_output mate.vcf.gz";
    // Written out instead of using ostrel(), which would add --disable_detector snv_indel to the
    // command.
    const Shell s = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH +
                       " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR "
                       "--normal_sample NORMAL " + solverArgs + " final.vcf.gz 2>&1");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(body(in("final.vcf.gz")), body(in("whole.vcf.gz")));
    // Guards the comparison above: two empty results would be equal as well.
    EXPECT_FALSE(body(in("final.vcf.gz")).empty());
    EXPECT_EQ(md5(in("pre.vcf.gz")) + md5(in("data.vcf.gz")) + md5(in("mate.vcf.gz")), before);

    // Samples that do not match the reads are refused; the inputs stay.
    const Shell bad = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH +
                         " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample OTHER "
                         "--normal_sample NORMAL " + solverArgs + " final2.vcf.gz 2>&1");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.out.find("Ostrel: unmatched sample name"), std::string::npos) << bad.out;
    EXPECT_FALSE(fs::exists(in("final2.vcf.gz")));
    // A refused run must not touch or remove the files the user passed in, and these took three
    // shards and three merges to make.
    EXPECT_EQ(md5(in("pre.vcf.gz")) + md5(in("data.vcf.gz")) + md5(in("mate.vcf.gz")), before);
}

TEST_F(OstrelDriver, BadInputsLeaveNothing)
{
    // Plain text under a .gz name, for the merge case that has to refuse an unreadable piece.
    testutil::writeFile(in("p.vcf.gz"), "not a vcf");
    // The messages are looked for as parts of the output, so a case can give as little as the
    // prefix, as the last one does.
    struct Case {
        const char* what;
        std::string command; // run in the test folder
        std::string message;
    } cases[] = {
        {"unwritable output folder",
         "-r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL "
         "--disable_detector snv_indel no/such/out.vcf.gz",
         "Ostrel: cannot write to folder no/such for no/such/out.vcf.gz"},
        {"solver without its evidence",
         "-r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL "
         "--sv_solver --pre_output pre.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz out.vcf.gz",
         "Ostrel: cannot read pre.vcf.gz given to --pre_output"},
        {"unreadable merge piece", "--algo Ostrel --merge out.vcf.gz p.vcf.gz", "p.vcf.gz"},
        {"missing sv data piece", "--algo Ostrel --merge_sv_data out.vcf.gz nope.vcf.gz",
         "Failed to open file nope.vcf.gz: No such file or directory"},
        {"unknown sample", "-r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample X "
                           "--disable_detector snv_indel out.vcf.gz", "Ostrel: "},
    };
    for (const Case& c : cases) {
        // Written anew before each case, so a run that truncates, replaces or deletes an existing
        // output is caught, and one case cannot spoil the next.
        testutil::writeFile(in("out.vcf.gz"), "earlier");
        const Shell r = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " " + c.command + " 2>&1");
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(in("out.vcf.gz")), "earlier") << c.what;
        // The two files written by the test are all that may be there: no index, no temporary file
        // and no partly written output.
        EXPECT_EQ(extraFiles(), (std::set<std::string>{"out.vcf.gz", "p.vcf.gz"})) << c.what;
    }
}

// The region listing of the small-variant road: the same lines whatever
// the thread count and the pair-HMM's chunk size; a TN line of fourteen
// fields follows the LOC line of its location.
TEST_F(OstrelDriver, TraceSameAtAnyThreadCountAndChunkSize)
{
    // out is the listing, passed as the value of --trace_regions. The command names no VCF output,
    // and the SV detector has to be off for this option.
    auto trace = [&](const std::string& driverArgs, const std::string& algoArgs, const std::string& out) {
        return sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " " + driverArgs +
                  " -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL"
                  " --disable_detector sv " + algoArgs + " --trace_regions " + q(out) + " 2>&1");
    };
    // One thread and the default chunk size give the listing that the other runs are compared
    // with.
    const Shell first = trace("-t 1", "", in("t1.txt"));
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string expected = testutil::readFile(in("t1.txt"));
    EXPECT_NE(expected.find("REGION\t"), std::string::npos);
    EXPECT_NE(expected.find("HAP\t"), std::string::npos);
    EXPECT_NE(expected.find("READS\t"), std::string::npos);
    EXPECT_NE(expected.find("LOC\t"), std::string::npos);
    // The leading newline ties the match to the start of a line. tn is the place of that newline,
    // so the line itself begins at tn + 1.
    const size_t tn = expected.find("\nTN\t");
    ASSERT_NE(tn, std::string::npos);
    const std::string line = expected.substr(tn + 1, expected.find('\n', tn + 1) - tn - 1);
    // Thirteen tabs separate fourteen fields.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 13) << line;
    // Searches backwards from the TN line, so it finds the nearest LOC line before it, the one
    // that should carry the same position.
    const size_t loc = expected.rfind("\nLOC\t", tn);
    ASSERT_NE(loc, std::string::npos);
    // "\nLOC\t" has five characters, so the first field starts at loc + 5. In line the newline is
    // already cut off and "TN\t" has three, hence the 3 on the other side.
    EXPECT_EQ(expected.substr(loc + 5, expected.find('\t', loc + 5) - loc - 5),
              line.substr(3, line.find('\t', 3) - 3)) << line; // same position
    struct Case {
        const char* driver;
        const char* algo;
    } cases[] = {{"-t 8", ""}, {"-t 8", "--phmm_chunk_size 1"}, {"-t 8", "--phmm_chunk_size 333"},
                 {"-t 8", "--phmm_chunk_size 1000"}, {"-t 8", "--phmm_chunk_size 0"}};
    // Eight threads with chunk sizes from 1 to 1000, and also 0 and the default. Each listing has
    // to equal the first byte for byte, so the order of lines may not depend on which thread ends
    // first.
    for (const Case& c : cases) {
        const Shell r = trace(c.driver, c.algo, in("tn.txt"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::readFile(in("tn.txt")), expected) << c.driver << " " << c.algo;
    }
    // Neither a VCF nor a temporary file comes out of these runs, just the two listings.
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"t1.txt", "tn.txt"}));
}

TEST_F(OstrelDriver, TraceRefusals)
{
    // The SV detector is on by default, so leaving out --disable_detector sv is enough to bring on
    // the refusal.
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--trace_regions t.txt out.vcf.gz", "Ostrel: --trace_regions needs --disable_detector sv"},
    };
    for (const Case& c : cases) {
        const Shell r = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH +
                           " -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR"
                           " --normal_sample NORMAL " + c.args + " 2>&1");
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        // Neither the listing nor the VCF may exist, not even empty: the refusal has to come
        // before any output is opened.
        EXPECT_EQ(extraFiles(), std::set<std::string>{}) << c.args;
    }
}

// The area rows and the debug BAM of the small-variant road: the same at
// one and eight threads, and consistent with the listing (one row per
// called region, its read count, ZH/ZR windows, MAPQ at most 254).
TEST_F(OstrelDriver, AreaRowsAndDebugBamInTraceMode)
{
    // tag is both the thread count and part of the file names, so "8" runs with -t 8 and writes
    // a8.tsv, h8.bam and t8.txt. The two runs therefore do not overwrite each other.
    auto trace = [&](const std::string& tag) {
        return sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " -t " + tag +
                  " -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL"
                  " --disable_detector sv --ann_entropy --area_info a" + tag + ".tsv --bam_output h" + tag +
                  ".bam --trace_regions t" + tag + ".txt 2>&1");
    };
    for (const char* tag : {"1", "8"}) {
        const Shell r = trace(tag);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(sh("samtools quickcheck " + q(in(std::string("h") + tag + ".bam"))).status, 0) << tag;
        // The script compares the listing with the area table and the BAM and reports through its
        // exit status; its output is shown when it fails.
        const Shell check = sh("/usr/bin/python3 " +
                               q(std::string(PEL_SOURCE_DIR) + "/bench/onco/ostrel_byproducts_check.py") + " " +
                               q(in(std::string("t") + tag + ".txt")) + " " + q(in(std::string("a") + tag + ".tsv")) +
                               " " + q(in("ref.fa.fai")) + " --bam " + q(in(std::string("h") + tag + ".bam")) + " 2>&1");
        EXPECT_EQ(check.status, 0) << check.out;
        // An empty area table could agree with the listing without proving anything, so zero rows
        // count as a failure.
        EXPECT_EQ(check.out.find("area: 0 rows"), std::string::npos) << check.out;
    }
    EXPECT_EQ(testutil::readFile(in("a1.tsv")), testutil::readFile(in("a8.tsv")));
    // samtools view without -h leaves out the header, so the comparison covers the alignment
    // records and their order.
    EXPECT_EQ(sh("samtools view " + q(in("h1.bam"))).out, sh("samtools view " + q(in("h8.bam"))).out);
}

TEST_F(OstrelDriver, MapperCommandBuildsNoShellText)
{
    // A reference path a shell would cut at the blank and the ";".
    const std::string odd = in("r ;touch pwned");
    // The name is one folder as long as it is passed on as a single argument. Split by a shell, it
    // would end at the semicolon and run touch pwned.
    fs::create_directory(odd);
    fs::copy_file(in("ref.fa"), odd + "/ref.fa");
    fs::copy_file(in("ref.fa.fai"), odd + "/ref.fa.fai");
    // The path is quoted for the shell this test uses, so the blank and the semicolon reach the
    // driver intact. ostrel() is called directly because run() fixes the reference to ref.fa.
    const Shell r = ostrel("-r " + q(odd + "/ref.fa") + " -i tumor.bam -i normal.bam", "--sv_map_cmd /bin/false",
                           in("out.vcf.gz"));
    // The driver runs in the test folder, so a stray touch would leave its file there; the next
    // line looks in the odd folder as well.
    EXPECT_FALSE(fs::exists(in("pwned"))) << r.out;
    EXPECT_FALSE(fs::exists(odd + "/pwned"));
    // The mapper ran, failed, and so did the run.
    EXPECT_NE(r.status, 0);
    // /bin/false always exits with 1. The message shows that the mapper was really started, so the
    // checks above were not passed by a run that stopped earlier.
    EXPECT_NE(r.out.find("the mapper /bin/false exited with status 1"), std::string::npos) << r.out;
    // It failed after the evidence files were written and indexed: neither
    // they nor their indexes stay behind.
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"r ;touch pwned"}));
}

} // namespace

namespace {

// Needs no simulated pair, so it is a plain test with two one-record files of its own: a.vcf at
// position 100 and b.vcf at position 50.
TEST(OstrelMergeMode, PiecesOutOfOrderRefused)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip/tabix";
    testutil::TempDir dir("pel_ostrel_pieces");
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& [name, pos] : {std::pair{"a.vcf", 100}, {"b.vcf", 50}}) {
        testutil::writeFile(dir.file(name), head + "c1\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t.\n");
        // The merge reads bgzipped, indexed pieces, so both tools have to succeed before it is
        // worth trying.
        ASSERT_EQ(sh("cd " + q(dir.path()) + " && bgzip -f " + name + " && tabix -p vcf " + name + ".gz").status, 0);
    }
    // An output that already exists has to survive the refused merge, which must not leave an
    // index next to it either.
    testutil::writeFile(dir.file("out.vcf.gz"), "earlier");
    const Shell bad = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH +
                         " --algo Ostrel --merge out.vcf.gz a.vcf.gz b.vcf.gz 2>&1");
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_EQ(testutil::readFile(dir.file("out.vcf.gz")), "earlier");
    EXPECT_FALSE(fs::exists(dir.file("out.vcf.gz.tbi")));
    // The same two pieces in the order of their positions. This merge succeeds and replaces the
    // earlier text in out.vcf.gz.
    const Shell good = sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH +
                          " --algo Ostrel --merge out.vcf.gz b.vcf.gz a.vcf.gz 2>&1");
    ASSERT_EQ(good.status, 0) << good.out;
    // tr turns each newline into a blank, so the two positions come out on one line with a blank
    // at the end.
    EXPECT_EQ(sh("zcat " + q(dir.file("out.vcf.gz")) + " | grep -v '^#' | cut -f2 | tr '\\n' ' '").out, "50 100 ");
    EXPECT_NE(good.out.find("output file size: "), std::string::npos);
}

} // namespace
