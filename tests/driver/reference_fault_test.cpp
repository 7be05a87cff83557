// Every algo that reads the reference, run on a reference it cannot read
// whole: a FASTA cut short of what its .fai describes, and a .fai whose
// offsets lie past the end of the file. Each run ends with a message naming
// the file, a non-zero status and no output (a failed read is never taken
// for a short contig or an empty window).
//
// Data: examples/ref.fa cut inside chrA (before the first amplicon of
// examples/amplicon.tsv), the example reads, and a GVCF of the region made
// from the intact reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
// Inside chrA, after the cut: bases 3,001-6,000 are not in the cut file.
const std::string kRegion = "--interval chrA:3001-6000";

struct Shell {
    int status;
    std::string err;
};

Shell driver(const std::string& args)
{
    Shell r{-1, {}};
    r.err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) r.push_back(e.path().filename());
    std::sort(r.begin(), r.end());
    return r;
}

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
    for (const std::string& ref : {cut, past}) {
        for (const Algo& a : algos) {
            for (const char* threads : {"-t 1", "-t 4"}) {
                SCOPED_TRACE(std::string(a.what) + " " + threads + " " + ref);
                const std::string out = outDir + "/" + a.output;
                Shell r = driver(std::string(threads) + " -r " + shq(ref) + a.args + " " + shq(out));
                EXPECT_NE(r.status, 0) << r.err;
                EXPECT_NE(r.err.find("Truncated contig chrA in FASTA file " + ref), std::string::npos) << r.err;
                EXPECT_EQ(names(outDir), std::vector<std::string>{}) << r.err;
            }
        }
    }
}
