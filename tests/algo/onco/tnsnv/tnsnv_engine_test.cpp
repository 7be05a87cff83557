// The pileup caller end to end on hand-placed reads: calls, counts, the
// overlap table, reads that count only in the pileups, the allele choice
// and the options that change what is written, the tracks' sections, and
// outputs that do not depend on threads or window cuts.
#include <gtest/gtest.h>

#include <cstring>

#include "TNsnvSim.h"

namespace {

using namespace tnsnvtest;
using testutil::shq;

// Every test in this program file calls this first and skips instead of failing, so a machine
// without samtools or bgzip reports no false errors. Both tools must be found.
bool tools() { return testutil::haveTool("samtools") && testutil::haveTool("bgzip"); }

// Looks up one column of the row keyed by one-based position, a space and the allele, such as "501
// T". A missing row yields a "<no row ...>" text, so an equality check fails with the key in its
// message. A check that some text is absent would still pass on a missing row and needs a separate
// check that the row exists. The column number is not range checked.
std::string col(const Sim::Out& o, const std::string& key, int c)
{
    auto it = o.rows.find(key);
    return it == o.rows.end() ? "<no row " + key + ">" : it->second[size_t(c)];
}

// L is a zero-based offset into the contig, while rows, records and tracks are one-based, hence L
// + 1 = 501 throughout. Of the 24 tumour reads 10 carry the alternate, which leaves the 14
// reference reads expected in the row.
TEST(TNsnvEngine, SomaticCallWithRowRecordAndTracks)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    const int L = 500;
    const char ref = s.c1[L], alt = Sim::other(ref);
    s.cover("T", "c1", L, 24, alt, 10);
    s.cover("N", "c1", L, 20);
    s.cover("T", "c1", 900, 16); // a second block of coverage after a gap
    s.cover("N", "c1", 900, 10);
    s.write();
    const Sim::Out o = s.run("");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string key = std::to_string(L + 1) + " " + alt;
    ASSERT_EQ(o.rows.size(), 1u) << o.callStats;
    EXPECT_EQ(col(o, key, kJudgement), "KEEP");
    EXPECT_EQ(col(o, key, kReasonsCol), "");
    EXPECT_EQ(col(o, key, kTAlt), "10");
    EXPECT_EQ(col(o, key, kTRef), "14");
    EXPECT_EQ(col(o, key, kNRef), "20");
    EXPECT_EQ(col(o, key, kNAlt), "0");
    EXPECT_EQ(col(o, key, kCoveredCol), "COVERED");
    // The context is three bases on either side with an x in place of the locus itself: offsets
    // 497 to 499, then 501 to 503.
    EXPECT_EQ(col(o, key, kContext), s.c1.substr(L - 3, 3) + "x" + s.c1.substr(L + 1, 3));
    EXPECT_EQ(col(o, key, kDbsnpSiteCol), "NOVEL");
    EXPECT_EQ(col(o, key, kNormalName), "NORMAL");
    ASSERT_EQ(o.records.size(), 1u);
    // The tumour fraction is 10 / 24 = 0.417. The normal has no alternate bases to average a
    // quality over, so its BQ is a dot while its fraction is a plain 0.000.
    const std::string expect = "c1\t" + std::to_string(L + 1) + "\t.\t" + ref + "\t" + alt +
                               "\t.\tPASS\tSOMATIC;VT=SNP\tGT:AD:BQ:DP:FA:SS\t0/1:14,10:40:24:0.417:2\t"
                               "0/0:20,0:.:20:0.000:0";
    EXPECT_EQ(o.records[0], expect);
    // Tracks: the first touched position has no fixedStep line, the gap starts one.
    const std::vector<std::string> td = Sim::split(o.tdepth);
    ASSERT_GE(td.size(), 3u);
    EXPECT_EQ(td[0], "track type=wiggle_0 name=SomaticCoverage");
    // With L = 500 the expected start is 500 - 44 + 1 = 457 in one-based coordinates.
    EXPECT_EQ(td[1], "fixedStep chrom=c1 start=" + std::to_string(L - 44 + 1) + " step=1");
    size_t sections = 0;
    for (const std::string& l : td) sections += l.rfind("fixedStep", 0) == 0;
    // One section belongs to the reads around 500 and one to those around 900. A third would mean
    // that a section was broken inside continuous coverage.
    EXPECT_EQ(sections, 2u) << o.tdepth;
    const auto depth = Sim::expand(o.tdepth), ndepth = Sim::expand(o.ndepth), cov = Sim::expand(o.stdcov);
    EXPECT_EQ(depth.at(L + 1), "24");
    EXPECT_EQ(ndepth.at(L + 1), "20");
    EXPECT_EQ(cov.at(L + 1), "1");
    EXPECT_EQ(cov.at(900 + 1), "1");
    // Position 700 lies between the two blocks. The track must leave it out rather than write a
    // zero, which is why the key itself is tested.
    EXPECT_EQ(depth.count(700), 0u);
    EXPECT_EQ(Sim::expand(o.q20cov).at(L + 1), "1");
    EXPECT_EQ(Sim::expand(o.power).size(), depth.size());
}

