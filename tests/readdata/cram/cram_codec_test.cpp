// CRAM data-series codecs: value statistics and the codec choice, canonical
// HUFFMAN codes, every value kind through every encoder and decoder, the
// core bit stream, and malformed parameters or data failing cleanly.

#include "readdata/cram/CramCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramStats.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One deleter type serves three kinds of object: the overload is picked by the pointer type, so
// each object reaches the free function that belongs to it.
struct Del {
    void operator()(cram_data_block* b) const { cram_data_block_free(b); }
    void operator()(cram_codec_rec* c) const { cram_codec_free(c); }
    void operator()(cram_stats* s) const { cram_stats_free(s); }
};
using BlockPtr = std::unique_ptr<cram_data_block, Del>;
using CodecPtr = std::unique_ptr<cram_codec_rec, Del>;
using StatsPtr = std::unique_ptr<cram_stats, Del>;

// Builds codec parameters in the form a file stores them, one ITF8 number after another. Negative
// values take five bytes, the others as few as they need.
Bytes itf8s(std::initializer_list<int32_t> values)
{
    Bytes out;
    for (int32_t v : values) {
        uint8_t b[5];
        int n = cram_itf8_encode(b, uint32_t(v));
        out.insert(out.end(), b, b + n);
    }
    return out;
}

// Returns null when the parameters are refused. Callers pass temporary byte vectors, so a codec
// has to take what it needs during the call and keep no pointer into them. googletest allows one
// stderr capture at a time, so this must not be called while a test has its own capture running.
CodecPtr decoder(int kind, const Bytes& params, int vk, int version = 0x300, std::string* err = nullptr)
{
    testing::internal::CaptureStderr();
    CodecPtr c(cram_decoder_new(kind, params.data(), int32_t(params.size()), vk, version));
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return c;
}

// A slice with one core block and external blocks by content id.
struct Slice {
    // Holds the bit-packed values of HUFFMAN, BETA and the other bit codecs, which share one
    // position made of a byte index and a bit number.
    BlockPtr core{cram_data_block_new(CRAM_CORE, 0)};
    // Owns the external blocks; list and byId just point at them.
    std::vector<BlockPtr> ext;
    std::vector<cram_data_block*> list;
    // Sized for content ids 0 to 1023. Blocks with other ids stay out of it and can be found only
    // by going through list.
    std::vector<cram_data_block*> byId = std::vector<cram_data_block*>(1024, nullptr);
    cram_slice_blocks view;

    // Finds the block with this id or adds an empty one. The returned pointer stays good when more
    // blocks are added, because the vector moves the owning pointers and not the blocks.
    cram_data_block* external(int id)
    {
        for (auto& b : ext)
            if (b->content_id == id) return b.get();
        ext.emplace_back(cram_data_block_new(CRAM_EXTERNAL, id));
        return ext.back().get();
    }
    // Turns written blocks into blocks as a reader holds them.
    cram_slice_blocks* forReading(bool table = true)
    {
        // Rebuilt on each call, so a test may add blocks and call again. Every call also rewinds
        // all blocks; a test that wants to go on from where the last decode stopped passes view
        // directly.
        list.clear();
        for (auto& b : ext) {
            b->idx = 0;
            list.push_back(b.get());
            if (b->content_id >= 0 && b->content_id < 1024) byId[size_t(b->content_id)] = b.get();
        }
        // Writing left this position at the end of the bits. Bits are taken from the top of a byte
        // downwards, so the start is bit 7 of byte 0.
        core->byte = 0;
        core->bit = 7;
        view.blocks = list.data();
        view.nblocks = int(list.size());
        // Without the table a codec has to search the block list, which is the path the ids from
        // 1024 up depend on.
        view.by_id = table ? byId.data() : nullptr;
        return &view;
    }
};

// ---- statistics ---------------------------------------------------------------------

TEST(CramStats, CodecChoiceByCountAndDistinctValues)
{
    // The cases pin the limits. One distinct value or none gives HUFFMAN. Several distinct values
    // in more than 256 samples give EXTERNAL. Up to 256 samples, fewer than 200 distinct values
    // give HUFFMAN and 200 or more give BETA, hence the pairs 256/199, 256/200 and 257/200.
    struct Case {
        int total;
        int distinct;
        int kind;
    } cases[] = {
        {0, 0, E_HUFFMAN},     {5, 1, E_HUFFMAN},      {300, 2, E_EXTERNAL}, {200, 150, E_HUFFMAN},
        {250, 220, E_BETA},    {256, 199, E_HUFFMAN},  {256, 200, E_BETA},   {257, 200, E_EXTERNAL},
    };
    for (const auto& c : cases) {
        StatsPtr st(cram_stats_new());
        // The values run from -3 in steps of 7, so 220 distinct ones reach 219 * 7 - 3 = 1530. The
        // counts are thus spread over negative, small and large values. With a total of 0 the loop
        // body does not run and the modulo by zero is not reached.
        for (int i = 0; i < c.total; ++i) cram_stats_add_value(st.get(), i % c.distinct * 7 - 3);
        EXPECT_EQ(cram_stats_encoding(nullptr, st.get()), c.kind) << c.total << "/" << c.distinct;
        EXPECT_EQ(st->nvals, c.distinct);
        EXPECT_EQ(st->nsamp, c.total);
    }
}

