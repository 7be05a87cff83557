// The word-wise matchers: against the per-base reference on random cases,
// and the cases worth naming.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/sv/detect/SequenceMatch.h"
#include "algo/sv/detect/SvText.h"
#include "svpack_check.h"

namespace {

using namespace sv;

// Zero differences would also come out of a run that compared little or accepted nothing, so the
// exact case count and the minimum counts of accepted matches are part of the proof.
TEST(SvSequenceMatch, RandomCasesAgreeWithPerBase)
{
    const svcheck::CheckTotals t = svcheck::runPackCheck(7, 20000, stderr);
    EXPECT_EQ(t.cases, 20000u);
    EXPECT_EQ(t.differences, 0u);
    // The planted cases reach the acceptance paths and long runs.
    EXPECT_GT(t.partialAccepted, 200u);
    EXPECT_GT(t.seedAccepted, 200u);
    EXPECT_GT(t.longestRun, 200u);
}

// Shifts the two packed copies against each other: A starts at each of 32 base offsets, B at 0, 5
// and so on up to 30. One planted mismatch fixes both answers. At index 31 the forward scan from
// base 0 gives 31 and the backward scan from base 299 gives 268. Index 300 lies past the text, so
// nothing is changed and both scans give the full 300.
TEST(SvSequenceMatch, ScansAtEveryPhase)
{
    std::mt19937 rng(3);
    std::string a(300, 'A');
    for (char& c : a) c = "ACGT"[rng() % 4];
    for (uint32_t pa = 0; pa < 32; ++pa)
        for (uint32_t pb = 0; pb < 32; pb += 5)
            for (int64_t mismatch : {0, 1, 31, 32, 33, 63, 64, 150, 299, 300}) {
                std::string b = a;
                // The substitute differs from the old base in every case: A becomes T, and C, G or
                // T becomes A.
                if (mismatch < 300) b[size_t(mismatch)] = b[size_t(mismatch)] == 'A' ? 'T' : 'A';
                const auto wa = svcheck::packAt(a, pa), wb = svcheck::packAt(b, pb);
                ASSERT_EQ(forwardMatchLength(wa.data(), pa, wb.data(), pb, 300), mismatch) << pa << " " << pb;
                ASSERT_EQ(backwardMatchLength(wa.data(), pa + 299, wb.data(), pb + 299, 300),
                          mismatch < 300 ? 299 - mismatch : 300);
            }
    const auto w = svcheck::packAt(a, 0);
    // Zero and negative lengths give 0 even where the bases are equal.
    EXPECT_EQ(forwardMatchLength(w.data(), 0, w.data(), 0, 0), 0);
    EXPECT_EQ(forwardMatchLength(w.data(), 0, w.data(), 0, -4), 0);
    EXPECT_EQ(backwardMatchLength(w.data(), 5, w.data(), 5, 0), 0);
}

// Record A from its stored (clip-first) text, with its reverse buffer.
struct Fixture {
    BaseArena arena;
    PointMtStruct a, b;
    std::vector<uint64_t> x;
    std::string xText;

