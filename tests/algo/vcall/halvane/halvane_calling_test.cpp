// Calling with the model-assisted caller through the driver binary: the
// example data (the planted SNPs and indels with their genotypes, the same
// output at 1 and 8 threads and with the pair-HMM work cut into jobs), GVCF
// bands, the debug BAM and histograms, a hand-made breakend; and the pieces
// of the site step on small tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/halvane/Halvane.h"
#include "base/Error.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";
const std::string kTruth = kSrc + "/examples/truth.vcf.gz";
const std::string kData = kSrc + "/tests/algo/vcall/halvane/data";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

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

std::vector<std::string> lines(const std::string& t)
{
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Everything but the command-line entry, which names the output and the time.
std::string body(const std::string& path)
{
    std::string out;
    for (const std::string& l : lines(run("bgzip -dc " + shq(path))))
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

// "CHROM:POS:REF>ALT" -> GT after splitting and left-normalising.
std::map<std::string, std::string> normalised(const std::string& vcf)
{
    std::map<std::string, std::string> out;
    const std::string text = run("bcftools norm -f " + shq(kRef) + " -m -any " + shq(vcf) +
                                 " 2>/dev/null | bcftools query -i 'GT!=\"0/0\"' -f '%CHROM:%POS:%REF>%ALT\\t[%GT]\\n'");
    for (const std::string& l : lines(text)) {
        const size_t tab = l.find('\t');
        std::string gt = l.substr(tab + 1);
        std::replace(gt.begin(), gt.end(), '|', '/');
        out[l.substr(0, tab)] = gt;
    }
    return out;
}

bool haveTools() { return testutil::haveTool("bcftools") && testutil::haveTool("bgzip"); }

std::string exampleRun(const TempDir& d, const std::string& name, const std::string& threads,
                       const std::string& extra = "")
{
    const std::string out = d.file(name);
    const Outcome o = driver("-t " + threads + " -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Halvane " + extra +
                             " " + shq(out));
    EXPECT_EQ(o.status, 0) << o.err;
    return out;
}

TEST(HalvaneCalling, PlantedVariantsWithGenotypesSameAtOneAndEightThreads)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or bgzip not installed";
    TempDir d("halvane_call");
    const std::string one = exampleRun(d, "t1.vcf.gz", "1");
    const std::string eight = exampleRun(d, "t8.vcf.gz", "8");
    EXPECT_TRUE(exists(one + ".tbi"));
    EXPECT_EQ(body(one), body(eight));

    const std::map<std::string, std::string> truth = normalised(kTruth), calls = normalised(eight);
    ASSERT_EQ(truth.size(), 37u);
    int found = 0, sameGenotype = 0;
    for (const auto& [key, gt] : truth) {
        auto it = calls.find(key);
        if (it == calls.end()) continue;
        ++found;
        sameGenotype += it->second == gt;
    }
    // One planted SNP (chrA:85321, 4 of 14 reads) may fall below QUAL 30:
    // see WeakSnpLosesOnlyPoorlyModelledReads.
    EXPECT_GE(found, 36);
    EXPECT_EQ(sameGenotype, found);
    EXPECT_LE(calls.size(), truth.size() + 1) << "false calls on the example data";

    // bcftools reads the output without a complaint; REF matches the reference.
    const std::string warn = run("bcftools norm -c e -f " + shq(kRef) + " " + shq(eight) + " -o /dev/null 2>&1");
    EXPECT_EQ(warn.find("REF_MISMATCH"), std::string::npos) << warn;
}

// The SNP's haplotypes are cut to 20 bases around it, so each read is
// scored on 41 bases, where the pair-HMM's poorly-modelled test allows one
// error of quality 40: two of its 14 reads (one with the ALT) carry another
// mismatch of quality 21 or 23 and are left out. Without that test every
// read counts and the SNP is called with all four ALT reads.
TEST(HalvaneCalling, WeakSnpLosesOnlyPoorlyModelledReads)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or bgzip not installed";
    TempDir d("halvane_weak");
    const std::string out = exampleRun(d, "all.vcf.gz", "2", "--phmm_param filterPoorlyModeledRead=0");
    const std::string rec =
        run("bcftools query -r chrA:85321 -f '%REF>%ALT\t[%GT\t%AD\t%DP]\n' " + shq(out) + " 2>/dev/null");
    EXPECT_EQ(rec, "A>C\t0/1\t10,4\t14\n");
}

