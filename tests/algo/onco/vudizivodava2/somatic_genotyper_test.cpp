// Genotyping of hand-made regions: allele collection and trimming, the
// normal gate, tumour-only records, POPAF from a germline resource (and its
// AF/ALT error), PON, fragments of mates, and which reads reach the
// annotations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SomaticFixture.h"
#include "TestUtil.h"
#include "algo/onco/vudizivodava2/SomaticGenotyper.h"
#include "base/Error.h"
#include "readdata/vcf/VCFCache.h"

namespace {

using somatictest::GenotypeCall;
constexpr uint32_t kSite = GenotypeCall::kStart + 130;

// A normalSample of -1 means tumour-only. The normal's name is set in both cases, so the tests can
// show that no N1 column appears when the index is -1.
onco::SomaticGenotypeSettings settings(bool withNormal)
{
    onco::SomaticGenotypeSettings s;
    s.tumorSample = 0;
    s.normalSample = withNormal ? 1 : -1;
    s.tumorName = "T1";
    s.normalName = "N1";
    return s;
}

std::string info(const VCFRecord& r, const char* key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string s;
    for (size_t i = 0; i < it->second.size(); ++i) s += (i ? "," : "") + it->second[i];
    return s;
}

std::string format(const VCFRecord& r, const char* sample, const char* key)
{
    auto s = r.format.find(sample);
    if (s == r.format.end()) return "<none>";
    auto it = s->second.find(key);
    if (it == s->second.end()) return "<none>";
    std::string out;
    for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
    return out;
}

// Alleles are a pointer and a length, so the length must be used: the reference pointer leads into
// a longer sequence. The result reads like AC>A,TC.
std::string alleles(const VCFRecord& r)
{
    std::string s = std::string(r.ref.data, size_t(r.ref.len)) + ">";
    for (size_t i = 0; i < r.alts.size(); ++i) {
        if (i) s += ',';
        s.append(r.alts[i].data, size_t(r.alts[i].len));
    }
    return s;
}

std::vector<VCFRecord> run(GenotypeCall& g, onco::SomaticGenotypeSettings s, onco::SomaticGenotyper** keep = nullptr)
{
    // The genotyper lives on in a static until the next run, so the pointer handed out through
    // keep, and any allele text it owns, can still be used after this function returns. A second
    // run ends that, so a test has to finish with one set of records before it asks for another.
    static std::unique_ptr<onco::SomaticGenotyper> last;
    last = std::make_unique<onco::SomaticGenotyper>(std::move(s));
    last->contig = "c1";
    last->refStart = GenotypeCall::kStart;
    last->refBases = g.ref.data();
    last->refLength = g.ref.size();
    last->diagnostics = stderr;
    if (keep) *keep = last.get();
    std::vector<VCFRecord> records;
    onco::RegionCall call = g.call();
    // The whole window, [1000, 1400), is genotyped, so each event a test adds is in range.
    last->genotype(call, call.trimmed.start, call.trimmed.end, records);
    return records;
}

// Rows for two haplotypes, the reference first. The gap of 11 makes each read a clear vote, so the
// outcomes depend on how many reads support an allele.
const std::vector<double> kRef2{-1, -12}, kAlt2{-12, -1};

// A somatic SNV: 10 of 30 tumour reads carry it, none of 20 normal reads.
GenotypeCall snvCall()
{
    GenotypeCall g(2);
    // Haplotype 0 is the reference and haplotype 1 carries A>T. The clips are in the order t (0 to
    // 19), a (20 to 29), n (30 to 49), and later tests pick reads by these indexes. All of them
    // start in [1100, 1120) and are 60 bases long, so they cover the site and also the position 20
    // further on.
    g.addEvent(kSite, 1, 1, "T");
    g.addReads("t", true, 20, kRef2);
    g.addReads("a", true, 10, kAlt2);
    g.addReads("n", false, 20, kRef2);
    return g;
}

TEST(SomaticGenotyper, TumourNormalSnv)
{
    GenotypeCall g = snvCall();
    std::vector<VCFRecord> recs = run(g, settings(true));
    ASSERT_EQ(recs.size(), 1u);
    const VCFRecord& r = recs[0];
    EXPECT_EQ(r.pos, int32_t(kSite));
    EXPECT_EQ(r.end, int32_t(kSite) + 1);
    EXPECT_EQ(alleles(r), std::string(1, g.ref[130]) + ">T");
    // NaN stands for a missing QUAL; the evidence is in TLOD and NLOD instead.
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_GT(std::stod(info(r, "TLOD")), 3.0);
    EXPECT_GT(std::stod(info(r, "NLOD")), 2.2);
    EXPECT_NE(info(r, "NALOD"), "<none>");
    // POPAF is minus log10 of the allele frequency. Without a germline resource a call with a
    // normal assumes 1e-6, hence 6.
    EXPECT_EQ(info(r, "POPAF"), "6");
    EXPECT_EQ(info(r, "ECNT"), "1");
    EXPECT_EQ(format(r, "T1", "GT"), "0/1");
    EXPECT_EQ(format(r, "N1", "GT"), "0/0");
    // The allele fractions are estimates rather than plain ratios of counts, so both are tested
    // with some slack, and the normal's need not be exactly 0 although none of its reads has the
    // ALT.
    EXPECT_NEAR(std::stod(format(r, "T1", "AF")), 10.0 / 30, 0.05);
    EXPECT_LT(std::stod(format(r, "N1", "AF")), 0.06);
    EXPECT_EQ(info(r, "PON"), "<none>");
}

// Without a normal: no NLOD, no NALOD, no normal column, POPAF from 5e-8.
TEST(SomaticGenotyper, TumourOnly)
{
    GenotypeCall g(2);
    g.addEvent(kSite, 1, 1, "T");
    g.addReads("t", true, 20, kRef2);
    g.addReads("a", true, 10, kAlt2);
    std::vector<VCFRecord> recs = run(g, settings(false));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(info(recs[0], "NLOD"), "<none>");
    EXPECT_EQ(info(recs[0], "NALOD"), "<none>");
    // -log10(5e-8) is 7.301, written as 7.3.
    EXPECT_EQ(info(recs[0], "POPAF"), "7.3");
    EXPECT_EQ(format(recs[0], "N1", "GT"), "<none>");
    EXPECT_EQ(format(recs[0], "T1", "GT"), "0/1");
}

// One haplotype deletes a base, another has a SNP at the same position: the
// SNP takes the following base; when the deletion is not written the SNP is
// trimmed back to one base.
TEST(SomaticGenotyper, DeletionAndSnpAtOnePosition)
{
    struct Case {
        const char* name;
        int deletionReads;
        std::string expected; // REF>ALTs
    };
    // Every fixture builds the same reference, so this one can supply the expected bases before
    // the cases create theirs. r0 is AC, which makes the two expectations AC>A,TC and A>T.
    GenotypeCall probe(3);
    const std::string r0 = probe.ref.substr(130, 2);
    const std::vector<Case> cases = {
        {"both written", 10, r0 + ">" + r0.substr(0, 1) + ",T" + r0.substr(1)},
        {"deletion without reads", 0, r0.substr(0, 1) + ">T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenotypeCall g(3);
        // REF AC against ALT A: the anchor base stays and the C at the next position is deleted.
        g.addEvent(kSite, 1, 2, g.ref.substr(130, 1), true);
        g.addEvent(kSite + 1, 1, 1, ""); // the deletion spans the next base
        g.addEvent(kSite, 2, 1, "T");
        g.addReads("t", true, 20, {-1, -12, -12});
        g.addReads("s", true, 10, {-12, -12, -1});
        g.addReads("d", true, c.deletionReads, {-12, -1, -12});
        g.addReads("n", false, 20, {-1, -12, -12});
        std::vector<VCFRecord> recs = run(g, settings(true));
        // There are events at two positions but only one record, because the spanning record at
        // the second position is no allele to report.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(alleles(recs[0]), c.expected);
        // The end must follow the final REF, 2 bases when the deletion is written and 1 after
        // trimming back.
        EXPECT_EQ(recs[0].end - recs[0].pos, recs[0].ref.len);
    }
}

// The normal test: an allele seen in the normal is dropped unless it is
// given, or call_germline_sites is on.
TEST(SomaticGenotyper, NormalGate)
{
    struct Case {
        const char* name;
        bool given, callGermline, withNormal;
        size_t records;
    };
    const std::vector<Case> cases = {
        {"germline in the normal", false, false, true, 0},
        {"given allele", true, false, true, 1},
        {"call_germline_sites", false, true, true, 1},
        {"tumour-only has no normal test", false, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenotypeCall g(2);
        g.addEvent(kSite, 1, 1, "T");
        g.addReads("t", true, 15, kRef2);
        g.addReads("a", true, 15, kAlt2);
        // Half of the normal's 20 reads carry T, the same share as in the tumour, which is what
        // makes the allele look germline. These reads are present in the tumour-only case too, but
        // there no sample is named as the normal.
        g.addReads("n", false, 10, kRef2);
        g.addReads("m", false, 10, kAlt2);
        if (c.given) g.addGiven(kSite, 1, "T");
        onco::SomaticGenotypeSettings s = settings(c.withNormal);
        s.callGermlineSites = c.callGermline;
        EXPECT_EQ(run(g, s).size(), c.records);
    }
}

// A second allele that passes TLOD but not NLOD is written when another
// allele at the site passes both.
TEST(SomaticGenotyper, AlleleFailingNlodRidesWithAPassingOne)
{
    GenotypeCall g(3);
    g.addEvent(kSite, 1, 1, "T");
    g.addEvent(kSite, 2, 1, "G");
    g.addReads("t", true, 10, {-1, -12, -12});
    g.addReads("a", true, 10, {-12, -1, -12});
    g.addReads("b", true, 10, {-12, -12, -1});
    g.addReads("n", false, 10, {-1, -12, -12});
    // G is in half of the normal reads and T in none. By the gate above G alone would be dropped;
    // T passes both tests and brings G along.
    g.addReads("m", false, 10, {-12, -12, -1});
    std::vector<VCFRecord> recs = run(g, settings(true));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].alts.size(), 2u);
    EXPECT_EQ(format(recs[0], "T1", "GT"), "0/1/2");
}

// Two ways to have nothing to report: an event that is only a spanning record, and an allele whose
// evidence is too weak. Both must leave the output empty rather than give a record without ALTs.
TEST(SomaticGenotyper, PositionsWithoutAReportableAllele)
{
    GenotypeCall g(2);
    g.addEvent(kSite, 1, 1, ""); // only a spanning record
    g.addReads("a", true, 10, kAlt2);
    EXPECT_TRUE(run(g, settings(true)).empty());

    GenotypeCall weak(2);
    weak.addEvent(kSite, 1, 1, "T");
    weak.addReads("t", true, 30, kRef2);
    // One read that prefers T by just 0.5, against 30 clear reference reads, cannot reach the TLOD
    // threshold.
    weak.addReads("a", true, 1, {-3, -2.5});
    EXPECT_TRUE(run(weak, settings(true)).empty());
}

// Two mates count once in the log odds, both in the annotations.
TEST(SomaticGenotyper, MatesAsFragments)
{
    for (bool independent : {false, true}) {
        SCOPED_TRACE(independent);
        GenotypeCall g(2);
        g.addEvent(kSite, 1, 1, "T");
        g.addReads("t", true, 20, kRef2);
        for (int i = 0; i < 6; ++i) {
            // The mates share a name and start 40 and 20 bases before the site, so both of them
            // cover it.
            g.addRead("pair" + std::to_string(i), true, kSite - 40, kAlt2, 0x40);
            g.addRead("pair" + std::to_string(i), true, kSite - 20, kAlt2, 0x80);
        }
        g.addReads("n", false, 20, kRef2);
        onco::SomaticGenotypeSettings s = settings(true);
        s.independentMates = independent;
        size_t annotated = 0;
        onco::SomaticGenotyper again(s);
        again.contig = "c1";
        // The callback gets one row per clip with 1 + alts.size() columns. A NaN in the first
        // column means that the read is withheld from the annotations.
        again.annotate = [&](VCFRecord&, uint32_t, const VcfAllele&, const std::vector<VcfAllele>& alts,
                             const double* m) {
            for (size_t r = 0; r < g.clips.size(); ++r)
                if (!std::isnan(m[r * (alts.size() + 1)])) ++annotated;
        };
        std::vector<VCFRecord> out;
        onco::RegionCall call = g.call();
        again.genotype(call, call.trimmed.start, call.trimmed.end, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(annotated, g.clips.size());
        size_t lodRows = 0;
        // The log odds use the rows per read when mates are independent and the merged rows
        // otherwise. Both matrices are indexed by clip here, and rows that are not used hold NaN.
        const std::vector<double>& m = independent ? again.readAlleles : again.fragmentAlleles;
        for (size_t r = 0; r < g.clips.size(); ++r)
            if (!std::isnan(m[r * 2])) ++lodRows;
        // There are 20 + 12 + 20 = 52 clips. Merging the 6 pairs leaves 46 rows.
        EXPECT_EQ(lodRows, independent ? 52u : 46u);
        // A fragment sums its mates: the pair row is twice a read's.
        if (!independent) {
            // Clip 20 is the first mate of pair0, right after the 20 t reads. Its ALT value is -1
            // + -1 = -2.
            EXPECT_DOUBLE_EQ(again.fragmentAlleles[20 * 2 + 1], 2 * kAlt2[1]);
        }
    }
}

// Reads that no haplotype explains, or that do not reach the site, never
// reach the annotations.
TEST(SomaticGenotyper, ReadsSeenByTheAnnotations)
{
    GenotypeCall g = snvCall();
    // Clearing this bit marks clip 0 as a read that no haplotype explains. Clip 1 keeps both
    // filter bits and serves as the control.
    g.status[0] &= ~onco::CLIP_PASS_MODEL_FILTER;
    g.addRead("far", true, kSite + 10, kRef2); // starts past the site and its margin
    for (bool independent : {false, true}) {
        SCOPED_TRACE(independent);
        onco::SomaticGenotypeSettings s = settings(true);
        s.independentMates = independent;
        onco::SomaticGenotyper gt(s);
        gt.contig = "c1";
        std::vector<char> seen;
        gt.annotate = [&](VCFRecord&, uint32_t, const VcfAllele&, const std::vector<VcfAllele>& alts,
                          const double* m) {
            // One record means one callback, so seen ends up with one entry per clip and its last
            // entry is the far read.
            for (size_t r = 0; r < g.clips.size(); ++r) seen.push_back(!std::isnan(m[r * (alts.size() + 1)]));
        };
        std::vector<VCFRecord> out;
        onco::RegionCall call = g.call();
        gt.genotype(call, call.trimmed.start, call.trimmed.end, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(seen[0]);
        EXPECT_TRUE(seen[1]);
        EXPECT_FALSE(seen.back());
        // genotype also reports through the status vector: it sets CLIP_ANNOTATED on the reads
        // that reached the annotations.
        EXPECT_FALSE(g.status[0] & onco::CLIP_ANNOTATED);
        EXPECT_TRUE(g.status[1] & onco::CLIP_ANNOTATED);
    }
}

// Only [from, to) is genotyped: the span rule keeps neighbouring regions
// from writing a position twice.
TEST(SomaticGenotyper, GenotypesOnlyItsRange)
{
    GenotypeCall g = snvCall();
    g.addEvent(kSite + 20, 1, 1, "T");
    onco::SomaticGenotyper gt(settings(true));
    gt.contig = "c1";
    std::vector<VCFRecord> a, b;
    onco::RegionCall call = g.call();
    // Both calls get the same region, which holds both events, so only the half-open ranges
    // decide: kSite belongs to the first and kSite + 20 to the second.
    gt.genotype(call, kSite, kSite + 1, a);
    gt.genotype(call, kSite + 1, kSite + 100, b);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].pos, int32_t(kSite));
    EXPECT_EQ(b[0].pos, int32_t(kSite + 20));
}

// Two REF/ALT pairs are the same variant when they make the same change, even if one is written
// with extra shared bases at the end. ACG>AG and AC>A both delete the C, and AC>TC is A>T with a C
// appended. Deletions of different lengths, such as ACT>A and AC>A, differ.
TEST(SomaticGenotyper, SameVariant)
{
    struct Case {
        const char *gRef, *gAlt, *sRef, *sAlt;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"A", "T", "A", "T", true},      {"A", "T", "A", "G", false},  {"AC", "A", "ACG", "AG", true},
        {"ACG", "AG", "AC", "A", true},  {"A", "T", "AC", "TC", true}, {"AC", "A", "A", "T", false},
        {"AC", "TC", "A", "G", false},   {"ACT", "A", "AC", "A", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(onco::sameVariant(c.gRef, c.gAlt, c.sRef, c.sAlt), c.expected)
            << c.gRef << ">" << c.gAlt << " " << c.sRef << ">" << c.sAlt;
}

// The whole text must be a finite number above 0; 1 itself is allowed. Zero has no finite -log10,
// and 1e999 overflows a double. On failure the output keeps its old value, so a caller's default
// survives a bad field.
TEST(SomaticGenotyper, ParseFrequency)
{
    const std::vector<std::pair<const char*, double>> good = {{"0.1", 0.1}, {"1e-3", 1e-3}, {"1", 1}};
    for (const auto& [text, v] : good) {
        double out = 0;
        EXPECT_TRUE(onco::parseFrequency(text, out)) << text;
        EXPECT_DOUBLE_EQ(out, v);
    }
    for (const char* text : {".", "0", "abc", "", "-0.1", "inf", "nan", "0.1x", "1e999"}) {
        double out = -1;
        EXPECT_FALSE(onco::parseFrequency(text, out)) << text;
        EXPECT_EQ(out, -1);
    }
}

// Fragments are grouped by name: a hash that puts every name in one bucket
// changes nothing.
TEST(SomaticGenotyper, FragmentsCompareNames)
{
    GenotypeCall g(2);
    g.addRead("x", true, 1100, {-1, -2}, 0x40);
    g.addRead("y", true, 1110, {-3, -4});
    g.addRead("x", true, 1150, {-5, -6}, 0x80);
    g.addRead("z", true, 1120, {std::numeric_limits<double>::quiet_NaN(), 0});
    g.addRead("y", true, 1200, {-7, -8});
    g.addRead("x", true, 1300, {-1, -1}, 0x900); // secondary and supplementary
    // Called only for its side effect: it flattens the rows into g.matrix, which is empty until
    // then.
    g.call();
    onco::Fragments real, constant;
    onco::groupFragments(g.clips, g.matrix, 2, real);
    onco::groupFragments(g.clips, g.matrix, 2, constant, [](std::string_view) { return size_t(7); });
    // The first read of a name holds the fragment's row. Its later reads get -1, and so does z,
    // whose NaN means that it has no likelihoods.
    EXPECT_EQ(real.rowOf, (std::vector<int32_t>{0, 1, -1, -1, -1, -1}));
    // All three reads of x count in the sum, the 0x900 one too: -1 - 5 - 1 = -7 and -2 - 6 - 1 =
    // -9. The two y reads give -10 and -12.
    EXPECT_EQ(real.rows, (std::vector<double>{-7, -9, -10, -12}));
    // Three reads of x: the span of its two primary reads, widened by 2.
    EXPECT_EQ(real.spanStart[0], 1098);
    // The second x read covers [1150, 1210), and 1210 + 2 = 1212. The read at 1300 would have
    // moved the end to 1362.
    EXPECT_EQ(real.spanEnd[0], 1212);
    EXPECT_EQ(real.spanStart[1], 1108);
    EXPECT_EQ(real.spanEnd[1], 1262);
    EXPECT_EQ(constant.rowOf, real.rowOf);
    EXPECT_EQ(constant.rows, real.rows);
    EXPECT_EQ(constant.spanStart, real.spanStart);
    EXPECT_EQ(constant.spanEnd, real.spanEnd);
}

// Resources: POPAF from the germline AF (values that are no frequency keep
// the default), PON from the panel, and the AF/ALT size error.
class SomaticResources : public ::testing::Test {
protected:
    testutil::TempDir dir{"pel_somatic_resources"};

    // Writes a small VCF, compresses and indexes it, and returns the path of the compressed file.
    // The body has to be complete tab-separated lines, each with its newline, in position order as
    // tabix needs.
    std::string vcf(const std::string& name, const std::string& body)
    {
        const std::string path = dir.file(name + ".vcf");
        testutil::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                                  "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                      body);
        int st = 0;
        const std::string log = testutil::run("bgzip -f " + testutil::shq(path) + " && tabix -p vcf " +
                                                  testutil::shq(path + ".gz") + " 2>&1",
                                              &st);
        EXPECT_EQ(st, 0) << log;
        return path + ".gz";
    }
};

TEST_F(SomaticResources, PopafAndPon)
{
    GenotypeCall probe(2);
    const std::string base(1, probe.ref[130]);
    // VCF positions count from 1, while kSite counts from 0.
    const std::string pos = std::to_string(kSite + 1);
    struct Case {
        const char* name;
        std::string line;
        const char* popaf;
    };
    // In the listed case T is the second ALT, so its frequency is the second AF value:
    // -log10(0.01) = 2. Taking the first value, 0.2, would give about 0.7.
    const std::vector<Case> cases = {
        {"listed", "c1\t" + pos + "\t.\t" + base + "\tG,T\t.\t.\tAF=0.2,0.01\n", "2"},
        {"absent", "c1\t" + pos + "\t.\t" + base + "\tG\t.\t.\tAF=0.2\n", "6"},
        {"dot", "c1\t" + pos + "\t.\t" + base + "\tT\t.\t.\tAF=.\n", "6"},
        {"zero", "c1\t" + pos + "\t.\t" + base + "\tT\t.\t.\tAF=0\n", "6"},
        {"text", "c1\t" + pos + "\t.\t" + base + "\tT\t.\t.\tAF=abc\n", "6"},
        {"no AF", "c1\t" + pos + "\t.\t" + base + "\tT\t.\t.\tDB\n", "6"},
    };
    // The panel lists C where the call is T, so the PON flag is shown to depend on the position
    // and not on the allele.
    const std::string pon = vcf("pon", "c1\t" + pos + "\t.\t" + base + "\tC\t.\t.\t.\n");
    VCFCache ponCache(pon);
    ponCache.setContig("c1");
    ponCache.load(0, 3000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = vcf('g' + std::to_string(n++), c.line);
        VCFCache cache(path);
        cache.setContig("c1");
        cache.load(0, 3000);
        GenotypeCall g = snvCall();
        onco::SomaticGenotyper gt(settings(true));
        gt.contig = "c1";
        gt.germline = &cache;
        gt.germlinePath = path;
        gt.pons = {&ponCache};
        std::vector<VCFRecord> out;
        onco::RegionCall call = g.call();
        gt.genotype(call, call.trimmed.start, call.trimmed.end, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(info(out[0], "POPAF"), c.popaf);
        // The flag is present without a value. The genotyper only marks the site and still writes
        // its record.
        EXPECT_EQ(info(out[0], "PON"), "");
    }
}

// One AF value for two ALTs cannot be matched to alleles, so genotype must throw instead of
// falling back to the default as it does for an unreadable AF.
TEST_F(SomaticResources, AfAndAltOfDifferentLengths)
{
    GenotypeCall probe(2);
    const std::string base(1, probe.ref[130]);
    const std::string path =
        vcf("bad", "c1\t" + std::to_string(kSite + 1) + "\t.\t" + base + "\tA,T\t.\t.\tAF=0.1\n");
    VCFCache cache(path);
    cache.setContig("c1");
    cache.load(0, 3000);
    GenotypeCall g = snvCall();
    onco::SomaticGenotyper gt(settings(true));
    gt.contig = "c1";
    gt.germline = &cache;
    gt.germlinePath = path;
    std::vector<VCFRecord> out;
    onco::RegionCall call = g.call();
    try {
        gt.genotype(call, call.trimmed.start, call.trimmed.end, out);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // The message gives the position counted from 1, as in the VCF line itself.
        EXPECT_NE(std::string(e.what()).find("VUdizivodava2: for variant at c1@" + std::to_string(kSite + 1) +
                                             " in germline vcf " + path +
                                             ", the size of AF doesn't match that of ALT"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
