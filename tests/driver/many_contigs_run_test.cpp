// Runs of every family that writes per-shard parts on a reference of many
// tiny contigs (the example genome cut into 200-base pieces, with the
// example reads that fit in one piece): the outputs are the same whether
// every part goes to a file (PELORATH_PART_MEMORY=0), parts stay in memory,
// or some spill, at 1 and at 8 threads, and with shards smaller than the
// contigs; no part is left behind. Headers record the date and the command
// line, so outputs are compared as text with those values blanked, and byte
// for byte where nothing but the shard settings differs.
#include <gtest/gtest.h>

#include <cstring>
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

bool endsWith(const std::string& name, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// Header lines that hold the run's date or command line, with those values
// blanked: "##fileDate=", Date="..." and CommandLine="..." of the VCF
// command-line lines, a "#PelorathCommandLine:" comment, the CL of @PG.
std::string blankRunValues(const std::string& text)
{
    std::string out;
    for (const std::string& line : testutil::lines(text)) {
        std::string l = line;
        if (l.rfind("##fileDate=", 0) == 0 || l.rfind("#PelorathCommandLine:", 0) == 0 ||
            l.rfind("##DriverCommandLine", 0) == 0) {
            l = l.substr(0, l.find_first_of("=:") + 1);
        } else if (l.rfind("##", 0) == 0) {
            for (const char* key : {"Date=\"", "CommandLine=\""}) {
                const size_t at = l.find(key);
                if (at == std::string::npos) continue;
                const size_t from = at + std::strlen(key), to = l.find('"', from);
                if (to != std::string::npos) l.erase(from, to - from);
            }
        } else if (l.rfind("@PG\t", 0) == 0) {
            const size_t at = l.find("\tCL:");
            if (at != std::string::npos) l.erase(at, l.find('\t', at + 1) - at);
        }
        out += l;
        out += '\n';
    }
    return out;
}

// A file as its readers see it, and that text with the run's date and
// command line blanked. Reads and calls come through the peers' tools, the
// indexes through what those tools read with them; an index itself is
// empty (its offsets follow the header's compressed size).
struct Text {
    std::string whole;
    std::string blanked;
};

Text textOf(const std::string& dir, const std::string& name, const std::string& ref)
{
    if (endsWith(name, ".bai") || endsWith(name, ".crai") || endsWith(name, ".tbi")) return {};
    const std::string path = shq(dir + "/" + name);
    std::string command;
    if (endsWith(name, ".bam") || endsWith(name, ".cram"))
        command = "samtools view -h -T " + shq(ref) + " " + path + " && samtools idxstats " + path;
    else if (endsWith(name, ".gz"))
        command = "gzip -dc " + path + " && tabix -l " + path;
    else
        command = "cat " + path;
    int status = -1;
    Text t;
    t.whole = run(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << name << ": " << t.whole;
    EXPECT_FALSE(t.whole.empty()) << name << " reads as nothing";
    t.blanked = blankRunValues(t.whole);
    return t;
}

class ManyContigs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) return;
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
        if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix not installed";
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
            line += " && " + settings + " " + PEL_DRIVER_PATH + " -r " + shq(data->file("ref.fa")) + " -i " + shq(data->file("reads.bam")) +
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
        {"somatic",
         {"--algo TNsnv --tumor_sample SAMPLE1 --call_stats_out stats.txt --power_out power.wig "
          "--tumor_depth_out depth.wig tn.vcf.gz"},
         5},
        {"sv", {"--algo ZUda --tumor_sample SAMPLE1 ev"}, 4},
    };
    // Every run's files read the same with the date and command line
    // blanked; runs with the same driver arguments (a group) agree byte for
    // byte wherever the dates in their headers agree too, as BAM's (which
    // hold none) always do.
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
    const std::string ref = data->file("ref.fa");
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        struct Run {
            std::string dir;
            std::map<std::string, std::string> files;
            std::map<std::string, Text> texts;
        };
        std::map<int, Run> firstOfGroup;
        const Run* first = nullptr;
        std::vector<Run> runs;
        runs.reserve(std::size(settings));
        for (const Setting& s : settings) {
            SCOPED_TRACE(s.name);
            std::vector<std::string> commands;
            for (const std::string& c : f.commands) commands.push_back(std::string(s.driver) + " " + c);
            Run r;
            r.dir = std::string(f.name) + "_" + s.name;
            r.files = runIn(r.dir, s.env, commands);
            std::vector<std::string> names;
            for (const auto& [n, bytes] : r.files) {
                names.push_back(n);
                r.texts[n] = textOf(data->file(r.dir), n, ref);
            }
            EXPECT_EQ(r.files.size(), f.outputs) << "files left: " << testing::PrintToString(names);
            runs.push_back(std::move(r));
            const Run& now = runs.back();
            if (!first) first = &now;
            for (const auto& [n, text] : first->texts) {
                auto it = now.texts.find(n);
                ASSERT_NE(it, now.texts.end()) << n << " missing";
                EXPECT_TRUE(it->second.blanked == text.blanked) << n << " differs from " << first->dir;
            }
            auto [group, made] = firstOfGroup.emplace(s.group, now);
            if (made) continue;
            for (const auto& [n, bytes] : group->second.files) {
                const auto it = now.files.find(n);
                // An index goes with its data file.
                std::string data = n;
                for (const char* index : {".bai", ".crai", ".tbi"})
                    if (endsWith(n, index)) data.resize(n.size() - std::strlen(index));
                const Run& base = group->second;
                const auto a = base.texts.find(data);
                const auto b = now.texts.find(data);
                if (it == now.files.end() || a == base.texts.end() || b == now.texts.end() ||
                    a->second.whole != b->second.whole)
                    continue;
                EXPECT_TRUE(it->second == bytes) << n << " differs from " << group->second.dir << " byte for byte";
            }
        }
    }
}

} // namespace
