/*
 * Finds short tandem repeats in a stretch of reference and measures how much longer or shorter a
 * read shows one of them. scanRepeats files a window's repeats by anchor, and addErrorProfile
 * accumulates, read by read, the events at the reference positions. walkRepeat consults that
 * profile to tell a private error from a shared one, so the profile must be complete before the
 * first walk. A CigarCursor carries a read's place between walks, which works only while h does
 * not decrease.
 */
#include "algo/vcall/hifihp/RepeatScan.h"

#include <algorithm>
#include <cstring>

#include "base/BaseCode.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace hifihp {

namespace {

// Operation codes of "MIDNSHP=XB".
enum : uint32_t { kOpM = 0, kOpI = 1, kOpD = 2, kOpN = 3, kOpS = 4, kOpEq = 7, kOpX = 8 };

bool isMatch(uint32_t op) { return op == kOpM || op == kOpEq || op == kOpX; }
bool consumesRef(uint32_t op) { return isMatch(op) || op == kOpD || op == kOpN; }
bool consumesQuery(uint32_t op) { return isMatch(op) || op == kOpI || op == kOpS; }

} // namespace

// Zero can mark failure because a valid key has a length of at least 1 in bits 8-11. For "AC" the
// length gives 0x200 and C adds 1 << 14, so the key is 0x4200. A tenth base takes bits 30-31, the
// last ones.
RepeatKey unitKey(std::string_view unit)
{
    if (unit.empty() || unit.size() > size_t(kMaxKeyedUnit)) return 0;
    RepeatKey key = RepeatKey(unit.size()) << 8;
    for (size_t i = 0; i < unit.size(); ++i) {
        const uint8_t c = kBaseCode[uint8_t(unit[i])];
        if (c > 3) return 0;
        key |= RepeatKey(c) << (12 + 2 * i);
    }
    return key;
}

std::string keyUnit(RepeatKey key)
{
    const size_t n = (key >> 8) & 0xfu;
    std::string unit(n, 'A');
    for (size_t i = 0; i < n; ++i) unit[i] = "ACGT"[(key >> (12 + 2 * i)) & 3u];
    return unit;
}

int64_t scanRepeats(const RefWindow& w, int64_t a, int64_t b, const ScanSettings& s, std::vector<RepeatSite>& sites)
{
    int64_t tooLong = 0;
    const int64_t longest = int64_t(s.maxUnit) * s.maxCount;
    sites.assign(size_t(b - a), RepeatSite{});
    const int64_t S = w.S, m = w.m;
    const char* r = w.bases.data();
    // Starting at S and not at a lets a repeat already running at the window's start be met at h
    // <= a and jumped over, so its tail is not filed as a new repeat.
    for (int64_t h = S; h <= b && h < m;) {
        if (r[h - S] == 'N' || s.maxUnit == 0) {
            ++h;
            continue;
        }
        int64_t next = h + 1;
        for (int64_t u = 1; u <= s.maxUnit; ++u) {
            if (h + u * s.minCount > m) break;
            if (h + 2 * u > m) continue;
            int64_t v = 1;
            while (h + (v + 1) * u <= m && std::memcmp(r + (h - S), r + (h - S) + v * u, size_t(u)) == 0) ++v;
            if (v < 2 || v < s.minCount) continue;
            // A repeat that starts at or before a belongs to the window before.
            if (h > a) {
                if (v * u > longest)
                    ++tooLong;
                else
                    sites[size_t(h - 1 - a)] = RepeatSite{uint32_t(h - S), uint32_t(v), uint16_t(u)};
            }
            // For five A at h, v is 5 and the scan resumes at h + 4, the fifth A. That copy is
            // kept because it may open a repeat of another unit.
            next = h + u * (v - 1);
            break;
        }
        h = next;
    }
    return tooLong;
}

void addErrorProfile(const Read& read, const char* seq, const RefWindow& w, std::vector<uint32_t>& profile)
{
    int64_t ref = read.pos;
    int32_t query = 0;
    for (int32_t i = 0; i < read.n_cigar && ref <= w.m; ++i) {
        const uint32_t c = bam_cigar_word(read.cigar, size_t(i));
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (isMatch(op)) {
            const int64_t s = std::max(ref, w.S), e = std::min(ref + len, w.m);
            for (int64_t p = s; p < e; ++p) {
                const int64_t q = query + (p - ref);
                if (q < read.l_qseq && seq[q] != w.at(p)) ++profile[size_t(p - w.S)];
            }
        } else if (op == kOpI) {
            // An insertion adds one count however long it is, at the reference base after it; a
            // deletion adds one at each base it removes.
            if (ref >= w.S && ref < w.m) ++profile[size_t(ref - w.S)];
        } else if (op == kOpD) {
            const int64_t s = std::max(ref, w.S), e = std::min(ref + len, w.m);
            for (int64_t p = s; p < e; ++p) ++profile[size_t(p - w.S)];
        }
        if (consumesRef(op)) ref += len;
        if (consumesQuery(op)) query += int32_t(len);
    }
}

