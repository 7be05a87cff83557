// FILTER and AS_FilterStatus decisions, the learned threshold and the
// statistics, with stand-in filters of chosen kinds and levels.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/FilterDecisions.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vmodel/VcfVariant.h"

namespace {

// Checks how per-filter predictions become FILTER and AS_FilterStatus, how the threshold is
// learned, and how the statistics are summed, merged and printed. The fake filters supply only a
// key, a kind and a level; their predict returns nothing, because each test writes its prediction
// lists by hand. Records come from text lines through Line, which also reads the two results back
// as strings. Threshold and statistics tests need no record: they fill the state directly and
// compare the outcome with numbers that can be worked out by hand.
template <class Base>
class FakeFilter : public Base {
public:
    FakeFilter(const std::string& key, int kind) : Base(key), kind_(kind) {}
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<FakeFilter>(*this); }
    std::vector<double> predict(const VCFRecord&, std::string_view, int64_t) const override { return {}; }
    int kind() const override { return kind_; }
    const char* description() const override { return "fake"; }

private:
    int kind_;
};
using AlleleFake = FakeFilter<AlleleLevelTNFilter>;
using SiteFake = FakeFilter<SiteLevelTNFilter>;

struct Line {
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;
    explicit Line(const std::string& t) : text(t)
    {
        for (char& c : text)
            if (c == ' ') c = '\t';
        VCFHeader h;
        h.addSample("TUMOR");
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
    std::string filter() const
    {
        std::string s;
        // Names are joined in the order the record holds them, so the expected strings also fix
        // that order.
        for (const std::string& f : record.filters) s += (s.empty() ? "" : ";") + f;
        return s;
    }
    std::string status() const
    {
        auto it = record.info.find("AS_FilterStatus");
        return it == record.info.end() || it->second.empty() ? "<none>" : it->second[0];
    }
};

// Prediction lists hold pointers to these filters, so they live at namespace scope and outlast all
// the test cases.
const AlleleFake baseQual("base_qual", TNFilter::kArtifact);
const AlleleFake mapQual("map_qual", TNFilter::kArtifact);
const AlleleFake weak("weak_evidence", TNFilter::kEvidence);
const SiteFake clustered("clustered_events", TNFilter::kArtifact);
const SiteFake multi("multiallelic", TNFilter::kArtifact);

struct ApplyCase {
    const char* name;
    const char* alts;
    double threshold;
    // One entry per filter: an allele-level filter has a value for each ALT, a site-level one a
    // single value.
    PredictionList predictions;
    const char* status;
    const char* filter;
};

class ApplyFilters : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyFilters, SetsStatusAndFilter)
{
    const ApplyCase& c = GetParam();
    // The line starts with a LowQual filter and an old status, so each case also shows that both
    // are replaced and not added to.
    Line l(std::string("chr1 100 . A ") + c.alts + " . LowQual TLOD=5;AS_FilterStatus=old GT 0/1");
    applyFilters(l.record, c.predictions, c.threshold);
    EXPECT_EQ(l.status(), c.status);
    EXPECT_EQ(l.filter(), c.filter);
}

