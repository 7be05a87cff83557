// Classification and counting of the call-set metrics on records parsed
// from text: allele kinds, genotype classes, dbSNP knowledge and the
// counters each kind of record moves.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/vcmetrics/VCMetrics.h"

namespace {

TEST(VCMetricsCount, AlleleKinds)
{
    struct Case {
        const char *ref, *alts;
        uint32_t kinds;
    };
    // The kinds are bits, joined over the comma-separated alternates: "A,GT" against G gives both
    // SNP and indel. For plain text the lengths decide: 1 to 1 is a SNP, equal and longer an MNP,
    // unequal an indel. Symbolic forms need both of their marks, so "<" alone counts as a one-base
    // SNP and "<A" as an indel. An alternate of "." or one equal to the reference adds no bit.
    const Case cases[] = {
        {"A", "G", kKindSnp},
        {"A", ".", 0},
        {"A", "A", 0},
        {"A", "AT", kKindIndel},
        {"AT", "GC", kKindMnp},
        {"A", "<DEL>", kKindSymbolic},
        {"A", "<*>", kKindSymbolic},
        {"A", ".AC.", kKindSymbolic},
        {"A", "G[chr2:100]", kKindSymbolic},
        {"A", "G[chr2:100[", kKindIndel}, // both brackets make a breakend
        {"A", "<", kKindSnp},
        {"A", "<A", kKindIndel},
        {"G", "A,C", kKindSnp},
        {"G", "A,GT", kKindSnp | kKindIndel},
        {"ATG", "CT", kKindIndel},
    };
    for (const Case& c : cases) EXPECT_EQ(alleleKinds(c.ref, c.alts), c.kinds) << c.ref << " " << c.alts;
}

TEST(VCMetricsCount, GenotypeClasses)
{
    // 0 is a genotype that is missing, partly missing or unreadable, 1 is all reference, 2 is one
    // alternate throughout and 3 is a mix. "1|2" is class 3 though it holds no reference allele, a
    // single "1" is class 2, and "10/10" shows that indexes may have several digits.
    const std::pair<const char*, int> cases[] = {
        {"0/0", 1}, {"0|0", 1}, {"1/1", 2}, {"2|2", 2}, {"0/1", 3}, {"1|2", 3}, {"./.", 0}, {".", 0},
        {"0/.", 0}, {"1", 2},   {"", 0},    {"a/1", 0}, {"0/1/1", 3}, {"1/0", 3}, {"0", 1},   {"10/10", 2},
        {"1x", 0},
    };
    for (const auto& [gt, cls] : cases) EXPECT_EQ(genotypeClass(gt), cls) << gt;
}

// The counted fields, for comparison (the struct has padding).
std::vector<double> countedFields(const VCMetricsCounters& c)
{
    // A comparison of raw bytes would also read the padding. A counter missing from this list is
    // not compared by any case, so a new one has to be added here. Derived values are not in it.
    return {double(c.totalSnps), double(c.snpsInDbsnp), double(c.filteredSnps), double(c.totalIndels),
            double(c.filteredIndels), double(c.indelsInDbsnp), c.multiallelicSnps, c.multiallelicSnpsInDbsnp,
            c.complexIndels, c.complexIndelsInDbsnp, double(c.singletons), double(c.refDepth), double(c.altDepth),
            double(c.novelDeletions), double(c.novelInsertions), double(c.novelTransitions),
            double(c.novelTransversions), double(c.dbsnpDeletions), double(c.dbsnpInsertions),
            double(c.dbsnpTransitions), double(c.dbsnpTransversions)};
}

// Whole data lines, parsed in place.
struct Fixture {
    // Parsing works inside these strings, so neither vector may reallocate while events are in
    // use. The caller must reserve room for all lines before the first add.
    std::vector<std::string> storage;
    std::vector<VCFCache::Event> events;

