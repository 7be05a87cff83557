// Models through the score file: the duplex models from the duplex
// counters (rate floor, the indel model's four parameters), which
// consensus_mod_ lines training writes for which modes, that every line
// decodes to a model file the reader loads, whole files of any length,
// the temporary files, and the notice when nothing was trained.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "../umi/UmiFixtures.h"
#include "TestUtil.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "base/Base64.h"
#include "readdata/vcf/VCFHeader.h"

using namespace UMI_MODEL;
using testutil::TempDir;

namespace {

// One deep site whose families of n reads show one disagreeing read at
// the rate u1 x n and two at u2 x (n - 1), at quality 60; the indel cells
// the same.
void fillSite(AlleleCount& site, double u1, double u2, int32_t families = 200000)
{
    // Has to come first, as it sets up the cells that are written below.
    prepareAlleleSite(site, 0, 2);
    for (int n = 2; n <= 8; ++n) {
        // For n = 2 with rates 1e-3 and 1e-4 this gives 400 families with one disagreeing read and
        // 20 with two, leaving 199580 that agree. Taking the agreeing ones as the remainder keeps
        // the sum of the cells equal to the family count.
        const int32_t c1 = int32_t(std::llround(u1 * n * families));
        const int32_t c2 = int32_t(std::llround(u2 * (n - 1) * families));
        const int32_t c[3] = {families - c1 - c2, c1, c2};
        site.base.counts[n - 1] = site.indel.counts[n - 1] = families;
        for (int k = 0; k <= 2; ++k) {
            // The quality sum grows with the disagreeing families and is zero for the agreeing
            // ones, so the average quality stays the same whatever the rate.
            site.base.cells[size_t(familyCell(n, k))] = {c[k], k ? c[k] * n * 120 : 0};
            site.indel.cells[size_t(familyCell(n, k))] = c[k];
        }
    }
    // No reads are counted here, so the depth is set by hand to go with the invented families.
    site.base.depth = site.indel.depth = 1000000;
    site.indel.sum = 300;
    site.indel.extra = 100;
}

// A score-pass context whose counts train models; duplex: the barcode model
// has learnt strand digits and the duplex counters hold data.
std::unique_ptr<UmiContext> trainedContext(const std::string& dir, int32_t mode, bool duplex, bool data = true)
{
    auto c = std::make_unique<UmiContext>(nullptr);
    c->name = "LocusCollector";
    c->tempDir = dir;
    c->param.umi_tag = "XR";
    c->param.err_model_mode = mode;
    c->eccDist = 0;
    c->init();
    umitest::ReadSpec s;
    // The digit after the dash is what teaches the barcode model about strands in the init() call
    // below; without it the context counts as not duplex.
    s.umi = duplex ? "ACGT-0" : "ACGT";
    auto read = umitest::makeRead(s);
    c->barcodeModel->init(read.get(), "LocusCollector");
    c->alleleCount = std::make_unique<LocusAlleleCount>(std::vector<TidInterval>{{0, 100, 101}});
    // With data off the site exists but holds no families, so training has a table and nothing to
    // learn from.
    if (data) fillSite(*c->alleleCount->find(0, 100), 1e-3, 1e-4);
    // The counters are filled whatever the arguments say. A test that finds no duplex lines
    // therefore shows that the mode, the strand digits or the missing base model held them back,
    // not a lack of counts.
    const int64_t counters[kDuplexCounters] = {100000, 40, 50000, 20, 30, 1000, 500};
    std::copy(counters, counters + kDuplexCounters, c->alleleCount->duplexCounters);
    return c;
}

// The consensus_mod_ lines of a header, by model number.
std::map<int, std::string> modelLines(const VCFHeader& h)
{
    std::map<int, std::string> out;
    // Looks beyond the four numbers in use, so an unexpected line would show up as well. The map
    // keeps the numbers in rising order, which the tests rely on when they compare lists.
    for (int n = 1; n <= 8; ++n) {
        size_t cursor = 0;
        if (const char* v = h.getLine(("consensus_mod_" + std::to_string(n)).c_str(), cursor)) out[n] = v;
    }
    return out;
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UmiModelTrain, DuplexRatesFromTheCountersWithAFloor)
{
    UMIParam param;
    const std::vector<double> rates = {1e-3, 5e-4, 2e-4, 1e-4};
    const struct {
        const char* name;
        int32_t mode;
        // Entries 0 and 1 are compared and differing columns. The base rate is half their ratio:
        // 10 / 1000 / 2 = 0.005. Entries 2 and 3 give the indel rate, 10 / 1000 = 0.01. From entry
        // 5 on come group counts that weigh the single-strand rates, and twice that sum is
        // subtracted: 0.005 - 2 x (0.00002 + 0.000005) = 0.00495. A result at or below zero
        // becomes 1e-9.
        std::vector<int64_t> c;
        const std::vector<double>* baseRates;
        bool base, indel;
        double baseRate, indelRate;
    } cases[] = {
        {"no compared columns", 3, {0, 0, 100, 1, 1}, nullptr, false, false, 0, 0},
        {"plain rates", 3, {1000, 10, 1000, 10, 30}, nullptr, true, true, 0.005, 0.01},
        // Group counts 100 and 50 of 1000 at sizes 3 and 4: rates[2] and rates[3].
        {"corrected", 1, {1000, 10, 0, 0, 0, 100, 50}, &rates, true, false, 0.005 - (0.1 * 2e-4 + 0.05 * 1e-4) * 2,
         0},
        {"correction past zero", 1, {1000, 0, 0, 0, 0, 1000}, &rates, true, false, 1e-9, 0},
        {"indel needs the base model", 2, {1000, 10, 1000, 10, 30}, nullptr, false, false, 0, 0},
        {"indel rate floored", 3, {1000, 10, 1000, 0, 0}, nullptr, true, true, 0.005, 1e-9},
    };
    for (const auto& c : cases) {
        param.err_model_mode = c.mode;
        // Rows may list fewer values than there are counters; the rest stay zero.
        int64_t counters[kDuplexCounters] = {};
        std::copy(c.c.begin(), c.c.end(), counters);
        const DuplexModels m = deriveDuplexModels(param, counters, c.baseRates, c.baseRates);
        ASSERT_EQ(m.base != nullptr, c.base) << c.name;
        ASSERT_EQ(m.indel != nullptr, c.indel) << c.name;
        if (m.base) {
            const auto* e = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m.base->errorModel(2, 0));
            ASSERT_NE(e, nullptr) << c.name;
            // The tolerance is a thousandth of the 1e-9 floor, so a floored rate cannot be
            // mistaken for zero.
            EXPECT_NEAR(e->rate(), c.baseRate, 1e-12) << c.name;
        }
        if (m.indel) {
            // The model carries the computed rate, not the class's default.
            UMIIndelErrorModel want(param, "UMIIndelErrorModel");
            // The indel model takes four parameters, with the computed rate in the first and third
            // places.
            const double p[4] = {c.indelRate, 0.25, c.indelRate, 0.25};
            want.setModelParams(p, 4);
            UMIIndelErrorModel fallback(param, "UMIIndelErrorModel");
            // Passing one parameter leaves the other three at the class's defaults. This is the
            // model that must not come out, so the derived one has to differ from it.
            fallback.setModelParams(p, 1);
            const auto* got = dynamic_cast<const IndelErrorModel*>(m.indel->errorModel(2, 0));
            const auto* expect = dynamic_cast<const IndelErrorModel*>(want.errorModel(2, 0));
            const auto* other = dynamic_cast<const IndelErrorModel*>(fallback.errorModel(2, 0));
            ASSERT_TRUE(got && expect && other) << c.name;
            for (const int sign : {-1, 1}) {
                EXPECT_DOUBLE_EQ(got->logStateProb(sign, 1), expect->logStateProb(sign, 1)) << c.name;
                // The difference is asked for only above the floor; a floored rate is checked
                // against the wanted model alone.
                if (c.indelRate > 1e-9) {
                    EXPECT_NE(got->logStateProb(sign, 1), other->logStateProb(sign, 1)) << c.name;
                }
            }
        }
    }
}

