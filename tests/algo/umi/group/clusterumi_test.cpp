// Grouping a window's reads into families by coordinates and by lengths and
// mismatches, and the edit distance. Expected labels come from Python's
// zlib.crc32 over the packed little-endian fields, digits lowest nibble first.
#include <gtest/gtest.h>

#include <limits>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/group/ClusterUmi.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace umitest;

namespace {

// Groups reads into families and checks their labels, spans, keys and order. The tests build reads
// in a ReadSet, run a clusterer over its list and look at the paired and single families collected
// in Grouped. Families hold pointers to the reads, so the set has to outlive them. Clustering by
// coordinates also reorders the list it is given, which two of the tests rely on. The two limits
// here are the values that a family's span or position keeps when no coordinate was set.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A forward first mate at pos1 and a reverse second mate ending at pos2 + 10
// (10-base reads), unless flags say otherwise.
void addPair(ReadSet& set, const std::string& name, int32_t pos1, int32_t pos2, int flag1 = 0x40,
             int flag2 = 0x80 | 0x10, const std::string& bases2 = "")
{
    ReadSpec a;
    a.name = name;
    a.pos = pos1;
    // The paired bit 0x1 is added here, so callers pass just the mate bit (0x40 or 0x80) and the
    // strand bit 0x10.
    a.flag = 0x1 | flag1;
    ReadSpec b;
    b.name = name;
    b.pos = pos2;
    b.flag = 0x1 | flag2;
    b.bases = bases2;
    set.add(a);
    set.add(b);
}

// Both outputs of one run: families of pairs, and families of reads without a mate.
struct Grouped {
    std::vector<PairedReadCluster> paired;
    std::vector<SingleReadCluster> single;
};

// The set is not const because its list is sorted in place; a second call on the same set starts
// from that order.
Grouped byCoord(ReadSet& set, const UMIParam& p)
{
    Grouped g;
    ClusterUmiReadsByCoord c(&p);
    c.cluster(set.list, g.paired, g.single);
    return g;
}

// Drops the families, since its caller looks only at the order left in the vector.
void byCoordOf(std::vector<Read*>& reads, const UMIParam& p)
{
    Grouped g;
    ClusterUmiReadsByCoord c(&p);
    c.cluster(reads, g.paired, g.single);
}

TEST(ClusterByCoord, StrandMarkerSplitsFamilies)
{
    UMIParam p;
    p.duplex = 0;
    ReadSet set;
    addPair(set, "a", 100, 300);                         // forward read is the first mate: marker 0x40
    // The coordinates are those of pair a. What differs is which mate is the forward one, and that
    // alone must give a second family and another label.
    addPair(set, "b", 100, 300, 0x80, 0x40 | 0x10);      // forward read is the second mate: marker 0
    const Grouped g = byCoord(set, p);
    ASSERT_EQ(g.paired.size(), 2u);
    EXPECT_EQ(g.paired[0].barcode, "1e006525");
    EXPECT_EQ(g.paired[1].barcode, "1714a842");
    EXPECT_EQ(g.paired[0].spanStart, 100);
    // The reverse mate starts at 300 and covers 10 bases, so the end is one past its last base, at
    // 309.
    EXPECT_EQ(g.paired[0].spanEnd, 310);
}

TEST(ClusterByCoord, ToleranceAndEditDistanceCases)
{
    struct Case {
        const char* what;
        int32_t tol;
        int32_t editTol;
        std::vector<int32_t> firstPositions;
        std::vector<std::string> secondBases;
        size_t families;
    };
    const std::string same(10, 'A');
    const std::string oneOff = "AAAAACAAAA";
    // The tolerance applies between neighbours, not across the family: 100, 103 and 106 chain
    // within 3 although the ends are 6 apart, while within 2 each stands alone. An edit tolerance
    // of -1 switches the sequence test off, whereas 0 demands equal bases.
    const Case cases[] = {
        {"chain within 3", 3, -1, {100, 103, 106}, {same, same, same}, 1},
        {"chain within 2", 2, -1, {100, 103, 106}, {same, same, same}, 3},
        {"edit tolerance 0", 0, 0, {100, 100}, {same, oneOff}, 2},
        {"edit tolerance 1", 0, 1, {100, 100}, {same, oneOff}, 1},
        {"no edit test", 0, -1, {100, 100}, {same, oneOff}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UMIParam p;
        p.coord_cmp_tol = c.tol;
        p.edit_dist_tol = c.editTol;
        ReadSet set;
        for (size_t i = 0; i < c.firstPositions.size(); ++i)
            addPair(set, 'p' + std::to_string(i), c.firstPositions[i], 300, 0x40, 0x80 | 0x10, c.secondBases[i]);
        const Grouped g = byCoord(set, p);
        EXPECT_EQ(g.paired.size(), c.families);
        // Counted over the families, so a pair that was lost or stored twice shows up whatever the
        // number of families.
        size_t members = 0;
        for (const auto& f : g.paired) members += f.reads.size();
        EXPECT_EQ(members, c.firstPositions.size());
        if (c.families == 1) {
            // A merged family spans from its smallest first position, here the first one listed.
            EXPECT_EQ(g.paired[0].spanStart, c.firstPositions.front());
            EXPECT_EQ(g.paired[0].spanEnd, 310);
        }
    }
}

TEST(ClusterByCoord, UnmappedFirstPairIsStoredMappedFirst)
{
    UMIParam p;
    ReadSet set;
    ReadSpec a;
    a.name = "u";
    a.flag = 0x1 | 0x40 | 0x4;
    // The unmapped mate has the smaller position and the first-mate flag, so neither of these can
    // be what puts the mapped read first.
    a.pos = 90;
    a.cigar = "";
    a.bases = "ACGTACGTAC";
    ReadSpec b;
    b.name = "u";
    b.flag = 0x1 | 0x80;
    b.pos = 200;
    BAMRead* unmapped = set.add(a);
    BAMRead* mapped = set.add(b);
    const Grouped g = byCoord(set, p);
    ASSERT_EQ(g.paired.size(), 1u);
    EXPECT_EQ(g.paired[0].reads[0].first, mapped);
    EXPECT_EQ(g.paired[0].reads[0].second, unmapped);
    // One mapped mate gives no span, so the start keeps its initial limit.
    EXPECT_EQ(g.paired[0].spanStart, kMin);
}

TEST(ClusterByCoord, ReverseForwardFamilyKeepsTheSentinels)
{
    UMIParam p;
    ReadSet set;
    addPair(set, "rf", 100, 200, 0x40 | 0x10, 0x80); // reverse mate ends at 109, forward starts at 200
    const Grouped g = byCoord(set, p);
    ASSERT_EQ(g.paired.size(), 1u);
    // The mates point away from each other, so there is no forward start followed by a reverse end
    // to take a span from.
    EXPECT_EQ(g.paired[0].spanStart, kMin);
    EXPECT_EQ(g.paired[0].spanEnd, kMax);
}

TEST(ClusterByCoord, KeysAndSingleLabels)
{
    UMIParam p;
    {
        ReadSet set;
        for (int32_t pos : {0, 50, 100}) {
            ReadSpec s;
            s.name = 's' + std::to_string(pos);
            s.pos = pos;
            set.add(s);
        }
        const Grouped g = byCoord(set, p);
        ASSERT_EQ(g.single.size(), 3u);
        EXPECT_TRUE(g.paired.empty());
        // With no pairs the keys of single families start at 1, but after two pairs with keys 0
        // and 1 the next block expects 2. A key is therefore not an index into its vector.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(g.single[size_t(i)].key, i + 1);
        EXPECT_EQ(g.single[0].barcode, "6786a83e");
        EXPECT_EQ(g.single[0].position, kMin);
    }
    {
        ReadSet set;
        addPair(set, "a", 100, 300);
        addPair(set, "b", 150, 300);
        ReadSpec s;
        s.name = "lone";
        // A reverse read has its 5' end at its last base: 91 + 10 - 1 = 100.
        s.pos = 91;
        s.cigar = "10M";
        s.flag = 0x10;
        set.add(s);
        const Grouped g = byCoord(set, p);
        ASSERT_EQ(g.paired.size(), 2u);
        ASSERT_EQ(g.single.size(), 1u);
        EXPECT_EQ(g.paired[0].key, 0);
        EXPECT_EQ(g.paired[1].key, 1);
        EXPECT_EQ(g.single[0].key, 2);
        EXPECT_EQ(g.single[0].barcode, "b7414f96"); // reverse read, 5' position 100
    }
}

TEST(ClusterByCoord, OutputDoesNotDependOnInputOrder)
{
    UMIParam p;
    p.coord_cmp_tol = 1;
    // Lists the member names in stored order, so the order within a family is compared as well as
    // the grouping.
    auto describe = [](const Grouped& g) {
        std::string out;
        for (const auto& f : g.paired) {
            out += f.barcode + ":";
            for (const auto& [a, b] : f.reads) out += std::string(a->qname) + ",";
            out += ";";
        }
        return out;
    };
    // Pairs close together, and some far away too (the sorts take another
    // path when the positions span much more than the reads).
    for (bool far : {false, true}) {
        ReadSet set;
        // First positions cycle through 100, 101 and 102 and second ones rise by 1, so neighbours
        // lie within the tolerance of 1.
        for (int i = 0; i < 6; ++i) addPair(set, 'q' + std::to_string(i), 100 + (i % 3), 300 + i);
        if (far)
            for (int i = 0; i < 4; ++i) addPair(set, 'f' + std::to_string(3 - i), 1000000 + (i % 2), 1000300);
        const std::string first = describe(byCoord(set, p));
        // The first run has already sorted the list, so this hands the second run the exact
        // opposite of sorted order.
        std::reverse(set.list.begin(), set.list.end());
        EXPECT_EQ(describe(byCoord(set, p)), first) << (far ? "far pairs too" : "close pairs");
        if (far) {
            // By 5' position, then name; all four within the tolerance.
            EXPECT_NE(first.find(":f1,f3,f0,f2,;"), std::string::npos) << first;
        }
    }
}

TEST(ClusterByCoord, ReadsAreLeftInRecordOrder)
{
    // Ties of contig, position and strand go by the full record (name
    // first); records that are equal keep their input order.
    struct Case {
        const char* name;
        int32_t tid;
        int32_t pos;
        int flag;
    };
    // Sorted, this becomes c at 50 (5), the forward reads at 100 by name and then flag (2, 6, 7,
    // 0), the reverse a (1), contig 1 (4) and last the unplaced u (3). Entries 2 and 6 are equal
    // in every field.
    const std::vector<Case> input = {
        {"b", 0, 100, 0}, {"a", 0, 100, 0x10}, {"a", 0, 100, 0}, {"u", -1, -1, 0x4},
        {"z", 1, 10, 0},  {"c", 0, 50, 0},     {"a", 0, 100, 0}, {"a", 0, 100, 0x200},
    };
    UMIParam p;
    // All of them (keys far apart), and the reads of one contig only
    // (keys close together).
    const std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>> sets = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, {5, 2, 6, 7, 0, 1, 4, 3}},
        {{0, 1, 2, 5, 6, 7}, {5, 2, 6, 7, 0, 1}},
    };
    for (const auto& [chosen, expected] : sets)
        for (bool reversed : {false, true}) {
            ReadSet set;
            std::vector<size_t> inputIndex;
            for (size_t i : chosen) {
                const Case& c = input[i];
                ReadSpec s;
                s.name = c.name;
                s.tid = c.tid;
                s.pos = c.pos;
                s.flag = c.flag;
                if (c.tid < 0) s.cigar = "";
                set.add(s);
                // The second set skips entries, so a place in set.list has to be mapped back to
                // its index in input.
                inputIndex.push_back(i);
            }
            // Sorts a copy, so that set.list keeps the order of adding and can be used to look the
            // pointers up.
            std::vector<Read*> order = set.list;
            if (reversed) std::reverse(order.begin(), order.end());
            byCoordOf(order, p);
            std::vector<size_t> got;
            for (Read* r : order)
                got.push_back(inputIndex[size_t(std::find(set.list.begin(), set.list.end(), r) - set.list.begin())]);
            std::vector<size_t> want = expected;
            // Equal records keep their input order, which reversing swaps.
            if (reversed) std::swap(want[1], want[2]);
            EXPECT_EQ(got, want) << chosen.size() << " reads, " << (reversed ? "reversed" : "input order");
        }
}

