// Training from UMI-ordered reads: groups by UMI value, families through the
// clusterer, the training data sizes that stop the reading, and duplex
// groups of the second strand.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/umi/model/UmiTrainFromReads.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using umitest::ReadSpec;

namespace {

class SpecSource : public UmiReadSource {
public:
    explicit SpecSource(std::vector<ReadSpec> specs) : specs_(std::move(specs)) {}
    std::unique_ptr<BAMRead> next() override
    {
        if (stopped_ || at_ >= specs_.size()) return nullptr;
        ++delivered;
        return umitest::makeRead(specs_[at_++]);
    }
    void stop() override { stopped_ = true; }
    size_t delivered = 0;

private:
    std::vector<ReadSpec> specs_;
    size_t at_ = 0;
    bool stopped_ = false;
};

// groups UMI groups of `size` unpaired forward reads, 60 bases at 1000 x g,
// each base substituted with probability 0.01; UMI values end in "-digit".
std::vector<ReadSpec> umiGroups(int groups, int size, int digit = 1, uint32_t seed = 3)
{
    std::mt19937 rng(seed);
    std::vector<ReadSpec> out;
    const char* acgt = "ACGT";
    for (int g = 0; g < groups; ++g) {
        std::string ref;
        for (int i = 0; i < 60; ++i) ref += acgt[rng() % 4];
        for (int r = 0; r < size; ++r) {
            ReadSpec s;
            s.name = 'g' + std::to_string(g) + "_" + std::to_string(r);
            s.pos = 1000 * g;
            s.cigar = "60M";
            s.bases = ref;
            for (char& b : s.bases)
                if (rng() % 100 == 0) b = acgt[(std::string(acgt).find(b) + 1 + rng() % 3) % 4];
            s.umi = "AC" + std::to_string(g) + "-" + std::to_string(digit);
            out.push_back(s);
        }
    }
    return out;
}

UMIParam param()
{
    UMIParam p;
    p.err_model_min_train_data_size = 20;
    p.indel_err_model_min_train_data_size = 20;
    p.init();
    return p;
}

TEST(UmiTrainFromReads, GroupsFeedTheBaseModel)
{
    const UMIParam p = param();
    ClusterUmiReadsByCoord clusterer(&p);
    SpecSource source(umiGroups(80, 4));
    std::unique_ptr<UMIErrorModel> base, indel;
    const auto counts = trainFromReadStreams(p, clusterer, base, indel, 1, {&source}, nullptr);
    EXPECT_EQ(counts.used, 320);
    EXPECT_EQ(counts.active, 320);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(indel, nullptr);
    const auto* m = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(base->errorModel(4, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_NEAR(m->rate(), 0.01, 0.004);
    EXPECT_EQ(base->trainingDataSize(), 0u); // the reads are gone with the call
}

TEST(UmiTrainFromReads, FullModelsStopTheReading)
{
    UMIParam p = param();
    p.err_model_train_data_size = 40;
    p.indel_err_model_train_data_size = 40;
    ClusterUmiReadsByCoord clusterer(&p);
    SpecSource first(umiGroups(30, 4)), second(umiGroups(5, 4));
    std::unique_ptr<UMIErrorModel> base, indel;
    const auto counts = trainFromReadStreams(p, clusterer, base, indel, 3, {&first, &second}, nullptr);
    EXPECT_EQ(counts.used, 40);
    EXPECT_EQ(second.delivered, 0u);
    EXPECT_LT(first.delivered, 30u * 4);
}

TEST(UmiTrainFromReads, SecondStrandGroupsOfDuplexRunsAddNothing)
{
    UMIParam p = param();
    p.duplex = 1;
    ClusterUmiReadsByCoord clusterer(&p);
    SpecSource source(umiGroups(10, 3, 2));
    std::unique_ptr<UMIErrorModel> base, indel;
    const auto counts = trainFromReadStreams(p, clusterer, base, indel, 1, {&source}, nullptr);
    EXPECT_EQ(counts.used, 0);
    EXPECT_TRUE(base->empty());
}

} // namespace

// Runs of one UMI value across two sources: a run does not continue into the
// next source, and a false from the visitor stops the reading there.
TEST(UmiTrainFromReads, ReadUmiGroupsSplitsRunsAndStops)
{
    const UMIParam p = param();
    struct Case {
        int stopAfter; // groups before the visitor says stop; -1 never
        std::vector<size_t> sizes;
        size_t delivered2; // records taken from the second source
    };
    // The second source's reads carry the first source's last UMI value.
    std::vector<ReadSpec> tail = umiGroups(1, 2);
    for (ReadSpec& s : tail) s.umi = "AC2-1";
    for (const Case& c : {Case{-1, {4, 4, 4, 2}, 2}, Case{1, {4}, 0}, Case{3, {4, 4, 4}, 0}}) {
        SpecSource a(umiGroups(3, 4)), b(tail);
        std::vector<size_t> sizes;
        readUmiGroups(p, {&a, &b}, [&](UmiGroup& g) {
            sizes.push_back(g.size());
            return c.stopAfter < 0 || int(sizes.size()) < c.stopAfter;
        });
        EXPECT_EQ(sizes, c.sizes) << c.stopAfter;
        EXPECT_EQ(b.delivered, c.delivered2) << c.stopAfter;
    }
}
