// The consensus caller on hand-made families: the single-read path, the
// plain and the realigning consensus, the base call and its qualities, the
// indel qualities, pairs through callOverlap, and the soft-clip step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/umi/base/UMIParam.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/consensus/UMIConsensusCaller.h"
#include "algo/umi/model/UmiFamilyEvidence.h"
#include "algo/umi/model/UmiModel.h"
#include "readdata/bam/BamAux.h"
#include "tests/algo/umi/UmiFixtures.h"

using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

// Builds a ReadSpec inside one expression: the lambda sets what matters to the test and the
// remaining fields keep their fixture defaults.
template <typename F>
ReadSpec spec(F set)
{
    ReadSpec s;
    set(s);
    return s;
}

std::string bases(const bam1_t* b)
{
    std::string s;
    for (int i = 0; i < b->l_qseq; ++i) s += bam_base_letters[bam_base(bam_seq(b), i)];
    return s;
}
// Raw phred values without the offset of 33, widened to int so that gtest prints numbers and not
// characters.
std::vector<int> quals(const bam1_t* b) { return std::vector<int>(bam_qual(b), bam_qual(b) + b->l_qseq); }
// An absent tag reads as an empty string, so a comparison with "" also passes for a record that
// has no such tag.
std::string tag(const bam1_t* b, const char t[2])
{
    const uint8_t* p = bam_find_tag(b, t);
    return p ? bam_tag_string(p) : std::string();
}

// Owns the records that a call appends to the queue and frees them at the end of the scope, also
// when a failed ASSERT leaves the test early. A test must not destroy them itself.
struct Out {
    std::deque<bam1_t*> q;
    ~Out()
    {
        for (bam1_t* b : q) bam_destroy(b);
    }
};

// Both fields are set before init() runs. The two tests about single and unmapped reads pass a
// rate of 20, the others keep 255.
UMIParam settings(int mode, int postRate = 255)
{
    UMIParam p;
    p.mode = mode;
    p.post_umi_error_rate = postRate;
    p.init();
    return p;
}

// An indel model with one pooled component.
struct IndelModel {
    explicit IndelModel(const UMIParam& p, double rate = 1e-4) : model(p, "UMIIndelErrorModel")
    {
        // The two halves are equal, so insertions and deletions get the same quality. A rate of
        // 1e-3, for example, is expected as 30 in both BI and BD.
        const double params[4] = {rate, 0.25, rate, 0.25};
        model.setModelParams(params, 4);
    }
    // Callers receive the address of this member, so the tests declare the IndelModel before the
    // caller and it is destroyed after it.
    UMI_MODEL::UMIIndelErrorModel model;
};

// The cast is unchecked: r must really be a BAMRead, and p is an index into the stored sequence,
// not a reference position.
void setQual(Read* r, int32_t p, uint8_t q) { bam_qual(&static_cast<BAMRead*>(r)->bam)[p] = q; }

// Sets (or, given null, clears) an evidence switch of the environment for
// one scope.
struct EnvGuard {
    // Only the pointer is kept and the destructor uses it again, so the text must outlive the
    // guard. The tests pass string literals.
    const char* name;
    EnvGuard(const char* n, const char* v) : name(n)
    {
        // Clearing on null makes the "unset" cases independent of the shell that started the
        // tests.
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
        // A change of the environment counts only once the evidence switches are read again, so
        // this has to follow setenv or unsetenv.
        UMI_MODEL::reloadEvidenceEnvironment();
    }
    // The variable is left unset, whatever it held before, and the switches are read again so that
    // the next case or test starts from the defaults.
    ~EnvGuard()
    {
        unsetenv(name);
        UMI_MODEL::reloadEvidenceEnvironment();
    }
};

// The three caps come from the parameters alone, so no models are needed. With cap_base_qual on, a
// rate of 255 is held at 93, the highest phred value that still prints (93 + 33 is '~'). With it
// off, 255 stands. Rates below the limit pass unchanged, each to its own cap.
TEST(UMIConsensusCaller, QualityCapsAndTables)
{
    struct Case {
        bool cap;
        int pre, ins, del;
        int base, insCap, delCap;
    } cases[] = {
        {true, 255, 255, 255, 93, 93, 93},
        {false, 255, 255, 255, 255, 255, 255},
        {true, 30, 40, 50, 30, 40, 50},
        {false, 120, 255, 7, 120, 255, 7},
    };
    for (const Case& c : cases) {
        UMIParam p;
        p.cap_base_qual = c.cap;
        p.pre_umi_error_rate = c.pre;
        p.pre_umi_ins_error_rate = c.ins;
        p.pre_umi_del_error_rate = c.del;
        p.init();
        UMIConsensusCaller caller(p, nullptr, nullptr);
        EXPECT_EQ(caller.baseQualCap(), c.base);
        EXPECT_EQ(caller.insQualCap(), c.insCap);
        EXPECT_EQ(caller.delQualCap(), c.delCap);
    }
}

