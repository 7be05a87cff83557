// CRAM blocks: integer codings, block framing with CRC32, every compression
// method both ways (also against the gzip, bzip2 and xz command-line tools),
// the per-content method trials, and damaged input failing cleanly.

#include "readdata/cram/CramBlock.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Crc32.h"
#include "readdata/cram/CramBlock_internal.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/io/MemoryIOHandle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks come from cram_data_block_new, so they have to go back through cram_data_block_free and
// not delete. Holding them in BlockPtr also frees them when a fatal assertion leaves a test early.
struct BlockDel {
    void operator()(cram_data_block* b) const { cram_data_block_free(b); }
};
using BlockPtr = std::unique_ptr<cram_data_block, BlockDel>;

// The default id 12 matters to the tests: it takes one ITF8 byte, so a short block written from
// here has a five-byte header and its data starts at offset 5. The trial-cycle test also expects
// this id in the log line.
BlockPtr rawBlock(const std::string& data, int type = CRAM_EXTERNAL, int id = 12)
{
    BlockPtr b(cram_data_block_new(type, id));
    EXPECT_EQ(cram_block_append(b.get(), data.data(), data.size()), 0);
    return b;
}

// Reads uncomp_size bytes, so the result is the content only while the block is raw; a compressed
// block has to go through cram_uncompress_block first. A block without a data pointer counts as
// empty, since a string must not be built from a null pointer.
std::string blockData(const cram_data_block* b)
{
    return b->data ? std::string(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size)) : std::string();
}

// Quality strings of the example reads: real, skewed byte statistics.
const std::string& realQualities()
{
    // A function-local static, so samtools runs once per process, on first use, and later callers
    // share the string. Column 11 of a SAM line is the quality string; the line breaks are removed
    // to leave one run of bytes.
    static const std::string q = [] {
        std::string all = testutil::run("samtools view " + testutil::shq(std::string(PEL_SOURCE_DIR) +
                                                                         "/examples/sample.bam") +
                                        " | cut -f 11 | tr -d '\\n'");
        if (all.size() > 1000000) all.resize(1000000);
        return all;
    }();
    return q;
}

// ---- integer codings ----------------------------------------------------------

TEST(CramItf8, VectorsEncodeDecodeAndStream)
{
    // The values sit on both sides of each length change. The leading one bits of the first byte
    // tell how many bytes follow: 0x3FFF fills the 14 bits of the two-byte form, and 0x4000 needs
    // three bytes, C0 40 00. The five-byte form is irregular: its last byte carries just the low
    // four bits, so -1 ends in 0F and not FF.
    struct Case {
        int32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x40, 0x00}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x20, 0x00, 0x00}},
        {0x0FFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {0x10000000, {0xF1, 0x00, 0x00, 0x00, 0x00}},
        {INT32_MAX, {0xF7, 0xFF, 0xFF, 0xFF, 0x0F}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {INT32_MIN, {0xF8, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[5];
        // A negative value is coded as its 32-bit two's complement pattern, so it takes the full
        // five bytes, which is also the size of buf.
        int n = cram_itf8_encode(buf, static_cast<uint32_t>(c.value));
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);

        int32_t v = 0;
        EXPECT_EQ(cram_itf8_get(c.bytes.data(), c.bytes.data() + c.bytes.size(), &v), n);
        EXPECT_EQ(v, c.value);
        // The first byte announces the length, so each shorter prefix, the empty one included, has
        // to be refused without reading past its end.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(cram_itf8_get(c.bytes.data(), c.bytes.data() + cut, &v), -1) << cut;

        // The stream reader feeds the checksum the bytes it consumed.
        MemoryIOHandle h(c.bytes.data(), c.bytes.size());
        // Compared below with a checksum taken over the whole encoding in one go. A reader that
        // fed it too few bytes, or the same byte twice, would give the same value v but a
        // different CRC.
        Crc32Stream crc;
        EXPECT_EQ(cram_itf8_read(&h, &crc, &v), n);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(crc.final(), crc32_generic(0, c.bytes.data(), c.bytes.size()));
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            // The cut stream is read with a null checksum, which the reader has to accept.
            MemoryIOHandle t(c.bytes.data(), cut);
            EXPECT_EQ(cram_itf8_read(&t, nullptr, &v), -1) << cut;
        }
    }
}

