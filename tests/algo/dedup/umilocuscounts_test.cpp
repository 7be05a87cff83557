// Training counts of the score pass: the deep runs of a window become
// training sites (minimum depth, margin, clipping to the window, major
// base), the training quality threshold, pool tasks against one thread,
// the families that become training data, and site counts from a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../umi/UmiFixtures.h"
#include "TestUtil.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/group/BarcodeECC.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"

using namespace UMI_MODEL;
using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

// Sets an environment variable for one scope and reloads the switches.
class EnvSetting {
public:
    // The pointer is kept, not a copy of the text, so the name must outlive the object; the tests
    // pass string literals.
    EnvSetting(const char* name, const char* value) : name_(name)
    {
        setenv(name, value, 1);
        // Setting the variable alone is not enough: the switches are held elsewhere, so they are
        // reloaded after each change, here and in the destructor.
        reloadLocusCountEnvironment();
    }
    ~EnvSetting()
    {
        // The variable is removed rather than put back to an earlier value, so two settings of one
        // name must not be nested. The reload then brings the defaults back for the next test.
        unsetenv(name_);
        reloadLocusCountEnvironment();
    }

private:
    const char* name_;
};

// A context as the score pass makes it: optionally with a UMI tag (and so
// a barcode model), error-model mode as given.
std::unique_ptr<UmiContext> scoreContext(bool umiTag, int32_t mode = 1)
{
    auto c = std::make_unique<UmiContext>(nullptr);
    c->name = "LocusCollector";
    // The tag and the mode go in before init(), because the barcode model that init() builds
    // depends on the tag.
    c->param.umi_tag = umiTag ? "XR" : "";
    c->param.err_model_mode = mode;
    c->eccDist = 0;
    c->init();
    return c;
}

// Builds a read with a single match run as long as its bases, so it covers [pos, pos + size): 30
// bases at 100 give 30M and the columns 100 to 129. Interval ends in these tests follow from that.
ReadSpec readAt(const std::string& name, int32_t pos, const std::string& bases, int flag = 0,
                const std::string& umi = "")
{
    ReadSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    s.cigar = std::to_string(bases.size()) + "M";
    s.bases = bases;
    s.umi = umi;
    return s;
}

// Overwrites the read's qualities in place. The values are plain Phred numbers without the text
// offset of 33, which is why 40 here can come back as a threshold of 40.
void setQualities(BAMRead* r, char q)
{
    char* quals = const_cast<char*>(r->quals);
    for (int32_t k = 0; k < r->l_qseq; ++k) quals[k] = q;
}

// Keeps the intervals in the table's own order and drops their sites, so two tables can be
// compared by where they have sites.
std::vector<TidInterval> intervalsOf(const LocusAlleleCount& t)
{
    std::vector<TidInterval> out;
    for (const auto& [iv, sites] : t.intervals()) out.push_back(iv);
    return out;
}

