// The evidence of a UMI family per composite column: overlapping mates as
// pair observations or as two reads, quality thresholds, bases that are
// not evidence, the signed indel lengths against the composite, and the
// hand-over to the per-site counts in training.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "algo/umi/model/UmiAlleleCount.h"
#include "algo/umi/model/UmiFamilyEvidence.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

// Changes the record in place. p counts from the first base stored in the read, not from the
// window, and the call has to come before the evidence is gathered.
void setQual(Read* r, int32_t p, uint8_t q) { bam_qual(&static_cast<BAMRead*>(r)->bam)[p] = q; }

const SimpleBaseErrorModelWithLookupTable& baseModel()
{
    static const auto* m = [] {
        // The true switches on the pair table; without it lookup() returns null and the tests
        // below could not compare pair rows.
        auto* x = new SimpleBaseErrorModelWithLookupTable();
        x->init(0, true, 1e-3);
        return x;
    }();
    return *m;
}

// Both vectors hold four entries per column, so base b of column c is at c * 4 + b.
struct BaseRun {
    std::vector<double> lik;
    std::vector<int32_t> counts;
};

BaseRun runBase(const std::vector<Read*>& reads, int64_t ws, int64_t we, const std::vector<uint32_t>& cigar, int32_t n,
                std::vector<uint8_t> raw = {}, bool training = true, int32_t minQual = 10)
{
    // One operation code per reference position of the window. Zero is an aligned match, so an
    // empty argument means a window without clips or deletions.
    if (raw.empty()) raw.assign(size_t(we - ws), 0);
    ModelContext ctx(&baseModel());
    ctx.columnEnd = n;
    // Likelihoods start at 1 and counts at 0, so a column without evidence can be told from one
    // that received some.
    BaseRun out{std::vector<double>(size_t(n) * 4, 1.0), std::vector<int32_t>(size_t(n) * 4, 0)};
    ReadClips clips(reads.size());
    // Clips are matched to reads by index, so this vector has to be filled in the order of reads
    // before the call.
    for (size_t i = 0; i < reads.size(); ++i) reads[i]->getSoftClips(clips[i].first, clips[i].second);
    calcBaseConsensus(&ctx, minQual, reads, nullptr, clips, ws, we, n, raw, cigar, out.lik.data(), out.counts.data(),
                      nullptr, training);
    return out;
}

int32_t colCount(const BaseRun& r, int32_t c)
{
    // An observation that was rejected adds to none of the four bases, so the sum is the number of
    // accepted ones.
    return r.counts[size_t(c) * 4] + r.counts[size_t(c) * 4 + 1] + r.counts[size_t(c) * 4 + 2] + r.counts[size_t(c) * 4 + 3];
}

// The evidence code keeps its settings between calls, so a change to the environment takes effect
// only after the reload. The guard stores the name as a pointer, which must outlive it; a literal
// does.
struct EnvGuard {
    const char* name;
    EnvGuard(const char* n, const char* v) : name(n)
    {
        setenv(n, v, 1);
        reloadEvidenceEnvironment();
    }
    ~EnvGuard()
    {
        // Removes the variable instead of restoring an earlier value, then reloads so that the
        // next test sees the default again.
        unsetenv(name);
        reloadEvidenceEnvironment();
    }
};

// Mates p/1 (100..105) and p/2 (104..109) over the window 100..110.
ReadSet overlappingMates()
{
    ReadSet set;
    ReadSpec a;
    a.name = "p";
    // 0x1 marks a paired read and 0x40 the first mate. The other mate below has 0x80 for second
    // and 0x10 for the reverse strand.
    a.flag = 0x1 | 0x40;
    a.pos = 100;
    a.cigar = "6M";
    a.bases = "ACGTAC";
    set.add(a);
    ReadSpec b = a;
    b.flag = 0x1 | 0x80 | 0x10;
    b.pos = 104;
    b.bases = "ACGTAC";
    set.add(b);
    // Base 0 of the second mate lies at 104, which is column 4, and base 5 at 109, column 9.
    setQual(set.list[1], 0, 5); // column 4: below the minimum in a single
    setQual(set.list[1], 5, 5); // column 9: a single of quality 5
    return set;
}

