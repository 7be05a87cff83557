// Per-position evidence and decisions of the tumour-normal caller on small
// BAMs: the tumour log odds, the chosen allele class, the base-quality
// floor, the normal, germline and panel-of-normals rules, short fragments,
// soft clips and indels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../OncoRunFixture.h"

namespace {

using oncotest::OncoRun;
using oncotest::SamRead;
using testutil::shq;

constexpr int kSite = 1000; // 0-based position the tables look at

// n reads of `rg` over the site (starting 20 before it, 60 long); the first
// `alts` carry altAt(site, shift) at quality q, the rest match at quality 30.
void addStack(const OncoRun& run, std::vector<SamRead>& out, const std::string& rg, int n, int alts, int q,
              int shift = 1, const std::string& prefix = "")
{
    for (int i = 0; i < n; ++i) {
        SamRead r = run.refRead(prefix + rg + std::to_string(i), kSite - 20, 60, 30, rg);
        if (i < alts) {
            r.seq[20] = run.altAt(kSite, shift);
            r.qual[20] = q;
        }
        out.push_back(r);
    }
}

// Runs the active-locus step over [900, 1100) of a shard [0, 3000).
void judge(OncoRun& run)
{
    run.beginShard(0, 3000);
    run.engine->findActiveLoci(900, 1100);
}

const VUdizivodava2::Evidence& tumorAt(OncoRun& run, int pos) { return run.engine->tumorEvidence[size_t(pos - 900)]; }
int32_t flagsAt(OncoRun& run, int pos) { return run.engine->locusFlags[size_t(pos - 900)]; }

TEST(VUdizivodava2Evidence, TumourLod)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        int reads, alts;
        double lod;
        int32_t flags;
    } cases[] = {
        {21, 1, 0.83, VUdizivodava2::kLowTumorLod},
        {25, 5, 11.35, 0},
        {20, 0, 0.0, VUdizivodava2::kLowTumorLod}, // only reference bases
    };
    for (const Case& c : cases) {
        OncoRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", c.reads, c.alts, 30);
        run.start(sam, {});
        judge(run);
        const VUdizivodava2::Evidence& t = tumorAt(run, kSite);
        EXPECT_EQ(t.depth, c.reads);
        EXPECT_EQ(t.alt, c.alts);
        EXPECT_EQ(t.altQualSum, 35 * c.alts); // quality 30 + 5
        EXPECT_NEAR(t.lod(), c.lod, 0.005) << c.reads << "/" << c.alts;
        EXPECT_EQ(flagsAt(run, kSite), c.flags);
        EXPECT_EQ(flagsAt(run, 899 + 1), VUdizivodava2::kNoTumorRead); // before the reads
    }
}

TEST(VUdizivodava2Evidence, ClassTiesAndQualityFloor)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        int q1, q2;     // qualities of one read each with shift 1 and shift 2
        int alt;        // count of the chosen class
        int cls;        // the chosen class: the lower on equal sums
    } cases[] = {
        {30, 30, 1, -1}, {6, 30, 1, -2}, {7, 6, 1, -1}, {6, 6, 0, 0},
    };
    for (const Case& c : cases) {
        OncoRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 10, 1, c.q1, 1, "a");
        addStack(run, sam, "tumor", 1, 1, c.q2, 2, "b");
        run.start(sam, {});
        judge(run);
        const VUdizivodava2::Evidence& t = tumorAt(run, kSite);
        auto classOf = [](char b) { return std::string("ACGT").find(b); };
        const int a = int(classOf(run.altAt(kSite, 1))), b = int(classOf(run.altAt(kSite, 2)));
        int expected = c.cls;
        if (c.cls == -1) expected = c.q1 >= 7 && (c.q2 < 7 || c.q1 > c.q2 || a < b) ? a : b;
        if (c.cls == -2) expected = b;
        EXPECT_EQ(t.altAllele, expected) << c.q1 << "/" << c.q2;
        EXPECT_EQ(t.alt, c.alt) << c.q1 << "/" << c.q2;
    }
}

