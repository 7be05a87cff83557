// Thinning of read stacks whose mates map far away.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "algo/onco/region/DiscordantReads.h"

namespace {

using oncotest::OncoRun;
using oncotest::SamRead;

TEST(DiscordantReads, Thinning)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Mate {
        std::string contig;
        int isize;
    };
    // The isize pair pins the boundary for mates on the same contig: at 999999 both reads stay, at
    // 1000000 the stack shrinks to one.
    struct Case {
        const char* what;
        std::vector<Mate> mates; // one read each, all at the same soft-clipped start
        size_t kept;
    } cases[] = {
        {"one mate contig", {{"c2", 0}, {"c2", 0}, {"c2", 0}}, 1},
        {"three mate contigs", {{"c2", 0}, {"c3", 0}, {"c4", 0}}, 0},
        {"near mates", {{"=", 999999}, {"=", 999999}}, 2},
        {"far mates", {{"=", 1000000}, {"=", 1000000}}, 1},
    };
    for (const Case& c : cases) {
        OncoRun run;
        std::vector<SamRead> sam;
        for (size_t i = 0; i < c.mates.size(); ++i) {
            SamRead r = run.refRead('r' + std::to_string(i), 500, 50, 30);
            // The five clipped bases lie before pos, so 45 bases align from there and the
            // unclipped start is five earlier.
            r.cigar = "5S45M";
            r.pos = 506;
            r.flag = 0x1 | 0x40;
            r.mateContig = c.mates[i].contig;
            r.matePos = 100;
            r.isize = c.mates[i].isize;
            sam.push_back(r);
        }
        sam.push_back(run.refRead("plain", 505, 50, 30)); // never removed
        // Cases name c3 and c4 as mate contigs, so both are registered before the run starts.
        run.extraContigs = {"c3", "c4"};
        run.start(sam, {"--trim_itr_errors", "0"});
        run.beginShard(0, 3000);
        std::list<Read*> reads;
        readCacheOf(run.ectx)->fetch(0, 3000, 0, reads);
        // Counting before thinning shows that every read was fetched, so a smaller count
        // afterwards comes from thinDiscordantReads, which edits the list in place. The extra one
        // is the plain read.
        ASSERT_EQ(reads.size(), c.mates.size() + 1) << c.what;
        thinDiscordantReads(reads);
        EXPECT_EQ(reads.size(), c.kept + 1) << c.what;
        bool plain = false;
        for (const Read* r : reads) plain = plain || std::string(r->qname) == "plain";
        EXPECT_TRUE(plain) << c.what;
    }
}

} // namespace
