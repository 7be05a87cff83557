// The tumour-normal caller end to end through the driver on a small pair:
// POPAF, the panel of normals, and inputs refused without
// touching an earlier output.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "SomaticFixture.h"

namespace {

using oncotest::OncoRun;
using oncotest::SamRead;
using testutil::shq;

// 25 tumour reads over 1000, 12 with an ALT there, and 12 normal reads.
std::vector<SamRead> pairReads(const OncoRun& run)
{
    // Tumour reads start at 960 to 978 and are 80 bases long, so each covers 1000. The ALT is put
    // at offset 1000 - start, which runs from 40 down to 22, so it does not sit at one fixed place
    // in the reads.
    std::vector<SamRead> sam;
    for (int i = 0; i < 25; ++i) {
        SamRead r = run.refRead('t' + std::to_string(i), 960 + 2 * (i % 10), 80, 30);
        if (i < 12) r.seq[size_t(1000 - (960 + 2 * (i % 10)))] = run.altAt(1000);
        sam.push_back(r);
    }
    for (int i = 0; i < 12; ++i) sam.push_back(run.refRead('n' + std::to_string(i), 960 + 2 * i, 80, 30, "normal"));
    return sam;
}

// The outcome of one driver process. records stays empty when the driver fails, so a test should
// check status before it searches them.
struct DriverRun {
    int status = 0;
    std::string err, records;
};

class VUdizivodava2Calls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test runs on a fixture that was not
        // started.
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools") || !testutil::haveTool("tabix"))
            GTEST_SKIP() << "tools not installed";
        run.start(pairReads(run), {});
    }

    // The contig lines come from the caller because one test needs a panel whose contigs do not
    // fit the reference.
    std::string vcf(const std::string& name, const std::string& contigs, const std::string& body)
    {
        const std::string path = run.dir.file(name + ".vcf");
        testutil::writeFile(path, "##fileformat=VCFv4.2\n" + contigs +
                                      "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                      body);
        int st = 0;
        testutil::run("bgzip -f " + shq(path) + " && tabix -p vcf " + shq(path + ".gz"), &st);
        EXPECT_EQ(st, 0);
        return path + ".gz";
    }

    // Runs the real program on the fixture's reference and reads with T1 as the tumour. The extra
    // arguments are pasted into a shell command as they are, so callers quote the paths in them.
    DriverRun driver(const std::string& args, const std::string& out)
    {
        DriverRun r;
        // The order of the redirections matters: stderr is first joined to the captured stream and
        // only then is stdout discarded. The other way round, the messages would be lost too.
        r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " -r " + shq(run.dir.file("ref.fa")) + " -i " +
                                  shq(run.dir.file("in.bam")) + " --algo VUdizivodava2 --tumor_sample T1 " + args +
                                  " " + shq(out) + " 2>&1 >/dev/null",
                              &r.status);
        int st = 0;
        if (r.status == 0) r.records = testutil::run("bcftools view -H " + shq(out), &st);
        return r;
    }

    // The REF and ALT columns of the tumour's variant, joined by a tab. It serves both to write
    // resource lines and to find the call in the output; index 1000 here is POS 1001 there.
    std::string site() const { return run.c1.substr(1000, 1) + "\t" + std::string(1, run.altAt(1000)); }

    OncoRun run;
};

TEST_F(VUdizivodava2Calls, PanelOfNormals)
{
    const std::string contigs = "##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n";
    const std::string pon = vcf("pon", contigs, "c1\t1001\t.\t" + site() + "\t.\t.\t.\n");
    const std::string out = run.dir.file("p.vcf.gz");
    // The run without a panel proves that the site is called at all. Otherwise its absence in the
    // next run would say nothing about the panel.
    const DriverRun plain = driver("--normal_sample N1", out);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.records.find("c1\t1001\t.\t" + site()), std::string::npos) << plain.records;
    const DriverRun panel = driver("--normal_sample N1 --pon " + shq(pon), out);
    ASSERT_EQ(panel.status, 0) << panel.err;
    // Searches for the position alone, so a record with some other allele would fail the test as
    // well.
    EXPECT_EQ(panel.records.find("c1\t1001\t"), std::string::npos) << panel.records;
    const DriverRun called = driver("--normal_sample N1 --call_pon_sites --pon " + shq(pon), out);
    ASSERT_EQ(called.status, 0) << called.err;
    EXPECT_NE(called.records.find("c1\t1001\t.\t" + site()), std::string::npos) << called.records;
    // With --call_pon_sites the site comes back but keeps its mark. The semicolons make sure that
    // PON is a whole INFO entry and not part of another name.
    EXPECT_NE(called.records.find(";PON;"), std::string::npos) << called.records;
}

