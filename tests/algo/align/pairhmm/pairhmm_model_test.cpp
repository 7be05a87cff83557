// Read models (what each read position hands the engine, row capping,
// parameters) and the indel quality models with their table file.

#include "algo/align/pairhmm/IndelQualModel.h"
#include "algo/align/pairhmm/PairHMM.h"
#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/PairHMMModel.h"
#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records every position the model sets.
class RecordingEngine : public PairHMM::Engine {
public:
    struct Pos {
        int readLen, pos, base, ins, del, gcp;
    };
    void setReadPosition(int readLen, int pos, uint8_t b, uint8_t i, uint8_t d, uint8_t g) override
    {
        positions.push_back({readLen, pos, b, i, d, g});
    }
    // The tests here look at what is loaded, not at a score, so a constant satisfies the
    // interface.
    double computeLikelihood(int, const uint8_t*, int, const uint8_t*, int) override { return 0; }
    std::vector<Pos> positions;
};

// Records the repeats the read model measures.
class RecordingIndelModel : public IndelQualModel {
public:
    struct Call {
        std::string unit;
        int count;
    };
    explicit RecordingIndelModel(std::vector<Call>* calls) : calls_(calls) {}
    void adjustIndelQuals(const uint8_t* unit, int unitLen, int count, uint8_t&,
                          uint8_t& del) const override
    {
        calls_->push_back({std::string(unit, unit + unitLen), count});
        // Differs from the default of 45, so a 20 at the engine proves that the value written here
        // was passed on.
        del = 20;
    }

private:
    // Not owned. The HaploModel takes over the recorder itself, so the calls are kept in a vector
    // of the test, which must outlive the model.
    std::vector<Call>* calls_;
};

// Owns the bytes its view points into. Use it where it was built: the view of a copy would still
// point into the source object.
struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    std::string bi, bd;
    HmmRead view;

    TestRead(std::string b, std::vector<uint8_t> q, uint8_t mapq = 60, std::string bi_ = "",
             std::string bd_ = "")
        : bases(std::move(b)), quals(std::move(q)), bi(std::move(bi_)), bd(std::move(bd_))
    {
        view.name = "read1";
        view.bases = reinterpret_cast<const uint8_t*>(bases.data());
        view.quals = quals.data();
        // An empty string stands for a read without the tag, which the view expresses as a null
        // pointer.
        view.bi = bi.empty() ? nullptr : bi.c_str();
        view.bd = bd.empty() ? nullptr : bd.c_str();
        view.length = int(bases.size());
        view.mapQual = mapq;
        // The span is zero-based and half-open: three bases give 99 and 102, which the trace line
        // prints as 100-102.
        view.refStart = 99;
        view.refEnd = 99 + view.length;
    }
};

// Runs loadRead against a recorder and returns the positions in the order the model set them. The
// tests index the result by read position, so they rely on ascending order.
std::vector<RecordingEngine::Pos> load(const PairHMM::Model& m, const HmmRead& r,
                                       bool trace = false)
{
    RecordingEngine e;
    // The model states its own workspace need, which differs by type, so the engine has to be
    // initialized with it before loadRead. The haplotype length of 10 is arbitrary, as nothing is
    // scored.
    e.initialize(r.length, 10, m.workspaceSize(r.length));
    m.loadRead(r, e, trace);
    return e.positions;
}

// Returns the name of a new file holding the text; the caller removes it. mkstemp overwrites the X
// characters in path, so the array must be writable and holds the real name afterwards.
std::string writeTemp(const std::string& text)
{
    char path[] = "/tmp/phmm_indel_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    return path;
}

// The model changes the two by-value parameters through references. A quality it leaves alone
// comes back as its start value, so 60 in a result means "not lowered".
std::pair<int, int> adjust(const IndelQualModel& m, const std::string& unit, int count,
                           uint8_t ins = 60, uint8_t del = 60)
{
    m.adjustIndelQuals(reinterpret_cast<const uint8_t*>(unit.data()), int(unit.size()), count,
                       ins, del);
    return {ins, del};
}

}  // namespace

