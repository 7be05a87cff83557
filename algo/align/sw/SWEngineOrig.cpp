/*
 * Aligns two byte sequences by filling a complete score matrix with affine gaps and walking it
 * back from a strategy-dependent end cell to a CIGAR, an offset and end positions. One run sizes
 * the matrices, sets the borders, fills row by row, then traces back; the trace depends on the
 * scores and whole gap lengths that the fill left behind. The engine and alignFullMatrix share
 * this path and differ in the mode they pass, which controls ambiguity marks and the handling of
 * strategy 4. Optional dumps to standard error share one process-wide count.
 */
#include "algo/align/sw/SWCommon_internal.h"
#include "algo/align/sw/SWEngines.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace SMITHWATERMAN {

namespace {

// Stands for "no gap yet". Half of INT_MIN leaves room to add a negative extend without wrapping
// before the first open replaces it.
constexpr int32_t kGapStart = INT_MIN / 2;

enum class MatrixMode {
    Plain,      // the reference engine
    Marked,     // full-matrix alignment: ambiguous steps carry 2000
    MarkedLocal // full-matrix alignment of strategy 4
};

// Full-matrix alignment shared by the reference engine and alignFullMatrix.
class FullMatrix {
public:
    // Borrows both matrices, so they must outlive the object; their capacity carries over to the
    // owner's next run, while the gap rows are allocated per object.
    FullMatrix(std::vector<int32_t>& score, std::vector<int32_t>& trace) : S_(score), T_(trace) {}

    void run(SWAlignmentResult& result, const char* ref, int32_t n, const char* alt, int32_t m,
             const Parameters& param, int32_t strategy, MatrixMode mode)
    {
        const int32_t ref_len = n, alt_len = m;
        SW_ASSERT(ref_len > 0);
        SW_ASSERT(alt_len > 0);
        const int64_t cells = int64_t(n + 1) * int64_t(m + 1);
        if (cells > INT32_MAX) throw std::length_error("Smith-Waterman matrix too large");
        w_ = m + 1;
        // fill writes every inner cell before reading it and traceback reads
        // trace cells only inside: only the score borders need zeroing.
        S_.resize(size_t(cells));
        T_.resize(size_t(cells));
        std::fill_n(S_.begin(), m + 1, 0);
        for (int32_t i = 1; i <= n; ++i) S(i, 0) = 0;
        const bool clamp = strategy == LocalAlignment;
        // Marks stay off under clamping, so MarkedLocal gets the same trace values as Plain.
        fill(ref, n, alt, m, param, strategy, clamp, mode != MatrixMode::Plain && !clamp);
        if (mode != MatrixMode::Plain) result.reserved = 0;
        // MarkedLocal fills with clamped scores but looks for its end only in the last row and
        // column, as ClipOverhangs does, not in the whole matrix.
        traceback(result, n, m, mode == MatrixMode::MarkedLocal ? int32_t(ClipOverhangs) : strategy, mode);
    }

private:
    int32_t& S(int32_t i, int32_t j) { return S_[size_t(i) * w_ + j]; }
    int32_t& T(int32_t i, int32_t j) { return T_[size_t(i) * w_ + j]; }

    void fill(const char* ref, int32_t n, const char* alt, int32_t m, const Parameters& p, int32_t strategy,
              bool clamp, bool marks)
    {
        // Overhangs that count as indels are priced on the borders: with open -11 and extend -1,
        // S(0, 3) is -13. S(0, 0) stays 0.
        if (strategy == IndelOverhangs || strategy == LeadingIndelOverhangs) {
            for (int32_t j = 1; j <= m; ++j) S(0, j) = p.open + (j - 1) * p.extend;
            for (int32_t i = 1; i <= n; ++i) S(i, 0) = p.open + (i - 1) * p.extend;
        }
        bestV_.assign(size_t(m) + 2, kGapStart);
        lenV_.assign(size_t(m) + 2, 0);
        const uint8_t* index = detail::outerTable(p);
        for (int32_t i = 1; i <= n; ++i) {
            const uint8_t r = uint8_t(ref[i - 1]);
            int32_t bestH = kGapStart, lenH = 0;
            for (int32_t j = 1; j <= m; ++j) {
                const uint8_t a = uint8_t(alt[j - 1]);
                // The matrix row is the reference letter and the column the alternate letter.
                // Without a matrix raw bytes are compared, so upper and lower case mismatch.
                const int32_t sub = p.w_matrix ? p.w_matrix[index[r] * p.alphabetSize + index[a]]
                                               : (r == a ? p.match : p.mismatch);
                const int32_t diag = S(i - 1, j - 1) + sub;
                // bestV_[j] still holds the best vertical gap ending in the row above. Reopening
                // must be strictly better, so a tie keeps the longer gap: at equal scores a stored
                // length of 2 becomes 3. The horizontal gap below follows the same rule.
                bestV_[j] += p.extend;
                if (S(i - 1, j) + p.open > bestV_[j]) {
                    bestV_[j] = S(i - 1, j) + p.open;
                    lenV_[j] = 1;
                } else {
                    ++lenV_[j];
                }
                const int32_t down = bestV_[j];
                bestH += p.extend;
                if (S(i, j - 1) + p.open > bestH) {
                    bestH = S(i, j - 1) + p.open;
                    lenH = 1;
                } else {
                    ++lenH;
                }
                const int32_t right = bestH;
                int32_t value;
                // The diagonal wins ties, then the insertion wins over the deletion. The trace
                // stores 0 for a diagonal, a negative length for an insertion and a positive one
                // for a deletion; with marks, an insertion of 3 is stored as -2003 and a tied
                // diagonal as 2000.
                if (diag >= down && diag >= right) {
                    value = diag;
                    T(i, j) = (marks && diag == std::max(right, down)) ? 2000 : 0;
                } else if (right >= down) {
                    value = right;
                    T(i, j) = marks ? -(2000 + lenH) : -lenH;
                } else {
                    value = down;
                    T(i, j) = lenV_[j];
                }
                // Only the score is clamped; T keeps the direction of the unclamped value, which
                // MarkedLocal follows through cells of score 0.
                S(i, j) = clamp ? std::max(0, value) : value;
            }
        }
    }