TEST(UmiFamilyEvidence, OverlappingMatesArePairsUnlessCalcOverlapIsZero)
{
    // BAM packs a CIGAR operation as length << 4 | code, so this is 10M.
    const std::vector<uint32_t> cigar = {10u << 4};
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired ? "pairs" : "calc_overlap=0");
        // Declared outside the if so that the setting lasts through the whole iteration and is
        // undone at its end.
        std::unique_ptr<EnvGuard> env;
        if (!paired) env = std::make_unique<EnvGuard>("calc_overlap", "0");
        ReadSet set = overlappingMates();
        const BaseRun r = runBase(set.list, 100, 110, cigar, 10);
        // Column 4 has q30 and q5: as a pair both count, while as two reads the q5 base is below
        // the minimum of 10 and drops out. Column 9 has just a q5 base, so it stays empty in both
        // modes.
        const int32_t expected[10] = {1, 1, 1, 1, paired ? 2 : 1, 2, 1, 1, 1, 0};
        for (int32_t c = 0; c < 10; ++c) EXPECT_EQ(colCount(r, c), expected[c]) << c;
        // Column 4: A (q30) and A (q5).
        const double* got = &r.lik[16];
        // Index 16 is column 4 times four bases. The pair row uses the weak q5 mate too, and the
        // single row has the q30 base alone.
        const double* pair = baseModel().lookup(0, 30, 0, 5);
        const double* one = baseModel().obsProbs(0, 30);
        for (int t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(got[t], paired ? pair[t] : one[t]) << t;
        // Column 5: C (q30) twice.
        const double* pair5 = baseModel().lookup(1, 30, 1, 30);
        const double* one5 = baseModel().obsProbs(1, 30);
        // As two reads the mates count as independent observations, so their rows multiply; the
        // pair row comes from the table instead.
        for (int t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(r.lik[20 + t], paired ? pair5[t] : one5[t] * one5[t]) << t;
    }
}

TEST(UmiFamilyEvidence, BasesThatAreNotEvidence)
{
    const std::vector<uint32_t> cigar = {10u << 4};
    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        std::vector<int32_t> counts; // per column
    };
    ReadSpec plain;
    plain.pos = 100;
    plain.cigar = "10M";
    ReadSpec withN = plain;
    withN.bases = "AANAAAAAAA"; // lower case is stored as upper case in a record
    ReadSpec mateA = plain;
    mateA.name = "m";
    ReadSpec mateB = mateA;
    ReadSpec lone = plain;
    // Two reads named m form a pair, and z has no partner. The expected count of 2 instead of 3
    // shows that the unpaired read is left out of a family that has pairs.
    lone.name = "z";
    const Case cases[] = {
        {"N", {withN}, {1, 1, 0, 1, 1, 1, 1, 1, 1, 1}},
        {"odd read of a pair family", {mateA, mateB, lone}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        ReadSet set;
        for (const auto& s : c.reads) set.add(s);
        const BaseRun r = runBase(set.list, 100, 110, cigar, 10);
        for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(colCount(r, k), c.counts[size_t(k)]) << c.name << " " << k;
    }
}

