// Consensus polishing reuses its scratch space: once a haplotype of the same
// make has warmed the thread's aligner and vote table, more clips and more
// passes cost no more allocations. And the largest clip the calling keeps
// (max_clip_len, 30 kb) aligns against a consensus of its length within the
// traceback of one byte per cell, which the thread gives back afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "SvTestReads.h"
#include "algo/AllocationCounter.h"
#include "algo/sv/longread/SvConsensus.h"

namespace {

using svtest::memRead;
using svtest::randomSeq;

std::string reverseComplement(const std::string& s)
{
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return r;
}

// A copy with about 9% errors (deletions, insertions, substitutions).
std::string noisy(const std::string& truth, std::mt19937& rng)
{
    std::string s;
    for (const char b : truth) {
        const unsigned e = rng() % 100;
        if (e < 3) continue;
        if (e < 5) s.push_back("ACGT"[rng() % 4]);
        s.push_back(e < 7 ? "ACGT"[rng() % 4] : b);
    }
    return s;
}

// A haplotype of n noisy clips of one 2-kb truth, every third stored
// reversed (its clip is the reverse complement of the record's bases).
HapConsensus makeHap(int n, unsigned seed)
{
    const std::string truth = randomSeq(2000, seed);
    std::mt19937 rng(seed + 1);
    HapConsensus hap;
    for (int i = 0; i < n; ++i) {
        const std::string s = noisy(truth, rng);
        SvReadClip c;
        c.reversed = i % 3 == 2;
        c.rc.read = memRead(c.reversed ? reverseComplement(s) : s);
        c.rc.qend = int32_t(s.size());
        c.rc.rstart = 100;
        hap.clips.push_back(c);
    }
    hap.seq = noisy(truth, rng);
    return hap;
}

// Allocations of `passes` polishing passes over n clips after two passes of
// the same haplotype warmed the buffers.
long polishAllocations(int n, int passes)
{
    DiveZadaRE::Param param;
    SvCallContext ctx(nullptr, param);
    HapConsensus hap = makeHap(n, 7);
    for (int warm = 0; warm < 2; ++warm) refineConsensus(ctx, hap);
    return testalloc::count([&] {
        for (int p = 0; p < passes; ++p) refineConsensus(ctx, hap);
    });
}

TEST(SvConsensusAllocations, NoneThatGrowWithClipsOrPasses)
{
    if (!testalloc::available()) GTEST_SKIP() << "the sanitizers own operator new";
    const long few = polishAllocations(4, 1);
    EXPECT_EQ(polishAllocations(24, 1), few) << "more clips";
    EXPECT_EQ(polishAllocations(24, 4), few) << "more passes";
    EXPECT_EQ(few, 0);
}

TEST(SvConsensusAllocations, VotesAloneReuseTheirTable)
{
    if (!testalloc::available()) GTEST_SKIP() << "the sanitizers own operator new";
    HapConsensus hap = makeHap(12, 9);
    for (SvReadClip& c : hap.clips) alignToConsensus(hap.seq, c, false, 1);
    std::string cons = hap.seq;
    updateConsensus(cons, hap.clips, false);
    for (int round = 0; round < 3; ++round) {
        std::string again = hap.seq;
        again.reserve(cons.capacity() + 64);
        EXPECT_EQ(testalloc::count([&] { updateConsensus(again, hap.clips, false); }), 0) << round;
        EXPECT_EQ(again, cons);
    }
}

long peakKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(SvConsensusLongClip, ThirtyKbClipTakesOneByteOfTracebackPerCell)
{
    DiveZadaRE::Param param;
    ASSERT_EQ(param.max_clip_len, 30000);
    const int32_t n = param.max_clip_len;
    const std::string cons = randomSeq(size_t(n), 21);
    std::string s = cons;
    // a 50-base deletion and a 30-base insertion in the middle, one mismatch
    s.erase(10000, 50);
    s.insert(20000, randomSeq(30, 22));
    s[25000] = s[25000] == 'A' ? 'C' : 'A';
    s.resize(size_t(n), 'A'); // the clip is max_clip_len bases too
    SvReadClip c;
    c.rc.read = memRead(s);
    c.rc.qend = n;
    const long before = peakKb(), residentBefore = residentKb();
    alignToConsensus(cons, c, false, 1);
    const long grown = peakKb() - before, kept = residentKb() - residentBefore;
    EXPECT_EQ(c.consStart, 0);
    EXPECT_EQ(c.consEnd, n);
    EXPECT_GE(c.nGap, 2);
    EXPECT_GE(c.maxGap, 30);
    EXPECT_GT(c.nMatch, n - 200);
    // AddressSanitizer adds an eighth of shadow memory to every byte the
    // traceback touches, so the memory figures hold only in a plain build.
    if (!testalloc::available()) return;
    // the traceback does not stay with the thread
    EXPECT_LT(kept, 64 * 1024);
    // 30000 x 30000 cells of one code byte each (0.9 GB) and rows of the
    // inner length: never a second matrix or wider cells.
    const double cells = double(n) * double(n);
    EXPECT_LT(double(grown) * 1024.0, cells + 64.0 * 1024 * 1024) << grown << " KB";
}

} // namespace