TEST(HalvaneCalling, PairHmmJobsChangeNothing)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or bgzip not installed";
    TempDir d("halvane_chunks");
    const std::string whole = exampleRun(d, "whole.vcf.gz", "4", "--phmm_chunk_size 0");
    const std::string out = d.file("chunked.vcf.gz");
    int st = 0;
    const std::string err = run("dbgloc='chrA:1-300000#8' " + std::string(PEL_DRIVER_PATH) + " -t 4 -r " +
                                    shq(kRef) + " -i " + shq(kBam) + " --algo Halvane --phmm_chunk_size 50 " +
                                    shq(out) + " 2>&1 >/dev/null",
                                &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_NE(err.find("CHUNK chrA:"), std::string::npos);
    EXPECT_EQ(body(whole), body(out));
}

TEST(HalvaneCalling, GvcfBandsTileTheContigsAtAnyThreadCount)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or bgzip not installed";
    TempDir d("halvane_gvcf");
    const std::string one = exampleRun(d, "t1.g.vcf.gz", "1", "--emit_mode gvcf");
    const std::string eight = exampleRun(d, "t8.g.vcf.gz", "8", "--emit_mode gvcf");
    EXPECT_EQ(body(one), body(eight));
    int st = 0;
    const std::string check = run("bash " + shq(kSrc + "/bench/vcall/gvcf_check.sh") + " " + shq(eight) + " " + shq(kRef) +
                                      " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << check;
    EXPECT_NE(check.find("PASS"), std::string::npos) << check;
    EXPECT_EQ(run("bcftools view " + shq(eight) + " 2>&1 >/dev/null"), "");
    // Every variant record carries <NON_REF>; the planted variants are there.
    const std::string records = run("bcftools view -H -i 'INFO/END=\".\"' " + shq(eight) + " | cut -f5");
    size_t n = 0;
    for (const std::string& alt : lines(records)) {
        ++n;
        EXPECT_NE(alt.find("<NON_REF>"), std::string::npos) << alt;
    }
    EXPECT_GE(n, 36u);
}

TEST(HalvaneCalling, DebugBamAndHistogramsAtOneAndEightThreads)
{
    if (!haveTools() || !testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir d("halvane_dbg");
    std::string hist[2];
    const char* threads[2] = {"1", "8"};
    for (int i = 0; i < 2; ++i) {
        const std::string bam = d.file(std::string("dbg") + threads[i] + ".bam");
        int st = 0;
        hist[i] = run(std::string(PEL_DRIVER_PATH) + " -t " + threads[i] + " -r " + shq(kRef) + " -i " + shq(kBam) +
                          " --algo Halvane --bam_output " + shq(bam) + " --output_assemble_metric " +
                          shq(d.file(std::string("o") + threads[i] + ".vcf.gz")) + " 2>/dev/null",
                      &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(run("samtools quickcheck " + shq(bam) + " && echo ok"), "ok\n");
        EXPECT_EQ(run("samtools index " + shq(bam) + " " + shq(bam + ".csi") + " && echo ok"), "ok\n");
        const std::string tags = run("samtools view " + shq(bam) + " | grep -c 'ZR:Z:A'");
        EXPECT_GT(std::stoi(tags), 100);
    }
    for (const char* name : {"hist_org_hcnt", "hist_unmatched_read_ratio", "hist_hcnt", "hist_poor_read_ratio"})
        EXPECT_NE(hist[0].find(name), std::string::npos) << name;
    EXPECT_EQ(hist[0], hist[1]);
}

TEST(HalvaneCalling, BreakendWritesItsHaplotype)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or bgzip not installed";
    TempDir d("halvane_bnd");
    const std::string out = d.file("bnd.vcf.gz");
    const Outcome o = driver("-r " + shq(kData + "/breakend.fa") + " -i " + shq(kData + "/breakend.bam") +
                             " --algo Halvane --var_type snp,indel,bnd " + shq(out));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> recs =
        lines(run("bcftools query -f '%POS\\t%REF\\t%ALT\\t%INFO/BNDHAP\\t[%GT]\\n' " + shq(out)));
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> f;
    std::istringstream in(recs[0]);
    for (std::string s; std::getline(in, s, '\t');) f.push_back(s);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], "1500");
    // One single breakend: the reference base, the foreign bases, then ".".
    EXPECT_EQ(f[2].front(), f[1].front());
    EXPECT_EQ(f[2].back(), '.');
    // The haplotype's bases without the allele's foreign sequence, then its
    // CIGAR, whose aligned part is that many bases.
    const size_t bar = f[3].find('|');
    ASSERT_NE(bar, std::string::npos) << f[3];
    const std::string cigar = f[3].substr(bar + 1);
    EXPECT_EQ(cigar, std::to_string(bar) + "M" + std::to_string(f[2].size() - 2) + "S");
    EXPECT_EQ(f[4], "0/1");
    // Without bnd the clip is not an allele.
    const std::string plain = d.file("plain.vcf.gz");
    ASSERT_EQ(driver("-r " + shq(kData + "/breakend.fa") + " -i " + shq(kData + "/breakend.bam") +
                     " --algo Halvane " + shq(plain))
                  .status,
              0);
    EXPECT_EQ(run("bcftools view -H " + shq(plain) + " | grep -c '\\.\t' || true"), "0\n");
}

