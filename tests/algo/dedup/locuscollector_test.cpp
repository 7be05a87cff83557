// LocusCollector's settings from its options, without a traversal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/core/ReadSource.h"
#include "algo/dedup/LocusCollector.h"
#include "base/Error.h"

namespace {

// Only the presence of a read source matters to the constructor.
class NoReads : public ReadSource {
public:
    std::unique_ptr<ReadSource> clone(FAHandle*) const override { return std::make_unique<NoReads>(); }
    const std::vector<Contig>& contigs() const override { return contigs_; }
    void setContig(const char*) override {}
    void fill(uint32_t, uint32_t) override {}
    size_t fetchNoCoor(size_t) override { return 0; }
    int64_t readsTaken() const override { return 0; }
    int64_t readCount() const override { return 0; }
    bool countsReads() const override { return true; }
    int checkContigs(const std::vector<Contig>&) const override { return 0; }

private:
    // Stays empty; contigs() returns a reference, so the list has to live as long as the object.
    std::vector<Contig> contigs_;
};

// Builds a collector from command-line words. The argv pointers point into this function's own
// copy of args, so they are valid only until it returns. Whatever the constructor throws on a bad
// option reaches the caller.
std::unique_ptr<LocusCollector> make(const AlgoContext& ctx, std::vector<std::string> args)
{
    // The name takes the argv[0] slot. It goes in before the pointers are collected, because
    // inserting moves the strings.
    args.insert(args.begin(), "LocusCollector");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // A closing null as in main's argv, left out of the count passed below.
    argv.push_back(nullptr);
    return std::make_unique<LocusCollector>(ctx, int(argv.size()) - 1, argv.data());
}

// The two switches add up as bits: --fixmate gives 1, --fun fixmate gives 2, both give 3. Either
// one takes 0x204 out of the mask (0x20B04 becomes 0x20900), so unmapped (0x4) and QC-failed
// (0x200) reads are no longer masked.
TEST(LocusCollectorOptions, FixmateAndMaskTable)
{
    NoReads reads;
    AlgoContext ctx;
    ctx.reads = &reads;
    struct Case {
        std::vector<std::string> args;
        int32_t fixmate;
        uint32_t mask;
    } cases[] = {
        {{"out.vcf.gz"}, 0, 0x20B04},
        {{"--fun", "score_info", "out.vcf.gz"}, 0, 0x20B04},
        {{"--fun", "fixmate", "out.vcf.gz"}, 2, 0x20900},
        {{"--fixmate", "out.vcf.gz"}, 1, 0x20900},
        {{"--fixmate", "--fun", "fixmate", "out.vcf.gz"}, 3, 0x20900},
    };
    for (auto& c : cases) {
        auto algo = make(ctx, c.args);
        EXPECT_EQ(algo->fixmate, c.fixmate) << c.args.size();
        EXPECT_EQ(algo->readMask, c.mask) << c.args.size();
    }
}

// An unset or negative readbehind becomes twice the readahead: 100 gives 200, even with -5 passed.
// A readahead of 0 falls back to 600, hence 1200 behind. An explicit 3000 is kept.
TEST(LocusCollectorOptions, WindowAndReductionSettings)
{
    NoReads reads;
    AlgoContext ctx;
    ctx.reads = &reads;
    struct Case {
        std::vector<std::string> args;
        int32_t readahead, readbehind, reduce, threshold;
    } cases[] = {
        {{"o.vcf.gz"}, 600, 1200, 1, 600},
        {{"--readahead", "0", "o.vcf.gz"}, 600, 1200, 1, 600},
        {{"--readahead", "100", "o.vcf.gz"}, 100, 200, 1, 600},
        {{"--readahead", "100", "--readbehind", "-5", "o.vcf.gz"}, 100, 200, 1, 600},
        {{"--readbehind", "3000", "--score_info_reduce", "0", "o.vcf.gz"}, 600, 3000, 0, 600},
        {{"--pair_start_dist_thr", "1000", "--block_size", "9", "o.vcf.gz"}, 600, 1200, 1, 1000},
    };
    for (auto& c : cases) {
        auto algo = make(ctx, c.args);
        EXPECT_EQ(algo->params.readahead, c.readahead);
        EXPECT_EQ(algo->params.readbehind, c.readbehind);
        EXPECT_EQ(algo->params.score_info_reduce, c.reduce);
        EXPECT_EQ(algo->params.pair_start_dist_thr, c.threshold);
        EXPECT_EQ(algo->params.clip, 1);
    }
}

TEST(LocusCollectorOptions, TemporaryFolderFollowsTheOutput)
{
    NoReads reads;
    AlgoContext ctx;
    ctx.reads = &reads;
    EXPECT_EQ(make(ctx, {"score.vcf.gz"})->tempDir, ".");
    EXPECT_EQ(make(ctx, {"/a/b/score.vcf.gz"})->tempDir, "/a/b");
    // Set only after the checks above, since a folder in the context wins over the output's own.
    ctx.tempDir = "/job";
    EXPECT_EQ(make(ctx, {"/a/b/score.vcf.gz"})->tempDir, "/job");
}

TEST(LocusCollectorOptions, NumbersAreReadWhole)
{
    NoReads reads;
    AlgoContext ctx;
    ctx.reads = &reads;
    // Empty, fractional, non-numeric, with a trailing space, and too large for 32 bits.
    for (const char* bad : {"", "1.5", "abc", "7 ", "99999999999"}) {
        try {
            make(ctx, {"--readahead", bad, "o.vcf.gz"});
            // Reached only when the constructor accepts the value.
            ADD_FAILURE() << "'" << bad << "' accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("LocusCollector: invalid readahead value ") + bad +
                                                 ", an integer expected");
        }
    }
}

} // namespace
