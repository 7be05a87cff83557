// Region phasing and block generation on reads built in memory: A>C
// variants, reads of 'T' bases that show 'A' (first haplotype) or 'C'
// (second) at the variants they cover, quality 30 throughout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/RegionPhaser.h"
#include "algo/phaser/VariantPhaser.h"
#include "readdata/bam/bam.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace {

const char* const kChr = "c";

// The position uses the same coordinates as the read starts. Reference A is allele 0 and the
// alternate C is allele 1. The default flag kVcf makes the variant part of the region in
// RegionRun::run; any flag without that bit leaves it a tracker candidate only.
VcfEvt snv(uint32_t pos, uint8_t flags = VcfEvt::kVcf)
{
    VcfEvt e;
    e.chr = kChr;
    e.pos = pos;
    e.ref = 'A';
    e.alts = "C";
    e.flags = flags;
    return e;
}

// Reads that own their records.
class ReadSet {
public:
    // The set cannot be copied, because reads_ holds unique_ptrs, and the declared destructor
    // suppresses the implicit move, so each record's buffer is freed once.
    ~ReadSet()
    {
        for (bam1_t& b : recs_) std::free(b.data);
    }
    // A read at pos with the given CIGAR (M and D only); at each variant
    // position it covers it shows hap's base (1: A, 2: C; 0: G, neither),
    // unless bases names another.
    Read* add(const std::string& name, uint32_t pos, const std::string& cigar, int hap,
              const std::vector<uint32_t>& variants, const std::map<uint32_t, char>& bases = {})
    {
        const auto ops = bamtest::parseCigar(cigar);
        std::string seq;
        uint32_t ref = pos;
        // A deletion advances ref without adding a base, so later bases still land on their
        // reference positions. With "150M20D250M" at 990 the sequence has 400 bases, the deletion
        // spans 1140 to 1159, and base 150 lies at 1160.
        for (uint32_t op : ops) {
            const uint32_t len = bam_cigar_oplen(op);
            if (bam_cigar_op(op) == BAM_CDEL) {
                ref += len;
                continue;
            }
            for (uint32_t i = 0; i < len; ++i, ++ref) {
                char c = 'T';
                // The filler T matches neither allele of snv. hap indexes the string, so it must
                // be 0, 1 or 2. The lookup in bases comes afterwards and therefore wins at a
                // variant, and it also works at positions that are not variants.
                if (std::find(variants.begin(), variants.end(), ref) != variants.end()) c = "GAC"[hap];
                if (const auto it = bases.find(ref); it != bases.end()) c = it->second;
                seq += c;
            }
        }
        const std::string qual(seq.size(), char(30));
        recs_.emplace_back();
        bam1_t& b = recs_.back();
        b = bam1_t{};
        EXPECT_EQ(bam_build(&b, name.c_str(), int(name.size() + 1), 0, 0, int(pos), int(pos + 1), 60, int(ops.size()),
                            ops.data(), -1, -1, 0, int(seq.size()), seq.c_str(), qual.c_str(), 0, nullptr),
                  0);
        reads_.push_back(std::make_unique<BAMRead>(&b, nullptr, 0));
        ptrs_.push_back(reads_.back().get());
        return ptrs_.back();
    }
    const std::vector<Read*>& reads() const { return ptrs_; }

private:
    // A deque keeps its elements in place when it grows at the end, so the &b given to each
    // BAMRead stays valid after later calls to add. In a vector, growth would move the records and
    // leave those pointers dangling.
    std::deque<bam1_t> recs_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
    std::vector<Read*> ptrs_;
};

// A tracker holding the variants as candidate sites and coverage cov over
// [from, to).
ReadVariantTracker trackerWith(const std::vector<VcfEvt>& evts, uint32_t from, uint32_t to, uint32_t cov)
{
    // The start is set before coverage is stored from that same position. There is one count per
    // base, so to must not be below from, or the unsigned difference wraps to a huge size. Nothing
    // is stored from position to onwards.
    ReadVariantTracker t;
    t.setStart(from);
    std::vector<uint32_t> counts(to - from, cov);
    t.storeCoverage(from, counts.data(), uint32_t(counts.size()));
    for (const VcfEvt& e : evts) t.candidateEvts.push_back(e);
    return t;
}

