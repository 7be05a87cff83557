/*
 * Compares the library's packed two-bit sequence routines with slow versions that walk plain
 * strings base by base. runPackCheck draws random records, packs them through the library and
 * gives the same query to a library matcher and to its reference here; a disagreement goes to a
 * Counter, which counts it and logs the first few. The draws of a run come from one generator, so
 * adding, removing or moving a draw changes the cases that follow it for the same seed.
 * readDataRecords and roundTrip check packing on records read from a file instead, and
 * reverseTableDifferences walks the whole reverse-complement table.
 */
#include "svpack_check.h"

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>

#include "algo/sv/detect/SequenceMatch.h"
#include "algo/sv/detect/SvText.h"
#include "algo/sv/zuda/SvTables.h"
#include "base/Error.h"

namespace svcheck {

namespace {

// The codes are chosen so that the complement of code c is 3 - c, which reverseTableDifferences
// relies on. A letter other than A, C or G gets the code of T, so callers must pass clean ACGT
// text if the result is to mean anything.
int letterCode(char c)
{
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    default: return 3;
    }
}

std::string revComp(const std::string& s)
{
    std::string out;
    // Indexing "TGCA" with the letter's code gives its complement: C has code 1 and yields G.
    for (auto it = s.rbegin(); it != s.rend(); ++it) out += "TGCA"[letterCode(*it)];
    return out;
}

// ---- reference matchers, following their definitions position by position ----

struct RefPartial {
    bool rejected = true;
    int32_t xStart = 0, yStart = 0, overlapLen = 0;
    uint32_t rightRun = 0, leftRun = 0;
};

// Lays Y on X so that Y[i] faces X[i + shift], then measures the matching run to both sides of Y's
// junction. With shift 5, lengths 20 and 10, the overlap starts at X 5 and Y 0 and holds 10 bases;
// with shift -3 it starts at X 0 and Y 3 and holds 7. The two starts and the overlap length are
// set before the first return, because runPackCheck compares them for rejected pairs too.
RefPartial refPartial(const std::string& X, const std::string& Y, int64_t shift, uint32_t minOverlap, uint32_t xJ,
                      uint32_t yJ, uint32_t minFlank)
{
    RefPartial r;
    const int64_t xLen = int64_t(X.size()), yLen = int64_t(Y.size());
    const int64_t xStart = shift > 0 ? shift : 0;
    const int64_t yStart = shift < 0 ? -shift : 0;
    const int64_t overlap = std::min(yLen - yStart, xLen - xStart);
    r.xStart = int32_t(xStart);
    r.yStart = int32_t(yStart);
    r.overlapLen = int32_t(overlap);
    if (overlap < int64_t(minOverlap) || xStart >= xLen || yStart >= yLen) return r;
    // t is the X position facing Y's junction. When it lies at or before X's start, the forward
    // scan covers the whole overlap from X 0, and the backward scan below gets a length of zero or
    // less and reads nothing.
    int64_t t = shift + yJ, xs, y0, u;
    if (t <= 0) {
        xs = 0, y0 = -shift, u = std::min(yLen + shift, xLen), t = 0;
    } else {
        xs = t, y0 = yJ, u = std::min(yLen - int64_t(yJ), xLen - t);
    }
    const uint32_t right = uint32_t(refForward(X, xs, Y, y0, u));
    const uint32_t ys = uint32_t(yStart), ov = uint32_t(overlap);
    if (u > 0 && right < u) {
        // A mismatch right of the junction is tolerated only if at least minFlank bases matched
        // first and the junction lies at least minFlank bases inside both ends of the overlap.
        const bool flanked = right >= minFlank && ys + minFlank <= yJ && yJ + minFlank <= ys + ov;
        if (!flanked) return r;
    }
    int64_t back;
    // Here the junction faces a place beyond X's end, so the backward scan starts at X's last base
    // and the Y base facing it, and its length shrinks by the same t - xLen.
    if (t > xLen)
        back = refBackward(X, xLen - 1, Y, y0 - 1 + xLen - t, y0 + xLen - t - yStart);
    else
        back = refBackward(X, t - 1, Y, y0 - 1, int64_t(yJ) - yStart);
    // left is one more than the number of bases matched backward. That is why the full-overlap
    // test subtracts 1 and why the flank test below uses <= for left but < for right.
    const uint32_t left = uint32_t(back + 1);
    if (right + left - 1 == ov) {
        r.rejected = false;
        // The whole overlap matches, so the runs are measured from X's junction rather than Y's,
        // and clamped at zero if that junction is outside the overlap. With xStart 5, overlap 50
        // and xJ 30 both runs are 25.
        r.rightRun = std::max(ov + uint32_t(xStart), xJ) - xJ;
        r.leftRun = std::max(xJ, uint32_t(xStart)) - uint32_t(xStart);
        return r;
    }
    if (ys + minFlank > yJ || right < minFlank || yJ + minFlank > ys + ov || left <= minFlank ||
        right + left < minOverlap)
        return r;
    r.rejected = false;
    r.rightRun = right;
    r.leftRun = left;
    return r;
}

struct RefSeed {
    bool rejected = true;
    int32_t xMatchStart = 0, yMatchStart = 0, total = 0, leftLen = 0, rightLen = 0, offset = 0;
    int64_t posAdj = 0;
};

// Extends a k-base seed hit both ways and returns the first hit in list order that passes the
// length and flank limits, so the order of the list decides the result. The seed itself is not
// compared again: the caller must pass positions where X really holds Y's seed. On rejection
// posAdj keeps the value passed in.
RefSeed refSeed(const std::string& X, const std::string& Y, const std::vector<int32_t>* list, int64_t ySeed,
                int64_t k, uint32_t minLen, uint32_t xJ, uint32_t minFlank, char side, int64_t posAdj)
{
    RefSeed r;
    r.posAdj = posAdj;
    if (minLen > Y.size() || list == nullptr || list->empty()) return r;
    const int64_t half = k / 2, flank = minFlank;
    for (int32_t q : *list) {
        // Distance from X's junction to the X base facing the middle of the seed; negative when
        // that base lies left of the junction.
        int64_t offset = q + half - int64_t(xJ);
        int64_t i = q + k, j = ySeed + k;
        // The first bound stops j at Y's end and the second stops i at X's end, so the loop below
        // can test i alone.
        const int64_t limit = std::min<int64_t>(q + int64_t(Y.size()) - ySeed, int64_t(X.size()));
        while (i < limit && X[size_t(i)] == Y[size_t(j)]) ++i, ++j;
        // Both lengths are counted from the middle of the seed, so right includes the seed's
        // second half and left its first k / 2 bases.
        int64_t right = i - q - half;
        if (right < flank) continue;
        int64_t m = 0;
        const int64_t span = std::min<int64_t>(q, ySeed);
        while (m < span && X[size_t(q - 1 - m)] == Y[size_t(ySeed - 1 - m)]) ++m;
        int64_t left = m + half;
        if (left < flank || left + right < int64_t(minLen)) continue;
        int64_t adj = posAdj;
        if (offset < 0) {
            if (side != 'R') {
                adj -= offset;
            } else if (adj + offset > 0) {
                adj += offset;
            } else {
                // Subtracting would bring the position to zero or below, so the split point moves
                // right until just minFlank bases remain there; the total stays the same. With
                // posAdj 3, offset -10, right 40 and flank 20, the offset becomes 10, left grows
                // by 20, right is 20 and the position is 13.
                offset += right - flank;
                if (!(offset >= 0 || adj + offset > 0)) continue;
                left += right - flank;
                right = flank;
                adj += offset;
            }
        }
        r = RefSeed{false, int32_t(q - m), int32_t(ySeed - m), int32_t(left + right), int32_t(left), int32_t(right),
                    int32_t(offset), adj};
        return r;
    }
    return r;
}

// ---- random cases ----

class Cases {
public:
    explicit Cases(uint64_t seed) : rng_(seed) {}
    // Both ends are included and lo must not exceed hi. The standard leaves the mapping from
    // generator to value to the library, so a seed is sure to repeat its cases only with the same
    // standard library.
    int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    bool coin() { return uniform(0, 1) == 1; }

