// The variant phaser's front half without reads: the pileup-candidate rule,
// record selection, the tracker's buffer and the region cut, on hand-made
// counts, lines and queues.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "algo/phaser/VariantTracker.h"

namespace {

// The depth `good` is summed from the five base counts, so a case cannot state a depth that its
// bases contradict; mismatches and deletions are set on their own. For example counts(5, 0, 4, 0,
// 0, 4, 0) has depth 9.
LocusCounts counts(uint32_t a, uint32_t c, uint32_t g, uint32_t t, uint32_t other, uint32_t mismatches,
                   uint32_t deletions)
{
    LocusCounts r;
    r.bases[0] = a;
    r.bases[1] = c;
    r.bases[2] = g;
    r.bases[3] = t;
    r.bases[4] = other;
    r.good = a + c + g + t + other;
    r.mismatches = mismatches;
    r.deletions = deletions;
    return r;
}

} // namespace

TEST(PileupCandidate, DepthAndFractionThresholds)
{
    struct Case {
        const char* what;
        LocusCounts c;
        char refBase;
        bool candidate;
        const char* alts;
    };
    // Most rows sit on either side of a limit. At depth 20, 3 T reads (0.15) make an alt and 2 do
    // not; 16 reads of the commonest base pass and 17 (0.85) fail; 3 deletions pass and 4 fail,
    // though deletions are not part of the depth. In "alt twice" the 4 mismatches split into 2 C
    // and 2 other, so no single alt gets to 3.
    const Case cases[] = {
        {"depth 9, half alt", counts(5, 0, 4, 0, 0, 4, 0), 'A', false, ""},
        {"depth 10, half alt", counts(5, 0, 5, 0, 0, 5, 0), 'A', true, "G"},
        {"depth 20, 3 alt", counts(17 - 1, 0, 0, 3, 1, 4, 0), 'A', true, "T"},
        {"depth 20, 17 of one base", counts(17, 0, 0, 3, 0, 3, 0), 'A', false, ""},
        {"depth 20, 2 mismatches", counts(18, 0, 0, 2, 0, 2, 0), 'A', false, ""},
        {"depth 20, 3 mismatches, alt twice", counts(17 - 1, 2, 0, 0, 2, 4, 0), 'A', false, ""},
        {"depth 20, 3 deletions", counts(10, 10, 0, 0, 0, 10, 3), 'A', true, "C"},
        {"depth 20, 4 deletions", counts(10, 10, 0, 0, 0, 10, 4), 'A', false, ""},
        {"two alts in base order", counts(4, 0, 8, 8, 0, 20, 0), 'C', true, "AGT"},
        {"ref N is no site", counts(0, 10, 10, 0, 0, 20, 0), 'N', false, ""},
        {"lower-case ref is no site", counts(0, 10, 10, 0, 0, 20, 0), 'c', false, ""},
    };
    for (const Case& k : cases) {
        char ref = 0;
        std::string alts;
        EXPECT_EQ(pileupCandidate(k.c, k.refBase, ref, alts), k.candidate) << k.what;
        // ref and alts are compared for accepted sites alone, so a rejected call may leave
        // anything in them.
        if (k.candidate) {
            EXPECT_EQ(ref, k.refBase) << k.what;
            EXPECT_EQ(alts, k.alts) << k.what;
        }
    }
}

