// The matrix family: the three storage kinds, the median cache of the
// coverage matrix, its row and column edits, and the statistics helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/cnv/pon/Matrix.h"

namespace {

// Every target lies on contig c1 and, with the defaults used below, spans 0 to 1, so targets
// differ by name only. Each call makes a new object, which is what gives the pointer comparisons
// on .get() their meaning.
TargetPtr target(const char* name, int32_t start = 0, uint32_t stop = 1)
{
    auto t = std::make_shared<Target>();
    t->contig = "c1";
    t->start = start;
    t->stop = stop;
    t->name = name;
    return t;
}

// Rows {1,2,3}, {4,5,6} named a and b, samples x y z.
std::unique_ptr<TargetWeightMatrix> twoByThree()
{
    // The constructor takes only sizes and values, so the targets (one per row) and the sample
    // names (one per column) are assigned afterwards.
    auto m = std::make_unique<TargetWeightMatrix>(2, 3, std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}});
    m->targets = {target("a"), target("b")};
    m->sampleNames = {"x", "y", "z"};
    return m;
}

TEST(CnvStatistics, Examples)
{
    struct Case {
        std::vector<double> v;
        double p; // < 0: the median
        double expected;
    };
    // The percentiles fit a position of n * p / 100 in the sorted values: 10% of 4 is 0.4 and
    // rounds up to the first value, 60% is 2.4 and gives the third, and 50% is exactly 2 and
    // averages the second and third to 2.5.
    const std::vector<Case> cases = {
        {{3, 1, 2}, -1, 2},     {{4, 1, 3, 2}, -1, 2.5}, {{1, 2, 3, 4}, 50, 2.5}, {{1, 2, 3, 4}, 10, 1},
        {{1, 2, 3, 4}, 100, 4}, {{4, 3, 2, 1}, 0, 1},    {{1, 2, 3, 4}, 60, 3},   {{7}, 30, 7},
    };
    for (const Case& c : cases) {
        std::vector<double> copy = c.v;
        const double got = c.p < 0 ? median(copy.data(), copy.size(), false)
                                   : percentile(copy.data(), copy.size(), false, c.p);
        EXPECT_DOUBLE_EQ(got, c.expected) << c.p;
        EXPECT_EQ(copy, c.v) << "a copy is sorted, not the caller's values";
        EXPECT_DOUBLE_EQ(c.p < 0 ? vectorMedian(c.v, c.v.size()) : vectorPercentile(c.v, c.v.size(), c.p), c.expected);
    }
    std::vector<double> v = {3, 1, 2};
    // With the flag true the sort happens in the caller's own array, so v itself ends up ordered.
    median(v.data(), v.size(), true);
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));
    // Only the first n values count.
    EXPECT_DOUBLE_EQ(vectorMedian({5, 1, 100, 100}, 2), 3);

    const std::vector<double> sd = {1, 2, 3, 4};
    // The mean is 2.5 and the squared deviations add up to 5, which is divided by n - 1 = 3.
    EXPECT_DOUBLE_EQ(standardDeviation(sd.data(), sd.size()), std::sqrt(5.0 / 3.0));
    RowMajorMatrix rm(2, 4, {1, 2, 3, 4, 2, 2, 2, 2});
    // The flag selects the root: true gives the standard deviation, false the variance 5/3. A
    // constant row gives 0.
    EXPECT_EQ(rowDeviations(rm, true), (std::vector<double>{std::sqrt(5.0 / 3.0), 0}));
    EXPECT_DOUBLE_EQ(rowDeviations(rm, false)[0], 5.0 / 3.0);
}

