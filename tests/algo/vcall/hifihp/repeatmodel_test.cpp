// RepeatModel: the repeat key, the reference scan, the group estimate and
// the merge as units; the detail counts and model text of the hand-made
// fixture (RepeatFixture.h) through the driver, at several thread counts
// and window sizes; and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RepeatFixture.h"
#include "TestUtil.h"
#include "algo/vcall/hifihp/HiFiHPModeler.h"
#include "algo/vcall/hifihp/RepeatScan.h"
#include "algo/vcall/hifihp/RepeatSimContext.h"

namespace {

using namespace hifihp;
using testutil::readFile;
using testutil::shq;
using testutil::TempDir;

// Tests RepeatModel on two levels. The unit tests hand small inputs straight to the key packing,
// the reference scan, the group estimate, the read simulation, the count merge and the two text
// writers, and compare exact values. The RepeatModelRun tests start the driver program through a
// shell on a small reference and its reads, then look at the exit status, the text on standard
// error and the files left behind. Each of those tests has its own temporary directory, so no
// output carries over from one test to another; within a test, later runs overwrite the files of
// earlier ones.
struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args)
{
    int st = 0;
    // The order of the redirections matters: standard error goes to the captured output first, and
    // only then is standard output discarded. The other way round both would end in /dev/null and
    // err would stay empty.
    std::string err = testutil::run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// The low 8 bits hold the count, the next 4 the unit length, and from bit 12 on each base takes 2
// bits, first base lowest, with A=0, C=1, G=2, T=3. AC with 5 copies is 1 << 14 for the C, 2 << 8
// for the length and 5, which gives 0x4205; CA has its C at bit 12 and gives 0x1205.
TEST(RepeatKeyTest, PacksCountLengthAndBases)
{
    EXPECT_EQ(unitKey("A") | 8u, 0x108u);
    EXPECT_EQ(unitKey("AC") | 5u, 0x4205u);
    EXPECT_EQ(unitKey("CA") | 5u, 0x1205u);
    EXPECT_EQ(unitKey("T"), 0x3100u);
    // Units the key cannot hold.
    EXPECT_EQ(unitKey("AN"), 0u);
    EXPECT_EQ(unitKey("ac"), 0u);
    EXPECT_EQ(unitKey(""), 0u);
    // Ten bases are the limit: 12 + 10 x 2 = 32 bits. The eleven bases here give 0, the value that
    // stands for no key, and the ten below still pack.
    EXPECT_EQ(unitKey("ACGTACGTACG"), 0u);
    EXPECT_NE(unitKey("ACGTACGTAC"), 0u);
    // keyUnit must ignore the count bits, so a count of 9 is set before the unit is read back.
    for (const char* u : {"A", "TG", "ACGTACGTAC", "GGT"}) EXPECT_EQ(keyUnit(unitKey(u) | 9u), u);
    EXPECT_EQ(keyCount(0x4205u), 5u);
}

// Sites of a window [a, b) over the bases of [S, m).
std::vector<std::pair<int64_t, std::string>> scan(const std::string& bases, int64_t S, int64_t a, int64_t b,
                                                  int minCount = 4)
{
    RefWindow w;
    w.S = S;
    // S is the coordinate of the first base and m the one just past the last, so m must follow
    // from the length of the bases.
    w.m = S + int64_t(bases.size());
    w.bases.assign(bases.begin(), bases.end());
    ScanSettings s;
    s.minCount = minCount;
    std::vector<RepeatSite> sites;
    scanRepeats(w, a, b, s, sites);
    std::vector<std::pair<int64_t, std::string>> out;
    // The result has one slot per window position, and a count of 0 means no repeat there. Slot i
    // stands for coordinate a + i, while unitAt is an offset into the bases, not a coordinate:
    // with S = a = 10, GCAAAAAG fills slot 1, reported as 11, and its unit is read at offset 2.
    for (size_t i = 0; i < sites.size(); ++i)
        if (sites[i].count)
            out.emplace_back(a + int64_t(i), std::string(bases, sites[i].unitAt, sites[i].unitLen) + "x" +
                                                  std::to_string(sites[i].count));
    return out;
}

// A site is reported at its anchor, the base before the first copy, so GAAAAG gives position 0 and
// not 1. Whether a window owns a repeat depends on the anchor alone; adjoining windows therefore
// neither lose a repeat nor report it twice.
TEST(RepeatScanTest, FindsTheShortestUnitOnceAndOnlyInItsWindow)
{
    using Sites = std::vector<std::pair<int64_t, std::string>>;
    struct Case {
        const char* bases;
        int64_t S, a, b;
        int minCount;
        Sites want;
    };
    const Case cases[] = {
        {"GAAAG", 0, 0, 5, 4, {}},
        {"GAAAG", 0, 0, 5, 3, {{0, "Ax3"}}},
        {"GAAAAG", 0, 0, 6, 4, {{0, "Ax4"}}},
        {"GACACACACG", 0, 0, 10, 4, {{0, "ACx4"}}},
        {"GACACG", 0, 0, 6, 4, {}},
        // The A run and the AC repeat share its last A.
        {"GAAAAACACACACG", 0, 0, 14, 4, {{0, "Ax5"}, {4, "ACx4"}}},
        // Unit A fails, AC has five copies; no CA inside it.
        {"GACACACACACG", 0, 0, 12, 4, {{0, "ACx5"}}},
        // A repeat starting at the window's first position belongs to the
        // window before; one starting at its end to this one.
        {"GCAAAAAG", 10, 12, 14, 4, {}},
        {"GCAAAAAG", 10, 10, 12, 4, {{11, "Ax5"}}},
        {"GCAAAAAG", 10, 11, 13, 4, {{11, "Ax5"}}},
        // N is no repeat.
        {"GNNNNNG", 0, 0, 7, 4, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(scan(c.bases, c.S, c.a, c.b, c.minCount), c.want) << c.bases;
}

// Index i of the counts is the number of reads showing i copies, and t is the count in the
// reference. The extent must take in 9 to 11 copies, 40 + 1000 + 50 = 1090 reads, and leave out
// the 3 reads of 12 copies.
TEST(RepeatEstimateTest, ExtentAndQualities)
{
    const int t = 10;
    std::vector<uint64_t> c(30, 0);
    c[t - 1] = 40;
    c[t] = 1000;
    c[t + 1] = 50;
    c[t + 2] = 3;
    GroupEstimate g;
    ASSERT_TRUE(groupExtent(c, t, 1.5, 100, g));
    EXPECT_EQ(g.low, t - 1);
    EXPECT_EQ(g.high, t + 1);
    EXPECT_EQ(g.reads, 1090u);
    // The same counts fail once the group must hold 2000 reads, as it has only 1090.
    EXPECT_FALSE(groupExtent(c, t, 1.5, 2000, g));
    EXPECT_FALSE(groupExtent(c, t, 30, 100, g)); // 40 x 30 > 1000
    // Only the count next to the peak changes, from 50 to 9. The group still has 1049 reads, far
    // more than the 100 asked for, so it is the thin neighbour that refuses it.
    std::vector<uint64_t> nine = c;
    nine[t + 1] = 9;
    EXPECT_FALSE(groupExtent(nine, t, 1.5, 100, g));

    // The refused calls above were given the same g, so the extent is computed afresh before
    // closedFormQuals works from it.
    ASSERT_TRUE(groupExtent(c, t, 1.5, 100, g));
    closedFormQuals(c, t, 1, g);
    EXPECT_GE(g.insQ, 10);
    EXPECT_LE(g.insQ, 254);
    EXPECT_GE(g.delQ, 10);
    EXPECT_LE(g.delQ, 254);
    // More insertions than deletions: a lower insertion quality.
    EXPECT_LT(g.insQ, g.delQ);
}

// A unit's class holds its rotations and those of its reverse complement, in alphabetical order.
// TG rotates to GT and has the reverse complement CA, which rotates to AC; any member leads to the
// same four.
TEST(RepeatEstimateTest, UnitClassesAndSimulation)
{
    EXPECT_EQ(unitMembers("A"), (std::vector<std::string>{"A", "T"}));
    EXPECT_EQ(unitMembers("TG"), (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
    EXPECT_EQ(unitMembers("G"), (std::vector<std::string>{"C", "G"}));

    // Reference count 10 with lengths 9 to 11 gives one haplotype per length. The A run sits
    // between flanks of digits, which can match no base of the repeat.
    RepeatSimContext sim("A", 10, 9, 11);
    ASSERT_EQ(sim.haplotypes().size(), 3u);
    EXPECT_EQ(sim.haplotypes()[0], "012345AAAAAAAAA543210");
    std::vector<double> out;
    // The insertion quality comes first and the deletion quality second; either one outside 10 to
    // 254 is refused, and the output vector is left untouched.
    EXPECT_FALSE(sim.simulate(9, 30, out));
    EXPECT_FALSE(sim.simulate(30, 255, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(sim.simulate(30, 30, out));
    ASSERT_EQ(out.size(), 3u);
    // The output is a distribution over the haplotypes: out[0] is the share of reads with 9
    // copies, out[1] with 10 and out[2] with 11. The reference length must stay the most likely.
    EXPECT_NEAR(out[0] + out[1] + out[2], 1.0, 1e-12);
    EXPECT_GT(out[1], out[0]);
    EXPECT_GT(out[1], out[2]);
    // A lower deletion quality predicts more short reads.
    std::vector<double> low;
    ASSERT_TRUE(sim.simulate(30, 20, low));
    EXPECT_GT(low[0], out[0]);

    // The refinement moves towards qualities that reproduce what it saw.
    std::vector<double> target;
    ASSERT_TRUE(sim.simulate(25, 35, target));
    // Both qualities are start values on entry and results on return. The target was simulated
    // with 25 and 35, so the search from 30 and 30 has an exact answer to reach, one quality
    // moving down and the other up.
    int ins = 30, del = 30;
    refineIndelQuals(sim, ins, del, target);
    EXPECT_EQ(ins, 25);
    EXPECT_EQ(del, 35);
}

TEST(RepeatMergeTest, NewKeysTakeTheVectorAndRepeatsAdd)
{
    RepeatCountMap into, a, b;
    a[0x108].counters = {0, 0, 0, 0, 0, 0, 0, 2, 12, 1};
    // The copy is made before the first merge, so the second one does not depend on what
    // mergeCounts leaves in a.
    b = a;
    ASSERT_TRUE(HiFiHPModeler::mergeCounts(into, a));
    EXPECT_EQ(into[0x108].counters[8], 12u);
    ASSERT_TRUE(HiFiHPModeler::mergeCounts(into, b));
    EXPECT_EQ(into[0x108].counters, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 4, 24, 2}));
    RepeatCountMap other;
    // Three counters against the ten already held under this key: vectors of different length
    // cannot be added index by index, and the merge reports failure.
    other[0x108].counters.assign(3, 1);
    EXPECT_FALSE(HiFiHPModeler::mergeCounts(into, other));
}

TEST(RepeatModelDetail, WritesOneLineWithATabBeforeIndexZeroOnly)
{
    RepeatCountMap m;
    m[0x1108].counters.assign(24, 0); // C x 8
    m[0x1108].counters[7] = 5;
    m[0x1108].counters[8] = 100;
    // C was put in first, yet A must be written first: lines come in ascending key order, 0x108
    // before 0x1108. Counters of zero are not written.
    m[0x108].counters.assign(24, 0);
    m[0x108].counters[0] = 2;
    m[0x108].counters[8] = 7;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    HiFiHPModeler::writeDetail(f, m);
    // The stream's buffer and length are final only once it is closed, so the text is read after
    // fclose; the buffer then belongs to the caller, who frees it.
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), "A\t8\t0:2,8:7\nC\t8,7:5,8:100\n");
    std::free(buf);
}

// Holds what the driver runs share: the directory with the fixture's files and, in io, the options
// naming them. io ends in a blank because further arguments are appended directly.
class RepeatModelRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hifihp_test::standardFixture().write(dir.path()));
        io = "-r " + shq(dir.file("ref.fa")) + " -i " + shq(dir.file("reads.bam")) + " ";
    }
    // The detail file of a run with these options; "" when the run failed.
    std::string detail(const std::string& options, const std::string& driverOptions = "")
    {
        const Outcome o = driver(driverOptions + io + "--algo RepeatModel --detail " + shq(dir.file("d.txt")) + " " +
                                 options + " " + shq(dir.file("m.txt")));
        // A failed run also yields "", which some cases expect as their detail text; the check of
        // the status keeps the two apart.
        EXPECT_EQ(o.status, 0) << o.err;
        return o.status == 0 ? readFile(dir.file("d.txt")) : "";
    }
    TempDir dir{"hifihp_model"};
    std::string io;
};

