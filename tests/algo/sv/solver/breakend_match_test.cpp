// The pieces of breakend pairing: complement and orientation, the tandem
// repeat filter, CIGAR walks, mate notation, seed search and extension
// (the index against the all-pairs scan) and the order matches are
// accepted in.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/solver/BreakendMatch.h"
#include "base/coop/thread_coop.h"

using namespace svsolver;

namespace {

// Builds a breakend the way the solver sees one. The dot in the allele marks the open end: a
// trailing dot gives side 1, otherwise side 0. The allele must not be empty, since its last
// character is read. The CIGAR check sits in here so that a mistyped fixture fails by itself
// instead of as a puzzling solver result.
Breakend makeBreakend(const std::string& contig, uint32_t pos, const std::string& allele, const std::string& seq,
                      const std::string& cigar, int64_t support = 5)
{
    Breakend b;
    b.contig = contig;
    b.pos = pos;
    b.pos2 = pos + 1;
    b.allele = allele;
    b.side = allele.back() == '.' ? 1 : 0;
    b.hap = orientedHaplotype(allele, seq);
    b.cigar = cigar;
    b.support = support;
    EXPECT_TRUE(parseCigar(cigar, b.ops)) << cigar;
    return b;
}

// Takes raw generator values instead of a library distribution, because the standard fixes the
// output of mt19937 but not that of the distributions. The same seed therefore gives the same
// bases on every platform.
std::string randomBases(std::mt19937& rng, size_t n)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

// The two single breakends of a junction joining a[..at1] to b[at2..):
// side 1 at at1 of contig "A" with i1 inserted bases (b's first ones), side 0
// at at2 of contig "B" with i2 inserted bases (a's last ones).
std::pair<Breakend, Breakend> junction(const std::string& a, const std::string& b, uint32_t at1, uint32_t at2,
                                       int i1, int i2, const std::string& c1 = "A", const std::string& c2 = "B")
{
    // Starts at the first base of b past the junction, so ins1 is b[at2 .. at2 + i1).
    const std::string ins1 = b.substr(at2, size_t(i1));
    // Ends at a[at1] inclusive: for at1 = 149 and i2 = 25 it is a[125..149]. With i2 = 0 it is an
    // empty string.
    const std::string ins2 = a.substr(at1 + 1 - size_t(i2), size_t(i2));
    // The 100 matched bases end at at1, so at1 must be at least 99. An i1 of zero yields 100M0S,
    // which the parser has to accept.
    Breakend r = makeBreakend(c1, at1, a.substr(at1, 1) + ins1 + ".", a.substr(at1 - 99, 100),
                              "100M" + std::to_string(i1) + "S");
    // Mirror image of the side-1 breakend: the clip comes first and the matched bases start at
    // at2, so b needs 100 bases from there on.
    Breakend s = makeBreakend(c2, at2, "." + ins2 + b.substr(at2, 1), b.substr(at2, 100),
                              std::to_string(i2) + "S100M");
    return {r, s};
}

} // namespace

TEST(SvSolverBreakend, IupacComplementTable)
{
    // Lower-case codes come back in upper case, '=' maps to itself, and characters outside the
    // table such as '.' and 'X' become N.
    const std::pair<char, char> cases[] = {
        {'A', 'T'}, {'T', 'A'}, {'C', 'G'}, {'G', 'C'}, {'M', 'K'}, {'K', 'M'}, {'R', 'Y'}, {'Y', 'R'},
        {'V', 'B'}, {'B', 'V'}, {'H', 'D'}, {'D', 'H'}, {'S', 'S'}, {'W', 'W'}, {'N', 'N'}, {'=', '='},
        {'a', 'T'}, {'c', 'G'}, {'m', 'K'}, {'h', 'D'}, {'s', 'S'}, {'.', 'N'}, {'X', 'N'}, {'*', 'N'},
    };
    for (auto [in, out] : cases) EXPECT_EQ(iupacComplement(in), out) << in;
    EXPECT_EQ(reverseComplement("ACGTNMr"), "YKNACGT");
}

TEST(SvSolverBreakend, HaplotypeOrientedAwayFromTheBreakend)
{
    // Side 0: the inserted bases, then the BNDHAP sequence.
    EXPECT_EQ(orientedHaplotype(".GGCA", "ATTTT"), "GGCATTTT");
    // Side 1: the reverse complement of the sequence and the inserted bases.
    EXPECT_EQ(orientedHaplotype("TACG.", "CCCCT"), reverseComplement("CCCCTACG"));
    // The allele's reference base is also the last base of the sequence, so it must not be added
    // twice: T. inserts nothing and AACT alone is reversed to AGTT.
    EXPECT_EQ(orientedHaplotype("T.", "AACT"), "AGTT");
    EXPECT_EQ(orientedHaplotype(".T", "TTGA"), "TTGA");
}

