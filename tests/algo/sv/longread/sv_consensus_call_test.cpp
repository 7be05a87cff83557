// Haplotypes from read clips and calls from consensus haplotypes, on reads
// made in memory: size groups, alignment clusters, the choice of two
// haplotypes, sites and alleles, support, and the windows of the two
// single-candidate routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "SvTestReads.h"
#include "algo/sv/longread/SvConsensusCall.h"
#include "algo/sv/longread/SvHaplotypes.h"
#include "base/Error.h"

namespace {

using svtest::memRead;
using svtest::randomSeq;

// The clip spans the whole read: qend is the sequence length and qstart keeps its default.
// bothAnchored matters in the weighted support test, where a clip anchored on both sides counts
// double.
SvReadClip clipOf(const std::string& seq, bool bothAnchored = true)
{
    SvReadClip c;
    c.rc.read = memRead(seq);
    c.rc.qend = int32_t(seq.size());
    c.bothAnchored = bothAnchored;
    return c;
}

// Reference of the calls: 400 random bases placed at 1000 on contig "1".
const std::string kRef = randomSeq(400, 5);
// Expected positions in the calls are kStart plus an offset into the reference, where the offset
// is that of the last base before the event.
constexpr uint32_t kStart = 1000;
const std::vector<Contig> kContigs{{"1", 0, 100000}};

// Drops bases at to at + n - 1, so the event's site is base at - 1. deleted(151, 100) keeps bases
// 0 to 150, resumes at 251 and is called at kStart + 150. at + n must not exceed the 400 bases of
// kRef, or substr throws.
std::string deleted(size_t at, size_t n) { return kRef.substr(0, at) + kRef.substr(at + n); }
// The new bases go in front of base at, so this event too has its site at base at - 1. That is why
// inserted(201, ...) and deleted(201, ...) meet at one site.
std::string inserted(size_t at, const std::string& ins) { return kRef.substr(0, at) + ins + kRef.substr(at); }

// Runs callFromConsensus on a window that starts at kStart and whose length follows ref. A test
// may change param or ref before a call, since both are read afresh each time; records is kept
// from one call to the next.
struct Caller {
    DiveZadaRE::Param param;
    std::unique_ptr<SvCallContext> ctx;
    std::vector<OwnedBamRecord> records;
    std::string ref = kRef; // the window's reference bases, from kStart
    Caller()
    {
        ctx = std::make_unique<SvCallContext>(nullptr, param);
        ctx->contigs = &kContigs;
    }
    // The one read passed in holds the reference bases themselves, and the list of further clips
    // is empty, so the support in the results comes from the clips inside haps. haps is taken by
    // value, which leaves the caller's haplotypes untouched.
    std::deque<SVCalledCandidate> call(std::vector<HapConsensus> haps, bool combine = true, bool unchecked = false,
                                       bool weighted = false, bool withRecords = false)
    {
        ctx->param = param;
        // A null pointer here means no haplotype records are wanted.
        ctx->hapRecords = withRecords ? &records : nullptr;
        std::vector<Read*> reads{memRead(ref)};
        std::vector<SvReadClip> none;
        std::deque<SVCalledCandidate> out;
        callFromConsensus(*ctx, 0, kStart, kStart + uint32_t(ref.size()), ref.data(), ref.data() + ref.size(), reads,
                          haps, none, combine, unchecked, weighted, out);
        return out;
    }
};

// Every clip is a full copy of the haplotype's sequence, and the clip count is the support
// expected for it. The first bothAnchored clips are anchored on both sides and the rest on one.
HapConsensus hapOf(const std::string& seq, size_t clips, size_t bothAnchored = 0)
{
    HapConsensus h;
    h.seq = seq;
    for (size_t i = 0; i < clips; ++i) h.clips.push_back(clipOf(seq, i < bothAnchored));
    return h;
}

// at() throws on a missing group, so a wrong group count shows up as a test failure and not as a
// read past the end.
std::vector<int32_t> flat(const std::vector<std::vector<int32_t>>& g, size_t i) { return g.at(i); }

} // namespace

TEST(SvConsensusCall, ConsensusEqualToTheReferenceGivesNoCall)
{
    Caller c;
    EXPECT_TRUE(c.call({hapOf(kRef, 3)}).empty());
}

