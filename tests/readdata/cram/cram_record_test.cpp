// Record assembly from decoded CRAM fields, the header's targets for the
// BAM side, and the fixed-size element pool.

#include "readdata/cram/CramRecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/SamHeader.h"

namespace {

// Checks the exact bytes and derived fields of a built BAM record, then a header copy and pool
// paging. The record tests hand 1-based CRAM positions to the builder and read back 0-based ones,
// finding each part by offset: name with its NUL, CIGAR, packed bases, qualities. Record starts
// zeroed and frees the data buffer on scope exit, so a failed assertion does not leak it.
struct Record {
    bam1_t b{};
    ~Record() { std::free(b.data); }
};

TEST(CramRecord, PacksBasesAndFillsFields)
{
    // Two bases share a byte, first in the high half: A=1 and C=2 give 0x12. An odd count leaves
    // the last low half zero, and unknown letters become 15 like N.
    struct Case {
        const char* seq;
        std::vector<uint8_t> packed;
    } cases[] = {
        {"ACGTN", {0x12, 0x48, 0xF0}}, {"acgtn", {0x12, 0x48, 0xF0}}, {"=MRWSYKVHDB", {0x03, 0x59, 0x6A, 0xC7, 0xBD, 0xE0}},
        {"XZ*", {0xFF, 0xF0}},
    };
    for (const auto& c : cases) {
        Record r;
        const int len = int(std::strlen(c.seq));
        ASSERT_EQ(cram_build_bam_record(&r.b, 16, "read1", 5, 0x41, 2, 100, 100 + len - 1, 60, 0, nullptr, -1, 0, 0,
                                        len, c.seq, nullptr),
                  0);
        const uint8_t* seq = r.b.data + 6;
        EXPECT_EQ(std::vector<uint8_t>(seq, seq + (len + 1) / 2), c.packed) << c.seq;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r.b.data)), "read1");
        for (int i = 0; i < len; ++i) EXPECT_EQ(seq[(len + 1) / 2 + i], 0xFF); // no qualities
        EXPECT_EQ(r.b.pos, 99);
        EXPECT_EQ(r.b.end, 100); // no CIGAR: position + 1
        EXPECT_EQ(r.b.bin, 4681 + 99 / 16384);
        EXPECT_EQ(r.b.l_qname, 6);
        EXPECT_EQ(r.b.flag, 0x41);
        EXPECT_EQ(r.b.mpos, -1);
        EXPECT_EQ(r.b.data_len, 6 + (len + 1) / 2 + len);
        // The second argument, 16, asks for spare room beyond the record's own data.
        EXPECT_GE(r.b.m_data, r.b.data_len + 16);
    }
}

TEST(CramRecord, CigarEndBinAndLimits)
{
    Record r;
    const uint32_t cigar[] = {50u << 4 | 0, 100u << 4 | 2, 50u << 4 | 0}; // 50M100D50M
    std::string seq(100, 'A'), qual(100, '#');
    // The start becomes 16379 and M and D together cover 200 reference bases, so the last base,
    // 16578, lies in the second 16384-base window and the bin moves up a level.
    ASSERT_EQ(cram_build_bam_record(&r.b, 0, "q", 1, 0, 0, 16380, 16579, 30, 3, cigar, 0, 17000, 820, 100,
                                    seq.c_str(), qual.c_str()),
              0);
    EXPECT_EQ(r.b.end, 16379 + 200);
    EXPECT_EQ(r.b.bin, 585); // spans a 16 kb boundary
    // Skips the name (2), three CIGAR words (12), 50 packed bytes and one quality; '#' is stored
    // without subtracting 33.
    EXPECT_EQ(r.b.data[2 + 12 + 50 + 1], '#');
    std::string longName(255, 'n');
    // With its NUL this name needs 256 bytes, too many for BAM's 8-bit name length.
    EXPECT_EQ(cram_build_bam_record(&r.b, 0, longName.c_str(), 255, 0, 0, 1, 1, 0, 0, nullptr, -1, 0, 0, 0, "", nullptr), -1);
}

TEST(CramRecord, TargetsCopy)
{
    sam_hdr_rec* h = sam_hdr_from_text("@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:4000000000\n", 0);
    ASSERT_TRUE(h);
    bam_header_t out;
    ASSERT_EQ(cram_header_targets_copy(h, &out), 0);
    EXPECT_EQ(out.n_targets, 2);
    EXPECT_STREQ(out.target_name[1], "c2");
    // Above 2147483647, so a signed 32-bit length would fail here.
    EXPECT_EQ(out.target_len[1], 4000000000u);
    EXPECT_EQ(std::string(out.text, out.l_text), sam_hdr_text(h));
    bam_header_destroy(&out);
    sam_hdr_release(h);
}

TEST(CramPool, PagesHoldWholeElementsAndReuseReturnedOnes)
{
    cram_pool* p = cram_pool_new(20); // rounded to 24
    ASSERT_EQ(p->elem_size, 24u);
    std::set<void*> seen;
    // 43690 * 24 = 1048560 bytes, 16 short of 1 MiB, so the next element needs a new page.
    for (int i = 0; i < 43690; ++i) ASSERT_TRUE(seen.insert(cram_pool_alloc(p)).second);
    EXPECT_EQ(p->pages.size(), 1u);
    void* next = cram_pool_alloc(p);
    EXPECT_EQ(p->pages.size(), 2u);
    cram_pool_free(p, next);
    EXPECT_EQ(cram_pool_alloc(p), next);
    cram_pool_destroy(p);
    cram_pool* zero = cram_pool_new(0);
    EXPECT_EQ(zero->elem_size, 8u);
    cram_pool_destroy(zero);
}

} // namespace
