// The pieces of the read metrics on hand-built reads: the histogram median,
// the adapter list and its k-mers, the first line of a metric file, the
// chimera and mismatch rules of the alignment summary, the quality table's
// bounds, merges, and the frame's reference read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "TestUtil.h"
#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/BaseMetrics.h"
#include "algo/metrics/QualityMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// One read in plain values, turned into a BAM record by Reads::make. The tests fill it
// positionally inside braces, so the order of the constructor's parameters is part of every table
// below; a new parameter belongs at the end, with a default. The cigar is a bare pointer and must
// outlive the Spec, which string literals do.
struct Spec {
    Spec(int flag, int pos, const char* cigar, std::string seq, int mapq = 60, int mpos = -1, int isize = 0,
         int mtid = 0, std::string tags = "", int mqValue = 60, int qual = 30)
        : flag(flag), pos(pos), cigar(cigar), seq(std::move(seq)), mapq(mapq), mpos(mpos), isize(isize), mtid(mtid),
          tags(std::move(tags)), mqValue(mqValue), qual(qual)
    {
    }
    int flag;
    int pos;
    const char* cigar;
    std::string seq;
    int mapq;
    int mpos;
    int isize;
    int mtid;
    std::string tags; // may hold "MQ" (valued mqValue) and "SA"
    int mqValue;
    int qual; // every base; -1 for none stored (255 each)
};