TEST(UmiLocusCounts, TrainingSitesAreDeepRunsClippedToTheWindow)
{
    // A minimum of five lets a handful of reads make a deep run; the first row, with four, misses
    // it by one.
    EnvSetting depth("model_locus_min_depth", "5");
    const struct {
        const char* name;
        bool barcode;
        int32_t readStart, readLength, reads;
        int64_t start, end;
        // The run must be at least as long as the margin, 10 or with a barcode model 50, and that
        // is judged before clipping. So reads over [100, 140) with the window [110, 120) give
        // [110, 120), while nine columns in a window of ten give nothing. In the last row the
        // reads end at 120, five columns before the window.
        std::vector<TidInterval> expected; // empty: null
    } cases[] = {
        {"too few reads", false, 100, 30, 4, 100, 130, {}},
        {"run shorter than the margin 10", false, 100, 9, 5, 100, 110, {}},
        {"run of the margin", false, 100, 10, 5, 100, 110, {{0, 100, 110}}},
        {"run clipped to the window", false, 100, 40, 5, 110, 120, {{0, 110, 120}}},
        {"run reaching past the widened window", false, 0, 400, 5, 150, 160, {{0, 150, 160}}},
        {"margin 50 with a barcode model", true, 100, 49, 5, 100, 149, {}},
        {"run of 50 with a barcode model", true, 100, 50, 5, 100, 150, {{0, 100, 150}}},
        {"run outside the window", false, 100, 20, 5, 125, 140, {}},
    };
    for (const auto& c : cases) {
        auto ctx = scoreContext(c.barcode);
        ReadSet rs;
        for (int i = 0; i < c.reads; ++i)
            rs.add(readAt('r' + std::to_string(i), c.readStart, std::string(size_t(c.readLength), 'A'), 0, "ACGT"));
        // A marker value that no successful pass would leave: it must survive a null result and be
        // replaced by 30 when a table is made.
        ctx->param.err_model_train_min_base_qual = 7;
        auto table = ctx->collectLocusCounts(c.start, c.end, rs.list, nullptr);
        if (c.expected.empty()) {
            EXPECT_EQ(table, nullptr) << c.name;
            EXPECT_EQ(ctx->param.err_model_train_min_base_qual, 7) << c.name; // unchanged
            continue;
        }
        // Stops the test here on null, since the next check dereferences the table.
        ASSERT_NE(table, nullptr) << c.name;
        EXPECT_EQ(intervalsOf(*table), c.expected) << c.name;
        EXPECT_EQ(ctx->param.err_model_train_min_base_qual, 30) << c.name;
    }
}

TEST(UmiLocusCounts, DefaultMinimumDependsOnTheBarcodeModel)
{
    // No EnvSetting is in scope, so the built-in minimum applies: 600 reads, or 1000 with a
    // barcode model.
    for (const bool barcode : {false, true}) {
        auto ctx = scoreContext(barcode);
        const int need = barcode ? 1000 : 600;
        ReadSet rs;
        // One read short of the minimum, 599 or 999. The 60 columns exceed both margins, so depth
        // alone decides the outcome.
        for (int i = 0; i < need - 1; ++i) rs.add(readAt("r", 100, std::string(60, 'A'), 0, "ACGT"));
        EXPECT_EQ(ctx->collectLocusCounts(100, 160, rs.list, nullptr), nullptr) << barcode;
        // The same context is asked again with one more read, which shows that the minimum itself
        // is enough.
        rs.add(readAt("r", 100, std::string(60, 'A'), 0, "ACGT"));
        EXPECT_NE(ctx->collectLocusCounts(100, 160, rs.list, nullptr), nullptr) << barcode;
    }
}

TEST(UmiLocusCounts, SitesTakeTheFirstMajorBaseAndIndelCellsOnlyInIndelMode)
{
    EnvSetting depth("model_locus_min_depth", "5");
    // Bit 2 of the mode switches the indel cells on, so mode 1 leaves them empty and mode 3 fills
    // them.
    for (const int32_t mode : {1, 3}) {
        auto ctx = scoreContext(false, mode);
        ReadSet rs;
        // Column 0: C C C A A; column 1: a tie of G and T goes to G.
        const char* reads[] = {"CGAAAAAAAAAA", "CGAAAAAAAAAA", "CTAAAAAAAAAA", "ATAAAAAAAAAA", "AAAAAAAAAAAA"};
        for (const char* b : reads) rs.add(readAt("r", 200, b));
        auto table = ctx->collectLocusCounts(200, 212, rs.list, nullptr);
        ASSERT_NE(table, nullptr);
        const AlleleCount& first = *table->find(0, 200);
        // Bases are numbered A, C, G, T from 0. Three C against two A give 1 in this column; in
        // the next one G and T have two reads each, and the lower number, 2, wins.
        EXPECT_EQ(first.base.major, 1);
        EXPECT_EQ(table->find(0, 201)->base.major, 2);
        EXPECT_EQ(first.base.cells.size(), size_t(kAlleleCells));
        EXPECT_EQ(first.indel.cells.size(), mode & 2 ? size_t(kAlleleCells) : 0u) << mode;
        if (mode & 2) {
            EXPECT_EQ(first.indel.major, 2) << mode; // the no-indel bin
        }
    }
}

