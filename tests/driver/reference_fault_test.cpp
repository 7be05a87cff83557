// Every algo that reads the reference, run on a reference it cannot read
// whole: a FASTA cut short of what its .fai describes, a .fai whose offsets
// lie past the end of the file (both refused when the reference opens, as
// an index that does not fit its file), and a FASTA served by a loopback
// server that stops in the middle of every body. Each run ends with a
// message naming the file, a non-zero status and no output (a failed read is
// never taken for a short contig or an empty window).
//
// Data: examples/ref.fa cut inside chrA (before the first amplicon of
// examples/amplicon.tsv), the example reads, and a GVCF of the region made
// from the intact reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"
#include "base/http/LoopbackServer.h"

namespace fs = std::filesystem;
using testutil::run;
using testutil::shq;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
// Inside chrA, after the cut: bases 3,001-6,000 are not in the cut file.
const std::string kRegion = "--interval chrA:3001-6000";

// Serves the example FASTA and its .fai. An answer for the FASTA from past its
// start stops after its first kept bytes and the connection closes: the file
// opens and its header reads, then the bases fail in the middle of a body.
class CuttingServer {
public:
    static constexpr size_t kKept = 4000;

    CuttingServer()
    {
        files_["ref.fa"] = testutil::readFile(kEx + "ref.fa");
        files_["ref.fa.fai"] = testutil::readFile(kEx + "ref.fa.fai");
    }
    std::string url() const { return server_.url("/ref.fa"); }

private:
    void serve(testutil::Peer& p)
    {
        std::string request;
        while (p.readRequest(&request)) {
            const testutil::RequestHead head = testutil::parseRequestHead(request);
            const std::string& path = head.path;
            const auto file = files_.find(path);
            if (file == files_.end()) {
                p.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const std::string& data = file->second;
            const auto size = static_cast<int64_t>(data.size());
            if (head.method == "HEAD") {
                p.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
                continue;
            }
            const int64_t first = head.first;
            const int64_t last = head.last < 0 ? size - 1 : std::min<int64_t>(head.last, size - 1);
            const auto length = static_cast<size_t>(last - first + 1);
            const bool cut = path == "ref.fa" && first > 0 && length > kKept;
            const std::string body = data.substr(static_cast<size_t>(first), cut ? kKept : length);
            p.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                   std::to_string(last) + "/" + std::to_string(size) + "\r\nContent-Length: " +
                   std::to_string(length) + "\r\n\r\n" + body);
            if (cut) return;
        }
    }

    std::map<std::string, std::string> files_;
    testutil::LoopbackServer server_{[this](testutil::Peer& p) { serve(p); }};
};

class ReferenceFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "no samtools";
        const std::string fa = testutil::readFile(kEx + "ref.fa");
        ASSERT_GT(fa.size(), 200000u);
        // Cut: 50 whole lines of chrA (3,000 bases) and half of the next.
        fs::create_directories(tmp.file("cut"));
        cut = tmp.file("cut/ref.fa");
        testutil::writeFile(cut, fa.substr(0, 33 + 61 * 50 + 30));
        fs::copy_file(kEx + "ref.fa.fai", cut + ".fai");
        // Past: the whole file, with an index that places chrA beyond it.
        fs::create_directories(tmp.file("past"));
        past = tmp.file("past/ref.fa");
        fs::copy_file(kEx + "ref.fa", past);
        testutil::writeFile(past + ".fai", "chrA\t200000\t" + std::to_string(fa.size() + 100) +
                                               "\t60\t61\nchrB\t100000\t203400\t60\t61\n");
        // GVCFtyper's input, from the intact reference.
        gvcf = tmp.file("in.g.vcf.gz");
        Shell g = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam") + " " + kRegion +
                         " --algo Devivazuzo --emit_mode gvcf " + shq(gvcf));
        ASSERT_EQ(g.status, 0) << g.err;
        fs::create_directories(tmp.file("out"));
    }
    testutil::TempDir tmp{"pel_reffault"};
    std::string cut, past, gvcf;
};

} // namespace

TEST_F(ReferenceFaults, EveryReaderFailsTheRunAndLeavesNoOutput)
{
    const std::string sample = " -i " + shq(kEx + "sample.bam") + " ";
    const std::string amplicon = " -i " + shq(kEx + "amplicon.bam") + " --read_filter " +
                                 shq("TrimPrimerReadTransform,amplicon_table=" + kEx + "amplicon.tsv") + " ";
    struct Algo {
        const char* what;
        std::string args; // after -r REF; the output name follows
        const char* output;
    } algos[] = {
        {"ReadWriter to CRAM", sample + kRegion + " --algo ReadWriter", "o.cram"},
        {"Genotyper", sample + kRegion + " --algo Genotyper", "o.vcf.gz"},
        {"Devivazuzo", sample + kRegion + " --algo Devivazuzo", "o.vcf.gz"},
        {"Devivazuzo GVCF", sample + kRegion + " --algo Devivazuzo --emit_mode gvcf", "o.g.vcf.gz"},
        {"GVCFtyper", " " + kRegion + " --algo GVCFtyper -v " + shq(gvcf), "o.vcf.gz"},
        {"PolishSoftClip", sample + kRegion + " --algo PolishSoftClip", "o.bam"},
        {"primer trimming", amplicon + " --algo ReadWriter", "o.bam"},
    };
    const std::string outDir = tmp.file("out");
    CuttingServer server;
    const std::string remote = server.url();
    // Short exchanges and one retry keep each remote run to a few seconds.
    const std::string quick = "PELORATH_HTTP_TIMEOUT=0.5 PELORATH_HTTP_ATTEMPTS=2 PELORATH_HTTP_CONNECT_TIMEOUT=1 ";
    for (const std::string& ref : {cut, past, remote}) {
        const bool local = ref != remote;
        for (const Algo& a : algos) {
            for (const char* threads : {"-t 1", "-t 4"}) {
                SCOPED_TRACE(std::string(a.what) + " " + threads + " " + ref);
                const std::string out = outDir + "/" + a.output;
                if (!local && std::string(a.what) == "primer trimming") {
                    // It reads its bases once, through the handle that read the
                    // header, whose first answer held the whole file: a whole run.
                    const std::string good = tmp.file("good.bam");
                    ASSERT_EQ(driver(std::string(threads) + " -r " + shq(kEx + "ref.fa") + a.args + " " + shq(good)).status, 0);
                    Shell r = driver(std::string(threads) + " -r " + shq(ref) + a.args + " " + shq(out), quick);
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(run("samtools view " + shq(out)), run("samtools view " + shq(good)));
                    fs::remove(out);
                    fs::remove(out + ".bai");
                    continue;
                }
                Shell r = driver(std::string(threads) + " -r " + shq(ref) + a.args + " " + shq(out), local ? "" : quick);
                EXPECT_NE(r.status, 0) << r.err;
                if (local)
                    EXPECT_NE(r.err.find("Index file " + ref + ".fai does not match " + ref + ": line 1 (chrA) "),
                              std::string::npos)
                        << r.err;
                else
                    EXPECT_NE(r.err.find("Failed to read FASTA file " + ref), std::string::npos) << r.err;
                EXPECT_EQ(names(outDir), std::vector<std::string>{}) << r.err;
            }
        }
    }
}
