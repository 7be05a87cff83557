/*
 * Computes the likelihood of a read given a haplotype by running a pair-HMM forward from the
 * haplotype's start and backward from its end, then joining the two at column F. One scalar engine
 * keeps a matrix row per read base, the other a row per haplotype base; both use a common storage
 * block and a cache that keeps columns shared with the haplotype scored just before. The calls
 * must come in order: initialize, setReadPosition for every position of the read, then
 * computeLikelihood for any number of haplotypes. The processor checks at the end choose an engine
 * name and refuse unsupported instruction sets.
 */
#include "algo/align/pairhmm/PairHMMEngine.h"

#include "algo/align/pairhmm/pairhmm_internal.h"
#include "base/Error.h"
#include "base/LogSpace.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The scale keeps single-precision products along long reads far above the
// underflow range; each result subtracts its log10 again. Order matters: each
// logarithm reads the scale defined just above it.
template <> const double EngineRH<double>::scaleFactor = std::ldexp(1.0, 120);
// 2^120 is about 1.3e36, which still fits a float (up to about 3.4e38); its log10 is about 36.12.
template <>
const double EngineRH<double>::log10ScaleFactor = std::log10(EngineRH<double>::scaleFactor);
template <> const float EngineRH<float>::scaleFactor = ldexpf(1.0f, 120);
template <> const float EngineRH<float>::log10ScaleFactor = log10f(EngineRH<float>::scaleFactor);
template <> const double EngineHR<double>::scaleFactor = std::ldexp(1.0, 120);
template <>
const double EngineHR<double>::log10ScaleFactor = std::log10(EngineHR<double>::scaleFactor);
template <> const float EngineHR<float>::scaleFactor = ldexpf(1.0f, 120);
template <> const float EngineHR<float>::log10ScaleFactor = log10f(EngineHR<float>::scaleFactor);

// ---------------------------------------------------------------------------
// Engine base

void PairHMM::Engine::initialize(int maxReadLen, int maxHapLen, int workspaceSize)
{
    maxReadLen_ = maxReadLen;
    maxHapLen_ = maxHapLen;
    // A negative size counts as no workspace; cast to size_t directly it would ask for a huge
    // buffer.
    workspace_.resize(size_t(std::max(workspaceSize, 0)));
}

PairHMM::Engine::Engine() = default;
PairHMM::Engine::~Engine() = default;

// ---------------------------------------------------------------------------
// Shared storage and the haplotype cache

template <typename T>
PairHMMEngineCore<T>::PairHMMEngineCore() = default;

template <typename T>
PairHMMEngineCore<T>::~PairHMMEngineCore()
{
    // The block comes from aligned_alloc, so it goes back through free, which also accepts null.
    std::free(block_);
}

template <typename T>
void PairHMMEngineCore<T>::layout(size_t paramElems)
{
    // One extra row and column hold the boundary values. The block stores six matrices of this
    // size, followed by the read's parameters.
    const size_t mat = (size_t(this->maxReadLen_) + 1) * (size_t(this->maxHapLen_) + 1);
    const size_t need = 6 * mat + paramElems;
    // The block only grows; a smaller need reuses it with old contents, so the initialize methods
    // write the boundaries again each time.
    if (need > blockElems_) {
        std::free(block_);
        // Cleared before allocating, so that a failed allocation leaves neither a dangling pointer
        // for the destructor nor a size that claims storage.
        block_ = nullptr;
        blockElems_ = 0;
        // aligned_alloc wants a multiple of the alignment: 100 floats are 400 bytes, rounded up to
        // 448.
        size_t bytes = (need * sizeof(T) + 63) / 64 * 64;
        block_ = static_cast<T*>(std::aligned_alloc(64, bytes));
        if (!block_)
            throw std::bad_alloc();
        blockElems_ = need;
    }
    ++readEpoch_;
    // The offsets depend on mat, so the parameters move whenever the maximum lengths change, even
    // inside the same block. A read loaded before this call has to be loaded again.
    M_ = block_;
    X_ = M_ + mat;
    Y_ = X_ + mat;
    BM_ = Y_ + mat;
    BX_ = BM_ + mat;
    BY_ = BX_ + mat;
    params_ = BY_ + mat;
}