// An allele-level filter reaches FILTER only when it fails every ALT; two ALTs failed by different
// filters give FAIL, and one clean ALT gives PASS. A symbolic ALT has status SITE whatever its
// values, yet base_qual at {1, 1} still reaches FILTER. Site filters do not show in the status,
// and at threshold 0.01 a weight of 0.08 still passes while 0.3 fails. A value equal to the
// threshold passes. Names come out sorted: map_qual is listed before base_qual in its case but
// printed after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyFilters,
    ::testing::Values(
        ApplyCase{"TwoAltsFailedByDifferentFilters", "C,G", 0.1,
                  {{&baseQual, {1, 0}}, {&mapQual, {0, 1}}}, "base_qual|map_qual", "FAIL"},
        ApplyCase{"OneAltPasses", "C,G", 0.1, {{&baseQual, {1, 0}}}, "base_qual|SITE", "PASS"},
        ApplyCase{"TwoFiltersOnOneAllele", "C", 0.1, {{&mapQual, {1}}, {&baseQual, {1}}, {&weak, {0}}},
                  "base_qual,map_qual", "base_qual;map_qual"},
        ApplyCase{"SymbolicAltIsSiteNeverFail", "C,<NON_REF>", 0.1, {{&baseQual, {1, 0}}, {&mapQual, {0, 1}}},
                  "base_qual|SITE", "PASS"},
        ApplyCase{"SymbolicAltSiteFilterStillApplies", "C,<NON_REF>", 0.1, {{&baseQual, {1, 1}}}, "base_qual|SITE",
                  "base_qual"},
        ApplyCase{"EmptyStatusSetIsSite", "C", 0.1, {{&clustered, {0}}}, "SITE", "PASS"},
        ApplyCase{"NoPredictionIsSite", "C", 0.1, {}, "SITE", "PASS"},
        ApplyCase{"SiteWeightAtMaximumPasses", "C", 0.01, {{&clustered, {0.08}}}, "SITE", "PASS"},
        ApplyCase{"SiteWeightAboveTenthFails", "C", 0.01, {{&clustered, {0.3}}}, "SITE", "clustered_events"},
        ApplyCase{"OnlyTheHeavySiteEntry", "C", 0.01, {{&clustered, {1.0}}, {&multi, {0.05}}}, "SITE",
                  "clustered_events"},
        ApplyCase{"AllAllelesFailedBySameFilter", "C,G", 0.1, {{&baseQual, {1, 1}}}, "base_qual|base_qual",
                  "base_qual"},
        ApplyCase{"NoAltIsFail", ".", 0.1, {}, "", "FAIL"},
        ApplyCase{"ValueAtThresholdPasses", "C", 0.5, {{&weak, {0.5}}}, "SITE", "PASS"}),
    [](const auto& info) { return info.param.name; });

TEST(CombineByKind, LargestOfEachKindNeverBelowZero)
{
    const AlleleFake contamination("contamination", TNFilter::kNonSomatic);
    PredictionList p{{&baseQual, {0.2, -1}}, {&mapQual, {0.5, 0.1}}, {&contamination, {0.5, 0}}, {&weak, {0, 0.25}}};
    KindMaxima m;
    combineByKind(2, p, m);
    // Index 0 holds artifacts, 1 non-somatic and 2 evidence. For the first ALT the artifact
    // maximum is max(0.2, 0.5) = 0.5.
    EXPECT_EQ(m.byKind[0], (std::vector<double>{0.5, 0.1}));
    EXPECT_EQ(m.byKind[1], (std::vector<double>{0.5, 0}));
    EXPECT_EQ(m.byKind[2], (std::vector<double>{0, 0.25}));
    // Kinds are combined as if independent, 1 minus the product of (1 - maximum): 1 - 0.5 * 0.5 *
    // 1 = 0.75 here, and 1 - 0.9 * 1 * 0.75 = 0.325 for the second ALT.
    EXPECT_DOUBLE_EQ(m.combined[0], 1 - 0.5 * 0.5);
    EXPECT_DOUBLE_EQ(m.combined[1], 1 - 0.9 * 0.75);
}

TEST(ThresholdInForce, ClampedToOpenUnitInterval)
{
    ThresholdState s;
    s.current = 0;
    // A learned threshold can be exactly 0 or 1, as some cases below expect; it is kept as it is
    // in current, and inForce moves it 1e-10 inside the interval.
    EXPECT_EQ(s.inForce(), 1e-10);
    s.current = 1;
    EXPECT_EQ(s.inForce(), 0.9999999999);
    s.current = 0.3;
    EXPECT_EQ(s.inForce(), 0.3);
}

struct ThresholdCase {
    const char* name;
    // 0 keeps the constant, 1 maximises the F score with fScoreBeta, 2 limits the mean error to
    // maxFpRate.
    int strategy;
    double beta;
    double maxFp;
    std::vector<double> probs;
    double expected;
};

class ComputeThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ComputeThreshold, AsTheStrategySays)
{
    const ThresholdCase& c = GetParam();
    ThresholdState s;
    s.strategy = c.strategy;
    s.fScoreBeta = c.beta;
    s.maxFpRate = c.maxFp;
    // Both start at 0.1, so a result of 0.1 means the option was left in place.
    s.constant = s.current = 0.1;
    // Spread over two contigs, the second listed first in the state.
    for (size_t i = 0; i < c.probs.size(); ++i)
        s.collected[i % 2 ? "c2" : "c1"].emplace_back(static_cast<int>(i), c.probs[i]);
    computeThreshold(s, {{"c1", 0, 100}, {"c2", 0, 100}});
    EXPECT_DOUBLE_EQ(s.current, c.expected);
}