TEST(CramStats, LargeValuesAndRemoval)
{
    StatsPtr st(cram_stats_new());
    cram_stats_add_value(st.get(), -5);
    cram_stats_add_value(st.get(), 5000);
    // Both -5 and 5000 lie outside the directly indexed values and go to the separate store for
    // large ones. Fatal because the next line dereferences the pointer.
    ASSERT_TRUE(st->large);
    EXPECT_EQ(st->large->size(), 2u);
    cram_stats_del(st.get(), 5000);
    testing::internal::CaptureStderr();
    // The value is already gone, so this removal has to be reported and must leave the sample
    // count alone; lowering it again would give 0 below and not 1.
    cram_stats_del(st.get(), 5000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 5000 from cram_stats\n");
    EXPECT_EQ(st->nsamp, 1);

    // Adding then removing leaves a record that chooses like a fresh one.
    cram_stats_add_value(st.get(), 17);
    cram_stats_del(st.get(), 17);
    cram_stats_del(st.get(), -5);
    EXPECT_EQ(st->nsamp, 0);
    EXPECT_EQ(cram_stats_encoding(nullptr, st.get()), E_HUFFMAN);
    EXPECT_EQ(st->nvals, 0);
}

// The encoders see every counted value wherever it lies, and statistics
// cleared after another container's values choose exactly like fresh ones.
TEST(CramStats, EncodersSeeEveryValueAlsoAfterClearing)
{
    struct Case {
        const char* what;
        // Values in del are taken out after all of add went in. Each del entry removes one
        // occurrence, so a value added twice would survive a single removal.
        std::vector<int32_t> add, del;
    } cases[] = {
        {"one value at each end", {0, 1023, 1023}, {}},
        {"an edge value removed", {0, 5, 6, 1023}, {1023, 0}},
        {"middle values only", {500, 501, 501, 700}, {}},
        {"negative and large", {-7, 3, 4000, 4000, 12}, {12}},
        {"wide spread", {}, {}},
    };
    // Fills the "wide spread" case: 0, 4, up to 1020 makes 256 distinct values in 256 samples,
    // enough for the choice to be BETA.
    for (int v = 0; v < 1024; v += 4) cases[4].add.push_back(v);
    // What another container leaves behind before it clears.
    std::vector<int32_t> dirt;
    // Covers -3 to 1029, so what is left behind touches each directly indexed value and the large
    // store on both sides of that range.
    for (int v = -3; v < 1030; ++v) dirt.push_back(v);

    auto fill = [](cram_stats* st, const Case& c) {
        for (int32_t v : c.add) cram_stats_add_value(st, v);
        for (int32_t v : c.del) cram_stats_del(st, v);
    };
    // Gives the stored form of an encoder as bytes, which lets two encoders be compared without
    // looking inside them. The null prefix means that no series name is written in front. The
    // block's byte field is the write position and so the number of bytes stored.
    auto stored = [](cram_stats* st, int kind) {
        CodecPtr enc(cram_encoder_new(kind, st, E_INT, nullptr, 0x300));
        if (!enc) return Bytes();
        BlockPtr params(cram_data_block_new(CRAM_COMPRESSION_HEADER, 0));
        enc->store(enc.get(), params.get(), nullptr, 0x300);
        return Bytes(params->data, params->data + params->byte);
    };
    // Lives across all cases, so each round after the first works on a record that has been filled
    // and cleared several times.
    StatsPtr reused(cram_stats_new());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain reference model of the counts. A value is erased when its count reaches zero,
        // because an encoder must give no code to a value that was added and then removed.
        std::map<int32_t, int> want;
        for (int32_t v : c.add) ++want[v];
        for (int32_t v : c.del)
            if (--want[v] == 0) want.erase(v);

        StatsPtr fresh(cram_stats_new());
        fill(fresh.get(), c);
        for (int32_t v : dirt) cram_stats_add_value(reused.get(), v);
        // Clearing has to reset everything the choice depends on, the recorded value range
        // included. If any of the wider range survived, BETA below would get a different offset
        // and width from the fresh record.
        cram_stats_clear(reused.get());
        fill(reused.get(), c);

        const int kind = cram_stats_encoding(nullptr, fresh.get());
        EXPECT_EQ(fresh->nvals, int32_t(want.size()));
        EXPECT_EQ(cram_stats_encoding(nullptr, reused.get()), kind);
        EXPECT_EQ(reused->nvals, fresh->nvals);
        EXPECT_EQ(reused->nsamp, fresh->nsamp);

        CodecPtr huff(cram_encoder_new(E_HUFFMAN, fresh.get(), E_INT, nullptr, 0x300));
        ASSERT_TRUE(huff);
        std::vector<int32_t> syms;
        for (const auto& e : huff->codes) syms.push_back(e.symbol);
        // The code list is ordered by length before symbol, so it has to be sorted by value to
        // match the ascending keys of the map.
        std::sort(syms.begin(), syms.end());
        std::vector<int32_t> wantSyms;
        for (const auto& [v, n] : want) wantSyms.push_back(v);
        EXPECT_EQ(syms, wantSyms);

        // BETA codes the smallest value as 0 and needs bits for the range.
        CodecPtr beta(cram_encoder_new(E_BETA, fresh.get(), E_INT, nullptr, 0x300));
        ASSERT_TRUE(beta);
        EXPECT_EQ(beta->offset, -want.begin()->first);
        int bits = 0;
        // Counts the bits needed for the largest difference. In the "negative and large" case 12
        // is removed and -7 to 4000 remains, so the offset is 7, the range 4007 and the width 12
        // bits. For 5 and 6 the range is 1 and one bit is enough.
        for (uint32_t r = uint32_t(want.rbegin()->first - want.begin()->first); r; r >>= 1) ++bits;
        EXPECT_EQ(beta->nbits, bits);

        // Both encoders are built from both records whatever kind was chosen, so leftovers show up
        // even when the choice happens to agree.
        for (int k : {int(E_HUFFMAN), int(E_BETA)}) EXPECT_EQ(stored(reused.get(), k), stored(fresh.get(), k)) << k;
        cram_stats_clear(reused.get());
    }
    EXPECT_EQ(reused->nsamp, 0);
    // Clearing also drops the store for large values, which the earlier rounds had filled.
    EXPECT_FALSE(reused->large);
    EXPECT_EQ(cram_stats_encoding(nullptr, reused.get()), E_HUFFMAN);
    EXPECT_EQ(reused->nvals, 0);
}

