/*
 * Turns BAM files and records into values a test can compare. loadBam reads a file through BAMImpl
 * into a BamRecords, which owns the copies; samLine then renders one record as text, leaving the
 * aux fields to samTags, and sameSamLine compares two such lines field by field. HeaderView goes
 * the other way and builds a header from names and lengths, while the bgzf functions cut a file's
 * raw bytes at block boundaries without decompressing them.
 */
#pragma once

// Helpers of the BAM tests: whole files in memory, CIGAR texts, and SAM text
// of a record for comparing with what samtools prints, on top of the shared
// test helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "readdata/bam/bam.h"
#include "readdata/bam/bamimpl.h"

namespace bamtest {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// Empty fields are kept, so n separators give n + 1 fields: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty field. sameSamLine relies on this to keep columns at their positions.
inline std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> r;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        r.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return r;
}

// Drops just the empty field that split leaves after a final newline: "a\nb\n" gives two lines,
// "a\n\n" gives "a" and "", and an empty text gives none.
inline std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> r = split(s, '\n');
    if (!r.empty() && r.back().empty()) r.pop_back();
    return r;
}

// Operations of a CIGAR text such as "5S10M2I3M".
inline std::vector<uint32_t> parseCigar(const std::string& s)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        // A letter closes the number gathered before it: in "5S10M" the S stores length 5 and
        // resets n, then 1 and 0 make 10 for the M. The letter's position in BAM_CIGAR_LETTERS is
        // its operation code, so each letter must occur there.
        ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
        n = 0;
    }
    return ops;
}

// A header for writing fixtures: its strings and arrays live in the view.
struct HeaderView {
    HeaderView(const std::vector<std::pair<std::string, uint32_t>>& contigs, std::string samText = "")
        : text(std::move(samText))
    {
        for (const auto& [name, length] : contigs) {
            names.push_back(name);
            lengths.push_back(length);
        }
        // Addresses are taken only once names is complete: a growing vector moves its strings, and
        // a short string keeps its characters inside the object, so earlier pointers would dangle.
        for (std::string& n : names) pointers.push_back(n.data());
        header.n_targets = int32_t(names.size());
        header.target_name = pointers.data();
        header.target_len = lengths.data();
        header.text = text.empty() ? nullptr : text.data();
        header.l_text = uint32_t(text.size());
    }
    // A copy's header would still point into the buffers of the view it was copied from.
    HeaderView(const HeaderView&) = delete;
    HeaderView& operator=(const HeaderView&) = delete;

    std::vector<std::string> names;
    std::vector<char*> pointers;
    std::vector<uint32_t> lengths;
    std::string text;
    bam_header_t header{};
};

// A BAM file's header and records, owned.
struct BamRecords {
    bam_header_t* header = nullptr;
    // Each element must come from bam_dup or the like, since the destructor destroys it; code that
    // erases an element has to call bam_destroy on it first.
    std::vector<bam1_t*> recs;
    BamRecords() = default;
    BamRecords(const BamRecords&) = delete;
    BamRecords& operator=(const BamRecords&) = delete;
    ~BamRecords()
    {
        for (bam1_t* b : recs) bam_destroy(b);
        // The header stays null when loadBam fails before copying it.
        if (header) {
            bam_header_destroy(header);
            std::free(header);
        }
    }
};

// Reads a whole BAM file into out; a fatal test failure when it cannot be
// read to its end.
inline void loadBam(const std::string& path, BamRecords& out)
{
    BAMImpl in(path);
    in.open("r");
    ASSERT_EQ(in.readHeader(), 0) << in.errorText();
    out.header = bam_header_dup(in.header());
    // One record buffer serves every read, so each record is duplicated before the next read
    // overwrites it, and the buffer is destroyed once after the loop.
    bam1_t* b = nullptr;
    while (in.read(&b) > 0) out.recs.push_back(bam_dup(b));
    bam_destroy(b);
    // The loop ends on a failed read as well as at the end of the file; the error code tells them
    // apart. A failed assertion returns only from this function, with out partly filled.
    ASSERT_EQ(in.errorCode(), 0) << in.errorText();
}

inline bool haveSamtools()
{
    int st = 0;
    run("samtools --version >/dev/null 2>&1", &st);
    return st == 0;
}