TEST(CramLtf8, VectorsEncodeDecodeAndStream)
{
    // Here the prefix rule has no irregular last byte: 0x10000000 is F0 10 00 00 00, while ITF8
    // writes the same number as F1 00 00 00 00. With FE seven bytes follow and hold 56 bits; with
    // FF the eight following bytes hold the whole value.
    struct Case {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x40, 0x00}},
        {0x10000000, {0xF0, 0x10, 0x00, 0x00, 0x00}},
        {0x7FFFFFFFFULL, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x800000000ULL, {0xF8, 0x08, 0x00, 0x00, 0x00, 0x00}},
        {0x40000000000ULL, {0xFC, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x2000000000000ULL, {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFFFFFFFFFFULL, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x100000000000000ULL, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[9];
        int n = cram_ltf8_encode(buf, c.value);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        uint64_t v = 0;
        // This decoder gets no end pointer, so it is given complete encodings alone. The cut ones
        // go to cram_ltf8_get and cram_ltf8_read, which can tell where the bytes end.
        EXPECT_EQ(cram_ltf8_decode(c.bytes.data(), &v), n);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(cram_ltf8_get(c.bytes.data(), c.bytes.data() + n, &v), n);
        MemoryIOHandle h(c.bytes.data(), c.bytes.size());
        // The argument order differs from cram_itf8_read: here the value pointer comes before the
        // checksum, which may be null.
        EXPECT_EQ(cram_ltf8_read(&h, &v, nullptr), n);
        EXPECT_EQ(v, c.value);
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            EXPECT_EQ(cram_ltf8_get(c.bytes.data(), c.bytes.data() + cut, &v), -1);
            MemoryIOHandle t(c.bytes.data(), cut);
            EXPECT_EQ(cram_ltf8_read(&t, &v, nullptr), -1) << cut;
        }
    }
}

// ---- framing ----------------------------------------------------------------------

// The bytes of b as a file of the given version writes it.
std::string writeBlock(cram_data_block* b, int version)
{
    MallocIOHandle out;
    cram_file fd;
    fd.fp = &out;
    fd.version = version;
    // From version 3.0 on a block ends in a CRC32, so it has to be computed before the block is
    // written. This stores it in b, where the round-trip test later compares it with the one read
    // back.
    if (version >= 0x300) cram_data_block_crc(b);
    EXPECT_EQ(cram_write_block(&fd, b), 0);
    return std::string(out.storage().begin(), out.storage().end());
}

// Returns null when the reader refuses the block. An avail of -1 sets no limit on the bytes the
// block may take. The file record lives only for this call, so its error bits are copied out
// through errorBits for tests that want them.
BlockPtr readBlock(const std::string& bytes, int version, bool ignoreCrc = false, int64_t avail = -1,
                   int* errorBits = nullptr)
{
    MemoryIOHandle in(bytes.data(), bytes.size());
    cram_file fd;
    fd.fp = &in;
    fd.version = version;
    fd.ignore_crc32 = ignoreCrc;
    BlockPtr b(cram_data_block_read(&fd, avail));
    if (errorBits) *errorBits = fd.error_bits;
    return b;
}

TEST(CramBlockFraming, RoundTripsWithAndWithoutCrc)
{
    for (int version : {0x201, 0x300}) {
        // The lengths cover an empty block, sizes of one ITF8 byte each, and sizes of two bytes
        // each, since 300 is above 127.
        for (std::string data : {std::string(), std::string("ACGT"), std::string(300, 'x')}) {
            SCOPED_TRACE(version);
            BlockPtr b = rawBlock(data, CRAM_EXTERNAL, 300);
            std::string bytes = writeBlock(b.get(), version);
            // method, type, ITF8 id (2 bytes), two ITF8 sizes, data, CRC32.
            size_t sizes = data.size() < 128 ? 2 : 4;
            // For example "ACGT" takes 4 + 2 + 4 + 4 = 14 bytes in version 3.0, and the 300-byte
            // block takes 4 + 4 + 300 = 308 bytes in version 2.1, which has no checksum.
            EXPECT_EQ(bytes.size(), 4 + sizes + data.size() + (version >= 0x300 ? 4 : 0));
            BlockPtr r = readBlock(bytes, version);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->content_id, 300);
            EXPECT_EQ(r->content_type, CRAM_EXTERNAL);
            EXPECT_EQ(r->uncomp_size, int32_t(data.size()));
            EXPECT_EQ(r->crc32, version >= 0x300 ? b->crc32 : 0u);
            // A raw block is accepted by cram_uncompress_block too, so callers need not look at
            // the method first.
            ASSERT_EQ(cram_uncompress_block(r.get()), 0);
            EXPECT_EQ(blockData(r.get()), data);
        }
    }
}