// The threshold is the highest quality at which the bases of that quality or better number more
// than rint(0.9 T), T being the bases counted, and it is then raised to 25 if lower.
TEST(UmiLocusCounts, QualityThresholdIsTheNinetiethPercentileButAtLeast25)
{
    // The smallest row has ten reads, so every row reaches this depth and yields a table.
    EnvSetting depth("model_locus_min_depth", "10");
    const struct {
        // The counts are of bases, not reads. With 9 of 10 reads at 40, 180 of 200 bases are not
        // more than 180, so the result falls to 30. With 10 of 11, 200 of 220 bases are more than
        // 198. Over a single column the last row would fail, as rint(9.9) is 10 and 10 is not more
        // than 10.
        int high, low; // reads at quality 40 and at the other quality
        char other;
        int32_t expected;
    } cases[] = {
        {0, 10, 30, 30},  // all at 30
        {1, 9, 20, 25},   // nine tenths at 20: raised to 25
        {5, 5, 30, 30},   // half at 40, half at 30
        {1, 19, 35, 35},  // a twentieth at 40
        {9, 1, 30, 30},   // 9 of 10 at 40 are not more than rint(0.9 T)
        {10, 1, 30, 40},  // 10 of 11 at 40 are
    };
    for (const auto& c : cases) {
        auto ctx = scoreContext(false);
        ReadSet rs;
        for (int i = 0; i < c.high + c.low; ++i) {
            BAMRead* r = rs.add(readAt("r", 300, std::string(20, 'A')));
            setQualities(r, i < c.high ? 40 : c.other);
        }
        ASSERT_NE(ctx->collectLocusCounts(300, 320, rs.list, nullptr), nullptr);
        EXPECT_EQ(ctx->param.err_model_train_min_base_qual, c.expected) << c.high << "/" << c.low;
    }
}

TEST(UmiLocusCounts, QualityFloorOfASiteIsItsBlocksWhereverTheWindowIsCut)
{
    // Reads at quality 20 over [300, 500), at 40 over [500, 700): the floor
    // is 25 in the block [0, 500) and 40 in [500, 1000), in every window.
    EnvSetting depth("model_locus_min_depth", "10");
    // One context serves all the windows below, so the parameter must be set afresh by each call:
    // it has to rise from 25 to 40 at the fourth window.
    auto ctx = scoreContext(false);
    ReadSet rs;
    // Twelve reads on either side of 500 keep the depth above the minimum of ten over [300, 700),
    // so the sites form one unbroken run across the block border.
    for (int i = 0; i < 12; ++i) {
        setQualities(rs.add(readAt("a", 300, std::string(200, 'A'))), 20);
        setQualities(rs.add(readAt("b", 500, std::string(200, 'A'))), 40);
    }
    const struct {
        // The window [499, 501) is narrower than the margin of 10 and still gives sites, because
        // the run is measured beyond the window's edges. Its two columns lie in different blocks
        // and get the floors 25 and 40.
        int64_t start, end;
        int32_t param; // the lowest floor of the window
    } cases[] = {{300, 700, 25}, {450, 520, 25}, {499, 501, 25}, {500, 520, 40}, {520, 690, 40}};
    for (const auto& c : cases) {
        auto table = ctx->collectLocusCounts(c.start, c.end, rs.list, nullptr);
        ASSERT_NE(table, nullptr) << c.start;
        // Site j of an interval stands for the column iv.start + j, which is what picks the
        // expected block.
        for (const auto& [iv, sites] : table->intervals())
            for (size_t j = 0; j < sites.size(); ++j)
                EXPECT_EQ(sites[j].base.minQual, iv.start + j < 500 ? 25 : 40) << c.start << " " << iv.start + j;
        EXPECT_EQ(ctx->param.err_model_train_min_base_qual, c.param) << c.start;
    }
}