// Factory and owner of the reads in a test. The pointers from make stay valid while this object
// lives: when the vector grows it moves the unique_ptrs, not the reads they point to.
class Reads {
public:
    Read* make(const Spec& s)
    {
        std::vector<uint32_t> ops;
        int n = 0;
        // Turns the cigar text into packed operations. Digits gather in n until a letter closes
        // the operation: for "10M" n goes 1, 10, then M stores length 10 and sets n back to 0. An
        // empty text gives no operations.
        for (const char* c = s.cigar; *c; ++c) {
            if (*c >= '0' && *c <= '9') {
                n = n * 10 + (*c - '0');
                continue;
            }
            // The operation code is the letter's index in BAM_CIGAR_LETTERS, so a Spec may use
            // only letters from that list.
            ops.push_back(bam_cigar_gen(uint32_t(n), uint32_t(std::strchr(BAM_CIGAR_LETTERS, *c) - BAM_CIGAR_LETTERS)));
            n = 0;
        }
        // With qual -1 the string is filled with 0 only to have valid contents; the build call
        // below then gets a null pointer in its place.
        const std::string quals(s.seq.size(), char(s.qual < 0 ? 0 : s.qual));
        bam1_t b{};
        // Only an unmapped read without a cigar gets contig -1. The others lie on contig 0, so an
        // mtid of 1 in a Spec means a mate on a different contig.
        bam_build(&b, "rd", 2, s.flag, (s.flag & 0x4) && ops.empty() ? -1 : 0, s.pos, s.pos + 1, s.mapq,
                  int(ops.size()), ops.data(), s.mtid, s.mpos, s.isize, int(s.seq.size()), s.seq.data(),
                  s.qual < 0 ? nullptr : quals.data(), 0, nullptr);
        // Both tests search for a substring, so one tags string can ask for either tag or for
        // both.
        if (s.tags.find("MQ") != std::string::npos) {
            const int32_t v = s.mqValue;
            bam_append_tag(&b, "MQ", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
        }
        if (s.tags.find("SA") != std::string::npos) {
            // The size of the array counts the closing NUL, which a Z tag needs as its end mark.
            const char sa[] = "c2,10,+,10M,60,0;";
            bam_append_tag(&b, "SA", 'Z', int(sizeof sa), reinterpret_cast<const uint8_t*>(sa));
        }
        // The end depends on the cigar, so it is set after the record is built. "10M" at 10 ends
        // at 20, one past its last base; without operations the read takes up one position.
        b.end = ops.empty() ? s.pos + 1 : bam_calc_end(&b, bam_cigar(&b));
        reads_.push_back(std::make_unique<BAMRead>(&b, &rg_, 0));
        // The record's buffer is released once the BAMRead has been made from it, so b must not be
        // read after this.
        std::free(b.data);
        return reads_.back().get();
    }

private:
    // One read group shared by address among the reads. It is declared before reads_ and so is
    // destroyed after them.
    ReadGroup rg_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

TEST(MetricsMedian, FollowsTheRuleForEvenAndOddCounts)
{
    // The index in counts is the key and the value is how often it occurs. In {0, 4, 1, 0, 5} the
    // running totals are 4 at key 1, 5 at key 2 and 10 at key 4, so entries 5 and 6 have keys 2
    // and 4 and the median is 3. Exact comparison works because wholes and halves have exact
    // binary forms.
    const struct {
        std::vector<int64_t> counts;
        double median;
    } cases[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{0, 0, 1}, 2},       // one entry: its key
        {{3}, 0},
        {{1, 0, 1}, 1},       // even: mean of the two middle keys
        {{1, 1, 1}, 1},       // odd: the middle key
        {{2, 0, 0, 2}, 1.5},
        {{0, 5, 1, 0, 4}, 1.5}, // 10 entries: keys 1 and 2
        {{0, 4, 1, 0, 5}, 3},   // 10 entries: keys 2 and 4
    };
    for (const auto& c : cases) EXPECT_EQ(histogramMedian(c.counts, c.counts.size()), c.median);
}

TEST(MetricsAdapters, SplitKeepsEmptyPieces)
{
    // The number of pieces is the number of commas plus one, except that an empty text gives no
    // piece at all. A trailing comma therefore adds an empty piece.
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"A", {"A"}},
        {"A,B", {"A", "B"}},
        {"A,,B", {"A", "", "B"}},
        {"A,", {"A", ""}},
        {",", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(AlignmentStat::splitAdapters(c.text), c.pieces) << c.text;
}

TEST(MetricsAdapters, KmersAndTheOneMismatchTest)
{
    const std::string adapter = "AGATCGGAAGAGCTCGTATG"; // 20 bases: 5 windows, and their reverse complements
    AlignmentSummaryMetricBuilder b({adapter, "ACGTACGTACGTACG", "NNACGTACGTACGTACGT"}, true, 100000, false);
    // The 15-base adapter gives nothing. Of the last, the window at 0 has
    // two N and is skipped; the one at 1 has one N and gives itself and its
    // reverse complement; the one at 2 is its own reverse complement.
    EXPECT_EQ(b.adapterKmers.size(), 5u * 2 + 3);

    // The adapter's third window. It matches at full length, while 15 of its bases are too few to
    // match.
    std::string read = adapter.substr(2, 16);
    EXPECT_TRUE(b.isAdapter(read.data(), 16));
    EXPECT_FALSE(b.isAdapter(read.data(), 15));
    // The conditional picks a base that differs whatever stood there. After this change there is
    // one mismatch, which is accepted; the next change makes two, which is not.
    read[7] = read[7] == 'A' ? 'C' : 'A';
    EXPECT_TRUE(b.isAdapter(read.data(), 16));
    read[0] = read[0] == 'A' ? 'C' : 'A';
    EXPECT_FALSE(b.isAdapter(read.data(), 16));
    // Reverse complement of the first window.
    std::string revcomp(16, 'N');
    // Base i goes to place 15 - i as its complement. The last branch stands for G, so the adapter
    // may hold only A, C, G and T.
    for (int i = 0; i < 16; ++i) {
        const char c = adapter[size_t(i)];
        revcomp[size_t(15 - i)] = c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : 'C';
    }
    EXPECT_TRUE(b.isAdapter(revcomp.data(), 16));

    // Lower-case adapters never match upper-case bases.
    std::string lower = adapter;
    // This shift is right only for upper-case letters. Afterwards all 16 bases of a window differ,
    // far beyond the one mismatch allowed.
    for (char& c : lower) c = char(c - 'A' + 'a');
    AlignmentSummaryMetricBuilder lc({lower}, true, 100000, false);
    EXPECT_FALSE(lc.isAdapter(adapter.data(), 16));
}

TEST(MetricsFirstLine, EmptyArgumentsQuotedOnlyWhenAsked)
{
    // Writable arrays, because argv holds char* and string literals cannot be bound to that.
    char name[] = "AlignmentStat", empty[] = "", out[] = "out.txt";
    char* argv[] = {name, empty, out};
    EXPECT_EQ(ReadMetricsAlgo::composeFirstLine("driver -t 2", 3, argv, true),
              "#PelorathCommandLine: driver -t 2 --algo AlignmentStat '' out.txt");
    char qd[] = "QualDistribution";
    argv[0] = qd;
    // Without quoting, the empty argument leaves nothing but its separators, hence two spaces
    // before out.txt. With quoting it shows as a pair of single quotes.
    EXPECT_EQ(ReadMetricsAlgo::composeFirstLine("driver -t 2", 3, argv, false),
              "#PelorathCommandLine: driver -t 2 --algo QualDistribution  out.txt");
}

class AlignmentSummaryTest : public testing::Test {
protected:
    // Reference bases from position 0.
    std::string ref = std::string(40, 'A') + "CCCCCCCCCC" + std::string(10, 'N') + std::string(40, 'G');
    // The 100000 is the largest insert size that does not make a pair chimeric, which the two
    // insert rows of ChimeraRules probe from both sides.
    AlignmentSummaryMetricBuilder params{{}, true, 100000, false};
    Reads reads;

