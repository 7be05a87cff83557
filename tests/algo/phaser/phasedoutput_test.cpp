// VariantPhaser's writers and shard merge: single lines as tables, then
// hand-made shard results fed to merge in shard order, read back with
// bcftools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/phaser/PhaserTestUtil.h"

using phasertest::block;
using phasertest::kEx;
using phasertest::kHeader;
using phasertest::makeVcf;
using phasertest::PhaserRun;
using testutil::shq;

namespace {

// Data lines of a bgzipped VCF as written; bcftools must read it without a word.
std::vector<std::string> dataLines(const std::string& vcf)
{
    const testutil::Shell check = testutil::sh("bcftools view -H " + shq(vcf) + " 2>&1 >/dev/null");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
    const testutil::Shell r = testutil::sh("zcat " + shq(vcf) + " | grep -v '^#'");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> textLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(testutil::readFile(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

const std::string kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
const std::string kFormats = "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                             "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                             "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";

} // namespace

TEST(PhasedOutputWriters, EventWithPhase)
{
    struct Case {
        const char* in;  // FORMAT and sample columns
        const char* ps;
        std::vector<int32_t> alleles;
        const char* want;
        bool asGiven = false;
    };
    const Case cases[] = {
        {"GT:AD\t0/1:3,4", "1000", {0, 1}, "GT:AD:PS\t0|1:3,4:1000"},
        {"GT:PS:AD\t0/1:7:3,4", "1000", {1, 0}, "GT:PS:AD\t1|0:1000:3,4"},
        {"GT:AD:PS\t0|1:3,4:55", "", {}, "GT:AD\t0/1:3,4"},
        {"PS:GT\t55:1|0", "", {}, "GT\t1/0"},
        {"GT\t1|1", "", {}, "GT\t1/1"},
        // No GT: as it came, never phased. Unphased, "|" is made "/" and a
        // PS is only removed with its value.
        {"DP:AD\t5:3,4", "1000", {0, 1}, "DP:AD\t5:3,4"},
        {"GT:PS:AD\t0|1:55", "", {}, "GT:AD\t0/1"},
        // A sample that drops trailing fields reads as its twin with ".":
        // phased, the dropped fields written out before its PS.
        {"GT:AD:PS\t0|1", "1000", {0, 1}, "GT:AD:PS\t0|1:.:1000"},
        {"GT:PS:AD\t0|1:55", "1000", {0, 1}, "GT:PS:AD\t0|1:1000:."},
        {"GT:AD:DP\t0/1:3,4", "1000", {1, 0}, "GT:AD:DP:PS\t1|0:3,4:.:1000"},
        {"GT:AD:PS\t0|1:.:.", "1000", {0, 1}, "GT:AD:PS\t0|1:.:1000"},
        {"GT:AD\t0/1:3,4:9", "1000", {0, 1}, "GT:AD\t0/1:3,4:9"}, // more values than keys: as it came
        // A record selection did not take keeps its phase and PS.
        {"GT:PS:AD\t0|1:55:3,4", "", {}, "GT:PS:AD\t0|1:55:3,4", true},
        {"GT:AD:PS\t1|1", "", {}, "GT:AD:PS\t1|1", true},
    };
    testutil::TempDir tmp("pel_vphaser_w");
    for (const Case& c : cases) {
        const std::string path = tmp.file("w.vcf");
        VCFWriter w("t");
        w.open(path);
        w.continueContig("chrA");
        std::string text = std::string("chrA\t1000\t.\tA\tC\t50\tPASS\tDP=3\t") + c.in;
        VCFCache::Event e{};
        ASSERT_EQ(e.parse(text.data()), 0);
        VariantPhaser::writeOutEventWithPhase(&w, e, c.ps, c.alleles, c.asGiven);
        w.close();
        EXPECT_EQ(testutil::readFile(path), std::string("chrA\t1000\t.\tA\tC\t50\tPASS\tDP=3\t") + c.want + "\n")
            << c.in;
    }
    // Eight columns: the line as it came.
    const std::string path = tmp.file("w8.vcf");
    VCFWriter w("t");
    w.open(path);
    w.continueContig("chrA");
    std::string text = "chrA\t5\trs1\tA\tC\t.\t.\t.";
    VCFCache::Event e{};
    ASSERT_EQ(e.parse(text.data()), 0);
    VariantPhaser::writeOutEventWithPhase(&w, e, "", {});
    w.close();
    EXPECT_EQ(testutil::readFile(path), "chrA\t5\trs1\tA\tC\t.\t.\t.\n");
}

TEST(PhasedOutputWriters, BedLines)
{
    struct Case {
        uint8_t flags;
        const char* plain; // without output_bed_tag
        const char* tagged;
    };
    // The 0-based run 100..199 is stored as 101..201 and printed 100 and 200.
    const Case cases[] = {
        {kBedPhased, "chrA\t100\t200\n", "chrA\t100\t200\tPHASED\n"},
        {0, "", "chrA\t100\t200\tUNPHASED\n"},
        {kBedPhased | kBedPoor, "", "chrA\t100\t200\tPHASED,POOR\n"},
        {kBedLowCov | kBedPhaseBias | kBedPoor | kBedExtLowCov, "",
         "chrA\t100\t200\tUNPHASED,LOWCOV,PHASEBIAS,POOR,EXT_LOWCOV\n"},
    };
    for (const Case& c : cases) {
        const BedInterval r{"chrA", 101, 201, c.flags};
        EXPECT_EQ(VariantPhaser::bedLine(r, false), c.plain);
        EXPECT_EQ(VariantPhaser::bedLine(r, true), c.tagged);
    }
}

// One block written with the records around it: which records are phased,
// which are written unphased, which as given, and the out_ext lines.
TEST(PhasedOutputMerge, BlockRecordsAndExtLines)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    PhaserRun s;
    const std::string vcf = makeVcf(s.tmp, "in.vcf",
                                    kHeader + kFormats + kColumns +
                                        "chrA\t101\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t1000\t.\tA\tC\t.\tPASS\t.\tGT:AD\t0/1:3,4\n"
                                        "chrA\t2000\t.\tA\tG\t.\tPASS\t.\tGT:PS\t0|1:7\n"
                                        "chrA\t3000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t4000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t5000\t.\tA\tAT\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t6000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t6000\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t7500\t.\tA\tC\t.\tPASS\t.\tDP\t5\n"
                                        "chrA\t8000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                        "chrA\t8500\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:55\n"
                                        "chrA\t9500\t.\tA\tC\t.\tPASS\t.\tGT:AD:PS\t0|1:3\n");
    const std::string out = s.tmp.file("out.vcf.gz"), ext = s.tmp.file("ext.vcf.gz");
    auto p = s.make({"-v", vcf, "--out_ext", ext, out});
    p->init();

    PhaseBlock pb = block("chrA", 999, 9000, 900, 9100, 500, 9200,
                          {999, 1999, 2999, 3999, 4999, 5999, 6999, 7999, 8999},
                          {0, 1, 1, 0, 0, 0, 0, -1, -1}, {1, 0, 1, 1, 1, 1, 1, 1, -1});
    pb.variants[1].alts = "G";
    pb.variants[6].alts = ""; // no ALT: REF stands in the ALT column
    pb.variant_tags[3] = kTagPoor;
    auto r = std::make_unique<VariantPhaser::Result>();
    r->tailBlock = std::make_unique<PhaseBlock>(std::move(pb));
    p->merge(Shard{"chrA", 0, 200000, 0, 0, nullptr}, r.release());
    p->finish();

    const std::vector<std::string> want = {
        "chrA\t101\t.\tA\tC\t.\tPASS\t.\tGT\t0/1",
        "chrA\t1000\t.\tA\tC\t.\tPASS\t.\tGT:AD:PS\t0|1:3,4:1000",
        "chrA\t2000\t.\tA\tG\t.\tPASS\t.\tGT:PS\t0|1:7", // an input phase kept
        "chrA\t3000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1",  // alleles 1 and 1
        "chrA\t4000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1",  // poor
        "chrA\t5000\t.\tA\tAT\t.\tPASS\t.\tGT\t0/1", // indel
        "chrA\t6000\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:1000",
        "chrA\t6000\t.\tA\tG\t.\tPASS\t.\tGT\t0/1", // second at one position
        "chrA\t7500\t.\tA\tC\t.\tPASS\t.\tDP\t5",
        "chrA\t8000\t.\tA\tC\t.\tPASS\t.\tGT\t0/1", // an allele -1
        "chrA\t8500\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:55",
        "chrA\t9500\t.\tA\tC\t.\tPASS\t.\tGT:AD:PS\t0|1:3",
    };
    EXPECT_EQ(dataLines(out), want);
    const std::vector<std::string> wantExt = {
        "chrA\t1000\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:1000", "chrA\t2000\t.\tA\tG\t.\t.\t.\tGT:PS\t1|0:1000",
        "chrA\t3000\t.\tA\tC\t.\t.\t.\tGT:PS\t1/1:1000", "chrA\t5000\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:1000",
        "chrA\t6000\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:1000", "chrA\t7000\t.\tA\tA\t.\t.\t.\tGT:PS\t0|1:1000",
        "chrA\t8000\t.\tA\tC\t.\t.\t.\tGT:PS\t1/1:1000", "chrA\t9000\t.\tA\tC\t.\t.\t.\tGT:PS\t0/0:1000",
    };
    EXPECT_EQ(dataLines(ext), wantExt);
    EXPECT_EQ(p->unwrittenRecords(), 0u);
    EXPECT_EQ(testutil::sh("tabix " + shq(out) + " chrA:5500-8000 | cut -f2 | tr '\\n' ' '").out, "6000 6000 7500 8000 ");
}

// GT shapes against the block's allele pair at their site: a taken record is
// phased only when the pair is its own two GT alleles; a call with a missing
// allele is no heterozygote and comes out as the caller wrote it, PS kept.
TEST(PhasedOutputMerge, PhasedOnlyWithTheCallersOwnAlleles)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    struct Row {
        const char* alt;
        const char* format;
        const char* sample;
        int32_t h0, h1;    // the block's alleles at the site
        const char* want;  // GT and PS as bcftools query prints them
    };
    const Row rows[] = {
        {"C", "GT", "0/1", 0, 1, "0|1 1000"},
        {"C", "GT", "0/1", 1, 0, "1|0 1000"},
        {"C", "GT", "1/0", 0, 1, "0|1 1000"},
        {"C", "GT:PS", "0/1:7", 1, 0, "1|0 1000"},
        {"C,G", "GT", "1/2", 1, 2, "1|2 1000"},
        {"C,G", "GT", "1/2", 2, 1, "2|1 1000"},
        {"C,G", "GT", "1/2", 0, 1, "1/2 ."},
        {"C,G", "GT", "1/2", 2, 0, "1/2 ."},
        {"C,G", "GT:PS", "1/2:7", 1, 0, "1/2 ."}, // taken, not phased: its PS goes
        {"C,G", "GT", "0/1", 1, 2, "0/1 ."},
        {"C,G", "GT", "0/2", 2, 0, "2|0 1000"},
        {"C", "GT", "./1", 0, 1, "./1 ."},
        {"C", "GT", "1/.", 1, 0, "1/. ."},
        {"C", "GT", "0/.", 0, 1, "0/. ."},
        {"C", "GT:PS", "./1:7", 0, 1, "./1 7"},
    };
    PhaserRun s;
    std::string body;
    std::vector<uint32_t> pos;
    std::vector<int32_t> h0, h1;
    for (size_t i = 0; i < std::size(rows); ++i) {
        pos.push_back(uint32_t(1000 * (i + 1) - 1));
        h0.push_back(rows[i].h0);
        h1.push_back(rows[i].h1);
        body += "chrA\t" + std::to_string(1000 * (i + 1)) + "\t.\tA\t" + rows[i].alt + "\t.\tPASS\t.\t" +
                rows[i].format + "\t" + rows[i].sample + "\n";
    }
    const std::string vcf = makeVcf(s.tmp, "in.vcf", kHeader + kFormats + kColumns + body);
    const std::string out = s.tmp.file("out.vcf.gz");
    auto p = s.make({"-v", vcf, out});
    p->init();
    PhaseBlock pb = block("chrA", pos.front(), pos.back() + 1, 900, pos.back() + 100, 500, pos.back() + 200, pos, h0, h1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        pb.variants[i].alts = rows[i].alt;
        pb.variants[i].alts.erase(std::remove(pb.variants[i].alts.begin(), pb.variants[i].alts.end(), ','),
                                  pb.variants[i].alts.end());
    }
    auto r = std::make_unique<VariantPhaser::Result>();
    r->tailBlock = std::make_unique<PhaseBlock>(std::move(pb));
    p->merge(Shard{"chrA", 0, 200000, 0, 0, nullptr}, r.release());
    p->finish();

    EXPECT_EQ(dataLines(out).size(), std::size(rows));
    std::istringstream got(testutil::sh("bcftools query -f '[%GT %PS]\\n' " + shq(out)).out);
    for (const Row& row : rows) {
        std::string line;
        std::getline(got, line);
        EXPECT_EQ(line, row.want) << row.alt << " " << row.sample << " block " << row.h0 << "|" << row.h1;
    }
}

// Blocks joined across three shards, a refused join, a contig change, a
// block held until the end, and a gap between shards.
TEST(PhasedOutputMerge, ShardsInOrder)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    PhaserRun s;
    std::string body;
    for (const char* at : {"chrA\t1001", "chrA\t45001", "chrA\t55001", "chrA\t105001", "chrA\t155001", "chrA\t170001",
                           "chrB\t1001", "chrB\t40001", "chrB\t60001", "chrB\t90001"})
        body += std::string(at) + "\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n";
    const std::string vcf = makeVcf(s.tmp, "in.vcf", kHeader + kFormats + kColumns + body);
    const std::string out = s.tmp.file("out.vcf.gz"), bed = s.tmp.file("p.bed");
    auto p = s.make({"-v", vcf, "--out_bed", bed, "--output_bed_tag", "1", out});
    p->init();

