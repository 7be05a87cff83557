// Big-data training from UMI-ordered BAM chunks: the tag-ordered chunk
// stream over three byte ranges, the builder's tables and models with and
// without a pool, and the indel model whose borrowed factors cannot be
// scaled. The reads are simulated here: families of 2 to 6 single reads of
// one source sequence with shared (PCR) and private (sequencing) errors,
// each chunk written in tag order as a parallel sort leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/base/UMIParam.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiBigDataBuilder.h"
#include "algo/umi/model/UmiDepthCount.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/reads/readstream.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using namespace umitest;
using testutil::TempDir;

namespace {

constexpr int32_t kRegionStart = 1000, kRegionEnd = 1200;

struct Library {
    std::vector<bam1_t*> records;
    ~Library()
    {
        for (bam1_t* b : records) bam_destroy(b);
    }
};

// Families of 2..6 unpaired 40-base reads at 20 start positions.
void simulate(Library& lib, int families, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string ref(kRegionEnd + 100, 'A');
    const char* acgt = "ACGT";
    for (char& c : ref) c = acgt[rng() % 4];
    std::uniform_real_distribution<double> u(0, 1);
    for (int f = 0; f < families; ++f) {
        char umi[16];
        std::snprintf(umi, sizeof umi, "U%05u", unsigned(rng() % 100000));
        const int32_t pos = kRegionStart + int32_t(f % 20) * 7;
        std::string source = ref.substr(size_t(pos), 40);
        for (char& c : source)
            if (u(rng) < 0.01) c = acgt[(std::strchr(acgt, c) - acgt + 1 + rng() % 3) % 4]; // shared error
        const int n = 2 + f % 5;
        for (int r = 0; r < n; ++r) {
            ReadSpec s;
            s.name = 'f' + std::to_string(f) + "r" + std::to_string(r);
            s.pos = pos;
            s.cigar = "40M";
            s.bases = source;
            for (char& c : s.bases)
                if (u(rng) < 0.005) c = acgt[(std::strchr(acgt, c) - acgt + 1 + rng() % 3) % 4];
            s.umi = umi;
            lib.records.push_back(makeRecord(s));
        }
    }
}

bam_header_t* oneContigHeader()
{
    auto* h = static_cast<bam_header_t*>(std::calloc(1, sizeof(bam_header_t)));
    h->n_targets = 1;
    h->target_name = static_cast<char**>(std::calloc(1, sizeof(char*)));
    h->target_name[0] = strdup("c1");
    h->target_len = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
    h->target_len[0] = 100000;
    const std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:100000\n";
    h->text = strdup(text.c_str());
    h->l_text = uint32_t(text.size());
    return h;
}

// The records dealt at random to `chunks` chunks, each sorted in tag order
// and written one after the other; returns the chunk offsets.
std::vector<uint64_t> writeTagChunks(const std::string& path, const std::vector<bam1_t*>& records, int chunks,
                                     uint32_t seed)
{
    setBamTagOrder("XR");
    BamTagLess after;
    std::mt19937 rng(seed);
    std::vector<std::vector<const bam1_t*>> parts(static_cast<size_t>(chunks));
    for (const bam1_t* b : records) parts[rng() % uint32_t(chunks)].push_back(b);
    for (auto& p : parts)
        std::sort(p.begin(), p.end(), [&](const bam1_t* x, const bam1_t* y) { return after(y, x); });
    bam_header_t* h = oneContigHeader();
    BAMImpl out(path);
    out.open("w");
    out.setHeader(h);
    EXPECT_EQ(out.writeHeader(), 0);
    out.setHeader(nullptr);
    std::vector<uint64_t> offsets{uint64_t(out.tell())};
    for (auto& p : parts) {
        for (const bam1_t* b : p) EXPECT_GT(out.writeRecord(b), 0);
        offsets.push_back(uint64_t(out.tell()));
    }
    EXPECT_EQ(out.close(), 0);
    bam_header_destroy(h);
    std::free(h);
    return offsets;
}

std::string umiOf(const bam1_t* b) { return bam_tag_string(bam_find_tag(b, "XR")); }

void expectSameTables(const LocusAlleleCount& a, const LocusAlleleCount& b)
{
    ASSERT_EQ(a.intervals().size(), b.intervals().size());
    for (int i = 0; i < kDuplexCounters; ++i) EXPECT_EQ(a.duplexCounters[i], b.duplexCounters[i]);
    for (const auto& [iv, sites] : a.intervals()) {
        const auto& other = b.intervals().at(iv);
        ASSERT_EQ(sites.size(), other.size());
        for (size_t j = 0; j < sites.size(); ++j) {
            const AlleleCount& x = sites[j];
            const AlleleCount& y = other[j];
            SCOPED_TRACE(j);
            EXPECT_TRUE(std::equal(x.base.counts, x.base.counts + 16, y.base.counts));
            EXPECT_TRUE(std::equal(x.indel.counts, x.indel.counts + 16, y.indel.counts));
            EXPECT_EQ(x.base.depth, y.base.depth);
            EXPECT_EQ(x.base.sum, y.base.sum);
            EXPECT_EQ(x.indel.depth, y.indel.depth);
            ASSERT_EQ(x.base.cells.size(), y.base.cells.size());
            for (size_t k = 0; k < x.base.cells.size(); ++k) {
                EXPECT_EQ(x.base.cells[k].count, y.base.cells[k].count);
                EXPECT_EQ(x.base.cells[k].qualSum, y.base.cells[k].qualSum);
            }
            EXPECT_EQ(x.indel.cells, y.indel.cells);
        }
    }
}

class BigDataBuilderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        simulate(lib, 600, 11);
        param.duplex = 0; // with duplex set, UMIs ending in the digit 2 are left out
        param.locus_min_depth = 10;
        param.locus_max_delta = 0.2;
        for (int i = 0; i < 2; ++i) {
            regions.push_back({tmp.file("umi" + std::to_string(i) + ".bam"), {}});
            regions.back().offsets = writeTagChunks(regions.back().path, lib.records, 3, 20 + uint32_t(i));
        }
    }
    // The depth of both regions (each holds the whole library).
    std::unique_ptr<LocusDepthCount> depth()
    {
        auto d = std::make_unique<LocusDepthCount>(intervals, 3);
        for (int i = 0; i < 2; ++i)
            for (const bam1_t* b : lib.records) d->addRecord(b);
        return d;
    }

    TempDir tmp{"pel_umibig"};
    Library lib;
    UMIParam param;
    std::vector<UMIErrorModelBigDataBuilder::Region> regions;
    std::vector<TidInterval> intervals{{0, kRegionStart, kRegionEnd + 40}};
};

} // namespace

