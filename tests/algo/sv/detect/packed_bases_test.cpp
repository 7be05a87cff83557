// Base codes, text operations, packing, decoding, the reverse buffer and
// the seed index of breakpoint sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/zuda/SvTables.h"
#include "base/Error.h"
#include "svpack_check.h"

namespace {

using namespace sv;

TEST(SvPackedBases, TextOperations)
{
    struct Case {
        const char* in;
        const char* out;
        const char* messages;
    };
    const Case cases[] = {
        {"ACGTN", "NACGT", ""},
        {"acgt", "tgca", "unrecognized base t\nunrecognized base g\nunrecognized base c\nunrecognized base a\n"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(reverseComplement(c.in), c.out) << c.in;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.in;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(baseCode('A'), 0);
    EXPECT_EQ(baseCode('T'), 3);
    EXPECT_EQ(baseCode('a'), -1);
    EXPECT_EQ(complementBase('C'), 'G');
    EXPECT_EQ(complementBase('N'), 'N');
    EXPECT_EQ(complementBase('x'), 'N');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base a\nunrecognized base x\n");
}

TEST(SvPackedBases, WordCounts)
{
    const uint32_t cases[][2] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {40, 2}, {64, 2}, {65, 3}, {600, 19}};
    for (const auto& c : cases) EXPECT_EQ(packedWords(c[0]), c[1]) << c[0];
    EXPECT_EQ(reversePad(40), 24u);
}

TEST(SvPackedBases, RightClipRecord)
{
    BaseArena arena;
    PointMtStruct p;
    p.side = 'R';
    packBreakpoint(p, "AAC", "GGT", arena);
    EXPECT_EQ(p.clip_len, 3);
    EXPECT_EQ(p.anchor_len, 3);
    EXPECT_EQ(decodeBases(p.bases, 0, 6), "GTTACC");
    EXPECT_EQ(p.bases[0] >> 12, 0u); // zero past the last base
    EXPECT_EQ(clipText(p), "AAC");
    EXPECT_EQ(anchorText(p), "GGT");
    EXPECT_EQ(readText(p), "GGTAAC");
    EXPECT_EQ(readJunction(p), 3u);

    PointMtStruct l;
    packBreakpoint(l, "AAC", "GGTA", arena);
    EXPECT_EQ(decodeBases(l.bases, 0, 7), "AACGGTA");
    EXPECT_EQ(readText(l), "AACGGTA");
    EXPECT_EQ(readJunction(l), 3u);
}

TEST(SvPackedBases, RefusesWhatCannotBePacked)
{
    struct Case {
        std::string clip, anchor, message;
    };
    const Case cases[] = {
        {"ACNT", "GG", "Error: Invalid base 'N' at offset 2 of the clipped text"},
        {"AC", "GGa", "Error: Invalid base 'a' at offset 2 of the anchored text"},
        {std::string(65536, 'A'), "G", "Error: The clipped text of 65536 bases is longer than 65535 bases"},
    };
    for (const Case& c : cases) {
        BaseArena arena;
        PointMtStruct p;
        try {
            packBreakpoint(p, c.clip, c.anchor, arena);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(p.bases, nullptr);
        EXPECT_EQ(arena.blockCount(), 0u);
    }
    BaseArena arena;
    PointMtStruct p;
    packBreakpoint(p, std::string(65535, 'C'), "", arena);
    EXPECT_EQ(p.clip_len, 65535);
}

TEST(SvPackedBases, ArenaBlocks)
{
    // The first request opens the first block; a request is served from
    // the block only while used + n stays below the capacity.
    BaseArena arena(10);
    EXPECT_EQ(arena.blockCount(), 0u);
    uint64_t* a = arena.take(4);
    EXPECT_EQ(arena.blockCount(), 1u);
    uint64_t* b = arena.take(5);
    EXPECT_EQ(b, a + 4);
    arena.take(1); // 9 + 1 is not below 10
    EXPECT_EQ(arena.blockCount(), 2u);
    uint64_t* big = arena.take(25); // larger than a block: a block of its own
    EXPECT_EQ(arena.blockCount(), 3u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(big[i], 0u);

    // A run's arena: one 1 MiB block per 131072 words served.
    BaseArena run;
    EXPECT_EQ(run.capacity(), 131072u);
    const std::string clip(100, 'G'), anchor(100, 'T'); // 7 words a record
    const size_t records = 50000;
    for (size_t i = 0; i < records; ++i) {
        PointMtStruct p;
        packBreakpoint(p, clip, anchor, run);
        ASSERT_EQ(p.bases[6] >> 16, 0u);
    }
    const size_t perBlock = (131072 - 1) / 7; // used + 7 must stay below the capacity
    EXPECT_EQ(run.blockCount(), (records + perBlock - 1) / perBlock);
}

TEST(SvPackedBases, ReverseTable)
{
    EXPECT_EQ(kReverseComplement16[0], 65535);
    // ACGTACGT, first base lowest: codes 0 1 2 3 0 1 2 3.
    const uint16_t acgt = 0b11100100'11100100;
    EXPECT_EQ(kReverseComplement16[acgt], acgt);
    EXPECT_EQ(svcheck::reverseTableDifferences(), 0u);
}

TEST(SvPackedBases, ReverseBufferAndSeedIndex)
{
    // 40 bases: two words, pad 24, X index 0 is buffer base 24.
    const std::string clip = "ACGTTGCAAGGCTTAC", anchor = "GATTACACCGGTTAACGTACGGAT";
    ASSERT_EQ(clip.size() + anchor.size(), 40u);
    BaseArena arena;
    PointMtStruct p;
    packBreakpoint(p, clip, anchor, arena);
    std::vector<uint64_t> buf(2);
    const SeedIndexResult r = buildSeedIndex(p, 4, buf.data());
    EXPECT_EQ(r.length, 40u);
    const std::string x = reverseComplement(clip + anchor);
    EXPECT_EQ(decodeBases(buf.data(), 24, 40), x);
    EXPECT_EQ(decodeBases(buf.data(), 0, 24), std::string(24, 'T')); // the complemented zero filler
    // In X the anchor comes first and the junction lies at anchor_len.
    EXPECT_EQ(x.substr(0, 24), reverseComplement(anchor));

    // Every key's list in decreasing position order; "ACGT" occurs twice.
    size_t entries = 0;
    for (const auto& [key, list] : r.index) {
        entries += list.size();
        for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1], list[i]);
        for (int32_t j : list) EXPECT_EQ(decodeBases(&key, 0, 4), x.substr(size_t(j), 4));
    }
    EXPECT_EQ(entries, 37u);
    EXPECT_EQ(r.index.max_load_factor(), 1.0f);

    std::vector<uint64_t> tiny(1);
    PointMtStruct s;
    packBreakpoint(s, "AC", "G", arena);
    EXPECT_TRUE(buildSeedIndex(s, 4, tiny.data()).index.empty());
}

} // namespace
