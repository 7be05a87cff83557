// Blocks and signatures of long reads, as tables of small hand-made CIGARs:
// merging across small gaps, reverse reads, clips, unusable CIGARs, the
// flank rule of segments, inner and split edges, the order of ends and
// signatures; and the two lookup tables of the long-read code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include "algo/sv/longread/Signatures.h"
#include "base/BaseCode.h"
#include "base/Error.h"

namespace {

// "10M50D10M" in BAM encoding.
std::vector<uint32_t> cigarOf(const std::string& text)
{
    // BAM packs an operation as its length shifted left by 4 with the operator's code in the low 4
    // bits. "50D" becomes 50 * 16 + 2 = 802.
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
        } else {
            // The letter must be a known operator: the table holds -1 for others, which would set
            // every bit of the packed value.
            out.push_back(n << 4 | uint32_t(kCigarOpCode[size_t(c)]));
            // The next length starts from zero, or its digits would be appended to this one.
            n = 0;
        }
    }
    return out;
}

std::string blocksText(const ReadAlignment& r)
{
    // Each block is followed by a space, so the expected strings end in one too.
    std::string s;
    for (const AlignBlock& b : r.blocks)
        s += std::to_string(b.contig) + ":" + std::to_string(b.refStart) + "-" + std::to_string(b.refEnd) + ":" +
             std::to_string(b.queryStart) + "-" + std::to_string(b.queryEnd) + " ";
    return s;
}

std::string sigText(const SvEdgeSignature& s)
{
    // A true neg prints as "+". "0:1010+ 0:1060- 0S" is an edge from 1010 to 1060 on contig 0 with
    // len 0, and the last letter tells split (S) from segment (R).
    return std::to_string(s.contig0) + ":" + std::to_string(s.pos0) + (s.neg0 ? "+" : "-") + " " +
           std::to_string(s.contig1) + ":" + std::to_string(s.pos1) + (s.neg1 ? "+" : "-") + " " +
           std::to_string(s.len) + (s.split ? "S" : "R");
}

TEST(LongReadBlocks, CigarTable)
{
    // The length counts every read base, clipped ones included, but no deleted ones: 10M50D10M
    // gives 20 and 300H1000M200H gives 1500. On a reverse read the last operation comes first, so
    // that same CIGAR starts its block at query 200, after the 200H, and not at 300. A merged
    // insertion widens only the query side: 10M39I10M covers 20 reference bases and 59 query
    // bases.
    const struct {
        std::string cigar;
        bool reverse;
        // Rows with false yield no blocks. A read that is all clip is refused silently, while a
        // missing CIGAR or an N or P operator also prints a warning.
        bool usable;
        std::string blocks;
        int32_t length;
        std::string warning;
    } cases[] = {
        // Gaps of 40 or more on either axis start a new block.
        {"10M50D10M", false, true, "0:1000-1010:0-10 0:1060-1070:10-20 ", 20, ""},
        {"10M30D10M", false, true, "0:1000-1050:0-20 ", 20, ""},
        {"10M39I10M", false, true, "0:1000-1020:0-59 ", 59, ""},
        {"10M40I10M", false, true, "0:1000-1010:0-10 0:1010-1020:50-60 ", 60, ""},
        {"5M5=5X", false, true, "0:1000-1015:0-15 ", 15, ""},
        // Reverse: query counted from the read's own start, reference swapped.
        {"20S100M", true, true, "0:1100-1000:0-100 ", 120, ""},
        {"20S100M", false, true, "0:1000-1100:20-120 ", 120, ""},
        {"300H1000M200H", true, true, "0:2000-1000:200-1200 ", 1500, ""},
        {"100M100D100M", true, true, "0:1300-1200:0-100 0:1100-1000:100-200 ", 200, ""},
        {"100S", false, false, "", 100, ""},
        {"", false, false, "", 0, "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n"},
        {"50M10N50M", false, false, "", 0,
         "Read r Unhandled CIGAR operator N op 3\nSAM parsing warning: Unhandled CIGAR operator \n"},
        {"50M10P50M", false, false, "", 0,
         "Read r Unhandled CIGAR operator P op 6\nSAM parsing warning: Unhandled CIGAR operator \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cigar + (c.reverse ? " reverse" : ""));
        const std::vector<uint32_t> cigar = cigarOf(c.cigar);
        CigarRead read;
        read.name = "r";
        // The read only borrows the operations, so the vector must outlive the call.
        read.cigar = cigar.data();
        read.nCigar = uint32_t(cigar.size());
        read.pos = 1000;
        read.reverse = c.reverse;
        ReadAlignment out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(extractBlocks(read, 40, out), c.usable);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(blocksText(out), c.blocks);
        // Of the refused reads, only the fully clipped one has its length checked; the 0 in the
        // other refused rows is a filler that isn't compared.
        if (c.usable || c.cigar == "100S") {
            EXPECT_EQ(out.length, c.length);
        }
    }
}

TEST(LongReadBlocks, UnreadableCigarStopsTheRun)
{
    // Operator codes run from 0 to 9, so 11 names none. Unlike N and P, which only make the read
    // unusable, it must end in an exception that names the read.
    std::vector<uint32_t> bad = {10u << 4 | 0, 10u << 4 | 11};
    CigarRead read;
    read.name = "q1";
    read.cigar = bad.data();
    read.nCigar = 2;
    ReadAlignment out;
    try {
        extractBlocks(read, 40, out);
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "DiveZadaRE: SAM parsing error: Unrecognized CIGAR operator, at read \"q1\"\n");
    }
}