TEST(VUdizivodava2Evidence, NormalRule)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        std::vector<int> altQuals; // of the normal's alternative bases (10 reads)
        bool callGermline;
        int32_t flags;
    } cases[] = {
        {{20, 20, 20, 21}, false, VUdizivodava2::kNormalEvidence}, // 4 of 10, sum 101
        {{20, 20, 20, 20}, false, 0},                              // sum 100
        {{40, 40, 40}, false, 0},                                  // 3 of 10
        {{20, 20, 20, 21}, true, 0},
    };
    for (const Case& c : cases) {
        OncoRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 25, 5, 30);
        for (int i = 0; i < 10; ++i) {
            SamRead r = run.refRead('n' + std::to_string(i), kSite - 20, 60, 30, "normal");
            if (size_t(i) < c.altQuals.size()) {
                r.seq[20] = run.altAt(kSite);
                r.qual[20] = c.altQuals[size_t(i)];
            }
            sam.push_back(r);
        }
        std::vector<std::string> opts;
        if (c.callGermline) opts.push_back("--call_germline_sites");
        run.start(sam, opts);
        judge(run);
        EXPECT_EQ(flagsAt(run, kSite), c.flags) << c.altQuals.size() << " " << c.callGermline;
        EXPECT_EQ(run.engine->normalEvidence[kSite - 900].depth, 10);
    }
}

// Tumour-only germline frequencies and the panel of normals.
TEST(VUdizivodava2Evidence, GermlineAndPanelOfNormals)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix missing";
    auto vcf = [](OncoRun& run, const std::string& name, const std::string& info) {
        const std::string path = run.dir.file(name + ".vcf");
        testutil::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                  "c1\t" + std::to_string(kSite + 1) + "\t.\t" + std::string(1, run.c1[kSite]) +
                                      "\tT\t.\tPASS\t" + info + "\n");
        int st = 0;
        testutil::run("bgzip -f " + shq(path) + " && tabix -p vcf " + shq(path + ".gz"), &st);
        EXPECT_EQ(st, 0);
        return path + ".gz";
    };
    struct Case {
        std::string resource, info; // germline_vcf or pon
        std::vector<std::string> extra;
        bool tumorOnly;
        int32_t flags;
    } cases[] = {
        {"--germline_vcf", "DB;AF=0.02", {}, true, VUdizivodava2::kGermline},
        {"--germline_vcf", "AF=0.01", {}, true, 0},
        {"--germline_vcf", "AF=0.02", {"--call_germline_sites"}, true, 0},
        {"--pon", "DB", {}, false, VUdizivodava2::kPanelOfNormals},
        {"--pon", "DB", {"--call_pon_sites"}, false, 0},
    };
    for (const Case& c : cases) {
        OncoRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 25, 5, 30);
        std::vector<std::string> opts = c.extra;
        opts.push_back(c.resource);
        opts.push_back(vcf(run, "res", c.info));
        run.start(sam, opts, !c.tumorOnly);
        judge(run);
        EXPECT_EQ(flagsAt(run, kSite), c.flags) << c.resource << " " << c.info;
    }
}

