// The edit counters and the repeat statistics through the driver: golden
// outputs of hand-made fixtures, the same output at any thread count and
// shard size, the round trip through bcftools and tabix, and the refusals
// (message, exit status, no output left, an existing file untouched).
//
// Data: tests/algo/demo/data (see its README), made into BAMs with samtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/demo/data/";

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

// The data lines of a VCF text (plain or through bgzip -dc).
std::string vcfBody(const std::string& path)
{
    const Shell r = sh("bgzip -dc " + q(path) + " | grep -v '^##'");
    return r.out;
}

class DemoRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_demo_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        fs::copy_file(kData + "edit_ref.fa", dir_ + "/ref.fa");
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        fs::copy_file(kData + "repeat_ref.fa", dir_ + "/repeat_ref.fa");
        sh("samtools faidx " + q(dir_ + "/repeat_ref.fa"));
        for (const char* f : {"edit_allele", "edit_target", "repeat_reads"}) {
            const std::string bam = dir_ + "/" + f + ".bam";
            sh("samtools sort -o " + q(bam) + " " + q(kData + f + ".sam") + " 2>/dev/null && samtools index " + q(bam));
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // Standard error and exit status of a driver run in the work folder.
    Shell driver(const std::string& args) const
    {
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    std::string ref() const { return dir_ + "/ref.fa"; }
    std::string bam(const char* f) const { return dir_ + "/" + f + ".bam"; }

    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::string dir_;
    std::string work_;
};

// ---- EditCounterByAllele ----

TEST_F(DemoRun, AlleleGoldenRecords)
{
    const std::string out = work_ + "/edits.vcf.gz";
    const Shell r = driver("-t 2 -r " + q(ref()) + " -i " + q(bam("edit_allele")) + " --algo EditCounterByAllele " + q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string body = vcfBody(out);
    EXPECT_EQ(body, testutil::readFile(kData + "edit_allele.golden.txt"));
    // The header: no INFO, the four FORMAT keys, the symbolic allele.
    const std::string header = sh("bgzip -dc " + q(out) + " | grep '^##'").out;
    EXPECT_NE(header.find("##ALT=<ID=NON_REF,Description=\"Represents any other possible alt allele\">"),
              std::string::npos);
    EXPECT_NE(header.find("##FORMAT=<ID=ReadHash,Number=A,Type=String,"), std::string::npos);
    EXPECT_EQ(header.find("##INFO"), std::string::npos);
    EXPECT_EQ(header.find("ID=GQ,"), std::string::npos);
    EXPECT_EQ(header.find("ID=PL,"), std::string::npos);

    if (testutil::haveTool("bcftools")) {
        const Shell v = sh("bcftools view " + q(out) + " 2>&1 >/dev/null");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, "");
        const Shell n = sh("bcftools view -H " + q(out) + " | wc -l");
        EXPECT_EQ(std::stoi(n.out), static_cast<int>(std::count(body.begin(), body.end(), '\n')) - 1);
    }
    if (testutil::haveTool("tabix")) {
        const Shell t = sh("tabix " + q(out) + " c1:200-205");
        EXPECT_EQ(t.status, 0);
        EXPECT_NE(t.out.find("c1\t201\t"), std::string::npos) << t.out;
    }
}

TEST_F(DemoRun, AlleleSameAtAnyThreadCountAndWindow)
{
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                             "-t 2 --traverse_param 400/200", "-t 2 --traverse_param 150/9"}) {
        const std::string out = work_ + "/e.vcf.gz";
        const Shell r = driver(std::string(args) + " -r " + q(ref()) + " -i " + q(bam("edit_allele")) +
                               " --algo EditCounterByAllele " + q(out));
        ASSERT_EQ(r.status, 0) << args << r.out;
        const std::string body = vcfBody(out);
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first) << args;
    }
}

