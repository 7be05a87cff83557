// Stitched alignment of many alternates against one stored reference:
// forward rows are kept for the shared prefix of consecutive alternates,
// backward rows (on both sequences reversed) for the shared suffix, and only
// the rows in between are computed. The two halves are joined at a split row;
// co-optimal joins are resolved by a forward search through the backward part
// that marks, at each node, the predecessor the one-pass traceback prefers.
// With a single best end the result is that of aligning from scratch; among
// equally good ends the search's own rules choose, so ties may differ.

#include "algo/align/sw/SWCommon_internal.h"
#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SWKernel_internal.h"
#include "algo/align/sw/SWRowTrace_internal.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace SMITHWATERMAN {

namespace {

constexpr int32_t kNeg = INT_MIN / 2;

using detail::kBDiag;
using detail::kBHClose;
using detail::kBHCont;
using detail::kBHoriz;
using detail::kBVClose;
using detail::kBVCont;
using detail::kBVert;

// Mark fields of a node: how it was entered in the plain state (1 diagonal,
// 2 by a vertical gap, 3 by a horizontal gap), and for the gap leaving it
// downwards / rightwards whether it was opened here (1) or continued (2 / 3).
inline uint8_t plainOf(uint8_t m) { return m & 3; }
inline uint8_t vertOf(uint8_t m) { return (m >> 2) & 3; }
inline uint8_t horizOf(uint8_t m) { return (m >> 4) & 3; }
inline void setPlain(uint8_t& m, uint8_t v) { m = uint8_t((m & ~3) | v); }
inline void setVert(uint8_t& m, uint8_t v) { m = uint8_t((m & ~12) | (v << 2)); }
inline void setHoriz(uint8_t& m, uint8_t v) { m = uint8_t((m & ~48) | (v << 4)); }

struct Candidate {
    int32_t r, c, state; // state 0 plain, 1 vertical gap, 2 horizontal gap
};

} // namespace

struct StitchState {
    bool active = false;
    int32_t n = 0, maxLen = 0, strategy = 0;
    int32_t open = 0, ext = 0;
    int32_t lrOpen = 0, lrExt = 0; // leading reference border (row 0)
    int32_t trOpen = 0, trExt = 0; // trailing reference border (last row)
    int32_t abOpen = 0, abExt = 0; // alternate border (first and last column)
    const uint8_t* index = nullptr;
    std::vector<int32_t> profile;  // AR profile: rows of n
    bool vector = false;           // forward rows through the engine's vector fill
    WorkBuffer vecProfile;         // 16-bit profile rows of whole blocks
    WorkBuffer vecProfileRev;      // the same over the reversed reference
    WorkBuffer vecWork;            // the vector fill's score rows
    // Forward node rows 0..maxLen: best score reaching (r, c), and the best
    // score reaching it by a vertical step.
    std::vector<int32_t> fH, fV;
    std::vector<uint8_t> fCode;    // AR traceback codes of node rows 1..maxLen
    // Backward rows k = 0..maxLen (node row m - k): best score from (r, c)
    // to an end, and the same having arrived by a vertical step. Columns
    // run from the reference end (index n - c), as the recurrence on the
    // reversed sequences meets them.
    std::vector<int32_t> bH, bV;
    std::vector<uint8_t> bCode;    // flags of backward row k (node row m-1-k), index n-1-c
    std::vector<uint8_t> marks;    // node rows 0..maxLen
    // Node states already expanded by the lookahead (bit = 1 << state).
    // Split-row and first-column nodes push without marks, so without this
    // a gap along the split row doubles the work per column.
    std::vector<uint8_t> expanded;
    std::vector<char> prefix, suffix; // the alternate's stored prefix, reversed suffix
    int32_t fwdStored = 0, bwdStored = 0, lastLen = 0;
    std::vector<Candidate> list;

    size_t W() const { return size_t(n) + 1; }
    int32_t* fHrow(int32_t r) { return fH.data() + size_t(r) * W(); }
    int32_t* fVrow(int32_t r) { return fV.data() + size_t(r) * W(); }
    int32_t* bHrow(int32_t k) { return bH.data() + size_t(k) * W(); }
    int32_t* bVrow(int32_t k) { return bV.data() + size_t(k) * W(); }
    uint8_t& mark(int32_t r, int32_t c) { return marks[size_t(r) * W() + c]; }

    int32_t altBorder(int32_t k) const { return k > 0 ? abOpen + (k - 1) * abExt : 0; }
};