template <typename T>
PairHMM::Engine::Split PairHMMEngineCore<T>::beginScore(int L, const uint8_t* hap)
{
    Split sp;
    if (cacheHap_) {
        // Only columns up to cacheF_ were computed forward for the last haplotype, and only
        // cacheB_ backward, so a longer match gives nothing more to reuse.
        const int maxP = std::min(L, cacheF_);
        while (sp.p < maxP && hap[sp.p] == cacheHap_[sp.p])
            ++sp.p;
        const int maxS = std::min(L, cacheB_);
        while (sp.s < maxS && hap[L - 1 - sp.s] == cacheHap_[cacheLen_ - 1 - sp.s])
            ++sp.s;
    }
    // The columns not covered by the cache are split in half, the forward pass taking the odd one.
    // After ACGTACGT was scored with F = B = 4, ACGTTCGT has p = 4 and s = 3, giving F = 5 and B =
    // 3: one new forward column and no backward one.
    if (sp.p + sp.s < L) {
        sp.F = sp.p + (L - sp.p - sp.s + 1) / 2;
        sp.B = L - sp.F;
    } else {
        // Prefix and suffix cover the haplotype, perhaps overlapping, so both passes have nothing
        // to compute and only the final sum is done.
        sp.F = sp.p;
        sp.B = sp.s;
    }
    // The pointer is kept, not the bases: the haplotype must stay alive and unchanged until the
    // next score or until the cache is forgotten.
    cacheHap_ = hap;
    cacheLen_ = L;
    cacheF_ = sp.F;
    cacheB_ = sp.B;
    this->last_ = sp;
    return sp;
}

namespace {

// r against h: the mismatch prior only when they differ and neither is "N".
template <typename T>
inline T emission(uint8_t r, uint8_t h, T match, T mismatch)
{
    return (r != h && r != 'N' && h != 'N') ? mismatch : match;
}

template <typename T>
T matchToMatchFor(uint8_t ins, uint8_t del)
{
    // The table is symmetric in the two qualities and stores a triangle, larger one first: 40 and
    // 45 give 45 * 46 / 2 + 40 = 1075. A quality of 255 lies past that range and is computed
    // directly as one minus the sum of both gap-open probabilities.
    const unsigned hi = std::max(ins, del), lo = std::min(ins, del);
    if (hi < 255)
        return matchToMatchProb<T>()[hi * (hi + 1) / 2 + lo];
    return T(1) - pow10(approximateLog10SumLog10(T(-0.1) * T(lo), T(-0.1) * T(hi)));
}

// Trace lines of one score; the layouts hand their cells in through accessors.
template <typename MR, typename XR, typename BMF, typename MF, typename YF, typename BYF,
          typename BY0>
void writeTrace(int R, int L, int F, double P, MR mR, XR xR, BMF bmF, MF mF, YF yF, BYF byF,
                BY0 by0)
{
    for (int j = 1; j <= F; ++j) {
        std::fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, double(xR(j - 1)));
        std::fprintf(stderr, "fm[%d,%d] = %f\n", R, j, double(mR(j)));
    }
    for (int i = R - 1; i >= 1; --i) {
        std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, F, double(mF(i)), R - i,
                     L - F, double(bmF(i)));
        std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, F, double(yF(i)), R - i,
                     L - F, double(byF(i)));
    }
    // by0 takes a column and reads the entry L minus that column, so passing L - c yields the
    // entry c bases from the haplotype's end.
    if (F < L)
        for (int c = 1; c <= L - F; ++c)
            std::fprintf(stderr, "by[%d,%d] = %f\n", R, c, double(by0(L - c)));
    std::fprintf(stderr, "sum = %f\n", P);
}

}  // namespace

// ---------------------------------------------------------------------------
// Read-major engine

template <typename T>
EngineRH<T>::EngineRH() = default;
template <typename T>
EngineRH<T>::~EngineRH() = default;

