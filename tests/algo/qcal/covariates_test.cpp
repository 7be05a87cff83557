// Recalibration covariates and quality math: the platform map, the
// empirical-quality estimator, context codes and cycle slots, worked out by
// hand from the definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/qcal/QCalCovariates.h"
#include "algo/qcal/RecalTables.h"
#include "base/Error.h"

namespace {

TEST(QCalPlatform, Names)
{
    // Case does not matter and a longer name can still match, as illumina-novaseq does. Unknown,
    // empty and null names all give -1, an index that computeCycleCovariate refuses.
    const std::vector<std::pair<const char*, int>> cases = {
        {"SOLEXA", 0},  {"SLX", 0},       {"ILLUMINA", 0},   {"illumina-novaseq", 0}, {"ELEMENT", 0},
        {"SOLID", 1},   {"PACBIO", 2},    {"COMPLETE", 3},   {"DNBSEQ", 3},           {"LS454", 5},
        {"454", 5},     {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9},          {"ONT", -1},
        {"", -1},       {nullptr, -1},
    };
    for (const auto& [name, index] : cases) EXPECT_EQ(platformIndex(name), index) << (name ? name : "null");
}

TEST(QCalEstimate, Cases)
{
    struct Case {
        const char* what;
        int64_t observations;
        double errors;
        int maxQ;
        double prior;
        double expected;
    };
    // Without observations the prior comes back, cut to maxQ: 3 stays 3 under 93 and becomes 2
    // under 2. With data, 10 errors in 1000 are a rate of 0.01, or Q20, and 3000000 in 3000000000
    // are 0.001, or Q30; that last count is above the largest signed 32-bit number, 2147483647.
    const std::vector<Case> cases = {
        // n = 2, k = 1: the likelihood peaks at an error rate of 1/2 (Q3).
        {"empty cell", 0, 0, 93, 3, 3},
        {"empty cell, capped", 0, 0, 2, 3, 2},
        {"1% errors", 1000, 10, 93, 20, 20},
        {"counts beyond 32 bits keep their rate", 3000000000LL, 3000000, 93, 30, 30},
    };
    for (const auto& c : cases) {
        QCalDataUnit cell;
        cell.observations = c.observations;
        // Errors are kept as whole numbers in units of 1 / kQCalErrorScale, so a plain count has
        // to be scaled before it is stored.
        cell.errors = uint64_t(c.errors * kQCalErrorScale);
        EXPECT_EQ(estimateEmpiricalQuality(cell, c.maxQ, c.prior), c.expected) << c.what;
        // The estimate is also left in the cell, and it must be the same value as the one
        // returned.
        EXPECT_EQ(cell.empiricalQuality, c.expected) << c.what;
    }
}

TEST(QCalContext, ForwardReverseAndRegion)
{
    const char* bases = "ACGTNACg";
    // The slot for "no context". Two bases of two bits give codes 0 to 15, so 16 is the first
    // number free.
    const int W = 16;
    struct Case {
        const char* what;
        bool reverse;
        int a, m;
        std::vector<int> codes;
    };
    // With A, C, G, T as 0 to 3, forward position 1 is A then C: 0 + 1 * 4 = 4. Reverse position 0
    // takes the complements T and G: 3 * 4 + 2 = 14. An N spoils both contexts it belongs to,
    // lower-case g counts as G, and a base whose neighbour lies outside the region has no context
    // either.
    const std::vector<Case> cases = {
        // Forward: base i-1 in bits 0-1, base i in bits 2-3.
        {"forward", false, 0, 8, {W, 4, 9, 14, W, W, 4, 9}},
        // Reverse: complement of base i in bits 2-3, of base i+1 in bits 0-1.
        {"reverse", true, 0, 8, {14, 9, 4, W, W, 14, 9, W}},
        {"forward region", false, 1, 5, {W, W, 9, 14, W, W, W, W}},
        {"reverse region", true, 1, 5, {W, 9, 4, W, W, W, W, W}},
    };
    for (const auto& c : cases) {
        // Filled with -1 to show that positions outside the region are written too, with W, and
        // not just left alone.
        std::vector<int> out(8, -1);
        computeContextCovariate(8, 2, out.data(), W, bases, c.a, c.m, c.reverse);
        EXPECT_EQ(out, c.codes) << c.what;
    }
}

TEST(QCalCycle, DiscretePlatforms)
{
    // A slot is the cycle minus s, so cycles -10 to 10 take slots 0 to 20, and 21 is left for
    // "other".
    const int M = 10, s = -M, b = M, other = 2 * M + 1;
    const std::vector<int32_t> table = makeCycleOffsetTable(M, s, b);
    ASSERT_EQ(table.size(), size_t(4 * M));
    EXPECT_TRUE(makeCycleOffsetTable(0, 0, -1).empty());
    struct Case {
        const char* what;
        int L;
        bool reverse, second;
        std::vector<int> cycles; // of the substitution slots
        std::vector<int> indel;  // indel slots, as cycles (0: the other slot)
    };
    // Indels get a cycle only when at least four bases lie on either side: of ten bases just the
    // fifth and sixth qualify, and of five bases none.
    const std::vector<Case> cases = {
        {"forward", 5, false, false, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
        {"reverse", 5, true, false, {5, 4, 3, 2, 1}, {0, 0, 0, 0, 0}},
        {"second forward", 5, false, true, {-1, -2, -3, -4, -5}, {0, 0, 0, 0, 0}},
        {"second reverse", 5, true, true, {-5, -4, -3, -2, -1}, {0, 0, 0, 0, 0}},
        {"ten bases", 10, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 0, 0, 0, 5, 6, 0, 0, 0, 0}},
        {"reverse, as long as allowed", 10, true, false, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {0, 0, 0, 0, 6, 5, 0, 0, 0, 0}},
    };
    std::vector<int32_t> work(size_t(M), -7);
    const std::string bases(10, 'A');
    for (const auto& c : cases) {
        // The table holds four blocks of M offsets, in the order forward, reverse, second forward,
        // second reverse; the last one starts at 30 here.
        const int32_t* block = table.data() + M * (int(c.reverse) + 2 * int(c.second));
        const int32_t* slots =
            computeCycleCovariate(bases.data(), c.L, 0, c.second, c.reverse, s, b, work.data(), other, M, block);
        std::vector<int> got, gotIndel;
        for (int i = 0; i < c.L; ++i) {
            got.push_back(slots[i] + s);
            // No base has cycle 0, so 0 can stand for the "other" slot without being mistaken for
            // a cycle.
            gotIndel.push_back(work[size_t(i)] == other ? 0 : work[size_t(i)] + s);
        }
        EXPECT_EQ(got, c.cycles) << c.what;
        EXPECT_EQ(gotIndel, c.indel) << c.what;
    }
}

TEST(QCalCycle, LimitsAndPlatforms)
{
    // Never advise a --cycle_val_max the option refuses.
    const struct {
        int M, L;
        const char* want;
    } limits[] = {
        {10, 11,
         "Error: cycle 11 exceeding the maximum allowed: 10, please use the --cycle_val_max argument to increase the "
         "maximum allowed value, which will increase the memory consumption"},
        {kQCalMaxCycleLimit, kQCalMaxCycleLimit + 1,
         "Error: cycle 100001 exceeding the maximum allowed: 100000; --cycle_val_max takes at most 100000: leave "
         "longer reads out with --read_filter ReadLengthFilter,max_read_len=100000 and use --cycle_val_max 100000"},
    };
    // Each read is one base longer than its limit. Below the highest limit the message advises a
    // larger value; at that limit there is none, so it names the read filter instead.
    for (const auto& c : limits) {
        const std::vector<int32_t> offsets = makeCycleOffsetTable(c.M, -c.M, c.M);
        std::vector<int32_t> cycles(size_t(c.L));
        const std::string longer(size_t(c.L), 'A');
        try {
            computeCycleCovariate(longer.data(), c.L, 0, false, false, -c.M, c.M, cycles.data(), 2 * c.M + 1, c.M,
                                  offsets.data());
            FAIL() << "a read longer than the cycle limit was accepted";
        } catch (const CycleLimitError& e) {
            // The whole text is compared because it tells users which options to set.
            EXPECT_STREQ(e.what(), c.want);
        }
    }
    const int M = 10;
    const std::vector<int32_t> table = makeCycleOffsetTable(M, -M, M);
    std::vector<int32_t> work(32);
    const std::string bases(11, 'A');
    // The read of 5 bases is well within the limit of 10, so the platform alone can cause the
    // error.
    for (int platform : {4, 10, -1}) {
        try {
            computeCycleCovariate(bases.data(), 5, platform, false, false, -M, M, work.data(), 21, M, table.data());
            FAIL() << platform;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error: the specified platform index " + std::to_string(platform) + " is not supported");
        }
    }
}

TEST(QCalCycle, FlowPlatforms)
{
    const int M = 10, s = -M, b = M, other = 21;
    struct Case {
        const char* bases;
        bool reverse, second;
        std::vector<int> cycles;
    };
    // A cycle goes on while the bases follow the flow order, and repeats share a flow: in TTACGGA
    // the first six bases fit into cycle 1 and the last A needs cycle 2. GAT runs against the
    // order and takes a new cycle for each base; walked from its end it is T, A, G and fits into
    // one.
    const std::vector<Case> cases = {
        // One cycle per flow of T, A, C, G.
        {"TTACGGA", false, false, {1, 1, 1, 1, 1, 1, 2}},
        {"GAT", false, false, {1, 2, 3}},
        // A base other than A, C, G, T takes the next cycle.
        {"TNA", false, false, {1, 2, 2}},
        {"GAT", false, true, {-1, -2, -3}},
        // Reverse reads are walked from their last base, uncomplemented.
        {"GAT", true, false, {1, 1, 1}},
        {"TAG", true, false, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> work(size_t(M), -7);
        const int L = int(std::string(c.bases).size());
        // Flow cycles depend on the bases and not just on the position, so no offset block is
        // passed.
        const int32_t* slots =
            computeCycleCovariate(c.bases, L, 5, c.second, c.reverse, s, b, work.data(), other, M, nullptr);
        // Here the slots are written to the work array itself and that array is returned, whereas
        // on discrete platforms it holds the indel slots.
        EXPECT_EQ(slots, work.data());
        std::vector<int> got;
        for (int i = 0; i < L; ++i) got.push_back(slots[i] + s);
        EXPECT_EQ(got, c.cycles) << c.bases << (c.reverse ? " reverse" : "") << (c.second ? " second" : "");
    }
}

} // namespace