// ---- HUFFMAN -------------------------------------------------------------------------

TEST(CramHuffman, CanonicalCodesFromParameters)
{
    // Symbols given out of order; lengths 2,1,3,3 -> sorted (1:'B'), (2:'A'), (3:'C'), (3:'D').
    CodecPtr c = decoder(E_HUFFMAN, itf8s({4, 'A', 'B', 'C', 'D', 4, 2, 1, 3, 3}), E_INT);
    ASSERT_TRUE(c);
    struct {
        int32_t symbol, len;
        int64_t code;
    } expected[] = {{'B', 1, 0b0}, {'A', 2, 0b10}, {'C', 3, 0b110}, {'D', 3, 0b111}};
    // Within one length codes count upwards; going to a longer length adds one and appends a zero
    // bit. B gets 0, A gets (0 + 1) << 1 = 10, C gets (10 + 1) << 1 = 110 and D gets 111. The size
    // check is fatal because the loop indexes four entries.
    ASSERT_EQ(c->codes.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c->codes[i].symbol, expected[i].symbol) << i;
        EXPECT_EQ(c->codes[i].len, expected[i].len) << i;
        EXPECT_EQ(c->codes[i].code, expected[i].code) << i;
    }
    // Decode "D A B C": 111 10 0 110.
    Slice s;
    for (int bit : {1, 1, 1, 1, 0, 0, 1, 1, 0}) cram_block_put_bits(s.core.get(), uint32_t(bit), 1);
    int32_t out[4];
    // Goes in as the number of values wanted.
    int32_t n = 4;
    ASSERT_EQ(c->decode(s.forReading(), c.get(), s.core.get(), out, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{'D', 'A', 'B', 'C'}));
    // Seven padding bits are left: eight more values run out of bits.
    int32_t more[8];
    // The zero padding reads as 'B', whose code is a single 0 bit, so seven more values decode and
    // the eighth finds no bit. The call takes view directly because forReading would rewind to the
    // start.
    n = 8;
    EXPECT_EQ(c->decode(&s.view, c.get(), s.core.get(), more, &n), -1);
}

TEST(CramHuffman, EncoderCodesAgreeWithDecoder)
{
    StatsPtr st(cram_stats_new());
    const int32_t syms[] = {-1, 0, 3, 65, 127, 128, 900, 5000, -70000};
    // Symbol i is counted i * i + 1 times, from 1 up to 65, so the code lengths differ clearly.
    // The symbols themselves mix negative, small and large values and both sides of the one-byte
    // ITF8 limit.
    for (size_t i = 0; i < std::size(syms); ++i)
        for (size_t k = 0; k <= i * i; ++k) cram_stats_add_value(st.get(), syms[i]);
    CodecPtr enc(cram_encoder_new(E_HUFFMAN, st.get(), E_INT, nullptr, 0x300));
    ASSERT_TRUE(enc);
    // Equal lengths get consecutive codes in ascending symbol order.
    for (size_t i = 1; i < enc->codes.size(); ++i) {
        const auto& a = enc->codes[i - 1];
        const auto& b = enc->codes[i];
        if (a.len == b.len) {
            EXPECT_LT(a.symbol, b.symbol);
            EXPECT_EQ(b.code, a.code + 1);
        }
    }
    cram_data_block* params = cram_data_block_new(CRAM_COMPRESSION_HEADER, 0);
    ASSERT_GT(enc->store(enc.get(), params, nullptr, 0x300), 0);
    // Stored form: kind, size, then the parameters a decoder takes.
    int32_t kind, size;
    // Each call returns the number of bytes it used, so k1 + k2 is where the parameters start and
    // size is how many bytes they take.
    int k1 = cram_itf8_get(params->data, params->data + params->byte, &kind);
    int k2 = cram_itf8_get(params->data + k1, params->data + params->byte, &size);
    EXPECT_EQ(kind, E_HUFFMAN);
    CodecPtr dec = decoder(E_HUFFMAN, Bytes(params->data + k1 + k2, params->data + k1 + k2 + size), E_INT);
    cram_data_block_free(params);
    ASSERT_TRUE(dec);
    // A file stores symbols and lengths but no codes. The decoder works the codes out again, and
    // any difference from the encoder's would turn the data into other values without an error.
    for (const auto& e : enc->codes) {
        bool found = false;
        for (const auto& d : dec->codes)
            if (d.symbol == e.symbol) found = d.code == e.code && d.len == e.len;
        EXPECT_TRUE(found) << e.symbol;
    }
    Slice s;
    // An encoder writes to its out block, which has to be set after creation and before the first
    // encode. The bit codecs write to the core block.
    enc->out = s.core.get();
    const std::vector<int32_t> values = {5000, -1, 127, 128, -70000, 0, 3, 65, 900, 900};
    ASSERT_EQ(enc->encode(nullptr, enc.get(), values.data(), int32_t(values.size())), 0);
    const int32_t absent = 4;
    // The value 4 was not counted in the statistics, so it has no code. It has to be refused,
    // since writing anything in its place would decode as some other value.
    EXPECT_EQ(enc->encode(nullptr, enc.get(), &absent, 1), -1);
    std::vector<int32_t> back(values.size());
    int32_t n = int32_t(values.size());
    ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), back.data(), &n), 0);
    EXPECT_EQ(back, values);
}