template <typename T>
void EngineRH<T>::initialize(int maxReadLen, int maxHapLen, int workspaceSize)
{
    PairHMM::Engine::initialize(maxReadLen, maxHapLen, workspaceSize);
    this->layout(size_t(8) * maxReadLen);
    // Every start column gets the same weight, based on the longest haplotype so that the
    // boundaries suit all haplotypes of the batch. finishScore corrects for the actual length.
    const T I = scaleFactor / T(maxHapLen);
    this->init_ = I;
    const size_t st = stride();
    for (size_t j = 0; j < st; ++j) {
        this->M_[j] = 0;
        this->X_[j] = 0;
        this->Y_[j] = I;
        this->BM_[j] = I;
        this->BX_[j] = I;
        this->BY_[j] = 0;
    }
    for (size_t i = 1; i <= size_t(maxReadLen); ++i) {
        const size_t o = i * st;
        this->M_[o] = this->X_[o] = this->Y_[o] = 0;
        this->BM_[o] = this->BX_[o] = this->BY_[o] = 0;
    }
}

template <typename T>
void EngineRH<T>::setReadPosition(int, int pos, uint8_t baseQual, uint8_t insQual,
                                  uint8_t delQual, uint8_t gcpQual)
{
    // Position 0 marks a new read. The cached columns depend on the read as well as the haplotype,
    // so they must be dropped.
    if (pos == 0)
        this->forgetHaplotype();
    const T* e = qualToErrorProb<T>();
    T* t = trans() + size_t(kTrans) * pos;
    t[kMM] = matchToMatchFor<T>(insQual, delQual);
    t[kGM] = T(1) - e[gcpQual];
    t[kMI] = e[insQual];
    t[kII] = e[gcpQual];
    t[kMD] = e[delQual];
    t[kDD] = e[gcpQual];
    // The error is shared among the three other bases: an error probability of 0.001 gives 0.999
    // for a match and about 0.00033 for a mismatch.
    matchPrior()[pos] = T(1) - e[baseQual];
    mismatchPrior()[pos] = e[baseQual] / T(3);
}

template <typename T>
double EngineRH<T>::computeLikelihood(int R, const uint8_t* read, int L, const uint8_t* hap,
                                      int debug)
{
    const auto sp = this->beginScore(L, hap);
    const size_t st = stride();
    const T* mp = matchPrior();
    const T* mmp = mismatchPrior();

    // Forward: columns p+1 .. F of every read row.
    T* xw = this->X_;
    for (int i = 1; i <= R; ++i) {
        const T* t = trans() + size_t(kTrans) * (i - 1);
        const T mm = t[kMM], gm = t[kGM], mi = t[kMI], ii = t[kII], md = t[kMD], dd = t[kDD];
        const T match = mp[i - 1], mismatch = mmp[i - 1];
        const uint8_t rb = read[i - 1];
        const T* Mp = this->M_ + (i - 1) * st;
        const T* Yp = this->Y_ + (i - 1) * st;
        T* Mc = this->M_ + i * st;
        T* Yc = this->Y_ + i * st;
        // X needs only the previous read row, so one row is updated in place. At i = 1 it still
        // holds the last row of the preceding haplotype, so the zeros of M's row 0 are read
        // instead. Its entries left of p keep those last-row values, which finishScore needs.
        const T* xp = i == 1 ? this->M_ : xw;  // row 0 of M is X(0, .) = 0
        for (int j = sp.p + 1; j <= sp.F; ++j) {
            const T x = xp[j - 1], m = Mp[j - 1];
            Mc[j] = ((x + Yp[j - 1]) * gm + m * mm) * emission(rb, hap[j - 1], match, mismatch);
            xw[j - 1] = x * ii + m * mi;
            // Uses the left neighbours in the same row, so j has to ascend.
            Yc[j] = Yc[j - 1] * dd + Mc[j - 1] * md;
        }
    }

    // Backward: columns with L - j in s+1 .. B, read rows R-1 .. 0.
    const T* bxEnd = this->BX_;       // row 0: BX(R, .) = I
    T* bxw = this->BX_ + st;          // the single working row
    for (int i = R - 1; i >= 0; --i) {
        // Backward rows count read bases from the end and columns count haplotype bases from the
        // end, which lets a shared suffix keep its columns when the haplotype length changes.
        const size_t r = size_t(R - i);
        const T* BMp = this->BM_ + (r - 1) * st;
        T* BMc = this->BM_ + r * st;
        T* BYc = this->BY_ + r * st;
        const T* bxp = i == R - 1 ? bxEnd : bxw;
        const T* t = trans() + size_t(kTrans) * i;
        const T mm = t[kMM], gm = t[kGM], mi = t[kMI], ii = t[kII];
        const T match = mp[i], mismatch = mmp[i];
        const uint8_t rb = read[i];
        // Past the haplotype's last base only insertions remain. With s > 0 this column is still
        // valid from the preceding haplotype; BX needs no reuse, as it is read only in its own
        // column.
        if (sp.s == 0) {
            const T bx = bxp[0];
            BMc[0] = bx * mi;
            bxw[0] = bx * ii;
            BYc[0] = 0;
        }
        if (i >= 1) {
            const T* tm = t - kTrans;  // deletions use position i - 1
            const T md = tm[kMD], dd = tm[kDD];
            for (int c = sp.s + 1; c <= sp.B; ++c) {
                const T ve = BMp[c - 1] * emission(rb, hap[L - c], match, mismatch);
                const T bx = bxp[c], by = BYc[c - 1];
                BMc[c] = by * md + (bx * mi + ve * mm);
                bxw[c] = bx * ii + ve * gm;
                BYc[c] = by * dd + ve * gm;
            }
        } else {
            // Before the first read base there is no position i - 1 and a deletion cannot open, so
            // the BY terms drop out. BY then carries the starts out of row 0 of Y.
            for (int c = sp.s + 1; c <= sp.B; ++c) {
                const T ve = BMp[c - 1] * emission(rb, hap[L - c], match, mismatch);
                const T bx = bxp[c];
                BMc[c] = bx * mi + ve * mm;
                bxw[c] = bx * ii + ve * gm;
                BYc[c] = ve * gm;
            }
        }
    }
    return finishScore(R, L, sp.F, debug);
}