TEST(CramBlockFraming, FlippedByteFailsTheCrcUnlessIgnored)
{
    BlockPtr b = rawBlock("some block data");
    const std::string good = writeBlock(b.get(), 0x300);
    // With 15 data bytes the block is 24 bytes long: header at 0 to 4, data at 5 to 19 and CRC at
    // 20 to 23. From offset 6 on a flip leaves both sizes intact, so the checksum is what has to
    // catch it and the message is known exactly.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] ^= 0x01;
        testing::internal::CaptureStderr();
        int bits = 0;
        BlockPtr r = readBlock(bad, 0x300, false, -1, &bits);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r) << i;
        // A flip in a size field may instead shorten or lengthen the block.
        if (i >= 6) {
            EXPECT_EQ(err, "Block CRC32 failure\n") << i;
        }
        EXPECT_TRUE(bits & CRAM_ERR_IO);
    }
    std::string bad = good;
    bad[7] ^= 0x20; // the third data byte
    // With the check switched off the damaged block is handed over as it stands: 'm' with bit 0x20
    // flipped is 'M'.
    BlockPtr r = readBlock(bad, 0x300, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(blockData(r.get())[2], 'm' ^ 0x20);
}

TEST(CramBlockFraming, SizesFromTheFileAreCheckedBeforeUse)
{
    BlockPtr b = rawBlock("0123456789");
    const std::string good = writeBlock(b.get(), 0x300);
    // The limit counts the whole block: 5 header bytes, 10 data bytes and 4 CRC bytes make 19.
    // Exactly 19 is enough and 18 is refused.
    EXPECT_TRUE(readBlock(good, 0x300, false, int64_t(good.size())));
    EXPECT_FALSE(readBlock(good, 0x300, false, int64_t(good.size()) - 1));

    // Negative sizes (5-byte ITF8 -1) and a size far beyond the container.
    std::string neg = std::string("\0\4\x0c", 3) + "\xff\xff\xff\xff\x0f" + "\xff\xff\xff\xff\x0f";
    // The checksum is ignored in this call, so the refusal has to come from the negative sizes
    // themselves. A size of -1 used as an unsigned length would ask for a huge buffer.
    int bits = 0;
    EXPECT_FALSE(readBlock(neg, 0x300, true, -1, &bits));
    EXPECT_EQ(bits, CRAM_ERR_IO);
    // E7 FF FF FF is the four-byte ITF8 form of 0x7FFFFFF, about 134 million bytes, while no data
    // follows the header. Both sizes agree, so comparing them with each other would not expose
    // this block.
    std::string huge = std::string("\0\4\x0c", 3) + "\xe7\xff\xff\xff" + "\xe7\xff\xff\xff";
    EXPECT_FALSE(readBlock(huge, 0x300, true, 4096));
    EXPECT_FALSE(readBlock(huge, 0x300, true)); // unbounded: fails at the end of the bytes

    // Every truncation of a good block is a read error, never a crash.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(readBlock(good.substr(0, cut), 0x300)) << cut;
}

TEST(CramBlockFraming, CramThreeOneMethodsAreRefusedByName)
{
    for (int method = 5; method <= 8; ++method) {
        // Method byte, type, id 12, two sizes of 1 and one data byte, with no CRC behind them. The
        // exact error bits expected below therefore also show that the method is refused before a
        // missing checksum could be reported.
        std::string bytes = std::string(1, char(method)) + std::string("\4\x0c\1\1x", 5);
        MemoryIOHandle in(bytes.data(), bytes.size());
        cram_file fd;
        fd.fp = &in;
        fd.path = "in.cram";
        fd.version = 0x301;
        // The reader's error text words it, once, as the refusal.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_data_block_read(&fd), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(fd.error_bits, CRAM_ERR_UNSUPPORTED);
        EXPECT_EQ(fd.unsupported_method, method);
        // In a file that says 3.0 such a method is damage, not a later format.
        MemoryIOHandle again(bytes.data(), bytes.size());
        // The first handle has already been read from, so the second attempt needs a fresh one.
        // The error bits are cleared as well, because the unsupported bit left by the first
        // attempt would blur the comparison.
        fd.fp = &again;
        fd.version = 0x300;
        fd.error_bits = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_data_block_read(&fd), nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(fd.error_bits, CRAM_ERR_UNSUPPORTED);
    }
}

