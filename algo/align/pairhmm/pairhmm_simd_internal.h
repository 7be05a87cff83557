#pragma once

// Cell loops of the vector pair-HMM engines, shared by the SSE4.1 and AVX
// files. Each file instantiates them with its own lane type VT (declared in
// an anonymous namespace there, so every instantiation stays private to the
// file compiled for that instruction set). VT provides T, V, W, load, store,
// set1, add, mul, prefetch, gather / scatter (lanes to and from W scalars
// held in registers), and emit / emitRev (lane k compares bytes[k], or
// bytes[W-1-k], with one other byte and picks the match or mismatch prior).
//
// Forward cells use exactly the scalar engines' operations, so forward values
// match them bit for bit. Backward vector lanes group as e*(t*v) and
// match + (insertion + deletion); remainder cells keep the scalar grouping.

#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/pairhmm_internal.h"

#include <emmintrin.h>

#include <cstdint>

// Byte-lane helpers of both vector files; each file compiles its own copy
// with its own instruction set.
namespace {

// Hides a lane mask from the optimiser. A blend of a known mask is otherwise
// rewritten as a lane-wise select, which without 256-bit (or 64-bit lane)
// integer compares becomes one data-dependent branch per lane.
template <typename M>
inline void opaque(M& m)
{
    __asm__("" : "+x"(m));
}

// Bytes equal, or either one "N": the lanes that take the match prior.
inline __m128i matchBytes(__m128i bytes, uint8_t other)
{
    const __m128i o = _mm_set1_epi8(char(other)), n = _mm_set1_epi8('N');
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, o), _mm_cmpeq_epi8(bytes, n)),
                        _mm_cmpeq_epi8(o, n));
}
} // namespace

namespace phmm_simd {

// Local helpers rather than library templates: a shared template instance
// compiled here could be picked by the linker for code built for any processor.
static inline int minInt(int a, int b) { return a < b ? a : b; }

template <typename T>
static inline T emission1(uint8_t r, uint8_t h, T match, T mismatch)
{
    return (r != h && r != 'N' && h != 'N') ? mismatch : match;
}

// Read-major: lanes run along a read row (haplotype columns). The Y (forward)
// and BY (backward) folds run along a row, so, as in VecHR below, kStrip read
// rows are processed as a skewed wavefront. The single X and BX rows are
// handed from row to row one group range at a time: a group reads the range
// as the previous row left it and overwrites it, and the skew guarantees the
// previous row has finished that range and the next has not started it.
template <class VT>
class VecRH final : public EngineRH<typename VT::T> {
    using T = typename VT::T;
    using V = typename VT::V;
    using Base = EngineRH<T>;
    static constexpr int W = VT::W;
    static constexpr int kStrip = 8;

    // Everything one read row needs, scalar and broadcast.
    struct Row {
        V vmm, vgm, vmi, vii, vmd, vmatch, vmis;
        T mm, gm, mi, ii, md, dd, match, mismatch;
        const T* prev;  // M (forward) or BM (backward) of the neighbouring row
        const T* yPrev;
        const T* xPrev;
        T* cur;
        T* yCur;
        uint8_t rb;
    };

public:
    double computeLikelihood(int R, const uint8_t* read, int L, const uint8_t* hap,
                             int debug) override
    {
        phmm_internal::FlushToZeroScope ftz;
        const auto sp = this->beginScore(L, hap);
        for (int i0 = 1; i0 <= R; i0 += kStrip)
            forwardStrip(read, hap, sp, i0, minInt(kStrip, R - i0 + 1));
        for (int i0 = R - 1; i0 >= 0; i0 -= kStrip)
            backwardStrip(R, read, L, hap, sp, i0, minInt(kStrip, i0 + 1));
        return this->finishScore(R, L, sp.F, debug);
    }

private:
    void setParams(Row& w, int pos)
    {
        const T* t = this->trans() + size_t(Base::kTrans) * pos;
        w.mm = t[Base::kMM];
        w.gm = t[Base::kGM];
        w.mi = t[Base::kMI];
        w.ii = t[Base::kII];
        w.match = this->matchPrior()[pos];
        w.mismatch = this->mismatchPrior()[pos];
        w.vmm = VT::set1(w.mm);
        w.vgm = VT::set1(w.gm);
        w.vmi = VT::set1(w.mi);
        w.vii = VT::set1(w.ii);
        w.vmatch = VT::set1(w.match);
        w.vmis = VT::set1(w.mismatch);
    }