// Each pair covers the locus twice, and the outcome depends on whether the mates agree and on
// which sample they belong to. The 20 unpaired reference reads in each sample give a fixed base to
// count from.
TEST(TNsnvEngine, OverlappingMates)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    const int L = 500;
    const char ref = s.c1[L], alt = Sim::other(ref);
    s.cover("T", "c1", L, 20);
    s.cover("N", "c1", L, 20);
    // Pairs of 50-base mates at L-30 (forward) and L-20 (reverse).
    auto pair = [&](const std::string& rg, const std::string& name, char b1, char b2) {
        // The mates start at 470 and 480, so they share offsets 480 to 519. Index 30 of the first
        // and index 20 of the second both fall on L, and the outer ends at 470 and 530 give the
        // template length of 60.
        std::string m1 = s.c1.substr(L - 30, 50), m2 = s.c1.substr(L - 20, 50);
        m1[30] = b1;
        m2[20] = b2;
        // The quality characters differ on purpose: 'I' is 40 and '5' is 20 in Phred+33, so the
        // forward mate is the better one when both show the same base.
        s.add(rg, name, 0x1 | 0x2 | 0x20 | 0x40, "c1", L - 30, 60, "50M", m1, 'I',
              "=\t" + std::to_string(L - 20 + 1) + "\t60");
        s.add(rg, name, 0x1 | 0x2 | 0x10 | 0x80, "c1", L - 20, 60, "50M", m2, '5',
              "=\t" + std::to_string(L - 30 + 1) + "\t-60");
    };
    pair("T", "agree", alt, alt);   // counted once
    pair("T", "differ", alt, ref);  // dropped in the tumour
    pair("N", "ndiffer", ref, alt); // the normal keeps the non-reference base
    s.write();
    // Both options widen what is written, so that a locus with one alternate read among 21 still
    // has a row to inspect.
    const Sim::Out o = s.run("--out_all_locus --out_all_allele");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string key = std::to_string(L + 1) + " " + alt;
    // The agreeing pair adds one alternate read. The differing pair adds neither its alternate nor
    // its reference base, so the reference count stays at the 20 unpaired reads.
    EXPECT_EQ(col(o, key, kTAlt), "1");
    EXPECT_EQ(col(o, key, kTRef), "20");
    // The same disagreement in the normal keeps the alternate mate and drops the reference one,
    // which gives 1 and 20.
    EXPECT_EQ(col(o, key, kNAlt), "1");
    EXPECT_EQ(col(o, key, kNRef), "20");
    // The raw counts follow the same table.
    EXPECT_EQ(Sim::expand(o.tdepth).at(L + 1), "21");
    EXPECT_EQ(Sim::expand(o.ndepth).at(L + 1), "21");
    // Next to the locus only the agreeing mates overlap the other way: one
    // base per pair there.
    EXPECT_EQ(Sim::expand(o.tdepth).at(L), "22");
}

