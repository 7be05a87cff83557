// Count tables: layout, read-group keys, merging, the base alignment
// quality and the per-read counting, on hand-made reads against a made-up
// random reference (fixed seed) where every expected count can be worked out
// from the read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/RecalTables.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// Exercises the count tables from the bottom up: cell layout and read-group keys first, then
// merging, the alignment quality and the spreading of errors, and finally the counting that uses
// them together. QCalCountTest turns a short Spec into a BAM read, runs it through countReadRange
// against a random reference and reads single cells back. Its table is shared by the calls within
// a test and adds up, so the tests drop the cell array between cases that need fresh counts.
TEST(QCalTables, Layout)
{
    RecalTables t;
    // The numbers are 94 qualities times the slots of each: 4^2 + 1 = 17 contexts for
    // substitutions, 4^3 + 1 = 65 for insertions, and 2 * (500 + 1) = 1002 cycles. The additional
    // context slot takes bases without a context.
    EXPECT_EQ(t.contextCells(kQCalMismatch), 1598);
    EXPECT_EQ(t.contextCells(kQCalInsertion), 6110);
    EXPECT_EQ(t.cycleCells(), 94188);
    // An event's block is one read-group cell, 94 quality cells, the contexts and the cycles.
    // Insertions and deletions have blocks of the same size, hence the factor 2.
    EXPECT_EQ(t.cellsPerReadGroup(), (1 + 94 + 1598 + 94188) + 2 * (1 + 94 + 6110 + 94188));
    EXPECT_EQ(t.blockOffset(kQCalInsertion), 1 + 94 + 1598 + 94188);
    // Changing the bound resizes the cycle region and moves the blocks behind it, so offsets taken
    // before this call no longer apply.
    t.setMaxCycle(1000);
    EXPECT_EQ(t.cycleSlots(), 2002);
    EXPECT_EQ(t.cycleCells(), 94 * 2002);
    EXPECT_EQ(t.smallestCycle(), -1000);
    EXPECT_EQ(t.largestCycle(), 1000);
    EXPECT_EQ(t.cycleOffsetTable().size(), 4000u);
    // Zero, a negative bound and one past the limit are refused with an exception.
    for (int bad : {0, -1, kQCalMaxCycleLimit + 1}) EXPECT_THROW(t.setMaxCycle(bad), InvalidArgument) << bad;
}

