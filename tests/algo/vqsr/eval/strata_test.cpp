// The stratification axes and the enumeration of strata: mixed-radix
// order with the last axis fastest, nothing when an axis has no state.
#include <gtest/gtest.h>

#include "algo/vqsr/eval/EvalStrata.h"
#include "eval_fixtures.h"

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<size_t> enumerate(const std::vector<std::vector<uint8_t>>& bits)
{
    std::vector<size_t> out;
    StrataIterator it(bits);
    while (it.next()) out.push_back(it.stratum());
    // A restarted iterator visits the same strata again.
    it.restart();
    size_t i = 0;
    while (it.next()) EXPECT_EQ(it.stratum(), out[i++]);
    EXPECT_EQ(i, out.size());
    return out;
}

TEST(StrataIterator, MixedRadixOrder)
{
    struct Case {
        std::vector<std::vector<uint8_t>> bits;
        std::vector<size_t> strata;
    };
    const Case cases[] = {
        {{{1}, {1}, {1}, {1, 0, 1}}, {0, 2}},
        {{{0, 1}, {1, 1}, {1}, {1, 1, 0}}, {6, 7, 9, 10}},
        {{{1, 1}, {1}, {1}, {1, 1, 1}}, {0, 1, 2, 3, 4, 5}},
        {{{}, {1}, {1}, {1, 1, 1}}, {}},     // no comp track: nothing counted
        {{{1, 0}, {0, 0}, {1}, {1}}, {}},    // an axis with no state set
    };
    for (const Case& c : cases) EXPECT_EQ(enumerate(c.bits), c.strata);
}

TEST(Stratifiers, StatesAndNovelty)
{
    const std::vector<std::string> comps = {"comp", "dbsnp"}, evals = {"eval"};
    const std::set<int32_t> known = {1};
    const auto axes = makeStratifiers(comps, evals, known);
    ASSERT_EQ(axes.size(), 4u);
    const char* names[] = {"CompRod", "EvalRod", "JexlExpression", "Novelty"};
    for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(axes[i]->getName(), names[i]);
    EXPECT_EQ(axes[0]->getStates(), comps);
    EXPECT_EQ(axes[1]->getStates(), evals);
    EXPECT_EQ(axes[2]->getStates(), std::vector<std::string>{"none"});
    EXPECT_EQ(axes[3]->getStates(), (std::vector<std::string>{"all", "known", "novel"}));

    evaltest::Lines lines;
    struct Case {
        bool eval, comp;
        int32_t compTrack;
        std::vector<uint8_t> novelty;
    };
    const Case cases[] = {
        {true, true, 1, {1, 1, 0}},  // paired with a known track
        {true, true, 0, {1, 0, 1}},  // paired with a track that is not known
        {true, false, 1, {1, 0, 1}}, // no comp record
        {false, true, 1, {1, 0, 1}}, // an unpaired comp record is novel
    };
    for (const Case& c : cases) {
        RecordContext ctx;
        ctx.eval = c.eval ? lines.record("chrA 10 . A G 50 PASS .", 0) : TrackRecord{};
        ctx.eval.track = 0;
        ctx.comp = c.comp ? lines.record("chrA 10 . A G 50 PASS .", c.compTrack) : TrackRecord{};
        ctx.comp.track = c.compTrack;
        std::vector<uint8_t> bits;
        axes[3]->stratify(ctx, bits);
        EXPECT_EQ(bits, c.novelty);
        axes[0]->stratify(ctx, bits);
        EXPECT_EQ(bits, (std::vector<uint8_t>{uint8_t(c.compTrack == 0), uint8_t(c.compTrack == 1)}));
    }
}

} // namespace
