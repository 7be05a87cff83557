// Loading the UMI error models from a score file's header lines and from
// files under a prefix: every line's model in its slot, the callers built,
// damaged lines refused with the line's key, and no temporary file left
// on any path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "UmiModelFixtures.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/model/UmiAlleleCount.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Error.h"
#include "readdata/vcf/VCFHeader.h"

using namespace umimodeltest;
using testutil::TempDir;

namespace {

size_t filesIn(const std::string& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Base and indel models for the four lines, saved once.
struct Lines {
    std::string base, indel, duplexBase, duplexIndel;
};

const Lines& lines()
{
    static const Lines l = [] {
        TempDir dir;
        const UMIParam param;
        UMI_MODEL::UMIBaseErrorModel base(param, "UMIBaseErrorModel");
        UMI_MODEL::UMIIndelErrorModel indel(param, "UMIIndelErrorModel");
        Lines out;
        setBaseRate(base, 1e-3);
        out.base = modelLine(base, dir.path());
        setIndelRate(indel, 1e-4);
        out.indel = modelLine(indel, dir.path());
        setBaseRate(base, 1e-6);
        out.duplexBase = modelLine(base, dir.path());
        setIndelRate(indel, 1e-7);
        out.duplexIndel = modelLine(indel, dir.path());
        return out;
    }();
    return l;
}

struct UmiModelLoad : testing::Test {
    TempDir dir;
    UmiContext ctx{nullptr};
    void SetUp() override
    {
        ctx.name = "Dedup";
        ctx.tempDir = dir.path();
        ctx.param.umi_tag = "XR";
    }
};

TEST_F(UmiModelLoad, HeaderLinesFillTheirSlots)
{
    VCFHeader h;
    h.addLine("umi_options", "umi_tag=XR");
    h.addLine("consensus_mod_1", lines().base);
    h.addLine("consensus_mod_2", lines().indel);
    h.addLine("consensus_mod_3", lines().duplexBase);
    h.addLine("consensus_mod_4", lines().duplexIndel);
    ASSERT_TRUE(hasConsensusModel(h));
    ctx.loadModelsFromHeader(h);
    ASSERT_TRUE(ctx.baseModel && ctx.indelModel && ctx.duplexBaseModel && ctx.duplexIndelModel);
    EXPECT_EQ(ctx.baseModel->name(), "UMIBaseErrorModel");
    EXPECT_EQ(ctx.indelModel->name(), "UMIIndelErrorModel");
    // init() ran: callers and the barcode model exist, the duplex priors
    // come from the duplex base model's rate (1e-6: Phred 60).
    EXPECT_TRUE(ctx.caller);
    EXPECT_TRUE(ctx.duplexCaller);
    EXPECT_TRUE(ctx.barcodeModel);
    EXPECT_EQ(ctx.param.pre_umi_error_rate, 60);
    EXPECT_EQ(filesIn(dir.path()), 0u);
}

TEST_F(UmiModelLoad, OtherLinesLoadWithoutTheBaseLine)
{
    VCFHeader h;
    h.addLine("consensus_mod_2", lines().indel);
    EXPECT_FALSE(hasConsensusModel(h));
    ctx.loadModelsFromHeader(h);
    EXPECT_TRUE(ctx.indelModel);
    EXPECT_FALSE(ctx.baseModel);
    EXPECT_FALSE(ctx.caller);
    EXPECT_FALSE(hasConsensusModel(VCFHeader()));
}

TEST_F(UmiModelLoad, BigDataModelsTravelWhole)
{
    // Trained tree models, as the score pass stores them, come back byte for
    // byte. One deep site: families of n reads with one disagreeing read at
    // 1e-3 x n and two at 1e-4 x (n - 1).
    UMI_MODEL::LocusAlleleCount table({{0, 100, 101}});
    UMI_MODEL::AlleleCount& site = *table.find(0, 100);
    UMI_MODEL::prepareAlleleSite(site, 0, 2);
    const int32_t families = 200000;
    for (int32_t n = 2; n <= 8; ++n) {
        const int32_t c[3] = {0, int32_t(1e-3 * n * families), int32_t(1e-4 * (n - 1) * families)};
        site.base.counts[size_t(n - 1)] = site.indel.counts[size_t(n - 1)] = families;
        for (int32_t k = 0; k <= n; ++k) {
            const int32_t count = k == 0 ? families - c[1] - c[2] : k <= 2 ? c[k] : 0;
            site.base.cells[size_t(UMI_MODEL::familyCell(n, k))] = {count, k == 0 ? 0 : count * n * 120};
            site.indel.cells[size_t(UMI_MODEL::familyCell(n, k))] = count;
        }
    }
    site.base.depth = site.indel.depth = 1000000;
    site.indel.sum = 300;
    site.indel.extra = 100;
    const UMIParam param;
    UMI_MODEL::UMIBaseErrorModelByBigData base(param);
    ASSERT_TRUE(base.train(table));
    UMI_MODEL::UMIIndelErrorModelByBigData indel(param);
    ASSERT_TRUE(indel.train(table));
    VCFHeader h;
    h.addLine("consensus_mod_1", modelLine(base, dir.path()));
    h.addLine("consensus_mod_2", modelLine(indel, dir.path()));
    ctx.loadModelsFromHeader(h);
    ASSERT_TRUE(ctx.baseModel && ctx.indelModel);
    EXPECT_EQ(ctx.baseModel->name(), "UMIBaseErrorModelByBigData");
    EXPECT_EQ(modelLine(*ctx.baseModel, dir.path()), modelLine(base, dir.path()));
    EXPECT_EQ(modelLine(*ctx.indelModel, dir.path()), modelLine(indel, dir.path()));
    EXPECT_TRUE(ctx.caller);
    EXPECT_EQ(filesIn(dir.path()), 0u);
}

TEST_F(UmiModelLoad, DamagedLinesNameTheirKey)
{
    const std::string& good = lines().base;
    std::string truncated = good.substr(0, good.size() / 2);
    truncated.resize(truncated.size() / 4 * 4);
    std::string flipped = good;
    flipped[flipped.size() / 2] = '*';
    struct Case {
        const char* what;
        int line;
        std::string value;
    } cases[] = {
        {"not Base64", 1, "@@@@"},
        {"a character outside the alphabet", 1, flipped},
        {"length not a multiple of 4", 1, good.substr(0, good.size() - 1)},
        {"a cut model file", 1, truncated},
        {"bytes that are no model file", 2, "AAAAAAAA"},
        {"an indel model on the base line", 1, lines().indel},
        {"a base model on the duplex indel line", 4, lines().duplexBase},
        {"an empty value", 3, ""},
        {"more text than any model file", 1, std::string((size_t(64) << 20) + 4, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UmiContext fresh(nullptr);
        fresh.name = "Dedup";
        fresh.tempDir = dir.path();
        VCFHeader h;
        if (c.line != 1) h.addLine("consensus_mod_1", good);
        h.addLine("consensus_mod_" + std::to_string(c.line), c.value);
        try {
            fresh.loadModelsFromHeader(h);
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("Failed to load model file"), std::string::npos) << m;
            EXPECT_NE(m.find("consensus_mod_" + std::to_string(c.line)), std::string::npos) << m;
        }
        EXPECT_EQ(filesIn(dir.path()), 0u);
    }
}

TEST_F(UmiModelLoad, UnwritableTemporaryDirectory)
{
    VCFHeader h;
    h.addLine("consensus_mod_1", lines().base);
    ctx.tempDir = dir.path() + "/missing";
    // The temporary file then goes beside its name in the working folder,
    // or the load fails with a message; either way nothing stays behind.
    try {
        ctx.loadModelsFromHeader(h);
        EXPECT_TRUE(ctx.baseModel);
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("pelorath_dedup"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().rfind("pelorath_dedup", 0), std::string::npos) << e.path();
}

TEST_F(UmiModelLoad, FilesUnderAPrefix)
{
    const std::string prefix = dir.file("models");
    const UMIParam param;
    UMI_MODEL::UMIBaseErrorModel base(param, "UMIBaseErrorModel");
    setBaseRate(base, 1e-3);
    base.save(prefix + ".base");
    UMI_MODEL::UMIIndelErrorModel indel(param, "UMIIndelErrorModel");
    setIndelRate(indel, 1e-4);
    indel.save(prefix + ".indel");
    ctx.loadModels(prefix);
    EXPECT_TRUE(ctx.baseModel && ctx.indelModel);
    EXPECT_FALSE(ctx.duplexBaseModel);
    EXPECT_TRUE(ctx.caller);

    // The base model is required; a damaged file names its path.
    UmiContext other(nullptr);
    other.name = "Dedup";
    EXPECT_THROW(other.loadModels(dir.file("nothing")), RuntimeError);
    base.save(prefix + ".duplex.indel"); // a base model where an indel one belongs
    try {
        other.loadModels(prefix);
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to load model file " + prefix + ".duplex.indel"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
