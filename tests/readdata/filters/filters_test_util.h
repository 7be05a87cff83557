/*
 * Lets a filter test be written as a row of strings plus a short read description. ReadSpec
 * gathers the fields through chained setters and makeRead turns them into an in-memory BAMRead.
 * create builds a filter by its registered name and returns it with what it printed, and keeps
 * applies the one to the other. create opens its own stderr capture, and GoogleTest allows only
 * one at a time, so it must not be called while a test is capturing.
 */
#pragma once

// Small reads and stderr capture for the read-filter tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/bam/bam.h"

namespace filtertest {

// ReadSpec().mapq(20).cigar("5S5M"): a read at position 100 of contig 0.
struct ReadSpec {
    int flag_ = 0;
    int mapq_ = 60;
    std::string cigar_ = "10M"; // "" for none
    int length_ = 10;           // bases
    std::vector<uint8_t> aux_;  // raw aux bytes
    uint8_t validity_ = 0;

    ReadSpec& flag(int v) { flag_ = v; return *this; }
    ReadSpec& mapq(int v) { mapq_ = v; return *this; }
    // The base count is passed along with the cigar because it isn't worked out from the
    // operations; the caller keeps the two in agreement.
    ReadSpec& cigar(std::string v, int length) { cigar_ = std::move(v); length_ = length; return *this; }
    ReadSpec& aux(std::vector<uint8_t> v) { aux_ = std::move(v); return *this; }
    ReadSpec& validity(uint8_t v) { validity_ = v; return *this; }
};

// Packs each operation as BAM does, length above the low four bits and the letter's index in them:
// 3S7M becomes 3<<4|4 = 52 and 7<<4|0 = 112. Empty text gives no operations. The input must be
// well formed, a number followed by a listed letter each time.
inline std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        const auto op = static_cast<unsigned long>(std::strchr("MIDNSHP=XB", *end) - "MIDNSHP=XB");
        ops.push_back(static_cast<uint32_t>(n << 4 | op));
        p = end + 1;
    }
    return ops;
}

// Name, position, mate fields, bases and qualities are the same for each read, so only what the
// spec sets can change a filter's answer.
inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s)
{
    bam1_t b{};
    const std::vector<uint32_t> cigar = parseCigar(s.cigar_);
    const std::string seq(static_cast<size_t>(s.length_), 'A');
    const std::string qual(static_cast<size_t>(s.length_), 30);
    EXPECT_EQ(bam_build(&b, "r1", 2, s.flag_, 0, 100, 100 + s.length_, s.mapq_, int(cigar.size()), cigar.data(), 0,
                        300, 0, s.length_, seq.c_str(), qual.c_str(), int(s.aux_.size()), s.aux_.data()),
              0);
    auto read = std::make_unique<BAMRead>(&b, nullptr, 0);
    // bam_build allocated this buffer and this function owns it, so it is released once the read
    // has been constructed.
    std::free(b.data);
    // Set last, so the spec's value replaces whatever the constructor left.
    read->validity = s.validity_;
    return read;
}

// Aux bytes of one field: tag, type, value bytes.
inline std::vector<uint8_t> auxField(const char* tag, char type, const void* value, size_t size)
{
    std::vector<uint8_t> out(3 + size);
    out[0] = uint8_t(tag[0]);
    out[1] = uint8_t(tag[1]);
    out[2] = uint8_t(type);
    std::copy_n(static_cast<const uint8_t*>(value), size, out.begin() + 3);
    return out;
}

inline std::vector<uint8_t> auxString(const char* tag, const char* text)
{
    // One byte more than the text, for the NUL that ends a Z field.
    return auxField(tag, 'Z', text, std::strlen(text) + 1);
}

struct Created {
    std::unique_ptr<ReadFilter> filter;
    std::string err; // what creation printed
};

// The registered kind built with the label name, as --read_filter does.
inline Created create(const char* name, const char* params)
{
    ReadFilterBuilder* b = findReadFilterBuilder(name);
    EXPECT_NE(b, nullptr) << name;
    // The expectation above doesn't stop the function, so an unknown name must return before the
    // builder is used.
    if (!b) return {};
    testing::internal::CaptureStderr();
    Created c;
    c.filter = b->create(name, params);
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// True when the filter keeps the read (returns it unchanged).
inline bool keeps(ReadFilter& f, Read* r)
{
    Read* out = f.filter(r);
    EXPECT_TRUE(out == nullptr || out == r);
    return out == r;
}

} // namespace filtertest