TEST(QCalTables, ReadGroupKeys)
{
    RecalTables t;
    testing::internal::CaptureStderr();
    // A and B share a platform unit and therefore one entry; the lower-case platform name makes no
    // difference.
    const int a = t.getRGId("A", "PU1", "ILLUMINA");
    const int b = t.getRGId("B", "PU1", "illumina");
    const int c = t.getRGId("C", nullptr, "SLX");
    // PACBIO is kept apart although it names PU1: the entry is keyed by the read group's own ID
    // and doesn't join the list of PUPU1.
    const int p = t.getRGId("P", "PU1", "PACBIO");
    // Unsupported platforms still take an index, 3 and 4, but their platform is -1, which makes
    // the counting pass over them.
    const int s = t.getRGId("S", nullptr, "SOLID");
    const int u = t.getRGId("U", nullptr, "WHATEVER");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(p, 2);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(u, 4);
    EXPECT_EQ(t.keyIds["PUPU1"], (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(t.entries[2].key, "P");
    EXPECT_EQ(t.keyIds.count("P"), 0u);
    EXPECT_EQ(t.entries[3].platform, -1);
    EXPECT_EQ(t.entries[4].platform, -1);
    EXPECT_EQ(err, "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n"
                   "Warning: Unsupported platform: WHATEVER, no recalibration will be performed. \n");
    EXPECT_EQ(t.lookupRGId("B", "PU1", "ILLUMINA"), 0);
    EXPECT_EQ(t.lookupRGId("P", "PU1", "PACBIO"), 2);
    // Without a platform unit or a platform the ID alone still finds its entry, and an unknown ID
    // gives -1.
    EXPECT_EQ(t.lookupRGId("C", nullptr, nullptr), 1);
    EXPECT_EQ(t.lookupRGId("X", nullptr, "ILLUMINA"), -1);
    // Read groups sharing a key share one array.
    EXPECT_EQ(t.cellArray(a), t.cellArray(b));
}

TEST(QCalTables, Merge)
{
    RecalTables main;
    main.getRGId("A", nullptr, "ILLUMINA");
    main.getRGId("B", nullptr, "ILLUMINA");
    // A copied layout has the entries and slots but no counts, so each copy can be filled on its
    // own and merged back by index.
    auto one = main.copyLayout();
    auto two = main.copyLayout();
    ASSERT_EQ(one->cells.size(), 2u);
    EXPECT_EQ(one->entries.size(), 2u);
    one->cellArray(0)[5].observations = 3;
    one->cellArray(0)[5].errors = 7;
    two->cellArray(0)[5].observations = 4;
    two->cellArray(0)[5].errors = 1;
    // The address is taken before the merge because the merge empties the source slot.
    const QCalDataUnit* moved = one->cells[0].get();
    main.merge(*one);
    // An empty main slot takes the array over without copying.
    EXPECT_EQ(main.cells[0].get(), moved);
    EXPECT_EQ(one->cells[0], nullptr);
    // The main slot is filled by now, so this merge adds cell by cell, 3 + 4 observations and 7 +
    // 1 errors, and again leaves the source slot empty.
    main.merge(*two);
    EXPECT_EQ(main.cells[0][5].observations, 7);
    EXPECT_EQ(main.cells[0][5].errors, 8u);
    EXPECT_EQ(two->cells[0], nullptr);
    // Empty slots leave the main slot untouched.
    EXPECT_EQ(main.cells[1], nullptr);
}

TEST(QCalBaq, BandAndValues)
{
    RecalTables t;
    // The results fit a half width of 7, giving 2 * 7 + 1 = 15, widened to the length difference
    // (70 - 50 = 20) and held to the longer length (5).
    EXPECT_EQ(2 * t.baqBandWidth(50, 50) + 1, 15);
    EXPECT_EQ(t.baqBandWidth(70, 50), 20);
    EXPECT_EQ(t.baqBandWidth(5, 3), 5);
    struct Case {
        double best, sum;
        int baq;
    };
    // The value is -4.343 * ln(1 - best / sum). An exact 100 is kept while 101 becomes 99. One
    // half gives 4.343 * 0.693 = 3.01 and comes out as 4, so the fraction rounds up. A best of 1
    // or 2 leaves no positive error probability to take a logarithm of and gives 99.
    const std::vector<Case> cases = {
        {1 - std::exp(-100.0 / 4.343), 1, 100},
        {1 - std::exp(-101.0 / 4.343), 1, 99},
        {1 - std::exp(-60.0 / 4.343), 1, 60},
        {0.5, 1, 4},
        {1, 1, 99},
        {2, 1, 99},
    };
    for (const auto& c : cases) EXPECT_EQ(baqFromPosterior(c.best, c.sum), c.baq) << c.best;
}

// A linear congruential generator on unsigned numbers, whose overflow wraps by definition, so a
// seed gives the same bases on each run. The bits come from position 16 up because the lowest bits
// of such a generator repeat after a few steps.
std::string randomBases(int n, unsigned seed)
{
    std::string s(size_t(n), 'A');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

TEST(QCalBaq, PerfectAndNBases)
{
    RecalTables t;
    const std::string ref = randomBases(60, 7);
    // The query is cut from offset 3 of the reference, so base i has to align to reference offset
    // i + 3.
    std::string query = ref.substr(3, 54);
    std::vector<uint8_t> quals(query.size(), 30);
    std::vector<int32_t> state(query.size());
    std::vector<uint8_t> baq(query.size());
    for (int round = 0; round < 2; ++round) {
        if (round == 1) query[20] = 'N';
        ASSERT_EQ(t.calcBAQ(ref.data(), int(ref.size()), query.data(), int(query.size()), quals.data(),
                            state.data(), baq.data()),
                  0);
        for (size_t i = 0; i < query.size(); ++i) {
            // A state is the reference offset times 4, with the two low bits zero for an aligned
            // base: base 10 gives 13 * 4 = 52. In the second round the N at base 20 must keep its
            // place as well.
            EXPECT_EQ(state[i], int32_t((i + 3) * 4)) << round << " " << i;
            EXPECT_GE(baq[i], 30) << round << " " << i;
        }
    }
    // Qualities above 93 read as 93.
    std::vector<uint8_t> high(query.size(), 200);
    ASSERT_EQ(t.calcBAQ(ref.data(), int(ref.size()), query.data(), int(query.size()), high.data(), state.data(),
                        baq.data()),
              0);
    EXPECT_EQ(state[10], 13 * 4);
}

// A run of uncertain bases pools its markers and shares them evenly with one neighbour on each
// side, as far as the read has one. For the run 2..5 that is 4 + 2 = 6 bases with 1/6 each; a run
// at either end has one neighbour, so 2 + 1 = 3 bases get 1/3.
TEST(QCalSpread, UncertainRunsShareTheirErrors)
{
    struct Case {
        const char* what;
        std::vector<int32_t> markers;
        std::vector<uint8_t> uncertain;
        std::vector<double> expected;
    };
    const double s6 = 1.0 / 6;
    const std::vector<Case> cases = {
        {"certain bases keep their marker", {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 1}},
        {"a run of 4 and its neighbours", {0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 5, 5, 5, 5, 0, 0},
         {0, s6, s6, s6, s6, s6, s6, 0}},
        {"a run at the start", {1, 0, 0, 0}, {3, 3, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3, 0}},
        {"a run to the end", {0, 0, 0, 1}, {0, 0, 2, 2}, {0, 1.0 / 3, 1.0 / 3, 1.0 / 3}},
    };
    for (const auto& c : cases) {
        // Results of the three event kinds are interleaved, so this writes slot 1 with a step of
        // 3. Starting from -1 exposes a base that was never written.
        std::vector<double> out(c.markers.size() * 3, -1);
        spreadErrors(c.markers.data(), c.uncertain.data(), int(c.markers.size()), out.data() + 1, 3);
        for (size_t i = 0; i < c.markers.size(); ++i) EXPECT_DOUBLE_EQ(out[i * 3 + 1], c.expected[i]) << c.what << i;
    }
}

// ---------------------------------------------------------------------------
// Counting

class QCalCountTest : public testing::Test {
protected:
    static constexpr int kContig = 200;

    // The read group has index 0 and so does its entry in the table, which is what rgMap connects.
    void SetUp() override
    {
        ref = randomBases(kContig, 12345);
        header = std::make_unique<ReadFileHeader>(std::vector<BAMHandle*>{});
        rg.id = "rg1";
        rg.index = 0;
        rg.header = header.get();
        table.getRGId("rg1", nullptr, "ILLUMINA");
    }

    // A read by its differences from a clean 20M read at 50 of quality 30.
    struct Spec {
        int pos = 50;
        std::string cigar = "20M";
        std::string seq;      // default: the reference under an all-M CIGAR
        int qual = 30;        // every base; -1: no qualities
        int flag = 0;
        int mpos = -1, isize = 0;
        std::string bi;
        std::vector<std::pair<int, int>> quals; // (offset, quality) overrides

        // The setters return a reference so that a case can chain them on a temporary; the Spec is
        // copied into the case before that temporary ends.
        Spec& at(int p) { pos = p; return *this; }
        Spec& withCigar(std::string c) { cigar = std::move(c); return *this; }
        Spec& withSeq(std::string s) { seq = std::move(s); return *this; }
        Spec& withQual(int q) { qual = q; return *this; }
        Spec& withFlag(int f) { flag = f; return *this; }
        Spec& withMate(int p, int size) { mpos = p; isize = size; return *this; }
        Spec& withBI(std::string b) { bi = std::move(b); return *this; }
        Spec& withQuals(std::vector<std::pair<int, int>> q) { quals = std::move(q); return *this; }
    };

    // Builds a BAM record from the CIGAR text, the bases and the qualities, then wraps it. The
    // letters must be valid BAM operations, since their position in BAM_CIGAR_LETTERS becomes the
    // operation code.
    std::unique_ptr<BAMRead> makeRead(const Spec& s)
    {
        std::vector<uint32_t> ops;
        uint32_t n = 0;
        int qlen = 0;
        for (char c : s.cigar) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + uint32_t(c - '0');
                continue;
            }
            const uint32_t op = uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS);
            ops.push_back(bam_cigar_gen(n, op));
            if (c == 'M' || c == 'I' || c == 'S') qlen += int(n);
            n = 0;
        }
        // The default takes consecutive reference bases. After a deletion they no longer match
        // their aligned positions, so such a case is good for observations but not for errors.
        std::string seq = s.seq.empty() ? ref.substr(size_t(s.pos), size_t(qlen)) : s.seq;
        std::string quals(seq.size(), char(s.qual < 0 ? 0 : s.qual));
        for (auto [i, q] : s.quals) quals[size_t(i)] = char(q);
        std::vector<uint8_t> aux;
        bam1_t b{};
        bam_build(&b, "rd", 2, s.flag, 0, s.pos, s.pos + 1, 60, int(ops.size()), ops.data(), 0, s.mpos, s.isize,
                  int(seq.size()), seq.data(), s.qual < 0 ? nullptr : quals.data(), 0, nullptr);
        if (!s.bi.empty())
            bam_append_tag(&b, "BI", 'Z', int(s.bi.size() + 1), reinterpret_cast<const uint8_t*>(s.bi.c_str()));
        // The end depends on the finished CIGAR, so it is set after the record has been built and
        // before the read is made from it.
        b.end = bam_calc_end(&b, bam_cigar(&b));
        auto r = std::make_unique<BAMRead>(&b, &rg, 0);
        // The record's buffer is released here, so the returned read must not depend on it.
        std::free(b.data);
        return r;
    }

    // Counts the given reads in one call over the whole contig. The reads are owned by this
    // function and are gone when it returns, while the counts stay in table and add to earlier
    // ones.
    void count(const std::vector<Spec>& specs, const std::vector<QCalSite>& sites = {})
    {
        std::vector<std::unique_ptr<BAMRead>> reads;
        std::vector<Read*> ptrs;
        for (const auto& s : specs) {
            reads.push_back(makeRead(s));
            ptrs.push_back(reads.back().get());
        }
        table.countReadRange(0, kContig, 0, ref.data(), sites.data(), int(sites.size()), ptrs.data(),
                             ptrs.data() + ptrs.size(), 8, kContig, rgMap);
    }

    const QCalDataUnit* block(int e) const
    {
        // The array is missing until something has been counted, and observations and errors then
        // report 0. cycleCell has no such check and needs a counted read.
        return table.cells[0] ? table.cells[0].get() + table.blockOffset(e) : nullptr;
    }
    int64_t observations(int e) const { return block(e) ? block(e)[0].observations : 0; }
    double errors(int e) const { return block(e) ? double(block(e)[0].errors) / kQCalErrorScale : 0; }
    const QCalDataUnit& cycleCell(int e, int key, int cycle) const
    {
        // Slots count from the smallest cycle: with the bound of 500, cycle 1 is slot 1 + 500 =
        // 501.
        return block(e)[table.cycleCell(e, key, cycle - table.smallestCycle())];
    }

    std::string ref;
    std::unique_ptr<ReadFileHeader> header;
    ReadGroup rg;
    RecalTables table;
    std::vector<int> rgMap{0};
};

