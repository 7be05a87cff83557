// Consensus polishing and k-mer matching of one-sided reads, on reads made
// in memory: alignment statistics, the vote per position (insertions in front
// of the next base, ties by byte order), and the best-over-second rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "SvTestReads.h"
#include "algo/sv/longread/SvConsensus.h"

namespace {

using svtest::memRead;
using svtest::randomSeq;

// The alignment tests leave out the CIGAR and let alignToConsensus fill it in; the vote tests pass
// one by hand, so they do not depend on the aligner.
SvReadClip clipOf(const std::string& seq, const char* cigar = nullptr, int32_t consStart = 0)
{
    SvReadClip c;
    c.rc.read = memRead(seq);
    c.rc.qend = int32_t(seq.size());
    if (cigar) c.cigar = Cigar(cigar);
    c.consStart = consStart;
    return c;
}

TEST(SvConsensusAlign, IdentityAndNullSequence)
{
    const std::string cons = randomSeq(120, 1);
    SvReadClip c = clipOf(cons);
    alignToConsensus(cons, c, false, 1);
    EXPECT_EQ(c.cigar.toString(), "120M");
    EXPECT_EQ(c.nMatch, 120);
    // One sum checks five counters at once, which works because none of them can be negative.
    EXPECT_EQ(c.nMismatch + c.nGap + c.nExt + c.maxGap, 0);
    EXPECT_EQ(c.consEnd - c.consStart, 120);

    SvReadClip none = clipOf("ACGT", "4M", 7);
    // A qstart beyond qend means there is no sequence. Such a clip keeps its CIGAR and consensus
    // positions but has its counters reset, which is why they get nonzero values first.
    none.rc.qstart = 3;
    none.rc.qend = 2;
    none.consEnd = 11;
    none.nMatch = none.nGap = 5;
    alignToConsensus(cons, none, false, 1);
    EXPECT_EQ(none.cigar.toString(), "4M");
    EXPECT_EQ(none.consStart, 7);
    EXPECT_EQ(none.consEnd, 11);
    EXPECT_EQ(none.nMatch + none.nMismatch + none.nGap + none.nExt + none.maxGap, 0);

    // an empty consensus: the clip is all insertion, nothing indexed
    SvReadClip all = clipOf("ACGT");
    alignToConsensus("", all, false, 1);
    EXPECT_EQ(all.cigar.toString(), "4I");
    // nGap counts gaps and nExt the bases in them, the first base included, so 4I gives 1 and 4.
    EXPECT_EQ(all.nGap, 1);
    EXPECT_EQ(all.nExt, 4);
    EXPECT_EQ(all.consStart, 0);
    EXPECT_EQ(all.consEnd, 0);
    // an empty clip against a consensus: one deletion over it
    SvReadClip empty = clipOf("ACGT");
    // Equal ends mean an empty sequence, which is still aligned, unlike the case of qstart beyond
    // qend above.
    empty.rc.qstart = 2;
    empty.rc.qend = 2;
    alignToConsensus("ACG", empty, false, 1);
    EXPECT_EQ(empty.cigar.toString(), "3D");
    EXPECT_EQ(empty.consEnd, 3);
}

TEST(SvConsensusAlign, GapStatistics)
{
    const std::string cons = randomSeq(200, 2);
    // a 6-base deletion and one mismatch
    std::string s = cons.substr(0, 80) + cons.substr(86);
    // The clip has 200 - 6 = 194 bases, and changing this one leaves 193 matches and 1 mismatch.
    s[150] = s[150] == 'A' ? 'C' : 'A';
    SvReadClip c = clipOf(s);
    alignToConsensus(cons, c, false, 1);
    // where the deletion lands inside a repeat is the aligner's choice
    ASSERT_EQ(c.cigar.size(), 3u);
    // Takes the three characters after the first M, so the start of the deletion is left open:
    // 80M6D114M and 82M6D112M both give 6D1.
    EXPECT_EQ(c.cigar.toString().substr(c.cigar.toString().find('M') + 1, 3), "6D1");
    EXPECT_EQ(c.nMatch, 193);
    EXPECT_EQ(c.nMismatch, 1);
    EXPECT_EQ(c.nGap, 1);
    EXPECT_EQ(c.nExt, 6);
    EXPECT_EQ(c.maxGap, 6);
    EXPECT_EQ(c.consStart, 0);
    EXPECT_EQ(c.consEnd, 200);
}

TEST(SvConsensusUpdate, Votes)
{
    struct Clip {
        const char* seq;
        const char* cigar;
        int32_t start;
    };
    // The old consensus base has no vote: in GGG one A and one C at position 1 give A. A deletion
    // can win a position too, as it does in its tie with T. Inserted bases are voted on together
    // with the base after them, so two clips reading TG outvote one reading G; at the end of a
    // clip there is no such base and the insertion is lost. Positions without a clip keep their
    // base.
    const struct {
        const char* name;
        std::string cons;
        std::vector<Clip> clips;
        std::string want;
        bool changed;
    } cases[] = {
        {"T,T,C", "ACGTA", {{"T", "1M", 2}, {"T", "1M", 2}, {"C", "1M", 2}}, "ACTTA", true},
        {"A against C", "GGG", {{"A", "1M", 1}, {"C", "1M", 1}}, "GAG", true},
        {"C against A", "GGG", {{"C", "1M", 1}, {"A", "1M", 1}}, "GAG", true},
        {"deletion vote", "GTG", {{"GG", "1M1D1M", 0}, {"T", "1M", 1}}, "GG", true},
        {"insertion in front of the next base", "ACGT", {{"ACTTTGT", "2M3I2M", 0}}, "ACTTTGT", true},
        {"a base the seed lacks", "ACGT", {{"ACTGT", "2M1I2M", 0}, {"ACTGT", "2M1I2M", 0}, {"ACGT", "4M", 0}},
         "ACTGT", true},
        {"insertion before a deletion", "ACGT", {{"ACTTTT", "2M3I1D1M", 0}}, "ACTTTT", true},
        {"uncovered positions", "ACGTACGT", {{"T", "1M", 0}}, "TCGTACGT", true},
        {"no change", "ACGT", {{"ACGT", "4M", 0}, {"CG", "1S1M1S", 2}}, "ACGT", false},
        {"soft clips skip bases", "ACGT", {{"TTGT", "2S2M", 2}}, "ACGT", false},
        {"pending insertion at the end is dropped", "ACGT", {{"ACGTGG", "4M2I", 0}}, "ACGT", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<SvReadClip> clips;
        for (const Clip& c : t.clips) clips.push_back(clipOf(c.seq, c.cigar, c.start));
        std::string cons = t.cons;
        const char* before = cons.data();
        EXPECT_EQ(updateConsensus(cons, clips, false), t.changed);
        EXPECT_EQ(cons, t.want);
        // The buffer is compared only where no change is expected, since a new consensus may be
        // stored elsewhere.
        if (!t.changed) {
            EXPECT_EQ(cons.data(), before);
        }
    }
}

// Levenshtein distance in a single row: after step i, row[j] is the distance between the first i
// bases of a and the first j of b. An empty a gives the length of b.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value has to be saved before it is overwritten, because it is the diagonal
            // neighbour of the next column.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

TEST(SvConsensusRefine, PolishesNoisyCopies)
{
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    const std::string truth = randomSeq(1500, 3);
    std::mt19937 rng(4);
    HapConsensus hap;
    for (int i = 0; i < 9; ++i) {
        std::string s;
        for (size_t p = 0; p < truth.size(); ++p) {
            // One draw decides the fate of each base. A draw of 3 or 4 adds a random base and then
            // goes on to the last line, where a draw below 7 also redraws the base itself.
            const unsigned e = rng() % 100;
            if (e < 3) continue;                               // deletion
            if (e < 5) s.push_back("ACGT"[rng() % 4]);         // insertion
            s.push_back(e < 7 ? "ACGT"[(rng() % 3 + 1 + (truth[p] == 'C') ) % 4] : truth[p]);
        }
        SvReadClip c = clipOf(s);
        c.rc.rstart = 100;
        hap.clips.push_back(c);
    }
    // The first noisy copy serves as the starting consensus, so the other copies have to outvote
    // its errors.
    hap.seq = std::string(hap.clips[0].rc.read->bases, size_t(hap.clips[0].rc.read->l_qseq));
    // Measured before polishing, which overwrites hap.seq. The check on it below makes sure that
    // there were enough errors to remove.
    const size_t seedDist = editDistance(hap.seq, truth);
    // Each pass starts from the consensus the previous one left in hap.seq, so improvements build
    // up.
    for (int pass = 0; pass < 5; ++pass) refineConsensus(ctx, hap);
    // nine copies at about 9% error: above 0.99 identity after five passes
    EXPECT_GT(seedDist, 60u);
    EXPECT_LE(editDistance(hap.seq, truth), 15u);
}

TEST(SvConsensusRefine, OnePassPutsMissingBasesBack)
{
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    const std::string truth = randomSeq(600, 5);
    // The seed lacks one base in every 50, each unlike its neighbours: a vote
    // that put the read's extra base behind the next one would swap the pair.
    HapConsensus hap;
    size_t lastCut = 0;
    for (size_t p = 0; p < truth.size(); ++p) {
        // Because p is at least 50 here, p - 1 is a valid index, and the bound on p + 1 is tested
        // before that base is read.
        if (p >= lastCut + 50 && p + 1 < truth.size() && truth[p] != truth[p - 1] && truth[p] != truth[p + 1]) {
            lastCut = p;
            continue;
        }
        hap.seq.push_back(truth[p]);
    }
    // Cuts lie at least 50 apart, so 600 bases allow 11 at most; fewer than 10 would make the test
    // too weak.
    ASSERT_LE(hap.seq.size(), truth.size() - 10);
    // The clips are exact copies of the truth, so every missing base has all three votes and a
    // single pass must restore it.
    for (int i = 0; i < 3; ++i) hap.clips.push_back(clipOf(truth));
    refineConsensus(ctx, hap);
    EXPECT_EQ(hap.seq, truth);
}

// k-mer matching: reads without hard clips, anchored on the left at 0.
struct KmerCase {
    // Has to be declared before ctx, which is built from it; members are initialised in the order
    // of their declaration.
    DiveZadaRE::Param param;
    SvCallContext ctx{nullptr, param};
    ClipAnchorMap anchors;
    std::vector<HapConsensus> haps;

    // The left bound sits at read offset 0 and the right one at the read's end, so with one bound
    // set the dangling part is the whole read. With neither, the name still gets an entry in the
    // map, and an empty one at that.
    void addRead(const char* name, const std::string& seq, bool left = true, bool right = false)
    {
        Read* r = memRead(seq, name);
        ClipAnchors& a = anchors[name];
        if (left) a.bnds[0] = ClipBound{0, r, 0, 0, 0};
        if (right) a.bnds[1] = ClipBound{0, r, 0, int32_t(seq.size()), int32_t(seq.size())};
    }
    void hap(const std::string& s) { haps.push_back(HapConsensus{s, {}}); }
    // Runs the matching and then counts, so the clips in haps are there to inspect only after this
    // call.
    std::vector<size_t> counts()
    {
        matchDanglingReadsByKmer(ctx, anchors, haps);
        std::vector<size_t> n;
        for (const HapConsensus& h : haps) n.push_back(h.clips.size());
        return n;
    }
};

TEST(SvKmerMatch, BestOverSecond)
{
    const std::string read = randomSeq(2014, 5); // 2000 k-mers of 15
    const std::string r1 = randomSeq(400, 6), r2 = randomSeq(400, 7);
    // A read goes to the haplotype holding the larger share of its k-mers, if the lead is big
    // enough. A shared prefix of 1814 bases has 1800 k-mers, or 0.9, and 1714 bases give 0.85. At
    // 1813 bases the share is 0.8995, too close, so neither haplotype gets the read. A lone
    // haplotype has no rival and wins with just 16 shared k-mers, but not with none.
    const struct {
        const char* name;
        std::vector<std::string> haps;
        std::vector<size_t> want;
    } cases[] = {
        {"0.9 against 0.85", {read.substr(0, 1814) + r1, read.substr(0, 1714) + r2}, {1, 0}},
        {"0.85 against 0.9", {read.substr(0, 1714) + r2, read.substr(0, 1814) + r1}, {0, 1}},
        {"0.9 against 0.8995", {read.substr(0, 1814) + r1, read.substr(0, 1813) + r2}, {0, 0}},
        {"1.0 and 1.0", {read + r1, read + r2}, {0, 0}},
        {"one haplotype", {read.substr(0, 30) + r1 + r2 + r1}, {1}},
        {"one haplotype, no k-mer", {r1 + r2 + r2 + r1 + r1 + r2}, {0}},
        {"a haplotype shorter than k", {read.substr(0, 14)}, {0}},
        {"none", {}, {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        KmerCase k;
        k.addRead("a", read);
        for (const std::string& h : t.haps) k.hap(h);
        EXPECT_EQ(k.counts(), t.want);
    }
}

TEST(SvKmerMatch, ShortStretchesScoreZero)
{
    // Half of these 200 bases is 100, and the limit is inclusive: a read of 99 bases is turned
    // away and one of 100 is taken.
    const std::string h = randomSeq(200, 8);
    const struct {
        size_t readLen;
        size_t want;
    } cases[] = {{14, 0}, {15, 0}, {99, 0}, {100, 1}, {200, 1}};
    // 15 and 99 bases: at least k, but below half the shortest haplotype
    for (const auto& t : cases) {
        KmerCase k;
        k.addRead("a", h.substr(0, t.readLen));
        k.hap(h);
        EXPECT_EQ(k.counts()[0], t.want) << t.readLen;
    }
}

TEST(SvKmerMatch, OnlyOneSidedEntries)
{
    const std::string h = randomSeq(300, 9);
    KmerCase k;
    // All three reads have the same bases, so only their anchors can decide which one is matched.
    k.addRead("both", h, true, true);
    k.addRead("none", h, false, false);
    k.addRead("right", h, false, true);
    k.hap(h);
    ASSERT_EQ(k.counts()[0], 1u);
    const SvReadClip& c = k.haps[0].clips[0];
    EXPECT_STREQ(c.rc.read->qname, "right");
    EXPECT_EQ(c.soff(), 0);
    EXPECT_EQ(c.eoff(), 300);
    EXPECT_FALSE(c.reversed);
    EXPECT_FALSE(c.bothAnchored);
}

TEST(SvKmerMatch, HashRollsLikeTheSum)
{
    // The last two bytes are negative as signed chars, -128 and -1. Both enter during the three
    // rolls, so the test fails if either side treats bytes as unsigned.
    const std::string s = "ACGTTGCAACGGTTAC\x80\xff";
    uint64_t top = 1;
    // Weight of the window's first byte, 33 to the power 14. It exceeds 64 bits and wraps, which
    // does no harm because all the arithmetic is unsigned and wraps alike.
    for (int i = 1; i < 15; ++i) top *= 33;
    uint64_t h = kmerHash(s.data(), 15);
    for (size_t i = 0; i + 15 < s.size(); ++i) {
        // Takes out the leaving byte at its full weight, shifts the rest up by one factor of 33
        // and adds the new byte at weight 1.
        h = (h - top * uint64_t(int64_t(static_cast<signed char>(s[i])))) * 33 +
            uint64_t(int64_t(static_cast<signed char>(s[i + 15])));
        EXPECT_EQ(h, kmerHash(s.data() + i + 1, 15));
    }
    // The first byte carries the highest weight: 65 * 33 + 67 = 2212.
    EXPECT_EQ(kmerHash("AC", 2), uint64_t('A') * 33 + 'C');
}

} // namespace
