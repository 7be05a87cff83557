// Whole runs of the assembly caller with each assembly mode on the example
// data, on a deep region (1200x, made here) that takes the deep-region
// assembler, and the verbose assembly trace of one locus.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";
const std::string kTruth = kSrc + "/examples/truth.vcf.gz";

struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args, const std::string& env = "")
{
    int st;
    std::string err = run(env + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// "CHROM:POS:REF>ALT" -> GT of the PASS records after splitting and
// left-normalising.
std::map<std::string, std::string> calls(const std::string& vcf, const std::string& ref)
{
    std::map<std::string, std::string> out;
    std::istringstream in(run("bcftools view -f PASS,. " + shq(vcf) + " | bcftools norm -f " + shq(ref) +
                              " -m -any 2>/dev/null | bcftools query -f '%CHROM:%POS:%REF>%ALT\\t[%GT]\\n'"));
    for (std::string l; std::getline(in, l);) {
        const size_t tab = l.find('\t');
        std::string gt = l.substr(tab + 1);
        for (char& c : gt)
            if (c == '|') c = '/';
        out[l.substr(0, tab)] = gt;
    }
    return out;
}

std::string body(const std::string& path)
{
    std::string out;
    std::istringstream in(run("bgzip -dc " + shq(path)));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

// Each mode on the example data: the read-threading modes find every
// planted variant; the multi-k and feature-graph-only modes cut the regions
// differently and leave the weakest SNV (chrA:85321, 14 reads) below the
// call confidence, but call nothing false.
TEST(DevivazuzoAssemblyRun, EveryModeOnTheExampleData)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    TempDir d("hc_modes");
    const auto truth = calls(kTruth, kRef);
    ASSERT_EQ(truth.size(), 37u);
    struct Case {
        int mode;
        size_t found;
    };
    const Case cases[] = {{0, 37}, {1, 37}, {2, 36}, {3, 37}, {4, 37}, {5, 0}, {8, 36}, {9, 36}, {11, 36}, {12, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE("assemble_mode " + std::to_string(c.mode));
        const std::string out = d.file('m' + std::to_string(c.mode) + ".vcf.gz");
        const Outcome o = driver("-t 8 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo --assemble_mode " +
                                 std::to_string(c.mode) + " " + shq(out));
        ASSERT_EQ(o.status, 0) << o.err;
        size_t found = 0;
        for (const auto& [k, gt] : calls(out, kRef)) {
            const auto it = truth.find(k);
            ASSERT_NE(it, truth.end()) << "false call " << k;
            EXPECT_EQ(gt, it->second) << k;
            ++found;
        }
        EXPECT_EQ(found, c.found);
    }
    // The multi-k and feature-graph paths do not depend on the thread count.
    for (const int mode : {9, 2}) {
        const std::string one = d.file("one" + std::to_string(mode) + ".vcf.gz");
        const Outcome o = driver("-t 1 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo --assemble_mode " +
                                 std::to_string(mode) + " " + shq(one));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(body(one), body(d.file('m' + std::to_string(mode) + ".vcf.gz"))) << mode;
    }
}

// A 3-kb contig read 1200 deep (100-base single reads, 12 starting at every
// position) with a heterozygous SNV at 1001 and a homozygous 2-base deletion
// at 2001 (1-based, anchor base first).
struct DeepFixture {
    std::string ref, bam;
};

DeepFixture makeDeep(const TempDir& d)
{
    std::mt19937 rng(7);
    std::string seq(3000, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    // The deleted bases differ from their neighbours, so the deletion has
    // one place.
    seq[2000] = 'G';
    seq[2001] = 'T';
    seq[2002] = 'C';
    seq[1999] = 'A';
    seq[1000] = 'C';
    DeepFixture f{d.file("deep.fa"), d.file("deep.bam")};
    testutil::writeFile(f.ref, ">chrD\n" + seq + "\n");
    run("samtools faidx " + shq(f.ref));

    std::string alt = seq;
    alt[1000] = 'T';
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrD\tLN:3000\n@RG\tID:rg\tSM:DEEP\n";
    const std::string qual(100, '?');
    int n = 0;
    for (int p = 0; p + 102 <= 3000; ++p) {
        if (p == 2000 || p == 2001) continue; // no read starts inside the deletion
        for (int k = 0; k < 12; ++k, ++n) {
            const std::string& hap = (n % 2) ? alt : seq;
            std::string bases, cigar;
            if (p < 2000 && p + 100 > 2000) {
                const int left = 2000 - p;
                bases = hap.substr(size_t(p), size_t(left)) + hap.substr(2002, size_t(100 - left));
                cigar = std::to_string(left) + "M2D" + std::to_string(100 - left) + "M";
            } else {
                bases = hap.substr(size_t(p), 100);
                cigar = "100M";
            }
            sam += 'r' + std::to_string(n) + "\t" + std::to_string((n / 2) % 2 ? 16 : 0) + "\tchrD\t" +
                   std::to_string(p + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t" + qual + "\tRG:Z:rg\n";
        }
    }
    testutil::writeFile(d.file("deep.sam"), sam);
    run("samtools sort -o " + shq(f.bam) + " " + shq(d.file("deep.sam")) + " 2>/dev/null && samtools index " +
        shq(f.bam));
    return f;
}

TEST(DevivazuzoAssemblyRun, DeepRegionsTakeTheFeatureGraph)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("samtools")) GTEST_SKIP() << "no bcftools/samtools";
    TempDir d("hc_deep");
    const DeepFixture f = makeDeep(d);
    const std::map<std::string, std::string> want = {{"chrD:1001:C>T", "0/1"}, {"chrD:2000:AGT>A", "1/1"}};
    const std::string io = "-r " + shq(f.ref) + " -i " + shq(f.bam) + " --algo Devivazuzo ";

    // Default depth limit 1000 below the region depth: the feature graph
    // assembles, at one thread and at eight alike.
    const std::string deep8 = d.file("deep8.vcf.gz"), deep1 = d.file("deep1.vcf.gz");
    const Outcome o = driver("-t 8 " + io + "--resample_depth 1000 " + shq(deep8), "dbgloc='chrD:1001#4' ");
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
    EXPECT_NE(o.err.find("doFeatureAssemble=t doHCAssemble=f"), std::string::npos);
    EXPECT_EQ(o.err.find("doHCAssemble=t"), std::string::npos);
    EXPECT_EQ(calls(deep8, f.ref), want);
    ASSERT_EQ(driver("-t 1 " + io + "--resample_depth 1000 " + shq(deep1)).status, 0);
    EXPECT_EQ(body(deep1), body(deep8));

    // Above the region depth read threading assembles, with the same calls.
    const std::string rt = d.file("rt.vcf.gz");
    const Outcome r = driver("-t 8 " + io + shq(rt), "dbgloc='chrD:1001#4' ");
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("doFeatureAssemble=f doHCAssemble=t"), std::string::npos);
    EXPECT_EQ(calls(rt, f.ref), want);
}

// A 2-kb contig with runs of 20, 28, 36 and 40 A's, each followed 30 bases
// later by a heterozygous SNV, read 30 deep (100-base single reads, one
// start every 3 positions, alternating haplotypes).
struct HomopolymerFixture {
    std::string ref, bam;
    std::map<std::string, std::string> snvs; // "chrH:POS:REF>ALT" -> "0/1"
};

HomopolymerFixture makeHomopolymers(const TempDir& d)
{
    std::mt19937 rng(11);
    std::string seq(2000, 'A');
    for (char& c : seq) c = "CGT"[rng() % 3]; // no A outside the runs: each run is exactly its length
    std::string alt = seq;
    HomopolymerFixture f{d.file("hp.fa"), d.file("hp.bam"), {}};
    const int runs[][2] = {{300, 20}, {700, 28}, {1100, 36}, {1500, 40}};
    for (const auto& [at, len] : runs) {
        seq.replace(size_t(at), size_t(len), size_t(len), 'A');
        alt.replace(size_t(at), size_t(len), size_t(len), 'A');
        const size_t snv = size_t(at + len + 30);
        alt[snv] = seq[snv] == 'C' ? 'G' : 'C';
        f.snvs["chrH:" + std::to_string(snv + 1) + ":" + seq[snv] + ">" + alt[snv]] = "0/1";
    }
    testutil::writeFile(f.ref, ">chrH\n" + seq + "\n");
    run("samtools faidx " + shq(f.ref));
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrH\tLN:2000\n@RG\tID:rg\tSM:HP\n";
    const std::string qual(100, '?');
    int n = 0;
    for (int p = 0; p + 100 <= 2000; p += 3, ++n) {
        const std::string& hap = n % 2 ? alt : seq;
        sam += 'h' + std::to_string(n) + "\t" + std::to_string((n / 2) % 2 ? 16 : 0) + "\tchrH\t" + std::to_string(p + 1) +
               "\t60\t100M\t*\t0\t0\t" + hap.substr(size_t(p), 100) + "\t" + qual + "\tRG:Z:rg\n";
    }
    testutil::writeFile(d.file("hp.sam"), sam);
    run("samtools sort -o " + shq(f.bam) + " " + shq(d.file("hp.sam")) + " 2>/dev/null && samtools index " +
        shq(f.bam));
    return f;
}

// Homopolymers longer than the smallest k loop onto themselves in the
// multi-k assembler's graph: every mode ends (in seconds, where duplicated
// evidence once grew without bound) and calls the SNVs beside the runs.
TEST(DevivazuzoAssemblyRun, HomopolymersInEveryMultiKmerMode)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("samtools")) GTEST_SKIP() << "no bcftools/samtools";
    TempDir d("hc_homopolymer");
    const HomopolymerFixture f = makeHomopolymers(d);
    for (int mode : {0, 8, 9, 11}) {
        SCOPED_TRACE(mode);
        const std::string out = d.file('m' + std::to_string(mode) + ".vcf.gz");
        // A run away assembly is stopped rather than left to fill the machine.
        const Outcome o = driver("-t 4 -r " + shq(f.ref) + " -i " + shq(f.bam) + " --algo Devivazuzo --assemble_mode " +
                                     std::to_string(mode) + " " + shq(out),
                                 "ulimit -v 4000000; timeout 300 ");
        ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
        EXPECT_EQ(calls(out, f.ref), f.snvs);
    }
}