template <typename T>
double EngineRH<T>::finishScore(int R, int L, int F, int debug) const
{
    const size_t st = stride();
    const double I = double(this->init_);
    const T* MR = this->M_ + size_t(R) * st;
    const T* xR = this->X_;
    const size_t cF = size_t(L - F);
    double P = 0;
    // Adds the alignments that end within the forward part. X stops at column F - 1 because an
    // insertion at column F is already inside BM there.
    for (int j = 1; j <= F; ++j)
        P += double(MR[j] + xR[j - 1]);
    for (int i = 1; i < R; ++i) {
        const size_t b = size_t(R - i) * st + cF, f = size_t(i) * st + F;
        // Adds the alignments crossing column F with read bases on both sides. Both factors carry
        // the start weight I, scale included, so one of them is divided out.
        P += double(this->BM_[b]) / I * double(this->M_[f]) +
             double(this->BY_[b]) / I * double(this->Y_[f]);
    }
    const T* BY0 = this->BY_ + size_t(R) * st;
    // Adds the alignments whose first read base lies beyond column F, so each alignment is counted
    // once.
    for (int j = F; j < L; ++j)
        P += double(BY0[L - j]);
    if (debug)
        writeTrace(
            R, L, F, P, [&](int j) { return MR[j]; }, [&](int j) { return xR[j]; },
            [&](int i) { return this->BM_[size_t(R - i) * st + cF]; },
            [&](int i) { return this->M_[size_t(i) * st + F]; },
            [&](int i) { return this->Y_[size_t(i) * st + F]; },
            [&](int i) { return this->BY_[size_t(R - i) * st + cF]; },
            [&](int j) { return BY0[L - j]; });
    return std::log10(double(this->maxHapLen_) * (P / L)) - double(log10ScaleFactor);
}

// ---------------------------------------------------------------------------
// Haplotype-major engine

template <typename T>
EngineHR<T>::EngineHR() = default;
template <typename T>
EngineHR<T>::~EngineHR() = default;

template <typename T>
void EngineHR<T>::initialize(int maxReadLen, int maxHapLen, int workspaceSize)
{
    PairHMM::Engine::initialize(maxReadLen, maxHapLen, workspaceSize);
    this->layout(size_t(kArrays + kSpareArrays) * maxReadLen);
    const T I = scaleFactor / T(maxHapLen);
    this->init_ = I;
    const size_t st = stride();
    // Rows follow the haplotype here, so the free start is column 0 of each row instead of row 0.
    for (size_t j = 0; j <= size_t(maxHapLen); ++j) {
        this->M_[j * st] = 0;
        this->Y_[j * st] = I;
        this->X_[j] = 0;
    }
    for (size_t i = 1; i <= size_t(maxReadLen); ++i)
        this->M_[i] = this->Y_[i] = 0;
}

