// The region loop of the tumour-normal caller's engine: where regions are
// handed to the driver (through the engine's hook), given alleles, the
// callable count, and that neither depends on how a shard is cut into
// windows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../OncoRunFixture.h"
#include "base/Error.h"

namespace {

using oncotest::OncoRun;
using oncotest::SamRead;
using testutil::shq;
using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;

// 25 tumour reads over 1000 (5 with an ALT at quality 30) and 12 normal
// reads, starting from 960 every 2 bases, 80 long.
std::vector<SamRead> siteReads(const OncoRun& run)
{
    std::vector<SamRead> sam;
    for (int i = 0; i < 25; ++i) {
        SamRead r = run.refRead('t' + std::to_string(i), 960 + 2 * (i % 10), 80, 30);
        if (i < 5) r.seq[size_t(1000 - (960 + 2 * (i % 10)))] = run.altAt(1000);
        sam.push_back(r);
    }
    for (int i = 0; i < 12; ++i) sam.push_back(run.refRead('n' + std::to_string(i), 960 + 2 * i, 80, 30, "normal"));
    return sam;
}

// siteReads with 12 of the tumour reads carrying the ALT: enough for a
// haplotype of its own.
std::vector<SamRead> mutantReads(const OncoRun& run)
{
    std::vector<SamRead> sam = siteReads(run);
    for (int i = 5; i < 12; ++i) {
        SamRead& r = sam[size_t(i)];
        r.seq[size_t(1000 - (r.pos - 1))] = run.altAt(1000);
    }
    return sam;
}

struct Outcome {
    Pieces pieces;
    uint64_t callable = 0;
};

// One shard [0, 3000) of c1 cut into exec windows of `step` bases.
Outcome runShard(OncoRun& run, uint32_t step)
{
    Outcome o;
    run.engine->regionHook = [&](const Locus& l) { o.pieces.emplace_back(l.start, l.end); };
    run.beginShard(0, 3000);
    for (uint32_t s = 0; s < 3000; s += step) run.engine->exec(s, std::min<uint32_t>(3000, s + step));
    o.callable = run.endShard();
    return o;
}

TEST(SomaticRegionLoop, RegionsAndCallableDoNotDependOnWindows)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    Outcome first;
    for (uint32_t step : {3000u, 1000u, 333u, 50u}) {
        OncoRun run;
        run.start(siteReads(run), {});
        const Outcome o = runShard(run, step);
        ASSERT_FALSE(o.pieces.empty()) << step;
        bool covered = false;
        for (const auto& [s, e] : o.pieces) {
            EXPECT_LE(e - s, 300u);
            covered = covered || (s <= 1000 && 1000 < e);
        }
        EXPECT_TRUE(covered) << step;
        // Depth 10 and more: 978..1039 (12 normal + 25 tumour reads, 2 apart),
        // plus the active positions wherever the track is not 0.
        EXPECT_GE(o.callable, 62u);
        if (step == 3000) first = o;
        EXPECT_EQ(o.pieces, first.pieces) << step;
        EXPECT_EQ(o.callable, first.callable) << step;
    }
}

TEST(SomaticRegionLoop, HighThresholdLeavesOnlyTheDepthCount)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    OncoRun run;
    run.start(siteReads(run), {"--min_init_tumor_lod", "1000", "--callable_depth", "30"});
    const Outcome o = runShard(run, 500);
    EXPECT_TRUE(o.pieces.empty());
    // 37 reads cover 978..1039 only where every read reaches: tumour reads
    // 960..1038 start, 80 long; with 30 or more of them the range is narrow.
    uint64_t expected = 0;
    for (int p = 0; p < 3000; ++p) {
        int depth = 0;
        for (int i = 0; i < 25; ++i) depth += p >= 960 + 2 * (i % 10) && p < 1040 + 2 * (i % 10);
        for (int i = 0; i < 12; ++i) depth += p >= 960 + 2 * i && p < 1040 + 2 * i;
        expected += depth >= 30;
    }
    EXPECT_EQ(o.callable, expected);
}

// Given events make their span active, reads or not; symbolic REFs count
// one position. With one read (depth 1, below callable_depth) only the
// active positions are callable.
TEST(SomaticRegionLoop, GivenAlleles)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix missing";
    struct Case {
        std::string ref, filter;
        bool includeAll;
        uint64_t callable;
    } cases[] = {
        {"<DEL>", "PASS", false, 1},
        {"ACGTACGTAC", ".", false, 10},
        {"ACGTACGTAC", "LowQual", false, 0},
        {"ACGTACGTAC", "LowQual", true, 10},
    };
    for (const Case& c : cases) {
        OncoRun run;
        const std::string vcf = run.dir.file("given.vcf");
        testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                 "c1\t1501\t.\t" + c.ref + "\tA\t.\t" + c.filter + "\t.\n");
        int st = 0;
        testutil::run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
        ASSERT_EQ(st, 0);
        std::vector<std::string> opts = {"--given", vcf + ".gz"};
        if (c.includeAll) opts.insert(opts.end(), {"--given_include_all", "1"});
        run.start({run.refRead("one", 1400, 300, 30)}, opts);
        const Outcome o = runShard(run, 1000);
        EXPECT_EQ(o.callable, c.callable) << c.ref << " " << c.filter;
        EXPECT_EQ(o.pieces.empty(), c.callable == 0) << c.ref << " " << c.filter;
    }
}

// A called region ends in records: the site's SNV, bgzipped and indexed,
// with the statistics beside it and the same bytes at one and four threads.
TEST(SomaticRegionLoop, GenotypingWritesTheCalls)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "tools not installed";
    OncoRun run;
    run.start(mutantReads(run), {});
    const std::string bam = run.dir.file("hap.bam");
    std::string text[2];
    for (int t = 0; t < 2; ++t) {
        const std::string out = run.dir.file("run" + std::to_string(t) + ".vcf.gz");
        int st = 0;
        const std::string err = testutil::run(
            std::string(PEL_DRIVER_PATH) + " -t " + (t ? "4" : "1") + " -r " + shq(run.dir.file("ref.fa")) + " -i " +
                shq(run.dir.file("in.bam")) + " --algo VUdizivodava2 --tumor_sample T1 --normal_sample N1 --bam_output " +
                shq(bam) + " " + shq(out) + " 2>&1 >/dev/null",
            &st);
        ASSERT_EQ(st, 0) << err;
        for (const char* suffix : {"", ".tbi", ".stats"}) EXPECT_TRUE(std::ifstream(out + suffix).good()) << suffix;
        for (const char* suffix : {"", ".bai"}) EXPECT_TRUE(std::ifstream(bam + suffix).good()) << suffix;
        text[t] = testutil::run("bcftools view -H " + shq(out), &st);
        EXPECT_EQ(st, 0);
        testutil::run("bcftools norm -c e -f " + shq(run.dir.file("ref.fa")) + " " + shq(out) + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0);
    }
    EXPECT_EQ(text[0], text[1]);
    const std::string expected = "c1\t1001\t.\t" + run.c1.substr(1000, 1) + "\t" + std::string(1, run.altAt(1000)) +
                                 "\t.\t.\t";
    EXPECT_EQ(text[0].compare(0, expected.size(), expected), 0) << text[0];
    for (const char* key : {"TLOD=", "NLOD=", "NALOD=", "POPAF=6", "ECNT=1", "MBQ=", "MMQ=", "MFRL=", "MPOS=",
                            "AS_SB_TABLE=", "DP=", "GT:AD:AF:DP:F1R2:F2R1:SB"})
        EXPECT_NE(text[0].find(key), std::string::npos) << key << "\n" << text[0];
}

} // namespace