    auto result = [] { return std::make_unique<VariantPhaser::Result>(); };
    auto held = [](PhaseBlock pb) { return std::make_unique<PhaseBlock>(std::move(pb)); };
    // chrA: the tail of the first shard takes the next two heads, the
    // first crossed; then a shard without blocks after a gap.
    auto r1 = result();
    r1->tailBlock = held(block("chrA", 45000, 45001, 44800, 60000, 40000, 50000, {45000}, {0}, {1}));
    r1->tailBlock->reads["r1"] = {44800, 60000, {0, -20}};
    p->merge(Shard{"chrA", 0, 50000, 0, 0, nullptr}, r1.release());
    auto r2 = result();
    r2->headBlock = held(block("chrA", 55000, 55001, 49900, 105100, 50000, 56000, {55000}, {0}, {1}));
    r2->headBlock->reads["r1"] = {49900, 105100, {-3, 0}};
    p->merge(Shard{"chrA", 50000, 100000, 0, 1, nullptr}, r2.release());
    auto r3 = result();
    r3->headBlock = held(block("chrA", 105000, 105001, 99000, 105200, 100000, 110000, {105000}, {0}, {1}));
    r3->headBlock->reads["r1"] = {99000, 105200, {0, -20}};
    p->merge(Shard{"chrA", 100000, 150000, 0, 2, nullptr}, r3.release());
    p->merge(Shard{"chrA", 160000, 200000, 0, 3, nullptr}, result().release());
    // chrB: no shared read, so the head is refused and held to the end.
    auto r5 = result();
    r5->tailBlock = held(block("chrB", 40000, 40001, 39900, 50100, 30000, 50000, {40000}, {0}, {1}));
    r5->tailBlock->reads["q"] = {39900, 50100, {0, -1}};
    r5->beds = {{"chrB", 30001, 60001, kBedPhased}};
    p->merge(Shard{"chrB", 0, 50000, 1, 0, nullptr}, r5.release());
    auto r6 = result();
    r6->headBlock = held(block("chrB", 60000, 60001, 59000, 60200, 50000, 70000, {60000}, {1}, {0}));
    r6->headBlock->reads["q2"] = {59000, 60200, {0, -1}};
    r6->beds = {{"chrB", 50001, 70001, kBedPhased | kBedPoor}};
    p->merge(Shard{"chrB", 50000, 100000, 1, 1, nullptr}, r6.release());
    p->finish();