TEST(CramHuffman, SingleSymbolUsesNoBits)
{
    StatsPtr st(cram_stats_new());
    for (int i = 0; i < 10; ++i) cram_stats_add_value(st.get(), 42);
    CodecPtr enc(cram_encoder_new(E_HUFFMAN, st.get(), E_BYTE, nullptr, 0x300));
    ASSERT_TRUE(enc);
    Slice s;
    enc->out = s.core.get();
    const uint8_t v[3] = {42, 42, 42};
    ASSERT_EQ(enc->encode(nullptr, enc.get(), v, 3), 0);
    // A lone symbol gets a code of length zero, so the write position stays at the top bit of the
    // first byte.
    EXPECT_EQ(s.core->byte, 0u);
    EXPECT_EQ(s.core->bit, 7);
    CodecPtr dec = decoder(E_HUFFMAN, itf8s({1, 42, 1, 0}), E_BYTE);
    ASSERT_TRUE(dec);
    uint8_t out[5] = {};
    // Three values were encoded and five are asked for. With no bits to run out of, the decoder
    // can supply any number, so the count has to come from the caller.
    int32_t n = 5;
    ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), out, &n), 0);
    EXPECT_EQ(Bytes(out, out + 5), Bytes(5, 42));
}

// ---- every value kind through every encoder and decoder --------------------------------

TEST(CramCodecs, IntegersRoundTripThroughEveryIntegerCodec)
{
    const std::vector<int32_t> values = {0, 1, 7, 100, 3, 3, 99, 42, 64, 0};
    StatsPtr st(cram_stats_new());
    for (int32_t v : values) cram_stats_add_value(st.get(), v);
    const int32_t extId = 17;
    const int32_t betaRange[2] = {0, 100};
    // The meaning of desc depends on the kind: EXTERNAL takes a pointer to its content id and BETA
    // a pair of smallest and largest value. HUFFMAN needs statistics in its place, and BETA is run
    // both ways.
    struct Case {
        int kind;
        const void* desc;
        cram_stats* stats;
    } cases[] = {{E_EXTERNAL, &extId, nullptr}, {E_HUFFMAN, nullptr, st.get()}, {E_BETA, betaRange, nullptr},
                 {E_BETA, nullptr, st.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cram_codec_kind_name(c.kind));
        CodecPtr enc(cram_encoder_new(c.kind, c.stats, E_INT, c.desc, 0x300));
        ASSERT_TRUE(enc);
        Slice s;
        enc->out = c.kind == E_EXTERNAL ? s.external(extId) : s.core.get();
        // Values go in one call at a time and come out in a single call below, so the stored data
        // must not depend on how the calls were divided.
        for (int32_t v : values) ASSERT_EQ(enc->encode(nullptr, enc.get(), &v, 1), 0);
        BlockPtr params(cram_data_block_new(CRAM_COMPRESSION_HEADER, 0));
        enc->store(enc.get(), params.get(), nullptr, 0x300);
        int32_t kind, size;
        int k1 = cram_itf8_get(params->data, params->data + params->byte, &kind);
        int k2 = cram_itf8_get(params->data + k1, params->data + params->byte, &size);
        CodecPtr dec = decoder(kind, Bytes(params->data + k1 + k2, params->data + k1 + k2 + size), E_INT);
        ASSERT_TRUE(dec);
        std::vector<int32_t> back(values.size());
        int32_t n = int32_t(values.size());
        ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), back.data(), &n), 0);
        EXPECT_EQ(back, values);
    }
}