// A region whose k-mer sizes read threading refuses says which and why in
// its dbgloc assembly trace.
TEST(DevivazuzoAssemblyRun, TraceNamesRefusedKmerSizes)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    TempDir d("hc_refused");
    const HomopolymerFixture f = makeHomopolymers(d);
    const Outcome o = driver("-t 2 -r " + shq(f.ref) + " -i " + shq(f.bam) + " --algo Devivazuzo --assemble_mode 0 " +
                                 shq(d.file("out.vcf.gz")),
                             "dbgloc='chrH:1570#4' ");
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
    // The run of 40 A's repeats every k-mer up to 40 in the reference.
    for (int k : {10, 25}) {
        const std::string text = ": Not using kmer size of " + std::to_string(k) +
                                 " in read threading assembler because the reference repeats a kmer";
        EXPECT_NE(o.err.find(text), std::string::npos) << k << "\n" << o.err.substr(0, 3000);
    }
}

// The verbose trace of one locus: which read pieces each haplotype holds,
// the unmatched count and the haplotype coverage table.
TEST(DevivazuzoAssemblyRun, VerboseTraceOfOneLocus)
{
    TempDir d("hc_trace");
    const Outcome o = driver("-t 4 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo " +
                                 shq(d.file("out.vcf.gz")),
                             "dbgloc='chrA:85321#4' ");
    ASSERT_EQ(o.status, 0);
    for (const char* text : {"extened active region chrA:85184-85458\n", "refHaplotype : bases=",
                             "read clips matching haps:\n", "p_cover\tp_distinct\to_distinct\to_cover\n",
                             "haplotype after assembleReads:2\n", "after local assembler, got 2 haplotypes"})
        EXPECT_NE(o.err.find(text), std::string::npos) << text;
    // The reference piece is held by the reference haplotype from offset 0,
    // and the table has one row per haplotype.
    EXPECT_NE(o.err.find("ref:0-275:1:"), std::string::npos);
    const size_t total = o.err.find("Total ");
    ASSERT_NE(total, std::string::npos);
    EXPECT_NE(o.err.find(" unmatched reads\n", total), std::string::npos);
    const size_t table = o.err.find("p_cover\t");
    std::istringstream rows(o.err.substr(table));
    std::string line;
    std::getline(rows, line);
    int n = 0;
    while (std::getline(rows, line) && line.find("\tbases=") != std::string::npos) ++n;
    EXPECT_EQ(n, 2);
}

} // namespace