TEST(SvConsensusCall, HundredBaseDeletion)
{
    Caller c;
    // Bases 151 to 250 are gone, so the site is base 150 and the first base after the deletion is
    // 251. This gives pos0 = 1150 and pos1 = 1150 + 101 = 1251.
    const auto out = c.call({hapOf(deleted(151, 100), 4)});
    ASSERT_EQ(out.size(), 1u);
    const SVCalledCandidate& v = out[0];
    EXPECT_EQ(v.contig0, 0);
    EXPECT_EQ(v.pos0, kStart + 150);
    EXPECT_TRUE(v.neg0);
    EXPECT_EQ(v.pos1, kStart + 150 + 101);
    EXPECT_FALSE(v.neg1);
    EXPECT_TRUE(v.split);
    EXPECT_EQ(v.callName, "1_1000_1400");
    // The reference counts as haplotype 0, so one consensus gives two haplotypes. Group 0 of
    // hapGroups and entry 0 of allele_support belong to the reference allele in the same way.
    EXPECT_EQ(v.nHaps, 2);
    ASSERT_EQ(v.consensuses.size(), 1u);
    // A deletion allele is the single site base; the deleted letters show only in the distance
    // from pos0 to pos1.
    EXPECT_EQ(v.consensuses[0], kRef.substr(150, 1));
    ASSERT_EQ(v.hapGroups.size(), 2u);
    EXPECT_EQ(flat(v.hapGroups, 0), std::vector<int32_t>{0});
    EXPECT_EQ(flat(v.hapGroups, 1), std::vector<int32_t>{1});
    EXPECT_EQ(v.allele_support, (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(v.cid, -1);
    // The four clips are counted in allele_support alone; the candidate's own support stays 0 at
    // this stage.
    EXPECT_EQ(v.support, 0);
    EXPECT_TRUE(v.reads.empty());
}

TEST(SvConsensusCall, TwoHaplotypesWithOneDeletion)
{
    Caller c;
    const std::string del = deleted(151, 100);
    const auto out = c.call({hapOf(del, 3), hapOf(del + "", 2)});
    // Equal texts are two haplotypes of one allele.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].nHaps, 3);
    EXPECT_EQ(out[0].consensuses.size(), 1u);
    EXPECT_EQ(flat(out[0].hapGroups, 1), (std::vector<int32_t>{1, 2}));
    // The clips of both haplotypes add up on their shared allele: 3 + 2 = 5.
    EXPECT_EQ(out[0].allele_support, (std::vector<int32_t>{0, 5}));
}

TEST(SvConsensusCall, InsertionAndDeletionAtOneSite)
{
    Caller c;
    const std::string ins = randomSeq(30, 9);
    // Both events sit after base 200, so they become two alleles of one call whose reference span
    // is the longer one, 1 + 50 bases. Alleles follow the order of the haplotypes, insertion
    // first.
    const auto out = c.call({hapOf(inserted(201, ins), 2), hapOf(deleted(201, 50), 3)}, false);
    ASSERT_EQ(out.size(), 1u);
    const SVCalledCandidate& v = out[0];
    EXPECT_EQ(v.pos0, kStart + 200);
    EXPECT_EQ(v.pos1, kStart + 200 + 51);
    ASSERT_EQ(v.consensuses.size(), 2u);
    // The insertion allele spans the deletion's reference letters too.
    EXPECT_EQ(v.consensuses[0], kRef.substr(200, 1) + ins + kRef.substr(201, 50));
    // The deletion allele keeps one letter of the 51-letter span, while the insertion allele above
    // has 1 + 30 + 50 = 81.
    EXPECT_EQ(v.consensuses[1], kRef.substr(200, 1));
    EXPECT_EQ(v.allele_support, (std::vector<int32_t>{0, 2, 3}));
}

TEST(SvConsensusCall, DeletionNearAnInsertionIsTwoEvents)
{
    // A deletion and an insertion of unrelated bases a few hundred bases
    // apart: the stretch between them must not align as a run of
    // mismatches cut by small gaps. The pairs of several kb need the
    // stretch realigned; some haplotypes carry a consensus error every
    // `noise` bases.
    const struct {
        int32_t first, gap, second; // sizes; positive: insertion, negative: deletion
        unsigned seed;
        size_t noise;
    } cases[] = {
        {-1722, 210, 2456, 21, 0}, {-300, 250, 200, 22, 0},   {2000, 300, -1500, 23, 0},
        {-4132, 189, 3109, 24, 0}, {3109, 189, -4132, 25, 0}, {-5000, 400, 5000, 26, 0},
        {-1722, 210, 2456, 27, 61}, {-4132, 189, 3109, 28, 97},
    };
    // The flanks are identical in both sequences, which gives the alignment a firm start and end
    // around the two events.
    const int32_t flank = 150;
    for (const auto& t : cases) {
        const std::string flankL = randomSeq(flank, t.seed), mid = randomSeq(size_t(t.gap), t.seed + 100),
                          flankR = randomSeq(flank, t.seed + 200);
        std::string ref = flankL, hap = flankL;
        // The reference and haplotype bases of each event; its site is the
        // reference base before it.
        int32_t sites[2];
        // Only one of the two sequences gets the event's bases: ref for a deletion, hap for an
        // insertion. For {-300, 250, 200} the first site is 149; ref then grows to 150 + 300 + 250
        // = 700 bases, so the second site is 699, while hap has only 400 bases by then.
        for (int k = 0; k < 2; ++k) {
            const int32_t n = k == 0 ? t.first : t.second;
            sites[k] = int32_t(ref.size()) - 1;
            (n < 0 ? ref : hap) += randomSeq(size_t(std::abs(n)), t.seed + 300 + unsigned(k));
            if (k == 0) {
                ref += mid;
                hap += mid;
            }
        }
        ref += flankR;
        hap += flankR;
        // The replacement always differs from the base it replaces, so each step is a real
        // mismatch. A noise of 0 must be ruled out in the condition, because i would then never
        // advance.
        for (size_t i = t.noise; t.noise > 0 && i < hap.size(); i += t.noise) hap[i] = hap[i] == 'A' ? 'C' : 'A';
        Caller c;
        c.ref = ref;
        const auto out = c.call({hapOf(hap, 4)});
        ASSERT_EQ(out.size(), 2u) << t.first << " " << t.second;
        // Calls are compared with the sites by index, so they must come out in order of position.
        for (int k = 0; k < 2; ++k) {
            const int32_t n = k == 0 ? t.first : t.second;
            const SVCalledCandidate& v = out[size_t(k)];
            // An indel may slide by the bases it shares with its neighbours.
            EXPECT_LE(std::abs(int32_t(v.pos0 - kStart) - sites[k]), 2) << n;
            // Together with the allele length below this tells the two kinds apart: -300 gives a
            // span of 301 with one allele letter, and +200 a span of 1 with 201 letters.
            EXPECT_EQ(int32_t(v.pos1 - v.pos0), 1 + std::max(-n, 0)) << n;
            ASSERT_EQ(v.consensuses.size(), 1u);
            EXPECT_EQ(int32_t(v.consensuses[0].size()), 1 + std::max(n, 0)) << n;
            EXPECT_EQ(v.allele_support, (std::vector<int32_t>{0, 4}));
        }
    }
}

TEST(SvConsensusCall, SmallSitesAndThreeConsensusesGiveNothing)
{
    Caller c;
    // The smallest event reported has 40 bases: 39 gives nothing and 40 gives a call.
    EXPECT_TRUE(c.call({hapOf(deleted(151, 39), 3)}).empty());
    EXPECT_EQ(c.call({hapOf(deleted(151, 40), 3)}).size(), 1u);
    // Each of these deletions is over the size limit by itself, so it is the number of
    // consensuses, three, that suppresses the call.
    EXPECT_TRUE(c.call({hapOf(deleted(151, 100), 3), hapOf(deleted(101, 60), 3), hapOf(deleted(51, 45), 3)}).empty());
}

TEST(SvConsensusCall, WeightedSupport)
{
    Caller c;
    // Two clips anchored on both sides and one k-mer clip: (2 + 2 + 1) / 2.
    const auto out = c.call({hapOf(deleted(151, 100), 3, 2)}, false, true, true);
    ASSERT_EQ(out.size(), 1u);
    // The sum of 5 is halved in whole numbers, which drops the remainder. Plain counting would
    // give 3, so this also shows that the weights were used.
    EXPECT_EQ(out[0].allele_support, (std::vector<int32_t>{0, 2}));
}

TEST(SvConsensusCall, HaplotypeRecordsOnlyInGroupModeZero)
{
    Caller c;
    // This mode runs first because records is not emptied between calls; anything left by it would
    // spoil the count of four below.
    c.param.group_mode = 1;
    c.call({hapOf(deleted(151, 100), 2)}, true, false, false, true);
    EXPECT_TRUE(c.records.empty());
    c.param.group_mode = 0;
    c.call({hapOf(deleted(151, 100), 2)}, true, false, false, true);
    // Two haplotypes, then the two clips of haplotype 1.
    ASSERT_EQ(c.records.size(), 4u);
    // All four records start at the window start, since each of these sequences begins with the
    // window's first base.
    EXPECT_EQ(c.records[0]->pos, int32_t(kStart));
    EXPECT_EQ(c.records[3]->pos, int32_t(kStart));
}

// A CIGAR that opens with an indel gives up one base of the following match to its front, so the
// event has a base before it to be placed on. Total lengths stay the same: 5D10M becomes 1M5D9M. A
// match of one base is used up entirely and leaves no 0M, and a CIGAR with no match after the
// indel is unchanged.
TEST(SvConsensusCall, ShiftLeadingIndel)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"5D10M", "1M5D9M"}, {"5I1M3D", "1M5I3D"}, {"5I2M", "1M5I1M"}, {"5D", "5D"}, {"5D3I", "5D3I"}, {"10M", "10M"},
    };
    for (const auto& t : cases) {
        Cigar c(t.in);
        shiftLeadingIndel(c);
        EXPECT_EQ(c.toString(), t.out) << t.in;
    }
}