TEST(LongReadBlocks, CigarOfAnyLengthIsRead)
{
    // Ultra-long reads carry more operations than a BAM record's 16-bit
    // count; the reader hands over all of them.
    std::vector<uint32_t> many(65536, 1u << 4);
    CigarRead read;
    read.name = "q1";
    read.cigar = many.data();
    read.nCigar = uint32_t(many.size());
    read.pos = 1000;
    ReadAlignment out;
    ASSERT_TRUE(extractBlocks(read, 40, out));
    // 65536 is one more than 16 bits can count. The single-base matches have no gaps between them
    // and merge into one block that ends at 1000 + 65536 = 66536.
    EXPECT_EQ(blocksText(out), "0:1000-66536:0-65536 ");
    EXPECT_EQ(out.length, 65536);
}

// Alignments of one read as (contig, pos, reverse, CIGAR).
struct Piece {
    int32_t contig;
    int32_t pos;
    bool reverse;
    std::string cigar;
};

// Takes pieces through the whole path for one read: CIGAR to blocks, records sorted, then
// signatures as text. maxOff bounds how far apart on the read two pieces may lie and still form a
// split edge.
std::vector<std::string> signaturesOf(const std::vector<Piece>& pieces, int32_t maxOff = 5000)
{
    std::deque<ReadAlignment> recs;
    for (const Piece& p : pieces) {
        const std::vector<uint32_t> cigar = cigarOf(p.cigar);
        CigarRead read;
        read.name = "read";
        read.cigar = cigar.data();
        read.nCigar = uint32_t(cigar.size());
        read.contig = p.contig;
        read.pos = p.pos;
        read.reverse = p.reverse;
        ReadAlignment a;
        // Unusable records are left out before pairing.
        if (extractBlocks(read, 40, a)) recs.push_back(a);
    }
    // The signature code gets its records in this order, whatever order the table lists them in.
    std::sort(recs.begin(), recs.end(), readAlignmentLess);
    std::vector<const ReadAlignment*> ptrs;
    // The pointers are taken after sorting, because sorting moves records between the slots they
    // point to. From here on recs must stay unchanged.
    for (const ReadAlignment& r : recs) ptrs.push_back(&r);
    std::deque<SvEdgeSignature> sigs;
    readSignatures(ptrs.data(), ptrs.size(), "read", CollectParam{40, maxOff}, sigs);
    std::vector<std::string> out;
    for (const SvEdgeSignature& s : sigs) {
        EXPECT_EQ(s.name, "read");
        out.push_back(sigText(s));
    }
    return out;
}

