// Tangent normalisation: the zero column, the level below which values are
// left out of the projection, the .tn.tsv table and its debug companions,
// the factor division, and the suspicious-sample check's blocks and
// quarters.
//
// Data: the panel of PanelFixture.h and hand-made tangent-normalised tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/pon/TangentNormalization.h"
#include "base/Error.h"
#include "tests/algo/cnv/pon/PanelFixture.h"

namespace {

using cnvtest::PanelFixture;

constexpr double kLogFloor = -29.897352853986263;
constexpr double kAbsent = -28.897352853986263;

std::unique_ptr<TargetWeightMatrix> sampleOf(const PanelFixture& f, const std::vector<std::vector<double>>& columns,
                                             const std::vector<std::string>& names)
{
    auto m = std::make_unique<TargetWeightMatrix>(PanelFixture::T, int32_t(columns.size()));
    for (size_t j = 0; j < columns.size(); ++j)
        for (int i = 0; i < PanelFixture::T; ++i) m->set(i, int32_t(j), columns[j][size_t(i)]);
    m->targets = f.logNormals->targets;
    m->sampleNames = names;
    return m;
}

TEST(TangentNormalize, ZeroColumnAndTheAbsentLevel)
{
    const PanelFixture f;
    const auto counts = sampleOf(f, {{0, 3e-9, 1, 1, 1, 1, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}}, {"S1", "S2"});
    const auto tn = tangentNormalize(*counts, *f.panel);
    const TargetWeightMatrix& p = *tn->preTangent;
    // A column of zeros: every value at the floor, centred to 0.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p.get(i, 1), 0.0) << i;
    // Column 1: the zero count sits at the floor less the median; the tiny
    // count lies just above the absent level.
    const double mean = (0 + 3e-9 + 1 + 1 + 1 + 1 + 2 + 2) / 8.0;
    EXPECT_EQ(p.get(0, 0), kLogFloor - std::log2(1 / mean));
    EXPECT_LE(p.get(0, 0), kAbsent);
    EXPECT_GT(p.get(1, 0), kAbsent);
    // The projection leaves values at or below the level out, the
    // subtraction does not.
    const Matrix& pinv = *f.panel->reducedPonPinv;
    for (int e = 0; e < f.panel->numEigenSamples; ++e) {
        double beta = 0.0;
        for (int k = 0; k < 8; ++k) beta += pinv.get(e, k) * (p.get(k, 0) <= kAbsent ? 0.0 : p.get(k, 0));
        EXPECT_EQ(tn->betaHats->get(e, 0), beta) << e;
    }
    for (int i = 0; i < 8; ++i) {
        double projection = 0.0;
        for (int e = 0; e < f.panel->numEigenSamples; ++e)
            projection += f.panel->reducedPon->get(i, e) * tn->betaHats->get(e, 0);
        EXPECT_EQ(tn->tangentNormalized->get(i, 0), p.get(i, 0) - projection) << i;
    }
    // The counts stay as they were; the result keeps a copy with the names.
    EXPECT_EQ(counts->get(1, 0), 3e-9);
    EXPECT_EQ(tn->inputCounts->sampleNames, (std::vector<std::string>{"S1", "S2"}));
}

TEST(TangentNormalize, TableFiles)
{
    const PanelFixture f;
    testutil::TempDir dir("pel_tn");
    struct Case {
        std::vector<std::string> names;
        std::string header;
    };
    for (const Case& c : std::vector<Case>{{{"S1"}, "contig\tstart\tstop\tname\tS1"},
                                           {{"A", "B", "C"}, "contig\tstart\tstop\tname\tA\tB\tC"}}) {
        std::vector<std::vector<double>> columns(c.names.size(), std::vector<double>{5, 6, 7, 8, 9, 10, 11, 12});
        const auto tn = tangentNormalize(*sampleOf(f, columns, c.names), *f.panel);
        writeTangentNormalization(*tn, dir.file("out"));
        const std::string text = testutil::readFile(dir.file("out.tn.tsv"));
        EXPECT_EQ(text.substr(0, text.find('\n')), c.header);
        std::string second = text.substr(text.find('\n') + 1);
        second = second.substr(0, second.find('\n'));
        char value[32];
        std::snprintf(value, sizeof value, "%g", tn->tangentNormalized->get(0, 0));
        EXPECT_EQ(second.substr(0, second.find('\t', 14)), std::string("chr1\t1\t300\tT0\t") + value) << second;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.betaHats.txt")));
    debugLevel = 1;
    const auto tn = tangentNormalize(*sampleOf(f, {{5, 6, 7, 8, 9, 10, 11, 12}}, {"S1"}), *f.panel);
    writeTangentNormalization(*tn, dir.file("dbg"));
    debugLevel = 0;
    EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(dir.path()), {}, [](const auto&) { return true; }), 3 + 1);
    const std::string pre = testutil::readFile(dir.file("dbg.preTangent.txt"));
    EXPECT_EQ(pre.substr(0, pre.find('\n')), "contig\tstart\tstop\tname\tS1");
    EXPECT_EQ(std::count(pre.begin(), pre.end(), '\n'), 9);
    const std::string beta = testutil::readFile(dir.file("dbg.betaHats.txt"));
    EXPECT_EQ(std::count(beta.begin(), beta.end(), '\n'), f.panel->numEigenSamples);
    // An unwritable prefix is the writer's open failure.
    EXPECT_THROW(writeTangentNormalization(*tn, dir.file("nodir/out")), RuntimeError);
}

