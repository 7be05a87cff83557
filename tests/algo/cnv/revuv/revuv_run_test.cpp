// REvuv through the driver: the construction and set-up messages in order,
// the het-site counts against hand-placed reads (limits of the qualities,
// clips, insertions and deletions, other samples, positions outside the
// targets, a tumour below the read minimum), the same het and result files
// at any thread count and window size, the het files against an
// independent count (bench/cnv/het_count.py), the run from a tumour het
// file, and the refusals (message, non-zero exit, no het or result file
// left).
//
// Data: a random two-contig reference, a hand-made tangent-normal table and
// calls file, and SAM records written below, made into BAMs with samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

const uint32_t kC1 = 4000, kC2 = 3000;

std::string gReference[2];

char refAt(int contig, uint32_t pos) { return gReference[contig][pos]; }
char altOf(char base) { return base == 'A' ? 'G' : base == 'G' ? 'A' : base == 'C' ? 'T' : 'C'; }

struct SamRead {
    std::string rg;
    int contig = 0;
    uint32_t pos = 0;  // 0-based
    std::string cigar;
    std::string seq;
    std::string qual;  // phred + 33
    int mapq = 60;
};

// A read of reference bases over [pos, pos + len), with the given bases
// changed and base qualities 30 but where given.
SamRead plain(const char* rg, int contig, uint32_t pos, uint32_t len, const std::map<uint32_t, char>& bases = {},
              const std::map<uint32_t, int>& quals = {}, int mapq = 60)
{
    SamRead r{rg, contig, pos, std::to_string(len) + "M", "", "", mapq};
    for (uint32_t p = pos; p < pos + len; ++p) {
        const auto b = bases.find(p);
        r.seq += b == bases.end() ? refAt(contig, p) : b->second;
        const auto qv = quals.find(p);
        r.qual += char((qv == quals.end() ? 30 : qv->second) + 33);
    }
    return r;
}

std::string samText(const std::vector<SamRead>& reads)
{
    std::string s = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kC1) + "\n@SQ\tSN:c2\tLN:" +
                    std::to_string(kC2) + "\n@RG\tID:n\tSM:NORMAL\n@RG\tID:t\tSM:TUMOUR\n@RG\tID:o\tSM:OTHER\n";
    int n = 0;
    for (const SamRead& r : reads)
        s += 'r' + std::to_string(n++) + "\t0\t" + (r.contig ? "c2" : "c1") + "\t" + std::to_string(r.pos + 1) + "\t" +
             std::to_string(r.mapq) + "\t" + r.cigar + "\t*\t0\t0\t" + r.seq + "\t" + r.qual + "\tRG:Z:" + r.rg + "\n";
    return s;
}

// Target c1 [1000, 1040): P1 1005 and P5 1025 heterozygous in the normal;
// P2 1010 19 + 1, P3 1015 one allele, P4 1020 seven and seven counted.
const uint32_t P1 = 1005, P2 = 1010, P3 = 1015, P4 = 1020, P5 = 1025;