    // Runs the reads through a fresh metric, with ref starting at position 0. The metric is
    // finalized once, after the last read, so callers see derived values such as meanReadLength as
    // well as the plain counters.
    std::unique_ptr<AlignmentSummaryMetric> account(const std::vector<Spec>& specs)
    {
        auto m = std::make_unique<AlignmentSummaryMetric>(params);
        for (const Spec& s : specs) m->handleRead(reads.make(s), ref, 0);
        m->finalize();
        return m;
    }
};

TEST_F(AlignmentSummaryTest, ChimeraRules)
{
    // Flag 0x61 is a forward first read with a reverse mate, 0x51 a reverse first read with a
    // forward mate, 0x41 has both forward and 0x49 has an unmapped mate. When MQ is present, both
    // it and the read's own quality must reach 20 for the read to be a candidate; without MQ a
    // paired read of quality 0 still is one. A reverse read at 10 with 10M ends at 20, so a mate
    // at 15 lies inward and one at 20 does not.
    const struct {
        const char* what;
        Spec spec;
        int candidates;
        int chimeric;
    } cases[] = {
        {"paired inward", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 200}, 1, 0},
        {"insert 100000", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 100000}, 1, 0},
        {"insert 100001", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 100001}, 1, 1},
        {"insert -100001 reverse", {0x51, 10, "10M", std::string(10, 'A'), 60, 5, -100001}, 1, 1},
        {"mate on another contig", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 0, 1}, 1, 1},
        {"same strand", {0x41, 10, "10M", std::string(10, 'A'), 60, 100, 200}, 1, 1},
        {"SA tag", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 200, 0, "SA"}, 1, 1},
        // A forward read whose negative insert size is larger than its start
        // points outward (signed comparison).
        {"forward, negative insert", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, -50}, 1, 1},
        {"forward, small negative insert", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, -5}, 1, 1},
        {"reverse, mate before end", {0x51, 10, "10M", std::string(10, 'A'), 60, 15, -20}, 1, 0},
        {"reverse, mate at end", {0x51, 10, "10M", std::string(10, 'A'), 60, 20, -20}, 1, 1},
        {"mapq 0 without MQ", {0x61, 10, "10M", std::string(10, 'A'), 0, 100, 200}, 1, 0},
        {"MQ 10", {0x61, 10, "10M", std::string(10, 'A'), 60, 100, 200, 0, "MQ", 10}, 0, 0},
        {"MQ 20, mapq 19", {0x61, 10, "10M", std::string(10, 'A'), 19, 100, 200, 0, "MQ", 20}, 0, 0},
        {"MQ 20, mapq 20", {0x61, 10, "10M", std::string(10, 'A'), 20, 100, 200, 0, "MQ", 20}, 1, 0},
        {"unpaired mapq 19 SA", {0, 10, "10M", std::string(10, 'A'), 19, -1, 0, 0, "SA"}, 0, 0},
        {"unpaired mapq 20 SA", {0, 10, "10M", std::string(10, 'A'), 20, -1, 0, 0, "SA"}, 1, 1},
        {"mate unmapped", {0x49, 10, "10M", std::string(10, 'A'), 60, 10, 0}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One read per metric, so each counter can only be 0 or 1.
        const auto m = account({c.spec});
        EXPECT_EQ(m->chimeraCandidates, c.candidates);
        EXPECT_EQ(m->chimericReads, c.chimeric);
    }
}

