// Window calling: the unstable stretches of the padded window, the quiet
// flanks the window widens to, the depth limit, the previous window's rule,
// and the route each candidate takes.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "SvTestReads.h"
#include "TestUtil.h"
#include "algo/sv/longread/SvRegionCall.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::shq;

// These are the BAM operation codes, held in the low four bits of a packed CIGAR word, so their
// values must not be renumbered; code 3 is left out.
enum : uint32_t { M = 0, I = 1, D = 2, S = 4, H = 5 };

// read.cigar points into ops, so the two stay together in one heap object. A copy of the struct
// would still point at the first object's ops.
struct CigarRead {
    Read read;
    std::vector<uint32_t> ops;
};

// A read at pos with the given (length, op) pairs.
std::unique_ptr<CigarRead> cigarRead(int32_t pos, std::vector<std::pair<uint32_t, uint32_t>> cigar)
{
    auto r = std::make_unique<CigarRead>();
    int32_t end = pos;
    for (auto [len, op] : cigar) {
        r->ops.push_back(len << 4 | op);
        // M and D consume reference bases; I, S and H do not. With pos 400 and 900M 5D 395M the
        // end is 400 + 900 + 5 + 395 = 1700.
        if (op == M || op == D) end += int32_t(len);
    }
    r->read.pos = pos;
    r->read.end = end;
    // Taken after the last push_back, because growth of the vector would leave an earlier pointer
    // dangling.
    r->read.cigar = r->ops.data();
    r->read.n_cigar = int32_t(r->ops.size());
    return r;
}

// The positions whose counter differs from 0, as "from-to:value" runs.
std::string runs(const LocusStatus& l)
{
    // Adding sPadding turns an index into a contig position, and the end of a run is exclusive.
    // With sPadding 500, indexes 700 to 899 holding 1 print as 1200-1400:1.
    std::string out;
    for (size_t i = 0; i < l.status.size();) {
        size_t j = i;
        while (j < l.status.size() && l.status[j] == l.status[i]) ++j;
        if (l.status[i] != 0) {
            if (!out.empty()) out += ' ';
            out += std::to_string(l.sPadding + i) + "-" + std::to_string(l.sPadding + j) + ":" +
                   std::to_string(l.status[i]);
        }
        i = j;
    }
    return out;
}