SWEngineAR::SWEngineAR(RowKernel kernel) : stitchKernel_(kernel) {}
SWEngineAR::~SWEngineAR() = default;

void SWEngineAR::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                              int32_t strategy)
{
    SWEngineBase::setReference(ref, refLen, maxAltLen, param, strategy);
    if (!stitch_) stitch_ = std::make_unique<StitchState>();
    StitchState& st = *stitch_;
    // With a gap open above its extension the penalised borders would have
    // to reopen gaps, which the stored border rows do not model: those
    // alternates are aligned from scratch.
    const bool reopening = (strategy == IndelOverhangs || strategy == LeadingIndelOverhangs) && param.open > param.extend;
    st.active = detail::stitchMode() != 0 && strategy != LocalAlignment && !reopening && refLen > 0 && maxAltLen > 0;
    st.lastLen = 0;
    st.fwdStored = st.bwdStored = 0;
    if (!st.active) return;

    const int32_t n = refLen;
    st.n = n;
    st.maxLen = maxAltLen;
    st.strategy = strategy;
    st.open = param.open;
    st.ext = param.extend;
    const bool pen = strategy == IndelOverhangs || strategy == LeadingIndelOverhangs;
    st.lrOpen = pen ? param.open : 0;
    st.lrExt = pen ? param.extend : 0;
    st.trOpen = strategy == IndelOverhangs ? param.open : 0;
    st.trExt = strategy == IndelOverhangs ? param.extend : 0;
    st.abOpen = st.lrOpen;
    st.abExt = st.lrExt;
    st.index = detail::outerTable(param);

    const int32_t rows = detail::profileRows(param);
    st.profile.resize(size_t(rows) * n);
    for (int32_t k = 0; k < rows; ++k)
        for (int32_t c = 0; c < n; ++c) st.profile[size_t(k) * n + c] = detail::profileScore(param, k, uint8_t(ref[c]));

    st.vector = stitchKernel_ != RowKernel::Scalar && detail::vectorSafe(param);
    if (st.vector) {
        const int32_t blocks = (n + 7) / 8, stride = blocks * 8;
        auto* p16 = static_cast<int16_t*>(st.vecProfile.get(size_t(rows) * stride * sizeof(int16_t)));
        auto* r16 = static_cast<int16_t*>(st.vecProfileRev.get(size_t(rows) * stride * sizeof(int16_t)));
        for (int32_t k = 0; k < rows; ++k)
            for (int32_t c = 0; c < stride; ++c) {
                const int32_t* row = st.profile.data() + size_t(k) * n;
                p16[size_t(k) * stride + c] = int16_t(c < n ? row[c] : param.mismatch);
                r16[size_t(k) * stride + c] = int16_t(c < n ? row[n - 1 - c] : param.mismatch);
            }
        st.vecWork.get(size_t(2) * stride * sizeof(int16_t) + size_t(blocks + 1) * sizeof(int32_t) + 64);
    }

    const size_t cells = (size_t(maxAltLen) + 1) * st.W();
    st.fH.resize(cells);
    st.fV.resize(cells);
    st.bH.resize(cells);
    st.bV.resize(cells);
    st.marks.resize(cells);
    st.expanded.resize(cells);
    st.fCode.resize(size_t(maxAltLen) * n + 16); // the vector fill writes whole blocks
    st.bCode.resize(size_t(maxAltLen) * n + 16); // the vector fill writes whole blocks
    st.prefix.resize(size_t(maxAltLen));
    st.suffix.resize(size_t(maxAltLen));

    // Row 0 of both directions: the leading and the trailing reference border.
    int32_t* h = st.fHrow(0);
    int32_t* v = st.fVrow(0);
    h[0] = 0;
    v[0] = kNeg;
    for (int32_t c = 1; c <= n; ++c) {
        h[c] = st.lrOpen + (c - 1) * st.lrExt;
        v[c] = kNeg;
    }
    int32_t* bh = st.bHrow(0);
    int32_t* bv = st.bVrow(0);
    for (int32_t j = 0; j <= n; ++j) {
        bh[j] = j == 0 ? 0 : st.trOpen + (j - 1) * st.trExt;
        bv[j] = bh[j];
    }
}

