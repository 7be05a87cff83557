// The bit-parallel LCS length against the textbook recurrence, on texts
// that cross word edges, over several alphabets (any byte), and the bound
// it gives on the equal columns of an alignment by the default engine.
#include "algo/align/sw/LcsLength.h"
#include "algo/align/sw/SmithWaterman.h"

#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using swtest::noisyCopy;

// Keeps two rows of the table. After each swap prev holds the row just finished, so the answer is
// read from prev, and an empty text leaves it at 0. Column 0 is never written and stays 0 in both
// rows.
int32_t textbookLcs(const std::string& a, const std::string& b)
{
    std::vector<int32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// The letters must not be empty, since the size is a divisor. Together with the fixed seeds this
// gives the same texts on each run, so a failure can be repeated.
std::string randomText(std::mt19937& rng, size_t n, const std::string& letters)
{
    std::string s(n, ' ');
    for (char& c : s) c = letters[rng() % letters.size()];
    return s;
}

TEST(LcsLength, SmallCases)
{
    const struct {
        const char *a, *b;
        int32_t lcs;
    } cases[] = {
        {"", "", 0},          {"A", "", 0},         {"", "A", 0},      {"A", "A", 1},
        {"A", "C", 0},        {"ABCBDAB", "BDCABA", 4}, {"ACGT", "TGCA", 1}, {"a", "A", 0}, // bytes, not letters
        {"NNN", "ANA", 1},    {"AAAA", "AA", 2},
    };
    for (const auto& c : cases) {
        const std::string a(c.a), b(c.b);
        // Each pair runs both ways round: the LCS is symmetric, but the two texts play different
        // parts in the algorithm.
        EXPECT_EQ(lcsLength(a.data(), int32_t(a.size()), b.data(), int32_t(b.size())), c.lcs) << a << " " << b;
        EXPECT_EQ(lcsLength(b.data(), int32_t(b.size()), a.data(), int32_t(a.size())), c.lcs) << b << " " << a;
    }
}

TEST(LcsLength, MatchesTheTextbookAcrossWordEdges)
{
    std::mt19937 rng(7);
    std::string bytes;
    // Takes the bytes 0, 37, 74 and so on up to 222. std::string keeps its own length, so the NUL
    // byte is an ordinary letter here.
    for (int c = 0; c < 256; c += 37) bytes += char(c); // the NUL byte and bytes above 127 too
    const std::string alphabets[] = {"ACGT", "AC", "A", "ACGTN", bytes};
    // The lengths sit just below, at and just above 64 and 128, where a carry has to pass from one
    // word to the next.
    const size_t lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200, 300};
    // One pattern object is reassigned through all alphabets and sizes, so masks left over from an
    // earlier, longer text would give a wrong length.
    LcsPattern p;
    for (const std::string& letters : alphabets)
        for (size_t n : lengths)
            for (size_t m : lengths) {
                const std::string a = randomText(rng, n, letters), b = randomText(rng, m, letters);
                const int32_t want = textbookLcs(a, b);
                p.assign(a.data(), int32_t(a.size()));
                ASSERT_EQ(p.length(b.data(), int32_t(b.size())), want) << letters.size() << " " << n << " " << m;
            }
}

TEST(LcsLength, LongNoisyAndUnrelatedTexts)
{
    // Many words per column, and one pattern reused for several texts.
    std::mt19937 rng(8);
    // 1500 bases need 24 words of 64 bits, the last one partly filled.
    const std::string a = randomText(rng, 1500, "ACGT");
    const std::string same = noisyCopy(rng, a, 0.1), other = randomText(rng, 1400, "ACGT");
    LcsPattern p;
    p.assign(a.data(), int32_t(a.size()));
    // The pattern is assigned once, so a call to length must not alter it. Comparing it with
    // itself last must still give the full 1500.
    for (const std::string* b : {&same, &other, &a}) EXPECT_EQ(p.length(b->data(), int32_t(b->size())), textbookLcs(a, *b));
}

// The equal columns of an alignment pair bases in order in both texts: a
// common subsequence, so never more than the LCS.
TEST(LcsLength, BoundsTheEqualColumnsOfAnAlignment)
{
    std::mt19937 rng(9);
    const SMITHWATERMAN::Parameters params(1, -4, -6, -1);
    LcsPattern p;
    for (int trial = 0; trial < 200; ++trial) {
        // The first 40 trials use one to three bases to reach the edge cases; later ones go up to
        // 400.
        const size_t n = 1 + rng() % (trial < 40 ? 3 : 400);
        const std::string cons = randomText(rng, n, "ACGT");
        const std::string clip = trial % 2 ? noisyCopy(rng, cons, 0.1 + 0.1 * (trial % 3))
                                           : randomText(rng, 1 + rng() % (n + 20), "ACGTN");
        // A noisy copy of a very short text can lose all its bases, which leaves nothing to align.
        if (clip.empty()) continue;
        p.assign(cons.data(), int32_t(cons.size()));
        const int32_t bound = p.length(clip.data(), int32_t(clip.size()));
        for (int32_t strategy : {SMITHWATERMAN::ClipOverhangs, SMITHWATERMAN::IndelOverhangs}) {
            Cigar cigar;
            SMITHWATERMAN::SWAlignmentResult res(&cigar);
            SMITHWATERMAN::SWPairwiseAlignment(strategy).align(res, cons.data(), int32_t(cons.size()), clip.data(),
                                                               int32_t(clip.size()), params);
            // Walks the CIGAR with c on cons and q on clip. The alignment may start inside cons,
            // so c begins at the offset, while q begins at 0 because clipped bases are part of the
            // CIGAR.
            int32_t c = res.alignmentOffset, q = 0, equal = 0;
            for (const uint32_t e : cigar) {
                const uint32_t op = Cigar::getOp(e), len = Cigar::getLength(e);
                if (op == CigarOperator::M) {
                    // M covers matches and mismatches alike, so the bases themselves have to be
                    // compared.
                    for (uint32_t k = 0; k < len; ++k) equal += cons[size_t(c + int32_t(k))] == clip[size_t(q + int32_t(k))];
                    c += int32_t(len);
                    q += int32_t(len);
                } else if (op == CigarOperator::D) {
                    c += int32_t(len);
                } else {
                    q += int32_t(len);
                }
            }
            EXPECT_LE(equal, bound) << trial << " " << strategy << " " << cigar.toString();
        }
    }
}

} // namespace