// Each extra read here carries the alternate at L but must be kept out of the allele counts. If
// one leaked in, the tumour alternate count would rise above the 8 planted in ordinary reads.
TEST(TNsnvEngine, ReadsThatCountOnlyInThePileups)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    const int L = 500;
    const char ref = s.c1[L], alt = Sim::other(ref);
    s.cover("T", "c1", L, 20, alt, 8);
    s.cover("N", "c1", L, 20);
    s.cover("T", "c1", L, 3, alt, 3, 0);                      // MQ 0
    s.cover("T", "c1", L, 2, alt, 2, 60, 'I', "\tXT:A:M");    // marked
    std::string clipped = s.c1.substr(L - 30, 50);
    // The first 20 bases are clipped and the alignment starts at L - 10, so index 20 sits on L -
    // 10 and index 30 on L. The clipped part is 20 of 50 bases.
    clipped[30] = alt;
    s.add("T", "clipped", 0, "c1", L - 10, 60, "20S30M", clipped); // 40% soft clip
    // A forward read at 1000 with insert 80 and its mate at 1000 on the
    // reverse strand counts only on [1000, 1080).
    s.add("T", "short", 0x1 | 0x20 | 0x40, "c1", 1000, 60, "150M", s.c1.substr(1000, 150), 'I', "=\t1001\t80");
    s.write();
    const Sim::Out o = s.run("--more_info_in_vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string key = std::to_string(L + 1) + " " + alt;
    // Just the 8 alternates among the 20 ordinary reads count, although 3 + 2 + 1 further reads
    // show the same base.
    EXPECT_EQ(col(o, key, kTAlt), "8");
    EXPECT_EQ(col(o, key, kMapQ0), "3");
    EXPECT_EQ(col(o, key, kTotalReads), "46"); // 20 + 3 + 2 + 1 tumour, 20 normal
    // Raw counts: MQ 0 reads add nothing; marked and clipped reads count.
    EXPECT_EQ(Sim::expand(o.tdepth).at(L + 1), "23");
    ASSERT_EQ(o.records.size(), 1u);
    // RSC: 3 of the 23 depth-mask tumour reads are noisy.
    EXPECT_NE(o.records[0].find(":0.130:2\t"), std::string::npos) << o.records[0];
    const auto depth = Sim::expand(o.tdepth);
    // The alignment runs for 150 bases, but the insert size of 80 ends its contribution at
    // one-based 1080. Position 1081 has no other read and so no track value at all.
    EXPECT_EQ(depth.at(1001), "1");
    EXPECT_EQ(depth.at(1080), "1");
    EXPECT_EQ(depth.count(1081), 0u);
}