    const VCFCache::Event* add(const std::string& line)
    {
        storage.push_back(line);
        // The added NUL belongs to the string's size, so a parser working in place may change each
        // byte up to and including it.
        storage.back().push_back('\0');
        events.emplace_back();
        EXPECT_EQ(events.back().parse(storage.back().data()), 0) << line;
        return &events.back();
    }
};

// Counts one record against dbSNP lines and returns the summary.
VCMetricsCounter countOne(const std::string& record, const std::vector<std::string>& dbsnp, size_t samples = 2)
{
    Fixture f;
    // One place per dbSNP line and one for the record. Growth would move the events and the short
    // strings, leaving the pointers in db and those into the text dangling.
    f.storage.reserve(dbsnp.size() + 1);
    f.events.reserve(dbsnp.size() + 1);
    std::vector<const VCFCache::Event*> db;
    for (const std::string& d : dbsnp) db.push_back(f.add(d));
    const VCFCache::Event* e = f.add(record);
    VCMetricsCounter c(samples);
    size_t first = 0;
    // known picks from the dbSNP events what is known at the record's position, and count uses it
    // to choose between the known and novel counters.
    c.count(*e, VCMetricsCounter::known(db, first, e->pos));
    return c;
}

TEST(VCMetricsCount, RecordsMoveTheirCounters)
{
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> dbsnp;
        VCMetricsCounters want;
        int64_t het0, homvar0, het1, homvar1;
    };
    // Starts from a default object and sets only what the case names, so the comparison also
    // demands that all other counters stay at their defaults.
    auto counters = [](auto fill) {
        VCMetricsCounters c;
        fill(c);
        return c;
    };
    const Case cases[] = {
        {"novel het SNP, singleton, AD summed",
         "c1\t100\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:7,3\t0/0:9,0",
         {},
         counters([](VCMetricsCounters& c) {
             // A to G is a transition, and one heterozygous carrier makes it a singleton. The
             // depths 7 and 3 come from that carrier; the 9 of the 0/0 sample is not added.
             c.totalSnps = 1;
             c.novelTransitions = 1;
             c.singletons = 1;
             c.refDepth = 7;
             c.altDepth = 3;
         }),
         1, 0, 0, 0},
        {"known hom-var transversion, no singleton",
         "c1\t100\t.\tA\tC\t50\t.\t.\tGT\t1/1\t0/0",
         {"c1\t100\trs1\tA\tT\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             // The dbSNP line has T where the record has C, so a SNP is known by position and
             // kind, not by allele. A FILTER of "." counts as passing.
             c.totalSnps = 1;
             c.snpsInDbsnp = 1;
             c.dbsnpTransversions = 1;
         }),
         0, 1, 0, 0},
        {"multi-allelic: only A used, three alleles",
         "c1\t100\t.\tG\tA,C\t50\tPASS\t.\tGT\t0/1\t0/1",
         {"c1\t100\trs1\tG\tT\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             // A SNP with several alternates in use moves only these two counters: not totalSnps,
             // and no transition or transversion.
             c.multiallelicSnps = 1;
             c.multiallelicSnpsInDbsnp = 1;
         }),
         1, 0, 1, 0},
        {"filtered deletion",
         "c1\t100\t.\tAT\tA\t50\tLowQual\t.\tGT\t0/1\t./.",
         {},
         counters([](VCMetricsCounters& c) { c.filteredIndels = 1; }),
         0, 0, 0, 0},
        {"passing deletion",
         "c1\t100\t.\tAT\tA\t50\t.\t.\tGT\t0/1\t./.",
         {},
         counters([](VCMetricsCounters& c) {
             // The second sample is not called, which leaves one heterozygous carrier and so a
             // singleton. The same record with FILTER LowQual, in the case above, moves only
             // filteredIndels.
             c.totalIndels = 1;
             c.novelDeletions = 1;
             c.singletons = 1;
         }),
         1, 0, 0, 0},
        {"known insertion",
         "c1\t100\t.\tA\tATT\t50\t.\t.\tGT\t1/1\t0/1",
         {"c1\t100\trs1\tA\tAC\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             // The inserted bases differ from those in dbSNP (TT against C), and the insertion is
             // still known.
             c.totalIndels = 1;
             c.indelsInDbsnp = 1;
             c.dbsnpInsertions = 1;
         }),
         0, 1, 1, 0},
        {"MNP: genotype counts and singleton only",
         "c1\t100\t.\tAT\tGC\t50\t.\t.\tGT\t0/1\t0/0",
         {},
         counters([](VCMetricsCounters& c) { c.singletons = 1; }),
         1, 0, 0, 0},
        {"complex indel: first bases differ",
         "c1\t100\t.\tATG\tCT\t50\t.\t.\tGT\t0/1\t1/1",
         {"c1\t99\trs1\tCATG\tC\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             // ATG to CT changes both length and first base, so it is neither a plain insertion
             // nor a deletion and stays out of totalIndels. The dbSNP deletion at 99 covers 99 to
             // 102 and makes it known.
             c.complexIndels = 1;
             c.complexIndelsInDbsnp = 1;
         }),
         1, 0, 0, 1},
        {"a spanning dbSNP deletion does not make a SNP known",
         "c1\t100\t.\tA\tG\t50\t.\t.\tGT\t0/1\t0/1",
         {"c1\t98\trs1\tCAAAA\tC\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             c.totalSnps = 1;
             c.novelTransitions = 1;
         }),
         1, 0, 1, 0},
        {"a spanning dbSNP deletion makes an indel known",
         "c1\t100\t.\tAT\tA\t50\t.\t.\tGT\t0/1\t0/1",
         {"c1\t98\trs1\tCAAAA\tC\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             // The dbSNP reference CAAAA at 98 spans 98 to 102, so it covers position 100. The
             // same line leaves the SNP in the case before this one novel.
             c.totalIndels = 1;
             c.indelsInDbsnp = 1;
             c.dbsnpDeletions = 1;
         }),
         1, 0, 1, 0},
        {"a dbSNP record after the position is not looked at",
         "c1\t100\t.\tA\tG\t50\t.\t.\tGT\t0/1\t0/1",
         {"c1\t101\trs1\tA\tG\t.\t.\t."},
         counters([](VCMetricsCounters& c) {
             c.totalSnps = 1;
             c.novelTransitions = 1;
         }),
         1, 0, 1, 0},
        {"all hom-ref counts nothing", "c1\t100\t.\tA\tG\t50\t.\t.\tGT\t0/0\t0/0", {}, VCMetricsCounters(), 0, 0, 0, 0},
        {"all no-call counts nothing", "c1\t100\t.\tA\tG\t50\t.\t.\tGT\t./.\t./.", {}, VCMetricsCounters(), 0, 0, 0, 0},
        {"no GT key counts nothing", "c1\t100\t.\tA\tG\t50\t.\t.\tAD\t3,4\t5,6", {}, VCMetricsCounters(), 0, 0, 0, 0},
        {"lower-case bases read as upper-case: a transition",
         "c1\t100\t.\ta\tg\t50\t.\t.\tGT\t0/1\t0/0",
         {},
         counters([](VCMetricsCounters& c) {
             c.totalSnps = 1;
             c.novelTransitions = 1;
             c.singletons = 1;
         }),
         1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Uses the default of two samples, which matches the two genotype columns in each record.
        const VCMetricsCounter got = countOne(c.record, c.dbsnp);
        const VCMetricsCounters& s = got.summary;
        // Compared as one vector, so the message spells out the main counters to show which of
        // them moved.
        EXPECT_EQ(countedFields(s), countedFields(c.want))
            << c.name << ": snps " << s.totalSnps << " db " << s.snpsInDbsnp << " indels " << s.totalIndels << " dbi "
            << s.indelsInDbsnp << " multi " << s.multiallelicSnps << " complex " << s.complexIndels << " single "
            << s.singletons << " ti " << s.novelTransitions << "/" << s.dbsnpTransitions << " tv " << s.novelTransversions
            << "/" << s.dbsnpTransversions << " filt " << s.filteredSnps << "/" << s.filteredIndels;
        EXPECT_EQ(got.samples[0].het, c.het0) << c.name;
        EXPECT_EQ(got.samples[0].homvar, c.homvar0) << c.name;
        EXPECT_EQ(got.samples[1].het, c.het1) << c.name;
        EXPECT_EQ(got.samples[1].homvar, c.homvar1) << c.name;
    }
}