TEST(UmiLocusCounts, PoolTasksGiveTheSameTableAsOneThread)
{
    EnvSetting depth("model_locus_min_depth", "1000");
    ReadSet rs;
    const char bases[] = "ACGT";
    // Starts cycle over 37 columns, so depth climbs at the left edge: 976 reads cover column 1007
    // and 1098 cover 1008, where the minimum of 1000 is first met. The changed base moves along
    // the read, so mismatches are spread over the columns while A stays the major base.
    for (int i = 0; i < 4500; ++i) {
        std::string b(100, 'A');
        b[size_t(i % 100)] = bases[i % 4];
        rs.add(readAt('r' + std::to_string(i), 1000 + i % 37, b, i % 2 ? 0x10 : 0, "ACGT"));
    }
    // The context is a temporary that ends with this statement; the table it returns lives on and
    // is used as the reference for the rest of the test.
    auto serial = scoreContext(true)->collectLocusCounts(1000, 1100, rs.list, nullptr);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.add_thread([] {});
    auto ctx = scoreContext(true);
    auto parallel = ctx->collectLocusCounts(1000, 1100, rs.list, &pool);
    // The pool is joined before anything is compared, and the second half needs a pool of its own.
    pool.join();
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(parallel, nullptr);
    // The intervals must agree before the loop below, because at() throws on an interval the other
    // table lacks.
    ASSERT_EQ(intervalsOf(*serial), intervalsOf(*parallel));
    for (const auto& [iv, sites] : serial->intervals()) {
        const auto& other = parallel->intervals().at(iv);
        for (size_t j = 0; j < sites.size(); ++j) EXPECT_EQ(sites[j].base.major, other[j].base.major) << j;
    }

    // Families of three reads: their evidence, in chunk tasks or not.
    std::vector<SingleReadCluster> singles;
    // Takes 1500 families of three neighbours in the list. The clusters hold pointers only, so the
    // read set must stay alive while they are used.
    for (size_t i = 0; i + 3 <= rs.list.size(); i += 3) {
        singles.emplace_back();
        singles.back().reads.assign(rs.list.begin() + std::ptrdiff_t(i), rs.list.begin() + std::ptrdiff_t(i + 3));
    }
    auto one = scoreContext(true);
    auto many = scoreContext(true);
    // accumLocus() adds into the context's own table, so each context gets a separate copy of the
    // serial one. Both then start from the same sites, and the barcode model has seen a read
    // before any family is counted.
    for (UmiContext* c : {one.get(), many.get()}) {
        c->barcodeModel->init(rs.list[0], "LocusCollector");
        c->alleleCount = std::make_unique<LocusAlleleCount>(*serial);
    }
    one->accumLocus({}, singles, nullptr);
    thread_coop pool2;
    for (int i = 0; i < 3; ++i) pool2.add_thread([] {});
    many->accumLocus({}, singles, &pool2);
    pool2.join();
    int64_t total = 0;
    for (const auto& [iv, sites] : one->alleleCount->intervals()) {
        const auto& other = many->alleleCount->intervals().at(iv);
        for (size_t j = 0; j < sites.size(); ++j) {
            for (int k = 0; k < 16; ++k) EXPECT_EQ(sites[j].base.counts[k], other[j].base.counts[k]) << j;
            for (size_t k = 0; k < sites[j].base.cells.size(); ++k) {
                EXPECT_EQ(sites[j].base.cells[k].count, other[j].base.cells[k].count) << j;
                EXPECT_EQ(sites[j].base.cells[k].qualSum, other[j].base.cells[k].qualSum) << j;
            }
            // Index 2 holds the families of three reads, the size built above.
            total += sites[j].base.counts[2];
        }
    }
    // Without this, two tables that stayed empty would pass as equal.
    EXPECT_GT(total, 0);
}

