// Soft-clip polishing and checking of single records against a synthetic
// reference: the boundary moves (mismatch runs, extensions, short clips
// absorbed, clips joined), the limits of the reference window and of the
// contig, and the ends left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/umi/polish/PolishSoftClip.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

// 200 letters from a fixed generator, no runs to speak of.
std::string makeRef()
{
    // Unsigned arithmetic wraps modulo 2^32, so the letters are the same on every platform and the
    // expected CIGARs can be written out. Bits 16 and 17 are used because the lowest bits of such
    // a generator repeat after a few steps.
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 200; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
const std::string kRef = makeRef();

// The result differs from the input for every letter, going round A, C, G, T, which makes a
// disagreement with the reference certain and repeatable.
char other(char c)
{
    switch (c) {
    case 'A': return 'C';
    case 'C': return 'G';
    case 'G': return 'T';
    default: return 'A';
    }
}

std::string mismatch(const std::string& s)
{
    std::string r = s;
    for (char& c : r) c = other(c);
    return r;
}

// Digits build up a length until an operation letter closes it: 5S20M gives 5 with S, then 20 with
// M. The position of the letter in BAM_CIGAR_LETTERS is the operation code, so only letters from
// that string may be used.
std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
        n = 0;
    }
    return ops;
}

// Owns the data block of b and frees it in the destructor, so a Record is used in place and must
// not be copied.
struct Record {
    bam1_t b{};
    Record(const std::string& cigar, int pos, const std::string& letters)
    {
        const auto ops = parseCigar(cigar);
        const std::string quals(letters.size(), char(30));
        // A text tag XX with the value "hi" follows the qualities, so a test can see whether the
        // end of the data block survives a change of the CIGAR length.
        const uint8_t aux[] = {'X', 'X', 'Z', 'h', 'i', 0};
        bam_build(&b, "r1", 2, 0, 0, pos, pos + 1, 60, int(ops.size()), ops.data(), -1, -1, 0, int(letters.size()),
                  letters.data(), quals.data(), int(sizeof aux), aux);
    }
    ~Record() { std::free(b.data); }
    std::string cigar() const { return cigarToString(b.n_cigar, bam_cigar(&b)); }
    std::string letters() const
    {
        std::string s(size_t(b.l_qseq), ' ');
        bam_unpack_seq(b.l_qseq, bam_seq(&b), s.data(), 0);
        return s;
    }
};

// Zero-based and half-open: ref(115, 140) is the 25 letters that a 5S20M record at 120 covers,
// clip included.
std::string ref(int from, int to)
{
    return kRef.substr(size_t(from), size_t(to - from));
}

struct PolishCase {
    const char* name;
    std::string cigar;
    int pos;
    std::string letters;
    int refStart, refEnd, minScLen;
    bool changed;
    std::string newCigar;
    int newPos;
};

