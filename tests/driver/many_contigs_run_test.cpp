// Runs of every family that writes per-shard parts on a reference of many
// tiny contigs (the example genome cut into 200-base pieces, with the
// example reads that fit in one piece): the outputs are the same bytes
// whether every part goes to a file (PELORATH_PART_MEMORY=0), parts stay in
// memory, or some spill, at 1 and at 8 threads, and with shards smaller than
// the contigs; no part is left behind. Runs are dated by one fixed clock
// (faketime), so headers that carry the date agree too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
constexpr uint32_t kPiece = 200;

// The example reference cut into kPiece-base contigs "<name>_<k>".
void writeCutReference(const std::string& out, std::vector<std::pair<std::string, uint32_t>>& pieces)
{
    std::ifstream in(kEx + "ref.fa");
    std::map<std::string, std::string> seqs;
    std::vector<std::string> order;
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") - 1);
            order.push_back(name);
        } else {
            seqs[name] += line;
        }
    }
    std::ofstream fa(out);
    for (const std::string& n : order) {
        const std::string& s = seqs[n];
        for (size_t at = 0, k = 0; at < s.size(); at += kPiece, ++k) {
            const std::string piece = s.substr(at, kPiece);
            pieces.emplace_back(n + "_" + std::to_string(k), uint32_t(piece.size()));
            fa << '>' << pieces.back().first << '\n';
            for (size_t i = 0; i < piece.size(); i += 60) fa << piece.substr(i, 60) << '\n';
        }
    }
}

// Bases of the reference a CIGAR covers.
uint32_t referenceSpan(const std::string& cigar)
{
    uint32_t span = 0, n = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') span += n;
        n = 0;
    }
    return span;
}

// Every other example read that lies within one piece, as a single read on
// it (strand and duplicate flags kept, read group the only tag).
std::string cutReads(const std::vector<std::pair<std::string, uint32_t>>& pieces)
{
    std::ostringstream sam;
    for (const std::string& h : testutil::lines(run("samtools view -H " + shq(kEx + "sample.bam"))))
        if (h.rfind("@RG", 0) == 0) sam << h << '\n';
    for (const auto& [n, len] : pieces) sam << "@SQ\tSN:" << n << "\tLN:" << len << '\n';
    size_t n = 0;
    for (const std::string& r : testutil::lines(run("samtools view " + shq(kEx + "sample.bam")))) {
        if (n++ % 2) continue;
        std::vector<std::string> f;
        std::istringstream fields(r);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() < 11) continue;
        const int flag = std::stoi(f[1]);
        if (flag & (4 | 256 | 2048)) continue;
        const uint32_t pos = uint32_t(std::stoul(f[3]) - 1), k = pos / kPiece;
        if (pos + referenceSpan(f[5]) > (k + 1) * kPiece) continue;
        std::string rg;
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].rfind("RG:Z:", 0) == 0) rg = f[i];
        sam << f[0] << '\t' << (flag & (16 | 1024)) << '\t' << f[2] << '_' << k << '\t' << pos - k * kPiece + 1 << '\t'
            << f[4] << '\t' << f[5] << "\t*\t0\t0\t" << f[9] << '\t' << f[10] << '\t' << rg << '\n';
    }
    return sam.str();
}

// Every file of dir by name.
std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = readFile(e.path());
    return files;
}

// What a file holds apart from the command line its header records:
// the records of reads and calls, the other files whole (indexes, which
// follow the header's compressed size, are left out).
std::string records(const std::string& dir, const std::string& name)
{
    auto ends = [&](const char* suffix) {
        const std::string s = suffix;
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    const std::string path = shq(dir + "/" + name);
    if (ends(".bai") || ends(".crai") || ends(".tbi")) return "";
    if (ends(".bam") || ends(".cram")) return run("samtools view " + path);
    return run((ends(".gz") ? "gzip -dc " : "cat ") + path + " | grep -v CommandLine");
}

class ManyContigs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("faketime")) return;
        data = new testutil::TempDir("pel_many_contigs");
        std::vector<std::pair<std::string, uint32_t>> pieces;
        writeCutReference(data->file("ref.fa"), pieces);
        testutil::writeFile(data->file("reads.sam"), cutReads(pieces));
        int status = -1;
        run("cd " + shq(data->path()) + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>&1 && " +
                "samtools index reads.bam",
            &status);
        contigs = pieces.size();
        ready = status == 0;
    }
    static void TearDownTestSuite()
    {
        delete data;
        data = nullptr;
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        if (!testutil::haveTool("faketime")) GTEST_SKIP() << "faketime not installed";
        ASSERT_TRUE(ready);
    }

    // Runs the commands (driver arguments after the common ones, joined
    // by &&) in a new folder under the given settings; its files.
    std::map<std::string, std::string> runIn(const std::string& name, const std::string& settings,
                                             const std::vector<std::string>& commands)
    {
        const std::string dir = data->file(name);
        fs::create_directories(dir);
        std::string line = "cd " + shq(dir);
        for (const std::string& c : commands)
            line += " && FAKETIME_DONT_FAKE_MONOTONIC=1 " + settings + " faketime -f '@2020-01-01 00:00:00' " +
                    PEL_DRIVER_PATH + " -r " + shq(data->file("ref.fa")) + " -i " + shq(data->file("reads.bam")) +
                    " " + c + " 2>>log >/dev/null";
        int status = -1;
        run(line, &status);
        EXPECT_EQ(status, 0) << name << ": " << readFile(dir + "/log");
        std::map<std::string, std::string> files = contents(dir);
        files.erase("log");
        return files;
    }

    static testutil::TempDir* data;
    static size_t contigs;
    static bool ready;
};

