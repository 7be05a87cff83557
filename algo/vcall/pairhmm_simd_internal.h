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

#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/pairhmm_internal.h"

#include <algorithm>
#include <cstdint>

namespace phmm_simd {

template <typename T>
static inline T emission1(uint8_t r, uint8_t h, T match, T mismatch)
{
    return (r != h && r != 'N' && h != 'N') ? mismatch : match;
}

// Read-major: lanes run along a read row (haplotype columns).
template <class VT>
class VecRH final : public EngineRH<typename VT::T> {
    using T = typename VT::T;
    using V = typename VT::V;
    using Base = EngineRH<T>;
    static constexpr int W = VT::W;

public:
    double computeLikelihood(int R, const uint8_t* read, int L, const uint8_t* hap,
                             int debug) override
    {
        phmm_internal::FlushToZeroScope ftz;
        const auto sp = this->beginScore(L, hap);
        forward(R, read, hap, sp);
        backward(R, read, L, hap, sp);
        return this->finishScore(R, L, sp.F, debug);
    }

private:
    void forward(int R, const uint8_t* read, const uint8_t* hap, const PairHMM::Engine::Split& sp)
    {
        const size_t st = this->stride();
        const T* mp = this->matchPrior();
        const T* mmp = this->mismatchPrior();
        const int gEnd = sp.F - (sp.F - sp.p) % W;  // groups cover p+1 .. gEnd
        T* xw = this->X_;
        for (int i = 1; i <= R; ++i) {
            const T* t = this->trans() + size_t(Base::kTrans) * (i - 1);
            const T mm = t[Base::kMM], gm = t[Base::kGM], mi = t[Base::kMI], ii = t[Base::kII],
                    md = t[Base::kMD], dd = t[Base::kDD];
            const T match = mp[i - 1], mismatch = mmp[i - 1];
            const uint8_t rb = read[i - 1];
            const T* Mp = this->M_ + (i - 1) * st;
            const T* Yp = this->Y_ + (i - 1) * st;
            T* Mc = this->M_ + i * st;
            T* Yc = this->Y_ + i * st;
            const T* xp = i == 1 ? this->M_ : xw;
            VT::prefetch(Mp + sp.p);
            VT::prefetch(Mc + sp.p);
            VT::prefetch(Yp + sp.p);
            VT::prefetch(Yc + sp.p);
            VT::prefetch(xw + sp.p);
            const V vmm = VT::set1(mm), vgm = VT::set1(gm), vmi = VT::set1(mi),
                    vii = VT::set1(ii), vmatch = VT::set1(match), vmis = VT::set1(mismatch);
            int j = sp.p + 1;
            for (; j <= gEnd; j += W) {
                const V m = VT::load(Mp + j - 1), x = VT::load(xp + j - 1),
                        y = VT::load(Yp + j - 1);
                const V e = VT::emit(hap + j - 1, rb, vmatch, vmis);
                VT::store(Mc + j, VT::mul(VT::add(VT::mul(VT::add(x, y), vgm), VT::mul(m, vmm)), e));
                VT::store(xw + j - 1, VT::add(VT::mul(x, vii), VT::mul(m, vmi)));
                // Y runs along the row: a scalar fold over the W new cells.
                T yv = Yc[j - 1];
                for (int k = 0; k < W; ++k) {
                    yv = yv * dd + Mc[j - 1 + k] * md;
                    Yc[j + k] = yv;
                }
            }
            for (; j <= sp.F; ++j) {
                const T x = xp[j - 1], m = Mp[j - 1];
                Mc[j] = ((x + Yp[j - 1]) * gm + m * mm) * emission1(rb, hap[j - 1], match, mismatch);
                xw[j - 1] = x * ii + m * mi;
                Yc[j] = Yc[j - 1] * dd + Mc[j - 1] * md;
            }
        }
    }