// Runs f with the global debug level changed and returns what it wrote to stderr. The old level is
// put back so that later tests are not affected. googletest permits one stderr capture at a time,
// so f must not start another.
std::string captured(int level, const std::function<void()>& f)
{
    const int saved = phaserDebugLevel;
    phaserDebugLevel = level;
    testing::internal::CaptureStderr();
    f();
    phaserDebugLevel = saved;
    return testing::internal::GetCapturedStderr();
}

// Holds the phaser together with its outputs, so a test can inspect the windows and threads after
// run as well as the blocks and beds. The deques are not cleared between runs, so each test case
// uses a fresh RegionRun.
struct RegionRun {
    PhaserParams params;
    RegionPhaser phaser;
    std::deque<PhaseBlock> blocks;
    std::deque<BedList> beds;

    void run(const ReadSet& rs, const std::vector<VcfEvt>& evts, uint32_t cov = 12, int level = 0,
             std::string* log = nullptr)
    {
        // Takes 500 bases on either side of the variants, with the left edge held at 0 because the
        // positions are unsigned: variants at 1000 to 1300 give [500, 1800). evts must be sorted
        // and not empty.
        const uint32_t a = evts.front().pos > 500 ? evts.front().pos - 500 : 0, b = evts.back().pos + 500;
        const ReadVariantTracker tracker = trackerWith(evts, a, b, cov);
        std::vector<VcfEvt> region;
        // The tracker receives all the variants, the region only those with kVcf. This lets a test
        // have sites that can be phased but are not selected.
        for (const VcfEvt& e : evts)
            if (e.flags & VcfEvt::kVcf) region.push_back(e);
        const std::string text =
            captured(level, [&] { phaser.phaseReads(params, kChr, rs.reads(), tracker, region, a, b, blocks, beds); });
        if (log) *log = text;
    }
};

// Row 0 sets the width and every row is copied whole, so all rows must be equally long and there
// must be at least one. An entry of -1 means the read has no allele at that variant.
FeatureMatrix matrixOf(const std::vector<std::vector<int8_t>>& rows)
{
    FeatureMatrix m;
    m.reset(int32_t(rows.size()), int32_t(rows.front().size()));
    for (size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.row(int32_t(r)));
    return m;
}

} // namespace

TEST(RegionPhaser, AssignReadsTieGivesMinusOne)
{
    // The flat centers are (0,0) and (0,1). Row {0,-1} is at distance 0 from both and ties; {0,1}
    // is 1 and 0 away and takes center 1; {1,1} is 2 and 1 away and takes it at distance 1;
    // {-1,-1} differs from neither and ties. A tied read still gets its distance.
    const FeatureMatrix m = matrixOf({{0, -1}, {0, 1}, {1, 1}, {-1, -1}});
    Clusters c;
    c.cols = 2;
    c.centers = {0, 0, 0, 1};
    assignReads(m, c);
    EXPECT_EQ(c.assignment, (std::vector<int32_t>{-1, 1, 1, -1}));
    EXPECT_EQ(c.distance, (std::vector<int32_t>{0, 0, 1, 0}));
}

TEST(RegionPhaser, ClusterReads)
{
    // In the last case 6 reads show {0,0}, 6 show {1,1} and one shows {0,1}. One in 13 is about
    // 0.08, under a tenth, so two centers are left. With four patterns of three reads each, every
    // share is a quarter and all four stay.
    struct Case {
        const char* what;
        std::vector<std::vector<int8_t>> rows;
        int32_t centers;
    } cases[] = {
        {"one pattern, one center", {{0, 1, 0}, {0, 1, 0}, {0, 1, -1}}, 1},
        {"two haplotypes", {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, -1}}, 2},
        {"four patterns, four centers",
         {{0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {1, 1}},
         4},
        // A pattern under a tenth of the assigned reads loses its center.
        {"a rare pattern is dropped",
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {0, 1}},
         2},
    };
    for (const Case& c : cases) {
        const FeatureMatrix m = matrixOf(c.rows);
        Clusters cl;
        clusterReads(4, 10, m, cl);
        EXPECT_EQ(cl.count(), c.centers) << c.what;
        EXPECT_EQ(cl.assignment.size(), c.rows.size()) << c.what;
    }
    // updateCenters: the most voted allele, the lowest on a tie, 0 without
    // votes; alleles above 3 have no vote.
    const FeatureMatrix m = matrixOf({{1, 2, -1, 5}, {1, 3, -1, 5}, {0, 3, -1, 5}});
    // The start value 9 is no expected result, so a column that is left untouched shows up. Column
    // 0 has votes 1, 1, 0 and gives 1; column 1 has 2, 3, 3 and gives 3; column 2 holds only -1
    // and column 3 only 5, so both fall to 0.
    Clusters cl;
    cl.cols = 4;
    cl.centers = {9, 9, 9, 9};
    cl.assignment = {0, 0, 0};
    updateCenters(m, cl);
    EXPECT_EQ(cl.centers, (std::vector<int8_t>{1, 3, 0, 0}));
}

