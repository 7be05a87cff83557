// The read cache's arena: blocks cut in order, chunks reused once emptied,
// blocks that outlive their arena, and reads made in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadArena.h"

namespace {

TEST(ReadArena, BlocksInOrderReuseEmptiedChunks)
{
    ReadArena arena;
    // A sliding window of live blocks, as a cache holds its reads: the
    // chunks in use follow the window, not the total passed through.
    std::deque<std::pair<uint8_t*, size_t>> live;
    size_t total = 0;
    for (size_t i = 0; total < 64 * ReadArena::kChunkBytes; ++i) {
        const size_t n = 100 + i % 400;
        auto* p = static_cast<uint8_t*>(arena.allocate(n));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % ReadArena::kAlign, 0u);
        std::memset(p, int(i & 0xff), n);
        live.emplace_back(p, n);
        total += n;
        if (live.size() > 5000) {
            auto [q, m] = live.front();
            // Nothing written later reached into an older block.
            const uint8_t want = q[0];
            for (size_t k = 0; k < m; ++k) ASSERT_EQ(q[k], want);
            ReadArena::release(q);
            live.pop_front();
        }
    }
    EXPECT_LE(arena.chunkCount(), 4u);
    for (auto [q, m] : live) ReadArena::release(q);
    // Everything given back: every chunk is idle or the current one.
    EXPECT_EQ(arena.idleCount() + 1, arena.chunkCount());

    EXPECT_EQ(arena.allocate(ReadArena::kMaxBlock + 1), nullptr);
    void* largest = arena.allocate(ReadArena::kMaxBlock);
    EXPECT_NE(largest, nullptr);
    ReadArena::release(largest);
}

TEST(ReadArena, BlocksMayOutliveTheArena)
{
    void* kept = nullptr;
    {
        ReadArena arena;
        kept = arena.allocate(64);
        void* gone = arena.allocate(64);
        ReadArena::release(gone);
    }
    // Its chunk goes with it (the sanitizer run checks nothing leaks or is
    // touched after the free).
    std::memset(kept, 1, 64);
    ReadArena::release(kept);
}

TEST(ReadArena, ReadsMadeInTheArenaMatchPlainOnes)
{
    std::vector<uint32_t> cigar = bamtest::parseCigar("2S8M");
    const std::string aux = std::string("PGZbwa") + '\0' + "XXZy" + '\0';
    bam1_t rec{};
    ASSERT_EQ(bam_build(&rec, "r1", 2, 0x41, 0, 100, 101, 37, int(cigar.size()), cigar.data(), 0, 200, 110, 10,
                        "ACGTACGTAC", "IIIIIIIIII", int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
              0);

    ReadArena arena;
    BAMRead plain(&rec, nullptr, 5);
    std::unique_ptr<BAMRead> made(BAMRead::make(&arena, &rec, nullptr, 5));
    std::unique_ptr<BAMRead> heap(BAMRead::make(nullptr, &rec, nullptr, 5));
    for (const BAMRead* r : {made.get(), heap.get()}) {
        EXPECT_EQ(r->bam.m_data, plain.bam.m_data);
        EXPECT_EQ(r->end, plain.end);
        EXPECT_STREQ(r->qname, "r1");
        EXPECT_EQ(std::memcmp(r->bam.data, plain.bam.data, size_t(plain.bam.data_len)), 0);
    }
    EXPECT_EQ(std::string(made->getBases(), 10), "ACGTACGTAC");

    // A view stands in for toBam only while the read is known to hold no PG
    // field: not before it is told, not when it holds one, not once its
    // record changed length.
    bam1_t view{};
    EXPECT_FALSE(made->viewBam(&view));
    made->notePGField(true);
    EXPECT_FALSE(made->viewBam(&view));

    const std::string noPg = std::string("XXZy") + '\0';
    bam1_t clean{};
    ASSERT_EQ(bam_build(&clean, "r2", 2, 0x41, 0, 100, 101, 37, int(cigar.size()), cigar.data(), 0, 200, 110, 10,
                        "ACGTACGTAC", "IIIIIIIIII", int(noPg.size()), reinterpret_cast<const uint8_t*>(noPg.data())),
              0);
    std::unique_ptr<BAMRead> c(BAMRead::make(&arena, &clean, nullptr, 0));
    c->notePGField(false);
    c->tid = 3;
    c->flag |= BAM_FDUP;
    bam1_t copy{};
    c->toBam(&copy);
    ASSERT_TRUE(c->viewBam(&view));
    EXPECT_EQ(view.data, c->bam.data); // nothing copied
    EXPECT_EQ(view.tid, 3);
    EXPECT_EQ(view.flag, copy.flag);
    EXPECT_EQ(view.data_len, copy.data_len);
    EXPECT_EQ(std::memcmp(view.data, copy.data, size_t(copy.data_len)), 0);
    std::free(copy.data);

    // Growing the record moves it out of the shared block, bytes kept.
    const std::string before(reinterpret_cast<const char*>(c->bam.data), size_t(c->bam.m_data));
    c->reserveData(c->bam.m_data + 1000);
    EXPECT_EQ(c->bam.m_data, int32_t(before.size()) + 1000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->bam.data), before.size()), before);
    c->bam.data_len += 4;
    EXPECT_FALSE(c->viewBam(&view));
    c->reserveData(c->bam.m_data + 10); // and grows again where it is now

    std::free(rec.data);
    std::free(clean.data);
}

} // namespace
