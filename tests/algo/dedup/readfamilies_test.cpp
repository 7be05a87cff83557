// Read families cut from sorted signatures: family names (expected values
// from Python's zlib.crc32 over the packed little-endian fields, digits
// lowest nibble first), keys in closing order, reclassification of pair
// families that lack an end, and spans.
#include <gtest/gtest.h>

#include <limits>

#include "DedupFixtures.h"
#include "algo/dedup/ReadFamilies.h"

using namespace deduptest;

namespace {

// Feeds hand-made signatures to buildReadFamilies and checks the paired and single families it
// fills in. The helpers set the fields that tests vary most, and a test changes others, such as
// lone or mateContigOffset, on the finished signature. Signatures are passed in the order in which
// equal ones stand side by side, since families are runs of neighbours. The fixture holds the
// reads and both result lists; tests that build more than once clear the lists they check before
// each build.
PairSignature pairSig(int32_t left5, int32_t right5, Read* left, Read* right, int32_t score = 0,
                      uint8_t orientation = 2)
{
    PairSignature s;
    s.left5 = left5;
    s.right5 = right5;
    s.left = left;
    s.right = right;
    s.score = score;
    s.orientation = orientation;
    return s;
}

// Library, reverse, mapped and strand keep their defaults, so two results with the same five-prime
// position fall into one family whatever their read and score.
ReadSignature readSig(int32_t five, Read* read, int32_t score = 0)
{
    ReadSignature s;
    s.fivePrime = five;
    s.read = read;
    s.score = score;
    return s;
}

TEST(ReadFamilies, FamilyNamesAreCrcDigitsLowestNibbleFirst)
{
    // The read pointers are null here, so the name has to come from the signature's own fields.
    // The second case adds a negative position, which is packed as a signed value.
    EXPECT_EQ(familyName(pairSig(100, 350, nullptr, nullptr)), "87ff5603");
    ReadSignature r;
    r.library = 1;
    r.fivePrime = -5;
    r.reverse = 1;
    r.strand = 0x40;
    EXPECT_EQ(familyName(r), "3df6326b");
}

class ReadFamiliesTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The eight reads start at 100 to 107. Tests tell them apart by pointer, and positions and
        // spans are expected from the signatures, not from these starts.
        for (int i = 0; i < 8; ++i) r[i] = set.add(makeRead('r' + std::to_string(i), 0, 100 + i, "10M", 0x1));
    }
    ReadSet set;
    Read* r[8];
    std::vector<PairedReadCluster> paired;
    std::vector<SingleReadCluster> single;
};