TEST(ClusterSimple, FamiliesByLengthAndMismatches)
{
    UMIParam p;
    p.simpleMismatchLimit = 1;
    ReadSet set;
    // r1 and r4 differ in two bases, over the limit of 1, but r2 is one away from each and links
    // them. r5 comes last here yet its family is first, because shorter reads are grouped first.
    const std::pair<const char*, const char*> reads[] = {
        {"r1", "AAAAAAAAAA"}, {"r2", "AAAAAAAAAC"}, {"r3", "CCCCCCCCCC"}, {"r4", "AAAAAAAACC"}, {"r5", "ACGT"}};
    for (const auto& [name, bases] : reads) {
        ReadSpec s;
        s.name = name;
        s.bases = bases;
        s.cigar = std::to_string(std::string(bases).size()) + "M";
        set.add(s);
    }
    Grouped g;
    ClusterUmiReadsSimple c(&p);
    c.cluster(set.list, g.paired, g.single);
    ASSERT_EQ(g.single.size(), 3u); // length 4: r5; length 10: r1 r2 r4 (chained), r3
    EXPECT_EQ(g.single[0].reads.size(), 1u);
    EXPECT_EQ(g.single[1].reads.size(), 3u);
    EXPECT_EQ(g.single[2].reads.size(), 1u);
    // Keys count from 0 here, unlike the single families made by coordinates alone.
    EXPECT_EQ(g.single[0].key, 0);
    EXPECT_EQ(g.single[2].key, 2);
}