// Counts of families of n = 2..8 summed over the table's sites.
int64_t families(const LocusAlleleCount& t)
{
    // Entry k stands for families of k + 1 reads. Starting at 1 leaves out single reads, which
    // give no training datum.
    int64_t n = 0;
    for (const auto& [iv, sites] : t.intervals())
        for (const AlleleCount& a : sites)
            for (int k = 1; k < 8; ++k) n += a.base.counts[k];
    return n;
}

// A pair family of `pairs` overlapping forward-reverse pairs at 500.
void overlappingFamily(ReadSet& rs, PairedReadCluster& f, int pairs, const std::string& umi, int firstFlag = 0)
{
    // First reads cover [500, 540) and second reads [520, 560), so mates share the 20 columns from
    // 520 to 539. Both mates carry one name, and their mate positions point at each other.
    // firstFlag goes on the first read alone, which lets a test unmap that side.
    for (int i = 0; i < pairs; ++i) {
        const std::string name = 'p' + std::to_string(i) + umi;
        BAMRead* a = rs.add(readAt(name, 500, std::string(40, 'A'), 0x1 | 0x40 | 0x20 | firstFlag, umi));
        BAMRead* b = rs.add(readAt(name, 520, std::string(40, 'A'), 0x1 | 0x80 | 0x10, umi));
        a->mtid = b->mtid = 0;
        a->mpos = 520;
        b->mpos = 500;
        f.reads.emplace_back(a, b);
    }
}

std::unique_ptr<LocusAlleleCount> preparedTable(const std::vector<TidInterval>& ivs)
{
    // Stands in for collectLocusCounts() where a test wants sites at chosen places whatever the
    // depth. The major base 0 is A and the indel bin 2 means no indel, matching the all-A reads of
    // these tests.
    auto t = std::make_unique<LocusAlleleCount>(ivs);
    for (auto& [iv, sites] : t->intervals())
        for (AlleleCount& a : sites) prepareAlleleSite(a, 0, 2);
    return t;
}

TEST(UmiLocusCounts, OverlappingMatesTrainApartUnlessCombined)
{
    const struct {
        const char* combine;
        int pairs;
        int firstFlag;
        bool any;
        bool combined;
    } cases[] = {
        {"0", 3, 0, true, false},
        {"1", 3, 0, true, true},
        {"1", 1, 0, false, true},      // one pair: no datum when combined
        {"0", 3, 0x4, true, false},    // unmapped first reads: only the second reads' datum
    };
    // Filled by the first row and compared by the second, so the row that counts mates apart must
    // stay ahead of the combined ones.
    int64_t apart = -1;
    for (const auto& c : cases) {
        // Set before the context is made and undone at the end of each round, so no row sees the
        // switch of the one before.
        EnvSetting env("model_combine_overlap", c.combine);
        auto ctx = scoreContext(false);
        ReadSet rs;
        std::vector<PairedReadCluster> pairs(1);
        overlappingFamily(rs, pairs[0], c.pairs, "AC", c.firstFlag);
        ctx->alleleCount = preparedTable({{0, 500, 560}});
        ctx->accumLocus(pairs, {}, nullptr);
        const int64_t got = families(*ctx->alleleCount);
        SCOPED_TRACE(std::string(c.combine) + " " + std::to_string(c.pairs) + " " + std::to_string(c.firstFlag));
        // One combined pair is a family of one, which families() does not count.
        if (!c.any) {
            EXPECT_EQ(got, 0);
            continue;
        }
        EXPECT_GT(got, 0);
        // Apart, the 20 shared columns see two families (first and second
        // reads); combined, one.
        int64_t shared = 0;
        // Looks at the shared columns alone. Apart, first and second reads give two families in
        // each, 2 x 20 = 40; combined they give one, 20. Over the whole table that is 80 against
        // 60, hence the smaller total expected below.
        for (uint32_t p = 520; p < 540; ++p)
            for (int k = 1; k < 8; ++k) shared += ctx->alleleCount->find(0, p)->base.counts[k];
        if (c.firstFlag) {
            EXPECT_EQ(shared, 20); // second reads only
        } else if (c.combined) {
            EXPECT_EQ(shared, 20);
            EXPECT_LT(got, apart);
        } else {
            EXPECT_EQ(shared, 40);
            apart = got;
        }
    }
}