// Bytes and byte arrays through EXTERNAL, HUFFMAN, BETA, BYTE_ARRAY_LEN and
// BYTE_ARRAY_STOP, into buffers and into blocks.
TEST(CramCodecs, BytesAndByteArraysRoundTrip)
{
    // The empty name tests a length of zero and a stop byte with nothing before it. No name
    // contains a tab, as a BYTE_ARRAY_STOP value would end there.
    const std::string names[] = {"read:1", "", "r2/another", "x"};
    const int32_t lenId = 20, valId = 21;
    // The stop byte first, then the content id of the block that takes the bytes.
    const int32_t stopDesc[2] = {'\t', 22};
    const int32_t betaBytes[2] = {0, 255};
    // The two kinds are those of the length codec and the value codec, followed by their own
    // descriptors in the same order.
    cram_byte_array_len_desc balExt{E_EXTERNAL, E_EXTERNAL, &lenId, &valId};
    cram_byte_array_len_desc balBeta{E_EXTERNAL, E_BETA, &lenId, betaBytes};
    struct Case {
        const char* what;
        int kind;
        const void* desc;
        int stored_in_core; // value bytes go to the core block
    } cases[] = {{"BAL ext/ext", E_BYTE_ARRAY_LEN, &balExt, 0},
                 {"BAL ext/beta", E_BYTE_ARRAY_LEN, &balBeta, 1},
                 {"BAS", E_BYTE_ARRAY_STOP, stopDesc, 0}};
    // The version changes how BYTE_ARRAY_STOP stores its content id: 0x100 uses a fixed four-byte
    // field after the stop byte, while 0x300 uses ITF8. The encoder, its store call and the
    // decoder therefore have to be given the same version.
    for (int version : {0x201, 0x300, 0x100}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " v" + std::to_string(version));
            CodecPtr enc(cram_encoder_new(c.kind, nullptr, E_BYTE_ARRAY, c.desc, version));
            ASSERT_TRUE(enc);
            Slice s;
            // BYTE_ARRAY_LEN writes through its two inner codecs, so the blocks are set on those
            // and not on the outer codec.
            if (c.kind == E_BYTE_ARRAY_LEN) {
                enc->len_codec->out = s.external(lenId);
                enc->val_codec->out = c.stored_in_core ? s.core.get() : s.external(valId);
            } else {
                enc->out = s.external(stopDesc[1]);
            }
            for (const std::string& n : names) ASSERT_EQ(enc->encode(nullptr, enc.get(), n.data(), int32_t(n.size())), 0);
            BlockPtr params(cram_data_block_new(CRAM_COMPRESSION_HEADER, 0));
            // The series name "RN" is written in front of the kind, and the returned count
            // includes those two bytes.
            const int stored = enc->store(enc.get(), params.get(), "RN", version);
            ASSERT_EQ(stored, int(params->byte));
            ASSERT_EQ(std::string(reinterpret_cast<char*>(params->data), 2), "RN");
            int32_t kind, size;
            const uint8_t* p = params->data + 2;
            const uint8_t* end = params->data + params->byte;
            int k1 = cram_itf8_get(p, end, &kind);
            int k2 = cram_itf8_get(p + k1, end, &size);
            // The stored size has to reach exactly to the end: too small would leave bytes to be
            // read as the next entry, and too large would run into it.
            ASSERT_EQ(p + k1 + k2 + size, end);
            const Bytes raw(p + k1 + k2, end);

            for (int vk : {E_BYTE_ARRAY, E_BYTE_ARRAY_BLOCK}) {
                CodecPtr dec = decoder(kind, raw, vk, version);
                if (vk == E_BYTE_ARRAY_BLOCK && c.stored_in_core) {
                    EXPECT_FALSE(dec); // BETA cannot fill a block
                    continue;
                }
                ASSERT_TRUE(dec);
                cram_slice_blocks* view = s.forReading();
                BlockPtr into(cram_data_block_new(CRAM_EXTERNAL, 0));
                for (const std::string& n : names) {
                    char buf[64];
                    // Passed in as the room at the destination and returned as the length of the
                    // decoded array, so it is set again for each name.
                    int32_t count = sizeof buf;
                    void* dst = vk == E_BYTE_ARRAY ? static_cast<void*>(buf) : into.get();
                    ASSERT_EQ(dec->decode(view, dec.get(), s.core.get(), dst, &count), 0);
                    ASSERT_EQ(count, int32_t(n.size()));
                    if (vk == E_BYTE_ARRAY) {
                        EXPECT_EQ(std::string(buf, size_t(count)), n);
                    }
                }
                if (vk == E_BYTE_ARRAY_BLOCK) {
                    // Decoding into a block appends, so the four arrays end up in one string
                    // without separators. The lengths returned in count are what tells them apart.
                    EXPECT_EQ(std::string(reinterpret_cast<char*>(into->data), into->byte),
                              names[0] + names[1] + names[2] + names[3]);
                }
            }
        }
    }
}

TEST(CramCodecs, SingleBytesRoundTripThroughExternalHuffmanAndBeta)
{
    // The bytes 0 and 255 stretch BETA to its full 8 bits and would come back wrong if a byte were
    // treated as signed anywhere. 'A' occurs twice, so the Huffman counts are not all equal.
    const Bytes values = {'A', 'C', 'G', 'T', 'N', 'A', 0, 255};
    StatsPtr st(cram_stats_new());
    for (uint8_t v : values) cram_stats_add_value(st.get(), v);
    const int32_t extId = 30;
    struct Case {
        int kind;
        const void* desc;
        cram_stats* stats;
    } cases[] = {{E_EXTERNAL, &extId, nullptr}, {E_HUFFMAN, nullptr, st.get()}, {E_BETA, nullptr, st.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cram_codec_kind_name(c.kind));
        CodecPtr enc(cram_encoder_new(c.kind, c.stats, E_BYTE, c.desc, 0x300));
        ASSERT_TRUE(enc);
        Slice s;
        enc->out = c.kind == E_EXTERNAL ? s.external(extId) : s.core.get();
        // For the byte kind the buffer holds one-byte elements and not int32_t values, so the
        // count is also the number of input bytes.
        ASSERT_EQ(enc->encode(nullptr, enc.get(), values.data(), int32_t(values.size())), 0);
        BlockPtr params(cram_data_block_new(CRAM_COMPRESSION_HEADER, 0));
        enc->store(enc.get(), params.get(), nullptr, 0x300);
        int32_t kind, size;
        int k1 = cram_itf8_get(params->data, params->data + params->byte, &kind);
        int k2 = cram_itf8_get(params->data + k1, params->data + params->byte, &size);
        CodecPtr dec = decoder(kind, Bytes(params->data + k1 + k2, params->data + k1 + k2 + size), E_BYTE);
        ASSERT_TRUE(dec);
        Bytes back(values.size());
        int32_t n = int32_t(values.size());
        ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), back.data(), &n), 0);
        EXPECT_EQ(back, values);
    }
}