TEST(SvConsensusCall, InsertionThenDeletionMergeIntoOneEntry)
{
    Haplotype ref;
    ref.bases = kRef.data();
    ref.length = 200;
    ref.loc = GenomeLoc{0, 200, "1"};
    ref.isRef = true;
    ref.cigar = Cigar("200M");
    const std::string ins = randomSeq(60, 3);
    // 60 new bases replace reference bases 50 to 129, so the haplotype has 50 + 60 + 70 = 180
    // bases over a reference of 200. Haplotype gets only a pointer to them, so this string has to
    // outlive h.
    const std::string bases = kRef.substr(0, 50) + ins + kRef.substr(130, 70);
    Haplotype h;
    h.bases = bases.data();
    h.length = bases.size();
    h.loc = ref.loc;
    h.cigar = Cigar("50M60I80D70M");
    std::vector<HaplotypeEvent> events;
    h.getEvents(ref, events, 0);
    SiteMap sites;
    collectSiteEvents(1, ref, events, sites, true);
    // The insertion and the deletion touch, so they form one replacement at base 49, the last base
    // before both. Its lengths include that base: 1 + 80 = 81 on the reference and 1 + 60 = 61 on
    // the haplotype.
    ASSERT_EQ(sites.size(), 1u);
    ASSERT_EQ(sites.begin()->first, 49);
    ASSERT_EQ(sites.begin()->second.size(), 1u);
    EXPECT_EQ(sites.begin()->second[0].refLen, 81);
    EXPECT_EQ(sites.begin()->second[0].alleleLen, 61);
}

