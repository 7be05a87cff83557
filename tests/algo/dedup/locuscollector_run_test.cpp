// LocusCollector through the driver executable: the score file is bgzipped
// and indexed (a plain name gets a ".idx"), the same at any thread count,
// window size and shard cut but for the order field, and bad options or
// outputs fail cleanly, leaving no file behind and an earlier one intact.
//
// Data: examples/sample.bam with mates moved far away or to the other
// contig, some records repeated under new names so that 5' keys are shared,
// and a few unmapped and QC-failed reads with far mates.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::lines;
using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

// The driver's standard error and exit status.
Shell driver(const std::string& args)
{
    return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// A score line without its order field (the fifth number of column 8).
std::string withoutOrder(const std::string& line)
{
    size_t at = line.rfind('\t') + 1;
    for (int i = 0; i < 4; ++i) at = line.find(';', at) + 1;
    return line.substr(0, at) + line.substr(line.find(';', at));
}

class LocusCollectorRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_dedup_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        // Every 3rd record's mate moves to chrB:(pos rounded to 1000), every
        // 3rd + 1 to 5000 bases on (both far); every 5th record is repeated
        // under a new name; every 97th becomes unmapped and every 89th
        // QC-failed (their mates far).
        const std::string awk =
            "awk -F'\\t' -v OFS='\\t' '/^@/ {print; next} {n++}"
            " n % 3 == 0 {$7 = \"chrB\"; $8 = int($4 / 1000) * 1000 + 1}"
            " n % 3 == 1 {$7 = \"=\"; $8 = $4 + 5000}"
            " n % 97 == 0 && int($2 / 4) % 2 == 0 {$2 += 4} n % 89 == 0 && int($2 / 512) % 2 == 0 {$2 += 512}"
            " {print} n % 5 == 0 {$1 = $1 \"_copy\"; print}'";
        const std::string bam = dir_ + "/in.bam";
        sh("samtools view -h " + q(kEx + "sample.bam") + " chrA | " + awk + " | samtools sort -o " + q(bam) +
           " - 2>/dev/null && samtools index " + q(bam));
        input_ = bam;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Decompressed data lines of a score file.
    static std::vector<std::string> body(const std::string& path)
    {
        std::vector<std::string> out;
        for (auto& l : lines(sh("gzip -dc " + q(path)).out))
            if (!l.empty() && l[0] != '#') out.push_back(l);
        return out;
    }
    static std::string out(const std::string& name) { return dir_ + "/" + name; }
    // The files of the folder whose names contain text.
    static std::vector<std::string> leftovers(const std::string& folder, const std::string& text)
    {
        std::vector<std::string> found;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(text) != std::string::npos) found.push_back(e.path().string());
        return found;
    }

    static std::string dir_;
    static std::string input_;
};

std::string LocusCollectorRun::dir_;
std::string LocusCollectorRun::input_;

TEST_F(LocusCollectorRun, IndexedOutputTheSameAtAnyThreadCountAndWindow)
{
    ASSERT_TRUE(fs::exists(input_));
    for (const std::string reduce : {"", "--score_info_reduce 0"}) {
        const std::string ref = out("t1.vcf.gz");
        Shell r = driver("-t 1 -i " + q(input_) + " --algo LocusCollector " + reduce + " " + q(ref));
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(fs::exists(ref + ".tbi"));
        const auto want = body(ref);
        ASSERT_GT(want.size(), 100u) << reduce;
        EXPECT_EQ(sh("gzip -dc " + q(ref) + " | head -2").out,
                  "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        EXPECT_TRUE(std::is_sorted(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
            auto key = [](const std::string& l) {
                const size_t t = l.find('\t');
                return std::make_pair(l.substr(0, t), std::stol(l.substr(t + 1)));
            };
            return key(a) < key(b);
        }));
        // The index answers a region query.
        const auto hits = lines(sh("tabix " + q(ref) + " chrB:1-50000").out);
        EXPECT_FALSE(hits.empty());
        for (auto& h : hits) EXPECT_EQ(h.rfind("chrB\t", 0), 0u);

        const std::string t8 = out("t8.vcf.gz");
        r = driver("-t 8 -i " + q(input_) + " --algo LocusCollector " + reduce + " " + q(t8));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(body(t8), want) << reduce;

        std::vector<std::string> bare;
        for (auto& l : want) bare.push_back(withoutOrder(l));
        std::sort(bare.begin(), bare.end());
        for (const std::string tp : {"1000000/1000", "10000/1000", "2000/500"}) {
            r = driver("-t 3 --traverse_param " + tp + " -i " + q(input_) + " --algo LocusCollector " + reduce + " " +
                       q(t8));
            ASSERT_EQ(r.status, 0) << r.out;
            std::vector<std::string> got;
            for (auto& l : body(t8)) got.push_back(withoutOrder(l));
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, bare) << tp << " " << reduce;
        }
        // Pieces cut with --shard, their lines joined.
        std::vector<std::string> joined;
        int k = 0;
        for (const std::string piece : {"chrA:1-70000", "chrA:70001-150000", "chrA:150001-200000,chrB"}) {
            const std::string p = out("piece" + std::to_string(k++) + ".vcf.gz");
            r = driver("-t 2 --shard " + piece + " -i " + q(input_) + " --algo LocusCollector " + reduce + " " + q(p));
            ASSERT_EQ(r.status, 0) << piece << r.out;
            for (auto& l : body(p)) joined.push_back(withoutOrder(l));
        }
        std::sort(joined.begin(), joined.end());
        EXPECT_EQ(joined, bare) << reduce;
    }
}