    void forwardStrip(const uint8_t* read, const uint8_t* hap, const PairHMM::Engine::Split& sp,
                      int i0, int rows)
    {
        const size_t st = this->stride();
        T* xw = this->X_;
        Row rw[kStrip];
        for (int r = 0; r < rows; ++r) {
            const int i = i0 + r;
            Row& w = rw[r];
            setParams(w, i - 1);
            const T* t = this->trans() + size_t(Base::kTrans) * (i - 1);
            w.md = t[Base::kMD];
            w.dd = t[Base::kDD];
            w.rb = read[i - 1];
            w.prev = this->M_ + (i - 1) * st;
            w.yPrev = this->Y_ + (i - 1) * st;
            w.xPrev = i == 1 ? this->M_ : xw;  // row 0 of M is X(0, .) = 0
            w.cur = this->M_ + i * st;
            w.yCur = this->Y_ + i * st;
            VT::prefetch(w.prev + sp.p);
            VT::prefetch(w.cur + sp.p);
            VT::prefetch(w.yPrev + sp.p);
            VT::prefetch(w.yCur + sp.p);
            VT::prefetch(xw + sp.p);
        }
        const int nGroups = (sp.F - sp.p) / W;  // then D = (F - p) mod W columns
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g < 0 || g >= nGroups)
                    continue;
                const Row& w = rw[r];
                const int j = sp.p + 1 + g * W;
                const V m = VT::load(w.prev + j - 1), x = VT::load(w.xPrev + j - 1),
                        y = VT::load(w.yPrev + j - 1);
                const V e = VT::emit(hap + j - 1, w.rb, w.vmatch, w.vmis);
                const V mNew =
                    VT::mul(VT::add(VT::mul(VT::add(x, y), w.vgm), VT::mul(m, w.vmm)), e);
                VT::store(w.cur + j, mNew);
                VT::store(xw + j - 1, VT::add(VT::mul(x, w.vii), VT::mul(m, w.vmi)));
                // Y runs along the row: fold the W new cells in order.
                T mv[W];
                VT::scatter(mv, mNew);
                T yv = w.yCur[j - 1];
                T mp = w.cur[j - 1];
#pragma GCC unroll 8
                for (int k = 0; k < W; ++k) {
                    yv = yv * w.dd + mp * w.md;
                    w.yCur[j + k] = yv;
                    mp = mv[k];
                }
            }
        for (int r = 0; r < rows; ++r) {
            const Row& w = rw[r];
            for (int j = sp.p + 1 + nGroups * W; j <= sp.F; ++j) {
                const T x = w.xPrev[j - 1], m = w.prev[j - 1];
                w.cur[j] = ((x + w.yPrev[j - 1]) * w.gm + m * w.mm) *
                           emission1(w.rb, hap[j - 1], w.match, w.mismatch);
                xw[j - 1] = x * w.ii + m * w.mi;
                w.yCur[j] = w.yCur[j - 1] * w.dd + w.cur[j - 1] * w.md;
            }
        }
    }

    // Rows i0 down to i0 - rows + 1.
    void backwardStrip(int R, const uint8_t* read, int L, const uint8_t* hap,
                       const PairHMM::Engine::Split& sp, int i0, int rows)
    {
        const size_t st = this->stride();
        T* bxw = this->BX_ + st;  // the single working row
        Row rw[kStrip];
        for (int r = 0; r < rows; ++r) {
            const int i = i0 - r;
            const size_t br = size_t(R - i);
            Row& w = rw[r];
            setParams(w, i);
            if (i >= 1) {
                const T* tm = this->trans() + size_t(Base::kTrans) * (i - 1);  // deletions: i - 1
                w.md = tm[Base::kMD];
                w.dd = tm[Base::kDD];
            } else {
                w.md = w.dd = 0;
            }
            w.vmd = VT::set1(w.md);
            w.rb = read[i];
            w.prev = this->BM_ + (br - 1) * st;
            w.xPrev = i == R - 1 ? this->BX_ : bxw;  // row 0: BX(R, .) = I
            w.cur = this->BM_ + br * st;
            w.yCur = this->BY_ + br * st;
            VT::prefetch(w.prev + sp.s);
            VT::prefetch(w.cur + sp.s);
            VT::prefetch(w.yCur + sp.s);
            VT::prefetch(bxw + sp.s);
        }
        const int nGroups = (sp.B - sp.s) / W;  // then D = (B - s) mod W columns
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g < 0 || g >= nGroups)
                    continue;
                const Row& w = rw[r];
                if (g == 0 && sp.s == 0)
                    endColumn(w, bxw);
                const int c = sp.s + 1 + g * W;
                const V v = VT::load(w.prev + c - 1);
                const V e = VT::emitRev(hap + L - c - W + 1, w.rb, w.vmatch, w.vmis);
                const V bx = VT::load(w.xPrev + c);
                const V gv = VT::mul(e, VT::mul(w.vgm, v));
                if (i0 - r >= 1) {
                    T prod[W], byIn[W];
                    VT::scatter(prod, gv);
                    T by = w.yCur[c - 1];
#pragma GCC unroll 8
                    for (int k = 0; k < W; ++k) {
                        byIn[k] = by;
                        by = prod[k] + by * w.dd;
                        w.yCur[c + k] = by;
                    }
                    const V byp = VT::gather(byIn);
                    VT::store(w.cur + c, VT::add(VT::mul(e, VT::mul(w.vmm, v)),
                                                 VT::add(VT::mul(w.vmi, bx), VT::mul(w.vmd, byp))));
                } else {
                    VT::store(w.cur + c,
                              VT::add(VT::mul(e, VT::mul(w.vmm, v)), VT::mul(w.vmi, bx)));
                    VT::store(w.yCur + c, gv);
                }
                VT::store(bxw + c, VT::add(gv, VT::mul(w.vii, bx)));
            }
        for (int r = 0; r < rows; ++r) {
            const Row& w = rw[r];
            if (nGroups == 0 && sp.s == 0)
                endColumn(w, bxw);
            const bool deletions = i0 - r >= 1;
            for (int c = sp.s + 1 + nGroups * W; c <= sp.B; ++c) {
                const T ve = w.prev[c - 1] * emission1(w.rb, hap[L - c], w.match, w.mismatch);
                const T bx = w.xPrev[c];
                if (deletions) {
                    const T by = w.yCur[c - 1];
                    w.cur[c] = by * w.md + (bx * w.mi + ve * w.mm);
                    w.yCur[c] = by * w.dd + ve * w.gm;
                } else {
                    w.cur[c] = bx * w.mi + ve * w.mm;
                    w.yCur[c] = ve * w.gm;
                }
                bxw[c] = bx * w.ii + ve * w.gm;
            }
        }
    }

    // The haplotype-end column (no haplotype base remaining) of one row.
    static void endColumn(const Row& w, T* bxw)
    {
        const T bx = w.xPrev[0];
        w.cur[0] = bx * w.mi;
        bxw[0] = bx * w.ii;
        w.yCur[0] = 0;
    }
};

