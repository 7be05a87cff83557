// Dedup through the driver on UMI-tagged reads: marking within UMI groups
// when the score file names a UMI tag, consensus reads when it also carries
// error models, the same output at any thread count, and the refusals that
// leave no output behind.
//
// Data, made here: one contig of 3000 pseudo-random bases; read pairs of
// 2 x 50 bases, all reads of a pair carrying one XR value. At 201/401 three
// UMIs (AACC 3 pairs, GGTT 2 pairs, CTAG 1 pair), at 1001/1301 AACC again
// (2 pairs), at 2001/2201 TTGG (1 pair). The first read of pair a2 carries
// one base error, which the consensus must outvote. Score files are the
// score pass's output with the header lines of the UMI options and of the
// models (saved by the model classes) added, as the score pass writes them
// in consensus mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "UmiModelFixtures.h"
#include "algo/umi/model/UmiModel.h"

namespace fs = std::filesystem;
using testutil::sh;
using testutil::Shell;
using namespace umimodeltest;

namespace {

const std::string kDriver = PEL_DRIVER_PATH;

std::string q(const std::string& s) { return testutil::shq(s); }

Shell driver(const std::string& args) { return sh(kDriver + " " + args + " 2>&1 >/dev/null"); }

std::vector<std::vector<std::string>> records(const std::string& samText)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(samText);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        out.push_back(f);
    }
    return out;
}

std::string tagOf(const std::vector<std::string>& rec, const std::string& tag)
{
    for (size_t i = 11; i < rec.size(); ++i)
        if (rec[i].rfind(tag + ":", 0) == 0) return rec[i].substr(5);
    return "";
}

class DedupUmiRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_dedup_umi");
        const std::string d = dir_->path();
        std::string seq;
        uint32_t x = 12345;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            seq.push_back("ACGT"[(x >> 16) & 3]);
        }
        ref_ = d + "/ref.fa";
        testutil::writeFile(ref_, ">c1\n" + seq + "\n");
        sh("samtools faidx " + q(ref_));
        reference_ = seq;

        struct Pair {
            std::string name, umi;
            int left, right; // 0-based starts
        };
        const std::vector<Pair> pairs = {
            {"a1", "AACC", 200, 400}, {"a2", "AACC", 200, 400}, {"a3", "AACC", 200, 400},
            {"g1", "GGTT", 200, 400}, {"g2", "GGTT", 200, 400}, {"c1", "CTAG", 200, 400},
            {"b1", "AACC", 1000, 1300}, {"b2", "AACC", 1000, 1300}, {"t1", "TTGG", 2000, 2200},
        };
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:rg1\tSM:s\tLB:lib1\n";
        const std::string qual(50, 'I');
        for (const Pair& p : pairs) {
            std::string first = seq.substr(size_t(p.left), 50);
            if (p.name == "a2") first[10] = first[10] == 'A' ? 'C' : 'A';
            const std::string second = seq.substr(size_t(p.right), 50);
            const int tlen = p.right + 50 - p.left;
            std::ostringstream a, b;
            a << p.name << "\t99\tc1\t" << p.left + 1 << "\t60\t50M\t=\t" << p.right + 1 << "\t" << tlen << "\t" << first
              << "\t" << qual << "\tRG:Z:rg1\tXR:Z:" << p.umi << "\n";
            b << p.name << "\t147\tc1\t" << p.right + 1 << "\t60\t50M\t=\t" << p.left + 1 << "\t" << -tlen << "\t"
              << second << "\t" << qual << "\tRG:Z:rg1\tXR:Z:" << p.umi << "\n";
            sam += a.str() + b.str();
        }
        testutil::writeFile(d + "/in.sam", sam);
        input_ = d + "/in.bam";
        sh("samtools sort -o " + q(input_) + " " + q(d + "/in.sam") + " 2>/dev/null && samtools index " + q(input_));
        plainScore_ = d + "/plain.vcf.gz";
        sh(kDriver + " -t 1 -i " + q(input_) + " --algo LocusCollector " + q(plainScore_) + " 2>/dev/null");

        const UMIParam param;
        UMI_MODEL::UMIBaseErrorModel base(param, "UMIBaseErrorModel");
        setBaseRate(base, 1e-3);
        UMI_MODEL::UMIIndelErrorModel indel(param, "UMIIndelErrorModel");
        setIndelRate(indel, 1e-4);
        baseLine_ = modelLine(base, d);
        indelLine_ = modelLine(indel, d);
        umiScore_ = score("umi", {"umi_options=umi_tag=XR"});
        consensusScore_ = score("consensus", {"umi_options=umi_tag=XR", "consensus_mod_1=" + baseLine_,
                                              "consensus_mod_2=" + indelLine_});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // The plain score file with extra header lines after its first line.
    static std::string score(const std::string& label, const std::vector<std::string>& extra)
    {
        const std::string path = dir_->path() + "/" + label + ".vcf.gz";
        const std::string lines = dir_->path() + "/" + label + ".lines";
        std::string text;
        for (const std::string& l : extra) text += "##" + l + "\n";
        testutil::writeFile(lines, text);
        sh("(gzip -dc " + q(plainScore_) + " | head -1; cat " + q(lines) + "; gzip -dc " + q(plainScore_) +
           " | tail -n +2) | bgzip > " + q(path) + " && tabix -f -p vcf " + q(path));
        return path;
    }
    static std::string out(const std::string& name) { return dir_->path() + "/" + name; }
    static std::string view(const std::string& bam) { return sh("samtools view " + q(bam)).out; }

    static testutil::TempDir* dir_;
    static std::string ref_, reference_, input_, plainScore_, umiScore_, consensusScore_, baseLine_, indelLine_;
};