TEST_F(AlignmentSummaryTest, MismatchesNoCallsAndCycles)
{
    // Reverse read over 40..60: C C ... then N over N (no mismatch, bad
    // cycle), and one T over C (a mismatch on either strand).
    std::string seq = ref.substr(40, 20);
    // Over the reference C at 40. BAM stores bases in reference direction, so no complement is
    // needed for a reverse read.
    seq[0] = 'T';
    const auto mp = account({{0x10, 40, "20M", seq}});
    const AlignmentSummaryMetric& m = *mp;
    EXPECT_EQ(m.mismatches, 1);
    // The ten N over N pairs count as compared even though they are no mismatches.
    EXPECT_EQ(m.comparedBases, 20);
    // Query 0 of a reverse read of 20 is cycle 20; the N at queries 10..19
    // are cycles 10..1.
    ASSERT_GE(m.badCycles.size(), 21u);
    EXPECT_EQ(m.badCycles[20], 1);
    for (int c = 1; c <= 10; ++c) EXPECT_EQ(m.badCycles[size_t(c)], 1) << c;
    EXPECT_EQ(m.hqMismatches[1], 1);
    // Cycle 20 from the mismatch and cycles 1 to 10 from the N bases make 11.
    EXPECT_EQ(m.badCycleCount, 11); // 1 read: every marked cycle is bad

    // Bases past the reference bytes are not visited; with a reference
    // byte 0 every base mismatches.
    std::string zero(20, '\0');
    // The counters checked here move in handleRead itself, so these two metrics are read without
    // finalize.
    AlignmentSummaryMetric z(params);
    z.handleRead(reads.make({0, 0, "20M", std::string(20, 'A')}), zero, 0);
    EXPECT_EQ(z.mismatches, 20);
    AlignmentSummaryMetric shortRef(params);
    // A view of 5 reference bytes under a 20-base read: the walk stops at the end of the view and
    // 5 bases count as aligned.
    shortRef.handleRead(reads.make({0, 0, "20M", std::string(20, 'A')}), std::string_view(zero.data(), 5), 0);
    EXPECT_EQ(shortRef.pfAlignedBases, 5);
}

TEST_F(AlignmentSummaryTest, QcFailAndUnmappedReads)
{
    const auto mp = account({
        {0x200, 0, "10M", "AANAAAAAAA"},   // QC fail: total and the N's cycle only
        {0x4, 0, "", "ACGTACGTACGTACGTA"}, // PF unmapped
        {0x100, 0, "10M", std::string(10, 'A')},
    });
    const AlignmentSummaryMetric& m = *mp;
    // The secondary read (0x100) is left out entirely. The other two give 10 + 17 = 27 bases, and
    // 27 / 2 = 13.5 is the mean length below.
    EXPECT_EQ(m.totalReads, 2);
    EXPECT_EQ(m.pfReads, 1);
    EXPECT_EQ(m.totalBases, 27);
    EXPECT_EQ(m.pfReadsAligned, 0);
    EXPECT_EQ(m.pfAlignedBases, 0);
    ASSERT_GE(m.badCycles.size(), 4u);
    // The N is at query 2 of a forward read, which is cycle 3. It is marked although the read
    // failed QC.
    EXPECT_EQ(m.badCycles[3], 1);
    EXPECT_DOUBLE_EQ(m.meanReadLength, 13.5);
}