template <typename T>
void EngineHR<T>::setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                                  uint8_t delQual, uint8_t gcpQual)
{
    const size_t st = stride();
    if (pos == 0) {
        this->forgetHaplotype();
        // The end column depends on the read length.
        for (size_t c = 0; c <= size_t(this->maxHapLen_); ++c) {
            const size_t o = c * st + size_t(readLen);
            this->BM_[o] = this->init_;
            this->BX_[o] = this->init_;
            this->BY_[o] = 0;
        }
    }
    this->BM_[pos] = this->BX_[pos] = this->BY_[pos] = 0;
    const T* e = qualToErrorProb<T>();
    param(kMM)[pos] = matchToMatchFor<T>(insQual, delQual);
    param(kGM)[pos] = T(1) - e[gcpQual];
    param(kMI)[pos] = e[insQual];
    param(kII)[pos] = e[gcpQual];
    param(kMD)[pos] = e[delQual];
    param(kDD)[pos] = e[gcpQual];
    param(kMatch)[pos] = T(1) - e[baseQual];
    param(kMismatch)[pos] = e[baseQual] / T(3);
}

template <typename T>
void EngineHR<T>::endRowScalar(int R) const
{
    const T* mi = param(kMI);
    const T* ii = param(kII);
    // With no haplotype base left, only insertions can use up the read. For R = 3, mi = 0.01 and
    // ii = 0.1, BM gets I * 0.01, I * 0.001 and I * 0.0001 for i = 2, 1 and 0.
    T bx = this->init_;
    for (int i = R - 1; i >= 0; --i) {
        this->BM_[i] = bx * mi[i];
        bx = bx * ii[i];
        this->BY_[i] = 0;
    }
}

template <typename T>
double EngineHR<T>::computeLikelihood(int R, const uint8_t* read, int L, const uint8_t* hap,
                                      int debug)
{
    const auto sp = this->beginScore(L, hap);
    const size_t st = stride();
    const T *mm = param(kMM), *gm = param(kGM), *mi = param(kMI), *ii = param(kII),
            *md = param(kMD), *dd = param(kDD), *match = param(kMatch),
            *mismatch = param(kMismatch);

    // Forward: haplotype rows p+1 .. F, X carried down each row.
    for (int j = sp.p + 1; j <= sp.F; ++j) {
        const T* Mp = this->M_ + size_t(j - 1) * st;
        const T* Yp = this->Y_ + size_t(j - 1) * st;
        T* Mc = this->M_ + size_t(j) * st;
        T* Yc = this->Y_ + size_t(j) * st;
        const uint8_t hb = hap[j - 1];
        // X runs along the read within one row, so a single value replaces a matrix; it restarts
        // at 0 because no insertion precedes the first read base.
        T x = 0;
        for (int i = 1; i <= R; ++i) {
            const T m = Mp[i - 1];
            Mc[i] = ((x + Yp[i - 1]) * gm[i - 1] + m * mm[i - 1]) *
                    emission(read[i - 1], hb, match[i - 1], mismatch[i - 1]);
            x = x * ii[i - 1] + m * mi[i - 1];
            // Y takes both inputs from the previous haplotype row, so nothing in this row depends
            // on its own Y.
            Yc[i] = Yp[i] * dd[i - 1] + Mp[i] * md[i - 1];
        }
        // After the last read base x is X(R, j - 1), kept for finishScore and for haplotypes that
        // reuse this row.
        this->X_[j - 1] = x;
    }

    // Backward: haplotype-end row first (when not reused), then rows s+1 .. B.
    if (sp.s == 0)
        endRowScalar(R);
    for (int c = sp.s + 1; c <= sp.B; ++c) {
        const T* BMp = this->BM_ + size_t(c - 1) * st;
        const T* BYp = this->BY_ + size_t(c - 1) * st;
        T* BMc = this->BM_ + size_t(c) * st;
        T* BYc = this->BY_ + size_t(c) * st;
        const uint8_t hb = hap[L - c];
        T bx = this->init_;
        for (int i = R - 1; i >= 1; --i) {
            const T ve = BMp[i + 1] * emission(read[i], hb, match[i], mismatch[i]);
            const T by = BYp[i];
            BMc[i] = by * md[i - 1] + (bx * mi[i] + ve * mm[i]);
            BYc[i] = by * dd[i - 1] + ve * gm[i];
            // Must follow the BM line, which needs the value of bx from position i + 1.
            bx = bx * ii[i] + ve * gm[i];
        }
        // Position 0 is handled apart because the loop's deletion terms would read index -1.
        const T ve = BMp[1] * emission(read[0], hb, match[0], mismatch[0]);
        BMc[0] = bx * mi[0] + ve * mm[0];
        BYc[0] = ve * gm[0];
    }
    return finishScore(R, L, sp.F, debug);
}