std::vector<SamRead> handReads()
{
    std::vector<SamRead> reads;
    const char a1 = altOf(refAt(0, P1)), a2 = altOf(refAt(0, P2)), a4 = altOf(refAt(0, P4)), a5 = altOf(refAt(0, P5));
    for (int i = 0; i < 20; ++i) {
        std::map<uint32_t, char> b;
        std::map<uint32_t, int> qv;
        if (i >= 10) b[P1] = a1;
        if (i == 0) qv[P1] = 20;  // at the base quality limit: counted
        if (i == 0) b[P2] = a2;
        if (i >= 7) b[P4] = a4;
        if (i >= 14) qv[P4] = 19;  // below it: not counted
        if (i >= 10) b[P5] = a5;
        reads.push_back(plain("n", 0, 995, 50, b, qv, i == 19 ? 30 : 60));
    }
    // Not counted at P1: another sample, mapping quality 29, a soft clip
    // and a deletion over it.
    for (int i = 0; i < 5; ++i) reads.push_back(plain("o", 0, 1000, 20, {{P1, a1}}));
    for (int i = 0; i < 3; ++i) reads.push_back(plain("n", 0, 1000, 20, {{P1, a1}}, {}, 29));
    SamRead clip = plain("n", 0, 1001, 13, {{P1, a1}});
    clip.pos = 1006;
    clip.cigar = "5S8M";
    reads.push_back(clip);
    SamRead del = plain("n", 0, 1000, 16);
    del.seq.erase(5, 1);
    del.qual.erase(5, 1);
    del.cigar = "5M1D10M";
    reads.push_back(del);
    // Inserted bases (the alternate letter) just before P1: P1 itself
    // counts once, as reference.
    SamRead ins = plain("n", 0, 1000, 10);
    ins.seq.insert(5, 2, a1);
    ins.qual.insert(5, "??");
    ins.cigar = "5M2I5M";
    reads.push_back(ins);
    // The tumour: 12 + 8 at P1, only 10 reads at P5.
    for (int i = 0; i < 20; ++i) reads.push_back(plain("t", 0, 995, 25, i >= 12 ? std::map<uint32_t, char>{{P1, a1}}
                                                                                : std::map<uint32_t, char>{}));
    for (int i = 0; i < 10; ++i)
        reads.push_back(plain("t", 0, 1021, 20, i >= 5 ? std::map<uint32_t, char>{{P5, a5}} : std::map<uint32_t, char>{}));
    // A heterozygous normal position outside every target.
    for (int i = 0; i < 20; ++i)
        reads.push_back(plain("n", 0, 1041, 20, i % 2 ? std::map<uint32_t, char>{{1050, altOf(refAt(0, 1050))}}
                                                      : std::map<uint32_t, char>{}));
    return reads;
}

// Reads of both samples every 2 bases with alternate letters at every
// 29th position (about half the reads), random qualities from 15 and one
// read in six of mapping quality 25.
std::vector<SamRead> randomReads()
{
    std::vector<SamRead> reads;
    uint32_t x = 99;
    auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 16; };
    for (int contig = 0; contig < 2; ++contig) {
        const uint32_t length = contig ? kC2 : kC1;
        for (uint32_t pos = 3; pos + 120 < length; pos += 2) {
            for (const char* rg : {"n", "t", "o"}) {
                if (*rg == 'o' && next() % 4) continue;
                const uint32_t len = 60 + next() % 41;
                std::map<uint32_t, char> b;
                std::map<uint32_t, int> qv;
                for (uint32_t p = pos; p < pos + len; ++p) {
                    if (p % 29 == 0 && next() % 2) b[p] = altOf(refAt(contig, p));
                    if (p % 41 == 0 && next() % 3 == 0) b[p] = 'N';
                    qv[p] = 15 + int(next() % 26);
                }
                reads.push_back(plain(rg, contig, pos, len, b, qv, next() % 6 ? 60 : 25));
            }
        }
    }
    return reads;
}

const std::string kTable = "contig\tstart\tstop\tname\tTUMOUR\n"
                           "c1\t101\t200\tA\t0.1\nc1\t301\t400\tB\t0.2\nc2\t101\t200\tC\t-0.1\nc2\t301\t400\tD\t0\n";
const std::string kCalls = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                           "TUMOUR\tc1\t101\t400\t2\t1.1\t0\nTUMOUR\tc2\t101\t400\t2\t0.9\t0\n";
const std::string kTargets = "c1\t1000\t1040\nc1\t2000\t2600\nc1\t3300\t3900\nc2\t500\t1500\nc2\t2900\t2990\n";

class RevuvRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_revuv_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        std::string fa;
        uint32_t x = 11;
        for (int contig = 0; contig < 2; ++contig) {
            fa += contig ? ">c2\n" : ">c1\n";
            gReference[contig].clear();
            const uint32_t n = contig ? kC2 : kC1;
            for (uint32_t i = 0; i < n; ++i) {
                x = x * 1664525u + 1013904223u;
                gReference[contig] += "ACGT"[x >> 30];
                fa += "ACGT"[x >> 30];
                if (i % 60 == 59 || i + 1 == n) fa += '\n';
            }
        }
        testutil::writeFile(dir_ + "/ref.fa", fa);
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        for (const auto& [name, reads] : {std::pair{"hand", handReads()}, std::pair{"random", randomReads()}}) {
            const std::string s = dir_ + "/" + name + ".sam";
            testutil::writeFile(s, samText(reads));
            sh(std::string("samtools sort -o ") + q(dir_ + "/" + name + ".bam") + " " + q(s) +
               " 2>/dev/null && samtools index " + q(dir_ + "/" + name + ".bam"));
        }
        testutil::writeFile(dir_ + "/tn.tsv", kTable);
        testutil::writeFile(dir_ + "/calls.txt", kCalls);
        testutil::writeFile(dir_ + "/targets.bed", kTargets);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // Standard error and exit status of a driver run in the work folder.
    Shell driver(const std::string& args) const
    {
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    std::string path(const std::string& name) const { return q(dir_ + "/" + name); }
    // Reference, interval list and the two inputs of the algo.
    std::string run(const std::string& bam, const std::string& extra = "", const std::string& out = "out") const
    {
        return " -r " + path("ref.fa") + (bam.empty() ? "" : " -i " + path(bam + ".bam")) + " --interval " +
               path("targets.bed") + " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " +
               path("tn.tsv") + " --cnv " + path("calls.txt") + " " + extra + " " + out;
    }
    std::string het(const std::string& name) const { return testutil::readFile(work_ + "/" + name); }
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string dir_;
    std::string work_;
};

std::string RevuvRun::dir_;

const char* const kHeader = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";

TEST_F(RevuvRun, HandPlacedReads)
{
    const Shell r = driver("-t 2" + run("hand"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(het("out_normal.het"), std::string(kHeader) + "c1\t1006\t11\t10\nc1\t1026\t10\t10\n");
    EXPECT_EQ(het("out_tumor.het"), "c1\t1006\t12\t8\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"out.af.param", "out.cr.param", "out.seg", "out_normal.het",
                                                   "out_tumor.het"}));
    // A line per model phase without --debug.
    for (const char* line : {"REvuv: segmenting the allele fractions of 1 tumor sites.\n",
                             "REvuv: joining 1 SNP segments with 2 copy-number segments.\n",
                             "REvuv: fitting the joint model on ", "REvuv: writing "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("Performing SNP segmentation."), std::string::npos) << r.out;

    // Two windows of one shard cut the target between P1 and P5 (and two
    // shards cut it between P2 and P3): the same sites.
    for (const char* cut : {"--traverse_param 2000/1008", "--traverse_param 1012/1012"}) {
        const Shell w = driver(std::string("-t 2 ") + cut + run("hand", "", "cut"));
        EXPECT_EQ(w.status, 0) << w.out;
        EXPECT_EQ(het("cut_normal.het"), het("out_normal.het")) << cut;
        EXPECT_EQ(het("cut_tumor.het"), het("out_tumor.het")) << cut;
    }

    // A lower read minimum takes P4 (7 + 7) and the tumour at P5 (5 + 5);
    // mapping quality 29 counts with a limit of 29.
    const Shell low = driver("-t 2" + run("hand", "--min_raw_reads 10 --min_map_qual 29", "low"));
    EXPECT_EQ(low.status, 0) << low.out;
    EXPECT_EQ(het("low_normal.het"), std::string(kHeader) + "c1\t1006\t11\t13\nc1\t1021\t7\t7\nc1\t1026\t10\t10\n");
    EXPECT_EQ(het("low_tumor.het"), "c1\t1006\t12\t8\nc1\t1026\t5\t5\n");
}

TEST_F(RevuvRun, NoTumourSite)
{
    // Only P5's target: the normal site stays, the tumour has too few reads.
    testutil::writeFile(work_ + "/p5.bed", "c1\t1024\t1027\n");
    const Shell r = driver("-r " + path("ref.fa") + " -i " + path("hand.bam") + " --interval p5.bed --algo REvuv " +
                           "--tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " + path("tn.tsv") + " --cnv " +
                           path("calls.txt") + " out");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("REvuv: no heterozygous site of the tumor sample: nothing to model."), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(work_ + "/out.seg"));
    EXPECT_EQ(het("out_normal.het"), std::string(kHeader) + "c1\t1026\t10\t10\n");
    EXPECT_EQ(het("out_tumor.het"), "");
}

