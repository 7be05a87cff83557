// The VCF record of a long-read call: type and size, genotype, the three
// REF/ALT forms, phasing and the calls that give no record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/longread/SvRecord.h"

namespace {

const std::string kRef = "ACGTTGCAAGGCTTACCGATCGATTTACGGCATGCAAGTC"; // 40 bases of contig "1"

std::vector<Contig> contigs()
{
    static char one[] = "1", two[] = "2";
    std::vector<Contig> c(2);
    c[0].name = one;
    c[0].length = uint32_t(kRef.size());
    c[1].name = two;
    c[1].length = uint32_t(kRef.size());
    return c;
}

std::string refBases(int32_t, uint32_t s, uint32_t e)
{
    return s >= kRef.size() ? std::string() : kRef.substr(s, e - s);
}

SVCalledCandidate call(uint32_t pos0, uint32_t pos1, std::vector<std::string> cons, std::vector<int32_t> support)
{
    SVCalledCandidate c;
    c.pos0 = pos0;
    c.pos1 = pos1;
    c.neg0 = true;
    c.neg1 = false;
    c.split = true;
    c.consensuses = std::move(cons);
    c.allele_support = std::move(support);
    c.callName = "1_0_40";
    return c;
}

DiveZadaRE::Param smallSv()
{
    DiveZadaRE::Param p;
    p.min_sv_size = 2;
    return p;
}

std::string lineOf(const DiveZadaRE::Param& p, const SVCalledCandidate& c, SvRecordVerdict expect = SvRecordVerdict::Written)
{
    SvRecordLine line;
    EXPECT_EQ(formatSvRecord(p, c, contigs(), refBases, line), expect);
    return expect == SvRecordVerdict::Written ? line.text : std::string();
}

TEST(SvRecord, TypeAndSizeFromTheConsensuses)
{
    DiveZadaRE::Param p;
    p.min_long_del = 100;
    p.max_long_del = 1000;
    const std::string s5(5, 'A'), s10(10, 'A'), s20(20, 'A'), s400(400, 'A'), s1500(1500, 'A');
    const struct {
        const char* what;
        uint32_t d;
        std::vector<std::string> cons;
        int32_t type, size;
    } cases[] = {
        {"deletion", 20, {s5}, kSvDel, 15},
        {"insertion", 5, {s20}, kSvIns, 15},
        {"equal sizes: the first decides", 15, {s5, std::string(25, 'A')}, kSvDel, 10},
        {"d = L gives no type", 10, {s10}, kSvBnd, 0},
        {"d = L after a deletion keeps it", 20, {s10, s20}, kSvDel, 10},
        {"a later long deletion wins over a larger insertion", 500, {s1500, s400}, kSvLongDel, 100},
        {"long range insertion", 500, {s1500}, kSvIns, 1000},
        {"beyond the long range only insertions count", 2000, {s400, std::string(2500, 'A')}, kSvIns, 500},
        {"beyond the long range a deletion alone is a breakend", 2000, {s400}, kSvBnd, 0},
        {"no consensus", 20, {}, kSvBnd, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [type, size] = svTypeAndSize(p, call(100, 100 + c.d, c.cons, {1, 1}));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
    }
    SVCalledCandidate other = call(100, 120, {s5}, {1, 1});
    other.contig1 = 1;
    EXPECT_EQ(svTypeAndSize(p, other).first, kSvBnd);
}

TEST(SvRecord, GenotypeTakesTheTwoBestSupportedAlleles)
{
    const struct {
        std::vector<double> f;
        double minAf;
        int32_t a, b;
    } cases[] = {
        {{10 / 65.0, 30 / 65.0, 25 / 65.0}, 0.15, 1, 2}, // more than two: the highest, not the lowest
        {{0.5, 0.25, 0.25}, 0.15, 0, 1},                   // equal fractions: the lower index first
        {{0.2, 0.2, 0.2, 0.4}, 0.15, 0, 3},
        {{0.9, 0.1}, 0.15, 0, 0},
        {{0.1, 0.9}, 0.15, 1, 1},
        {{0.5, 0.5}, 0.15, 0, 1},
        {{0.1, 0.1}, 0.15, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [a, b] = svGenotype(c.f, c.minAf);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

TEST(SvRecord, SizedDeletionAndInsertionLines)
{
    const DiveZadaRE::Param p = smallSv();
    EXPECT_EQ(lineOf(p, call(3, 9, {"T"}, {4, 6})),
              "1\t4\t.\tTTGCAA\tT\t60\t.\tSVTYPE=DEL;SVLEN=-5;AF=0.600;END=9\tGT:AD\t0/1:4,6\n");
    EXPECT_EQ(lineOf(p, call(3, 4, {"TGGAC", "TCC"}, {2, 4, 4})),
              "1\t4\t.\tT\tTGGAC,TCC\t60\t.\tSVTYPE=INS;SVLEN=4,2;AF=0.400,0.400;END=4\tGT:AD\t1/2:2,4,4\n");
    // A call of two haplotypes is phased (the first allele's haplotype 0 keeps the order).
    SVCalledCandidate phased = call(3, 9, {"T"}, {5, 5});
    phased.nHaps = 2;
    phased.hapGroups = {{0}, {1}};
    EXPECT_EQ(lineOf(p, phased),
              "1\t4\t.\tTTGCAA\tT\t60\t.\tSVTYPE=DEL;SVLEN=-5;AF=0.500;END=9\tGT:AD:PID:PGT\t0/1:5,5:1_0_40:0|1\n");
    phased.nHaps = 3;
    phased.hapGroups = {{0}, {2, 1}};
    EXPECT_EQ(lineOf(p, phased), "1\t4\t.\tTTGCAA\tT\t60\t.\tSVTYPE=DEL;SVLEN=-5;AF=0.500;END=9\tGT:AD\t0/1:5,5\n");
    phased.hapGroups = {{1}, {2}};
    EXPECT_NE(lineOf(p, phased).find("\tGT:AD:PID:PGT\t0/1:5,5:1_0_40:0|1\n"), std::string::npos);
    phased.hapGroups = {{2}, {1}};
    EXPECT_NE(lineOf(p, phased).find(":1_0_40:1|0\n"), std::string::npos);
    // Debug runs add the cluster and call numbers, unsigned.
    DiveZadaRE::Param dbg = p;
    dbg.debug = 1;
    SVCalledCandidate tagged = call(3, 9, {"T"}, {4, 6});
    tagged.cid = 30001;
    EXPECT_NE(lineOf(dbg, tagged).find(";END=9;CID=30001;RID=4294967295\t"), std::string::npos);
}

TEST(SvRecord, BreakendPositionsNameTheBaseNextToTheJoin)
{
    const DiveZadaRE::Param p = smallSv();
    // d = L: a breakend record; with neg0 set POS and REF are the last aligned base (0-based pos0 - 1).
    SVCalledCandidate c = call(10, 13, {"ACG"}, {3, 3});
    EXPECT_EQ(lineOf(p, c), "1\t10\t.\tG\tGACG[1:14[\t60\t.\tSVTYPE=BND;SVLEN=2;AF=0.500;END=10\tGT:AD\t0/1:3,3\n");
    c.neg0 = false;
    c.neg1 = true;
    EXPECT_EQ(lineOf(p, c), "1\t11\t.\tG\t]1:13]ACGG\t60\t.\tSVTYPE=BND;SVLEN=2;AF=0.500;END=11\tGT:AD\t0/1:3,3\n");
    // A breakend at the contig start with neg0 set names no base.
    lineOf(p, call(0, 3, {"ACG"}, {3, 3}), SvRecordVerdict::Malformed);
    // An insertion whose breakends do not move forward keeps INS in the breakend form.
    const std::string ins = lineOf(p, call(10, 10, {"ACGT"}, {3, 3}));
    EXPECT_EQ(ins, "1\t10\t.\tG\tGACGT[1:11[\t60\t.\tSVTYPE=INS;SVLEN=3;AF=0.500;END=10\tGT:AD\t0/1:3,3\n");
}

TEST(SvRecord, CallsThatGiveNoRecord)
{
    const DiveZadaRE::Param p = smallSv();
    SVCalledCandidate notCalled = call(3, 9, {"T"}, {4, 60});
    notCalled.split = false;
    lineOf(p, notCalled, SvRecordVerdict::NotCalled);
    lineOf(p, call(3, 9, {"T"}, {0, 0}), SvRecordVerdict::Rejected);        // all depths 0
    lineOf(p, call(3, 9, {"T"}, {1, 0}), SvRecordVerdict::Rejected);        // ALT below min_af
    lineOf(p, call(3, 9, {"T"}, {0, 1}), SvRecordVerdict::Rejected);        // below min_dp
    lineOf(p, call(3, 9, {"TTGCA"}, {2, 2}), SvRecordVerdict::Rejected);    // smaller than min_sv_size
    // No consensus: an empty ALT; depths that do not fit the ALTs: no AF.
    lineOf(p, call(3, 9, {}, {2, 2}), SvRecordVerdict::Malformed);
    DiveZadaRE::Param anyAf = p;
    anyAf.min_af = 0;
    lineOf(anyAf, call(3, 9, {"T"}, {4}), SvRecordVerdict::Malformed);
    lineOf(anyAf, call(3, 9, {"T"}, {4, 4, 4}), SvRecordVerdict::Malformed);
}

TEST(SvRecord, SameCallComparesCandidateFieldsAndAlleles)
{
    const SVCalledCandidate a = call(3, 9, {"T"}, {4, 6});
    SVCalledCandidate b = call(3, 9, {"T"}, {1, 9});
    b.cid = 7;
    EXPECT_TRUE(sameCall(a, b));
    b.consensuses = {"A"};
    EXPECT_FALSE(sameCall(a, b));
    SVCalledCandidate c = a;
    c.len = 1;
    EXPECT_FALSE(sameCall(a, c));
}

} // namespace