// ---- methods ------------------------------------------------------------------------

struct Method {
    const char* name;
    int method; // for cram_buffer_compress
    // Differs from method for order-1 rANS alone: the order is the first byte of the rANS stream
    // itself, so the block carries the RANS0 number for both orders.
    int stored; // method number the block carries
    // Selects the gzip strategy; the rows for other methods pass 0.
    int strategy;
};
const Method kMethods[] = {
    {"gzip", CRAM_GZIP, CRAM_GZIP, CRAM_GZ_FILTERED}, {"gzip-rle", CRAM_GZIP, CRAM_GZIP, CRAM_GZ_RLE},
    {"bzip2", CRAM_BZIP2, CRAM_BZIP2, 0},             {"xz", CRAM_LZMA, CRAM_LZMA, 0},
    {"rans0", CRAM_RANS0, CRAM_RANS0, 0},             {"rans1", CRAM_RANS1, CRAM_RANS0, 0},
};

// Builds by hand the block a reader would hold after loading compressed data. The block takes over
// the buffer returned by cram_buffer_compress and frees it later. The uncompressed size has to be
// set here because the decoders check their result against it.
BlockPtr compressedBlock(const std::string& data, const Method& m, int level = 9)
{
    size_t n = 0;
    uint8_t* out = cram_buffer_compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &n,
                                        m.method, level, m.strategy);
    // Not a fatal assertion, because those return without a value and do not compile in a function
    // that returns a block.
    EXPECT_TRUE(out) << m.name;
    BlockPtr b(cram_data_block_new(CRAM_EXTERNAL, 1));
    b->data = out;
    b->alloc = n;
    b->comp_size = int32_t(n);
    b->uncomp_size = int32_t(data.size());
    b->method = m.stored;
    return b;
}

TEST(CramBlockMethods, EveryMethodRoundTrips)
{
    // The seed is fixed so a failure can be repeated. Random bytes give the methods nothing to
    // gain, so their output may be longer than the input. The inputs of one to three bytes matter
    // to rANS, which falls back from order 1 to order 0 below four bytes.
    std::mt19937 rng(7);
    std::string noise(100000, '\0');
    for (char& c : noise) c = char(rng());
    const std::string inputs[] = {"A", "AC", "ACG", "ACGT", std::string(5000, 'Q'), noise, realQualities()};
    for (const Method& m : kMethods) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE(std::string(m.name) + " of " + std::to_string(in.size()));
            BlockPtr b = compressedBlock(in, m);
            ASSERT_EQ(cram_uncompress_block(b.get()), 0);
            EXPECT_EQ(b->method, CRAM_RAW);
            EXPECT_EQ(blockData(b.get()), in);
        }
    }
}

TEST(CramBlockMethods, DecodedSizeMustMatchExactly)
{
    const std::string in = "ACGTACGTTTGACCA";
    for (const Method& m : kMethods) {
        // The input has 15 bytes, so the block claims 14 and then 16. One too few must not overrun
        // or silently cut the output, and one too many must not leave an unwritten last byte.
        for (int delta : {-1, +1}) {
            BlockPtr b = compressedBlock(in, m);
            b->uncomp_size += delta;
            EXPECT_EQ(cram_uncompress_block(b.get()), -1) << m.name << delta;
            EXPECT_EQ(b->method, m.stored); // left as it was
        }
    }
    BlockPtr empty(cram_data_block_new(CRAM_EXTERNAL, 1));
    // The block has no data and both its sizes are zero, so calling it LZMA must not matter: it
    // succeeds and turns raw without a decoder being asked to parse nothing.
    empty->method = CRAM_LZMA; // never reaches the decoder
    EXPECT_EQ(cram_uncompress_block(empty.get()), 0);
    EXPECT_EQ(empty->method, CRAM_RAW);
}