    std::string randomBases(int64_t n)
    {
        std::string s(size_t(n), 'A');
        for (char& c : s) c = "ACGT"[uniform(0, 3)];
        return s;
    }
    // A short unit repeated, with a few substitutions.
    std::string repeatBases(int64_t n)
    {
        const std::string unit = randomBases(uniform(1, 4));
        std::string s;
        while (int64_t(s.size()) < n) s += unit;
        s.resize(size_t(n));
        for (int64_t i = uniform(0, 2); i > 0 && n > 0; --i) s[size_t(uniform(0, n - 1))] = "ACGT"[uniform(0, 3)];
        return s;
    }
    int64_t length()
    {
        // Short lengths often: every bit phase and the partial words.
        return coin() ? uniform(1, 70) : uniform(1, 600);
    }

private:
    std::mt19937_64 rng_;
};

// The record whose stored (clip-first) sequence is `stored`: its texts as
// in the read, packed through the library.
struct Rec {
    sv::PointMtStruct p;
    std::string clip, anchor;
};

// For side L the stored text is already in read order. Otherwise the pieces are
// reverse-complemented one by one, and anchor + clip gives the reverse complement of the whole:
// stored AACG with clipLen 2 gives clip TT, anchor CG and read CGTT.
Rec makeRecord(const std::string& stored, size_t clipLen, char side, sv::BaseArena& arena)
{
    Rec r;
    r.p.side = side;
    if (side == 'L') {
        r.clip = stored.substr(0, clipLen);
        r.anchor = stored.substr(clipLen);
    } else {
        r.clip = revComp(stored.substr(0, clipLen));
        r.anchor = revComp(stored.substr(clipLen));
    }
    sv::packBreakpoint(r.p, r.clip, r.anchor, arena);
    return r;
}

struct Counter {
    CheckTotals* totals;
    FILE* log;
    uint64_t caseNo = 0;
    void differ(const char* what)
    {
        // Only the log text stops after ten differences; the count goes on. A null log is allowed
        // here.
        if (log && totals->differences < 10) std::fprintf(log, "case %llu: %s differs\n", (unsigned long long)caseNo, what);
        ++totals->differences;
    }
};

} // namespace