// Checks that the quality table of a model is available while repeat masking is configured, and
// that the single-read path really uses it.
TEST(UMIConsensusCaller, QualityTablesExistWithRepeatMasking)
{
    UMIParam p = settings(2);
    p.max_rep_unit_len = 2;
    UMI_MODEL::UMIBaseErrorModel base(p, "UMIBaseErrorModel");
    const double rate[1] = {1e-3};
    base.setModelParams(rate, 1);
    UMIConsensusCaller caller(p, &base, nullptr);
    const auto* table = caller.qualityTable(base.errorModel(1, 0));
    ASSERT_NE(table, nullptr);
    // Index is the quality of the read, value the quality that is left after the model's error. A
    // quality of 0 must not gain anything.
    EXPECT_EQ((*table)[0], 0);
    EXPECT_LE((*table)[60], 30); // the model's own error bounds the quality
    // Quality 60 adds an error of 1e-6 to the model's 1e-3, about 29.996 as phred, so the range
    // leaves room for rounding either way.
    EXPECT_GE((*table)[60], 28);

    // A family of one read takes the single-read path through that table.
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "8M"; s.bases = "ACGTACGT"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
    // The fixture gives each base quality 30, so all eight columns must show the table's entry for
    // 30.
    EXPECT_EQ(quals(out.q[0]), std::vector<int>(8, (*table)[30]));
}

// A family of one has nothing to vote on: the read keeps its position, flag, mate and bases and
// takes the family's name, while its qualities are mapped and the indel tags are added.
TEST(UMIConsensusCaller, SingleReadPath)
{
    const UMIParam p = settings(1, 20);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "r1"; s.flag = 0x41 | 0x20; s.pos = 100; s.cigar = "4M"; s.bases = "ACNT"; s.mtid = 0; s.mpos = 300; }));
    Out out;
    ConsensusCounts stats;
    ConsensusTrace trace;
    ASSERT_EQ(caller.call("UMI-1", kNoWindow, rs.list, nullptr, out.q, stats, &trace), 1);
    const bam1_t* b = out.q[0];
    EXPECT_STREQ(bam_qname(b), "UMI-1");
    EXPECT_EQ(b->pos, 100);
    EXPECT_EQ(b->flag, 0x41 | 0x20);
    EXPECT_EQ(b->mpos, 300);
    EXPECT_EQ(bases(b), "ACNT");
    const std::vector<int> q = quals(b);
    EXPECT_LT(q[0], 30);       // mapped through the table of the post-UMI rate
    EXPECT_EQ(q[2], 30);       // N keeps its own quality
    EXPECT_EQ(q[0], q[1]);
    const std::string bi = tag(b, "BI"), bd = tag(b, "BD");
    ASSERT_EQ(bi.size(), 4u);
    // The indel model has one pooled component, so the columns cannot differ from each other.
    EXPECT_EQ(bi, std::string(4, bi[0]));
    EXPECT_EQ(bd, std::string(4, bd[0]));
    // The trace holds four values, one per nucleotide, for each of the four bases, the N included.
    // The indel part holds one value per model state and base.
    EXPECT_EQ(trace.basePosteriors.size(), 16u);
    EXPECT_EQ(trace.indelPosteriors.size(), 4u * size_t(im.model.numStates()));
}

// An unmapped family gives no consensus. The first read is copied as it is: its qualities stay 30
// although a post-UMI rate is set, and no BI tag appears although there is an indel model.
TEST(UMIConsensusCaller, UnmappedTemplateIsCopied)
{
    const UMIParam p = settings(1, 20);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "u1"; s.flag = 0x4; s.pos = 100; s.cigar = ""; s.bases = "ACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "u2"; s.flag = 0x4; s.pos = 100; s.cigar = ""; s.bases = "TTTT"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", {0, 1000}, rs.list, nullptr, out.q, stats, nullptr), 1);
    EXPECT_EQ(bases(out.q[0]), "ACGT");
    EXPECT_EQ(quals(out.q[0]), std::vector<int>(4, 30));
    EXPECT_EQ(tag(out.q[0], "BI"), "");
}

