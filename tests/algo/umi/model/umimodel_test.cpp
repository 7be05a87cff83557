// UMI error models: the base and indel likelihood rows, the error step, the
// choice of a component by family size, and the model file (round trips,
// truncated and corrupted files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "TestUtil.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Error.h"

using namespace UMI_MODEL;

namespace {

TEST(UmiErrorModel, BaseRows)
{
    const double K = 1e-3;
    SimpleBaseErrorModelWithLookupTable m;
    m.init(0, true, K);
    for (int b = 0; b < 4; ++b) {
        const double* row = m.obsProbs(b, 0);
        for (int s = 0; s < 4; ++s) {
            // Quality 0 means an error probability of 1, so the base that was read is never the
            // molecule's. Source b must first mutate and then be misread as b: K * 1/3. Another
            // source either stays as it is and is misread, (1 - K) / 3, or turns into one of the
            // two other bases that are not b, 2 * K/3 * 1/3.
            const double expected = s == b ? K / 3 : (1 - K) / 3 + 2 * K / 9;
            EXPECT_NEAR(row[s], expected, 1e-15) << b << " " << s;
        }
    }
    const double e30 = 1e-3;
    const double* r30 = m.obsProbs(2, 30);
    // Either nothing went wrong, 0.999 * 0.999, or the base mutated to one of three others and was
    // misread back, which adds about 3.3e-7.
    EXPECT_NEAR(r30[2], (1 - K) * (1 - e30) + 3 * (K / 3) * (e30 / 3), 1e-15);
    for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2) {
            // In a pair, quality 0 means the mate is absent: the other mate's single row remains,
            // or ones when both are 0. The single row for quality 0 above is not neutral in this
            // way.
            const double* both0 = m.lookup(b1, 0, b2, 0);
            const double* one0 = m.lookup(b1, 0, b2, 25);
            const double* single = m.obsProbs(b2, 25);
            for (int s = 0; s < 4; ++s) {
                EXPECT_NEAR(both0[s], 1.0, 1e-15);
                EXPECT_NEAR(one0[s], single[s], 1e-15);
            }
        }

    SimpleBaseErrorModelWithLookupTable off;
    off.init(0, false, K);
    EXPECT_EQ(off.lookup(0, 30, 1, 30), nullptr);
    double vec[4] = {0.1, 0.2, 0.3, 0.4};
    const uint8_t pairs[] = {0, 30, 1, 30, 2, 20, 2, 20};
    // Without the table there are no pair rows to multiply in, so the vector has to come back
    // unchanged. Single observations, tested next, do not need the table.
    off.applyObsPairs({pairs, pairs + sizeof pairs}, vec);
    EXPECT_EQ(vec[0], 0.1);
    EXPECT_EQ(vec[3], 0.4);
    const uint8_t singles[] = {1, 30};
    off.applyObs({singles, singles + 2}, vec);
    EXPECT_NEAR(vec[1], 0.2 * off.obsProbs(1, 30)[1], 1e-18);

    double in[4] = {1, 0, 0, 0}, out[4];
    // A pure A keeps 1 - K and spreads K evenly over the other three bases.
    m.applyModelOne(in, out);
    EXPECT_DOUBLE_EQ(out[0], 1 - K);
    EXPECT_DOUBLE_EQ(out[1], K / 3);
}

