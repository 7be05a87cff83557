// The candidate file: the line format, round trips (bytes and fields,
// names holding ':' ',' '%'), the strict parser's bad lines, the loaders'
// failures; and the high-level candidates made from linked breakends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/SvCluster.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

// Checks that a candidate survives the trip from struct to tab-separated text and back, that
// malformed text is refused with its position, and that linked breakends give rise to an insertion
// candidate. A fully filled candidate first goes through candidateLine and parseCandidate alone,
// then through saveCandidates and loadCandidates on real files. Signature loading is tested beside
// them because it treats bad input differently: it skips a line where the candidate loader throws.
// The last tests queue segments together with split candidates at their ends and let generate_sv
// append its results to that same queue.
const std::vector<Contig> kContigs = {{"c1", 0, 1000000}, {"X", 0, 1000000}, {"chr1", 0, 1000000}, {"1", 0, 1000000}};
// Each value is the name's position in kContigs. Writing goes from index to name and parsing from
// name to index, so a change to one table without the other breaks the round trips.
const std::map<std::string, int> kNames = {{"c1", 0}, {"X", 1}, {"chr1", 2}, {"1", 3}};

// Nearly every number differs from the others, so two fields swapped in the writer or the parser
// change the expected line.
SVCandidate sample()
{
    SVCandidate c;
    c.contig0 = 0;
    c.pos0 = 1005;
    c.neg0 = true;
    c.contig1 = 1;
    c.pos1 = 4995;
    c.neg1 = false;
    c.len = -12;
    c.split = true;
    c.support = 7;
    c.min0 = 1000;
    c.max0 = 1010;
    c.min1 = 4990;
    c.max1 = 5000;
    c.cov_near0 = 31;
    c.cov_far0 = 32;
    c.cov_near1 = 33;
    c.cov_far1 = 34;
    c.cov_mid = 35;
    c.sd_pos0 = 1.25;
    // Six decimals are written, so this comes out as 2.000000 and the third below as 0.333333.
    // Neither can be restored in full from the text.
    c.sd_pos1 = 2.0000004;
    c.sd_len = 1.0 / 3;
    c.filter = 6;
    // Inserted as b, then a, while the expected line lists a first: the output goes by name, not
    // by insertion.
    c.reads["b"] = {1, 2, 3, 4};
    c.reads["a"] = {-5, 6, 7, 8};
    return c;
}

TEST(SvCandidateLine, Format)
{
    SVCandidate c = sample();
    // The column order is not the field order: cov_mid (35) stands ahead of the two near,far
    // pairs. A true neg flag is written as +, a false one as -.
    EXPECT_EQ(candidateLine(c, kContigs), "c1\t1005\t+\tX\t4995\t-\t-12\tS\t7\t1000,1010\t4990,5000\t35\t31,32\t33,34\t"
                                          "1.250000,2.000000,0.333333\t6\ta:-5:6:7:8,b:1:2:3:4");
    // Without reads the last column must still hold something, a single dot, so that the line
    // keeps its 17 fields.
    c.reads.clear();
    c.split = false;
    const std::string line = candidateLine(c, kContigs);
    EXPECT_EQ(line.substr(line.size() - 2), "\t.");
    EXPECT_NE(line.find("\tR\t"), std::string::npos);
}

SVCandidate parseLine(std::string line)
{
    SVCandidate c;
    parseCandidate(kNames, line.data(), line.size(), c, 0, "DiveZadaRE", "f.txt");
    return c;
}

TEST(SvCandidateLine, RoundTripOfFieldsAndOddNames)
{
    SVCandidate c = sample();
    // The comma separates reads and % starts an escape, so these become %2C and %25. The colon
    // stays as it is, which means the four numbers have to be taken from the right end of the
    // entry.
    c.reads["m64:1,2%3:x"] = {9, 10, 11, 12};
    // A name that already looks like an escape. It must come back as these three characters, not
    // as a comma, so decoding may happen just once.
    c.reads["%2C"] = {1, 1, 1, 1};
    const std::string line = candidateLine(c, kContigs);
    EXPECT_NE(line.find("m64:1%2C2%253:x:9:10:11:12"), std::string::npos);
    const SVCandidate r = parseLine(line + "\n");
    // Comparing the rewritten text covers every column at once, at the precision the format keeps;
    // the checks below compare the fields themselves.
    EXPECT_EQ(candidateLine(r, kContigs), line);
    EXPECT_EQ(r.reads, c.reads);
    EXPECT_EQ(r.pos0, c.pos0);
    EXPECT_EQ(r.min1, c.min1);
    EXPECT_EQ(r.cov_mid, c.cov_mid);
    EXPECT_EQ(r.filter, c.filter);
    EXPECT_NEAR(r.sd_len, c.sd_len, 1e-6);
    // The dot has to parse as no reads at all, not as a malformed read entry.
    EXPECT_TRUE(parseLine("c1\t1\t-\tc1\t2\t+\t3\tR\t1\t1,1\t2,2\t0\t0,0\t0,0\t0,0,0\t0\t.\n").reads.empty());
    // A position whose unsigned arithmetic wrapped is written negative and read back the same.
    c.max0 = uint32_t(-486);
    EXPECT_EQ(candidateLine(parseLine(candidateLine(c, kContigs) + "\n"), kContigs), candidateLine(c, kContigs));
}

