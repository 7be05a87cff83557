// A read seen through a region's variants: the binary searches, the pairs at
// covered and uncovered variants, and the allele of a base. Records are built
// in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/phaser/ReadEvtThread.h"
#include "readdata/bam/bam.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace {

struct Rec {
    bam1_t b{};
    Rec(int pos, const char* cigar, const char* seq, const std::string& qual)
    {
        auto c = bamtest::parseCigar(cigar);
        EXPECT_EQ(bam_build(&b, "r1", 2, 0, 0, pos, pos + 1, 60, int(c.size()), c.data(), -1, -1, 0,
                            int(std::strlen(seq)), seq, qual.c_str(), 0, nullptr),
                  0);
    }
    ~Rec() { std::free(b.data); }
};

using Pairs = std::vector<std::pair<char, uint8_t>>;

} // namespace

TEST(ReadEvtThread, RangesAndPairs)
{
    // Quality of base i is 20 + i, so every pair names its query offset.
    struct Case {
        const char* what;
        const char* cigar;
        const char* seq;
        std::vector<uint32_t> loci;
        uint64_t s, e;
        Pairs pairs;
    } cases[] = {
        {"between two variants", "10M", "ACGTACGTAC", {90, 120}, 1, 1, {}},
        {"no variants", "10M", "ACGTACGTAC", {}, 0, 0, {}},
        {"variant at the start in, at the end out", "10M", "ACGTACGTAC", {100, 110}, 0, 1, {{'A', 20}}},
        {"variants inside", "10M", "ACGTACGTAC", {99, 101, 109, 200}, 1, 3, {{'C', 21}, {'C', 29}}},
        {"inside a deletion", "5M3D5M", "ACGTAGGTCC", {104, 106, 108, 112}, 0, 4,
         {{'A', 24}, {'N', 10}, {'G', 25}, {'C', 29}}},
        {"inside a skip", "2M50N3M", "ACGTA", {101, 120, 152}, 0, 3, {{'C', 21}, {'N', 10}, {'G', 22}}},
        {"insertion before the variant", "3M2I3M", "ACGTTGCA", {103, 105}, 0, 2, {{'G', 25}, {'A', 27}}},
        {"soft clips are not aligned", "2S4M2S", "TTACGTTT", {100, 103}, 0, 2, {{'A', 22}, {'T', 25}}},
    };
    for (const Case& c : cases) {
        std::string qual;
        for (size_t i = 0; i < std::strlen(c.seq); ++i) qual += char(20 + i);
        Rec rec(100, c.cigar, c.seq, qual);
        BAMRead read(&rec.b, nullptr, 0);
        ReadEvtThread t;
        t.basequals.assign(3, {'X', 1}); // stale content from an earlier read
        getReadEvtThread(read, c.loci, t);
        EXPECT_EQ(t.read, &read) << c.what;
        EXPECT_STREQ(t.name, "r1") << c.what;
        EXPECT_EQ(t.start, 100u) << c.what;
        EXPECT_EQ(t.end, read.end) << c.what;
        EXPECT_EQ(t.readlen, int32_t(std::strlen(c.seq))) << c.what;
        EXPECT_EQ(t.iEvt_s, c.s) << c.what;
        EXPECT_EQ(t.iEvt_e, c.e) << c.what;
        EXPECT_EQ(t.basequals, c.pairs) << c.what;
    }
}

TEST(ReadEvtThread, CigarLongerThanBasesGivesPlaceholders)
{
    // The record claims 10 aligned bases but holds 4: the rest cannot be read.
    Rec rec(100, "10M", "ACGT", std::string(4, char(30)));
    BAMRead read(&rec.b, nullptr, 0);
    ReadEvtThread t;
    getReadEvtThread(read, {101, 105}, t);
    EXPECT_EQ(t.basequals, (Pairs{{'C', 30}, {'N', 10}}));
}

TEST(ReadEvtThread, AlleleOfBase)
{
    VcfEvt evt;
    evt.ref = 'A';
    evt.alts = "GT";
    struct Case {
        char base;
        uint8_t qual;
        int allele;
    } cases[] = {
        {'A', 10, 0}, {'G', 10, 1}, {'T', 30, 2}, {'C', 30, -1}, // C is neither reference nor alternate
        {'G', 9, -1}, {'A', 9, -1},                              // quality 9 is below the threshold
        {'N', 10, -1},                                           // the placeholder matches nothing
    };
    for (const Case& c : cases) EXPECT_EQ(alleleOfBase(evt, {c.base, c.qual}), c.allele) << c.base << int(c.qual);
    evt.alts = "GG"; // the first equal alternate wins
    EXPECT_EQ(alleleOfBase(evt, {'G', 40}), 1);
}