// The rows pin down two limits: the run must cover 20 bases and the repeat unit may be at most 6
// long. A partial last copy counts as far as it agrees, so three copies of ACGTGC (18 bases)
// followed by AC reach 20, whereas followed by AG they stop at 19.
TEST(SvSolverBreakend, TandemRepeatFilter)
{
    // Appended to the rows so that the run ends where the row says and the haplotype is long
    // enough for the longer periods to be tried.
    const std::string tail = "GATCCAGTTGACCATGAGTC";
    const struct {
        std::string hap;
        bool repeat;
    } cases[] = {
        {std::string(19, 'A') + "C" + tail, false}, // period 1, 19 bases
        {std::string(20, 'A') + "C" + tail, true},  // period 1, 20 bases
        {"ACGTGC" "ACGTGC" "ACGTGC" "TT" + tail, false}, // period 6, three copies: 18 bases
        {"ACGTGC" "ACGTGC" "ACGTGC" "AC" + tail, true},  // and a partial copy that agrees
        {"ACGTGC" "ACGTGC" "ACGTGC" "AG" + tail, false}, // a partial copy that does not
        {"ACG" "ACG" "ACG" "ACG" "ACG" "ACG" "AC" + tail, true}, // period 3 up to 20 bases
        {"ACGTGCA" "ACGTGCA" "ACGTGCA" + tail, false},  // period 7 is not looked at
        {"AC" "AC" "AC" "AC" "AC" "AC" "AC" "AC" "AC" "AG" + tail, false}, // 18 bases of period 2
        {tail + tail, false},
    };
    for (const auto& c : cases) EXPECT_EQ(startsWithTandemRepeat(c.hap, Params()), c.repeat) << c.hap;
    // A short haplotype: only periods up to a third of it count.
    EXPECT_FALSE(startsWithTandemRepeat("AAAAA", Params()));
}

TEST(SvSolverBreakend, CigarParsing)
{
    // An empty string is a valid CIGAR without operations. An operation needs a length in front of
    // it and a known letter directly after the digits, so a missing number, a missing letter, an
    // unknown letter and a space are each refused.
    const struct {
        const char* text;
        bool ok;
        size_t ops;
    } cases[] = {
        {"70S102M", true, 2}, {"10S5M3D20M1I4=2X", true, 7}, {"", true, 0},
        {"70S102", false, 0}, {"S102M", false, 0},           {"70S102Q", false, 0}, {"7 S", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<CigarOp> ops;
        EXPECT_EQ(parseCigar(c.text, ops), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ops.size(), c.ops) << c.text;
        }
    }
}