TEST(RegionPhaser, Windows)
{
    // The expected pairs are half-open index ranges into pos, so {0, 1} and {1, 2} put each
    // variant in a window of its own. Of the flags, 2 is the one-center bit and 1 the poor bit: a
    // window without reads has both, a window with a single haplotype only the first.
    struct Case {
        const char* what;
        std::vector<uint32_t> pos;
        int reads; // per haplotype, over every variant
        std::vector<std::pair<int32_t, int32_t>> windows;
        std::vector<uint8_t> flags; // poor and one-center bits
    } cases[] = {
        {"2,000 apart share a window", {1000, 3000}, 0, {{0, 2}}, {3}},
        {"2,001 apart do not", {1000, 3001}, 0, {{0, 1}, {1, 2}}, {3, 3}},
        {"one haplotype: one center", {1000, 1100}, 6, {{0, 2}}, {2}},
    };
    for (const Case& c : cases) {
        std::vector<VcfEvt> evts;
        for (uint32_t p : c.pos) evts.push_back(snv(p));
        ReadSet rs;
        for (int i = 0; i < c.reads; ++i) rs.add('r' + std::to_string(i), c.pos.front() - 10, "200M", 1, c.pos);
        RegionRun run;
        run.run(rs, evts);
        // This has to be an ASSERT, since the loop below indexes windows() by the expected count.
        ASSERT_EQ(run.phaser.windows().size(), c.windows.size()) << c.what;
        for (size_t w = 0; w < c.windows.size(); ++w) {
            EXPECT_EQ(run.phaser.windows()[w].u, c.windows[w].first) << c.what;
            EXPECT_EQ(run.phaser.windows()[w].v, c.windows[w].second) << c.what;
            EXPECT_EQ(run.phaser.windows()[w].flags & 3, c.flags[w]) << c.what;
        }
        if (c.reads == 0) {
            // A window without reads keeps one center, unknown everywhere.
            EXPECT_EQ(run.phaser.windowCenter(0, 0), std::vector<int8_t>(size_t(c.windows[0].second), -1)) << c.what;
        }
        // None of these windows separates two haplotypes, so there is nothing to build a block
        // from.
        EXPECT_TRUE(run.blocks.empty()) << c.what;
    }
}

TEST(RegionPhaser, FourCentersMakeAPoorWindow)
{
    // Each of the four patterns is shown by 3 of 12 reads, a share large enough to keep its
    // center. Two haplotypes cannot explain four patterns, so the window is marked poor and its
    // centers give way to a single one with -1 at both variants. The hap argument 1 has no effect
    // here, as the map names the base at both positions.
    const std::vector<uint32_t> pos{1000, 1100};
    std::vector<VcfEvt> evts{snv(1000), snv(1100)};
    ReadSet rs;
    const char pattern[4][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'A'}, {'C', 'C'}};
    for (int i = 0; i < 12; ++i)
        rs.add('r' + std::to_string(i), 990, "200M", 1, pos, {{1000, pattern[i % 4][0]}, {1100, pattern[i % 4][1]}});
    RegionRun run;
    run.run(rs, evts);
    ASSERT_EQ(run.phaser.windows().size(), 1u);
    EXPECT_EQ(run.phaser.windows()[0].flags & 3, 3);
    EXPECT_EQ(run.phaser.windowCenter(0, 0), (std::vector<int8_t>{-1, -1}));
}