TEST(PolishSoftClip, MovesBoundaries)
{
    // In the leading mismatch run, letters 120 and 121 disagree and 122 agrees, so 5S20M at 120
    // becomes 7S18M at 122; at the trailing end the position stays. At the contig start, a clip of
    // five at position 3 can give back only three letters, leaving 2S23M at 0. Absorption ignores
    // the letters and looks at the length: 3S goes with a minimum of 5 but stays with 1. Of the
    // three disagreeing letters before a deletion only two become clip, so that 1M remains.
    const std::vector<PolishCase> cases = {
        // Clipped letters equal the reference before the alignment: all absorbed.
        {"leading extension", "5S20M", 120, ref(115, 140), 0, 200, 1, true, "25M", 115},
        // Two aligned letters disagree, the third agrees: they become clip.
        {"leading mismatch run", "5S20M", 120,
         mismatch(ref(115, 120)) + mismatch(ref(120, 122)) + ref(122, 140), 0, 200, 1, true, "7S18M", 122},
        {"short trailing clip absorbed", "20M3S", 120, ref(120, 140) + mismatch(ref(140, 143)), 0, 200, 5, true,
         "23M", 120},
        {"short trailing clip kept at min 1", "20M3S", 120, ref(120, 140) + mismatch(ref(140, 143)), 0, 200, 1,
         false, "20M3S", 120},
        {"trailing mismatch run", "20M5S", 120, ref(120, 138) + mismatch(ref(138, 140)) + ref(140, 145), 0, 200, 1,
         true, "18M7S", 120},
        {"trailing extension", "20M5S", 120, ref(120, 142) + mismatch(ref(142, 145)), 0, 200, 1, true, "22M3S", 120},
        // Extensions stop at the contig start and at the window's first letter.
        {"extension stops at contig start", "5S20M", 3, mismatch(ref(0, 2)) + ref(0, 23), 0, 200, 1, true,
         "2S23M", 0},
        {"extension stops at window start", "5S20M", 120, ref(115, 140), 118, 200, 1, true, "3S22M", 118},
        {"extension stops at window end", "20M5S", 120, ref(120, 145), 0, 142, 1, true, "22M3S", 120},
        // A short clip at the contig start is not absorbed before position 0.
        {"no absorption before the contig", "5S20M", 2, "NNNNN" + ref(2, 22), 0, 200, 10, false,
         "5S20M", 2},
        // Nor past its end (the window ends where the contig does).
        {"no absorption past the contig", "20M3S", 177, ref(177, 197) + "NNN", 0, 197, 10, false, "20M3S", 177},
        {"absorption up to the contig end", "20M3S", 177, ref(177, 197) + "NNN", 0, 200, 10, true, "23M", 177},
        {"insertion neighbour", "5S2I18M", 120, ref(115, 120) + "AA" + ref(120, 138), 0, 200, 1, false, "5S2I18M",
         120},
        {"deletion neighbour", "5S2D20M", 120, ref(113, 118) + ref(122, 142), 0, 200, 1, false, "5S2D20M", 120},
        {"trailing insertion neighbour", "18M2I5S", 120, ref(120, 138) + "AA" + ref(138, 143), 0, 200, 1, false,
         "18M2I5S", 120},
        // Whole match run before a deletion: one base stays aligned.
        {"whole run before a deletion", "5S3M2D15M", 120,
         mismatch(ref(115, 120)) + mismatch(ref(120, 123)) + ref(125, 140), 0, 200, 1, true, "7S1M2D15M", 122},
        {"no soft clip", "25M", 120, ref(120, 145), 0, 200, 5, false, "25M", 120},
        {"one operation", "25S", 120, ref(120, 145), 0, 200, 5, false, "25S", 120},
        {"two soft clips at one end", "2S1H3S20M", 120, ref(115, 140), 0, 200, 1, false, "2S1H3S20M", 120},
        {"hard clip outside the soft clip", "4H5S20M", 120, ref(115, 140), 0, 200, 1, true, "4H25M", 115},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record r(c.cigar, c.pos, c.letters);
        // Read back before the call, because polishing may move the boundary between clip and
        // match but must leave the bases alone.
        const std::string letters = r.letters();
        // The function expects a pointer to the letter at refStart, not to the start of the
        // contig.
        const char* window = kRef.data() + c.refStart;
        EXPECT_EQ(polishSoftClip(&r.b, window, c.refStart, c.refEnd, c.minScLen), c.changed);
        EXPECT_EQ(r.cigar(), c.newCigar);
        EXPECT_EQ(r.b.pos, c.newPos);
        EXPECT_EQ(r.letters(), letters);
        if (c.changed) {
            // The end and the bin derive from the position and the CIGAR, so a moved boundary must
            // refresh both. Unchanged records keep the values they were built with and are not
            // compared.
            const int end = bam_calc_end(&r.b, bam_cigar(&r.b));
            EXPECT_EQ(r.b.end, end);
            EXPECT_EQ(r.b.bin, bam_reg2bin(uint32_t(r.b.pos), uint32_t(end)));
        }
    }
}

TEST(PolishSoftClip, JoinedClipsShrinkTheRecord)
{
    // 10S 5M 20S: none of the five aligned letters agree, nor the first
    // trailing clipped letter: the match run vanishes.
    Record r("10S5M20S", 120, mismatch(ref(110, 145)));
    const int before = r.b.data_len;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(polishSoftClip(&r.b, kRef.data(), 0, 200, 1));
    // The merge is reported even though this test does not turn the diagnostics on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "r1 S cigar merged\n");
    EXPECT_EQ(r.cigar(), "35S");
    // The position moves past the five letters that were aligned, from 120 to 125.
    EXPECT_EQ(r.b.pos, 125);
    EXPECT_EQ(r.b.n_cigar, 1);
    // Three operations become one, and the two that go take 4 bytes each.
    EXPECT_EQ(r.b.data_len, before - 8);
    EXPECT_EQ(r.letters(), mismatch(ref(110, 145)));
    // The last quality and the tag lie behind the CIGAR, so they are found intact only if
    // everything after it moved up by the same 8 bytes.
    EXPECT_EQ(bam_qual(&r.b)[34], 30);
    EXPECT_STREQ(bam_tag_string(bam_find_tag(&r.b, "XX")), "hi");
    // No operation consumes reference any more, and the end is then one past the position.
    EXPECT_EQ(r.b.end, 126);
}

