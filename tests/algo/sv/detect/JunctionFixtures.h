/*
 * Builds junction pairs and their records by hand and captures in memory what the call code
 * writes. insertion() and breakend() store two records in the harness through add() and return a
 * pair that points to them, so the harness has to outlive its pairs. A test passes ctx to the code
 * that it exercises, reads the output back with lines() and cuts a line into columns with
 * fields().
 */
#pragma once

// A call context writing into memory, with two contigs, and hand-made
// junction pairs: insertion pairs cut from seeded random sequence and
// breakend pairs of any two sides.

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "SvDetectFixtures.h"
#include "algo/sv/detect/JunctionCalls.h"

namespace svtest {

struct CallHarness {
    sv::BaseArena arena;
    std::deque<sv::PointMtStruct> records; // stable addresses
    std::vector<sv::PMUGroup> groups;
    sv::CalledPositions registry;
    char* buffer = nullptr;
    size_t length = 0;
    // open_memstream keeps the addresses of buffer and length, so both are declared before file,
    // and the harness must stay where it was built.
    FILE* file = open_memstream(&buffer, &length);
    sv::TextSink out{file, "memory"};
    sv::SvCallWriter writer{false};
    sv::ScoreParams scores;
    Contig c1{"c1", 0, 100000};
    Contig c2{"c2", 0, 100000};
    std::vector<const Contig*> contigs{&c1, &c2};
    int32_t breakendCounter = 0;
    int32_t insertionCounter = 0;
    sv::CallContext ctx{groups, registry, out, writer, scores, contigs, breakendCounter, insertionCounter};

    ~CallHarness()
    {
        // Closing comes first because the stream still owns its use of the buffer until then;
        // afterwards the caller has to free it.
        std::fclose(file);
        std::free(buffer);
    }
    std::string text()
    {
        // buffer and length are only brought up to date by a flush or a close.
        std::fflush(file);
        return std::string(buffer, length);
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> v;
        const std::string t = text();
        // The newline is dropped and the walk resumes just after it, so "a\nb\n" gives "a" and "b"
        // with no empty entry at the end.
        for (size_t at = 0, next; at < t.size(); at = next + 1) {
            next = t.find('\n', at);
            v.push_back(t.substr(at, next - at));
        }
        return v;
    }

    sv::PointMtStruct& add(char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                           int32_t rct = 10, int32_t tmapq = 600)
    {
        records.push_back(breakpoint(side, pos, clip, anchor, arena, rct, tmapq));
        return records.back();
    }

    // An insertion at pos: a left-clipped record at pos + 1 and a
    // right-clipped one at pos (30-base clips, 50-base anchors).
    sv::BNDIndex insertion(uint32_t pos, int32_t count1, int32_t count2, int32_t count3, int32_t count4,
                           uint32_t seed = 5)
    {
        // The four slices (0-29, 30-79, 80-109, 110-159) do not overlap, so the two records share
        // no stretch of g.
        const std::string g = randomBases(200, seed);
        sv::PointMtStruct& l = add('L', pos + 1, g.substr(0, 30), g.substr(30, 50));
        sv::PointMtStruct& r = add('R', pos, g.substr(80, 30), g.substr(110, 50));
        sv::BNDIndex p;
        p.first = &l;
        p.second = &r;
        p.contig1 = 0;
        p.pos1 = int32_t(pos);
        p.count1 = count1;
        p.count2 = count2;
        p.count3 = count3;
        p.count4 = count4;
        return p;
    }

    // A breakend pair: sides and positions of both records (contig
    // ordinals 0 or 1), matched flanks 40 and 50.
    std::unique_ptr<sv::BNDIndex> breakend(char side1, int32_t contig1, uint32_t pos1, char side2, int32_t contig2,
                                           uint32_t pos2, int32_t count3 = 0, int32_t count4 = 0)
    {
        // Seeding with the sum gives two pairs the same bases when their positions add up to the
        // same value. The slices of 40, 60, 40 and 60 use up all 200 bases.
        const std::string g = randomBases(200, pos1 + pos2);
        auto p = std::make_unique<sv::BNDIndex>();
        p->first = &add(side1, pos1, g.substr(0, 40), g.substr(40, 60));
        p->second = &add(side2, pos2, g.substr(100, 40), g.substr(140, 60));
        p->contig1 = contig1;
        p->contig2 = contig2;
        p->pos1 = int32_t(pos1);
        p->pos2 = int32_t(pos2);
        p->count1 = 40;
        p->count2 = 50;
        p->count3 = count3;
        p->count4 = count4;
        return p;
    }
};

inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    // Empty columns are kept: "a\t\tb" gives three fields, and an empty line gives one empty
    // field.
    for (size_t at = 0, next;; at = next + 1) {
        next = line.find('\t', at);
        f.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
    }
    return f;
}

} // namespace svtest