TEST_F(AlignmentSummaryTest, CategoriesMergeLikeOneObject)
{
    // Split the same reads over two wrappers and merge: the rows equal one
    // wrapper that saw them all.
    const std::vector<Spec> specs = {
        {0x63, 0, "10M", std::string(10, 'A'), 60, 30, 40}, {0x93, 30, "10M", std::string(10, 'A'), 60, 0, -40},
        {0, 40, "10M", std::string(10, 'C')},                  {0x4, 0, "", std::string(20, 'A')},
    };
    MultiCategroyReadMetric all(params), a(params), b(params);
    // Even indexes go to b and odd ones to a, so each wrapper sees one paired and one unpaired
    // read. The merge must then add counters within UNPAIRED as well as bring in a category that a
    // has not seen.
    for (size_t i = 0; i < specs.size(); ++i) {
        Read* r = reads.make(specs[i]);
        all.handleRead(r, ref, 0);
        (i % 2 ? a : b).handleRead(r, ref, 0);
    }
    // Merging comes before finalize, so that the derived values are worked out from the summed
    // counters.
    a.merge(b);
    a.finalize();
    all.finalize();
    std::vector<std::vector<std::string>> x, y;
    a.getTextOutputs(x);
    all.getTextOutputs(y);
    EXPECT_EQ(x, y);
    ASSERT_EQ(x[0].size(), 4u);
    // rfind with start 0 can match only at the beginning, so a result of 0 means the row has this
    // prefix.
    EXPECT_EQ(x[0][0].rfind("FIRST_OF_PAIR\t1\t", 0), 0u);
    EXPECT_EQ(x[0][3].rfind("UNPAIRED\t2\t", 0), 0u);
    EXPECT_EQ(all.getReadCount(), 4);
    QualityYieldMetricsBuilder qyb(false, false);
    std::unique_ptr<ReadMetrics> other(qyb.create());
    // merge casts its argument by reference, so a metric of another type throws and is not quietly
    // ignored.
    EXPECT_THROW(all.merge(*other), std::bad_cast);
}

TEST(QualityMetrics, QualitiesOutsideTheTableAreNotCounted)
{
    Reads reads;
    QualityDistributionMetricBuilder b(false, true, false, false);
    QualityDistributionMetric m(b);
    // Reads that contribute no quality still count as reads: the total below is 2, although only
    // the second read reaches the table.
    m.handleRead(reads.make({0, 0, "4M", "ACGT", 60, -1, 0, 0, "", 60, -1}), {}, 0); // 255 each
    m.handleRead(reads.make({0, 0, "4M", "ACNT", 60, -1, 0, 0, "", 60, 127}), {}, 0);
    EXPECT_EQ(m.getReadCount(), 2);
    // Three and not four, because the N base is left out. 127 is still inside the table.
    EXPECT_EQ(m.count(127), 3);
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    EXPECT_EQ(lines, (std::vector<std::vector<std::string>>{{"127\t3"}}));
}

TEST(QualityMetrics, ReverseReadCyclesAndSecondEnds)
{
    Reads reads;
    MeanQualityByCycleMetricBuilder b(false, true, false);
    MeanQualityByCycleMetric m(b);
    // The stored bases ACGT run through cycles 4 to 1. Cycles 1 and 2 average this read's 10 with
    // the other's default 30 to give 20; cycles 3 and 4 have this read alone and stay at 10.
    Spec rev{0x10, 0, "4M", "ACGT"};
    rev.qual = 10;
    m.handleRead(reads.make(rev), {}, 0);
    m.handleRead(reads.make({0x80, 0, "2M", "AC"}), {}, 0); // second-of-pair flag without paired: first block
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"1\t20.000000", "2\t20.000000", "3\t10.000000", "4\t10.000000"}));

    BaseDistributionByCycleMetricsBuilder bb(false, false);
    BaseDistributionByCycleMetrics bd(bb);
    bd.handleRead(reads.make(rev), {}, 0);
    // lines still holds the earlier result, and lines[0] must now be the new one. The rows walk
    // the stored ACGT backwards, from T in the fourth base column at cycle 1 to A in the first at
    // cycle 4.
    bd.getTextOutputs(lines);
    EXPECT_EQ(lines[0], (std::vector<std::string>{
                            "1\t1\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
                            "1\t2\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000",
                            "1\t3\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000",
                            "1\t4\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000",
                        }));
}

TEST(QualityMetrics, YieldRules)
{
    Reads reads;
    QualityYieldMetricsBuilder b(false, false);
    QualityYieldMetrics m(b);
    Spec qcFail{0x200, 0, "2M", "AC"};
    qcFail.qual = 19;
    Spec q30{0, 0, "1M", "A"};
    q30.qual = 30;
    // The QC-failed read adds to the totals but to none of the pf counters. The supplementary read
    // (0x800) adds to neither, which leaves 2 reads and 3 bases.
    m.handleRead(reads.make(qcFail), {}, 0);
    m.handleRead(reads.make(q30), {}, 0);
    m.handleRead(reads.make({0x800, 0, "1M", "A"}), {}, 0);
    m.finalize();
    EXPECT_EQ(m.totalReads, 2);
    EXPECT_EQ(m.pfReads, 1);
    EXPECT_EQ(m.totalBases, 3);
    EXPECT_EQ(m.pfBases, 1);
    EXPECT_EQ(m.q20Bases, 1);
    EXPECT_EQ(m.q30Bases, 1);
    EXPECT_EQ(m.pfQ30Bases, 1);
    EXPECT_EQ(m.readLength, 1);
    // Whole-number division of summed qualities: 68 / 20 gives 3, and 30 / 20 below gives 1.
    EXPECT_EQ(m.q20EquivalentYield, (19 + 19 + 30) / 20);
    EXPECT_EQ(m.pfQ20EquivalentYield, 30 / 20);
}