TEST(RegionPhaser, FeatureThreads)
{
    // Two haplotypes over one window. The mates "p" show different
    // haplotypes: the later one speaks for both. "u" shows neither allele
    // at the one variant it covers, a tie between the centers.
    const std::vector<uint32_t> pos{1000, 1100, 1200};
    std::vector<VcfEvt> evts;
    for (uint32_t p : pos) evts.push_back(snv(p));
    // Threads are looked up by the order of these calls: 0 to 3 are the first haplotype, 4 to 7
    // the second, 8 and 9 the mates "p", and 10 is "u", which covers 1150 to 1209 and so only the
    // variant at 1200.
    ReadSet rs;
    for (int i = 0; i < 4; ++i) rs.add("h1_" + std::to_string(i), 990, "250M", 1, pos);
    for (int i = 0; i < 4; ++i) rs.add("h2_" + std::to_string(i), 990, "250M", 2, pos);
    rs.add("p", 990, "250M", 1, pos);
    rs.add("p", 995, "250M", 2, pos);
    rs.add("u", 1150, "60M", 0, pos);
    RegionRun run;
    run.run(rs, evts);
    const auto& th = run.phaser.featureThreads();
    ASSERT_EQ(th.size(), 11u);
    // A thread's allele at a window is the number of its center. Which haplotype gets which number
    // is not fixed, so both are read from known reads and the others are compared with them.
    const int32_t c1 = th[0].features.at(0).allele, c2 = th[4].features.at(0).allele;
    EXPECT_NE(c1, c2);
    EXPECT_EQ(th[8].features.at(0).allele, c2);
    EXPECT_EQ(th[9].features.at(0).allele, c2);
    EXPECT_EQ(th[10].features.at(0).allele, -1);
    // The locus is the window's first variant, although "u" itself starts at 1150 and does not
    // cover it.
    EXPECT_EQ(th[10].features.at(0).locus, 1000);
    EXPECT_EQ(th[10].name, "u");
}

TEST(RegionPhaser, PhasesTwoHaplotypes)
{
    const std::vector<uint32_t> pos{1000, 1100, 1200, 1300};
    std::vector<VcfEvt> evts;
    for (uint32_t p : pos) evts.push_back(snv(p));
    ReadSet rs;
    // Even reads show the first haplotype and odd ones the second, three of each. a0 starts at 950
    // and a5 ends before 955 + 400 = 1355, the outer bounds checked below, while 1301 is one past
    // the last variant.
    for (int i = 0; i < 6; ++i) rs.add('a' + std::to_string(i), 950 + uint32_t(i), "400M", 1 + i % 2, pos);
    RegionRun run;
    std::string log;
    run.run(rs, evts, 6, 2, &log);
    ASSERT_EQ(run.blocks.size(), 1u) << log;
    const PhaseBlock& pb = run.blocks.front();
    EXPECT_EQ(pb.s, 1000u);
    EXPECT_EQ(pb.e, 1301u);
    EXPECT_EQ(pb.rs, 950u);
    EXPECT_EQ(pb.re, 1355u);
    ASSERT_EQ(pb.variants.size(), 4u);
    // The order of the two haplotypes is arbitrary, so the test asks only that they differ at the
    // first variant and that each keeps the same allele over all four.
    EXPECT_NE(pb.haps[0][0], pb.haps[1][0]);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(pb.haps[0][i], pb.haps[0][0]);
        EXPECT_EQ(pb.haps[1][i], pb.haps[1][0]);
    }
    EXPECT_EQ(pb.reads.size(), 6u);
    // a0 shows allele 0 at all four variants. The index picks whichever haplotype has allele 0: it
    // scores 0, and the other loses one point per mismatch, giving -4.
    EXPECT_EQ(pb.reads.at("a0").scores[pb.haps[0][0] == 0 ? 0 : 1], 0);
    EXPECT_EQ(pb.reads.at("a0").scores[pb.haps[0][0] == 0 ? 1 : 0], -4);
    // Three reads of each haplotype in the middle: phased, balanced, half
    // the coverage of 6 each; one read at the first base: biased.
    const BedList& beds = run.beds.front();
    // Bed runs are 1-based and half-open, so the 0-based p is looked up as p + 1. The result -1
    // means that no run holds the position.
    auto flagsAt = [&](uint32_t p) {
        for (const BedInterval& r : beds)
            if (r.start <= p + 1 && p + 1 < r.end) return int(r.flags);
        return -1;
    };
    EXPECT_EQ(flagsAt(1100), kBedPhased);
    EXPECT_EQ(flagsAt(950), kBedPhased | kBedPhaseBias | kBedLowCov);
    EXPECT_EQ(beds.front().start, 951u);
    EXPECT_EQ(beds.back().end, 1356u);
    EXPECT_NE(log.find("TotEvts 4 HighConfEvtRanges 1 :"), std::string::npos) << log;
}