TEST(SvHaplotypes, SizeGroups)
{
    // Sizes are differences from the 200-base window, so -50 is a clip of 150 bases. The tolerance
    // grows with the size: 1000 and 1049 join although 49 apart, while 10 and 20 stay separate.
    const struct {
        std::vector<int> sizes;
        size_t groups;
    } cases[] = {
        {{-50, -53}, 1}, {{1000, 1049}, 1}, {{1000, 1060}, 2}, {{10, 20, 30}, 3}, {{100, 101, 102, 103}, 1},
    };
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    const int window = 200;
    for (const auto& t : cases) {
        std::vector<SvReadClip> clips;
        // Each size seeds its own random bases, so the clips share no sequence and grouping can go
        // by length alone.
        for (int s : t.sizes) clips.push_back(clipOf(randomSeq(size_t(window + s), unsigned(s + 100))));
        const auto out = clusterConsensusByDist(ctx, clips, 0, window, 1);
        EXPECT_EQ(out.size(), t.groups) << t.sizes.front();
    }
}

TEST(SvHaplotypes, MedianClipSeedsTheGroup)
{
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    std::vector<SvReadClip> clips;
    // The running clip count in the seed gives the two clips of size 101 different bases, seeds
    // 708 and 710. Without it the test could not tell which one was chosen.
    for (int s : {103, 101, 100, 101, 102}) clips.push_back(clipOf(randomSeq(size_t(200 + s), unsigned(s * 7 + clips.size()))));
    const auto out = clusterConsensusByDist(ctx, clips, 0, 200, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].clips.size(), 5u);
    // The first clip of the median size (101), not the later one.
    int32_t n = 0;
    // The clips are read again after the clustering, which must leave them in place here, unlike
    // clusterConsensus, which empties its input.
    const char* s = clipSequence(clips[1], n);
    EXPECT_EQ(out[0].seq, std::string(s, size_t(n)));
}