TEST(HalvaneSites, BreakendHaplotypeIsTheBestSupportedOfItsList)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three clips x three haplotypes; alleles REF, ALT1 (haplotypes 1, 2).
    const std::vector<double> hap = {-1, -9, -8, -9, -1, -3, -9, -4, -1};
    const std::vector<std::vector<int>> lists = {{0}, {1, 2}};
    struct Case {
        const char* name;
        std::vector<double> site; // clips x 2
        int expected;
    };
    const Case cases[] = {
        {"both ALT clips count", {-1, -9, -9, -1, -9, -1}, 2},  // sums: h1 -7, h2 -4
        {"only the first ALT clip", {-1, -9, -9, -1, -9, -8.9}, 1},
        {"a NaN reference row is skipped", {-1, -9, nan, nan, -9, -1}, 2},
        {"no clip favours it: first of the list", {-1, -1, -1, -1, -1, -1}, 1},
        {"a margin below 0.2 does not count", {-1, -9, -9, -1, -1.1, -1}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pickBreakendHaplotype(1, 2, 3, 3, lists, hap.data(), c.site.data()), c.expected) << c.name;
    // An allele no haplotype carries (a given one) has none.
    const std::vector<std::vector<int>> empty = {{0, 1, 2}, {}};
    EXPECT_EQ(pickBreakendHaplotype(1, 2, 3, 3, empty, hap.data(), cases[0].site.data()), -1);
}

TEST(HalvaneSites, MatrixBoundsAreCheckedBeforeUse)
{
    EXPECT_NO_THROW(checkMatrixSize("Halvane", "test", 1000, 1000));
    EXPECT_NO_THROW(checkMatrixSize("Halvane", "test", 0, 5));
    const size_t big = size_t(1) << 31;
    for (auto [rows, cols] : {std::pair<size_t, size_t>{big, 1}, {1, big}, {size_t(1) << 20, size_t(1) << 12},
                              {std::numeric_limits<size_t>::max(), 3}}) {
        try {
            checkMatrixSize("Halvane", "read-versus-haplotype", rows, cols);
            ADD_FAILURE() << rows << " x " << cols;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Halvane: the read-versus-haplotype matrix"), std::string::npos);
        }
    }
}

TEST(HalvaneSites, AltLimitKeepsTheFirstOfTiedAlleles)
{
    // REF 0 and three ALTs of -5: with a limit of 2 the first two stay.
    EXPECT_EQ(keptAlleles({0, -5, -5, -5}, 2), (std::vector<size_t>{1, 2}));
    // A tie with the REF's score keeps at most the limit.
    EXPECT_EQ(keptAlleles({0, 0, 0, -1}, 2), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(keptAlleles({0, -1, 0, 0}, 1), (std::vector<size_t>{2}));
}

} // namespace