testutil::TempDir* DedupUmiRun::dir_ = nullptr;
std::string DedupUmiRun::ref_, DedupUmiRun::reference_, DedupUmiRun::input_, DedupUmiRun::plainScore_,
    DedupUmiRun::umiScore_, DedupUmiRun::consensusScore_, DedupUmiRun::baseLine_, DedupUmiRun::indelLine_;

TEST_F(DedupUmiRun, MarksWithinUmiGroupsOnly)
{
    ASSERT_TRUE(fs::exists(umiScore_ + ".tbi"));
    const std::string bam = out("umi.bam");
    Shell r = driver("-t 2 -i " + q(input_) + " --algo Dedup --score_info " + q(umiScore_) + " " + q(bam));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("umi_options: umi_tag=XR\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dedup is in non-consensus mode with umi_tag\n"), std::string::npos) << r.out;
    EXPECT_EQ(sh("samtools quickcheck " + q(bam)).status, 0);
    // Every input read once; per UMI group at one place the pair with the
    // smallest name stays, the others are marked; distinct UMIs at one
    // place never mark each other.
    std::map<std::string, int> count;
    std::set<std::string> kept, marked;
    for (const auto& rec : records(view(bam))) {
        ++count[rec[0] + ((std::stoi(rec[1]) & 0x80) ? "/2" : "/1")];
        ((std::stoi(rec[1]) & 0x400) ? marked : kept).insert(rec[0]);
        EXPECT_EQ(tagOf(rec, "MI").empty(), false) << rec[0];
    }
    EXPECT_EQ(count.size(), 18u);
    for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(kept, (std::set<std::string>{"a1", "b1", "c1", "g1", "t1"}));
    EXPECT_EQ(marked, (std::set<std::string>{"a2", "a3", "b2", "g2"}));

    // Without the UMI options the same reads are marked by position alone.
    const std::string plain = out("plain.bam");
    r = driver("-t 2 -i " + q(input_) + " --algo Dedup --score_info " + q(plainScore_) + " " + q(plain));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("samtools view -c -f 0x400 " + q(plain)).out, "12\n");
}

TEST_F(DedupUmiRun, ConsensusReadsReplaceTheirFamilies)
{
    const std::string bam = out("cons1.bam");
    Shell r = driver("-t 1 -r " + q(ref_) + " -i " + q(input_) + " --algo Dedup --rmdup --score_info " +
                     q(consensusScore_) + " " + q(bam));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Dedup is in consensus mode (reference required)\n"), std::string::npos) << r.out;
    EXPECT_EQ(sh("samtools quickcheck " + q(bam)).status, 0);
    EXPECT_TRUE(fs::exists(bam + ".bai"));
    EXPECT_EQ(sh("samtools index " + q(bam) + " " + q(out("cons.check.bai"))).status, 0);
    // One consensus pair per UMI family; its bases are the reference's
    // (the base error of a2 outvoted), with BI and BD.
    const auto recs = records(view(bam));
    ASSERT_EQ(recs.size(), 10u) << view(bam);
    std::map<std::string, int> families;
    for (const auto& rec : recs) {
        EXPECT_EQ(rec[0].rfind("UMI-", 0), 0u) << rec[0];
        ++families[tagOf(rec, "MI")];
        const int pos = std::stoi(rec[3]) - 1;
        EXPECT_EQ(rec[9], reference_.substr(size_t(pos), rec[9].size())) << rec[0];
        EXPECT_FALSE(tagOf(rec, "BI").empty()) << rec[0];
        EXPECT_FALSE(tagOf(rec, "BD").empty()) << rec[0];
        EXPECT_EQ(std::stoi(rec[1]) & 0x400, 0) << rec[0];
    }
    EXPECT_EQ(families.size(), 5u);
    for (const auto& [mi, n] : families) EXPECT_EQ(n, 2) << mi;
    std::map<std::string, std::string> sizeOf;
    for (const auto& rec : recs) sizeOf[rec[0].substr(4, 4) + rec[3]] = tagOf(rec, "XZ");
    EXPECT_EQ(sizeOf["AACC201"], "3");
    EXPECT_EQ(sizeOf["AACC1001"], "2");

    // The same bytes at 8 threads and in small windows; without --rmdup
    // the members follow, marked.
    const std::string bam8 = out("cons8.bam");
    r = driver("-t 8 --traverse_param 1000/100 -r " + q(ref_) + " -i " + q(input_) +
               " --algo Dedup --rmdup --score_info " + q(consensusScore_) + " " + q(bam8));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(view(bam8), view(bam));
    const std::string all = out("consall.bam");
    r = driver("-t 3 -r " + q(ref_) + " -i " + q(input_) + " --algo Dedup --score_info " + q(consensusScore_) + " " +
               q(all));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("samtools view -c -f 0x400 " + q(all)).out, "18\n");
    EXPECT_EQ(sh("samtools view -c -F 0x400 " + q(all)).out, "10\n");
    EXPECT_EQ(sh("samtools view -F 0x400 " + q(all)).out, view(bam));
}