TEST(SvHaplotypes, AlignmentClusters)
{
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    // b is cut from kRef with 80 bases put in, so it is unrelated to a and cannot join its
    // cluster.
    const std::string a = randomSeq(300, 11), b = inserted(150, randomSeq(80, 12)).substr(0, 380);
    std::vector<SvReadClip> clips;
    for (int i = 0; i < 4; ++i) clips.push_back(clipOf(a));
    auto one = clusterConsensus(ctx, clips);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].clips.size(), 4u);
    EXPECT_EQ(one[0].seq, a);
    EXPECT_TRUE(clips.empty());
    for (int i = 0; i < 3; ++i) clips.push_back(clipOf(a));
    for (int i = 0; i < 2; ++i) clips.push_back(clipOf(b));
    auto two = clusterConsensus(ctx, clips);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].clips.size(), 3u);
    EXPECT_EQ(two[1].clips.size(), 2u);
    EXPECT_EQ(two[1].seq, b);
}

// The two clusters with the most clips stay, larger first, and the clips of the others move to
// unsupporting. Sizes 1, 2, 3, 4 keep 4 and 3 and hand over 1 + 2 = 3 clips.
TEST(SvHaplotypes, ChooseTwoHaplotypes)
{
    const struct {
        std::vector<size_t> sizes;
        std::vector<size_t> kept;
        size_t unsupporting;
    } cases[] = {
        {{5, 5, 2}, {5, 5}, 2}, {{2, 5, 3}, {5, 3}, 2}, {{4}, {4}, 0}, {{1, 2, 3, 4}, {4, 3}, 3},
    };
    for (const auto& t : cases) {
        std::vector<HapConsensus> clusters;
        for (size_t n : t.sizes) clusters.push_back(hapOf(randomSeq(50, unsigned(n)), n));
        std::vector<SvReadClip> unsupporting;
        chooseTwoHaplotypes(clusters, unsupporting);
        std::vector<size_t> kept;
        for (const auto& c : clusters) kept.push_back(c.clips.size());
        EXPECT_EQ(kept, t.kept);
        EXPECT_EQ(unsupporting.size(), t.unsupporting);
    }
}

TEST(SvRouteWindows, Margins)
{
    DiveZadaRE::Param p;
    SVCandidate c;
    c.split = true;
    c.contig0 = c.contig1 = 0;
    c.neg0 = true;
    c.neg1 = false;
    // The margin for non-supporting reads is the span less the inserted length, plus 150, capped
    // at 3000. For the first row this is 11000 - 10000 + 150 = 1150; the second would reach 5150
    // and is capped. Starts are pos0 less each margin and stop at 0, as in the third row. A
    // rejected candidate still gets its margins filled in.
    const struct {
        uint32_t pos0, pos1;
        int32_t len;
        bool ok;
        int32_t support, nonSupport, sExt, sExt2;
    } cases[] = {
        // a 11000-base span with 10000 inserted: delta 1000
        {50000, 61000, 10000, true, 150, 1150, 49850, 48850},
        {50000, 65000, 10000, true, 150, 3000, 49850, 47000},
        {100, 12100, 0, true, 150, 3000, 0, 0},
        {50000, 55000, 0, false, 150, 3000, 49850, 47000}, // span below min_long_del
    };
    for (const auto& t : cases) {
        // The position and both ends of its range are set alike, so the windows depend on exact
        // breakpoints.
        c.pos0 = c.min0 = c.max0 = t.pos0;
        c.pos1 = c.min1 = c.max1 = t.pos1;
        c.len = t.len;
        const RouteWindow w = longDelWindow(p, c);
        EXPECT_EQ(w.ok, t.ok) << t.pos1;
        EXPECT_EQ(w.padSupport, t.support);
        EXPECT_EQ(w.padNonSupport, t.nonSupport) << t.pos1;
        EXPECT_EQ(w.sExt, t.sExt);
        EXPECT_EQ(w.sExt2, t.sExt2);
        EXPECT_EQ(w.eExt, int32_t(t.pos1) + t.support);
    }
    c.pos0 = c.min0 = c.max0 = 1000;
    c.pos1 = c.min1 = c.max1 = 1500;
    c.len = 0;
    RouteWindow w = candidateWindow(p, c);
    // The expected size is the span of 500 less a length of 0, and the non-supporting margin adds
    // the supporting one to it: 500 + 30 = 530.
    EXPECT_EQ(w.target, 500);
    EXPECT_EQ(w.padSupport, 30);
    EXPECT_EQ(w.padNonSupport, 530);
    // Without a split the expected size is 0.
    c.split = false;
    w = candidateWindow(p, c);
    EXPECT_EQ(w.target, 0);
    EXPECT_EQ(w.padNonSupport, 30);
    EXPECT_EQ(w.sExt, 970);
}

