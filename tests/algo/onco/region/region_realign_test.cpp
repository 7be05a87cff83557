// Realignment of a somatic region's clips: which haplotype a clip goes to,
// the composed alignment per caller, and the clips kept as they came.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RegionFixtures.h"
#include "algo/onco/region/RegionRealign.h"
#include "readdata/reads/ReadClip.h"

namespace {

using onco::Caller;
using regiontest::OwnedHap;
using regiontest::OwnedRead;

// VUdizivodava2 gathers the haplotypes close to the best likelihood and takes the top score among
// them, the lowest index on a tie. ZIdizodivova ignores the scores and moves to a later haplotype
// only if it is better by more than 1e-4.
TEST(RegionRealign, Picks)
{
    struct Case {
        const char* name;
        Caller caller;
        std::vector<double> row;
        // One score per haplotype, in the order of the row.
        std::vector<int32_t> scores;
        size_t expected;
    };
    // The first two cases bracket what counts as near: a gap of 0.1 lets the score decide, a gap
    // of 0.3 does not. With scores 1, 0, 1 index 0 is taken although index 2 has the higher
    // likelihood.
    const std::vector<Case> cases = {
        {"a near second with a better score", Caller::VUdizivodava2, {-10.0, -10.1, -12}, {-2, 1, 0}, 1},
        {"no near second", Caller::VUdizivodava2, {-10.0, -10.3, -12}, {-2, 1, 0}, 0},
        {"ties within 1e-4 keep the first", Caller::VUdizivodava2, {-10.0, -9.99995}, {0, 0}, 0},
        {"equal scores keep the best", Caller::VUdizivodava2, {-10.1, -10.0, -10.05}, {1, 0, 1}, 0},
        {"the lowest index of the top score", Caller::VUdizivodava2, {-10.1, -10.0, -10.05}, {0, 0, 1}, 2},
        {"ZIdizodivova takes the first best", Caller::ZIdizodivova, {-10.0, -10.1, -12}, {-2, 1, 0}, 0},
        {"ZIdizodivova: a clear better later", Caller::ZIdizodivova, {-10.0, -9.0}, {0, 0}, 1},
        {"ZIdizodivova: within 1e-4", Caller::ZIdizodivova, {-10.0, -9.99995}, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onco::pickHaplotype(c.caller, c.row.data(), c.row.size(), c.scores), c.expected);
    }
}

TEST(RegionRealign, Scores)
{
    OwnedHap ref(std::string(10, 'A'), 0, "10M", true), indel(std::string(12, 'A'), 0, "4M2I6M", false);
    // No bases and no CIGAR operations: the score must come out as 0 rather than fail.
    OwnedHap empty("", 0, "", false);
    EXPECT_EQ(onco::haplotypeScores({&ref.hap, &indel.hap, &empty.hap}), (std::vector<int32_t>{1, -2, 0}));
}

// The window is 300 random bases from 2000 on, long enough for the reads to keep clear of both
// ends.
struct RealignFixture : ::testing::Test {
    const int32_t s = 2000;
    const std::string r = regiontest::randomBases(300, 17);