namespace {

// Node row r + 1 from node row r (the AR recurrence without clamp).
void forwardRow(StitchState& st, const char* alt, int32_t r)
{
    const int32_t n = st.n, open = st.open, ext = st.ext;
    const int32_t* hp = st.fHrow(r);
    const int32_t* vp = st.fVrow(r);
    int32_t* hn = st.fHrow(r + 1);
    int32_t* vn = st.fVrow(r + 1);
    const int32_t* prof = st.profile.data() + size_t(st.index[uint8_t(alt[r])]) * n;
    uint8_t* codes = st.fCode.data() + size_t(r) * n;
    hn[0] = vn[0] = st.altBorder(r + 1);
    int32_t diag = hp[0];
    int32_t E = st.altBorder(r + 1) + open;
    for (int32_t c = 1; c <= n; ++c) {
        const int32_t up = hp[c] + open, cont = vp[c] + ext;
        const int32_t V = up > cont ? up : cont;
        vn[c] = V;
        const int32_t d = diag + prof[c - 1];
        int32_t value;
        uint8_t code;
        if (d >= V && d >= E) {
            value = d;
            code = detail::kOpM;
        } else if (V >= E) {
            value = V;
            code = detail::kOpI;
        } else {
            value = E;
            code = detail::kOpD;
        }
        if (value + open > V + ext) code |= detail::kOpenI;
        if (value + open > E + ext) {
            code |= detail::kOpenD;
            E = value + open;
        } else {
            E += ext;
        }
        codes[c - 1] = code;
        diag = hp[c];
        hn[c] = value;
    }
}

// Backward row k: node row r = m-1-k from node row r+1, both sequences read
// from their ends (reversed column j = n - c).
void backwardRow(StitchState& st, const char* alt, int32_t m, int32_t k)
{
    const int32_t n = st.n, open = st.open, ext = st.ext;
    const int32_t r = m - 1 - k;
    const int32_t* h1 = st.bHrow(k);
    const int32_t* v1 = st.bVrow(k);
    int32_t* h0 = st.bHrow(k + 1);
    int32_t* v0 = st.bVrow(k + 1);
    const int32_t* prof = st.profile.data() + size_t(st.index[uint8_t(alt[r])]) * n;
    uint8_t* codes = st.bCode.data() + size_t(k) * n;
    h0[0] = v0[0] = st.altBorder(m - r);
    // A deletion may run into the last column and close there, before the
    // trailing border, as it may in the one-pass alignment.
    int32_t E = h0[0];
    for (int32_t j = 1; j <= n; ++j) {
        const int32_t d = h1[j - 1] + prof[n - j];
        const int32_t vGap = open + v1[j];
        const int32_t hGap = open + E;
        const int32_t dv = d > vGap ? d : vGap;
        const int32_t H = dv > hGap ? dv : hGap;
        const int32_t vExt = v1[j] + ext, hExt = E + ext;
        uint8_t b = 0;
        if (d == H) b |= kBDiag;
        if (vGap == H) b |= kBVert;
        if (hGap >= dv) b |= kBHoriz;
        if (H >= vExt) b |= kBVClose;
        if (vExt >= H) b |= kBVCont;
        if (H >= hExt) b |= kBHClose;
        if (hExt >= H) b |= kBHCont;
        codes[j - 1] = b;
        h0[j] = H;
        v0[j] = vExt >= H ? vExt : H;
        E = hExt >= H ? hExt : H;
    }
}

const char* planeLetters(uint8_t b)
{
    // Seven flags: bit 6 D, bit 5 M | bit 4 I, bit 3 M | bit 2 D, bit 1 I, bit 0 M.
    static thread_local char s[8];
    s[0] = (b & kBHCont) ? 'D' : '.';
    s[1] = (b & kBHClose) ? 'M' : '.';
    s[2] = (b & kBVCont) ? 'I' : '.';
    s[3] = (b & kBVClose) ? 'M' : '.';
    s[4] = (b & kBHoriz) ? 'D' : '.';
    s[5] = (b & kBVert) ? 'I' : '.';
    s[6] = (b & kBDiag) ? 'M' : '.';
    s[7] = 0;
    return s;
}

} // namespace