// A deep sample around a 30-base deletion: reads that span it, reads whose
// leading clip holds the bases before it (aligned after it) and reads whose
// trailing clip holds the bases after it, plus an insertion and substitutions
// nearby. Returns the SAM text; the reference goes to refPath.
std::string deepDeletionSam(const std::string& refPath)
{
    std::mt19937 rng(20261216);
    const char* acgt = "ACGT";
    std::string ref(3000, 'A');
    for (char& c : ref) c = acgt[rng() % 4];
    testutil::writeFile(refPath, ">d1\n" + ref + "\n");
    // The haplotype: 30 bases deleted at 1500, one inserted after 1400,
    // substitutions at 1450 and 1620.
    const int delAt = 1500, delLen = 30, insAfter = 1400;
    std::string hap = ref.substr(0, insAfter + 1) + "T" + ref.substr(insAfter + 1, delAt - insAfter - 1) +
                      ref.substr(delAt + delLen);
    auto flip = [](char c) { return c == 'A' ? 'C' : 'A'; };
    std::string refSub = ref;
    refSub[1450] = flip(ref[1450]);
    hap[1451] = flip(hap[1451]);               // 1450 on the reference
    hap[1620 - delLen + 1] = flip(hap[1620 - delLen + 1]); // 1620 on the reference
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:d1\tLN:3000\n@RG\tID:g\tSM:S\n";
    const int len = 100;
    int n = 0;
    auto emit = [&](int pos, const std::string& cigar, const std::string& seq) {
        sam += 'r' + std::to_string(n++) + "\t" + std::to_string(rng() % 2 ? 16 : 0) + "\td1\t" + std::to_string(pos + 1) +
               "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g\n";
    };
    for (int start = 1100; start < 1900; start += 3) {
        // Reference reads, with the substitution at 1450 on a few.
        if (start + len <= 3000) emit(start, "100M", (start % 9 == 0 ? refSub : ref).substr(start, len));
        // Haplotype reads, hs = start on the haplotype.
        const int hs = start;
        if (hs + len > int(hap.size())) continue;
        const std::string seq = hap.substr(hs, len);
        const int insHap = insAfter + 1, delHap = delAt + 1; // haplotype index of the insertion, of the deletion's end
        if (hs + len <= insHap || hs > delHap) {
            const int pos = hs > delHap ? hs + delLen - 1 : hs;
            emit(pos, "100M", seq);
            continue;
        }
        if (hs <= insHap && hs + len > insHap + 1 && hs + len <= delHap) {
            const int left = insHap - hs;
            emit(hs, std::to_string(left) + "M1I" + std::to_string(len - left - 1) + "M", seq);
            continue;
        }
        if (hs <= insHap) continue; // the insertion at a read end: left out
        // Across the deletion: deletion in the CIGAR with 12 or more bases on
        // both sides, else a clip of the short side.
        const int left = delHap - hs, right = len - left; // bases before and after the deletion
        const int refPos = hs - 1;                        // reference position of the first base
        if (left >= 12 && right >= 12)
            emit(refPos, std::to_string(left) + "M" + std::to_string(delLen) + "D" + std::to_string(right) + "M", seq);
        else if (left < 12)
            emit(delAt + delLen, std::to_string(left) + "S" + std::to_string(right) + "M", seq);
        else
            emit(refPos, std::to_string(left) + "M" + std::to_string(right) + "S", seq);
    }
    return sam;
}