// Counts equal bases upward from the two start positions, at most n. With n below 1 nothing is
// read and the result is 0; otherwise the caller must keep both ranges inside the strings.
int64_t refForward(const std::string& x, int64_t xBase, const std::string& y, int64_t yBase, int64_t n)
{
    for (int64_t t = 0; t < n; ++t)
        if (x[size_t(xBase + t)] != y[size_t(yBase + t)]) return t;
    return n < 1 ? 0 : n;
}

// Same count going downward, with the start positions themselves compared first. A start of -1 is
// harmless as long as n is below 1, which refPartial makes use of.
int64_t refBackward(const std::string& x, int64_t xBase, const std::string& y, int64_t yBase, int64_t n)
{
    for (int64_t t = 0; t < n; ++t)
        if (x[size_t(xBase - t)] != y[size_t(yBase - t)]) return t;
    return n < 1 ? 0 : n;
}

std::vector<uint64_t> packAt(const std::string& s, uint32_t phase)
{
    // A word holds 32 bases, the first in its lowest two bits. The extra word takes the remainder:
    // phase 30 with 3 bases needs two words, and the third base lands in the lowest bits of the
    // second.
    std::vector<uint64_t> w((phase + s.size()) / 32 + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) w[(phase + i) / 32] |= uint64_t(letterCode(s[i])) << (2 * ((phase + i) % 32));
    return w;
}