// Haplotype-major: lanes run down a haplotype row (read positions).
//
// The running X (forward) and BX (backward) folds are serial chains along a
// row. To keep several chains in flight, kStrip consecutive haplotype rows are
// processed as a skewed wavefront: row r of a strip works on group g - r while
// row 0 works on group g, so each group only reads cells of the row before
// that are already final. Every cell is still computed with the same
// operations in the same order of its own dependencies, so the values are
// those of a row-by-row sweep.
template <class VT>
class VecHR final : public EngineHR<typename VT::T> {
    using T = typename VT::T;
    using V = typename VT::V;
    using Base = EngineHR<T>;
    static constexpr int W = VT::W;
    static constexpr int kStrip = 8;

    struct Params {
        const T *mm, *gm, *mi, *ii, *md, *dd, *match, *mismatch;
    };

public:
    double computeLikelihood(int R, const uint8_t* read, int L, const uint8_t* hap,
                             int debug) override
    {
        phmm_internal::FlushToZeroScope ftz;
        const auto sp = this->beginScore(L, hap);
        const Params pr{this->param(Base::kMM),    this->param(Base::kGM),
                        this->param(Base::kMI),    this->param(Base::kII),
                        this->param(Base::kMD),    this->param(Base::kDD),
                        this->param(Base::kMatch), this->param(Base::kMismatch)};
        if (builtEpoch_ != this->readEpoch_) {
            buildPriors(R, read, pr);
            builtEpoch_ = this->readEpoch_;
        }
        for (int j0 = sp.p + 1; j0 <= sp.F; j0 += kStrip)
            forwardStrip(R, read, hap, pr, j0, minInt(kStrip, sp.F - j0 + 1));
        if (sp.s == 0)
            this->endRowScalar(R);
        for (int c0 = sp.s + 1; c0 <= sp.B; c0 += kStrip)
            backwardStrip(R, read, L, hap, pr, c0, minInt(kStrip, sp.B - c0 + 1));
        return this->finishScore(R, L, sp.F, debug);
    }

private:
    // The prior of each read position against a haplotype base: for A, C, G
    // and T a table per read (lane loads instead of byte compares), for "N"
    // the match prior, for any other byte null (compared lane by lane).
    void buildPriors(int R, const uint8_t* read, const Params& pr)
    {
        static const uint8_t kBases[4] = {'A', 'C', 'G', 'T'};
        for (int b = 0; b < 4; ++b) {
            T* out = this->param(Base::kArrays + b);
            for (int i = 0; i < R; ++i)
                out[i] = (read[i] == kBases[b] || read[i] == 'N') ? pr.match[i] : pr.mismatch[i];
        }
    }