TEST(EditDistance, Cases)
{
    struct Case {
        const char* a;
        const char* b;
        int transpositions;
        uint64_t expected;
    };
    // Swapping the C and G of ACGT costs two substitutions, or one step when transpositions are
    // counted.
    const Case cases[] = {
        {"ACGT", "AGCT", 0, 2}, {"ACGT", "AGCT", 1, 1}, {"", "ACG", 0, 3},   {"ACG", "", 0, 3},
        {"ACGT", "ACGT", 0, 0}, {"ACGT", "ACG", 0, 1},  {"kitten", "sitting", 0, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(editDistance(c.a, c.b, strlen(c.a), strlen(c.b), c.transpositions), c.expected)
            << c.a << " " << c.b << " " << c.transpositions;
    // A long pair after short ones reuses the grown buffer correctly.
    const std::string x(300, 'A'), y = std::string(150, 'A') + std::string(150, 'C');
    // The first 150 bases agree and the other 150 are all A against C, so each costs one
    // substitution.
    EXPECT_EQ(editDistance(x.data(), y.data(), x.size(), y.size(), 0), 150u);
    EXPECT_EQ(hammingDistance("ACGT", "ACGA", 4), 1);
    // With a length of 0 no base is compared, however different the strings are.
    EXPECT_EQ(hammingDistance("ACGT", "TTTT", 0), 0);
}

} // namespace