TEST_F(QCalCountTest, WhichBasesAreCounted)
{
    std::string mismatchN = ref.substr(50, 20);
    mismatchN[10] = 'N';
    std::string clipped = "TTT" + ref.substr(50, 14) + "GGG";
    struct Case {
        const char* what;
        Spec spec;
        std::vector<QCalSite> sites;
        int64_t m, i;
    };
    // Sites are half open: {55, 57} masks the bases at 55 and 56, leaving 18. In 10M2D10M
    // positions 60 and 61 are deleted, so a site at 61 falls on the base at 59. A fragment of 15
    // from 50 ends before 65, and the reverse read loses the five bases before its mate at 55.
    // Qualities 5 and 2 are left out while 6 is counted.
    const std::vector<Case> cases = {
        {"all bases", {}, {}, 20, 20},
        {"known sites are masked", {}, {{55, 57}}, 18, 18},
        {"a deletion inside a known site masks the base before it", Spec().withCigar("10M2D10M"), {{61, 62}}, 19, 19},
        {"soft clips are not counted", Spec().withCigar("3S14M3S").withSeq(clipped), {}, 14, 14},
        {"forward adaptor beyond the fragment", Spec().withFlag(0x1 | 0x20).withMate(50, 15), {}, 15, 15},
        {"reverse adaptor before the mate", Spec().withFlag(0x1 | 0x10).withMate(55, -15), {}, 15, 15},
        {"low qualities", Spec().withQuals({{0, 5}, {7, 2}, {8, 6}}), {}, 18, 18},
        {"a read base N", Spec().withSeq(mismatchN), {}, 19, 19},
        {"no qualities", Spec().withQual(-1), {}, 0, 0},
    };
    for (const auto& c : cases) {
        // Counts add up over calls, so without this a case would include the ones before it.
        table.cells[0].reset();
        count({c.spec}, c.sites);
        EXPECT_EQ(observations(kQCalMismatch), c.m) << c.what;
        EXPECT_EQ(observations(kQCalInsertion), c.i) << c.what;
    }
}