// Three byte ranges, each in tag order, merged into one stream in which
// every UMI's records come together.
TEST_F(BigDataBuilderTest, ChunkStreamOverThreeRangesKeepsFamiliesTogether)
{
    ASSERT_EQ(regions[0].offsets.size(), 4u);
    std::map<std::string, size_t> expected;
    for (const bam1_t* b : lib.records) ++expected[umiOf(b)];
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        testutil::WorkerPool workers(threads);
        setBamTagOrder("XR");
        MultiChunkStream s(regions[0].path, regions[0].offsets, threads ? &workers.pool : nullptr);
        EXPECT_EQ(s.getHeader()->n_targets, 1);
        bam1_t* b = nullptr;
        std::map<std::string, size_t> seen;
        std::string current;
        size_t runs = 0;
        while (s.read(&b) > 0) {
            const std::string umi = umiOf(b);
            if (umi != current) {
                ASSERT_EQ(seen.count(umi), 0u) << umi << " comes back after another family";
                ASSERT_LT(current, umi);
                current = umi;
                ++runs;
            }
            ++seen[umi];
        }
        bam_destroy(b);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(runs, expected.size());
    }
}

TEST_F(BigDataBuilderTest, ChunkStreamNeedsTheTagAndTwoOffsets)
{
    setBamTagOrder(nullptr);
    EXPECT_THROW(MultiChunkStream(regions[0].path, regions[0].offsets, nullptr), InvalidArgument);
    setBamTagOrder("XR");
    EXPECT_THROW(MultiChunkStream(regions[0].path, {regions[0].offsets[0]}, nullptr), InvalidArgument);
}