void CigarCursor::reset(const Read& read)
{
    op = 0;
    ref = read.pos;
    query = 0;
}

// A rejected result holds only what was gathered up to the rejection, so delta and the read range
// mean nothing then. That the read reaches h + R is not checked here; RepeatSweep::forSpanning
// makes that selection.
RepeatWalk walkRepeat(const Read& read, const char* seq, CigarCursor& cur, const RefWindow& w,
                      const std::vector<uint32_t>& profile, int64_t h, int64_t R, const char* unit, int L)
{
    const int32_t n = read.n_cigar;
    auto word = [&](int32_t i) { return bam_cigar_word(read.cigar, size_t(i)); };
    // Skip what ends before h; an insertion at h stays ahead.
    while (cur.op < n) {
        const uint32_t c = word(cur.op);
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        const bool refOp = consumesRef(op);
        const int64_t refEnd = cur.ref + (refOp ? len : 0);
        // Passed: a reference piece ending at or before h, anything else before h.
        if (refOp ? refEnd > h : cur.ref >= h) break;
        cur.ref = refEnd;
        if (consumesQuery(op)) cur.query += int32_t(len);
        ++cur.op;
    }

    RepeatWalk out;
    out.qStart = read.l_qseq;
    out.qEnd = 0;
    auto piece = [&](int32_t q0, int32_t q1) {
        out.qStart = std::min(out.qStart, q0);
        out.qEnd = std::max(out.qEnd, q1);
    };
    // A read that went into the profile accounts for one event itself, hence the comparisons with
    // 1 rather than 0.
    auto prof = [&](int64_t p) { return profile[size_t(p - w.S)]; };
    auto kindOf = [&](int32_t i) -> uint32_t {
        if (i < 0 || i >= n) return 0;
        const uint32_t op = bam_cigar_op(word(i));
        return isMatch(op) ? 1u : op == kOpI ? 2u : op == kOpD ? 4u : op == kOpS ? 16u : 0u;
    };
    const int64_t end = h + R;
    // The walk uses copies and leaves the cursor at h, because the next site can begin inside this
    // repeat, at its last copy.
    int64_t ref = cur.ref;
    int32_t query = cur.query;
    for (int32_t i = cur.op; i < n; ++i) {
        const uint32_t c = word(i);
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (op == kOpI) {
            if (ref > end) break;
            if (ref >= h) {
                const int32_t q0 = query, q1 = std::min<int32_t>(query + int32_t(len), read.l_qseq);
                if (ref == end) {
                    // Bases after the repeat: not part of it.
                } else if (ref == h) {
                    bool whole = len % L == 0;
                    for (int64_t j = 0; whole && j < len; ++j)
                        whole = q0 + j < read.l_qseq && seq[q0 + j] == unit[j % L];
                    if (!whole) return out.rejected = true, out;
                    out.delta += len;
                    piece(q0, q1);
                } else {
                    // With L = 1 a one-base insertion already meets len >= L and rejects, so a
                    // homopolymer gains bases at h alone.
                    if (len >= L || prof(ref) > 1) return out.rejected = true, out;
                    out.delta += len;
                    piece(q0, q1);
                }
            }
            query += int32_t(len);
            continue;
        }
        const int64_t opEnd = ref + (consumesRef(op) ? len : 0);
        if (consumesRef(op) && ref >= end) break;
        if (consumesRef(op) && opEnd > h) {
            const int64_t s = std::max(ref, h), e = std::min(opEnd, end);
            if (isMatch(op)) {
                const int32_t q0 = query + int32_t(s - ref);
                for (int64_t p = s; p < e; ++p) {
                    const int64_t q = query + (p - ref);
                    if (q < read.l_qseq && seq[q] != w.at(p) && prof(p) > 1) return out.rejected = true, out;
                }
                piece(std::min(q0, read.l_qseq), std::min<int32_t>(q0 + int32_t(e - s), read.l_qseq));
            } else if (op == kOpD) {
                // Take h = 100, R = 8, L = 2. A deletion of 100-103 gives delta -4, one of 103
                // alone gives -1 if its profile is at most 1, and one of 98-101 or 106-109 crosses
                // an edge and rejects. A deletion that meets another deletion at an edge counts as
                // crossing it.
                const uint32_t before = ref < h ? 4u : kindOf(i - 1);
                const uint32_t after = opEnd > end ? 4u : kindOf(i + 1);
                if (s == h && before == 4u) return out.rejected = true, out;
                if (e == end && after == 4u) return out.rejected = true, out;
                if (s != h) {
                    if (e - s >= L) return out.rejected = true, out;
                    for (int64_t p = s; p < e; ++p)
                        if (prof(p) > 1) return out.rejected = true, out;
                }
                out.delta -= e - s;
                // The empty piece gives a read that lacks the whole repeat a position: qStart and
                // qEnd both become q.
                const int32_t q = std::min(query, read.l_qseq);
                piece(q, q);
            }
        }
        ref = opEnd;
        if (consumesQuery(op)) query += int32_t(len);
    }
    return out;
}

} // namespace hifihp