TEST(UmiModelTrain, HeaderLinesFollowTheModeAndTheStrandDigits)
{
    const struct {
        int32_t mode;
        bool duplex;
        std::vector<int> lines;
        std::vector<std::string> classes;
    } cases[] = {
        {1, false, {1}, {"UMIBaseErrorModelByBigData"}},
        {1, true, {1, 3}, {"UMIBaseErrorModelByBigData", "UMIBaseErrorModel"}},
        {3, false, {1, 2}, {"UMIBaseErrorModelByBigData", "UMIIndelErrorModelByBigData"}},
        {3, true, {1, 2, 3, 4},
         {"UMIBaseErrorModelByBigData", "UMIIndelErrorModelByBigData", "UMIBaseErrorModel", "UMIIndelErrorModel"}},
        {2, true, {}, {}}, // no base model: nothing else goes either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.duplex ? " duplex" : ""));
        TempDir dir;
        auto ctx = trainedContext(dir.path(), c.mode, c.duplex);
        VCFHeader header;
        testing::internal::CaptureStderr();
        ctx->writeModelHeader(header);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto lines = modelLines(header);
        std::vector<int> numbers;
        for (const auto& [n, v] : lines) numbers.push_back(n);
        EXPECT_EQ(numbers, c.lines);
        // The notice must appear exactly when no line was written.
        EXPECT_EQ(err.find("Not enought data. consensus mode is off!\n") != std::string::npos, c.lines.empty()) << err;
        // Each line is one Base64 text of a model file the reader loads.
        size_t k = 0;
        for (const auto& [n, text] : lines) {
            // A header entry is one line of text, so a line break inside the value would cut the
            // model in two.
            EXPECT_EQ(text.find('\n'), std::string::npos);
            std::vector<uint8_t> bytes;
            const int32_t got = base64DecodeSingleLine(text, bytes);
            ASSERT_GT(got, 0) << n;
            const std::string path = dir.file("model" + std::to_string(n));
            // The buffer may be longer than the decoded data, so just the first got bytes are
            // written.
            testutil::writeFile(path, std::string(bytes.begin(), bytes.begin() + got));
            const auto model = loadErrorModel(ctx->param, path);
            EXPECT_EQ(model->name(), c.classes[k++]) << n;
            // Removes the test's own file, so that the check after the loop sees only what
            // training left behind.
            std::filesystem::remove(path);
        }
        EXPECT_TRUE(filesIn(dir.path()).empty()); // temporary model files are gone
    }
}

