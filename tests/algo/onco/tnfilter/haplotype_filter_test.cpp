// The filtered-haplotype filter: what a learning pass records per phased
// call, what the next pass gives back within the distance, and how clones
// fold into the algorithm's filter.
#include <gtest/gtest.h>

#include "FilterRecords.h"

namespace {

using tnfiltertest::Line;
using tnfiltertest::makeFilter;
using tnfiltertest::messageOf;

// The filters serve as the sources of the predictions handed to see(). The model is declared first
// because members are built in that order and both filters are made on it.
struct Fixture {
    SomaticClustering model{1e6};
    std::unique_ptr<TNFilter> artifact = makeFilter("base_qual", model);
    std::unique_ptr<TNFilter> evidence = makeFilter("weak_evidence", model);

    // One learning pass's call: the other filters' lists for the record.
    static void see(TNFilter& h, const std::string& line, PredictionList predictions)
    {
        Line l(line);
        // The four empty lists stand for inputs these tests leave out; only the record and the
        // other filters' predictions matter. Nothing given here shows in predict until learn() has
        // run.
        h.accumulate(l.record, {}, {}, {}, {}, predictions);
    }
    static std::vector<double> predict(const TNFilter& h, const std::string& line)
    {
        return h.predict(Line(line).record, {}, 0);
    }
};

// Both calls share PGT and PID and lie exactly 50 bases apart, the number the distance cases are
// built around. The second has two ALTs, so its predictions hold two equal values.
const char* kFirst = "chr1 1000 . A C . . . GT:AD:PGT:PID 0|1:20,5:0|1:1000_A_C";
const char* kSecond = "chr1 1050 . G T,C . . . GT:AD:PGT:PID 0|1:20,5,1:0|1:1000_A_C";

TEST(HaplotypeFilter, NearbyCallsOfTheHaplotypeTakeTheHighest)
{
    // The distance is inclusive: 50 still reaches the neighbour, 40 does not, and 0 leaves a call
    // with its own position only. Without the option the default has to reach at least 50 bases.
    // The first call gives 0.8 throughout, since its own value is already the highest.
    struct Case {
        const char* distance;
        double first, second;
    } cases[] = {{nullptr, 0.8, 0.8}, {"100", 0.8, 0.8}, {"40", 0.8, 0.1}, {"50", 0.8, 0.8}, {"0", 0.8, 0.1}};
    for (const Case& c : cases) {
        Fixture f;
        TNFilterOptions options;
        if (c.distance) options["max_haplotype_distance"] = c.distance;
        auto h = makeFilter("haplotype", f.model, options);
        EXPECT_TRUE(Fixture::predict(*h, kFirst).empty());
        // The 0.95 of weak_evidence must not win; the recorded value is the artifact filter's 0.8.
        Fixture::see(*h, kFirst, {{f.artifact.get(), {0.8}}, {f.evidence.get(), {0.95}}});
        // A call with several ALTs is recorded by its largest value, here 0.1. That is what the
        // second call falls back to when the first is out of reach.
        Fixture::see(*h, kSecond, {{f.artifact.get(), {0.1, 0.05}}});
        h->learn();
        EXPECT_EQ(Fixture::predict(*h, kFirst), std::vector<double>{c.first}) << c.distance;
        EXPECT_EQ(Fixture::predict(*h, kSecond), (std::vector<double>{c.second, c.second})) << c.distance;
    }
}

TEST(HaplotypeFilter, UnphasedCallsTakeNoPart)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    // Phasing needs both PGT and PID with real values. The lines lack both, lack one of them in
    // turn, or hold "." in both.
    const char* lines[] = {
        "chr1 1000 . A C . . . GT:AD 0/1:20,5",
        "chr1 1000 . A C . . . GT:AD:PGT 0|1:20,5:0|1",
        "chr1 1000 . A C . . . GT:AD:PID 0|1:20,5:1000_A_C",
        "chr1 1000 . A C . . . GT:AD:PGT:PID 0|1:20,5:.:.",
    };
    for (const char* line : lines) Fixture::see(*h, line, {{f.artifact.get(), {0.9}}});
    h->learn();
    for (const char* line : lines) EXPECT_TRUE(Fixture::predict(*h, line).empty()) << line;
}