TEST(UmiFamilyEvidence, SoftClippedBasesOnlyOutsideTraining)
{
    // Composite: 2 clipped positions then 8 aligned; the read clips 2.
    const std::vector<uint32_t> cigar = {2u << 4 | 4, 8u << 4};
    // Code 4 is a soft clip. The composite clips window positions 100 and 101, the same two that
    // the read's 2S covers in front of its start at 102.
    std::vector<uint8_t> raw = {4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    ReadSpec s;
    s.pos = 102;
    s.cigar = "2S8M";
    ReadSet set;
    set.add(s);
    // The last argument is the training flag. The clipped base in column 0 counts when it is
    // false, while the aligned column 2 counts without depending on the clip.
    EXPECT_EQ(colCount(runBase(set.list, 100, 110, cigar, 10, raw, true), 0), 0);
    EXPECT_EQ(colCount(runBase(set.list, 100, 110, cigar, 10, raw, false), 0), 1);
    EXPECT_EQ(colCount(runBase(set.list, 100, 110, cigar, 10, raw, false), 2), 1);
}

// ---- indels ----

const IndelErrorModel& indelModel()
{
    static const auto* m = [] {
        auto* x = new IndelErrorModel();
        const double first[2] = {1e-4, 0.25}, second[2] = {1e-4, 0.25};
        // Maximum length 3, with first factor 1e-4 and extension 0.25 in both directions, and no
        // weights.
        x->init(first, second, 3, nullptr);
        return x;
    }();
    return *m;
}

// Column -> observed signed length of each read, from the counts.
std::vector<std::vector<int32_t>> runIndel(const std::vector<Read*>& reads, int64_t ws, int64_t we,
                                           const std::vector<uint32_t>& cigar, int32_t n, std::vector<uint8_t> raw,
                                           LengthHistogram* ins = nullptr, LengthHistogram* del = nullptr)
{
    ModelContext ctx(&indelModel());
    ctx.columnEnd = n;
    const int32_t dim = indelModel().dim, L = indelModel().maxLength();
    std::vector<double> lik(size_t(n + 1) * size_t(dim), 1.0);
    // There is one row more than there are columns: the observations of column k are read from row
    // k + 1.
    std::vector<int32_t> counts(size_t(n + 1) * size_t(dim), 0);
    ReadClips clips(reads.size());
    calcIndelConsensus(&ctx, reads, nullptr, clips, ws, we, n, raw, cigar, lik.data(), counts.data(), nullptr, ins, del,
                       nullptr, nullptr, true);
    std::vector<std::vector<int32_t>> out{size_t(n)};
    // Turns counts back into lengths. State s stands for length s - L, and a count of 2 lists that
    // length twice.
    for (int32_t k = 0; k < n; ++k)
        for (int32_t s = 0; s < dim; ++s)
            for (int32_t x = 0; x < counts[size_t(k + 1) * size_t(dim) + size_t(s)]; ++x) out[size_t(k)].push_back(s - L);
    return out;
}

TEST(UmiFamilyEvidence, IndelLengthsAgainstTheComposite)
{
    using Cols = std::vector<std::vector<int32_t>>;
    struct Case {
        const char* name;
        std::vector<uint32_t> composite;
        int64_t winEnd;
        int32_t n;
        const char* cigar;
        // Columns not named here are not checked, whereas an empty list demands that the column
        // has no observation.
        std::vector<std::pair<int32_t, std::vector<int32_t>>> expect; // column -> lengths
    };
    // Columns 5 and 6 are the inserted bases, so twelve columns cover ten reference positions. In
    // del2 it is the reverse: ten columns over twelve positions, with column 5 the first one after
    // the deletion.
    const std::vector<uint32_t> ins2 = {5u << 4, 2u << 4 | 1, 5u << 4};
    const std::vector<uint32_t> del2 = {5u << 4, 2u << 4 | 2, 5u << 4};
    // Lengths are relative to the composite. A read with 1 of the 2 inserted bases fills column 5
    // and shows -1 at column 6. A read without the insertion shows -2 once, at column 5, and
    // nothing at 6 and 7. A read that lacks the composite's deletion has two bases more, so it
    // shows +2 at column 5.
    const Case cases[] = {
        {"insertion spelled one base short", ins2, 110, 12, "5M1I5M", {{4, {0}}, {5, {0}}, {6, {-1}}, {7, {0}}}},
        {"insertion spelled in full", ins2, 110, 12, "5M2I5M", {{5, {0}}, {6, {0}}, {7, {0}}}},
        {"insertion missing", ins2, 110, 12, "10M", {{5, {-2}}, {6, {}}, {7, {}}, {8, {0}}}},
        {"deletion matching the composite", del2, 112, 10, "5M2D5M", {{4, {0}}, {5, {0}}, {6, {0}}}},
        {"deletion absent from the read", del2, 112, 10, "12M", {{5, {2}}, {6, {0}}}},
        {"deletion one shorter", del2, 112, 10, "5M1D6M", {{5, {1}}}},
    };
    for (const auto& c : cases) {
        ReadSet set;
        ReadSpec s;
        s.pos = 100;
        s.cigar = c.cigar;
        set.add(s);
        std::vector<uint8_t> raw(size_t(c.winEnd - 100), 0);
        // raw follows reference positions, not columns, so the deletion marks offsets 5 and 6 with
        // code 2 although no column stands for them.
        if (c.composite[1] == (2u << 4 | 2)) raw[5] = raw[6] = 2;
        const Cols got = runIndel(set.list, 100, c.winEnd, c.composite, c.n, raw);
        for (const auto& [col, lengths] : c.expect) EXPECT_EQ(got[size_t(col)], lengths) << c.name << " column " << col;
    }
}

TEST(UmiFamilyEvidence, IndelHistogramsAndClippedColumns)
{
    const std::vector<uint32_t> ins2 = {5u << 4, 2u << 4 | 1, 5u << 4};
    ReadSet set;
    ReadSpec s;
    s.pos = 100;
    s.cigar = "5M1I5M";
    set.add(s);
    s.cigar = "10M";
    set.add(s);
    LengthHistogram ins, del;
    runIndel(set.list, 100, 110, ins2, 12, std::vector<uint8_t>(10, 0), &ins, &del);
    EXPECT_TRUE(ins.empty());
    // The first read is one base short of the composite and the second two, giving one entry each.
    // The 1I of the first read is no insertion here, because the composite has a longer one.
    EXPECT_EQ(del, (LengthHistogram{{1, 1}, {2, 1}}));

    // A column whose composite code is a soft clip is not indel evidence.
    ReadSet one;
    s.cigar = "10M";
    one.add(s);
    std::vector<uint8_t> raw(10, 0);
    // The composite CIGAR still says 10M, so it is this per-position code that excludes column 3.
    raw[3] = 4;
    const auto got = runIndel(one.list, 100, 110, {10u << 4}, 10, raw);
    EXPECT_TRUE(got[3].empty());
    EXPECT_EQ(got[2], std::vector<int32_t>{0});
}

TEST(UmiFamilyEvidence, TrainingHandsFamiliesToTheSites)
{
    // Three unpaired reads, one with C at 102: a family of 3 with one read
    // away from the major base A.
    ReadSet set;
    ReadSpec s;
    s.pos = 100;
    s.cigar = "5M";
    for (const char* name : {"a", "b", "c"}) {
        s.name = name;
        // Read c comes last, so the changed bases do not carry over to another read.
        if (name[0] == 'c') s.bases = "AACAA";
        set.add(s);
    }
    LocusAlleleCount sites({{0, 100, 105}});
    // Major base 0 and major indel bin 2. Preparation has to come first, because a site without it
    // collects totals but no family cells.
    prepareAlleleSite(*sites.find(0, 102), 0, 2);
    ModelContext ctx(&baseModel());
    ctx.columnEnd = 5;
    std::vector<int32_t> counts(20, 0);
    ReadClips clips(3);
    calcBaseConsensus(&ctx, 10, set.list, nullptr, clips, 100, 105, 5, std::vector<uint8_t>(5, 0), {5u << 4}, nullptr,
                      counts.data(), &sites, true);
    const AlleleCount& site = *sites.find(0, 102);
    EXPECT_EQ(site.base.depth, 3);
    // Cell for a family of 3 with 1 read off the major base. One family was handed over, so its
    // count is 1.
    EXPECT_EQ(site.base.cells[size_t(familyCell(3, 1))].count, 1);
    EXPECT_EQ(site.base.sum, 180);
    EXPECT_EQ(sites.find(0, 101)->base.depth, 3); // unprepared: totals only
    EXPECT_TRUE(sites.find(0, 101)->base.cells.empty());
}

TEST(UmiFamilyEvidence, ByReadPositionCountsEveryReadBase)
{
    ReadSet set;
    ReadSpec s;
    s.pos = 100;
    s.cigar = "2S4M";
    s.bases = "ACGTAC";
    set.add(s);
    s.bases = "ACGTAN";
    set.add(s);
    ModelContext ctx(&baseModel());
    ctx.columnEnd = 6;
    std::vector<double> lik(24, 1.0);
    std::vector<int32_t> counts(24, 0);
    calcBaseConsensusByReadPos(&ctx, 10, set.list, lik.data(), counts.data(), nullptr);
    // Columns are offsets in the read here, so the two soft-clipped bases count like the rest,
    // even though the training flag plays no part.
    EXPECT_EQ(counts[0 * 4 + 0], 2);
    EXPECT_EQ(counts[3 * 4 + 3], 2);
    // The second read ends in N, so the last column has one observation of C.
    EXPECT_EQ(counts[5 * 4 + 1], 1);
    // Both reads have G at offset 2, so starting from 1 the likelihood is the square of the single
    // row. Entry 8 is column 2 times four bases.
    const double* one = baseModel().obsProbs(2, 30);
    for (int t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(lik[8 + size_t(t)], one[t] * one[t]);
}

} // namespace
