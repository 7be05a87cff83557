// The region phaser: the greedy haplotype cover and the phase sets written
// from hand-made calls (haplotype lists chosen per case, records built here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/ostrel/TNPhaser.h"

namespace {

using ostrel::BuggyTNPhaser;
using Haps = std::vector<std::vector<int32_t>>;

constexpr double kNaN = NAN;

std::vector<uint8_t> select(const std::vector<std::vector<double>>& rows, size_t nHaps, int32_t least)
{
    std::vector<double> m;
    for (const auto& r : rows) m.insert(m.end(), r.begin(), r.end());
    std::vector<uint8_t> sel;
    ostrel::selectHaplotypes(rows.size(), nHaps, m.data(), sel, least);
    return sel;
}

TEST(SelectHaplotypes, GreedyCoverCases)
{
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        int32_t least;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        // Two reads each for haplotypes 0 and 2 alone; 1 explains none alone.
        {"unique support", {{0, -5, -5}, {0, -5, -5}, {-5, -5, 0}, {-5, -5, 0}, {-5, 0, 0}}, 2, {1, 0, 1}},
        // Ties within 1e-6 count for both; 1 and 2 share three reads, 1 wins
        // the tie by its index and covers them, so 2 is left with none.
        {"tie to the lower index",
         {{-9, 0, -5e-7}, {-9, 0, -5e-7}, {-9, 0, -5e-7}, {0, -9, -9}},
         2,
         {0, 1, 0}},
        // Haplotype 0 alone explains one read (below 2); greedy takes it
        // when its shared reads bring it to the least support.
        {"greedy after unique", {{0, -3}, {0, 0}, {0, 0}}, 2, {1, 0}},
        // Excluded reads (NaN first cell) count for nothing.
        {"excluded reads", {{kNaN, 0}, {kNaN, 0}, {kNaN, 0}}, 1, {0, 0}},
        // Least support 0: every haplotype is taken, even without reads.
        {"least support 0", {{0, -1, -2}}, 0, {1, 1, 1}},
        {"no reads", {}, 1, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(select(c.rows, c.want.size(), c.least), c.want) << c.name;
}

// The cover written plainly, list by list, for the random comparison.
std::vector<uint8_t> plainCover(size_t nReads, size_t nHaps, const std::vector<double>& m, int32_t least)
{
    std::vector<std::vector<size_t>> readHaps(nReads), hapReads(nHaps);
    std::vector<long> candidate(nHaps), unique(nHaps);
    for (size_t r = 0; r < nReads; ++r) {
        const double* row = &m[r * nHaps];
        if (std::isnan(row[0])) continue;
        const double best = *std::max_element(row, row + nHaps);
        for (size_t j = 0; j < nHaps; ++j)
            if (row[j] > best - 1e-6) readHaps[r].push_back(j), hapReads[j].push_back(r), ++candidate[j];
        if (readHaps[r].size() == 1) ++unique[readHaps[r][0]];
    }
    std::vector<uint8_t> sel(nHaps), covered(nReads);
    auto take = [&](size_t h) {
        sel[h] = 1;
        for (size_t r : hapReads[h])
            if (!covered[r]) {
                for (size_t j : readHaps[r])
                    if (!sel[j]) --candidate[j];
                covered[r] = 1;
            }
    };
    for (size_t h = 0; h < nHaps; ++h)
        if (unique[h] >= least) take(h);
    for (;;) {
        long most = -1;
        size_t pick = nHaps;
        for (size_t h = 0; h < nHaps; ++h)
            if (!sel[h] && candidate[h] > most) most = candidate[h], pick = h;
        if (pick == nHaps || most < least) break;
        take(pick);
    }
    return sel;
}

TEST(SelectHaplotypes, RandomMatricesMatchThePlainCover)
{
    std::mt19937 rng(20261);
    for (int round = 0; round < 300; ++round) {
        const size_t nReads = rng() % 40, nHaps = 1 + rng() % 8;
        const int32_t least = int32_t(rng() % 4);
        std::vector<double> m(nReads * nHaps);
        // Few levels, so that ties and near ties (within 1e-6) are common.
        for (double& v : m) v = -double(rng() % 4) - (rng() % 3 == 0 ? 5e-7 : 0);
        for (size_t r = 0; r < nReads; ++r)
            if (rng() % 10 == 0) m[r * nHaps] = kNaN;
        std::vector<uint8_t> got;
        ostrel::selectHaplotypes(nReads, nHaps, m.data(), got, least);
        EXPECT_EQ(got, plainCover(nReads, nHaps, m, least)) << "round " << round;
    }
}

// A region's records at chosen positions, one ALT each.
class PhaserTest : public ::testing::Test {
protected:
    // Appends a record and reports it with the given ALT lengths and the
    // haplotypes of its first ALT (REF carried by the rest).
    void call(BuggyTNPhaser& p, int32_t pos, const Haps& haps, bool germline = false,
              std::vector<int32_t> lengths = {1}, const char* ref = "A")
    {
        VCFRecord& r = records.emplace_back();
        r.chrom = "c1";
        r.pos = pos;
        r.ref = VcfAllele{ref, int32_t(std::strlen(ref))};
        r.alts = {VcfAllele{"T", 1}};
        p.phase(lengths, haps, germline);
    }

    std::string value(size_t i, const char* sample, const char* key) const
    {
        const auto s = records[i].format.find(sample);
        if (s == records[i].format.end()) return "";
        const auto k = s->second.find(key);
        return k == s->second.end() ? "" : k->second.at(0);
    }
    // "PID PGT" of the tumour column, or "-" when unphased.
    std::string phaseOf(size_t i) const
    {
        const std::string pid = value(i, "T", "PID");
        return pid.empty() ? "-" : pid + " " + value(i, "T", "PGT");
    }

    std::vector<VCFRecord> records;
    std::vector<uint8_t> all4 = {1, 1, 1, 1};
};

// Haplotype lists of a call with four haplotypes: REF first, then the ALT.
Haps carried(std::vector<int32_t> alt) { return {{}, std::move(alt)}; }

TEST_F(PhaserTest, PhaseSetCases)
{
    struct Call {
        int32_t pos;
        std::vector<int32_t> alt;
        bool germline;
        std::vector<int32_t> lengths;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> selected;
        std::vector<Call> calls;
        std::vector<std::string> want; // phaseOf per record
        int32_t span;
    };
    const std::vector<int32_t> one = {1};
    const Case cases[] = {
        {"one record", all4, {{100, {1, 2}, false, one}}, {"-"}, 0},
        // Orientation haplotype 1 (the first selected after 0) carries the
        // first two; the third lies on the complementary haplotypes.
        {"same and complementary",
         all4,
         {{100, {1, 2}, false, one}, {110, {1, 2}, false, one}, {130, {0, 3}, false, one}},
         {"101_A_T 0|1", "101_A_T 0|1", "101_A_T 1|0"},
         30},
        // Carried by every selected haplotype or by none: empty patterns.
        {"empty patterns",
         {1, 1, 0, 0},
         {{100, {0, 1}, false, one}, {110, {0, 1, 2}, false, one}, {120, {2, 3}, false, one}, {130, {}, false, one}},
         {"-", "-", "-", "-"},
         0},
        // An unselected haplotype's bit is cleared: {1,2} and {1} agree on
        // the selected ones (0, 1, 3).
        {"unselected bits cleared",
         {1, 1, 0, 1},
         {{100, {1, 2}, false, one}, {140, {1}, false, one}},
         {"101_A_T 0|1", "101_A_T 0|1"},
         40},
        // A germline-risk group owns its pattern: the other calls of that
        // pattern are dropped, even when the germline group is too small.
        {"germline precedence",
         all4,
         {{100, {1}, true, one}, {110, {1}, false, one}, {120, {1}, false, one}, {130, {1}, true, one},
          {150, {2}, false, one}, {160, {2}, false, one}},
         {"101_A_T 0|1", "-", "-", "101_A_T 0|1", "151_A_T 0|1", "151_A_T 0|1"},
         40},
        {"lone germline call drops its pattern",
         all4,
         {{100, {1}, true, one}, {110, {1}, false, one}, {120, {1}, false, one}},
         {"-", "-", "-"},
         0},
        // A germline-risk call with two called ALTs is never added.
        {"germline with two ALTs",
         all4,
         {{100, {1}, true, {1, 1}}, {110, {1}, false, one}, {120, {1}, false, one}},
         {"-", "111_A_T 0|1", "111_A_T 0|1"},
         10},
        // Two calls at one location: the second is reported with every ALT
        // length 0 and stays unphased.
        {"second ALT not phased",
         all4,
         {{100, {1}, false, {1, 0}}, {100, {1}, false, {0, 0}}, {120, {1}, false, one}},
         {"101_A_T 0|1", "-", "101_A_T 0|1"},
         20},
        {"no ALT", all4, {{100, {1}, false, {}}, {110, {1}, false, one}}, {"-", "-"}, 0},
        // No selected haplotype but 0: nothing orients the calls (b = nHaps),
        // so haplotype 0's carriers form a set.
        {"only haplotype 0 selected",
         {1, 0, 0, 0},
         {{100, {0}, false, one}, {110, {0, 2}, false, one}},
         {"101_A_T 0|1", "101_A_T 0|1"},
         10},
    };
    for (const Case& c : cases) {
        records.clear();
        BuggyTNPhaser p(4, records, c.selected);
        for (const Call& k : c.calls) {
            Haps haps = carried(k.alt);
            if (k.lengths.size() == 2) haps.push_back({3});
            call(p, k.pos, haps, k.germline, k.lengths);
        }
        p.writePhase("T");
        std::vector<std::string> got;
        for (size_t i = 0; i < records.size(); ++i) got.push_back(phaseOf(i));
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(p.span, c.span) << c.name;
    }
}

TEST_F(PhaserTest, BothSamplesCountTheSpanTwice)
{
    BuggyTNPhaser p(4, records, all4);
    call(p, 200, carried({1, 2}));
    call(p, 230, carried({0, 3}));
    p.writePhase("T");
    EXPECT_EQ(p.span, 30);
    p.writePhase("N");
    EXPECT_EQ(p.span, 60);
    for (const char* s : {"T", "N"}) {
        EXPECT_EQ(value(0, s, "PID"), "201_A_T") << s;
        EXPECT_EQ(value(0, s, "PGT"), "0|1") << s;
        EXPECT_EQ(value(1, s, "PID"), "201_A_T") << s;
        EXPECT_EQ(value(1, s, "PGT"), "1|0") << s;
    }
}

TEST_F(PhaserTest, PhaseSetTextIsNeverAFormat)
{
    // Conversion characters in the record must come out as they are.
    BuggyTNPhaser p(4, records, all4);
    call(p, 9, carried({1}), false, {1}, "%n%s");
    call(p, 12, carried({1}), false, {1}, "%d");
    p.writePhase("T");
    EXPECT_EQ(value(0, "T", "PID"), "10_%n%s_T");
    EXPECT_EQ(value(1, "T", "PID"), "10_%n%s_T");
    EXPECT_EQ(value(1, "T", "PGT"), "0|1");
}

} // namespace