// Three loci on one contig, far enough apart not to share reads, cover three outcomes in one
// input. The same input is then run again under different options, so any difference comes from
// the options alone.
TEST(TNsnvEngine, AlleleChoiceAndOptions)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    const int A = 300, B = 700, C = 1300;
    const char refA = s.c1[A], a1 = Sim::other(refA, 1), a2 = Sim::other(refA, 2);
    // A: two strong alternates; B: a somatic call; C: the normal carries it.
    s.cover("T", "c1", A, 30, a1, 10);
    for (int i = 0; i < 10; ++i) {
        // Read i starts at A - 7 - 3i, which puts A at index 7 + 3i, from 7 for the first read to
        // 34 for the last. With the strands alternating as well, the second alternate looks like
        // real evidence and not like a cluster at one read position or strand.
        std::string seq = s.c1.substr(size_t(A - 7 - i * 3), 50);
        seq[size_t(7 + i * 3)] = a2;
        s.add("T", "second" + std::to_string(i), i % 2 ? 16 : 0, "c1", A - 7 - i * 3, 60, "50M", seq);
    }
    s.cover("N", "c1", A, 20);
    const char altB = Sim::other(s.c1[B]), altC = Sim::other(s.c1[C]);
    s.cover("T", "c1", B, 24, altB, 6);
    s.cover("N", "c1", B, 20);
    s.cover("T", "c1", C, 24, altC, 10);
    // Six of the 20 normal reads, a fraction of 0.3, carry the alternate, enough to reject the
    // site however strong the tumour evidence is.
    s.cover("N", "c1", C, 20, altC, 6);
    s.write();
    const std::string kb = std::to_string(B + 1) + " " + altB, kc = std::to_string(C + 1) + " " + altC;

    const Sim::Out o = s.run("");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.rows.size(), 3u) << o.callStats;
    // Both alternates have 10 planted reads, so the test does not fix which one is reported. It
    // takes the key whose row exists and then checks the reason on that row.
    const std::string ka = std::to_string(A + 1) + " " + (o.rows.count(std::to_string(A + 1) + " " + a1) ? a1 : a2);
    EXPECT_NE(col(o, ka, kReasonsCol).find("triallelic_site"), std::string::npos) << col(o, ka, kReasonsCol);
    EXPECT_EQ(col(o, kb, kJudgement), "KEEP");
    EXPECT_EQ(col(o, kc, kJudgement), "REJECT");
    EXPECT_NE(col(o, kc, kReasonsCol).find("alt_allele_in_normal"), std::string::npos);
    ASSERT_EQ(o.records.size(), 3u);
    // A rejected record without more_info_in_vcf: REJECT, no VT, SOMATIC or SS, QUAL missing.
    const std::vector<std::string> rc = Sim::splitTabs(o.records[2]);
    EXPECT_EQ(rc[5], ".");
    EXPECT_EQ(rc[6], "REJECT");
    EXPECT_EQ(rc[7], ".");
    EXPECT_EQ(rc[8], "GT:AD:BQ:DP:FA");

    const Sim::Out more = s.run("--more_info_in_vcf", "more");
    ASSERT_EQ(more.records.size(), 3u);
    const std::vector<std::string> mc = Sim::splitTabs(more.records[2]);
    EXPECT_NE(mc[5], ".");
    EXPECT_NE(mc[6].find("alt_allele_in_normal"), std::string::npos);
    EXPECT_NE(mc[7].find("NLOD="), std::string::npos);
    EXPECT_NE(mc[7].find("TLOD="), std::string::npos);
    const std::vector<std::string> mb = Sim::splitTabs(more.records[1]);
    EXPECT_EQ(mb[6], "PASS");
    EXPECT_NE(mb[7].find("SOMATIC"), std::string::npos);

    const Sim::Out pass = s.run("--out_only_pass", "pass");
    EXPECT_EQ(pass.rows.size(), 1u);
    EXPECT_EQ(pass.records.size(), 1u);
    // Counting one row is not enough, since a wrong site could be the survivor. The key proves
    // that it is B.
    EXPECT_EQ(pass.rows.count(kb), 1u);

    // One row per candidate allele, no records.
    const Sim::Out all = s.run("--out_all_allele", "all");
    EXPECT_EQ(all.rows.count(std::to_string(A + 1) + " " + a1), 1u);
    EXPECT_EQ(all.rows.count(std::to_string(A + 1) + " " + a2), 1u);
    EXPECT_EQ(all.records.size(), 0u);
    // This passes for a missing row too, so it relies on the count checks above. With a row for
    // each candidate, neither is marked as one of several.
    EXPECT_EQ(col(all, std::to_string(A + 1) + " " + a1, kReasonsCol).find("triallelic"), std::string::npos);

    // No contamination: no possible_contamination and a contaminant LOD of 0.
    const Sim::Out clean = s.run("--contamination_frac 0 --min_cell_mutation_frac 0", "clean");
    for (const auto& [k, row] : clean.rows) {
        EXPECT_EQ(row[size_t(kReasonsCol)].find("possible_contamination"), std::string::npos) << k;
        EXPECT_EQ(row[size_t(kContaminantLod)], "0.000000") << k;
    }
}