TEST(SvCandidateLine, BadLinesStopWithFileAndLine)
{
    // A valid line of 17 fields, left without its line feed so that it can serve as the first bad
    // case itself.
    const std::string good = "c1\t1\t-\tc1\t2\t+\t3\tR\t1\t1,1\t2,2\t0\t0,0\t0,0\t0,0,0\t0\tr:1:2:3:4";
    // Rebuilds the good line with one zero-based field replaced and a line feed added, so that a
    // case fails for that field alone.
    auto with = [&](int field, const std::string& text) {
        std::vector<std::string> f;
        size_t s = 0;
        for (size_t e; (e = good.find('\t', s)) != std::string::npos; s = e + 1) f.push_back(good.substr(s, e - s));
        // No tab follows the last field, so the loop misses it. Without this push, index 16 would
        // lie past the end of f.
        f.push_back(good.substr(s));
        f[size_t(field)] = text;
        std::string out;
        for (size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
        return out + "\n";
    };
    const struct {
        std::string line;
        std::string reason;
    } cases[] = {
        {good, "no line feed"},
        {good.substr(0, good.rfind('\t')) + "\n", "16 fields, 17 expected"},
        {good + "\textra\n", "18 fields, 17 expected"},
        {with(0, "chr9"), "bad contig"},
        {with(3, "chrUn"), "bad contig"},
        {with(1, "12x"), "bad contig or number"},
        {with(8, "-1"), "bad support"},
        {with(9, "1"), "breakend range 0 has 1 numbers"},
        {with(10, "1,2,3"), "breakend range 1 has 3 numbers"},
        {with(11, "4.5"), "bad cov_mid"},
        {with(12, "1"), "breakend depths 0"},
        {with(13, "1,x"), "bad far depth"},
        {with(14, "0,0"), "deviations have 2 numbers"},
        {with(14, "0,0,nan?"), "bad deviation"},
        {with(15, "8"), "bad filter"},
        {with(16, "r:1:2:3"), "is not name:pos0:pos1:len:net"},
        {with(16, ":1:2:3:4"), "is not name:pos0:pos1:len:net"},
        {with(16, "r:1:2:3:4,s"), "is not name:pos0:pos1:len:net"},
        {with(16, "r:1:2:3:4x"), "bad read number"},
        {with(16, "r%2:1:2:3:4"), "bad escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            parseLine(c.line);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            // The caller's name, the file and the one-based line come first; the reason is matched
            // apart as a substring.
            EXPECT_NE(what.find("DiveZadaRE: candidate file f.txt line 1: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

TEST(SvCandidateFile, SaveLoadSaveSameBytesAndFailures)
{
    testutil::TempDir dir("pel_lr_cand");
    std::deque<SVCandidate> q{sample(), sample()};
    // The second candidate has no reads and another position, so the file carries the dot form and
    // a swapped order would be noticed.
    q[1].reads.clear();
    q[1].pos0 = 7;
    const std::string path = dir.file("cand.txt");
    saveCandidates("DiveZadaRE", path, q, kContigs);
    std::deque<SVCandidate> back{sample()}; // emptied by the loader
    loadCandidates("DiveZadaRE", path, kNames, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].pos0, 7u);
    saveCandidates("DiveZadaRE", dir.file("again.txt"), back, kContigs);
    // Equal bytes after a second save show that the rounded deviations are stable: once cut to six
    // decimals, they print the same again.
    EXPECT_EQ(testutil::readFile(dir.file("again.txt")), testutil::readFile(path));

    // The inner catch checks the message and rethrows, so that the outer macro still sees the
    // exception. A load that succeeds fails the outer check.
    EXPECT_THROW(
        {
            try {
                loadCandidates("DiveZadaRE", dir.file("none.txt"), kNames, back);
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "DiveZadaRE: Failed to open candidate file");
                throw;
            }
        },
        RuntimeError);
    // A bad line in the middle names its line; an unknown contig stops the load.
    std::string text = testutil::readFile(path);
    // Appends a copy of the whole two-line text whose leading c1 is replaced by c9. The bad line
    // is then the third of four, with a good one after it.
    testutil::writeFile(dir.file("bad.txt"), text + "c9" + text.substr(text.find('\t')));
    try {
        loadCandidates("DiveZadaRE", dir.file("bad.txt"), kNames, back);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.txt line 3: "), std::string::npos) << e.what();
    }
    // An unwritable path: an error, and nothing created.
    EXPECT_THROW(saveCandidates("DiveZadaRE", dir.file("nodir/c.txt"), q, kContigs), RuntimeError);
    EXPECT_FALSE(fs::exists(dir.file("nodir")));
}

// Five lines give two signatures: the second has an unknown contig, the third a bad number, and
// the fifth no line feed at its end.
TEST(SvSignatureFile, LoaderSkipsRejectedLinesAndSharesNames)
{
    testutil::TempDir dir("pel_lr_sig");
    testutil::writeFile(dir.file("s.txt"), "c1\t10\t+\tc1\t20\t-\t5\tS\tr1\n"
                                           "c9\t10\t+\tc1\t20\t-\t5\tS\tr1\n"
                                           "c1\t1x\t+\tc1\t20\t-\t5\tS\tr1\n"
                                           "c1\t30\t-\tX\t40\t-\t7\tR\tr1\n"
                                           "c1\t50\t+\tc1\t60\t-\t5\tS\tr2");
    std::deque<SvEdgeSignature> q;
    // Owns the read names. The signatures hold views into these strings, so this deque has to live
    // as long as the queue is used.
    std::deque<std::string> names;
    loadSignatures("DiveZadaRE", dir.file("s.txt"), kNames, q, names);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].contig1, 1);
    EXPECT_FALSE(q[1].split);
    EXPECT_FALSE(q[1].neg0);
    // Equal addresses, not just equal text: both signatures view one stored name. The name r2 of
    // the dropped last line is not stored either.
    EXPECT_EQ(q[0].name.data(), q[1].name.data());
    EXPECT_EQ(names.size(), 1u);
    // Every line rejected: an empty queue, and clustering makes nothing.
    testutil::writeFile(dir.file("bad.txt"), "c9\t10\t+\tc1\t20\t-\t5\tS\tr1\nc1\t10\t+\tc1\t20\t-\t5\tS\n");
    // The queue still holds the two signatures from the first load, so the empty result also shows
    // that the loader clears it.
    loadSignatures("DiveZadaRE", dir.file("bad.txt"), kNames, q, names);
    EXPECT_TRUE(q.empty());
    DiveZadaRE::Param param;
    // With no least count, an empty queue is not turned away for being too small.
    param.min_sv_cluster = 0;
    std::vector<std::vector<uint64_t>> coverage(4);
    std::deque<SVCandidate> out;
    SvCluster(kContigs, param, coverage, 0, nullptr, 0).cluster(q, out);
    EXPECT_TRUE(out.empty());
    try {
        loadSignatures("DiveZadaRE", dir.file("none.txt"), kNames, q, names);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DiveZadaRE: can't open signature align file ");
    }
}

// --- high-level candidates --------------------------------------------------

struct HighLevel {
    DiveZadaRE::Param param;
    // One depth value per 100 bases of a 1 Mb contig, plus two entries at the end, all at depth
    // 30.
    std::vector<std::vector<uint64_t>> coverage = std::vector<std::vector<uint64_t>>(4, std::vector<uint64_t>(10002, 30));
    std::deque<SVCandidate> queue;

    // A segment on c1 at [start, start + 2000] whose ends split candidates
    // link to far ends (farContig, farLeft, not neg) and (farContig,
    // farLeft + farGap, neg).
    void link(uint32_t start, int32_t farContig, uint32_t farLeft, uint32_t farGap, int32_t support, int reads,
              const std::string& tag)
    {
        SVCandidate h;
        h.contig0 = h.contig1 = 0;
        h.pos0 = h.min0 = h.max0 = start;
        h.neg0 = false;
        h.pos1 = h.min1 = h.max1 = start + 2000;
        h.neg1 = true;
        h.len = 2000;
        h.split = false;
        h.support = support;
        // The number of reads is set apart from support, because the tests need the two to differ.
        for (int i = 0; i < reads; ++i) h.reads[tag + std::to_string(i)] = {1, 2, 3, 0};
        // One link adds three entries, the segment and its two split candidates, so the expected
        // queue sizes are three per link plus what generate_sv appends.
        queue.push_back(h);
        queue.push_back(split(start, false, farContig, farLeft, false));
        queue.push_back(split(start + 2000, true, farContig, farLeft + farGap, true));
    }
    // The near end is an exact point, while the far end gets a range of 100 bases to both sides.
    // These ranges reappear in the min and max values of the result.
    static SVCandidate split(uint32_t nearPos, bool nearNeg, int32_t farContig, uint32_t farPos, bool farNeg)
    {
        SVCandidate u;
        u.contig0 = 0;
        u.pos0 = u.min0 = u.max0 = nearPos;
        u.neg0 = nearNeg;
        u.contig1 = farContig;
        u.pos1 = farPos;
        u.min1 = farPos - 100;
        u.max1 = farPos + 100;
        u.neg1 = farNeg;
        u.split = true;
        u.support = 5;
        return u;
    }
    void run()
    {
        SvCluster sc(kContigs, param, coverage, 10000, nullptr, 0);
        sc.generate_sv(queue);
    }
};

TEST(SvHighLevel, MakesAnInsertionAtTheFarPlace)
{
    HighLevel h;
    h.link(10000, 1, 50000, 10, 3, 3, "r");
    h.run();
    ASSERT_EQ(h.queue.size(), 4u);
    const SVCandidate& q = h.queue.back();
    EXPECT_EQ(q.contig0, 1);
    // The middle of the far ends 50000 and 50010. The range runs from 50000 - 100 to 50010 + 100,
    // and both ends share the position.
    EXPECT_EQ(q.pos0, 50005u);
    EXPECT_EQ(q.pos1, 50005u);
    EXPECT_TRUE(q.neg0);
    EXPECT_FALSE(q.neg1);
    EXPECT_EQ(q.len, 2010); // 0 + 2000 (near ends) + 10 (far ends) + 2000 (segment)
    EXPECT_EQ(q.support, 3);
    EXPECT_EQ(q.min0, 49900u);
    EXPECT_EQ(q.max1, 50110u);
    EXPECT_EQ(q.cov_near0, 30u); // annotated
}

// One condition changes per case. Support is tested on the segment's support value, since three
// reads are present even where support is 2. The size bound is strict: a length of 2010 fails at
// 2010 and passes at 2009.
TEST(SvHighLevel, Rules)
{
    const struct {
        const char* what;
        int32_t farContig;
        int32_t support;
        int32_t minSvSize;
        bool made;
    } cases[] = {
        {"support 2", 1, 2, 40, false}, {"contig X", 1, 3, 40, true},   {"contig 1", 3, 3, 40, true},
        {"contig chr1", 2, 3, 40, false}, {"b = min_sv_size", 1, 3, 2010, false},
        {"b = min_sv_size + 1", 1, 3, 2009, true},
    };
    for (const auto& c : cases) {
        HighLevel h;
        h.param.min_sv_size = c.minSvSize;
        h.link(10000, c.farContig, 50000, 10, c.support, 3, "r");
        h.run();
        EXPECT_EQ(h.queue.size(), c.made ? 4u : 3u) << c.what;
    }
}

TEST(SvHighLevel, SecondMergesIntoTheFirstAndTiesPickTheEarlier)
{
    HighLevel h;
    h.link(10000, 1, 50000, 10, 3, 3, "r");
    h.link(30000, 1, 50010, 10, 3, 4, "s");
    h.run();
    ASSERT_EQ(h.queue.size(), 7u);
    const SVCandidate& q = h.queue.back();
    // Counts reads, 3 + 4, and not the support of the segments, which would add up to 6.
    EXPECT_EQ(q.support, 7);
    // The first (in the index since it was appended) had fewer reads, so it
    // took the second's ends.
    EXPECT_EQ(q.pos0, 50015u);
    EXPECT_EQ(q.min0, 49900u);
    EXPECT_EQ(q.max0, 50120u);
    HighLevel t;
    t.link(10000, 1, 50000, 10, 3, 3, "r");
    // An equally supported left breakend later in the queue with another far end.
    t.queue.push_back(HighLevel::split(10000, false, 1, 49990, false));
    t.run();
    ASSERT_EQ(t.queue.size(), 5u);
    // The later breakend at 49990 lies 20 bases from the right far end and would have given 2020.
    EXPECT_EQ(t.queue.back().len, 2010);
}

} // namespace