TEST(TangentNormalize, AlignsToThePanelAndDividesByItsFactors)
{
    const PanelFixture f;
    // The counts in another order, with a target the panel lacks and without
    // one of the panel's.
    TargetWeightMatrix counts(4, 1);
    const std::vector<TargetPtr>& t = f.logNormals->targets;
    auto extra = std::make_shared<Target>(*t[0]);
    extra->name = "other";
    counts.targets = {t[3], extra, t[0], t[7]};
    counts.sampleNames = {"S"};
    for (int i = 0; i < 4; ++i) counts.set(i, 0, 100.0 * (i + 1));
    alignToPanel(counts, *f.panel);
    ASSERT_EQ(counts.nRows, 8);
    EXPECT_EQ(counts.targets, t);
    // Factor of target i is 10 + i / 3.
    EXPECT_EQ(counts.get(0, 0), 300.0 / (10.0 + 0 / 3.0));
    EXPECT_EQ(counts.get(3, 0), 100.0 / (10.0 + 3 / 3.0));
    EXPECT_EQ(counts.get(7, 0), 400.0 / (10.0 + 7 / 3.0));
    EXPECT_EQ(counts.get(1, 0), 0.0);
}

// A table of tangent-normalised values (log2) with its targets.
TangentNormalization table(const std::vector<std::string>& contigs, const std::vector<std::vector<double>>& rows,
                           const std::vector<std::string>& names)
{
    TangentNormalization r;
    const int32_t n = int32_t(rows.size()), s = int32_t(rows.front().size());
    r.tangentNormalized = std::make_unique<RowMajorMatrix>(n, s);
    r.inputCounts = std::make_unique<TargetWeightMatrix>(n, s);
    for (int32_t i = 0; i < n; ++i) {
        auto t = std::make_shared<Target>();
        t->contig = contigs[size_t(i)];
        t->name = 't' + std::to_string(i);
        r.inputCounts->targets.push_back(t);
        for (int32_t j = 0; j < s; ++j) r.tangentNormalized->set(i, j, rows[size_t(i)][size_t(j)]);
    }
    r.inputCounts->sampleNames = names;
    return r;
}

TEST(SuspiciousSamples, BlocksAndQuarters)
{
    const double up = std::log2(1.5); // 2^up - 1 = 0.5 above a block median of 1
    struct Case {
        std::vector<std::string> contigs;
        std::vector<std::vector<double>> rows; // one value per sample
        std::vector<std::string> found;
        std::string lines;
    };
    const std::vector<std::string> threeThenTen = {"A", "A", "A", "B", "B", "B", "B", "B", "B", "B", "B", "B", "B"};
    std::vector<std::vector<double>> flat(13, std::vector<double>(3, 0.0));
    auto with = [&](std::vector<std::pair<int, int>> cells) {
        auto rows = flat;
        for (auto [i, s] : cells) rows[size_t(i)][size_t(s)] = up;
        return rows;
    };
    const std::vector<Case> cases = {
        // The B target joins A's three in one block, reported under A.
        {threeThenTen, with({{3, 1}}), {"N2"},
         "Sample #1 N2 is suspicious at contig A with partial median 0.5 larger than 0.12.\n"},
        // Flagged once, then no longer examined; another sample in B's block.
        {threeThenTen, with({{0, 1}, {4, 1}, {5, 1}, {4, 2}, {5, 2}}), {"N2", "N3"},
         "Sample #1 N2 is suspicious at contig A with partial median 0.5 larger than 0.12.\n"
         "Sample #2 N3 is suspicious at contig B with partial median 0.5 larger than 0.12.\n"},
        // Seven targets: quarters of one value at 0, 1, 3 and 5; target 2 is in none.
        {std::vector<std::string>(7, "C"), {{0, 0, 0}, {0, 0, 0}, {0, up, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, up}, {0, 0, 0}},
         {"N3"}, "Sample #2 N3 is suspicious at contig C with partial median 0.5 larger than 0.12.\n"},
        // Fewer than four targets in all: nothing is examined.
        {{"A", "A", "B"}, {{up, up, 0}, {0, 0, 0}, {0, 0, 0}}, {}, ""},
        // A departure below 0.12 passes.
        {std::vector<std::string>(4, "D"), {{0, std::log2(1.11), 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {}, ""},
    };
    for (const Case& c : cases) {
        const TangentNormalization t = table(c.contigs, c.rows, {"N1", "N2", "N3"});
        testing::internal::CaptureStderr();
        EXPECT_EQ(findSuspiciousSamples(t), c.found);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
    }
    TangentNormalization t = table({"A", "A", "A", "A"}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {"N1"});
    try {
        findSuspiciousSamples(t);
        ADD_FAILURE() << "one name for two columns passed";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The number of targets in the input tangent normalization result does not match the number of "
                  "samples");
    }
}

} // namespace