// What one read contributes: the evidence window of a short fragment, soft
// clips and indels.
TEST(VUdizivodava2Evidence, ReadShapes)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    OncoRun run;
    std::vector<SamRead> sam;
    // A forward read of a 60-base fragment, 100 bases aligned, an ALT at
    // offsets 50 and 70: only the first counts.
    SamRead frag = run.refRead("frag", 1000, 100, 30);
    frag.flag = 0x1 | 0x2 | 0x20 | 0x40;
    frag.mateContig = "=";
    frag.matePos = 1001;
    frag.isize = 60;
    frag.seq[50] = run.altAt(1050);
    frag.seq[70] = run.altAt(1070);
    sam.push_back(frag);
    // 5S45M at 1100: the first aligned base is indel evidence.
    SamRead clip = run.refRead("clip", 1095, 50, 30);
    clip.pos = 1101;
    clip.cigar = "5S45M";
    sam.push_back(clip);
    // 20M2I30M at 1200: an insertion before 1220, seen at 1219.
    SamRead ins = run.refRead("ins", 1200, 20, 30);
    ins.cigar = "20M2I30M";
    ins.seq += "AA" + run.c1.substr(1220, 30);
    ins.qual.assign(52, 30);
    sam.push_back(ins);
    // 20M3D30M at 1300: deleted 1320..1322, seen at 1319 and on each.
    SamRead del = run.refRead("del", 1300, 20, 30);
    del.cigar = "20M3D30M";
    del.seq += run.c1.substr(1323, 30);
    del.qual.assign(50, 30);
    sam.push_back(del);
    run.start(sam, {"--trim_itr_errors", "0"});
    run.beginShard(0, 3000);
    run.engine->findActiveLoci(1000, 1400);
    auto at = [&](int pos) { return run.engine->tumorEvidence[size_t(pos - 1000)]; };
    struct Expect {
        int pos, depth, alt, qualSum, cls;
    } expects[] = {
        {1050, 1, 1, 25, -1}, {1070, 0, 0, 0, 0}, {1059, 1, 0, 0, 0}, {1060, 0, 0, 0, 0},
        {1100, 1, 1, 30, 5},  {1101, 1, 0, 0, 0},
        {1219, 1, 1, 40, 5},  {1220, 1, 0, 0, 0},
        {1319, 1, 1, 50, 5},  {1320, 1, 1, 50, 5}, {1322, 1, 1, 50, 5}, {1323, 1, 0, 0, 0},
    };
    for (const Expect& e : expects) {
        const VUdizivodava2::Evidence t = at(e.pos);
        EXPECT_EQ(t.depth, e.depth) << e.pos;
        EXPECT_EQ(t.alt, e.alt) << e.pos;
        EXPECT_EQ(t.altQualSum, e.qualSum) << e.pos;
        if (e.cls >= 0) {
            EXPECT_EQ(t.altAllele, e.cls) << e.pos;
        }
    }
}

// dbgloc level 128 marks its loci and dumps the pileup of the range's first
// one; level 1 prints every decision.
TEST(VUdizivodava2Evidence, Diagnostics)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    OncoRun run;
    std::vector<SamRead> sam;
    addStack(run, sam, "tumor", 3, 1, 30);
    addStack(run, sam, "normal", 1, 0, 30);
    run.start(sam, {});
    VUdizivodava2::parseDebugLoci("c1:1001-1001#129");
    testing::internal::CaptureStderr();
    judge(run);
    const std::string err = testing::internal::GetCapturedStderr();
    VUdizivodava2::parseDebugLoci(nullptr);
    EXPECT_EQ(flagsAt(run, kSite), VUdizivodava2::kDumped); // active: the mark is above the low byte
    EXPECT_EQ(flagsAt(run, kSite + 1), VUdizivodava2::kLowTumorLod);
    const std::string ref(1, run.c1[kSite]), alt(1, run.altAt(kSite));
    const std::string pileup = "S Tumor pileup :\ntumor0 60 " + alt + " 30 N\ntumor1 60 " + ref + " 30 R\ntumor2 60 " +
                               ref + " 30 R\nS Normal pileup :\nnormal0 60 " + ref + " 30 R\n";
    EXPECT_EQ(err.substr(0, pileup.size()), pileup);
    EXPECT_NE(err.find("At locus 1001 tumorAltCount=1 tumorRefCount=2 tumorQualSum=35 tumorLOD="), std::string::npos)
        << err;
    EXPECT_NE(err.find("Locus 1001 is active\n"), std::string::npos);
    EXPECT_NE(err.find("Locus 1002 is not active due to tumorLod(0.000000) < 2.000000\n"), std::string::npos);
}

} // namespace
