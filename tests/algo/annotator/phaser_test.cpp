// The phasers of a region's calls on hand-made haplotype sets: pairwise
// signature phasing (both modes) and path phasing with its exact
// least-squares decomposition.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/annotator/GraphPhaser.h"
#include "algo/annotator/Phaser.h"

namespace {

// Hand-made calls go through two phasers, and the phase fields they write are compared with tables
// of expected strings. A region turns a call into a record and passes the same alleles, with the
// haplotypes carrying them, to the phaser, so records and calls keep one order. The phaser is
// built on the address of the still empty record list, gets its calls one by one, and then writes
// its result into the records when phase runs for a sample. The last test checks the path phaser's
// linear solver alone, without records.
const std::string kSample = "S1";
const char kBases[] = "ACGTTGCA";

// One call: 1-based position, REF, ALTs ("<NON_REF>" and "" allowed) and,
// per allele, the haplotypes carrying it.
struct Call {
    int pos;
    std::string ref;
    std::vector<std::string> alts;
    // Entry 0 belongs to REF and entry i to alts[i-1], so there is one list more than there are
    // ALTs. An allele that no haplotype carries still needs its empty list, as <NON_REF> has in
    // the tables.
    std::vector<std::vector<int>> haps;
    std::string gt = "0/1";
};

struct Region {
    std::vector<std::string> texts; // storage the records' alleles point into
    std::vector<VCFRecord> records;

    // The result points into text and copies nothing, so text must outlive the record. Passing a
    // temporary would leave the allele dangling. An empty text gives an allele of length 0, which
    // stands for a dropped ALT.
    VcfAllele allele(const std::string& text)
    {
        if (text == "<NON_REF>") return nonRefAllele;
        return VcfAllele{text.data(), static_cast<int32_t>(text.size())};
    }

    void add(Phaser& phaser, const Call& c)
    {
        // A call stores one text plus one per ALT, at most nine per region here. Beyond 64 the
        // vector would reallocate and move the strings, and short strings keep their characters
        // inside the object, so earlier alleles would dangle. Repeating the reserve on later calls
        // changes nothing.
        texts.reserve(64); // pointers into texts stay valid
        VCFRecord r;
        r.chrom = "chrA";
        r.pos = c.pos - 1;
        texts.push_back(c.ref);
        r.ref = allele(texts.back());
        std::vector<VcfAllele> alts;
        for (const std::string& a : c.alts) {
            texts.push_back(a);
            alts.push_back(allele(texts.back()));
        }
        r.alts = alts;
        // GT is written for kSample alone. The path phaser's modes 1 and 2 are tested against it,
        // so a case there chooses its genotype on purpose.
        r.addFormat(kSample, "GT", "%s", c.gt.c_str());
        records.push_back(r);
        // Called once per record pushed, in the same order, so that a call's index is also the
        // index of its record.
        phaser.add(alts, c.haps);
    }

