// Raw-data accumulators of joint calling and the builders' factories, as
// tables of inputs and merged outputs; the Fisher exact test and SOR.

#include "algo/annotator/RawData.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/FisherExact.h"
#include "base/LogSpace.h"

namespace {

// Texts are fed into raw-data accumulators and the merged output is compared with tables, first
// for accumulators built directly and then for those the annotator builders hand out by key. An
// accumulator takes several inputs in turn, gives one key and value, and can be reset for reuse
// under the same key. The last test is separate: it checks Fisher's exact test, the hypergeometric
// probability and the strand odds ratio against values that can be worked out by hand.
struct Input {
    // Indexed by output allele; the entry is the field of the text to read, or -1 if this input
    // lacks the allele. With {0, 2}, "5,6|1,1|2,3" adds 5,6 to allele 0 and 2,3 to allele 1, and
    // skips 1,1. Accumulators that are not per allele get an empty map.
    std::vector<int> map;
    std::string text;
    // Expected return of accumulate. Empty text counts as success for the plain sum, though it
    // adds nothing, but fails for a per-allele accumulator whose map asks for a field.
    bool ok;
};

struct Case {
    const char* what;
    // A function rather than an object, so that the table can be const and the loop still gets a
    // fresh accumulator to own.
    std::unique_ptr<Annotator::RawData> (*make)();
    std::vector<Input> inputs;
    const char* out; // null: output() returns false
};

std::unique_ptr<Annotator::RawData> sum() { return std::make_unique<SumRawData>("DP"); }
std::unique_ptr<Annotator::RawData> median() { return std::make_unique<MedianRawData>("BaseQRankSum"); }
// The 2 is the number of values per allele: commas separate them and bars separate alleles.
std::unique_ptr<Annotator::RawData> asInt2() { return std::make_unique<ASSumRawData<int>>("AS_SB_TABLE", 2); }
std::unique_ptr<Annotator::RawData> asDouble1() { return std::make_unique<ASSumRawData<double>>("AS_RAW_MQ", 1); }
// An allele's field is a flat list of value,count pairs, so "20,3,30,1" means 20 seen three times
// and 30 once. Merging adds the counts of equal values.
std::unique_ptr<Annotator::RawData> kv() { return std::make_unique<ASKVRawData>("AS_RAW_MQRankSum"); }

// Integers print plainly until a real number or a sign comes in; then the result has three
// decimals, as 10 + 2.5 gives 12.500. The median of an even count is the upper one: 1, 5, 7, 9
// gives 7. A failed input may leave a partial result: "1,x" keeps the 1 and prints 1,0. The
// histogram instead drops the whole field that fails, so "20,3,30" adds nothing, not even its
// complete first pair.
TEST(RawData, AccumulateAndOutput)
{
    const Case cases[] = {
        {"sum of integers", sum, {{{}, "10", true}, {{}, "15", true}}, "25"},
        {"sum turns real", sum, {{{}, "10", true}, {{}, "2.5", true}}, "12.500"},
        {"a sign makes it real", sum, {{{}, "-3", true}}, "-3.000"},
        {"nothing accumulated", sum, {}, nullptr},
        {"unparsable text adds nothing", sum, {{{}, "10", true}, {{}, "4x", false}, {{}, "", true}}, "10"},
        {"only empty text", sum, {{{}, "", true}}, nullptr},
        {"sum past 32 bits", sum, {{{}, "2000000000", true}, {{}, "2000000000", true}}, "4000000000"},
        {"upper median", median, {{{}, "1", true}, {{}, "9", true}, {{}, "5", true}, {{}, "7", true}}, "7"},
        {"real median", median, {{{}, "60.5", true}, {{}, "20", true}}, "60.500"},
        {"per-allele ints through maps", asInt2, {{{0, 2}, "5,6|1,1|2,3", true}, {{0, 1}, "1,1|4,4", true}}, "6,7|6,7"},
        {"per-allele doubles", asDouble1, {{{0, 1}, "1.5|2", true}, {{0, 1}, "1.5|2", true}}, "3.000|4.000"},
        {"hexadecimal and octal ints", asInt2, {{{0}, "0x10,010", true}}, "16,8"},
        {"allele missing from an input", asInt2, {{{0, -1}, "1,2", true}}, "1,2|0,0"},
        {"too few pieces", asInt2, {{{0}, "1", false}}, "1,0"},
        {"too many pieces", asInt2, {{{0}, "1,2,3", false}}, "1,2"},
        {"trailing comma reads 0", asInt2, {{{0}, "4,", true}}, "4,0"},
        {"not a number", asInt2, {{{0}, "1,x", false}}, "1,0"},
        {"empty map", asInt2, {{{}, "1,2", true}}, nullptr},
        // A map entry past the text's fields fails instead of reading on.
        {"field beyond the text", asInt2, {{{0, 2}, "1,1|2,2", false}}, "1,1|0,0"},
        {"empty text has no fields", asDouble1, {{{0}, "", false}}, "0.000"},
        {"histograms merge", kv, {{{0, 1}, "20,3|25,2", true}, {{0, 1}, "20,1,30,1|", true}}, "20,4,30,1|25,2"},
        {"zero counts are left out", kv, {{{0, 1}, "20,0|25,2", true}}, "|25,2"},
        {"key without count", kv, {{{0, 1}, "20,3,30|25,2", false}}, "|"},
        {"histogram piece not a number", kv, {{{0}, "20,x", false}}, ""},
        {"histogram field beyond the text", kv, {{{0, 1}, "20,3", false}}, "20,3|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Annotator::RawData> r = c.make();
        for (const Input& in : c.inputs) {
            // Not NUL-terminated: the text is read up to its length only.
            std::string padded = in.text + "999";
            // For "10" the buffer holds "10999"; reading past the given size would change the sum.
            EXPECT_EQ(r->accumulate(in.map, padded.data(), in.text.size()), in.ok) << in.text;
        }
        // Marker values that show whether output wrote anything: when it returns false, both
        // strings must be left as they were.
        std::string key = "untouched", value = "untouched";
        EXPECT_EQ(r->output(key, value), c.out != nullptr);
        if (c.out) {
            EXPECT_EQ(value, c.out);
            EXPECT_EQ(key, r->key);
        } else {
            EXPECT_EQ(key, "untouched");
            EXPECT_EQ(value, "untouched");
        }
        // Reset drops the accumulated data, so output fails again, but the key must survive
        // because the object is reused under the same name.
        r->reset();
        EXPECT_FALSE(r->output(key, value));
        EXPECT_EQ(r->key.empty(), false);
    }
}

TEST(RawData, BuilderFactories)
{
    struct Case {
        const AnnotatorBuilder* builder;
        const char* key;
        // The expected merged value, or "none" when the factory returns null for the key.
        const char* kind; // typeid-free: the output of one accumulated text
        const char* text;
        std::vector<int> map;
    };
    // What each factory hands out, told apart by how it merges "7" twice
    // (sum 14, median 7) or a per-allele text.
    auto merged = [](Annotator::RawData* r, const std::vector<int>& map, const std::string& text) {
        // Null is a valid answer: the builder has no raw data to merge for that key.
        if (!r) return std::string("none");
        r->accumulate(map, text.data(), text.size());
        r->accumulate(map, text.data(), text.size());
        std::string k, v;
        return r->output(k, v) ? v : std::string("empty");
    };
    // The key decides the kind, not the builder alone: CoverageAnnotator gives a sum for DP, a
    // median for MQ, per-allele doubles for AS_RAW_MQ and nothing for QD.
    const Case cases[] = {
        {coreBuilder<CoverageAnnotator>(), "DP", "14", "7", {}},
        {coreBuilder<CoverageAnnotator>(), "RAW_MQ", "14", "7", {}},
        {coreBuilder<CoverageAnnotator>(), "UDP", "14", "7", {}},
        {coreBuilder<CoverageAnnotator>(), "AS_RAW_MQ", "2.000|4.000", "1|2", {0, 1}},
        {coreBuilder<CoverageAnnotator>(), "QD", "none", "7", {}},
        {coreBuilder<CoverageAnnotator>(), "AS_QD", "none", "7", {}},
        {coreBuilder<CoverageAnnotator>(), "MQ", "7", "7", {}},
        {coreBuilder<MQZeroAnnotator>(), "MQ0", "14", "7", {}},
        {coreBuilder<RankSumAnnotator>(), "AS_RAW_MQRankSum", "60,2|50,2", "60,1|50,1", {0, 1}},
        {coreBuilder<RankSumAnnotator>(), "MQRankSum", "7", "7", {}},
        {coreBuilder<StrandBiasAnnotator>(), "AS_SB_TABLE", "2,4|6,8", "1,2|3,4", {0, 1}},
        {coreBuilder<StrandBiasAnnotator>(), "FS", "7", "7", {}},
        {coreBuilder<MedianMetricsAnnotator>(), "MBQ", "7", "7", {}},
        {coreBuilder<PhaserAnnotator>(), "PGT", "7", "7", {}},
        {coreBuilder<EntropyAnnotator>(), "Entropy", "14", "7", {}},
        {coreBuilder<AlleleCountAnnotator>(), "AC", "none", "7", {}},
        {coreBuilder<GQStatAnnotator>(), "NCC", "none", "7", {}},
        {coreBuilder<InbreedingAnnotator>(), "ExcessHet", "none", "7", {}},
        {coreBuilder<TandemRepeatAnnotator>(), "RPA", "none", "7", {}},
        {coreBuilder<GCContentAnnotator>(), "GC", "none", "7", {}},
    };
    for (const Case& c : cases) {
        // newRawData returns a plain pointer that the caller owns, so it is wrapped at once;
        // merged just borrows it.
        std::unique_ptr<Annotator::RawData> r(c.builder->newRawData(c.key));
        EXPECT_EQ(merged(r.get(), c.map, c.text), c.kind) << c.key;
        if (r) {
            EXPECT_EQ(r->key, c.key);
        }
    }
}

TEST(Fisher, ExactTestAndOddsRatio)
{
    // Done before the first probability is computed. The size of 1000 lies above the largest table
    // total used here, 800.
    initLog10Cache<double>(1000);
    // Tables with a larger total are scaled down to this many reads. For a total of 800, 202
    // becomes 50 and 197 becomes 49.
    const int target = 200;
    struct Case {
        int table[4];
        bool oneSided;
        double p;
    };
    const Case cases[] = {
        {{10, 10, 10, 10}, false, 1.0},
        {{3, 7, 7, 3}, false, 0.1789},
        {{3, 7, 7, 3}, true, 0.0894},
        {{0, 0, 0, 0}, false, 1.0},
    };
    for (const Case& c : cases) {
        // The cases are const, so the cells are copied into a writable array for the call.
        int t[4] = {c.table[0], c.table[1], c.table[2], c.table[3]};
        // The table 3,7,7,3 is symmetric, so its two-sided p is twice the one-sided one: 2 *
        // 0.0894 is about 0.1789. An empty table has p = 1.
        EXPECT_NEAR(fisherExactTest(&target, t, c.oneSided), c.p, 2e-4) << c.table[0] << c.oneSided;
    }
    // Phred-scaled p as text with three decimals. It must be given exactly four cells, because t
    // has room for four and is not initialised.
    auto fs = [&](std::initializer_list<int> cells) {
        int t[4];
        std::copy(cells.begin(), cells.end(), t);
        const double v = -10 * std::log10(fisherExactTest(&target, t, false));
        char buf[32];
        // For p = 1 the product is -0.0, which would print as "-0.000"; rounding that puts p just
        // above 1 would give a negative score. Both become 0.
        std::snprintf(buf, sizeof buf, "%.3f", v > 0 ? v : 0.0);
        return std::string(buf);
    };
    int strong[4] = {20, 0, 0, 20};
    const double p = fisherExactTest(&target, strong, false);
    // With perfect separation only the two extreme tables count: 2 / C(40,20) = 2 / 137846528820,
    // about 1.45e-11, or 108.4 on the Phred scale.
    EXPECT_NEAR(p, 1.45e-11, 0.01e-11);
    char one[16];
    std::snprintf(one, sizeof one, "%.1f", std::stod(fs({20, 0, 0, 20})));
    EXPECT_STREQ(one, "108.4");
    EXPECT_EQ(fs({3, 7, 7, 3}), "7.474");
    EXPECT_EQ(fs({10, 10, 10, 10}), "0.000");
    // 800 reads are scaled to 200: every cell divided by 4, truncated.
    EXPECT_EQ(fs({202, 198, 203, 197}), fs({50, 49, 50, 49}));
    // With all row and column sums 2, the probability is C(2,1) * C(2,1) / C(4,2) = 4/6.
    EXPECT_NEAR(hypergeometricProb(std::array<int, 4>{1, 1, 1, 1}.data()), 4.0 / 6.0, 1e-12);

    char sor[16];
    const int zero[4] = {0, 0, 0, 0};
    // With one added to each cell both ratios are 1, so the result is ln(1 + 1) = 0.693 instead of
    // a division by zero.
    std::snprintf(sor, sizeof sor, "%.3f", strandOddsRatio(zero));
    EXPECT_STREQ(sor, "0.693");
    // Direct formula with every cell plus one.
    const int t[4] = {9, 1, 2, 8};
    const double rf = 10, rr = 2, af = 3, ar = 9;
    // The strand ratios are smaller over larger, 2/10 for the reference and 3/9 for the alternate.
    // The symmetric odds ratio is 6/90 + 90/6, about 15.07, so the result is ln(0.2 * 15.07 /
    // 0.333), about 2.20.
    EXPECT_NEAR(strandOddsRatio(t), std::log((rr / rf) * (rr * af / (rf * ar) + rf * ar / (rr * af)) / (af / ar)), 1e-12);
}

} // namespace
