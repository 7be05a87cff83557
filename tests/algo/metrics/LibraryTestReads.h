/*
 * Turns a ReadSpec into a BAMRead for tests: make() parses the CIGAR text, packs the fields into a
 * temporary bam1_t and stores the resulting read in the TestReads object, which owns it.
 */
#pragma once

// Hand-built reads for the library metrics' unit tests: a read from a flag,
// a position, a CIGAR, bases and mate fields, kept alive by the holder.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace librarytest {

struct ReadSpec {
    int flag = 0;
    int pos = 0;
    const char* cigar = "";
    std::string seq;
    int mapq = 60;
    int mpos = -1;
    int isize = 0;
    int qual = 30; // every base
    int mtid = 0;
};

class TestReads {
public:
    // The returned pointer stays valid while this object lives: a growing vector moves the
    // unique_ptrs, not the reads they own.
    Read* make(const ReadSpec& s, const ReadGroup* rg = nullptr)
    {
        std::vector<uint32_t> ops;
        int n = 0;
        for (const char* c = s.cigar; *c; ++c) {
            // Digits build up the length until a letter ends it: 10M2S gives 1, then 10 at M, and
            // n restarts from 0 for 2S.
            if (*c >= '0' && *c <= '9') {
                n = n * 10 + (*c - '0');
                continue;
            }
            ops.push_back(bam_cigar_gen(uint32_t(n), uint32_t(std::strchr(BAM_CIGAR_LETTERS, *c) - BAM_CIGAR_LETTERS)));
            n = 0;
        }
        const std::string quals(s.seq.size(), char(s.qual));
        bam1_t b{};
        // A spec flagged 0x4 with no CIGAR gets reference -1; otherwise the reference is 0.
        bam_build(&b, "rd", 2, s.flag, (s.flag & 0x4) && ops.empty() ? -1 : 0, s.pos, s.pos + 1, s.mapq,
                  int(ops.size()), ops.data(), s.mtid, s.mpos, s.isize, int(s.seq.size()), s.seq.data(), quals.data(),
                  0, nullptr);
        b.end = ops.empty() ? s.pos + 1 : bam_calc_end(&b, bam_cigar(&b));
        reads_.push_back(std::make_unique<BAMRead>(&b, rg ? rg : &rg_, 0));
        std::free(b.data);
        return reads_.back().get();
    }

private:
    ReadGroup rg_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

} // namespace librarytest