bool readDataRecords(const char* path, std::vector<DataRecord>& out, FILE* log)
{
    gzFile f = gzopen(path, "rb");
    if (!f) {
        std::fprintf(log, "cannot open %s\n", path);
        return false;
    }
    std::string line;
    std::vector<char*> fields;
    char buf[65536];
    bool ok = true;
    uint64_t lineNo = 0;
    for (;;) {
        line.clear();
        bool got = false;
        // gzgets returns at most one buffer of text, so a longer line is joined from several reads
        // until its newline or the end of the file.
        while (gzgets(f, buf, sizeof buf)) {
            got = true;
            line += buf;
            if (!line.empty() && line.back() == '\n') break;
        }
        if (!got) break;
        ++lineNo;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        sv::splitFields(line.data(), '\t', fields);
        if (fields.size() < 8) {
            std::fprintf(log, "%s line %llu: %zu columns, not 8\n", path, (unsigned long long)lineNo, fields.size());
            ok = false;
            break;
        }
        DataRecord r;
        bool haveType = false, haveRef = false, haveAlt = false;
        std::vector<char*> items;
        sv::splitFields(fields[7], ';', items);
        for (char* item : items) {
            std::string_view kv(item);
            // Only the first character of the value is kept as the side, and the size test makes
            // sure it exists. A key that occurs twice keeps its last value.
            if (kv.starts_with("type=") && kv.size() > 5) r.side = kv[5], haveType = true;
            else if (kv.starts_with("ref=")) r.ref = kv.substr(4), haveRef = true;
            else if (kv.starts_with("alt=")) r.alt = kv.substr(4), haveAlt = true;
        }
        if (!haveType || !haveRef || !haveAlt) {
            std::fprintf(log, "%s line %llu: no type, ref or alt in INFO\n", path, (unsigned long long)lineNo);
            ok = false;
            break;
        }
        out.push_back(std::move(r));
    }
    int err = 0;
    // Must be asked before gzclose, which ends the use of the handle and its message. A read error
    // also ends the loop above, so without this check a damaged file would pass for a short one.
    const char* msg = gzerror(f, &err);
    if (ok && err != Z_OK && err != Z_STREAM_END) {
        std::fprintf(log, "%s: %s\n", path, msg);
        ok = false;
    }
    gzclose(f);
    return ok;
}

RoundTrip roundTrip(const std::vector<DataRecord>& records)
{
    RoundTrip r;
    sv::BaseArena arena;
    for (const DataRecord& d : records) {
        ++r.records;
        sv::PointMtStruct p;
        p.side = d.side;
        try {
            sv::packBreakpoint(p, d.alt, d.ref, arena);
        } catch (const RuntimeError&) {
            // A record the packer refuses is counted apart and takes no part in the comparison, so
            // it is not a mismatch.
            ++r.refused;
            continue;
        }
        const bool left = d.side == 'L';
        const bool same = sv::clipText(p) == d.alt && sv::anchorText(p) == d.ref &&
                          sv::readText(p) == (left ? d.alt + d.ref : d.ref + d.alt) &&
                          sv::readJunction(p) == (left ? d.alt.size() : d.ref.size());
        r.mismatches += !same;
    }
    return r;
}

uint64_t reverseTableDifferences()
{
    uint64_t diff = 0;
    for (uint32_t w = 0; w < 65536; ++w) {
        uint32_t want = 0;
        // Base j of the result is the complement of base 7 - j of the index. Index 0, eight A,
        // gives 0xFFFF; index 1, a C followed by seven A, gives 0xBFFF.
        for (uint32_t j = 0; j < 8; ++j) want |= (3 - ((w >> (2 * (7 - j))) & 3)) << (2 * j);
        diff += sv::kReverseComplement16[w] != want;
    }
    return diff;
}