    const T* priorsFor(uint8_t hb, const Params& pr) const
    {
        switch (hb) {
        case 'A': return this->param(Base::kArrays + 0);
        case 'C': return this->param(Base::kArrays + 1);
        case 'G': return this->param(Base::kArrays + 2);
        case 'T': return this->param(Base::kArrays + 3);
        case 'N': return pr.match;
        default: return nullptr;
        }
    }

    V emission(const uint8_t* read, uint8_t hb, const T* priors, const Params& pr,
               size_t i) const
    {
        return priors ? VT::load(priors + i)
                      : VT::emit(read + i, hb, VT::load(pr.match + i), VT::load(pr.mismatch + i));
    }

    unsigned builtEpoch_ = ~0u;

    // One haplotype row of a strip: the row before (prev), the row computed
    // (cur), its haplotype base and the prior table for that base.
    struct HapRow {
        const T* mPrev;
        const T* yPrev;
        T* mCur;
        T* yCur;
        const T* priors;
        uint8_t hb;
    };

    HapRow hapRow(T* M, T* Y, int row, uint8_t hb, const Params& pr) const
    {
        const size_t st = this->stride();
        return {M + size_t(row - 1) * st, Y + size_t(row - 1) * st, M + size_t(row) * st,
                Y + size_t(row) * st, priorsFor(hb, pr), hb};
    }

    // One group of a forward row, read rows i .. i+W-1 (o = i - 1); x is
    // X(i-1, j-1) on entry and X(i+W-1, j-1) on exit.
    void forwardGroup(const uint8_t* read, const HapRow& h, const Params& pr, size_t o, T& x)
    {
        const T* ii = pr.ii + o;
        T xs[W];
        T prod[W];
        const V m = VT::load(h.mPrev + o);
        VT::scatter(prod, VT::mul(m, VT::load(pr.mi + o)));
        T xr = x;
#pragma GCC unroll 8
        for (int k = 0; k < W; ++k) {
            xs[k] = xr;
            xr = xr * ii[k] + prod[k];
        }
        x = xr;
        const V xv = VT::gather(xs);
        const V e = emission(read, h.hb, h.priors, pr, o);
        VT::store(h.mCur + o + 1,
                  VT::mul(VT::add(VT::mul(VT::add(xv, VT::load(h.yPrev + o)), VT::load(pr.gm + o)),
                                  VT::mul(m, VT::load(pr.mm + o))),
                          e));
        VT::store(h.yCur + o + 1, VT::add(VT::mul(VT::load(h.yPrev + o + 1), VT::load(pr.dd + o)),
                                          VT::mul(VT::load(h.mPrev + o + 1), VT::load(pr.md + o))));
    }

