// Realignment of junction sequences: the same-junction test and its index,
// the breakpoint reads, the reading of the mapper's SAM class by class, the
// calls from hits, and the whole step with a fake mapper (a script that
// records its arguments and writes canned SAM).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SvDetectFixtures.h"
#include "TestUtil.h"
#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/detect/Realignment.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

using namespace sv;

// Builds one mapped read as an 11-field SAM line. The CIGAR, sequence and qualities are fixed at
// 10 bases whatever the query's real length, so positions the tests expect can depend only on
// name, flag, contig and position. Flag 0 is forward, 16 reverse and 4 unmapped, as in the SAM
// format.
std::string sam(const std::string& qname, int flag, const std::string& rname, int pos, int mapq = 60)
{
    return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
           std::to_string(mapq) + "\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
}

// A text sink over a temporary file, read back as a string.
struct SinkFile {
    // Members are initialised in declaration order, path, file, sink, so file has to stay declared
    // above sink, which is built from it.
    explicit SinkFile(const std::string& path) : path(path), file(std::fopen(path.c_str(), "w")), sink(file, path) {}
    ~SinkFile()
    {
        // fopen may have returned null, and fclose on a null stream is undefined.
        if (file) std::fclose(file);
    }
    std::string text()
    {
        // The stream is still open at this point, so text left in the buffers would not be seen by
        // readFile, which opens the file a second time.
        sink.flush();
        return testutil::readFile(path);
    }
    std::string path;
    FILE* file;
    TextSink sink;
};

// ---- same junction ------------------------------------------------------------

TEST(SameJunction, ShiftsAndMismatches)
{
    // 80 bases hold all three 60-base windows used below: the last starts at 13 and ends at 73.
    const std::string g = svtest::randomBases(80, 7);
    struct Case {
        // A MemberEntry is a sequence plus the offset of the junction inside it.
        MemberEntry x, y;
        bool same;
        const char* what;
    };
    // The changed base is the one at the junction offset. Taking C for an A and A for anything
    // else guarantees a real mismatch whatever the random text holds.
    std::string mutated = g.substr(10, 60);
    mutated[30] = mutated[30] == 'A' ? 'C' : 'A';
    // The shifted rows name the same genome position: 10 + 30, 13 + 27 and 7 + 33 are all 40. The
    // last row shows that equal text is enough even when the offsets (30 and 25) disagree, and the
    // "limit 0" row that an offset of 0 matches nothing, not even an identical entry.
    const Case cases[] = {
        {{g.substr(10, 60), 30}, {g.substr(10, 60), 30}, true, "identical"},
        {{g.substr(10, 60), 30}, {g.substr(13, 60), 27}, true, "shifted by 3"},
        {{g.substr(10, 60), 30}, {g.substr(7, 60), 33}, true, "shifted by -3"},
        {{g.substr(10, 60), 30}, {mutated, 30}, false, "one mismatch at every shift"},
        {{g.substr(10, 60), 0}, {g.substr(10, 60), 0}, false, "limit 0"},
        {{g.substr(10, 60), 30}, {g.substr(10, 60), 25}, true, "junction off by 5, text equal"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameJunction(c.x, c.y), c.same) << c.what;
        // With a single entry in the list, the index has to give the same answer as the direct
        // pairwise test.
        std::vector<MemberEntry> used{c.x};
        EXPECT_EQ(UsedSequenceIndex(used).matchesAny(c.y), c.same) << c.what;
    }
}

TEST(SameJunction, IndexAgreesWithEveryShift)
{
    // Pieces of one genome, so that many pairs overlap; short ones and
    // small junction offsets take the plain path.
    const std::string g = svtest::randomBases(400, 11);
    std::mt19937 rng(5);
    auto piece = [&] {
        // Lengths run from 5 to 84, and the start stays below 400 - len, so substr never comes
        // back shorter than len.
        const size_t len = 5 + rng() % 80, at = rng() % (g.size() - len);
        std::string s = g.substr(at, len);
        // About one piece in five gets a letter overwritten, sometimes by N and sometimes by the
        // letter already there, so near misses occur beside true overlaps.
        if (rng() % 5 == 0) s[rng() % len] = "ACGTN"[rng() % 5];
        // The offset lies in 0 to len - 1, which includes the 0 that can never match.
        return MemberEntry{s, int32_t(rng() % len)};
    };
    std::vector<MemberEntry> used;
    for (int i = 0; i < 60; ++i) used.push_back(piece());
    const UsedSequenceIndex index(used);
    int matches = 0;
    for (int i = 0; i < 2000; ++i) {
        const MemberEntry y = piece();
        // The reference answer: the pairwise test against each stored entry, stopping at the first
        // match because || short-circuits.
        bool brute = false;
        for (const MemberEntry& x : used) brute = brute || sameJunction(x, y);
        ASSERT_EQ(index.matchesAny(y), brute) << y.name << " " << y.index;
        matches += brute;
    }
    // The bounds keep the comparison meaningful. If nearly all queries gave the same answer, an
    // index that always said yes or no would pass as well.
    EXPECT_GT(matches, 100);
    EXPECT_LT(matches, 1900);
}

