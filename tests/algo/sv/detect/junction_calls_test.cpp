// The insertion and breakend writers on hand-made pairs: strict passes,
// minimum scores, rounding, registration, reference bases and their
// fallbacks, and the second-stage writer of pairs next to calls.
#include <gtest/gtest.h>

#include "JunctionFixtures.h"
#include "algo/sv/detect/JunctionCalls.h"
#include "base/Error.h"

namespace {

using namespace sv;
using svtest::CallHarness;
using svtest::fields;

// A reference that answers from a fixed text and fails (-1) from the
// failAt-th read on.
class FakeReference : public ReferenceBases {
public:
    FakeReference(std::string bases, int failAt = -1) : bases_(std::move(bases)), failAt_(failAt) {}
    int read(const char*, uint32_t start, uint32_t end, char* buf) override
    {
        // The counter moves only when failAt_ is not negative, and the test uses its value before
        // the increment: with failAt 1 the first read succeeds and the second returns -1. This
        // comes before the range check, so a failure wins even for a range past the text.
        if (failAt_ >= 0 && reads_++ >= failAt_) return -1;
        // An empty range or a start past the text gives 0 bases, which is distinct from the -1 of
        // a failure. Offsets are 0-based with an exclusive end.
        if (start >= end || start >= bases_.size()) return 0;
        // The end is cut to the text, so a range that runs over it returns fewer bases than asked.
        // After the check above, n is at least 1.
        const uint32_t n = std::min<uint32_t>(end, uint32_t(bases_.size())) - start;
        bases_.copy(buf, n, start);
        return int(n);
    }

private:
    std::string bases_;
    int failAt_;
    int reads_ = 0;
};

size_t registered(const CalledPositions& r)
{
    size_t n = 0;
    // Counts are summed over both sides, so one call that registers a left and a right position
    // adds 2.
    for (const auto* side : {&r.left, &r.right})
        for (const auto& [contig, calls] : *side)
            for (const auto& [pos, count] : calls) n += count;
    return n;
}

// The first two counts are the tumour's and the last two the normal's. A pair that fails on counts
// stays alive for a later pass, while one that passes them but scores too low is consumed without
// a line or a registered position.
TEST(InsertionCalls, StrictPassCounts)
{
    struct Case {
        const char* what;
        int32_t count1, count2, count3, count4;
        bool written;
        bool consumed;
    };
    // Fixture score without tumour terms: 11 + 2 + 10/3 + 1 - 0.15.
    const Case cases[] = {
        // A normal read costs 15: 17.18 + 32 - 15.
        {"normal 1 and 0 pass", 100, 100, 1, 0, true, true},
        {"normal 0 and 1 pass", 100, 100, 0, 1, true, true},
        {"normal 1 and 1 do not", 100, 100, 1, 1, false, false},
        {"tumour one below the minimum leaves the pair alive", 9, 50, 0, 0, false, false},
        {"on either strand", 50, 9, 0, 0, false, false},
        {"at the minimum, scoring 20: consumed, not called", 10, 10, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        CallHarness h;
        InsertionPairs pairs;
        pairs["c1"][0].push_back(h.insertion(1000, c.count1, c.count2, c.count3, c.count4));
        writeInsertionCalls(h.ctx, pairs, 10, true);
        const BNDIndex& p = pairs["c1"][0][0];
        EXPECT_EQ(h.text().empty(), !c.written) << c.what << "\n" << h.text();
        // Both expectations are needed, since either one alone would accept, in some rows, a pair
        // with only one record consumed.
        EXPECT_EQ(!isAlive(*p.first, h.groups) && !isAlive(*p.second, h.groups), c.consumed) << c.what;
        EXPECT_EQ(isAlive(*p.first, h.groups) && isAlive(*p.second, h.groups), !c.consumed) << c.what;
        EXPECT_EQ(registered(h.registry), c.written ? 2u : 0u) << c.what;
        EXPECT_EQ(h.insertionCounter, c.written ? 1 : 0) << c.what;
    }
}

TEST(InsertionCalls, MinimumScoreAndLine)
{
    // Tumour counts 30 and 30: 17.18 + 9.6, rounded 27.
    for (const double minScore : {28.0, 27.0}) {
        CallHarness h;
        h.ctx.minScore = minScore;
        InsertionPairs pairs;
        pairs["c1"][4].push_back(h.insertion(1000, 30, 30, 0, 0));
        writeInsertionCalls(h.ctx, pairs, 10, false);
        const BNDIndex& p = pairs["c1"][4][0];
        EXPECT_FALSE(isAlive(*p.first, h.groups)) << minScore;
        EXPECT_FALSE(isAlive(*p.second, h.groups)) << minScore;
        if (minScore == 28.0) {
            EXPECT_EQ(h.text(), "") << "one below the minimum";
            EXPECT_EQ(registered(h.registry), 0u);
            continue;
        }
        // Left record: clip then anchor, so index clip_len is the anchor's
        // first base.
        const char ref = svtest::randomBases(200, 5)[30];
        EXPECT_EQ(h.text(), std::string("c1\t1000\tins_0\t") + ref +
                                "\t<INS>\t27\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:40,20\t./.:.\n");
        EXPECT_EQ(h.registry.left.at("c1").at(1000), 1u);
        EXPECT_EQ(h.registry.right.at("c1").at(1000), 1u);
    }
}

TEST(InsertionCalls, RoundingFloorAndReferenceBases)
{
    CallHarness h;
    BNDIndex p = h.insertion(1000, 0, 0, 0, 0);
    p.first->rd = 5; // below the support: the reference count stays 0
    // The filter follows the rounded score: 29.5 becomes 30 and PASS, 29.4 becomes 29 and q30.
    writeInsertionLine(h.ctx, p, 29.5, 'C');
    writeInsertionLine(h.ctx, p, 29.4, 'C');
    // The G is the 1000th base, so reading it for position 1000 shows that positions are 1-based
    // while the reads are 0-based.
    FakeReference ref(std::string(999, 'A') + "G");
    h.ctx.reference = &ref;
    writeInsertionLine(h.ctx, p, 31, 'C');
    p.pos1 = 1001; // past the reference's end: the read's base
    writeInsertionLine(h.ctx, p, 31, 'C');
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string expected[][5] = {
        {"ins_0", "C", "30", "PASS", "./.:15,20"},
        {"ins_1", "C", "29", "q30", "./.:15,20"},
        {"ins_2", "G", "31", "PASS", "./.:15,20"},
        {"ins_3", "C", "31", "PASS", "./.:15,20"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto f = fields(lines[i]);
        EXPECT_EQ(f[2], expected[i][0]) << i;
        EXPECT_EQ(f[3], expected[i][1]) << i;
        EXPECT_EQ(f[5], expected[i][2]) << i;
        EXPECT_EQ(f[6], expected[i][3]) << i;
        EXPECT_EQ(f[9], expected[i][4]) << i;
    }
    CallHarness floor;
    BNDIndex q = floor.insertion(1000, 0, 0, 0, 0);
    // With both values this small the first number of the sample column stops at 0 and does not go
    // negative.
    q.first->rd = 2;
    q.second->rd = 3;
    writeInsertionLine(floor.ctx, q, 31, 'C');
    EXPECT_EQ(fields(floor.lines()[0])[9], "./.:0,20");
}

// A read that returns no base yields the caller's fallback, whereas a failed read must throw and
// name the position. Treating the two alike would hide a broken reference behind plausible bases.
TEST(ReferenceBase, FallbacksAndFailures)
{
    FakeReference ref("ACGT");
    EXPECT_EQ(referenceBase(nullptr, "c1", 2, 'N'), 'N');
    EXPECT_EQ(referenceBase(&ref, "c1", 2, 'N'), 'C');
    EXPECT_EQ(referenceBase(&ref, "c1", 5, 'T'), 'T') << "past the contig";
    EXPECT_EQ(referenceBase(&ref, "c1", 0, 'G'), 'G') << "before the contig";
    FakeReference failing("ACGT", 1);
    EXPECT_EQ(referenceBase(&failing, "c1", 1, 'N'), 'A');
    try {
        // This is the second read of the failing reference. Position 100 is also past its text,
        // yet the error must win over the fallback N.
        referenceBase(&failing, "c1", 100, 'N');
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("c1:100"), std::string::npos) << e.what();
    }
}

TEST(InsertionCalls, FailingReferenceStopsTheWriter)
{
    CallHarness h;
    // The first pair's single read succeeds and the next one fails, so the error comes after one
    // line has already been written.
    FakeReference ref(std::string(5000, 'A'), 1);
    h.ctx.reference = &ref;
    InsertionPairs pairs;
    pairs["c1"][0].push_back(h.insertion(1000, 50, 50, 0, 0, 5));
    pairs["c1"][1].push_back(h.insertion(2000, 50, 50, 0, 0, 6));
    EXPECT_THROW(writeInsertionCalls(h.ctx, pairs, 10, false), RuntimeError);
    EXPECT_EQ(h.lines().size(), 1u) << "the second pair's base cannot be read";
}

// A registered call close by stands in for a low tumour count. A left call before the pair helps
// only the first count and a right call after it only the second, and the distance must be under
// 300: 1000 - 701 = 299 counts, 1000 - 700 = 300 does not.
TEST(InsertionCalls, SecondPassNearCalls)
{
    struct Case {
        const char* what;
        int32_t count1, count2;
        int64_t leftCall, rightCall; // positions registered, -1 for none
        bool written;
    };
    const Case cases[] = {
        {"no call: both tumour counts at the minimum", 10, 10, -1, -1, true},
        {"no call: one count below", 9, 10, -1, -1, false},
        {"a call 299 before helps the first count", 9, 10, 701, -1, true},
        {"a call 300 before does not", 9, 10, 700, -1, false},
        {"a call after helps the second count", 10, 0, -1, 1100, true},
        {"a call after does not help the first", 0, 10, -1, 1100, false},
    };
    for (const Case& c : cases) {
        CallHarness h;
        if (c.leftCall >= 0) h.registry.add('L', "c1", uint32_t(c.leftCall));
        if (c.rightCall >= 0) h.registry.add('R', "c1", uint32_t(c.rightCall));
        InsertionPairs pairs;
        pairs["c1"][0].push_back(h.insertion(1000, c.count1, c.count2, 0, 0));
        const auto [d1, d2] = flankDistances(pairs["c1"][0][0], h.registry, h.contigs);
        EXPECT_EQ(d1, c.leftCall >= 0 ? uint64_t(1000 - c.leftCall) : kFarAway) << c.what;
        EXPECT_EQ(d2, c.rightCall >= 0 ? uint64_t(c.rightCall - 1000) : kFarAway) << c.what;
        writeInsertionsNearCalls(h.ctx, pairs, 300, 10);
        EXPECT_EQ(h.lines().size(), c.written ? 1u : 0u) << c.what;
        EXPECT_EQ(isAlive(*pairs["c1"][0][0].first, h.groups), !c.written) << c.what;
        // Only the calls planted by the row remain, so pairs written in this pass cannot support
        // further pairs.
        EXPECT_EQ(registered(h.registry), size_t(c.leftCall >= 0) + size_t(c.rightCall >= 0)) << "never registers";
    }
}

// Here p is the position of the 'L' record and q that of the 'R' record, whichever comes first in
// the pair. Close means p - q from -500 - 500 = -1000 to 1000 + 500 = 1500, both included. Close
// pairs are written without read pairs but not registered; the others need read pairs.
TEST(BreakendCalls, StrictCloseAndOtherPairs)
{
    struct Case {
        const char* what;
        char side1, side2;
        int32_t contig2;
        uint32_t pos1, pos2;
        int32_t count3;
        bool written, registers;
    };
    // Defaults: min_isize -500, max_isize 1000, isize_margin 500.
    const Case cases[] = {
        {"close at p - q = 1500", 'L', 'R', 0, 4500, 3000, 0, true, false},
        {"not close at 1501, no read pairs", 'L', 'R', 0, 4501, 3000, 0, false, false},
        {"not close at 1501, read pairs", 'L', 'R', 0, 4501, 3000, 5, true, true},
        {"close at p - q = -1000", 'L', 'R', 0, 3000, 4000, 0, true, false},
        {"not close at -1001", 'L', 'R', 0, 3000, 4001, 0, false, false},
        {"sides R and L: p is the second's", 'R', 'L', 0, 3000, 4500, 0, true, false},
        {"same sides are never close", 'L', 'L', 0, 4500, 3000, 0, false, false},
        {"two contigs, no read pairs: left for later", 'L', 'R', 1, 4500, 3000, 0, false, false},
        {"two contigs with read pairs", 'L', 'R', 1, 4500, 3000, 5, true, true},
    };
    for (const Case& c : cases) {
        CallHarness h;
        BreakendIndex index;
        index["c1"][0].push_back(h.breakend(c.side1, 0, c.pos1, c.side2, c.contig2, c.pos2, c.count3));
        writeBreakendCalls(h.ctx, index, -500, 1000, 500, true);
        const BNDIndex& p = *index["c1"][0][0];
        // A breakend pair is written as two lines, one for each end.
        EXPECT_EQ(h.lines().size(), c.written ? 2u : 0u) << c.what;
        EXPECT_EQ(isAlive(*p.first, h.groups), !c.written) << c.what;
        EXPECT_EQ(registered(h.registry), c.registers ? 2u : 0u) << c.what;
    }
}

TEST(BreakendCalls, LowScoreNotRegisteredAndNonStrict)
{
    CallHarness h;
    BreakendIndex index;
    // Mean mapping quality 6 earns nothing: 2 + 14 - 15 (a normal read
    // pair) + 16 + 1 = 18.
    index["c1"][0].push_back(h.breakend('L', 0, 9000, 'R', 1, 3000, 5, 1));
    index["c1"][0][0]->first->tmapq = 60;
    writeBreakendCalls(h.ctx, index, -500, 1000, 500, true);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Unlike an insertion below the minimum score, a low-scoring breakend is still written, but it
    // registers no position and so cannot support other pairs later.
    EXPECT_EQ(fields(lines[0])[5], "18");
    EXPECT_EQ(fields(lines[0])[6], "q30");
    EXPECT_EQ(registered(h.registry), 0u);

    CallHarness n;
    BreakendIndex all;
    // The strict pass refuses this pair, being one base past the close range and without read
    // pairs. The non-strict pass writes it, and registers nothing even for the pair with nine read
    // pairs.
    all["c1"][0].push_back(n.breakend('L', 0, 4501, 'R', 0, 3000, 0));
    all["c1"][7].push_back(n.breakend('R', 0, 8000, 'R', 1, 3000, 9));
    writeBreakendCalls(n.ctx, all, -500, 1000, 500, false);
    EXPECT_EQ(n.lines().size(), 4u);
    EXPECT_EQ(registered(n.registry), 0u);
}

TEST(BreakendCalls, ReferenceBasesAndFallbacks)
{
    CallHarness h;
    BreakendIndex index;
    index["c1"][0].push_back(h.breakend('L', 0, 5000, 'R', 1, 3000, 5));
    const BNDIndex& p = *index["c1"][0][0];
    // The harness is given no reference here, so the bases in the lines must come from the reads.
    const char base1 = junctionBase(*p.first), base2 = junctionBase(*p.second);
    // 'R' records hold their bases reverse-complemented: the fallback is
    // complemented back.
    EXPECT_EQ(base1, svtest::randomBases(200, 8000)[40]);
    EXPECT_EQ(base2, complementBase(decodeBases(p.second->bases, p.second->clip_len, 1)[0]));
    writeBreakendCalls(h.ctx, index, -500, 1000, 500, true);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fields(lines[0])[3], std::string(1, base1));
    EXPECT_EQ(fields(lines[1])[3], std::string(1, base2));
    // The two lines describe one junction from both ends. The 'L' end has its mate before its own
    // base and the 'R' end has it after, and each names the other's position.
    EXPECT_EQ(fields(lines[0])[4], std::string("]c2:3000]") + base1);
    EXPECT_EQ(fields(lines[1])[4], std::string(1, base2) + "[c1:5000[");
}

// A breakend looks for calls of the opposite side on its own contig, and a call within 300 of
// either end is enough. Pairs with read pairs or with a consumed record are passed over.
TEST(SupportedBreakends, WrittenOnlyNextToCalls)
{
    CallHarness h;
    h.registry.add('R', "c1", 5010); // faces the 'L' breakend at 5000
    h.registry.add('L', "c2", 2900); // faces the 'R' breakend at 3000
    BreakendIndex index;
    index["c1"][0].push_back(h.breakend('L', 0, 5000, 'L', 1, 7000));    // d1 = 10
    index["c1"][1].push_back(h.breakend('L', 0, 5000, 'R', 1, 3000, 2)); // read pairs: not here
    index["c1"][2].push_back(h.breakend('L', 0, 9000, 'R', 1, 3000));    // d1 far, d2 = 100
    index["c1"][3].push_back(h.breakend('L', 0, 9000, 'L', 1, 9000));    // nothing near
    index["c1"][4].push_back(h.breakend('L', 0, 5001, 'R', 1, 3001));    // first record consumed
    // At 5001 this record would be only 9 from the call at 5010, so its being consumed is what
    // keeps the pair out.
    consume(*index["c1"][4][0]->first, h.groups);
    EXPECT_EQ(distanceToCall(*index["c1"][0][0], h.registry, h.contigs, true), 10u);
    // The 'R' call at 5010 lies 3990 before this 'L' record and does not count, so the result is
    // not a plain absolute distance. The last argument picks the first record when true and the
    // second when false.
    EXPECT_EQ(distanceToCall(*index["c1"][2][0], h.registry, h.contigs, true), kFarAway);
    EXPECT_EQ(distanceToCall(*index["c1"][2][0], h.registry, h.contigs, false), 100u);
    EXPECT_EQ(distanceToCall(*index["c1"][3][0], h.registry, h.contigs, false), kFarAway);
    writeSupportedBreakends(h.ctx, index, 300);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 4u) << h.text();
    EXPECT_EQ(fields(lines[0])[1], "5000");
    EXPECT_EQ(fields(lines[2])[1], "9000");
    EXPECT_TRUE(isAlive(*index["c1"][1][0]->first, h.groups));
    EXPECT_TRUE(isAlive(*index["c1"][3][0]->first, h.groups));
    EXPECT_TRUE(isAlive(*index["c1"][4][0]->second, h.groups));
    // The counter advances once per line, not once per pair.
    EXPECT_EQ(h.breakendCounter, 4);
}

} // namespace