// The quiet bounds are 100 bases outside the window, at 900 and 1200. A counter at a bound pushes
// the start to the base before the run and the end to the first position after it: a run of
// 800-1000 gives 799, a run of 1200-1400 gives 1400.
TEST(SvRegionCall, LocusStatusAndQuietFlanks)
{
    // Window [1000, 1100), padded [500, 1600).
    const struct {
        const char* what;
        int32_t pos;
        std::vector<std::pair<uint32_t, uint32_t>> cigar;
        // An indel that counts adds 1 up to 100 bases either side of it: the 5-base deletion at
        // 1300 marks 1200-1405. A long clip adds 10 and stays outside the window: the one at 950
        // marks 850-1000, the one at 1050 marks 1100-1150, which does not reach 1200 and so leaves
        // the end alone.
        std::string runs;
        uint32_t sExt, eExt;
    } cases[] = {
        {"quiet reads keep s - 100 and e + 100", 400, {{1300, M}}, "", 900, 1200},
        {"a 4-base deletion does not count", 400, {{900, M}, {4, D}, {396, M}}, "", 900, 1200},
        {"a 4-base insertion does not count", 400, {{900, M}, {4, I}, {400, M}}, "", 900, 1200},
        {"a 5-base insertion does", 400, {{900, M}, {5, I}, {400, M}}, "1200-1400:1", 900, 1400},
        {"a 5-base deletion does", 400, {{900, M}, {5, D}, {395, M}}, "1200-1405:1", 900, 1405},
        {"an indel at the head flank moves the start", 400, {{500, M}, {5, I}, {800, M}}, "800-1000:1", 799, 1200},
        {"an indel at the tail flank moves the end", 400, {{800, M}, {6, D}, {500, M}}, "1100-1306:1", 900, 1306},
        {"a clipped read right of s adds nothing", 1300, {{100, S}, {200, M}}, "", 900, 1200},
        {"a long leading clip left of s", 950, {{30, H}, {20, S}, {600, M}}, "850-1000:10", 849, 1200},
        {"a short leading clip", 950, {{39, S}, {600, M}}, "", 900, 1200},
        {"a long trailing clip", 600, {{450, M}, {60, S}}, "1100-1150:10", 900, 1200},
        {"a trailing clip past the padding", 600, {{1000, M}, {60, S}}, "", 900, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocusStatus l(1000, 1100, 500);
        const auto r = cigarRead(c.pos, c.cigar);
        // 40 is the clip limit. Hard and soft clips at one end are added up, so 30H 20S counts as
        // 50, while 39S stays below the limit.
        l.addRead(r->read, 40);
        EXPECT_EQ(runs(l), c.runs);
        uint32_t sExt = 0, eExt = 0;
        l.callWindow(sExt, eExt);
        EXPECT_EQ(sExt, c.sExt);
        EXPECT_EQ(eExt, c.eExt);
    }
    // Near the contig start the padding and the margin stop at 0.
    LocusStatus start(50, 80, 500);
    // In unsigned arithmetic 50 - 500 would wrap to a huge position, so the start has to be held
    // at 0.
    EXPECT_EQ(start.sPadding, 0u);
    uint32_t sExt = 1, eExt = 0;
    start.callWindow(sExt, eExt);
    EXPECT_EQ(sExt, 0u);
    EXPECT_EQ(eExt, 180u);
}

// A window is called only if its widened end lies beyond last_loc, and its start becomes the
// larger of sExt and last_loc - 40. For 930 that is 890, so 900 stays; for 941 it is 901.
TEST(SvRegionCall, PreviousWindowRule)
{
    const struct {
        int32_t lastLoc;
        uint32_t sExt, eExt;
        bool called;
        uint32_t start;
    } cases[] = {
        {1600, 900, 1600, false, 900}, // ends at last_loc
        {1599, 900, 1600, true, 1559}, // one base later: from last_loc - 40
        {0, 900, 1600, true, 900},
        {930, 900, 1600, true, 900},   // within the overlap
        {941, 900, 1600, true, 901},
    };
    for (const auto& c : cases) {
        uint32_t s = c.sExt;
        EXPECT_EQ(afterLastLoc(c.lastLoc, 40, s, c.eExt), c.called) << c.lastLoc;
        if (c.called) {
            EXPECT_EQ(s, c.start) << c.lastLoc;
        }
    }
}

// Six reads over the whole of a 3000-base contig and one below the mapping
// quality limit.
class SvRegionCallReads : public testing::Test {
protected:
    // Runs once for the suite. dir_ stays null when samtools is absent or its command fails, and
    // SetUp takes the null as the sign to skip the test.
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools")) return;
        dir_ = new testutil::TempDir("pel_lr_region");
        ref_ = svtest::randomSeq(3000, 7);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:1\tLN:3000\n@SQ\tSN:2\tLN:3000\n@RG\tID:g\tSM:s\n";
        // All seven reads start at position 1 and match the reference in full. The last has
        // mapping quality 10, the others 60, so six count towards the depth. Contig 2 gets no
        // reads.
        for (int i = 0; i < 7; ++i)
            sam += 'r' + std::to_string(i) + "\t0\t1\t1\t" + (i == 6 ? "10" : "60") + "\t3000M\t*\t0\t0\t" + ref_ +
                   "\t*\tRG:Z:g\n";
        testutil::writeFile(dir_->file("r.sam"), sam);
        testutil::writeFile(dir_->file("ref.fa"), ">1\n" + ref_ + "\n>2\n" + ref_ + "\n");
        const std::string d = shq(dir_->path());
        if (testutil::sh("cd " + d + " && samtools view -b -o r.bam r.sam 2>&1 && samtools index r.bam && samtools "
                                     "faidx ref.fa")
                .status != 0) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "samtools is missing";
        input_ = openBamHandle(dir_->file("r.bam"), nullptr, true);
        // The cache is given a raw pointer to the handle. input_ is declared before cache_ and is
        // therefore destroyed after it; keep that order.
        cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input_.get()});
        fa_ = std::make_unique<FAHandle>(dir_->file("ref.fa").c_str());
        std::map<std::string, int> byName;
        fa_->getContigs(contigs_, byName);
    }
    std::unique_ptr<SvCallContext> context(const DiveZadaRE::Param& p)
    {
        auto ctx = std::make_unique<SvCallContext>(cache_.get(), p, fa_.get());
        ctx->contigs = &contigs_;
        return ctx;
    }

    static inline testutil::TempDir* dir_ = nullptr;
    static inline std::string ref_;
    std::unique_ptr<BAMHandle> input_;
    std::unique_ptr<ReadCache> cache_;
    std::unique_ptr<FAHandle> fa_;
    std::vector<Contig> contigs_;
};

