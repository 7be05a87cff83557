// Realignment allocates nothing per read once a region of the same make
// has warmed its buffers: ten times the clips cost the same allocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "RegionFixtures.h"
#include "algo/AllocationCounter.h"
#include "algo/onco/region/RegionRealign.h"
#include "readdata/reads/ReadClip.h"

namespace {

using onco::Caller;
using regiontest::OwnedHap;
using regiontest::OwnedRead;

// Allocations of the third realignment of `scale` x 30 clips over three
// haplotypes (reference, an SNV, a deletion in a run), the first two having
// warmed the buffers; the clips go to the haplotypes in turn, some cut
// short, some unscored.
long realignAllocations(Caller caller, int scale)
{
    const int32_t s = 2000;
    std::string w = regiontest::randomBases(400, 5);
    w.replace(200, 6, "CAAAAC");
    std::string snv = w;
    snv[150] = snv[150] == 'A' ? 'C' : 'A';
    const std::string del = w.substr(0, 204) + w.substr(205);
    OwnedHap ref(w, s, "400M", true), one(snv, s, "400M", false), two(del, s, "204M1D195M", false);
    const std::vector<Haplotype*> haps{&ref.hap, &one.hap, &two.hap};
    const std::vector<const std::string*> sources{&w, &snv, &del};

    std::vector<std::unique_ptr<OwnedRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < 30 * scale; ++k) {
        const size_t h = size_t(k) % 3;
        const int32_t at = 120 + (k * 7) % 60;
        reads.push_back(std::make_unique<OwnedRead>('r' + std::to_string(k), s + at, sources[h]->substr(at, 100),
                                                     "100M"));
        ReadClip c;
        c.read = &reads.back()->read;
        c.qstart = k % 2 ? 5 : 0;
        c.qend = k % 4 == 1 ? 95 : 100;
        c.rstart = uint32_t(s + at + c.qstart);
        c.rend = uint32_t(s + at + c.qend);
        clips.push_back(c);
        for (size_t a = 0; a < 3; ++a) matrix.push_back(k % 10 == 9 ? nan : a == h ? -1.0 : -8.0);
    }
    const std::vector<ReadClip> original = clips;
    // Two regions of the same make warm the buffers: the first makes the
    // reads, the second reuses them.
    onco::RealignBuffers buffers;
    for (int warm = 0; warm < 2; ++warm) {
        onco::realignClips(caller, ref.hap, haps, matrix, clips, buffers);
        clips = original;
    }
    const long used = testalloc::count([&] { onco::realignClips(caller, ref.hap, haps, matrix, clips, buffers); });
    size_t realigned = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        realigned += buffers.made[r] != nullptr;
        if (buffers.made[r]) {
            EXPECT_EQ(clips[r].read, buffers.made[r].get());
        }
    }
    EXPECT_EQ(realigned, size_t(27 * scale)) << "every scored clip is realigned";
    return used;
}

TEST(RegionRealignAllocations, NoneThatGrowWithTheClips)
{
    if (!testalloc::available()) GTEST_SKIP() << "the sanitizers own operator new";
    for (Caller caller : {Caller::VUdizivodava2, Caller::ZIdizodivova}) {
        const long small = realignAllocations(caller, 1), large = realignAllocations(caller, 10);
        std::printf("realignment allocations: %ld (1x clips), %ld (10x)\n", small, large);
        const char* name = caller == Caller::VUdizivodava2 ? "VUdizivodava2" : "ZIdizodivova";
        EXPECT_EQ(small, large) << name;
        EXPECT_LT(small, 20) << name << ": what remains is per region";
    }
}

} // namespace