// The precision cases follow the running mean of the sorted probabilities. For 0.01, 0.02, 0.04,
// 0.3 the means are 0.01, 0.015, 0.023 and 0.0925; the last exceeds 0.05, so the threshold is
// 0.04. If the first value is already too high the result is 0, and if the limit is not exceeded
// at all it is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeThreshold,
    ::testing::Values(ThresholdCase{"FScoreAllOne", 1, 1, 0.05, {1, 1, 1}, 1},
                      ThresholdCase{"FScoreAllZero", 1, 1, 0.05, {0, 0, 0}, 1},
                      // F: k=1 0.667, k=2 0.8 (0.1 and 0.2 kept), k=3 0.7272, k=4 0.6154.
                      ThresholdCase{"FScoreMiddle", 1, 1, 0.05, {0.9, 0.1, 0.95, 0.2}, 0.2},
                      ThresholdCase{"FScoreEmptyKeepsOption", 1, 1, 0.05, {}, 0.1},
                      ThresholdCase{"PrecisionFirstTooHigh", 2, 1, 0.05, {0.5, 0.6}, 0},
                      ThresholdCase{"PrecisionStopsAtMean", 2, 1, 0.05, {0.01, 0.02, 0.3, 0.04}, 0.04},
                      ThresholdCase{"PrecisionNeverExceeded", 2, 1, 0.5, {0.1, 0.2}, 1},
                      ThresholdCase{"ConstantStays", 0, 1, 0.05, {0.9, 0.1}, 0.1}),
    [](const auto& info) { return info.param.name; });

std::string statsText(const FilterStats& s)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_TRUE(writeFilterStats(s, f));
    // open_memstream sets buf and len reliably only after a flush or close, so the stream is
    // closed before the string is built. The buffer then belongs to the caller, who must free it.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(FilterStats, AccumulateMergeAndWrite)
{
    FilterStats a, b;
    // Allele 0 fails (combined 0.8), allele 1 passes (0.05).
    accumulateFilterStats(a, {{&baseQual, {1, 0}}, {&weak, {0.8, 0.05}}}, {0.8, 0.05}, 0.1);
    EXPECT_EQ(a.passingAlleles, 1);
    // A failed allele is real with probability 1 - 0.8 = 0.2, which counts as a false negative;
    // the passing one adds its 0.05 as a false positive.
    EXPECT_NEAR(a.expectedFalseNegatives, 0.2, 1e-12);
    EXPECT_NEAR(a.expectedFalsePositives, 0.05, 1e-12);
    // weak_evidence fired at 0.8 and let 0.05 through; base_qual fired once.
    EXPECT_NEAR(a.perFilter["weak_evidence"].first, 0.05, 1e-12);
    EXPECT_NEAR(a.perFilter["weak_evidence"].second, 0.2, 1e-12);
    // A filter that fired is charged 1 minus the combined probability, not 1 minus its own value,
    // which would be 0 for base_qual.
    EXPECT_NEAR(a.perFilter["base_qual"].second, 0.2, 1e-12);
    // A value 1e-11 below the threshold counts as fired in the statistics.
    accumulateFilterStats(b, {{&mapQual, {0.1 - 1e-11}}}, {0.1 - 1e-11}, 0.1);
    EXPECT_NEAR(b.perFilter["map_qual"].second, 0.9, 1e-9);
    mergeFilterStats(a, b);
    // The allele of b passes although map_qual counts as fired, so the tolerance affects the
    // filter's row and not the pass count.
    EXPECT_EQ(a.passingAlleles, 2);
    // fdr is (0.05 + 0.1) / 2 passing alleles = 0.075. True positives are 0.95 + 0.9 = 1.85, so
    // sensitivity is 1.85 / (1.85 + 0.2) = 0.902. The FNR column divides by the same 2.05: 0.9 /
    // 2.05 = 0.44 for map_qual.
    EXPECT_EQ(statsText(a), "#<METADATA>fdr=0.075\n#<METADATA>sensitivity=0.902\nfilter\tFP\tFDR\tFN\tFNR\n"
                            "base_qual\t0.00\t0.00\t0.20\t0.10\nmap_qual\t0.00\t0.00\t0.90\t0.44\n"
                            "weak_evidence\t0.05\t0.03\t0.20\t0.10\n");
}