TEST_F(SvRegionCallReads, DepthLimitAndPreviousWindow)
{
    // The reads are quiet, so the window 1000-1100 widens to 900-1200, and a call sets last_loc to
    // 1200. A skipped window leaves last_loc as it was. Since last_loc lives in the context, each
    // row builds a new one.
    const struct {
        int32_t maxDepth;
        int32_t lastLoc;
        int32_t result;
        int32_t lastLocAfter;
    } cases[] = {
        {6, 0, kRegionCalled, 1200},     // D = max_depth (the low-quality read left out) is called
        {5, 0, kRegionSkipped, 0},       // one more is skipped
        {6, 1200, kRegionSkipped, 1200}, // a window ending at last_loc
        {6, 1199, kRegionCalled, 1200},  // one base later
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxDepth) + " " + std::to_string(c.lastLoc));
        DiveZadaRE::Param p;
        p.max_depth = c.maxDepth;
        auto ctx = context(p);
        ctx->last_loc = c.lastLoc;
        // One stale entry goes in, so an empty deque afterwards proves that the call cleared it,
        // even when the window is skipped.
        std::deque<SVCalledCandidate> out(1);
        EXPECT_EQ(callRegionBases(*ctx, 0, 1000, 1100, out), c.result);
        EXPECT_TRUE(out.empty()); // cleared; the reads match the reference
        EXPECT_EQ(ctx->last_loc, c.lastLocAfter);
    }
    // Fewer than min_dp clips.
    DiveZadaRE::Param p;
    // Six usable reads are one short of this minimum, which has its own result instead of
    // kRegionSkipped.
    p.min_dp = 7;
    std::deque<SVCalledCandidate> out;
    EXPECT_EQ(callRegionBases(*context(p), 0, 1000, 1100, out), kRegionFewClips);
}

SVCandidate candidate(uint32_t pos0, uint32_t pos1, int32_t contig1 = 0, bool neg1 = false)
{
    SVCandidate c;
    c.pos0 = c.min0 = c.max0 = pos0;
    c.pos1 = c.min1 = c.max1 = pos1;
    c.contig1 = contig1;
    c.neg0 = true;
    c.neg1 = neg1;
    c.split = true;
    return c;
}

TEST_F(SvRegionCallReads, Routes)
{
    const struct {
        const char* what;
        int32_t callMode;
        SVCandidate cand;
        const char* route;
    } cases[] = {
        {"call_mode 1, a 1500-base deletion", 1, candidate(1000, 2500), "callCandidateBasesByConsensus "},
        {"call_mode 1, a 2500-base deletion", 1, candidate(100, 2600), "callLongDelByConsensus "},
        {"call_mode 0, a small deletion", 0, candidate(1000, 1100), "Call region 1:900-1100"},
        {"call_mode 0, a 12000-base deletion", 0, candidate(100, 12100), "callLongDelByConsensus "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiveZadaRE::Param p;
        p.debug = 2;
        p.call_mode = c.callMode;
        // The limit of 2000 separates the two rows of this mode: 2500 - 1000 = 1500 stays below
        // it, 2600 - 100 = 2500 does not.
        if (c.callMode == 1) p.min_long_del = 2000;
        auto ctx = context(p);
        SVCandidate cand = c.cand;
        // Only min0 moves to 900 while pos0 stays at 1000, so the expected 1:900-1100 shows that
        // the region starts at min0.
        if (std::string(c.route).rfind("Call region", 0) == 0) cand.min0 = 900;
        std::deque<SVCalledCandidate> out;
        testing::internal::CaptureStderr();
        callSingleCanidate(*ctx, cand, out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.route), std::string::npos) << err.substr(0, 300);
    }
}

TEST_F(SvRegionCallReads, BreakendsAreRefused)
{
    // Each row breaks one condition: the same contig, opposite orientations, or a length within
    // the long deletions, here 130100 - 100 = 130000.
    const struct {
        const char* what;
        SVCandidate cand;
    } cases[] = {
        {"two contigs", candidate(1000, 1100, 1)},
        {"one orientation", candidate(1000, 1100, 0, true)},
        {"beyond the long deletions", candidate(100, 130100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiveZadaRE::Param p;
        auto ctx = context(p);
        std::deque<SVCalledCandidate> out;
        // GoogleTest allows one stderr capture at a time, so it must be closed whether or not the
        // call throws. ADD_FAILURE does not leave the test, and the read after the try block still
        // runs.
        testing::internal::CaptureStderr();
        try {
            callSingleCanidate(*ctx, c.cand, out);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("DiveZadaRE: Not support bnd yet! candidate "), std::string::npos) << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not support bnd yet!\n");
    }
}

} // namespace
