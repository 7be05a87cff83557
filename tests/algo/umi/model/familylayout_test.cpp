// Repeat codes of sequences and families, and the composite CIGAR and
// repeat mask of a family.
#include <gtest/gtest.h>

#include "algo/umi/model/FamilyLayout.h"
#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace umitest;

namespace {

// Codes short repeats in sequences and families, and builds the composite CIGAR and repeat mask of
// a family. Reads pass through layoutOf in a fixed order: soft clips are collected, coverage is
// counted per position, the counts become one raw operation per position, and these are packed
// into CIGAR words. The raw step may narrow the start and end it is given, so later steps have to
// use the narrowed values. The mask is then built from the reads together with that layout. One
// test feeds counts in directly, to reach columns that are awkward to produce from reads.
std::vector<uint8_t> codesOf(const std::string& s, int32_t maxUnit)
{
    std::vector<uint8_t> codes(s.size(), 0);
    markRepeatsAllUnits(s.data(), int32_t(s.size()), codes.data(), 10, maxUnit);
    return codes;
}

TEST(FamilyLayout, RepeatCodes)
{
    struct Case {
        std::string bases;
        uint8_t code; // of every position; 0 none
    };
    // A run needs ten bases, so nine A's or CAG three times get 0. Units of one base take 1 to 4,
    // units of two start at 5 and units of three at 21, with A, C, G, T as the digits 0 to 3 in
    // base 4. The smallest rotation of the unit is used: CAG becomes AGC, 21 + 0 * 16 + 2 * 4 + 1
    // = 30.
    const Case cases[] = {
        {std::string(10, 'A'), 1},  {std::string(9, 'A'), 0},  {"ACACACACAC", 6}, {"CAGCAGCAG", 0},
        {"CAGCAGCAGCAG", 30},       {std::string(12, 'A'), 1}, {std::string(10, 'T'), 4}, {"NNNNNNNNNN", 0},
        {"GTGTGTGTGT", 5 + 4 * 2 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bases);
        // Checked at each position. Twelve A's keep code 1 and are not recoded as units AA or AAA.
        for (uint8_t code : codesOf(c.bases, 3)) EXPECT_EQ(code, c.code);
    }
    // A run padded by other bases; the partial copy after it joins the run.
    const auto codes = codesOf("GACACACACACAT", 2);
    // Five copies of AC make up the ten bases needed, and the single A after them is the eleventh
    // position marked.
    EXPECT_EQ(codes, (std::vector<uint8_t>{0, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0}));
    EXPECT_EQ(getCategory("CA", 2), getCategory("AC", 2));
    EXPECT_EQ(getCategory("GCA", 3), getCategory("CAG", 3));
    // Units longer than three bases have no code, and asking for them below throws.
    EXPECT_EQ(getCategory("ACGT", 4), 0);
    std::vector<uint8_t> scratch(10, 0);
    EXPECT_THROW(markRepeatsAllUnits("AAAAAAAAAA", 10, scratch.data(), 10, 4), InvalidArgument);
}

TEST(FamilyLayout, FamilyRepeats)
{
    ReadSet set;
    std::vector<Read*> none;
    // Filled beforehand, to show that old codes are cleared even when the family is empty.
    std::vector<uint8_t> codes{1, 2};
    EXPECT_EQ(markFamilyRepeats(none, codes, 10, 3), 0);
    EXPECT_TRUE(codes.empty());
    ReadSpec a;
    a.cigar = "12M";
    a.bases = "AAAAAAAAAAGG";
    ReadSpec b = a;
    b.bases = "ACACACACACGG";
    std::vector<Read*> reads{set.add(a), set.add(b)};
    // Both reads have a run over the first ten bases, and each position counts once.
    EXPECT_EQ(markFamilyRepeats(reads, codes, 10, 2), 10);
    EXPECT_EQ(codes[0], 1);   // the first coding wins
    EXPECT_EQ(codes[11], 0);
    EXPECT_THROW(markFamilyRepeats(reads, codes, 10, 4), InvalidArgument);
}

std::string cigarText(const std::vector<uint32_t>& cigar)
{
    std::string s;
    // A CIGAR word holds the length above its low four bits and the operation in them, so 10M is
    // 10 * 16 + 0 = 160.
    for (uint32_t w : cigar) s += std::to_string(w >> 4) + "MIDNSHP=X"[w & 0xF];
    return s;
}

// The start and end after trimming, the packed CIGAR, and the raw operations that the mask needs
// later.
struct Layout {
    int64_t start, end;
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> raw;
};

Layout layoutOf(ReadSet& set, int64_t start, int64_t end)
{
    std::vector<Read*> reads(set.list.begin(), set.list.end());
    // Runs parallel to reads: the clips of a read are found by its index.
    std::vector<std::pair<uint32_t, uint32_t>> clips;
    for (Read* r : reads) {
        uint32_t l = 0, t = 0;
        r->getSoftClips(l, t);
        clips.emplace_back(l, t);
    }
    std::vector<LayoutCount> counts;
    InsertionCounts ins;
    countLayoutCoverage(reads, clips, start, end, counts, ins);
    // Starts with the requested range, which buildRawCigar then changes in place before
    // buildConsensusCigar reads it.
    Layout out{start, end, {}, {}};
    ChosenInsertions chosen;
    buildRawCigar(reads, counts, ins, out.start, out.end, out.raw, chosen);
    buildConsensusCigar(out.raw, chosen, out.start, out.end, out.cigar);
    return out;
}

TEST(FamilyLayout, CompositeCigarFromReads)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, std::string>> reads; // position, CIGAR
        int64_t start, end;
        std::string cigar;
        int64_t trimmedStart;
    };
    // Two insertions in four reads are enough, one is not. In the third case 95 to 99 are covered
    // by one read of four, so the start moves to 100. In the last, a 3-base clip before position
    // 100 reaches back to 97, and two reads of three carry it.
    const Case cases[] = {
        {"insertion of two reads out of four", {{100, "10M"}, {100, "10M"}, {100, "5M2I5M"}, {100, "5M2I5M"}}, 100, 110,
         "5M2I5M", 100},
        {"insertion of one read out of four", {{100, "10M"}, {100, "10M"}, {100, "10M"}, {100, "5M2I5M"}}, 100, 110,
         "10M", 100},
        {"thin leading coverage is trimmed", {{95, "15M"}, {100, "10M"}, {100, "10M"}, {100, "10M"}}, 95, 110, "10M",
         100},
        {"clipped ends stay clipped", {{100, "3S10M"}, {100, "3S10M"}, {100, "10M"}}, 97, 110, "3S10M", 97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadSet set;
        int i = 0;
        for (const auto& [pos, cigar] : c.reads) {
            ReadSpec s;
            s.name = 'r' + std::to_string(i++);
            s.pos = pos;
            s.cigar = cigar;
            set.add(s);
        }
        const Layout l = layoutOf(set, c.start, c.end);
        EXPECT_EQ(cigarText(l.cigar), c.cigar);
        EXPECT_EQ(l.start, c.trimmedStart);
    }
}