TEST(CramBlockMethods, DamagedPayloadsFailCleanly)
{
    std::mt19937 rng(11);
    const std::string in = realQualities().substr(0, 20000);
    for (const Method& m : kMethods) {
        BlockPtr good = compressedBlock(in, m);
        const Bytes payload(good->data, good->data + good->comp_size);
        for (int trial = 0; trial < 60; ++trial) {
            Bytes bad = payload;
            // Trials cycle through three kinds of damage: remainder 0 flips one random bit, 1
            // makes two flips, and 2 cuts the payload to a random shorter length, possibly zero.
            if (trial % 3 == 2) {
                bad.resize(rng() % bad.size()); // truncated
            } else {
                for (int k = 0; k <= trial % 3; ++k) bad[rng() % bad.size()] ^= uint8_t(1 << (rng() % 8));
            }
            BlockPtr b(cram_data_block_new(CRAM_EXTERNAL, 1));
            // The extra byte keeps the request above zero, since malloc(0) may return null when
            // the payload was cut to nothing.
            b->data = static_cast<uint8_t*>(std::malloc(bad.size() + 1));
            std::memcpy(b->data, bad.data(), bad.size());
            b->comp_size = int32_t(bad.size());
            b->uncomp_size = int32_t(in.size());
            b->method = m.stored;
            testing::internal::CaptureStderr();
            int r = cram_uncompress_block(b.get());
            testing::internal::GetCapturedStderr();
            // Success is allowed here: a flipped bit can decode to wrong bytes without the method
            // noticing, as rANS data holds no checksum of its own. What must hold then is the
            // announced size.
            if (r == 0) {
                EXPECT_EQ(b->uncomp_size, int32_t(in.size())) << m.name;
            }
        }
    }
}

TEST(CramBlockMethods, LzmaAdmitsEveryPreset)
{
    const std::string in = realQualities().substr(0, 50000);
    // In xz a higher preset declares a larger dictionary, up to 64 MiB at 9, and the decoder has
    // to allow for it however short the input is. A decoder memory limit set too low would pass at
    // 0 and fail at 9.
    for (int level : {0, 1, 6, 9}) {
        BlockPtr b = compressedBlock(in, {"xz", CRAM_LZMA, CRAM_LZMA, 0}, level);
        ASSERT_EQ(cram_uncompress_block(b.get()), 0) << level;
        EXPECT_EQ(blockData(b.get()), in);
    }
}

// Our payloads open in the command-line tools, and theirs here, at every level.
TEST(CramBlockMethods, InteroperateWithCommandLineTools)
{
    testutil::TempDir dir("pel_cram");
    const std::string raw = dir.file("raw");
    const std::string in = realQualities().substr(0, 200000);
    testutil::writeFile(raw, in);
    struct Tool {
        const char* cmd;
        int method;
        std::vector<std::string> levels;
    } tools[] = {
        {"gzip", CRAM_GZIP, {"-1", "-6", "-9"}},
        {"bzip2", CRAM_BZIP2, {"-1", "-5", "-9"}},
        {"xz", CRAM_LZMA, {"-0", "-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "-9e"}},
    };
    for (const Tool& t : tools) {
        if (!testutil::haveTool(t.cmd)) continue;
        // Ours, through theirs.
        BlockPtr b = compressedBlock(in, {t.cmd, t.method, t.method, CRAM_GZ_FILTERED}, 9);
        // The payload is written without any block framing, so the tool opens it only if the
        // payload is a complete file of its format, header and trailer included.
        const std::string packed = dir.file(std::string("ours.") + t.cmd);
        testutil::writeFile(packed, std::string(reinterpret_cast<char*>(b->data), size_t(b->comp_size)));
        // Starts at -1 so that a run which does not report a status cannot pass for a successful
        // one.
        int st = -1;
        EXPECT_EQ(testutil::run(std::string(t.cmd) + " -dc " + testutil::shq(packed), &st), in) << t.cmd;
        EXPECT_EQ(st, 0);
        // Theirs, through ours.
        for (const std::string& level : t.levels) {
            // gzip records the name of a file it is given in the stream header, so our decoder
            // also has to get past that optional field, which our own payloads need not contain.
            std::string theirs = testutil::run(std::string(t.cmd) + " -c " + level + " " + testutil::shq(raw));
            BlockPtr tb(cram_data_block_new(CRAM_EXTERNAL, 1));
            tb->data = static_cast<uint8_t*>(std::malloc(theirs.size()));
            std::memcpy(tb->data, theirs.data(), theirs.size());
            tb->comp_size = int32_t(theirs.size());
            tb->uncomp_size = int32_t(in.size());
            tb->method = t.method;
            ASSERT_EQ(cram_uncompress_block(tb.get()), 0) << t.cmd << level;
            EXPECT_EQ(blockData(tb.get()), in);
        }
    }
}

// ---- rANS ------------------------------------------------------------------------------

TEST(CramRans, StreamsDescribeThemselves)
{
    // Asking for order 1 with fewer than four bytes yields an order-0 stream, so "ACG" expects
    // order byte 0 and "ACGT" expects 1.
    struct Case {
        std::string in;
        bool order1;
        int order_byte;
    } cases[] = {
        {"A", true, 0}, {"AC", true, 0}, {"ACG", true, 0}, {"ACGT", true, 1}, {"ACGT", false, 0},
        {std::string(1000, 'Z'), false, 0},
    };
    for (const auto& c : cases) {
        unsigned n = 0;
        uint8_t* s = rans_encode_block(reinterpret_cast<const uint8_t*>(c.in.data()), unsigned(c.in.size()), &n,
                                       c.order1);
        ASSERT_TRUE(s);
        EXPECT_EQ(s[0], c.order_byte) << c.in.size();
        unsigned got = 0;
        uint8_t* d = rans_decode_block(s, n, &got);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d), got), c.in);
        std::free(d);

        // A length that disagrees with the header, or an unknown order byte.
        EXPECT_EQ(rans_decode_block(s, n - 1, &got), nullptr);
        // The length passed is the right one again, so the order byte is the one thing wrong. The
        // stream is spoiled from here on and is just freed.
        s[0] = 2;
        EXPECT_EQ(rans_decode_block(s, n, &got), nullptr);
        std::free(s);
    }
    unsigned got = 0;
    // Four bytes cannot hold the 9-byte header, so the decoder has to check the length before it
    // reads any header field.
    const uint8_t tiny[4] = {0, 0, 0, 0};
    EXPECT_EQ(rans_decode_block(tiny, 4, &got), nullptr);
}