TEST(LongReadSignatures, ReadTable)
{
    using V = std::vector<std::string>;
    // The len of an edge is the distance on the read, not on the reference: the deletion has 0
    // although 50 reference bases are skipped, and the insertion has 900 - 600 = 300. In the
    // overlap the second piece starts at query 900, before the first ends at 1000, hence -100. The
    // reverse piece covers query 1000-2000 and is entered at its reference end, 6000, so both ends
    // carry "+". A distance of exactly 5000 still passes the limit.
    const struct {
        const char* what;
        std::vector<Piece> pieces;
        V sigs;
    } cases[] = {
        {"a deletion: one inner edge of len 0, no segment without flanks",
         {{0, 1000, false, "10M50D10M"}},
         {"0:1010+ 0:1060- 0S"}},
        {"a small deletion: one block, nothing", {{0, 1000, false, "10M30D10M"}}, {}},
        {"flanks of 40 on both sides make a segment", {{0, 1000, false, "40S100M40S"}}, {"0:1000- 0:1100+ 100R"}},
        {"a flank of 39 does not", {{0, 1000, false, "39S100M40S"}}, {}},
        {"a reverse segment keeps its ends ordered", {{0, 1000, true, "50S100M50S"}}, {"0:1000- 0:1100+ 100R"}},
        {"an insertion: segments and an inner edge",
         {{0, 1000, false, "100S500M300I500M100S"}},
         {"0:1000- 0:1500+ 500R", "0:1500- 0:2000+ 500R", "0:1500+ 0:1500- 300S"}},
        {"split 5000 bases apart: one split edge",
         {{0, 1000, false, "1000M6000S"}, {1, 500, false, "6000S1000M"}},
         {"0:2000+ 1:500- 5000S"}},
        {"split 6000 bases apart: none",
         {{0, 1000, false, "1000M7000S"}, {1, 500, false, "7000S1000M"}},
         {}},
        {"overlapping pieces: a negative len, ends ordered",
         {{1, 9000, false, "1000M1000S"}, {0, 3000, false, "900S1100M"}},
         {"0:3000- 1:10000+ -100S"}},
        {"a reverse supplementary piece",
         {{0, 1000, false, "1000M1000S"}, {0, 5000, true, "1000M1000S"}},
         {"0:2000+ 0:6000+ 0S"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(signaturesOf(c.pieces), c.sigs);
    }
    // All pairs, not only neighbours.
    EXPECT_EQ(signaturesOf({{0, 1000, false, "1000M2000S"}, {0, 5000, false, "1000S1000M1000S"},
                            {0, 9000, false, "2000S1000M"}}, 1000)
                  .size(),
              size_t(1 + 3)); // the middle piece's segment, three pairs within 1000
}

TEST(LongReadSignatures, Order)
{
    SvEdgeSignature a;
    // The contig is compared before the position, so 0:9 comes ahead of 1:5 although 9 is larger.
    // Each neg flag must move with its end.
    a.contig0 = 1, a.pos0 = 5, a.contig1 = 0, a.pos1 = 9;
    a.orderEnds();
    EXPECT_EQ(sigText(a), "0:9- 1:5- 0R");
    SvEdgeSignature b;
    b.pos0 = 7, b.neg0 = false, b.pos1 = 7, b.neg1 = true;
    b.orderEnds();
    EXPECT_EQ(sigText(b), "0:7+ 0:7- 0R"); // isRefNeg true first at one position

    // Segment before split at equal ends; names byte-wise, a prefix first.
    SvEdgeSignature s[4];
    // The fields left unset are equal in all four, so only split and name decide. Split weighs
    // more than the name: the split "a" sorts behind the segment "b".
    s[0].split = true, s[0].name = "a";
    s[1].name = "b";
    s[2].name = "ab";
    s[3].name = "a";
    std::vector<SvEdgeSignature> v(s, s + 4);
    std::sort(v.begin(), v.end(), signatureLess);
    std::string names;
    for (const SvEdgeSignature& x : v) names += std::string(x.name) + (x.split ? "S " : "R ");
    EXPECT_EQ(names, "aR abR bR aS ");
}

TEST(LongReadTables, CigarOperatorsAndBaseCodes)
{
    // The index of a letter in this string is its operator code, from M as 0 to B as 9.
    const std::string ops = "MIDNSHP=XB";
    for (int c = 0; c < 128; ++c) {
        const size_t k = ops.find(char(c));
        // Only the capital letters count: every other character must give -1, lower-case ones
        // included.
        EXPECT_EQ(kCigarOpCode[size_t(c)], c && k != std::string::npos ? int(k) : -1) << char(c);
    }
    EXPECT_EQ(kCigarOpCode['m'], -1);
    EXPECT_EQ(kCigarOpCode['d'], -1);

    // Here too the index is the code, but both cases of a letter share it. Whatever isn't listed
    // gets 4, the code of N, while D has its own code, 5.
    const std::string letters = "ACGTND";
    // Indexed by the same codes, so it needs an entry for 5 as well; N and D both complement to N.
    const std::string complement = "TGCANN";
    for (int c = 0; c < 256; ++c) {
        const size_t k = letters.find(char(std::toupper(c)));
        const int want = c && k != std::string::npos ? int(k) : 4;
        EXPECT_EQ(kBaseCodeAnyCase[size_t(c)], want) << c;
    }
    for (char c : {'R', 'Y', 'x', '*'}) EXPECT_EQ(complement[kBaseCodeAnyCase[uint8_t(c)]], 'N') << c;
    // A lower-case g has code 2, and the entry at 2 is C.
    EXPECT_EQ(complement[kBaseCodeAnyCase['g']], 'C');
}

} // namespace