TEST_F(RevuvRun, SameFilesAtAnyThreadCountAndWindow)
{
    std::string normal, tumor, results;
    for (const char* args : {"-t 1", "-t 8", "-t 8 --traverse_param 1000/7", "-t 3 --traverse_param 1000/13",
                             "-t 4 --traverse_param 2000/100", "-t 2 --traverse_param 500/37",
                             "-t 8 --traverse_param 3000/1000", "-t 5 --traverse_param 250/250",
                             "-t 8 --traverse_param 10000/999", "-t 6 --traverse_param 777/5",
                             "-t 1 --traverse_param 4000/4000", "-t 8 --traverse_param 123/1",
                             "-t 2 --traverse_param 1001/1000", "-t 7 --traverse_param 64/3"}) {
        const Shell r = driver(std::string(args) + run("random"));
        ASSERT_EQ(r.status, 0) << args << r.out;
        if (normal.empty()) {
            normal = het("out_normal.het");
            tumor = het("out_tumor.het");
            results = het("out.seg") + het("out.af.param") + het("out.cr.param");
            EXPECT_GT(std::count(results.begin(), results.end(), '\n'), 8) << results;
            // Enough sites on both contigs to make the comparison count.
            EXPECT_GT(std::count(normal.begin(), normal.end(), '\n'), 40) << normal;
            EXPECT_NE(normal.find("c2\t"), std::string::npos);
            EXPECT_GT(std::count(tumor.begin(), tumor.end(), '\n'), 20) << tumor;
        } else {
            EXPECT_EQ(het("out_normal.het"), normal) << args;
            EXPECT_EQ(het("out_tumor.het"), tumor) << args;
            EXPECT_EQ(het("out.seg") + het("out.af.param") + het("out.cr.param"), results) << args;
        }
    }
    // The independent count of the bench, when Debian's pysam and scipy are there.
    const Shell py = sh("/usr/bin/python3 -c 'import pysam, scipy' 2>/dev/null");
    if (py.status != 0) GTEST_SKIP() << "no pysam or scipy for /usr/bin/python3";
    const Shell r = sh("cd " + q(work_) + " && /usr/bin/python3 " + q(std::string(PEL_SOURCE_DIR) + "/bench/cnv/het_count.py") +
                       " " + path("ref.fa") + " " + path("targets.bed") + " TUMOUR NORMAL py " + path("random.bam"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(het("py_normal.het"), normal);
    EXPECT_EQ(het("py_tumor.het"), tumor);
}

TEST_F(RevuvRun, RunFromTheTumourHetFile)
{
    ASSERT_EQ(driver("-t 4" + run("random")).status, 0);
    const std::string normal = het("out_normal.het"), tumor = het("out_tumor.het");
    // No reads: the sites come from the file; no het file is written, and
    // the model sees the same sites.
    const Shell r = driver(run("", "--tumor_het out_tumor.het", "again"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"again.af.param", "again.cr.param", "again.seg", "out.af.param",
                                                   "out.cr.param", "out.seg", "out_normal.het", "out_tumor.het"}));
    EXPECT_EQ(het("out_normal.het"), normal);
    EXPECT_EQ(het("out_tumor.het"), tumor);
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        EXPECT_EQ(het(std::string("again") + suffix), het(std::string("out") + suffix)) << suffix;
    // A file of sites without reads only: nothing to model.
    testutil::writeFile(work_ + "/empty.het", "c1\t5\t0\t0\n");
    const Shell e = driver(run("", "--tumor_het empty.het", "again"));
    EXPECT_NE(e.out.find("Warning: 1 sites of pileup file empty.het have no reads and are left out."),
              std::string::npos)
        << e.out;
    EXPECT_NE(e.out.find("REvuv: no heterozygous site of the tumor sample: nothing to model."), std::string::npos);
}

TEST_F(RevuvRun, ResultFilesTogetherOrNotAtAll)
{
    // A folder in the way of the last result file: none of the three
    // appears; the het files, written before the model, stay.
    fs::create_directory(work_ + "/out.cr.param");
    const Shell r = driver("-t 2" + run("hand"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Failed to open file out.cr.param"), std::string::npos) << r.out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"out.cr.param", "out_normal.het", "out_tumor.het"}));
    EXPECT_TRUE(fs::is_directory(work_ + "/out.cr.param"));
}

TEST_F(RevuvRun, JointSegmentsTheSameEverywhere)
{
    // The debug listing of the joint segments after small-segment merging.
    auto joint = [](const std::string& out) {
        const size_t from = out.find("After merging small segments:");
        const size_t to = out.find("Number of segments after initial merging:");
        return from == std::string::npos || to == std::string::npos ? std::string() : out.substr(from, to - from);
    };
    const Shell first = driver("-t 1" + run("random", "--debug 1"));
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string want = joint(first.out);
    ASSERT_NE(want, "") << first.out;
    EXPECT_NE(first.out.find("Merged segments:1: c1 "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Merged segments after removing spurious middles:1: c1 "), std::string::npos);
    EXPECT_NE(first.out.find("Merging SNP and CNV segments.\n"), std::string::npos);
    EXPECT_NE(first.out.find("Starts merging neighboring similar segments.\n"), std::string::npos);
    EXPECT_NE(first.out.find("Iteration 1: before merging: "), std::string::npos);
    EXPECT_NE(first.out.find("Performing final model fitting.\n"), std::string::npos);
    for (const char* args : {"-t 1", "-t 8", "-t 8 --traverse_param 1000/7", "-t 3 --traverse_param 500/37"}) {
        const Shell r = driver(std::string(args) + run("random", "--debug 1", "again"));
        EXPECT_EQ(joint(r.out), want) << args;
    }
    const Shell fromHet = driver(run("", "--debug 1 --tumor_het out_tumor.het", "again"));
    EXPECT_EQ(joint(fromHet.out), want);
}

TEST_F(RevuvRun, InputsThatDoNotFitLeaveNothing)
{
    const std::string head = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string c1 = "TUMOUR\tc1\t101\t400\t2\t1.1\t0\n", c2 = "TUMOUR\tc2\t101\t400\t2\t0.9\t0\n";
    testutil::writeFile(work_ + "/cut.txt", head + c1);
    testutil::writeFile(work_ + "/swapped.txt", head + c2 + c1);
    testutil::writeFile(work_ + "/extra.txt", head + c1 + c2 + "TUMOUR\tc2\t401\t500\t1\t1\t0\n");
    testutil::writeFile(work_ + "/count.het", "c1\t1006\t12\t8\nc1\t1026\tx\t10\n");
    testutil::writeFile(work_ + "/out.seg", "old\n");
    const std::string locus = "Interval list contig/start/end locus does not match those in the CNV result file. ";
    struct Case {
        std::string calls, reads, het, message;
    };
    const std::string bam = " -i " + path("hand.bam");
    const std::vector<Case> cases = {
        {"cut.txt", bam, "", locus + "cut.txt has rows for 2 of the run's 4 targets; target 3, c2:101-200, is in no row."},
        {"swapped.txt", bam, "",
         locus + "swapped.txt line 2: the row c2:101-400 of 2 targets, where the run's targets 1 to 2 span c1:101-400."},
        {"extra.txt", bam, "",
         locus + "extra.txt line 4: the row c2:401-500 of 1 targets, where the run has 0 targets left."},
        {path("calls.txt"), "", " --tumor_het count.het",
         "Invalid count 'x' in pileup file count.het at line 2: not a whole number from 0 to 2147483647."},
    };
    const std::vector<std::string> before = listing();
    for (const Case& c : cases) {
        const Shell r = driver(" -r " + path("ref.fa") + c.reads + " --interval " + path("targets.bed") +
                               " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " +
                               path("tn.tsv") + " --cnv " + c.calls + c.het + " out");
        EXPECT_NE(r.status, 0) << c.calls;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.calls << "\n" << r.out;
        EXPECT_EQ(listing(), before) << c.calls;
        EXPECT_EQ(het("out.seg"), "old\n");
    }
}

TEST_F(RevuvRun, OptionAndSetUpMessages)
{
    const std::string tn = path("tn.tsv"), calls = path("calls.txt"), ref = " -r " + path("ref.fa");
    const std::string in = ref + " -i " + path("hand.bam") + " --interval " + path("targets.bed");
    const std::string base = in + " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL";
    const std::string full = base + " --tan_normal " + tn + " --cnv " + calls;
    testutil::writeFile(work_ + "/other_sample.txt",
                        "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                        "OTHER\tc1\t101\t400\t2\t1.1\t0\nOTHER\tc2\t101\t400\t2\t0.9\t0\n");
    testutil::writeFile(work_ + "/other_targets.txt",
                        "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                        "TUMOUR\tc1\t101\t400\t2\t1.1\t0\nTUMOUR\tc2\t111\t400\t2\t0.9\t0\n");
    testutil::writeFile(work_ + "/normal_only.tsv", "contig\tstart\tstop\tname\tNORMAL\nc1\t101\t200\tA\t0.1\n");
    // A log ratio of any sign, but a number.
    std::string nanRatio = kTable;
    nanRatio.replace(nanRatio.find("\tB\t0.2"), 6, "\tB\tnan");
    testutil::writeFile(work_ + "/nan_ratio.tsv", nanRatio);
    testutil::writeFile(work_ + "/wrong_names.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:4000\n@SQ\tSN:c2\tLN:3000\n"
                                                    "@RG\tID:x\tSM:TUMOUR\n");
    sh("cd " + q(work_) + " && samtools view -b -o tumour_only.bam wrong_names.sam && samtools index tumour_only.bam");
    const std::string tumourOnly = ref + " -i tumour_only.bam --interval " + path("targets.bed") +
                                   " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " + tn +
                                   " --cnv " + calls;
    struct Case {
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Construction, in its order.
        {full + " --bogus out", "REvuv: invalid option"},
        {full + " --max_snp_iter 0 --bogus out", "Maximum SNP segmentation iteration has to be positive."},
        {full + " --min_snp_width 1 out", "Minimum SNP segmentation width has to be between 2 and 5."},
        {full + " --min_snp_width 6 out", "Minimum SNP segmentation width has to be between 2 and 5."},
        {full + " --pThresh 1.5 out", "pThresh should be between 0 and 1."},
        {full + " --pThresh -0.01 out", "pThresh should be between 0 and 1."},
        {full + " --pThresh 0.05x out", "REvuv: Invalid pThresh value '0.05x': not a finite number."},
        {full + " --pThresh nan out", "REvuv: Invalid pThresh value 'nan': not a finite number."},
        {full + " --copyratio_thresh inf out", "REvuv: Invalid copyratio_thresh value 'inf': not a finite number >= 0."},
        {full + " --copyratio_thresh -0.5 out", "REvuv: Invalid copyratio_thresh value '-0.5': not a finite number >= 0."},
        {full + " --allelefraction_thresh -1 out",
         "REvuv: Invalid allelefraction_thresh value '-1': not a finite number >= 0."},
        {full + " --allelefraction_thresh 2x out",
         "REvuv: Invalid allelefraction_thresh value '2x': not a finite number >= 0."},
        {full + " --min_map_qual 256 out", "REvuv: Invalid min_map_qual value '256': not an integer in [0, 255]."},
        {full + " --min_base_qual -1 out", "REvuv: Invalid min_base_qual value '-1': not an integer in [0, 2147483647]."},
        {full + " --min_raw_reads 15x out", "REvuv: Invalid min_raw_reads value '15x': not an integer in [0, 2147483647]."},
        {full + " --debug one out", "REvuv: Invalid debug value 'one': not an integer in [0, 2147483647]."},
        {base + " --tan_normal missing.tsv --cnv " + calls + " out", "Failed to load tangent normal input file."},
        {base + " --tan_normal nan_ratio.tsv --cnv " + calls + " out",
         "nan_ratio.tsv: line 3: invalid log ratio \"nan\": not a finite number\nFailed to load tangent normal input file."},
        {full, "REvuv: missing output file"},
        {full + " a b", "REvuv: extra argument after output"},
        {" -i " + path("hand.bam") + " --interval " + path("targets.bed") +
             " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " + tn + " --cnv " + calls + " out",
         "REvuv: missing reference"},
        {ref + " -i " + path("hand.bam") + " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " +
             tn + " --cnv " + calls + " out",
         "REvuv: missing interval list or bed file."},
        {in + " --algo REvuv --tumor_sample TUMOUR --tan_normal " + tn + " --cnv " + calls + " out",
         "REvuv: required to specify tumor and normal sample name."},
        {in + " --algo REvuv --tumor_sample NORMAL --normal_sample NORMAL --tan_normal " + tn + " --cnv " + calls +
             " out",
         "REvuv: tumor and normal sample names must differ."},
        {base + " --cnv " + calls + " out", "REvuv: missing tangent normal input file"},
        {base + " --tan_normal " + tn + " out", "REvuv: missing CNV variant call input file"},
        {full + " --num_copyratio_samples 50 --num_copyratio_burnin 50 out",
         "REvuv: num_copyratio_samples 50 leaves no sample after num_copyratio_burnin 50."},
        {full + " --num_allelefraction_samples 1 --num_allelefraction_burnin 0 out",
         "REvuv: num_allelefraction_samples 1 leaves no sample after num_allelefraction_burnin 0."},
        // Set-up, in its order.
        {" --shard c1:1-2000" + full + " out", "Algo REvuv does not support"},
        {base + " --tan_normal normal_only.tsv --cnv " + calls + " out",
         "REvuv: Tumor sample is not found in the tangent norm input file."},
        {base + " --tan_normal " + tn + " --cnv missing.txt out", "Failed to load CNV variant call input file."},
        {base + " --tan_normal " + tn + " --cnv other_sample.txt out",
         "Sample name of the CNV result file does not match."},
        {base + " --tan_normal " + tn + " --cnv other_targets.txt out",
         "Interval list contig/start/end locus does not match those in the CNV result file."},
        {ref + " --interval " + path("targets.bed") +
             " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " + tn + " --cnv " + calls +
             " out",
         "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
        {ref + " --interval " + path("targets.bed") +
             " --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL --tan_normal " + tn + " --cnv " + calls +
             " --tumor_het missing.het out",
         "Failed to open tumor pileup file."},
        {full.substr(0, full.find(" --algo")) + " --algo REvuv --tumor_sample TUMOUR2 --normal_sample NORMAL" +
             " --tan_normal " + tn + " --cnv " + calls + " out",
         "REvuv: Tumor sample is not found in the tangent norm input file."},
        {tumourOnly + " out", "Normal sample not found in the input BAM file."},
        {full + " /no/such/folder/out", "Failed to create normal pileup output file /no/such/folder/out_normal.het"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        for (const std::string& name : listing())
            EXPECT_EQ(name.find(".het"), std::string::npos) << c.args << ": " << name;
    }
    // The tumour sample missing from the reads (the table names it).
    testutil::writeFile(work_ + "/t2.tsv", "contig\tstart\tstop\tname\tTUMOUR\tOTHER2\n"
                                           "c1\t101\t200\tA\t0.1\t1\nc1\t301\t400\tB\t0.2\t1\n"
                                           "c2\t101\t200\tC\t-0.1\t1\nc2\t301\t400\tD\t0\t1\n");
    testutil::writeFile(work_ + "/c2.txt", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                           "OTHER2\tc1\t101\t400\t2\t1.1\t0\nOTHER2\tc2\t101\t400\t2\t0.9\t0\n");
    const Shell missing = driver(in + " --algo REvuv --tumor_sample OTHER2 --normal_sample NORMAL --tan_normal t2.tsv "
                                      "--cnv c2.txt out");
    EXPECT_NE(missing.out.find("Tumor sample not found in the input BAM file."), std::string::npos) << missing.out;

    // Values at the ends of their ranges pass construction and set-up
    // (with some of them no tumour site is left).
    for (const char* ok : {"--max_snp_iter 1", "--min_snp_width 2", "--min_snp_width 5", "--pThresh 0", "--pThresh 1",
                           "--min_map_qual 255 --min_base_qual 0 --min_raw_reads 0",
                           "--num_copyratio_samples 2 --num_copyratio_burnin 0 --no_merge_neutral",
                           "--segment_merging_iter 0 --resample_after_iterations 0 --debug 1"}) {
        const Shell r = driver(full + " " + ok + " okout");
        EXPECT_TRUE(r.status == 0 ||
                    r.out.find("REvuv: no heterozygous site of the tumor sample") != std::string::npos)
            << ok << "\n" << r.out;
    }
    const Shell dbg = driver(full + " --debug 1 okout");
    for (const char* line : {"cmdline = ", "tumor_sample = TUMOUR.\n", "normal_sample = NORMAL.\n"})
        EXPECT_NE(dbg.out.find(line), std::string::npos) << line << dbg.out;
}

} // namespace