TEST_F(DedupUmiRun, RefusalsLeaveNoOutput)
{
    const std::string damaged = score("damaged", {"umi_options=umi_tag=XR", "consensus_mod_1=@@@@"});
    const std::string cut = score("cut", {"umi_options=umi_tag=XR",
                                          "consensus_mod_1=" + baseLine_.substr(0, baseLine_.size() / 8 * 4)});
    const std::string badNumber = score("badnum", {"umi_options=umi_min_reads=x,umi_tag=XR"});
    const std::string names = out("names.txt");
    testutil::writeFile(names, "a1\n");
    const std::string in = "-t 2 -i " + q(input_) + " ";
    const std::string withRef = "-t 2 -r " + q(ref_) + " -i " + q(input_) + " ";
    const std::string bam = out("refused.bam");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {in + "--algo Dedup --score_info " + q(consensusScore_) + " " + q(bam), "Dedup: Missing reference"},
        {withRef + "--algo Dedup --score_info " + q(damaged) + " " + q(bam), "consensus_mod_1"},
        {withRef + "--algo Dedup --score_info " + q(cut) + " " + q(bam), "Failed to load model file"},
        {withRef + "--algo Dedup --score_info " + q(consensusScore_) + " --output_dup_read_name " + q(bam),
         "Dedup: dup by read name and consensus mode are exclusive"},
        {withRef + "--algo Dedup --score_info " + q(consensusScore_) + " --dup_read_name " + q(names) + " " + q(bam),
         "Dedup: --score_info and --dup_read_name are exclusive"},
        {in + "--algo Dedup --score_info " + q(badNumber) + " " + q(bam), "Dedup: invalid umi_min_reads value x"},
        {in + "--algo Dedup --score_info " + q(umiScore_) + " --umi_min_reads 3 " + q(bam),
         "Dedup: unknown option umi_min_reads"},
        // The score pass under the Dedup name.
        {"-t 2 --shard c1:1-3000 -r " + q(ref_) + " -i " + q(input_) +
             " --algo Dedup --fun score_info --consensus --umi_tag XR " + q(out("refused.vcf.gz")),
         "Dedup: consensus mode is not supported in sharded mode yet"},
        {in + "--algo Dedup --fun score_info --umi_min_reads 3 " + q(out("refused.vcf.gz")),
         "Dedup: any --umi_xxx option needs to be accompanied by --umi_tag"},
    };
    for (const Case& c : cases) {
        Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        // Neither the output, its index, nor a temporary model file.
        for (const auto& e : fs::directory_iterator(dir_->path())) {
            const std::string f = e.path().filename().string();
            EXPECT_TRUE(f.find("refused") == std::string::npos && f.find("pelorath_dedup") == std::string::npos)
                << c.args << ": " << f;
        }
    }
}

TEST_F(DedupUmiRun, TooLittleTrainingDataGivesAPlainRun)
{
    // Nine pairs train nothing: the score pass says so and writes a plain
    // score file, on which Dedup marks by position.
    const std::string s = out("little.vcf.gz"), bam = out("little.bam");
    Shell r = driver("-t 2 -r " + q(ref_) + " -i " + q(input_) + " --algo LocusCollector --consensus " + q(s));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Not enought data. consensus mode is off!\n"), std::string::npos) << r.out;
    r = driver("-t 2 -r " + q(ref_) + " -i " + q(input_) + " --algo Dedup --score_info " + q(s) + " " + q(bam));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Dedup is in"), std::string::npos) << r.out;
    EXPECT_EQ(sh("samtools view -c -f 0x400 " + q(bam)).out, "12\n");
    // With the UMI tag the options line stays: marking within UMI groups.
    r = driver("-t 2 -r " + q(ref_) + " -i " + q(input_) + " --algo LocusCollector --consensus --umi_tag XR " + q(s));
    ASSERT_EQ(r.status, 0) << r.out;
    r = driver("-t 2 -r " + q(ref_) + " -i " + q(input_) + " --algo Dedup --score_info " + q(s) + " " + q(bam));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Dedup is in non-consensus mode with umi_tag\n"), std::string::npos) << r.out;
    EXPECT_EQ(sh("samtools view -c -f 0x400 " + q(bam)).out, "8\n");
}

} // namespace