    void forwardStrip(int R, const uint8_t* read, const uint8_t* hap, const Params& pr, int j0,
                      int rows)
    {
        const int nGroups = R / W;  // groups cover read rows 1 .. nGroups * W
        T x[kStrip] = {};
        HapRow h[kStrip];
        for (int r = 0; r < rows; ++r)
            h[r] = hapRow(this->M_, this->Y_, j0 + r, hap[j0 + r - 1], pr);
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g >= 0 && g < nGroups)
                    forwardGroup(read, h[r], pr, size_t(g) * W, x[r]);
            }
        for (int r = 0; r < rows; ++r) {
            const HapRow& w = h[r];
            T xr = x[r];
            for (int i = nGroups * W + 1; i <= R; ++i) {
                const T m = w.mPrev[i - 1];
                w.mCur[i] = ((xr + w.yPrev[i - 1]) * pr.gm[i - 1] + m * pr.mm[i - 1]) *
                            emission1(read[i - 1], w.hb, pr.match[i - 1], pr.mismatch[i - 1]);
                xr = xr * pr.ii[i - 1] + m * pr.mi[i - 1];
                w.yCur[i] = w.yPrev[i] * pr.dd[i - 1] + w.mPrev[i] * pr.md[i - 1];
            }
            this->X_[j0 + r - 1] = xr;
        }
    }

    // One group of a backward row, read rows lo .. lo+W-1; bx is BX(lo+W, j)
    // on entry and BX(lo, j) on exit. Here prev and cur are the BM and BY rows
    // with one haplotype base fewer and with this many remaining.
    void backwardGroup(const uint8_t* read, const HapRow& h, const Params& pr, size_t lo, T& bx)
    {
        const T* ii = pr.ii + lo;
        T tmp[W];
        T bxIn[W];
        const V v = VT::load(h.mPrev + lo + 1);
        const V e = emission(read, h.hb, h.priors, pr, lo);
        const V gv = VT::mul(e, VT::mul(VT::load(pr.gm + lo), v));
        VT::scatter(tmp, gv);
        T b = bx;
#pragma GCC unroll 8
        for (int k = W - 1; k >= 0; --k) {
            bxIn[k] = b;
            b = tmp[k] + b * ii[k];
        }
        bx = b;
        const V bxv = VT::gather(bxIn);
        const V byp = VT::load(h.yPrev + lo);
        VT::store(h.mCur + lo, VT::add(VT::mul(e, VT::mul(VT::load(pr.mm + lo), v)),
                                       VT::add(VT::mul(VT::load(pr.mi + lo), bxv),
                                               VT::mul(VT::load(pr.md + lo - 1), byp))));
        VT::store(h.yCur + lo, VT::add(gv, VT::mul(VT::load(pr.dd + lo - 1), byp)));
    }

    void backwardStrip(int R, const uint8_t* read, int L, const uint8_t* hap, const Params& pr,
                       int c0, int rows)
    {
        const int P = (R - 1) % W;            // rows P .. 1 do not fill a group
        const int nGroups = (R - 1 - P) / W;  // groups cover rows R-1 down to P+1
        T bx[kStrip];
        HapRow h[kStrip];
        for (int r = 0; r < rows; ++r) {
            bx[r] = this->init_;
            h[r] = hapRow(this->BM_, this->BY_, c0 + r, hap[L - c0 - r], pr);
        }
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g >= 0 && g < nGroups)
                    backwardGroup(read, h[r], pr, size_t(R - (g + 1) * W), bx[r]);
            }
        for (int r = 0; r < rows; ++r) {
            const HapRow& w = h[r];
            T b = bx[r];
            for (int i = P; i >= 1; --i) {
                const T ve =
                    w.mPrev[i + 1] * emission1(read[i], w.hb, pr.match[i], pr.mismatch[i]);
                const T by = w.yPrev[i];
                w.mCur[i] = by * pr.md[i - 1] + (b * pr.mi[i] + ve * pr.mm[i]);
                w.yCur[i] = by * pr.dd[i - 1] + ve * pr.gm[i];
                b = b * pr.ii[i] + ve * pr.gm[i];
            }
            const T ve = w.mPrev[1] * emission1(read[0], w.hb, pr.match[0], pr.mismatch[0]);
            w.mCur[0] = b * pr.mi[0] + ve * pr.mm[0];
            w.yCur[0] = ve * pr.gm[0];
        }
    }
};

}  // namespace phmm_simd
