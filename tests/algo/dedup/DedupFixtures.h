/*
 * Builds Read records in memory, with no alignment file. makeRead parses the CIGAR text, derives
 * the lengths and end from it, and points the Read at buffers held in the same heap object.
 * ReadSet then takes ownership and lists plain Read pointers in the order added, valid as long as
 * the set lives.
 */
#pragma once

// Hand-made reads for the duplicate-marking tests: each read owns its name,
// CIGAR and qualities.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"

namespace deduptest {

// Not to be copied or moved once filled: the Read would still point into the old object's buffers.
struct OwnedRead {
    Read read;
    std::string name;
    std::vector<uint32_t> cigar;
    std::string quals;
};

// CIGAR text such as "3S10M2H"; qualities all `qual` over the query length.
inline std::unique_ptr<OwnedRead> makeRead(const std::string& name, int32_t tid, int32_t pos, const std::string& cigar,
                                           int flag, int32_t mtid = -1, int32_t mpos = -1, int qual = 30)
{
    auto r = std::make_unique<OwnedRead>();
    r->name = name;
    int32_t qlen = 0, rlen = 0;
    uint32_t len = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + uint32_t(c - '0');
            continue;
        }
        const std::string ops = "MIDNSHP=X";
        const uint32_t op = uint32_t(ops.find(c));
        // BAM packing, length above a 4-bit operation code that is the letter's place in ops: 3S
        // is 3 << 4 | 4 = 52.
        r->cigar.push_back(len << 4 | op);
        // 3S10M2H gives qlen 13 and rlen 10; hard clips count in neither.
        if (c == 'M' || c == 'I' || c == 'S' || c == '=' || c == 'X') qlen += int32_t(len);
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') rlen += int32_t(len);
        len = 0;
    }
    r->quals.assign(size_t(qlen), char(qual));
    Read& x = r->read;
    x.qname = r->name.c_str();
    x.quals = r->quals.data();
    x.l_qseq = qlen;
    x.cigar = r->cigar.data();
    x.n_cigar = int32_t(r->cigar.size());
    x.flag = uint16_t(flag);
    x.tid = tid;
    x.pos = pos;
    // One past the last reference base; a read that covers none still spans one.
    x.end = pos + (rlen ? rlen : 1);
    x.mtid = mtid;
    x.mpos = mpos;
    return r;
}

struct ReadSet {
    std::vector<std::unique_ptr<OwnedRead>> owned;
    std::vector<Read*> list;
    Read* add(std::unique_ptr<OwnedRead> r)
    {
        owned.push_back(std::move(r));
        // Stays valid when owned grows, since only the unique_ptrs move.
        list.push_back(&owned.back()->read);
        return list.back();
    }
};

} // namespace deduptest