// A germline line whose AF and ALT lists differ, and a panel made on other
// contigs: a message, a non-zero status, and the earlier output untouched.
TEST_F(VUdizivodava2Calls, BadResourcesLeaveNoOutput)
{
    const std::string contigs = "##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n";
    const std::string germline = vcf("germ", contigs, "c1\t1001\t.\t" + run.c1.substr(1000, 1) + "\tA,T\t.\t.\tAF=0.1\n");
    const std::string otherPon = vcf("other", "##contig=<ID=chrX,length=3000>\n", "chrX\t5\t.\tA\tC\t.\t.\t.\n");
    const std::string out = run.dir.file("o.vcf.gz");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--germline_vcf " + shq(germline),
         "VUdizivodava2: for variant at c1@1001 in germline vcf " + germline +
             ", the size of AF doesn't match that of ALT"},
        {"--pon " + shq(otherPon), "VUdizivodava2: Contigs in vcf " + otherPon + " are not compatible with reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The old text stands for an earlier result. The index and stats files are removed first,
        // so finding one afterwards would mean that the failed run had made it.
        testutil::writeFile(out, "old");
        for (const char* suffix : {".tbi", ".stats"}) std::remove((out + suffix).c_str());
        const DriverRun r = driver("--normal_sample N1 " + c.args, out);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(testutil::readFile(out), "old");
        for (const char* suffix : {".tbi", ".stats"}) EXPECT_FALSE(std::ifstream(out + suffix).good()) << suffix;
    }
}

// Germline AFs give POPAF; an allele the resource lacks gets the default.
TEST_F(VUdizivodava2Calls, PopafFromTheResource)
{
    const std::string contigs = "##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n";
    const std::string germline = vcf("germ", contigs, "c1\t1001\t.\t" + site() + "\t.\t.\tAF=0.001\n");
    const std::string out = run.dir.file("g.vcf.gz");
    const DriverRun r = driver("--normal_sample N1 --germline_vcf " + shq(germline), out);
    ASSERT_EQ(r.status, 0) << r.err;
    // -log10(0.001) is 3, which differs from the default of 6, so the value must come from the
    // resource.
    EXPECT_NE(r.records.find("POPAF=3;"), std::string::npos) << r.records;
}

// Overlapping spans of neighbouring regions: a position is genotyped by the
// first region whose span holds it, so the output stays sorted and free of
// repeats.
TEST_F(VUdizivodava2Calls, OverlappingSpansWriteOncePerPosition)
{
    somatictest::GenotypeCall g(2);
    // The engine numbers the samples itself, so the fixture's fixed 0 and 1 are replaced by the
    // indexes it chose. Otherwise the reads could count for the wrong sample.
    g.tumor.sampleIndex = run.algo->chosen.tumor;
    g.normal.sampleIndex = run.algo->chosen.normal;
    const uint32_t site = somatictest::GenotypeCall::kStart + 130;
    g.addEvent(site, 1, 1, "T");
    g.addEvent(site + 25, 1, 1, "T");
    g.addReads("t", true, 20, {-1, -12});
    g.addReads("a", true, 10, {-12, -1});
    g.addReads("n", false, 20, {-1, -12});
    run.beginShard(0, 3000);
    onco::RegionCall first = g.call();
    // The span [1080, 1150) holds the site at 1130 but not the event at 1155.
    first.trimmed = Locus{"c1", site - 50, site + 20};
    run.engine->genotype(first);
    onco::RegionCall second = g.call();
    // The span [1120, 1230) holds both events. 1130 was already done by the first region, so only
    // 1155 is new.
    second.trimmed = Locus{"c1", site - 10, site + 100}; // reaches back over the first site
    run.engine->genotype(second);
    onco::RegionCall third = g.call();
    // This span ends where the second one did, so it has no new position and must write nothing,
    // although it holds both events.
    third.trimmed = Locus{"c1", site - 100, site + 100}; // wholly behind what was genotyped
    run.engine->genotype(third);
    run.endShard();
    // The output can be read only after the shard is ended and the algorithm is finished, in this
    // order.
    run.algo->finish();
    int st = 0;
    const std::string out = run.dir.file("out.vcf.gz");
    const std::string text = testutil::run("bcftools query -f '%POS\\n' " + shq(out), &st);
    ASSERT_EQ(st, 0);
    // Two lines from three regions: 1131 and 1156, counted from 1.
    EXPECT_EQ(text, std::to_string(site + 1) + "\n" + std::to_string(site + 26) + "\n");
}

} // namespace