TEST_F(QCalCountTest, ContigEnd)
{
    // With an error the BAQ window must fit: R1 + 3 <= contig length.
    struct Case {
        int pos;
        bool error;
        int64_t counted;
    };
    // A read at 178 ends at 198, and 198 + 3 = 201 is past the 200 bases, so with an error the
    // whole read is dropped. At 177 the sum is exactly 200 and it counts. Without an error no
    // window is needed, and a read may end at 200 itself.
    for (const Case& c : std::vector<Case>{{178, true, 0}, {178, false, 20}, {177, true, 20}, {180, false, 20}}) {
        table.cells[0].reset();
        std::string seq = ref.substr(size_t(c.pos), 20);
        if (c.error) seq[5] = seq[5] == 'A' ? 'C' : 'A';
        count({Spec().at(c.pos).withSeq(seq)});
        EXPECT_EQ(observations(kQCalMismatch), c.counted) << c.pos << " " << c.error;
    }
}

TEST_F(QCalCountTest, QualityCycleAndContextCells)
{
    // One clean read puts a single observation into each cycle 1..20, while the quality cell
    // collects all 20.
    count({Spec{}});
    const QCalDataUnit* m = block(kQCalMismatch);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[RecalTables::qualityCell(30)].observations, 20);
    EXPECT_EQ(m[RecalTables::qualityCell(30)].errors, 0u);
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 1).observations, 1);
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 20).observations, 1);
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 21).observations, 0);
    // Without a BI field insertions count under quality 45 (key 78).
    EXPECT_EQ(block(kQCalInsertion)[RecalTables::qualityCell(78)].observations, 20);
    // Indel cycles of the first and last four bases go to the other slot.
    EXPECT_EQ(cycleCell(kQCalInsertion, 78, 1).observations, 0);
    // Base 5 is the first whose insertion cycle is kept, since the four before it go to the other
    // slot.
    EXPECT_EQ(cycleCell(kQCalInsertion, 78, 5).observations, 1);
    // The first base has no mismatch context, the second has one.
    int64_t noContext = m[table.contextCell(kQCalMismatch, 30, 16)].observations;
    EXPECT_EQ(noContext, 1);

    // A BI field gives the insertion keys (quality + 33).
    table.cells[0].reset();
    // The character 5 has the code 53, quality 20 plus 33. Deletions have no field of their own in
    // this read and stay at the default key 78.
    count({Spec().withBI(std::string(20, '5'))});
    EXPECT_EQ(block(kQCalInsertion)[RecalTables::qualityCell('5')].observations, 20);
    EXPECT_EQ(block(kQCalDeletion)[RecalTables::qualityCell(78)].observations, 20);

    // Soft-clipped reads start their cycles at the first aligned base.
    table.cells[0].reset();
    // The three clipped bases on each side take no cycle numbers, so the 14 aligned bases run from
    // 1 to 14.
    count({Spec().withCigar("3S14M3S").withSeq("TTT" + ref.substr(50, 14) + "GGG")});
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 1).observations, 1);
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 14).observations, 1);
    EXPECT_EQ(cycleCell(kQCalMismatch, 30, 15).observations, 0);
}