TEST(CramRans, OneRepeatedValueHasOneFullSymbol)
{
    const std::string in(777, 'K');
    unsigned n = 0;
    uint8_t* s = rans_encode_block(reinterpret_cast<const uint8_t*>(in.data()), unsigned(in.size()), &n, false);
    ASSERT_TRUE(s);
    // Table after the 9-byte header: symbol, two-byte frequency, end mark.
    EXPECT_EQ(s[9], 'K');
    // A frequency too large for seven bits takes two bytes, with the top bit of the first as a
    // marker. 4095 is 0xFFF, so the bytes are 8F FF, and (0x0F << 8) | 0xFF gives 4095 again. The
    // lone symbol gets 4095 and not 4096, which would not fit in 12 bits.
    EXPECT_EQ(((s[10] & 0x7F) << 8) | s[11], 4095);
    EXPECT_EQ(s[12], 0);
    std::free(s);
}

TEST(CramRans, FuzzedStreamsFailCleanly)
{
    std::mt19937 rng(3);
    const std::string in = realQualities().substr(0, 30000);
    for (bool order1 : {false, true}) {
        unsigned n = 0;
        uint8_t* s = rans_encode_block(reinterpret_cast<const uint8_t*>(in.data()), unsigned(in.size()), &n, order1);
        ASSERT_TRUE(s);
        for (int trial = 0; trial < 300; ++trial) {
            Bytes bad(s, s + n);
            // Keep the header consistent so the table and data get decoded.
            size_t pos = 9 + rng() % (n - 9);
            bad[pos] ^= uint8_t(1 << (rng() % 8));
            // Every fourth trial also shortens the stream, keeping the header and anything from
            // none to nearly all of the rest. The length field at offset 1 is rewritten to match;
            // otherwise the decoder would refuse the stream at once and the cut table or data
            // would stay untested.
            if (trial % 4 == 3) {
                bad.resize(9 + rng() % (n - 9));
                uint32_t len = uint32_t(bad.size() - 9);
                std::memcpy(bad.data() + 1, &len, 4);
            }
            unsigned got = 0;
            uint8_t* d = rans_decode_block(bad.data(), unsigned(bad.size()), &got);
            // Wrong output is acceptable for a damaged stream, but its length is not free to vary:
            // the uncompressed size lies in the header, which the flips leave alone.
            if (d) {
                EXPECT_EQ(got, in.size());
            }
            std::free(d);
        }
        std::free(s);
    }
}

// ---- method choice ---------------------------------------------------------------------