TEST_F(RepeatModelRun, CountsOfTheFixture)
{
    struct Case {
        const char* options;
        const char* detail;
    };
    // The min_decay cases compare the peak with its larger neighbour. A has 12 against 2 and
    // passes at 6, since 6 x 2 = 12, but not at 7, which needs 14; AC has 10 against 2 and already
    // fails at 6.
    const Case cases[] = {
        // A: 12 reads of 8 copies, 2 of 7 (deletion at its first base), one
        // of 9; the read ending inside, the clipped one and the one of
        // mapping quality 10 are not counted. AC: 10 of 5, 2 of 6, one of 4;
        // the CA insertion is rejected. T: 2 of 5 reads rejected, left out.
        {"", "A\t8,7:2,8:12,9:1\nAC\t5,4:1,5:10,6:2\n"},
        {"--min_map_qual 5", "A\t8,7:2,8:13,9:1\nAC\t5,4:1,5:10,6:2\n"},
        // Only HP 1: 6 of 8 and the two deletions; AC's reads have no tag.
        {"--phased", "A\t8,7:2,8:6\n"},
        {"--phased=0", "A\t8,7:2,8:12,9:1\nAC\t5,4:1,5:10,6:2\n"},
        // The runner-up must fall off by the factor.
        {"--min_decay 6", "A\t8,7:2,8:12,9:1\n"},
        {"--min_decay 7", ""},
        {"--min_repeat_count 6", "A\t8,7:2,8:12,9:1\n"},
        {"--max_repeat_unit_size 1", "A\t8,7:2,8:12,9:1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail(c.options), c.detail) << c.options;
    // No group holds 100 reads: the model is empty.
    EXPECT_EQ(readFile(dir.file("m.txt")), "");
}

// Repeats and reads that straddle a window border must be counted exactly once, however the
// reference is cut and whichever thread finishes first. The run with default settings gives the
// text to match.
TEST_F(RepeatModelRun, SameOutputAtAnyThreadCountAndWindow)
{
    const std::string want = detail("");
    for (const char* d : {"-t 1 --traverse_param 100/7 ", "-t 4 --traverse_param 150/1 ", "-t 8 --traverse_param 1000/1000 ",
                          "-t 3 --traverse_param 99/33 "})
        EXPECT_EQ(detail("", d), want) << d;
}

TEST_F(RepeatModelRun, KnownSiteAtTheAnchorRemovesTheRepeat)
{
    const std::string vcf = dir.file("known.vcf");
    // VCF positions count from 1, and the G at 200 is the base before the first AC copy. The A
    // repeat has no record at its anchor and must stay.
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr1\t200\t.\tG\tGAC\t.\t.\t.\n");
    int st = 0;
    testutil::run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(detail("-k " + shq(vcf + ".gz")), "A\t8,7:2,8:12,9:1\n");

    // bgzip replaced the plain file by its .gz, so the path is free to be written again; -f lets
    // both tools overwrite the earlier archive and index. No record is needed, as the contig
    // length of 999 against 400 is enough for a refusal.
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    testutil::run("bgzip -f " + shq(vcf) + " && tabix -f -p vcf " + shq(vcf + ".gz"), &st);
    const Outcome o = driver(io + "--algo RepeatModel -k " + shq(vcf + ".gz") + " " + shq(dir.file("bad.txt")));
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("RepeatModel: contigs in vcf " + vcf + ".gz are not compatible with the reference"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(std::ifstream(dir.file("bad.txt")).good());
}

TEST_F(RepeatModelRun, Refusals)
{
    const std::string out = ' ' + shq(dir.file("r.txt"));
    struct Case {
        std::string args, message;
    };
    // Single values are checked before they are compared: max_repeat_count 2 is reported as
    // invalid by itself, while 3 is a valid value that fails only against the default
    // min_repeat_count of 4.
    const Case cases[] = {
        {"--min_repeat_count 2", "RepeatModel: invalid min_repeat_count 2"},
        {"--max_repeat_unit_size 0", "RepeatModel: invalid max_repeat_unit_size 0"},
        {"--max_repeat_unit_size 11", "RepeatModel: invalid max_repeat_unit_size 11"},
        {"--max_repeat_count 2", "RepeatModel: invalid max_repeat_count 2"},
        {"--max_repeat_count 3", "RepeatModel: max_repeat_count smaller than min_repeat_count (3 < 4)"},
        {"--min_map_qual -1", "RepeatModel: invalid min_map_qual -1"},
        {"--min_map_qual 256", "RepeatModel: invalid min_map_qual 256"},
        {"--min_decay 0.99", "RepeatModel: invalid min_decay 0.99"},
        {"--min_group_count -1", "RepeatModel: invalid min_group_count -1"},
        {"--read_flag_mask bogus", "read_flag_mask"},
        {"--nosuch 1", "RepeatModel: invalid option"},
    };
    for (const Case& c : cases) {
        const Outcome o = driver(io + "--algo RepeatModel " + c.args + out);
        EXPECT_NE(o.status, 0) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    }
    // The edges of the ranges are accepted, including equal smallest and largest counts, so the
    // refusals above start exactly one step beyond them.
    for (const char* ok : {"--min_repeat_count 3 --max_repeat_count 3", "--min_map_qual 255", "--min_decay 1"})
        EXPECT_EQ(driver(io + "--algo RepeatModel " + std::string(ok) + out).status, 0) << ok;
    EXPECT_NE(driver(io + "--algo RepeatModel").err.find("RepeatModel: missing output file"), std::string::npos);
    EXPECT_NE(driver(io + "--algo RepeatModel a b").err.find("RepeatModel: extra argument after output"),
              std::string::npos);
    EXPECT_NE(driver("--algo RepeatModel x").err.find("RepeatModel: Missing reference and bam input"),
              std::string::npos);
    EXPECT_NE(driver("-i " + shq(dir.file("reads.bam")) + " --algo RepeatModel x").err.find("RepeatModel: Missing reference"),
              std::string::npos);
    // The shard is refused before any output is created, so s.txt must not exist afterwards.
    const Outcome sharded = driver(io + "--shard chr1:1-200 --algo RepeatModel " + shq(dir.file("s.txt")));
    EXPECT_NE(sharded.status, 0);
    EXPECT_NE(sharded.err.find("Algo RepeatModel does not support sharded traversal mode"), std::string::npos)
        << sharded.err;
    EXPECT_FALSE(std::ifstream(dir.file("s.txt")).good());
}

} // namespace

namespace {

std::string modelText(const hifihp::RepeatCountMap& m, const HiFiHPModeler::Param& p = {})
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    HiFiHPModeler::writeModel(f, m, p);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Equivalent units are pooled before the estimate, then the result is written once for each
// member. The A class writes 2 lines and the AC class 4, although only GT was counted; C x 10
// fails on its 5 reads of 9 copies, which makes 6 lines in all.
TEST(RepeatModelText, PoolsFormsAndWritesOneLinePerMember)
{
    hifihp::RepeatCountMap m;
    // T x 10 and A x 10 pool under A; GT x 6 under AC; C x 10 alone.
    auto put = [&](const char* unit, uint32_t t, std::vector<std::pair<int, uint32_t>> counts) {
        std::vector<uint32_t>& c = m[hifihp::unitKey(unit) | t].counters;
        // Three times the repeat's length in bases: 30 counters for A x 10 and 36 for GT x 6. The
        // indexes that are filled still count copies, not bases.
        c.assign(3 * t * std::string(unit).size(), 0);
        for (auto [i, n] : counts) c[size_t(i)] = n;
    };
    put("T", 10, {{9, 20}, {10, 500}, {11, 25}, {12, 3}});
    put("A", 10, {{9, 20}, {10, 500}, {11, 25}});
    put("GT", 6, {{5, 30}, {6, 800}, {7, 15}});
    put("C", 10, {{9, 5}, {10, 900}, {11, 50}}); // 5 below: not written
    const std::string text = modelText(m);
    std::vector<std::string> lines;
    // Only text closed by a line break becomes a line, so a last line without one would be missing
    // from the count checked below.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 6u) << text;
    const char* units[] = {"A", "T", "AC", "CA", "GT", "TG"};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            const size_t tab = lines[i].find('\t', at);
            f.push_back(lines[i].substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_EQ(f[0], units[i]);
        EXPECT_EQ(f[1], i < 2 ? "10" : "6");
        for (int k : {2, 3}) {
            EXPECT_GE(std::stoi(f[size_t(k)]), 10) << lines[i];
            EXPECT_LE(std::stoi(f[size_t(k)]), 254) << lines[i];
        }
        // -10 log10 of the fractions 40/1090, 1000/1090, 50/1090 (pooled A and T).
        if (i < 2) {
            EXPECT_EQ(f[4], "9:14.353665,10:0.374265,11:13.384565") << lines[i];
        } else {
            EXPECT_EQ(f[4].substr(0, 5), "5:14.") << lines[i];
        }
        // Every form of a unit carries the same numbers.
        if (i == 1 || i > 2) {
            EXPECT_EQ(lines[i].substr(lines[i].find('\t')), lines[i - 1].substr(lines[i - 1].find('\t')));
        }
    }
    HiFiHPModeler::Param strict;
    // The largest pool, A with T, holds 1090 reads, so a minimum of 2000 leaves nothing to write.
    strict.minGroupCount = 2000;
    EXPECT_EQ(modelText(m, strict), "");
    EXPECT_EQ(modelText({}), "");
}

} // namespace

namespace {

// The limit applies to the length in bases and not to the copies of a unit: A x 10 is kept
// although maxCount is 5. A longer repeat gets no site and adds one to the returned number.
TEST(RepeatScanTest, RepeatsLongerThanTheReachAreLeftOutWhereverTheWindowEnds)
{
    // maxUnit 2 x maxCount 5: at most 10 bases; the window reaches 12 past b.
    hifihp::ScanSettings s;
    s.maxCount = 5;
    for (int n : {10, 11, 40}) {
        const std::string bases = "GT" + std::string(size_t(n), 'A') + "GTCAGT";
        for (int64_t b : {2, 5, 30}) {
            hifihp::RefWindow w;
            w.S = 0;
            // With b = 2 and 40 copies the window stops at 14, inside the run, and shows just 12
            // of them; with b = 30 it stops at 42, exactly where the run ends. In both cases the
            // repeat must be left out, not reported with a cut count.
            w.m = std::min<int64_t>(int64_t(bases.size()), b + 12);
            w.bases.assign(bases.begin(), bases.begin() + w.m);
            std::vector<hifihp::RepeatSite> sites;
            const int64_t left = hifihp::scanRepeats(w, 0, b, s, sites);
            // The T at index 1 is the anchor, so slot 1 exists even for the smallest window, [0,
            // 2).
            EXPECT_EQ(sites[1].count, n <= 10 ? uint32_t(n) : 0u) << n << " " << b;
            EXPECT_EQ(left, n <= 10 ? 0 : 1) << n << " " << b;
        }
    }
}

} // namespace