TEST(TNsnvEngine, DiagnosticsChangeNothing)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    const int L = 500;
    const char alt = Sim::other(s.c1[L]);
    s.cover("T", "c1", L, 24, alt, 10);
    s.cover("N", "c1", L, 20);
    s.write();
    // This run has to come before the variable is set, as it is the reference for the comparison.
    const Sim::Out plain = s.run("", "plain");
    ::setenv("dbgloc", "c1:501-501#7", 1);
    const Sim::Out dbg = s.run("", "dbg");
    ::unsetenv("dbgloc");
    // The status is asserted only after dbgloc has been removed. A failed ASSERT leaves the test
    // at once, and set earlier it would keep the variable in the environment for later tests in
    // the same process.
    ASSERT_EQ(dbg.status, 0) << dbg.err;
    EXPECT_EQ(dbg.callStats, plain.callStats);
    EXPECT_EQ(dbg.tdepth, plain.tdepth);
    // The value asked for one-based position 501 at level 7, and both numbers must come back in
    // the log. The counts match the input: 24 tumour and 20 normal reads.
    for (const char* line : {"debugLevel=7 at c1:501\n", "c org tumor pileup at 501\n", "Total cnt = 24\n",
                             "c final normal pileup at 501\n", "refHetHom[]=", "candidate score = ",
                             "tumor_final_depth=24 normal_final_depth=20"})
        EXPECT_NE(dbg.err.find(line), std::string::npos) << line;
    EXPECT_EQ(plain.err.find("debugLevel"), std::string::npos);
}

// Without a normal the rules that compare against it cannot apply. L has strong evidence but
// mapping quality 15, M the same evidence with good mapping, so a single input separates the
// mapping rule from the rest.
TEST(TNsnvEngine, DetectPonAndTumourOnly)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s(false);
    const int L = 500, M = 1200;
    const char alt = Sim::other(s.c1[L]), altM = Sim::other(s.c1[M]);
    s.cover("T", "c1", L, 24, alt, 10, 15); // low mapping quality everywhere
    s.cover("T", "c1", M, 24, altM, 10);
    s.write();
    const std::string k = std::to_string(L + 1) + " " + alt, km = std::to_string(M + 1) + " " + altM;
    const Sim::Out o = s.run("");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(col(o, k, kNormalName), "none");
    // With no normal to contribute, the combined power must equal the tumour power exactly, as
    // text.
    EXPECT_EQ(col(o, k, kPowerCol), col(o, k, kTumorPowerCol));
    EXPECT_NE(col(o, k, kReasonsCol).find("poor_mapping_region_alternate_allele_mapq"), std::string::npos);
    EXPECT_EQ(col(o, km, kJudgement), "KEEP");
    for (const auto& [key, row] : o.rows) {
        EXPECT_EQ(row[size_t(kReasonsCol)].find("normal_lod"), std::string::npos);
        EXPECT_EQ(row[size_t(kReasonsCol)].find("germline_risk"), std::string::npos);
    }
    const Sim::Out pon = s.run("--detect_pon", "pon");
    ASSERT_EQ(pon.status, 0) << pon.err;
    // The site rejected above for its mapping quality is now kept, because this mode leaves that
    // rule out.
    EXPECT_EQ(col(pon, k, kJudgement), "KEEP");
    for (const auto& [key, row] : pon.rows) {
        // The added comma closes the last reason, so the loop needs no special case at the end:
        // "a,b," yields a, then b. An empty column becomes a lone comma and yields one empty
        // reason, which is allowed.
        std::string reasons = row[size_t(kReasonsCol)] + ",";
        for (size_t at; (at = reasons.find(',')) != std::string::npos; reasons.erase(0, at + 1)) {
            const std::string r = reasons.substr(0, at);
            EXPECT_TRUE(r.empty() || r == "fstar_tumor_lod" || r == "triallelic_site") << key << " " << r;
        }
    }
}