TEST(HaplotypeFilter, EvidenceAndItsOwnValuesAreNotArtifacts)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    auto earlier = makeFilter("haplotype", f.model);
    // No entry here may count. The 0.7 comes from another haplotype filter object, so the
    // exclusion cannot rest on comparing pointers with h itself. The remaining artifact value is
    // 0, and a haplotype whose highest value is 0 gives an empty list, not a zero.
    Fixture::see(*h, kFirst, {{f.evidence.get(), {0.99}}, {earlier.get(), {0.7}}, {f.artifact.get(), {0}}});
    h->learn();
    EXPECT_TRUE(Fixture::predict(*h, kFirst).empty());
    // Another entry of the window above 0 still counts.
    Fixture::see(*h, kFirst, {{f.evidence.get(), {0.99}}});
    // The second call is within the default distance, so the first one takes its 0.6 even though
    // its own entry holds nothing above 0.
    Fixture::see(*h, kSecond, {{f.artifact.get(), {0.3, 0.6}}});
    h->learn();
    EXPECT_EQ(Fixture::predict(*h, kFirst), std::vector<double>{0.6});
}

TEST(HaplotypeFilter, EqualPositionsAreAllKept)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    // The highest value is fed in second, so keeping just the first or just the last entry of a
    // position would fail.
    Fixture::see(*h, kFirst, {{f.artifact.get(), {0.3}}});
    Fixture::see(*h, kFirst, {{f.artifact.get(), {0.6}}});
    Fixture::see(*h, kFirst, {{f.artifact.get(), {0.2}}});
    h->learn();
    EXPECT_EQ(Fixture::predict(*h, kFirst), std::vector<double>{0.6});
}

TEST(HaplotypeFilter, SameTextsOnAnotherContigAreAnotherHaplotype)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    Fixture::see(*h, kFirst, {{f.artifact.get(), {0.8}}});
    // Only 10 bases from the first call by number and with the same PID text. Were the contig left
    // out of the key, this call would receive 0.8 instead of an empty list.
    const char* other = "chr2 1010 . A C . . . GT:AD:PGT:PID 0|1:20,5:0|1:1000_A_C";
    Fixture::see(*h, other, {{f.artifact.get(), {0}}});
    h->learn();
    EXPECT_EQ(Fixture::predict(*h, kFirst), std::vector<double>{0.8});
    EXPECT_TRUE(Fixture::predict(*h, other).empty());
}

TEST(HaplotypeFilter, ClonesMergeAndLearnReplacesTheTable)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    // Learning copies: each accumulates on its own, and merge() folds their entries into h. For
    // the shared position the higher value, 0.7 from b, has to survive.
    auto a = h->clone();
    auto b = h->clone();
    Fixture::see(*a, kFirst, {{f.artifact.get(), {0.4}}});
    Fixture::see(*b, kFirst, {{f.artifact.get(), {0.7}}});
    Fixture::see(*b, "chr1 5000 . A C . . . GT:AD:PGT:PID 0|1:20,5:1|0:5000_A_C", {{f.artifact.get(), {0.2}}});
    h->merge(*a);
    h->merge(*b);
    EXPECT_TRUE(Fixture::predict(*h, kFirst).empty()); // not learned yet
    h->learn();
    EXPECT_EQ(Fixture::predict(*h, kFirst), std::vector<double>{0.7});
    // The lookup line has no AD: PGT and PID are enough to find the haplotype.
    EXPECT_EQ(Fixture::predict(*h, "chr1 5000 . A C . . . GT:PGT:PID 0|1:1|0:5000_A_C"), std::vector<double>{0.2});
    // A clone reads the learned table; the next learn keeps only what was
    // accumulated since.
    EXPECT_EQ(Fixture::predict(*h->clone(), kFirst), std::vector<double>{0.7});
    // Nothing was accumulated since the last learn(), so the new table is empty. Calling learn()
    // twice in a row therefore drops what was learned.
    h->learn();
    EXPECT_TRUE(Fixture::predict(*h, kFirst).empty());
}

TEST(HaplotypeFilter, KindOptionsAndHeader)
{
    Fixture f;
    auto h = makeFilter("haplotype", f.model);
    EXPECT_EQ(h->kind(), TNFilter::kArtifact);
    EXPECT_STREQ(h->description(), "Variant near filtered variant on same haplotype.");
    // Both alleles are above the threshold of 0.5, so the site gets the filter's name together
    // with the probability.
    EXPECT_EQ(h->siteFilters({0.9, 0.9}, 0.5), (std::map<std::string, double>{{"haplotype", 0.9}}));
    // The option is checked while the filter is built, before any record is seen.
    EXPECT_EQ(messageOf([&] { makeFilter("haplotype", f.model, {{"max_haplotype_distance", "-1"}}); }),
              "TNfilter: max_haplotype_distance -1 is not an int >= 0.");
}

} // namespace
