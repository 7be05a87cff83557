/*
 * Compares several CRC-32 routines with each other and with zlib, so that a faster path cannot
 * give a different sum. crc32_generic serves as the reference for most checks, and is itself held
 * to the standard check value and to zlib's result. Lengths and start addresses are varied around
 * the block sizes, where folding code changes from its main loop to its tails. Crc32Stream must
 * give the same sum however the data is cut into updates. The dispatcher's choice is tested in a
 * separate process.
 */
#include "base/Crc32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

// The array also holds a terminating NUL, so calls pass the length 9 and not sizeof.
const char kCheck[] = "123456789";  // the standard CRC-32 check input

TEST(Crc32, CheckValueOnEveryPath)
{
    EXPECT_EQ(crc32_generic(0, kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_clmul(0, kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, kCheck, 9), 0xCBF43926u);

    // Long enough for the folding kernel: the check string repeated.
    std::string longer;
    // 20 * 9 = 180 bytes.
    for (int i = 0; i < 20; ++i)
        longer += kCheck;
    const uint32_t want = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(longer.data()), longer.size()));
    EXPECT_EQ(crc32_generic(0, longer.data(), longer.size()), want);
    EXPECT_EQ(crc32_clmul(0, longer.data(), longer.size()), want);
}

TEST(Crc32, ClmulMatchesZlibOnRandomBuffers)
{
    if (!crc32_clmul_supported())
        GTEST_SKIP() << "CPU lacks PCLMULQDQ/SSSE3/SSE4.1";
    std::mt19937 rng(12345);
    // The 64 spare bytes keep shifted reads inside the buffer: the longest is 70000 bytes from
    // offset 15.
    std::vector<uint8_t> buf(70000 + 64);
    for (auto& b : buf)
        b = static_cast<uint8_t>(rng());
    // Mostly values at or next to multiples of 16 and 64, where an off-by-one in a tail would
    // show.
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129,
                              191, 255, 256, 1000, 4095, 4096, 65536, 70000};
    for (size_t len : lengths) {
        for (size_t align = 0; align < 16; ++align) {
            const uint8_t* p = buf.data() + align;
            ASSERT_EQ(crc32_clmul(0, p, len), crc32_generic(0, p, len))
                << "len " << len << " align " << align;
        }
    }
    // The fixed seed makes these lengths and offsets the same in each run, so a failure can be
    // repeated.
    for (int i = 0; i < 500; ++i) {
        const size_t len = rng() % 3000;
        const size_t align = rng() % 64;
        ASSERT_EQ(crc32_clmul(0, buf.data() + align, len),
                  crc32_generic(0, buf.data() + align, len))
            << "len " << len << " align " << align;
    }
}

TEST(Crc32, WideFoldMatchesZlibAroundItsStepSizes)
{
    // Lengths on both sides of the 256-byte step, the 64- and 16-byte tails
    // and a BGZF block, from every start within a cache line.
    if (!crc32_vpclmul_supported())
        GTEST_SKIP() << "CPU lacks AVX-512F/VPCLMULQDQ";
    std::mt19937 rng(777);
    std::vector<uint8_t> buf(65536 + 128);
    for (auto& b : buf)
        b = static_cast<uint8_t>(rng());
    // 335 = 256 + 64 + 15 needs one wide step, a 64-byte tail and a rest below 16, while 255 stays
    // just short of a wide step.
    const size_t lengths[] = {255, 256, 257, 271, 319, 320, 335, 511, 512, 513,
                              767, 768, 1023, 1024, 1025, 4097, 65280, 65536};
    for (size_t len : lengths) {
        for (size_t align = 0; align < 64; ++align) {
            const uint8_t* p = buf.data() + align;
            // The test goes through crc32_clmul, with the support check above deciding whether it
            // runs.
            ASSERT_EQ(crc32_clmul(0, p, len), crc32_generic(0, p, len))
                << "len " << len << " align " << align;
        }
    }
}

TEST(Crc32, ClmulWithNonZeroStartFallsBackToZlib)
{
    std::vector<uint8_t> buf(300);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<uint8_t>(i * 7 + 3);
    // Starting from the sum of the check string makes the result the CRC of those 9 bytes followed
    // by the 300 in buf.
    const uint32_t start = crc32_generic(0, kCheck, 9);
    EXPECT_EQ(crc32_clmul(start, buf.data(), buf.size()),
              static_cast<uint32_t>(crc32(start, buf.data(), buf.size())));
}

TEST(Crc32Stream, OddPiecesMatchOneCall)
{
    std::mt19937 rng(99);
    std::vector<uint8_t> data(5000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());

    // The 1 + 100 + 27 = 128 case, then random piece sizes over a longer run.
    {
        Crc32Stream s;
        s.update(data.data(), 1);
        s.update(data.data() + 1, 100);
        s.update(data.data() + 101, 27);
        uint32_t out = 0;
        // The sum is both returned and stored through the pointer; the later calls leave the
        // pointer out.
        EXPECT_EQ(s.final(&out), crc32_generic(0, data.data(), 128));
        EXPECT_EQ(out, crc32_generic(0, data.data(), 128));
    }
    for (int round = 0; round < 50; ++round) {
        Crc32Stream s;
        size_t pos = 0;
        while (pos < data.size()) {
            // A piece can be 0 to 199 bytes, so empty updates occur here as well. The cap ends the
            // run exactly at the data's end, and as 5000 = 78 * 64 + 8, final() has a partial
            // group to finish.
            size_t n = std::min<size_t>(rng() % 200, data.size() - pos);
            s.update(data.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(s.final(), crc32_generic(0, data.data(), data.size()));
    }
    // Whole groups of 64 fed exactly, and an exact fill of a partial buffer.
    {
        Crc32Stream s;
        s.update(data.data(), 64);
        // 10 bytes leave a partial group, the next 54 fill it to exactly 64, and the empty update
        // after that must change nothing.
        s.update(data.data() + 64, 10);
        s.update(data.data() + 74, 54);
        s.update(data.data() + 128, 0);
        EXPECT_EQ(s.final(), crc32_generic(0, data.data(), 128));
    }
}

// The dispatcher chooses once per process, so the "intel" choice is checked
// in a freshly started child.
TEST(Crc32DeathTest, DispatcherHonoursIntelChoice)
{
    // This style starts the test binary anew instead of only forking, so no choice made by earlier
    // tests is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable has to be set before the first CRC call in the child. The child reports through
    // its exit status, 0 when all three comparisons hold.
    EXPECT_EXIT(
        {
            setenv("crc32_impl", "intel", 1);
            std::vector<uint8_t> data(1000);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i * 31 + 1);
            Crc32Stream s;
            s.update(data.data(), 3);
            s.update(data.data() + 3, 997);
            const bool ok = crc32_update(0, kCheck, 9) == 0xCBF43926u &&
                            crc32_update(0, data.data(), 1000) ==
                                crc32_generic(0, data.data(), 1000) &&
                            s.final() == crc32_generic(0, data.data(), 1000);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Crc32Stream, EmptyStreamIsZero)
{
    Crc32Stream s;
    EXPECT_EQ(s.final(), 0u);
}

}  // namespace