TEST(CnvMatrix, FlatKindsAgree)
{
    RowMajorMatrix r(2, 3, {1, 2, 3, 4, 5, 6});
    ColumnMajorMatrix c(r);
    EXPECT_EQ(c.data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(r.toColumnMajorArray(), c.data);
    EXPECT_EQ(c.toRowMajorArray(), r.data);
    EXPECT_EQ(c.toArray2D(), r.toArray2D());
    auto t = RowMajorMatrix::transposeOf(r);
    EXPECT_EQ(t->nRows, 3);
    EXPECT_EQ(t->nCols, 2);
    // The transpose in row order has the same flat array as the original in column order, so only
    // the two size checks above tell them apart.
    EXPECT_EQ(t->data, (std::vector<double>{1, 4, 2, 5, 3, 6}));

    RowMajorMatrix id(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    RowMajorMatrix prod(2, 3);
    multiply(r, id, prod);
    EXPECT_EQ(prod.data, r.data);
    RowMajorMatrix sum(2, 3);
    // The operands differ in storage, so the sum has to go by row and column: adding the flat
    // arrays would give 2 + 4 = 6 in second place, not 4.
    add(r, c, sum);
    EXPECT_EQ(sum.data, (std::vector<double>{2, 4, 6, 8, 10, 12}));
    subtract(sum, r, sum); // the result may be an operand
    EXPECT_EQ(sum.data, r.data);
}

TEST(CnvMatrixDeathTest, FlatKindsCheckIndices)
{
    RowMajorMatrix r(2, 3);
    // EXPECT_DEATH runs the statement in a child process, so r stays usable here. The text is a
    // pattern matched against stderr, hence its spacing has to follow the printed condition.
    EXPECT_DEATH(r.get(2, 0), "i< nRows && j < nCols");
    EXPECT_DEATH(r.get(-1, 0), "i< nRows && j < nCols");
    ColumnMajorMatrix c(2, 3);
    EXPECT_DEATH(c.set(0, 3, 1.0), "i< nRows && j < nCols");
    RowMajorMatrix bad(3, 3);
    // The shapes clash twice: 3 columns on the left meet 2 rows on the right, and the result has 3
    // rows instead of 2.
    EXPECT_DEATH(multiply(r, r, bad), "nRows == r->nRows && nCols == y->nRows");
    EXPECT_DEATH(add(r, bad, bad), "nRows == y->nRows && y->nRows == r->nRows");
}

TEST(CnvTargetWeightMatrix, MedianCache)
{
    // A matrix of zeros starts with valid medians, because they are all known to be 0.
    TargetWeightMatrix zero(3, 2);
    EXPECT_TRUE(zero.rowMediansValid);
    EXPECT_TRUE(zero.colMediansValid);
    EXPECT_EQ(zero.getRowMedians(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(zero.getColumnMedians(), (std::vector<double>{0, 0}));

    auto owned = twoByThree();
    TargetWeightMatrix& m = *owned;
    EXPECT_FALSE(m.colMediansValid);
    EXPECT_EQ(m.getColumnMedians(), (std::vector<double>{2.5, 3.5, 4.5}));
    EXPECT_EQ(m.getRowMedians(), (std::vector<double>{2, 5}));
    // A write makes both caches stale. Column 0 becomes {11, 4} with median 7.5, and row 0 becomes
    // {11, 2, 3} with median 3.
    m.set(0, 0, 11);
    EXPECT_FALSE(m.rowMediansValid);
    EXPECT_EQ(m.getColumnMedians(), (std::vector<double>{7.5, 3.5, 4.5}));
    EXPECT_EQ(m.getRowMedians(), (std::vector<double>{3, 5}));
    EXPECT_EQ(m.getColumn(2), (std::vector<double>{3, 6}));
    EXPECT_EQ(m.toRowMajorArray(), (std::vector<double>{11, 2, 3, 4, 5, 6}));

    TargetWeightMatrix fromFlat(RowMajorMatrix(2, 2, {1, 3, 5, 9}));
    EXPECT_TRUE(fromFlat.rowMediansValid && fromFlat.colMediansValid);
    // The fields are read directly, since a getter would fill a stale cache and hide a constructor
    // that had not.
    EXPECT_EQ(fromFlat.rowMedians, (std::vector<double>{2, 7}));
    EXPECT_EQ(fromFlat.colMedians, (std::vector<double>{3, 6}));
}

TEST(CnvTargetWeightMatrix, CloneSharesTargetsNotValues)
{
    auto owned = twoByThree();
    TargetWeightMatrix& m = *owned;
    m.fromCoverageFile = true;
    // Only the row medians are computed, so the two flags differ and the clone must copy each one
    // separately.
    m.getRowMedians();
    auto c = m.clone();
    EXPECT_TRUE(c->rowMediansValid);
    EXPECT_FALSE(c->colMediansValid) << "stale column medians stay stale";
    EXPECT_FALSE(c->fromCoverageFile);
    EXPECT_EQ(c->targets[1].get(), m.targets[1].get());
    c->set(0, 0, 99);
    EXPECT_EQ(m.get(0, 0), 1);
    EXPECT_EQ(c->sampleNames, m.sampleNames);
}

TEST(CnvTargetWeightMatrix, RowAndColumnEdits)
{
    TargetWeightMatrix m(4, 2, {{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    m.targets = {target("a"), target("b"), target("c"), target("d")};
    m.sampleNames = {"x", "y"};
    m.getRowMedians();
    m.getColumnMedians();
    // The indices refer to the matrix before the call. Rows b and d stay; if 2 were counted after
    // row 0 had gone, d would be lost instead of c. Row medians leave with their rows and stay
    // valid, but column medians depended on the removed values.
    m.removeRows({0, 2});
    EXPECT_EQ(m.nRows, 2);
    EXPECT_EQ(m.rows, (std::vector<std::vector<double>>{{2, 2}, {4, 4}}));
    EXPECT_EQ(m.rowMedians, (std::vector<double>{2, 4}));
    EXPECT_EQ(m.targets[1]->name, "d");
    EXPECT_TRUE(m.rowMediansValid);
    EXPECT_FALSE(m.colMediansValid);

    m.removeRow(0);
    EXPECT_EQ(m.nRows, 1);
    EXPECT_EQ(m.targets[0]->name, "d");

    auto ownedS = twoByThree();
    TargetWeightMatrix& s = *ownedS;
    // An unknown sample name changes nothing and is no error.
    s.removeSample("nobody");
    EXPECT_EQ(s.nCols, 3);
    s.getRowMedians();
    s.removeSample("y");
    EXPECT_EQ(s.nCols, 2);
    EXPECT_EQ(s.sampleNames, (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(s.rows, (std::vector<std::vector<double>>{{1, 3}, {4, 6}}));
    EXPECT_FALSE(s.rowMediansValid);
    EXPECT_EQ(s.colMedians.size(), 2u);

    TargetWeightMatrix more(2, 1, {{7}, {8}});
    more.sampleNames = {"w"};
    s.appendColumns(more);
    EXPECT_EQ(s.nCols, 3);
    EXPECT_EQ(s.sampleNames, (std::vector<std::string>{"x", "z", "w"}));
    EXPECT_EQ(s.rows, (std::vector<std::vector<double>>{{1, 3, 7}, {4, 6, 8}}));
    EXPECT_EQ(s.colMedians.size(), 3u);
    EXPECT_EQ(s.getColumnMedians(), (std::vector<double>{2.5, 4.5, 7.5}));
}

TEST(CnvTargetWeightMatrix, AlignToTargets)
{
    auto owned = twoByThree();
    TargetWeightMatrix& m = *owned;
    const TargetPtr b = m.targets[1], a = m.targets[0], absent = target("q");
    // The given list sets the new row order. A target without a row gets zeros, and a row is
    // handed out once, so the second b is zeros too.
    m.alignToTargets({b, absent, a, b});
    EXPECT_EQ(m.nRows, 4);
    EXPECT_EQ(m.rows, (std::vector<std::vector<double>>{{4, 5, 6}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}}));
    EXPECT_EQ(m.targets[1].get(), absent.get());
    EXPECT_EQ(m.rowMedians.size(), 4u);
    EXPECT_EQ(m.getRowMedians(), (std::vector<double>{5, 0, 2, 0}));
    EXPECT_EQ(m.sampleNames.size(), 3u);
}

} // namespace
