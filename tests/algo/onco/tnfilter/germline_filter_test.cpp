// The germline filter on hand-written records and segmentation tables: its
// edge cases, the segment it picks and the GERMQ it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "FilterRecords.h"
#include "TestUtil.h"
#include "algo/onco/tnfilter/SomaticFilterMath.h"

namespace {

using tnfiltertest::Line;
using tnfiltertest::makeFilter;
using tnfiltertest::messageOf;

// log10(e), the factor between natural and base-10 logs. Dividing a log10 value by it gives the
// natural log: NLOD=3 becomes 3 / 0.4343 = 6.908.
constexpr double kLog10E = 0.4342944819032518;

struct Fixture {
    testutil::TempDir dir{"pel_tnf_germline"};
    // The filter and expected() both read this one model, which is why the tests can compare
    // doubles for exact equality instead of within a tolerance.
    SomaticClustering model{1e6};

    // An empty table means no tumor_segments option at all, so the filter runs without segments.
    // Any other text goes to the fixed name seg.tsv in the fixture's directory; a second call
    // overwrites it, and the failure tests rebuild the expected message from that same name.
    std::unique_ptr<TNFilter> germline(const std::string& table = "")
    {
        if (table.empty()) return makeFilter("germline", model);
        const std::string path = dir.file("seg.tsv");
        testutil::writeFile(path, table);
        return makeFilter("germline", model, {{"tumor_segments", path}});
    }
    // What the filter should give for allele i of these values.
    double expected(double popaf, int depth, int k, double af, double maf, double nlod, int lengthChange) const
    {
        // POPAF is a negative log10, so 2 stands for a population frequency of 0.01. The NLOD is
        // turned from log10 to natural log before it joins the other terms, and lengthChange (ALT
        // length minus REF length) selects the prior.
        return germlineTerms(std::pow(10, -popaf), depth, k, af, maf, nlod / kLog10E, model.log_likelihood(k, depth),
                             model.log_prior(lengthChange))
            .value;
    }
};

const char* kHeaderLines = "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n";

TEST(GermlineFilter, EdgeCases)
{
    Fixture f;
    auto g = f.germline();
    EXPECT_EQ(g->kind(), TNFilter::kNonSomatic);
    auto p = [&](const std::string& line) { return g->predict(Line(line).record, {}, 0); };
    // TLOD and POPAF are both required: the first line lacks TLOD, the second POPAF. An empty list
    // means the filter has nothing to say, which differs from a probability of 0.
    EXPECT_TRUE(p("chr1 100 . A C . . POPAF=2 GT:AD:AF 0/1:10,10:0.5").empty());
    EXPECT_TRUE(p("chr1 100 . A C . . TLOD=20 GT:AD:AF 0/1:10,10:0.5").empty());
    // A POPAF of 10.5 is a frequency of about 3e-11; so rare an allele gets no germline value
    // either.
    EXPECT_TRUE(p("chr1 100 . A C . . TLOD=20;POPAF=10.5 GT:AD:AF 0/1:10,10:0.5").empty());
    // POPAF=0 is a frequency of 1 for the allele with the larger TLOD. The answer is then exactly
    // 1, and it is given to both ALTs although the second one's POPAF is 2.
    EXPECT_EQ(p("chr1 100 . A C,G . . TLOD=20,3;POPAF=0,2 GT:AD:AF 0/1:10,10,1:0.5,0.05"),
              (std::vector<double>{1, 1}));
    // Three ways to have no read evidence: AD is missing, AD sums to a depth of 0, or AF is
    // missing. Each must end in an empty list, not in a division by the depth.
    EXPECT_TRUE(p("chr1 100 . A C . . TLOD=20;POPAF=2 GT:AF 0/1:0.5").empty());
    EXPECT_TRUE(p("chr1 100 . A C . . TLOD=20;POPAF=2 GT:AD:AF 0/1:0,0:0.5").empty());
    EXPECT_TRUE(p("chr1 100 . A C . . TLOD=20;POPAF=2 GT:AD 0/1:10,10").empty());
    // Without NLOD the normal's odds are 0; with it they lower the value.
    const double noNlod = f.expected(2, 20, 10, 0.5, 0.5, 0, 0);
    EXPECT_EQ(p("chr1 100 . A C . . TLOD=20;POPAF=2 GT:AD:AF 0/1:10,10:0.5"), std::vector<double>{noNlod});
    EXPECT_EQ(p("chr1 100 . A C . . TLOD=20;POPAF=2;NLOD=3 GT:AD:AF 0/1:10,10:0.5"),
              std::vector<double>{f.expected(2, 20, 10, 0.5, 0.5, 3, 0)});
    // Guards the two checks before it: if NLOD were ignored on both sides they would still agree,
    // but this strict inequality would fail.
    EXPECT_LT(f.expected(2, 20, 10, 0.5, 0.5, 3, 0), noNlod);
    // From AF 0.9 the homozygous term joins.
    const double at89 = f.expected(0.3, 20, 18, 0.89, 0.5, 0, 0), at90 = f.expected(0.3, 20, 18, 0.9, 0.5, 0, 0);
    // Depth and alt count are equal on both sides and AF moves by only 0.01, so a rise here shows
    // that the two lines below fall on different sides of the 0.9 limit.
    EXPECT_GT(at90, at89);
    EXPECT_EQ(p("chr1 100 . A C . . TLOD=20;POPAF=0.3 GT:AD:AF 0/1:2,18:0.89"), std::vector<double>{at89});
    EXPECT_EQ(p("chr1 100 . A C . . TLOD=20;POPAF=0.3 GT:AD:AF 0/1:2,18:0.9"), std::vector<double>{at90});
    // Two ALTs: the larger TLOD decides, for both; its length sets the prior.
    EXPECT_EQ(p("chr1 100 . A C,AT . . TLOD=2,20;POPAF=1,3;NLOD=0.5,1 GT:AD:AF 0/1:20,3,9:0.1,0.28"),
              (std::vector<double>(2, f.expected(3, 32, 9, 0.28, 0.5, 1, 1))));
}

TEST(GermlineFilter, GermqWithTlodAndPopaf)
{
    Fixture f;
    auto g = f.germline();
    // The probabilities are handed to annotate directly, so GERMQ is tested apart from predict. It
    // is phred-scaled: 0.5 gives -10 * log10(0.5) = 3.01, written as 3. A probability of 1 would
    // give 0 but is written as 1, and an empty list gives 93. A null germq means the key must be
    // absent, as when TLOD or POPAF is missing.
    struct Case {
        std::string line;
        std::vector<double> probs;
        const char* germq;
    } cases[] = {
        {"chr1 100 . A C . . TLOD=20;POPAF=10.5 GT 0/1", {}, "93"},
        {"chr1 100 . A C . . TLOD=20;POPAF=0 GT 0/1", {1, 1}, "1"},
        {"chr1 100 . A C . . TLOD=20;POPAF=2 GT 0/1", {0.5}, "3"},
        {"chr1 100 . A C . . TLOD=20 GT 0/1", {0.5}, nullptr},
        {"chr1 100 . A C . . POPAF=2 GT 0/1", {0.5}, nullptr},
    };
    for (auto& c : cases) {
        Line l(c.line);
        g->annotate(l.record, c.probs, 0.5);
        auto it = l.record.info.find("GERMQ");
        if (!c.germq) {
            EXPECT_TRUE(it == l.record.info.end()) << c.line;
            continue;
        }
        // ASSERT, because the next line dereferences the iterator.
        ASSERT_TRUE(it != l.record.info.end()) << c.line;
        EXPECT_EQ(it->second, std::vector<std::string>{c.germq}) << c.line;
    }
}

TEST(GermlineFilter, MinorAlleleFractionOfTheFirstCoveringSegment)
{
    Fixture f;
    // 1-based inclusive segments (segments that overlap are refused); a
    // deletion across the first two takes the first. "contig_7" is a contig
    // like any other.
    auto g = f.germline(std::string(kHeaderLines) + "chr1\t1\t1000\t0.2\n"
                                                    "chr1\t1001\t2000\t0.3\n"
                                                    "contig_7\t100\t200\t0.35\n"
                                                    "chr2\t5000\t5000\t0.15\n");
    // A maf of 0.5 marks the places no segment covers. REF's length decides the span: "AAAA" at
    // 999 covers 999 to 1002 and touches two segments, while "AAAAA" at 98 reaches 102 and so
    // enters the segment that starts at 100.
    struct Case {
        const char* chrom;
        int pos; // 1-based
        const char* ref;
        double maf;
    } cases[] = {
        {"chr1", 1, "A", 0.2},         {"chr1", 1000, "A", 0.2},  {"chr1", 1001, "A", 0.3},
        {"chr1", 2000, "A", 0.3},      {"chr1", 2001, "A", 0.5},  {"chr1", 999, "AAAA", 0.2},
        {"chr1", 950, "A", 0.2},       {"contig_7", 150, "A", 0.35}, {"contig_7", 99, "A", 0.5},
        {"contig_7", 98, "AAAAA", 0.35}, {"chr2", 5000, "A", 0.15}, {"chr2", 4999, "A", 0.5},
        {"chr3", 10, "A", 0.5},
    };
    for (const Case& c : cases) {
        Line l(std::string(c.chrom) + " " + std::to_string(c.pos) + " . " + c.ref +
               " C . . TLOD=20;POPAF=2 GT:AD:AF 0/1:10,10:0.5");
        // ALT is one base in each case, so REF "AAAA" gives 1 - 4 = -3. The expected value needs
        // it because a deletion has another prior than a substitution.
        const int change = 1 - static_cast<int>(std::string(c.ref).size());
        EXPECT_EQ(g->predict(l.record, {}, 0), std::vector<double>{f.expected(2, 20, 10, 0.5, c.maf, 0, change)})
            << c.chrom << ":" << c.pos;
    }
}

TEST(GermlineFilter, TablesThatStopTheRun)
{
    Fixture f;
    EXPECT_THAT(messageOf([&] { f.germline("#<METADATA>SAMPLE=OTHER\ncontig\tstart\tend\tmaf\n"); }),
                ::testing::StartsWith("GermlineTNFilter: sample name in segmentation table file " + f.dir.file("seg.tsv") +
                                      " does not match tumor sample name. "));
    EXPECT_THAT(messageOf([&] { f.germline(std::string(kHeaderLines) + "chr1\t1\t1000\n"); }),
                ::testing::StartsWith("GermlineTNFilter: Incomplete line in segmentation table file " +
                                      f.dir.file("seg.tsv") + ": line 3 holds 3 fields"));
    EXPECT_THAT(messageOf([&] { makeFilter("germline", f.model, {{"tumor_segments", f.dir.file("none.tsv")}}); }),
                ::testing::StartsWith("GermlineTNFilter: cannot open segmentation table file " +
                                      f.dir.file("none.tsv") + ", No such file or directory"));
}

TEST(GermlineFilter, ListsThatDoNotFitStopTheRun)
{
    Fixture f;
    auto g = f.germline();
    // Each row pairs a record with the key its message must name. With two ALTs, TLOD, POPAF, NLOD
    // and AF need two values, and AD needs three because the reference comes first.
    tnfiltertest::expectInconsistent(*g, {
        {"chr1 100 . A C,G . . TLOD=20,3;POPAF=2 GT:AD:AF 0/1:10,10,1:0.5,0.05", "(POPAF)"},
        {"chr1 100 . A C,G . . TLOD=20,3;POPAF=2,2;NLOD=1 GT:AD:AF 0/1:10,10,1:0.5,0.05", "(NLOD)"},
        {"chr1 100 . A C,G . . TLOD=20,3;POPAF=2,2 GT:AD:AF 0/1:10,10:0.5,0.05", "(AD)"},
        {"chr1 100 . A C,G . . TLOD=20,3;POPAF=2,2 GT:AD:AF 0/1:10,10,1:0.5", "(AF)"},
    });
}

} // namespace
