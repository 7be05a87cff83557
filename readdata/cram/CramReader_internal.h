#pragma once

// What the parts of the CRAM reader share: the data series, the compression
// header, container and slice headers, the decoded records of a slice and a
// bounded cursor over a block's bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramReader.h"

namespace cram_detail {

enum Series : int {
    S_BF, S_CF, S_RI, S_RL, S_AP, S_RG, S_RN, S_MF, S_NS, S_NP, S_TS, S_NF, S_TL, S_FN, S_FC,
    S_FP, S_DL, S_BA, S_BS, S_RS, S_PD, S_HC, S_MQ, S_QS, S_QQ, S_IN, S_SC, S_BB, S_TC, S_TN,
    S_COUNT
};

struct SeriesKey {
    char key[3];
    int value_kind;
};

// Key and value kind of each series, by Series.
constexpr SeriesKey kSeries[S_COUNT] = {
    {"BF", E_INT},        {"CF", E_INT},        {"RI", E_INT},        {"RL", E_INT},
    {"AP", E_INT},        {"RG", E_INT},        {"RN", E_BYTE_ARRAY_BLOCK}, {"MF", E_INT},
    {"NS", E_INT},        {"NP", E_INT},        {"TS", E_INT},        {"NF", E_INT},
    {"TL", E_INT},        {"FN", E_INT},        {"FC", E_BYTE},       {"FP", E_INT},
    {"DL", E_INT},        {"BA", E_BYTE},       {"BS", E_BYTE},       {"RS", E_INT},
    {"PD", E_INT},        {"HC", E_INT},        {"MQ", E_INT},        {"QS", E_BYTE},
    {"QQ", E_BYTE_ARRAY}, {"IN", E_BYTE_ARRAY}, {"SC", E_BYTE_ARRAY}, {"BB", E_BYTE_ARRAY},
    {"TC", E_BYTE},       {"TN", E_INT},
};

constexpr uint8_t kStoredMd = 1, kStoredNm = 2;

struct CompHeader {
    bool readNames = false;
    bool apDelta = true;
    bool refRequired = true;
    // Read base by reference base (A C G T N) and substitution code.
    char sub[5][4] = {{'C', 'G', 'T', 'N'}, {'A', 'G', 'T', 'N'}, {'A', 'C', 'T', 'N'},
                      {'A', 'C', 'G', 'N'}, {'A', 'C', 'G', 'T'}};
    std::vector<std::string> tagLists; // 3 bytes per tag: name, type
    // By tag list: kStoredMd | kStoredNm when the list carries that tag
    // (such a record gets it as stored, never a computed one).
    std::vector<uint8_t> listStores;
    cram_codec_rec* codec[S_COUNT] = {};
    std::unordered_map<uint32_t, cram_codec_rec*> tags; // name0 << 16 | name1 << 8 | type

    CompHeader() = default;
    CompHeader(const CompHeader&) = delete;
    CompHeader& operator=(const CompHeader&) = delete;
    ~CompHeader()
    {
        for (cram_codec_rec* c : codec) cram_codec_free(c);
        for (auto& [k, c] : tags) cram_codec_free(c);
    }
};

struct Container {
    int64_t offset = 0;     // byte offset of the header
    int64_t headerSize = 0; // bytes of the header
    int32_t length = 0;     // bytes after the header
    int32_t refId = 0, refStart = 0, refSpan = 0, numRecords = 0;
    int64_t recordCounter = 0, numBases = 0;
    int32_t numBlocks = 0;
    std::vector<int32_t> landmarks;
    std::unique_ptr<CompHeader> comp;

    int64_t bodyStart() const { return offset + headerSize; }
    int64_t end() const { return offset + headerSize + length; }
    // ITF8 "EOF" as the start of an unmapped, empty container.
    bool isEof() const { return refId == -1 && numRecords == 0 && refStart == 4542278; }
    CramContainerSpan span() const
    {
        return {offset, refId, refStart, int64_t(refStart) + refSpan - 1, headerSize + length, length};
    }
};

struct Rec {
    int32_t refId, flags, cf, len, apos, rg;
    int32_t mateLine, mateRef, matePos, tlen, mq, mateFlags, aend;
    uint32_t ncigar;
    uint8_t stored; // kStoredMd | kStoredNm: tags the record carries itself
    bool linked;    // mate fields rebuilt from a chain of records
    size_t name, nameLen, aux, auxSize, seq, qual, cigar;
};

constexpr int32_t kTlenUnknown = INT32_MIN;

struct BlockDeleter {
    void operator()(cram_data_block* b) const { cram_data_block_free(b); }
};
using BlockPtr = std::unique_ptr<cram_data_block, BlockDeleter>;

// A byte buffer that grows without initialising what it adds; slices hand
// theirs on to the next slice, so decoding allocates only while it grows.
struct Bytes {
    std::unique_ptr<char[]> p;
    size_t n = 0, cap = 0;

    // Room for k more bytes at the end; the offset of the first.
    size_t append(size_t k)
    {
        if (n + k > cap) {
            const size_t grown = std::max(n + k, cap * 2 + 4096);
            std::unique_ptr<char[]> q(new char[grown]);
            if (n) std::memcpy(q.get(), p.get(), n);
            p = std::move(q);
            cap = grown;
        }
        n += k;
        return n - k;
    }
    char* data() { return p.get(); }
    void clear() { n = 0; }
};

struct Slice {
    int32_t contentType = 0, refId = 0, refStart = 0, refSpan = 0, numRecords = 0, numBlocks = 0;
    int64_t recordCounter = 0;
    int32_t refBaseId = -1;
    uint8_t md5[16] = {};

    std::vector<BlockPtr> blocks;
    std::vector<cram_data_block*> blockPtrs;
    std::vector<cram_data_block*> byId; // 1024 entries when every external id fits
    cram_slice_blocks view;

    std::vector<Rec> recs;
    std::vector<uint32_t> cigar;
    Bytes seq, qual;
    BlockPtr names{cram_data_block_new(CRAM_EXTERNAL, 0)};
    BlockPtr tags{cram_data_block_new(CRAM_EXTERNAL, 0)};
    std::string md;
    std::vector<int> chain; // records of one template while mates are linked

    // Empties the slice for the next one, keeping the buffers.
    void reuse()
    {
        contentType = refId = refStart = refSpan = numRecords = numBlocks = 0;
        recordCounter = 0;
        refBaseId = -1;
        blocks.clear();
        blockPtrs.clear();
        byId.clear();
        view = {};
        cigar.clear();
        seq.clear();
        qual.clear();
        for (cram_data_block* b : {names.get(), tags.get()}) {
            if (!b) continue;
            b->byte = 0;
            b->uncomp_size = 0;
        }
    }
};


// Bounded cursor over a decompressed block's bytes.
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    int32_t itf8()
    {
        int32_t v = 0;
        int k = ok ? cram_itf8_get(p, end, &v) : -1;
        if (k < 0) {
            ok = false;
            return 0;
        }
        p += k;
        return v;
    }
    int64_t ltf8()
    {
        uint64_t v = 0;
        int k = ok ? cram_ltf8_get(p, end, &v) : -1;
        if (k < 0) {
            ok = false;
            return 0;
        }
        p += k;
        return static_cast<int64_t>(v);
    }
    const uint8_t* take(int64_t n)
    {
        if (!ok || n < 0 || n > end - p) {
            ok = false;
            return nullptr;
        }
        const uint8_t* q = p;
        p += n;
        return q;
    }
    int64_t left() const { return end - p; }
};

} // namespace cram_detail