TEST(TNsnvEngine, NReferenceContextAndVerboseTracks)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    s.cover("T", "c1", 10, 16);
    s.cover("N", "c1", 10, 10);
    for (int i = 0; i < 12; ++i) {
        s.add("T", "first" + std::to_string(i), 0, "c1", 0, 60, "30M", s.c1.substr(0, 30));
        s.add("T", "mid" + std::to_string(i), 0, "c1", 690, 60, "30M", s.c1.substr(690, 30));
    }
    // The interval is zero-based and half open: offsets 700 to 704 become N, which are one-based
    // positions 701 to 705. The "mid" reads span 690 to 719 and so cover both edges of the run.
    s.write({{700, 705}});
    const Sim::Out o = s.run("--out_all_locus");
    ASSERT_EQ(o.status, 0) << o.err;
    // The context of position 1.
    bool first = false;
    for (const auto& [k, row] : o.rows)
        if (row[0] == "c1" && row[1] == "1") {
            first = true;
            // Position 1 has no bases before it, so the left half is filled with dashes and the
            // context keeps its width.
            EXPECT_EQ(row[size_t(kContext)], "---x" + s.c1.substr(1, 3));
        }
    // Without this check the loop would pass silently if position 1 had no row at all.
    EXPECT_TRUE(first);
    // N positions: no row and no track value; the track resumes with a new section.
    for (int p = 701; p <= 705; ++p)
        for (const auto& [k, row] : o.rows) EXPECT_FALSE(row[0] == "c1" && row[1] == std::to_string(p));
    const auto depth = Sim::expand(o.tdepth);
    EXPECT_EQ(depth.count(701), 0u);
    // Positions 700 and 706 are the last and first real bases around the N run. All 12 reads must
    // count on both, which shows that just the five N positions are cut out.
    EXPECT_EQ(depth.at(700), "12");
    EXPECT_EQ(depth.at(706), "12");
    EXPECT_NE(o.tdepth.find("fixedStep chrom=c1 start=706 step=1\n"), std::string::npos);

    const Sim::Out v = s.run("--verbose_wiggle_file", "v");
    const std::vector<std::string> lines = Sim::split(v.stdcov);
    ASSERT_GE(lines.size(), 4u);
    // Every shard's part starts a section, and every line after its first.
    EXPECT_EQ(lines[1], "fixedStep chrom=c1 start=1 step=1");
    EXPECT_EQ(lines[2], "1");
    EXPECT_EQ(lines[3], "fixedStep chrom=c1 start=2 step=1");
}

// The record is anchored at one-based 498, while its reference allele spans offsets 497 to 502. A
// window starting at 500 therefore meets the deletion without containing its anchor.
TEST(TNsnvEngine, CosmicDeletionAcrossAWindowStart)
{
    if (!tools() || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix";
    Sim s;
    const int L = 500;
    s.cover("T", "c1", L, 20);
    s.cover("N", "c1", L, 20);
    s.write();
    // A deletion starting at 0-based 497 reaches into the window that starts at 500.
    const std::string vcf = s.dir.file("cosmic.vcf");
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n##contig=<ID=c2,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "c1\t498\tCOSV1\t" + s.c1.substr(497, 6) + "\t" + s.c1.substr(497, 1) +
                             "\t.\tPASS\t.\n");
    int st = 0;
    // The order matters: tabix indexes the compressed file that bgzip leaves in place of the plain
    // one.
    testutil::run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
    ASSERT_EQ(st, 0);
    for (const char* param : {"500/10", "100/3", "1000/100"}) {
        const Sim::Out o = s.run("--out_all_locus --cosmic " + shq(vcf + ".gz"), std::string("w") + param[0],
                                 std::string("-t 2 --traverse_param ") + param);
        ASSERT_EQ(o.status, 0) << o.err;
        int cosmic = 0;
        for (const auto& [k, row] : o.rows)
            if (row[size_t(kDbsnpSiteCol)] == "COSMIC") {
                ++cosmic;
                EXPECT_EQ(row[1], "498") << param;
            }
        // Exactly one row may carry the label. Zero would mean that the record was lost at a
        // window edge, and more would mean that it was repeated or spread over the deleted bases.
        EXPECT_EQ(cosmic, 1) << param;
    }
}