// The clip has 6 bases and the anchor 7. A left clip precedes its anchor, so the junction sits at
// 6, and in the reverse complement of all 13 bases at 13 - 6 = 7. A right clip follows its anchor,
// which swaps the two offsets.
TEST(JunctionSequences, SideDecidesTheOrder)
{
    BaseArena arena;
    const PointMtStruct l = svtest::breakpoint('L', 100, "AAAACC", "GGGTTTT", arena);
    const auto [lf, lr] = junctionSequences(l);
    EXPECT_EQ(lf.name, clipText(l) + anchorText(l));
    EXPECT_EQ(lf.index, 6);
    EXPECT_EQ(lr.name, reverseComplement(lf.name));
    EXPECT_EQ(lr.index, 7);
    const PointMtStruct r = svtest::breakpoint('R', 100, "AAAACC", "GGGTTTT", arena);
    const auto [rf, rr] = junctionSequences(r);
    EXPECT_EQ(rf.name, anchorText(r) + clipText(r));
    EXPECT_EQ(rf.index, 7);
    EXPECT_EQ(rr.index, 6);
}

// ---- breakpoint reads ---------------------------------------------------------

TEST(BreakpointReads, Thresholds)
{
    testutil::TempDir dir{"pel_realign"};
    BaseArena arena;
    // In order: MinMutLen 40, MinReadSupport 8, InitMinMutLen 70, InitMinReadSupport 5. A clip is
    // written when it is longer than 40 with at least 8 reads, or longer than 70 with at least 5.
    const ReadThresholds t{40, 8, 70, 5};
    struct Case {
        // tmapq is the sum of the mapping qualities over the rct reads, so the mean is tmapq /
        // rct.
        int rct, tmapq;
        size_t clip;
        bool written;
        const char* what;
    };
    // The first row fails on the mean alone: 499 / 100 = 4.99. In the others the mean is exactly
    // 5.0 (40 / 8, 35 / 7, 25 / 5, 20 / 4), so only support and clip length decide. With 7 reads
    // and 60 bases both rules fail, the first on support and the second on length.
    const Case cases[] = {
        {100, 499, 50, false, "mean mapping quality 4.99"},
        {8, 40, 41, true, "5.0, support = MinReadSupport, clip = MinMutLen + 1"},
        {8, 40, 40, false, "clip = MinMutLen"},
        {7, 35, 60, false, "support below MinReadSupport, clip short of InitMinMutLen"},
        {5, 25, 71, true, "initial thresholds"},
        {4, 20, 71, false, "support below InitMinReadSupport"},
    };
    for (const Case& c : cases) {
        BreakpointMap map;
        map["c_1"].push_back(svtest::breakpoint('L', 100, svtest::randomBases(c.clip, 3), "ACGTACGTAC", arena,
                                                c.rct, c.tmapq));
        map["c_1"].push_back(svtest::breakpoint('L', 200, svtest::randomBases(c.clip, 4), "ACGTACGTAC", arena,
                                                c.rct, c.tmapq));
        // Both records meet or miss the thresholds alike, so clearing alive on the first shows
        // that consumed records are passed over, and that the survivor keeps its queue position 1
        // in the read name.
        map["c_1"][0].alive = 0;
        std::vector<PMUGroup> groups;
        // These are pointers into the map's vector, taken after both push_backs, since a later one
        // could move the records.
        std::vector<PointMtStruct*> queue{&map["c_1"][0], &map["c_1"][1]};
        // Stale content on purpose: five entries and an old position in slot 1. The call has to
        // cut the table to one entry per queued record and clear what was there.
        std::vector<HitEntry> hits(5);
        hits[1].pos = 7;
        SinkFile fq(dir.file("rs.fq"));
        const int64_t n = writeBreakpointReads(queue, "c_1", groups, map, hits, fq.sink, t);
        const std::string clip = clipText(map["c_1"][1]);
        EXPECT_EQ(n, c.written ? 1 : 0) << c.what;
        // The clip's own letters stand in for the quality line, which gives it the length FASTQ
        // demands. The contig name contains an underscore as well, so the read name has three.
        EXPECT_EQ(fq.text(), c.written ? "@RS_c_1_1\n" + clip + "\n+\n" + clip + "\n" : "") << c.what;
        ASSERT_EQ(hits.size(), 2u);
        EXPECT_FALSE(hits[1].hasHit());
        if (c.written) {
            // The support is checked for written reads only.
            EXPECT_EQ(hits[1].support, c.rct) << c.what;
        }
    }
}

// ---- reading the SAM ----------------------------------------------------------