TEST(UmiLocusCounts, SmallAndUnmappedAndStrandTwoFamiliesGiveNoData)
{
    const struct {
        const char* name;
        // Each row is one family. A single read is too small; with one of two reads unmapped the
        // family gives nothing either. The digit after the dash is the duplex strand, which
        // matters in the rows with a barcode model.
        std::vector<std::pair<int, std::string>> reads; // flag, UMI
        bool barcode;
        bool counted;
    } cases[] = {
        {"two mapped reads", {{0, "ACGT"}, {0, "ACGT"}}, false, true},
        {"one read", {{0, "ACGT"}}, false, false},
        {"first read unmapped", {{0x4, "ACGT"}, {0, "ACGT"}}, false, false},
        {"duplex strand 0", {{0, "ACGT-0"}, {0, "ACGT-0"}}, true, true},
        {"duplex strand 2 only", {{0, "ACGT-2"}, {0, "ACGT-2"}}, true, false},
    };
    for (const auto& c : cases) {
        auto ctx = scoreContext(c.barcode);
        ReadSet rs;
        std::vector<SingleReadCluster> singles(1);
        for (const auto& [flag, umi] : c.reads)
            singles[0].reads.push_back(
                rs.add(readAt('s' + std::to_string(singles[0].reads.size()), 700, std::string(30, 'A'), flag, umi)));
        // The model exists only in the rows with a UMI tag. It has to see a read first, since that
        // is how it learns that the UMIs carry strand digits.
        if (ctx->barcodeModel) ctx->barcodeModel->init(singles[0].reads[0], "LocusCollector");
        ctx->alleleCount = preparedTable({{0, 700, 730}});
        ctx->accumLocus({}, singles, nullptr);
        EXPECT_EQ(families(*ctx->alleleCount) > 0, c.counted) << c.name;
    }
}

TEST(UmiLocusCounts, BasesBelowTheirSitesFloorAreLeftOut)
{
    // Two families over [100, 130), reads of quality 30 except one base of
    // quality 20 at 110: with the floor 25 there it is left out.
    auto ctx = scoreContext(false);
    ReadSet rs;
    std::vector<SingleReadCluster> singles(1);
    for (int i = 0; i < 3; ++i) {
        BAMRead* r = rs.add(readAt('s' + std::to_string(i), 100, std::string(30, 'A')));
        setQualities(r, 30);
        // Reads start at 100, so index 10 is column 110.
        if (i == 0) const_cast<char*>(r->quals)[10] = 20;
        singles[0].reads.push_back(r);
    }
    // The context-wide threshold is set to zero so that the floor of the site is the only one that
    // can drop a base.
    ctx->param.err_model_train_min_base_qual = 0;
    for (const int32_t floor : {0, 25}) {
        // A new table for each floor, because depth adds up from call to call.
        ctx->alleleCount = preparedTable({{0, 100, 130}});
        for (auto& [iv, sites] : ctx->alleleCount->intervals())
            for (AlleleCount& a : sites) a.base.minQual = floor;
        ctx->accumLocus({}, singles, nullptr);
        // All three bases count at floor 0; at 25 the base of quality 20 drops out and leaves two.
        // The next column keeps three, so the read itself is not rejected.
        EXPECT_EQ(ctx->alleleCount->find(0, 110)->base.depth, floor ? 2 : 3) << floor;
        EXPECT_EQ(ctx->alleleCount->find(0, 111)->base.depth, 3) << floor;
    }
}