    void backward(int R, const uint8_t* read, int L, const uint8_t* hap,
                  const PairHMM::Engine::Split& sp)
    {
        const size_t st = this->stride();
        const T* mp = this->matchPrior();
        const T* mmp = this->mismatchPrior();
        const int gEnd = sp.B - (sp.B - sp.s) % W;  // groups cover L-j = s+1 .. gEnd
        const T* bxEnd = this->BX_;
        T* bxw = this->BX_ + st;
        alignas(64) T tmp[W];
        alignas(64) T byIn[W];
        for (int i = R - 1; i >= 0; --i) {
            const size_t r = size_t(R - i);
            const T* BMp = this->BM_ + (r - 1) * st;
            T* BMc = this->BM_ + r * st;
            T* BYc = this->BY_ + r * st;
            const T* bxp = i == R - 1 ? bxEnd : bxw;
            const T* t = this->trans() + size_t(Base::kTrans) * i;
            const T mm = t[Base::kMM], gm = t[Base::kGM], mi = t[Base::kMI], ii = t[Base::kII];
            const T match = mp[i], mismatch = mmp[i];
            const uint8_t rb = read[i];
            VT::prefetch(BMp + sp.s);
            VT::prefetch(BMc + sp.s);
            VT::prefetch(BYc + sp.s);
            VT::prefetch(bxw + sp.s);
            if (sp.s == 0) {
                const T bx = bxp[0];
                BMc[0] = bx * mi;
                bxw[0] = bx * ii;
                BYc[0] = 0;
            }
            const V vmm = VT::set1(mm), vgm = VT::set1(gm), vmi = VT::set1(mi),
                    vii = VT::set1(ii), vmatch = VT::set1(match), vmis = VT::set1(mismatch);
            int c = sp.s + 1;
            if (i >= 1) {
                const T* tm = t - Base::kTrans;  // deletions use position i - 1
                const T md = tm[Base::kMD], dd = tm[Base::kDD];
                const V vmd = VT::set1(md);
                for (; c <= gEnd; c += W) {
                    const V v = VT::load(BMp + c - 1);
                    const V e = VT::emitRev(hap + L - c - W + 1, rb, vmatch, vmis);
                    const V bx = VT::load(bxp + c);
                    const V gv = VT::mul(e, VT::mul(vgm, v));
                    VT::store(tmp, gv);
                    T by = BYc[c - 1];
                    for (int k = 0; k < W; ++k) {
                        byIn[k] = by;
                        by = tmp[k] + by * dd;
                        BYc[c + k] = by;
                    }
                    const V byp = VT::load(byIn);
                    VT::store(BMc + c, VT::add(VT::mul(e, VT::mul(vmm, v)),
                                               VT::add(VT::mul(vmi, bx), VT::mul(vmd, byp))));
                    VT::store(bxw + c, VT::add(gv, VT::mul(vii, bx)));
                }
                for (; c <= sp.B; ++c) {
                    const T ve = BMp[c - 1] * emission1(rb, hap[L - c], match, mismatch);
                    const T bx = bxp[c], by = BYc[c - 1];
                    BMc[c] = by * md + (bx * mi + ve * mm);
                    bxw[c] = bx * ii + ve * gm;
                    BYc[c] = by * dd + ve * gm;
                }
            } else {
                for (; c <= gEnd; c += W) {
                    const V v = VT::load(BMp + c - 1);
                    const V e = VT::emitRev(hap + L - c - W + 1, rb, vmatch, vmis);
                    const V bx = VT::load(bxp + c);
                    const V gv = VT::mul(e, VT::mul(vgm, v));
                    VT::store(BMc + c, VT::add(VT::mul(e, VT::mul(vmm, v)), VT::mul(vmi, bx)));
                    VT::store(bxw + c, VT::add(gv, VT::mul(vii, bx)));
                    VT::store(BYc + c, gv);
                }
                for (; c <= sp.B; ++c) {
                    const T ve = BMp[c - 1] * emission1(rb, hap[L - c], match, mismatch);
                    const T bx = bxp[c];
                    BMc[c] = bx * mi + ve * mm;
                    bxw[c] = bx * ii + ve * gm;
                    BYc[c] = ve * gm;
                }
            }
        }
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
        for (int j0 = sp.p + 1; j0 <= sp.F; j0 += kStrip)
            forwardStrip(R, read, hap, pr, j0, std::min(kStrip, sp.F - j0 + 1));
        if (sp.s == 0)
            this->endRowScalar(R);
        for (int c0 = sp.s + 1; c0 <= sp.B; c0 += kStrip)
            backwardStrip(R, read, L, hap, pr, c0, std::min(kStrip, sp.B - c0 + 1));
        return this->finishScore(R, L, sp.F, debug);
    }

private:
    // One group of forward row j, read rows i .. i+W-1; x is X(i-1, j-1) on
    // entry and X(i+W-1, j-1) on exit.
    void forwardGroup(const uint8_t* read, uint8_t hb, const Params& pr, int j, int i, T& x)
    {
        const size_t st = this->stride();
        const T* Mp = this->M_ + size_t(j - 1) * st;
        const T* Yp = this->Y_ + size_t(j - 1) * st;
        T* Mc = this->M_ + size_t(j) * st;
        T* Yc = this->Y_ + size_t(j) * st;
        T xs[W];
        T prod[W];
        const V m = VT::load(Mp + i - 1);
        VT::scatter(prod, VT::mul(m, VT::load(pr.mi + i - 1)));
        T xr = x;
#pragma GCC unroll 8
        for (int k = 0; k < W; ++k) {
            xs[k] = xr;
            xr = xr * pr.ii[i - 1 + k] + prod[k];
        }
        x = xr;
        const V xv = VT::gather(xs);
        const V e = VT::emit(read + i - 1, hb, VT::load(pr.match + i - 1),
                             VT::load(pr.mismatch + i - 1));
        VT::store(Mc + i, VT::mul(VT::add(VT::mul(VT::add(xv, VT::load(Yp + i - 1)),
                                                  VT::load(pr.gm + i - 1)),
                                          VT::mul(m, VT::load(pr.mm + i - 1))),
                                  e));
        VT::store(Yc + i, VT::add(VT::mul(VT::load(Yp + i), VT::load(pr.dd + i - 1)),
                                  VT::mul(VT::load(Mp + i), VT::load(pr.md + i - 1))));
    }