TEST(FamilyLayout, RawCigarFromCounts)
{
    // Counts per position as (aligned, deleted, clipped) over two reads.
    struct Case {
        const char* what;
        std::vector<LayoutCount> counts;
        std::string cigar;
    };
    // A clip cannot stand inside a CIGAR, so an interior column won by clips falls back to what
    // its other reads say: {1, 0, 2} becomes aligned and {0, 1, 2} deleted. Columns without counts
    // next to a deleted end are cut with it.
    const Case cases[] = {
        {"deleted ends are cut", {{0, 2, 0}, {2, 0, 0}, {2, 0, 0}, {0, 2, 0}}, "2M"},
        {"undecided then deleted", {{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}}, "1M"},
        {"interior clip becomes aligned", {{2, 0, 0}, {1, 0, 2}, {2, 0, 0}}, "3M"},
        {"interior clip becomes deleted", {{2, 0, 0}, {0, 1, 2}, {2, 0, 0}}, "1M1D1M"},
        {"clips at the ends", {{0, 0, 2}, {2, 0, 0}, {0, 0, 2}}, "1S1M1S"},
        {"all deleted", {{0, 2, 0}, {0, 2, 0}}, ""},
    };
    ReadSet set;
    ReadSpec a;
    a.name = "x";
    ReadSpec b;
    b.name = "y";
    std::vector<Read*> reads{set.add(a), set.add(b)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, because the call below may move both.
        int64_t start = 100, end = 100 + int64_t(c.counts.size());
        std::vector<uint8_t> raw;
        ChosenInsertions chosen;
        buildRawCigar(reads, c.counts, {}, start, end, raw, chosen);
        std::vector<uint32_t> cigar;
        buildConsensusCigar(raw, chosen, start, end, cigar);
        EXPECT_EQ(cigarText(cigar), c.cigar);
        // A family that is deleted throughout gives an empty CIGAR, which has no front or back to
        // look at.
        if (!cigar.empty()) {
            // Operation 2 is a deletion, which must not begin or end the CIGAR.
            EXPECT_NE(cigar.front() & 0xF, 2u);
            EXPECT_NE(cigar.back() & 0xF, 2u);
        }
    }
}

TEST(FamilyLayout, RepeatMaskTakesTheSmallerCode)
{
    ReadSet set;
    ReadSpec a;
    a.name = "a";
    a.cigar = "12M";
    a.bases = "AAAAAAAAAAAA";
    ReadSpec b = a;
    b.name = "b";
    b.bases = "ACACACACACAC";
    ReadSpec c = a;
    c.name = "c";
    c.bases = "GGGGGGGGGTTT"; // nine G's: no run
    set.add(a);
    set.add(b);
    set.add(c);
    const Layout l = layoutOf(set, 100, 112);
    ASSERT_EQ(cigarText(l.cigar), "12M");
    std::vector<Read*> reads(set.list.begin(), set.list.end());
    // All three reads are 12M, so none has clipped bases.
    std::vector<std::pair<uint32_t, uint32_t>> clips(3, {0, 0});
    std::vector<uint8_t> mask;
    // At each of the 12 positions read a offers code 1 and read b code 6 for AC, and the smaller
    // is kept.
    EXPECT_EQ(mark_reads_common_repeating(reads, clips, l.start, l.end, 12, l.raw, l.cigar, mask, 10, 2), 12);
    for (uint8_t m : mask) EXPECT_EQ(m, 1);
    // Read c alone has no run of ten, so nothing is marked.
    EXPECT_EQ(mark_reads_common_repeating(std::vector<Read*>{reads[2]}, clips, l.start, l.end, 12, l.raw, l.cigar,
                                          mask, 10, 2),
              0);
}

} // namespace
