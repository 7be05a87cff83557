#pragma once

// Reads made in memory for the long-read calling tests, and seeded random
// bases.
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "readdata/reads/Read.h"

namespace svtest {

struct MemRead : Read {
    std::string s, q;
};

// A forward read at position 0 of contig 0 holding seq (qualities 30);
// it lives until the test program ends.
inline Read* memRead(const std::string& seq, const char* name = "r", uint16_t flag = 0)
{
    static std::deque<MemRead> reads;
    MemRead& r = reads.emplace_back();
    r.s = seq;
    r.q.assign(seq.size(), char(30));
    r.bases = r.s.data();
    r.quals = r.q.data();
    r.l_qseq = int32_t(r.s.size());
    r.qname = name;
    r.flag = flag;
    r.tid = 0;
    r.pos = 0;
    r.end = int32_t(seq.size());
    return &r;
}

inline std::string randomSeq(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

} // namespace svtest