    const testutil::Shell q =
        testutil::sh("bcftools query -f '%CHROM:%POS [%GT] [%PS]\\n' " + shq(out) + " 2>&1 | tr '\\n' ';'");
    EXPECT_EQ(q.out, "chrA:1001 0/1 .;chrA:45001 0|1 45001;chrA:55001 1|0 45001;chrA:105001 0|1 45001;"
                     "chrA:170001 0/1 .;chrB:1001 0/1 .;chrB:40001 0|1 40001;chrB:60001 1|0 60001;chrB:90001 0/1 .;");
    // The record in the gap between shards is left out and counted.
    EXPECT_EQ(p->unwrittenRecords(), 1u);
    // Where the refused blocks meet, the runs are cut at the other block's reads.
    EXPECT_EQ(textLines(bed), (std::vector<std::string>{"chrB\t30000\t59000\tPHASED", "chrB\t59000\t70000\tPHASED,POOR"}));
}

// A BED that cannot be written fails the run at its end: no output is put
// in place and an existing one stays as it was.
TEST(PhasedOutputMerge, FullDeviceBedLeavesNothing)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix missing";
    PhaserRun s;
    const std::string vcf = makeVcf(s.tmp, "in.vcf", kHeader + kColumns + "chrA\t1001\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n");
    const std::string out = s.tmp.file("out.vcf.gz"), ext = s.tmp.file("ext.vcf.gz");
    testutil::writeFile(out, "old");
    // One line fails when the file is closed, many while the merge writes.
    for (uint32_t lines : {1u, 2000u}) {
        auto p = s.make({"-v", vcf, "--out_ext", ext, "--out_bed", "/dev/full", out});
        p->init();
        auto r = std::make_unique<VariantPhaser::Result>();
        for (uint32_t i = 0; i < lines; ++i) r->beds.push_back({"chrA", 100 * i + 1, 100 * i + 51, kBedPhased});
        try {
            p->merge(Shard{"chrA", 0, 200000, 0, 0, nullptr}, r.release());
            p->finish();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "VariantPhaser: fail to write out_bed file /dev/full");
        }
        p.reset();
        EXPECT_EQ(testutil::readFile(out), "old");
        std::vector<std::string> left;
        for (const auto& f : std::filesystem::directory_iterator(s.tmp.path())) left.push_back(f.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"in.vcf.gz", "in.vcf.gz.tbi", "out.vcf.gz"})) << lines;
    }
}