// SUBEXP and GAMMA have decoders only: the bits are written by hand.
TEST(CramCodecs, SubexpAndGammaDecodeHandWrittenBits)
{
    // In GAMMA the zeros before the first 1 tell how many bits follow it, and the offset is
    // subtracted: 00111 is 7, less 1 gives 6. In SUBEXP the ones before the first 0 choose the
    // range: none means k plain bits, one means 4 plus two bits, two mean 8 plus three bits.
    struct Case {
        int kind;
        Bytes params;
        std::vector<std::pair<uint32_t, int>> bits; // value, width
        std::vector<int32_t> expected;
    } cases[] = {
        // GAMMA offset 1: "1" -> 0, "010" -> 1, "00111" -> 6.
        {E_GAMMA, itf8s({1}), {{1, 1}, {0b010, 3}, {0b00111, 5}}, {0, 1, 6}},
        // SUBEXP offset 0, k 2: "0 11" -> 3; "10 01" -> 4 + 1; "110 011" -> 8 + 3.
        {E_SUBEXP, itf8s({0, 2}), {{0b011, 3}, {0b1001, 4}, {0b110011, 6}}, {3, 5, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cram_codec_kind_name(c.kind));
        CodecPtr dec = decoder(c.kind, c.params, E_INT);
        ASSERT_TRUE(dec);
        Slice s;
        for (auto [v, w] : c.bits) cram_block_put_bits(s.core.get(), v, w);
        std::vector<int32_t> out(c.expected.size());
        int32_t n = int32_t(out.size());
        ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), out.data(), &n), 0);
        EXPECT_EQ(out, c.expected);
        // Past the written bits (zero padding, then the block's end).
        out.resize(4);
        // Four values cannot be had from what is left. GAMMA used 9 bits and meets seven zeros
        // without a closing 1. SUBEXP used 13 bits, so the last three zeros make one value of 0
        // and the second finds no bits.
        n = 4;
        EXPECT_EQ(dec->decode(&s.view, dec.get(), s.core.get(), out.data(), &n), -1);
    }
}

// ---- the edge cases of the byte codecs ---------------------------------------------------

TEST(CramCodecs, ExternalAndStopEdges)
{
    Slice s;
    // Holds two numbers, and the test asks for three of them.
    cram_data_block* two = s.external(5);
    cram_itf8_append(two, 300);
    cram_itf8_append(two, 7);
    cram_data_block* noStop = s.external(6);
    cram_block_append(noStop, "abc", 3);
    cram_data_block* far = s.external(2000);
    cram_block_append(far, "zz\t", 3);

    CodecPtr ints = decoder(E_EXTERNAL, itf8s({5}), E_INT);
    int32_t out[3] = {};
    int32_t n = 3;
    EXPECT_EQ(ints->decode(s.forReading(), ints.get(), s.core.get(), out, &n), -1);
    EXPECT_EQ(out[0], 300); // the values that were there are stored
    EXPECT_EQ(out[1], 7);

    // The parameters are the stop byte followed by the content id in ITF8.
    CodecPtr bytes = decoder(E_BYTE_ARRAY_STOP, Bytes{'\t', 6}, E_BYTE_ARRAY);
    CodecPtr block = decoder(E_BYTE_ARRAY_STOP, Bytes{'\t', 6}, E_BYTE_ARRAY_BLOCK);
    char buf[8];
    n = 8;
    EXPECT_EQ(bytes->decode(s.forReading(), bytes.get(), s.core.get(), buf, &n), -1);
    // A value whose stop byte is missing runs past its block: damage, in
    // both forms.
    BlockPtr into(cram_data_block_new(CRAM_EXTERNAL, 0));
    EXPECT_EQ(block->decode(s.forReading(), block.get(), s.core.get(), into.get(), &n), -1);
    // The value has to be checked before it is appended, so that a failed decode leaves the
    // destination block as it was.
    EXPECT_EQ(into->byte, 0u);
    // So is a stop-terminated value whose block is absent.
    CodecPtr absent = decoder(E_BYTE_ARRAY_STOP, Bytes{'\t', 99}, E_BYTE_ARRAY_BLOCK);
    // The count of 0 does not excuse the missing block: a stop-terminated array is read as one
    // value whatever count comes in, unlike the EXTERNAL codec further down.
    n = 0;
    EXPECT_EQ(absent->decode(s.forReading(), absent.get(), s.core.get(), into.get(), &n), -1);

    // Content id 1024 and above: not found through the block table, found by a scan.
    Bytes p2 = {'\t'};
    // 2000 is 0x7D0 and takes two ITF8 bytes, 87 D0, so the parameters are three bytes long.
    Bytes id = itf8s({2000});
    p2.insert(p2.end(), id.begin(), id.end());
    CodecPtr farDec = decoder(E_BYTE_ARRAY_STOP, p2, E_BYTE_ARRAY);
    ASSERT_TRUE(farDec);
    n = 8;
    EXPECT_EQ(farDec->decode(s.forReading(true), farDec.get(), s.core.get(), buf, &n), -1);
    n = 8;
    EXPECT_EQ(farDec->decode(s.forReading(false), farDec.get(), s.core.get(), buf, &n), 0);
    // The length is that of "zz"; the stop byte is consumed but not counted.
    EXPECT_EQ(n, 2);

    // A missing block is no failure when nothing is wanted.
    CodecPtr missing = decoder(E_EXTERNAL, itf8s({99}), E_BYTE);
    n = 0;
    EXPECT_EQ(missing->decode(s.forReading(), missing.get(), s.core.get(), buf, &n), 0);
    n = 1;
    EXPECT_EQ(missing->decode(&s.view, missing.get(), s.core.get(), buf, &n), -1);
    EXPECT_STREQ(cram_codec_kind_name(10), "(unknown)");
    EXPECT_STREQ(cram_codec_kind_name(4), "BYTE_ARRAY_LEN");
}