template <typename T>
double EngineHR<T>::finishScore(int R, int L, int F, int debug) const
{
    const size_t st = stride();
    const double I = double(this->init_);
    const T* xR = this->X_;
    const T* BMF = this->BM_ + size_t(L - F) * st;
    const T* BYF = this->BY_ + size_t(L - F) * st;
    const T* MF = this->M_ + size_t(F) * st;
    const T* YF = this->Y_ + size_t(F) * st;
    double P = 0;
    // The same three sums as in the read-major engine. Backward rows are indexed by read position
    // directly here, so BMF[i] pairs with MF[i] without the R - i reversal.
    for (int j = 1; j <= F; ++j)
        P += double(this->M_[size_t(j) * st + R] + xR[j - 1]);
    for (int i = 1; i < R; ++i)
        P += double(BMF[i]) / I * double(MF[i]) + double(BYF[i]) / I * double(YF[i]);
    for (int j = F; j < L; ++j)
        P += double(this->BY_[size_t(L - j) * st]);
    if (debug)
        writeTrace(
            R, L, F, P, [&](int j) { return this->M_[size_t(j) * st + R]; },
            [&](int j) { return xR[j]; }, [&](int i) { return BMF[i]; },
            [&](int i) { return MF[i]; }, [&](int i) { return YF[i]; },
            [&](int i) { return BYF[i]; }, [&](int j) { return this->BY_[size_t(L - j) * st]; });
    return std::log10(double(this->maxHapLen_) * (P / L)) - double(log10ScaleFactor);
}

// The member templates are defined in this source file, so the float and double versions are
// instantiated here for other sources to link against.
template class PairHMMEngineCore<float>;
template class PairHMMEngineCore<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;

// ---------------------------------------------------------------------------
// Processor checks

namespace phmm_internal {

CpuFeatures readCpuFeatures()
{
    CpuFeatures f;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    f.maxLeaf = a;
    // CPUID leaf 0 returns the highest supported leaf; at 0, leaf 1 must not be asked and the
    // other fields keep their defaults.
    if (f.maxLeaf == 0)
        return f;
    __cpuid(1, a, b, c, d);
    f.ecx1 = c;
    // Bit 27 (OSXSAVE) says the operating system has enabled xgetbv, which would fault otherwise.
    // XCR0 then shows which register states the system saves, something the AVX instruction bit
    // alone does not tell.
    if (f.ecx1 & (1u << 27)) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = (uint64_t(hi) << 32) | lo;
    }
    return f;
}

const char* engineNameFor(const CpuFeatures& f)
{
    if (f.maxLeaf == 0)
        return "frh";
    // The wider set is tested first because AVX processors also have SSE4.1. The names returned
    // are single precision, so initEngines adds the matching double engine.
    if (hasAVX(f))
        return "fhravx";
    if (hasSSE41(f))
        return "frhsse";
    return "frh";
}

void requireSSE41()
{
    // Reads the processor on each call, so it also stops an engine named explicitly, not just one
    // chosen by engineNameFor.
    if (!hasSSE41(readCpuFeatures()))
        throw RuntimeError("SSE4.1 instructions are not supported");
}

void requireAVX()
{
    if (!hasAVX(readCpuFeatures()))
        throw RuntimeError("AVX instructions are not supported");
}

}  // namespace phmm_internal
