// How far VCFCache instances inflate ahead: a primary for its pool, each
// walker's clone a few blocks whatever the pool's size (a joint genotyper
// holds one clone per input and walker), and a clone's small ring still
// walks a file of many blocks as the synchronous reader does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfIndexer.h"

namespace {

using testutil::TempDir;

// A sorted VCF of `records` SNPs on contig c1 every 10 bases, with a sample
// column long enough that the compressed copy spans dozens of BGZF blocks.
std::string writeVcf(const TempDir& dir, int records)
{
    const std::string plain = dir.file("many.vcf");
    FILE* f = std::fopen(plain.c_str(), "w");
    if (!f) return {};
    std::fprintf(f, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=%d>\n", records * 10 + 100);
    std::fprintf(f, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n");
    std::fprintf(f, "##FORMAT=<ID=XX,Number=1,Type=String,Description=\"Filler\">\n");
    std::fprintf(f, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    for (int i = 0; i < records; ++i) {
        // Filler that varies, so the blocks do not compress to nothing.
        std::string filler;
        for (int j = 0; j < 40; ++j) filler += static_cast<char>('a' + (i * 7 + j * 13) % 26);
        std::fprintf(f, "c1\t%d\t.\tA\tC\t%d\tPASS\t.\tGT:XX\t0/1:%s\n", i * 10 + 1, i % 90, filler.c_str());
    }
    if (std::fclose(f) != 0) return {};
    const std::string gz = dir.file("many.vcf.gz");
    indexVcfFile(VcfIndexOptions(), plain, gz);
    return gz;
}

// Every event's position over windows of `step` bases from 0 to `to`.
std::vector<uint32_t> walk(VCFCache& cache, uint32_t to, uint32_t step)
{
    std::vector<uint32_t> got;
    std::vector<const VCFCache::Event*> events;
    cache.setContig("c1");
    for (uint32_t a = 0; a < to; a += step) {
        cache.load(a, a + step);
        events.clear();
        cache.getEvents(a, a + step, events);
        for (const VCFCache::Event* e : events)
            if (e->pos >= a) got.push_back(e->pos);
    }
    return got;
}

TEST(VCFCacheReadAhead, ClonesInflateAFewBlocksWhateverThePoolSize)
{
    TempDir dir("vcfcache_ahead");
    const int records = 40000;
    const std::string gz = writeVcf(dir, records);
    ASSERT_FALSE(gz.empty());
    const uint32_t length = static_cast<uint32_t>(records) * 10 + 100;

    VCFCache plain(gz);
    const std::vector<uint32_t> expected = walk(plain, length, 5000);
    ASSERT_EQ(expected.size(), static_cast<size_t>(records));
    EXPECT_EQ(plain.readAheadBlocks(), 0);

    struct Case {
        int workers;
        int primaryBlocks; // four a worker
    };
    for (const Case& c : {Case{1, 4}, Case{3, 12}, Case{16, 64}}) {
        SCOPED_TRACE("workers " + std::to_string(c.workers));
        testutil::WorkerPool workers(c.workers);
        VCFCache primary(gz);
        primary.setReadAhead(&workers.pool);
        EXPECT_EQ(primary.readAheadBlocks(), c.primaryBlocks);
        std::vector<std::unique_ptr<VCFCache>> clones;
        for (int i = 0; i < 3; ++i) clones.push_back(primary.clone());
        for (auto& clone : clones) {
            EXPECT_TRUE(clone->readsAhead());
            EXPECT_EQ(clone->readAheadBlocks(), 4);
        }
        // The ring wraps many times over the file's blocks.
        EXPECT_EQ(walk(*clones[0], length, 5000), expected);
        EXPECT_EQ(walk(*clones[1], length, 777), expected);
        EXPECT_EQ(walk(primary, length, 5000), expected);
    }
}

} // namespace
