// Pairing reads by name: which reads take part, when two reads pair, and
// the order of the pairs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadPairing.h"

namespace {

// Reads made from small records; each read keeps its record alive.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;

    Read* add(const char* name, int flag, int pos, int len, int mpos)
    {
        bam1_t b{};
        uint32_t cig = bam_cigar_gen(uint32_t(len), BAM_CMATCH);
        std::string seq(size_t(len), 'A');
        bam_build(&b, name, int(std::strlen(name)), flag, 0, pos, pos + len, 60, 1, &cig, 0, mpos, 0, len,
                  seq.c_str(), nullptr, 0, nullptr);
        owned.push_back(std::make_unique<BAMRead>(&b, nullptr, 0));
        std::free(b.data);
        return owned.back().get();
    }
};

std::vector<std::string> names(const std::list<Read*>& l)
{
    std::vector<std::string> v;
    for (Read* r : l) v.push_back(std::string(r->qname) + "@" + std::to_string(r->pos));
    return v;
}

} // namespace

TEST(ReadPairing, PairReadsByFlagAndMask)
{
    Reads rs;
    std::list<Read*> in{rs.add("a", 0x1, 10, 50, 100), rs.add("b", 0x1, 20, 50, 30),
                        rs.add("a", 0x1 | 0x800, 40, 50, 10), // supplementary: left out with 0x900
                        rs.add("c", 0x0, 50, 50, 60),         // not paired
                        rs.add("b", 0x1, 30, 50, 20), rs.add("a", 0x1, 100, 50, 10), rs.add("c", 0x0, 60, 50, 50)};
    std::list<Read*> pairs;
    pairReads(in, pairs, 0x900);
    // Pairs in the order of their second read.
    EXPECT_EQ(names(pairs), (std::vector<std::string>{"b@20", "b@30", "a@10", "a@100"}));
    EXPECT_EQ(names(in), (std::vector<std::string>{"a@40", "c@50", "c@60"}));

    // Three reads of one name: the first two pair, the third stays.
    std::list<Read*> three{rs.add("t", 1, 1, 10, 5), rs.add("t", 1, 5, 10, 1), rs.add("t", 1, 9, 10, 1)};
    std::list<Read*> p3;
    pairReads(three, p3, 0);
    EXPECT_EQ(names(p3), (std::vector<std::string>{"t@1", "t@5"}));
    EXPECT_EQ(names(three), (std::vector<std::string>{"t@9"}));

    std::list<Read*> empty, none;
    pairReads(empty, none, 0);
    EXPECT_TRUE(none.empty());
}

TEST(ReadPairing, PairReadsWithOverlappingMates)
{
    Reads rs;
    // x: mates overlap (each mate starts before the other ends); y: the
    // second mate starts at the first's end, so neither takes part fully.
    std::list<Read*> in{rs.add("x", 0, 10, 50, 40), rs.add("y", 0, 100, 50, 150), rs.add("x", 0, 40, 50, 10),
                        rs.add("y", 0, 150, 50, 100), rs.add("z", 0, 200, 50, -1)};
    std::list<Read*> pairs;
    pairReadsWith(in, pairs);
    EXPECT_EQ(names(pairs), (std::vector<std::string>{"x@10", "x@40"}));
    EXPECT_EQ(names(in), (std::vector<std::string>{"y@100", "y@150", "z@200"}));
}

TEST(ReadPairing, PairReadsAllReplacesMatesThatEnded)
{
    Reads rs;
    // The second m starts after the first ends: it replaces it and then
    // pairs with the third, which overlaps it.
    std::list<Read*> in{rs.add("m", 1, 10, 20, 0), rs.add("m", 1, 30, 20, 0), rs.add("m", 1, 40, 20, 0),
                        rs.add("u", 0, 40, 20, 0), rs.add("u", 0, 45, 20, 0)};
    std::list<Read*> pairs;
    pairReadsAll(in, pairs);
    EXPECT_EQ(names(pairs), (std::vector<std::string>{"m@30", "m@40"}));
    EXPECT_EQ(names(in), (std::vector<std::string>{"m@10", "u@40", "u@45"}));
}