TEST(TNsnvEngine, SameOutputsForAnyThreadsAndWindows)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    for (int L : {120, 480, 499, 500, 910, 1500}) {
        const char alt = Sim::other(s.c1[size_t(L)]);
        // The alternate count varies with the locus, from 4 at 910 (910 % 7 = 0) to 8 at 480 (480
        // % 7 = 4), so swapped or shifted results do not compare equal. The normal carries the
        // alternate at 910 alone.
        s.cover("T", "c1", L, 22, alt, 4 + L % 7);
        s.cover("N", "c1", L, 14, alt, L == 910 ? 3 : 0);
    }
    s.cover("T", "c2", 600, 20, Sim::other(s.c2[600]), 8);
    s.cover("N", "c2", 600, 20);
    s.write();
    // Joins all outputs into one string for a single comparison. The command line header is
    // dropped because it holds the options, which differ between runs by design.
    auto masked = [](Sim::Out o) {
        std::string v;
        for (const std::string& l : Sim::split(o.vcf))
            if (l.rfind("##PelorathCommandLine", 0) != 0) v += l + "\n";
        return v + o.callStats + o.stdcov + o.q20cov + o.power + o.tdepth + o.ndepth;
    };
    const Sim::Out base = s.run("--more_info_in_vcf", "base", "-t 1");
    ASSERT_EQ(base.status, 0) << base.err;
    // Guards against a comparison of nearly empty outputs, which would agree for any setting.
    ASSERT_GE(base.rows.size(), 5u);
    const std::string want = masked(base);
    int k = 0;
    // The settings run from 1/1 up to 7777/333, whose first number exceeds both contig lengths,
    // and they mix thread counts so that results may finish in a different order.
    for (const char* d : {"-t 8", "-t 3 --traverse_param 50/7", "-t 2 --traverse_param 333/41",
                          "-t 4 --traverse_param 1000/100", "-t 8 --traverse_param 7777/333", "-t 2 --traverse_param 1/1"}) {
        const Sim::Out o = s.run("--more_info_in_vcf", 'r' + std::to_string(k++), d);
        ASSERT_EQ(o.status, 0) << d << o.err;
        EXPECT_EQ(masked(o), want) << d;
    }
}

} // namespace

namespace {

// A file size limit stands in for a full disk. The run must fail with a message that names the
// failing step and must leave its output directory empty.
TEST(TNsnvEngine, FullDiskFailsTheRunAndLeavesNoOutput)
{
    if (!tools()) GTEST_SKIP() << "samtools";
    Sim s;
    // Stacks of reads every 40 bases, from 100 to 1860, cover nearly the whole contig, so the
    // tracks hold enough lines to pass the limit.
    for (int L = 100; L < 1900; L += 40) s.cover("T", "c1", L, 20);
    s.cover("N", "c1", 500, 20);
    s.write();
    // The parts (in files) or the outputs they are merged into (parts in
    // memory) outgrow the file size limit; the final files are never written.
    struct Case {
        const char* name;
        // Placed directly in front of the driver path in the shell command, so a non-empty value
        // must end in a space.
        const char* env;
        const char* message;
    };
    const Case cases[] = {
        {"part_files", "PELORATH_PART_MEMORY=0 ", "TNsnv: failed to close tmp file"},
        {"parts_in_memory", "", "TNsnv: Failed to write to file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = s.dir.file(std::string("full_") + c.name);
        testutil::run("mkdir -p " + shq(d));
        // Going over the limit normally kills the process with SIGXFSZ. The trap makes the shell
        // and the driver it starts ignore that signal, so the write returns an error that the
        // driver can report. The limit is set in this shell and does not reach the test program.
        // Standard error is merged in because the message is looked for in r.out.
        const testutil::Shell r = testutil::sh(
            "trap '' XFSZ; ulimit -f 6; " + std::string(c.env) + PEL_DRIVER_PATH + " -t 2 -r " +
            shq(s.dir.file("ref.fa")) + " -i " + shq(s.dir.file("in.bam")) +
            " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --power_out " + shq(d + "/power.wig") +
            " --tumor_depth_out " + shq(d + "/td.wig") + " " + shq(d + "/out.vcf.gz") + " 2>&1");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The directory was created for this case alone, so anything in it, a partial output or a
        // leftover temporary file, was left by the failed run.
        EXPECT_TRUE(listDir(d).empty());
    }
}

} // namespace