TEST_F(LocusCollectorRun, PlainNameGetsALinearIndex)
{
    const std::string plain = out("score.txt");
    Shell r = driver("-t 2 -i " + q(input_) + " --algo LocusCollector " + q(plain));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(plain + ".idx"));
    EXPECT_EQ(sh("head -1 " + q(plain)).out, "##fileformat=VCFv4.2\n");
}

TEST_F(LocusCollectorRun, FixmateGivesUnmappedAndQcFailedReadsLines)
{
    struct Case {
        std::string options;
        bool unmappedLines;
    } cases[] = {
        {"", false},
        {"--fun score_info", false},
        {"--fun fixmate", true},
        {"--fixmate", true},
        {"--fixmate --fun fixmate", true},
    };
    for (const Case& c : cases) {
        const std::string p = out("fix.vcf.gz");
        Shell r = driver("-t 2 -i " + q(input_) + " --algo LocusCollector --score_info_reduce 0 " + c.options + " " +
                         q(p));
        ASSERT_EQ(r.status, 0) << c.options << r.out;
        int unmapped = 0, qcfail = 0;
        for (auto& l : body(p)) {
            // The flags word is column 8's fourth number.
            std::string info = l.substr(l.rfind('\t') + 1);
            for (int i = 0; i < 3; ++i) info = info.substr(info.find(';') + 1);
            const long flags = std::stol(info);
            unmapped += (flags & 4) != 0;
            qcfail += (flags & 512) != 0;
        }
        EXPECT_EQ(unmapped > 0, c.unmappedLines) << c.options;
        EXPECT_EQ(qcfail > 0, c.unmappedLines) << c.options;
    }
}

TEST_F(LocusCollectorRun, BadOptionsAndOutputsFailCleanly)
{
    const std::string keep = out("keep.vcf.gz");
    ASSERT_EQ(driver("-t 2 -i " + q(input_) + " --algo LocusCollector " + q(keep)).status, 0);
    const std::string before = testutil::readFile(keep);
    const std::string beforeIndex = testutil::readFile(keep + ".tbi");
    const std::string in = " -i " + q(input_);
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {in + " --algo LocusCollector", "LocusCollector: missing output file"},
        {in + " --algo LocusCollector " + q(keep) + " " + q(out("second.vcf.gz")),
         "LocusCollector: extra argument after output"},
        {in + " --interval chrA:1-1000 --algo LocusCollector " + q(keep), "LocusCollector: interval not supported."},
        {in + " --algo LocusCollector --fun markdup " + q(keep), "LocusCollector: unknown function markdup"},
        {in + " --algo LocusCollector --readahead 12x " + q(keep), "LocusCollector: invalid readahead value 12x"},
        {in + " --algo LocusCollector --pair_start_dist_thr 9999999999 " + q(keep),
         "LocusCollector: invalid pair_start_dist_thr value 9999999999"},
        {in + " --shard chrA:1-70000 --algo LocusCollector --consensus " + q(keep),
         "LocusCollector: consensus mode is not supported in sharded mode yet"},
        {in + " --algo LocusCollector --umi_min_reads 3 " + q(keep),
         "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
        {in + " --algo LocusCollector " + q(out("no/such/folder/score.vcf.gz")),
         "LocusCollector: Failed to open output file"},
        {" --algo LocusCollector " + q(keep), "LocusCollector: Missing bam input"},
    };
    for (const Case& c : cases) {
        Shell r = driver("-t 2" + c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(keep), before) << c.args;
        EXPECT_EQ(testutil::readFile(keep + ".tbi"), beforeIndex) << c.args;
        EXPECT_FALSE(fs::exists(out("second.vcf.gz"))) << c.args;
        // Nothing hidden or temporary is left beside the output.
        EXPECT_EQ(leftovers(dir_, "keep").size(), 2u) << c.args;
    }
}

} // namespace