TEST_F(QCalCountTest, Errors)
{
    const double one = 1.0;
    // A single mismatch: its error, however spread, sums to one.
    std::string mismatch = ref.substr(50, 20);
    mismatch[10] = mismatch[10] == 'A' ? 'C' : 'A';
    count({Spec().withSeq(mismatch)});
    // The read-group cell sums the shares of the whole read, so it shows the total however the
    // error was divided.
    EXPECT_EQ(errors(kQCalMismatch), one);
    EXPECT_EQ(errors(kQCalInsertion), 0);

    // An insertion after read base 9 marks base 9 of a forward read and
    // base 12 of a reverse one: cycle 10 of a 22-base read either way.
    for (int flag : {0, 0x10}) {
        // Each direction needs a fresh array, otherwise the reverse read would find the error of
        // the forward one.
        table.cells[0].reset();
        // Inserted bases unlike their neighbours leave no doubt where they go.
        char x = 'A';
        for (char c : std::string("ACGT"))
            if (c != ref[59] && c != ref[60]) x = c;
        const std::string seq = ref.substr(50, 10) + std::string(2, x) + ref.substr(60, 10);
        count({Spec().withCigar("10M2I10M").withSeq(seq).withFlag(flag)});
        EXPECT_EQ(errors(kQCalInsertion), one) << flag;
        EXPECT_EQ(errors(kQCalMismatch), 0) << flag;
        // Cycles of a reverse read count from its end: base 12 of 22 is cycle 22 - 12 = 10, the
        // same as base 9 going forward. The inserted pair alone must not cause substitution
        // errors.
        EXPECT_EQ(double(cycleCell(kQCalInsertion, 78, 10).errors) / kQCalErrorScale, one) << flag;
    }

    // A read A against a reference N counts as a mismatch.
    std::string withN = ref;
    withN[60] = 'N';
    // The swap puts the reference with the N into the fixture and leaves the original in withN,
    // from which the read is cut. The second swap below restores it for the cases that follow.
    std::swap(ref, withN);
    table.cells[0].reset();
    std::string seq = withN.substr(50, 20);
    count({Spec().withSeq(seq)});
    EXPECT_EQ(observations(kQCalMismatch), 20);
    EXPECT_EQ(errors(kQCalMismatch), one);
    std::swap(ref, withN);

    // Qualities above 93 still run the BAQ; they have no quality cell.
    table.cells[0].reset();
    count({Spec().withSeq(mismatch).withQual(120)});
    // The helper reads the block's first cell, the read-group total, where these bases are counted
    // even without a quality cell.
    EXPECT_EQ(observations(kQCalMismatch), 20);
    EXPECT_EQ(errors(kQCalMismatch), one);
}