TEST_F(DemoRun, AlleleClipsAroundALongDeletionDoNotDependOnTheCut)
{
    const std::string sam = deepDeletionSam(work_ + "/deep.fa");
    testutil::writeFile(work_ + "/deep.sam", sam);
    ASSERT_EQ(sh("cd " + q(work_) + " && samtools faidx deep.fa && samtools sort -o deep.bam deep.sam 2>&1 && samtools index deep.bam").status, 0);
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 2 --traverse_param 100000/500", "-t 2 --traverse_param 3000/700",
                             "-t 2 --traverse_param 7777/333", "-t 3 --traverse_param 1000/100",
                             "-t 2 --traverse_param 1501/1", "-t 2 --traverse_param 1530/7",
                             "-t 4 --traverse_param 300/37", "-t 2 --traverse_param 1450/60",
                             "-t 2 --traverse_param 211/211", "-t 8 --traverse_param 97/13",
                             // one shard: its steps look ahead like those of other shards
                             "-t 1 --traverse_param 100000/300"}) {
        const std::string out = work_ + "/e.vcf.gz";
        const Shell r = driver(std::string(args) + " -r deep.fa -i deep.bam --algo EditCounterByAllele " + q(out));
        ASSERT_EQ(r.status, 0) << args << r.out;
        const std::string body = vcfBody(out);
        if (first.empty()) {
            first = body;
            // The clips back the deletion: no <NON_REF> record after it, and
            // its AD counts the reads that span it and the clipped ones.
            EXPECT_EQ(body.find("<NON_REF>"), std::string::npos) << body;
            const size_t at = body.find("d1\t1500\t");
            ASSERT_NE(at, std::string::npos) << body;
            const std::string line = body.substr(at, body.find('\n', at) - at);
            EXPECT_NE(line.find("\t./.:"), std::string::npos) << line;
        } else {
            EXPECT_EQ(body, first) << args;
        }
    }
}