void SWEngineAR::align(const char* alt, int32_t m, SWAlignmentResult& res, int32_t splitHint)
{
    StitchState* stp = stitch_.get();
    if (!stp || !stp->active) {
        align(res, ref_, refLen_, alt, m, *param_, strategy_);
        return;
    }
    StitchState& st = *stp;
    const int32_t alt_len = m, max_len = st.maxLen;
    SW_ASSERT(alt_len > 0);
    SW_ASSERT(alt_len <= max_len);
    const int32_t n = st.n, strategy = st.strategy;
    const bool dbg = detail::debugTrace();

    // 1. Rows shared with the previous alternate.
    int32_t fwdStart = 0, bwdStart = 0;
    if (detail::stitchMode() == 1 && st.lastLen > 0) {
        const int32_t fl = std::min(st.fwdStored, m), bl = std::min(st.bwdStored, m);
        while (fwdStart < fl && st.prefix[fwdStart] == alt[fwdStart]) ++fwdStart;
        while (bwdStart < bl && st.suffix[bwdStart] == alt[m - 1 - bwdStart]) ++bwdStart;
    }
    // 2. The split row.
    int32_t fwdEnd, bwdEnd;
    const bool fresh = fwdStart + bwdStart < m;
    if (fresh) {
        if (splitHint < 0 || splitHint >= m - bwdStart) {
            fwdEnd = m - bwdStart;
            bwdEnd = bwdStart;
        } else {
            fwdEnd = std::max(fwdStart, splitHint);
            bwdEnd = m - fwdEnd;
        }
    } else {
        fwdEnd = fwdStart;
        bwdEnd = m - fwdStart;
    }
    const int32_t V = fwdEnd;
    if (V == 0) {
        // No forward row to join: align from scratch, keeping the stored rows.
        align(res, ref_, refLen_, alt, m, *param_, strategy_);
        return;
    }
    if (fresh) {
        std::memcpy(st.prefix.data() + fwdStart, alt + fwdStart, size_t(fwdEnd - fwdStart));
        for (int32_t k = bwdStart; k < bwdEnd; ++k) st.suffix[k] = alt[m - 1 - k];
        st.fwdStored = fwdEnd;
        st.bwdStored = bwdEnd;
        st.lastLen = m;
    }

    // 3, 4. The rows not shared.
    // Rows rowStart+1 .. L of one direction through the vector kernel.
    const auto vectorRows = [&](const char* outer, auto* profile, auto* trace, auto* rowsH, auto* rowsV,
                                int32_t rowStart, int32_t L, bool backward) {
        detail::FillJob job;
        job.outer = reinterpret_cast<const uint8_t*>(outer);
        job.L = L;
        job.K = n;
        job.outerIndex = st.index;
        job.profile = profile;
        job.open = st.open;
        job.extend = st.ext;
        job.strategy = strategy;
        job.ar = true;
        job.work = st.vecWork.get(0);
        job.trace = trace;
        job.rowsH = rowsH;
        job.rowsV = rowsV;
        job.rowStart = rowStart;
        job.backward = backward;
        if (stitchKernel_ == RowKernel::SSE2)
            detail::fillSSE2(job);
        else
            detail::fillSSE41(job);
    };
    if (st.vector && fwdEnd > fwdStart) {
        vectorRows(alt, st.vecProfile.get(0), st.fCode.data(), st.fH.data(), st.fV.data(), fwdStart, fwdEnd, false);
        for (int32_t R = fwdStart + 1; R <= fwdEnd; ++R) st.fHrow(R)[0] = st.fVrow(R)[0] = st.altBorder(R);
    } else {
        for (int32_t r = fwdStart; r < fwdEnd; ++r) forwardRow(st, alt, r);
    }
    if (st.vector && bwdEnd > bwdStart) {
        // The backward rows are the same recurrence on both sequences
        // reversed; the suffix copy holds the alternate reversed.
        vectorRows(st.suffix.data(), st.vecProfileRev.get(0), st.bCode.data(), st.bH.data(), st.bV.data(), bwdStart,
                   bwdEnd, true);
        for (int32_t k = bwdStart + 1; k <= bwdEnd; ++k) st.bHrow(k)[0] = st.bVrow(k)[0] = st.altBorder(k);
    } else {
        for (int32_t k = bwdStart; k < bwdEnd; ++k) backwardRow(st, alt, m, k);
    }
    std::memset(&st.mark(V, 0), 0, size_t(m - V + 1) * st.W());
    std::memset(&st.expanded[size_t(V) * st.W()], 0, size_t(m - V + 1) * st.W());

    // 5. Candidates at the split row, keeping only the best.
    std::vector<Candidate>& list = st.list;
    list.clear();
    int32_t best = kNeg;
    const auto offer = [&](int32_t score, int32_t r, int32_t c, int32_t s) {
        if (score > best) {
            best = score;
            list.clear();
        }
        if (score == best) list.push_back({r, c, s});
    };
    const int32_t* hV = st.fHrow(V);
    const int32_t* vV = st.fVrow(V);
    const int32_t* bhV = st.bHrow(m - V);
    const int32_t* bvV = st.bVrow(m - V);
    int32_t O = kNeg, N = -1;
    const bool clipEnds = strategy == ClipOverhangs || strategy == MatchOverhangs;
    if (clipEnds) {
        for (int32_t R = 1; R <= V; ++R) {
            const int32_t v = st.fHrow(R)[n];
            if (v > O || (v == O && detail::absDiff(n, R) < detail::absDiff(n, N))) {
                O = v;
                N = R;
            }
        }
        // Alignments starting in the first column below the split row.
        // Every best start is explored, not only the first, so that the
        // result does not hang on which of equal starts is met first.
        for (int32_t k = 0; k < bwdEnd; ++k) offer(st.bHrow(k + 1)[n], m - 1 - k, 0, 0);
    }
    for (int32_t c = 1; c < n; ++c) offer(hV[c] + bhV[n - c], V, c, 0);
    offer(st.altBorder(V) + bvV[n], V, 0, 1);
    for (int32_t c = 1; c < n; ++c) offer(vV[c] + bvV[n - c], V, c, 1);
    if (bwdEnd > 0) {
        offer(vV[n] + bwdEnd * st.abExt, V, n, 1);
        // Reaching the last column on the split row in the plain state,
        // then the trailing border; for strategies 0 and 3 that end is O.
        if (!clipEnds) offer(hV[n] + st.altBorder(bwdEnd), V, n, 0);
    } else {
        offer(hV[n], V, n, 0);
    }

    // 6. Lookahead through the backward part.
    if (dbg)
        for (const Candidate& cd : list) std::fprintf(stderr, "> %3d %3d %d %d\n", cd.r, cd.c, cd.state, best);
    int32_t e = -1, d = -1;
    const bool penalEnds = strategy == IndelOverhangs || strategy == LeadingIndelOverhangs;
    while (!list.empty()) {
        Candidate cd = list.back();
        list.pop_back();
        int32_t r = cd.r, c = cd.c;
        uint8_t& done = st.expanded[size_t(r) * st.W() + c];
        if (done & (1u << cd.state)) continue;
        done = uint8_t(done | (1u << cd.state));
        if (r == m || c == n) {
            if (dbg) std::fprintf(stderr, "* %3d,%3d %d\n", r, c, cd.state);
            if (cd.state == 2) {
                for (; c < n; ++c) setHoriz(st.mark(r, c), 3);
                if (c > 0 && plainOf(st.mark(r, c)) == 0) setPlain(st.mark(r, c), 3);
            } else if (cd.state == 1) {
                // Leftover alternate bases after the last column are
                // insertions for strategies 1 and 2, clipped for 0 and 3.
                if (penalEnds)
                    for (; r < m; ++r) setVert(st.mark(r, c), 2);
                if (c > 0 && plainOf(st.mark(r, c)) != 1) setPlain(st.mark(r, c), 2);
            }
            if (c == n && (e < 0 || detail::absDiff(n, r) < detail::absDiff(n, e))) e = r;
            if (r == m && c > d) d = c;
            continue;
        }
        const uint8_t b = st.bCode[size_t(m - 1 - r) * n + (n - 1 - c)];
        if (dbg) std::fprintf(stderr, "  %3d,%3d %d %s\n", r, c, cd.state, planeLetters(b));
        const bool free = r == V || c == 0; // pushed without testing or setting marks
        uint8_t& here = st.mark(r, c);
        switch (cd.state) {
        case 0:
            SW_ASSERT(b & 7);
            if (b & kBDiag) {
                uint8_t& next = st.mark(r + 1, c + 1);
                const bool empty = plainOf(next) == 0;
                setPlain(next, 1);
                if (free || empty) list.push_back({r + 1, c + 1, 0});
            }
            if (b & kBVert) {
                if (free) {
                    list.push_back({r + 1, c, 1});
                } else if (vertOf(here) == 0) {
                    setVert(here, 1);
                    list.push_back({r + 1, c, 1});
                }
            }
            if (b & kBHoriz) {
                if (free) {
                    list.push_back({r, c + 1, 2});
                } else if (horizOf(here) == 0) {
                    setHoriz(here, 1);
                    list.push_back({r, c + 1, 2});
                }
            }
            break;
        case 1:
            SW_ASSERT(b & 24);
            if (b & kBVClose) {
                if (free) {
                    list.push_back({r, c, 0});
                } else {
                    const uint8_t p = plainOf(here);
                    if (p != 1) setPlain(here, 2);
                    if (p == 0) list.push_back({r, c, 0});
                }
            }
            if (b & kBVCont) {
                if (free) {
                    list.push_back({r + 1, c, 1});
                } else {
                    const bool empty = vertOf(here) == 0;
                    setVert(here, 2);
                    if (empty) list.push_back({r + 1, c, 1});
                }
            }
            break;
        case 2:
            SW_ASSERT(b & 96);
            if (b & kBHClose) {
                if (free) {
                    list.push_back({r, c, 0});
                } else if (plainOf(here) == 0) {
                    setPlain(here, 3);
                    list.push_back({r, c, 0});
                }
            }
            if (b & kBHCont) {
                if (free) {
                    list.push_back({r, c + 1, 2});
                } else {
                    const bool empty = horizOf(here) == 0;
                    setHoriz(here, 3);
                    if (empty) list.push_back({r, c + 1, 2});
                }
            }
            break;
        default:
            SW_ASSERT(cd.state >= 0 && cd.state <= 2);
        }
    }
    if (dbg) std::fprintf(stderr, "< %3d %3d %d %d\n", e, d, 0, best);

    // 7. End choice.
    int32_t endR, endC, score = best;
    if (clipEnds) {
        int32_t col = e, row = d;
        bool fixed = false;
        if (best < 0 && O < 0) {
            // Every path scores below the empty alignment, which clips the
            // whole alternate (the border cell at the last alternate row).
            endR = m;
            endC = 0;
            score = 0;
            fixed = true;
        } else if (best < O) {
            endR = N;
            endC = n;
            score = O;
            fixed = true;
        } else if (best == O) {
            col = (e < 0 || detail::absDiff(n, N) < detail::absDiff(n, e)) ? N : e;
        }
        if (!fixed) {
            if (col < 0 && row < 0) {
                endR = m;
                endC = 0;
            } else if (col < 0) {
                endR = m;
                endC = row;
            } else if (row < 0 || col < row) {
                endR = col;
                endC = n;
            } else {
                endR = m;
                endC = row;
            }
        }
    } else if (d >= 0) {
        endR = m;
        endC = d;
    } else {
        endR = e >= 0 ? e : m;
        endC = n;
    }

    // 8. Backtrack: the trailing part, the marks below the split row, then
    // the forward codes.
    Cigar& cig = *res.cigar;
    const int32_t tail = m - endR;
    switch (strategy) {
    case ClipOverhangs:
        cig.append(CigarOperator::S, uint32_t(tail));
        break;
    case LeadingIndelOverhangs:
        cig.append(CigarOperator::I, uint32_t(tail));
        break;
    case IndelOverhangs:
        cig.append(CigarOperator::I, uint32_t(tail));
        cig.append(CigarOperator::D, uint32_t(n - endC));
        break;
    default:
        // Overhanging alternate bases are counted as M, so the CIGAR covers
        // the whole alternate as the reference engine's does.
        cig.append(CigarOperator::M, uint32_t(tail));
    }
    int32_t r = endR, c = endC;
    uint32_t state = 0;
    while (r > V && c > 0) {
        const uint8_t f = st.mark(r, c);
        int32_t v = state == 0 ? plainOf(f) : state == 1 ? vertOf(f) : horizOf(f);
        if (state != 0 && v == 1) v = plainOf(f);
        const int32_t new_state = v - 1;
        if (dbg) std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", r, c, int(state), ".MID"[horizOf(f)],
                              ".MID"[vertOf(f)], ".MID"[plainOf(f)]);
        SW_ASSERT(new_state >= 0);
        state = uint32_t(new_state);
        cig.append(state, 1);
        if (state == 0) {
            --r;
            --c;
        } else if (state == 1) {
            --r;
        } else {
            --c;
        }
    }
    int32_t i = c, k = r;
    detail::walkCodes(st.fCode.data(), n, true, state, i, k, cig);
    detail::finishLeading(strategy, i, k, cig, res);

    // 9. Result.
    res.score = score;
    res.altEnd = penalEnds ? m : endR;
    res.refEnd = strategy == IndelOverhangs ? n : endC;
}

} // namespace SMITHWATERMAN