    void traceback(SWAlignmentResult& res, int32_t n, int32_t m, int32_t strategy, MatrixMode mode)
    {
        int32_t p1 = 0, p2 = 0, seg = 0, best;
        if (strategy == IndelOverhangs) {
            p1 = n;
            p2 = m;
            best = S(n, m);
        } else if (strategy == LocalAlignment) {
            best = S(0, 0);
            for (int32_t i = 0; i <= n; ++i)
                for (int32_t j = 0; j <= m; ++j) {
                    const int32_t v = S(i, j);
                    // Among equal scores the cell nearest the main diagonal wins, and the first
                    // one scanned if the distances are equal too.
                    if (v > best || (v == best && std::abs(i - j) < std::abs(p1 - p2))) {
                        best = v;
                        p1 = i;
                        p2 = j;
                    }
                }
            seg = m - p2;
        } else {
            best = INT_MIN;
            for (int32_t i = 0; i <= n; ++i)
                if (S(i, m) >= best) {
                    best = S(i, m);
                    p1 = i;
                }
            p2 = m;
            if (strategy != LeadingIndelOverhangs) {
                for (int32_t j = 0; j <= m; ++j) {
                    const int32_t v = S(n, j);
                    // The last row takes a tie only when closer to the diagonal. With n = 4, m = 6
                    // and the column's best at row 3 (distance 3), an equal score at j = 5
                    // (distance 1) wins and leaves seg = 1.
                    if (v > best || (v == best && std::abs(n - j) < std::abs(p1 - p2))) {
                        best = v;
                        p1 = n;
                        p2 = j;
                        seg = m - j;
                    }
                }
            }
        }
        res.score = best;
        res.refEnd = p1;
        res.altEnd = p2;

        const bool local = strategy == LocalAlignment && mode == MatrixMode::Plain;
        // Full-matrix strategy 4 keeps the overhang as M and closes like 1/2.
        const bool closeWithIndel = strategy == IndelOverhangs || strategy == LeadingIndelOverhangs ||
                                    mode == MatrixMode::MarkedLocal;
        Cigar& cig = *res.cigar;
        if ((strategy == ClipOverhangs || local) && mode != MatrixMode::MarkedLocal && seg > 0) {
            cig.append(CigarOperator::S, uint32_t(seg));
            seg = 0;
        }
        // The walk starts in M, so an overhang still in seg merges with the first matches. If the
        // path ends in a gap and seg is 0, append receives a zero length.
        uint32_t state = CigarOperator::M;
        while (p1 > 0 && p2 > 0) {
            uint32_t next;
            int32_t step;
            bool stop = false;
            // A zero score ends the local alignment after this cell. Stopping at (5, 3) clips one
            // base here and the other two at the closing S, and the offset stays 5.
            if (local && S(p1, p2) == 0) {
                next = CigarOperator::S;
                step = 1;
                --p2;
                stop = true;
            } else {
                int32_t t = T(p1, p2);
                // Plain traces hold bare lengths, where 2000 is a real deletion, so only marked
                // modes strip the marks: -2003 sets mark2000 and leaves -3.
                if (mode != MatrixMode::Plain) {
                    if (t >= 2000 || t <= -2000) {
                        res.mark2000 = 1;
                        t += t > 0 ? -2000 : 2000;
                    }
                    if (t >= 1000 || t <= -1000) {
                        res.mark1000 = 1;
                        t += t > 0 ? -1000 : 1000;
                    }
                }
                if (t == 0) {
                    next = CigarOperator::M;
                    step = 1;
                    --p1;
                    --p2;
                } else if (t < 0) {
                    next = CigarOperator::I;
                    // A gap is crossed in one jump to the cell it was opened from. The fill counts
                    // at most j columns or i rows, so the jump cannot pass the border.
                    step = -t;
                    p2 -= step;
                } else {
                    next = CigarOperator::D;
                    step = t;
                    p1 -= step;
                }
            }
            if (next == state) {
                seg += step;
            } else {
                cig.append(state, uint32_t(seg));
                seg = step;
                state = next;
            }
            if (stop) break;
        }
        if (closeWithIndel) {
            cig.append(state, uint32_t(seg));
            // The loop ended on a border, so at most one of p1 and p2 is still positive.
            if (p1 > 0)
                cig.append(CigarOperator::D, uint32_t(p1));
            else if (p2 > 0)
                cig.append(CigarOperator::I, uint32_t(p2));
            res.alignmentOffset = 0;
        } else if (strategy == MatchOverhangs) {
            if (state == CigarOperator::D) {
                cig.append(state, uint32_t(seg));
                cig.append(CigarOperator::M, uint32_t(p2));
            } else {
                // An insertion leaves p1 positive, so the loop can only end after it with p2 at 0;
                // the leading overhang therefore lengthens nothing but an M.
                cig.append(state, uint32_t(seg + p2));
            }
            // Negative when the alternate starts before the reference: p1 = 0 and p2 = 3 give -3.
            res.alignmentOffset = p1 - p2;
        } else {
            cig.append(state, uint32_t(seg));
            cig.append(CigarOperator::S, uint32_t(p2));
            res.alignmentOffset = p1;
        }
        // Operations were appended from the end backwards. Nothing here empties the CIGAR first,
        // so it must come in empty or older entries are reversed along with the new ones.
        std::reverse(cig.begin(), cig.end());
    }