// Without a pool, with fewer pool threads than regions and with more. The
// library is far too small to fit factors (a fit needs 100000 families of
// each size), so the models are null alike; the tables they would be
// trained from must be equal.
TEST_F(BigDataBuilderTest, TablesAndModelsDoNotDependOnThePool)
{
    ClusterUmiReadsByCoord cluster(&param);
    const int32_t flags = UMIErrorModelBigDataBuilder::kBase | UMIErrorModelBigDataBuilder::kIndel;
    const int workerCounts[] = {0, 1, 3};
    std::unique_ptr<LocusAlleleCount> tables[3];
    std::unique_ptr<UMIBaseErrorModelByBigData> base[3];
    std::unique_ptr<UMIIndelErrorModelByBigData> indel[3];
    std::string logs[3];
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(workerCounts[k]);
        testutil::WorkerPool workers(workerCounts[k]);
        thread_coop* pool = workerCounts[k] ? &workers.pool : nullptr;
        auto d = depth();
        testing::internal::CaptureStderr();
        tables[k] = UMIErrorModelBigDataBuilder::collectTable(param, &cluster, flags, regions, intervals, d.get(), pool);
        auto d2 = depth();
        UMIErrorModelBigDataBuilder::build(param, &cluster, base[k], indel[k], flags, regions, intervals, d2.get(), pool);
        logs[k] = testing::internal::GetCapturedStderr();
        ASSERT_NE(tables[k], nullptr);
        if (k > 0) expectSameTables(*tables[0], *tables[k]);
        EXPECT_EQ(base[k] != nullptr, base[0] != nullptr);
        EXPECT_EQ(indel[k] != nullptr, indel[0] != nullptr);
        // Every read of both regions is used; families of 2..6 are all active.
        const std::string counts = "Training used " + std::to_string(2 * lib.records.size()) + " reads, active " +
                                   std::to_string(2 * lib.records.size()) + " reads";
        EXPECT_NE(logs[k].find(counts), std::string::npos) << logs[k];
    }

    // Families were classified at the deep sites.
    int64_t classified = 0;
    for (const auto& [iv, sites] : tables[0]->intervals())
        for (const AlleleCount& s : sites)
            for (const AlleleBaseCell& c : s.base.cells) classified += c.count;
    EXPECT_GT(classified, 1000);
}

TEST_F(BigDataBuilderTest, NoRegionTrainsNothing)
{
    ClusterUmiReadsByCoord cluster(&param);
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    testing::internal::CaptureStderr();
    UMIErrorModelBigDataBuilder::build(param, &cluster, base, indel, 3, {}, intervals, nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(indel, nullptr);
    EXPECT_NE(log.find("Training used 0 reads, active 0 reads"), std::string::npos) << log;
}

// A deep site whose base families show errors shared by one and by two
// reads, and no indel data at all: the base model trains, the indel model
// fails, borrows the base factors and still fails, since the indel rate
// that would scale them is not a number.
TEST(BigDataBuilder, IndelModelWithoutARateFailsWithAMessage)
{
    LocusAlleleCount table({{0, 100, 101}});
    AlleleCount& site = *table.find(0, 100);
    prepareAlleleSite(site, 0, 2);
    const int64_t families = 200000;
    for (int n = 2; n <= 8; ++n) {
        const int32_t one = int32_t(std::llround(1e-3 * n * families));
        const int32_t two = int32_t(std::llround(1e-4 * (n - 1) * families));
        site.base.counts[n - 1] = int32_t(families);
        site.base.cells[size_t(familyCell(n, 0))] = {int32_t(families) - one - two, 0};
        site.base.cells[size_t(familyCell(n, 1))] = {one, one * n * 120};
        site.base.cells[size_t(familyCell(n, 2))] = {two, two * n * 120};
    }
    site.base.depth = 1000000;
    UMIParam param;
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    testing::internal::CaptureStderr();
    UMIErrorModelBigDataBuilder::trainModels(param, 3, table, base, indel);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(base, nullptr) << log;
    EXPECT_FALSE(base->mu.empty());
    EXPECT_EQ(indel, nullptr);
    EXPECT_NE(log.find("Borrowed the mu factors from base error model to create indel error model."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to train the indel error model"), std::string::npos) << log;
}
