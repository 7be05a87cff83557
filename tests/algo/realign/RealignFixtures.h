/*
 * Turns short text descriptions of reads into real BAMRead objects. makeRead takes a ReadSpec,
 * packs its CIGAR text with parseCigar, fills in the qualities and builds the record; the tag
 * helpers make raw bytes for ReadSpec::aux. cigarText goes the other way, so tests can compare
 * CIGARs as text.
 */
#pragma once

// Hand-made reads, CIGARs and references for the realignment tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace realigntest {

inline std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        // The op code is the letter's index in BAM_CIGAR_LETTERS, so the text may hold only digits
        // and those letters. In "20M2D" n runs 2, 20, is stored with the M and starts again at 0
        // for the D.
        ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
        n = 0;
    }
    return ops;
}

inline std::string cigarText(const std::vector<uint32_t>& ops)
{
    if (ops.empty()) return "*";
    return cigarToString(int(ops.size()), ops.data());
}

// A fixed pseudo-random sequence (no long repeats).
inline std::string randomBases(size_t n, uint32_t seed)
{
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 and 17 pick the base, because the lowest bits of such a generator repeat after a
        // few steps.
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

struct ReadSpec {
    std::string name = "r";
    int32_t pos = 0;
    std::string cigar;
    std::string bases;
    int quality = 30; // every base, unless quals is given
    std::vector<char> quals;
    int flag = 0;
    int mapq = 60;
    int32_t mpos = -1;
    int32_t isize = 0;
    int32_t mtid = -1;
    std::vector<uint8_t> aux;
};

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s)
{
    const std::vector<uint32_t> ops = parseCigar(s.cigar);
    std::vector<char> quals = s.quals;
    if (quals.empty()) quals.assign(s.bases.size(), char(s.quality));
    bam1_t b{};
    int32_t span = 0;
    for (uint32_t c : ops)
        if (bam_op_consumes_ref(bam_cigar_op(c))) span += int32_t(bam_cigar_oplen(c));
    // A read without a CIGAR has span 0 but still gets an end one past its start; 20M2D30M spans
    // 52.
    bam_build(&b, s.name.c_str(), int(s.name.size()), s.flag, 0, s.pos, s.pos + std::max(span, 1), s.mapq,
              int(ops.size()), ops.data(), s.mtid, s.mpos, s.isize, int(s.bases.size()), s.bases.c_str(), quals.data(),
              int(s.aux.size()), s.aux.data());
    auto read = std::make_unique<BAMRead>(&b, nullptr, 0);
    std::free(b.data);
    return read;
}

// Aux bytes of an integer field of type 'C'.
inline std::vector<uint8_t> byteTag(const char tag[2], uint8_t v)
{
    return {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t('C'), v};
}
inline std::vector<uint8_t> stringTag(const char tag[2], const std::string& v)
{
    std::vector<uint8_t> out;
    out.reserve(v.size() + 4);
    out.push_back(uint8_t(tag[0]));
    out.push_back(uint8_t(tag[1]));
    out.push_back(uint8_t('Z'));
    for (char c : v) out.push_back(uint8_t(c));
    out.push_back(0);
    return out;
}

} // namespace realigntest