CheckTotals runPackCheck(uint64_t seed, uint64_t count, FILE* log)
{
    CheckTotals totals;
    Counter c{&totals, log};
    Cases g(seed);
    std::vector<uint64_t> bufA(32), bufIdx(32);
    for (uint64_t n = 0; n < count; ++n) {
        c.caseNo = n;
        sv::BaseArena arena(4096);
        const int mode = int(g.uniform(0, 3)); // 0 random, 1 planted run, 2 planted with one mismatch, 3 repeats

        // Record A and its reverse buffer X.
        const int64_t lenA = g.length();
        const std::string storedA = mode == 3 ? g.repeatBases(lenA) : g.randomBases(lenA);
        const Rec a = makeRecord(storedA, size_t(g.uniform(0, lenA)), g.coin() ? 'L' : 'R', arena);
        if (sv::decodeBases(a.p.bases, 0, size_t(lenA)) != storedA) c.differ("packed A");
        const std::string readA = a.p.side == 'L' ? a.clip + a.anchor : a.anchor + a.clip;
        if (sv::clipText(a.p) != a.clip || sv::anchorText(a.p) != a.anchor || sv::readText(a.p) != readA)
            c.differ("decoded A");
        const std::string X = revComp(storedA);
        // X is the reverse complement of clip followed by anchor, so the anchor comes first in it
        // and its length is the junction. A 10-base record with a 4-base clip has its junction at
        // 6.
        const uint32_t xJ = a.p.anchor_len;
        const uint32_t pad = sv::reversePad(uint32_t(lenA));
        // Cleared for each case, because the buffer is later compared word for word with bufIdx,
        // including bits that hold no base.
        bufA.assign(sv::packedWords(uint32_t(lenA)), 0);
        sv::reverseWords(a.p.bases, uint32_t(lenA), bufA.data());
        if (sv::decodeBases(bufA.data(), pad, size_t(lenA)) != X) c.differ("reverse buffer");

        // Record B: unrelated, or a piece of X with random flanks placed so
        // that its junction faces X's.
        std::string storedB;
        int64_t facing = 0; // X index that faces B's base 0 when planted
        int64_t yJ;
        if (mode == 1 || mode == 2) {
            // Mostly a piece that holds X's junction.
            const bool aroundJunction = g.uniform(0, 3) != 0;
            const int64_t s = aroundJunction ? g.uniform(0, std::min<int64_t>(xJ, lenA - 1)) : g.uniform(0, lenA - 1);
            // The lower limit makes the piece reach at least up to X's junction; the 1 keeps it
            // from being empty when it starts right there.
            const int64_t len = g.uniform(aroundJunction ? std::max<int64_t>(int64_t(xJ) - s, 1) : 1, lenA - s);
            const int64_t pre = g.coin() ? 0 : g.uniform(0, 40);
            storedB = g.randomBases(pre) + X.substr(size_t(s), size_t(len)) + g.randomBases(g.coin() ? 0 : g.uniform(0, 40));
            if (mode == 2) {
                const size_t at = size_t(pre + g.uniform(0, len - 1));
                // Adding 1 to 3 modulo 4 always gives a different letter, so the planted mismatch
                // is real.
                storedB[at] = "ACGT"[(letterCode(storedB[at]) + g.uniform(1, 3)) % 4];
            }
            // B's base i faces X's base i + facing. A piece from X 10 behind 4 random bases gives
            // facing 6, so an X junction at 25 faces B's base 19.
            facing = s - pre;
            yJ = int64_t(xJ) - facing;
            if (yJ < 0 || yJ > int64_t(storedB.size())) yJ = g.uniform(0, int64_t(storedB.size()));
        } else {
            const int64_t lenB = g.length();
            storedB = mode == 3 ? g.repeatBases(lenB) : g.randomBases(lenB);
            yJ = g.uniform(0, lenB);
        }
        const int64_t lenB = int64_t(storedB.size());
        const Rec b = makeRecord(storedB, size_t(yJ), g.coin() ? 'L' : 'R', arena);
        if (sv::decodeBases(b.p.bases, 0, size_t(lenB)) != storedB) c.differ("packed B");

        // Run scans at arbitrary bit phases.
        {
            const uint32_t phX = uint32_t(g.uniform(0, 31)), phY = uint32_t(g.uniform(0, 31));
            const std::vector<uint64_t> wx = packAt(X, phX), wy = packAt(storedB, phY);
            int64_t xb = g.uniform(0, lenA - 1), yb = g.uniform(0, lenB - 1);
            if ((mode == 1 || mode == 2) && g.coin()) {
                yb = g.uniform(std::max<int64_t>(0, -facing), std::min(lenB, lenA - facing) - 1);
                xb = yb + facing;
                if (xb < 0 || xb >= lenA) xb = g.uniform(0, lenA - 1);
            }
            // Lengths down to -2 are drawn on purpose: the scans must return 0 for them. The upper
            // limit keeps both ranges inside their texts.
            const int64_t nf = g.uniform(-2, std::min(lenA - xb, lenB - yb));
            const int64_t run = sv::forwardMatchLength(wx.data(), phX + uint64_t(xb), wy.data(), phY + uint64_t(yb), nf);
            totals.longestRun = std::max<uint64_t>(totals.longestRun, uint64_t(run));
            if (run != refForward(X, xb, storedB, yb, nf)) c.differ("forwardMatchLength");
            const int64_t nb = g.uniform(-2, std::min(xb, yb) + 1);
            if (sv::backwardMatchLength(wx.data(), phX + uint64_t(xb), wy.data(), phY + uint64_t(yb), nb) !=
                refBackward(X, xb, storedB, yb, nb))
                c.differ("backwardMatchLength");
        }

        // Overlap test around the junctions, shifted by -20..+20.
        {
            sv::PartialMatchQuery q;
            q.X = bufA.data();
            q.xLen = uint32_t(lenA);
            q.xOffset = pad;
            q.Y = b.p.bases;
            q.yLen = uint32_t(lenB);
            // xJ - yJ puts the two junctions opposite each other; half of the cases are then moved
            // off by up to 20 bases.
            q.shift = int32_t(int64_t(xJ) - yJ + (g.coin() ? 0 : g.uniform(-20, 20)));
            q.minOverlap = uint32_t(g.coin() ? g.uniform(0, 12) : g.uniform(0, 60));
            q.xJunction = xJ;
            q.yJunction = uint32_t(yJ);
            q.minFlank = uint32_t(g.uniform(0, 20));
            sv::PartialMatch got;
            const bool rejected = sv::checkPartialMatch2(q, got);
            totals.partialAccepted += !rejected;
            const RefPartial want = refPartial(X, storedB, q.shift, q.minOverlap, xJ, q.yJunction, q.minFlank);
            if (rejected != want.rejected || got.xStart != want.xStart || got.yStart != want.yStart ||
                got.overlapLen != want.overlapLen || (!rejected && (got.rightRun != want.rightRun || got.leftRun != want.leftRun)))
                c.differ("checkPartialMatch2");
        }

        // Seed index of A and the extension of B's junction seed.
        const uint32_t k = uint32_t(g.uniform(1, 32));
        bufIdx.assign(sv::packedWords(uint32_t(lenA)), 0);
        const sv::SeedIndexResult idx = sv::buildSeedIndex(a.p, k, bufIdx.data());
        std::unordered_map<std::string, std::vector<int32_t>> refIdx;
        // Walks down from the last position, so the lists are in descending order as the index
        // must have them; a k longer than A leaves the map empty.
        for (int64_t j = lenA - int64_t(k); j >= 0; --j) refIdx[X.substr(size_t(j), k)].push_back(int32_t(j));
        bool same = idx.length == uint32_t(lenA) && idx.index.size() == refIdx.size() && bufIdx == bufA;
        for (const auto& [key, list] : idx.index) {
            const auto it = refIdx.find(sv::decodeBases(&key, 0, k));
            same = same && it != refIdx.end() && it->second == list;
        }
        if (!same) c.differ("buildSeedIndex");

        // Centres the seed on B's junction: for k 5 it begins two bases before it. Cases where the
        // seed would stick out of B are skipped.
        const int64_t ySeed = yJ - int64_t(k / 2);
        if (ySeed >= 0 && ySeed + int64_t(k) <= lenB) {
            sv::SeedQuery q;
            q.X = bufIdx.data();
            q.xLen = uint32_t(lenA);
            q.Y = b.p.bases;
            q.yLen = uint32_t(lenB);
            q.key = sv::packedBasesAt(b.p.bases, size_t(ySeed), k);
            q.index = &idx.index;
            q.ySeedPos = int32_t(ySeed);
            q.k = k;
            q.minLen = uint32_t(g.coin() ? g.uniform(0, 40) : g.uniform(0, 200));
            q.xJunction = xJ;
            q.minFlank = uint32_t(g.uniform(0, 30));
            q.side = g.coin() ? 'L' : 'R';
            sv::SeedMatch got;
            // Half of the starting positions are small so that a negative offset can push them to
            // zero or below, which reaches the branch of refSeed that moves the split.
            got.posAdj = g.coin() ? g.uniform(-5, 40) : g.uniform(0, 100000);
            const auto it = refIdx.find(storedB.substr(size_t(ySeed), k));
            // The reference has to run before extendSeedMatch, because got.posAdj is both its
            // input and its output.
            const RefSeed want = refSeed(X, storedB, it == refIdx.end() ? nullptr : &it->second, ySeed, k, q.minLen,
                                         xJ, q.minFlank, q.side, got.posAdj);
            const bool rejected = sv::extendSeedMatch(q, got);
            ++totals.seedTried;
            totals.seedAccepted += !rejected;
            if (rejected != want.rejected || got.posAdj != want.posAdj ||
                (!rejected && (got.xMatchStart != want.xMatchStart || got.yMatchStart != want.yMatchStart ||
                               got.total != want.total || got.leftLen != want.leftLen ||
                               got.rightLen != want.rightLen || got.offset != want.offset)))
                c.differ("extendSeedMatch");
        }
        ++totals.cases;
    }
    return totals;
}

} // namespace svcheck