TEST_F(DemoRun, AlleleSampleOrder)
{
    const std::string out = work_ + "/ba.vcf.gz";
    const Shell r = driver("-r " + q(ref()) + " -i " + q(bam("edit_allele")) + " --algo EditCounterByAllele --sample B,A " +
                           q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string body = vcfBody(out);
    EXPECT_EQ(body.substr(0, body.find('\n')), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tB\tA");
    // Sample B's plain read counts for REF at the substitution site.
    const std::string site = sh("bgzip -dc " + q(out) + " | grep -P '^c1\\t201\\t'").out;
    EXPECT_NE(site.find("GT:AD:DP:ReadHash\t./.:1,0,0:1:,\t./.:1,1,1:3:"), std::string::npos) << site;
}

// ---- refusals ----

TEST_F(DemoRun, Refusals)
{
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    const std::string in = " -r " + q(ref()) + " -i " + q(bam("edit_target"));
    const std::string inA = " -r " + q(ref()) + " -i " + q(bam("edit_allele"));
    const std::string bed = " --target_list " + q(kData + "edit_targets.bed");
    struct Case {
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {inA + " --algo EditCounterByAllele --sample A,A keep.txt",
         "EditCounterByAllele: sample name A is already specified\n"},
        {inA + " --algo EditCounterByAllele --sample C keep.txt", "EditCounterByAllele: sample name C is not in input\n"},
        {inA + " --algo EditCounterByAllele --min_base_qual 256 keep.txt", "EditCounterByAllele: invalid min_base_qual 256"},
        {inA + " --algo EditCounterByAllele --min_map_qual 1x keep.txt", "EditCounterByAllele: invalid min_map_qual 1x"},
        {inA + " --algo EditCounterByAllele --bad 1 keep.txt", "EditCounterByAllele: invalid option"},
        {inA + " --algo EditCounterByAllele", "EditCounterByAllele: missing output file"},
        {inA + " --algo EditCounterByAllele a.vcf b.vcf", "EditCounterByAllele: extra argument after output"},
        {" -r " + q(ref()) + " --algo EditCounterByAllele keep.txt", "EditCounterByAllele: Missing bam input"},
        {inA + " --shard c1:1-100 --algo EditCounterByAllele keep.txt",
         "Algo EditCounterByAllele does not support sharded traversal mode"},
        {in + " --algo EditCounterByTarget keep.txt", "EditCounterByTarget: no target list specified"},
        {in + " --algo EditCounterByTarget --target_list nosuch.bed keep.txt",
         "EditCounterByTarget: failed to open target list file nosuch.bed"},
        {in + " --algo EditCounterByTarget --target_list " + q(kData + "edit_regions.list") + " keep.txt",
         "EditCounterByTarget: invalid target list file"},
        {in + " --algo EditCounterByTarget" + bed + " --min_base_qual -1 keep.txt",
         "EditCounterByTarget: invalid min_base_qual -1"},
        {in + " --algo EditCounterByTarget" + bed + " --sample B,B keep.txt",
         "EditCounterByTarget: sample name B is already specified\n"},
        {in + " --algo EditCounterByTarget" + bed + " nodir/out.tsv", "EditCounterByTarget: Failed to open output file nodir/out.tsv"},
        {in + " --algo RepeatStat --max_repeat_count 0 keep.txt", "RepeatStat: invalid max_repeat_count 0"},
        {in + " --algo RepeatStat --max_allele_frac 0.1x keep.txt", "RepeatStat: invalid max_allele_frac 0.1x"},
        {" --algo RepeatStat keep.txt", "RepeatStat: missing bam input"},
        {" --algo RepeatStat --detail nosuch.txt keep.txt", "RepeatStat: Failed open detail file nosuch.txt: No such file"},
        {in + " --shard c1:1-100 --algo RepeatStat keep.txt", "Algo RepeatStat does not support sharded traversal mode"},
        {in + " --algo RepeatStat nodir/rates.txt", "RepeatStat: Failed open output file nodir/rates.txt"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.args;
        EXPECT_EQ(listing(), std::vector<std::string>{"keep.txt"}) << c.args;
    }
}

// ---- EditCounterByTarget ----

TEST_F(DemoRun, TargetGoldenTables)
{
    const std::string whole = "dup\t2\t1\nsplit\t2\t1\nt1\t3\t2\nwhole\t5\t3\n";
    struct Case {
        std::string args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"--target_list " + q(kData + "edit_targets.bed"), whole},
        {"--target_list " + q(kData + "edit_targets.interval_list"), whole},
        {"--target_list " + q(kData + "edit_targets.bed") + " --sample B", "dup\t2\t1\n"},
        // Targets far apart: a window with no target must keep the next one's reads.
        {"--target_list " + q(kData + "edit_targets_apart.bed"), "dup\t2\t1\nsplit\t2\t1\nt1\t3\t2\n"},
        {"--target_list " + q(kData + "edit_targets.bed") + " --min_base_qual 5", "dup\t2\t1\nsplit\t2\t1\nt1\t4\t3\nwhole\t6\t4\n"},
    };
    for (const Case& c : cases) {
        for (const char* t : {"-t 1", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                              "-t 4 --traverse_param 100/30", "-t 2 --traverse_param 37/7",
                              "-t 1 --traverse_param 1000000/100"}) {
            const std::string out = work_ + "/t.tsv";
            const Shell r = driver(std::string(t) + " -r " + q(ref()) + " -i " + q(bam("edit_target")) +
                                   " --algo EditCounterByTarget " + c.args + " " + q(out));
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(testutil::readFile(out), c.want) << t << " " << c.args;
        }
    }
}

TEST_F(DemoRun, TargetSplitByDriverIntervals)
{
    for (const char* t : {"-t 1", "-t 3 --traverse_param 20/7"}) {
        const std::string out = work_ + "/t.tsv";
        const Shell r = driver(std::string(t) + " -r " + q(ref()) + " -i " + q(bam("edit_target")) +
                               " --interval c1:401-430,c1:461-500 --algo EditCounterByTarget --target_list " +
                               q(kData + "edit_targets.bed") + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::readFile(out), "split\t2\t1\nwhole\t2\t1\n") << t;
    }
}

// ---- RepeatStat ----

TEST_F(DemoRun, RepeatCountsAndLocusFilter)
{
    const std::string in = " -r " + q(dir_ + "/repeat_ref.fa") + " -i " + q(bam("repeat_reads"));
    // r1 keeps its A run (21 reads, 1 changed: 21 < 22), r2 drops it (22 is not
    // below 22), r3 drops it (11 is not below 11); r4 keeps the A run, which
    // its reads all span, and drops the AC run at the default fraction.
    const std::string want = "A\t10\t-1\t0\t0\t0\t0\t0\t0\t1\t33\t0\t0\t0\t0\t0\t0\t0\n"
                             "AC\t5\t0\t0\t0\t0\t0\t0\t0\t0\t54\t0\t0\t0\t0\t0\t0\t0\n";
    for (const char* t : {"-t 1", "-t 4 --traverse_param 50/20", "-t 8 --traverse_param 1000000/1000"}) {
        const Shell r = driver(std::string(t) + in + " --algo RepeatStat --detail d.txt rates.txt");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/d.txt"), want) << t;
        EXPECT_EQ(testutil::readFile(work_ + "/rates.txt"), "") << t;
    }
    // At the AC run of r4: a 2-base deletion is one unit, a 3-base deletion
    // nothing, an insertion of 9 units counts as 7 or more and adds 9.
    const Shell r = driver(in + " --interval r4 --algo RepeatStat --max_allele_frac 1 --detail d.txt rates.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/d.txt"),
              "A\t10\t0\t0\t0\t0\t0\t0\t0\t0\t13\t0\t0\t0\t0\t0\t0\t0\n"
              "AC\t5\t8\t0\t0\t0\t0\t0\t0\t1\t10\t0\t0\t0\t0\t0\t0\t1\n");
}

TEST_F(DemoRun, RepeatRatesFromDetail)
{
    // Counts in the detail file's column order: unit, repeat count, net
    // change, deletions of 7+ .. 1 unit, no change, insertions of 1 .. 7+.
    testutil::writeFile(work_ + "/syn.txt", "A\t10\t-200\t0\t0\t0\t0\t0\t5\t500\t100000\t300\t2\t0\t0\t0\t0\t0\n"
                                            "TG\t6\t100\t0\t0\t0\t0\t0\t0\t40\t50000\t140\t0\t0\t0\t0\t0\t0\n"
                                            "AC\t6\t0\t0\t0\t0\t0\t0\t0\t20\t50000\t20\t0\t0\t0\t0\t0\t0\n");
    const Shell r = driver("--algo RepeatStat --detail syn.txt rates.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(testutil::readFile(work_ + "/rates.txt"));
    std::map<std::string, std::string> rateOf;
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        rateOf[line.substr(0, tab)] = line.substr(tab + 1);
    }
    ASSERT_EQ(rateOf.size(), 6u) << testutil::readFile(work_ + "/rates.txt");
    // One class, one rate: A with T; AC with CA, GT and TG (TG and AC pooled).
    EXPECT_EQ(rateOf["T"], rateOf["A"]);
    for (const char* u : {"CA", "GT", "TG"}) EXPECT_EQ(rateOf[u], rateOf["AC"]) << u;
    int n = 0, pIns = 0, pDel = 0;
    ASSERT_EQ(std::sscanf(rateOf["A"].c_str(), "%d\t%d\t%d", &n, &pIns, &pDel), 3);
    EXPECT_EQ(n, 10);
    // 300 one-A insertions and 500 deletions in 100807 reads of 10 A.
    EXPECT_GT(pIns, pDel);
    EXPECT_GE(pDel, 20);
    EXPECT_LE(pIns, 60);
    // Read again, the same detail gives the same table.
    const std::string first = testutil::readFile(work_ + "/rates.txt");
    ASSERT_EQ(driver("--algo RepeatStat --detail syn.txt rates.txt").status, 0);
    EXPECT_EQ(testutil::readFile(work_ + "/rates.txt"), first);
}

TEST_F(DemoRun, RepeatDetailRoundTrip)
{
    const std::string in = " -r " + q(dir_ + "/repeat_ref.fa") + " -i " + q(bam("repeat_reads"));
    ASSERT_EQ(driver("-t 3" + in + " --algo RepeatStat --detail d.txt a.txt").status, 0);
    // Without reads the detail is read, not written: the same table comes out.
    const std::string detail = testutil::readFile(work_ + "/d.txt");
    const Shell r = driver("--algo RepeatStat --detail d.txt b.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/d.txt"), detail);
    EXPECT_EQ(testutil::readFile(work_ + "/b.txt"), testutil::readFile(work_ + "/a.txt"));
    // With only the reference, the run reads no reads either.
    ASSERT_EQ(driver("-r " + q(dir_ + "/repeat_ref.fa") + " --algo RepeatStat --detail d.txt c.txt").status, 0);
    EXPECT_EQ(testutil::readFile(work_ + "/c.txt"), testutil::readFile(work_ + "/a.txt"));
}

} // namespace
