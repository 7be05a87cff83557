/*
 * Turns alignment records into signatures that a structural-variant caller can sort and compare.
 * extractBlocks walks a CIGAR, merges pieces parted by small gaps, and flips reverse-strand
 * records so that their blocks run in read order. readAlignmentLess puts the records of one read
 * side by side, and readSignatures then derives segments, inner edges and split edges from them.
 * Both look at the first and last block of a record, so records without blocks must be dropped
 * beforehand. Each signature has its ends put in order, which makes both strands describe one
 * event alike.
 */
#include "algo/sv/longread/Signatures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "base/Error.h"

const std::array<int8_t, 128> kCigarOpCode = [] {
    std::array<int8_t, 128> t{};
    t.fill(-1);
    const char* ops = "MIDNSHP=XB";
    for (int8_t code = 0; code < 10; ++code) t[size_t(ops[code])] = code;
    return t;
}();

namespace {

constexpr char kOpLetters[] = "MIDNSHP=XB";

enum : uint32_t { kOpM = 0, kOpI, kOpD, kOpN, kOpS, kOpH, kOpP, kOpEq, kOpX, kOpB };

[[noreturn]] void cigarError(const char* what, const char* name)
{
    char text[512];
    std::snprintf(text, sizeof text, "%s, at read \"%s\"\n", what, name);
    throw RuntimeError(std::string("DiveZadaRE: ") + text);
}

auto endKey(int32_t contig, int32_t pos, bool neg)
{
    // isRefNeg true sorts first.
    return std::tuple{contig, pos, !neg};
}

// A record reduced to one span, for the split edges.
struct Span {
    int32_t contig, refA, refB, qLo, qHi;
    auto key() const { return std::array<int32_t, 5>{qLo, qHi, contig, refA, refB}; }
};

} // namespace

void SvEdgeSignature::orderEnds()
{
    if (endKey(contig1, pos1, neg1) < endKey(contig0, pos0, neg0)) {
        std::swap(contig0, contig1);
        std::swap(pos0, pos1);
        std::swap(neg0, neg1);
    }
}

bool signatureLess(const SvEdgeSignature& a, const SvEdgeSignature& b)
{
    const auto ka = std::tuple{a.contig0, a.pos0, !a.neg0, a.contig1, a.pos1, !a.neg1, a.len, a.split};
    const auto kb = std::tuple{b.contig0, b.pos0, !b.neg0, b.contig1, b.pos1, !b.neg1, b.len, b.split};
    if (ka != kb) return ka < kb;
    return a.name < b.name;
}

bool extractBlocks(const CigarRead& read, int32_t minSvSize, ReadAlignment& out)
{
    out.blocks.clear();
    out.length = 0;
    if (read.nCigar == 0) {
        if (!read.unmapped)
            std::fputs("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n", stderr);
        return false;
    }
    // Checked for the whole CIGAR first, so a bad operator throws even behind an N, P or B that
    // would make the walk below return false.
    for (uint32_t i = 0; i < read.nCigar; ++i)
        if ((read.cigar[i] & 0xf) > kOpB) cigarError("SAM parsing error: Unrecognized CIGAR operator", read.name);

    // Spans and gaps in 64 bits: a CIGAR may claim more than a position holds.
    int64_t r = read.pos, q = 0;
    for (uint32_t i = 0; i < read.nCigar; ++i) {
        const uint32_t op = read.cigar[i] & 0xf;
        const int64_t n = read.cigar[i] >> 4;
        switch (op) {
        case kOpI:
        case kOpS:
        case kOpH:
            q += n;
            break;
        case kOpM:
        case kOpEq:
        case kOpX:
            // With minSvSize 40 and pos 1000, 100M30D50M gives one block, reference 1000-1180 and
            // query 0-150, as the gap of 30 is under 40; with 40D the second piece starts its own
            // block at 1140.
            if (!out.blocks.empty()) {
                AlignBlock& last = out.blocks.back();
                if (last.contig == read.contig && std::llabs(last.refEnd - r) < minSvSize &&
                    std::llabs(last.queryEnd - q) < minSvSize) {
                    last.refEnd = int32_t(r + n);
                    last.queryEnd = int32_t(q + n);
                    r += n;
                    q += n;
                    break;
                }
            }
            out.blocks.push_back({read.contig, int32_t(r), int32_t(r + n), int32_t(q), int32_t(q + n)});
            r += n;
            q += n;
            break;
        case kOpD:
            r += n;
            break;
        default: // N, P, B
            std::fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %u\n", read.name, kOpLetters[op], op);
            std::fputs("SAM parsing warning: Unhandled CIGAR operator \n", stderr);
            out.blocks.clear();
            return false;
        }
    }
    out.length = int32_t(q);
    // Query positions are now counted from the other end: in a read of length 150, a block at
    // query 0-100 and reference 1000-1100 becomes query 50-150 and reference 1100-1000, the
    // swapped order that isRefNeg() tests.
    if (read.reverse) {
        for (AlignBlock& b : out.blocks) {
            b.queryStart = out.length - b.queryStart;
            b.queryEnd = out.length - b.queryEnd;
            if (b.queryEnd < b.queryStart) {
                std::swap(b.queryStart, b.queryEnd);
                std::swap(b.refStart, b.refEnd);
            }
        }
    }
    // Flipping leaves the blocks in descending query order, while readSignatures takes neighbours
    // in the vector as neighbours in the read.
    if (out.blocks.size() > 1)
        std::sort(out.blocks.begin(), out.blocks.end(),
                  [](const AlignBlock& a, const AlignBlock& b) { return a.key() < b.key(); });
    out.name = read.name;
    return !out.blocks.empty();
}