TEST(SvSolverBreakend, ReferenceOffsetThroughTheCigar)
{
    // The junction is counted in haplotype bases from the inner end of the clip. On the left
    // breakend 7 means 5M and two more bases beyond the deletion, so the offset is 7 + 3 = 10,
    // while exactly 5 does not cross the deletion yet. Inside the clip the offset is 0. There are
    // 25 aligned bases, so 26 fails. The right one is walked from its end and gives negative
    // offsets.
    Breakend left = makeBreakend("A", 10, ".GGCA", "A", "10S5M3D20M");
    Breakend right = makeBreakend("A", 10, "TACG.", "A", "20M3D5M10S");
    const struct {
        const Breakend* b;
        int32_t junction;
        bool ok;
        int32_t offset;
    } cases[] = {
        {&left, 0, true, 0},   {&left, -3, true, 0},  {&left, 3, true, 3},   {&left, 5, true, 5},
        {&left, 7, true, 10},  {&left, 25, true, 28}, {&left, 26, false, 0}, {&right, 3, true, -3},
        {&right, 7, true, -10}, {&right, -1, true, 0}, {&right, 26, false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 99, so a call that reports success without setting the offset is noticed.
        int32_t offset = 99;
        EXPECT_EQ(referenceOffset(*c.b, c.junction, offset), c.ok) << c.b->side << " " << c.junction;
        if (c.ok) {
            EXPECT_EQ(offset, c.offset) << c.b->side << " " << c.junction;
        }
    }
}

TEST(SvSolverBreakend, MateNotationRulesAndBrackets)
{
    // Positions are 0-based and the notation is 1-based, so s0 at 99 with an offset of 4 prints as
    // B:104. A side-1 record puts its bases before the [ brackets and reverse-complements them:
    // for junction -2 the three characters ACG turn into CGT. A side-0 record puts them after the
    // ] brackets unchanged.
    Breakend r1 = makeBreakend("A", 49, "TACG.", "CCCCT", "4M3S");
    Breakend s0 = makeBreakend("B", 99, ".GGCA", "ATTTT", "3S5M");
    const struct {
        const Breakend* r;
        const Breakend* s;
        int32_t junction;
        int32_t sOffset;
        bool ok;
        const char* text;
    } cases[] = {
        // j >= 0: the character before the allele's last.
        {&r1, &s0, 0, 0, true, "C[B:100["},
        {&r1, &s0, 3, 4, true, "C[B:104["},
        {&s0, &r1, 0, 0, true, "]A:50]C"},
        {&s0, &r1, 2, -2, true, "]A:48]C"},
        // j < 0 within r's allele: 1 - j characters ending before its last.
        {&r1, &s0, -2, 0, true, "CGT[B:100["},
        {&s0, &r1, -1, 0, true, "]A:50]GC"},
        // beyond it: complemented characters of s's allele, then r's allele.
        {&r1, &s0, -5, 0, true, "CGTAGG[B:100["},
        {&s0, &r1, -4, 0, true, "]A:50]G.GGC"},
        // the junction bases would start before s's allele.
        {&r1, &s0, -8, 0, false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(mateNotation(*c.r, *c.s, c.junction, c.sOffset, out), c.ok) << c.junction;
        if (c.ok) {
            EXPECT_EQ(out, c.text) << c.r->allele << " j=" << c.junction;
        }
    }
}

TEST(SvSolverBreakend, SolvesAJunctionWithItsOverlap)
{
    std::mt19937 rng(7);
    const std::string a = randomBases(rng, 300), b = randomBases(rng, 300);
    // Both clips count towards the overlap. A zero leaves the whole overlap to the other side, and
    // for 10 and 12 neither clip reaches 20 bases while their sum of 22 does.
    for (auto [i1, i2] : {std::pair{30, 25}, std::pair{0, 40}, std::pair{45, 0}, std::pair{10, 12}}) {
        auto [r, s] = junction(a, b, 149, 150, i1, i2);
        std::vector<Breakend> map{r, s};
        SolveCounts counts;
        std::vector<Adjacency> matches = solve(map, Params(), nullptr, true, counts);
        if (i1 + i2 < 20) {
            EXPECT_TRUE(matches.empty()) << i1 << "," << i2;
            continue;
        }
        ASSERT_EQ(matches.size(), 1u) << i1 << "," << i2;
        // One haplotype holds a[50..149] plus the first i1 bases of b, the other the last i2 bases
        // of a plus b[150..249]. For 30 and 25 they share a[125..149] and b[150..179], which is 55
        // bases.
        EXPECT_EQ(matches[0].overlap, i1 + i2);
        // The fixture cuts both breakends exactly at the junction and has no homology built in, so
        // nothing is left to shift on either side.
        EXPECT_EQ(matches[0].junction, 0);
        EXPECT_EQ(matches[0].offset1, 0);
        EXPECT_EQ(matches[0].offset2, 0);
        EXPECT_EQ(matches[0].b1, 0u);
        EXPECT_EQ(matches[0].b2, 1u);
    }
}

TEST(SvSolverBreakend, AHitThatOnlyRejoinsTheReferenceIsNoMatch)
{
    // The haplotypes are built once and only contig and position change below, so the sequence
    // overlap is the same in each call and the verdict depends on the coordinates alone.
    std::mt19937 rng(11);
    const std::string a = randomBases(rng, 400);
    // Both sides of one reference position: the clips are the reference itself.
    auto [r, s] = junction(a, a, 199, 200, 30, 25, "A", "A");
    std::vector<Breakend> map{r, s};
    SolveCounts counts;
    EXPECT_TRUE(solve(map, Params(), nullptr, true, counts).empty());
    // The scan must turn the hit down as well, or the two searches would disagree on reference
    // neighbours.
    EXPECT_TRUE(solve(map, Params(), nullptr, false, counts).empty());
    // The same sequences on two contigs are a junction.
    map[1].contig = "B";
    EXPECT_EQ(solve(map, Params(), nullptr, true, counts).size(), 1u);
    // One base further along they are not the reference's own neighbours.
    map[1].contig = "A";
    // Side 1 stays at 199. Its neighbour in the reference is 200, so 201 means that a base is
    // skipped and the pair is a real junction.
    map[1].pos = 201;
    EXPECT_EQ(solve(map, Params(), nullptr, true, counts).size(), 1u);
}

namespace {

// Random breakends, a share of them in overlapping pairs, some haplotypes
// holding repeats of one another's seeds.
std::vector<Breakend> randomMap(uint32_t seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<Breakend> map;
    // At 24 bases the motif is longer than most minimum matches used below, so haplotypes carrying
    // it share seeds without being true partners.
    const std::string motif = randomBases(rng, 24);
    for (size_t i = 0; map.size() < n; ++i) {
        const std::string a = randomBases(rng, 300), b = randomBases(rng, 300);
        const int i1 = int(rng() % 60), i2 = int(rng() % 60);
        auto [r, s] = junction(a, b, 149, 150, i1, i2, 'c' + std::to_string(rng() % 3), 'c' + std::to_string(rng() % 3));
        // Overwrites the position the junction was built at, which scatters partners over the map
        // so that neighbours in it are mostly unrelated.
        r.pos = uint32_t(rng() % 100000);
        s.pos = uint32_t(rng() % 100000);
        // The motif replaces as many bases as it has, so the length stays the same. It ends at
        // base 63 at the latest, well inside a haplotype of at least 100 bases.
        if (rng() % 4 == 0) r.hap.replace(size_t(rng() % 40), motif.size(), motif);
        if (rng() % 4 == 0) s.hap.replace(size_t(rng() % 40), motif.size(), motif);
        map.push_back(r);
        // One partner in five is left out, so the map also holds breakends without a true mate. As
        // two can be added per round, the map may end up with n + 1 entries.
        if (rng() % 5 != 0) map.push_back(s);
    }
    // The map is put into breakendLess order before solving. The stable sort keeps ties in the
    // order they were generated.
    std::stable_sort(map.begin(), map.end(), breakendLess);
    return map;
}

// Compares the hit position along with the coordinates, so two searches that reach the same pair
// from different seeds do not count as equal.
bool same(const Adjacency& x, const Adjacency& y)
{
    return x.overlap == y.overlap && x.junction == y.junction && x.offset1 == y.offset1 && x.offset2 == y.offset2 &&
           x.b1 == y.b1 && x.b2 == y.b2 && x.hit == y.hit;
}

// Threads that keep serving the pool for as long as the object lives. Both members are initialised
// before the constructor body starts the first thread, which reads them through this.
struct Workers {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit Workers(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.add_thread([this] {
                while (running.load()) pool.run(5);
            });
    }
    ~Workers()
    {
        // The flag has to drop before the join, since the threads leave their loop only when they
        // see it false and the join would otherwise never return.
        running = false;
        pool.join();
    }
};

} // namespace

TEST(SvSolverBreakend, IndexedSearchEqualsTheAllPairsScan)
{
    Workers workers(3);
    // The limits vary along with the map: a short minimum match that lets in more chance hits, a
    // long one with wide limits, and zero for both the insertion and the overlap limit.
    const struct {
        uint32_t seed;
        size_t n;
        int64_t minMatch, maxInsertion, maxOverlap;
    } cases[] = {
        {1, 50, 20, 30, 50}, {2, 350, 20, 30, 50}, {3, 250, 12, 10, 20}, {4, 250, 35, 60, 80}, {5, 120, 20, 0, 0},
    };
    for (const auto& c : cases) {
        const std::vector<Breakend> map = randomMap(c.seed, c.n);
        Params p;
        p.minMatch = c.minMatch;
        p.maxInsertion = c.maxInsertion;
        p.maxOverlap = c.maxOverlap;
        SolveCounts scanCounts, indexCounts, poolCounts;
        // The scan without the index is the reference result. The other two runs get the same map
        // and parameters and differ only in using the index and the pool.
        const std::vector<Adjacency> scan = solve(map, p, nullptr, false, scanCounts);
        const std::vector<Adjacency> indexed = solve(map, p, nullptr, true, indexCounts);
        const std::vector<Adjacency> pooled = solve(map, p, &workers.pool, true, poolCounts);
        // Two empty lists would agree without proving anything, so each map has to give some
        // matches.
        EXPECT_GT(scan.size(), 0u) << c.seed;
        ASSERT_EQ(scan.size(), indexed.size()) << c.seed;
        ASSERT_EQ(scan.size(), pooled.size()) << c.seed;
        // Compared position by position, so the order of the matches must not depend on which
        // thread finishes first.
        for (size_t i = 0; i < scan.size(); ++i) {
            EXPECT_TRUE(same(scan[i], indexed[i])) << c.seed << " match " << i;
            EXPECT_TRUE(same(scan[i], pooled[i])) << c.seed << " match " << i;
        }
        EXPECT_EQ(scanCounts.walkDrops, indexCounts.walkDrops);
    }
}

TEST(SvSolverBreakend, ASeedLongerThanTheHaplotypeIsAnError)
{
    // The haplotype is the inserted ACG plus the sequence ACG, six bases in total, too short to
    // take a seed from. The solver has to throw instead of reading past its end.
    std::vector<Breakend> map{makeBreakend("A", 5, ".ACGT", "ACG", "3S3M")};
    SolveCounts counts;
    EXPECT_THROW(solve(map, Params(), nullptr, true, counts), std::exception);
}

TEST(SvSolverBreakend, LargestOverlapFirstThenMapOrderFirstComeFirstAccepted)
{
    std::vector<Breakend> map(4);
    for (uint32_t i = 0; i < 4; ++i) {
        map[i].contig = "A";
        map[i].pos = 100 * i;
        map[i].side = int(i % 2);
        map[i].support = 3 + i;
    }
    // The values are overlap, junction, offset1, offset2, b1, b2 and hit. They are listed out of
    // order on purpose, and two of them join the same pair with different junctions.
    std::vector<Adjacency> matches = {
        {30, 0, 0, 0, 1, 2, 5}, {40, 2, 1, -1, 0, 1, 9}, {40, 0, 0, 0, 0, 1, 3},
        {40, 0, 0, 0, 0, 3, 1}, {25, 0, 0, 0, 2, 3, 0},
    };
    testing::internal::CaptureStderr();
    // Matches are taken greedily: (0,1) comes first and uses up both ends, so the second (0,1),
    // (0,3) and (1,2) find an end taken. (2,3) is still accepted, although it has the smallest
    // overlap. The dump lists the refused ones too.
    applyMatches(map, matches, true);
    const std::string dump = testing::internal::GetCapturedStderr();
    // Order: 40 (0,1) j=0, 40 (0,1) j=2, 40 (0,3), 30 (1,2), 25 (2,3).
    EXPECT_EQ(dump, "40\t0\tA:1:L\t3\tA:101:R\t4\n"
                    "40\t2\tA:1:L\t3\tA:101:R\t4\n"
                    "40\t0\tA:1:L\t3\tA:301:R\t6\n"
                    "30\t0\tA:101:R\t4\tA:201:L\t5\n"
                    "25\t0\tA:201:L\t5\tA:301:R\t6\n");
    ASSERT_NE(map[0].match, nullptr);
    // Both mates point to the same match object. The junction of 0 checked next tells which of the
    // two (0,1) candidates won.
    EXPECT_EQ(map[0].match, map[1].match);
    EXPECT_EQ(map[0].match->junction, 0);
    EXPECT_EQ(map[2].match, map[3].match);
    EXPECT_EQ(map[2].match->overlap, 25);

    // Nothing to print without matches.
    std::vector<Adjacency> none;
    testing::internal::CaptureStderr();
    applyMatches(map, none, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SvSolverBreakend, InfoOfAMatedRecord)
{
    // Old CIPOS and BNDOVL entries are dropped before the new ones are appended, and the rest
    // keeps its order. Keys are compared whole, so CIPOSX stays. A lone "." is replaced, and no
    // stray semicolon is left when nothing else remains.
    const struct {
        const char* info;
        const char* added;
        const char* out;
    } cases[] = {
        {"DP=3;BNDHAP=AC|2M", "BNDOVL=40", "DP=3;BNDHAP=AC|2M;BNDOVL=40"},
        {".", "CIPOS=-3,0;BNDOVL=40,0", "CIPOS=-3,0;BNDOVL=40,0"},
        {"CIPOS=-9,9;DP=3;BNDOVL=7", "BNDOVL=40", "DP=3;BNDOVL=40"},
        {"CIPOS=1,2", "BNDOVL=40", "BNDOVL=40"},
        {"CIPOSX=1;DB", "BNDOVL=0", "CIPOSX=1;DB;BNDOVL=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceSolverInfo(c.info, c.added), c.out) << c.info;
}