class HitReadingTest : public testing::Test {
protected:
    // Reads text as the mapper's SAM.
    int read(const std::string& text, HitReadingStats& stats)
    {
        // The text goes through a real file because readRealignedHits takes a path. The HitReading
        // built next refers to the fixture's tables, which is why a test can look at hits and
        // candidates after the call.
        testutil::writeFile(dir.file("hits.sam"), text);
        HitReading r{queue, pileups, pileupNames, hits, candidates, maxSize, true};
        return readRealignedHits(dir.file("hits.sam"), r, stats);
    }
    int read(const std::string& text)
    {
        HitReadingStats stats;
        return read(text, stats);
    }
    // Normal depth 20 everywhere; tumour 20 but 10 over [lowFrom, lowTo).
    void coverage(const std::string& contig, uint32_t length, uint32_t lowFrom, uint32_t lowTo)
    {
        // Index 0 is the normal sample and 1 the tumour, in the names and in the caches alike; the
        // loop below writes the files in that order.
        pileupNames = {dir.file("normal"), dir.file("tumor")};
        pileups.resize(2);
        std::vector<uint32_t> n(length, 20), t(length, 20);
        // Positions are 1-based, so position p is element p - 1. lowFrom must therefore be at
        // least 1, and the check against length keeps the write inside the vector.
        for (uint32_t p = lowFrom; p < lowTo && p <= length; ++p) t[p - 1] = 10;
        for (int s = 0; s < 2; ++s) {
            const std::vector<uint32_t>& v = s == 0 ? n : t;
            // The coverage file is a bare array of 32-bit depths in native byte order, 4 bytes a
            // position and no header: 6000 positions make 24000 bytes.
            testutil::writeFile(coverageFilePath(pileupNames[size_t(s)], contig),
                                std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
        }
    }
    // The sequence lengths matter more than the letters: a two-sided hit's far end is its position
    // plus the length, for example 990 + 30 = 1020.
    JunctionCandidate candidate(uint32_t pos1, uint32_t pos2, size_t leftLen = 30, size_t rightLen = 30)
    {
        JunctionCandidate c;
        c.contig = "c1";
        c.pos1 = pos1;
        c.pos2 = pos2;
        c.leftSeq = std::string(leftLen, 'A');
        c.rightSeq = std::string(rightLen, 'C');
        return c;
    }

    testutil::TempDir dir{"pel_realign"};
    BaseArena arena;
    BreakpointMap map;
    // Holds pointers into map, so a test that clears or refills map has to rebuild the queue too,
    // and size hits to match it.
    RealignQueue queue;
    HitTable hits;
    CandidateLists candidates;
    // Stays empty unless coverage() is called, and the tests that skip it run the branch that
    // judges by distance alone.
    std::vector<CoverageFileCache> pileups;
    std::vector<std::string> pileupNames;
    int64_t maxSize = 500;
};

// The breakpoint is at 1000. Hits at 990 and 1010 are both 10 away and the first stays; 995 on the
// reverse strand still beats 900, as strand plays no part. A hit on the own contig wins over
// another contig in either order, and between two foreign contigs the earlier line stays. An empty
// contig with INT_MAX is an entry without a hit.
TEST_F(HitReadingTest, BreakpointHits)
{
    struct Case {
        std::string lines;
        std::string contig;
        int pos;
        const char* what;
    };
    const Case cases[] = {
        {sam("RS_c1_0", 0, "c1", 990) + sam("RS_c1_0", 0, "c1", 1010), "c1", 990, "tie keeps the first"},
        {sam("RS_c1_0", 0, "c1", 900) + sam("RS_c1_0", 16, "c1", 995), "c1", 995, "nearer replaces"},
        {sam("RS_c1_0", 0, "c1", 900) + sam("RS_c1_0", 0, "c2", 5), "c1", 900, "other contig after own"},
        {sam("RS_c1_0", 0, "c2", 5) + sam("RS_c1_0", 0, "c1", 900), "c1", 900, "own after other contig"},
        {sam("RS_c1_0", 0, "c2", 5) + sam("RS_c1_0", 0, "c3", 7), "c2", 5, "first other contig stays"},
        {sam("RS_c1_0", 4, "c1", 1000), "", INT_MAX, "unmapped"},
        {"@HD\tVN:1.6\n@SQ\tSN:c1\tLN:5000\n", "", INT_MAX, "header only"},
    };
    for (const Case& c : cases) {
        // Clearing the map destroys the record the queue points to, so map, queue and hits are
        // rebuilt together for each row.
        map.clear();
        map["c1"].push_back(svtest::breakpoint('L', 1000, "ACGT", "ACGT", arena));
        queue = {{"c1", {&map["c1"][0]}}};
        hits = {{"c1", std::vector<HitEntry>(1)}};
        EXPECT_EQ(read(c.lines), 0) << c.what;
        EXPECT_EQ(hits["c1"][0].contig, c.contig) << c.what;
        EXPECT_EQ(hits["c1"][0].pos, c.pos) << c.what;
    }
}

// The class ends at the first underscore and the index starts after the last, so the contig is all
// that lies between. Splitting at each underscore would look up the wrong contig and leave both
// positions unchanged.
TEST_F(HitReadingTest, ContigNamesWithUnderscores)
{
    map["chrUn_KI270_x"].push_back(svtest::breakpoint('L', 1000, "ACGT", "ACGT", arena));
    queue = {{"chrUn_KI270_x", {&map["chrUn_KI270_x"][0]}}};
    hits = {{"chrUn_KI270_x", std::vector<HitEntry>(1)}};
    candidates.delDupSingle.push_back(candidate(1000, 3000));
    candidates.delDupSingle[0].contig = "chrUn_KI270_x";
    EXPECT_EQ(read(sam("RS_chrUn_KI270_x_0", 0, "chrUn_KI270_x", 1200) +
                   sam("DS_chrUn_KI270_x_0", 0, "chrUn_KI270_x", 2000)),
              0);
    EXPECT_EQ(hits["chrUn_KI270_x"][0].pos, 1200);
    EXPECT_EQ(hits["chrUn_KI270_x"][0].contig, "chrUn_KI270_x");
    EXPECT_EQ(candidates.delDupSingle[0].pos2, 2000u);
}

// A DS hit must be forward, on the candidate's contig and nearer to pos1 than pos2 is: 2000 is
// 1000 away against 2000 and replaces it, 5000 is 4000 away and does not. An IS hit moves pos1 to
// hit + leftOffset if the distance d to pos2, taken in the direction of the orientation, is 0 to
// 500: 2490 + 10 - 2000 = 500 passes, 501 fails, and for orientation -1, 2000 - (2489 + 10) is
// negative.
TEST_F(HitReadingTest, SingleSequenceCandidates)
{
    struct Case {
        std::string line;
        int orientation;
        uint32_t pos1, pos2;
        const char* what;
    };
    // DS: pos1 1000, pos2 3000. IS: pos1 3000, pos2 2000, leftOffset 10,
    // MaxSVSize 500, no pileups.
    const Case cases[] = {
        {sam("DS_c1_0", 0, "c1", 2000), 0, 1000, 2000, "DS nearer hit"},
        {sam("DS_c1_0", 0, "c1", 5000), 0, 1000, 3000, "DS farther hit"},
        {sam("DS_c1_0", 16, "c1", 2000), 0, 1000, 3000, "DS reverse strand"},
        {sam("DS_c1_0", 0, "c2", 2000), 0, 1000, 3000, "DS other contig"},
        {sam("IS_c1_0", 0, "c1", 2490), 1, 2500, 2000, "IS d = MaxSVSize"},
        {sam("IS_c1_0", 0, "c1", 2491), 1, 3000, 2000, "IS d = MaxSVSize + 1"},
        {sam("IS_c1_0", 0, "c1", 1490), -1, 1500, 2000, "IS orientation -1, d = MaxSVSize"},
        {sam("IS_c1_0", 0, "c1", 2489), -1, 3000, 2000, "IS d < 0"},
        {sam("IS_c1_0", 16, "c1", 2490), 1, 3000, 2000, "IS reverse strand"},
    };
    for (const Case& c : cases) {
        // An accepted hit changes the candidate, so each row starts from new ones.
        candidates = {};
        JunctionCandidate ds = candidate(1000, 3000), is = candidate(3000, 2000);
        is.leftOffset = 10;
        is.orientation = c.orientation;
        candidates.delDupSingle.push_back(ds);
        candidates.inversionSingle.push_back(is);
        EXPECT_EQ(read(c.line), 0) << c.what;
        // The first letter of the read name, D or I, tells which of the two candidates the row is
        // about.
        const JunctionCandidate& got = c.line[0] == 'D' ? candidates.delDupSingle[0] : candidates.inversionSingle[0];
        EXPECT_EQ(got.pos1, c.pos1) << c.what;
        EXPECT_EQ(got.pos2, c.pos2) << c.what;
    }
}

// A forward DD pair joins the left sequence's end to the right one's start: 990 + 30 = 1020 and
// 2000. On the reverse strand the roles swap, giving 2000 + 30 = 2030 and 990. ID takes both
// starts when forward and both ends when reverse. With left hits at 990 and 1900, the one nearer
// to the right hit at 2000 wins, hence 1930.
TEST_F(HitReadingTest, TwoSidedCandidatesPairedByDistance)
{
    struct Case {
        std::string lines;
        uint32_t pos1, pos2;
        std::string contig;
        const char* what;
    };
    // Left and right sequences of 30 bases; the candidate spans 1000-5000.
    const Case cases[] = {
        {sam("DD_L_0", 0, "c1", 990) + sam("DD_R_0", 0, "c1", 2000), 1020, 2000, "c1", "forward"},
        {sam("DD_L_0", 16, "c1", 990) + sam("DD_R_0", 16, "c1", 2000), 2030, 990, "c1", "reverse"},
        {sam("DD_L_0", 0, "c2", 990) + sam("DD_R_0", 0, "c2", 1500), 1020, 1500, "c2", "moves to the hits' contig"},
        {sam("DD_L_0", 0, "c1", 990) + sam("DD_R_0", 0, "c2", 2000), 1000, 5000, "c1", "right on another contig"},
        {sam("DD_L_0", 0, "c1", 990) + sam("DD_R_0", 16, "c1", 2000), 1000, 5000, "c1", "strands differ"},
        {sam("DD_L_0", 0, "c1", 990) + sam("DD_L_0", 0, "c1", 1900) + sam("DD_R_0", 0, "c1", 2000), 1930, 2000,
         "c1", "nearest left hit"},
        {sam("DD_L_1", 0, "c1", 990) + sam("DD_L_0", 4, "*", 0) + sam("DD_R_0", 0, "c1", 2000), 1000, 5000, "c1",
         "another candidate's left hits"},
        {sam("ID_L_0", 0, "c1", 990) + sam("ID_R_0", 0, "c1", 2000), 990, 2000, "c1", "ID forward"},
        {sam("ID_L_0", 16, "c1", 990) + sam("ID_R_0", 16, "c1", 2000), 2030, 1020, "c1", "ID reverse"},
    };
    for (const Case& c : cases) {
        candidates = {};
        // Two candidates of each class, so that DD_L_1 names a real one and its left hit must not
        // be paired with the right hit of candidate 0.
        for (int i = 0; i < 2; ++i) {
            candidates.delDupDouble.push_back(candidate(1000, 5000));
            candidates.inversionDouble.push_back(candidate(1000, 5000));
        }
        EXPECT_EQ(read(c.lines), 0) << c.what;
        const JunctionCandidate& got =
            c.lines[0] == 'D' ? candidates.delDupDouble[0] : candidates.inversionDouble[0];
        EXPECT_EQ(got.pos1, c.pos1) << c.what;
        EXPECT_EQ(got.pos2, c.pos2) << c.what;
        // The contig is part of the result: a pair that agrees on another contig carries the
        // candidate over to it, while a split pair changes nothing.
        EXPECT_EQ(got.contig, c.contig) << c.what;
    }
}

// The DD window is 1070 + 30 = 1100 to 1900, wholly inside the loss. For ID, the hits at 1100 and
// 1500 lie at half depth and are accepted. At 3000 and 3500 the tumour is as deep as the normal,
// so the sum does not drop below the stored 1 + 1. A right hit at 900 before a left one at 1100 is
// refused whatever the depth.
TEST_F(HitReadingTest, TwoSidedCandidatesWithPileups)
{
    // Tumour depth halves over 1000-2000: a deletion there.
    coverage("c1", 6000, 1000, 2000);
    struct Case {
        std::string lines;
        uint32_t pos1, pos2;
        int orientation;
        const char* what;
    };
    const Case cases[] = {
        // DD by distance: the window between the hits must not gain coverage.
        {sam("DD_L_0", 0, "c1", 1070) + sam("DD_R_0", 0, "c1", 1900), 1100, 1900, 9, "DD over the loss"},
        // ID by coverage: both windows lost coverage (ratio 0.5 + 0.5 < 2).
        {sam("ID_L_0", 0, "c1", 1100) + sam("ID_R_0", 0, "c1", 1500), 1100, 1500, 1, "ID both sides low"},
        {sam("ID_L_0", 0, "c1", 1100) + sam("ID_R_0", 0, "c1", 900), 1000, 5000, 9, "ID right before left"},
        {sam("ID_L_0", 0, "c1", 3000) + sam("ID_R_0", 0, "c1", 3500), 1000, 5000, 9, "ID left not lower"},
    };
    for (const Case& c : cases) {
        candidates = {};
        JunctionCandidate dd = candidate(1000, 5000), id = candidate(1000, 5000);
        id.ratio1 = 1;
        id.ratio2 = 1;
        id.cov1 = {20, 20};
        // 9 is a marker that no other test uses as an orientation. It turns into 1 only where an
        // ID pair is accepted by coverage; DD and refused pairs leave it alone.
        id.orientation = 9;
        dd.orientation = 9;
        candidates.delDupDouble.push_back(dd);
        candidates.inversionDouble.push_back(id);
        EXPECT_EQ(read(c.lines), 0) << c.what;
        const JunctionCandidate& got =
            c.lines[0] == 'D' ? candidates.delDupDouble[0] : candidates.inversionDouble[0];
        EXPECT_EQ(got.pos1, c.pos1) << c.what;
        EXPECT_EQ(got.pos2, c.pos2) << c.what;
        EXPECT_EQ(got.orientation, c.orientation) << c.what;
    }
}

// Three outcomes are told apart. A line with too few fields or a name without its three parts ends
// the reading with -1 and a message. A well-formed name whose contig or index matches nothing is
// counted in unknown and skipped. The classes XX, FS and FD are passed over without being counted.
TEST_F(HitReadingTest, BadLines)
{
    struct Case {
        std::string lines;
        int result;
        int64_t unknown;
        const char* problem;
    };
    const Case cases[] = {
        {"RS_c1_0\t0\tc1\t100\n", -1, 0, "Wrong line from: "},
        {sam("RS0", 0, "c1", 100), -1, 0, "Wrong Qname: RS0"},
        {sam("RS_c1", 0, "c1", 100), -1, 0, "Wrong Qname: RS c1"},
        {sam("XX_c1_0", 0, "c1", 100), 0, 0, ""},
        {sam("RS_c1_7", 0, "c1", 100), 0, 1, ""},
        {sam("RS_c9_0", 0, "c1", 100), 0, 1, ""},
        {sam("RS_c1_x", 0, "c1", 100), 0, 1, ""},
        {sam("RS_c1_-1", 0, "c1", 100), 0, 1, ""},
        {sam("DS_c1_3", 0, "c1", 100) + sam("DD_L_2", 0, "c1", 100) + sam("ID_R_5", 0, "c1", 100), 0, 3, ""},
        {sam("FS_c1_0", 0, "c1", 100) + sam("FD_c1_0", 0, "c1", 100), 0, 0, ""},
    };
    for (const Case& c : cases) {
        map.clear();
        map["c1"].push_back(svtest::breakpoint('L', 1000, "ACGT", "ACGT", arena));
        queue = {{"c1", {&map["c1"][0]}}};
        hits = {{"c1", std::vector<HitEntry>(1)}};
        candidates = {};
        HitReadingStats stats;
        EXPECT_EQ(read(c.lines, stats), c.result) << c.lines;
        EXPECT_EQ(stats.unknown, c.unknown) << c.lines;
        // rfind with position 0 is a starts-with test. An empty prefix matches anything, so those
        // rows say nothing about the message.
        EXPECT_EQ(stats.problem.rfind(c.problem, 0), 0u) << stats.problem;
        EXPECT_FALSE(hits["c1"][0].hasHit());
    }
    HitReadingStats stats;
    EXPECT_EQ(read("RS_c1_0\t0\tc1\t100\n", stats), -1);
    // The message carries the file's path and the line's fields joined by blanks in place of tabs.
    EXPECT_EQ(stats.problem, "Wrong line from: " + dir.file("hits.sam") + ": RS_c1_0 0 c1 100");
}

TEST_F(HitReadingTest, LineEnds)
{
    map["c1"].push_back(svtest::breakpoint('L', 1000, "ACGT", "ACGT", arena));
    queue = {{"c1", {&map["c1"][0]}}};
    hits = {{"c1", std::vector<HitEntry>(1)}};
    std::string crlf = sam("RS_c1_0", 0, "c1", 1100);
    // Puts the carriage return in front of the final newline.
    crlf.insert(crlf.size() - 1, "\r");
    // No newline at the end. At 50 bases from the breakpoint this hit beats the 100 of the first
    // line, so 1050 comes out only if the unterminated line is read.
    std::string last = "RS_c1_0\t0\tc1\t1050\t60\t10M\t*\t0\t0\tA\tI";
    EXPECT_EQ(read(crlf + last), 0);
    EXPECT_EQ(hits["c1"][0].pos, 1050);
}

// ---- calls from hits ----------------------------------------------------------

TEST(CallFromHits, KindsAndPositions)
{
    testutil::TempDir dir{"pel_realign"};
    BaseArena arena;
    struct Case {
        char side;
        std::string hitContig;
        int hitPos;
        bool fusions;
        std::string line; // after "c1\t"
        const char* what;
    };
    // Breakpoint at 1000 with a 4-base clip "GACT".
    const Case cases[] = {
        {'R', "c1", 1001, false, "1000\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1;", "a = b - 1"},
        {'R', "c1", 1002, false, "1000\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2;", "a = b - 2"},
        {'L', "c1", 1400, false, "1000\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=404;", "left clip"},
        {'R', "c1", 1000 + 600, false, "", "beyond MaxSVSize"},
        {'R', "c2", 100, false, "", "fusions off"},
        {'R', "c2", 100, true,
         "1004\t.\tG\t<FUS>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=FUS;SVLEN=1;SOMATIC;CIEND=-100,100;"
         "END=1005;CHR2=c2;POS2=100\tGT\t./.\n",
         "fusion at the breakpoint"},
    };
    for (const Case& c : cases) {
        BreakpointMap map;
        map["c1"].push_back(svtest::breakpoint(c.side, 1000, "GACT", "ACGTTGCA", arena));
        // c9 has an empty queue and no entry in hits, which the call has to accept.
        RealignQueue queue{{"c1", {&map["c1"][0]}}, {"c9", {}}};
        HitTable hits{{"c1", std::vector<HitEntry>(1)}};
        hits["c1"][0].contig = c.hitContig;
        hits["c1"][0].pos = c.hitPos;
        std::vector<PMUGroup> groups;
        std::vector<MemberEntry> used;
        SinkFile out(dir.file("calls.vcf"));
        SvCallWriter writer(true);
        int32_t counter = 0;
        callFromHits(queue, hits, out.sink, writer, counter, groups, used, c.fusions, 1, 500);
        const std::string text = out.text();
        if (c.line.empty())
            EXPECT_EQ(text, "") << c.what;
        else
            EXPECT_EQ(text.rfind("c1\t" + c.line, 0), 0u) << c.what << "\n" << text;
        EXPECT_EQ(counter, c.line.empty() ? 0 : 1) << c.what;
        // The record is consumed and its sequence remembered even when no call is written. The
        // counter moves only with a written line.
        EXPECT_EQ(map["c1"][0].alive, 0) << c.what;
        ASSERT_EQ(used.size(), 1u) << c.what;
        EXPECT_EQ(used[0].name, anchorText(map["c1"][0]) + clipText(map["c1"][0]));
        // The junction offset is the anchor's length, 8, with the anchor first in the left clip
        // row too.
        EXPECT_EQ(used[0].index, 8);
    }
}

// ---- the whole step with a fake mapper -----------------------------------------

class FakeMapper : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(work);
        // The 60-base clip is longer than MinMutLen (40), so this breakpoint is the one read that
        // gets queued.
        map["c1"].push_back(svtest::breakpoint('R', 1000, svtest::randomBases(60, 1), svtest::randomBases(60, 2),
                                               arena));
        JunctionCandidate is;
        is.contig = "c1";
        is.leftSeq = "ACGTACGTAA";
        is.pos1 = is.pos2 = 1500;
        is.refBase = 'T';
        candidates.inversionSingle.push_back(is);
        JunctionCandidate ds;
        ds.contig = "c1";
        ds.leftSeq = "CCCCGGGGTT";
        ds.pos1 = 1000;
        ds.pos2 = 3000;
        ds.orientation = 1;
        ds.refBase = 'A';
        candidates.delDupSingle.push_back(ds);
        // The same candidate again, differing only in orientation. Left unchanged, 1000-3000 then
        // gives one DEL of length 2001 and one DUP of length 1999.
        ds.orientation = 0;
        candidates.delDupSingle.push_back(ds);
        // The leading dash would pass for an option, and the blanks, semicolon and both kinds of
        // command substitution would take effect if the path ever went through a shell.
        settings.refPath = "-ref a;b $(touch PWNED) `touch PWNED2`.fa";
        settings.workStem = work + "/map";
        settings.minSize = 1;
        settings.maxSize = 1000000;
        settings.reads = {40, 8, 70, 5};
    }

    // A mapper that records its arguments and input, says something on its
    // error stream, prints the canned SAM and ends with `end`.
    void mapper(const std::string& samText, const std::string& end = "exit 0")
    {
        testutil::writeFile(dir.file("canned.sam"), samText);
        const std::string path = dir.file("mapper.sh");
        // The script writes one argument per line, so a path split at its blanks would show as
        // several lines. Standard input is drained into input.fq before the canned SAM is printed.
        // The temporary directory is quoted by shq.
        testutil::writeFile(path, "#!/bin/sh\nd=" + testutil::shq(dir.path()) +
                                      "\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat > \"$d/input.fq\"\n"
                                      "echo 'mapper says boom' >&2\ncat \"$d/canned.sam\"\n" + end + "\n");
        // The command is cut into words: the first is the program, and "-k 19" must arrive ahead
        // of the reference.
        settings.command = "sh " + path + " -k 19";
    }

    RealignReport run(const std::string& out = "calls.vcf")
    {
        SinkFile file(dir.file(out));
        SvCallWriter writer(true);
        int32_t counter = 0;
        std::vector<std::string> names;
        // The inputs refer to the fixture's members, so a test can see afterwards which records
        // were consumed. If the step throws, calls keeps its former text.
        RealignInputs in{map, groups, used, candidates, pileups, names, file.sink, writer, counter};
        const RealignReport r = realignCandidates(in, settings);
        calls = file.text();
        return r;
    }

    std::vector<std::string> workLeft()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(work)) out.push_back(e.path().string());
        return out;
    }

    testutil::TempDir dir{"pel_realign"};
    // Built from dir, so dir has to be declared first. The name would run a command wherever a
    // shell saw it unquoted.
    std::string work = dir.path() + "/work dir;$(touch PWNED)";
    BaseArena arena;
    BreakpointMap map;
    std::vector<PMUGroup> groups;
    std::vector<MemberEntry> used;
    CandidateLists candidates;
    std::vector<CoverageFileCache> pileups;
    RealignSettings settings;
    std::string calls;
};