    std::vector<int32_t>& S_;
    std::vector<int32_t>& T_;
    std::vector<int32_t> bestV_, lenV_;
    size_t w_ = 0;
};

// Process-wide count of dumped alternates (swcap).
std::atomic<int> dumped{0};

// Dumps go to standard error: standard output may carry a result ("-").
void dumpText(const char* header, const char* seq, int32_t len)
{
    std::fprintf(stderr, ">%s\n", header);
    for (int32_t i = 0; i < len; i += 60) {
        const int32_t k = std::min<int32_t>(60, len - i);
        std::fwrite(seq + i, 1, size_t(k), stderr);
        std::fputc('\n', stderr);
    }
}

void dumpReference(const char* ref, int32_t refLen, const Parameters& p, int32_t strategy, int32_t altLen)
{
    // Reads the count without advancing it; only alternates use up the cap.
    if (dumped.load(std::memory_order_relaxed) >= detail::dumpCap()) return;
    char header[256];
    std::snprintf(header, sizeof header, "ref %d %d,%d,%d,%d %d", strategy, p.match, p.mismatch, p.open, p.extend,
                  altLen);
    dumpText(header, ref, refLen);
}

void dumpAlternate(const SWAlignmentResult& r, const char* alt, int32_t altLen)
{
    if (dumped.load(std::memory_order_relaxed) >= detail::dumpCap()) return;
    const int count = dumped.fetch_add(1, std::memory_order_relaxed) + 1;
    char header[256];
    // A long CIGAR is cut to fit the header buffer.
    std::snprintf(header, sizeof header, "seq%d %s %d,%d,%d,%d", count, r.cigar->toString().c_str(),
                  r.alignmentOffset, r.score, r.refEnd, r.altEnd);
    dumpText(header, alt, altLen);
}

} // namespace

void SWEngineOrig::align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt,
                         int32_t altLen, const Parameters& param, int32_t strategy)
{
    FullMatrix(score_, trace_).run(result, ref, refLen, alt, altLen, param, strategy, MatrixMode::Plain);
    // Calls through the stored reference match these fields and dump their alternate themselves,
    // so this branch leaves them out. The comparison is by address, not by content.
    if (detail::dumpCap() > 0 &&
        (ref != ref_ || refLen != refLen_ || &param != param_ || strategy != strategy_)) {
        dumpReference(ref, refLen, param, strategy, altLen);
        dumpAlternate(result, alt, altLen);
    }
}

void SWEngineOrig::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                                int32_t strategy)
{
    // Only pointers are kept: the reference and the parameters must stay alive and unchanged until
    // the last align against them.
    ref_ = ref;
    refLen_ = refLen;
    param_ = &param;
    strategy_ = strategy;
    if (detail::dumpCap() > 0) dumpReference(ref, refLen, param, strategy, maxAltLen);
}

// Needs an earlier setReference, since param_ is dereferenced here. The split hint is ignored and
// each alternate is computed from scratch.
void SWEngineOrig::align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t)
{
    align(result, ref_, refLen_, alt, altLen, *param_, strategy_);
    if (detail::dumpCap() > 0) dumpAlternate(result, alt, altLen);
}

void alignFullMatrix(const SWOverhangOptions& options, SWAlignmentResult& result, const char* ref, int32_t refLen,
                     const char* alt, int32_t altLen, const Parameters& param)
{
    // Scratch reused by the thread's later calls.
    thread_local std::vector<int32_t> score, trace;
    const int32_t strategy = int32_t(options.strategy);
    FullMatrix(score, trace).run(result, ref, refLen, alt, altLen, param, strategy,
                                 strategy == LocalAlignment ? MatrixMode::MarkedLocal : MatrixMode::Marked);
}

} // namespace SMITHWATERMAN