TEST(CramCodecs, LengthsFromTheFileMustFitTheDestination)
{
    Slice s;
    cram_data_block* lens = s.external(1);
    cram_data_block* vals = s.external(2);
    // One length for each decode call below: 5 is valid but too long for the first buffer, -1 is
    // no length at all, and 100 fits the buffer but not the five bytes in the value block.
    for (int32_t len : {5, -1, 100}) cram_itf8_append(lens, uint32_t(len));
    cram_block_append(vals, "hello", 5);
    // Each inner codec is written as kind, parameter size and parameters: lengths from block 1,
    // values from block 2.
    Bytes params = itf8s({E_EXTERNAL, 1, 1, E_EXTERNAL, 1, 2});
    CodecPtr dec = decoder(E_BYTE_ARRAY_LEN, params, E_BYTE_ARRAY);
    ASSERT_TRUE(dec);
    // Taken once and not rewound, so each call goes on to the next length even though the call
    // before it failed.
    cram_slice_blocks* view = s.forReading();
    char small[4];
    int32_t room = sizeof small;
    EXPECT_EQ(dec->decode(view, dec.get(), s.core.get(), small, &room), -1); // 5 into 4
    char buf[200];
    room = sizeof buf;
    EXPECT_EQ(dec->decode(view, dec.get(), s.core.get(), buf, &room), -1); // -1
    // The count is both input and output, so the room is stated again before each call.
    room = sizeof buf;
    EXPECT_EQ(dec->decode(view, dec.get(), s.core.get(), buf, &room), -1); // past the block
}

TEST(CramCodecs, BetaWithOneValueWritesNothing)
{
    const int32_t range[2] = {9, 9};
    CodecPtr enc(cram_encoder_new(E_BETA, nullptr, E_INT, range, 0x300));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->nbits, 0);
    // BETA adds the offset before writing, so 9 becomes 0 and needs no bits. The decoder reads
    // zero bits as 0 and subtracts -9, which gives 9 for as many values as are asked for.
    EXPECT_EQ(enc->offset, -9);
    Slice s;
    enc->out = s.core.get();
    const int32_t v = 9;
    ASSERT_EQ(enc->encode(nullptr, enc.get(), &v, 1), 0);
    EXPECT_EQ(s.core->byte, 0u);
    CodecPtr dec = decoder(E_BETA, itf8s({-9, 0}), E_INT);
    int32_t out[3];
    int32_t n = 3;
    ASSERT_EQ(dec->decode(s.forReading(), dec.get(), s.core.get(), out, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), std::vector<int32_t>(3, 9));
}

// ---- malformed parameters ------------------------------------------------------------------

