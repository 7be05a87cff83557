// The memo of filter lists: every list comes back bit for bit, whatever its
// form, lists that cannot be kept read as absent, and records are found by
// position and order among equal positions, after appends too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "algo/onco/tnfilter/PredictionMemo.h"

namespace {

using Probs = std::vector<double>;

bool sameBits(const Probs& a, const Probs& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(PredictionMemo, ListsComeBackBitForBit)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One record of two ALTs per list form.
    const std::vector<Probs> lists{{},         {0.0, 0.0},  {1.0, 1.0}, {0.25, 1e-300}, {0.0, 1.0},
                                   {-0.0, 0.0}, {1.0, nan}, {0.5, 0.5}};
    PredictionMemo memo(3);
    memo.reserve(2);
    for (size_t r = 0; r < lists.size(); ++r) {
        memo.addRecord(100 + static_cast<uint32_t>(r), 2);
        memo.set(0, lists[r]);
        memo.set(2, lists[lists.size() - 1 - r]);
    }
    memo.shrinkToFit();
    ASSERT_EQ(memo.size(), lists.size());
    Probs out{7.0};
    for (size_t r = 0; r < lists.size(); ++r) {
        EXPECT_EQ(memo.pos(r), 100 + r);
        EXPECT_EQ(memo.altCount(r), 2u);
        EXPECT_TRUE(memo.has(r, 0));
        EXPECT_FALSE(memo.has(r, 1)) << "never set";
        ASSERT_TRUE(memo.has(r, 2));
        // Read twice into the same buffer: nothing of the earlier read stays.
        for (int twice = 0; twice < 2; ++twice) {
            memo.get(r, 0, out);
            EXPECT_TRUE(sameBits(out, lists[r])) << r;
            memo.get(r, 2, out);
            EXPECT_TRUE(sameBits(out, lists[lists.size() - 1 - r])) << r;
        }
    }
}

TEST(PredictionMemo, ListNotOnePerAltIsNotKept)
{
    PredictionMemo memo(2);
    memo.addRecord(5, 2);
    memo.set(0, {0.5});
    memo.set(1, {0.5, 0.25, 0.125});
    EXPECT_FALSE(memo.has(0, 0));
    EXPECT_FALSE(memo.has(0, 1));
}

TEST(PredictionMemo, FindsByPositionAndOrdinal)
{
    PredictionMemo a(1), b(1);
    struct Rec {
        uint32_t pos;
        double p;
    };
    const std::vector<Rec> first{{10, 0.1}, {10, 0.2}, {12, 0.3}};
    const std::vector<Rec> second{{12, 0.4}, {30, 0.5}};
    for (const Rec& r : first) {
        a.addRecord(r.pos, 1);
        a.set(0, {r.p});
    }
    for (const Rec& r : second) {
        b.addRecord(r.pos, 1);
        b.set(0, {r.p});
    }
    a.append(b);
    ASSERT_EQ(a.size(), 5u);
    struct Find {
        uint32_t pos;
        size_t ordinal;
        size_t index; // kNone: absent
    };
    for (const Find& f : {Find{10, 0, 0}, Find{10, 1, 1}, Find{10, 2, PredictionMemo::kNone}, Find{12, 0, 2},
                          Find{12, 1, 3}, Find{30, 0, 4}, Find{11, 0, PredictionMemo::kNone},
                          Find{31, 0, PredictionMemo::kNone}, Find{0, 0, PredictionMemo::kNone}})
        EXPECT_EQ(a.find(f.pos, f.ordinal), f.index) << f.pos << " " << f.ordinal;
    Probs out;
    a.get(4, 0, out);
    EXPECT_EQ(out, Probs{0.5});

    // Records out of position order are never found.
    PredictionMemo unsorted(1);
    unsorted.addRecord(20, 1);
    unsorted.addRecord(10, 1);
    EXPECT_EQ(unsorted.find(20, 0), PredictionMemo::kNone);
    EXPECT_EQ(unsorted.find(10, 0), PredictionMemo::kNone);
}

} // namespace