TEST(VCMetricsCount, CarriersGetTheirShare)
{
    // Three genotype columns, so the sample count is passed explicitly. The heterozygous and the
    // hom-var sample both carry the SNP and each get it in their own totals; the 0/0 sample gets
    // nothing.
    const VCMetricsCounter c = countOne("c1\t100\t.\tC\tT\t50\tPASS\t.\tGT:AD\t0/1:4,6\t1/1:0,9\t0/0:8,0", {}, 3);
    EXPECT_EQ(c.samples[0].totalSnps, 1);
    EXPECT_EQ(c.samples[1].totalSnps, 1);
    EXPECT_EQ(c.samples[2].totalSnps, 0);
    EXPECT_EQ(c.samples[0].refDepth, 4);
    EXPECT_EQ(c.samples[1].refDepth, 0); // hom-var depths are not summed
    // Only the heterozygous sample's 6 is in the sum; the hom-var sample's 9 is not.
    EXPECT_EQ(c.summary.altDepth, 6);
    EXPECT_EQ(c.summary.singletons, 0);
    // A filtered SNP counts for its carriers only.
    const VCMetricsCounter f = countOne("c1\t100\t.\tC\tT\t50\tq10\t.\tGT\t0/1\t0/0\t1/1", {}, 3);
    EXPECT_EQ(f.summary.filteredSnps, 1);
    EXPECT_EQ(f.samples[0].filteredSnps, 1);
    EXPECT_EQ(f.samples[1].filteredSnps, 0);
    EXPECT_EQ(f.samples[2].filteredSnps, 1);
    // A filtered record does not count towards het, even for a sample with genotype 0/1.
    EXPECT_EQ(f.samples[0].het, 0);
}

