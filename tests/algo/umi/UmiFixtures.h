#pragma once

// Hand-made BAM-backed reads for the UMI tests: a read from a few fields,
// an optional UMI string field, and a set that owns them.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace umitest {

struct ReadSpec {
    std::string name = "r";
    int flag = 0;
    int32_t tid = 0;
    int32_t pos = 100;
    std::string cigar = "10M";
    std::string bases;              // default: A over the query length
    std::string umi;                // XR value; none when empty
    int32_t mtid = -1;
    int32_t mpos = -1;
    int mapq = 60;
    std::vector<uint8_t> aux;       // further raw fields
};

inline std::vector<uint32_t> cigarOps(const std::string& text, int32_t& qlen, int32_t& rlen)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    qlen = rlen = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        const uint32_t op = uint32_t(std::string("MIDNSHP=X").find(c));
        ops.push_back(n << 4 | op);
        if (bam_op_consumes_query(op)) qlen += int32_t(n);
        if (bam_op_consumes_ref(op)) rlen += int32_t(n);
        n = 0;
    }
    return ops;
}

inline void appendString(std::vector<uint8_t>& aux, const char tag[2], const std::string& v)
{
    aux.push_back(uint8_t(tag[0]));
    aux.push_back(uint8_t(tag[1]));
    aux.push_back(uint8_t('Z'));
    aux.insert(aux.end(), v.begin(), v.end());
    aux.push_back(0);
}

// A record built from the description; the caller frees it with bam_destroy.
inline bam1_t* makeRecord(const ReadSpec& s)
{
    int32_t qlen = 0, rlen = 0;
    const std::vector<uint32_t> ops = cigarOps(s.cigar, qlen, rlen);
    std::string bases = s.bases.empty() ? std::string(size_t(qlen), 'A') : s.bases;
    std::string quals(bases.size(), char(30));
    std::vector<uint8_t> aux = s.aux;
    if (!s.umi.empty()) appendString(aux, "XR", s.umi);
    bam1_t b{};
    const int end = s.pos + (rlen ? rlen : 1);
    bam_build(&b, s.name.c_str(), int(s.name.size()), s.flag, s.tid, s.pos, end, s.mapq, int(ops.size()), ops.data(),
              s.mtid, s.mpos, 0, int(bases.size()), bases.c_str(), quals.data(), int(aux.size()), aux.data());
    bam1_t* out = bam_dup(&b);
    std::free(b.data);
    return out;
}

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s)
{
    bam1_t* b = makeRecord(s);
    auto read = std::make_unique<BAMRead>(b, nullptr, 0);
    bam_destroy(b);
    return read;
}

struct ReadSet {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> list;
    BAMRead* add(const ReadSpec& s)
    {
        owned.push_back(makeRead(s));
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

} // namespace umitest