TEST(SvConsensusCall, TracesAtDebugTwo)
{
    Caller c;
    c.param.debug = 2;
    testing::internal::CaptureStderr();
    c.call({hapOf(deleted(151, 100), 2), hapOf(inserted(301, randomSeq(50, 4)), 2)});
    const std::string err = testing::internal::GetCapturedStderr();
    // The traces print positions counted from 1, so the sites at 1150 and 1300 appear as 1151 and
    // 1301. Each text is searched from the beginning, so their order is not tested.
    for (const char* text : {"hap 1 align to ref at 0, cigar 151M100D149M, matching score (", "), maxindel 100 \n",
                             "hap 2 align to ref at 0, cigar ", "hap 2 align to hap1 at ", "H0 : ", "H2 : ",
                             "Events at loc 1151\n", "Events at loc 1301\n", "0 2\t: 2\n"})
        EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
}

TEST(SvConsensusCall, CombinedCigarKeepsTheTrailingDeletion)
{
    // Both haplotypes lack the window's last 5 bases, so the alignment of
    // hap 1 ends in 5D; hap 2 (one base changed) is recast through hap 1 and
    // its composed CIGAR must still span the window (checked at debug 2).
    const std::string y = deleted(151, 100).substr(0, 295);
    std::string x = y;
    // The changed base lies in the match run after the deletion. A mismatch stays within an M run,
    // so hap 2 must end up with the same CIGAR as hap 1.
    x[200] = x[200] == 'A' ? 'C' : 'A';
    Caller c;
    c.param.debug = 2;
    testing::internal::CaptureStderr();
    std::deque<SVCalledCandidate> out;
    EXPECT_NO_THROW(out = c.call({hapOf(y, 3), hapOf(x, 2)}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hap 1 align to ref at 0, cigar 151M100D144M5D,"), std::string::npos) << err;
    EXPECT_NE(err.find("get final hap2 cigar 151M100D144M5D\n"), std::string::npos) << err;
    // The 5-base deletion at the end is below the smallest reported size, so only the 100-base one
    // is called.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pos0, kStart + 150);
    EXPECT_EQ(flat(out[0].hapGroups, 1), (std::vector<int32_t>{1, 2}));
}

TEST(SvRouteWindows, Seeds)
{
    // Equal distances: the clip earlier in clip order.
    EXPECT_EQ(nearestSupporting({{7, 2}, {3, 1}, {3, 0}, {5, 3}}), std::make_pair(3, size_t(0)));
    // The median is the entry at half the count in sorted order, so an even count takes the upper
    // one: 100, 200, 300, 400 gives 300. Equal lengths keep their clip order, hence index 1 for
    // {10, 10}.
    const struct {
        std::vector<int> lengths;
        int32_t length;
        size_t index;
    } cases[] = {
        {{400, 100, 300, 200}, 300, 2}, {{100, 200, 300}, 200, 1}, {{50}, 50, 0}, {{10, 10}, 10, 1},
    };
    for (const auto& t : cases) {
        std::vector<SvReadClip> clips;
        // Only the length plays a part here, so the bases are all alike.
        for (int n : t.lengths) clips.push_back(clipOf(std::string(size_t(n), 'A')));
        EXPECT_EQ(medianLengthClip(clips), std::make_pair(t.length, t.index)) << t.lengths.size();
    }
}