TEST(HaploModel, PositionsFromQualitiesCapsAndFloors)
{
    HaploModel m(0);
    // Mapping quality 20 caps base qualities; below 18 becomes 6; no BI/BD gives 45.
    TestRead r("ACGTA", {30, 17, 18, 25, 10}, 20);
    const auto pos = load(m, r.view);
    ASSERT_EQ(pos.size(), 5u);
    // In order: 30 is capped to 20, 17 is below 18 and becomes 6, 18 passes, 25 is capped to 20,
    // and 10 becomes 6.
    const int bases[] = {20, 6, 18, 20, 6};
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(pos[p].readLen, 5);
        EXPECT_EQ(pos[p].pos, p);
        EXPECT_EQ(pos[p].base, bases[p]) << p;
        EXPECT_EQ(pos[p].ins, 45);
        EXPECT_EQ(pos[p].del, 45);
        EXPECT_EQ(pos[p].gcp, 10);
    }
    // insQualCap 3: the floor of 6 wins; BI/BD tags are used, low 7 bits.
    ASSERT_TRUE(m.setParams({{"insQualCap", 3}, {"mapQualCap", 60}}));
    // The insertion tag decodes to 40, 10 and 67. The cap cuts each to 3 and the floor then lifts
    // it to 6, so the floor has to be applied after the cap.
    TestRead t("ACG", {40, 40, 40}, 20, "I+d", "5!~");
    const auto p2 = load(m, t.view);
    EXPECT_EQ(p2[0].base, 40);  // mapQualCap 60 overrides the mapping quality
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(p2[p].ins, 6);
    EXPECT_EQ(p2[0].del, 20);     // '5' - 33
    EXPECT_EQ(p2[1].del, 6);      // '!' - 33 = 0, floored
    EXPECT_EQ(p2[2].del, 93);     // '~' - 33
}

TEST(HaploModel, MateCappedArraysWinOverOwnData)
{
    HaploModel m(0);
    TestRead r("ACG", {40, 40, 40}, 60, "III", "III");
    // The 15 replaces the read's own 40 and is still subject to the threshold of 18, so position 0
    // ends up at 6.
    const uint8_t capped[] = {15, 40, 40};
    const char cappedBI[] = "%II";
    r.view.cappedQuals = capped;
    r.view.cappedBI = cappedBI;
    const auto pos = load(m, r.view);
    EXPECT_EQ(pos[0].base, 6);
    EXPECT_EQ(pos[0].ins, 6);    // '%' - 33 = 4, floored
    // Only the base and insertion arrays were replaced, so the deletion quality still comes from
    // the read's own tag: 'I' (73) - 33 = 40.
    EXPECT_EQ(pos[0].del, 40);
}

TEST(HaploModel, TandemRepeatsGoToTheIndelModel)
{
    std::vector<RecordingIndelModel::Call> calls;
    HaploModel m(std::make_unique<RecordingIndelModel>(&calls));
    TestRead r("ACACACTG", std::vector<uint8_t>(8, 30));
    const auto pos = load(m, r.view);
    // Every position but the last.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].unit, "CA");
    // From base 1 on, the read continues CA CA CT, so the unit CA is found twice.
    EXPECT_EQ(calls[0].count, 2);
    EXPECT_EQ(calls[1].unit, "AC");
    // Two copies of AC follow position 1 and a third ends at it, so copies on both sides of the
    // position are counted.
    EXPECT_EQ(calls[1].count, 3);
    EXPECT_EQ(calls[5].unit, "T");  // no repeat: unit of one base, one copy
    EXPECT_EQ(calls[5].count, 1);
    EXPECT_EQ(pos[0].del, 20);
    // The last position has no base after it to start a repeat, so it keeps the default for a read
    // without tags.
    EXPECT_EQ(pos[7].del, 45);      // last position: untouched
}

TEST(HaploModel, OriginalIndelModelLowersHomopolymerQualities)
{
    HaploModel m(3);
    TestRead r("CAAAAAAAAAAG", std::vector<uint8_t>(12, 30));
    // Without tags both qualities start at 45, above the whole third table, so the table value is
    // what arrives.
    const auto pos = load(m, r.view);
    EXPECT_EQ(pos[0].ins, 38);  // ten copies of A follow: q[10] = 38
    EXPECT_EQ(pos[0].del, 38);
    EXPECT_EQ(pos[10].ins, 40);  // G follows once: q[1]
}

TEST(HaploModel, TraceLine)
{
    HaploModel m(0);
    // Base qualities are printed with 33 added: 30, 31 and 32 become "?", "@" and "A". The missing
    // insertion tag shows as one "N" per base, which decodes to the default 78 - 33 = 45.
    TestRead r("ACG", {30, 31, 32}, 60, "", "ABC");
    ::testing::internal::CaptureStderr();
    load(m, r.view, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "read1\t100-102\tACG\t?@A\tNNN\tABC\n");
}