TEST(UmiErrorModel, IndelRowsAndStates)
{
    // Each pair is a first factor and an extension. The checks below show that the first pair
    // belongs to sign +1 and the second to sign -1.
    const double first[2] = {1e-4, 0.2}, second[2] = {2e-4, 0.3};
    IndelErrorModel m;
    m.init(first, second, 10, nullptr);
    // States run from -10 to +11, which makes 2 * 10 + 2, one more on the positive side.
    ASSERT_EQ(m.dim, 22);
    EXPECT_DOUBLE_EQ(m.stateProb(1, 2), 1e-4 * 0.2);
    EXPECT_DOUBLE_EQ(m.stateProb(-1, 1), 2e-4);
    // Each direction sums to p / (1 - extension) over all lengths: 0.000125 and about 0.000286 are
    // taken from 1.
    EXPECT_DOUBLE_EQ(m.stateProb(0, 0), 1 - 1e-4 / 0.8 - 2e-4 / 0.7);
    // Lengths beyond L use the outermost states.
    EXPECT_EQ(m.obsProbs(-1, 15), m.obsProbs(-1, 10));
    // Rows lie one after another, 22 values each, ordered by signed length, so length -10 starts
    // ten rows before length 0.
    EXPECT_EQ(m.obsProbs(-1, 15), m.obsProbs(0, 0) - 10 * 22);
    EXPECT_EQ(m.obsProbs(1, 40), m.obsProbs(1, 11));
    EXPECT_EQ(m.lookup(1, 40, -1, 40), m.lookup(1, 11, -1, 10));
    // Length 99 is cut to 11, whose index is 11 + 10 = 21.
    EXPECT_EQ(m.stateProb(1, 99), m.stateProbs()[21]);
    double pw[22];
    m.powStateProbs(2, pw);
    // Index 10 is the state without an indel; for two reads its probability is squared.
    EXPECT_DOUBLE_EQ(pw[10], m.stateProbs()[10] * m.stateProbs()[10]);
    EXPECT_DOUBLE_EQ(m.logStateProb(0, 0), std::log10(m.stateProb(0, 0)));

    // Signed observation bytes.
    std::vector<double> vec(22, 1.0);
    // The first byte is the signed length, here -3 stored as 253.
    const uint8_t obs[] = {uint8_t(int8_t(-3)), 0};
    m.applyObs({obs, obs + 2}, vec.data());
    for (int s = 0; s < 22; ++s) EXPECT_DOUBLE_EQ(vec[size_t(s)], m.obsProbs(-1, 3)[s]);

    // The error step on runs of equal vectors gives what one step per vector gives.
    std::vector<double> many(22 * 4), expected(22 * 4);
    // Three equal vectors are followed by one of half their size, so a run ends inside the block
    // and a result carried over too far would show.
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s < 22; ++s) many[size_t(k * 22 + s)] = (k == 3 ? 0.5 : 1.0) / (s + 1);
    // The reference results must be computed first, because applyModel overwrites many in place.
    for (int k = 0; k < 4; ++k) m.applyModelOne(many.data() + k * 22, expected.data() + k * 22);
    m.applyModel(many.data(), int(many.size()));
    for (size_t i = 0; i < many.size(); ++i) EXPECT_DOUBLE_EQ(many[i], expected[i]) << i;
}

TEST(UmiModel, ComponentChoice)
{
    SimpleBaseErrorModelWithLookupTable a, b, c;
    EXPECT_EQ(getErrorModel({}, 5, 0), nullptr);
    const ModelTable pooled{{&a}};
    // A table with one row and one cell is pooled and answers for any flag, even one outside 0 to
    // 2.
    for (int flag : {0, 1, 2, 7, -1}) EXPECT_EQ(getErrorModel(pooled, 3, flag), &a);
    // Rows are chosen by flag and columns by family size minus 2.
    ModelTable strat(3, std::vector<ErrorModel*>(8, nullptr));
    strat[1][0] = &b; // size 2
    strat[1][1] = &c; // size 3
    // Sizes without a component of their own take a neighbour from the same row: 1 goes up to size
    // 2, while 7 and 100 fall back to size 3.
    const std::pair<int, ErrorModel*> cases[] = {{1, &b}, {2, &b}, {3, &c}, {7, &c}, {100, &c}};
    for (const auto& [size, expected] : cases) EXPECT_EQ(getErrorModel(strat, size, 1), expected) << size;
    // Row 0 is empty, and nothing is borrowed from row 1.
    EXPECT_EQ(getErrorModel(strat, 4, 0), nullptr);
}