TEST_F(QCalCountTest, KnownSiteMismatchInAnUncertainStretch)
{
    // A mismatch on the last base of a high-quality read leaves its
    // alignment uncertain, so its error is shared with the bases next to it.
    // Masking the base as a known site only stops it being counted: its
    // share still goes to its counted neighbours. On simulated reads this is
    // most of the errors of the highest quality rows, and it shrinks once
    // qualities are lowered (fewer bases are uncertain).
    std::string seq = ref.substr(50, 20);
    // Base 19 of a read at 50 lies at position 69, the one the site {69, 70} masks in the second
    // case.
    seq[19] = seq[19] == 'A' ? 'C' : 'A';
    struct Case {
        const char* what;
        std::vector<QCalSite> sites;
        int64_t counted;
    };
    double unmasked = 0;
    // The order matters: the unmasked case sets the total that the masked one is measured against.
    for (const Case& c : std::vector<Case>{{"not a known site", {}, 20}, {"a known site", {{69, 70}}, 19}}) {
        table.cells[0].reset();
        count({Spec().withSeq(seq).withQual(40)}, c.sites);
        EXPECT_EQ(observations(kQCalMismatch), c.counted) << c.what;
        // These shares belong to the read counted last, so they are fetched before another count.
        // The three event kinds are interleaved with substitutions first, which makes 3 * 19 the
        // share of the last base.
        const double* fe = table.fractionalErrorsOfLastRead();
        const double own = fe[3 * 19];
        if (c.sites.empty()) {
            unmasked = errors(kQCalMismatch);
            EXPECT_NEAR(unmasked, 1.0, 1e-6) << c.what;
            EXPECT_LT(own, 1.0) << "the last base's error is not spread";
        } else {
            // Masking removes exactly the base's own share. The tolerance allows for the rounding
            // of shares to fixed point.
            EXPECT_NEAR(errors(kQCalMismatch), unmasked - own, 1e-6) << c.what;
            EXPECT_GT(errors(kQCalMismatch), 0.0) << c.what;
        }
    }
}

TEST_F(QCalCountTest, InertReadGroupsAndTheCycleLimit)
{
    RecalTables solid;
    testing::internal::CaptureStderr();
    solid.getRGId("rg1", nullptr, "SOLID");
    testing::internal::GetCapturedStderr();
    auto r = makeRead(Spec{});
    Read* p = r.get();
    // The read group is registered but has no platform, so the call returns without creating a
    // cell array.
    solid.countReadRange(0, kContig, 0, ref.data(), nullptr, 0, &p, &p + 1, 4, kContig, rgMap);
    EXPECT_EQ(solid.cells[0], nullptr);

    // The bound is set before anything is counted, because it moves the cells. A read of 20 bases
    // then just fits, and the 21st base throws.
    table.setMaxCycle(20);
    count({Spec{}});
    EXPECT_EQ(observations(kQCalMismatch), 20);
    try {
        count({Spec().withCigar("21M")});
        FAIL() << "a read longer than the cycle limit was counted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Error: cycle 21 exceeding the maximum allowed: 20"), std::string::npos);
    }
}

} // namespace