// The three reads share one CIGAR, so no realignment is needed and the result keeps 3M1I4M. Read c
// differs at index 2 and read b at index 7; both are outvoted two to one, which costs quality in
// just those columns. The template b still supplies the flag, though its last base loses.
TEST(UMIConsensusCaller, PlainConsensusKeepsTheTemplateAlignment)
{
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "3M1I4M"; s.bases = "ACGTACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.flag = 0x40 | 0x1; s.pos = 100; s.cigar = "3M1I4M"; s.bases = "ACGTACGA"; s.mapq = 70; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 100; s.cigar = "3M1I4M"; s.bases = "ACCTACGT"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
    const bam1_t* b = out.q[0];
    EXPECT_EQ(bases(b), "ACGTACGT");
    EXPECT_EQ(bam_cigar_string(b), "3M1I4M");
    EXPECT_EQ(b->pos, 100);
    EXPECT_EQ(b->flag, 0x41);   // template: the first-of-pair read
    EXPECT_EQ(b->mapq, 70);     // the largest
    EXPECT_EQ(quals(b)[0], 93); // unanimous: e = 0, capped
    EXPECT_LT(quals(b)[2], 93);
    EXPECT_LT(quals(b)[7], 93);
    // 24 observations x 2/3, two disagreements.
    EXPECT_EQ(stats.baseObservations, 16);
    EXPECT_EQ(stats.baseDisagreements, 2);
}

// Two reads align as 8M, the third as 2S6M. Mode 1 uses only the larger group, modes 2 and 10 use
// all three reads. Observations are scaled by (n - 1) / n: two reads give 16 x 1/2 = 8. Three give
// 8 + 8 + 6 = 22 aligned bases, since the two clipped ones do not count, and 22 x 2/3 = 14.67 is
// reported as 15.
TEST(UMIConsensusCaller, MajorityAlignmentByMode)
{
    struct Case {
        int mode;
        const char* cigar; // of the consensus
        int64_t observations;
    } cases[] = {
        {1, "8M", 8},      // plain consensus of the two agreeing reads (16 x 1/2)
        {2, "8M", 15},     // realigning consensus of all three (22 aligned x 2/3)
        {10, "8M", 15},
    };
    for (const Case& c : cases) {
        const UMIParam p = settings(c.mode);
        UMIConsensusCaller caller(p, nullptr, nullptr);
        ReadSet rs;
        rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "8M"; s.bases = "ACGTACGT"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "8M"; s.bases = "ACGTACGT"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 100; s.cigar = "2S6M"; s.bases = "ACGTACGT"; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1) << c.mode;
        EXPECT_EQ(bam_cigar_string(out.q[0]), c.cigar) << c.mode;
        EXPECT_EQ(bases(out.q[0]), "ACGTACGT") << c.mode;
        EXPECT_EQ(stats.baseObservations, c.observations) << c.mode;
    }
}