TEST(RegionPhaser, ClampedEmptyBlockIsInvalid)
{
    // The reads phase the candidate sites at 1000-1300; the region's only
    // selected variant, at 5000, has no read: the block clamped to it is empty.
    const std::vector<uint32_t> pos{1000, 1100, 1200, 1300};
    // kPileup keeps the four sites out of the region. 5000 lies 3,700 past 1300, more than the
    // 2,000 that variants of one window may be apart.
    std::vector<VcfEvt> evts;
    for (uint32_t p : pos) evts.push_back(snv(p, VcfEvt::kPileup));
    evts.push_back(snv(5000));
    ReadSet rs;
    for (int i = 0; i < 6; ++i) rs.add('a' + std::to_string(i), 950 + uint32_t(i), "400M", 1 + i % 2, pos);
    RegionRun run;
    std::string log;
    run.run(rs, evts, 6, 1, &log);
    // The rejected block must leave neither a block nor a bed list, so that the two outputs stay
    // in step.
    EXPECT_TRUE(run.blocks.empty());
    EXPECT_TRUE(run.beds.empty());
    EXPECT_NE(log.find("Invalid block\n"), std::string::npos) << log;
}

TEST(RegionPhaser, Linking)
{
    // Two blocks over 4 variants each, reads 0-3; their phases and weights.
    auto block = [](int32_t evts, std::vector<int32_t> phase, std::vector<double> wt) {
        // Each block phases two of the four variants, 0 on the first haplotype and 1 on the
        // second, and has -1 elsewhere. A read phase of 0 means unphased.
        HighConfBlock b;
        b.evts = b.hc_s = evts;
        b.evte = b.hc_e = evts + 2;
        b.ext_lo = 0;
        b.ext_hi = 4;
        b.haps[0] = {-1, -1, -1, -1};
        b.haps[1] = {-1, -1, -1, -1};
        for (int32_t k = evts; k < evts + 2; ++k) {
            b.haps[0][size_t(k)] = 0;
            b.haps[1][size_t(k)] = 1;
        }
        b.read_phase = std::move(phase);
        b.read_wt = std::move(wt);
        b.read_flags.assign(b.read_phase.size(), 0);
        b.evt_tags.assign(4, 0);
        return b;
    };
    // With equal weights, read 0 agrees (1 and 1) and read 1 disagrees (2 and 1) at 5000 each, so
    // the votes cancel; like a link without shared reads, it is poor and not flipped. When both
    // reads disagree the link flips, and it is the earlier block that is swapped: hap0 starts with
    // 1, 1 and the second block's 0, 0 stays.
    struct Case {
        const char* what;
        std::vector<int32_t> p0, p1;
        std::vector<double> w0, w1;
        bool flip, poor;
        std::vector<int32_t> hap0; // the combined block's first haplotype
    } cases[] = {
        {"no shared phased read", {1, 2, 0, 0}, {0, 0, 1, 2}, {5000, 5000, 0, 0}, {0, 0, 5000, 5000}, false, true,
         {0, 0, 0, 0}},
        {"equal weights", {1, 2, 0, 0}, {1, 1, 0, 0}, {5000, 5000, 0, 0}, {5000, 5000, 0, 0}, false, true,
         {0, 0, 0, 0}},
        {"agreeing reads", {1, 2, 0, 0}, {1, 2, 0, 0}, {5000, 5000, 0, 0}, {3000, 3000, 0, 0}, false, false,
         {0, 0, 0, 0}},
        {"disagreeing reads flip", {1, 2, 0, 0}, {2, 1, 0, 0}, {5000, 5000, 0, 0}, {3000, 3000, 0, 0}, true, false,
         {1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<HighConfBlock> blocks{block(0, c.p0, c.w0), block(2, c.p1, c.w1)};
        HighConfBlock combined;
        const auto calls = linkHighConfBlocks(blocks, combined);
        // Two blocks have one junction and so one call. A poor call still joins them, which is why
        // the range checks below are the same for all cases.
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].flip, c.flip) << c.what;
        EXPECT_EQ(calls[0].poor, c.poor) << c.what;
        EXPECT_EQ(combined.haps[0], c.hap0) << c.what;
        EXPECT_EQ(combined.hc_s, 0) << c.what;
        EXPECT_EQ(combined.hc_e, 4) << c.what;
        EXPECT_EQ(combined.evte, 4) << c.what;
    }
    // Read merge: a read phased only in the second block takes its phase;
    // one phased differently in the two becomes unphased.
    std::vector<HighConfBlock> blocks{block(0, {1, 2, 0, 1}, {5000, 5000, 0, 4000}),
                                      block(2, {1, 2, 2, 2}, {3000, 6000, 2000, 1000})};
    HighConfBlock combined;
    linkHighConfBlocks(blocks, combined);
    // Reads 0 and 1 agree and keep their phases, read 2 takes 2 from the second block, and read 3
    // has 1 against 2 and becomes 0. Each weight is the larger of the two, so read 3 keeps 4000
    // even though it is now unphased.
    EXPECT_EQ(combined.read_phase, (std::vector<int32_t>{1, 2, 2, 0}));
    EXPECT_EQ(combined.read_wt, (std::vector<double>{5000, 6000, 2000, 4000}));
}