TEST(VcfEvtParsing, SelectionRules)
{
    struct Case {
        std::string line;
        // When this is false the loop skips the later checks, so alts and het of such a row are
        // never read.
        bool parsed;
        const char* alts;
        bool het;
        const char* skip; // selectRecord's reason; null when taken
    };
    // The het column is stricter than "two different alleles": 0|1 fails for its phasing, and 0/1
    // fails when the record has three ALT alleles. A record without ALT still parses and counts as
    // het, so "no alt" has to be its own reason. Both PASS and "." get through the filter.
    const Case cases[] = {
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t0/1", true, "C", true, nullptr},
        {"c\t10\t.\tA\tC,G\t.\tPASS\t.\tGT\t1/2", true, "CG", true, nullptr},
        {"c\t10\t.\ta\tc,g\t.\t.\t.\tGT\t1/2", true, "CG", true, nullptr},
        {"c\t10\t.\tA\t.\t.\tPASS\t.\tGT\t0/1", true, "", true, "no alt"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t0|1", true, "C", false, "GT"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t1/1", true, "C", false, "GT"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t./.", true, "C", false, "GT"},
        // A missing allele is no heterozygote, whatever the other one.
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t./1", true, "C", false, "GT"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t1/.", true, "C", false, "GT"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tGT\t0/.", true, "C", false, "GT"},
        {"c\t10\t.\tA\tC,G\t.\tPASS\t.\tGT\t0/2", true, "CG", true, nullptr},
        {"c\t10\t.\tA\tC\t.\tLowQual\t.\tGT\t0/1", true, "C", true, "filter"},
        {"c\t10\t.\tA\tC,G,T\t.\tPASS\t.\tGT\t0/1/2", true, "CGT", false, "GT"},
        {"c\t10\t.\tA\tC,G,T\t.\tPASS\t.\tGT\t0/1", true, "CGT", false, "GT"},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tDP:GT\t7:0/1", true, "C", true, nullptr},
        {"c\t10\t.\tA\tC\t.\tPASS\t.\tDP\t7", true, "C", false, "GT"},
        {"c\t10\t.\tAC\tA\t.\tPASS\t.\tGT\t0/1", false, "", false, "ev assign"},
        {"c\t10\t.\tA\tAC\t.\tPASS\t.\tGT\t0/1", false, "", false, "ev assign"},
        {"c\t10\t.\tA\tC,\t.\tPASS\t.\tGT\t0/1", false, "", false, "ev assign"},
        {"c\t10\t.\tA\t,C\t.\tPASS\t.\tGT\t0/1", false, "", false, "ev assign"},
        {"c\t10\t.\tA\tC,GT\t.\tPASS\t.\tGT\t0/1", false, "", false, "ev assign"},
    };
    for (const Case& k : cases) {
        // parse gets a pointer into this copy. It is declared before the event and so outlives it,
        // and each row starts from an untouched line.
        std::string text = k.line;
        VCFCache::Event e;
        // A failed parse ends the test here, because the event would hold nothing worth checking.
        ASSERT_EQ(e.parse(text.data()), 0) << k.line;
        VcfEvt evt;
        const char* skip = selectRecord(evt, e);
        // A null reason cannot be made into a std::string, so "taken" stands for it on both sides.
        EXPECT_EQ(std::string(skip ? skip : "taken"), std::string(k.skip ? k.skip : "taken")) << k.line;
        // evt has already been through selectRecord, so whatever that call left in it must not
        // show up in the fields compared below.
        EXPECT_EQ(parseVcfEvt(evt, e), k.parsed) << k.line;
        if (!k.parsed) continue;
        // VCF positions count from 1 and evt.pos from 0, so POS 10 becomes 9.
        EXPECT_EQ(evt.pos, 9u);
        EXPECT_EQ(evt.ref, 'A') << k.line;
        EXPECT_EQ(evt.alts, k.alts) << k.line;
        EXPECT_EQ(isHetGT(evt, e), k.het) << k.line;
    }
    std::string text = "c\t10\t.\tA\tC\t.\tPASS\t.\tDP:GT\t7:0/1";
    VCFCache::Event e;
    ASSERT_EQ(e.parse(text.data()), 0);
    // GT is the second key in FORMAT here, so the value has to be found by its key's place and not
    // taken from the front.
    EXPECT_EQ(getGT(e), "0/1");
}

TEST(ReadVariantTracker, TrimDropsFrontAndResetsBeyondTheBuffer)
{
    ReadVariantTracker t;
    t.setStart(100);
    const uint32_t cov[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten values from 100 on fill positions 100 to 109; bufferEnd is one past the last of them.
    t.storeCoverage(100, cov, 10);
    EXPECT_EQ(t.bufferEnd(), 110u);
    for (uint32_t p : {100u, 104u, 108u}) t.candidateEvts.push_back(VcfEvt{"c", p, 'A', 1, "C"});
    // A span is start, end and length. The starts ascend but the ends do not, which is what the
    // trimming below depends on.
    t.readSpans.push_back({90, 103, 13});
    t.readSpans.push_back({95, 120, 25});
    t.readSpans.push_back({101, 102, 1});

    t.trimTo(100); // not beyond the start: nothing
    EXPECT_EQ(t.getStart(), 100u);
    EXPECT_EQ(t.candidateEvts.size(), 3u);

    // Four of the ten values go, so 6 are left and position 104 must still read its own value, 5.
    // The candidate at 100 and the span ending at 103 lie before the new start and go with them.
    t.trimTo(104);
    EXPECT_EQ(t.getStart(), 104u);
    EXPECT_EQ(t.length(), 6u);
    EXPECT_EQ(t.coverageAt(104), 5u);
    // A position before the start reads as 0; it must not be turned into an index in front of the
    // buffer.
    EXPECT_EQ(t.coverageAt(103), 0u);
    ASSERT_EQ(t.candidateEvts.size(), 2u);
    EXPECT_EQ(t.candidateEvts.front().pos, 104u);
    // Spans leave from the front only: the third, ended, waits behind the second.
    ASSERT_EQ(t.readSpans.size(), 2u);
    EXPECT_EQ(t.readSpans.front().start, 95u);

    // Growing after a trim keeps what is held.
    const uint32_t more[] = {20, 21};
    // The new values begin exactly at the old buffer end, 110. Position 109 must keep its 10,
    // which shows that the shift made by the trim is respected when the buffer grows.
    t.storeCoverage(110, more, 2);
    EXPECT_EQ(t.bufferEnd(), 112u);
    EXPECT_EQ(t.coverageAt(109), 10u);
    EXPECT_EQ(t.coverageAt(111), 21u);

    t.trimTo(112); // the buffer end itself: everything dropped, start moves
    EXPECT_EQ(t.length(), 0u);
    EXPECT_EQ(t.getStart(), 112u);
    // The emptied buffer can be filled again from its new start. It now ends at 115, and the span
    // ends at 300, so both lie wholly before the 500 of the next trim.
    t.storeCoverage(112, cov, 3);
    t.readSpans.push_back({112, 300, 188});
    t.trimTo(500); // beyond the buffer: reset
    EXPECT_EQ(t.getStart(), 500u);
    EXPECT_EQ(t.length(), 0u);
    EXPECT_TRUE(t.readSpans.empty());
    EXPECT_TRUE(t.candidateEvts.empty());
}

TEST(ReadVariantTracker, QueryReadSpansAndFirstSpan)
{
    ReadVariantTracker t;
    t.readSpans.push_back({0, 10, 10});
    t.readSpans.push_back({5, 30, 25});
    t.readSpans.push_back({8, 9, 1});
    t.readSpans.push_back({20, 40, 20});
    t.readSpans.push_back({40, 50, 10});
    struct Case {
        uint32_t a, b;
        std::vector<uint32_t> starts;
    };
    // Ranges and spans are half-open. For 10-20 the span 0-10 has just ended and 20-40 has not
    // begun, which leaves the one from 5. For 9-21 both of those overlap, while 8-9 has ended; it
    // sits between matching spans, so the search cannot stop at the first one that has ended.
    const Case cases[] = {
        {10, 20, {5}},        {9, 21, {0, 5, 20}}, {0, 1, {0}},  {8, 9, {0, 5, 8}},
        {40, 41, {40}},       {50, 60, {}},     {30, 40, {20}},
    };
    for (const Case& k : cases) {
        std::vector<ReadVariantTracker::ReadSpan> out;
        t.queryReadSpans(k.a, k.b, out);
        std::vector<uint32_t> starts;
        for (const auto& s : out) starts.push_back(s.start);
        EXPECT_EQ(starts, k.starts) << k.a << "-" << k.b;
    }
    // The earliest queued span still running at the position wins: at 10 the span 0-10 is over, so
    // the answer moves on to the one from 5. When nothing is found the value of s is not checked.
    uint32_t s = 0;
    EXPECT_TRUE(t.firstSpanAt(9, s));
    EXPECT_EQ(s, 0u);
    EXPECT_TRUE(t.firstSpanAt(10, s));
    EXPECT_EQ(s, 5u);
    EXPECT_TRUE(t.firstSpanAt(35, s));
    EXPECT_EQ(s, 20u);
    EXPECT_FALSE(t.firstSpanAt(55, s));
}

namespace {

// pos, span_s, span_e, link
struct P {
    uint32_t pos, s, e;
    // Strength of the tie to the variant just before it in the queue; it decides where a region
    // may be cut.
    int link;
};

std::deque<PendingEvt> queue(const std::vector<P>& ps)
{
    std::deque<PendingEvt> q;
    for (const P& p : ps) q.push_back(PendingEvt{VcfEvt{"c", p.pos, 'A', 0, "C"}, p.s, p.e, p.link});
    return q;
}

} // namespace

TEST(NextRegion, CutsAsTheLinksAndLimitsSay)
{
    struct Case {
        const char* what;
        std::vector<P> pending;
        uint32_t bufferEnd;
        int size, vars, minLink;
        bool final;
        bool taken;
        // For a row that takes nothing this is empty and `left` is the full queue size: waiting
        // must not remove or hand out a variant.
        std::vector<uint32_t> region; // positions taken
        uint32_t spanStart, spanEnd;
        size_t left;
    };
    // The region's span runs from the smallest start to the largest end of its variants: 50 to 500
    // for all four, 50 to 300 for the first two.
    const std::vector<P> linked = {{100, 50, 250, 0}, {200, 90, 300, 5}, {300, 150, 400, 3}, {400, 250, 500, 4}};
    // A region whose span ends exactly at bufferEnd is taken (180 against 180) and one base less
    // makes it wait (179). With a minimum link of 4, the link 3 at position 300 cuts there,
    // leaving 100 and 200. With size 2, 101 + 1 < 100 + 2 is false, so even direct neighbours
    // part.
    const Case cases[] = {
        {"all linked within size: one region", linked, 1000, 1000, 50, 1, false, true, {100, 200, 300, 400}, 50, 500, 0},
        {"span beyond the buffer waits", linked, 499, 1000, 50, 1, false, false, {}, 0, 0, 4},
        {"final takes it anyway", linked, 499, 1000, 50, 1, true, true, {100, 200, 300, 400}, 50, 500, 0},
        // 400 + 1 < 100 + 300 fails: stop at variant 3, cut before the
        // first weakest link (variant 2, link 3), taken whatever the buffer.
        {"size limit cuts before the weakest link", linked, 0, 300, 50, 1, false, true, {100, 200}, 50, 300, 2},
        {"equal weakest links: the first stays",
         {{100, 50, 250, 0}, {200, 90, 300, 2}, {300, 150, 400, 2}, {400, 250, 500, 2}}, 0, 300, 50, 1, false, true,
         {100}, 50, 250, 3},
        {"a link below min_region_link cuts", linked, 1000, 1000, 50, 4, false, true, {100, 200}, 50, 300, 2},
        {"a cut by link waits for its reads", linked, 299, 1000, 50, 4, false, false, {}, 0, 0, 4},
        {"one variant", {{100, 40, 180, 0}}, 180, 1000, 50, 1, false, true, {100}, 40, 180, 0},
        {"one variant beyond the buffer waits", {{100, 40, 180, 0}}, 179, 1000, 50, 1, false, false, {}, 0, 0, 1},
        {"variant count limit", linked, 1000, 1000, 3, 1, false, true, {100, 200}, 50, 300, 2},
        {"size 2 keeps neighbours apart", {{100, 50, 250, 0}, {101, 90, 300, 5}}, 1000, 2, 50, 1, false, true,
         {100}, 50, 250, 1},
        {"empty queue", {}, 1000, 1000, 50, 1, true, false, {}, 0, 0, 0},
    };
    for (const Case& k : cases) {
        // nextRegion removes what it takes, so each row needs a queue of its own.
        std::deque<PendingEvt> q = queue(k.pending);
        std::vector<VcfEvt> region;
        uint32_t s = 0, e = 0;
        EXPECT_EQ(nextRegion(q, k.bufferEnd, k.size, k.vars, k.minLink, k.final, region, s, e), k.taken) << k.what;
        std::vector<uint32_t> got;
        for (const VcfEvt& v : region) got.push_back(v.pos);
        EXPECT_EQ(got, k.region) << k.what;
        EXPECT_EQ(q.size(), k.left) << k.what;
        if (k.taken) {
            EXPECT_EQ(s, k.spanStart) << k.what;
            EXPECT_EQ(e, k.spanEnd) << k.what;
        }
    }
}

TEST(NextRegion, FinalFlagDrainsTheQueue)
{
    // The link 0 at 200 is below the minimum of 1 and cuts before it. In the next call that
    // variant is at the front, where its link no longer matters, and it joins 300 through the link
    // 3.
    std::deque<PendingEvt> q = queue({{100, 50, 250, 0}, {200, 90, 300, 0}, {300, 150, 400, 3}});
    std::vector<std::vector<uint32_t>> regions;
    std::vector<VcfEvt> region;
    uint32_t s = 0, e = 0;
    // bufferEnd is 0, so only the final flag lets regions through. region is reused between calls
    // and must be refilled, not extended, or the second one would still hold 100. The empty queue
    // ends the loop.
    while (nextRegion(q, 0, 1000, 50, 1, true, region, s, e)) {
        regions.emplace_back();
        for (const VcfEvt& v : region) regions.back().push_back(v.pos);
    }
    EXPECT_EQ(regions, (std::vector<std::vector<uint32_t>>{{100}, {200, 300}}));
    EXPECT_TRUE(q.empty());
}

TEST(NextRegionDeathTest, NoVariantToTakeIsAnInternalError)
{
    // max_region_vars below 2 (no option sets it) or a size that leaves the
    // first variant outside would make an empty region.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    std::vector<VcfEvt> region;
    uint32_t s = 0, e = 0;
    // Each EXPECT_DEATH statement runs in a child process, so this queue is still whole for the
    // second one.
    std::deque<PendingEvt> q = queue({{100, 50, 250, 0}, {200, 90, 300, 5}});
    EXPECT_DEATH(nextRegion(q, 1000, 1000, 1, 1, true, region, s, e), "max_region_vars");
    // With size 1 the check 100 + 1 < 100 + 1 fails for the first variant itself.
    EXPECT_DEATH(nextRegion(q, 1000, 1, 50, 1, true, region, s, e), "max_region_size");
}