TEST_F(FakeMapper, EmptyOutputWritesCandidatesUnchanged)
{
    // A header without alignments is a valid result with no hits, not a failure.
    mapper("@HD\tVN:1.6\n");
    const RealignReport r = run();
    EXPECT_EQ(testutil::readFile(dir.file("args")), std::string("-k\n19\n./") + settings.refPath + "\n");
    EXPECT_EQ(calls,
              "c1\t1500\t.\tT\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=1;SOMATIC;CIEND=-100,100;"
              "END=1501\tGT\t./.\n"
              "c1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2001;SOMATIC;"
              "CIEND=-100,100;END=3001\tGT\t./.\n"
              "c1\t1001\t.\tA\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1999;SOMATIC;"
              "CIEND=-100,100;END=3000\tGT\t./.\n");
    EXPECT_EQ(r.calls.is, 1);
    EXPECT_EQ(r.calls.ds, 2);
    EXPECT_EQ(r.queued, 1);
    EXPECT_TRUE(workLeft().empty());
    // A substitution run by a shell would leave its file in the current directory or the temporary
    // one, so both are searched.
    EXPECT_FALSE(fs::exists("PWNED"));
    EXPECT_FALSE(fs::exists("PWNED2"));
    EXPECT_FALSE(fs::exists(dir.file("PWNED")));
}