    // "PGT/PID" of each record, "-" when unphased.
    std::vector<std::string> phases(const std::string& sample = kSample) const
    {
        std::vector<std::string> out;
        for (const VCFRecord& r : records) {
            auto s = r.format.find(sample);
            std::string text;
            // A sample without any FORMAT entry and one with just GT both leave text empty and
            // come out as "-".
            if (s != r.format.end()) {
                auto pgt = s->second.find("PGT"), pid = s->second.find("PID");
                // PID is read on the strength of PGT alone, so a phaser has to write the two
                // together.
                if (pgt != s->second.end()) text = pgt->second.front() + "/" + pid->second.front();
                // PS shows up as a third part, as in "0|1/1001_A_G/1001". Cases that expect two
                // parts therefore also check that no PS was written.
                if (auto ps = s->second.find("PS"); ps != s->second.end()) text += "/" + ps->second.front();
            }
            out.push_back(text.empty() ? "-" : text);
        }
        return out;
    }
};

struct PairCase {
    const char* name;
    // A refHaplotype of -1 means that no haplotype is the reference; otherwise it is an index
    // below haplotypes.
    int haplotypes, refHaplotype, mode;
    std::vector<Call> calls;
    std::vector<std::string> expected;
};

// PID is the position, REF and ALT of the group's first call, and PGT tells which copy carries the
// ALT. With haplotype 0 as reference, ALTs on {1} and {1} share a copy and both read 0|1, while
// ALTs on {1} and {2} lie on opposite copies and read 0|1 and 1|0. An ALT on both {1, 2} reads 1|1
// in mode 1 but 0|1 in mode 2.
TEST(BuggyPhaser, Cases)
{
    // Haplotype 0 is the reference unless a case says otherwise.
    const std::vector<PairCase> cases = {
        {"same haplotypes: one group named after the first", 3, 0, 2,
         {{1001, "A", {"G"}, {{0, 2}, {1}}}, {1020, "C", {"T"}, {{0, 2}, {1}}}},
         {"0|1/1001_A_G", "0|1/1001_A_G"}},
        {"complementary haplotypes: opposite copies", 3, 0, 2,
         {{1001, "A", {"G"}, {{0, 2}, {1}}}, {1020, "C", {"T"}, {{0, 1}, {2}}}},
         {"0|1/1001_A_G", "1|0/1001_A_G"}},
        {"two on one haplotype, one on the other", 3, 0, 2,
         {{5010, "A", {"G"}, {{0, 2}, {1}}},
          {5040, "C", {"T"}, {{0, 2}, {1}}},
          {5070, "G", {"A"}, {{0, 1}, {2}}}},
         {"0|1/5010_A_G", "0|1/5010_A_G", "1|0/5010_A_G"}},
        {"a lone call is not phased", 3, 0, 2, {{1001, "A", {"G"}, {{0, 2}, {1}}}}, {"-"}},
        {"a lone call is not phased in mode 1 either", 3, 0, 1, {{1001, "A", {"G"}, {{0, 2}, {1}}}}, {"-"}},
        {"NON_REF beside one ALT is accepted; two real ALTs are skipped", 3, 0, 2,
         {{1001, "A", {"G", "<NON_REF>"}, {{0, 2}, {1}, {}}},
          {1010, "C", {"T", "G"}, {{0}, {1}, {2}}},
          {1020, "C", {"T", "<NON_REF>"}, {{0, 2}, {1}, {}}}},
         {"0|1/1001_A_G", "-", "0|1/1001_A_G"}},
        {"a dropped ALT does not count as real", 3, 0, 2,
         {{1001, "A", {"G", ""}, {{0, 2}, {1}, {}}}, {1020, "C", {"T"}, {{0, 1}, {2}}}},
         {"0|1/1001_A_G", "1|0/1001_A_G"}},
        {"mode 1: a call on every haplotype beside two other groups", 4, 0, 1,
         {{1001, "A", {"G"}, {{0}, {1, 2, 3}}}, {1010, "C", {"T"}, {{0, 1, 3}, {2}}}, {1020, "G", {"A"}, {{0, 1, 2}, {3}}}},
         {"-", "-", "-"}},
        {"mode 1: one group beside the all-haplotype call", 3, 0, 1,
         {{1001, "A", {"G"}, {{0}, {1, 2}}}, {1010, "C", {"T"}, {{0, 2}, {1}}}, {1020, "G", {"A"}, {{0, 1}, {2}}}},
         {"1|1/1001_A_G", "0|1/1001_A_G", "1|0/1001_A_G"}},
        {"mode 2: a call on every non-reference haplotype joins as cis", 3, 0, 2,
         {{1001, "A", {"G"}, {{0, 2}, {1}}}, {1010, "C", {"T"}, {{0}, {1, 2}}}},
         {"0|1/1001_A_G", "0|1/1001_A_G"}},
        {"mode 2: a call reaching a group only through a later call abandons all", 4, 0, 2,
         {{1001, "A", {"G"}, {{0, 2, 3}, {1}}}, {1010, "C", {"T"}, {{0, 1, 3}, {2}}}, {1020, "G", {"A"}, {{0}, {1, 2, 3}}}},
         {"-", "-", "-"}},
        {"reference not first", 3, 2, 2,
         {{1001, "A", {"G"}, {{2, 1}, {0}}}, {1020, "C", {"T"}, {{2, 0}, {1}}}},
         {"0|1/1001_A_G", "1|0/1001_A_G"}},
        {"no reference haplotype", 2, -1, 2,
         {{1001, "A", {"G"}, {{1}, {0}}}, {1020, "C", {"T"}, {{1}, {0}}}},
         {"0|1/1001_A_G", "0|1/1001_A_G"}},
        {"other modes write nothing", 3, 0, 3,
         {{1001, "A", {"G"}, {{0, 2}, {1}}}, {1020, "C", {"T"}, {{0, 2}, {1}}}},
         {"-", "-"}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        Region region;
        // The phaser keeps to the address of the vector, not of its elements, because records is
        // still empty here and may reallocate while calls are added.
        BuggyPhaser phaser(c.haplotypes, c.refHaplotype, &region.records, c.mode);
        for (const Call& call : c.calls) region.add(phaser, call);
        phaser.phase(kSample.c_str());
        EXPECT_EQ(region.phases(), c.expected);
    }
}

TEST(BuggyPhaser, PhaseSetAndSpanPerSample)
{
    Region region;
    BuggyPhaser phaser(3, 0, &region.records, 2);
    // Turns on the PS field, which holds the position of the group's first call, 1001 here.
    phaser.setOption(true);
    region.add(phaser, {1001, "A", {"G"}, {{0, 2}, {1}}});
    region.add(phaser, {1031, "C", {"T"}, {{0, 1}, {2}}});
    phaser.phase(kSample.c_str());
    // The distance from the first to the last phased call: 1031 - 1001 = 30.
    EXPECT_EQ(phaser.phasedSpan(), 30);
    EXPECT_EQ(region.phases(), (std::vector<std::string>{"0|1/1001_A_G/1001", "1|0/1001_A_G/1001"}));
    // A second sample gets the same groups and the span counts again.
    phaser.phase("S2");
    EXPECT_EQ(phaser.phasedSpan(), 60);
    // S2 has no GT in these records and still gets the same phases, so the pairwise phaser works
    // from the haplotypes and not from genotypes.
    EXPECT_EQ(region.phases("S2"), region.phases());
}

// ---- path phasing ----

struct PathCase {
    const char* name;
    int haplotypes, mode;
    std::vector<Call> calls;
    // The PID format depends on the mode: position, REF and ALT of the first call in mode 0, but
    // first and last position of the block, such as 1001_1031, in modes 1 and 2.
    std::vector<std::string> expected;
    // 0 both when nothing is phased and when a single call is, since that block starts and ends at
    // 1001.
    int span;
};

// In the restart case the haplotypes read 0-0, 1-1, 0-1 and 1-0 over the first two calls, which
// makes three non-reference paths, too many for two copies. From the second call on only 1-0 and
// 0-1 remain beside the reference, so calls 1011 and 1021 are phased with a span of 10. In modes 1
// and 2 the chosen paths must add up to the genotypes: 1/1 followed by 0/1 fails when one
// haplotype carries both ALTs.
TEST(GraphPhaser, Cases)
{
    const std::vector<PathCase> cases = {
        {"mode 0: two calls on one non-reference haplotype", 2, 0,
         {{1001, "A", {"G"}, {{0}, {1}}}, {1011, "C", {"T"}, {{0}, {1}}}},
         {"0|1/1001_A_G", "0|1/1001_A_G"}, 10},
        {"mode 0: three segments at the second call; the search restarts there", 4, 0,
         {{1001, "A", {"G"}, {{0, 2}, {1, 3}}}, {1011, "C", {"T"}, {{0, 3}, {1, 2}}}, {1021, "G", {"A"}, {{0, 1, 2}, {3}}}},
         {"-", "0|1/1011_C_T", "1|0/1011_C_T"}, 10},
        {"mode 0: a NON_REF ALT takes no allele index", 3, 0,
         {{1001, "A", {"<NON_REF>", "G"}, {{0, 2}, {}, {1}}}, {1011, "C", {"T"}, {{0, 1}, {2}}}},
         {"0|1/1001_A_G", "1|0/1001_A_G"}, 10},
        {"mode 1: genotypes 0/1 and 1/1 from two haplotypes", 2, 1,
         {{1001, "A", {"G"}, {{1}, {0}}, "0/1"}, {1011, "C", {"T"}, {{}, {0, 1}}, "1/1"}},
         {"0|1/1001_1011", "1|1/1001_1011"}, 10},
        {"mode 1: genotypes the haplotypes cannot make", 2, 1,
         {{1001, "A", {"G"}, {{1}, {0}}, "1/1"}, {1011, "C", {"T"}, {{}, {0, 1}}, "0/0"}},
         {"-", "-"}, 0},
        {"mode 2: a single call", 2, 2, {{1001, "A", {"G"}, {{0}, {1}}, "0|1"}}, {"0|1/1001_1001"}, 0},
        {"mode 2: two calls on one copy, one on the other", 3, 2,
         {{1001, "A", {"G"}, {{0, 2}, {1}}}, {1011, "C", {"T"}, {{0, 2}, {1}}}, {1031, "G", {"A"}, {{0, 1}, {2}}}},
         {"0|1/1001_1031", "0|1/1001_1031", "1|0/1001_1031"}, 30},
        {"mode 2: genotypes no set of paths makes", 3, 2,
         {{1001, "A", {"G"}, {{0, 2}, {1}}, "1/1"}, {1011, "C", {"T"}, {{0, 2}, {1}}, "0/1"}},
         {"-", "-"}, 0},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        Region region;
        GraphPhaser phaser(c.haplotypes, &region.records, c.mode);
        for (const Call& call : c.calls) region.add(phaser, call);
        phaser.phase(kSample.c_str());
        EXPECT_EQ(region.phases(), c.expected);
        EXPECT_EQ(phaser.phasedSpan(), c.span);
    }
}

// Looks for how many copies of each path add up to the target: {0,1,0,1} + {1,0,0,1} = {1,1,0,2}
// gives weights 1 and 1.
TEST(GraphPhaser, Solve)
{
    struct Case {
        const char* name;
        std::vector<std::vector<int>> paths;
        std::vector<int> target;
        // 1 means solved, 0 that there is no unique solution (a repeated path, or no paths), and 2
        // that the solution is unusable. Paths {1,0} and {1,1} reach {0,1} only with weights -1
        // and 1, and {1,1} comes nearest to {1,0} at weight 0.5, which gives {0.5,0.5}; both
        // return 2.
        int result;
        std::vector<int> weights;
    };
    const std::vector<Case> cases = {
        {"exact", {{0, 1, 0, 1}, {1, 0, 0, 1}}, {1, 1, 0, 2}, 1, {1, 1}},
        {"two copies of one path", {{1, 0, 1, 0}, {0, 1, 0, 1}}, {2, 0, 2, 0}, 1, {2, 0}},
        {"singular: one path twice", {{1, 0}, {1, 0}}, {1, 0}, 0, {}},
        {"negative weight", {{1, 0}, {1, 1}}, {0, 1}, 2, {}},
        {"identity", {{1, 0}, {0, 1}}, {1, 0}, 1, {1, 0}},
        {"least squares misses the target", {{1, 1}}, {1, 0}, 2, {}},
        {"no paths", {}, {1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> w;
        EXPECT_EQ(GraphPhaser::solve(c.paths, c.target, w), c.result);
        // The content of w is left open for results 0 and 2, so callers must check the result
        // before using it.
        if (c.result == 1) {
            EXPECT_EQ(w, c.weights);
        }
    }
}

} // namespace