TEST(VCMetricsCount, DerivedValuesAndFormat)
{
    VCMetricsCounters c;
    c.totalSnps = 3;
    c.snpsInDbsnp = 1;
    c.dbsnpTransitions = 2;
    c.dbsnpTransversions = 1;
    c.multiallelicSnps = 1000000;
    c.complexIndels = 12;
    c.refDepth = 1;
    c.altDepth = 2;
    // Derives 3 - 1 = 2 novel SNPs, a known share of 1/3 and a known transition ratio of 2/1.
    // Ratios with nothing below the line, such as the novel one here, become 0 and not NaN.
    c.derive();
    EXPECT_EQ(c.novelSnps, 2);
    EXPECT_EQ(c.novelTitv, 0);
    const std::string table = formatVCSummary(c);
    // Cuts out the second line of the table, between the first and second newlines, which is the
    // row of values under the header.
    const std::string row = table.substr(table.find('\n') + 1, table.find('\n', table.find('\n') + 1) - table.find('\n') - 1);
    // Floating-point values are written with six significant digits, so a million multi-allelic
    // SNPs appear as 1e+06 while 12 stays 12. The 0.333333 near the end is the reference share of
    // the depth, 1 / (1 + 2).
    EXPECT_EQ(row, "3\t1\t2\t0\t0.333333\t2\t0\t0\t0\t0\t0\t0\t0\t0\t1e+06\t0\t12\t0\t0.333333\t0");
    EXPECT_EQ(table.substr(table.size() - 2), "\n\n");

    VCSampleMetrics s;
    s.het = 3;
    s.homvar = 2;
    s.derive();
    // Names and metrics are parallel lists, matched by index. The 1.5 in the row is het over
    // homvar, 3 / 2.
    const std::string detail = formatVCDetail({"NA1"}, {s});
    EXPECT_EQ(detail.rfind("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t", 0), 0u);
    EXPECT_NE(detail.find("\nNA1\t1.5\t0\t0\t0\t"), std::string::npos);
    // Without samples the header's newline is followed by exactly one more character, so even an
    // empty table ends with its blank line.
    EXPECT_EQ(formatVCDetail({}, {}).find('\n') + 2, formatVCDetail({}, {}).size());
}

} // namespace