TEST_F(FakeMapper, FastqOrderAndHits)
{
    JunctionCandidate two;
    two.contig = "c1";
    two.leftSeq = "AAAAAAAAAA";
    two.rightSeq = "CCCCCCCCCC";
    two.pos1 = 100;
    two.pos2 = 200;
    candidates.inversionDouble.push_back(two);
    candidates.delDupDouble.push_back(two);
    settings.fusions = true;
    mapper(sam("RS_c1_0", 0, "c1", 2000));
    const RealignReport r = run();
    const std::string fq = testutil::readFile(dir.file("input.fq"));
    std::vector<std::string> names;
    // Collects the text from each @ to the end of its line, which works as long as no quality line
    // contains an @.
    for (size_t at = 0; (at = fq.find('@', at)) != std::string::npos; ++at)
        names.push_back(fq.substr(at + 1, fq.find('\n', at) - at - 1));
    // Candidates go first, class by class, and breakpoint reads last. A two-sided candidate gives
    // a left and a right entry, so 1 + 2 + 2 + 2 + 1 = 8.
    EXPECT_EQ(names, (std::vector<std::string>{"IS_c1_0", "ID_L_0", "ID_R_0", "DS_c1_0", "DS_c1_1", "DD_L_0",
                                               "DD_R_0", "RS_c1_0"}));
    EXPECT_EQ(r.fastqEntries, 8);
    EXPECT_EQ(r.calls.rsDel, 1);
    EXPECT_NE(calls.find("c1\t1000\t.\t"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SVTYPE=DEL;SVLEN=1000;"), std::string::npos) << calls;
    EXPECT_EQ(map["c1"][0].alive, 0);
}

TEST_F(FakeMapper, UsedSequencesAreNotQueuedAgain)
{
    mapper("");
    // Stores the reverse complement form, so the read is held back only if the lookup compares
    // both strands.
    used.push_back(junctionSequences(map["c1"][0]).second);
    EXPECT_EQ(run().queued, 0);
    EXPECT_EQ(testutil::readFile(dir.file("input.fq")).find("@RS_"), std::string::npos);
}

TEST_F(FakeMapper, FailuresStopTheRun)
{
    struct Case {
        std::string command; // empty: the fake mapper
        std::string samText, end;
        const char* message;
    };
    // The name in the messages is the command's first word, sh. In the second row $$ is the
    // script's own shell, which dies by the signal. The third row's text stops before the name,
    // and a command of blanks alone counts as empty.
    const Case cases[] = {
        {"", "", "exit 1", "Error in realigning: the mapper sh exited with status 1\nLast lines of the mapper's "
                           "error output:\nmapper says boom"},
        {"", "", "kill -9 $$", "Error in realigning: the mapper sh was killed by signal 9"},
        {dir.file("no such mapper"), "", "", "Error in realigning: the mapper "},
        {"", "RS_c1_0\t0\tc1\n", "exit 0", "Error in realigning: the output of the mapper sh could not be read: "
                                            "Wrong line from: "},
        {" \t ", "", "", "Error in realigning: the mapper command (sv_map_cmd) is empty"},
    };
    for (const Case& c : cases) {
        mapper(c.samText, c.end);
        // mapper() sets the command anew in each round, so the replacement has to come after it.
        if (!c.command.empty()) settings.command = c.command;
        try {
            run();
            // Reached only if run() returns; without it a failure that threw nothing would pass.
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(workLeft().empty()) << c.message;
    }
}

TEST_F(FakeMapper, PlantedLinksAreNotFollowed)
{
    // Links at every name a predictable scheme would use: the run makes its
    // own directory and never writes through them.
    testutil::writeFile(dir.file("victim"), "keep");
    // The links lead to an existing file, so opening one of these names for writing would wipe its
    // text.
    for (const char* suffix : {".fq", ".sam", ".XXXXXX"})
        fs::create_symlink(dir.file("victim"), settings.workStem + suffix);
    mapper(sam("RS_c1_0", 0, "c1", 2000));
    run();
    EXPECT_EQ(testutil::readFile(dir.file("victim")), "keep");
    // Exactly the three links remain: the run removes what it made and leaves them in place.
    EXPECT_EQ(workLeft().size(), 3u);
}

TEST(MapperArguments, ReferenceIsLastAndNeverAnOption)
{
    // The first word is the program and is dropped. "./" is put before a reference that starts
    // with a dash, while a plain or absolute path stays as it is, shell characters included.
    EXPECT_EQ(mapperArguments({"bwa.sh"}, "ref.fa"), (std::vector<std::string>{"ref.fa"}));
    EXPECT_EQ(mapperArguments({"bwa.sh", "-t", "2"}, "-ref.fa"), (std::vector<std::string>{"-t", "2", "./-ref.fa"}));
    EXPECT_EQ(mapperArguments({"x"}, "/a b/$(c).fa"), (std::vector<std::string>{"/a b/$(c).fa"}));
}

} // namespace