TEST(HaploModel, CapLikelihoods)
{
    struct Row {
        std::vector<double> in;
        int refIndex;
        int symmetric;
        int length;
        std::vector<double> out;  // NaN where the row is marked
    };
    // Entries are raised to at least the best value minus 4.5, the default mismap rate. In the
    // first row the best is -3, so -20 and -9 become -7.5. In the marked rows, entry 0 turns into
    // NaN while the others are still capped against its old value: -30 becomes -9 - 4.5 = -13.5.
    // In the last row the best alternative, -9, gives a cap of -13.5, which raises nothing.
    const Row rows[] = {
        // Best over non-reference alleles; the reference is raised too.
        {{-20, -3, -9}, 0, 0, 150, {-7.5, -3, -7.5}},
        // refIndex -1: best over all.
        {{-20, -3, -9}, -1, 0, 150, {-7.5, -3, -7.5}},
        // Symmetric cap includes the reference.
        {{-1, -3, -9}, 0, 1, 150, {-1, -3, -5.5}},
        // Best below T = -8 for 150 bases: marked poorly modelled.
        {{-9, -10, -30}, -1, 0, 150, {kNaN, -10, -13.5}},
        // 20 bases: T = ceil(0.4) * -4 = -4.
        {{-5, -6}, -1, 0, 20, {kNaN, -6}},
        // The reference above the threshold saves the read.
        {{-3, -9}, 0, 0, 150, {-3, -9}},
    };
    for (const Row& r : rows) {
        HaploModel m(0);
        ASSERT_TRUE(m.setParams({{"useSymmetricalCap", r.symmetric}}));
        TestRead read(std::string(r.length, 'A'), std::vector<uint8_t>(r.length, 30));
        // capLikelihoods rewrites the row in place, so it works on a copy and the input table
        // stays constant.
        std::vector<double> row = r.in;
        m.capLikelihoods(read.view, row.data(), int(row.size()), r.refIndex);
        for (size_t a = 0; a < row.size(); ++a) {
            // NaN compares unequal even to itself, so marked entries need isnan; EXPECT_DOUBLE_EQ
            // would fail on them.
            if (std::isnan(r.out[a]))
                EXPECT_TRUE(std::isnan(row[a]));
            else
                EXPECT_DOUBLE_EQ(row[a], r.out[a]) << a;
        }
    }
}

