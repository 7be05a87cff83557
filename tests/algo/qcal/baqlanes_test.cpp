// The BAQ lane kernels against the scalar kernel: every width this
// processor runs gives the scalar states and qualities to the bit on reads
// of mixed lengths, bands, bases and qualities (made up from a fixed seed),
// down to the posteriors the qualities come from,
// and the counts of a read range are the same cells whichever kernel runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/BaqLanes.h"
#include "algo/qcal/RecalTables.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// A linear congruential generator written out here, so the made-up reads are the same with every
// standard library; the sequences of std::uniform_int_distribution are not fixed by the standard.
// The cases depend on the order of the draws: one more call to next() changes all reads after it.
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits are used because the low bits of a generator modulo a power of two repeat
        // after short periods.
        return uint32_t(s >> 33);
    }
    // Both ends are included and hi must not be below lo: in(2, 41) takes the remainder by 40, 0
    // to 39, and adds 2.
    int in(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

// Leaves out the scalar kernel, which is the yardstick, and widths this processor cannot run. The
// pointers lead into the array that baqLaneKernels returns.
std::vector<const BaqLaneKernel*> laneKernels()
{
    size_t n = 0;
    const BaqLaneKernel* all = baqLaneKernels(&n);
    std::vector<const BaqLaneKernel*> out;
    for (size_t i = 0; i < n; ++i)
        if (all[i].lanes > 1 && all[i].supported()) out.push_back(&all[i]);
    return out;
}

TEST(BaqLanes, KernelList)
{
    size_t n = 0;
    const BaqLaneKernel* all = baqLaneKernels(&n);
    ASSERT_GE(n, 2u);
    EXPECT_STREQ(all[0].name, "scalar");
    EXPECT_EQ(all[0].lanes, 1);
    EXPECT_TRUE(bestBaqLaneKernel().supported());
    // The lookup has to return the list's own entry, not an equal one: the addresses are compared.
    EXPECT_EQ(findBaqLaneKernel("scalar"), &all[0]);
    EXPECT_EQ(findBaqLaneKernel("sse2")->lanes, 2);
    EXPECT_EQ(findBaqLaneKernel("no such kernel"), nullptr);
    // name is a char pointer, so this compares addresses and not text: a new RecalTables must
    // start out with the very name of the best kernel.
    EXPECT_EQ(RecalTables().baqLaneKernel().name, bestBaqLaneKernel().name);
}

// One made-up read against its reference window: a copy of the window with
// mismatches, N bases, insertions and deletions, so that the lengths differ
// and the bands vary from read to read.
struct BaqCase {
    std::string ref, query;
    std::vector<uint8_t> quals;
};

BaqCase makeCase(Rng& rng)
{
    BaqCase c;
    const int lq = rng.in(2, 260);
    const int shape = rng.in(0, 9);
    // Mostly the counting's window (6 bases longer), sometimes far longer or
    // shorter, for wide bands.
    const int lRef = shape < 6 ? lq + 6 : std::max(1, lq + rng.in(-20, 30));
    for (int k = 0; k < lRef; ++k) c.ref += "ACGTacgtNA"[rng.in(0, 9)];
    for (int i = 0; i < lq; ++i) {
        // The read starts 3 bases into the window, which in the usual window of lq + 6 leaves 3
        // bases on either side. In a short window the index stays on the last base, so the rest of
        // the read repeats it.
        const int k = std::min(lRef - 1, 3 + i);
        char b = c.ref[size_t(k)];
        // One draw from 0 to 99 picks the event: 0 to 3 a random base (which may equal the
        // reference), 4 an N, 5 a quality of 200, far above the 0 to 60 of the other bases.
        const int r = rng.in(0, 99);
        if (r < 4) b = "ACGT"[rng.in(0, 3)];
        if (r == 4) b = 'N';
        c.query += b;
        c.quals.push_back(uint8_t(r == 5 ? 200 : rng.in(0, 60)));
    }
    return c;
}

TEST(BaqLanes, EveryWidthGivesTheScalarStatesAndQualities)
{
    RecalTables scalar;
    Rng rng{2024};
    std::vector<BaqCase> cases;
    for (int i = 0; i < 300; ++i) cases.push_back(makeCase(rng));
    std::vector<std::vector<int32_t>> wantState(cases.size());
    std::vector<std::vector<uint8_t>> wantBaq(cases.size());
    std::vector<std::vector<double>> wantBest(cases.size()), wantSum(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const BaqCase& c = cases[i];
        // The outputs have one element per read base, not per reference base, and must have their
        // size before the kernel gets raw pointers to them.
        wantState[i].resize(c.query.size());
        wantBaq[i].resize(c.query.size());
        wantBest[i].resize(c.query.size());
        wantSum[i].resize(c.query.size());
        scalar.calcBAQ(c.ref.data(), int(c.ref.size()), c.query.data(), int(c.query.size()), c.quals.data(),
                       wantState[i].data(), wantBaq[i].data(), wantBest[i].data(), wantSum[i].data());
    }
    const auto kernels = laneKernels();
    // Without a lane kernel the loop below would compare nothing and still pass.
    ASSERT_FALSE(kernels.empty());
    for (const BaqLaneKernel* k : kernels) {
        // One table serves all batch sizes of a kernel, so anything a former batch left in its
        // work space would show up as a difference.
        RecalTables t;
        t.setBaqLaneKernel(*k);
        // Batches of several sizes, so that some lanes stay empty.
        for (size_t batch : {size_t(1), size_t(3), size_t(17), cases.size()}) {
            SCOPED_TRACE(std::string(k->name) + ", batches of " + std::to_string(batch));
            std::vector<std::vector<int32_t>> state(cases.size());
            std::vector<std::vector<uint8_t>> baq(cases.size());
            std::vector<std::vector<double>> best(cases.size()), sum(cases.size());
            std::vector<BaqJob> jobs;
            for (size_t i = 0; i < cases.size(); ++i) {
                const BaqCase& c = cases[i];
                // The -7 here and the -1 of the posteriors below mark elements that were never
                // written, so that a skipped base is not taken for a result.
                state[i].assign(c.query.size(), -7);
                baq[i].assign(c.query.size(), 0);
                best[i].assign(c.query.size(), -1);
                sum[i].assign(c.query.size(), -1);
                // A job holds raw pointers into the vectors above. They stay valid because the
                // outer vectors got their full size beforehand and the inner ones are not resized
                // after this.
                jobs.push_back(BaqJob{c.ref.data(), int(c.ref.size()), c.query.data(), int(c.query.size()),
                                      c.quals.data(), state[i].data(), baq[i].data(), best[i].data(),
                                      sum[i].data()});
            }
            // The last batch takes what is left: 300 reads in batches of 17 end with one of 11.
            for (size_t at = 0; at < jobs.size(); at += batch)
                t.calcBAQs(jobs.data() + at, std::min(batch, jobs.size() - at));
            for (size_t i = 0; i < cases.size(); ++i) {
                ASSERT_EQ(state[i], wantState[i]) << "read " << i;
                ASSERT_EQ(baq[i], wantBaq[i]) << "read " << i;
                // The posteriors themselves, bit for bit.
                const size_t bytes = sizeof(double) * cases[i].query.size();
                // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
                ASSERT_EQ(std::memcmp(best[i].data(), wantBest[i].data(), bytes), 0) << "read " << i;
                ASSERT_EQ(std::memcmp(sum[i].data(), wantSum[i].data(), bytes), 0) << "read " << i;
            }
        }
    }
}

// Reads of mixed lengths with soft clips, insertions, deletions and
// mismatches on both strands, over a reference with known sites.
class BaqLanesCount : public testing::Test {
protected:
    static constexpr int kContig = 3000;

    void SetUp() override
    {
        Rng rng{77};
        for (int i = 0; i < kContig; ++i) ref += "ACGT"[rng.in(0, 3)];
        header = std::make_unique<ReadFileHeader>(std::vector<BAMHandle*>{});
        rg.id = "rg1";
        rg.index = 0;
        rg.header = header.get();
        // Each read gets a pointer to rg, so the group and its header have to be set up before the
        // first read is made.
        for (int i = 0; i < 400; ++i) addRead(rng);
        for (auto& r : reads) ptrs.push_back(r.get());
    }

    void addRead(Rng& rng)
    {
        std::vector<uint32_t> ops;
        std::string seq;
        // The 400 bases kept free at the end are enough: three segments of 90 and two deletions of
        // 4 cover at most 278, so k never runs past the reference.
        const int pos = rng.in(0, kContig - 400);
        // Position on the reference. Matches and deletions move it forward, insertions and soft
        // clips do not.
        int k = pos;
        const int lead = rng.in(0, 3) == 0 ? rng.in(1, 5) : 0;
        if (lead) {
            ops.push_back(bam_cigar_gen(uint32_t(lead), BAM_CSOFT_CLIP));
            seq.append(size_t(lead), 'T');
        }
        const int segments = rng.in(1, 3);
        for (int s = 0; s < segments; ++s) {
            // An insertion or a deletion goes between two segments, so two match operations never
            // stand side by side in the CIGAR.
            if (s > 0) {
                const int len = rng.in(1, 4);
                if (rng.in(0, 1)) {
                    ops.push_back(bam_cigar_gen(uint32_t(len), BAM_CINS));
                    for (int i = 0; i < len; ++i) seq += "ACGT"[rng.in(0, 3)];
                } else {
                    ops.push_back(bam_cigar_gen(uint32_t(len), BAM_CDEL));
                    k += len;
                }
            }
            const int len = rng.in(10, 90);
            ops.push_back(bam_cigar_gen(uint32_t(len), BAM_CMATCH));
            for (int i = 0; i < len; ++i, ++k)
                seq += rng.in(0, 49) == 0 ? "ACGT"[rng.in(0, 3)] : ref[size_t(k)];
        }
        if (rng.in(0, 3) == 0) {
            const int tail = rng.in(1, 6);
            ops.push_back(bam_cigar_gen(uint32_t(tail), BAM_CSOFT_CLIP));
            seq.append(size_t(tail), 'G');
        }
        std::string quals;
        // Qualities are the plain numbers 2 to 41, as BAM stores them, without the 33 that text
        // formats add.
        for (size_t i = 0; i < seq.size(); ++i) quals += char(rng.in(2, 41));
        // 0x10 is the reverse strand; 0x1 and 0x80 go together, since "second of pair" has a
        // meaning for paired reads only.
        const int flag = (rng.in(0, 1) ? 0x10 : 0) | (rng.in(0, 1) ? 0x1 | 0x80 : 0);
        bam1_t b{};
        bam_build(&b, "rd", 2, uint16_t(flag), 0, pos, pos + 1, 60, int(ops.size()), ops.data(), 0, -1, 0,
                  int(seq.size()), seq.data(), quals.data(), 0, nullptr);
        b.end = bam_calc_end(&b, bam_cigar(&b));
        reads.push_back(std::make_unique<BAMRead>(&b, &rg, 0));
        std::free(b.data);
    }

    // The cells of one count over all reads, in ranges of `range` reads.
    std::vector<QCalDataUnit> count(const BaqLaneKernel& k, size_t range)
    {
        // A new table for every call, so that the cells hold this count alone; the kernel and the
        // read group are set before the first range is counted.
        RecalTables t;
        t.setBaqLaneKernel(k);
        t.getRGId("rg1", nullptr, "ILLUMINA");
        const std::vector<int> rgMap{0};
        const std::vector<QCalSite> sites{{100, 104}, {1500, 1501}, {2200, 2230}};
        for (size_t at = 0; at < ptrs.size(); at += range)
            t.countReadRange(0, kContig, 0, ref.data(), sites.data(), int(sites.size()), ptrs.data() + at,
                             ptrs.data() + std::min(ptrs.size(), at + range), 16, kContig, rgMap);
        const QCalDataUnit* c = t.cells[0].get();
        // If nothing was counted into the group, the result is an empty vector, which the test
        // rejects before it compares.
        return c ? std::vector<QCalDataUnit>(c, c + t.cellsPerReadGroup()) : std::vector<QCalDataUnit>{};
    }

    std::string ref;
    std::unique_ptr<ReadFileHeader> header;
    ReadGroup rg;
    // These own the reads, and ptrs only points to them. Members are destroyed in reverse order,
    // so the reads go before the group and header they refer to; keep them declared after those.
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<Read*> ptrs;
};

TEST_F(BaqLanesCount, EveryKernelCountsTheSameCells)
{
    // The yardstick is the scalar kernel with all reads in one range, so the loop below checks
    // both the kernel and the way the reads are split.
    const std::vector<QCalDataUnit> want = count(*findBaqLaneKernel("scalar"), ptrs.size());
    ASSERT_FALSE(want.empty());
    int64_t errors = 0;
    for (const QCalDataUnit& c : want) errors += int64_t(c.errors);
    ASSERT_GT(errors, 0); // the reads did need their BAQ
    for (const BaqLaneKernel* k : laneKernels()) {
        // 400 reads in ranges of 13 leave a last range of 10, and ranges of one read give a kernel
        // the fewest jobs to share out.
        for (size_t range : {size_t(1), size_t(13), ptrs.size()}) {
            SCOPED_TRACE(std::string(k->name) + ", ranges of " + std::to_string(range));
            const std::vector<QCalDataUnit> got = count(*k, range);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(got[i].observations, want[i].observations) << "cell " << i;
                ASSERT_EQ(got[i].errors, want[i].errors) << "cell " << i;
            }
        }
    }
}

} // namespace