    void forwardStrip(int R, const uint8_t* read, const uint8_t* hap, const Params& pr, int j0,
                      int rows)
    {
        const size_t st = this->stride();
        const int nGroups = R / W;  // groups cover read rows 1 .. nGroups * W
        T x[kStrip] = {};
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g >= 0 && g < nGroups)
                    forwardGroup(read, hap[j0 + r - 1], pr, j0 + r, 1 + g * W, x[r]);
            }
        for (int r = 0; r < rows; ++r) {
            const int j = j0 + r;
            const T* Mp = this->M_ + size_t(j - 1) * st;
            const T* Yp = this->Y_ + size_t(j - 1) * st;
            T* Mc = this->M_ + size_t(j) * st;
            T* Yc = this->Y_ + size_t(j) * st;
            const uint8_t hb = hap[j - 1];
            T xr = x[r];
            for (int i = nGroups * W + 1; i <= R; ++i) {
                const T m = Mp[i - 1];
                Mc[i] = ((xr + Yp[i - 1]) * pr.gm[i - 1] + m * pr.mm[i - 1]) *
                        emission1(read[i - 1], hb, pr.match[i - 1], pr.mismatch[i - 1]);
                xr = xr * pr.ii[i - 1] + m * pr.mi[i - 1];
                Yc[i] = Yp[i] * pr.dd[i - 1] + Mp[i] * pr.md[i - 1];
            }
            this->X_[j - 1] = xr;
        }
    }

    // One group of backward row c, read rows lo .. lo+W-1; bx is BX(lo+W, j)
    // on entry and BX(lo, j) on exit.
    void backwardGroup(const uint8_t* read, uint8_t hb, const Params& pr, int c, int lo, T& bx)
    {
        const size_t st = this->stride();
        const T* BMp = this->BM_ + size_t(c - 1) * st;
        const T* BYp = this->BY_ + size_t(c - 1) * st;
        T* BMc = this->BM_ + size_t(c) * st;
        T* BYc = this->BY_ + size_t(c) * st;
        T tmp[W];
        T bxIn[W];
        const V v = VT::load(BMp + lo + 1);
        const V e = VT::emit(read + lo, hb, VT::load(pr.match + lo), VT::load(pr.mismatch + lo));
        const V gv = VT::mul(e, VT::mul(VT::load(pr.gm + lo), v));
        VT::scatter(tmp, gv);
        T b = bx;
#pragma GCC unroll 8
        for (int k = W - 1; k >= 0; --k) {
            bxIn[k] = b;
            b = tmp[k] + b * pr.ii[lo + k];
        }
        bx = b;
        const V bxv = VT::gather(bxIn);
        const V byp = VT::load(BYp + lo);
        VT::store(BMc + lo, VT::add(VT::mul(e, VT::mul(VT::load(pr.mm + lo), v)),
                                    VT::add(VT::mul(VT::load(pr.mi + lo), bxv),
                                            VT::mul(VT::load(pr.md + lo - 1), byp))));
        VT::store(BYc + lo, VT::add(gv, VT::mul(VT::load(pr.dd + lo - 1), byp)));
    }

    void backwardStrip(int R, const uint8_t* read, int L, const uint8_t* hap, const Params& pr,
                       int c0, int rows)
    {
        const size_t st = this->stride();
        const int P = (R - 1) % W;          // rows P .. 1 do not fill a group
        const int nGroups = (R - 1 - P) / W;  // groups cover rows R-1 down to P+1
        T bx[kStrip];
        for (int r = 0; r < rows; ++r)
            bx[r] = this->init_;
        for (int t = 0; t < nGroups + rows - 1; ++t)
            for (int r = 0; r < rows; ++r) {
                const int g = t - r;
                if (g >= 0 && g < nGroups)
                    backwardGroup(read, hap[L - c0 - r], pr, c0 + r, R - (g + 1) * W, bx[r]);
            }
        for (int r = 0; r < rows; ++r) {
            const int c = c0 + r;
            const T* BMp = this->BM_ + size_t(c - 1) * st;
            const T* BYp = this->BY_ + size_t(c - 1) * st;
            T* BMc = this->BM_ + size_t(c) * st;
            T* BYc = this->BY_ + size_t(c) * st;
            const uint8_t hb = hap[L - c];
            T b = bx[r];
            for (int i = P; i >= 1; --i) {
                const T ve = BMp[i + 1] * emission1(read[i], hb, pr.match[i], pr.mismatch[i]);
                const T by = BYp[i];
                BMc[i] = by * pr.md[i - 1] + (b * pr.mi[i] + ve * pr.mm[i]);
                BYc[i] = by * pr.dd[i - 1] + ve * pr.gm[i];
                b = b * pr.ii[i] + ve * pr.gm[i];
            }
            const T ve = BMp[1] * emission1(read[0], hb, pr.match[0], pr.mismatch[0]);
            BMc[0] = b * pr.mi[0] + ve * pr.mm[0];
            BYc[0] = ve * pr.gm[0];
        }
    }
};

}  // namespace phmm_simd