TEST(HaploModel, SetParamsValidation)
{
    HaploModel m(0);
    ::testing::internal::CaptureStderr();
    // A bad value does not end the pass: each one is reported, and the call returns false once the
    // other keys have been handled. 3e9 is a whole number but exceeds the largest 32-bit int, so
    // it fails on range, not on being fractional.
    EXPECT_FALSE(m.setParams({{"insQualCap", 2.5}, {"delQualCap", 300}, {"constantGCP", 12},
                              {"log10MismapRate", std::numeric_limits<double>::infinity()},
                              {"useSymmetricalCap", 3e9}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PairHMM param insQualCap value 2.500000 is not an integer\n"
              "PairHMM param delQualCap value 300.000000 is out of range\n"
              "PairHMM param log10MismapRate value inf is out of range\n"
              "PairHMM param useSymmetricalCap value 3000000000.000000 is out of range\n");
    EXPECT_EQ(m.insQualCap, 255);
    EXPECT_EQ(m.delQualCap, 255);
    EXPECT_EQ(m.constantGCP, 12);  // valid keys still apply
    EXPECT_EQ(m.log10MismapRate, -4.5);
    // An unknown key is neither stored nor treated as an error, and a negative value is accepted
    // for this parameter.
    EXPECT_TRUE(m.setParams({{"noSuchKey", 1}, {"filterPoorlyModeledRead", -7}}));
    EXPECT_EQ(m.filterPoorlyModeledRead, -7);
    ::testing::internal::CaptureStderr();
    // Ordered comparisons with NaN are false, so a check that only rejects values below or above
    // the limits would let it through.
    EXPECT_FALSE(m.setParams({{"mapQualCap", kNaN}}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.mapQualCap, 0);
}

TEST(TumorNormalModel, SampleChoiceAndPrefixedParams)
{
    // The second argument is the index of the normal sample; sample 0 then uses the tumour model.
    TumorNormalModel m(0, 1);
    // A cap of 0 leaves the limit to the read's own mapping quality, while 60 overrides it. That
    // is why the same read with quality 50 and mapping quality 20 gives 20 for the tumour and 50
    // for the normal sample.
    EXPECT_EQ(m.normal.mapQualCap, 60);
    EXPECT_EQ(m.tumor.mapQualCap, 0);
    TestRead r("ACG", {50, 50, 50}, 20);
    EXPECT_EQ(load(m, r.view)[0].base, 20);  // sample 0: tumour
    r.view.sampleIndex = 1;
    EXPECT_EQ(load(m, r.view)[0].base, 50);  // normal: cap 60

    ASSERT_TRUE(m.setParams({{"tumor:mapQualCap", 30}}));
    EXPECT_EQ(m.tumor.mapQualCap, 30);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    // A key without a prefix reaches both models; a prefixed key reaches only the one it names, so
    // the thresholds end up as 3 and 18.
    ASSERT_TRUE(m.setParams({{"mapQualCap", 40}, {"normal:baseQualThresh", 3}}));
    EXPECT_EQ(m.tumor.mapQualCap, 40);
    EXPECT_EQ(m.normal.mapQualCap, 40);
    EXPECT_EQ(m.normal.baseQualThresh, 3);
    EXPECT_EQ(m.tumor.baseQualThresh, 18);
    // A tumour failure leaves the normal model untouched.
    ::testing::internal::CaptureStderr();
    // Within a single model the valid keys apply despite a bad one. Across the two models the
    // rejected 999 also keeps the valid 7 from being applied.
    EXPECT_FALSE(m.setParams({{"tumor:insQualCap", 999}, {"normal:insQualCap", 7}}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.normal.insQualCap, 255);
}

TEST(IndelModel, HomopolymerTableAndPositions)
{
    IndelModel m(45, 10);
    // Up to three copies keep the full 45, each further copy costs one, and the value stops at 30:
    // 4 copies give 44, 10 give 38, and 18 reach 30.
    const int expected[] = {45, 45, 45, 44, 43, 42, 41, 40, 39, 38,
                            37, 36, 35, 34, 33, 32, 31, 30, 30};
    for (int n = 1; n <= 19; ++n)
        EXPECT_EQ(m.indelGapOpenTable()[n], expected[n - 1]) << n;
    TestRead r("CAAAAAAAAAAG", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0);
    const auto pos = load(m, r.view);
    ASSERT_EQ(pos.size(), 12u);
    EXPECT_EQ(pos[0].ins, 45);
    // What counts here is the run a base belongs to: each of the ten A's gets 38 and the C before
    // them keeps 45. HaploModel instead gives that C the quality of the run that follows it.
    for (int p = 1; p <= 10; ++p) {
        EXPECT_EQ(pos[p].ins, 38);
        EXPECT_EQ(pos[p].del, 38);
    }
    EXPECT_EQ(pos[3].base, 8);  // no cap, floor or threshold
    EXPECT_EQ(pos[3].gcp, 10);

    // Both tags present: used as they are.
    TestRead t("AC", {30, 30}, 0, "#$", "%&");
    const auto p2 = load(m, t.view);
    // '#' (35) - 33 = 2 and '&' (38) - 33 = 5. Both lie under the floor of 6 that HaploModel
    // applies, and here they stay as they are.
    EXPECT_EQ(p2[0].ins, 2);
    EXPECT_EQ(p2[1].del, 5);
    // An empty clip sets nothing.
    TestRead e("", {}, 0);
    EXPECT_TRUE(load(m, e.view).empty());

    // A new gap-open quality has to rebuild the table: four copies now give 40 - 1 = 39, while the
    // lower limit of 30 does not move.
    ASSERT_TRUE(m.setParams({{"indelGOP", 40}}));
    EXPECT_EQ(m.indelGapOpenTable()[4], 39);
    EXPECT_EQ(m.indelGapOpenTable()[19], 30);
}

TEST(OriginalIndelQualModel, Tables)
{
    // One row per model index; entry i is the quality for i copies of the unit.
    const std::vector<int> tables[3] = {
        {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
        {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
        {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
    };
    for (int index = 1; index <= 3; ++index) {
        OriginalIndelQualModel m(index);
        for (int i = 0; i <= 20; ++i)
            EXPECT_EQ(m.table()[i], tables[index - 1][i]) << index << " " << i;
        EXPECT_EQ(adjust(m, "A", 500).first, tables[index - 1][20]);  // past 20 uses q[20]
    }
    OriginalIndelQualModel c(3);
    // Only the number of copies matters, not the unit's length: ten copies of AG read the same
    // q[10] = 38 as ten copies of A.
    EXPECT_EQ(adjust(c, "AG", 10), std::make_pair(38, 38));
    EXPECT_EQ(adjust(c, "AG", 10, 20, 50), std::make_pair(20, 38));  // never raises
    EXPECT_THROW(OriginalIndelQualModel(4), InvalidArgument);
}

TEST(IndelQualCalTable, LoadsStepsAndLooksUp)
{
    // Each row covers the counts above the unit's previous row up to its own: for A, 1 to 3 give
    // 40/40 and 4 to 8 give 30/35. Text after the third number is ignored.
    const std::string path = writeTemp("A 3 40 40\n\nA 8 30 35 extra text\nAC 2 255 20\n ag 1 5 5\n");
    IndelQualCalTable t(path);
    EXPECT_EQ(adjust(t, "A", 1), std::make_pair(40, 40));
    EXPECT_EQ(adjust(t, "A", 3), std::make_pair(40, 40));
    EXPECT_EQ(adjust(t, "A", 4), std::make_pair(30, 35));
    EXPECT_EQ(adjust(t, "A", 8), std::make_pair(30, 35));
    EXPECT_EQ(adjust(t, "A", 50), std::make_pair(30, 35));  // past the last count
    // Zero copies belong to no step, so both qualities stay at 60, as they do for a unit the table
    // lacks.
    EXPECT_EQ(adjust(t, "A", 0), std::make_pair(60, 60));
    // One copy falls into the step that ends at 2. Its 255 lies above the incoming 60 and changes
    // nothing, while 20 lowers the deletion quality.
    EXPECT_EQ(adjust(t, "AC", 1), std::make_pair(60, 20));
    EXPECT_EQ(adjust(t, "G", 1), std::make_pair(60, 60));
    EXPECT_EQ(adjust(t, "ag", 1), std::make_pair(60, 60));   // unit is " ag", blank included
    EXPECT_EQ(adjust(t, " ag", 1), std::make_pair(5, 5));
    EXPECT_EQ(adjust(t, "AG", 1), std::make_pair(60, 60));   // case matters
    std::remove(path.c_str());
}

TEST(IndelQualCalTable, ColumnAndBlankLinesAreSkippedWithAWarning)
{
    const std::string path = writeTemp("unit\trepeat\tquality ins\tdel\n\nA 3 40 40\n  \nA 8 30 35\n");
    ::testing::internal::CaptureStderr();
    IndelQualCalTable t(path);
    std::string expected;
    for (int line : {1, 2, 4})
        expected += "Invalid data format at line " + std::to_string(line) + " of PCR indel model file " + path + "\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(adjust(t, "A", 2), std::make_pair(40, 40));
    EXPECT_EQ(adjust(t, "A", 5), std::make_pair(30, 35));

    // The somatic model reads the table once for both samples.
    ::testing::internal::CaptureStderr();
    // Reading the file once per sample would print the three warnings twice and fail the
    // comparison below.
    PairHMM twoSamples(path, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    std::remove(path.c_str());
}

TEST(IndelQualCalTable, DamagedTablesStopTheLoad)
{
    // A data line short of numbers, a line that does not parse once the data
    // has begun, a quality that does not fit a byte, counts out of order,
    // nothing but column and blank lines: each stops the load, naming the
    // file and (for a line) its number. Column and blank lines before it
    // are warned as they are skipped.
    struct Case {
        const char* text;
        const char* message; // after "PairHMM PCR indel model file <path>"
        int warnings;        // lines skipped before the failure
    } cases[] = {
        {"A 2 3 3\n\nA 5 x 3\n", " line 3: invalid data format", 1},
        {"A 2 3 3\nunit count ins del\n", " line 2: invalid data format", 0},
        {"unit count ins del\nA 2 3\n", " line 2: invalid data format", 1},
        {"A 2 3\n", " line 1: invalid data format", 0},
        {"AC 2 300 20\n", " line 1: invalid data format", 0},
        {"A 99999999999 40 40\n", " line 1: invalid data format", 0},
        {"A 3 40 40\nA 3 30 30\n", " line 2: repeat count 3 of unit A must exceed 3", 0},
        {"A 0 40 40\n", " line 1: repeat count 0 of unit A must exceed 0", 0},
        {"\n  \n", " holds no entries", 2},
        {"unit count ins del\n", " holds no entries", 1},
    };
    for (const Case& c : cases) {
        const std::string p = writeTemp(c.text);
        ::testing::internal::CaptureStderr();
        try {
            IndelQualCalTable t(p);
            // FAIL() would return from the test at once, leaving the stderr capture open and the
            // temporary file behind; ADD_FAILURE() records the failure and carries on to the
            // cleanup.
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("PairHMM PCR indel model file " + p + c.message), std::string::npos)
                << e.what();
        }
        // Reached whether or not the load threw. The capture must end before the next case begins,
        // because gtest allows only one stderr capture at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        int warnings = 0;
        // Each search resumes one character past the last hit; without that step, find would
        // return the same warning forever.
        for (size_t at = 0; (at = err.find(" of PCR indel model file " + p + "\n", at)) != std::string::npos; ++at)
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.text << err;
        std::remove(p.c_str());
    }

    try {
        PairHMM hmm(std::string("/nonexistent/pcr.txt"));
        FAIL() << "loaded a missing file";
    } catch (const RuntimeError& e) {
        // Compares the whole message, including the system's own text for a missing file.
        EXPECT_STREQ(e.what(), "PairHMM failed to load PCR indel model file /nonexistent/pcr.txt: "
                               "No such file or directory");
    }
}

TEST(PairHMMConstructors, ModelsByArguments)
{
    PairHMM haplo(2);
    // The pointer form of dynamic_cast yields null for a wrong type, which the assertion reports;
    // the reference form used further down would throw instead.
    const auto* h = dynamic_cast<const HaploModel*>(&haplo.model());
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dynamic_cast<const OriginalIndelQualModel*>(h->indelModel()), nullptr);
    // Index 0 means no indel model at all, so the qualities are not adjusted for repeats.
    EXPECT_EQ(dynamic_cast<const HaploModel&>(PairHMM(0).model()).indelModel(), nullptr);

    const std::string path = writeTemp("A 3 40 40\n");
    PairHMM fromFile(path, 4);
    const auto* tn = dynamic_cast<const TumorNormalModel*>(&fromFile.model());
    ASSERT_NE(tn, nullptr);
    // With a path, the integer argument is the normal sample's index rather than a table number.
    EXPECT_EQ(tn->normalSample, 4);
    EXPECT_NE(dynamic_cast<const IndelQualCalTable*>(tn->normal.indelModel()), nullptr);
    // The file is read once, yet each sample's model holds an indel model object of its own.
    EXPECT_NE(tn->normal.indelModel(), tn->tumor.indelModel());
    std::remove(path.c_str());

    PairHMM indel(IndelGapQuals{45, 10});
    const auto* im = dynamic_cast<const IndelModel*>(&indel.model());
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->gapOpen(), 45);
    EXPECT_EQ(im->workspaceSize(150), 150);
    // 3 x 150: a HaploModel asks for three entries per base, an IndelModel for one.
    EXPECT_EQ(haplo.model().workspaceSize(150), 450);
}

TEST(HmmRead, ViewOfAReadClip)
{
    char bases[] = "TTACGTAA";
    const char quals[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ReadGroup rg;
    rg.sampleIndex = 3;
    Read r;
    r.qname = "q1";
    r.bases = bases;
    r.quals = quals;
    r.l_qseq = 8;
    r.mapq = 37;
    // The sample index reaches the view through the read group that source points to.
    r.source = &rg;
    // The clip is half-open: [2, 6) drops the leading TT and the trailing AA, leaving 6 - 2 = 4
    // bases. The qualities shift with it, so the first one is 3.
    const HmmRead h = hmmReadOf(r, 2, 6, 1000, 1004);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bases), size_t(h.length)), "ACGT");
    EXPECT_EQ(h.quals[0], 3);
    EXPECT_EQ(h.bi, nullptr);  // no tags: the model uses "N" (45)
    EXPECT_EQ(h.mapQual, 37);
    EXPECT_EQ(h.sampleIndex, 3);
    EXPECT_STREQ(h.name, "q1");
    EXPECT_EQ(h.refEnd, 1004u);
}