TEST(MetricsRatio, NanHasNoSign)
{
    std::string out;
    // Volatile makes the division happen at run time. Such a NaN can carry a sign bit, which
    // printf-style output may show as "-nan"; both signs must come out as plain "nan".
    const volatile double zero = 0;
    appendRatio(out, zero / zero);
    appendRatio(out, -std::nan(""));
    appendRatio(out, 0.5);
    EXPECT_EQ(out, "nannan0.500000");
}

// The frame's reference step, through an engine on a hand-made context.
class FrameAlgo : public ReadMetricsAlgo {
public:
    FrameAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
    {
        // The single factory is why the result at the end of the frame test holds exactly one
        // metric.
        addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(std::vector<std::string>{}));
    }
};

// Makes the inherited constructors and processReads public, so a test can hand over a batch and
// its range directly without running a traversal.
class FrameEngine : public ReadMetricsAlgo::Engine {
public:
    using ReadMetricsAlgo::Engine::Engine;
    using ReadMetricsAlgo::Engine::processReads;
};

TEST(MetricsFrame, ReferenceFailureIsAnErrorAndBasesPastTheEndAreZero)
{
    testutil::TempDir dir("pel_metrics");
    const std::string fa = dir.file("ref.fa");
    testutil::writeFile(fa, ">c1\nACGTACGTAC\n");
    // The index must agree with the file above: 10 bases, sequence starting at byte 4 after ">c1"
    // and its newline, 10 bases and 11 bytes per line.
    testutil::writeFile(fa + ".fai", "c1\t10\t4\t10\t11\n");
    FAHandle ref(fa.c_str());
    AlgoContext ctx;
    ctx.reference = &ref;
    char name[] = "AlignmentStat";
    char* argv[] = {name};
    FrameAlgo algo(ctx, 1, argv);
    // The engine gets its own copy of the context, so the shard changes here and further down
    // leave the context that algo was built with alone.
    AlgoContext engineCtx = ctx;
    engineCtx.shard.contig = "c1";
    engineCtx.shard.end = 10;
    FrameEngine engine(engineCtx, &algo);
    engine.begin();
    Reads reads;
    // 4 bases inside the contig and matching, 6 past its end: those mismatch.
    std::vector<Read*> batch = {reads.make({0, 6, "10M", "GTACAAAAAA"})};
    // The range is 0-based with an open end: 6 to 16 here is reported as 7-16 in the error text
    // checked below.
    engine.processReads(batch, 6, 16, 16);
    // The engine was built on engineCtx and must see this change, which makes its next reference
    // fetch ask for a contig that is not in the index.
    engineCtx.shard.contig = "c9";
    try {
        engine.processReads(batch, 6, 16, 16);
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test;
        // it does not throw, so the handler below cannot swallow it.
        FAIL() << "no error for a contig the reference lacks";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("c9:7-16"), std::string::npos) << e.what();
    }
    std::unique_ptr<Algo::Result> result(engine.done());
    auto& r = dynamic_cast<ReadMetricsAlgo::Result&>(*result);
    ASSERT_EQ(r.metrics.size(), 1u);
    const auto& cat = dynamic_cast<MultiCategroyReadMetric&>(*r.metrics[0]).category(MultiCategroyReadMetric::kUnpaired);
    // Still 1 after two calls with the same read: the failed call must throw before it counts
    // anything.
    EXPECT_EQ(cat.totalReads, 1);
    // The read's GTAC matches positions 6 to 9 of the contig; its six A bases at 10 to 15 lie over
    // zero bytes and mismatch.
    EXPECT_EQ(cat.mismatches, 6);
}

} // namespace