TEST(RegionPhaser, GeneratePhaseBlock)
{
    // Variants at 1000..1400; the combined block phases 0-4 with tags as
    // given; reads as given. Tracker coverage 10 over [900, 1350).
    const std::vector<uint32_t> pos{1000, 1100, 1200, 1300, 1400};
    std::vector<VcfEvt> evts;
    for (uint32_t p : pos) evts.push_back(snv(p));
    struct ReadSpec {
        uint32_t start;
        const char* cigar;
        int phase;
        bool poor;
    };
    // The deletion cases turn on length 20, from 1140 to 1159: a limit of 10 removes that read at
    // 1145 and leaves one phase alone, which is bias, while 20 and -1 keep it. At 1100 ten reads
    // stand against one; the five "200M" reads end at 1189, so 1200 has five against one. With
    // tagged end variants dropped, the bounds start at 1001, one past the dropped 1000, and not at
    // the next variant.
    struct Case {
        const char* what;
        std::vector<ReadSpec> reads;
        std::vector<uint8_t> tags;
        int ignoreDel;
        // Expected: block bounds, variants kept, flags at some positions.
        uint32_t s, e, ext_s, ext_e;
        size_t nVariants;
        std::map<uint32_t, uint8_t> flagsAt;
        size_t nReads;
    } cases[] = {
        {"phased, outside the tracker EXT_LOWCOV",
         {{990, "420M", 1, false}, {990, "420M", 2, false}},
         {0, 0, 0, 0, 0}, 300, 1000, 1401, 990, 1410, 5,
         {{995, kBedPhased | kBedLowCov}, {1349, kBedPhased | kBedLowCov}, {1350, kBedPhased | kBedExtLowCov}}, 2},
        {"unphased reads only: LOWCOV",
         {{1050, "360M", 1, false}, {1050, "360M", 2, false}, {990, "100M", 0, false}},
         {0, 0, 0, 0, 0}, 300, 1000, 1401, 990, 1410, 5,
         {{995, kBedLowCov}, {1060, kBedPhased | kBedLowCov}}, 3},
        {"10 against 1 is bias, 5 against 1 is not",
         {{990, "420M", 1, false}, {990, "420M", 1, false}, {990, "420M", 1, false}, {990, "420M", 1, false},
          {990, "420M", 1, false}, {990, "420M", 2, false}, {990, "200M", 1, false}, {990, "200M", 1, false},
          {990, "200M", 1, false}, {990, "200M", 1, false}, {990, "200M", 1, false}},
         {0, 0, 0, 0, 0}, 300, 1000, 1401, 990, 1410, 5,
         {{1100, kBedPhased | kBedLowCov | kBedPhaseBias}, {1200, kBedPhased | kBedLowCov}}, 11},
        {"a deletion over ignore_del_len adds no coverage",
         {{990, "420M", 1, false}, {990, "150M20D250M", 2, false}},
         {0, 0, 0, 0, 0}, 10, 1000, 1401, 990, 1410, 5,
         {{1145, kBedPhased | kBedLowCov | kBedPhaseBias}, {1139, kBedPhased | kBedLowCov}}, 2},
        {"one within it does",
         {{990, "420M", 1, false}, {990, "150M20D250M", 2, false}},
         {0, 0, 0, 0, 0}, 20, 1000, 1401, 990, 1410, 5, {{1145, kBedPhased | kBedLowCov}}, 2},
        {"a negative ignore_del_len keeps every deletion",
         {{990, "420M", 1, false}, {990, "150M20D250M", 2, false}},
         {0, 0, 0, 0, 0}, -1, 1000, 1401, 990, 1410, 5, {{1145, kBedPhased | kBedLowCov}}, 2},
        {"tagged ends dropped, inner tags kept",
         {{990, "420M", 1, false}, {990, "420M", 2, false}},
         {kTagPoor, 0, kTagBias, 0, 136}, 300, 1001, 1400, 1001, 1400, 3,
         {{1001, kBedPhased | kBedLowCov}, {1399, kBedExtLowCov | kBedPhased}}, 2},
        {"a poor read: poor tally only, no entry",
         {{990, "420M", 1, false}, {990, "420M", 2, false}, {990, "100M", 1, true}},
         {0, 0, 0, 0, 0}, 300, 1000, 1401, 990, 1410, 5,
         {{995, kBedPhased | kBedLowCov | kBedPoor}, {1095, kBedPhased | kBedLowCov}}, 2},
    };
    for (const Case& c : cases) {
        ReadSet rs;
        std::vector<ReadEvtThread> threads(c.reads.size());
        HighConfBlock b;
        b.hc_s = 0;
        b.hc_e = 5;
        b.haps[0] = {0, 0, 0, 0, 0};
        b.haps[1] = {1, 1, 1, 1, 1};
        b.evt_tags = c.tags;
        // threads, read_phase and read_flags are parallel arrays, so one entry per read is added
        // to each in the same order.
        for (size_t r = 0; r < c.reads.size(); ++r) {
            const ReadSpec& s = c.reads[r];
            // An unphased read still needs bases at the variants, so it shows the first haplotype;
            // its phase of 0 is given only through read_phase.
            Read* read = rs.add('g' + std::to_string(r), s.start, s.cigar, s.phase ? s.phase : 1, pos);
            getReadEvtThread(*read, pos, threads[r]);
            b.read_phase.push_back(s.poor ? 0 : s.phase);
            b.read_flags.push_back(s.poor ? kReadPoor : 0);
        }
        PhaserParams params;
        params.ignore_del_len = c.ignoreDel;
        // At 995 one poor read over a coverage of 10 is 0.1, above this limit. At 1095 that read
        // has ended and the flag is gone.
        params.max_poor_depth_ratio = 0.05; // one poor read in 10 is POOR
        const ReadVariantTracker tracker = trackerWith(evts, 900, 1350, 10);
        PhaseBlock pb;
        BedList beds;
        PhaseBlockScratch scratch;
        generatePhaseBlock(b, params, kChr, evts, threads, tracker, pb, beds, scratch);
        EXPECT_EQ(pb.s, c.s) << c.what;
        EXPECT_EQ(pb.e, c.e) << c.what;
        EXPECT_EQ(pb.ext_s, c.ext_s) << c.what;
        EXPECT_EQ(pb.ext_e, c.ext_e) << c.what;
        ASSERT_EQ(pb.variants.size(), c.nVariants) << c.what;
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            // Variants lie 100 apart from 1000, so the position gives the index into the tags:
            // 1200 is tag 2. This also holds when the first variant was dropped and i no longer
            // matches.
            EXPECT_EQ(pb.variant_tags[i], c.tags[size_t(pb.variants[i].pos - 1000) / 100]) << c.what;
            EXPECT_EQ(pb.variants[i].flags, VcfEvt::kVcf | pb.variant_tags[i]) << c.what;
        }
        EXPECT_EQ(pb.reads.size(), c.nReads) << c.what;
        // The runs cover [ext_s, ext_e) without gaps.
        ASSERT_FALSE(beds.empty()) << c.what;
        EXPECT_EQ(beds.front().start, pb.ext_s + 1) << c.what;
        EXPECT_EQ(beds.back().end, pb.ext_e + 1) << c.what;
        // Each run must begin where the one before ends, and neighbours must differ in flags, so
        // equal stretches have to be merged into one run.
        for (size_t i = 1; i < beds.size(); ++i) {
            EXPECT_EQ(beds[i].start, beds[i - 1].end) << c.what;
            EXPECT_NE(beds[i].flags, beds[i - 1].flags) << c.what;
        }
        for (const auto& [p, flags] : c.flagsAt) {
            const auto it = std::find_if(beds.begin(), beds.end(),
                                         [&](const BedInterval& r) { return r.start <= p + 1 && p + 1 < r.end; });
            ASSERT_NE(it, beds.end()) << c.what << " " << p;
            EXPECT_EQ(int(it->flags), int(flags)) << c.what << " at " << p;
        }
    }
}