TEST(UmiModel, ContextsAndParams)
{
    UMIParam p;
    UMIBaseErrorModel base(p, "UMIBaseErrorModel");
    EXPECT_TRUE(base.empty());
    // A model without components still gives a context, whose model pointer is null, so callers
    // have to check that pointer.
    EXPECT_EQ(base.makeContext(3, 0)->model, nullptr);
    const double rate = 0.01;
    base.setModelParams(&rate, 1);
    EXPECT_FALSE(base.empty());
    const auto ctx = base.makeContext(3, 0);
    ASSERT_NE(ctx->model, nullptr);
    EXPECT_DOUBLE_EQ(static_cast<const SimpleBaseErrorModelWithLookupTable*>(ctx->model)->rate(), 0.01);
    EXPECT_TRUE(ctx->rep_em.empty());
    EXPECT_EQ(ctx->rep_mask, nullptr);

    UMIIndelErrorModel indel(p, "UMIIndelErrorModel");
    EXPECT_EQ(indel.numStates(), 22);
    // Null parameters select the defaults, of which the extension of 0.25 is checked below.
    indel.setModelParams(nullptr, 0);
    const auto* m = static_cast<const IndelErrorModel*>(indel.errorModel(2, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params()[1], 0.25);
}

// Files of every class: pooled, stratified, empty, with and without weights.
struct Saved {
    std::string name;
    std::string bytes;
};

// Each model is also left in dir under its tag, and the round-trip test loads these files again,
// so the directory must outlive that use.
std::vector<Saved> savedModels(const testutil::TempDir& dir)
{
    UMIParam p;
    std::vector<Saved> out;
    auto save = [&](UMIErrorModel& m, const std::string& tag) {
        const std::string path = dir.file(tag);
        m.save(path);
        out.push_back({tag, testutil::readFile(path)});
    };
    {
        UMIBaseErrorModel m(p, "UMIBaseErrorModel");
        const double r = 0.003;
        m.setModelParams(&r, 1);
        save(m, "base_pooled");
    }
    {
        UMIBaseErrorModel m(p, "UMIBaseErrorModel");
        save(m, "base_empty");
    }
    {
        UMIBaseErrorModel m(p, "UMIBaseErrorModel");
        m.setGroupSizeRange(2, 10);
        // Filled by hand because setModelParams builds a pooled model.
        ModelSet& set = m.mutableMainSet();
        set.modelTable.assign(3, std::vector<ErrorModel*>(8, nullptr));
        for (double r : {0.001, 0.002}) {
            auto c = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
            c->init(0, false, r);
            // models.size() is read before the push, so the first component lands in [0][1] and
            // the second in [1][2], which are sizes 3 and 4. The table holds plain pointers while
            // models owns the objects; moving the unique_ptr leaves the address valid.
            set.modelTable[set.models.size()][set.models.size() + 1] = c.get();
            set.models.push_back(std::move(c));
        }
        save(m, "base_stratified");
    }
    {
        UMIIndelErrorModel m(p, "UMIIndelErrorModel");
        const double params[4] = {1e-5, 0.2, 3e-5, 0.15};
        m.setModelParams(params, 4);
        save(m, "indel_pooled");
    }
    {
        UMIIndelErrorModel m(p, "UMIIndelErrorModel");
        std::vector<double> w(22);
        for (size_t i = 0; i < w.size(); ++i) w[i] = 1.0 + 0.01 * double(i);
        // The model gets a plain pointer into w, which therefore has to stay alive until the save
        // is done.
        m.weights = w.data();
        const double params[4] = {1e-5, 0.2, 3e-5, 0.15};
        m.setModelParams(params, 4);
        save(m, "indel_weights");
    }
    return out;
}

TEST(UmiModelFile, SaveLoadSaveIsByteIdentical)
{
    testutil::TempDir dir("pel_umi");
    UMIParam p;
    for (const auto& s : savedModels(dir)) {
        SCOPED_TRACE(s.name);
        auto loaded = loadErrorModel(p, dir.file(s.name));
        ASSERT_TRUE(loaded);
        // Comparing the bytes of a second save covers each stored field without naming it.
        loaded->save(dir.file(s.name + ".again"));
        EXPECT_EQ(testutil::readFile(dir.file(s.name + ".again")), s.bytes);
    }
    auto empty = loadErrorModel(p, dir.file("base_empty"));
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->errorModel(3, 1), nullptr);
    auto strat = loadErrorModel(p, dir.file("base_stratified"));
    EXPECT_EQ(strat->groupSizeLo(), 2);
    EXPECT_EQ(strat->groupSizeHi(), 10);
    // Size 9 has no component in row 1, so the lookup falls back to size 4 with rate 0.002.
    const auto* m = static_cast<const SimpleBaseErrorModelWithLookupTable*>(strat->errorModel(9, 1));
    ASSERT_NE(m, nullptr);
    EXPECT_DOUBLE_EQ(m->rate(), 0.002);
    EXPECT_TRUE(m->usesTable()); // loaded components have their pair rows
}

// The factory picks the class from the name in the file, while the direct route loads into a base
// model whatever the file says. The whole message is compared, with path and final newline, and an
// exception of another type is not caught and fails the test.
void expectLoadFailure(const std::string& path, bool throughFactory = true)
{
    UMIParam p;
    try {
        if (throughFactory) {
            loadErrorModel(p, path);
        } else {
            UMIBaseErrorModel m(p, "UMIBaseErrorModel");
            m.load(path);
        }
        ADD_FAILURE() << "loaded";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load model file " + path + "\n");
    }
}

TEST(UmiModelFile, EveryPrefixFails)
{
    testutil::TempDir dir("pel_umi");
    for (const auto& s : savedModels(dir)) {
        SCOPED_TRACE(s.name);
        // n stops before the full size, so the complete file is not among the prefixes, while the
        // empty one is.
        for (size_t n = 0; n < s.bytes.size(); ++n) {
            const std::string path = dir.file("prefix");
            testutil::writeFile(path, s.bytes.substr(0, n));
            expectLoadFailure(path);
        }
    }
}