TEST(CramCodecs, MalformedParametersAreRefusedWithTheKindsMessage)
{
    // Joins bytes that itf8s can make with a stray one that does not belong to the parameters.
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Some rows rest on a limit. Two Huffman codes cannot need a length of 2, so a longest length
    // equal to the symbol count is refused. Length 32 passes that test with 40 symbols and is
    // refused for its size. A count of 1000000 cannot be held in so few bytes and must not be
    // believed when memory is reserved.
    struct Case {
        const char* what;
        int kind;
        Bytes params;
        int vk;
        // Matters to the BYTE_ARRAY_STOP rows, where version 1 wants exactly five parameter bytes.
        int version;
        const char* message;
    } cases[] = {
        {"external: extra byte", E_EXTERNAL, {5, 0}, E_INT, 0x300, "Malformed external header stream\n"},
        {"external: cut ITF8", E_EXTERNAL, {0x80}, E_INT, 0x300, "Malformed external header stream\n"},
        {"external: empty", E_EXTERNAL, {}, E_INT, 0x300, "Malformed external header stream\n"},
        {"huffman: max length = ncodes", E_HUFFMAN, itf8s({2, 1, 2, 2, 1, 2}), E_INT, 0x300,
         "Malformed huffman header stream\n"},
        {"huffman: length 32", E_HUFFMAN, itf8s({40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                               20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,
                                               38, 39, 40, 40, 32, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
         E_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman: negative length", E_HUFFMAN, itf8s({2, 1, 2, 2, -1, 1}), E_INT, 0x300,
         "Malformed huffman header stream\n"},
        {"huffman: ncodes beyond the bytes", E_HUFFMAN, itf8s({1000000, 1, 1000000}), E_INT, 0x300,
         "Malformed huffman header stream\n"},
        {"huffman: negative ncodes", E_HUFFMAN, itf8s({-3}), E_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman: second count differs", E_HUFFMAN, itf8s({1, 7, 2, 0}), E_INT, 0x300,
         "Malformed huffman header stream\n"},
        {"huffman: lengths missing", E_HUFFMAN, itf8s({2, 7, 8, 2, 1}), E_INT, 0x300,
         "Malformed huffman header stream\n"},
        {"huffman: into a block", E_HUFFMAN, itf8s({1, 7, 1, 0}), E_BYTE_ARRAY_BLOCK, 0x300,
         "Malformed huffman header stream\n"},
        {"beta: nbits 33", E_BETA, itf8s({0, 33}), E_INT, 0x300, "Malformed beta header stream\n"},
        {"beta: nbits negative", E_BETA, itf8s({0, -1}), E_INT, 0x300, "Malformed beta header stream\n"},
        {"beta: one parameter", E_BETA, itf8s({0}), E_INT, 0x300, "Malformed beta header stream\n"},
        {"beta: into a block", E_BETA, itf8s({0, 8}), E_BYTE_ARRAY_BLOCK, 0x300, "Malformed beta header stream\n"},
        {"subexp: k 32", E_SUBEXP, itf8s({0, 32}), E_INT, 0x300, "Malformed subexp header stream\n"},
        {"gamma: two parameters", E_GAMMA, itf8s({0, 1}), E_INT, 0x300, "Malformed gamma header stream\n"},
        {"gamma: bytes", E_GAMMA, itf8s({0}), E_BYTE, 0x300, "Malformed gamma header stream\n"},
        {"subexp: byte arrays", E_SUBEXP, itf8s({0, 2}), E_BYTE_ARRAY, 0x300, "Malformed subexp header stream\n"},
        {"stop: v1 needs 5 bytes", E_BYTE_ARRAY_STOP, {'\t', 1, 0, 0}, E_BYTE_ARRAY, 0x100,
         "Malformed byte_array_stop header stream\n"},
        {"stop: v3 extra byte", E_BYTE_ARRAY_STOP, {'\t', 1, 0}, E_BYTE_ARRAY, 0x300,
         "Malformed byte_array_stop header stream\n"},
        {"stop: no id", E_BYTE_ARRAY_STOP, {'\t'}, E_BYTE_ARRAY, 0x300, "Malformed byte_array_stop header stream\n"},
        {"len: inner size past the end", E_BYTE_ARRAY_LEN, itf8s({E_EXTERNAL, 9, 1}), E_BYTE_ARRAY, 0x300,
         "Malformed byte_array_len header stream\n"},
        {"len: extra byte", E_BYTE_ARRAY_LEN, cat(itf8s({E_EXTERNAL, 1, 1, E_EXTERNAL, 1, 2}), {0}), E_BYTE_ARRAY,
         0x300, "Malformed byte_array_len header stream\n"},
        {"len: inner malformed", E_BYTE_ARRAY_LEN, itf8s({E_EXTERNAL, 2, 1, 0, E_EXTERNAL, 1, 2}), E_BYTE_ARRAY, 0x300,
         "Malformed external header stream\n"},
        {"golomb has no decoder", E_GOLOMB, itf8s({1}), E_INT, 0x300, "Unimplemented codec of type GOLOMB\n"},
        {"kind 42", 42, itf8s({1}), E_INT, 0x300, "Unimplemented codec of type (unknown)\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(decoder(c.kind, c.params, c.vk, c.version, &err)) << c.what;
        // An exact comparison, so the message may appear just once. When an inner codec of
        // BYTE_ARRAY_LEN is malformed, it is the inner message that is expected and the outer
        // codec adds none.
        EXPECT_EQ(err, c.message) << c.what;
    }
}

// Random parameters and data: a codec is made or refused, and decoding with
// it succeeds or fails, without reading outside its buffers.
TEST(CramCodecs, FuzzedParametersAndDataFailCleanly)
{
    std::mt19937 rng(5);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        // Three bytes in four are below 8, so many parameter sets hold believable kinds, counts
        // and block ids and get past the first checks. Evenly random bytes would mostly be refused
        // straight away.
        for (auto& x : b) x = uint8_t(rng() % 4 ? rng() % 8 : rng());
        return b;
    };
    for (int trial = 0; trial < 4000; ++trial) {
        const int kind = 1 + int(rng() % 9);
        const int vk = 1 + int(rng() % 5);
        CodecPtr c = decoder(kind, randomBytes(rng() % 24), vk, rng() % 2 ? 0x300 : 0x100);
        if (!c) continue;
        Slice s;
        Bytes core = randomBytes(rng() % 16);
        cram_block_append(s.core.get(), core.data(), core.size());
        // The ids 0 to 7 are the values the random parameters favour, so a codec often finds its
        // block and reads real data from it.
        for (int id = 0; id < 8; ++id) {
            Bytes ext = randomBytes(rng() % 16);
            cram_block_append(s.external(id), ext.data(), ext.size());
        }
        cram_slice_blocks* view = s.forReading(rng() % 2);
        // Four calls in a row without a rewind, so a codec is also used from the position where an
        // earlier call failed.
        for (int call = 0; call < 4; ++call) {
            int32_t ints[64];
            uint8_t bytes[64];
            BlockPtr into(cram_data_block_new(CRAM_EXTERNAL, 0));
            // At most 39 values are asked for, below the 64 elements of either array, and 0 is
            // included.
            int32_t n = int32_t(rng() % 40);
            // The destination has to suit the value kind, as the codec gets an untyped pointer: a
            // block for the block kind, bytes for the other kinds from E_BYTE up, and integers for
            // those below. The block kind is tested first because the wider comparison might take
            // it in.
            void* dst = vk == E_BYTE_ARRAY_BLOCK ? static_cast<void*>(into.get())
                        : vk >= E_BYTE             ? static_cast<void*>(bytes)
                                                   : static_cast<void*>(ints);
            // Decoders may print a message on damage; it is captured to keep thousands of trials
            // quiet. Neither the result nor the message is checked, so a trial fails through a
            // crash or a memory checker's report.
            testing::internal::CaptureStderr();
            (void)c->decode(view, c.get(), s.core.get(), dst, &n);
            testing::internal::GetCapturedStderr();
        }
    }
}

} // namespace