TEST(CramBlockCompress, LevelZeroEmptyMaskOrEmptyBlockStaysRaw)
{
    cram_file fd;
    struct Case {
        int32_t mask;
        int level;
        const char* data;
    } cases[] = {{0, 5, "abc"}, {CRAM_MASK_GZIP, 0, "abc"}, {CRAM_MASK_GZIP, 5, ""}};
    for (auto [mask, level, data] : cases) {
        BlockPtr b = rawBlock(data);
        // Fresh metrics for each case, so the trial counter checked below can still show its
        // starting value of 1.
        cram_method_metrics m;
        ASSERT_EQ(cram_block_compress(&fd, b.get(), &m, mask, level), 0);
        EXPECT_EQ(b->method, CRAM_RAW);
        EXPECT_EQ(b->comp_size, b->uncomp_size);
        // The checksum is set even though nothing was compressed. The CRC32 of no bytes is 0, so a
        // nonzero value for the empty block shows that the block header is covered as well.
        EXPECT_NE(b->crc32, 0u);
        EXPECT_EQ(m.trial, 1); // no trial ran
    }
}

TEST(CramBlockCompress, TrialCycleOneTrialFortyNineFixedTwoTrials)
{
    cram_file fd;
    fd.verbose = 1;
    cram_method_metrics m;
    const std::string data = realQualities().substr(0, 5000);
    const int32_t mask = CRAM_MASK_GZIP | CRAM_MASK_RANS0 | CRAM_MASK_RANS1 | CRAM_MASK_GZIP_RLE;
    std::vector<char> phase; // 'T' trial, 'F' fixed
    // The same data every time: each trial adds the same RANS0 size (a
    // method the level-5 bias leaves alone).
    int64_t rans0 = 0;
    std::vector<int64_t> rans0Sums;
    // 103 blocks cover the cycle twice: 1 trial, 49 fixed, 2 trials, 49 fixed, 2 trials.
    for (int i = 0; i < 103; ++i) {
        BlockPtr b = rawBlock(data);
        // Both counters are read before the call because compressing a block moves them on. A
        // block is in the fixed phase when no trials are left and the next trial phase is still
        // more than one block away.
        const int trialBefore = m.trial;
        const int nextBefore = m.next_trial;
        testing::internal::CaptureStderr();
        ASSERT_EQ(cram_block_compress(&fd, b.get(), &m, mask, 5), 0);
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line.rfind("Compressed block ID 12 from 5000 to ", 0), 0u) << line;
        phase.push_back(trialBefore < 1 && nextBefore > 1 ? 'F' : 'T');
        if (i == 0) rans0 = m.sz[cram_method_metrics::RANS0];
        rans0Sums.push_back(m.sz[cram_method_metrics::RANS0]);
        EXPECT_GE(b->method, CRAM_GZIP);
        // Order-1 rANS is stored under the RANS0 number, so RANS0 is the upper bound even when
        // RANS1 was chosen.
        EXPECT_LE(b->method, CRAM_RANS0);
        ASSERT_EQ(cram_uncompress_block(b.get()), 0);
        EXPECT_EQ(blockData(b.get()), data);
    }
    const std::string expected = 'T' + std::string(49, 'F') + "TT" + std::string(49, 'F') + "TT";
    EXPECT_EQ(std::string(phase.begin(), phase.end()), expected);
    EXPECT_EQ(m.revised_method, mask);
    ASSERT_GT(rans0, 0);
    // Blocks 1 to 49 are fixed and blocks 50 and 51 are trials. With a first size of 1000 the sum
    // stays 1000, becomes 500 + 1000 = 1500, then 2500, and at block 101 is 1250 + 1000 = 2250.
    // Halving lets older trials count for less. The divisions are integer ones, so their order
    // matters for odd sizes.
    EXPECT_EQ(rans0Sums[49], rans0);                  // fixed phase adds nothing
    EXPECT_EQ(rans0Sums[50], rans0 / 2 + rans0);      // halved, then a trial
    EXPECT_EQ(rans0Sums[51], rans0 / 2 + 2 * rans0);  // the second trial
    EXPECT_EQ(rans0Sums[101], (rans0 / 2 + 2 * rans0) / 2 + rans0);
}