// Two groups of two reads tie in size, so the choice must come from a fixed rule and not from the
// input order. In the third case the 5' positions tie too and the packed CIGAR words decide: a
// word is length x 16 + operation, so 2M is 32 and 4M is 64, and the smaller one wins.
TEST(UMIConsensusCaller, EqualGroupsTheSmallerUnsignedPositionWins)
{
    const UMIParam p = settings(1);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    struct Case {
        int posA, posB;
        const char* cigarA;
        const char* cigarB;
        int winner; // 0: group A, 1: group B
    } cases[] = {
        {100, 200, "4M", "4M", 0},
        {200, 100, "4M", "4M", 1},
        {100, 100, "4M", "2M2S", 1}, // same 5' position: CIGAR words compared, S (4) after M (0)... 2M < 4M
        {2, 100, "4S4M", "4M", 1},   // 5' position -2 is 4294967294 as unsigned
    };
    for (const Case& c : cases) {
        ReadSet rs;
        // The sequence must be as long as the CIGAR's query length: 8 bases for 4S4M, otherwise 4.
        // Group A is all A and group B all C, so the first base of the consensus tells which group
        // won. The groups alternate in the list.
        rs.add(spec([&](ReadSpec& s) { s.name = "a1"; s.pos = c.posA; s.cigar = c.cigarA; s.bases = std::string(size_t(c.cigarA[0] == '4' && c.cigarA[1] == 'S' ? 8 : 4), 'A'); }));
        rs.add(spec([&](ReadSpec& s) { s.name = "b1"; s.pos = c.posB; s.cigar = c.cigarB; s.bases = "CCCC"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "a2"; s.pos = c.posA; s.cigar = c.cigarA; s.bases = std::string(size_t(c.cigarA[0] == '4' && c.cigarA[1] == 'S' ? 8 : 4), 'A'); }));
        rs.add(spec([&](ReadSpec& s) { s.name = "b2"; s.pos = c.posB; s.cigar = c.cigarB; s.bases = "CCCC"; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
        EXPECT_EQ(bases(out.q[0])[0], c.winner ? 'C' : 'A') << c.posA << " " << c.cigarB;
    }
}

// Rows hold the values for A, C, G and T. Equal values go to the earlier letter, but a lead of
// 1e-12 is enough for T in the last case, so the comparison has no tolerance. Its quality is still
// 1, because nearly three quarters of the weight lies on the other bases. In the fifth case the
// other bases hold 1e-3, hence 30.
TEST(UMIConsensusCaller, BaseCallCases)
{
    struct Case {
        double p[4];
        char base;
        int qual;
    } cases[] = {
        {{1, 1, 1, 1}, 'N', 0},                 // no evidence
        {{0.5, 0.5, 0.5, 0.5}, 'A', 1},         // tie: the first wins; e = 0.75 -> 1.25 -> 1
        {{0.1, 0.9, 0.9, 0.1}, 'C', 3},         // e = 0.5 -> 3.01
        {{0, 0, 0, 1}, 'T', 93},                // e = 0, capped
        {{0, 1e-3, 0, 0.999}, 'T', 30},
        {{0.25, 0.25, 0.25, 0.25 + 1e-12}, 'T', 1},
    };
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    for (const Case& c : cases) {
        // A read's prior rows are its only evidence: the posteriors are them.
        ConsensusTrace prior;
        // The row goes in twice because the read has two bases and the trace needs four values for
        // each.
        for (int i = 0; i < 2; ++i) prior.basePosteriors.insert(prior.basePosteriors.end(), c.p, c.p + 4);
        // One entry per read, in the order of the read list.
        const std::vector<const ConsensusTrace*> priors = {&prior};
        ReadSet rs;
        // The read says A and C, yet both columns must give the same call. This shows that the
        // prior replaces the read's own bases.
        rs.add(spec([&](ReadSpec& s) { s.name = 'a'; s.pos = 100; s.cigar = "2M"; s.bases = "AC"; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, &priors, out.q, stats, nullptr), 1);
        EXPECT_EQ(bases(out.q[0]), std::string(2, c.base)) << c.p[0];
        EXPECT_EQ(quals(out.q[0])[0], c.qual) << c.p[0];
    }
}

// A rate of 1e-40 is a phred value near 400. Tag characters are the quality plus 33 in one byte,
// so anything above 222 would wrap round; the value has to stop at '~', which is 93 + 33.
TEST(UMIConsensusCaller, IndelQualityCharactersStayPrintable)
{
    // A model whose indels are so rare that the phred value is far above 222.
    struct Case {
        bool cap;
        // The same with and without the cap: cap_base_qual changes the limit of the base
        // qualities, 93 or 255, but not that of the tag characters.
        char expected;
    } cases[] = {{true, '~'}, {false, '~'}};
    for (const Case& c : cases) {
        UMIParam p = settings(2);
        p.cap_base_qual = c.cap;
        p.init();
        IndelModel im(p, 1e-40);
        UMIConsensusCaller caller(p, nullptr, &im.model);
        ReadSet rs;
        rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "6M"; s.bases = "ACGTAC"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "6M"; s.bases = "ACGTAC"; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
        EXPECT_EQ(tag(out.q[0], "BI"), std::string(6, c.expected));
        EXPECT_EQ(tag(out.q[0], "BD"), std::string(6, c.expected));
        for (int q : quals(out.q[0])) EXPECT_LE(q, c.cap ? 93 : 255);
    }
}

// A single read adds no indel evidence of its own, so the tags show the bare model: 30 + 33 is 63,
// the character '?'.
TEST(UMIConsensusCaller, IndelQualitiesFollowTheModel)
{
    const UMIParam p = settings(2);
    IndelModel im(p, 1e-3);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "6M"; s.bases = "ACGTAC"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
    // One read: the model's one-base rates, 1e-3 -> 30.
    EXPECT_EQ(tag(out.q[0], "BI"), std::string(6, char(30 + 33)));
    EXPECT_EQ(tag(out.q[0], "BD"), std::string(6, char(30 + 33)));
}

// Two reads carry a leading clip and one does not, so the alignments differ and the plain path is
// ruled out. The position must be that of the first aligned base, 105, and not 100, where the
// clipped bases would begin.
TEST(UMIConsensusCaller, RealigningConsensusPlacesItsStartAfterALeadingClip)
{
    const UMIParam p = settings(2);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 105; s.cigar = "5S10M"; s.bases = "GGGGGACGTACGTAC"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 105; s.cigar = "5S10M"; s.bases = "GGGGGACGTACGTAC"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 105; s.cigar = "10M"; s.bases = "ACGTACGTAC"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
    const bam1_t* b = out.q[0];
    EXPECT_EQ(bam_cigar_string(b), "5S10M");
    EXPECT_EQ(b->pos, 105);
    EXPECT_EQ(bases(b), "GGGGGACGTACGTAC");
    // The tags cover clipped bases as well: 5 + 10 characters, one for each base of the sequence.
    EXPECT_EQ(tag(b, "BI").size(), 15u);
    EXPECT_EQ(tag(b, "BD").size(), 15u);
}

// Two of three reads have the insertion TT, so the consensus takes it over into both its bases and
// its CIGAR.
TEST(UMIConsensusCaller, RealigningConsensusCallsAnInsertionTheFamilyShares)
{
    const UMIParam p = settings(10);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "4M2I4M"; s.bases = "ACGTTTACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "4M2I4M"; s.bases = "ACGTTTACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 100; s.cigar = "8M"; s.bases = "ACGTACGT"; }));
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
    EXPECT_EQ(bam_cigar_string(out.q[0]), "4M2I4M");
    EXPECT_EQ(bases(out.q[0]), "ACGTTTACGT");
    // Counted against the consensus, not the reference: a read that matches the reference here is
    // short of two consensus bases, which is a deletion.
    EXPECT_GT(stats.deletionObservations, 0); // the third read lacks the insertion
}

// The mates together span the ten columns 100 to 109. With calc_overlap unset or "1" the shared
// columns are called from the pair, with "0" the quality filter removes both reads there and the
// columns become N.
TEST(UMIConsensusCaller, OverlappingMatesAreOnePairObservation)
{
    // Mates p (100..105 and 104..109) agree on 104..105, where all four
    // bases are of quality 5, below the minimum of 20. As a pair they are
    // evidence whatever their quality; as two reads they are none.
    struct Case {
        const char* calcOverlap;
        std::string expected;
    } cases[] = {{nullptr, "ACGTACGTAC"}, {"1", "ACGTACGTAC"}, {"0", "ACGTNNGTAC"}};
    UMIParam p = settings(2);
    p.min_base_qual = 20;
    p.init();
    // Built once, before the switch changes, so the cases also show that calc_overlap takes effect
    // on an existing caller.
    UMIConsensusCaller caller(p, nullptr, nullptr);
    for (const Case& c : cases) {
        EnvGuard env("calc_overlap", c.calcOverlap);
        ReadSet rs;
        Read* a = rs.add(spec([&](ReadSpec& s) { s.name = 'p'; s.flag = 0x41; s.pos = 100; s.cigar = "6M"; s.bases = "ACGTAC"; }));
        Read* b = rs.add(spec([&](ReadSpec& s) { s.name = 'p'; s.flag = 0x91; s.pos = 104; s.cigar = "6M"; s.bases = "ACGTAC"; }));
        // Index 4 and 5 of the first mate and 0 and 1 of the second are the same reference bases,
        // 104 and 105. The other columns keep quality 30 and pass the minimum of 20.
        for (int i : {4, 5}) setQual(a, i, 5);
        for (int i : {0, 1}) setQual(b, i, 5);
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
        EXPECT_EQ(bases(out.q[0]), c.expected) << (c.calcOverlap ? c.calcOverlap : "unset");
    }
}

// Compares columns inside and outside the run within one consensus, so the check does not depend
// on exact quality values.
TEST(UMIConsensusCaller, RepeatColumnsUseTheirCategoryModel)
{
    // A run of 12 A in three agreeing reads. The main model's error rate is
    // 1e-3; a model of homopolymer categories (codes 1..4) with a rate of
    // 0.05 serves the run and its flanking columns when the model has one.
    // Without it the main model serves the run too.
    struct Case {
        bool repeatModel;
        bool lowerInRun;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        UMIParam p = settings(2);
        p.max_rep_unit_len = 1;
        p.init();
        UMI_MODEL::UMIBaseErrorModel base(p, "UMIBaseErrorModel");
        const double rate[1] = {1e-3};
        base.setModelParams(rate, 1);
        if (c.repeatModel) {
            auto set = std::make_unique<UMI_MODEL::ModelSet>();
            const double repeatRate[1] = {0.05};
            set->models.push_back(base.newErrorModel(repeatRate, 1));
            // The table holds plain pointers into models, which owns them, so the model has to be
            // stored first and both must live in the same set.
            set->modelTable.assign(1, std::vector<UMI_MODEL::ErrorModel*>{set->models.back().get()});
            // The key is a half-open range of category codes: {1, 5} covers 1 to 4. The move hands
            // the set over to the base model, which is declared before the caller.
            base.repeatSets()[{1, 5}] = std::move(set);
        }
        UMIConsensusCaller caller(p, &base, nullptr);
        // Four bases, twelve A, four bases: the run fills columns 4 to 15 and its flanks are 3 and
        // 16.
        const std::string seq = "CGTC" + std::string(12, 'A') + "GTCG";
        ReadSet rs;
        for (const char* n : {"a", "b", "c"})
            rs.add(spec([&](ReadSpec& s) { s.name = n; s.pos = 100; s.cigar = "20M"; s.bases = seq; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
        EXPECT_EQ(bases(out.q[0]), seq);
        const std::vector<int> q = quals(out.q[0]);
        // Columns 0 and 19 are both far from the run and must agree, which makes q[0] a fair
        // reference for the main model.
        EXPECT_EQ(q[0], q[19]) << c.repeatModel;
        EXPECT_EQ(q[10] < q[0], c.lowerInRun) << c.repeatModel;
        EXPECT_EQ(q[3], q[10]) << c.repeatModel; // a flanking column counts as in the run
        // Two columns before the run the main model applies again, so the flank is one column
        // wide.
        EXPECT_EQ(q[2], q[0]) << c.repeatModel;
    }
}

// The full reads cover 100 to 109, the short one stops at 108. All start at 100, so the end is the
// one difference between them.
TEST(UMIConsensusCaller, AReverseReadEndingShortIsADeletionAtTheFamilyEnd)
{
    // Three reads from 100; one ends a base early. In a reverse family that
    // end is the 5' end of the molecule: the short read observes a one-base
    // deletion in its last column unless skip_coord_end is set. A forward
    // family's ends say nothing.
    struct Case {
        int flag;
        const char* skipCoordEnd;
        int64_t deletions;
    } cases[] = {{0x10, nullptr, 1}, {0, nullptr, 0}, {0x10, "1", 0}};
    const UMIParam p = settings(2);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    for (const Case& c : cases) {
        EnvGuard env("skip_coord_end", c.skipCoordEnd);
        ReadSet rs;
        for (const char* n : {"a", "b"})
            rs.add(spec([&](ReadSpec& s) { s.name = n; s.flag = c.flag; s.pos = 100; s.cigar = "10M"; s.bases = "ACGTACGTAC"; }));
        // The bases agree with the other two reads as far as they go, so the missing tenth base is
        // the only thing that can be counted.
        rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.flag = c.flag; s.pos = 100; s.cigar = "9M"; s.bases = "ACGTACGTA"; }));
        Out out;
        ConsensusCounts stats;
        ASSERT_EQ(caller.call("c", kNoWindow, rs.list, nullptr, out.q, stats, nullptr), 1);
        // The two longer reads decide the length in each case. The switch and the strand change
        // what is counted, not the alignment.
        EXPECT_EQ(bam_cigar_string(out.q[0]), "10M");
        EXPECT_EQ(stats.deletionObservations, c.deletions) << c.flag << (c.skipCoordEnd ? " skip" : "");
        EXPECT_EQ(tag(out.q[0], "BD").size(), 10u);
    }
}

// A negative mode merges the mates into one consensus when they overlap, 0 keeps them apart, and a
// positive mode merges them even with a gap between them. skipOverlap comes before all of these
// and always leaves two records.
TEST(UMIConsensusCaller, CallOverlapRecordCounts)
{
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    struct Case {
        int mode;
        bool overlap;
        bool skip;
        int records;
    } cases[] = {
        {-1, false, false, 2}, {-1, true, false, 1}, {0, true, false, 2},
        {1, false, false, 1},  {1, true, true, 2},   {-1, true, true, 2},
    };
    for (const Case& c : cases) {
        // This switch is shared state outside the caller, so it is set anew for each case and has
        // to be put back after the loop.
        consensusSwitches().skipOverlap = c.skip;
        ReadSet rs;
        // 10M from 100 covers 100 to 109: a mate at 105 shares five bases with it, one at 300
        // none.
        const int mpos = c.overlap ? 105 : 300;
        Read* a1 = rs.add(spec([&](ReadSpec& s) { s.name = "p1"; s.flag = 0x41 | 0x20; s.pos = 100; s.cigar = "10M"; s.mtid = 0; s.mpos = mpos; }));
        Read* b1 = rs.add(spec([&](ReadSpec& s) { s.name = "p1"; s.flag = 0x81 | 0x10; s.pos = mpos; s.cigar = "10M"; s.mtid = 0; s.mpos = 100; }));
        Read* a2 = rs.add(spec([&](ReadSpec& s) { s.name = "p2"; s.flag = 0x41 | 0x20; s.pos = 100; s.cigar = "10M"; s.mtid = 0; s.mpos = mpos; }));
        Read* b2 = rs.add(spec([&](ReadSpec& s) { s.name = "p2"; s.flag = 0x81 | 0x10; s.pos = mpos; s.cigar = "10M"; s.mtid = 0; s.mpos = 100; }));
        Out out;
        ConsensusCounts stats;
        std::vector<ConsensusTrace> traces;
        // Each inner pair is one template, first mate before second.
        EXPECT_EQ(caller.callOverlap("c", kNoWindow, {{a1, b1}, {a2, b2}}, c.mode, out.q, stats, &traces), c.records)
            << c.mode << c.overlap << c.skip;
        EXPECT_EQ(out.q.size(), size_t(c.records));
        // One trace per consensus record: one for a merged family, otherwise one for each mate.
        EXPECT_EQ(traces.size(), c.mode > 0 && !c.skip ? 1u : (c.mode < 0 && c.overlap && !c.skip ? 1u : 2u));
        if (c.records == 1) {
            EXPECT_EQ(out.q[0]->flag & 0x40, 0x40); // merged: the first mate is the template
        }
    }
    // Later tests would otherwise run with the last case's value. The loop uses EXPECT and not
    // ASSERT, so a failed check cannot skip this line.
    consensusSwitches().skipOverlap = false;
}

// No reads means no template to copy from: the call returns 0 and leaves the queue alone.
TEST(UMIConsensusCaller, EmptyFamilyAppendsNothing)
{
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    Out out;
    ConsensusCounts stats;
    EXPECT_EQ(caller.call("c", kNoWindow, {}, nullptr, out.q, stats, nullptr), 0);
    EXPECT_TRUE(out.q.empty());
}

// The caller reuses its work buffers, and this test fixes that they stop growing once the largest
// family has been seen. The three families take different paths, because a buffer used on just one
// of them could otherwise grow unnoticed.
TEST(UMIConsensusCaller, WorkspaceStopsGrowingAfterWarmUp)
{
    const UMIParam p = settings(2);
    IndelModel im(p);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    ReadSet rs;
    // Different CIGARs and a leading clip send this family through the realigning consensus.
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "3S20M"; s.bases = "TTTACGTACGTACGTACGTACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "20M"; s.bases = "ACGTACGTACGTACGTACGT"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 100; s.cigar = "20M"; s.bases = "ACGTACGTACGTACGTACGA"; }));
    // Overlapping reverse mates, one with an insertion: pair observations,
    // indel columns and the end-coordinate observation.
    ReadSet mates;
    // 6M1I6M covers 100 to 111 and its mate 104 to 113, so they share 104 to 111. The insertion
    // after 105 lies within that stretch.
    mates.add(spec([&](ReadSpec& s) { s.name = "m"; s.flag = 0x51; s.pos = 100; s.cigar = "6M1I6M"; s.bases = "ACGTACTGTACGT"; }));
    mates.add(spec([&](ReadSpec& s) { s.name = "m"; s.flag = 0xb1; s.pos = 104; s.cigar = "10M"; s.bases = "ACGTACGTAC"; }));
    // Three reads of one alignment: the plain consensus.
    ReadSet plain;
    for (const char* n : {"x", "y", "z"})
        plain.add(spec([&](ReadSpec& s) { s.name = n; s.pos = 100; s.cigar = "16M"; s.bases = "ACGTACGTACGTACGT"; }));
    Out out;
    ConsensusCounts stats;
    auto round = [&] {
        for (const ReadSet* family : {&rs, &mates, &plain})
            caller.call("w", kNoWindow, family->list, nullptr, out.q, stats, nullptr);
    };
    for (int i = 0; i < 2; ++i) round();
    // The counter is read through a static function, without a caller object, so the test compares
    // it with its own value after the warm-up and not with zero.
    const int64_t warm = UMIConsensusCaller::workspaceGrowths();
    for (int i = 0; i < 20; ++i) round();
    EXPECT_EQ(UMIConsensusCaller::workspaceGrowths(), warm);
    // 22 rounds of three families with one record each. This also shows that no call failed, since
    // round() ignores the return values.
    EXPECT_EQ(out.q.size(), 66u);
}

// Both reads say AC, but the prior rows put 0.9 on G in the first column and on C in the second.
// The result GC can only come from the priors.
TEST(UMIConsensusCaller, PriorsDriveTheRealigningConsensus)
{
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    ReadSet rs;
    rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "2M"; s.bases = "AC"; }));
    rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "2M"; s.bases = "AC"; }));
    ConsensusTrace t1, t2;
    t1.basePosteriors = {0.1, 0.1, 0.9, 0.1, 0.1, 0.9, 0.1, 0.1};
    t2.basePosteriors = t1.basePosteriors;
    const std::vector<const ConsensusTrace*> priors = {&t1, &t2};
    Out out;
    ConsensusCounts stats;
    ASSERT_EQ(caller.call("c", kNoWindow, rs.list, &priors, out.q, stats, nullptr), 1);
    EXPECT_EQ(bases(out.q[0]), "GC");
}