bool readAlignmentLess(const ReadAlignment& a, const ReadAlignment& b)
{
    if (int c = a.name.compare(b.name)) return c < 0;
    auto blockKey = [](const AlignBlock& x) {
        return std::array<int32_t, 5>{x.contig, x.queryStart, x.queryEnd, x.refStart, x.refEnd};
    };
    const auto fa = blockKey(a.blocks.front()), fb = blockKey(b.blocks.front());
    if (fa != fb) return fa < fb;
    return blockKey(a.blocks.back()) < blockKey(b.blocks.back());
}

void readSignatures(const ReadAlignment* const* records, size_t n, std::string_view name, const CollectParam& param,
                    std::deque<SvEdgeSignature>& out)
{
    auto add = [&](SvEdgeSignature s) {
        s.name = name;
        s.orderEnds();
        out.push_back(s);
    };

    // Segments: every block, but a read's first and last need an unaligned
    // flank of at least minSvSize.
    for (size_t k = 0; k < n; ++k) {
        const ReadAlignment& rec = *records[k];
        const size_t nb = rec.blocks.size();
        for (size_t j = 0; j < nb; ++j) {
            const AlignBlock& b = rec.blocks[j];
            // The flank before the first block is queryStart bases, the one behind the last is
            // length - queryEnd. With minSvSize 40, a start at 39 drops the segment and 40 keeps
            // it; a sole block must pass both tests.
            if (j == 0 && b.queryStart < param.minSvSize) continue;
            if (j + 1 == nb && int64_t(b.queryEnd) > int64_t(rec.length) - param.minSvSize) continue;
            // A forward block 1000-1100 gives ends (1000, false) and (1100, true); its reverse
            // form 1100-1000 gives them the other way round, and orderEnds() makes the two equal.
            add({b.contig, b.refStart, b.refEnd < b.refStart, b.contig, b.refEnd, b.refStart < b.refEnd,
                 b.queryEnd - b.queryStart, false, {}});
        }
    }
    // Inner edges: the large gaps of one record.
    for (size_t k = 0; k < n; ++k) {
        const std::vector<AlignBlock>& blocks = records[k]->blocks;
        for (size_t j = 1; j < blocks.size(); ++j) {
            const AlignBlock& prev = blocks[j - 1];
            const AlignBlock& next = blocks[j];
            // A 40 base deletion after 1100 gives (1100, true) and (1140, false) with len 0 on
            // either strand, since len counts only query bases between the blocks.
            add({prev.contig, prev.refEnd, !prev.isRefNeg(), next.contig, next.refStart, next.isRefNeg(),
                 next.queryStart - prev.queryEnd, true, {}});
        }
    }
    // Split edges: every pair of records whose query spans meet or overlap
    // within maxBndOffDist.
    if (n < 2) return;
    std::vector<Span> spans;
    spans.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const AlignBlock& first = records[k]->blocks.front();
        const AlignBlock& last = records[k]->blocks.back();
        Span s{first.contig, first.refStart, last.refEnd, first.queryStart, last.queryEnd};
        if (s.qHi < s.qLo) {
            std::swap(s.refA, s.refB);
            std::swap(s.qLo, s.qHi);
        }
        spans.push_back(s);
    }
    // The records arrive ordered by contig before query position, so they are put in query order
    // here for a to come before b in the read.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.key() < b.key(); });
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& a = spans[i];
        for (size_t j = i + 1; j < spans.size(); ++j) {
            const Span& b = spans[j];
            const int64_t gap = int64_t(b.qLo) - a.qHi;
            // Skips this pair only, as qLo grows with j: after a deep overlap, a later span can
            // still start near the end of a.
            if (std::llabs(gap) > param.maxBndOffDist) continue;
            add({a.contig, a.refB, a.refA < a.refB, b.contig, b.refA, b.refB < b.refA, int32_t(gap), true, {}});
        }
    }
}