TEST(UmiLocusCounts, DuplexStrandsAreComparedAtTrainingSitesOnly)
{
    // Sites over all 30 columns of the family, over 10 of them, over none:
    // a family that several windows share counts each column once.
    const struct {
        // The family covers [700, 730), and the expected number is its overlap with the sites. In
        // the third row [690, 705) and [725, 760) each share five columns with it, giving 10.
        std::vector<TidInterval> sites;
        int64_t compared;
    } cases[] = {
        {{{0, 700, 730}}, 30},
        {{{0, 710, 720}}, 10},
        {{{0, 690, 705}, {0, 725, 760}}, 10},
        {{{0, 800, 900}}, 0},
    };
    for (const auto& c : cases) {
        auto ctx = scoreContext(true);
        ReadSet rs;
        std::vector<SingleReadCluster> singles(1);
        // Three reads for each of the two strands of one molecule, so both strands have a family
        // to compare.
        for (const char* umi : {"ACGT-0", "ACGT-0", "ACGT-0", "ACGT-1", "ACGT-1", "ACGT-1"}) {
            BAMRead* r = rs.add(readAt('s' + std::to_string(singles[0].reads.size()), 700, std::string(30, 'A'), 0, umi));
            setQualities(r, 30);
            singles[0].reads.push_back(r);
        }
        ctx->barcodeModel->init(singles[0].reads[0], "LocusCollector");
        ctx->alleleCount = preparedTable(c.sites);
        ctx->accumLocus({}, singles, nullptr);
        // Counter 0 holds the columns compared and counter 1 those where the strands differ, which
        // is zero here as every base is A.
        EXPECT_EQ(ctx->alleleCount->duplexCounters[0], c.compared) << c.compared;
        EXPECT_EQ(ctx->alleleCount->duplexCounters[1], 0);
    }
}

TEST(UmiLocusCounts, PrepDataFileGivesSitesOrAClearError)
{
    testutil::TempDir dir;
    const std::vector<TidInterval> ivs{{0, 10, 13}};
    // Three sites; the middle one deep and all A.
    std::vector<int32_t> values;
    // The file holds nine 32-bit numbers per site and no header: four base counts, then five indel
    // bins with the middle one for no indel. Three sites make 27 numbers.
    for (int site = 0; site < 3; ++site) {
        // 2000 is above the default minimum of 600 and 3 is far below it, so the middle site alone
        // becomes a training site.
        const int32_t a = site == 1 ? 2000 : 3;
        for (int32_t v : {a, 0, 0, 0}) values.push_back(v);
        for (int32_t v : {0, 0, a, 0, 0}) values.push_back(v);
    }
    const std::string good = dir.file("prep.bin");
    // The stream is a temporary, so the file is flushed and closed before it is loaded.
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                std::streamsize(values.size() * 4));
    auto ctx = scoreContext(false, 3);
    ctx->loadTrainingPrepData(ivs, good);
    ASSERT_NE(ctx->alleleCount, nullptr);
    ASSERT_NE(ctx->depthCount, nullptr);
    EXPECT_EQ(ctx->depthCount->find(0, 11)->base[0], 2000);
    EXPECT_EQ(ctx->alleleCount->find(0, 11)->base.cells.size(), size_t(kAlleleCells));
    // A shallow site stays in the table but gets no cells.
    EXPECT_TRUE(ctx->alleleCount->find(0, 10)->base.cells.empty()); // not deep

    const std::string cut = dir.file("cut.bin");
    // Twenty numbers are two whole sites and two numbers of the third, so the data run out within
    // a site.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 4 * 20);
    for (const auto& [path, message] : {std::make_pair(cut, std::string("Failed to load umi_training_prep_data file")),
                                        std::make_pair(dir.file("none.bin"), std::string("Failed to open file"))}) {
        auto c = scoreContext(false);
        try {
            c->loadTrainingPrepData(ivs, path);
            ADD_FAILURE() << path;
        } catch (const RuntimeError& e) {
            // The message must begin with the name of the context, which tells the user which
            // program stage failed.
            EXPECT_NE(std::string(e.what()).find("LocusCollector: " + message), std::string::npos) << e.what();
        }
    }
}

} // namespace