TEST(PolishSoftClip, CheckFindsSuspiciousBoundaries)
{
    // A boundary is suspicious when the aligned letter beside the clip differs from the reference
    // or the clipped letter beside it agrees. Letters further away do not count.
    struct Case {
        const char* name;
        std::string cigar;
        int pos;
        std::string letters;
        int refStart;
        bool suspicious;
    };
    const std::vector<Case> cases = {
        {"clean clips", "5S20M5S", 120, mismatch(ref(115, 120)) + ref(120, 140) + mismatch(ref(140, 145)), 0, false},
        {"first aligned letter differs", "5S20M", 120, mismatch(ref(115, 121)) + ref(121, 140), 0, true},
        {"last clipped letter agrees", "5S20M", 120, mismatch(ref(115, 119)) + ref(119, 140), 0, true},
        {"last aligned letter differs", "20M5S", 120, ref(120, 139) + mismatch(ref(139, 145)), 0, true},
        {"first trailing clipped letter agrees", "20M5S", 120, ref(120, 141) + mismatch(ref(141, 145)), 0, true},
        {"no soft clip", "25M", 120, mismatch(ref(120, 145)), 0, false},
        // The letter before the window matches nothing.
        {"clip at the window start", "5S20M", 120, ref(115, 140), 120, false},
    };
    // The text on stderr is checked below, so the diagnostics must be on. The switch outlasts the
    // test and is turned off at the end, because other tests compare stderr exactly.
    setPolishDiagnostics(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record r(c.cigar, c.pos, c.letters);
        // A copy of the whole data block, as checking must report without changing a byte.
        const std::vector<uint8_t> data(r.b.data, r.b.data + r.b.data_len);
        testing::internal::CaptureStderr();
        EXPECT_EQ(checkSoftClip(&r.b, kRef.data() + c.refStart, c.refStart, 200), c.suspicious);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), !c.suspicious) << err;
        if (c.suspicious) {
            // Searching backwards from index 0 can match only at the start, so this is a prefix
            // test. The printed position is one-based: 120 appears as 121.
            EXPECT_EQ(err.rfind("r1 0 121 " + c.cigar + "\n", 0), 0u) << err;
        }
        EXPECT_EQ(std::vector<uint8_t>(r.b.data, r.b.data + r.b.data_len), data);
    }
    setPolishDiagnostics(false);
}

TEST(PolishSoftClip, AlignmentPicture)
{
    // The operations consume 2 + 3 + 1 + 2 + 1 = 9 letters. The picture has nine columns too: the
    // inserted g is left out and the deletion adds a dash.
    const std::vector<uint32_t> ops = parseCigar("2S3M1I1D2M1S");
    const std::string letters = "ccAAAgAAt";
    char buf[256];
    // The window starts one letter after the picture does.
    const int n = formatClipAlignment(buf, sizeof buf, ops.data(), int(ops.size()), letters.data(), 8, 17,
                                      kRef.data() + 9, 9, 200);
    // Clips are marked with ~, aligned letters with * and the deletion with -. The picture starts
    // at 8 but the window at 9, so the reference line has a blank in its first column.
    const std::string expect = "    ~~***-**~\nSEQ ccAAA-AAt\nREF  " + ref(9, 17) + "\n";
    EXPECT_EQ(std::string(buf, size_t(n)), expect);
    // Cut to the buffer, still terminated.
    char small[10];
    // The return value is the number of characters written, 9 plus the terminator in a buffer of
    // 10, and not the length the full text would need as with snprintf.
    EXPECT_EQ(formatClipAlignment(small, sizeof small, ops.data(), int(ops.size()), letters.data(), 8, 17,
                                  kRef.data() + 9, 9, 200),
              9);
    EXPECT_EQ(std::string(small), expect.substr(0, 9));
}

TEST(PolishSoftClip, DiagnosticBlockDescribesTheChange)
{
    Record r("5S20M", 120, ref(115, 140));
    setPolishDiagnostics(true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(polishSoftClip(&r.b, kRef.data(), 0, 200, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    setPolishDiagnostics(false);
    // The block shows the old CIGAR with its picture first, then the new one. All five clipped
    // letters agree, so the start moves from 120 to 115, printed one-based as 121 and 116.
    EXPECT_EQ(err, "r1 0 121 5S20M\n    ~~~~~********************\nSEQ " + ref(115, 140) + "\nREF " +
                       ref(115, 140) + "\nr1 0 116 25M (updated)\n\n");
}

} // namespace