    Fixture(const std::string& stored, size_t clipLen)
    {
        packBreakpoint(a, stored.substr(0, clipLen), stored.substr(clipLen), arena);
        // reverseWords writes into storage the caller provides, so x must have its size first.
        x.resize(packedWords(uint32_t(stored.size())));
        reverseWords(a.bases, uint32_t(stored.size()), x.data());
        xText = reverseComplement(stored);
    }
    // B stores xText (the other side of the same junction), its clip
    // ending at X index clipLen.
    void partner(size_t clipLen) { packBreakpoint(b, xText.substr(0, clipLen), xText.substr(clipLen), arena); }
};

std::string randomText(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

TEST(SvSequenceMatch, IdenticalSequencesFacingAtJunctions)
{
    for (const size_t n : {20u, 40u, 150u}) {
        Fixture f(randomText(n, unsigned(n)), n / 3);
        // Reversing the stored text puts the anchor before the clip, so X's junction lies at the
        // anchor length. For n = 20 the clip has 6 bases and xJ is 14.
        const uint32_t xJ = f.a.anchor_len;
        f.partner(xJ);
        PartialMatchQuery q;
        q.X = f.x.data();
        q.xLen = uint32_t(n);
        q.xOffset = reversePad(uint32_t(n));
        q.Y = f.b.bases;
        q.yLen = uint32_t(n);
        q.shift = int32_t(xJ) - int32_t(f.b.clip_len);
        q.minOverlap = 10; // below a word: compared, not refused
        q.xJunction = xJ;
        q.yJunction = f.b.clip_len;
        q.minFlank = 5;
        PartialMatch m;
        // False is the accepting result. The runs are counted outwards from the junction: for n =
        // 20, 14 bases to the left and 6 to the right, which just clears the minimum flank of 5.
        EXPECT_FALSE(checkPartialMatch2(q, m)) << n;
        EXPECT_EQ(m.overlapLen, int32_t(n));
        EXPECT_EQ(m.rightRun, n - xJ);
        EXPECT_EQ(m.leftRun, xJ);
    }
}

TEST(SvSequenceMatch, SeedOffsets)
{
    const size_t n = 120;
    Fixture f(randomText(n, 11), 50);
    const uint32_t xJ = f.a.anchor_len, k = 16;
    std::vector<uint64_t> buf(packedWords(n));
    const SeedIndexResult idx = buildSeedIndex(f.a, k, buf.data());
    struct Case {
        int shift;   // B's junction relative to X's
        char side;   // A's side
        int64_t posAdjIn, posAdjOut;
    };
    const Case cases[] = {
        {0, 'L', 1000, 1000},  // offset 0: accepted, posAdj unchanged
        {-3, 'L', 1000, 1003}, // offset -3 moves posAdj 3 to the right
        {-3, 'R', 1000, 997},
        {4, 'R', 1000, 1000},
    };
    for (const Case& c : cases) {
        // B's text stays equal to X while only its junction moves, so the whole 120 bases match
        // and the offset must equal the shift. With xJ = 70, shift -3 gives a clip of 67.
        f.partner(size_t(int(xJ) + c.shift));
        SeedQuery q;
        q.X = buf.data();
        q.xLen = n;
        q.Y = f.b.bases;
        q.yLen = n;
        // Centres the seed on B's junction: a clip of 67 and k = 16 start it at 59, with 8 bases
        // on either side.
        q.ySeedPos = int32_t(f.b.clip_len) - int32_t(k / 2);
        q.key = packedBasesAt(f.b.bases, size_t(q.ySeedPos), k);
        q.index = &idx.index;
        q.k = k;
        q.minLen = 30;
        q.xJunction = xJ;
        q.minFlank = 10;
        q.side = c.side;
        SeedMatch m;
        m.posAdj = c.posAdjIn;
        ASSERT_FALSE(extendSeedMatch(q, m)) << c.shift;
        EXPECT_EQ(m.offset, c.shift);
        EXPECT_EQ(m.posAdj, c.posAdjOut) << c.shift << c.side;
        EXPECT_EQ(m.xMatchStart, 0);
        EXPECT_EQ(m.total, int32_t(n));
    }
    // No sequences are set here, so the rejection, reported as true, has to come from looking up
    // the key.
    SeedQuery absent;
    absent.index = &idx.index;
    absent.key = ~0ull;
    absent.k = k;
    SeedMatch m;
    EXPECT_TRUE(extendSeedMatch(absent, m));
}

TEST(SvSequenceMatch, SplitFields)
{
    struct Case {
        std::string text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a\t\tb\t", {"a", "", "b", ""}},
        {"abc", {"abc"}},
        {"", {""}},
        {"\t", {"", ""}},
    };
    for (const Case& c : cases) {
        // The fields come back as pointers into this buffer, each ended in place, so it must be a
        // writable copy that outlives out.
        std::string text = c.text;
        std::vector<char*> out;
        splitFields(text.data(), '\t', out);
        std::vector<std::string> got(out.begin(), out.end());
        EXPECT_EQ(got, c.fields) << c.text;
    }
}

} // namespace