// The texts are compared in full, so a change in the wording or order of the diagnostic output
// fails here.
TEST(UMIConsensusCaller, DiagnosticTraces)
{
    UMIParam p = settings(2);
    p.debug = 101;
    IndelModel im(p, 1e-3);
    UMIConsensusCaller caller(p, nullptr, &im.model);
    {
        ReadSet rs;
        rs.add(spec([&](ReadSpec& s) { s.name = "a"; s.pos = 100; s.cigar = "2S4M"; s.bases = "GGACGT"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "b"; s.pos = 100; s.cigar = "2S4M"; s.bases = "GGACGT"; }));
        rs.add(spec([&](ReadSpec& s) { s.name = "c"; s.pos = 100; s.cigar = "4M"; s.bases = "ACGT"; }));
        Out out;
        ConsensusCounts stats;
        // Prints the consensus name and CIGAR, a line that numbers the columns, then the BI and
        // the BD string. The two clipped columns come first, as in the CIGAR 2S4M.
        consensusSwitches().debugBibd = true;
        testing::internal::CaptureStderr();
        caller.call("fam", kNoWindow, rs.list, nullptr, out.q, stats, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        // Switched off before the comparison, so the setting does not leak into the next block or
        // a later test.
        consensusSwitches().debugBibd = false;
        // Clipped columns carry no indel evidence: the model's one-base rate
        // (30); three agreeing reads make an indel far less likely (90).
        EXPECT_EQ(err, "output fam 2S4M\n012345\n??{{{{\n??{{{{\n");
    }
    {
        ReadSet rs;
        Read* a = rs.add(spec([&](ReadSpec& s) { s.name = "p"; s.flag = 0x61; s.pos = 100; s.cigar = "4M"; s.mtid = 0; s.mpos = 300; }));
        Read* b = rs.add(spec([&](ReadSpec& s) { s.name = "p"; s.flag = 0x91; s.pos = 300; s.cigar = "4M"; s.mtid = 0; s.mpos = 100; }));
        Out out;
        ConsensusCounts stats;
        testing::internal::CaptureStderr();
        // Mode 0 keeps the mates apart, hence two records. With debugBibd off again, the output is
        // one tab-separated line with the name and then position and CIGAR of each mate.
        EXPECT_EQ(caller.callOverlap("pair", kNoWindow, {{a, b}}, 0, out.q, stats, nullptr), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "+pair\t100\t4M\t300\t4M\n");
    }
}

// ---- soft clips ---------------------------------------------------------

struct ClipCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> reads; // (cigar, bases)
    // The consensus is given and not computed from the reads, so it can disagree with them on
    // purpose. expected holds its bases after the step.
    std::string consensusCigar, consensusBases, expected;
};

