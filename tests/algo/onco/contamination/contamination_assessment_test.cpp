// ContaminationAssessment: its statistics on their own, and driver runs on
// a hand-made run (a random reference, reads written as SAM lines in three
// read groups of two samples, a population VCF with CEU={..} entries and a
// genotype VCF).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "TestUtil.h"
#include "ContaminationBases.h"
#include "algo/onco/contamination/ContaminationAssessment.h"
#include "base/Error.h"

namespace {

namespace fs = std::filesystem;
using testutil::sh;
using testutil::shq;
using CA = ContaminationAssessment;

// ---- statistics ----------------------------------------------------------------

TEST(ContaminationAssessmentStats, PopulationEntries)
{
    // Each case gives an INFO string, the population to look up and the entry parsePopulation must
    // read from it. At 0.5 each, the allele listed second is expected as the major one, so the tie
    // has a fixed outcome. A named population without usable frequencies, such as "CEU={G,A}", is
    // unusable rather than an error.
    struct Case {
        const char* info;
        const char* population;
        bool usable;
        char major, minor;
        double maf;
    } cases[] = {
        {"CEU={G=0.8,A=0.2}", "CEU", true, 'G', 'A', 0.2},
        {"CEU={G=0.1,A=0.9}", "CEU", true, 'A', 'G', 0.1},
        {"CEU={G=0.5,A=0.5}", "CEU", true, 'A', 'G', 0.5},
        {"DP=5;YRI={C=0.7,T=0.3};CEU={C=0.95,T=0.05}", "CEU", true, 'C', 'T', 0.05},
        {"DP=5;YRI={C=0.7,T=0.3};CEU={C=0.95,T=0.05}", "YRI", true, 'C', 'T', 0.3},
        // After a first hit that is no entry, the search goes on only after a "{".
        {"CEU_AF=0.3;CEU={T=0.3,C=0.7}", "CEU", false, 0, 0, 0},
        {"CEU_AF={x};CEU={T=0.3,C=0.7}", "CEU", true, 'C', 'T', 0.3},
        {"YRI={C=0.7,T=0.3}", "CEU", false, 0, 0, 0},
        {"CEU=0.2", "CEU", false, 0, 0, 0},
        {"CEU={G,A}", "CEU", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CA::PopulationSite s;
        const bool usable = CA::parsePopulation(c.info, c.population, s);
        EXPECT_EQ(usable, c.usable) << c.info;
        // The alleles are compared when both sides say usable; a disagreement has already been
        // reported by the check above, and s has no expected content for an unusable entry.
        if (!usable || !c.usable) continue;
        EXPECT_EQ(s.major, c.major) << c.info;
        EXPECT_EQ(s.minor, c.minor) << c.info;
        EXPECT_NEAR(s.maf, c.maf, 1e-12) << c.info;
    }
    CA::PopulationSite s;
    // A frequency that is no number, or one above 1, must throw. That differs from an absent
    // entry, which returns false and lets the caller go on to the next record.
    EXPECT_THROW(CA::parsePopulation("CEU={G=x,A=0.2}", "CEU", s), RuntimeError);
    EXPECT_THROW(CA::parsePopulation("CEU={G=1.5,A=0.2}", "CEU", s), RuntimeError);
}

TEST(ContaminationAssessmentStats, OnlyUnphasedHomozygousAltCounts)
{
    // The genotype is found through GT's place in FORMAT, so "1/1" in the AD place does not count,
    // while a sample column that stops after GT still does. The match is on the whole field:
    // "1/1/1" and the phased "1|1" fail. The loop reads sample column 0, which is why "0/0\t1/1"
    // is expected to be false there.
    struct Case {
        const char* format;
        const char* samples;
        bool hom;
    } cases[] = {
        {"GT", "1/1", true},          {"GT:AD", "1/1:0,30", true}, {"AD:GT", "0,30:1/1", true},
        {"GT", "1|1", false},         {"GT", "0/1", false},        {"GT", "1/1/1", false},
        {"AD", "0,30", false},        {"GT", "0/0\t1/1", false},   {"GT:AD", "1/1", true},
        {"GT:AD", "./.:1/1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CA::homozygousAlt(c.format, c.samples, 0), c.hom) << c.format << " " << c.samples;
    // The same text as in the table, now with column 1 chosen, is homozygous.
    EXPECT_TRUE(CA::homozygousAlt("GT", "0/0\t1/1", 1));
    // With -1 as the column, a 1/1 in the first of two samples is enough.
    EXPECT_TRUE(CA::homozygousAlt("GT", "1/1\t0/0", -1));
}

TEST(ContaminationAssessmentStats, ThirtyMinorReadsRiseTowardsNoContamination)
{
    // The arguments after the curve are whether the base is the minor allele, its quality, the
    // number of such bases and the minor allele frequency. Bin j stands for x = j / bins, the
    // sample's own share of the reads, so contamination falls as j rises. At a homozygous minor
    // site each minor read favours a high x, which makes the curve climb strictly.
    std::vector<double> curve(1001, 0.0);
    double fit = 0;
    CA::addBases(curve, true, 30, 30, 0.2, &fit);
    for (size_t j = 1; j < curve.size(); ++j) ASSERT_GT(curve[j], curve[j - 1]) << j;
    // The value runs from near 0 when the 30 bases are all of the second kind, through exactly one
    // half with no bases, to near 1 when they are all of the first kind. The empty case must not
    // divide by zero.
    EXPECT_LT(CA::majorFractionP(0, 30), 1e-9);
    EXPECT_NEAR(CA::majorFractionP(0, 0), 0.5, 1e-15);
    EXPECT_NEAR(CA::majorFractionP(30, 0), 1.0, 1e-9);
    // One base of each kind, bin by bin from the formulas.
    std::vector<double> one(11, 0.0);
    CA::addBases(one, false, 20, 2, 0.1, nullptr);
    // Quality 20 is an error rate of 0.01. A major base comes from the contaminant (share 1 - x)
    // as a major allele read correctly or a minor one misread, or from the sample itself (share x)
    // by a misread; a misread hits one given base of the other three, hence e / 3. The factor 2 is
    // the base count.
    const double e = 0.01, f = 0.1;
    for (size_t j = 0; j < one.size(); ++j) {
        const double x = static_cast<double>(j) / 11;
        EXPECT_NEAR(one[j], 2 * std::log((1 - x) * ((1 - f) * (1 - e) + f * e / 3) + x * e / 3), 1e-12);
    }
}

TEST(ContaminationAssessmentStats, MaximumInLastBinKeepsTwoBins)
{
    // A steep rise: the last bin alone holds more than 95%.
    std::vector<double> curve(1001);
    // Neighbouring bins differ by 50 in natural log, so bin 1000 outweighs bin 999 by a factor of
    // e^50. The interval must still take in one neighbour and come out as 999..1000.
    for (size_t j = 0; j < curve.size(); ++j) curve[j] = 50.0 * static_cast<double>(j);
    const CA::Estimate e = CA::estimate(curve);
    EXPECT_EQ(e.maxIndex, 1000u);
    EXPECT_EQ(e.hi, 1000u);
    EXPECT_EQ(e.lo, 999u);
    // Bin index to percent contamination: (1001 - 1000) * 100 / 1001 = 0.0999. This is the least a
    // curve of 1001 bins can give, since the index stops at 1000.
    EXPECT_NEAR((1001.0 - static_cast<double>(e.maxIndex)) * 100 / 1001, 0.0999, 1e-4);
    // At the first bin the interval grows upwards.
    std::vector<double> down(curve.rbegin(), curve.rend());
    // The reversed curve peaks at bin 0, where there is no lower neighbour, so the second bin has
    // to come from above: 0..1.
    const CA::Estimate d = CA::estimate(down);
    EXPECT_EQ(d.maxIndex, 0u);
    EXPECT_EQ(d.lo, 0u);
    EXPECT_EQ(d.hi, 1u);
}

TEST(ContaminationAssessmentStats, IntervalHoldsNinetyFivePercentWithNaturalLogs)
{
    // A log curve of a Gaussian of sd 10 bins around bin 500: e-based weights
    // give an interval of about +-1.96 sd.
    std::vector<double> curve(1001);
    for (size_t j = 0; j < curve.size(); ++j) {
        // z is the distance from bin 500 in standard deviations, and -z * z / 2 is the natural log
        // of the Gaussian without its constant. The constant does not matter, because the weights
        // are normalised.
        const double z = (static_cast<double>(j) - 500) / 10;
        curve[j] = -z * z / 2;
    }
    const CA::Estimate e = CA::estimate(curve);
    EXPECT_EQ(e.maxIndex, 500u);
    // 2 * 1.96 * 10 is about 39. Taking the curve as base-10 logs would shrink the deviation to 10
    // / sqrt(2.303), about 6.6 bins, and the width to about 26, well outside the tolerance of 2.
    EXPECT_NEAR(static_cast<double>(e.hi - e.lo), 39.0, 2.0);
    // Both ends belong to the interval, so the sum runs up to and including hi.
    double mass = 0;
    for (size_t j = e.lo; j <= e.hi; ++j) mass += e.weights[j];
    EXPECT_GE(mass, 0.95);
}

TEST(ContaminationAssessmentStats, TrimsAtMostTheFractionAndOnlyAboveThreshold)
{
    // The trimmed count is the smaller of two limits: the fraction of the records, rounded down,
    // and the number of records with p above the threshold. 99 * 0.01 = 0.99 gives 0; 100 * 0.05 =
    // 5 is cut to 2 when two records are high; a threshold of 0.995 lies above every p here and
    // gives 0.
    struct Case {
        size_t records;
        size_t high; // records with p = 0.99, the rest 0.1
        double frac, thresh;
        size_t trimmed;
    } cases[] = {
        {100, 5, 0.01, 0.95, 1}, {100, 0, 0.01, 0.95, 0}, {99, 5, 0.01, 0.95, 0},
        {100, 5, 0.03, 0.95, 3}, {100, 2, 0.05, 0.95, 2}, {100, 5, 0.01, 0.995, 0},
    };
    for (const Case& c : cases) {
        std::vector<CA::ContaminationData> recs(c.records);
        // High records sit at 7, 27, 47, 67 and 87, one per block of 20, so they are scattered and
        // trimOrder has to sort to bring them to the front. Five is the most that 100 records can
        // hold this way.
        for (size_t i = 0; i < c.records; ++i) recs[i].p = i % 20 == 7 && i / 20 < c.high ? 0.99 : 0.1;
        std::vector<const CA::ContaminationData*> order;
        EXPECT_EQ(CA::trimOrder(recs, c.frac, c.thresh, order), c.trimmed) << c.records << " " << c.high;
        // order keeps every record, trimmed or not, by falling p, so the trimmed ones are its
        // first entries. It holds pointers into recs, which must therefore outlive it and not be
        // resized.
        ASSERT_EQ(order.size(), c.records);
        for (size_t i = 1; i < order.size(); ++i) EXPECT_GE(order[i - 1]->p, order[i]->p);
    }
}

// ---- driver runs ---------------------------------------------------------------

using contamtest::otherBase;
using contamtest::randomBases;

// One set of input files is built per suite, and each test runs the driver on it from a work
// folder of its own. The expected report lines are computed from the same ref and alt helpers that
// shaped the reads and the VCF records, so changing the seed of c1 needs no change to the
// expectations, but moving a site or a read does.
class ContaminationAssessmentRun : public contamtest::RunFolder<ContaminationAssessmentRun> {
protected:
    // 1-based sites of c1.
    static constexpr int kHom = 301;     // hom-alt, ALT the minor allele
    static constexpr int kPhased = 501;  // "1|1"
    // Its population entry gives REF 0.2 and ALT 0.8, so a 1/1 genotype here is homozygous for the
    // major allele, the opposite of kHom.
    static constexpr int kMajor = 701;   // ALT the major allele
    static constexpr int kInside = 1231; // inside the 60-base fragment at 1200..1259 (0-based)
    static constexpr int kBefore = 1181; // in the reverse mate, before the fragment
    static constexpr int kAfter = 1281;  // in the forward mate, after the fragment
    static constexpr int kPast = 1551;   // in a reverse read whose mate starts at 1560 (0-based)

    // Turns a 1-based site into an index of c1_, which must be filled before the first call.
    static char ref(int p) { return c1_[size_t(p - 1)]; }
    // One step on in ACGT order, so it always differs from ref. Two steps on gives a third base,
    // which the reads and counts use as the "other" one.
    static char alt(int p) { return otherBase(ref(p)); }

    static void SetUpTestSuite()
    {
        // Leaving dir_ empty is the signal by which SetUp skips the tests, and TearDownTestSuite
        // then has nothing to remove.
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) return;
        char tmpl[] = "/tmp/pel_contam_assess_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        c1_ = randomBases(3000, 17);
        const std::string c2 = randomBases(1000, 23);
        std::string fa = ">c1\n";
        for (size_t i = 0; i < c1_.size(); i += 60) fa += c1_.substr(i, 60) + "\n";
        fa += ">c2\n";
        for (size_t i = 0; i < c2.size(); i += 60) fa += c2.substr(i, 60) + "\n";
        testutil::writeFile(dir_ + "/ref.fa", fa);
        sh("samtools faidx " + shq(dir_ + "/ref.fa"));

        // Three read groups over two samples make the categories differ: SAMPLE merges rgA and rgB
        // into ONE, READGROUP keeps them apart, and META takes everything together.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:1000\n"
                          "@RG\tID:rgA\tSM:ONE\n@RG\tID:rgB\tSM:ONE\n@RG\tID:rgC\tSM:TWO\n";
        int n = 0;
        // A 100-base read at 0-based pos, bases changed at 1-based sites.
        auto read = [&](int pos, const std::string& rg, std::vector<std::pair<int, char>> changes, char qual = 'I',
                        int flag = 0, int mpos = -1, int isize = 0, const std::string& name = "") {
            std::string seq = c1_.substr(size_t(pos), 100);
            std::string q(100, 'I');
            // The index is site - 1 - pos and must lie within 0..99; kHom = 301 in a read at 250
            // is base 50. The given quality goes to the changed base alone, while the rest of the
            // read stays at 'I' (40).
            for (auto [site, base] : changes) {
                seq[size_t(site - 1 - pos)] = base;
                q[size_t(site - 1 - pos)] = qual;
            }
            // A read without a name gets a running number, so it is a fragment of its own. Mates
            // have to be given the same name to be paired. Positions are written 1-based, hence
            // the + 1.
            sam += (name.empty() ? 'r' + std::to_string(n++) : name) + "\t" + std::to_string(flag) + "\tc1\t" +
                   std::to_string(pos + 1) + "\t60\t100M\t" +
                   (mpos < 0 ? "*\t0\t0" : "=\t" + std::to_string(mpos + 1) + "\t" + std::to_string(isize)) + "\t" +
                   seq + "\t" + q + (rg.empty() ? "" : "\tRG:Z:" + rg) + "\n";
        };
        // kHom: 12 minor reads in rgA, 6 in rgB, 4 in rgC; 2 major reads in
        // rgA and 1 in rgC; one other base, and one low-quality major base.
        const char minor = alt(kHom), major = ref(kHom);
        // At kHom the counted bases per read group come to 14 for rgA (12 minor, 2 major), 6 for
        // rgB and 5 for rgC (4 minor, 1 major). The report lines and the "total valid bases"
        // messages in the tests rest on these numbers.
        for (int i = 0; i < 12; ++i) read(250 + i, "rgA", {{kHom, minor}});
        for (int i = 0; i < 6; ++i) read(262 + i, "rgB", {{kHom, minor}});
        for (int i = 0; i < 4; ++i) read(268 + i, "rgC", {{kHom, minor}});
        read(272, "rgA", {{kHom, major}});
        read(273, "rgA", {{kHom, major}});
        read(274, "rgC", {{kHom, major}});
        read(275, "rgA", {{kHom, otherBase(major, 2)}});
        read(276, "rgB", {{kHom, major}}, '+'); // quality 10
        // kPhased and kMajor get plain reads.
        for (int i = 0; i < 5; ++i) read(450 + i, "rgA", {});
        for (int i = 0; i < 5; ++i) read(650 + i, "rgA", {});
        // The 60-base fragment 1200..1259: a reverse mate at 1160 and a
        // forward one at 1200, both 100 bases long.
        read(1160, "rgA", {}, 'I', 0x1 | 0x2 | 0x10 | 0x80, 1200, -60, "frag");
        // The mates overlap exactly on the fragment, 1-based 1201..1260, and each runs past one
        // end of it by 40 bases. kBefore and kAfter lie in those overhangs, where the bases must
        // not count.
        read(1200, "rgA", {}, 'I', 0x1 | 0x2 | 0x20 | 0x40, 1160, 60, "frag");
        // Clipped to start at its mate: where a window ends before 1560 the
        // read is left with nothing, and nothing reaches kPast.
        read(1500, "rgA", {}, 'I', 0x1 | 0x2 | 0x10 | 0x80, 1560, -160, "past");
        read(1560, "rgA", {}, 'I', 0x1 | 0x2 | 0x20 | 0x40, 1500, 160, "past");
        testutil::writeFile(dir_ + "/in.sam", sam);
        sh("samtools sort -o " + shq(dir_ + "/in.bam") + " " + shq(dir_ + "/in.sam") + " 2>/dev/null && samtools index " +
           shq(dir_ + "/in.bam"));

        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=1000>\n";
        // The line stops after INFO, which is complete for the population file; the genotype files
        // append FORMAT and one sample column.
        auto rec = [](const std::string& contig, int p, char r, char a, const std::string& info) {
            return contig + "\t" + std::to_string(p) + "\t.\t" + r + "\t" + a + "\t.\tPASS\t" + info;
        };
        // The second allele gets the remainder, so 0.9 yields a minor frequency of 0.1, the 0.1000
        // that reportLine expects.
        auto pops = [](char first, double f, char second) {
            char b[64];
            std::snprintf(b, sizeof b, "CEU={%c=%g,%c=%g}", first, f, second, 1 - f);
            return std::string(b);
        };
        // Records keyed by contig and position, so each file comes out sorted.
        std::map<std::pair<std::string, int>, std::string> pop, geno, noHom;
        for (int p : {kHom, kPhased, kMajor, kBefore, kInside, kAfter, kPast}) {
            // REF is the major allele at every site but kMajor.
            const double f = p == kMajor ? 0.2 : 0.9;
            pop[{"c1", p}] = rec("c1", p, ref(p), alt(p), pops(ref(p), f, alt(p)));
            // kMajor carries GT:AD to have a genotype followed by another field in a real file;
            // kPhased differs from the plain sites in its separator alone.
            const std::string gt = p == kPhased ? "\tGT\t1|1" : p == kMajor ? "\tGT:AD\t1/1:0,5" : "\tGT\t1/1";
            geno[{"c1", p}] = rec("c1", p, ref(p), alt(p), ".") + gt;
            // With every genotype heterozygous, this file yields no usable site, which is the case
            // for exit status 2.
            noHom[{"c1", p}] = rec("c1", p, ref(p), alt(p), ".") + "\tGT\t0/1";
        }
        // No read lies on c2, so this site can be selected by an interval but has no coverage.
        pop[{"c2", 101}] = rec("c2", 101, 'A', 'C', pops('A', 0.9, 'C'));
        geno[{"c2", 101}] = rec("c2", 101, 'A', 'C', ".") + "\tGT\t1/1";
        auto text = [](const std::string& header, const std::map<std::pair<std::string, int>, std::string>& lines) {
            std::string t = header;
            // The map's order, contig name and then numeric position, is the order tabix needs to
            // index the file.
            for (const auto& [key, line] : lines) t += line + "\n";
            return t;
        };
        const std::string popHeader = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        const std::string genoHeader = head + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tME\n";
        writeVcf("pop.vcf", text(popHeader, pop));
        writeVcf("geno.vcf", text(genoHeader, geno));
        writeVcf("nohom.vcf", text(genoHeader, noHom));
        // Another build: one more contig, with a site on it.
        auto other = pop;
        other[{"c3", 11}] = rec("c3", 11, 'A', 'C', pops('A', 0.9, 'C'));
        std::string otherHeader = popHeader;
        // Inserted after the first line, because ##fileformat has to stay first in a VCF. The
        // reference has no c3, so the file must be refused as incompatible.
        otherHeader.insert(otherHeader.find('\n') + 1, "##contig=<ID=c3,length=100>\n");
        writeVcf("pop_c3.vcf", text(otherHeader, other));
    }
    // Standard error and status of a run in the work folder.
    testutil::Shell driver(const std::string& args, const std::string& driverArgs = "-t 1") const
    {
        // The run starts in work_, so relative output names land there and entries() can count
        // them. The order of the redirections matters: standard error goes to the captured stream
        // first and standard output is dropped after; the other way round both would be lost.
        // dbglevel is emptied so that a value in the caller's environment does not reach the
        // driver.
        return sh("cd " + shq(work_) + " && dbglevel= " + std::string(PEL_DRIVER_PATH) + " " + driverArgs + " -r " +
                  shq(dir_ + "/ref.fa") + " -i " + shq(dir_ + "/in.bam") + " --algo ContaminationAssessment " +
                  args + " 2>&1 >/dev/null");
    }
    std::string vcfs(const std::string& geno = "geno.vcf.gz") const
    {
        // The trailing space lets callers append further options directly.
        return "--pop_vcf " + shq(dir_ + "/pop.vcf.gz") + " --genotype_vcf " + shq(dir_ + "/" + geno) + " ";
    }
    static std::string counts(int major, int minor, int other, int site)
    {
        // Puts the counts into A, C, G, T order. Reference, alternative and other base are
        // distinct, so no two counts share a column: with reference G, the counts 3, 22 and 1
        // become A 1, C 0, G 3, T 22.
        int acgt[4] = {0, 0, 0, 0};
        auto code = [](char b) { return std::string("ACGT").find(b); };
        acgt[code(ref(site))] += major;
        acgt[code(alt(site))] += minor;
        acgt[code(otherBase(ref(site), 2))] += other;
        return std::to_string(acgt[0]) + "\t" + std::to_string(acgt[1]) + "\t" + std::to_string(acgt[2]) + "\t" +
               std::to_string(acgt[3]);
    }
    static std::string reportLine(const std::string& category, int site, int major, int minor, int other)
    {
        // Fits sites where the reference is the major allele with frequency 0.9, so not kMajor.
        // The rs_id column is empty, which gives the two tabs in a row, and the genotype is the
        // minor base twice.
        const char mi = alt(site);
        std::string s = category + "\tc1\t" + std::to_string(site) + "\t\t" + ref(site) + "\t" + ref(site) + "\t" +
                        mi + "\t" + mi + mi + "\t0.1000\t" + std::to_string(major) + "\t" + std::to_string(minor) +
                        "\t" + counts(major, minor, other, site) + "\n";
        return s;
    }

};

const std::string kReportHeader = "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\t"
                                  "maf\tmajor_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\t"
                                  "t_counts\n";
const std::string kTableHeader = "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
                                 "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n";

} // namespace

TEST_F(ContaminationAssessmentRun, MetaBaseReportCountsTheChosenBases)
{
    // --min_basecount 0 is needed because the run has 27 valid bases, below the default floor of
    // 500, and would otherwise end with status 4 and no table.
    const auto r = driver(vcfs() + "--min_basecount 0 --precision 1 --base_report bases.txt out.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    // kHom: 22 minor, 3 major, 1 other; the low-quality base is left out. kPhased is no site; kMajor is covered
    // but has no line. In the fragment only kInside counts, by both mates.
    EXPECT_EQ(file("bases.txt"), kReportHeader + reportLine("META", kHom, 3, 22, 1) +
                                     reportLine("META", kInside, 2, 0, 0));
    const std::string out = file("out.txt");
    ASSERT_EQ(out.rfind(kTableHeader, 0), 0u) << out;
    EXPECT_NE(out.find("\nMETA\tCEU\tn/a\t"), std::string::npos) << out;
    // The last column is the number of sites, kHom and kInside.
    EXPECT_EQ(out.substr(out.size() - 3), "\t2\n") << out;
}

TEST_F(ContaminationAssessmentRun, CategoriesBySampleAndReadGroup)
{
    auto r = driver(vcfs() + "--type SAMPLE --min_basecount 0 --precision 1 --base_report bases.txt out.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    // ONE adds up rgA and rgB: 12 + 6 = 18 minor bases. Lines go by site first and then by
    // category, and TWO gets a line of zeros at kInside although the fragment's reads belong to
    // ONE.
    EXPECT_EQ(file("bases.txt"), kReportHeader + reportLine("ONE", kHom, 2, 18, 1) + reportLine("TWO", kHom, 1, 4, 0) +
                                     reportLine("ONE", kInside, 2, 0, 0) + reportLine("TWO", kInside, 0, 0, 0));
    std::string out = file("out.txt");
    EXPECT_NE(out.find("\nONE\tCEU\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTWO\tCEU\t"), std::string::npos) << out;

    // rgB's 6 bases are below 7: a warning, and the other groups' lines.
    r = driver(vcfs() + "--type READGROUP --min_basecount 7 --precision 1 out2.txt");
    // A category that falls short costs its own line and not the run, as long as another one
    // passes.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cnt of total valid bases (6) is smaller than 7 for category rgB"), std::string::npos) << r.out;
    out = file("out2.txt");
    // rgA has 14 bases at kHom and 2 at kInside, 16 in all, and so passes the floor of 7.
    EXPECT_NE(out.find("\nrgA\tCEU\t"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nrgB\t"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nrgC\t"), std::string::npos) << out; // 5 bases
}

TEST_F(ContaminationAssessmentRun, SameOutputsAtAnyThreadCountAndShardSize)
{
    const std::string args = vcfs() + "--min_basecount 0 --precision 0.5 --base_report ";
    // The single-threaded run with default traversal is the reference for the comparisons below.
    ASSERT_EQ(driver(args + "b1.txt o1.txt").status, 0);
    for (const char* d : {"-t 4 --traverse_param 500/50", "-t 3 --traverse_param 777/33", "-t 2 --traverse_param 300/7"}) {
        // Each round overwrites b2.txt and o2.txt, so the folder holds four files at the end
        // however many settings are tried.
        const auto r = driver(args + "b2.txt o2.txt", d);
        ASSERT_EQ(r.status, 0) << d << r.out;
        EXPECT_EQ(file("b1.txt"), file("b2.txt")) << d;
        EXPECT_EQ(file("o1.txt"), file("o2.txt")) << d;
    }
    EXPECT_EQ(entries(), 4u); // no per-shard part is left
}

TEST_F(ContaminationAssessmentRun, ExitStatusesLeaveNoTable)
{
    // Each way of ending without an estimate has its own exit status and warning. The 27 bases in
    // the last case are 22 minor and 3 major at kHom plus 2 at kInside; the base that is neither
    // allele is not counted.
    struct Case {
        std::string args;
        int status;
        const char* warning;
    } cases[] = {
        {vcfs() + "--population YRI", 1, "no valid site having variant for population YRI"},
        {vcfs("nohom.vcf.gz"), 2, "no valid hom variant site from genotype vcf"},
        {vcfs() + "--min_depth 1000", 3, "no valid site with enough read coverage"},
        {vcfs(), 4, "cnt of total valid bases (27) is smaller than 500 for category META"},
    };
    for (const Case& c : cases) {
        // The output name already exists with known content. A run that ends without a table must
        // leave that content alone, and must leave no bases.txt either, hence the single entry.
        testutil::writeFile(work_ + "/old.txt", "earlier\n");
        const auto r = driver(c.args + " --precision 1 --base_report bases.txt old.txt");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        EXPECT_EQ(file("old.txt"), "earlier\n");
        EXPECT_EQ(entries(), 1u) << c.args;
    }
    // Only a contig without reads: its sites are never looked at.
    const auto r = driver(vcfs() + "--precision 1 out.txt", "-t 1 --interval c2");
    // The c2 site is in both VCFs, but without coverage the run ends with status 1, the same as
    // when the population has no entry.
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(ContaminationAssessmentRun, BadInputsAreRefused)
{
    // The population option by itself, for the cases that leave out or replace the genotype file.
    const std::string pop = "--pop_vcf " + shq(dir_ + "/pop.vcf.gz") + " ";
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {"--genotype_vcf " + shq(dir_ + "/geno.vcf.gz") + " out.txt", "ContaminationAssessment: must provide population vcf name"},
        {pop + "out.txt", "ContaminationAssessment: must provide genotype vcf name"},
        {vcfs() + "--type LANE out.txt", "invalid type (must be SAMPLE, READGROUP or META) LANE"},
        {vcfs() + "--precision 0 out.txt", "invalid precision value 0"},
        {vcfs() + "--precision -1 out.txt", "invalid precision value -1"},
        {vcfs() + "--precision 0.0001 out.txt", "invalid precision value 0.0001"},
        {vcfs() + "--precision 1x out.txt", "invalid precision value 1x"},
        {vcfs() + "--trim_frac 2 out.txt", "invalid trim_frac value 2"},
        {vcfs() + "--min_base_qual 256 out.txt", "invalid min_base_qual value 256"},
        {vcfs() + "--min_depth -1 out.txt", "invalid min_depth value -1"},
        {vcfs() + "--bogus 1 out.txt", "ContaminationAssessment: unknown option"},
        {vcfs(), "ContaminationAssessment: missing output file"},
        {vcfs() + "a.txt b.txt", "ContaminationAssessment: extra argument after output"},
        {pop + "--genotype_vcf " + shq(dir_ + "/missing.vcf.gz") + " out.txt", "missing.vcf.gz"},
        {"--pop_vcf " + shq(dir_ + "/pop_c3.vcf.gz") + " --genotype_vcf " + shq(dir_ + "/geno.vcf.gz") + " out.txt",
         "pop_c3.vcf.gz are not compatible with the reference"},
        {vcfs() + "no/such/dir/out.txt", "Failed to open file no/such/dir/out.txt"},
        {vcfs() + "--base_report no/such/dir/b.txt out.txt", "Failed to open file no/such/dir/b.txt"},
    };
    for (const Case& c : cases) {
        const auto r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        // The folder is not emptied between cases, so a file left by one refused run also fails
        // the cases after it. The base report case shows that a table opened before the failure
        // must not stay behind.
        EXPECT_EQ(entries(), 0u) << c.args;
    }
    // META is a type of its own; the hidden options without effect are taken.
    const auto r = driver(vcfs() + "--type META --trim_interval 5 --min_genotype_depth 3 --min_genotype_ratio 0.5 "
                                   "--min_ug_likelihood 2 --beta_thresh 0.9 --min_basecount 0 --precision 1 out.txt");
    // Apart from --type, --min_basecount and --precision, the options in this run are merely
    // accepted; the check is that they do not cause a refusal.
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(ContaminationAssessmentRun, IndependentRecomputationAgrees)
{
    // The check script needs these modules; without them the test is skipped rather than failed.
    if (sh("/usr/bin/python3 -c 'import pysam, scipy' 2>/dev/null").status != 0) GTEST_SKIP() << "no pysam or scipy";
    // The script gets the same base count floor and precision as the driver below. The two have to
    // be changed together, or the tables would differ for that reason alone.
    const std::string check = "/usr/bin/python3 " + shq(std::string(PEL_SOURCE_DIR) + "/bench/onco/contamination_assessment_check.py") +
                              " " + shq(dir_ + "/in.bam") + " " + shq(dir_ + "/pop.vcf.gz") + " " +
                              shq(dir_ + "/geno.vcf.gz") + " --min_basecount 0 --precision 0.5";
    for (const char* type : {"META", "SAMPLE", "READGROUP"}) {
        const std::string out = std::string("out_") + type + ".txt";
        const auto r = driver(vcfs() + "--type " + type + " --min_basecount 0 --precision 0.5 " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        // The script reads the driver's table through --compare, and status 0 means the two agree.
        // On a mismatch both its output and the table are printed.
        const auto c = sh(check + " --type " + type + " --compare " + shq(work_ + "/" + out) + " 2>&1");
        EXPECT_EQ(c.status, 0) << type << "\n" << c.out << file(out);
    }
}