TEST(UmiModelTrain, TooLittleDataSwitchesConsensusOff)
{
    TempDir dir;
    // Strand digits and duplex counters are present here, which shows that they do not lead to
    // duplex lines without a trained base model.
    auto ctx = trainedContext(dir.path(), 3, true, false);
    VCFHeader header;
    testing::internal::CaptureStderr();
    ctx->writeModelHeader(header);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Not enought data. consensus mode is off!\n"),
              std::string::npos);
    EXPECT_TRUE(modelLines(header).empty());
    EXPECT_TRUE(filesIn(dir.path()).empty());
    // Without counts nothing happens at all.
    ctx->alleleCount.reset();
    testing::internal::CaptureStderr();
    ctx->writeModelHeader(header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UmiModelTrain, DebugTrainingKeepsItsPrefixFiles)
{
    TempDir dir;
    auto ctx = trainedContext(dir.path(), 3, true);
    // Debug mode leaves the four model files in place, while the header still gets its four lines.
    ctx->debug = 1;
    VCFHeader header;
    testing::internal::CaptureStderr();
    ctx->writeModelHeader(header);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(modelLines(header).size(), 4u);
    std::vector<std::string> suffixes;
    for (const std::string& f : filesIn(dir.path())) {
        ASSERT_EQ(f.rfind("pelorath_dedup", 0), 0u) << f;
        // Cuts at the first dot, so .duplex.base stays whole. A file without a dot has no suffix
        // to collect and is passed over.
        const size_t dot = f.find('.');
        if (dot != std::string::npos) suffixes.push_back(f.substr(dot));
    }
    // The list was ordered by full file name, so the suffixes are sorted on their own before the
    // comparison.
    std::sort(suffixes.begin(), suffixes.end());
    EXPECT_EQ(suffixes, (std::vector<std::string>{".base", ".duplex.base", ".duplex.indel", ".indel"}));
    for (const char* what : {"dump base model to ", "dump indel model to ", "dump duplex base model to ",
                             "dump duplex indel model to "})
        EXPECT_NE(err.find(what), std::string::npos) << what;
}

TEST(UmiModelTrain, EmbeddingCarriesAFileOfAnyLength)
{
    TempDir dir;
    // One byte, exactly 16 KiB, one byte more, and a length of several such blocks. None is a
    // multiple of three, so the Base64 text ends in padding each time.
    for (const size_t size : {size_t(1), size_t(16384), size_t(16385), size_t(100000)}) {
        std::string bytes(size, '\0');
        // The pattern runs through all 256 byte values in the longer files, zero and line breaks
        // included, so text handling anywhere on the way would show.
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + 3);
        const std::string path = dir.file('f' + std::to_string(size));
        testutil::writeFile(path, bytes);
        VCFHeader header;
        ASSERT_TRUE(embedModelFile(header, 2, path)) << size;
        const auto lines = modelLines(header);
        ASSERT_EQ(lines.count(2), 1u);
        std::vector<uint8_t> out;
        const int32_t got = base64DecodeSingleLine(lines.at(2), out);
        // A negative result from the decoder is taken as length zero, which makes the comparison
        // fail instead of forming an invalid range.
        EXPECT_EQ(std::string(out.begin(), out.begin() + std::max(got, 0)), bytes) << size;
    }
    const std::string empty = dir.file("empty");
    testutil::writeFile(empty, "");
    VCFHeader header;
    // An empty file and a missing one are both refused, and neither may leave a line in the
    // header.
    EXPECT_FALSE(embedModelFile(header, 1, empty));
    EXPECT_FALSE(embedModelFile(header, 1, dir.file("missing")));
    EXPECT_TRUE(modelLines(header).empty());
}

} // namespace