TEST(FilterStats, NoPassingAllele)
{
    FilterStats s;
    accumulateFilterStats(s, {{&baseQual, {1}}}, {1}, 0.1);
    // With nothing passing, both rates print as 0.000 and not as the result of 0 / 0. The combined
    // value of 1 gives base_qual a false negative share of 0, and it gets no row.
    EXPECT_EQ(statsText(s), "#<METADATA>fdr=0.000\n#<METADATA>sensitivity=0.000\nfilter\tFP\tFDR\tFN\tFNR\n");
    FilterStats t;
    accumulateFilterStats(t, {{&baseQual, {1}}}, {0.5}, 0.1);
    EXPECT_EQ(statsText(t), "#<METADATA>fdr=0.000\n#<METADATA>sensitivity=0.000\nfilter\tFP\tFDR\tFN\tFNR\n"
                            "base_qual\t0.00\t0.00\t0.50\t1.00\n");
}

TEST(FilterStats, LogReplayedInPiecesEqualsRecordByRecordSums)
{
    // Values whose sums round differently when grouped: a log replayed
    // piece by piece must give the very bits of record-by-record sums.
    struct Rec {
        PredictionList predictions;
        std::vector<double> combined;
    };
    std::vector<Rec> recs;
    for (int i = 0; i < 40; ++i) {
        // Early records and every seventh lie above the threshold of 0.1 and later ones mostly
        // below, so failed and passing alleles are both summed.
        const double a = 1.0 / (3 + i) + (i % 7 == 0 ? 0.5 : 0.0);
        const double b = 1e-3 * (i % 5) + 1e-17 * i;
        // base_qual fires on every third record, and clustered_events has an empty list, which the
        // log must carry without a value to read.
        recs.push_back({{{&baseQual, {i % 3 == 0 ? 1.0 : 0.0, 0}}, {&weak, {a, b}}, {&clustered, {}}}, {a, b}});
    }
    FilterStats direct;
    for (const Rec& r : recs) accumulateFilterStats(direct, r.predictions, r.combined, 0.1);
    FilterStats replayed;
    FilterStatsLog log;
    for (size_t i = 0; i < recs.size(); ++i) {
        log.add(recs[i].predictions, recs[i].combined, 0.1);
        // Pieces end after records 4, 13, 22 and 31, and the rest is replayed after the loop, so
        // the pieces differ in length.
        if (i % 9 == 4) log.replay(replayed);
    }
    log.replay(replayed);
    log.replay(replayed); // replaying forgets: a second replay adds nothing
    EXPECT_EQ(replayed.passingAlleles, direct.passingAlleles);
    EXPECT_EQ(replayed.expectedTruePositives, direct.expectedTruePositives);
    EXPECT_EQ(replayed.expectedFalsePositives, direct.expectedFalsePositives);
    EXPECT_EQ(replayed.expectedFalseNegatives, direct.expectedFalseNegatives);
    // The sizes are compared first because operator[] below would quietly add a name missing from
    // replayed.
    ASSERT_EQ(replayed.perFilter.size(), direct.perFilter.size());
    for (const auto& [name, fpfn] : direct.perFilter) {
        EXPECT_EQ(replayed.perFilter[name].first, fpfn.first) << name;
        EXPECT_EQ(replayed.perFilter[name].second, fpfn.second) << name;
    }
    EXPECT_EQ(statsText(replayed), statsText(direct));
}

TEST(MergeThresholdState, ContigsInReferenceOrder)
{
    ThresholdState into, from;
    from.collected["c2"] = {{5, 0.5}};
    from.collected["c1"] = {{3, 0.3}};
    from.collected["other"] = {{1, 0.1}};
    into.collected["c1"] = {{1, 0.9}};
    // Entries of from are appended after those already in into, and a contig that is not in the
    // list is dropped.
    mergeThresholdState(into, {{"c1", 0, 10}, {"c2", 0, 10}}, from);
    EXPECT_EQ(into.collected["c1"], (std::vector<std::pair<int, double>>{{1, 0.9}, {3, 0.3}}));
    EXPECT_EQ(into.collected["c2"], (std::vector<std::pair<int, double>>{{5, 0.5}}));
    // count is used because operator[] would create the entry being tested for.
    EXPECT_FALSE(into.collected.count("other"));
}

} // namespace