TEST_F(ReadFamiliesTest, EqualSignaturesDifferingInScoreFormOneFamilyWithItsSpan)
{
    std::vector<PairSignature> pairs = {pairSig(100, 350, r[0], r[1], 10), pairSig(100, 350, r[2], r[3], 20)};
    // A different order value, like the different score, must not split the family.
    pairs[1].order = 5;
    buildReadFamilies(pairs, {}, paired, single);
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_TRUE(single.empty());
    EXPECT_EQ(paired[0].reads.size(), 2u);
    // Scores run parallel to reads, one for each pair in input order.
    EXPECT_EQ(paired[0].scores, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(paired[0].spanStart, 100);
    // The span is half-open: the right five-prime position 350 is included, so the end is 351.
    EXPECT_EQ(paired[0].spanEnd, 351);
    EXPECT_EQ(paired[0].barcode, "87ff5603");
    EXPECT_EQ(paired[0].key, 0);
}

TEST_F(ReadFamiliesTest, SpanIsUnboundedUnlessForwardReverseOnOneContig)
{
    // Only offset 0 together with orientation 2 gives limits. The other rows break one condition
    // at a time, so each alone is enough to open the span to the int64 extremes.
    struct Case {
        int32_t offset;
        uint8_t orientation;
        bool bounded;
    } cases[] = {{0, 2, true}, {0, 0, false}, {0, 1, false}, {0, 3, false}, {1, 2, false}, {-1, 2, false}};
    for (const Case& c : cases) {
        // Empties the list so that the size of 1 counts this case alone.
        paired.clear();
        PairSignature s = pairSig(100, 350, r[0], r[1], 0, c.orientation);
        s.mateContigOffset = c.offset;
        buildReadFamilies({s}, {}, paired, single);
        ASSERT_EQ(paired.size(), 1u);
        EXPECT_EQ(paired[0].spanStart, c.bounded ? 100 : std::numeric_limits<int64_t>::min());
        EXPECT_EQ(paired[0].spanEnd, c.bounded ? 351 : std::numeric_limits<int64_t>::max());
    }
}

TEST_F(ReadFamiliesTest, LoneSignatureClosesTheFamilyBeforeItAndStandsAlone)
{
    std::vector<PairSignature> pairs = {pairSig(100, 350, r[0], r[1]), pairSig(100, 350, r[2], r[3]),
                                        pairSig(100, 350, r[4], r[5])};
    // All three pairs have equal positions. The mark on the middle one ends the first family, and
    // the third pair may not join the lone one either, which gives three families with keys 0, 1
    // and 2.
    pairs[1].lone = 1;
    buildReadFamilies(pairs, {}, paired, single);
    ASSERT_EQ(paired.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(paired[size_t(i)].reads.size(), 1u);
        EXPECT_EQ(paired[size_t(i)].key, i);
    }
}

TEST_F(ReadFamiliesTest, PairsLackingOneEndBecomeSingleFamilies)
{
    struct Case {
        const char* label;
        // Left reads go to a family at left5, 100, and right reads to one at right5, 350. A single
        // pair lacking an end turns the whole family: slots (0,-1), (-1,3), (4,5) give reads 0 and
        // 4 at 100 and reads 3 and 5 at 350, so the whole pair is parted too.
        std::vector<std::pair<int, int>> slots; // read indexes, -1 for an empty slot
        // expected single families: (position, read indexes)
        std::vector<std::pair<int64_t, std::vector<int>>> families;
    } cases[] = {
        {"no left reads", {{-1, 1}, {-1, 3}}, {{350, {1, 3}}}},
        {"no right reads", {{0, -1}, {2, -1}}, {{100, {0, 2}}}},
        // Both kinds in one family: split, never an empty slot.
        {"both kinds", {{0, -1}, {-1, 3}}, {{100, {0}}, {350, {3}}}},
        {"both kinds and a whole pair", {{0, -1}, {-1, 3}, {4, 5}}, {{100, {0, 4}}, {350, {3, 5}}}},
    };
    for (const Case& c : cases) {
        paired.clear();
        single.clear();
        std::vector<PairSignature> pairs;
        int score = 1;
        for (auto [l, rr] : c.slots)
            pairs.push_back(pairSig(100, 350, l < 0 ? nullptr : r[l], rr < 0 ? nullptr : r[rr], score++));
        buildReadFamilies(pairs, {}, paired, single);
        EXPECT_TRUE(paired.empty()) << c.label;
        ASSERT_EQ(single.size(), c.families.size()) << c.label;
        for (size_t f = 0; f < single.size(); ++f) {
            EXPECT_EQ(single[f].position, c.families[f].first) << c.label;
            // Both halves keep the name of the pair signature they came from, so only position and
            // key tell them apart. Keys count from 0 with the left half first.
            EXPECT_EQ(single[f].barcode, "87ff5603") << c.label;
            EXPECT_EQ(single[f].key, int32_t(f)) << c.label;
            std::vector<Read*> want;
            for (int i : c.families[f].second) want.push_back(r[i]);
            EXPECT_EQ(single[f].reads, want) << c.label;
            EXPECT_EQ(single[f].scores.size(), want.size()) << c.label;
            for (Read* read : single[f].reads) EXPECT_NE(read, nullptr) << c.label;
        }
    }
}

TEST_F(ReadFamiliesTest, KeysCountOverPairedThenSingleFamilies)
{
    // Left ends 100 and 120 make two paired families with keys 0 and 1, so the single family
    // formed from the two reads at 200 continues with key 2.
    std::vector<PairSignature> pairs = {pairSig(100, 350, r[0], r[1]), pairSig(120, 350, r[2], r[3])};
    std::vector<ReadSignature> reads = {readSig(200, r[4], 3), readSig(200, r[5], 9)};
    buildReadFamilies(pairs, reads, paired, single);
    ASSERT_EQ(paired.size(), 2u);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(paired[0].key, 0);
    EXPECT_EQ(paired[1].key, 1);
    EXPECT_EQ(single[0].key, 2);
    EXPECT_EQ(single[0].position, 200);
    EXPECT_EQ(single[0].reads, (std::vector<Read*>{r[4], r[5]}));
    EXPECT_EQ(single[0].scores, (std::vector<int32_t>{3, 9}));
    EXPECT_EQ(single[0].barcode, familyName(reads[0]));
}

TEST_F(ReadFamiliesTest, ReadFamiliesSplitOnEveryKeyField)
{
    ReadSignature base = readSig(200, r[0]);
    // Returns a copy of base with another read and one key field altered, which must split the two
    // into separate families. Field 5 alters score, order and mateMapped together and must leave
    // one family.
    auto change = [&](int field) {
        ReadSignature s = base;
        s.read = r[1];
        switch (field) {
        case 0: s.library = 1; break;
        case 1: s.fivePrime = 201; break;
        case 2: s.reverse = 1; break;
        case 3: s.mapped = 1; break;
        case 4: s.strand = 0x40; break;
        case 5: s.score = 77; s.order = 3; s.mateMapped = 1; break; // not key fields
        }
        return s;
    };
    for (int field = 0; field < 6; ++field) {
        single.clear();
        buildReadFamilies({}, {base, change(field)}, paired, single);
        EXPECT_EQ(single.size(), field == 5 ? 1u : 2u) << field;
    }
}

TEST_F(ReadFamiliesTest, EmptyInputsGiveNoFamilies)
{
    // With no signature read there is no open family to close at the end, so not even an empty one
    // may appear.
    buildReadFamilies({}, {}, paired, single);
    EXPECT_TRUE(paired.empty());
    EXPECT_TRUE(single.empty());
}

} // namespace