// A shard ending before bufferLen keeps its runs back like any other, so the
// next shard's refused head block can still trim them.
TEST(PhasedOutputMerge, ShortFirstShardKeepsItsRuns)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix missing";
    PhaserRun s;
    const std::string vcf = makeVcf(s.tmp, "in.vcf", kHeader + kColumns + "chrA\t4001\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n");
    const std::string bed = s.tmp.file("p.bed");
    auto p = s.make({"-v", vcf, "--out_bed", bed, "--output_bed_tag", "1", s.tmp.file("out.vcf.gz")});
    p->init();
    auto r1 = std::make_unique<VariantPhaser::Result>();
    r1->tailBlock = std::make_unique<PhaseBlock>(block("chrA", 4000, 4001, 3900, 4500, 3000, 5000, {4000}, {0}, {1}));
    r1->beds = {{"chrA", 3001, 5001, kBedPhased}};
    p->merge(Shard{"chrA", 0, 5000, 0, 0, nullptr}, r1.release());
    auto r2 = std::make_unique<VariantPhaser::Result>();
    r2->headBlock = std::make_unique<PhaseBlock>(block("chrA", 6000, 6001, 4200, 6100, 5000, 7000, {6000}, {1}, {0}));
    r2->beds = {{"chrA", 4001, 7001, kBedPhased | kBedLowCov}};
    p->merge(Shard{"chrA", 5000, 200000, 0, 1, nullptr}, r2.release());
    p->finish();
    EXPECT_EQ(textLines(bed), (std::vector<std::string>{"chrA\t3000\t4200\tPHASED", "chrA\t4500\t7000\tPHASED,LOWCOV"}));
}