    // A read of the window's bases at offset from, cut to [5, 95).
    std::string composed(Caller caller, const OwnedHap& ref, const OwnedHap& hap, const std::string& bases,
                         int64_t& start)
    {
        // The read is placed at offset 50 with a plain M CIGAR whichever bases it holds, so the
        // expected alignments have to come from the haplotype and not from the read.
        OwnedRead read("r", s + 50, bases, (std::to_string(bases.size()) + "M").c_str());
        ReadClip clip;
        clip.read = &read.read;
        clip.qstart = 5;
        clip.qend = int32_t(bases.size()) - 5;
        Cigar cigar;
        // Starts as true so that the check below proves the call cleared it.
        bool fault = true;
        EXPECT_TRUE(onco::composeAlignment(caller, ref.hap, hap.hap, clip, start, cigar, fault));
        EXPECT_FALSE(fault);
        return cigar.toString();
    }
};

// The start is that of the first base kept: 2000 + 50 + 5 = 2055, the same for both callers
// whether or not the cut bases are written as 5H.
TEST_F(RealignFixture, HardClipsForVUdizivodava2Only)
{
    OwnedHap ref(r, s, "300M", true);
    int64_t start = 0;
    EXPECT_EQ(composed(Caller::VUdizivodava2, ref, ref, r.substr(50, 100), start), "5H90M5H");
    EXPECT_EQ(start, s + 55);
    EXPECT_EQ(composed(Caller::ZIdizodivova, ref, ref, r.substr(50, 100), start), "90M");
    EXPECT_EQ(start, s + 55);
}

TEST_F(RealignFixture, LeftAlignmentOfOneIndelOnly)
{
    // Two homopolymer runs, each losing its last base on the haplotype.
    std::string w = r;
    // The runs occupy 101 to 104 (A) and 141 to 144 (T). Fixed bases on either side stop a
    // deletion from sliding beyond its run.
    w.replace(100, 6, "CAAAAC");
    w.replace(140, 6, "GTTTTG");
    // Drops bases 104 and 144. The pieces are 104, 39 and 155 bases long, which are the M lengths
    // of the haplotype's CIGAR.
    const std::string h = w.substr(0, 104) + w.substr(105, 39) + w.substr(145);
    OwnedHap ref(w, s, "300M", true);
    OwnedHap two(h, s, "104M1D39M1D155M", false);
    int64_t start = 0;
    // Clip covers both deletions: VUdizivodava2 keeps them where they are.
    const std::string bases = h.substr(60, 120);
    // The clip starts at offset 65, so 39 bases lie before the first deletion, and 39 + 39 + 32 =
    // 110 is the clip's length. ZIdizodivova moves both deletions three bases left to the start of
    // their runs, which turns 39M into 36M and 32M into 35M.
    EXPECT_EQ(composed(Caller::VUdizivodava2, ref, two, bases, start), "5H39M1D39M1D32M5H");
    EXPECT_EQ(composed(Caller::ZIdizodivova, ref, two, bases, start), "36M1D39M1D35M");

    OwnedHap one(w.substr(0, 104) + w.substr(105), s, "104M1D195M", false);
    const std::string oneBases = one.bases.substr(60, 80);
    // With a single indel VUdizivodava2 does shift it left: 39 - 3 = 36, and 36 + 34 = 70 bases
    // remain covered.
    EXPECT_EQ(composed(Caller::VUdizivodava2, ref, one, oneBases, start), "5H36M1D34M5H");
}

TEST_F(RealignFixture, ClipsMovedToTheirHaplotype)
{
    OwnedHap ref(r, s, "300M", true);
    std::string alt = r;
    // Offset 120 lies inside the reads' 100 to 160, so read a carries the changed base and read b
    // the reference.
    alt[120] = alt[120] == 'A' ? 'C' : 'A';
    OwnedHap mut(alt, s, "300M", false);
    OwnedRead a("a", s + 100, alt.substr(100, 60), "60M"), b("b", s + 100, r.substr(100, 60), "60M");
    std::vector<ReadClip> clips(3);
    for (size_t i = 0; i < 3; ++i) {
        // Clips 0 and 2 share read a, which lets the test show that realigning one clip leaves the
        // other on its old read.
        clips[i].read = i == 1 ? &b.read : &a.read;
        clips[i].qstart = 0;
        clips[i].qend = 60;
        clips[i].rstart = uint32_t(s + 100);
        clips[i].rend = uint32_t(s + 160);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // By rows: clip 0 prefers haplotype 1, clip 1 the reference, and clip 2 is unscored.
    const std::vector<double> matrix{-5, -0.1, -0.1, -5, -nan, -nan};
    std::vector<std::unique_ptr<RealignedRead>> made;
    EXPECT_EQ(onco::realignClips(Caller::VUdizivodava2, ref.hap, {&ref.hap, &mut.hap}, matrix, clips, made), 0u);
    // Fatal because both entries are dereferenced next.
    ASSERT_TRUE(made[0] && made[1]);
    EXPECT_EQ(made[0]->haplotype, 1);
    EXPECT_EQ(made[1]->haplotype, 0);
    // The clip now points at a read owned by made, so made has to live as long as the clips are
    // used.
    EXPECT_EQ(clips[0].read, made[0].get());
    EXPECT_EQ(made[0]->cigarString(), "60M");
    EXPECT_EQ(made[0]->pos, s + 100);
    EXPECT_EQ(clips[0].qstart, 0);
    EXPECT_EQ(clips[0].qend, 60);
    EXPECT_EQ(made[2], nullptr) << "an unscored clip keeps its read";
    EXPECT_EQ(clips[2].read, &a.read);
}

TEST_F(RealignFixture, OddHaplotypeCigarsStillCoverTheClip)
{
    // Haplotype CIGARs that do not describe their bases plainly: the
    // composed alignment still covers exactly the clip's 60 bases, so the
    // clip is realigned and its record is valid.
    OwnedHap ref(r, s, "300M", true);
    struct Case {
        const char* cigar;
        // Offset on the haplotype of the clip's first base; the read starts 5 bases earlier
        // because composed cuts 5 from either end.
        int at;
        const char* expected;
    };
    // In the first case the clip takes bases 50 to 109, and the ten under S come out as an
    // insertion: 49 + 10 + 1 = 60. In the second, bases 95 to 99 still belong to the 100I, which
    // gives 5I and 55M. The H, N, zero-length and trailing D operations leave a plain 60M.
    const std::vector<Case> cases = {
        {"100M10S190M", 50, "5H49M10I1M5H"}, {"100I200M", 95, "5H5I55M5H"},    {"100M10H190M", 95, "5H60M5H"},
        {"300M5D", 200, "5H60M5H"},          {"100M2N198M", 95, "5H60M5H"},   {"0M300M", 50, "5H60M5H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        OwnedHap hap(r, s, c.cigar, false);
        int64_t start = 0;
        // 70 bases less 5 at either end make the 60 that the expected CIGARs add up to, not
        // counting the H.
        EXPECT_EQ(composed(Caller::VUdizivodava2, ref, hap, r.substr(size_t(c.at) - 5, 70), start), c.expected);
    }
}

} // namespace