testutil::TempDir* ManyContigs::data = nullptr;
size_t ManyContigs::contigs = 0;
bool ManyContigs::ready = false;

TEST_F(ManyContigs, OutputsDoNotDependOnWherePartsLive)
{
    ASSERT_GT(contigs, 1000u);
    struct Family {
        const char* name;
        std::vector<std::string> commands;
        size_t outputs; // files a run leaves: outputs and indexes
    };
    const Family families[] = {
        {"bam", {"--algo ReadWriter out.bam"}, 2},
        {"cram", {"--algo ReadWriter out.cram"}, 3},
        {"coverage", {"--algo CoverageMetrics cov"}, 7},
        {"metrics", {"--algo AlignmentStat aln.txt --algo CoverageMetrics cov"}, 8},
        {"vcf", {"--algo Devivazuzo out.vcf.gz"}, 2},
        {"gvcf", {"--algo Devivazuzo --emit_mode gvcf out.g.vcf.gz"}, 2},
        {"dedup", {"--algo LocusCollector score.vcf.gz", "--algo Dedup --score_info score.vcf.gz out.bam"}, 4},
        {"somatic", {"--algo TNsnv --tumor_sample SAMPLE1 tn.vcf.gz"}, 2},
        {"sv", {"--algo ZUda --tumor_sample SAMPLE1 ev"}, 4},
    };
    // Runs with the same driver arguments agree byte for byte; runs at
    // another thread count (whose command line the headers record) agree in
    // their records.
    struct Setting {
        const char* name;
        const char* env;
        const char* driver;
        int group;
    };
    const Setting settings[] = {
        {"t8", "", "-t 8", 0},
        {"t8_files", "PELORATH_PART_MEMORY=0", "-t 8", 0},
        {"t8_some_spill", "PELORATH_PART_MEMORY=3000", "-t 8", 0},
        {"t1", "", "-t 1", 1},
        {"t8_small_shards", "", "-t 8 --traverse_param 50", 2},
        {"t8_small_shards_files", "PELORATH_PART_MEMORY=0", "-t 8 --traverse_param 50", 2},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        std::map<int, std::map<std::string, std::string>> first;
        for (const Setting& s : settings) {
            SCOPED_TRACE(s.name);
            std::vector<std::string> commands;
            for (const std::string& c : f.commands) commands.push_back(std::string(s.driver) + " " + c);
            const std::string dir = std::string(f.name) + "_" + s.name;
            auto files = runIn(dir, s.env, commands);
            std::vector<std::string> names;
            for (const auto& [n, bytes] : files) names.push_back(n);
            EXPECT_EQ(files.size(), f.outputs) << "files left: " << testing::PrintToString(names);
            auto [ref, made] = first.emplace(s.group, files);
            if (made && s.group != 1) continue;
            if (s.group == 1) {
                // Against the 8-thread run of the same shard size.
                const std::string other = std::string(f.name) + "_t8";
                for (const auto& [n, bytes] : first[0])
                    EXPECT_EQ(records(data->file(dir), n), records(data->file(other), n)) << n << " differs";
                continue;
            }
            for (const auto& [n, bytes] : ref->second) {
                auto it = files.find(n);
                ASSERT_NE(it, files.end()) << n << " missing";
                EXPECT_TRUE(it->second == bytes) << n << " differs";
            }
        }
    }
}

} // namespace