// The step works on a finished consensus and may rewrite its clipped bases only. If half of the
// reads have the longest clip, the given bases stay, even CCCC where the reads say GGTT. With two
// of five they are replaced.
TEST(UMIConsensusCaller, SoftClipConsensus)
{
    const std::string body = "ACGTACGTAC";
    // In the leading cases the 9S clips are the last nine bases of the 12S ones, since clips line
    // up at the edge of the aligned part. Index 6 of the long clip is index 3 of the short one, so
    // all five reads vote on the base in question: C against the given A in the third case, N in
    // the fourth.
    const ClipCase cases[] = {
        {"no clips", {{"10M", body}, {"10M", body}}, "10M", body, body},
        {"trailing: half agree, skipped",
         {{"10M4S", body + "GGTT"}, {"10M4S", body + "GGTT"}, {"10M2S", body + "GG"}, {"10M3S", body + "GGT"}},
         "10M4S",
         body + "CCCC",
         body + "CCCC"},
        {"leading: two of five agree, replaced",
         {{"12S10M", "GATTACCGATCC" + body},
          {"12S10M", "GATTACCGATCC" + body},
          {"9S10M", "TACCGATCC" + body},
          {"9S10M", "TACCGATCC" + body},
          {"9S10M", "TACCGATCC" + body}},
         "12S10M",
         "GATTACAGATCC" + body,
         "GATTACCGATCC" + body},
        {"a clip consensus with N changes nothing",
         {{"12S10M", "GATTACNGATCC" + body},
          {"12S10M", "GATTACNGATCC" + body},
          {"9S10M", "TACNGATCC" + body},
          {"9S10M", "TACNGATCC" + body},
          {"9S10M", "TACNGATCC" + body}},
         "12S10M",
         "GATTACAGATCC" + body,
         "GATTACAGATCC" + body},
    };
    UMIParam p = settings(2);
    // Only the soft-clip step is under test, so it is called directly below and not through
    // call().
    p.softclip_consensus_mode = 1;
    UMIConsensusCaller caller(p, nullptr, nullptr);
    for (const ClipCase& c : cases) {
        ReadSet rs;
        int i = 0;
        for (const auto& [cigar, b] : c.reads)
            rs.add(spec([&](ReadSpec& s) { s.name = 'r' + std::to_string(i++); s.pos = 100; s.cigar = cigar; s.bases = b; }));
        Out out;
        // Out owns this record too and frees whatever the queue holds in the end, so the test
        // keeps no pointer to it.
        out.q.push_back(umitest::makeRecord(spec([&](ReadSpec& s) { s.name = "cons"; s.pos = 100; s.cigar = c.consensusCigar; s.bases = c.consensusBases; })));
        ConsensusCounts stats;
        EXPECT_EQ(caller.consensusSoftClips("cons", kNoWindow, rs.list, out.q, stats), 1);
        // The record is updated in the queue and not added as a second one.
        ASSERT_EQ(out.q.size(), 1u) << c.name;
        EXPECT_EQ(bases(out.q[0]), c.expected) << c.name;
        // Replacing clipped bases must not change the alignment, so the CIGAR is the given one in
        // all four cases.
        EXPECT_EQ(bam_cigar_string(out.q[0]), c.consensusCigar) << c.name;
    }
}

} // namespace