inline const char* kTestData = "/usr/share/htslib-test/test";

// Where each BGZF block of a file's bytes starts (the block size is in the
// extra field every BGZF writer puts first).
inline std::vector<size_t> bgzfBlockStarts(const std::string& data)
{
    std::vector<size_t> starts;
    for (size_t at = 0; at + 18 <= data.size();) {
        starts.push_back(at);
        // Bytes 16 and 17 hold the block's size minus one, low byte first: 27 and 0 give 28, the
        // length of the end-of-file block. The loop condition makes sure both bytes exist.
        at += size_t(uint8_t(data[at + 16]) | uint8_t(data[at + 17]) << 8) + 1;
    }
    return starts;
}

// The first n BGZF blocks of a file's bytes, then its last block (the
// end-of-file block): an earlier, shorter version of the same file.
inline std::string bgzfFirstBlocks(const std::string& data, size_t n)
{
    const std::vector<size_t> starts = bgzfBlockStarts(data);
    // With four blocks, n = 2 drops the third, while n = 3 would drop nothing and returns the data
    // whole. This also covers data without blocks, where starts.back() would be invalid.
    if (n + 1 >= starts.size()) return data;
    return data.substr(0, starts[n]) + data.substr(starts.back());
}

template <typename T>
T loadLE(const uint8_t* p)
{
    T v;
    // Aux values lie at arbitrary offsets, so they are copied out rather than read through a cast
    // pointer, which could be misaligned. The bytes are taken in the host's order.
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::string fmtFloat(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// SAM text of the aux fields, in the notation samtools prints.
inline std::string samTags(const bam1_t* b)
{
    std::string s;
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    // A field needs at least two tag bytes and a type byte; each case then moves p past its value
    // to the next field.
    while (end - p >= 3) {
        s += '\t';
        s += char(p[0]);
        s += char(p[1]);
        char t = char(p[2]);
        p += 3;
        switch (t) {
        case 'A': s += ":A:"; s += char(*p++); break;
        // SAM text has one integer type, so every width prints as i. The cast matters: byte 0xFF
        // is -1 as c but 255 as C.
        case 'c': s += ":i:" + std::to_string(int8_t(*p)); p += 1; break;
        case 'C': s += ":i:" + std::to_string(*p); p += 1; break;
        case 's': s += ":i:" + std::to_string(loadLE<int16_t>(p)); p += 2; break;
        case 'S': s += ":i:" + std::to_string(loadLE<uint16_t>(p)); p += 2; break;
        case 'i': s += ":i:" + std::to_string(loadLE<int32_t>(p)); p += 4; break;
        case 'I': s += ":i:" + std::to_string(loadLE<uint32_t>(p)); p += 4; break;
        case 'f': s += ":f:" + fmtFloat(loadLE<float>(p)); p += 4; break;
        case 'd': s += ":d:" + fmtFloat(loadLE<double>(p)); p += 8; break;
        case 'Z':
        case 'H': {
            s += ':';
            s += t;
            s += ':';
            // The search for the terminating NUL stops at the record's end.
            size_t n = strnlen(reinterpret_cast<const char*>(p), size_t(end - p));
            s.append(reinterpret_cast<const char*>(p), n);
            p += n + 1;
            break;
        }
        case 'B': {
            char sub = char(*p);
            // The element type takes one byte and the count four, hence the step of 5 to the first
            // element.
            int32_t n = loadLE<int32_t>(p + 1);
            p += 5;
            s += ":B:";
            s += sub;
            for (int32_t i = 0; i < n; ++i) {
                s += ',';
                switch (sub) {
                case 'c': s += std::to_string(int8_t(*p)); p += 1; break;
                case 'C': s += std::to_string(*p); p += 1; break;
                case 's': s += std::to_string(loadLE<int16_t>(p)); p += 2; break;
                case 'S': s += std::to_string(loadLE<uint16_t>(p)); p += 2; break;
                case 'i': s += std::to_string(loadLE<int32_t>(p)); p += 4; break;
                case 'I': s += std::to_string(loadLE<uint32_t>(p)); p += 4; break;
                case 'f': s += fmtFloat(loadLE<float>(p)); p += 4; break;
                default: return s + "?";
                }
            }
            break;
        }
        // The size of an unknown type is unknown, so the fields after it can't be located; the "?"
        // marks where the text stops.
        default: return s + "?";
        }
    }
    return s;
}

// The SAM line samtools prints for the record.
inline std::string samLine(const bam1_t* b, const bam_header_t* h)
{
    auto name = [h](int32_t tid) -> std::string {
        if (tid < 0) return "*";
        if (tid < h->n_targets) return h->target_name[tid];
        return "?";
    };
    std::ostringstream o;
    // Positions are stored from 0 and printed from 1, so an unset -1 becomes 0. Widening first
    // keeps the addition from overflowing.
    o << bam_qname(b) << '\t' << b->flag << '\t' << name(b->tid) << '\t' << int64_t(b->pos) + 1 << '\t'
      << int(b->mapq) << '\t';
    if (b->n_cigar == 0) {
        o << '*';
    } else {
        const uint32_t* c = bam_cigar(b);
        for (int k = 0; k < b->n_cigar; ++k) {
            const uint32_t w = bam_cigar_word(c, size_t(k));
            o << bam_cigar_oplen(w) << BAM_CIGAR_LETTERS[bam_cigar_op(w)];
        }
    }
    o << '\t';
    // The negative case comes first: with both ids at -1, the equality test would print "="
    // instead of "*".
    if (b->mtid < 0)
        o << '*';
    else if (b->mtid == b->tid)
        o << '=';
    else
        o << name(b->mtid);
    o << '\t' << int64_t(b->mpos) + 1 << '\t' << b->isize << '\t';
    if (b->l_qseq == 0) {
        o << "*\t*";
    } else {
        std::string seq(size_t(b->l_qseq), ' ');
        bam_unpack_seq(b->l_qseq, bam_seq(b), seq.data(), 0);
        o << seq << '\t';
        const uint8_t* q = bam_qual(b);
        // A first quality byte of 0xFF means that the record has no qualities.
        if (q[0] == 0xFF) {
            o << '*';
        } else {
            std::string qs(size_t(b->l_qseq), ' ');
            // Qualities print as characters offset by 33, so 40 becomes 'I'.
            for (int i = 0; i < b->l_qseq; ++i) qs[size_t(i)] = char(q[i] + 33);
            o << qs;
        }
    }
    o << samTags(b);
    return o.str();
}

// Compares two SAM lines field by field; float values (f, B:f) compare by
// value since the two programs may print them with different digits.
inline ::testing::AssertionResult sameSamLine(const std::string& ours, const std::string& theirs)
{
    auto a = split(ours, '\t');
    auto b = split(theirs, '\t');
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "field count differs:\n ours:   " << ours << "\n theirs: " << theirs;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // The first 11 columns are fixed, so tags start at index 11. The length check comes before
        // compare, which throws if its start lies beyond the text.
        bool isFloat = i >= 11 && a[i].size() > 5 && a[i].substr(0, 5) == b[i].substr(0, 5) &&
                       (a[i].compare(2, 3, ":f:") == 0 || a[i].compare(2, 5, ":B:f") == 0);
        if (isFloat) {
            auto va = split(a[i].substr(5), ','), vb = split(b[i].substr(5), ',');
            bool ok = va.size() == vb.size();
            for (size_t k = 0; ok && k < va.size(); ++k) {
                if (va[k].empty() && vb[k].empty()) continue;
                double x = std::strtod(va[k].c_str(), nullptr), y = std::strtod(vb[k].c_str(), nullptr);
                // The tolerance is relative above 1 and absolute below: 1000 allows a difference
                // of 0.01, 0.001 allows 0.00001. NaN needs its own test because every comparison
                // with it is false.
                ok = std::fabs(x - y) <= 1e-5 * std::max(1.0, std::fabs(y)) || (std::isnan(x) && std::isnan(y));
            }
            if (ok) continue;
        }
        return ::testing::AssertionFailure() << "field " << i + 1 << " differs:\n ours:   " << ours
                                             << "\n theirs: " << theirs;
    }
    return ::testing::AssertionSuccess();
}

} // namespace bamtest