TEST(CramBlockCompress, GzipOnlyMaskUsesFilteredGzipInEveryPhase)
{
    cram_file fd;
    cram_method_metrics m;
    const std::string data = realQualities().substr(0, 3000);
    size_t n = 0;
    uint8_t* ref = cram_buffer_compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &n, CRAM_GZIP,
                                        5, CRAM_GZ_FILTERED);
    const Bytes expected(ref, ref + n);
    std::free(ref);
    // 52 blocks span the first trial, the 49 fixed blocks and both trials that follow. zlib gives
    // the same bytes for the same input, level and strategy, so the outputs can be compared byte
    // for byte.
    for (int i = 0; i < 52; ++i) {
        BlockPtr b = rawBlock(data);
        ASSERT_EQ(cram_block_compress(&fd, b.get(), &m, CRAM_MASK_GZIP, 5), 0);
        EXPECT_EQ(b->method, CRAM_GZIP);
        EXPECT_EQ(Bytes(b->data, b->data + b->comp_size), expected) << i;
    }
    // Without metrics: plain filtered gzip too.
    BlockPtr b = rawBlock(data);
    // The mask names rANS, yet gzip is expected: without metrics there is no record to run trials
    // on, and the mask does not pick the method.
    ASSERT_EQ(cram_block_compress(&fd, b.get(), nullptr, CRAM_MASK_RANS0, 5), 0);
    EXPECT_EQ(Bytes(b->data, b->data + b->comp_size), expected);
}

// The decision at the end of a trial phase, from given size sums.
TEST(CramBlockCompress, DecisionTiesBiasesAndDroppedLosers)
{
    using M = cram_method_metrics;
    const int32_t all = CRAM_MASK_GZIP | CRAM_MASK_GZIP_RLE | CRAM_MASK_RANS0 | CRAM_MASK_RANS1 |
                        CRAM_MASK_BZIP2 | CRAM_MASK_LZMA;
    // Sums are compared in slot order and a later method has to be strictly smaller to win. The
    // level adds a handicap: at level 5 RANS1 with 100 loses to RANS0 with 101, and at level 1
    // LZMA with 100 loses to RANS0 with 108 but still wins with 95 against 200.
    struct Case {
        const char* what;
        int level;
        std::array<int64_t, M::NSLOTS> sz; // GZ_RLE GZ_DEF RANS0 RANS1 BZIP2 LZMA
        int method;
        int strat;
    } cases[] = {
        {"all equal: gzip-rle first", 9, {100, 100, 100, 100, 100, 100}, CRAM_GZIP, CRAM_GZ_RLE},
        {"rans0 and rans1 tie", 9, {200, 200, 100, 100, 200, 200}, CRAM_RANS0, CRAM_GZ_FILTERED},
        {"rans1 smallest", 9, {200, 200, 101, 100, 200, 200}, CRAM_RANS1, CRAM_GZ_FILTERED},
        {"rans1 biased away at level 5", 5, {200, 200, 101, 100, 200, 200}, CRAM_RANS0, CRAM_GZ_FILTERED},
        {"lzma biased away at level 1", 1, {200, 200, 200, 200, 200, 95}, CRAM_LZMA, CRAM_GZ_FILTERED},
        {"lzma loses to bias at level 1", 1, {200, 200, 108, 200, 200, 100}, CRAM_RANS0, CRAM_GZ_FILTERED},
        {"bzip2 wins at level 9", 9, {200, 200, 200, 200, 99, 100}, CRAM_BZIP2, CRAM_GZ_FILTERED},
    };
    for (const auto& c : cases) {
        M m;
        m.revised_method = all;
        std::copy(c.sz.begin(), c.sz.end(), m.sz);
        cram_metrics_decide(&m, c.level);
        EXPECT_EQ(m.method, c.method) << c.what;
        EXPECT_EQ(m.strat, c.strat) << c.what;
    }

    // A 25 % loser is dropped at its fourth loss; a narrow one never is.
    M m;
    m.revised_method = CRAM_MASK_RANS0 | CRAM_MASK_BZIP2 | CRAM_MASK_LZMA;
    for (int loss = 1; loss <= 30; ++loss) {
        // The sums are set again before each decision so that every round sees the same ratios:
        // BZIP2 is 25 percent above the winner and LZMA half a percent.
        m.sz[M::RANS0] = 1000;
        m.sz[M::BZIP2] = 1250;
        m.sz[M::LZMA] = 1005;
        cram_metrics_decide(&m, 9);
        EXPECT_EQ(m.method, CRAM_RANS0);
        EXPECT_EQ(bool(m.revised_method & CRAM_MASK_BZIP2), loss < 4) << loss;
        EXPECT_TRUE(m.revised_method & CRAM_MASK_LZMA) << loss;
    }
    // The first three losses add nothing, so 30 losses leave 27 that add 0.005 each, 0.135 in
    // total, which is not enough to drop LZMA.
    EXPECT_NEAR(m.extra[M::LZMA], 27 * 0.005, 1e-9);
}

} // namespace