std::string le32(int32_t v)
{
    // Copies the value's bytes in the order of the host, which matches the name on little-endian
    // machines.
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
std::string f64(double v)
{
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}
// The stored length includes the closing NUL, so the 17 letters of UMIBaseErrorModel give 18.
std::string head(const std::string& name) { return le32(int32_t(name.size() + 1)) + name + std::string(1, '\0'); }

TEST(UmiModelFile, CorruptedSizesFail)
{
    testutil::TempDir dir("pel_umi");
    const std::string base = head("UMIBaseErrorModel");
    const std::string indel = head("UMIIndelErrorModel");
    // Four doubles: first factor and extension for one direction, then for the other.
    const std::string indelRecord = f64(1e-5) + f64(0.2) + f64(3e-5) + f64(0.15);
    struct Case {
        const char* what;
        std::string bytes;
        bool factory;
    };
    // After the name come the low and high family size, the number of rows, and per row a cell
    // count followed by a 0 or 1 for each cell. A present base cell holds its rate; an indel cell
    // holds the maximum length, the four parameters and the number of weights. Length 2 has 2 * 2
    // + 2 = 6 states, so 5 weights are refused. An extension of 1 would make 1 / (1 - extension)
    // infinite.
    const Case cases[] = {
        {"name of 29 bytes", le32(29) + "UMIBaseErrorModelXXXXXXXXXXX" + std::string(1, '\0'), true},
        {"name of 65 bytes", le32(65) + std::string(64, 'A') + std::string(1, '\0'), false},
        {"name length negative", le32(-5) + "UMIBaseErrorModel", true},
        {"name without NUL", le32(18) + "UMIBaseErrorModelX", true},
        {"unknown class", head("UMIOtherModel") + le32(0) + le32(1) + le32(0), true},
        {"big-data class", head("UMIBaseErrorModelByBigData") + le32(0), true},
        {"indel file into a base model", indel + le32(0) + le32(1) + le32(0), false},
        {"two rows", base + le32(2) + le32(10) + le32(2) + le32(0) + le32(0), true},
        {"four rows", base + le32(2) + le32(10) + le32(4), true},
        {"negative rows", base + le32(2) + le32(10) + le32(-1), true},
        {"one row of two", base + le32(0) + le32(1) + le32(1) + le32(2) + le32(1) + f64(0.1) + le32(1) + f64(0.1), true},
        {"huge row", base + le32(2) + le32(10) + le32(3) + le32(1 << 30), true},
        {"negative row", base + le32(2) + le32(10) + le32(3) + le32(-2), true},
        {"present 2", base + le32(0) + le32(1) + le32(1) + le32(1) + le32(2) + f64(0.1), true},
        {"rate not a number", base + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + f64(std::nan("")), true},
        {"indel length beyond the limit", indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(1000000) +
                                              indelRecord + le32(0), true},
        {"indel length negative", indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(-3) + indelRecord +
                                      le32(0), true},
        {"weights not one per state", indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(2) +
                                          indelRecord + le32(5) + f64(1) + f64(1) + f64(1) + f64(1) + f64(1), true},
        {"weights count huge", indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(10) + indelRecord +
                                   le32(1 << 30), true},
        {"extension of 1", indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(10) + f64(1e-5) + f64(1.0) +
                               f64(3e-5) + f64(0.15) + le32(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad");
        testutil::writeFile(path, c.bytes);
        // The indel file goes through the direct route, because the factory would read its name
        // and choose the indel class.
        expectLoadFailure(path, c.factory);
    }
    // A good indel record of the same shape loads.
    const std::string path = dir.file("good");
    // Length 2 and no weights. That this loads shows that the indel cases above fail for their one
    // altered value and not for their layout.
    testutil::writeFile(path, indel + le32(0) + le32(1) + le32(1) + le32(1) + le32(1) + le32(2) + indelRecord + le32(0));
    UMIParam p;
    EXPECT_NO_THROW(loadErrorModel(p, path));
    EXPECT_THROW(loadErrorModel(p, dir.file("missing")), InvalidArgument);
}

TEST(UmiModelFile, SaveFailuresLeaveNothingBehind)
{
    testutil::TempDir dir("pel_umi");
    UMIParam p;
    UMIBaseErrorModel m(p, "UMIBaseErrorModel");
    const double r = 0.01;
    m.setModelParams(&r, 1);
    try {
        m.save(dir.file("no/such/dir/model.bin"));
        ADD_FAILURE() << "saved";
    } catch (const InvalidArgument& e) {
        // rfind with position 0 tests for a prefix, so the text after the path is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Error: Cannot open file " + dir.file("no/such/dir/model.bin"), 0), 0u)
            << e.what();
    }
    // An earlier model file stays whole until the new one is complete.
    const std::string path = dir.file("model.bin");
    m.save(path);
    const std::string before = testutil::readFile(path);
    // Saving over an existing file must replace it completely, giving the same bytes and no
    // appended data.
    m.save(path);
    EXPECT_EQ(testutil::readFile(path), before);
    // One entry, model.bin, so neither a temporary file nor a trace of the failed save remains in
    // the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

} // namespace
